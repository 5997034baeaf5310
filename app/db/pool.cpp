#include "db/pool.hpp"

#include <algorithm>

namespace korvo::db {

Pool::Pool(PoolLimits limits, Connector connect) : limits_(limits), connect_(std::move(connect)) {
  limits_.maxIdle = std::max<std::int64_t>(limits_.maxIdle, 0);
  limits_.maxOpen = std::max<std::int64_t>(limits_.maxOpen, 0);
  if (limits_.maxOpen > 0) limits_.maxIdle = std::min(limits_.maxIdle, limits_.maxOpen);
  reaper_ = std::jthread([this](std::stop_token stop) { reap(stop); });
}

Pool::~Pool() = default;

Result<std::unique_ptr<Connection>> Pool::Acquire() {
  while (true) {
    std::unique_ptr<Connection> conn = takeOrReserve();
    if (!conn) return openReserved();
    // Checked outside the lock: a liveness probe is a system call.
    if (!expired(*conn, Clock::now()) && conn->Sound()) return conn;
    discard(std::move(conn));
  }
}

void Pool::Release(std::unique_ptr<Connection> conn, bool broken) {
  Clock::time_point now = Clock::now();
  if (broken || expired(*conn, now)) return discard(std::move(conn));
  std::lock_guard lock(mu_);
  idle_.push_back(Idle{std::move(conn), now});
  changed_.notify_one();
}

std::unique_ptr<Connection> Pool::takeOrReserve() {
  std::unique_lock lock(mu_);
  // A connection in use is likely to come back before a new one would be
  // open; waiting for it that long keeps the pool at the size the load needs.
  const Clock::time_point patience = Clock::now() + openCost_;
  while (idle_.empty()) {
    bool inUse = open_ - opening_ - static_cast<std::int64_t>(idle_.size()) > 0;
    if (roomToOpen() && (!inUse || Clock::now() >= patience)) {
      ++open_;
      ++opening_;
      return nullptr;
    }
    if (roomToOpen()) {
      changed_.wait_until(lock, patience);
    } else {
      changed_.wait(lock);
    }
  }
  std::unique_ptr<Connection> conn = std::move(idle_.back().conn);
  idle_.pop_back();
  return conn;
}

bool Pool::roomToOpen() const { return limits_.maxOpen == 0 || open_ < limits_.maxOpen; }

Result<std::unique_ptr<Connection>> Pool::openReserved() {
  Clock::time_point start = Clock::now();
  auto conn = connect_();
  std::lock_guard lock(mu_);
  --opening_;
  if (conn) {
    openCost_ = (openCost_ * 7 + (Clock::now() - start)) / 8;
  } else {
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

bool Pool::expired(const Connection& conn, Clock::time_point now) const {
  return now >= conn.RetireAt() ||
         (limits_.maxLifetime > std::chrono::nanoseconds::zero() && now - conn.OpenedAt() >= limits_.maxLifetime);
}

void Pool::reap(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!reaperWake_.wait_for(lock, stop, limits_.idleGrace, [] { return false; }) && !stop.stop_requested()) {
    Clock::time_point now = Clock::now();
    std::vector<Idle> closing;
    auto aged = std::stable_partition(idle_.begin(), idle_.end(), [&](const Idle& i) { return expired(*i.conn, now); });
    // The least recently used come first: the surplus that sat out a whole
    // grace is what the load no longer needs.
    auto keepFrom = aged;
    while (idle_.end() - keepFrom > limits_.maxIdle && now - keepFrom->since >= limits_.idleGrace) ++keepFrom;
    std::move(idle_.begin(), keepFrom, std::back_inserter(closing));
    idle_.erase(idle_.begin(), keepFrom);
    if (closing.empty()) continue;
    open_ -= static_cast<std::int64_t>(closing.size());
    changed_.notify_all();
    // Closing talks to the server: not under the lock.
    lock.unlock();
    closing.clear();
    lock.lock();
  }
}

}  // namespace korvo::db
