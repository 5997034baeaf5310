// The outbox's store through running servers on one database: instances in
// different time zones share it and send each message once, a registration
// is stored with its mail whatever its client does, a database user without
// the right to create tables has a working outbox, and a rolling change of
// the signing key loses neither pending mail nor signed-in users.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../support/loopback.hpp"
#include "database_suite.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "Correct1Horse";
constexpr const char* kDomain = "@mail-store.test";

// A mail server on 127.0.0.1 that takes every message, waiting `delay`
// before it answers 250 to the final dot, and counts the messages it took
// by recipient.
class SlowSink {
 public:
  explicit SlowSink(Millis delay) : delay_(delay) {
    acceptor_ = std::thread([this] {
      while (!done_) {
        int client = listener_.Accept(50ms);
        if (client < 0) continue;
        std::lock_guard lock(mu_);
        sessions_.emplace_back([this, client] { serve(client); });
      }
    });
  }
  ~SlowSink() {
    done_ = true;
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& session : sessions_) session.join();
  }
  std::uint16_t Port() const { return listener_.Port(); }
  std::map<std::string, int> Recipients() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  void serve(int fd) {
    std::string buffer;
    auto line = [&]() -> std::optional<std::string> {
      for (;;) {
        if (auto end = buffer.find("\r\n"); end != std::string::npos) {
          std::string got = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          return got;
        }
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0 || done_) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
    };
    auto say = [&](std::string_view text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
    say("220 slow.test\r\n");
    std::string to;
    while (auto command = line()) {
      if (command->starts_with("RCPT TO:<")) {
        to = command->substr(9, command->find('>') - 9);
        say("250 ok\r\n");
      } else if (*command == "DATA") {
        say("354 go on\r\n");
        while (auto data = line()) {
          if (*data == ".") break;
        }
        std::this_thread::sleep_for(delay_);
        {
          std::lock_guard lock(mu_);
          ++taken_[to];
        }
        say("250 taken\r\n");
      } else if (command->starts_with("EHLO")) {
        say("502 HELO only\r\n");  // plain SMTP: no extensions, no authentication
      } else if (*command == "QUIT") {
        say("221 bye\r\n");
        break;
      } else {
        say("250 slow.test\r\n");
      }
    }
    ::close(fd);
  }

  Millis delay_;
  test::Listener listener_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<std::thread> sessions_;
  std::map<std::string, int> taken_;
  std::thread acceptor_;
};

class MailStore : public DatabaseSuite<MailStore> {
 public:
  static bool Prepare() { return NoTranslations(); }
  // The suite's own server sends no mail: its sender would take the tests'
  // messages from the shared outbox table.
  static std::vector<std::string> Env() { return SignInEnv("mail-store-e2e"); }

 protected:
  // A server of the test's own in time zone tz, mailing to port with short
  // retry delays; a setting of `more` replaces the one of the same name.
  static std::unique_ptr<Server> start(const TempDir& dir, std::uint16_t port, const std::string& tz,
                                       const std::vector<std::string>& more = {},
                                       const config::DatabaseConfig* database = nullptr) {
    std::vector<std::string> env = {"TZ=" + tz,
                                    "EMAIL_ENABLED=true",
                                    "EMAIL_SMTP_HOST=127.0.0.1",
                                    "EMAIL_SMTP_PORT=" + std::to_string(port),
                                    "EMAIL_SMTP_TIMEOUT=5s",
                                    "EMAIL_RETRY_MIN_DELAY=250ms",
                                    "EMAIL_RETRY_MAX_DELAY=1s",
                                    "EMAIL_OUTBOX_INTERVAL=250ms",
                                    "EMAIL_FROM=noreply@shop.test"};
    for (const std::string& setting : more) {
      std::string name = setting.substr(0, setting.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(setting);
    }
    return std::make_unique<Server>(dir, DatabaseEnv(database ? *database : *cfg_) + NoMailBudgets() + env);
  }
  // A server with e-mail off: it neither sends nor drops what is stored.
  static std::unique_ptr<Server> startWithoutMail(const TempDir& dir, const std::vector<std::string>& env) {
    return std::make_unique<Server>(dir, DatabaseEnv(*cfg_) + env);
  }
  static std::vector<std::string> key(const std::string& secret, const std::string& previous = "") {
    std::vector<std::string> env = SignInEnv(secret);
    if (!previous.empty()) env.push_back("AUTH_JWT_PREVIOUS_SECRETS=" + SigningKey(previous));
    return env;
  }
  static std::string body(const std::string& email) {
    return json{{"email", email},
                {"password", kPassword},
                {"confirm_password", kPassword},
                {"first_name", "Ann"},
                {"last_name", "Lee"}}
        .dump();
  }
  static Reply registerOn(std::uint16_t port, const std::string& email) {
    return Send(port, "POST", "/api/v1/public/auth/register", body(email), "Content-Type: application/json\r\n");
  }
  static std::uint64_t count(std::string_view sql, const std::vector<db::Param>& params = {}) {
    auto row = db_->First(sql, params);
    return row ? row->Uint(0) : 0;
  }
  static std::uint64_t stored() { return count("SELECT COUNT(*) FROM korvo_mail_outbox"); }
  static std::uint64_t accounts() {
    return count("SELECT COUNT(*) FROM korvo_customers WHERE email LIKE ?", {std::string("%") + kDomain});
  }
  void SetUp() override {
    DatabaseSuite::SetUp();
    Exec("DELETE FROM korvo_mail_outbox");
    Exec("DELETE FROM korvo_customers WHERE email LIKE ?", {std::string("%") + kDomain});
  }
};

// Two instances on one database, one at UTC and one at Warsaw's time, both
// sending to a mail server that takes a moment to accept each message: the
// one's leases are no hour old to the other, so each mail arrives once.
TEST_F(MailStore, InstancesInTwoTimeZonesSendEachMailOnce) {
  constexpr int kMails = 20;
  SlowSink sink(400ms);
  TempDir utcDir, warsawDir;
  auto utc = start(utcDir, sink.Port(), "UTC", key("mail-store-e2e"));
  auto warsaw = start(warsawDir, sink.Port(), "Europe/Warsaw", key("mail-store-e2e"));
  ASSERT_TRUE(utc->Ready()) << utc->Proc().Stderr();
  ASSERT_TRUE(warsaw->Ready()) << warsaw->Proc().Stderr();

  for (int i = 0; i < kMails; ++i) {
    Server& on = i % 2 ? *warsaw : *utc;
    EXPECT_EQ(registerOn(on.Port(), "zones-" + std::to_string(i) + kDomain).status, 201);
  }
  EXPECT_TRUE(Eventually([&] { return stored() == 0; }, 30s)) << stored() << " still stored";
  std::this_thread::sleep_for(1s);  // a copy under way would arrive meanwhile
  auto received = sink.Recipients();
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kMails));
  for (const auto& [to, copies] : received) EXPECT_EQ(copies, 1) << to;
  EXPECT_EQ(utc->Stop(), 0) << utc->Proc().Stderr();
  EXPECT_EQ(warsaw->Stop(), 0) << warsaw->Proc().Stderr();
}

// Reset mails (good for an hour) stored by an instance at UTC whose mail
// server is away are sent by one at Warsaw's time, an hour ahead: their
// deadline is an hour away for it too, not past.
TEST_F(MailStore, MailStoredInOneTimeZoneIsSentFromAnother) {
  constexpr int kMails = 5;
  SlowSink sink(0ms);
  test::Listener away;  // a port that takes connections and never answers them
  TempDir utcDir, warsawDir;
  auto utc =
      start(utcDir, away.Port(), "UTC", key("mail-store-e2e") + std::vector<std::string>{"EMAIL_SMTP_TIMEOUT=1s"});
  ASSERT_TRUE(utc->Ready()) << utc->Proc().Stderr();
  for (int i = 0; i < kMails; ++i) {
    std::string email = "reset-" + std::to_string(i) + kDomain;
    InsertAccount(email, kPassword);
    EXPECT_EQ(Send(utc->Port(), "POST", "/api/v1/public/auth/forgot-password", json{{"email", email}}.dump(),
                   "Content-Type: application/json\r\n")
                  .status,
              200);
  }
  EXPECT_EQ(stored(), static_cast<std::uint64_t>(kMails));
  EXPECT_EQ(utc->Stop(), 0) << utc->Proc().Stderr();

  auto warsaw = start(warsawDir, sink.Port(), "Europe/Warsaw", key("mail-store-e2e"));
  ASSERT_TRUE(warsaw->Ready()) << warsaw->Proc().Stderr();
  EXPECT_TRUE(Eventually([&] { return sink.Recipients().size() == kMails; }, 15s)) << warsaw->Proc().Stderr();
  EXPECT_EQ(warsaw->Proc().Stderr().find("message dropped"), std::string::npos) << warsaw->Proc().Stderr();
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(warsaw->Stop(), 0) << warsaw->Proc().Stderr();
}

// For seconds, clients register and close their connection (or only their
// sending half) at once, while others keep a pool of two connections busy:
// every account that was stored has its verification mail stored with it.
TEST_F(MailStore, ARegistrationWhoseClientLeavesIsStoredWholeOrNotAtAll) {
  test::Listener away;  // mail stays stored: every attempt times out
  TempDir dir;
  const std::uint16_t management = FreePort();
  // Attempts end within a second, so the stop never waits on one. The
  // password hashes under way are at most the two workers and the four
  // queued, however fast the clients come: the rest is refused at once, so
  // what the stop waits for does not grow with the machine's slowness.
  auto server =
      start(dir, away.Port(), "UTC",
            key("mail-store-e2e") +
                std::vector<std::string>{"MaxOpenConns=2", "EMAIL_RETRY_MIN_DELAY=1m", "EMAIL_RETRY_MAX_DELAY=1m",
                                         "EMAIL_SMTP_TIMEOUT=1s", "SERVER_WORKERS=2", "SERVER_WORK_QUEUE=4",
                                         "MANAGEMENT_ADDR=127.0.0.1:" + std::to_string(management)});
  ASSERT_TRUE(server->Ready() && WaitForPort(management, server->Proc(), 10s)) << server->Proc().Stderr();
  const std::uint16_t port = server->Port();

  std::atomic<bool> done{false};
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 6; ++c) {
    threads.emplace_back([&, c] {
      while (!done) {
        int i = next++;
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = test::LoopbackAddress(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          std::string request =
              RequestText("POST", "/api/v1/public/auth/register", body("gone-" + std::to_string(i) + kDomain),
                          "Content-Type: application/json\r\n");
          (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
          // Half of them leave at once, the others after a moment: during
          // the password's hash or the statements after it. Some only stop
          // sending, the others close.
          std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 ? 0 : 20 + (i * 7) % 60));
          if (c % 2) ::shutdown(fd, SHUT_WR);
          std::this_thread::sleep_for(std::chrono::milliseconds(c % 2 ? 50 : 0));
        }
        ::close(fd);
      }
    });
  }
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&] {
      while (!done) (void)Get(port, "/api/v1/langs");
    });
  }
  std::this_thread::sleep_for(5s);
  done = true;
  for (auto& t : threads) t.join();
  // What is under way finishes; nothing is sent (the mail server never answers).
  EXPECT_TRUE(Eventually(
      [&] {
        auto scrape = Get(management, "/metrics");
        return scrape && scrape->body.find("\nkorvo_http_requests_in_flight 0\n") != std::string::npos;
      },
      20s))
      << "registrations still under way";
  EXPECT_GT(accounts(), 0u) << "no registration finished; the test proves nothing";
  EXPECT_EQ(accounts(), stored()) << "accounts without their mail";
  EXPECT_EQ(server->Stop(), 0) << server->Proc().Stderr();
}

// A database user that may read and write the tables but not create or
// alter any: once db/schema.sql has made the server's own tables, the
// outbox works and the mail arrives, and sign-in works too.
TEST_F(MailStore, AUserWithoutCreateHasAWorkingOutbox) {
  const std::string schema = ReadFile(SourcePath("db/schema.sql"));
  for (const char* table :
       {"korvo_refresh_tokens", "korvo_refresh_families", "korvo_session_epochs", "korvo_mail_outbox"}) {
    Exec(std::string("DROP TABLE IF EXISTS ") + table);
    auto start = schema.find(std::string("CREATE TABLE IF NOT EXISTS ") + table + " (");
    ASSERT_NE(start, std::string::npos) << table << " is not in db/schema.sql";
    Exec(schema.substr(start, schema.find(';', start) - start));
  }
  Exec("CREATE USER IF NOT EXISTS 'korvo_rw'@'%' IDENTIFIED BY 'rw-pass-1'");
  Exec("GRANT SELECT, INSERT, UPDATE, DELETE ON `" + cfg_->Name + "`.* TO 'korvo_rw'@'%'");
  config::DatabaseConfig readWrite = *cfg_;
  readWrite.User = "korvo_rw";
  readWrite.Password = "rw-pass-1";
  SlowSink sink(0ms);
  TempDir dir;
  auto server = start(dir, sink.Port(), "UTC", key("mail-store-e2e"), &readWrite);
  ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();

  EXPECT_EQ(registerOn(server->Port(), "rw" + std::string(kDomain)).status, 201);
  EXPECT_TRUE(Eventually([&] { return sink.Recipients().size() == 1; }, 10s)) << server->Proc().Stderr();
  InsertAccount("rw-login" + std::string(kDomain), kPassword);
  EXPECT_EQ(Send(server->Port(), "POST", "/api/v1/public/auth/login",
                 json{{"email", "rw-login" + std::string(kDomain)}, {"password", kPassword}}.dump(),
                 "Content-Type: application/json\r\n")
                .status,
            200);
  EXPECT_EQ(server->Proc().Stderr().find("ERROR"), std::string::npos) << server->Proc().Stderr();
  EXPECT_EQ(server->Stop(), 0) << server->Proc().Stderr();
}

// A rolling change of the signing key: an instance with the old key stores
// mail while the mail server is away, and signs a user in; an instance with
// the new key and the old one as previous sends that mail and lets the user
// in with the old access token; one with the new key alone refuses both.
TEST_F(MailStore, ARollingChangeOfTheKeyLosesNoMailAndNoSignIn) {
  const std::string email = "rolling" + std::string(kDomain);
  InsertAccount(email, kPassword);
  test::Listener away;
  TempDir oldDir, bareDir, newDir;
  auto old =
      start(oldDir, away.Port(), "UTC", key("old-signing-key") + std::vector<std::string>{"EMAIL_SMTP_TIMEOUT=1s"});
  ASSERT_TRUE(old->Ready()) << old->Proc().Stderr();
  EXPECT_EQ(Send(old->Port(), "POST", "/api/v1/public/auth/forgot-password", json{{"email", email}}.dump(),
                 "Content-Type: application/json\r\n")
                .status,
            200);
  Reply login = Send(old->Port(), "POST", "/api/v1/public/auth/login",
                     json{{"email", email}, {"password", kPassword}}.dump(), "Content-Type: application/json\r\n");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string bearer =
      "Authorization: Bearer " + json::parse(login.body)["access_token"].get<std::string>() + "\r\n";
  EXPECT_EQ(old->Stop(), 0) << old->Proc().Stderr();
  ASSERT_EQ(stored(), 1u);

  SlowSink sink(0ms);
  {
    auto bare = startWithoutMail(bareDir, key("new-signing-key"));
    ASSERT_TRUE(bare->Ready()) << bare->Proc().Stderr();
    EXPECT_EQ(Send(bare->Port(), "GET", "/api/v1/public/auth/me", "", bearer).status, 401);
    EXPECT_EQ(bare->Stop(), 0) << bare->Proc().Stderr();
  }
  auto rolled = start(newDir, sink.Port(), "UTC", key("new-signing-key", "old-signing-key"));
  ASSERT_TRUE(rolled->Ready()) << rolled->Proc().Stderr();
  EXPECT_EQ(Send(rolled->Port(), "GET", "/api/v1/public/auth/me", "", bearer).status, 200);
  EXPECT_TRUE(Eventually([&] { return sink.Recipients().size() == 1; }, 10s)) << rolled->Proc().Stderr();
  EXPECT_EQ(rolled->Proc().Stderr().find("cannot be opened"), std::string::npos) << rolled->Proc().Stderr();

  // A token it signs now is the new key's: an instance without the old key takes it.
  Reply again = Send(rolled->Port(), "POST", "/api/v1/public/auth/login",
                     json{{"email", email}, {"password", kPassword}}.dump(), "Content-Type: application/json\r\n");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(rolled->Stop(), 0) << rolled->Proc().Stderr();
  TempDir laterDir;
  auto bare = startWithoutMail(laterDir, key("new-signing-key"));
  ASSERT_TRUE(bare->Ready()) << bare->Proc().Stderr();
  EXPECT_EQ(Send(bare->Port(), "GET", "/api/v1/public/auth/me", "",
                 "Authorization: Bearer " + json::parse(again.body)["access_token"].get<std::string>() + "\r\n")
                .status,
            200);
  EXPECT_EQ(bare->Stop(), 0) << bare->Proc().Stderr();
}

}  // namespace
}  // namespace korvo::e2e
