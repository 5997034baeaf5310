// Fibers: a wait that suspends a fiber leaves its thread to the loop's other
// work, and a Signal wakes fibers and threads alike.
#include "utils/fiber/fiber.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "../support/fiber_loop.hpp"

namespace korvo::fiber {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FiberLoop;
using test::On;

// The two ends of a pipe, closed at the end of the test.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Fill() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  int fds[2] = {-1, -1};
};

TEST(FiberSignal, WakesAFiberOrAThreadWhenNotifiedBeforeOrDuringItsWait) {
  enum class Notify { Before, During, Never };
  struct Case {
    On on;
    Notify notify;
    bool timed;
  };
  std::vector<Case> cases;
  for (On on : {On::Thread, On::Fiber}) {
    for (Notify notify : {Notify::Before, Notify::During, Notify::Never}) cases.push_back({on, notify, true});
    cases.push_back({on, Notify::During, false});
  }
  FiberLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << Name(c.on) << ", notify " << static_cast<int>(c.notify)
                                      << (c.timed ? ", timed" : ""));
    Signal signal;
    if (c.notify == Notify::Before) signal.Notify();
    std::jthread notifier;
    if (c.notify == Notify::During) {
      notifier = std::jthread([&] {
        std::this_thread::sleep_for(50ms);
        signal.Notify();
      });
    }
    bool woken = false;
    Clock::duration waited{};
    loop.Run(c.on, [&] {
      Clock::time_point start = Clock::now();
      if (c.timed) {
        woken = signal.WaitUntil(start + (c.notify == Notify::Never ? 100ms : 10s));
      } else {
        signal.Wait();
        woken = true;
      }
      waited = Clock::now() - start;
    });
    EXPECT_EQ(woken, c.notify != Notify::Never);
    if (c.notify == Notify::Never) {
      EXPECT_GE(waited, 100ms);
    } else {
      EXPECT_LT(waited, 5s);
    }
  }
}

// One fiber waits for a pipe that another fiber of the same thread fills: the
// wait must leave the thread to the writer.
TEST(FiberAwaitFd, WaitLeavesTheThreadToOtherFibers) {
  Pipe pipe;
  FiberLoop loop;
  bool ready = false;
  auto reader = loop.Launch(On::Fiber, [&] { ready = AwaitFd(pipe.fds[0], Direction::Read, 10s); });
  loop.Run(On::Fiber, [&] { pipe.Fill(); });
  reader.get();
  EXPECT_TRUE(ready);
}

// The loop's registration of the descriptor lasts one wait: each ends when
// the pipe is readable, data already there included, and the time limit
// holds otherwise.
TEST(FiberAwaitFd, EachWaitSeesWhatIsThereAndOnlyThat) {
  struct Step {
    bool fillBefore;
    bool ready;
  };
  const std::vector<Step> steps = {
      {false, false},  // nothing to read: the time runs out
      {true, true},
      {false, true},  // still unread
  };
  Pipe pipe;
  FiberLoop loop;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].fillBefore) pipe.Fill();
    bool ready = !steps[i].ready;
    Clock::time_point start = Clock::now();
    loop.Run(On::Fiber, [&] { ready = AwaitFd(pipe.fds[0], Direction::Read, 200ms); });
    EXPECT_EQ(ready, steps[i].ready);
    if (!steps[i].ready) {
      EXPECT_GE(Clock::now() - start, 200ms);
    }
  }
}

}  // namespace
}  // namespace korvo::fiber
