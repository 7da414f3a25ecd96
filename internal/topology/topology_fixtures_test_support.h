// Small topologies shared by the tests of this package.
#pragma once

#include <string>

#include "internal/topology/topology.h"

namespace lantix::topology::testing {

// An OSPF area with one element of every list.
inline Topology OSPFTopology() {
  Topology t;
  t.AreaID = "0.0.0.0";
  // The first device sets both ABR flags, which the listing must reduce to one role. The second
  // leaves the management address empty, so its keys vanish from the JSON and the listing shows
  // "-".
  t.Devices = {
      {.RouterID = "10.0.0.1", .IsABR = true, .IsOSPFABR = true, .Links = 2, .ManagementIP = "10.0.0.1",
       .ManagementIPSource = "router_id"},
      {.RouterID = "10.0.0.2", .Hostname = "r2", .Flags = "B", .IsASBR = true, .Links = 1, .NoTransit = true},
  };
  // The two costs differ so that swapped directions would show up in the expected texts.
  t.Links = {{"10.0.0.1", "10.0.0.2", 10, 20, "point-to-point", "up", "p2p:10.1.1.0/30"}};
  t.StubNetworks = {{"192.168.1.0/24", "10.0.0.1", 1}};
  t.InterAreaRoutes = {{"172.16.0.0/16", "10.0.0.1", 30}};
  t.ASBREntries = {{"10.0.0.9", "10.0.0.1", 40}};
  // The empty forwarding address, zero tag and false NSSA flag exercise the omission of all three
  // optional keys.
  t.ExternalRoutes = {{"0.0.0.0/0", "10.0.0.2", 2, 20, "", 0, false}};
  t.Interfaces = {{"10.0.0.1", "10.1.1.1", "255.255.255.252", "10.0.0.2", "", 10, "point-to-point", 7, "10.1.1.0/30"}};
  return t;
}

inline bus::SRv6DeviceEvent SRv6Record() {
  bus::SRv6DeviceEvent ev;
  // The MSD keys are given out of order on purpose of the map: std::map sorts them, so "41" comes
  // before "44" in kSRv6RecordJSON.
  ev.Capabilities = std::vector<bus::SRv6CapabilityEvent>{
      {"10.0.0.1", 0, std::vector<int>{0}, std::map<std::string, uint8_t>{{"44", 4}, {"41", 8}}}};
  bus::SRv6LocatorEvent loc;
  loc.Prefix = "fc00:0:1::/48";
  loc.Metric = 10;
  loc.EndSIDs = std::vector<bus::SRv6SIDEvent>{{"fc00:0:1::", 1, 0, std::nullopt}};
  ev.Locators = std::vector<bus::SRv6LocatorEvent>{loc};
  // An empty list, not an unset one: it encodes as [] where an unset list encodes as null.
  ev.Adjacencies = std::vector<bus::SRv6AdjacencyEvent>{};
  return ev;
}

// The exact encoding of SRv6Record(), so a change to either must be made in both. Fields the
// record leaves unset, such as "mtid", appear with their default 0.
inline constexpr const char* kSRv6RecordJSON =
    R"({"capabilities":[{"router_id":"10.0.0.1","flags":0,"algorithms":[0],"msds":{"41":8,"44":4}}],)"
    R"("locators":[{"prefix":"fc00:0:1::/48","mtid":0,"algorithm":0,"metric":10,"flags":0,)"
    R"("end_sids":[{"sid":"fc00:0:1::","behavior":1,"flags":0}]}],"adjacencies":[],"invalid_advertisements":0})";

// An IS-IS level with one device, SRv6 records (one of them null, one never filled)
// and side tables that the hash leaves out.
inline Topology ISISTopology() {
  Topology t;
  t.AreaID = "level-2";
  t.Devices = {{.RouterID = "198.18.0.1", .SystemID = "0000.0000.0001", .Hostname = "p1", .IsISISL1L2 = true,
                .Links = 1}};
  t.SRv6["0000.0000.0001"] = SRv6Record();
  t.SRv6["0000.0000.0002"] = std::nullopt;
  // A record that exists but has no lists set. It encodes as an object with null lists, unlike the
  // plain null of the entry above.
  t.SRv6["0000.0000.0003"] = bus::SRv6DeviceEvent{};
  t.AreaAddresses["0000.0000.0001"] = {"49.0001"};
  t.ProtocolsSupported["0000.0000.0001"] = {204, 142};
  t.SRCapabilities = {{"0000.0000.0001", {{16000, 8000}}, {}, 10}};
  return t;
}

// A ring of n routers with a stub, an interface and an external route each.
inline Topology SyntheticArea(int n) {
  Topology t;
  t.AreaID = "0.0.0.1";
  auto rid = [](int i) { return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"; };
  for (int i = 0; i < n; ++i) {
    t.Devices.push_back({.RouterID = rid(i), .Links = 2, .ManagementIP = rid(i), .ManagementIPSource = "router_id"});
    // The modulo closes the ring by linking the last router back to router 0. The A-to-B cost
    // grows with i, so links differ in cost as well as in their ends.
    t.Links.push_back({rid(i), rid((i + 1) % n), static_cast<uint32_t>(10 + i), 10, "point-to-point", "up", ""});
    t.StubNetworks.push_back({"192.168." + std::to_string(i % 256) + ".0/24", rid(i), static_cast<uint32_t>(i)});
    // The index starts at 1 because 0 counts as absent in the JSON form. The addresses repeat
    // after 256 routers.
    t.Interfaces.push_back({rid(i), "172.16.0." + std::to_string(i % 256), "255.255.255.254", rid((i + 1) % n), "",
                            10, "point-to-point", i + 1, ""});
    t.ExternalRoutes.push_back({"203.0." + std::to_string(i % 256) + ".0/24", rid(i), 2, 20, "", static_cast<uint32_t>(i), false});
  }
  return t;
}

}  // namespace lantix::topology::testing
