/*
 * Converts MPLS tunnel records to and from JSON through the two functions that nlohmann::json
 * finds by argument type. Both sides spell the same keys by hand, so a renamed or added field has
 * to be changed in each. The declared type is the ordered JSON variant, so the sequence of
 * assignments is the key order of the output.
 */
#include "internal/store/mpls.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;

void to_json(Json& j, const MPLSTunnel& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["network_id"] = v.NetworkID;
  // Area, head end and tail end are left out when empty; the other fields are written even when
  // empty or 0.
  if (!v.AreaID.empty()) j["area_id"] = v.AreaID;
  j["tunnel_index"] = v.TunnelIndex;
  j["active_instance"] = v.ActiveInstance;
  j["ingress_lsr_id"] = v.IngressLSRID;
  j["egress_lsr_id"] = v.EgressLSRID;
  if (!v.HeadendDeviceID.empty()) j["headend_device_id"] = v.HeadendDeviceID;
  if (!v.TailendDeviceID.empty()) j["tailend_device_id"] = v.TailendDeviceID;
  j["observed_by_device_id"] = v.ObservedByDeviceID;
  j["tunnel_role"] = v.TunnelRole;
  j["name"] = v.Name;
  j["admin_status"] = v.AdminStatus;
  j["oper_status"] = v.OperStatus;
  j["signalling_proto"] = v.SignallingProto;
  j["bandwidth_bps"] = v.BandwidthBps;
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
  j["updated_at"] = v.UpdatedAt;
}

// Text written by to_json may lack area_id, headend_device_id and tailend_device_id, so these
// three keys cannot be assumed present.
void from_json(const Json& j, MPLSTunnel& v) {
  Get(j, "id", v.ID);
  Get(j, "network_id", v.NetworkID);
  Get(j, "area_id", v.AreaID);
  Get(j, "tunnel_index", v.TunnelIndex);
  Get(j, "active_instance", v.ActiveInstance);
  Get(j, "ingress_lsr_id", v.IngressLSRID);
  Get(j, "egress_lsr_id", v.EgressLSRID);
  Get(j, "headend_device_id", v.HeadendDeviceID);
  Get(j, "tailend_device_id", v.TailendDeviceID);
  Get(j, "observed_by_device_id", v.ObservedByDeviceID);
  Get(j, "tunnel_role", v.TunnelRole);
  Get(j, "name", v.Name);
  Get(j, "admin_status", v.AdminStatus);
  Get(j, "oper_status", v.OperStatus);
  Get(j, "signalling_proto", v.SignallingProto);
  Get(j, "bandwidth_bps", v.BandwidthBps);
  Get(j, "first_seen", v.FirstSeen);
  Get(j, "last_seen", v.LastSeen);
  Get(j, "updated_at", v.UpdatedAt);
}

}  // namespace lantix::store
