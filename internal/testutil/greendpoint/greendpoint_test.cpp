/*
 * Checks the framing functions and the argument parser on byte and string lists in memory, with no
 * device, socket or privileges. Framing tests build a packet, compare header bytes at fixed
 * offsets and decode it again; refusal tests run tables of bad input and print the row's name on
 * failure. The argument tests go through Parse, which gives ParseArgs the char pointers it
 * expects.
 */
#include "internal/testutil/greendpoint/greendpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lantix::greendpoint {
namespace {

// Takes ints and casts each one, so the tables can use plain literals without narrowing errors.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(GREFramingTest, EncapsulatesAndDecapsulates) {
  // Not a complete IP packet, which does not matter here: EncapGRE copies the payload without
  // looking into it.
  auto ip = Bytes({0x45, 0, 0, 20, 1, 2, 3, 4});
  auto gre = EncapGRE(kGREProtoIPv4, ip);
  EXPECT_EQ(std::vector<uint8_t>(gre.begin(), gre.begin() + 4), Bytes({0, 0, 0x08, 0x00}));
  auto back = DecapGRE(gre);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->proto, kGREProtoIPv4);
  EXPECT_EQ(std::vector<uint8_t>(back->payload.begin(), back->payload.end()), ip);
}

TEST(GREFramingTest, RefusesHeadersThisEndpointNeverNegotiates) {
  // The three flag rows set one bit each in the first byte. The version row leaves that byte zero,
  // so it is refused by the second byte alone.
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  } cases[] = {
      {"short", Bytes({0, 0, 0x08})},
      {"checksum bit", Bytes({0x80, 0, 0x08, 0x00, 0, 0, 0, 0})},
      {"key bit", Bytes({0x20, 0, 0x08, 0x00, 0, 0, 0, 1})},
      {"sequence bit", Bytes({0x10, 0, 0x08, 0x00, 0, 0, 0, 1})},
      {"version 1", Bytes({0, 1, 0x88, 0x0b})},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecapGRE(c.packet).has_value()) << c.name;
  // The smallest accepted packet: a bare header gives a protocol type and an empty payload.
  auto empty = DecapGRE(Bytes({0, 0, 0x00, 0xFE}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->proto, kGREProtoISIS);
  EXPECT_TRUE(empty->payload.empty());
}

TEST(GREFramingTest, IPVersionPicksTheProtocolType) {
  EXPECT_EQ(IPProtoOf(Bytes({0x45, 0})), kGREProtoIPv4);
  EXPECT_EQ(IPProtoOf(Bytes({0x60, 0})), kGREProtoIPv6);
  // Version 5 has no protocol type, and an empty packet has no nibble to read.
  EXPECT_FALSE(IPProtoOf(Bytes({0x50})).has_value());
  EXPECT_FALSE(IPProtoOf({}).has_value());
}

TEST(GREFramingTest, ISISFrameRoundTripTrimsPadding) {
  auto pdu = Bytes({0x83, 0x14, 0x01, 0x00, 0x11, 0x01, 0x00, 0x00});
  auto frame = FrameForISIS(pdu, kPeerMAC);
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->size(), 60u);  // padded to the Ethernet minimum
  EXPECT_EQ(std::vector<uint8_t>(frame->begin(), frame->begin() + 6),
            std::vector<uint8_t>(kAllISs.begin(), kAllISs.end()));
  EXPECT_EQ((*frame)[12], 0);
  EXPECT_EQ((*frame)[13], pdu.size() + 3);  // the 802.3 length counts the LLC header
  EXPECT_EQ(std::vector<uint8_t>(frame->begin() + 14, frame->begin() + 17), Bytes({0xFE, 0xFE, 0x03}));
  auto back = ISISFromFrame(*frame);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), pdu);

  // Both sides of the limit: 1498 + 3 = 1501 is over the 1500 that a length field may hold, and
  // 1497 + 3 fits exactly.
  std::vector<uint8_t> big(1498, 0x83);
  EXPECT_FALSE(FrameForISIS(big, kPeerMAC).has_value());
  EXPECT_TRUE(FrameForISIS(std::vector<uint8_t>(1497, 0x83), kPeerMAC).has_value());
}

TEST(GREFramingTest, ISISFromFrameRefusesOtherFrames) {
  // Each bad frame is a copy of this valid one with a single thing changed, so a refusal can be
  // traced to that change. Its length field is 3 + 4 = 7.
  auto good = *FrameForISIS(Bytes({0x83, 1, 2, 3}), kPeerMAC);
  auto ipv6 = good;
  // 0x86DD read as a number is 34525, far above 1500, so it counts as an EtherType.
  ipv6[12] = 0x86;
  ipv6[13] = 0xDD;
  auto snap = good;
  snap[14] = 0xAA;
  snap[15] = 0xAA;
  auto overlong = good;
  overlong[13] = 200;  // longer than the frame
  auto tiny = good;
  tiny[13] = 2;  // shorter than the LLC header
  // 16 bytes is one short of the Ethernet and LLC headers together.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 16);
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
  } cases[] = {{"EtherType", ipv6}, {"SNAP", snap}, {"overlong", overlong}, {"tiny", tiny},
               {"truncated", truncated}};
  for (const auto& c : cases) EXPECT_FALSE(ISISFromFrame(c.frame).has_value()) << c.name;
}

Result<Options> Parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer to `args`, which outlives the call; the returned Options holds its own
  // strings. No program name is put in front, since ParseArgs starts at the first flag.
  for (auto& a : args) argv.push_back(a.data());
  return ParseArgs(argv);
}

TEST(GREEndpointArgsTest, ParsesEveryFlag) {
  auto o = Parse({"--mode", "isis-llc", "--name", "tap1", "--local", "198.18.0.1", "--remote",
                  "198.18.0.2", "--mtu", "1400", "--address", "198.18.1.1/30", "--address",
                  "fd00::1/64"});
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->mode, Mode::kISISLLC);
  EXPECT_EQ(o->name, "tap1");
  EXPECT_EQ(o->local, "198.18.0.1");
  EXPECT_EQ(o->remote, "198.18.0.2");
  EXPECT_EQ(o->mtu, 1400);
  EXPECT_EQ(o->addresses, (std::vector<std::string>{"198.18.1.1/30", "fd00::1/64"}));
  // Without --mtu the default stays in place.
  auto d = Parse({"--mode", "ip", "--name", "t", "--local", "198.18.0.1", "--remote", "198.18.0.2"});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->mode, Mode::kIP);
  EXPECT_EQ(d->mtu, 1476);
}

TEST(GREEndpointArgsTest, RefusesBadFlags) {
  // Valid on its own, so the pairs appended to it are what causes the failure. A bad repeat is
  // refused even though a good value came first, because each value is checked as it is read.
  const std::vector<std::string> base = {"--mode", "ip", "--name", "t", "--local", "198.18.0.1",
                                         "--remote", "198.18.0.2"};
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    // Set for the row about missing flags, which could not fail with the base in front.
    bool drop_base = false;
  } cases[] = {
      {"missing required", {"--mode", "ip"}, true},
      {"unknown mode", {"--mode", "eth"}},
      {"unknown flag", {"--key", "1"}},
      {"flag without value", {"--mtu"}},
      {"mtu not a number", {"--mtu", "12x"}},
      {"mtu too small", {"--mtu", "100"}},
      {"address without length", {"--address", "198.18.1.1"}},
      {"address length too long", {"--address", "198.18.1.1/33"}},
      {"address not an address", {"--address", "x/24"}},
      {"name with a slash", {"--name", "../x"}},
      {"name too long", {"--name", "abcdefghijklmnopq"}},
      {"IPv6 underlay", {"--local", "fd00::1"}},
  };
  for (const auto& c : cases) {
    // The extra arguments go last, so that the lone --mtu really has nothing after it.
    std::vector<std::string> args = c.drop_base ? std::vector<std::string>{} : base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto o = Parse(args);
    ASSERT_FALSE(o.has_value()) << c.name;
    EXPECT_EQ(o.error().code(), Code::kInvalid) << c.name;
  }
}

}  // namespace
}  // namespace lantix::greendpoint
