// BGP from routers to rows: frr routers in namespaces run OSPF and BGP; r1 exports its
// three peers' routes over BMP to `lantix bmp-server`, and so does gobgpd on g1 for its
// two eBGP peers and one iBGP peer; `lantix collector` reads the OSPF area, and `lantix engine` (a process
// on the test's nats-server and PostgreSQL) turns both into best paths, RIB entries,
// their history intervals and security events. Each prefix is decided by a different
// rule, and the engine's choice and deciding step must be the one frr (and gobgpd) made.
//
//   x1 198.18.71.2/30 -- 198.18.71.1/30 r1 (AS 65010, BMP to col)
//   x2 198.18.72.2/30 -- 198.18.72.1/30 r1
//   r2 over loopbacks, OSPF cost 10 from r1
//   x1 198.18.75.1/30 -- 198.18.75.2/30 g1 (gobgpd, AS 65020, BMP to col over 198.18.73.0/30)
//   x2 198.18.76.1/30 -- 198.18.76.2/30 g1
//   g2 198.18.77.2/30 -- 198.18.77.1/30 g1 (frr, iBGP in AS 65020)
// All of r1's peers are in its own AS (frr 8.4's BMP exporter writes a path learned
// over eBGP with r1's own AS in front, which bmp-server reads without that hop; this
// lab compares r1's iBGP choices); g1's are all eBGP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string_view>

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
// x1 and x2 as g1 sees them, and g1's BGP identifier (its device's router ID).
constexpr const char* kX1G = "198.18.75.1";
constexpr const char* kX2G = "198.18.76.1";
constexpr const char* kG1RID = "198.18.64.21";

// One prefix per rule; each is offered by two of r1's three peers. Paths that must be
// compared on MED come through different neighbour ASes with one origin AS.
struct Prefix {
  const char* prefix;
  const char* step;     // the engine's name of the rule that decides it on r1
  const char* g1_step;  // ... and on g1, which hears only x1 and x2, over eBGP
};
const Prefix kPrefixes[] = {
    {"10.90.1.0/24", "local_pref", "only_path"},     // x1 vs r2 with local preference 200
    {"10.90.2.0/24", "as_path_len", "as_path_len"},  // x1 two ASes long vs x2 one
    {"10.90.3.0/24", "origin", "origin"},            // x1 igp vs x2 incomplete
    {"10.90.4.0/24", "med", "med"},                  // both from AS 65109; x1 MED 50, x2 MED 10
};
// On g1 only: x1's eBGP offer against g2's iBGP one, equal up to the peer type.
constexpr const char* kEBGPOverIBGP = "10.90.6.0/24";
// Offered by x1 from AS 65111 and by x2 from AS 65112; 10.90.2.0/24 and 10.90.3.0/24
// have two origins too (65101 and 65102), so r1 sees three MOAS prefixes at once.
constexpr const char* kMOASOnly = "10.90.5.0/24";
const char* const kMOASPrefixes[] = {"10.90.2.0/24", "10.90.3.0/24", kMOASOnly};
// The storm: x2 announces this many more prefixes at once, well over the ceiling of
// history transitions per target and hour that the engine's file sets.
constexpr int kStormPrefixes = 100;
constexpr int kStormCeiling = 60;

// frr's names for the same rules (its `selectionReason`).
const std::map<std::string, std::string> kFrrReason = {
    {"Local Pref", "local_pref"}, {"AS Path", "as_path_len"}, {"Origin", "origin"},
    {"MED", "med"},
};

std::string PrefixLists() {
  std::string s;
  for (int i = 1; i <= 5; ++i) s += fmt::format("ip prefix-list P{0} seq 5 permit 10.90.{0}.0/24\n", i);
  return s;
}

// A peer of r1 (iBGP) and of g1 (eBGP) announcing `nets` to both with `route_map`
// applied outwards.
std::string PeerBGPd(const std::string& name, const std::string& self, const std::string& r1,
                     const std::string& g1, const std::vector<int>& nets, const std::string& route_map) {
  std::string networks;
  for (int n : nets) networks += fmt::format("  network 10.90.{}.0/24\n", n);
  return fmt::format(
      "hostname {0}\n{6}{4}router bgp 65010\n bgp router-id {1}\n no bgp ebgp-requires-policy\n"
      " no bgp network import-check\n neighbor {2} remote-as 65010\n neighbor {2} timers 3 9\n"
      " neighbor {2} timers connect 1\n neighbor {5} remote-as 65020\n neighbor {5} timers 3 9\n"
      " neighbor {5} timers connect 1\n address-family ipv4 unicast\n{3}  neighbor {2} route-map OUT out\n"
      "  neighbor {5} route-map OUT out\n exit-address-family\n",
      name, self, r1, networks, route_map, g1, PrefixLists());
}

struct BestRow {
  std::string step, peer_ip, next_hop, nh_device;
  int64_t igp = -1;
};

TEST(BGPEngineE2E, BestPathsFromFrrThroughBMPServerAndEngine) {
  LANTIX_E2E_REQUIRE({"bgpd"});
  if (access("/usr/bin/gobgpd", X_OK) != 0 || access("/usr/bin/gobgp", X_OK) != 0) {
    LANTIX_MISSING_PEER() << "gobgpd is missing";
  }
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin);
  const std::string binary = LantixBinary();
  const std::string network = "bgpe" + std::to_string(getpid());
  const std::string collector_id = "bgpe-ospfv2-" + std::to_string(getpid());
  const Context ctx = Context::Background();
  TestDatabase db{admin, testutil::CreateTestDatabase(admin, "bgpe2e")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");
  auto& st = *os.st;
  auto home = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network, 65010, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();
  ASSERT_EQ(RegisterCollector(ctx, st, collector_id, home->AreaID), "");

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
  for (const char* n : {"x1", "x2", "g1", "g2"}) ASSERT_TRUE(lab.AddNode(n));
  ASSERT_TRUE(lab.Link("r1", "to-x1", "198.18.71.1/30", "x1", "to-r1", "198.18.71.2/30"));
  ASSERT_TRUE(lab.Link("r1", "to-x2", "198.18.72.1/30", "x2", "to-r1", "198.18.72.2/30"));
  ASSERT_TRUE(lab.Link("x1", "to-g1", "198.18.75.1/30", "g1", "to-x1", "198.18.75.2/30"));
  ASSERT_TRUE(lab.Link("x2", "to-g1", "198.18.76.1/30", "g1", "to-x2", "198.18.76.2/30"));
  ASSERT_TRUE(lab.Link("g1", "to-col", "198.18.73.2/30", "col", "to-g1", "198.18.73.1/30"));
  ASSERT_TRUE(lab.Link("g1", "to-g2", "198.18.77.1/30", "g2", "to-g1", "198.18.77.2/30"));
  // g2 offers 10.90.6.0/24 to g1 one AS long, as x1's eBGP offer is.
  ASSERT_TRUE(lab.StartFrr(
      "g2", {{"bgpd", "hostname g2\nroute-map OUT permit 10\n set as-path prepend 65206\n"
                      "router bgp 65020\n bgp router-id 198.18.64.22\n no bgp network import-check\n"
                      " neighbor 198.18.77.1 remote-as 65020\n neighbor 198.18.77.1 timers 3 9\n"
                      " neighbor 198.18.77.1 timers connect 1\n address-family ipv4 unicast\n"
                      "  network 10.90.6.0/24\n  neighbor 198.18.77.1 route-map OUT out\n exit-address-family\n"}}));
  ASSERT_TRUE(lab.StartFrr(
      "x1", {{"bgpd", PeerBGPd("x1", kX1, "198.18.71.1", "198.18.75.2", {1, 2, 3, 4, 5, 6},
                               "route-map OUT permit 10\n match ip address prefix-list P2\n"
                               " set as-path prepend 65101 65101\n"
                               "route-map OUT permit 20\n match ip address prefix-list P3\n"
                               " set as-path prepend 65101\n"
                               "route-map OUT permit 30\n match ip address prefix-list P4\n"
                               " set as-path prepend 65101 65109\n set metric 50\n"
                               "route-map OUT permit 35\n match ip address prefix-list P5\n"
                               " set as-path prepend 65101 65111\n"
                               "route-map OUT permit 40\n")}}));
  ASSERT_TRUE(lab.StartFrr(
      "x2", {{"bgpd", PeerBGPd("x2", kX2, "198.18.72.1", "198.18.76.2", {2, 3, 4, 5},
                               "route-map OUT permit 10\n match ip address prefix-list P2\n"
                               " set as-path prepend 65102\n"
                               "route-map OUT permit 20\n match ip address prefix-list P3\n"
                               " set as-path prepend 65102\n set origin incomplete\n"
                               "route-map OUT permit 30\n match ip address prefix-list P4\n"
                               " set as-path prepend 65102 65109\n set metric 10\n"
                               "route-map OUT permit 35\n match ip address prefix-list P5\n"
                               " set as-path prepend 65102 65112\n"
                               "route-map OUT permit 40\n")}}));
  // gobgpd on g1: eBGP to x1 and x2, its pre-policy view exported to the BMP server.
  auto g1_toml = lab.WriteFile(
      "g1.toml", fmt::format("[global.config]\n  as = 65020\n  router-id = \"{}\"\n  port = 179\n"
                             "[global.route-selection-options.config]\n  always-compare-med = true\n"
                             // g1 only listens: what it passed on would come back to the lab
                             // from x1 and x2 as the timing of its sessions has it.
                             "[global.apply-policy.config]\n  default-export-policy = \"reject-route\"\n"
                             "[[neighbors]]\n  [neighbors.config]\n    neighbor-address = \"{}\"\n    peer-as = 65010\n"
                             "  [neighbors.timers.config]\n    hold-time = 9\n    keepalive-interval = 3\n"
                             "    connect-retry = 1\n"
                             "  [[neighbors.afi-safis]]\n    [neighbors.afi-safis.config]\n      afi-safi-name = \"ipv4-unicast\"\n"
                             "[[neighbors]]\n  [neighbors.config]\n    neighbor-address = \"{}\"\n    peer-as = 65010\n"
                             "  [neighbors.timers.config]\n    hold-time = 9\n    keepalive-interval = 3\n"
                             "    connect-retry = 1\n"
                             "  [[neighbors.afi-safis]]\n    [neighbors.afi-safis.config]\n      afi-safi-name = \"ipv4-unicast\"\n"
                             "[[neighbors]]\n  [neighbors.config]\n    neighbor-address = \"198.18.77.2\"\n    peer-as = 65020\n"
                             "  [neighbors.timers.config]\n    hold-time = 9\n    keepalive-interval = 3\n"
                             "    connect-retry = 1\n"
                             "  [[neighbors.afi-safis]]\n    [neighbors.afi-safis.config]\n      afi-safi-name = \"ipv4-unicast\"\n"
                             "[[bmp-servers]]\n  [bmp-servers.config]\n    address = \"198.18.73.1\"\n    port = 11019\n"
                             "    route-monitoring-policy = \"pre-policy\"\n    statistics-timeout = 15\n",
                             kG1RID, kX1G, kX2G));
  ASSERT_TRUE(g1_toml);
  auto gobgpd = Spawn({"ip", "netns", "exec", lab.Namespace("g1"), "gobgpd", "-f", *g1_toml, "--api-hosts",
                       "127.0.0.1:50071"},
                      lab.dir() + "/g1-gobgpd.out", lab.dir() + "/g1-gobgpd.err");
  ASSERT_TRUE(gobgpd) << gobgpd.error().message();
  auto gobgp_rib = [&]() -> std::optional<nlohmann::json> {
    auto r = lab.Exec("g1", {"gobgp", "-p", "50071", "global", "rib", "-a", "ipv4", "-j"}, 20s);
    if (!r.ok()) return std::nullopt;
    auto j = nlohmann::json::parse(r.output, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
  };

  // The engine on the test's bus and database; the collector and the BMP server in
  // "col", which reaches both through relays.
  // History intervals with a 1 s debounce window, and a storm ceiling the lab's own
  // announcements stay under until the storm below.
  auto server_yaml = lab.WriteServerConfig(
      db.url, nats_url,
      fmt::format("bgp_history:\n  enabled: true\n  debounce_seconds: 1\n  storm_ceiling_per_hour: {}\n", kStormCeiling));
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto inbox = BusInbox::Open(nats_url, "lantix.bgp.diff");
  ASSERT_TRUE(inbox) << inbox.error().message();
  auto engine = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(engine) << engine.error().message();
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
  Process* eng = *engine;  // the running engine (a second one after the restart)
  auto logs = [&] {
    std::string out = "engine stderr (tail):\n" + tail(eng->Stderr());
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
    return frr_paths(kMOASOnly) == 2;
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
  // g1 in an AS record of its own, linked to a device of its own (outside OSPF).
  store::AutonomousSystem g1_as;
  g1_as.NetworkID = home->NetworkID;
  g1_as.ASN = 65020;
  g1_as.Name = "g1-as";
  ASSERT_TRUE(st.CreateAS(ctx, g1_as));
  store::RoutingDomain g1_rd;
  g1_rd.ASID = g1_as.ID;
  g1_rd.Name = "g1-rd";
  g1_rd.Type = "global";
  ASSERT_TRUE(st.CreateRoutingDomain(ctx, g1_rd));
  auto g1_row = st.QueryRow(ctx, "INSERT INTO device (router_id, hostname) VALUES ($1::inet, 'g1') RETURNING id::text",
                            store::postgres::Args(std::string(kG1RID)));
  ASSERT_TRUE(g1_row) << g1_row.error().message();
  std::string g1_dev;
  ASSERT_TRUE(g1_row->Scan(g1_dev));
  store::BMPTarget g1_target;
  g1_target.Name = "g1";
  g1_target.RouterIP = "198.18.73.2";
  g1_target.ASID = g1_as.ID;
  g1_target.RoutingDomainID = g1_rd.ID;
  g1_target.DeviceID = g1_dev;
  g1_target.RIBMode = "adj_rib_in_pre";
  g1_target.Enabled = true;
  g1_target.HistoryMode = "full";
  g1_target.MaxInitialDumpSeconds = 60;
  ASSERT_TRUE(st.CreateBMPTarget(ctx, g1_target));
  // r1 and g1 export from 198.18.60.2 and 198.18.73.2: the lab's range covers both.
  auto srv = StartBMPServer(lab, {.node = "col", .db_url = db.url, .nats_url = nats_url,
                                  .allowed_cidrs = "198.18.0.0/16", .log_level = "info"});
  ASSERT_TRUE(srv) << srv.error().message();
  bmp = *srv;
  lab.Vtysh("r1", {"configure terminal", "router bgp 65010", "bmp targets lab",
                   "bmp connect 198.18.60.1 port 11019 min-retry 100 max-retry 500"});
  // Now and then frr 8.4 exports a Peer Up without the session's OPEN messages, which
  // the server rightly refuses as unreadable, and that peer's routes never arrive.
  // Resetting the session makes frr send a whole Peer Up, as an operator would do.
  const auto r1_peer_up = [&](const std::string& ip) {
    const std::string out = bmp->Stderr();
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string_view line(out.data() + at, end - at);
      if (line.find("\"message\":\"BMP Peer Up\"") != std::string_view::npos &&
          line.find("\"remote\":\"198.18.60.2:") != std::string_view::npos &&
          line.find("\"peer_ip\":\"" + ip + "\"") != std::string_view::npos) {
        return true;
      }
      at = end + 1;
    }
    return false;
  };
  for (const std::string ip : {kR2, kX1, kX2}) {
    if (WaitUntil([&] { return r1_peer_up(ip); }, 15s)) continue;
    lab.Vtysh("r1", {"clear bgp ipv4 unicast " + ip});
    ASSERT_TRUE(WaitUntil([&] { return r1_peer_up(ip); }, 60s)) << ip << logs();
  }

  auto read_best_on = [&](const std::string& as_id, const std::string& device,
                          const std::string& prefix) -> std::optional<BestRow> {
    auto rows = st.QueryRow(ctx,
                            "SELECT COALESCE(b.deciding_step, ''), COALESCE(host(p.peer_ip), ''), host(b.next_hop), "
                            "COALESCE(b.next_hop_device_id::text, ''), COALESCE(b.igp_metric, -1) "
                            "FROM bgp_best_path b LEFT JOIN bgp_peer p ON p.id = b.source_peer_id "
                            "WHERE b.as_id = $1::uuid AND b.prefix = $2::cidr AND b.device_id = $3::uuid",
                            store::postgres::Args(as_id, prefix, device));
    if (!rows) return std::nullopt;
    BestRow r;
    if (!rows->Scan(r.step, r.peer_ip, r.next_hop, r.nh_device, r.igp)) return std::nullopt;
    return r;
  };
  auto read_best = [&](const std::string& prefix) { return read_best_on(home->ASID, r1_dev, prefix); };
  // r1's best-path intervals of a prefix in time order: (source peer, still open).
  using Interval = std::pair<std::string, bool>;
  auto best_history = [&](const std::string& prefix) {
    std::vector<Interval> out;
    auto rows = st.Query(ctx,
                         "SELECT COALESCE(host(p.peer_ip), ''), h.valid_to IS NULL FROM bgp_best_path_history h "
                         "LEFT JOIN bgp_peer p ON p.id = h.source_peer_id WHERE h.as_id = $1::uuid AND "
                         "h.prefix = $2::cidr AND h.device_id = $3::uuid ORDER BY h.valid_from, h.valid_to NULLS LAST",
                         store::postgres::Args(home->ASID, prefix, r1_dev));
    if (!rows) return out;
    for (const auto& row : *rows) {
      Interval i;
      if (row.Scan(i.first, i.second)) out.push_back(i);
    }
    return out;
  };
  auto last_interval = [&](const std::string& prefix) -> std::optional<Interval> {
    auto h = best_history(prefix);
    if (h.empty()) return std::nullopt;
    return h.back();
  };
  auto count = [&](const std::string& sql, store::postgres::Args args) -> int64_t {
    auto row = st.QueryRow(ctx, sql, std::move(args));
    int64_t n = -1;
    if (!row || !row->Scan(n)) return -1;
    return n;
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
    EXPECT_TRUE(WaitUntil([&] { return rib_peers(p.prefix) == want; }, 60s)) << logs();
  }
  EXPECT_EQ(by_nh_device[r2_dev], 1);  // 10.90.1.0/24 only
  EXPECT_EQ(by_nh_device[""], 3);

  // gobgpd's feed: g1's best paths, decided by the engine's rules over its eBGP
  // offers, are the ones gobgpd itself marks best; all its offers are RIB entries.
  std::vector<std::pair<std::string, std::string>> g1_steps = {{kEBGPOverIBGP, "ebgp_over_ibgp"}};
  for (const auto& p : kPrefixes) g1_steps.emplace_back(p.prefix, p.g1_step);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& [prefix, step] : g1_steps) {
      auto r = read_best_on(g1_as.ID, g1_dev, prefix);
      if (!r || r->step != step) return false;
    }
    return true;
  }, 60s)) << logs() << "\ngobgpd:\n" << lab.Exec("g1", {"gobgp", "-p", "50071", "global", "rib"}).output;
  {
    auto rib = gobgp_rib();
    ASSERT_TRUE(rib);
    size_t offers = 0;
    for (const auto& [prefix, step] : g1_steps) {
      SCOPED_TRACE(prefix);
      ASSERT_TRUE(rib->contains(prefix)) << rib->dump();
      std::string gobgp_best;
      for (const auto& path : (*rib)[prefix]) {
        ++offers;
        if (path.value("best", false)) gobgp_best = path.value("neighbor-ip", "");
      }
      auto ours = read_best_on(g1_as.ID, g1_dev, prefix);
      ASSERT_TRUE(ours);
      EXPECT_EQ(ours->peer_ip, gobgp_best) << rib->dump();
      EXPECT_EQ(ours->next_hop, gobgp_best);  // eBGP: the peer's own address
      // ... which is found among g1's own eBGP sessions: g1 is the exit, no IGP between.
      EXPECT_EQ(ours->nh_device, g1_dev);
      EXPECT_EQ(ours->igp, 0);
    }
    EXPECT_EQ(offers, 9u);  // 10.90.1.0/24 from x1 alone
    EXPECT_TRUE(WaitUntil([&] {
      return count("SELECT count(*) FROM bgp_rib_entry e JOIN bgp_peer p ON p.id = e.peer_id "
                   "WHERE p.bmp_target_id = $1::uuid AND e.prefix <<= '10.90.0.0/16'",
                   store::postgres::Args(g1_target.ID)) == 11;  // with 10.90.5.0/24 from both
    }, 10s)) << [&] {
      std::string out;
      if (auto rows = st.Query(ctx, "SELECT host(p.peer_ip) || ' ' || e.prefix::text FROM bgp_rib_entry e JOIN bgp_peer p "
                                    "ON p.id = e.peer_id WHERE p.bmp_target_id = $1::uuid ORDER BY 1",
                               store::postgres::Args(g1_target.ID))) {
        for (const auto& row : *rows) {
          std::string line;
          if (row.Scan(line)) out += line + "\n";
        }
      }
      return out;
    }();
  }

  // MOAS: three prefixes with two origins each, one event each on r1 in the area, and
  // together an incident of the area.
  const std::string moas_q = "SELECT count(*) FROM topology_event WHERE area_id = $1::uuid AND event_type = $2 "
                             "AND router_id = $3 AND detail->>'prefix' = $4";
  for (const char* p : kMOASPrefixes) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(WaitUntil([&] {
      return count(moas_q, store::postgres::Args(home->AreaID, "bgp_moas_observed", std::string(kR1), std::string(p))) == 1;
    }, 10s)) << logs();
  }
  {
    auto origins = st.QueryRow(ctx, "SELECT (detail->'origins')::text FROM topology_event WHERE event_type = "
                                    "'bgp_moas_observed' AND detail->>'prefix' = $1",
                               store::postgres::Args(std::string(kMOASOnly)));
    std::string o;
    ASSERT_TRUE(origins && origins->Scan(o));
    EXPECT_EQ(nlohmann::json::parse(o), nlohmann::json::array({65111, 65112}));
  }
  EXPECT_TRUE(WaitUntil([&] {
    return count("SELECT count(DISTINCT e.id) FROM topology_event e JOIN topology_incident_event ie ON ie.event_id = e.id "
                 "JOIN topology_incident i ON i.id = ie.incident_id WHERE i.area_id = $1::uuid AND "
                 "e.event_type = 'bgp_moas_observed' AND e.detail->>'prefix' IN ('10.90.2.0/24', '10.90.3.0/24', "
                 "'10.90.5.0/24')",
                 store::postgres::Args(home->AreaID)) == 3;
  }, 20s)) << logs();
  EXPECT_EQ(count("SELECT count(*) FROM topology_event WHERE event_type = 'bgp_moas_cleared'", {}), 0);

  // History with a 1 s window: r2's path for 10.90.1.0/24 is one open interval.
  EXPECT_TRUE(WaitUntil([&] { return best_history("10.90.1.0/24") == std::vector<Interval>{{kR2, true}}; }, 60s))
      << logs();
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
    // The next-hop devices: r2 for r1's path, and g1 for its own (an eBGP next hop is
    // the address of a session the device holds); nothing was deleted.
    EXPECT_EQ(devices, (std::set<std::string>{r2_dev, g1_dev}));
  }

  // A withdrawal: r2 stops announcing 10.90.1.0/24; x1's offer is all that is left
  // (a path without a next-hop device, which no bgp.diff counts).
  lab.Vtysh("r2", {"configure terminal", "router bgp 65010", "address-family ipv4 unicast", "no network 10.90.1.0/24"});
  EXPECT_TRUE(WaitUntil([&] {
    auto r = read_best("10.90.1.0/24");
    return r && r->step == "only_path" && r->peer_ip == kX1 && r->nh_device.empty();
  }, 30s)) << logs();
  EXPECT_TRUE(WaitUntil([&] { return rib_peers("10.90.1.0/24") == std::map<std::string, bool>{{kX1, true}}; }, 60s));
  // r2's interval closed, x1's opened.
  EXPECT_TRUE(WaitUntil([&] {
    return best_history("10.90.1.0/24") == std::vector<Interval>{{kR2, false}, {kX1, true}};
  }, 20s)) << logs();

  // x1 goes down: the engine drops its offers on the peer event. 10.90.1.0/24 has no
  // path left; x2 is now the only path of the others; x1 keeps no RIB entries. The
  // only bgp.diff counts: the paths deleted from r1 (10.90.1.0/24 and 10.90.6.0/24,
  // which only x1 offers it).
  size_t mark = diff_count();
  lab.Vtysh("r1", {"configure terminal", "router bgp 65010", "neighbor 198.18.71.2 shutdown"});
  EXPECT_TRUE(WaitUntil([&] { return !read_best("10.90.1.0/24").has_value(); }, 30s)) << logs();
  EXPECT_TRUE(WaitUntil([&] {
    auto r = read_best("10.90.3.0/24");
    return r && r->step == "only_path" && r->peer_ip == kX2;
  }, 10s)) << logs();
  // The engine writes the recomputed best paths first, one prefix group at a time, and
  // purges the peer's RIB rows only after every group's writes (so that no queued
  // write of a row lands after its purge): each state is waited for, not read once
  // right after another one moved.
  const std::string x1_rows_q = "SELECT count(*) FROM bgp_rib_entry e JOIN bgp_peer p ON p.id = e.peer_id "
                                "WHERE p.bmp_target_id = $1::uuid AND p.peer_ip = $2::inet";
  EXPECT_TRUE(WaitUntil([&] { return count(x1_rows_q, store::postgres::Args(target.ID, std::string(kX1))) == 0; },
                        10s))
      << count(x1_rows_q, store::postgres::Args(target.ID, std::string(kX1))) << " RIB rows of x1 left\n" << logs();
  for (const char* p : {"10.90.2.0/24", "10.90.4.0/24"}) {
    EXPECT_TRUE(WaitUntil([&] {
      auto r = read_best(p);
      return r && r->peer_ip == kX2 && r->step == "only_path";
    }, 10s)) << p << ": " << (read_best(p) ? read_best(p)->peer_ip + " " + read_best(p)->step : "no best path");
  }

  EXPECT_TRUE(WaitUntil([&] { return net_since(mark) == std::map<std::string, int64_t>{{r1_dev, -2}}; }, 60s))
      << net_since(mark).size();

  // The peer's loss closes its intervals in both histories: x1's best path of
  // 10.90.1.0/24 and every RIB interval of x1 on r1.
  const std::string open_rib_q = "SELECT count(*) FROM bgp_rib_entry_history WHERE device_id = $1::uuid AND "
                                 "peer_ip = $2::inet AND valid_to IS NULL";
  EXPECT_TRUE(WaitUntil([&] {
    return best_history("10.90.1.0/24") == std::vector<Interval>{{kR2, false}, {kX1, false}} &&
           count(open_rib_q, store::postgres::Args(r1_dev, std::string(kX1))) == 0;
  }, 20s)) << logs();
  EXPECT_GE(count("SELECT count(*) FROM bgp_rib_entry_history WHERE device_id = $1::uuid AND peer_ip = $2::inet",
                  store::postgres::Args(r1_dev, std::string(kX1))),
            5);
  // 10.90.3.0/24 may be of another prefix group than 10.90.1.0/24, whose history is
  // written apart.
  EXPECT_TRUE(WaitUntil([&] { return last_interval("10.90.3.0/24") == Interval(kX2, true); }, 60s)) << logs();
  // One origin left on each MOAS prefix: cleared, on r1 in the same area.
  for (const char* p : kMOASPrefixes) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(WaitUntil([&] {
      return count(moas_q, store::postgres::Args(home->AreaID, "bgp_moas_cleared", std::string(kR1), std::string(p))) == 1;
    }, 10s)) << logs();
  }

  // A storm: x2 announces many prefixes at once. The live tables take them all; both
  // histories of r1's target stop at the ceiling and open a suppression episode each.
  {
    std::vector<std::string> cmds = {"configure terminal", "router bgp 65010", "address-family ipv4 unicast"};
    for (int i = 0; i < kStormPrefixes; ++i) cmds.push_back(fmt::format("network 10.91.{}.0/24", i));
    auto r = lab.Vtysh("x2", cmds);
    ASSERT_TRUE(r.ok()) << r.errors;
  }
  const std::string storm_live_q = "SELECT count(*) FROM bgp_best_path WHERE device_id = $1::uuid AND prefix <<= "
                                   "'10.91.0.0/16'";
  EXPECT_TRUE(WaitUntil([&] { return count(storm_live_q, store::postgres::Args(r1_dev)) == kStormPrefixes; }, 60s))
      << logs();
  const std::string episodes_q = "SELECT count(*) FROM bgp_history_suppression WHERE bmp_target_id = $1::uuid AND "
                                 "kind = $2 AND ended_at IS NULL";
  for (const char* kind : {"best_path", "rib"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(WaitUntil([&] { return count(episodes_q, store::postgres::Args(target.ID, std::string(kind))) == 1; },
                          10s))
        << logs();
  }
  EXPECT_TRUE(eng->WaitForOutput("BGP history storm ceiling exceeded", 60s)) << logs();
  // A withdrawal while suspended: the live path goes, its interval stays open.
  lab.Vtysh("x2", {"configure terminal", "router bgp 65010", "address-family ipv4 unicast", "no network 10.90.4.0/24"});
  EXPECT_TRUE(WaitUntil([&] { return !read_best("10.90.4.0/24").has_value(); }, 30s)) << logs();
  ASSERT_EQ(last_interval("10.90.4.0/24"), Interval(kX2, true));
  ASSERT_EQ(count(open_rib_q + " AND prefix = '10.90.4.0/24'", store::postgres::Args(r1_dev, std::string(kX2))), 1);

  // The engine restarts: its seeding closes the orphaned intervals, opens intervals
  // for what the storm kept out of the history, and closes the episodes.
  EXPECT_EQ(eng->Stop(40s), 0) << logs();
  auto engine2 = lab.StartLantix("", "engine-restarted", {"engine", "-c", *server_yaml});
  ASSERT_TRUE(engine2) << engine2.error().message();
  eng = *engine2;
  EXPECT_TRUE(eng->WaitForOutput("D-SEED: BGP best-path history reconciled from live table", 60s)) << logs();
  EXPECT_TRUE(eng->WaitForOutput("D-SEED: BGP RIB history reconciled from live table", 60s)) << logs();
  EXPECT_TRUE(WaitUntil([&] {
    return last_interval("10.90.4.0/24") == Interval(kX2, false) &&
           count(open_rib_q + " AND prefix = '10.90.4.0/24'", store::postgres::Args(r1_dev, std::string(kX2))) == 0;
  }, 30s)) << logs();
  for (const char* kind : {"best_path", "rib"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(WaitUntil([&] { return count(episodes_q, store::postgres::Args(target.ID, std::string(kind))) == 0; },
                          30s))
        << logs();
    EXPECT_EQ(count("SELECT count(*) FROM bgp_history_suppression WHERE bmp_target_id = $1::uuid AND kind = $2",
                    store::postgres::Args(target.ID, std::string(kind))),
              1);
  }
  // Every storm prefix has one open interval on r1; those the storm refused came from
  // the seeding.
  EXPECT_EQ(count("SELECT count(*) FROM bgp_best_path_history WHERE device_id = $1::uuid AND valid_to IS NULL AND "
                  "prefix <<= '10.91.0.0/16'",
                  store::postgres::Args(r1_dev)),
            kStormPrefixes);
  EXPECT_GE(count("SELECT count(*) FROM bgp_best_path_history WHERE device_id = $1::uuid AND origin = 'seed' AND "
                  "prefix <<= '10.91.0.0/16'",
                  store::postgres::Args(r1_dev)),
            kStormPrefixes - kStormCeiling);
  EXPECT_EQ(count("SELECT count(*) FROM bgp_rib_entry_history WHERE device_id = $1::uuid AND valid_to IS NULL AND "
                  "prefix <<= '10.91.0.0/16'",
                  store::postgres::Args(r1_dev)),
            kStormPrefixes);

  EXPECT_TRUE(eng->Running()) << logs();
  EXPECT_TRUE((*srv)->Running()) << logs();
  EXPECT_TRUE((*col)->Running());
}

}  // namespace
}  // namespace lantix::e2e
