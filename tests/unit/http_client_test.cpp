// The HTTP client's time limit counts from the call: the wait for a worker
// of Google's pool spends it too.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/fiber_loop.hpp"
#include "../support/loopback.hpp"
#include "utils/blocking/blocking.hpp"
#include "utils/httpClient/httpClient.hpp"

namespace korvo::httpClient {
namespace {

using namespace std::chrono_literals;

// Every worker of the pool is held while a call with a short limit waits
// in its queue: once a worker is free, the call's time is up, and it fails
// without reaching the peer.
TEST(HttpClient, TheWaitForAWorkerCountsAgainstTheTimeLimit) {
  blocking::Pool& google = blocking::Workers(blocking::Bulkhead::Google);
  test::FiberLoop loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> held;
  for (size_t i = 0; i < google.Workers(); ++i) {
    held.push_back(loop.Launch(
        test::On::Fiber, [&] { EXPECT_TRUE(blocking::Call(blocking::Bulkhead::Google, [&] { released.wait(); })); }));
  }
  ASSERT_TRUE(test::Eventually([&] { return google.Stats().busy == static_cast<std::int64_t>(google.Workers()); }, 5s));

  test::SilentServer peer;
  Request req;
  req.URL = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/token";
  req.Timeout = 200ms;
  auto call = loop.Launch(test::On::Fiber, [&] {
    auto res = Do(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "http: Timeout was reached");
  });
  ASSERT_TRUE(test::Eventually([&] { return google.Stats().queued == 1; }, 5s));
  std::this_thread::sleep_for(400ms);
  release.set_value();
  for (auto& f : held) f.get();
  call.get();
  EXPECT_EQ(peer.Accepted(), 0u);
}

}  // namespace
}  // namespace korvo::httpClient
