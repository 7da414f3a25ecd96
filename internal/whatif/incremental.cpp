/*
 * Derives the after tree of a root from its before tree. diffGraphs pairs the edges of the two
 * compiled graphs and sorts the differences into worse and better ones; incrementalSPF reads that
 * delta together with the before tree. It first searches the subtrees below worsened tree edges
 * again, then pushes improvements outwards, and last picks predecessor edges from the finished
 * distances. The two graphs share device numbers but not edge numbers, so a before edge has to go
 * through edgeMap to be used in the after graph.
 */
#include "internal/whatif/incremental.h"

#include <algorithm>
#include <queue>
#include <tuple>

namespace lantix::whatif {

namespace spf = topology::spf;

GraphDelta diffGraphs(const spf::Graph& b, const spf::Graph& a) {
  GraphDelta d;
  if (b.NodeCount() != a.NodeCount()) return d;
  for (int v = 0; v < b.NodeCount(); ++v)
    if (b.NodeID(v) != a.NodeID(v)) return d;
  d.usable = true;
  d.edgeMap.assign(b.EdgeCount(), -1);
  // An after edge is paired at most once, so two parallel edges with the same link and target map
  // to two different after edges.
  std::vector<char> matched(a.EdgeCount(), 0);
  std::vector<char> head(a.NodeCount(), 0);
  for (int u = 0; u < b.NodeCount(); ++u) {
    for (int e = b.EdgeBegin(u); e < b.EdgeEnd(u); ++e) {
      int found = -1;
      for (int f = a.EdgeBegin(u); f < a.EdgeEnd(u); ++f) {
        if (!matched[f] && a.EdgeTarget(f) == b.EdgeTarget(e) && a.EdgeLink(f) == b.EdgeLink(e)) {
          found = f;
          break;
        }
      }
      const int v = b.EdgeTarget(e);
      if (found < 0) {
        d.worseBefore.push_back(e);
        head[v] = 1;
        continue;
      }
      matched[found] = 1;
      d.edgeMap[e] = found;
      // A rise from 10 to 30 is recorded under the before edge number, a fall from 30 to 10 under
      // the after number; an equal cost goes into edgeMap alone.
      if (a.EdgeCost(found) > b.EdgeCost(e)) d.worseBefore.push_back(e), head[v] = 1;
      if (a.EdgeCost(found) < b.EdgeCost(e)) d.betterAfter.push_back(found), head[v] = 1;
    }
  }
  for (int f = 0; f < a.EdgeCount(); ++f)
    if (!matched[f]) d.betterAfter.push_back(f), head[a.EdgeTarget(f)] = 1;
  for (int v = 0; v < a.NodeCount(); ++v)
    if (head[v]) d.heads.push_back(v);
  return d;
}

namespace {

using Entry = std::pair<int64_t, int32_t>;  // distance, node: equal distances settle by node
using Heap = std::priority_queue<Entry, std::vector<Entry>, std::greater<>>;

// The forward edge of `g` behind the reverse edge `re` of `rev` (into v from u).
int forwardEdge(const spf::Graph& g, const spf::Graph& rev, int v, int re) {
  const int u = rev.EdgeTarget(re);
  // Parallel edges alike in link and cost all match, and the lowest-numbered one is returned.
  for (int f = g.EdgeBegin(u); f < g.EdgeEnd(u); ++f)
    if (g.EdgeTarget(f) == v && g.EdgeLink(f) == rev.EdgeLink(re) && g.EdgeCost(f) == rev.EdgeCost(re)) return f;
  return -1;
}

}  // namespace

std::optional<paths::SPFTree> incrementalSPF(const paths::SPFTree& before, const paths::CompiledArea& after,
                                             const GraphDelta& delta) {
  const spf::Graph& A = after.graph;
  const spf::Graph& R = after.reverse;
  if (!delta.usable || before.root < 0 || before.graph == nullptr || before.dist.size() != size_t(A.NodeCount()) ||
      !before.pred_begin.empty())
    return std::nullopt;
  const spf::Graph& B = *before.graph;
  const int n = A.NodeCount();
  std::vector<int64_t> dist = before.dist;

  // Phase 1: the devices under a tree edge that got worse lose their distance and are
  // searched again from their unchanged neighbours.
  std::vector<int32_t> marked;
  std::vector<char> is_marked(n, 0);
  {
    std::vector<int32_t> child_begin(n + 1, 0), children;
    bool any = false;
    // A worsened edge that is nobody's predecessor edge cannot lengthen a distance, so the child
    // lists are built only when a tree edge is hit.
    for (int e : delta.worseBefore)
      if (before.pred_edge[B.EdgeTarget(e)] == e) any = true;
    if (any) {
      for (int v = 0; v < n; ++v)
        if (before.pred_edge[v] >= 0) ++child_begin[B.EdgeSource(before.pred_edge[v]) + 1];
      for (int v = 0; v < n; ++v) child_begin[v + 1] += child_begin[v];
      children.resize(child_begin[n]);
      std::vector<int32_t> fill(child_begin.begin(), child_begin.end() - 1);
      for (int v = 0; v < n; ++v)
        if (before.pred_edge[v] >= 0) children[fill[B.EdgeSource(before.pred_edge[v])]++] = v;
      std::vector<int32_t> stack;
      for (int e : delta.worseBefore) {
        const int v = B.EdgeTarget(e);
        if (before.pred_edge[v] != e || is_marked[v]) continue;
        stack.push_back(v);
        is_marked[v] = 1;
        while (!stack.empty()) {
          const int x = stack.back();
          stack.pop_back();
          marked.push_back(x);
          for (int c = child_begin[x]; c < child_begin[x + 1]; ++c)
            if (!is_marked[children[c]]) is_marked[children[c]] = 1, stack.push_back(children[c]);
        }
      }
    }
  }
  Heap heap;
  for (int v : marked) dist[v] = -1;
  // On a square r1-r2-r3-r4 with costs of 10 and root r1, raising r1-r2 to 30 marks r2 and its
  // child r3. r2 is seeded with 0 + 30 = 30 from r1, r3 with 10 + 10 = 20 from r4; r2 and r3 do
  // not seed each other, as both distances are still open.
  for (int v : marked) {
    for (int re = R.EdgeBegin(v); re < R.EdgeEnd(v); ++re) {
      const int u = R.EdgeTarget(re);
      if (is_marked[u] || dist[u] < 0) continue;
      const int64_t c = dist[u] + R.EdgeCost(re);
      if (dist[v] < 0 || c < dist[v]) dist[v] = c;
    }
    if (dist[v] >= 0) heap.emplace(dist[v], v);
  }
  auto relax = [&](bool only_marked) {
    while (!heap.empty()) {
      auto [d, u] = heap.top();
      heap.pop();
      // A device is queued again whenever its distance drops, so an entry that no longer matches
      // dist is stale.
      if (d != dist[u]) continue;
      for (int e = A.EdgeBegin(u); e < A.EdgeEnd(u); ++e) {
        const int v = A.EdgeTarget(e);
        if (only_marked && !is_marked[v]) continue;
        const int64_t c = d + A.EdgeCost(e);
        if (dist[v] < 0 || c < dist[v]) {
          dist[v] = c;
          heap.emplace(c, v);
        }
      }
    }
  };
  relax(true);
  // Phase 2: cheaper or new edges pull distances down from their tails onwards.
  for (int e : delta.betterAfter) {
    const int u = A.EdgeSource(e), v = A.EdgeTarget(e);
    if (dist[u] < 0 || v == before.root) continue;
    const int64_t c = dist[u] + A.EdgeCost(e);
    if (dist[v] < 0 || c < dist[v]) {
      dist[v] = c;
      heap.emplace(c, v);
    }
  }
  relax(false);

  // Predecessors: recomputed where a distance changed, after a neighbour whose
  // distance changed, and where an edge into the device changed; mapped elsewhere.
  std::vector<char> redo(n, 0);
  for (int v : delta.heads) redo[v] = 1;
  for (int v = 0; v < n; ++v) {
    if (dist[v] == before.dist[v]) continue;
    redo[v] = 1;
    // A neighbour can keep its distance and still change predecessor, because that choice depends
    // on the predecessors' distances.
    for (int e = A.EdgeBegin(v); e < A.EdgeEnd(v); ++e) redo[A.EdgeTarget(e)] = 1;
  }
  std::vector<int32_t> pred(n, -1);
  for (int v = 0; v < n; ++v) {
    if (v == before.root || dist[v] < 0) continue;
    if (!redo[v]) {
      // The map cannot give -1 for a used edge here: the device behind a removed edge is in heads
      // and so is marked in redo.
      pred[v] = before.pred_edge[v] < 0 ? -1 : delta.edgeMap[before.pred_edge[v]];
      continue;
    }
    // Among edges that give exactly dist[v], the nearest predecessor wins, then the lower device
    // number, then the lower edge number. This is the order in which the heap settles devices.
    std::tuple<int64_t, int, int> best{INT64_MAX, INT32_MAX, INT32_MAX};
    for (int re = R.EdgeBegin(v); re < R.EdgeEnd(v); ++re) {
      const int u = R.EdgeTarget(re);
      if (dist[u] < 0 || dist[u] + R.EdgeCost(re) != dist[v]) continue;
      const int f = forwardEdge(A, R, v, re);
      if (f < 0) continue;
      best = std::min(best, std::tuple<int64_t, int, int>{dist[u], u, f});
    }
    pred[v] = std::get<0>(best) == INT64_MAX ? -1 : std::get<2>(best);
  }
  paths::SPFTree t;
  // The tree points into the after area and does not copy it, so the area must outlive the tree.
  t.area = &after;
  t.graph = &A;
  t.root = before.root;
  t.rootID = before.rootID;
  t.dist = std::move(dist);
  t.pred_edge = std::move(pred);
  return t;
}

}  // namespace lantix::whatif
