#include "service/authService/mailBudget.hpp"

#include <string>

namespace korvo::authService {
namespace {

// The one key of the total.
const std::string kAll;

}  // namespace

MailBudget::MailBudget(std::int64_t perClient, std::int64_t total)
    : clients_(perClient, kWindow, kClients), total_(total, kWindow, 1) {}

std::optional<MailBudget::Refusal> MailBudget::Take(std::string_view client, Clock::time_point now) {
  std::string key(client);
  sync::MutexLock lock(mu_);
  if (auto wait = clients_.Wait(key, now)) return Refusal{Budget::Client, *wait};
  if (auto wait = total_.Wait(kAll, now)) return Refusal{Budget::Total, *wait};
  clients_.Add(key, now);
  total_.Add(kAll, now);
  return std::nullopt;
}

}  // namespace korvo::authService
