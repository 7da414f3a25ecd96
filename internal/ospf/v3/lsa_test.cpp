/*
 * Pins the OSPFv3 LSA wire format by feeding hand-built bytes to the header codec, the per-type
 * parsers and the option and prefix helpers, then comparing decoded fields and exact error texts.
 * The parser tests assemble a body with the Put helpers, let BuildLSA put a 20-byte header in
 * front and pass the result to one parser, so the sizes in the error texts count the header.
 * Router-LSA marshalling is also checked byte by byte and parsed back. Prefix lists end quietly at
 * a bad entry, while a broken single prefix or optional field fails the whole parse.
 */
#include "internal/ospf/v3/lsa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ospf/v3/test_support.h"

namespace lantix::ospf::v3 {
namespace {

using testing::BuildLSA;
using testing::IP4;
using testing::Put16;
using testing::Put24;
using testing::Put32;
using testing::PutBytes;

// Fills the front of a 16-byte address and leaves the rest zero, so Addr({0xff}) is 0xff and 15
// zero bytes. The list must hold at most 16 bytes, as the copy does not check.
std::array<uint8_t, 16> Addr(std::initializer_list<uint8_t> bytes) {
  std::array<uint8_t, 16> a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return a;
}

// The age word 0x8E10 is 0x8000, the DoNotAge bit, plus 0x0E10 = 3600: LSAge keeps the raw word,
// while Age() returns it without the bit.
TEST(LSAHeader, UnmarshalAtOffsetAndMarshalBack) {
  std::vector<uint8_t> buf = {0xAA, 0xBB,                          // two bytes before
                              0x8E, 0x10, 0x20, 0x01,              // age (DoNotAge), type
                              0x00, 0x00, 0x00, 0x07,              // LSID
                              0x0A, 0x00, 0x00, 0x01,              // adv
                              0x80, 0x00, 0x00, 0x02,              // seq
                              0x12, 0x34, 0x00, 0x28};             // checksum, length
  LSAHeader h;
  ASSERT_TRUE(h.Unmarshal(buf, 2).has_value());
  EXPECT_EQ(h.LSAge, 0x8E10);
  EXPECT_TRUE(h.DoNotAge());
  EXPECT_EQ(h.Age(), 3600);
  EXPECT_EQ(h.LSType, kRouterLSA);
  EXPECT_EQ(h.LSID, 7u);
  EXPECT_EQ(h.AdvRouter, IP4(10, 0, 0, 1));
  EXPECT_EQ(h.SeqNumber, 0x80000002u);
  EXPECT_EQ(h.Checksum, 0x1234);
  EXPECT_EQ(h.Length, 40);

  std::vector<uint8_t> out(22, 0xAA);
  out[1] = 0xBB;
  ASSERT_TRUE(h.Marshal(out, 2).has_value());
  EXPECT_EQ(out, buf);

  // From offset 5, 22 bytes leave 17 of the 20 needed. Offset 100 lies beyond the buffer, where an
  // unsigned 22 - 100 would wrap to a huge remainder.
  auto err = h.Unmarshal(buf, 5);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "buffer too small for LSA header: need 20, have 17");
  EXPECT_FALSE(h.Unmarshal(buf, 100).has_value());
  std::vector<uint8_t> small(19);
  EXPECT_FALSE(h.Marshal(small).has_value());
}

// One link at offset 8 takes 20 header + 4 fixed + 16 link = 40 bytes. The 0xEE fill is a guard:
// bytes 7 and 48, just outside the written range, must still hold it.
TEST(MarshalRouterLSA, ExactBytesAndChecksum) {
  std::vector<uint8_t> buf(256, 0xEE);
  LSAHeader h;
  h.LSAge = 0;
  // The marshaller sets the type itself, so the output carries 0x2001 whatever the caller's header
  // says. It fills in length and checksum as well.
  h.LSType = 0x1234;  // overwritten
  h.LSID = 0;
  h.AdvRouter = IP4(192, 0, 2, 1);
  h.SeqNumber = 0x80000001;
  RouterLink link{kLinkPointToPoint, 65535, 1, 42, IP4(10, 0, 0, 2)};
  auto n = MarshalRouterLSA(buf, 8, 0, 0x000103, std::span(&link, 1), h);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  ASSERT_EQ(*n, 40u);
  std::vector<uint8_t> got(buf.begin() + 8, buf.begin() + 48);
  // The two checksum bytes are taken from the output, so this comparison says nothing about them;
  // VerifyFletcherChecksum below is what tests them.
  std::vector<uint8_t> want = {
      0x00, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x02, 0x01,  // age type id adv
      0x80, 0x00, 0x00, 0x01, got[16], got[17], 0x00, 0x28,                    // seq csum len
      0x00, 0x00, 0x01, 0x03,                                                  // flags, options
      0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01,                          // type 0 metric ifid
      0x00, 0x00, 0x00, 0x2A, 0x0A, 0x00, 0x00, 0x02};                         // nbr ifid, nbr rid
  EXPECT_EQ(got, want);
  EXPECT_TRUE(VerifyFletcherChecksum(got));
  EXPECT_EQ(buf[7], 0xEE);
  EXPECT_EQ(buf[48], 0xEE);

  auto parsed = ParseRouterLSA(got);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Options, 0x000103u);
  ASSERT_EQ(parsed->Links.size(), 1u);
  EXPECT_EQ(parsed->Links[0], link);

  // No interfaces: 24 bytes.
  auto empty = MarshalRouterLSA(buf, 0, kRouterFlagB, 0x13, {}, h);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 24u);
  EXPECT_TRUE(VerifyFletcherChecksum(std::span(buf).first(24)));

  // Offset 8 in a 40-byte span leaves 32, so the error reports the space after the offset, not the
  // span's size.
  auto small = MarshalRouterLSA(std::span(buf).first(40), 8, 0, 0, std::span(&link, 1), h);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message(), "buffer too small for Router-LSA: need 40, have 32");
  EXPECT_FALSE(MarshalRouterLSA(buf, 300, 0, 0, {}, h).has_value());
}

// Encodes one flags byte, 24 bits of options, then 16 bytes per link: type, a zero byte, metric
// and three 32-bit IDs. Three links give 4 + 48 = 52 bytes, or 72 with the header.
std::vector<uint8_t> RouterBody(uint8_t flags, uint32_t options, const std::vector<RouterLink>& links) {
  std::vector<uint8_t> b;
  b.push_back(flags);
  Put24(b, options);
  for (const auto& l : links) {
    b.push_back(l.Type);
    b.push_back(0);
    Put16(b, l.Metric);
    Put32(b, l.InterfaceID);
    Put32(b, l.NeighborInterfaceID);
    Put32(b, l.NeighborRouterID);
  }
  return b;
}

TEST(ParseRouterLSA, LinksAndErrors) {
  std::vector<RouterLink> links = {{1, 10, 5, 7, IP4(10, 0, 0, 2)},
                                   {2, 20, 6, 6, IP4(10, 0, 0, 3)},
                                   {4, 30, 9, 0, IP4(10, 0, 0, 9)}};
  auto raw = BuildLSA(kRouterLSA, 0, IP4(10, 0, 0, 1), 0x80000005,
                      RouterBody(kRouterFlagB | kRouterFlagE, 0x113, links));
  auto r = ParseRouterLSA(raw);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Header.AdvRouter, IP4(10, 0, 0, 1));
  EXPECT_EQ(r->Flags, 0x03);
  EXPECT_EQ(r->Options, 0x113u);
  EXPECT_EQ(r->Links, links);

  // A partial trailing entry is not a link; bytes past the length field are not read.
  auto partial = BuildLSA(kRouterLSA, 0, 1, 1, [&] {
    auto b = RouterBody(0, 0, {links[0]});
    b.resize(b.size() + 10, 0xFF);
    return b;
  }());
  // The length field says 20 + 4 + 16 + 10 = 50 while the buffer grows to 82. The 10 leftover
  // bytes and 6 appended ones would make a second 16-byte entry if the buffer size were the limit,
  // so a count of 1 shows that the length field is.
  partial.resize(partial.size() + 32, 0x01);
  auto p = ParseRouterLSA(partial);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Links.size(), 1u);

  // The wrong-type LSA has exactly 24 bytes, so it is not refused as too short. The last case
  // loses 4 of its 72 bytes while its length field still says 72.
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    std::string want;
  } cases[] = {
      {"under 24 bytes", std::vector<uint8_t>(raw.begin(), raw.begin() + 23),
       "v3 Router-LSA too short: 23 bytes"},
      {"wrong type", BuildLSA(kNetworkLSA, 0, 1, 1, {0, 0, 0, 0}),
       "not a v3 Router-LSA: type 0x2002"},
      {"length field under 24", BuildLSA(kRouterLSA, 0, 1, 1, {}) /* resized below */, ""},
      {"length field past the bytes", std::vector<uint8_t>(raw.begin(), raw.end() - 4),
       "v3 Router-LSA length 72 runs past the 68 bytes given"},
  };
  // Padding to 28 bytes clears the size minimum, so the 20 in the message can only come from the
  // length field.
  cases[2].raw.resize(28);  // 20-byte length field, 28 bytes
  cases[2].want = "v3 Router-LSA too short: 20 bytes";
  for (const auto& c : cases) {
    auto res = ParseRouterLSA(c.raw);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().message(), c.want) << c.name;
    EXPECT_EQ(res.error().code(), Code::kInvalid);
  }
}

TEST(ParseNetworkLSA, AttachedRoutersInOrder) {
  std::vector<uint8_t> body = {0, 0x00, 0x00, 0x33};
  for (uint32_t r : {IP4(3, 3, 3, 3), IP4(1, 1, 1, 1), IP4(2, 2, 2, 2)}) Put32(body, r);
  auto n = ParseNetworkLSA(BuildLSA(kNetworkLSA, 6, IP4(3, 3, 3, 3), 1, body));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Options, 0x33u);
  EXPECT_EQ(n->AttachedRouters,
            (std::vector<uint32_t>{IP4(3, 3, 3, 3), IP4(1, 1, 1, 1), IP4(2, 2, 2, 2)}));
  EXPECT_EQ(n->Header.LSID, 6u);

  // The type is zero here as well, yet the error names the size, so size is checked before type.
  auto short_lsa = ParseNetworkLSA(std::vector<uint8_t>(22));
  ASSERT_FALSE(short_lsa.has_value());
  EXPECT_EQ(short_lsa.error().message(), "v3 Network-LSA too short: 22 bytes");
  auto wrong = ParseNetworkLSA(BuildLSA(kRouterLSA, 0, 1, 1, body));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "not a v3 Network-LSA: type 0x2001");
}

// Appends one prefix entry. The meaning of the 16-bit field depends on the LSA: a metric in
// Intra-Area-Prefix-LSAs, a referenced LS type in external ones. Nothing ties len to addr_words,
// which lets tests write addresses that are too short; a matching entry rounds len up to 32-bit
// words, so 40 bits take 8 bytes.
void PutPrefix(std::vector<uint8_t>& b, uint8_t len, uint8_t opts, uint16_t field,
               std::initializer_list<uint8_t> addr_words) {
  b.push_back(len);
  b.push_back(opts);
  Put16(b, field);
  PutBytes(b, addr_words);
}

TEST(ParseIntraAreaPrefixLSA, PrefixesAndStopAtFirstBad) {
  std::vector<uint8_t> body;
  Put16(body, 4);
  Put16(body, kRouterLSA);
  Put32(body, 0);
  Put32(body, IP4(1, 1, 1, 1));
  PutPrefix(body, 64, 0, 10, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0x12});
  PutPrefix(body, 128, kPrefixLA, 0,
            {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  PutPrefix(body, 0, kPrefixNU, 7, {});  // the default route takes no address words
  PutPrefix(body, 129, 0, 1, {0, 0, 0, 0});  // bad: length above 128
  auto lsa = ParseIntraAreaPrefixLSA(BuildLSA(kIntraAreaPrefixLSA, 0, IP4(1, 1, 1, 1), 1, body));
  ASSERT_TRUE(lsa.has_value()) << lsa.error().message();
  // NumPrefixes repeats the announced 4, while Prefixes holds the 3 decoded before the bad entry.
  // Code that walks the list must go by Prefixes.size().
  EXPECT_EQ(lsa->NumPrefixes, 4);
  EXPECT_EQ(lsa->RefLSType, kRouterLSA);
  EXPECT_EQ(lsa->RefAdvRouter, IP4(1, 1, 1, 1));
  ASSERT_EQ(lsa->Prefixes.size(), 3u);
  EXPECT_EQ(lsa->Prefixes[0].PrefixLength, 64);
  EXPECT_EQ(lsa->Prefixes[0].Metric, 10);
  EXPECT_EQ(lsa->Prefixes[0].Prefix, Addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0x12}));
  EXPECT_EQ(lsa->Prefixes[1].PrefixOptions, kPrefixLA);
  EXPECT_EQ(lsa->Prefixes[1].Prefix[15], 1);
  EXPECT_EQ(lsa->Prefixes[2].PrefixLength, 0);
  EXPECT_EQ(lsa->Prefixes[2].Metric, 7);

  // A prefix whose address words run past the LSA ends the list too.
  std::vector<uint8_t> trunc;
  Put16(trunc, 2);
  Put16(trunc, kNetworkLSA);
  Put32(trunc, 6);
  Put32(trunc, IP4(3, 3, 3, 3));
  PutPrefix(trunc, 32, 0, 0, {0x20, 0x01, 0x0d, 0xb8});
  PutPrefix(trunc, 96, 0, 0, {0x20, 0x01, 0x0d, 0xb8});  // needs 12 bytes, has 4
  auto t = ParseIntraAreaPrefixLSA(BuildLSA(kIntraAreaPrefixLSA, 1, IP4(3, 3, 3, 3), 1, trunc));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Prefixes.size(), 1u);

  // More prefixes announced than present: those present are kept.
  std::vector<uint8_t> few;
  Put16(few, 60000);
  Put16(few, kRouterLSA);
  Put32(few, 0);
  Put32(few, 1);
  PutPrefix(few, 16, 0, 3, {0x20, 0x01, 0, 0});
  auto f = ParseIntraAreaPrefixLSA(BuildLSA(kIntraAreaPrefixLSA, 1, 1, 1, few));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Prefixes.size(), 1u);

  auto s = ParseIntraAreaPrefixLSA(BuildLSA(kIntraAreaPrefixLSA, 1, 1, 1, {0, 0, 0, 0}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "v3 Intra-Area-Prefix-LSA too short: 24 bytes");
  auto w = ParseIntraAreaPrefixLSA(BuildLSA(kLinkLSA, 1, 1, 1, few));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "not a v3 Intra-Area-Prefix-LSA: type 0x0008");
}

TEST(ParseLinkLSA, AddressAndPrefixes) {
  // The fixed part is priority, 24-bit options, a 16-byte link-local address and a 32-bit prefix
  // count: 24 bytes, or 44 with the header. That is why the 20-byte body further down fails at 40.
  std::vector<uint8_t> body = {1, 0x00, 0x00, 0x13};
  PutBytes(body, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  Put32(body, 1);
  PutPrefix(body, 64, 0, 0, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0x12});
  auto l = ParseLinkLSA(BuildLSA(kLinkLSA, 5, IP4(1, 1, 1, 1), 1, body));
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ(l->Header.LSID, 5u);
  EXPECT_EQ(l->Priority, 1);
  EXPECT_EQ(l->Options, 0x13u);
  ASSERT_TRUE(l->LinkLocalAddr.has_value());
  EXPECT_EQ((*l->LinkLocalAddr)[0], 0xfe);
  EXPECT_EQ((*l->LinkLocalAddr)[15], 1);
  ASSERT_EQ(l->Prefixes.size(), 1u);
  EXPECT_EQ(l->Prefixes[0].PrefixLength, 64);

  std::vector<uint8_t> none = {1, 0, 0, 0x13};
  // An all-zero link-local address is reported as no address, so callers have to test
  // LinkLocalAddr before using it.
  none.resize(none.size() + 16, 0);
  Put32(none, 0);
  auto n = ParseLinkLSA(BuildLSA(kLinkLSA, 5, 1, 1, none));
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->LinkLocalAddr.has_value());
  EXPECT_TRUE(n->Prefixes.empty());

  auto s = ParseLinkLSA(BuildLSA(kLinkLSA, 5, 1, 1, std::vector<uint8_t>(20)));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "v3 Link-LSA too short: 40 bytes");
}

TEST(ParseInterArea, PrefixAndRouter) {
  std::vector<uint8_t> body = {0};
  Put24(body, 0xFFFFFE);
  PutPrefix(body, 40, 0, 0, {0x20, 0x01, 0x0d, 0xb8, 0x01, 0, 0, 0});
  auto p = ParseInterAreaPrefixLSA(BuildLSA(kInterAreaPrefixLSA, 1, IP4(9, 9, 9, 9), 1, body));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Metric, 0xFFFFFEu);
  EXPECT_EQ(p->Prefix.PrefixLength, 40);
  EXPECT_EQ(p->Prefix.Prefix[4], 0x01);

  // A short address fails the parse here, unlike in a prefix list, because this LSA carries a
  // single prefix and is of no use without it.
  std::vector<uint8_t> bad = {0, 0, 0, 1};
  PutPrefix(bad, 64, 0, 0, {0x20, 0x01, 0, 0});  // 4 of 8 address bytes
  auto b = ParseInterAreaPrefixLSA(BuildLSA(kInterAreaPrefixLSA, 1, 1, 1, bad));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(),
            "v3 Inter-Area-Prefix-LSA: prefix of length 64 needs 8 bytes, 4 left");

  std::vector<uint8_t> rbody = {0, 0, 0, 0x13, 0};
  Put24(rbody, 40);
  Put32(rbody, IP4(192, 0, 2, 9));
  auto r = ParseInterAreaRouterLSA(BuildLSA(kInterAreaRouterLSA, 2, IP4(9, 9, 9, 9), 1, rbody));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Options, 0x13u);
  EXPECT_EQ(r->Metric, 40u);
  EXPECT_EQ(r->DestRouterID, IP4(192, 0, 2, 9));
  auto rs = ParseInterAreaRouterLSA(BuildLSA(kInterAreaRouterLSA, 2, 1, 1, {0, 0, 0, 0}));
  ASSERT_FALSE(rs.has_value());
  EXPECT_EQ(rs.error().message(), "v3 Inter-Area-Router-LSA too short: 24 bytes");
}

TEST(ParseExternal, OptionalFieldsAndTruncation) {
  // Flags and ref_type say which optional fields are announced, the three bools which are really
  // appended, so a body can promise a field that is not there. Their order is fixed: forwarding
  // address, tag, referenced link-state ID.
  auto body_with = [](uint8_t flags, uint16_t ref_type, bool fwd, bool tag, bool ref_id) {
    std::vector<uint8_t> b = {flags};
    Put24(b, 100);
    PutPrefix(b, 56, kPrefixP, ref_type, {0x20, 0x01, 0x0d, 0xb8, 0x02, 0, 0, 0});
    if (fwd) PutBytes(b, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff});
    if (tag) Put32(b, 0xdeadbeef);
    if (ref_id) Put32(b, 77);
    return b;
  };
  uint8_t all = kExternalFlagE | kExternalFlagF | kExternalFlagT;
  auto e = ParseASExternalLSA(BuildLSA(kASExternalLSA, 3, 2, 1, body_with(all, 0x2001, true, true, true)));
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->MetricType, 2);
  EXPECT_EQ(e->Metric, 100u);
  EXPECT_EQ(e->Prefix.PrefixLength, 56);
  // The entry's 16-bit field holds 0x2001, yet Prefix.Metric stays 0: in an external LSA the value
  // goes to RefLSType, and a nonzero one announces the referenced link-state ID.
  EXPECT_EQ(e->Prefix.Metric, 0);
  ASSERT_TRUE(e->ForwardingAddress.has_value());
  EXPECT_EQ((*e->ForwardingAddress)[15], 0xff);
  EXPECT_EQ(e->ExternalRouteTag, 0xdeadbeefu);
  EXPECT_EQ(e->RefLSType, 0x2001);
  EXPECT_EQ(e->RefLSID, 77u);

  // An absent tag reads as 0, so ExternalRouteTag alone cannot tell it from a tag of 0. The
  // forwarding address and the referenced ID are optionals and can.
  auto plain = ParseASExternalLSA(BuildLSA(kASExternalLSA, 3, 2, 1, body_with(0, 0, false, false, false)));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->MetricType, 1);
  EXPECT_FALSE(plain->ForwardingAddress.has_value());
  EXPECT_EQ(plain->ExternalRouteTag, 0u);
  EXPECT_FALSE(plain->RefLSID.has_value());

  // Each body ends right after its prefix, 36 bytes with the header, and announces one missing
  // field: by flag in the first two, by the nonzero reference type in the third.
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::string want;
  } cases[] = {
      {"forwarding address cut", body_with(kExternalFlagF, 0, false, false, false),
       "v3 AS-External-LSA: forwarding address truncated"},
      {"tag cut", body_with(kExternalFlagT, 0, false, false, false),
       "v3 AS-External-LSA: external route tag truncated"},
      {"referenced ID cut", body_with(0, 0x2001, false, false, false),
       "v3 AS-External-LSA: referenced link state ID truncated"},
  };
  for (const auto& c : cases) {
    auto r = ParseASExternalLSA(BuildLSA(kASExternalLSA, 3, 2, 1, c.body));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }

  // PropagateNSSA follows kPrefixP, the prefix option that body_with sets in every body.
  auto nssa = ParseNSSAExternalLSA(BuildLSA(kNSSALSA, 4, 2, 1, body_with(0, 0, false, false, false)));
  ASSERT_TRUE(nssa.has_value());
  EXPECT_TRUE(nssa->PropagateNSSA);
  auto not_nssa = ParseNSSAExternalLSA(BuildLSA(kASExternalLSA, 4, 2, 1, body_with(0, 0, false, false, false)));
  ASSERT_FALSE(not_nssa.has_value());
  EXPECT_EQ(not_nssa.error().message(), "not a v3 NSSA-LSA: type 0x4005");
}

// The address keeps its first len bits and the mask has those bits set. For 13, the second byte
// keeps its top 5 bits, 0xf8; for 127, the last byte 0x03 loses its lowest bit and becomes 0x02.
// At 0 everything is cleared, at 128 nothing.
TEST(PrefixToIPNet, ClearsHostBits) {
  struct Case {
    uint8_t len;
    std::array<uint8_t, 16> in, ip, mask;
  } cases[] = {
      {64, Addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0x12, 0xff, 0xff}),
       Addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0x12}),
       Addr({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {0, Addr({0xff}), Addr({}), Addr({})},
      {13, Addr({0xff, 0xff, 0xff}), Addr({0xff, 0xf8}), Addr({0xff, 0xf8})},
      {128, Addr({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
       Addr({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
       Addr({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
             0xff, 0xff})},
      {127, Addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}),
       Addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}),
       Addr({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
             0xff, 0xfe})},
  };
  for (const auto& c : cases) {
    PrefixData p;
    p.PrefixLength = c.len;
    p.Prefix = c.in;
    IPNet n = PrefixToIPNet(p);
    EXPECT_EQ(n.IP, c.ip) << int(c.len);
    EXPECT_EQ(n.Mask, c.mask) << int(c.len);
  }
}

TEST(LSAOptions, ByType) {
  // The leading 0xAA lands at byte 20 of the LSA, just ahead of the options in bytes 21-23, so a
  // read one byte early would show. Types without options there must give 0 although the same
  // bytes are present.
  std::vector<uint8_t> body = {0xAA, 0x01, 0x02, 0x03, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    uint16_t type;
    uint32_t want;
  } cases[] = {{kLinkLSA, 0x010203},          {kRouterLSA, 0x010203},
               {kNetworkLSA, 0x010203},       {kInterAreaRouterLSA, 0x010203},
               {kIntraAreaPrefixLSA, 0},      {kASExternalLSA, 0},
               {kInterAreaPrefixLSA, 0},      {kNSSALSA, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(LSAOptions(BuildLSA(c.type, 0, 1, 1, body)), c.want) << std::hex << c.type;
  }
  EXPECT_EQ(LSAOptions(std::vector<uint8_t>(23)), 0u);
}

}  // namespace
}  // namespace lantix::ospf::v3
