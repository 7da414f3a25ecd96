// The SNMP-mode IS-IS recorder: learns the IS-IS topology of one seed router over
// SNMP and publishes one snapshot per area, with heartbeats and per-area health
// verdicts.
//
// A quiet network must cost a few requests per poll: the seed's SPF-run counters are
// read first and discovery runs only when they moved. frr's counters are one level
// off (level 1 always 0, level 2 showing the level-1 count), so in adjacency mode the
// shortcut also needs an unchanged fingerprint of the adjacency table and the circuit
// metrics; without it a level-2 metric change would wait for the hourly
// republication.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bus/bus.h"
#include "internal/isissnmp/bootstrap_state.h"
#include "internal/isissnmp/discovery.h"
#include "internal/isissnmp/lsdb.h"
#include "internal/isissnmp/mib.h"
#include "internal/isissnmp/provisioning.h"
#include "internal/logging/logging.h"
#include "internal/snmp/ospf_mib.h"
#include "internal/store/store.h"
#include "internal/topology/topology.h"

namespace lantix::isissnmp {

inline constexpr std::chrono::seconds kPublishAllInterval{3600};
inline constexpr std::chrono::seconds kAreaHeartbeatInterval{60};

// The recorder's persisted state. Empty members are left out of the JSON.
struct ISISCollectorState {
  std::map<int, int64_t> SpfRunsByLevel;
  std::map<std::string, uint64_t> TopoHash;
  std::set<std::string> LSDBIncompleteAreas;
  int64_t ConfigVersion = 0;
  std::string MIBPrefix;
  std::map<std::string, std::map<int, int64_t>> RemoteSpfRuns;
  std::map<std::string, std::string> RemoteAreaSources;
  bool LSDBMode = false;
  bool LSDBProbed = false;
  std::optional<ISISBootstrapState> Bootstrap;
};
std::string EncodeISISCollectorState(const ISISCollectorState& s);
Result<ISISCollectorState> DecodeISISCollectorState(std::string_view text);

// The level of an area key: 2 for "level-2", 1 for "level-1" and "level-1:…", else 0.
int areaKeyLevel(std::string_view key);

// One remote level-1 area chosen for crawling and its candidate sources (at most 4,
// in preference order).
struct remoteAreaSource {
  std::string areaKey;
  std::vector<std::string> ips;
};

// A failing remote source waits until NextAttempt before it is probed again.
struct remoteRetryState {
  Time NextAttempt{};
  int Failures = 0;
};

struct RemoteSpfProbe {
  bool changed = false;
  bool answered = false;
  std::map<int, int64_t> current;
};

inline constexpr int kMaxRemoteCandidates = 4;

// The level-1 area keys behind a backbone: sorted, each once, without "level-1" and
// without the seed's own area.
std::vector<std::string> l1AreasFromL2Topology(const topology::Topology* l2, const std::string& seed_area);
// The remote areas a backbone reveals with their candidate sources, sorted by key.
// Synthetic router IDs (198.18.0.0/15) and addresses of unknown origin are never
// candidates.
std::vector<remoteAreaSource> selectRemoteAreaSources(const topology::Topology* l2, const std::string& seed_area);

// An operator's own strict level-1 recorder for the area, which a bootstrap adopts
// as it is.
bool isOperatorStrictISISRecorder(const store::CollectorConfig* record, const std::string& area);

// What a complete multi-area poll saw of the level-1 areas, for the bootstrap.
struct isisBootstrapAreaObservation {
  std::string Area;
  topology::Topology Topology;
  std::string FallbackTarget;
  std::string FallbackSource;
};
struct ISISBootstrapObservation {
  std::vector<std::string> Areas;
  std::map<std::string, isisBootstrapAreaObservation> ByArea;
  std::set<std::string> L2SystemIDs;
};

// One more failure of a child: 60 s, 120 s, then 240 s, plus a jitter fixed by the
// area and the count so that areas failing together do not retry together.
void noteISISBootstrapRetry(ISISBootstrapChildState& child, Time now);

using ClientFactory =
    std::function<Result<std::unique_ptr<snmp::client::SNMPClient>>(const Context&, const std::string& address,
                                                                   const snmp::DiscoveryConfig&)>;
// createDiscoveryClient, connected ("failed to create SNMP client: …" or "failed to
// connect to SNMP target: …").
Result<std::unique_ptr<snmp::client::SNMPClient>> ConnectISISClient(const Context& ctx, const std::string& address,
                                                                    const snmp::DiscoveryConfig& cfg);

class ISISDiscoveryCollector {
 public:
  // `st` may be null (nothing persisted); `clock` null means the system clock.
  ISISDiscoveryCollector(snmp::DiscoveryConfig cfg, std::shared_ptr<bus::MessageBus> mb, store::Store* st,
                         logging::Logger log, std::shared_ptr<Clock> clock = nullptr);

  // Polls until `ctx` ends; never fails.
  Status Run(const Context& ctx);
  // Requests an immediate full poll; never blocks, a pending request absorbs this one.
  void TriggerRediscovery();
  void pollOnce(const Context& ctx);
  void publishHeartbeat();

  std::function<void(const std::string&)> onStatus;
  std::function<void()> onDataPublished;
  ClientFactory clientFactory = ConnectISISClient;
  // The SPF probe of a remote level-1 source; probeRemoteSpfSNMP unless replaced.
  std::function<RemoteSpfProbe(const std::string& source, const std::map<int, int64_t>& previous)> probeRemoteSpf;

  // The bootstrap's target probe; bootstrapTargetMatches unless replaced.
  std::function<bool(const Context&, const std::string& address, const std::string& area)> probeBootstrapTarget;

  // ---- Remote level-1 areas.
  // The first remote source, in ascending address order, that needs a full poll.
  std::optional<std::string> remoteSpfChanged();
  void noteRemoteFailure(const std::string& source);
  RemoteSpfProbe probeRemoteSpfSNMP(const std::string& source, const std::map<int, int64_t>& previous);
  struct RemoteWalk {
    std::unique_ptr<isis::LSDB> db;
    isisLSDBLevelVerdict verdict;
    int outcome = 0;  // 1 a usable database, 2 an incomplete walk, 0 a failure
  };
  RemoteWalk walkRemoteL1LSDB(const Context& ctx, const std::string& source);
  void publishRemoteAreaHealth(const std::string& source, const std::string& state, const std::string& reason);
  void publishRemoteAreasHealth(const std::string& state, const std::string& reason);
  // ---- Managed level-1 recorders.
  std::vector<isisBootstrapTargetCandidate> isisBootstrapTargetCandidates(const Context& ctx,
                                                                          const std::string& area_id,
                                                                          const topology::Topology* l1,
                                                                          const std::set<std::string>& l2_system_ids);
  bool bootstrapTargetMatches(const Context& ctx, const std::string& address, const std::string& area);
  struct ReconciledChild {
    store::CollectorConfig config;
    std::string managementSource;  // "managed" or "operator"
  };
  Result<ReconciledChild> reconcileISISBootstrapChild(const Context& ctx, const store::CollectorConfig& parent,
                                                      ISISBootstrapChildState& child,
                                                      const std::vector<store::CollectorConfig>& all);
  Result<ReconciledChild> ensureManagedISISBootstrapChild(const Context& ctx, const store::CollectorConfig& parent,
                                                          store::CollectorConfig existing, const std::string& name,
                                                          const ISISBootstrapChildState& child);
  // ---- Level-1 bootstrap.
  void advanceISISBootstrap(const Context& ctx, const ISISBootstrapObservation* obs);
  Status applyISISBootstrapObservation(const Context& ctx, const ISISBootstrapObservation& obs);
  Result<store::CollectorConfig> currentISISBootstrapParent(const Context& ctx);
  std::pair<std::string, std::string> selectISISBootstrapTarget(const Context& ctx, const ISISBootstrapChildState& child,
                                                                const std::set<std::string>& l2_system_ids,
                                                                const std::string& area, const topology::Topology* l1,
                                                                const std::string& fallback_target,
                                                                const std::string& fallback_source);
  Status disableStaleManagedISISBootstrapChildren(const Context& ctx, const store::CollectorConfig& parent,
                                                  const std::vector<store::CollectorConfig>& all);
  bool reselectFailedISISBootstrapTarget(const Context& ctx, const std::vector<store::CollectorConfig>& all);
  void observeISISBootstrapMetrics();
  Status persistBootstrapState(const Context& ctx);
  const std::optional<ISISBootstrapState>& bootstrap() const { return bootstrap_; }
  bool forceMultiArea() const { return forceMultiArea_; }
  const std::map<std::string, std::string>& remoteAreaSources() const { return remoteAreaSources_; }
  const std::map<std::string, std::map<int, int64_t>>& remoteSpfRuns() const { return remoteSpfRuns_; }
  const std::map<std::string, remoteRetryState>& remoteRetry() const { return remoteRetry_; }
  bool remoteBaselined() const { return remoteBaselined_; }

  // ---- Scope.
  Status validateRuntimeScope() const;
  struct HomeScope {
    std::string area;
    int level = 0;
    bool usable = false;
  };
  HomeScope strictHomeScope() const;
  bool areaInConfiguredScope(const std::string& area) const;
  void enforceConfiguredScopeOnState();

  // ---- Health.
  void publishAreaHealth(const std::string& area, const std::string& state, const std::string& reason,
                         std::optional<bool> truncated, int lsp_count);
  void publishKnownAreaHealth(const std::string& state, const std::string& reason);
  void publishSeedAreaHealth(const std::string& state, const std::string& reason);
  void publishSeedLSDBCompleteness(const std::map<int, isisLSDBLevelVerdict>& verdicts);
  void publishAreaLSDBTruncated(const std::string& area, bool truncated, int lsp_count,
                                const std::vector<std::string>& reasons);
  void observeLSDBTruncated(const std::string& area, bool truncated, int lsp_count,
                            const std::vector<std::string>& reasons);
  // Adds "empty_summary" for every level the recorder knows that returned no rows.
  void requireKnownSeedLevels(lspSummaryWalk& w) const;
  struct Publication {
    bool published = false;
    bool accepted = false;
  };
  Publication publishAreaTopology(const topology::Topology* t, const std::string& area, int lsp_count);

  ISISCollectorState snapshotState() const;
  const snmp::DiscoveryConfig& config() const { return cfg_; }
  const std::map<int, int64_t>& lastSpfRuns() const { return lastSpfRuns_; }
  const std::map<std::string, uint64_t>& topoHash() const { return topoHash_; }
  const std::optional<isisOIDSet>& ois() const { return ois_; }
  bool lastPollOK() const { return lastPollOK_; }
  bool lsdbMode() const { return lsdbMode_; }
  bool snmpTargetsSynced() const { return snmpTargetsSynced_; }
  const std::set<std::string>& lsdbIncompleteAreas() const { return lsdbIncompleteAreas_; }
  // Number of LSP TLV table walks so far.
  int64_t tlvWalks() const { return tlvWalks_; }
  int64_t discoveries() const { return discoveries_; }

 private:
  void pollAdjacencyMode(const Context& ctx, snmp::client::SNMPClient& c, Time start);
  // After an LSDB walk: publishes its completeness, keeps the summary when nothing was
  // truncated, and ends the poll (true) when the walk gave no level: a truncated one
  // keeps the last topology, an empty one falls back to adjacency mode.
  bool settleLSDBWalk(const Context& ctx, snmp::client::SNMPClient& c, Time start, const LSDBWalkResult& walked,
                      const lspSummaryWalk& summary);
  void pollLSDBMode(const Context& ctx, snmp::client::SNMPClient& c, Time start);
  void pollLSDBModeMultiArea(const Context& ctx, snmp::client::SNMPClient& c, Time start);
  void autoCreateSNMPTargets(const Context& ctx);
  void publishResults(const ISISDiscoveryResult& res);
  Status persistCollectorState(const Context& ctx);
  void saveState(const Context& ctx);
  std::vector<std::string> seedAreas() const;
  std::vector<std::string> knownAreas() const;

  snmp::DiscoveryConfig cfg_;
  std::shared_ptr<bus::MessageBus> mb_;
  store::Store* st_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
  std::optional<isisOIDSet> ois_;
  std::map<int, int64_t> lastSpfRuns_;
  std::map<std::string, uint64_t> topoHash_;
  std::set<std::string> lsdbIncompleteAreas_;
  bool firstPoll_ = true;
  std::map<std::string, std::map<int, int64_t>> remoteSpfRuns_;
  std::map<std::string, std::string> remoteAreaSources_;
  bool remoteBaselined_ = false;
  std::map<std::string, isisOIDSet> remoteOis_;
  std::map<std::string, bool> remoteSpfFail_;
  std::map<std::string, remoteRetryState> remoteRetry_;
  std::set<std::string> announcedL1Areas_;
  bool forceMultiArea_ = false;
  Time lastPublishAll_{};
  bool forcePublishAll_ = false;
  std::shared_ptr<std::atomic<bool>> rediscover_ = std::make_shared<std::atomic<bool>>(false);
  bool lsdbMode_ = false;
  bool lsdbProbed_ = false;
  bool snmpTargetsSynced_ = false;
  bool lastPollOK_ = false;
  std::optional<ISISBootstrapState> bootstrap_;
  // What adjacency mode last published besides the counters; none when unknown.
  std::optional<uint64_t> adjFingerprint_;
  int64_t discoveries_ = 0;
  int64_t tlvWalks_ = 0;
  std::map<lspKey, lspSummaryData> lastLSPSummary_;
};

}  // namespace lantix::isissnmp
