/*
 * Polls the readiness checks on a worker until all pass and reports that once, then feeds the
 * watchdog if one is asked for; readiness is not checked again afterwards.
 */
#include "cmd/serviceNotifier.hpp"

#include <algorithm>

#include "utils/notify/notify.hpp"

namespace korvo::cmd {
namespace {

constexpr std::chrono::milliseconds kCheckEvery{250};

}  // namespace

ServiceNotifier::ServiceNotifier(std::vector<web::ReadinessCheck> ready, std::function<errors::Result<>()> turning)
    : ready_(std::move(ready)), turning_(std::move(turning)) {
  if (!notify::Listening()) return;
  worker_.emplace("telling the service manager", [this](std::stop_token stop) { run(stop); });
}

bool ServiceNotifier::ready() const {
  return std::ranges::all_of(ready_, [](const web::ReadinessCheck& check) { return check.up().has_value(); });
}

void ServiceNotifier::run(std::stop_token stop) {
  while (!ready()) {
    if (!worker::Pause(stop, kCheckEvery)) return;
  }
  notify::Tell("READY=1");
  const auto interval = notify::WatchdogInterval();
  if (!interval) return;
  // Half the interval leaves room for a late report: with 30 s, one is due every 15 s.
  worker::RunEvery(stop, *interval / 2, [this] {
    if (turning_()) notify::Tell("WATCHDOG=1");
  });
}

}  // namespace korvo::cmd
