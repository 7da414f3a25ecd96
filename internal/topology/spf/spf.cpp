#include "internal/topology/spf/spf.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "internal/store/topology.h"
#include "internal/topology/spf/search.h"

namespace lantix::topology::spf {

namespace {

bool UsableCost(int cost) { return cost > 0 && cost != kMaxMetric; }

}  // namespace

// ---- adjacency ----

Adjacency BuildAdjacency(const store::TopologyGraph& graph) {
  std::unordered_set<std::string_view, TextHash, std::equal_to<>> no_transit;
  for (const auto& m : graph.Memberships) {
    if (m.NoTransit) no_transit.insert(m.DeviceID);
  }
  // Gather the lists through a hash index, then fill the ordered map in key order
  // (one hinted insertion per device instead of a tree search per edge).
  std::unordered_map<std::string_view, size_t, TextHash, std::equal_to<>> slot;
  std::vector<std::pair<std::string_view, std::vector<Edge>>> lists;
  auto add = [&](const std::string& from, const std::string& to, int cost, const std::string& link) {
    auto [it, inserted] = slot.try_emplace(from, lists.size());
    if (inserted) lists.emplace_back(from, std::vector<Edge>{});
    lists[it->second].second.push_back(Edge{to, cost, link});
  };
  for (const auto& link : graph.Links) {
    if (link.State == store::kLinkStateDown) continue;
    if (UsableCost(link.CostForward) && !no_transit.contains(link.DestDeviceID)) {
      add(link.SourceDeviceID, link.DestDeviceID, link.CostForward, link.ID);
    }
    if (UsableCost(link.CostReverse) && !no_transit.contains(link.SourceDeviceID)) {
      add(link.DestDeviceID, link.SourceDeviceID, link.CostReverse, link.ID);
    }
  }
  std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Adjacency adj;
  for (auto& [id, edges] : lists) {
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
      return std::tie(a.Cost, a.Target, a.LinkID) < std::tie(b.Cost, b.Target, b.LinkID);
    });
    adj.emplace_hint(adj.end(), std::string(id), std::move(edges));
  }
  return adj;
}

// ---- compiled graph ----

namespace {

uint32_t SlotHash(std::string_view id) {
  // 0 marks an empty slot, so no stored hash is 0.
  const uint64_t h = HashText(id);
  const uint32_t folded = static_cast<uint32_t>(h ^ (h >> 32));
  return folded == 0 ? 1 : folded;
}

}  // namespace

void Graph::AddName(std::string_view id) {
  names_.append(id);
  name_offsets_.push_back(static_cast<uint32_t>(names_.size()));
}

// Fills the open-addressing index (a power of two, at most half full) from the names.
void Graph::BuildIndex() {
  const size_t n = NodeCount();
  size_t capacity = 16;
  while (capacity < n * 2 + 2) capacity <<= 1;
  slots_.assign(capacity, 0);
  slot_hashes_.assign(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t h = SlotHash(NodeID(static_cast<int>(i)));
    size_t pos = h & mask;
    while (slots_[pos] != 0) pos = (pos + 1) & mask;
    slots_[pos] = static_cast<int32_t>(i) + 1;
    slot_hashes_[pos] = h;
  }
}

int Graph::Lookup(std::string_view id, uint32_t h) const {
  const size_t mask = slots_.size() - 1;
  for (size_t pos = h & mask; slots_[pos] != 0; pos = (pos + 1) & mask) {
    if (slot_hashes_[pos] == h && NodeID(slots_[pos] - 1) == id) return slots_[pos] - 1;
  }
  return -1;
}

Graph::Graph(const store::TopologyGraph& graph) {
  std::unordered_set<std::string_view, TextHash, std::equal_to<>> no_transit;
  for (const auto& m : graph.Memberships) {
    if (m.NoTransit) no_transit.insert(m.DeviceID);
  }
  // Every device an edge starts or ends at, numbered in ascending ID order.
  std::unordered_map<std::string_view, int32_t, TextHash, std::equal_to<>> rank;
  struct Raw {
    int32_t from, to, cost;
    const std::string* link;
  };
  std::vector<Raw> raw;
  raw.reserve(graph.Links.size() * 2);
  std::vector<std::string_view> ids;
  auto id_of = [&](const std::string& id) {
    auto [it, fresh] = rank.try_emplace(id, static_cast<int32_t>(ids.size()));
    if (fresh) ids.push_back(id);
    return it->second;
  };
  for (const auto& link : graph.Links) {
    if (link.State == store::kLinkStateDown) continue;
    if (UsableCost(link.CostForward) && !no_transit.contains(link.DestDeviceID)) {
      raw.push_back({id_of(link.SourceDeviceID), id_of(link.DestDeviceID), link.CostForward, &link.ID});
    }
    if (UsableCost(link.CostReverse) && !no_transit.contains(link.SourceDeviceID)) {
      raw.push_back({id_of(link.DestDeviceID), id_of(link.SourceDeviceID), link.CostReverse, &link.ID});
    }
  }
  std::vector<int32_t> by_name(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) by_name[i] = static_cast<int32_t>(i);
  std::sort(by_name.begin(), by_name.end(), [&](int32_t a, int32_t b) { return ids[a] < ids[b]; });
  std::vector<int32_t> node_of(ids.size());
  for (size_t pos = 0; pos < by_name.size(); ++pos) node_of[by_name[pos]] = static_cast<int32_t>(pos);
  for (auto& r : raw) {
    r.from = node_of[r.from];
    r.to = node_of[r.to];
  }
  // Each node's edges by cost, then target, then link ID, as the adjacency orders them:
  // bucketed by node, then each (short) list sorted.
  const size_t nodes = ids.size();
  std::vector<int32_t> start(nodes + 1, 0);
  for (const auto& r : raw) ++start[r.from + 1];
  for (size_t v = 0; v < nodes; ++v) start[v + 1] += start[v];
  std::vector<Raw> grouped(raw.size());
  {
    std::vector<int32_t> fill(start.begin(), start.end() - 1);
    for (const auto& r : raw) grouped[fill[r.from]++] = r;
  }
  for (size_t v = 0; v < nodes; ++v) {
    std::sort(grouped.begin() + start[v], grouped.begin() + start[v + 1], [](const Raw& a, const Raw& b) {
      if (a.cost != b.cost) return a.cost < b.cost;
      if (a.to != b.to) return a.to < b.to;
      return *a.link < *b.link;
    });
  }
  raw = std::move(grouped);
  size_t name_bytes = 0;
  for (const auto& id : ids) name_bytes += id.size();
  names_.reserve(name_bytes);
  name_offsets_.reserve(ids.size() + 1);
  for (int32_t i : by_name) AddName(ids[i]);
  BuildIndex();
  offsets_.assign(start.begin(), start.end());
  sources_.reserve(raw.size());
  targets_.reserve(raw.size());
  costs_.reserve(raw.size());
  links_.reserve(raw.size());
  for (const auto& r : raw) {
    sources_.push_back(r.from);
    targets_.push_back(r.to);
    costs_.push_back(r.cost);
    links_.push_back(*r.link);
  }
}

Graph::Graph(const Adjacency& adjacency) {
  size_t edge_count = 0, name_bytes = 0;
  std::vector<const std::vector<Edge>*> lists;
  lists.reserve(adjacency.size());
  for (const auto& [id, edges] : adjacency) {
    lists.push_back(&edges);
    edge_count += edges.size();
    name_bytes += id.size();
  }
  names_.reserve(name_bytes);
  name_offsets_.reserve(adjacency.size() + 1);
  for (const auto& [id, edges] : adjacency) AddName(id);
  const int key_count = NodeCount();
  BuildIndex();

  offsets_.reserve(key_count + 1);
  sources_.reserve(edge_count);
  targets_.reserve(edge_count);
  costs_.reserve(edge_count);
  links_.reserve(edge_count);
  offsets_.push_back(0);
  for (int source = 0; source < key_count; ++source) {
    for (const Edge& e : *lists[source]) {
      const uint32_t h = SlotHash(e.Target);
      int t = Lookup(e.Target, h);
      if (t < 0) {
        // A target that is no key: add it, growing the index when it gets half full.
        t = NodeCount();
        AddName(e.Target);
        if (static_cast<size_t>(NodeCount()) * 2 + 2 > slots_.size()) {
          BuildIndex();
        } else {
          const size_t mask = slots_.size() - 1;
          size_t pos = h & mask;
          while (slots_[pos] != 0) pos = (pos + 1) & mask;
          slots_[pos] = t + 1;
          slot_hashes_[pos] = h;
        }
      }
      sources_.push_back(source);
      targets_.push_back(t);
      costs_.push_back(e.Cost);
      links_.push_back(e.LinkID);
    }
    offsets_.push_back(static_cast<int32_t>(targets_.size()));
  }
  const int n = NodeCount();
  if (n == key_count) return;

  // Targets that are no key were numbered after the keys; renumber every node in
  // ID order. Such nodes have no edges, so the edge arrays keep their order.
  std::vector<int32_t> extras(n - key_count);
  for (int i = 0; i < n - key_count; ++i) extras[i] = key_count + i;
  std::sort(extras.begin(), extras.end(), [&](int32_t a, int32_t b) { return NodeID(a) < NodeID(b); });
  std::vector<int32_t> renumber(n);
  Graph sorted;
  sorted.names_.reserve(names_.size());
  sorted.name_offsets_.reserve(n + 1);
  std::vector<int32_t> offsets(n + 1, 0);
  int k = 0;
  size_t x = 0;
  for (int pos = 0; pos < n; ++pos) {
    int32_t old;
    if (x == extras.size() || (k < key_count && NodeID(k) < NodeID(extras[x]))) {
      old = k++;
    } else {
      old = extras[x++];
    }
    renumber[old] = pos;
    sorted.AddName(NodeID(old));
    const int32_t degree = old < key_count ? offsets_[old + 1] - offsets_[old] : 0;
    offsets[pos + 1] = offsets[pos] + degree;
  }
  for (auto& t : targets_) t = renumber[t];
  for (auto& s : sources_) s = renumber[s];
  names_ = std::move(sorted.names_);
  name_offsets_ = std::move(sorted.name_offsets_);
  offsets_ = std::move(offsets);
  BuildIndex();
}

int Graph::Find(std::string_view id) const { return Lookup(id, SlotHash(id)); }

Graph Transpose(const Graph& graph) {
  Graph out;
  out.names_ = graph.names_;
  out.name_offsets_ = graph.name_offsets_;
  out.slots_ = graph.slots_;
  out.slot_hashes_ = graph.slot_hashes_;
  const int n = graph.NodeCount();
  const int m = graph.EdgeCount();
  out.offsets_.assign(n + 1, 0);
  for (int e = 0; e < m; ++e) ++out.offsets_[graph.targets_[e] + 1];
  for (int v = 0; v < n; ++v) out.offsets_[v + 1] += out.offsets_[v];
  out.sources_.resize(m);
  out.targets_.resize(m);
  out.costs_.resize(m);
  out.links_.resize(m);
  std::vector<int32_t> cursor(out.offsets_.begin(), out.offsets_.end() - 1);
  for (int e = 0; e < m; ++e) {
    int pos = cursor[graph.targets_[e]]++;
    out.sources_[pos] = graph.targets_[e];
    out.targets_[pos] = graph.sources_[e];
    out.costs_[pos] = graph.costs_[e];
    out.links_[pos] = graph.links_[e];
  }
  return out;
}

// ---- dense search ----

namespace detail {

namespace {

// (distance, node) order: equal distances settle in node (ID) order.
inline bool Before(int64_t da, int32_t na, int64_t db, int32_t nb) { return da < db || (da == db && na < nb); }

}  // namespace

// A 4-ary min-heap with lazy deletion: shallower than a binary heap and its four
// children share a cache line, which is where a large area's search spends its time.
void Search::Push(Entry e) {
  size_t i = heap_.size();
  heap_.push_back(e);
  while (i > 0) {
    const size_t parent = (i - 1) / 4;
    if (!Before(e.dist, e.node, heap_[parent].dist, heap_[parent].node)) break;
    heap_[i] = heap_[parent];
    i = parent;
  }
  heap_[i] = e;
}

Search::Entry Search::Pop() {
  const Entry top = heap_.front();
  const Entry last = heap_.back();
  heap_.pop_back();
  const size_t n = heap_.size();
  if (n == 0) return top;
  size_t i = 0;
  for (;;) {
    const size_t first = 4 * i + 1;
    if (first >= n) break;
    size_t best = first;
    const size_t end = std::min(first + 4, n);
    for (size_t c = first + 1; c < end; ++c)
      if (Before(heap_[c].dist, heap_[c].node, heap_[best].dist, heap_[best].node)) best = c;
    if (!Before(heap_[best].dist, heap_[best].node, last.dist, last.node)) break;
    heap_[i] = heap_[best];
    i = best;
  }
  heap_[i] = last;
  return top;
}

namespace {

// A 4-ary min-heap of packed (distance << 24 | node) keys: one integer compare gives
// the (distance, node) order.
inline void PushKey(std::vector<uint64_t>& h, uint64_t k) {
  size_t i = h.size();
  h.push_back(k);
  while (i > 0) {
    const size_t parent = (i - 1) / 4;
    if (h[parent] <= k) break;
    h[i] = h[parent];
    i = parent;
  }
  h[i] = k;
}

inline uint64_t PopKey(std::vector<uint64_t>& h) {
  const uint64_t top = h.front();
  const uint64_t last = h.back();
  h.pop_back();
  const size_t n = h.size();
  if (n == 0) return top;
  size_t i = 0;
  for (;;) {
    const size_t first = 4 * i + 1;
    if (first >= n) break;
    size_t best = first;
    const size_t end = std::min(first + 4, n);
    for (size_t c = first + 1; c < end; ++c)
      if (h[c] < h[best]) best = c;
    if (h[best] >= last) break;
    h[i] = h[best];
    i = best;
  }
  h[i] = last;
  return top;
}

constexpr int kNodeBits = 24;
constexpr uint64_t kNodeMask = (uint64_t(1) << kNodeBits) - 1;

}  // namespace

void Search::Run(const Graph& graph, int root, const std::vector<uint8_t>* skip_edge) {
  const int n = graph.NodeCount();
  dist.assign(n, kUnreached);
  pred_edge.assign(n, -1);
  order.clear();
  order.reserve(n);
  const uint8_t* skip = skip_edge ? skip_edge->data() : nullptr;
  int64_t* d = dist.data();
  int32_t* pe = pred_edge.data();
  // Packed keys need every node index in 24 bits and every distance in the other 40:
  // no simple path is longer than (nodes - 1) times the largest cost.
  int64_t max_cost = 0;
  for (int e = 0, m = graph.EdgeCount(); e < m; ++e) max_cost = std::max<int64_t>(max_cost, graph.EdgeCost(e));
  const bool packed = n <= int64_t(kNodeMask) && max_cost * n < (int64_t(1) << (64 - kNodeBits));
  d[root] = 0;
  // Entries are pushed only for a strictly shorter distance, so an entry whose
  // distance is no longer the node's is stale, and each node settles exactly once.
  // Costs are positive, so a settled node is never improved again.
  auto relax = [&](int u, int64_t du, auto&& push) {
    order.push_back(u);
    for (int e = graph.EdgeBegin(u), end = graph.EdgeEnd(u); e < end; ++e) {
      if (skip && skip[e]) continue;
      const int cost = graph.EdgeCost(e);
      if (cost < 1) continue;
      const int v = graph.EdgeTarget(e);
      const int64_t nd = du + cost;
      if (d[v] == kUnreached || nd < d[v]) {
        d[v] = nd;
        pe[v] = e;
        push(nd, v);
      }
    }
  };
  if (packed) {
    keys_.clear();
    keys_.reserve(static_cast<size_t>(n) + 1);
    auto push = [&](int64_t nd, int v) { PushKey(keys_, (uint64_t(nd) << kNodeBits) | uint64_t(v)); };
    push(0, root);
    while (!keys_.empty()) {
      const uint64_t k = PopKey(keys_);
      const int u = static_cast<int>(k & kNodeMask);
      const int64_t du = static_cast<int64_t>(k >> kNodeBits);
      if (du != d[u]) continue;
      relax(u, du, push);
    }
    return;
  }
  heap_.clear();
  heap_.reserve(static_cast<size_t>(n) + 1);
  auto push = [&](int64_t nd, int v) { Push({nd, v}); };
  push(0, root);
  while (!heap_.empty()) {
    const Entry top = Pop();
    if (top.dist != d[top.node]) continue;
    relax(top.node, top.dist, push);
  }
}

void Search::CollectPredecessors(const Graph& graph, const std::vector<uint8_t>* skip_edge) {
  // A strictly shorter way replaces a node's list and an equal one appends, so the
  // final list is every edge u->v with dist[u] + cost == dist[v], taken in settle
  // order of u and adjacency order: one pass over the settled nodes gives it.
  const int n = graph.NodeCount();
  const uint8_t* skip = skip_edge ? skip_edge->data() : nullptr;
  pred_begin.assign(n + 1, 0);
  auto on_shortest = [&](int e, int64_t du) {
    if (skip && skip[e]) return false;
    const int cost = graph.EdgeCost(e);
    if (cost < 1) return false;
    const int64_t dv = dist[graph.EdgeTarget(e)];
    return dv != kUnreached && du + cost == dv;
  };
  // One pass over the edges finds those on a shortest path (in the final order); a
  // counting sort by target then lays them out per node, keeping that order.
  shortest_.clear();
  for (int u : order) {
    for (int e = graph.EdgeBegin(u), end = graph.EdgeEnd(u); e < end; ++e) {
      if (!on_shortest(e, dist[u])) continue;
      shortest_.push_back(e);
      ++pred_begin[graph.EdgeTarget(e) + 1];
    }
  }
  for (int v = 0; v < n; ++v) pred_begin[v + 1] += pred_begin[v];
  preds.resize(pred_begin[n]);
  cursor_.assign(pred_begin.begin(), pred_begin.end() - 1);
  for (int e : shortest_) preds[cursor_[graph.EdgeTarget(e)]++] = e;
}

}  // namespace detail

// ---- public searches ----

Result DijkstraFull(const Graph& graph, std::string_view root) {
  Result r;
  const int s = graph.Find(root);
  if (s < 0) {
    r.Dist.emplace(std::string(root), 0);
    return r;
  }
  detail::Search search;
  search.Run(graph, s);
  const size_t reached = search.order.size();
  r.Dist.reserve(reached);
  r.Prev.reserve(reached);
  r.PrevLink.reserve(reached);
  for (int v : search.order) {
    std::string id(graph.NodeID(v));
    r.Dist.emplace(id, search.dist[v]);
    const int e = search.pred_edge[v];
    if (e >= 0) {
      r.Prev.emplace(id, graph.NodeID(graph.EdgeSource(e)));
      r.PrevLink.emplace(std::move(id), graph.EdgeLink(e));
    }
  }
  return r;
}

Result DijkstraFull(const Adjacency& adjacency, std::string_view root) {
  return DijkstraFull(Graph(adjacency), root);
}

ECMPResult DijkstraECMP(const Graph& graph, std::string_view root) {
  ECMPResult r;
  const int s = graph.Find(root);
  if (s < 0) {
    r.Dist.emplace(std::string(root), 0);
    return r;
  }
  detail::Search search;
  search.Run(graph, s);
  search.CollectPredecessors(graph);
  const size_t reached = search.order.size();
  r.Dist.reserve(reached);
  r.PrevAll.reserve(reached);
  for (int v : search.order) {
    std::string id(graph.NodeID(v));
    r.Dist.emplace(id, search.dist[v]);
    const int begin = search.pred_begin[v], end = search.pred_begin[v + 1];
    if (begin == end) continue;
    std::vector<PredInfo> list;
    list.reserve(end - begin);
    for (int i = begin; i < end; ++i) {
      const int e = search.preds[i];
      list.push_back(PredInfo{std::string(graph.NodeID(graph.EdgeSource(e))), std::string(graph.EdgeLink(e))});
    }
    r.PrevAll.emplace(std::move(id), std::move(list));
  }
  return r;
}

DenseECMP DijkstraECMPDense(const Graph& graph, int root) {
  DenseECMP r;
  if (root < 0 || root >= graph.NodeCount()) return r;
  detail::Search search;
  search.Run(graph, root);
  search.CollectPredecessors(graph);
  r.dist = std::move(search.dist);
  r.order = std::move(search.order);
  r.pred_begin = std::move(search.pred_begin);
  r.preds = std::move(search.preds);
  return r;
}

ECMPResult DijkstraECMP(const Adjacency& adjacency, std::string_view root) {
  return DijkstraECMP(Graph(adjacency), root);
}

std::vector<std::string> FirstHopsECMP(const ECMPResult* result, std::string_view root,
                                       std::string_view target) {
  std::vector<std::string> hops;
  if (result == nullptr || target == root || !result->Dist.contains(target)) return hops;
  // Walk the predecessor lists back from the target; a node whose predecessor is
  // the root starts an equal-cost path.
  std::vector<std::string_view> queue{target};
  std::unordered_set<std::string_view> seen{target};
  for (size_t i = 0; i < queue.size(); ++i) {
    auto it = result->PrevAll.find(queue[i]);
    if (it == result->PrevAll.end()) continue;
    for (const PredInfo& p : it->second) {
      if (p.Node == root) {
        hops.emplace_back(queue[i]);
      } else if (seen.insert(p.Node).second) {
        queue.push_back(p.Node);
      }
    }
  }
  std::sort(hops.begin(), hops.end());
  hops.erase(std::unique(hops.begin(), hops.end()), hops.end());
  return hops;
}

}  // namespace lantix::topology::spf
