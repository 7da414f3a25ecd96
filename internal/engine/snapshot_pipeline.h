// The application of one topology snapshot, from the moment a worker takes it off its
// queue: admission of its collector, the unchanged-snapshot skip, the two retried
// transactions with their steps, the publication of what changed and the background
// snapshot record. It keeps the state only this road reads and writes (skip entries,
// content and graph hashes, each collector's last view of an area, the warm-up marks).
// The engine owns one and its snapshot workers run it; the state the engine's other
// tasks share (area identity cache, liveness, staleness, DNS names, the retrying
// transaction runner) stays on the engine and is reached through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/bus/bus.h"
#include "internal/bus/payloads_topology.h"
#include "internal/engine/area_cache.h"
#include "internal/engine/snapshot_state.h"
#include "internal/engine/workers.h"
#include "internal/logging/logging.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/store/store.h"

namespace lantix::engine {

class AlertEnqueuer;
class Correlator;
class DNSEnrichment;
class Engine;
class NextHopResolver;
struct pruneTestAccess;
using Option = std::function<void(Engine&)>;

inline constexpr std::chrono::seconds kParkedSnapshotTTL{300};
inline constexpr size_t kMaxParkedSnapshots = 32;
inline constexpr size_t kMaxParkedBytes = 64u << 20;  // payload bytes (or an estimate) of all kept
inline constexpr std::chrono::seconds kParkedRecheckInterval{1};
// What the one-shot task writing an area's snapshot record is known by while it runs.
inline std::string snapshotRecordTaskKey(const std::string& area_uuid) { return "snapshot-write|" + area_uuid; }
Option WithStartedAt(Time started);
Option WithUnchangedWindow(std::chrono::seconds window);

class SnapshotPipeline {
 public:
  // Bound to `engine` for the state its other tasks share; performs no I/O.
  explicit SnapshotPipeline(Engine& engine);
  SnapshotPipeline(const SnapshotPipeline&) = delete;
  SnapshotPipeline& operator=(const SnapshotPipeline&) = delete;

  // Applies one snapshot that worker `worker` took; decodes the rest of a header-only
  // `work` once it is not skipped. Fails only when phase 1 fails.
  Status processSnapshot(const Context& ctx, size_t worker, snapshotWork& work);

  // ---- each collector's last applied view of an area ----
  std::shared_ptr<const areaCollectorView> loadAreaView(const std::string& area_uuid,
                                                        const std::string& collector_id) const;
  void storeAreaView(const std::string& area_uuid, const std::string& collector_id, RouterIDSet router_ids,
                     Time at);
  ConcurrentMap<std::string, std::shared_ptr<areaViewSet>>& areaViews() { return areaViews_; }

  // ---- phase 1 devices and memberships, collector admission ----
  // The phase-1 body: hierarchy, lock, current state, devices, memberships, then the
  // link and interface steps. Runs inside the "snapshot_p1" transaction `tx`.
  Status applyPhase1(const Context& ctx, store::Store& tx, snapshotState& st);
  // Phase 1's opening and device part (everything before the IS-IS area addresses).
  Status phase1Devices(const Context& ctx, store::Store& tx, snapshotState& st);
  // Creates a configuration for a snapshot's collector name that has none; failures
  // are logged, never returned. Gives the new configuration's ID when it made one.
  std::optional<std::string> ensureCollectorConfigTx(const Context& ctx, store::Store& tx, const bus::TopologySnapshotEvent& evt,
                               const std::string& area_uuid);
  // Stores the "area_recovered" event when the area's staleness had been stored, and
  // returns what to run once phase 1 has committed.
  Result<std::function<void()>> prepareSnapshotCommit(const Context& ctx, store::Store& tx,
                                                      const bus::TopologySnapshotEvent& evt,
                                                      const std::string& area_uuid);
  // Steps after the transactions: the diff ("full_sync" when nothing changed), one
  // "lantix.event" per event, the alert hand-off and the correlation request.
  void publishSnapshotOutcome(const Context& ctx, snapshotState& st);
  bool areaWarm(const std::string& area_uuid) const { return areaWarmup_.Load(area_uuid).has_value(); }

  // ---- phase 1 links, stub networks, routes, interfaces and segment routing ----
  // IS-IS area addresses, links (with segment-key re-keys), stub networks and the
  // inter-area, ASBR and external routes of the snapshot, inside phase 1.
  Status phase1Links(const Context& ctx, store::Store& tx, snapshotState& st);
  // Interface rows, link binding and, for IS-IS, SRv6 and segment routing, inside phase 1.
  Status phase1Interfaces(const Context& ctx, store::Store& tx, snapshotState& st);

  // ---- phase 2 removals and events, snapshot records and hashes ----
  // The phase-2 body: removals, links marked down, sweeps and the stored events.
  Status applyPhase2(const Context& ctx, store::Store& tx, snapshotState& st);
  // Order-independent content hash of a snapshot's devices, links, stubs and interfaces.
  static uint64_t computeTopologyHash(const bus::TopologySnapshotEvent& evt);
  // Records the area's stored graph when its hash is new (failures logged), stamped
  // `at` (the snapshot's own time; the zero time takes the database's clock). The graph
  // is `built` when given, else read back from the store.
  void writeSnapshot(const Context& ctx, const std::string& area_uuid, Time at = Time{},
                     std::shared_ptr<store::TopologyGraph> built = nullptr);
  // The area's stored graph as the two phases left it, from what they read and wrote
  // (`st.record`, consumed): the rows they wrote otherwise than by a renewal, and those
  // phase 2 may have marked down or swept, are read again by ID. Fails when the notes
  // are not complete or the read fails; the caller then reads the area back.
  Result<store::TopologyGraph> buildSnapshotRecord(const Context& ctx, snapshotState& st);
  // Compares a built record with the area's read-back; a difference is logged at error
  // and counted.
  void checkSnapshotRecord(const Context& ctx, const std::string& area_uuid, const store::TopologyGraph& built);
  // Records read back instead of built (first snapshot, failed phase, unknown state;
  // or every one while readBackRecords is set), and the checks made and failed.
  uint64_t recordReadBacks() const { return recordReadBacks_.load(); }
  uint64_t recordChecks() const { return recordChecks_.load(); }
  uint64_t recordMismatches() const { return recordMismatches_.load(); }
  // Reads every record back, as before records were built (benchmarks compare the two).
  void readBackRecords(bool on) { readBackRecords_.store(on); }
  // Renews the links and stub networks a snapshot carries unchanged one row at a time
  // (TouchLinks, TouchStubNetworks) instead of under the area's sighting (benchmarks
  // compare the two).
  void touchEveryRow(bool on) { touchEveryRow_.store(on); }
  bool touchEveryRow() const { return touchEveryRow_.load(); }
  // True when this call recorded `hash` as the area's new graph hash.
  bool claimGraphHash(const std::string& area_uuid, uint64_t hash);
  // The graph hash of the area's last record, as read at start-up or recorded since.
  void seedGraphHash(const std::string& area_uuid, int64_t hash) { snapshotGraphHashes_.Store(area_uuid, hash); }
  std::optional<int64_t> cachedGraphHash(const std::string& area_uuid) const {
    return snapshotGraphHashes_.Load(area_uuid);
  }

  // Link bindings skipped because nothing they read had changed since the area's
  // last binding left every row as it was.
  uint64_t bindingsSkipped() const { return bindingsSkipped_.load(); }

  // Drops the hashes and views of every area not in `live`; gives how many went.
  int64_t pruneAreas(const std::unordered_set<std::string>& live);

  // ---- snapshots of collectors not admitted yet ----
  // The last snapshot per collector and area that admission refused because the
  // collector has no configuration or is switched off is kept for kParkedSnapshotTTL
  // (at most kMaxParkedSnapshots and kMaxParkedBytes, the oldest going first), so that registering or
  // enabling the collector shows its data at once, not at its next periodic
  // publication.
  void parkSnapshot(const snapshotWork& work);
  // Takes the kept snapshots whose collector is admitted now and drops the expired
  // ones; one store look-up per distinct collector.
  std::vector<snapshotWork> takeAdmittedParked(const Context& ctx);
  size_t parkedCount() const;

  // ---- read-outs ----
  std::chrono::seconds unchangedWindow() const { return unchangedWindow_; }
  Time startedAt() const { return startedAt_; }

 private:
  friend Option WithStartedAt(Time started);
  friend Option WithUnchangedWindow(std::chrono::seconds window);
  friend struct pruneTestAccess;

  // The engine's operations the pipeline calls, under the names it calls them by.
  Status runTxWithRetryPath(const Context& ctx, std::string_view path, const store::Store::TxFunc& fn);
  void safeGo(const Context& ctx, std::string name, std::function<void(const Context&)> fn, std::string key = {});
  void dropMalformed(const std::string& subject, const Error& err);
  void evaluateAreaPartition(const Context& ctx, const std::string& area_uuid);
  void refreshNextHops(const Context& ctx);
  int staleRetentionHours() const;

  Engine& engine_;
  bus::MessageBus& mb_;
  store::Store& store_;
  logging::Logger log_;
  metrics::EngineMetrics* metrics_;  // null when metrics are off

  // The engine's state this road shares with its other tasks.
  ConcurrentMap<std::string, std::string>& areaUUIDs_;   // colon area key -> area UUID
  ConcurrentMap<std::string, Time>& areaLastSeen_;       // area UUID -> last data
  ConcurrentMap<std::string, bool>& areaStaleWarned_;    // area UUID
  ConcurrentMap<std::string, Time>& areaStaleFirstSeen_;  // area UUID
  ConcurrentMap<std::string, bool>& areaStalePersisted_;  // area UUID
  DNSEnrichment& dns_;
  AlertEnqueuer* const& alertEnqueuer_;  // optional in-process alert hand-off
  const std::unique_ptr<Correlator>& correlator_;
  const std::unique_ptr<NextHopResolver>& nhResolver_;  // made by Run unless set before
  const std::function<void(size_t, const bus::TopologySnapshotEvent&)>& snapshotObserver_;

  // A registered collector's data arrived: "running" (from a state that only says it
  // has not sent anything yet) and last_data_at. Failures are logged at debug level.
  void markCollectorData(const Context& ctx, const store::CollectorConfig& cfg);

  // The pipeline's own state.
  struct parkedSnapshot {
    snapshotWork work;
    Time parkedAt;
    size_t bytes = 0;
  };
  size_t parkedBytes_ = 0;  // under parkedMu_
  mutable std::mutex parkedMu_;
  std::map<std::string, parkedSnapshot> parked_;  // collector ID "|" area key
  // Collector ID "|" area key -> when its last admitted snapshot was taken: a kept
  // snapshot older than that is never applied over newer data.
  ConcurrentMap<std::string, Time> lastAdmitted_;
  std::chrono::seconds unchangedWindow_{300};
  Time startedAt_;  // what the warm-up rule measures from
  struct snapshotSkipState {
    uint64_t hash = 0;      // the publisher's topo_hash of the last full write
    Time lastFullWrite{};
    std::string areaID;
  };
  ConcurrentMap<std::string, snapshotSkipState> snapshotSkip_;   // area key "|" collector ID
  ConcurrentMap<std::string, uint64_t> snapshotHashes_;          // area UUID "|" collector ID
  ConcurrentMap<std::string, int64_t> snapshotGraphHashes_;      // area UUID -> graph hash
  // Area key -> the hierarchy IDs of the area's last committed phase 1. A snapshot of
  // a known area starts from them and refreshes the chain (EnsureHierarchy) as phase
  // 1's last step: the chain's rows are shared by every area of a network, and their
  // row locks, held from that statement to the commit, would otherwise make the areas'
  // phase 1 transactions wait for each other whole.
  ConcurrentMap<std::string, store::ResolvedHierarchy> hierarchyIDs_;
  std::mutex graphHashClaimMu_;  // makes each claimGraphHash decision atomic
  std::atomic<uint64_t> recordReadBacks_{0}, recordChecks_{0}, recordMismatches_{0};
  std::atomic<bool> readBackRecords_{false};
  std::atomic<bool> touchEveryRow_{false};
  const bool checkRecords_;
  std::mutex recordCheckMu_;  // one line at a time in the check's file
  ConcurrentMap<std::string, std::shared_ptr<areaViewSet>> areaViews_;  // area UUID -> views
  ConcurrentMap<std::string, Time> deferDiscoveryAsked_;         // device ID -> last request
  ConcurrentMap<std::string, bool> areaWarmup_;                  // area UUID -> committed since start
  // Area UUID -> the fingerprint of the binding inputs its last committed phase 1 left
  // settled (see bindingInputsFingerprint), and the bindings skipped for it.
  ConcurrentMap<std::string, uint64_t> settledBindings_;
  std::atomic<uint64_t> bindingsSkipped_{0};
};

}  // namespace lantix::engine
