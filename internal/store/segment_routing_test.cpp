/*
 * Pins the JSON form of the segment routing records: key order, left-out members and embedded
 * documents. Most checks compare a whole dump, so a renamed, added or reordered key fails them;
 * the others convert back and look at single fields. No store or database is involved.
 */
#include "internal/store/segment_routing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/bus/json.h"

namespace lantix::store {
namespace {

using Json = nlohmann::ordered_json;

// The parse result is dereferenced unchecked, so `text` must be valid RFC 3339.
Time T(const char* text) { return *ParseRFC3339(text); }

TEST(SegmentRoutingJSON, CapabilityEmbedsItsRangesAndLeavesOutAbsentOnes) {
  // SRLBRanges and NodeMSD are left unset on purpose: the first dump must show neither key.
  SRCapability c{.DeviceID = "d1", .SRGBRanges = R"([{"base":16000,"range":8000}])",
                 .UpdatedAt = T("2026-01-02T03:04:05Z")};
  EXPECT_EQ(Json(c).dump(),
            R"({"device_id":"d1","srgb_ranges":[{"base":16000,"range":8000}],)"
            R"("updated_at":"2026-01-02T03:04:05Z"})");
  c.SRLBRanges = R"([{"base":15000,"range":100}])";
  c.NodeMSD = 8;
  Json j = c;
  // Indexing works only because the ranges were embedded as an array; a JSON string would throw
  // here.
  EXPECT_EQ(j["srlb_ranges"][0]["range"], 100);
  EXPECT_EQ(j["node_msd"], 8);
  auto back = j.get<SRCapability>();
  // Equality of the text holds because the input was already compact, as dump() writes it.
  EXPECT_EQ(back.SRLBRanges, R"([{"base":15000,"range":100}])");
  EXPECT_EQ(back.NodeMSD, std::optional<int16_t>(8));
  EXPECT_EQ(back.UpdatedAt, c.UpdatedAt);
}

TEST(SegmentRoutingJSON, SIDRecordsUseTheirKeysInFieldOrder) {
  SRPrefixSID p{.AreaID = "a", .Prefix = "10.1.0.0/16", .SIDValue = 7, .Algorithm = 1,
                .Flags = 64, .AdvRouterID = "r", .UpdatedAt = T("2026-01-02T03:04:05Z")};
  EXPECT_EQ(Json(p).dump(),
            R"({"area_id":"a","prefix":"10.1.0.0/16","sid_value":7,"algorithm":1,"flags":64,)"
            R"("adv_router_id":"r","updated_at":"2026-01-02T03:04:05Z"})");
  SRAdjSID a{.AreaID = "a", .DeviceID = "d", .NeighborID = "n", .SIDLabel = 24001, .Flags = 48,
             .Weight = 2, .UpdatedAt = T("2026-01-02T03:04:05Z")};
  EXPECT_EQ(Json(a).dump(),
            R"({"area_id":"a","device_id":"d","neighbor_id":"n","sid_label":24001,"flags":48,)"
            R"("weight":2,"updated_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(Json(a).get<SRAdjSID>().SIDLabel, 24001);
}

TEST(SegmentRoutingJSON, ObservationCarriesItsDocumentButNotItsLocators) {
  // The locator is filled in so that the dump below would differ if to_json ever wrote it.
  SRv6Observation o{.AreaID = "a", .DeviceID = "d", .Data = R"({"end_sids":[]})",
                    .ObservedAt = T("2026-01-02T03:04:05Z"), .Locators = {{.Prefix = "fd00::/32"}}};
  EXPECT_EQ(Json(o).dump(),
            R"({"area_id":"a","device_id":"d","data":{"end_sids":[]},)"
            R"("observed_at":"2026-01-02T03:04:05Z"})");
}

TEST(SegmentRoutingJSON, ServiceLeavesOutEmptyMembers) {
  // 0x13 appears as 19 in the dump, since JSON numbers are decimal.
  SRv6Service s{.Behavior = 0x13, .ServiceType = 5, .RawLabel = 16, .Status = "unresolved"};
  EXPECT_EQ(Json(s).dump(), R"({"behavior":19,"service_type":5,"raw_label":16,"status":"unresolved"})");
  s.SID = "fd00::1";
  s.Ownership = "unique";
  // MTID and Algorithm are zero to show that an owner's numbers are written even then.
  s.Owners.push_back({.DeviceID = "d", .Hostname = "pe1", .AreaID = "a", .Locator = "fd00::/32",
                      .MTID = 0, .Algorithm = 0});
  Json j = s;
  EXPECT_EQ(j["sid"], "fd00::1");
  EXPECT_EQ(j["ownership"], "unique");
  EXPECT_EQ(j["owners"][0].dump(),
            R"({"device_id":"d","hostname":"pe1","area_id":"a","locator":"fd00::/32","mtid":0,)"
            R"("algorithm":0})");
  auto back = j.get<SRv6Service>();
  // ASSERT rather than EXPECT: an empty list must end the test before Owners[0] is read.
  ASSERT_EQ(back.Owners.size(), 1u);
  EXPECT_EQ(back.Owners[0].Hostname, "pe1");
}

}  // namespace
}  // namespace lantix::store
