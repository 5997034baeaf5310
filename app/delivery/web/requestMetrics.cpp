/*
 * Turns answered requests into three series of a metrics registry. A request counter is one cell
 * in a flat array, its index built from pattern, method and status code; count() packs that index
 * and the label callback in the constructor unpacks it, so the two must agree on sizes and
 * nesting. Measure() raises the in-flight gauge, runs the chain and calls ended(), which lowers
 * the gauge, settles the pattern and records count and duration. Refused() goes straight to
 * count(), so it touches neither the gauge nor the histogram.
 */
#include "delivery/web/requestMetrics.hpp"

#include <algorithm>
#include <vector>

#include "delivery/web/router.hpp"

namespace korvo::web {
namespace {

// Every status code HTTP defines, in order: the code label's values.
const std::vector<unsigned>& statusCodes() {
  static const std::vector<unsigned> codes = [] {
    std::vector<unsigned> known;
    // Codes are tried in ascending order, which leaves the list sorted as the binary search in
    // codeIndex() needs.
    for (unsigned code = 100; code < 600; ++code) {
      if (http::int_to_status(code) != http::status::unknown) known.push_back(code);
    }
    return known;
  }();
  return codes;
}

// Methods the server knows, and one more slot for every other one.
size_t methodCount() { return KnownMethods().size() + 1; }

size_t methodIndex(http::verb method) {
  const auto& known = KnownMethods();
  // For an unlisted method find() returns end(), so the result is KnownMethods().size(), the extra
  // slot that methodCount() reserves.
  return static_cast<size_t>(std::find(known.begin(), known.end(), method) - known.begin());
}

std::string methodLabel(size_t index) {
  if (index >= KnownMethods().size()) return std::string(RequestMetrics::kOtherMethod);
  return std::string(http::to_string(KnownMethods()[index]));
}

// The slot of status among statusCodes(); one past them for a code HTTP
// does not define, which no answer of the server has.
size_t codeIndex(unsigned status) {
  const auto& codes = statusCodes();
  auto found = std::lower_bound(codes.begin(), codes.end(), status);
  if (found == codes.end() || *found != status) return codes.size();
  return static_cast<size_t>(found - codes.begin());
}

}  // namespace

RequestMetrics::RequestMetrics(metrics::Registry& registry, const Router& router, const std::string& prefix,
                               size_t maxPatterns)
    : router_(router),
      maxPatterns_(maxPatterns),
      requests_(registry.AddCounter(prefix + "_requests_total",
                                    "HTTP requests answered, by route pattern, method and status code.",
                                    maxPatterns * methodCount() * statusCodes().size(),
                                    [&router](size_t i) {
                                      // Undoes the packing in count(): the code varies fastest,
                                      // then the method, then the pattern. If there were 10
                                      // methods and 60 codes, cell 1265 would be code 5, method 1
                                      // and pattern 2.
                                      size_t code = i % statusCodes().size();
                                      size_t method = i / statusCodes().size() % methodCount();
                                      size_t pattern = i / statusCodes().size() / methodCount();
                                      return metrics::Labels{{"route", router.Patterns().at(pattern)},
                                                             {"method", methodLabel(method)},
                                                             {"code", std::to_string(statusCodes()[code])}};
                                    })),
      duration_(registry.AddHistogram(prefix + "_request_duration_seconds",
                                      "Time from a request's arrival at the chain to its answer, by route pattern.",
                                      metrics::LatencyBuckets(), maxPatterns,
                                      [&router](size_t i) {
                                        return metrics::Labels{{"route", router.Patterns().at(i)}};
                                      })),
      inFlight_(registry.AddUpDown(prefix + "_requests_in_flight", "HTTP requests being answered.")) {}

void RequestMetrics::ended(const Ctx& c, unsigned status, std::chrono::nanoseconds took) {
  inFlight_.Add(-1);
  size_t pattern = c.RoutePatternIndex();
  // A pattern at or past maxPatterns_ has no cells of its own. With a limit of 64, index 63 is the
  // last one kept and 64 is counted as kNoRoute.
  if (pattern >= maxPatterns_ || pattern >= router_.Patterns().size()) pattern = Router::kNoRoute;
  count(pattern, c.Method(), status);
  duration_.Observe(pattern, took);
}

void RequestMetrics::Refused(http::verb method, unsigned status) { count(Router::kNoRoute, method, status); }

void RequestMetrics::count(size_t pattern, http::verb method, unsigned status) {
  size_t code = codeIndex(status);
  // Without this return, the one-past index would land on the first code of the next method's
  // cells.
  if (code >= statusCodes().size()) return;
  requests_.Inc((pattern * methodCount() + methodIndex(method)) * statusCodes().size() + code);
}

}  // namespace korvo::web
