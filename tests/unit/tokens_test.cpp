// The account service's pure parts: the password rule, access tokens, token
// digests, bcrypt and the small operations of the account record. No
// database is needed for any of them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../support/parts.hpp"
#include "config/config.hpp"
#include "db/handle.hpp"
#include "model/customer.hpp"
#include "service/authService/auth.hpp"
#include "service/emailService/email.hpp"
#include "utils/base64/base64.hpp"
#include "utils/bcrypt/bcrypt.hpp"
#include "utils/jwt/jwt.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::authService {
namespace {

using errors::Error;
using nlohmann::json;
using responseErrors::ErrInvalidToken;
using responseErrors::ErrTokenExpired;

// The key of the fixture's service and the default key of forged, so a token from forged is
// refused for its header, payload or form and not for a wrong key.
constexpr const char* kSecret = "unit-test-secret";

// Rounds down to whole seconds, the unit of the exp, nbf and iat claims, so the result can be
// compared with them directly.
std::int64_t nowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// HMAC of the signing input, computed here rather than by the code under test.
std::string hmac(const EVP_MD* md, std::string_view input, std::string_view key) {
  // EVP_MAX_MD_SIZE has room for the longest digest; HMAC reports the length really written, which
  // is 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       out, &length);
  // The digest is raw bytes and may contain zeros, so the length is passed instead of relying on a
  // terminator.
  return std::string(reinterpret_cast<const char*>(out), length);
}

// A token with any header, signed with HMAC-SHA-256 whatever the header says.
std::string forged(std::string_view header, std::string_view payload, std::string_view key = kSecret) {
  // The signature covers the encoded text of both parts with the dot between them, not the decoded
  // JSON.
  std::string input = base64::EncodeURL(header) + "." + base64::EncodeURL(payload);
  return input + "." + base64::EncodeURL(hmac(EVP_sha256(), input, key));
}

// A token taken apart. The header, payload and signature are decoded, while signingInput stays
// encoded, because that is the text the signature was computed over.
struct Parts {
  std::string header;
  std::string payload;
  std::string signingInput;
  std::string signature;
};

// Cuts at the first two dots and expects both to be present. For "aa.bb.cc" first is 2 and second
// is 5, so the payload is substr(3, 2) and the signing input is substr(0, 5). A part that does not
// decode becomes "?", which equals none of the expected texts.
Parts split(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  return {base64::DecodeURL(token.substr(0, first)).value_or("?"),
          base64::DecodeURL(token.substr(first + 1, second - first - 1)).value_or("?"), token.substr(0, second),
          base64::DecodeURL(token.substr(second + 1)).value_or("?")};
}

// Holds the configuration that the tests adjust before they build a service from it.
class TokensTest : public ::testing::Test {
 protected:
  TokensTest() {
    cfg.Auth.JWTSecret = kSecret;
    cfg.Auth.JWTExpiration = 900;
  }
  // Builds a service from cfg as it stands at the call, so a test has to change cfg first. The
  // accounts repository gets no database, which is enough for issuing and validating tokens, as
  // neither needs to read an account.
  AuthService service() const {
    return AuthService(cfg, emailService::EmailService(cfg.Email, nullptr, support::LangsWithoutDatabase()),
                       accounts::AccountsRepo(nullptr, clock::SystemNow), support::LangsWithoutDatabase(),
                       clock::SystemNow, support::Families());
  }

  config::Config cfg;
};

TEST(PasswordRule, Table) {
  struct Case {
    const char* name;
    std::string password;
    bool ok;
  };
  // Most rows break one condition at a time. "Abcdefgh" plus U+0661 is nine characters but ten
  // bytes and is refused, so length is counted in characters. A single final line feed is
  // tolerated but not counted: "Abcdefgh1" with one is ten characters long and still too short.
  // Letters count towards upper and lower case only when they are ASCII, whereas a decimal digit
  // of another script does count as the digit.
  const Case cases[] = {
      {"ten characters with lower, upper and digit", "Abcdefghi1", true},
      {"nine characters", "Abcdefgh1", false},
      {"Arabic-Indic digit as the only digit", "Abcdefghi\u0661", true},
      {"characters are counted, not bytes", "Abcdefgh\u0661", false},
      {"fullwidth digit is a decimal digit", "Abcdefghi\uFF11", true},
      {"superscript two is not a decimal digit", "Abcdefghi\u00B2", false},
      {"two lines", "Abcde\nfghi1", false},
      {"one final line feed", "Abcdefghi1\n", true},
      {"two final line feeds", "Abcdefghi1\n\n", false},
      {"nine characters and a final line feed", "Abcdefgh1\n", false},
      {"carriage return is an ordinary character", "Abcdef\rghi1", true},
      {"no uppercase letter", "abcdefghi1", false},
      {"no lowercase letter", "ABCDEFGHI1", false},
      {"no digit", "Abcdefghij", false},
      {"non-ASCII uppercase letter does not count", "\u00C9bcdefghi1", false},
      {"non-ASCII lowercase letter does not count", "ABCDEFGH\u00E91", false},
      {"long with spaces and symbols", "  correct Horse 9 battery staple! ", true},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AuthService::ValidatePassword(c.password).has_value(), c.ok) << c.name;
  }
}

// Runs hand-made and properly signed tokens through ValidateToken. The three HMAC algorithms are
// accepted; a signature that does not match, a claim of the wrong type or a malformed text gives
// ErrInvalidToken, and a passed exp gives ErrTokenExpired.
TEST_F(TokensTest, ValidateTokenAcceptance) {
  // Read once, before the table is built. Time can only move on until a row is checked, so the row
  // whose exp equals now stays expired, and the other rows keep at least 30 seconds of distance
  // from the clock.
  const std::int64_t now = nowSeconds();
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string claims = json{{"user_id", 7}, {"email", "a@example.com"}, {"exp", now + 600}}.dump();
  // Also the raw material of the damaged tokens below, which change one piece of it and keep the
  // rest.
  const std::string good = jwt::Sign(jwt::Algorithm::HS256, claims, kSecret);
  // Signs with the right key, so a refusal of such a token comes from its claims and not from its
  // signature.
  auto withPayload = [&](const json& payload) { return jwt::Sign(jwt::Algorithm::HS256, payload.dump(), kSecret); };

  struct Case {
    const char* name;
    std::string token;
    std::optional<Error> err;  // nothing: accepted
  };
  // The rows with a "none" or RS256 header carry a matching HMAC-SHA-256 signature, so it is the
  // header that gets them refused. A token both expired and not yet valid reports the expiry. The
  // tampered signature changes its first character, 'A' to 'B' or anything else to 'A', so the
  // text differs whatever it was. The far dates matter because 1e11 seconds are 1e20 nanoseconds,
  // more than the 9.2e18 a signed 64-bit count can hold; a conversion that overflowed could turn a
  // future date into a past one.
  const Case cases[] = {
      {"HS256", good, std::nullopt},
      {"HS384", jwt::Sign(jwt::Algorithm::HS384, claims, kSecret), std::nullopt},
      {"HS512", jwt::Sign(jwt::Algorithm::HS512, claims, kSecret), std::nullopt},
      {"alg none without signature",
       base64::EncodeURL(R"({"alg":"none","typ":"JWT"})") + "." + base64::EncodeURL(claims) + ".", ErrInvalidToken},
      {"alg none with an HMAC signature", forged(R"({"alg":"none","typ":"JWT"})", claims), ErrInvalidToken},
      {"RS256 header over an HMAC signature", forged(R"({"alg":"RS256","typ":"JWT"})", claims), ErrInvalidToken},
      {"no alg", forged(R"({"typ":"JWT"})", claims), ErrInvalidToken},
      {"no exp", withPayload({{"user_id", 7}, {"email", "a@example.com"}}), std::nullopt},
      {"exp is the current second", withPayload({{"user_id", 7}, {"exp", now}}), ErrTokenExpired},
      {"exp in the past", withPayload({{"user_id", 7}, {"exp", now - 30}}), ErrTokenExpired},
      {"nbf in the future", withPayload({{"user_id", 7}, {"exp", now + 600}, {"nbf", now + 300}}), ErrInvalidToken},
      {"nbf in the past", withPayload({{"user_id", 7}, {"exp", now + 600}, {"nbf", now - 300}}), std::nullopt},
      {"iat in the future is not examined", withPayload({{"user_id", 7}, {"iat", now + 3600}}), std::nullopt},
      // Beyond what the clock type spans (about the year 2262) a date stays far away.
      {"exp in the far future", withPayload({{"user_id", 7}, {"exp", 1e11}}), std::nullopt},
      {"exp in the very far future", withPayload({{"user_id", 7}, {"exp", 1e15}}), std::nullopt},
      {"exp in the far past", withPayload({{"user_id", 7}, {"exp", -1e11}}), ErrTokenExpired},
      {"nbf in the far past", withPayload({{"user_id", 7}, {"nbf", -1e11}}), std::nullopt},
      {"nbf in the far future", withPayload({{"user_id", 7}, {"nbf", 1e11}}), ErrInvalidToken},
      {"fractional exp", withPayload({{"user_id", 7}, {"exp", now + 600.5}}), std::nullopt},
      {"expired and not yet valid", withPayload({{"user_id", 7}, {"exp", now - 30}, {"nbf", now + 300}}),
       ErrTokenExpired},
      {"tampered signature",
       good.substr(0, good.rfind('.') + 1) + (good[good.rfind('.') + 1] == 'A' ? 'B' : 'A') +
           good.substr(good.rfind('.') + 2),
       ErrInvalidToken},
      {"tampered payload",
       good.substr(0, good.find('.') + 1) +
           base64::EncodeURL(json{{"user_id", 8}, {"email", "a@example.com"}, {"exp", now + 600}}.dump()) +
           good.substr(good.rfind('.')),
       ErrInvalidToken},
      {"wrong secret", jwt::Sign(jwt::Algorithm::HS256, claims, "another-secret"), ErrInvalidToken},
      {"signature left out", good.substr(0, good.rfind('.') + 1), ErrInvalidToken},
      {"user_id as text", withPayload({{"user_id", "7"}, {"exp", now + 600}}), ErrInvalidToken},
      {"negative user_id", withPayload({{"user_id", -7}, {"exp", now + 600}}), ErrInvalidToken},
      {"fractional user_id", withPayload({{"user_id", 7.5}, {"exp", now + 600}}), ErrInvalidToken},
      {"email as a number", withPayload({{"user_id", 7}, {"email", 1}}), ErrInvalidToken},
      {"exp as a boolean", withPayload({{"user_id", 7}, {"exp", true}}), ErrInvalidToken},
      {"empty text", "", ErrInvalidToken},
      {"no dots", "abc", ErrInvalidToken},
      {"two parts", good.substr(0, good.rfind('.')), ErrInvalidToken},
      {"four parts", good + ".x", ErrInvalidToken},
      {"header not base64url", "*" + good.substr(1), ErrInvalidToken},
      {"payload not JSON", base64::EncodeURL(hs256) + "." + base64::EncodeURL("not json") + ".x", ErrInvalidToken},
      {"payload a JSON array", forged(hs256, "[1,2]"), ErrInvalidToken},
      {"standard base64 with padding", forged(hs256, claims) + "=", ErrInvalidToken},
  };
  AuthService auth = service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = auth.ValidateToken(c.token);
    if (!c.err) {
      ASSERT_TRUE(got) << got.error().Message();
      // The accepted rows all carry user_id 7, so one expected value serves for them.
      EXPECT_EQ(got->UserID, 7u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.err)) << got.error().Message();
    }
  }

  auto claimsBack = auth.ValidateToken(good);
  ASSERT_TRUE(claimsBack);
  EXPECT_EQ(claimsBack->Email, "a@example.com");
  // ExpiresAt may be unset, since a token without exp is accepted too; it has to be checked before
  // it is read.
  ASSERT_TRUE(claimsBack->ExpiresAt);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*claimsBack->ExpiresAt), now + 600);
}

// Checks an issued token as text first, with its header, signature and claims in their written
// order, and only then reads it back through ValidateToken. A mistake made alike in issuing and
// validating would pass the second check but not the first.
TEST_F(TokensTest, GenerateAccessTokenForm) {
  model::Customer account;
  account.ID = 42;
  account.Email = "ann@example.com";
  account.Role = "admin";
  account.FirstName = "Ann";
  account.LastName = "Lee";
  account.Lang = "pl";
  AuthService auth = service();

  // The service reads the clock itself, so the exact iat is unknown here; the readings before and
  // after the call enclose it.
  std::int64_t before = nowSeconds();
  auto token = auth.GenerateAccessToken(account);
  std::int64_t after = nowSeconds();
  ASSERT_TRUE(token) << token.error().Message();

  Parts parts = split(*token);
  EXPECT_EQ(parts.header, R"({"alg":"HS256","typ":"JWT"})");
  // Computed again over the encoded header and payload with the local hmac, independently of the
  // jwt code.
  EXPECT_EQ(parts.signature, hmac(EVP_sha256(), parts.signingInput, kSecret));

  // ordered_json keeps the keys as they appear in the token, so the list below checks their order
  // as well as their presence.
  auto payload = nlohmann::ordered_json::parse(parts.payload);
  std::vector<std::string> keys;
  for (const auto& item : payload.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "email", "username", "customer_role", "first_name", "last_name",
                                            "exp", "iat"}));
  EXPECT_TRUE(payload["user_id"].is_number_unsigned());
  EXPECT_EQ(payload["user_id"], 42);
  EXPECT_EQ(payload["email"], "ann@example.com");
  // The username claim carries the email address.
  EXPECT_EQ(payload["username"], "ann@example.com");
  EXPECT_EQ(payload["customer_role"], "admin");
  EXPECT_EQ(payload["first_name"], "Ann");
  EXPECT_EQ(payload["last_name"], "Lee");
  ASSERT_TRUE(payload["iat"].is_number_integer());
  ASSERT_TRUE(payload["exp"].is_number_integer());
  std::int64_t iat = payload["iat"];
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  // Exact equality holds only when exp is derived from the same clock reading as iat; a second
  // reading could fall into the next second.
  EXPECT_EQ(payload["exp"].get<std::int64_t>(), iat + 900);

  auto claims = auth.ValidateToken(*token);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->UserID, 42u);
  EXPECT_EQ(claims->Username, "ann@example.com");
  EXPECT_EQ(claims->Role, "admin");
}

// A lifetime of 0 makes exp equal to iat. As a token is expired from the very second its exp
// names, no waiting is needed before the check.
TEST_F(TokensTest, ZeroLifetimeTokenIsExpiredAtOnce) {
  cfg.Auth.JWTExpiration = 0;
  AuthService auth = service();
  model::Customer account;
  account.ID = 1;
  auto token = auth.GenerateAccessToken(account);
  ASSERT_TRUE(token) << token.error().Message();
  auto payload = json::parse(split(*token).payload);
  EXPECT_EQ(payload["exp"], payload["iat"]);
  auto claims = auth.ValidateToken(*token);
  ASSERT_FALSE(claims);
  EXPECT_TRUE(Is(claims.error(), ErrTokenExpired)) << claims.error().Message();
}

// The access guard's check: each refusal comes back with its error and is
// counted by its reason; an account that cannot be read (here: no
// database) is no refusal of the token and is not counted.
TEST_F(TokensTest, AuthenticateCountsEachRefusalByItsReason) {
  // A registry of its own keeps these counters apart from those that the other tests' services
  // use.
  metrics::Registry registry;
  const Metrics families(registry);
  // Like service(), but counting into this test's families, and called twice because the second
  // service needs another lifetime.
  auto make = [&] {
    return AuthService(cfg, emailService::EmailService(cfg.Email, nullptr, support::LangsWithoutDatabase()),
                       accounts::AccountsRepo(nullptr, clock::SystemNow), support::LangsWithoutDatabase(),
                       clock::SystemNow, families);
  };
  model::Customer account;
  account.ID = 1;
  const AuthService auth = make();
  auto good = auth.GenerateAccessToken(account);
  ASSERT_TRUE(good) << good.error().Message();
  // The good token has to be issued before this line. A service built from here on issues tokens
  // that are expired at once, which gives the table a correctly signed but expired one.
  cfg.Auth.JWTExpiration = 0;
  auto expired = make().GenerateAccessToken(account);
  ASSERT_TRUE(expired) << expired.error().Message();

  using Kind = AccessCredential::Kind;
  struct Case {
    const char* name;
    AccessCredential credential;
    // A reference, so the error it names must outlive the table; the values used here are the
    // named errors of the services.
    const Error& err;
    std::optional<TokenRefusal> counted;
  };
  // The last row's token passes every token check and fails only when the account is read, as the
  // repository has no database. That failure must reach the caller as db::ErrNoDatabase, not as an
  // invalid token.
  const Case cases[] = {
      {"a header that is not a bearer token",
       {Kind::Malformed, {}},
       ErrAuthorizationMalformed,
       TokenRefusal::AccessMalformed},
      {"no token", {Kind::Missing, {}}, ErrAccessTokenMissing, TokenRefusal::AccessMissing},
      {"an empty bearer token", {Kind::Token, ""}, ErrInvalidToken, TokenRefusal::AccessInvalid},
      {"a token that is not a JWT", {Kind::Token, "not.a.token"}, ErrInvalidToken, TokenRefusal::AccessInvalid},
      {"an expired token", {Kind::Token, *expired}, ErrTokenExpired, TokenRefusal::AccessExpired},
      {"a good token whose account cannot be read", {Kind::Token, *good}, db::ErrNoDatabase, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One slot for each reason, with the Count enumerator giving the number of them. The counters
    // run on from row to row, so each row is measured against its own starting values.
    std::uint64_t before[metrics::Series(TokenRefusal::Count)];
    for (size_t i = 0; i < std::size(before); ++i) before[i] = families.tokensRefused.Value(i);

    auto got = auth.Authenticate(c.credential);

    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), c.err)) << got.error().Message();
    // Looks at every series, not just the expected one, so a refusal counted under a wrong reason,
    // or under two, fails as well. For a row without a reason no series may move.
    for (size_t i = 0; i < std::size(before); ++i) {
      const bool counted = c.counted && metrics::Series(*c.counted) == i;
      EXPECT_EQ(families.tokensRefused.Value(i), before[i] + (counted ? 1 : 0)) << "series " << i;
    }
  }
}

// With an empty signing secret the service neither issues a token nor accepts one, whatever key
// the token was signed with.
TEST_F(TokensTest, EmptySecretIssuesAndAcceptsNothing) {
  cfg.Auth.JWTSecret = "";
  AuthService auth = service();
  model::Customer account;
  account.ID = 1;
  EXPECT_FALSE(auth.GenerateAccessToken(account));

  const std::string claims = json{{"user_id", 1}, {"exp", nowSeconds() + 600}}.dump();
  // The first token is signed with the empty key itself, so its signature would match a check made
  // with that key. It must be refused all the same.
  for (const std::string& token :
       {jwt::Sign(jwt::Algorithm::HS256, claims, ""), jwt::Sign(jwt::Algorithm::HS256, claims, kSecret),
        forged(R"({"alg":"none"})", claims, "")}) {
    auto got = auth.ValidateToken(token);
    ASSERT_FALSE(got) << token;
    EXPECT_TRUE(Is(got.error(), ErrInvalidToken)) << got.error().Message();
  }
}

// During a rolling change of the signing key, a token signed with an
// earlier key is accepted until its exp, new tokens are signed with the
// current key only, and a key that is in neither list signs nothing
// accepted.
TEST_F(TokensTest, EarlierSigningKeysOnlyCheckTokensUntilTheyExpire) {
  const std::string earlier = "an-earlier-signing-key-of-32-bytes";
  const std::string older = "an-even-older-signing-key-32-bytes";
  // Keys listed here only check tokens; signing stays with JWTSecret, which the fixture has set.
  cfg.Auth.JWTPreviousSecrets = {earlier, older};
  AuthService auth = service();
  // Takes the expiry as an offset from the present: 600 lies ten minutes ahead, and -1 has already
  // passed.
  auto claims = [](std::int64_t exp) { return json{{"user_id", 7}, {"exp", nowSeconds() + exp}}.dump(); };
  struct Case {
    const char* name;
    std::string token;
    // Null means that the token is accepted.
    const Error* refusal;
  };
  // The expired row expects ErrTokenExpired rather than ErrInvalidToken, which shows that the
  // earlier key was recognised before the date was judged. The oldest key is paired with HS512, so
  // an earlier key is not tied to one algorithm.
  const Case cases[] = {
      {"the current key", jwt::Sign(jwt::Algorithm::HS256, claims(600), kSecret), nullptr},
      {"the earlier key", jwt::Sign(jwt::Algorithm::HS256, claims(600), earlier), nullptr},
      {"the oldest key", jwt::Sign(jwt::Algorithm::HS512, claims(600), older), nullptr},
      {"the earlier key, expired", jwt::Sign(jwt::Algorithm::HS256, claims(-1), earlier), &ErrTokenExpired},
      {"a key in neither list", jwt::Sign(jwt::Algorithm::HS256, claims(600), "another-key-of-32-bytes-length!!"),
       &ErrInvalidToken},
      {"the earlier key, algorithm none", forged(R"({"alg":"none"})", claims(600), earlier), &ErrInvalidToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = auth.ValidateToken(c.token);
    if (!c.refusal) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->UserID, 7u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.refusal)) << got.error().Message();
    }
  }

  model::Customer account;
  account.ID = 7;
  auto issued = auth.GenerateAccessToken(account);
  ASSERT_TRUE(issued) << issued.error().Message();
  // Comparing with an HMAC under kSecret shows which key signed. ValidateToken could not tell,
  // since it accepts the earlier keys too.
  EXPECT_EQ(split(*issued).signature, hmac(EVP_sha256(), split(*issued).signingInput, kSecret))
      << "new tokens are signed with the current key";
}

// The digest is SHA-256 written as 64 lowercase hex digits, and an empty text has one like any
// other.
TEST(HashToken, DigestsTheTextAsGiven) {
  EXPECT_EQ(hashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // "616263" is the hex form of "abc": the six characters are digested, not the bytes they encode.
  EXPECT_EQ(hashToken("616263"), "86900f25bd2ee285bc6c22800cfb8f2c3411e45c9f53b3ba5a8017af9d6b6b05");
}

// Hashes a password, verifies it under the prefixes $2a$, $2b$ and $2y$, and checks that damaged
// or foreign stored texts match nothing.
TEST(Bcrypt, HashAndVerify) {
  const std::string password = "Correct horse 1";
  auto hash = bcrypt::GenerateFromPassword(password, bcrypt::kDefaultCost);
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;
  // The 60 characters are 7 for "$2a$10$", 22 for the salt and 31 for the digest. The cost and the
  // salt are thus part of the stored text, and Verify needs nothing but that text and the
  // password.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(bcrypt::Verify(*hash, password), true);
  EXPECT_EQ(bcrypt::Verify(*hash, "Correct horse 2"), false);
  EXPECT_EQ(bcrypt::Verify(*hash, ""), false);

  // With the same password and cost, only a fresh salt can make the two results differ.
  auto again = bcrypt::GenerateFromPassword(password, bcrypt::kDefaultCost);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash) << "each hash has its own salt";

  for (const char* prefix : {"$2b$", "$2y$"}) {
    // substr(4) drops "$2a$", so the cost, salt and digest stay the same behind another version
    // prefix.
    std::string other = prefix + hash->substr(4);
    EXPECT_EQ(bcrypt::Verify(other, password), true) << other;
  }

  std::string corrupted = *hash;
  // Swaps the last character for one that is sure to be different, so the text keeps its length
  // and form but no longer belongs to the password.
  corrupted.back() = corrupted.back() == 'a' ? 'b' : 'a';
  // Each of these must give a plain false, not an error. The row of asterisks has the right
  // length, 7 + 53 = 60, but '*' is outside bcrypt's alphabet; the next one is a character short.
  // The password stored as plain text must not match itself.
  for (const std::string& stored :
       {std::string(), password, std::string("$2a$10$") + std::string(53, '*'), hash->substr(0, 59), corrupted}) {
    EXPECT_EQ(bcrypt::Verify(stored, password), false) << "stored: " << stored;
  }
}

// bcrypt uses no more than 72 bytes of a password. A longer one is refused when hashing, because
// cutting it silently would let different passwords share a hash.
TEST(Bcrypt, SeventyTwoBytesAtMost) {
  const std::string longest(72, 'x');
  // Cost 4 is the lowest that bcrypt allows and keeps the test quick.
  auto hash = bcrypt::GenerateFromPassword(longest, 4);
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_TRUE(hash->starts_with("$2a$04$"));
  EXPECT_EQ(bcrypt::Verify(*hash, longest), true);
  // One byte less must fail, which shows that the 72nd byte still counts.
  EXPECT_EQ(bcrypt::Verify(*hash, std::string(71, 'x')), false);

  EXPECT_FALSE(bcrypt::GenerateFromPassword(std::string(73, 'x'), 4));
  // Counted in bytes: 36 two-byte characters fit, 37 do not.
  std::string twoByte;
  // 37 characters of two bytes make 74 bytes, which is too long. substr(2) below removes one whole
  // character and leaves 36 of them, exactly 72 bytes.
  for (int i = 0; i < 37; ++i) twoByte += "\u00E9";
  EXPECT_FALSE(bcrypt::GenerateFromPassword(twoByte, 4));
  EXPECT_TRUE(bcrypt::GenerateFromPassword(twoByte.substr(2), 4));
}

TEST(CustomerRecord, FullNameRolesAndSession) {
  struct NameCase {
    std::string first, last, want;
  };
  // The separating space stays even when one name is missing, so "Ann" alone gives "Ann " with a
  // trailing space. Only when both names are empty does the email address take their place.
  const NameCase names[] = {
      {"Ann", "Lee", "Ann Lee"},
      {"Ann", "", "Ann "},
      {"", "Lee", " Lee"},
      {"", "", "ann@example.com"},
  };
  for (const NameCase& n : names) {
    model::Customer c;
    c.Email = "ann@example.com";
    c.FirstName = n.first;
    c.LastName = n.last;
    EXPECT_EQ(c.FullName(), n.want) << "'" << n.first << "' '" << n.last << "'";
  }

  // The role is compared exactly: other letter case or a trailing space makes no administrator.
  const std::pair<const char*, bool> roles[] = {{"admin", true}, {"Admin", false},  {"ADMIN", false},
                                                {"user", false}, {"admin ", false}, {"", false}};
  for (auto [role, admin] : roles) {
    model::Customer c;
    c.Role = role;
    EXPECT_EQ(c.IsAdmin(), admin) << role;
    EXPECT_EQ(c.CanManageUsers(), admin) << role;
  }

  model::Customer c;
  c.ID = 9;
  c.Email = "ann@example.com";
  c.Role = "user";
  c.FirstName = "Ann";
  c.LastName = "Lee";
  c.Lang = "pl";
  // Serialised through ordered_json so that the member order is checked too. No user name was set
  // on the record, and the session shows it as an empty text instead of leaving it out or filling
  // in the email address.
  model::AuthResponse response{"tok", "Bearer", 900, c.ToSession()};
  EXPECT_EQ(nlohmann::ordered_json(response).dump(),
            R"({"access_token":"tok","token_type":"Bearer","expires_in":900,"user":{"user_id":9,)"
            R"("email":"ann@example.com","username":"","role":"user","first_name":"Ann","last_name":"Lee",)"
            R"("lang":"pl"}})");
}

}  // namespace
}  // namespace korvo::authService
