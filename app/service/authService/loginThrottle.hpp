// Failed password sign-ins counted so that nobody can try passwords against
// an account as fast as the server checks them, and no client can take
// sign-in away from others.
//
// Three budgets, each a sliding window of failures (WindowCounts):
//   - per client: `clientLimit` refused sign-ins of one client address
//     (wrong credentials and refusals by the account's state alike) refuse
//     every further sign-in of that client; its successes do not clear them;
//   - per client and address: `limit` wrong credentials of one client for
//     one address refuse that client for that address;
//   - per address: once `limit` wrong credentials for one address came from
//     any clients, the address is refused to every client that has failed
//     on it within the window; a client that has not still gets through.
// A success clears the failures of its address and of its client with that
// address. Addresses compare in ASCII lower case, as accounts are looked up.
// A sign-in counts from the moment it begins, so attempts that overlap cannot
// run past a budget. Each table is bounded and keeps what is full; a table
// with no room leaves a new key uncounted rather than refuse it, so a full
// table never refuses anyone. Nothing is stored outside the process: each
// instance of the server counts on its own. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/authService/metrics.hpp"
#include "service/authService/windowCounts.hpp"
#include "utils/sync/sync.hpp"

namespace korvo::authService {

struct LoginLimits {
  std::int64_t limit = 0;        // per address, and per client and address; 0: none
  std::int64_t clientLimit = 0;  // per client; 0: none
  std::chrono::nanoseconds window{};
  // Addresses, and pairs of client and address, counted at most; and
  // clients. 0 or less: kDefaultCapacity.
  std::int64_t addresses = 0;
  std::int64_t clients = 0;

  static constexpr std::int64_t kDefaultCapacity = 100000;
};

class LoginThrottle {
 public:
  using Clock = WindowCounts::Clock;
  // Failed: wrong credentials. Refused: refused by the account's state,
  // whatever the password. Neither: no answer on the credentials (the
  // server failed).
  enum class Outcome { Failed, Refused, Succeeded, Neither };
  enum class Budget { Client, Address };

  // A sign-in that Begin let through, to hand back to Finish.
  struct Attempt {
    std::string client, pair, address;  // the keys in the three tables
    bool inClients = false, inPairs = false, inAddresses = false;
  };
  // A sign-in that Begin refused: the budget, and how long to wait.
  struct Refusal {
    Budget budget;
    std::chrono::seconds wait;
  };

  // Counts its refusals in families.
  LoginThrottle(const LoginLimits& limits, const Metrics& families);

  // Starts a sign-in of the client for the address, or refuses it.
  std::variant<Attempt, Refusal> Begin(std::string_view client, std::string_view email,
                                       Clock::time_point now = Clock::now());
  void Finish(const Attempt& attempt, Outcome outcome, Clock::time_point now = Clock::now());

 private:
  std::optional<Refusal> refusal(const Attempt& keys, Clock::time_point now) KORVO_REQUIRES(mu_);

  sync::Mutex mu_;
  WindowCounts clients_ KORVO_GUARDED_BY(mu_);
  WindowCounts pairs_ KORVO_GUARDED_BY(mu_);
  WindowCounts addresses_ KORVO_GUARDED_BY(mu_);
  const Metrics& metrics_;
};

}  // namespace korvo::authService
