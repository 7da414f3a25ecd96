// A synthetic link-state area for benchmarks and tests: a rows x cols grid of routers, each with
// two stubs and two interfaces, an external route every tenth router and, in the
// IS-IS form, one SRv6 record and SR-MPLS entries per router. Addresses are distinct
// per interface.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/bus/payloads_topology.h"
#include "internal/topology/hash.h"
#include "internal/topology/snapshot.h"
#include "internal/topology/topology.h"

namespace lantix::topology {

inline std::string GridRouterID(int i) { return fmt::format("10.{}.{}.1", i / 256, i % 256); }
inline std::string GridSystemID(int i) { return fmt::format("0000.{:04x}.{:04x}", i / 65536, i % 65536); }

inline bus::SRv6DeviceEvent GridSRv6For(int i) {
  bus::SRv6DeviceEvent ev;
  ev.Capabilities = std::vector<bus::SRv6CapabilityEvent>{
      {GridRouterID(i), 0, std::vector<int>{0}, std::map<std::string, uint8_t>{{"41", 8}, {"42", 8}, {"44", 8}}}};
  bus::SRv6LocatorEvent loc;
  loc.Prefix = fmt::format("fc00:0:{:x}::/48", i);
  loc.Metric = 10;
  loc.EndSIDs = std::vector<bus::SRv6SIDEvent>{
      {fmt::format("fc00:0:{:x}::", i), 1, 0, bus::SRv6StructureEvent{32, 16, 16, 0}}};
  ev.Locators = std::vector<bus::SRv6LocatorEvent>{loc};
  bus::SRv6AdjacencyEvent adj;
  adj.SID = fmt::format("fc00:0:{:x}:e000::", i);
  adj.Behavior = 5;
  adj.NeighborID = GridSystemID(i + 1);
  ev.Adjacencies = std::vector<bus::SRv6AdjacencyEvent>{adj};
  return ev;
}

// Every link costs `cost` in both directions. The routers are numbered from `first`
// on (their IDs, addresses and stubs follow the number), so grids made with distinct
// ranges share no router.
inline topology::Topology GridArea(int rows, int cols, bool isis, uint32_t cost = 10, int first = 0) {
  Topology t;
  t.AreaID = isis ? "level-2" : "0.0.0.1";
  const int n = rows * cols;
  for (int i = first; i < first + n; ++i) {
    Device d;
    d.RouterID = GridRouterID(i);
    d.Links = 4;
    d.ManagementIP = d.RouterID;
    d.ManagementIPSource = "router_id";
    if (isis) {
      d.SystemID = GridSystemID(i);
      d.Hostname = fmt::format("r{}", i);
      t.SRv6[d.SystemID] = GridSRv6For(i);
      t.AreaAddresses[d.SystemID] = {"49.0001"};
      t.ProtocolsSupported[d.SystemID] = {204, 142};
      t.SRCapabilities.push_back({d.SystemID, {{16000, 8000}}, {{15000, 1000}}, 10});
      t.SRPrefixSIDs.push_back({d.SystemID, d.RouterID + "/32", static_cast<uint32_t>(i), 0, 0x40});
      t.SRAdjSIDs.push_back({d.SystemID, GridSystemID(i + 1), static_cast<uint32_t>(24000 + i % 1000), 0x30, 0});
    }
    t.Devices.push_back(std::move(d));
    t.StubNetworks.push_back({GridRouterID(i) + "/32", GridRouterID(i), 0});
    t.StubNetworks.push_back({fmt::format("172.{}.{}.0/24", 16 + i / 256 % 16, i % 256), GridRouterID(i), 10});
    if (i % 10 == 0) {
      t.ExternalRoutes.push_back({fmt::format("198.51.{}.0/24", i % 256), GridRouterID(i), 2, 20, "", 0, false});
    }
  }
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      int i = first + r * cols + c;
      for (int j : {c + 1 < cols ? i + 1 : -1, r + 1 < rows ? i + cols : -1}) {
        if (j < 0) continue;
        t.Links.push_back({GridRouterID(i), GridRouterID(j), cost, cost, "point-to-point", "up",
                           fmt::format("{}-{}", i, j)});
        // A numbered point-to-point end, as OSPFv2 reports it: an address and no ifindex.
        t.Interfaces.push_back({GridRouterID(i), fmt::format("10.{}.{}.{}", 64 + i / 16384, i / 64 % 256, i % 64 * 4 + (j == i + 1 ? 0 : 2)),
                                "255.255.255.254", GridRouterID(j), "", cost, "point-to-point", 0, ""});
      }
    }
  }
  return t;
}

// The snapshot a collector of the benchmarks' network would publish for `t` (its
// AreaID included), hashed as the publisher hashes it.
inline bus::TopologySnapshotEvent GridSnapshotEvent(const topology::Topology& t, bool isis) {
  bus::TopologySnapshotEvent ev;
  ev.Type = std::string(bus::kTopologySnapshotType);
  ev.Timestamp = Now();
  ev.Network = "bench";
  ev.ASN = 64512;
  ev.Domain = "bench-domain";
  ev.Protocol = isis ? "isis" : "ospfv2";
  ev.ProcessID = FlexProcessID("1");
  ev.AddressFamily = isis ? "" : "ipv4";
  ev.AreaID = t.AreaID;
  topology::PopulateSnapshotEvent(ev, t);
  ev.TopoHash = topology::HashTopology(t);
  return ev;
}

}  // namespace lantix::topology
