// Sign-in under a flood, through the running server: one client's flood of
// refusals, cheap ones included, never takes sign-in away from another
// client; every refused login does the work of one password check; and an
// address forwarded in X-Forwarded-For names the client only when a trusted
// proxy sent it. Each test acts as clients of its own (127.0.0.x).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "database_suite.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "Correct1Horse";
constexpr const char* kProxy = "127.0.0.3";
// The budget of one client, small so that a flood meets it soon.
constexpr int kClientFailures = 20;

class SignInFlood : public DatabaseSuite<SignInFlood> {
 public:
  static bool Prepare() { return NoTranslations(); }
  static std::vector<std::string> Env() {
    return SignInEnv("flood-signing-key") +
           std::vector<std::string>{"AUTH_LOGIN_MAX_ADDRESSES=50",
                                    "AUTH_LOGIN_CLIENT_MAX_FAILURES=" + std::to_string(kClientFailures),
                                    std::string("SERVER_TRUSTED_PROXIES=") + kProxy,
                                    "MANAGEMENT_ADDR=127.0.0.1:" + std::to_string(managementPort_)};
  }

 protected:
  static std::string loginText(const std::string& email, const std::string& password, const std::string& headers = "") {
    return RequestText("POST", "/api/v1/public/auth/login", json({{"email", email}, {"password", password}}).dump(),
                       "Content-Type: application/json\r\n" + headers);
  }
  // A login from the loopback address `from` on a new connection, with extra header lines.
  static Reply login(const char* from, const std::string& email, const std::string& password,
                     const std::string& headers = "") {
    return Exchange(Port(), loginText(email, password, headers), false, from).value_or(Reply{});
  }
  static Reply forwarded(const std::string& client, const std::string& email, const char* from = kProxy) {
    return login(from, email, "Wrong1Password", "X-Forwarded-For: " + client + "\r\n");
  }
  // The password checks done so far, as the management port counts them.
  static long passwordChecks() {
    std::string scrape;
    Eventually([&] { return !(scrape = Get(managementPort_, "/metrics").value_or(Reply{}).body).empty(); }, 5s);
    constexpr std::string_view kLine = "\nkorvo_bcrypt_duration_seconds_count ";
    size_t at = scrape.find(kLine);
    return at == std::string::npos ? -1 : std::atol(scrape.c_str() + at + kLine.size());
  }

  static inline std::uint16_t managementPort_ = FreePort();
};

TEST_F(SignInFlood, OneClientsFloodNeverDeniesAnotherClientsCorrectLogin) {
  const std::string owner = "owner@flood.test";
  Exec("DELETE FROM korvo_customers WHERE email = ?", {owner});
  InsertAccount(owner, kPassword);
  // The refusals that cost least, and guesses at the owner's password.
  const std::string longPassword = "Long1" + std::string(80, 'x');
  const std::string withNul = std::string("Secret1234") + '\0';
  std::atomic<bool> stop = false;
  std::atomic<int> sent = 0, throttled = 0, refused = 0;
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&, t] {
      // Keep-alive connections, as fast as the server answers them.
      std::unique_ptr<Connection> conn;
      for (int i = 0; !stop; ++i) {
        std::string email = i % 4 == 0 ? owner : "flood-" + std::to_string(t) + "-" + std::to_string(i) + "@flood.test";
        std::string request = loginText(email, i % 3 == 0 ? withNul : i % 3 == 1 ? longPassword : "Wrong1Password");
        if (!conn) conn = std::make_unique<Connection>(Port(), "127.0.0.1");
        std::optional<Reply> reply;
        if (conn->Send(request)) reply = conn->Read();
        if (!reply) {
          conn.reset();
          continue;
        }
        ++sent;
        if (reply->status == 429) ++throttled;
        if (reply->status == 401) ++refused;
      }
    });
  }
  // The owner signs in from a client of its own all through the flood.
  auto end = std::chrono::steady_clock::now() + 10s;
  int signedIn = 0;
  while (std::chrono::steady_clock::now() < end) {
    Reply reply = login("127.0.0.2", owner, kPassword);
    EXPECT_EQ(reply.status, 200) << "after " << sent << " flood requests: " << reply.body;
    signedIn += reply.status == 200;
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_GT(signedIn, 20);
  EXPECT_LE(refused, kClientFailures) << "the client's budget bounds its failures";
  EXPECT_EQ(refused + throttled, sent) << "every other answer was 429";
  EXPECT_EQ(login("127.0.0.1", owner, kPassword).status, 429) << "the flooding client stays refused";
  EXPECT_EQ(login("127.0.0.2", owner, kPassword).status, 200);
}

TEST_F(SignInFlood, EveryRefusedLoginChecksOnePassword) {
  struct Class {
    const char* name;
    std::string email;
    std::string password;
    int status;
  };
  const std::vector<Class> classes = {
      {"wrong password", "cost@flood.test", "Wrong1Password", 401},
      {"unknown address", "nobody@flood.test", kPassword, 401},
      {"password over 72 bytes", "cost@flood.test", std::string(kPassword) + std::string(70, 'x'), 401},
      {"password with a NUL", "cost@flood.test", std::string(kPassword) + '\0' + "x", 401},
      {"account without a password", "google@flood.test", kPassword, 401},
      {"inactive account", "inactive@flood.test", kPassword, 400},
      {"unconfirmed account", "unconfirmed@flood.test", kPassword, 400},
  };
  Exec("DELETE FROM korvo_customers WHERE email LIKE '%@flood.test' AND email <> 'owner@flood.test'");
  for (const char* email : {"cost@flood.test", "inactive@flood.test", "unconfirmed@flood.test"}) {
    InsertAccount(email, kPassword);
  }
  Exec(
      "INSERT INTO korvo_customers (email, password, first_name, last_name, is_active, email_verified, provider) "
      "VALUES ('google@flood.test', '', 'G', 'User', 1, 1, 'google')");
  Exec("UPDATE korvo_customers SET is_active = 0 WHERE email = 'inactive@flood.test'");
  Exec("UPDATE korvo_customers SET email_verified = 0 WHERE email = 'unconfirmed@flood.test'");
  ASSERT_GE(passwordChecks(), 0) << "no bcrypt count on the management port";
  for (const Class& c : classes) {
    long before = passwordChecks();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(login("127.0.0.4", c.email, c.password).status, c.status) << c.name;
    EXPECT_EQ(passwordChecks() - before, 2) << c.name;
  }
}

TEST_F(SignInFlood, AForwardedAddressCountsOnlyFromATrustedPeer) {
  // Through the trusted proxy each forwarded client has a budget of its own.
  for (int i = 0; i < kClientFailures; ++i) {
    EXPECT_EQ(forwarded("198.51.100.1", "fwd-" + std::to_string(i) + "@flood.test").status, 401) << i;
  }
  Reply refused = forwarded("198.51.100.1", "fwd-last@flood.test");
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(refused.Header("retry-after"));
  EXPECT_EQ(forwarded("203.0.113.50, 198.51.100.1", "fwd-last@flood.test").status, 429)
      << "what the client wrote left of the proxy's entry changes nothing";
  EXPECT_EQ(forwarded("198.51.100.2", "fwd-last@flood.test").status, 401) << "another client behind the proxy";
  EXPECT_TRUE(server_->Proc().WaitForStdout("198.51.100.2 | POST", 2s)) << "the request log names the forwarded client";
  EXPECT_EQ(forwarded("not-an-address", "fwd-last@flood.test").status, 401) << "malformed: the proxy is the client";

  // From a peer that is no trusted proxy the header is the client's own word.
  for (int i = 0; i < kClientFailures; ++i) {
    forwarded("198.51.100." + std::to_string(10 + i), "direct-" + std::to_string(i) + "@flood.test", "127.0.0.5");
  }
  EXPECT_EQ(forwarded("198.51.100.99", "direct-last@flood.test", "127.0.0.5").status, 429);
  EXPECT_EQ(login("127.0.0.5", "direct-last@flood.test", kPassword).status, 429);
}

}  // namespace
}  // namespace korvo::e2e
