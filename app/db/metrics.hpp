// The database layer's metric families: waits for a pooled connection, the
// statements run and those that failed, the connections opened.
#pragma once

#include "utils/metrics/metrics.hpp"

namespace korvo::db {

// Kinds of failed database statements.
enum class StatementError : size_t { Deadlock, Broken, Other, Count };

struct Metrics {
  // Adds the families to registry; start-up does this once.
  explicit Metrics(metrics::Registry& registry);

  metrics::Histogram& dbWait;
  metrics::Histogram& dbStatementDuration;
  metrics::Counter& dbStatementErrors;  // series: StatementError
  metrics::Counter& dbConnectionsOpened;
  metrics::Counter& dbConnectionsFailed;
};

}  // namespace korvo::db
