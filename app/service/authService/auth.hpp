// The account service: password accounts (login, registration confirmed by
// an e-mailed token, password reset by an e-mailed token), sign-in with a
// Google account, and the access and refresh tokens that a sign-in issues.
//
// Access tokens are HS256 JSON Web Tokens signed with AUTH_JWT_SECRET; with
// an empty secret none is issued or accepted, since anyone could forge one.
// Refresh tokens are 32 random bytes in hex, stored only as their SHA-256
// digest, and replaced on every use. Each sign-in starts a session (a token
// family): every token rotated from it belongs to it, and a rotated token
// is kept until it expires, so that presenting it again is seen and ends the
// session. A password reset ends every session of the account (see
// accounts::AccountsRepo for why no request under way escapes it). The
// service keeps no state of its own; every step is one database statement.
// E-mail outcomes never change a result, but a registration's: its account
// is stored only together with its verification mail.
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
#include "service/authService/metrics.hpp"
#include "service/emailService/email.hpp"
#include "service/langsService/service.hpp"
#include "utils/clock/clock.hpp"
#include "utils/errors/errors.hpp"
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

// The least time between two verification mails of one address.
inline constexpr std::chrono::seconds kRegistrationSpacing{60};

// The SHA-256 digest of text as 64 lowercase hexadecimal characters.
std::string hashToken(std::string_view text);

// What a logout ends: the session of its refresh token, every session of
// that token's account, or every one but that token's.
enum class SessionScope { Local, Global, Others };

// A rotated refresh token presented again within AUTH_REFRESH_REUSE_INTERVAL
// of its rotation: refused (it wraps ErrInvalidToken) with nothing ended, as
// when two tabs refresh at once; the client keeps the cookies that the other
// request has just renewed.
extern const Error ErrRefreshTokenJustRotated;

// Access refused before any token was checked: the request carried none, or
// its Authorization header was not of the form "Bearer <token>".
extern const Error ErrAccessTokenMissing;
extern const Error ErrAuthorizationMalformed;

// What a request carried as its access token: a token (the bearer token of
// its Authorization header, else its access_token cookie), none, or an
// Authorization header that holds no bearer token.
struct AccessCredential {
  enum class Kind { Token, Missing, Malformed };
  Kind kind = Kind::Missing;
  std::string_view token;  // Token only
};

class AuthService {
 public:
  // Accounts in repo, mail through email, the languages an account may
  // have from langs; now stamps expiry and login times; sign-ins, lockouts
  // and Google exchanges are counted in families.
  AuthService(const config::Config& cfg, emailService::EmailService email, accounts::AccountsRepo repo,
              const langsService::LangService& langs, clock::Clock now, const Metrics& families)
      : cfg_(cfg), email_(email), repo_(std::move(repo)), langs_(langs), now_(std::move(now)), metrics_(families) {}

  Result<SignIn> Login(const model::LoginRequest& req) const;
  // A new account, or, for an address whose account was never confirmed, a
  // new registration in its place (at most one per kRegistrationSpacing:
  // ErrRegistrationTooSoon). ErrEmailExists for an address that the table's
  // collation takes for one of a confirmed account, ErrInvalidLanguage for
  // a lang that is neither empty nor a language of knownLanguage. The
  // account and its verification mail are stored in one transaction: when
  // the mail cannot be stored (with e-mail on), nothing is, and the error
  // says why ("failed to store email: %w", 500).
  Result<> Register(const model::RegisterRequest& req) const;
  Result<SignIn> CompleteRegistration(const model::CompleteRegistrationRequest& req) const;
  Result<> RequestPasswordReset(std::string_view email) const;
  Result<> ResetPassword(std::string_view token, std::string_view password) const;
  // Deletes at most limit unconfirmed accounts whose verification token has
  // expired, in one statement; the number deleted. Sweep calls it.
  Result<std::uint64_t> SweepExpiredRegistrations(std::uint64_t limit) const;

  // ErrTokenExpired, ErrInvalidToken or the claims of a valid token.
  Result<JWTClaims> ValidateToken(std::string_view token) const;
  // The active account of an access token, each refusal counted by its
  // reason: ErrAuthorizationMalformed, ErrAccessTokenMissing, then for the
  // token ErrTokenExpired, ErrInvalidToken, ErrUserNotFound or
  // ErrUserInactive. An account that could not be read is no refusal:
  // "database error: %w".
  Result<model::Customer> Authenticate(const AccessCredential& credential) const;
  // Rotates a refresh token. A rotated one presented again later than the
  // reuse interval ends its session: ErrInvalidToken, a log line and
  // korvo_refresh_token_reuses_total; within it, ErrRefreshTokenJustRotated.
  // An empty token fails with ErrRefreshTokenRequired. Rotations and
  // refusals of the token are counted.
  Result<SignIn> RefreshToken(std::string_view token) const;
  // Ends sessions by a refresh token: its own session whatever state it is
  // in; for Global and Others only when it could still sign in (its session
  // live, itself not expired). A token that matches nothing ends nothing.
  Result<> RevokeRefreshToken(std::string_view token, SessionScope scope = SessionScope::Local) const;
  // Ends every session of the account, those that sign-ins under way start
  // after this returns included: it moves the account's session epoch on.
  // Access tokens already issued keep their exp.
  Result<> RevokeAllRefreshTokens(std::uint64_t userID) const;
  // Deletes expired and ended refresh tokens, sessions left without tokens
  // and expired registrations, in bounded batches; logs what fails. The
  // sweeper thread calls it.
  void Sweep() const;
  // ErrUserNotFound, "database error: %w" or the visible account.
  Result<model::Customer> GetUserByID(std::uint64_t id) const;

  // Google sign-in: the state of one consent round, the consent page's
  // address, and the callback's sign-in with the code Google sent back.
  static Result<std::string> GenerateOAuthState();
  std::string GetGoogleAuthURL(std::string_view state) const;
  Result<SignIn> HandleGoogleCallback(std::string_view code) const;

  Result<std::string> GenerateAccessToken(const model::Customer& account) const;
  // The first refresh token of a new session of the account, bound to
  // sessionEpoch: the account's session epoch as read together with what
  // the sign-in checked (its password), 0 for an account never reset.
  Result<std::string> CreateRefreshToken(std::uint64_t userID, std::uint64_t sessionEpoch = 0) const;
  static Result<> ValidatePassword(std::string_view password);

 private:
  // The profile read with a Google access token.
  Result<view::GoogleUserInfo> fetchGoogleUserInfo(std::string_view accessToken) const;
  static Result<std::string> generateVerificationToken();
  // ErrInvalidEmail for an address that is no mailbox a mail server takes
  // (mailbox::IsMailbox); its 254 octets fit the column.
  static Result<> validateEmail(std::string_view email);
  // The code of the active language that code names, ignoring ASCII letter
  // case, or "en", the language of every account without one;
  // ErrInvalidLanguage for any other, "database error: %w" when the
  // languages cannot be read.
  Result<std::string> knownLanguage(std::string_view code) const;
  // Stores a registration through repo: account in place of the
  // unconfirmed one (previous), or as a new account when there is none.
  Result<> storeRegistration(const accounts::AccountsRepo& repo, model::Customer& account,
                             const std::optional<model::Customer>& previous) const;
  // Inserts a registration; ErrEmailExists when the address is taken.
  Result<> createRegistration(const accounts::AccountsRepo& repo, model::Customer& account) const;
  // The account of an address; an address that validateEmail refuses is
  // no account's (db::ErrRecordNotFound).
  Result<model::Customer> findByEmail(std::string_view email) const;
  // Whether password matches hash, at the cost of one check of a hash of
  // the default cost whatever the two are: a hash that is none, or a
  // password bcrypt cannot take, is no match.
  Result<bool> checkPassword(std::string_view hash, std::string_view password) const;
  // Access and refresh token for an account, as login and completion answer.
  Result<SignIn> signIn(const model::Customer& account) const;
  // The same in session `family` (0: a new one under the account's epoch);
  // `ended` is the answer when that session ended meanwhile.
  Result<SignIn> issueTokens(const model::Customer& account, std::uint64_t family, const Error& ended) const;
  // A new refresh token in a session; ErrSessionEnded when it is no longer live.
  Result<std::string> storeRefreshToken(std::uint64_t userID, std::uint64_t family) const;
  // RefreshToken, its outcome not yet counted.
  Result<SignIn> rotate(std::string_view token) const;
  // What presenting a rotated token, rotated `ago`, gives (see RefreshToken).
  Error rotatedTokenPresented(const model::RefreshToken& token, std::chrono::microseconds ago) const;
  // The account of a Google profile, made when there is none.
  Result<model::Customer> findOrCreateGoogleUser(const view::GoogleUserInfo& info) const;
  // Links the account that holds the profile's address; sameAddress when it
  // is that address, not only one the collation takes for it.
  Result<model::Customer> linkGoogleUser(model::Customer account, const view::GoogleUserInfo& info,
                                         bool sameAddress) const;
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
  const langsService::LangService& langs_;
  clock::Clock now_;
  const Metrics& metrics_;
};

// The service as the constructor makes it. The refresh-token table must be
// up to date (AccountsRepo::MigrateRefreshTokens), which start-up sees to.
AuthService NewAuthService(const config::Config& cfg, emailService::EmailService email, accounts::AccountsRepo repo,
                           const langsService::LangService& langs, clock::Clock now, const Metrics& families);

}  // namespace korvo::authService
