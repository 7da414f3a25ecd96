/*
 * Turns traffic rows into JSON objects through the to_json overloads that nlohmann/json finds by
 * argument type. Conversion goes one way, from struct to JSON, and keys keep the order in which
 * they are assigned, so moving a line changes the output text.
 */
#include "internal/store/traffic.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Json;
using detail::PutOmitEmpty;

// Direct assignments write their key whatever the value, so an if_index of 0 still appears;
// readings and texts that may be missing go through PutOmitEmpty instead.
void to_json(Json& j, const InterfaceStats& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["interface_id"] = v.InterfaceID;
  j["device_id"] = v.DeviceID;
  j["if_index"] = v.IfIndex;
  j["collected_at"] = v.CollectedAt;
  PutOmitEmpty(j, "in_octets", v.InOctets);
  PutOmitEmpty(j, "out_octets", v.OutOctets);
  PutOmitEmpty(j, "in_ucast_pkts", v.InUcastPkts);
  PutOmitEmpty(j, "out_ucast_pkts", v.OutUcastPkts);
  PutOmitEmpty(j, "in_errors", v.InErrors);
  PutOmitEmpty(j, "out_errors", v.OutErrors);
  PutOmitEmpty(j, "in_discards", v.InDiscards);
  PutOmitEmpty(j, "out_discards", v.OutDiscards);
  PutOmitEmpty(j, "in_rate_bps", v.InRateBps);
  PutOmitEmpty(j, "out_rate_bps", v.OutRateBps);
  PutOmitEmpty(j, "in_pps", v.InPps);
  PutOmitEmpty(j, "out_pps", v.OutPps);
  PutOmitEmpty(j, "utilization_pct", v.UtilizationPct);
  PutOmitEmpty(j, "if_name", v.IfName);
  PutOmitEmpty(j, "speed_mbps", v.SpeedMbps);
  PutOmitEmpty(j, "bgp_peer_ip", v.BGPPeerIP);
  PutOmitEmpty(j, "bgp_peer_as", v.BGPPeerAS);
  PutOmitEmpty(j, "bgp_peer_type", v.BGPPeerType);
  PutOmitEmpty(j, "bgp_peer_hostname", v.BGPPeerHostname);
  PutOmitEmpty(j, "bgp_peer_state", v.BGPPeerState);
}

void to_json(Json& j, const LinkUtilization& v) {
  j = Json::object();
  j["link_id"] = v.LinkID;
  j["utilization_pct"] = v.UtilizationPct;
  j["source_name"] = v.SourceName;
  j["source_router_id"] = v.SourceRouterID;
  j["target_name"] = v.TargetName;
  j["target_router_id"] = v.TargetRouterID;
}

void to_json(Json& j, const TrafficHistory& v) {
  j = Json::object();
  j["bucket_time"] = v.BucketTime;
  // The four rates keep their keys even without data: an unset rate becomes null, while a measured
  // 0 stays 0. Both branches are wrapped in Json because a number and nullptr have no common type
  // for the conditional.
  j["max_in_bps"] = v.MaxInBps.has_value() ? Json(*v.MaxInBps) : Json(nullptr);
  j["avg_in_bps"] = v.AvgInBps.has_value() ? Json(*v.AvgInBps) : Json(nullptr);
  j["max_out_bps"] = v.MaxOutBps.has_value() ? Json(*v.MaxOutBps) : Json(nullptr);
  j["avg_out_bps"] = v.AvgOutBps.has_value() ? Json(*v.AvgOutBps) : Json(nullptr);
  j["utilization_pct"] = v.UtilizationPct;
  PutOmitEmpty(j, "in_errors_total", v.InErrorsTotal);
  PutOmitEmpty(j, "out_errors_total", v.OutErrorsTotal);
}

}  // namespace lantix::store
