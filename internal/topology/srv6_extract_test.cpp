/*
 * Feeds hand-built TLV lists to extractSRv6 and checks the record it returns, either field by
 * field or as JSON text. The fixture helpers encode the TLVs, so the decoders run as well and
 * malformed input can be given as raw bytes. The tests take up capabilities, locators and End.X
 * SIDs in the order in which the extraction depends on them, and the last one shuffles a mixed
 * list. Most also check the count of dropped advertisements, which tells a SID or locator that was
 * rejected from one that was never considered.
 */
#include "internal/topology/srv6_extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "internal/bus/json.h"
#include "internal/topology/isis_extract_fixtures_test_support.h"

namespace lantix::topology {
namespace {

using namespace isisfix;

constexpr uint16_t kEndX = 5;  // End.X behaviour

// Comparing the encoded text covers every encoded field at once, including key order and keys that
// are left out.
std::string JSON(const bus::SRv6DeviceEvent& ev) { return bus::EncodeJSON(ev); }

// The input holds ordinary IS-IS data, among it a Router Capability with SR-MPLS content, so empty
// lists here mean that the data was passed over, not that there was none.
TEST(ExtractSRv6, NodeWithoutSRv6GivesEmptyListsAndNoEndSIDs) {
  std::vector<isis::TLV> tlvs = {Hostname("r1"), TERouterID("10.0.0.1"),
                                 RouterCapability(0x0A000001, SRCapability(0xC0, {SRGBRange(8000, 16000)})),
                                 TLV22({ISNeighbor("0000.0000.0002", 0, 10)})};
  auto ev = extractSRv6(tlvs);
  EXPECT_EQ(JSON(ev), R"({"capabilities":[],"locators":[],"adjacencies":[],"invalid_advertisements":0})");
  // No TLVs at all must give the same record, with the lists present and empty.
  EXPECT_EQ(JSON(extractSRv6({})), JSON(ev));
}

// The algorithms go in as 128, 0, 1 and must come out ascending. The MSD bytes are pairs of type
// and value: 41 with 6, 1 with 10, 44 with 3.
TEST(ExtractSRv6, Capabilities) {
  // SR-MPLS data without the SRv6 sub-TLV adds nothing; two TLVs with it give two.
  std::vector<isis::TLV> tlvs = {
      RouterCapability(0x0A000001, SRCapability(0xC0, {SRGBRange(8000, 16000)})),
      RouterCapability(0x0A000001, Cat({SRv6Capabilities(0x4000), SRAlgorithms({128, 0, 1}),
                                        NodeMSD({41, 6, 1, 10, 44, 3})})),
      RouterCapability(0xC0A80101, SRv6Capabilities(0)),
      T(242, {1, 2, 3}),  // too short to decode: counted
  };
  auto ev = extractSRv6(tlvs);
  // ASSERT, because the elements are indexed below and a shorter list would be read out of bounds.
  ASSERT_EQ(ev.Capabilities->size(), 2u);
  EXPECT_EQ(ev.InvalidAdvertisements, 1);
  // Sorted by JSON text: "10.0.0.1" before "192.168.1.1".
  const auto& a = (*ev.Capabilities)[0];
  EXPECT_EQ(a.RouterID, "10.0.0.1");
  EXPECT_EQ(a.Flags, 0x4000);
  EXPECT_EQ(*a.Algorithms, (std::vector<int>{0, 1, 128}));
  EXPECT_EQ(*a.MSDs, (std::map<std::string, uint8_t>{{"41", 6}, {"44", 3}}));  // type 1 is SR-MPLS
  const auto& b = (*ev.Capabilities)[1];
  EXPECT_EQ(b.RouterID, "192.168.1.1");
  // A capability without algorithms or MSDs still has both containers, only empty.
  EXPECT_TRUE(b.Algorithms->empty());
  EXPECT_TRUE(b.MSDs->empty());
}

// In the second case the key of MTID 0 and 2001:db8:1::/48 carries algorithms 0 and 128, so both
// its locators go and count 2, while 2001:db8:2::/48 stays. In the last case the good locator
// inside the broken TLV is lost too, yet the count rises by just 1.
TEST(ExtractSRv6, LocatorsConflictsAndRepeats) {
  struct Case {
    const char* name;
    std::vector<isis::TLV> tlvs;
    std::vector<std::string> prefixes;  // locators kept, in sorted order
    int invalid;
  };
  const Case cases[] = {
      {"one algorithm twice is kept twice",
       {LocatorTLV(0, {Locator(10, 0, 0, "2001:db8:1::/48")}), LocatorTLV(0, {Locator(10, 0, 0, "2001:db8:1::/48")})},
       {"2001:db8:1::/48", "2001:db8:1::/48"},
       0},
      {"two algorithms drop every locator of the key",
       {LocatorTLV(0, {Locator(10, 0, 0, "2001:db8:1::/48"), Locator(10, 0, 128, "2001:db8:1::/48"),
                       Locator(10, 0, 0, "2001:db8:2::/48")})},
       {"2001:db8:2::/48"},
       2},
      {"another MTID is another key",
       {LocatorTLV(0, {Locator(10, 0, 0, "2001:db8:1::/48")}), LocatorTLV(2, {Locator(10, 0, 128, "2001:db8:1::/48")})},
       {"2001:db8:1::/48", "2001:db8:1::/48"},
       0},
      {"an undecodable TLV counts once and loses all its locators",
       {T(27, Cat({U16(0), Locator(10, 0, 0, "2001:db8:1::/48"), U32(1)})),
        LocatorTLV(0, {Locator(10, 0, 0, "2001:db8:3::/48")})},
       {"2001:db8:3::/48"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = extractSRv6(c.tlvs);
    // Only prefixes are compared, so repeated entries show up as repeated text.
    std::vector<std::string> got;
    for (const auto& l : *ev.Locators) got.push_back(l.Prefix);
    EXPECT_EQ(got, c.prefixes);
    EXPECT_EQ(ev.InvalidAdvertisements, c.invalid);
  }
}

TEST(ExtractSRv6, LocatorFieldsAndEndSIDs) {
  // The End SID ending in ::20 is encoded before the one ending in ::10, so the order expected
  // below proves that the list is sorted. Only ::10 carries a structure, which lets the two JSON
  // texts check the key both present and left out.
  auto tlv = LocatorTLV(2, {Locator(20, 0x80, 0, "2001:db8:0:1::/64",
                                    Cat({PrefixAttrFlags(0x40), EndSID(0, 2, "2001:db8:0:1::20"),
                                         EndSID(0, 1, "2001:db8:0:1::10", Structure(32, 16, 16, 0))}))});
  auto ev = extractSRv6(std::vector<isis::TLV>{tlv});
  ASSERT_EQ(ev.Locators->size(), 1u);
  const auto& l = (*ev.Locators)[0];
  EXPECT_EQ(l.Prefix, "2001:db8:0:1::/64");
  EXPECT_EQ(l.MTID, 2);
  EXPECT_EQ(l.Metric, 20u);
  EXPECT_EQ(l.Flags, 0x80);
  EXPECT_EQ(l.PrefixFlags, std::optional<uint8_t>(0x40));
  ASSERT_EQ(l.EndSIDs->size(), 2u);
  EXPECT_EQ(bus::EncodeJSON((*l.EndSIDs)[0]),
            R"({"sid":"2001:db8:0:1::10","behavior":1,"flags":0,"structure":{"locator_block":32,"locator_node":16,"function":16,"argument":0}})");
  EXPECT_EQ(bus::EncodeJSON((*l.EndSIDs)[1]), R"({"sid":"2001:db8:0:1::20","behavior":2,"flags":0})");
  // Without prefix attribute flags the key is left out.
  auto plain = extractSRv6(std::vector<isis::TLV>{LocatorTLV(0, {Locator(1, 0, 0, "2001:db8::/32")})});
  EXPECT_FALSE((*plain.Locators)[0].PrefixFlags.has_value());
  EXPECT_TRUE((*plain.Locators)[0].EndSIDs->empty());
}

// Each case changes one condition of the match: algorithm, address, topology, conflict or TLV
// order. In the conflict case the count is 3: two locators dropped for their algorithms, plus the
// End.X SID that then has no locator to lie in. TLV 222 with MTID 0 counts 0, because its entries
// are skipped before any matching.
TEST(ExtractSRv6, EndXMatching) {
  // One locator in the standard topology and one in MTID 2, shared by the cases below.
  const auto loc0 = LocatorTLV(0, {Locator(10, 0, 0, "2001:db8:1::/48")});
  const auto loc2 = LocatorTLV(2, {Locator(10, 0, 0, "2001:db8:2::/48")});
  struct Case {
    const char* name;
    std::vector<isis::TLV> tlvs;
    std::vector<std::string> sids;  // adjacencies kept
    // Runs parallel to `sids`: the topology of each adjacency kept.
    std::vector<uint16_t> mtids;
    int invalid;
  };
  const Case cases[] = {
      {"inside a locator of the same algorithm",
       {loc0, TLV22({ISNeighbor("0000.0000.0002", 0, 10, EndX(0, 0, 0, kEndX, "2001:db8:1::a"))})},
       {"2001:db8:1::a"}, {0}, 0},
      {"algorithm 128 inside a locator of algorithm 0",
       {loc0, TLV22({ISNeighbor("0000.0000.0002", 0, 10, EndX(0, 128, 0, kEndX, "2001:db8:1::a"))})}, {}, {}, 1},
      {"outside every locator",
       {loc0, TLV22({ISNeighbor("0000.0000.0002", 0, 10, EndX(0, 0, 0, kEndX, "2001:db8:9::a"))})}, {}, {}, 1},
      {"locator of MTID 2 from TLV 22 (MTID 0)",
       {loc2, TLV22({ISNeighbor("0000.0000.0002", 0, 10, EndX(0, 0, 0, kEndX, "2001:db8:2::a"))})}, {}, {}, 1},
      {"locator of MTID 2 from a TLV 222 entry of MTID 2",
       {loc2, TLV222(2, {ISNeighbor("0000.0000.0002", 0, 10, EndX(0, 0, 0, kEndX, "2001:db8:2::a"))})},
       {"2001:db8:2::a"}, {2}, 0},
      {"TLV 222 of MTID 0 contributes nothing",
       {loc0, TLV222(0, {ISNeighbor("0000.0000.0002", 0, 10, EndX(0, 0, 0, kEndX, "2001:db8:1::a"))})}, {}, {}, 0},
      {"a conflicting locator matches nothing",
       {loc0, LocatorTLV(0, {Locator(10, 0, 128, "2001:db8:1::/48")}),
        TLV22({ISNeighbor("0000.0000.0002", 0, 10, EndX(0, 0, 0, kEndX, "2001:db8:1::a"))})},
       {}, {}, 3},
      {"End.X SIDs come after the locators whatever the TLV order",
       {TLV22({ISNeighbor("0000.0000.0002", 0, 10, EndX(0, 0, 0, kEndX, "2001:db8:1::a"))}), loc0},
       {"2001:db8:1::a"}, {0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = extractSRv6(c.tlvs);
    std::vector<std::string> sids;
    std::vector<uint16_t> mtids;
    // The comma joins both calls into the single statement of the loop body, which keeps the two
    // lists in step.
    for (const auto& a : *ev.Adjacencies) sids.push_back(a.SID), mtids.push_back(a.MTID);
    EXPECT_EQ(sids, c.sids);
    EXPECT_EQ(mtids, c.mtids);
    EXPECT_EQ(ev.InvalidAdvertisements, c.invalid);
  }
}

// The point-to-point entry yields local identifier 9, from the last sub-TLV of the right length,
// and the entry's own neighbour. The LAN entry's neighbour is 0000.0000.0005, but its SID names
// 0000.0000.0007, and that is the one expected.
TEST(ExtractSRv6, AdjacencyFields) {
  const auto loc = LocatorTLV(0, {Locator(10, 0, 0, "2001:db8:1::/48")});
  // Two 8-byte link-ID sub-TLVs: the second wins; one of another length is ignored.
  auto p2p = ISNeighbor("0000.0000.0002", 0, 10,
                        Cat({LinkIDs(7, 70), Sub(4, {0, 0, 0, 1}), LinkIDs(9, 90),
                             EndX(0x20, 0, 3, kEndX, "2001:db8:1::b", Structure(32, 16, 16, 0))}));
  // There are no link identifiers in this entry, so "local_interface_id" must be missing from its
  // JSON rather than be 0 or taken over from the entry before.
  auto lan = ISNeighbor("0000.0000.0005", 1, 10, LANEndX("0000.0000.0007", 0, 0, 4, kEndX, "2001:db8:1::c"));
  auto ev = extractSRv6(std::vector<isis::TLV>{loc, TLV22({p2p, lan})});
  ASSERT_EQ(ev.Adjacencies->size(), 2u);
  EXPECT_EQ(bus::EncodeJSON((*ev.Adjacencies)[0]),
            R"({"sid":"2001:db8:1::b","behavior":5,"flags":32,"structure":{"locator_block":32,"locator_node":16,"function":16,"argument":0},)"
            R"("neighbor_id":"0000.0000.0002","local_interface_id":9,"mtid":0,"algorithm":0,"weight":3,"lan":false})");
  EXPECT_EQ(bus::EncodeJSON((*ev.Adjacencies)[1]),
            R"({"sid":"2001:db8:1::c","behavior":5,"flags":0,"neighbor_id":"0000.0000.0007","mtid":0,"algorithm":0,"weight":4,"lan":true})");
}

// Each list of the record gets at least two entries, spread over several TLVs where possible, so a
// missing sort would show. Some shuffles can also put reachability TLVs ahead of the locators that
// their SIDs need.
TEST(ExtractSRv6, ResultDoesNotDependOnTLVOrder) {
  std::vector<isis::TLV> tlvs = {
      RouterCapability(0x0A000001, SRv6Capabilities(1)),
      RouterCapability(0x0A000002, SRv6Capabilities(2)),
      LocatorTLV(0, {Locator(10, 0, 0, "2001:db8:1::/48", EndSID(0, 1, "2001:db8:1::1")),
                     Locator(10, 0, 0, "2001:db8:2::/48")}),
      LocatorTLV(0, {Locator(10, 0, 0, "2001:db8:3::/48")}),
      TLV22({ISNeighbor("0000.0000.0002", 0, 10, EndX(0, 0, 0, kEndX, "2001:db8:1::a")),
             ISNeighbor("0000.0000.0003", 0, 10, EndX(0, 0, 0, kEndX, "2001:db8:2::a"))}),
      TLV22({ISNeighbor("0000.0000.0004", 0, 10, EndX(0, 0, 0, kEndX, "2001:db8:3::a"))}),
  };
  const std::string want = JSON(extractSRv6(tlvs));
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    // Each round shuffles the order left by the previous one; `want` stays the record of the
    // original order.
    std::shuffle(tlvs.begin(), tlvs.end(), rng);
    EXPECT_EQ(JSON(extractSRv6(tlvs)), want);
  }
}

}  // namespace
}  // namespace lantix::topology
