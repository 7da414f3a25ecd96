// The OSPFv3 collector end to end: `lantix collector` as a process in its own network
// namespace, a user-space GRE tunnel (IPv6 link-local inside, IPv4 underlay) to frr's
// ospf6d, three frr routers with a second area behind the ABR r1, and the snapshots
// read from a real nats-server.
//
//   col ul 198.18.70.1/30 ==veth== 198.18.70.2/30 ul r1
//   col lxgre6 fe80::1/64 <- GRE -> fe80::2/64 lxgre6 r1   area 0
//   r1 to-r2 fd00:10:12::1/64 -- fd00:10:12::2/64 to-r1 r2   area 0
//   r1 to-r3 fd00:10:13::1/64 -- fd00:10:13::3/64 to-r1 r3   area 0.0.0.1
//   loopbacks fd00:99::1/128 (r1), ::2 (r2), ::3 (r3, area 1)
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "internal/e2e/harness.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

using Json = nlohmann::json;

constexpr const char* kCollectorRID = "198.18.250.3";
constexpr const char* kR1 = "198.18.210.1";
constexpr const char* kR2 = "198.18.210.2";
constexpr const char* kTunnel = "lxgre6";

Json Arr(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_array()) return Json::array();
  return j[key];
}

std::string OSPF6d(const std::string& host, const std::string& rid,
                   const std::vector<std::pair<std::string, std::string>>& interfaces) {
  std::string s = "hostname " + host + "\n!\n";
  for (const auto& [dev, area] : interfaces) {
    s += fmt::format("interface {}\n ipv6 ospf6 area {}\n", dev, area);
    if (dev != "lo") {
      s += " ipv6 ospf6 network point-to-point\n ipv6 ospf6 cost 10\n"
           " ipv6 ospf6 hello-interval 1\n ipv6 ospf6 dead-interval 4\n";
    }
    s += "!\n";
  }
  return s + "router ospf6\n ospf6 router-id " + rid + "\n!\n";
}

// The state of `rid` in ospf6d's neighbour list on `node`, or "".
std::string NeighborState(Lab& lab, const std::string& node, const std::string& rid) {
  auto j = lab.VtyshJSON(node, "show ipv6 ospf6 neighbor json");
  if (!j) return "";
  for (const auto& n : Arr(*j, "neighbors")) {
    if (n.value("neighborId", "") == rid) return n.value("state", "");
  }
  return "";
}

Status BuildOSPFv3Lab(Lab& lab) {
  if (auto st = lab.Reset(); !st) return st;
  for (const char* n : {"col", "r1", "r2", "r3"}) {
    if (auto st = lab.AddNode(n); !st) return st;
  }
  if (auto st = lab.AddAddress("r1", "lo", "fd00:99::1/128"); !st) return st;
  if (auto st = lab.AddAddress("r2", "lo", "fd00:99::2/128"); !st) return st;
  if (auto st = lab.AddAddress("r3", "lo", "fd00:99::3/128"); !st) return st;
  if (auto st = lab.Link("col", "ul", "198.18.70.1/30", "r1", "ul", "198.18.70.2/30"); !st) return st;
  if (auto st = lab.Link("r1", "to-r2", "fd00:10:12::1/64", "r2", "to-r1", "fd00:10:12::2/64"); !st) return st;
  if (auto st = lab.Link("r1", "to-r3", "fd00:10:13::1/64", "r3", "to-r1", "fd00:10:13::3/64"); !st) return st;
  if (auto p = lab.StartGREEndpoint("col", "ip", kTunnel, "198.18.70.1", "198.18.70.2", {"fe80::1/64"}); !p) {
    return Fail(p.error());
  }
  if (auto p = lab.StartGREEndpoint("r1", "ip", kTunnel, "198.18.70.2", "198.18.70.1", {"fe80::2/64"}); !p) {
    return Fail(p.error());
  }
  const std::string a0 = "0.0.0.0", a1 = "0.0.0.1";
  if (auto st = lab.StartFrr("r1", {{"ospf6d", OSPF6d("r1", kR1, {{"lo", a0}, {kTunnel, a0}, {"to-r2", a0},
                                                                   {"to-r3", a1}})}});
      !st) {
    return st;
  }
  if (auto st = lab.StartFrr("r2", {{"ospf6d", OSPF6d("r2", kR2, {{"lo", a0}, {"to-r1", a0}})}}); !st) return st;
  if (auto st = lab.StartFrr("r3", {{"ospf6d", OSPF6d("r3", "198.18.210.3", {{"lo", a1}, {"to-r1", a1}})}}); !st) {
    return st;
  }
  if (!WaitUntil([&] {
        return NeighborState(lab, "r1", kR2).starts_with("Full") &&
               NeighborState(lab, "r1", "198.18.210.3").starts_with("Full");
      }, 40s)) {
    return Fail(Code::kDeadlineExceeded,
                "the frr routers did not converge: " + lab.Vtysh("r1", {"show ipv6 ospf6 neighbor"}).output);
  }
  return Ok();
}

// Area 0 as comparable facts: routers, directed link metrics, intra-area prefixes per
// router and inter-area prefixes per advertising router.
struct AreaView {
  std::set<std::string> routers;
  std::map<std::pair<std::string, std::string>, int64_t> costs;
  std::set<std::pair<std::string, std::string>> intra;
  std::set<std::pair<std::string, std::string>> inter;
  bool operator==(const AreaView&) const = default;
};

std::string Describe(const AreaView& a) {
  std::string s = "routers:";
  for (const auto& r : a.routers) s += " " + r;
  s += "\ncosts:";
  for (const auto& [k, v] : a.costs) s += " " + k.first + "->" + k.second + "=" + std::to_string(v);
  s += "\nintra:";
  for (const auto& [p, r] : a.intra) s += " " + p + "@" + r;
  s += "\ninter:";
  for (const auto& [p, r] : a.inter) s += " " + p + "@" + r;
  return s + "\n";
}

// From ospf6d's database on r1 (JSON for the LSA list, the detailed text for the
// Router-LSA metrics, which the JSON leaves out).
Result<AreaView> FrrView(Lab& lab) {
  auto db = lab.VtyshJSON("r1", "show ipv6 ospf6 database json");
  if (!db) return Fail(db.error());
  AreaView a;
  for (const auto& area : Arr(*db, "areaScopedLinkStateDb")) {
    if (area.value("areaId", "") != "0.0.0.0") continue;
    for (const auto& lsa : Arr(area, "lsa")) {
      const std::string type = lsa.value("type", ""), adv = lsa.value("advRouter", "");
      if (type == "Rtr") a.routers.insert(adv);
      if (type == "INP") a.intra.insert({lsa.value("payload", ""), adv});
      if (type == "IAP") a.inter.insert({lsa.value("payload", ""), adv});
    }
  }
  std::istringstream text(lab.Vtysh("r1", {"show ipv6 ospf6 database router detail"}).output);
  static const std::regex area_re(R"(\(Area ([0-9.]+)\))"), adv_re(R"(Advertising Router: (\S+))"),
      metric_re(R"(Type: Point-To-Point Metric: (\d+))"), nbr_re(R"(Neighbor Router ID: (\S+))");
  std::string line, adv;
  int64_t metric = -1;
  bool in_area0 = false;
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

// From a snapshot on the bus or a `--json` document.
AreaView SnapshotView(const Json& snap) {
  AreaView a;
  for (const auto& d : Arr(snap, "devices")) a.routers.insert(d.value("router_id", ""));
  for (const auto& l : Arr(snap, "links")) {
    const std::string ra = l.value("router_a", ""), rb = l.value("router_b", "");
    a.costs[{ra, rb}] = l.value("cost_a_to_b", int64_t{-1});
    a.costs[{rb, ra}] = l.value("cost_b_to_a", int64_t{-1});
  }
  for (const auto& s : Arr(snap, "stub_networks")) a.intra.insert({s.value("network", ""), s.value("router", "")});
  for (const auto& r : Arr(snap, "inter_area_routes")) {
    a.inter.insert({r.value("network", ""), r.value("adv_router", "")});
  }
  return a;
}

bool IsSnapshot(const BusMessage& m) { return m.body.value("type", "") == "topology.snapshot"; }

std::string CollectorFile(const std::string& network, const std::string& nats_url) {
  return fmt::format(R"(collector:
  id: e2e-ospfv3
  network: {}
  autonomous_system: 65010
  routing_domain: core
  protocol_instance:
    protocol: ospfv3
    process_id: 1
    address_family: ipv6
ospf:
  router_id: {}
  area: 0.0.0.0
  interface:
    name: {}
    ip: fe80::1/64
    peer: fe80::2
    hello_interval: 1
    dead_interval: 4
    mtu: 1476
gre:
  manage: false
  local: 198.18.70.1
  remote: 198.18.70.2
logging:
  level: debug
nats:
  url: {}
)",
                     network, kCollectorRID, kTunnel, nats_url);
}

TEST(OSPFv3EndToEnd, AdjacencySnapshotsCostChangeAndLoss) {
  LANTIX_E2E_REQUIRE({"ospf6d"});
  LANTIX_REQUIRE_NATS(url);
  Lab lab("v3");
  auto built = BuildOSPFv3Lab(lab);
  ASSERT_TRUE(built.has_value()) << built.error().message();

  const std::string network = "e2e6" + std::to_string(getpid());
  const std::string area_key = network + ".65010.core.ospfv3-1-ipv6.area-0.0.0.0";
  const std::string topo_subject = "lantix.topology." + area_key;
  const std::string adj_subject = "lantix.adjacency." + area_key;
  auto relay = lab.RelayToNode("col", url);
  ASSERT_TRUE(relay.has_value()) << relay.error().message();
  auto inbox = BusInbox::Open(url, "lantix.>");
  ASSERT_TRUE(inbox.has_value()) << inbox.error().message();
  auto path = lab.WriteFile("collector.yaml",
                            CollectorFile(network, "nats://127.0.0.1:" + std::to_string((*relay)->port())));
  ASSERT_TRUE(path.has_value());
  auto started = lab.StartLantix("col", "collector", {"collector", "-c", *path, "--json"});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Process* col = *started;
  auto logs = [&] { return "stderr:\n" + col->Stderr().substr(0, 20000); };

  // 1. Full on both sides, every step published.
  auto full = (*inbox)->WaitFor(adj_subject, [](const BusMessage& m) {
    return m.body.value("new_state", "") == "Full";
  }, 30s);
  ASSERT_TRUE(full.has_value()) << logs();
  EXPECT_EQ(full->body.value("neighbor_router_id", ""), kR1);
  ASSERT_TRUE(WaitUntil([&] { return NeighborState(lab, "r1", kCollectorRID).starts_with("Full"); }, 60s))
      << lab.Vtysh("r1", {"show ipv6 ospf6 neighbor"}).output;
  EXPECT_TRUE(col->WaitForOutput("\"protocol\":\"ospfv3\"", 1s) || col->WaitForOutput("protocol=ospfv3", 1s))
      << logs();

  // 2. A snapshot equal to ospf6d's database of area 0, the collector included, and
  // the same area in the --json display.
  auto wait_like_frr = [&](const std::function<bool(const AreaView&)>& extra, AreaView& view) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto v = FrrView(lab);
      if (v) view = *v;
      if (v && extra(view)) {
        auto m = (*inbox)->WaitFor(topo_subject, [&](const BusMessage& msg) {
          return IsSnapshot(msg) && SnapshotView(msg.body) == view;
        }, 1s);
        if (m) return m;
      } else {
        std::this_thread::sleep_for(500ms);
      }
    }
    return std::optional<BusMessage>();
  };
  auto last_snapshot = [&] {
    auto all = (*inbox)->Matching(topo_subject);
    return all.empty() ? std::string("none") : Describe(SnapshotView(all.back().body));
  };
  AreaView frr;
  auto snap = wait_like_frr([](const AreaView& v) { return !v.inter.empty(); }, frr);
  ASSERT_TRUE(snap.has_value()) << "frr:\n" << Describe(frr) << "last snapshot:\n" << last_snapshot();
  EXPECT_EQ(frr.routers, (std::set<std::string>{kR1, kR2, kCollectorRID}));
  EXPECT_EQ(frr.costs.at({kCollectorRID, kR1}), 65535);  // the collector's own link, never a transit
  EXPECT_EQ(frr.costs.at({kR1, kR2}), 10);
  EXPECT_EQ(snap->body.value("collector_id", ""), "e2e-ospfv3");
  EXPECT_EQ(snap->body.value("network", ""), network);
  // The --json display's newest document shows the area as frr shows it now: frr may
  // have moved on since the snapshot above (a later LSA), and the display with it.
  std::string shown = "nothing";
  ASSERT_TRUE(WaitUntil([&] {
    auto docs = JSONDocuments(col->Stdout());
    if (docs.empty()) return false;
    auto now = FrrView(lab);
    if (!now) return false;
    frr = *now;
    const AreaView display = SnapshotView(docs.back());
    shown = Describe(display);
    return display == frr;
  }, 10s)) << "frr:\n" << Describe(frr) << "display:\n" << shown;

  // 3. A cost change on r1: a new snapshot with the new metric, equal to frr again.
  ASSERT_TRUE(lab.Vtysh("r1", {"configure terminal", "interface to-r2", "ipv6 ospf6 cost 77"}).ok());
  auto changed = wait_like_frr([](const AreaView& v) {
    auto it = v.costs.find({kR1, kR2});
    return it != v.costs.end() && it->second == 77;
  }, frr);
  ASSERT_TRUE(changed.has_value()) << "frr:\n" << Describe(frr) << "last snapshot:\n" << last_snapshot();
  EXPECT_NE(changed->body.value("topo_hash", uint64_t{0}), snap->body.value("topo_hash", uint64_t{0}));

  // 4. ospf6d on r1 stops: the dead timer ends the adjacency and the empty snapshot
  // clears the area.
  ASSERT_TRUE(lab.StopFrrDaemon("r1", "ospf6d").has_value());
  auto lost = (*inbox)->WaitFor(adj_subject, [](const BusMessage& m) {
    return m.body.value("old_state", "") == "Full";
  }, 15s);
  ASSERT_TRUE(lost.has_value()) << logs();
  EXPECT_EQ(lost->body.value("new_state", ""), "Down");
  auto empty = (*inbox)->WaitFor(topo_subject, [](const BusMessage& m) {
    return IsSnapshot(m) && m.body.contains("devices") && m.body["devices"].is_null();
  }, 10s);
  ASSERT_TRUE(empty.has_value()) << logs();
  EXPECT_TRUE(empty->body["links"].is_null());
  EXPECT_FALSE(empty->body.contains("topo_hash"));
  EXPECT_EQ(empty->body.value("collector_id", ""), "e2e-ospfv3");

  EXPECT_EQ(col->Stop(), 0) << logs();
  EXPECT_NE(col->Stderr().find("OSPFv3 collector shutdown complete"), std::string::npos) << logs();
}

}  // namespace
}  // namespace lantix::e2e
