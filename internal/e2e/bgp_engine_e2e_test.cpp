// BGP from routers to rows: frr routers in namespaces run OSPF and BGP; r1 exports its
// three peers' routes over BMP to `lantix bmp-server`, `lantix collector` reads the
// OSPF area, and `lantix engine` (a process on the test's nats-server and PostgreSQL)
// turns both into best paths and RIB entries. Each prefix is decided by a different
// rule, and the engine's choice and deciding step must be the one frr made.
//
//   x1 198.18.71.2/30 -- 198.18.71.1/30 r1 (AS 65010, BMP to col)
//   x2 198.18.72.2/30 -- 198.18.72.1/30 r1
//   r2 over loopbacks, OSPF cost 10 from r1
// All of r1's peers are in its own AS: frr 8.4's BMP exporter writes a path learned
// over eBGP with r1's own AS in front (as if r1 sent it on), which the engine rightly
// refuses as a loop, so eBGP sessions cannot take part in the comparison.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/bus/json.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/subjects.h"
#include "internal/e2e/bmp_support.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/e2e/ospfv2_lab.h"
#include "internal/logging/logging.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

constexpr const char* kX1 = "198.18.71.2";
constexpr const char* kX2 = "198.18.72.2";

// One prefix per rule; each is offered by two of r1's three peers. Paths that must be
// compared on MED come through different neighbour ASes with one origin AS.
struct Prefix {
  const char* prefix;
  const char* step;  // the engine's name of the rule that decides it
};
const Prefix kPrefixes[] = {
    {"10.90.1.0/24", "local_pref"},   // x1 vs r2 with local preference 200
    {"10.90.2.0/24", "as_path_len"},  // x1 two ASes long vs x2 one
    {"10.90.3.0/24", "origin"},       // x1 igp vs x2 incomplete
    {"10.90.4.0/24", "med"},          // both from AS 65109; x1 MED 50, x2 MED 10
};

// frr's names for the same rules (its `selectionReason`).
const std::map<std::string, std::string> kFrrReason = {
    {"Local Pref", "local_pref"}, {"AS Path", "as_path_len"}, {"Origin", "origin"},
    {"MED", "med"},
};

std::string PrefixLists() {
  std::string s;
  for (int i = 1; i <= 4; ++i) s += fmt::format("ip prefix-list P{0} seq 5 permit 10.90.{0}.0/24\n", i);
  return s;
}

// A peer of r1 announcing `nets` to it with `route_map` applied outwards.
std::string PeerBGPd(const std::string& name, const std::string& self, const std::string& r1,
                     const std::vector<int>& nets, const std::string& route_map) {
  std::string networks;
  for (int n : nets) networks += fmt::format("  network 10.90.{}.0/24\n", n);
  return fmt::format(
      "hostname {0}\n{5}{4}router bgp 65010\n bgp router-id {1}\n"
      " no bgp network import-check\n neighbor {2} remote-as 65010\n neighbor {2} timers 3 9\n"
      " neighbor {2} timers connect 1\n address-family ipv4 unicast\n{3}  neighbor {2} route-map OUT out\n"
      " exit-address-family\n",
      name, self, r1, networks, route_map, PrefixLists());
}

struct BestRow {
  std::string step, peer_ip, next_hop, nh_device;
  int64_t igp = -1;
};

TEST(BGPEngineE2E, BestPathsFromFrrThroughBMPServerAndEngine) {
  LANTIX_E2E_REQUIRE({"bgpd"});
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin);
  const std::string binary = LantixBinary();
  const std::string network = "bgpe" + std::to_string(getpid());
  const std::string collector_id = "bgpe-ospfv2-" + std::to_string(getpid());
  const Context ctx = Context::Background();
  TestDatabase db{admin, testutil::CreateTestDatabase(admin, "bgpe2e")};
  ASSERT_FALSE(db.url.empty());
  auto migrated = RunCommand({binary, "migrate", "--db-url", db.url}, 120s);
  ASSERT_TRUE(migrated.ok()) << migrated.output << migrated.errors;
  OpenStore os;
  {
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto st = store::postgres::New(ctx, db.url, logging::Logger(quiet));
    ASSERT_TRUE(st) << st.error().message();
    os.st = std::move(*st);
  }
  auto& st = *os.st;
  auto home = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network, 65010, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();
  store::CollectorConfig cfg;
  cfg.Name = collector_id;
  cfg.Enabled = true;
  cfg.Config = nlohmann::json::object();
  cfg.AreaID = home->AreaID;
  ASSERT_TRUE(st.CreateCollectorConfig(ctx, cfg));

  // r1: its three peers, MED compared across neighbour ASes (the engine compares it
  // within one origin AS, and both MED paths share one).
  const std::string r1_bgpd =
      "hostname r1\nrouter bgp 65010\n bgp router-id 198.18.64.1\n bgp always-compare-med\n"
      " neighbor 198.18.64.2 remote-as 65010\n neighbor 198.18.64.2 update-source lo\n"
      " neighbor 198.18.64.2 timers 3 9\n neighbor 198.18.64.2 timers connect 1\n"
      " neighbor 198.18.71.2 remote-as 65010\n neighbor 198.18.71.2 timers 3 9\n neighbor 198.18.71.2 timers connect 1\n"
      " neighbor 198.18.72.2 remote-as 65010\n neighbor 198.18.72.2 timers 3 9\n neighbor 198.18.72.2 timers connect 1\n"
      " address-family ipv4 unicast\n"
      "  neighbor 198.18.64.2 soft-reconfiguration inbound\n  neighbor 198.18.71.2 soft-reconfiguration inbound\n"
      "  neighbor 198.18.72.2 soft-reconfiguration inbound\n exit-address-family\n"
      " bmp targets lab\n  bmp monitor ipv4 unicast pre-policy\n  bmp monitor ipv4 unicast post-policy\n"
      "  bmp stats interval 1000\n exit\n";
  // r2 originates 10.90.1.0/24 with local preference 200.
  const std::string r2_bgpd =
      "hostname r2\n" + PrefixLists() +
      "route-map OUT permit 10\n match ip address prefix-list P1\n set local-preference 200\n set as-path prepend 65105\n"
      "route-map OUT permit 20\n"
      "router bgp 65010\n bgp router-id 198.18.64.2\n no bgp network import-check\n"
      " neighbor 198.18.64.1 remote-as 65010\n neighbor 198.18.64.1 update-source lo\n"
      " neighbor 198.18.64.1 timers 3 9\n neighbor 198.18.64.1 timers connect 1\n"
      " address-family ipv4 unicast\n  network 10.90.1.0/24\n"
      "  neighbor 198.18.64.1 route-map OUT out\n exit-address-family\n";

  Lab lab("bgpe");
  OSPFv2LabOptions lab_opts;
  lab_opts.daemons["r1"]["bgpd"] = r1_bgpd;
  lab_opts.daemons["r2"]["bgpd"] = r2_bgpd;
  auto built = BuildOSPFv2Lab(lab, lab_opts);
  ASSERT_TRUE(built) << built.error().message();
  for (const char* n : {"x1", "x2"}) ASSERT_TRUE(lab.AddNode(n));
  ASSERT_TRUE(lab.Link("r1", "to-x1", "198.18.71.1/30", "x1", "to-r1", "198.18.71.2/30"));
  ASSERT_TRUE(lab.Link("r1", "to-x2", "198.18.72.1/30", "x2", "to-r1", "198.18.72.2/30"));
  ASSERT_TRUE(lab.StartFrr(
      "x1", {{"bgpd", PeerBGPd("x1", kX1, "198.18.71.1", {1, 2, 3, 4},
                               "route-map OUT permit 10\n match ip address prefix-list P2\n"
                               " set as-path prepend 65101 65101\n"
                               "route-map OUT permit 20\n match ip address prefix-list P3\n"
                               " set as-path prepend 65101\n"
                               "route-map OUT permit 30\n match ip address prefix-list P4\n"
                               " set as-path prepend 65101 65109\n set metric 50\n"
                               "route-map OUT permit 40\n")}}));
  ASSERT_TRUE(lab.StartFrr(
      "x2", {{"bgpd", PeerBGPd("x2", kX2, "198.18.72.1", {2, 3, 4},
                               "route-map OUT permit 10\n match ip address prefix-list P2\n"
                               " set as-path prepend 65102\n"
                               "route-map OUT permit 20\n match ip address prefix-list P3\n"
                               " set as-path prepend 65102\n set origin incomplete\n"
                               "route-map OUT permit 30\n match ip address prefix-list P4\n"
                               " set as-path prepend 65102 65109\n set metric 10\n"
                               "route-map OUT permit 40\n")}}));

  // The engine on the test's bus and database; the collector and the BMP server in
  // "col", which reaches both through relays.
  auto server_yaml = lab.WriteFile("server.yaml", fmt::format("database:\n  url: \"{}\"\nnats:\n  url: {}\n"
                                                              "metrics:\n  enabled: false\n"
                                                              "logging:\n  level: info\n  format: json\n",
                                                              db.url, nats_url));
  ASSERT_TRUE(server_yaml);
  auto inbox = BusInbox::Open(nats_url, "lantix.bgp.diff");
  ASSERT_TRUE(inbox) << inbox.error().message();
  auto engine = lab.StartLantix("", "engine", {"engine", "-c", *server_yaml});
  ASSERT_TRUE(engine) << engine.error().message();
  ASSERT_TRUE((*engine)->WaitForOutput("engine started", 30s)) << (*engine)->Stderr();
  auto nats_relay = lab.RelayToNode("col", nats_url);
  ASSERT_TRUE(nats_relay) << nats_relay.error().message();
  CollectorFileOptions co;
  co.id = collector_id;
  co.network = network;
  co.nats_url = "nats://127.0.0.1:" + std::to_string((*nats_relay)->port());
  co.log_level = "info";
  auto collector_yaml = lab.WriteFile("collector.yaml", OSPFv2CollectorFile(co));
  ASSERT_TRUE(collector_yaml);
  auto col = lab.StartLantix("col", "collector", {"collector", "-c", *collector_yaml});
  ASSERT_TRUE(col) << col.error().message();
  auto tail = [](const std::string& s) { return s.substr(s.size() > 12000 ? s.size() - 12000 : 0); };
  Process* bmp = nullptr;
  auto logs = [&] {
    std::string out = "engine stderr (tail):\n" + tail((*engine)->Stderr());
    if (bmp) out += "\nbmp-server stderr (tail):\n" + tail(bmp->Stderr());
    return out;
  };

  // The OSPF area in the database: r1 and r2 are devices, 10 apart.
  std::string r1_dev, r2_dev;
  ASSERT_TRUE(WaitUntil([&] {
    auto a = st.GetDeviceByRouterID(ctx, kR1);
    auto b = st.GetDeviceByRouterID(ctx, kR2);
    if (!a || !b) return false;
    r1_dev = a->ID, r2_dev = b->ID;
    auto links = st.ListLinksByArea(ctx, home->AreaID);
    return links && !links->empty();
  }, 60s)) << logs();

  // All three sessions up and frr holding what the lab announces.
  auto frr_paths = [&](const std::string& prefix) -> size_t {
    auto j = lab.VtyshJSON("r1", "show bgp ipv4 unicast " + prefix + " json");
    return j && j->contains("paths") ? (*j)["paths"].size() : 0;
  };
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& p : kPrefixes) {
      if (frr_paths(p.prefix) != 2) return false;
    }
    return true;
  }, 60s)) << lab.Vtysh("r1", {"show bgp ipv4 unicast summary"}).output;

  // The BMP server, then r1 exports to it.
  store::BMPTarget target;
  target.Name = "r1";
  target.RouterIP = "198.18.60.2";
  target.ASID = home->ASID;
  target.RoutingDomainID = home->RoutingDomainID;
  target.RIBMode = "adj_rib_in_post";
  target.Enabled = true;
  target.HistoryMode = "full";
  target.MaxInitialDumpSeconds = 60;
  ASSERT_TRUE(st.CreateBMPTarget(ctx, target));
  auto srv = StartBMPServer(lab, {.node = "col", .db_url = db.url, .nats_url = nats_url,
                                  .allowed_cidrs = "198.18.60.0/30", .log_level = "info"});
  ASSERT_TRUE(srv) << srv.error().message();
  bmp = *srv;
  lab.Vtysh("r1", {"configure terminal", "router bgp 65010", "bmp targets lab",
                   "bmp connect 198.18.60.1 port 11019 min-retry 100 max-retry 500"});

  auto read_best = [&](const std::string& prefix) -> std::optional<BestRow> {
    auto rows = st.QueryRow(ctx,
                            "SELECT COALESCE(b.deciding_step, ''), COALESCE(host(p.peer_ip), ''), host(b.next_hop), "
                            "COALESCE(b.next_hop_device_id::text, ''), COALESCE(b.igp_metric, -1) "
                            "FROM bgp_best_path b LEFT JOIN bgp_peer p ON p.id = b.source_peer_id "
                            "WHERE b.as_id = $1::uuid AND b.prefix = $2::cidr AND b.device_id = $3::uuid",
                            store::postgres::Args(home->ASID, prefix, r1_dev));
    if (!rows) return std::nullopt;
    BestRow r;
    if (!rows->Scan(r.step, r.peer_ip, r.next_hop, r.nh_device, r.igp)) return std::nullopt;
    return r;
  };
  auto rib_peers = [&](const std::string& prefix) {
    std::map<std::string, bool> out;  // peer address -> is_best
    auto rows = st.Query(ctx,
                         "SELECT host(p.peer_ip), e.is_best FROM bgp_rib_entry e JOIN bgp_peer p ON p.id = e.peer_id "
                         "WHERE p.bmp_target_id = $1::uuid AND e.prefix = $2::cidr",
                         store::postgres::Args(target.ID, prefix));
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string ip;
      bool best = false;
      if (row.Scan(ip, best)) out[ip] = best;
    }
    return out;
  };

  // Every prefix: the engine's best path, its deciding step and next hop are frr's.
  std::map<std::string, BestRow> best;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& p : kPrefixes) {
      auto r = read_best(p.prefix);
      // r2's loopback resolves; the peers' link addresses are in no topology.
      if (!r || r->step != p.step || (r->next_hop == kR2) == r->nh_device.empty()) return false;
      best[p.prefix] = *r;
    }
    return true;
  }, 60s)) << logs();
  std::map<std::string, int64_t> by_nh_device;
  for (const auto& p : kPrefixes) {
    SCOPED_TRACE(p.prefix);
    auto j = lab.VtyshJSON("r1", std::string("show bgp ipv4 unicast ") + p.prefix + " json");
    ASSERT_TRUE(j);
    const nlohmann::json* frr_best = nullptr;
    for (const auto& path : (*j)["paths"]) {
      if (path.contains("bestpath") && path["bestpath"].value("overall", false)) frr_best = &path;
    }
    ASSERT_NE(frr_best, nullptr) << j->dump();
    const std::string reason = (*frr_best)["bestpath"].value("selectionReason", "");
    ASSERT_TRUE(kFrrReason.contains(reason)) << reason;
    const BestRow& ours = best[p.prefix];
    EXPECT_EQ(ours.step, kFrrReason.at(reason));
    EXPECT_EQ(ours.peer_ip, (*frr_best)["peer"].value("peerId", "")) << j->dump();
    EXPECT_EQ(ours.next_hop, (*frr_best)["nexthops"][0].value("ip", "")) << j->dump();
    // r2's loopback is found by router ID, 10 away over OSPF as frr measures it; the
    // peers' link addresses belong to no known device, so no device and no metric.
    if (ours.next_hop == kR2) {
      EXPECT_EQ(ours.nh_device, r2_dev);
      EXPECT_EQ(ours.igp, 10);
      EXPECT_EQ((*frr_best)["nexthops"][0].value("metric", -1), 10) << j->dump();
    } else {
      EXPECT_EQ(ours.nh_device, "");
      EXPECT_EQ(ours.igp, -1);
    }
    by_nh_device[ours.nh_device] += 1;
    // RIB entries: both offers stored, the chosen one marked.
    std::map<std::string, bool> want;
    for (const auto& path : (*j)["paths"]) {
      want[path["peer"].value("peerId", "")] = path.contains("bestpath") && path["bestpath"].value("overall", false);
    }
    EXPECT_TRUE(WaitUntil([&] { return rib_peers(p.prefix) == want; }, 10s)) << logs();
  }
  EXPECT_EQ(by_nh_device[r2_dev], 1);  // 10.90.1.0/24 only
  EXPECT_EQ(by_nh_device[""], 3);
  // bgp.diff: one message per device and committed delta; a written best path counts
  // for its next-hop device, a deleted one against the router that held it.
  auto diffs_since = [&](size_t from) {
    std::vector<std::pair<std::string, int64_t>> out;
    auto all = (*inbox)->Matching("lantix.bgp.diff");
    for (size_t i = from; i < all.size(); ++i) {
      auto ev = bus::DecodeJSON<bus::BGPDiffEvent>(all[i].body.dump());
      EXPECT_TRUE(ev) << all[i].body.dump();
      if (!ev) continue;
      EXPECT_EQ(ev->Changes.size(), 1u);
      for (const auto& c : ev->Changes) {
        EXPECT_EQ(c.Action, "prefix_update");
        out.emplace_back(ev->DeviceID, c.PrefixCountChange);
      }
    }
    return out;
  };
  auto diff_count = [&] { return (*inbox)->Matching("lantix.bgp.diff").size(); };
  // Per device, the sum of the counts since `from` (however the deltas were batched).
  auto net_since = [&](size_t from) {
    std::map<std::string, int64_t> out;
    for (const auto& [d, n] : diffs_since(from)) out[d] += n;
    return out;
  };
  {
    std::set<std::string> devices;
    for (const auto& [d, n] : diffs_since(0)) devices.insert(d);
    // Only r2 is a next-hop device; nothing was deleted.
    EXPECT_EQ(devices, (std::set<std::string>{r2_dev}));
  }

  // A withdrawal: r2 stops announcing 10.90.1.0/24; x1's offer is all that is left
  // (a path without a next-hop device, which no bgp.diff counts).
  lab.Vtysh("r2", {"configure terminal", "router bgp 65010", "address-family ipv4 unicast", "no network 10.90.1.0/24"});
  EXPECT_TRUE(WaitUntil([&] {
    auto r = read_best("10.90.1.0/24");
    return r && r->step == "only_path" && r->peer_ip == kX1 && r->nh_device.empty();
  }, 30s)) << logs();
  EXPECT_TRUE(WaitUntil([&] { return rib_peers("10.90.1.0/24") == std::map<std::string, bool>{{kX1, true}}; }, 10s));

  // x1 goes down: the engine drops its offers on the peer event. 10.90.1.0/24 has no
  // path left; x2 is now the only path of the others; x1 keeps no RIB entries. The
  // only bgp.diff count: the path deleted from r1.
  size_t mark = diff_count();
  lab.Vtysh("r1", {"configure terminal", "router bgp 65010", "neighbor 198.18.71.2 shutdown"});
  EXPECT_TRUE(WaitUntil([&] { return !read_best("10.90.1.0/24").has_value(); }, 30s)) << logs();
  EXPECT_TRUE(WaitUntil([&] {
    auto r = read_best("10.90.3.0/24");
    return r && r->step == "only_path" && r->peer_ip == kX2;
  }, 10s)) << logs();
  auto x1_rows = st.QueryRow(ctx,
                             "SELECT count(*) FROM bgp_rib_entry e JOIN bgp_peer p ON p.id = e.peer_id "
                             "WHERE p.bmp_target_id = $1::uuid AND p.peer_ip = $2::inet",
                             store::postgres::Args(target.ID, std::string(kX1)));
  ASSERT_TRUE(x1_rows);
  int64_t x1_count = -1;
  ASSERT_TRUE(x1_rows->Scan(x1_count));
  EXPECT_EQ(x1_count, 0);
  for (const char* p : {"10.90.2.0/24", "10.90.4.0/24"}) {
    auto r = read_best(p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->peer_ip, kX2) << p;
    EXPECT_EQ(r->step, "only_path") << p;
  }

  EXPECT_TRUE(WaitUntil([&] { return net_since(mark) == std::map<std::string, int64_t>{{r1_dev, -1}}; }, 10s))
      << net_since(mark).size();

  EXPECT_TRUE((*engine)->Running()) << logs();
  EXPECT_TRUE((*srv)->Running()) << logs();
  EXPECT_TRUE((*col)->Running());
}

}  // namespace
}  // namespace lantix::e2e
