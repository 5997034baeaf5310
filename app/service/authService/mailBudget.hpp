// Requests that may send mail to an address typed into them (registration,
// forgot-password), counted per client address and in total within an hour,
// so that nobody can use the shop to bomb a stranger's mailbox or to send
// mail by the thousand. Every such request counts, whether or not a mail
// follows, so that a refusal tells nothing about which addresses have
// accounts. Counted in this process's memory: each instance of the server
// counts on its own. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/authService/metrics.hpp"
#include "service/authService/windowCounts.hpp"
#include "utils/sync/sync.hpp"

namespace korvo::authService {

class MailBudget {
 public:
  using Clock = WindowCounts::Clock;
  enum class Budget { Client, Total };
  struct Refusal {
    Budget budget;
    std::chrono::seconds wait;
  };

  static constexpr std::chrono::hours kWindow{1};
  // Clients counted at most.
  static constexpr std::int64_t kClients = 100000;

  // Per client and in total within kWindow; 0 or less: no such budget.
  // Counts its refusals in families.
  MailBudget(std::int64_t perClient, std::int64_t total, const Metrics& families);

  // Takes one request of the client from both budgets, or refuses it and
  // takes nothing.
  std::optional<Refusal> Take(std::string_view client, Clock::time_point now = Clock::now());

 private:
  sync::Mutex mu_;
  WindowCounts clients_ KORVO_GUARDED_BY(mu_);
  WindowCounts total_ KORVO_GUARDED_BY(mu_);
  const Metrics& metrics_;
};

}  // namespace korvo::authService
