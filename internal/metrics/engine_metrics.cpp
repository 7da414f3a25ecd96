/*
 * Creates the engine's metrics, registers them as one set, and maps each engine event to the
 * counter, gauge or histogram that records it. NewEngineMetrics fills every pointer before the set
 * can be used, so the update methods dereference them unchecked. A labelled update first picks the
 * series by its label values and then adds, sets or observes. The metric names and labels are what
 * a reader of the exposed text sees, so renaming one breaks the queries built on it. A new metric
 * needs a field, a line in the factory before RegisterIn, and a method or accessor to change it.
 */
#include "internal/metrics/engine_metrics.h"

#include "internal/metrics/set_builder.h"

namespace lantix::metrics {

Result<std::unique_ptr<EngineMetrics>> NewEngineMetrics(Registry& registry) {
  // Uses new because the constructor is private; the friendship covers this function but not
  // std::make_unique.
  std::unique_ptr<EngineMetrics> m(new EngineMetrics());
  detail::SetBuilder b;
  m->snapshots_ = b.AddCounterVec("lantix_engine_snapshots_total", "Total number of topology snapshots processed by area.",
                                  {"area"});
  // The unit is seconds, so ObserveSnapshot has to convert its nanoseconds before observing. No
  // bucket bounds are chosen in this call.
  m->snapshot_duration_ = b.AddHistogramVec("lantix_engine_snapshot_duration_seconds",
                                            "Time taken to process a topology snapshot, by area.", {"area"});
  m->devices_processed_ =
      b.AddCounter("lantix_engine_devices_processed_total", "Total number of devices processed in topology snapshots.");
  m->links_processed_ =
      b.AddCounter("lantix_engine_links_processed_total", "Total number of links processed in topology snapshots.");
  m->events_inserted_ = b.AddCounterVec("lantix_engine_events_inserted_total",
                                        "Total number of topology events inserted by source.", {"source"});
  m->events_received_ = b.AddCounterVec("lantix_engine_events_received_total",
                                        "Total number of LSDB/adjacency events received by source.", {"source"});
  m->snapshot_errors_ =
      b.AddCounter("lantix_engine_snapshot_errors_total", "Total number of topology snapshots that failed to process.");
  m->snapshots_skipped_ = b.AddCounter("lantix_engine_snapshots_skipped_total",
                                       "Total number of unchanged topology snapshots skipped.");
  m->snapshot_record_readbacks_ =
      b.AddCounter("lantix_engine_snapshot_record_readbacks_total",
                   "Snapshot records read back from the database instead of built from what the snapshot wrote.");
  m->external_routes_unresolved_ = b.AddCounter(
      "lantix_engine_external_routes_unresolved_total",
      "External routes dropped because the advertising ASBR resolved to no device, even protocol-instance-wide.");
  m->stale_sweeps_ =
      b.AddCounter("lantix_engine_stale_sweeps_total", "Total number of stale areas swept after their retention expired.");
  m->tx_retries_ = b.AddCounterVec("lantix_engine_tx_retries_total",
                                   "Total number of transactions retried after a deadlock or serialization failure, by path.",
                                   {"path"});
  m->bgp_loop_offered_ =
      b.AddCounter("lantix_engine_bgp_loop_offered_total", "Total number of BGP forwarding-loop candidates offered.");
  // This is a gauge although its name ends in _total: SetBGPCandidates overwrites the value for a
  // scope, so it can fall as well as rise.
  m->bgp_candidates_ =
      b.AddGaugeVec("lantix_bgp_candidates_total", "Number of BGP candidates in the last computation, by scope.", {"scope"});
  // The help text lists the expected kinds, but the methods pass on whatever string they get. A
  // misspelt kind would be counted under its own label value instead of being refused.
  m->bgp_history_opened_ = b.AddCounterVec("lantix_bgp_history_intervals_opened_total",
                                           "Total BGP history intervals opened, by kind (best_path | rib).", {"kind"});
  m->bgp_history_closed_ = b.AddCounterVec("lantix_bgp_history_intervals_closed_total",
                                           "Total BGP history intervals closed, by kind (best_path | rib).", {"kind"});
  m->bgp_history_debounced_ = b.AddCounterVec("lantix_bgp_history_debounced_total",
                                              "Total BGP transitions coalesced away by the debounce buffer, by kind.",
                                              {"kind"});
  m->bgp_history_buffer_overflow_ =
      b.AddCounterVec("lantix_bgp_history_buffer_overflow_total",
                      "Total forced flushes triggered by a debounce buffer reaching its cap, by kind.", {"kind"});
  m->bgp_history_seed_reconciled_ =
      b.AddCounterVec("lantix_bgp_history_seed_reconciled_total",
                      "Total intervals seeded/reconciled from the live table at startup (D-SEED), by kind.", {"kind"});
  // The label order here is kind, then target, while the EVPN suppression counter below puts
  // target first. Both arguments are string views, so a swapped pair would still compile and count
  // under the wrong labels.
  m->bgp_history_storm_suppressed_ =
      b.AddCounterVec("lantix_bgp_history_storm_suppressed_total",
                      "Total BGP transitions dropped by the per-target storm breaker (D-STORM), by kind and target.",
                      {"kind", "target"});
  m->evpn_mac_moves_ =
      b.AddCounterVec("lantix_evpn_mac_moves_total", "Total number of EVPN MAC moves detected, by BMP target.", {"target"});
  m->evpn_moves_suppressed_ = b.AddCounterVec("lantix_evpn_moves_suppressed_total",
                                              "Total number of EVPN MAC moves suppressed, by BMP target and reason.",
                                              {"target", "reason"});
  m->bgpls_fenced_batches_ = b.AddCounter(
      "lantix_engine_bgpls_fenced_batches_total",
      "Total number of BGP-LS object batches dropped because their session began before ingest readiness.");
  // Registration comes last, once every metric has been added to the builder. If it fails, the set
  // is freed on return and the error is passed up with "engine metrics" as its context.
  if (auto s = b.RegisterIn(registry); !s) return FailWrap(s.error(), "engine metrics");
  return m;
}

// The count and duration are kept per area, but devices and links go into totals across all areas.
// A snapshot of 12 devices and 30 links adds 1 to its area's count, 12 to one total and 30 to the
// other. No lock spans the four updates here, so a concurrent reader may see some of them before
// the rest.
void EngineMetrics::ObserveSnapshot(std::string_view area, std::chrono::nanoseconds duration, uint64_t devices,
                                    uint64_t links) {
  snapshots_->WithLabelValues(area).Inc();
  // The cast to a double-based duration keeps the fraction: 250,000,000 ns is observed as 0.25,
  // where a cast to whole seconds would give 0.
  snapshot_duration_->WithLabelValues(area).Observe(std::chrono::duration<double>(duration).count());
  devices_processed_->Add(static_cast<double>(devices));
  links_processed_->Add(static_cast<double>(links));
}

// Counters take a double, which holds whole numbers exactly up to 2^53. A larger n may be rounded:
// 9007199254740993 becomes 9007199254740992. The other methods that take a uint64_t convert in the
// same way.
void EngineMetrics::IncEventsInserted(std::string_view source, uint64_t n) {
  events_inserted_->WithLabelValues(source).Add(static_cast<double>(n));
}
void EngineMetrics::IncEventsReceived(std::string_view source) { events_received_->WithLabelValues(source).Inc(); }
void EngineMetrics::IncTxRetry(std::string_view path) { tx_retries_->WithLabelValues(path).Inc(); }
void EngineMetrics::AddBGPLoopOffered(uint64_t n) { bgp_loop_offered_->Add(static_cast<double>(n)); }
// Pass the complete count from the latest computation; adding up partial counts is the caller's
// job, since each call discards the scope's previous value.
void EngineMetrics::SetBGPCandidates(std::string_view scope, double count) {
  bgp_candidates_->WithLabelValues(scope).Set(count);
}
void EngineMetrics::AddBGPHistoryOpened(std::string_view kind, uint64_t n) {
  bgp_history_opened_->WithLabelValues(kind).Add(static_cast<double>(n));
}
void EngineMetrics::AddBGPHistoryClosed(std::string_view kind, uint64_t n) {
  bgp_history_closed_->WithLabelValues(kind).Add(static_cast<double>(n));
}
void EngineMetrics::AddBGPHistoryDebounced(std::string_view kind, uint64_t n) {
  bgp_history_debounced_->WithLabelValues(kind).Add(static_cast<double>(n));
}
// Counts one forced flush per call, however many transitions the buffer held, unlike the
// neighbouring methods that add n.
void EngineMetrics::IncBGPHistoryBufferOverflow(std::string_view kind) {
  bgp_history_buffer_overflow_->WithLabelValues(kind).Inc();
}
void EngineMetrics::AddBGPHistorySeedReconciled(std::string_view kind, uint64_t n) {
  bgp_history_seed_reconciled_->WithLabelValues(kind).Add(static_cast<double>(n));
}
void EngineMetrics::AddBGPHistoryStormSuppressed(std::string_view kind, std::string_view target, uint64_t n) {
  bgp_history_storm_suppressed_->WithLabelValues(kind, target).Add(static_cast<double>(n));
}
void EngineMetrics::IncEVPNMacMove(std::string_view target) { evpn_mac_moves_->WithLabelValues(target).Inc(); }
// One call can record a batch of n suppressed moves that share a target and a reason; moves with
// different reasons need separate calls.
void EngineMetrics::AddEVPNMovesSuppressed(std::string_view target, std::string_view reason, uint64_t n) {
  evpn_moves_suppressed_->WithLabelValues(target, reason).Add(static_cast<double>(n));
}

void EngineMetrics::IncBGPLSFencedBatches() { bgpls_fenced_batches_->Inc(); }

}  // namespace lantix::metrics
