// Trimming an extracted OSPF topology to what a router inside the area can reach.
//
// A link-state database keeps the LSAs of routers that can no longer be reached
// until they age out (up to an hour): after a link between two halves of an area
// is cut, each half still holds the other half's last Router-LSAs. A collector
// that published them would keep reporting routers it cannot see, and two
// collectors on the two halves would keep reporting the same routers.
#pragma once

#include <string>
#include <vector>

#include "internal/topology/topology.h"

namespace lantix::topology {

// Keeps the routers reachable from any of `roots` (router ID texts) over links whose
// state is "up" (both ends advertise the link, so a one-sided claim never carries the
// walk). Every link, stub network, interface, inter-area route, ASBR entry and
// external route of a router left out goes with it; elements naming a router that is
// no device of the topology (an AS boundary router of another area) stay. Roots that are not devices of the topology are ignored; when none
// is a device the topology is left as it is, since nothing says what is reachable.
// The order of every list is kept.
void KeepReachable(Topology& topo, const std::vector<std::string>& roots);

}  // namespace lantix::topology
