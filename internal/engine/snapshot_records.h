// Order-independent hashes of an area's topology, as an incoming snapshot carries it
// and as the store holds it, and the writing of a snapshot record when the stored
// graph changed.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/fnv.h"

#include "internal/bus/payloads_topology.h"
#include "internal/store/topology.h"

namespace lantix::engine {

// 64-bit FNV-1a over the byte strings of one element. Numbers go in as 4 bytes, least
// significant first; flags as one byte (1 or 0); texts as their bytes alone.
class elementHash {
 public:
  void text(std::string_view s) {
    for (unsigned char c : s) byte(c);
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<unsigned char>(v >> (8 * i)));
  }
  void flag(bool b) { byte(b ? 1 : 0); }
  uint64_t value() const { return h_.Sum(); }

 private:
  void byte(unsigned char c) { h_.Byte(c); }
  FNV1a64Hasher h_;
};

// The hash of a snapshot's devices, links, stub networks and interfaces: the sum of
// the element hashes modulo 2^64, so element order does not matter and an empty
// snapshot hashes to 0. Names, addresses, link types, segment keys, routes and
// segment routing are not part of it.
uint64_t topologyContentHash(const bus::TopologySnapshotEvent& evt);

// The same hash over a stored graph (devices, links, stub networks, interfaces), with
// router IDs looked up through the graph's devices (an unknown device gives an empty
// router ID) and no-transit taken from the graph's memberships; a snapshot and a
// stored graph that carry the same values hash alike.
uint64_t computeGraphHash(const store::TopologyGraph& graph);

// Puts the graph's lists in the order the area's read-back gives them (GetTopologyGraph
// and ListInterfacesByAreas), rows that order leaves tied by ID.
void sortLikeReadBack(store::TopologyGraph& graph);
// The first list that is not in the read-back's order (ties in any order), or empty.
std::string_view outOfReadBackOrder(const store::TopologyGraph& graph);
// Whether each built snapshot record is compared with the read-back: when
// LANTIX_CHECK_SNAPSHOT_RECORDS is set (to "1", or to a file that gets one line per
// comparison). The test command sets it; it costs a read of the area per snapshot.
bool recordCheckEnabled();

}  // namespace lantix::engine
