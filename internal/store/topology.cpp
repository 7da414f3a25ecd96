/*
 * Decides which evidence source a stored row carries and converts the topology records to and from
 * JSON. Each to_json starts a fresh object and adds its keys in a fixed order, which the ordered
 * JSON type preserves; each from_json looks up the same keys by name. Larger records build on
 * smaller ones: a snapshot converts its graph, and the graph converts its devices, links, stub
 * networks, memberships and interfaces. The JSON library finds these functions through the
 * namespace of the record types, so they must stay in that namespace. The summary and search views
 * are converted in one direction only, to JSON. The functions share no state.
 */
#include "internal/store/topology.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

// The result is a view of either the caller's text or a constant, so the caller's string must
// outlive it. A value that is not empty passes through unchecked, even when it is none of the
// known sources.
std::string_view NormalizeEvidenceSource(std::string_view incoming) {
  return incoming.empty() ? kEvidenceLSDBRead : incoming;
}

// The result is never empty and may point into either argument, so both must outlive it. Stored
// "lsdb_read" with incoming "router_exported" keeps "lsdb_read"; stored "lsdb_read" with
// "mib_reported" gives "mib_reported"; stored "router_exported" with an empty incoming value gives
// "lsdb_read", because the empty value is normalized first.
std::string_view MergeEvidenceSource(std::string_view stored, std::string_view incoming) {
  std::string_view in = NormalizeEvidenceSource(incoming);
  // This test has to come before the relayed one: an empty stored value also differs from
  // "router_exported", so a relayed first sighting would otherwise return the empty text.
  if (stored.empty()) return in;
  // Only a relayed value meeting a different stored one is turned away. Relayed over relayed falls
  // through and yields the same text.
  if (in == kEvidenceRouterExported && stored != kEvidenceRouterExported) return stored;
  return in;
}

// ---- Device ----

void to_json(Json& j, const Device& v) {
  // Replacing whatever the caller's value held drops leftover keys and makes the key order depend
  // only on the statements below.
  j = Json::object();
  j["id"] = v.ID;
  j["router_id"] = v.RouterID;
  PutOmitEmpty(j, "system_id", v.SystemID);
  PutOmitEmpty(j, "hostname", v.Hostname);
  PutOmitEmpty(j, "dns_name", v.DNSName);
  // Assigned directly, so an unknown vendor still appears as an empty string. The device search
  // view omits such a key instead.
  j["vendor"] = v.Vendor;
  j["device_type"] = v.DeviceType;
  j["model"] = v.Model;
  j["platform"] = v.Platform;
  j["software_version"] = v.SoftwareVersion;
  PutOmitEmpty(j, "sys_object_id", v.SysObjectID);
  j["is_ospf_abr"] = v.IsOSPFABR;
  j["is_isis_l1l2"] = v.IsISISL1L2;
  j["is_abr"] = v.IsABR;
  j["is_asbr"] = v.IsASBR;
  j["is_collector"] = v.IsCollector;
  PutOmitEmpty(j, "protocols_supported", v.ProtocolsSupported);
  PutOmitEmpty(j, "crawl_depth", v.CrawlDepth);
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  j["management_ip"] = v.ManagementIP;
  j["management_ip_source"] = v.ManagementIPSource;
  // Written as held, without normalizing: an empty source stays empty here, and the key is present
  // either way. A link passes its source through PutOmitEmpty instead.
  j["evidence_source"] = v.EvidenceSource;
}

// Reads every key the writer can produce. A new field needs a line in both functions, or it is
// lost when a stored snapshot is read back.
void from_json(const Json& j, Device& v) {
  Get(j, "id", v.ID);
  Get(j, "router_id", v.RouterID);
  Get(j, "system_id", v.SystemID);
  Get(j, "hostname", v.Hostname);
  Get(j, "dns_name", v.DNSName);
  Get(j, "vendor", v.Vendor);
  Get(j, "device_type", v.DeviceType);
  Get(j, "model", v.Model);
  Get(j, "platform", v.Platform);
  Get(j, "software_version", v.SoftwareVersion);
  Get(j, "sys_object_id", v.SysObjectID);
  Get(j, "is_ospf_abr", v.IsOSPFABR);
  Get(j, "is_isis_l1l2", v.IsISISL1L2);
  Get(j, "is_abr", v.IsABR);
  Get(j, "is_asbr", v.IsASBR);
  Get(j, "is_collector", v.IsCollector);
  Get(j, "protocols_supported", v.ProtocolsSupported);
  Get(j, "crawl_depth", v.CrawlDepth);
  Get(j, "first_seen", v.FirstSeen);
  Get(j, "last_seen", v.LastSeen);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
  Get(j, "management_ip", v.ManagementIP);
  Get(j, "management_ip_source", v.ManagementIPSource);
  Get(j, "evidence_source", v.EvidenceSource);
}

// ---- Link ----

void to_json(Json& j, const Link& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["source_device_id"] = v.SourceDeviceID;
  // The key spells out "destination" where the field says Dest; from_json has to use the same long
  // form.
  PutOmitEmpty(j, "destination_device_id", v.DestDeviceID);
  PutOmitEmpty(j, "source_interface_id", v.SourceInterfaceID);
  PutOmitEmpty(j, "destination_interface_id", v.DestInterfaceID);
  // Both costs are written directly, so a cost of 0 stays visible in the output.
  j["cost_forward"] = v.CostForward;
  j["cost_reverse"] = v.CostReverse;
  j["link_type"] = v.LinkType;
  j["state"] = v.State;
  j["area_id"] = v.AreaID;
  PutOmitEmpty(j, "segment_key", v.SegmentKey);
  PutOmitEmpty(j, "reported_by_collector_id", v.ReportedByCollectorID);
  PutOmitEmpty(j, "evidence_source", v.EvidenceSource);
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

// Lookup is by key name, so the order of these lines does not matter, unlike in the writer.
void from_json(const Json& j, Link& v) {
  Get(j, "id", v.ID);
  Get(j, "source_device_id", v.SourceDeviceID);
  Get(j, "destination_device_id", v.DestDeviceID);
  Get(j, "source_interface_id", v.SourceInterfaceID);
  Get(j, "destination_interface_id", v.DestInterfaceID);
  Get(j, "cost_forward", v.CostForward);
  Get(j, "cost_reverse", v.CostReverse);
  Get(j, "link_type", v.LinkType);
  Get(j, "state", v.State);
  Get(j, "area_id", v.AreaID);
  Get(j, "segment_key", v.SegmentKey);
  Get(j, "reported_by_collector_id", v.ReportedByCollectorID);
  Get(j, "evidence_source", v.EvidenceSource);
  Get(j, "first_seen", v.FirstSeen);
  Get(j, "last_seen", v.LastSeen);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
}

// ---- Interface ----

void to_json(Json& j, const Interface& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["device_id"] = v.DeviceID;
  // An interface need not belong to an area, so consumers must cope without this key.
  PutOmitEmpty(j, "area_id", v.AreaID);
  // The IPv4 address key is present even when the text is empty, while the mask and the IPv6
  // fields can be left out.
  j["ip_address"] = v.IPAddress;
  PutOmitEmpty(j, "mask", v.Mask);
  PutOmitEmpty(j, "ipv6_address", v.IPv6Address);
  PutOmitEmpty(j, "ipv6_prefix_len", v.IPv6PrefixLen);
  PutOmitEmpty(j, "peer_id", v.PeerID);
  PutOmitEmpty(j, "peer_system_id", v.PeerSystemID);
  // Cost is a plain number and is written even when 0; the IS-IS metric below is a separate
  // optional value.
  j["cost"] = v.Cost;
  j["link_type"] = v.LinkType;
  PutOmitEmpty(j, "source", v.Source);
  PutOmitEmpty(j, "if_index", v.IfIndex);
  PutOmitEmpty(j, "if_name", v.IfName);
  PutOmitEmpty(j, "if_descr", v.IfDescr);
  PutOmitEmpty(j, "if_alias", v.IfAlias);
  PutOmitEmpty(j, "speed_mbps", v.SpeedMbps);
  PutOmitEmpty(j, "if_mtu", v.IfMtu);
  PutOmitEmpty(j, "dns_name", v.DNSName);
  PutOmitEmpty(j, "ospf_hello_interval", v.OSPFHelloInterval);
  PutOmitEmpty(j, "ospf_dead_interval", v.OSPFDeadInterval);
  PutOmitEmpty(j, "ospf_auth_type", v.OSPFAuthType);
  PutOmitEmpty(j, "ospf_network_type", v.OSPFNetworkType);
  PutOmitEmpty(j, "isis_hello_interval", v.ISISHelloInterval);
  PutOmitEmpty(j, "isis_hold_time", v.ISISHoldTime);
  PutOmitEmpty(j, "isis_metric", v.ISISMetric);
  PutOmitEmpty(j, "isis_circuit_type", v.ISISCircuitType);
  PutOmitEmpty(j, "isis_level", v.ISISLevel);
  PutOmitEmpty(j, "isis_priority", v.ISISPriority);
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
}

// The optional numbers, such as the interface index and the timers, distinguish "not known" from
// 0, which is why those fields are not plain integers.
void from_json(const Json& j, Interface& v) {
  Get(j, "id", v.ID);
  Get(j, "device_id", v.DeviceID);
  Get(j, "area_id", v.AreaID);
  Get(j, "ip_address", v.IPAddress);
  Get(j, "mask", v.Mask);
  Get(j, "ipv6_address", v.IPv6Address);
  Get(j, "ipv6_prefix_len", v.IPv6PrefixLen);
  Get(j, "peer_id", v.PeerID);
  Get(j, "peer_system_id", v.PeerSystemID);
  Get(j, "cost", v.Cost);
  Get(j, "link_type", v.LinkType);
  Get(j, "source", v.Source);
  Get(j, "if_index", v.IfIndex);
  Get(j, "if_name", v.IfName);
  Get(j, "if_descr", v.IfDescr);
  Get(j, "if_alias", v.IfAlias);
  Get(j, "speed_mbps", v.SpeedMbps);
  Get(j, "if_mtu", v.IfMtu);
  Get(j, "dns_name", v.DNSName);
  Get(j, "ospf_hello_interval", v.OSPFHelloInterval);
  Get(j, "ospf_dead_interval", v.OSPFDeadInterval);
  Get(j, "ospf_auth_type", v.OSPFAuthType);
  Get(j, "ospf_network_type", v.OSPFNetworkType);
  Get(j, "isis_hello_interval", v.ISISHelloInterval);
  Get(j, "isis_hold_time", v.ISISHoldTime);
  Get(j, "isis_metric", v.ISISMetric);
  Get(j, "isis_circuit_type", v.ISISCircuitType);
  Get(j, "isis_level", v.ISISLevel);
  Get(j, "isis_priority", v.ISISPriority);
  Get(j, "first_seen", v.FirstSeen);
  Get(j, "last_seen", v.LastSeen);
}

// ---- StubNetwork ----

void to_json(Json& j, const StubNetwork& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["network"] = v.Network;
  j["device_id"] = v.DeviceID;
  j["cost"] = v.Cost;
  j["area_id"] = v.AreaID;
  // Among the store's reads only ListStubNetworksByArea fills this field. A missing key in records
  // from the other reads therefore does not mean that the row has no collector.
  PutOmitEmpty(j, "reported_by_collector_id", v.ReportedByCollectorID);
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
}

void from_json(const Json& j, StubNetwork& v) {
  Get(j, "id", v.ID);
  Get(j, "network", v.Network);
  Get(j, "device_id", v.DeviceID);
  Get(j, "cost", v.Cost);
  Get(j, "area_id", v.AreaID);
  Get(j, "reported_by_collector_id", v.ReportedByCollectorID);
  Get(j, "first_seen", v.FirstSeen);
  Get(j, "last_seen", v.LastSeen);
}

// ---- DeviceAreaMembership ----

void to_json(Json& j, const DeviceAreaMembership& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["device_id"] = v.DeviceID;
  j["area_id"] = v.AreaID;
  j["area_label"] = v.AreaLabel;
  j["area_type"] = v.AreaType;
  PutOmitEmpty(j, "role", v.Role);
  // Goes through PutOmitEmpty, unlike the flags of a device, so consumers should not expect the
  // key in every membership.
  PutOmitEmpty(j, "no_transit", v.NoTransit);
  PutOmitEmpty(j, "protocol", v.Protocol);
  PutOmitEmpty(j, "process_id", v.ProcessID);
  PutOmitEmpty(j, "protocol_instance_id", v.ProtocolInstanceID);
  PutOmitEmpty(j, "address_family", v.AddressFamily);
}

void from_json(const Json& j, DeviceAreaMembership& v) {
  Get(j, "id", v.ID);
  Get(j, "device_id", v.DeviceID);
  Get(j, "area_id", v.AreaID);
  Get(j, "area_label", v.AreaLabel);
  Get(j, "area_type", v.AreaType);
  Get(j, "role", v.Role);
  Get(j, "no_transit", v.NoTransit);
  Get(j, "protocol", v.Protocol);
  Get(j, "process_id", v.ProcessID);
  Get(j, "protocol_instance_id", v.ProtocolInstanceID);
  Get(j, "address_family", v.AddressFamily);
}

// ---- TopologyGraph, TopologySnapshot ----

void to_json(Json& j, const TopologyGraph& v) {
  j = Json::object();
  // These three lists are written even when empty, while memberships and interfaces are optional.
  // An empty graph becomes an object with "devices", "links" and "stub_networks", each an empty
  // array.
  j["devices"] = v.Devices;
  j["links"] = v.Links;
  j["stub_networks"] = v.StubNetworks;
  PutOmitEmpty(j, "memberships", v.Memberships);
  PutOmitEmpty(j, "interfaces", v.Interfaces);
}

// Each list is rebuilt through the from_json of its element type, so a change to one of those
// functions also changes how stored graphs are read.
void from_json(const Json& j, TopologyGraph& v) {
  Get(j, "devices", v.Devices);
  Get(j, "links", v.Links);
  Get(j, "stub_networks", v.StubNetworks);
  Get(j, "memberships", v.Memberships);
  Get(j, "interfaces", v.Interfaces);
}

void to_json(Json& j, const TopologySnapshot& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["snapshot_time"] = v.SnapshotTime;
  j["area_id"] = v.AreaID;
  // Written as a signed integer, so a hash with its top bit set appears as a negative number.
  j["topology_hash"] = v.TopologyHash;
  // The key is written whether or not the snapshot holds a graph, so its presence alone does not
  // prove that there is one.
  j["topology_data"] = v.TopologyData;
}

void from_json(const Json& j, TopologySnapshot& v) {
  Get(j, "id", v.ID);
  Get(j, "snapshot_time", v.SnapshotTime);
  Get(j, "area_id", v.AreaID);
  Get(j, "topology_hash", v.TopologyHash);
  Get(j, "topology_data", v.TopologyData);
}

// ---- summary and search ----

void to_json(Json& j, const TopologySummaryArea& v) {
  j = Json::object();
  j["area_id"] = v.AreaID;
  j["area_label"] = v.AreaLabel;
  j["devices"] = v.Devices;
  j["links"] = v.Links;
}

// Here "devices" and "links" are counts, whereas a graph uses the same keys for arrays. The
// per-area entries are converted by the function above.
void to_json(Json& j, const TopologySummary& v) {
  j = Json::object();
  j["devices"] = v.Devices;
  j["links"] = v.Links;
  j["areas"] = v.Areas;
  j["protocol_instances"] = v.ProtocolInstances;
  j["per_area"] = v.PerArea;
}

void to_json(Json& j, const DeviceSearchResult& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["router_id"] = v.RouterID;
  PutOmitEmpty(j, "system_id", v.SystemID);
  PutOmitEmpty(j, "hostname", v.Hostname);
  PutOmitEmpty(j, "dns_name", v.DNSName);
  // Vendor, model, platform and software version can be left out here, although the full device
  // record always writes them.
  PutOmitEmpty(j, "vendor", v.Vendor);
  j["device_type"] = v.DeviceType;
  PutOmitEmpty(j, "model", v.Model);
  PutOmitEmpty(j, "platform", v.Platform);
  PutOmitEmpty(j, "software_version", v.SoftwareVersion);
  j["match_field"] = v.MatchField;
}

void to_json(Json& j, const InterfaceSearchResult& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["device_id"] = v.DeviceID;
  PutOmitEmpty(j, "area_id", v.AreaID);
  PutOmitEmpty(j, "ip_address", v.IPAddress);
  PutOmitEmpty(j, "if_name", v.IfName);
  PutOmitEmpty(j, "if_descr", v.IfDescr);
  PutOmitEmpty(j, "if_alias", v.IfAlias);
  PutOmitEmpty(j, "speed_mbps", v.SpeedMbps);
  // The owning device's router ID is always written while its hostname may be missing, so a
  // consumer can label the device by router ID.
  j["device_router_id"] = v.DeviceRouterID;
  PutOmitEmpty(j, "device_hostname", v.DeviceHostname);
  j["match_field"] = v.MatchField;
}

// Both arrays are present even without a match, so a search that finds nothing gives two empty
// lists rather than missing keys.
void to_json(Json& j, const SearchResults& v) {
  j = Json::object();
  j["devices"] = v.Devices;
  j["interfaces"] = v.Interfaces;
}

}  // namespace lantix::store
