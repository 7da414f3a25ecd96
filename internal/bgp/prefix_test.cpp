/*
 * Tests the prefix decoder with single prefixes and with whole fields. The table in ParseCases
 * feeds one encoding per row to ParsePrefix and compares either the text, size and path identifier
 * or the exact error. The second test covers walking several prefixes in a row, where offsets must
 * carry over from one to the next.
 */
#include <gtest/gtest.h>

#include "internal/bgp/prefix.h"
#include "internal/bgp/testwire.h"

namespace lantix::bgp {
namespace {

using testwire::Hex;

TEST(Prefix, ParseCases) {
  struct Case {
    const char* name;
    const char* hex;
    bool v6, add_path;
    const char* text;  // expected text, or nullptr on error
    size_t consumed;
    uint32_t path_id;
    const char* err;
  };
  const Case cases[] = {
      {"default v4", "00", false, false, "0.0.0.0/0", 1, 0, nullptr},
      {"default v6", "00", true, false, "::/0", 1, 0, nullptr},
      {"default with path id", "0000000700", false, true, "0.0.0.0/0", 5, 7, nullptr},
      {"/16", "100a01", false, false, "10.1.0.0/16", 3, 0, nullptr},
      {"host bits cleared", "170a0103", false, false, "10.1.2.0/23", 4, 0, nullptr},
      {"/32", "200a000001", false, false, "10.0.0.1/32", 5, 0, nullptr},
      {"v6 /32", "2020010db8", true, false, "2001:db8::/32", 5, 0, nullptr},
      {"v6 mapped prints v4", "8000000000000000000000ffff0a000001", true, false, "10.0.0.1/128", 17, 0, nullptr},
      {"v4 33", "21000000000a", false, false, nullptr, 0, 0, "prefix length 33 exceeds maximum 32 for address family"},
      {"v6 129", "81", true, false, nullptr, 0, 0, "prefix length 129 exceeds maximum 128 for address family"},
      {"data short", "180a01", false, false, nullptr, 0, 0, "prefix data truncated: need 3 bytes at offset 1, have 2"},
      {"add-path id short", "000001", false, true, nullptr, 0, 0, "prefix Add-Path ID truncated at offset 0"},
      {"length byte missing", "00000001", false, true, nullptr, 0, 0, "prefix length byte missing at offset 4"},
      {"empty", "", false, false, nullptr, 0, 0, "prefix length byte missing at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Hex(c.hex);
    auto r = ParsePrefix(b, 0, c.v6, c.add_path);
    // Rows with an error text end here, since a failed result has no value to inspect.
    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->P.String(), c.text);
    EXPECT_EQ(r->Consumed, c.consumed);
    EXPECT_EQ(r->P.PathID, c.path_id);
    EXPECT_EQ(r->P.IsIPv6, c.v6);
  }
}

TEST(Prefix, FieldReadsInOrderAndStopsAtFirstFault) {
  // Entries of 8, 8 and 7 bytes: a 4-byte path identifier, the length byte, then 3, 3 and 2
  // address bytes.
  auto b = Hex("00000001 180a0001 00000002 180a0001 00000003 100a02");
  auto r = ParsePrefixes(b, false, true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].String(), "10.0.1.0/24");
  EXPECT_EQ((*r)[1].String(), "10.0.1.0/24");  // same prefix, two path ids, one text
  EXPECT_EQ((*r)[0].PathID, 1u);
  EXPECT_EQ((*r)[1].PathID, 2u);
  EXPECT_EQ((*r)[2].String(), "10.2.0.0/16");

  EXPECT_TRUE(ParsePrefixes({}, false, false)->empty());
  // The first prefix fills bytes 0 to 3 and the second length byte is at 4, so its data starts at
  // 5, with two of three bytes present.
  auto bad = ParsePrefixes(Hex("180a0001 180a00"), false, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "prefix data truncated: need 3 bytes at offset 5, have 2");
  // A start offset past the end of the bytes never reads them.
  auto past = ParsePrefix(Hex("18"), 5, false, true);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "prefix Add-Path ID truncated at offset 5");
}

}  // namespace
}  // namespace lantix::bgp
