/*
 * Turns the BGP family's structs into JSON objects and back. The JSON library finds each to_json
 * and from_json by argument type, so a batch encodes its elements by plain assignment of the
 * vector. Json keeps keys in insertion order, so the order of statements in a to_json is the order
 * of keys on the wire, and moving a line changes the bytes the golden tests compare. Decoding
 * looks fields up by key; the base64 helpers report bad text by throwing FieldError and put it
 * under the key on the way out.
 */
#include "internal/bus/payloads_bgp.h"

#include <array>

#include "internal/bus/json.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/bus/payloads_events.h"

namespace lantix::bus {

using strict::ExpectObject;
using strict::FieldError;
using strict::Read;


namespace {

// Takes null as empty bytes and otherwise accepts only a string. The new value is assigned after
// decoding has succeeded, so on bad base64 the caller's old bytes are still in place.
void ReadBase64Value(const Json& v, Bytes& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  // Tested before get_ref, which on a value that isn't a string throws the library's own type
  // error, and ReadBase64 catches only FieldError.
  if (!v.is_string()) strict::Mismatch(v, "base64 text");
  auto bytes = DecodeBase64(v.get_ref<const std::string&>());
  if (!bytes) throw FieldError("", bytes.error().message());
  out = std::move(*bytes);
}

// A missing key leaves the bytes as they were, while a key holding null clears them. Decoding into
// a reused struct can therefore keep an old value; start from a fresh one.
void ReadBase64(const Json& j, const char* key, Bytes& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  try {
    ReadBase64Value(*it, out);
  } catch (const FieldError& e) {
    throw e.Under(key);
  }
}

// Keeps three cases apart: a missing key changes nothing, null disengages the optional, and valid
// text gives an engaged one.
void ReadBase64(const Json& j, const char* key, std::optional<Bytes>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // Handled here because the plain overload turns null into empty bytes, which would leave the
  // optional engaged and make PutBase64OmitAbsent write a key for it.
  if (it->is_null()) {
    out.reset();
    return;
  }
  // Decoded into a local first: if the text is bad, the throw leaves the optional as it was. The
  // Bytes argument selects the overload above, so this is no recursion.
  Bytes bytes;
  ReadBase64(j, key, bytes);
  out = std::move(bytes);
}

// Presence decides, not length: an engaged optional with zero bytes still writes the key, with ""
// as its text.
void PutBase64OmitAbsent(Json& j, const char* key, const std::optional<Bytes>& v) {
  if (v) j[key] = EncodeBase64(*v);
}

// The identity every message of a monitored router starts with.
template <typename Event>
void PutRouterHeader(Json& j, const Event& v) {
  // The structs share no base class; the template only needs these five members. Type is written
  // as it stands, so the publisher must set it, or the message carries an empty "type".
  j["type"] = v.Type;
  PutTime(j, "timestamp", v.Timestamp);
  j["network"] = v.Network;
  j["asn"] = v.ASN;
  j["router_ip"] = v.RouterIP;
}

// Copies "type" without comparing it with the type constants, so a caller that cares which message
// it holds has to compare it itself.
template <typename Event>
void ReadRouterHeader(const Json& j, Event& v) {
  Read(j, "type", v.Type);
  Read(j, "timestamp", v.Timestamp);
  Read(j, "network", v.Network);
  Read(j, "asn", v.ASN);
  Read(j, "router_ip", v.RouterIP);
}

}  // namespace

// ---- RIB batches ----

void to_json(Json& j, const BGPRIBUpdate& v) {
  j = Json::object();
  j["peer_ip"] = v.PeerIP;
  j["peer_as"] = v.PeerAS;
  PutOmitEmpty(j, "peer_db_id", v.PeerDBID);
  j["address_family"] = v.AddressFamily;
  j["prefix"] = v.Prefix;
  PutOmitEmpty(j, "path_id", v.PathID);
  PutOmitEmpty(j, "next_hop", v.NextHop);
  PutOmitEmpty(j, "as_path", v.ASPath);
  PutOmitEmpty(j, "as_path_len", v.ASPathLen);
  PutOmitEmpty(j, "origin", v.Origin);
  PutOmitEmpty(j, "local_pref", v.LocalPref);
  // Written even when false because local_pref is dropped at 0: LocalPref 0 with LocalPrefSet true
  // gives no local_pref but "local_pref_set":true, which still tells a preference of 0 from none.
  j["local_pref_set"] = v.LocalPrefSet;
  PutOmitEmpty(j, "med", v.MED);
  PutOmitEmpty(j, "origin_as", v.OriginAS);
  PutOmitEmpty(j, "communities", v.Communities);
  PutOmitEmpty(j, "ext_communities", v.ExtCommunities);
  PutOmitEmpty(j, "large_communities", v.LargeCommunities);
  j["is_withdrawn"] = v.IsWithdrawn;
  PutOmitEmpty(j, "is_loc_rib", v.IsLocRIB);
}

void from_json(const Json& j, BGPRIBUpdate& v) {
  ExpectObject(j);
  Read(j, "peer_ip", v.PeerIP);
  Read(j, "peer_as", v.PeerAS);
  Read(j, "peer_db_id", v.PeerDBID);
  Read(j, "address_family", v.AddressFamily);
  Read(j, "prefix", v.Prefix);
  Read(j, "path_id", v.PathID);
  Read(j, "next_hop", v.NextHop);
  Read(j, "as_path", v.ASPath);
  Read(j, "as_path_len", v.ASPathLen);
  Read(j, "origin", v.Origin);
  Read(j, "local_pref", v.LocalPref);
  Read(j, "local_pref_set", v.LocalPrefSet);
  Read(j, "med", v.MED);
  Read(j, "origin_as", v.OriginAS);
  Read(j, "communities", v.Communities);
  Read(j, "ext_communities", v.ExtCommunities);
  Read(j, "large_communities", v.LargeCommunities);
  Read(j, "is_withdrawn", v.IsWithdrawn);
  Read(j, "is_loc_rib", v.IsLocRIB);
}

void to_json(Json& j, const BGPRIBUpdateBatch& v) {
  j = Json::object();
  PutRouterHeader(j, v);
  j["target_id"] = v.TargetID;
  // An empty batch still writes the key, as []; otherwise the library calls the to_json above once
  // per update.
  j["updates"] = v.Updates;
}

void from_json(const Json& j, BGPRIBUpdateBatch& v) {
  ExpectObject(j);
  ReadRouterHeader(j, v);
  Read(j, "target_id", v.TargetID);
  Read(j, "updates", v.Updates);
}

// ---- peer state, sync, statistics ----

void to_json(Json& j, const BGPPeerStateEvent& v) {
  j = Json::object();
  PutRouterHeader(j, v);
  j["target_id"] = v.TargetID;
  j["peer_ip"] = v.PeerIP;
  j["peer_as"] = v.PeerAS;
  // Exact match with "up"; every other state, the empty one included, takes the short form.
  const bool up = v.State == kBGPPeerStateUp;
  // PutOmitEmpty alone won't do for these keys, as the state also decides. With LocalAS 0, an up
  // event writes "local_as":0 and a down event writes nothing; with LocalAS 65001 both write it.
  if (up || !v.LocalIP.empty()) j["local_ip"] = v.LocalIP;
  if (up || v.LocalAS != 0) j["local_as"] = v.LocalAS;
  j["state"] = v.State;
  if (up || !v.AddressFamilies.empty()) j["address_families"] = v.AddressFamilies;
  if (up || v.AddPathNegotiated) j["add_path_negotiated"] = v.AddPathNegotiated;
  if (up || !v.PeerRouterID.empty()) j["peer_router_id"] = v.PeerRouterID;
  // Not tied to the state: a count of 0 is left out of an up event too.
  PutOmitEmpty(j, "prefixes_received", v.PrefixesReceived);
}

// The state isn't consulted here: the up-only keys are read the same way for both shapes.
void from_json(const Json& j, BGPPeerStateEvent& v) {
  ExpectObject(j);
  ReadRouterHeader(j, v);
  Read(j, "target_id", v.TargetID);
  Read(j, "peer_ip", v.PeerIP);
  Read(j, "peer_as", v.PeerAS);
  Read(j, "local_ip", v.LocalIP);
  Read(j, "local_as", v.LocalAS);
  Read(j, "state", v.State);
  Read(j, "address_families", v.AddressFamilies);
  Read(j, "add_path_negotiated", v.AddPathNegotiated);
  Read(j, "peer_router_id", v.PeerRouterID);
  Read(j, "prefixes_received", v.PrefixesReceived);
}

void to_json(Json& j, const BGPRIBSyncEvent& v) {
  j = Json::object();
  PutRouterHeader(j, v);
  j["target_id"] = v.TargetID;
  j["prefix_count_ipv4"] = v.PrefixCountIPv4;
  j["prefix_count_ipv6"] = v.PrefixCountIPv6;
  // Follows the two counts, which are written even at 0, so an empty table is reported as such.
  PutOmitEmpty(j, "session_start", v.SessionStart);
}

void from_json(const Json& j, BGPRIBSyncEvent& v) {
  ExpectObject(j);
  ReadRouterHeader(j, v);
  Read(j, "target_id", v.TargetID);
  Read(j, "prefix_count_ipv4", v.PrefixCountIPv4);
  Read(j, "prefix_count_ipv6", v.PrefixCountIPv6);
  Read(j, "session_start", v.SessionStart);
}

void to_json(Json& j, const BGPStatsEvent& v) {
  j = Json::object();
  PutRouterHeader(j, v);
  j["target_id"] = v.TargetID;
  j["peer_ip"] = v.PeerIP;
  j["peer_as"] = v.PeerAS;
  j["adj_rib_in"] = v.AdjRIBIn;
  j["loc_rib"] = v.LocRIB;
  j["prefixes_rejected"] = v.PrefixesRejected;
  j["as_path_loops"] = v.ASPathLoops;
  PutOmitEmpty(j, "updates_received", v.UpdatesReceived);
}

void from_json(const Json& j, BGPStatsEvent& v) {
  ExpectObject(j);
  ReadRouterHeader(j, v);
  Read(j, "target_id", v.TargetID);
  Read(j, "peer_ip", v.PeerIP);
  Read(j, "peer_as", v.PeerAS);
  Read(j, "adj_rib_in", v.AdjRIBIn);
  Read(j, "loc_rib", v.LocRIB);
  Read(j, "prefixes_rejected", v.PrefixesRejected);
  Read(j, "as_path_loops", v.ASPathLoops);
  Read(j, "updates_received", v.UpdatesReceived);
}

// ---- EVPN ----

void to_json(Json& j, const SRv6ServiceEvent& v) {
  j = Json::object();
  PutOmitEmpty(j, "sid", v.SID);
  PutOmitEmpty(j, "base_sid", v.BaseSID);
  j["behavior"] = v.Behavior;
  j["service_type"] = v.ServiceType;
  j["raw_label"] = v.RawLabel;
  j["status"] = v.Status;
  PutOmitEmpty(j, "reason", v.Reason);
}

void from_json(const Json& j, SRv6ServiceEvent& v) {
  ExpectObject(j);
  Read(j, "sid", v.SID);
  Read(j, "base_sid", v.BaseSID);
  Read(j, "behavior", v.Behavior);
  Read(j, "service_type", v.ServiceType);
  Read(j, "raw_label", v.RawLabel);
  Read(j, "status", v.Status);
  Read(j, "reason", v.Reason);
}

void to_json(Json& j, const EVPNRouteUpdate& v) {
  j = Json::object();
  PutOmitEmpty(j, "srv6_services", v.SRv6Services);
  j["peer_ip"] = v.PeerIP;
  j["peer_as"] = v.PeerAS;
  j["route_type"] = v.RouteType;
  j["rd"] = v.RD;
  PutOmitEmpty(j, "esi", v.ESI);
  PutOmitEmpty(j, "ethernet_tag", v.EthernetTag);
  PutOmitEmpty(j, "mac", v.MAC);
  PutOmitEmpty(j, "ip", v.IP);
  PutOmitEmpty(j, "ip_prefix_len", v.IPPrefixLen);
  PutOmitEmpty(j, "next_hop", v.NextHop);
  PutOmitEmpty(j, "vni_or_label", v.VNIOrLabel);
  PutOmitEmpty(j, "label2", v.Label2);
  PutOmitEmpty(j, "encap", v.Encap);
  PutOmitEmpty(j, "rts", v.RTs);
  // Sequence 0 is dropped, so mobility_set is what shows that it was given: MobilitySeq 0 with
  // MobilitySet true writes only "mobility_set":true of the pair.
  PutOmitEmpty(j, "mobility_seq", v.MobilitySeq);
  PutOmitEmpty(j, "mobility_set", v.MobilitySet);
  PutOmitEmpty(j, "mobility_sticky", v.MobilitySticky);
  j["is_withdrawn"] = v.IsWithdrawn;
  PutOmitEmpty(j, "is_loc_rib", v.IsLocRIB);
}

void from_json(const Json& j, EVPNRouteUpdate& v) {
  ExpectObject(j);
  Read(j, "srv6_services", v.SRv6Services);
  Read(j, "peer_ip", v.PeerIP);
  Read(j, "peer_as", v.PeerAS);
  Read(j, "route_type", v.RouteType);
  Read(j, "rd", v.RD);
  Read(j, "esi", v.ESI);
  Read(j, "ethernet_tag", v.EthernetTag);
  Read(j, "mac", v.MAC);
  Read(j, "ip", v.IP);
  Read(j, "ip_prefix_len", v.IPPrefixLen);
  Read(j, "next_hop", v.NextHop);
  Read(j, "vni_or_label", v.VNIOrLabel);
  Read(j, "label2", v.Label2);
  Read(j, "encap", v.Encap);
  Read(j, "rts", v.RTs);
  Read(j, "mobility_seq", v.MobilitySeq);
  Read(j, "mobility_set", v.MobilitySet);
  Read(j, "mobility_sticky", v.MobilitySticky);
  Read(j, "is_withdrawn", v.IsWithdrawn);
  Read(j, "is_loc_rib", v.IsLocRIB);
}

void to_json(Json& j, const EVPNRouteBatch& v) {
  j = Json::object();
  PutRouterHeader(j, v);
  j["target_id"] = v.TargetID;
  PutOmitEmpty(j, "truncated", v.Truncated);
  PutOmitEmpty(j, "session_start", v.SessionStart);
  j["routes"] = v.Routes;
}

void from_json(const Json& j, EVPNRouteBatch& v) {
  ExpectObject(j);
  ReadRouterHeader(j, v);
  Read(j, "target_id", v.TargetID);
  Read(j, "truncated", v.Truncated);
  Read(j, "session_start", v.SessionStart);
  Read(j, "routes", v.Routes);
}

// ---- BGP-LS ----

void to_json(Json& j, const BGPLSSRCapabilityUpdate& v) {
  j = Json::object();
  PutOmitEmpty(j, "flags", v.Flags);
  PutOmitEmpty(j, "srgb", v.SRGB);
  PutOmitEmpty(j, "srlb", v.SRLB);
  PutOmitEmpty(j, "algorithms", v.Algorithms);
  // The one key here that is written whatever its value, so a capability with nothing set still
  // encodes as an object holding node_msd.
  j["node_msd"] = v.NodeMSD;
}

void from_json(const Json& j, BGPLSSRCapabilityUpdate& v) {
  ExpectObject(j);
  Read(j, "flags", v.Flags);
  Read(j, "srgb", v.SRGB);
  Read(j, "srlb", v.SRLB);
  Read(j, "algorithms", v.Algorithms);
  Read(j, "node_msd", v.NodeMSD);
}

void to_json(Json& j, const BGPLSAdjSIDUpdate& v) {
  j = Json::object();
  j["sid"] = v.SID;
  j["flags"] = v.Flags;
  j["weight"] = v.Weight;
  // Encoded by hand because the library would turn a byte vector into an array of numbers: the
  // bytes 1 and 2 become "AQI=" here instead of [1,2]. No bytes means no key.
  if (!v.NeighborID.empty()) j["neighbor_id"] = EncodeBase64(v.NeighborID);
}

void from_json(const Json& j, BGPLSAdjSIDUpdate& v) {
  // Needed before the lookups: find on a JSON value that isn't an object returns end(), so
  // ReadBase64 would take an array for an object with the key missing.
  ExpectObject(j);
  Read(j, "sid", v.SID);
  Read(j, "flags", v.Flags);
  Read(j, "weight", v.Weight);
  // Null and a missing key both end as empty bytes in a fresh struct, and to_json then leaves the
  // key out, so null does not survive a round trip.
  ReadBase64(j, "neighbor_id", v.NeighborID);
}

void to_json(Json& j, const BGPLSPrefixSIDUpdate& v) {
  j = Json::object();
  j["sid"] = v.SID;
  j["flags"] = v.Flags;
  j["algorithm"] = v.Algorithm;
}

void from_json(const Json& j, BGPLSPrefixSIDUpdate& v) {
  ExpectObject(j);
  Read(j, "sid", v.SID);
  Read(j, "flags", v.Flags);
  Read(j, "algorithm", v.Algorithm);
}

void to_json(Json& j, const BGPLSObjectUpdate& v) {
  j = Json::object();
  // The test is for null, not for emptiness, so an embedded {} is still written.
  if (!v.SRv6.is_null()) j["srv6"] = v.SRv6;
  PutOmitEmpty(j, "path_id", v.PathID);
  if (!v.Policy.is_null()) j["policy"] = v.Policy;
  j["nlri_type"] = v.NLRIType;
  j["protocol_id"] = v.ProtocolID;
  j["identifier"] = v.Identifier;
  // Both byte keys are written even when empty, as "", unlike the optional ones further down.
  j["raw"] = EncodeBase64(v.Raw);
  j["key_hash"] = EncodeBase64(v.KeyHash);
  // Dropped when false here, whereas the RIB and EVPN routes always write is_withdrawn; a consumer
  // must take a missing key as not withdrawn.
  PutOmitEmpty(j, "is_withdrawn", v.IsWithdrawn);
  PutOmitEmpty(j, "withheld", v.Withheld);
  PutOmitEmpty(j, "attrs_discarded", v.AttrsDiscarded);
  PutOmitEmpty(j, "mt_id", v.MTID);
  PutOmitEmpty(j, "local_asn", v.LocalASN);
  PutBase64OmitAbsent(j, "local_igp_router_id", v.LocalIGPRouterID);
  PutOmitEmpty(j, "local_router_kind", v.LocalRouterKind);
  PutOmitEmpty(j, "ospf_area_id", v.OSPFAreaID);
  PutOmitEmpty(j, "node_name", v.NodeName);
  PutBase64OmitAbsent(j, "isis_area", v.ISISArea);
  PutOmitEmpty(j, "ipv4_router_id", v.IPv4RouterID);
  PutOmitEmpty(j, "node_flags", v.NodeFlags);
  PutOmitEmpty(j, "remote_asn", v.RemoteASN);
  PutBase64OmitAbsent(j, "remote_igp_router_id", v.RemoteIGPRouterID);
  PutOmitEmpty(j, "remote_router_kind", v.RemoteRouterKind);
  PutOmitEmpty(j, "iface_addr", v.IfaceAddr);
  PutOmitEmpty(j, "neighbor_addr", v.NeighborAddr);
  PutOmitEmpty(j, "link_local_id", v.LinkLocalID);
  PutOmitEmpty(j, "link_remote_id", v.LinkRemoteID);
  PutOmitEmpty(j, "igp_metric", v.IGPMetric);
  PutOmitEmpty(j, "te_metric", v.TEMetric);
  PutOmitEmpty(j, "max_bandwidth_bps", v.MaxBandwidthBps);
  PutOmitEmpty(j, "admin_group", v.AdminGroup);
  PutOmitEmpty(j, "prefix", v.Prefix);
  PutOmitEmpty(j, "ospf_route_type", v.OSPFRouteType);
  PutOmitEmpty(j, "prefix_metric", v.PrefixMetric);
  PutOmitEmpty(j, "updown", v.UpDown);
  PutOmitEmpty(j, "sr_capability", v.SRCapability);
  PutOmitEmpty(j, "sr_adj_sids", v.SRAdjSIDs);
  PutOmitEmpty(j, "sr_prefix_sids", v.SRPrefixSIDs);
}

void from_json(const Json& j, BGPLSObjectUpdate& v) {
  ExpectObject(j);
  Read(j, "srv6", v.SRv6);
  Read(j, "path_id", v.PathID);
  Read(j, "policy", v.Policy);
  Read(j, "nlri_type", v.NLRIType);
  Read(j, "protocol_id", v.ProtocolID);
  Read(j, "identifier", v.Identifier);
  ReadBase64(j, "raw", v.Raw);
  ReadBase64(j, "key_hash", v.KeyHash);
  Read(j, "is_withdrawn", v.IsWithdrawn);
  Read(j, "withheld", v.Withheld);
  Read(j, "attrs_discarded", v.AttrsDiscarded);
  Read(j, "mt_id", v.MTID);
  Read(j, "local_asn", v.LocalASN);
  ReadBase64(j, "local_igp_router_id", v.LocalIGPRouterID);
  Read(j, "local_router_kind", v.LocalRouterKind);
  Read(j, "ospf_area_id", v.OSPFAreaID);
  Read(j, "node_name", v.NodeName);
  ReadBase64(j, "isis_area", v.ISISArea);
  Read(j, "ipv4_router_id", v.IPv4RouterID);
  Read(j, "node_flags", v.NodeFlags);
  Read(j, "remote_asn", v.RemoteASN);
  ReadBase64(j, "remote_igp_router_id", v.RemoteIGPRouterID);
  Read(j, "remote_router_kind", v.RemoteRouterKind);
  Read(j, "iface_addr", v.IfaceAddr);
  Read(j, "neighbor_addr", v.NeighborAddr);
  Read(j, "link_local_id", v.LinkLocalID);
  Read(j, "link_remote_id", v.LinkRemoteID);
  Read(j, "igp_metric", v.IGPMetric);
  Read(j, "te_metric", v.TEMetric);
  Read(j, "max_bandwidth_bps", v.MaxBandwidthBps);
  Read(j, "admin_group", v.AdminGroup);
  Read(j, "prefix", v.Prefix);
  Read(j, "ospf_route_type", v.OSPFRouteType);
  Read(j, "prefix_metric", v.PrefixMetric);
  Read(j, "updown", v.UpDown);
  Read(j, "sr_capability", v.SRCapability);
  Read(j, "sr_adj_sids", v.SRAdjSIDs);
  Read(j, "sr_prefix_sids", v.SRPrefixSIDs);
}

void to_json(Json& j, const BGPLSObjectBatch& v) {
  j = Json::object();
  // These three come ahead of the router header, so "type" isn't the first key when one of them is
  // set.
  PutOmitEmpty(j, "policy_source", v.PolicySource);
  PutOmitEmpty(j, "policy_peer", v.PolicyPeer);
  PutOmitEmpty(j, "policy_peer_ended", v.PolicyPeerEnded);
  PutRouterHeader(j, v);
  // Left out when empty, while the other messages with a router header write the key even then.
  PutOmitEmpty(j, "target_id", v.TargetID);
  PutOmitEmpty(j, "peer_id", v.PeerID);
  PutOmitEmpty(j, "exceeded", v.Exceeded);
  PutOmitEmpty(j, "refusal_reason", v.RefusalReason);
  PutOmitEmpty(j, "session_start", v.SessionStart);
  PutOmitEmpty(j, "dump_complete", v.DumpComplete);
  PutOmitEmpty(j, "dump_timed_out", v.DumpTimedOut);
  PutOmitEmpty(j, "session_ended", v.SessionEnded);
  j["objects"] = v.Objects;
}

void from_json(const Json& j, BGPLSObjectBatch& v) {
  ExpectObject(j);
  Read(j, "policy_source", v.PolicySource);
  Read(j, "policy_peer", v.PolicyPeer);
  Read(j, "policy_peer_ended", v.PolicyPeerEnded);
  ReadRouterHeader(j, v);
  Read(j, "target_id", v.TargetID);
  Read(j, "peer_id", v.PeerID);
  Read(j, "exceeded", v.Exceeded);
  Read(j, "refusal_reason", v.RefusalReason);
  Read(j, "session_start", v.SessionStart);
  Read(j, "dump_complete", v.DumpComplete);
  Read(j, "dump_timed_out", v.DumpTimedOut);
  Read(j, "session_ended", v.SessionEnded);
  Read(j, "objects", v.Objects);
}

void to_json(Json& j, const BGPLSIngestReadyEvent& v) {
  j = Json::object();
  // No router header, type or timestamp key: this message carries a single value, written in the
  // JSON form of its own type.
  j["ready_at"] = v.ReadyAt;
}

void from_json(const Json& j, BGPLSIngestReadyEvent& v) {
  ExpectObject(j);
  Read(j, "ready_at", v.ReadyAt);
}

// ---- BGP diff ----

void to_json(Json& j, const BGPPeerChange& v) {
  j = Json::object();
  j["action"] = v.Action;
  j["peer_ip"] = v.PeerIP;
  j["peer_as"] = v.PeerAS;
  j["state"] = v.State;
  // A change of 0 is left out, so a reader must take a missing key as no change in the count.
  PutOmitEmpty(j, "prefix_count_change", v.PrefixCountChange);
}

void from_json(const Json& j, BGPPeerChange& v) {
  ExpectObject(j);
  Read(j, "action", v.Action);
  Read(j, "peer_ip", v.PeerIP);
  Read(j, "peer_as", v.PeerAS);
  Read(j, "state", v.State);
  Read(j, "prefix_count_change", v.PrefixCountChange);
}

// Doesn't use PutRouterHeader: the diff names a device_id and has no network, asn or router_ip, so
// the template would not compile for it.
void to_json(Json& j, const BGPDiffEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  PutTime(j, "timestamp", v.Timestamp);
  j["device_id"] = v.DeviceID;
  j["changes"] = v.Changes;
}

void from_json(const Json& j, BGPDiffEvent& v) {
  ExpectObject(j);
  Read(j, "type", v.Type);
  Read(j, "timestamp", v.Timestamp);
  Read(j, "device_id", v.DeviceID);
  Read(j, "changes", v.Changes);
}

}  // namespace lantix::bus
