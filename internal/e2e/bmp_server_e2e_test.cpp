// `lantix bmp-server` as a process between real exporters and the real bus and
// database: frr's bgpd (BMP module) and gobgpd each monitor one peer in network
// namespaces and export to the server in its own namespace, which reaches the test's
// nats-server and PostgreSQL through relays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>
#include <set>

#include "internal/bus/json.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/subjects.h"
#include "internal/e2e/bmp_support.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/logging/logging.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

int64_t Count(store::postgres::Store& st, const std::string& sql, const store::postgres::Args& args) {
  auto rows = st.QueryRow(Context::Background(), sql, args);
  int64_t n = -1;
  if (rows) (void)rows->Scan(n);
  return n;
}

// What the RIB batches of one subject leave announced: peer -> prefix -> route.
std::map<std::string, std::map<std::string, bus::BGPRIBUpdate>> Fold(BusInbox& in, const std::string& subject) {
  std::map<std::string, std::map<std::string, bus::BGPRIBUpdate>> out;
  for (const auto& m : in.Matching(subject)) {
    auto b = bus::DecodeJSON<bus::BGPRIBUpdateBatch>(m.body.dump());
    if (!b) continue;
    for (const auto& u : b->Updates) {
      if (u.IsWithdrawn) out[u.PeerIP].erase(u.Prefix);
      else out[u.PeerIP][u.Prefix] = u;
    }
  }
  return out;
}

// The attributes of one route that the comparisons with the exporters' own views use.
struct ExportedRoute {
  std::string next_hop, as_path, origin;
  uint32_t med = 0;
  std::string communities, large_communities;
  bool operator==(const ExportedRoute&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ExportedRoute& r) {
  return os << fmt::format("{{nh {} path \"{}\" origin {} med {} communities \"{}\" large \"{}\"}}", r.next_hop,
                           r.as_path, r.origin, r.med, r.communities, r.large_communities);
}

ExportedRoute Ours(const bus::BGPRIBUpdate& u) {
  return {u.NextHop, u.ASPath, u.Origin, u.MED, u.Communities, u.LargeCommunities};
}

// A path of gobgp's JSON RIB ("attrs": the path attributes by type code).
ExportedRoute FromGobgpAttrs(const nlohmann::json& attrs) {
  ExportedRoute r;
  for (const auto& a : attrs) {
    switch (a.value("type", 0)) {
      case 1: {
        int v = a.value("value", -1);
        r.origin = v == 0 ? "igp" : v == 1 ? "egp" : "incomplete";
        break;
      }
      case 2:
        for (const auto& seg : a.value("as_paths", nlohmann::json::array())) {
          for (const auto& asn : seg.value("asns", nlohmann::json::array()))
            r.as_path += (r.as_path.empty() ? "" : " ") + std::to_string(asn.get<uint32_t>());
        }
        break;
      case 3: r.next_hop = a.value("nexthop", ""); break;
      case 4: r.med = a.value("metric", 0u); break;
      case 8:
        for (const auto& c : a.value("communities", nlohmann::json::array())) {
          uint32_t v = c.get<uint32_t>();
          r.communities += fmt::format("{}{}:{}", r.communities.empty() ? "" : " ", v >> 16, v & 0xffff);
        }
        break;
      case 32:
        for (const auto& c : a.value("value", nlohmann::json::array())) {
          r.large_communities += fmt::format("{}{}:{}:{}", r.large_communities.empty() ? "" : " ",
                                             c.value("global_admin", 0u), c.value("local_data1", 0u),
                                             c.value("local_data2", 0u));
        }
        break;
      default: break;
    }
  }
  return r;
}

const char* kGobgpRoutes[] = {
    "evpn a-d esi 0 etag 100 label 1000 rd 65020:100 rt 65020:100",
    "evpn macadv aa:bb:cc:00:00:02 10.200.0.2 esi LACP aa:bb:cc:dd:ee:ff 1 etag 0 label 200 rd 198.18.0.12:200 rt "
    "65020:200 encap vxlan router-mac aa:bb:cc:00:00:99",
    "evpn multicast 198.18.0.12 etag 0 rd 65020:300 rt 65020:300 encap vxlan",
    "evpn esi 198.18.0.12 esi LACP aa:bb:cc:dd:ee:ff 1 rd 65020:400",
    "evpn prefix 10.50.0.0/24 gw 198.18.0.12 esi 0 etag 0 label 500 rd 65020:500 rt 65020:500 encap vxlan",
};

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

TEST(BMPServerE2E, FrrAndGobgpExportToTheServer) {
  LANTIX_E2E_REQUIRE({"bgpd"});
  if (access("/usr/bin/gobgpd", X_OK) != 0 || access("/usr/bin/gobgp", X_OK) != 0) {
    LANTIX_MISSING_PEER() << "gobgpd is missing";
  }
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin);
  const Context ctx = Context::Background();
  TestDatabase db{admin, testutil::CreateTestDatabase(admin, "bmpe2e")};
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, LantixBinary(), db.url, os), "");
  auto& st = *os.st;
  store::Network net;
  net.Name = "bmplab";
  ASSERT_TRUE(st.CreateNetwork(ctx, net));
  auto make_target = [&](uint32_t asn, const std::string& name, const std::string& router_ip) {
    store::AutonomousSystem as;
    as.NetworkID = net.ID;
    as.ASN = asn;
    as.Name = name;
    EXPECT_TRUE(st.CreateAS(ctx, as));
    store::RoutingDomain rd;
    rd.ASID = as.ID;
    rd.Name = name + "-rd";
    rd.Type = "global";
    EXPECT_TRUE(st.CreateRoutingDomain(ctx, rd));
    store::BMPTarget t;
    t.Name = name;
    t.RouterIP = router_ip;
    t.ASID = as.ID;
    t.RoutingDomainID = rd.ID;
    t.RIBMode = "loc_rib";
    t.Enabled = true;
    t.HistoryMode = "full";
    t.MaxInitialDumpSeconds = 60;  // the idle threshold stays at its 15 s
    auto s = st.CreateBMPTarget(ctx, t);
    EXPECT_TRUE(s) << s.error().message();
    return t;
  };
  auto frr_t = make_target(65001, "frr-r1", "198.18.1.1");
  auto gob_t = make_target(65010, "gobgp-g1", "198.18.2.1");
  // r1's device, found by the BGP identifier of its OPEN, so that its peers are stored.
  auto dev = st.QueryRow(ctx, "INSERT INTO device (router_id, hostname) VALUES ('198.18.0.1'::inet, 'r1') RETURNING id::text");
  ASSERT_TRUE(dev) << dev.error().message();
  std::string device_id;
  ASSERT_TRUE(dev->Scan(device_id));

  Lab lab("bmp");
  ASSERT_TRUE(lab.Reset());
  for (const char* n : {"col", "r1", "r2", "g1", "g2"}) ASSERT_TRUE(lab.AddNode(n));
  ASSERT_TRUE(lab.Link("r1", "to-col", "198.18.1.1/24", "col", "to-r1", "198.18.1.2/24"));
  ASSERT_TRUE(lab.Link("g1", "to-col", "198.18.2.1/24", "col", "to-g1", "198.18.2.2/24"));
  ASSERT_TRUE(lab.Link("r1", "to-r2", "198.18.12.1/24", "r2", "to-r1", "198.18.12.2/24"));
  ASSERT_TRUE(lab.Link("g1", "to-g2", "198.18.112.1/24", "g2", "to-g1", "198.18.112.2/24"));

  auto inbox = BusInbox::Open(nats_url, "lantix.>");
  ASSERT_TRUE(inbox) << inbox.error().message();
  auto srv = StartBMPServer(lab, {.node = "col", .db_url = db.url, .nats_url = nats_url, .allowed_cidrs = "198.18.0.0/16"});
  ASSERT_TRUE(srv) << srv.error().message();
  auto logs = [&] { return "bmp-server stderr (tail):\n" + (*srv)->Stderr().substr((*srv)->Stderr().size() > 20000 ? (*srv)->Stderr().size() - 20000 : 0); };

  // frr: r2 announces five prefixes to r1, which exports both policy views. Each
  // prefix carries attributes of its own (MED, communities, origin), so that every
  // route's attributes can be told apart and compared with r1's own view.
  std::string r2_nets, r2_maps;
  for (int i = 0; i < 5; ++i) {
    r2_nets += fmt::format("  network 10.2.{}.0/24 route-map ATTR{}\n", i, i);
    r2_maps += fmt::format("route-map ATTR{} permit 10\n set metric {}\n set community 65002:{} 65002:100\n", i, 100 + i, i);
    if (i == 1) r2_maps += " set large-community 65002:1:1\n";
    if (i == 3) r2_maps += " set origin incomplete\n";
    if (i == 4) r2_maps += " set origin egp\n";
  }
  ASSERT_TRUE(lab.StartFrr("r2", {{"bgpd", r2_maps + "router bgp 65002\n bgp router-id 198.18.0.2\n no bgp ebgp-requires-policy\n"
                                           " no bgp network import-check\n neighbor 198.18.12.1 remote-as 65001\n"
                                           " address-family ipv4 unicast\n" + r2_nets + " exit-address-family\n"}}));
  ASSERT_TRUE(lab.StartFrr(
      "r1", {{"bgpd", "router bgp 65001\n bgp router-id 198.18.0.1\n no bgp ebgp-requires-policy\n"
                      " neighbor 198.18.12.2 remote-as 65002\n address-family ipv4 unicast\n"
                      "  neighbor 198.18.12.2 soft-reconfiguration inbound\n exit-address-family\n"
                      " bmp targets lab\n  bmp monitor ipv4 unicast pre-policy\n"
                      "  bmp monitor ipv4 unicast post-policy\n  bmp stats interval 1000\n exit\n"}}));
  // gobgpd: g2 originates EVPN routes of types 1 to 5 and two IPv4 prefixes for g1,
  // which exports pre-, post-policy and Loc-RIB views.
  auto g1_toml = lab.WriteFile("g1.toml",
                               "[global.config]\n  as = 65010\n  router-id = \"198.18.0.11\"\n  port = 179\n"
                               "[[neighbors]]\n  [neighbors.config]\n    neighbor-address = \"198.18.112.2\"\n"
                               "    peer-as = 65020\n  [[neighbors.afi-safis]]\n    [neighbors.afi-safis.config]\n"
                               "      afi-safi-name = \"ipv4-unicast\"\n  [[neighbors.afi-safis]]\n"
                               "    [neighbors.afi-safis.config]\n      afi-safi-name = \"l2vpn-evpn\"\n"
                               "[[bmp-servers]]\n  [bmp-servers.config]\n    address = \"198.18.2.2\"\n"
                               "    port = 11019\n    route-monitoring-policy = \"all\"\n    statistics-timeout = 15\n");
  auto g2_toml = lab.WriteFile("g2.toml",
                               "[global.config]\n  as = 65020\n  router-id = \"198.18.0.12\"\n  port = 179\n"
                               "[[neighbors]]\n  [neighbors.config]\n    neighbor-address = \"198.18.112.1\"\n"
                               "    peer-as = 65010\n  [[neighbors.afi-safis]]\n    [neighbors.afi-safis.config]\n"
                               "      afi-safi-name = \"ipv4-unicast\"\n  [[neighbors.afi-safis]]\n"
                               "    [neighbors.afi-safis.config]\n      afi-safi-name = \"l2vpn-evpn\"\n");
  ASSERT_TRUE(g1_toml && g2_toml);
  std::vector<std::unique_ptr<Process>> gobgpds;
  for (auto [node, file, api] : {std::tuple{"g1", *g1_toml, "127.0.0.1:50061"}, std::tuple{"g2", *g2_toml, "127.0.0.1:50062"}}) {
    auto p = Spawn({"ip", "netns", "exec", lab.Namespace(node), "gobgpd", "-f", file, "--api-hosts", api},
                   lab.dir() + "/" + node + "-gobgpd.out", lab.dir() + "/" + node + "-gobgpd.err");
    ASSERT_TRUE(p) << p.error().message();
    gobgpds.push_back(std::move(*p));
  }
  auto gobgp = [&](const char* node, const char* port, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", lab.Namespace(node), "gobgp", "-p", port};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, 20s);
  };

  ASSERT_TRUE(WaitUntil([&] {
    auto j = lab.VtyshJSON("r1", "show bgp ipv4 unicast summary json");
    return j && j->contains("peers") && (*j)["peers"].contains("198.18.12.2") &&
           (*j)["peers"]["198.18.12.2"].value("pfxRcd", 0) == 5;
  }, 60s)) << "frr session did not come up";
  // frr's post-policy view sends only what is valid at its dump: connect once it is.
  lab.Vtysh("r1", {"configure terminal", "router bgp 65001", "bmp targets lab",
                   "bmp connect 198.18.1.2 port 11019 min-retry 100 max-retry 500"});
  ASSERT_TRUE(WaitUntil([&] { return gobgp("g1", "50061", {"neighbor"}).output.find("Establ") != std::string::npos; }, 60s))
      << "gobgpd session did not come up";
  // Two IPv4 routes with attributes of their own.
  const std::vector<std::string> gob_ipv4[] = {
      {"10.20.0.0/24", "med", "20", "community", "65020:1", "origin", "egp"},
      {"10.20.1.0/24", "med", "21", "community", "65020:2", "origin", "incomplete"},
  };
  for (const auto& route : gob_ipv4) {
    std::vector<std::string> args = {"global", "rib", "add", "-a", "ipv4"};
    args.insert(args.end(), route.begin(), route.end());
    auto r = gobgp("g2", "50062", args);
    ASSERT_TRUE(r.ok()) << r.errors;
  }
  for (const char* route : kGobgpRoutes) {
    auto args = Split(std::string("global rib add -a ") + route);
    auto r = gobgp("g2", "50062", args);
    ASSERT_TRUE(r.ok()) << route << ": " << r.errors;
  }

  // frr: RIB, peer, sync, statistics.
  const std::string frr_rib = bus::BGPRIBSubject(net.Name, 65001, "198.18.1.1");
  const std::string frr_sync = bus::BGPSyncSubject(net.Name, 65001, "198.18.1.1");
  ASSERT_TRUE((*inbox)->WaitFor(frr_sync, [](const BusMessage&) { return true; }, 60s)) << logs();
  std::set<std::string> want_frr;
  for (int i = 0; i < 5; ++i) want_frr.insert(fmt::format("10.2.{}.0/24", i));
  auto fold = Fold(**inbox, frr_rib);
  std::set<std::string> got_frr;
  for (const auto& [p, u] : fold["198.18.12.2"]) got_frr.insert(p);
  EXPECT_EQ(got_frr, want_frr) << logs();
  // Each route as r1 itself holds it from r2: next hop, AS path, origin, MED and
  // communities alike.
  for (int i = 0; i < 5; ++i) {
    const std::string prefix = fmt::format("10.2.{}.0/24", i);
    SCOPED_TRACE(prefix);
    auto j = lab.VtyshJSON("r1", "show bgp ipv4 unicast " + prefix + " json");
    ASSERT_TRUE(j && j->contains("paths")) << (j ? j->dump() : j.error().message());
    const nlohmann::json* path = nullptr;
    for (const auto& p : (*j)["paths"])
      if (p.contains("peer") && p["peer"].value("peerId", "") == "198.18.12.2") path = &p;
    ASSERT_NE(path, nullptr) << j->dump();
    std::string origin = path->value("origin", "");
    std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) { return std::tolower(c); });
    auto text = [&](const char* key) {
      return path->contains(key) && (*path)[key].is_object() ? (*path)[key].value("string", "") : std::string();
    };
    const ExportedRoute frr_view{(*path)["nexthops"][0].value("ip", ""), text("aspath"), origin,
                                 path->value("metric", 0u), text("community"), text("largeCommunity")};
    // What r2 was told to send, as r1 shows it: the comparison below cannot pass on
    // attributes both sides lack.
    EXPECT_EQ(frr_view, (ExportedRoute{"198.18.12.2", "65002", i == 3 ? "incomplete" : i == 4 ? "egp" : "igp",
                                       static_cast<uint32_t>(100 + i), fmt::format("65002:{} 65002:100", i),
                                       i == 1 ? "65002:1:1" : ""}))
        << path->dump();
    ASSERT_TRUE(fold["198.18.12.2"].contains(prefix));
    // frr's BMP module encodes a monitored route's attributes as it would send them to
    // that (external) peer, its own AS 65001 in front of the path it holds (the
    // recordings under testdata/bmp show the same); the server takes that hop off, so
    // the bus carries the route as frr holds it.
    EXPECT_EQ(Ours(fold["198.18.12.2"][prefix]), frr_view) << logs();
  }
  auto sync = bus::DecodeJSON<bus::BGPRIBSyncEvent>((*inbox)->Matching(frr_sync).front().body.dump());
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->PrefixCountIPv4, 5);
  EXPECT_EQ(sync->TargetID, frr_t.ID);
  EXPECT_TRUE((*inbox)->WaitFor(bus::BGPStatsSubject(net.Name, 65001, "198.18.1.1"),
                                [](const BusMessage&) { return true; }, 10s));
  auto peer_up = (*inbox)->WaitFor(bus::BGPPeerSubject(net.Name, 65001, "198.18.1.1"),
                                   [](const BusMessage& m) { return m.body.value("state", "") == "up"; }, 5s);
  ASSERT_TRUE(peer_up);
  EXPECT_EQ(peer_up->body.value("peer_ip", ""), "198.18.12.2");

  // In the database: target state and RIB mode, counts, the peer, its history and samples.
  auto t = st.GetBMPTarget(ctx, frr_t.ID);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->State, "connected");
  EXPECT_EQ(t->RIBMode, "adj_rib_in_post");
  EXPECT_EQ(t->DeviceID.value_or(""), device_id);
  EXPECT_TRUE(WaitUntil([&] { auto g = st.GetBMPTarget(ctx, frr_t.ID); return g && g->StatsPrefixesIPv4 == 5; }, 60s));
  EXPECT_TRUE(WaitUntil([&] {
    return Count(st, "SELECT COUNT(*) FROM bgp_peer WHERE bmp_target_id = $1::uuid AND peer_ip = '198.18.12.2' "
                     "AND state = 'up' AND prefixes_received = 5", store::postgres::Args(frr_t.ID)) == 1;
  }, 10s));
  EXPECT_EQ(Count(st, "SELECT COUNT(*) FROM bgp_peer_history WHERE bmp_target_id = $1::uuid AND state = 'up'",
                  store::postgres::Args(frr_t.ID)), 1);
  EXPECT_TRUE(WaitUntil([&] {
    return Count(st, "SELECT COUNT(*) FROM bgp_peer_stat_history s JOIN bgp_peer p ON p.id = s.peer_id "
                     "WHERE p.bmp_target_id = $1::uuid", store::postgres::Args(frr_t.ID)) >= 1;
  }, 10s));

  // gobgpd: the five EVPN route types, IPv4 routes, the sync, the Loc-RIB mode.
  const std::string gob_evpn = bus::EVPNRIBSubject(net.Name, 65010, "198.18.2.1");
  std::set<int> types;
  EXPECT_TRUE(WaitUntil([&] {
    types.clear();
    for (const auto& m : (*inbox)->Matching(gob_evpn)) {
      auto b = bus::DecodeJSON<bus::EVPNRouteBatch>(m.body.dump());
      if (!b) continue;
      for (const auto& r : b->Routes) types.insert(r.RouteType);
    }
    return types == std::set<int>{1, 2, 3, 4, 5};
  }, 30s)) << logs();
  // Its two IPv4 routes, once, from the Loc-RIB view: the pre- and post-policy copies
  // gobgpd sends of a route before its Loc-RIB copy are withdrawn when the session
  // settles on Loc-RIB.
  const std::string gob_rib = bus::BGPRIBSubject(net.Name, 65010, "198.18.2.1");
  std::set<std::string> want_gob = {"10.20.0.0/24", "10.20.1.0/24"};
  std::map<std::string, std::set<std::string>> gob_routes;
  EXPECT_TRUE(WaitUntil([&] {
    gob_routes.clear();
    for (const auto& [peer, routes] : Fold(**inbox, gob_rib)) {
      for (const auto& [prefix, u] : routes) gob_routes[peer].insert(prefix);
    }
    return gob_routes == std::map<std::string, std::set<std::string>>{{"0.0.0.0", want_gob}};
  }, 20s)) << logs();
  for (const auto& [peer, routes] : gob_routes) {
    EXPECT_EQ(routes, peer == "0.0.0.0" ? want_gob : std::set<std::string>{}) << "peer " << peer;
  }
  // Each route's attributes as g1's own Loc-RIB holds them.
  {
    auto r = gobgp("g1", "50061", {"global", "rib", "-a", "ipv4", "-j"});
    ASSERT_TRUE(r.ok()) << r.errors;
    auto rib = nlohmann::json::parse(r.output, nullptr, false);
    ASSERT_TRUE(rib.is_object()) << r.output;
    auto loc = Fold(**inbox, gob_rib)["0.0.0.0"];
    for (const auto& prefix : want_gob) {
      SCOPED_TRACE(prefix);
      ASSERT_TRUE(rib.contains(prefix)) << r.output;
      const nlohmann::json* best = nullptr;
      for (const auto& p : rib[prefix])
        if (p.value("best", false)) best = &p;
      ASSERT_NE(best, nullptr) << rib[prefix].dump();
      const ExportedRoute gob_view = FromGobgpAttrs((*best)["attrs"]);
      const bool first = prefix == "10.20.0.0/24";
      EXPECT_EQ(gob_view, (ExportedRoute{"198.18.112.2", "65020", first ? "egp" : "incomplete", first ? 20u : 21u,
                                         first ? "65020:1" : "65020:2", ""}))
          << best->dump();
      ASSERT_TRUE(loc.contains(prefix));
      EXPECT_EQ(Ours(loc[prefix]), gob_view) << logs();
    }
  }
  // gobgpd sends no End-of-RIB: its dump completes through the idle path, and counts
  // the Loc-RIB paths though no Peer Up announced that view.
  auto gob_sync = (*inbox)->WaitFor(bus::BGPSyncSubject(net.Name, 65010, "198.18.2.1"),
                                    [](const BusMessage&) { return true; }, 40s);
  ASSERT_TRUE(gob_sync) << logs();
  EXPECT_EQ(gob_sync->body.value("prefix_count_ipv4", -1), 2) << gob_sync->body.dump();
  auto log_has = [&](std::initializer_list<std::string_view> parts) {
    std::string all = (*srv)->Stderr();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string_view line(all.data() + start, end - start);
      bool ok = true;
      for (auto p : parts) ok = ok && line.find(p) != std::string_view::npos;
      if (ok) return true;
      start = end + 1;
    }
    return false;
  };
  EXPECT_TRUE(log_has({"initial RIB dump complete (idle; no End-of-RIB received)", "198.18.2.1"})) << logs();
  EXPECT_TRUE(WaitUntil([&] { auto g = st.GetBMPTarget(ctx, gob_t.ID); return g && g->RIBMode == "loc_rib"; }, 60s));

  // A peer going down on frr: Peer Down on the bus, the stored peer down.
  lab.Vtysh("r1", {"configure terminal", "router bgp 65001", "neighbor 198.18.12.2 shutdown"});
  auto down = (*inbox)->WaitFor(bus::BGPPeerSubject(net.Name, 65001, "198.18.1.1"),
                                [](const BusMessage& m) { return m.body.value("state", "") == "down"; }, 20s);
  ASSERT_TRUE(down) << logs();
  EXPECT_EQ(down->body.value("peer_ip", ""), "198.18.12.2");
  // The server publishes no withdrawals for a downed peer: the consumer drops the
  // peer's routes on this event, so it must name them exactly as the RIB batches did
  // (network, AS, router, target and peer address).
  {
    auto rib_msgs = (*inbox)->Matching(frr_rib);
    ASSERT_FALSE(rib_msgs.empty());
    auto b = bus::DecodeJSON<bus::BGPRIBUpdateBatch>(rib_msgs.front().body.dump());
    ASSERT_TRUE(b);
    auto ev = bus::DecodeJSON<bus::BGPPeerStateEvent>(down->body.dump());
    ASSERT_TRUE(ev) << down->body.dump();
    EXPECT_EQ(ev->Network, b->Network);
    EXPECT_EQ(ev->ASN, b->ASN);
    EXPECT_EQ(ev->RouterIP, b->RouterIP);
    EXPECT_EQ(ev->TargetID, b->TargetID);
    EXPECT_EQ(ev->TargetID, frr_t.ID);
    EXPECT_EQ(ev->PeerAS, 65002u);
    EXPECT_NE(ev->Timestamp, Time{});
    size_t announced_by_peer = 0;
    for (const auto& m : rib_msgs) {
      auto rb = bus::DecodeJSON<bus::BGPRIBUpdateBatch>(m.body.dump());
      ASSERT_TRUE(rb);
      for (const auto& u : rb->Updates) announced_by_peer += (u.PeerIP == ev->PeerIP && !u.IsWithdrawn) ? 1 : 0;
    }
    EXPECT_GE(announced_by_peer, 5u);
  }
  EXPECT_TRUE(WaitUntil([&] {
    return Count(st, "SELECT COUNT(*) FROM bgp_peer WHERE bmp_target_id = $1::uuid AND state = 'down'",
                 store::postgres::Args(frr_t.ID)) == 1;
  }, 10s));

  // Shutdown within 5 s, both targets marked disconnected.
  auto t0 = std::chrono::steady_clock::now();
  int status = (*srv)->Stop(10s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(status, 0) << logs();
  EXPECT_LT(took, 5s);
  for (const auto& id : {frr_t.ID, gob_t.ID}) {
    auto g = st.GetBMPTarget(ctx, id);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->State, "disconnected") << id;
  }
  for (auto& p : gobgpds) p->Stop();
}

}  // namespace
}  // namespace lantix::e2e
