// The BGP-LS projection: a pure transform from the staged node, link and prefix
// observations of one BGP-LS source to one topology snapshot per protocol instance
// and area, shaped as a collector of that area would have published it. It reads
// nothing from the store or the bus and never fails: rows it cannot identify, place
// or pair are counted and dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/bus/payloads_topology.h"
#include "internal/store/bgpls.h"

namespace lantix::engine {

struct BGPLSProjection {
  // Ordered by protocol, then process ID, then area ID (byte-wise).
  std::vector<bus::TopologySnapshotEvent> snapshots;
  // Rows that were not projected (not identifiable, not placeable, not paired).
  int skipped = 0;
};

BGPLSProjection ProjectBGPLSSnapshots(const std::string& collectorID, const std::string& network, uint32_t asn,
                                      const std::string& domain, const std::vector<store::BGPLSObservation>& nodes,
                                      const std::vector<store::BGPLSObservation>& links,
                                      const std::vector<store::BGPLSObservation>& prefixes);

// ---- pieces of the projection, exposed for their own tests ----

// Dotted quad of an OSPF area ID, most significant byte first.
std::string bgplsAreaFromID(uint32_t area);
// "xxxx.xxxx.xxxx" of exactly six bytes; empty for any other length.
std::string bgplsSystemIDString(std::string_view bytes);
// IS-IS area address text: the first byte, then two bytes per group ("49.0001").
std::string bgplsISISAreaString(std::string_view bytes);
// The segment key of a pseudonode's IGP router ID bytes; empty when the protocol and
// length do not fit.
std::string bgplsSegmentKey(uint8_t protocol_id, std::string_view key);
// The lower and the higher of two router IDs: by address for OSPF when both parse,
// byte-wise otherwise.
std::pair<std::string, std::string> bgplsOrderRouters(uint8_t protocol_id, const std::string& a,
                                                      const std::string& b);
// The content hash of a finished snapshot (FNV-1a over its lists in their order);
// never 0.
uint64_t bgplsTopoHash(const bus::TopologySnapshotEvent& snapshot);

}  // namespace lantix::engine
