// BGP analytics: read-only analyses of the BGP state and interval history (AS flows,
// best-path and RIB history windows) and the ROA table with origin validation, whose
// import is the only write among them.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/bgp.h"

namespace lantix::store {

// The filter of every BGP history and analytics query. An empty field does not
// restrict. AddressFamily restricts only when exactly "ipv4" or "ipv6". Prefix and
// Match are honoured by the best-path-history scope only; Match "covering" selects
// every stored prefix containing Prefix, anything else the exact prefix.
struct BGPHistoryFilter {
  std::string ASID;
  std::string RoutingDomainID;
  std::string Prefix;
  std::string Match;
  std::string DeviceID;
  std::string AddressFamily;
};

// ---- AS-flow graph ----

struct ASFlowGraphOpts {
  int TopOrigins = 0;        // named origins; 30 when below 1
  std::string Source;        // "best" (default), "candidates_live", "candidates_history"
  std::string RankBy;        // "origins" (default) or "via_transit"
  Time RankAt{};             // zero or equal to the graph instant: rank at the graph instant
  uint32_t CenterASN = 0;    // 0 or the own AS number: no centre
  std::vector<uint32_t> PinASNs;
  int FetchRows = 0;  // grouped paths read at a time; 20,000 when below 1 (the answer does not depend on it)
};

struct ASFlowNode {
  uint32_t ASN = 0;
  std::string Role;  // "self", "neighbor", "origin", "transit", "other"
  int64_t Count = 0;
  bool SessionsDown = false;
  uint32_t Parent = 0;
  int64_t Hop = 0;
  int64_t Originated = 0;
  int64_t Space = 0;
  double Deagg = 0;
  int64_t Reach = 0;
  int64_t ReachSpace = 0;
  int64_t OfferingPeers = 0;
};

struct ASFlowEdge {
  uint32_t From = 0;
  uint32_t To = 0;  // 0: the other bucket
  int64_t Count = 0;
  std::string Presence;
};

struct ASFlowOther {
  int64_t Origins = 0;
  int64_t Count = 0;
};

struct ASFlowSpineMember {
  uint32_t ASN = 0;
  int64_t Reach = 0;
  int64_t ReachSpace = 0;
  double CoveragePct = 0;
  int64_t FoldedOrigins = 0;
  int64_t FoldedCount = 0;
  int64_t FoldedSpace = 0;
};

struct ASFlowFold {
  uint32_t AnchorASN = 0;
  int64_t Origins = 0;
  int64_t Count = 0;
  int64_t Space = 0;
};

struct ASFlowViaTransit {
  int64_t Candidates = 0;
  int64_t SpaceTotal = 0;
  int64_t NamedSpace = 0;
};

struct ASFlowGraph {
  Time At{};
  uint32_t SelfASN = 0;
  std::vector<ASFlowNode> Nodes;
  std::vector<ASFlowEdge> Edges;
  std::optional<ASFlowOther> Other;
  std::string Unit;  // "best_path_entries" or "candidate_entries"
  bool Truncated = false;
  std::string Source;      // "best" or "candidates"
  std::string DataSource;  // "live" or "history" for candidates
  bool Available = true;
  std::vector<std::string> RIBModes;
  std::string ScopeWarning;
  int64_t PresenceBuckets = 0;
  std::optional<Time> PresenceFrom;
  std::optional<Time> PresenceTo;
  double OffTreePct = 0;
  double DeepPct = 0;
  int64_t OriginsTotal = 0;
  int64_t OriginMass = 0;
  std::vector<ASFlowSpineMember> Spine;
  std::vector<ASFlowFold> Folds;
  std::optional<ASFlowViaTransit> ViaTransit;
  std::string RankBy;
  std::string RankNote;
  std::optional<Time> RankAt;
  uint32_t CenterASN = 0;
};

void to_json(nlohmann::ordered_json& j, const ASFlowGraph& v);

// ---- ROAs ----

struct BGPROAEntry {
  int64_t ASN = 0;
  std::string Prefix;  // canonical network form, "10.0.0.0/8"
  int MaxLength = 0;
};

struct BGPROAImportResult {
  int Added = 0;
  int Removed = 0;
  int Unchanged = 0;
  int OpenTotal = 0;
};

struct BGPROASourceSummary {
  std::string Source;
  int Count = 0;
  Time LastImport{};
};

struct BGPROASessionInvalids {
  std::string DeviceID;
  std::string PeerIP;
  std::string AddressFamily;
  int64_t PeerAS = 0;
  int Invalids = 0;
};

struct BGPROASummary {
  int OpenROAs = 0;
  std::vector<BGPROASourceSummary> Sources;
  int LiveValid = 0;
  int LiveInvalid = 0;
  int LiveUnknown = 0;
  std::vector<BGPROASessionInvalids> SessionInvalids;
};

void to_json(nlohmann::ordered_json& j, const BGPROAImportResult& v);
void to_json(nlohmann::ordered_json& j, const BGPROASummary& v);

// ---- best-path and RIB history windows ----

struct BGPHistoryEvent {
  std::string Type;  // "announce", "change", "withdraw"
  Time EventTime{};
  std::string Prefix;
  std::string DeviceID;
  std::string Origin;  // the interval row's origin
  std::optional<BGPBestPath> New;
  std::optional<BGPBestPath> Old;
};

struct BGPPeerHistoryEvent {
  Time EventTime{};
  std::string DeviceID;
  std::string PeerIP;
  std::string AddressFamily;
  int64_t PeerAS = 0;
  std::string PeerType;
  std::string State;
  std::string Origin;
};

struct BGPHistoryScenario {
  std::vector<BGPBestPath> InitialState;
  std::vector<BGPHistoryEvent> Events;
  std::vector<BGPPeerHistoryEvent> PeerEvents;
  bool Truncated = false;
};

struct BGPHistoryBin {
  Time T{};
  int64_t Announces = 0;
  int64_t Changes = 0;
  int64_t Withdrawals = 0;
  int64_t PeerChanges = 0;
};

struct BGPRIBCandidateInterval {
  std::string PeerIP;
  uint32_t PeerAS = 0;
  std::string PeerType;
  int32_t PathID = 0;
  std::string NextHop;
  std::string ASPath;
  std::optional<int32_t> LocalPref;
  int32_t MED = 0;
  std::string Origin;
  std::string Communities;
  bool IsBest = false;
  Time ValidFrom{};
  std::optional<Time> ValidTo;
  std::string ROAStatus;  // "valid", "invalid", "unknown" or empty
};

// The candidate intervals of a window, at most kBGPRIBCandidateCap of them; Truncated
// when more matched.
inline constexpr size_t kBGPRIBCandidateCap = 20000;
struct BGPRIBCandidateList {
  std::vector<BGPRIBCandidateInterval> Intervals;
  bool Truncated = false;
};

void to_json(nlohmann::ordered_json& j, const BGPHistoryScenario& v);
void to_json(nlohmann::ordered_json& j, const BGPHistoryBin& v);
void to_json(nlohmann::ordered_json& j, const BGPRIBCandidateInterval& v);

// ---- security findings over the received paths ----

struct BGPFindingSession {
  std::string DeviceID;
  std::string PeerIP;
  std::string AddressFamily;
  int64_t PeerAS = 0;
};

struct BGPMOASOrigin {
  int64_t OriginAS = 0;
  int SessionCount = 0;
  std::vector<BGPFindingSession> Sessions;  // at most three
};

struct BGPMOASFinding {
  std::string Prefix;
  std::vector<BGPMOASOrigin> Origins;
};

struct BGPMoreSpecificFinding {
  std::string Prefix;
  int64_t OriginAS = 0;
  std::string CoveringPrefix;
  int64_t CoveringOrigin = 0;
  int SessionCount = 0;
  std::vector<BGPFindingSession> Sessions;
};

struct BGPOwnASFinding {
  std::string Prefix;
  BGPFindingSession Session;
  std::string ASPath;
};

struct BGPSecurityReport {
  Time At{};
  uint32_t OwnAS = 0;
  std::string Scope = "presence";
  std::string DataSource;
  bool Available = true;
  std::vector<BGPMOASFinding> MOAS;
  std::vector<BGPMoreSpecificFinding> MoreSpecifics;
  std::vector<BGPOwnASFinding> OwnASOffers;
  bool Truncated = false;
};

void to_json(nlohmann::ordered_json& j, const BGPSecurityReport& v);

// ---- session health ----

// At most kBGPPeerStatCap samples; Truncated when more matched.
inline constexpr size_t kBGPPeerStatCap = 50000;
struct BGPPeerStatHistory {
  std::vector<BGPPeerStatSample> Samples;
  bool Truncated = false;
};

struct BGPBlindSpotInterval {
  Time From{};
  Time To{};
};

struct BGPPeerBlindSpot {
  std::string DeviceID;
  std::string PeerIP;
  std::string AddressFamily;
  int64_t PeerAS = 0;
  int64_t DownSeconds = 0;
  std::vector<BGPBlindSpotInterval> DownIntervals;
  int SeedCount = 0;
  std::optional<Time> LastSeed;
};

struct BGPBlindSpotLedger {
  int PeerCount = 0;
  std::vector<BGPPeerBlindSpot> Peers;
  std::vector<BGPHistorySuppression> Suppressions;
};

struct BGPPeerScorecard {
  std::string PeerID;
  std::string DeviceID;
  std::string Hostname;
  std::string PeerIP;
  std::string AddressFamily;
  int64_t PeerAS = 0;
  std::string PeerType;
  std::string State;
  int Flaps = 0;
  int64_t UptimeSeconds = 0;
  int64_t WindowSeconds = 0;
  int ChurnOpens = -1;
  double LastDumpSeconds = -1;
  int LastDumpRoutes = -1;
};

void to_json(nlohmann::ordered_json& j, const BGPBlindSpotLedger& v);
void to_json(nlohmann::ordered_json& j, const BGPPeerScorecard& v);

// ---- AS movers ----

struct BGPASMover {
  std::string Category;  // "announce", "withdraw", "upstream_change", "path_internal"
  uint32_t FromAS = 0;
  uint32_t ToAS = 0;
  int Count = 0;
  std::vector<std::string> SamplePrefixes;  // at most 5, in text order
};

struct BGPASFlowMovers {
  std::vector<BGPASMover> Movers;
  std::map<std::string, int> Totals;  // lanes per category, "unchanged" included
  bool Truncated = false;
};

void to_json(nlohmann::ordered_json& j, const BGPASFlowMovers& v);

// ---- best-path selection funnel ----

struct BGPSelectionFunnelStep {
  std::string Step;
  int Count = 0;
  double MedianMargin = 0;
};

struct BGPSelectionFunnel {
  uint32_t FromASN = 0;
  uint32_t ToASN = 0;
  int Prefixes = 0;
  std::vector<BGPSelectionFunnelStep> Steps;
  int Undetermined = 0;
  bool Truncated = false;
};

void to_json(nlohmann::ordered_json& j, const BGPSelectionFunnel& v);

// ---- path half-life ----

// Lifetimes of the candidate-path intervals a change opened inside a window, per
// session ("peer"), neighbour AS ("peer_as") or origin AS ("origin"); only the
// grouping's key fields are filled.
struct BGPPathHalfLifeRow {
  std::string PeerID;
  std::string DeviceID;
  std::string PeerIP;
  std::string AddressFamily;
  uint32_t OriginAS = 0;
  int64_t PeerAS = 0;
  int ClosedCount = 0;
  int OpenCount = 0;
  double MedianSeconds = 0;
  double P90Seconds = 0;
};

void to_json(nlohmann::ordered_json& j, const BGPPathHalfLifeRow& v);

// ---- per-AS detail ----

struct BGPASSharePoint {
  Time T{};
  int Count = 0;
};

struct BGPASChurn {
  int Gained = 0;
  int Lost = 0;
  int Rerouted = 0;
};

struct BGPASTopPrefix {
  std::string Prefix;
  std::string DeviceID;
};

struct BGPASExit {
  std::string DeviceID;
  int Count = 0;
};

struct BGPASSession {
  std::string DeviceID;
  std::string PeerIP;
  std::string AddressFamily;
  std::string StateAtEnd;
  int Flaps = 0;
};

struct BGPASShadow {
  int BackupFor = 0;
  int SolePathFor = 0;
  bool Available = false;
};

struct BGPASHalfLife {
  int ClosedCount = 0;
  int OpenCount = 0;
  double MedianSeconds = 0;
  double P90Seconds = 0;
  bool Available = false;
};

struct BGPASDetail {
  uint32_t ASN = 0;
  std::string Role;  // "neighbor", "origin" or "transit"
  int CountAtStart = 0;
  int CountAtEnd = 0;
  std::vector<BGPASSharePoint> Share;
  BGPASChurn Churn;
  std::vector<BGPASTopPrefix> TopPrefixes;
  std::vector<BGPASExit> Exits;
  std::vector<BGPASSession> Sessions;
  BGPASShadow Shadow;
  BGPASHalfLife HalfLife;
  int64_t TransitSpace = 0;
  int TransitPrefixes = 0;
};

void to_json(nlohmann::ordered_json& j, const BGPASDetail& v);

// ---- neighbour-AS summary and dependency ----

struct PeerASSummary {
  int64_t PeerAS = 0;
  int PeerCount = 0;
  int TotalPrefixes = 0;
  int64_t IPv4Space = 0;
  double NoAlternativeRatio = 0;
};

struct DependencyPrefix {
  std::string Prefix;
  bool HasAlternative = false;
  int64_t IPv4Space = 0;
  std::optional<int64_t> OriginAS;
};

struct PeerASDependency {
  int TotalPrefixes = 0;
  int NoAlternative = 0;
  int WithAlternative = 0;
  int64_t IPv4SpaceLost = 0;
  int TransitPrefixes = 0;
  std::vector<DependencyPrefix> Prefixes;
  int PrefixTotal = 0;
};

void to_json(nlohmann::ordered_json& j, const PeerASSummary& v);
void to_json(nlohmann::ordered_json& j, const PeerASDependency& v);

// ---- AS-flow edge presence ----

// A directed AS-to-AS edge, away from the observing AS.
struct ASFlowEdgeKey {
  uint32_t From = 0;
  uint32_t To = 0;
  auto operator<=>(const ASFlowEdgeKey&) const = default;
};

// Per edge, one entry per bucket of the window: used at some moment of it.
using ASFlowEdgePresence = std::map<ASFlowEdgeKey, std::vector<bool>>;

// ---- churn shapes ----

struct BGPHotPrefix {
  std::string Prefix;
  int Transitions = 0;
};

struct BGPChurnShape {
  std::string PeerID;
  std::string DeviceID;
  std::string PeerIP;
  std::string AddressFamily;
  int64_t PeerAS = 0;
  int SelectionFlips = 0;
  int NextHopOnly = 0;
  int PathHunting = 0;
  int Cosmetic = 0;
  int AttributeChanges = 0;
  int Announces = 0;
  int Withdrawals = 0;
  int Total = 0;
  std::vector<BGPHotPrefix> HotPrefixes;  // at most 10
  bool Truncated = false;
};

// Every session of the AS with its changes of the window, and whether the AS has full
// RIB history at the window's end (the shapes are computed either way).
struct BGPChurnShapes {
  std::vector<BGPChurnShape> Peers;
  bool FullHistory = false;
};

void to_json(nlohmann::ordered_json& j, const BGPChurnShape& v);

class BGPAnalyticsStore {
 public:
  virtual ~BGPAnalyticsStore() = default;

  // Where the routes of the filter's AS go at `at`: root, neighbours, transits and
  // origins, weighted by route entries; the lighter origins folded into one bucket.
  virtual Result<ASFlowGraph> ListBGPASFlowGraph(const Context& ctx, const BGPHistoryFilter& filter, Time at,
                                                 const ASFlowGraphOpts& opts) = 0;

  // Makes the open ROAs of the AS and source equal to `roas`, in one transaction.
  // Imports of one AS and source are serialised.
  virtual Result<BGPROAImportResult> ImportBGPROAs(const Context& ctx, const std::string& as_id,
                                                   const std::string& source,
                                                   const std::vector<BGPROAEntry>& roas) = 0;
  virtual Result<BGPROASummary> GetBGPROASummary(const Context& ctx, const std::string& as_id) = 0;

  // The best paths in force at `from` and every announcement, change and withdrawal
  // up to `to`; limit below 1 means 5000.
  virtual Result<BGPHistoryScenario> ListBGPHistoryScenario(const Context& ctx, const BGPHistoryFilter& filter,
                                                            Time from, Time to, int limit) = 0;
  // Per bucket of the window, the best-path opens, changes, withdrawals and peer state
  // changes; only buckets some row falls into. Width below 1 means 60 s.
  virtual Result<std::vector<BGPHistoryBin>> ListBGPHistoryBins(const Context& ctx, const BGPHistoryFilter& filter,
                                                                Time from, Time to, int64_t bucket_seconds) = 0;

  // Every recorded candidate interval overlapping the window, with its ROA status at
  // the interval's start.
  virtual Result<BGPRIBCandidateList> ListBGPRIBHistoryCandidates(const Context& ctx,
                                                                  const BGPHistoryFilter& filter, Time from,
                                                                  Time to) = 0;

  // Multiple-origin prefixes, more-specifics of another origin, and offers of the own
  // AS among the received paths at `at`; each list at most `limit` long (below 1: 100).
  virtual Result<BGPSecurityReport> GetBGPSecurityReport(const Context& ctx, Time at, const std::string& source,
                                                         int limit, const BGPHistoryFilter& filter) = 0;

  // The statistics samples of the sessions of an AS and/or a BMP target since `since`.
  virtual Result<BGPPeerStatHistory> ListBGPPeerStatHistory(const Context& ctx, const std::string& as_id,
                                                            const std::string& target_id, Time since) = 0;
  // Where the history of the window cannot be trusted: sessions not up, re-seeded RIB
  // history, suspended recording.
  virtual Result<BGPBlindSpotLedger> ListBGPBlindSpots(const Context& ctx, const BGPHistoryFilter& filter,
                                                       Time from, Time to) = 0;
  // One stability card per session seen in the window.
  virtual Result<std::vector<BGPPeerScorecard>> ListBGPPeerScorecards(const Context& ctx, const std::string& as_id,
                                                                      Time from, Time to) = 0;

  // Which lanes (device, prefix, domain) moved between neighbour ASes from t1 to t2,
  // grouped by category and first AS before and after; at most `limit` groups
  // (below 1: 500).
  virtual Result<BGPASFlowMovers> ListBGPASFlowMovers(const Context& ctx, const BGPHistoryFilter& filter, Time t1,
                                                      Time t2, int limit) = 0;

  // At which decision step the paths over the adjacency from -> to win on the routers
  // of the AS, recomputed over the live RIB; at most `limit` (below 1: 2000) pairs.
  virtual Result<BGPSelectionFunnel> GetBGPSelectionFunnel(const Context& ctx, uint32_t from_asn, uint32_t to_asn,
                                                           int limit, const BGPHistoryFilter& filter) = 0;

  // How long the candidate paths a change opened inside the window lived, grouped by
  // "peer", "peer_as" or "origin"; a non-zero origin keeps that origin AS only.
  virtual Result<std::vector<BGPPathHalfLifeRow>> ListBGPPathHalfLife(const Context& ctx,
                                                                      const BGPHistoryFilter& filter, Time from,
                                                                      Time to, const std::string& group,
                                                                      uint32_t origin) = 0;

  // The role of one AS in the routing of the filter's AS over the window.
  virtual Result<BGPASDetail> GetBGPASDetail(const Context& ctx, const BGPHistoryFilter& filter, uint32_t asn,
                                             Time from, Time to, int64_t step_seconds) = 0;

  // Per neighbour AS supplying best paths: sessions, prefixes, IPv4 space, and the
  // share of prefixes no other neighbour AS offers (live tables).
  virtual Result<std::vector<PeerASSummary>> ListPeerASSummary(const Context& ctx, const std::string& as_id) = 0;
  // What losing one neighbour AS would cost; limit below 1: 500, above 5000: 5000.
  virtual Result<PeerASDependency> GetPeerASDependency(const Context& ctx, const std::string& as_id, int64_t peer_as,
                                                       int limit, int offset) = 0;
  // Established eBGP sessions per neighbour AS; ASes without one are absent.
  virtual Result<std::map<int64_t, int>> CountEBGPPeersByPeerAS(const Context& ctx, const std::string& as_id,
                                                                const std::vector<int64_t>& peer_as) = 0;

  // For every AS-to-AS edge best paths used in the window, in which of `buckets`
  // (at most 1000) equal parts of it.
  virtual Result<ASFlowEdgePresence> ListBGPASFlowEdgePresence(const Context& ctx, const BGPHistoryFilter& filter,
                                                               uint32_t self_asn, uint32_t center_asn, Time from,
                                                               Time to, int buckets) = 0;

  // The kinds of change the received paths of every session of the AS went through.
  virtual Result<BGPChurnShapes> ListBGPChurnShapes(const Context& ctx, Time from, Time to,
                                                    const BGPHistoryFilter& filter) = 0;
};

}  // namespace lantix::store
