#include "internal/topology/spf/connectivity.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

namespace lantix::topology::spf {

namespace {

// The simple undirected graph of a compiled adjacency: sorted neighbour lists
// without repeats and without self loops.
struct Simple {
  int n = 0;
  std::vector<int32_t> off;
  std::vector<int32_t> nbr;

  int Degree(int u) const { return off[u + 1] - off[u]; }
};

Simple MakeSimple(const Graph& g) {
  Simple s;
  s.n = g.NodeCount();
  std::vector<int32_t> deg(s.n + 1, 0);
  for (int e = 0; e < g.EdgeCount(); ++e) {
    const int u = g.EdgeSource(e), v = g.EdgeTarget(e);
    if (u == v) continue;
    ++deg[u + 1];
    ++deg[v + 1];
  }
  for (int u = 0; u < s.n; ++u) deg[u + 1] += deg[u];
  std::vector<int32_t> raw(deg[s.n]);
  std::vector<int32_t> cursor(deg.begin(), deg.end() - 1);
  for (int e = 0; e < g.EdgeCount(); ++e) {
    const int u = g.EdgeSource(e), v = g.EdgeTarget(e);
    if (u == v) continue;
    raw[cursor[u]++] = v;
    raw[cursor[v]++] = u;
  }
  s.off.assign(s.n + 1, 0);
  s.nbr.reserve(raw.size());
  for (int u = 0; u < s.n; ++u) {
    auto first = raw.begin() + deg[u], last = raw.begin() + deg[u + 1];
    std::sort(first, last);
    last = std::unique(first, last);
    s.nbr.insert(s.nbr.end(), first, last);
    s.off[u + 1] = static_cast<int32_t>(s.nbr.size());
  }
  return s;
}

// The ID of the first edge u -> v in u's list, else of the first edge v -> u.
std::string_view LinkBetween(const Graph& g, int u, int v) {
  for (int e = g.EdgeBegin(u); e < g.EdgeEnd(u); ++e) {
    if (g.EdgeTarget(e) == v) return g.EdgeLink(e);
  }
  for (int e = g.EdgeBegin(v); e < g.EdgeEnd(v); ++e) {
    if (g.EdgeTarget(e) == u) return g.EdgeLink(e);
  }
  return {};
}

Bridge MakeBridge(const Graph& g, int u, int v) {
  return Bridge{std::string(g.NodeID(u)), std::string(g.NodeID(v)), std::string(LinkBetween(g, u, v))};
}

// A depth-first forest of the simple graph, roots and neighbours in index order.
struct Forest {
  std::vector<int32_t> disc, low, parent, sub, comp, preorder;
  std::vector<int32_t> comp_size;
  // Non-tree edges, each once, as (descendant, ancestor).
  std::vector<std::pair<int32_t, int32_t>> back_edges;
  // The two largest components, for "the largest part that does not contain c".
  int largest_comp = -1;
  int32_t largest_size = 0;
  int32_t second_size = 0;

  int32_t LargestOther(int c) const { return c == largest_comp ? second_size : largest_size; }
  bool InSubtree(int root, int v) const { return disc[root] <= disc[v] && disc[v] < disc[root] + sub[root]; }
};

Forest Explore(const Simple& s) {
  Forest f;
  const int n = s.n;
  f.disc.assign(n, -1);
  f.low.assign(n, 0);
  f.parent.assign(n, -1);
  f.sub.assign(n, 1);
  f.comp.assign(n, -1);
  f.preorder.reserve(n);
  std::vector<int32_t> next(n, 0);
  std::vector<int32_t> stack;
  stack.reserve(n);
  int32_t timer = 0;
  for (int r = 0; r < n; ++r) {
    if (f.disc[r] != -1) continue;
    const int c = static_cast<int>(f.comp_size.size());
    auto enter = [&](int v, int p) {
      f.disc[v] = f.low[v] = timer++;
      f.parent[v] = p;
      f.comp[v] = c;
      f.preorder.push_back(v);
      next[v] = s.off[v];
      stack.push_back(v);
    };
    enter(r, -1);
    while (!stack.empty()) {
      const int u = stack.back();
      if (next[u] < s.off[u + 1]) {
        const int v = s.nbr[next[u]++];
        if (f.disc[v] == -1) {
          enter(v, u);
        } else if (v != f.parent[u]) {
          f.low[u] = std::min(f.low[u], f.disc[v]);
          if (f.disc[v] < f.disc[u]) f.back_edges.emplace_back(u, v);
        }
      } else {
        stack.pop_back();
        const int p = f.parent[u];
        if (p >= 0) {
          f.low[p] = std::min(f.low[p], f.low[u]);
          f.sub[p] += f.sub[u];
        }
      }
    }
    const int32_t size = timer - f.disc[r];
    f.comp_size.push_back(size);
    if (size > f.largest_size) {
      f.second_size = f.largest_size;
      f.largest_size = size;
      f.largest_comp = c;
    } else if (size > f.second_size) {
      f.second_size = size;
    }
  }
  return f;
}

uint64_t SplitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// More than one link joins u and v: more than one edge in one direction, or more
// than one distinct link ID over both directions.
bool Doubled(const Graph& g, int u, int v) {
  int forward = 0, backward = 0;
  std::vector<std::string_view> ids;
  for (int e = g.EdgeBegin(u); e < g.EdgeEnd(u); ++e) {
    if (g.EdgeTarget(e) == v) {
      ++forward;
      ids.push_back(g.EdgeLink(e));
    }
  }
  for (int e = g.EdgeBegin(v); e < g.EdgeEnd(v); ++e) {
    if (g.EdgeTarget(e) == u) {
      ++backward;
      ids.push_back(g.EdgeLink(e));
    }
  }
  std::sort(ids.begin(), ids.end());
  const auto distinct = std::unique(ids.begin(), ids.end()) - ids.begin();
  return forward > 1 || backward > 1 || distinct > 1;
}

}  // namespace

NeighborSets BuildUndirectedNeighbors(const Adjacency& adjacency) {
  NeighborSets out;
  for (const auto& [id, edges] : adjacency) {
    auto& mine = out[id];
    for (const Edge& e : edges) {
      auto& theirs = out[e.Target];
      if (e.Target == id) continue;
      mine.insert(e.Target);
      theirs.insert(id);
    }
  }
  return out;
}

std::vector<Bridge> FindBridges(const Adjacency& adjacency) {
  const Graph g(adjacency);
  const Forest f = Explore(MakeSimple(g));
  std::vector<Bridge> out;
  for (int v : f.preorder) {
    const int p = f.parent[v];
    if (p >= 0 && f.low[v] > f.disc[p]) out.push_back(MakeBridge(g, p, v));
  }
  return out;
}

std::vector<ArticulationPoint> ArticulationPoints(const Adjacency& adjacency) {
  const Graph g(adjacency);
  const int n = g.NodeCount();
  if (n < 3) return {};
  const Forest f = Explore(MakeSimple(g));

  // Removing u leaves, of u's component: every child subtree that no back edge
  // lifts above u, and the rest of the component (empty for a root).
  std::vector<int32_t> separated(n, 0), separated_sum(n, 0), separated_max(n, 0);
  for (int v = 0; v < n; ++v) {
    const int p = f.parent[v];
    if (p < 0) continue;
    if (f.parent[p] < 0 || f.low[v] >= f.disc[p]) {
      ++separated[p];
      separated_sum[p] += f.sub[v];
      separated_max[p] = std::max(separated_max[p], f.sub[v]);
    }
  }
  struct Cut {
    int count;
    int node;
  };
  std::vector<Cut> cuts;
  for (int u = 0; u < n; ++u) {
    const bool root = f.parent[u] < 0;
    if (separated[u] < (root ? 2 : 1)) continue;
    const int c = f.comp[u];
    const int32_t rest = f.comp_size[c] - 1 - separated_sum[u];
    const int32_t largest = std::max({f.LargestOther(c), separated_max[u], rest});
    const int count = (n - 1) - largest;
    if (count > 0) cuts.push_back({count, u});
  }
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) {
    return a.count != b.count ? a.count > b.count : a.node < b.node;
  });
  std::vector<ArticulationPoint> out;
  out.reserve(cuts.size());
  for (const Cut& c : cuts) out.push_back(ArticulationPoint{std::string(g.NodeID(c.node)), c.count});
  return out;
}

namespace {

// One critical pair as integers: its small side and both links' ends as node indices
// (the graph numbers its nodes in device ID order), each link's lower end first, link
// A before link B.
struct PairKey {
  int32_t small;
  int32_t a_u, a_v, b_u, b_v;
};

// The answer's order: largest small side first, then the two links' ends.
bool Before(const PairKey& a, const PairKey& b) {
  if (a.small != b.small) return a.small > b.small;
  return std::tie(a.a_u, a.a_v, a.b_u, a.b_v) < std::tie(b.a_u, b.a_v, b.b_u, b.b_v);
}

// Two links that are no bridges split the graph together exactly when every cycle
// through one passes through the other: when the same non-tree edges of a
// depth-first tree cover both (a non-tree edge covers itself and the tree edges of
// its cycle). Each non-tree edge gets a random 64-bit label and each tree edge the
// XOR and the count of the labels covering it, summed over the subtree below it;
// links with equal (label, count) form one class, and every pair in a class is a
// cut pair. Equal labels of different cover sets are possible only with
// probability about 2^-64 per pair, and each pair is also checked against the tree
// (the lower tree edge must lie below the upper one, the non-tree edge must leave
// the subtree) before it is reported.
//
// The tree edges of one class lie on one root path and a class holds at most one
// non-tree edge, so the search spends constant time per pair it reports (a ring of
// k links: k(k-1)/2 pairs) and holds nothing per pair: each goes to `visit` as it is
// found, with its small side first so that a caller keeping only the first few can
// turn most of them away before their key is made.
class PairSearch {
 public:
  explicit PairSearch(const Adjacency& adjacency) : g_(adjacency), n_(g_.NodeCount()) {
    if (n_ < 3) return;
    f_ = Explore(MakeSimple(g_));
  }

  int NodeCount() const { return n_; }

  CriticalPair Record(const PairKey& k) const {
    return CriticalPair{MakeBridge(g_, k.a_u, k.a_v), MakeBridge(g_, k.b_u, k.b_v), k.small};
  }

  // visit(small, make_key) for every pair; make_key() gives its PairKey.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    if (n_ < 3) return;
    const Forest& f = f_;
    std::vector<uint64_t> label(n_, 0);
    std::vector<int32_t> cover(n_, 0);
    std::vector<uint64_t> back_label(f.back_edges.size());
    for (size_t k = 0; k < f.back_edges.size(); ++k) {
      uint64_t r = SplitMix64(0x6C616E746978ULL + k);
      if (r == 0) r = 1;
      back_label[k] = r;
      const auto [x, y] = f.back_edges[k];
      label[x] ^= r;
      label[y] ^= r;
      ++cover[x];
      --cover[y];
    }
    for (auto it = f.preorder.rbegin(); it != f.preorder.rend(); ++it) {
      const int v = *it;
      const int p = f.parent[v];
      if (p < 0) continue;
      label[p] ^= label[v];
      cover[p] += cover[v];
    }

    // A class member: a tree edge (parent[ref], ref) or the back edge number ref.
    struct Member {
      uint64_t label;
      int32_t cover;
      bool tree;
      int32_t ref;
    };
    std::vector<Member> members;
    members.reserve(static_cast<size_t>(n_) + f.back_edges.size());
    for (int v = 0; v < n_; ++v) {
      if (f.parent[v] >= 0 && cover[v] > 0) members.push_back({label[v], cover[v], true, v});
    }
    for (size_t k = 0; k < f.back_edges.size(); ++k) {
      members.push_back({back_label[k], 1, false, static_cast<int32_t>(k)});
    }
    std::sort(members.begin(), members.end(), [&](const Member& a, const Member& b) {
      if (a.label != b.label) return a.label < b.label;
      if (a.cover != b.cover) return a.cover < b.cover;
      if (a.tree != b.tree) return a.tree;  // tree edges first
      // Tree edges from the top of their root path down.
      return a.tree ? f.sub[a.ref] > f.sub[b.ref] : a.ref < b.ref;
    });

    // A member's ends, lower first.
    auto ends = [&](const Member& m) {
      int u, v;
      if (m.tree) {
        u = f.parent[m.ref];
        v = m.ref;
      } else {
        u = f.back_edges[m.ref].first;
        v = f.back_edges[m.ref].second;
      }
      return std::pair<int32_t, int32_t>(std::min(u, v), std::max(u, v));
    };
    std::vector<const Member*> group;
    for (size_t i = 0; i < members.size();) {
      size_t j = i;
      while (j < members.size() && members[j].label == members[i].label && members[j].cover == members[i].cover) ++j;
      if (j - i >= 2) {
        group.clear();
        for (size_t k = i; k < j; ++k) {
          const Member& m = members[k];
          const int u = m.tree ? f.parent[m.ref] : f.back_edges[m.ref].first;
          const int v = m.tree ? m.ref : f.back_edges[m.ref].second;
          if (!Doubled(g_, u, v)) group.push_back(&m);
        }
        for (size_t x = 0; x < group.size(); ++x) {
          const Member& upper = *group[x];
          if (!upper.tree) break;  // tree edges come first; two non-tree edges never cut
          const int a = upper.ref;
          const int comp_size = f.comp_size[f.comp[a]];
          const int32_t other_parts = f.LargestOther(f.comp[a]);
          for (size_t y = x + 1; y < group.size(); ++y) {
            const Member& other = *group[y];
            int32_t part;
            if (other.tree) {
              const int b = other.ref;
              if (b == a || !f.InSubtree(a, b)) continue;
              part = f.sub[a] - f.sub[b];
            } else {
              const auto [lower, higher] = f.back_edges[other.ref];
              if (!f.InSubtree(a, lower) || f.InSubtree(a, higher)) continue;
              part = f.sub[a];
            }
            const int32_t largest = std::max({other_parts, part, comp_size - part});
            const int32_t small = n_ - largest;
            visit(small, [&] {
              auto ea = ends(upper), eb = ends(other);
              if (eb < ea) std::swap(ea, eb);
              return PairKey{small, ea.first, ea.second, eb.first, eb.second};
            });
          }
        }
      }
      i = j;
    }
  }

 private:
  Graph g_;
  int n_;
  Forest f_;
};

}  // namespace

std::vector<CriticalPair> FindCriticalPairs(const Adjacency& adjacency) {
  const PairSearch search(adjacency);
  std::vector<PairKey> found;
  search.ForEach([&](int32_t, auto make_key) { found.push_back(make_key()); });
  std::sort(found.begin(), found.end(), Before);
  std::vector<CriticalPair> out;
  out.reserve(found.size());
  for (const PairKey& k : found) out.push_back(search.Record(k));
  return out;
}

FirstCriticalPairs FindFirstCriticalPairs(const Adjacency& adjacency, int min_small_side, size_t limit) {
  const PairSearch search(adjacency);
  FirstCriticalPairs out;
  // A max-heap by the answer's order: its front is the last of the first `limit` so
  // far, the one a better pair replaces.
  std::vector<PairKey> heap;
  heap.reserve(std::min<size_t>(limit, 1 << 16));
  search.ForEach([&](int32_t small, auto make_key) {
    if (small < min_small_side) return;
    ++out.total;
    if (limit == 0) return;
    if (heap.size() < limit) {
      heap.push_back(make_key());
      std::push_heap(heap.begin(), heap.end(), Before);
      return;
    }
    // A smaller side than the last kept: past it without looking at the ends.
    if (small < heap.front().small) return;
    const PairKey k = make_key();
    if (!Before(k, heap.front())) return;
    std::pop_heap(heap.begin(), heap.end(), Before);
    heap.back() = k;
    std::push_heap(heap.begin(), heap.end(), Before);
  });
  std::sort_heap(heap.begin(), heap.end(), Before);
  out.pairs.reserve(heap.size());
  for (const PairKey& k : heap) out.pairs.push_back(search.Record(k));
  return out;
}

}  // namespace lantix::topology::spf
