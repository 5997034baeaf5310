// The account service: password accounts (login, registration confirmed by
// an e-mailed token, password reset by an e-mailed token), sign-in with a
// Google account, and the access and refresh tokens that a sign-in issues.
//
// Access tokens are HS256 JSON Web Tokens signed with AUTH_JWT_SECRET; with
// an empty secret none is issued or accepted, since anyone could forge one.
// Refresh tokens are 32 random bytes in hex, stored only as their SHA-256
// digest, and replaced on every use. The service keeps no state of its own;
// every step is one database statement. E-mail outcomes never change a
// result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/accounts.hpp"
#include "config/config.hpp"
#include "model/customer.hpp"
#include "service/emailService/email.hpp"
#include "utils/clock/clock.hpp"
#include "utils/errors/errors.hpp"
#include "utils/metrics/korvo.hpp"
#include "view/google_oauth.hpp"

namespace korvo::authService {

using errors::Error;
using errors::Result;
using Time = std::chrono::system_clock::time_point;

// The claims of an access token, in payload order, then the registered ones.
struct JWTClaims {
  std::uint64_t UserID = 0;
  std::string Email;
  std::string Username;
  std::string Role;
  std::string FirstName;
  std::string LastName;
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::optional<Time> ExpiresAt;
  std::optional<Time> NotBefore;
  std::optional<Time> IssuedAt;
  std::string ID;
};

// What a sign-in gives: the response body and the new refresh-token text.
struct SignIn {
  model::AuthResponse Response;
  std::string RefreshToken;
};

// The rule new passwords must meet, read as Unicode text: \d is any decimal
// digit, [a-z] and [A-Z] are ASCII only. The settings endpoint publishes it.
inline constexpr std::string_view kPasswordPattern = R"(^(?=.*[a-z])(?=.*[A-Z])(?=.*\d).{10,}$)";

// The SHA-256 digest of text as 64 lowercase hexadecimal characters.
std::string hashToken(std::string_view text);

class AuthService {
 public:
  // Accounts in repo, mail through email; now stamps expiry and login
  // times; sign-ins, lockouts and Google exchanges are counted in families.
  AuthService(const config::Config& cfg, emailService::EmailService email, accounts::AccountsRepo repo,
              clock::Clock now, const metrics::Families& families)
      : cfg_(cfg), email_(email), repo_(std::move(repo)), now_(std::move(now)), metrics_(families) {}

  Result<SignIn> Login(const model::LoginRequest& req) const;
  Result<> Register(const model::RegisterRequest& req) const;
  Result<SignIn> CompleteRegistration(const model::CompleteRegistrationRequest& req) const;
  Result<> RequestPasswordReset(std::string_view email) const;
  Result<> ResetPassword(std::string_view token, std::string_view password) const;

  // ErrTokenExpired, ErrInvalidToken or the claims of a valid token.
  Result<JWTClaims> ValidateToken(std::string_view token) const;
  Result<SignIn> RefreshToken(std::string_view token) const;
  void RevokeRefreshToken(std::string_view token) const;
  void RevokeAllRefreshTokens(std::uint64_t userID) const;
  // ErrUserNotFound, "database error: %w" or the visible account.
  Result<model::Customer> GetUserByID(std::uint64_t id) const;

  // Google sign-in: the state of one consent round, the consent page's
  // address, and the callback's sign-in with the code Google sent back.
  static Result<std::string> GenerateOAuthState();
  std::string GetGoogleAuthURL(std::string_view state) const;
  Result<SignIn> HandleGoogleCallback(std::string_view code) const;

  Result<std::string> GenerateAccessToken(const model::Customer& account) const;
  Result<std::string> CreateRefreshToken(std::uint64_t userID) const;
  static Result<> ValidatePassword(std::string_view password);

 private:
  // The profile read with a Google access token.
  Result<view::GoogleUserInfo> fetchGoogleUserInfo(std::string_view accessToken) const;
  static Result<std::string> generateVerificationToken();
  // ErrInvalidEmail for an address that is empty or holds, anywhere, white
  // space (Unicode's too), a control character or one of < > " , ; \ .
  static Result<> validateEmail(std::string_view email);
  // The account of an address; an address that validateEmail refuses is
  // no account's (db::ErrRecordNotFound).
  Result<model::Customer> findByEmail(std::string_view email) const;
  // Whether password matches hash, at the cost of one check of a hash of
  // the default cost whatever the two are: a hash that is none, or a
  // password bcrypt cannot take, is no match.
  Result<bool> checkPassword(std::string_view hash, std::string_view password) const;
  // Access and refresh token for an account, as login and completion answer.
  Result<SignIn> signIn(const model::Customer& account) const;
  // The account of a Google profile, made when there is none.
  Result<model::Customer> findOrCreateGoogleUser(const view::GoogleUserInfo& info) const;
  // The Google client settings, with the default scopes when none are set.
  config::GoogleOAuthConfig googleOAuthConfig() const;
  // Trades the code for a Google access token.
  Result<std::string> exchangeCode(const config::GoogleOAuthConfig& oauth, std::string_view code) const;
  // A failed lookup as the caller reports it: notFound for "not found",
  // "database error: %w" for anything else.
  static Error lookupError(const Error& err, const Error& notFound);

  const config::Config& cfg_;
  emailService::EmailService email_;
  accounts::AccountsRepo repo_;
  clock::Clock now_;
  const metrics::Families& metrics_;
};

// The service as the constructor makes it. The refresh-token table must be
// up to date (AccountsRepo::MigrateRefreshTokens), which start-up sees to.
AuthService NewAuthService(const config::Config& cfg, emailService::EmailService email, accounts::AccountsRepo repo,
                           clock::Clock now, const metrics::Families& families);

}  // namespace korvo::authService
