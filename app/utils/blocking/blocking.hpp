// Work that blocks a thread, run on small pools of worker threads, one pool
// per kind of work (a bulkhead).
//
// Code on a fiber never blocks its thread (utils/fiber). A call that waits on
// a peer without the loop's help (Google's OAuth endpoints, the translation
// service) or burns CPU for long (a password hash) goes through Run or Call
// on the pool of its kind: on a fiber the work is queued for that pool and
// the fiber waits suspended, so its loop serves its other connections
// meanwhile; off a fiber (start-up, a background thread) it runs on the
// calling thread. Each pool has a fixed number of workers and a queue of
// bounded length: work that finds the queue full is refused at once with
// errors::ErrOverloaded, which a client gets as 503 with Retry-After. The
// password checks have workers of their own and each outside service its
// own share, so a peer that hangs fills only its own pool and costs only
// the routes that call it; sign-in goes on. The threads stay bounded by the
// loops plus the pools, however many requests block and for however long.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "utils/errors/errors.hpp"
#include "utils/sync/sync.hpp"

namespace korvo::blocking {

inline constexpr size_t kDefaultQueue = 1024;

// What the pool does at one moment, for gauges.
struct Counts {
  std::int64_t busy = 0;     // workers running work
  std::int64_t queued = 0;   // work waiting for a worker
  std::int64_t refused = 0;  // work refused for a full queue, since start
};

class Pool {
 public:
  // workers 0: one per core; queueLimit at least 1.
  Pool(size_t workers, size_t queueLimit);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs work to its end as described above; ErrOverloaded when the queue is
  // full. An exception that work throws is thrown again to the caller. After
  // Stop, work runs on the calling thread.
  errors::Result<> Run(const std::function<void()>& work);
  // Runs the work still queued, then joins the workers.
  void Stop();
  Counts Stats() const;
  size_t Workers() const { return threads_.size(); }

 private:
  struct Job;
  void serve() KORVO_EXCLUDES(mu_);

  size_t queueLimit_;
  sync::Mutex mu_;
  std::condition_variable wake_;
  std::deque<Job*> queue_ KORVO_GUARDED_BY(mu_);
  bool stopping_ KORVO_GUARDED_BY(mu_) = false;
  std::atomic<std::int64_t> busy_{0};
  std::atomic<std::int64_t> queued_{0};
  std::atomic<std::int64_t> refused_{0};
  std::vector<std::thread> threads_;
};

// The kinds of blocking work, each with a process-wide pool of its own.
enum class Bulkhead { Passwords, Google, Translation };
inline constexpr std::array kBulkheads = {Bulkhead::Passwords, Bulkhead::Google, Bulkhead::Translation};
// "passwords", "google", "translation": the pool's label in the metrics.
std::string_view Name(Bulkhead bulkhead);

struct Sizes {
  size_t workers = 0;                 // 0: one per core
  size_t queueLimit = kDefaultQueue;  // 0: kDefaultQueue
};

// Sets the sizes of a process-wide pool; only before its first use, which
// otherwise makes it with the defaults of Sizes.
void Configure(Bulkhead bulkhead, Sizes sizes);
// The process-wide pool of that kind of work, started on its first use.
Pool& Workers(Bulkhead bulkhead);

template <typename T>
inline constexpr bool kIsResult = false;
template <typename T>
inline constexpr bool kIsResult<errors::Result<T>> = true;

// Runs f through the process-wide pool of bulkhead and gives its result, or
// ErrOverloaded; a result that is a Result already is passed on as it is.
template <typename F>
auto Call(Bulkhead bulkhead, F&& f) {
  using R = std::invoke_result_t<F&>;
  Pool& pool = Workers(bulkhead);
  if constexpr (std::is_void_v<R>) {
    return pool.Run(f);
  } else {
    using Out = std::conditional_t<kIsResult<R>, R, errors::Result<R>>;
    std::optional<R> out;
    if (auto ran = pool.Run([&] { out.emplace(f()); }); !ran) return Out(std::unexpected(ran.error()));
    return Out(std::move(*out));
  }
}

}  // namespace korvo::blocking
