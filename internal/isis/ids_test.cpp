/*
 * Checks the parsing, printing, ordering and caching of IS-IS identifiers. Table-driven cases
 * cover NET and area texts, and LSP IDs are taken through text and number and back. The last two
 * tests exercise the system ID cache, first with many threads at once and then with more IDs than
 * it can hold. That cache is process-wide, so entries made by one test remain for later ones in
 * the same run.
 */
#include "internal/isis/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace lantix::isis {
namespace {

TEST(ParseNET, ValidAndInvalidTexts) {
  struct Case {
    std::string text;
    bool ok;
    // Expected texts, left empty for refused inputs because the loop skips them.
    std::string area, sysid, net;
  } cases[] = {
      {"49.0001.1921.6800.1001.00", true, "49.0001", "1921.6800.1001", "49.0001.1921.6800.1001.00"},
      {"49000119216800100100", true, "49.0001", "1921.6800.1001", "49.0001.1921.6800.1001.00"},
      {"49.0001.AABB.CCDD.EEFF.00", true, "49.0001", "aabb.ccdd.eeff", "49.0001.aabb.ccdd.eeff.00"},
      {"39.0f01.0002.0000.0c00.1111.00", true, "39.0f01.0002", "0000.0c00.1111", "39.0f01.0002.0000.0c00.1111.00"},
      {"49.1921.6800.1001.00", true, "49", "1921.6800.1001", "49.1921.6800.1001.00"},
      {"1921.6800.1001.00", false, "", "", ""},  // 7 bytes: no area
      {"", false, "", "", ""},
      {"...", false, "", "", ""},
      {"49.0001.1921.6800.1001.0", false, "", "", ""},   // odd digits
      {"49.0001.1921.6800.1001.01", false, "", "", ""},  // selector not 00
      {"49.0001.1921.6800.10zz.00", false, "", "", ""},
      {"49.0001.0203.0405.0607.0809.0a0b.0c0d.1921.6800.1001.00", false, "", "", ""},  // 21 bytes
  };
  for (const auto& c : cases) {
    auto net = ParseNET(c.text);
    // ASSERT rather than EXPECT: the lines below read either the error or the value, and each
    // exists only for its own outcome.
    ASSERT_EQ(net.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(net.error().code(), Code::kInvalid);
      continue;
    }
    EXPECT_EQ(net->Area().String(), c.area) << c.text;
    EXPECT_EQ(net->SysID().String(), c.sysid) << c.text;
    EXPECT_EQ(net->String(), c.net) << c.text;
  }
  EXPECT_EQ(ParseNET("").error().message(), "empty NET");
  EXPECT_NE(ParseNET("49.0001.1921.6800.1001.01").error().message().find("selector 00"), std::string::npos);
}

TEST(AreaAddress, DottedForms) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0x49}, "49"},
      {{0x49, 0x00}, "49.00"},
      {{0x49, 0x00, 0x01}, "49.0001"},
      {{0x49, 0x00, 0x01, 0xab}, "49.0001.ab"},
      {{0x39, 0x0f, 0x01, 0x00, 0x02}, "39.0f01.0002"},
  };
  for (const auto& c : cases) EXPECT_EQ(AreaAddress{c.bytes}.String(), c.text);
}

TEST(LSPID, TextFormsRoundTripAndOrder) {
  LSPID id{SystemID{{0x19, 0x21, 0x68, 0x00, 0x10, 0x01}}, 0x0a, 0xff};
  EXPECT_EQ(id.String(), "1921.6800.1001.0a-ff");
  EXPECT_EQ(id.SystemID.String(), "1921.6800.1001");
  EXPECT_EQ((NodeID{id.SystemID, 0x0a}.String()), "1921.6800.1001.0a");
  // Upper-case digits must parse to the same bytes that print in lower case.
  auto back = ParseLSPID("1921.6800.1001.0A-FF");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, id);
  EXPECT_EQ(LSPID::FromUint64(id.ToUint64()), id);
  EXPECT_EQ(LSPID{}.ToUint64(), 0u);
  LSPID max{SystemID{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}, 0xff, 0xff};
  EXPECT_EQ(max.ToUint64(), UINT64_MAX);
  // Numbers order like the IDs.
  LSPID a = *ParseLSPID("1921.6800.1001.00-ff"), b = *ParseLSPID("1921.6800.1001.01-00");
  // The low 16 bits are 0x00ff and 0x0100, so the pseudonode byte must outweigh the fragment in
  // both comparisons.
  EXPECT_LT(a, b);
  EXPECT_LT(a.ToUint64(), b.ToUint64());
  // In turn: no dash, only six bytes before the dash, an odd number of fragment digits, and a
  // character that is not hex.
  for (const char* bad : {"1921.6800.1001.00", "1921.6800.1001-00", "1921.6800.1001.00-0", "zz21.6800.1001.00-00"}) {
    EXPECT_FALSE(ParseLSPID(bad).has_value()) << bad;
  }
}

TEST(SystemID, CachedTextIsThreadSafeAndStaysRight) {
  // Many threads format overlapping IDs at once; every text must match its bytes.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 5000; ++i) {
        // 7 and 3000 share no factor, so the 5000 steps take each thread through all 3000 values.
        // The offset t makes threads meet the same ID at different steps.
        int v = (i * 7 + t) % 3000;
        SystemID id{{0, 0, 0, 0, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}};
        char want[16];
        snprintf(want, sizeof want, "0000.0000.%02x%02x", v >> 8, v & 0xff);
        if (id.String() != want) wrong++;
      }
    });
  }
  // The threads hold a reference to wrong, so they must all end before it is read and goes out of
  // scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(SystemID{}.IsZero());
  EXPECT_EQ(*ParseSystemID("1921.6800.1001"), (SystemID{{0x19, 0x21, 0x68, 0x00, 0x10, 0x01}}));
  EXPECT_FALSE(ParseSystemID("1921.6800").has_value());
}

TEST(SystemID, BeyondCacheCapacityStillFormats) {
  // Fill well past the cache bound: the texts stay correct once the cache is full.
  for (uint32_t v = 0; v < kSystemIDCacheCapacity + 1000; v += 1) {
    // The leading 0xee keeps these IDs apart from those of the threaded test, which start with
    // zero bytes.
    SystemID id{{0xee, 0, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                 static_cast<uint8_t>(v)}};
    std::string s = id.String();
    // Every ID is formatted to fill the cache, but below the capacity only each 20011th text is
    // compared. All of the last 1000 are.
    if (v % 20011 == 0 || v >= kSystemIDCacheCapacity) {
      char want[16];
      snprintf(want, sizeof want, "ee00.%02x%02x.%02x%02x", (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff,
               v & 0xff);
      ASSERT_EQ(s, want);
    }
  }
}

}  // namespace
}  // namespace lantix::isis
