// The request series of /metrics: requests by route pattern, method and
// status class, their duration by route pattern, and the requests in
// flight. The server counts each request here around its whole chain (the
// recovery step included, so a request whose handler failed abnormally is
// counted too); every count is a relaxed add on the calling thread's shard.
#pragma once

#include <chrono>

#include "delivery/web/context.hpp"
#include "utils/metrics/metrics.hpp"

namespace korvo::web {

class Router;

class RequestMetrics {
 public:
  // Route patterns beyond this many are counted under Router::kNoRoute.
  static constexpr size_t kMaxPatterns = 64;

  // The labels name router's patterns as they stand when scraped, so the
  // families can be added before the routes.
  RequestMetrics(metrics::Registry& registry, const Router& router);

  void Began() { inFlight_.Add(1); }
  void Ended(const Ctx& c, unsigned status, std::chrono::nanoseconds took);

 private:
  const Router& router_;
  metrics::Counter& requests_;
  metrics::Histogram& duration_;
  metrics::UpDown& inFlight_;
};

}  // namespace korvo::web
