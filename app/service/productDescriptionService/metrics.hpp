// The product description service's metric families: calls to the machine
// translation service and saves of product texts.
#pragma once

#include "utils/metrics/metrics.hpp"

namespace korvo::productDescriptionService {

// Outcomes of a product text save: texts written, nothing to change, the
// input refused, the text changed since the client read it (412), or the
// database failing.
enum class SaveOutcome : size_t { Saved, Unchanged, Refused, PreconditionFailed, Failed, Count };

struct Metrics {
  // Adds the families to registry; start-up does this once.
  explicit Metrics(metrics::Registry& registry);

  metrics::Counter& translationCalls;
  metrics::Counter& translationFailures;
  metrics::Histogram& translationDuration;
  metrics::Counter& productSaves;  // series: SaveOutcome
};

}  // namespace korvo::productDescriptionService
