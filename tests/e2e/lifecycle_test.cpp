// Start-up lines, the stop signals and what a stop does to open connections.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace korvo::e2e {
namespace {

// The one group holds what follows the date and time: "2024/01/02 03:04:05 Server exited cleanly"
// gives "Server exited cleanly".
const std::regex kLogLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");

// The messages of standard error, each line checked for its date and time.
std::vector<std::string> logMessages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // A line of another form fails the test but does not end the loop. Its group is then empty, so
    // an empty message is added in its place.
    EXPECT_TRUE(std::regex_match(line, m, kLogLine)) << line;
    messages.push_back(m[1]);
  }
  return messages;
}

// Whether wanted occur in messages in this order, not necessarily adjacent.
bool inOrder(const std::vector<std::string>& messages, const std::vector<std::string>& wanted) {
  // Each search starts behind the last hit, so a message wanted twice must occur twice. Messages
  // are compared whole, not by their beginning.
  auto at = messages.begin();
  for (const auto& w : wanted) {
    at = std::find(at, messages.end(), w);
    if (at == messages.end()) return false;
    ++at;
  }
  return true;
}

// A loopback port held by a listener of the test.
using TakenPort = test::Listener;

TEST(Lifecycle, AnnouncesTheAddressAndStopsCleanlyOnEitherSignal) {
  // A new server per signal, since the first signal ends the process. Both must lead to the same
  // lines and to status 0.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    TempDir dir;
    Server server(dir);
    ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();
    server.Proc().Signal(sig);
    EXPECT_EQ(server.Proc().Wait(13s), 0);

    std::string address = "127.0.0.1:" + std::to_string(server.Port());
    EXPECT_TRUE(
        inOrder(logMessages(server.Proc().Stderr()),
                {"Starting server on " + address, "Swagger UI available at http://" + address + "/swagger/index.html",
                 "OpenAPI JSON available at http://" + address + "/openapi.json", "Shutting down server...",
                 "Server exited cleanly"}))
        << server.Proc().Stderr();
  }
}

TEST(Lifecycle, TakesItsAddressFromDotenv) {
  TempDir dir;
  // The port is chosen before the start, because it has to be in .env and the test has to know
  // where to connect.
  std::uint16_t port = FreePort();
  dir.Write(".env", "SERVER_HOST=127.0.0.1\nSERVER_PORT=" + std::to_string(port) + "\n");
  // Started as a bare process with no settings passed, so the address it listens on comes from the
  // file.
  Process process(dir.Path(), {}, {});
  ASSERT_TRUE(WaitForPort(port, process, 20s)) << process.Stderr();
  auto reply = Get(port, "/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  process.Signal(SIGTERM);
  EXPECT_EQ(process.Wait(13s), 0);

  auto messages = logMessages(process.Stderr());
  EXPECT_TRUE(inOrder(messages, {"Starting server on 127.0.0.1:" + std::to_string(port)})) << process.Stderr();
  EXPECT_EQ(process.Stderr().find("not possible to load env"), std::string::npos);
}

// The translation client is made at start-up: a credentials document it
// cannot use ends the process with status 1 and the reason on standard
// error, whatever the document holds.
TEST(Lifecycle, EndsWithStatusOneOnAnUnusableCredentialsDocument) {
  const std::string rest = R"("client_email":"a@example.com","private_key_id":"k","client_id":"c")";
  struct Case {
    std::string document;  // none: no file at all
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"", "cannot read cred.json: No such file or directory"},
      {"type: service_account", "credentials file cred.json is not a JSON object"},
      {R"(["service_account"])", "credentials file cred.json is not a JSON object"},
      {R"({"type": 5})", "credentials file cred.json: unsupported credentials type 5"},
      {R"({"type": null})", "credentials file cred.json: unsupported credentials type null"},
      {R"({"type": {"name": "service_account"}})", "credentials file cred.json: unsupported credentials type (object)"},
      {R"({"type": ["service_account"]})", "credentials file cred.json: unsupported credentials type (array)"},
      {R"({"type": true})", "credentials file cred.json: unsupported credentials type true"},
      {R"({"project_id": "p"})", "credentials file cred.json: unsupported credentials type (none)"},
      {R"({"type": "service_account", "private_key": 5, )" + rest + "}",
       "credentials file cred.json: not a valid service_account document"},
      {R"({"type": "service_account", "private_key": "not a key", )" + rest + "}",
       "credentials file cred.json: not a valid service_account document"},
      {R"({"type": "authorized_user", "client_id": 5, "client_secret": "s", "refresh_token": "r"})",
       "credentials file cred.json: not a valid authorized_user document"},
      {R"({"type": "external_account", "audience": 5})",
       "credentials file cred.json: not a valid external_account document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    TempDir dir;
    if (!c.document.empty()) dir.Write("cred.json", c.document);
    Process process(dir.Path(), {}, {"GOOGLE_CREDENTIALS_FILE=cred.json", "SERVER_HOST=127.0.0.1", "SERVER_PORT=0"});
    EXPECT_EQ(process.Wait(20s), 1) << process.Stderr();
    // gRPC may add lines of its own, in its own form.
    EXPECT_NE(process.Stderr().find("GOOGLE_CREDENTIALS_FILE: " + c.logged + "\n"), std::string::npos)
        << process.Stderr();
  }
}

// A process that serves nothing must not look alive: it logs the failure at
// error level and ends with status 1, in either log format.
TEST(Lifecycle, EndsWithStatus1WhenThePortIsTaken) {
  struct Case {
    std::string format;
    // Whether a line of standard error is the listen failure at error level.
    std::function<bool(const std::string&)> isErrorLine;
  };
  const std::vector<Case> cases = {
      {"text", [](const std::string& line) { return line.find(" ERROR Server stopped: ") != std::string::npos; }},
      {"json",
       [](const std::string& line) {
         auto entry = nlohmann::json::parse(line, nullptr, false);
         return entry.is_object() && entry["level"] == "error" &&
                entry.value("message", "").starts_with("Server stopped: ");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    TakenPort taken;
    Process process(dir.Path(), {},
                    {"SERVER_HOST=127.0.0.1", "SERVER_PORT=" + std::to_string(taken.Port()), "LOG_FORMAT=" + c.format});
    EXPECT_EQ(process.Wait(13s), 1) << process.Stderr();
    std::istringstream lines(process.Stderr());
    bool found = false;
    for (std::string line; std::getline(lines, line);) found = found || c.isErrorLine(line);
    EXPECT_TRUE(found) << process.Stderr();
  }
}

// A connection that has sent the first part of a request head. The pause
// lets the server read it before the test goes on.
void startHead(Connection& conn) {
  ASSERT_TRUE(conn.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::this_thread::sleep_for(200ms);
}

// A request under way: its whole head, the body of two bytes still to come.
void startRequest(Connection& conn) {
  ASSERT_TRUE(conn.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
}

// A keep-alive connection that has had one answer and waits for the next.
void answerOnce(Connection& conn) {
  ASSERT_TRUE(conn.Send(RequestText("GET", "/health")));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
}

// During the stop, a request that comes on an idle keep-alive connection is
// answered with "Connection: close", then the connection ends; connections
// that hold no whole request end; a request under way finishes.
TEST(Lifecycle, StopEndsConnectionsBetweenRequestsAndLetsARequestInProgressFinish) {
  TempDir dir;
  Server server(dir);
  ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();
  Connection reused(server.Port());
  ASSERT_NO_FATAL_FAILURE(answerOnce(reused));
  Connection idle(server.Port());
  ASSERT_NO_FATAL_FAILURE(answerOnce(idle));
  Connection silent(server.Port());
  Connection partial(server.Port());
  ASSERT_NO_FATAL_FAILURE(startHead(partial));
  Connection busy(server.Port());
  ASSERT_NO_FATAL_FAILURE(startRequest(busy));

  server.Proc().Signal(SIGTERM);
  ASSERT_TRUE(server.Proc().WaitForStderr("Shutting down server...", 5s));
  ASSERT_TRUE(reused.Send(RequestText("GET", "/health")));
  auto late = reused.Read();
  ASSERT_TRUE(late) << "a request sent on an idle connection during the stop went unanswered";
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->Header("connection"), "close");
  for (Connection* conn : {&reused, &idle, &silent, &partial}) EXPECT_TRUE(conn->WaitClosed(4s));
  // A second signal does not cut the stop short.
  server.Proc().Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server.Proc().Running());

  ASSERT_TRUE(busy.Send("{}"));
  auto reply = busy.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("connection"), "close");
  EXPECT_EQ(server.Proc().Wait(13s), 0);
  EXPECT_TRUE(inOrder(logMessages(server.Proc().Stderr()), {"Server exited cleanly"})) << server.Proc().Stderr();
}

// A half-sent head is no request in progress: the stop does not wait for it
// until its deadline, and ends with status 0.
TEST(Lifecycle, AHalfSentHeadDoesNotHoldTheStop) {
  TempDir dir;
  Server server(dir);
  ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();
  Connection partial(server.Port());
  ASSERT_NO_FATAL_FAILURE(startHead(partial));

  server.Proc().Signal(SIGTERM);
  EXPECT_TRUE(partial.WaitClosed(5s));
  EXPECT_EQ(server.Proc().Wait(8s), 0) << server.Proc().Stderr();
}

TEST(Lifecycle, GivesUpWithStatusOneWhenARequestOutlastsTheStopDeadline) {
  TempDir dir;
  Server server(dir);
  ASSERT_TRUE(server.Ready()) << server.Proc().Stderr();
  Connection stalled(server.Port());
  ASSERT_NO_FATAL_FAILURE(startRequest(stalled));

  // Taken before the signal, so the measured time covers the whole stop. The rest of the request
  // is never sent: the server must hold out for at least 9 seconds, then give up within the 13
  // allowed.
  auto start = std::chrono::steady_clock::now();
  server.Proc().Signal(SIGTERM);
  EXPECT_EQ(server.Proc().Wait(13s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  auto messages = logMessages(server.Proc().Stderr());
  // The beginning of the message is enough here, as the text after it is the reason for the error.
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("Shutdown error: ");
  })) << server.Proc().Stderr();
}

}  // namespace
}  // namespace korvo::e2e
