// The topology of a scope as a drawing download: the stored graph with the network's
// layer-2 neighbours merged in, multi-access segments as pseudonodes, the caller's
// include and exclude lists and positions, and the icon each device gets.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/api/handlers/exports_common.h"
#include "internal/api/handlers/exports_handler.h"
#include "internal/base/json_depth.h"
#include "internal/export/visio/visio.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

namespace exports {

namespace {

// Draws a scope's topology. ExportVisio reads the stored graph, adds layer-2 devices and cables
// that no routed link covers, lets TransformGraphPseudonodes turn shared segments into nodes,
// applies the include and exclude lists, settles positions and icons, and passes it all to
// visio::ExportTopology. PairKey gives a cable one name whichever end reports it, and the merge
// relies on that to drop duplicates. The order of the steps matters, as each one works on the
// graph the previous one left. Optional parts of the body that are missing or of another type fall
// back to defaults.
std::string StripSubInterface(std::string_view port) {
  static const RE2 re("\\.\\d+$");
  std::string s(port);
  RE2::Replace(&s, re, "");
  return s;
}

// Sorting the two ends makes the key the same from either side, and dropping the sub-interface
// puts all links over one port on one cable: r2 "Gi0/2" with r1 "Gi0/1.100" gives
// "r1:Gi0/1|r2:Gi0/2".
std::string PairKey(const std::string& dev_a, std::string_view port_a, const std::string& dev_b,
                    std::string_view port_b) {
  std::string a = dev_a + ":" + StripSubInterface(port_a), b = dev_b + ":" + StripSubInterface(port_b);
  if (b < a) std::swap(a, b);
  return a + "|" + b;
}

// The masked address and prefix length of an interface, or empty.
std::string SegmentLabel(const store::InterfaceLabel& i) {
  if (i.IPAddress.empty() || i.Mask.empty()) return "";
  return visio::ComputeSubnet(i.IPAddress, i.Mask);
}

}  // namespace

// The description wins only when it starts with a known port prefix directly followed by a digit,
// in any case: "Gi0/1" is taken, while "Uplink to core" falls back to the port ID.
std::string ResolveL2RemotePort(std::string_view descr, std::string_view port_id) {
  static const RE2 re("(?i)^(Gi|Te|Fa|Fo|Hu|Twe|Fi|Tw|Fh|Et|Po|Lo|Tu|Vl|BDI|Se|Ap|Mgmt|ge-|xe-|et-|ae|irb|lo)\\d");
  if (!descr.empty() && RE2::PartialMatch(descr, re)) return std::string(descr);
  return std::string(port_id);
}

// Replaces the links of each transit segment with three or more devices by a pseudonode and one
// edge per device. The graph is changed in place and returned. Links that are not transit or carry
// no segment key pass through, which includes the "l2" links added by ExportVisio.
store::TopologyGraph& TransformGraphPseudonodes(store::TopologyGraph& g,
                                                const InterfacesByID& ifaces) {
  std::vector<store::Link> kept;
  std::map<std::pair<std::string, std::string>, std::vector<store::Link>> segments;
  // The map sorts its keys, so this list keeps the order in which the segments first appear in the
  // graph.
  std::vector<std::pair<std::string, std::string>> order;
  for (auto& l : g.Links) {
    if (l.LinkType == "transit" && l.SegmentKey && !l.SegmentKey->empty()) {
      // The key copies the area and segment before the link is moved away on the lines below.
      auto key = std::make_pair(l.AreaID, *l.SegmentKey);
      if (!segments.contains(key)) order.push_back(key);
      segments[key].push_back(std::move(l));
    } else {
      kept.push_back(std::move(l));
    }
  }
  std::vector<store::Device> new_devices;
  std::vector<store::DeviceAreaMembership> new_members;
  std::vector<store::Link> new_links;
  for (const auto& key : order) {
    auto& links = segments[key];
    std::vector<std::string> members;
    for (const auto& l : links) {
      for (const auto* d : {&l.SourceDeviceID, &l.DestDeviceID}) {
        if (std::find(members.begin(), members.end(), *d) == members.end()) members.push_back(*d);
      }
    }
    // A segment between two devices is just a link, so its links go back as they were. Members are
    // counted once however many links name them.
    if (members.size() < 3) {
      for (auto& l : links) kept.push_back(std::move(l));
      continue;
    }
    const auto& [area, seg] = key;
    std::string label;
    for (const auto& l : links) {
      for (const auto& id : {l.SourceInterfaceID, l.DestInterfaceID}) {
        // The first interface with both an address and a mask names the segment; the ones after it
        // are passed over. Without any, the segment key is the label.
        if (!label.empty() || !id) continue;
        auto it = ifaces.find(*id);
        if (it != ifaces.end()) label = SegmentLabel(*it->second);
      }
      if (!label.empty()) break;
    }
    if (label.empty()) label = seg;
    std::string pid = "pseudo-" + area + "-" + seg;
    new_devices.push_back({.ID = pid, .RouterID = seg, .Hostname = label, .DeviceType = "pseudonode"});
    std::string area_label;
    for (const auto& m : g.Memberships) {
      if (m.AreaID == area) {
        area_label = m.AreaLabel;
        break;
      }
    }
    new_members.push_back({.DeviceID = pid, .AreaID = area, .AreaLabel = area_label, .Role = "internal"});
    for (const auto& dev : members) {
      int cost = 0;
      bool up = false;
      for (const auto& l : links) {
        int c = 0;
        if (l.SourceDeviceID == dev) c = l.CostForward;
        else if (l.DestDeviceID == dev) c = l.CostReverse;
        else continue;
        // Keeps the lowest cost above zero that the device has towards the segment, reading
        // forward or reverse by the end it is on: 20, 0 and 10 give 10. If none is above zero the
        // cost stays 0. One link that is up is enough for the edge to be up.
        if (c > 0 && (cost == 0 || c < cost)) cost = c;
        if (l.State == "up") up = true;
      }
      new_links.push_back({.ID = "pseudo-edge-" + area + "-" + seg + "-" + dev,
                           .SourceDeviceID = dev,
                           .DestDeviceID = pid,
                           .CostForward = cost,
                           .CostReverse = 0,
                           .LinkType = "transit",
                           .State = up ? "up" : "down",
                           .AreaID = area,
                           .SegmentKey = seg});
    }
  }
  for (auto& d : new_devices) g.Devices.push_back(std::move(d));
  for (auto& m : new_members) g.Memberships.push_back(std::move(m));
  for (auto& l : new_links) kept.push_back(std::move(l));
  // The old vector holds only moved-from links by now, so it has to be replaced as a whole.
  g.Links = std::move(kept);
  return g;
}

}  // namespace exports

namespace {

// Entries that are not texts are skipped. A list left empty reads the same as a missing one, so
// the caller applies no filter for it.
std::vector<std::string> IDList(const json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string Text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

struct IconRef {
  std::string pack, icon;
};

// The names the scope's devices give their ports: interface names, with descriptions
// and aliases leading to them, and the local port names of each device's own records.
store::L2PortNames KnownPortNames(const std::vector<store::InterfaceLabel>& interfaces,
                                  const std::vector<store::L2Neighbor>& neighbors) {
  store::L2PortNames names;
  for (const auto& i : interfaces) {
    // Without an interface name there is nothing for the description or alias to lead to.
    if (i.IfName.empty()) continue;
    names.AddName(i.DeviceID, i.IfName);
    names.AddText(i.DeviceID, i.IfDescr, i.IfName);
    names.AddText(i.DeviceID, i.IfAlias, i.IfName);
  }
  // This also covers ports that are not among the scope's interfaces, such as those of devices
  // known only from layer-2 records.
  for (const auto& nb : neighbors) names.AddName(nb.LocalDeviceID, nb.LocalPortName);
  return names;
}

// An entry that is not an object is dropped alone and the others stay. A missing packId or iconId
// reads as empty text.
std::map<std::string, IconRef> IconRefs(const json& body, const char* key) {
  std::map<std::string, IconRef> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_object()) continue;
    out[k] = {visio::NormalizePackID(Text(v, "packId")), Text(v, "iconId")};
  }
  return out;
}

}  // namespace

// The parts of the export's body written more than once.
#define ICON_REF R"({"type":"object","properties":{"packId":{"type":"string"},"iconId":{"type":"string"}}})"
// Neighbouring string literals are joined at compile time, so the macro sets this fragment in the
// middle of the raw text around it.
#define POINT R"({"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"}}})"

// ExportVisio looks the body's members up by name in the parsed JSON, so a name changed in this
// schema has to be changed there too.
const Endpoint ExportsHandler::kExportVisio = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kExports, httpd::Access::kReadsOnly},
    .summary = "The topology of a scope as a Visio drawing (.vsdx)",
    .description = "A drawing of the scope's devices and links (and the layer-2 neighbours the network holds), "
                   "laid out by the positions given or by the drawing's own layout; LibreOffice Draw opens it too. "
                   "A body that does not decode, and a member of another type, are ignored: the export runs with its "
                   "defaults for them. " + scopeRule(),
    .params = Params({
        kScopeParams(true),
        {{.name = "icon_pack", .description = "The icon pack to draw devices with, when the body names none."}},
    }),
    .body = httpd::Object(R"("positions":{"type":"object","description":"Device ID to {x, y}.","maxProperties":100000,"x-lantix-lenient":true,
        "additionalProperties":{"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"}}}},
        "icon_pack":{"type":"string","maxLength":255,"x-lantix-lenient":true},"label_mode":{"type":"string","maxLength":255,"x-lantix-lenient":true},
        "include_device_ids":{"type":"array","maxItems":100000,"items":{"type":"string","maxLength":64},"x-lantix-lenient":true,"description":"Only these devices (and the links between them) are drawn; empty, or not a list of texts: every device of the scope."},
        "exclude_device_ids":{"type":"array","maxItems":100000,"items":{"type":"string","maxLength":64},"x-lantix-lenient":true,"description":"These devices (and their links) are left out; a value that is not a list of texts leaves none out."},
        "icon_defaults":{"type":"object","maxProperties":1000,"x-lantix-lenient":true,"description":"Device type to the icon drawn for it.","additionalProperties":)" ICON_REF R"(},
        "device_icon_overrides":{"type":"object","maxProperties":100000,"x-lantix-lenient":true,"description":"Device ID to the icon drawn for it, over its type's.","additionalProperties":)" ICON_REF R"(},
        "render_model":{"type":"object","description":"The drawing as the graph view shows it.","x-lantix-lenient":true,"properties":{
          "nodes":{"type":"array","maxItems":100000,"items":{"type":"object","properties":{"id":{"type":"string"},"x":{"type":"number"},"y":{"type":"number"},"w":{"type":"number"},"h":{"type":"number"},"shape":{"type":"string"},"label":{"type":"string"},"label_color":{"type":"string"},"label_size":{"type":"number"},"border_color":{"type":"string"},"border_width":{"type":"number"},"border_style":{"type":"string"},"opacity":{"type":"number"},"classes":{"type":"string"}}}},
          "edges":{"type":"array","maxItems":200000,"items":{"type":"object","properties":{"id":{"type":"string"},"source":{"type":"string"},"target":{"type":"string"},"sx":{"type":"number"},"sy":{"type":"number"},"tx":{"type":"number"},"ty":{"type":"number"},
            "control_points":{"type":"array","maxItems":1000,"items":)" POINT R"(},"color":{"type":"string"},"width":{"type":"number"},"line_style":{"type":"string"},"opacity":{"type":"number"},"label_color":{"type":"string"},"label_size":{"type":"number"},"label_bg":{"type":"string"},
            "labels":{"type":"array","maxItems":100,"items":{"type":"object","properties":{"text":{"type":"string"},"slot":{"type":"string"}}}}}}},
          "hulls":{"type":"array","maxItems":10000,"items":{"type":"object","properties":{"area_label":{"type":"string"},"color":{"type":"string"},"polygon":{"type":"array","maxItems":10000,"items":)" POINT R"(}}}}}})"),
    .body_example = R"({"icon_pack":"builtin","label_mode":"hostname"})",
    .body_optional = true,
    .answers = {{.status = 200, .description = "The drawing file.", .schema = R"({"type":"string","contentMediaType":"application/vnd.ms-visio.drawing"})",
                 .media_type = "application/vnd.ms-visio.drawing"}},
    .errors = {400, 500},
};
#undef ICON_REF
#undef POINT

void ExportsHandler::ExportVisio(Request& req, Response& res) {
  const Input in(req, kExportVisio);
  in.ExpectBody();
  auto area_ids = resolveAreaIDs(res, in);
  if (!area_ids) return;
  // There is nothing to draw without areas, so this is an error here, while ExportDevices answers
  // an empty list.
  if (area_ids->empty()) {
    writeError(res, 400, "no areas resolved — specify area_id, pi_id, rd_id, or network_id");
    return;
  }
  // A body that does not decode is ignored: the export runs with its defaults.
  json body = json::object();
  if (!req.body.empty()) {
    // Bounded like every other body, whatever its content type says.
    if (!JSONDepthWithin(req.body)) return writeError(res, 400, std::string(kJSONTooDeep));
    // With exceptions off, bad JSON gives a discarded value. That is no object, so body stays the
    // empty one, as it does for a valid list or number.
    json parsed = json::parse(req.body, nullptr, false);
    if (parsed.is_object()) body = std::move(parsed);
  }
  auto graph = st_.GetTopologyGraphMulti(req.ctx, *area_ids);
  if (!graph) return writeInternalError(res, graph.error(), "get topology graph");
  // Only what the drawing names interfaces by: a whole network has tens of thousands.
  auto interfaces = st_.ListInterfaceLabelsByAreas(req.ctx, *area_ids);
  if (!interfaces) return writeInternalError(res, interfaces.error(), "list interfaces");
  exports::InterfacesByID by_id;
  // The map points into *interfaces, which must not be changed or moved while by_id is in use.
  for (const auto& i : *interfaces) by_id[i.ID] = &i;

  std::map<std::string, visio::L2LinkInfo> l2_links;
  std::string network = in.Text("network_id");
  // When the request names no network, the first device of the graph supplies it. If that lookup
  // fails the name stays empty and the drawing has no layer-2 part.
  if (network.empty() && !graph->Devices.empty()) {
    auto n = st_.GetNetworkIDForDevice(req.ctx, graph->Devices.front().ID);
    if (n) network = *n;
  }
  if (!network.empty()) {
    auto l2 = st_.GetL2TopologyByAreas(req.ctx, network, *area_ids);
    // A failed layer-2 read ends the merge quietly, and the routed topology is still drawn.
    if (l2 && ((l2->Devices && !l2->Devices->empty()) || (l2->Neighbors && !l2->Neighbors->empty()))) {
      // The routed links' cables, to leave out the layer-2 records of the same ones:
      // worked out only for a network that has such records.
      std::set<std::string> l3_pairs;
      for (const auto& l : graph->Links) {
        if (!l.SourceInterfaceID || !l.DestInterfaceID) continue;
        auto a = by_id.find(*l.SourceInterfaceID), b = by_id.find(*l.DestInterfaceID);
        // A routed link can be matched to a cable only when both of its interfaces are known by
        // name; otherwise it leaves no key here.
        if (a == by_id.end() || b == by_id.end() || a->second->IfName.empty() || b->second->IfName.empty()) continue;
        l3_pairs.insert(exports::PairKey(l.SourceDeviceID, a->second->IfName, l.DestDeviceID, b->second->IfName));
      }
      std::set<std::string> devices;
      for (const auto& d : graph->Devices) devices.insert(d.ID);
      for (const auto& n : l2->Devices.value_or(std::vector<store::L2DeviceNode>{})) {
        // A device already in the graph keeps its routed record. Inserting the new ID afterwards
        // also stops a repeated layer-2 node from being added twice.
        if (devices.contains(n.ID)) continue;
        graph->Devices.push_back({.ID = n.ID,
                                  .RouterID = n.RouterID,
                                  .Hostname = n.Hostname,
                                  .DNSName = n.DNSName,
                                  .Vendor = n.Vendor,
                                  .DeviceType = n.DeviceType.empty() ? "switch" : n.DeviceType,
                                  .Model = n.Model,
                                  .Platform = n.Platform});
        devices.insert(n.ID);
      }
      const auto neighbors = l2->Neighbors.value_or(std::vector<store::L2Neighbor>{});
      // lldpd names a port by its MAC address: the far port is named as the far device
      // names it, so that the routed link on a cable and the record of its other end
      // read as the same cable.
      const store::L2PortNames port_names = KnownPortNames(*interfaces, neighbors);
      std::set<std::string> seen;
      std::map<std::string, std::set<std::string>> used;
      for (const auto& nb : neighbors) {
        if (!nb.RemoteDeviceID || nb.RemoteDeviceID->empty()) continue;
        const std::string& local = nb.LocalDeviceID;
        const std::string& remote = *nb.RemoteDeviceID;
        // Both ends must be drawn, or the link would point to a device that is not in the graph.
        if (!devices.contains(local) || !devices.contains(remote)) continue;
        std::string rport =
            port_names.RemotePort(nb, exports::ResolveL2RemotePort(nb.RemotePortDescr, nb.RemotePortID));
        std::string key = exports::PairKey(local, nb.LocalPortName, remote, rport);
        // Both ends of a cable usually report it. r1 "Gi0/1" seeing r2 "Gi0/2" and the reverse
        // record give the same key, so the second is dropped.
        if (!seen.insert(key).second) continue;
        // Ordering the IDs lets the records of both directions share one set of used ports.
        auto [a, b] = std::minmax(local, remote);
        auto& ends = used[a + "|" + b];
        std::string le = local + ":" + nb.LocalPortName, re = remote + ":" + rport;
        // Between two devices a port belongs to one cable. A record that reuses either port,
        // perhaps with the other end named differently, is taken for a cable already counted.
        if (ends.contains(le) || ends.contains(re)) continue;
        ends.insert(le);
        ends.insert(re);
        // This comes after the ports are claimed on purpose of order: once r1 "Gi0/1" is taken by
        // a routed cable, a later record from that port to r2 under another port name is dropped
        // above and not drawn beside it.
        if (l3_pairs.contains(key)) continue;
        std::string id = "l2-" + nb.ID;
        graph->Links.push_back({.ID = id, .SourceDeviceID = local, .DestDeviceID = remote, .LinkType = "l2", .State = "up"});
        // The entry has the link's own ID as its key, which connects the port names to the link in
        // the drawing.
        l2_links[id] = {nb.LocalPortName, rport, nb.LagIfName};
      }
    }
  }

  // Runs after the merge and before the filters. Segments are therefore judged by all their
  // devices: leaving out one of three keeps the pseudonode with two edges. The lists below are
  // matched against pseudonode IDs as well.
  exports::TransformGraphPseudonodes(*graph, by_id);

  // Keeps what the predicate accepts. A link needs both ends accepted, so none is left hanging on
  // a removed device.
  auto keep = [&](const std::function<bool(const std::string&)>& in) {
    std::erase_if(graph->Devices, [&](const store::Device& d) { return !in(d.ID); });
    std::erase_if(graph->Links, [&](const store::Link& l) { return !in(l.SourceDeviceID) || !in(l.DestDeviceID); });
    std::erase_if(graph->Memberships, [&](const store::DeviceAreaMembership& m) { return !in(m.DeviceID); });
  };
  auto include = IDList(body, "include_device_ids");
  if (!include.empty()) {
    std::set<std::string> s(include.begin(), include.end());
    keep([&](const std::string& id) { return s.contains(id); });
  }
  // Applied to what the include list left, so a device named in both lists is not drawn.
  auto exclude = IDList(body, "exclude_device_ids");
  if (!exclude.empty()) {
    std::set<std::string> s(exclude.begin(), exclude.end());
    keep([&](const std::string& id) { return !s.contains(id); });
  }

  std::optional<store::TopologyLayout> layout;
  if (auto p = body.find("positions"); p != body.end() && p->is_object() && !p->empty()) {
    json positions = json::object();
    for (const auto& [id, v] : p->items()) {
      if (!v.is_object()) continue;
      auto x = v.find("x"), y = v.find("y");
      // A position counts only with both numbers present; otherwise that device is left out of the
      // layout and the rest still apply.
      if (x == v.end() || y == v.end() || !x->is_number() || !y->is_number()) continue;
      positions[id] = {{"x", x->get<double>()}, {"y", y->get<double>()}};
    }
    // Set whenever positions is an object with entries, even if none of them was usable. In other
    // cases ExportTopology gets a null layout.
    layout.emplace();
    layout->LayoutData = json{{"positions", positions}};
  }

  std::string pack = visio::NormalizePackID(Text(body, "icon_pack"));
  // The body's pack goes before the one in the query.
  if (pack.empty()) pack = visio::NormalizePackID(in.Text("icon_pack"));
  std::string label_mode = Text(body, "label_mode");
  if (label_mode.empty()) label_mode = displayNameMode(req.ctx);

  std::set<std::string> queued;
  std::map<std::string, std::string> pack_types;  // device type to stored icon ID
  // A stored pack is not drawn by its ID. Its icons are collected by device type and passed on as
  // SVG data, and the pack itself becomes "default", also when reading the icons failed.
  if (!pack.empty() && !visio::IsBuiltinPack(pack)) {
    auto icons = st_.ListIconPackIcons(req.ctx, pack);
    if (icons) {
      for (const auto& i : *icons) {
        if (!i.DeviceType || i.DeviceType->empty()) continue;
        pack_types[*i.DeviceType] = i.ID;
        queued.insert(i.ID);
      }
    }
    pack = "default";
  }
  auto defaults = IconRefs(body, "icon_defaults");
  auto overrides = IconRefs(body, "device_icon_overrides");
  for (const auto* refs : {&defaults, &overrides}) {
    for (const auto& [k, r] : *refs) {
      // Built-in icons are passed on by name, so only stored ones need reading. The set takes out
      // repeats, and one bulk read fetches them all.
      if (!visio::IsBuiltinPack(r.pack) && !r.icon.empty()) queued.insert(r.icon);
    }
  }
  std::map<std::string, std::string> svgs;
  if (!queued.empty()) {
    std::vector<std::string> ids(queued.begin(), queued.end());
    auto icons = st_.GetIconPackIconsByIDs(req.ctx, ids);
    // Missing icons do not fail the export: svgs stays empty, and the steps below leave out each
    // icon they cannot find there.
    if (!icons) {
      log_.Warn("visio export: custom icon bulk read failed; using fallbacks",
                {logging::Err(icons.error()), logging::Int("icon_count", static_cast<int64_t>(ids.size()))});
    } else {
      for (const auto& i : *icons) svgs[i.ID] = i.SVGData;
    }
  }
  visio::ExportOptions opt;
  opt.IconPack = pack;
  opt.DisplayNameMode = label_mode;
  for (const auto& [type, id] : pack_types) {
    if (svgs.contains(id)) opt.IconTypeDefaults[type] = {"", "", svgs[id]};
  }
  // A built-in icon keeps its pack and name, while a stored one is given as SVG data with both
  // left empty. A reference whose SVG was not read gets no entry.
  auto build = [&](const std::map<std::string, IconRef>& refs) {
    std::map<std::string, visio::ResolvedIcon> out;
    for (const auto& [k, r] : refs) {
      if (visio::IsBuiltinPack(r.pack)) {
        out[k] = {r.pack, r.icon, ""};
      } else if (auto s = svgs.find(r.icon); s != svgs.end()) {
        out[k] = {"", "", s->second};
      }
    }
    return out;
  };
  // The assignment replaces the whole map, so a body with icon_defaults sets aside the types
  // filled in from the stored pack.
  if (!defaults.empty()) opt.IconTypeDefaults = build(defaults);
  if (!overrides.empty()) opt.DeviceOverrides = build(overrides);
  opt.L2Links = std::move(l2_links);
  if (auto m = body.find("render_model"); m != body.end() && m->is_object()) {
    opt.Model = visio::RenderModelFromJSON(*m);
  }
  if (!visio_converter_.empty()) opt.Converter = visio_converter_;
  // A drawing whose client left, or whose deadline passed, is not finished.
  opt.Cancelled = [ctx = req.ctx] { return ctx.Done(); };
  opt.Request = req.ctx;
  // The drawing is built completely before the status is set, so a failure can still be answered
  // as an error.
  auto bytes = visio::ExportTopology(*graph, layout ? &*layout : nullptr, *interfaces, std::move(opt));
  if (!bytes) return writeInternalError(res, bytes.error(), "generate visio");
  res.status = 200;
  res.headers.Set("Content-Type", "application/vnd.ms-visio.drawing");
  res.headers.Set("Content-Disposition", "attachment; filename=\"lantix-topology-" +
                                             exports::LocalStamp(opts_.clock(), "%Y-%m-%dT%H-%M-%S") + ".vsdx\"");
  res.body = std::move(*bytes);
}

}  // namespace lantix::api::handlers
