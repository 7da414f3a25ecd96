// Area clouds, device neighbours and link detail on a migrated PostgreSQL database:
// scope resolution and its refusals, the live overview's validator and 304, past
// overviews and their time checks, the neighbour table's pairing, filter and order,
// and the link detail with and without a far end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/api/handlers/area_http_test_support.h"
#include "internal/api/handlers/groups.h"
#include "internal/api/handlers/topology_handler.h"
#include "internal/base/fnv.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::api::handlers {
namespace {

constexpr const char* kNoSuchID = "0b7e2d4a-3c1f-4e5a-9b8c-7d6e5f4a3b2c";

class TopologyViewsHTTP : public handlertest::AreaHTTPTest {};

// ---- area clouds ----

TEST_F(TopologyViewsHTTP, AreaCloudScopeIsResolvedOrRefused) {
  auto home = Chain("0.0.0.0");
  auto eigrp = Chain("0", "eigrp", "eigrp");
  // A routing domain without instances, in the same AS.
  const std::string empty_rd = "empty-" + suffix_;
  auto rd = store_->QueryRow(bg_,
                             "INSERT INTO routing_domain (as_id, name, type) VALUES ($1::uuid, $2, 'global') "
                             "RETURNING id::text",
                             store::postgres::Args(home.ASID, empty_rd));
  ASSERT_TRUE(rd) << rd.error().message();
  std::string empty_rd_id;
  ASSERT_TRUE(rd->Scan(empty_rd_id));

  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", 400, "one of pi_id, rd_id, or network_id is required"},
      {"include_empty=1", 400, "one of pi_id, rd_id, or network_id is required"},
      {"pi_id=not-a-uuid", 400, "pi_id must be a valid UUID"},
      {"rd_id=1%27%20OR%201%3D1", 400, "rd_id must be a valid UUID"},
      {std::string("pi_id=") + kNoSuchID, 404, "protocol instance not found"},
      {std::string("rd_id=") + kNoSuchID, 404, "routing domain not found"},
      {std::string("network_id=") + kNoSuchID, 404, "network not found"},
      {"pi_id=" + eigrp.ProtocolInstanceID, 400, "area cloud view not supported for eigrp"},
      // The unsupported protocol is refused before the time is looked at.
      {"pi_id=" + eigrp.ProtocolInstanceID + "&at=yesterday", 400, "area cloud view not supported for eigrp"},
      // pi_id wins over rd_id, whatever rd_id holds.
      {"pi_id=" + home.ProtocolInstanceID + "&rd_id=garbage", 200, ""},
      {"rd_id=" + empty_rd_id, 200, ""},
      {"network_id=" + home.NetworkID, 400, "area cloud view not supported for eigrp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = Get(&TopologyHandler::GetAreaClouds, c.query);
    EXPECT_EQ(r.Status(), c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message);
    }
  }
  Response empty = Get(&TopologyHandler::GetAreaClouds, "rd_id=" + empty_rd_id);
  EXPECT_EQ(Body(empty), nlohmann::json::parse(R"({"areas":[],"abrs":[],"edges":[]})"));
  EXPECT_FALSE(empty.headers.Has("ETag"));
}

TEST_F(TopologyViewsHTTP, LiveAreaCloudsCarryAValidatorOverSnapshotsAndCounts) {
  auto a0 = Chain("0.0.0.0");
  auto a1 = Chain("0.0.0.1");
  auto r1 = Device("10.78.0.1", "r1"), r2 = Device("10.78.0.2", "r2"), r3 = Device("10.78.0.3", "r3");
  Member(r1, a0.AreaID, "0.0.0.0");
  Member(r2, a0.AreaID, "0.0.0.0");
  Member(r2, a1.AreaID, "0.0.0.1");
  Member(r3, a1.AreaID, "0.0.0.1");
  Link(r1, &r2, a0.AreaID, 10, 10);
  Link(r2, &r3, a1.AreaID, 10, 10, "down");
  const std::string scope = "pi_id=" + a0.ProtocolInstanceID;

  // No snapshot: no validator, and a matching-looking If-None-Match never gives 304.
  Response plain = Get(&TopologyHandler::GetAreaClouds, scope);
  ASSERT_EQ(plain.Status(), 200) << plain.body;
  EXPECT_FALSE(plain.headers.Has("ETag"));
  auto body = Body(plain);
  ASSERT_EQ(body["areas"].size(), 2u) << plain.body;
  EXPECT_EQ(Get(&TopologyHandler::GetAreaClouds, scope, {}, {{"If-None-Match", "W/\"0000000000000000\""}}).Status(), 200);

  Snapshot(a0.AreaID, now_ - std::chrono::minutes(10), 0x0102030405060708);
  Response first = Get(&TopologyHandler::GetAreaClouds, scope);
  ASSERT_EQ(first.Status(), 200);
  const std::string tag(first.headers.Get("ETag"));
  EXPECT_EQ(first.headers.Get("Cache-Control"), "private, no-cache");
  // The tag from its definition: area IDs ascending, each followed by its latest hash
  // (areas without one contribute no hash) and four zero counts.
  std::vector<std::string> ids = {a0.AreaID, a1.AreaID};
  std::sort(ids.begin(), ids.end());
  FNV1a64Hasher want;
  for (const auto& id : ids) {
    want.Bytes(id);
    if (id == a0.AreaID) {
      for (unsigned char b : {1, 2, 3, 4, 5, 6, 7, 8}) want.Byte(b);
    }
    for (int i = 0; i < 16; ++i) want.Byte(0);
  }
  EXPECT_EQ(tag, fmt::format("W/\"{:016x}\"", want.Sum()));

  Response again = Get(&TopologyHandler::GetAreaClouds, scope, {}, {{"If-None-Match", tag}});
  EXPECT_EQ(again.Status(), 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_FALSE(again.headers.Has("ETag"));
  // Only the whole first value matches.
  EXPECT_EQ(Get(&TopologyHandler::GetAreaClouds, scope, {}, {{"If-None-Match", tag.substr(2)}}).Status(), 200);
  EXPECT_EQ(Get(&TopologyHandler::GetAreaClouds, scope, {}, {{"If-None-Match", "W/\"x\", " + tag}}).Status(), 200);

  // A new snapshot of either area changes the tag.
  Snapshot(a1.AreaID, now_ - std::chrono::minutes(5), 77);
  const std::string second(Get(&TopologyHandler::GetAreaClouds, scope).headers.Get("ETag"));
  EXPECT_NE(second, tag);
  EXPECT_EQ(Get(&TopologyHandler::GetAreaClouds, scope, {}, {{"If-None-Match", tag}}).Status(), 200);
  // The same scope named by its routing domain gives the same areas and the same tag.
  EXPECT_EQ(Get(&TopologyHandler::GetAreaClouds, "rd_id=" + a0.RoutingDomainID).headers.Get("ETag"), second);
}

TEST_F(TopologyViewsHTTP, EmptyAreasOnlyWithIncludeEmptyOne) {
  auto a0 = Chain("0.0.0.0");
  Chain("0.0.0.9");  // no devices, links or alerts
  auto r1 = Device("10.79.0.1"), r2 = Device("10.79.0.2");
  Member(r1, a0.AreaID, "0.0.0.0");
  Member(r2, a0.AreaID, "0.0.0.0");
  Link(r1, &r2, a0.AreaID, 10, 10);
  const std::string scope = "pi_id=" + a0.ProtocolInstanceID;
  auto labels = [&](const std::string& extra) {
    std::set<std::string> out;
    Response r = Get(&TopologyHandler::GetAreaClouds, scope + extra);
    EXPECT_EQ(r.Status(), 200) << r.body;
    const auto body = Body(r);
    for (const auto& a : body["areas"])
      out.insert(a.value("area_label", a.value("label", "")));
    return out;
  };
  EXPECT_EQ(labels(""), (std::set<std::string>{"0.0.0.0"}));
  EXPECT_EQ(labels("&include_empty=true"), (std::set<std::string>{"0.0.0.0"}));
  EXPECT_EQ(labels("&include_empty=1"), (std::set<std::string>{"0.0.0.0", "0.0.0.9"}));
}

TEST_F(TopologyViewsHTTP, PastAreaCloudsCheckTheTime) {
  auto a0 = Chain("0.0.0.0");
  auto r1 = Device("10.80.0.1"), r2 = Device("10.80.0.2");
  Member(r1, a0.AreaID, "0.0.0.0");
  Member(r2, a0.AreaID, "0.0.0.0");
  Link(r1, &r2, a0.AreaID, 10, 10);
  const Time taken = now_ - std::chrono::hours(2);
  Snapshot(a0.AreaID, taken, 4242);
  const std::string scope = "pi_id=" + a0.ProtocolInstanceID + "&at=";
  struct Case {
    std::string at;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"2026-13-40T00:00:00Z", 400, "invalid 'at' parameter: must be RFC 3339 timestamp"},
      {"yesterday", 400, "invalid 'at' parameter: must be RFC 3339 timestamp"},
      {FormatRFC3339(now_ + std::chrono::seconds(1)), 400, "at must be <= now()"},
      {FormatRFC3339(taken - std::chrono::minutes(1)), 400, "at predates snapshot retention window"},
      {FormatRFC3339(taken + std::chrono::minutes(1)), 200, ""},
      {FormatRFC3339(now_), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    Response r = Get(&TopologyHandler::GetAreaClouds, scope + c.at);
    EXPECT_EQ(r.Status(), c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message);
    } else {
      EXPECT_FALSE(r.headers.Has("ETag"));  // past answers have no validator
      EXPECT_EQ(Body(r)["areas"].size(), 1u) << r.body;
    }
  }
  // Instances without areas skip the retention check.
  auto bare = store_->QueryRow(bg_,
                               "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
                               "VALUES ($1::uuid, 'ospfv3', '9') RETURNING id::text",
                               store::postgres::Args(a0.RoutingDomainID));
  ASSERT_TRUE(bare) << bare.error().message();
  std::string bare_id;
  ASSERT_TRUE(bare->Scan(bare_id));
  Response old = Get(&TopologyHandler::GetAreaClouds, "pi_id=" + bare_id + "&at=2001-01-01T00:00:00Z");
  EXPECT_EQ(old.Status(), 200) << old.body;
}

// ---- device neighbours ----

TEST_F(TopologyViewsHTTP, NeighbourTablePairsFiltersAndSorts) {
  auto a0 = Chain("0.0.0.0");
  auto a1 = Chain("0.0.0.1");
  auto r1 = Device("10.81.0.1", "r1"), r2 = Device("10.81.0.2", "r2"), r3 = Device("10.81.0.3");
  auto lonely = Device("10.81.0.9", "lonely");
  for (const auto* d : {&r1, &r2, &r3}) Member(*d, a0.AreaID, "0.0.0.0");
  Member(r1, a1.AreaID, "0.0.0.1");
  Member(r2, a1.AreaID, "0.0.0.1");
  // r1-r2 in both areas (two links in the backbone: one entry), r3 towards r1 with r1
  // as the destination (costs swap), a link without a far end.
  auto l12a = Link(r1, &r2, a0.AreaID, 10, 20, "up", "seg-a");
  auto l12b = Link(r1, &r2, a0.AreaID, 30, 40, "up", "seg-b");
  Link(r1, &r2, a1.AreaID, 5, 6, "");
  Link(r3, &r1, a0.AreaID, 7, 8, "down");
  Link(r1, nullptr, a0.AreaID, 1, 1);
  Iface(r1, a0.AreaID, "10.81.12.1", "10.81.0.2", "to-r2");
  Iface(r2, a0.AreaID, "10.81.12.2", "10.81.0.1", "to-r1");
  Iface(r1, a1.AreaID, "10.81.112.1", "10.81.0.2", "to-r2-a1");

  Response r = Get(&TopologyHandler::GetDeviceNeighbors, "", {{"deviceID", r1.ID}});
  ASSERT_EQ(r.Status(), 200) << r.body;
  auto body = Body(r);
  EXPECT_EQ(body["device_id"], r1.ID);
  EXPECT_EQ(body["router_id"], "10.81.0.1");
  EXPECT_EQ(body["hostname"], "r1");
  const auto& n = body["neighbors"];
  ASSERT_EQ(n.size(), 3u) << r.body;
  // Sorted by area label, then neighbour router ID.
  EXPECT_EQ(n[0]["area_id"], "0.0.0.0");
  EXPECT_EQ(n[0]["neighbor_id"], "10.81.0.2");
  EXPECT_EQ(n[1]["area_id"], "0.0.0.0");
  EXPECT_EQ(n[1]["neighbor_id"], "10.81.0.3");
  EXPECT_EQ(n[2]["area_id"], "0.0.0.1");
  EXPECT_EQ(n[2]["neighbor_id"], "10.81.0.2");
  // The first of the two backbone links in ID order gives the entry.
  const auto& lead = l12a.ID < l12b.ID ? l12a : l12b;
  EXPECT_EQ(n[0]["cost"], lead.CostForward);
  EXPECT_EQ(n[0]["reverse_cost"], lead.CostReverse);
  EXPECT_EQ(n[0]["interface"], "to-r2");
  EXPECT_EQ(n[0]["local_address"], "10.81.12.1");
  EXPECT_EQ(n[0]["address"], "10.81.12.2");
  EXPECT_EQ(n[0]["hostname"], "r2");
  EXPECT_EQ(n[0]["device_id"], r2.ID);
  EXPECT_EQ(n[0]["link_type"], "transit");
  // r1 is the destination of r3's link: its own cost is the reverse one.
  EXPECT_EQ(n[1]["cost"], 8);
  EXPECT_EQ(n[1]["reverse_cost"], 7);
  EXPECT_EQ(n[1]["hostname"], "10.81.0.3");  // no host name: the router ID
  EXPECT_EQ(n[1]["interface"], "");
  EXPECT_EQ(n[1]["address"], "");
  EXPECT_EQ(n[2]["interface"], "to-r2-a1");
  EXPECT_EQ(n[2]["address"], "");
  EXPECT_EQ(n[2]["state"], "");
  // Only exactly "up" counts as up.
  EXPECT_EQ(body["summary"], nlohmann::json::parse(R"({"total":3,"up":1,"down":2})"));

  // The filter by label and by ID select the same entries.
  Response by_label = Get(&TopologyHandler::GetDeviceNeighbors, "area_id=0.0.0.1", {{"deviceID", r1.ID}});
  Response by_id = Get(&TopologyHandler::GetDeviceNeighbors, "area_id=" + a1.AreaID, {{"deviceID", r1.ID}});
  ASSERT_EQ(Body(by_label)["neighbors"].size(), 1u) << by_label.body;
  EXPECT_EQ(Body(by_label)["neighbors"], Body(by_id)["neighbors"]);
  EXPECT_EQ(Body(Get(&TopologyHandler::GetDeviceNeighbors, "area_id=0.0.0.7", {{"deviceID", r1.ID}}))["neighbors"].size(), 0u);

  // From the other end: r2 sees r1 with the costs swapped.
  auto other = Body(Get(&TopologyHandler::GetDeviceNeighbors, "area_id=0.0.0.0", {{"deviceID", r2.ID}}));
  ASSERT_EQ(other["neighbors"].size(), 1u);
  EXPECT_EQ(other["neighbors"][0]["cost"], lead.CostReverse);
  EXPECT_EQ(other["neighbors"][0]["local_address"], "10.81.12.2");
  EXPECT_EQ(other["neighbors"][0]["address"], "10.81.12.1");

  Response alone = Get(&TopologyHandler::GetDeviceNeighbors, "", {{"deviceID", lonely.ID}});
  ASSERT_EQ(alone.Status(), 200);
  EXPECT_EQ(Body(alone)["neighbors"], nlohmann::json::array());
  EXPECT_EQ(Body(alone)["summary"], nlohmann::json::parse(R"({"total":0,"up":0,"down":0})"));

  Response missing = Get(&TopologyHandler::GetDeviceNeighbors, "", {{"deviceID", kNoSuchID}});
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_EQ(Message(missing), "device not found");
  Response none = Get(&TopologyHandler::GetDeviceNeighbors, "", {});
  EXPECT_EQ(none.Status(), 400);
  EXPECT_EQ(Message(none), "deviceID is required");
}

// ---- link detail ----

TEST_F(TopologyViewsHTTP, LinkDetailWithBothEndsOrNoFarEnd) {
  auto a0 = Chain("0.0.0.0");
  auto r1 = Device("10.82.0.1", "r1"), r2 = Device("10.82.0.2");
  auto i1 = Iface(r1, a0.AreaID, "10.82.12.1", "10.82.0.2", "to-r2");
  auto i2 = Iface(r2, a0.AreaID, "10.82.12.2", "10.82.0.1", "");
  store::Link l;
  l.SourceDeviceID = r1.ID;
  l.DestDeviceID = r2.ID;
  l.AreaID = a0.AreaID;
  l.CostForward = 10;
  l.CostReverse = 50;
  l.LinkType = "point-to-point";
  l.State = "up";
  ASSERT_TRUE(store_->UpsertLink(bg_, l));
  // The engine binds interfaces to links after it wrote both.
  ASSERT_TRUE(store_->Exec(bg_,
                           "UPDATE link SET source_interface_id = $1::uuid, destination_interface_id = $2::uuid "
                           "WHERE id = $3::uuid",
                           store::postgres::Args(i1.ID, i2.ID, l.ID)));

  Response r = Get(&TopologyHandler::GetLinkDetail, "", {{"linkID", l.ID}});
  ASSERT_EQ(r.Status(), 200) << r.body;
  auto body = Body(r);
  EXPECT_EQ(body["link"]["id"], l.ID);
  EXPECT_EQ(body["link"]["source_device_id"], r1.ID);
  EXPECT_EQ(body["link"]["destination_device_id"], r2.ID);
  EXPECT_EQ(body["link"]["cost_forward"], 10);
  EXPECT_EQ(body["link"]["cost_reverse"], 50);
  EXPECT_EQ(body["link"]["area_id"], a0.AreaID);
  EXPECT_EQ(body["link"]["evidence_source"], "lsdb_read");
  EXPECT_EQ(body["source"], nlohmann::json::parse(fmt::format(R"({{"id":"{}","router_id":"10.82.0.1","hostname":"r1"}})", r1.ID)));
  EXPECT_EQ(body["target"], nlohmann::json::parse(fmt::format(R"({{"id":"{}","router_id":"10.82.0.2"}})", r2.ID)));
  EXPECT_EQ(body["source_interface"]["id"], i1.ID);
  EXPECT_EQ(body["source_interface"]["if_name"], "to-r2");
  EXPECT_EQ(body["source_interface"]["ip_address"], "10.82.12.1");
  EXPECT_EQ(body["source_interface"]["if_mtu"], 1500);
  EXPECT_EQ(body["source_interface"]["ospf_hello_interval"], 2);
  EXPECT_FALSE(body["source_interface"].contains("isis_level"));
  EXPECT_EQ(body["target_interface"]["ip_address"], "10.82.12.2");
  EXPECT_FALSE(body["target_interface"].contains("if_name"));

  auto stub = Link(r1, nullptr, a0.AreaID, 1, 0);
  auto lone = Body(Get(&TopologyHandler::GetLinkDetail, "", {{"linkID", stub.ID}}));
  EXPECT_TRUE(lone["target"].is_null()) << lone.dump();
  EXPECT_FALSE(lone["link"].contains("destination_device_id"));
  EXPECT_TRUE(lone["source_interface"].is_null());
  EXPECT_TRUE(lone["target_interface"].is_null());

  Response missing = Get(&TopologyHandler::GetLinkDetail, "", {{"linkID", kNoSuchID}});
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_EQ(Message(missing), "link not found");
}

}  // namespace
}  // namespace lantix::api::handlers
