// The request series of /metrics: requests by route pattern, method and
// exact status code, their duration by route pattern, and the requests in
// flight. The server counts each request here around its whole chain (the
// recovery step included, so a request whose handler failed abnormally is
// counted too), and the requests it answers from their head alone (501 for
// an unknown method, the refusals of a body too large or of a full body
// budget) under the route "none"; every count is a relaxed add on the
// calling thread's shard.
#pragma once

#include <chrono>
#include <string>

#include "delivery/web/context.hpp"
#include "utils/metrics/metrics.hpp"

namespace korvo::web {

class Router;

class RequestMetrics {
 public:
  // Route patterns beyond maxPatterns are counted under Router::kNoRoute;
  // each pattern holds a cell per method and code on every shard.
  static constexpr size_t kMaxPatterns = 64;
  // The method label of a method the server does not know.
  static constexpr std::string_view kOtherMethod = "OTHER";

  // The labels name router's patterns as they stand when scraped, so the
  // families can be added before the routes. The families are named
  // <prefix>_requests_total, <prefix>_request_duration_seconds and
  // <prefix>_requests_in_flight.
  RequestMetrics(metrics::Registry& registry, const Router& router, const std::string& prefix = "korvo_http",
                 size_t maxPatterns = kMaxPatterns);

  // Runs chain, which answers c, counted in flight meanwhile; then counts
  // its answer and its time.
  template <typename Chain>
  void Measure(Ctx& c, Chain chain) {
    auto start = std::chrono::steady_clock::now();
    inFlight_.Add(1);
    chain();
    ended(c, c.Res().head.result_int(), std::chrono::steady_clock::now() - start);
  }
  // A request the server answered from its head, before any route.
  void Refused(http::verb method, unsigned status);

 private:
  void ended(const Ctx& c, unsigned status, std::chrono::nanoseconds took);
  void count(size_t pattern, http::verb method, unsigned status);

  const Router& router_;
  size_t maxPatterns_;
  metrics::Counter& requests_;
  metrics::Histogram& duration_;
  metrics::UpDown& inFlight_;
};

}  // namespace korvo::web
