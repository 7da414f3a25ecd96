// The OSPF protocol views on the whole road: frr routers in namespaces (a broadcast
// segment of three routers in area 0, a static route redistributed on r3 in area 1),
// `lantix collector` over the user-space GRE tunnel, a real nats-server, `lantix
// engine`, PostgreSQL and `lantix api`. What the API lists and rebuilds for the
// collector's area is compared with frr's own database on the collector's neighbour.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <tuple>

#include "internal/auth/tokens.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/e2e/ospfv2_lab.h"
#include "internal/logging/logging.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

using nlohmann::json;

std::string Str(const json& j, const char* key) { return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : ""; }
int64_t Num(const json& j, const char* key) { return j.contains(key) && j[key].is_number() ? j[key].get<int64_t>() : -1; }
// frr writes sequence numbers and checksums in hexadecimal text ("80000003", "0x1a2b").
int64_t Hex(const json& j, const char* key) {
  if (!j.contains(key)) return -1;
  if (j[key].is_number()) return j[key].get<int64_t>();
  std::string s = Str(j, key);
  if (s.starts_with("0x")) s = s.substr(2);
  return s.empty() ? -1 : std::stoll(s, nullptr, 16);
}
int MaskLength(const std::string& mask) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(mask.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return -1;
  return __builtin_popcount(a << 24 | b << 16 | c << 8 | d);
}

// One LSA as both sides can tell it: type, link-state ID, advertising router,
// sequence number, checksum and (router LSAs) the number of links.
using LSAFact = std::tuple<std::string, std::string, std::string, int64_t, int64_t, int64_t>;

std::string Describe(const std::set<LSAFact>& s) {
  std::string out;
  for (const auto& [t, id, adv, seq, ck, n] : s) out += fmt::format("  {} {} {} {:x} {:x} {}\n", t, id, adv, seq, ck, n);
  return out;
}

// frr's database of area 0 and the AS-external LSAs, from `show ip ospf database
// <type> json` (frr 8.4's keys).
std::set<LSAFact> FrrLSAs(Lab& lab, const std::string& node) {
  std::set<LSAFact> out;
  struct Kind {
    const char* command;
    const char* list;
    const char* type;
    bool per_area;
  };
  for (const Kind& k : {Kind{"router", "routerLinkStates", "router", true}, {"network", "networkLinkStates", "network", true},
                        {"summary", "summaryLinkStates", "summary", true},
                        {"asbr-summary", "asbrSummaryLinkStates", "asbr-summary", true},
                        {"external", "asExternalLinkStates", "external", false}}) {
    auto j = lab.VtyshJSON(node, fmt::format("show ip ospf database {} json", k.command));
    if (!j || !j->contains(k.list)) continue;
    const json* list = &(*j)[k.list];
    if (k.per_area) {
      if (!list->contains("areas") || !(*list)["areas"].contains("0.0.0.0")) continue;
      list = &(*list)["areas"]["0.0.0.0"];
    }
    for (const auto& lsa : *list) {
      std::string id = Str(lsa, "linkStateId");
      if (std::string(k.type) == "summary" || std::string(k.type) == "external")
        id += "/" + std::to_string(lsa.contains("networkMask") && lsa["networkMask"].is_number()
                                       ? lsa["networkMask"].get<int>()
                                       : MaskLength(Str(lsa, "networkMask")));
      out.insert({k.type, id, Str(lsa, "advertisingRouter"), Hex(lsa, "lsaSeqNumber"), Hex(lsa, "checksum"),
                  std::string(k.type) != "router"     ? -1
                  : lsa.contains("numOfRouterLinks") ? Num(lsa, "numOfRouterLinks")
                                                     : Num(lsa, "numOfLinks")});
    }
  }
  return out;
}

// True once `node`'s area 0 holds the broadcast segment as formed: one network LSA,
// and a router LSA of each of `routers` with a transit link and no stub on the
// segment's prefix (198.18.65.0/24). `shown` gets what was seen, for a failure.
bool SegmentFormed(Lab& lab, const std::string& node, const std::vector<std::string>& routers, std::string* shown) {
  auto nets = lab.VtyshJSON(node, "show ip ospf database network json");
  auto rtrs = lab.VtyshJSON(node, "show ip ospf database router json");
  *shown = (nets ? nets->dump() : nets.error().message()).substr(0, 2000) + "\n" +
           (rtrs ? rtrs->dump() : rtrs.error().message()).substr(0, 4000);
  if (!nets || !rtrs) return false;
  const json net_list = (*nets).value("networkLinkStates", json::object()).value("areas", json::object()).value("0.0.0.0", json::array());
  if (net_list.size() != 1) return false;
  const json rtr_list = (*rtrs).value("routerLinkStates", json::object()).value("areas", json::object()).value("0.0.0.0", json::array());
  for (const auto& rid : routers) {
    bool seen = false, transit = false, stub = false;
    for (const auto& lsa : rtr_list) {
      if (Str(lsa, "advertisingRouter") != rid) continue;
      seen = true;
      const json links = lsa.value("routerLinks", json::object());
      for (const auto& [_, link] : links.items()) {
        const std::string type = Str(link, "linkType");
        transit = transit || type == "a Transit Network";
        stub = stub || (type == "Stub Network" && Str(link, "networkAddress").starts_with("198.18.65."));
      }
    }
    if (!seen || !transit || stub) return false;
  }
  return true;
}

// The same facts from GET /lsdb.
std::set<LSAFact> APILSAs(const json& lsdb) {
  std::set<LSAFact> out;
  for (auto [key, type] : {std::pair{"router_lsas", "router"}, {"network_lsas", "network"}, {"summary_lsas", "summary"},
                           {"asbr_summaries", "asbr-summary"}, {"external_lsas", "external"}}) {
    if (!lsdb.contains(key)) continue;
    for (const auto& e : lsdb[key]) {
      const json h = e.value("header", json::object());
      out.insert({type, Str(e, "link_state_id"), Str(e, "adv_router"), Num(h, "seq_number"), Num(h, "checksum"),
                  std::string(type) == "router" ? Num(e, "link_count") : -1});
    }
  }
  return out;
}

TEST(OSPFViewsE2E, RouteListsInterfacesStubsAndTheLSDBMatchFrr) {
  LANTIX_E2E_REQUIRE(std::vector<std::string>{"ospfd", "staticd"});
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = LantixBinary();
  const std::string network = "views" + std::to_string(getpid());
  const std::string collector_id = "views-ospfv2-" + std::to_string(getpid());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  TestDatabase db{admin_url, testutil::CreateTestDatabase(admin_url, "ospfviews")};
  ASSERT_FALSE(db.url.empty());
  OpenStore vs;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, vs), "");
  store::Store& st = *vs.st;
  auto home = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network, 65010, "core", "global", "ospfv2", "1", "ipv4", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();
  // Area 1 as another collector would have recorded it: r3 known there, so that the
  // engine can tie r3's external routes to a device of the protocol instance.
  auto area1 = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network, 65010, "core", "global", "ospfv2", "1", "ipv4", "0.0.0.1", ""});
  ASSERT_TRUE(area1) << area1.error().message();
  {
    store::Device r3;
    r3.RouterID = kR3;
    r3.Hostname = "r3";
    ASSERT_TRUE(st.UpsertDevice(ctx, r3, "ospfv2"));
    store::DeviceAreaMembership m;
    m.DeviceID = r3.ID;
    m.AreaID = area1->AreaID;
    m.AreaLabel = "0.0.0.1";
    m.Role = "asbr";
    m.Protocol = "ospfv2";
    ASSERT_TRUE(st.UpsertDeviceAreaMembership(ctx, m));
  }
  ASSERT_EQ(RegisterCollector(ctx, st, collector_id, home->AreaID), "");

  Lab lab("ospfviews");
  OSPFv2LabOptions lo;
  lo.broadcast_segment = true;
  lo.redistribute_static = true;
  auto built = BuildOSPFv2Lab(lab, lo);
  ASSERT_TRUE(built) << built.error().message();
  // The segment's election first. Until it is over its routers announce the LAN as a
  // stub network of their own, and a snapshot taken then keeps that stub in the model
  // until the engine's five-minute sweep, whatever frr holds afterwards: the collector
  // starts once frr's database shows the formed segment (how long that takes depends
  // on the machine's load, not on anything this test checks).
  std::string segment;
  ASSERT_TRUE(WaitUntil([&] { return SegmentFormed(lab, "r1", {kR1, kR2, kR4}, &segment); }, 120s))
      << "the broadcast segment did not form:\n" << segment;

  auto server_yaml = lab.WriteServerConfig(db.url, nats_url);
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto engine = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(engine) << engine.error().message();
  const std::string api_secret = "views-signing-key-of-32-bytes-ok";
  const int api_port = FreeTCPPort();
  auto api = lab.StartAPI(db.url, nats_url, api_port, api_secret);
  ASSERT_TRUE(api) << api.error().message();

  auto relay = lab.RelayToNode("col", nats_url);
  ASSERT_TRUE(relay) << relay.error().message();
  CollectorFileOptions co;
  co.id = collector_id;
  co.network = network;
  co.nats_url = "nats://127.0.0.1:" + std::to_string((*relay)->port());
  co.log_level = "info";
  auto collector_yaml = lab.WriteFile("collector.yaml", OSPFv2CollectorFile(co));
  ASSERT_TRUE(collector_yaml) << collector_yaml.error().message();
  auto col = lab.StartLantix("col", "collector", {"collector", "-c", *collector_yaml});
  ASSERT_TRUE(col) << col.error().message();
  auto logs = [&] {
    return "engine stderr:\n" + (*engine)->Stderr().substr(0, 8000) + "\ncollector stderr:\n" +
           (*col)->Stderr().substr(0, 6000) + "\napi stderr:\n" + (*api)->Stderr().substr(0, 4000);
  };

  // A signed-in reader.
  store::AppUser viewer;
  viewer.Username = "views-viewer";
  viewer.Role = "operator";
  viewer.AuthSource = "oidc";
  viewer.IsActive = true;
  ASSERT_TRUE(st.CreateUser(ctx, viewer));
  auth::Config ac;
  ac.JWTSecret = api_secret;
  auto token = auth::IssueAccessToken(ac, viewer.ID, viewer.Username, viewer.Role);
  ASSERT_TRUE(token) << token.error().message();
  auto get = [&](const std::string& path) -> json {
    auto r = RunCommand({"curl", "-sS", "-m", "10", "-H", "Cookie: lantix_access=" + *token,
                         fmt::format("http://127.0.0.1:{}/api/v1{}", api_port, path)});
    return json::parse(r.output, nullptr, false);
  };

  // The collector's area, once the engine has written it.
  std::string area;
  ASSERT_TRUE(WaitUntil([&] {
    auto dev = st.GetDeviceByRouterID(ctx, kR4);
    if (!dev) return false;
    auto members = st.ListMembershipsByDevice(ctx, dev->ID);
    if (!members || members->empty()) return false;
    area = members->front().AreaID;
    return true;
  }, 60s)) << logs();
  const std::string scope = "?area_id=" + area;

  // The LSDB: every LSA of frr's database, with frr's link-state ID, advertising
  // router, sequence number, checksum and number of router links.
  std::set<LSAFact> frr, ours;
  json lsdb;
  const bool same = WaitUntil([&] {
    frr = FrrLSAs(lab, "r1");
    lsdb = get("/lsdb" + scope);
    ours = APILSAs(lsdb);
    // Equal databases are not enough while the segment still forms: the DR's network
    // LSA lists a router only once their adjacency is Full.
    const json nets = lsdb.value("network_lsas", json::array());
    const bool segment_full = nets.size() == 1 && nets[0].value("attached_routers", json::array()).size() == 3;
    return !frr.empty() && frr == ours && segment_full;
  }, 120s);  // the segment's election re-originates LSAs for a while on a loaded machine
  EXPECT_TRUE(same) << "frr:\n" << Describe(frr) << "api:\n" << Describe(ours)
                    << lab.Vtysh("r1", {"show ip ospf database router json"}).output.substr(0, 3000) << logs();
  // The segment's network LSA: the DR's interface address and its three routers, sorted.
  ASSERT_EQ(lsdb.value("network_lsas", json::array()).size(), 1u) << lsdb.dump(1);
  const json& net = lsdb["network_lsas"][0];
  EXPECT_TRUE(Str(net, "link_state_id").starts_with("198.18.65.")) << net.dump();
  EXPECT_EQ(net["attached_routers"], json({kR1, kR2, kR4})) << net.dump();
  EXPECT_EQ(net["network_mask"], "255.255.255.0");

  // The route lists of the area equal frr's summary, ASBR-summary and AS-external LSAs.
  auto frr_view = FrrOSPFv2AreaView(lab, "r1", "0.0.0.0");
  ASSERT_TRUE(frr_view) << frr_view.error().message();
  std::set<std::tuple<std::string, std::string, uint32_t>> inter_area;
  const json ia_page = get("/routes/inter-area" + scope + "&limit=10000");
  for (const auto& r : ia_page.value("data", json::array()))
    inter_area.insert({Str(r, "network"), Str(r, "adv_router"), static_cast<uint32_t>(Num(r, "metric"))});
  EXPECT_EQ(inter_area, frr_view->inter_area);

  std::set<std::tuple<std::string, std::string, int64_t>> frr_asbr, api_asbr;
  if (auto j = lab.VtyshJSON("r1", "show ip ospf database asbr-summary json"); j) {
    for (const auto& lsa : (*j)["asbrSummaryLinkStates"]["areas"]["0.0.0.0"])
      frr_asbr.insert({Str(lsa, "linkStateId"), Str(lsa, "advertisingRouter"), Num(lsa, "tos0Metric")});
  }
  const json asbr_page = get("/routes/asbr" + scope);
  for (const auto& r : asbr_page.value("data", json::array()))
    api_asbr.insert({Str(r, "asbr_id"), Str(r, "adv_router"), Num(r, "metric")});
  EXPECT_EQ(api_asbr, frr_asbr);
  EXPECT_EQ(api_asbr.size(), 1u);

  using Ext = std::tuple<std::string, std::string, int64_t, int64_t, int64_t, std::string>;
  std::set<Ext> frr_ext, api_ext;
  json frr_ext_json;
  if (auto j = lab.VtyshJSON("r1", "show ip ospf database external json"); j) {
    frr_ext_json = *j;
    for (const auto& lsa : (*j)["asExternalLinkStates"]) {
      std::string fwd = Str(lsa, "forwardAddress");
      frr_ext.insert({Str(lsa, "linkStateId") + "/" + std::to_string(Num(lsa, "networkMask")),
                      Str(lsa, "advertisingRouter"), Num(lsa, "metric"),
                      Str(lsa, "metricType") == "E1" ? 1 : 2, Num(lsa, "externalRouteTag"),
                      fwd == "0.0.0.0" ? "" : fwd});
    }
  }
  json ext_page = get("/routes/external" + scope);
  for (const auto& r : ext_page["data"])
    api_ext.insert({Str(r, "network"), Str(r, "adv_router"), Num(r, "metric"), Num(r, "metric_type"), Num(r, "tag"),
                    Str(r, "fwd_addr") == "0.0.0.0" ? "" : Str(r, "fwd_addr")});
  std::string stored_ext;
  if (auto rows = vs.st->Query(ctx, "SELECT er.area_id::text, a.area_id, coalesce(a.area_type, '<null>'), er.network::text, "
                                "er.is_nssa::text FROM external_route er JOIN area a ON a.id = er.area_id",
                           store::postgres::Args());
      rows) {
    for (auto row : *rows) {
      std::string a, b, c, d, e;
      if (row.Scan(a, b, c, d, e)) stored_ext += fmt::format("  {} {} {} {} nssa={}\n", a, b, c, d, e);
    }
  }
  EXPECT_EQ(api_ext, frr_ext) << frr_ext_json.dump(1) << ext_page.dump(1) << "stored (area " << area << "):\n"
                              << stored_ext;
  EXPECT_EQ(api_ext.size(), 1u);
  EXPECT_EQ(ext_page["excluded_in_scope"], 0);

  // Interfaces and stubs: frr's addresses, costs and prefixes.
  // Interfaces: each device's own rows hold frr's addresses and costs; the area list
  // folds the rows of a device that carry neither a name nor an index (no SNMP here).
  std::set<std::tuple<std::string, std::string, int64_t>> addrs;
  size_t rows = 0;
  for (const auto& rl : lsdb["router_lsas"]) {
    const json dev = get("/devices/" + Str(rl, "device_id") + "/interfaces");
    for (const auto& i : dev) {
      addrs.insert({Str(rl, "link_state_id"), Str(i, "ip_address"), Num(i, "cost")});
      ++rows;
    }
  }
  for (const auto& want : {std::tuple<std::string, std::string, int64_t>{kR1, "198.18.62.1", 10},
                           {kR1, "198.18.65.1", 10}, {kR1, "198.18.61.2", 10}, {kR2, "198.18.62.2", 10},
                           {kR2, "198.18.65.2", 10}, {kR4, "198.18.65.4", 10}})
    EXPECT_TRUE(addrs.contains(want)) << std::get<1>(want);
  const json ifaces = get("/interfaces" + scope + "&limit=10000");
  EXPECT_EQ(ifaces["total"], rows) << ifaces.dump(1);
  EXPECT_EQ(ifaces["data"].size(), lsdb["router_lsas"].size()) << ifaces.dump(1);
  std::set<std::tuple<std::string, std::string, uint32_t>> api_stubs;
  json stubs = get("/stub-networks" + scope + "&limit=10000");
  std::map<std::string, std::string> rid_of;
  for (const auto& rl : lsdb["router_lsas"]) rid_of[Str(rl, "device_id")] = Str(rl, "link_state_id");
  for (const auto& s : stubs["data"])
    api_stubs.insert({Str(s, "network"), rid_of[Str(s, "device_id")], static_cast<uint32_t>(Num(s, "cost"))});
  EXPECT_EQ(api_stubs, frr_view->stubs) << stubs.dump(1);
  std::set<std::string> prefixes;
  for (const auto& [p, r, c] : frr_view->stubs) prefixes.insert(p);
  EXPECT_EQ(stubs["unique_prefixes"], prefixes.size());

  // Between two snapshots: a second static route and a cost change after `at`. The
  // route lists and the LSDB at that time leave out what came later and say so.
  std::this_thread::sleep_for(1100ms);
  const std::string at = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(Now()));
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(lab.Vtysh("r3", {"configure terminal", "ip route 198.18.71.0/24 Null0 tag 71"}).ok());
  ASSERT_TRUE(lab.Vtysh("r1", {"configure terminal", "interface to-r2", "ip ospf cost 77"}).ok());
  ASSERT_TRUE(WaitUntil([&] {
    json live = get("/routes/external" + scope);
    return live.contains("data") && live["data"].size() == 2;
  }, 40s)) << logs();
  json ext_at = get("/routes/external" + scope + "&at=" + at);
  ASSERT_TRUE(ext_at.is_array()) << ext_at.dump();
  ASSERT_EQ(ext_at.size(), 1u) << ext_at.dump(1);
  EXPECT_EQ(ext_at[0]["network"], kStaticPrefix);
  json lsdb_at = get("/lsdb" + scope + "&at=" + at);
  EXPECT_TRUE(Str(lsdb_at, "notice").starts_with("Topology and route LSAs reflect the selected time")) << lsdb_at.dump();
  EXPECT_EQ(lsdb_at["external_lsas"].size(), 1u) << lsdb_at.dump(1).substr(0, 4000);
  EXPECT_EQ(lsdb_at["router_lsas"].size(), lsdb["router_lsas"].size());
  EXPECT_EQ(get("/lsdb" + scope)["external_lsas"].size(), 2u);

  EXPECT_TRUE((*api)->Running()) << logs();
  EXPECT_TRUE((*engine)->Running()) << logs();
  EXPECT_TRUE((*col)->Running()) << logs();
  cancel();
}

}  // namespace
}  // namespace lantix::e2e
