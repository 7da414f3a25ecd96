// Copying an extracted topology into the bus payload of one area's full topology.
#pragma once

#include "internal/bus/payloads_topology.h"
#include "internal/topology/topology.h"

namespace lantix::topology {

// Appends the topology's elements to the event's lists, in the topology's order, and
// fills nothing else: the caller sets the header (type, time, identity, hierarchy,
// area, LSDB counters, hash). A topology list without elements leaves the event's list
// as it was, so an event whose lists were never set keeps "devices", "links" and
// "stub_networks" null.
//
// Each device also gets what the side tables hold for its system ID: the SRv6 record
// (looked up for every device), and, only for a non-empty system ID, its area
// addresses, protocols, the SR capability of the first SRCapabilities entry for it,
// and all its prefix and adjacency SIDs in list order. Side-table entries of system
// IDs without a device are not carried.
void PopulateSnapshotEvent(bus::TopologySnapshotEvent& event, const Topology& topology);

}  // namespace lantix::topology
