// A fiber keeps its loop's thread across every wait, and in the builds with
// assertions, state that belongs to one thread aborts the process when
// another touches it, and so does a fiber that waits holding a mutex.
#include "utils/sync/affinity.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "../support/fiber_loop.hpp"
#include "delivery/web/ioLoop.hpp"
#include "utils/fiber/fiber.hpp"

namespace korvo::sync {
namespace {

using namespace std::chrono_literals;
using test::FiberLoop;
using test::On;

// Waits that other threads end, many times over: the fiber is resumed on
// the thread that started it after each one.
TEST(FiberThread, AFiberResumesOnItsLoopsThreadAfterEveryWait) {
  FiberLoop loop;
  std::thread::id loopThread;
  loop.Run(On::Fiber, [&] { loopThread = std::this_thread::get_id(); });
  int moved = 0;
  loop.Run(On::Fiber, [&] {
    for (int i = 0; i < 200; ++i) {
      fiber::Signal signal;
      auto notifier = std::async(std::launch::async, [&] { signal.Notify(); });
      if (i % 2 == 0) {
        signal.Wait();
      } else {
        signal.WaitUntil(std::chrono::steady_clock::now() + 10s);
      }
      notifier.get();
      if (std::this_thread::get_id() != loopThread) ++moved;
    }
  });
  EXPECT_EQ(moved, 0);
}

#ifdef NDEBUG
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
#endif

class ThreadAffinityDeath : public testing::Test {
 protected:
  void SetUp() override {
    if (!kChecked) GTEST_SKIP() << "the check exists only in the builds with assertions";
    // The process has threads: the child of a death test runs it anew.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(ThreadAffinityDeath, AnotherThreadAborts) {
  ThreadAffinity affinity;
  affinity.Bind();
  affinity.Check("the bound state");  // its own thread: no abort
  EXPECT_DEATH(std::thread([&] { affinity.Check("the bound state"); }).join(),
               "thread affinity broken: the bound state on thread .*, but it belongs to thread ");
}

TEST_F(ThreadAffinityDeath, ALoopsStateTouchedOffItsThreadAborts) {
  web::IoLoop loop;
  std::promise<void> checked;
  boost::asio::post(loop.Context(), [&] {
    loop.CheckThread("a loop's sessions");
    checked.set_value();
  });
  checked.get_future().get();
  EXPECT_DEATH(loop.CheckThread("a loop's sessions"), "thread affinity broken: a loop's sessions");
}

TEST_F(ThreadAffinityDeath, AFiberInterruptedOffItsThreadAborts) {
  FiberLoop loop;
  fiber::Signal release;
  std::promise<fiber::Fiber*> started;
  auto waiting = loop.Launch(On::Fiber, [&] {
    started.set_value(fiber::Current());
    release.Wait();
  });
  fiber::Fiber* waiter = started.get_future().get();
  EXPECT_DEATH(fiber::Interrupt(waiter), "thread affinity broken: a fiber interrupted");
  release.Notify();
  waiting.get();
}

TEST_F(ThreadAffinityDeath, AFiberThatWaitsHoldingAMutexAborts) {
  FiberLoop loop;
  Mutex mu;
  auto waitHolding = [&](bool held) {
    std::optional<MutexLock<Mutex>> lock(std::in_place, mu);
    if (!held) lock.reset();
    fiber::Signal never;
    never.WaitUntil(std::chrono::steady_clock::now() + 1ms);
  };
  loop.Run(On::Fiber, [&] { waitHolding(false); });
  loop.Run(On::Thread, [&] { waitHolding(true); });  // a thread's wait blocks only itself
  EXPECT_DEATH(loop.Run(On::Fiber, [&] { waitHolding(true); }),
               "thread contract broken: a fiber's wait on thread .* while it holds 1 mutex");
}

}  // namespace
}  // namespace korvo::sync
