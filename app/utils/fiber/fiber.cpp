#include "utils/fiber/fiber.hpp"

#include <poll.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <utility>
#include <vector>

#include "utils/sync/affinity.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace korvo::fiber {
namespace {

namespace bctx = boost::context;
namespace net = boost::asio;

// The loop's timers and watched descriptors, on its concrete executor.
using Timer =
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor>;
using Descriptor = net::posix::basic_stream_descriptor<Executor>;

// Stacks of ended fibers, kept by each thread for its next ones: a new stack
// costs an mmap, an mprotect and page faults.
class StackCache {
 public:
  StackCache() = default;
  StackCache(const StackCache&) = delete;
  StackCache& operator=(const StackCache&) = delete;
  ~StackCache() {
    for (auto& stack : free_) maker().deallocate(stack);
  }

  bctx::stack_context Take() {
    if (free_.empty()) return maker().allocate();
    bctx::stack_context stack = free_.back();
    free_.pop_back();
#if defined(__SANITIZE_ADDRESS__)
    // A fiber's last frames never return, so their poisoned red zones stay.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
    return stack;
  }

  void Give(bctx::stack_context stack) {
    if (free_.size() >= kKept) return maker().deallocate(stack);
    free_.push_back(stack);
  }

 private:
  // About the fibers one loop thread has at once under load.
  static constexpr size_t kKept = 16;
  static bctx::protected_fixedsize_stack maker() { return bctx::protected_fixedsize_stack(kStackSize); }

  std::vector<bctx::stack_context> free_;
};

StackCache& threadStacks() {
  thread_local StackCache cache;
  return cache;
}

// The stack allocator given to Boost.Context: allocate runs on the thread
// that calls Start, deallocate on the fiber's own once it has ended; neither
// on the fiber itself.
struct CachedStack {
  bctx::stack_context* taken;  // where the fiber keeps its stack's bounds

  bctx::stack_context allocate() { return *taken = threadStacks().Take(); }
  void deallocate(bctx::stack_context& stack) noexcept { threadStacks().Give(stack); }
};

// AddressSanitizer must hear of every change of stack; without it these do
// nothing.
void leaving([[maybe_unused]] void** fakeStack, [[maybe_unused]] const void* bottom, [[maybe_unused]] size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#endif
}

void arrived([[maybe_unused]] void* fakeStack, [[maybe_unused]] const void** fromBottom,
             [[maybe_unused]] size_t* fromSize) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fakeStack, fromBottom, fromSize);
#endif
}

// A fiber never changes thread, so code on it may keep this variable's
// address across a wait.
thread_local Fiber* running = nullptr;

}  // namespace

class Fiber {
 public:
  Fiber(Executor ex, std::function<void()> body)
      : ex_(std::move(ex)),
        body_(std::move(body)),
        self_(std::allocator_arg, CachedStack{&stack_}, [this](bctx::fiber&& back) { return run(std::move(back)); }) {}
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  const Executor& executor() const { return ex_; }
  const void* local = nullptr;

  // Set by Interrupt; the timer of a deadline wait the fiber is in, which
  // Interrupt cancels. Both only touched on the fiber's thread.
  bool interrupted = false;
  Timer* deadline = nullptr;

  // Runs the fiber for the first time, which ties it to the calling thread.
  void Begin() {
    thread_.Bind();
    Resume();
  }

  // Aborts, in the builds with assertions, when not called on the fiber's
  // thread.
  void CheckThread(const char* what) const { thread_.Check(what); }

  // Runs the fiber until it waits or ends; only in a handler of its
  // executor, on the fiber's thread. A fiber that ended is deleted.
  void Resume() {
    CheckThread("a fiber resumed");
    Fiber* outer = running;
    running = this;
    void* fakeStack = nullptr;
    leaving(&fakeStack, static_cast<char*>(stack_.sp) - stack_.size, stack_.size);
    self_ = std::move(self_).resume();
    arrived(fakeStack, nullptr, nullptr);
    running = outer;
    if (!self_) delete this;
  }

  // Returns to the handler that resumed the fiber, until another handler on
  // the same thread resumes it again.
  void Suspend() {
    sync::CheckNoneHeld("a fiber's wait");
    leaving(&fakeStack_, backBottom_, backSize_);
    back_ = std::move(back_).resume();
    arrived(fakeStack_, &backBottom_, &backSize_);
  }

 private:
  bctx::fiber run(bctx::fiber&& back) {
    arrived(nullptr, &backBottom_, &backSize_);
    back_ = std::move(back);
    body_();
    body_ = nullptr;  // its captures are released on the fiber's own stack
    leaving(nullptr, backBottom_, backSize_);
    return std::move(back_);
  }

  Executor ex_;
  std::function<void()> body_;
  bctx::stack_context stack_;
  bctx::fiber self_;  // the fiber while it is suspended
  bctx::fiber back_;  // while it runs: the handler to return to
  void* fakeStack_ = nullptr;
  const void* backBottom_ = nullptr;
  size_t backSize_ = 0;
  [[no_unique_address]] sync::ThreadAffinity thread_;
};

void Start(const Executor& ex, std::function<void()> body) {
  auto* fiber = new Fiber(ex, std::move(body));
  net::dispatch(ex, [fiber] { fiber->Begin(); });
}

bool Active() { return running != nullptr; }

Fiber* Current() { return running; }

void Interrupt(Fiber* fiber) {
  fiber->CheckThread("a fiber interrupted");
  fiber->interrupted = true;
  if (fiber->deadline) fiber->deadline->cancel();
}

bool Interrupted() {
  Fiber* self = running;
  return self && self->interrupted;
}

namespace {
thread_local const void* threadLocalWord = nullptr;
}  // namespace

const void* Local() {
  Fiber* self = running;
  return self ? self->local : threadLocalWord;
}

void SetLocal(const void* value) {
  if (Fiber* self = running) {
    self->local = value;
  } else {
    threadLocalWord = value;
  }
}

namespace {

// The thread waits instead; only when the loop cannot watch the descriptor.
bool pollFd(int fd, Direction direction, std::optional<std::chrono::milliseconds> limit) {
  pollfd p{fd, static_cast<short>(direction == Direction::Read ? POLLIN : POLLOUT), 0};
  return ::poll(&p, 1, limit ? static_cast<int>(limit->count()) : -1) != 0;
}

}  // namespace

bool AwaitFd(int fd, Direction direction, std::optional<std::chrono::milliseconds> limit) {
  Fiber& self = *running;
  Descriptor watched(self.executor());
  boost::system::error_code ec;
  if (watched.assign(fd, ec); ec) return pollFd(fd, direction, limit);
  std::optional<Timer> timer;
  bool ready = false;
  int pending = 1;
  // Both handlers run in the fiber's executor; the last one resumes it.
  auto settle = [&] {
    if (--pending == 0) self.Resume();
  };
  auto wait =
      direction == Direction::Read ? net::posix::descriptor_base::wait_read : net::posix::descriptor_base::wait_write;
  watched.async_wait(wait, [&](boost::system::error_code done) {
    ready = done != net::error::operation_aborted;
    if (timer) timer->cancel();
    settle();
  });
  if (limit) {
    ++pending;
    timer.emplace(self.executor(), *limit);
    timer->async_wait([&](boost::system::error_code done) {
      if (!done) watched.cancel();
      settle();
    });
  }
  self.Suspend();
  // The descriptor belongs to its owner: the loop only stops watching it.
  watched.release();
  return ready;
}

void Signal::Wait() {
  if (Fiber* self = running) {
    suspendUntil(*self, std::nullopt);
    return;
  }
  sync::MutexLock lock(mu_);
  lock.Wait(woken_, [this]() KORVO_REQUIRES(mu_) { return notified_; });
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  if (Fiber* self = running) return suspendUntil(*self, deadline);
  sync::MutexLock lock(mu_);
  return lock.WaitUntil(woken_, deadline, [this]() KORVO_REQUIRES(mu_) { return notified_; });
}

void Signal::Notify() {
  Fiber* fiber;
  {
    sync::MutexLock lock(mu_);
    notified_ = true;
    fiber = std::exchange(parked_, nullptr);
    if (!fiber) woken_.notify_one();
  }
  // Once resumed, the fiber may destroy this Signal at once: the lock must
  // be released before.
  if (fiber) net::post(fiber->executor(), [fiber] { fiber->Resume(); });
}

bool Signal::suspendUntil(Fiber& self, std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    sync::MutexLock lock(mu_);
    if (notified_) return true;
    if (deadline && self.interrupted) return false;
    parked_ = &self;
  }
  if (!deadline) {
    self.Suspend();
    return true;
  }
  Timer timer(self.executor(), *deadline);
  bool timerDone = false;
  bool awaitingTimer = false;
  timer.async_wait([&](boost::system::error_code) {
    timerDone = true;
    bool timedOut;
    {
      sync::MutexLock lock(mu_);
      timedOut = std::exchange(parked_, nullptr) != nullptr;
    }
    if (timedOut || awaitingTimer) self.Resume();
  });
  self.deadline = &timer;
  self.Suspend();
  self.deadline = nullptr;
  bool notified;
  {
    sync::MutexLock lock(mu_);
    notified = notified_;
  }
  if (!timerDone) {
    // Resumed by Notify: the timer's handler refers to this frame, so the
    // fiber waits for it before leaving.
    timer.cancel();
    awaitingTimer = true;
    self.Suspend();
  }
  return notified;
}

}  // namespace korvo::fiber
