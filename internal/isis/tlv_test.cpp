/*
 * Checks the IS-IS TLV decoders and builders in two ways. The FullLSP tests parse one captured LSP
 * from a fixture file, pick TLVs out of it by type and compare each decoded field. The remaining
 * tests feed short hex strings straight to one decoder, mostly to pin down which malformed input
 * is an error and which merely ends decoding with the earlier results kept. That split differs by
 * TLV, so a change to a shared parsing helper can pass one group and fail another. Builders are
 * compared byte for byte, and the adjacency TLV is decoded and marshalled back.
 */
#include <gtest/gtest.h>

#include "internal/isis/capability.h"
#include "internal/isis/pdu.h"
#include "internal/isis/reachability.h"
#include "internal/isis/srv6.h"
#include "internal/isis/test_support.h"
#include "internal/isis/tlv.h"
#include "internal/isis/tlvs.h"

namespace lantix::isis {
namespace {

using testing::Hex;

// Prints as 1921.6800.1001: two bytes to each group of four digits.
const SystemID kCollector{{0x19, 0x21, 0x68, 0x00, 0x10, 0x01}};

// Parses the fixture afresh for each test and owns the result, so the spans handed out by Value
// stay valid for the whole test body.
class FullLSP : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lsp = ParseLSP(testing::Fixture("lsp_l2_full.bin"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on an empty
    // lsp_.
    ASSERT_TRUE(lsp.has_value()) << lsp.error().message();
    lsp_ = std::move(*lsp);
  }
  // Returns a view into lsp_, not a copy. A missing TLV records a failure and yields an empty
  // span, so the caller goes on without dereferencing null; ASSERT cannot be used here because the
  // function returns a value.
  std::span<const uint8_t> Value(uint8_t type) {
    const TLV* t = FindTLV(lsp_.TLVs, type);
    // The cast matters: a uint8_t would be streamed as a character rather than a number.
    EXPECT_NE(t, nullptr) << "TLV " << int(type);
    return t ? std::span<const uint8_t>(t->Value) : std::span<const uint8_t>();
  }
  LSP lsp_;
};

std::string Text(const std::array<uint8_t, 16>& a) { return FormatIPAddr(IPv6Addr(a)); }

TEST_F(FullLSP, SmallTLVs) {
  auto areas = DecodeAreaAddressesTLV(Value(kTLVAreaAddresses));
  ASSERT_TRUE(areas.has_value());
  ASSERT_EQ(areas->size(), 1u);
  EXPECT_EQ((*areas)[0].String(), "49.0001");
  // This decoder cannot fail and returns a plain vector. The extra parentheses keep the commas
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ(DecodeProtocolsSupportedTLV(Value(kTLVProtocolsSupported)), (std::vector<uint8_t>{0xCC, 0x8E}));
  EXPECT_EQ(*DecodeHostnameTLV(Value(kTLVHostname)), "r2");
  EXPECT_EQ(FormatIPAddr(*DecodeTERouterIDTLV(Value(kTLVTERouterID))), "10.0.0.2");
  EXPECT_EQ(FormatIPAddr(*DecodeIPv6TERouterIDTLV(Value(kTLVIPv6TERouterID))), "2001:db8::2");
  EXPECT_EQ(FormatIPAddr((*DecodeIPInterfaceAddressTLV(Value(kTLVIPInterfaceAddress)))[0]), "10.254.0.2");
  EXPECT_EQ(FormatIPAddr((*DecodeIPv6InterfaceAddressTLV(Value(kTLVIPv6InterfaceAddress)))[0]), "2001:db8::2");
}

TEST_F(FullLSP, ExtendedISReachabilityWithAdjSIDs) {
  auto entries = DecodeExtISReachabilityTLV(Value(kTLVExtISReachability));
  ASSERT_EQ(entries.size(), 2u);
  const auto& e = entries[0];
  EXPECT_EQ(e.NeighborID.String(), "1921.6800.1001.00");
  EXPECT_EQ(e.Metric, 10u);
  // SubTLVs lists the raw sub-TLVs, including those that are also decoded into AdjSIDs and
  // SRv6AdjSIDs below.
  ASSERT_EQ(e.SubTLVs.size(), 3u);
  EXPECT_EQ(e.SubTLVs[0].Type, kSubTLVLinkLocalRemoteIDs);
  ASSERT_EQ(e.AdjSIDs.size(), 1u);
  // With the V and L flags set the SID is a label, here 24001, and the fourth field is true. An
  // index has it false, as in the truncation test further down.
  EXPECT_EQ(e.AdjSIDs[0], (AdjSID{kAdjSIDFlagV | kAdjSIDFlagL, 0, 24001, true, std::nullopt}));
  ASSERT_EQ(e.SRv6AdjSIDs.size(), 1u);
  const auto& x = e.SRv6AdjSIDs[0];
  EXPECT_EQ(Text(x.SID), "fc00:0:2:e001::");
  EXPECT_EQ(x.Behavior, 5);
  // The structure splits fc00:0:2:e001:: into a 32-bit block fc00:0, a 16-bit node 2, a 16-bit
  // function e001 and no argument bits.
  EXPECT_EQ(x.Structure, (SRv6SIDStructure{32, 16, 16, 0}));
  EXPECT_FALSE(x.NeighborSystemID.has_value());
  EXPECT_EQ(entries[1].NeighborID.String(), "1921.6800.3003.01");
  EXPECT_EQ(entries[1].Metric, 20u);
  EXPECT_TRUE(entries[1].SubTLVs.empty());
}

TEST_F(FullLSP, MTISNeighborsWithLANEndX) {
  auto entries = DecodeMTISNeighborsTLV(Value(kTLVMTISNeighbors));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].MTID, 2);
  EXPECT_EQ(entries[0].NeighborID.String(), "1921.6800.1001.00");
  ASSERT_EQ(entries[0].SRv6AdjSIDs.size(), 1u);
  // The LAN form names its neighbour by system ID, which the point-to-point SID in the previous
  // test leaves unset.
  EXPECT_EQ(entries[0].SRv6AdjSIDs[0].NeighborSystemID, kCollector);
  EXPECT_EQ(entries[0].SRv6AdjSIDs[0].Behavior, 6);
  EXPECT_FALSE(entries[0].SRv6AdjSIDs[0].Structure.has_value());
}

TEST_F(FullLSP, IPReachabilityWithPrefixSIDs) {
  auto v4 = DecodeExtIPReachabilityTLV(Value(kTLVExtIPReachability));
  ASSERT_TRUE(v4.has_value()) << v4.error().message();
  ASSERT_EQ(v4->size(), 2u);
  EXPECT_EQ(FormatIPPrefix((*v4)[0].Prefix), "10.0.0.2/32");
  ASSERT_EQ((*v4)[0].PrefixSIDs.size(), 1u);
  EXPECT_EQ((*v4)[0].PrefixSIDs[0], (PrefixSID{kPrefixSIDFlagN, 0, 2, false}));
  EXPECT_EQ(FormatIPPrefix((*v4)[1].Prefix), "10.1.2.0/24");
  EXPECT_EQ((*v4)[1].Metric, 10u);
  EXPECT_TRUE((*v4)[1].UpDown);

  auto v6 = DecodeIPv6ReachabilityTLV(Value(kTLVIPv6Reachability));
  ASSERT_TRUE(v6.has_value()) << v6.error().message();
  ASSERT_EQ(v6->size(), 2u);
  EXPECT_EQ(FormatIPPrefix((*v6)[0].Prefix), "2001:db8::2/128");
  // at() throws on an empty list, which the framework reports as a failure, where operator[] would
  // be undefined behaviour.
  EXPECT_EQ((*v6)[0].PrefixSIDs.at(0).SID, 102u);
  EXPECT_EQ(FormatIPPrefix((*v6)[1].Prefix), "2001:db8:12::/64");
  EXPECT_TRUE((*v6)[1].External);

  auto mt4 = DecodeMTIPReachabilityTLV(Value(kTLVMTIPReachability));
  ASSERT_TRUE(mt4.has_value());
  EXPECT_EQ(mt4->at(0).MTID, 2);
  EXPECT_EQ(FormatIPPrefix(mt4->at(0).Prefix), "10.2.0.0/16");
  auto mt6 = DecodeMTIPv6ReachabilityTLV(Value(kTLVMTIPv6Reachability));
  ASSERT_TRUE(mt6.has_value());
  EXPECT_EQ(FormatIPPrefix(mt6->at(0).Prefix), "2001:db8:2::/48");
  EXPECT_EQ(mt6->at(0).Metric, 5u);
}

TEST_F(FullLSP, RouterCapability) {
  auto cap = DecodeRouterCapabilityTLV(Value(kTLVRouterCapability));
  ASSERT_TRUE(cap.has_value()) << cap.error().message();
  EXPECT_EQ(cap->RouterID, 0x0A000002u);
  ASSERT_TRUE(cap->SRCapability.has_value());
  EXPECT_EQ(cap->SRCapability->Flags, 0xC0);
  // A range is its size, then its first value, then whether that value is a label: 8000 labels
  // from 16000 cover 16000 to 23999.
  EXPECT_EQ(cap->SRCapability->SRGB, (std::vector<SIDLabelRange>{{8000, 16000, true}}));
  ASSERT_TRUE(cap->SRLocalBlock.has_value());
  EXPECT_EQ(cap->SRLocalBlock->Ranges, (std::vector<SIDLabelRange>{{1000, 15000, true}}));
  EXPECT_EQ(cap->SRAlgorithms, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(cap->NodeMSD, 10);
  EXPECT_EQ(cap->SRv6MSDs, (std::vector<SRv6MSD>{{41, 6}, {44, 3}}));
  ASSERT_TRUE(cap->SRv6Capability.has_value());
  EXPECT_EQ(cap->SRv6Capability->Flags, 0x4000);
}

TEST_F(FullLSP, SRv6Locator) {
  auto locs = DecodeSRv6LocatorTLV(Value(kTLVSRv6Locator));
  ASSERT_TRUE(locs.has_value()) << locs.error().message();
  ASSERT_EQ(locs->size(), 1u);
  const auto& l = (*locs)[0];
  EXPECT_EQ(l.MTID, 0);
  EXPECT_EQ(FormatIPPrefix(l.Prefix), "fc00:0:2::/48");
  EXPECT_EQ(l.Flags, kSRv6LocatorFlagD);
  EXPECT_EQ(l.PrefixFlags, 0x40);
  ASSERT_EQ(l.EndSIDs.size(), 1u);
  EXPECT_EQ(Text(l.EndSIDs[0].SID), "fc00:0:2::");
  EXPECT_EQ(l.EndSIDs[0].Behavior, 1);
  EXPECT_EQ(l.EndSIDs[0].Structure, (SRv6SIDStructure{32, 16, 16, 0}));
  // A /48 fixes the first three groups, fc00:0:2. The e001 in the fourth group is free, while a
  // third group of 3 falls outside.
  EXPECT_TRUE(PrefixContains(l.Prefix, *ParseIPAddr("fc00:0:2:e001::")));
  EXPECT_FALSE(PrefixContains(l.Prefix, *ParseIPAddr("fc00:0:3::")));
}

TEST(SRv6Locator, HostBitsClearedAndMalformedTLVsFail) {
  // MTID 0x1002 keeps its low 12 bits; a /44 locator whose last byte carries host bits.
  auto ok = DecodeSRv6LocatorTLV(Hex("1002 00000001 00 80 2c fc000002ffff 00"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->at(0).MTID, 2);
  EXPECT_EQ(ok->at(0).Algorithm, 0x80);
  // A /44 takes six bytes, of which the last keeps only its upper four bits, so fc00:0002:ffff
  // becomes fc00:2:fff0.
  EXPECT_EQ(FormatIPPrefix(ok->at(0).Prefix), "fc00:2:fff0::/44");
  // An entry is MTID (2 bytes), metric (4), flags, algorithm, locator bit length, the locator
  // bytes and a sub-TLV length. Each case breaks one level of that nesting and keeps the outer
  // lengths consistent where it can: the 129-bit locator has all 17 bytes present, so only the
  // limit of 128 can refuse it.
  struct Case {
    const char* name;
    const char* hex;
  } bad[] = {
      {"empty", ""},
      {"MTID only byte", "00"},
      {"cut entry header", "0000 00000001 00"},
      {"locator over 128 bits", "0000 00000001 00 00 81" "00000000000000000000000000000000 00 00"},
      {"locator bytes cut", "0000 00000001 00 00 30 fc00"},
      {"no sub-TLV length", "0000 00000001 00 00 10 fc00"},
      {"sub-TLVs past end", "0000 00000001 00 00 10 fc00 05 0501"},
      {"End SID too short", "0000 00000001 00 00 10 fc00 04 0502 0001"},
      {"End SID sub-sub length wrong", "0000 00000001 00 00 10 fc00 16 0514 00 0001 fc000000000000000000000000000000 05"},
      {"SID structure of 3 bytes", "0000 00000001 00 00 10 fc00 1b 0519 00 0001 fc000000000000000000000000000000 05 0103202010"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure; the name tells which
  // one broke.
  for (const auto& c : bad) EXPECT_FALSE(DecodeSRv6LocatorTLV(Hex(c.hex)).has_value()) << c.name;
}

TEST(RouterCapability, ShortValueFailsAndTruncationStopsQuietly) {
  // Four bytes hold the router ID but leave out the flags byte after it, so the fixed part is
  // incomplete and this is an error.
  EXPECT_FALSE(DecodeRouterCapabilityTLV(Hex("0a000001")).has_value());
  // Algorithms decode, then a sub-TLV claiming 9 bytes with 2 left ends decoding.
  auto cap = DecodeRouterCapabilityTLV(Hex("0a000001 00 1302 0001 0209 c000"));
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(cap->SRAlgorithms, (std::vector<uint8_t>{0, 1}));
  // The cut sub-TLV is dropped whole; its two available bytes do not produce a partial capability.
  EXPECT_FALSE(cap->SRCapability.has_value());
  // An SRv6 Capabilities sub-TLV of one byte is absent; an odd MSD list gives the
  // node MSD but no SRv6 MSDs; an SRGB with a 4-byte index descriptor then junk.
  cap = DecodeRouterCapabilityTLV(Hex("0a000001 00 1901 00 1705 0108 2906 00 020b 80 000064 0104 00000010 ff"));
  ASSERT_TRUE(cap.has_value());
  EXPECT_FALSE(cap->SRv6Capability.has_value());
  // The five bytes 01 08 29 06 00 begin with the pair type 1, value 8, which is the node MSD.
  EXPECT_EQ(cap->NodeMSD, 8);
  // The leftover fifth byte makes the list odd, so the pair 41, 6 inside it is not reported.
  EXPECT_TRUE(cap->SRv6MSDs.empty());
  ASSERT_TRUE(cap->SRCapability.has_value());
  // The size 0x000064 is 100 and the 4-byte descriptor 0x00000010 is index 16, hence false in the
  // last field. The trailing ff does not discard the range already read.
  EXPECT_EQ(cap->SRCapability->SRGB, (std::vector<SIDLabelRange>{{100, 16, false}}));
}

// Unlike IP reachability, this decoder has no error result: a damaged entry ends the list and
// those before it stand.
TEST(ExtISReachability, TruncationKeepsEarlierEntries) {
  // One whole entry, then one whose sub-TLV length runs past the value.
  auto entries = DecodeExtISReachabilityTLV(Hex("192168001001 00 00000a 00  192168002002 00 000014 05 1f"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Metric, 10u);
  // Five bytes cannot hold the fixed part of an entry: neighbour ID (7), metric (3) and sub-TLV
  // length (1).
  EXPECT_TRUE(DecodeExtISReachabilityTLV(Hex("1921680010")).empty());
  // Adj-SIDs of a wrong length and a truncated sub-TLV: the good Adj-SID is kept.
  entries = DecodeExtISReachabilityTLV(Hex("192168001001 00 00000a 0f  1f04 3000 0001  1f06 0000 00000064  1f09 00"));
  // The sub-TLV list is 15 bytes (0x0f): 6 for the short Adj-SID, 8 for the good one and a lone
  // 1f, too little for a header. The 09 00 after the list is too short for a second entry.
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].AdjSIDs.size(), 1u);
  EXPECT_EQ(entries[0].AdjSIDs[0], (AdjSID{0, 0, 100, false, std::nullopt}));
  // The raw list still holds the Adj-SID of wrong length, because it is a complete sub-TLV; only
  // the typed list leaves it out.
  EXPECT_EQ(entries[0].SubTLVs.size(), 2u);
  // LAN Adj-SID with a 3-byte label.
  entries = DecodeExtISReachabilityTLV(Hex("192168001001 01 00000a 0d 200b 30 05 192168003003 005dc1"));
  // The length of 11 is flags (1), weight (1), system ID (6) and label (3).
  ASSERT_EQ(entries.at(0).AdjSIDs.size(), 1u);
  EXPECT_EQ(entries[0].AdjSIDs[0].SID, 0x5dc1u);
  EXPECT_EQ(entries[0].AdjSIDs[0].Weight, 5);
  EXPECT_EQ(entries[0].AdjSIDs[0].NeighborSystemID->String(), "1921.6800.3003");
  // One byte cannot hold the 2-byte MTID. Here that gives an empty list, whereas the
  // multi-topology IP reachability decoders report an error.
  EXPECT_TRUE(DecodeMTISNeighborsTLV(Hex("00")).empty());
}

TEST(IPReachability, MalformedEntriesFail) {
  // IPv4 packs the sub-TLV bit and prefix length into one control byte: 0x58 is 0x40 plus 24. IPv6
  // has a flags byte, where 0x20 announces sub-TLVs, and then a length byte. An overrun at either
  // level fails the whole TLV.
  struct Case {
    const char* name;
    bool v6;
    const char* hex;
  } bad[] = {
      {"cut metric", false, "000000"},
      {"prefix length 33", false, "0000000a 21 0a000000 00"},
      {"prefix bytes cut", false, "0000000a 18 0a00"},
      {"sub-TLVs missing", false, "0000000a 58 0a0000"},
      {"sub-TLVs past end", false, "0000000a 58 0a0000 08 0306"},
      {"v6 prefix length 129", true, "0000000a 00 81 00"},
      {"v6 cut prefix", true, "0000000a 00 40 20010db8"},
      {"v6 sub-TLV runs past its list", true, "0000000a 20 40 20010db800000000 03 0306 00"},
  };
  for (const auto& c : bad) {
    auto r = c.v6 ? DecodeIPv6ReachabilityTLV(Hex(c.hex)) : DecodeExtIPReachabilityTLV(Hex(c.hex));
    EXPECT_FALSE(r.has_value()) << c.name;
  }
  // Host bits are cleared; a Prefix-SID of a wrong length is left out.
  auto r = DecodeExtIPReachabilityTLV(Hex("0000000a 57 0a0103 05 0303 000000"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The control byte 0x57 is the sub-TLV bit plus length 23. The third byte, 3, loses its lowest
  // bit and becomes 2.
  EXPECT_EQ(FormatIPPrefix(r->at(0).Prefix), "10.1.2.0/23");
  // Being complete within its list, the 3-byte Prefix-SID costs only itself and not the prefix.
  EXPECT_TRUE(r->at(0).PrefixSIDs.empty());
  // The MTID takes two bytes, so one byte or none is an error before any prefix is read.
  EXPECT_FALSE(DecodeMTIPReachabilityTLV(Hex("00")).has_value());
  EXPECT_FALSE(DecodeMTIPv6ReachabilityTLV(Hex("")).has_value());
}

TEST(SmallTLVs, BadValuesFail) {
  EXPECT_FALSE(DecodeAreaAddressesTLV({}).has_value());
  EXPECT_FALSE(DecodeAreaAddressesTLV(Hex("00")).has_value());
  // All 14 bytes are present, so it is the 13-byte limit that refuses this address, not
  // truncation.
  EXPECT_FALSE(DecodeAreaAddressesTLV(Hex("0e 0102030405060708090a0b0c0d0e")).has_value());
  EXPECT_FALSE(DecodeAreaAddressesTLV(Hex("03 4900")).has_value());
  auto two = DecodeAreaAddressesTLV(Hex("03 490001 01 39"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->at(1).String(), "39");
  EXPECT_FALSE(DecodeIPInterfaceAddressTLV(Hex("0a0000")).has_value());
  EXPECT_FALSE(DecodeIPv6InterfaceAddressTLV(Hex("0a000001")).has_value());
  EXPECT_FALSE(DecodeTERouterIDTLV(Hex("0a00000102")).has_value());
  EXPECT_FALSE(DecodeIPv6TERouterIDTLV(Hex("0a000001")).has_value());
  EXPECT_FALSE(DecodeHostnameTLV({}).has_value());
  EXPECT_FALSE(DecodeAuthenticationTLV({}).has_value());
  // The first byte, 0x36, is type 54; the rest is the authentication value.
  EXPECT_EQ(DecodeAuthenticationTLV(Hex("36 0102"))->Type, kAuthTypeHMACMD5);
}

// The valid sizes add one field at a time: state (1), local circuit ID (5), neighbour system ID
// (11), neighbour circuit ID (15).
TEST(P2PAdjStateTLV, LengthsAndRoundTrip) {
  struct Case {
    const char* hex;
    bool ok;
  } cases[] = {
      {"02", true},
      {"01 00000005", true},
      {"00 00000005 192168001001", true},
      {"00 00000005 192168001001 00000001", true},
      {"", false},
      {"01 000005", false},
      {"03 00000005", false},  // unknown state code
      {"00 00000005 192168001001 000001", false},
  };
  for (const auto& c : cases) {
    auto v = Hex(c.hex);
    auto s = DecodeP2PAdjStateTLV(v);
    // Fatal on a mismatch, because the next step dereferences s whenever success was expected.
    ASSERT_EQ(s.has_value(), c.ok) << c.hex;
    if (c.ok) {
      TLV t = MarshalP2PAdjStateTLV(*s);
      // Fields absent from the input stay unset and so are not written back, which makes the short
      // forms round-trip too.
      EXPECT_EQ(t.Value, v) << c.hex;
      EXPECT_EQ(t.Length, v.size());
    }
  }
}

TEST(TLVBuilders, AreaProtocolsAndInterfaceAddresses) {
  AreaAddress areas[] = {{{0x49, 0x00, 0x01}}, {{0x39}}};
  auto t = MarshalAreaAddressesTLV(areas);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Type, kTLVAreaAddresses);
  // Each address is preceded by its own length: 03 for 49.0001, then 01 for 39.
  EXPECT_EQ(t->Value, Hex("03490001 0139"));
  EXPECT_FALSE(MarshalAreaAddressesTLV({}).has_value());
  AreaAddress too_long{std::vector<uint8_t>(14, 1)};
  EXPECT_FALSE(MarshalAreaAddressesTLV(std::span(&too_long, 1)).has_value());

  const uint8_t nlpids[] = {0xCC, 0x8E};
  EXPECT_EQ(MarshalProtocolsSupportedTLV(nlpids)->Value, Hex("cc8e"));

  IPAddr addrs[] = {*ParseIPAddr("10.254.0.1"), *ParseIPAddr("::ffff:192.0.2.7")};
  auto ips = MarshalIPInterfaceAddressTLV(addrs);
  ASSERT_TRUE(ips.has_value());
  EXPECT_EQ(ips->Type, kTLVIPInterfaceAddress);
  EXPECT_EQ(ips->Value, Hex("0afe0001 c0000207"));
  IPAddr v6 = *ParseIPAddr("2001:db8::1");
  auto bad = MarshalIPInterfaceAddressTLV(std::span(&v6, 1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "interface address 2001:db8::1 is not IPv4");
  // The length field is one byte, so 255 is the largest value a TLV can carry.
  EXPECT_FALSE(MakeTLV(1, std::vector<uint8_t>(256)).has_value());
  EXPECT_TRUE(MakeTLV(1, std::vector<uint8_t>(255)).has_value());
}

TEST(ParseTLVs, StrictAndLenient) {
  auto ok = ParseTLVs(Hex("0102aabb 0800"));
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  // A zero length is valid and gives a TLV with an empty value.
  EXPECT_EQ((*ok)[1], (TLV{8, 0, {}}));
  auto bad = ParseTLVs(Hex("0102aabb 0905aa"));
  ASSERT_FALSE(bad.has_value());
  // The first TLV takes 4 bytes, two of header and two of value, so the bad one starts at offset
  // 4.
  EXPECT_EQ(bad.error().message(), "truncated TLV 9 at offset 4: length 5, 1 bytes left");
  EXPECT_FALSE(ParseTLVs(Hex("0102aabb 09")).has_value());
  // The lenient parser drops the same cut TLV and returns those before it.
  EXPECT_EQ(ParseTLVsLenient(Hex("0102aabb 0905aa")).size(), 1u);
}

}  // namespace
}  // namespace lantix::isis
