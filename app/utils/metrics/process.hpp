// The process series of /metrics, read from /proc at scrape time: resident
// memory, CPU seconds, open descriptors, threads, start time; and
// korvo_build_info{version,commit} 1.
#pragma once

#include <string>

#include "utils/metrics/metrics.hpp"

namespace korvo::metrics {

void AddProcessSeries(Registry& registry, const std::string& version, const std::string& commit);

}  // namespace korvo::metrics
