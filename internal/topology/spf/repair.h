// Local repair: how a source router reaches a destination when one of its links or
// one of its neighbours fails, which neighbours are loop-free alternates, and which
// node and adjacency segments would steer traffic over the repair path.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/topology/spf/spf.h"

namespace lantix::topology::spf {

inline constexpr std::string_view kRepairDestinationFailed = "destination_failed";
inline constexpr std::string_view kRepairUnreachableBeforeFailure = "unreachable_before_failure";
inline constexpr std::string_view kRepairNoPostFailurePath = "no_post_failure_path";
inline constexpr std::string_view kRepairFailureNotOnPrimaryPaths = "failure_not_on_primary_paths";
inline constexpr std::string_view kRepairComputed = "computed";

inline constexpr std::string_view kSegmentNode = "node";
inline constexpr std::string_view kSegmentAdjacency = "adjacency";

// One instruction of the repair: "node" = go to `NodeID` over the shortest paths
// the routers already use; "adjacency" = at `NodeID`, send over link `LinkID` to
// the neighbour `Target`.
struct RepairSegment {
  std::string Kind;
  std::string NodeID;
  std::string LinkID;
  std::string Target;

  bool operator==(const RepairSegment&) const = default;
};

struct RepairPath {
  std::string Source;
  std::string Destination;
  std::string Status;
  int64_t Cost = -1;                      // post-failure distance; -1 when not computed
  std::vector<std::string> Nodes;         // post-failure shortest path, source first
  std::vector<std::string> Links;         // link IDs along it
  std::vector<RepairSegment> Segments;    // the repair list, without the destination
  std::vector<std::string> LFANeighbors;  // sorted
};

// JSON: "kind", "node_id", "link_id" and "target" (both left out when empty).
void to_json(nlohmann::ordered_json& j, const RepairSegment& v);
// JSON: "source", "destination", "status", "cost", "nodes", "links", "segments",
// "lfa_neighbors"; the lists are always arrays.
void to_json(nlohmann::ordered_json& j, const RepairPath& v);

// Computes the repair for the failure of exactly one of `failed_link_id` (every edge
// carrying that ID) or `failed_neighbor_id` (every edge into or out of it), which
// must be local to `source`. Refusals are Invalid errors whose text is meant for
// the user; a repair that is impossible for topological reasons is a RepairPath
// with a status other than "computed", cost -1 and empty lists.
lantix::Result<RepairPath> ComputeLocalRepair(const Adjacency& adjacency, std::string_view source,
                                              std::string_view destination,
                                              std::string_view failed_link_id,
                                              std::string_view failed_neighbor_id);

}  // namespace lantix::topology::spf
