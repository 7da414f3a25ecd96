// The OSPFv3 collector against real frr ospf6d routers: three routers and the
// collector in network namespaces, a second area behind the ABR, and a veth link in
// place of the GRE tunnel. The collector runs in its namespace on a thread of this
// test (there is no command path for OSPFv3); snapshots are read from a real NATS.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/collector/common/inbox_test_support.h"
#include "internal/collector/common/netns_run_test_support.h"
#include "internal/collector/ospfv3/collector.h"
#include "internal/testutil/testutil.h"

namespace lantix::collector::ospfv3 {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kCollectorRID = "198.18.250.3";
constexpr const char* kR1 = "198.18.210.1";
constexpr const char* kR2 = "198.18.210.2";

// The array under `key`, or an empty one when `j` has none there.
Json Arr(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_array()) return Json::array();
  return j[key];
}

std::string Output(const std::string& command) { return testutil::CommandOutput(command); }

class FrrLab {
 public:
  // Namespaces named after `tag` and this process, so that labs of tests running at
  // the same time stay apart.
  explicit FrrLab(const std::string& tag) {
    RemoveOrphans();
    prefix_ = "colv3-" + std::to_string(getpid()) + "-" + tag;
    script_ = "COLV3_LAB_PREFIX=" + prefix_ + " " + testutil::SourceDir() + "/internal/collector/ospfv3/frr_lab.sh";
    char dir[] = "/tmp/colv3-frr-XXXXXX";
    run_ = mkdtemp(dir) ? dir : "";
  }
  ~FrrLab() {
    if (!run_.empty()) {
      (void)std::system((script_ + " down " + run_ + " >/dev/null 2>&1").c_str());
      std::filesystem::remove_all(run_);
    }
  }
  bool Up(const std::string& mode) {
    return !run_.empty() && std::system((script_ + " up " + run_ + " " + mode).c_str()) == 0;
  }
  void Stop(const std::string& router) { (void)std::system((script_ + " stop " + run_ + " " + router).c_str()); }
  std::string Vtysh(const std::string& router, std::initializer_list<std::string> cmds) {
    std::string c = script_ + " vtysh " + run_ + " " + router;
    for (const auto& s : cmds) c += " '" + s + "'";
    return Output(c + " 2>&1");
  }
  Json VtyshJSON(const std::string& router, const std::string& cmd) {
    return Json::parse(Vtysh(router, {cmd}), nullptr, false);
  }
  std::string Namespace(const std::string& node) const { return prefix_ + "-" + node; }

 private:
  // Namespaces of an earlier test process that died before it could remove them.
  static void RemoveOrphans() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
      const std::string n = e.path().filename().string();
      if (!n.starts_with("colv3-") ||
          !std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; })) {
        continue;
      }
      const int pid = std::atoi(n.c_str() + 6);
      if (pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) {
        (void)std::system(("ip netns del " + n + " >/dev/null 2>&1").c_str());
      }
    }
  }

  std::string prefix_;
  std::string script_;
  std::string run_;
};

// What frr holds for area 0: routers, directed links with their metric, intra-area
// prefixes per router and inter-area prefixes per advertising router.
struct FrrArea {
  std::set<std::string> routers;
  std::map<std::pair<std::string, std::string>, int64_t> costs;  // (from, to) -> metric
  std::set<std::pair<std::string, std::string>> intra;           // (prefix, router)
  std::set<std::pair<std::string, std::string>> inter;           // (prefix, adv router)
};

FrrArea ReadFrrArea(FrrLab& lab, const std::string& router) {
  FrrArea a;
  Json db = lab.VtyshJSON(router, "show ipv6 ospf6 database json");
  for (const auto& area : Arr(db, "areaScopedLinkStateDb")) {
    if (area.value("areaId", "") != "0.0.0.0") continue;
    for (const auto& lsa : Arr(area, "lsa")) {
      const std::string type = lsa.value("type", ""), adv = lsa.value("advRouter", "");
      if (type == "Rtr") a.routers.insert(adv);
      if (type == "INP") a.intra.insert({lsa.value("payload", ""), adv});
      if (type == "IAP") a.inter.insert({lsa.value("payload", ""), adv});
    }
  }
  // Metrics from the detailed Router-LSAs of area 0 only.
  std::istringstream text(lab.Vtysh(router, {"show ipv6 ospf6 database router detail"}));
  std::string line, adv;
  int64_t metric = -1;
  bool in_area0 = false;
  static const std::regex area_re(R"(\(Area ([0-9.]+)\))"), adv_re(R"(Advertising Router: (\S+))"),
      metric_re(R"(Type: Point-To-Point Metric: (\d+))"), nbr_re(R"(Neighbor Router ID: (\S+))");
  std::smatch m;
  while (std::getline(text, line)) {
    if (std::regex_search(line, m, area_re)) in_area0 = m[1] == "0.0.0.0";
    if (!in_area0) continue;
    if (std::regex_search(line, m, adv_re)) adv = m[1];
    if (std::regex_search(line, m, metric_re)) metric = std::stoll(m[1]);
    if (std::regex_search(line, m, nbr_re)) a.costs[{adv, m[1]}] = metric;
  }
  return a;
}

FrrArea FromSnapshot(const Json& snap) {
  FrrArea a;
  for (const auto& d : Arr(snap, "devices")) a.routers.insert(d.value("router_id", ""));
  for (const auto& l : Arr(snap, "links")) {
    const std::string ra = l.value("router_a", ""), rb = l.value("router_b", "");
    a.costs[{ra, rb}] = l.value("cost_a_to_b", int64_t{-1});
    a.costs[{rb, ra}] = l.value("cost_b_to_a", int64_t{-1});
  }
  for (const auto& s : Arr(snap, "stub_networks")) {
    a.intra.insert({s.value("network", ""), s.value("router", "")});
  }
  for (const auto& r : Arr(snap, "inter_area_routes")) {
    a.inter.insert({r.value("network", ""), r.value("adv_router", "")});
  }
  return a;
}

int64_t Cost(const Json& snap, const std::string& from, const std::string& to) {
  auto c = FromSnapshot(snap).costs;
  auto it = c.find({from, to});
  return it == c.end() ? -1 : it->second;
}

// Routes of `router` that frr's OSPFv3 installed through the collector's link.
std::vector<std::string> RoutesThroughCollector(FrrLab& lab, const std::string& router) {
  std::vector<std::string> out;
  Json routes = lab.VtyshJSON(router, "show ipv6 route json");
  for (auto it = routes.begin(); routes.is_object() && it != routes.end(); ++it) {
    if (!it.value().is_array()) continue;
    for (const auto& r : it.value()) {
      if (!r.is_object() || r.value("protocol", "") != "ospf6") continue;
      for (const auto& nh : Arr(r, "nexthops")) {
        if (nh.value("interfaceName", "") == "to-col") out.push_back(it.key());
      }
    }
  }
  return out;
}

std::string Describe(const FrrArea& a) {
  std::string s = "routers:";
  for (const auto& r : a.routers) s += " " + r;
  s += "\ncosts:";
  for (const auto& [k, v] : a.costs) s += " " + k.first + "->" + k.second + "=" + std::to_string(v);
  s += "\nintra:";
  for (const auto& [p, r] : a.intra) s += " " + p + "@" + r;
  s += "\ninter:";
  for (const auto& [p, r] : a.inter) s += " " + p + "@" + r;
  return s;
}

std::string LogTail(common::testing::LogLines& lines) {
  auto all = lines.Lines();
  std::string out;
  for (size_t i = all.size() > 40 ? all.size() - 40 : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

template <typename Pred>
bool WaitUntil(std::chrono::seconds limit, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

// The user-space GRE endpoint: $LANTIX_GRE_ENDPOINT, else the one built with this
// test; empty when there is none.
std::string GREEndpoint() {
  if (const char* env = std::getenv("LANTIX_GRE_ENDPOINT"); env && *env) return env;
  std::error_code ec;
#ifdef LANTIX_GRE_ENDPOINT_BINARY
  if (std::filesystem::exists(LANTIX_GRE_ENDPOINT_BINARY, ec)) return LANTIX_GRE_ENDPOINT_BINARY;
#endif
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto built = self.parent_path().parent_path() / "testutil" / "greendpoint" / "lantix-gre-endpoint";
  return std::filesystem::exists(built, ec) ? built.string() : "";
}

// The link between the collector and r1: a veth pair standing in for the tunnel,
// or real GRE framing over a veth underlay through the user-space endpoint.
class OSPFv3FrrTest : public ::testing::TestWithParam<std::string> {};

TEST_P(OSPFv3FrrTest, AdjacencyTopologyCostChangeAndLoss) {
  if (geteuid() != 0 || !std::filesystem::exists("/usr/lib/frr/ospf6d")) {
    LANTIX_MISSING_PEER() << "the frr test needs root and frr's ospf6d";
  }
  const std::string mode = GetParam();
  if (mode == "gre") {
    const std::string endpoint = GREEndpoint();
    if (endpoint.empty()) {
      LANTIX_MISSING_PEER() << "no user-space GRE endpoint built (set LANTIX_GRE_ENDPOINT)";
    }
    setenv("LANTIX_GRE_ENDPOINT", endpoint.c_str(), 1);
  }
  LANTIX_REQUIRE_NATS(url);
  FrrLab lab(mode);
  ASSERT_TRUE(lab.Up(mode));

  auto mb = common::testing::MustConnect(url);
  ASSERT_NE(mb, nullptr);
  common::testing::Inbox inbox;
  auto sub = mb->Subscribe("lantix.>", inbox.handler());
  ASSERT_TRUE(sub.has_value());

  const std::string network = "frr6" + std::to_string(getpid());
  auto cfg = config::LoadCollectorConfigText(R"(
collector:
  id: frr-col-v3
  network: )" + network + R"(
  autonomous_system: 65001
  routing_domain: core
  protocol_instance:
    protocol: ospfv3
    process_id: 1
    address_family: ipv6
ospf:
  router_id: 198.18.250.3
  area: 0.0.0.0
  interface:
    name: col0
    ip: fe80::1/64
    peer: fe80::2
    hello_interval: 2
    dead_interval: 8
    mtu: )" + std::string(mode == "gre" ? "1476" : "1500") + R"(
gre:
  manage: false
  local: 198.18.1.1
  remote: 198.18.1.2
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto lines = std::make_shared<common::testing::LogLines>();
  auto col = CollectorV3::NewV3(*cfg, false, common::testing::TestLogger(lines), mb);
  std::vector<std::string> statuses;
  std::mutex status_mu;
  col->SetStatusFunc([&](const std::string& s) {
    std::lock_guard lock(status_mu);
    statuses.push_back(s);
  });
  const std::string area_key = network + ".65001.core.ospfv3-1-ipv6.area-0.0.0.0";
  const std::string topo = "lantix.topology." + area_key;
  EXPECT_EQ(col->TopologySubject(), topo);

  common::testing::RunningCollector<CollectorV3> rc;
  rc.ns = lab.Namespace("col");
  rc.col = col;
  rc.Start();

  ASSERT_TRUE(WaitUntil(60s, [&] { return col->AdjacencyFull(); }))
      << lab.Vtysh("r1", {"show ipv6 ospf6 neighbor"}) << LogTail(*lines);
  EXPECT_TRUE(IsLinkLocalUnicastIPv6(col->LocalIP())) << FormatIPAddr(col->LocalIP());
  // A TUN device carries bare IP packets: no Ethernet, so no kernel filter.
  if (mode == "gre") {
    EXPECT_EQ(lines->Count("non-Ethernet interface detected, skipping BPF filter (GRE arptype workaround)"), 1u);
  } else {
    EXPECT_EQ(lines->Count("BPF filter applied"), 1u);
  }

  // 1. frr lists the collector as a Full neighbour on the tunnel interface.
  Json nbrs = lab.VtyshJSON("r1", "show ipv6 ospf6 neighbor json");
  bool listed = false;
  for (const auto& n : Arr(nbrs, "neighbors")) {
    if (n.value("neighborId", "") == kCollectorRID) {
      listed = true;
      EXPECT_EQ(n.value("state", ""), "Full") << n.dump();
      EXPECT_EQ(n.value("interfaceName", ""), "to-col") << n.dump();
    }
  }
  EXPECT_TRUE(listed) << nbrs.dump();

  // 2. The snapshot lists what frr holds for the area: routers, both directions of
  // every link with its metric, intra-area prefixes and the inter-area prefixes the
  // ABR brings in from area 0.0.0.1.
  Json snap;
  FrrArea want, got;
  ASSERT_TRUE(WaitUntil(45s, [&] {
    auto msgs = inbox.Matching(topo);
    if (msgs.empty()) return false;
    want = ReadFrrArea(lab, "r1");
    got = FromSnapshot(msgs.back().body);
    snap = msgs.back().body;
    return want.routers.size() == 3 && want.routers == got.routers && want.costs == got.costs &&
           want.intra == got.intra && want.inter == got.inter;
  })) << "frr:\n"
      << Describe(want) << "\nsnapshot:\n"
      << Describe(got);
  EXPECT_EQ(want.routers, (std::set<std::string>{kR1, kR2, kCollectorRID}));
  EXPECT_EQ(Cost(snap, kR1, kR2), 10);
  EXPECT_EQ(Cost(snap, kR1, kCollectorRID), 10);
  EXPECT_EQ(Cost(snap, kCollectorRID, kR1), 65535);
  EXPECT_TRUE(want.inter.contains({"fd00:99::3/128", kR1})) << Describe(want);
  EXPECT_EQ(snap.value("area_id", ""), "0.0.0.0");
  EXPECT_EQ(snap.value("protocol", ""), "ospfv3");
  EXPECT_EQ(snap.value("address_family", ""), "ipv6");
  EXPECT_EQ(snap.value("collector_router_id", ""), kCollectorRID);
  EXPECT_NE(snap.value("topo_hash", uint64_t{0}), 0u);

  // The collector's Router-LSA as frr holds it: one point-to-point interface at the
  // highest metric towards r1's interface ID; frr routes nothing through it.
  auto own = lab.Vtysh("r1", {"show ipv6 ospf6 database router adv-router 198.18.250.3 detail"});
  EXPECT_NE(own.find("Type: Point-To-Point Metric: 65535"), std::string::npos) << own;
  EXPECT_NE(own.find("Neighbor Router ID: 198.18.210.1"), std::string::npos) << own;
  EXPECT_NE(col->LastAdvertisedNeighborInterfaceID(), 0u);
  EXPECT_TRUE(RoutesThroughCollector(lab, "r1").empty());
  EXPECT_TRUE(RoutesThroughCollector(lab, "r2").empty());
  EXPECT_NE(inbox.Matching("lantix.lsdb." + area_key).size(), 0u);
  {
    std::lock_guard lock(status_mu);
    EXPECT_EQ(statuses.back(), "running");
  }

  // 3a. An unchanged topology publishes nothing new within the unchanged rule,
  // however often the database moves underneath.
  std::this_thread::sleep_for(3s);
  const size_t before = inbox.Matching(topo).size();
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(inbox.Matching(topo).size(), before);

  // 3b. A cost change gives a new snapshot with the new cost.
  lab.Vtysh("r1", {"configure terminal", "interface to-r2", "ipv6 ospf6 cost 77"});
  EXPECT_TRUE(WaitUntil(30s, [&] {
    auto msgs = inbox.Matching(topo);
    return msgs.size() > before && Cost(msgs.back().body, kR1, kR2) == 77;
  })) << inbox.Matching(topo).back().body.dump();
  EXPECT_EQ(Cost(inbox.Matching(topo).back().body, kR2, kR1), 10);
  EXPECT_TRUE(RoutesThroughCollector(lab, "r2").empty());

  // 4. Stopping the router: the adjacency-loss event, then the empty snapshot.
  const size_t snaps_before_stop = inbox.Matching(topo).size();
  lab.Stop("r1");
  const std::string adj = "lantix.adjacency." + area_key;
  // A router that says goodbye takes the adjacency to Init first; a silent one to
  // Down when the dead interval runs out. Either is the loss of the Full adjacency.
  EXPECT_TRUE(WaitUntil(20s, [&] {
    for (const auto& m : inbox.Matching(adj)) {
      const std::string to = m.body.value("new_state", "");
      if (m.body.value("old_state", "") == "Full" && (to == "Down" || to == "Init")) return true;
    }
    return false;
  }));
  // The router's flush of its own LSAs may still give a snapshot; the empty one is
  // the last.
  Json empty;
  ASSERT_TRUE(WaitUntil(5s, [&] {
    auto msgs = inbox.Matching(topo);
    if (msgs.size() <= snaps_before_stop || !msgs.back().body["devices"].is_null()) return false;
    empty = msgs.back().body;
    return true;
  }));
  EXPECT_TRUE(empty["devices"].is_null()) << empty.dump();
  EXPECT_TRUE(empty["links"].is_null()) << empty.dump();
  EXPECT_TRUE(empty["stub_networks"].is_null()) << empty.dump();
  EXPECT_FALSE(empty.contains("topo_hash")) << empty.dump();
  EXPECT_EQ(empty.value("area_id", ""), "0.0.0.0");
  EXPECT_FALSE(col->AdjacencyFull());
  EXPECT_EQ(lines->Count("adjacency lost — publishing empty topology"), 1u);
  {
    std::lock_guard lock(status_mu);
    EXPECT_EQ(statuses.back(), "degraded");
  }

  rc.Stop();
  EXPECT_TRUE(rc.entered.load());
  EXPECT_TRUE(rc.result.has_value()) << rc.result.error().message();
  EXPECT_EQ(lines->Count("OSPFv3 collector shutdown complete"), 1u);
  mb->Close();
}

INSTANTIATE_TEST_SUITE_P(Links, OSPFv3FrrTest, ::testing::Values("veth", "gre"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace lantix::collector::ospfv3
