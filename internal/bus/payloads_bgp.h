// Bus payloads of the BGP family, published by the BMP server (and the BGP-LS
// speaker) per monitored router on "lantix.{bgp.rib,bgp.peer,bgp.sync,bgp.stats,
// evpn.rib,bgpls.rib}.<network>.<AS>.<router>", plus the engine's per-device BGP
// diff and its BGP-LS readiness signal.
//
// Encoding and decoding follow the rules of payloads_events.h. Byte fields travel
// as standard base64 text with padding; "embedded JSON" fields carry any JSON
// value and are left out when null.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/time.h"
#include "internal/bus/payloads_topology.h"

namespace lantix::bus {

using Json = nlohmann::ordered_json;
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

// The BGP-LS payloads hold embedded JSON values, so they live in payloads_bgpls.h,
// which brings the JSON library in; here they are only named.
struct BGPLSSRCapabilityUpdate;
struct BGPLSAdjSIDUpdate;
struct BGPLSPrefixSIDUpdate;
struct BGPLSObjectUpdate;
struct BGPLSObjectBatch;
struct BGPLSIngestReadyEvent;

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
void to_json(Json& j, const BGPPeerChange& v);
void from_json(const Json& j, BGPPeerChange& v);
void to_json(Json& j, const BGPDiffEvent& v);
void from_json(const Json& j, BGPDiffEvent& v);

}  // namespace lantix::bus
