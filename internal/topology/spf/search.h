// Dense Dijkstra search over a compiled `Graph`, shared by the public searches and
// the local repair. Private to the package.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/topology/spf/spf.h"

namespace lantix::topology::spf::detail {

inline constexpr int64_t kUnreached = -1;

// One search and its reusable working memory. After `Run`:
//   dist[v]      distance from the root, kUnreached when not reached;
//   order        the reached nodes in settle order (the root first);
//   pred_edge[v] the first equal-cost edge into v (-1 for the root and unreached).
// Devices at equal distance settle in ascending node order.
class Search {
 public:
  // `skip_edge`, when given, holds one flag per edge of `graph`: a set flag hides the edge.
  void Run(const Graph& graph, int root, const std::vector<uint8_t>* skip_edge = nullptr);

  // Every equal-cost predecessor edge of each node, in settle order of the edge's
  // source and adjacency order: the edges into v are preds[pred_begin[v] ..
  // pred_begin[v+1]). Call after `Run` with the same graph and mask.
  void CollectPredecessors(const Graph& graph, const std::vector<uint8_t>* skip_edge = nullptr);

  std::vector<int64_t> dist;
  std::vector<int32_t> order;
  std::vector<int32_t> pred_edge;
  std::vector<int32_t> pred_begin;
  std::vector<int32_t> preds;

 private:
  struct Entry {
    int64_t dist;
    int32_t node;
  };
  void Push(Entry e);
  Entry Pop();
  std::vector<Entry> heap_;
  std::vector<uint64_t> keys_;  // the packed heap, when every key fits
  std::vector<int32_t> cursor_;
  std::vector<int32_t> shortest_;  // edges on a shortest path, in settle order of their source
};

}  // namespace lantix::topology::spf::detail
