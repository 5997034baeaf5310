// Failed sign-ins per client and address, per address and per client: the
// window, the limits, clearing on success, attempts under way, and the
// bounded tables that keep what is full and never refuse for want of room.
#include "service/authService/loginThrottle.hpp"

#include <gtest/gtest.h>

#include "../support/parts.hpp"

namespace korvo::authService {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;
using Outcome = LoginThrottle::Outcome;
using Budget = LoginThrottle::Budget;
using Attempt = LoginThrottle::Attempt;
using Refusal = LoginThrottle::Refusal;

// The client of each attempt that names no other, so such attempts in one test all draw on the
// same client budget.
constexpr const char* kClient = "192.0.2.1";

// Every test here has a window of 60 seconds, and the expected waits are worked out from it. A
// clientLimit of 0 leaves the client's budget out of play, which lets the address tests send a
// thousand failures from one client.
LoginLimits limits(std::int64_t limit, std::int64_t clientLimit = 0, std::int64_t addresses = 0) {
  return {.limit = limit, .clientLimit = clientLimit, .window = 60s, .addresses = addresses, .clients = 0};
}

// The refusal of a sign-in, or nothing for one let through (and finished
// with Neither, leaving no trace).
std::optional<Refusal> refusalOf(LoginThrottle& throttle, std::string_view email, Clock::time_point t,
                                 std::string_view client) {
  auto begun = throttle.Begin(client, email, t);
  if (auto* refused = std::get_if<Refusal>(&begun)) return *refused;
  // An attempt that was let through has to be finished, or it would go on counting as under way
  // and the probe itself would use up the budget it measures.
  throttle.Finish(std::get<Attempt>(begun), Outcome::Neither, t);
  return std::nullopt;
}

std::optional<std::chrono::seconds> waitOf(LoginThrottle& throttle, std::string_view email, Clock::time_point t,
                                           std::string_view client = kClient) {
  auto refused = refusalOf(throttle, email, t, client);
  return refused ? std::optional(refused->wait) : std::nullopt;
}

// Takes no default client, unlike waitOf, because which budget refuses depends on who is asking.
std::optional<Budget> budgetOf(LoginThrottle& throttle, std::string_view email, Clock::time_point t,
                               std::string_view client) {
  auto refused = refusalOf(throttle, email, t, client);
  return refused ? std::optional(refused->budget) : std::nullopt;
}

// One whole attempt that began at t and ended so.
void attempt(LoginThrottle& throttle, std::string_view email, Clock::time_point t, Outcome outcome = Outcome::Failed,
             std::string_view client = kClient) {
  auto begun = throttle.Begin(client, email, t);
  // The assertion leaves only this helper, not the calling test, but it still marks the test as
  // failed. Calls to attempt therefore also check that the sign-in was let through.
  ASSERT_TRUE(std::holds_alternative<Attempt>(begun)) << client << " " << email;
  throttle.Finish(std::get<Attempt>(begun), outcome, t);
}

// Times are passed in, so nothing sleeps. Failures at 0, 10 and 20 seconds fill the limit of 3,
// and the wait at 20 is what the oldest has left: 0 + 60 - 20 = 40.
TEST(LoginThrottle, LocksAnAddressUntilItsOldestFailureLeavesTheWindow) {
  LoginThrottle throttle(limits(3), support::Families());
  Clock::time_point t0{};
  attempt(throttle, "Ann@Shop.test", t0);
  attempt(throttle, "ann@shop.test", t0 + 10s);
  attempt(throttle, "ANN@shop.test", t0 + 20s);
  EXPECT_EQ(waitOf(throttle, "ann@shop.test", t0 + 20s), 40s) << "letter case does not make a new address";
  EXPECT_EQ(waitOf(throttle, "ann@shop.test", t0 + 59500ms), 1s) << "rounded up to whole seconds";
  EXPECT_FALSE(waitOf(throttle, "ann@shop.test", t0 + 60s)) << "the first failure has left the window";
  // Fills the budget again with the failures at 10, 20 and 61 seconds. The oldest is now the one
  // at 10, which leaves at 70, so the wait is 9.
  attempt(throttle, "ann@shop.test", t0 + 61s);
  EXPECT_EQ(waitOf(throttle, "ann@shop.test", t0 + 61s), 9s) << "the window slides";
  EXPECT_FALSE(waitOf(throttle, "bob@shop.test", t0 + 61s));
}

// The address limit is 2 and the client limit 4. The client fails at 0, 1, 2 and 3 seconds over
// three addresses, and its two successes in between take none of these away, so it waits until 60,
// which is 57 seconds on.
TEST(LoginThrottle, ASuccessClearsTheAddressButNotTheClientsBudget) {
  LoginThrottle throttle(limits(2, 4), support::Families());
  Clock::time_point t0{};
  attempt(throttle, "ann@shop.test", t0);
  attempt(throttle, "ANN@shop.test", t0, Outcome::Succeeded);
  attempt(throttle, "ann@shop.test", t0 + 1s);
  EXPECT_FALSE(waitOf(throttle, "ann@shop.test", t0 + 1s)) << "one failure since the success";
  // The client's own successes never refill its budget.
  attempt(throttle, "ann@shop.test", t0 + 1s, Outcome::Succeeded);
  attempt(throttle, "bob@shop.test", t0 + 2s);
  attempt(throttle, "cid@shop.test", t0 + 3s);
  EXPECT_EQ(waitOf(throttle, "dee@shop.test", t0 + 3s), 57s) << "four failures of the client";
  // The success at 1 second left ann with no failures, so only the client's budget can be the one
  // that refuses.
  EXPECT_EQ(budgetOf(throttle, "ann@shop.test", t0 + 3s, kClient), Budget::Client) << "even for its own account";
  EXPECT_FALSE(waitOf(throttle, "dee@shop.test", t0 + 3s, "192.0.2.2")) << "another client is not touched";
}

TEST(LoginThrottle, ALimitOfZeroCountsNothing) {
  LoginThrottle throttle(limits(0), support::Families());
  for (int i = 0; i < 100; ++i) attempt(throttle, "ann@shop.test", Clock::time_point{});
  EXPECT_FALSE(waitOf(throttle, "ann@shop.test", Clock::time_point{}));
}

TEST(LoginThrottle, AttemptsUnderWayCountUntilTheyFinish) {
  LoginThrottle throttle(limits(3), support::Families());
  Clock::time_point t0{};
  std::vector<Attempt> begun;
  for (int i = 0; i < 3; ++i) begun.push_back(std::get<Attempt>(throttle.Begin(kClient, "ann@shop.test", t0)));
  // Nothing has failed yet, so there is no oldest failure to reckon from, and the expected wait is
  // just one second.
  EXPECT_EQ(waitOf(throttle, "ANN@shop.test", t0), 1s) << "three attempts under way fill the budget";
  throttle.Finish(begun[0], Outcome::Neither, t0);
  throttle.Finish(begun[1], Outcome::Failed, t0);
  // One failure and one attempt still under way make two of three, so there is room again.
  EXPECT_FALSE(waitOf(throttle, "ann@shop.test", t0)) << "an attempt that ended without a verdict left no trace";
  throttle.Finish(begun[2], Outcome::Failed, t0);
  attempt(throttle, "ann@shop.test", t0);
  EXPECT_EQ(waitOf(throttle, "ann@shop.test", t0), 60s);
}

// A full address budget turns away only clients that have themselves failed on that address.
// Otherwise anyone could keep an owner out by failing on the owner's address from elsewhere.
TEST(LoginThrottle, AnAddressLockedByOthersStaysOpenToAClientThatHasNotFailedOnIt) {
  LoginThrottle throttle(limits(3), support::Families());
  Clock::time_point t0{};
  // Three clients, one failure each: the address has used its budget.
  for (const char* client : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) {
    attempt(throttle, "ann@shop.test", t0, Outcome::Failed, client);
  }
  for (const char* client : {"198.51.100.1", "198.51.100.3"}) {
    EXPECT_EQ(budgetOf(throttle, "ann@shop.test", t0 + 1s, client), Budget::Address) << client;
  }
  // The owner, from a client of its own, signs in; so may a new client try once.
  attempt(throttle, "ann@shop.test", t0 + 1s, Outcome::Failed, "198.51.100.4");
  EXPECT_EQ(budgetOf(throttle, "ann@shop.test", t0 + 1s, "198.51.100.4"), Budget::Address);
  attempt(throttle, "ann@shop.test", t0 + 2s, Outcome::Succeeded, "203.0.113.9");
  EXPECT_FALSE(waitOf(throttle, "ann@shop.test", t0 + 2s, "198.51.100.1")) << "the success cleared the address";
}

// Two refused outcomes would fill the address limit of 2 if they counted there, yet the third
// attempt is still let through. That third one fills the client's limit of 3.
TEST(LoginThrottle, RefusalsByTheAccountsStateCountForTheClientOnly) {
  LoginThrottle throttle(limits(2, 3), support::Families());
  Clock::time_point t0{};
  attempt(throttle, "inactive@shop.test", t0, Outcome::Refused);
  attempt(throttle, "inactive@shop.test", t0, Outcome::Refused);
  EXPECT_FALSE(waitOf(throttle, "inactive@shop.test", t0)) << "no password was tried";
  attempt(throttle, "inactive@shop.test", t0, Outcome::Refused);
  EXPECT_EQ(budgetOf(throttle, "other@shop.test", t0, kClient), Budget::Client);
}

// The table holds two addresses and each locks at two failures.
TEST(LoginThrottle, AFullTableDropsTheLeastRecentlyTouchedAddressThatIsNotLocked) {
  LoginThrottle throttle(limits(2, 0, 2), support::Families());
  Clock::time_point t0{};
  attempt(throttle, "a", t0);
  attempt(throttle, "b", t0);
  attempt(throttle, "a", t0);  // a is locked and the most recent now
  attempt(throttle, "c", t0);  // drops b
  EXPECT_TRUE(waitOf(throttle, "a", t0));
  // Had the earlier failure of b survived, this would be its second and lock it, and the attempt
  // on the next line would be refused.
  attempt(throttle, "b", t0);  // drops c, b has a fresh budget
  attempt(throttle, "b", t0);
  EXPECT_TRUE(waitOf(throttle, "b", t0));
}

// The same rule at scale, with room for four addresses: neither a locked address nor one with an
// attempt under way may be dropped to make room.
TEST(LoginThrottle, AFloodOfAddressesNeverFreesALockedOneNorRefusesANewOne) {
  LoginThrottle throttle(limits(2, 0, 4), support::Families());
  Clock::time_point t0{};
  attempt(throttle, "victim", t0);
  attempt(throttle, "victim", t0);
  for (int i = 0; i < 1000; ++i) attempt(throttle, "flood-" + std::to_string(i), t0 + 1s);
  EXPECT_EQ(waitOf(throttle, "victim", t0 + 1s), 59s);
  // Nor one whose attempt is under way: its failure still counts when it ends.
  auto slow = std::get<Attempt>(throttle.Begin(kClient, "slow", t0 + 1s));
  for (int i = 0; i < 1000; ++i) attempt(throttle, "more-" + std::to_string(i), t0 + 1s);
  throttle.Finish(slow, Outcome::Failed, t0 + 1s);
  // Second failure of slow, which locks it only if the first was kept through the flood.
  attempt(throttle, "slow", t0 + 1s);
  EXPECT_EQ(waitOf(throttle, "slow", t0 + 1s), 60s);
  // With every address held locked, a new one goes on uncounted: a full
  // table refuses nobody.
  LoginThrottle full(limits(1, 0, 2), support::Families());
  attempt(full, "a", t0);
  attempt(full, "b", t0);
  // With a limit of 1, the second of these would be refused if c were counted.
  for (int i = 0; i < 3; ++i) attempt(full, "c", t0);
  EXPECT_EQ(waitOf(full, "a", t0), 60s);
}

// The address limit is 10, the client's 100, and the table holds 50. Odd rounds all hit the
// owner's address, even rounds a new one each. The owner's address takes ten failures and then
// refuses this client, the new addresses take the other ninety, and everything after that is
// refused by the client's budget. The begin times span less than a second, so no failure leaves
// the window.
TEST(LoginThrottle, AClientsFloodOfCheapFailuresLeavesOtherClientsAlone) {
  LoginThrottle throttle(limits(10, 100, 50), support::Families());
  Clock::time_point t0{};
  int refused = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string email = i % 2 ? "owner@shop.test" : "flood-" + std::to_string(i) + "@shop.test";
    auto begun = throttle.Begin("198.51.100.7", email, t0 + std::chrono::milliseconds(i / 100));
    if (std::holds_alternative<Refusal>(begun)) {
      ++refused;
      continue;
    }
    throttle.Finish(std::get<Attempt>(begun), Outcome::Failed, t0);
  }
  EXPECT_EQ(refused, 100000 - 100) << "the client's budget ends the flood";
  for (int i = 0; i < 20; ++i) {
    // The owner's address still has its ten failures, but this client made none of them, so its
    // attempt must pass.
    attempt(throttle, "owner@shop.test", t0 + 2s, Outcome::Succeeded, "203.0.113.5");
    attempt(throttle, "new-" + std::to_string(i) + "@shop.test", t0 + 2s, Outcome::Succeeded, "203.0.113.5");
  }
}

TEST(LoginThrottle, CountsEachRefusalByItsBudget) {
  metrics::Registry registry;
  // A registry of its own, so the exact counts below come from this throttle alone.
  const Metrics families(registry);
  LoginThrottle throttle(limits(1, 2), families);
  Clock::time_point t0{};
  attempt(throttle, "ann@shop.test", t0);
  EXPECT_EQ(budgetOf(throttle, "ann@shop.test", t0, kClient), Budget::Address);
  attempt(throttle, "bob@shop.test", t0);
  EXPECT_EQ(budgetOf(throttle, "cy@shop.test", t0, kClient), Budget::Client);
  // Three budgets fill up here, those of ann, bob and the client, but the expected number of
  // lockouts is two.
  EXPECT_EQ(families.loginLockouts.Value(), 2u);
  EXPECT_EQ(families.loginRefusals.Value(metrics::Series(LoginRefusal::Address)), 1u);
  EXPECT_EQ(families.loginRefusals.Value(metrics::Series(LoginRefusal::Client)), 1u);
}

}  // namespace
}  // namespace korvo::authService
