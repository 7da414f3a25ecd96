// Topology extraction from the link-state database of one OSPFv3 area, and the list
// of its area border routers.
//
// The extraction reads the database only through its typed LSA lists (each list
// copied under the database's read lock) and never changes it, so the collector's
// installer may run concurrently and calls may run in parallel. It never fails: an
// LSA that does not decode is left out as if absent, and an empty database gives an
// empty topology.
//
// The bottom of this file declares the steps that the OSPFv2 extraction shares with
// this one (the age rule, the link statistics, the merge, the sorts).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/topology/topology.h"

namespace lantix::ospf::v3 {
class LSDB;
}

namespace lantix::topology {

// The topology of one OSPFv3 area, with `AreaID` set to `area_id`.
//
// Devices are the routers that originate at least one live, decodable Router-LSA;
// links pair the two directions of every point-to-point adjacency (by interface IDs),
// expand every transit network into the full mesh of its attached routers (none for
// a network of more than kMaxFullMeshRouters routers) and join the two ends of every
// virtual link; each link carries the cost of both directions and is "up" when both
// ends claim it. Stub networks, interfaces, inter-area routes, ASBR entries and
// external/NSSA routes follow from the prefix LSAs. Every device gets a management
// address: its smallest /128 host prefix that no other router advertises
// ("loopback"), else its router ID ("router_id"). Lists are sorted by text.
Topology ExtractTopologyV3(const ospf::v3::LSDB& lsdb, std::string_view area_id);

// One entry per Router-LSA with the B bit, in the database's order, with the
// router's management address chosen as above. LSAs at MaxAge are read too, and
// `InterfaceIPs` stays empty.
std::vector<ABRInfo> ExtractABRsV3(const ospf::v3::LSDB& lsdb);

namespace ospf_extract {

// An LSA whose age (without the DoNotAge bit) has reached MaxAge is left out.
inline bool IsLive(uint16_t ls_age) { return (ls_age & 0x7FFF) < 3600; }

// "ABR+ASBR", "ABR", "ASBR" or empty.
std::string RouterFlagsText(bool border, bool external);

// Link statistics and isolation: counts every link for both of its routers (a
// "down" one also as down) and marks as isolated each device that has links, all of
// them down. Runs on the links before they are merged and filtered.
void MarkIsolated(std::vector<Device>& devices, const std::vector<Link>& links);

// The last steps on the links, in this order: the devices sorted by router ID; the
// links merged per {RouterA, RouterB, SegmentKey} (the first kept; per direction the
// smallest non-zero cost wins; "up" when any copy is up); sorted by RouterA, then
// RouterB; and those naming a router without a device removed. Sets `t.Links`.
void FinishDevicesAndLinks(Topology& t, std::vector<Link> links);

// Sorts stub networks, inter-area routes and external routes by network, ASBR
// entries by ASBR ID and interfaces by router ID, then IP address (text order; equal
// keys keep their order).
void SortRoutes(Topology& t);

// The canonical IPv6 text of 16 bytes: lower-case groups without leading zeros, the
// longest run of two or more zero groups (the first on a tie) as "::", an
// IPv4-mapped address as ::ffff: followed by the dotted IPv4 address.
std::string IPv6Text(const std::array<uint8_t, 16>& bytes);

}  // namespace ospf_extract
}  // namespace lantix::topology
