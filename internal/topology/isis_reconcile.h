// Making the IS-IS topologies of one discovery agree with each other: the level-1
// areas and the level-2 backbone are extracted one by one, so a router that takes part
// in several of them appears once in each, possibly under different identities.
#pragma once

#include <span>
#include <string_view>

#include "internal/topology/topology.h"

namespace lantix::topology {

// Marks every device whose system ID occurs both in a topology whose AreaID is
// `level2_area_key` and in another of the topologies as a level-1/level-2 router:
// IsISISL1L2 and IsABR are set, and the level flags "L1" or "L2" become "L1L2".
// Devices without a system ID are left alone; null entries are skipped.
void ReconcileISISLevels(std::span<Topology* const> topologies, std::string_view level2_area_key);
void ReconcileISISLevels(std::span<Topology> topologies, std::string_view level2_area_key);

// Gives every system ID one identity across the topologies: the router ID, the
// management address with its source, and the host name of the device whose
// management-address source ranks highest ("loopback", then "interface", then
// "router_id", then any other; the first such device on a tie, in topology and
// device order). A device whose host name is empty takes the first non-empty host
// name of the same system ID in that ranking.
//
// Every field that names a renamed router is rewritten: device router IDs, link ends
// (swapped with their costs when RouterA would no longer be the smaller router ID),
// interfaces (their own router ID, and the peer's through its PeerSystemID), stub
// networks and the advertising routers of routes. A topology that changed is sorted
// again as the extraction sorts it.
void ReconcileISISRouterIDs(std::span<Topology* const> topologies);
void ReconcileISISRouterIDs(std::span<Topology> topologies);

}  // namespace lantix::topology
