// The extracted topology of one OSPF area or one IS-IS level: the routers, the links
// between them, the prefixes and routes they advertise, their interfaces, and side
// tables keyed by IS-IS system ID (area addresses, protocols, SR-MPLS and SRv6 data).
//
// The extractions fill it, the publishers hash it (hash.h) and copy it into the bus
// snapshot (snapshot.h), and the collector prints it with FormatTopology or, with
// --json, as the JSON form declared at the bottom.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bus/payloads_topology.h"

namespace lantix::topology {

// Link types and states written by the extractions.
inline constexpr std::string_view kLinkPointToPoint = "point-to-point";
inline constexpr std::string_view kLinkTransit = "transit";
inline constexpr std::string_view kLinkVirtual = "virtual-link";
inline constexpr std::string_view kLinkUp = "up";
inline constexpr std::string_view kLinkDown = "down";

// Sources of a device's management address, best first.
inline constexpr std::string_view kManagementLoopback = "loopback";
inline constexpr std::string_view kManagementStub = "stub";
inline constexpr std::string_view kManagementInterface = "interface";
inline constexpr std::string_view kManagementRouterID = "router_id";

// A full-mesh network (OSPF transit network, IS-IS pseudonode) with more attached
// routers than this gives no links at all.
inline constexpr int kMaxFullMeshRouters = 512;

struct Device {
  std::string RouterID;  // dotted-decimal router ID (synthetic for IS-IS nodes without one)
  std::string SystemID;  // IS-IS system ID "xxxx.xxxx.xxxx"; empty for OSPF
  std::string Hostname;
  std::string Flags;
  bool IsABR = false;
  bool IsOSPFABR = false;
  bool IsISISL1L2 = false;
  bool IsASBR = false;
  int Links = 0;  // number of links of the device
  bool Isolated = false;
  bool NoTransit = false;
  std::string ManagementIP;
  std::string ManagementIPSource;  // one of the kManagement* texts, or another source

  bool operator==(const Device&) const = default;
};

struct Link {
  std::string RouterA;
  std::string RouterB;
  uint32_t CostAtoB = 0;
  uint32_t CostBtoA = 0;
  std::string Type;   // kLinkPointToPoint, kLinkTransit or kLinkVirtual
  std::string State;  // kLinkUp or kLinkDown
  std::string SegmentKey;

  bool operator==(const Link&) const = default;
};

struct StubNetwork {
  std::string Network;  // prefix text
  std::string Router;
  uint32_t Cost = 0;

  bool operator==(const StubNetwork&) const = default;
};

struct InterAreaRoute {
  std::string Network;
  std::string AdvRouter;
  uint32_t Metric = 0;

  bool operator==(const InterAreaRoute&) const = default;
};

struct ASBREntry {
  std::string ASBRID;
  std::string AdvRouter;
  uint32_t Metric = 0;

  bool operator==(const ASBREntry&) const = default;
};

struct ExternalRoute {
  std::string Network;
  std::string AdvRouter;
  uint8_t MetricType = 0;  // 1 or 2
  uint32_t Metric = 0;
  std::string FwdAddr;  // empty when there is no forwarding address
  uint32_t Tag = 0;
  bool IsNSSA = false;

  bool operator==(const ExternalRoute&) const = default;
};

struct Interface {
  std::string RouterID;
  std::string IPAddress;
  std::string Mask;
  std::string PeerID;
  std::string PeerSystemID;
  uint32_t Cost = 0;
  std::string LinkType;
  int IfIndex = 0;
  std::string SegmentNetwork;

  bool operator==(const Interface&) const = default;
};

struct SIDLabelRangeInfo {
  uint32_t Base = 0;
  uint32_t Range = 0;

  bool operator==(const SIDLabelRangeInfo&) const = default;
};

struct SRCapabilityInfo {
  std::string SystemID;
  std::vector<SIDLabelRangeInfo> SRGBRanges;
  std::vector<SIDLabelRangeInfo> SRLBRanges;
  std::optional<uint8_t> NodeMSD;

  bool operator==(const SRCapabilityInfo&) const = default;
};

struct SRPrefixSID {
  std::string AdvRouterID;  // system ID text of the advertising node
  std::string Prefix;
  uint32_t SIDValue = 0;
  uint8_t Algorithm = 0;
  uint8_t Flags = 0;

  bool operator==(const SRPrefixSID&) const = default;
};

struct SRAdjSID {
  std::string AdvRouterID;  // system ID text of the advertising node
  std::string NeighborID;
  uint32_t SIDLabel = 0;
  uint8_t Flags = 0;
  uint8_t Weight = 0;

  bool operator==(const SRAdjSID&) const = default;
};

// An area border router found in a link-state database.
struct ABRInfo {
  std::string RouterID;
  std::string ManagementIP;
  std::vector<std::string> InterfaceIPs;

  bool operator==(const ABRInfo&) const = default;
};

struct Topology {
  std::string AreaID;
  std::vector<Device> Devices;
  std::vector<Link> Links;
  std::vector<StubNetwork> StubNetworks;
  std::vector<InterAreaRoute> InterAreaRoutes;
  std::vector<ASBREntry> ASBREntries;
  std::vector<ExternalRoute> ExternalRoutes;
  std::vector<Interface> Interfaces;
  // IS-IS side tables, keyed by system ID text.
  std::map<std::string, std::vector<std::string>> AreaAddresses;
  std::map<std::string, std::vector<int>> ProtocolsSupported;  // NLPIDs
  std::vector<SRPrefixSID> SRPrefixSIDs;
  std::vector<SRAdjSID> SRAdjSIDs;
  // The SRv6 observation of every IS-IS node; an entry may hold no record.
  std::map<std::string, std::optional<bus::SRv6DeviceEvent>> SRv6;
  std::vector<SRCapabilityInfo> SRCapabilities;
};

// The console listing of a topology: a heading line, then routers, links and stub
// networks, each as a table with aligned columns. Ends with a newline.
std::string FormatTopology(const Topology& topology);

// The router ID given to an IS-IS node that advertises none: the FNV-1a 32-bit hash
// of the system ID bytes, printed as 198.(18 + bit 16).(bits 8-15).(bits 0-7). Every
// such ID lies in 198.18.0.0/15, which readers recognise by IsSyntheticRouterID.
std::string SyntheticRouterIDFromSystemID(std::span<const uint8_t> system_id);
// True for router IDs in 198.18.0.0/15 (text beginning "198.18." or "198.19.").
bool IsSyntheticRouterID(std::string_view router_id);

// ---- JSON (the collector's --json output) ----
// Keys are snake case and follow the snapshot payload where the fields are the same,
// with the same omission rules. "devices", "links" and "stub_networks" are always
// arrays; the other lists and maps are left out when empty.
void to_json(nlohmann::ordered_json& j, const Device& v);
void to_json(nlohmann::ordered_json& j, const Link& v);
void to_json(nlohmann::ordered_json& j, const StubNetwork& v);
void to_json(nlohmann::ordered_json& j, const InterAreaRoute& v);
void to_json(nlohmann::ordered_json& j, const ASBREntry& v);
void to_json(nlohmann::ordered_json& j, const ExternalRoute& v);
void to_json(nlohmann::ordered_json& j, const Interface& v);
void to_json(nlohmann::ordered_json& j, const SIDLabelRangeInfo& v);
void to_json(nlohmann::ordered_json& j, const SRCapabilityInfo& v);
void to_json(nlohmann::ordered_json& j, const SRPrefixSID& v);
void to_json(nlohmann::ordered_json& j, const SRAdjSID& v);
void to_json(nlohmann::ordered_json& j, const ABRInfo& v);
void to_json(nlohmann::ordered_json& j, const Topology& v);

}  // namespace lantix::topology
