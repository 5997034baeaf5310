/*
 * Serves the account endpoints: password and Google sign-in, registration, password reset, token
 * refresh, logout and the current user. The handlers check the input, leave the decision to the
 * authentication service and turn its result into cookies, a JSON reply or a redirect. Login runs
 * between the two halves of a throttle, and the two endpoints that may send mail first pass a mail
 * budget; both counters are shared by all requests. Google sign-in takes two requests, tied
 * together by a state value kept in a short-lived cookie.
 */
#include "delivery/web/api/public/auth.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include "delivery/middleware/auth.hpp"
#include "delivery/web/bind.hpp"
#include "delivery/web/clientAddress.hpp"
#include "delivery/web/cookie.hpp"
#include "delivery/web/request.hpp"
#include "model/columnLimits.hpp"
#include "utils/fiber/fiber.hpp"
#include "utils/i18n/i18n.hpp"
#include "utils/log/log.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::api {
namespace {

using namespace responseErrors;
using web::http::status;
using Clock = std::chrono::system_clock;

// {member: T_(key)}: "message" for successes, "error" for refusals with a
// status of their own.
web::Result<> translated(web::Ctx& c, status code, const char* member, std::string_view key) {
  c.JSON(code, {{member, i18n::T_(c, key)}});
  return {};
}
web::Result<> errorText(web::Ctx& c, status code, std::string_view key) { return translated(c, code, "error", key); }
web::Result<> message(web::Ctx& c, status code, std::string_view key) { return translated(c, code, "message", key); }

// Forgot-password answers no sooner than this after it starts, whether the
// address has an account (a token saved, a mail stored) or not, so that its
// timing does not tell which addresses have one.
constexpr auto kForgotPasswordAnswerTime = std::chrono::milliseconds(100);

// Set by GoogleLogin, compared and cleared by GoogleCallback.
constexpr const char* kStateCookie = "oauth_state";
// The time a user has to finish signing in at Google before the callback is refused.
constexpr auto kStateLifetime = std::chrono::minutes(10);

// The language segment of the redirect after a Google sign-in: a plain
// language code only, so no stored text can steer the browser elsewhere.
std::string redirectLang(std::string_view lang) {
  // "pl" and "pt-BR" pass, while an empty value, one with a slash or one of 17 characters becomes
  // "en". The lambda takes unsigned char because isalnum is undefined for negative values.
  bool plain = !lang.empty() && lang.size() <= 16 && std::all_of(lang.begin(), lang.end(), [](unsigned char ch) {
    return std::isalnum(ch) || ch == '-' || ch == '_';
  });
  return plain ? std::string(lang) : "en";
}

// The sessions a logout ends, by its scope parameter (absent or empty:
// local); nothing for a value it does not know.
std::optional<authService::SessionScope> logoutScope(std::string_view value) {
  using authService::SessionScope;
  // Values are compared exactly, so "Global" is unknown and Logout refuses it.
  if (value.empty() || value == "local") return SessionScope::Local;
  if (value == "global") return SessionScope::Global;
  if (value == "others") return SessionScope::Others;
  return std::nullopt;
}

using Outcome = authService::LoginThrottle::Outcome;

// How a login's answer counts against the sign-in budgets.
Outcome outcomeOf(const errors::Result<authService::SignIn>& signIn) {
  if (signIn) return Outcome::Succeeded;
  if (Is(signIn.error(), ErrInvalidCredentials)) return Outcome::Failed;
  // Kept apart from wrong credentials, so that the throttle can count an inactive or unverified
  // account differently from a bad password.
  if (Is(signIn.error(), ErrUserInactive) || Is(signIn.error(), ErrEmailNotVerified)) return Outcome::Refused;
  // What is left, such as an account that could not be read, says nothing about the credentials.
  return Outcome::Neither;
}

}  // namespace

// The throttle and the mail budget are held by shared pointers, so a copied handler goes on
// counting in the same ones. A second handler built from the same configuration would start with
// counters of its own.
AuthHandler::AuthHandler(const authService::AuthService& service, const config::Config& cfg,
                         const authService::Metrics& families)
    : authService_(service),
      config_(cfg),
      throttle_(std::make_shared<authService::LoginThrottle>(
          authService::LoginLimits{.limit = cfg.Auth.LoginMaxFailures,
                                   .clientLimit = cfg.Auth.LoginClientMaxFailures,
                                   .window = cfg.Auth.LoginWindow,
                                   .addresses = cfg.Auth.LoginMaxAddresses,
                                   .clients = cfg.Auth.LoginMaxClients},
          families)),
      mailBudget_(
          std::make_shared<authService::MailBudget>(cfg.Email.ClientHourlyBudget, cfg.Email.HourlyBudget, families)) {}

AuthHandler NewAuthHandler(const authService::AuthService& service, const config::Config& cfg,
                           const authService::Metrics& families) {
  return AuthHandler(service, cfg, families);
}

const web::Group& AuthHandlerRoutes(const web::Group& auth, const authService::AuthService& service,
                                    const config::Config& cfg, const authService::Metrics& families) {
  // One handler serves all the routes, which keeps a single throttle and a single mail budget for
  // the whole group.
  auto h = std::make_shared<const AuthHandler>(NewAuthHandler(service, cfg, families));
  auto route = [&h](web::Result<> (AuthHandler::*op)(web::Ctx&) const) { return web::Route(h, op); };
  auth.Post("/login", route(&AuthHandler::Login));
  auth.Post("/register", route(&AuthHandler::Register));
  auth.Post("/complete-registration", route(&AuthHandler::CompleteRegistration));
  auth.Post("/forgot-password", route(&AuthHandler::ForgotPassword));
  auth.Post("/reset-password", route(&AuthHandler::ResetPassword));
  auth.Post("/logout", route(&AuthHandler::Logout));
  auth.Post("/refresh", route(&AuthHandler::RefreshToken));
  auth.Get("/google", route(&AuthHandler::GoogleLogin));
  auth.Get("/google/callback", route(&AuthHandler::GoogleCallback));
  // The guard goes on a subgroup with no path of its own, so /me requires a token while login,
  // registration and the rest stay open to callers who have none yet.
  web::Group guarded = auth.Sub("");
  guarded.Use(middleware::AuthMiddleware(service));
  guarded.Get("/me", route(&AuthHandler::Me));
  return auth;
}

// Sets the cookies of a signed-in browser. Their names must match those in clearAuthCookies, or a
// logout would leave one behind.
void AuthHandler::setAuthCookies(web::Ctx& c, std::string_view accessToken, std::string_view refreshToken) const {
  bool secure = secureCookies();
  auto now = Clock::now();
  auto access = now + std::chrono::seconds(config_.Auth.JWTExpiration);
  web::SetCookie(c, {.Name = "access_token",
                     .Value = std::string(accessToken),
                     .Expires = access,
                     .HTTPOnly = true,
                     .Secure = secure});
  // An empty refresh token leaves the browser's present refresh cookie alone instead of
  // overwriting it with nothing.
  if (!refreshToken.empty()) {
    web::SetCookie(c, {.Name = "refresh_token",
                       .Value = std::string(refreshToken),
                       .Expires = now + std::chrono::seconds(config_.Auth.RefreshExpiration),
                       .HTTPOnly = true,
                       .Secure = secure});
  }
  // Holds no token, only a marker that expires at the same moment as the access token, so the two
  // lapse together.
  web::SetCookie(c, {.Name = "is_authenticated", .Value = "1", .Expires = access, .Secure = secure});
}

void AuthHandler::clearAuthCookies(web::Ctx& c) const {
  bool secure = secureCookies();
  // A browser drops a cookie whose expiry has passed; a full hour leaves room for a browser clock
  // that runs behind the server's.
  auto past = Clock::now() - std::chrono::hours(1);
  for (auto [name, httpOnly] :
       {std::pair{"access_token", true}, {"refresh_token", true}, {"is_authenticated", false}}) {
    web::SetCookie(c, {.Name = name, .Value = "", .Expires = past, .HTTPOnly = httpOnly, .Secure = secure});
  }
}

// The common ending of Login, CompleteRegistration and RefreshToken. GoogleCallback sets the
// cookies itself, because it answers with a redirect instead of JSON.
web::Result<> AuthHandler::signedIn(web::Ctx& c, status code, const authService::SignIn& signIn) const {
  setAuthCookies(c, signIn.Response.AccessToken, signIn.RefreshToken);
  c.JSON(code, signIn.Response);
  return {};
}

web::Result<> AuthHandler::tooMany(web::Ctx& c, std::chrono::seconds wait, std::string_view key) const {
  // Retry-After is given in whole seconds, so a wait of a minute and a half is sent as "90".
  c.Res().head.set(web::http::field::retry_after, std::to_string(wait.count()));
  return errorText(c, status::too_many_requests, key);
}

// Returns the finished 429 answer when the budget refuses the request and nothing when it may go
// on, so a caller returns at once whenever a value comes back. The budget is asked by the client's
// network, not by the address to be mailed.
std::optional<web::Result<>> AuthHandler::pastMailBudget(web::Ctx& c) const {
  auto refused = mailBudget_->Take(web::ClientNetwork(c.ClientIP()));
  if (!refused) return std::nullopt;
  return tooMany(c, refused->wait, "error.err_too_many_requests");
}

web::Result<> AuthHandler::Login(web::Ctx& c) const {
  auto body = web::BindBody(c, {"email", "password"});
  if (!body) return AnswerError(c, ErrInvalidBody);
  model::LoginRequest req{web::FieldValue(*body, "email"), web::FieldValue(*body, "password")};
  // Checked ahead of the throttle, so an incomplete form does not count as a sign-in attempt.
  if (req.Email.empty() || req.Password.empty()) return AnswerError(c, ErrEmailPasswordRequired);
  // Asked before the service sees the password: a refused attempt costs no credential check and
  // learns nothing about the account.
  auto begun = throttle_->Begin(web::ClientNetwork(c.ClientIP()), req.Email);
  if (auto* refused = std::get_if<authService::LoginThrottle::Refusal>(&begun)) {
    return tooMany(c, refused->wait, "error.err_too_many_attempts");
  }
  auto signIn = authService_.Login(req);
  // Finish must come before the error return below, or failed sign-ins would never be counted. A
  // refusal has already returned above, so begun holds an Attempt here.
  throttle_->Finish(std::get<authService::LoginThrottle::Attempt>(begun), outcomeOf(signIn));
  if (!signIn) return AnswerError(c, signIn.error());
  return signedIn(c, status::ok, *signIn);
}

web::Result<> AuthHandler::Register(web::Ctx& c) const {
  // The budget is asked before the body is read, so a request that then fails validation has gone
  // through it as well.
  if (auto refused = pastMailBudget(c)) return *refused;
  auto body =
      web::BindBody(c, {"error_msg", "email", "password", "confirm_password", "first_name", "last_name", "lang"});
  if (!body) return AnswerError(c, ErrInvalidBody);
  const web::Fields& f = *body;
  // The request is filled by position: the values must follow the member order of RegisterRequest,
  // and since they are all strings, two swapped ones would still compile.
  model::RegisterRequest req{web::FieldValue(f, "error_msg"),  web::FieldValue(f, "email"),
                             web::FieldValue(f, "password"),   web::FieldValue(f, "confirm_password"),
                             web::FieldValue(f, "first_name"), web::FieldValue(f, "last_name"),
                             web::FieldValue(f, "lang")};
  if (req.FirstName.empty() || req.LastName.empty()) return AnswerError(c, ErrFirstLastNameRequired);
  if (req.Email.empty() || req.Password.empty()) return AnswerError(c, ErrEmailPasswordRequired);
  // The form fields share their names with the columns of korvo_customers, and one name serves
  // both lookups. A value too long for its column is answered here, before the service is called.
  for (const char* column : {"first_name", "last_name", "lang"}) {
    if (auto fits = model::CheckFits("korvo_customers", column, web::FieldValue(f, column)); !fits) {
      return AnswerError(c, fits.error());
    }
  }
  if (auto registered = authService_.Register(req); !registered) {
    // No error of registration holds the address or a value of the statement.
    log::Print("Register error: " + registered.error().Message(), log::Level::Error);
    // The header names the full spacing between registrations, not the part of it that is still
    // left.
    if (Is(registered.error(), ErrRegistrationTooSoon)) {
      c.Res().head.set(web::http::field::retry_after, std::to_string(authService::kRegistrationSpacing.count()));
    }
    return AnswerError(c, registered.error());
  }
  // No cookies are set here: the user is signed in only by CompleteRegistration, with the token it
  // is given.
  return message(c, status::created, "auth.auth_registration_successful");
}

web::Result<> AuthHandler::CompleteRegistration(web::Ctx& c) const {
  auto body = web::BindBody(c, {"token"});
  if (!body) return AnswerError(c, ErrInvalidBody);
  model::CompleteRegistrationRequest req{web::FieldValue(*body, "token")};
  if (req.Token.empty()) return AnswerError(c, ErrTokenRequired);
  auto signIn = authService_.CompleteRegistration(req);
  if (!signIn) return AnswerError(c, signIn.error());
  return signedIn(c, status::created, *signIn);
}

web::Result<> AuthHandler::ForgotPassword(web::Ctx& c) const {
  if (auto refused = pastMailBudget(c)) return *refused;
  auto body = web::BindBody(c, {"email"});
  if (!body) return AnswerError(c, ErrInvalidBody);
  std::string email = web::FieldValue(*body, "email");
  if (email.empty()) return AnswerError(c, ErrEmailRequired);
  // The clock starts after validation, so a refused or incomplete request is answered at once;
  // those answers do not depend on whether an account exists.
  auto answerAt = std::chrono::steady_clock::now() + kForgotPasswordAnswerTime;
  // A failure is only logged. The reply stays the same, since a different one would tell something
  // about the address.
  if (auto requested = authService_.RequestPasswordReset(email); !requested) {
    log::Print("Password reset request error: " + requested.error().Message(), log::Level::Error);
  }
  // Suspends the fiber, not its thread.
  fiber::Signal pause;
  // Waits for what is left of the time: after 30 ms of work, about 70 ms more. Work that took over
  // 100 ms has already passed the deadline.
  pause.WaitUntil(answerAt);
  return message(c, status::ok, "auth.auth_if_account_exists");
}

web::Result<> AuthHandler::ResetPassword(web::Ctx& c) const {
  auto body = web::BindBody(c, {"token", "password"});
  if (!body) return AnswerError(c, ErrInvalidBody);
  model::ResetPasswordRequest req{web::FieldValue(*body, "token"), web::FieldValue(*body, "password")};
  if (req.Token.empty() || req.Password.empty()) return AnswerError(c, ErrTokenPasswordRequired);
  if (auto reset = authService_.ResetPassword(req.Token, req.Password); !reset) return AnswerError(c, reset.error());
  // No cookies are set, so the user signs in with the new password afterwards.
  return message(c, status::ok, "auth.auth_password_reset_successfully");
}

web::Result<> AuthHandler::Logout(web::Ctx& c) const {
  auto scope = logoutScope(web::QueryValue(c, "scope").value_or(""));
  // Refused before anything changes: with an unknown scope both the session and the cookies stay
  // as they are.
  if (!scope) return AnswerError(c, ErrBadAttribute);
  auto revoked = authService_.RevokeRefreshToken(web::CookieValue(c, "refresh_token").value_or(""), *scope);
  clearAuthCookies(c);
  // The browser is signed out either way; a session that could not be
  // ended is not reported as ended.
  if (!revoked) return AnswerError(c, revoked.error());
  return message(c, status::ok, "auth.auth_logged_out_successfully");
}

web::Result<> AuthHandler::RefreshToken(web::Ctx& c) const {
  // The cookie takes precedence; the body is read only when the cookie is missing or empty.
  std::string token = web::CookieValue(c, "refresh_token").value_or("");
  if (token.empty()) {
    // Only a JSON body carries the token; a body that does not bind leaves it empty.
    if (auto body = web::BindJSON(c, {"refresh_token"}); body) token = web::FieldValue(*body, "refresh_token");
  }
  // An empty token is passed on too, which leaves the choice of the error to the service.
  auto signIn = authService_.RefreshToken(token);
  if (!signIn) {
    // Without a token there are no cookies to clear. A token rotated a
    // moment ago by another request (another tab): that request has set
    // the new cookies, which clearing them here would undo.
    if (!token.empty() && !Is(signIn.error(), authService::ErrRefreshTokenJustRotated)) clearAuthCookies(c);
    return AnswerError(c, signIn.error());
  }
  // Sets the new tokens over the old cookies, so the browser's next refresh sends the current one.
  return signedIn(c, status::ok, *signIn);
}

// Without a client id there is no Google sign-in: both steps say so (404)
// rather than send the browser to Google with an empty client.
web::Result<> AuthHandler::googleSignInOff(web::Ctx& c) const {
  return errorText(c, status::not_found, "error.err_google_sign_in_off");
}

web::Result<> AuthHandler::GoogleLogin(web::Ctx& c) const {
  if (config_.OAuth.Google.ClientID.empty()) return googleSignInOff(c);
  auto state = authService_.GenerateOAuthState();
  if (!state) return errorText(c, status::internal_server_error, "error.err_internal_server_error");
  // The same state goes into this cookie and into the Google address below. The callback accepts
  // only a request that brings both back, which ties it to the browser that began the sign-in.
  web::SetCookie(c, {.Name = kStateCookie,
                     .Value = *state,
                     .Expires = Clock::now() + kStateLifetime,
                     .HTTPOnly = true,
                     .Secure = secureCookies()});
  // A 303 makes the browser fetch the new address with GET.
  c.Redirect(status::see_other, authService_.GetGoogleAuthURL(*state));
  return {};
}

web::Result<> AuthHandler::GoogleCallback(web::Ctx& c) const {
  if (config_.OAuth.Google.ClientID.empty()) return googleSignInOff(c);
  std::string expected = web::CookieValue(c, kStateCookie).value_or("");
  // The test for an empty cookie is needed: with both the cookie and the parameter missing, two
  // empty strings would compare equal and the check would pass.
  if (expected.empty() || web::QueryValue(c, "state").value_or("") != expected) {
    return errorText(c, status::bad_request, "error.err_invalid_token");
  }
  // Cleared before the code is exchanged, so a state serves one callback; a browser that reloads
  // the page no longer has the cookie and gets a 400.
  web::SetCookie(c, {.Name = kStateCookie,
                     .Value = "",
                     .Expires = Clock::now() - std::chrono::hours(1),
                     .HTTPOnly = true,
                     .Secure = secureCookies()});
  std::string code = web::QueryValue(c, "code").value_or("");
  // Google sends an error parameter instead of a code when the user declines, and that case ends
  // here.
  if (code.empty()) return errorText(c, status::bad_request, "error.err_invalid_body");
  auto signIn = authService_.HandleGoogleCallback(code);
  if (!signIn) {
    log::Print("Google OAuth callback error: " + signIn.error().Message(), log::Level::Error);
    return AnswerError(c, signIn.error());
  }
  setAuthCookies(c, signIn->Response.AccessToken, signIn->RefreshToken);
  // The cookies travel with the redirect, so the page it leads to loads signed in. A user without
  // a stored language is sent to the "en" segment.
  c.Redirect(status::see_other, config_.App.BaseURL + "/" + redirectLang(signIn->Response.User.Lang));
  return {};
}

web::Result<> AuthHandler::Me(web::Ctx& c) const {
  // AuthMiddleware fills in the user before this runs; the check covers a route set up without
  // that guard, where the dereference below would have no value.
  if (!c.Local().user) return AnswerError(c, ErrNotAuthenticated);
  c.JSON(status::ok, {{"user", *c.Local().user}});
  return {};
}

}  // namespace korvo::api
