// The servers a pool opens its connections to: DB_HOST:DB_PORT first, then
// the DB_FALLBACK_HOSTS in their order.
//
// Each new connection goes to the first server that answers, so the pool
// comes back to the first one as soon as it answers again; a connection to a
// fallback is retired after kFallbackLifetime so that this happens under a
// steady load too. A server that failed to answer is passed over for
// kRetryAfter, after which one opening tries it again, so that while it is
// down openings do not each wait on it; when every other server fails too,
// it is tried all the same.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "db/connection.hpp"

namespace korvo::db {

struct ServerAddress {
  std::string host;
  std::int64_t port = 0;
};

// "host:port", or "[v6 address]:port"; the port from 1 to 65535.
Result<ServerAddress> ParseServerAddress(std::string_view text);

class Failover {
 public:
  static constexpr auto kRetryAfter = std::chrono::seconds(1);
  static constexpr auto kFallbackLifetime = std::chrono::seconds(3);

  // Fallback entries that are not host:port are logged and left out.
  explicit Failover(const config::DatabaseConfig& cfg);

  Result<std::unique_ptr<Connection>> Open();
  // Whether the latest connection opened went to a fallback server.
  bool OnFallback() const { return onFallback_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Target {
    ServerAddress address;
    // 0 while the server answers; else until when it is passed over.
    std::atomic<Clock::rep> passUntil{0};
  };

  // Whether this opening tries the target now; claims the retry of a server
  // that failed, so that only one opening waits on it.
  static bool due(Target& target, Clock::rep now);
  Result<std::unique_ptr<Connection>> openAt(Target& target, bool fallback);

  config::DatabaseConfig cfg_;
  std::deque<Target> targets_;
  std::atomic<bool> onFallback_{false};
};

}  // namespace korvo::db
