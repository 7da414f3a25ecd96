// A peer failure predicted from what BMP reported, then made in frr: r2 (AS 65010)
// has three eBGP upstreams, u1 (AS 65101) and u2, u3 (both AS 65102), and exports its
// post-policy Adj-RIB-In with `bgpd -M bmp` to `lantix bmp-server` and `lantix
// engine`. u1 carries the best path of every lab prefix, each time beating the best of
// the others in one attribute. The re-selection predicts, for the failure of u1, each
// prefix's new peer and next hop (or its loss) and the attribute that tells the two
// apart; `neighbor ... shutdown` on r2 must then leave frr with exactly those best
// paths and without exactly the lost prefixes.
//
//   r2 to-u1 198.18.96.2/30 -- 198.18.96.1/30 u1     r2 to-u2 198.18.96.6/30 -- 198.18.96.5/30 u2
//   r2 to-u3 198.18.96.10/30 -- 198.18.96.9/30 u3    r2 to-col 198.18.96.13/30 -- 198.18.96.14/30 col
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <string>

#include "internal/e2e/bmp_support.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"
#include "internal/whatif/bgp_shift.h"

namespace lantix::e2e {
namespace {

constexpr const char* kU1 = "198.18.96.1";
constexpr const char* kU2 = "198.18.96.5";
constexpr const char* kU3 = "198.18.96.9";

// Each prefix, who announces it, and what the failure of u1 does to it.
struct LabPrefix {
  const char* prefix;
  const char* new_peer;  // empty: lost
  const char* step;
};
const LabPrefix kLab[] = {
    // r2 prefers u1's at local preference 200, set by its own inbound policy. frr
    // exports an eBGP session's routes as that session would carry them, without
    // LOCAL_PREF, so the stored paths tie there and the label names the next
    // attribute that differs (u2's MED 10); the new best is u2's all the same.
    {"10.95.1.0/24", kU2, "med"},
    {"10.95.2.0/24", kU2, "as_path_len"},   // u2 prepends once more
    {"10.95.3.0/24", kU2, "med"},           // u2 and u3 one AS, MED 10 and 20; u1 MED 0
    {"10.95.4.0/24", "", "no_alternative"}, // u1 alone
};

std::string Upstream(const std::string& name, int asn, const std::string& me, const std::string& r2,
                     const std::string& rid, const std::string& out_policy, const std::vector<int>& prefixes) {
  std::string nets;
  for (int p : prefixes) nets += fmt::format("  network 10.95.{}.0/24\n", p);
  return fmt::format(
      "hostname {0}\n{5}router bgp {1}\n bgp router-id {4}\n no bgp ebgp-requires-policy\n no bgp network "
      "import-check\n neighbor {3} remote-as 65010\n neighbor {3} timers 3 9\n neighbor {3} timers connect 1\n"
      " address-family ipv4 unicast\n{6}  neighbor {3} route-map OUT out\n exit-address-family\n",
      name, asn, me, r2, rid, out_policy, nets);
}

std::string R2Conf() {
  std::string s =
      "hostname r2\nip prefix-list P1 seq 5 permit 10.95.1.0/24\n"
      "route-map FROM-U1 permit 10\n match ip address prefix-list P1\n set local-preference 200\n"
      "route-map FROM-U1 permit 20\n"
      "router bgp 65010\n bgp router-id 198.18.97.2\n no bgp ebgp-requires-policy\n bgp bestpath compare-routerid\n";
  for (const auto& [ip, as] : {std::pair{kU1, 65101}, std::pair{kU2, 65102}, std::pair{kU3, 65102}})
    s += fmt::format(" neighbor {0} remote-as {1}\n neighbor {0} timers 3 9\n neighbor {0} timers connect 1\n", ip, as);
  s += " address-family ipv4 unicast\n";
  s += fmt::format("  neighbor {} route-map FROM-U1 in\n", kU1);
  s += " exit-address-family\n bmp targets lab\n  bmp monitor ipv4 unicast post-policy\n  bmp stats interval 1000\n"
       " exit\n";
  return s;
}

struct FrrBest {
  std::string peer, next_hop;
  size_t paths = 0;
};

std::map<std::string, FrrBest> FrrBestPaths(Lab& lab) {
  std::map<std::string, FrrBest> out;
  auto j = lab.VtyshJSON("r2", "show bgp ipv4 unicast json");
  if (!j || !j->contains("routes")) return out;
  for (const auto& [prefix, paths] : (*j)["routes"].items()) {
    if (prefix.rfind("10.95.", 0) != 0) continue;
    FrrBest b;
    b.paths = paths.size();
    for (const auto& p : paths) {
      const bool best = p.contains("bestpath") && (p["bestpath"].is_boolean() ? p["bestpath"].get<bool>()
                                                                             : p["bestpath"].value("overall", false));
      if (!best) continue;
      b.peer = p.value("peerId", "");
      if (p.contains("nexthops") && !p["nexthops"].empty()) b.next_hop = p["nexthops"][0].value("ip", "");
    }
    out[prefix] = b;
  }
  return out;
}

TEST(WhatifBGPLab, PeerFailurePredictionEqualsFrrAfterShutdown) {
  LANTIX_E2E_REQUIRE({"bgpd"});
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin);
  const std::string binary = LantixBinary();
  const Context ctx = Context::Background();
  TestDatabase db{admin, testutil::CreateTestDatabase(admin, "wibgp")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");
  auto& st = *os.st;
  auto home = st.EnsureHierarchy(
      ctx, store::HierarchySpec{"wibgp" + std::to_string(getpid()), 65010, "core", "global", "ospfv2", "1", "",
                                "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();
  auto r2_row = st.QueryRow(ctx, "INSERT INTO device (router_id, hostname) VALUES ('198.18.97.2', 'r2') RETURNING id::text",
                            store::postgres::Args());
  ASSERT_TRUE(r2_row) << r2_row.error().message();
  std::string r2_dev;
  ASSERT_TRUE(r2_row->Scan(r2_dev));
  store::BMPTarget target;
  target.Name = "r2";
  target.RouterIP = "198.18.96.13";
  target.ASID = home->ASID;
  target.RoutingDomainID = home->RoutingDomainID;
  target.DeviceID = r2_dev;
  target.RIBMode = "adj_rib_in_post";
  target.Enabled = true;
  target.HistoryMode = "off";
  target.MaxInitialDumpSeconds = 60;
  ASSERT_TRUE(st.CreateBMPTarget(ctx, target));

  Lab lab("wibgp");
  ASSERT_TRUE(lab.Reset());
  for (const char* n : {"r2", "u1", "u2", "u3", "col"}) ASSERT_TRUE(lab.AddNode(n));
  ASSERT_TRUE(lab.Link("r2", "to-u1", "198.18.96.2/30", "u1", "to-r2", "198.18.96.1/30"));
  ASSERT_TRUE(lab.Link("r2", "to-u2", "198.18.96.6/30", "u2", "to-r2", "198.18.96.5/30"));
  ASSERT_TRUE(lab.Link("r2", "to-u3", "198.18.96.10/30", "u3", "to-r2", "198.18.96.9/30"));
  ASSERT_TRUE(lab.Link("r2", "to-col", "198.18.96.13/30", "col", "to-r2", "198.18.96.14/30"));
  // Every upstream's routes look as if they came from AS 65200, so the MED of two
  // paths is comparable wherever their first AS is the same.
  const std::string u1_out = "route-map OUT permit 10\n set as-path prepend 65200\n";
  const std::string u2_out =
      "ip prefix-list P2 seq 5 permit 10.95.2.0/24\nroute-map OUT permit 10\n match ip address prefix-list P2\n"
      " set as-path prepend 65200 65200\nroute-map OUT permit 20\n set as-path prepend 65200\n set metric 10\n";
  const std::string u3_out = "route-map OUT permit 10\n set as-path prepend 65200\n set metric 20\n";
  ASSERT_TRUE(lab.StartFrr("u1", {{"bgpd", Upstream("u1", 65101, kU1, "198.18.96.2", "198.18.97.11", u1_out, {1, 2, 3, 4})}}));
  ASSERT_TRUE(lab.StartFrr("u2", {{"bgpd", Upstream("u2", 65102, kU2, "198.18.96.6", "198.18.97.12", u2_out, {1, 2, 3})}}));
  ASSERT_TRUE(lab.StartFrr("u3", {{"bgpd", Upstream("u3", 65102, kU3, "198.18.96.10", "198.18.97.13", u3_out, {3})}}));
  ASSERT_TRUE(lab.StartFrr("r2", {{"bgpd", R2Conf()}}));

  const std::map<std::string, size_t> offers = {
      {"10.95.1.0/24", 2}, {"10.95.2.0/24", 2}, {"10.95.3.0/24", 3}, {"10.95.4.0/24", 1}};
  std::map<std::string, FrrBest> frr;
  ASSERT_TRUE(WaitUntil([&] {
    frr = FrrBestPaths(lab);
    for (const auto& [p, n] : offers)
      if (!frr.contains(p) || frr.at(p).paths != n || frr.at(p).peer != kU1) return false;
    return true;
  }, 90s)) << lab.Vtysh("r2", {"show bgp ipv4 unicast"}).output;

  auto server_yaml = lab.WriteServerConfig(db.url, nats_url);
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto eng = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(eng) << eng.error().message();
  auto srv = StartBMPServer(lab, {.node = "col", .db_url = db.url, .nats_url = nats_url,
                                  .allowed_cidrs = "198.18.96.12/30", .log_level = "info"});
  ASSERT_TRUE(srv) << srv.error().message();
  auto logs = [&] {
    auto tail = [](const std::string& s) { return s.substr(s.size() > 8000 ? s.size() - 8000 : 0); };
    return "engine:\n" + tail((*eng)->Stderr()) + "\nbmp-server:\n" + tail((*srv)->Stderr());
  };
  ASSERT_TRUE(lab.Vtysh("r2", {"configure terminal", "router bgp 65010", "bmp targets lab",
                               "bmp connect 198.18.96.14 port 11019 min-retry 100 max-retry 500"})
                  .ok());

  // Every offer stored, u1's marked best.
  auto stored = [&] {
    auto rows = st.Query(ctx,
                         "SELECT count(*) FILTER (WHERE true), count(*) FILTER (WHERE e.is_best AND "
                         "host(p.peer_ip) = $2) FROM bgp_rib_entry e JOIN bgp_peer p ON p.id = e.peer_id "
                         "WHERE p.bmp_target_id = $1::uuid AND e.prefix <<= '10.95.0.0/16'",
                         store::postgres::Args(target.ID, std::string(kU1)));
    int64_t all = 0, best = 0;
    if (rows && !rows->empty()) (void)(*rows)[0].Scan(all, best);
    return std::pair{all, best};
  };
  ASSERT_TRUE(WaitUntil([&] { return stored() == std::pair<int64_t, int64_t>{8, 4}; }, 90s))
      << stored().first << " " << stored().second << "\n" << logs();

  auto peers = st.ListBGPPeers(ctx, store::PaginationParams{100, 0}, store::BGPPeerFilter{.DeviceID = r2_dev});
  ASSERT_TRUE(peers) << peers.error().message();
  std::optional<store::BGPPeer> u1;
  std::map<std::string, std::string> ip_of;  // peer ID -> address
  for (const auto& p : peers->first) {
    ip_of[p.ID] = p.PeerIP;
    if (p.PeerIP == kU1) u1 = p;
  }
  ASSERT_TRUE(u1);
  auto sim = whatif::SimulatePeerFailure(ctx, st, {*u1}, Time{});
  ASSERT_TRUE(sim) << sim.error().message();
  EXPECT_EQ(sim->Summary.AffectedPrefixes, 4);
  EXPECT_EQ(sim->Summary.UnreachableCount, 1);
  std::map<std::string, whatif::BGPPrefixShift> predicted;
  for (const auto& s : sim->PrefixShifts) predicted[s.Prefix] = s;

  ASSERT_TRUE(lab.Vtysh("r2", {"configure terminal", "router bgp 65010", fmt::format("neighbor {} shutdown", kU1)}).ok());
  ASSERT_TRUE(WaitUntil([&] {
    frr = FrrBestPaths(lab);
    return frr.size() == 3 && !frr.contains("10.95.4.0/24");
  }, 30s)) << lab.Vtysh("r2", {"show bgp ipv4 unicast"}).output;
  for (const auto& p : kLab) {
    SCOPED_TRACE(p.prefix);
    ASSERT_TRUE(predicted.contains(p.prefix));
    const auto& s = predicted.at(p.prefix);
    EXPECT_EQ(s.OldPeerIP, kU1);
    EXPECT_EQ(s.DecisionStep, p.step);
    if (std::string(p.new_peer).empty()) {
      EXPECT_TRUE(s.IsUnreachable);
      EXPECT_FALSE(frr.contains(p.prefix));
      continue;
    }
    ASSERT_TRUE(s.NewPeerID && s.NewNextHop);
    ASSERT_TRUE(frr.contains(p.prefix));
    EXPECT_EQ(ip_of.at(*s.NewPeerID), frr.at(p.prefix).peer);
    EXPECT_EQ(frr.at(p.prefix).peer, p.new_peer);
    EXPECT_EQ(*s.NewNextHop, frr.at(p.prefix).next_hop);
  }
  EXPECT_TRUE((*eng)->Running()) << logs();
  EXPECT_TRUE((*srv)->Running()) << logs();
}

}  // namespace
}  // namespace lantix::e2e
