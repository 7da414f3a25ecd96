// The engine role's one long-lived object: it subscribes to the collectors' feeds,
// shards topology snapshots onto per-area workers and keeps the per-area caches.
#pragma once

#include <array>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/bus/bus.h"
#include "internal/bus/payloads_topology.h"
#include "internal/engine/alert_enqueuer.h"
#include "internal/engine/area_partition.h"
#include "internal/engine/area_cache.h"
#include "internal/engine/bgp_flow.h"
#include "internal/engine/bgp_shards.h"
#include "internal/engine/bgp_state.h"
#include "internal/engine/bgp_writer.h"
#include "internal/engine/bgp_evpn.h"
#include "internal/engine/correlator.h"
#include "internal/engine/dns.h"
#include "internal/engine/dns_enrichment.h"
#include "internal/engine/pruning.h"
#include "internal/engine/snapshot_pipeline.h"
#include "internal/engine/snapshot_state.h"
#include "internal/engine/workers.h"
#include "internal/logging/logging.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/store/store.h"
#include "internal/task/task.h"

namespace lantix::engine {

inline constexpr int kDefaultStaleRetentionHours = 168;
inline constexpr std::chrono::seconds kServiceHeartbeatInterval{15};
inline constexpr std::chrono::seconds kTaskRestartDelay{2};
inline constexpr std::chrono::seconds kWorkerRestartDelay{1};
inline constexpr std::chrono::seconds kApplyTimeout{75};

// Settings of the area-partition detector; a reader replaces a value below 1 by its default.
struct PartitionTuning {
  std::chrono::seconds EvalInterval{60};
  std::chrono::seconds ConfirmWindow{300};
  std::chrono::seconds LivenessTTL{1800};
  int MinDevices = 2;
  int ConfirmCount = 3;
};

// The bus feeds the engine counts as they arrive.
enum class Feed : size_t { kTopology, kLSA, kLSP, kAdjacency, kHeartbeat, kAreaHealth, kCount };

class Engine;
class BGPLSFeed;  // internal/engine/bgpls/feed.h
using Option = std::function<void(Engine&)>;

// The engine's own target cache for the clean-up's re-check.
std::unique_ptr<BGPTargetCache> newEngineBGPTargetCache(Engine& e);

// Hours after which phase 2 may remove stale rows; values below 1 mean 168.
Option WithStaleRetentionHours(int hours);
// Called by a snapshot worker with its index for every snapshot it takes (tests).
Option WithSnapshotObserver(std::function<void(size_t worker, const bus::TopologySnapshotEvent&)> fn);
// Hands every snapshot's stored topology events to `enqueuer` (not owned; may be null).
Option WithAlertEnqueuer(AlertEnqueuer* enqueuer);
// The start time that the warm-up rule measures from (tests).
Option WithStartedAt(Time started);
// How long an unchanged snapshot may be skipped after the last full write (tests).
Option WithUnchangedWindow(std::chrono::seconds window);
// The reverse resolver of DNS enrichment (default: c-ares with the host's settings).
Option WithReverseResolver(std::shared_ptr<ReverseResolver> resolver);
// The BGP target metadata that the cache clean-up re-checks (not owned; may be null).
Option WithBGPTargetCache(BGPTargetCache* cache);
// The clock of the stale sweep, the partition detector and the maintenance (tests).
Option WithClock(std::function<Time()> clock);
// The partition detector's tuning (tests shorten it).
Option WithPartitionTuning(PartitionTuning tuning);
// The utilisation history's retention when the system setting is unset: the server
// file's snmp.stats_retention_days (values below 1 mean 30).
Option WithStatsRetentionDays(int days);

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Brings the engine up, runs until `ctx` is cancelled, drains and returns success;
  // fails only when a subscription cannot be made during start-up. Call it once, and
  // cancel `ctx` before the engine is destroyed (the destructor waits for its tasks).
  Status Run(const Context& ctx);

  // Starts a task that runs `fn(ctx)` under a crash guard and again 2 s after each
  // return or crash, until `ctx` is cancelled. `ctx` must end before the engine does.
  void safeGoRestart(const Context& ctx, std::string name, std::function<void(const Context&)> fn);

  // ---- snapshot intake ----
  void handleMessage(const Context& ctx, const std::string& subject, std::string_view payload);
  void dispatchSnapshot(const Context& ctx, snapshotWork work);
  // Queues the snapshot and waits for its processing result (75 s at most).
  Status applySnapshot(const Context& ctx, snapshotWork work);
  // What the snapshot workers run on each snapshot, with the state only it keeps.
  SnapshotPipeline& pipeline() { return pipeline_; }

  // ---- area identity cache (the views of each collector: pipeline().loadAreaView) ----
  void warmAreaCache(const Context& ctx);
  std::string resolveAreaID(std::string_view subject, std::string_view area_id) const;
  void evictAreaUUID(std::string_view subject, std::string_view area_id);

  // ---- what the snapshot pipeline reaches on the engine (snapshot_pipeline.h) ----
  // Runs `fn` in a transaction, again on a deadlock or serialization failure (at most
  // 5 attempts), counting and logging the retries under `path`.
  Status runTxWithRetryPath(const Context& ctx, std::string_view path, const store::Store::TxFunc& fn);
  // Starts a task that runs `fn(ctx)` once under a crash guard; `key` (the name when
  // empty) is what waitOneShotTasks knows it by.
  void safeGo(const Context& ctx, std::string name, std::function<void(const Context&)> fn, std::string key = {});
  // Waits until no one-shot task started under any of `keys` is running; false when
  // `timeout` passed first.
  bool waitOneShotTasks(const std::vector<std::string>& keys, std::chrono::milliseconds timeout);
  // Waits for the background work that applying `evt` started: the snapshot records of
  // its area and the next-hop refresh (benchmarks and tests that count everything a
  // snapshot costs).
  bool waitSnapshotTasks(const bus::TopologySnapshotEvent& evt, std::chrono::milliseconds timeout);
  AlertEnqueuer* alertEnqueuer() const { return alertEnqueuer_; }
  Correlator& correlator() { return *correlator_; }
  // Marks the area stale (and its staleness stored) as the stale watcher does.
  void markAreaStale(const std::string& area_uuid, bool persisted);
  friend Option WithAlertEnqueuer(AlertEnqueuer* enqueuer);
  friend Option WithStartedAt(Time started);
  friend Option WithUnchangedWindow(std::chrono::seconds window);
  friend class SnapshotPipeline;
  // (end of snapshot pipeline)

  // ---- LSDB, LSP and adjacency handlers, heartbeats and area health ----
  // The parts of an LSP ID such as "1921.6800.1001.0A-1F"; `ok` is false when the ID
  // does not split (then the other fields mean nothing).
  struct lspIDParts {
    std::string systemID;
    int pseudonode = 0;
    int fragment = 0;
    bool ok = false;
  };
  static lspIDParts parseLSPID(std::string_view lsp_id);
  // "lantix.lsdb.>": mirrors LSA headers, stores MaxAge flushes as events; LSP updates
  // go on to handleLSPEvent. Failures are logged and the message dropped.
  void handleLSDBEvent(const Context& ctx, const std::string& subject, std::string_view payload);
  void handleLSPEvent(const Context& ctx, const std::string& subject, std::string_view payload);
  // "lantix.adjacency.>": every adjacency change becomes a stored, published event.
  void handleAdjacencyEvent(const Context& ctx, const std::string& subject, std::string_view payload);
  // "lantix.heartbeat": keeps the named areas fresh, extends the collector's retention
  // and announces the recovery of areas that had gone stale.
  void handleHeartbeatContext(const Context& ctx, std::string_view payload);
  // "lantix.area.health": records the collector's verification state of one area.
  void handleAreaHealth(const Context& ctx, std::string_view payload);
  // (end of LSDB handlers)

  // ---- DNS enrichment, cache pruning and the bind reconciler ----
  // Seeds both DNS caches from the stored names, subscribes to "lantix.dns.refresh"
  // and starts the "dns-resolver" loop. Fails only when the subscription fails.
  Status startDNSEnrichment(const Context& ctx);
  // Starts the "cache-cleanup" and "bind-reconciler" loops.
  void startMaintenanceLoops(const Context& ctx);
  // The name caches, back-off and cycles of DNS enrichment.
  DNSEnrichment& dns() { return dns_; }
  void runCacheCleanup(const Context& ctx);
  void pruneAreaCaches();
  void pruneDNSCaches();
  void pruneBGPTargetCache(const Context& ctx);
  void runBindReconciler(const Context& ctx);
  void reconcileBindings(const Context& ctx);
  friend Option WithReverseResolver(std::shared_ptr<ReverseResolver> resolver);
  friend Option WithBGPTargetCache(BGPTargetCache* cache);
  friend struct pruneTestAccess;
  // (end of DNS enrichment)

  // ---- area health and housekeeping: partition detector, stale sweep, maintenance ----
  // "area-partition-detector": evaluates every area with views of several recorders.
  void runAreaPartitionDetector(const Context& ctx);
  // One evaluation of the area; all outcomes are logged.
  void evaluateAreaPartition(const Context& ctx, const std::string& area_uuid);
  void confirmAreaPartition(const Context& ctx, const std::string& area_uuid,
                            std::vector<partitionComponent> components);
  void resolveAreaPartition(const Context& ctx, const std::string& area_uuid, const std::string& reason);
  void publishPartitionIncidentEvent(const std::string& incident_id, const std::string& area_uuid,
                                     const std::string& status, const std::string& severity,
                                     const std::string& summary, Time first_event_at, Time last_event_at);
  // The tuning with every value below 1 replaced by its default.
  PartitionTuning effectivePartitionTuning() const;
  // "stale-sweep": stale warnings every 15 s, the sweeps every 60 s.
  void runStaleSweep(const Context& ctx);
  // Every kParkedRecheckInterval: hands the kept snapshots of collectors admitted since
  // to their workers.
  void runParkedSnapshots(const Context& ctx);
  void checkStaleWarnings(const Context& ctx);
  void sweepStaleAreas(const Context& ctx);
  void sweepSupersededInterfaces(const Context& ctx);
  void resolveStaleInfoIncidents(const Context& ctx);
  void resolveRecoveredFailureIncidents(const Context& ctx);
  // "partition-maintenance": ensurePartitions at start and every 24 hours.
  void runPartitionMaintenance(const Context& ctx);
  void ensurePartitions(const Context& ctx);
  // A positive integer system setting, or `fallback`.
  int64_t retentionSetting(const Context& ctx, const std::string& key, int64_t fallback);
  Time clockNow() const { return clock_ ? clock_() : Now(); }
  // Sets the area's last data time (tests and the stale sweep's own bookkeeping).
  void setAreaLastSeen(const std::string& area_uuid, Time t) { areaLastSeen_.Store(area_uuid, t); }
  void setStaleSweepReadyAt(Time t) { staleSweepReadyAt_ = t; }
  friend Option WithStatsRetentionDays(int days);
  friend Option WithClock(std::function<Time()> clock);
  friend Option WithPartitionTuning(PartitionTuning tuning);
  // (end of area health)


  // ---- BGP: workers, candidate tables, best paths, next hops, findings, history ----
  // Builds both history recorders (or none when disabled); call before Run.
  void SetBGPHistoryConfig(bool enabled, std::chrono::seconds window, int stormCeiling, int ribBufferCap);
  void startBGPWorkers(const Context& ctx);
  // Bus handler of "lantix.bgp.>": queues the message on its target's worker. Batches
  // within a BMP session's credit and peer events go at once; batches of a sender
  // without credit wait for room (or until `ctx` ends, which drops them).
  void dispatchBGP(const Context& ctx, const std::string& subject, std::string_view data);
  void handleBGPMessage(const Context& ctx, const std::string& subject, std::string_view data);
  Result<bgpTargetMeta> resolveBGPTarget(const Context& ctx, const std::string& targetID);
  TargetDeviceMap buildTargetDeviceMap() const;
  void handleBMPTargetUpdated(std::string_view data);
  void handleBGPRIBUpdate(const Context& ctx, std::string_view data);
  // One decoded batch (several of one target's consecutive batches joined in order):
  // its updates are cut by prefix group and the groups worked at once, each in its own
  // part of the scope; returns when every group is done.
  void handleBGPRIBBatch(const Context& ctx, bus::BGPRIBUpdateBatch& batch);
  // The updates of `batch` that fall in prefix group `shard`, folded into that group's
  // tables; returns the group's candidates held now.
  size_t handleBGPRIBShard(const Context& ctx, bus::BGPRIBUpdateBatch& batch, const bgpTargetMeta& meta,
                           uint32_t shard);
  // How many prefix groups a scope's tables are cut into; set before any BGP work
  // (1 works every batch as one piece, as a single worker would).
  void SetBGPShards(size_t n) { bgpShards_ = n < 1 ? 1 : n; }
  size_t bgpShards() const { return bgpShards_; }
  uint32_t bgpShardOf(std::string_view prefix) const;
  // Every prefix group of a scope, group 0 first (created when missing).
  std::vector<std::shared_ptr<bgpScopeState>> bgpScopeShards(const std::string& asID, const std::string& rdID);
  // The group of a scope that holds `prefix`.
  std::shared_ptr<bgpScopeState> bgpScopeOf(const std::string& asID, const std::string& rdID,
                                            std::string_view prefix);
  // The helpers that work a batch's prefix groups (started on first use).
  bgpShardPool& bgpPool();
  // Consecutive RIB batches taken from a worker's queue together: decoded, those of one
  // target joined into one batch, each worked once.
  void handleBGPRIBRun(const Context& ctx, const std::vector<bgpWork>& run);
  void handleBGPPeerState(const Context& ctx, std::string_view data);
  void handleBGPSync(const Context& ctx, std::string_view data);
  // Writes the delta through the scope's writer (after everything queued before it)
  // and waits for it: true when it committed (or was empty). A failure puts the
  // in-memory selection of `scope` back in line with the store. `ticket`, when given,
  // is the place reserved while the delta was computed under the scope's lock.
  bool persistBGPBestPathDeltas(const Context& ctx, const std::string& asID, const std::string& rdID,
                                const bgpDelta& delta, bgpScopeState* scope, bgpWriteTicket ticket = {});
  // The writer of a scope's deltas, started on first use: `scope` is the scope's
  // group 0, whose writer every group of the scope shares.
  bgpScopeWriter& bgpWriter(const bgpScopeState* scope);
  // Commits the deltas (one transaction, retried on deadlock and serialisation
  // failures); after a failure repairs each delta's scope in memory.
  void writeBGPDeltas(std::vector<bgpQueuedDelta>& items);
  // Waits until every BGP delta queued so far is written or has failed.
  void flushBGPWrites();
  void publishBGPDiffs(const std::vector<store::BGPBestPath>& upserts, const std::vector<bestPathKey>& deletes);
  void reportBGPLoopOffers(uint32_t localAS, const std::vector<loopOffer>& offers);
  void emitBGPSecurityEvents(const Context& ctx, const std::string& asID, const std::string& rdID,
                             const std::string& fallbackDevice, const std::vector<bgpMOASFinding>& findings,
                             const std::vector<std::string>& others, const std::vector<loopOffer>& offers);
  bool bgpPersistSymptoms(const Context& ctx, const std::vector<store::TopologyEvent>& events);
  std::string bgpDeviceRouterID(const Context& ctx, const std::string& deviceID);
  std::string areaForDevices(const Context& ctx, const std::vector<std::string>& deviceIDs);
  void accumulateNHWarn(const std::string& targetID, int64_t announcements, int64_t unresolved, int64_t ebgp);
  // Starts a resolver refresh unless one runs; one that runs gets one rerun after it.
  void refreshNextHops(const Context& ctx);
  // Best paths stored without a next-hop device whose next hop resolves now: their
  // candidates take the device and cost, their prefixes are recomputed and the result
  // goes through the scope's writer like any batch's, so it cannot overwrite a row
  // written after it was read. Returns the number of prefixes recomputed.
  size_t reResolveUnresolvedBestPaths(const Context& ctx);
  bgpEngineState& bgpState() { return *bgp_; }
  store::Store& storeRef() { return store_; }
  NextHopResolver* nhResolver() { return nhResolver_.get(); }
  void setNHResolver(std::unique_ptr<NextHopResolver> r) { nhResolver_ = std::move(r); }
  bgpHistoryTap* bgpHistory() { return bgpHistory_.get(); }
  bgpRIBHistoryTap* bgpRIBHistory() { return bgpRIBHistory_.get(); }
  bgpAlertState& bgpAlerts() { return *bgpAlerts_; }
  // Best-path deltas that failed to commit.
  uint64_t bgpPersistFailures() const { return bgpPersistFailures_.load(); }
  uint64_t bgpWriteRetries() const { return bgpWriteRetries_.load(); }
  uint64_t bgpMessagesHandled() const { return bgpHandled_.load(); }
  // (end of BGP)

  // ---- EVPN: route batches, count aggregator, mobility, peer claims (bgp_evpn.cpp) ----
  void handleEVPNRIB(const Context& ctx, std::string_view data);
  std::optional<evpnScope> evpnScopeForTarget(const Context& ctx, const std::string& targetID);
  // A BMP target changed: its cached scope (all of them for an empty ID) is dropped.
  void evpnTargetUpdated(const std::string& targetID);
  void evpnUpsertMembership(const Context& ctx, const evpnScope& scope, const std::string& targetID,
                            const bus::EVPNRouteUpdate& r, std::string_view kind);
  void evpnMemberDown(const Context& ctx, const evpnScope& scope, const std::string& targetID, const std::string& rd,
                      const std::string& pe);
  void evpnUpsertSegment(const Context& ctx, const evpnScope& scope, const bus::EVPNRouteUpdate& r);
  void recordEVPNPeerClaim(const std::string& targetID, const std::string& peerIP, const std::string& rd,
                           const std::string& pe);
  void dropEVPNPeerClaim(const std::string& targetID, const std::string& peerIP, const std::string& rd,
                         const std::string& pe);
  std::vector<evpnPeerClaim> takeEVPNPeerClaims(const std::string& targetID, const std::string& peerIP);
  // A BGP peer of the target went down: the memberships it carried go down too.
  void evpnPeerDown(const Context& ctx, const std::string& targetID, const std::string& peerIP);
  // (device ID, router identity) of a PE address in the network.
  std::pair<std::string, std::string> evpnIdentity(const Context& ctx, const std::string& networkID,
                                                   const std::string& addr);
  void evpnEmitMacMoves(const Context& ctx, const evpnScope& scope, const std::string& targetID,
                        const std::vector<evpnMove>& moves);
  void evpnMemberLost(const Context& ctx, const evpnScope& scope, const std::string& rd, const std::string& pe);
  void evpnPersistSymptoms(const Context& ctx, const std::vector<store::TopologyEvent>& events);
  evpnEngineState& evpnState() { return *evpn_; }
  // (end of EVPN)

  // ---- BGP-LS: batches into staging, readiness, the projector (bgpls/feed.h) ----
  BGPLSFeed& bgplsFeed() { return *bgpls_; }
  // (end of BGP-LS)

  // ---- read-outs ----
  int staleRetentionHours() const;
  const PartitionTuning& partitionTuning() const { return partitionTuning_; }
  std::optional<std::string> cachedAreaUUID(const std::string& key) const { return areaUUIDs_.Load(key); }
  std::optional<Time> areaLastSeen(const std::string& area_uuid) const { return areaLastSeen_.Load(area_uuid); }
  // Messages of a feed that decoded and were taken in.
  uint64_t received(Feed feed) const { return received_[static_cast<size_t>(feed)].load(); }
  // Payloads that did not decode and were dropped.
  uint64_t malformed() const { return malformed_.load(); }
  // Snapshots the workers have taken off their queues.
  uint64_t snapshotsTaken() const { return snapshotsTaken_.load(); }

  friend std::unique_ptr<Engine> NewEngine(bus::MessageBus& mb, store::Store& st, metrics::EngineMetrics* em,
                                           int retention_days, const logging::Logger& log,
                                           const std::vector<Option>& options);
  friend Option WithStaleRetentionHours(int hours);
  friend Option WithSnapshotObserver(std::function<void(size_t, const bus::TopologySnapshotEvent&)> fn);

 private:
  Engine(bus::MessageBus& mb, store::Store& st, metrics::EngineMetrics* em, int retention_days,
         const logging::Logger& log);

  void runServiceHeartbeat(const Context& ctx);

  Status subscribeCore(const Context& ctx);
  void unsubscribeAll();
  void dropMalformed(const std::string& subject, const Error& err);
  void countReceived(Feed feed);

  void startSnapshotWorkers(const Context& ctx);
  void runSnapshotWorker(const Context& ctx, size_t index);
  void runSnapshotWorkerInner(const Context& ctx, size_t index);

  bus::MessageBus& mb_;
  store::Store& store_;
  logging::Logger log_;
  metrics::EngineMetrics* metrics_;  // null when metrics are off
  int retentionDays_;
  int staleRetentionHours_ = kDefaultStaleRetentionHours;
  mutable std::shared_mutex staleRetentionHoursMu_;
  PartitionTuning partitionTuning_;

  ConcurrentMap<std::string, std::string> areaUUIDs_;     // colon area key -> area UUID
  ConcurrentMap<std::string, Time> areaLastSeen_;          // area UUID -> last data

  // Engine state the snapshot pipeline and the feed handlers share.
  ConcurrentMap<std::string, bool> areaStaleWarned_;             // area UUID
  ConcurrentMap<std::string, Time> areaStaleFirstSeen_;          // area UUID
  ConcurrentMap<std::string, bool> areaStalePersisted_;          // area UUID

  // ---- private state of the pipeline helpers (one block per feature) ----
  // (pipeline state)
  AlertEnqueuer* alertEnqueuer_ = nullptr;  // optional in-process alert hand-off
  std::unique_ptr<Correlator> correlator_;  // debounced incident correlation
  // (LSDB handlers state)
  // Counts a stored feed event, publishes it on "lantix.event" (`publish_warning` on
  // failure) and hands it to alerting when that is attached.
  void announceFeedEvent(const store::TopologyEvent& event, std::string_view source,
                         std::string_view publish_warning);
  // Counts a payload that did not decode and logs `message` with the error.
  void dropFeedPayload(std::string_view message, const std::string& subject, const Error& err);
  // (DNS state; after store_ and log_, which it is built from)
  DNSEnrichment dns_{store_, log_};
  BGPTargetCache* bgpTargets_ = nullptr;  // the BGP state's target metadata, when attached
  // (area health state)
  std::function<Time()> clock_;  // null: the process clock
  Time staleSweepReadyAt_{};      // used only by the stale-sweep task
  // Default retention of the utilisation history when the system setting is unset:
  // the server file's snmp.stats_retention_days (the poller's own value).
  int statsRetentionDays_ = 30;


  // (BGP state)
  Status subscribeBGP(const Context& ctx);
  void runBGPWorker(const Context& ctx, size_t index);
  // The scope's fallback device for findings without one: a device of the same scope.
  std::string scopeFallbackDevice(const std::string& asID, const std::string& rdID) const;
  // A target now placed elsewhere: its candidates leave the old scope and the old
  // device's best paths there are deleted.
  void purgeMovedTarget(const Context& ctx, const std::string& targetID, const bgpTargetMeta& old);
  struct nhWarnState {
    Time windowStart{};
    int64_t announcements = 0;
    int64_t unresolved = 0;
    int64_t ebgp = 0;
  };
  std::unique_ptr<bgpEngineState> bgp_ = std::make_unique<bgpEngineState>();
  std::vector<std::unique_ptr<BGPQueue>> bgpCh_;
  std::vector<std::thread> bgpWorkers_;
  std::vector<std::unique_ptr<bus::Subscription>> bgpSubs_;
  std::unique_ptr<bgpFlow> bgpFlow_;  // credit for the BMP servers' RIB streams
  std::unique_ptr<NextHopResolver> nhResolver_;
  std::mutex nhWarnMu_;
  std::unordered_map<std::string, nhWarnState> nhWarn_;
  std::mutex bgpLoopMu_;
  std::unordered_set<std::string> bgpLoopSeen_;
  bool bgpLoopLogCapped_ = false;
  std::unique_ptr<bgpAlertState> bgpAlerts_ = std::make_unique<bgpAlertState>();
  std::unique_ptr<bgpHistoryTap> bgpHistory_;
  std::unique_ptr<bgpRIBHistoryTap> bgpRIBHistory_;
  std::unique_ptr<BGPTargetCache> ownBGPTargetCache_;
  std::atomic<uint64_t> bgpPersistFailures_{0};
  std::atomic<uint64_t> bgpWriteRetries_{0};  // writes tried again while the store was away
  // One writer per scope (scopes live as long as the engine); stopped, after writing
  // what they hold, by the destructor once the BGP workers are gone.
  std::mutex bgpWritersMu_;
  std::unordered_map<const bgpScopeState*, std::unique_ptr<bgpScopeWriter>> bgpWriters_;
  size_t bgpShards_ = kBGPScopeShards;
  // Stopped before the writers its work hands rows to.
  std::once_flag bgpPoolOnce_;
  std::unique_ptr<bgpShardPool> bgpPool_;
  std::atomic<uint64_t> bgpHandled_{0};
  // (EVPN state; after store_ and log_, which it is built from)
  std::unique_ptr<evpnEngineState> evpn_ = std::make_unique<evpnEngineState>(store_, log_);
  std::mutex nhRefreshMu_;
  bool nhRefreshRunning_ = false;
  bool nhRefreshPending_ = false;
  // (BGP-LS state; built in the constructor from store_, mb_ and log_)
  std::unique_ptr<BGPLSFeed> bgpls_;

  std::vector<std::unique_ptr<SnapshotQueue>> snapshotCh_;
  std::vector<std::thread> snapshotWorkers_;  // joined at the end of Run
  std::function<void(size_t, const bus::TopologySnapshotEvent&)> snapshotObserver_;

  std::vector<std::unique_ptr<bus::Subscription>> subs_;
  std::unique_ptr<task::Group> tasks_;  // restartable tasks; joined by the destructor
  // One-shot tasks running, by the key they were started under.
  std::mutex oneShotMu_;
  std::condition_variable oneShotDone_;
  std::unordered_map<std::string, int> oneShotRunning_;

  std::array<std::atomic<uint64_t>, static_cast<size_t>(Feed::kCount)> received_{};
  std::atomic<uint64_t> malformed_{0};
  std::atomic<uint64_t> snapshotsTaken_{0};

  // Last: it binds to the members above and copies the logger and metrics.
  SnapshotPipeline pipeline_{*this};
};

// Builds the engine; performs no I/O and starts no task.
std::unique_ptr<Engine> NewEngine(bus::MessageBus& mb, store::Store& st, metrics::EngineMetrics* em,
                                  int retention_days, const logging::Logger& log,
                                  const std::vector<Option>& options = {});

}  // namespace lantix::engine
