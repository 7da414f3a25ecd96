// Bus payloads of the BGP family, published by the BMP server (and the BGP-LS
// speaker) per monitored router on "lantix.{bgp.rib,bgp.peer,bgp.sync,bgp.stats,
// evpn.rib,bgpls.rib}.<network>.<AS>.<router>", plus the engine's per-device BGP
// diff and its BGP-LS readiness signal.
//
// Encoding and decoding follow the rules of payloads_events.h. Byte fields travel
// as standard base64 text with padding; "embedded JSON" fields carry any JSON
// value and are left out when null. The fields are described once, in
// payloads_bgp_fields.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/base/base64.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/payloads_topology.h"

namespace lantix::bus {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kBGPRIBUpdateType = "bgp.rib.update";
inline constexpr std::string_view kBGPPeerStateType = "bgp.peer.state";
inline constexpr std::string_view kBGPRIBSyncType = "bgp.rib.sync";
inline constexpr std::string_view kBGPStatsType = "bgp.stats";
inline constexpr std::string_view kEVPNRIBUpdateType = "evpn.rib.update";
inline constexpr std::string_view kBGPLSRIBUpdateType = "bgpls.rib.update";
inline constexpr std::string_view kBGPDiffType = "bgp.diff";
inline constexpr std::string_view kBGPPeerStateUp = "up";
inline constexpr std::string_view kBGPPeerStateDown = "down";

// ---- RIB batches ----

struct BGPRIBUpdate {
  std::string PeerIP;               // "peer_ip"
  std::uint32_t PeerAS = 0;         // "peer_as"
  std::string PeerDBID;             // "peer_db_id", omitted when empty
  std::string AddressFamily;        // "address_family"
  std::string Prefix;               // "prefix"
  std::uint32_t PathID = 0;         // "path_id", omitted when 0
  std::string NextHop;              // "next_hop", omitted when empty
  std::string ASPath;               // "as_path", omitted when empty
  std::int64_t ASPathLen = 0;       // "as_path_len", omitted when 0
  std::string Origin;               // "origin", omitted when empty
  std::uint32_t LocalPref = 0;      // "local_pref", omitted when 0
  bool LocalPrefSet = false;        // "local_pref_set"
  std::uint32_t MED = 0;            // "med", omitted when 0
  std::uint32_t OriginAS = 0;       // "origin_as", omitted when 0
  std::string Communities;          // "communities", omitted when empty
  std::string ExtCommunities;       // "ext_communities", omitted when empty
  std::string LargeCommunities;     // "large_communities", omitted when empty
  bool IsWithdrawn = false;         // "is_withdrawn"
  bool IsLocRIB = false;            // "is_loc_rib", omitted when false
};

struct BGPRIBUpdateBatch {
  std::string Type;         // "type"
  Time Timestamp{};         // "timestamp"
  std::string Network;      // "network"
  std::uint32_t ASN = 0;    // "asn"
  std::string RouterIP;     // "router_ip"
  std::string TargetID;     // "target_id", empty for a session without target
  std::vector<BGPRIBUpdate> Updates;  // "updates"
};

// ---- peer state, sync, statistics ----

// Two shapes share the type. A peer coming up (State "up") always writes the
// local side, the families, the ADD-PATH flag and the peer's router ID; a peer
// going down writes only the identity keys and State, and any of the up-only
// keys only when set.
struct BGPPeerStateEvent {
  std::string Type;                          // "type"
  Time Timestamp{};                          // "timestamp"
  std::string Network;                       // "network"
  std::uint32_t ASN = 0;                     // "asn"
  std::string RouterIP;                      // "router_ip"
  std::string TargetID;                      // "target_id"
  std::string PeerIP;                        // "peer_ip"
  std::uint32_t PeerAS = 0;                  // "peer_as"
  std::string LocalIP;                       // "local_ip"
  std::uint32_t LocalAS = 0;                 // "local_as"
  std::string State;                         // "state": "up" or "down"
  std::vector<std::string> AddressFamilies;  // "address_families"
  bool AddPathNegotiated = false;            // "add_path_negotiated"
  std::string PeerRouterID;                  // "peer_router_id"
  std::int64_t PrefixesReceived = 0;         // "prefixes_received", omitted when 0
};

struct BGPRIBSyncEvent {
  std::string Type;                  // "type"
  Time Timestamp{};                  // "timestamp"
  std::string Network;               // "network"
  std::uint32_t ASN = 0;             // "asn"
  std::string RouterIP;              // "router_ip"
  std::string TargetID;              // "target_id"
  std::int64_t PrefixCountIPv4 = 0;  // "prefix_count_ipv4"
  std::int64_t PrefixCountIPv6 = 0;  // "prefix_count_ipv6"
  std::int64_t SessionStart = 0;     // "session_start", Unix ns, omitted when 0
};

struct BGPStatsEvent {
  std::string Type;                   // "type"
  Time Timestamp{};                   // "timestamp"
  std::string Network;                // "network"
  std::uint32_t ASN = 0;              // "asn"
  std::string RouterIP;               // "router_ip"
  std::string TargetID;               // "target_id"
  std::string PeerIP;                 // "peer_ip"
  std::uint32_t PeerAS = 0;           // "peer_as"
  std::int64_t AdjRIBIn = 0;          // "adj_rib_in"
  std::int64_t LocRIB = 0;            // "loc_rib"
  std::int64_t PrefixesRejected = 0;  // "prefixes_rejected"
  std::int64_t ASPathLoops = 0;       // "as_path_loops"
  std::int64_t UpdatesReceived = 0;   // "updates_received", omitted when 0
};

// ---- EVPN ----

inline constexpr std::string_view kSRv6ServiceComplete = "complete";
inline constexpr std::string_view kSRv6ServiceUnresolved = "unresolved";

struct SRv6ServiceEvent {
  std::string SID;                // "sid", omitted when empty
  std::string BaseSID;            // "base_sid", omitted when empty
  std::uint16_t Behavior = 0;     // "behavior"
  std::uint8_t ServiceType = 0;   // "service_type"
  std::uint32_t RawLabel = 0;     // "raw_label"
  std::string Status;             // "status": "complete" or "unresolved"
  std::string Reason;             // "reason", omitted when empty
};

struct EVPNRouteUpdate {
  std::vector<SRv6ServiceEvent> SRv6Services;  // "srv6_services", omitted when empty
  std::string PeerIP;                          // "peer_ip"
  std::uint32_t PeerAS = 0;                    // "peer_as"
  std::uint8_t RouteType = 0;                  // "route_type"
  std::string RD;                              // "rd"
  std::string ESI;                             // "esi", omitted when empty
  std::uint32_t EthernetTag = 0;               // "ethernet_tag", omitted when 0
  std::string MAC;                             // "mac", omitted when empty
  std::string IP;                              // "ip", omitted when empty
  std::uint8_t IPPrefixLen = 0;                // "ip_prefix_len", omitted when 0
  std::string NextHop;                         // "next_hop", omitted when empty
  std::uint32_t VNIOrLabel = 0;                // "vni_or_label", omitted when 0
  std::uint32_t Label2 = 0;                    // "label2", omitted when 0
  std::string Encap;                           // "encap", omitted when empty
  std::vector<std::string> RTs;                // "rts", omitted when empty
  std::uint32_t MobilitySeq = 0;               // "mobility_seq", omitted when 0
  bool MobilitySet = false;                    // "mobility_set", omitted when false
  bool MobilitySticky = false;                 // "mobility_sticky", omitted when false
  bool IsWithdrawn = false;                    // "is_withdrawn", always written
  bool IsLocRIB = false;                       // "is_loc_rib", omitted when false
};

struct EVPNRouteBatch {
  std::string Type;               // "type"
  Time Timestamp{};               // "timestamp"
  std::string Network;            // "network"
  std::uint32_t ASN = 0;          // "asn"
  std::string RouterIP;           // "router_ip"
  std::string TargetID;           // "target_id"
  bool Truncated = false;         // "truncated", omitted when false
  std::int64_t SessionStart = 0;  // "session_start", Unix ns, omitted when 0
  std::vector<EVPNRouteUpdate> Routes;  // "routes"
};

// ---- BGP-LS ----

struct BGPLSSRCapabilityUpdate {
  std::uint8_t Flags = 0;                 // "flags", omitted when 0
  std::vector<SIDLabelRangeEvent> SRGB;   // "srgb", omitted when empty
  std::vector<SIDLabelRangeEvent> SRLB;   // "srlb", omitted when empty
  std::vector<std::int64_t> Algorithms;   // "algorithms", omitted when empty
  std::optional<std::uint8_t> NodeMSD;    // "node_msd", null when absent
};

struct BGPLSAdjSIDUpdate {
  std::uint32_t SID = 0;   // "sid"
  std::uint8_t Flags = 0;  // "flags"
  std::uint8_t Weight = 0; // "weight"
  Bytes NeighborID;        // "neighbor_id", base64, omitted when empty
};

struct BGPLSPrefixSIDUpdate {
  std::uint32_t SID = 0;       // "sid"
  std::uint8_t Flags = 0;      // "flags"
  std::uint8_t Algorithm = 0;  // "algorithm"
};

struct BGPLSObjectUpdate {
  Json SRv6;                  // "srv6", embedded JSON, omitted when null
  std::uint32_t PathID = 0;   // "path_id", omitted when 0
  Json Policy;                // "policy", embedded JSON, omitted when null
  std::uint16_t NLRIType = 0;    // "nlri_type"
  std::uint8_t ProtocolID = 0;   // "protocol_id"
  std::uint64_t Identifier = 0;  // "identifier"
  Bytes Raw;                  // "raw", base64
  Bytes KeyHash;              // "key_hash", base64
  bool IsWithdrawn = false;     // "is_withdrawn", omitted when false
  bool Withheld = false;        // "withheld", omitted when false
  bool AttrsDiscarded = false;  // "attrs_discarded", omitted when false
  // Each of the following is omitted when absent.
  std::optional<std::int64_t> MTID;              // "mt_id"
  std::optional<std::int64_t> LocalASN;          // "local_asn"
  std::optional<Bytes> LocalIGPRouterID;         // "local_igp_router_id", base64
  std::optional<std::string> LocalRouterKind;    // "local_router_kind"
  std::optional<std::int64_t> OSPFAreaID;        // "ospf_area_id"
  std::optional<std::string> NodeName;           // "node_name"
  std::optional<Bytes> ISISArea;                 // "isis_area", base64
  std::optional<std::string> IPv4RouterID;       // "ipv4_router_id"
  std::optional<std::int64_t> NodeFlags;         // "node_flags"
  std::optional<std::int64_t> RemoteASN;         // "remote_asn"
  std::optional<Bytes> RemoteIGPRouterID;        // "remote_igp_router_id", base64
  std::optional<std::string> RemoteRouterKind;   // "remote_router_kind"
  std::optional<std::string> IfaceAddr;          // "iface_addr"
  std::optional<std::string> NeighborAddr;       // "neighbor_addr"
  std::optional<std::int64_t> LinkLocalID;       // "link_local_id"
  std::optional<std::int64_t> LinkRemoteID;      // "link_remote_id"
  std::optional<std::int64_t> IGPMetric;         // "igp_metric"
  std::optional<std::int64_t> TEMetric;          // "te_metric"
  std::optional<double> MaxBandwidthBps;         // "max_bandwidth_bps"
  std::optional<std::int64_t> AdminGroup;        // "admin_group"
  std::optional<std::string> Prefix;             // "prefix"
  std::optional<std::int64_t> OSPFRouteType;     // "ospf_route_type"
  std::optional<std::int64_t> PrefixMetric;      // "prefix_metric"
  std::optional<bool> UpDown;                    // "updown"
  std::optional<BGPLSSRCapabilityUpdate> SRCapability;  // "sr_capability"
  std::vector<BGPLSAdjSIDUpdate> SRAdjSIDs;             // "sr_adj_sids", omitted when empty
  std::vector<BGPLSPrefixSIDUpdate> SRPrefixSIDs;       // "sr_prefix_sids", omitted when empty
};

// One batch of BGP-LS objects, or an object-less marker, from one reporter: a BMP
// session (TargetID) or a BGP-LS peer (PeerID).
struct BGPLSObjectBatch {
  std::string PolicySource;      // "policy_source", omitted when empty
  std::string PolicyPeer;        // "policy_peer", omitted when empty
  bool PolicyPeerEnded = false;  // "policy_peer_ended", omitted when false
  std::string Type;              // "type"
  Time Timestamp{};              // "timestamp"
  std::string Network;           // "network"
  std::uint32_t ASN = 0;         // "asn"
  std::string RouterIP;          // "router_ip"
  std::string TargetID;          // "target_id", omitted when empty
  std::string PeerID;            // "peer_id", omitted when empty
  bool Exceeded = false;         // "exceeded", omitted when false
  std::string RefusalReason;     // "refusal_reason", omitted when empty
  std::int64_t SessionStart = 0; // "session_start", Unix ns, omitted when 0
  bool DumpComplete = false;     // "dump_complete", omitted when false
  bool DumpTimedOut = false;     // "dump_timed_out", omitted when false
  bool SessionEnded = false;     // "session_ended", omitted when false
  std::vector<BGPLSObjectUpdate> Objects;  // "objects", never omitted ([] when none)
};

// "lantix.bgpls.ingest.ready": the engine's BGP-LS subscriptions are in place.
struct BGPLSIngestReadyEvent {
  std::int64_t ReadyAt = 0;  // "ready_at", Unix ns
};

// ---- "lantix.bgp.diff" ----

struct BGPPeerChange {
  std::string Action;                 // "action"
  std::string PeerIP;                 // "peer_ip"
  std::uint32_t PeerAS = 0;           // "peer_as"
  std::string State;                  // "state"
  std::int64_t PrefixCountChange = 0; // "prefix_count_change", omitted when 0
};

struct BGPDiffEvent {
  std::string Type;      // "type"
  Time Timestamp{};      // "timestamp"
  std::string DeviceID;  // "device_id"
  std::vector<BGPPeerChange> Changes;  // "changes"
};

// Standard base64 with padding, the form byte fields take on the bus.
using lantix::DecodeBase64;
using lantix::EncodeBase64;

void to_json(Json& j, const BGPRIBUpdate& v);
void from_json(const Json& j, BGPRIBUpdate& v);
void to_json(Json& j, const BGPRIBUpdateBatch& v);
void from_json(const Json& j, BGPRIBUpdateBatch& v);
void to_json(Json& j, const BGPPeerStateEvent& v);
void from_json(const Json& j, BGPPeerStateEvent& v);
void to_json(Json& j, const BGPRIBSyncEvent& v);
void from_json(const Json& j, BGPRIBSyncEvent& v);
void to_json(Json& j, const BGPStatsEvent& v);
void from_json(const Json& j, BGPStatsEvent& v);
void to_json(Json& j, const SRv6ServiceEvent& v);
void from_json(const Json& j, SRv6ServiceEvent& v);
void to_json(Json& j, const EVPNRouteUpdate& v);
void from_json(const Json& j, EVPNRouteUpdate& v);
void to_json(Json& j, const EVPNRouteBatch& v);
void from_json(const Json& j, EVPNRouteBatch& v);
void to_json(Json& j, const BGPLSSRCapabilityUpdate& v);
void from_json(const Json& j, BGPLSSRCapabilityUpdate& v);
void to_json(Json& j, const BGPLSAdjSIDUpdate& v);
void from_json(const Json& j, BGPLSAdjSIDUpdate& v);
void to_json(Json& j, const BGPLSPrefixSIDUpdate& v);
void from_json(const Json& j, BGPLSPrefixSIDUpdate& v);
void to_json(Json& j, const BGPLSObjectUpdate& v);
void from_json(const Json& j, BGPLSObjectUpdate& v);
void to_json(Json& j, const BGPLSObjectBatch& v);
void from_json(const Json& j, BGPLSObjectBatch& v);
void to_json(Json& j, const BGPLSIngestReadyEvent& v);
void from_json(const Json& j, BGPLSIngestReadyEvent& v);
void to_json(Json& j, const BGPPeerChange& v);
void from_json(const Json& j, BGPPeerChange& v);
void to_json(Json& j, const BGPDiffEvent& v);
void from_json(const Json& j, BGPDiffEvent& v);

}  // namespace lantix::bus
