#include "internal/engine/snapshot_decode.h"

#include <simdjson.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/json_depth.h"
#include "internal/bus/json.h"
#include "internal/engine/snapshot_scalars.h"

namespace lantix::engine {

namespace {

namespace od = simdjson::ondemand;

// What a record's member reader made of one member.
enum memberResult : int { kBad = 0, kRead = 1, kUnknown = 2 };

using snapshot_scalars::isNull;

// Every reader starts from the zero value, so that a repeated member leaves what its
// last occurrence says (as the bus decoder keeps only the last one), and null keeps it.
bool read(od::value v, std::string& out) {
  out.clear();
  if (isNull(v)) return true;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

bool read(od::value v, bool& out) {
  out = false;
  if (isNull(v)) return true;
  return !v.get_bool().get(out);
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
bool read(od::value v, T& out) {
  out = 0;
  if (isNull(v)) return true;
  if constexpr (std::is_signed_v<T>) {
    int64_t i = 0;
    if (v.get_int64().get(i) || !std::in_range<T>(i)) return false;
    out = static_cast<T>(i);
  } else {
    uint64_t u = 0;
    if (v.get_uint64().get(u) || !std::in_range<T>(u)) return false;
    out = static_cast<T>(u);
  }
  return true;
}

bool read(od::value v, Time& out) {
  out = Time{};
  if (isNull(v)) return true;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  auto t = ParseRFC3339(s);
  if (!t) return false;
  out = *t;
  return true;
}

bool read(od::value v, FlexProcessID& out) { return snapshot_scalars::readProcessID(v, out); }

// A member this reader does not know: passed over when it is well formed JSON by the
// bus decoder's rules. The on-demand parser would skip it without looking at its
// atoms, so its text is checked on its own.
bool passOver(od::value v) {
  // The level this value opens at, were it an array or object (the event is level 1):
  // what nests inside it may reach the bound the bus decoder applies, no further.
  const int level = v.current_depth();
  od::json_type type;
  if (v.type().get(type)) return false;
  std::string_view text;
  if (type == od::json_type::array) {
    od::array a;
    if (v.get_array().get(a) || a.raw_json().get(text)) return false;
  } else if (type == od::json_type::object) {
    od::object o;
    if (v.get_object().get(o) || o.raw_json().get(text)) return false;
  } else {
    text = v.raw_json_token();
    // The scalar is consumed as well: one left unread would be skipped by the parser's
    // bracket count, which does not look at what lies behind it.
    bool ok = false;
    if (type == od::json_type::string) {
      std::string_view s;
      ok = !v.get_string().get(s);
    } else if (type == od::json_type::number) {
      od::number n;
      ok = !v.get_number().get(n);
    } else if (type == od::json_type::boolean) {
      bool b = false;
      ok = !v.get_bool().get(b);
    } else if (type == od::json_type::null) {
      ok = isNull(v);
    }
    if (!ok) return false;
  }
  // The bus decoder ends the text at a NUL byte, so a NUL would hide the rest of the
  // value from the check; JSON has no place for one outside a string's escapes anyway.
  if (text.find('\0') != std::string_view::npos) return false;
  if (!JSONDepthWithin(text, kMaxJSONDepth + 1 - level)) return false;
  return nlohmann::json::accept(text);
}

// The members of a record: null leaves the record as it is; anything but an object
// is refused. `member(key, value)` gives a memberResult.
template <typename F>
bool readObject(od::value v, F&& member) {
  if (isNull(v)) return true;
  od::object obj;
  if (v.get_object().get(obj)) return false;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value value;
    if (field.value().get(value)) return false;
    const int r = member(key, value);
    if (r == kBad) return false;
    if (r == kUnknown && !passOver(value)) return false;
  }
  return true;
}

template <typename T>
bool read(od::value v, std::optional<T>& out);
template <typename T>
bool read(od::value v, std::vector<T>& out);
template <typename T>
bool read(od::value v, std::map<std::string, T>& out);

// ---- records ----

bool read(od::value v, bus::SIDLabelRangeEvent& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "base") return read(x, o.Base);
    if (k == "range") return read(x, o.Range);
    return kUnknown;
  });
}

bool read(od::value v, bus::SRCapabilityEvent& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "srgb_ranges") return read(x, o.SRGBRanges);
    if (k == "srlb_ranges") return read(x, o.SRLBRanges);
    if (k == "node_msd") return read(x, o.NodeMSD);
    return kUnknown;
  });
}

bool read(od::value v, bus::SRPrefixSIDEvent& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "prefix") return read(x, o.Prefix);
    if (k == "sid_value") return read(x, o.SIDValue);
    if (k == "algorithm") return read(x, o.Algorithm);
    if (k == "flags") return read(x, o.Flags);
    return kUnknown;
  });
}

bool read(od::value v, bus::SRAdjSIDEvent& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "neighbor_id") return read(x, o.NeighborID);
    if (k == "sid_label") return read(x, o.SIDLabel);
    if (k == "flags") return read(x, o.Flags);
    if (k == "weight") return read(x, o.Weight);
    return kUnknown;
  });
}

bool read(od::value v, bus::SRv6StructureEvent& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "locator_block") return read(x, o.LocatorBlock);
    if (k == "locator_node") return read(x, o.LocatorNode);
    if (k == "function") return read(x, o.Function);
    if (k == "argument") return read(x, o.Argument);
    return kUnknown;
  });
}

// The SID members shared by the SID records.
int sidMember(std::string_view k, od::value& x, bus::SRv6SIDEvent& o) {
  if (k == "sid") return read(x, o.SID);
  if (k == "behavior") return read(x, o.Behavior);
  if (k == "flags") return read(x, o.Flags);
  if (k == "structure") return read(x, o.Structure);
  return kUnknown;
}

bool read(od::value v, bus::SRv6SIDEvent& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int { return sidMember(k, x, o); });
}

bool read(od::value v, bus::SRv6AdjacencyEvent& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "neighbor_id") return read(x, o.NeighborID);
    if (k == "local_interface_id") return read(x, o.LocalInterfaceID);
    if (k == "mtid") return read(x, o.MTID);
    if (k == "algorithm") return read(x, o.Algorithm);
    if (k == "weight") return read(x, o.Weight);
    if (k == "lan") return read(x, o.LAN);
    return sidMember(k, x, o);
  });
}

bool read(od::value v, bus::SRv6NodeSIDEvent& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "mtid") return read(x, o.MTID);
    if (k == "algorithm") return read(x, o.Algorithm);
    return sidMember(k, x, o);
  });
}

bool read(od::value v, bus::SRv6CapabilityEvent& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "router_id") return read(x, o.RouterID);
    if (k == "flags") return read(x, o.Flags);
    if (k == "algorithms") return read(x, o.Algorithms);
    if (k == "msds") return read(x, o.MSDs);
    return kUnknown;
  });
}

bool read(od::value v, bus::SRv6LocatorEvent& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "prefix") return read(x, o.Prefix);
    if (k == "mtid") return read(x, o.MTID);
    if (k == "algorithm") return read(x, o.Algorithm);
    if (k == "metric") return read(x, o.Metric);
    if (k == "flags") return read(x, o.Flags);
    if (k == "prefix_flags") return read(x, o.PrefixFlags);
    if (k == "end_sids") return read(x, o.EndSIDs);
    return kUnknown;
  });
}

bool read(od::value v, bus::SRv6DeviceEvent& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "end_sids") return read(x, o.EndSIDs);
    if (k == "capabilities") return read(x, o.Capabilities);
    if (k == "locators") return read(x, o.Locators);
    if (k == "adjacencies") return read(x, o.Adjacencies);
    if (k == "invalid_advertisements") return read(x, o.InvalidAdvertisements);
    return kUnknown;
  });
}

bool read(od::value v, bus::SnapshotDevice& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "router_id") return read(x, o.RouterID);
    if (k == "system_id") return read(x, o.SystemID);
    if (k == "hostname") return read(x, o.Hostname);
    if (k == "flags") return read(x, o.Flags);
    if (k == "is_abr") return read(x, o.IsABR);
    if (k == "is_ospf_abr") return read(x, o.IsOSPFABR);
    if (k == "is_isis_l1l2") return read(x, o.IsISISL1L2);
    if (k == "is_asbr") return read(x, o.IsASBR);
    if (k == "link_count") return read(x, o.Links);
    if (k == "isolated") return read(x, o.Isolated);
    if (k == "no_transit") return read(x, o.NoTransit);
    if (k == "management_ip") return read(x, o.ManagementIP);
    if (k == "management_ip_source") return read(x, o.ManagementIPSource);
    if (k == "area_addresses") return read(x, o.AreaAddresses);
    if (k == "protocols_supported") return read(x, o.ProtocolsSupported);
    if (k == "srv6") return read(x, o.SRv6);
    if (k == "sr_capability") return read(x, o.SRCapability);
    if (k == "sr_prefix_sids") return read(x, o.SRPrefixSIDs);
    if (k == "sr_adj_sids") return read(x, o.SRAdjSIDs);
    return kUnknown;
  });
}

bool read(od::value v, bus::SnapshotLink& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "router_a") return read(x, o.RouterA);
    if (k == "router_b") return read(x, o.RouterB);
    if (k == "cost_a_to_b") return read(x, o.CostAtoB);
    if (k == "cost_b_to_a") return read(x, o.CostBtoA);
    if (k == "type") return read(x, o.Type);
    if (k == "state") return read(x, o.State);
    if (k == "segment_key") return read(x, o.SegmentKey);
    return kUnknown;
  });
}

bool read(od::value v, bus::SnapshotStub& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "network") return read(x, o.Network);
    if (k == "router") return read(x, o.Router);
    if (k == "cost") return read(x, o.Cost);
    return kUnknown;
  });
}

bool read(od::value v, bus::SnapshotInterAreaRoute& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "network") return read(x, o.Network);
    if (k == "adv_router") return read(x, o.AdvRouter);
    if (k == "metric") return read(x, o.Metric);
    return kUnknown;
  });
}

bool read(od::value v, bus::SnapshotASBREntry& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "asbr_id") return read(x, o.ASBRID);
    if (k == "adv_router") return read(x, o.AdvRouter);
    if (k == "metric") return read(x, o.Metric);
    return kUnknown;
  });
}

bool read(od::value v, bus::SnapshotExternalRoute& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "network") return read(x, o.Network);
    if (k == "adv_router") return read(x, o.AdvRouter);
    if (k == "metric_type") return read(x, o.MetricType);
    if (k == "metric") return read(x, o.Metric);
    if (k == "fwd_addr") return read(x, o.FwdAddr);
    if (k == "tag") return read(x, o.Tag);
    if (k == "is_nssa") return read(x, o.IsNSSA);
    return kUnknown;
  });
}

bool read(od::value v, bus::SnapshotInterface& o) {
  o = {};
  return readObject(v, [&](std::string_view k, od::value& x) -> int {
    if (k == "router_id") return read(x, o.RouterID);
    if (k == "ip_address") return read(x, o.IPAddress);
    if (k == "mask") return read(x, o.Mask);
    if (k == "peer_id") return read(x, o.PeerID);
    if (k == "peer_system_id") return read(x, o.PeerSystemID);
    if (k == "cost") return read(x, o.Cost);
    if (k == "link_type") return read(x, o.LinkType);
    if (k == "if_index") return read(x, o.IfIndex);
    if (k == "segment_network") return read(x, o.SegmentNetwork);
    return kUnknown;
  });
}

bool readEvent(od::object obj, bus::TopologySnapshotEvent& o) {
  for (auto field : obj) {
    std::string_view k;
    if (field.unescaped_key().get(k)) return false;
    od::value x;
    if (field.value().get(x)) return false;
    bool ok = true;
    if (k == "type") ok = read(x, o.Type);
    else if (k == "timestamp") ok = read(x, o.Timestamp);
    else if (k == "collector_id") ok = read(x, o.CollectorID);
    else if (k == "collector_config_version") ok = read(x, o.CollectorConfigVersion);
    else if (k == "collector_router_id") ok = read(x, o.CollectorRouterID);
    else if (k == "network") ok = read(x, o.Network);
    else if (k == "asn") ok = read(x, o.ASN);
    else if (k == "domain") ok = read(x, o.Domain);
    else if (k == "protocol") ok = read(x, o.Protocol);
    else if (k == "process_id") ok = read(x, o.ProcessID);
    else if (k == "address_family") ok = read(x, o.AddressFamily);
    else if (k == "area_id") ok = read(x, o.AreaID);
    else if (k == "devices") ok = read(x, o.Devices);
    else if (k == "links") ok = read(x, o.Links);
    else if (k == "stub_networks") ok = read(x, o.StubNets);
    else if (k == "inter_area_routes") ok = read(x, o.InterAreaRoutes);
    else if (k == "asbr_entries") ok = read(x, o.ASBREntries);
    else if (k == "external_routes") ok = read(x, o.ExternalRoutes);
    else if (k == "interfaces") ok = read(x, o.Interfaces);
    else if (k == "lsdb_truncated") ok = read(x, o.LSDBTruncated);
    else if (k == "lsdb_lsa_count") ok = read(x, o.LSDBLSACount);
    else if (k == "topo_hash") ok = read(x, o.TopoHash);
    else ok = passOver(x);
    if (!ok) return false;
  }
  return true;
}

// ---- containers ----

template <typename T>
bool read(od::value v, std::optional<T>& out) {
  out.reset();
  if (isNull(v)) return true;
  T value{};
  if (!read(v, value)) return false;
  out = std::move(value);
  return true;
}

// Null clears the list; a null entry is the entry's zero value.
template <typename T>
bool read(od::value v, std::vector<T>& out) {
  out.clear();
  if (isNull(v)) return true;
  od::array a;
  if (v.get_array().get(a)) return false;
  for (auto entry : a) {
    od::value e;
    if (entry.get(e)) return false;
    if (!read(e, out.emplace_back())) return false;
  }
  return true;
}

template <typename T>
bool read(od::value v, std::map<std::string, T>& out) {
  out.clear();
  if (isNull(v)) return true;
  od::object obj;
  if (v.get_object().get(obj)) return false;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    T& slot = out[std::string(key)];
    od::value value;
    if (field.value().get(value) || !read(value, slot)) return false;
  }
  return true;
}

bool decodeInPlace(simdjson::padded_string_view text, bus::TopologySnapshotEvent& out) {
  // One parser per thread; its buffers are kept between messages.
  thread_local od::parser parser;
  out = {};
  od::document doc;
  if (parser.iterate(text).get(doc)) return false;
  od::object obj;
  if (doc.get_object().get(obj)) return false;
  if (!readEvent(obj, out)) return false;
  // Nothing may follow the object: a location still inside the document is trailing text.
  const char* rest = nullptr;
  return doc.current_location().get(rest) != simdjson::SUCCESS;
}

}  // namespace

bool decodeSnapshotOnDemand(const std::string& buffer, bus::TopologySnapshotEvent& out) {
  if (buffer.capacity() - buffer.size() >= simdjson::SIMDJSON_PADDING)
    return decodeInPlace(simdjson::padded_string_view(buffer), out);
  const simdjson::padded_string padded(buffer);
  return decodeInPlace(padded, out);
}

Result<bus::TopologySnapshotEvent> decodeSnapshot(const std::string& buffer) {
  bus::TopologySnapshotEvent evt;
  if (decodeSnapshotOnDemand(buffer, evt)) return evt;
  return bus::DecodeJSON<bus::TopologySnapshotEvent>(buffer);
}

Result<bus::TopologySnapshotEvent> decodeSnapshot(std::string_view payload) {
  const simdjson::padded_string padded(payload);
  bus::TopologySnapshotEvent evt;
  if (decodeInPlace(padded, evt)) return evt;
  return bus::DecodeJSON<bus::TopologySnapshotEvent>(payload);
}

}  // namespace lantix::engine
