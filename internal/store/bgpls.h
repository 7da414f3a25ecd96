// BGP-LS peers, reporter session state and the staging of link-state objects.
//
// Link-state objects reach the system mirrored inside a BMP session (a `bmp_target`
// with BGP-LS enabled) or over a receive-only BGP-LS peering (a `bgpls_peer`). Each
// object is staged once per reporter with the session that last wrote it; sessions
// are numbered by their start in Unix nanoseconds (0: none known). Every write from a
// session is fenced against what a newer session of the same reporter wrote.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/collector.h"

namespace lantix::store {

// A receive-only BGP-LS peering the speaker dials out to.
struct BGPLSPeer {
  std::string ID;
  std::string ASID;
  std::string RoutingDomainID;  // empty: not placed
  std::string Name;
  std::string Description;
  std::string PeerAddress;
  int32_t PeerPort = 0;
  int64_t RemoteAS = 0;
  int64_t LocalAS = 0;
  std::string SourceAddress;  // empty: the system picks the local address
  int32_t HoldTime = 0;
  bool Enabled = false;
  std::string State;
  std::optional<Time> LastEstablished;
  std::string LastError;
  int32_t ConsecutiveFailures = 0;
  int32_t MaxBGPLSNLRI = 0;
  bool BGPLSExceeded = false;
  std::string BGPLSRefusalReason;
  int64_t BGPLSDumpSession = 0;
  bool BGPLSStrictEOR = false;
  bool BGPLSCompletionInferred = false;
  std::string BGPLSCompletionAF;
  std::optional<Time> BGPLSCompletionAt;
  int64_t BGPLSCompletionSession = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string ASName;             // read only
  std::string RoutingDomainName;  // read only
};

// Names exactly one reporter row (a BMP target or a BGP-LS peer) and the session that
// speaks for it. The policy source and peer matter only for SR Policy candidates.
struct BGPLSReporter {
  std::string PolicySource;
  std::string PolicyPeer;
  std::string TargetID;
  std::string PeerID;
  int64_t SessionStart = 0;
};

inline constexpr std::string_view kBGPLSReporterError =
    "bgpls: reporter must set exactly one of target_id/peer_id";

// Segment-routing details staged as JSON documents inside observations.
struct BGPLSSIDRange {
  uint32_t Base = 0;
  uint32_t Range = 0;
  bool operator==(const BGPLSSIDRange&) const = default;
};

struct BGPLSSRCapability {
  uint8_t Flags = 0;
  std::vector<BGPLSSIDRange> SRGB;
  std::vector<BGPLSSIDRange> SRLB;
  std::vector<int64_t> Algorithms;
  std::optional<uint8_t> NodeMSD;
  bool operator==(const BGPLSSRCapability&) const = default;
};

struct BGPLSAdjSID {
  uint32_t SID = 0;
  uint8_t Flags = 0;
  uint8_t Weight = 0;
  std::string NeighborID;  // bytes; only for LAN adjacency SIDs
  bool operator==(const BGPLSAdjSID&) const = default;
};

struct BGPLSPrefixSID {
  uint32_t SID = 0;
  uint8_t Flags = 0;
  uint8_t Algorithm = 0;
  bool operator==(const BGPLSPrefixSID&) const = default;
};

// NLRI types of the staged objects.
inline constexpr uint16_t kBGPLSNLRINode = 1;
inline constexpr uint16_t kBGPLSNLRILink = 2;
inline constexpr uint16_t kBGPLSNLRIPrefixV4 = 3;
inline constexpr uint16_t kBGPLSNLRIPrefixV6 = 4;
inline constexpr uint16_t kBGPLSNLRIPolicy = 5;
inline constexpr uint16_t kBGPLSNLRISRv6SID = 6;

// One staged object. Byte fields hold raw bytes; optional fields are absent when the
// wire did not carry the value. On write, ID, Stale, FirstSeen, LastSeen and
// ReporterName are ignored.
struct BGPLSObservation {
  std::string SRv6;    // JSON document, empty when absent
  uint32_t PathID = 0;
  std::string Policy;  // JSON document, empty when absent
  std::string ID;
  std::string ASID;
  BGPLSReporter Reporter;
  int64_t SessionStart = 0;
  uint16_t NLRIType = 0;
  std::string NLRIHash;
  std::string NLRIRaw;
  uint8_t ProtocolID = 0;
  int64_t Identifier = 0;
  std::optional<int32_t> MTID;
  std::optional<int64_t> LocalASN;
  std::string LocalIGPRouterID;
  std::string LocalRouterKind;
  std::optional<int64_t> OSPFAreaID;
  std::string NodeName;
  std::string ISISArea;
  std::string IPv4RouterID;
  std::optional<int32_t> NodeFlags;
  std::optional<int64_t> RemoteASN;
  std::string RemoteIGPRouterID;
  std::string RemoteRouterKind;
  std::string IfaceAddr;
  std::string NeighborAddr;
  std::optional<int64_t> LinkLocalID;
  std::optional<int64_t> LinkRemoteID;
  std::optional<int64_t> IGPMetric;
  std::optional<int64_t> TEMetric;
  std::optional<double> MaxBandwidthBps;
  std::optional<int64_t> AdminGroup;
  std::string Prefix;
  std::optional<int32_t> OSPFRouteType;
  std::optional<int64_t> PrefixMetric;
  std::optional<bool> UpDown;
  std::optional<BGPLSSRCapability> SRCapability;
  std::vector<BGPLSAdjSID> SRAdjSIDs;
  std::vector<BGPLSPrefixSID> SRPrefixSIDs;
  bool Withheld = false;
  bool AttrsDiscarded = false;
  bool Stale = false;
  Time FirstSeen{};
  Time LastSeen{};
  std::string ReporterName;
};

// The staging changes of one object batch of one reporter session, applied all or
// nothing.
struct BGPLSBatchApply {
  std::vector<BGPLSObservation> PolicyWithdraws;
  bool PolicyPeerEnded = false;
  BGPLSReporter Reporter;
  int64_t SessionStart = 0;
  std::vector<BGPLSObservation> Upserts;
  std::map<uint16_t, std::vector<std::string>> Withdraws;  // NLRI type -> hashes
  bool Sweep = false;
  bool AdvanceEpoch = false;
  bool Completion = false;
  bool CompletionInferred = false;
  std::string CompletionAF;
};

struct BGPLSObservationFilter {
  std::string ID;
  uint16_t NLRIType = 0;
  std::string ASID;
  uint8_t ProtocolID = 0;
  std::string TargetID;
  std::string PeerID;
  bool IncludeStale = false;
};

// An area label as BGP-LS reports it, placed in the routing hierarchy (BGP-LS carries
// no process ID, so several protocol instances can match).
struct AreaLabelSpec {
  std::string NetworkName;
  uint32_t ASN = 0;
  std::string DomainName;
  std::string Protocol;
  std::string AddressFamily;
  std::string AreaLabel;
};

struct AreaScopeCandidate {
  std::string AreaUUID;
  std::string ProcessID;
};

// An enabled collector that feeds an area: homed there, or covering it recently.
struct AreaFeeder {
  std::string ID;
  std::string Name;
  std::string DiscoveryMode;  // "gre" when the configuration names none
  bool Homed = false;
};

class BGPLSStore {
 public:
  virtual ~BGPLSStore() = default;

  // ---- peers ----
  // A port below 1 becomes 179 and a budget below 1 becomes 100000, in `peer` too.
  virtual Status CreateBGPLSPeer(const Context& ctx, BGPLSPeer& peer) = 0;
  virtual Result<BGPLSPeer> GetBGPLSPeer(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<BGPLSPeer>> ListBGPLSPeers(const Context& ctx) = 0;
  virtual Result<std::vector<BGPLSPeer>> ListEnabledBGPLSPeers(const Context& ctx) = 0;
  virtual Result<std::vector<BGPLSPeer>> ListBGPLSPeersByAS(const Context& ctx, const std::string& as_id) = 0;
  virtual Status UpdateBGPLSPeer(const Context& ctx, BGPLSPeer& peer) = 0;
  virtual Status DeleteBGPLSPeer(const Context& ctx, const std::string& id) = 0;
  virtual Status SetBGPLSPeerEnabled(const Context& ctx, const std::string& id, bool enabled) = 0;
  virtual Status UpdateBGPLSPeerState(const Context& ctx, const std::string& id, const std::string& state,
                                      const std::string& last_error) = 0;

  // ---- reporter state (fenced by session; fenced writes are silent successes) ----
  virtual Status SetBGPLSRefusal(const Context& ctx, const BGPLSReporter& reporter, bool exceeded,
                                 const std::string& reason) = 0;
  virtual Status SetBGPLSDumpSession(const Context& ctx, const BGPLSReporter& reporter, int64_t session) = 0;

  // ---- staging writes ----
  // Returns the number of rows swept (0 without a sweep).
  virtual Result<int64_t> ApplyBGPLSBatch(const Context& ctx, const BGPLSBatchApply& batch) = 0;
  virtual Status UpsertBGPLSObservations(const Context& ctx, const std::vector<BGPLSObservation>& obs) = 0;
  virtual Result<int64_t> DeleteBGPLSObservations(const Context& ctx, const BGPLSReporter& reporter,
                                                  uint16_t nlri_type, const std::vector<std::string>& hashes) = 0;
  virtual Result<int64_t> MarkBGPLSObservationsStale(const Context& ctx, const BGPLSReporter& reporter, bool stale,
                                                     int64_t session) = 0;
  virtual Result<int64_t> SweepBGPLSObservations(const Context& ctx, const BGPLSReporter& reporter,
                                                 int64_t session) = 0;

  // ---- placing projected areas ----
  // Collector configurations whose document names `managed_by`, by name.
  virtual Result<std::vector<CollectorConfig>> ListCollectorConfigsByManagedBy(const Context& ctx,
                                                                              const std::string& managed_by) = 0;
  // The areas matching a reported label, ordered by process ID.
  virtual Result<std::vector<AreaScopeCandidate>> ResolveAreaCandidatesByLabel(const Context& ctx,
                                                                              const AreaLabelSpec& label) = 0;
  virtual Result<std::vector<AreaFeeder>> ListAreaFeeders(const Context& ctx, const std::string& area_id) = 0;
  virtual Result<std::vector<std::string>> ListCollectorCoverageAreaIDs(const Context& ctx,
                                                                       const std::string& collector_id) = 0;

  // ---- staging reads ----
  // A page of one NLRI type, newest `last_seen` first, and the count of all matches.
  virtual Result<std::pair<std::vector<BGPLSObservation>, int64_t>> ListBGPLSObservations(
      const Context& ctx, const BGPLSObservationFilter& filter, int32_t limit, int32_t offset) = 0;
  // Everything the reporter staged for one NLRI type, stale rows included, in ID
  // order after `cursor` (a row ID, or empty to start).
  virtual Result<std::vector<BGPLSObservation>> ListBGPLSObservationsForReporter(const Context& ctx,
                                                                                 const BGPLSReporter& reporter,
                                                                                 uint16_t nlri_type,
                                                                                 const std::string& cursor,
                                                                                 int32_t limit) = 0;
};

}  // namespace lantix::store
