// The engine side of BGP-LS: object batches from the BMP server and the BGP-LS
// speaker go into the staging tables, the readiness time is announced to the
// senders, and a projector task turns each source's staged rows into per-area
// topology snapshots that enter the engine's snapshot road as relayed evidence
// under a managed collector record "bgpls:<source id>".
//
// The feed owns no snapshot worker: the engine hands it the two ways into its
// snapshot road (queue, and queue-and-wait) and the AS lookup of a BMP target.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bus/bus.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/bus/payloads_topology.h"
#include "internal/logging/logging.h"
#include "internal/store/store.h"

namespace lantix::metrics {
class EngineMetrics;
}

namespace lantix::engine {

inline constexpr std::string_view kBGPLSDroppedInTransit = "objects dropped in transit";

// The engine's snapshot road and the lookups the feed borrows from it.
struct BGPLSRoad {
  // Queues a snapshot on its area's worker without waiting for it.
  std::function<void(const Context&, bus::TopologySnapshotEvent)> dispatch;
  // Queues a snapshot and waits for the worker's result.
  std::function<Status(const Context&, bus::TopologySnapshotEvent)> apply;
  // The AS record ID of a BMP target; nothing when it cannot be resolved (logged).
  std::function<std::optional<std::string>(const Context&, const std::string&)> targetAS;
};

struct BGPLSTimings {
  std::chrono::milliseconds tick{60000};      // a cycle at least this often
  std::chrono::milliseconds debounce{2000};   // quiet time after the last nudge
  std::chrono::milliseconds maxDelay{30000};  // at most this long after the first nudge
  // The readiness time is announced again this often: the bus keeps nothing, and a
  // sender that missed the announcement would keep its pre-readiness sessions fenced.
  std::chrono::milliseconds readyRepeat{30000};
  std::chrono::milliseconds readyRetryFirst{1000};
  std::chrono::milliseconds readyRetryCap{30000};
};

// One configured source as a cycle sees it.
struct bgplsSource {
  std::string kind;  // "bmp_target" or "bgpls_peer"
  std::string id;
  std::string label;
  std::string asID;
  std::string rdID;
  bool exceeded = false;
  std::string reason;
  int64_t dumpSession = 0;
};

// A source's staged rows read for one projection.
struct bgplsStaging {
  std::vector<store::BGPLSObservation> nodes, links, prefixes;
  bool anyFresh = false;
  int64_t newestSession = 0;
};

// The managed collector record's name of a source.
std::string bgplsManagedName(const std::string& sourceID);
// True for a record the projector made (name prefix and both config keys).
bool bgplsIsManagedShape(const store::CollectorConfig& record);
// An empty snapshot of one area: it withdraws what the collector reported there.
bus::TopologySnapshotEvent ProjectBGPLSEmptySnapshot(const std::string& collectorID, const std::string& network,
                                                     uint32_t asn, const std::string& domain,
                                                     const std::string& protocol, const std::string& processID,
                                                     const std::string& addressFamily, const std::string& areaID,
                                                     bool truncated);
// One staged observation from one object of a batch.
store::BGPLSObservation bgplsObservationFromUpdate(const std::string& asID, int64_t sessionStart,
                                                   const bus::BGPLSObjectUpdate& u,
                                                   const store::BGPLSReporter& reporter);

class BGPLSFeed {
 public:
  // `metrics` (null when metrics are off) counts what the feed drops.
  BGPLSFeed(store::Store& st, bus::MessageBus& mb, logging::Logger log, BGPLSRoad road,
            metrics::EngineMetrics* metrics = nullptr, BGPLSTimings timings = {});

  // Replaces the loop and announcement durations; call before the engine runs.
  void SetTimings(BGPLSTimings timings) { timings_ = timings; }

  // ---- ingest ----
  // One message of "lantix.bgpls.rib.>"; runs on the reporter's BGP worker.
  void HandleRIB(const Context& ctx, std::string_view data);
  // "lantix.config.bgpls_peer.updated".
  void HandlePeerUpdated(std::string_view data);
  std::optional<std::string> ASForPeer(const Context& ctx, const std::string& peerID);
  // The readiness time, set once before the announcement task starts.
  void SetReadyAt(int64_t readyAt) { readyAt_.store(readyAt); }
  int64_t ReadyAt() const { return readyAt_.load(); }
  // Publishes the readiness event (with back-off while publishing fails), then again
  // every readyRepeat with the same time, until `ctx` ends.
  void AnnounceReady(const Context& ctx, int64_t readyAt);

  // ---- projector ----
  void Nudge();
  // The projector loop: a cycle every tick, and after nudges (debounced).
  void RunProjector(const Context& ctx);
  // One full cycle over all sources.
  void ProjectCycle(const Context& ctx);

  // ---- counters ----
  // Pre-readiness sessions; also the engine's lantix_engine_bgpls_fenced_batches_total.
  uint64_t FencedBatches() const { return fenced_.load(); }
  uint64_t AppliedBatches() const { return applied_.load(); }
  uint64_t FailedBatches() const { return failed_.load(); }       // applies that failed
  uint64_t ReadyAnnouncements() const { return announced_.load(); }
  uint64_t Cycles() const { return cycles_.load(); }
  // Refusal latches that could not be stored yet (kept in memory and retried).
  size_t PendingLatches() const;

 private:
  struct areaKey {
    std::string protocol, pid, af, label;
    auto operator<=>(const areaKey&) const = default;
  };
  struct meta {
    std::string collectorID, network, domain;
    uint32_t asn = 0;
  };

  // Stores the reporter's refusal latch; when that fails the latch is kept here and
  // both the next batch of the reporter and the projector retry it, while the
  // projector treats the source as refused.
  void latchRefusal(const Context& ctx, const store::BGPLSReporter& reporter, const std::string& reason,
                    std::string_view failureMessage);
  void retryPendingLatch(const Context& ctx, const std::string& key);
  std::optional<std::string> pendingLatchReason(const std::string& key) const;

  Result<std::vector<bgplsSource>> desiredSources(const Context& ctx);
  void projectSource(const Context& ctx, const store::CollectorConfig& record, const bgplsSource& src);
  std::optional<meta> resolveMeta(const Context& ctx, const store::CollectorConfig& record, const bgplsSource& src);
  Result<bgplsStaging> readStaging(const Context& ctx, const store::BGPLSReporter& reporter);
  std::pair<int, bool> publishEmptiesForCoverage(const Context& ctx, const store::CollectorConfig& record,
                                                 bool truncated);
  void withdrawVanished(const Context& ctx, const store::CollectorConfig& record,
                        const std::vector<std::string>& areaIDs, const std::set<areaKey>& projected,
                        const std::set<areaKey>& held, const meta& m);
  void logExcludedMT(const std::string& label, const bgplsStaging& s);

  store::Store& store_;
  bus::MessageBus& mb_;
  logging::Logger log_;
  BGPLSRoad road_;
  metrics::EngineMetrics* metrics_;
  BGPLSTimings timings_;

  std::atomic<int64_t> readyAt_{0};
  std::shared_mutex peerASMu_;
  std::unordered_map<std::string, std::string> peerAS_;  // peer ID -> AS record ID

  mutable std::mutex latchMu_;
  std::map<std::string, std::pair<store::BGPLSReporter, std::string>> pendingLatch_;  // "t:"/"p:" + ID

  std::mutex nudgeMu_;
  std::condition_variable_any nudgeCv_;
  bool nudged_ = false;

  std::mutex cycleMu_;
  std::map<std::string, bool> teardownPending_;  // managed name; under cycleMu_
  std::map<std::string, bool> refusalSent_;      // managed name; under cycleMu_

  std::atomic<uint64_t> fenced_{0}, applied_{0}, failed_{0}, announced_{0}, cycles_{0};
};

}  // namespace lantix::engine
