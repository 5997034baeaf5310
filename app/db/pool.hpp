// A pool of connections shared by all threads.
//
// At most maxOpen connections exist at once (0: no limit); a caller that
// finds them all in use waits until one comes free, without a time limit.
// At most maxIdle unused connections are kept (0: none). A connection older
// than maxLifetime (0: no limit) is closed instead of being used again, and so
// is one that the server has closed or that broke during a statement.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "db/connection.hpp"

namespace korvo::db {

struct PoolLimits {
  std::int64_t maxIdle = 0;
  std::int64_t maxOpen = 0;
  std::chrono::nanoseconds maxLifetime{0};
};

class Pool {
 public:
  using Connector = std::function<Result<std::unique_ptr<Connection>>()>;

  Pool(PoolLimits limits, Connector connect);
  // Closes the unused connections; every taken one must be given back first.
  ~Pool();

  // A connection for the caller alone: the most recently used sound one, or
  // a new one. Fails only when a new connection cannot be opened.
  Result<std::unique_ptr<Connection>> Acquire();
  // Takes a connection back after use; a broken one is closed.
  void Release(std::unique_ptr<Connection> conn, bool broken);

 private:
  // Waits for an unused connection or for room to open one; returns nullptr
  // when room was reserved.
  std::unique_ptr<Connection> takeOrReserve();
  Result<std::unique_ptr<Connection>> openReserved();
  // Closes a taken connection and frees its place.
  void discard(std::unique_ptr<Connection> conn);
  bool expired(const Connection& conn) const;

  PoolLimits limits_;
  Connector connect_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Connection>> idle_;  // the most recently used last
  std::int64_t open_ = 0;                          // idle, in use and being opened
  std::int64_t waiting_ = 0;
};

}  // namespace korvo::db
