// EVPN from route origination to stored services: two gobgpd PEs originate EVPN routes
// of types 1 to 5 towards g1, which exports its peers' pre-policy routes over BMP to
// `lantix bmp-server`; the server publishes them on the test's nats-server and the
// engine (in this process, on that bus) stores instances, members, segments and MAC/IP
// counts, finds
// a MAC move (gobgpd numbers the MAC mobility sequence itself when a PE learns a MAC
// another PE advertises) and the loss of a PE when its session goes.
//
//   g2 (PE 1, AS 65020) 198.18.112.2 -- 198.18.112.1 g1 (AS 65010) 198.18.2.1 -- 198.18.2.2 col
//   g3 (PE 2, AS 65030) 198.18.113.2 -- 198.18.113.1 g1                      (bmp-server)
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/bus/nats/nats.h"
#include "internal/e2e/bmp_support.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/e2e/log_support.h"
#include "internal/engine/dns.h"
#include "internal/engine/engine.h"
#include "internal/logging/logging.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

constexpr const char* kPE1 = "198.18.112.2";  // g2's session address: the next hop of its routes
constexpr const char* kPE2 = "198.18.113.2";
constexpr const char* kPE1Router = "198.18.0.12";
constexpr const char* kPE2Router = "198.18.0.13";
constexpr const char* kRD1 = "198.18.0.12:200";
constexpr const char* kRD2 = "198.18.0.13:200";
constexpr const char* kRDVPWS = "198.18.0.12:100";
constexpr const char* kESI = "LACP aa:bb:cc:dd:ee:ff 1";
constexpr const char* kMoving = "aa:bb:cc:00:01:01";

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string GobgpConfig(uint32_t as, const std::string& router_id,
                        const std::vector<std::pair<std::string, uint32_t>>& neighbors, const std::string& bmp = "") {
  std::string s = fmt::format("[global.config]\n  as = {}\n  router-id = \"{}\"\n  port = 179\n", as, router_id);
  for (const auto& [addr, peer_as] : neighbors) {
    s += fmt::format(
        "[[neighbors]]\n  [neighbors.config]\n    neighbor-address = \"{}\"\n    peer-as = {}\n"
        "  [neighbors.timers.config]\n    connect-retry = 1\n    hold-time = 9\n    keepalive-interval = 3\n"
        "  [[neighbors.afi-safis]]\n    [neighbors.afi-safis.config]\n      afi-safi-name = \"l2vpn-evpn\"\n",
        addr, peer_as);
  }
  if (!bmp.empty()) {
    s += fmt::format("[[bmp-servers]]\n  [bmp-servers.config]\n    address = \"{}\"\n    port = 11019\n"
                     "    route-monitoring-policy = \"pre-policy\"\n",
                     bmp);
  }
  return s;
}

TEST(EVPNE2E, GobgpPEsThroughBMPServerToStoredServicesMovesAndPELoss) {
  LANTIX_E2E_REQUIRE({"bgpd"});
  if (access("/usr/bin/gobgpd", X_OK) != 0 || access("/usr/bin/gobgp", X_OK) != 0) {
    LANTIX_MISSING_PEER() << "gobgpd is missing";
  }
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin);
  const Context ctx = Context::Background();
  TestDatabase db{admin, testutil::CreateTestDatabase(admin, "evpne2e")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, LantixBinary(), db.url, os), "");
  auto& st = *os.st;
  using store::postgres::Args;
  auto one = [&](const std::string& sql, const Args& args) {
    auto rows = st.QueryRow(ctx, sql, args);
    std::string v;
    if (rows) (void)rows->Scan(v);
    return v;
  };
  const std::string network = "evpne" + std::to_string(getpid());
  auto home = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network, 65010, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();
  // The PEs as devices of the area: found by their session addresses, known by their
  // router IDs.
  std::map<std::string, std::string> pe_device;
  for (auto [pe, rid] : {std::pair{kPE1, kPE1Router}, std::pair{kPE2, kPE2Router}}) {
    const std::string dev = one("INSERT INTO device (router_id, hostname) VALUES ($1::inet, $2) RETURNING id::text",
                                Args(std::string(rid), std::string("pe-") + rid));
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(st.Exec(ctx, "INSERT INTO device_address (device_id, address, addr_type, source) "
                             "VALUES ($1::uuid, $2::inet, 'interface', 'manual')", Args(dev, std::string(pe))));
    ASSERT_TRUE(st.Exec(ctx, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                        Args(dev, home->AreaID)));
    pe_device[pe] = dev;
  }
  store::BMPTarget target;
  target.Name = "g1";
  target.RouterIP = "198.18.2.1";
  target.ASID = home->ASID;
  target.RoutingDomainID = home->RoutingDomainID;
  target.RIBMode = "adj_rib_in_pre";
  target.Enabled = true;
  target.HistoryMode = "full";
  target.MaxInitialDumpSeconds = 60;
  ASSERT_TRUE(st.CreateBMPTarget(ctx, target));

  Lab lab("evpn");
  ASSERT_TRUE(lab.Reset());
  for (const char* n : {"col", "g1", "g2", "g3"}) ASSERT_TRUE(lab.AddNode(n));
  ASSERT_TRUE(lab.Link("g1", "to-col", "198.18.2.1/24", "col", "to-g1", "198.18.2.2/24"));
  ASSERT_TRUE(lab.Link("g1", "to-g2", "198.18.112.1/24", "g2", "to-g1", "198.18.112.2/24"));
  ASSERT_TRUE(lab.Link("g1", "to-g3", "198.18.113.1/24", "g3", "to-g1", "198.18.113.2/24"));

  // The engine on the test's bus and database (debug: the gate's answers are logged);
  // reverse lookups stay on this host (nothing listens on the discard port).
  auto mb = bus::nats::Connect(ctx, nats_url, "");
  ASSERT_TRUE(mb) << mb.error().message();
  auto log_buf = std::make_shared<LogBuffer>();
  logging::Options lo;
  lo.level = logging::Level::kDebug;
  lo.max_rate = 100000;
  lo.writer = log_buf;
  logging::Logger engine_log(lo);
  std::vector<engine::Option> options;
  if (auto r = engine::NewCaresResolver({.servers = "127.0.0.1:9", .tries = 1})) options.push_back(engine::WithReverseResolver(*r));
  auto eng = engine::NewEngine(**mb, st, nullptr, 90, engine_log, options);
  auto [run_ctx, cancel_run] = Context::WithCancel(Context::Background());
  Status run = Ok();
  std::thread runner([&, c = run_ctx] { run = eng->Run(c); });
  struct Join {  // a failed assertion still stops the engine and its bus
    std::function<void()> cancel;
    std::thread& t;
    bus::MessageBus& b;
    ~Join() {
      cancel();
      if (t.joinable()) t.join();
      b.Close();
    }
  } join{cancel_run, runner, **mb};
  ASSERT_TRUE(WaitUntil([&] { return log_buf->Text().find("engine started") != std::string::npos; }, 30s))
      << log_buf->Text();
  auto srv = StartBMPServer(lab, {.node = "col", .db_url = db.url, .nats_url = nats_url,
                                  .allowed_cidrs = "198.18.2.0/24", .log_level = "info"});
  ASSERT_TRUE(srv) << srv.error().message();
  auto rib = BusInbox::Open(nats_url, "lantix.evpn.rib.>");
  ASSERT_TRUE(rib) << rib.error().message();
  auto tail = [](const std::string& s) { return s.substr(s.size() > 12000 ? s.size() - 12000 : 0); };
  // On a failure: the MAC routes the server published, then the logs.
  auto logs = [&] {
    std::string macs;
    for (const auto& m : (*rib)->Matching("lantix.evpn.rib.")) {
      for (const auto& r : m.body.value("routes", nlohmann::json::array())) {
        if (r.value("route_type", 0) == 2) macs += r.dump() + "\n";
      }
    }
    return "MAC routes:\n" + macs + "engine log (tail):\n" + tail(log_buf->Text()) + "\nbmp-server stderr (tail):\n" +
           tail((*srv)->Stderr());
  };

  // gobgpd: g1 between the two PEs, exporting to the server.
  std::map<std::string, std::string> config;
  for (auto& [node, text] :
       std::map<std::string, std::string>{
           {"g1", GobgpConfig(65010, "198.18.0.11", {{kPE1, 65020}, {kPE2, 65030}}, "198.18.2.2")},
           {"g2", GobgpConfig(65020, kPE1Router, {{"198.18.112.1", 65010}})},
           {"g3", GobgpConfig(65030, kPE2Router, {{"198.18.113.1", 65010}})}}) {
    auto f = lab.WriteFile(node + ".toml", text);
    ASSERT_TRUE(f);
    config[node] = *f;
  }
  std::map<std::string, std::unique_ptr<Process>> gobgpd;
  auto start_gobgpd = [&](const std::string& node) {
    auto p = Spawn({"ip", "netns", "exec", lab.Namespace(node), "gobgpd", "-f", config[node], "--api-hosts",
                    "127.0.0.1:50051"},
                   lab.dir() + "/" + node + "-gobgpd.out", lab.dir() + "/" + node + "-gobgpd.err");
    if (p) gobgpd[node] = std::move(*p);
    return p.has_value();
  };
  struct StopAll {
    std::map<std::string, std::unique_ptr<Process>>& procs;
    ~StopAll() {
      for (auto& [n, p] : procs)
        if (p) p->Stop();
    }
  } stop_all{gobgpd};
  for (const char* n : {"g1", "g2", "g3"}) ASSERT_TRUE(start_gobgpd(n)) << n;
  auto gobgp = [&](const std::string& node, const std::string& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", lab.Namespace(node), "gobgp", "-p", "50051"};
    for (auto& w : Words(args)) argv.push_back(w);
    return RunCommand(argv, 20s);
  };
  auto established = [&](const std::string& node, size_t want) {
    const std::string out = gobgp(node, "neighbor").output;
    size_t n = 0;
    for (size_t at = out.find("Establ"); at != std::string::npos; at = out.find("Establ", at + 1)) ++n;
    return n == want;
  };
  ASSERT_TRUE(WaitUntil([&] { return established("g1", 2); }, 60s)) << gobgp("g1", "neighbor").output;
  auto add = [&](const std::string& node, const std::string& route) {
    auto r = gobgp(node, "global rib add -a evpn " + route);
    EXPECT_TRUE(r.ok()) << node << " " << route << ": " << r.errors;
  };
  auto del = [&](const std::string& node, const std::string& route) {
    auto r = gobgp(node, "global rib del -a evpn " + route);
    EXPECT_TRUE(r.ok()) << node << " " << route << ": " << r.errors;
  };
  auto mac = [](const std::string& m, const std::string& ip, const std::string& rd) {
    return fmt::format("macadv {} {} etag 0 label 5010 rd {} rt 65000:200 encap vxlan", m, ip, rd);
  };
  const std::string g2_imet = fmt::format("multicast {} etag 0 rd {} rt 65000:200 encap vxlan", kPE1Router, kRD1);
  const std::vector<std::string> g2_routes = {
      g2_imet,
      fmt::format("a-d esi 0 etag 100 label 1000 rd {} rt 65000:100", kRDVPWS),  // per-instance: an E-Line
      fmt::format("esi {} esi {} rd 198.18.0.12:400", kPE1Router, kESI),           // the segment's route
      "prefix 10.50.0.0/24 gw 198.18.0.12 esi 0 etag 0 label 500 rd 198.18.0.12:500 rt 65000:500 encap vxlan",
      mac(kMoving, "0.0.0.0", kRD1),
      mac("aa:bb:cc:00:01:02", "10.200.0.2", kRD1),
      mac("aa:bb:cc:00:01:03", "10.200.0.3", kRD1),
  };
  for (const auto& r : g2_routes) add("g2", r);
  add("g3", fmt::format("multicast {} etag 0 rd {} rt 65000:200 encap vxlan", kPE2Router, kRD2));
  // Per-segment auto-discovery: PE 2 on the same segment (a segment, not a membership).
  add("g3", fmt::format("a-d esi {} etag 4294967295 label 0 rd 198.18.0.13:1 rt 65000:200", kESI));
  add("g3", mac("aa:bb:cc:00:02:01", "10.200.0.21", kRD2));

  // Stored members: (RD, PE) -> "device|vni|macs|ips|oper", with the counts of the flush.
  auto members = [&] {
    std::map<std::string, std::string> out;
    auto rows = st.Query(ctx,
                         "SELECT i.rd || '/' || host(m.pe_addr) || '/' || i.service_kind, "
                         "COALESCE(m.pe_device_id::text, '-') || '|' || m.vni_or_label || '|' || m.mac_count || '|' "
                         "|| m.ip_count || '|' || m.oper FROM evpn_member m JOIN evpn_instance i ON i.id = "
                         "m.instance_id WHERE i.target_id = $1::uuid",
                         Args(target.ID));
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string k, v;
      if (row.Scan(k, v)) out[k] = v;
    }
    return out;
  };
  auto shown = [&] {
    std::string s;
    for (const auto& [k, v] : members()) s += k + " = " + v + "\n";
    return s;
  };
  const std::string d1 = pe_device[kPE1], d2 = pe_device[kPE2];
  const std::string m1 = fmt::format("{}/{}/elan", kRD1, kPE1), m2 = fmt::format("{}/{}/elan", kRD2, kPE2),
                    mv = fmt::format("{}/{}/vpws", kRDVPWS, kPE1);
  std::map<std::string, std::string> want = {
      {m1, d1 + "|5010|3|2|true"}, {m2, d2 + "|5010|1|1|true"}, {mv, d1 + "|1000|0|0|true"}};
  EXPECT_TRUE(WaitUntil([&] { return members() == want; }, 60s)) << shown() << logs();
  // The type-5 route is counted and skipped.
  EXPECT_TRUE(WaitUntil([&] {
    return LogLines(log_buf->Text(), {"route type not modeled", "\"route_type\":5", "\"count\":1"}) >= 1;
  }, 10s)) << logs();

  // The services: PE 1 and PE 2 share route target 65000:200 under two RDs; the E-Line
  // stands alone. The segment holds both PEs.
  auto services = st.ListEVPNInstances(ctx, home->NetworkID);
  ASSERT_TRUE(services) << services.error().message();
  ASSERT_EQ(services->size(), 2u);
  const store::EVPNInstanceRollup* elan = nullptr;
  const store::EVPNInstanceRollup* eline = nullptr;
  for (const auto& s : *services) (s.ServiceKind == "elan" ? elan : eline) = &s;
  ASSERT_TRUE(elan && eline);
  EXPECT_EQ(elan->RTs, std::vector<std::string>{"65000:200"});
  EXPECT_EQ(std::set<std::string>(elan->RDs.begin(), elan->RDs.end()), (std::set<std::string>{kRD1, kRD2}));
  EXPECT_EQ(elan->Observations, 2);
  EXPECT_EQ(elan->MACCount, 4);
  EXPECT_EQ(elan->Encap, "vxlan");
  std::map<std::string, std::string> elan_members;
  for (const auto& m : elan->Members)
    elan_members[m.PEAddr] = fmt::format("{}|{}|{}|{}", m.PEDeviceID, m.MACCount, m.IPCount, m.Oper);
  EXPECT_EQ(elan_members, (std::map<std::string, std::string>{{kPE1, d1 + "|3|2|true"}, {kPE2, d2 + "|1|1|true"}}));
  EXPECT_EQ(eline->RDs, std::vector<std::string>{kRDVPWS});
  EXPECT_EQ(eline->RTs, std::vector<std::string>{"65000:100"});
  auto segments = st.ListEVPNSegments(ctx, home->NetworkID);
  ASSERT_TRUE(segments) << segments.error().message();
  ASSERT_EQ(segments->size(), 1u);
  std::map<std::string, std::string> seg_pes;
  for (const auto& pe : (*segments)[0].PEs) seg_pes[pe.PEAddr] = pe.PEDeviceID;
  EXPECT_EQ(seg_pes, (std::map<std::string, std::string>{{kPE1, d1}, {kPE2, d2}}));

  // A withdrawn MAC: PE 1 counts one fewer (one with an IP).
  del("g2", mac("aa:bb:cc:00:01:03", "10.200.0.3", kRD1));
  want[m1] = d1 + "|5010|2|1|true";
  EXPECT_TRUE(WaitUntil([&] { return members() == want; }, 30s)) << shown() << logs();

  auto events = [&](const std::string& type) {
    std::vector<store::TopologyEvent> out;
    auto rows = st.Query(ctx,
                         "SELECT COALESCE(router_id, ''), detail::text FROM topology_event WHERE event_type = $1 "
                         "ORDER BY event_time",
                         Args(type));
    if (!rows) return out;
    for (const auto& row : *rows) {
      store::TopologyEvent e;
      std::string detail;
      if (!row.Scan(e.RouterID, detail)) continue;
      e.EventType = type;
      e.Detail = nlohmann::json::parse(detail, nullptr, false);
      out.push_back(std::move(e));
    }
    return out;
  };

  // PE 2 learns the MAC too: gobgpd gives it mobility sequence 0, and PE 1, holding it
  // without a sequence, withdraws its own. Equal sequence numbers: not a move.
  add("g3", mac(kMoving, "0.0.0.0", kRD2));
  want[m2] = d2 + "|5010|2|1|true";
  want[m1] = d1 + "|5010|1|1|true";
  EXPECT_TRUE(WaitUntil([&] { return members() == want; }, 30s)) << shown() << logs();
  EXPECT_TRUE(events("evpn_mac_move").empty());
  // PE 1 learns it again: sequence 1, above PE 2's; PE 2 withdraws. One move to PE 1.
  add("g2", mac(kMoving, "0.0.0.0", kRD1));
  ASSERT_TRUE(WaitUntil([&] { return events("evpn_mac_move").size() == 1; }, 30s)) << logs();
  {
    auto e = events("evpn_mac_move")[0];
    EXPECT_EQ(e.RouterID, kPE1Router);
    EXPECT_EQ(e.Detail->value("mac", ""), kMoving);
    EXPECT_EQ(e.Detail->value("evi_rt", ""), "65000:200");
    EXPECT_EQ(e.Detail->value("rd", ""), kRD1);
    EXPECT_EQ(e.Detail->value("old_pe", ""), kPE2);
    EXPECT_EQ(e.Detail->value("new_pe", ""), kPE1);
    EXPECT_EQ(e.Detail->value("router_a", ""), kPE2Router);
    EXPECT_EQ(e.Detail->value("router_b", ""), kPE1Router);
    EXPECT_EQ(e.Detail->value("mobility_seq", -1), 1);
    EXPECT_EQ(e.Detail->value("vni_or_label", -1), 5010);
  }
  want[m1] = d1 + "|5010|2|1|true";
  want[m2] = d2 + "|5010|1|1|true";
  EXPECT_TRUE(WaitUntil([&] { return members() == want; }, 30s)) << shown() << logs();
  // Back to PE 2 (sequence 2) within the minute: found, held back by the gate.
  add("g3", mac(kMoving, "0.0.0.0", kRD2));
  EXPECT_TRUE(WaitUntil([&] {
    return LogLines(log_buf->Text(), {"mac move suppressed", kMoving, "\"reason\":\"debounce\""}) == 1;
  }, 30s)) << logs();
  want[m1] = d1 + "|5010|1|1|true";
  want[m2] = d2 + "|5010|2|1|true";
  EXPECT_TRUE(WaitUntil([&] { return members() == want; }, 30s)) << shown() << logs();
  EXPECT_EQ(events("evpn_mac_move").size(), 1u);

  // PE 1 goes away: its session with g1 ends, the server reports the peer down, and the
  // engine sweeps the peer's two memberships (and the one MAC left); PE 1 is lost under
  // both RDs. Its stored counts stay as last written.
  gobgpd["g2"]->Stop();
  ASSERT_TRUE(WaitUntil([&] { return events("evpn_pe_lost").size() == 2; }, 60s)) << logs();
  std::set<std::string> lost_rds;
  for (const auto& e : events("evpn_pe_lost")) {
    EXPECT_EQ(e.RouterID, kPE1Router);
    EXPECT_EQ(e.Detail->value("pe_addr", ""), kPE1);
    EXPECT_EQ(e.Detail->value("router_a", ""), kPE1Router);
    lost_rds.insert(e.Detail->value("rd", ""));
  }
  EXPECT_EQ(lost_rds, (std::set<std::string>{kRD1, kRDVPWS}));
  EXPECT_EQ(LogLines(log_buf->Text(), {"peer down", "swept the peer", kPE1, "\"members\":2", "\"macs\":1"}), 1u)
      << logs();
  want[m1] = d1 + "|5010|1|1|false";
  want[mv] = d1 + "|1000|0|0|false";
  EXPECT_TRUE(WaitUntil([&] { return members() == want; }, 60s)) << shown() << logs();
  // The service's detail shows the lost PE and the symptoms of its RDs.
  {
    const std::string obs = one("SELECT id::text FROM evpn_instance WHERE target_id = $1::uuid AND rd = $2",
                                Args(target.ID, std::string(kRD2)));
    auto detail = st.GetEVPNInstance(ctx, obs);
    ASSERT_TRUE(detail) << detail.error().message();
    std::set<std::string> kinds;
    for (const auto& e : detail->RecentEvents) kinds.insert(e.EventType + "/" + e.Detail->value("rd", ""));
    EXPECT_EQ(kinds, (std::set<std::string>{std::string("evpn_mac_move/") + kRD1, std::string("evpn_pe_lost/") + kRD1}));
    ASSERT_EQ(detail->Segments.size(), 1u);
    EXPECT_EQ(detail->Segments[0].PEs.size(), 2u);
  }

  // PE 1 comes back and goes again within 15 minutes: its membership is up again, then
  // swept again, and the gate lets no second loss through.
  ASSERT_TRUE(start_gobgpd("g2"));
  ASSERT_TRUE(WaitUntil([&] { return established("g1", 2); }, 60s)) << gobgp("g1", "neighbor").output;
  add("g2", g2_imet);
  want[m1] = d1 + "|5010|1|1|true";  // the membership is operational again, its counts untouched
  EXPECT_TRUE(WaitUntil([&] { return members() == want; }, 30s)) << shown() << logs();
  gobgpd["g2"]->Stop();
  EXPECT_TRUE(WaitUntil([&] {
    return LogLines(log_buf->Text(), {"peer down", "swept the peer", kPE1, "\"members\":1"}) == 1;
  }, 60s)) << logs();
  want[m1] = d1 + "|5010|1|1|false";
  EXPECT_TRUE(WaitUntil([&] { return members() == want; }, 60s)) << shown() << logs();
  EXPECT_EQ(events("evpn_pe_lost").size(), 2u);

  EXPECT_TRUE((*srv)->Running()) << logs();
  cancel_run();
  runner.join();
  EXPECT_TRUE(run) << run.error().message();
}

}  // namespace
}  // namespace lantix::e2e
