// Topology extraction from the link-state database of one OSPFv2 area, and the list
// of its area border routers.
//
// The OSPFv2 extraction follows the OSPFv3 one (ospfv3_extract.h) wherever the two
// protocols agree, and the RFC 2328 meaning of the OSPFv2 LSAs where they differ:
//
// LSAs read: Router (1), Network (2), Summary (3), ASBR-Summary (4), AS-External (5),
// NSSA (7) and the segment-routing opaque LSAs (area and AS scope: 10, 11), each
// without the entries at MaxAge (age without the DoNotAge bit at 3600 or more). An
// LSA that does not decode is left out as if absent; nothing fails.
//
// Devices: one per router with a live, decodable Router-LSA. Flags, IsABR/IsOSPFABR
// (B bit), IsASBR (E bit) and Links (the number of router links of every type,
// stub links included) come from the router's last Router-LSA in the database's
// order. OSPFv2 has no R bit; a router advertises that it carries no transit traffic
// by giving every point-to-point, transit and virtual link the metric 0xFFFF
// (RFC 6987), and that sets NoTransit.
//
// Management address: the smallest /32 stub network of the router that no other
// router advertises and that is not another router's interface address (a
// point-to-point host route to the neighbour, RFC 2328 12.4.1.1) ("loopback"); else
// the smallest of its interface addresses ("interface"); else the router ID
// ("router_id"). Interface addresses are the Link Data of its numbered point-to-point
// links, transit links and virtual links; Link Data inside 0.0.0.0/8 is the ifIndex
// of an unnumbered interface, not an address.
//
// Point-to-point links: a router's link names only the neighbour, not the
// neighbour's interface, so the two directions of an adjacency are paired per router
// pair: first the two ends whose addresses lie in one stub network that either router
// advertises (or where one router has a host route to the other's address), then the
// remaining ends in the order of the Router-LSAs, except two ends that each lie on a
// subnet of their own router (different links). A paired link carries both costs
// and is "up"; an end left over gives a link with one cost that is "down". The
// segment key is "p2p:" followed by the Link Data of the router with the smaller
// router ID, "-" and that of the other (0.0.0.0 for a missing end).
//
// Transit links: the Network-LSA whose link-state ID (the designated router's
// interface address) a transit link names; when two are live, the one whose
// advertising router lists that address as its own transit interface. The network
// expands into the full mesh of its attached routers (none above
// kMaxFullMeshRouters); each direction's cost is the metric of that router's transit
// link to the network in its last Router-LSA; a link is "up" when both routers have a
// transit link to the network. The segment key is the designated router's interface
// address, ":" and the network's prefix length ("10.0.0.1:24").
//
// Virtual links: as for OSPFv3, one per end, merged into one "up" link with both
// costs and no segment key. Link statistics, isolation, the merge, the sort and the
// removal of links toward routers without a device are those of OSPFv3.
//
// Stub networks: the stub links (type 3), network "a.b.c.d/len" with host bits
// cleared. Interfaces: one per point-to-point and transit router link: a numbered
// point-to-point interface has its address, and the mask and network of the longest
// non-host stub network of its router that holds the address; an unnumbered one has
// its ifIndex; a transit interface has its address, the designated router's router
// ID as peer, and the network's mask and prefix. Masks are dotted decimal.
//
// Routes: Summary LSAs give inter-area routes (network from link-state ID and mask),
// ASBR-Summary LSAs give ASBR entries, AS-External and NSSA LSAs give external routes
// (forwarding address empty when 0.0.0.0); metric LSInfinity gives nothing.
//
// Segment routing (RFC 8665): Router Information gives one SRCapabilities entry per
// router (its SRGB, SRLB and base MPLS imposition MSD, each from the first of its
// Router Information LSAs that carries it); Extended Prefix LSAs give the IPv4
// prefix SIDs and Extended Link LSAs the adjacency SIDs of the default topology
// (MT-ID 0). OSPF has no system IDs, so these records name routers by router ID
// text: SRCapabilityInfo.SystemID and the AdvRouterID of the SIDs. An adjacency SID's
// neighbour is the LAN form's neighbour, the point-to-point neighbour, or for a
// transit link the designated router. Sorted by router, then prefix or neighbour.
//
// All lists are sorted by text as for OSPFv3 (10.0.0.2 before 9.0.0.1).
#pragma once

#include <string_view>
#include <vector>

#include "internal/topology/topology.h"

namespace lantix::ospf::v2 {
class LSDB;
}

namespace lantix::topology {

// The topology of one OSPFv2 area, with `AreaID` set to `area_id` (dotted decimal).
Topology ExtractTopology(const ospf::v2::LSDB& lsdb, std::string_view area_id);

// One entry per Router-LSA with the B bit, in the database's order, LSAs at MaxAge
// included: the router ID, its management address as above (from all Router-LSAs)
// and the interface addresses of that Router-LSA in link order without repeats.
std::vector<ABRInfo> ExtractABRs(const ospf::v2::LSDB& lsdb);

}  // namespace lantix::topology
