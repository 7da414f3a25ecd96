// One graph out of the snapshots of several areas, as the views of a past moment
// need it.
#pragma once

#include <vector>

#include "internal/store/snapshots.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers {

// Every device once (the first area's copy, by device ID), with every link, stub
// network, membership and interface of every snapshot; a snapshot without topology
// data adds nothing.
store::TopologyGraph mergeSnapshots(const std::vector<store::TopologySnapshot>& snaps);

}  // namespace lantix::api::handlers
