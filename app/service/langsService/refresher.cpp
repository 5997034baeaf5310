/*
 * Polls the translation tables on a background worker and reloads the translations when they have
 * changed. The worker's loop calls RefreshTranslations once per interval; a failure there is
 * logged and does not end the loop, so the next interval checks again.
 */
#include "service/langsService/refresher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "utils/log/log.hpp"
#include "utils/metrics/korvo.hpp"

namespace korvo::langsService {
namespace {

// Waits are capped so that now + wait cannot overflow the clock; an interval
// longer than this checks once per cap.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365);

}  // namespace

void RefreshTranslations(const LangService& service, const metrics::Families& families) {
  auto changed = service.TranslationsChanged();
  using metrics::CheckOutcome;
  // Counted before the early returns, so each check is recorded once, failed ones included. It
  // describes the check alone: a reload that fails afterwards still counts as Changed.
  families.translationRefreshChecks.Inc(metrics::Series(
      !changed ? CheckOutcome::Failed : *changed ? CheckOutcome::Changed : CheckOutcome::Unchanged));
  if (!changed) {
    log::Error("translations refresh: checking the tables failed", {{"error", changed.error().Message()}});
    return;
  }
  if (!*changed) return;
  if (auto loaded = service.ReloadTranslations(); !loaded) {
    log::Error("translations refresh: reloading failed", {{"error", loaded.error().Message()}});
    return;
  }
  log::Print("Translations reloaded: the translation tables changed");
}

// The worker's function reads the other members, so worker_ has to be initialised after them.
TranslationsRefresher::TranslationsRefresher(const LangService& service, std::chrono::nanoseconds interval,
                                             const metrics::Families& families)
    : service_(service),
      interval_(std::min(interval, kLongestWait)),
      metrics_(families),
      worker_("the translations refresh", [this](std::stop_token stop) { run(stop); }) {}

void TranslationsRefresher::run(std::stop_token stop) const {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // The mutex guards no data and nothing notifies wake; they serve only to make a sleep that the
  // stop token can cut short. A timeout yields false and runs a check, so the first one comes a
  // full interval after the start, while a stop yields true and ends the loop.
  while (!wake.wait_for(lock, stop, interval_, [&] { return stop.stop_requested(); })) {
    RefreshTranslations(service_, metrics_);
  }
}

}  // namespace korvo::langsService
