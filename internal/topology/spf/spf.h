// Shortest paths over the stored topology graph of an area: the directed adjacency,
// single-predecessor and equal-cost Dijkstra searches, and the first hops of the
// equal-cost paths.
//
// Every search works on dense integer node indices inside (a `Graph` compiled from
// the adjacency); the map-typed results are built once at the end. Node indices
// follow ascending device ID order, and devices at equal distance are settled in
// that order, so every result is deterministic:
//   - `DijkstraFull` keeps, for each device, the first equal-cost way found: the
//     predecessor settled first, over its first edge in adjacency order.
//   - `DijkstraECMP` lists a device's equal-cost predecessors in settle order, one
//     entry per parallel link in adjacency order.
// Edges with a cost below 1 are ignored by the searches (`BuildAdjacency` never
// makes them; a hand-built adjacency might, and they would break the search).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lantix::store {
struct TopologyGraph;
}

namespace lantix::topology::spf {

// A metric of this value marks a direction that must not be used.
inline constexpr int kMaxMetric = 16777215;

// One directed adjacency entry of a device.
struct Edge {
  std::string Target;  // device ID at the far end
  int Cost = 0;
  std::string LinkID;

  bool operator==(const Edge&) const = default;
};

// Device ID to its outgoing edges, in the order the searches visit them.
using Adjacency = std::map<std::string, std::vector<Edge>, std::less<>>;

// A fast hash of text (multiply-xorshift over 8-byte words); device and link IDs
// are UUID texts, hashed for every lookup.
inline uint64_t HashText(std::string_view s) noexcept {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  uint64_t h = (s.size() + 1) * kMul;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

// Hash for text-keyed maps that also finds keys by std::string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return HashText(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Single-source shortest paths. A device absent from `Dist` is unreachable; the
// root is at 0 and has no entry in `Prev` or `PrevLink`.
struct Result {
  TextMap<int64_t> Dist;
  TextMap<std::string> Prev;      // device -> its predecessor device
  TextMap<std::string> PrevLink;  // device -> ID of the link from that predecessor
};

struct PredInfo {
  std::string Node;    // predecessor device
  std::string LinkID;  // link from that predecessor to the device

  bool operator==(const PredInfo&) const = default;
};

// Single-source equal-cost shortest paths. The root has no entry in `PrevAll`.
struct ECMPResult {
  TextMap<int64_t> Dist;
  TextMap<std::vector<PredInfo>> PrevAll;
};

// The directed adjacency of a stored graph. A link whose state is exactly "down"
// gives no edge. Otherwise the link gives an edge source -> destination with
// `CostForward` and one destination -> source with `CostReverse`, each only when
// that cost is above 0, not `kMaxMetric`, and the device it leads to holds no
// no-transit membership in the graph: a no-transit device gets no incoming edge.
// Only devices with at least one outgoing edge are keys. Each list is sorted by
// cost, then target, then link ID.
Adjacency BuildAdjacency(const store::TopologyGraph& graph);

// An adjacency compiled to dense indices, for running several searches over one
// adjacency. It keeps views into the adjacency it was built from, which must
// outlive it and stay unchanged. Nodes are every key and every edge target,
// numbered in ascending ID order; each node's edges keep their adjacency order.
class Graph {
 public:
  explicit Graph(const Adjacency& adjacency);
  // The same graph as Graph(BuildAdjacency(graph)), built straight from the rows (no
  // adjacency of strings in between); it keeps views into `graph`, which must outlive
  // it and stay unchanged.
  explicit Graph(const store::TopologyGraph& graph);

  int NodeCount() const { return static_cast<int>(name_offsets_.size()) - 1; }
  int EdgeCount() const { return static_cast<int>(targets_.size()); }
  // The node index of a device, or -1 when it is neither a key nor a target.
  int Find(std::string_view id) const;
  std::string_view NodeID(int node) const {
    return std::string_view(names_.data() + name_offsets_[node], name_offsets_[node + 1] - name_offsets_[node]);
  }

  // The outgoing edges of `node` are the edge indices [EdgeBegin, EdgeEnd).
  int EdgeBegin(int node) const { return offsets_[node]; }
  int EdgeEnd(int node) const { return offsets_[node + 1]; }
  int EdgeSource(int edge) const { return sources_[edge]; }
  int EdgeTarget(int edge) const { return targets_[edge]; }
  int EdgeCost(int edge) const { return costs_[edge]; }
  std::string_view EdgeLink(int edge) const { return links_[edge]; }

 private:
  Graph() = default;
  friend Graph Transpose(const Graph& graph);
  void AddName(std::string_view id);
  void BuildIndex();
  int Lookup(std::string_view id, uint32_t hash) const;

  // Every device ID back to back in node order (one block, so lookups and result
  // building read memory in sequence); node i is [name_offsets_[i], name_offsets_[i+1]).
  std::string names_;
  std::vector<uint32_t> name_offsets_{0};
  std::vector<int32_t> offsets_;
  std::vector<int32_t> sources_;
  std::vector<int32_t> targets_;
  std::vector<int32_t> costs_;
  std::vector<std::string_view> links_;
  // Open-addressing index from device ID to node: slot -> node + 1 (0 = empty).
  std::vector<int32_t> slots_;
  std::vector<uint32_t> slot_hashes_;
};

// The same nodes with every edge reversed (edge e of the result runs from the
// target to the source of some edge of `graph`, with its cost and link).
Graph Transpose(const Graph& graph);

// Shortest paths from `root`. A root that is not in the adjacency reaches only itself.
Result DijkstraFull(const Adjacency& adjacency, std::string_view root);
Result DijkstraFull(const Graph& graph, std::string_view root);

// Equal-cost shortest paths from node `root` of `graph` in node and edge indices: the
// distance of each node (-1 when not reached), the reached nodes in settle order, and
// each node's equal-cost predecessor edges preds[pred_begin[v] .. pred_begin[v+1]) in
// the order DijkstraECMP lists them.
struct DenseECMP {
  std::vector<int64_t> dist;
  std::vector<int32_t> order;
  std::vector<int32_t> pred_begin;
  std::vector<int32_t> preds;
};
DenseECMP DijkstraECMPDense(const Graph& graph, int root);

// Equal-cost shortest paths from `root`: a strictly shorter distance replaces a
// device's predecessor list, an equal one appends to it.
ECMPResult DijkstraECMP(const Adjacency& adjacency, std::string_view root);
ECMPResult DijkstraECMP(const Graph& graph, std::string_view root);

// The root's neighbours through which some equal-cost shortest path to `target`
// starts, sorted ascending and without repeats. Empty when there is no result,
// the target is the root, or the target is unreachable.
std::vector<std::string> FirstHopsECMP(const ECMPResult* result, std::string_view root,
                                       std::string_view target);

}  // namespace lantix::topology::spf
