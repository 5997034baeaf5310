#include "service/langsService/refresher.hpp"

#include <fmt/format.h>

#include "service/langsService/metrics.hpp"
#include "utils/log/log.hpp"

namespace korvo::langsService {

void RefreshTranslations(const LangService& service, const Metrics& families) {
  auto changed = service.TranslationsChanged();
  families.translationRefreshChecks.Inc(metrics::Series(!changed   ? CheckOutcome::Failed
                                                        : *changed ? CheckOutcome::Changed
                                                                   : CheckOutcome::Unchanged));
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

TranslationsRefresher::TranslationsRefresher(const LangService& service, std::chrono::nanoseconds interval,
                                             const Metrics& families)
    : service_(service),
      interval_(interval),
      metrics_(families),
      worker_("the translations refresh", [this](std::stop_token stop) { run(stop); }) {}

void TranslationsRefresher::run(std::stop_token stop) const {
  worker::RunEvery(stop, interval_, [this] { RefreshTranslations(service_, metrics_); });
}

}  // namespace korvo::langsService
