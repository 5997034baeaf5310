#include "db/pool.hpp"

#include <algorithm>

namespace korvo::db {

Pool::Pool(PoolLimits limits, Connector connect) : limits_(limits), connect_(std::move(connect)) {
  limits_.maxIdle = std::max<std::int64_t>(limits_.maxIdle, 0);
  limits_.maxOpen = std::max<std::int64_t>(limits_.maxOpen, 0);
  if (limits_.maxOpen > 0) limits_.maxIdle = std::min(limits_.maxIdle, limits_.maxOpen);
}

Pool::~Pool() = default;

Result<std::unique_ptr<Connection>> Pool::Acquire() {
  while (true) {
    std::unique_ptr<Connection> conn = takeOrReserve();
    if (!conn) return openReserved();
    // Checked outside the lock: a liveness probe is a system call.
    if (!expired(*conn) && conn->Sound()) return conn;
    discard(std::move(conn));
  }
}

void Pool::Release(std::unique_ptr<Connection> conn, bool broken) {
  if (broken || expired(*conn)) return discard(std::move(conn));
  {
    std::lock_guard lock(mu_);
    // A waiting caller gets the connection even when no idle one is kept.
    if (waiting_ > 0 || static_cast<std::int64_t>(idle_.size()) < limits_.maxIdle) {
      idle_.push_back(std::move(conn));
      changed_.notify_one();
      return;
    }
  }
  discard(std::move(conn));
}

std::unique_ptr<Connection> Pool::takeOrReserve() {
  std::unique_lock lock(mu_);
  ++waiting_;
  changed_.wait(lock, [&] { return !idle_.empty() || limits_.maxOpen == 0 || open_ < limits_.maxOpen; });
  --waiting_;
  if (!idle_.empty()) {
    std::unique_ptr<Connection> conn = std::move(idle_.back());
    idle_.pop_back();
    return conn;
  }
  ++open_;
  return nullptr;
}

Result<std::unique_ptr<Connection>> Pool::openReserved() {
  auto conn = connect_();
  if (!conn) {
    std::lock_guard lock(mu_);
    --open_;
    changed_.notify_one();
  }
  return conn;
}

void Pool::discard(std::unique_ptr<Connection> conn) {
  conn.reset();
  std::lock_guard lock(mu_);
  --open_;
  changed_.notify_one();
}

bool Pool::expired(const Connection& conn) const {
  return limits_.maxLifetime > std::chrono::nanoseconds::zero() &&
         std::chrono::steady_clock::now() - conn.OpenedAt() >= limits_.maxLifetime;
}

}  // namespace korvo::db
