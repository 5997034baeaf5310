// Failed sign-ins per address: the window, the limit, clearing on success,
// attempts under way, the bounded table that keeps locked addresses.
#include "service/authService/loginThrottle.hpp"

#include <gtest/gtest.h>

namespace korvo::authService {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;
using Outcome = LoginThrottle::Outcome;

// One whole attempt that began and failed at t.
void fail(LoginThrottle& throttle, std::string_view email, Clock::time_point t) {
  ASSERT_FALSE(throttle.Begin(email, t)) << email;
  throttle.Finish(email, Outcome::Failed, t);
}

TEST(LoginThrottle, LocksAnAddressUntilItsOldestFailureLeavesTheWindow) {
  LoginThrottle throttle(3, 60s);
  Clock::time_point t0{};
  fail(throttle, "Ann@Shop.test", t0);
  fail(throttle, "ann@shop.test", t0 + 10s);
  fail(throttle, "ANN@shop.test", t0 + 20s);
  EXPECT_EQ(throttle.Begin("ann@shop.test", t0 + 20s), 40s) << "letter case does not make a new address";
  EXPECT_EQ(throttle.Begin("ann@shop.test", t0 + 59500ms), 1s) << "rounded up to whole seconds";
  EXPECT_FALSE(throttle.Begin("ann@shop.test", t0 + 60s)) << "the first failure has left the window";
  throttle.Finish("ann@shop.test", Outcome::Failed, t0 + 61s);
  EXPECT_EQ(throttle.Begin("ann@shop.test", t0 + 61s), 9s) << "the window slides";
  EXPECT_FALSE(throttle.Begin("bob@shop.test", t0 + 61s));
}

TEST(LoginThrottle, ASuccessClearsTheCount) {
  LoginThrottle throttle(2, 60s);
  Clock::time_point t0{};
  fail(throttle, "ann@shop.test", t0);
  ASSERT_FALSE(throttle.Begin("ann@shop.test", t0));
  throttle.Finish("ANN@shop.test", Outcome::Succeeded, t0);
  fail(throttle, "ann@shop.test", t0 + 1s);
  EXPECT_FALSE(throttle.Begin("ann@shop.test", t0 + 1s));
}

TEST(LoginThrottle, ALimitOfZeroCountsNothing) {
  LoginThrottle throttle(0, 60s);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(throttle.Begin("ann@shop.test"));
  EXPECT_FALSE(throttle.Begin("ann@shop.test"));
}

TEST(LoginThrottle, AttemptsUnderWayCountUntilTheyFinish) {
  LoginThrottle throttle(3, 60s);
  Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(throttle.Begin("ann@shop.test", t0)) << i;
  EXPECT_EQ(throttle.Begin("ANN@shop.test", t0), 1s) << "three attempts under way fill the budget";
  throttle.Finish("ann@shop.test", Outcome::Neither, t0);
  throttle.Finish("ann@shop.test", Outcome::Failed, t0);
  EXPECT_FALSE(throttle.Begin("ann@shop.test", t0)) << "an attempt that ended without a verdict left no trace";
  throttle.Finish("ann@shop.test", Outcome::Failed, t0);
  throttle.Finish("ann@shop.test", Outcome::Failed, t0);
  EXPECT_EQ(throttle.Begin("ann@shop.test", t0), 60s);
}

TEST(LoginThrottle, AFullTableDropsTheLeastRecentlyTouchedAddressThatIsNotLocked) {
  LoginThrottle throttle(2, 60s, 2);
  Clock::time_point t0{};
  fail(throttle, "a", t0);
  fail(throttle, "b", t0);
  fail(throttle, "a", t0);  // a is locked and the most recent now
  fail(throttle, "c", t0);  // drops b
  EXPECT_TRUE(throttle.Begin("a", t0));
  fail(throttle, "b", t0);  // drops c, b has a fresh budget
  fail(throttle, "b", t0);
  EXPECT_TRUE(throttle.Begin("b", t0));
}

TEST(LoginThrottle, AFloodOfAddressesNeverFreesALockedOne) {
  LoginThrottle throttle(2, 60s, 4);
  Clock::time_point t0{};
  fail(throttle, "victim", t0);
  fail(throttle, "victim", t0);
  for (int i = 0; i < 1000; ++i) fail(throttle, "flood-" + std::to_string(i), t0 + 1s);
  EXPECT_EQ(throttle.Begin("victim", t0 + 1s), 59s);
  // Nor one whose attempt is under way: its failure still counts when it ends.
  ASSERT_FALSE(throttle.Begin("slow", t0 + 1s));
  for (int i = 0; i < 1000; ++i) fail(throttle, "more-" + std::to_string(i), t0 + 1s);
  throttle.Finish("slow", Outcome::Failed, t0 + 1s);
  fail(throttle, "slow", t0 + 1s);
  EXPECT_EQ(throttle.Begin("slow", t0 + 1s), 60s);
  // With every address held locked, a new one waits instead of pushing one out.
  LoginThrottle full(1, 60s, 2);
  fail(full, "a", t0);
  fail(full, "b", t0);
  EXPECT_EQ(full.Begin("c", t0), 1s);
  EXPECT_EQ(full.Begin("a", t0), 60s);
  EXPECT_FALSE(full.Begin("c", t0 + 60s)) << "the locks have ended, so there is room";
}

}  // namespace
}  // namespace korvo::authService
