// Three frr routers, one of them monitored: r2 has iBGP to r1 and eBGP to r3, each
// over IPv4 and over IPv6 (one session per family), and exports its Adj-RIB-In
// (pre-policy in one run, post-policy in the other) with `bgpd -M bmp` to
// `lantix bmp-server`, which hands it over the test's nats-server to `lantix engine`
// on the test's PostgreSQL. The engine's best path of every prefix must be the one
// frr's `show bgp ipv4/ipv6 unicast json` marks best on r2: the same peer, the same
// next hop, decided by the same rule; a directly connected eBGP peer's next hop leads
// to the router that holds the session, at cost 0, as frr shows it (connected, metric 0).
//
//   r1 (AS 65010) to-r2 198.18.91.1/30 fd00:91::1/64 -- 198.18.91.2/30 fd00:91::2/64 to-r1 r2 (AS 65010)
//   r2            to-r3 198.18.92.1/30 fd00:92::1/64 -- 198.18.92.2/30 fd00:92::2/64 to-r2 r3 (AS 65030)
//   r2            to-col 198.18.93.1/30              -- 198.18.93.2/30 col (bmp-server)
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>

#include "internal/e2e/bmp_support.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

constexpr const char* kR2RouterID = "198.18.94.2";
constexpr const char* kR1v4 = "198.18.91.1";
constexpr const char* kR1v6 = "fd00:91::1";
constexpr const char* kR3v4 = "198.18.92.2";
constexpr const char* kR3v6 = "fd00:92::2";

// Each prefix with the rule that decides it on r2 (the engine's name) and who wins.
struct LabPrefix {
  const char* prefix;
  const char* step;
  bool ebgp_wins;
};
const LabPrefix kLabPrefixes[] = {
    {"10.94.1.0/24", "only_path", false},          // r1 alone
    {"10.94.2.0/24", "only_path", true},           // r3 alone
    {"10.94.3.0/24", "local_pref", false},         // both; r1 sends local preference 200
    {"10.94.4.0/24", "as_path_len", true},         // both; r1's path two ASes long, r3's one
    {"10.94.5.0/24", "ebgp_over_ibgp", true},      // both, one AS long each
    {"fd00:1a:b1::/64", "only_path", false},
    {"fd00:1a:b3::/64", "only_path", true},
    {"fd00:1a:c3::/64", "local_pref", false},
    {"fd00:1a:c4::/64", "as_path_len", true},
    {"fd00:1a:c5::/64", "ebgp_over_ibgp", true},
};

// frr's names of the rules (its `selectionReason`).
const std::map<std::string, std::string> kFrrReasons = {
    {"First path received", "only_path"}, {"Local Pref", "local_pref"}, {"AS Path", "as_path_len"},
    {"Peer Type", "ebgp_over_ibgp"},
};

// Prefix lists L<n> (10.94.<n>.0/24) and L<n>6 (fd00:1a:c<n>::/64).
std::string PrefixLists(int n) {
  return fmt::format("ip prefix-list L{0} seq 5 permit 10.94.{0}.0/24\n"
                     "ipv6 prefix-list L{0}6 seq 5 permit fd00:1a:c{0}::/64\n",
                     n);
}

// r1: iBGP to r2; local preference 200 on .3, a prepend of two foreign ASes on .4 and
// of one on .5 (a path as long as r3's).
std::string R1Conf() {
  std::string lists;
  for (int n : {3, 4, 5}) lists += PrefixLists(n);
  std::string rm;
  for (const char* fam : {"", "6"}) {
    const char* m = fam[0] ? "ipv6" : "ip";
    rm += fmt::format(
        "route-map OUT{0} permit 10\n match {1} address prefix-list L3{0}\n set local-preference 200\n"
        "route-map OUT{0} permit 20\n match {1} address prefix-list L4{0}\n set as-path prepend 65101 65102\n"
        "route-map OUT{0} permit 30\n match {1} address prefix-list L5{0}\n set as-path prepend 65101\n"
        "route-map OUT{0} permit 40\n",
        fam, m);
  }
  return "hostname r1\n" + lists + rm +
         "router bgp 65010\n bgp router-id 198.18.94.1\n no bgp ebgp-requires-policy\n no bgp network import-check\n"
         " neighbor 198.18.91.2 remote-as 65010\n neighbor 198.18.91.2 timers 3 9\n"
         " neighbor 198.18.91.2 timers connect 1\n"
         " neighbor fd00:91::2 remote-as 65010\n neighbor fd00:91::2 timers 3 9\n"
         " neighbor fd00:91::2 timers connect 1\n"
         " address-family ipv4 unicast\n  network 10.94.1.0/24\n  network 10.94.3.0/24\n"
         "  network 10.94.4.0/24\n  network 10.94.5.0/24\n  neighbor 198.18.91.2 route-map OUT out\n"
         "  no neighbor fd00:91::2 activate\n exit-address-family\n"
         " address-family ipv6 unicast\n  network fd00:1a:b1::/64\n  network fd00:1a:c3::/64\n"
         "  network fd00:1a:c4::/64\n  network fd00:1a:c5::/64\n  neighbor fd00:91::2 activate\n"
         "  neighbor fd00:91::2 route-map OUT6 out\n exit-address-family\n";
}

// r3 passes on only what it originates: r1's routes, learned from r2, would come back
// to r2 as loops.
std::string R3Conf() {
  return "hostname r3\nbgp as-path access-list OWN seq 5 permit ^$\nroute-map OWN permit 10\n match as-path OWN\n"
         "router bgp 65030\n bgp router-id 198.18.94.3\n no bgp ebgp-requires-policy\n no bgp network import-check\n"
         " neighbor 198.18.92.1 remote-as 65010\n neighbor 198.18.92.1 timers 3 9\n"
         " neighbor 198.18.92.1 timers connect 1\n"
         " neighbor fd00:92::1 remote-as 65010\n neighbor fd00:92::1 timers 3 9\n"
         " neighbor fd00:92::1 timers connect 1\n"
         " address-family ipv4 unicast\n  network 10.94.2.0/24\n  network 10.94.3.0/24\n"
         "  network 10.94.4.0/24\n  network 10.94.5.0/24\n  neighbor 198.18.92.1 route-map OWN out\n"
         "  no neighbor fd00:92::1 activate\n exit-address-family\n"
         " address-family ipv6 unicast\n  network fd00:1a:b3::/64\n  network fd00:1a:c3::/64\n"
         "  network fd00:1a:c4::/64\n  network fd00:1a:c5::/64\n  neighbor fd00:92::1 activate\n"
         "  neighbor fd00:92::1 route-map OWN out\n exit-address-family\n";
}

// r2 exports one view of its Adj-RIB-In for both families; nothing of its own policy
// changes a route, so pre- and post-policy hold the same decisions.
std::string R2Conf(const std::string& view) {
  const std::string soft = view == "pre-policy" ? "  neighbor {0} soft-reconfiguration inbound\n" : "";
  auto af = [&](const char* fam, const char* a, const char* b, const char* off_a, const char* off_b) {
    return fmt::format(" address-family {} unicast\n", fam) + fmt::format(fmt::runtime(soft), a) +
           fmt::format(fmt::runtime(soft), b) + fmt::format("  neighbor {} activate\n  neighbor {} activate\n", a, b) +
           fmt::format("  no neighbor {} activate\n  no neighbor {} activate\n exit-address-family\n", off_a, off_b);
  };
  return "hostname r2\n"
         "router bgp 65010\n bgp router-id 198.18.94.2\n no bgp ebgp-requires-policy\n"
         " neighbor 198.18.91.1 remote-as 65010\n neighbor 198.18.91.1 timers 3 9\n"
         " neighbor 198.18.91.1 timers connect 1\n"
         " neighbor fd00:91::1 remote-as 65010\n neighbor fd00:91::1 timers 3 9\n"
         " neighbor fd00:91::1 timers connect 1\n"
         " neighbor 198.18.92.2 remote-as 65030\n neighbor 198.18.92.2 timers 3 9\n"
         " neighbor 198.18.92.2 timers connect 1\n"
         " neighbor fd00:92::2 remote-as 65030\n neighbor fd00:92::2 timers 3 9\n"
         " neighbor fd00:92::2 timers connect 1\n" +
         af("ipv4", "198.18.91.1", "198.18.92.2", "fd00:91::1", "fd00:92::2") +
         af("ipv6", "fd00:91::1", "fd00:92::2", "198.18.91.1", "198.18.92.2") +
         fmt::format(" bmp targets lab\n  bmp monitor ipv4 unicast {0}\n  bmp monitor ipv6 unicast {0}\n"
                     "  bmp stats interval 1000\n exit\n",
                     view);
}

// frr's best path of one prefix on r2, from its whole table.
struct FrrBest {
  std::string peer, next_hop, reason;
  bool ebgp = false;
  size_t paths = 0;
};

// The best paths frr holds for the lab's prefixes of one family.
std::map<std::string, FrrBest> FrrBestPaths(Lab& lab, const std::string& family) {
  std::map<std::string, FrrBest> out;
  auto j = lab.VtyshJSON("r2", "show bgp " + family + " unicast json");
  if (!j || !j->contains("routes")) return out;
  for (const auto& [prefix, paths] : (*j)["routes"].items()) {
    if (prefix.rfind("10.94.", 0) != 0 && prefix.rfind("fd00:1a:", 0) != 0) continue;
    FrrBest b;
    b.paths = paths.size();
    for (const auto& p : paths) {
      const bool best = p.contains("bestpath") && (p["bestpath"].is_boolean() ? p["bestpath"].get<bool>()
                                                                             : p["bestpath"].value("overall", false));
      if (!best) continue;
      b.peer = p.value("peerId", "");
      b.reason = p.value("selectionReason", "");
      b.ebgp = p.value("pathFrom", "") == "external";
      if (p.contains("nexthops") && !p["nexthops"].empty()) b.next_hop = p["nexthops"][0].value("ip", "");
    }
    out[prefix] = b;
  }
  return out;
}

struct EngineBest {
  std::string step, peer, next_hop, nh_device;
  int64_t igp = -1;
};

class BGPThreeRouters : public ::testing::TestWithParam<const char*> {};

TEST_P(BGPThreeRouters, BestPathsEqualFrrsForIBGPAndEBGPOverBothFamilies) {
  LANTIX_E2E_REQUIRE({"bgpd"});
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin);
  const std::string view = GetParam();  // frr's name of the exported view
  const std::string rib_mode = view == "pre-policy" ? "adj_rib_in_pre" : "adj_rib_in_post";
  const std::string binary = LantixBinary();
  const Context ctx = Context::Background();
  TestDatabase db{admin, testutil::CreateTestDatabase(admin, "bgp3r")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");
  auto& st = *os.st;
  const std::string network = "bgp3r" + std::to_string(getpid());
  auto home =
      st.EnsureHierarchy(ctx, store::HierarchySpec{network, 65010, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();
  auto r2_row = st.QueryRow(ctx, "INSERT INTO device (router_id, hostname) VALUES ($1::inet, 'r2') RETURNING id::text",
                            store::postgres::Args(std::string(kR2RouterID)));
  ASSERT_TRUE(r2_row) << r2_row.error().message();
  std::string r2_dev;
  ASSERT_TRUE(r2_row->Scan(r2_dev));
  store::BMPTarget target;
  target.Name = "r2";
  target.RouterIP = "198.18.93.1";
  target.ASID = home->ASID;
  target.RoutingDomainID = home->RoutingDomainID;
  target.DeviceID = r2_dev;
  target.RIBMode = rib_mode;
  target.Enabled = true;
  target.HistoryMode = "off";
  target.MaxInitialDumpSeconds = 60;
  ASSERT_TRUE(st.CreateBMPTarget(ctx, target));

  Lab lab(view == "pre-policy" ? "bgp3pre" : "bgp3post");
  ASSERT_TRUE(lab.Reset());
  for (const char* n : {"r1", "r2", "r3", "col"}) ASSERT_TRUE(lab.AddNode(n));
  ASSERT_TRUE(lab.Link("r1", "to-r2", "198.18.91.1/30", "r2", "to-r1", "198.18.91.2/30"));
  ASSERT_TRUE(lab.AddAddress("r1", "to-r2", "fd00:91::1/64"));
  ASSERT_TRUE(lab.AddAddress("r2", "to-r1", "fd00:91::2/64"));
  ASSERT_TRUE(lab.Link("r2", "to-r3", "198.18.92.1/30", "r3", "to-r2", "198.18.92.2/30"));
  ASSERT_TRUE(lab.AddAddress("r2", "to-r3", "fd00:92::1/64"));
  ASSERT_TRUE(lab.AddAddress("r3", "to-r2", "fd00:92::2/64"));
  ASSERT_TRUE(lab.Link("r2", "to-col", "198.18.93.1/30", "col", "to-r2", "198.18.93.2/30"));
  ASSERT_TRUE(lab.StartFrr("r1", {{"bgpd", R1Conf()}}));
  ASSERT_TRUE(lab.StartFrr("r3", {{"bgpd", R3Conf()}}));
  ASSERT_TRUE(lab.StartFrr("r2", {{"bgpd", R2Conf(view)}}));

  // Every prefix with all its offers on r2 before the export starts.
  std::map<std::string, FrrBest> frr;
  ASSERT_TRUE(WaitUntil([&] {
    frr = FrrBestPaths(lab, "ipv4");
    for (auto& [p, b] : FrrBestPaths(lab, "ipv6")) frr[p] = b;
    for (const auto& p : kLabPrefixes) {
      auto it = frr.find(p.prefix);
      const size_t want = std::string(p.step) == "only_path" ? 1 : 2;
      if (it == frr.end() || it->second.paths != want || it->second.peer.empty()) return false;
    }
    return true;
  }, 90s)) << lab.Vtysh("r2", {"show bgp summary"}).output;

  auto server_yaml = lab.WriteServerConfig(db.url, nats_url);
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto eng = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(eng) << eng.error().message();
  auto srv = StartBMPServer(lab, {.node = "col", .db_url = db.url, .nats_url = nats_url,
                                  .allowed_cidrs = "198.18.93.0/30", .log_level = "info"});
  ASSERT_TRUE(srv) << srv.error().message();
  auto tail = [](const std::string& s) { return s.substr(s.size() > 12000 ? s.size() - 12000 : 0); };
  auto logs = [&] {
    return "engine stderr (tail):\n" + tail((*eng)->Stderr()) + "\nbmp-server stderr (tail):\n" +
           tail((*srv)->Stderr());
  };
  ASSERT_TRUE(lab.Vtysh("r2", {"configure terminal", "router bgp 65010", "bmp targets lab",
                               "bmp connect 198.18.93.2 port 11019 min-retry 100 max-retry 500"})
                  .ok());

  auto read_best = [&]() {
    std::map<std::string, EngineBest> out;
    auto rows = st.Query(ctx,
                         "SELECT b.prefix::text, COALESCE(b.deciding_step, ''), COALESCE(host(p.peer_ip), ''), "
                         "host(b.next_hop), COALESCE(b.next_hop_device_id::text, ''), COALESCE(b.igp_metric, -1) "
                         "FROM bgp_best_path b LEFT JOIN bgp_peer p ON p.id = b.source_peer_id "
                         "WHERE b.as_id = $1::uuid AND b.device_id = $2::uuid",
                         store::postgres::Args(home->ASID, r2_dev));
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string prefix;
      EngineBest b;
      if (row.Scan(prefix, b.step, b.peer, b.next_hop, b.nh_device, b.igp)) out[prefix] = b;
    }
    return out;
  };
  auto rib_offers = [&]() {
    std::map<std::string, std::set<std::string>> out;  // prefix -> peers
    auto rows = st.Query(ctx,
                         "SELECT e.prefix::text, host(p.peer_ip) FROM bgp_rib_entry e JOIN bgp_peer p ON "
                         "p.id = e.peer_id WHERE p.bmp_target_id = $1::uuid",
                         store::postgres::Args(target.ID));
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string prefix, peer;
      if (row.Scan(prefix, peer)) out[prefix].insert(peer);
    }
    return out;
  };

  // The engine's table has one best path for each of frr's prefixes, and each is the
  // path frr chose.
  std::map<std::string, EngineBest> ours;
  const bool settled = WaitUntil([&] {
    ours = read_best();
    if (ours.size() != frr.size()) return false;
    for (const auto& [prefix, f] : frr) {
      auto it = ours.find(prefix);
      if (it == ours.end() || it->second.peer != f.peer) return false;
    }
    return true;
  }, 90s);
  std::string table;
  for (const auto& [prefix, b] : ours) {
    table += fmt::format("  {} {} via {} nh {} dev {} igp {}\n", prefix, b.step, b.peer, b.next_hop, b.nh_device, b.igp);
  }
  ASSERT_TRUE(settled) << "engine:\n" << table << logs() << "\nr2:\n" << lab.Vtysh("r2", {"show running-config"}).output;
  EXPECT_EQ(ours.size(), std::size(kLabPrefixes));
  for (const auto& p : kLabPrefixes) {
    SCOPED_TRACE(p.prefix);
    ASSERT_TRUE(frr.contains(p.prefix));
    ASSERT_TRUE(ours.contains(p.prefix));
    const FrrBest& f = frr.at(p.prefix);
    const EngineBest& e = ours.at(p.prefix);
    const bool v6 = std::string(p.prefix).find(':') != std::string::npos;
    // The lab decides each prefix as planned, in frr and in the engine alike.
    EXPECT_EQ(f.ebgp, p.ebgp_wins);
    EXPECT_EQ(f.peer, p.ebgp_wins ? (v6 ? kR3v6 : kR3v4) : (v6 ? kR1v6 : kR1v4));
    ASSERT_TRUE(kFrrReasons.contains(f.reason)) << f.reason;
    EXPECT_EQ(kFrrReasons.at(f.reason), p.step);
    EXPECT_EQ(e.step, p.step);
    EXPECT_EQ(e.peer, f.peer);
    EXPECT_EQ(e.next_hop, f.next_hop);
    if (f.ebgp) {
      // The eBGP peer's own address on r2's connected link: r2 is the exit, cost 0,
      // which is frr's metric of the next hop.
      EXPECT_EQ(e.nh_device, r2_dev);
      EXPECT_EQ(e.igp, 0);
      auto one = lab.VtyshJSON("r2", fmt::format("show bgp {} unicast {} json", v6 ? "ipv6" : "ipv4", p.prefix));
      ASSERT_TRUE(one);
      int seen = 0;
      for (const auto& path : (*one)["paths"]) {
        if (path.value("peer", nlohmann::json::object()).value("peerId", "") != f.peer) continue;
        ++seen;
        EXPECT_EQ(path["nexthops"][0].value("metric", -1), 0) << one->dump();
        EXPECT_TRUE(path["nexthops"][0].value("accessible", false)) << one->dump();
      }
      EXPECT_EQ(seen, 1) << one->dump();
    }
  }
  // Every offer is a RIB entry of its peer, the losing ones too.
  EXPECT_TRUE(WaitUntil([&] {
    auto rib = rib_offers();
    for (const auto& p : kLabPrefixes) {
      const bool v6 = std::string(p.prefix).find(':') != std::string::npos;
      std::set<std::string> want;
      if (std::string(p.step) != "only_path" || !p.ebgp_wins) want.insert(v6 ? kR1v6 : kR1v4);
      if (std::string(p.step) != "only_path" || p.ebgp_wins) want.insert(v6 ? kR3v6 : kR3v4);
      if (rib[p.prefix] != want) return false;
    }
    return true;
  }, 30s)) << logs();
  // The session kept the view the router exports (frr also ends a pre-policy dump with
  // post-policy End-of-RIB markers).
  auto stored = st.GetBMPTarget(ctx, target.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->RIBMode, rib_mode);
  // frr's prepend of r2's own AS on eBGP routes was read off: nothing was a loop.
  EXPECT_EQ((*eng)->Stderr().find("peer offered path containing local AS"), std::string::npos) << logs();
  EXPECT_TRUE((*eng)->Running()) << logs();
  EXPECT_TRUE((*srv)->Running()) << logs();
}

INSTANTIATE_TEST_SUITE_P(Views, BGPThreeRouters, ::testing::Values("pre-policy", "post-policy"),
                         [](const auto& info) { return std::string(info.param)[1] == 'r' ? "PrePolicy" : "PostPolicy"; });

}  // namespace
}  // namespace lantix::e2e
