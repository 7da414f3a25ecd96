// A small Prometheus metrics library: counters, gauges and histograms (plain or by
// label values), collectors read at scrape time, registries and the text exposition
// format 0.0.4.
//
// The hot path is lock-free for a plain metric (one atomic operation) and takes only a
// shared (reader) lock of one of a vector's shards to find an existing child, so
// increments from many threads never serialise on one mutex. Callers that increment
// the same child very often may keep the reference WithLabelValues returns: children
// live as long as their vector.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace lantix::metrics {

enum class MetricType { kCounter, kGauge, kHistogram };
std::string_view TypeName(MetricType type);

// Label name/value pairs, sorted by name.
using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// The upper bounds Prometheus clients use when none are given.
const std::vector<double>& DefBuckets();

struct Opts {
  std::string name;
  std::string help;
  std::map<std::string, std::string> const_labels = {};
};

// What a collector exposes under one metric name; the registry checks these for
// clashes when the collector is registered.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  LabelPairs const_labels;               // sorted by name
  std::vector<std::string> label_names;  // variable labels, in declared order
  std::vector<double> buckets;           // histograms only: finite upper bounds, ascending
};

// One series of a family as read at scrape time.
struct Sample {
  LabelPairs labels;  // constant and variable labels, sorted by name
  double value = 0;   // counters and gauges
  // Histograms: cumulative count per finite upper bound, then the total and the sum.
  std::vector<std::pair<double, uint64_t>> buckets;
  uint64_t count = 0;
  double sum = 0;
};

struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<Sample> samples;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current families; called at every scrape, possibly concurrently with
  // updates, and must not throw.
  virtual void Collect(std::vector<Family>& out) const = 0;
};

class Counter final : public Collector {
 public:
  Counter(std::shared_ptr<const Desc> desc, LabelPairs labels);
  void Inc() noexcept { whole_.fetch_add(1, std::memory_order_relaxed); }
  // Counters only go up: a negative or NaN amount is ignored.
  void Add(double v) noexcept;
  double Value() const noexcept;

  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<Family>& out) const override;
  Sample Read() const;

 private:
  std::shared_ptr<const Desc> desc_;
  LabelPairs labels_;
  std::atomic<uint64_t> whole_{0};   // whole-number increments, the common case
  std::atomic<double> fraction_{0};  // everything else
};

class Gauge final : public Collector {
 public:
  Gauge(std::shared_ptr<const Desc> desc, LabelPairs labels);
  void Set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) noexcept { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) noexcept { value_.fetch_sub(v, std::memory_order_relaxed); }
  void Inc() noexcept { Add(1); }
  void Dec() noexcept { Add(-1); }
  double Value() const noexcept { return value_.load(std::memory_order_relaxed); }

  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<Family>& out) const override;
  Sample Read() const;

 private:
  std::shared_ptr<const Desc> desc_;
  LabelPairs labels_;
  std::atomic<double> value_{0};
};

class Histogram final : public Collector {
 public:
  Histogram(std::shared_ptr<const Desc> desc, LabelPairs labels);
  // A value counts in every bucket whose upper bound is at least the value.
  void Observe(double v) noexcept;
  uint64_t Count() const noexcept;
  double Sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<Family>& out) const override;
  Sample Read() const;

 private:
  std::shared_ptr<const Desc> desc_;
  LabelPairs labels_;
  // Non-cumulative counts, one per finite bound plus one for +Inf.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// A family of one metric kind by label values. Children are created on first use;
// DeleteLabelValues takes one out of what is exposed.
template <typename M>
class MetricVec final : public Collector {
 public:
  explicit MetricVec(std::shared_ptr<const Desc> desc);

  // The child for these label values, in the order of the label names. A call with
  // the wrong number of values is a programming error: it gets a detached child that
  // is never exposed (use GetMetricWithLabelValues to be told instead).
  template <typename... V>
  M& WithLabelValues(const V&... values) {
    const std::array<std::string_view, sizeof...(V)> vals{std::string_view(values)...};
    return WithLabelValuesSpan(vals);
  }
  M& WithLabelValuesSpan(std::span<const std::string_view> values);
  Result<M*> GetMetricWithLabelValues(std::span<const std::string_view> values);

  // Stops exposing the child for these label values; true when there was one. A
  // reference taken before stays valid (its writes are no longer seen), and the next
  // WithLabelValues for the same values starts a new child.
  template <typename... V>
  bool DeleteLabelValues(const V&... values) {
    const std::array<std::string_view, sizeof...(V)> vals{std::string_view(values)...};
    return DeleteLabelValuesSpan(vals);
  }
  bool DeleteLabelValuesSpan(std::span<const std::string_view> values);

  std::vector<Desc> Describe() const override { return {*desc_}; }
  void Collect(std::vector<Family>& out) const override;
  const Desc& desc() const { return *desc_; }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::unique_ptr<M>, KeyHash, std::equal_to<>> children;
    // Deleted children, kept alive for the references callers may still hold.
    std::vector<std::unique_ptr<M>> retired;
  };
  static constexpr size_t kShards = 16;

  M& Lookup(std::span<const std::string_view> values);
  static const std::string& KeyOf(std::span<const std::string_view> values);
  Shard& ShardOf(const std::string& key);

  std::shared_ptr<const Desc> desc_;
  std::array<Shard, kShards> shards_;
  M detached_;
};

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;
using HistogramVec = MetricVec<Histogram>;

extern template class MetricVec<Counter>;
extern template class MetricVec<Gauge>;
extern template class MetricVec<Histogram>;

// Constructors; each checks the names (metric "[a-zA-Z_:][a-zA-Z0-9_:]*", labels
// "[a-zA-Z_][a-zA-Z0-9_]*" not beginning with "__"), the help text and the buckets
// (empty means DefBuckets) and returns an Invalid error naming the fault.
Result<std::shared_ptr<Counter>> NewCounter(Opts opts);
Result<std::shared_ptr<Gauge>> NewGauge(Opts opts);
Result<std::shared_ptr<Histogram>> NewHistogram(Opts opts, std::vector<double> buckets = {});
Result<std::shared_ptr<CounterVec>> NewCounterVec(Opts opts, std::vector<std::string> label_names);
Result<std::shared_ptr<GaugeVec>> NewGaugeVec(Opts opts, std::vector<std::string> label_names);
Result<std::shared_ptr<HistogramVec>> NewHistogramVec(Opts opts, std::vector<std::string> label_names,
                                                      std::vector<double> buckets = {});

// Unlabelled counters and gauges whose values one function returns, in the order of
// `metrics`, at every scrape (for state kept elsewhere: a connection pool, a cache).
// A value the function does not return is left out of that scrape.
struct CallbackMetric {
  MetricType type = MetricType::kGauge;  // kCounter or kGauge
  Opts opts;
};
Result<std::shared_ptr<Collector>> NewCallbackCollector(std::vector<CallbackMetric> metrics,
                                                        std::function<std::vector<double>()> read);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector. A name already registered with the same constant label values
  // is a Duplicate error; the same name with other constant label values is accepted
  // only with the same type, help text and label names (an Invalid error otherwise).
  // On error nothing of the collector is registered.
  Status Register(std::shared_ptr<Collector> collector);
  // Every family with at least one series, sorted by name, series sorted by labels.
  std::vector<Family> Gather() const;
  // The text exposition of Gather().
  std::string Expose() const;

 private:
  struct NameInfo {
    MetricType type;
    std::string help;
    std::vector<std::string> label_names;  // constant and variable, sorted
    std::vector<LabelPairs> const_label_sets;
  };
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::map<std::string, NameInfo> names_;
};

// The process-wide registry the metrics listener serves.
Registry& DefaultRegistry();

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Text exposition format 0.0.4 of already sorted families.
std::string WriteText(const std::vector<Family>& families);
// A sample value as the exposition writes it: the shortest text that reads back as the
// same double, in exponent form when the decimal exponent is below -4 or at least 6
// ("1e+06", "2.5e-05"), and "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

}  // namespace lantix::metrics
