// The collector against a real frr ospfd: two frr routers and the collector in
// network namespaces, a veth link in place of the GRE tunnel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/collector/common/inbox_test_support.h"
#include "internal/collector/common/netns_run_test_support.h"
#include "internal/collector/ospfv2/collector.h"
#include "internal/testutil/testutil.h"

namespace lantix::collector::ospfv2 {
namespace {

using namespace std::chrono_literals;

std::string Output(const std::string& command) { return testutil::CommandOutput(command); }

// Owns one lab run: up, vtysh and down all get the same run directory. Teardown sits in the
// destructor because a failed ASSERT returns from the test early, and the namespaces still have to
// go.
class FrrLab {
 public:
  FrrLab() {
    script_ = testutil::SourceDir() + "/internal/collector/ospfv2/frr_lab.sh";
    char dir[] = "/tmp/colospf-frr-XXXXXX";
    // mkdtemp rewrites the X's in place, so it needs a writable array. When it fails, run_ stays
    // empty and the destructor skips the cleanup.
    run_ = mkdtemp(dir) ? dir : "";
  }
  ~FrrLab() {
    if (!run_.empty()) {
      (void)std::system((script_ + " down " + run_ + " >/dev/null 2>&1").c_str());
      // Comes after the script's down, which is handed this directory.
      std::filesystem::remove_all(run_);
    }
  }
  bool Up() { return std::system((script_ + " up " + run_).c_str()) == 0; }
  std::string Vtysh(const std::string& router, std::initializer_list<std::string> cmds) {
    std::string c = script_ + " vtysh " + run_ + " " + router;
    // The quotes make each command one shell argument, spaces included, so a command must not
    // contain a single quote itself.
    for (const auto& s : cmds) c += " '" + s + "'";
    return Output(c + " 2>&1");
  }

 private:
  std::string script_;
  std::string run_;
};

// Cost of the link between a and b in the direction from a, or -1.
int64_t Cost(const nlohmann::json& snap, const std::string& a, const std::string& b) {
  if (!snap["links"].is_array()) return -1;
  for (const auto& l : snap["links"]) {
    if (l["router_a"] == a && l["router_b"] == b) return l["cost_a_to_b"].get<int64_t>();
    if (l["router_a"] == b && l["router_b"] == a) return l["cost_b_to_a"].get<int64_t>();
  }
  return -1;
}

TEST(OSPFv2FrrTest, AdjacencyTopologyAndCostChange) {
  if (geteuid() != 0 || !std::filesystem::exists("/usr/lib/frr/ospfd")) {
    LANTIX_MISSING_PEER() << "the frr test needs root and frr's ospfd";
  }
  LANTIX_REQUIRE_NATS(url);
  // Declared before the bus and the collector, so it is destroyed after them and the namespaces
  // outlive both.
  FrrLab lab;
  ASSERT_TRUE(lab.Up());

  auto mb = common::testing::MustConnect(url);
  ASSERT_NE(mb, nullptr);
  common::testing::Inbox inbox;
  // Subscribed before the collector starts, so its first snapshot can't be missed.
  auto sub = mb->Subscribe("lantix.>", inbox.handler());
  ASSERT_TRUE(sub.has_value());

  // The process id gives each run its own topic, so messages from another run on the same NATS
  // server don't match.
  const std::string network = "frr" + std::to_string(getpid());
  auto cfg = config::LoadCollectorConfigText(R"(
collector:
  id: frr-col
  network: )" + network + R"(
  autonomous_system: 65001
  routing_domain: core
  protocol_instance:
    protocol: ospfv2
    process_id: 1
ospf:
  router_id: 198.18.250.1
  area: 0.0.0.0
  interface:
    name: col0
    ip: 198.18.100.1/30
    peer: 198.18.100.2
    hello_interval: 2
    dead_interval: 8
gre:
  manage: false
  local: 198.18.1.1
  remote: 198.18.1.2
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto col = Collector::New(*cfg, false, logging::Logger(), mb);
  // Repeats the network, AS, routing domain, protocol, process and area from the config above; a
  // change there has to be made here too.
  const std::string topo = "lantix.topology." + network + ".65001.core.ospfv2-1-ipv4.area-0.0.0.0";

  common::testing::RunningCollector<Collector> rc;
  rc.ns = "colospf-col";
  rc.col = col;
  rc.Start();

  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!col->AdjacencyFull() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(col->AdjacencyFull()) << lab.Vtysh("r1", {"show ip ospf neighbor"});

  // frr lists the collector as a Full neighbour.
  auto nbrs = nlohmann::json::parse(lab.Vtysh("r1", {"show ip ospf neighbor json"}), nullptr, false);
  ASSERT_TRUE(nbrs.contains("neighbors")) << nbrs.dump();
  ASSERT_TRUE(nbrs["neighbors"].contains("198.18.250.1")) << nbrs.dump();
  EXPECT_TRUE(nbrs["neighbors"]["198.18.250.1"][0]["nbrState"].get<std::string>().starts_with("Full"));

  // The snapshot lists frr's routers and links with their costs.
  nlohmann::json snap;
  deadline = std::chrono::steady_clock::now() + 30s;
  // Early snapshots may hold only part of the topology, so this waits for one with both directions
  // of the r1-r2 link at 10. If none comes, snap stays null and the assertion below prints the
  // last one seen.
  while (std::chrono::steady_clock::now() < deadline) {
    auto msgs = inbox.Matching(topo);
    if (!msgs.empty() && Cost(msgs.back().body, "198.18.200.1", "198.18.200.2") == 10 &&
        Cost(msgs.back().body, "198.18.200.2", "198.18.200.1") == 10) {
      snap = msgs.back().body;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(snap.is_null()) << (inbox.Matching(topo).empty() ? "no snapshot" : inbox.Matching(topo).back().body.dump());
  std::set<std::string> routers;
  for (const auto& d : snap["devices"]) routers.insert(d["router_id"].get<std::string>());
  EXPECT_EQ(routers, (std::set<std::string>{"198.18.200.1", "198.18.200.2", "198.18.250.1"}));
  // The two directions differ on purpose: frr advertises 10 towards the collector, while the
  // collector advertises 65535, the largest 16-bit metric, towards frr.
  EXPECT_EQ(Cost(snap, "198.18.200.1", "198.18.250.1"), 10);
  EXPECT_EQ(Cost(snap, "198.18.250.1", "198.18.200.1"), 65535);

  // The collector's Router-LSA as frr holds it: one point-to-point link at the
  // highest metric, so no path ever runs through the collector.
  auto own = lab.Vtysh("r1", {"show ip ospf database router 198.18.250.1"});
  EXPECT_NE(own.find("Number of Links: 1"), std::string::npos) << own;
  EXPECT_NE(own.find("TOS 0 Metric: 65535"), std::string::npos) << own;
  // r2 runs its own route calculation after the LSAs arrive; give it a moment.
  std::string route;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    route = lab.Vtysh("r2", {"show ip route 198.18.100.0/30"});
    if (route.find("198.18.101.1") != std::string::npos) break;
  }
  EXPECT_NE(route.find("198.18.101.1"), std::string::npos) << route;

  // A cost change gives a new snapshot.
  lab.Vtysh("r1", {"configure terminal", "interface to-r2", "ip ospf cost 77"});
  bool changed = false;
  deadline = std::chrono::steady_clock::now() + 30s;
  while (!changed && std::chrono::steady_clock::now() < deadline) {
    auto msgs = inbox.Matching(topo);
    // The inbox still holds the snapshots with cost 10, so only the newest counts. The new cost
    // applies to r1's direction alone.
    changed = !msgs.empty() && Cost(msgs.back().body, "198.18.200.1", "198.18.200.2") == 77;
    if (!changed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(changed) << inbox.Matching(topo).back().body.dump();

  EXPECT_LT(rc.Stop(), 5s);
  EXPECT_TRUE(rc.entered.load());
  // Read after Stop, since Run has a result only once it has returned. The bus closes last and so
  // stays open for the collector's whole run.
  EXPECT_TRUE(rc.result.has_value()) << rc.result.error().message();
  mb->Close();
}

}  // namespace
}  // namespace lantix::collector::ospfv2
