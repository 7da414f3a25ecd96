/*
 * Finds the path between two devices of a model that is split into areas. The constructor compiles
 * the areas and records per area what path choice needs; after that, choose picks a plan, and
 * pathKey and computePathFast turn the same plan into a short key or a full hop list. Every tree
 * comes through dijkstra, which looks in a per-thread cache before search asks the model's memo or
 * runs a search. After deriveFrom, search first tries to adapt the tree of the earlier context.
 * deriveFrom writes members that are read without a lock, so it has to run before workers share
 * the context.
 */
#include "internal/whatif/path_context.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <map>
#include <thread>
#include <vector>

#include "internal/base/work_pool.h"
#include "internal/paths/paths.h"

namespace lantix::whatif {

using paths::PathInfo;
using paths::PerAreaData;
using paths::SPFTree;
using paths::SPFTreePtr;

void buildAllAreaAdj(const PerAreaData& m, const Context& ctx) {
  // A lone graph is compiled on the calling thread, since a task would gain nothing.
  if (m.graphs.size() < 2) {
    for (const auto& [area, g] : m.graphs) m.adjacency(area);
    return;
  }
  std::vector<RequestThread> tasks;
  tasks.reserve(m.graphs.size());
  for (const auto& [area, g] : m.graphs) tasks.emplace_back(ctx, [&m, a = area] { m.adjacency(a); });
}

namespace {
// Pre-incremented by the constructor, so the first context gets 1. An unused cache entry carries 0
// and therefore matches no context.
std::atomic<uint64_t> contexts{0};
}  // namespace

PathContext::PathContext(const PerAreaData& m, const Context& ctx) : m_(m), ctx_(ctx), id_(++contexts) {
  buildAllAreaAdj(m, ctx);
  for (const auto& [area, g] : m.graphs) {
    // Areas without an adjacency stay out of adj_, which is what hasAdjacency tests, while facts_
    // gets an entry for every graph.
    if (const auto* c = m.adjacency(area)) adj_[area] = c;
    areaFacts f;
    f.rank = areaRank(m, area);
    f.isis = m.lookup(m.areaProtocols, area) == "isis";
    f.level2 = f.isis && paths::isisAreaIsLevel2(m, area);
    facts_[area] = f;
  }
  // Without a backbone no path between areas is looked for: choose returns before it reads
  // borders_.
  if (m.backboneIDs.empty()) return;
  auto border = [&](const std::string& d) { return m.isABR(d) && !m.deviceBackboneArea(d).empty(); };
  for (const auto& [area, g] : m.graphs) {
    // The entry is made even when the area has no border router, so choose can tell an empty list
    // from an unknown area. The device pointers refer to strings inside the graph, one more reason
    // the model must stay unchanged.
    areaBorders& b = borders_[area];
    for (const auto& d : g->Devices)
      if (border(d.ID)) b.devices.push_back(&d.ID);
    if (auto c = adj_.find(area); c != adj_.end()) {
      const auto& gr = c->second->graph;
      for (int v = 0; v < gr.NodeCount(); ++v)
        if (border(std::string(gr.NodeID(v)))) b.nodes.push_back(v);
    }
  }
}

void PathContext::deriveFrom(const PathContext& before) {
  base_ = &before;
  deltas_.clear();
  for (const auto& [area, c] : adj_) {
    auto b = before.adj_.find(area);
    // An area that is new, or whose difference is not usable, gets no delta, and search then
    // builds its trees from scratch.
    if (b == before.adj_.end()) continue;
    auto d = diffGraphs(b->second->graph, c->graph);
    if (d.usable) deltas_.emplace(area, std::move(d));
  }
}

const PathContext::areaFacts& PathContext::facts(const std::string& area) const {
  static const areaFacts kNone;
  auto it = facts_.find(area);
  return it == facts_.end() ? kNone : it->second;
}

// One area that is not IS-IS is enough to return the given type unchanged. With IS-IS areas only,
// "O" becomes "I L2" if one of them is level 2 and "I L1" otherwise, while "O IA" becomes "I L2"
// whatever the levels are. Null entries stand for legs the path does not have.
std::string PathContext::routeType(const char* type, std::initializer_list<const std::string*> areas) const {
  bool level2 = false;
  for (const std::string* a : areas) {
    if (a == nullptr) continue;
    const areaFacts& f = facts(*a);
    if (!f.isis) return type;
    level2 = level2 || f.level2;
  }
  if (std::string_view(type) == "O") return level2 ? "I L2" : "I L1";
  return "I L2";
}

namespace {

// Stands in where no search is possible. It carries a root ID but no graph, so callers test root <
// 0 before they touch the graph.
SPFTreePtr rootOnly(const std::string& root) {
  auto t = std::make_shared<SPFTree>();
  t->rootID = root;
  return t;
}

}  // namespace

SPFTreePtr PathContext::search(const std::string& area, const std::string& root, SourceTrees keep) const {
  const auto d = deltas_.find(area);
  const bool derive = base_ != nullptr && d != deltas_.end();
  if (keep == SourceTrees::shared) {
    if (!derive) return m_.dijkstraFull(area, root);
    return m_.dijkstraFullDerived(area, root, [&](const paths::CompiledArea& c) -> std::optional<SPFTree> {
      auto b = base_->dijkstra(area, root);
      // The root was not a node of the earlier graph, so there is no tree to adapt.
      if (b->root < 0) return std::nullopt;
      return incrementalSPF(*b, c, d->second);
    });
  }
  // The same tree as the memo would give, searched (or derived) for this caller only.
  const auto a = adj_.find(area);
  // dijkstra replaces this null by a root-only tree, so it does not reach its callers.
  if (a == adj_.end()) return nullptr;
  if (derive) {
    // The earlier context is asked with the same keep, so a row walk does not leave the earlier
    // model's trees in its memo either.
    auto b = base_->dijkstra(area, root, keep);
    if (b->root >= 0)
      if (auto t = incrementalSPF(*b, *a->second, d->second)) return std::make_shared<const SPFTree>(std::move(*t));
  }
  return std::make_shared<const SPFTree>(paths::RunSPF(*a->second, root, false));
}

SPFTreePtr PathContext::dijkstra(const std::string& area, const std::string& root, SourceTrees keep) const {
  struct entry {
    uint64_t ctx = 0;
    std::string area, root;
    SPFTreePtr tree;
  };
  // The context ID is part of the match because the caches below are per thread and serve several
  // contexts, for instance the one before and the one after a change.
  auto find = [&](const auto& list) -> const entry* {
    for (const auto& e : list)
      if (e.ctx == id_ && e.root == root && e.area == area) return &e;
    return nullptr;
  };
  auto fill = [&](entry& e, SPFTreePtr t) {
    e = entry{id_, area, root, t ? std::move(t) : rootOnly(root)};
    return e.tree;
  };
  if (keep == SourceTrees::row) {
    // The trees of the row's source, of every context and area: dropped together when
    // the row moves on to another source.
    thread_local std::vector<entry> row;
    if (const entry* e = find(row)) return e->tree;
    // All entries of the row share one root, so looking at the first is enough.
    if (!row.empty() && row.front().root != root) row.clear();
    // The search has to finish before the new slot is added: for a derived context it calls this
    // function on the earlier context, which may append to the same vector and move its elements.
    auto t = search(area, root, keep);
    return fill(row.emplace_back(), std::move(t));
  }
  // A worker asks for the same few trees pair after pair (its chunk runs source by
  // source): its latest trees are kept beside it, so the model's memo and its lock
  // are not asked each time.
  thread_local std::array<entry, 4> recent;
  thread_local size_t next = 0;
  if (const entry* e = find(recent)) return e->tree;
  auto t = search(area, root, keep);
  // The four slots are overwritten in turn, so the entry stored longest ago goes first.
  return fill(recent[next++ % recent.size()], std::move(t));
}

SPFTreePtr PathContext::dijkstraECMP(const std::string& area, const std::string& root) const {
  if (auto t = m_.dijkstraECMP(area, root)) return t;
  return rootOnly(root);
}

// An explicit level in the area type decides; the label is consulted only when the type is neither
// "level-1" nor "level-2". Choosing prefers the lower rank.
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

// Drops the first hop of a leg. It is the border router the leg before ended with, which would
// otherwise be listed twice.
std::vector<paths::PathHop> tail(std::vector<paths::PathHop> v) {
  if (!v.empty()) v.erase(v.begin());
  return v;
}

}  // namespace

// What choose decided, before any hop is listed. Equal ex and ey with a null bbTree mean that one
// border router joins both areas and no backbone leg is walked.
struct PathContext::plan {
  int64_t cost = -1;
  bool inter = false;
  // Intra-area: the area and the source's tree. Inter-area: the entry leg (source to
  // the entry border router ex), the backbone leg (ex to ey) and the exit leg (ey to
  // the destination).
  std::string area;
  SPFTreePtr tree;
  std::string ex, ey, entryArea, bbArea, exitArea;
  SPFTreePtr entryTree, bbTree;
};

// Fills the plan for the best path, or returns false when there is none. An area shared by both
// devices that reaches the destination settles it, even if a path between areas would cost less.
// Otherwise the entry routers, the backbone distances and the exit routers are priced separately,
// and the cheapest sum wins.
bool PathContext::choose(const std::string& source, const std::string& dest, plan& out, SourceTrees keep) const {
  const auto& src_areas = m_.areasOf(source);
  const auto& dst_areas = m_.areasOf(dest);
  if (src_areas.empty() || dst_areas.empty()) return false;

  // Intra-area: the lowest rank, then the lowest cost; the earlier area keeps a tie.
  int best_rank = INT_MAX;
  for (const auto& a : src_areas) {
    if (std::find(dst_areas.begin(), dst_areas.end(), a) == dst_areas.end() || !hasAdjacency(a)) continue;
    auto t = dijkstra(a, source, keep);
    const int64_t c = t->Dist(dest);
    if (c < 0) continue;
    const int r = facts(a).rank;
    // Rank comes before cost: a rank 1 area at cost 50 beats a rank 2 area at cost 10. Costs are
    // compared only once an area of the same rank has set out.cost, so its initial -1 does not
    // take part.
    if (r < best_rank || (r == best_rank && c < out.cost)) {
      best_rank = r;
      out.cost = c;
      out.area = a;
      out.tree = std::move(t);
    }
  }
  if (out.tree) return true;

  if (m_.backboneIDs.empty()) return false;
  // Entry border routers with their cost from the source.
  std::map<std::string, abrCost> entry;
  for (const auto& a : src_areas) {
    if (!hasAdjacency(a)) continue;
    auto t = dijkstra(a, source, keep);
    // A source that is itself in the backbone enters there at cost 0, whether or not it is a
    // border router.
    if (m_.isBackboneArea(a)) entry[source] = abrCost{0, a, t};
    auto consider = [&](const std::string& d, int64_t dist) {
      if (!m_.isABR(d) || !hasBackboneArea(m_, d)) return;
      auto it = entry.find(d);
      if (it == entry.end() || dist < it->second.cost) entry[d] = abrCost{dist, a, t};
    };
    // The tree has no nodes to look at, so the source itself is the only possible entry.
    if (t->root < 0) {
      consider(source, 0);
      continue;
    }
    // Only border routers are entries: those of the area's graph, when the tree is over
    // it, else every node the tree reaches.
    const auto b = borders_.find(a);
    const auto c = adj_.find(a);
    // The node numbers in borders_ belong to this one compiled graph and would name other devices
    // in another, hence the comparison of the addresses.
    if (b != borders_.end() && c != adj_.end() && t->graph == &c->second->graph) {
      for (int v : b->second.nodes)
        if (t->dist[v] >= 0) consider(std::string(t->graph->NodeID(v)), t->dist[v]);
      continue;
    }
    for (int v = 0; v < t->graph->NodeCount(); ++v)
      if (t->dist[v] >= 0) consider(std::string(t->graph->NodeID(v)), t->dist[v]);
  }
  if (entry.empty()) return false;
  // Exit border routers with their cost to the destination: one search towards the
  // destination prices them all (the distances equal each border router's own tree).
  std::map<std::string, abrCost> exit;
  for (const auto& a : dst_areas) {
    if (!hasAdjacency(a)) continue;
    if (m_.isBackboneArea(a)) exit[dest] = abrCost{0, a, nullptr};
    auto g = m_.graphs.find(a);
    if (g == m_.graphs.end()) continue;
    SPFTreePtr towards;
    const auto b = borders_.find(a);
    if (b == borders_.end()) continue;
    for (const std::string* id : b->second.devices) {
      if (*id == dest) continue;
      // Searched only when the area has a border router other than the destination, and then once
      // for all of them.
      if (!towards) towards = m_.distancesTo(a, dest);
      if (!towards) break;
      const int64_t c = towards->Dist(*id);
      if (c < 0) continue;
      auto it = exit.find(*id);
      if (it == exit.end() || c < it->second.cost) exit[*id] = abrCost{c, a, nullptr};
    }
  }
  if (exit.empty()) return false;

  int64_t best = INT64_MAX;
  for (const auto& [x, xi] : entry) {
    // A router that is both entry and exit needs no backbone leg. If R1 is entered at 10 and is 30
    // from the destination, the sum is 40; leaving by R2 with 5 across the backbone and 20 beyond
    // it gives 35 and wins. The strict comparison lets the first candidate in ID order keep a tie.
    if (auto self = exit.find(x); self != exit.end() && xi.cost + self->second.cost < best) {
      best = xi.cost + self->second.cost;
      out.ex = out.ey = x;
      // An earlier candidate may have left a backbone leg here, and pathKey would walk it.
      out.bbTree = nullptr;
      out.bbArea.clear();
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
        out.ex = x;
        out.ey = y;
        out.bbTree = t;
        out.bbArea = bb;
      }
    }
  }
  if (out.ex.empty()) return false;
  out.inter = true;
  out.cost = best;
  out.entryArea = entry.at(out.ex).area;
  out.entryTree = entry.at(out.ex).tree;
  out.exitArea = exit.at(out.ey).area;
  return true;
}

// Follows the predecessor edges back from the target, so a path root, B, C, target is collected as
// target, C, B and then reversed. Only the part added here is reversed or removed, which lets
// pathKey append leg after leg to one list. The views point into the tree's graph.
bool treeChain(const SPFTree& t, std::string_view root, std::string_view target, std::vector<std::string_view>& out) {
  if (root == target) return true;
  if (t.root < 0) return false;
  // Walked from the target back to the root straight into `out`, then turned round:
  // no second list per path (the comparison asks for millions of them).
  const size_t start = out.size();
  auto fail = [&] {
    out.resize(start);
    return false;
  };
  int cur = t.Node(target);
  size_t guard = 0;
  while (cur >= 0 && cur != t.root) {
    // A chain with more steps than the tree has nodes must go round in a circle, so the walk gives
    // up instead of looping forever.
    if (++guard > t.dist.size() || t.dist[cur] < 0) return fail();
    out.push_back(t.graph->NodeID(cur));
    const int e = t.pred_edge[cur];
    if (e < 0) return fail();
    cur = t.graph->EdgeSource(e);
  }
  if (cur < 0) return fail();
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
  return true;
}

// Walks the legs of the plan in order. A leg that cannot be followed yields a fresh key, so a
// half-filled device list is not returned. The first device is a view of the caller's source
// string, which therefore has to outlive the key.
PathContext::PathKey PathContext::pathKey(const std::string& source, const std::string& dest,
                                          SourceTrees keep) const {
  PathKey k;
  plan p;
  if (!choose(source, dest, p, keep)) return k;
  k.devices.reserve(16);  // one allocation for the paths of an ordinary network
  k.devices.push_back(source);
  if (!p.inter) {
    if (!treeChain(*p.tree, source, dest, k.devices)) return PathKey{};
    k.cost = p.cost;
    k.routeType = routeType("O", {&p.area});
    return k;
  }
  const std::string *bb = nullptr, *ex = nullptr;
  if (source != p.ex && !treeChain(*p.entryTree, source, p.ex, k.devices)) return PathKey{};
  if (p.ex != p.ey && p.bbTree) {
    if (!treeChain(*p.bbTree, p.ex, p.ey, k.devices)) return PathKey{};
    bb = &p.bbArea;
  }
  if (dest != p.ey) {
    // choose priced this leg with a search towards the destination; the devices on it need the
    // tree that starts at the exit router.
    auto t = dijkstra(p.exitArea, p.ey);
    if (!treeChain(*t, p.ey, dest, k.devices)) return PathKey{};
    ex = &p.exitArea;
  }
  k.cost = p.cost;
  k.routeType = routeType("O IA", {&p.entryArea, bb, ex});
  return k;
}

// Takes the same legs in the same order as pathKey, so a change to one has to be made in the other
// for the two to describe the same path.
PathInfo PathContext::computePathFast(const std::string& source, const std::string& dest, SourceTrees keep) const {
  plan p;
  if (!choose(source, dest, p, keep)) return noPath();
  std::vector<paths::PathHop> hops;
  if (!p.inter) {
    auto h = paths::reconstructPath(*p.tree, m_, source, dest, p.area);
    if (!h) return noPath();
    hops = std::move(*h);
  } else {
    if (source == p.ex) {
      // The source needs a hop of its own here, because the later legs lose their first hop to
      // tail.
      hops.push_back(paths::makeHop(m_, source, "", 0, p.entryArea));
    } else {
      auto leg = paths::reconstructPath(*p.entryTree, m_, source, p.ex, p.entryArea);
      if (!leg) return noPath();
      hops = std::move(*leg);
    }
    if (p.ex != p.ey && p.bbTree) {
      auto leg = paths::reconstructPath(*p.bbTree, m_, p.ex, p.ey, p.bbArea);
      if (!leg) return noPath();
      auto rest = tail(std::move(*leg));
      hops.insert(hops.end(), rest.begin(), rest.end());
    }
    if (dest != p.ey) {
      auto t = dijkstra(p.exitArea, p.ey);
      auto leg = paths::reconstructPath(*t, m_, p.ey, dest, p.exitArea);
      if (!leg) return noPath();
      auto rest = tail(std::move(*leg));
      hops.insert(hops.end(), rest.begin(), rest.end());
    }
  }
  if (hops.empty()) return noPath();
  PathInfo out;
  out.Hops = std::move(hops);
  out.TotalCost = p.cost;
  // Written as "O" or "O IA" for every protocol at first; the relabel call comes last, once hops
  // and segments are filled in.
  out.RouteType = p.inter ? "O IA" : "O";
  out.AreaSegments = paths::computeSegments(out.Hops);
  paths::relabelISISPath(&m_, &out);
  return out;
}

}  // namespace lantix::whatif
