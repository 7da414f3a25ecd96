// The path answer: one record per direction (`PathInfo`) with its hops, area runs,
// equal-cost alternatives and numbered explanation, and the JSON form of each record.
// Only the JSON library's forward declarations are needed here: the encoders live in
// result.cpp, and the embedded EIGRP history is held by pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lantix::paths {

struct RouteStep {
  int Step = 0;
  std::string Description;
  std::string Detail;
};

struct HopInterface {
  std::string Name;
  std::string IP;
  std::optional<int64_t> Speed;
  std::optional<int> IfIndex;
};

// A bridge both ends of an eBGP session see.
struct L2FabricNode {
  std::string DeviceID;
  std::string Name;
  std::string FromLocalPort, FromFabricPort;
  std::string ToLocalPort, ToFabricPort;
  int64_t AgeSecs = 0;
};

// The eBGP transition by which a multi-domain path enters the AS of a hop.
struct EBGPHopInfo {
  uint32_t LocalAS = 0;
  uint32_t PeerAS = 0;
  std::string Evidence;
  std::string LocalPort, PeerPort;
  int64_t L2AgeSecs = 0;
  std::vector<L2FabricNode> L2Fabric;
  bool L2Bound = false;
  std::string TransitFabric;
  std::string RSName, RSDeviceID;
};

struct PathHop {
  std::string DeviceID;
  std::string RouterID;
  std::string Hostname;
  std::string DNSName;
  std::string SystemID;
  std::vector<std::string> NETs;
  std::string LinkID;
  int64_t Cost = 0;
  std::optional<int64_t> FD, CD, RD;  // EIGRP metrics of an observed hop
  std::string AreaID;
  std::string AreaLabel;
  std::string Protocol;
  bool IsABR = false;
  bool IsBackbone = false;
  std::optional<HopInterface> InInterface;
  std::optional<HopInterface> OutInterface;
  std::optional<int> Label;
  bool IsBGPEgress = false;
  std::optional<EBGPHopInfo> EBGPHop;
  // A hop of a hop-by-hop chain: the route this router chose, its number of
  // equal-cost next hops, and whether observed data backs the decision.
  std::optional<int64_t> RouteMetric;
  std::string RouteType;
  int ECMPBranches = 0;
  bool Proven = false;
};

struct AreaSegment {
  std::string AreaID;
  std::string AreaLabel;
  int StartHop = 0;
  int EndHop = 0;
  int64_t Cost = 0;
  bool IsBackbone = false;
};

struct EigrpHistory;

// A run of hops of a multi-domain path inside one AS, and how sure the path is of it.
struct DomainSegment {
  uint32_t ASN = 0;
  std::string ASName, NetworkName, Instance;
  int StartHop = -1, EndHop = -1;
  int64_t SegmentCost = -1;
  std::optional<int64_t> SegmentFD, SegmentCD;
  std::string Confidence;  // "resolved", "inferred", "opaque"
  std::string Note;
  std::shared_ptr<const nlohmann::ordered_json> EigrpHistory;  // "eigrp_history", absent when null
};

// One end of a device pair that shares no routing domain.
struct PathDomainEndpoint {
  std::string DeviceID, Label;
  uint32_t ASN = 0;
  std::string ASName, NetworkID, NetworkName;
  std::vector<std::string> Instances;
};

struct PathDomainInfo {
  PathDomainEndpoint Source, Destination;
  std::string BGPChainHint;
};

// A path computed for a less specific route than the prefix asked for (not part of
// the JSON form): what was asked, what was used, its row kind, and the address.
struct longestMatchNote {
  std::string requested, network, kind, address;
};

// How the forwarding address of one external candidate was priced.
struct ForwardingAddressResolution {
  std::string Status;
  std::string Reason;
  std::optional<std::string> FwdAddr;
  std::string LookupBasis;
  std::string MatchedPrefix;
  std::string RouteType;
  std::string AreaID;
  std::string ProtocolInstanceID;
  std::optional<int64_t> IGPCost;
  std::optional<int64_t> NetworkCost;
  std::vector<std::string> Limitations;
};

// What the forwarding-address checks of one prefix answer came to.
struct ForwardingAddressEvaluation {
  int EvaluatedCandidates = 0;
  int ExcludedCandidates = 0;
  int UnknownCandidates = 0;
  bool SelectionAssumed = false;
  std::vector<std::string> Reasons;
  std::vector<std::string> Limitations;
};

// The BGP route behind a BGP prefix answer.
struct BGPRouteInfo {
  std::string Prefix;
  std::string ASPath;
  std::string NextHop;
  std::optional<int32_t> LocalPref;
  int32_t MED = 0;
  std::optional<int64_t> OriginAS;
  std::vector<std::string> Communities;
  std::string Source;
  int32_t ECMPCount = 0;
};

// The external route behind an external prefix answer.
struct ExternalRouteInfo {
  std::string Prefix;
  int MetricType = 0;
  int64_t Metric = 0;
  std::string AdvRouter;
  std::optional<std::string> FwdAddr;
  int64_t Tag = 0;
  bool IsNSSA = false;
  std::string FwdAddrStatus;
  std::optional<std::vector<std::string>> ECMPFwdAddrStatuses;
  std::optional<ForwardingAddressResolution> FwdAddrResolution;
  std::vector<ForwardingAddressResolution> ECMPFwdAddrResolutions;
};

struct PathInfo {
  std::vector<PathHop> Hops;
  int64_t TotalCost = -1;
  std::string RouteType;
  std::vector<AreaSegment> AreaSegments;
  std::vector<std::vector<PathHop>> ECMPPaths;
  int ECMPCount = 0;
  std::optional<ExternalRouteInfo> ExternalRoute;
  std::vector<RouteStep> Explanation;
  std::string IGPRouteType;
  std::string Role;
  std::string Caveat;
  std::vector<DomainSegment> DomainSegments;
  std::string PathModel;
  std::string ModelNote;
  std::string Terminated;
  int64_t TraversedCost = 0;  // summed by a hop-by-hop walk; -1 when it cannot be summed
  // "eigrp_history" of an observed EIGRP path (absent when null); shared, never changed.
  std::shared_ptr<const nlohmann::ordered_json> EigrpHistoryJSON;
  std::optional<longestMatchNote> longestMatch;
  // Not part of the JSON form: the covering row of a prefix without a path, and
  // whether the path was priced from a summary.
  std::string coveringNetwork, coveringKind;
  bool interAreaOrigin = false;
  // Some followed next hop of an observed EIGRP walk is not known to be installed.
  bool eigrpUnconfirmed = false;
  // An inter-area prefix answer that the prefix chain may replace.
  bool prefixChainEligible = false;
};

struct PathResult {
  std::optional<PathInfo> ForwardPath;
  std::optional<PathInfo> ReversePath;
  std::string SourceAddr, DestAddr, Protocol, AddressFamily;
  bool SREnabled = false;
  std::string Source;
  std::optional<BGPRouteInfo> BGPInfo;
  std::string Warning;
  std::optional<int> ADValue;
  std::optional<PathDomainInfo> DomainInfo;
  std::string PathKind;
  std::optional<PathInfo> SourceView, SourceViewReverse;
  std::string ResolvedDestAddr, ResolvedDestKind;
  std::optional<ForwardingAddressEvaluation> FwdAddrEvaluation;
  std::string MatchedPrefix;
};

// The direction without a path: no hops, cost -1, no route type, the given steps.
PathInfo NoPath(std::vector<RouteStep> steps);

// Renumbers the steps 1, 2, 3 in list order.
void Renumber(std::vector<RouteStep>& steps);

// `caveat` joined to the path's caveat with "; ".
void appendCaveat(PathInfo* path, const std::string& text);

void to_json(nlohmann::ordered_json& j, const RouteStep& v);
void to_json(nlohmann::ordered_json& j, const HopInterface& v);
void to_json(nlohmann::ordered_json& j, const PathHop& v);
void to_json(nlohmann::ordered_json& j, const AreaSegment& v);
void to_json(nlohmann::ordered_json& j, const ForwardingAddressResolution& v);
void to_json(nlohmann::ordered_json& j, const ForwardingAddressEvaluation& v);
void to_json(nlohmann::ordered_json& j, const BGPRouteInfo& v);
void to_json(nlohmann::ordered_json& j, const ExternalRouteInfo& v);
void to_json(nlohmann::ordered_json& j, const L2FabricNode& v);
void to_json(nlohmann::ordered_json& j, const EBGPHopInfo& v);
void to_json(nlohmann::ordered_json& j, const DomainSegment& v);
void to_json(nlohmann::ordered_json& j, const PathDomainEndpoint& v);
void to_json(nlohmann::ordered_json& j, const PathDomainInfo& v);
void to_json(nlohmann::ordered_json& j, const PathInfo& v);
void to_json(nlohmann::ordered_json& j, const PathResult& v);

}  // namespace lantix::paths
