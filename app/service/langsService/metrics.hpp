// The language service's metric families: loads of the interface
// translations and checks whether their tables changed.
#pragma once

#include "utils/metrics/metrics.hpp"

namespace korvo::langsService {

// Outcomes of a translation reload and of a refresh check.
enum class ReloadOutcome : size_t { Loaded, Failed, Count };
enum class CheckOutcome : size_t { Unchanged, Changed, Failed, Count };

struct Metrics {
  // Adds the families to registry; start-up does this once.
  explicit Metrics(metrics::Registry& registry);

  metrics::Counter& translationReloads;        // series: ReloadOutcome
  metrics::Counter& translationRefreshChecks;  // series: CheckOutcome
};

}  // namespace korvo::langsService
