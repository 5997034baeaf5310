// The authentication endpoints under /api/v1/public/auth, the three sign-in
// cookies they set and clear, and the guarded /me:
//   POST /login /register /complete-registration /forgot-password
//        /reset-password /logout /refresh
//   GET  /google /google/callback        (Google sign-in)
//   GET  /me                             behind the access guard, which also
//                                        guards every other path of the group
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "delivery/web/router.hpp"
#include "service/authService/auth.hpp"
#include "service/authService/loginThrottle.hpp"
#include "service/authService/mailBudget.hpp"
#include "service/authService/metrics.hpp"

namespace korvo::api {

class AuthHandler {
 public:
  // Its sign-in and mail budgets count their refusals in families.
  AuthHandler(const authService::AuthService& service, const config::Config& cfg, const authService::Metrics& families);

  web::Result<> Login(web::Ctx& c) const;
  web::Result<> Register(web::Ctx& c) const;
  web::Result<> CompleteRegistration(web::Ctx& c) const;
  web::Result<> ForgotPassword(web::Ctx& c) const;
  web::Result<> ResetPassword(web::Ctx& c) const;
  web::Result<> Logout(web::Ctx& c) const;
  web::Result<> RefreshToken(web::Ctx& c) const;
  web::Result<> GoogleLogin(web::Ctx& c) const;
  web::Result<> GoogleCallback(web::Ctx& c) const;
  web::Result<> Me(web::Ctx& c) const;

 private:
  // access_token, refresh_token (when given) and is_authenticated.
  void setAuthCookies(web::Ctx& c, std::string_view accessToken, std::string_view refreshToken) const;
  // The three cookies empty and expired an hour ago.
  void clearAuthCookies(web::Ctx& c) const;
  bool secureCookies() const { return config_.App.Environment == "production"; }
  web::Result<> googleSignInOff(web::Ctx& c) const;
  // 429 with Retry-After and the message of key, past a budget.
  web::Result<> tooMany(web::Ctx& c, std::chrono::seconds wait, std::string_view key) const;
  // The answer of a request that would send mail past a mail budget, or
  // nothing when the request is counted and goes on.
  std::optional<web::Result<>> pastMailBudget(web::Ctx& c) const;
  // Cookies and 'status' with the response body of a sign-in.
  web::Result<> signedIn(web::Ctx& c, web::http::status status, const authService::SignIn& signIn) const;

  const authService::AuthService& authService_;
  const config::Config& config_;
  // Failed logins per client and address, and requests that may send mail
  // per client and in total. Held by pointer: each holds a mutex and cannot
  // move with the handler.
  std::shared_ptr<authService::LoginThrottle> throttle_;
  std::shared_ptr<authService::MailBudget> mailBudget_;
};

AuthHandler NewAuthHandler(const authService::AuthService& service, const config::Config& cfg,
                           const authService::Metrics& families);

// Registers the routes on the group in their order and returns it; the
// handler and the guard of /me call service.
const web::Group& AuthHandlerRoutes(const web::Group& auth, const authService::AuthService& service,
                                    const config::Config& cfg, const authService::Metrics& families);

}  // namespace korvo::api
