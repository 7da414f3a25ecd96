// The IS-IS collector end to end: `lantix collector --json` as a process in its own
// namespace, frr isisd on the TAP end of a user-space IS-IS-in-GRE endpoint (the
// collector frames GRE 0x00FE itself on the underlay), three level-2 frr routers, and
// the snapshots read from a real nats-server, compared with frr's own database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/e2e/harness.h"
#include "internal/e2e/isis_lab.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

// A level-2 area as comparable facts: the systems, the directed metric of each
// system-to-system adjacency and each system's IPv4 prefixes with their metrics.
struct AreaView {
  std::set<std::string> systems;
  std::map<std::pair<std::string, std::string>, uint32_t> metrics;
  std::set<std::tuple<std::string, std::string, uint32_t>> prefixes;  // system, prefix, metric
  bool operator==(const AreaView&) const = default;
};

std::string Describe(const AreaView& v) {
  std::ostringstream o;
  for (const auto& s : v.systems) o << "system " << s << "\n";
  for (const auto& [k, m] : v.metrics) o << k.first << " -> " << k.second << " " << m << "\n";
  for (const auto& [s, p, m] : v.prefixes) o << s << " " << p << " " << m << "\n";
  return o.str();
}

// From frr's `show isis hostname` and `show isis database detail` (frr 8.4's JSON form
// of the database keeps only one LSP, so the text form is read).
AreaView FrrView(Lab& lab, const std::string& node) {
  AreaView v;
  std::map<std::string, std::string> sys_of_label;  // LSP label (hostname, maybe cut) -> system ID
  std::istringstream hosts(lab.Vtysh(node, {"show isis hostname"}).output);
  std::string line;
  static const std::regex host_re(R"(^\s*(?:\d\s+)?\*?\s*([0-9a-f]{4}\.[0-9a-f]{4}\.[0-9a-f]{4})\s+(\S+))");
  while (std::getline(hosts, line)) {
    std::smatch m;
    if (std::regex_search(line, m, host_re)) {
      sys_of_label[m[2]] = m[1];
      sys_of_label[m[2].str().substr(0, 14)] = m[1];
      sys_of_label[m[1]] = m[1];
    }
  }
  std::istringstream db(lab.Vtysh(node, {"show isis database detail"}).output);
  static const std::regex lsp_re(R"(^(\S+)\.([0-9a-f]{2})-([0-9a-f]{2})\s)");
  static const std::regex is_re(R"(Extended Reachability: ([0-9a-f.]+)\.00 \(Metric: (\d+)\))");
  static const std::regex ip_re(R"(Extended IP Reachability: (\S+) \(Metric: (\d+)\))");
  std::string current;
  while (std::getline(db, line)) {
    std::smatch m;
    if (std::regex_search(line, m, lsp_re)) {
      current = sys_of_label.count(m[1]) ? sys_of_label[m[1]] : m[1].str();
      if (m[2] != "00") current.clear();  // pseudonodes do not occur on these circuits
      if (!current.empty()) v.systems.insert(current);
    } else if (!current.empty() && std::regex_search(line, m, is_re)) {
      v.metrics[{current, m[1]}] = static_cast<uint32_t>(std::stoul(m[2]));
    } else if (!current.empty() && std::regex_search(line, m, ip_re)) {
      v.prefixes.insert({current, m[1], static_cast<uint32_t>(std::stoul(m[2]))});
    }
  }
  return v;
}

// From a snapshot or a `--json` document.
AreaView SnapshotView(const nlohmann::json& s) {
  AreaView v;
  std::map<std::string, std::string> sys_of_rid;
  if (!s.contains("devices") || !s["devices"].is_array()) return v;
  for (const auto& d : s["devices"]) {
    sys_of_rid[d.value("router_id", "")] = d.value("system_id", "");
    v.systems.insert(d.value("system_id", ""));
  }
  for (const auto& l : s.value("links", nlohmann::json::array())) {
    const auto a = sys_of_rid[l.value("router_a", "")], b = sys_of_rid[l.value("router_b", "")];
    v.metrics[{a, b}] = l.value("cost_a_to_b", 0u);
    v.metrics[{b, a}] = l.value("cost_b_to_a", 0u);
  }
  for (const auto& p : s.value("stub_networks", nlohmann::json::array())) {
    v.prefixes.insert({sys_of_rid[p.value("router", "")], p.value("network", ""), p.value("cost", 0u)});
  }
  return v;
}

bool IsSnapshot(const BusMessage& m) { return m.body.value("type", "") == "topology.snapshot"; }
bool HasDevices(const nlohmann::json& b) { return b.contains("devices") && b["devices"].is_array(); }

// No frr route uses the collector: no next hop is its tunnel address, and only the
// tunnel's own subnet leaves through the TAP.
void ExpectNoRouteThroughCollector(Lab& lab) {
  for (const char* node : {"r1", "r2", "r3"}) {
    auto routes = lab.VtyshJSON(node, "show ip route json");
    ASSERT_TRUE(routes.has_value()) << routes.error().message();
    ASSERT_FALSE(routes->empty()) << node;
    for (const auto& [prefix, entries] : routes->items()) {
      for (const auto& e : entries) {
        for (const auto& nh : e.value("nexthops", nlohmann::json::array())) {
          EXPECT_NE(nh.value("ip", ""), kColTunnelIP) << node << " routes " << prefix << " through the collector";
          if (prefix != "198.18.81.0/30") {
            EXPECT_NE(nh.value("interfaceName", ""), kTap) << node << " routes " << prefix << " into the tunnel";
          }
        }
      }
    }
  }
}

struct ISISRun {
  // Each test its own lab name, so that two of them can run at once.
  explicit ISISRun(const std::string& lab_name) : lab(lab_name) {}
  Lab lab;
  std::unique_ptr<BusInbox> inbox;
  Process* col = nullptr;
  std::string network = "e2eisis" + std::to_string(getpid());
  std::string Subject(const std::string& kind) const {
    return "lantix." + kind + "." + network + ".65020.core.isis-1-ipv4.area-level-2";
  }
  // The start of the collector's log and its last part, where a late failure shows.
  std::string Logs() const {
    if (!col) return "no collector";
    const std::string all = col->Stderr();
    if (all.size() <= 30000) return "stderr:\n" + all;
    return "stderr (start):\n" + all.substr(0, 10000) + "\n...\nstderr (end):\n" + all.substr(all.size() - 20000);
  }
};

void StartCollector(ISISRun& run, const std::string& nats_url, const std::string& key, const std::string& tag) {
  std::string bus_url;
  if (!nats_url.empty()) {
    auto relay = run.lab.RelayToNode("col", nats_url);
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    bus_url = "nats://127.0.0.1:" + std::to_string((*relay)->port());
    if (!run.inbox) {
      auto inbox = BusInbox::Open(nats_url, "lantix.>");
      ASSERT_TRUE(inbox.has_value()) << inbox.error().message();
      run.inbox = std::move(*inbox);
    }
  }
  auto path = run.lab.WriteFile(tag + ".yaml", ISISCollectorFile("e2e-" + tag, run.network, bus_url, key));
  ASSERT_TRUE(path.has_value());
  auto col = run.lab.StartLantix("col", tag, {"collector", "-c", *path, "--json"});
  ASSERT_TRUE(col.has_value()) << col.error().message();
  run.col = *col;
}

TEST(ISISEndToEnd, AdjacencySnapshotMetricChangeAndLoss) {
  LANTIX_E2E_REQUIRE({"isisd"});
  LANTIX_REQUIRE_NATS(url);
  ISISRun run("isis");
  Lab& lab = run.lab;
  auto built = BuildISISLab(lab, "");
  ASSERT_TRUE(built.has_value()) << built.error().message();
  StartCollector(run, url, "", "collector");
  if (HasFatalFailure()) return;
  const std::string topo = run.Subject("topology");
  const std::string adj = run.Subject("adjacency");

  // 1. The adjacency comes up on both sides.
  auto up = run.inbox->WaitFor(adj, [](const BusMessage& m) { return m.body.value("new_state", "") == "Up"; }, 30s);
  ASSERT_TRUE(up.has_value()) << run.Logs();
  EXPECT_EQ(up->body.value("neighbor_router_id", ""), kSysOf.at("r1"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto j = lab.VtyshJSON("r1", "show isis neighbor json");
        if (!j) return false;
        for (const auto& a : j->value("areas", nlohmann::json::array())) {
          for (const auto& c : a.value("circuits", nlohmann::json::array())) {
            if (c.value("interface", "") == kTap && c.value("state", "") == "Up" &&
                c.value("adj", "").starts_with("lantix-collect")) {
              return true;
            }
          }
        }
        return false;
      },
      30s))
      << lab.Vtysh("r1", {"show isis neighbor"}).output;

  // 2. The snapshot equals frr's own database: systems, metrics, prefixes.
  AreaView frr;
  auto snap = run.inbox->WaitFor(topo, [&](const BusMessage& m) {
    if (!IsSnapshot(m) || !HasDevices(m.body)) return false;
    frr = FrrView(lab, "r3");
    return SnapshotView(m.body) == frr && frr.systems.size() == 4;
  }, 90s);
  ASSERT_TRUE(snap.has_value()) << "frr:\n" << Describe(FrrView(lab, "r3")) << "snapshot:\n"
                                << (run.inbox->Matching(topo).empty()
                                        ? "none"
                                        : Describe(SnapshotView(run.inbox->Matching(topo).back().body)))
                                << run.Logs();
  EXPECT_EQ(frr.systems, (std::set<std::string>{kSysOf.at("r1"), kSysOf.at("r2"), kSysOf.at("r3"), kColSys}));
  EXPECT_EQ(frr.metrics.at({kColSys, kSysOf.at("r1")}), 16777215u);  // the collector's own, never a transit
  EXPECT_EQ(snap->body.value("collector_id", ""), "e2e-collector");
  EXPECT_EQ(snap->body.value("area_id", ""), "level-2");
  EXPECT_TRUE(snap->body.contains("collector_router_id"));
  // The collector's LSP carries the overload bit in frr's database.
  auto db = lab.Vtysh("r3", {"show isis database"}).output;
  auto at = db.find("lantix-collect");
  ASSERT_NE(at, std::string::npos) << db;
  EXPECT_NE(db.substr(at, db.find('\n', at) - at).find("0/0/1"), std::string::npos) << db;
  ExpectNoRouteThroughCollector(lab);

  // The `--json` display printed the same area.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto docs = JSONDocuments(run.col->Stdout());
        return !docs.empty() && SnapshotView(docs.back()) == frr;
      },
      10s))
      << run.col->Stdout().substr(0, 3000);

  // 3. A metric change gives a new snapshot that again equals frr's database. A batch
  // of changes that fires within 1 s of the last extraction is dropped and reaches the
  // bus only with the 120 s extraction, so the change is made well after the last one
  // and the wait covers that extraction too.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(lab.Vtysh("r2", {"configure terminal", "interface to-r3", "isis metric 55"}).ok());
  auto changed = run.inbox->WaitFor(topo, [&](const BusMessage& m) {
    if (!IsSnapshot(m) || !HasDevices(m.body)) return false;
    auto v = SnapshotView(m.body);
    auto it = v.metrics.find({kSysOf.at("r2"), kSysOf.at("r3")});
    if (it == v.metrics.end() || it->second != 55) return false;
    frr = FrrView(lab, "r3");
    return v == frr;
  }, 140s);
  ASSERT_TRUE(changed.has_value()) << "frr:\n" << Describe(FrrView(lab, "r3")) << run.Logs();
  // Nothing changes afterwards: no new snapshot under the unchanged-topology rule,
  // while the area heartbeat (every 30 s once synchronised) goes on.
  const size_t count = run.inbox->Matching(topo).size();
  const auto since = std::chrono::steady_clock::now();
  auto beat = run.inbox->WaitFor("lantix.heartbeat", [&](const BusMessage& m) {
    return m.at > since && m.body.value("collector_id", "") == "e2e-collector";
  }, 40s);
  ASSERT_TRUE(beat.has_value()) << run.Logs();
  EXPECT_EQ(beat->body.value("type", ""), "area.heartbeat");
  EXPECT_EQ(beat->body["areas"], nlohmann::json::array({"level-2"}));
  EXPECT_EQ(beat->body.value("protocol", ""), "isis");
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(run.inbox->Matching(topo).size(), count);

  // 4. r1 stops: the adjacency-loss events and the empty snapshot.
  ASSERT_TRUE(lab.StopFrrDaemon("r1", "isisd").has_value());
  auto down = run.inbox->WaitFor(adj, [](const BusMessage& m) { return m.body.value("new_state", "") == "Down"; },
                                 30s);
  ASSERT_TRUE(down.has_value()) << run.Logs();
  auto empty = run.inbox->WaitFor(topo, [](const BusMessage& m) {
    return IsSnapshot(m) && m.body.contains("devices") && m.body["devices"].is_null();
  }, 10s);
  ASSERT_TRUE(empty.has_value()) << run.Logs();
  EXPECT_TRUE(empty->body["links"].is_null());
  EXPECT_TRUE(empty->body["stub_networks"].is_null());
  EXPECT_FALSE(empty->body.contains("topo_hash"));
  EXPECT_EQ(empty->body.value("area_id", ""), "level-2");
  EXPECT_TRUE(run.col->WaitForOutput("IS-IS adjacency DOWN — publishing empty topology", 60s));
  ExpectNoRouteThroughCollector(lab);

  // The collector stops cleanly on SIGTERM, purging its LSP first.
  EXPECT_EQ(run.col->Stop(), 0) << run.Logs();
  EXPECT_NE(run.col->Stderr().find("sent purge LSP for graceful shutdown"), std::string::npos);
  EXPECT_NE(run.col->Stderr().find("IS-IS collector shutdown complete"), std::string::npos);
}

// HMAC-MD5 with frr and the same key on IIHs, LSPs and SNPs; a collector with
// another key gets nothing through and forms no adjacency. (frr 8.4 has no
// HMAC-SHA-256 for IS-IS; that mode is checked against hand-computed digests in the
// collector's own tests.)
TEST(ISISEndToEnd, HMACMD5AndAWrongKey) {
  LANTIX_E2E_REQUIRE({"isisd"});
  ISISRun run("isismd5");
  Lab& lab = run.lab;
  auto built = BuildISISLab(lab, "e2e-md5-key");
  ASSERT_TRUE(built.has_value()) << built.error().message();

  StartCollector(run, "", "not-the-key", "wrongkey");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(run.col->WaitForOutput("IS-IS PDU failed authentication, dropping", 60s)) << run.Logs();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(run.col->Stderr().find("IS-IS adjacency UP"), std::string::npos) << run.Logs();
  EXPECT_EQ(run.col->Stop(), 0);

  StartCollector(run, "", "e2e-md5-key", "rightkey");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(run.col->WaitForOutput("IS-IS adjacency UP", 30s)) << run.Logs();
  // Signed CSNPs and LSPs both ways: the gate opens, the display shows frr's area,
  // and frr holds the collector's signed LSP.
  AreaView frr;
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto docs = JSONDocuments(run.col->Stdout());
        if (docs.empty()) return false;
        frr = FrrView(lab, "r3");
        return frr.systems.size() == 4 && SnapshotView(docs.back()) == frr;
      },
      60s))
      << Describe(FrrView(lab, "r3")) << run.Logs();
  EXPECT_EQ(run.col->Stop(), 0);
}

}  // namespace
}  // namespace lantix::e2e
