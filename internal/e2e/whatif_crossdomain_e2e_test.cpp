// A simulated path across two routing domains, against frr itself. Domain A (AS
// 65010, OSPF instance of routing domain "core") is a square a1-a2-a3-a4, domain B (AS
// 65020, routing domain "edge") a triangle b1-b2-b3; two eBGP sessions join them,
// a1-b1 and a4-b2. Each border router announces its own domain's loopbacks,
// redistributes what it learns into its OSPF (so a router leaves by its nearest
// border) and exports its post-policy Adj-RIB-In with `bgpd -M bmp` to one `lantix
// bmp-server`. One `lantix collector` sees each domain; `lantix engine` and `lantix
// api` run as processes on a fresh database and a real nats-server.
//
// POST /simulation/path from a3 to b3 over HTTP must take the cross-domain road
// ("multi-domain"), and its stitched forward and reverse paths, router by router,
// must be the path frr forwards on: unchanged without mutations (as the live GET
// /topology/path), and after each change (a cost change inside A, a link failure
// inside B, each moving a domain's exit) once the same change is made in frr.
//
//   a1 -10- a2 -10- a3 -10- a4 -15- a1                         (domain A, area 0)
//   b1 -10- b2 -10- b3 -25- b1                                 (domain B, area 0)
//   a1 198.18.86.1/30 == eBGP == 198.18.86.2/30 b1
//   a4 198.18.86.5/30 == eBGP == 198.18.86.6/30 b2
//   loopbacks 198.18.87.N (aN), 198.18.88.N (bN); collectors on a3 and b3;
//   bmp-server in node "bmp" (198.18.81.0/28), linked to each border router
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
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
constexpr Edge kEdgesA[] = {{"a1", "a2", 10}, {"a2", "a3", 10}, {"a3", "a4", 10}, {"a4", "a1", 15}};
constexpr Edge kEdgesB[] = {{"b1", "b2", 10}, {"b2", "b3", 10}, {"b3", "b1", 25}};
const std::vector<std::string> kRoutersA{"a1", "a2", "a3", "a4"};
const std::vector<std::string> kRoutersB{"b1", "b2", "b3"};
struct Border {
  std::string router;
  int asn;
  std::string peer_ip;  // its eBGP peer
};
const Border kBorders[] = {
    {"a1", 65010, "198.18.86.2"}, {"b1", 65020, "198.18.86.1"}, {"a4", 65010, "198.18.86.6"}, {"b2", 65020, "198.18.86.5"}};
// The address of the k-th border router on its link to the bmp-server (a /30 each).
std::string BMPAddress(int k, bool with_mask = true) {
  return fmt::format("198.18.81.{}{}", k * 4 + 2, with_mask ? "/30" : "");
}

std::string Loopback(const std::string& r) { return fmt::format("198.18.{}.{}", r[0] == 'a' ? 87 : 88, r.substr(1)); }
std::string IfName(const std::string& to) { return "to-" + to; }

std::string Iface(const std::string& dev, int cost) {
  return fmt::format(
      "interface {}\n ip ospf area 0.0.0.0\n ip ospf network point-to-point\n ip ospf cost {}\n"
      " ip ospf hello-interval 1\n ip ospf dead-interval 4\n!\n",
      dev, cost);
}

// A border router: its own domain's loopbacks announced to the far AS, what it learns
// redistributed into its OSPF, its received paths exported over BMP (connected later).
std::string BorderBGP(const std::string& r, int asn, const std::string& peer_ip, int peer_as,
                      const std::vector<std::string>& own) {
  std::string nets;
  for (const auto& o : own) nets += "  network " + Loopback(o) + "/32\n";
  return fmt::format(
      "hostname {0}\nrouter bgp {1}\n bgp router-id {2}\n no bgp ebgp-requires-policy\n no bgp network import-check\n"
      " neighbor {3} remote-as {4}\n neighbor {3} timers 3 9\n neighbor {3} timers connect 1\n"
      " address-family ipv4 unicast\n{5} exit-address-family\n"
      " bmp targets lab\n  bmp monitor ipv4 unicast post-policy\n  bmp stats interval 1000\n exit\n",
      r, asn, Loopback(r), peer_ip, peer_as, nets);
}

Status BuildLab(Lab& lab) {
  if (auto st = lab.Reset(); !st) return st;
  for (const auto& rs : {kRoutersA, kRoutersB})
    for (const auto& r : rs)
      if (auto st = lab.AddNode(r); !st) return st;
  for (const char* n : {"cola", "colb", "bmp"})
    if (auto st = lab.AddNode(n); !st) return st;
  std::map<std::string, std::string> conf;
  int net = 0;
  for (const auto& e : kEdgesA) {
    if (auto st = lab.Link(e.a, IfName(e.b), fmt::format("198.18.85.{}/30", net * 4 + 1), e.b, IfName(e.a),
                           fmt::format("198.18.85.{}/30", net * 4 + 2));
        !st)
      return st;
    ++net;
    conf[e.a] += Iface(IfName(e.b), e.cost);
    conf[e.b] += Iface(IfName(e.a), e.cost);
  }
  net = 0;
  for (const auto& e : kEdgesB) {
    if (auto st = lab.Link(e.a, IfName(e.b), fmt::format("198.18.84.{}/30", net * 4 + 1), e.b, IfName(e.a),
                           fmt::format("198.18.84.{}/30", net * 4 + 2));
        !st)
      return st;
    ++net;
    conf[e.a] += Iface(IfName(e.b), e.cost);
    conf[e.b] += Iface(IfName(e.a), e.cost);
  }
  // The eBGP link and the BMP links carry no OSPF.
  if (auto st = lab.Link("a1", "to-b1", "198.18.86.1/30", "b1", "to-a1", "198.18.86.2/30"); !st) return st;
  if (auto st = lab.Link("a4", "to-b2", "198.18.86.5/30", "b2", "to-a4", "198.18.86.6/30"); !st) return st;
  int bmp_net = 0;
  for (const auto& b : kBorders) {
    if (auto st = lab.Link("bmp", "to-" + b.router, fmt::format("198.18.81.{}/30", bmp_net * 4 + 1), b.router,
                           "to-bmp", BMPAddress(bmp_net));
        !st)
      return st;
    ++bmp_net;
  }
  struct Col {
    const char *node, *router, *ul_c, *ul_r, *tun_c, *tun_r;
  };
  for (const Col& c : {Col{"cola", "a3", "198.18.83.1", "198.18.83.2", "198.18.82.1", "198.18.82.2"},
                       Col{"colb", "b3", "198.18.83.5", "198.18.83.6", "198.18.82.5", "198.18.82.6"}}) {
    if (auto st = lab.Link(c.node, "ul", std::string(c.ul_c) + "/30", c.router, "ul", std::string(c.ul_r) + "/30"); !st)
      return st;
    if (auto p = lab.StartGREEndpoint(c.node, "ip", kTunnelDev, c.ul_c, c.ul_r, {std::string(c.tun_c) + "/30"}); !p)
      return Fail(p.error());
    if (auto p = lab.StartGREEndpoint(c.router, "ip", kTunnelDev, c.ul_r, c.ul_c, {std::string(c.tun_r) + "/30"}); !p)
      return Fail(p.error());
    conf[c.router] += Iface(kTunnelDev, 10);
  }
  for (const auto& rs : {kRoutersA, kRoutersB}) {
    for (const auto& r : rs) {
      if (auto st = lab.AddAddress(r, "lo", Loopback(r) + "/32"); !st) return st;
      const Border* border = nullptr;
      for (const auto& b : kBorders)
        if (b.router == r) border = &b;
      std::map<std::string, std::string> daemons{
          {"ospfd", fmt::format("hostname {}\n!\ninterface lo\n ip ospf area 0.0.0.0\n!\n{}router ospf\n"
                                " ospf router-id {}\n timers throttle spf 0 50 200\n{}!\n",
                                r, conf[r], Loopback(r), border ? " redistribute bgp\n" : "")}};
      if (border != nullptr)
        daemons["bgpd"] = BorderBGP(r, border->asn, border->peer_ip, border->asn == 65010 ? 65020 : 65010,
                                    border->asn == 65010 ? kRoutersA : kRoutersB);
      if (auto st = lab.StartFrr(r, daemons); !st) return st;
    }
  }
  return Ok();
}

// The routers frr forwards on from `from` to the loopback of `to`, read from each
// router's selected route and its next hop's interface ("to-<router>"); empty when a
// router on the way has no route or the walk does not end at `to`.
std::vector<std::string> FrrWalk(Lab& lab, const std::string& from, const std::string& to, std::string* why) {
  std::vector<std::string> out{from};
  const std::string prefix = Loopback(to) + "/32";
  std::string here = from;
  while (here != to) {
    if (out.size() > 10) {
      *why = "no end after 10 routers";
      return {};
    }
    auto j = lab.VtyshJSON(here, "show ip route " + prefix + " json");
    if (!j || !j->contains(prefix)) {
      *why = here + " has no route to " + prefix;
      return {};
    }
    std::set<std::string> next;
    for (const auto& route : (*j)[prefix]) {
      if (!route.value("selected", false)) continue;
      for (const auto& nh : route.value("nexthops", json::array())) {
        const std::string dev = nh.value("interfaceName", "");
        if (nh.value("active", false) && dev.starts_with("to-")) next.insert(dev.substr(3));
      }
    }
    if (next.size() != 1) {
      *why = here + ": " + (*j)[prefix].dump();
      return {};
    }
    here = *next.begin();
    out.push_back(here);
  }
  return out;
}

// The OSPF cost from `from` to the loopback of `to` in frr's own table, less the
// loopback's stub cost as the engine stored it (-1 when frr has no route).
int64_t OSPFCost(Lab& lab, const std::string& from, const std::string& to, const std::map<std::string, int64_t>& stub) {
  auto j = lab.VtyshJSON(from, "show ip ospf route json");
  if (!j) return -1;
  auto it = j->find(Loopback(to) + "/32");
  if (it == j->end() || !stub.contains(to)) return -1;
  return it->value("cost", int64_t{-1}) - stub.at(to);
}

TEST(WhatifCrossDomainLab, StitchedPathFollowsFrrBeforeAndAfterEachChange) {
  LANTIX_E2E_REQUIRE({"bgpd"});
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = LantixBinary();
  const std::string network = "xd" + std::to_string(getpid());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  TestDatabase road{admin_url, testutil::CreateTestDatabase(admin_url, "whatifxd")};
  ASSERT_FALSE(road.url.empty());
  OpenStore opened;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, road.url, opened), "");
  store::postgres::Store* st = opened.st.get();

  // Two hierarchies that share neither a routing domain nor a protocol instance.
  struct Domain {
    const char* col;
    uint32_t asn;
    const char* domain;
    const char* col_rid;
    const char *tun, *peer, *ul, *ul_r;
  };
  const Domain domains[] = {
      {"cola", 65010, "core", "198.18.87.101", "198.18.82.1", "198.18.82.2", "198.18.83.1", "198.18.83.2"},
      {"colb", 65020, "edge", "198.18.88.101", "198.18.82.5", "198.18.82.6", "198.18.83.5", "198.18.83.6"}};
  std::vector<store::ResolvedHierarchy> homes;
  for (const auto& d : domains) {
    auto home = st->EnsureHierarchy(ctx, store::HierarchySpec{network, d.asn, d.domain, "global", "ospfv2", "1", "",
                                                              "0.0.0.0", ""});
    ASSERT_TRUE(home) << home.error().message();
    ASSERT_EQ(RegisterCollector(ctx, *st, network + "-" + d.col, home->AreaID), "");
    homes.push_back(*home);
  }
  ASSERT_NE(homes[0].ProtocolInstanceID, homes[1].ProtocolInstanceID);
  ASSERT_NE(homes[0].RoutingDomainID, homes[1].RoutingDomainID);

  Lab lab("wxdom");
  auto built = BuildLab(lab);
  ASSERT_TRUE(built) << built.error().message();

  auto server_yaml = lab.WriteServerConfig(road.url, nats_url);
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto engine = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(engine) << engine.error().message();
  const std::string secret = "crossdomain-signing-key-32bytes!";
  const int api_port = FreeTCPPort();
  ASSERT_GT(api_port, 0);
  auto api = lab.StartAPI(road.url, nats_url, api_port, secret);
  ASSERT_TRUE(api) << api.error().message();

  std::vector<Process*> collectors;
  for (const auto& d : domains) {
    auto relay = lab.RelayToNode(d.col, nats_url);
    ASSERT_TRUE(relay) << relay.error().message();
    CollectorFileOptions co;
    co.id = network + "-" + d.col;
    co.network = network;
    co.nats_url = "nats://127.0.0.1:" + std::to_string((*relay)->port());
    co.log_level = "info";
    co.router_id = d.col_rid;
    co.tunnel_ip = d.tun;
    co.peer_ip = d.peer;
    co.underlay_local = d.ul;
    co.underlay_remote = d.ul_r;
    std::string yaml = OSPFv2CollectorFile(co);
    const std::string home_text = "autonomous_system: 65010\n  routing_domain: core\n";
    auto at = yaml.find(home_text);
    ASSERT_NE(at, std::string::npos) << yaml;
    yaml.replace(at, home_text.size(),
                 fmt::format("autonomous_system: {}\n  routing_domain: {}\n", d.asn, d.domain));
    auto file = lab.WriteFile(fmt::format("collector-{}.yaml", d.col), yaml);
    ASSERT_TRUE(file);
    auto col = lab.StartLantix(d.col, fmt::format("collector-{}", d.col), {"collector", "-c", *file});
    ASSERT_TRUE(col) << col.error().message();
    collectors.push_back(*col);
  }
  Process* srv = nullptr;
  auto logs = [&] {
    auto tail = [](const std::string& s) { return s.substr(s.size() > 5000 ? s.size() - 5000 : 0); };
    return "engine:\n" + tail((*engine)->Stderr()) + "\ncollector a:\n" + tail(collectors[0]->Stderr()) +
           "\ncollector b:\n" + tail(collectors[1]->Stderr()) + "\napi:\n" + tail((*api)->Stderr()) +
           (srv ? "\nbmp-server:\n" + tail(srv->Stderr()) : std::string());
  };

  // frr converged: every adjacency Full, the eBGP sessions up, and each end reaches
  // the far end's loopback across the border.
  std::map<std::string, int> neighbors;
  for (const auto& es : {std::vector<Edge>(std::begin(kEdgesA), std::end(kEdgesA)),
                         std::vector<Edge>(std::begin(kEdgesB), std::end(kEdgesB))})
    for (const auto& e : es) ++neighbors[e.a], ++neighbors[e.b];
  std::string why;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& [r, n] : neighbors)
      if (FullNeighbors(lab, r) < n) return false;
    // Each side leaves by its nearest border: a4 (10) before a1 (20), b2 before b1.
    return FrrWalk(lab, "a3", "b3", &why) == std::vector<std::string>{"a3", "a4", "b2", "b3"} &&
           FrrWalk(lab, "b3", "a3", &why) == std::vector<std::string>{"b3", "b2", "a4", "a3"};
  }, 90s)) << why << "\n" << lab.Vtysh("a1", {"show bgp ipv4 unicast summary", "show ip route"}).output;

  // The stored topology: both domains' routers and links.
  std::map<std::string, std::string> id_of, name_of;
  std::map<std::pair<std::string, std::string>, std::string> link_of;  // (a, b) as in the edge lists -> link ID
  std::map<std::string, int64_t> stub_cost;                            // router -> its loopback's stub cost
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& rs : {kRoutersA, kRoutersB})
      for (const auto& r : rs) {
        auto d = st->GetDeviceByRouterID(ctx, Loopback(r));
        if (!d) return false;
        id_of[r] = d->ID;
        name_of[d->ID] = r;
      }
    link_of.clear();
    for (const auto& home : homes) {
      auto links = st->ListLinksByArea(ctx, home.AreaID);
      if (!links) return false;
      for (const auto& l : *links) {
        if (l.State != "up") continue;
        auto s = name_of.find(l.SourceDeviceID), t = name_of.find(l.DestDeviceID);
        if (s == name_of.end() || t == name_of.end()) continue;
        for (const auto& es : {std::vector<Edge>(std::begin(kEdgesA), std::end(kEdgesA)),
                               std::vector<Edge>(std::begin(kEdgesB), std::end(kEdgesB))})
          for (const auto& e : es) {
            if (std::set<std::string>{s->second, t->second} == std::set<std::string>{e.a, e.b}) link_of[{e.a, e.b}] = l.ID;
          }
      }
      auto graph = st->GetTopologyGraph(ctx, home.AreaID);
      if (!graph) return false;
      for (const auto& sn : graph->StubNetworks)
        if (auto r = name_of.find(sn.DeviceID); r != name_of.end() && sn.Network == Loopback(r->second) + "/32")
          stub_cost[r->second] = sn.Cost;
    }
    return link_of.size() == std::size(kEdgesA) + std::size(kEdgesB) &&
           stub_cost.size() == kRoutersA.size() + kRoutersB.size();
  }, 90s)) << "links " << link_of.size() << "\n" << logs();

  // Every border router exports its received paths to the bmp-server.
  for (size_t k = 0; k < std::size(kBorders); ++k) {
    const Border& x = kBorders[k];
    const size_t home = x.asn == 65010 ? 0 : 1;
    store::BMPTarget target;
    target.Name = x.router;
    target.RouterIP = BMPAddress(static_cast<int>(k), false);
    target.ASID = homes[home].ASID;
    target.RoutingDomainID = homes[home].RoutingDomainID;
    target.DeviceID = id_of[x.router];
    target.RIBMode = "adj_rib_in_post";
    target.Enabled = true;
    target.HistoryMode = "off";
    target.MaxInitialDumpSeconds = 60;
    ASSERT_TRUE(st->CreateBMPTarget(ctx, target));
  }
  auto started = StartBMPServer(lab, {.node = "bmp", .db_url = road.url, .nats_url = nats_url,
                                      .allowed_cidrs = "198.18.81.0/28", .log_level = "info"});
  ASSERT_TRUE(started) << started.error().message();
  srv = *started;
  for (size_t k = 0; k < std::size(kBorders); ++k)
    ASSERT_TRUE(lab.Vtysh(kBorders[k].router,
                          {"configure terminal", fmt::format("router bgp {}", kBorders[k].asn), "bmp targets lab",
                           fmt::format("bmp connect 198.18.81.{} port 11019 min-retry 100 max-retry 500", k * 4 + 1)})
                    .ok());

  store::AppUser user;
  user.Username = "xd-operator";
  user.Role = "operator";
  user.AuthSource = "oidc";
  user.IsActive = true;
  ASSERT_TRUE(st->CreateUser(ctx, user));
  auth::Config acfg;
  acfg.JWTSecret = secret;
  acfg.AccessTokenTTL = std::chrono::hours(1);
  auto token = auth::IssueAccessToken(acfg, user.ID, user.Username, user.Role);
  ASSERT_TRUE(token);
  auto post = [&](const json& body) {
    auto f = lab.WriteFile("body.json", body.dump());
    auto out = testutil::CommandOutput(fmt::format(
        "curl -s -S -X POST -H 'Content-Type: application/json' -b 'lantix_access={}' --data-binary @{} "
        "http://127.0.0.1:{}/api/v1/simulation/path",
        *token, *f, api_port));
    return json::parse(out, nullptr, false);
  };
  auto named = [&](const json& hops) {
    std::vector<std::string> out;
    for (const auto& h : hops) {
      const std::string id = h.value("device_id", "");
      out.push_back(name_of.contains(id) ? name_of[id] : "?" + id);
    }
    return out;
  };
  const json scope = json::array({homes[0].AreaID, homes[1].AreaID});
  auto simulate = [&](const json& mutations) {
    return post({{"area_ids", scope}, {"source_id", id_of["a3"]}, {"dest_id", id_of["b3"]}, {"mutations", mutations}});
  };
  auto sides = [&](const json& r, const char* key) {
    return r.is_object() && r.contains(key) && r[key].is_object() ? named(r[key].value("hops", json::array()))
                                                                 : std::vector<std::string>{};
  };
  auto show = [](const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, " ")); };

  // Without mutations the stitched paths are frr's live ones, once the engine holds
  // every border's sessions and best paths.
  const std::vector<std::string> live_fwd = FrrWalk(lab, "a3", "b3", &why), live_rev = FrrWalk(lab, "b3", "a3", &why);
  ASSERT_EQ(show(live_fwd), "a3 a4 b2 b3");
  ASSERT_EQ(show(live_rev), "b3 b2 a4 a3");
  json answer;
  const bool stitched = WaitUntil([&] {
    answer = simulate(json::array());
    return answer.is_object() && answer.value("path_kind", "") == "multi-domain" &&
           sides(answer, "forward_path") == live_fwd && sides(answer, "reverse_path") == live_rev;
  }, 90s);
  ASSERT_TRUE(stitched) << answer.dump() << "\n" << logs();
  // The eBGP hop: the first router of domain B carries the transition from AS 65010.
  const auto& fwd_hops = answer["forward_path"]["hops"];
  ASSERT_EQ(fwd_hops.size(), 4u);
  ASSERT_TRUE(fwd_hops[2].contains("ebgp_hop")) << fwd_hops.dump();
  EXPECT_EQ(fwd_hops[2]["ebgp_hop"].value("local_as", 0), 65010);
  EXPECT_EQ(fwd_hops[2]["ebgp_hop"].value("peer_as", 0), 65020);
  // Each domain segment costs what frr's OSPF pays inside that domain, border to end.
  auto segment_costs = [](const json& r) {
    std::vector<std::pair<int64_t, int64_t>> out;
    if (!r.is_object() || !r.contains("forward_path") || !r["forward_path"].is_object()) return out;
    for (const auto& d : r["forward_path"].value("domain_segments", json::array()))
      out.emplace_back(d.value("asn", int64_t{0}), d.value("segment_cost", int64_t{-1}));
    return out;
  };
  // frr's costs along a path of router names: from the source to the last router of
  // domain A, from the first router of domain B to the destination.
  auto frr_costs = [&](const std::vector<std::string>& path) {
    std::string exit, entry;
    for (const auto& r : path)
      if (r[0] == 'a') exit = r;
      else if (entry.empty()) entry = r;
    if (exit.empty() || entry.empty()) return std::vector<std::pair<int64_t, int64_t>>{};
    return std::vector<std::pair<int64_t, int64_t>>{
        {65010, exit == path.front() ? 0 : OSPFCost(lab, path.front(), exit, stub_cost)},
        {65020, entry == path.back() ? 0 : OSPFCost(lab, entry, path.back(), stub_cost)}};
  };
  EXPECT_EQ(segment_costs(answer), frr_costs(live_fwd));
  EXPECT_EQ(segment_costs(answer), (std::vector<std::pair<int64_t, int64_t>>{{65010, 10}, {65020, 10}}));
  // The system's own live path between the two (GET /topology/path) takes the same routers.
  const json live = json::parse(testutil::CommandOutput(fmt::format(
                                    "curl -s -S -b 'lantix_access={}' "
                                    "'http://127.0.0.1:{}/api/v1/topology/path?area_ids={},{}&source={}&destination={}'",
                                    *token, api_port, homes[0].AreaID, homes[1].AreaID, id_of["a3"], id_of["b3"])),
                                nullptr, false);
  EXPECT_EQ(live.value("path_kind", ""), "multi-domain") << live.dump();
  EXPECT_EQ(sides(live, "forward_path"), live_fwd) << live.dump();
  EXPECT_EQ(sides(live, "reverse_path"), live_rev) << live.dump();
  EXPECT_EQ(answer["domain_info"]["source"].value("asn", 0), 65010);
  EXPECT_EQ(answer["domain_info"]["destination"].value("asn", 0), 65020);

  auto cost_cmd = [&](const std::string& node, const std::string& to, int cost) {
    ASSERT_TRUE(lab.Vtysh(node, {"configure terminal", "interface " + IfName(to), fmt::format("ip ospf cost {}", cost)}).ok());
  };
  struct Step {
    std::string what;
    json mutation;
    std::function<void()> apply, restore;
    std::string fwd, rev;  // the paths expected after the change (frr must agree)
  };
  std::vector<Step> steps{
      // a3 now reaches a1 (20) cheaper than a4 (30): AS 65010 leaves by a1; the way
      // back still enters at a4 and takes the dearer direct link.
      {"cost a3-a4 raised to 30 at both ends (inside AS 65010)",
       {{"type", "cost_change"}, {"link_id", link_of[{"a3", "a4"}]}, {"new_cost_forward", 30}, {"new_cost_reverse", 30}},
       [&] { cost_cmd("a3", "a4", 30), cost_cmd("a4", "a3", 30); },
       [&] { cost_cmd("a3", "a4", 10), cost_cmd("a4", "a3", 10); },
       "a3 a2 a1 b1 b2 b3",
       "b3 b2 a4 a3"},
      // b3 now reaches only b1 directly: AS 65020 leaves by b1, and traffic entering
      // at b2 goes round by b1.
      {"link b2-b3 down (inside AS 65020)",
       {{"type", "link_failure"}, {"link_id", link_of[{"b2", "b3"}]}},
       [&] { ASSERT_TRUE(lab.IP("b2", {"link", "set", "to-b3", "down"})); },
       [&] { ASSERT_TRUE(lab.IP("b2", {"link", "set", "to-b3", "up"})); },
       "a3 a4 b2 b1 b3",
       "b3 b1 a1 a2 a3"},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The stored topology is the first one again (after the previous step was undone).
    ASSERT_TRUE(WaitUntil([&] {
      auto r = simulate(json::array());
      return sides(r, "forward_path") == live_fwd && sides(r, "reverse_path") == live_rev;
    }, 60s)) << logs();
    const json predicted = simulate(json::array({step.mutation}));
    ASSERT_TRUE(predicted.is_object()) << predicted.dump();
    EXPECT_EQ(predicted.value("path_kind", ""), "multi-domain") << predicted.dump();
    const auto sim_fwd = sides(predicted, "forward_path"), sim_rev = sides(predicted, "reverse_path");
    EXPECT_EQ(show(sim_fwd), step.fwd) << predicted.dump();
    EXPECT_EQ(show(sim_rev), step.rev) << predicted.dump();
    EXPECT_NE(sim_fwd, live_fwd);

    // The same change in frr: its forwarding, router by router, is the simulated path.
    step.apply();
    std::vector<std::string> frr_fwd, frr_rev;
    const bool agreed = WaitUntil([&] {
      frr_fwd = FrrWalk(lab, "a3", "b3", &why);
      frr_rev = FrrWalk(lab, "b3", "a3", &why);
      return frr_fwd == sim_fwd && frr_rev == sim_rev && frr_costs(frr_fwd) == segment_costs(predicted);
    }, 30s);
    EXPECT_TRUE(agreed) << "frr forward " << show(frr_fwd) << ", reverse " << show(frr_rev) << "; " << why;
    EXPECT_EQ(segment_costs(predicted), frr_costs(frr_fwd));
    step.restore();
    ASSERT_TRUE(WaitUntil([&] {
      return FrrWalk(lab, "a3", "b3", &why) == live_fwd && FrrWalk(lab, "b3", "a3", &why) == live_rev;
    }, 30s)) << "frr did not return to its first paths: " << why;
  }
  EXPECT_TRUE((*engine)->Running()) << logs();
  EXPECT_TRUE(srv->Running()) << logs();
  cancel();
}

}  // namespace
}  // namespace lantix::e2e
