/*
 * Exercises the metrics registry from both ends: values written by many threads and read back one
 * by one, and the whole registry written out as text. Series are registered first, through
 * references the registry hands out, then updated by index; labels come from a callback that is
 * given that index. The first test proves that no concurrent update is lost, the second fixes the
 * exact bytes of a scrape.
 */
#include "utils/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvo::metrics {
namespace {

using namespace std::chrono_literals;

// Adds from many threads at once land in their shards and sum exactly.
TEST(Metrics, ShardedCountsSumExactlyUnderConcurrentAdds) {
  Registry registry;
  Counter& counter = registry.AddCounter("korvo_test_total", "Test.", 3, [](size_t i) {
    return Labels{{"kind", std::to_string(i)}};
  });
  UpDown& inFlight = registry.AddUpDown("korvo_test_in_flight", "Test.");
  Histogram& histogram = registry.AddHistogram("korvo_test_seconds", "Test.", {0.001, 0.01});
  constexpr int kThreads = 16, kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) {
        // Even threads add to series 0 and odd ones to series 1, so series 2 has to stay at 0.
        counter.Inc(static_cast<size_t>(t % 2));
        inFlight.Add(1);
        // Odd rounds fall under the 0.001 bound and even ones under 0.01.
        histogram.Observe(i % 2 ? 500us : 5ms);
        inFlight.Add(-1);
      }
    });
  }
  // All writers must have ended before the totals are read, or the exact comparisons could fail.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Value(0) + counter.Value(1), std::uint64_t{kThreads} * kAdds);
  EXPECT_EQ(counter.Value(2), 0u);
  EXPECT_EQ(inFlight.Value(), 0);
  Histogram::Snapshot snap = histogram.Read(0);
  EXPECT_EQ(snap.count, std::uint64_t{kThreads} * kAdds);
  // Buckets are cumulative: of 320000 observations 160000 are at most 1 ms, and all are at most 10
  // ms, giving 160000, 320000, 320000.
  EXPECT_EQ(snap.cumulative, (std::vector<std::uint64_t>{snap.count / 2, snap.count, snap.count}));
  // 160000 pairs of 0.0055 s make 880 s; the tolerance allows for floating-point rounding.
  EXPECT_NEAR(snap.sumSeconds, kThreads * kAdds / 2 * (0.0005 + 0.005), 1e-6);
}

TEST(Metrics, ScrapeWritesTheTextFormat) {
  Registry registry;
  Counter& plain = registry.AddCounter("korvo_a_total", "Plain.");
  Counter& labelled = registry.AddCounter("korvo_b_total", "Labelled.", 2, [](size_t i) {
    // A quote, a backslash and a line feed, the characters that must be escaped in a label value.
    return Labels{{"path", i == 0 ? "/a" : "say \"hi\"\\\n"}};
  });
  Histogram& histogram = registry.AddHistogram("korvo_c_seconds", "Histogram.", {0.5, 1}, 2, [](size_t i) {
    return Labels{{"route", i == 0 ? "/x" : "/y"}};
  });
  registry.AddGauge("korvo_d", "Gauge.", [] { return 2.5; });
  registry.AddGauges("korvo_e", "Gauges.", [] { return Gauges{{{{"state", "open"}}, 3}, {{{"state", "idle"}}, 1}}; });
  plain.Inc(0, 0);
  labelled.Inc(1, 2);
  // 0.7 s is above 0.5 and within 1; the 2 s below lands in +Inf alone, so the buckets read 0, 1,
  // 2 and the sum 2.7.
  histogram.Observe(1, 700ms);
  histogram.Observe(1, 2s);

  // A plain series shows even at 0; untouched labelled series are left out.
  EXPECT_EQ(registry.Scrape(),
            "# HELP korvo_a_total Plain.\n# TYPE korvo_a_total counter\nkorvo_a_total 0\n"
            "# HELP korvo_b_total Labelled.\n# TYPE korvo_b_total counter\n"
            "korvo_b_total{path=\"say \\\"hi\\\"\\\\\\n\"} 2\n"
            "# HELP korvo_c_seconds Histogram.\n# TYPE korvo_c_seconds histogram\n"
            "korvo_c_seconds_bucket{route=\"/y\",le=\"0.5\"} 0\n"
            "korvo_c_seconds_bucket{route=\"/y\",le=\"1\"} 1\n"
            "korvo_c_seconds_bucket{route=\"/y\",le=\"+Inf\"} 2\n"
            "korvo_c_seconds_sum{route=\"/y\"} 2.7\n"
            "korvo_c_seconds_count{route=\"/y\"} 2\n"
            "# HELP korvo_d Gauge.\n# TYPE korvo_d gauge\nkorvo_d 2.5\n"
            "# HELP korvo_e Gauges.\n# TYPE korvo_e gauge\nkorvo_e{state=\"open\"} 3\nkorvo_e{state=\"idle\"} 1\n");
}

}  // namespace
}  // namespace korvo::metrics
