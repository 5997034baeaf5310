#include "service/langsService/metrics.hpp"

#include <array>
#include <string_view>

namespace korvo::langsService {

using metrics::EnumLabels;
using metrics::Series;

Metrics::Metrics(metrics::Registry& r)
    : translationReloads(
          r.AddCounter("korvo_translation_reloads_total", "Loads of the interface translations, by outcome.",
                       Series(ReloadOutcome::Count),
                       EnumLabels<ReloadOutcome>("outcome", std::array<std::string_view, 2>{"loaded", "failed"}))),
      translationRefreshChecks(r.AddCounter(
          "korvo_translation_refresh_checks_total", "Checks whether the translation tables changed, by outcome.",
          Series(CheckOutcome::Count),
          EnumLabels<CheckOutcome>("outcome", std::array<std::string_view, 3>{"unchanged", "changed", "failed"}))) {}

}  // namespace korvo::langsService
