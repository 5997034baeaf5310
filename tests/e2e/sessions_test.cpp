// Sessions through the running server, with requests that overlap as an
// attacker's and an owner's do: a password reset ends every session that
// the old password or a stolen token could still renew, a logout ends the
// session whose token a rotation is renewing at that moment, a rotated
// token presented again ends its session (unless another tab renewed it a
// moment ago), and a logout's scope says which sessions end.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "database_suite.hpp"
#include "service/authService/auth.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::json;

const std::string kAuth = "/api/v1/public/auth";

class Sessions : public DatabaseSuite<Sessions> {
 public:
  static bool Prepare() { return NoTranslations(); }
  // Reuse shows after a second; wrong passwords never lock the address or
  // the client, so that the attacker's logins keep checking the password.
  static std::vector<std::string> Env() {
    return SignInEnv("e2e-sessions-key") + std::vector<std::string>{"AUTH_REFRESH_REUSE_INTERVAL=1s",
                                                                    "AUTH_LOGIN_MAX_FAILURES=0",
                                                                    "AUTH_LOGIN_CLIENT_MAX_FAILURES=0"};
  }

 protected:
  static Reply post(const std::string& path, const json& body, const std::string& headers = "") {
    return Send(Port(), "POST", kAuth + path, body.is_null() ? "" : body.dump(),
                (body.is_null() ? "" : "Content-Type: application/json\r\n") + headers);
  }
  static std::string cookie(const std::string& token) { return "Cookie: refresh_token=" + token + "\r\n"; }
  static Reply refresh(const std::string& token) { return post("/refresh", nullptr, cookie(token)); }
  static Reply logout(const std::string& token, const std::string& query = "") {
    return post("/logout" + query, nullptr, cookie(token));
  }
  static Reply login(const std::string& email, const std::string& password) {
    return post("/login", {{"email", email}, {"password", password}});
  }

  // The refresh_token a reply sets; "" when it sets none or clears it.
  static std::string refreshCookie(const Reply& reply) {
    for (const std::string& line : reply.Values("set-cookie")) {
      if (line.starts_with("refresh_token=")) return line.substr(14, line.find(';') - 14);
    }
    return "";
  }
  static std::string signIn(const std::string& email, const std::string& password) {
    Reply reply = login(email, password);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return refreshCookie(reply);
  }

  // Renews a token until the server refuses it or stop is set; the last
  // token it held, the one that may have outlived whatever ended the others.
  static std::string renewWhileLive(std::string token, const std::atomic<bool>& stop) {
    while (!stop) {
      std::string next = refreshCookie(refresh(token));
      if (next.empty()) break;
      token = next;
    }
    return token;
  }

  // A fresh account with this password, hashed at the server's own cost so
  // that each login takes as long as a real one; its id.
  static std::uint64_t freshAccount(const std::string& email, const std::string& password) {
    Exec("DELETE FROM korvo_customers WHERE email = ?", {email});
    return InsertAccount(email, password, bcrypt::GenerateFromPassword(password, bcrypt::kDefaultCost).value());
  }
};

// Owner and attacker know the password; the attacker also holds stolen
// sessions. While the attacker logs in with the password again and again
// and renews every session it has in tight loops, the owner resets the
// password. After the reset's answer not one of the attacker's sessions
// renews.
TEST_F(Sessions, AResetEndsEverySessionTheOldPasswordOrAStolenTokenCouldRenew) {
  const std::string email = "reset-race@shop.test";
  std::uint64_t id = freshAccount(email, "Round0Horse1");
  int attackerSignIns = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string password = "Round" + std::to_string(round) + "Horse1";
    const std::string resetToken = "reset-race-" + std::to_string(round);
    Exec(
        "UPDATE korvo_customers SET password = ?, password_reset_token = ?, "
        "password_reset_expires = NOW() + INTERVAL 1 HOUR WHERE id = ?",
        {bcrypt::GenerateFromPassword(password, bcrypt::kDefaultCost).value(), authService::hashToken(resetToken), id});
    std::vector<std::string> stolen;
    for (int i = 0; i < 4; ++i) stolen.push_back(signIn(email, password));

    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::string> leaves;  // the newest token of each session the attacker had
    auto keep = [&](const std::string& leaf) {
      std::lock_guard lock(mu);
      leaves.push_back(leaf);
    };
    std::vector<std::thread> attacker;
    for (const std::string& token : stolen) {
      attacker.emplace_back([&, token] { keep(renewWhileLive(token, stop)); });
    }
    for (int i = 0; i < 2; ++i) {
      attacker.emplace_back([&] {
        while (!stop) {
          std::string token = refreshCookie(login(email, password));
          if (!token.empty()) keep(renewWhileLive(token, stop));
        }
      });
    }
    std::this_thread::sleep_for(150ms);
    const std::string next = "Round" + std::to_string(round + 1) + "Horse1";
    Reply reset = post("/reset-password", {{"token", resetToken}, {"password", next}});
    EXPECT_EQ(reset.status, 200) << reset.body;
    // The attacker goes on a while after the answer.
    std::this_thread::sleep_for(300ms);
    stop = true;
    for (auto& t : attacker) t.join();

    attackerSignIns += static_cast<int>(leaves.size());
    int survived = 0;
    for (const std::string& leaf : leaves) survived += refresh(leaf).status == 200;
    EXPECT_EQ(survived, 0) << "of " << leaves.size() << " sessions";
  }
  EXPECT_GT(attackerSignIns, 40) << "the attacker's logins took part";
}

// A logout and a rotation of the same token, at the same moment, many times
// over: whichever comes first, the session is over once the logout has
// answered, and the token the rotation handed out renews nothing.
TEST_F(Sessions, ALogoutRacingARotationOfItsTokenLeavesNoSession) {
  const std::string email = "logout-race@shop.test";
  Exec("DELETE FROM korvo_customers WHERE email = ?", {email});
  InsertAccount(email, "Correct1Horse");
  int rotatedFirst = 0;
  int survived = 0;
  for (int round = 0; round < 100; ++round) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 4; ++i) tokens.push_back(signIn(email, "Correct1Horse"));
    std::vector<std::string> renewed(tokens.size());
    std::latch start(static_cast<std::ptrdiff_t>(2 * tokens.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < tokens.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        renewed[i] = refreshCookie(refresh(tokens[i]));
      });
      // The logout starts up to 2 ms after the rotation, a different step
      // of the rotation each round.
      threads.emplace_back([&, i, round] {
        start.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::microseconds(200 * ((round + static_cast<int>(i)) % 10)));
        EXPECT_EQ(logout(tokens[i]).status, 200);
      });
    }
    for (auto& t : threads) t.join();
    for (const std::string& token : renewed) {
      if (token.empty()) continue;
      ++rotatedFirst;
      survived += refresh(token).status == 200;
    }
  }
  EXPECT_EQ(survived, 0) << "of " << rotatedFirst << " rotations that answered 200";
}

TEST_F(Sessions, TwoTabsRefreshingAtOnceStaySignedInWhileALaterReuseEndsTheSession) {
  const std::string email = "tabs@shop.test";
  Exec("DELETE FROM korvo_customers WHERE email = ?", {email});
  InsertAccount(email, "Correct1Horse");
  const std::string first = signIn(email, "Correct1Horse");

  Reply tabs[2];
  std::latch start(2);
  std::vector<std::thread> threads;
  for (Reply& tab : tabs) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      tab = refresh(first);
    });
  }
  for (auto& t : threads) t.join();
  const Reply& renewed = tabs[0].status == 200 ? tabs[0] : tabs[1];
  const Reply& refused = tabs[0].status == 200 ? tabs[1] : tabs[0];
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_TRUE(refused.Values("set-cookie").empty()) << "the other tab's new cookies stay";
  const std::string newest = refreshCookie(refresh(refreshCookie(renewed)));
  ASSERT_FALSE(newest.empty()) << "the session goes on";

  // Past the reuse interval the first token again ends the session, the
  // newest token with it, and the browser is signed out.
  std::this_thread::sleep_for(1100ms);
  Reply reused = refresh(first);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.Values("set-cookie").size(), 3u);
  EXPECT_EQ(refresh(newest).status, 401);
}

TEST_F(Sessions, TheScopeOfALogoutSaysWhichSessionsEnd) {
  const std::string email = "scopes@shop.test";
  Exec("DELETE FROM korvo_customers WHERE email = ?", {email});
  InsertAccount(email, "Correct1Horse");
  std::string a = signIn(email, "Correct1Horse");
  std::string b = signIn(email, "Correct1Horse");
  std::string c = signIn(email, "Correct1Horse");

  Reply unknown = logout(a, "?scope=everything");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(json::parse(unknown.body), json({{"error", "error.err_bad_attribute"}}));
  EXPECT_TRUE(unknown.Values("set-cookie").empty());
  a = refreshCookie(refresh(a));
  ASSERT_FALSE(a.empty()) << "a refused scope ends nothing";

  Reply others = logout(b, "?scope=others");
  EXPECT_EQ(others.status, 200) << others.body;
  EXPECT_EQ(others.Values("set-cookie").size(), 3u) << "this browser's cookies are cleared all the same";
  EXPECT_EQ(refresh(a).status, 401);
  EXPECT_EQ(refresh(c).status, 401);
  b = refreshCookie(refresh(b));
  ASSERT_FALSE(b.empty()) << "the session that logged out the others goes on";

  std::string d = signIn(email, "Correct1Horse");
  EXPECT_EQ(logout(b, "?scope=global").status, 200);
  EXPECT_EQ(refresh(b).status, 401);
  EXPECT_EQ(refresh(d).status, 401);
  EXPECT_FALSE(signIn(email, "Correct1Horse").empty()) << "a later login starts a new session";
}

}  // namespace
}  // namespace korvo::e2e
