// The OSPFv2 collector end to end: `lantix collector` as a process in its own network
// namespace, a user-space GRE tunnel to frr's ospfd, three frr routers with a second
// area behind an ABR, and the snapshots read from a real nats-server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "internal/e2e/harness.h"
#include "internal/e2e/ospfv2_lab.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

std::string Network() { return "e2e" + std::to_string(getpid()); }

// The state frr's ospfd reports for one neighbour, or "".
std::string NeighborState(Lab& lab, const std::string& node, const std::string& rid) {
  auto j = lab.VtyshJSON(node, "show ip ospf neighbor json");
  if (!j || !j->contains("neighbors") || !(*j)["neighbors"].contains(rid)) return "";
  const auto& n = (*j)["neighbors"][rid];
  if (!n.is_array() || n.empty()) return "";
  return n[0].value("nbrState", "");
}

bool IsSnapshot(const BusMessage& m) { return m.body.value("type", "") == "topology.snapshot"; }

// The collector and what it needs around it: the lab, a relay to the bus and a
// subscriber on the bus.
struct CollectorRun {
  explicit CollectorRun(const std::string& lab_name = "v2") : lab(lab_name) {}
  Lab lab;
  std::unique_ptr<BusInbox> inbox;
  Process* col = nullptr;
  std::string network = Network();
  std::string topo_subject = OSPFv2Subject("topology", network);
  std::string adj_subject = OSPFv2Subject("adjacency", network);

  // Everything the collector wrote, for a failure message.
  std::string Logs() const { return col ? "stderr:\n" + col->Stderr().substr(0, 20000) : "no collector"; }
};

void StartCollector(CollectorRun& run, const std::string& nats_url, const std::string& md5_key = "") {
  CollectorFileOptions o;
  o.network = run.network;
  o.md5_key = md5_key;
  if (!nats_url.empty()) {
    auto relay = run.lab.RelayToNode("col", nats_url);
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    o.nats_url = "nats://127.0.0.1:" + std::to_string((*relay)->port());
    auto inbox = BusInbox::Open(nats_url, "lantix.>");
    ASSERT_TRUE(inbox.has_value()) << inbox.error().message();
    run.inbox = std::move(*inbox);
  }
  auto path = run.lab.WriteFile("collector.yaml", OSPFv2CollectorFile(o));
  ASSERT_TRUE(path.has_value());
  auto col = run.lab.StartLantix("col", "collector", {"collector", "-c", *path, "--json"});
  ASSERT_TRUE(col.has_value()) << col.error().message();
  run.col = *col;
}

// Every route of every frr router keeps away from the collector: no next hop is the
// collector's tunnel address, and on r1 only the tunnel's own subnet uses the tunnel.
void ExpectNoRouteThroughCollector(Lab& lab) {
  for (const char* node : {"r1", "r2", "r3"}) {
    auto routes = lab.VtyshJSON(node, "show ip route json");
    ASSERT_TRUE(routes.has_value()) << routes.error().message();
    ASSERT_FALSE(routes->empty()) << node;
    for (const auto& [prefix, entries] : routes->items()) {
      for (const auto& e : entries) {
        for (const auto& nh : e.value("nexthops", nlohmann::json::array())) {
          EXPECT_NE(nh.value("ip", ""), kCollectorTunnelIP) << node << " routes " << prefix << " through the collector";
          if (prefix != "198.18.61.0/30") {
            EXPECT_NE(nh.value("interfaceName", ""), kTunnelDev) << node << " routes " << prefix << " into the tunnel";
          }
        }
      }
    }
  }
}

// Waits for a snapshot on the bus that equals frr's view of area 0 on r1 (read afresh
// every second) and satisfies `extra`; `frr_view` ends as the last view read.
std::optional<BusMessage> WaitForSnapshotLikeFrr(CollectorRun& run, OSPFAreaView& frr_view,
                                                 const std::function<bool(const OSPFAreaView&)>& extra,
                                                 std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto v = FrrOSPFv2AreaView(run.lab, "r1", "0.0.0.0");
    if (v) frr_view = *v;
    if (v && extra(frr_view)) {
      auto m = run.inbox->WaitFor(run.topo_subject, [&](const BusMessage& msg) {
        return IsSnapshot(msg) && SnapshotAreaView(msg.body) == frr_view;
      }, 1s);
      if (m) return m;
    } else {
      std::this_thread::sleep_for(500ms);
    }
  }
  return std::nullopt;
}

std::string LastSnapshot(CollectorRun& run) {
  auto all = run.inbox->Matching(run.topo_subject);
  return all.empty() ? "none" : Describe(SnapshotAreaView(all.back().body));
}

TEST(OSPFv2EndToEnd, AdjacencySnapshotsCostChangeAndLoss) {
  LANTIX_E2E_REQUIRE();
  LANTIX_REQUIRE_NATS(url);
  CollectorRun run;
  Lab& lab = run.lab;
  auto built = BuildOSPFv2Lab(lab);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  StartCollector(run, url);
  if (HasFatalFailure()) return;

  // 1. The adjacency reaches Full on both sides.
  auto full = run.inbox->WaitFor(run.adj_subject, [](const BusMessage& m) { return m.body.value("new_state", "") == "Full"; }, 30s);
  ASSERT_TRUE(full.has_value()) << run.Logs();
  EXPECT_EQ(full->body.value("neighbor_router_id", ""), kR1);
  EXPECT_EQ(full->body.value("local_router_id", ""), kCollectorRID);
  ASSERT_TRUE(WaitUntil([&] { return NeighborState(lab, "r1", kCollectorRID).starts_with("Full"); }, 60s))
      << lab.Vtysh("r1", {"show ip ospf neighbor"}).output;
  // Every step of the way there was published, in order.
  std::vector<std::string> steps;
  for (const auto& m : run.inbox->Matching(run.adj_subject)) {
    steps.push_back(m.body.value("old_state", "") + ">" + m.body.value("new_state", ""));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"Down>Init", "Init>2-Way", "2-Way>ExStart", "ExStart>Exchange",
                                             "Exchange>Loading", "Loading>Full"}));
  // The database exchange shows on the LSA subject: r1's Router-LSA and the
  // collector's own one were installed.
  const std::string lsdb_subject = OSPFv2Subject("lsdb", run.network);
  for (const char* adv : {kR1, kCollectorRID}) {
    EXPECT_TRUE(run.inbox->WaitFor(lsdb_subject, [&](const BusMessage& m) {
      return m.body.value("action", "") == "install" && m.body.value("lsa_type", 0) == 1 &&
             m.body.value("adv_router", "") == adv;
    }, 5s).has_value()) << adv;
  }

  // 2. The snapshot on the bus and the --json display hold what frr holds for area 0:
  // the three routers (the collector included), every link cost, every stub network
  // and the summaries of area 1 that the ABR r2 sends.
  OSPFAreaView frr_view;
  auto snap = WaitForSnapshotLikeFrr(run, frr_view, [](const OSPFAreaView&) { return true; }, 30s);
  ASSERT_TRUE(snap.has_value()) << "frr:\n" << Describe(frr_view) << "last snapshot:\n" << LastSnapshot(run);
  EXPECT_EQ(frr_view.routers, (std::set<std::string>{kR1, kR2, kCollectorRID}));
  EXPECT_EQ(frr_view.costs.at({kCollectorRID, kR1}), 65535u);  // the collector's own link, never a transit
  EXPECT_EQ(frr_view.costs.at({kR1, kR2}), 10u);
  EXPECT_EQ(frr_view.inter_area, (std::set<std::tuple<std::string, std::string, uint32_t>>{
                                     {"198.18.63.0/30", kR2, 10}, {"198.18.64.3/32", kR2, 10}}));
  EXPECT_EQ(snap->body.value("collector_id", ""), "e2e-ospfv2");
  EXPECT_EQ(snap->body.value("area_id", ""), "0.0.0.0");
  EXPECT_EQ(snap->body.value("network", ""), run.network);
  EXPECT_NE(snap->body.value("topo_hash", uint64_t{0}), 0u);
  ASSERT_TRUE(WaitUntil([&] {
    auto docs = JSONDocuments(run.col->Stdout());
    return !docs.empty() && SnapshotAreaView(docs.back()) == frr_view;
  }, 10s)) << run.col->Stdout().substr(0, 4000);
  ExpectNoRouteThroughCollector(lab);

  // 3. A cost change on r1 gives a new snapshot with the new cost, matching frr again.
  ASSERT_TRUE(lab.Vtysh("r1", {"configure terminal", "interface to-r2", "ip ospf cost 77"}).ok());
  auto changed = WaitForSnapshotLikeFrr(run, frr_view, [](const OSPFAreaView& v) {
    auto it = v.costs.find({kR1, kR2});
    return it != v.costs.end() && it->second == 77;
  }, 30s);
  ASSERT_TRUE(changed.has_value()) << "frr:\n" << Describe(frr_view) << "last snapshot:\n" << LastSnapshot(run);
  EXPECT_NE(changed->body.value("topo_hash", uint64_t{0}), snap->body.value("topo_hash", uint64_t{0}));

  // Unchanged topology: while the adjacency stays Full and Hellos keep flowing, no
  // further snapshot goes out (the next one is due only at the periodic extraction,
  // 110 s or more after the last publication), and the display shows no extraction.
  const size_t snapshots = run.inbox->Matching(run.topo_subject).size();
  const size_t displayed = JSONDocuments(run.col->Stdout()).size();
  std::this_thread::sleep_for(8s);
  auto after = run.inbox->Matching(run.topo_subject);
  EXPECT_EQ(after.size(), snapshots) << after.back().body.dump();
  EXPECT_EQ(JSONDocuments(run.col->Stdout()).size(), displayed);
  EXPECT_EQ(NeighborState(lab, "r1", kCollectorRID).substr(0, 4), "Full");
  EXPECT_EQ(SnapshotAreaView(after.back().body), frr_view);

  // 4. Stopping r1's ospfd: the collector's dead timer gives the loss of the
  // adjacency and the empty snapshot that clears the area.
  ExpectNoRouteThroughCollector(lab);
  ASSERT_TRUE(lab.StopFrrDaemon("r1", "ospfd").has_value());
  auto lost = run.inbox->WaitFor(run.adj_subject, [](const BusMessage& m) {
    return m.body.value("old_state", "") == "Full";
  }, 15s);
  ASSERT_TRUE(lost.has_value()) << run.Logs();
  EXPECT_EQ(lost->body.value("neighbor_router_id", ""), kR1);
  EXPECT_EQ(lost->body.value("new_state", ""), "Down");
  auto empty = run.inbox->WaitFor(run.topo_subject, [](const BusMessage& m) {
    return IsSnapshot(m) && m.body.contains("devices") && m.body["devices"].is_null();
  }, 10s);
  ASSERT_TRUE(empty.has_value()) << run.Logs();
  const auto& e = empty->body;
  EXPECT_TRUE(e["links"].is_null());
  EXPECT_TRUE(e["stub_networks"].is_null());
  for (const char* absent : {"topo_hash", "inter_area_routes", "asbr_entries", "external_routes", "interfaces",
                             "collector_config_version", "lsdb_truncated", "lsdb_lsa_count"}) {
    EXPECT_FALSE(e.contains(absent)) << absent << " in " << e.dump();
  }
  EXPECT_EQ(e.value("area_id", ""), "0.0.0.0");
  EXPECT_EQ(e.value("collector_id", ""), "e2e-ospfv2");
  EXPECT_EQ(e.value("network", ""), run.network);
  EXPECT_EQ(e.value("asn", 0), 65010);
  EXPECT_TRUE(run.col->WaitForOutput("published empty topology snapshot (adjacency lost)", 60s));
  // r2 and r3 route around the lost router and never towards the collector.
  ExpectNoRouteThroughCollector(lab);

  // The collector stops cleanly on SIGTERM.
  EXPECT_EQ(run.col->Stop(), 0) << run.Logs();
  EXPECT_NE(run.col->Stderr().find("collector shutdown complete"), std::string::npos);
}


// Lines of `text` that hold `part`.
size_t CountLines(const std::string& text, const std::string& part) {
  size_t n = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text.data() + start, end - start).find(part) != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

// A stranger's Hellos in the tunnel (right timers; from another address and from the
// router's own address under another router ID; with and without the collector in
// their list) leave the real adjacency alone: it stays Full on both sides, no empty
// snapshot goes out, and later changes still arrive.
TEST(OSPFv2EndToEnd, StrangersHellosLeaveTheAdjacencyAlone) {
  LANTIX_E2E_REQUIRE();
  LANTIX_REQUIRE_NATS(url);
  CollectorRun run("v2str");
  Lab& lab = run.lab;
  auto built = BuildOSPFv2Lab(lab);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // An address of r1 outside OSPF; r1 routes packets from it to the collector into
  // the tunnel.
  constexpr const char* kStrangerIP = "198.18.101.3";
  constexpr const char* kStrangerRID = "10.9.9.9";
  ASSERT_TRUE(lab.AddAddress("r1", "ul", std::string(kStrangerIP) + "/32").has_value());
  StartCollector(run, url);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(run.inbox->WaitFor(run.adj_subject, [](const BusMessage& m) {
    return m.body.value("new_state", "") == "Full";
  }, 30s).has_value()) << run.Logs();
  OSPFAreaView frr_view;
  auto snap = WaitForSnapshotLikeFrr(run, frr_view, [](const OSPFAreaView&) { return true; }, 30s);
  ASSERT_TRUE(snap.has_value()) << "frr:\n" << Describe(frr_view) << "last snapshot:\n" << LastSnapshot(run);
  ASSERT_TRUE(WaitUntil([&] { return NeighborState(lab, "r1", kCollectorRID).starts_with("Full"); }, 60s));
  const size_t adj_before = run.inbox->Matching(run.adj_subject).size();
  const size_t snaps_before = run.inbox->Matching(run.topo_subject).size();

  struct Injection {
    const char* src;
    std::vector<std::string> neighbors;
  } injections[] = {{kStrangerIP, {}}, {kStrangerIP, {kCollectorRID}}, {kR1TunnelIP, {}}, {kR1TunnelIP, {kCollectorRID}}};
  bool r1_full = true;
  for (int round = 0; round < 5; ++round) {
    for (const auto& inj : injections) {
      auto sent = lab.SendRawIPv4("r1", inj.src, kCollectorTunnelIP, 89, OSPFv2Hello(kStrangerRID, inj.neighbors));
      ASSERT_TRUE(sent.has_value()) << sent.error().message();
    }
    std::this_thread::sleep_for(300ms);
    r1_full = r1_full && NeighborState(lab, "r1", kCollectorRID).starts_with("Full");
  }
  // Past the dead interval, so that a neighbour made of the stranger would have died.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(500ms);
    r1_full = r1_full && NeighborState(lab, "r1", kCollectorRID).starts_with("Full");
  }
  EXPECT_TRUE(r1_full) << lab.Vtysh("r1", {"show ip ospf neighbor"}).output;
  auto adj = run.inbox->Matching(run.adj_subject);
  EXPECT_EQ(adj.size(), adj_before) << adj.back().body.dump();
  auto snaps = run.inbox->Matching(run.topo_subject);
  for (size_t i = snaps_before; i < snaps.size(); ++i) {
    EXPECT_FALSE(snaps[i].body.contains("devices") && snaps[i].body["devices"].is_null())
        << "empty snapshot after the stranger's Hellos: " << snaps[i].body.dump();
  }
  const std::string log = run.col->Stderr();
  EXPECT_EQ(CountLines(log, "dropping OSPF packet from a source other than the configured peer"), 1u) << run.Logs();
  EXPECT_EQ(CountLines(log, "dropping OSPF packet from a router other than the tunnel's neighbor"), 1u) << run.Logs();
  // The stranger shows only in those two warnings: no Hello of it was taken.
  EXPECT_EQ(CountLines(log, kStrangerRID), 2u) << run.Logs();

  // A later change still reaches the bus.
  ASSERT_TRUE(lab.Vtysh("r1", {"configure terminal", "interface to-r2", "ip ospf cost 55"}).ok());
  auto changed = WaitForSnapshotLikeFrr(run, frr_view, [](const OSPFAreaView& v) {
    auto it = v.costs.find({kR1, kR2});
    return it != v.costs.end() && it->second == 55;
  }, 30s);
  ASSERT_TRUE(changed.has_value()) << "frr:\n" << Describe(frr_view) << "last snapshot:\n" << LastSnapshot(run);
  EXPECT_TRUE(NeighborState(lab, "r1", kCollectorRID).starts_with("Full"));
  EXPECT_EQ(run.col->Stop(), 0) << run.Logs();
}

}  // namespace
}  // namespace lantix::e2e
