// The stored topology graph: devices, links, interfaces, stub networks and area
// memberships, the snapshots that hold a graph, and the summary and search views.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

// ---- evidence source of devices and links ----

// The system held the adjacency and read the link-state database itself (first-hand).
inline constexpr std::string_view kEvidenceLSDBRead = "lsdb_read";
// A MIB answered: SNMP discovery, layer-2 crawls, EIGRP (first-hand).
inline constexpr std::string_view kEvidenceMIBReported = "mib_reported";
// A router re-expressed its own database, as over BGP-LS (relayed).
inline constexpr std::string_view kEvidenceRouterExported = "router_exported";

// The value written for an incoming evidence source: an empty one counts as "lsdb_read".
std::string_view NormalizeEvidenceSource(std::string_view incoming);
// The evidence source a row keeps when `incoming` is written over `stored` (empty
// `stored` means there is no row yet). A relayed value never overwrites a first-hand
// one; otherwise the latest writer wins.
std::string_view MergeEvidenceSource(std::string_view stored, std::string_view incoming);

// ---- graph records ----

struct Device {
  std::string ID;
  std::string RouterID;
  std::string SystemID;
  std::string Hostname;
  std::string DNSName;
  std::string Vendor;
  std::string DeviceType;
  std::string Model;
  std::string Platform;
  std::string SoftwareVersion;
  std::string SysObjectID;
  bool IsOSPFABR = false;
  bool IsISISL1L2 = false;
  bool IsABR = false;
  bool IsASBR = false;
  bool IsCollector = false;
  std::vector<uint16_t> ProtocolsSupported;
  int CrawlDepth = 0;
  Time FirstSeen{};
  Time LastSeen{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string ManagementIP;
  std::string ManagementIPSource;
  std::string EvidenceSource;
};

// The names of one device as the display-name rule needs them (no JSON form).
struct DeviceNames {
  std::string ID;
  std::string Hostname;
  std::string DNSName;
  std::string SystemID;
  bool IsCollector = false;
};

inline constexpr std::string_view kLinkTypePointToPoint = "point-to-point";
inline constexpr std::string_view kLinkTypeTransit = "transit";
inline constexpr std::string_view kLinkTypeVirtualLink = "virtual-link";
inline constexpr std::string_view kLinkTypeL2 = "l2";
inline constexpr std::string_view kLinkStateUp = "up";
inline constexpr std::string_view kLinkStateDown = "down";

struct Link {
  std::string ID;
  std::string SourceDeviceID;
  std::string DestDeviceID;
  std::optional<std::string> SourceInterfaceID;
  std::optional<std::string> DestInterfaceID;
  int CostForward = 0;
  int CostReverse = 0;
  std::string LinkType;
  std::string State;
  std::string AreaID;
  std::optional<std::string> SegmentKey;
  std::optional<std::string> ReportedByCollectorID;
  std::string EvidenceSource;
  Time FirstSeen{};
  Time LastSeen{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct Interface {
  std::string ID;
  std::string DeviceID;
  std::string AreaID;
  std::string IPAddress;
  std::string Mask;
  std::string IPv6Address;
  std::optional<int> IPv6PrefixLen;
  std::string PeerID;
  std::string PeerSystemID;
  int Cost = 0;
  std::string LinkType;
  std::string Source;
  std::optional<int> IfIndex;
  std::string IfName;
  std::string IfDescr;
  std::string IfAlias;
  std::optional<int64_t> SpeedMbps;
  std::optional<int> IfMtu;
  std::string DNSName;
  std::optional<int> OSPFHelloInterval;
  std::optional<int> OSPFDeadInterval;
  std::string OSPFAuthType;
  std::string OSPFNetworkType;
  std::optional<int> ISISHelloInterval;
  std::optional<int> ISISHoldTime;
  std::optional<int64_t> ISISMetric;
  std::string ISISCircuitType;
  std::string ISISLevel;
  std::optional<int> ISISPriority;
  Time FirstSeen{};
  Time LastSeen{};
};

// An interface address without prefix length (no JSON form).
struct InterfaceAddr {
  std::string DeviceID;
  std::string Address;
  bool AreaScoped = false;  // the interface belongs to an area
};

struct StubNetwork {
  std::string ID;
  std::string Network;  // prefix text
  std::string DeviceID;
  int Cost = 0;
  std::string AreaID;
  std::optional<std::string> ReportedByCollectorID;
  Time FirstSeen{};
  Time LastSeen{};
};

inline constexpr std::string_view kRoleInternal = "internal";
inline constexpr std::string_view kRoleABR = "abr";
inline constexpr std::string_view kRoleASBR = "asbr";
inline constexpr std::string_view kRoleABRASBR = "abr+asbr";

struct DeviceAreaMembership {
  std::string ID;
  std::string DeviceID;
  std::string AreaID;
  std::string AreaLabel;  // the area's own identifier, such as 0.0.0.1
  std::string AreaType;
  std::string Role;
  bool NoTransit = false;
  std::string Protocol;
  std::string ProcessID;
  std::string ProtocolInstanceID;
  std::string AddressFamily;
};

// The graph of one area, or of several areas read together.
struct TopologyGraph {
  std::vector<Device> Devices;
  std::vector<Link> Links;
  std::vector<StubNetwork> StubNetworks;
  std::vector<DeviceAreaMembership> Memberships;
  std::vector<Interface> Interfaces;
};

struct TopologySnapshot {
  std::string ID;
  Time SnapshotTime{};
  std::string AreaID;
  int64_t TopologyHash = 0;  // signed: the database column is BIGINT
  std::optional<TopologyGraph> TopologyData;
};

// ---- summary and search views ----

struct TopologySummaryArea {
  std::string AreaID;
  std::string AreaLabel;
  int64_t Devices = 0;
  int64_t Links = 0;
};

struct TopologySummary {
  int64_t Devices = 0;
  int64_t Links = 0;
  int64_t Areas = 0;
  int64_t ProtocolInstances = 0;
  std::vector<TopologySummaryArea> PerArea;
};

struct DeviceSearchResult {
  std::string ID;
  std::string RouterID;
  std::string SystemID;
  std::string Hostname;
  std::string DNSName;
  std::string Vendor;
  std::string DeviceType;
  std::string Model;
  std::string Platform;
  std::string SoftwareVersion;
  std::string MatchField;
};

struct InterfaceSearchResult {
  std::string ID;
  std::string DeviceID;
  std::string AreaID;
  std::string IPAddress;
  std::string IfName;
  std::string IfDescr;
  std::string IfAlias;
  std::optional<int64_t> SpeedMbps;
  std::string DeviceRouterID;
  std::string DeviceHostname;
  std::string MatchField;
};

struct SearchResults {
  std::vector<DeviceSearchResult> Devices;
  std::vector<InterfaceSearchResult> Interfaces;
};

// ---- JSON (compact, keys in field order) ----

void to_json(nlohmann::ordered_json& j, const Device& v);
void from_json(const nlohmann::ordered_json& j, Device& v);
void to_json(nlohmann::ordered_json& j, const Link& v);
void from_json(const nlohmann::ordered_json& j, Link& v);
void to_json(nlohmann::ordered_json& j, const Interface& v);
void from_json(const nlohmann::ordered_json& j, Interface& v);
void to_json(nlohmann::ordered_json& j, const StubNetwork& v);
void from_json(const nlohmann::ordered_json& j, StubNetwork& v);
void to_json(nlohmann::ordered_json& j, const DeviceAreaMembership& v);
void from_json(const nlohmann::ordered_json& j, DeviceAreaMembership& v);
void to_json(nlohmann::ordered_json& j, const TopologyGraph& v);
void from_json(const nlohmann::ordered_json& j, TopologyGraph& v);
void to_json(nlohmann::ordered_json& j, const TopologySnapshot& v);
void from_json(const nlohmann::ordered_json& j, TopologySnapshot& v);
void to_json(nlohmann::ordered_json& j, const TopologySummaryArea& v);
void to_json(nlohmann::ordered_json& j, const TopologySummary& v);
void to_json(nlohmann::ordered_json& j, const DeviceSearchResult& v);
void to_json(nlohmann::ordered_json& j, const InterfaceSearchResult& v);
void to_json(nlohmann::ordered_json& j, const SearchResults& v);

// ---- store contract: domain interfaces ----
// Each operation takes the request context first and returns a Result. The
// operations are added together with the persistence code that implements them.

// Devices and links, their graph reads and deletion.
class TopologyStore {
 public:
  virtual ~TopologyStore() = default;
};

}  // namespace lantix::store
