// The built binary's database work as its management port shows it: after a
// quiet spell has shrunk the pool to MaxIdleConns, a load of many clients
// makes it grow within the load's first second, and a steady load then opens
// almost no connection; the language list costs one statement a request,
// whatever sources name the request's language.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>

#include <cctype>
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

// Keep-alive connections, each asking for target again as soon as it has
// its answer, until stopped; counts the 200 answers. Like a load generator
// (and unlike a thread per connection), two threads drive them all from a
// poll loop, so the load is as even as a real client's.
class Load {
 public:
  Load(std::uint16_t port, int connections, std::string_view target) : request_(RequestText("GET", target)) {
    for (int t = 0; t < 2; ++t) {
      threads_.emplace_back([this, port, n = connections / 2 + (t == 0 ? connections % 2 : 0)] { drive(port, n); });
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
  struct Client {
    int fd;
    std::string in;
  };

  void drive(std::uint16_t port, int n) {
    std::vector<Client> clients;
    std::vector<pollfd> polls;
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !send(fd)) {
        ::close(fd);
        continue;
      }
      clients.push_back({fd, {}});
      polls.push_back({fd, POLLIN, 0});
    }
    char buf[16384];
    while (!stop_ && !clients.empty()) {
      if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (size_t i = 0; i < clients.size(); ++i) {
        if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::recv(clients[i].fd, buf, sizeof buf, 0);
        if (got <= 0) {
          polls[i].fd = -1;  // closed: no more of its requests
          continue;
        }
        clients[i].in.append(buf, static_cast<size_t>(got));
        if (auto status = complete(clients[i].in)) {
          if (*status == 200) ++answered_;
          if (!send(clients[i].fd)) polls[i].fd = -1;
        }
      }
    }
    for (const Client& c : clients) ::close(c.fd);
  }

  bool send(int fd) const {
    return ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL) == ssize_t(request_.size());
  }

  // The status of the reply at the start of in once it is whole, which is
  // then taken off in.
  static std::optional<int> complete(std::string& in) {
    size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos) return std::nullopt;
    std::string lower = in.substr(0, head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    size_t length = 0;
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 17));
    }
    if (in.size() < head + 4 + length) return std::nullopt;
    int status = std::stoi(in.substr(9, 3));
    in.erase(0, head + 4 + length);
    return status;
  }

  std::string request_;
  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0};
  std::vector<std::thread> threads_;
};

constexpr std::string_view kOpen = R"(korvo_db_pool_connections{state="open"})";
constexpr std::string_view kOpened = "korvo_db_connections_opened_total";

TEST(DatabasePool, GrowsToTheLoadInItsFirstSecondAndThenOpensAlmostNothing) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  constexpr int kMaxIdle = 10, kClients = 64;
  TempDir dir;
  std::uint16_t management = FreePort();
  Server server(dir,
                DatabaseEnv(*cfg) + std::vector<std::string>{"MANAGEMENT_ADDR=127.0.0.1:" + std::to_string(management),
                                                             "MaxIdleConns=" + std::to_string(kMaxIdle)});
  ASSERT_TRUE(server.Ready() && WaitForPort(management, server.Proc(), 10s)) << server.Proc().Stderr();
  auto metrics = [&] {
    auto reply = Get(management, "/metrics");
    return reply && reply->status == 200 ? reply->body : std::string();
  };

  // A first load, then a quiet spell that shrinks the pool to MaxIdleConns
  // (the default, set here so that the figures below follow from it).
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
  // Some seconds more of quiet, as between two loads.
  std::this_thread::sleep_for(3s);

  // The load's first second: the pool grows well beyond what the quiet
  // spell left, as many clients wait for a connection at once.
  Load load(server.Port(), kClients, "/api/v1/langs");
  double most = 0;
  for (auto until = Clock::now() + 1s; Clock::now() < until;) {
    most = std::max(most, sample(metrics(), kOpen));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(most, 2 * kMaxIdle) << "the pool did not grow to the load: " << most << " connections at most";

  // The steady load after it opens no connection per request: fewer in
  // three seconds than the load has clients, whereas a pool that opened per
  // request would open some on a good share of the thousands of requests.
  // Opens are counted against the clients, not the requests: a pool that
  // keeps its connections opens only for a passing peak beyond what the last
  // half second used, which follows time rather than requests, so a ratio to
  // the requests answered would measure the machine's speed.
  std::string before = metrics();
  long answeredBefore = load.Answered();
  std::this_thread::sleep_for(3s);
  std::string after = metrics();
  long answered = load.Answered() - answeredBefore;
  load.Stop();
  double opened = sample(after, kOpened) - sample(before, kOpened);
  ASSERT_GT(answered, 10 * kClients) << "too few requests answered to count";
  EXPECT_LT(opened, kClients) << opened << " connections opened for " << answered << " requests";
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
  Server server(
      dir, DatabaseEnv(*cfg) + std::vector<std::string>{"MANAGEMENT_ADDR=127.0.0.1:" + std::to_string(management)});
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
