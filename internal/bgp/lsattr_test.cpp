/*
 * Checks the accessors that read single values, SID lists and SID ranges out of a BGP-LS
 * attribute, which is a run of TLVs with a 2-byte type and a 2-byte length. Each test assembles
 * attribute bytes with the testwire helpers and compares what the accessors return. The cases fix
 * which value lengths are accepted, which of several TLVs of one type decides, and how much is
 * still returned when a TLV runs past the end.
 */
#include <gtest/gtest.h>

#include "internal/bgp/lsattr.h"
#include "internal/bgp/testwire.h"

namespace lantix::bgp {
namespace {

using namespace testwire;

TEST(LSAttr, SingleValues) {
  Bytes a = Cat({TLV(1024, Hex("c0")), TLV(1026, Hex("7231")), TLV(1027, Hex("490001")), TLV(1028, Hex("0a000001")),
                 TLV(1088, U32(5)), TLV(1089, Hex("4cbebc20")), TLV(1092, U32(20)), TLV(1095, Hex("000100")),
                 TLV(1152, Hex("80")), TLV(1155, U32(30)), TLV(1035, Hex("0001")), TLV(266, Hex("020a0108"))});
  EXPECT_EQ(LSNodeFlags(a), 0xc0);
  EXPECT_EQ(LSNodeName(a), "r1");
  EXPECT_EQ(LSISISArea(a), Hex("490001"));
  EXPECT_EQ(LSLocalIPv4RouterID(a), (std::array<uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_EQ(LSAdminGroup(a), 5u);
  EXPECT_EQ(LSMaxLinkBandwidth(a), 1e8f);
  EXPECT_EQ(LSTEMetric(a), 20u);
  // The IGP metric is big-endian over the bytes present: 00 01 00 gives 256.
  EXPECT_EQ(LSIGPMetric(a), 256u);
  EXPECT_EQ(LSIGPFlagDown(a), true);
  EXPECT_EQ(LSPrefixMetric(a), 30u);
  EXPECT_EQ(LSSRAlgorithms(a), Hex("0001"));
  EXPECT_EQ(LSNodeMSD(a), 8);  // pairs (2, 10), (1, 8)

  struct Case {
    const char* name;
    Bytes attr;
    bool found;
  };
  // The IGP metric has a variable width, but a 4-byte value gives no result rather than a
  // truncated number.
  const Case metric[] = {
      {"0 bytes", TLV(1095, {}), false},
      {"4 bytes", TLV(1095, U32(1)), false},
      {"1 byte", TLV(1095, Hex("07")), true},
  };
  for (const auto& c : metric) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LSIGPMetric(c.attr).has_value(), c.found);
  }
  // The first of two TE metric TLVs decides, though the second would fit.
  EXPECT_FALSE(LSTEMetric(Cat({TLV(1092, Hex("000001")), TLV(1092, U32(1))})));
  // Three bytes leave half a pair after (1, 2), and that voids the whole value.
  EXPECT_FALSE(LSNodeMSD(TLV(266, Hex("010203"))));
  EXPECT_FALSE(LSIGPFlagDown(TLV(1152, {})));
  EXPECT_EQ(LSIGPFlagDown(TLV(1152, Hex("40"))), false);
  EXPECT_FALSE(LSNodeName({}));
}

TEST(LSAttr, TruncationEndsTheSearch) {
  // 0x0403 is type 1027 and declares 16 bytes, but only 6 follow, including those of the 1095 TLV.
  Bytes a = Cat({TLV(1026, Hex("7231")), Hex("0403 0010 00"), TLV(1095, Hex("01"))});
  EXPECT_EQ(LSNodeName(a), "r1");
  EXPECT_FALSE(LSIGPMetric(a));  // placed after the truncated TLV
  EXPECT_FALSE(walkLinkStateAttr(a));
  auto ok = walkLinkStateAttr(Cat({TLV(1026, Hex("7231")), TLV(1095, Hex("01"))}));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  // The reference holds type, value offset and length: 6 bytes of the first TLV plus a 4-byte
  // header put the value at 10.
  EXPECT_EQ((*ok)[1], (LinkStateTLVRef{1095, 10, 1}));
  EXPECT_TRUE(walkLinkStateAttr({})->empty());
}

TEST(LSAttr, SIDLists) {
  Bytes a = Cat({
      TLV(1099, Hex("30 0a 0000 0003e8")),    // 7 bytes: label 1000 even with the V/L flags clear
      TLV(1099, Hex("00 01 0000 00000010 ff")),  // 9 bytes: skipped
      TLV(1099, Hex("00 02 0000 00000011")),  // 8 bytes: index 17
      TLV(1100, Hex("00 05 0000 0a0000020000 000064")),  // IS-IS LAN label (13)
      TLV(1100, Hex("00 05 0000 0a0000020000 00000065")),  // IS-IS LAN index (14)
      TLV(1158, Hex("40 00 0000 00000064")),
      TLV(1158, Hex("40 01 0000 0003e9")),
  });
  auto adj = LSAdjacencySIDs(a);
  ASSERT_EQ(adj.size(), 2u);
  EXPECT_EQ(adj[0], (LSAdjSID{0x30, 10, 1000, {}}));
  EXPECT_EQ(adj[1].SID, 17u);
  auto lan = LSLANAdjacencySIDs(a, 2);
  ASSERT_EQ(lan.size(), 2u);
  EXPECT_EQ(lan[0].NeighborID, Hex("0a0000020000"));
  EXPECT_EQ(lan[0].SID, 100u);
  EXPECT_EQ(lan[1].SID, 101u);
  // The entries above carry 6-byte neighbours and are 13 or 14 bytes long, so none fits protocol
  // 3.
  auto lan_ospf = LSLANAdjacencySIDs(a, 3);  // a 4-byte neighbour: 11 or 12 bytes only
  EXPECT_TRUE(lan_ospf.empty());
  EXPECT_EQ(LSLANAdjacencySIDs(TLV(1100, Hex("00 05 0000 0a000002 00000065")), 3).size(), 1u);
  auto pfx = LSPrefixSIDs(a);
  ASSERT_EQ(pfx.size(), 2u);
  EXPECT_EQ(pfx[0], (LSPrefixSIDInfo{0x40, 0, 100}));
  EXPECT_EQ(pfx[1], (LSPrefixSIDInfo{0x40, 1, 1001}));
  // Entries collected before a truncated TLV still count.
  EXPECT_EQ(LSPrefixSIDs(Cat({TLV(1158, Hex("40 00 0000 00000064")), Hex("0486 0020")})).size(), 1u);
}

TEST(LSAttr, SRRanges) {
  auto range = [](uint32_t size, const Bytes& sub) { return Cat({Hex("00"), U16(size >> 8), {uint8_t(size)}, sub}); };
  // Flags, reserved, then (3-byte range, sub-TLV 1161) entries.
  Bytes two = Cat({Hex("c000"), Hex("001f40"), TLV(1161, Hex("003e80")), Hex("000064"), TLV(1161, U32(5000))});
  // 0x001f40 is a size of 8000 with start 0x003e80 = 16000; the second entry has size 100 and a
  // 4-byte start of 5000. The expected pairs list the start first.
  auto r = LSSRCapabilities(TLV(1034, two));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Flags, 0xc0);
  EXPECT_EQ(r->Ranges, (std::vector<LSSIDRange>{{16000, 8000}, {5000, 100}}));
  EXPECT_TRUE(LSSRLocalBlock(TLV(1036, Cat({Hex("0000"), Hex("0003e8"), TLV(1161, Hex("003a98"))}))));
  (void)range;

  struct Case {
    const char* name;
    Bytes value;
  };
  // One bad entry rejects the whole TLV: in the first case the valid leading range is not returned
  // either. 0x0489 is type 1161, so "short entry" stops before the length field.
  const Case bad[] = {
      {"second sub-TLV of 5", Cat({Hex("0000"), Hex("001f40"), TLV(1161, Hex("003e80")), Hex("000064"), TLV(1161, Bytes(5))})},
      {"other sub-TLV", Cat({Hex("0000"), Hex("001f40"), TLV(1162, Hex("003e80"))})},
      {"short entry", Cat({Hex("0000"), Hex("001f40 0489")})},
      {"value past end", Cat({Hex("0000"), Hex("001f40 0489 0004 0000")})},
      {"no entry", Hex("0000")},
      {"one byte", Hex("00")},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(LSSRCapabilities(TLV(1034, c.value)));
  }
}

}  // namespace
}  // namespace lantix::bgp
