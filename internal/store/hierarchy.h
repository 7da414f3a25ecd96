// The routing hierarchy: network > autonomous system > routing domain > protocol
// instance > area, and the records that name or resolve a place in it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct Network {
  std::string ID;
  std::string Name;
  std::string Description;
  bool PollerPaused = false;
  std::optional<std::string> SNMPCredentialProfileID;
  std::optional<std::string> SNMPFallbackCredentialProfileID;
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
  std::optional<std::string> L2CredentialProfileID;
  std::optional<std::string> L2FallbackCredentialProfileID;
  std::string MPLSDiscovery;  // "on", "auto" or "off"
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
  std::string ID;
  std::string NetworkID;
  uint32_t ASN = 0;
  std::string Name;
  std::string Description;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct RoutingDomain {
  std::string ID;
  std::string ASID;
  std::optional<std::string> ParentID;
  std::string Name;
  std::string Type;
  std::string RD;
  std::string Description;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct ProtocolInstance {
  std::string ID;
  std::string RoutingDomainID;
  std::string Protocol;  // "ospfv2", "ospfv3", "isis", "eigrp", "bgp"
  std::string ProcessID;
  std::string AddressFamily;
  std::string RouterID;
  std::optional<int64_t> ReferenceBandwidth;
  std::string Description;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct Area {
  std::string ID;
  std::string ProtocolInstanceID;
  std::string AreaID;  // the protocol's own area label
  std::string Name;
  std::string AreaType;  // "normal", "stub", "nssa", "totally_stub", "totally_nssa", ...
  std::optional<int> DefaultCost;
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
  std::string DomainName;
  std::string DomainType;
  std::string Protocol;
  std::string ProcessID;
  std::string AddressFamily;
  std::string AreaID;  // the area's label; for IS-IS an area scope such as "level-1:49.0001"
  std::string AreaType;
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

}  // namespace lantix::store
