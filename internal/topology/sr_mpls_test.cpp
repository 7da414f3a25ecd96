/*
 * Checks label stacks, NETs and the JSON form of SRGB ranges against literal expectations. The
 * first two tests are tables run by a loop that prints the case name on failure, so a new rule
 * needs just a new row; the label cases also share one SRGB map. The JSON test goes through the
 * bus encoder and decoder instead of calling the converters directly.
 */
#include "internal/topology/sr_mpls.h"

#include <gtest/gtest.h>

#include "internal/bus/json.h"

namespace lantix::topology {
namespace {

using Path = std::vector<std::string>;
using SRGBs = std::map<std::string, std::vector<SRGBRange>>;

TEST(ComputeSRLabelStack, Cases) {
  // Shared by all cases, so a changed range can alter several expectations. Device "x" is left out
  // on purpose to stand for a hop without an entry, while "e" has an entry with no ranges. The
  // base of "w" is 6 below 2^32, so index 10 wraps to 4.
  const SRGBs srgbs = {
      {"a", {{16000, 8000}}},
      {"b", {{16000, 8000}, {900000, 10}}},  // later ranges are not consulted
      {"c", {{20000, 1000}}},
      {"e", {}},  // an empty range list counts as none
      {"w", {{4294967290u, 100}}},
  };
  struct Case {
    const char* name;
    Path path;
    std::vector<SRPrefixSIDInfo> sids;
    std::vector<HopLabel> want;
  } cases[] = {
      {"two devices have no transit hop", {"a", "d"}, {{"d", 5, 0x20, 0}}, {}},
      {"fewer than two devices", {"d"}, {{"d", 5, 0x20, 0}}, {}},
      {"no SID of the destination", {"a", "b", "d"}, {{"b", 5, 0x20, 0}}, {}},
      {"only a flexible-algorithm SID", {"a", "b", "d"}, {{"d", 5, 0x20, 128}}, {}},
      {"P clear: implicit null at the penultimate hop", {"a", "b", "d"}, {{"d", 5, 0, 0}}, {{"b", 3}}},
      {"P set: SRGB base plus index", {"a", "b", "d"}, {{"d", 5, 0x20, 0}}, {{"b", 16005}}},
      {"each hop uses its own SRGB", {"s", "a", "c", "b", "d"}, {{"d", 7, 0x20, 0}},
       {{"a", 16007}, {"c", 20007}, {"b", 16007}}},
      {"P clear on a longer path: only the last transit hop pops", {"s", "a", "c", "d"}, {{"d", 7, 0, 0}},
       {{"a", 16007}, {"c", 3}}},
      {"V set: the value itself, whatever the SRGB", {"s", "a", "c", "e", "d"}, {{"d", 24005, 0x08, 0}},
       {{"a", 24005}, {"c", 24005}, {"e", 3}}},
      {"V and P set: every hop carries the value", {"s", "a", "x", "d"}, {{"d", 4000000000u, 0x28, 0}},
       {{"a", 4000000000}, {"x", 4000000000}}},
      {"hops without SRGB or with an empty one get -1", {"s", "x", "a", "e", "d"}, {{"d", 5, 0x20, 0}},
       {{"x", -1}, {"a", 16005}, {"e", -1}}},
      {"the sum wraps at 32 bits", {"s", "w", "d"}, {{"d", 10, 0x20, 0}}, {{"w", 4}}},
      {"the first algorithm-0 SID of the destination counts", {"s", "a", "d"},
       {{"d", 1, 0x20, 128}, {"d", 2, 0x20, 0}, {"d", 3, 0x20, 0}}, {{"a", 16002}}},
      {"the index is not checked against the range size", {"s", "c", "d"}, {{"d", 5000, 0x20, 0}}, {{"c", 25000}}},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeSRLabelStack(c.path, srgbs, c.sids), c.want) << c.name;
  }
}

TEST(ReconstructNETs, Cases) {
  using Texts = std::vector<std::string>;
  // `want` lists the NETs in sorted order, not in the order of `areas`.
  struct Case {
    const char* name;
    Texts areas;
    std::string system_id;
    Texts want;
  } cases[] = {
      {"one area", {"49.0001"}, "0000.0000.0001", {"49.0001.0000.0000.0001.00"}},
      {"sorted by bytes", {"49.0002", "49.0001"}, "0000.0000.0001",
       {"49.0001.0000.0000.0001.00", "49.0002.0000.0000.0001.00"}},
      {"repeats are kept", {"49.0001", "49.0001"}, "1921.6800.1001",
       {"49.0001.1921.6800.1001.00", "49.0001.1921.6800.1001.00"}},
      {"no areas", {}, "0000.0000.0001", {}},
      {"no system ID", {"49.0001"}, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReconstructNETs(c.areas, c.system_id), c.want) << c.name;
  }
}

TEST(SRGBRangeJSON, RoundTripAndBadInput) {
  EXPECT_EQ(bus::EncodeJSON(std::vector<SRGBRange>{{16000, 8000}}), R"([{"base":16000,"range":8000}])");
  // The second range has the largest accepted base and no "range" key, which leaves that field at
  // its default of 0.
  auto ok = bus::DecodeJSON<std::vector<SRGBRange>>(R"([{"base":16000,"range":8000},{"base":4294967295}])");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<SRGBRange>{{16000, 8000}, {4294967295u, 0}}));
  // In turn: negative, one above the 32-bit maximum, fractional, a number given as text, and an
  // element that is not an object. Each makes from_json throw, and the decoder is expected to hand
  // that back as a kInvalid error.
  for (const char* bad : {R"([{"base":-1}])", R"([{"base":4294967296}])", R"([{"range":1.5}])",
                          R"([{"base":"16000"}])", R"([5])"}) {
    auto r = bus::DecodeJSON<std::vector<SRGBRange>>(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), Code::kInvalid) << bad;
  }
}

}  // namespace
}  // namespace lantix::topology
