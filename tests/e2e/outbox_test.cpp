// Mail through the running server and its outbox: requests never wait on
// the mail server, mail stored while it is down or silent arrives once it
// answers, each message once, and a stop leaves unsent mail stored. Each
// test runs servers of its own, with short retry delays, against a mail
// sink of its own (scripts/mail/sink.py) that it stops and starts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../support/scripted_smtp.hpp"
#include "database_suite.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "Correct1Horse";

// A mail sink on a port of the test's choosing, in a directory of its own,
// that can be stopped and started again on that port.
class Sink {
 public:
  explicit Sink(std::uint16_t port) : port_(port) { Start(); }
  void Start() {
    process_.reset();
    process_ = std::make_unique<Process>(
        logs_.Path(), std::vector<std::string>{"--dir", mail_.Path().string(), "--port", std::to_string(port_)},
        std::vector<std::string>{}, SourcePath("scripts/mail/sink.py"));
    EXPECT_TRUE(WaitForPort(port_, *process_, 10s)) << process_->Stderr();
  }
  void Stop() {
    process_->Signal(SIGTERM);
    EXPECT_TRUE(process_->Wait(10s));
  }
  // The recipients of the stored messages, with how many each got.
  std::map<std::string, int> Recipients() const { return test::SinkRecipients(mail_.Path()); }
  std::uint16_t Port() const { return port_; }

 private:
  std::uint16_t port_;
  TempDir logs_, mail_;
  std::unique_ptr<Process> process_;
};

class Outbox : public DatabaseSuite<Outbox> {
 public:
  static bool Prepare() { return NoTranslations(); }
  // The suite's own server sends no mail: its sender would take the tests'
  // messages from the shared outbox table.
  static std::vector<std::string> Env() { return SignInEnv("outbox-e2e"); }

 protected:
  // A server of the test's own, mailing to port with short retry delays.
  static std::unique_ptr<Server> start(const TempDir& dir, std::uint16_t port, const std::string& timeout = "2s") {
    return std::make_unique<Server>(
        dir, DatabaseEnv(*cfg_) + SignInEnv("outbox-e2e") + NoMailBudgets() +
                 std::vector<std::string>{"EMAIL_ENABLED=true", "EMAIL_SMTP_HOST=127.0.0.1",
                                          "EMAIL_SMTP_PORT=" + std::to_string(port), "EMAIL_SMTP_TIMEOUT=" + timeout,
                                          "EMAIL_RETRY_MIN_DELAY=250ms", "EMAIL_RETRY_MAX_DELAY=1s",
                                          "EMAIL_OUTBOX_INTERVAL=250ms", "EMAIL_FROM=noreply@shop.test"});
  }
  static Reply registerOn(std::uint16_t port, const std::string& email) {
    json body = {{"email", email},
                 {"password", kPassword},
                 {"confirm_password", kPassword},
                 {"first_name", "Ann"},
                 {"last_name", "Lee"}};
    return Send(port, "POST", "/api/v1/public/auth/register", body.dump(), "Content-Type: application/json\r\n");
  }
  static std::uint64_t stored() {
    auto count = db_->First("SELECT COUNT(*) FROM korvo_mail_outbox");
    return count ? count->Uint(0) : 0;
  }
  void SetUp() override {
    DatabaseSuite::SetUp();
    Exec("DELETE FROM korvo_mail_outbox");
  }
};

// The mail server stopped (here for 3 s, retries every 250 ms to 1 s) while
// 200 accounts register: every registration answers at once, and once the
// server is back every verification mail arrives, each exactly once.
TEST_F(Outbox, MailStoredWhileTheMailServerIsDownArrivesOnceItIsBack) {
  constexpr int kAccounts = 200;
  constexpr int kClients = 4;
  Exec("DELETE FROM korvo_customers WHERE email LIKE 'outage-%'");
  Sink sink(FreePort());
  TempDir dir;
  auto server = start(dir, sink.Port());
  ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();
  sink.Stop();
  auto down = Clock::now();

  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<int> statuses;
  Millis slowest{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i; (i = next++) < kAccounts;) {
        auto began = Clock::now();
        int status = registerOn(server->Port(), "outage-" + std::to_string(i) + "@shop.test").status;
        auto took = std::chrono::duration_cast<Millis>(Clock::now() - began);
        std::lock_guard lock(mu);
        statuses.push_back(status);
        slowest = std::max(slowest, took);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), kAccounts);
  EXPECT_LT(slowest, 2s) << "a registration waited on the mail server";
  EXPECT_TRUE(Eventually([&] { return Clock::now() - down > 3s; }, 10s));
  EXPECT_EQ(stored(), static_cast<std::uint64_t>(kAccounts)) << "nothing was sent while the server was down";
  EXPECT_NE(server->Proc().Stderr().find("ERROR mail outbox: sending failed"), std::string::npos);

  sink.Start();
  EXPECT_TRUE(Eventually([&] { return stored() == 0; }, 20s)) << stored() << " still stored";
  auto received = sink.Recipients();
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kAccounts));
  for (const auto& [to, count] : received) EXPECT_EQ(count, 1) << to;
  EXPECT_EQ(server->Stop(), 0) << server->Proc().Stderr();
}

// A mail server that accepts and never speaks holds no request; the
// message is tried again after the time limit.
TEST_F(Outbox, ASilentMailServerHoldsNoRequestAndIsTriedAgain) {
  Exec("DELETE FROM korvo_customers WHERE email = 'silent@shop.test'");
  SilentServer silent;
  TempDir dir;
  auto server = start(dir, silent.Port(), "1s");
  ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();

  auto began = Clock::now();
  EXPECT_EQ(registerOn(server->Port(), "silent@shop.test").status, 201);
  EXPECT_LT(Clock::now() - began, 1s) << "the registration waited for the mail server's time limit";
  EXPECT_TRUE(Eventually([&] { return silent.Accepted() >= 1; }, 5s));
  began = Clock::now();
  EXPECT_EQ(Get(server->Port(), "/health").value_or(Reply{}).status, 200);
  EXPECT_LT(Clock::now() - began, 500ms) << "requests are served while the sender waits";

  EXPECT_TRUE(Eventually([&] { return silent.Accepted() >= 2; }, 5s)) << "no second attempt";
  EXPECT_NE(server->Proc().Stderr().find("error=\"smtp: greeting: timed out\""), std::string::npos)
      << server->Proc().Stderr();
  EXPECT_EQ(stored(), 1u);
  EXPECT_EQ(server->Stop(), 0) << server->Proc().Stderr();
}

// A stop lets the attempt under way end within the stop's limit; the
// message stays stored and the next start sends it.
TEST_F(Outbox, AStopKeepsUnsentMailForTheNextStart) {
  Exec("DELETE FROM korvo_customers WHERE email = 'restart@shop.test'");
  std::uint16_t port = FreePort();
  std::optional<SilentServer> silent;
  TempDir dir;
  {
    SilentServer hanging;
    auto server = start(dir, hanging.Port(), "2s");
    ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();
    EXPECT_EQ(registerOn(server->Port(), "restart@shop.test").status, 201);
    ASSERT_TRUE(Eventually([&] { return hanging.Accepted() >= 1; }, 5s));
    EXPECT_EQ(server->Stop(), 0) << "the attempt ended within the stop's limit: " << server->Proc().Stderr();
  }
  EXPECT_EQ(stored(), 1u);

  Sink sink(port);
  TempDir again;
  auto server = start(again, port);
  ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();
  EXPECT_TRUE(Eventually([&] { return stored() == 0; }, 10s));
  EXPECT_EQ(sink.Recipients(), (std::map<std::string, int>{{"restart@shop.test", 1}}));
  EXPECT_EQ(server->Stop(), 0);
}

// A mail server that takes each message and then misbehaves (drops the
// connection at QUIT, answers QUIT with 421) or answers the final dot later
// than EMAIL_SMTP_TIMEOUT: each verification mail arrives once, and nothing
// more comes over several retry delays.
TEST_F(Outbox, AMessageTheServerTookIsNotSentAgain) {
  using Answer = test::ScriptedSMTP::Answer;
  struct Case {
    std::string name;
    std::string step;
    Answer answer;
    std::string log;
  };
  const Case cases[] = {
      {"the connection dropped at QUIT", "QUIT", Answer::HangUp(), "after that: smtp: QUIT: connection closed"},
      {"421 to QUIT", "QUIT", "421 4.3.2 shutting down", "after that: smtp: QUIT: 421 4.3.2 shutting down"},
      {"the final dot answered after 1.5 s", ".", Answer("250 2.0.0 queued", 1500ms), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM korvo_customers WHERE email LIKE 'taken-%'");
    test::ScriptedSMTP smtp("220 mx.test", test::ScriptedSMTP::Willing(c.step, c.answer));
    TempDir dir;
    auto server = start(dir, static_cast<std::uint16_t>(smtp.Port()), "1s");
    ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();

    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(registerOn(server->Port(), "taken-" + std::to_string(i) + "@shop.test").status, 201);

    EXPECT_TRUE(Eventually([&] { return stored() == 0; }, 15s)) << stored() << " still stored";
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(smtp.Accepted(), 3);
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(server->Proc().Stderr().find("ERROR mail outbox"), std::string::npos) << server->Proc().Stderr();
    EXPECT_NE(server->Proc().Stderr().find(c.log), std::string::npos) << server->Proc().Stderr();
    EXPECT_EQ(server->Stop(), 0) << server->Proc().Stderr();
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Forgot-password takes as long for an address with an account (which
// saves a token and stores a mail) as for one without: the answer tells
// nothing. Five clients at once, each asking for known and unknown
// addresses in turn.
TEST_F(Outbox, ForgotPasswordTakesAsLongForUnknownAddresses) {
  constexpr int kRounds = 50;
  constexpr int kClients = 5;
  Exec("DELETE FROM korvo_customers WHERE email LIKE 'timing-%'");
  for (int i = 0; i < kRounds; ++i) InsertAccount("timing-" + std::to_string(i) + "@shop.test", kPassword);
  Sink sink(FreePort());
  TempDir dir;
  auto server = start(dir, sink.Port());
  ASSERT_TRUE(server->Ready()) << server->Proc().Stderr();
  auto forgot = [&](const std::string& email) {
    auto began = Clock::now();
    Reply reply = Send(server->Port(), "POST", "/api/v1/public/auth/forgot-password", json({{"email", email}}).dump(),
                       "Content-Type: application/json\r\n");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return std::chrono::duration<double, std::micro>(Clock::now() - began).count();
  };
  std::mutex mu;
  std::vector<double> known, unknown;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = c; i < kRounds; i += kClients) {
        double a = forgot("timing-" + std::to_string(i) + "@shop.test");
        double b = forgot("timing-nobody-" + std::to_string(i) + "@shop.test");
        std::lock_guard lock(mu);
        known.push_back(a);
        unknown.push_back(b);
      }
    });
  }
  for (auto& t : clients) t.join();
  double a = median(known), b = median(unknown);
  EXPECT_LT(std::abs(a - b), 0.1 * std::max(a, b)) << "medians: known " << a << " µs, unknown " << b << " µs";
  EXPECT_TRUE(Eventually([&] { return sink.Recipients().size() == kRounds; }, 10s))
      << "every known address was sent a reset mail";
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace korvo::e2e
