/*
 * Registers the database layer's histograms and counters and keeps references to them, through
 * which the pool and the statement code record their measurements.
 */
#include "db/metrics.hpp"

namespace korvo::db {

using metrics::EnumLabels;
using metrics::Series;

// The label names follow the order of StatementError, and Count, here 3, gives the number of
// series. A new kind goes before Count, with its name at the same position.
Metrics::Metrics(metrics::Registry& r)
    : dbWait(r.AddHistogram("korvo_db_pool_wait_seconds", "Time taken to get a database connection from the pool.",
                            metrics::LatencyBuckets())),
      dbStatementDuration(r.AddHistogram("korvo_db_statement_duration_seconds", "Duration of database statements.",
                                         metrics::LatencyBuckets())),
      dbStatementErrors(r.AddCounter(
          "korvo_db_statement_errors_total", "Failed database statements, by kind.", Series(StatementError::Count),
          EnumLabels<StatementError>("kind", std::array<std::string_view, 3>{"deadlock", "broken", "other"}))),
      dbConnectionsOpened(r.AddCounter("korvo_db_connections_opened_total", "Database connections opened.")),
      dbConnectionsFailed(
          r.AddCounter("korvo_db_connections_failed_total", "Database connections that failed to open.")) {}

}  // namespace korvo::db
