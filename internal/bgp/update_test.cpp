/*
 * Feeds hand-written UPDATE bodies to ParseUpdate and checks the decoded record or the exact
 * error. The testwire helpers build the bytes, so a case can break one length or value and leave
 * the rest well formed. The first tests cover rejected input, a full decode and odd input that
 * must still be accepted. The last two cover the record's lifetime: records go back to a pool and
 * come out reset, and a record must not depend on the caller's buffer. The pool test compares
 * addresses, so its order of gets and puts matters.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/bgp/testwire.h"
#include "internal/bgp/update.h"

namespace lantix::bgp {
namespace {

using namespace testwire;

// A complete ORIGIN attribute of four bytes: flags, type, length 1 and value 0. The offset 7
// expected in the duplicate-and-truncated case below counts these four bytes plus a three-byte
// header.
const Bytes kOrigin = Attr(0x40, 1, Hex("00"));
const Bytes kNextHop = Attr(0x40, 3, Hex("0a000001"));

// Each body must be refused with one exact message. Errors from nested decoders carry the names of
// the layers around them, as in "MP_REACH_NLRI: EVPN NLRI: ...", so a change of wording at any
// layer shows up here.
TEST(Update, MalformedMessagesGiveTheirErrors) {
  struct Case {
    const char* name;
    Bytes body;
    // Chooses 4-byte or 2-byte AS numbers for AS_PATH and AGGREGATOR. The AS4_PATH and
    // AS4_AGGREGATOR cases pass false and still expect 4-byte errors, because those two have a
    // fixed width.
    bool four_octet;
    const char* err;
  };
  // Offsets count from the start of the block being decoded, not from the start of the message. In
  // "value truncated" the bytes 40 01 04 fill offsets 0 to 2, so the value starts at 3, needs 4
  // bytes and has 1. In "2-byte path read as 4-byte" the segment claims 3 ASes, so 12 bytes are
  // needed after its 2-byte header although only 6 follow. A second ORIGIN that is also cut short
  // reports the truncation, so the value's bounds are checked before the duplicate.
  const Case cases[] = {
      {"one byte", Hex("00"), true, "UPDATE too short: 1 bytes"},
      {"three bytes", Hex("000000"), true, "UPDATE too short: 3 bytes"},
      {"withdrawn past end", Hex("0005 0000"), true, "UPDATE withdrawn routes length 5 exceeds message"},
      {"attr length field cut", Hex("0002 1801 00"), true, "UPDATE withdrawn routes: prefix data truncated: need 3 bytes at offset 1, have 1"},
      {"attr length field missing", Hex("0001 00 00"), true, "UPDATE path attributes length field truncated"},
      {"attr length past end", Hex("0000 0010 4001"), true, "UPDATE path attributes length 16 exceeds message"},
      {"attr header truncated", UpdateBody({}, Hex("40"), {}), true, "path attribute header truncated at offset 0"},
      {"attr length truncated", UpdateBody({}, Hex("4001"), {}), true, "path attribute 1 length truncated"},
      {"ext length truncated", UpdateBody({}, Hex("500200"), {}), true, "path attribute 2 extended length truncated"},
      {"value truncated", UpdateBody({}, Hex("40010400"), {}), true,
       "path attribute 1 value truncated: need 4 at offset 3, have 1"},
      {"duplicate origin", UpdateBody({}, Cat({kOrigin, kOrigin}), {}), true, "duplicate path attribute type 1"},
      {"duplicate that is also truncated", UpdateBody({}, Cat({kOrigin, Hex("400105")}), {}), true,
       "path attribute 1 value truncated: need 5 at offset 7, have 0"},
      {"origin empty", UpdateBody({}, Attr(0x40, 1, {}), {}), true, "ORIGIN attribute empty"},
      {"origin 3", UpdateBody({}, Attr(0x40, 1, Hex("03")), {}), true, "ORIGIN invalid value: 3"},
      {"next hop short", UpdateBody({}, Attr(0x40, 3, Hex("0a0000")), {}), true, "NEXT_HOP attribute too short: 3 bytes"},
      {"med short", UpdateBody({}, Attr(0x80, 4, Hex("00")), {}), true, "MED attribute too short: 1 bytes"},
      {"local pref short", UpdateBody({}, Attr(0x40, 5, {}), {}), true, "LOCAL_PREF attribute too short: 0 bytes"},
      {"as path bad type", UpdateBody({}, Attr(0x40, 2, Hex("0501 0000fde8")), {}), true,
       "AS_PATH: invalid segment type 5 at offset 0"},
      {"as path type 0", UpdateBody({}, Attr(0x40, 2, Hex("0001 0000fde8")), {}), true,
       "AS_PATH: invalid segment type 0 at offset 0"},
      {"as path data cut", UpdateBody({}, Attr(0x40, 2, Hex("0202 0000fde8 0000")), {}), true,
       "AS_PATH: segment data truncated: need 8 bytes at offset 2"},
      {"as path header cut", UpdateBody({}, Attr(0x40, 2, Hex("0201 0000fde8 02")), {}), true,
       "AS_PATH: segment header truncated at offset 6"},
      {"2-byte path read as 4-byte", UpdateBody({}, Attr(0x40, 2, Hex("0203 fde8 fde9 fdea")), {}), true,
       "AS_PATH: segment data truncated: need 12 bytes at offset 2"},
      {"as4 path cut", UpdateBody({}, Attr(0xc0, 17, Hex("0201 fde8")), {}), false,
       "AS4_PATH: segment data truncated: need 4 bytes at offset 2"},
      {"aggregator 4 short", UpdateBody({}, Attr(0xc0, 7, Hex("0000fde80a0000")), {}), true,
       "AGGREGATOR: 4-byte AGGREGATOR too short: 7 bytes"},
      {"aggregator 2 short", UpdateBody({}, Attr(0xc0, 7, Hex("fde80a0000")), {}), false,
       "AGGREGATOR: 2-byte AGGREGATOR too short: 5 bytes"},
      {"as4 aggregator short", UpdateBody({}, Attr(0xc0, 18, Hex("fde80a000001")), {}), false,
       "AS4_AGGREGATOR: 4-byte AGGREGATOR too short: 6 bytes"},
      {"communities", UpdateBody({}, Attr(0xc0, 8, Hex("000100")), {}), true, "COMMUNITY: length 3 not multiple of 4"},
      {"ext communities", UpdateBody({}, Attr(0xc0, 16, Hex("0002fde800000064 00")), {}), true,
       "EXTENDED_COMMUNITY: length 9 not multiple of 8"},
      {"large communities", UpdateBody({}, Attr(0xc0, 32, Hex("0000fde8 00000001")), {}), true,
       "LARGE_COMMUNITY: length 8 not multiple of 12"},
      {"mp reach short", UpdateBody({}, Attr(0x80, 14, Hex("00010110")), {}), true, "MP_REACH_NLRI: too short: 4 bytes"},
      {"mp reach next hop cut", UpdateBody({}, Attr(0x80, 14, Hex("000201 10 2001 0db8 0000 0000 0000 0000")), {}), true,
       "MP_REACH_NLRI: next-hop truncated: need 16 bytes at offset 4"},
      {"mp reach snpa length", UpdateBody({}, Attr(0x80, 14, Hex("000101 04 0a000001 02 01 00")), {}), true,
       "MP_REACH_NLRI: SNPA 2/2 length truncated"},
      {"mp reach snpa data", UpdateBody({}, Attr(0x80, 14, Hex("000101 04 0a000001 01 04 0000")), {}), true,
       "MP_REACH_NLRI: SNPA 1/1 data truncated: need 4 at offset 10"},
      {"mp reach nlri", UpdateBody({}, Attr(0x80, 14, Hex("000201 00 00 40 2001")), {}), true,
       "MP_REACH_NLRI: NLRI: prefix data truncated: need 8 bytes at offset 1, have 2"},
      {"mp reach evpn", UpdateBody({}, Attr(0x80, 14, Hex("001946 04 0a000001 00 02 05 0000")), {}), true,
       "MP_REACH_NLRI: EVPN NLRI: EVPN route type 2 body truncated: need 5 bytes at offset 2, have 2"},
      {"mp reach link-state", UpdateBody({}, Attr(0x80, 14, Hex("400447 04 0a000001 00 0001 0010 03")), {}), true,
       "MP_REACH_NLRI: link-state NLRI: link-state NLRI type 1 body truncated: need 16 bytes at offset 4, have 1"},
      {"mp unreach 2 bytes", UpdateBody({}, Attr(0x80, 15, Hex("0001")), {}), true, "MP_UNREACH_NLRI: too short: 2 bytes"},
      {"mp unreach withdrawn", UpdateBody({}, Attr(0x80, 15, Hex("000101 21")), {}), true,
       "MP_UNREACH_NLRI: withdrawn routes: prefix length 33 exceeds maximum 32 for address family"},
      {"mp unreach evpn", UpdateBody({}, Attr(0x80, 15, Hex("001946 02")), {}), true,
       "MP_UNREACH_NLRI: EVPN withdrawn: EVPN NLRI header truncated at offset 0"},
      {"mp unreach link-state", UpdateBody({}, Attr(0x80, 15, Hex("400447 0001")), {}), true,
       "MP_UNREACH_NLRI: link-state withdrawn: link-state NLRI header truncated at offset 0"},
      {"nlri", UpdateBody({}, {}, Hex("20 0a00")), true, "UPDATE NLRI: prefix data truncated: need 4 bytes at offset 1, have 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No ADD-PATH set is passed, so prefixes are read without a leading path id; with one, the
    // prefix offsets in the expected messages would shift.
    auto r = ParseUpdate(c.body, c.four_octet, nullptr);
    // Stops this test at the first body that parses, since there would be no error to read below.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
    // The code is the same for all cases, so only the message tells one malformation from another.
    EXPECT_EQ(r.error().code(), Code::kInvalid);
  }
}

// One message carries many attribute types at once, which also shows that each decoder stops at
// the end of its own value and leaves the next attribute intact.
TEST(Update, DecodesEveryAttribute) {
  // The AS_PATH uses flags 0x50, whose 0x10 bit announces a two-byte length, and the last argument
  // makes the helper write one. Its value holds three segments: two ASes, an empty set, and two
  // ASes again.
  Bytes attrs = Cat({
      Attr(0x40, 1, Hex("02")),
      Attr(0x50, 2, Hex("0202 0000fde8 00010000  0100 0202 00000003 00000004"), true),
      Attr(0x40, 3, Hex("0a0000010000")),  // 6 bytes: first 4 used
      Attr(0x80, 4, Hex("0000000a")),
      Attr(0x40, 5, Hex("000000c8")),
      Attr(0x40, 6, {}),
      Attr(0xc0, 7, Hex("0000fde8 0a000009")),
      Attr(0xc0, 8, Hex("fde80064 ffffff01")),
      Attr(0xc0, 16, Hex("0002fde800000064")),
      Attr(0xc0, 29, Cat({TLV(1026, Hex("7231")), TLV(1095, Hex("00000a"))})),
      Attr(0xc0, 32, Hex("0000fde8 00000001 00000002")),
      Attr(0xc0, 40, Hex("0500 0102")),
  });
  auto body = UpdateBody(Hex("18c0a801"), attrs, Hex("180a0001 100a02"));
  auto r = ParseUpdate(body, true, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The first star takes the value out of the result, the second follows the owning pointer. The
  // reference is valid only while r holds the record.
  const Update& u = **r;
  ASSERT_EQ(u.WithdrawnRoutes.size(), 1u);
  EXPECT_EQ(u.WithdrawnRoutes[0].String(), "192.168.1.0/24");
  EXPECT_TRUE(u.OriginSet);
  EXPECT_EQ(u.Origin, 2);
  ASSERT_EQ(u.ASPath.size(), 3u);
  // 00010000 is 65536, one more than a 2-byte AS number can hold, so this segment proves that the
  // 4-byte width was used.
  EXPECT_EQ(u.ASPath[0], (ASPathSegment{2, {65000, 65536}}));
  EXPECT_EQ(u.ASPath[1], (ASPathSegment{1, {}}));  // an empty AS_SET is kept
  EXPECT_EQ(u.ASPath[2], (ASPathSegment{2, {3, 4}}));
  EXPECT_TRUE(u.NextHopSet);
  EXPECT_EQ(u.NextHop, (std::array<uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_TRUE(u.MEDSet);
  EXPECT_EQ(u.MED, 10u);
  EXPECT_TRUE(u.LocalPrefSet);
  EXPECT_EQ(u.LocalPref, 200u);
  // ATOMIC_AGGREGATE has no value; its mere presence in the message sets the flag.
  EXPECT_TRUE(u.AtomicAgg);
  ASSERT_TRUE(u.Aggregator);
  EXPECT_EQ(u.Aggregator->ASN, 65000u);
  EXPECT_EQ(u.Communities, (std::vector<uint32_t>{0xfde80064, 0xffffff01}));
  EXPECT_EQ(u.ExtCommunities, (std::vector<uint64_t>{0x0002FDE800000064ull}));
  EXPECT_EQ(u.LargeCommunities, (std::vector<LargeCommunity>{{65000, 1, 2}}));
  // The raw attribute is kept with its TLV headers: 4 + 2 bytes for the first TLV and 4 + 3 for
  // the second make 13.
  EXPECT_EQ(u.LinkStateAttr.size(), 13u);
  EXPECT_FALSE(u.LinkStateAttrDiscarded);
  ASSERT_EQ(u.UnknownAttrs.size(), 1u);
  // A type without a decoder keeps its flags, type code and value unchanged, so nothing of it is
  // lost.
  EXPECT_EQ(u.UnknownAttrs[0], (RawAttribute{0xc0, 40, Hex("05000102")}));
  ASSERT_EQ(u.NLRI.size(), 2u);
  EXPECT_EQ(u.NLRI[1].String(), "10.2.0.0/16");
}

// Unusual bodies that must parse. Some are legal but rare, others are faulty in a way the parser
// tolerates, and each case checks only the fields that its input is about.
TEST(Update, EdgeCases) {
  struct Case {
    const char* name;
    Bytes body;
    bool four_octet;
    // Maps a family key to whether its prefixes carry path ids. An empty map stands for no
    // ADD-PATH at all.
    AddPathSet add_path;
    std::function<void(const Update&)> check;
  };
  // A body of zero bytes is accepted and gives a default record, while bodies of one or three
  // bytes are refused in the test above. The four zero bytes of the End-of-RIB case are two empty
  // length fields and give the same default record.
  const Case cases[] = {
      {"empty body", {}, true, {}, [](const Update& u) { EXPECT_EQ(u, Update{}); }},
      {"IPv4 End-of-RIB", Hex("00000000"), true, {}, [](const Update& u) { EXPECT_EQ(u, Update{}); }},
      {"2-byte path with the flag clear", UpdateBody({}, Attr(0x40, 2, Hex("0203 fde8 fde9 5ba0")), {}), false, {},
       [](const Update& u) { EXPECT_EQ(u.ASPath[0].ASNs, (std::vector<uint32_t>{65000, 65001, 23456})); }},
      {"2-byte AGGREGATOR", UpdateBody({}, Attr(0xc0, 7, Hex("fde8 0a000009")), {}), false, {},
       [](const Update& u) { EXPECT_EQ(u.Aggregator->ASN, 65000u); }},
      {"AS4_PATH always 4 bytes", UpdateBody({}, Attr(0xc0, 17, Hex("0201 00010000")), {}), false, {},
       [](const Update& u) { EXPECT_EQ(u.AS4Path[0].ASNs, (std::vector<uint32_t>{65536})); }},
      {"labelled unicast is left unparsed",
       UpdateBody({}, Attr(0x80, 14, Hex("000104 04 0a000001 00 38 000641 0a0001")), {}), true, {},
       [](const Update& u) {
         ASSERT_TRUE(u.MPReach);
         // The prefixes of this family are not decoded, but the family and the next hop are. The
         // flag lets a reader tell "not decoded" from "no prefixes".
         EXPECT_TRUE(u.MPReach->NLRIUnparsed);
         EXPECT_EQ(u.MPReach->SAFI, 4);
         EXPECT_EQ(u.MPReach->NextHop, Hex("0a000001"));
       }},
      {"MP_UNREACH End-of-RIB", UpdateBody({}, Attr(0x80, 15, Hex("000201")), {}), true, {},
       [](const Update& u) {
         ASSERT_TRUE(u.MPUnreach);
         EXPECT_EQ(u.MPUnreach->AFI, 2);
         EXPECT_TRUE(u.MPUnreach->Withdrawn.empty());
         // An empty withdrawn list in a family the parser does decode is End-of-RIB, so the
         // unparsed flag must stay clear.
         EXPECT_FALSE(u.MPUnreach->NLRIUnparsed);
       }},
      {"IPv6 reach with SNPA and a mapped next hop",
       UpdateBody({}, Attr(0x80, 14, Hex("000201 10 00000000000000000000ffff0ac70002 01 02 aabb 30 20010db80001")), {}),
       true, {},
       [](const Update& u) {
         ASSERT_TRUE(u.MPReach);
         // The IPv4-mapped next hop keeps its 16 bytes and is not shortened to 4.
         EXPECT_EQ(u.MPReach->NextHop.size(), 16u);
         // The SNPA block, 01 02 aabb, is one entry of two bytes. If it were not skipped by its
         // exact size, the prefix after it would be read from the wrong offset.
         ASSERT_EQ(u.MPReach->NLRI.size(), 1u);
         EXPECT_EQ(u.MPReach->NLRI[0].String(), "2001:db8:1::/48");
       }},
      {"MP reach with only a next hop", UpdateBody({}, Attr(0x80, 14, Hex("000101 04 0a000001")), {}), true, {},
       [](const Update& u) { EXPECT_TRUE(u.MPReach->NLRI.empty()); }},
      {"IPv6 ADD-PATH by family key", UpdateBody({}, Attr(0x80, 15, Hex("000201 00000009 20 20010db8")), {}), true,
       {{FamilyKey(2, 1), true}},
       [](const Update& u) {
         ASSERT_EQ(u.MPUnreach->Withdrawn.size(), 1u);
         // The four bytes 00000009 are the path id and come before the prefix length. Without the
         // entry for IPv6 unicast in the map, the leading 00 would be taken as a prefix length.
         EXPECT_EQ(u.MPUnreach->Withdrawn[0].PathID, 9u);
       }},
      {"IPv4 ADD-PATH on NLRI and withdrawn", UpdateBody(Hex("00000002 08 0a"), {}, Hex("00000003 08 0b")), true,
       {{kFamilyIPv4Unicast, true}},
       [](const Update& u) {
         // The one IPv4 unicast entry governs both the withdrawn routes and the NLRI.
         EXPECT_EQ(u.WithdrawnRoutes[0].PathID, 2u);
         EXPECT_EQ(u.NLRI[0].PathID, 3u);
         EXPECT_EQ(u.NLRI[0].String(), "11.0.0.0/8");
       }},
      {"a family set to false carries no path ids", UpdateBody({}, {}, Hex("08 0b")), true,
       {{kFamilyIPv4Unicast, false}}, [](const Update& u) { EXPECT_EQ(u.NLRI[0].String(), "11.0.0.0/8"); }},
      {"BGP-LS attribute one byte short is discarded",
       UpdateBody({}, Attr(0xc0, 29, Hex("0402 0003 aabb")), {}), true, {},
       [](const Update& u) {
         // The TLV claims 3 bytes and has 2. Unlike the truncated attributes in the error table,
         // this one does not fail the message: its bytes are dropped and the flag records that.
         EXPECT_TRUE(u.LinkStateAttrDiscarded);
         EXPECT_TRUE(u.LinkStateAttr.empty());
       }},
      {"empty BGP-LS attribute is well formed", UpdateBody({}, Attr(0xc0, 29, {}), {}), true, {},
       [](const Update& u) { EXPECT_FALSE(u.LinkStateAttrDiscarded); }},
      {"fixed attributes accept surplus bytes",
       UpdateBody({}, Cat({Attr(0x40, 1, Hex("0001")), Attr(0x80, 4, Hex("0000000500")), Attr(0xc0, 18, Hex("00010000 0a000001 00"))}), {}),
       true, {},
       [](const Update& u) {
         // Only the leading bytes count: ORIGIN 00 01 gives 0, MED 00000005 00 gives 5, and
         // AS4_AGGREGATOR takes its first 8 bytes, where 00010000 is 65536.
         EXPECT_EQ(u.Origin, 0);
         EXPECT_EQ(u.MED, 5u);
         EXPECT_EQ(u.AS4Aggregator->ASN, 65536u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty map goes in as a null pointer, so most cases run without a set. The map with a
    // false entry is not empty and does reach the parser.
    auto r = ParseUpdate(c.body, c.four_octet, c.add_path.empty() ? nullptr : &c.add_path);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    c.check(**r);
  }
}

TEST(Update, PoolReusesRecordsAndResetClearsThem) {
  // Fills a scalar, a plain list, the BGP-LS bytes and an MP_REACH part, so that a reset which
  // misses one of these kinds fails the comparison with a default record.
  auto body = UpdateBody({}, Cat({kOrigin, Attr(0xc0, 8, Hex("00010002")), Attr(0xc0, 29, TLV(1026, Hex("61"))),
                                  Attr(0x80, 14, Hex("000101 04 0a000001 00 08 0a"))}),
                         Hex("180a0001"));
  const Update* first = nullptr;
  size_t community_capacity = 0;
  {
    auto r = ParseUpdate(body, true, nullptr);
    ASSERT_TRUE(r.has_value());
    // Kept only to compare addresses; the record belongs to the pool after PutUpdate. The capacity
    // is read here for the same reason.
    first = r->get();
    community_capacity = (*r)->Communities.capacity();
    PutUpdate(std::move(*r));
  }
  auto again = GetUpdate();
  EXPECT_EQ(again.get(), first);  // the record came back from the pool
  EXPECT_EQ(*again, Update{});
  EXPECT_GE(again->Communities.capacity(), community_capacity);  // list storage kept
  EXPECT_EQ(again->LinkStateAttr.capacity(), 0u);                // BGP-LS bytes dropped

  // A failed parse hands its record back too: the next Get returns it, reset.
  const Update* held = again.get();
  // Gives the record up before the failing parse, which is expected to take the same one; the
  // address check below depends on that.
  again.reset();
  auto bad = ParseUpdate(UpdateBody({}, Cat({kOrigin, kOrigin}), {}), true, nullptr);
  ASSERT_FALSE(bad.has_value());
  auto after = GetUpdate();
  EXPECT_EQ(after.get(), held);
  // The first ORIGIN in the failing body is valid, so a record handed back without a reset could
  // still show it as set.
  EXPECT_FALSE(after->OriginSet);
  PutUpdate(UpdatePtr());  // an empty record is ignored
}

TEST(Update, RecordOwnsItsBytes) {
  auto body = UpdateBody({}, Cat({Attr(0xc0, 29, TLV(1026, Hex("6162"))), Attr(0xc0, 99, Hex("0102")),
                                  Attr(0x80, 14, Hex("400447 04 0a000001 00 0001 0009 03 0000000000000001"))}),
                         {});
  auto r = ParseUpdate(body, true, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A copy taken before the buffer is overwritten, to compare with afterwards. Were the fields
  // views into the buffer, the copy would change along with the record and still compare equal, so
  // the lines below also check against literal bytes.
  Update copy = **r;
  std::fill(body.begin(), body.end(), 0xEE);  // the caller reuses its buffer
  EXPECT_EQ(**r, copy);
  EXPECT_EQ((*r)->LinkStateAttr, TLV(1026, Hex("6162")));
  EXPECT_EQ((*r)->UnknownAttrs[0].Value, Hex("0102"));
  ASSERT_EQ((*r)->MPReach->LinkState.size(), 1u);
  // The link-state NLRI body is 9 bytes: one protocol byte and an 8-byte identifier, here 1.
  EXPECT_EQ((*r)->MPReach->LinkState[0].Identifier, 1u);
}

}  // namespace
}  // namespace lantix::bgp
