/*
 * Gives the BGP records their JSON form and computes the hashes that tell whether a path has
 * changed enough for a new history interval. The to_json overloads are found by nlohmann/json
 * through the namespace of their argument, and each builds its object from scratch in the order of
 * its statements. The two hash functions feed chosen fields one after another into a ChangeHash,
 * which lives for one expression. Nothing here touches the database or keeps state between calls.
 */
#include "internal/store/bgp.h"

#include <array>
#include <charconv>

#include "internal/base/fnv.h"
#include "internal/store/json_internal.h"

namespace lantix::store {

// The comparison is exact, so "IPv4" or an empty text is refused. A family added here becomes one
// that callers go on to write, so the storage has to accept it as well.
bool BGPAddressFamilyStored(std::string_view af) {
  static constexpr std::array<std::string_view, 6> kStored = {"ipv4",  "ipv6",       "vpnv4",
                                                              "vpnv6", "l2vpn-evpn", "link-state"};
  for (auto s : kStored)
    if (s == af) return true;
  return false;
}

namespace {

// Each field is its bytes and one zero byte; an absent field only the zero byte.
class ChangeHash {
 public:
  // The zero byte keeps neighbouring fields apart: without it "a" followed by "bc" would feed the
  // same bytes as "ab" followed by "c".
  ChangeHash& Text(std::string_view s) {
    h_.Bytes(s).Byte(0);
    return *this;
  }
  // Hashes the decimal text, so the width of the integer type makes no difference: 100 as int32_t
  // and as int64_t give the same bytes. A 64-bit value takes at most 20 characters, sign included,
  // so the buffer is large enough and ec needs no check.
  template <typename T>
  ChangeHash& Int(T v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return Text(std::string_view(buf, static_cast<size_t>(end - buf)));
  }
  // The branch is picked at compile time because std::to_chars takes no string. A present 0 feeds
  // the digit and the zero byte and so differs from an absent number, while a present empty text
  // feeds the same single byte as an absent one.
  template <typename T>
  ChangeHash& Opt(const std::optional<T>& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      return v ? Text(*v) : Absent();
    } else {
      return v ? Int(*v) : Absent();
    }
  }
  ChangeHash& Absent() {
    h_.Byte(0);
    return *this;
  }
  uint64_t Sum() const { return h_.Sum(); }

 private:
  FNV1a64Hasher h_;
};

}  // namespace

using detail::Json;
using detail::PutOmitEmpty;

// Starting from a fresh object drops whatever j held before. Fields assigned directly appear even
// when they are 0, false or empty; those passed to PutOmitEmpty may be missing, so a reader must
// not count on their keys.
void to_json(Json& j, const BMPTarget& v) {
  j = Json::object();
  j["id"] = v.ID;
  PutOmitEmpty(j, "device_id", v.DeviceID);
  j["name"] = v.Name;
  PutOmitEmpty(j, "description", v.Description);
  PutOmitEmpty(j, "sys_name", v.SysName);
  j["router_ip"] = v.RouterIP;
  j["as_id"] = v.ASID;
  j["routing_domain_id"] = v.RoutingDomainID;
  PutOmitEmpty(j, "protocol_instance_id", v.ProtocolInstanceID);
  j["state"] = v.State;
  j["rib_mode"] = v.RIBMode;
  j["history_mode"] = v.HistoryMode;
  PutOmitEmpty(j, "history_prefix_filter", v.HistoryPrefixFilter);
  j["enabled"] = v.Enabled;
  PutOmitEmpty(j, "last_connected", v.LastConnected);
  // Written only when true, so a missing key means false; the other flags of a target are written
  // either way.
  if (v.ExporterPrependsLocalAS) j["exporter_prepends_local_as"] = true;
  PutOmitEmpty(j, "last_error", v.LastError);
  j["consecutive_failures"] = v.ConsecutiveFailures;
  j["max_prefixes"] = v.MaxPrefixes;
  j["max_evpn_routes"] = v.MaxEVPNRoutes;
  j["bgpls_enabled"] = v.BGPLSEnabled;
  j["max_bgpls_nlri"] = v.MaxBGPLSNLRI;
  j["bgpls_exceeded"] = v.BGPLSExceeded;
  PutOmitEmpty(j, "bgpls_refusal_reason", v.BGPLSRefusalReason);
  j["bgpls_dump_session"] = v.BGPLSDumpSession;
  j["bgpls_strict_eor"] = v.BGPLSStrictEOR;
  j["bgpls_completion_inferred"] = v.BGPLSCompletionInferred;
  PutOmitEmpty(j, "bgpls_completion_af", v.BGPLSCompletionAF);
  PutOmitEmpty(j, "bgpls_completion_at", v.BGPLSCompletionAt);
  j["bgpls_completion_session"] = v.BGPLSCompletionSession;
  j["max_initial_dump_seconds"] = v.MaxInitialDumpSeconds;
  j["stats_prefixes_ipv4"] = v.StatsPrefixesIPv4;
  j["stats_prefixes_ipv6"] = v.StatsPrefixesIPv6;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  PutOmitEmpty(j, "device_hostname", v.DeviceHostname);
  PutOmitEmpty(j, "as_name", v.ASName);
  PutOmitEmpty(j, "rd_name", v.RDName);
}

// peer_as is assigned directly and appears even at 0, whereas local_as is optional in the struct
// and has no key when absent.
void to_json(Json& j, const BGPPeer& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["device_id"] = v.DeviceID;
  j["as_id"] = v.ASID;
  j["peer_ip"] = v.PeerIP;
  j["peer_as"] = v.PeerAS;
  PutOmitEmpty(j, "local_ip", v.LocalIP);
  PutOmitEmpty(j, "local_as", v.LocalAS);
  j["peer_type"] = v.PeerType;
  j["address_family"] = v.AddressFamily;
  j["state"] = v.State;
  PutOmitEmpty(j, "prefixes_received", v.PrefixesReceived);
  PutOmitEmpty(j, "peer_router_id", v.PeerRouterID);
  PutOmitEmpty(j, "peer_bgp_id", v.PeerBGPID);
  j["add_paths_negotiated"] = v.AddPathsNegotiated;
  j["send_community"] = v.SendCommunity;
  PutOmitEmpty(j, "hold_time", v.HoldTime);
  PutOmitEmpty(j, "keepalive_interval", v.KeepaliveInterval);
  PutOmitEmpty(j, "last_notification_code", v.LastNotificationCode);
  PutOmitEmpty(j, "last_notification_subcode", v.LastNotificationSubcode);
  PutOmitEmpty(j, "bmp_target_id", v.BMPTargetID);
  PutOmitEmpty(j, "source", v.Source);
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  PutOmitEmpty(j, "device_hostname", v.DeviceHostname);
  PutOmitEmpty(j, "peer_hostname", v.PeerHostname);
}

// nlohmann/json makes an object of a braced list only when each element is a pair that starts with
// a string; one element of another shape would turn the whole into an array.
void to_json(Json& j, const BGPPeerStats& v) {
  j = Json{{"total", v.Total}, {"up", v.Up}, {"unique_peers", v.UniquePeers}};
}

// med is a plain number, so 0 is written, while an absent local_pref leaves no key: the two cases
// stay distinguishable for a reader.
void to_json(Json& j, const BGPBestPath& v) {
  j = Json::object();
  j["as_id"] = v.ASID;
  j["routing_domain_id"] = v.RoutingDomainID;
  j["prefix"] = v.Prefix;
  j["device_id"] = v.DeviceID;
  j["next_hop"] = v.NextHop;
  PutOmitEmpty(j, "next_hop_device_id", v.NextHopDeviceID);
  PutOmitEmpty(j, "origin_as", v.OriginAS);
  j["as_path"] = v.ASPath;
  PutOmitEmpty(j, "local_pref", v.LocalPref);
  j["med"] = v.MED;
  PutOmitEmpty(j, "communities", v.Communities);
  PutOmitEmpty(j, "source_peer_id", v.SourcePeerID);
  PutOmitEmpty(j, "source_peer_type", v.SourcePeerType);
  PutOmitEmpty(j, "igp_metric", v.IGPMetric);
  j["source"] = v.Source;
  j["ecmp_count"] = v.ECMPCount;
  PutOmitEmpty(j, "deciding_step", v.DecidingStep);
  j["path_count"] = v.PathCount;
  j["updated_at"] = v.UpdatedAt;
  PutOmitEmpty(j, "device_hostname", v.DeviceHostname);
}

void to_json(Json& j, const BGPRouteStats& v) { j = Json{{"total", v.Total}, {"unique_prefixes", v.UniquePrefixes}}; }

void to_json(Json& j, const BGPSummary& v) {
  j = Json{{"peer_count", v.PeerCount}, {"peers_up", v.PeersUp}, {"peers_down", v.PeersDown},
           {"prefixes_ipv4", v.PrefixesIPv4}, {"prefixes_ipv6", v.PrefixesIPv6}};
}

void to_json(Json& j, const BGPNextHopMapping& v) { j = Json{{"next_hop", v.NextHop}, {"device_id", v.DeviceID}}; }

// The peer's address, AS, router ID and type are filled by reads only, so an entry built for
// writing has no keys for them. Here peer_as is left out when 0, unlike in the form of BGPPeer.
void to_json(Json& j, const BGPRIBEntry& v) {
  j = Json::object();
  j["peer_id"] = v.PeerID;
  j["prefix"] = v.Prefix;
  j["path_id"] = v.PathID;
  j["next_hop"] = v.NextHop;
  j["as_path"] = v.ASPath;
  j["as_path_len"] = v.ASPathLen;
  j["origin"] = v.Origin;
  PutOmitEmpty(j, "local_pref", v.LocalPref);
  j["med"] = v.MED;
  PutOmitEmpty(j, "communities", v.Communities);
  PutOmitEmpty(j, "ext_communities", v.ExtCommunities);
  PutOmitEmpty(j, "large_communities", v.LargeCommunities);
  j["is_best"] = v.IsBest;
  PutOmitEmpty(j, "origin_as", v.OriginAS);
  PutOmitEmpty(j, "igp_metric", v.IGPMetric);
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
  PutOmitEmpty(j, "peer_ip", v.PeerIP);
  PutOmitEmpty(j, "peer_as", v.PeerAS);
  PutOmitEmpty(j, "peer_router_id", v.PeerRouterID);
  PutOmitEmpty(j, "peer_type", v.PeerType);
  PutOmitEmpty(j, "roa_status", v.ROAStatus);
}

void to_json(Json& j, const BGPPeerStatSample& v) {
  j = Json{{"peer_id", v.PeerID},
           {"t", v.RecordedAt},
           {"prefixes_rejected", v.PrefixesRejected},
           {"as_path_loops", v.ASPathLoops},
           {"adj_rib_in", v.AdjRIBIn},
           {"loc_rib", v.LocRIB}};
}

// An episode without an end has no ended_at key, which is how a reader tells that it is still
// open.
void to_json(Json& j, const BGPHistorySuppression& v) {
  j = Json::object();
  j["bmp_target_id"] = v.BMPTargetID;
  j["kind"] = v.Kind;
  j["started_at"] = v.StartedAt;
  PutOmitEmpty(j, "ended_at", v.EndedAt);
  j["suppressed_rows"] = v.SuppressedRows;
}

// Leaves out the identity (AS, routing domain, prefix, device) and also NextHopDeviceID,
// IGPMetric, DecidingStep and UpdatedAt, so a change in those alone gives the same hash. The order
// of the calls is part of the result: moving or adding a field changes the sums, and they no
// longer match those computed before.
uint64_t bgpBestPathChangeHash(const BGPBestPath& p) {
  // The chained calls return references to this temporary, which lasts until the end of the return
  // expression; Sum() has to be taken within it.
  return ChangeHash()
      .Text(p.NextHop)
      .Opt(p.SourcePeerID)
      .Opt(p.OriginAS)
      .Text(p.ASPath)
      .Opt(p.LocalPref)
      .Int(p.MED)
      .Text(p.Communities)
      .Int(p.ECMPCount)
      .Text(p.Source)
      .Sum();
}

// FirstSeen and LastSeen are not hashed, so a path that is merely received again with the same
// attributes keeps its hash; IGPMetric does not count either. IsBest goes in as text because
// std::to_chars has no usable overload for bool, and a path that gains or loses best status
// therefore hashes differently.
uint64_t bgpRIBEntryChangeHash(const BGPRIBEntry& e) {
  return ChangeHash()
      .Text(e.NextHop)
      .Text(e.ASPath)
      .Int(e.ASPathLen)
      .Text(e.Origin)
      .Opt(e.LocalPref)
      .Int(e.MED)
      .Text(e.Communities)
      .Text(e.ExtCommunities)
      .Text(e.LargeCommunities)
      .Text(e.IsBest ? "1" : "0")
      .Opt(e.OriginAS)
      .Sum();
}

}  // namespace lantix::store
