// A pool of connections shared by all threads and fibers.
//
// At most maxOpen connections exist at once (0: no limit); a caller that
// finds them all in use waits until one comes free, for at most maxWait (0:
// no limit), and at most maxWaiting callers wait at once (0: no limit): the
// next one is refused at once. Both refusals wrap errors::ErrOverloaded. A
// fiber waits suspended (its thread serves others meanwhile), a thread
// blocks; a fiber interrupted while it waits (its client has gone, see
// fiber::Interrupt) leaves the queue at once with ErrAbandoned. Waiting
// callers queue in order of arrival and are served in that order: a released
// connection goes straight to the first in line, or is kept for the next
// caller; the place of a closed connection lets the first waiter open one. A
// caller that finds none idle opens a new one at once while there is room:
// a caller that has to wait is the sign that the pool is smaller than its
// load, so whatever size a quiet spell left, the pool reaches the
// connections the load needs within the load's first moments, and at a
// steady load, with those open, callers find one idle and nothing is opened.
// Connections left unused for idleGrace beyond the first maxIdle (0: none)
// are closed by a reaper, so maxIdle caps what is kept once the load falls.
// A connection older than maxLifetime (0: no limit) or past the retirement
// its opener set is closed instead of being used again, and so is one that
// the server has closed or that broke during a statement.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db/metrics.hpp"
#include "utils/sync/sync.hpp"

namespace korvo::db {

struct PoolLimits {
  std::int64_t maxIdle = 0;
  std::int64_t maxOpen = 0;
  std::chrono::nanoseconds maxLifetime{0};
  std::int64_t maxWaiting = 0;
  std::chrono::nanoseconds maxWait{0};
  std::chrono::nanoseconds idleGrace = std::chrono::milliseconds(500);
};

// The error of a wait given up because the waiting fiber was interrupted.
extern const Error ErrAbandoned;

class Pool {
 public:
  using Connector = std::function<Result<std::unique_ptr<Connection>>()>;
  using Clock = std::chrono::steady_clock;

  // Counts its waits and the connections it opens in families.
  Pool(PoolLimits limits, Connector connect, const Metrics& families);
  // Stops the reaper and closes the unused connections; every taken one must
  // be given back first.
  ~Pool();

  // A connection for the caller alone: the most recently used sound one, or
  // a new one. Fails when a new connection cannot be opened, or when the
  // wait is refused, runs out or is abandoned as described above.
  Result<std::unique_ptr<Connection>> Acquire();
  // Callers waiting for a connection now, for gauges.
  std::int64_t Waiting() const { return waiting_.load(); }
  // Takes a connection back after use; a broken one is closed.
  void Release(std::unique_ptr<Connection> conn, bool broken);

  // What the pool holds now, for the metrics.
  struct Stats {
    std::int64_t open = 0;  // idle, in use and being opened
    std::int64_t idle = 0;
    std::int64_t inUse = 0;
    std::int64_t waiting = 0;
  };
  Stats Now() const;

 private:
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };
  struct Waiter;

  // Waits for an unused connection or for room to open one; returns nullptr
  // when room was reserved.
  Result<std::unique_ptr<Connection>> takeOrReserve() KORVO_EXCLUDES(mu_);
  // Waits in the queue until until, when given; the mutex is released
  // meanwhile. Returns the connection handed over, nullptr when room was
  // reserved for the waiter, or nothing when the time ran out or the fiber
  // was interrupted first.
  std::optional<std::unique_ptr<Connection>> await(std::optional<Clock::time_point> until) KORVO_REQUIRES(mu_);
  bool roomToOpen() const KORVO_REQUIRES(mu_);
  Result<std::unique_ptr<Connection>> openReserved() KORVO_EXCLUDES(mu_);
  // Closes a taken connection and frees its place.
  void discard(std::unique_ptr<Connection> conn) KORVO_EXCLUDES(mu_);
  // A place has come free: the first waiter, returned, may open a connection
  // in it; nullptr when nobody waits.
  Waiter* freed() KORVO_REQUIRES(mu_);
  // Hands the first waiter conn, or nullptr for a place reserved for it, and
  // returns it, to be woken once the mutex is released.
  Waiter* serve(std::unique_ptr<Connection> conn) KORVO_REQUIRES(mu_);
  // Wakes a waiter that serve or freed returned, if any.
  static void wake(Waiter* waiter);
  bool expired(const Connection& conn, Clock::time_point now) const;
  // Closes the surplus and aged idle connections, every idleGrace.
  void reap(std::stop_token stop) KORVO_EXCLUDES(mu_);

  PoolLimits limits_;
  Connector connect_;
  const Metrics& metrics_;
  mutable sync::Mutex mu_;
  std::deque<Waiter*> waiters_ KORVO_GUARDED_BY(mu_);  // only while no connection is idle
  std::vector<Idle> idle_ KORVO_GUARDED_BY(mu_);       // the most recently used last
  std::int64_t open_ KORVO_GUARDED_BY(mu_) = 0;        // idle, in use and being opened
  std::int64_t opening_ KORVO_GUARDED_BY(mu_) = 0;
  std::atomic<std::int64_t> waiting_{0};
  std::condition_variable_any reaperWake_;
  std::jthread reaper_;
};

}  // namespace korvo::db
