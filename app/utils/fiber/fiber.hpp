// Fibers: code written as plain calls that waits without holding a thread.
//
// The one rule for code on a fiber: never block the thread. Wait for a
// socket with AwaitFd, for another party with Signal, for the database
// through db (which does both); run anything else that blocks (a library
// call that waits on a peer, a long computation) through utils/blocking,
// which gives it to the worker pool of its kind while the fiber waits
// suspended: the password checks have workers of their own, and each
// outside service (Google's endpoints, the translation service) a pool of
// its own, so that one that hangs holds up only its own calls.
//
// Start runs a function on a fiber of its own, with a pooled stack of
// kStackSize bytes above a guard page. A fiber only ever runs inside handlers
// of its executor, an io_context that one thread runs (an event loop), so
// that no two of them run at once. A wait on a fiber (AwaitFd, Signal)
// suspends it and gives the thread back to the executor's other work; the
// completion resumes it in another handler of that executor.
//
// The rule: a fiber runs on one thread, its loop's, from its start to its
// end; it never resumes on another thread. A fiber's code may rely on its
// thread staying the same across a wait, but not on what the thread holds:
// the loop's other fibers run on it meanwhile. So no mutex may be held
// across a wait (another fiber of the loop that takes it would block the
// thread, and the holder with it), and a thread_local may have been changed
// by the time the wait returns. In the builds with assertions, a fiber
// resumed or interrupted off its thread, or that waits holding a sync::Mutex,
// aborts the process.
//
// Off a fiber, Signal blocks the calling thread; AwaitFd needs a fiber.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <optional>

#include "utils/sync/sync.hpp"

namespace korvo::fiber {

// A concrete executor: copied with every wait, it costs no allocation or
// reference count, as a type-erased one would.
using Executor = boost::asio::io_context::executor_type;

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
void Start(const Executor& ex, std::function<void()> body);

// Whether the caller runs on a fiber.
bool Active();

class Fiber;

// The running fiber; nullptr off a fiber. It lives until its body returns.
Fiber* Current();

// Marks fiber as interrupted: a Signal::WaitUntil that it is in, or begins
// later, ends at once as if its deadline had passed (other waits are not
// cut short), and Interrupted() is true on it from then on. Only on the
// fiber's thread (in a handler of its executor), while it is suspended.
void Interrupt(Fiber* fiber);

// Whether the running fiber was interrupted; false off a fiber.
bool Interrupted();

// One word that code running on the fiber keeps for the code it calls (the
// request a log line belongs to): the fiber's own, not its thread's, which
// the loop's other fibers share. Off a fiber, the calling thread's own word
// (a blocking-work worker takes on the word of the fiber it works for).
const void* Local();
void SetLocal(const void* value);

enum class Direction { Read, Write };

// Suspends the running fiber until fd is ready to be read or written, as
// asked, or until limit (if any) has passed; false when the time ran out.
// The loop watches fd only for this wait and never closes it.
bool AwaitFd(int fd, Direction direction, std::optional<std::chrono::milliseconds> limit);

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
  bool suspendUntil(Fiber& self, std::optional<std::chrono::steady_clock::time_point> deadline) KORVO_EXCLUDES(mu_);

  sync::Mutex mu_;
  std::condition_variable woken_;  // a waiting thread's
  bool notified_ KORVO_GUARDED_BY(mu_) = false;
  Fiber* parked_ KORVO_GUARDED_BY(mu_) = nullptr;  // a suspended fiber that Notify is to resume
};

}  // namespace korvo::fiber
