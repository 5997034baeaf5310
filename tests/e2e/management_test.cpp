// The management listener against the built binary: its probes follow the
// database (reached through a relay that the test takes away and brings
// back) and a stop's drain; request ids; JSON log lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "../support/relay.hpp"
#include "../support/testdb.hpp"
#include "database_suite.hpp"
#include "harness.hpp"
#include "utils/jwt/jwt.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::json;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The server with its management listener on a free loopback port.
struct Managed {
  explicit Managed(std::vector<std::string> env = {})
      : managementPort(FreePort()),
        server(dir,
               [&] {
                 env.push_back("MANAGEMENT_ADDR=127.0.0.1:" + std::to_string(managementPort));
                 return env;
               }()),
        ready(server.Ready() && WaitForPort(managementPort, server.Proc(), 10s)) {}

  Reply Probe(std::string_view path) const {
    auto reply = Get(managementPort, path);
    return reply ? *reply : Reply{};
  }
  // The readiness answer as status and each check's status by name.
  std::pair<int, std::map<std::string, std::string>> Readiness() const {
    Reply reply = Probe("/health/ready");
    std::map<std::string, std::string> checks;
    json body = json::parse(reply.body, nullptr, false);
    if (body.is_object() && body["checks"].is_array()) {
      for (const auto& check : body["checks"]) checks[check["name"]] = check["status"];
      checks["(all)"] = body["status"];
    }
    return {reply.status, checks};
  }
  // Polls readiness until it has the status, for at most a few seconds.
  bool BecomesReady(int status) const {
    for (auto until = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < until;) {
      if (Readiness().first == status) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  TempDir dir;
  std::uint16_t managementPort;
  Server server;
  bool ready;
};

using Checks = std::map<std::string, std::string>;

TEST(Management, ReadinessFollowsTheDatabaseAndTheStop) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  testrelay::Relay relay(cfg->Host, static_cast<int>(cfg->Port));
  ASSERT_TRUE(relay.Start());
  config::DatabaseConfig relayed = *cfg;
  relayed.Host = "127.0.0.1";
  relayed.Port = relay.Port();
  Managed m(DatabaseEnv(relayed));
  ASSERT_TRUE(m.ready) << m.server.Proc().Stderr();

  EXPECT_EQ(m.Probe("/health/live").status, 200);
  EXPECT_EQ(m.Probe("/health/started").status, 200);
  EXPECT_EQ(m.Readiness(),
            std::pair(200, Checks{{"(all)", "UP"}, {"database", "UP"}, {"listener", "UP"}, {"translations", "UP"}}));
  // Nothing of the listener is on the public port.
  auto publicMetrics = Get(m.server.Port(), "/metrics");
  ASSERT_TRUE(publicMetrics);
  EXPECT_EQ(publicMetrics->body.find("# TYPE"), std::string::npos) << publicMetrics->body;

  // The database goes: not ready, and the answer comes within the ping's second.
  relay.Stop();
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(
      m.Readiness(),
      std::pair(503, Checks{{"(all)", "DOWN"}, {"database", "DOWN"}, {"listener", "UP"}, {"translations", "UP"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
  EXPECT_EQ(m.Probe("/health/live").status, 200);

  // A server that takes the connection and never answers: not ready either,
  // and the probe does not wait on it much beyond its second.
  {
    SilentServer hanging(relay.Port());
    ASSERT_EQ(hanging.Port(), relay.Port());
    asked = std::chrono::steady_clock::now();
    EXPECT_EQ(m.Readiness().first, 503);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
  }

  // It comes back: ready again.
  ASSERT_TRUE(relay.Start());
  EXPECT_TRUE(m.BecomesReady(200));

  // A stop drains a request in progress: not ready meanwhile.
  Connection busy(m.server.Port());
  ASSERT_TRUE(busy.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  m.server.Proc().Signal(SIGTERM);
  ASSERT_TRUE(m.server.Proc().WaitForStderr("Shutting down server...", 5s));
  auto draining = m.Readiness();
  EXPECT_EQ(draining.first, 503);
  EXPECT_EQ(draining.second["draining"], "DOWN");
  EXPECT_EQ(m.Probe("/health/live").status, 200);
  ASSERT_TRUE(busy.Send("{}"));
  auto reply = busy.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(m.server.Proc().Wait(13s), 0) << m.server.Proc().Stderr();
}

// With a drain delay, a stop turns not ready at once and goes on serving,
// keep-alive included, for the delay; then the public listener closes, and
// the probes answer until the process ends.
TEST(Management, AStopServesForTheDrainDelayWhileNotReady) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  std::vector<std::string> env = DatabaseEnv(*cfg);
  env.push_back("SERVER_DRAIN_DELAY=2s");
  Managed m(env);
  ASSERT_TRUE(m.ready) << m.server.Proc().Stderr();
  ASSERT_TRUE(m.BecomesReady(200));
  Connection kept(m.server.Port());
  ASSERT_TRUE(kept.Send(RequestText("GET", "/health")));
  ASSERT_TRUE(kept.Read());

  m.server.Proc().Signal(SIGTERM);
  ASSERT_TRUE(m.server.Proc().WaitForStderr("Shutting down server...", 5s));
  auto draining = m.Readiness();
  EXPECT_EQ(draining.first, 503);
  EXPECT_EQ(draining.second["draining"], "DOWN");
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto fresh = Get(m.server.Port(), "/health");
    ASSERT_TRUE(fresh) << "a new connection was refused within the drain delay";
    EXPECT_EQ(fresh->status, 200);
    ASSERT_TRUE(kept.Send(RequestText("GET", "/health")));
    auto again = kept.Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_NE(again->Header("connection"), "close");
    std::this_thread::sleep_for(100ms);
  }

  // A request under way holds the stop open past the delay.
  Connection busy(m.server.Port());
  ASSERT_TRUE(busy.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_TRUE(Eventually([&] { return !Connection(m.server.Port()).Connected(); }, 5s));
  EXPECT_EQ(m.Readiness().first, 503);
  EXPECT_EQ(m.Probe("/health/live").status, 200);
  ASSERT_TRUE(busy.Send("{}"));
  auto reply = busy.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("connection"), "close");
  EXPECT_EQ(m.server.Proc().Wait(13s), 0) << m.server.Proc().Stderr();
}

TEST(Management, RequestIDsAreTakenOrMadeAndEchoed) {
  Managed m;
  ASSERT_TRUE(m.ready) << m.server.Proc().Stderr();
  const std::regex made("[0-9a-f]{16}");
  struct Case {
    std::optional<std::string> sent;
    bool kept;
  };
  const std::string longest(64, 'a');
  const std::vector<Case> cases = {
      {"abc-DEF_1.2", true}, {longest, true}, {longest + "a", false}, {"two words", false}, {"semi;colon", false},
      {"ünïcode", false},    {"", false},     {std::nullopt, false},
  };
  std::set<std::string> madeIDs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.value_or("(no header)"));
    std::string header = c.sent ? "X-Request-ID: " + *c.sent + "\r\n" : "";
    auto reply = Exchange(m.server.Port(), RequestText("GET", "/health", "", header));
    ASSERT_TRUE(reply);
    std::string echoed = reply->Header("x-request-id").value_or("");
    if (c.kept) {
      EXPECT_EQ(echoed, *c.sent);
    } else {
      EXPECT_TRUE(std::regex_match(echoed, made)) << echoed;
      madeIDs.insert(echoed);
    }
    // The request log line ends with it.
    EXPECT_TRUE(m.server.Proc().WaitForStdout("| " + echoed + "\n", 2s)) << m.server.Proc().Stdout();
  }
  EXPECT_EQ(madeIDs.size(), 6u);
}

// Sign-in events count where they happen: a lockout, each refused token by
// its reason.
TEST(Management, CountsLockoutsAndRefusedTokens) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  Managed m(DatabaseEnv(*cfg) + SignInEnv("metrics-test-secret") +
            std::vector<std::string>{"AUTH_LOGIN_MAX_FAILURES=2"});
  ASSERT_TRUE(m.ready) << m.server.Proc().Stderr();
  auto send = [&](std::string_view method, std::string_view target, std::string_view body, const std::string& headers) {
    auto reply = Exchange(m.server.Port(), RequestText(method, target, body, headers));
    return reply ? reply->status : 0;
  };
  const std::string json = "Content-Type: application/json\r\n";
  const std::string wrong = R"({"email":"nobody@metrics.test","password":"Wrong-Passw0rd"})";
  EXPECT_EQ(send("POST", "/api/v1/public/auth/login", wrong, json), 401);
  EXPECT_EQ(send("POST", "/api/v1/public/auth/login", wrong, json), 401);
  EXPECT_EQ(send("POST", "/api/v1/public/auth/login", wrong, json), 429);
  const std::string guarded = "/api/v1/restricted/product-description/get-product-description";
  EXPECT_EQ(send("GET", guarded, "", ""), 401);
  EXPECT_EQ(send("GET", guarded, "", "Authorization: Basic abc\r\n"), 401);
  EXPECT_EQ(send("GET", guarded, "", "Authorization: Bearer not.a.token\r\n"), 401);
  EXPECT_EQ(send("GET", guarded, "", "Authorization: Bearer not.a.token\r\n"), 401);
  std::string expired = jwt::Sign(jwt::Algorithm::HS256, R"({"user_id":1,"exp":1})", SigningKey("metrics-test-secret"));
  EXPECT_EQ(send("GET", guarded, "", "Authorization: Bearer " + expired + "\r\n"), 401);
  EXPECT_EQ(send("POST", "/api/v1/public/auth/refresh", "", ""), 400);
  EXPECT_EQ(send("POST", "/api/v1/public/auth/refresh", "", "Cookie: refresh_token=unknown\r\n"), 401);

  std::string scrape = m.Probe("/metrics").body;
  for (
      std::string_view line : {
          "korvo_login_lockouts_total 1",
          // Each check of a password ran on the password pool, which is idle again.
          "korvo_bcrypt_duration_seconds_count 2",
          R"(korvo_blocking_workers_busy{pool="passwords"} 0)",
          R"(korvo_blocking_queued{pool="passwords"} 0)",
          R"(korvo_blocking_refused_total{pool="passwords"} 0)",
          R"(korvo_blocking_refused_total{pool="google"} 0)",
          R"(korvo_blocking_refused_total{pool="translation"} 0)",
          "korvo_tokens_issued_total 0",
          R"(korvo_tokens_refused_total{token="access",reason="missing"} 1)",
          R"(korvo_tokens_refused_total{token="access",reason="malformed"} 1)",
          R"(korvo_tokens_refused_total{token="access",reason="invalid"} 2)",
          R"(korvo_tokens_refused_total{token="access",reason="expired"} 1)",
          R"(korvo_tokens_refused_total{token="refresh",reason="missing"} 1)",
          R"(korvo_tokens_refused_total{token="refresh",reason="invalid"} 1)",
          // Each answer under its exact code: the lockout's 429 apart from the 401s.
          R"(korvo_http_requests_total{route="/api/v1/public/auth/login",method="POST",code="401"} 2)",
          R"(korvo_http_requests_total{route="/api/v1/public/auth/login",method="POST",code="429"} 1)",
          R"(korvo_http_requests_total{route="/api/v1/public/auth/refresh",method="POST",code="400"} 1)",
          R"(korvo_http_requests_total{route="/api/v1/public/auth/refresh",method="POST",code="401"} 1)",
          // The guard answers before its route, which still names the request.
          R"(korvo_http_requests_total{route="/api/v1/restricted/product-description/get-product-description",method="GET",code="401"} 5)",
      }) {
    EXPECT_NE(scrape.find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n" << scrape;
  }
}

// The README's table of series names exactly the families that /metrics
// declares, no more and no fewer.
TEST(Management, TheReadmeListsEverySeriesOfTheScrape) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  Managed m(DatabaseEnv(*cfg));
  ASSERT_TRUE(m.ready) << m.server.Proc().Stderr();
  std::set<std::string> scraped;
  const std::string scrape = m.Probe("/metrics").body;
  const std::regex family("^# TYPE (\\S+) ", std::regex::multiline);
  for (auto it = std::sregex_iterator(scrape.begin(), scrape.end(), family); it != std::sregex_iterator(); ++it) {
    scraped.insert((*it)[1]);
  }
  std::set<std::string> listed;
  const std::string readme = ReadFile(SourcePath("README.md"));
  const std::regex row("^\\| `(korvo_[a-z_]+)[{`]", std::regex::multiline);
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), row); it != std::sregex_iterator(); ++it) {
    listed.insert((*it)[1]);
  }
  EXPECT_FALSE(scraped.empty());
  EXPECT_EQ(listed, scraped);
}

// The outbox counts what it stores, sends and tries again: a registration's
// mail to the test mail server is sent, one to a port where nothing listens
// is retried, and what is left is pending.
TEST(Management, CountsTheMailOfTheOutbox) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  struct Case {
    std::vector<std::string> mail;
    std::vector<std::string> counted;  // lines of the scrape
    bool retried;
  };
  const std::vector<Case> cases = {
      {MailEnv(), {"korvo_mail_stored_total 1", "korvo_mail_sent_total 1", "korvo_mail_pending 0"}, false},
      {{"EMAIL_ENABLED=true", "EMAIL_SMTP_HOST=127.0.0.1", "EMAIL_SMTP_PORT=" + std::to_string(FreePort()),
        "EMAIL_ADMIN=admin@shop.test", "EMAIL_FROM=noreply@shop.test", "EMAIL_RETRY_MIN_DELAY=100ms",
        "EMAIL_RETRY_MAX_DELAY=100ms", "EMAIL_OUTBOX_INTERVAL=50ms"},
       {"korvo_mail_stored_total 1", "korvo_mail_sent_total 0", "korvo_mail_pending 1"},
       true},
  };
  testdb::InitDatabaseFromEnv();
  // The outbox table is there once a server with e-mail has started.
  auto wipe = [] {
    (void)testdb::Exec(*testdb::DB(), "DELETE FROM korvo_mail_outbox");
    (void)testdb::Exec(*testdb::DB(), "DELETE FROM korvo_customers WHERE email = 'counted@metrics.test'");
  };
  for (const Case& c : cases) {
    wipe();
    Managed m(DatabaseEnv(*cfg) + SignInEnv("metrics-test-secret") + c.mail);
    ASSERT_TRUE(m.ready) << m.server.Proc().Stderr();
    auto reply = Exchange(m.server.Port(), RequestText("POST", "/api/v1/public/auth/register",
                                                       R"({"email":"counted@metrics.test","password":"Correct1Horse",)"
                                                       R"("confirm_password":"Correct1Horse","first_name":"Co",)"
                                                       R"("last_name":"Unt"})",
                                                       "Content-Type: application/json\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201) << reply->body;
    auto counted = [&](const std::string& scrape) {
      bool none = scrape.find("\nkorvo_mail_retried_total 0\n") != std::string::npos;
      return none != c.retried && std::all_of(c.counted.begin(), c.counted.end(), [&](const std::string& line) {
               return scrape.find("\n" + line + "\n") != std::string::npos;
             });
    };
    std::string scrape;
    EXPECT_TRUE(Eventually([&] { return counted(scrape = m.Probe("/metrics").body); }, 5s)) << scrape;
    EXPECT_EQ(m.server.Stop(), 0);
  }
  wipe();
}

// Every line on both outputs is one JSON object; the request's line has its
// fields, and a line written while the request ran carries its id.
TEST(Management, JSONLogLinesParse) {
  // No database: the reset request logs its failure.
  Managed m({"LOG_FORMAT=json"});
  ASSERT_TRUE(m.ready) << m.server.Proc().Stderr();
  auto reply = Exchange(m.server.Port(), RequestText("GET", "/health", "", "X-Request-ID: json-1\r\n"));
  ASSERT_TRUE(reply);
  reply =
      Exchange(m.server.Port(), RequestText("POST", "/api/v1/public/auth/forgot-password", R"({"email":"a@b.test"})",
                                            "Content-Type: application/json\r\nX-Request-ID: json-2\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(m.server.Stop(), 0);

  std::vector<json> entries;
  for (const std::string& text : {m.server.Proc().Stdout(), m.server.Proc().Stderr()}) {
    for (const std::string& line : lines(text)) {
      json entry = json::parse(line, nullptr, false);
      EXPECT_TRUE(entry.is_object() && entry["time"].is_string() && entry["level"].is_string() &&
                  entry["message"].is_string())
          << line;
      if (entry.is_object()) entries.push_back(entry);
    }
  }
  const std::regex rfc3339Millis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))");
  bool requestLine = false, requestScoped = false;
  for (const json& e : entries) {
    EXPECT_TRUE(std::regex_match(e["time"].get<std::string>(), rfc3339Millis)) << e.dump();
    if (e["message"] == "request" && e.value("request_id", "") == "json-1") {
      requestLine = true;
      EXPECT_EQ(e["method"], "GET");
      EXPECT_EQ(e["route"], "/health");
      EXPECT_EQ(e["path"], "/health");
      EXPECT_EQ(e["client"], "127.0.0.1");
      // Numbers, for log pipelines to compare and sum.
      EXPECT_TRUE(e["status"].is_number_integer() && e["status"] == 200) << e.dump();
      EXPECT_TRUE(e["bytes"].is_number_integer() && e["bytes"] == 57) << e.dump();  // the default health body
      EXPECT_TRUE(e["duration_ms"].is_number() && e["duration_ms"].get<double>() >= 0) << e.dump();
    }
    if (e["message"] != "request" && e.value("request_id", "") == "json-2") requestScoped = true;
  }
  EXPECT_TRUE(requestLine) << m.server.Proc().Stdout();
  EXPECT_TRUE(requestScoped) << m.server.Proc().Stderr();
}

}  // namespace
}  // namespace korvo::e2e
