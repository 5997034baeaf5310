// Fibers: code written as plain calls that waits without holding a thread.
//
// Start runs a function on a fiber of its own, with a pooled stack of
// kStackSize bytes above a guard page. A fiber only ever runs inside handlers
// of its executor, which therefore must not run two handlers at once (a
// strand, or an io_context run by one thread). A wait on a fiber (AwaitFd,
// Signal) suspends it and gives the thread back to the executor's other
// work; the completion resumes it in another handler of that executor, on
// whichever of the context's threads runs it. So nothing tied to a thread (a
// mutex, a blocking::Scope, a thread_local's address) may be held across a
// wait.
//
// Off a fiber, Signal blocks the calling thread; AwaitFd needs a fiber.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace korvo::fiber {

using Executor = boost::asio::any_io_executor;

// Request handlers call gRPC, libcurl, OpenSSL (SMTP) and bcrypt, whose
// deepest paths need some tens of KiB of stack: 256 KiB leaves them ample
// room, while only the pages a fiber touches take memory. A fiber that still
// overruns it hits the guard page and crashes instead of overwriting another
// fiber's stack. The sanitizers' red zones make frames several times larger.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kStackSize = 1024 * 1024;
#else
inline constexpr std::size_t kStackSize = 256 * 1024;
#endif

// Runs body on a new fiber in a handler of ex: at once when the caller runs
// in one already, else posted to it. The fiber ends when body returns.
void Start(Executor ex, std::function<void()> body);

// Whether the caller runs on a fiber.
bool Active();

// The loop (execution context) of the running fiber; nullptr off a fiber.
const void* Home();

// One word that code running on the fiber keeps for the code it calls (the
// request a log line belongs to); it travels with the fiber from thread to
// thread. Off a fiber, the calling thread's own word.
const void* Local();
void SetLocal(const void* value);

enum class Direction { Read, Write };

// Suspends the running fiber until fd is ready to be read or written, as
// asked, or until limit (if any) has passed; false when the time ran out.
// The loop watches fd only for this wait and never closes it.
bool AwaitFd(int fd, Direction direction, std::optional<std::chrono::milliseconds> limit);

class Fiber;

// A one-time wake-up for one waiter, a fiber or a thread. Notify may come
// from any thread, before or during the wait; a later wait returns at once.
// The waiter owns the Signal and must not destroy it while a Notify can
// still come.
class Signal {
 public:
  // Waits until notified.
  void Wait();
  // Waits until notified or until the deadline; true when notified.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  void Notify();

 private:
  bool suspendUntil(Fiber& self, std::optional<std::chrono::steady_clock::time_point> deadline);

  std::mutex mu_;
  std::condition_variable woken_;  // a waiting thread's
  bool notified_ = false;
  Fiber* parked_ = nullptr;  // a suspended fiber that Notify is to resume
};

}  // namespace korvo::fiber
