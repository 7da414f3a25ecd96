// Views the browser opens beside the graph: the area clouds of a scope (live with a
// weak validator, or at a past time), the neighbour table of one device and the detail
// of one link. All three only read the store.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/graph_elements.h"
#include "internal/api/handlers/topology_handler.h"
#include "internal/base/fnv.h"
#include "internal/store/events.h"
#include "internal/store/hierarchy.h"
#include "internal/store/interfaces.h"
#include "internal/store/isis.h"
#include "internal/store/lsdb.h"
#include "internal/store/memberships.h"
#include "internal/store/reports.h"
#include "internal/store/search.h"
#include "internal/store/snapshots.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers {

namespace {

std::optional<std::string> NonEmptyQuery(const Input& req, std::string_view name) {
  auto v = req.Query(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

void FeedBigEndian(FNV1a64Hasher& h, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) h.Byte(static_cast<unsigned char>((v >> (8 * i)) & 0xff));
}

json EmptyOverview() {
  json j = json::object();
  j["areas"] = json::array();
  j["abrs"] = json::array();
  j["edges"] = json::array();
  return j;
}

}  // namespace

// ---- area clouds ----

std::optional<std::vector<std::string>> TopologyHandler::resolveAreaCloudScope(Response& res, const Input& req) const {
  if (auto pi = NonEmptyQuery(req, "pi_id")) {
    if (!admin::IsUUID(*pi)) {
      writeError(res, 400, "pi_id must be a valid UUID");
      return std::nullopt;
    }
    return std::vector<std::string>{*pi};
  }
  const Context& ctx = req.ctx();
  if (auto rd = NonEmptyQuery(req, "rd_id")) {
    if (!admin::IsUUID(*rd)) {
      writeError(res, 400, "rd_id must be a valid UUID");
      return std::nullopt;
    }
    auto ids = stores_.routing_hierarchy.ListPIIDsByRoutingDomain(ctx, *rd);
    if (!ids) {
      writeInternalError(res, ids.error(), "list PI IDs by routing domain");
      return std::nullopt;
    }
    if (ids->empty()) {
      // An empty list is either a routing domain without instances or no routing domain.
      auto got = stores_.routing_hierarchy.GetRoutingDomain(ctx, *rd);
      if (!got) {
        if (got.error().code() == Code::kNotFound) {
          writeError(res, 404, "routing domain not found");
        } else {
          writeInternalError(res, got.error(), "get routing domain");
        }
        return std::nullopt;
      }
    }
    return std::move(*ids);
  }
  if (auto net = NonEmptyQuery(req, "network_id")) {
    if (!admin::IsUUID(*net)) {
      writeError(res, 400, "network_id must be a valid UUID");
      return std::nullopt;
    }
    auto ids = stores_.routing_hierarchy.ListPIIDsByNetwork(ctx, *net);
    if (!ids) {
      writeInternalError(res, ids.error(), "list PI IDs by network");
      return std::nullopt;
    }
    if (ids->empty()) {
      auto got = stores_.routing_hierarchy.GetNetwork(ctx, *net);
      if (!got) {
        if (got.error().code() == Code::kNotFound) {
          writeError(res, 404, "network not found");
        } else {
          writeInternalError(res, got.error(), "get network");
        }
        return std::nullopt;
      }
    }
    return std::move(*ids);
  }
  writeError(res, 400, "one of pi_id, rd_id, or network_id is required");
  return std::nullopt;
}

Result<std::vector<std::string>> TopologyHandler::getAreaIDsForPIs(const Context& ctx,
                                                           const std::vector<std::string>& pi_ids) const {
  std::vector<std::string> out;
  for (const auto& pi : pi_ids) {
    auto ids = stores_.hierarchy.ListAreaIDsByProtocolInstance(ctx, pi);
    if (!ids) return std::unexpected(ids.error());
    out.insert(out.end(), ids->begin(), ids->end());
  }
  return out;
}

std::string TopologyHandler::computeAreaCloudETag(const Context& ctx, const store::AreaCloudOverview& overview) const {
  if (overview.Areas.empty()) return {};
  std::vector<const store::AreaCloudEntry*> areas;
  areas.reserve(overview.Areas.size());
  for (const auto& a : overview.Areas) areas.push_back(&a);
  std::stable_sort(areas.begin(), areas.end(), [](const auto* x, const auto* y) { return x->AreaID < y->AreaID; });
  std::vector<std::string> ids;
  ids.reserve(areas.size());
  for (const auto* a : areas) ids.push_back(a->AreaID);
  auto hashes = stores_.snapshots.GetLatestSnapshotHashMulti(ctx, ids);
  if (!hashes || hashes->empty()) return {};
  FNV1a64Hasher h;
  for (const auto* a : areas) {
    h.Bytes(a->AreaID);
    if (auto it = hashes->find(a->AreaID); it != hashes->end()) FeedBigEndian(h, static_cast<uint64_t>(it->second), 8);
    FeedBigEndian(h, static_cast<uint64_t>(a->ActiveAlerts.Info), 4);
    FeedBigEndian(h, static_cast<uint64_t>(a->ActiveAlerts.Warning), 4);
    FeedBigEndian(h, static_cast<uint64_t>(a->ActiveAlerts.Critical), 4);
    FeedBigEndian(h, static_cast<uint64_t>(a->ActiveIncidents), 4);
  }
  return fmt::format("W/\"{:016x}\"", h.Sum());
}

// Heavy: every area of the network is read for its cloud, so its store work grows with the whole network.
const Endpoint TopologyHandler::kGetAreaClouds = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
    .summary = "The areas of OSPF and IS-IS instances as clouds, with the routers that join them",
    .description = "One of pi_id, rd_id, network_id (in that order) names the instances; live or at `at` "
                   "(within the snapshot retention).",
    .params = {
        {.name = "pi_id", .type = ParamType::kUUID, .description = "One protocol instance.",
         .invalid = "pi_id must be a valid UUID", .checked_by_handler = true},
        {.name = "rd_id", .type = ParamType::kUUID, .description = "A routing domain's instances.",
         .lenient = true, .lenient_reads_as = laterScopeReading("pi_id, rd_id, network_id"),
         .invalid = "rd_id must be a valid UUID", .checked_by_handler = true},
        {.name = "network_id", .type = ParamType::kUUID, .description = "A network's instances.",
         .lenient = true, .lenient_reads_as = laterScopeReading("pi_id, rd_id, network_id"),
         .invalid = "network_id must be a valid UUID", .checked_by_handler = true},
        {.name = "include_empty", .description = "1: also the areas without routers; any other value: only those with routers."},
        {.name = "at", .type = ParamType::kDateTime, .description = "A past instant (RFC 3339), not in the future.",
         .invalid = "invalid 'at' parameter: must be RFC 3339 timestamp"},
    },
    .answers = {{.status = 200, .description = "The clouds, the area border routers and the edges between them.",
                 .schema = httpd::Object(R"("areas":{"type":"array","items":{"type":"object",
                     "required":["area_id","area_label","name","area_type","protocol","address_family",
                       "protocol_instance_id","pid","device_count","link_count_total","link_count_down","abr_count",
                       "active_alerts","active_incidents","health","flags"],
                     "properties":{"area_id":{"type":"string"},"area_label":{"type":"string"},"name":{"type":"string"},
                       "area_type":{"type":"string"},"protocol":{"type":"string"},"address_family":{"type":"string"},
                       "protocol_instance_id":{"type":"string"},"pid":{"type":"string"},
                       "device_count":{"type":"integer"},"link_count_total":{"type":"integer"},
                       "link_count_down":{"type":"integer"},"abr_count":{"type":"integer"},
                       "active_alerts":{"type":"object","required":["info","warning","critical"],
                         "properties":{"info":{"type":"integer"},"warning":{"type":"integer"},
                           "critical":{"type":"integer"}}},
                       "active_incidents":{"type":"integer"},"health":{"type":"string"},
                       "flags":{"type":"object","required":["lsdb_stale","lsdb_truncated"],
                         "properties":{"lsdb_stale":{"type":"boolean"},"lsdb_truncated":{"type":"boolean"}}}}}},
                   "abrs":{"type":"array","items":{"type":"object",
                     "required":["device_id","router_id","role","protocol_instance_ids","area_ids","is_ospf_abr",
                       "is_isis_l1l2","is_asbr","flags"],
                     "properties":{"device_id":{"type":"string"},"router_id":{"type":"string"},
                       "hostname":{"type":"string"},"dns_name":{"type":"string"},"system_id":{"type":"string"},
                       "role":{"type":"string"},"protocol_instance_ids":{"type":"array","items":{"type":"string"}},
                       "area_ids":{"type":"array","items":{"type":"string"}},"is_ospf_abr":{"type":"boolean"},
                       "is_isis_l1l2":{"type":"boolean"},"is_asbr":{"type":"boolean"},
                       "flags":{"type":"object","required":["non_standard"],
                         "properties":{"non_standard":{"type":"boolean"}}}}}},
                   "edges":{"type":"array","items":{"type":"object",
                     "required":["from_area_id","to_area_id","abr_device_ids","abr_count","kind"],
                     "properties":{"from_area_id":{"type":"string"},"to_area_id":{"type":"string"},
                       "abr_device_ids":{"type":"array","items":{"type":"string"}},"abr_count":{"type":"integer"},
                       "kind":{"type":"string"}}}})",
                                         {"areas", "abrs", "edges"})},
                {.status = 304, .description = "Unchanged since the ETag given."}},
    .errors = {400, 404, 500},
};

void TopologyHandler::GetAreaClouds(Request& req, Response& res) {
  const Input in(req, kGetAreaClouds);
  auto scope = resolveAreaCloudScope(res, in);
  if (!scope) return;
  if (scope->empty()) return writeJSON(res, 200, EmptyOverview());
  const Context& ctx = req.ctx;
  for (const auto& id : *scope) {
    auto pi = stores_.routing_hierarchy.GetProtocolInstance(ctx, id);
    if (!pi) return writeLookupError(res, pi.error(), "protocol instance not found", "get protocol instance");
    if (pi->Protocol != "isis" && pi->Protocol != "ospfv2" && pi->Protocol != "ospfv3")
      return writeError(res, 400, "area cloud view not supported for " + pi->Protocol);
  }
  auto flag = in.Query("include_empty");
  const bool include_empty = flag && *flag == "1";

  if (auto at_text = NonEmptyQuery(in, "at")) {
    auto at = ParseRFC3339(*at_text);
    if (!at) return writeError(res, 400, TimeRefusal("invalid 'at' parameter: must be RFC 3339 timestamp", *at_text));
    if (*at > opts_.clock()) return writeError(res, 400, "at must be <= now()");
    auto area_ids = getAreaIDsForPIs(ctx, *scope);
    if (!area_ids) return writeInternalError(res, area_ids.error(), "get area IDs");
    if (!area_ids->empty()) {
      auto times = stores_.snapshots.ListSnapshotTimestamps(ctx, *area_ids, Time{}, *at, 1);
      if (!times) return writeInternalError(res, times.error(), "check snapshot retention");
      if (times->empty()) return writeError(res, 400, "at predates snapshot retention window");
    }
    auto past = stores_.reports.GetAreaCloudOverviewAt(ctx, *scope, *at, include_empty);
    if (!past) return writeInternalError(res, past.error(), "area cloud overview at");
    json j;
    store::to_json(j, *past);
    return writeJSON(res, 200, j);
  }

  auto live = stores_.reports.GetAreaCloudOverview(ctx, *scope, include_empty);
  if (!live) return writeInternalError(res, live.error(), "area cloud overview");
  std::string tag = computeAreaCloudETag(ctx, *live);
  if (!tag.empty()) {
    if (req.headers.Has("If-None-Match") && req.Header("If-None-Match") == tag) {
      res.status = 304;
      res.body.clear();
      return;
    }
    // The overview depends on the caller's access; shared caches must not keep it.
    res.headers.Set("Cache-Control", "private, no-cache");
    res.headers.Set("ETag", tag);
  }
  json j;
  store::to_json(j, *live);
  writeJSON(res, 200, j);
}

// ---- device neighbours ----

namespace {

std::string PeerAreaKey(std::string_view device, std::string_view peer, std::string_view area) {
  std::string k(device);
  k += '\x1f';
  k += peer;
  k += '\x1f';
  k += area;
  return k;
}

std::string ShownName(const store::Device& d, std::string_view mode) {
  return resolveDisplayName(d.Hostname, d.DNSName, d.RouterID, mode, d.SystemID);
}

}  // namespace

// It reads the whole area the device is in: heavy.
const Endpoint TopologyHandler::kGetDeviceNeighbors = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
    .summary = "A device's neighbours, per area, with the links between them",
    .params = {httpd::PathParam("deviceID", "The device's ID (a UUID, not its router ID)."),
               {.name = "area_id", .type = ParamType::kString, .description = "Only the neighbours in this area."}},
    .answers = {{.status = 200,
                 .description = "The device, its neighbours by area then router ID (with the link, both addresses and "
                                "both costs; area_id is the area's label where it has one), and how many are up.",
                 .schema = httpd::Object(R"("device_id":{"type":"string"},"router_id":{"type":"string"},
                   "hostname":{"type":"string"},
                   "neighbors":{"type":"array","items":{"type":"object",
                     "required":["neighbor_id","device_id","hostname","state","address","local_address","interface",
                       "cost","reverse_cost","link_type","area_id","is_abr","is_asbr","first_seen","last_seen"],
                     "properties":{"neighbor_id":{"type":"string"},"device_id":{"type":"string"},
                       "hostname":{"type":"string"},"state":{"type":"string"},"address":{"type":"string"},
                       "local_address":{"type":"string"},"interface":{"type":"string"},"cost":{"type":"integer"},
                       "reverse_cost":{"type":"integer"},"link_type":{"type":"string"},"area_id":{"type":"string"},
                       "is_abr":{"type":"boolean"},"is_asbr":{"type":"boolean"},
                       "first_seen":{"type":"string","format":"date-time"},
                       "last_seen":{"type":"string","format":"date-time"}}}},
                   "summary":{"type":"object","required":["total","up","down"],
                     "properties":{"total":{"type":"integer"},"up":{"type":"integer"},"down":{"type":"integer"}}})",
                                         {"device_id", "router_id", "hostname", "neighbors", "summary"})}},
    .errors = {400, 404, 500},
};

void TopologyHandler::GetDeviceNeighbors(Request& req, Response& res) {
  const Input in(req, kGetDeviceNeighbors);
  const std::string device_id = in.Path("deviceID");
  if (device_id.empty()) return writeError(res, 400, "deviceID is required");
  const Context& ctx = req.ctx;
  const std::string mode = displayNameMode(ctx);
  auto dev = stores_.topology.GetDevice(ctx, device_id);
  if (!dev) return writeLookupError(res, dev.error(), "device not found", "get device");
  auto members = stores_.memberships.ListMembershipsByDevice(ctx, device_id);
  if (!members) return writeInternalError(res, members.error(), "list device memberships");
  std::vector<std::string> area_ids;
  std::unordered_map<std::string, std::string> label_of;
  for (const auto& m : *members) {
    if (!label_of.contains(m.AreaID)) area_ids.push_back(m.AreaID);
    label_of[m.AreaID] = m.AreaLabel;
  }
  const std::string filter = in.Text("area_id");

  json answer = json::object();
  answer["device_id"] = device_id;
  answer["router_id"] = dev->RouterID;
  answer["hostname"] = ShownName(*dev, mode);
  json entries = json::array();
  int64_t up = 0;
  if (!area_ids.empty()) {
    auto graph = stores_.search.GetTopologyGraphMulti(ctx, area_ids);
    if (!graph) return writeInternalError(res, graph.error(), "get topology graph for neighbors");
    auto ifaces = stores_.interfaces.ListInterfacesByAreas(ctx, area_ids);
    if (!ifaces) return writeInternalError(res, ifaces.error(), "list area interfaces");
    std::unordered_map<std::string, const store::Device*> device_of;
    for (const auto& d : graph->Devices) device_of[d.ID] = &d;
    std::unordered_map<std::string, const store::Interface*> iface_of;
    for (const auto& i : *ifaces)
      if (!i.PeerID.empty()) iface_of[PeerAreaKey(i.DeviceID, i.PeerID, i.AreaID)] = &i;
    std::vector<const store::Link*> links;
    links.reserve(graph->Links.size());
    for (const auto& l : graph->Links) links.push_back(&l);
    std::stable_sort(links.begin(), links.end(), [](const store::Link* a, const store::Link* b) {
      return std::tie(a->SourceDeviceID, a->DestDeviceID, a->ID) < std::tie(b->SourceDeviceID, b->DestDeviceID, b->ID);
    });
    struct Entry {
      std::string area, neighbor;
      json data;
    };
    std::vector<Entry> found;
    std::unordered_set<std::string> taken;
    for (const store::Link* l : links) {
      std::string neighbor;
      int64_t cost = 0, reverse = 0;
      if (l->SourceDeviceID == device_id) {
        neighbor = l->DestDeviceID;
        cost = l->CostForward;
        reverse = l->CostReverse;
      } else if (l->DestDeviceID == device_id) {
        neighbor = l->SourceDeviceID;
        cost = l->CostReverse;
        reverse = l->CostForward;
      }
      if (neighbor.empty()) continue;
      auto label = label_of.find(l->AreaID);
      const std::string area_label = label == label_of.end() ? std::string() : label->second;
      if (!filter.empty() && l->AreaID != filter && area_label != filter) continue;
      if (!taken.insert(neighbor + '\x1f' + l->AreaID).second) continue;
      auto nd = device_of.find(neighbor);
      if (nd == device_of.end()) continue;
      const store::Device& peer = *nd->second;
      const store::Interface* local = nullptr;
      const store::Interface* remote = nullptr;
      if (auto it = iface_of.find(PeerAreaKey(device_id, peer.RouterID, l->AreaID)); it != iface_of.end())
        local = it->second;
      if (auto it = iface_of.find(PeerAreaKey(neighbor, dev->RouterID, l->AreaID)); it != iface_of.end())
        remote = it->second;
      Entry e;
      e.area = area_label.empty() ? l->AreaID : area_label;
      e.neighbor = peer.RouterID;
      json& d = e.data;
      d["neighbor_id"] = peer.RouterID;
      d["device_id"] = peer.ID;
      d["hostname"] = ShownName(peer, mode);
      d["state"] = l->State;
      d["address"] = remote ? remote->IPAddress : "";
      d["local_address"] = local ? local->IPAddress : "";
      d["interface"] = local ? local->IfName : "";
      d["cost"] = cost;
      d["reverse_cost"] = reverse;
      d["link_type"] = l->LinkType;
      d["area_id"] = e.area;
      d["is_abr"] = peer.IsABR;
      d["is_asbr"] = peer.IsASBR;
      d["first_seen"] = FormatRFC3339(l->FirstSeen);
      d["last_seen"] = FormatRFC3339(l->LastSeen);
      found.push_back(std::move(e));
    }
    std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.area, a.neighbor) < std::tie(b.area, b.neighbor);
    });
    for (auto& e : found) {
      if (e.data["state"] == "up") ++up;
      entries.push_back(std::move(e.data));
    }
  }
  const int64_t total = static_cast<int64_t>(entries.size());
  answer["neighbors"] = std::move(entries);
  answer["summary"] = json{{"total", total}, {"up", up}, {"down", total - up}};
  writeJSON(res, 200, answer);
}

// ---- link detail ----

namespace {

json DeviceInfo(const store::Device& d) {
  json j = json::object();
  j["id"] = d.ID;
  j["router_id"] = d.RouterID;
  if (!d.Hostname.empty()) j["hostname"] = d.Hostname;
  if (!d.SystemID.empty()) j["system_id"] = d.SystemID;
  if (!d.DNSName.empty()) j["dns_name"] = d.DNSName;
  return j;
}

json InterfaceInfo(const store::Interface& i) {
  json j = json::object();
  j["id"] = i.ID;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto num = [&](const char* key, const auto& v) {
    if (v) j[key] = *v;
  };
  text("if_name", i.IfName);
  text("if_alias", i.IfAlias);
  text("ip_address", i.IPAddress);
  text("mask", i.Mask);
  text("ipv6_address", i.IPv6Address);
  num("ipv6_prefix_len", i.IPv6PrefixLen);
  num("speed_mbps", i.SpeedMbps);
  text("dns_name", i.DNSName);
  num("if_mtu", i.IfMtu);
  num("ospf_hello_interval", i.OSPFHelloInterval);
  num("ospf_dead_interval", i.OSPFDeadInterval);
  text("ospf_auth_type", i.OSPFAuthType);
  text("ospf_network_type", i.OSPFNetworkType);
  num("isis_hello_interval", i.ISISHelloInterval);
  num("isis_hold_time", i.ISISHoldTime);
  text("isis_circuit_type", i.ISISCircuitType);
  text("isis_level", i.ISISLevel);
  num("isis_priority", i.ISISPriority);
  j["first_seen"] = FormatRFC3339(i.FirstSeen);
  return j;
}

}  // namespace

// The ends of a link in detail: each device, and each interface (null when not known).
constexpr std::string_view kLinkEndDeviceSchema = R"({"type":"object","required":["id","router_id"],
  "properties":{"id":{"type":"string"},"router_id":{"type":"string"},"hostname":{"type":"string"},
    "system_id":{"type":"string"},"dns_name":{"type":"string"}}})";
constexpr std::string_view kLinkEndInterfaceSchema = R"({"type":["object","null"],"required":["id","first_seen"],
  "properties":{"id":{"type":"string"},"if_name":{"type":"string"},"if_alias":{"type":"string"},
    "ip_address":{"type":"string"},"mask":{"type":"string"},"ipv6_address":{"type":"string"},
    "ipv6_prefix_len":{"type":"integer"},"speed_mbps":{"type":"integer"},"dns_name":{"type":"string"},
    "if_mtu":{"type":"integer"},"ospf_hello_interval":{"type":"integer"},"ospf_dead_interval":{"type":"integer"},
    "ospf_auth_type":{"type":"string"},"ospf_network_type":{"type":"string"},"isis_hello_interval":{"type":"integer"},
    "isis_hold_time":{"type":"integer"},"isis_circuit_type":{"type":"string"},"isis_level":{"type":"string"},
    "isis_priority":{"type":"integer"},"first_seen":{"type":"string","format":"date-time"}}})";

const Endpoint TopologyHandler::kGetLinkDetail = {
    .holds = httpd::kStoreRead,
    .summary = "One link with the devices and interfaces at its ends",
    .params = {httpd::PathParam("linkID", "The link's ID.")},
    .answers = {{.status = 200, .description = "The link in detail.",
                 .schema = httpd::Object(
                     fmt::format(R"("link":{{"$ref":"#/components/schemas/Link"}},"source":{device},
                       "target":{{"oneOf":[{device},{{"type":"null"}}]}},"source_interface":{iface},
                       "target_interface":{iface})",
                                 fmt::arg("device", kLinkEndDeviceSchema), fmt::arg("iface", kLinkEndInterfaceSchema)),
                     {"link", "source", "target", "source_interface", "target_interface"})}},
    .errors = {400, 404, 500},
};

void TopologyHandler::GetLinkDetail(Request& req, Response& res) {
  const Input in(req, kGetLinkDetail);
  const Context& ctx = req.ctx;
  auto link = stores_.topology.GetLink(ctx, in.Path("linkID"));
  if (!link) return writeLookupError(res, link.error(), "link not found", "get link detail");
  // The link's own device is gone (a race with a deletion): a fault, not a missing link.
  auto source = stores_.topology.GetDevice(ctx, link->SourceDeviceID);
  if (!source) return writeInternalError(res, source.error(), "get source device for link detail");
  std::optional<store::Device> target;
  if (!link->DestDeviceID.empty()) {
    auto t = stores_.topology.GetDevice(ctx, link->DestDeviceID);
    if (!t) return writeInternalError(res, t.error(), "get target device for link detail");
    target = std::move(*t);
  }
  json source_iface = nullptr, target_iface = nullptr;
  std::vector<std::string> iface_ids;
  if (link->SourceInterfaceID && !link->SourceInterfaceID->empty()) iface_ids.push_back(*link->SourceInterfaceID);
  if (link->DestInterfaceID && !link->DestInterfaceID->empty()) iface_ids.push_back(*link->DestInterfaceID);
  if (!iface_ids.empty()) {
    auto ifaces = stores_.interfaces.ListInterfacesByIDs(ctx, iface_ids);
    if (!ifaces) return writeInternalError(res, ifaces.error(), "list interfaces for link detail");
    for (const auto& i : *ifaces) {
      if (link->SourceInterfaceID && i.ID == *link->SourceInterfaceID) source_iface = InterfaceInfo(i);
      if (link->DestInterfaceID && i.ID == *link->DestInterfaceID) target_iface = InterfaceInfo(i);
    }
  }
  json l = json::object();
  l["id"] = link->ID;
  l["source_device_id"] = link->SourceDeviceID;
  if (!link->DestDeviceID.empty()) l["destination_device_id"] = link->DestDeviceID;
  l["cost_forward"] = link->CostForward;
  l["cost_reverse"] = link->CostReverse;
  l["link_type"] = link->LinkType;
  l["state"] = link->State;
  l["area_id"] = link->AreaID;
  if (link->ReportedByCollectorID && !link->ReportedByCollectorID->empty())
    l["reported_by_collector_id"] = *link->ReportedByCollectorID;
  if (!link->EvidenceSource.empty()) l["evidence_source"] = link->EvidenceSource;
  l["first_seen"] = FormatRFC3339(link->FirstSeen);
  l["last_seen"] = FormatRFC3339(link->LastSeen);
  json answer = json::object();
  answer["link"] = std::move(l);
  answer["source"] = DeviceInfo(*source);
  answer["target"] = target ? DeviceInfo(*target) : json(nullptr);
  answer["source_interface"] = std::move(source_iface);
  answer["target_interface"] = std::move(target_iface);
  writeJSON(res, 200, answer);
}

}  // namespace lantix::api::handlers
