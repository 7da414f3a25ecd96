/*
 * Checks the header codec, the Router-LSA encoder and the body and opaque decoders against binary
 * fixtures. Valid fixtures are decoded and compared field by field, and the router one is also
 * encoded again to match byte for byte. Damaged copies, made by small edits to the same fixtures,
 * must fail with an exact message. The edits leave the old checksum in place, since the decoders
 * tested here accept or refuse an LSA without it.
 */
#include "internal/ospf/v2/lsa.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/ospf/bytes.h"
#include "internal/ospf/v2/fixtures_test_support.h"
#include "internal/ospf/v2/lsa_body.h"
#include "internal/ospf/v2/opaque.h"

namespace lantix::ospf::v2 {
namespace {

using testing::Fixture;
using testing::IP;

// The five filler bytes make a decoder that ignored the offset read 0xAA values instead of the
// header.
TEST(LSAHeader, UnmarshalAtOffsetAndMarshalBack) {
  auto lsa = Fixture("lsa_router.bin");
  std::vector<uint8_t> buf(5, 0xAA);
  buf.insert(buf.end(), lsa.begin(), lsa.end());
  LSAHeader h;
  ASSERT_TRUE(h.Unmarshal(buf, 5));
  EXPECT_EQ(h.LSAge, 12);
  EXPECT_EQ(h.Options, 0x22);
  EXPECT_EQ(h.LSType, kRouterLSA);
  EXPECT_EQ(h.LSID, IP("10.0.0.2"));
  EXPECT_EQ(h.AdvRouter, IP("10.0.0.2"));
  EXPECT_EQ(h.SeqNumber, 0x80000005u);
  EXPECT_EQ(h.Checksum, Load16(lsa.data() + 16));
  EXPECT_EQ(h.Length, 64);
  EXPECT_EQ(h.Key(), (LSAKey{1, IP("10.0.0.2"), IP("10.0.0.2")}));

  std::vector<uint8_t> out(20);
  ASSERT_TRUE(h.Marshal(out));
  EXPECT_EQ(out, std::vector<uint8_t>(lsa.begin(), lsa.begin() + 20));

  // The buffer has 5 + 64 = 69 bytes, so offset 50 leaves 19, one short of a header.
  auto err = h.Unmarshal(buf, 50);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "buffer too small for LSA header at offset 50: need 20, have 19");
  // Here the offset itself lies past the end, the case where a plain size minus offset would wrap.
  EXPECT_FALSE(h.Unmarshal(buf, 1000));
  EXPECT_FALSE(h.Marshal(out, 1));
}

// Encodes one link and reads it back through the decoder, so the two sides check each other, then
// tries an empty list, a short buffer and a wrong TOS count.
TEST(MarshalRouterLSA, WritesLengthChecksumAndLinks) {
  LSAHeader h;
  h.LSAge = 0;
  h.Options = 0x02;
  h.LSType = 99;  // overwritten with 1
  h.LSID = IP("10.255.0.1");
  h.AdvRouter = IP("10.255.0.1");
  h.SeqNumber = kInitialSequenceNumber;
  // 65535 is the largest metric the 16-bit field can carry.
  std::vector<RouterLink> links = {{IP("10.0.0.2"), IP("10.254.0.1"), kLinkPointToPoint, 0, 65535, {}}};
  std::vector<uint8_t> buf(256);
  auto n = MarshalRouterLSA(buf, 0, 0, links, h);
  ASSERT_TRUE(n) << n.error().message();
  // 20 header bytes, 4 for flags and count, and 12 for the single link.
  EXPECT_EQ(*n, 36u);
  std::span<const uint8_t> lsa(buf.data(), *n);
  EXPECT_TRUE(VerifyFletcherChecksum(lsa));
  auto parsed = ParseRouterLSA(lsa);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Header.LSType, kRouterLSA);
  EXPECT_EQ(parsed->Header.Length, 36);
  EXPECT_EQ(parsed->Header.SeqNumber, kInitialSequenceNumber);
  EXPECT_EQ(parsed->Flags, 0);
  EXPECT_EQ(parsed->Links, links);

  // No links is a valid LSA. The nonzero offset shows that the checksum is placed and computed
  // relative to the start of the LSA, not of the buffer.
  auto empty = MarshalRouterLSA(buf, 100, 0, {}, h);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 24u);
  EXPECT_TRUE(VerifyFletcherChecksum(std::span(buf).subspan(100, 24)));

  // 256 - 230 leaves 26 bytes for an LSA of 36.
  auto small = MarshalRouterLSA(buf, 230, 0, links, h);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "buffer too small for Router-LSA: need 36, have 26");
  // The fourth value is NumTOS: it announces one metric while the vector is empty.
  std::vector<RouterLink> bad = {{1, 2, 1, 1, 10, {}}};
  auto inconsistent = MarshalRouterLSA(buf, 0, 0, bad, h);
  ASSERT_FALSE(inconsistent);
  EXPECT_EQ(inconsistent.error().message(), "router link 0: NumTOS 1 but 0 TOS metrics");
}

// The output can match only if the length, the checksum and the TOS metric of the last link are
// all rebuilt as they were. The buffer is exactly as large as the LSA, so this also covers a fit
// with no spare byte.
TEST(MarshalRouterLSA, ReencodesADecodedRouterLSAExactly) {
  auto raw = Fixture("lsa_router.bin");
  auto p = ParseRouterLSA(raw);
  ASSERT_TRUE(p) << p.error().message();
  std::vector<uint8_t> buf(raw.size());
  auto n = MarshalRouterLSA(buf, 0, p->Flags, p->Links, p->Header);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(buf, raw);
}

TEST(LSABodies, Router) {
  auto p = ParseRouterLSA(Fixture("lsa_router.bin"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Flags, kRouterFlagB | kRouterFlagE);
  ASSERT_EQ(p->Links.size(), 3u);
  EXPECT_EQ(p->Links[0], (RouterLink{IP("10.0.0.1"), IP("192.168.1.2"), kLinkPointToPoint, 0, 10, {}}));
  EXPECT_EQ(p->Links[1], (RouterLink{IP("192.168.1.0"), IP("255.255.255.252"), kLinkStub, 0, 10, {}}));
  // This link carries one TOS metric, which is why the LSA has 64 bytes: 24 + 3 * 12 + 4. The
  // malformed cases below rely on this layout.
  EXPECT_EQ(p->Links[2], (RouterLink{IP("192.168.9.1"), IP("192.168.9.2"), kLinkTransit, 1, 20, {{8, 99}}}));
}

TEST(LSABodies, NetworkSummaryExternalNSSA) {
  auto net = ParseNetworkLSA(Fixture("lsa_network.bin"));
  ASSERT_TRUE(net) << net.error().message();
  EXPECT_EQ(net->Header.AdvRouter, IP("10.0.0.3"));
  EXPECT_EQ(net->NetworkMask, IP("255.255.255.0"));
  // The order is that of the LSA, not sorted.
  EXPECT_EQ(net->AttachedRouters, (std::vector<uint32_t>{IP("10.0.0.3"), IP("10.0.0.2"), IP("10.0.0.1")}));

  auto sum = ParseSummaryLSA(Fixture("lsa_summary.bin"));
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->Header.LSID, IP("172.16.0.0"));
  EXPECT_EQ(sum->NetworkMask, IP("255.255.0.0"));
  EXPECT_EQ(sum->Metric, 123u);

  // Type 4 goes through the same decoder as type 3; only the LS type in the header tells them
  // apart.
  auto asbr = ParseSummaryLSA(Fixture("lsa_asbr_summary.bin"));
  ASSERT_TRUE(asbr) << asbr.error().message();
  EXPECT_EQ(asbr->Header.LSType, kASBRSummaryLSA);
  EXPECT_EQ(asbr->Header.LSID, IP("10.9.9.9"));
  EXPECT_EQ(asbr->Metric, 64u);

  auto ext = ParseASExternalLSA(Fixture("lsa_external.bin"));
  ASSERT_TRUE(ext) << ext.error().message();
  EXPECT_EQ(ext->NetworkMask, IP("255.255.255.0"));
  EXPECT_EQ(ext->MetricType, 2);
  EXPECT_EQ(ext->Metric, 20u);
  EXPECT_EQ(ext->ForwardingAddress, IP("10.0.0.9"));
  EXPECT_EQ(ext->ExternalRouteTag, 0xCAFEu);
  EXPECT_FALSE(ext->PropagateNSSA);

  auto nssa = ParseNSSAExternalLSA(Fixture("lsa_nssa.bin"));
  ASSERT_TRUE(nssa) << nssa.error().message();
  EXPECT_EQ(nssa->NetworkMask, IP("255.255.255.128"));
  EXPECT_EQ(nssa->MetricType, 1);
  EXPECT_EQ(nssa->Metric, 7u);
  EXPECT_EQ(nssa->ForwardingAddress, IP("10.0.0.3"));
  // Comes from the P bit in the header options, which counts for type 7 only.
  EXPECT_TRUE(nssa->PropagateNSSA);
  // Each decoder takes only its own type.
  EXPECT_FALSE(ParseASExternalLSA(Fixture("lsa_nssa.bin")));
  // The type is checked before the body, so the shared layout of types 5 and 7 does not let one
  // pass as the other.
  EXPECT_FALSE(ParseNSSAExternalLSA(Fixture("lsa_external.bin")));
}

// Takes the bytes by value, so an edit changes a copy and the same fixture can serve many cases.
std::vector<uint8_t> Edited(std::vector<uint8_t> raw, const std::function<void(std::vector<uint8_t>&)>& edit) {
  edit(raw);
  return raw;
}

// Rewrites the length field along with the size. Otherwise a shortened LSA would already fail
// because its length exceeds the bytes given, and the checks on the body would never be reached.
// `n` must be at least 20 so that bytes 18 and 19 exist.
void Resize(std::vector<uint8_t>& lsa, size_t n) {
  lsa.resize(n);
  Store16(lsa.data() + 18, static_cast<uint16_t>(n));
}

// Wraps a decoder so that it reports only success or its error. The decoders return different
// result types, and this gives them one signature that fits a single table.
template <typename F>
std::function<Status(std::span<const uint8_t>)> Decoder(F f) {
  return [f](std::span<const uint8_t> b) -> Status {
    auto r = f(b);
    return r ? Ok() : Status(std::unexpected(r.error()));
  };
}

// Each case breaks one rule and expects the message of exactly that check, so a case that fails
// for another reason is noticed. The second part cuts each fixture at each possible size.
TEST(LSABodies, MalformedBodiesAreRefused) {
  auto router = Decoder(ParseRouterLSA);
  auto network = Decoder(ParseNetworkLSA);
  auto summary = Decoder(ParseSummaryLSA);
  auto external = Decoder(ParseASExternalLSA);
  auto ri = Decoder(ParseRouterInformationLSA);
  auto prefix = Decoder(ParseExtendedPrefixLSA);
  auto link = Decoder(ParseExtendedLinkLSA);
  // In the router fixture the links start at bytes 24, 36 and 48. Setting byte 36 + 9, the NumTOS
  // of link 1, to 2 makes that link 20 bytes long; of the 40 body bytes 12 + 20 are then used and
  // 8 remain, too few for link 2. Cutting to 62 bytes instead leaves link 2 whole but only 2 of
  // the 4 bytes of its TOS metric.
  auto r = Fixture("lsa_router.bin");
  auto n = Fixture("lsa_network.bin");
  auto s = Fixture("lsa_summary.bin");
  auto e = Fixture("lsa_external.bin");
  auto i = Fixture("lsa_router_information.bin");
  auto p = Fixture("lsa_extended_prefix.bin");
  auto l = Fixture("lsa_extended_link.bin");
  // `want` is the full message, so rewording an error in a decoder means changing it here too. The
  // byte counts in it follow from the edit: a Network-LSA cut to 34 bytes has 34 - 24 = 10 left
  // for routers, and an external one cut to 40 has 40 - 24 = 16 for metric blocks.
  struct Case {
    const char* name;
    std::function<Status(std::span<const uint8_t>)> decode;
    std::vector<uint8_t> bytes;
    const char* want;
  } cases[] = {
      {"short header", router, std::vector<uint8_t>(r.begin(), r.begin() + 19),
       "buffer too small for LSA header at offset 0: need 20, have 19"},
      {"wrong type", router, n, "not a Router-LSA: LS type 2"},
      {"router short", router, Edited(r, [](auto& b) { Resize(b, 22); }), "Router-LSA too short: 22 bytes"},
      {"length beyond bytes", router, Edited(r, [](auto& b) { Store16(b.data() + 18, 80); }),
       "Router-LSA length 80 exceeds the 64 bytes given"},
      {"link count too high", router, Edited(r, [](auto& b) { Store16(b.data() + 22, 9); }),
       "Router-LSA claims 9 links but holds only 40 bytes"},
      {"TOS truncated", router, Edited(r, [](auto& b) { Resize(b, 62); }),
       "Router-LSA truncated in the TOS metrics of link 2"},
      {"link truncated", router, Edited(r, [](auto& b) { b[36 + 9] = 2; }),
       "Router-LSA truncated at link 2"},
      {"bytes after links", router, Edited(r, [](auto& b) { Store16(b.data() + 22, 2); }),
       "Router-LSA has 16 bytes after its 2 links"},
      {"network partial router", network, Edited(n, [](auto& b) { Resize(b, 34); }),
       "Network-LSA router list of 10 bytes is not a multiple of 4"},
      {"network short", network, Edited(n, [](auto& b) { Resize(b, 23); }), "Network-LSA too short: 23 bytes"},
      {"summary short", summary, Edited(s, [](auto& b) { Resize(b, 27); }), "Summary-LSA too short: 27 bytes"},
      {"summary partial TOS", summary, Edited(s, [](auto& b) { Resize(b, 30); }),
       "Summary-LSA TOS metrics of 2 bytes are not a multiple of 4"},
      {"external short", external, Edited(e, [](auto& b) { Resize(b, 35); }),
       "AS-external-LSA too short: 35 bytes"},
      {"external partial block", external, Edited(e, [](auto& b) { Resize(b, 40); }),
       "AS-external-LSA metric blocks of 16 bytes are not a multiple of 12"},
      {"ri not opaque", ri, r, "not a Router Information LSA: LS type 1"},
      {"ri wrong opaque type", ri, p, "not a Router Information LSA: opaque type 7"},
      {"ri TLV past end", ri, Edited(i, [](auto& b) { Store16(b.data() + 22, 200); }),
       "Router Information LSA: TLV 1 of length 200 runs past its container (68 bytes left)"},
      {"ri TLV header cut", ri, Edited(i, [](auto& b) { Resize(b, 86); }),
       "Router Information LSA: TLV header truncated: 2 bytes left"},
      {"ri range sub-TLV past end", ri, Edited(i, [](auto& b) { Store16(b.data() + 20 + 8 + 8 + 4 + 4 + 2, 50); }),
       "Router Information LSA: TLV 9: TLV 1 of length 50 runs past its container (4 bytes left)"},
      {"prefix TLV short", prefix, Edited(p, [](auto& b) { Store16(b.data() + 22, 3); Resize(b, 28); }),
       "Extended Prefix TLV too short: 3 bytes"},
      {"prefix family", prefix, Edited(p, [](auto& b) { b[26] = 1; }),
       "Extended Prefix TLV: unknown address family 1"},
      {"prefix length", prefix, Edited(p, [](auto& b) { b[25] = 33; }),
       "Extended Prefix TLV: IPv4 prefix length 33"},
      {"prefix sub-TLV past end", prefix, Edited(p, [](auto& b) { Store16(b.data() + 32 + 2, 40); }),
       "Extended Prefix TLV: TLV 2 of length 40 runs past its container (16 bytes left)"},
      {"link TLV short", link, Edited(l, [](auto& b) { Store16(b.data() + 22, 8); Resize(b, 32); }),
       "Extended Link TLV too short: 8 bytes"},
  };
  for (const auto& c : cases) {
    auto st = c.decode(c.bytes);
    // Must be an ASSERT, as the next line reads the error, which exists only on failure.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  // No truncation of any fixture crashes or reads beyond it.
  for (const char* name : {"lsa_router.bin", "lsa_network.bin", "lsa_summary.bin", "lsa_asbr_summary.bin",
                           "lsa_external.bin", "lsa_nssa.bin", "lsa_router_information.bin",
                           "lsa_extended_prefix.bin", "lsa_extended_link.bin"}) {
    auto raw = Fixture(name);
    // Starts at zero bytes and stops one short of the whole LSA. The length field is left alone
    // here, unlike in Resize, so a cut that still holds the header claims more bytes than it has.
    for (size_t k = 0; k < raw.size(); ++k) {
      std::vector<uint8_t> cut(raw.begin(), raw.begin() + k);
      // Each cut goes to all seven decoders, so those meant for other types must refuse it as
      // well.
      for (auto& d : {router, network, summary, external, ri, prefix, link}) EXPECT_FALSE(d(cut)) << name << k;
    }
  }
}

TEST(Opaque, RouterInformation) {
  auto p = ParseRouterInformationLSA(Fixture("lsa_router_information.bin"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Header.LSType, kOpaqueAreaLSA);
  // The link-state ID of an opaque LSA is not an address: it packs an opaque type and an ID, which
  // the two helpers take apart.
  EXPECT_EQ(OpaqueType(p->Header.LSID), kOpaqueRouterInformation);
  EXPECT_EQ(OpaqueID(p->Header.LSID), 0u);
  EXPECT_EQ(p->InformationalCapabilities, 0x20000000u);
  EXPECT_EQ(p->SRAlgorithms, (std::vector<uint8_t>{0, 1}));
  ASSERT_EQ(p->SRGBRanges.size(), 2u);
  EXPECT_EQ(p->SRGBRanges[0].RangeSize, 8000u);
  // The flag tells a label from an index: it is true for the labels here and false for the
  // Prefix-SID index 2 in the next test.
  EXPECT_EQ(p->SRGBRanges[0].First, (SIDLabel{16000, true}));
  EXPECT_EQ(p->SRGBRanges[1].RangeSize, 1000u);
  EXPECT_EQ(p->SRGBRanges[1].First, (SIDLabel{100000, true}));
  ASSERT_EQ(p->SRLBRanges.size(), 1u);
  EXPECT_EQ(p->SRLBRanges[0].RangeSize, 1000u);
  EXPECT_EQ(p->SRLBRanges[0].First, (SIDLabel{15000, true}));
  ASSERT_EQ(p->NodeMSD.size(), 1u);
  // Picked out of the MSD list: the TLV value {1, 10} checked below is a type and its depth.
  EXPECT_EQ(p->BaseMPLSImpositionMSD(), 10);
  ASSERT_EQ(p->TLVs.size(), 6u);
  // Decoding a TLV into its own field does not remove it from the raw list, which still holds this
  // one at the end.
  EXPECT_EQ(p->TLVs[5], (TLV{kRITLVNodeMSD, {1, 10}}));
}

TEST(Opaque, ExtendedPrefixAndLink) {
  auto p = ParseExtendedPrefixLSA(Fixture("lsa_extended_prefix.bin"));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Prefixes.size(), 1u);
  const auto& pre = p->Prefixes[0];
  EXPECT_EQ(pre.RouteType, 1);
  EXPECT_EQ(pre.PrefixLength, 32);
  EXPECT_EQ(pre.Flags, kExtPrefixFlagN);
  EXPECT_EQ(pre.Prefix, IP("10.0.0.2"));
  ASSERT_EQ(pre.PrefixSIDs.size(), 1u);
  EXPECT_EQ(pre.PrefixSIDs[0].SID, (SIDLabel{2, false}));
  EXPECT_EQ(pre.PrefixSIDs[0].Algorithm, 0);
  // The list holds the Prefix-SID that was decoded above and also type 99, which has no field of
  // its own. Unknown sub-TLVs are thus kept, with their padding left out of the value.
  ASSERT_EQ(pre.SubTLVs.size(), 2u);
  EXPECT_EQ(pre.SubTLVs[1], (TLV{99, {0xAA, 0xBB}}));

  auto l = ParseExtendedLinkLSA(Fixture("lsa_extended_link.bin"));
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->Links.size(), 2u);
  EXPECT_EQ(l->Links[0].LinkType, kLinkPointToPoint);
  EXPECT_EQ(l->Links[0].LinkID, IP("10.0.0.1"));
  EXPECT_EQ(l->Links[0].LinkData, IP("192.168.1.2"));
  ASSERT_EQ(l->Links[0].AdjSIDs.size(), 1u);
  EXPECT_EQ(l->Links[0].AdjSIDs[0].Flags, kAdjSIDFlagV | kAdjSIDFlagL);
  EXPECT_EQ(l->Links[0].AdjSIDs[0].SID, (SIDLabel{24001, true}));
  // The first link has a plain adjacency SID without a neighbor, while the second names one, so
  // both forms are covered.
  EXPECT_FALSE(l->Links[0].AdjSIDs[0].NeighborID);
  ASSERT_EQ(l->Links[1].AdjSIDs.size(), 1u);
  EXPECT_EQ(l->Links[1].AdjSIDs[0].Weight, 5);
  EXPECT_EQ(l->Links[1].AdjSIDs[0].NeighborID, IP("10.0.0.3"));
  EXPECT_EQ(l->Links[1].AdjSIDs[0].SID, (SIDLabel{24002, true}));
}

TEST(Opaque, SIDOfImpossibleSizeIsLeftOutButKept) {
  // A Prefix-SID with a 5-byte value is not a SID; the sub-TLV stays in the raw list.
  auto raw = Fixture("lsa_extended_prefix.bin");
  // Grow the Prefix-SID sub-TLV from 8 to 9 bytes (still padded to 12) inside a TLV
  // whose length grows accordingly.
  std::vector<uint8_t> lsa(raw.begin(), raw.begin() + 32);
  // Type 2 and length 9, then nine value bytes and three of padding: 4 + 9 = 13, rounded up to 16.
  // The value is four leading bytes followed by a 5-byte SID.
  std::vector<uint8_t> sub = {0, 2, 0, 9, 0, 0, 0, 0, 0, 0, 0, 2, 7, 0, 0, 0};
  lsa.insert(lsa.end(), sub.begin(), sub.end());
  // Both enclosing lengths must follow the new size, inner 8 + 16 = 24 and outer 32 + 16 = 48.
  // With stale lengths the result would no longer depend on the odd SID alone.
  Store16(lsa.data() + 22, static_cast<uint16_t>(8 + sub.size()));
  Store16(lsa.data() + 18, static_cast<uint16_t>(lsa.size()));
  auto p = ParseExtendedPrefixLSA(lsa);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Prefixes.size(), 1u);
  // The odd SID does not fail the LSA: the prefix is still returned, just without a decoded SID.
  EXPECT_TRUE(p->Prefixes[0].PrefixSIDs.empty());
  ASSERT_EQ(p->Prefixes[0].SubTLVs.size(), 1u);
  // Nine, not twelve: the length field sets the size of the value and the padding is not part of
  // it.
  EXPECT_EQ(p->Prefixes[0].SubTLVs[0].Value.size(), 9u);
}

}  // namespace
}  // namespace lantix::ospf::v2
