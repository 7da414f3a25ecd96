/*
 * Checks the OPEN and NOTIFICATION readers against hand-written wire bytes, and the OPEN writer by
 * reading its output back. OpenBody and CapParam wrap short hex fragments into a full OPEN body,
 * so a test spells out little more than the bytes it is about. Failing inputs are matched on the
 * exact error text, offsets included, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include "internal/bgp/open.h"
#include "internal/bgp/testwire.h"

namespace lantix::bgp {
namespace {

using namespace testwire;

// An OPEN body with the given optional parameters.
Bytes OpenBody(const Bytes& params, uint8_t version = 4) {
  // The fixed fields decode to AS 65001 (fde9), hold time 180 (00b4) and identifier 10.0.0.2.
  Bytes b = Cat({{version}, Hex("fde9 00b4 0a000002")});
  // The length is a single byte, so params must stay within 255 bytes; ExtendedParameterForm
  // builds its longer body by hand.
  b.push_back(static_cast<uint8_t>(params.size()));
  return Cat({b, params});
}
Bytes CapParam(const Bytes& caps) { return Cat({{2, static_cast<uint8_t>(caps.size())}, caps}); }

TEST(Open, Errors) {
  struct Case {
    const char* name;
    Bytes body;
    const char* err;
  };
  // Parameter offsets count from the start of the body, capability offsets from the start of the
  // capability list. In "params past end" the 10 fixed bytes plus a declared 5 need 15, while the
  // two bytes supplied make 12.
  const Case cases[] = {
      {"9 bytes", Hex("04fde900b40a000002"), "OPEN message too short: 9 bytes, need 10"},
      {"version 3", OpenBody({}, 3), "OPEN unsupported BGP version: 3"},
      {"params past end", Cat({Hex("04fde900b40a000002 05"), Hex("0202")}), "OPEN optional parameters truncated: need 15, have 12"},
      {"param value past end", OpenBody(Hex("0205 0104")), "OPEN optional parameter truncated at offset 12"},
      {"capability past end", OpenBody(CapParam(Hex("0104 0001"))), "OPEN capabilities: capability 1 truncated at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseOpen(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(Open, Capabilities) {
  auto caps = CapParam(Cat({Hex("0104 00010001"), Hex("0104 40040047"), Hex("0103 000100"), Hex("0600"),
                            Hex("4104 00010000"), Hex("4509 00010103 00020101 00"), Hex("4002 0078"), Hex("ff")}));
  auto r = ParseOpen(OpenBody(Cat({Hex("0100"), caps})));  // a non-capability parameter is skipped
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Version, 4);
  EXPECT_EQ(r->MyAS, 65001);
  EXPECT_EQ(r->HoldTime, 180);
  EXPECT_EQ(r->BGPID, (std::array<uint8_t, 4>{10, 0, 0, 2}));
  EXPECT_EQ(r->MPCaps, (std::vector<MultiprotoCapability>{{1, 1}, {16388, 71}}));  // length-3 entry adds none
  EXPECT_EQ(r->Capabilities.size(), 7u);  // the stray trailing byte is ignored
  EXPECT_EQ(r->Capabilities[2], (Capability{1, Hex("000100")}));
  EXPECT_TRUE(r->ExtendedMsg);
  EXPECT_EQ(r->FourByteASN, 65536u);
  EXPECT_EQ(r->AddPathCaps, (std::vector<AddPathCap>{{1, 1, 3}, {2, 1, 1}}));  // 9 bytes: two tuples

  auto none = ParseOpen(OpenBody({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Capabilities.empty());
  // Two bytes cannot hold a 4-byte AS number: the message still parses and FourByteASN stays 0.
  auto short_as4 = ParseOpen(OpenBody(CapParam(Hex("4102 0001"))));
  ASSERT_TRUE(short_as4.has_value());
  EXPECT_EQ(short_as4->FourByteASN, 0u);
}

TEST(Open, ExtendedParameterForm) {
  Bytes caps;
  for (int i = 0; i < 50; ++i) caps = Cat({caps, Hex("0104 00010001")});  // 300 bytes
  // 303 is the 300 capability bytes plus 3 for the parameter's own type byte and 2-byte length.
  Bytes params = Cat({{0xFF}, U16(3 + 300), {0x02}, U16(300), caps});
  Bytes body = Cat({Hex("04fde900b40a000002 ff"), params});
  auto r = ParseOpen(body);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->MPCaps.size(), 50u);
}

TEST(Notification, Parse) {
  auto n = ParseNotification(Hex("0602"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Code, 6);
  EXPECT_EQ(n->Subcode, 2);
  EXPECT_TRUE(n->Data.empty());
  auto d = ParseNotification(Hex("0202 fde8"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Data, Hex("fde8"));
  auto bad = ParseNotification(Hex("06"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "NOTIFICATION too short: 1 bytes, need at least 2");
}

TEST(Open, SerializeRoundTrip) {
  struct Case {
    uint32_t local_as;
    uint16_t my_as;
  };
  // 65536 does not fit the 16-bit MyAS field, so 23456 is expected there and the capability
  // carries the real number.
  for (auto c : {Case{65536, 23456}, Case{65001, 65001}}) {
    SCOPED_TRACE(c.local_as);
    OpenParams p{c.local_as, 90, {192, 0, 2, 1}, {{16388, 71}}};
    auto msg = SerializeOpen(p);
    // 19 header bytes, 10 fixed bytes, a 2-byte parameter header and two 6-byte capabilities make
    // 43.
    ASSERT_EQ(msg.size(), 43u);
    EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 16), Bytes(16, 0xFF));
    EXPECT_EQ(msg[16] << 8 | msg[17], 43);
    EXPECT_EQ(msg[18], 1);
    auto r = ParseOpen(std::span<const uint8_t>(msg).subspan(19));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->MyAS, c.my_as);
    EXPECT_EQ(r->FourByteASN, c.local_as);
    EXPECT_EQ(r->HoldTime, 90);
    EXPECT_EQ(r->BGPID, (std::array<uint8_t, 4>{192, 0, 2, 1}));
    EXPECT_EQ(r->MPCaps, (std::vector<MultiprotoCapability>{{16388, 71}}));
    EXPECT_EQ(r->Capabilities.size(), 2u);
  }
  // Three families plus the AS number give four 6-byte capabilities, hence 24; the 2 is the
  // parameter header.
  EXPECT_EQ(SerializeOpen(OpenParams{65001, 180, {}, {{1, 1}, {2, 1}, {25, 70}}}).size(), 29u + 24 + 2);
}

}  // namespace
}  // namespace lantix::bgp
