// The collector manager's metric set, built only when metrics are enabled.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/metrics/metrics.h"

namespace lantix::metrics {

// The accessors dereference their pointers unchecked. That holds because the constructor is
// private and the friend factory fills each pointer before it returns a set.
class ManagerMetrics {
 public:
  Gauge& CollectorsRunning() { return *collectors_running_; }
  Gauge& CollectorsErrored() { return *collectors_errored_; }
  Gauge& BootstrapOwnershipPending() { return *bootstrap_ownership_pending_; }
  Counter& SyncTotal() { return *sync_total_; }
  Counter& SyncErrors() { return *sync_errors_; }

 private:
  friend Result<std::unique_ptr<ManagerMetrics>> NewManagerMetrics(Registry& registry);
  ManagerMetrics() = default;
  std::shared_ptr<Gauge> collectors_running_;
  std::shared_ptr<Gauge> collectors_errored_;
  std::shared_ptr<Gauge> bootstrap_ownership_pending_;
  std::shared_ptr<Counter> sync_total_;
  std::shared_ptr<Counter> sync_errors_;
};

// Registers the set as well as building it, so a second call on the same registry fails with
// kDuplicate.
Result<std::unique_ptr<ManagerMetrics>> NewManagerMetrics(Registry& registry = DefaultRegistry());

}  // namespace lantix::metrics
