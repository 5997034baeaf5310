// Sessions of refresh tokens against the real tables: the reuse of a
// rotated token, the scopes of a logout, the account's epoch that a reset
// moves, and the sweep. Whether a token still signs in is asked of the
// service itself (a refresh), and the rows are counted with plain SQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../support/capture_stderr.hpp"
#include "../support/testdb.hpp"
#include "service/authService/auth.hpp"
#include "utils/responseErrors/response_errors.hpp"

namespace korvo::authService {
namespace {

using namespace responseErrors;

class RefreshTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testdb::DB(), nullptr) << testdb::kNoServer;
    auto migrated = testdb::Accounts().MigrateRefreshTokens();
    ASSERT_TRUE(migrated) << migrated.error().Message();
    for (const char* table :
         {"korvo_refresh_tokens", "korvo_refresh_families", "korvo_session_epochs", "korvo_customers"}) {
      exec(std::string("DELETE FROM ") + table);
    }
    cfg.Auth.JWTSecret = "integration-secret";
    cfg.Auth.JWTExpiration = 900;
    cfg.Auth.RefreshExpiration = 3600;
    cfg.Auth.RefreshReuseInterval = std::chrono::seconds(10);
  }

  AuthService service() const {
    return AuthService(cfg, emailService::EmailService(cfg.Email, nullptr, testdb::Langs()), testdb::Accounts(),
                       testdb::Langs(), clock::SystemNow, families);
  }

  static void exec(const std::string& sql, const std::vector<db::Param>& params = {}) {
    auto done = testdb::Exec(*testdb::DB(), sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().Message();
  }
  static std::uint64_t count(const std::string& sql, const std::vector<db::Param>& params = {}) {
    auto row = testdb::DB()->First(sql, params);
    EXPECT_TRUE(row) << sql << ": " << row.error().Message();
    return row ? row->Uint(0) : 0;
  }

  // An active, verified account; its id.
  static std::uint64_t account(const std::string& email) {
    auto done = testdb::DB()->Exec(
        "INSERT INTO korvo_customers (email, password, first_name, last_name, is_active, email_verified) "
        "VALUES (?, 'hash', 'Ann', 'Lee', 1, 1)",
        {email});
    EXPECT_TRUE(done) << done.error().Message();
    return done ? done->lastInsertId : 0;
  }

  // A new session of the account, as a sign-in starts it: its token.
  std::string signIn(const AuthService& auth, std::uint64_t id) const {
    auto read = auth.GetUserByID(id);
    EXPECT_TRUE(read) << read.error().Message();
    auto token = auth.CreateRefreshToken(id, read ? read->SessionEpoch : 0);
    EXPECT_TRUE(token) << token.error().Message();
    return token.value_or("");
  }

  // The next token of a session, or "" when the refresh is refused.
  static std::string rotate(const AuthService& auth, const std::string& token) {
    auto rotated = auth.RefreshToken(token);
    return rotated ? rotated->RefreshToken : "";
  }

  // Whether the token is live, without rotating it: a reuse within the
  // interval is refused as just rotated, one of an ended session is not.
  static bool live(const std::string& token) {
    auto found = testdb::Accounts().FindRefreshToken(hashToken(token));
    return found && found->sessionLive && !found->rotatedAgo;
  }

  config::Config cfg;
  metrics::Registry registry;
  Metrics families{registry};
};

TEST_F(RefreshTokensTest, ReuseAfterTheIntervalEndsTheWholeSession) {
  std::uint64_t id = account("reuse@shop.test");
  AuthService auth = service();
  std::string first = signIn(auth, id);
  std::string second = rotate(auth, first);
  std::string newest = rotate(auth, second);
  ASSERT_FALSE(newest.empty());
  std::string otherSession = signIn(auth, id);

  // Within the interval: refused, nothing ended.
  for (const std::string& rotated : {first, second}) {
    auto again = auth.RefreshToken(rotated);
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), ErrRefreshTokenJustRotated)) << again.error().Message();
    EXPECT_TRUE(Is(again.error(), ErrInvalidToken));
  }
  EXPECT_TRUE(live(newest));
  EXPECT_EQ(families.refreshTokenReuses.Value(), 0u);

  // Later: the session ends, the newest token with it; one line is logged,
  // naming the account and neither the token nor its digest.
  exec("UPDATE korvo_refresh_tokens SET rotated_at = rotated_at - INTERVAL 11 SECOND WHERE rotated_at IS NOT NULL");
  std::optional<Result<SignIn>> reused;
  std::string log = test::CaptureStderr([&] { reused = auth.RefreshToken(second); });
  ASSERT_FALSE(*reused);
  EXPECT_TRUE(Is(reused->error(), ErrInvalidToken));
  EXPECT_FALSE(Is(reused->error(), ErrRefreshTokenJustRotated));
  EXPECT_EQ(families.refreshTokenReuses.Value(), 1u);
  EXPECT_NE(log.find("ERROR refresh token presented again after its rotation"), std::string::npos) << log;
  EXPECT_NE(log.find("customer_id=" + std::to_string(id)), std::string::npos) << log;
  for (const std::string& secret : {first, second, newest, hashToken(second)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  auto newestNow = auth.RefreshToken(newest);
  ASSERT_FALSE(newestNow);
  EXPECT_TRUE(Is(newestNow.error(), ErrInvalidToken));
  EXPECT_FALSE(Is(newestNow.error(), ErrRefreshTokenJustRotated));
  EXPECT_TRUE(rotate(auth, first).empty());
  EXPECT_EQ(families.refreshTokenReuses.Value(), 1u) << "an ended session's tokens are only refused";
  EXPECT_TRUE(live(otherSession)) << "the account's other sessions go on";
}

TEST_F(RefreshTokensTest, LogoutScopes) {
  struct Case {
    SessionScope scope;
    std::string name;
    bool othersLive;  // the account's other sessions
    bool ownLive;     // the session of the token logged out with
  };
  const Case cases[] = {
      {SessionScope::Local, "local", true, false},
      {SessionScope::Global, "global", false, false},
      {SessionScope::Others, "others", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM korvo_customers");
    std::uint64_t id = account("scopes@shop.test");
    std::uint64_t stranger = account("stranger@shop.test");
    AuthService auth = service();
    std::vector<std::string> others{signIn(auth, id), rotate(auth, signIn(auth, id))};
    // The session is named by a token that was rotated from its first one.
    std::string own = rotate(auth, signIn(auth, id));
    std::string strangers = signIn(auth, stranger);

    ASSERT_TRUE(auth.RevokeRefreshToken(own, c.scope));
    for (const std::string& other : others) EXPECT_EQ(live(other), c.othersLive);
    EXPECT_EQ(live(own), c.ownLive);
    EXPECT_TRUE(live(strangers)) << "another account's session";
  }
}

TEST_F(RefreshTokensTest, OnlyATokenThatSignsInEndsOtherSessions) {
  std::uint64_t id = account("ended@shop.test");
  AuthService auth = service();
  std::string kept = signIn(auth, id);
  std::string loggedOut = signIn(auth, id);
  ASSERT_TRUE(auth.RevokeRefreshToken(loggedOut, SessionScope::Local));
  cfg.Auth.RefreshExpiration = 0;
  std::string expired = signIn(service(), id);

  for (const std::string& token : {loggedOut, expired, std::string("unknown"), std::string()}) {
    for (SessionScope scope : {SessionScope::Global, SessionScope::Others}) {
      EXPECT_TRUE(auth.RevokeRefreshToken(token, scope));
    }
  }
  EXPECT_TRUE(live(kept));
}

// A sign-in whose account was read before a reset moved the epoch gets no
// session, whenever it stores its token; so does one rotated from an older
// token. This is the order a login racing a reset meets, taken step by step.
TEST_F(RefreshTokensTest, AResetEndsSessionsThatSignInsStartAfterIt) {
  std::uint64_t id = account("epoch@shop.test");
  AuthService auth = service();
  std::string before = signIn(auth, id);
  auto readBefore = auth.GetUserByID(id);
  ASSERT_TRUE(readBefore);

  ASSERT_TRUE(auth.RevokeAllRefreshTokens(id));
  EXPECT_FALSE(auth.CreateRefreshToken(id, readBefore->SessionEpoch)) << "the old epoch starts no session";
  EXPECT_TRUE(rotate(auth, before).empty());

  auto readAfter = auth.GetUserByID(id);
  ASSERT_TRUE(readAfter);
  EXPECT_EQ(readAfter->SessionEpoch, readBefore->SessionEpoch + 1);
  std::string after = signIn(auth, id);
  EXPECT_FALSE(rotate(auth, after).empty()) << "a sign-in after the reset has a session";
}

TEST_F(RefreshTokensTest, SweepRemovesExpiredAndEndedRowsAndKeepsLiveOnes) {
  std::uint64_t id = account("sweep@shop.test");
  std::uint64_t resetAccount = account("sweep-reset@shop.test");
  AuthService auth = service();
  std::string rotated = signIn(auth, id);
  std::string live = rotate(auth, rotated);
  std::string loggedOut = signIn(auth, id);
  ASSERT_TRUE(auth.RevokeRefreshToken(loggedOut));
  std::string ofReset = signIn(auth, resetAccount);
  ASSERT_TRUE(auth.RevokeAllRefreshTokens(resetAccount));
  cfg.Auth.RefreshExpiration = 0;
  std::string expired = signIn(service(), id);
  // Many more expired tokens than one batch deletes, and one from before
  // sessions existed.
  exec(
      "INSERT INTO korvo_refresh_tokens (customer_id, family_id, token_hash, expires_at) "
      "SELECT ?, 0, SHA2(seq, 256), NOW() - INTERVAL 1 DAY FROM seq_1_to_2500",
      {id});
  exec(
      "INSERT INTO korvo_refresh_tokens (customer_id, family_id, token_hash, expires_at) "
      "VALUES (?, 0, ?, NOW() + INTERVAL 1 DAY)",
      {id, hashToken("legacy")});

  auth.Sweep();

  auto stored = [](const std::string& token) {
    return count("SELECT COUNT(*) FROM korvo_refresh_tokens WHERE token_hash = ?", {hashToken(token)}) == 1;
  };
  EXPECT_TRUE(stored(live));
  EXPECT_TRUE(stored(rotated)) << "kept until it expires, so that its reuse is seen";
  for (const std::string& gone : {loggedOut, ofReset, expired, std::string("legacy")}) {
    EXPECT_FALSE(stored(gone)) << gone;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM korvo_refresh_tokens"), 2u);
  // The ended sessions are gone; the one whose token expired is left a
  // while, since a new session has no token for a moment.
  EXPECT_EQ(count("SELECT COUNT(*) FROM korvo_refresh_families"), 2u);
  exec("UPDATE korvo_refresh_families SET created_at = created_at - INTERVAL 2 HOUR");
  auth.Sweep();
  EXPECT_EQ(count("SELECT COUNT(*) FROM korvo_refresh_families"), 1u);
  EXPECT_FALSE(rotate(auth, live).empty()) << "the live session still signs in";
}

}  // namespace
}  // namespace korvo::authService
