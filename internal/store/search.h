// Global search, diagnostics queries and reports over the stored topology, the graph
// reads that load it for computation, and the evidence of policy associations.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/common.h"
#include "internal/store/routes.h"
#include "internal/store/topology.h"

namespace lantix::store {

// ---- graph reads ----

// Row counts of the whole database (no JSON form: the API copies it).
struct UsageSummary {
  int64_t Devices = 0;
  int64_t Links = 0;
  std::vector<std::string> Protocols;  // distinct protocols of all protocol instances, ascending
};

// ---- diagnostics (no JSON form) ----

// One router ID carried by several devices. Each list holds the distinct values of
// its own column, independently of the others.
struct DupRouterIDRow {
  std::string RouterID;
  std::vector<std::string> DeviceIDs;
  std::vector<std::string> Hostnames;
  std::vector<std::string> DNSNames;
  std::vector<std::string> SystemIDs;
};

// One interface address present on several devices; the n-th entries of all lists
// describe the same device, in ascending device-ID order.
struct DupIPRow {
  std::string IPAddress;
  std::vector<std::string> DeviceIDs;
  std::vector<std::string> IfNames;
  std::vector<std::string> RouterIDs;
  std::vector<std::string> Hostnames;
  std::vector<std::string> DNSNames;
  std::vector<std::string> SystemIDs;
};

// One stub prefix announced by more than two devices; each list sorted, distinct.
struct SubnetOverlapRow {
  std::string Network;
  std::string Source;  // "stub"
  std::vector<std::string> RouterIDs;
  std::vector<std::string> Hostnames;
  std::vector<std::string> DNSNames;
  std::vector<std::string> SystemIDs;
};

// One external route of a prefix announced with differing attributes.
struct ExtConflictRow {
  std::string Network;
  std::string AdvRouter;
  std::string Hostname;  // of the device that holds the route
  std::string DNSName;
  std::string SystemID;
  int64_t MetricType = 0;
  int64_t Metric = 0;
  int64_t Tag = 0;
  bool IsNSSA = false;
};

struct AsymmetricCostRow {
  std::string LinkID;
  std::string AreaID;
  std::string LinkType;
  std::string SourceDeviceID;
  std::string SourceRouterID;
  std::string SourceHostname;
  std::string SourceDNSName;
  std::string SourceSystemID;
  int64_t SourceCost = 0;  // the link's forward cost
  std::string DestDeviceID;
  std::string DestRouterID;
  std::string DestHostname;
  std::string DestDNSName;
  std::string DestSystemID;
  int64_t DestCost = 0;  // the link's reverse cost
};

struct AsymmetricCostLinks {
  std::vector<AsymmetricCostRow> Rows;
  int64_t Checked = 0;  // up links with both costs above 0
};

// ---- OSPF best-practice report (no JSON form) ----

inline constexpr std::string_view kFindingBackboneDesign = "backbone_design";
inline constexpr std::string_view kFindingStubCompliance = "stub_compliance";
inline constexpr std::string_view kFindingPassiveInterface = "passive_interface";
inline constexpr std::string_view kSeverityCritical = "critical";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityInfo = "info";

struct BestPracticesFinding {
  std::string Category;
  std::string Severity;
  std::string Title;
  std::string Description;
  std::vector<std::string> DeviceIDs;
  std::vector<std::string> RouterIDs;
  std::string AreaID;  // empty for passive-interface findings
};

struct BestPracticesReport {
  std::vector<BestPracticesFinding> Findings;
  int64_t DevicesChecked = 0;
  int64_t AreasChecked = 0;
};

// The backbone of one area's protocol instance, as the partition confirmation needs it.
struct BackboneABRs {
  std::map<std::string, bool> ABRs;  // router ID text to true
  bool HasMembers = false;           // the backbone has at least one member device
};

// ---- external route evidence ----

inline constexpr std::string_view kAreaTypeSourceOperatorDeclared = "operator_declared";
inline constexpr std::string_view kAreaTypeSourceUnknown = "unknown";
inline constexpr std::string_view kRoutingExclusionType5AreaType = "type5_area_type_conflict";

// An external route with the type of its area and why routing leaves it out. JSON:
// the route's keys, then "area_type", "area_type_source" and "routing_exclusion"
// (left out when empty).
struct ExternalRouteEvidence : ExternalRoute {
  std::string AreaType;
  std::string AreaTypeSource;
  std::string RoutingExclusion;
};

void to_json(nlohmann::ordered_json& j, const ExternalRouteEvidence& v);
void from_json(const nlohmann::ordered_json& j, ExternalRouteEvidence& v);

// ---- policy association evidence ----

// One non-collector device in one IS-IS area of the policy source's routing domain.
struct PolicyAssociationNode {
  std::vector<std::string> Addresses;  // bare addresses of its host-length stub prefixes
  std::string DeviceID;
  std::string Hostname;
  std::string RouterID;
  std::string AreaID;
  std::string ProtocolInstanceID;
  std::string Data;  // its SRv6 observation document as JSON text; "null" when none
  std::optional<Time> ObservedAt;
  bool Verified = false;  // fresh collector coverage vouches for the area
};

// The most nodes GetPolicyAssociationEvidence returns: one more than the view
// accepts, so that the view can tell the limit was passed.
inline constexpr int64_t kPolicyAssociationNodeLimit = 10001;

struct PolicyAssociationEvidence {
  std::string RoutingDomainID;  // empty when the source has none
  bool SourceReady = false;
  std::vector<PolicyAssociationNode> Nodes;
};

// JSON: "addresses", "device_id", "hostname", "router_id", "area_id",
// "protocol_instance_id", "data" (raw), "observed_at" (null when absent), "verified".
void to_json(nlohmann::ordered_json& j, const PolicyAssociationNode& v);
void from_json(const nlohmann::ordered_json& j, PolicyAssociationNode& v);
// JSON: "routing_domain_id", "source_ready", "nodes".
void to_json(nlohmann::ordered_json& j, const PolicyAssociationEvidence& v);
void from_json(const nlohmann::ordered_json& j, PolicyAssociationEvidence& v);

// ---- store contract ----

// Reads over the stored topology. Area lists travel as one array of UUIDs; an empty
// list matches nothing.
class SearchStore {
 public:
  virtual ~SearchStore() = default;

  // ---- graph reads ----

  // Devices (router-ID order), links, stub networks and memberships of one area;
  // Interfaces stay empty.
  virtual Result<TopologyGraph> GetTopologyGraph(const Context& ctx,
                                                 const std::string& area_id) = 0;
  // The listed areas merged: each device once (device-ID order), every link, stub
  // network and membership under its own area. No areas: an empty graph without a
  // query; one area: GetTopologyGraph.
  virtual Result<TopologyGraph> GetTopologyGraphMulti(const Context& ctx,
                                                      const std::vector<std::string>& area_ids) = 0;
  // Only the devices GetTopologyGraphMulti would return, in its order, without reading
  // the links, stub networks and memberships.
  virtual Result<std::vector<Device>> ListDevicesOfAreas(const Context& ctx,
                                                         const std::vector<std::string>& area_ids) = 0;
  // The device of the interface whose subnet holds `address` with the longest prefix,
  // then the lowest device ID. NotFound (unwrapped) when none does.
  virtual Result<std::string> FindDeviceByContainingSubnet(const Context& ctx,
                                                           const std::string& address) = 0;
  // The device's interface whose subnet holds `address`, else the one with that
  // exact address; area rows first, then the most recently seen. NotFound wrapped
  // "find interface by local ip exact: ..." when neither try finds one.
  virtual Result<Interface> FindInterfaceByLocalIP(const Context& ctx,
                                                   const std::string& device_id,
                                                   const std::string& address) = 0;
  // A page (limit 1 to 1000, 100 when below 1) of the devices with a membership in a
  // listed area, by router ID then device ID, and their count.
  virtual Result<TopologyPage<Device>> ListDevicesByAreasPaginated(
      const Context& ctx, const std::vector<std::string>& area_ids, PaginationParams page) = 0;
  // A page of the links of the listed areas by source, destination and link ID, and
  // their count.
  virtual Result<TopologyPage<Link>> ListLinksByAreasPaginated(
      const Context& ctx, const std::vector<std::string>& area_ids, PaginationParams page) = 0;
  virtual Result<store::UsageSummary> UsageSummary(const Context& ctx) = 0;

  // ---- global search ----

  // Devices and interfaces whose identity, inventory, name, description or address
  // contains `query` literally (case-insensitive; "%" and "_" are plain characters),
  // and interfaces inside the network when `query` is an address or prefix. Prefix
  // matches rank first; each list holds at most `limit` hits.
  virtual Result<SearchResults> GlobalSearch(const Context& ctx, const std::string& query,
                                             int64_t limit) = 0;

  // ---- diagnostics over the listed areas ----

  virtual Result<std::vector<DupRouterIDRow>> FindDuplicateRouterIDs(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  virtual Result<std::vector<DupIPRow>> FindDuplicateIPs(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // Stub prefixes announced by more than two devices.
  virtual Result<std::vector<SubnetOverlapRow>> FindOverlappingSubnets(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // Every external route of a prefix that carries more than one distinct (metric
  // type, metric, tag), by prefix then advertising router.
  virtual Result<std::vector<ExtConflictRow>> FindConflictingExternals(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // Counts without collectors; PerArea lists the areas with a non-collector member,
  // by area identifier.
  virtual Result<TopologySummary> GetTopologySummary(const Context& ctx,
                                                     const std::vector<std::string>& area_ids) = 0;
  // Up links with both costs above 0 that differ, between two non-collector devices,
  // by area then source router ID; and the number of up links with both costs above 0.
  virtual Result<AsymmetricCostLinks> FindAsymmetricCostLinks(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;

  // ---- OSPF best practices ----

  // Backbone connectivity, stub-area ASBRs and passive-interface candidates.
  virtual Result<BestPracticesReport> GetBestPracticesReport(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // Whether the backbone (areas "0.0.0.0") of the area's protocol instance has
  // members, and which of `router_ids` are OSPF ABRs among them.
  virtual Result<BackboneABRs> ClassifyBackboneABRs(const Context& ctx, const std::string& area_id,
                                                    const std::vector<std::string>& router_ids) = 0;

  // ---- external route evidence ----
  // A route is excluded when it is not an NSSA route and its area's type is "stub",
  // "nssa", "totally_stub" or "totally_nssa". A zero `at` (Time{}) means no time
  // filter; otherwise only routes first seen at or before `at` count.

  // Excluded routes in the areas and of the devices (an empty list is no filter on
  // its side; both empty: 0 without a query).
  virtual Result<int64_t> CountExcludedExternalRoutes(const Context& ctx,
                                                      const std::vector<std::string>& area_ids,
                                                      const std::vector<std::string>& device_ids,
                                                      Time at) = 0;
  // Every external route of the areas with its area type, by prefix, area, advertising
  // router and ID.
  virtual Result<std::vector<ExternalRouteEvidence>> ListExternalRouteEvidence(
      const Context& ctx, const std::vector<std::string>& area_ids, Time at) = 0;

  // ---- policy association evidence ----

  // The routing domain and readiness of the policy's source and the IS-IS nodes of
  // that domain (at most kPolicyAssociationNodeLimit, by area then device), in one
  // statement. NotFound (wrapped "read policy association evidence: ...") for an
  // unknown policy.
  virtual Result<PolicyAssociationEvidence> GetPolicyAssociationEvidence(
      const Context& ctx, const std::string& policy_id) = 0;
};

}  // namespace lantix::store
