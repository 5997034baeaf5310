/*
 * Counts requests in flat metric families whose slot number encodes the labels. Ended packs
 * pattern, method and status class into one index, and the label callback given at registration
 * unpacks it with the reverse arithmetic, so the two must change together. Each Began needs
 * exactly one Ended, or the in-flight number drifts.
 */
#include "delivery/web/requestMetrics.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "delivery/web/router.hpp"

namespace korvo::web {
namespace {

constexpr std::array<std::string_view, 5> kClasses{"1xx", "2xx", "3xx", "4xx", "5xx"};

// A method that is not listed gives the list's size, which Ended tests for.
size_t methodIndex(http::verb method) {
  const auto& known = KnownMethods();
  return static_cast<size_t>(std::find(known.begin(), known.end(), method) - known.begin());
}

// The clamp keeps the index within 0 to 4: 404 / 100 - 1 is 3, "4xx", and a status of 600 or more
// counts as "5xx".
size_t classIndex(unsigned status) { return std::clamp<unsigned>(status / 100, 1, 5) - 1; }

}  // namespace

// The label callbacks keep a reference to router, so it must live as long as they may be called.
RequestMetrics::RequestMetrics(metrics::Registry& registry, const Router& router)
    : router_(router),
      requests_(registry.AddCounter(
          "korvo_http_requests_total", "HTTP requests answered, by route pattern, method and status class.",
          kMaxPatterns * KnownMethods().size() * kClasses.size(),
          [&router](size_t i) {
            // With nine methods and five classes, slot 52 is class 52 % 5 = 2 ("3xx"), method 10 %
            // 9 = 1 (HEAD) and pattern 10 / 9 = 1.
            size_t cls = i % kClasses.size();
            size_t method = i / kClasses.size() % KnownMethods().size();
            size_t pattern = i / kClasses.size() / KnownMethods().size();
            return metrics::Labels{{"route", router.Patterns().at(pattern)},
                                   {"method", std::string(http::to_string(KnownMethods()[method]))},
                                   {"status", std::string(kClasses[cls])}};
          })),
      duration_(registry.AddHistogram("korvo_http_request_duration_seconds",
                                      "Time from a request's arrival at the chain to its answer, by route pattern.",
                                      metrics::LatencyBuckets(), kMaxPatterns,
                                      [&router](size_t i) {
                                        return metrics::Labels{{"route", router.Patterns().at(i)}};
                                      })),
      inFlight_(registry.AddUpDown("korvo_http_requests_in_flight", "HTTP requests being answered.")) {}

void RequestMetrics::Ended(const Ctx& c, unsigned status, std::chrono::nanoseconds took) {
  // Comes before the early return below, so a request with an unlisted method still leaves the
  // in-flight count.
  inFlight_.Add(-1);
  size_t pattern = c.RoutePatternIndex();
  size_t method = methodIndex(c.Method());
  if (pattern >= kMaxPatterns || pattern >= router_.Patterns().size()) pattern = Router::kNoRoute;
  if (method >= KnownMethods().size()) return;
  requests_.Inc((pattern * KnownMethods().size() + method) * kClasses.size() + classIndex(status));
  duration_.Observe(pattern, took);
}

}  // namespace korvo::web
