// Failed sign-ins per address: the window, the limit, clearing on success,
// the bounded table.
#include "service/authService/loginThrottle.hpp"

#include <gtest/gtest.h>

namespace korvo::authService {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

TEST(LoginThrottle, LocksAnAddressUntilItsOldestFailureLeavesTheWindow) {
  LoginThrottle throttle(3, 60s);
  Clock::time_point t0{};
  throttle.Failed("Ann@Shop.test", t0);
  throttle.Failed("ann@shop.test", t0 + 10s);
  EXPECT_FALSE(throttle.RetryAfter("ann@shop.test", t0 + 10s));
  throttle.Failed("ANN@shop.test", t0 + 20s);
  EXPECT_EQ(throttle.RetryAfter("ann@shop.test", t0 + 20s), 40s) << "letter case does not make a new address";
  EXPECT_EQ(throttle.RetryAfter("ann@shop.test", t0 + 59500ms), 1s) << "rounded up to whole seconds";
  EXPECT_FALSE(throttle.RetryAfter("ann@shop.test", t0 + 60s)) << "the first failure has left the window";
  throttle.Failed("ann@shop.test", t0 + 61s);
  EXPECT_EQ(throttle.RetryAfter("ann@shop.test", t0 + 61s), 9s) << "the window slides";
  EXPECT_FALSE(throttle.RetryAfter("bob@shop.test", t0 + 61s));
}

TEST(LoginThrottle, ASuccessClearsTheCount) {
  LoginThrottle throttle(2, 60s);
  Clock::time_point t0{};
  throttle.Failed("ann@shop.test", t0);
  throttle.Succeeded("ANN@shop.test");
  throttle.Failed("ann@shop.test", t0 + 1s);
  EXPECT_FALSE(throttle.RetryAfter("ann@shop.test", t0 + 1s));
}

TEST(LoginThrottle, ALimitOfZeroCountsNothing) {
  LoginThrottle throttle(0, 60s);
  for (int i = 0; i < 100; ++i) throttle.Failed("ann@shop.test");
  EXPECT_FALSE(throttle.RetryAfter("ann@shop.test"));
}

TEST(LoginThrottle, AFullTableDropsTheLeastRecentlyFailedAddress) {
  LoginThrottle throttle(1, 60s, 2);
  Clock::time_point t0{};
  throttle.Failed("a", t0);
  throttle.Failed("b", t0);
  throttle.Failed("a", t0);  // a is the most recent now
  throttle.Failed("c", t0);  // drops b
  EXPECT_TRUE(throttle.RetryAfter("a", t0));
  EXPECT_FALSE(throttle.RetryAfter("b", t0));
  EXPECT_TRUE(throttle.RetryAfter("c", t0));
}

}  // namespace
}  // namespace korvo::authService
