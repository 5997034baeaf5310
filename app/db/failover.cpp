/*
 * Opens each database connection at the first configured server that answers. Open walks the
 * targets in order, sets aside those that due refuses, and returns to these only when the others
 * gave nothing. openAt writes the outcome into the target's atomic passUntil, which due reads, so
 * concurrent openings share it without a lock.
 */
#include "db/failover.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "config/address.hpp"
#include "utils/log/log.hpp"

namespace korvo::db {
namespace {

// An IPv6 host gets brackets to keep its colons apart from the port's: "::1" with 3306 gives
// "[::1]:3306".
std::string describe(const ServerAddress& a) {
  return a.host.find(':') == std::string::npos ? fmt::format("{}:{}", a.host, a.port)
                                               : fmt::format("[{}]:{}", a.host, a.port);
}

}  // namespace

Result<ServerAddress> ParseServerAddress(std::string_view text) {
  auto parsed = config::ParseHostPort(text);
  if (!parsed) return errors::Fail(Error(fmt::format("database server \"{}\": expected host:port", text)));
  return ServerAddress{std::move(parsed->host), parsed->port};
}

Failover::Failover(const config::DatabaseConfig& cfg) : cfg_(cfg) {
  // A Target holds an atomic and cannot be moved, so it is built in place in the deque. This entry
  // also means targets_ is not empty.
  targets_.emplace_back().address = ServerAddress{cfg.Host, cfg.Port};
  for (const std::string& entry : cfg.FallbackHosts) {
    auto address = ParseServerAddress(entry);
    if (!address) {
      log::Error("DB_FALLBACK_HOSTS entry left out", {{"error", address.error().Message()}});
      continue;
    }
    targets_.emplace_back().address = std::move(*address);
  }
}

bool Failover::due(Target& target, Clock::rep now) {
  Clock::rep until = target.passUntil.load();
  if (until == 0) return true;
  // With passUntil at 11.0 s, two openings at 11.2 s may both load 11.0; the one whose exchange
  // succeeds sets 12.2 and tries the server, the other passes it over.
  return now >= until && target.passUntil.compare_exchange_strong(until, now + Clock::duration(kRetryAfter).count());
}

Result<std::unique_ptr<Connection>> Failover::Open() {
  std::optional<Error> firstError;
  std::vector<Target*> passedOver;
  auto attempt = [&](Target& target) -> std::unique_ptr<Connection> {
    auto conn = openAt(target, &target != &targets_.front());
    if (conn) return std::move(*conn);
    if (!firstError) firstError = conn.error();
    return nullptr;
  };
  Clock::rep now = Clock::now().time_since_epoch().count();
  for (Target& target : targets_) {
    if (!due(target, now)) {
      passedOver.push_back(&target);
    } else if (auto conn = attempt(target)) {
      return conn;
    }
  }
  for (Target* target : passedOver) {
    if (auto conn = attempt(*target)) return conn;
  }
  // Set by now: there is at least one target, and those passed over in the first loop were
  // attempted in the second.
  return errors::Fail(*firstError);
}

Result<std::unique_ptr<Connection>> Failover::openAt(Target& target, bool fallback) {
  config::DatabaseConfig cfg = cfg_;
  cfg.Host = target.address.host;
  cfg.Port = target.address.port;
  auto conn = Connection::Open(cfg);
  Clock::time_point now = Clock::now();
  if (!conn) {
    // Only the change from 0 is logged, so a lasting outage gives one line, not one for each
    // retry.
    bool wasAnswering = target.passUntil.exchange((now + kRetryAfter).time_since_epoch().count()) == 0;
    // Without fallbacks the caller's own error line says it all.
    if (wasAnswering && targets_.size() > 1) {
      log::Error("database server does not answer",
                 {{"server", describe(target.address)}, {"error", conn.error().Message()}});
    }
    return conn;
  }
  if (target.passUntil.exchange(0) != 0) log::Print("database server " + describe(target.address) + " answers again");
  if (fallback) (*conn)->RetireBy(now + kFallbackLifetime);
  onFallback_.store(fallback, std::memory_order_relaxed);
  return conn;
}

}  // namespace korvo::db
