/*
 * Exercises the SR Policy and SRv6 decoders on objects built byte by byte. Small builders wrap
 * descriptors and sub-TLVs into NLRI bytes, Parse turns those into a LinkStateNLRI, and the tests
 * pass that with an attribute to DecodeLSPolicy or DecodeLSSRv6. Table cases compare exact error
 * texts, so rewording a message in the decoder means changing it here too. The remaining tests
 * check decoded fields and parse the JSON output back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/bgp/lsdecode.h"
#include "internal/bgp/testwire.h"

namespace lantix::bgp {
namespace {

using namespace testwire;

// Expects exactly one NLRI without an error. The EXPECT checks do not stop the function, so at(0)
// is what ends the test, by throwing, when the list is empty.
LinkStateNLRI Parse(const Bytes& b) {
  auto r = ParseLinkStateNLRI(b, false);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.NLRI.size(), 1u);
  return r.NLRI.at(0);
}
// Wraps descriptors in an NLRI: the protocol byte, an 8-byte identifier of zeros, then d.
Bytes NLRI(uint16_t type, uint8_t proto, const Bytes& d) { return TLV(type, Cat({{proto}, Bytes(8), d})); }
// Local node descriptor (256) with a single sub-TLV 515, enough for the node, link, prefix and SID
// objects below.
const Bytes kLocal = TLV(256, TLV(515, Hex("0a000001")));

LinkStateNLRI Policy() {
  Bytes cand = TLV(554, Cat({Hex("0a000000"), Hex("0a000009"), U32(100), U32(65000), Hex("0a000007"), U32(1)}));
  return Parse(NLRI(5, 9, Cat({TLV(256, TLV(1028, Hex("c0000201"))), cand})));
}
// Puts the 12-byte list header in front of the segments: flags 1, MTID 5, algorithm 0 and weight
// 10.
Bytes SegList(const Bytes& segs) { return TLV(1205, Cat({Hex("0001 0000 0005 00 00"), U32(10), segs})); }

TEST(LSPolicy, Decode) {
  // A missing attribute is no error: the identity comes back with no state and no lists.
  auto none = DecodeLSPolicy(Policy(), std::nullopt);
  ASSERT_TRUE(none.Policy);
  EXPECT_FALSE(none.Err);
  EXPECT_FALSE(none.Policy->State);
  EXPECT_TRUE(none.Policy->SegmentLists.empty());
  // An empty list must appear in the JSON as [] and not as null or a missing key.
  EXPECT_EQ(nlohmann::json::parse(none.Policy->JSON())["segment_lists"], nlohmann::json::array());

  // Covers padding, a repeated name, control characters, three kinds of segment, an empty list and
  // an unknown type in one attribute, so that the order of the notes can be checked as well.
  Bytes attr = Cat({TLV(1202, Hex("07 00 0003 00000064")), TLV(1203, Hex("61626364000000")),
                    TLV(1203, Hex("7a7a")), TLV(1213, Hex("61 07 62 00 63")),
                    SegList(Cat({TLV(1206, Hex("01 00 8000 00010140 00")),
                                 TLV(1206, Hex("02 00 0000 20010db8000000000000000000000001 00")),
                                 TLV(1206, Hex("05 00 8001"))})),
                    SegList({}), TLV(1300, Hex("00"))});
  auto r = DecodeLSPolicy(Policy(), attr);
  ASSERT_TRUE(r.Policy);
  ASSERT_FALSE(r.Err) << r.Err->message();
  const auto& p = *r.Policy;
  EXPECT_EQ(p.State, (LSPolicyState{7, 3, 100}));
  // The NUL padding is gone, and the later 1203 TLV "zz" did not replace the first name.
  EXPECT_EQ(p.CandidateName, "abcd");
  // 0x07 and the inner 0x00 each become U+FFFD; the NUL is not trailing, so it is not trimmed. The
  // literal is split because "\xBDb" would be read as one longer hex escape.
  EXPECT_EQ(p.PolicyName, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  ASSERT_EQ(p.SegmentLists.size(), 2u);
  const auto& segs = p.SegmentLists[0].Segments;
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(p.SegmentLists[0].Weight, 10u);
  EXPECT_EQ(p.SegmentLists[0].MTID, 5u);
  // 0x00010140 >> 12 = 16; the lower 12 bits are not part of the label.
  EXPECT_EQ(segs[0].Label, 16u);
  EXPECT_TRUE(segs[0].SIDPresent);
  EXPECT_EQ(segs[1].EncodedSID, "2001:db8::1");
  // Flags 0x8001: the top bit marks the SID as present, and bit 0 is reserved and causes the last
  // note.
  EXPECT_TRUE(segs[2].SIDPresent);
  EXPECT_TRUE(p.SegmentLists[1].Segments.empty());
  EXPECT_EQ(p.UnconsumedTLVs, (std::vector<uint16_t>{1300}));
  // Compares the whole list in order. The name TLV precedes the segment lists, and the note on the
  // segment type is added before the one on its flags.
  EXPECT_EQ(p.Notes, (std::vector<std::string>{
                         "Trailing NUL padding removed from displayed name; raw bytes retained.",
                         "Segment type 5 retained without interpretation.",
                         "Segment carries reserved flag bits; encoded SID is not an installation claim."}));
  EXPECT_EQ(p.AttributesRaw, attr);
  auto j = nlohmann::json::parse(p.JSON());
  EXPECT_EQ(j["headend_ipv4"], "192.0.2.1");
  EXPECT_EQ(j["segment_lists"][0]["segments"][0]["label"], 16);
  // An SRv6 segment has no label, and the key must then be absent rather than 0.
  EXPECT_FALSE(j["segment_lists"][0]["segments"][1].contains("label"));
}

TEST(LSPolicy, Errors) {
  struct Case {
    const char* name;
    Bytes attr;
    const char* err;
    // Whether State was already filled in when the error occurred.
    bool state_set;
  };
  // Lengths sit one byte under the limit where there is one: 11 of 12 for a list, 3 of 4 for a
  // segment, 8 of 9 for MPLS and 20 of 21 for SRv6. In "truncated attribute", 0x04b2 is type 1202
  // with 8 bytes declared and one present; the walk fails before any TLV is decoded, so no state
  // is set.
  const Case cases[] = {
      {"second state of 7", Cat({TLV(1202, Hex("07 00 0003 00000064")), TLV(1202, Bytes(7))}),
       "invalid candidate state length", true},
      {"truncated attribute", Hex("04b2 0008 00"), "truncated policy attributes", false},
      {"short list", TLV(1205, Bytes(11)), "truncated segment list", false},
      {"bad sub-TLVs", TLV(1205, Cat({Bytes(12), Hex("04b6 0009")})), "truncated segment sub-TLV", false},
      {"short segment", SegList(TLV(1206, Hex("010000"))), "truncated segment", false},
      {"MPLS of 8", SegList(TLV(1206, Hex("01 00 0000 00010140"))), "truncated MPLS segment", false},
      {"SRv6 of 20", SegList(TLV(1206, Cat({Hex("02 00 0000"), Bytes(16)}))), "truncated SRv6 segment", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeLSPolicy(Policy(), c.attr);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message(), c.err);
    ASSERT_TRUE(r.Policy);  // the identity is returned with the error
    EXPECT_EQ(r.Policy->State.has_value(), c.state_set);
  }
  // A node NLRI has no policy identity, and this is the one failure that returns no Policy at all.
  auto not_policy = DecodeLSPolicy(Parse(NLRI(1, 3, kLocal)), std::nullopt);
  EXPECT_FALSE(not_policy.Policy);
  EXPECT_EQ(not_policy.Err->message(), "SR policy requires type 5 / protocol 9");
}

// Builds an End.X TLV: behavior 5, zero flags, algorithm and weight, a reserved byte, nbr bytes of
// 0x0a as neighbour ID, the SID 2001:db8::5 and then the sub-TLVs. nbr must suit the type: 0 for
// 1106, 6 for 1107, 4 for 1108.
Bytes EndX(uint16_t type, size_t nbr, const Bytes& subs = {}) {
  return TLV(type, Cat({Hex("0005 00 00 00 00"), Bytes(nbr, 0x0a), Hex("20010db8000000000000000000000005"), subs}));
}

TEST(LSSRv6, Decode) {
  const Bytes sid = TLV(518, Hex("20010db8000000000000000000000001"));
  struct Case {
    const char* name;
    Bytes nlri;
    // nullopt means no attribute and Bytes{} an empty one; for a SID the first succeeds and the
    // second fails.
    std::optional<Bytes> attr;
    const char* err;   // nullptr: success
    bool record;       // a record comes back
  };
  // The MSD value 01 08 01 09 holds the pairs (1, 8) and (1, 9), so type 1 repeats. An OSPFv3 LAN
  // End.X needs 4 + 22 = 26 bytes, so 25 fails. Structure 20 10 40 18 adds up to 32 + 16 + 64 + 24
  // = 136, above the 128 bits of a SID. Two End.X TLVs are accepted where two 267 TLVs are not,
  // since adjacencies may repeat.
  const Case cases[] = {
      {"node with only algorithms", NLRI(1, 2, kLocal), TLV(1035, Hex("00")), nullptr, false},
      {"node with capabilities", NLRI(1, 2, kLocal), Cat({TLV(1035, Hex("0001")), TLV(1038, Hex("40000000"))}), nullptr, true},
      {"capability of 3", NLRI(1, 2, kLocal), TLV(1038, Hex("400000")), "invalid SRv6 capability length", false},
      {"link with two End.X", NLRI(2, 2, kLocal), Cat({EndX(1106, 0), EndX(1106, 0)}), nullptr, true},
      {"link with two 267", NLRI(2, 2, kLocal), Cat({TLV(267, Hex("0108")), TLV(267, Hex("0108"))}),
       "duplicate SRv6 attribute 267", false},
      {"MSD odd", NLRI(2, 2, kLocal), TLV(267, Hex("01")), "invalid SRv6 MSD length", false},
      {"MSD type repeats", NLRI(2, 2, kLocal), TLV(267, Hex("01080109")), "duplicate SRv6 MSD type", false},
      {"IS-IS LAN End.X on OSPFv3", NLRI(2, 6, kLocal), EndX(1107, 6), "SRv6 LAN protocol mismatch", false},
      {"OSPFv3 LAN End.X of 25", NLRI(2, 6, kLocal), TLV(1108, Bytes(25)), "invalid SRv6 adjacency length", false},
      {"OSPFv3 LAN End.X", NLRI(2, 6, kLocal), EndX(1108, 4), nullptr, true},
      {"End.X with two structures", NLRI(2, 2, kLocal), EndX(1106, 0, Cat({TLV(1252, Hex("20101000")), TLV(1252, Hex("20101000"))})),
       "duplicate SRv6 structure", false},
      {"truncated TLV", NLRI(2, 2, kLocal), Hex("0453 0010 00"), "SRv6 TLV 1107 truncated", false},
      {"short header", NLRI(2, 2, kLocal), Hex("0453"), "SRv6 TLV header truncated", false},
      {"SID of BGP without peer", NLRI(6, 7, Cat({kLocal, sid})), TLV(1250, Hex("0030 00 00")),
       "SRv6 EPE peer context missing", false},
      {"SID without attribute", NLRI(6, 7, Cat({kLocal, sid})), std::nullopt, nullptr, true},
      {"SID with empty attribute", NLRI(6, 2, Cat({kLocal, sid})), Bytes{}, "SRv6 endpoint behavior missing", false},
      {"SID structure sum 136", NLRI(6, 2, Cat({kLocal, sid})), Cat({TLV(1250, Hex("0030 00 00")), TLV(1252, Hex("20104018"))}),
       "invalid SRv6 SID structure", false},
      {"prefix locator short", NLRI(4, 2, Cat({kLocal, TLV(265, Hex("40 20010db800000000"))})), TLV(1162, Bytes(7)),
       "invalid SRv6 locator length", false},
      {"prefix flags of 2", NLRI(4, 2, Cat({kLocal, TLV(265, Hex("40 20010db800000000"))})), TLV(1170, Hex("0000")),
       "invalid prefix flags length", false},
      {"link TLVs on a node are skipped", NLRI(1, 2, kLocal), EndX(1106, 0), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = Parse(c.nlri);
    ASSERT_FALSE(n.Malformed);
    std::optional<std::span<const uint8_t>> attr;
    // The span points into c.attr, which outlives the call. Assigning it only when set keeps
    // "absent" and "empty" apart.
    if (c.attr) attr = std::span<const uint8_t>(*c.attr);
    auto r = DecodeLSSRv6(n, attr);
    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->has_value(), c.record);
  }
}

TEST(LSSRv6, Records) {
  auto link = Parse(NLRI(2, 2, kLocal));
  // The End.X carries a structure and an unknown sub-TLV 9; the first must be decoded and the
  // second kept as an extension.
  Bytes attr = Cat({TLV(267, Hex("0108")), EndX(1107, 6, Cat({TLV(1252, Hex("20101000")), TLV(9, Hex("aa"))}))});
  auto r = DecodeLSSRv6(link, std::span<const uint8_t>(attr));
  ASSERT_TRUE(r.has_value() && r->has_value());
  const auto& s = **r;
  EXPECT_EQ(s.LinkMSD, (std::map<std::string, uint8_t>{{"1", 8}}));
  ASSERT_EQ(s.Adjacencies.size(), 1u);
  EXPECT_TRUE(s.Adjacencies[0].LAN);
  EXPECT_EQ(s.Adjacencies[0].NeighborID, Bytes(6, 0x0a));
  EXPECT_EQ(s.Adjacencies[0].SID, "2001:db8::5");
  EXPECT_EQ(s.Adjacencies[0].Behavior, 5);
  // 0x20, 0x10, 0x10, 0x00 are the four lengths in order, 64 bits in total.
  EXPECT_EQ(s.Adjacencies[0].Structure, (LSSRv6Structure{32, 16, 16, 0}));
  EXPECT_EQ(s.Adjacencies[0].Extensions, (std::vector<LinkStateTLV>{{9, Hex("aa")}}));
  EXPECT_EQ(s.Raw, attr);
  auto j = nlohmann::json::parse(s.JSON());
  EXPECT_EQ(j["link_msd"]["1"], 8);
  EXPECT_EQ(j["adjacencies"][0]["extensions"][0]["Type"], 9);
  // Base64 of the single byte 0xaa.
  EXPECT_EQ(j["adjacencies"][0]["extensions"][0]["Value"], "qg==");
  EXPECT_TRUE(j["adjacencies"][0]["lan"]);

  const Bytes sid = TLV(518, Hex("20010db8000000000000000000000001"));
  auto epe = Parse(NLRI(6, 7, Cat({kLocal, sid})));
  // Two peers are allowed because 1251 may repeat. 0xfde9 is AS 65001 and 0xfdea is 65002.
  Bytes epe_attr = Cat({TLV(1250, Hex("0030 01 00")), TLV(1251, Hex("00 01 0000 0000fde9 0a000002")),
                        TLV(1251, Hex("00 02 0000 0000fdea 0a000003")), TLV(1252, Hex("20101000"))});
  auto e = DecodeLSSRv6(epe, std::span<const uint8_t>(epe_attr));
  ASSERT_TRUE(e.has_value() && e->has_value()) << (e ? "" : e.error().message());
  EXPECT_EQ((*e)->EndSID->SID, "2001:db8::1");
  EXPECT_EQ((*e)->EndSID->Behavior, 0x30);
  EXPECT_EQ((*e)->EndSID->Flags, 1);
  EXPECT_EQ((*e)->Peers.size(), 2u);
  EXPECT_EQ((*e)->Peers[1].RouterID, "10.0.0.3");
  EXPECT_EQ((*e)->Peers[1].ASN, 65002u);

  // The same protocol 7 NLRI succeeds without behavior or peer when no attribute was given, and
  // the record then has no raw bytes to print.
  auto bare = DecodeLSSRv6(epe, std::nullopt);
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_EQ((*bare)->EndSID->SID, "2001:db8::1");
  EXPECT_TRUE((*bare)->Raw.empty());
  EXPECT_FALSE(nlohmann::json::parse((*bare)->JSON()).contains("raw"));
}

}  // namespace
}  // namespace lantix::bgp
