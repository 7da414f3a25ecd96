// The SNMP poller: one poll loop per enabled SNMP target, kept in step with the store
// every 30 seconds, with back-off after failures, automatic disabling at the network's
// threshold, traffic boosts and on-demand discovery.
//
// A loop is not a thread. Each is a small state machine whose steps (a timer firing, a
// boost, a discover request) run one at a time on a bounded worker pool, so a loop's
// state is only ever touched by its own current step; the SNMP I/O itself runs on the
// client's single I/O thread. Every timer is read from one Clock, so tests drive the
// loops on virtual time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bus/bus.h"
#include "internal/bus/payloads_events.h"
#include "internal/logging/logging.h"
#include "internal/snmp/client/client.h"
#include "internal/snmp/eigrp_ipv6rib.h"
#include "internal/snmp/eigrp_walk.h"
#include "internal/snmppoller/eigrp.h"
#include "internal/snmp/l2.h"
#include "internal/snmp/metrics.h"
#include "internal/snmppoller/crawler.h"
#include "internal/store/store.h"

namespace lantix::snmppoller {

using namespace std::chrono_literals;

struct PollerConfig {
  // The snmp section's discovery_interval_seconds (6 hours when below 1) and
  // stats_retention_days (30 when below 1). Schedules come from the stored network
  // settings; these are kept for the passes that use them.
  std::chrono::seconds DiscoveryInterval = 6h;
  int StatsRetentionDays = 30;
};

// Runs steps somewhere: the worker pool, or (tests) at once on the caller's thread.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Submit(std::function<void()> fn) = 0;
};
// A fixed pool of `workers` threads over one unbounded queue of steps (a loop has at
// most one step queued at a time, so the queue holds at most one entry per loop).
std::unique_ptr<Executor> NewWorkerPool(int workers);
std::unique_ptr<Executor> NewInlineExecutor();

// One connected SNMP session of a poll.
class PollSession {
 public:
  virtual ~PollSession() = default;
  virtual Status Connect(const Context& ctx) = 0;
  virtual snmp::client::SNMPClient& Client() = 0;
};
// Builds the session of a target; an error (unsupported version, unknown protocol
// name) fails the poll before any packet is sent.
using SessionFactory =
    std::function<Result<std::unique_ptr<PollSession>>(const store::SNMPTarget&, const store::Network*)>;
SessionFactory DefaultSessionFactory();

struct targetState;

// One interface's counters at one sample; `present` has bit c set for each of the
// eight columns the device answered.
struct counterSnapshot {
  Time collectedAt{};
  uint64_t counters[8] = {};
  uint8_t present = 0;
};

// What one pass found: interfaces, counter samples, and other data (device identity,
// EIGRP rows) that also shows the device answered.
struct PassResult {
  int Interfaces = 0;
  int Samples = 0;
  int Other = 0;
  bool NothingToPoll = false;  // the counter pass had no interface to poll
};

// The passes of a poll. Interface discovery, counters, the inventory passes, layer-2
// enrichment and the EIGRP walks plug in here; until they do, the stand-in reads
// sysName.0 on every poll through the real client.
class PollPasses {
 public:
  virtual ~PollPasses() = default;
  virtual PassResult Discovery(const Context& ctx, targetState& st, snmp::client::SNMPClient& c) = 0;
  virtual PassResult Counters(const Context& ctx, targetState& st, snmp::client::SNMPClient& c) = 0;
  // Layer-2 enrichment runs on its own timer; absent passes do nothing.
  virtual void L2Enrichment(const Context& ctx, targetState& st) {}
};
std::unique_ptr<PollPasses> NewStandInPasses();

struct Options {
  std::shared_ptr<Clock> clock;          // default: the system clock
  std::shared_ptr<Executor> executor;    // default: a pool of `workers`
  int workers = 64;
  SessionFactory sessions;               // default: DefaultSessionFactory()
  std::shared_ptr<PollPasses> passes;    // default: NewStandInPasses()
  // Resolves a target host that is not an IP literal to the address the SNMP client
  // talks to (empty when it does not resolve); default: the system resolver.
  std::function<std::string(const std::string& host)> resolve;
  // A delay in [0, bound): the jitter before a timed counter poll.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds bound)> jitter;
  std::chrono::seconds sync_interval = 30s;
  std::chrono::seconds heartbeat_interval = 15s;
};

// One neighbour as the layer-2 diff announces it.
struct l2NeighborKey {
  std::string LocalPortName, RemoteChassisID, RemotePortID, RemoteSysName, Protocol;
};

// What the diff keeps of one neighbour between runs, beside its key text
// "port|chassis|remote port": where the key's parts end (a part may itself hold a
// "|"), the system name and the protocol. Small, since a large switch keeps hundreds.
struct l2PrevNeighbor {
  uint32_t portLen = 0, chassisLen = 0;
  std::string RemoteSysName;
  uint8_t protocol = 0;  // index into l2Protocols
};
inline constexpr std::string_view l2Protocols[] = {"lldp", "cdp", "lldp+cdp"};
using l2PrevKeys = std::map<std::string, l2PrevNeighbor>;
// The key text and the kept entry of a neighbour, and the neighbour back from them.
std::pair<std::string, l2PrevNeighbor> l2KeyOf(const l2NeighborKey& k);
l2NeighborKey l2KeyFrom(const std::string& key, const l2PrevNeighbor& e);

// The per-target record, owned by its loop.
// What the counter pass and the SVI mapping read of a stored interface: a small copy,
// since a target keeps one for each of its interfaces between polls.
struct cachedIface {
  std::string ID;
  std::string IfName;
  std::optional<int> IfIndex;
  std::optional<int64_t> SpeedMbps;
};
inline std::vector<cachedIface> cacheIfaces(std::vector<store::Interface>&& ifs) {
  std::vector<cachedIface> out;
  out.reserve(ifs.size());
  for (auto& i : ifs) out.push_back({std::move(i.ID), std::move(i.IfName), i.IfIndex, i.SpeedMbps});
  return out;
}

struct targetState {
  store::SNMPTarget target;  // credentials resolved; the host follows a failover
  int consecutiveFailures = 0;
  std::optional<Time> lastPollTime;
  uint64_t lastSysUpTime = 0;
  std::string sysName;  // read by the stand-in pass
  // The counter pass: baselines by snapshot key (the primary interface's ID, or
  // "phys:<ifIndex>" for an SVI counted on its physical port), the device's
  // interfaces (reloaded after a discovery), SVI ifIndex -> physical port ifIndex,
  // and the traffic of the last run for the alert rules.
  std::unordered_map<std::string, counterSnapshot> prevStats;
  std::vector<cachedIface> cachedIfaces;
  std::map<int, int> sviPhysicalMap;
  std::vector<bus::InterfaceTraffic> lastTraffic;
  // The MPLS-TE pass: probed at least once, the last probe answered, its configured and
  // active tunnel counts, and how many tunnels its last stored walk merged (keeps a
  // device whose counts now read 0 walked, so its old tunnels can be swept).
  bool mplsProbed = false;
  bool mplsCapable = false;
  uint32_t mplsConfigured = 0;
  uint32_t mplsActive = 0;
  int mplsKnown = 0;
  // The L3VPN pass: whether its scalars were probed and answered, and how many complete
  // VRFs its last walk stored (keeps a PE whose counts now read 0 walked and swept).
  bool l3vpnProbed = false;
  bool l3vpnCapable = false;
  int l3vpnKnown = 0;
  // The pseudowire pass: probed at least once, the MIB that answered (1 PW-STD-MIB, 2
  // CISCO-IETF-PW-MIB, 0 none) and how many rows its last full walk stored.
  bool pwProbed = false;
  int16_t pwDriver = 0;
  int pwKnown = 0;
  // EIGRP: a walk forced at the next opportunity; a retirement owed; the schedule the
  // loop armed; whether the unresolvable seed name was reported for this state.
  std::atomic<bool> eigrpForceRouteWalk{false};
  std::atomic<bool> eigrpRetirePending{false};
  std::atomic<std::shared_ptr<const eigrpRouteSchedule>> armedEigrpRoute;
  bool eigrpSeedUnresolvedWarned = false;
  // Left by interface discovery for the layer-2 run: ifIndex to ifName and ifDescr, and
  // member ifIndex to aggregate name (absent until a discovery walked the stack).
  std::map<int64_t, std::string> cachedIfNames, cachedIfDescrs;
  std::optional<std::map<int64_t, std::string>> cachedLagByIfIndex;
  // The neighbours of the last layer-2 run that had a network, by
  // "port|chassis|remote port"; absent before the first such run.
  std::optional<l2PrevKeys> prevL2Keys;
  // IS-IS enrichment: whether the IS-IS MIB was probed for this state, and the base OID
  // of the variant the device answers (absent when it answers none).
  bool isisProbed = false;
  std::optional<std::string> isisOIS;
};

// Neighbour filters of the layer-2 run: access points by platform or software text,
// end stations (phones, cameras, anonymous hosts) and equipment that is not part of
// the network (hypervisors, storage fabrics, fabric interconnects).
bool isWirelessAP(std::string_view text);
bool isEndpointDevice(const snmp::L2NeighborResult& r);
bool isNonNetworkInfra(const snmp::L2NeighborResult& r);
// The whole filter: bridge or router capability, no telephone, and none of the above.
bool keepL2Neighbor(const snmp::L2NeighborResult& r);

class Loop;

class Poller {
 public:
  Poller(store::Store& st, bus::MessageBus& mb, snmp::PollerMetrics* metrics, PollerConfig cfg,
         logging::Logger log, Options opts = {});
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Blocks until `ctx` is cancelled; always returns Ok.
  Status Run(const Context& ctx);

  // One reconciliation run.
  void syncTargets(const Context& ctx);
  void stopAll();

  void handleBoostEvent(const std::string& subject, std::string_view payload);
  void handleDiscoverEvent(const std::string& subject, std::string_view payload);
  bool isDeviceBoosted(const std::string& device_id);
  void cancelBoost(const std::string& device_id);
  int signalAllTargets();
  void scheduleDiscoverySweep();

  std::optional<store::Network> cachedNetwork(const std::string& device_id) const;
  std::optional<store::SNMPCredentialProfile> getFallbackProfile(const std::string& device_id) const;
  std::vector<std::string> cachedDeviceAreas(const std::string& device_id) const;
  int effectivePollIntervalSeconds(const store::SNMPTarget& t) const;
  bool deviceInMaintenance(const Context& ctx, const std::string& device_id);

  // One poll of a loop's target (the loop calls it; tests may too).
  void pollOnce(const Context& ctx, targetState& st, bool discovery_requested);

  // ---- EIGRP (eigrp.cpp) ----
  // The EIGRP pass of a poll: (neighbours written, error).
  Result<int> pollEIGRPWithRoute(const Context& ctx, snmp::client::SNMPClient& c, targetState& st, bool discovery,
                                 bool route_walk);
  // Replaces the recorder snapshot (network name → recorders).
  void setEigrpRecorders(std::vector<store::EigrpRecorder> recorders);
  std::pair<std::vector<store::EigrpRecorder>, bool> eigrpRecordersFor(const std::string& device_id) const;
  std::optional<store::EigrpRecorder> eigrpSeedRecorderFor(const std::string& host) const;
  bool retireEigrpDevice(const Context& ctx, targetState& st, bool symptom);
  std::chrono::nanoseconds eigrpRouteWalkOverride(const std::string& device_id) const;
  std::chrono::nanoseconds eigrpRouteWalkInterval(const std::string& device_id) const;
  std::chrono::nanoseconds eigrpHistoryCoverage(const std::string& device_id) const;
  eigrpRouteSchedule eigrpRouteScheduleFor(const std::string& device_id) const;
  bool eigrpRouteWalkDue(const std::string& device_id, std::chrono::nanoseconds interval, Time now) const;
  bool eigrpRouteWalkPending(const targetState& st) const;
  std::chrono::nanoseconds eigrpRouteWalkRearm(const std::string& device_id, std::chrono::nanoseconds interval) const;
  bool eigrpRouteWalkSatisfiedSince(const std::string& device_id, Time since, const eigrpRouteSchedule& s) const;
  // The schedule hook of the loop: (dedicated interval, present).
  std::optional<std::chrono::nanoseconds> applyEigrpRouteSchedule(targetState& st);
  void drainEigrpRetire(const Context& ctx, targetState& st);
  // A walk owed by a cadence change, taken as one poll now: true when it polled.
  bool drainEigrpForcedWalk(const Context& ctx, targetState& st, std::chrono::nanoseconds interval);
  // From the target synchronisation: `wake` when the schedule differs from the armed one.
  bool notifyEigrpCadenceChange(const targetState* st, const std::function<bool()>& wake) const;
  // Area liveness, heartbeats and topology snapshots (eigrp_snapshot.cpp).
  void markEigrpAreasLive(const std::string& device_id, const eigrpPlacements& placements);
  void runEigrpAreaHeartbeat(const Context& ctx);
  void emitEigrpAreaHeartbeats();
  bool publishEigrpTopologySnapshots(const Context& ctx, const eigrpPlacements& placements);
  bool publishEigrpAreaSnapshot(const Context& ctx, const eigrpPlacement& placement);
  bool eigrpFreshnessDue(const std::string& pi_id) const;
  void bindEigrpInterfacePeers(const Context& ctx, const store::SNMPTarget& t,
                               const std::map<int64_t, std::string>& remote_by_if);
  void maybeNudgeEigrpL2(const std::string& device_id);
  void recordEigrpRouteHistory(const Context& ctx, const store::SNMPTarget& t, std::vector<store::EigrpRoute> routes,
                               const eigrpPlacements& placements, std::chrono::nanoseconds coverage,
                               Time walk_start);
  void closeEigrpRouteHistory(const Context& ctx, const std::string& device_id, Time at);
  bool eigrpHistoryMayBeOpen(const Context& ctx, const store::SNMPTarget& t, Time now);
  std::shared_ptr<std::mutex> eigrpHistoryDeviceLock(const std::string& device_id);
  // Test access to a device's last route walk.
  std::optional<eigrpRouteWalkStamp> eigrpLastRouteWalk(const std::string& device_id) const;
  void setEigrpLastRouteWalk(const std::string& device_id, eigrpRouteWalkStamp s);
  // The layer-2 run of one target (its loop's layer-2 timer calls it): the device's own
  // chassis ID, its LLDP and CDP neighbours written, stale rows swept, the diff
  // published and the rows linked to known devices.
  void pollL2Enrichment(const Context& ctx, targetState& st);
  bool isL2EnrichmentEnabled(const Context& ctx, const std::string& device_id);
  void discoverL2Neighbors(const Context& ctx, snmp::client::SNMPClient& c, targetState& st,
                           const snmp::IfNameMap& if_names, const snmp::IfNameMap* if_descrs);
  // Announces the neighbours that appeared and disappeared since the target's previous
  // run on "lantix.l2.diff.<network>"; the first run only sets the baseline.
  void publishL2Diff(targetState& st, const std::vector<store::L2Neighbor>& rows, const std::string& network_id);

  // The crawl task: crawls on the shortest network interval (first after 30 s), on
  // "lantix.l2.crawl.trigger" and on nudges, one at a time. Returns when `ctx` ends.
  void l2CrawlLoop(const Context& ctx);
  // Every 5 minutes links unlinked neighbour rows to devices known by other means.
  void l2ResolutionSweepLoop(const Context& ctx);
  // The smallest positive crawl interval of the cached networks; zero when none.
  std::chrono::nanoseconds minCrawlInterval() const;
  L2Crawler& l2Crawler() { return *l2Crawler_; }
  void handleCrawlTrigger(std::string_view payload);

  // For tests and the benchmarks.
  size_t RunningLoops() const;
  std::optional<store::SNMPTarget> RunningTarget(const std::string& target_id) const;
  // Polls started so far (all loops), and the time of each loop's polls.
  std::map<std::string, std::vector<Time>> PollTimes() const;
  std::string DisplayNameMode() const;

 private:
  friend class Loop;
  struct Snapshot;

  struct PollOutcome {
    int interfaces = 0;
    int samples = 0;
    std::string error;
  };
  PollOutcome doPoll(const Context& ctx, targetState& st, bool discovery, bool counters, bool route_walk = false);
  PollOutcome doPollWithProfile(const Context& ctx, targetState& st, bool discovery, bool counters,
                                const store::SNMPCredentialProfile& profile, bool route_walk = false);
  PollOutcome runPasses(const Context& ctx, targetState& st, const store::SNMPTarget& rec, bool discovery,
                        bool counters, bool fallback, bool route_walk = false);
  void failoverHost(const Context& ctx, targetState& st);
  void recordFailure(const Context& ctx, targetState& st, const std::string& error_text);
  void autoDisableTarget(const Context& ctx, targetState& st, const std::string& error_text);
  void resolveAutoDisableAlert(const Context& ctx, const store::SNMPTarget& t);
  void publishEnrichmentUpdated(const std::string& device_id, const std::string& host);
  void runServiceHeartbeat(const Context& ctx);
  int thresholdFor(const std::string& device_id) const;
  // Interval settings with a stored value below 1 hour read as 1 hour (logged once per
  // network and setting): 0 would fire its timer continuously.
  std::chrono::nanoseconds discoveryInterval(const std::optional<store::Network>& n) const;
  std::chrono::nanoseconds l2Interval(const std::optional<store::Network>& n) const;
  std::chrono::nanoseconds counterInterval(const store::SNMPTarget& t, const std::optional<store::Network>& n) const;
  std::shared_ptr<Loop> findLoop(const std::string& device_id);
  void notePoll(const std::string& target_id, Time at);
  // EIGRP helpers (eigrp.cpp).
  bool ensureEigrpSeedDevice(const Context& ctx, targetState& st, const std::vector<store::EigrpRecorder>& recorders,
                             snmp::client::SNMPClient& c);
  eigrpPlacements ensureEigrpHierarchy(const Context& ctx, const store::SNMPTarget& t,
                                       const std::map<eigrpCtx, std::string>& contexts,
                                       const std::map<uint64_t, std::string>& vpn_names);
  std::optional<eigrpPlacements> cachedEigrpPlacements(const std::string& device_id,
                                                       const std::vector<snmp::eigrpPeerRow>& peers);
  void ensureEigrpInterfaces(const Context& ctx, const store::SNMPTarget& t,
                             const std::vector<snmp::eigrpPeerRow>& peers,
                             const std::map<int64_t, store::EigrpInterfaceState>& states,
                             const eigrpPlacements& placements);
  void stampEigrpRecorders(const Context& ctx, const std::vector<store::EigrpRecorder>& recorders,
                           const std::map<eigrpCtx, std::string>& contexts, const eigrpPlacements& placements);
  eigrpPlacements eigrpPublicationSet(const std::string& device_id, const eigrpPlacements& placements);
  Result<eigrpPlacements> eigrpPlacementsFromLiveState(const Context& ctx, const std::string& device_id);
  std::pair<std::vector<store::EigrpRoute>, bool> persistEigrpRoutes(
      const Context& ctx, const store::SNMPTarget& t, const std::vector<snmp::eigrpRouteRow>& rows, bool walk_ok,
      bool complete, const std::map<uint64_t, std::string>& vpn_names, const eigrpPlacements& placements,
      const std::map<std::string, std::string>& neighbour_by_peer,
      const std::optional<std::map<std::string, std::vector<std::string>>>& rib,
      const std::optional<snmp::eigrpIPv6RIB>& rib6, Time pass_start);
  void publishEigrpNeighborDown(const store::SNMPTarget& t, const std::vector<store::EigrpNeighbor>& removed);
  // The database's clock, which stamps the rows' last_seen; the sweeps compare with it.
  std::optional<Time> eigrpDatabaseNow(const Context& ctx, const store::SNMPTarget& t);

  store::Store& store_;
  bus::MessageBus& mb_;
  logging::Logger log_;
  snmp::PollerMetrics* metrics_;
  PollerConfig cfg_;
  Options opts_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Executor> exec_;

  mutable std::mutex mu_;  // targets_ and the host of running targets' records
  std::unordered_map<std::string, std::shared_ptr<Loop>> targets_;

  std::unique_ptr<L2Crawler> l2Crawler_;
  std::mutex sweepMu_;
  std::optional<TimerID> sweepTimer_;

  mutable std::mutex snapMu_;  // the snapshots and the concurrent maps below
  std::string displayNameMode_ = "hostname";
  std::shared_ptr<const std::map<std::string, store::Network>> networkConfigs_;
  std::shared_ptr<const std::map<std::string, store::SNMPCredentialProfile>> networkFallbackProfiles_;
  std::unordered_map<std::string, std::string> deviceNetworkID_;
  std::unordered_map<std::string, std::vector<std::string>> deviceAreaIDs_;
  std::unordered_map<std::string, TimerID> boostedDevices_;
  std::unordered_map<std::string, std::string> deviceToTarget_;
  mutable std::set<std::string> clampLogged_;

  mutable EigrpMaps eigrp_;

  mutable std::mutex pollLogMu_;
  std::map<std::string, std::vector<Time>> pollTimes_;
  bool recordPollTimes_ = true;

 public:
  // The benchmarks turn the per-poll time log off.
  void SetRecordPollTimes(bool on) {
    std::lock_guard l(pollLogMu_);
    recordPollTimes_ = on;
  }
};

// Whether a running loop must restart for the newly listed record.
bool snmpTargetChanged(const store::SNMPTarget& running, const store::SNMPTarget& listed);

// The name of a device in alerts, by the display-name mode.
std::string resolveDisplayName(const std::string& hostname, const std::string& dns_name,
                               const std::string& router_id, const std::string& mode,
                               const std::string& system_id);

// The skip test of the back-off: with failures, the interval times 2^min(failures, 6),
// at most 1 hour, must have passed since the last completed poll.
bool backoffSkips(int failures, std::optional<Time> last_poll, std::chrono::nanoseconds interval, Time now,
                  std::chrono::nanoseconds* backoff = nullptr);

}  // namespace lantix::snmppoller
