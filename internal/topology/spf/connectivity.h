// Connectivity of the undirected graph behind an adjacency: neighbour sets,
// bridges, articulation points and critical link pairs.
//
// Every directed edge joins its two devices in both directions; parallel edges
// collapse into one neighbour relation and an edge from a device to itself is
// ignored. Every key and every edge target of the adjacency is a device. All
// searches are iterative depth-first searches over dense indices and take time
// linear in the graph (the critical pairs add the number of pairs), so long chains
// cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "internal/topology/spf/spf.h"

namespace lantix::topology::spf {

// Device ID to the set of its neighbours, symmetric. Every key gets an entry, also
// one without edges.
using NeighborSets = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

NeighborSets BuildUndirectedNeighbors(const Adjacency& adjacency);

// One link of the undirected graph. `LinkID` is the ID of the first edge U -> V in
// U's list, else of the first edge V -> U; empty when neither carries one.
struct Bridge {
  std::string U;
  std::string V;
  std::string LinkID;

  bool operator==(const Bridge&) const = default;
};

// The bridges found by a low-link search (roots and neighbours taken in ascending
// ID order), each with U the side the search came from. Parallel links between two
// devices count as one relation, so such a pair can be reported as a bridge.
std::vector<Bridge> FindBridges(const Adjacency& adjacency);

struct ArticulationPoint {
  std::string DeviceID;
  // Devices outside the largest connected part left when this device is gone;
  // devices that were disconnected already count too.
  int DisconnectedCount = 0;

  bool operator==(const ArticulationPoint&) const = default;
};

// The cut vertices whose loss disconnects at least one other device, sorted by
// `DisconnectedCount` from largest, then by device ID. Empty below three devices.
std::vector<ArticulationPoint> ArticulationPoints(const Adjacency& adjacency);

struct CriticalPair {
  Bridge EdgeA;  // the pair's links with U < V, and EdgeA before EdgeB by (U, V)
  Bridge EdgeB;
  // Devices outside the largest connected part left when both links are gone.
  int SmallSide = 0;

  bool operator==(const CriticalPair&) const = default;
};

// Pairs of links, neither a bridge nor doubled by a parallel link, whose joint loss
// splits the graph. Two devices count as doubled when more than one edge runs
// between them in one direction or their edges carry more than one link ID. Sorted
// by `SmallSide` from largest, then by EdgeA.U, EdgeA.V, EdgeB.U, EdgeB.V (device
// IDs). Empty below three devices. A ring of k links gives all of its k(k-1)/2
// pairs, so this listing form suits small graphs; answers use FindFirstCriticalPairs.
std::vector<CriticalPair> FindCriticalPairs(const Adjacency& adjacency);

struct FirstCriticalPairs {
  // The first pairs of FindCriticalPairs' order among those with a small side of at
  // least the minimum, at most the limit.
  std::vector<CriticalPair> pairs;
  size_t total = 0;  // all pairs with a small side of at least the minimum
};

// The pairs of FindCriticalPairs whose `SmallSide` is at least `min_small_side`:
// every one counted, the first `limit` of them returned in its order. Memory grows
// with the limit, not with the pairs: each pair is looked at once and kept as a few
// integers only while it is among the first; records are made for those alone.
FirstCriticalPairs FindFirstCriticalPairs(const Adjacency& adjacency, int min_small_side, size_t limit);

}  // namespace lantix::topology::spf
