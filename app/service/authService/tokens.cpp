// The token operations of the account service: access tokens (HS256 JWTs),
// rotating refresh tokens in sessions, and the sweep of what has ended.
#include <openssl/sha.h>

#include <fmt/format.h>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "db/mariadb.hpp"
#include "service/authService/auth.hpp"
#include "service/authService/metrics.hpp"
#include "utils/jwt/jwt.hpp"
#include "utils/log/log.hpp"
#include "utils/random/random.hpp"
#include "utils/responseErrors/response_errors.hpp"
#include "utils/text/text.hpp"

namespace korvo::authService {
namespace {

using errors::Fail;
using nlohmann::json;
using namespace responseErrors;

const Error ErrNoSigningKey{"access tokens are disabled: AUTH_JWT_SECRET is not set"};
// A session that ended while one of its requests was under way.
const Error ErrSessionEnded{"the session has ended"};

// Sweeping deletes this many rows per statement, and at most this many
// batches per step and sweep; what is left waits for the next sweep.
constexpr std::uint64_t kSweepBatch = 1000;
constexpr int kSweepBatchesPerStep = 100;
// A session gets its first token the moment after it is made; one that
// still has none after this is left over and swept.
constexpr auto kEmptySessionAge = std::chrono::hours(1);

// Runs one sweep step in batches until a batch deletes less than a full one.
void sweepInBatches(std::string_view what, const std::function<Result<std::uint64_t>(std::uint64_t)>& batch) {
  for (int i = 0; i < kSweepBatchesPerStep; ++i) {
    auto deleted = batch(kSweepBatch);
    if (!deleted) {
      log::Error(fmt::format("sweep: deleting {} failed", what), {{"error", deleted.error().Message()}});
      return;
    }
    if (*deleted < kSweepBatch) return;
  }
}

std::int64_t unixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Field readers for a decoded payload: an absent or null key leaves the field
// as it is; a key of another type makes the payload no claims at all.
bool readText(const json& payload, const char* key, std::string& out) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readTime(const json& payload, const char* key, std::optional<Time>& out) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return true;
  // Whole and fractional numbers both pass, but a number written as text does not.
  if (!it->is_number()) return false;
  double seconds = it->get<double>();
  // A NaN would fail both range comparisons below and reach the cast, whose result would then be
  // undefined.
  if (!std::isfinite(seconds)) return false;
  // A date beyond what Time spans (about 292 years either side of 1970)
  // stays on its side of now instead of overflowing.
  constexpr double kSpan = std::chrono::duration<double>(Time::duration::max()).count();
  // An exp of 1e10 seconds lies beyond the span of about 9.22e9, so it becomes Time::max() and the
  // token reads as not yet expired. The bounds themselves are clamped too, because kSpan is a
  // rounded double and casting it could already overflow.
  if (seconds >= kSpan) {
    out = Time::max();
  } else if (seconds <= -kSpan) {
    out = Time::min();
  } else {
    out = Time(std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(seconds)));
  }
  return true;
}

// The audience may be one string or an array of strings; a single string becomes a list of one. On
// false, out may already hold the items before the bad one, which does no harm because claimsFrom
// then drops the whole claims object.
bool readAudience(const json& payload, std::vector<std::string>& out) {
  auto it = payload.find("aud");
  if (it == payload.end() || it->is_null()) return true;
  if (it->is_string()) {
    out = {it->get<std::string>()};
    return true;
  }
  if (!it->is_array()) return false;
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

std::optional<JWTClaims> claimsFrom(const json& payload) {
  JWTClaims c;
  if (auto id = payload.find("user_id"); id != payload.end() && !id->is_null()) {
    // The parser stores only non-negative whole numbers as unsigned, so 42 passes while -1, 42.0
    // and "42" are refused. Without this test, get would turn -1 into a huge id.
    if (!id->is_number_unsigned()) return std::nullopt;
    c.UserID = id->get<std::uint64_t>();
  }
  // The chain stops at the first key of a wrong type, leaving c half filled; it is returned only
  // when every reader succeeded. The private key names must match those that GenerateAccessToken
  // writes.
  bool ok = readText(payload, "email", c.Email) && readText(payload, "username", c.Username) &&
            readText(payload, "customer_role", c.Role) && readText(payload, "first_name", c.FirstName) &&
            readText(payload, "last_name", c.LastName) && readText(payload, "iss", c.Issuer) &&
            readText(payload, "sub", c.Subject) && readAudience(payload, c.Audience) &&
            readTime(payload, "exp", c.ExpiresAt) && readTime(payload, "nbf", c.NotBefore) &&
            readTime(payload, "iat", c.IssuedAt) && readText(payload, "jti", c.ID);
  if (!ok) return std::nullopt;
  return c;
}

}  // namespace

// The hash takes no salt, so equal tokens give equal hashes and a presented token can be looked up
// by its hash. Storing, finding and revoking all go through here; a change to the result would
// orphan the rows already stored.
std::string hashToken(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return text::HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> AuthService::GenerateAccessToken(const model::Customer& account) const {
  const std::string& secret = cfg_.Auth.JWTSecret;
  if (secret.empty()) return Fail(ErrNoSigningKey);
  std::int64_t issued = unixSeconds(now_());
  nlohmann::ordered_json payload = {
      {"user_id", account.ID},
      {"email", account.Email},
      {"username", account.Email},
      {"customer_role", account.Role},
      {"first_name", account.FirstName},
      {"last_name", account.LastName},
      {"exp", issued + cfg_.Auth.JWTExpiration},
      {"iat", issued},
  };
  return jwt::Sign(jwt::Algorithm::HS256, payload.dump(-1, ' ', false, json::error_handler_t::replace), secret);
}

Result<JWTClaims> AuthService::ValidateToken(std::string_view token) const {
  const config::AuthConfig& auth = cfg_.Auth;
  if (auth.JWTSecret.empty()) return Fail(ErrInvalidToken);
  // A token signed before a rolling change of the key is checked with the
  // key it was signed with, and lives until its exp like any other.
  auto payload = jwt::Verify(token, auth.JWTSecret);
  for (std::size_t i = 0; !payload && i < auth.JWTPreviousSecrets.size(); ++i) {
    payload = jwt::Verify(token, auth.JWTPreviousSecrets[i]);
  }
  if (!payload) return Fail(ErrInvalidToken);
  auto claims = claimsFrom(*payload);
  if (!claims) return Fail(ErrInvalidToken);
  Time t = now_();
  if (claims->ExpiresAt && !(t < *claims->ExpiresAt)) return Fail(ErrTokenExpired);
  if (claims->NotBefore && t < *claims->NotBefore) return Fail(ErrInvalidToken);
  return *claims;
}

const Error ErrRefreshTokenJustRotated = Error::Wrap("refresh token was rotated moments ago: %w", ErrInvalidToken);
const Error ErrAccessTokenMissing{"authorization token required"};
const Error ErrAuthorizationMalformed{"invalid authorization header format"};

Result<std::string> AuthService::CreateRefreshToken(std::uint64_t userID, std::uint64_t sessionEpoch) const {
  auto family = repo_.CreateRefreshFamily(userID, sessionEpoch);
  if (!family) return Fail(Error::Wrap("failed to store refresh token: %w", family.error()));
  return storeRefreshToken(userID, *family);
}

Result<std::string> AuthService::storeRefreshToken(std::uint64_t userID, std::uint64_t family) const {
  auto token = random::Hex(32);
  if (!token) return Fail(token.error());
  model::RefreshToken row;
  row.CustomerID = userID;
  row.FamilyID = family;
  row.TokenHash = hashToken(*token);
  row.ExpiresAt = now_() + std::chrono::seconds(cfg_.Auth.RefreshExpiration);
  auto stored = repo_.CreateRefreshToken(row);
  if (!stored) return Fail(Error::Wrap("failed to store refresh token: %w", stored.error()));
  if (!*stored) return Fail(ErrSessionEnded);
  return *token;
}

Result<SignIn> AuthService::signIn(const model::Customer& account) const {
  // A login that read the account before a reset stored its new password
  // read the epoch before the reset moved it, so its session is refused.
  return issueTokens(account, 0, ErrInvalidCredentials);
}

Result<SignIn> AuthService::issueTokens(const model::Customer& account, std::uint64_t family,
                                        const Error& ended) const {
  auto access = GenerateAccessToken(account);
  if (!access) return Fail(Error::Wrap("failed to generate access token: %w", access.error()));
  auto refresh =
      family == 0 ? CreateRefreshToken(account.ID, account.SessionEpoch) : storeRefreshToken(account.ID, family);
  if (!refresh) {
    if (Is(refresh.error(), ErrSessionEnded)) return Fail(ended);
    return Fail(Error::Wrap("failed to create refresh token: %w", refresh.error()));
  }
  metrics_.tokensIssued.Inc();
  return SignIn{model::AuthResponse{*access, "Bearer", cfg_.Auth.JWTExpiration, account.ToSession()}, *refresh};
}

Result<model::Customer> AuthService::Authenticate(const AccessCredential& credential) const {
  auto refuse = [this](TokenRefusal reason, const Error& err) {
    metrics_.tokensRefused.Inc(metrics::Series(reason));
    return Fail(err);
  };
  using Kind = AccessCredential::Kind;
  if (credential.kind == Kind::Malformed) return refuse(TokenRefusal::AccessMalformed, ErrAuthorizationMalformed);
  if (credential.kind == Kind::Missing) return refuse(TokenRefusal::AccessMissing, ErrAccessTokenMissing);
  auto claims = ValidateToken(credential.token);
  if (!claims) {
    if (Is(claims.error(), ErrTokenExpired)) return refuse(TokenRefusal::AccessExpired, claims.error());
    return refuse(TokenRefusal::AccessInvalid, ErrInvalidToken);
  }
  auto account = GetUserByID(claims->UserID);
  if (!account) {
    if (Is(account.error(), ErrUserNotFound)) return refuse(TokenRefusal::AccessUnknownUser, account.error());
    return Fail(account.error());
  }
  if (!account->IsActive) return refuse(TokenRefusal::AccessInactive, ErrUserInactive);
  return account;
}

Result<SignIn> AuthService::RefreshToken(std::string_view token) const {
  auto signIn = token.empty() ? Result<SignIn>(Fail(ErrRefreshTokenRequired)) : rotate(token);
  if (signIn) {
    metrics_.tokensRefreshed.Inc();
    return signIn;
  }
  // Failures of the database are no refusal of the token.
  const Error& err = signIn.error();
  std::optional<TokenRefusal> reason;
  if (Is(err, ErrRefreshTokenRequired)) {
    reason = TokenRefusal::RefreshMissing;
  } else if (Is(err, ErrTokenExpired)) {
    reason = TokenRefusal::RefreshExpired;
  } else if (Is(err, ErrInvalidToken)) {
    reason = TokenRefusal::RefreshInvalid;
  } else if (Is(err, ErrUserNotFound) || Is(err, ErrUserInactive) || Is(err, ErrEmailNotVerified)) {
    reason = TokenRefusal::RefreshAccount;
  }
  if (reason) metrics_.tokensRefused.Inc(metrics::Series(*reason));
  return signIn;
}

Result<SignIn> AuthService::rotate(std::string_view token) const {
  auto found = repo_.FindRefreshToken(hashToken(token));
  if (!found) return Fail(lookupError(found.error(), ErrInvalidToken));
  const model::RefreshToken& row = found->token;
  // A token of an ended session is as good as gone.
  if (!found->sessionLive) return Fail(ErrInvalidToken);
  if (row.ExpiresAt < now_()) {
    (void)repo_.DeleteRefreshToken(row.ID);
    return Fail(ErrTokenExpired);
  }
  if (found->rotatedAgo) return Fail(rotatedTokenPresented(row, *found->rotatedAgo));
  auto account = repo_.FindCustomerByID(row.CustomerID);
  if (!account) return Fail(ErrUserNotFound);
  if (!account->IsActive) return Fail(ErrUserInactive);
  if (!account->EmailVerified) return Fail(ErrEmailNotVerified);
  // Of two rotations racing for one token only the one that marked it
  // goes on; for the other it was rotated just now.
  auto marked = repo_.MarkRefreshTokenRotated(row.ID);
  if (!marked) return Fail(Error::Wrap("database error: %w", marked.error()));
  if (!*marked) return Fail(ErrRefreshTokenJustRotated);
  // The new token joins the old one's session, and ends with it.
  return issueTokens(*account, row.FamilyID, ErrInvalidToken);
}

// Within the interval a second use is most likely another tab that
// refreshed at the same moment. Later, one of the token's two holders is
// not its owner, and the session ends for both.
Error AuthService::rotatedTokenPresented(const model::RefreshToken& token, std::chrono::microseconds ago) const {
  if (ago <= cfg_.Auth.RefreshReuseInterval) return ErrRefreshTokenJustRotated;
  if (auto revoked = repo_.RevokeRefreshFamily(token.FamilyID); !revoked) {
    return Error::Wrap("database error: %w", revoked.error());
  }
  metrics_.refreshTokenReuses.Inc();
  log::Error("refresh token presented again after its rotation: its session is ended",
             {{"customer_id", std::to_string(token.CustomerID)}});
  return ErrInvalidToken;
}

Result<> AuthService::RevokeRefreshToken(std::string_view token, SessionScope scope) const {
  if (token.empty()) return {};
  auto found = repo_.FindRefreshToken(hashToken(token));
  if (!found) return Is(found.error(), db::ErrRecordNotFound) ? Result<>{} : Fail(found.error());
  const model::RefreshToken& row = found->token;
  if (scope == SessionScope::Local) return repo_.RevokeRefreshFamily(row.FamilyID);
  // Only a token that could still sign in speaks for its account.
  if (!found->sessionLive || row.ExpiresAt < now_()) return {};
  if (scope == SessionScope::Global) return RevokeAllRefreshTokens(row.CustomerID);
  return repo_.RevokeRefreshFamiliesOf(row.CustomerID, row.FamilyID);
}

Result<> AuthService::RevokeAllRefreshTokens(std::uint64_t userID) const {
  if (auto advanced = repo_.AdvanceSessionEpoch(userID); !advanced) return advanced;
  // The epoch has ended them all; marking them revoked lets the sweep
  // delete their tokens.
  (void)repo_.RevokeRefreshFamiliesOf(userID, 0);
  return {};
}

void AuthService::Sweep() const {
  sweepInBatches("expired refresh tokens",
                 [this](std::uint64_t limit) { return repo_.DeleteExpiredRefreshTokens(now_(), limit); });
  sweepInBatches("refresh tokens of ended sessions",
                 [this](std::uint64_t limit) { return repo_.DeleteEndedRefreshTokens(limit); });
  sweepInBatches("sessions without tokens",
                 [this](std::uint64_t limit) { return repo_.DeleteEmptyRefreshFamilies(kEmptySessionAge, limit); });
  sweepInBatches("expired registrations", [this](std::uint64_t limit) { return SweepExpiredRegistrations(limit); });
}

// Returns the account whatever its state: IsActive and EmailVerified are not looked at here, as
// they are in RefreshToken.
Result<model::Customer> AuthService::GetUserByID(std::uint64_t id) const {
  auto account = repo_.FindCustomerByID(id);
  if (!account) return Fail(lookupError(account.error(), ErrUserNotFound));
  return *account;
}

}  // namespace korvo::authService
