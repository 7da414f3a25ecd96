// Builds the members of a metric set, then registers them as one collector, so that a
// set is either registered whole or not at all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/metrics/metrics.h"

namespace lantix::metrics::detail {

// Fans Describe and Collect out to the members in the order they were added, so a registry sees a
// single collector. It shares ownership of each member, which therefore stays alive as long as the
// group does, even after the code that updates it lets go.
class GroupCollector final : public Collector {
 public:
  explicit GroupCollector(std::vector<std::shared_ptr<Collector>> members) : members_(std::move(members)) {}
  std::vector<Desc> Describe() const override {
    std::vector<Desc> out;
    for (const auto& m : members_) {
      auto d = m->Describe();
      out.insert(out.end(), d.begin(), d.end());
    }
    return out;
  }
  void Collect(std::vector<Family>& out) const override {
    for (const auto& m : members_) m->Collect(out);
  }

 private:
  std::vector<std::shared_ptr<Collector>> members_;
};

// Each Add method passes its new metric through Keep, which records either the member or the
// error. Call RegisterIn once, after the last Add, because it moves the member list out of the
// builder.
class SetBuilder {
 public:
  std::shared_ptr<Counter> AddCounter(std::string name, std::string help) {
    return Keep(NewCounter(Opts{std::move(name), std::move(help)}));
  }
  std::shared_ptr<Gauge> AddGauge(std::string name, std::string help) {
    return Keep(NewGauge(Opts{std::move(name), std::move(help)}));
  }
  std::shared_ptr<Histogram> AddHistogram(std::string name, std::string help, std::vector<double> buckets = {}) {
    return Keep(NewHistogram(Opts{std::move(name), std::move(help)}, std::move(buckets)));
  }
  std::shared_ptr<CounterVec> AddCounterVec(std::string name, std::string help, std::vector<std::string> labels) {
    return Keep(NewCounterVec(Opts{std::move(name), std::move(help)}, std::move(labels)));
  }
  std::shared_ptr<GaugeVec> AddGaugeVec(std::string name, std::string help, std::vector<std::string> labels) {
    return Keep(NewGaugeVec(Opts{std::move(name), std::move(help)}, std::move(labels)));
  }
  std::shared_ptr<HistogramVec> AddHistogramVec(std::string name, std::string help, std::vector<std::string> labels,
                                                std::vector<double> buckets = {}) {
    return Keep(NewHistogramVec(Opts{std::move(name), std::move(help)}, std::move(labels), std::move(buckets)));
  }

  // Registers every member as one collector; returns the first construction error
  // instead when there was one.
  Status RegisterIn(Registry& registry) {
    // Checked before the registry is touched, so one failed member keeps the others from being
    // registered as well.
    if (error_) return Fail(*error_);
    return registry.Register(std::make_shared<GroupCollector>(std::move(members_)));
  }

 private:
  // Being a template lets the caller get the concrete metric type back while members_ holds the
  // same object as a plain Collector.
  template <typename T>
  std::shared_ptr<T> Keep(Result<std::shared_ptr<T>> made) {
    if (!made) {
      // Later errors are ignored: if the second and fourth metrics fail, the second one's error is
      // reported.
      if (!error_) error_ = made.error();
      // A null here must not be dereferenced; callers can add metrics without checking each one,
      // provided they check RegisterIn before using any.
      return nullptr;
    }
    members_.push_back(*made);
    return *made;
  }

  std::vector<std::shared_ptr<Collector>> members_;
  std::optional<Error> error_;
};

}  // namespace lantix::metrics::detail
