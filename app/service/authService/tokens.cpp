// The token operations of the account service: access tokens (HS256 JWTs)
// and rotating refresh tokens.
#include <openssl/sha.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "service/authService/auth.hpp"
#include "utils/jwt/jwt.hpp"
#include "utils/metrics/korvo.hpp"
#include "utils/random/random.hpp"
#include "utils/responseErrors/response_errors.hpp"
#include "utils/text/text.hpp"

namespace korvo::authService {
namespace {

using errors::Fail;
using nlohmann::json;
using namespace responseErrors;

const Error ErrNoSigningKey{"access tokens are disabled: AUTH_JWT_SECRET is not set"};

// Rounds down to the whole second, also for times before 1970: 1000.9 s gives 1000 and -0.5 s
// gives -1.
std::int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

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
  // One clock reading serves both iat and exp, so they differ by exactly JWTExpiration: issued at
  // 1000 with a lifetime of 900, the token carries exp 1900.
  std::int64_t issued = unixSeconds(now_());
  nlohmann::ordered_json payload = {
      {"user_id", account.ID},      {"email", account.Email},         {"username", account.Email},
      {"customer_role", account.Role}, {"first_name", account.FirstName}, {"last_name", account.LastName},
      {"exp", issued + cfg_.Auth.JWTExpiration}, {"iat", issued},
  };
  // By default dump throws on text that is not valid UTF-8; with replace, a bad byte in a name
  // becomes U+FFFD and the sign-in goes on.
  return jwt::Sign(jwt::Algorithm::HS256, payload.dump(-1, ' ', false, json::error_handler_t::replace), secret);
}

Result<JWTClaims> AuthService::ValidateToken(std::string_view token) const {
  const std::string& secret = cfg_.Auth.JWTSecret;
  // Without a key no signature can be checked, so every token is refused, with the same error as a
  // bad one rather than ErrNoSigningKey.
  if (secret.empty()) return Fail(ErrInvalidToken);
  auto payload = jwt::Verify(token, secret);
  if (!payload) return Fail(ErrInvalidToken);
  auto claims = claimsFrom(*payload);
  if (!claims) return Fail(ErrInvalidToken);
  Time t = now_();
  // The exp instant itself is already too late: with exp 1900, a clock at 1899.9 passes and one at
  // 1900 fails. There is no leeway for clock skew here or for nbf.
  if (claims->ExpiresAt && !(t < *claims->ExpiresAt)) return Fail(ErrTokenExpired);
  if (claims->NotBefore && t < *claims->NotBefore) return Fail(ErrInvalidToken);
  return *claims;
}

Result<std::string> AuthService::CreateRefreshToken(std::uint64_t userID) const {
  auto token = random::Hex(32);
  if (!token) return Fail(token.error());
  model::RefreshToken row;
  row.CustomerID = userID;
  // Only the hash goes into the row; the token's text exists nowhere but in the value returned, so
  // it cannot be read back later.
  row.TokenHash = hashToken(*token);
  row.ExpiresAt = now_() + std::chrono::seconds(cfg_.Auth.RefreshExpiration);
  if (auto stored = repo_.CreateRefreshToken(row); !stored) {
    return Fail(Error::Wrap("failed to store refresh token: %w", stored.error()));
  }
  return *token;
}

Result<SignIn> AuthService::signIn(const model::Customer& account) const {
  // The access token comes first because making it stores nothing: if signing fails, no refresh
  // row is left behind.
  auto access = GenerateAccessToken(account);
  if (!access) return Fail(Error::Wrap("failed to generate access token: %w", access.error()));
  auto refresh = CreateRefreshToken(account.ID);
  if (!refresh) return Fail(Error::Wrap("failed to create refresh token: %w", refresh.error()));
  // Counts only complete pairs, since both failures have returned by now.
  metrics_.tokensIssued.Inc();
  return SignIn{model::AuthResponse{*access, "Bearer", cfg_.Auth.JWTExpiration, account.ToSession()}, *refresh};
}

Result<SignIn> AuthService::RefreshToken(std::string_view token) const {
  auto row = repo_.FindRefreshToken(hashToken(token));
  if (!row) return Fail(lookupError(row.error(), ErrInvalidToken));
  // Unlike an access token, a refresh token is still good at the very instant of ExpiresAt. The
  // expired row is deleted in passing; whether that works does not change the answer.
  if (row->ExpiresAt < now_()) {
    (void)repo_.DeleteRefreshToken(row->ID);
    return Fail(ErrTokenExpired);
  }
  // The account is checked before the token is consumed, so a refusal here leaves the row in place
  // and the same token can be tried again once the account is active and verified.
  auto account = repo_.FindCustomerByID(row->CustomerID);
  if (!account) return Fail(ErrUserNotFound);
  if (!account->IsActive) return Fail(ErrUserInactive);
  if (!account->EmailVerified) return Fail(ErrEmailNotVerified);
  // The delete consumes the token: of two rotations racing for one row only
  // the one whose delete removed it goes on.
  auto deleted = repo_.DeleteRefreshToken(row->ID);
  // A count of 0 means another request took the row first, and a failed delete proves nothing
  // about who owns it, so neither may lead to a new pair.
  if (!deleted || *deleted != 1) return Fail(ErrInvalidToken);
  return signIn(*account);
}

void AuthService::RevokeRefreshToken(std::string_view token) const {
  // An empty token is taken as nothing to revoke and costs no query. Callers learn nothing of a
  // failed delete.
  if (token.empty()) return;
  (void)repo_.DeleteRefreshTokensByHash(hashToken(token));
}

void AuthService::RevokeAllRefreshTokens(std::uint64_t userID) const { (void)repo_.DeleteRefreshTokensOf(userID); }

// Returns the account whatever its state: IsActive and EmailVerified are not looked at here, as
// they are in RefreshToken.
Result<model::Customer> AuthService::GetUserByID(std::uint64_t id) const {
  auto account = repo_.FindCustomerByID(id);
  if (!account) return Fail(lookupError(account.error(), ErrUserNotFound));
  return *account;
}

}  // namespace korvo::authService
