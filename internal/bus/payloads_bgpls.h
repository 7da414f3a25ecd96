// Bus payloads of BGP-LS: the objects a BMP session or a BGP-LS peer reports
// ("lantix.bgpls.rib.<network>.<AS>.<router>"), each with its embedded SRv6 and
// policy JSON, and the engine's readiness signal. Encoding and decoding follow the
// rules of payloads_events.h, as the rest of payloads_bgp.h does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgp.h"

namespace lantix::bus {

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

}  // namespace lantix::bus
