// Shortest-path trees of the "after" model derived from the "before" trees of the
// same root when a change only removed links or changed costs: only the devices whose
// distance changes, and their neighbours, are visited. The result is the tree a full
// search of the after graph gives, with the same predecessor edge for every device
// (the first equal-cost edge of the earliest settled predecessor).
#pragma once

#include <optional>
#include <vector>

#include "internal/paths/model.h"

namespace lantix::whatif {

// What changed between an area's compiled graph before and after. Not usable when the
// two graphs number their devices differently (a device appeared or disappeared).
struct GraphDelta {
  bool usable = false;
  std::vector<int32_t> edgeMap;      // before edge -> after edge, -1 when removed
  std::vector<int32_t> worseBefore;  // before edges removed or made more expensive
  std::vector<int32_t> betterAfter;  // after edges new or made cheaper
  std::vector<int32_t> heads;        // devices with a changed edge into them
};

GraphDelta diffGraphs(const topology::spf::Graph& before, const topology::spf::Graph& after);

// The after tree, or nothing when the delta is not usable or the before tree is no
// plain tree of the before graph from a device of it.
std::optional<paths::SPFTree> incrementalSPF(const paths::SPFTree& before, const paths::CompiledArea& after,
                                             const GraphDelta& delta);

}  // namespace lantix::whatif
