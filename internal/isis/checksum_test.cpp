/*
 * Tests the LSP checksum against a brute-force search that shares no code with it, then edits a
 * valid LSP to see which changes verification notices. Random LSPs come from a fixed seed, so a
 * failure can be repeated. The last test builds an LSP whose checksum has a 0xFF byte and swaps
 * that byte for zero.
 */
#include "internal/isis/checksum.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/isis/test_support.h"

namespace lantix::isis {
namespace {

// The check bytes found by search: the pair that zeroes both sums over 12..end.
uint16_t SearchChecksum(std::vector<uint8_t> pdu) {
  // Starts at 1 because a zero residue is written as 255. In 1..255 each residue occurs once, so
  // at most one pair fits.
  for (int x = 1; x < 256; ++x) {
    for (int y = 1; y < 256; ++y) {
      pdu[24] = static_cast<uint8_t>(x);
      pdu[25] = static_cast<uint8_t>(y);
      int c0 = 0, c1 = 0;
      for (size_t i = 12; i < pdu.size(); ++i) {
        c0 = (c0 + pdu[i]) % 255;
        c1 = (c1 + c0) % 255;
      }
      if (c0 == 0 && c1 == 0) return static_cast<uint16_t>(x << 8 | y);
    }
  }
  return 0;
}

TEST(LSPChecksum, MatchesSearchOnRandomLSPs) {
  std::mt19937 rng(42);
  // 27 is the bare LSP header, the shortest length that gets a checksum.
  for (size_t len : {27u, 28u, 64u, 255u, 1492u, 4096u}) {
    std::vector<uint8_t> pdu(len);
    for (auto& b : pdu) b = static_cast<uint8_t>(rng());
    // VerifyFletcherChecksum takes the length from bytes 8-9, so the random values there must give
    // way; 1492 is stored as 0x05 0xD4.
    pdu[8] = static_cast<uint8_t>(len >> 8);
    pdu[9] = static_cast<uint8_t>(len);
    uint16_t want = SearchChecksum(pdu);
    ASSERT_NE(want, 0);
    EXPECT_EQ(ComputeLSPChecksum(pdu), want) << len;
    SetLSPChecksum(pdu);
    EXPECT_TRUE(VerifyFletcherChecksum(pdu)) << len;
  }
}

TEST(LSPChecksum, VerifyRejectsDamageButNotAging) {
  const auto good = testing::Fixture("lsp_l2_full.bin");
  ASSERT_TRUE(VerifyFletcherChecksum(good));
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    bool valid;
  } cases[] = {
      {"lifetime changed", [](auto& b) { b[10] = 0; b[11] = 1; }, true},
      {"trailing bytes beyond PDU length", [](auto& b) { b.push_back(0x55); }, true},
      {"LSP ID byte", [](auto& b) { b[12] ^= 1; }, false},
      {"sequence number", [](auto& b) { b[23] ^= 0x80; }, false},
      {"last TLV byte", [](auto& b) { b.back() ^= 0x10; }, false},
      {"checksum field zero", [](auto& b) { b[24] = 0; b[25] = 0; }, false},
      {"PDU length beyond bytes", [](auto& b) { b[8] = 0x10; }, false},
      {"PDU length below 14", [](auto& b) { b[8] = 0; b[9] = 13; }, false},
      {"fewer than 14 bytes", [](auto& b) { b.resize(13); }, false},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.edit(b);
    EXPECT_EQ(VerifyFletcherChecksum(b), c.valid) << c.name;
  }
  // One byte short of the 27-byte header.
  EXPECT_EQ(ComputeLSPChecksum(std::vector<uint8_t>(26)), 0);
}

TEST(LSPChecksum, ZeroByteIsNeverValid) {
  // 0x00 and 0xFF are the same residue mod 255, so a checksum byte of 0x00 passes the
  // sums where the algorithm wrote 0xFF; it is refused all the same.
  std::vector<uint8_t> pdu(40);
  pdu[9] = 40;
  // Varies one byte of the body until a check byte comes out as 0xFF, the value the swap below
  // needs.
  for (int v = 0; v < 256; ++v) {
    pdu[30] = static_cast<uint8_t>(v);
    SetLSPChecksum(pdu);
    if (pdu[25] == 0xFF || pdu[24] == 0xFF) break;
  }
  ASSERT_TRUE(pdu[25] == 0xFF || pdu[24] == 0xFF);
  // Confirms that the LSP is valid before the swap, so the refusal afterwards is due to the zero
  // byte.
  ASSERT_TRUE(VerifyFletcherChecksum(pdu));
  (pdu[25] == 0xFF ? pdu[25] : pdu[24]) = 0x00;
  EXPECT_FALSE(VerifyFletcherChecksum(pdu));
}

}  // namespace
}  // namespace lantix::isis
