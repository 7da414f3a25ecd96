// The engine role's metric set. It exists only when metrics are enabled; callers hold
// a pointer that is null otherwise and test it before use, except for IncTxRetry,
// which has a free form that accepts a null set.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/metrics/metrics.h"

namespace lantix::metrics {

class EngineMetrics {
 public:
  // One processed snapshot of `area`: counts it, observes its duration and adds the
  // device and link counts.
  void ObserveSnapshot(std::string_view area, std::chrono::nanoseconds duration, uint64_t devices, uint64_t links);
  void IncEventsInserted(std::string_view source, uint64_t n);
  void IncEventsReceived(std::string_view source);
  void IncTxRetry(std::string_view path);
  void AddBGPLoopOffered(uint64_t n);
  void SetBGPCandidates(std::string_view scope, double count);
  void AddBGPHistoryOpened(std::string_view kind, uint64_t n);
  void AddBGPHistoryClosed(std::string_view kind, uint64_t n);
  void AddBGPHistoryDebounced(std::string_view kind, uint64_t n);
  void IncBGPHistoryBufferOverflow(std::string_view kind);
  void AddBGPHistorySeedReconciled(std::string_view kind, uint64_t n);
  void AddBGPHistoryStormSuppressed(std::string_view kind, std::string_view target, uint64_t n);
  void IncEVPNMacMove(std::string_view target);
  void AddEVPNMovesSuppressed(std::string_view target, std::string_view reason, uint64_t n);
  // A BGP-LS object batch dropped because its session began before ingest readiness.
  void IncBGPLSFencedBatches();

  // Counters the engine increments directly.
  Counter& SnapshotErrors() { return *snapshot_errors_; }
  Counter& SnapshotsSkipped() { return *snapshots_skipped_; }
  Counter& ExternalRoutesUnresolved() { return *external_routes_unresolved_; }
  Counter& StaleSweeps() { return *stale_sweeps_; }
  // Snapshot records read back from the store instead of built from the phases.
  Counter& SnapshotRecordReadBacks() { return *snapshot_record_readbacks_; }

 private:
  friend Result<std::unique_ptr<EngineMetrics>> NewEngineMetrics(Registry& registry);
  EngineMetrics() = default;

  std::shared_ptr<CounterVec> snapshots_;
  std::shared_ptr<HistogramVec> snapshot_duration_;
  std::shared_ptr<Counter> devices_processed_;
  std::shared_ptr<Counter> links_processed_;
  std::shared_ptr<CounterVec> events_inserted_;
  std::shared_ptr<CounterVec> events_received_;
  std::shared_ptr<Counter> snapshot_errors_;
  std::shared_ptr<Counter> snapshots_skipped_;
  std::shared_ptr<Counter> external_routes_unresolved_;
  std::shared_ptr<Counter> stale_sweeps_;
  std::shared_ptr<Counter> snapshot_record_readbacks_;
  std::shared_ptr<CounterVec> tx_retries_;
  std::shared_ptr<Counter> bgp_loop_offered_;
  std::shared_ptr<GaugeVec> bgp_candidates_;
  std::shared_ptr<CounterVec> bgp_history_opened_;
  std::shared_ptr<CounterVec> bgp_history_closed_;
  std::shared_ptr<CounterVec> bgp_history_debounced_;
  std::shared_ptr<CounterVec> bgp_history_buffer_overflow_;
  std::shared_ptr<CounterVec> bgp_history_seed_reconciled_;
  std::shared_ptr<CounterVec> bgp_history_storm_suppressed_;
  std::shared_ptr<CounterVec> evpn_mac_moves_;
  std::shared_ptr<CounterVec> evpn_moves_suppressed_;
  std::shared_ptr<Counter> bgpls_fenced_batches_;
};

// Builds the set and registers it; a second set in the same registry is a Duplicate
// error.
Result<std::unique_ptr<EngineMetrics>> NewEngineMetrics(Registry& registry = DefaultRegistry());

// Counts a transaction retry on `path`; does nothing when metrics are off (m null).
inline void IncTxRetry(EngineMetrics* m, std::string_view path) {
  if (m) m->IncTxRetry(path);
}

}  // namespace lantix::metrics
