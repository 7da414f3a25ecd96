/*
 * Builds BGP-LS NLRI bytes by hand and checks what ParseLinkStateNLRI and the accessors make of
 * them. Small builders nest TLVs into whole NLRI; cases about a single NLRI go through One, which
 * expects exactly one result and no framing error, and then look at its flags, descriptors or
 * decoded values. Two kinds of failure are kept apart: a framing fault comes back in Err, while a
 * bad body leaves Err unset and only marks its own NLRI. The shared local and remote node
 * descriptors keep each case down to the part under test.
 */
#include <gtest/gtest.h>

#include "internal/base/ipaddr.h"
#include "internal/bgp/linkstate.h"
#include "internal/bgp/testwire.h"

namespace lantix::bgp {
namespace {

using namespace testwire;

// One NLRI: type, length, protocol, identifier, descriptors.
Bytes NLRI(uint16_t type, uint8_t proto, const Bytes& descriptors, uint64_t id = 0) {
  // The 64-bit identifier goes out as two big-endian words, high half first: 0x0102030405060708
  // becomes 0x01020304, then 0x05060708. With the protocol byte this makes a fixed 9-byte start
  // before the descriptors.
  Bytes body = Cat({{proto}, U32(static_cast<uint32_t>(id >> 32)), U32(static_cast<uint32_t>(id)), descriptors});
  return TLV(type, body);
}
const Bytes kLocal = TLV(256, Cat({TLV(512, U32(65000)), TLV(514, U32(0)), TLV(515, Hex("0a000001"))}));
const Bytes kRemote = TLV(257, Cat({TLV(512, U32(65000)), TLV(515, Hex("0a000002"))}));

LinkStateNLRI One(const Bytes& b, bool add_path = false) {
  auto r = ParseLinkStateNLRI(b, add_path);
  // The message is streamed only when the expectation fails, which is when Err holds a value to
  // dereference.
  EXPECT_FALSE(r.Err) << r.Err->message();
  EXPECT_EQ(r.NLRI.size(), 1u);
  // EXPECT does not stop the test, so an empty parse yields a default NLRI instead of indexing an
  // empty vector.
  return r.NLRI.empty() ? LinkStateNLRI{} : r.NLRI[0];
}

TEST(LinkState, Framing) {
  EXPECT_TRUE(ParseLinkStateNLRI({}, false).NLRI.empty());
  struct Case {
    const char* name;
    Bytes field;
    bool add_path;
    size_t read;
    const char* err;
  };
  // The offsets count from the start of the field, path ids included. In the first case the path
  // id takes 4 bytes and the NLRI 41 (4 header, 9 fixed, 28 for kLocal), so the cut path id starts
  // at 45. The third case announces 0x0010 = 16 bytes after its 4-byte header and supplies 3.
  const Case cases[] = {
      {"path id cut after one NLRI", Cat({U32(1), NLRI(1, 3, kLocal), Hex("000000")}), true, 1,
       "link-state NLRI path-id truncated at offset 45"},
      {"header cut", Hex("000100"), false, 0, "link-state NLRI header truncated at offset 0"},
      {"body cut", Hex("0002 0010 03 0000"), false, 0, "link-state NLRI type 2 body truncated: need 16 bytes at offset 4, have 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseLinkStateNLRI(c.field, c.add_path);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message(), c.err);
    // NLRI completed before the fault must still be delivered, hence 1 in the path-id case.
    EXPECT_EQ(r.NLRI.size(), c.read);
  }
}

TEST(LinkState, SyntacticCheck) {
  struct Case {
    const char* name;
    Bytes nlri;
    bool malformed;
    bool undecoded = false;
  };
  auto node = [](const Bytes& sub) { return NLRI(1, 3, TLV(256, sub)); };
  const Case cases[] = {
      {"valid node", NLRI(1, 3, kLocal), false},
      {"body of 9 bytes", NLRI(1, 3, {}), false},
      {"body of 8 bytes", TLV(1, Hex("0300000000000000")), true},
      {"type 7 undecoded", TLV(7, Hex("aa")), false, true},
      {"type 0 undecoded", TLV(0, {}), false, true},
      {"sub-TLV 512 twice", node(Cat({TLV(512, U32(1)), TLV(512, U32(1))})), true},
      {"515 of 5 bytes", node(TLV(515, Hex("0102030405"))), true},
      {"1200 twice accepted", node(Cat({TLV(1200, Hex("01")), TLV(1200, Hex("01"))})), false},
      {"sub-TLVs descending", node(Cat({TLV(515, Hex("01020304")), TLV(512, U32(1))})), true},
      {"sub-TLV past its descriptor", node(Hex("0200 0008 0000")), true},
      {"258 then 257", NLRI(2, 3, Cat({kLocal, TLV(258, Bytes(8)), kRemote})), true},
      {"two identical 263", NLRI(2, 3, Cat({kLocal, kRemote, TLV(263, Hex("0002")), TLV(263, Hex("0002"))})), false},
      {"263 of 4 then 2", NLRI(2, 3, Cat({kLocal, kRemote, TLV(263, Hex("00020003")), TLV(263, Hex("0002"))})), true},
      {"263 odd", NLRI(2, 3, Cat({kLocal, kRemote, TLV(263, Hex("000200"))})), true},
      {"equal type and length in value order", NLRI(2, 3, Cat({kLocal, kRemote, TLV(259, Hex("0a000002")), TLV(259, Hex("0a000001"))})), true},
      {"258 of 7", NLRI(2, 3, Cat({kLocal, kRemote, TLV(258, Bytes(7))})), true},
      {"prefix /24 in 4 bytes", NLRI(3, 3, Cat({kLocal, TLV(265, Hex("180a0001"))})), false},
      {"prefix /24 in 5 bytes", NLRI(3, 3, Cat({kLocal, TLV(265, Hex("180a000100"))})), true},
      {"prefix /0 in 1 byte", NLRI(3, 3, Cat({kLocal, TLV(265, Hex("00"))})), false},
      {"prefix /0 in 2 bytes", NLRI(3, 3, Cat({kLocal, TLV(265, Hex("0000"))})), true},
      {"prefix length 129", NLRI(4, 6, Cat({kLocal, TLV(265, Cat({{129}, Bytes(17)}))})), true},
      {"TLV header cut", NLRI(1, 3, Hex("0100 00")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = One(c.nlri);
    EXPECT_EQ(n.Malformed, c.malformed);
    EXPECT_EQ(n.Undecoded, c.undecoded);
    // Raw has to match the input even for malformed and undecoded NLRI, since KeyHash is computed
    // from it.
    EXPECT_EQ(n.Raw, c.nlri);
    if (c.malformed || c.undecoded) {
      EXPECT_TRUE(n.Descriptors.empty());
    }
  }
}

TEST(LinkState, KeyHashIgnoresPathID) {
  // Type 7 is left undecoded, so equal hashes here come from the raw bytes and not from parsed
  // descriptors.
  Bytes body = NLRI(7, 3, Hex("aabb"));
  auto r = ParseLinkStateNLRI(Cat({U32(1), body, U32(2), body}), true);
  ASSERT_FALSE(r.Err);
  ASSERT_EQ(r.NLRI.size(), 2u);
  EXPECT_EQ(r.NLRI[0].PathID, 1u);
  EXPECT_EQ(r.NLRI[1].PathID, 2u);
  EXPECT_EQ(r.NLRI[0].KeyHash(), r.NLRI[1].KeyHash());
  EXPECT_NE(r.NLRI[0].KeyHash(), One(NLRI(7, 3, Hex("aabc"))).KeyHash());
  // SHA-256 of the raw bytes (here of the three bytes "abc").
  LinkStateNLRI n;
  n.Raw = {'a', 'b', 'c'};
  EXPECT_EQ(n.KeyHash()[0], 0xba);
  EXPECT_EQ(n.KeyHash()[31], 0xad);
}

TEST(LinkState, Accessors) {
  Bytes link = NLRI(2, 3,
                    Cat({kLocal, kRemote, TLV(258, Hex("00000005 00000006")), TLV(259, Hex("0a010001")),
                         TLV(260, Hex("0a010002")), TLV(263, Hex("f00a"))}),
                    0x0102030405060708ull);
  auto n = One(link);
  ASSERT_FALSE(n.Malformed);
  EXPECT_EQ(n.ProtocolID, 3);
  EXPECT_EQ(n.Identifier, 0x0102030405060708ull);
  EXPECT_EQ(n.LocalASN(), 65000u);
  EXPECT_EQ(n.OSPFAreaID(), 0u);
  // Begin and end come from two separate calls. They form one range only because both spans view
  // the same Raw inside n; an accessor returning a fresh copy would break this comparison.
  EXPECT_EQ(Bytes(n.LocalIGPRouterID()->begin(), n.LocalIGPRouterID()->end()), Hex("0a000001"));
  EXPECT_EQ(Bytes(n.RemoteIGPRouterID()->begin(), n.RemoteIGPRouterID()->end()), Hex("0a000002"));
  EXPECT_EQ(n.LinkIdentifiers(), std::make_pair(5u, 6u));
  EXPECT_EQ(FormatIPv4(n.IPv4InterfaceAddress()->data()), "10.1.0.1");
  EXPECT_EQ(FormatIPv4(n.IPv4NeighborAddress()->data()), "10.1.0.2");
  EXPECT_FALSE(n.IPv6NeighborAddress());
  EXPECT_EQ(n.MTID(), 0x00au);  // top 4 bits cleared
  EXPECT_FALSE(n.OSPFRouteType());
  EXPECT_FALSE(n.Prefix());  // not a prefix NLRI

  // A copy keeps working after the original is gone: descriptors are offsets.
  LinkStateNLRI moved;
  {
    LinkStateNLRI tmp = n;
    moved = std::move(tmp);
  }
  EXPECT_EQ(moved.LocalASN(), 65000u);
  EXPECT_EQ(moved.LinkIdentifiers(), std::make_pair(5u, 6u));

  // 0x17 is 23, which needs three address bytes: 0a 01 03. The lowest bit of the third byte lies
  // beyond /23, and the accessor must not clear it.
  auto pfx = One(NLRI(3, 3, Cat({kLocal, TLV(264, Hex("01")), TLV(265, Hex("170a0103"))})));
  ASSERT_TRUE(pfx.Prefix());
  EXPECT_EQ(pfx.Prefix()->Length, 23);
  EXPECT_EQ(pfx.Prefix()->IP[2], 0x03);  // host bits as received
  EXPECT_EQ(pfx.OSPFRouteType(), 1);
  // 0x40 is 64, so eight address bytes follow and the rest of the 16-byte IP stays zero.
  auto v6 = One(NLRI(4, 6, Cat({kLocal, TLV(265, Hex("40 20010db800000001"))})));
  ASSERT_TRUE(v6.Prefix());
  EXPECT_TRUE(v6.Prefix()->IsIPv6);
  EXPECT_EQ(FormatIPv6(v6.Prefix()->IP.data()), "2001:db8:0:1::");

  // Only the first TLV of a type counts, even when a later one would fit.
  LinkStateNLRI hand;
  // Assembled by hand because the parser marks a 7-byte 258 malformed and then keeps no
  // descriptors, which would leave the accessor nothing to look up.
  hand.Type = 2;
  hand.Raw = Cat({TLV(258, Bytes(7)), TLV(258, Bytes(8))});
  // Offsets point at values, past the 4-byte headers: the first TLV fills bytes 0 to 10, so the
  // second value starts at 11 + 4 = 15.
  hand.Descriptors = {{258, 4, 7}, {258, 15, 8}};
  EXPECT_FALSE(hand.LinkIdentifiers());
}

Bytes Headend(const Bytes& subs) { return TLV(256, subs); }
Bytes Candidate(uint8_t flags, size_t addr_bytes) {
  Bytes b = {0x0a, flags, 0, 0};
  Bytes ep(addr_bytes, 0);
  ep[0] = 10;
  ep[addr_bytes - 1] = 9;
  Bytes orig(addr_bytes, 0);
  orig[0] = 10;
  orig[addr_bytes - 1] = 7;
  return TLV(554, Cat({b, ep, U32(100), U32(65000), orig, U32(3)}));
}
// Separate widths let flags and length disagree. With flags 0x80, widths 16 and 4 (36 bytes) are
// accepted, while 4 and 4 (24 bytes) are malformed.
Bytes Candidate(uint8_t flags, size_t ep, size_t orig) {
  Bytes b = {0x0a, flags, 0, 0};
  return TLV(554, Cat({b, Bytes(ep, 1), U32(100), U32(65000), Bytes(orig, 2), U32(3)}));
}

TEST(LinkState, SRPolicyIdentity) {
  const Bytes he4 = Headend(TLV(1028, Hex("c0000201")));
  auto ok = One(NLRI(5, 9, Cat({he4, Candidate(0, 4)})));
  ASSERT_FALSE(ok.Malformed);
  auto pol = ok.SRPolicyDescriptor();
  ASSERT_TRUE(pol.has_value()) << pol.error().message();
  EXPECT_EQ(pol->WireFormat, "rfc9857");
  EXPECT_EQ(pol->HeadendIPv4, "192.0.2.1");
  EXPECT_EQ(pol->Origin, 10);
  EXPECT_EQ(pol->Endpoint, "10.0.0.9");
  EXPECT_EQ(pol->Color, 100u);
  EXPECT_EQ(pol->OriginatorASN, 65000u);
  EXPECT_EQ(pol->OriginatorAddress, "10.0.0.7");
  EXPECT_EQ(pol->Discriminator, 3u);

  auto wide = One(NLRI(5, 9, Cat({he4, Candidate(0xC0, 16)})));
  ASSERT_FALSE(wide.Malformed);
  EXPECT_EQ(wide.SRPolicyDescriptor()->Endpoint, "a00::9");

  // The legacy form: flags 3, 48 bytes, only a 4-byte IGP router ID in the headend.
  auto legacy = One(NLRI(5, 9, Cat({Headend(TLV(515, Hex("0a000063"))), Candidate(3, 16)})));
  ASSERT_FALSE(legacy.Malformed);
  auto lp = legacy.SRPolicyDescriptor();
  ASSERT_TRUE(lp.has_value()) << lp.error().message();
  EXPECT_EQ(lp->WireFormat, "junos-legacy-v6");
  EXPECT_EQ(lp->HeadendIPv4, "10.0.0.99");
  ASSERT_EQ(lp->Notes.size(), 1u);
  EXPECT_EQ(lp->OriginatorAddress, "a00::7");

  struct Case {
    const char* name;
    Bytes nlri;
    const char* err;
  };
  // The headend holding only router ID 515 is refused here with flags 0, though the legacy form
  // above takes its address from the same TLV. That fallback therefore depends on the candidate's
  // form, not on the headend alone.
  const Case cases[] = {
      {"protocol 7", NLRI(5, 7, Cat({he4, Candidate(0, 4)})), "SR policy requires type 5 / protocol 9"},
      {"two headends", NLRI(5, 9, Cat({he4, he4, Candidate(0, 4)})), "missing policy identity"},
      {"3-byte candidate", NLRI(5, 9, Cat({he4, TLV(554, Hex("000000"))})), "missing policy identity"},
      {"two candidates", NLRI(5, 9, Cat({he4, Candidate(0, 4), Candidate(0, 4)})), "duplicate candidate descriptor"},
      {"flags c0 need 48", NLRI(5, 9, Cat({he4, Candidate(0xC0, 4)})), "invalid candidate descriptor length"},
      {"mixed widths", NLRI(5, 9, Cat({he4, Candidate(0x80, 4, 4)})), "invalid candidate descriptor length"},
      {"no headend address", NLRI(5, 9, Cat({Headend(TLV(515, Hex("0a000063"))), Candidate(0, 4)})),
       "missing headend router ID"},
      {"bad 1028", NLRI(5, 9, Cat({Headend(TLV(1028, Hex("c00002"))), Candidate(0, 4)})), "invalid IPv4 headend descriptor"},
      {"two 1029", NLRI(5, 9, Cat({Headend(Cat({TLV(1029, Bytes(16)), TLV(1029, Bytes(16))})), Candidate(0, 4)})),
       "invalid IPv6 headend descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = One(c.nlri);
    EXPECT_TRUE(n.Malformed);
    auto r = n.SRPolicyDescriptor();
    if (!n.Descriptors.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // The 16-byte mixed width passes when both flags say 16.
  EXPECT_FALSE(One(NLRI(5, 9, Cat({he4, Candidate(0x80, 16, 4)}))).Malformed);
}

// A SID NLRI needs a local node descriptor and exactly one 518 of 16 bytes; a repeat counts as
// malformed even when both copies are identical.
TEST(LinkState, SRv6SIDIdentity) {
  const Bytes sid = TLV(518, Hex("20010db8000000000000000000000001"));
  auto ok = One(NLRI(6, 2, Cat({kLocal, sid})));
  ASSERT_FALSE(ok.Malformed);
  ASSERT_TRUE(ok.SRv6SID());
  EXPECT_EQ(FormatIPv6(ok.SRv6SID()->data()), "2001:db8::1");
  EXPECT_TRUE(One(NLRI(6, 2, Cat({kLocal, sid, sid}))).Malformed);
  EXPECT_TRUE(One(NLRI(6, 2, Cat({kLocal, TLV(518, Bytes(15))}))).Malformed);
  EXPECT_TRUE(One(NLRI(6, 2, sid)).Malformed);
  EXPECT_FALSE(One(NLRI(1, 2, kLocal)).SRv6SID());
}

}  // namespace
}  // namespace lantix::bgp
