/*
 * Pins down the JSON text of the topology, snapshot and search types, and the rule that merges two
 * evidence sources. SampleGraph builds a graph with one entry in each of its five lists; one test
 * compares its encoded text with a fixed string, another decodes that text and encodes it again.
 * Fixed strings are compared character by character, so a renamed key, a changed key order or a
 * newly omitted key fails here.
 */
#include "internal/store/topology.h"

#include <gtest/gtest.h>

#include "internal/bus/json.h"

namespace lantix::store {
namespace {

// The result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
Time T(const char* text) { return *ParseRFC3339(text); }

// The link, stub network, membership and interface all refer to the one device through d.ID.
// Fields not set here show up in the expected text too, such as the empty model, so a change here
// needs a matching change in the golden string.
TopologyGraph SampleGraph() {
  TopologyGraph g;
  Device d;
  d.ID = "11111111-1111-1111-1111-111111111111";
  d.RouterID = "10.0.0.1";
  d.Hostname = "core1";
  d.Vendor = "unknown";
  d.DeviceType = "router";
  d.IsABR = true;
  d.ProtocolsSupported = {204, 142};
  d.FirstSeen = T("2026-01-02T03:04:05Z");
  // The half second must come out as 06.5Z without padding zeros, while whole seconds carry no
  // fraction.
  d.LastSeen = T("2026-01-02T03:04:06.5Z");
  d.CreatedAt = T("2026-01-02T03:04:05Z");
  d.UpdatedAt = T("2026-01-02T03:04:06Z");
  d.EvidenceSource = "lsdb_read";
  g.Devices.push_back(d);

  Link l;
  l.ID = "22222222-2222-2222-2222-222222222222";
  l.SourceDeviceID = d.ID;
  l.SourceInterfaceID = "if-1";
  l.CostForward = 10;
  l.CostReverse = 20;
  l.LinkType = "transit";
  l.State = "up";
  l.AreaID = "area-1";
  l.SegmentKey = "10.0.0.0/24";
  l.FirstSeen = l.LastSeen = l.CreatedAt = l.UpdatedAt = T("2026-01-02T03:04:05Z");
  g.Links.push_back(l);

  StubNetwork s;
  s.ID = "stub-1";
  s.Network = "192.0.2.0/24";
  s.DeviceID = d.ID;
  s.Cost = 1;
  s.AreaID = "area-1";
  s.FirstSeen = s.LastSeen = T("2026-01-02T03:04:05Z");
  g.StubNetworks.push_back(s);

  DeviceAreaMembership m;
  m.ID = "m-1";
  m.DeviceID = d.ID;
  m.AreaID = "area-1";
  m.AreaLabel = "0.0.0.0";
  m.AreaType = "normal";
  m.Role = "abr";
  m.Protocol = "ospfv2";
  g.Memberships.push_back(m);

  Interface i;
  i.ID = "if-1";
  i.DeviceID = d.ID;
  i.IPAddress = "10.0.0.1";
  i.Mask = "255.255.255.0";
  i.Cost = 10;
  i.LinkType = "transit";
  i.IfIndex = 3;
  i.IfName = "eth0";
  i.OSPFHelloInterval = 10;
  i.FirstSeen = i.LastSeen = T("2026-01-02T03:04:05Z");
  g.Interfaces.push_back(i);
  return g;
}

TEST(TopologyGraphJSON, GoldenWithEveryList) {
  const std::string want =
      R"({"devices":[{"id":"11111111-1111-1111-1111-111111111111","router_id":"10.0.0.1","hostname":"core1",)"
      R"("vendor":"unknown","device_type":"router","model":"","platform":"","software_version":"",)"
      R"("is_ospf_abr":false,"is_isis_l1l2":false,"is_abr":true,"is_asbr":false,"is_collector":false,)"
      R"("protocols_supported":[204,142],"first_seen":"2026-01-02T03:04:05Z","last_seen":"2026-01-02T03:04:06.5Z",)"
      R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:06Z","management_ip":"",)"
      R"("management_ip_source":"","evidence_source":"lsdb_read"}],)"
      R"("links":[{"id":"22222222-2222-2222-2222-222222222222","source_device_id":"11111111-1111-1111-1111-111111111111",)"
      R"("source_interface_id":"if-1","cost_forward":10,"cost_reverse":20,"link_type":"transit","state":"up",)"
      R"("area_id":"area-1","segment_key":"10.0.0.0/24","first_seen":"2026-01-02T03:04:05Z",)"
      R"("last_seen":"2026-01-02T03:04:05Z","created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"}],)"
      R"("stub_networks":[{"id":"stub-1","network":"192.0.2.0/24","device_id":"11111111-1111-1111-1111-111111111111",)"
      R"("cost":1,"area_id":"area-1","first_seen":"2026-01-02T03:04:05Z","last_seen":"2026-01-02T03:04:05Z"}],)"
      R"("memberships":[{"id":"m-1","device_id":"11111111-1111-1111-1111-111111111111","area_id":"area-1",)"
      R"("area_label":"0.0.0.0","area_type":"normal","role":"abr","protocol":"ospfv2"}],)"
      R"("interfaces":[{"id":"if-1","device_id":"11111111-1111-1111-1111-111111111111","ip_address":"10.0.0.1",)"
      R"("mask":"255.255.255.0","cost":10,"link_type":"transit","if_index":3,"if_name":"eth0",)"
      R"("ospf_hello_interval":10,"first_seen":"2026-01-02T03:04:05Z","last_seen":"2026-01-02T03:04:05Z"}]})";
  EXPECT_EQ(bus::EncodeJSON(SampleGraph()), want);
}

// Devices, links and stub networks are written as [] when empty, whereas memberships and
// interfaces lose their keys altogether.
TEST(TopologyGraphJSON, EmptyMembershipsAndInterfacesAreLeftOut) {
  TopologyGraph g;
  EXPECT_EQ(bus::EncodeJSON(g), R"({"devices":[],"links":[],"stub_networks":[]})");
}

TEST(TopologyGraphJSON, RoundTripKeepsEveryField) {
  std::string once = bus::EncodeJSON(SampleGraph());
  auto back = bus::DecodeJSON<TopologyGraph>(once);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the two texts covers the written fields at once, without needing an equality
  // operator on the types.
  EXPECT_EQ(bus::EncodeJSON(*back), once);
  ASSERT_EQ(back->Links.size(), 1u);
  // An absent key must come back as no value, not as an empty string.
  EXPECT_FALSE(back->Links[0].DestInterfaceID.has_value());
  EXPECT_EQ(back->Links[0].SourceInterfaceID, std::optional<std::string>("if-1"));
}

// A wrong JSON type, an unreadable time and broken syntax must all end in the same code, so a
// caller needs no separate case for each.
TEST(TopologyGraphJSON, BadInputIsAnInvalidError) {
  const char* cases[] = {
      R"({"devices":[{"id":5}]})",                     // wrong type
      R"({"links":[{"first_seen":"yesterday"}]})",     // unreadable time
      R"({"devices":[)",                               // truncated
  };
  for (const char* c : cases) {
    auto g = bus::DecodeJSON<TopologyGraph>(c);
    ASSERT_FALSE(g) << c;
    EXPECT_EQ(g.error().code(), Code::kInvalid) << c;
  }
}

TEST(TopologySnapshotJSON, GoldenWithSignedHashAndAbsentData) {
  TopologySnapshot s;
  s.ID = "snap-1";
  s.SnapshotTime = T("2026-03-04T05:06:07.123Z");
  s.AreaID = "area-1";
  // A negative hash must stay a signed number, and the unset graph is written as null instead of
  // losing its key.
  s.TopologyHash = -5;
  EXPECT_EQ(bus::EncodeJSON(s),
            R"({"id":"snap-1","snapshot_time":"2026-03-04T05:06:07.123Z","area_id":"area-1",)"
            R"("topology_hash":-5,"topology_data":null})");

  // A present but empty graph differs from null: it becomes an object with three empty lists. The
  // lowest 64-bit hash must also pass both ways with every digit intact.
  s.TopologyData = TopologyGraph{};
  s.TopologyHash = INT64_MIN;
  std::string text = bus::EncodeJSON(s);
  EXPECT_EQ(text, R"({"id":"snap-1","snapshot_time":"2026-03-04T05:06:07.123Z","area_id":"area-1",)"
                  R"("topology_hash":-9223372036854775808,"topology_data":{"devices":[],"links":[],"stub_networks":[]}})");
  auto back = bus::DecodeJSON<TopologySnapshot>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TopologyHash, INT64_MIN);
  EXPECT_TRUE(back->TopologyData.has_value());
}

// An empty incoming value is first read as lsdb_read. An incoming router_exported then wins only
// if the stored value is empty or also router_exported, while a first-hand value replaces whatever
// is stored. So mib_reported followed by an empty value ends as lsdb_read, but followed by
// router_exported it stays mib_reported.
TEST(EvidenceSource, RelayedNeverOverwritesFirstHand) {
  struct Case {
    std::string_view stored, incoming, want;
  } cases[] = {
      {"", "", "lsdb_read"},                                  // new row, empty incoming
      {"", "router_exported", "router_exported"},             // new row takes the relayed value
      {"lsdb_read", "router_exported", "lsdb_read"},          // first-hand kept
      {"mib_reported", "router_exported", "mib_reported"},    // first-hand kept
      {"router_exported", "router_exported", "router_exported"},
      {"router_exported", "mib_reported", "mib_reported"},    // first-hand replaces relayed
      {"router_exported", "lsdb_read", "lsdb_read"},
      {"lsdb_read", "mib_reported", "mib_reported"},          // latest first-hand writer wins
      {"mib_reported", "lsdb_read", "lsdb_read"},
      {"mib_reported", "", "lsdb_read"},                      // empty counts as lsdb_read
      {"router_exported", "", "lsdb_read"},
  };
  for (const auto& c : cases) {
    // The pair is printed on failure because all rows share this one check.
    EXPECT_EQ(MergeEvidenceSource(c.stored, c.incoming), c.want) << c.stored << " <- " << c.incoming;
  }
}

// Texts not set here must not appear as keys, not even as empty strings, yet both lists stay in
// the output when nothing was found.
TEST(SearchResultsJSON, OptionalTextsLeftOut) {
  SearchResults r;
  r.Devices.push_back({.ID = "d", .RouterID = "1.1.1.1", .DeviceType = "unknown", .MatchField = "router_id"});
  r.Interfaces.push_back({.ID = "i", .DeviceID = "d", .SpeedMbps = 1000, .DeviceRouterID = "1.1.1.1", .MatchField = "if_name"});
  EXPECT_EQ(bus::EncodeJSON(r),
            R"({"devices":[{"id":"d","router_id":"1.1.1.1","device_type":"unknown","match_field":"router_id"}],)"
            R"("interfaces":[{"id":"i","device_id":"d","speed_mbps":1000,"device_router_id":"1.1.1.1","match_field":"if_name"}]})");
  EXPECT_EQ(bus::EncodeJSON(SearchResults{}), R"({"devices":[],"interfaces":[]})");
}

}  // namespace
}  // namespace lantix::store
