// The topology as the browser draws it: the live or past graph of any scope as
// graph elements with a weak validator, the snapshot timeline, the areas stale at a
// past moment, and the difference between two moments.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "internal/api/handlers/graph_elements.h"
#include "internal/api/handlers/isis_enrichment.h"
#include "internal/api/handlers/snapshot_merge.h"
#include "internal/api/handlers/topology_handler.h"
#include "internal/api/httpd/middleware.h"
#include "internal/base/fnv.h"
#include "internal/store/events.h"
#include "internal/store/graph_version.h"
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

// Part of each graph tag. Raising it makes the tags that browsers hold stop matching, which is
// needed when the form of the answer changes while the stored data does not.
constexpr int kGraphTagRevision = 3;
// Lets callers treat an empty parameter like an absent one, with a single test.
std::optional<std::string> NonEmpty(const Input& req, std::string_view name) {
  auto v = req.Query(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The version is padded to 16 hex digits, so version 42 gives W/"000000000000002a-r3". W/ marks
// the tag as weak: it stands for equivalent content, not for identical bytes.
std::string GraphTag(uint64_t version) { return fmt::format("W/\"{:016x}-r{}\"", version, kGraphTagRevision); }

// Cuts off the fraction instead of rounding, so 12:00:05.9 is written as 12:00:05 and never as a
// later second.
std::string Whole(Time t) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)); }

}  // namespace

namespace {
// Absent, empty, partly numeric ("50x") and overflowing texts give nullopt alike, so the caller
// can fall back to its default without telling them apart.
std::optional<int64_t> Decimal(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}
}  // namespace

// ---- the graph validator ----

uint64_t TopologyHandler::foldEnrichmentIntoHash(const Context& ctx, uint64_t version, const std::vector<std::string>& ids) {
  // Folds the time of the newest interface update into the version, so the tag changes after such
  // an update even when the snapshot hashes stay the same. If the lookup fails, the version passes
  // through unchanged and the request goes on.
  auto t = stores_.snapshots.GetMaxInterfaceUpdatedAtMulti(ctx, ids);
  if (!t) {
    log_.Debug("enrichment ETag fold unavailable", {logging::Err(t.error())});
    return version;
  }
  // A zero time means there is no update to fold in.
  if (*t == Time{}) return version;
  return version ^ static_cast<uint64_t>(t->time_since_epoch().count());
}

// What the answer shows beyond the topology: the device labels depend on the naming
// mode and the device names, the node colours on the colouring preference. Without
// them a browser would keep showing old names or colours after a change.
uint64_t TopologyHandler::foldPresentationIntoHash(const Context& ctx, uint64_t version, const std::vector<std::string>& ids) {
  // The separator keeps the two settings apart: without it, "ab" with "c" and "a" with "bc" would
  // hash alike.
  std::string settings = displayNameMode(ctx) + "\x1f" + areaColoringPreference(ctx);
  version ^= FNV1a64(settings);
  auto digest = stores_.graph_versions.GetDeviceNamesDigestMulti(ctx, ids);
  // On failure the settings folded in above stay in the version; the device names alone are left
  // out.
  if (!digest) {
    log_.Debug("device name ETag fold unavailable", {logging::Err(digest.error())});
    return version;
  }
  // Rotated so that a digest equal to another term cannot cancel it out.
  uint64_t d = static_cast<uint64_t>(*digest);
  // The shifts add up to 64, so this is a rotation to the left that loses no bits: a digest of 1
  // becomes 131072. It relies on d being unsigned, as a right shift of a negative value would
  // bring in copies of the sign bit.
  return version ^ ((d << 17) | (d >> 47));
}

// ---- GET /topology/graph ----

const Endpoint TopologyHandler::kGetTopologyGraph = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
    .summary = "The topology graph of a scope: devices, links and networks as drawing elements",
    .description = "Live, or as it was at `at` (from the nearest snapshot). The answer carries an ETag; a request "
                   "with If-None-Match naming it is answered 304 without a body.",
    .params = Params({kScopeParams(), kAtParams()}),
    .answers = {{.status = 200, .description = "The graph.", .schema = R"({"type":"array","description":"The drawing elements: nodes, then edges.","items":{"$ref":"#/components/schemas/GraphElement"}})"},
                {.status = 304, .description = "Unchanged since the ETag given."}},
    .errors = {400, 500},
};

// Live and past requests take different paths to the same three inputs: the graph, the interfaces
// of its areas, and the devices whose interfaces must be read separately. Both paths try the tag
// before loading what a 304 would not need, then share the drawing steps at the end. Failing to
// read the graph or the snapshots ends the request with an internal error; failing to read
// interfaces or names leaves the drawing with less detail.
void TopologyHandler::GetTopologyGraph(Request& req, Response& res) {
  const Input in(req, kGetTopologyGraph);
  // Without a value the handler returns at once and leaves the response as resolveAreaIDs left it.
  auto ids = resolveAreaIDs(res, in);
  if (!ids) return;
  auto at_text = in.Query("at");
  bool past = at_text && !at_text->empty();
  const Context& ctx = req.ctx;
  // Builds the final tag from the combined snapshot hash and returns true when the 304 answer is
  // complete, in which case the caller must return without writing more. Otherwise it sets the
  // caching headers for the full answer that follows.
  auto versioned = [&](uint64_t hash_xor) -> bool {
    uint64_t version = foldEnrichmentIntoHash(ctx, hash_xor, *ids);
    version = foldPresentationIntoHash(ctx, version, *ids);
    std::string tag = GraphTag(version);
    if (req.Header("If-None-Match") == tag && req.headers.Has("If-None-Match")) {
      res.status = 304;
      res.body.clear();
      return true;
    }
    // The answer depends on the caller's access; shared caches must not keep it.
    res.headers.Set("Cache-Control", "private, no-cache");
    res.headers.Set("ETag", tag);
    return false;
  };

  store::TopologyGraph graph;
  std::vector<store::Interface> area_ifaces;
  std::vector<std::string> need_devices;
  if (!past) {
    if (!ids->empty()) {
      // If the hashes cannot be read or there are none, the graph is still answered, just without
      // a tag.
      auto hashes = stores_.snapshots.GetLatestSnapshotHashMulti(ctx, *ids);
      if (hashes && !hashes->empty()) {
        uint64_t x = 0;
        // XOR does not depend on order, so the same areas give the same value however the store
        // lists them: 5 ^ 3 and 3 ^ 5 are both 6.
        for (const auto& [area, h] : *hashes) x ^= static_cast<uint64_t>(h);
        if (versioned(x)) return;
      }
    }
    // An empty scope matches neither branch and goes on with an empty graph.
    if (ids->size() == 1) {
      auto g = stores_.search.GetTopologyGraph(ctx, ids->front());
      if (!g) return writeInternalError(res, g.error(), "get topology graph");
      graph = std::move(*g);
    } else if (!ids->empty()) {
      auto g = stores_.search.GetTopologyGraphMulti(ctx, *ids);
      if (!g) return writeInternalError(res, g.error(), "get topology graph");
      graph = std::move(*g);
    }
    if (auto ifs = stores_.interfaces.ListInterfacesByAreas(ctx, *ids)) area_ifaces = std::move(*ifs);
    // owners holds the devices that have at least one interface in the area list; wanted keeps a
    // device from entering need_devices twice.
    std::unordered_set<std::string> owners, wanted;
    for (const auto& i : area_ifaces) {
      owners.insert(i.DeviceID);
      // An interface with a peer but no name marks a device whose own interface records are read
      // below, where a name may be found.
      if (!i.PeerID.empty() && i.IfName.empty() && wanted.insert(i.DeviceID).second) need_devices.push_back(i.DeviceID);
    }
    // Devices without an interface in the area list are asked for directly. This also covers a
    // failed area read: owners is then empty and the whole graph's devices are requested.
    for (const auto& d : graph.Devices)
      if (!owners.contains(d.ID) && wanted.insert(d.ID).second) need_devices.push_back(d.ID);
  } else {
    auto at = ParseRFC3339(*at_text);
    if (!at) return writeError(res, 400, TimeRefusal("invalid 'at' parameter: must be RFC 3339 timestamp", *at_text));
    // Checked after the time is parsed, so a malformed at is refused even for a scope without
    // areas.
    if (ids->empty()) return writeJSON(res, 200, json::array());
    auto snaps = stores_.snapshots.GetNearestSnapshotMulti(ctx, *ids, *at);
    if (!snaps) return writeInternalError(res, snaps.error(), "get nearest snapshots");
    uint64_t x = 0;
    for (const auto& s : *snaps) x ^= static_cast<uint64_t>(s.TopologyHash);
    // The tag of a past graph also folds in the present interface and name state, because the
    // steps below fill gaps in the snapshots from the current records.
    if (versioned(x)) return;
    graph = mergeSnapshots(*snaps);
    std::vector<std::string> dev_ids;
    for (const auto& d : graph.Devices) dev_ids.push_back(d.ID);
    if (!dev_ids.empty()) {
      // Recorded names win and current ones fill the blanks, so the past graph keeps a device's
      // name of that time where the snapshot has one.
      if (auto names = stores_.topology.GetDeviceNames(ctx, dev_ids)) {
        for (auto& d : graph.Devices) {
          auto it = names->find(d.ID);
          if (it == names->end()) continue;
          if (d.Hostname.empty() && !it->second.Hostname.empty()) d.Hostname = it->second.Hostname;
          if (d.DNSName.empty() && !it->second.DNSName.empty()) d.DNSName = it->second.DNSName;
        }
      }
      if (auto current = stores_.interfaces.ListInterfacesByDevices(ctx, dev_ids)) {
        // The pointers refer to elements of *current, which lives until the end of this if block;
        // the map must not outlast it.
        std::unordered_map<std::string, const store::Interface*> by_id;
        for (const auto& i : *current) by_id[i.ID] = &i;
        for (auto& i : graph.Interfaces) {
          auto it = by_id.find(i.ID);
          if (it == by_id.end()) continue;
          // As with names, the recorded index and name are kept, and current values go in where
          // the snapshot has none.
          if (!i.IfIndex && it->second->IfIndex) i.IfIndex = it->second->IfIndex;
          if (i.IfName.empty()) i.IfName = it->second->IfName;
        }
      }
    }
    // A copy, not a move: graph is still read whole by readISISEnrichment and toGraphElements.
    area_ifaces = graph.Interfaces;
    // Snapshots that hold no interfaces fall back to the present interfaces of the areas.
    if (area_ifaces.empty())
      if (auto ifs = stores_.interfaces.ListInterfacesByAreas(ctx, *ids)) area_ifaces = std::move(*ifs);
    // Unlike the live path, devices with no interface at all are not added here; unnamed
    // interfaces with a peer are the sole reason for an extra read.
    std::unordered_set<std::string> wanted;
    for (const auto& i : area_ifaces)
      if (!i.PeerID.empty() && i.IfName.empty() && wanted.insert(i.DeviceID).second) need_devices.push_back(i.DeviceID);
  }

  // Stays empty when no device needs it or when the read fails; drawing goes ahead either way.
  std::vector<store::Interface> extra;
  if (!need_devices.empty())
    if (auto ifs = stores_.interfaces.ListInterfacesByDevices(ctx, need_devices)) extra = std::move(*ifs);

  // Runs once the graph is final, after names and interfaces are filled in, and before graph is
  // released below.
  auto isis = readISISEnrichment(ctx, stores_.lsdb, stores_.isis, graph);
  auto elements = toGraphElements(graph, std::move(area_ifaces), extra, isis.overloaded, isis.areaAddresses,
                                  {displayNameMode(ctx), areaColoringPreference(ctx)}, ElementForm::kEncoded);
  // The records are drawn: let them go before the answer's text is made, which is
  // joined element by element from the elements already encoded as they were made.
  graph = store::TopologyGraph();
  extra = {};
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  res.body = ElementsText(std::move(elements));
}

// ---- GET /topology/snapshots/timeline ----

const Endpoint TopologyHandler::kGetSnapshotTimeline = {
    .holds = httpd::kStoreRead,
    .summary = "The instants a scope's topology was recorded at",
    .params = Params({
        kScopeParams(),
        {
            {.name = "from", .type = ParamType::kDateTime,
             .description = "The start (RFC 3339); absent or not a time: 7 days ago.", .lenient = true,
             .lenient_reads_as = "a value that is not an RFC 3339 time, or one outside the years 1678–2262, reads as 7 days ago"},
            {.name = "to", .type = ParamType::kDateTime, .description = "The end (RFC 3339); absent or not a time: now.",
             .lenient = true, .lenient_reads_as = "a value that is not an RFC 3339 time, or one outside the years 1678–2262, reads as now"},
            {.name = "limit", .type = ParamType::kInteger,
             .description = "At most this many instants; outside 1 to 5000: 500.", .default_value = "500",
             .minimum = 1, .maximum = 5000, .lenient = true},
        },
    }),
    .answers = {{.status = 200, .description = "The instants, to the second.",
                 .schema = httpd::Object(R"("timestamps":{"type":"array","items":{"type":"string","format":"date-time"}})",
                                         {"timestamps"})}},
    .errors = {400, 500},
};

// Lenient about its own parameters: a bad from, to or limit falls back to its default instead of a
// 400, as the endpoint text promises.
void TopologyHandler::GetSnapshotTimeline(Request& req, Response& res) {
  const Input in(req, kGetSnapshotTimeline);
  auto ids = resolveAreaIDs(res, in);
  if (!ids) return;
  // Answered before the store is asked, so the query below has at least one area.
  if (ids->empty()) return writeJSON(res, 200, json{{"timestamps", json::array()}});
  Time now = opts_.clock();
  // Both defaults come from one clock reading, so the default window is exactly seven days long.
  Time from = now - std::chrono::days(7), to = now;
  if (auto f = NonEmpty(in, "from"))
    if (auto t = ParseRFC3339(*f)) from = *t;
  if (auto t = NonEmpty(in, "to"))
    if (auto p = ParseRFC3339(*t)) to = *p;
  int64_t limit = 500;
  // A value out of range is not clamped: 6000 gives 500, not 5000.
  if (auto l = Decimal(in.Query("limit")); l && *l >= 1 && *l <= 5000) limit = *l;
  auto times = stores_.snapshots.ListSnapshotTimestamps(req.ctx, *ids, from, to, limit);
  if (!times) return writeInternalError(res, times.error(), "list snapshot timestamps");
  json list = json::array();
  // Fractions are dropped, so two snapshots within one second appear as the same text twice.
  for (const auto& t : *times) list.push_back(Whole(t));
  writeJSON(res, 200, json{{"timestamps", std::move(list)}});
}

// ---- GET /topology/snapshots/stale-areas ----

const Endpoint TopologyHandler::kGetStaleAreasAt = {
    .holds = httpd::kStoreRead,
    .summary = "Which areas of a scope were stale (no fresh data) at an instant",
    .params = Params({
        {{.name = "at", .type = ParamType::kDateTime, .description = "The instant (RFC 3339).", .required = true,
          .missing = "'at' query parameter is required",
          .invalid = "invalid 'at' parameter: must be RFC 3339 timestamp"}},
        kScopeParams(),
    }),
    .answers = {{.status = 200, .description = "The stale areas' IDs.", .schema = httpd::Object(R"("stale_areas":{"type":"array","items":{"type":"string","format":"uuid"}})",
                                         {"stale_areas"})}},
    .errors = {400, 500},
};

// The instant is checked before the scope is resolved, so a missing or malformed at is reported
// first.
void TopologyHandler::GetStaleAreasAt(Request& req, Response& res) {
  const Input in(req, kGetStaleAreasAt);
  auto at_text = NonEmpty(in, "at");
  if (!at_text) return writeError(res, 400, "'at' query parameter is required");
  auto at = ParseRFC3339(*at_text);
  if (!at) return writeError(res, 400, TimeRefusal("invalid 'at' parameter: must be RFC 3339 timestamp", *at_text));
  auto ids = resolveAreaIDs(res, in);
  if (!ids) return;
  json stale = json::array();
  if (!ids->empty()) {
    auto set = stores_.events.GetAreaStaleStateAt(req.ctx, *ids, *at);
    if (!set) return writeInternalError(res, set.error(), "get area stale state for historical check");
    // Walks the scope's own list rather than the set, so the answer follows the order of the scope
    // and holds no area from outside it.
    for (const auto& id : *ids)
      if (set->contains(id)) stale.push_back(id);
  }
  writeJSON(res, 200, json{{"stale_areas", std::move(stale)}});
}

// ---- GET /topology/diff ----

namespace {

// One link as computeTopologyDiff compares it: a and b are the router IDs of its ends in sorted
// order, and the rest are the values whose change is reported.
struct LinkInfo {
  std::string a, b;
  int fwd = 0, rev = 0;
  std::string state;
};

// Compares an earlier graph e with a later one l. Devices, links and stub networks are matched by
// router ID rather than by record ID, which makes the two graphs comparable even if the same
// router has different record IDs. In each group a key found just in e is removed, one found just
// in l is added, and devices and links found in both are compared field by field.
json computeTopologyDiff(const store::TopologyGraph& e, const store::TopologyGraph& l) {
  auto index = [](const store::TopologyGraph& g) {
    std::unordered_map<std::string, const store::Device*> m;
    // The map points into g, so both graphs must stay alive and unchanged while the diff is built.
    for (const auto& d : g.Devices) m[d.RouterID] = &d;
    return m;
  };
  auto ed = index(e), ld = index(l);
  json added = json::array(), removed = json::array(), changed = json::array();
  auto device_entry = [](const std::string& rid, const std::string& host) {
    json j{{"router_id", rid}};
    if (!host.empty()) j["hostname"] = host;
    return j;
  };
  // A removed device has no later record, so its entry takes the hostname from the earlier graph.
  for (const auto& [rid, d] : ed)
    if (!ld.contains(rid)) removed.push_back(device_entry(rid, d->Hostname));
  for (const auto& [rid, d] : ld) {
    auto it = ed.find(rid);
    if (it == ed.end()) {
      added.push_back(device_entry(rid, d->Hostname));
      continue;
    }
    const store::Device& o = *it->second;
    // Collects an old and a new value for each field that differs; an object still empty at the
    // end means the device did not change.
    json detail = json::object();
    if (o.IsABR != d->IsABR) {
      detail["old_abr"] = o.IsABR;
      detail["new_abr"] = d->IsABR;
    }
    if (o.IsASBR != d->IsASBR) {
      detail["old_asbr"] = o.IsASBR;
      detail["new_asbr"] = d->IsASBR;
    }
    // A hostname that disappears is not reported as a change: "r1" to empty gives nothing, while
    // empty to "r1" gives an entry with an empty old_hostname.
    if (o.Hostname != d->Hostname && !d->Hostname.empty()) {
      detail["old_hostname"] = o.Hostname;
      detail["new_hostname"] = d->Hostname;
    }
    if (detail.empty()) continue;
    json entry = device_entry(rid, d->Hostname);
    entry["detail"] = std::move(detail);
    changed.push_back(std::move(entry));
  }
  auto links = [](const store::TopologyGraph& g) {
    // Links name their ends by record ID, so this map is needed to translate them into router IDs.
    std::unordered_map<std::string, std::string> rid;
    for (const auto& d : g.Devices) rid[d.ID] = d.RouterID;
    std::unordered_map<std::string, LinkInfo> m;
    for (const auto& k : g.Links) {
      auto s = rid.find(k.SourceDeviceID), t = rid.find(k.DestDeviceID);
      // A link with an end outside the graph has no router ID to be matched by and is left out of
      // the comparison.
      if (s == rid.end() || t == rid.end()) continue;
      std::string a = s->second, b = t->second;
      // Sorting the ends gives a link one key whichever end is the source: r2 to r1 and r1 to r2
      // both become r1, r2.
      if (b < a) std::swap(a, b);
      m[a + "\x1f" + b] = LinkInfo{a, b, k.CostForward, k.CostReverse, k.State};
    }
    return m;
  };
  auto el = links(e), ll = links(l);
  json ladded = json::array(), lremoved = json::array(), lchanged = json::array();
  for (const auto& [k, v] : el)
    if (!ll.contains(k)) lremoved.push_back(json{{"source_router_id", v.a}, {"target_router_id", v.b}});
  for (const auto& [k, v] : ll) {
    auto it = el.find(k);
    if (it == el.end()) {
      ladded.push_back(json{{"source_router_id", v.a}, {"target_router_id", v.b}});
      continue;
    }
    const LinkInfo& o = it->second;
    json detail = json::object();
    // Old and new values go in as a pair, and just for what differs, so a link whose state alone
    // changed has no cost keys in its detail.
    if (o.fwd != v.fwd) {
      detail["old_cost_forward"] = o.fwd;
      detail["new_cost_forward"] = v.fwd;
    }
    if (o.rev != v.rev) {
      detail["old_cost_reverse"] = o.rev;
      detail["new_cost_reverse"] = v.rev;
    }
    if (o.state != v.state) {
      detail["old_state"] = o.state;
      detail["new_state"] = v.state;
    }
    if (detail.empty()) continue;
    lchanged.push_back(json{{"source_router_id", v.a}, {"target_router_id", v.b}, {"detail", std::move(detail)}});
  }
  // A stub is identified by its network together with the router that has it, so one network on
  // two routers makes two entries. Stubs whose device is not in the graph are skipped.
  auto stubs = [](const store::TopologyGraph& g) {
    std::unordered_map<std::string, std::string> rid;
    for (const auto& d : g.Devices) rid[d.ID] = d.RouterID;
    std::unordered_map<std::string, std::pair<std::string, std::string>> m;
    for (const auto& s : g.StubNetworks) {
      auto it = rid.find(s.DeviceID);
      if (it == rid.end()) continue;
      m[s.Network + "\x1f" + it->second] = {s.Network, it->second};
    }
    return m;
  };
  // Stubs are compared by presence alone, so there is no list of changed ones.
  auto es = stubs(e), ls = stubs(l);
  json sadded = json::array(), sremoved = json::array();
  for (const auto& [k, v] : es)
    if (!ls.contains(k)) sremoved.push_back(json{{"network", v.first}, {"device_router_id", v.second}});
  for (const auto& [k, v] : ls)
    if (!es.contains(k)) sadded.push_back(json{{"network", v.first}, {"device_router_id", v.second}});
  json out;
  // GetTopologyDiff overwrites both times after a real comparison. They remain empty in the answer
  // for a scope without areas.
  out["from_time"] = "";
  out["to_time"] = "";
  // The counts must be taken before the arrays are moved into out below; afterwards size() would
  // no longer give the number of entries.
  out["summary"] = json{{"devices_added", added.size()},   {"devices_removed", removed.size()},
                        {"devices_changed", changed.size()}, {"links_added", ladded.size()},
                        {"links_removed", lremoved.size()}, {"links_changed", lchanged.size()},
                        {"stubs_added", sadded.size()},     {"stubs_removed", sremoved.size()}};
  out["devices"] = json{{"added", std::move(added)}, {"removed", std::move(removed)}, {"changed", std::move(changed)}};
  out["links"] = json{{"added", std::move(ladded)}, {"removed", std::move(lremoved)}, {"changed", std::move(lchanged)}};
  out["stubs"] = json{{"added", std::move(sadded)}, {"removed", std::move(sremoved)}};
  return out;
}

}  // namespace

// The entries of a topology diff; a changed one carries the old and new values in
// `detail`.
constexpr std::string_view kDiffDeviceSchema = R"({"type":"object","required":["router_id"],
  "properties":{"router_id":{"type":"string"},"hostname":{"type":"string"},"detail":{"type":"object",
    "properties":{"old_abr":{"type":"boolean"},"new_abr":{"type":"boolean"},"old_asbr":{"type":"boolean"},
      "new_asbr":{"type":"boolean"},"old_hostname":{"type":"string"},"new_hostname":{"type":"string"}}}}})";
// detail is not required, because computeTopologyDiff adds it to changed links alone. The text
// goes into the endpoint's schema as a format argument, so its braces stand single, while those of
// the format string around it are doubled.
constexpr std::string_view kDiffLinkSchema = R"({"type":"object","required":["source_router_id","target_router_id"],
  "properties":{"source_router_id":{"type":"string"},"target_router_id":{"type":"string"},"detail":{"type":"object",
    "properties":{"old_cost_forward":{"type":"integer"},"new_cost_forward":{"type":"integer"},
      "old_cost_reverse":{"type":"integer"},"new_cost_reverse":{"type":"integer"},"old_state":{"type":"string"},
      "new_state":{"type":"string"}}}}})";
// Has no detail, since stubs are either added or removed.
constexpr std::string_view kDiffStubSchema = R"({"type":"object","required":["network","device_router_id"],
  "properties":{"network":{"type":"string"},"device_router_id":{"type":"string"}}})";

// Heavy: two whole-scope snapshots and the live graph are read and compared, so its
// store work grows with the whole scope.
const Endpoint TopologyHandler::kGetTopologyDiff = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
    .summary = "What changed in a scope's topology between two instants",
    .description = "The devices and links added, removed and changed between the snapshots nearest `from` and "
                   "`to` (absent: now).",
    .params = Params({
        kScopeParams(),
        {
            {.name = "from", .type = ParamType::kDateTime, .description = "The earlier instant (RFC 3339).",
             .required = true, .missing = "'from' query parameter is required (RFC 3339 timestamp)",
             .invalid = "invalid 'from' parameter: must be RFC 3339 timestamp"},
            {.name = "to", .type = ParamType::kDateTime, .description = "The later instant; absent: now.",
             .invalid = "invalid 'to' parameter: must be RFC 3339 timestamp"},
        },
    }),
    .answers = {{.status = 200,
                 .description = "The devices, links (by their two router IDs) and stubs added, removed and changed "
                                "between the two instants (both empty for a scope without areas), and their counts.",
                 .schema = httpd::Object(
                     fmt::format(
                         R"("from_time":{{"type":"string"}},"to_time":{{"type":"string"}},
                     "summary":{{"type":"object","required":["devices_added","devices_removed","devices_changed",
                       "links_added","links_removed","links_changed","stubs_added","stubs_removed"],
                       "properties":{{"devices_added":{{"type":"integer"}},"devices_removed":{{"type":"integer"}},
                         "devices_changed":{{"type":"integer"}},"links_added":{{"type":"integer"}},
                         "links_removed":{{"type":"integer"}},"links_changed":{{"type":"integer"}},
                         "stubs_added":{{"type":"integer"}},"stubs_removed":{{"type":"integer"}}}}}},
                     "devices":{{"type":"object","required":["added","removed","changed"],"properties":{{
                       "added":{{"type":"array","items":{device}}},"removed":{{"type":"array","items":{device}}},
                       "changed":{{"type":"array","items":{device}}}}}}},
                     "links":{{"type":"object","required":["added","removed","changed"],"properties":{{
                       "added":{{"type":"array","items":{link}}},"removed":{{"type":"array","items":{link}}},
                       "changed":{{"type":"array","items":{link}}}}}}},
                     "stubs":{{"type":"object","required":["added","removed"],"properties":{{
                       "added":{{"type":"array","items":{stub}}},"removed":{{"type":"array","items":{stub}}}}}}})",
                         fmt::arg("device", kDiffDeviceSchema), fmt::arg("link", kDiffLinkSchema),
                         fmt::arg("stub", kDiffStubSchema)),
                     {"from_time", "to_time", "summary", "devices", "links", "stubs"})}},
    .errors = {400, 500},
};

// The earlier side always comes from snapshots; the later side comes from snapshots when to is
// given and from the live graph otherwise. After the comparison the times are filled in and the
// device names are brought to the caller's naming mode.
void TopologyHandler::GetTopologyDiff(Request& req, Response& res) {
  const Input in(req, kGetTopologyDiff);
  auto ids = resolveAreaIDs(res, in);
  if (!ids) return;
  // Comparing two empty graphs gives the complete form of the answer, with zero counts and empty
  // lists, so clients need no special case for a scope without areas.
  if (ids->empty()) return writeJSON(res, 200, computeTopologyDiff({}, {}));
  auto from_text = NonEmpty(in, "from");
  if (!from_text) return writeError(res, 400, "'from' query parameter is required (RFC 3339 timestamp)");
  auto from = ParseRFC3339(*from_text);
  if (!from) return writeError(res, 400, TimeRefusal("invalid 'from' parameter: must be RFC 3339 timestamp", *from_text));
  auto to_text = NonEmpty(in, "to");
  // Stays empty when to is absent, which selects the live graph below. An empty to counts as
  // absent, but a malformed one is refused.
  std::optional<Time> to;
  if (to_text) {
    auto t = ParseRFC3339(*to_text);
    if (!t) return writeError(res, 400, TimeRefusal("invalid 'to' parameter: must be RFC 3339 timestamp", *to_text));
    to = *t;
  }
  const Context& ctx = req.ctx;
  auto early = stores_.snapshots.GetNearestSnapshotMulti(ctx, *ids, *from);
  if (!early) return writeInternalError(res, early.error(), "get from snapshots");
  store::TopologyGraph eg = mergeSnapshots(*early), lg;
  if (to) {
    auto late = stores_.snapshots.GetNearestSnapshotMulti(ctx, *ids, *to);
    if (!late) return writeInternalError(res, late.error(), "get to snapshots");
    lg = mergeSnapshots(*late);
  } else {
    // The choice between one area and several is the same as in GetTopologyGraph.
    auto g = ids->size() == 1 ? stores_.search.GetTopologyGraph(ctx, ids->front()) : stores_.search.GetTopologyGraphMulti(ctx, *ids);
    if (!g) return writeInternalError(res, g.error(), "get live topology for diff");
    lg = std::move(*g);
  }
  json diff = computeTopologyDiff(eg, lg);
  // These are the instants asked for, to the second, not the times of the snapshots that were
  // found nearest to them.
  diff["from_time"] = Whole(*from);
  // Without to, the clock is read after the live graph was loaded, so the time shown is not
  // earlier than the data.
  diff["to_time"] = Whole(to ? *to : opts_.clock());
  std::string mode = displayNameMode(ctx);
  std::vector<std::string> rids;
  for (const char* list : {"added", "removed", "changed"})
    for (const auto& d : diff["devices"][list]) rids.push_back(d["router_id"].get<std::string>());
  if (!rids.empty()) {
    // If the lookup fails, the entries keep the hostnames that computeTopologyDiff took from the
    // graphs.
    if (auto names = stores_.topology.GetDeviceNamesByRouterIDs(ctx, rids)) {
      for (const char* list : {"added", "removed", "changed"}) {
        for (auto& d : diff["devices"][list]) {
          std::string rid = d["router_id"].get<std::string>();
          auto it = names->find(rid);
          if (it == names->end()) continue;
          std::string name = resolveDisplayName(it->second.Hostname, it->second.DNSName, rid, mode, it->second.SystemID);
          // Replaces the entry's own hostname but not the old and new hostnames in detail, which
          // go on showing the recorded change. An empty result leaves the recorded name in place.
          if (!name.empty()) d["hostname"] = name;
        }
      }
    }
  }
  writeJSON(res, 200, diff);
}

// Ties each endpoint name to its method and its description. The handlers defined here read their
// parameters through the same constant, so a row must pair a method with the constant it passes to
// Input; a mismatch would describe one set of parameters and read another.
void TopologyHandler::Bind(httpd::Bindings& b) {
  bindEndpoints<TopologyHandler>(b, this, {
      {"GetTopologyGraph", &TopologyHandler::GetTopologyGraph, &kGetTopologyGraph},
      {"GetSnapshotTimeline", &TopologyHandler::GetSnapshotTimeline, &kGetSnapshotTimeline},
      {"GetStaleAreasAt", &TopologyHandler::GetStaleAreasAt, &kGetStaleAreasAt},
      {"GetTopologyDiff", &TopologyHandler::GetTopologyDiff, &kGetTopologyDiff},
      {"ListTopologyEvents", &TopologyHandler::ListTopologyEvents, &kListTopologyEvents},
      {"ListDevices", &TopologyHandler::ListDevices, &kListDevices},
      {"ListLinks", &TopologyHandler::ListLinks, &kListLinks},
      {"GetTopologyGraphSummary", &TopologyHandler::GetTopologyGraphSummary, &kGetTopologyGraphSummary},
      {"GetUsageSummary", &TopologyHandler::GetUsageSummary, &kGetUsageSummary},
      {"GetAreaClouds", &TopologyHandler::GetAreaClouds, &kGetAreaClouds},
      {"GetDeviceNeighbors", &TopologyHandler::GetDeviceNeighbors, &kGetDeviceNeighbors},
      {"GetLinkDetail", &TopologyHandler::GetLinkDetail, &kGetLinkDetail},
  });
}

}  // namespace lantix::api::handlers
