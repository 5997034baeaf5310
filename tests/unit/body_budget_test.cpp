// The budget of body bytes: shares fit or not, and come back however their
// holder lets go of them.
#include "delivery/web/bodyBudget.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>

namespace korvo::web {
namespace {

TEST(BodyBudget, SharesFitWithinTheBudgetOnly) {
  constexpr size_t kHuge = std::numeric_limits<size_t>::max();
  struct Case {
    const char* name;
    size_t budget;
    size_t held;  // taken before
    size_t want;
    bool taken;
  };
  const Case cases[] = {
      {"fills it exactly", 100, 60, 40, true},
      {"one byte past it", 100, 60, 41, false},
      {"larger than the budget", 100, 0, 101, false},
      {"no sum wraps around", 100, 60, kHuge, false},
      {"no budget takes anything", 0, kHuge / 2, kHuge / 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyBudget budget(c.budget);
    auto first = budget.Take(c.held);
    ASSERT_TRUE(first);
    auto second = budget.Take(c.want);
    EXPECT_EQ(second.has_value(), c.taken);
    EXPECT_EQ(budget.Held(), c.taken ? c.held + c.want : c.held);
  }
}

TEST(BodyBudget, ASharesBytesComeBackOnceWhenReleasedMovedOrReplaced) {
  BodyBudget budget(100);
  {
    auto share = budget.Take(70);
    ASSERT_TRUE(share);
    EXPECT_FALSE(budget.Take(31));
    BodyBudget::Share moved = std::move(*share);
    share.reset();  // the moved-from share holds nothing
    EXPECT_EQ(budget.Held(), 70u);
    moved = std::move(*budget.Take(30));  // replacing gives the 70 back
    EXPECT_EQ(budget.Held(), 30u);
  }
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_TRUE(budget.Take(100));
}

}  // namespace
}  // namespace korvo::web
