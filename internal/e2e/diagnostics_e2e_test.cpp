// The diagnostics against frr through the real road: four ospfd routers in a ring
// (r1 -- r2 -- r3 -- r4 -- r1, r1's end towards r2 at cost 30), `lantix collector`
// adjacent to r1 over the user-space GRE tunnel, nats-server, `lantix engine` and
// PostgreSQL, and `lantix api` serving the diagnostics of that database. Each router's
// shortest-path tree equals frr's own route costs; the one-sided cost is an
// asymmetric link; r3 and r4 redistributing one prefix with different tags is one
// conflicting external; a ring link flapped four times is one flapping link; and
// once frr loses a second link the ring's points of failure are the chain's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/auth/tokens.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/e2e/ospfv2_lab.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

constexpr const char* kRID[] = {"198.18.106.1", "198.18.106.2", "198.18.106.3", "198.18.106.4"};
constexpr const char* kCollector = "198.18.106.100";

std::string Interface(const std::string& dev, int cost) {
  return fmt::format(
      "interface {}\n ip ospf area 0.0.0.0\n ip ospf network point-to-point\n ip ospf cost {}\n"
      " ip ospf hello-interval 1\n ip ospf dead-interval 4\n!\n",
      dev, cost);
}

// ospfd of router i (0-based) with its interfaces; r3 and r4 redistribute one static
// prefix, each with its own tag.
std::string OSPFd(int i, const std::string& interfaces) {
  std::string redistribute, route_map;
  if (i >= 2) {
    route_map = fmt::format("route-map TAG permit 10\n set tag {}\n!\n", i == 2 ? 100 : 200);
    redistribute = " redistribute static route-map TAG\n";
  }
  return fmt::format(
      "hostname r{}\n!\ninterface lo\n ip ospf area 0.0.0.0\n!\n{}{}router ospf\n ospf router-id {}\n"
      " capability opaque\n{}!\n",
      i + 1, interfaces, route_map, kRID[i], redistribute);
}

class DiagnosticsRoad : public ::testing::Test {
 protected:
  // `lantix api` on the test's database, and an operator's session for it.
  void StartAPI(Lab& lab, store::Store& st, const std::string& db_url, const std::string& nats_url) {
    const std::string secret = "diagnostics-road-secret-32-bytes";
    port_ = FreeTCPPort();
    auto api = lab.StartAPI(db_url, nats_url, port_, secret);
    ASSERT_TRUE(api) << api.error().message();
    store::AppUser viewer;
    viewer.Username = "diag-viewer-" + lab.name();
    viewer.Role = "operator";
    viewer.AuthSource = "oidc";
    viewer.IsActive = true;
    ASSERT_TRUE(st.CreateUser(Context::Background(), viewer));
    auth::Config ac;
    ac.JWTSecret = secret;
    auto token = auth::IssueAccessToken(ac, viewer.ID, viewer.Username, viewer.Role);
    ASSERT_TRUE(token) << token.error().message();
    token_ = *token;
  }
  nlohmann::json Get(const std::string& path, const std::string& query, int want = 200) {
    return Call({"curl", "-sS", "-m", "20", "-w", "\n%{http_code}", "-H", "Cookie: lantix_access=" + token_,
                 fmt::format("http://127.0.0.1:{}/api/v1{}?{}", port_, path, query)},
                path + "?" + query, want);
  }
  nlohmann::json Post(const std::string& path, const std::string& body) {
    return Call({"curl", "-sS", "-m", "20", "-w", "\n%{http_code}", "-H", "Cookie: lantix_access=" + token_, "-H",
                 "Content-Type: application/json", "--data-binary", body,
                 fmt::format("http://127.0.0.1:{}/api/v1{}", port_, path)},
                path + " " + body, 200);
  }

 private:
  nlohmann::json Call(const std::vector<std::string>& argv, const std::string& what, int want) {
    auto r = RunCommand(argv);
    const size_t nl = r.output.rfind('\n');
    const std::string body = nl == std::string::npos ? r.output : r.output.substr(0, nl);
    const std::string code = nl == std::string::npos ? "" : r.output.substr(nl + 1);
    EXPECT_EQ(code, std::to_string(want)) << what << ": " << r.output << r.errors;
    return nlohmann::json::parse(body, nullptr, false);
  }
  int port_ = 0;
  std::string token_;
};

TEST_F(DiagnosticsRoad, RingDiagnosticsEqualWhatFrrHolds) {
  LANTIX_E2E_REQUIRE({"staticd"});
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = LantixBinary();
  const std::string network = "diag" + std::to_string(getpid());
  const std::string collector_id = "diag-ospfv2-" + std::to_string(getpid());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  TestDatabase db{admin_url, testutil::CreateTestDatabase(admin_url, "diage2e")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");
  store::Store& st = *os.st;
  auto home = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network + "-home", 65010, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();
  ASSERT_EQ(RegisterCollector(ctx, st, collector_id, home->AreaID), "");

  Lab lab("diag");
  ASSERT_TRUE(lab.Reset());
  for (const char* n : {"col", "r1", "r2", "r3", "r4"}) ASSERT_TRUE(lab.AddNode(n));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(lab.AddAddress(fmt::format("r{}", i + 1), "lo", std::string(kRID[i]) + "/32"));
  ASSERT_TRUE(lab.Link("col", "ul", "198.18.100.1/30", "r1", "ul", "198.18.100.2/30"));
  // Ring link i joins r(i+1) and r(i+2 mod 4) on 198.18.(102+i).0/30.
  for (int i = 0; i < 4; ++i) {
    const int a = i + 1, b = (i + 1) % 4 + 1;
    ASSERT_TRUE(lab.Link(fmt::format("r{}", a), fmt::format("to-r{}", b), fmt::format("198.18.{}.1/30", 102 + i),
                         fmt::format("r{}", b), fmt::format("to-r{}", a), fmt::format("198.18.{}.2/30", 102 + i)));
  }
  ASSERT_TRUE(lab.StartGREEndpoint("col", "ip", kTunnelDev, "198.18.100.1", "198.18.100.2", {"198.18.101.1/30"}));
  ASSERT_TRUE(lab.StartGREEndpoint("r1", "ip", kTunnelDev, "198.18.100.2", "198.18.100.1", {"198.18.101.2/30"}));
  const std::string statics = "ip route 198.18.250.0/24 blackhole\n";
  ASSERT_TRUE(lab.StartFrr("r1", {{"ospfd", OSPFd(0, Interface(kTunnelDev, 10) + Interface("to-r2", 30) +
                                                        Interface("to-r4", 10))}}));
  ASSERT_TRUE(lab.StartFrr("r2", {{"ospfd", OSPFd(1, Interface("to-r1", 10) + Interface("to-r3", 10))}}));
  ASSERT_TRUE(lab.StartFrr("r3", {{"staticd", statics},
                                  {"ospfd", OSPFd(2, Interface("to-r2", 10) + Interface("to-r4", 10))}}));
  ASSERT_TRUE(lab.StartFrr("r4", {{"staticd", statics},
                                  {"ospfd", OSPFd(3, Interface("to-r3", 10) + Interface("to-r1", 10))}}));
  // frr holds the ring: each router Full with its two ring neighbours, and r1's
  // database carrying the eight directed costs among the routers as configured (any
  // other edge is the collector's). Adjacencies come up before the router-LSAs that
  // list them, and under load one may drop and come back, so a wait asks for both.
  const std::map<std::pair<std::string, std::string>, uint32_t> ring_costs{
      {{kRID[0], kRID[1]}, 30}, {{kRID[1], kRID[0]}, 10}, {{kRID[1], kRID[2]}, 10}, {{kRID[2], kRID[1]}, 10},
      {{kRID[2], kRID[3]}, 10}, {{kRID[3], kRID[2]}, 10}, {{kRID[3], kRID[0]}, 10}, {{kRID[0], kRID[3]}, 10}};
  auto ring_in_frr = [&](const OSPFAreaView& v) {
    std::map<std::pair<std::string, std::string>, uint32_t> among;
    for (const auto& [edge, cost] : v.costs) {
      if (edge.first != kCollector && edge.second != kCollector) among[edge] = cost;
    }
    if (among != ring_costs) return false;
    for (int i = 0; i < 4; ++i) {
      const auto full = FullNeighborIDs(lab, fmt::format("r{}", i + 1));
      if (!full.contains(kRID[(i + 1) % 4]) || !full.contains(kRID[(i + 3) % 4])) return false;
    }
    return true;
  };
  auto frr_state = [&] {
    std::string s;
    for (int i = 0; i < 4; ++i) {
      s += fmt::format("r{}:\n{}", i + 1, lab.Vtysh(fmt::format("r{}", i + 1), {"show ip ospf neighbor"}).output);
    }
    auto v = FrrOSPFv2AreaView(lab, "r1", "0.0.0.0");
    return s + "r1's database:\n" + (v ? Describe(*v) : v.error().message() + "\n");
  };
  ASSERT_TRUE(WaitUntil([&] {
    auto v = FrrOSPFv2AreaView(lab, "r1", "0.0.0.0");
    return v && ring_in_frr(*v);
  }, 90s)) << frr_state();

  auto server_yaml = lab.WriteServerConfig(db.url, nats_url);
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto engine = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(engine) << engine.error().message();
  StartAPI(lab, st, db.url, nats_url);
  if (HasFatalFailure()) return;
  auto relay = lab.RelayToNode("col", nats_url);
  ASSERT_TRUE(relay) << relay.error().message();
  CollectorFileOptions co;
  co.id = collector_id;
  co.network = network;
  co.nats_url = "nats://127.0.0.1:" + std::to_string((*relay)->port());
  co.log_level = "info";
  co.router_id = kCollector;
  co.tunnel_ip = "198.18.101.1";
  co.peer_ip = "198.18.101.2";
  co.underlay_local = "198.18.100.1";
  co.underlay_remote = "198.18.100.2";
  auto collector_yaml = lab.WriteFile("collector.yaml", OSPFv2CollectorFile(co));
  ASSERT_TRUE(collector_yaml) << collector_yaml.error().message();
  auto col = lab.StartLantix("col", "collector", {"collector", "-c", *collector_yaml});
  ASSERT_TRUE(col) << col.error().message();
  auto logs = [&] {
    return "engine:\n" + (*engine)->Stderr().substr(0, 8000) + "\ncollector:\n" + (*col)->Stderr().substr(0, 6000);
  };

  // The stored area equals frr's, with both externals stored.
  StoredArea stored;
  OSPFAreaView frr;
  auto externals = [&]() -> size_t {
    auto row = os.st->QueryRow(ctx, "SELECT count(*)::text FROM external_route WHERE network = '198.18.250.0/24'", {});
    std::string n;
    if (row) (void)row->Scan(n);
    return n.empty() ? 0 : std::stoul(n);
  };
  // frr's view is first the ring (a chain that frr and the store agree on is not what
  // the checks below are about), and is the same ring again once the store was read.
  ASSERT_TRUE(WaitUntil([&] {
    auto v = FrrOSPFv2AreaView(lab, "r1", "0.0.0.0");
    if (!v || !ring_in_frr(*v)) return false;
    frr = *v;
    stored = ReadStoredArea(st, ctx, kRID[0]);
    if (stored.routers.size() != 5 || stored.costs != frr.costs || externals() < 2) return false;
    auto again = FrrOSPFv2AreaView(lab, "r1", "0.0.0.0");
    return again && *again == frr && ring_in_frr(*again);
  }, 120s)) << "frr:\n" << Describe(frr) << frr_state() << "stored:\n" << Describe(stored) << logs();
  const std::string scope = "area_id=" + stored.area_id;
  std::map<std::string, std::string> device_of;  // router ID -> device ID
  for (const char* rid : kRID) {
    auto d = st.GetDeviceByRouterID(ctx, rid);
    ASSERT_TRUE(d) << rid;
    device_of[rid] = d->ID;
  }

  // A ring: no point of failure; the collector counts nowhere.
  auto spof = Get("/diagnostics/spof", scope);
  EXPECT_EQ(spof["summary"]["total_devices"], 4) << spof;
  EXPECT_EQ(spof["summary"]["total_links"], 4) << spof;
  EXPECT_EQ(spof["articulation_points"].size(), 0u) << spof;
  EXPECT_EQ(spof["bridge_links"].size(), 0u) << spof;

  // The one-sided cost, with both costs.
  auto asym = Get("/diagnostics/asymmetric-costs", scope);
  ASSERT_EQ(asym["asymmetric_links"].size(), 1u) << asym;
  std::map<std::string, int> asym_costs;
  for (const char* side : {"source", "destination"}) {
    asym_costs[asym["asymmetric_links"][0][side]["router_id"]] = asym["asymmetric_links"][0][side]["cost"];
  }
  EXPECT_EQ(asym_costs, (std::map<std::string, int>{{kRID[0], 30}, {kRID[1], 10}})) << asym;

  // Each router's tree: every other router at frr's cost to its loopback (less the
  // loopback's own stub cost), with as many equal-cost branches as frr has next hops.
  // frr's routing table follows its database after an SPF run of its own, so each
  // router's routes are read until they agree (the tree, from the settled store, is
  // read once).
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kRID[i]);
    auto tree = Get("/topology/spf-tree", "root=" + device_of[kRID[i]] + "&area_id=" + stored.area_id);
    std::map<std::string, std::pair<int64_t, int>> got;  // router ID -> cost, ecmp
    std::vector<const nlohmann::json*> todo{&tree["root"]};
    while (!todo.empty()) {
      const auto* n = todo.back();
      todo.pop_back();
      got[(*n)["router_id"]] = {(*n)["cost"].get<int64_t>(), n->value("ecmp_count", 1)};
      if (n->contains("children")) {
        for (const auto& c : (*n)["children"]) todo.push_back(&c);
      }
    }
    // "" when every other router is in the tree at frr's cost and branches, else what differs.
    auto differs = [&]() -> std::string {
      auto routes = lab.VtyshJSON(fmt::format("r{}", i + 1), "show ip ospf route json");
      if (!routes) return routes.error().message();
      std::string out;
      for (int j = 0; j < 4; ++j) {
        if (j == i) continue;
        const std::string lo = std::string(kRID[j]) + "/32";
        if (!routes->contains(lo)) {
          out += lo + " not in frr's routes " + routes->dump() + "\n";
          continue;
        }
        const auto& route = (*routes)[lo];
        auto stubs = st.ListStubNetworksByDevice(ctx, device_of[kRID[j]]);
        int64_t stub_cost = -1;
        for (const auto& s : stubs ? *stubs : std::vector<store::StubNetwork>{}) {
          if (s.Network == lo) stub_cost = s.Cost;
        }
        if (stub_cost < 0) {
          out += lo + " has no stored stub network\n";
          continue;
        }
        if (!got.count(kRID[j])) {
          out += std::string(kRID[j]) + " not in the tree " + tree.dump() + "\n";
          continue;
        }
        const std::pair<int64_t, int> want{route.value("cost", int64_t{0}) - stub_cost,
                                           static_cast<int>(route.value("nexthops", nlohmann::json::array()).size())};
        if (got[kRID[j]] != want) {
          out += fmt::format("{}: tree cost {} ecmp {}, frr {}\n", kRID[j], got[kRID[j]].first, got[kRID[j]].second,
                             route.dump());
        }
      }
      return out;
    };
    std::string last;
    EXPECT_TRUE(WaitUntil([&] { return (last = differs()).empty(); }, 60s)) << last;
  }

  // r3 and r4 announce 198.18.250.0/24 with tags 100 and 200.
  auto conflicts = Get("/diagnostics/ip-conflicts", scope);
  ASSERT_EQ(conflicts["conflicting_externals"].size(), 1u) << conflicts;
  EXPECT_EQ(conflicts["conflicting_externals"][0]["network"], "198.18.250.0/24");
  std::map<std::string, int> tags;
  for (const auto& e : conflicts["conflicting_externals"][0]["entries"]) tags[e["adv_router"]] = e["tag"];
  EXPECT_EQ(tags, (std::map<std::string, int>{{kRID[2], 100}, {kRID[3], 200}})) << conflicts;

  // Losing r1-r2 and r3-r4 together halves the ring: one half is cut off from the
  // other (of two equal parts the one holding the lower device ID is the main one);
  // the collector hanging off r1 is never counted.
  std::map<std::pair<std::string, std::string>, std::string> link_of;
  {
    auto links = st.ListLinksByArea(ctx, stored.area_id);
    ASSERT_TRUE(links);
    std::map<std::string, std::string> rid_of;
    for (const auto& [rid, id] : device_of) rid_of[id] = rid;
    for (const auto& l : *links) {
      link_of[std::minmax(rid_of[l.SourceDeviceID], rid_of[l.DestDeviceID])] = l.ID;
    }
  }
  const std::string l12 = link_of[std::minmax(std::string(kRID[0]), std::string(kRID[1]))];
  const std::string l34 = link_of[std::minmax(std::string(kRID[2]), std::string(kRID[3]))];
  ASSERT_FALSE(l12.empty());
  ASSERT_FALSE(l34.empty());
  auto impact = Post("/reports/dependency-impact",
                     fmt::format(R"({{"scenario_type":"critical_pair","scenario_id":"{},{}","area_ids":["{}"]}})", l12,
                                 l34, stored.area_id));
  std::set<std::string> cut;
  for (const auto& d : impact["isolated_devices"]) cut.insert(d["router_id"]);
  const std::set<std::string> r2_r3{kRID[1], kRID[2]}, r1_r4{kRID[0], kRID[3]};
  EXPECT_TRUE(cut == r2_r3 || cut == r1_r4) << impact;
  std::string lowest_id, lowest_rid;
  for (const auto& [rid, id] : device_of) {
    if (lowest_id.empty() || id < lowest_id) std::tie(lowest_id, lowest_rid) = std::tie(id, rid);
  }
  EXPECT_EQ(cut.count(lowest_rid), 0u) << impact;

  // r3's end of the r3-r4 link flaps four times.
  auto r3_r4_up = [&](bool up) {
    return WaitUntil([&] {
      auto v = ReadStoredArea(st, ctx, kRID[0]);
      return v.costs.count({kRID[2], kRID[3]}) == (up ? 1u : 0u);
    }, 60s);
  };
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(lab.Vtysh("r3", {"configure terminal", "interface to-r4", "shutdown"}).ok());
    ASSERT_TRUE(r3_r4_up(false)) << "flap " << k << logs();
    ASSERT_TRUE(lab.Vtysh("r3", {"configure terminal", "interface to-r4", "no shutdown"}).ok());
    ASSERT_TRUE(r3_r4_up(true)) << "flap " << k << logs();
  }
  auto stability = Get("/diagnostics/stability", scope + "&period=1h");
  bool listed = false;
  for (const auto& l : stability["flapping_links"]) {
    const std::set<std::string> ends{l["source_router_id"], l["target_router_id"]};
    if (ends == std::set<std::string>{kRID[2], kRID[3]}) {
      listed = true;
      EXPECT_GE(l["state_changes"].get<int>(), 8) << l;
    }
  }
  EXPECT_TRUE(listed) << stability;
  auto report = Get("/reports/stability", scope + "&window=1h");
  int pairs = 0;
  for (const auto& l : report["flapping_links"]) {
    const std::set<std::string> ends{l["source_router_id"], l["dest_router_id"]};
    if (ends == std::set<std::string>{kRID[2], kRID[3]}) {
      ++pairs;
      EXPECT_EQ(l["severity"], l["state_changes"].get<int>() >= 16 ? "critical" : "high") << l;
    }
  }
  EXPECT_EQ(pairs, 1) << report;
  EXPECT_LT(report["summary"]["area_scores"][0]["score"].get<int>(), 100) << report;

  // frr loses r2-r3 for good: the chain r2 - r1 - r4 - r3 has r1 and r4 as points of
  // failure and three bridges.
  ASSERT_TRUE(lab.Vtysh("r2", {"configure terminal", "interface to-r3", "shutdown"}).ok());
  ASSERT_TRUE(WaitUntil([&] {
    return ReadStoredArea(st, ctx, kRID[0]).costs.count({kRID[1], kRID[2]}) == 0;
  }, 60s)) << logs();
  spof = Get("/diagnostics/spof", scope);
  std::set<std::string> points;
  for (const auto& p : spof["articulation_points"]) {
    points.insert(p["router_id"]);
    EXPECT_EQ(p["affected_components"], 2) << p;
  }
  EXPECT_EQ(points, (std::set<std::string>{kRID[0], kRID[3]})) << spof;
  EXPECT_EQ(spof["bridge_links"].size(), 3u) << spof;

  EXPECT_TRUE((*engine)->Running()) << logs();
  EXPECT_TRUE((*col)->Running()) << logs();
  cancel();
}

// IS-IS: four level-2 isisd routers in a ring behind an IS-IS-in-GRE collector. Each
// router's tree equals frr's IS-IS route metrics; the repair of r1 -> r2 over a failed
// r1-r2 link is the way frr routes once that link is down in frr.
std::string Isisd(int i, const std::vector<std::string>& ifaces) {
  std::string c = fmt::format("hostname r{}\n!\ninterface lo\n ip router isis DIAG\n isis passive\n!\n", i + 1);
  for (const auto& dev : ifaces) {
    c += "interface " + dev + "\n ip router isis DIAG\n isis network point-to-point\n isis circuit-type level-2-only\n"
         " isis metric 10\n isis hello-interval 1\n isis hello-multiplier 3\n!\n";
  }
  return c + fmt::format("router isis DIAG\n net 49.0001.0000.0000.002{}.00\n is-type level-2-only\n"
                         " metric-style wide\n lsp-gen-interval 1\n!\n",
                         i + 1);
}

TEST_F(DiagnosticsRoad, ISISTreesAndLocalRepairEqualFrrs) {
  LANTIX_E2E_REQUIRE({"isisd"});
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = LantixBinary();
  const std::string network = "diagisis" + std::to_string(getpid());
  const std::string collector_id = "diag-isis-" + std::to_string(getpid());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  TestDatabase db{admin_url, testutil::CreateTestDatabase(admin_url, "diagisis")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");
  store::Store& st = *os.st;
  auto home = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network + "-home", 65020, "core", "global", "isis", "1", "", "level-2", ""});
  ASSERT_TRUE(home) << home.error().message();
  ASSERT_EQ(RegisterCollector(ctx, st, collector_id, home->AreaID), "");

  Lab lab("diagisis");
  ASSERT_TRUE(lab.Reset());
  for (const char* n : {"col", "r1", "r2", "r3", "r4"}) ASSERT_TRUE(lab.AddNode(n));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(lab.AddAddress(fmt::format("r{}", i + 1), "lo", fmt::format("198.18.116.{}/32", i + 1)));
  }
  ASSERT_TRUE(lab.Link("col", "ul", "198.18.110.1/30", "r1", "ul", "198.18.110.2/30"));
  for (int i = 0; i < 4; ++i) {
    const int a = i + 1, b = (i + 1) % 4 + 1;
    ASSERT_TRUE(lab.Link(fmt::format("r{}", a), fmt::format("to-r{}", b), fmt::format("198.18.{}.1/30", 112 + i),
                         fmt::format("r{}", b), fmt::format("to-r{}", a), fmt::format("198.18.{}.2/30", 112 + i)));
  }
  ASSERT_TRUE(lab.StartGREEndpoint("r1", "isis-llc", "lxisis", "198.18.110.2", "198.18.110.1", {"198.18.111.2/30"}, 1400));
  ASSERT_TRUE(lab.StartFrr("r1", {{"isisd", Isisd(0, {"lxisis", "to-r2", "to-r4"})}}));
  ASSERT_TRUE(lab.StartFrr("r2", {{"isisd", Isisd(1, {"to-r1", "to-r3"})}}));
  ASSERT_TRUE(lab.StartFrr("r3", {{"isisd", Isisd(2, {"to-r2", "to-r4"})}}));
  ASSERT_TRUE(lab.StartFrr("r4", {{"isisd", Isisd(3, {"to-r3", "to-r1"})}}));
  // Converged when r3 routes to r1's loopback over both of its neighbours.
  ASSERT_TRUE(WaitUntil([&] {
    auto r = lab.VtyshJSON("r3", "show ip route 198.18.116.1/32 json");
    return r && r->contains("198.18.116.1/32") && (*r)["198.18.116.1/32"][0]["nexthops"].size() == 2;
  }, 60s)) << lab.Vtysh("r3", {"show isis neighbor"}).output;

  auto server_yaml = lab.WriteServerConfig(db.url, nats_url);
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto engine = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(engine) << engine.error().message();
  StartAPI(lab, st, db.url, nats_url);
  if (HasFatalFailure()) return;
  auto relay = lab.RelayToNode("col", nats_url);
  ASSERT_TRUE(relay) << relay.error().message();
  const std::string collector_file = fmt::format(
      "collector:\n  id: {}\n  network: {}\n  autonomous_system: 65020\n  routing_domain: core\n"
      "  protocol_instance:\n    protocol: isis\n    process_id: 1\n"
      "isis:\n  net: 49.0001.1921.6818.0200.00\n  level: level-2\n  interface:\n    name: lxisis\n"
      "    ip: 198.18.111.1/30\n    hello_interval: 1\n    hold_multiplier: 3\n"
      "gre:\n  manage: false\n  local: 198.18.110.1\n  remote: 198.18.110.2\n"
      "nats:\n  url: nats://127.0.0.1:{}\nlogging:\n  level: info\n  format: json\n",
      collector_id, network, (*relay)->port());
  auto collector_yaml = lab.WriteFile("collector.yaml", collector_file);
  ASSERT_TRUE(collector_yaml) << collector_yaml.error().message();
  auto col = lab.StartLantix("col", "collector", {"collector", "-c", *collector_yaml});
  ASSERT_TRUE(col) << col.error().message();
  auto logs = [&] {
    return "engine:\n" + (*engine)->Stderr().substr(0, 8000) + "\ncollector:\n" + (*col)->Stderr().substr(0, 6000);
  };

  // The ring as stored: four routers by host name and four up links among them.
  std::map<std::string, std::string> device_of;  // host name -> device ID
  std::string area_id;
  ASSERT_TRUE(WaitUntil([&] {
    auto rows = os.st->Query(ctx,
                             "SELECT d.hostname, d.id::text, m.area_id::text FROM device d "
                             "JOIN device_area_membership m ON m.device_id = d.id "
                             "WHERE d.hostname IN ('r1', 'r2', 'r3', 'r4')",
                             {});
    if (!rows) return false;
    device_of.clear();
    for (auto r : *rows) {
      std::string host, id, area;
      if (!r.Scan(host, id, area)) return false;
      device_of[host] = id;
      area_id = area;
    }
    if (device_of.size() != 4) return false;
    auto links = st.ListLinksByArea(ctx, area_id);
    if (!links) return false;
    int ring = 0;
    for (const auto& l : *links) {
      bool inner = false;
      for (const auto& [_, id] : device_of) inner = inner || id == l.SourceDeviceID;
      for (const auto& [_, id] : device_of) ring += inner && id == l.DestDeviceID && l.State == "up";
    }
    return ring == 4;
  }, 60s)) << logs();

  // Each tree against frr's IS-IS routes to the loopbacks, less the loopback's metric.
  for (int i = 0; i < 4; ++i) {
    const std::string me = fmt::format("r{}", i + 1);
    SCOPED_TRACE(me);
    auto tree = Get("/topology/spf-tree", "root=" + device_of[me] + "&area_id=" + area_id);
    std::map<std::string, std::pair<int64_t, int>> got;  // device ID -> cost, ecmp
    std::vector<const nlohmann::json*> todo{&tree["root"]};
    while (!todo.empty()) {
      const auto* n = todo.back();
      todo.pop_back();
      got[(*n)["device_id"]] = {(*n)["cost"].get<int64_t>(), n->value("ecmp_count", 1)};
      if (n->contains("children")) {
        for (const auto& c : (*n)["children"]) todo.push_back(&c);
      }
    }
    // frr's routes follow its LSPs after an SPF run of its own: read until they agree.
    auto differs = [&]() -> std::string {
      std::string out;
      for (int j = 0; j < 4; ++j) {
        if (j == i) continue;
        const std::string other = fmt::format("r{}", j + 1), lo = fmt::format("198.18.116.{}/32", j + 1);
        auto route = lab.VtyshJSON(me, "show ip route " + lo + " json");
        if (!route || !route->contains(lo) || !(*route)[lo].is_array() || (*route)[lo].empty()) {
          out += lo + " not in frr's routes\n";
          continue;
        }
        const auto& r = (*route)[lo][0];
        if (r.value("protocol", "") != "isis") {
          out += lo + " not an isis route: " + r.dump() + "\n";
          continue;
        }
        auto stubs = st.ListStubNetworksByDevice(ctx, device_of[other]);
        int64_t stub = -1;
        for (const auto& s : stubs ? *stubs : std::vector<store::StubNetwork>{}) {
          if (s.Network == lo) stub = s.Cost;
        }
        if (stub < 0) {
          out += lo + " has no stored stub network\n";
          continue;
        }
        if (!got.count(device_of[other])) {
          out += other + " not in the tree " + tree.dump() + "\n";
          continue;
        }
        const std::pair<int64_t, int> want{r.value("metric", int64_t{0}) - stub,
                                           static_cast<int>(r.value("nexthops", nlohmann::json::array()).size())};
        if (got[device_of[other]] != want) {
          out += fmt::format("{}: tree cost {} ecmp {}, frr {}\n", other, got[device_of[other]].first,
                             got[device_of[other]].second, r.dump());
        }
      }
      return out;
    };
    std::string last;
    EXPECT_TRUE(WaitUntil([&] { return (last = differs()).empty(); }, 60s)) << last;
  }

  // r1 -> r2 with the r1-r2 link failed: round the ring over r4 and r3. In a ring of
  // equal metrics no neighbour is loop-free (r4 reaches r2 at 20, no less than its 10
  // to r1 plus r1's 10 to r2), so there is no alternate (computed by hand: isisd 8.4
  // prints no backup routes for this ring).
  std::string l12;
  {
    auto links = st.ListLinksByArea(ctx, area_id);
    ASSERT_TRUE(links);
    for (const auto& l : *links) {
      if (std::minmax(l.SourceDeviceID, l.DestDeviceID) == std::minmax(device_of["r1"], device_of["r2"])) l12 = l.ID;
    }
  }
  ASSERT_FALSE(l12.empty());
  auto repair = Get("/topology/local-repair", "area_id=" + area_id + "&source=" + device_of["r1"] +
                                                              "&destination=" + device_of["r2"] +
                                                              "&failed_link_id=" + l12);
  EXPECT_EQ(repair["repair"]["status"], "computed") << repair;
  EXPECT_EQ(repair["repair"]["nodes"],
            (nlohmann::json{device_of["r1"], device_of["r4"], device_of["r3"], device_of["r2"]}))
      << repair;
  EXPECT_EQ(repair["repair"]["lfa_neighbors"], nlohmann::json::array()) << repair;
  EXPECT_EQ(repair["sid_resolution"], "unresolved") << repair;  // isisd 8.4 advertises no SRv6 SIDs

  ASSERT_TRUE(lab.Vtysh("r1", {"configure terminal", "interface to-r2", "shutdown"}).ok());
  nlohmann::json after;
  ASSERT_TRUE(WaitUntil([&] {
    auto r = lab.VtyshJSON("r1", "show ip route 198.18.116.2/32 json");
    if (!r || !r->contains("198.18.116.2/32")) return false;
    after = (*r)["198.18.116.2/32"][0];
    return after["nexthops"].size() == 1 && after["nexthops"][0].value("interfaceName", "") == "to-r4";
  }, 60s)) << after;
  auto stubs = st.ListStubNetworksByDevice(ctx, device_of["r2"]);
  ASSERT_TRUE(stubs);
  int64_t stub = 0;
  for (const auto& s : *stubs) {
    if (s.Network == "198.18.116.2/32") stub = s.Cost;
  }
  EXPECT_EQ(repair["repair"]["cost"].get<int64_t>(), after["metric"].get<int64_t>() - stub) << after;

  EXPECT_TRUE((*engine)->Running()) << logs();
  EXPECT_TRUE((*col)->Running()) << logs();
  cancel();
}

}  // namespace
}  // namespace lantix::e2e
