// The built binary's database work as its management port shows it: after a
// quiet spell has shrunk the pool to MaxIdleConns, a load of many clients
// makes it grow within the load's first second, and a steady load then opens
// almost no connection; the language list costs one statement a request,
// whatever sources name the request's language.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include "../support/testdb.hpp"
#include "database_suite.hpp"
#include "db/mariadb.hpp"
#include "harness.hpp"

namespace korvo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The value of the first sample of series in a /metrics text; -1 when absent.
double sample(const std::string& text, std::string_view series) {
  std::string head = std::string(series) + " ";
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    return std::stod(text.substr(at + head.size(), text.find('\n', at) - at - head.size()));
  }
  return -1;
}

// Clients on keep-alive connections, each asking for target again as soon
// as it has its answer, until stopped; counts the 200 answers.
class Load {
 public:
  Load(std::uint16_t port, int clients, std::string target) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, port, target] {
        Connection conn(port);
        while (!stop_ && conn.Connected()) {
          if (!conn.Send(RequestText("GET", target))) break;
          auto reply = conn.Read();
          if (!reply) break;
          if (reply->status == 200) ++answered_;
        }
      });
    }
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  long Answered() const { return answered_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0};
  std::vector<std::thread> threads_;
};

constexpr std::string_view kOpen = R"(korvo_db_pool_connections{state="open"})";
constexpr std::string_view kOpened = "korvo_db_connections_opened_total";

TEST(DatabasePool, GrowsToTheLoadInItsFirstSecondAndThenOpensAlmostNothing) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  constexpr int kMaxIdle = 2, kClients = 24;
  TempDir dir;
  std::uint16_t management = FreePort();
  Server server(dir, DatabaseEnv(*cfg) + std::vector<std::string>{
                                             "MANAGEMENT_ADDR=127.0.0.1:" + std::to_string(management),
                                             "MaxIdleConns=" + std::to_string(kMaxIdle)});
  ASSERT_TRUE(server.Ready() && WaitForPort(management, server.Proc(), 10s)) << server.Proc().Stderr();
  auto metrics = [&] {
    auto reply = Get(management, "/metrics");
    return reply && reply->status == 200 ? reply->body : std::string();
  };

  // A first load, then a quiet spell that shrinks the pool to MaxIdleConns.
  {
    Load warm(server.Port(), kClients, "/api/v1/langs");
    std::this_thread::sleep_for(1s);
  }
  double quiet = -1;
  for (auto until = Clock::now() + 10s; Clock::now() < until && quiet != kMaxIdle;) {
    std::this_thread::sleep_for(200ms);
    quiet = sample(metrics(), kOpen);
  }
  ASSERT_EQ(quiet, kMaxIdle) << "the quiet spell did not shrink the pool";

  // The load's first second: the pool grows well beyond what the quiet
  // spell left, as many clients wait for a connection at once.
  Load load(server.Port(), kClients, "/api/v1/langs");
  double most = 0;
  for (auto until = Clock::now() + 1s; Clock::now() < until;) {
    most = std::max(most, sample(metrics(), kOpen));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(most, 4 * kMaxIdle) << "the pool did not grow to the load";

  // The steady load after it: fewer than one connection opened per 1,000
  // requests.
  std::string before = metrics();
  long answeredBefore = load.Answered();
  std::this_thread::sleep_for(3s);
  std::string after = metrics();
  long answered = load.Answered() - answeredBefore;
  load.Stop();
  double opened = sample(after, kOpened) - sample(before, kOpened);
  ASSERT_GT(answered, 1000) << "too few requests answered to count";
  EXPECT_LT(opened * 1000, answered) << opened << " connections opened for " << answered << " requests";
}

TEST(DatabaseStatements, TheLanguageListCostsOneStatementARequest) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  auto db = db::NewMySQLDB(*cfg, support::Families());
  ASSERT_TRUE(db) << db.error().Message();
  auto seeded = testdb::SeedLocalization(**db, {{.id = 1, .iso = "en", .isDefault = true}, {2, "pl"}}, {});
  ASSERT_TRUE(seeded) << seeded.error().Message();
  TempDir dir;
  std::uint16_t management = FreePort();
  Server server(dir, DatabaseEnv(*cfg) + std::vector<std::string>{"MANAGEMENT_ADDR=127.0.0.1:" +
                                                                   std::to_string(management)});
  ASSERT_TRUE(server.Ready() && WaitForPort(management, server.Proc(), 10s)) << server.Proc().Stderr();
  auto statements = [&] {
    auto reply = Get(management, "/metrics");
    return reply ? sample(reply->body, "korvo_db_statement_duration_seconds_count") : -1;
  };

  struct Case {
    std::string name;
    std::string query;
    std::string headers;
  };
  // Before, each source that named no language cost a statement of its own.
  const std::vector<Case> cases = {
      {"no hints: the default", "", ""},
      {"by query", "?lang_id=2", ""},
      {"by header", "", "Accept-Language: pl\r\n"},
      {"every source names nothing", "?lang_id=77", "Cookie: lang_id=78\r\nAccept-Language: xx\r\n"},
  };
  // The start-up's own statements are over once the count stands still.
  for (double seen = -2, now = statements(); seen != now; now = statements()) {
    seen = now;
    std::this_thread::sleep_for(300ms);
  }
  constexpr int kRequests = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double before = statements();
    for (int i = 0; i < kRequests; ++i) {
      auto reply = Exchange(server.Port(), RequestText("GET", "/api/v1/langs" + c.query, "", c.headers));
      ASSERT_TRUE(reply && reply->status == 200);
      EXPECT_NE(reply->body.find(R"("iso_code":"pl")"), std::string::npos) << reply->body;
    }
    EXPECT_EQ(statements() - before, kRequests);
  }
}

}  // namespace
}  // namespace korvo::e2e
