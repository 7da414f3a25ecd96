// Bus payloads of the topology family: whole-area snapshots, single LSA / LSP and
// adjacency changes, area heartbeats and area health verdicts.
//
// Encoding rules shared by every record here:
//  - keys are written in the order the fields are declared;
//  - a field marked "omitted when empty" is left out when it is "", 0, false or an
//    empty list; a field marked "omitted when absent" is left out only when unset;
//  - a list held in std::optional has no omission rule: when never set it encodes as
//    null, when set but empty as [];
//  - an optional record with no omission rule encodes as null when absent.
// Decoding is lenient about missing keys (they keep their zero value) and strict about
// types: a wrong JSON type, a fractional or out-of-range number for the field's width,
// or a non-object record is an Invalid error naming the offending key.
// Each record's keys, members and rules are described once, in
// payloads_topology_fields.h: the encoder, the decoder and the engine's on-demand
// snapshot reader all walk that description.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/flex_process_id.h"
#include "internal/base/time.h"

namespace lantix::bus {

inline constexpr std::string_view kTopologySnapshotType = "topology.snapshot";
inline constexpr std::string_view kLSAUpdateType = "lsa.update";
inline constexpr std::string_view kLSPUpdateType = "lsp.update";
inline constexpr std::string_view kAdjacencyStateType = "adjacency.state";
inline constexpr std::string_view kAreaHeartbeatType = "area.heartbeat";
inline constexpr std::string_view kAreaHealthType = "area.health";

// ---- SR-MPLS records ----

struct SIDLabelRangeEvent {
  uint32_t Base = 0;   // "base"
  uint32_t Range = 0;  // "range"
};

struct SRCapabilityEvent {
  std::vector<SIDLabelRangeEvent> SRGBRanges;  // "srgb_ranges", omitted when empty
  std::vector<SIDLabelRangeEvent> SRLBRanges;  // "srlb_ranges", omitted when empty
  std::optional<uint8_t> NodeMSD;              // "node_msd", null when absent
};

struct SRPrefixSIDEvent {
  std::string Prefix;     // "prefix"
  uint32_t SIDValue = 0;  // "sid_value"
  uint8_t Algorithm = 0;  // "algorithm"
  uint8_t Flags = 0;      // "flags"
};

struct SRAdjSIDEvent {
  std::string NeighborID;  // "neighbor_id": the neighbour's IS-IS system ID
  uint32_t SIDLabel = 0;   // "sid_label"
  uint8_t Flags = 0;       // "flags"
  uint8_t Weight = 0;      // "weight"
};

// ---- SRv6 records ----

struct SRv6StructureEvent {
  uint8_t LocatorBlock = 0;  // "locator_block" (lengths in bits)
  uint8_t LocatorNode = 0;   // "locator_node"
  uint8_t Function = 0;      // "function"
  uint8_t Argument = 0;      // "argument"
};

struct SRv6SIDEvent {
  std::string SID;                             // "sid"
  uint16_t Behavior = 0;                       // "behavior"
  uint8_t Flags = 0;                           // "flags"
  std::optional<SRv6StructureEvent> Structure;  // "structure", omitted when absent
};

// The SID fields come first, inline, then the adjacency's own.
struct SRv6AdjacencyEvent : SRv6SIDEvent {
  std::string NeighborID;                   // "neighbor_id"
  std::optional<uint32_t> LocalInterfaceID;  // "local_interface_id", omitted when absent
  uint16_t MTID = 0;                        // "mtid"
  uint8_t Algorithm = 0;                    // "algorithm"
  uint8_t Weight = 0;                       // "weight"
  bool LAN = false;                         // "lan"
};

// The SID fields come first, inline, then the node SID's own.
struct SRv6NodeSIDEvent : SRv6SIDEvent {
  uint16_t MTID = 0;      // "mtid"
  uint8_t Algorithm = 0;  // "algorithm"
};

struct SRv6CapabilityEvent {
  std::string RouterID;                             // "router_id"
  uint16_t Flags = 0;                               // "flags"
  std::optional<std::vector<int>> Algorithms;       // "algorithms"
  // "msds": keyed by the MSD type written in decimal ("41", "42", ...); encoded with
  // the keys in ascending byte order.
  std::optional<std::map<std::string, uint8_t>> MSDs;
};

struct SRv6LocatorEvent {
  std::string Prefix;                               // "prefix"
  uint16_t MTID = 0;                                // "mtid"
  uint8_t Algorithm = 0;                            // "algorithm"
  uint32_t Metric = 0;                              // "metric"
  uint8_t Flags = 0;                                // "flags"
  std::optional<uint8_t> PrefixFlags;               // "prefix_flags", omitted when absent
  std::optional<std::vector<SRv6SIDEvent>> EndSIDs;  // "end_sids"
};

struct SRv6DeviceEvent {
  std::vector<SRv6NodeSIDEvent> EndSIDs;                        // "end_sids", omitted when empty
  std::optional<std::vector<SRv6CapabilityEvent>> Capabilities;  // "capabilities"
  std::optional<std::vector<SRv6LocatorEvent>> Locators;         // "locators"
  std::optional<std::vector<SRv6AdjacencyEvent>> Adjacencies;    // "adjacencies"
  int InvalidAdvertisements = 0;                                // "invalid_advertisements"
};

// Sorts an SRv6 list in place into ascending order of the bytes of each element's
// compact JSON encoding, so that equal sets of elements always encode the same way.
// Lists shorter than two are left alone. Defined for SRv6NodeSIDEvent, SRv6SIDEvent,
// SRv6CapabilityEvent, SRv6LocatorEvent and SRv6AdjacencyEvent.
template <typename T>
void SortSRv6(std::vector<T>& list);

// ---- snapshot elements ----

struct SnapshotDevice {
  std::string RouterID;                    // "router_id"
  std::string SystemID;                    // "system_id", omitted when empty
  std::string Hostname;                    // "hostname", omitted when empty
  std::string Flags;                       // "flags"
  bool IsABR = false;                      // "is_abr"
  bool IsOSPFABR = false;                  // "is_ospf_abr"
  bool IsISISL1L2 = false;                 // "is_isis_l1l2"
  bool IsASBR = false;                     // "is_asbr"
  int Links = 0;                           // "link_count"
  bool Isolated = false;                   // "isolated"
  bool NoTransit = false;                  // "no_transit", omitted when false
  std::string ManagementIP;                // "management_ip", omitted when empty
  std::string ManagementIPSource;          // "management_ip_source", omitted when empty
  std::vector<std::string> AreaAddresses;  // "area_addresses", omitted when empty
  std::vector<int> ProtocolsSupported;     // "protocols_supported", omitted when empty
  std::optional<SRv6DeviceEvent> SRv6;     // "srv6", null when absent
  std::optional<SRCapabilityEvent> SRCapability;  // "sr_capability", null when absent
  std::vector<SRPrefixSIDEvent> SRPrefixSIDs;     // "sr_prefix_sids", omitted when empty
  std::vector<SRAdjSIDEvent> SRAdjSIDs;           // "sr_adj_sids", omitted when empty
};

struct SnapshotLink {
  std::string RouterA;     // "router_a"
  std::string RouterB;     // "router_b"
  uint32_t CostAtoB = 0;   // "cost_a_to_b"
  uint32_t CostBtoA = 0;   // "cost_b_to_a"
  std::string Type;        // "type"
  std::string State;       // "state" (may be empty, still written)
  std::string SegmentKey;  // "segment_key", omitted when empty
};

struct SnapshotStub {
  std::string Network;  // "network"
  std::string Router;   // "router"
  uint32_t Cost = 0;    // "cost"
};

struct SnapshotInterAreaRoute {
  std::string Network;    // "network"
  std::string AdvRouter;  // "adv_router"
  uint32_t Metric = 0;    // "metric"
};

struct SnapshotASBREntry {
  std::string ASBRID;     // "asbr_id"
  std::string AdvRouter;  // "adv_router"
  uint32_t Metric = 0;    // "metric"
};

struct SnapshotExternalRoute {
  std::string Network;     // "network"
  std::string AdvRouter;   // "adv_router"
  uint8_t MetricType = 0;  // "metric_type"
  uint32_t Metric = 0;     // "metric"
  std::string FwdAddr;     // "fwd_addr", omitted when empty
  uint32_t Tag = 0;        // "tag", omitted when 0
  bool IsNSSA = false;     // "is_nssa", omitted when false
};

struct SnapshotInterface {
  std::string RouterID;        // "router_id"
  std::string IPAddress;       // "ip_address"
  std::string Mask;            // "mask", omitted when empty
  std::string PeerID;          // "peer_id", omitted when empty
  std::string PeerSystemID;    // "peer_system_id", omitted when empty
  uint32_t Cost = 0;           // "cost"
  std::string LinkType;        // "link_type"
  int IfIndex = 0;             // "if_index", omitted when 0
  std::string SegmentNetwork;  // "segment_network", omitted when empty
};

// ---- top-level messages ----

// One area's whole topology, on the per-area topology subject.
struct TopologySnapshotEvent {
  std::string Type;                       // "type": kTopologySnapshotType
  Time Timestamp{};                       // "timestamp"
  std::string CollectorID;                // "collector_id"
  int CollectorConfigVersion = 0;         // "collector_config_version", omitted when 0
  std::string CollectorRouterID;          // "collector_router_id", omitted when empty
  std::string Network;                    // "network"
  uint32_t ASN = 0;                       // "asn"
  std::string Domain;                     // "domain"
  std::string Protocol;                   // "protocol"
  FlexProcessID ProcessID;                // "process_id" (reads text or a number)
  std::string AddressFamily;              // "address_family"
  std::string AreaID;                     // "area_id"
  std::optional<std::vector<SnapshotDevice>> Devices;  // "devices"
  std::optional<std::vector<SnapshotLink>> Links;      // "links"
  std::optional<std::vector<SnapshotStub>> StubNets;   // "stub_networks"
  std::vector<SnapshotInterAreaRoute> InterAreaRoutes;  // "inter_area_routes", omitted when empty
  std::vector<SnapshotASBREntry> ASBREntries;           // "asbr_entries", omitted when empty
  std::vector<SnapshotExternalRoute> ExternalRoutes;    // "external_routes", omitted when empty
  std::vector<SnapshotInterface> Interfaces;            // "interfaces", omitted when empty
  std::optional<bool> LSDBTruncated;      // "lsdb_truncated", omitted when absent
  int LSDBLSACount = 0;                   // "lsdb_lsa_count", omitted when 0
  uint64_t TopoHash = 0;                  // "topo_hash", omitted when 0
};

// One OSPF LSA change, on the per-area LSDB subject.
struct LSAUpdateEvent {
  std::string Type;           // "type": kLSAUpdateType
  Time Timestamp{};           // "timestamp"
  std::string CollectorID;    // "collector_id"
  std::string AreaID;         // "area_id"
  std::string Action;         // "action"
  uint8_t LSAType = 0;        // "lsa_type"
  std::string LSID;           // "lsid"
  std::string AdvRouter;      // "adv_router"
  uint32_t SeqNumber = 0;     // "seq_number"
  uint32_t OldSeqNumber = 0;  // "old_seq_number", omitted when 0
  uint16_t LSAge = 0;         // "ls_age"
  uint16_t Checksum = 0;      // "checksum", omitted when 0
  uint32_t Options = 0;       // "options", omitted when 0
};

// One IS-IS LSP change, on the per-area LSDB subject.
struct LSPUpdateEvent {
  std::string Type;           // "type": kLSPUpdateType
  Time Timestamp{};           // "timestamp"
  std::string CollectorID;    // "collector_id"
  std::string AreaID;         // "area_id"
  std::string Action;         // "action"
  std::string LSPID;          // "lsp_id"
  uint32_t SeqNumber = 0;     // "seq_number"
  uint32_t OldSeqNumber = 0;  // "old_seq_number", omitted when 0
  uint16_t Checksum = 0;      // "checksum", omitted when 0
  uint16_t Lifetime = 0;      // "remaining_lifetime"
  bool Overload = false;      // "overload"
  uint8_t ATTBits = 0;        // "att_bits", omitted when 0
  uint8_t ISType = 0;         // "is_type", omitted when 0
  int Level = 0;              // "level"
  std::string Hostname;       // "hostname", omitted when empty
  std::string Network;        // "network"
  uint32_t ASN = 0;           // "asn"
  std::string Domain;         // "domain"
  std::string Protocol;       // "protocol"
  std::string ProcessID;      // "process_id": plain text, a number is refused
};

// One change of a collector's adjacency, on the per-area adjacency subject.
struct AdjacencyStateEvent {
  std::string Type;              // "type": kAdjacencyStateType
  Time Timestamp{};              // "timestamp"
  std::string CollectorID;       // "collector_id"
  std::string AreaID;            // "area_id"
  std::string NeighborRID;       // "neighbor_router_id"
  std::string LocalRID;          // "local_router_id", omitted when empty
  std::string OldState;          // "old_state"
  std::string NewState;          // "new_state"
};

// A collector's periodic sign of life for the areas it covers, on "lantix.heartbeat".
struct AreaHeartbeatEvent {
  std::string Type;           // "type": kAreaHeartbeatType
  Time Timestamp{};           // "timestamp"
  std::string CollectorID;    // "collector_id" (empty for anonymous heartbeats)
  std::string Network;        // "network"
  uint32_t ASN = 0;           // "asn"
  std::string Domain;         // "domain"
  std::string Protocol;       // "protocol"
  FlexProcessID ProcessID;    // "process_id"
  std::string AddressFamily;  // "address_family"
  // "areas": the areas as the publisher names them, in the publisher's order.
  std::optional<std::vector<std::string>> Areas;
};

// A verdict on whether an area's published topology is current, on "lantix.area.health".
struct AreaHealthEvent {
  std::string Type;                  // "type": kAreaHealthType
  Time Timestamp{};                  // "timestamp"
  std::string CollectorID;           // "collector_id"
  std::string Network;               // "network"
  uint32_t ASN = 0;                  // "asn"
  std::string Domain;                // "domain"
  std::string Protocol;              // "protocol"
  FlexProcessID ProcessID;           // "process_id"
  std::string AddressFamily;         // "address_family"
  std::string Area;                  // "area"
  std::string VerificationState;     // "verification_state"
  std::string ReasonCode;            // "reason_code"
  std::optional<bool> LSDBTruncated;  // "lsdb_truncated", omitted when absent
  int LSDBLSACount = 0;              // "lsdb_lsa_count", omitted when 0
};

// ---- JSON (used through EncodeJSON / DecodeJSON / PublishJSON of json.h) ----

#define LANTIX_TOPOLOGY_JSON(T)                                \
  void to_json(nlohmann::ordered_json& j, const T& v);         \
  void from_json(const nlohmann::ordered_json& j, T& v);

LANTIX_TOPOLOGY_JSON(SIDLabelRangeEvent)
LANTIX_TOPOLOGY_JSON(SRCapabilityEvent)
LANTIX_TOPOLOGY_JSON(SRPrefixSIDEvent)
LANTIX_TOPOLOGY_JSON(SRAdjSIDEvent)
LANTIX_TOPOLOGY_JSON(SRv6StructureEvent)
LANTIX_TOPOLOGY_JSON(SRv6SIDEvent)
LANTIX_TOPOLOGY_JSON(SRv6AdjacencyEvent)
LANTIX_TOPOLOGY_JSON(SRv6NodeSIDEvent)
LANTIX_TOPOLOGY_JSON(SRv6CapabilityEvent)
LANTIX_TOPOLOGY_JSON(SRv6LocatorEvent)
LANTIX_TOPOLOGY_JSON(SRv6DeviceEvent)
LANTIX_TOPOLOGY_JSON(SnapshotDevice)
LANTIX_TOPOLOGY_JSON(SnapshotLink)
LANTIX_TOPOLOGY_JSON(SnapshotStub)
LANTIX_TOPOLOGY_JSON(SnapshotInterAreaRoute)
LANTIX_TOPOLOGY_JSON(SnapshotASBREntry)
LANTIX_TOPOLOGY_JSON(SnapshotExternalRoute)
LANTIX_TOPOLOGY_JSON(SnapshotInterface)
LANTIX_TOPOLOGY_JSON(TopologySnapshotEvent)
LANTIX_TOPOLOGY_JSON(LSAUpdateEvent)
LANTIX_TOPOLOGY_JSON(LSPUpdateEvent)
LANTIX_TOPOLOGY_JSON(AdjacencyStateEvent)
LANTIX_TOPOLOGY_JSON(AreaHeartbeatEvent)
LANTIX_TOPOLOGY_JSON(AreaHealthEvent)

#undef LANTIX_TOPOLOGY_JSON

}  // namespace lantix::bus
