// The routing hierarchy: network > autonomous system > routing domain > protocol
// instance > area, and the records that name or resolve a place in it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/collector.h"
#include "internal/store/common.h"

namespace lantix::store {

struct Network {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  bool PollerPaused = false;
  std::optional<std::string> SNMPCredentialProfileID{};
  std::optional<std::string> SNMPFallbackCredentialProfileID{};
  int SNMPTimeoutSeconds = 0;
  int SNMPRetries = 0;
  int SNMPAutoDisableThreshold = 0;
  bool DiscoveryEnabled = false;
  int DiscoveryIntervalHours = 0;
  bool CountersEnabled = false;
  int CountersIntervalMinutes = 0;
  int CountersPollIntervalSeconds = 0;
  bool L2EnrichmentEnabled = false;
  int L2EnrichmentIntervalHours = 0;
  bool L2CrawlEnabled = false;
  int L2CrawlIntervalHours = 0;
  int L2CrawlMaxDepth = 0;
  bool L2CrawlIncludeRouters = false;
  int L2StaleHours = 0;
  std::optional<std::string> L2CredentialProfileID{};
  std::optional<std::string> L2FallbackCredentialProfileID{};
  std::string MPLSDiscovery{};  // "on", "auto" or "off"
  int MPLSTunnelCount = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// A partial update of a network (no JSON form). `Fields` names the JSON keys to write,
// in order; only those values are used, and an optional without a value writes NULL.
struct NetworkPatch {
  std::vector<std::string> Fields;
  std::string Name;
  std::string Description;
  std::optional<bool> PollerPaused;
  std::optional<bool> CountersEnabled;
  std::optional<bool> DiscoveryEnabled;
  std::optional<bool> L2EnrichmentEnabled;
  std::optional<bool> L2CrawlEnabled;
  std::optional<bool> L2CrawlIncludeRouters;
  std::optional<int> SNMPTimeoutSeconds;
  std::optional<int> SNMPRetries;
  std::optional<int> SNMPAutoDisableThreshold;
  std::optional<int> DiscoveryIntervalHours;
  std::optional<int> CountersIntervalMinutes;
  std::optional<int> CountersPollIntervalSeconds;
  std::optional<int> L2EnrichmentIntervalHours;
  std::optional<int> L2CrawlIntervalHours;
  std::optional<int> L2CrawlMaxDepth;
  std::optional<int> L2StaleHours;
  std::optional<std::string> SNMPCredentialProfileID;
  std::optional<std::string> SNMPFallbackCredentialProfileID;
  std::optional<std::string> L2CredentialProfileID;
  std::optional<std::string> L2FallbackCredentialProfileID;
  std::optional<std::string> MPLSDiscovery;
};

struct AutonomousSystem {
  std::string ID{};
  std::string NetworkID;
  uint32_t ASN = 0;
  std::string Name;
  std::string Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct RoutingDomain {
  std::string ID{};
  std::string ASID;
  std::optional<std::string> ParentID{};
  std::string Name;
  std::string Type;
  std::string RD{};
  std::string Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct ProtocolInstance {
  std::string ID{};
  std::string RoutingDomainID;
  std::string Protocol;  // "ospfv2", "ospfv3", "isis", "eigrp", "bgp"
  std::string ProcessID;
  std::string AddressFamily{};
  std::string RouterID{};
  std::optional<int64_t> ReferenceBandwidth{};
  std::string Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct Area {
  std::string ID{};
  std::string ProtocolInstanceID;
  std::string AreaID;  // the protocol's own area label
  std::string Name{};
  std::string AreaType;  // "normal", "stub", "nssa", "totally_stub", "totally_nssa", ...
  std::optional<int> DefaultCost{};
  bool NoSummary = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// The chain above one area (no JSON form); a field is empty (or 0) when unknown.
struct AreaHierarchy {
  std::string ProtocolInstanceID;
  std::string Protocol;
  std::string ProcessID;
  std::string AddressFamily;
  std::string RoutingDomainID;
  std::string RoutingDomainName;
  std::string ASID;
  uint32_t ASN = 0;
  std::string ASName;
  std::string NetworkID;
  std::string NetworkName;

  // "<protocol>/<process ID>", or the protocol alone without a process ID.
  std::string InstanceLabel() const;
  // "AS <asn> '<AS name>'", the network name standing in for an empty AS name;
  // "AS <asn>" when both are empty.
  std::string DomainLabel() const;
};

struct AreaLabelAndType {
  std::string Label;  // the area's own area identifier
  std::string AreaType;
};

// Names of a place in the hierarchy (no JSON form); the input of EnsureHierarchy.
struct HierarchySpec {
  std::string NetworkName;
  uint32_t ASN = 0;
  std::string DomainName{};
  std::string DomainType{};
  std::string Protocol{};
  std::string ProcessID{};
  std::string AddressFamily{};
  std::string AreaID{};  // the area's label; for IS-IS an area scope such as "level-1:49.0001"
  std::string AreaType{};
};

// The row IDs a HierarchySpec resolved to (no JSON form).
struct ResolvedHierarchy {
  std::string NetworkID;
  std::string ASID;
  std::string RoutingDomainID;
  std::string ProtocolInstanceID;
  std::string AreaID;
};

void to_json(nlohmann::ordered_json& j, const Network& v);
void from_json(const nlohmann::ordered_json& j, Network& v);
void to_json(nlohmann::ordered_json& j, const AutonomousSystem& v);
void from_json(const nlohmann::ordered_json& j, AutonomousSystem& v);
void to_json(nlohmann::ordered_json& j, const RoutingDomain& v);
void from_json(const nlohmann::ordered_json& j, RoutingDomain& v);
void to_json(nlohmann::ordered_json& j, const ProtocolInstance& v);
void from_json(const nlohmann::ordered_json& j, ProtocolInstance& v);
void to_json(nlohmann::ordered_json& j, const Area& v);
void from_json(const nlohmann::ordered_json& j, Area& v);

// Store contract domain interface: the routing hierarchy. Every operation takes the
// request context first; further operations arrive with the persistence code that
// implements them.
class HierarchyStore {
 public:
  virtual ~HierarchyStore() = default;

  // The IDs of every area under every autonomous system of the network.
  virtual Result<std::vector<std::string>> ListAreaIDsByNetwork(const Context& ctx,
                                                                const std::string& network_id) = 0;
  // The IDs of every area below the routing domain and every domain nested under it.
  virtual Result<std::vector<std::string>> ListAreaIDsByRoutingDomain(
      const Context& ctx, const std::string& routing_domain_id) = 0;
  // The IDs of the areas of one protocol instance.
  virtual Result<std::vector<std::string>> ListAreaIDsByProtocolInstance(
      const Context& ctx, const std::string& protocol_instance_id) = 0;
};

// ---- records of the hierarchy operations below ----

// The place of an area (no JSON form): its protocol instance's protocol, process ID
// and address family, and the area's own label.
struct AreaScope {
  std::string Protocol;
  std::string ProcessID;
  std::string AddressFamily;
  std::string AreaID;  // the label
};

// The tombstone of a deleted area: its ID and names as they were at deletion time.
struct DeletedArea {
  std::string ID;
  std::string AreaLabel;
  std::string AreaName;  // empty when the area had none
  std::string Protocol;
  std::string NetworkName;
  Time DeletedAt{};
};

// One page of a paged list and the number of rows of all pages together.
template <typename T>
struct HierarchyPage {
  std::vector<T> Records;
  int64_t Total = 0;
};

// A recorder feeding an area other than its home area.
struct CoveringRecorder {
  std::optional<Time> LastObservedAt;  // only for "eigrp-snmp" recorders
  std::string CollectorConfigID;
  std::string Name;
  std::string DiscoveryMode;
  std::string Status;
  bool Enabled = false;
  std::string HomeAreaLabel;  // empty without a home area
  std::string VerificationState;
  std::optional<Time> LastVerifiedAt;
  std::string VerificationReasonCode;
  bool LSDBTruncated = false;
  std::optional<int64_t> LSDBLSACount;
  std::optional<Time> LSDBTruncatedAt;
};

// The hierarchy tree. Each node is its hierarchy record with the children added.
struct AreaNode : Area {
  std::vector<CollectorConfig> Collectors;  // the recorders homed here, by name
  std::vector<CoveringRecorder> CoveringRecorders;
};

struct ProtocolInstanceNode : ProtocolInstance {
  std::vector<AreaNode> Areas;  // by label
};

struct RoutingDomainNode : RoutingDomain {
  std::vector<RoutingDomainNode> Children;  // the sub-domains
  std::vector<ProtocolInstanceNode> ProtocolInstances;
};

struct ASNode : AutonomousSystem {
  std::vector<RoutingDomainNode> RoutingDomains;  // top-level domains only
};

struct NetworkNode : Network {
  std::vector<ASNode> AutonomousSystems;  // by AS number
};

struct HierarchyTree {
  std::vector<NetworkNode> Networks;  // by name
};

// Store contract domain interface: every other operation on the routing hierarchy.
// Kept apart from HierarchyStore so that code needing only the area-ID look-ups above
// (and its test doubles) depends on those three alone. Every operation takes the
// request context first and runs on the store's executor, inside the caller's
// transaction when there is one.
//
// Not-found conventions: a one-row read of a missing row fails with NotFound
// ("entity not found") wrapped in the operation's phrase; an update or delete that
// matches no row fails with exactly "entity not found" (NotFound). Database refusals
// come back wrapped in the operation's phrase with the server's message and SQLSTATE
// (a unique key: Duplicate).
class RoutingHierarchyStore {
 public:
  virtual ~RoutingHierarchyStore() = default;

  // ---- create, read, list, delete ----

  // Inserts name and description only (the settings take their column defaults);
  // fills ID, CreatedAt and UpdatedAt.
  virtual Status CreateNetwork(const Context& ctx, Network& network) = 0;
  // Fills ID, CreatedAt and UpdatedAt.
  virtual Status CreateAS(const Context& ctx, AutonomousSystem& as) = 0;
  // Fills ID, ParentID, CreatedAt and UpdatedAt. A parent must belong to the same AS.
  virtual Status CreateRoutingDomain(const Context& ctx, RoutingDomain& domain) = 0;
  // An empty AddressFamily becomes "ipv4" in the record first; fills ID and times.
  virtual Status CreateProtocolInstance(const Context& ctx, ProtocolInstance& instance) = 0;
  // Fills ID, CreatedAt and UpdatedAt.
  virtual Status CreateArea(const Context& ctx, Area& area) = 0;

  virtual Result<Network> GetNetwork(const Context& ctx, const std::string& id) = 0;
  // Exact, case-sensitive name.
  virtual Result<Network> GetNetworkByName(const Context& ctx, const std::string& name) = 0;
  virtual Result<AutonomousSystem> GetAS(const Context& ctx, const std::string& id) = 0;
  virtual Result<RoutingDomain> GetRoutingDomain(const Context& ctx, const std::string& id) = 0;
  virtual Result<ProtocolInstance> GetProtocolInstance(const Context& ctx,
                                                       const std::string& id) = 0;
  virtual Result<Area> GetArea(const Context& ctx, const std::string& id) = 0;
  // The area of the instance with that label.
  virtual Result<Area> GetAreaByProtocolAndAreaID(const Context& ctx,
                                                  const std::string& protocol_instance_id,
                                                  const std::string& area_label) = 0;

  // By name, each with its MPLS tunnel count.
  virtual Result<std::vector<Network>> ListNetworks(const Context& ctx) = 0;
  // By AS number.
  virtual Result<std::vector<AutonomousSystem>> ListASByNetwork(const Context& ctx,
                                                                const std::string& network_id) = 0;
  // Every domain of the AS, nested ones included, by name.
  virtual Result<std::vector<RoutingDomain>> ListRoutingDomainsByAS(const Context& ctx,
                                                                    const std::string& as_id) = 0;
  // The domain's own instances by protocol, process ID and address family (as text).
  virtual Result<std::vector<ProtocolInstance>> ListProtocolInstancesByRD(
      const Context& ctx, const std::string& routing_domain_id) = 0;
  // By label (as text).
  virtual Result<std::vector<Area>> ListAreasByProtocolInstance(
      const Context& ctx, const std::string& protocol_instance_id) = 0;

  // Each removes one row and, by cascade, everything beneath it.
  virtual Status DeleteNetwork(const Context& ctx, const std::string& id) = 0;
  virtual Status DeleteAS(const Context& ctx, const std::string& id) = 0;
  virtual Status DeleteRoutingDomain(const Context& ctx, const std::string& id) = 0;
  virtual Status DeleteProtocolInstance(const Context& ctx, const std::string& id) = 0;
  virtual Status DeleteArea(const Context& ctx, const std::string& id) = 0;

  // ---- updates and the renames into collector configurations ----
  // A rename rewrites the matching member of "hierarchy" in every collector
  // configuration homed beneath the changed row and raises its config_version. The
  // update and its rename are two statements: atomic only inside WithTx.

  // Writes every column but mpls_discovery, which changes only when the record's value
  // is not empty; renames "network" when Name is not empty.
  virtual Status UpdateNetwork(const Context& ctx, Network& network) = 0;
  // Writes the columns named in patch.Fields, which must all be patchable; renames
  // "network" when the fields include "name" and Name is not empty.
  virtual Status PatchNetwork(const Context& ctx, const std::string& network_id,
                              const NetworkPatch& patch) = 0;
  // Writes asn, name and description; renames nothing (see CascadeASNRename).
  virtual Status UpdateAS(const Context& ctx, AutonomousSystem& as) = 0;
  // Writes the number as "asn" into the configurations under the AS; returns how many
  // changed.
  virtual Result<int64_t> CascadeASNRename(const Context& ctx, const std::string& as_id,
                                           uint32_t new_asn) = 0;
  // Renames "routing_domain" for the domain's own instances, not its sub-domains'. The
  // new parent must belong to the same AS and must not lie below the domain.
  virtual Status UpdateRoutingDomain(const Context& ctx, RoutingDomain& domain) = 0;
  // An empty AddressFamily becomes "ipv4" in the record first; renames "process_id".
  virtual Status UpdateProtocolInstance(const Context& ctx, ProtocolInstance& instance) = 0;
  // Renames "area" when the label is not empty.
  virtual Status UpdateArea(const Context& ctx, Area& area) = 0;
  // Sets the type only where the stored one differs; true when a row changed.
  virtual Result<bool> UpdateAreaTypeIfChanged(const Context& ctx, const std::string& area_id,
                                               const std::string& area_type) = 0;

  // ---- look-ups by sets of area IDs ----
  // Each answers for the areas that exist among `area_ids` (one entry per area); an
  // empty list gives an empty map without a query.

  virtual Result<std::unordered_map<std::string, std::string>> GetAreaLabels(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  virtual Result<std::unordered_map<std::string, AreaLabelAndType>> GetAreaLabelsAndTypes(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // The area's name, or its label when it has none.
  virtual Result<std::unordered_map<std::string, std::string>> GetAreaDisplayNames(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  virtual Result<std::unordered_map<std::string, std::string>> GetAreaAddressFamilies(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  virtual Result<std::unordered_map<std::string, AreaScope>> GetAreaScopes(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  virtual Result<std::unordered_map<std::string, std::string>> GetAreaProtocols(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  virtual Result<std::unordered_map<std::string, std::string>> GetAreaASIDs(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  virtual Result<std::unordered_map<std::string, std::string>> GetAreaProtocolInstanceIDs(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  virtual Result<std::unordered_map<std::string, AreaHierarchy>> GetAreaHierarchy(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // The areas the device is a member of, in no defined order.
  virtual Result<std::vector<std::string>> ListAreaIDsForDevice(const Context& ctx,
                                                                const std::string& device_id) = 0;

  // ---- ensure chain and chain verification ----

  // Finds or creates the network, AS, routing domain, protocol instance and area the
  // HierarchySpec names, top-down, and returns their IDs. Existing rows keep every column but
  // updated_at. Safe to call concurrently for the same chain: every caller gets the
  // same IDs.
  virtual Result<ResolvedHierarchy> EnsureHierarchy(const Context& ctx,
                                                    const HierarchySpec& wanted) = 0;
  // Whether the given IDs (an empty text: not given) lie on one parent chain; true
  // when none is given, false when the deepest given row does not exist.
  virtual Result<bool> VerifyHierarchyChain(const Context& ctx, const std::string& network_id,
                                            const std::string& as_id,
                                            const std::string& routing_domain_id,
                                            const std::string& protocol_instance_id,
                                            const std::string& area_id) = 0;

  // ---- tree ----

  // The whole hierarchy with the recorders homed in each area and the recorders with
  // fresh coverage of an area other than their home.
  virtual Result<HierarchyTree> GetHierarchyTree(const Context& ctx) = 0;
  // The enabled recorders with coverage of any of the areas whose home is none of
  // them, by name; an empty list gives an empty result without a query.
  virtual Result<std::vector<CoveringRecorder>> ListCoveringRecordersForAreas(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;

  // ---- ID look-ups ----

  // The instances of the domain and of every domain below it.
  virtual Result<std::vector<std::string>> ListPIIDsByRoutingDomain(
      const Context& ctx, const std::string& routing_domain_id) = 0;
  virtual Result<std::vector<std::string>> ListPIIDsByNetwork(const Context& ctx,
                                                              const std::string& network_id) = 0;
  // Each AS once; an empty list gives an empty result without a query.
  virtual Result<std::vector<std::string>> ListASIDsByAreaIDs(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // Each network once, by network name; an empty list gives an empty result.
  virtual Result<std::vector<std::string>> ListNetworkIDsByAreaIDs(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // AS number to the ID of one AS with that number, in any network.
  virtual Result<std::unordered_map<int64_t, std::string>> ListASIDsByNumbers(
      const Context& ctx, const std::vector<int64_t>& asns) = 0;

  // ---- paged lists (the page is normalised first) ----

  virtual Result<HierarchyPage<Network>> ListNetworksPaginated(const Context& ctx,
                                                               PaginationParams page) = 0;
  virtual Result<HierarchyPage<AutonomousSystem>> ListASByNetworkPaginated(
      const Context& ctx, const std::string& network_id, PaginationParams page) = 0;
  virtual Result<HierarchyPage<RoutingDomain>> ListRoutingDomainsByASPaginated(
      const Context& ctx, const std::string& as_id, PaginationParams page) = 0;
  virtual Result<HierarchyPage<ProtocolInstance>> ListProtocolInstancesByRDPaginated(
      const Context& ctx, const std::string& routing_domain_id, PaginationParams page) = 0;
  virtual Result<HierarchyPage<Area>> ListAreasByProtocolInstancePaginated(
      const Context& ctx, const std::string& protocol_instance_id, PaginationParams page) = 0;

  // ---- area tombstones ----

  // Writes (or refreshes) a tombstone for each listed area that still exists.
  virtual Status RecordDeletedAreas(const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // Every tombstone, the latest deletion first.
  virtual Result<std::vector<DeletedArea>> ListDeletedAreas(const Context& ctx) = 0;
};

}  // namespace lantix::store
