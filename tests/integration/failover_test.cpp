// Fallback database servers against the real test server: the first server
// is a relay in front of it that the test takes down and brings back.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "db/failover.hpp"
#include "db/mariadb.hpp"
#include "testdb.hpp"

namespace korvo::db {
namespace {

using namespace std::chrono_literals;

// Relays TCP connections from a loopback port to the test server, counting
// them; Stop closes the port and cuts every relayed connection, Start opens
// the same port again.
class Relay {
 public:
  Relay(std::string targetHost, int targetPort) : targetHost_(std::move(targetHost)), targetPort_(targetPort) {}
  ~Relay() { Stop(); }

  bool Start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = address("127.0.0.1", port_);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
      return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    stopping_ = false;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
  }

  void Stop() {
    if (listener_ < 0) return;
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    listener_ = -1;
    for (auto& t : relays_) t.join();
    relays_.clear();
  }

  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  static sockaddr_in address(const std::string& host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    return addr;
  }

  void acceptLoop() {
    while (true) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      ++accepted_;
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = address(targetHost_, targetPort_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char buf[16384];
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      while (!stopping_ && ::poll(fds, 2, 50) >= 0) {
        bool done = false;
        for (int i = 0; i < 2; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          done = done || n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n;
        }
        if (done) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  std::string targetHost_;
  int targetPort_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor, joined after it
};

TEST(Failover, ConnectionsMoveToTheFallbackAndBack) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  Relay first(cfg->Host, static_cast<int>(cfg->Port));
  ASSERT_TRUE(first.Start());

  config::DatabaseConfig pooled = *cfg;
  pooled.Host = "127.0.0.1";
  pooled.Port = first.Port();
  pooled.FallbackHosts = {"no-port", fmt::format("{}:{}", cfg->Host, cfg->Port)};
  pooled.MaxOpenConns = 1;
  auto db = newMySQLDB(pooled);
  ASSERT_TRUE(db) << db.error().Message();
  auto read = [&] {
    auto row = (*db)->First("SELECT 1");
    EXPECT_TRUE(row) << row.error().Message();
  };
  read();
  EXPECT_EQ(first.Accepted(), 1);

  // The first server goes: the next read finds the fallback at once.
  first.Stop();
  read();
  EXPECT_EQ(first.Accepted(), 1);

  // Back again: within a fallback's lifetime new connections go to it.
  ASSERT_TRUE(first.Start());
  auto deadline = std::chrono::steady_clock::now() + Failover::kFallbackLifetime + Failover::kRetryAfter + 5s;
  while (first.Accepted() == 1 && std::chrono::steady_clock::now() < deadline) {
    read();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(first.Accepted(), 2);
}

TEST(Failover, WhenNoServerAnswersTheFirstOnesErrorComesBack) {
  auto cfg = testdb::ConfigFromEnv();
  ASSERT_TRUE(cfg) << testdb::kNoServer;
  Relay closed(cfg->Host, static_cast<int>(cfg->Port));
  ASSERT_TRUE(closed.Start());
  int port = closed.Port();
  closed.Stop();

  config::DatabaseConfig pooled = *cfg;
  pooled.Host = "127.0.0.1";
  pooled.Port = port;
  pooled.FallbackHosts = {fmt::format("127.0.0.1:{}", port)};
  auto db = newMySQLDB(pooled);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message().rfind("failed to connect to database: Can't connect to server on '127.0.0.1'", 0), 0u)
      << db.error().Message();
}

}  // namespace
}  // namespace korvo::db
