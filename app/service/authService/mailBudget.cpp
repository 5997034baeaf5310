/*
 * Checks a request against its client's hourly window, then against the one all clients share, and
 * counts it in both once neither refuses.
 */
#include "service/authService/mailBudget.hpp"

#include <string>

namespace korvo::authService {
namespace {

// The one key of the total.
const std::string kAll;

}  // namespace

// The total's table has room for one key because kAll is the only one it is given.
MailBudget::MailBudget(std::int64_t perClient, std::int64_t total, const Metrics& families)
    : clients_(perClient, kWindow, kClients), total_(total, kWindow, 1), metrics_(families) {}

std::optional<MailBudget::Refusal> MailBudget::Take(std::string_view client, Clock::time_point now) {
  std::string key(client);
  sync::MutexLock lock(mu_);
  auto refuse = [this](Budget budget, std::chrono::seconds wait) {
    metrics_.mailRefusals.Inc(metrics::Series(budget == Budget::Client ? MailRefusal::Client : MailRefusal::Total));
    return Refusal{budget, wait};
  };
  // Both waits come before either Add, under one lock, so overlapping requests cannot share the
  // last place.
  if (auto wait = clients_.Wait(key, now)) return refuse(Budget::Client, *wait);
  if (auto wait = total_.Wait(kAll, now)) return refuse(Budget::Total, *wait);
  clients_.Add(key, now);
  total_.Add(kAll, now);
  return std::nullopt;
}

}  // namespace korvo::authService
