/*
 * Implements the instruments, the labelled vectors, the registry and the text writer. A New
 * function validates its options into a shared immutable Desc and builds an instrument or vector
 * on it, which Registry::Register then accepts or refuses by name, labels, type and help. Updates
 * go to relaxed atomics and take no registry lock. A scrape runs the other way: Expose calls
 * Gather, which has each collector append families, merges and sorts them, and WriteText prints
 * the result.
 */
#include "internal/metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

namespace lantix::metrics {

// The word printed after "# TYPE"; a value outside the enumeration falls through to "untyped".
std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
  }
  return "untyped";
}

// Used for a histogram created without bounds; they must stay strictly ascending, or ValidateDesc
// refuses each such histogram.
const std::vector<double>& DefBuckets() {
  static const std::vector<double> buckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  return buckets;
}

namespace {

// Letters, '_' and ':' anywhere, digits except in first place. The explicit ASCII ranges keep the
// result independent of the locale.
bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Stricter than a metric name: no colon, and no leading "__", which Prometheus reserves for
// internal labels.
bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Runs both when a Desc is made and again in Register, because a Collector may describe metrics
// that did not come from MakeDesc.
Status ValidateDesc(const Desc& d) {
  if (!ValidMetricName(d.name)) return Fail(Code::kInvalid, fmt::format("invalid metric name \"{}\"", d.name));
  if (d.help.empty()) return Fail(Code::kInvalid, fmt::format("metric \"{}\" has no help text", d.name));
  // Constant and variable labels share this set, so a name used once in each list is refused as
  // well. The views point into d, which outlives them.
  std::set<std::string_view> seen;
  auto check_label = [&](const std::string& label) -> Status {
    if (!ValidLabelName(label))
      return Fail(Code::kInvalid, fmt::format("metric \"{}\": invalid label name \"{}\"", d.name, label));
    // WriteText adds "le" to the bucket lines itself, so a label of that name would appear twice.
    if (d.type == MetricType::kHistogram && label == "le")
      return Fail(Code::kInvalid, fmt::format("metric \"{}\": histograms cannot use the label \"le\"", d.name));
    if (!seen.insert(label).second)
      return Fail(Code::kInvalid, fmt::format("metric \"{}\": label \"{}\" given twice", d.name, label));
    return Ok();
  };
  for (const auto& [k, v] : d.const_labels) {
    if (auto s = check_label(k); !s) return s;
  }
  for (const auto& l : d.label_names) {
    if (auto s = check_label(l); !s) return s;
  }
  if (d.type == MetricType::kHistogram) {
    if (d.buckets.empty()) return Fail(Code::kInvalid, fmt::format("histogram \"{}\" has no buckets", d.name));
    for (size_t i = 0; i < d.buckets.size(); ++i) {
      if (!std::isfinite(d.buckets[i]))
        return Fail(Code::kInvalid, fmt::format("histogram \"{}\": bucket bounds must be finite", d.name));
      // Written as a negated less-than, so equal neighbours fail too: {1, 5, 5} is refused.
      // Observe's binary search depends on this order.
      if (i > 0 && !(d.buckets[i - 1] < d.buckets[i]))
        return Fail(Code::kInvalid,
                    fmt::format("histogram \"{}\": bucket bounds must be strictly ascending", d.name));
    }
  }
  return Ok();
}

Result<std::shared_ptr<const Desc>> MakeDesc(Opts opts, MetricType type, std::vector<std::string> label_names,
                                             std::vector<double> buckets = {}) {
  auto d = std::make_shared<Desc>();
  d->name = std::move(opts.name);
  d->help = std::move(opts.help);
  d->type = type;
  for (auto& [k, v] : opts.const_labels) d->const_labels.emplace_back(k, v);  // a map: already sorted
  d->label_names = std::move(label_names);
  if (type == MetricType::kHistogram) {
    // The defaults come in before +Inf is stripped. {1, 5, +Inf} becomes {1, 5}, while a list
    // holding only +Inf ends up empty and is refused by ValidateDesc instead of getting the
    // defaults.
    if (buckets.empty()) buckets = DefBuckets();
    // +Inf is always there; a caller that lists it gets it once.
    while (!buckets.empty() && std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
    d->buckets = std::move(buckets);
  }
  if (auto s = ValidateDesc(*d); !s) return Fail(s.error());
  return std::shared_ptr<const Desc>(std::move(d));
}

// Pairs names with values by position first and sorts afterwards: names {target, reason} with
// values {t1, storm} give reason="storm", target="t1". The values are copied, since the views need
// not outlive the call.
LabelPairs ChildLabels(const Desc& d, std::span<const std::string_view> values) {
  LabelPairs out = d.const_labels;
  for (size_t i = 0; i < d.label_names.size() && i < values.size(); ++i)
    out.emplace_back(d.label_names[i], std::string(values[i]));
  std::sort(out.begin(), out.end());
  return out;
}

Family OneFamily(const Desc& d, Sample s) {
  Family f{d.name, d.help, d.type, {}};
  f.samples.push_back(std::move(s));
  return f;
}

}  // namespace

// ---- Counter ----

Counter::Counter(std::shared_ptr<const Desc> desc, LabelPairs labels)
    : desc_(std::move(desc)), labels_(std::move(labels)) {}

void Counter::Add(double v) noexcept {
  // Written this way because NaN fails every comparison; v < 0 would let it through.
  if (!(v >= 0)) return;  // negative or NaN
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // Whole amounts go to an integer, where repeated additions stay exact; the limit also keeps the
  // cast in range. Add(5) raises whole_ by 5 and Add(0.5) raises fraction_, so Value gives 5.5.
  // Larger amounts and infinity go to fraction_.
  if (v < kExact && v == std::floor(v)) {
    whole_.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
  } else {
    fraction_.fetch_add(v, std::memory_order_relaxed);
  }
}

// Two separate loads, so a reader may see one concurrent Add and not yet another.
double Counter::Value() const noexcept {
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) + fraction_.load(std::memory_order_relaxed);
}

Sample Counter::Read() const { return Sample{labels_, Value(), {}, 0, 0}; }
void Counter::Collect(std::vector<Family>& out) const { out.push_back(OneFamily(*desc_, Read())); }

// ---- Gauge ----

Gauge::Gauge(std::shared_ptr<const Desc> desc, LabelPairs labels)
    : desc_(std::move(desc)), labels_(std::move(labels)) {}

Sample Gauge::Read() const { return Sample{labels_, Value(), {}, 0, 0}; }
void Gauge::Collect(std::vector<Family>& out) const { out.push_back(OneFamily(*desc_, Read())); }

// ---- Histogram ----

Histogram::Histogram(std::shared_ptr<const Desc> desc, LabelPairs labels)
    : desc_(std::move(desc)),
      labels_(std::move(labels)),
      counts_(new std::atomic<uint64_t>[desc_->buckets.size() + 1]) {
  // One slot per bound plus a last one for values above them all. Slots hold plain counts; Read
  // makes them cumulative.
  for (size_t i = 0; i <= desc_->buckets.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) noexcept {
  const auto& b = desc_->buckets;
  // lower_bound finds the first bound not below v, so upper bounds are inclusive: with {1, 5, 10},
  // 5 goes to slot 1, 5.1 to slot 2 and 11 to slot 3, the +Inf slot. NaN is sent there explicitly,
  // because the search would put it in slot 0.
  size_t idx = std::isnan(v) ? b.size() : static_cast<size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  counts_[idx].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Adds up the slots instead of keeping a separate total, which would need a second update in
// Observe.
uint64_t Histogram::Count() const noexcept {
  uint64_t total = 0;
  for (size_t i = 0; i <= desc_->buckets.size(); ++i) total += counts_[i].load(std::memory_order_relaxed);
  return total;
}

Sample Histogram::Read() const {
  Sample s;
  s.labels = labels_;
  const auto& b = desc_->buckets;
  s.buckets.reserve(b.size());
  // Turns slot counts into running totals: slots {2, 1, 0, 1} give buckets 2, 3, 3 and a count of
  // 4. The sum is a separate atomic, so during a concurrent Observe it may differ from the buckets
  // by that observation.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    s.buckets.emplace_back(b[i], cumulative);
  }
  // The count is the +Inf bucket by construction, so the two always agree.
  s.count = cumulative + counts_[b.size()].load(std::memory_order_relaxed);
  s.sum = Sum();
  return s;
}

void Histogram::Collect(std::vector<Family>& out) const { out.push_back(OneFamily(*desc_, Read())); }

// ---- MetricVec ----

template <typename M>
MetricVec<M>::MetricVec(std::shared_ptr<const Desc> desc) : desc_(std::move(desc)), detached_(desc_, {}) {}

// With the wrong number of values the caller still gets a usable metric, but detached_ is not
// among the children that Collect visits, so its updates are not exposed. GetMetricWithLabelValues
// reports the same mistake as an error.
template <typename M>
M& MetricVec<M>::WithLabelValuesSpan(std::span<const std::string_view> values) {
  if (values.size() != desc_->label_names.size()) return detached_;
  return Lookup(values);
}

template <typename M>
Result<M*> MetricVec<M>::GetMetricWithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != desc_->label_names.size()) {
    return Fail(Code::kInvalid, fmt::format("metric \"{}\": {} label values given for {} label names", desc_->name,
                                            values.size(), desc_->label_names.size()));
  }
  return &Lookup(values);
}

// {"ab", "c"} and {"a", "bc"} join to the same text but differ in their length prefixes. The
// result refers to a per-thread buffer that the next call on that thread overwrites, so use or
// copy it before then.
template <typename M>
const std::string& MetricVec<M>::KeyOf(std::span<const std::string_view> values) {
  // Each value prefixed with its length, so that no choice of separator can make two
  // different label sets share a key.
  thread_local std::string key;
  key.clear();
  for (std::string_view v : values) {
    uint32_t n = static_cast<uint32_t>(v.size());
    char len[sizeof n];
    std::memcpy(len, &n, sizeof n);
    key.append(len, sizeof n);
    key.append(v);
  }
  return key;
}

// Mixes higher hash bits into the lower ones before the modulo. Lookup and deletion must both
// choose the shard here, or they would miss each other's children.
template <typename M>
typename MetricVec<M>::Shard& MetricVec<M>::ShardOf(const std::string& key) {
  size_t h = KeyHash{}(key);
  return shards_[(h ^ (h >> 29)) % kShards];
}

template <typename M>
bool MetricVec<M>::DeleteLabelValuesSpan(std::span<const std::string_view> values) {
  if (values.size() != desc_->label_names.size()) return false;
  const std::string& key = KeyOf(values);
  Shard& shard = ShardOf(key);
  std::unique_lock lock(shard.mu);
  auto it = shard.children.find(std::string_view(key));
  if (it == shard.children.end()) return false;
  // The child is kept, not destroyed, because callers may still hold the reference that Lookup
  // gave them. Updates through it remain valid but are no longer collected; asking for the same
  // labels again creates a new child starting at zero.
  shard.retired.push_back(std::move(it->second));
  shard.children.erase(it);
  return true;
}

template <typename M>
M& MetricVec<M>::Lookup(std::span<const std::string_view> values) {
  const std::string& key = KeyOf(values);
  Shard& shard = ShardOf(key);
  {
    // The common case, an existing child, needs only the shared lock. The reference stays good
    // after unlocking because the child sits behind its own pointer, which a rehash does not move.
    std::shared_lock lock(shard.mu);
    auto it = shard.children.find(std::string_view(key));
    if (it != shard.children.end()) return *it->second;
  }
  std::unique_lock lock(shard.mu);
  // Another thread may have added the key between the two locks. try_emplace then leaves its child
  // in place and both threads share it.
  auto [it, inserted] = shard.children.try_emplace(key);
  if (inserted) it->second = std::make_unique<M>(desc_, ChildLabels(*desc_, values));
  return *it->second;
}

// Locks one shard at a time, so updates continue elsewhere and the result is not a snapshot of a
// single instant. Sample order does not matter here, since Gather sorts.
template <typename M>
void MetricVec<M>::Collect(std::vector<Family>& out) const {
  Family f{desc_->name, desc_->help, desc_->type, {}};
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [key, child] : shard.children) f.samples.push_back(child->Read());
  }
  out.push_back(std::move(f));
}

// The member templates are defined in this source file, so code elsewhere can link only against
// the types instantiated here; a new metric type needs a line of its own.
template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

// ---- constructors ----

Result<std::shared_ptr<Counter>> NewCounter(Opts opts) {
  auto d = MakeDesc(std::move(opts), MetricType::kCounter, {});
  if (!d) return Fail(d.error());
  return std::make_shared<Counter>(*d, (*d)->const_labels);
}

Result<std::shared_ptr<Gauge>> NewGauge(Opts opts) {
  auto d = MakeDesc(std::move(opts), MetricType::kGauge, {});
  if (!d) return Fail(d.error());
  return std::make_shared<Gauge>(*d, (*d)->const_labels);
}

Result<std::shared_ptr<Histogram>> NewHistogram(Opts opts, std::vector<double> buckets) {
  auto d = MakeDesc(std::move(opts), MetricType::kHistogram, {}, std::move(buckets));
  if (!d) return Fail(d.error());
  return std::make_shared<Histogram>(*d, (*d)->const_labels);
}

// The vector starts without children, so it exposes nothing until a label combination is first
// looked up.
Result<std::shared_ptr<CounterVec>> NewCounterVec(Opts opts, std::vector<std::string> label_names) {
  auto d = MakeDesc(std::move(opts), MetricType::kCounter, std::move(label_names));
  if (!d) return Fail(d.error());
  return std::make_shared<CounterVec>(*d);
}

Result<std::shared_ptr<GaugeVec>> NewGaugeVec(Opts opts, std::vector<std::string> label_names) {
  auto d = MakeDesc(std::move(opts), MetricType::kGauge, std::move(label_names));
  if (!d) return Fail(d.error());
  return std::make_shared<GaugeVec>(*d);
}

Result<std::shared_ptr<HistogramVec>> NewHistogramVec(Opts opts, std::vector<std::string> label_names,
                                                      std::vector<double> buckets) {
  auto d = MakeDesc(std::move(opts), MetricType::kHistogram, std::move(label_names), std::move(buckets));
  if (!d) return Fail(d.error());
  return std::make_shared<HistogramVec>(*d);
}

// ---- callback collector ----

namespace {

// Exposes values owned by someone else. One call of read_ supplies the values for all its metrics,
// so related numbers come from the same reading.
class CallbackCollector final : public Collector {
 public:
  CallbackCollector(std::vector<std::shared_ptr<const Desc>> descs, std::function<std::vector<double>()> read)
      : descs_(std::move(descs)), read_(std::move(read)) {}

  std::vector<Desc> Describe() const override {
    std::vector<Desc> out;
    for (const auto& d : descs_) out.push_back(*d);
    return out;
  }

  void Collect(std::vector<Family>& out) const override {
    std::vector<double> values;
    try {
      values = read_();
    } catch (...) {
      return;  // a failing source leaves its series out of this scrape
    }
    // Values belong to descriptions by position. If read_ returns fewer, the metrics at the end
    // are left out; surplus values are ignored.
    for (size_t i = 0; i < descs_.size() && i < values.size(); ++i)
      out.push_back(OneFamily(*descs_[i], Sample{descs_[i]->const_labels, values[i], {}, 0, 0}));
  }

 private:
  std::vector<std::shared_ptr<const Desc>> descs_;
  std::function<std::vector<double>()> read_;
};

}  // namespace

Result<std::shared_ptr<Collector>> NewCallbackCollector(std::vector<CallbackMetric> metrics,
                                                        std::function<std::vector<double>()> read) {
  if (!read) return Fail(Code::kInvalid, "callback collector needs a read function");
  if (metrics.empty()) return Fail(Code::kInvalid, "callback collector needs at least one metric");
  std::vector<std::shared_ptr<const Desc>> descs;
  for (auto& m : metrics) {
    // A single number per metric cannot carry a histogram's buckets. This check comes before the
    // options are moved, while the name is still there for the message.
    if (m.type == MetricType::kHistogram)
      return Fail(Code::kInvalid, fmt::format("callback metric \"{}\" must be a counter or a gauge", m.opts.name));
    auto d = MakeDesc(std::move(m.opts), m.type, {});
    if (!d) return Fail(d.error());
    descs.push_back(*d);
  }
  return std::shared_ptr<Collector>(std::make_shared<CallbackCollector>(std::move(descs), std::move(read)));
}

// ---- registry ----

namespace {

std::string FormatConstLabels(const LabelPairs& labels) {
  if (labels.empty()) return "";
  std::string out = " with constant labels {";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{}=\"{}\"", labels[i].first, labels[i].second);
  }
  return out + "}";
}

}  // namespace

Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return Fail(Code::kInvalid, "register metrics: no collector");
  // Called before the lock is taken, so the collector's own code does not run under mu_.
  std::vector<Desc> descs = collector->Describe();
  if (descs.empty()) return Fail(Code::kInvalid, "register metrics: the collector describes no metric");

  std::lock_guard lock(mu_);
  // Works on a copy, so a refusal at a later description leaves the registry as it was. The copy
  // also holds the collector's earlier descriptions, which catches duplicates within one
  // collector.
  std::map<std::string, NameInfo> next = names_;
  for (Desc& d : descs) {
    // Label sets are compared as vectors below, so {b, a} and {a, b} must first be brought into
    // the same order.
    std::sort(d.const_labels.begin(), d.const_labels.end());
    if (auto s = ValidateDesc(d); !s) return FailWrap(s.error(), "register metrics");
    // Constant and variable names are merged: metrics of one name need the same label names,
    // whichever way these are divided.
    std::vector<std::string> all_labels = d.label_names;
    for (const auto& [k, v] : d.const_labels) all_labels.push_back(k);
    std::sort(all_labels.begin(), all_labels.end());

    auto it = next.find(d.name);
    if (it == next.end()) {
      next.emplace(d.name, NameInfo{d.type, d.help, std::move(all_labels), {d.const_labels}});
      continue;
    }
    NameInfo& info = it->second;
    // Tested before type and help, so the same name with the same constant labels is kDuplicate
    // even if the help differs. With other constant labels the name may be shared, provided the
    // remaining details agree.
    if (std::find(info.const_label_sets.begin(), info.const_label_sets.end(), d.const_labels) !=
        info.const_label_sets.end()) {
      return Fail(Code::kDuplicate, fmt::format("register metrics: metric \"{}\"{} is already registered", d.name,
                                                FormatConstLabels(d.const_labels)));
    }
    if (info.type != d.type || info.help != d.help || info.label_names != all_labels) {
      return Fail(Code::kInvalid,
                  fmt::format("register metrics: metric \"{}\" is already registered with another type, help "
                              "text or label names",
                              d.name));
    }
    info.const_label_sets.push_back(d.const_labels);
  }
  names_ = std::move(next);
  collectors_.push_back(std::move(collector));
  return Ok();
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // Only the list is copied under the lock. Collecting happens outside it, so a slow collector
    // does not block Register, and the shared pointers keep the collectors alive meanwhile.
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<Family> raw;
  for (const auto& c : collectors) c->Collect(raw);

  std::map<std::string, Family> by_name;
  for (Family& f : raw) {
    // A labelled family without series yet would otherwise appear as a bare header.
    if (f.samples.empty()) continue;
    auto [it, inserted] = by_name.try_emplace(f.name);
    if (inserted) {
      it->second = std::move(f);
    } else {
      // Collectors sharing a name end up in one family, so its HELP and TYPE lines are written
      // once. Register has made sure that they describe the same type and help.
      auto& dst = it->second.samples;
      dst.insert(dst.end(), std::make_move_iterator(f.samples.begin()), std::make_move_iterator(f.samples.end()));
    }
  }
  std::vector<Family> out;
  out.reserve(by_name.size());
  for (auto& [name, f] : by_name) {
    // Together with the map's order by name, this makes the output independent of registration and
    // hash order.
    std::sort(f.samples.begin(), f.samples.end(),
              [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
    out.push_back(std::move(f));
  }
  return out;
}

std::string Registry::Expose() const { return WriteText(Gather()); }

Registry& DefaultRegistry() {
  static Registry* registry = new Registry();  // never destroyed: scrapes may run during exit
  return *registry;
}

// ---- text exposition ----

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest scientific form is produced first to learn the exponent after rounding. 1200
  // gives 1.2e+03, so 3, and is printed as 1200; 1500000 gives exponent 6 and stays 1.5e+06; 0.005
  // has -3 and is printed as 0.005.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = text.find('e');
  int exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    // from_chars does not accept a leading plus sign and would leave the exponent at 0.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
  }
  // text points into buf, so it must be copied out before the fixed form overwrites the buffer.
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

namespace {

// Keeps each value on one line. Double quotes are escaped only for label values, which stand
// between quotes; help text keeps them as they are.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

// Writes nothing, not even braces, when there are no labels. The extra pair carries a bucket's
// "le" and comes after the sorted labels; an empty extra_name means there is none.
void AppendLabels(std::string& out, const LabelPairs& labels, std::string_view extra_name = {},
                  std::string_view extra_value = {}) {
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  auto one = [&](std::string_view name, std::string_view value) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    AppendEscaped(out, value, true);
    out += '"';
  };
  for (const auto& [k, v] : labels) one(k, v);
  if (!extra_name.empty()) one(extra_name, extra_value);
  out += '}';
}

void AppendLine(std::string& out, std::string_view name, std::string_view suffix, const LabelPairs& labels,
                double value, std::string_view extra_name = {}, std::string_view extra_value = {}) {
  out += name;
  out += suffix;
  AppendLabels(out, labels, extra_name, extra_value);
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

}  // namespace

// Prints families in the order given and does not merge equal names, so it relies on Gather having
// grouped them.
std::string WriteText(const std::vector<Family>& families) {
  std::string out;
  for (const Family& f : families) {
    if (f.samples.empty()) continue;
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const Sample& s : f.samples) {
      if (f.type != MetricType::kHistogram) {
        AppendLine(out, f.name, "", s.labels, s.value);
        continue;
      }
      for (const auto& [bound, cumulative] : s.buckets)
        AppendLine(out, f.name, "_bucket", s.labels, static_cast<double>(cumulative), "le", FormatValue(bound));
      // MakeDesc strips +Inf from the bounds, so this line is written separately from the total
      // count and agrees with _count below.
      AppendLine(out, f.name, "_bucket", s.labels, static_cast<double>(s.count), "le", "+Inf");
      AppendLine(out, f.name, "_sum", s.labels, s.sum);
      AppendLine(out, f.name, "_count", s.labels, static_cast<double>(s.count));
    }
  }
  return out;
}

}  // namespace lantix::metrics
