// The server under a service manager: READY=1 on NOTIFY_SOCKET only once it
// serves with its database, STOPPING=1 as a stop begins, and `-check`, the
// test an administrator runs before a restart.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "../support/notify_listener.hpp"
#include "database_suite.hpp"
#include "harness.hpp"

namespace korvo::e2e {
namespace {

// ASSERT macros cannot be used in a function that returns a value, so a missing database is
// recorded with ADD_FAILURE and the caller goes on with an empty list.
std::vector<std::string> databaseEnv() {
  auto cfg = testdb::ConfigFromEnv();
  if (!cfg) ADD_FAILURE() << testdb::kNoServer;
  return cfg ? DatabaseEnv(*cfg) : std::vector<std::string>{};
}

TEST(ServiceManager, IsToldReadyOnceServingAndStoppingAsTheStopBegins) {
  TempDir dir;
  // The listener is created before the server, so that the socket named in NOTIFY_SOCKET exists
  // when the first message is sent.
  support::NotifyListener manager(dir.Path());
  Server server(dir, databaseEnv() + std::vector<std::string>{"NOTIFY_SOCKET=" + manager.Path()});
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(manager.WaitFor("READY=1", 20s)) << server.Proc().Stderr();
  auto health = Exchange(server.Port(), RequestText("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  server.Proc().Signal(SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 10s));
  EXPECT_EQ(server.Proc().Wait(15s), 0);
  // The exact list shows that each message came once and in this order. WATCHDOG_USEC is not set
  // here, so no pings are expected between them.
  EXPECT_EQ(manager.Received(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

TEST(ServiceManager, IsNotToldReadyWhileTheDatabaseIsAway) {
  TempDir dir;
  support::NotifyListener manager(dir.Path());
  // The port was free a moment ago, so connecting to the database should fail. The watchdog is on
  // as well, so that pings sent without readiness would show up in Received().
  Server server(dir, {"DB_HOST=127.0.0.1", "DB_PORT=" + std::to_string(FreePort()), "NOTIFY_SOCKET=" + manager.Path(),
                      "WATCHDOG_USEC=500000"});
  ASSERT_TRUE(server.Ready());
  EXPECT_FALSE(manager.WaitFor("READY=1", 3s));
  // The text after << is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(manager.Received().empty()) << manager.Received().front();
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServiceManager, FeedsTheWatchdogWhileServing) {
  TempDir dir;
  support::NotifyListener manager(dir.Path());
  Server server(dir,
                databaseEnv() + std::vector<std::string>{"NOTIFY_SOCKET=" + manager.Path(), "WATCHDOG_USEC=500000"});
  ASSERT_TRUE(manager.WaitFor("READY=1", 20s)) << server.Proc().Stderr();
  // WATCHDOG_USEC is in microseconds: 500000 is half a second, so a wait of 2 seconds spans four
  // such periods and tolerates a slow machine.
  for (int ping = 0; ping < 3; ++ping) EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 2s)) << ping;
  EXPECT_EQ(server.Stop(), 0);
}

TEST(CheckOption, SaysOkOrEveryProblemAndEndsWithItsStatus) {
  const std::vector<std::string> db = databaseEnv();
  // One free port serves both cases that need an unreachable database. In the malformed settings
  // case it shows that the database is not tried, since no "database: " line is expected there.
  const std::string unreachable = "DB_PORT=" + std::to_string(FreePort());
  struct Case {
    std::string name;
    std::vector<std::string> env;
    int status;
    std::string out;
    std::vector<std::string> errLines;  // how each line of standard error begins, in order
  };
  const std::vector<Case> cases = {
      {"all usable", db, 0, "ok\n", {}},
      {"no database", {"DB_HOST=127.0.0.1", unreachable}, 1, "", {"database: "}},
      {"unreadable documents",
       db + std::vector<std::string>{"GOOGLE_CREDENTIALS_FILE=none.json", "EMAIL_SMTP_ROOT_CERTS=none.pem"},
       1,
       "",
       {"GOOGLE_CREDENTIALS_FILE: cannot read none.json",
        "EMAIL_SMTP_ROOT_CERTS: root certificates: cannot load none.pem"}},
      {"translation roots",
       db + std::vector<std::string>{"GOOGLE_TRANSLATE_ROOT_CERTS=none.pem"},
       1,
       "",
       {"GOOGLE_TRANSLATE_ROOT_CERTS: root certificates: "}},
      // Settings that do not load are all named, and nothing else is tried.
      {"malformed settings",
       {"DB_HOST=127.0.0.1", unreachable, "SERVER_PORT=3000x", "AUTH_JWT_SECRET=short-and-secret"},
       1,
       "",
       {"settings: SERVER_PORT=\"3000x\"", "settings: AUTH_JWT_SECRET=(hidden)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Process check(dir.Path(), {"-check"}, c.env);
    ASSERT_EQ(check.Wait(20s), c.status);
    EXPECT_EQ(check.Stdout(), c.out);
    const std::string err = check.Stderr();
    std::vector<std::string> lines;
    // Only text ended by a newline counts as a line, and the search resumes one past it: "a\nb\n"
    // gives "a" and "b".
    for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(err.substr(at, end - at));
    }
    // The count has to match before the loop below may index both lists with the same i, and it
    // also catches extra problems.
    ASSERT_EQ(lines.size(), c.errLines.size()) << err;
    // Only the beginning is compared, so the details that follow it, such as a reason, may differ
    // between machines.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.errLines[i])) << lines[i];
    EXPECT_EQ(err.find("short-and-secret"), std::string::npos);
    EXPECT_EQ(err.find("test-pw"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvo::e2e
