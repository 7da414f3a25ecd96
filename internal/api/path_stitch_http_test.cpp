// GET /api/v1/topology/path across two ASes over real HTTP (the api server's router on
// loopback, curl as the client) on rows seeded in a migrated PostgreSQL: both
// directions are stitched over the eBGP session between the border routers, and a
// pair whose ASes no session joins gets the verdict with its AS-chain hint.
#include "internal/api/admin_http_fixture.h"
#include "internal/paths/crossdomain_test_support.h"

namespace lantix::api {
namespace {

class PathStitchHTTP : public AdminHTTP {};

TEST_F(PathStitchHTTP, TwoASesOverAnEBGPSession) {
  paths::xdtest::Lab lab(DB());
  lab.NewAS(64701);
  lab.NewAS(64702);
  lab.Router("s", 64701);
  lab.Router("b", 64701);
  lab.Router("e", 64702);
  lab.Router("d", 64702);
  lab.Link("s", "b", 10);
  lab.Link("e", "d", 5);
  lab.Interface("b", "172.30.1.1");
  lab.Interface("e", "172.30.1.2");
  lab.Session("b", "172.30.1.1", "172.30.1.2", 64702);
  lab.Session("e", "172.30.1.2", "172.30.1.1", 64701);
  lab.BestPath("b", lab.rids.at("d") + "/32", "64702", "e");
  lab.BestPath("e", lab.rids.at("s") + "/32", "64701", "b");
  lab.Neighbor("b", "Gi0/1", "e", "xe-0/0/1");
  const std::string query = "/topology/path?area_ids=" + lab.ases.at(64701).area + "&source=" + lab.ids.at("s") +
                            "&destination=" + lab.ids.at("d");
  auto r = Call("GET", query);
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& j = r.body;
  EXPECT_EQ(j["path_kind"], "multi-domain");
  EXPECT_EQ(j["domain_info"]["source"]["asn"], 64701);
  EXPECT_EQ(j["domain_info"]["destination"]["asn"], 64702);
  EXPECT_EQ(j["domain_info"]["bgp_chain_hint"], "64701 → 64702");
  struct Dir {
    const char* key;
    std::vector<std::string> hops;
    uint32_t from_as, to_as;
  };
  for (const auto& d : {Dir{"forward_path", {"s", "b", "e", "d"}, 64701, 64702},
                        Dir{"reverse_path", {"d", "e", "b", "s"}, 64702, 64701}}) {
    SCOPED_TRACE(d.key);
    const json& p = j[d.key];
    std::vector<std::string> names;
    for (const auto& h : p["hops"]) names.push_back(lab.names.at(h["device_id"].get<std::string>()));
    EXPECT_EQ(names, d.hops);
    EXPECT_EQ(p["total_cost"], -1);
    ASSERT_EQ(p["domain_segments"].size(), 2u);
    EXPECT_EQ(p["domain_segments"][0]["asn"], d.from_as);
    EXPECT_EQ(p["domain_segments"][0]["confidence"], "resolved");
    EXPECT_EQ(p["domain_segments"][0]["start_hop"], 0);
    EXPECT_EQ(p["domain_segments"][0]["end_hop"], 1);
    EXPECT_EQ(p["domain_segments"][1]["asn"], d.to_as);
    EXPECT_EQ(p["domain_segments"][1]["instance"], "ospfv2/1");
    const json& eh = p["hops"][2]["ebgp_hop"];
    EXPECT_EQ(eh["local_as"], d.from_as);
    EXPECT_EQ(eh["peer_as"], d.to_as);
    EXPECT_EQ(eh["evidence"], "bmp-rib");
    EXPECT_FALSE(p["hops"][1].contains("ebgp_hop"));
    std::vector<std::string> steps;
    for (const auto& s : p["explanation"]) steps.push_back(s["description"].get<std::string>());
    EXPECT_EQ(steps, (std::vector<std::string>{"BGP border selection", fmt::format("AS {}: IGP segment", d.from_as),
                                               fmt::format("eBGP transition {} → {}", d.from_as, d.to_as),
                                               fmt::format("AS {}: IGP segment", d.to_as)}));
  }
  // The LLDP row under the session names its ports on the way out of AS 64701.
  EXPECT_EQ(j["forward_path"]["hops"][2]["ebgp_hop"]["local_port"], "Gi0/1");
  EXPECT_EQ(j["forward_path"]["hops"][2]["ebgp_hop"]["peer_port"], "xe-0/0/1");
  EXPECT_EQ(j["forward_path"]["explanation"][2]["detail"], "b Gi0/1 → e xe-0/0/1 (bmp-rib)");

  // Without the sessions and best paths only the verdict remains: no hops, its steps,
  // and no path kind.
  ASSERT_TRUE(DB().Exec(bg, "DELETE FROM bgp_best_path WHERE device_id = ANY($1::uuid[])",
                        store::postgres::Args(std::vector<std::string>{lab.ids.at("b"), lab.ids.at("e")})));
  ASSERT_TRUE(DB().Exec(bg, "DELETE FROM bgp_peer WHERE device_id = ANY($1::uuid[])",
                        store::postgres::Args(std::vector<std::string>{lab.ids.at("b"), lab.ids.at("e")})));
  auto v = Call("GET", query);
  ASSERT_EQ(v.status, 200) << v.raw;
  EXPECT_FALSE(v.body.contains("path_kind"));
  EXPECT_FALSE(v.body["domain_info"].contains("bgp_chain_hint"));
  EXPECT_EQ(v.body["forward_path"]["hops"], json::array());
  EXPECT_EQ(v.body["forward_path"]["explanation"][1]["description"], "Inter-domain connectivity is BGP");

  // A source that is no device of the scope is refused, and nothing was changed.
  auto bad = Call("GET", "/topology/path?area_ids=" + lab.ases.at(64701).area +
                             "&source=00000000-0000-0000-0000-000000000001&destination=" + lab.ids.at("d"));
  EXPECT_EQ(bad.status, 404) << bad.raw;
  EXPECT_EQ(bad.Message(), "source device not found in topology");
  lab.Cleanup();
}

}  // namespace
}  // namespace lantix::api
