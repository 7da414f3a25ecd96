// The content hash of an extracted topology. Publishers compare it with the hash of
// their last publication and the engine with the last snapshot it processed, in other
// processes and at other times, so the line formats and the hash function below are a
// fixed contract: changing any of them makes every stored and published hash differ.
//
// The hash is the sum, modulo 2^64, of the FNV-1a 64-bit hash of one line per element,
// so it does not depend on the order of the lists or of the SRv6 map, and an element
// present twice counts twice. A line is a tag followed by the fields with no separator:
// texts as they are, integers in decimal, booleans as "true" / "false".
//
//   Device          "D" RouterID SystemID Hostname ManagementIP ManagementIPSource Flags
//                       IsOSPFABR IsISISL1L2 IsABR IsASBR Links Isolated NoTransit
//   Link            "L" RouterA RouterB CostAtoB CostBtoA Type State
//   StubNetwork     "S" Network Router Cost
//   InterAreaRoute  "I" Network AdvRouter Metric
//   ASBREntry       "A" ASBRID AdvRouter Metric
//   ExternalRoute   "E" Network AdvRouter MetricType Metric FwdAddr Tag IsNSSA
//   Interface       "F" RouterID IPAddress Mask PeerID Cost LinkType
//   SRv6 entry      "SRv6:" key ":" then the record's compact bus JSON ("null" without one)
//
// Left out on purpose: the area ID, the IS-IS area-address and protocol maps, the
// SR-MPLS lists and capabilities, a link's SegmentKey, and an interface's PeerSystemID,
// IfIndex and SegmentNetwork. A topology without elements hashes to 0.
#pragma once

#include <cstdint>

#include "internal/topology/topology.h"

namespace lantix::topology {

uint64_t HashTopology(const Topology& topology);

}  // namespace lantix::topology
