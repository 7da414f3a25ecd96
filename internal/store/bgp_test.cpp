/*
 * Checks which keys the JSON form of three BGP records carries: optional fields disappear while
 * unset, and required ones stay even at their default value.
 */
#include "internal/store/bgp.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lantix::store {
namespace {

using Json = nlohmann::ordered_json;

TEST(BGPRecordsJSON, EmptyOptionalFieldsAreLeftOut) {
  BGPRIBEntry e;
  e.PeerID = "p";
  e.Prefix = "10.0.0.0/8";
  e.NextHop = "192.0.2.1";
  e.Origin = "igp";
  Json j = e;
  for (const char* key : {"local_pref", "communities", "ext_communities", "large_communities", "origin_as",
                          "igp_metric", "peer_ip", "peer_as", "peer_router_id", "peer_type", "roa_status"})
    EXPECT_FALSE(j.contains(key)) << key;
  for (const char* key : {"peer_id", "prefix", "path_id", "med", "is_best", "first_seen", "last_seen"})
    EXPECT_TRUE(j.contains(key)) << key;
  // LocalPref must tell unset from zero, so a preference of 0 still has to reach the output.
  e.LocalPref = 0;  // present though zero
  e.ROAStatus = "valid";
  j = e;
  EXPECT_EQ(j["local_pref"], 0);
  EXPECT_EQ(j["roa_status"], "valid");

  BMPTarget t;
  t.ID = "t";
  t.LastConnected = *ParseRFC3339("2026-12-01T00:00:00Z");
  j = t;
  EXPECT_EQ(j["last_connected"], "2026-12-01T00:00:00Z");
  EXPECT_FALSE(j.contains("device_id"));
  EXPECT_FALSE(j.contains("history_prefix_filter"));
  EXPECT_TRUE(j.contains("consecutive_failures"));

  BGPPeerStatSample s{.PeerID = "p", .RecordedAt = *ParseRFC3339("2026-12-01T00:00:00Z")};
  j = s;
  // Json is ordered_json, which keeps insertion order; plain nlohmann::json sorts its keys, so
  // begin() would then not show that peer_id is written first.
  EXPECT_EQ(j.begin().key(), "peer_id");
  EXPECT_EQ(j["t"], "2026-12-01T00:00:00Z");
}

}  // namespace
}  // namespace lantix::store
