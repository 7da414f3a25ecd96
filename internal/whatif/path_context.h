// Shortest paths shared by every worker of one evaluation: a model whose areas are
// all compiled up front, and the path between two devices as a shortest-path
// projection from the source (an intra-area route where both share an area, else
// source area -> entry border router -> backbone -> exit border router ->
// destination area). The trees are the model's own memo, which searches outside
// its lock, so workers asking for different roots search in parallel and workers
// asking for the same root share one tree.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/paths/model.h"
#include "internal/paths/result.h"
#include "internal/whatif/incremental.h"

namespace lantix::whatif {

// Link ID -> share of one unit of flow between two devices that crosses the link.
using LinkWeights = std::unordered_map<std::string, double>;

// Compiles the adjacency of every routed area of the model (EIGRP areas have none),
// one task per area when there are several, each working for the request of `ctx`.
void buildAllAreaAdj(const paths::PerAreaData& m, const Context& ctx = Context::Background());

class PathContext {
 public:
  // The model must not change while the context is used. Its areas are compiled on
  // threads of the request of `ctx`.
  explicit PathContext(const paths::PerAreaData& m, const Context& ctx = Context::Background());

  const paths::PerAreaData& model() const { return m_; }
  // The request the context works for: its threads are charged to it, and its long
  // walks stop when it ends.
  const Context& context() const { return ctx_; }
  bool hasAdjacency(const std::string& area) const { return adj_.contains(area); }

  // Where the trees of a path's source are kept. `shared`: in the model's memo, for
  // every worker and until the model goes. `row`: beside the calling thread only,
  // until it asks for another source's tree; for a walk over every destination of one
  // source after another, which would otherwise keep a tree of every device of the
  // network for the whole evaluation. Trees from border routers (wanted by every
  // source) are always shared.
  enum class SourceTrees { shared, row };

  // Never null: a root in an area without adjacency gets a tree that reaches only it.
  paths::SPFTreePtr dijkstra(const std::string& area, const std::string& root,
                             SourceTrees keep = SourceTrees::shared) const;
  paths::SPFTreePtr dijkstraECMP(const std::string& area, const std::string& root) const;
  // "No path" is an empty hop list with total cost -1.
  paths::PathInfo computePathFast(const std::string& source, const std::string& dest,
                                  SourceTrees keep = SourceTrees::shared) const;

  // The same path as computePathFast reduced to what tells two paths apart: its cost,
  // route type and the device of each hop (views into the model's compiled graphs).
  // Much cheaper: no hop record is built.
  struct PathKey {
    int64_t cost = -1;
    std::string routeType;
    std::vector<std::string_view> devices;
    bool operator==(const PathKey&) const = default;
  };
  PathKey pathKey(const std::string& source, const std::string& dest, SourceTrees keep = SourceTrees::shared) const;
  // The route type pathKey gives a path between areas: entry area, then the backbone
  // area when the path crosses it, then the exit area when it enters one (null: none).
  std::string interRouteType(const std::string& entryArea, const std::string* backboneArea,
                             const std::string* exitArea) const {
    return routeType("O IA", {&entryArea, backboneArea, exitArea});
  }

  // How one unit of traffic from `source` to `dest` spreads over the links of their
  // equal-cost shortest paths in the shared area where the destination is nearest
  // (the first such area on a tie), else over the links of computePathFast's path;
  // nothing when the two are not connected.
  std::optional<LinkWeights> ecmpWeightsForPair(const std::string& source, const std::string& dest) const;

  // Trees of this context (the model after a change) are derived from those of
  // `before` (the model it was copied from) where an area only lost links or changed
  // costs; elsewhere they are searched. `before` must outlive this context.
  void deriveFrom(const PathContext& before);

  struct plan;

 private:
  bool choose(const std::string& source, const std::string& dest, plan& p, SourceTrees keep) const;
  paths::SPFTreePtr search(const std::string& area, const std::string& root, SourceTrees keep) const;

  const paths::PerAreaData& m_;
  Context ctx_;
  // The areas with an adjacency, read without the model's lock.
  std::unordered_map<std::string, const paths::CompiledArea*> adj_;
  // Per area: its rank for choosing among shared areas, and whether it is IS-IS (and
  // level 2) for the route type.
  struct areaFacts {
    int rank = 1;
    bool isis = false, level2 = false;
  };
  std::unordered_map<std::string, areaFacts> facts_;
  // Per area: the border routers (ABRs with a backbone area) that a path between areas
  // can enter or leave by, as nodes of the area's compiled graph in node order and as
  // the area's devices in list order: the only ones choose weighs.
  struct areaBorders {
    std::vector<int> nodes;
    std::vector<const std::string*> devices;
  };
  std::unordered_map<std::string, areaBorders> borders_;
  const areaFacts& facts(const std::string& area) const;
  std::string routeType(const char* type, std::initializer_list<const std::string*> areas) const;
  // Tells contexts apart in each worker's cache of its latest trees (an address can
  // be reused by a later context).
  uint64_t id_;
  const PathContext* base_ = nullptr;
  std::unordered_map<std::string, GraphDelta> deltas_;

};

// The devices of the tree path root -> target appended to `out` after the root, as a
// path key holds them (false, with `out` as it was, when the tree does not lead there).
bool treeChain(const paths::SPFTree& t, std::string_view root, std::string_view target,
               std::vector<std::string_view>& out);

// The IS-IS level of an area for ranking (1 or 2), 1 for every other protocol.
int areaRank(const paths::PerAreaData& m, const std::string& area);

}  // namespace lantix::whatif
