// The blocking-work pool: work of fibers runs on its workers while the
// fibers wait suspended, its queue is bounded, and its counts say so.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/fiber_loop.hpp"
#include "utils/blocking/blocking.hpp"
#include "utils/log/log.hpp"

namespace korvo::blocking {
namespace {

using namespace std::chrono_literals;

// One loop thread holds many fibers whose work blocks: it runs on the
// workers, the work beyond the queue is refused at once, and the loop keeps
// running other fibers meanwhile.
TEST(BlockingPool, RunsWorkOffTheLoopAndRefusesBeyondItsQueue) {
  Pool pool(2, 3);
  EXPECT_EQ(pool.Workers(), 2u);
  test::FiberLoop loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0}, refused{0};
  std::vector<std::future<void>> fibers;
  auto launch = [&](int n) {
    for (int i = 0; i < n; ++i) {
      fibers.push_back(loop.Launch(test::On::Fiber, [&] {
        auto done = pool.Run([&] {
          released.wait();
          ++ran;
        });
        if (!done) {
          EXPECT_TRUE(errors::Is(done.error(), errors::ErrOverloaded));
          ++refused;
        }
      }));
    }
  };
  launch(2);
  ASSERT_TRUE(test::Eventually([&] { return pool.Stats().busy == 2; }, 5s));
  launch(6);
  ASSERT_TRUE(test::Eventually([&] { return refused == 3; }, 5s));
  Counts counts = pool.Stats();
  EXPECT_EQ(counts.busy, 2);
  EXPECT_EQ(counts.queued, 3);
  EXPECT_EQ(counts.refused, 3);
  // The loop's thread is free: another fiber runs to its end.
  loop.Run(test::On::Fiber, [] {});

  release.set_value();
  for (auto& f : fibers) f.get();
  EXPECT_EQ(ran, 5);
  counts = pool.Stats();
  EXPECT_EQ(counts.busy, 0);
  EXPECT_EQ(counts.queued, 0);
}

// Work that arrives in a burst, faster than the workers wake, is refused only
// beyond the workers plus the queue: a worker that has not yet taken its
// work is still a free worker.
TEST(BlockingPool, ABurstFillsTheWorkersAndTheQueueBeforeAnyRefusal) {
  constexpr int kWorkers = 2, kQueue = 3;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Pool pool(kWorkers, kQueue);
    test::FiberLoop loop;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0}, refused{0};
    // The loop is held while the fibers are started, so that they then run
    // one right after another.
    std::promise<void> go;
    boost::asio::post(loop.Context(), [held = go.get_future().share()] { held.wait(); });
    std::vector<std::future<void>> fibers;
    for (int i = 0; i < kWorkers + kQueue + 1; ++i) {
      fibers.push_back(loop.Launch(test::On::Fiber, [&] {
        if (pool.Run([&] {
              released.wait();
              ++ran;
            })) {
          return;
        }
        ++refused;
      }));
    }
    go.set_value();
    EXPECT_TRUE(test::Eventually([&] { return pool.Stats().busy == kWorkers && refused > 0; }, 5s));
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(pool.Stats().queued, kQueue);
    release.set_value();
    for (auto& f : fibers) f.get();
    EXPECT_EQ(ran, kWorkers + kQueue);
  }
}

TEST(BlockingPool, CallPassesResultsAndExceptionsBack) {
  Pool& pool = Workers(Bulkhead::Passwords);
  test::FiberLoop loop;
  for (auto on : {test::On::Fiber, test::On::Thread}) {
    SCOPED_TRACE(test::Name(on));
    loop.Run(on, [&] {
      std::thread::id caller = std::this_thread::get_id();
      auto where = Call(Bulkhead::Passwords, [] { return std::this_thread::get_id(); });
      ASSERT_TRUE(where);
      // A fiber's work runs on a worker; a thread's on the thread itself.
      EXPECT_EQ(*where == caller, on == test::On::Thread);
      errors::Result<int> inner =
          Call(Bulkhead::Passwords, []() -> errors::Result<int> { return errors::Fail(errors::Error("inner")); });
      ASSERT_FALSE(inner);
      EXPECT_EQ(inner.error().Message(), "inner");
      EXPECT_THROW((void)pool.Run([] { throw std::runtime_error("thrown"); }), std::runtime_error);
    });
  }
}

// The bulkheads: a pool whose workers all hang and whose queue is full
// refuses its own work, while work of every other kind runs at once.
TEST(BlockingPool, AFullPoolHoldsUpOnlyItsOwnKindOfWork) {
  Configure(Bulkhead::Translation, Sizes{1, 1});
  Pool& hanging = Workers(Bulkhead::Translation);
  ASSERT_EQ(hanging.Workers(), 1u);
  test::FiberLoop loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> held;
  // One hangs on the worker, then one waits in the queue.
  for (auto holds : {&Counts::busy, &Counts::queued}) {
    held.push_back(
        loop.Launch(test::On::Fiber, [&] { EXPECT_TRUE(Call(Bulkhead::Translation, [&] { released.wait(); })); }));
    ASSERT_TRUE(test::Eventually([&] { return hanging.Stats().*holds == 1; }, 5s));
  }

  loop.Run(test::On::Fiber, [&] {
    auto refused = Call(Bulkhead::Translation, [] {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), errors::ErrOverloaded));
    for (Bulkhead other : {Bulkhead::Passwords, Bulkhead::Google}) {
      SCOPED_TRACE(std::string(Name(other)));
      EXPECT_NE(&Workers(other), &hanging);
      auto ran = Call(other, [] { return 7; });
      ASSERT_TRUE(ran);
      EXPECT_EQ(*ran, 7);
    }
  });
  EXPECT_EQ(hanging.Stats().refused, 1);

  release.set_value();
  for (auto& f : held) f.get();
}

// What work logs carries the id of the request that asked for it, and
// only that work: the worker keeps none of it for the next.
TEST(BlockingPool, WorkCarriesTheRequestIDOfItsFiber) {
  Pool single(1, 4);
  test::FiberLoop loop;
  loop.Run(test::On::Fiber, [&] {
    std::string seen = "?";
    auto current = [&] { seen = std::string(log::CurrentRequestID()); };
    {
      const std::string id = "req-7";
      log::RequestScope scope(id);
      ASSERT_TRUE(single.Run(current));
      EXPECT_EQ(seen, id);
    }
    ASSERT_TRUE(single.Run(current));
    EXPECT_EQ(seen, "");
  });
}

}  // namespace
}  // namespace korvo::blocking
