/*
 * Exercises the bootstrap JSON codec in one test: a full record is encoded, spot-checked and
 * decoded to an equal value, then a minimal record is encoded, then malformed inputs must be
 * refused.
 */
#include "internal/isissnmp/bootstrap_state.h"

#include <gtest/gtest.h>

namespace lantix::isissnmp {
namespace {

using nlohmann::json;

TEST(ISISBootstrapState, JSONFormRoundTripsAndLeavesOutEmptyMembers) {
  // Nine non-zero decimals show that formatting and parsing keep full nanosecond precision.
  Time t = Time(std::chrono::seconds(1767000000)) + std::chrono::nanoseconds(123456789);
  ISISBootstrapState s;
  s.GenerationID = "6f1d7c1e-0c1b-4a4e-9d55-6a2c3f1e9b10";
  s.Phase = "awaiting_ack";
  s.HandoffStartedAt = t;
  s.DesiredAreas = {"level-1:49.0001", "level-1:49.0002"};
  s.Children["level-1:49.0001"] = {.Area = "level-1:49.0001", .AreaID = "a1", .ConfigID = "c1", .ConfigVersion = 3,
                                   .Target = "198.51.100.1", .TargetSource = "l1l2-seed",
                                   .ManagementSource = "managed", .Acked = true, .AckedAt = t,
                                   .Retry = {.Failures = 2, .NextAttemptAt = t}};
  // A child with nothing but its area checks that defaults are left out of the JSON.
  s.Children["level-1:49.0002"] = {.Area = "level-1:49.0002"};
  json j = EncodeISISBootstrapState(s);
  EXPECT_EQ(j["handoff_started_at"], "2025-12-29T09:20:00.123456789Z");
  EXPECT_EQ(j["children"]["level-1:49.0001"]["retry"]["failures"], 2);
  EXPECT_EQ(j["children"]["level-1:49.0002"], json({{"area", "level-1:49.0002"}}));
  auto back = DecodeISISBootstrapState(j);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  ISISBootstrapState bare{.GenerationID = "g", .Phase = "discovering"};
  EXPECT_EQ(EncodeISISBootstrapState(bare), json({{"generation_id", "g"}, {"phase", "discovering"}}));
  // The inputs fail in different ways: a top-level array, an unparsable time, a child that is a
  // number, and a string where an array is needed, which arrives as a caught json exception.
  for (const char* bad : {R"([1])", R"({"handoff_started_at":"yesterday"})", R"({"children":{"x":3}})",
                          R"({"desired_areas":"level-1"})"}) {
    EXPECT_FALSE(DecodeISISBootstrapState(json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace lantix::isissnmp
