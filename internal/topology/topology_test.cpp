/*
 * Pins the JSON form, the console listing and the derived router IDs of a topology. The JSON and
 * listing tests build a fixture or a small literal, convert it and compare the whole text, so a
 * change in key order, omission rules or column spacing fails them. The router ID tests check
 * known hash results first and then the address block over many inputs.
 */
#include "internal/topology/topology.h"

#include <gtest/gtest.h>

#include <array>

#include "internal/bus/json.h"
#include "internal/topology/topology_fixtures_test_support.h"

namespace lantix::topology {
namespace {

// Covers the OSPF side: the lists filled here appear, while the IS-IS tables, being empty, leave
// no key. Omission is also checked within elements, as the first device has no "hostname" and only
// the second has "no_transit".
TEST(TopologyJSON, OSPFArea) {
  EXPECT_EQ(bus::EncodeJSON(testing::OSPFTopology()),
            R"({"area_id":"0.0.0.0","devices":[)"
            R"({"router_id":"10.0.0.1","flags":"","is_abr":true,"is_ospf_abr":true,"is_isis_l1l2":false,"is_asbr":false,)"
            R"("link_count":2,"isolated":false,"management_ip":"10.0.0.1","management_ip_source":"router_id"},)"
            R"({"router_id":"10.0.0.2","hostname":"r2","flags":"B","is_abr":false,"is_ospf_abr":false,"is_isis_l1l2":false,)"
            R"("is_asbr":true,"link_count":1,"isolated":false,"no_transit":true}],)"
            R"("links":[{"router_a":"10.0.0.1","router_b":"10.0.0.2","cost_a_to_b":10,"cost_b_to_a":20,)"
            R"("type":"point-to-point","state":"up","segment_key":"p2p:10.1.1.0/30"}],)"
            R"("stub_networks":[{"network":"192.168.1.0/24","router":"10.0.0.1","cost":1}],)"
            R"("inter_area_routes":[{"network":"172.16.0.0/16","adv_router":"10.0.0.1","metric":30}],)"
            R"("asbr_entries":[{"asbr_id":"10.0.0.9","adv_router":"10.0.0.1","metric":40}],)"
            R"("external_routes":[{"network":"0.0.0.0/0","adv_router":"10.0.0.2","metric_type":2,"metric":20}],)"
            R"("interfaces":[{"router_id":"10.0.0.1","ip_address":"10.1.1.1","mask":"255.255.255.252",)"
            R"("peer_id":"10.0.0.2","cost":10,"link_type":"point-to-point","if_index":7,"segment_network":"10.1.1.0/30"}]})");
}

TEST(TopologyJSON, ISISLevelWithSideTables) {
  Topology t = testing::ISISTopology();
  // The flags are 8-bit values but must encode as numbers: 64 here is 0x40, and 48 in the next
  // list is 0x30.
  t.SRPrefixSIDs = {{"0000.0000.0001", "10.0.0.1/32", 1, 0, 64}};
  t.SRAdjSIDs = {{"0000.0000.0001", "0000.0000.0002", 24001, 48, 0}};
  // Complements the fixture's entry, which has SRGB ranges, no SRLB ranges and an MSD of 10. This
  // one has only SRLB ranges and no MSD, so "srgb_ranges" is missing while "node_msd" is null.
  t.SRCapabilities.push_back({"0000.0000.0002", {}, {{15000, 1000}}, std::nullopt});
  EXPECT_EQ(bus::EncodeJSON(t),
            std::string(R"({"area_id":"level-2","devices":[{"router_id":"198.18.0.1","system_id":"0000.0000.0001",)"
                        R"("hostname":"p1","flags":"","is_abr":false,"is_ospf_abr":false,"is_isis_l1l2":true,)"
                        R"("is_asbr":false,"link_count":1,"isolated":false}],"links":[],"stub_networks":[],)"
                        R"("area_addresses":{"0000.0000.0001":["49.0001"]},)"
                        R"("protocols_supported":{"0000.0000.0001":[204,142]},)"
                        R"("sr_prefix_sids":[{"adv_router_id":"0000.0000.0001","prefix":"10.0.0.1/32","sid_value":1,)"
                        R"("algorithm":0,"flags":64}],)"
                        R"("sr_adj_sids":[{"adv_router_id":"0000.0000.0001","neighbor_id":"0000.0000.0002",)"
                        R"("sid_label":24001,"flags":48,"weight":0}],"srv6":{"0000.0000.0001":)") +
                testing::kSRv6RecordJSON +
                R"(,"0000.0000.0002":null,"0000.0000.0003":{"capabilities":null,"locators":null,)"
                R"("adjacencies":null,"invalid_advertisements":0}},)"
                R"("sr_capabilities":[{"system_id":"0000.0000.0001","srgb_ranges":[{"base":16000,"range":8000}],)"
                R"("node_msd":10},{"system_id":"0000.0000.0002","srlb_ranges":[{"base":15000,"range":1000}],)"
                R"("node_msd":null}]})");
}

// Only the area ID is set, so whatever else appears is written regardless of content.
TEST(TopologyJSON, EmptyTopologyKeepsTheMainListsAndOmitsSRv6) {
  EXPECT_EQ(bus::EncodeJSON(Topology{.AreaID = "0.0.0.5"}),
            R"({"area_id":"0.0.0.5","devices":[],"links":[],"stub_networks":[]})");
}

TEST(TopologyJSON, ABRInfo) {
  EXPECT_EQ(bus::EncodeJSON(ABRInfo{"10.0.0.1", "192.0.2.1", {"10.1.1.1", "10.1.2.1"}}),
            R"({"router_id":"10.0.0.1","management_ip":"192.0.2.1","interface_ips":["10.1.1.1","10.1.2.1"]})");
  // An empty management address drops its key, but an empty interface list stays as [].
  EXPECT_EQ(bus::EncodeJSON(ABRInfo{"10.0.0.2", "", {}}), R"({"router_id":"10.0.0.2","interface_ips":[]})");
}

// Both ABR flags of the first router must come out as the single role ABR. The ROLES column takes
// its width from "ASBR,no-transit" (15), so the 5-character header is followed by 15 - 5 + 2 = 12
// spaces.
TEST(FormatTopology, ListsRoutersLinksAndStubsInColumns) {
  EXPECT_EQ(FormatTopology(testing::OSPFTopology()),
            "=== OSPF Area 0.0.0.0 Topology ===\n"
            "\n"
            "Routers (2):\n"
            "  ROUTER ID  SYSTEM ID  HOSTNAME  LINKS  ROLES            FLAGS  MANAGEMENT\n"
            "  10.0.0.1   -          -         2      ABR              -      10.0.0.1 (router_id)\n"
            "  10.0.0.2   -          r2        1      ASBR,no-transit  B      -\n"
            "\n"
            "Links (1):\n"
            "  ROUTER A  ROUTER B  COST A->B  COST B->A  TYPE            STATE\n"
            "  10.0.0.1  10.0.0.2  10         20         point-to-point  up\n"
            "\n"
            "Stub networks (1):\n"
            "  NETWORK         ROUTER    COST\n"
            "  192.168.1.0/24  10.0.0.1  1\n");
}

// Without data rows the headers alone set the widths, which leaves exactly two spaces between
// columns.
TEST(FormatTopology, EmptyTopologyShowsHeadingsOnly) {
  EXPECT_EQ(FormatTopology(Topology{.AreaID = "0.0.0.1"}),
            "=== OSPF Area 0.0.0.1 Topology ===\n\nRouters (0):\n  ROUTER ID  SYSTEM ID  HOSTNAME  LINKS  ROLES  "
            "FLAGS  MANAGEMENT\n\nLinks (0):\n  ROUTER A  ROUTER B  COST A->B  COST B->A  TYPE  STATE\n\n"
            "Stub networks (0):\n  NETWORK  ROUTER  COST\n");
}

TEST(SyntheticRouterID, FromSystemIDBytes) {
  // FNV-1a 32 of the bytes, worked out by hand: 000000000001 -> 0x7e77860a,
  // 192168001001 -> 0x69bf5094, ffffffffffff -> 0xc4f2886f (bit 16 clear).
  struct Case {
    // The system ID as its six raw bytes, which is what the hash runs over.
    std::array<uint8_t, 6> id;
    const char* want;
  } cases[] = {
      {{0, 0, 0, 0, 0, 1}, "198.19.134.10"},
      {{0x19, 0x21, 0x68, 0x00, 0x10, 0x01}, "198.19.80.148"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "198.18.136.111"},
  };
  // For the first case, 0x7e77860a has bit 16 set, which gives 18 + 1 = 19. The low bytes 0x86 and
  // 0x0a give 134 and 10, hence 198.19.134.10. The last case has bit 16 clear and so covers the
  // 198.18 half.
  for (const auto& c : cases) {
    std::string id = SyntheticRouterIDFromSystemID(c.id);
    EXPECT_EQ(id, c.want);
    EXPECT_TRUE(IsSyntheticRouterID(id)) << id;
  }
}

TEST(SyntheticRouterID, AlwaysInTheReservedBlock) {
  for (int i = 0; i < 2000; ++i) {
    // Spreads i over two bytes so that all 2000 IDs differ: i = 300 gives 0x01 and 0x2c.
    std::array<uint8_t, 6> id{0x49, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x01};
    std::string rid = SyntheticRouterIDFromSystemID(id);
    // ASSERT ends the test at the first miss instead of reporting up to 2000 of them.
    ASSERT_TRUE(IsSyntheticRouterID(rid)) << rid;
  }
  // The first address past the end of the /15, which covers only 198.18 and 198.19.
  EXPECT_FALSE(IsSyntheticRouterID("198.20.0.1"));
  // Contains the text "198.18." but not at the start, so a substring search in place of the prefix
  // test would fail here.
  EXPECT_FALSE(IsSyntheticRouterID("10.198.18.1"));
}

}  // namespace
}  // namespace lantix::topology
