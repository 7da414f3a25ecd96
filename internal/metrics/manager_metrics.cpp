/*
 * Creates the manager's gauges and counters through one SetBuilder and registers them in a single
 * closing step, handing the set out only if that succeeds.
 */
#include "internal/metrics/manager_metrics.h"

#include "internal/metrics/set_builder.h"

namespace lantix::metrics {

Result<std::unique_ptr<ManagerMetrics>> NewManagerMetrics(Registry& registry) {
  // Plain new, because the constructor is private: this friend function may call it,
  // std::make_unique may not.
  std::unique_ptr<ManagerMetrics> m(new ManagerMetrics());
  detail::SetBuilder b;
  m->collectors_running_ = b.AddGauge("lantix_manager_collectors_running", "Number of collectors currently running.");
  m->collectors_errored_ =
      b.AddGauge("lantix_manager_collectors_errored", "Number of collectors whose last start failed.");
  m->bootstrap_ownership_pending_ =
      b.AddGauge("lantix_manager_isis_bootstrap_ownership_pending",
                 "Number of IS-IS bootstrap parents whose ownership transfer is still pending.");
  m->sync_total_ = b.AddCounter("lantix_manager_sync_total", "Total number of collector configuration syncs.");
  m->sync_errors_ = b.AddCounter("lantix_manager_sync_errors_total",
                                 "Total number of syncs that could not list the collector configurations.");
  // The only result checked here; on failure m is dropped and the error gains the prefix "manager
  // metrics".
  if (auto s = b.RegisterIn(registry); !s) return FailWrap(s.error(), "manager metrics");
  return m;
}

}  // namespace lantix::metrics
