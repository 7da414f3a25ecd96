/*
 * Turns the L3VPN, pseudowire, VPWS and VPLS records into JSON; there is no reading side here.
 * Container records are written by handing their parts to the overloads for sites, endpoints and
 * route targets, so a change to a part shows up in each container that holds it. Optional numbers
 * are dropped only when unset, and some texts when empty. Keys come out in the order they are
 * assigned.
 */
#include "internal/store/mpls_vpn.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Json;

void to_json(Json& j, const MPLSL3VPNRT& v) {
  j = Json::object();
  j["rt_value"] = v.RTValue;
  j["rt_type"] = v.RTType;
  if (!v.AddressFamily.empty()) j["address_family"] = v.AddressFamily;
}

void to_json(Json& j, const MPLSL3VPNVRF& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["network_id"] = v.NetworkID;
  if (!v.AreaID.empty()) j["area_id"] = v.AreaID;
  j["device_id"] = v.DeviceID;
  j["vrf_name"] = v.VRFName;
  j["rd"] = v.RD;
  j["description"] = v.Description;
  j["oper_status"] = v.OperStatus;
  j["admin_status"] = v.AdminStatus;
  j["active_interfaces"] = v.ActiveInterfaces;
  j["associated_interfaces"] = v.AssociatedInterfaces;
  // Tests whether a count is set, not its value: a known count of 0 is written as 0, an unknown
  // one leaves the key out.
  if (v.RouteCount) j["route_count"] = *v.RouteCount;
  // Each element goes through the MPLSL3VPNRT overload above. An empty list drops the key, so a
  // VRF loaded without its route targets looks the same as one that has none.
  if (!v.RouteTargets.empty()) j["route_targets"] = v.RouteTargets;
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
  j["updated_at"] = v.UpdatedAt;
}

void to_json(Json& j, const MPLSL3VPNSite& v) {
  j = Json::object();
  j["device_id"] = v.DeviceID;
  j["vrf_name"] = v.VRFName;
  j["rd"] = v.RD;
  j["role"] = v.Role;
  j["oper_status"] = v.OperStatus;
  if (v.RouteCount) j["route_count"] = *v.RouteCount;
}

void to_json(Json& j, const MPLSL3VPN& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["topology"] = v.Topology;
  // Starting from an explicit array makes an empty list come out as [], where a value never
  // assigned would be null. Here the targets are plain strings, unlike the objects inside a VRF.
  j["route_targets"] = Json::array();
  for (const auto& rt : v.RouteTargets) j["route_targets"].push_back(rt);
  j["site_count"] = v.SiteCount;
  if (v.TotalRoutes) j["total_routes"] = *v.TotalRoutes;
  j["oper_status"] = v.OperStatus;
  j["sites"] = Json::array();
  for (const auto& s : v.Sites) j["sites"].push_back(s);
}

void to_json(Json& j, const MPLSPseudowire& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["network_id"] = v.NetworkID;
  if (!v.AreaID.empty()) j["area_id"] = v.AreaID;
  j["device_id"] = v.DeviceID;
  j["pw_index"] = v.PWIndex;
  j["pw_id"] = v.PWID;
  j["pw_type"] = v.PWType;
  j["psn_type"] = v.PSNType;
  if (v.Owner) j["owner"] = *v.Owner;
  j["peer_addr"] = v.PeerAddr;
  if (!v.PeerDeviceID.empty()) j["peer_device_id"] = v.PeerDeviceID;
  j["name"] = v.Name;
  if (!v.Descr.empty()) j["descr"] = v.Descr;
  j["admin_status"] = v.AdminStatus;
  j["oper_status"] = v.OperStatus;
  // The two directions are tested separately, so one may appear without the other.
  if (v.InboundOperStatus) j["inbound_oper_status"] = *v.InboundOperStatus;
  if (v.OutboundOperStatus) j["outbound_oper_status"] = *v.OutboundOperStatus;
  j["mib_source"] = v.MIBSource;
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
  j["updated_at"] = v.UpdatedAt;
}

// Only the status is certain to be there: an endpoint with no device, peer or name becomes an
// object holding just oper_status.
void to_json(Json& j, const VPWSEndpoint& v) {
  j = Json::object();
  if (!v.DeviceID.empty()) j["device_id"] = v.DeviceID;
  if (!v.PeerAddr.empty()) j["peer_addr"] = v.PeerAddr;
  if (!v.Name.empty()) j["name"] = v.Name;
  j["oper_status"] = v.OperStatus;
}

void to_json(Json& j, const VPWSWire& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["pw_id"] = v.PWID;
  j["signaling"] = v.Signaling;
  // The array has two elements even for a half wire, so readers should look at half_wire and not
  // at the array length.
  j["endpoints"] = Json::array({Json(v.Endpoints[0]), Json(v.Endpoints[1])});
  j["oper_status"] = v.OperStatus;
  j["half_wire"] = v.HalfWire;
}

void to_json(Json& j, const VPLSSite& v) {
  j = Json::object();
  j["device_id"] = v.DeviceID;
  if (!v.Name.empty()) j["name"] = v.Name;
  j["peer_count"] = v.PeerCount;
  j["up_count"] = v.UpCount;
  j["oper_status"] = v.OperStatus;
}

void to_json(Json& j, const VPLSInstance& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["pw_id"] = v.PWID;
  j["signaling"] = v.Signaling;
  j["topology"] = v.Topology;
  // As with the L3VPN sites, no sites gives [] and the key stays present.
  j["sites"] = Json::array();
  for (const auto& s : v.Sites) j["sites"].push_back(s);
  j["oper_status"] = v.OperStatus;
}

}  // namespace lantix::store
