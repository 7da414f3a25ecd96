// The topology of one IS-IS level, extracted from an IS-IS link-state database.
//
// A node is a system with a live fragment 0 at the level (remaining lifetime above 0);
// all its live fragments are merged, in fragment order, into one TLV list. Nodes with
// a pseudonode ID other than 0 are LAN pseudonodes: they give links, never devices.
// Everything is keyed by system ID while it is built and turned into router IDs at the
// end, so two nodes that report the same router ID stay two devices.
//
// Devices (one per non-pseudonode node):
//   RouterID     the first decodable TE router ID (TLV 134), else
//                SyntheticRouterIDFromSystemID of the system ID
//   SystemID     "xxxx.xxxx.xxxx"; Hostname the first decodable TLV 137
//   Flags        "L1" / "L1L2" at level 1 from the IS type of fragment 0 (1 / 3),
//                "L2" at level 2 (a level-2 LSP cannot tell an L2-only router from an
//                L1L2 one), empty for an IS type of 0 or 2
//   IsISISL1L2   only at level 1, for IS type 3; IsABR follows it (an L1L2 router is
//                the border of its level-1 area). IsOSPFABR is never set
//   IsASBR       the node advertises an external prefix (below)
//   NoTransit    the overload bit of fragment 0: others must not route through it
//   Links        the number of IS neighbour entries the node advertises
//   Isolated     every link counted for the node is "down" (at least one link)
//   ManagementIP the smallest IPv4 /32 stub prefix no other node advertises
//                ("loopback"), else the smallest such IPv6 /128 ("loopback"), else the
//                first TLV 132 / TLV 232 address ("interface"), else the TE router ID
//                ("router_id"); nothing for a node with a synthetic router ID and no
//                address
//
// IS neighbour entries: TLV 22 (the standard topology). A neighbour that a node
// reaches only in another topology (TLV 222 with an MTID other than 0) is taken from
// TLV 222, with its lowest metric; MTID-0 entries of TLV 222 are ignored.
//
// Links:
//   point-to-point  between two nodes that list each other (pseudonode ID 0). The
//                   entries of the two sides are paired: first by their link
//                   identifiers (sub-TLV 4, a remote identifier of 0 matching any),
//                   then, in order, the entries where one side carries none. A pair
//                   is one link, "up", with both sides' metrics; an entry left over is
//                   a link of its own, "down", with the other direction's cost 0.
//                   SegmentKey "ifid:%u-%u" (RouterA's local identifier first) when
//                   the identifiers are known, else empty.
//   transit         a full mesh between the routers a pseudonode lists (each once),
//                   CostAtoB / CostBtoA the metrics RouterA / RouterB advertise toward
//                   the pseudonode (0 when it does not), "up" when both list the
//                   pseudonode, SegmentKey the pseudonode ID "xxxx.xxxx.xxxx.pp". A
//                   pseudonode listing more than kMaxFullMeshRouters routers gives no
//                   links.
//   RouterA is the numerically smaller router ID; a pair whose two router IDs are equal
//   gives no link. Link statistics (and so Isolated) count links before those toward a
//   system without a device are removed.
//
// Prefixes (TLVs 135, 235, 236, 237; once per node and prefix text, with the lowest
// metric): a prefix with the up/down bit was leaked from level 2 and becomes an
// InterAreaRoute of the node; one marked external (the IPv6 X bit, or the X flag 0x80
// of the prefix attribute flags) becomes an ExternalRoute (metric type 1, the first
// administrative tag, no forwarding address); any other is a StubNetwork.
//
// Interfaces: one per IS neighbour entry, from the node toward the neighbour (toward
// the designated system for a pseudonode): PeerID / PeerSystemID that system's router
// ID (synthetic when it has no LSP) and system ID, Cost the metric, LinkType as for
// links, IfIndex the local link identifier. IPAddress is the entry's own IPv4 address
// (sub-TLV 6), else the neighbour address its point-to-point partner gives (sub-TLV 8),
// else the same two for IPv6 (sub-TLVs 12 and 13). SegmentNetwork / Mask: the longest
// non-host stub prefix that the node and its peer (point-to-point) or another router
// on the pseudonode (transit) both advertise, of the address's family and holding it
// when the address is known, IPv4 before IPv6 when not; an empty IPAddress is then
// taken from the node's TLV 132 / 232 addresses inside that network.
//
// Side tables, by system ID: AreaAddresses (TLV 1) and ProtocolsSupported (TLV 129),
// each value once in advertised order; SRv6 for every node (srv6_extract.h); the
// SR-MPLS Prefix-SIDs and Adj-SIDs in advertised order and one SRCapabilities entry
// per node that advertises an SRGB, an SRLB or a node MSD (the first of each).
//
// Sorting, by byte order of the texts: Devices by RouterID, Links by RouterA then
// RouterB, StubNetworks / InterAreaRoutes / ExternalRoutes by Network, Interfaces by
// RouterID then IPAddress, the SR lists and capabilities by system ID; further keys
// only make the order of equal elements repeatable.
//
// Nothing fails: a TLV that does not decode contributes nothing.
#pragma once

#include <string_view>

#include "internal/topology/topology.h"

namespace lantix::isis {
class LSDB;
}

namespace lantix::topology {

// `level` is 1 or 2; the LSPs of the other level in the database are not read. The
// result's AreaID is `area`.
Topology ExtractTopologyISIS(const isis::LSDB& db, std::string_view area, int level);

}  // namespace lantix::topology
