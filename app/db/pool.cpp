/*
 * Shares a bounded set of connections among concurrent callers. Acquire takes an idle connection,
 * reserves a place to open one, or queues; Release hands its connection to the first waiter or
 * makes it idle. The state is guarded by mu_, while opening, probing and closing happen outside
 * it. open_ counts places, including the opening_ ones whose connection is still being made.
 * Waiters queue only while nothing is idle and no place is free, so idle connections and waiters
 * do not exist together.
 */
#include "db/pool.hpp"

#include <algorithm>

#include "db/metrics.hpp"
#include "utils/fiber/fiber.hpp"

namespace korvo::db {

const Error ErrAbandoned("database: the wait for a connection was abandoned");

// Lives on the stack of await, while waiters_ holds a plain pointer to it.
struct Pool::Waiter {
  fiber::Signal signal;
  // Handed over by Release; nullptr when a place was kept for the waiter to
  // open a connection in.
  std::unique_ptr<Connection> conn;
};

Pool::Pool(PoolLimits limits, Connector connect, const Metrics& families)
    : limits_(limits), connect_(std::move(connect)), metrics_(families) {
  // Negative limits become 0, which for maxOpen and maxWaiting means no limit but for maxIdle
  // means none kept.
  limits_.maxIdle = std::max<std::int64_t>(limits_.maxIdle, 0);
  limits_.maxOpen = std::max<std::int64_t>(limits_.maxOpen, 0);
  limits_.maxWaiting = std::max<std::int64_t>(limits_.maxWaiting, 0);
  if (limits_.maxOpen > 0) limits_.maxIdle = std::min(limits_.maxIdle, limits_.maxOpen);
  // Started last, because reap reads the limits adjusted above.
  reaper_ = std::jthread([this](std::stop_token stop) { reap(stop); });
}

Pool::~Pool() = default;

Result<std::unique_ptr<Connection>> Pool::Acquire() {
  // Taken before the loop, so the observed wait includes rounds spent on stale connections and the
  // time to open a new one.
  const Clock::time_point start = Clock::now();
  while (true) {
    auto taken = takeOrReserve();
    if (!taken) return taken;
    std::unique_ptr<Connection> conn = std::move(*taken);
    // A null connection is a place reserved for this caller, which openReserved must use or give
    // back.
    if (!conn) {
      auto opened = openReserved();
      if (opened) metrics_.dbWait.Observe(Clock::now() - start);
      return opened;
    }
    // Checked outside the lock: a liveness probe is a system call.
    if (!expired(*conn, Clock::now()) && conn->Sound()) {
      metrics_.dbWait.Observe(Clock::now() - start);
      return conn;
    }
    discard(std::move(conn));
  }
}

Pool::Stats Pool::Now() const {
  sync::MutexLock lock(mu_);
  auto idle = static_cast<std::int64_t>(idle_.size());
  // With 10 open, 2 of them still opening, and 3 idle, 5 are in use.
  return Stats{open_, idle, open_ - opening_ - idle, static_cast<std::int64_t>(waiters_.size())};
}

void Pool::Release(std::unique_ptr<Connection> conn, bool broken) {
  Clock::time_point now = Clock::now();
  if (broken || expired(*conn, now)) return discard(std::move(conn));
  Waiter* waiter;
  {
    sync::MutexLock lock(mu_);
    if (waiters_.empty()) {
      idle_.push_back(Idle{std::move(conn), now});
      return;
    }
    waiter = serve(std::move(conn));
  }
  wake(waiter);
}

// Success with nullptr means a place was reserved, already counted in open_ and opening_.
Result<std::unique_ptr<Connection>> Pool::takeOrReserve() {
  sync::MutexLock lock(mu_);
  std::optional<Clock::time_point> deadline;
  if (limits_.maxWait > Clock::duration::zero()) deadline = Clock::now() + limits_.maxWait;
  while (idle_.empty()) {
    if (roomToOpen()) {
      ++open_;
      ++opening_;
      return nullptr;
    }
    if (limits_.maxWaiting > 0 && static_cast<std::int64_t>(waiters_.size()) >= limits_.maxWaiting) {
      return errors::Fail(
          Error::Wrap("database: too many statements waiting for a connection: %w", errors::ErrOverloaded));
    }
    std::optional<Clock::time_point> until = deadline;
    // Only a wait with a time limit ends when the fiber is interrupted: one
    // without a limit is made an hour long, and waits again after it.
    if (!until && fiber::Active()) until = Clock::now() + std::chrono::hours(1);
    if (auto handed = await(until)) return std::move(*handed);
    if (fiber::Interrupted()) return errors::Fail(ErrAbandoned);
    if (deadline && Clock::now() >= *deadline) {
      return errors::Fail(Error::Wrap("database: no connection came free in time: %w", errors::ErrOverloaded));
    }
  }
  // Takes the most recently released, so the surplus gathers at the front, where reap looks for
  // it.
  std::unique_ptr<Connection> conn = std::move(idle_.back().conn);
  idle_.pop_back();
  return conn;
}

// Called with mu_ held and returns with it held, but releases it during the wait. nullopt means
// the time ran out; a contained nullptr means a place to open in.
std::optional<std::unique_ptr<Connection>> Pool::await(std::optional<Clock::time_point> until) {
  Waiter self;
  waiters_.push_back(&self);
  ++waiting_;
  mu_.Unlock();
  bool served = true;
  if (until) {
    served = self.signal.WaitUntil(*until);
  } else {
    self.signal.Wait();
  }
  mu_.Lock();
  --waiting_;
  if (!served) {
    // Still being in the list proves that nobody has served this waiter.
    if (auto it = std::find(waiters_.begin(), waiters_.end(), &self); it != waiters_.end()) {
      waiters_.erase(it);
      return std::nullopt;
    }
    // Served just as its time ran out: the wake-up is on its way.
    mu_.Unlock();
    // wake still holds a pointer to self, so returning before its Notify would leave that pointer
    // dangling.
    self.signal.Wait();
    mu_.Lock();
  }
  return std::move(self.conn);
}

bool Pool::roomToOpen() const { return limits_.maxOpen == 0 || open_ < limits_.maxOpen; }

Result<std::unique_ptr<Connection>> Pool::openReserved() {
  auto conn = connect_();
  (conn ? metrics_.dbConnectionsOpened : metrics_.dbConnectionsFailed).Inc();
  Waiter* waiter = nullptr;
  {
    sync::MutexLock lock(mu_);
    // On failure freed passes the place to a waiter, counting it as opening again, or gives it up.
    --opening_;
    if (!conn) waiter = freed();
  }
  wake(waiter);
  return conn;
}

void Pool::discard(std::unique_ptr<Connection> conn) {
  // Closed before the place is freed, so a successor does not push the connections past maxOpen.
  conn.reset();
  Waiter* waiter;
  {
    sync::MutexLock lock(mu_);
    waiter = freed();
  }
  wake(waiter);
}

Pool::Waiter* Pool::freed() {
  if (waiters_.empty()) {
    --open_;
    return nullptr;
  }
  // The place changes hands, so open_ stays as it is; the waiter opens its own connection there.
  ++opening_;
  return serve(nullptr);
}

// Needs mu_ held and a waiter in the queue. The caller calls wake after unlocking, as the woken
// waiter wants mu_ at once.
Pool::Waiter* Pool::serve(std::unique_ptr<Connection> conn) {
  Waiter* waiter = waiters_.front();
  waiters_.pop_front();
  waiter->conn = std::move(conn);
  return waiter;
}

void Pool::wake(Waiter* waiter) {
  if (waiter) waiter->signal.Notify();
}

// RetireAt applies even when maxLifetime is 0 and sets no age limit.
bool Pool::expired(const Connection& conn, Clock::time_point now) const {
  return now >= conn.RetireAt() ||
         (limits_.maxLifetime > std::chrono::nanoseconds::zero() && now - conn.OpenedAt() >= limits_.maxLifetime);
}

void Pool::reap(std::stop_token stop) {
  sync::MutexLock lock(mu_);
  while (!lock.WaitFor(reaperWake_, stop, limits_.idleGrace, [] { return false; }) && !stop.stop_requested()) {
    Clock::time_point now = Clock::now();
    std::vector<Idle> closing;
    // Expired ones move to the front and the rest keep their order by since. With maxIdle 2 and
    // five idle, one expired, up to two more go, if idle for the whole grace.
    auto aged = std::stable_partition(idle_.begin(), idle_.end(), [&](const Idle& i) { return expired(*i.conn, now); });
    // The least recently used come first: the surplus that sat out a whole
    // grace is what the load no longer needs.
    auto keepFrom = aged;
    while (idle_.end() - keepFrom > limits_.maxIdle && now - keepFrom->since >= limits_.idleGrace) ++keepFrom;
    std::move(idle_.begin(), keepFrom, std::back_inserter(closing));
    idle_.erase(idle_.begin(), keepFrom);
    if (closing.empty()) continue;
    // Nobody waits while connections are idle: the places just go.
    open_ -= static_cast<std::int64_t>(closing.size());
    // Closing talks to the server: not under the lock.
    lock.Unlock();
    closing.clear();
    lock.Lock();
  }
}

}  // namespace korvo::db
