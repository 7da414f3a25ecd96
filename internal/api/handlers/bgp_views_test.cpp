// The BGP views' own encoders and parsers: the routes writer against the generic JSON
// writer, the ROA AS-number forms, and the import's checks and stored forms.
#include <gtest/gtest.h>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/respond.h"
#include "internal/store/bgp.h"
#include "internal/store/bgp_analytics.h"

namespace lantix::api::handlers {
namespace {

// Checks the hand-written routes encoder against the generic path by feeding both the same
// records. The three records cover a sparse row, a row with its optional fields set and hard text,
// and a default row whose ASPath is set to empty text.
TEST(BGPViewsEncoding, RoutesAreWrittenByteForByteAsTheGenericWriterDoes) {
  std::vector<store::BGPBestPath> paths(3);
  paths[0].ASID = "a";
  paths[0].Prefix = "10.0.0.0/8";
  paths[0].NextHop = "198.18.0.1";
  // The instant carries a full nanosecond fraction, 123456789, so any difference in how the two
  // writers print fractions shows.
  paths[0].UpdatedAt = Time(std::chrono::nanoseconds(1767225600123456789LL));
  paths[1] = paths[0];
  paths[1].NextHopDeviceID = "d";
  // The largest 32-bit AS number, which a signed 32-bit conversion would turn into -1.
  paths[1].OriginAS = 4294967295LL;
  paths[1].LocalPref = -5;
  paths[1].MED = 7;
  // Mixes what JSON encoders treat differently: angle brackets, an ampersand, quotes, a backslash,
  // a tab, a control byte and a two-byte UTF-8 character.
  paths[1].Communities = "65000:1 <no-export> & \"x\" \\ \t\x01 caf\xc3\xa9";
  paths[1].SourcePeerID = "p";
  paths[1].SourcePeerType = "ebgp";
  paths[1].IGPMetric = 0;
  paths[1].DecidingStep = "med";
  paths[1].PathCount = 3;
  // The byte 0xff is not valid UTF-8, so both writers must also agree on how they replace it.
  paths[1].DeviceHostname = "bad\xff utf8\x7f";
  paths[2].ASPath = "";
  // Zero, one and three rows cover the empty array, an array without commas and one with them.
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}}) {
    std::vector<store::BGPBestPath> some(paths.begin(), paths.begin() + n);
    json arr = json::array();
    for (const auto& p : some) {
      json j;
      to_json(j, p);
      arr.push_back(j);
    }
    std::string want = encodeJSON(arr);
    // The routes encoder returns the bare array, so the last character of encodeJSON's text is
    // dropped before the comparison.
    want.pop_back();
    EXPECT_EQ(encodeBGPRoutes(some), want) << n;
  }
}

// The table fixes where the parser is lenient: "AS" and "as" may both lead the digits and spaces
// around the whole text are dropped, but the mixed "As" and a space after the prefix are refused.
TEST(BGPViewsROA, ASNumberForms) {
  struct Case {
    const char* raw;
    std::optional<int64_t> want;
  } cases[] = {
      {"645", 645},        {"\"645\"", 645},     {"\"AS645\"", 645},     {"\" as645 \"", 645},
      {"\"ASas645\"", 645}, {"0", 0},            {"4294967295", 4294967295LL},
      {"\"As645\"", std::nullopt}, {"\"AS\"", std::nullopt}, {"null", std::nullopt}, {"", std::nullopt},
      {"1.5", std::nullopt}, {"1e3", std::nullopt}, {"true", std::nullopt}, {"\"AS 645\"", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseROAASN(c.raw);
    if (c.want) {
      ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.raw;
    } else {
      EXPECT_FALSE(got) << c.raw;
    }
  }
  // Both null and empty text fail in the table above; the exact wording is checked here for null.
  EXPECT_EQ(parseROAASN("null").error().message(), "missing asn");
  // -1 parses; the import refuses it as out of range.
  EXPECT_EQ(*parseROAASN("-1"), -1);
}

// Without a maximum length an entry takes its prefix length, so the first gets 24. The third sends
// both spellings and maxLength wins, giving 25; the fourth shows max_length working alone.
TEST(BGPViewsROA, ImportEntriesInTheirStoredForm) {
  auto r = parseROAImport(R"({"roas":[{"prefix":"198.18.1.7/24","asn":"AS1"},
      {"prefix":"2001:db8::1/32","asn":2,"maxLength":128},
      {"prefix":"198.18.2.0/24","asn":3,"maxLength":25,"max_length":30},
      {"prefix":"198.18.3.0/24","asn":4,"max_length":26}], "other": {"ignored": [1, 2]}})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].Prefix, "198.18.1.0/24");
  EXPECT_EQ((*r)[0].MaxLength, 24);
  EXPECT_EQ((*r)[0].ASN, 1);
  EXPECT_EQ((*r)[1].Prefix, "2001:db8::/32");
  EXPECT_EQ((*r)[1].MaxLength, 128);
  EXPECT_EQ((*r)[2].MaxLength, 25);
  EXPECT_EQ((*r)[3].MaxLength, 26);
  // Indexes in the messages count from 0: in the first body entry 0 is good and entry 1 fails, so
  // the error names roas[1].
  struct Bad {
    const char* body;
    const char* message;
  } bads[] = {
      {R"({"roas":[{"prefix":"198.18.1.0/24","asn":1},{"prefix":"198.18.1.0/24","asn":-1}]})", "roas[1]: invalid asn"},
      {R"({"roas":[{"prefix":"198.18.1.0/33","asn":1}]})", "roas[0]: invalid prefix \"198.18.1.0/33\""},
      {R"({"roas":[{"prefix":"198.18.1.0/24","asn":1,"maxLength":23}]})", "roas[0]: maxLength 23 outside [24, 32]"},
      {R"({"roas":[{"prefix":"2001:db8::/32","asn":1,"maxLength":129}]})", "roas[0]: maxLength 129 outside [32, 128]"},
      {R"({"roas":{}})", "invalid JSON body: roas must be an array"},
      {R"([1])", "invalid JSON body: the body must be a JSON object"},
  };
  for (const auto& b : bads) {
    auto got = parseROAImport(b.body);
    ASSERT_FALSE(got) << b.body;
    EXPECT_EQ(got.error().message(), b.message) << b.body;
  }
  // The syntax error comes after a complete, valid entry, yet the whole body is refused. Only the
  // start of the message is compared, as the decoder's own text follows it.
  auto broken = parseROAImport(R"({"roas":[{"prefix":"198.18.1.0/24","asn":1}], "x": [1,})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("invalid JSON body: ", 0), 0u) << broken.error().message();
  // A body without roas is an empty import, not an error.
  auto none = parseROAImport("{}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace lantix::api::handlers
