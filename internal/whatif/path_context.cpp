#include "internal/whatif/path_context.h"

#include <algorithm>
#include <climits>
#include <map>
#include <thread>
#include <vector>

#include "internal/paths/paths.h"

namespace lantix::whatif {

using paths::PathInfo;
using paths::PerAreaData;
using paths::SPFTree;
using paths::SPFTreePtr;

void buildAllAreaAdj(const PerAreaData& m) {
  if (m.graphs.size() < 2) {
    for (const auto& [area, g] : m.graphs) m.adjacency(area);
    return;
  }
  std::vector<std::jthread> tasks;
  tasks.reserve(m.graphs.size());
  for (const auto& [area, g] : m.graphs) tasks.emplace_back([&m, a = area] { m.adjacency(a); });
}

PathContext::PathContext(const PerAreaData& m) : m_(m) { buildAllAreaAdj(m); }

namespace {

SPFTreePtr rootOnly(const std::string& root) {
  auto t = std::make_shared<SPFTree>();
  t->rootID = root;
  return t;
}

}  // namespace

SPFTreePtr PathContext::dijkstra(const std::string& area, const std::string& root) const {
  if (auto t = m_.dijkstraFull(area, root)) return t;
  return rootOnly(root);
}

SPFTreePtr PathContext::dijkstraECMP(const std::string& area, const std::string& root) const {
  if (auto t = m_.dijkstraECMP(area, root)) return t;
  return rootOnly(root);
}

int areaRank(const PerAreaData& m, const std::string& area) {
  if (m.lookup(m.areaProtocols, area) != "isis") return 1;
  const std::string type = m.lookup(m.areaTypes, area);
  if (type == "level-2") return 2;
  if (type == "level-1") return 1;
  return m.lookup(m.areaLabels, area).starts_with("level-2") ? 2 : 1;
}

namespace {

PathInfo noPath() {
  PathInfo p;
  p.TotalCost = -1;
  return p;
}

struct abrCost {
  int64_t cost = 0;
  std::string area;
  SPFTreePtr tree;
};

bool hasBackboneArea(const PerAreaData& m, const std::string& d) { return !m.deviceBackboneArea(d).empty(); }

std::vector<paths::PathHop> tail(std::vector<paths::PathHop> v) {
  if (!v.empty()) v.erase(v.begin());
  return v;
}

}  // namespace

PathInfo PathContext::computePathFast(const std::string& source, const std::string& dest) const {
  const auto& src_areas = m_.areasOf(source);
  const auto& dst_areas = m_.areasOf(dest);
  if (src_areas.empty() || dst_areas.empty()) return noPath();

  // Intra-area: the lowest rank, then the lowest cost; the earlier area keeps a tie.
  int best_rank = INT_MAX;
  int64_t best_cost = -1;
  std::string best_area;
  SPFTreePtr best_tree;
  for (const auto& a : src_areas) {
    if (std::find(dst_areas.begin(), dst_areas.end(), a) == dst_areas.end() || !hasAdjacency(a)) continue;
    auto t = dijkstra(a, source);
    const int64_t c = t->Dist(dest);
    if (c < 0) continue;
    const int r = areaRank(m_, a);
    if (r < best_rank || (r == best_rank && c < best_cost)) {
      best_rank = r;
      best_cost = c;
      best_area = a;
      best_tree = std::move(t);
    }
  }
  if (best_tree) {
    auto hops = paths::reconstructPath(*best_tree, m_, source, dest, best_area);
    if (hops) {
      PathInfo p;
      p.Hops = std::move(*hops);
      p.TotalCost = best_cost;
      p.RouteType = "O";
      p.AreaSegments = paths::computeSegments(p.Hops);
      paths::relabelISISPath(&m_, &p);
      return p;
    }
  }

  if (m_.backboneIDs.empty()) return noPath();
  // Entry border routers with their cost from the source.
  std::map<std::string, abrCost> entry;
  for (const auto& a : src_areas) {
    if (!hasAdjacency(a)) continue;
    auto t = dijkstra(a, source);
    if (m_.isBackboneArea(a)) entry[source] = abrCost{0, a, t};
    auto consider = [&](const std::string& d, int64_t dist) {
      if (!m_.isABR(d) || !hasBackboneArea(m_, d)) return;
      auto it = entry.find(d);
      if (it == entry.end() || dist < it->second.cost) entry[d] = abrCost{dist, a, t};
    };
    if (t->root < 0) {
      consider(source, 0);
      continue;
    }
    for (int v = 0; v < t->graph->NodeCount(); ++v)
      if (t->dist[v] >= 0) consider(std::string(t->graph->NodeID(v)), t->dist[v]);
  }
  if (entry.empty()) return noPath();
  // Exit border routers with their cost to the destination: one search towards the
  // destination prices them all (the distances equal each border router's own tree).
  std::map<std::string, abrCost> exit;
  for (const auto& a : dst_areas) {
    if (!hasAdjacency(a)) continue;
    if (m_.isBackboneArea(a)) exit[dest] = abrCost{0, a, nullptr};
    auto g = m_.graphs.find(a);
    if (g == m_.graphs.end()) continue;
    SPFTreePtr towards;
    for (const auto& d : g->second->Devices) {
      if (d.ID == dest || !m_.isABR(d.ID) || !hasBackboneArea(m_, d.ID)) continue;
      if (!towards) towards = m_.distancesTo(a, dest);
      if (!towards) break;
      const int64_t c = towards->Dist(d.ID);
      if (c < 0) continue;
      auto it = exit.find(d.ID);
      if (it == exit.end() || c < it->second.cost) exit[d.ID] = abrCost{c, a, nullptr};
    }
  }
  if (exit.empty()) return noPath();

  int64_t best = INT64_MAX;
  std::string ex, ey, bb_area;
  SPFTreePtr bb_tree;
  for (const auto& [x, xi] : entry) {
    if (auto self = exit.find(x); self != exit.end() && xi.cost + self->second.cost < best) {
      best = xi.cost + self->second.cost;
      ex = ey = x;
      bb_tree = nullptr;
      bb_area.clear();
    }
    std::string bb;
    for (const auto& a : m_.areasOf(x))
      if (m_.isBackboneArea(a)) {
        bb = a;
        break;
      }
    SPFTreePtr t = bb.empty() ? rootOnly(x) : dijkstra(bb, x);
    for (const auto& [y, yi] : exit) {
      if (y == x) continue;
      const int64_t d = t->Dist(y);
      if (d < 0) continue;
      if (xi.cost + d + yi.cost < best) {
        best = xi.cost + d + yi.cost;
        ex = x;
        ey = y;
        bb_tree = t;
        bb_area = bb;
      }
    }
  }
  if (ex.empty()) return noPath();

  const abrCost& ei = entry.at(ex);
  const abrCost& yi = exit.at(ey);
  std::vector<paths::PathHop> hops;
  if (source == ex) {
    hops.push_back(paths::makeHop(m_, source, "", 0, ei.area));
  } else {
    auto leg = paths::reconstructPath(*ei.tree, m_, source, ex, ei.area);
    if (!leg) return noPath();
    hops = std::move(*leg);
  }
  if (ex != ey && bb_tree) {
    auto leg = paths::reconstructPath(*bb_tree, m_, ex, ey, bb_area);
    if (!leg) return noPath();
    auto rest = tail(std::move(*leg));
    hops.insert(hops.end(), rest.begin(), rest.end());
  }
  if (dest != ey) {
    auto t = dijkstra(yi.area, ey);
    auto leg = paths::reconstructPath(*t, m_, ey, dest, yi.area);
    if (!leg) return noPath();
    auto rest = tail(std::move(*leg));
    hops.insert(hops.end(), rest.begin(), rest.end());
  }
  if (hops.empty()) return noPath();
  PathInfo p;
  p.Hops = std::move(hops);
  p.TotalCost = best;
  p.RouteType = "O IA";
  p.AreaSegments = paths::computeSegments(p.Hops);
  paths::relabelISISPath(&m_, &p);
  return p;
}

}  // namespace lantix::whatif
