// Requests that may send mail, counted per client and in total within an hour.
#include "service/authService/mailBudget.hpp"

#include <gtest/gtest.h>

namespace korvo::authService {
namespace {

using namespace std::chrono_literals;
using Clock = MailBudget::Clock;

// Take gives nothing when the request may go on, and a refusal otherwise. The limits are two per
// client and three in total. At 20 minutes the client's oldest request has 40 left of its hour,
// and at 30 minutes the oldest of all has 30.
TEST(MailBudget, CountsPerClientAndInTotalAndCountsNothingItRefuses) {
  metrics::Registry registry;
  const Metrics families(registry);
  MailBudget budget(2, 3, families);
  Clock::time_point t0{};
  EXPECT_FALSE(budget.Take("192.0.2.1", t0));
  EXPECT_FALSE(budget.Take("192.0.2.1", t0 + 10min));
  auto client = budget.Take("192.0.2.1", t0 + 20min);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->budget, MailBudget::Budget::Client);
  EXPECT_EQ(client->wait, 40min);
  EXPECT_FALSE(budget.Take("192.0.2.2", t0 + 30min));
  auto total = budget.Take("192.0.2.3", t0 + 30min);
  ASSERT_TRUE(total);
  EXPECT_EQ(total->budget, MailBudget::Budget::Total);
  EXPECT_EQ(total->wait, 30min);
  // The request at t0 is now an hour old and has left the total, which makes room for this one.
  EXPECT_FALSE(budget.Take("192.0.2.3", t0 + 1h)) << "the refusal took nothing from that client";
  EXPECT_EQ(families.mailRefusals.Value(metrics::Series(MailRefusal::Client)), 1u);
  EXPECT_EQ(families.mailRefusals.Value(metrics::Series(MailRefusal::Total)), 1u);
  // A limit of zero means no limit, for the client and for the total alike.
  MailBudget unlimited(0, 0, families);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(unlimited.Take("192.0.2.1", t0));
}

}  // namespace
}  // namespace korvo::authService
