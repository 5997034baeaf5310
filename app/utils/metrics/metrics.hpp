// Counters, histograms and gauges in the Prometheus text exposition format
// (0.0.4), for the management listener's /metrics.
//
// A Registry holds families in the order they were added; Scrape writes them
// all with their HELP and TYPE lines. A family has a fixed number of series
// chosen when it is added, each named by the labels its labeller gives.
// Counters and histograms keep one block of cells per shard; a thread adds
// to the shard it was given first (relaxed atomic adds, never a lock), and a
// scrape sums the shards. Gauges are read by a callback at scrape time, so
// whatever they show (pool sizes, open descriptors) costs nothing between
// scrapes. A labelled series that was never touched is left out of the
// scrape; a family without labels always shows its one series.
//
// Adding a family takes a lock; do it at start-up, before the hot path runs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/sync/sync.hpp"

namespace korvo::metrics {

// name="value" pairs of one series, in the order shown.
using Labels = std::vector<std::pair<std::string, std::string>>;
// The labels of series i of a family.
using Labeller = std::function<Labels(size_t series)>;
// What a gauge callback reads: one value per series.
using Gauges = std::vector<std::pair<Labels, double>>;

// Cells of 64-bit counts, one block per shard.
class Cells {
 public:
  explicit Cells(size_t count);
  void Add(size_t cell, std::uint64_t n) {
    blocks_[shardOfThread() * stride_ + cell].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t Sum(size_t cell) const;
  size_t Count() const { return count_; }

 private:
  static size_t shardOfThread();
  size_t count_;
  size_t stride_;  // cells per shard, padded to whole cache lines
  std::unique_ptr<std::atomic<std::uint64_t>[]> blocks_;
};

class Counter {
 public:
  explicit Counter(size_t series) : cells_(series) {}
  void Inc(size_t series = 0, std::uint64_t n = 1) { cells_.Add(series, n); }
  std::uint64_t Value(size_t series = 0) const { return cells_.Sum(series); }
  size_t Series() const { return cells_.Count(); }

 private:
  Cells cells_;
};

// A count that goes up and down (requests in flight): shards of unsigned
// cells whose wrapped sum is the signed value.
class UpDown {
 public:
  UpDown() : cells_(1) {}
  void Add(std::int64_t n) { cells_.Add(0, static_cast<std::uint64_t>(n)); }
  std::int64_t Value() const { return static_cast<std::int64_t>(cells_.Sum(0)); }

 private:
  Cells cells_;
};

// Durations in buckets with upper bounds in seconds, a count and a sum
// (kept in nanoseconds, shown in seconds).
class Histogram {
 public:
  Histogram(std::vector<double> bounds, size_t series);
  void Observe(size_t series, std::chrono::nanoseconds took);
  void Observe(std::chrono::nanoseconds took) { Observe(0, took); }

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };
  Snapshot Read(size_t series) const;
  const std::vector<double>& Bounds() const { return bounds_; }
  size_t Series() const { return series_; }

 private:
  size_t cellsPerSeries() const { return bounds_.size() + 2; }  // buckets, +Inf, sum
  std::vector<double> bounds_;
  std::vector<std::int64_t> boundsNanos_;
  size_t series_;
  Cells cells_;
};

// Request-time buckets, from half a millisecond to ten seconds.
std::vector<double> LatencyBuckets();

// The series of a family whose series an enum names, its last value Count.
template <typename E>
constexpr size_t Series(E value) {
  return static_cast<size_t>(value);
}

// Labels key="values[i]" for series i of a family whose series E names.
template <typename E, size_t N>
Labeller EnumLabels(std::string_view key, const std::array<std::string_view, N>& values) {
  static_assert(N == Series(E::Count));
  return [key = std::string(key), values](size_t i) { return Labels{{key, std::string(values[i])}}; };
}

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(std::string name, std::string help, size_t series = 1, Labeller labels = {});
  Histogram& AddHistogram(std::string name, std::string help, std::vector<double> bounds, size_t series = 1,
                          Labeller labels = {});
  UpDown& AddUpDown(std::string name, std::string help);
  // A gauge read at scrape time; one series per entry that read returns.
  void AddGauges(std::string name, std::string help, std::function<Gauges()> read);
  void AddGauge(std::string name, std::string help, std::function<double()> read);
  // A counter kept elsewhere (CPU seconds), read at scrape time; one series
  // per entry that read returns.
  void AddCounterFuncs(std::string name, std::string help, std::function<Gauges()> read);
  void AddCounterFunc(std::string name, std::string help, std::function<double()> read);

  // Every family in the text exposition format.
  std::string Scrape() const;

 private:
  struct Family {
    std::string name;
    std::string help;
    std::string type;
    std::function<void(std::string& out, const Family&)> write;
  };
  void add(std::string name, std::string help, std::string type,
           std::function<void(std::string& out, const Family&)> write) KORVO_REQUIRES(mu_);
  // A family whose series read gives at scrape time.
  void addRead(std::string name, std::string help, std::string type, std::function<Gauges()> read);

  mutable sync::Mutex mu_;
  std::vector<Family> families_ KORVO_GUARDED_BY(mu_);
  std::deque<Counter> counters_ KORVO_GUARDED_BY(mu_);
  std::deque<Histogram> histograms_ KORVO_GUARDED_BY(mu_);
  std::deque<UpDown> upDowns_ KORVO_GUARDED_BY(mu_);
};

// Escapes a label value for the exposition format.
std::string EscapeLabel(std::string_view value);

}  // namespace korvo::metrics
