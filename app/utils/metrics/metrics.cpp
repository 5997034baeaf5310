/*
 * Counts events in sharded atomic cells and renders them as Prometheus text. An update touches
 * only the calling thread's shard, and reading a cell sums it over the shards, so the cost falls
 * on the scrape. Adding a family stores a Family whose write function renders its values, and
 * Scrape runs these functions in order under the registry's mutex. Updates go on meanwhile, so a
 * scrape does not show one single moment.
 */
#include "utils/metrics/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace korvo::metrics {
namespace {

constexpr size_t kCellsPerLine = 64 / sizeof(std::atomic<std::uint64_t>);

// One shard per core (at least 4, at most 64): threads beyond that share
// shards, which stays correct (the adds are atomic) and rarely contends.
size_t shardCount() {
  // hardware_concurrency may return 0, which the clamp turns into 4. The count is fixed on first
  // use because Cells sizes its array by it and later indexes rely on the same number.
  static const size_t count = std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 64);
  return count;
}

// Whole numbers below 1e15 are printed as integers, so counts show no fraction or exponent, and
// the limit keeps the cast in range: 5.0 gives 5, while 0.25 stays 0.25.
void appendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(value));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

// name{a="x",b="y"} value, with extra as a last label when given.
void appendSample(std::string& out, std::string_view name, const Labels& labels, double value,
                  const std::pair<std::string_view, std::string>* extra = nullptr) {
  out += name;
  if (!labels.empty() || extra) {
    out += '{';
    bool first = true;
    auto label = [&](std::string_view key, std::string_view text) {
      if (!first) out += ',';
      first = false;
      fmt::format_to(std::back_inserter(out), "{}=\"{}\"", key, EscapeLabel(text));
    };
    for (const auto& [key, text] : labels) label(key, text);
    if (extra) label(extra->first, extra->second);
    out += '}';
  }
  out += ' ';
  appendValue(out, value);
  out += '\n';
}

Labels labelsOf(const Labeller& labeller, size_t series) { return labeller ? labeller(series) : Labels{}; }

std::string boundText(double bound) {
  std::string out;
  appendValue(out, bound);
  return out;
}

}  // namespace

// Cell c of shard s lies at s * stride_ + c. With 8-byte atomics the stride is rounded up to a
// multiple of 8: 1 cell gives 8, 10 cells give 16.
Cells::Cells(size_t count)
    : count_(count),
      stride_((count + kCellsPerLine - 1) / kCellsPerLine * kCellsPerLine),
      blocks_(new std::atomic<std::uint64_t>[stride_ * shardCount()]) {
  for (size_t i = 0; i < stride_ * shardCount(); ++i) blocks_[i].store(0, std::memory_order_relaxed);
}

// Deals out shards in turn at a thread's first update, and the thread keeps its number for all
// Cells objects. With 16 shards, the 17th thread gets shard 0 again.
size_t Cells::shardOfThread() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % shardCount();
  return shard;
}

// The sum may wrap, and UpDown relies on it: +1 in one shard and -1 in another, stored as 2^64-1,
// add up to 0.
std::uint64_t Cells::Sum(size_t cell) const {
  std::uint64_t sum = 0;
  for (size_t shard = 0; shard < shardCount(); ++shard) {
    sum += blocks_[shard * stride_ + cell].load(std::memory_order_relaxed);
  }
  return sum;
}

// The bounds must ascend, since Observe searches them by bisection. cells_ is sized from bounds_,
// which is declared earlier and so already holds the moved vector.
Histogram::Histogram(std::vector<double> bounds, size_t series)
    : bounds_(std::move(bounds)), series_(series), cells_(series * (bounds_.size() + 2)) {
  for (double b : bounds_) boundsNanos_.push_back(static_cast<std::int64_t>(std::llround(b * 1e9)));
}

// Adds 1 to a single bucket and the duration to the series' last cell. With the 14 latency bounds
// a series has 16 cells, so 3 ms in series 1 adds 1 to cell 19 (base 16, bucket 3, bound 5 ms) and
// 3000000 to cell 31. A negative duration counts as 0, as it would wrap the unsigned sum.
void Histogram::Observe(size_t series, std::chrono::nanoseconds took) {
  std::int64_t nanos = std::max<std::int64_t>(took.count(), 0);
  // Finds the first bound not below the duration, so a duration equal to a bound belongs to that
  // bucket; past the last bound this is the +Inf cell.
  size_t bucket =
      static_cast<size_t>(std::lower_bound(boundsNanos_.begin(), boundsNanos_.end(), nanos) - boundsNanos_.begin());
  size_t base = series * cellsPerSeries();
  cells_.Add(base + bucket, 1);
  cells_.Add(base + bounds_.size() + 1, static_cast<std::uint64_t>(nanos));
}

Histogram::Snapshot Histogram::Read(size_t series) const {
  Snapshot snap;
  size_t base = series * cellsPerSeries();
  std::uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += cells_.Sum(base + i);
    snap.cumulative.push_back(running);
  }
  // Taken from the buckets just read, so the count and the +Inf bucket agree even while other
  // threads observe.
  snap.count = running;
  snap.sumSeconds = static_cast<double>(cells_.Sum(base + bounds_.size() + 1)) / 1e9;
  return snap;
}

std::vector<double> LatencyBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// Escapes the characters that would otherwise break the quoted value or the line; other bytes pass
// through unchanged.
std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

void Registry::add(std::string name, std::string help, std::string type,
                   std::function<void(std::string& out, const Family&)> write) {
  families_.push_back(Family{std::move(name), std::move(help), std::move(type), std::move(write)});
}

Counter& Registry::AddCounter(std::string name, std::string help, size_t series, Labeller labels) {
  sync::MutexLock lock(mu_);
  // A deque keeps references to its elements valid when it grows at the end, so the returned
  // reference and the one captured below last as long as the registry.
  Counter& counter = counters_.emplace_back(series);
  // Must be read before labels is moved into the lambda.
  bool labelled = static_cast<bool>(labels);
  add(std::move(name), std::move(help), "counter",
      [&counter, labelled, labels = std::move(labels)](std::string& out, const Family& f) {
        for (size_t i = 0; i < counter.Series(); ++i) {
          std::uint64_t value = counter.Value(i);
          if (labelled && value == 0) continue;
          appendSample(out, f.name, labelsOf(labels, i), static_cast<double>(value));
        }
      });
  return counter;
}

Histogram& Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds, size_t series,
                                  Labeller labels) {
  sync::MutexLock lock(mu_);
  Histogram& histogram = histograms_.emplace_back(std::move(bounds), series);
  bool labelled = static_cast<bool>(labels);
  add(std::move(name), std::move(help), "histogram",
      [&histogram, labelled, labels = std::move(labels)](std::string& out, const Family& f) {
        std::string bucket = f.name + "_bucket";
        for (size_t i = 0; i < histogram.Series(); ++i) {
          Histogram::Snapshot snap = histogram.Read(i);
          if (labelled && snap.count == 0) continue;
          Labels shown = labelsOf(labels, i);
          for (size_t b = 0; b < snap.cumulative.size(); ++b) {
            std::pair<std::string_view, std::string> le{
                "le", b < histogram.Bounds().size() ? boundText(histogram.Bounds()[b]) : "+Inf"};
            appendSample(out, bucket, shown, static_cast<double>(snap.cumulative[b]), &le);
          }
          appendSample(out, f.name + "_sum", shown, snap.sumSeconds);
          appendSample(out, f.name + "_count", shown, static_cast<double>(snap.count));
        }
      });
  return histogram;
}

UpDown& Registry::AddUpDown(std::string name, std::string help) {
  sync::MutexLock lock(mu_);
  UpDown& gauge = upDowns_.emplace_back();
  add(std::move(name), std::move(help), "gauge", [&gauge](std::string& out, const Family& f) {
    appendSample(out, f.name, {}, static_cast<double>(gauge.Value()));
  });
  return gauge;
}

void Registry::AddGauges(std::string name, std::string help, std::function<Gauges()> read) {
  addRead(std::move(name), std::move(help), "gauge", std::move(read));
}

void Registry::AddGauge(std::string name, std::string help, std::function<double()> read) {
  AddGauges(std::move(name), std::move(help), [read = std::move(read)] { return Gauges{{{}, read()}}; });
}

void Registry::AddCounterFuncs(std::string name, std::string help, std::function<Gauges()> read) {
  addRead(std::move(name), std::move(help), "counter", std::move(read));
}

void Registry::AddCounterFunc(std::string name, std::string help, std::function<double()> read) {
  AddCounterFuncs(std::move(name), std::move(help), [read = std::move(read)] { return Gauges{{{}, read()}}; });
}

// Takes the lock itself, as add requires it. The read callback runs later, inside Scrape with mu_
// held, so it must not call back into the registry.
void Registry::addRead(std::string name, std::string help, std::string type, std::function<Gauges()> read) {
  sync::MutexLock lock(mu_);
  add(std::move(name), std::move(help), std::move(type), [read = std::move(read)](std::string& out, const Family& f) {
    for (const auto& [labels, value] : read()) appendSample(out, f.name, labels, value);
  });
}

std::string Registry::Scrape() const {
  sync::MutexLock lock(mu_);
  std::string out;
  out.reserve(64 * 1024);
  for (const Family& f : families_) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name, f.type);
    // The family is passed in rather than captured, because families_ may move its elements when
    // it grows.
    f.write(out, f);
  }
  return out;
}

}  // namespace korvo::metrics
