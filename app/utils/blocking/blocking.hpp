// Work that blocks a thread, run on one small pool of worker threads.
//
// Code on a fiber never blocks its thread (utils/fiber). A call that waits on
// a peer without the loop's help (Google, the translation service) or burns
// CPU for long (a password hash) goes through Run or Call:
// on a fiber the work is queued for the pool and the fiber waits suspended,
// so its loop serves its other connections meanwhile; off a fiber (start-up,
// a background thread) it runs on the calling thread. The pool has a fixed
// number of workers and a queue of bounded length: work that finds the queue
// full is refused at once with errors::ErrOverloaded, which a client gets as
// 503 with Retry-After. So the threads stay bounded by the loops plus the
// workers, however many requests block and for however long.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "utils/errors/errors.hpp"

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
  void serve();

  size_t queueLimit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;
  bool stopping_ = false;
  std::atomic<std::int64_t> busy_{0};
  std::atomic<std::int64_t> queued_{0};
  std::atomic<std::int64_t> refused_{0};
  std::vector<std::thread> threads_;
};

// Sets the sizes of the process-wide pool (0 workers: one per core, queue 0:
// kDefaultQueue); only before its first use, which otherwise makes it with
// the defaults.
void Configure(size_t workers, size_t queueLimit);
// The process-wide pool.
Pool& Workers();

template <typename T>
inline constexpr bool kIsResult = false;
template <typename T>
inline constexpr bool kIsResult<errors::Result<T>> = true;

// Runs f through the process-wide pool and gives its result, or
// ErrOverloaded; a result that is a Result already is passed on as it is.
template <typename F>
auto Call(F&& f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return Workers().Run(f);
  } else {
    using Out = std::conditional_t<kIsResult<R>, R, errors::Result<R>>;
    std::optional<R> out;
    if (auto ran = Workers().Run([&] { out.emplace(f()); }); !ran) return Out(std::unexpected(ran.error()));
    return Out(std::move(*out));
  }
}

}  // namespace korvo::blocking
