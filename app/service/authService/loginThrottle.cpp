#include "service/authService/loginThrottle.hpp"

#include "utils/text/text.hpp"

namespace korvo::authService {
namespace {

// The longest an address of the 255-character column can be in UTF-8; a
// longer text is no account's, and only this much of it is kept as its key.
constexpr std::size_t kMaxKeyBytes = 1020;

std::string keyOf(std::string_view email) { return text::ToLowerASCII(email.substr(0, kMaxKeyBytes)); }

using Ending = WindowCounts::Ending;

std::int64_t capacity(std::int64_t setting) { return setting > 0 ? setting : LoginLimits::kDefaultCapacity; }

}  // namespace

LoginThrottle::LoginThrottle(const LoginLimits& limits, const Metrics& families)
    : clients_(limits.clientLimit, limits.window, capacity(limits.clients)),
      pairs_(limits.limit, limits.window, capacity(limits.addresses)),
      addresses_(limits.limit, limits.window, capacity(limits.addresses)),
      metrics_(families) {}

std::optional<LoginThrottle::Refusal> LoginThrottle::refusal(const Attempt& keys, Clock::time_point now) {
  if (auto wait = clients_.Wait(keys.client, now)) return Refusal{Budget::Client, *wait};
  if (auto wait = pairs_.Wait(keys.pair, now)) return Refusal{Budget::Address, *wait};
  // The address's own budget binds only the clients that have tried it.
  if (pairs_.Held(keys.pair, now) > 0) {
    if (auto wait = addresses_.Wait(keys.address, now)) return Refusal{Budget::Address, *wait};
  }
  return std::nullopt;
}

std::variant<LoginThrottle::Attempt, LoginThrottle::Refusal> LoginThrottle::Begin(std::string_view client,
                                                                                  std::string_view email,
                                                                                  Clock::time_point now) {
  Attempt attempt;
  attempt.client = std::string(client);
  attempt.address = keyOf(email);
  // A line feed is in no client address.
  attempt.pair = attempt.client + '\n' + attempt.address;
  sync::MutexLock lock(mu_);
  if (auto refused = refusal(attempt, now)) {
    metrics_.loginLockouts.Inc();
    metrics_.loginRefusals.Inc(
        metrics::Series(refused->budget == Budget::Client ? LoginRefusal::Client : LoginRefusal::Address));
    return *refused;
  }
  attempt.inClients = clients_.Begin(attempt.client, now);
  attempt.inPairs = pairs_.Begin(attempt.pair, now);
  attempt.inAddresses = addresses_.Begin(attempt.address, now);
  return attempt;
}

void LoginThrottle::Finish(const Attempt& attempt, Outcome outcome, Clock::time_point now) {
  Ending client = Ending::Uncounted, address = Ending::Uncounted;
  if (outcome == Outcome::Failed) client = address = Ending::Counted;
  if (outcome == Outcome::Refused) client = Ending::Counted;
  // A success clears its address, never the client's own budget: an account
  // of one's own would refill it else.
  if (outcome == Outcome::Succeeded) address = Ending::Cleared;
  sync::MutexLock lock(mu_);
  if (attempt.inClients) clients_.End(attempt.client, client, now);
  if (attempt.inPairs) pairs_.End(attempt.pair, address, now);
  if (attempt.inAddresses) addresses_.End(attempt.address, address, now);
}

}  // namespace korvo::authService
