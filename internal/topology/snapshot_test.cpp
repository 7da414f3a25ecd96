/*
 * Checks the conversion in two ways: whole events and one full device are compared as encoded
 * JSON, which pins down field names, order and omitted fields, while the other cases look at
 * single members. Header() and kHeaderJSON describe the same values and have to be changed
 * together. Lists that may be unset are asserted to be present before they are dereferenced.
 */
#include "internal/topology/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/bus/json.h"
#include "internal/topology/topology_fixtures_test_support.h"

namespace lantix::topology {
namespace {

// The header a publisher fills before the conversion; it must come out unchanged.
bus::TopologySnapshotEvent Header() {
  bus::TopologySnapshotEvent ev;
  ev.Type = std::string(bus::kTopologySnapshotType);
  ev.Timestamp = *ParseRFC3339("2026-03-14T09:26:53Z");
  ev.CollectorID = "c1";
  ev.Network = "lab";
  ev.ASN = 65000;
  ev.Domain = "core";
  ev.Protocol = "ospf";
  ev.ProcessID = "1";
  ev.AddressFamily = "ipv4";
  ev.AreaID = "0.0.0.0";
  // Larger than a signed 64-bit integer can hold, so the encoded text also shows that the hash is
  // written as unsigned and without rounding.
  ev.TopoHash = 16948513618426336228ULL;
  return ev;
}

// Leaves the JSON object open after a comma: each test appends the lists, then topo_hash, which is
// encoded after them, and the closing brace.
constexpr const char* kHeaderJSON =
    R"({"type":"topology.snapshot","timestamp":"2026-03-14T09:26:53Z","collector_id":"c1","network":"lab",)"
    R"("asn":65000,"domain":"core","protocol":"ospf","process_id":"1","address_family":"ipv4","area_id":"0.0.0.0",)";

// Compares every list in one encoding, with optional fields both present and absent: the first
// device has no hostname and no no_transit, the second has both but no management address. Empty
// flags are still written.
TEST(PopulateSnapshotEvent, OSPFArea) {
  auto ev = Header();
  PopulateSnapshotEvent(ev, testing::OSPFTopology());
  EXPECT_EQ(bus::EncodeJSON(ev),
            std::string(kHeaderJSON) +
                R"("devices":[{"router_id":"10.0.0.1","flags":"","is_abr":true,"is_ospf_abr":true,"is_isis_l1l2":false,)"
                R"("is_asbr":false,"link_count":2,"isolated":false,"management_ip":"10.0.0.1",)"
                R"("management_ip_source":"router_id"},)"
                R"({"router_id":"10.0.0.2","hostname":"r2","flags":"B","is_abr":false,"is_ospf_abr":false,)"
                R"("is_isis_l1l2":false,"is_asbr":true,"link_count":1,"isolated":false,"no_transit":true}],)"
                R"("links":[{"router_a":"10.0.0.1","router_b":"10.0.0.2","cost_a_to_b":10,"cost_b_to_a":20,)"
                R"("type":"point-to-point","state":"up","segment_key":"p2p:10.1.1.0/30"}],)"
                R"("stub_networks":[{"network":"192.168.1.0/24","router":"10.0.0.1","cost":1}],)"
                R"("inter_area_routes":[{"network":"172.16.0.0/16","adv_router":"10.0.0.1","metric":30}],)"
                R"("asbr_entries":[{"asbr_id":"10.0.0.9","adv_router":"10.0.0.1","metric":40}],)"
                R"("external_routes":[{"network":"0.0.0.0/0","adv_router":"10.0.0.2","metric_type":2,"metric":20}],)"
                R"("interfaces":[{"router_id":"10.0.0.1","ip_address":"10.1.1.1","mask":"255.255.255.252",)"
                R"("peer_id":"10.0.0.2","cost":10,"link_type":"point-to-point","if_index":7,)"
                R"("segment_network":"10.1.1.0/30"}],"topo_hash":16948513618426336228})");
}

// The fixture's devices have no system ID, so nothing keyed by one may reach them.
TEST(PopulateSnapshotEvent, OSPFDevicesGetNoSideTableData) {
  auto ev = Header();
  Topology t = testing::OSPFTopology();
  // Side tables of IS-IS nodes that have no device here are not carried.
  t.SRv6["0000.0000.0001"] = testing::SRv6Record();
  t.AreaAddresses["0000.0000.0001"] = {"49.0001"};
  // The prefix equals the first device's router ID plus a mask, yet it must not be attached,
  // because matching uses the advertising system ID alone.
  t.SRPrefixSIDs = {{"0000.0000.0001", "10.0.0.1/32", 1, 0, 0}};
  t.SRCapabilities = {{"0000.0000.0001", {{16000, 8000}}, {}, 10}};
  PopulateSnapshotEvent(ev, t);
  // The loop below dereferences the list, so the test has to stop here if it is unset.
  ASSERT_TRUE(ev.Devices);
  for (const auto& d : *ev.Devices) {
    EXPECT_FALSE(d.SRv6) << d.RouterID;
    EXPECT_FALSE(d.SRCapability) << d.RouterID;
    EXPECT_TRUE(d.AreaAddresses.empty()) << d.RouterID;
    EXPECT_TRUE(d.ProtocolsSupported.empty()) << d.RouterID;
    EXPECT_TRUE(d.SRPrefixSIDs.empty()) << d.RouterID;
    EXPECT_TRUE(d.SRAdjSIDs.empty()) << d.RouterID;
  }
}

// The three devices cover different cases: the first has an entry in every side table, the second
// a null SRv6 record and one adjacency SID, the third only an empty capability.
TEST(PopulateSnapshotEvent, ISISDevicesCarryTheirSideTables) {
  Topology t;
  t.Devices = {
      {.RouterID = "10.0.0.1", .SystemID = "0000.0000.0001", .Hostname = "p1", .Links = 1},
      {.RouterID = "10.0.0.2", .SystemID = "0000.0000.0002", .Links = 1},
      {.RouterID = "198.19.134.10", .SystemID = "0000.0000.0003"},
  };
  t.SRv6["0000.0000.0001"] = testing::SRv6Record();
  t.SRv6["0000.0000.0002"] = std::nullopt;  // a null record reads as none
  t.AreaAddresses["0000.0000.0001"] = {"49.0001", "49.0002"};
  t.ProtocolsSupported["0000.0000.0001"] = {204, 142};
  t.SRCapabilities = {
      {"0000.0000.0001", {{16000, 8000}}, {{15000, 1000}}, 10},
      {"0000.0000.0001", {{20000, 100}}, {}, 3},  // a second entry of the same node is ignored
      {"0000.0000.0003", {}, {}, std::nullopt},
      {"0000.0000.0099", {{16000, 8000}}, {}, 1},  // no such device
  };
  // Another node's entry sits between the two of the first device, so grouping has to skip it and
  // still keep SID 1 ahead of SID 11.
  t.SRPrefixSIDs = {
      {"0000.0000.0001", "10.0.0.1/32", 1, 0, 64},
      {"0000.0000.0099", "10.0.0.99/32", 99, 0, 0},
      {"0000.0000.0001", "10.0.0.11/32", 11, 128, 0},
  };
  // Listed in the opposite order to the devices: pairing by position instead of by ID would give
  // the first device label 24002 instead of 24001.
  t.SRAdjSIDs = {
      {"0000.0000.0002", "0000.0000.0001", 24002, 48, 1},
      {"0000.0000.0001", "0000.0000.0002", 24001, 48, 0},
  };
  bus::TopologySnapshotEvent ev;
  PopulateSnapshotEvent(ev, t);
  ASSERT_TRUE(ev.Devices);
  // Guards the fixed indexes 0 to 2 used below.
  ASSERT_EQ(ev.Devices->size(), 3u);
  // The capability must show base 16000 and MSD 10 from the first entry, with nothing of the
  // second entry's 20000 and 3. The prefix SIDs differ in algorithm and flags (0 and 64, then 128
  // and 0), so exchanging those two fields would change the text.
  EXPECT_EQ(bus::EncodeJSON((*ev.Devices)[0]),
            std::string(R"({"router_id":"10.0.0.1","system_id":"0000.0000.0001","hostname":"p1","flags":"",)"
                        R"("is_abr":false,"is_ospf_abr":false,"is_isis_l1l2":false,"is_asbr":false,"link_count":1,)"
                        R"("isolated":false,"area_addresses":["49.0001","49.0002"],"protocols_supported":[204,142],)"
                        R"("srv6":)") +
                testing::kSRv6RecordJSON +
                R"(,"sr_capability":{"srgb_ranges":[{"base":16000,"range":8000}],)"
                R"("srlb_ranges":[{"base":15000,"range":1000}],"node_msd":10},)"
                R"("sr_prefix_sids":[{"prefix":"10.0.0.1/32","sid_value":1,"algorithm":0,"flags":64},)"
                R"({"prefix":"10.0.0.11/32","sid_value":11,"algorithm":128,"flags":0}],)"
                R"("sr_adj_sids":[{"neighbor_id":"0000.0000.0002","sid_label":24001,"flags":48,"weight":0}]})");

  // Its SRv6 key exists but holds null, and no capability entry names it; both must read as
  // absent.
  const auto& second = (*ev.Devices)[1];
  EXPECT_FALSE(second.SRv6);
  EXPECT_FALSE(second.SRCapability);
  ASSERT_EQ(second.SRAdjSIDs.size(), 1u);
  EXPECT_EQ(second.SRAdjSIDs[0].SIDLabel, 24002u);

  // A capability entry without ranges and MSD gives an empty capability record.
  const auto& third = (*ev.Devices)[2];
  // Presence is the point here: an empty record differs from the missing one of the second device.
  ASSERT_TRUE(third.SRCapability);
  EXPECT_TRUE(third.SRCapability->SRGBRanges.empty());
  EXPECT_TRUE(third.SRCapability->SRLBRanges.empty());
  EXPECT_FALSE(third.SRCapability->NodeMSD);
}

TEST(PopulateSnapshotEvent, EmptyTopologyLeavesListsUnset) {
  auto ev = Header();
  PopulateSnapshotEvent(ev, Topology{.AreaID = "ignored"});
  EXPECT_EQ(bus::EncodeJSON(ev), std::string(kHeaderJSON) +
                                     R"("devices":null,"links":null,"stub_networks":null,"topo_hash":16948513618426336228})");
}

TEST(PopulateSnapshotEvent, KeepsTheTopologyOrder) {
  Topology t = testing::SyntheticArea(5);
  // Reversing makes the device order differ from the one the generator produced, so the conversion
  // has to follow the list it is given.
  std::reverse(t.Devices.begin(), t.Devices.end());
  bus::TopologySnapshotEvent ev;
  PopulateSnapshotEvent(ev, t);
  // Only these three lists are checked for presence; Interfaces and ExternalRoutes are plain
  // vectors and can be read directly.
  ASSERT_TRUE(ev.Devices && ev.Links && ev.StubNets);
  // Sizes are asserted first because the loops below index the event's lists by the topology's
  // lengths.
  ASSERT_EQ(ev.Devices->size(), t.Devices.size());
  ASSERT_EQ(ev.Links->size(), t.Links.size());
  ASSERT_EQ(ev.StubNets->size(), t.StubNetworks.size());
  ASSERT_EQ(ev.Interfaces.size(), t.Interfaces.size());
  ASSERT_EQ(ev.ExternalRoutes.size(), t.ExternalRoutes.size());
  // One field per element is enough to compare positions; the complete field mapping is covered by
  // the JSON comparisons above.
  for (size_t i = 0; i < t.Devices.size(); ++i) EXPECT_EQ((*ev.Devices)[i].RouterID, t.Devices[i].RouterID);
  for (size_t i = 0; i < t.Links.size(); ++i) EXPECT_EQ((*ev.Links)[i].CostAtoB, t.Links[i].CostAtoB);
  for (size_t i = 0; i < t.StubNetworks.size(); ++i) EXPECT_EQ((*ev.StubNets)[i].Cost, t.StubNetworks[i].Cost);
  for (size_t i = 0; i < t.Interfaces.size(); ++i) EXPECT_EQ(ev.Interfaces[i].IfIndex, t.Interfaces[i].IfIndex);
  for (size_t i = 0; i < t.ExternalRoutes.size(); ++i) EXPECT_EQ(ev.ExternalRoutes[i].Tag, t.ExternalRoutes[i].Tag);
}

}  // namespace
}  // namespace lantix::topology
