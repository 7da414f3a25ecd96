#include "internal/bus/payloads_topology.h"

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "internal/bus/json.h"
#include "internal/bus/payload_registry.h"
#include "internal/bus/payload_registry_impl.h"

namespace lantix::bus {
namespace {

// ---- decoding ----

// A decoding failure that knows where it happened ("devices[2].link_count"), so the
// error a subscriber logs points at the offending value.
class DecodeError : public std::invalid_argument {
 public:
  DecodeError(std::string path, std::string reason)
      : std::invalid_argument(path.empty() ? reason : path + ": " + reason),
        path_(std::move(path)),
        reason_(std::move(reason)) {}
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

[[noreturn]] void Bad(std::string reason) { throw DecodeError("", std::move(reason)); }

std::string JoinPath(std::string_view step, const std::string& inner) {
  if (inner.empty()) return std::string(step);
  if (inner.front() == '[') return std::string(step) + inner;
  return std::string(step) + "." + inner;
}

// Runs `read`, prefixing any failure's path with `step`.
template <typename F>
void Within(std::string_view step, F&& read) {
  try {
    read();
  } catch (const DecodeError& e) {
    throw DecodeError(JoinPath(step, e.path()), e.reason());
  } catch (const std::exception& e) {
    throw DecodeError(std::string(step), e.what());
  }
}

void RequireObject(const Json& j) {
  if (!j.is_object()) Bad(fmt::format("want an object, got {}", j.type_name()));
}

template <typename T>
std::string WidthName() {
  return fmt::format("{} {}-bit", std::is_signed_v<T> ? "signed" : "unsigned", sizeof(T) * 8);
}

// Read(value, out): one overload per field type. A JSON null leaves a plain field
// unchanged and clears a list, a map or an optional.
void Read(const Json& v, std::string& out);
void Read(const Json& v, bool& out);
template <std::integral T>
  requires(!std::same_as<T, bool>)
void Read(const Json& v, T& out);
void Read(const Json& v, Time& out);
void Read(const Json& v, FlexProcessID& out);
template <typename T>
void Read(const Json& v, std::optional<T>& out);
template <typename T>
void Read(const Json& v, std::vector<T>& out);
template <typename T>
void Read(const Json& v, std::map<std::string, T>& out);
template <typename T>
void Read(const Json& v, T& out);  // a record: its from_json

void Read(const Json& v, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) Bad(fmt::format("want text, got {}", v.type_name()));
  out = v.get<std::string>();
}

void Read(const Json& v, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) Bad(fmt::format("want true or false, got {}", v.type_name()));
  out = v.get<bool>();
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
void Read(const Json& v, T& out) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (!std::in_range<T>(u)) Bad(fmt::format("{} is out of range for {}", u, WidthName<T>()));
    out = static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto s = v.get<int64_t>();
    if (!std::in_range<T>(s)) Bad(fmt::format("{} is out of range for {}", s, WidthName<T>()));
    out = static_cast<T>(s);
  } else if (v.is_number_float()) {
    Bad(fmt::format("want an integer, got {}", v.dump()));
  } else {
    Bad(fmt::format("want a number, got {}", v.type_name()));
  }
}

void Read(const Json& v, Time& out) {
  if (v.is_null()) return;
  if (!v.is_string()) Bad(fmt::format("want an RFC 3339 time, got {}", v.type_name()));
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) Bad(t.error().message());
  out = *t;
}

void Read(const Json& v, FlexProcessID& out) { v.get_to(out); }

template <typename T>
void Read(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T value{};
  Read(v, value);
  out = std::move(value);
}

template <typename T>
void Read(const Json& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return;
  if (!v.is_array()) Bad(fmt::format("want a list, got {}", v.type_name()));
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    Within(fmt::format("[{}]", i), [&] { Read(v[i], out[i]); });
  }
}

template <typename T>
void Read(const Json& v, std::map<std::string, T>& out) {
  out.clear();
  if (v.is_null()) return;
  if (!v.is_object()) Bad(fmt::format("want an object, got {}", v.type_name()));
  for (const auto& [key, value] : v.items()) {
    Within(key, [&] { Read(value, out[key]); });
  }
}

template <typename T>
void Read(const Json& v, T& out) {
  if (v.is_null()) return;
  from_json(v, out);
}

template <typename T>
void Get(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  Within(key, [&] { Read(*it, out); });
}

// ---- encoding ----

template <typename K, typename V>
void PutNullableMap(Json& j, const char* key, const std::optional<std::map<K, V>>& value) {
  if (value) j[key] = *value; else j[key] = nullptr;
}

// An absent optional record with no omission rule still appears, as null.
template <typename T>
void PutNullable(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value; else j[key] = nullptr;
}

void PutSIDFields(Json& j, const SRv6SIDEvent& v) {
  j["sid"] = v.SID;
  j["behavior"] = v.Behavior;
  j["flags"] = v.Flags;
  PutOmitEmpty(j, "structure", v.Structure);
}

void GetSIDFields(const Json& j, SRv6SIDEvent& v) {
  Get(j, "sid", v.SID);
  Get(j, "behavior", v.Behavior);
  Get(j, "flags", v.Flags);
  Get(j, "structure", v.Structure);
}

}  // namespace

// ---- SR-MPLS ----

void to_json(Json& j, const SIDLabelRangeEvent& v) {
  j = Json::object();
  j["base"] = v.Base;
  j["range"] = v.Range;
}
void from_json(const Json& j, SIDLabelRangeEvent& v) {
  RequireObject(j);
  Get(j, "base", v.Base);
  Get(j, "range", v.Range);
}

void to_json(Json& j, const SRCapabilityEvent& v) {
  j = Json::object();
  PutOmitEmpty(j, "srgb_ranges", v.SRGBRanges);
  PutOmitEmpty(j, "srlb_ranges", v.SRLBRanges);
  PutOmitEmpty(j, "node_msd", v.NodeMSD);
}
void from_json(const Json& j, SRCapabilityEvent& v) {
  RequireObject(j);
  Get(j, "srgb_ranges", v.SRGBRanges);
  Get(j, "srlb_ranges", v.SRLBRanges);
  Get(j, "node_msd", v.NodeMSD);
}

void to_json(Json& j, const SRPrefixSIDEvent& v) {
  j = Json::object();
  j["prefix"] = v.Prefix;
  j["sid_value"] = v.SIDValue;
  j["algorithm"] = v.Algorithm;
  j["flags"] = v.Flags;
}
void from_json(const Json& j, SRPrefixSIDEvent& v) {
  RequireObject(j);
  Get(j, "prefix", v.Prefix);
  Get(j, "sid_value", v.SIDValue);
  Get(j, "algorithm", v.Algorithm);
  Get(j, "flags", v.Flags);
}

void to_json(Json& j, const SRAdjSIDEvent& v) {
  j = Json::object();
  j["neighbor_id"] = v.NeighborID;
  j["sid_label"] = v.SIDLabel;
  j["flags"] = v.Flags;
  j["weight"] = v.Weight;
}
void from_json(const Json& j, SRAdjSIDEvent& v) {
  RequireObject(j);
  Get(j, "neighbor_id", v.NeighborID);
  Get(j, "sid_label", v.SIDLabel);
  Get(j, "flags", v.Flags);
  Get(j, "weight", v.Weight);
}

// ---- SRv6 ----

void to_json(Json& j, const SRv6StructureEvent& v) {
  j = Json::object();
  j["locator_block"] = v.LocatorBlock;
  j["locator_node"] = v.LocatorNode;
  j["function"] = v.Function;
  j["argument"] = v.Argument;
}
void from_json(const Json& j, SRv6StructureEvent& v) {
  RequireObject(j);
  Get(j, "locator_block", v.LocatorBlock);
  Get(j, "locator_node", v.LocatorNode);
  Get(j, "function", v.Function);
  Get(j, "argument", v.Argument);
}

void to_json(Json& j, const SRv6SIDEvent& v) {
  j = Json::object();
  PutSIDFields(j, v);
}
void from_json(const Json& j, SRv6SIDEvent& v) {
  RequireObject(j);
  GetSIDFields(j, v);
}

void to_json(Json& j, const SRv6AdjacencyEvent& v) {
  j = Json::object();
  PutSIDFields(j, v);
  j["neighbor_id"] = v.NeighborID;
  PutOmitEmpty(j, "local_interface_id", v.LocalInterfaceID);
  j["mtid"] = v.MTID;
  j["algorithm"] = v.Algorithm;
  j["weight"] = v.Weight;
  j["lan"] = v.LAN;
}
void from_json(const Json& j, SRv6AdjacencyEvent& v) {
  RequireObject(j);
  GetSIDFields(j, v);
  Get(j, "neighbor_id", v.NeighborID);
  Get(j, "local_interface_id", v.LocalInterfaceID);
  Get(j, "mtid", v.MTID);
  Get(j, "algorithm", v.Algorithm);
  Get(j, "weight", v.Weight);
  Get(j, "lan", v.LAN);
}

void to_json(Json& j, const SRv6NodeSIDEvent& v) {
  j = Json::object();
  PutSIDFields(j, v);
  j["mtid"] = v.MTID;
  j["algorithm"] = v.Algorithm;
}
void from_json(const Json& j, SRv6NodeSIDEvent& v) {
  RequireObject(j);
  GetSIDFields(j, v);
  Get(j, "mtid", v.MTID);
  Get(j, "algorithm", v.Algorithm);
}

void to_json(Json& j, const SRv6CapabilityEvent& v) {
  j = Json::object();
  j["router_id"] = v.RouterID;
  j["flags"] = v.Flags;
  PutNullableList(j, "algorithms", v.Algorithms);
  PutNullableMap(j, "msds", v.MSDs);
}
void from_json(const Json& j, SRv6CapabilityEvent& v) {
  RequireObject(j);
  Get(j, "router_id", v.RouterID);
  Get(j, "flags", v.Flags);
  Get(j, "algorithms", v.Algorithms);
  Get(j, "msds", v.MSDs);
}

void to_json(Json& j, const SRv6LocatorEvent& v) {
  j = Json::object();
  j["prefix"] = v.Prefix;
  j["mtid"] = v.MTID;
  j["algorithm"] = v.Algorithm;
  j["metric"] = v.Metric;
  j["flags"] = v.Flags;
  PutOmitEmpty(j, "prefix_flags", v.PrefixFlags);
  PutNullableList(j, "end_sids", v.EndSIDs);
}
void from_json(const Json& j, SRv6LocatorEvent& v) {
  RequireObject(j);
  Get(j, "prefix", v.Prefix);
  Get(j, "mtid", v.MTID);
  Get(j, "algorithm", v.Algorithm);
  Get(j, "metric", v.Metric);
  Get(j, "flags", v.Flags);
  Get(j, "prefix_flags", v.PrefixFlags);
  Get(j, "end_sids", v.EndSIDs);
}

void to_json(Json& j, const SRv6DeviceEvent& v) {
  j = Json::object();
  PutOmitEmpty(j, "end_sids", v.EndSIDs);
  PutNullableList(j, "capabilities", v.Capabilities);
  PutNullableList(j, "locators", v.Locators);
  PutNullableList(j, "adjacencies", v.Adjacencies);
  j["invalid_advertisements"] = v.InvalidAdvertisements;
}
void from_json(const Json& j, SRv6DeviceEvent& v) {
  RequireObject(j);
  Get(j, "end_sids", v.EndSIDs);
  Get(j, "capabilities", v.Capabilities);
  Get(j, "locators", v.Locators);
  Get(j, "adjacencies", v.Adjacencies);
  Get(j, "invalid_advertisements", v.InvalidAdvertisements);
}

template <typename T>
void SortSRv6(std::vector<T>& list) {
  if (list.size() < 2) return;
  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (const auto& element : list) keys.push_back(EncodeJSON(element));
  std::vector<size_t> order(list.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // std::string compares bytes as unsigned char, which is the byte order wanted here.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<T> sorted;
  sorted.reserve(list.size());
  for (size_t i : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

template void SortSRv6<SRv6NodeSIDEvent>(std::vector<SRv6NodeSIDEvent>&);
template void SortSRv6<SRv6SIDEvent>(std::vector<SRv6SIDEvent>&);
template void SortSRv6<SRv6CapabilityEvent>(std::vector<SRv6CapabilityEvent>&);
template void SortSRv6<SRv6LocatorEvent>(std::vector<SRv6LocatorEvent>&);
template void SortSRv6<SRv6AdjacencyEvent>(std::vector<SRv6AdjacencyEvent>&);

// ---- snapshot elements ----

void to_json(Json& j, const SnapshotDevice& v) {
  j = Json::object();
  j["router_id"] = v.RouterID;
  PutOmitEmpty(j, "system_id", v.SystemID);
  PutOmitEmpty(j, "hostname", v.Hostname);
  j["flags"] = v.Flags;
  j["is_abr"] = v.IsABR;
  j["is_ospf_abr"] = v.IsOSPFABR;
  j["is_isis_l1l2"] = v.IsISISL1L2;
  j["is_asbr"] = v.IsASBR;
  j["link_count"] = v.Links;
  j["isolated"] = v.Isolated;
  PutOmitEmpty(j, "no_transit", v.NoTransit);
  PutOmitEmpty(j, "management_ip", v.ManagementIP);
  PutOmitEmpty(j, "management_ip_source", v.ManagementIPSource);
  PutOmitEmpty(j, "area_addresses", v.AreaAddresses);
  PutOmitEmpty(j, "protocols_supported", v.ProtocolsSupported);
  PutOmitEmpty(j, "srv6", v.SRv6);
  PutOmitEmpty(j, "sr_capability", v.SRCapability);
  PutOmitEmpty(j, "sr_prefix_sids", v.SRPrefixSIDs);
  PutOmitEmpty(j, "sr_adj_sids", v.SRAdjSIDs);
}
void from_json(const Json& j, SnapshotDevice& v) {
  RequireObject(j);
  Get(j, "router_id", v.RouterID);
  Get(j, "system_id", v.SystemID);
  Get(j, "hostname", v.Hostname);
  Get(j, "flags", v.Flags);
  Get(j, "is_abr", v.IsABR);
  Get(j, "is_ospf_abr", v.IsOSPFABR);
  Get(j, "is_isis_l1l2", v.IsISISL1L2);
  Get(j, "is_asbr", v.IsASBR);
  Get(j, "link_count", v.Links);
  Get(j, "isolated", v.Isolated);
  Get(j, "no_transit", v.NoTransit);
  Get(j, "management_ip", v.ManagementIP);
  Get(j, "management_ip_source", v.ManagementIPSource);
  Get(j, "area_addresses", v.AreaAddresses);
  Get(j, "protocols_supported", v.ProtocolsSupported);
  Get(j, "srv6", v.SRv6);
  Get(j, "sr_capability", v.SRCapability);
  Get(j, "sr_prefix_sids", v.SRPrefixSIDs);
  Get(j, "sr_adj_sids", v.SRAdjSIDs);
}

void to_json(Json& j, const SnapshotLink& v) {
  j = Json::object();
  j["router_a"] = v.RouterA;
  j["router_b"] = v.RouterB;
  j["cost_a_to_b"] = v.CostAtoB;
  j["cost_b_to_a"] = v.CostBtoA;
  j["type"] = v.Type;
  j["state"] = v.State;
  PutOmitEmpty(j, "segment_key", v.SegmentKey);
}
void from_json(const Json& j, SnapshotLink& v) {
  RequireObject(j);
  Get(j, "router_a", v.RouterA);
  Get(j, "router_b", v.RouterB);
  Get(j, "cost_a_to_b", v.CostAtoB);
  Get(j, "cost_b_to_a", v.CostBtoA);
  Get(j, "type", v.Type);
  Get(j, "state", v.State);
  Get(j, "segment_key", v.SegmentKey);
}

void to_json(Json& j, const SnapshotStub& v) {
  j = Json::object();
  j["network"] = v.Network;
  j["router"] = v.Router;
  j["cost"] = v.Cost;
}
void from_json(const Json& j, SnapshotStub& v) {
  RequireObject(j);
  Get(j, "network", v.Network);
  Get(j, "router", v.Router);
  Get(j, "cost", v.Cost);
}

void to_json(Json& j, const SnapshotInterAreaRoute& v) {
  j = Json::object();
  j["network"] = v.Network;
  j["adv_router"] = v.AdvRouter;
  j["metric"] = v.Metric;
}
void from_json(const Json& j, SnapshotInterAreaRoute& v) {
  RequireObject(j);
  Get(j, "network", v.Network);
  Get(j, "adv_router", v.AdvRouter);
  Get(j, "metric", v.Metric);
}

void to_json(Json& j, const SnapshotASBREntry& v) {
  j = Json::object();
  j["asbr_id"] = v.ASBRID;
  j["adv_router"] = v.AdvRouter;
  j["metric"] = v.Metric;
}
void from_json(const Json& j, SnapshotASBREntry& v) {
  RequireObject(j);
  Get(j, "asbr_id", v.ASBRID);
  Get(j, "adv_router", v.AdvRouter);
  Get(j, "metric", v.Metric);
}

void to_json(Json& j, const SnapshotExternalRoute& v) {
  j = Json::object();
  j["network"] = v.Network;
  j["adv_router"] = v.AdvRouter;
  j["metric_type"] = v.MetricType;
  j["metric"] = v.Metric;
  PutOmitEmpty(j, "fwd_addr", v.FwdAddr);
  PutOmitEmpty(j, "tag", v.Tag);
  PutOmitEmpty(j, "is_nssa", v.IsNSSA);
}
void from_json(const Json& j, SnapshotExternalRoute& v) {
  RequireObject(j);
  Get(j, "network", v.Network);
  Get(j, "adv_router", v.AdvRouter);
  Get(j, "metric_type", v.MetricType);
  Get(j, "metric", v.Metric);
  Get(j, "fwd_addr", v.FwdAddr);
  Get(j, "tag", v.Tag);
  Get(j, "is_nssa", v.IsNSSA);
}

void to_json(Json& j, const SnapshotInterface& v) {
  j = Json::object();
  j["router_id"] = v.RouterID;
  j["ip_address"] = v.IPAddress;
  PutOmitEmpty(j, "mask", v.Mask);
  PutOmitEmpty(j, "peer_id", v.PeerID);
  PutOmitEmpty(j, "peer_system_id", v.PeerSystemID);
  j["cost"] = v.Cost;
  j["link_type"] = v.LinkType;
  PutOmitEmpty(j, "if_index", v.IfIndex);
  PutOmitEmpty(j, "segment_network", v.SegmentNetwork);
}
void from_json(const Json& j, SnapshotInterface& v) {
  RequireObject(j);
  Get(j, "router_id", v.RouterID);
  Get(j, "ip_address", v.IPAddress);
  Get(j, "mask", v.Mask);
  Get(j, "peer_id", v.PeerID);
  Get(j, "peer_system_id", v.PeerSystemID);
  Get(j, "cost", v.Cost);
  Get(j, "link_type", v.LinkType);
  Get(j, "if_index", v.IfIndex);
  Get(j, "segment_network", v.SegmentNetwork);
}

// ---- top-level messages ----

void to_json(Json& j, const TopologySnapshotEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  PutTime(j, "timestamp", v.Timestamp);
  j["collector_id"] = v.CollectorID;
  PutOmitEmpty(j, "collector_config_version", v.CollectorConfigVersion);
  PutOmitEmpty(j, "collector_router_id", v.CollectorRouterID);
  j["network"] = v.Network;
  j["asn"] = v.ASN;
  j["domain"] = v.Domain;
  j["protocol"] = v.Protocol;
  j["process_id"] = v.ProcessID;
  j["address_family"] = v.AddressFamily;
  j["area_id"] = v.AreaID;
  PutNullableList(j, "devices", v.Devices);
  PutNullableList(j, "links", v.Links);
  PutNullableList(j, "stub_networks", v.StubNets);
  PutOmitEmpty(j, "inter_area_routes", v.InterAreaRoutes);
  PutOmitEmpty(j, "asbr_entries", v.ASBREntries);
  PutOmitEmpty(j, "external_routes", v.ExternalRoutes);
  PutOmitEmpty(j, "interfaces", v.Interfaces);
  PutOmitEmpty(j, "lsdb_truncated", v.LSDBTruncated);
  PutOmitEmpty(j, "lsdb_lsa_count", v.LSDBLSACount);
  PutOmitEmpty(j, "topo_hash", v.TopoHash);
}
void from_json(const Json& j, TopologySnapshotEvent& v) {
  RequireObject(j);
  Get(j, "type", v.Type);
  Get(j, "timestamp", v.Timestamp);
  Get(j, "collector_id", v.CollectorID);
  Get(j, "collector_config_version", v.CollectorConfigVersion);
  Get(j, "collector_router_id", v.CollectorRouterID);
  Get(j, "network", v.Network);
  Get(j, "asn", v.ASN);
  Get(j, "domain", v.Domain);
  Get(j, "protocol", v.Protocol);
  Get(j, "process_id", v.ProcessID);
  Get(j, "address_family", v.AddressFamily);
  Get(j, "area_id", v.AreaID);
  Get(j, "devices", v.Devices);
  Get(j, "links", v.Links);
  Get(j, "stub_networks", v.StubNets);
  Get(j, "inter_area_routes", v.InterAreaRoutes);
  Get(j, "asbr_entries", v.ASBREntries);
  Get(j, "external_routes", v.ExternalRoutes);
  Get(j, "interfaces", v.Interfaces);
  Get(j, "lsdb_truncated", v.LSDBTruncated);
  Get(j, "lsdb_lsa_count", v.LSDBLSACount);
  Get(j, "topo_hash", v.TopoHash);
}

void to_json(Json& j, const LSAUpdateEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  PutTime(j, "timestamp", v.Timestamp);
  j["collector_id"] = v.CollectorID;
  j["area_id"] = v.AreaID;
  j["action"] = v.Action;
  j["lsa_type"] = v.LSAType;
  j["lsid"] = v.LSID;
  j["adv_router"] = v.AdvRouter;
  j["seq_number"] = v.SeqNumber;
  PutOmitEmpty(j, "old_seq_number", v.OldSeqNumber);
  j["ls_age"] = v.LSAge;
  PutOmitEmpty(j, "checksum", v.Checksum);
  PutOmitEmpty(j, "options", v.Options);
}
void from_json(const Json& j, LSAUpdateEvent& v) {
  RequireObject(j);
  Get(j, "type", v.Type);
  Get(j, "timestamp", v.Timestamp);
  Get(j, "collector_id", v.CollectorID);
  Get(j, "area_id", v.AreaID);
  Get(j, "action", v.Action);
  Get(j, "lsa_type", v.LSAType);
  Get(j, "lsid", v.LSID);
  Get(j, "adv_router", v.AdvRouter);
  Get(j, "seq_number", v.SeqNumber);
  Get(j, "old_seq_number", v.OldSeqNumber);
  Get(j, "ls_age", v.LSAge);
  Get(j, "checksum", v.Checksum);
  Get(j, "options", v.Options);
}

void to_json(Json& j, const LSPUpdateEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  PutTime(j, "timestamp", v.Timestamp);
  j["collector_id"] = v.CollectorID;
  j["area_id"] = v.AreaID;
  j["action"] = v.Action;
  j["lsp_id"] = v.LSPID;
  j["seq_number"] = v.SeqNumber;
  PutOmitEmpty(j, "old_seq_number", v.OldSeqNumber);
  PutOmitEmpty(j, "checksum", v.Checksum);
  j["remaining_lifetime"] = v.Lifetime;
  j["overload"] = v.Overload;
  PutOmitEmpty(j, "att_bits", v.ATTBits);
  PutOmitEmpty(j, "is_type", v.ISType);
  j["level"] = v.Level;
  PutOmitEmpty(j, "hostname", v.Hostname);
  j["network"] = v.Network;
  j["asn"] = v.ASN;
  j["domain"] = v.Domain;
  j["protocol"] = v.Protocol;
  j["process_id"] = v.ProcessID;
}
void from_json(const Json& j, LSPUpdateEvent& v) {
  RequireObject(j);
  Get(j, "type", v.Type);
  Get(j, "timestamp", v.Timestamp);
  Get(j, "collector_id", v.CollectorID);
  Get(j, "area_id", v.AreaID);
  Get(j, "action", v.Action);
  Get(j, "lsp_id", v.LSPID);
  Get(j, "seq_number", v.SeqNumber);
  Get(j, "old_seq_number", v.OldSeqNumber);
  Get(j, "checksum", v.Checksum);
  Get(j, "remaining_lifetime", v.Lifetime);
  Get(j, "overload", v.Overload);
  Get(j, "att_bits", v.ATTBits);
  Get(j, "is_type", v.ISType);
  Get(j, "level", v.Level);
  Get(j, "hostname", v.Hostname);
  Get(j, "network", v.Network);
  Get(j, "asn", v.ASN);
  Get(j, "domain", v.Domain);
  Get(j, "protocol", v.Protocol);
  Get(j, "process_id", v.ProcessID);
}

void to_json(Json& j, const AdjacencyStateEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  PutTime(j, "timestamp", v.Timestamp);
  j["collector_id"] = v.CollectorID;
  j["area_id"] = v.AreaID;
  j["neighbor_router_id"] = v.NeighborRID;
  PutOmitEmpty(j, "local_router_id", v.LocalRID);
  j["old_state"] = v.OldState;
  j["new_state"] = v.NewState;
}
void from_json(const Json& j, AdjacencyStateEvent& v) {
  RequireObject(j);
  Get(j, "type", v.Type);
  Get(j, "timestamp", v.Timestamp);
  Get(j, "collector_id", v.CollectorID);
  Get(j, "area_id", v.AreaID);
  Get(j, "neighbor_router_id", v.NeighborRID);
  Get(j, "local_router_id", v.LocalRID);
  Get(j, "old_state", v.OldState);
  Get(j, "new_state", v.NewState);
}

void to_json(Json& j, const AreaHeartbeatEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  PutTime(j, "timestamp", v.Timestamp);
  j["collector_id"] = v.CollectorID;
  j["network"] = v.Network;
  j["asn"] = v.ASN;
  j["domain"] = v.Domain;
  j["protocol"] = v.Protocol;
  j["process_id"] = v.ProcessID;
  j["address_family"] = v.AddressFamily;
  PutNullableList(j, "areas", v.Areas);
}
void from_json(const Json& j, AreaHeartbeatEvent& v) {
  RequireObject(j);
  Get(j, "type", v.Type);
  Get(j, "timestamp", v.Timestamp);
  Get(j, "collector_id", v.CollectorID);
  Get(j, "network", v.Network);
  Get(j, "asn", v.ASN);
  Get(j, "domain", v.Domain);
  Get(j, "protocol", v.Protocol);
  Get(j, "process_id", v.ProcessID);
  Get(j, "address_family", v.AddressFamily);
  Get(j, "areas", v.Areas);
}

void to_json(Json& j, const AreaHealthEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  PutTime(j, "timestamp", v.Timestamp);
  j["collector_id"] = v.CollectorID;
  j["network"] = v.Network;
  j["asn"] = v.ASN;
  j["domain"] = v.Domain;
  j["protocol"] = v.Protocol;
  j["process_id"] = v.ProcessID;
  j["address_family"] = v.AddressFamily;
  j["area"] = v.Area;
  j["verification_state"] = v.VerificationState;
  j["reason_code"] = v.ReasonCode;
  PutOmitEmpty(j, "lsdb_truncated", v.LSDBTruncated);
  PutOmitEmpty(j, "lsdb_lsa_count", v.LSDBLSACount);
}
void from_json(const Json& j, AreaHealthEvent& v) {
  RequireObject(j);
  Get(j, "type", v.Type);
  Get(j, "timestamp", v.Timestamp);
  Get(j, "collector_id", v.CollectorID);
  Get(j, "network", v.Network);
  Get(j, "asn", v.ASN);
  Get(j, "domain", v.Domain);
  Get(j, "protocol", v.Protocol);
  Get(j, "process_id", v.ProcessID);
  Get(j, "address_family", v.AddressFamily);
  Get(j, "area", v.Area);
  Get(j, "verification_state", v.VerificationState);
  Get(j, "reason_code", v.ReasonCode);
  Get(j, "lsdb_truncated", v.LSDBTruncated);
  Get(j, "lsdb_lsa_count", v.LSDBLSACount);
}

// ---- registry ----

void RegisterTopologyPayloads(std::vector<PayloadCodec>& out) {
  out.push_back(MakeCodec<TopologySnapshotEvent>("TopologySnapshotEvent"));
  out.push_back(MakeCodec<LSAUpdateEvent>("LSAUpdateEvent"));
  out.push_back(MakeCodec<LSPUpdateEvent>("LSPUpdateEvent"));
  out.push_back(MakeCodec<AdjacencyStateEvent>("AdjacencyStateEvent"));
  out.push_back(MakeCodec<AreaHeartbeatEvent>("AreaHeartbeatEvent"));
  out.push_back(MakeCodec<AreaHealthEvent>("AreaHealthEvent"));
}

}  // namespace lantix::bus
