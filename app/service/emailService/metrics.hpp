// The mail outbox's metric families: messages stored, sent, tried again and
// dropped.
#pragma once

#include "utils/metrics/metrics.hpp"

namespace korvo::emailService {

struct Metrics {
  // Adds the families to registry; start-up does this once.
  explicit Metrics(metrics::Registry& registry);

  metrics::Counter& mailStored;
  metrics::Counter& mailSent;
  metrics::Counter& mailRetried;
  metrics::Counter& mailDropped;
};

}  // namespace korvo::emailService
