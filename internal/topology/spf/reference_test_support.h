// Random graphs and plain, slow reference answers for the property tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/topology/spf/connectivity.h"
#include "internal/topology/spf/spf.h"

namespace lantix::topology::spf::testing {

inline std::string NodeName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "n%02d", i);
  return buf;
}

// A random adjacency over n devices: links with a cost per direction from a small
// range (so equal costs are common), some one way only, some doubled by a parallel
// link, now and then a self loop or a device without edges. Edge lists are left
// in a random order so the tests see the adjacency order matter.
inline Adjacency RandomAdjacency(uint32_t seed, int n, int links, int max_cost) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Adjacency adj;
  std::vector<std::pair<int, int>> made;
  int next_id = 0;
  for (int l = 0; l < links; ++l) {
    int u, v;
    if (!made.empty() && pick(0, 4) == 0) {
      std::tie(u, v) = made[pick(0, static_cast<int>(made.size()) - 1)];  // parallel link
    } else {
      u = pick(0, n - 1);
      v = pick(0, n - 1);
      if (u == v && pick(0, 9) != 0) v = (u + 1) % n;
    }
    made.emplace_back(u, v);
    const std::string id = "L" + std::to_string(next_id++);
    const int kind = pick(0, 9);
    if (kind != 0) adj[NodeName(u)].push_back(Edge{NodeName(v), pick(1, max_cost), id});
    if (kind != 1) adj[NodeName(v)].push_back(Edge{NodeName(u), pick(1, max_cost), id});
  }
  if (n > 0 && pick(0, 3) == 0) adj[NodeName(pick(0, n - 1))];  // maybe a key without edges
  for (auto& [id, edges] : adj) std::shuffle(edges.begin(), edges.end(), rng);
  return adj;
}

inline std::vector<std::string> Nodes(const Adjacency& adj) {
  std::set<std::string> all;
  for (const auto& [id, edges] : adj) {
    all.insert(id);
    for (const Edge& e : edges) all.insert(e.Target);
  }
  return {all.begin(), all.end()};
}

// Bellman-Ford distances from root over the edges of cost 1 or more.
inline std::map<std::string, int64_t> BellmanFord(const Adjacency& adj, const std::string& root) {
  std::map<std::string, int64_t> dist{{root, 0}};
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [u, edges] : adj) {
      auto du = dist.find(u);
      if (du == dist.end()) continue;
      for (const Edge& e : edges) {
        if (e.Cost < 1) continue;
        auto dv = dist.find(e.Target);
        if (dv == dist.end() || du->second + e.Cost < dv->second) {
          dist[e.Target] = du->second + e.Cost;
          changed = true;
        }
      }
    }
  }
  return dist;
}

// The equal-cost predecessors in the documented order: sources in settle order
// (distance, then ID), each source's edges in adjacency order.
inline std::map<std::string, std::vector<PredInfo>> OrderedPredecessors(
    const Adjacency& adj, const std::map<std::string, int64_t>& dist) {
  std::vector<std::pair<int64_t, std::string>> settle;
  for (const auto& [id, d] : dist) settle.emplace_back(d, id);
  std::sort(settle.begin(), settle.end());
  std::map<std::string, std::vector<PredInfo>> out;
  for (const auto& [du, u] : settle) {
    auto it = adj.find(u);
    if (it == adj.end()) continue;
    for (const Edge& e : it->second) {
      auto dv = dist.find(e.Target);
      if (e.Cost >= 1 && dv != dist.end() && du + e.Cost == dv->second) out[e.Target].push_back({u, e.LinkID});
    }
  }
  return out;
}

// Every simple path from the root, for small graphs: per target the least cost, the
// last edges and the first hops of the least-cost paths.
struct Enumerated {
  std::map<std::string, int64_t> cost;
  std::map<std::string, std::set<std::pair<std::string, std::string>>> last_edges;
  std::map<std::string, std::set<std::string>> first_hops;
};

inline Enumerated EnumeratePaths(const Adjacency& adj, const std::string& root) {
  struct Path {
    std::vector<std::string> nodes;
    std::vector<std::string> links;
    int64_t cost;
  };
  std::vector<Path> all;
  Path cur{{root}, {}, 0};
  // Depth-first over edges; a parallel link gives a path of its own.
  auto walk = [&](auto&& self) -> void {
    all.push_back(cur);
    auto it = adj.find(cur.nodes.back());
    if (it == adj.end()) return;
    for (const Edge& e : it->second) {
      if (e.Cost < 1 || std::find(cur.nodes.begin(), cur.nodes.end(), e.Target) != cur.nodes.end()) continue;
      cur.nodes.push_back(e.Target);
      cur.links.push_back(e.LinkID);
      cur.cost += e.Cost;
      self(self);
      cur.cost -= e.Cost;
      cur.links.pop_back();
      cur.nodes.pop_back();
    }
  };
  walk(walk);
  Enumerated out;
  for (const Path& p : all) {
    const std::string& t = p.nodes.back();
    auto it = out.cost.find(t);
    if (it == out.cost.end() || p.cost < it->second) out.cost[t] = p.cost;
  }
  for (const Path& p : all) {
    const std::string& t = p.nodes.back();
    if (p.nodes.size() < 2 || p.cost != out.cost[t]) continue;
    out.last_edges[t].insert({p.nodes[p.nodes.size() - 2], p.links.back()});
    out.first_hops[t].insert(p.nodes[1]);
  }
  return out;
}

// ---- undirected references ----

using Pair = std::pair<std::string, std::string>;  // first < second

inline std::set<Pair> SimpleEdges(const Adjacency& adj) {
  std::set<Pair> out;
  for (const auto& [u, edges] : adj) {
    for (const Edge& e : edges) {
      if (e.Target == u) continue;
      out.insert(std::minmax(u, e.Target));
    }
  }
  return out;
}

// Connected parts of the devices `nodes` over `edges` minus `removed_edges`,
// leaving out `removed_node`. Returns the part sizes.
inline std::vector<int> Components(const std::vector<std::string>& nodes, const std::set<Pair>& edges,
                                   const std::set<Pair>& removed_edges, const std::string* removed_node) {
  std::map<std::string, std::string> parent;
  for (const auto& v : nodes) {
    if (!removed_node || v != *removed_node) parent[v] = v;
  }
  auto find = [&](std::string v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  for (const Pair& e : edges) {
    if (removed_edges.contains(e)) continue;
    if (removed_node && (e.first == *removed_node || e.second == *removed_node)) continue;
    parent[find(e.first)] = find(e.second);
  }
  std::map<std::string, int> size;
  for (const auto& [v, p] : parent) ++size[find(v)];
  std::vector<int> out;
  for (const auto& [root, s] : size) out.push_back(s);
  return out;
}

inline int Largest(const std::vector<int>& parts) {
  return parts.empty() ? 0 : *std::max_element(parts.begin(), parts.end());
}

inline std::string ReferenceLink(const Adjacency& adj, const std::string& u, const std::string& v) {
  for (const auto& [from, to] : {std::pair{u, v}, std::pair{v, u}}) {
    auto it = adj.find(from);
    if (it == adj.end()) continue;
    for (const Edge& e : it->second) {
      if (e.Target == to) return e.LinkID;
    }
  }
  return "";
}

// Bridges by removing each relation and checking whether its ends stay connected.
inline std::set<Pair> ReferenceBridges(const Adjacency& adj) {
  const auto nodes = Nodes(adj);
  const auto edges = SimpleEdges(adj);
  const size_t before = Components(nodes, edges, {}, nullptr).size();
  std::set<Pair> out;
  for (const Pair& e : edges) {
    if (Components(nodes, edges, {e}, nullptr).size() > before) out.insert(e);
  }
  return out;
}

// Articulation points by removing each device.
inline std::vector<ArticulationPoint> ReferenceArticulationPoints(const Adjacency& adj) {
  const auto nodes = Nodes(adj);
  if (nodes.size() < 3) return {};
  const auto edges = SimpleEdges(adj);
  const size_t before = Components(nodes, edges, {}, nullptr).size();
  std::vector<ArticulationPoint> out;
  for (const auto& v : nodes) {
    const auto parts = Components(nodes, edges, {}, &v);
    const int count = static_cast<int>(nodes.size()) - 1 - Largest(parts);
    // The device's own part counted once before; removing it splits when more remain.
    if (parts.size() > before && count > 0) out.push_back({v, count});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.DisconnectedCount != b.DisconnectedCount ? a.DisconnectedCount > b.DisconnectedCount
                                                      : a.DeviceID < b.DeviceID;
  });
  return out;
}

inline bool ReferenceDoubled(const Adjacency& adj, const Pair& p) {
  int forward = 0, backward = 0;
  std::set<std::string> ids;
  for (const auto& [u, edges] : adj) {
    for (const Edge& e : edges) {
      if (u == p.first && e.Target == p.second) ++forward, ids.insert(e.LinkID);
      if (u == p.second && e.Target == p.first) ++backward, ids.insert(e.LinkID);
    }
  }
  return forward > 1 || backward > 1 || ids.size() > 1;
}

// Critical pairs by removing every pair of eligible links.
inline std::vector<CriticalPair> ReferenceCriticalPairs(const Adjacency& adj) {
  const auto nodes = Nodes(adj);
  if (nodes.size() < 3) return {};
  const auto edges = SimpleEdges(adj);
  const auto bridges = ReferenceBridges(adj);
  std::vector<Pair> eligible;
  for (const Pair& e : edges) {
    if (!bridges.contains(e) && !ReferenceDoubled(adj, e)) eligible.push_back(e);
  }
  const size_t before = Components(nodes, edges, {}, nullptr).size();
  std::vector<CriticalPair> out;
  for (size_t i = 0; i < eligible.size(); ++i) {
    for (size_t j = i + 1; j < eligible.size(); ++j) {
      const auto parts = Components(nodes, edges, {eligible[i], eligible[j]}, nullptr);
      if (parts.size() <= before) continue;
      const auto& a = eligible[i];
      const auto& b = eligible[j];
      out.push_back({Bridge{a.first, a.second, ReferenceLink(adj, a.first, a.second)},
                     Bridge{b.first, b.second, ReferenceLink(adj, b.first, b.second)},
                     static_cast<int>(nodes.size()) - Largest(parts)});
    }
  }
  std::sort(out.begin(), out.end(), [](const CriticalPair& x, const CriticalPair& y) {
    if (x.SmallSide != y.SmallSide) return x.SmallSide > y.SmallSide;
    return std::tie(x.EdgeA.U, x.EdgeA.V, x.EdgeB.U, x.EdgeB.V) <
           std::tie(y.EdgeA.U, y.EdgeA.V, y.EdgeB.U, y.EdgeB.V);
  });
  return out;
}

}  // namespace lantix::topology::spf::testing
