// A hot-potato exit move predicted by an evaluation, then made in frr. Six frr routers
// in an OSPF ring with a chord (area 0); r1 and r5 are border routers, each with an
// eBGP announcer behind it (e1 in AS 65201, e5 in AS 65202) announcing the same
// prefixes, and an iBGP session with next-hop-self to the inner router r3, which
// exports its post-policy Adj-RIB-In with `bgpd -M bmp` to `lantix bmp-server`. One
// `lantix collector` is adjacent to r3; `lantix engine` and `lantix api` run as
// processes. The paths tie up to the IGP cost, so r3 leaves by its nearest exit: r1
// (30) before r1-r2 costs 20, r5 (35) after. The evaluation of that cost change over
// HTTP must name the move, its prefix count and both IGP costs; made in frr, r3's best
// next hops must move exactly so.
//
//   r1 -10- r2 -20- r3 -10- r4 -30- r5 -10- r6 -20- r1,  chord r2 -15- r5  (area 0)
//   e1 198.18.94.1/30 -- 198.18.94.2/30 r1     e5 198.18.94.5/30 -- 198.18.94.6/30 r5
//   loopbacks 198.18.90.N/32; collector 198.18.90.101 and bmp-server on cola (r3's ul)
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <thread>

#include "internal/auth/tokens.h"
#include "internal/e2e/bmp_support.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/e2e/ospfv2_lab.h"
#include "internal/logging/logging.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

using json = nlohmann::json;

struct Edge {
  const char *a, *b;
  int cost;
};
constexpr Edge kEdges[] = {{"r1", "r2", 10}, {"r2", "r3", 20}, {"r3", "r4", 10}, {"r4", "r5", 30},
                           {"r5", "r6", 10}, {"r6", "r1", 20}, {"r2", "r5", 15}};
const std::vector<std::string> kRouters{"r1", "r2", "r3", "r4", "r5", "r6"};
const std::vector<std::string> kPrefixes{"10.96.1.0/24", "10.96.2.0/24", "10.96.3.0/24"};

std::string Loopback(const std::string& r) { return "198.18.90." + r.substr(1); }
std::string IfName(const std::string& to) { return "to-" + to; }

std::string Iface(const std::string& dev, int cost) {
  return fmt::format(
      "interface {}\n ip ospf area 0.0.0.0\n ip ospf network point-to-point\n ip ospf cost {}\n"
      " ip ospf hello-interval 1\n ip ospf dead-interval 4\n!\n",
      dev, cost);
}

std::string BorderBGP(const std::string& r, const std::string& ext_ip, int ext_as) {
  return fmt::format(
      "hostname {0}\nrouter bgp 65010\n bgp router-id {1}\n no bgp ebgp-requires-policy\n"
      " neighbor 198.18.90.3 remote-as 65010\n neighbor 198.18.90.3 update-source lo\n"
      " neighbor 198.18.90.3 timers 3 9\n neighbor 198.18.90.3 timers connect 1\n"
      " neighbor {2} remote-as {3}\n neighbor {2} timers 3 9\n neighbor {2} timers connect 1\n"
      " address-family ipv4 unicast\n  neighbor 198.18.90.3 next-hop-self\n exit-address-family\n",
      r, Loopback(r), ext_ip, ext_as);
}

std::string Announcer(const std::string& name, int asn, const std::string& rid, const std::string& border_ip) {
  std::string nets;
  for (const auto& p : kPrefixes) nets += "  network " + p + "\n";
  return fmt::format(
      "hostname {0}\nrouter bgp {1}\n bgp router-id {2}\n no bgp ebgp-requires-policy\n no bgp network "
      "import-check\n neighbor {3} remote-as 65010\n neighbor {3} timers 3 9\n neighbor {3} timers connect 1\n"
      " address-family ipv4 unicast\n{4} exit-address-family\n",
      name, asn, rid, border_ip, nets);
}

std::string InnerBGP() {
  std::string s = "hostname r3\nrouter bgp 65010\n bgp router-id 198.18.90.3\n";
  for (const char* b : {"198.18.90.1", "198.18.90.5"})
    s += fmt::format(
        " neighbor {0} remote-as 65010\n neighbor {0} update-source lo\n neighbor {0} timers 3 9\n"
        " neighbor {0} timers connect 1\n",
        b);
  s += " bmp targets lab\n  bmp monitor ipv4 unicast post-policy\n  bmp stats interval 1000\n exit\n";
  return s;
}

Status BuildLab(Lab& lab) {
  if (auto st = lab.Reset(); !st) return st;
  for (const char* n : {"r1", "r2", "r3", "r4", "r5", "r6", "cola", "e1", "e5"})
    if (auto st = lab.AddNode(n); !st) return st;
  std::map<std::string, std::string> conf;
  int net = 0;
  for (const auto& e : kEdges) {
    const std::string ip_a = fmt::format("198.18.91.{}/30", net * 4 + 1), ip_b = fmt::format("198.18.91.{}/30", net * 4 + 2);
    ++net;
    if (auto st = lab.Link(e.a, IfName(e.b), ip_a, e.b, IfName(e.a), ip_b); !st) return st;
    conf[e.a] += Iface(IfName(e.b), e.cost);
    conf[e.b] += Iface(IfName(e.a), e.cost);
  }
  if (auto st = lab.Link("cola", "ul", "198.18.92.1/30", "r3", "ul", "198.18.92.2/30"); !st) return st;
  if (auto p = lab.StartGREEndpoint("cola", "ip", kTunnelDev, "198.18.92.1", "198.18.92.2", {"198.18.93.1/30"}); !p)
    return Fail(p.error());
  if (auto p = lab.StartGREEndpoint("r3", "ip", kTunnelDev, "198.18.92.2", "198.18.92.1", {"198.18.93.2/30"}); !p)
    return Fail(p.error());
  conf["r3"] += Iface(kTunnelDev, 10);
  if (auto st = lab.Link("e1", "to-r1", "198.18.94.1/30", "r1", "to-e1", "198.18.94.2/30"); !st) return st;
  if (auto st = lab.Link("e5", "to-r5", "198.18.94.5/30", "r5", "to-e5", "198.18.94.6/30"); !st) return st;
  for (const auto& r : kRouters) {
    if (auto st = lab.AddAddress(r, "lo", Loopback(r) + "/32"); !st) return st;
    std::map<std::string, std::string> daemons{
        {"ospfd", fmt::format("hostname {}\n!\ninterface lo\n ip ospf area 0.0.0.0\n!\n{}router ospf\n"
                              " ospf router-id {}\n timers throttle spf 0 50 200\n!\n",
                              r, conf[r], Loopback(r))}};
    if (r == "r1") daemons["bgpd"] = BorderBGP(r, "198.18.94.1", 65201);
    if (r == "r5") daemons["bgpd"] = BorderBGP(r, "198.18.94.5", 65202);
    if (r == "r3") daemons["bgpd"] = InnerBGP();
    if (auto st = lab.StartFrr(r, daemons); !st) return st;
  }
  if (auto st = lab.StartFrr("e1", {{"bgpd", Announcer("e1", 65201, "198.18.97.21", "198.18.94.2")}}); !st) return st;
  if (auto st = lab.StartFrr("e5", {{"bgpd", Announcer("e5", 65202, "198.18.97.25", "198.18.94.6")}}); !st) return st;
  return Ok();
}

// r3's best next hop of each lab prefix, as frr selected it.
std::map<std::string, std::string> InnerBest(Lab& lab) {
  std::map<std::string, std::string> out;
  auto j = lab.VtyshJSON("r3", "show bgp ipv4 unicast json");
  if (!j || !j->contains("routes")) return out;
  for (const auto& [prefix, paths] : (*j)["routes"].items()) {
    for (const auto& p : paths) {
      const bool best = p.contains("bestpath") && (p["bestpath"].is_boolean() ? p["bestpath"].get<bool>()
                                                                             : p["bestpath"].value("overall", false));
      if (best && p.contains("nexthops") && !p["nexthops"].empty()) out[prefix] = p["nexthops"][0].value("ip", "");
    }
  }
  return out;
}

// r3's OSPF cost to a router's loopback (-1 when it has no route).
int64_t OSPFCost(Lab& lab, const std::string& to) {
  auto j = lab.VtyshJSON("r3", "show ip ospf route json");
  if (!j) return -1;
  auto it = j->find(Loopback(to) + "/32");
  return it == j->end() ? -1 : it->value("cost", int64_t{-1});
}

TEST(WhatifHotPotatoLab, CostChangeExitMoveEqualsFrr) {
  LANTIX_E2E_REQUIRE({"bgpd"});
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = LantixBinary();
  const std::string network = "hp" + std::to_string(getpid());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  TestDatabase road{admin_url, testutil::CreateTestDatabase(admin_url, "whatifhp")};
  ASSERT_FALSE(road.url.empty());
  OpenStore opened;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, road.url, opened), "");
  store::postgres::Store* st = opened.st.get();

  auto home = st->EnsureHierarchy(ctx, store::HierarchySpec{network, 65010, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();
  ASSERT_EQ(RegisterCollector(ctx, *st, network + "-cola", home->AreaID), "");

  Lab lab("whpot");
  auto built = BuildLab(lab);
  ASSERT_TRUE(built) << built.error().message();

  auto server_yaml = lab.WriteServerConfig(road.url, nats_url);
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto engine = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(engine) << engine.error().message();
  const std::string secret = "hotpotato-signing-key-32-bytes!!";
  const int api_port = FreeTCPPort();
  auto api = lab.StartAPI(road.url, nats_url, api_port, secret);
  ASSERT_TRUE(api) << api.error().message();

  auto relay = lab.RelayToNode("cola", nats_url);
  ASSERT_TRUE(relay) << relay.error().message();
  CollectorFileOptions co;
  co.id = network + "-cola";
  co.network = network;
  co.nats_url = "nats://127.0.0.1:" + std::to_string((*relay)->port());
  co.log_level = "info";
  co.router_id = "198.18.90.101";
  co.tunnel_ip = "198.18.93.1";
  co.peer_ip = "198.18.93.2";
  co.underlay_local = "198.18.92.1";
  co.underlay_remote = "198.18.92.2";
  auto file = lab.WriteFile("collector-cola.yaml", OSPFv2CollectorFile(co));
  ASSERT_TRUE(file);
  auto col = lab.StartLantix("cola", "collector-cola", {"collector", "-c", *file});
  ASSERT_TRUE(col) << col.error().message();
  Process* srv = nullptr;
  auto logs = [&] {
    auto tail = [](const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); };
    return "engine:\n" + tail((*engine)->Stderr()) + "\ncollector:\n" + tail((*col)->Stderr()) + "\napi:\n" +
           tail((*api)->Stderr()) + (srv ? "\nbmp-server:\n" + tail(srv->Stderr()) : std::string());
  };

  // frr converged: the ring is Full, r3 has both exits' paths, the nearest (r1) best,
  // and its OSPF costs to both exits are there and read the same twice running (Full
  // neighbours come before the route calculation that follows them).
  std::map<std::string, int> neighbors;
  for (const auto& e : kEdges) ++neighbors[e.a], ++neighbors[e.b];
  int64_t frr_r1_before = -1, frr_r5_before = -1;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& r : kRouters)
      if (FullNeighbors(lab, r) < neighbors[r]) return false;
    auto best = InnerBest(lab);
    for (const auto& p : kPrefixes)
      if (!best.contains(p) || best[p] != Loopback("r1")) return false;
    const int64_t r1 = OSPFCost(lab, "r1"), r5 = OSPFCost(lab, "r5");
    const bool settled = r1 >= 0 && r5 >= 0 && r1 == frr_r1_before && r5 == frr_r5_before;
    frr_r1_before = r1, frr_r5_before = r5;
    return settled;
  }, 90s)) << lab.Vtysh("r3", {"show ip ospf neighbor", "show ip ospf route", "show bgp ipv4 unicast"}).output;

  // The stored topology: every router and link, and the loopbacks' stub costs (frr's
  // route costs include them, the model's router-to-router costs do not).
  std::map<std::string, std::string> id_of, name_of;
  std::string pi, link_r1r2;
  std::map<std::string, int64_t> stub_cost;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& r : kRouters) {
      auto d = st->GetDeviceByRouterID(ctx, Loopback(r));
      if (!d) return false;
      id_of[r] = d->ID;
      name_of[d->ID] = r;
    }
    auto area = st->GetArea(ctx, home->AreaID);
    if (!area) return false;
    pi = area->ProtocolInstanceID;
    auto links = st->ListLinksByArea(ctx, home->AreaID);
    if (!links) return false;
    int up = 0;
    for (const auto& l : *links) {
      if (l.State != "up") continue;
      ++up;
      auto s = name_of.find(l.SourceDeviceID), t = name_of.find(l.DestDeviceID);
      if (s != name_of.end() && t != name_of.end() &&
          std::set<std::string>{s->second, t->second} == std::set<std::string>{"r1", "r2"})
        link_r1r2 = l.ID;
    }
    auto graph = st->GetTopologyGraph(ctx, home->AreaID);
    if (!graph) return false;
    for (const auto& sn : graph->StubNetworks)
      if (auto n = name_of.find(sn.DeviceID); n != name_of.end() && sn.Network == Loopback(n->second) + "/32")
        stub_cost[n->second] = sn.Cost;
    return up == static_cast<int>(std::size(kEdges)) + 1 && !link_r1r2.empty() && stub_cost.size() == kRouters.size();
  }, 90s)) << logs();

  // r3 exports its received paths to the bmp-server on cola.
  store::BMPTarget target;
  target.Name = "r3";
  target.RouterIP = "198.18.92.2";
  target.ASID = home->ASID;
  target.RoutingDomainID = home->RoutingDomainID;
  target.DeviceID = id_of["r3"];
  target.RIBMode = "adj_rib_in_post";
  target.Enabled = true;
  target.HistoryMode = "off";
  target.MaxInitialDumpSeconds = 60;
  ASSERT_TRUE(st->CreateBMPTarget(ctx, target));
  auto started = StartBMPServer(lab, {.node = "cola", .db_url = road.url, .nats_url = nats_url,
                                      .allowed_cidrs = "198.18.92.0/30", .log_level = "info"});
  ASSERT_TRUE(started) << started.error().message();
  srv = *started;
  ASSERT_TRUE(lab.Vtysh("r3", {"configure terminal", "router bgp 65010", "bmp targets lab",
                               "bmp connect 198.18.92.1 port 11019 min-retry 100 max-retry 500"})
                  .ok());

  store::AppUser user;
  user.Username = "hp-engineer";
  user.Role = "engineer";
  user.AuthSource = "oidc";
  user.IsActive = true;
  ASSERT_TRUE(st->CreateUser(ctx, user));
  auth::Config acfg;
  acfg.JWTSecret = secret;
  acfg.AccessTokenTTL = std::chrono::hours(1);
  auto token = auth::IssueAccessToken(acfg, user.ID, user.Username, user.Role);
  ASSERT_TRUE(token);
  auto post = [&](const std::string& path, const json& body) {
    auto f = lab.WriteFile("body.json", body.dump());
    auto out = testutil::CommandOutput(fmt::format(
        "curl -s -S -X POST -H 'Content-Type: application/json' -b 'lantix_access={}' --data-binary @{} "
        "http://127.0.0.1:{}/api/v1{}",
        *token, *f, api_port, path));
    return json::parse(out, nullptr, false);
  };

  // The prediction, asked until the stored best paths of r3 (with their exits) are in.
  const json mutation = {{"type", "cost_change"}, {"link_id", link_r1r2}, {"new_cost_forward", 20},
                         {"new_cost_reverse", 20}};
  json answer;
  const bool predicted = WaitUntil([&] {
    answer = post("/simulation/evaluate", {{"pi_id", pi}, {"mutations", json::array({mutation})}});
    return answer.is_object() && answer.contains("hot_potato_shifts") &&
           answer["hot_potato_shifts"].is_array() && !answer["hot_potato_shifts"].empty() &&
           answer["hot_potato_shifts"][0].value("prefix_count", 0) == static_cast<int>(kPrefixes.size());
  }, 60s);
  auto best_rows = [&] {
    std::string out;
    auto rows = st->Query(ctx,
                          "SELECT prefix::text || ' ' || device_id::text || ' ' || host(next_hop) || ' ' || "
                          "COALESCE(next_hop_device_id::text, '-') || ' ' || as_id::text FROM bgp_best_path",
                          store::postgres::Args());
    if (!rows) return rows.error().message();
    for (const auto& r : *rows) {
      std::string line;
      (void)r.Scan(line);
      out += line + "\n";
    }
    return out;
  };
  ASSERT_TRUE(predicted) << answer.dump() << "\nbest paths (AS " << home->ASID << "):\n" << best_rows() << logs();
  ASSERT_EQ(answer["hot_potato_shifts"].size(), 1u) << answer["hot_potato_shifts"].dump();
  const json& shift = answer["hot_potato_shifts"][0];
  auto named = [&](const json& id) { return name_of.contains(id) ? name_of[id] : id.get<std::string>(); };
  EXPECT_EQ(named(shift["device_id"]), "r3");
  EXPECT_EQ(named(shift["old_exit_device"]), "r1");
  EXPECT_EQ(named(shift["new_exit_device"]), "r5");
  // The model's costs are frr's route costs to the exits' loopbacks without their stubs.
  EXPECT_EQ(shift["old_igp_cost"].get<int64_t>(), frr_r1_before - stub_cost["r1"]);
  EXPECT_EQ(shift["old_igp_cost"].get<int64_t>(), 30);
  EXPECT_EQ(shift["new_igp_cost"].get<int64_t>(), 35);

  // The same change in frr: r3's best next hops move from r1 to r5, every prefix.
  for (const auto& [node, to] : {std::pair{"r1", "r2"}, std::pair{"r2", "r1"}})
    ASSERT_TRUE(lab.Vtysh(node, {"configure terminal", "interface " + IfName(to), "ip ospf cost 20"}).ok());
  std::map<std::string, std::string> after;
  const bool moved = WaitUntil([&] {
    after = InnerBest(lab);
    for (const auto& p : kPrefixes)
      if (!after.contains(p) || after[p] != Loopback(named(shift["new_exit_device"]))) return false;
    return true;
  }, 30s);
  EXPECT_TRUE(moved) << lab.Vtysh("r3", {"show bgp ipv4 unicast", "show ip ospf route"}).output;
  int64_t moved_count = 0;
  for (const auto& p : kPrefixes)
    if (after[p] == Loopback(named(shift["new_exit_device"]))) ++moved_count;
  EXPECT_EQ(shift["prefix_count"].get<int64_t>(), moved_count);
  // frr's IGP cost to the new exit is the predicted one, and its old exit is now dearer.
  EXPECT_EQ(OSPFCost(lab, "r5") - stub_cost["r5"], shift["new_igp_cost"].get<int64_t>());
  EXPECT_EQ(OSPFCost(lab, "r5"), frr_r5_before);
  EXPECT_GT(OSPFCost(lab, "r1") - stub_cost["r1"], shift["new_igp_cost"].get<int64_t>());
  EXPECT_TRUE((*engine)->Running()) << logs();
  EXPECT_TRUE(srv->Running()) << logs();
  cancel();
}

}  // namespace
}  // namespace lantix::e2e
