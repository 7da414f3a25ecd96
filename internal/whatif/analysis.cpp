#include "internal/whatif/analysis.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "internal/paths/paths.h"
#include "internal/topology/spf/connectivity.h"
#include "internal/base/work_pool.h"

namespace lantix::whatif {

using json = nlohmann::ordered_json;
using paths::PerAreaData;

void to_json(json& j, const IsolatedDevice& v) {
  j = json{{"device_id", v.DeviceID}, {"router_id", v.RouterID}};
  if (!v.Hostname.empty()) j["hostname"] = v.Hostname;
  if (!v.DNSName.empty()) j["dns_name"] = v.DNSName;
  j["label"] = v.Label;
}

void to_json(json& j, const SimPathChange& v) {
  j = json{{"source_device_id", v.SourceDeviceID}, {"dest_device_id", v.DestDeviceID},
           {"source_label", v.SourceLabel},        {"dest_label", v.DestLabel},
           {"before_cost", v.BeforeCost},          {"after_cost", v.AfterCost},
           {"before_route_type", v.BeforeRouteType}, {"after_route_type", v.AfterRouteType},
           {"before_hops", v.BeforeHops},          {"after_hops", v.AfterHops},
           {"before_link_ids", v.BeforeLinkIDs},   {"after_link_ids", v.AfterLinkIDs}};
  for (const char* k : {"before_hops", "after_hops", "before_link_ids", "after_link_ids"})
    if (j[k].is_null()) j[k] = json::array();
}

void to_json(json& j, const SPOFEntry& v) {
  j = json{{"device_id", v.DeviceID}, {"router_id", v.RouterID}};
  if (!v.Hostname.empty()) j["hostname"] = v.Hostname;
  if (!v.DNSName.empty()) j["dns_name"] = v.DNSName;
  j["label"] = v.Label;
  j["isolated_count"] = v.IsolatedCount;
}

namespace {

// Calls fn(neighbour) for every device joined to `device` in `area` by an edge of
// either direction. Reachability is connectivity: a device that carries no transit
// (a collector's own router, a host marked no-transit) has no edge into it, yet it is
// attached to the network through its edges out.
template <class F>
void forEachEdge(const PerAreaData& m, const std::string& area, const std::string& device, F fn) {
  const auto* c = m.adjacency(area);
  if (c == nullptr) return;
  for (const auto* g : {&c->graph, &c->reverse}) {
    const int n = g->Find(device);
    if (n < 0) continue;
    for (int e = g->EdgeBegin(n); e < g->EdgeEnd(n); ++e) fn(std::string(g->NodeID(g->EdgeTarget(e))));
  }
}

bool inScope(const PerAreaData& m, const std::string& device, const std::set<std::string>& scope) {
  if (scope.empty()) return true;
  for (const auto& a : m.areasOf(device))
    if (scope.contains(a)) return true;
  return false;
}

}  // namespace

std::map<std::string, std::vector<std::string>> buildMergedReachability(const PerAreaData& m,
                                                                        const std::set<std::string>& devices) {
  // Backbone components; the walk is in device ID order, so among equal sizes the
  // component met first (the one with the smallest seed) stays.
  std::unordered_set<std::string> visited;
  std::vector<std::string> best;
  for (const auto& seed : devices) {
    if (visited.contains(seed) || m.deviceBackboneArea(seed).empty()) continue;
    std::vector<std::string> comp{seed};
    visited.insert(seed);
    for (size_t i = 0; i < comp.size(); ++i) {
      const std::string d = comp[i];
      for (const auto& a : m.areasOf(d)) {
        if (!m.isBackboneArea(a)) continue;
        forEachEdge(m, a, d, [&](const std::string& t) {
          if (devices.contains(t) && visited.insert(t).second) comp.push_back(t);
        });
      }
    }
    if (comp.size() > best.size()) best = std::move(comp);
  }
  std::set<std::string> reached(best.begin(), best.end());
  std::deque<std::pair<std::string, std::string>> queue;
  for (const auto& d : best)
    for (const auto& a : m.areasOf(d))
      if (!m.isBackboneArea(a)) queue.emplace_back(d, a);
  while (!queue.empty()) {
    auto [d, a] = queue.front();
    queue.pop_front();
    forEachEdge(m, a, d, [&](const std::string& t) {
      if (devices.contains(t) && reached.insert(t).second) queue.emplace_back(t, a);
    });
  }
  std::map<std::string, std::vector<std::string>> out;
  if (!reached.empty()) {
    out[*reached.begin()] = std::vector<std::string>(reached.begin(), reached.end());
    for (const auto& d : devices)
      if (!reached.contains(d)) out[d] = {d};
    return out;
  }
  // No device in a backbone area (one non-backbone area, IS-IS level-1 only): the
  // connected parts over every area, so that the largest of them is the network.
  std::vector<std::string> ids(devices.begin(), devices.end());
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < ids.size(); ++i) index[ids[i]] = i;
  std::vector<size_t> parent(ids.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    for (const auto& a : m.areasOf(ids[i])) {
      forEachEdge(m, a, ids[i], [&](const std::string& t) {
        auto it = index.find(t);
        if (it == index.end()) return;
        size_t x = find(i), y = find(it->second);
        if (x != y) parent[std::max(x, y)] = std::min(x, y);
      });
    }
  }
  std::unordered_map<size_t, std::string> key;
  for (size_t i = 0; i < ids.size(); ++i) {
    const size_t r = find(i);
    auto [it, fresh] = key.try_emplace(r, ids[i]);  // ids ascend: the first is the smallest
    out[it->second].push_back(ids[i]);
  }
  return out;
}

std::vector<IsolatedDevice> computeIsolation(const PerAreaData& before, const PerAreaData& after,
                                             const std::set<std::string>& failed, const std::set<std::string>& scope) {
  std::vector<IsolatedDevice> out;
  std::unordered_set<std::string> listed;
  auto add = [&](IsolatedDevice d) {
    if (listed.insert(d.DeviceID).second) out.push_back(std::move(d));
  };
  std::set<std::string> survivors;
  for (const auto& [area, g] : after.graphs) {
    if (!scope.empty() && !scope.contains(area)) continue;
    for (const auto& d : g->Devices)
      if (!failed.contains(d.ID)) survivors.insert(d.ID);
  }
  if (survivors.empty()) {
    for (const auto& [area, g] : before.graphs) {
      if (!scope.empty() && !scope.contains(area)) continue;
      for (const auto& d : g->Devices)
        add(IsolatedDevice{d.ID, d.RouterID, d.Hostname, d.DNSName, paths::resolveLabel(before, d.ID)});
    }
    return out;
  }
  auto comps = buildMergedReachability(after, survivors);
  const std::vector<std::string>* main = nullptr;
  for (const auto& [k, members] : comps)
    if (main == nullptr || members.size() > main->size()) main = &members;
  for (const auto& d : failed) {
    if (!inScope(before, d, scope)) continue;
    std::string rid;
    if (before.hasDevice(d)) {
      rid = before.routerIDOf(d);
    } else if (after.hasDevice(d)) {
      rid = after.routerIDOf(d);
    } else {
      continue;
    }
    add(IsolatedDevice{d, rid, before.hostnameOf(d), before.dnsNameOf(d), paths::resolveLabel(before, d)});
  }
  std::unordered_set<std::string> in_main(main->begin(), main->end());
  for (const auto& d : survivors)
    if (!in_main.contains(d))
      add(IsolatedDevice{d, after.routerIDOf(d), after.hostnameOf(d), after.dnsNameOf(d), paths::resolveLabel(after, d)});
  return out;
}

std::set<std::string> collectAffectedDevices(const PerAreaData& before, const std::vector<SimulationMutation>& mutations,
                                             const DevicePairs& pairs) {
  std::set<std::string> out;
  // Links without a pair and failed nodes are looked up in one pass over the links.
  std::unordered_set<std::string> links, nodes;
  for (const auto& mu : mutations) {
    if (mu.Type == kLinkFailure || mu.Type == kCostChange) {
      if (auto it = pairs.find(mu.LinkID); it != pairs.end() && !it->second.src.empty()) {
        out.insert(it->second.src);
        out.insert(it->second.dst);
        continue;
      }
      links.insert(mu.LinkID);
    } else if (mu.Type == kNodeFailure) {
      out.insert(mu.DeviceID);
      nodes.insert(mu.DeviceID);
    } else if (mu.Type == kHypotheticalLink) {
      out.insert(mu.SourceDeviceID);
      out.insert(mu.TargetDeviceID);
    } else if (mu.Type == kHypotheticalNode) {
      out.insert(mu.DeviceID);
    }
  }
  if (!links.empty() || !nodes.empty()) {
    for (const auto& [a, g] : before.graphs)
      for (const auto& l : g->Links) {
        if (links.contains(l.ID)) {
          out.insert(l.SourceDeviceID);
          out.insert(l.DestDeviceID);
        }
        if (nodes.contains(l.SourceDeviceID)) out.insert(l.DestDeviceID);
        if (nodes.contains(l.DestDeviceID)) out.insert(l.SourceDeviceID);
      }
  }
  out.erase("");
  return out;
}

namespace {

struct side {
  int64_t cost = -1;
  std::string routeType, key;
  std::vector<std::string> hops, links;
};

side describe(const paths::PathInfo& p) {
  side s;
  if (p.Hops.empty() || p.TotalCost < 0) return s;
  s.cost = p.TotalCost;
  s.routeType = p.RouteType;
  s.hops.reserve(p.Hops.size());
  for (const auto& h : p.Hops) {
    if (!s.key.empty()) s.key += ',';
    s.key += h.DeviceID;
    s.hops.push_back(h.DeviceID);
    if (!h.LinkID.empty()) s.links.push_back(h.LinkID);
  }
  return s;
}

using pairKey = std::pair<size_t, size_t>;  // (source, destination) index: the answer's order

// The side of a changed pair whose path is the tree path to `node`, as describe gives
// it for the same path (its route type as the path's own).
side treeSide(const paths::SPFTree& t, int node, std::string routeType) {
  side s;
  s.cost = t.dist[static_cast<size_t>(node)];
  s.routeType = std::move(routeType);
  for (int v = node; v != t.root;) {
    const int e = t.pred_edge[static_cast<size_t>(v)];
    s.hops.emplace_back(t.graph->NodeID(v));
    if (!t.graph->EdgeLink(e).empty()) s.links.emplace_back(t.graph->EdgeLink(e));
    v = t.graph->EdgeSource(e);
  }
  s.hops.emplace_back(t.graph->NodeID(t.root));
  std::reverse(s.hops.begin(), s.hops.end());
  std::reverse(s.links.begin(), s.links.end());
  return s;
}

// The compiled graphs of one area before and after the change, and each before node's
// node after (by device ID; -1 when it is gone).
struct areaGraphs {
  std::string id;
  const topology::spf::Graph* before = nullptr;
  const topology::spf::Graph* after = nullptr;
  std::vector<int> toAfter;
  // Whether a route between two devices of this area could leave it through a border
  // router when the area itself does not join them (else there is no path).
  bool bordersBefore = true, bordersAfter = true;
};

bool hasBorderRouter(const PerAreaData& m, const std::string& area) {
  if (m.backboneIDs.empty()) return false;
  auto g = m.graphs.find(area);
  if (g == m.graphs.end()) return true;
  auto border = [&](const std::string& d) { return m.isABR(d) && !m.deviceBackboneArea(d).empty(); };
  for (const auto& d : g->second->Devices)
    if (border(d.ID)) return true;
  if (const auto* c = m.adjacency(area))
    for (int v = 0; v < c->graph.NodeCount(); ++v)
      if (border(std::string(c->graph.NodeID(v)))) return true;
  return false;
}

// Where a device's paths are plain tree paths of one area on both sides: the device
// lies in that one area only, before and after, and the area is routed on both sides.
// For a pair of such devices of the same area whose destination the source's trees
// reach, the path is the tree path (the intra-area route of PathContext), so whether
// it moved is read from the two trees, not from the paths themselves.
struct treePlan {
  std::vector<areaGraphs> areas;
  std::vector<int> area;  // per device: index into `areas`, -1 when not plain
  // Per device: its areas, ascending by ID, when they are the same in both models and
  // compiled in both (else none).
  std::vector<std::vector<int>> areasOf;
  std::vector<int> nodeBefore, nodeAfter;
};

treePlan planTrees(const PathContext& before, const PathContext& after, const std::vector<std::string>& devices) {
  treePlan p;
  const PerAreaData& bm = before.model();
  const PerAreaData& am = after.model();
  std::map<std::string, int> index;
  auto areaOf = [&](const std::string& id) {
    auto [it, fresh] = index.try_emplace(id, static_cast<int>(p.areas.size()));
    if (fresh) {
      areaGraphs g;
      g.id = id;
      const auto* cb = bm.adjacency(id);
      const auto* ca = am.adjacency(id);
      if (cb != nullptr && ca != nullptr) {
        g.bordersBefore = hasBorderRouter(bm, g.id);
        g.bordersAfter = hasBorderRouter(am, g.id);
        g.before = &cb->graph;
        g.after = &ca->graph;
        g.toAfter.resize(static_cast<size_t>(g.before->NodeCount()));
        for (int v = 0; v < g.before->NodeCount(); ++v)
          g.toAfter[static_cast<size_t>(v)] = g.before == g.after ? v : g.after->Find(g.before->NodeID(v));
      }
      p.areas.push_back(std::move(g));
    }
    return it->second;
  };
  p.area.assign(devices.size(), -1);
  p.areasOf.assign(devices.size(), {});
  p.nodeBefore.assign(devices.size(), -1);
  p.nodeAfter.assign(devices.size(), -1);
  for (size_t i = 0; i < devices.size(); ++i) {
    const auto& ab = bm.areasOf(devices[i]);
    const auto& aa = am.areasOf(devices[i]);
    if (ab.empty() || ab != aa) continue;
    std::vector<int> list;
    for (const auto& a : ab) {
      if (!before.hasAdjacency(a) || !after.hasAdjacency(a)) break;
      const int k = areaOf(a);
      if (p.areas[static_cast<size_t>(k)].before == nullptr) break;
      list.push_back(k);
    }
    if (list.size() != ab.size()) continue;
    if (list.size() == 1) {
      const areaGraphs& g = p.areas[static_cast<size_t>(list.front())];
      p.area[i] = list.front();
      p.nodeBefore[i] = g.before->Find(devices[i]);
      p.nodeAfter[i] = g.after->Find(devices[i]);
    }
    p.areasOf[i] = std::move(list);
  }
  return p;
}

// Every tree path from the root reached, well formed: each reached node but the root
// entered by an edge from a reached node.
bool wellFormed(const paths::SPFTree& t) {
  if (t.root < 0 || t.graph == nullptr) return false;
  for (size_t v = 0; v < t.dist.size(); ++v) {
    if (t.dist[v] < 0 || static_cast<int>(v) == t.root) continue;
    const int e = t.pred_edge[v];
    if (e < 0 || t.graph->EdgeTarget(e) != static_cast<int>(v) || t.dist[static_cast<size_t>(t.graph->EdgeSource(e))] < 0)
      return false;
  }
  return true;
}

// For every node the before tree reaches, whether its tree path is the same device by
// device in the after tree (`toAfter`: each before node's node after, -1 when gone): a
// node's path is the same when it enters by an edge from the same device on both sides
// and that device's path is the same. O(nodes), however long the paths. False when a
// tree is not one (a loop of predecessors).
bool pathsAlike(const paths::SPFTree& before, const paths::SPFTree& after, const std::vector<int>& toAfter,
                std::vector<int8_t>& same) {
  const size_t nb = before.dist.size();
  same.assign(nb, -1);  // -1 unknown, 0 moved, 1 same; per before node
  same[static_cast<size_t>(before.root)] = 1;
  std::vector<int> walk;
  for (size_t v = 0; v < nb; ++v) {
    if (before.dist[v] < 0 || same[v] >= 0) continue;
    int cur = static_cast<int>(v);
    int8_t result = -1;
    walk.clear();
    while (true) {
      const int8_t known = same[static_cast<size_t>(cur)];
      if (known == -2) return false;
      if (known >= 0) {
        result = known;
        break;
      }
      const int pb = before.graph->EdgeSource(before.pred_edge[static_cast<size_t>(cur)]);
      const int va = toAfter[static_cast<size_t>(cur)];
      const bool enters_alike = va >= 0 && va != after.root && after.dist[static_cast<size_t>(va)] >= 0 &&
                                after.graph->EdgeSource(after.pred_edge[static_cast<size_t>(va)]) ==
                                    toAfter[static_cast<size_t>(pb)];
      if (!enters_alike) {
        same[static_cast<size_t>(cur)] = 0;
        result = 0;
        break;
      }
      same[static_cast<size_t>(cur)] = -2;
      walk.push_back(cur);
      cur = pb;
    }
    for (int w : walk) same[static_cast<size_t>(w)] = result;
  }
  return true;
}

// Two trees of one root over an area's before and after graphs that can be compared
// node by node.
bool comparable(const paths::SPFTree& b, const paths::SPFTree& a, const topology::spf::Graph* gb,
                const topology::spf::Graph* ga, const std::vector<int>& toAfter) {
  return b.graph == gb && a.graph == ga && wellFormed(b) && wellFormed(a) &&
         toAfter[static_cast<size_t>(b.root)] == a.root;
}

// One source's two trees, with, for every node the before tree reaches, whether its
// tree path is the same device by device after the change (pathsAlike).
struct sourceTrees {
  size_t source = SIZE_MAX;
  bool usable = false;
  const areaGraphs* g = nullptr;
  int area = -1;
  paths::SPFTreePtr before, after;
  std::vector<int8_t> same;          // -1 unknown, 0 moved, 1 same; per before node
  std::vector<char> markedBefore, markedAfter;  // nodes whose path's links are noted

  void load(const PathContext& b, const PathContext& a, const treePlan& plan, const std::vector<std::string>& devices,
            size_t i) {
    source = i;
    usable = false;
    before.reset();
    after.reset();
    area = plan.area[i];
    if (area < 0) return;
    g = &plan.areas[static_cast<size_t>(area)];
    constexpr auto row = PathContext::SourceTrees::row;
    before = b.dijkstra(g->id, devices[i], row);
    after = a.dijkstra(g->id, devices[i], row);
    if (!comparable(*before, *after, g->before, g->after, g->toAfter)) return;
    if (!pathsAlike(*before, *after, g->toAfter, same)) return;  // not a tree: leave it to the path walk
    markedBefore.assign(before->dist.size(), 0);
    markedAfter.assign(after->dist.size(), 0);
    usable = true;
  }
};

// The links of the tree path to `node` noted in `used` (per edge of the tree's graph),
// up to the first node already noted.
void noteLinks(const paths::SPFTree& t, int node, std::vector<char>& marked, std::vector<char>& used) {
  if (used.size() < static_cast<size_t>(t.graph->EdgeCount())) used.resize(static_cast<size_t>(t.graph->EdgeCount()), 0);
  while (node != t.root && !marked[static_cast<size_t>(node)]) {
    marked[static_cast<size_t>(node)] = 1;
    const int e = t.pred_edge[static_cast<size_t>(node)];
    used[static_cast<size_t>(e)] = 1;
    node = t.graph->EdgeSource(e);
  }
}

// Pairs whose ends lie in different areas. Such a path runs source's tree in its area
// -> entry border router -> backbone tree of that router -> exit border router -> the
// exit router's tree in the destination's area. Which border routers a pair takes
// follows from the source's costs to the border routers of its area (read once per
// source from its tree), the backbone distances between border routers (their trees)
// and the destination's costs from the border routers of its area (one search towards
// it, once per destination), so a pair costs a few additions where the path context
// would read both areas whole. A pair is unchanged when both sides take the same
// border routers at the same cost and each leg's tree path is the same device by
// device; it moved when the devices or the cost differ, which the legs' tree paths
// tell without building a path. What the legs cannot settle (a leg whose tree does not
// lead where the costs said, a route type alone differing) is left to the path walk.

// A border router of one side (an ABR with a backbone area), with its backbone tree.
struct border {
  std::string_view id;
  std::string bbArea;
  paths::SPFTreePtr bbTree;
  const topology::spf::Graph* bbGraph = nullptr;  // the compiled graph of bbArea
  int bbNode = -1;                                // its node there
};

// A border router (or the pair's own end, when it lies in a backbone area) that one end
// of a pair reaches, with its cost, in the order the path context weighs them (by ID).
struct reach {
  std::string_view id;
  int64_t cost = 0;
  int border = -1;  // index into the side's borders; -1 for the pair's own end
  int node = -1;    // entry: its node in the source's tree; exit: the destination's node in the area
  int area = -1;    // entry: which of the source's areas (its row); exit: the plan area
};

struct interSide {
  bool backbone = false;  // the model has a backbone area
  std::vector<border> borders;
  std::unordered_map<std::string_view, int> index;
  std::vector<std::vector<reach>> exits;    // per device: its exit border routers
  std::vector<paths::SPFTreePtr> legTrees;  // per border and plan area: its tree there
  int borderOf(std::string_view id) const {
    auto it = index.find(id);
    return it == index.end() ? -1 : it->second;
  }
};

struct interPlan {
  bool usable = false;
  bool plainTypes = true;  // no IS-IS area: every path between areas is "O IA"
  size_t nAreas = 0;
  interSide b, a;
  std::vector<std::vector<int8_t>> bbSame;   // per before border: pathsAlike of its backbone trees
  std::vector<std::vector<int8_t>> legSame;  // per before border and plan area
};

// As the path context's maps of border routers take them: `assign` replaces, `keepLeast`
// keeps the first of equal costs.
void assign(std::vector<reach>& list, reach r) {
  for (auto& e : list)
    if (e.id == r.id) {
      e = r;
      return;
    }
  list.push_back(r);
}

void keepLeast(std::vector<reach>& list, reach r) {
  for (auto& e : list)
    if (e.id == r.id) {
      if (r.cost < e.cost) e = r;
      return;
    }
  list.push_back(r);
}

void byID(std::vector<reach>& list) {
  std::sort(list.begin(), list.end(), [](const reach& x, const reach& y) { return x.id < y.id; });
}

std::vector<int> nodeMap(const topology::spf::Graph& b, const topology::spf::Graph& a) {
  std::vector<int> out(static_cast<size_t>(b.NodeCount()));
  for (int v = 0; v < b.NodeCount(); ++v) out[static_cast<size_t>(v)] = &b == &a ? v : a.Find(b.NodeID(v));
  return out;
}

interSide sideOf(const PathContext& c, const treePlan& plan, const std::map<std::string, int>& planIndex,
                 const std::vector<std::string>& devices, bool afterSide, size_t workers) {
  interSide s;
  const PerAreaData& m = c.model();
  s.backbone = !m.backboneIDs.empty();
  for (const auto& [id, e] : m.devices()) {
    if (!m.isABR(id)) continue;
    border b;
    b.bbArea = m.deviceBackboneArea(id);
    if (b.bbArea.empty()) continue;
    b.id = id;
    b.bbTree = c.dijkstra(b.bbArea, id);
    if (const auto* ca = m.adjacency(b.bbArea)) {
      b.bbGraph = &ca->graph;
      b.bbNode = ca->graph.Find(id);
    }
    s.borders.push_back(std::move(b));
  }
  std::sort(s.borders.begin(), s.borders.end(), [](const border& x, const border& y) { return x.id < y.id; });
  for (size_t k = 0; k < s.borders.size(); ++k) s.index.emplace(s.borders[k].id, static_cast<int>(k));
  const size_t nA = plan.areas.size();
  s.legTrees.assign(s.borders.size() * nA, nullptr);
  for (size_t k = 0; k < s.borders.size(); ++k) {
    const std::string id(s.borders[k].id);
    for (const auto& area : m.areasOf(id))
      if (auto p = planIndex.find(area); p != planIndex.end() && c.hasAdjacency(area))
        s.legTrees[k * nA + static_cast<size_t>(p->second)] = c.dijkstra(area, id);
  }
  // Each destination's exits: the border routers of each of its areas with their cost
  // towards it (one search over the reversed area), and itself in a backbone area.
  s.exits.assign(devices.size(), {});
  runChunked<int>(
      c.context(), devices.size(),
      [&](size_t begin, size_t end) {
        for (size_t j = begin; j < end && !c.context().Done(); ++j) {
          auto& list = s.exits[j];
          for (const int ai : plan.areasOf[j]) {
            const areaGraphs& ag = plan.areas[static_cast<size_t>(ai)];
            const std::string& area = ag.id;
            const int node = (afterSide ? ag.after : ag.before)->Find(devices[j]);
            if (m.isBackboneArea(area)) assign(list, reach{devices[j], 0, s.borderOf(devices[j]), node, ai});
            auto g = m.graphs.find(area);
            const auto* compiled = m.adjacency(area);
            if (g == m.graphs.end() || compiled == nullptr) continue;
            std::optional<paths::SPFTree> towards;
            for (const auto& d : g->second->Devices) {
              if (d.ID == devices[j]) continue;
              const int k = s.borderOf(d.ID);
              if (k < 0) continue;
              if (!towards) towards = paths::RunSPF(*compiled, devices[j], false, true);
              const int64_t cost = towards->Dist(d.ID);
              if (cost >= 0) keepLeast(list, reach{s.borders[static_cast<size_t>(k)].id, cost, k, node, ai});
            }
          }
          byID(list);
        }
        return 0;
      },
      workers);
  return s;
}

interPlan planInter(const PathContext& before, const PathContext& after, const treePlan& plan,
                    const std::vector<std::string>& devices, size_t workers) {
  interPlan p;
  const PerAreaData& bm = before.model();
  const PerAreaData& am = after.model();
  // Route types follow from the areas a path crosses when both models name the same
  // protocols; otherwise every pair is left to the path walk.
  if (bm.areaProtocols != am.areaProtocols || bm.areaTypes != am.areaTypes || bm.areaLabels != am.areaLabels ||
      bm.backboneIDs != am.backboneIDs)
    return p;
  for (const auto& [area, proto] : bm.areaProtocols)
    if (proto == "isis") p.plainTypes = false;
  std::map<std::string, int> planIndex;
  for (size_t k = 0; k < plan.areas.size(); ++k) planIndex.emplace(plan.areas[k].id, static_cast<int>(k));
  p.nAreas = plan.areas.size();
  p.b = sideOf(before, plan, planIndex, devices, false, workers);
  p.a = sideOf(after, plan, planIndex, devices, true, workers);
  std::map<std::string, std::vector<int>> bbMaps;
  p.bbSame.assign(p.b.borders.size(), {});
  p.legSame.assign(p.b.borders.size() * p.nAreas, {});
  for (size_t k = 0; k < p.b.borders.size(); ++k) {
    const border& xb = p.b.borders[k];
    const int ka = p.a.borderOf(xb.id);
    if (ka < 0) continue;
    const border& xa = p.a.borders[static_cast<size_t>(ka)];
    if (xa.bbArea == xb.bbArea && xb.bbGraph != nullptr && xa.bbGraph != nullptr) {
      auto [it, fresh] = bbMaps.try_emplace(xb.bbArea);
      if (fresh) it->second = nodeMap(*xb.bbGraph, *xa.bbGraph);
      std::vector<int8_t> same;
      if (comparable(*xb.bbTree, *xa.bbTree, xb.bbGraph, xa.bbGraph, it->second) &&
          pathsAlike(*xb.bbTree, *xa.bbTree, it->second, same))
        p.bbSame[k] = std::move(same);
    }
    for (size_t area = 0; area < p.nAreas; ++area) {
      const auto& tb = p.b.legTrees[k * p.nAreas + area];
      const auto& ta = p.a.legTrees[static_cast<size_t>(ka) * p.nAreas + area];
      const areaGraphs& g = plan.areas[area];
      std::vector<int8_t> same;
      if (tb && ta && comparable(*tb, *ta, g.before, g.after, g.toAfter) && pathsAlike(*tb, *ta, g.toAfter, same))
        p.legSame[k * p.nAreas + area] = std::move(same);
    }
  }
  p.usable = true;
  return p;
}

// One source's trees in each of its areas on both sides, as the path context's row
// keeps them, with their comparison and the marks of the links noted.
struct sourceArea {
  int area = -1;  // plan area
  paths::SPFTreePtr before, after;
  std::vector<int8_t> same;
  std::vector<char> markedBefore, markedAfter;
};

// The border routers one source reaches on one side (the context's entries), from the
// source's own trees in its areas.
struct sourceEntries {
  std::vector<reach> list;
  paths::SPFTreePtr self;  // the source's backbone tree when it is its own entry but no border router

  void load(const PathContext& c, const interSide& s, const treePlan& plan, const std::vector<sourceArea>& areas,
            bool afterSide, const std::string& source) {
    list.clear();
    self.reset();
    const PerAreaData& m = c.model();
    for (size_t r = 0; r < areas.size(); ++r) {
      const std::string& area = plan.areas[static_cast<size_t>(areas[r].area)].id;
      const paths::SPFTree& t = afterSide ? *areas[r].after : *areas[r].before;
      const int row = static_cast<int>(r);
      if (m.isBackboneArea(area)) assign(list, reach{source, 0, s.borderOf(source), t.root, row});
      if (t.root < 0) {
        if (const int k = s.borderOf(source); k >= 0) keepLeast(list, reach{source, 0, k, -1, row});
        continue;
      }
      for (size_t v = 0; v < t.dist.size(); ++v) {
        if (t.dist[v] < 0) continue;
        const int k = s.borderOf(t.graph->NodeID(static_cast<int>(v)));
        if (k >= 0)
          keepLeast(list, reach{s.borders[static_cast<size_t>(k)].id, t.dist[v], k, static_cast<int>(v), row});
      }
    }
    byID(list);
    for (const auto& e : list)
      if (e.id == source && e.border < 0) {
        const std::string bb = m.deviceBackboneArea(source);
        if (!bb.empty()) self = c.dijkstra(bb, source);
      }
  }
};

// The border routers a pair takes on one side, as the path context chooses them.
struct choice {
  int64_t cost = -1;  // -1 no path; -2 not weighed here
  int x = -1, y = -1;                  // into the entries and the exits
  const paths::SPFTree* bb = nullptr;  // the backbone tree, when the path crosses the backbone
};

const paths::SPFTree* backboneTree(const interSide& s, const sourceEntries& e, const reach& x) {
  return x.border >= 0 ? s.borders[static_cast<size_t>(x.border)].bbTree.get() : e.self.get();
}

// The node of an exit in a backbone tree's graph.
int nodeIn(const interSide& s, const paths::SPFTree& t, const reach& y) {
  if (y.border >= 0) {
    const border& b = s.borders[static_cast<size_t>(y.border)];
    if (b.bbGraph == t.graph) return b.bbNode;
  }
  return t.Node(y.id);
}

int64_t backboneDist(const interSide& s, const paths::SPFTree& t, const reach& y) {
  if (t.root < 0 || y.border < 0) return t.Dist(y.id);
  const border& b = s.borders[static_cast<size_t>(y.border)];
  if (b.bbGraph == t.graph) return t.DistNode(b.bbNode);
  return t.Dist(y.id);
}

choice pick(const interSide& s, const sourceEntries& e, const std::vector<reach>& exits) {
  choice c;
  if (!s.backbone || e.list.empty() || exits.empty()) return c;
  int64_t best = INT64_MAX;
  for (size_t xi = 0; xi < e.list.size(); ++xi) {
    const reach& x = e.list[xi];
    int self = -1;
    for (size_t yi = 0; yi < exits.size(); ++yi)
      if (exits[yi].id.size() == x.id.size() && exits[yi].id == x.id) {
        self = static_cast<int>(yi);
        break;
      }
    if (self >= 0 && x.cost + exits[static_cast<size_t>(self)].cost < best) {
      best = x.cost + exits[static_cast<size_t>(self)].cost;
      c = choice{best, static_cast<int>(xi), self, nullptr};
    }
    const paths::SPFTree* t = backboneTree(s, e, x);
    if (t == nullptr) return choice{-2};  // not weighed here
    for (size_t yi = 0; yi < exits.size(); ++yi) {
      if (static_cast<int>(yi) == self) continue;
      const reach& y = exits[yi];
      const int64_t d = backboneDist(s, *t, y);
      if (d < 0) continue;
      if (x.cost + d + y.cost < best) {
        best = x.cost + d + y.cost;
        c = choice{best, static_cast<int>(xi), static_cast<int>(yi), t};
      }
    }
  }
  return c;
}

const paths::SPFTree& rowTree(const std::vector<sourceArea>& areas, const reach& x, bool afterSide) {
  const auto& a = areas[static_cast<size_t>(x.area)];
  return afterSide ? *a.after : *a.before;
}

// The path key of one side as the path context gives it (false: not told here).
bool interKey(const PathContext& c, const interPlan& p, const interSide& s, const treePlan& plan,
              const sourceEntries& e, const std::vector<reach>& exits, const choice& ch,
              const std::vector<sourceArea>& areas, bool afterSide, const std::string& source,
              const std::string& dest, PathContext::PathKey& k) {
  k = PathContext::PathKey{};
  if (ch.cost == -2) return false;
  if (ch.x < 0) return true;
  const reach& x = e.list[static_cast<size_t>(ch.x)];
  const reach& y = exits[static_cast<size_t>(ch.y)];
  k.devices.push_back(source);
  if (x.id != source && !treeChain(rowTree(areas, x, afterSide), source, x.id, k.devices)) return k = {}, true;
  const bool cross = x.id != y.id && ch.bb != nullptr;
  if (cross && !treeChain(*ch.bb, x.id, y.id, k.devices)) return k = {}, true;
  const bool exitLeg = y.id != dest;
  if (exitLeg) {
    if (y.border < 0) return false;
    const auto& t = s.legTrees[static_cast<size_t>(y.border) * p.nAreas + static_cast<size_t>(y.area)];
    if (!t) return false;
    if (!treeChain(*t, y.id, dest, k.devices)) return k = {}, true;
  }
  k.cost = ch.cost;
  if (p.plainTypes) {
    k.routeType = "O IA";
  } else {
    const std::string& entryArea = plan.areas[static_cast<size_t>(areas[static_cast<size_t>(x.area)].area)].id;
    const std::string bb =
        x.border >= 0 ? s.borders[static_cast<size_t>(x.border)].bbArea : c.model().deviceBackboneArea(source);
    k.routeType = c.interRouteType(entryArea, cross ? &bb : nullptr,
                                   exitLeg ? &plan.areas[static_cast<size_t>(y.area)].id : nullptr);
  }
  return true;
}

// Per worker: the marks of the shared trees whose paths' links are noted.
using treeMarks = std::unordered_map<const paths::SPFTree*, std::vector<char>>;
using usedEdges = std::map<const topology::spf::Graph*, std::vector<char>>;

void noteTreeLinks(const paths::SPFTree& t, int node, treeMarks& marks, usedEdges& used) {
  auto& mk = marks[&t];
  if (mk.empty()) mk.assign(t.dist.size(), 0);
  noteLinks(t, node, mk, used[t.graph]);
}

// The links of one side's path (one interKey told) noted per edge.
void noteInterLinks(const interPlan& p, const interSide& s, const sourceEntries& e, const std::vector<reach>& exits,
                    const choice& ch, std::vector<sourceArea>& areas, bool afterSide, const std::string& source,
                    const std::string& dest, treeMarks& marks, usedEdges& used) {
  const reach& x = e.list[static_cast<size_t>(ch.x)];
  const reach& y = exits[static_cast<size_t>(ch.y)];
  if (x.id != source) {
    auto& a = areas[static_cast<size_t>(x.area)];
    const paths::SPFTree& t = afterSide ? *a.after : *a.before;
    noteLinks(t, t.Node(x.id), afterSide ? a.markedAfter : a.markedBefore, used[t.graph]);
  }
  if (x.id != y.id && ch.bb != nullptr) noteTreeLinks(*ch.bb, ch.bb->Node(y.id), marks, used);
  if (y.id != dest) {
    const auto& t = s.legTrees[static_cast<size_t>(y.border) * p.nAreas + static_cast<size_t>(y.area)];
    noteTreeLinks(*t, t->Node(dest), marks, used);
  }
}

enum class verdict { unchanged, changed, walk };

// One source's row for pairs between areas.
struct interRow {
  size_t source = SIZE_MAX;
  bool usable = false;
  std::vector<sourceArea> areas;
  sourceEntries before, after;
  std::vector<int8_t> selfSame;  // pathsAlike of the source's own backbone trees
  bool selfUsable = false;

  void load(const PathContext& bc, const PathContext& ac, const interPlan& p, const treePlan& plan,
            const std::vector<std::string>& devices, size_t i) {
    source = i;
    usable = false;
    areas.clear();
    if (plan.areasOf[i].empty()) return;
    constexpr auto row = PathContext::SourceTrees::row;
    for (const int ai : plan.areasOf[i]) {
      const areaGraphs& g = plan.areas[static_cast<size_t>(ai)];
      sourceArea a;
      a.area = ai;
      a.before = bc.dijkstra(g.id, devices[i], row);
      a.after = ac.dijkstra(g.id, devices[i], row);
      if (!comparable(*a.before, *a.after, g.before, g.after, g.toAfter) ||
          !pathsAlike(*a.before, *a.after, g.toAfter, a.same))
        return;
      a.markedBefore.assign(a.before->dist.size(), 0);
      a.markedAfter.assign(a.after->dist.size(), 0);
      areas.push_back(std::move(a));
    }
    before.load(bc, p.b, plan, areas, false, devices[i]);
    after.load(ac, p.a, plan, areas, true, devices[i]);
    selfUsable = false;
    if (before.self && after.self) {
      const std::string bb = bc.model().deviceBackboneArea(devices[i]);
      for (const auto& g : plan.areas)
        if (g.id == bb)
          selfUsable = comparable(*before.self, *after.self, g.before, g.after, g.toAfter) &&
                       pathsAlike(*before.self, *after.self, g.toAfter, selfSame);
    }
    usable = true;
  }
};

// Whether the pair (source i, destination j), whose ends share no area, moved; its
// links noted when it did.
verdict interPair(const PathContext& bc, const PathContext& ac, const interPlan& p, const treePlan& plan,
                  interRow& row, const std::vector<std::string>& devices, size_t i, size_t j, treeMarks& marks,
                  usedEdges& used) {
  const std::string& source = devices[i];
  const std::string& dest = devices[j];
  const auto& exb = p.b.exits[j];
  const auto& exa = p.a.exits[j];
  const choice cb = pick(p.b, row.before, exb);
  const choice ca = pick(p.a, row.after, exa);
  if (cb.cost == -2 || ca.cost == -2) return verdict::walk;
  if (cb.x < 0 && ca.x < 0) return verdict::unchanged;
  if (cb.x >= 0 && ca.x >= 0 && cb.cost == ca.cost && p.plainTypes) {
    const reach& xb = row.before.list[static_cast<size_t>(cb.x)];
    const reach& xa = row.after.list[static_cast<size_t>(ca.x)];
    const reach& yb = exb[static_cast<size_t>(cb.y)];
    const reach& ya = exa[static_cast<size_t>(ca.y)];
    const bool crossB = cb.bb != nullptr && xb.id != yb.id;
    const bool crossA = ca.bb != nullptr && xa.id != ya.id;
    bool same = xb.id == xa.id && yb.id == ya.id && crossB == crossA;
    // The entry leg: the source's tree path to the entry border router.
    if (same && xb.id != source) {
      const auto& s = row.areas[static_cast<size_t>(xb.area)].same;
      same = xa.area == xb.area && xb.node >= 0 && s[static_cast<size_t>(xb.node)] == 1;
    }
    // The backbone leg: the entry router's backbone tree path to the exit router.
    if (same && crossB) {
      const std::vector<int8_t>* alike = nullptr;
      if (xb.border >= 0) {
        same = xa.border >= 0 &&
               p.b.borders[static_cast<size_t>(xb.border)].bbArea == p.a.borders[static_cast<size_t>(xa.border)].bbArea;
        alike = &p.bbSame[static_cast<size_t>(xb.border)];
      } else {
        same = xa.border < 0 && row.selfUsable;
        alike = &row.selfSame;
      }
      if (same) {
        const int node = nodeIn(p.b, *cb.bb, yb);
        same = node >= 0 && static_cast<size_t>(node) < alike->size() && (*alike)[static_cast<size_t>(node)] == 1;
      }
    }
    // The exit leg: the exit router's tree path in the destination's area.
    if (same && yb.id != dest) {
      same = yb.border >= 0 && ya.border >= 0 && yb.area == ya.area && yb.node >= 0;
      if (same) {
        const auto& alike = p.legSame[static_cast<size_t>(yb.border) * p.nAreas + static_cast<size_t>(yb.area)];
        same = static_cast<size_t>(yb.node) < alike.size() && alike[static_cast<size_t>(yb.node)] == 1;
      }
    }
    if (same) return verdict::unchanged;
  }
  PathContext::PathKey kb, ka;
  if (!interKey(bc, p, p.b, plan, row.before, exb, cb, row.areas, false, source, dest, kb) ||
      !interKey(ac, p, p.a, plan, row.after, exa, ca, row.areas, true, source, dest, ka))
    return verdict::walk;
  if (kb == ka) return verdict::unchanged;
  // Unless both are paths that differ by their devices or cost, the whole paths say.
  if (kb.cost < 0 || ka.cost < 0 || (kb.cost == ka.cost && kb.devices == ka.devices)) return verdict::walk;
  noteInterLinks(p, p.b, row.before, exb, cb, row.areas, false, source, dest, marks, used);
  noteInterLinks(p, p.a, row.after, exa, ca, row.areas, true, source, dest, marks, used);
  return verdict::changed;
}

// Whether two devices share an area of the tree plan.
bool shareArea(const std::vector<int>& x, const std::vector<int>& y) {
  for (int a : x)
    if (std::find(y.begin(), y.end(), a) != y.end()) return true;
  return false;
}

// A worker keeps only which of its changed pairs may be answered (with the length of
// each one's record): every worker may hold the first of all, so keeping their records
// would hold a whole answer per worker. The records are built again for the pairs kept.
struct workerResult {
  FirstWithin<pairKey, std::monostate> changes;
  size_t total = 0;
  std::set<std::string> linkIDs;
  // Links of changed tree paths, per edge of each compiled graph.
  std::map<const topology::spf::Graph*, std::vector<char>> usedEdges;
};

}  // namespace

std::pair<size_t, size_t> foldedPairAt(size_t n, size_t k) {
  const size_t half = (n - 1) / 2;
  const size_t f = k / n, r = k % n;
  if (f >= half) return {half, half + 1 + r};  // the middle row
  const size_t first = n - 1 - f;
  if (r < first) return {f, f + 1 + r};
  const size_t i = n - 2 - f;
  return {i, i + 1 + (r - first)};
}

PathChanges computePathChanges(const PathContext& before, const PathContext& after, const std::set<std::string>& failed,
                               const std::set<std::string>& affected, const std::set<std::string>& scope,
                               size_t workers, ListBound bound) {
  PathChanges out;
  const PerAreaData& bm = before.model();
  std::vector<std::string> devices;
  for (const auto& [id, e] : bm.devices())
    if (!failed.contains(id) && inScope(bm, id, scope)) devices.push_back(id);
  std::sort(devices.begin(), devices.end());
  // Every pair is compared, not only those with a touched end: a pair whose path runs
  // through a failed or re-priced link changes although neither end is touched. The
  // comparison reads only costs and hop devices; the full record is built for the
  // changed pairs the answer lists. Every pair (i, j), i < j, is a work item.
  (void)affected;
  const size_t n = devices.size();
  const size_t pairs = n < 2 ? 0 : n * (n - 1) / 2;
  // The items run in folded rows (foldedPairAt). A source's tree is searched by the
  // worker that holds its row, so with plain rows of decreasing length the last chunk
  // would hold five times the sources of the first and keep the other workers waiting.
  const PerAreaData& am = after.model();
  // The source's trees serve only its row: they go when the worker moves on.
  constexpr auto keep = PathContext::SourceTrees::row;
  const treePlan plan = planTrees(before, after, devices);
  const interPlan inter = plan.areas.size() >= 2 ? planInter(before, after, plan, devices, workers) : interPlan{};
  auto sides = [&](size_t i, size_t j) {
    return std::pair{describe(before.computePathFast(devices[i], devices[j], keep)),
                     describe(after.computePathFast(devices[i], devices[j], keep))};
  };
  auto record = [&](size_t i, size_t j, side b, side a) {
    const std::string& s = devices[i];
    const std::string& d = devices[j];
    return SimPathChange{s, d, paths::resolveLabel(am, s), paths::resolveLabel(am, d), b.cost,
                         a.cost, b.routeType, a.routeType, std::move(b.hops), std::move(a.hops),
                         std::move(b.links), std::move(a.links)};
  };
  const Context& ctx = before.context();
  auto slots = runChunked<workerResult>(
      ctx, pairs,
      [&](size_t begin, size_t end) {
        workerResult r;
        r.changes = FirstWithin<pairKey, std::monostate>(bound);
        sourceTrees trees;
        interRow row;
        treeMarks marks;
        // A walk over every pair of a large network runs for seconds: it ends with
        // its request.
        for (size_t k = begin; k < end && !ctx.Done(); ++k) {
          const auto [i, j] = foldedPairAt(n, k);
          if (trees.source != i) trees.load(before, after, plan, devices, i);
          // The destination's node indexes are those of its own area's graphs: they
          // index the source's trees only when both lie in that one area.
          const bool one_area = trees.usable && plan.area[j] == trees.area;
          const int vb = plan.nodeBefore[j], va = plan.nodeAfter[j];
          const bool rb = one_area && vb >= 0 && trees.before->dist[static_cast<size_t>(vb)] >= 0;
          const bool ra = one_area && va >= 0 && trees.after->dist[static_cast<size_t>(va)] >= 0;
          if (one_area && vb >= 0 && va >= 0 && (rb || !trees.g->bordersBefore) && (ra || !trees.g->bordersAfter)) {
            // Each side is the tree path of the source's one area, or no path when the
            // area does not join the two and no border router leads out of it: same
            // cost and the same devices all the way, or moved.
            if (!rb && !ra) continue;
            if (rb && ra && trees.before->dist[static_cast<size_t>(vb)] == trees.after->dist[static_cast<size_t>(va)] &&
                trees.same[static_cast<size_t>(vb)] == 1)
              continue;
            ++r.total;
            if (rb) noteLinks(*trees.before, vb, trees.markedBefore, r.usedEdges[trees.g->before]);
            if (ra) noteLinks(*trees.after, va, trees.markedAfter, r.usedEdges[trees.g->after]);
            if (!r.changes.wants({i, j})) continue;
            // Only the record's length is wanted here: it is made from the trees, not
            // from whole hop records (on long paths most of what a worker would hold).
            const std::string& s = devices[i];
            const std::string& d = devices[j];
            side sb = rb ? treeSide(*trees.before, vb, before.pathKey(s, d, keep).routeType) : side{};
            side sa = ra ? treeSide(*trees.after, va, after.pathKey(s, d, keep).routeType) : side{};
            r.changes.addSized({i, j}, {}, EncodeAnswerRecord(json(record(i, j, std::move(sb), std::move(sa)))).size());
            continue;
          }
          // Ends that share no area: the border routers between them decide.
          const bool between = inter.usable && !plan.areasOf[j].empty() && !shareArea(plan.areasOf[i], plan.areasOf[j]);
          if (between && row.source != i) row.load(before, after, inter, plan, devices, i);
          if (between && row.usable) {
            const verdict v = interPair(before, after, inter, plan, row, devices, i, j, marks, r.usedEdges);
            if (v == verdict::unchanged) continue;
            if (v == verdict::changed) {
              ++r.total;
              if (!r.changes.wants({i, j})) continue;
              auto [b, a] = sides(i, j);
              r.changes.addSized({i, j}, {}, EncodeAnswerRecord(json(record(i, j, std::move(b), std::move(a)))).size());
              continue;
            }
          }
          const std::string& s = devices[i];
          const std::string& d = devices[j];
          if (before.pathKey(s, d, keep) == after.pathKey(s, d, keep)) continue;
          auto [b, a] = sides(i, j);
          if (b.cost == a.cost && b.routeType == a.routeType && b.key == a.key) continue;
          ++r.total;
          r.linkIDs.insert(b.links.begin(), b.links.end());
          r.linkIDs.insert(a.links.begin(), a.links.end());
          // Past this worker's bound a change is only counted: its record is never built.
          if (!r.changes.wants({i, j})) continue;
          r.changes.addSized({i, j}, {}, EncodeAnswerRecord(json(record(i, j, std::move(b), std::move(a)))).size());
        }
        return r;
      },
      workers);
  // The first of all lie among the first of each worker; the merge keeps them, in
  // order (the devices are in ID order and every pair has its source first).
  FirstWithin<pairKey, std::monostate> first(bound);
  std::set<std::string> links;
  std::map<const topology::spf::Graph*, std::vector<char>> used;
  for (auto& s : slots) {
    out.total += s.total;
    first.merge(std::move(s.changes));
    links.merge(s.linkIDs);
    for (auto& [g, edges] : s.usedEdges) {
      auto& all = used[g];
      if (all.size() < edges.size()) all.resize(edges.size(), 0);
      for (size_t e = 0; e < edges.size(); ++e) all[e] = static_cast<char>(all[e] | edges[e]);
    }
  }
  for (const auto& [g, edges] : used)
    for (size_t e = 0; e < edges.size(); ++e)
      if (edges[e] && !g->EdgeLink(static_cast<int>(e)).empty()) links.emplace(g->EdgeLink(static_cast<int>(e)));
  slots.clear();
  const auto kept = first.take();
  struct built {
    std::vector<SimPathChange> changes;
    std::vector<std::string> texts;
  };
  auto parts = runChunked<built>(
      ctx, kept.size(),
      [&](size_t begin, size_t end) {
        built b;
        for (size_t k = begin; k < end && !ctx.Done(); ++k) {
          const auto [i, j] = kept[k].key;
          auto [sb, sa] = sides(i, j);
          b.changes.push_back(record(i, j, std::move(sb), std::move(sa)));
          b.texts.push_back(EncodeAnswerRecord(json(b.changes.back())));
        }
        return b;
      },
      workers);
  for (auto& p : parts) {
    std::move(p.changes.begin(), p.changes.end(), std::back_inserter(out.changes));
    std::move(p.texts.begin(), p.texts.end(), std::back_inserter(out.encoded));
  }
  out.truncated = out.changes.size() < out.total;
  out.affectedLinks.assign(links.begin(), links.end());
  return out;
}

namespace {

topology::spf::Adjacency mergedAdjacency(const PerAreaData& m, const std::set<std::string>& failed) {
  topology::spf::Adjacency out;
  for (const auto& [area, g] : m.graphs) {
    const auto* c = m.adjacency(area);
    if (c == nullptr) continue;
    const auto& gr = c->graph;
    for (int n = 0; n < gr.NodeCount(); ++n) {
      if (gr.EdgeBegin(n) == gr.EdgeEnd(n)) continue;
      std::string from(gr.NodeID(n));
      if (failed.contains(from)) continue;
      auto& list = out[from];
      for (int e = gr.EdgeBegin(n); e < gr.EdgeEnd(n); ++e) {
        std::string to(gr.NodeID(gr.EdgeTarget(e)));
        if (failed.contains(to)) continue;
        list.push_back(topology::spf::Edge{std::move(to), gr.EdgeCost(e), std::string(gr.EdgeLink(e))});
      }
    }
  }
  return out;
}

}  // namespace

std::vector<SPOFEntry> computeNewSPOFs(const PerAreaData& before, const PerAreaData& after,
                                       const std::set<std::string>& failed, const std::set<std::string>& scope) {
  std::vector<SPOFEntry> out;
  auto after_points = topology::spf::ArticulationPoints(mergedAdjacency(after, failed));
  if (after_points.empty()) return out;
  std::unordered_set<std::string> was;
  for (const auto& p : topology::spf::ArticulationPoints(mergedAdjacency(before, {}))) was.insert(p.DeviceID);
  for (const auto& p : after_points) {
    if (was.contains(p.DeviceID) || !inScope(after, p.DeviceID, scope)) continue;
    out.push_back(SPOFEntry{p.DeviceID, after.routerIDOf(p.DeviceID), after.hostnameOf(p.DeviceID),
                            after.dnsNameOf(p.DeviceID), paths::resolveLabel(after, p.DeviceID),
                            p.DisconnectedCount});
  }
  std::stable_sort(out.begin(), out.end(), [](const SPOFEntry& a, const SPOFEntry& b) {
    if (a.IsolatedCount != b.IsolatedCount) return a.IsolatedCount > b.IsolatedCount;
    return a.DeviceID < b.DeviceID;
  });
  return out;
}

}  // namespace lantix::whatif
