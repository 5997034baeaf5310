// A real Prometheus server (Debian's) scrapes the management port of the
// built binary every second while the test drives traffic; its query API
// must then show the values that traffic implies. The reference parser of
// python3-prometheus-client reads a scrape without an error.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "../support/testdb.hpp"
#include "database_suite.hpp"
#include "harness.hpp"

namespace korvo::e2e {
namespace {

using nlohmann::json;

// Percent-encodes a PromQL expression for the query string: `up{job="korvo"}` becomes
// `up%7Bjob%3D%22korvo%22%7D`. Escaping matters for the "+" of le="+Inf", which a query string
// would otherwise read as a space. The loop takes unsigned char because std::isalnum is undefined
// for negative values.
std::string urlEncode(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '_' || ch == '-' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// Prometheus in a directory of its own, scraping target every second.
class Prometheus {
 public:
  // The members are initialised in the order they are declared, and write() runs while the
  // arguments of process_ are evaluated, so the configuration file exists before the program
  // starts. Then ready_ waits up to 30 seconds for the port; a failed start shows in Ready(), not
  // as an exception.
  Prometheus(const std::string& program, std::uint16_t target)
      : port_(FreePort()),
        process_(write(target),
                 {"--config.file=" + (dir_.Path() / "prometheus.yml").string(),
                  "--storage.tsdb.path=" + (dir_.Path() / "data").string(),
                  "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
                 {}, program),
        ready_(WaitForPort(port_, process_, 30s)) {}
  // This body runs before the members are destroyed, so Prometheus is told to stop, and given 10
  // seconds for it, while its data directory still exists.
  ~Prometheus() {
    process_.Signal(SIGTERM);
    process_.Wait(10s);
  }

  bool Ready() const { return ready_; }
  Process& Proc() { return process_; }

  // The value of an instant query that yields one sample; nothing otherwise.
  std::optional<double> Query(std::string_view expr) {
    auto reply = Get(port_, "/api/v1/query?query=" + urlEncode(expr));
    if (!reply || reply->status != 200) return std::nullopt;
    // With exceptions switched off, a malformed body parses to a discarded value, which the
    // is_object() check below turns into nothing.
    json body = json::parse(reply->body, nullptr, false);
    if (!body.is_object() || body["status"] != "success") return std::nullopt;
    const json& result = body["data"]["result"];
    // An empty result means that no series matched; several mean that the labels leave the query
    // ambiguous. Both count as no value.
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    // Prometheus sends a sample as a pair of timestamp and text, such as [1700000000, "40"], so
    // the number has to be parsed from a string.
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  // Waits until the query yields want, for at most timeout; the last value seen.
  std::optional<double> WaitFor(std::string_view expr, double want, Millis timeout = 15s) {
    std::optional<double> seen;
    // An empty optional never equals want, so a series that is not there yet is polled again. On a
    // timeout the last value is returned, which lets the caller's EXPECT_EQ print what was there
    // instead. A counter that has already passed want uses up the whole timeout and then fails.
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      seen = Query(expr);
      if (seen == want) break;
      std::this_thread::sleep_for(250ms);
    }
    return seen;
  }

 private:
  // Returns the directory so that the call can stand as the first argument of process_ and write
  // the file on the way.
  const std::filesystem::path& write(std::uint16_t target) {
    dir_.Write("prometheus.yml", fmt::format("global:\n"
                                             "  scrape_interval: 1s\n"
                                             "  evaluation_interval: 1s\n"
                                             "scrape_configs:\n"
                                             "  - job_name: korvo\n"
                                             "    static_configs:\n"
                                             "      - targets: ['127.0.0.1:{}']\n",
                                             target));
    return dir_.Path();
  }

  // The order of these four members matters: process_ needs dir_ and port_, and ready_ needs
  // process_. Moving one changes the order of initialisation.
  TempDir dir_;
  std::uint16_t port_;
  Process process_;
  bool ready_;
};

TEST(Prometheus, ScrapesTheValuesTheTrafficImplies) {
  auto program = FindProgram("prometheus");
  if (!program) GTEST_SKIP() << "no prometheus on PATH (scripts/setup installs it)";
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;

  TempDir dir;
  std::uint16_t managementPort = FreePort();
  Server server(
      dir, DatabaseEnv(*cfg) + std::vector<std::string>{"MANAGEMENT_ADDR=127.0.0.1:" + std::to_string(managementPort)});
  ASSERT_TRUE(server.Ready() && WaitForPort(managementPort, server.Proc(), 10s)) << server.Proc().Stderr();
  Prometheus prometheus(*program, managementPort);
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Proc().Stderr();

  constexpr int kHealth = 40, kRefused = 7, kLangs = 5, kUnknownMethod = 3, kTooLarge = 2;
  for (int i = 0; i < kHealth; ++i) ASSERT_TRUE(Get(server.Port(), "/health"));
  for (int i = 0; i < kRefused; ++i) ASSERT_TRUE(Exchange(server.Port(), RequestText("POST", "/health")));
  for (int i = 0; i < kLangs; ++i) ASSERT_TRUE(Get(server.Port(), "/api/v1/langs"));
  for (int i = 0; i < kUnknownMethod; ++i) {
    auto reply = Exchange(server.Port(), RequestText("BREW", "/health"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 501);
  }
  // A declared body over the limit is refused from the head.
  for (int i = 0; i < kTooLarge; ++i) {
    auto reply = Exchange(server.Port(),
                          "POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\n"
                          "Content-Length: 999999999999\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
  }

  EXPECT_EQ(prometheus.WaitFor(R"(up{job="korvo"})", 1), 1);
  // Each count carries the exact status code.
  EXPECT_EQ(prometheus.WaitFor(R"(korvo_http_requests_total{route="/health",method="GET",code="200"})", kHealth),
            kHealth);
  // No route takes POST /health: its 405s count under no route at all.
  EXPECT_EQ(prometheus.WaitFor(R"(korvo_http_requests_total{route="none",method="POST",code="405"})", kRefused),
            kRefused);
  EXPECT_EQ(prometheus.WaitFor(R"(korvo_http_requests_total{route="/api/v1/langs",method="GET",code="200"})", kLangs),
            kLangs);
  // Answers from the head alone, before any route: an unknown method and a body too large.
  EXPECT_EQ(prometheus.WaitFor(R"(korvo_http_requests_total{route="none",method="OTHER",code="501"})", kUnknownMethod),
            kUnknownMethod);
  EXPECT_EQ(prometheus.WaitFor(R"(korvo_http_requests_total{route="none",method="POST",code="413"})", kTooLarge),
            kTooLarge);
  // Prometheus's own scrapes are seen, apart from the public traffic.
  EXPECT_EQ(
      prometheus.WaitFor(R"(korvo_management_requests_total{route="/metrics",method="GET",code="200"} > bool 1)", 1),
      1);
  EXPECT_EQ(prometheus.Query(R"(korvo_http_requests_total{route="/metrics"})"), std::nullopt);
  EXPECT_EQ(prometheus.WaitFor(R"(korvo_http_request_duration_seconds_count{route="/health"})", kHealth), kHealth);
  EXPECT_EQ(prometheus.WaitFor(R"(korvo_http_request_duration_seconds_bucket{route="/health",le="+Inf"})", kHealth),
            kHealth);
  EXPECT_EQ(prometheus.WaitFor(R"(korvo_http_request_duration_seconds_count{route="none"})", kRefused), kRefused);
  EXPECT_EQ(prometheus.WaitFor("korvo_http_requests_in_flight", 0), 0);
  // Every request was answered on a pooled connection that went back.
  EXPECT_EQ(prometheus.WaitFor(R"(korvo_db_pool_connections{state="in_use"})", 0), 0);
  EXPECT_EQ(prometheus.WaitFor(R"(korvo_db_pool_connections{state="waiting"})", 0), 0);
  auto open = prometheus.Query(R"(korvo_db_pool_connections{state="open"})");
  ASSERT_TRUE(open);
  EXPECT_GE(*open, 1);
  EXPECT_EQ(prometheus.Query(R"(korvo_db_pool_connections{state="idle"})"), open);
  EXPECT_EQ(prometheus.Query(R"(korvo_build_info{version!="",commit!=""})"), 1);
  EXPECT_EQ(prometheus.Query("korvo_db_pool_wait_seconds_count >= " + std::to_string(kLangs)).has_value(), true);

  // The reference parser reads the scrape.
  auto scrape = Get(managementPort, "/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  TempDir parsing;
  parsing.Write("metrics.txt", scrape->body);
  Process parser(parsing.Path(),
                 {"-c",
                  "import sys\n"
                  "from prometheus_client.parser import text_string_to_metric_families\n"
                  "families = list(text_string_to_metric_families(open(sys.argv[1]).read()))\n"
                  "print(len(families))\n",
                  (parsing.Path() / "metrics.txt").string()},
                 {}, "/usr/bin/python3");
  EXPECT_EQ(parser.Wait(20s), 0) << parser.Stderr();
  EXPECT_GE(std::atoi(parser.Stdout().c_str()), 20) << parser.Stdout();
  EXPECT_EQ(server.Stop(), 0) << server.Proc().Stderr();
}

}  // namespace
}  // namespace korvo::e2e
