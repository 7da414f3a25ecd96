/*
 * Writes the layer-2 records as JSON and translates the far port of a neighbour record into the
 * far device's own name for it. The writers add keys in the order of their statements, which the
 * ordered document keeps; plain assignments write a key even for a zero or empty value, while
 * PutOmitEmpty drops it. The port lookup reads two per-device maps, so AddName and AddText must
 * have supplied a device's ports before RemotePort can translate them.
 */
#include "internal/store/l2.h"

#include <algorithm>

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Json;
using detail::PutOmitEmpty;

void to_json(Json& j, const L2Neighbor& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["local_device_id"] = v.LocalDeviceID;
  PutOmitEmpty(j, "local_if_index", v.LocalIfIndex);
  j["local_port_name"] = v.LocalPortName;
  PutOmitEmpty(j, "remote_device_id", v.RemoteDeviceID);
  j["remote_chassis_id"] = v.RemoteChassisID;
  j["remote_port_id"] = v.RemotePortID;
  PutOmitEmpty(j, "remote_port_descr", v.RemotePortDescr);
  PutOmitEmpty(j, "remote_sys_name", v.RemoteSysName);
  PutOmitEmpty(j, "remote_mgmt_ip", v.RemoteMgmtIP);
  j["remote_capabilities"] = v.RemoteCapabilities;
  PutOmitEmpty(j, "remote_platform", v.RemotePlatform);
  PutOmitEmpty(j, "remote_software_version", v.RemoteSoftwareVersion);
  PutOmitEmpty(j, "remote_native_vlan", v.RemoteNativeVLAN);
  PutOmitEmpty(j, "lag_if_name", v.LagIfName);
  j["protocol"] = v.Protocol;
  PutOmitEmpty(j, "network_id", v.NetworkID);
  j["hidden"] = v.Hidden;
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
  // Rows that did not come from the paged list leave these four empty, so their JSON lacks the
  // keys.
  PutOmitEmpty(j, "local_hostname", v.LocalHostname);
  PutOmitEmpty(j, "local_router_id", v.LocalRouterID);
  PutOmitEmpty(j, "local_system_id", v.LocalSystemID);
  PutOmitEmpty(j, "network_name", v.NetworkName);
}

void to_json(Json& j, const L2DiscoveredNeighbor& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["chassis_id"] = v.ChassisID;
  PutOmitEmpty(j, "sys_name", v.SysName);
  PutOmitEmpty(j, "mgmt_ip", v.MgmtIP);
  j["capabilities"] = v.Capabilities;
  PutOmitEmpty(j, "platform", v.Platform);
  j["discovered_from"] = v.DiscoveredFrom;
  j["protocol"] = v.Protocol;
  PutOmitEmpty(j, "network_id", v.NetworkID);
  j["reachable"] = v.Reachable;
  j["crawl_depth"] = v.CrawlDepth;
  PutOmitEmpty(j, "last_error", v.LastError);
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
}

void to_json(Json& j, const L2DeviceNode& v) {
  j = Json::object();
  j["id"] = v.ID;
  PutOmitEmpty(j, "router_id", v.RouterID);
  PutOmitEmpty(j, "hostname", v.Hostname);
  PutOmitEmpty(j, "dns_name", v.DNSName);
  PutOmitEmpty(j, "vendor", v.Vendor);
  j["device_type"] = v.DeviceType;
  PutOmitEmpty(j, "model", v.Model);
  PutOmitEmpty(j, "platform", v.Platform);
  PutOmitEmpty(j, "network_ids", v.NetworkIDs);
  j["neighbor_count"] = v.NeighborCount;
  j["crawl_depth"] = v.CrawlDepth;
  PutOmitEmpty(j, "last_l2_seen", v.LastL2Seen);
  PutOmitEmpty(j, "snmp_status", v.SNMPStatus);
}

void to_json(Json& j, const L2Topology& v) {
  j = Json::object();
  // An absent list is written as null, so the key is there in either case.
  bus::PutNullableList(j, "devices", v.Devices);
  bus::PutNullableList(j, "neighbors", v.Neighbors);
}

void to_json(Json& j, const L2NeighborSummary& v) {
  // Each inner pair starts with a string, which makes the library build an object here, not an
  // array; zero counts are written too.
  j = Json{{"total", v.Total},         {"unique_remotes", v.UniqueRemotes}, {"lldp_count", v.LLDPCount},
           {"cdp_count", v.CDPCount},  {"hidden_count", v.HiddenCount},     {"networks", v.Networks}};
}

void L2PortNames::AddName(const std::string& device, const std::string& port) {
  // The name maps to itself, so a hit yields the port name just as a text hit does; adding it
  // again changes nothing.
  if (!port.empty()) names_[device].emplace(port, port);
}

void L2PortNames::AddText(const std::string& device, const std::string& text, const std::string& port) {
  if (text.empty() || port.empty()) return;
  auto& ports = texts_[device][text];
  // RemotePort accepts a text only when it has exactly one port, so the same pair added twice must
  // not count as two.
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
}

std::string L2PortNames::RemotePort(const L2Neighbor& nb, const std::string& first) const {
  // An empty device ID counts as no far device, like an unset one.
  if (!nb.RemoteDeviceID || nb.RemoteDeviceID->empty()) return first;
  const auto names = names_.find(*nb.RemoteDeviceID);
  const auto texts = texts_.find(*nb.RemoteDeviceID);
  // Each candidate is tried as a name and then as a text before the next one is looked at.
  for (const std::string* t : {&first, &nb.RemotePortID, &nb.RemotePortDescr}) {
    if (t->empty()) continue;
    // A port's own name goes before another port's description that reads the same.
    if (names != names_.end())
      if (auto it = names->second.find(*t); it != names->second.end()) return it->second;
    // A text shared by several ports is passed over, and the next candidate still gets its turn.
    if (texts != texts_.end())
      if (auto it = texts->second.find(*t); it != texts->second.end() && it->second.size() == 1)
        return it->second.front();
  }
  return first;
}

}  // namespace lantix::store
