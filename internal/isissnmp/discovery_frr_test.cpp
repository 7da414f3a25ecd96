// Adjacency-mode discovery against real routers: four frr isisd routers in
// namespaces, each with snmpd as AgentX master and isisd as its subagent. r1 (level 1)
// and r2 (level 1-2) form area 49.0001, r3 (level 1-2) and r4 (level 1) area 49.0002,
// and r2-r3 is the level-2 backbone. What each router's MIB says must equal what frr
// lists itself, and the recorder on r2 must publish a metric change of its level-2
// circuit at the next poll although frr's SPF counters do not show it.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/bus/subjects.h"
#include "internal/e2e/harness.h"
#include "internal/isissnmp/collector.h"
#include "internal/isissnmp/discovery.h"
#include "internal/snmp/bulkwalk.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/testutil/testutil.h"

namespace lantix::isissnmp {
namespace {

using e2e::Lab;
using e2e::WaitUntil;
using nlohmann::json;
using namespace std::chrono_literals;

struct Router {
  const char* name;
  const char* sysid;
  const char* area;
  const char* is_type;  // frr's is-type
  int mib_type;         // the MIB's system type
  const char* poll;     // the address r2 polls it at
};
const Router kRouters[] = {
    {"r1", "0000.0000.0001", "49.0001", "level-1", 1, "198.51.100.1"},
    {"r2", "0000.0000.0002", "49.0001", "level-1-2", 3, "198.51.100.2"},
    {"r3", "0000.0000.0003", "49.0002", "level-1-2", 3, "198.51.100.6"},
    {"r4", "0000.0000.0004", "49.0002", "level-1", 1, "198.51.100.10"},
};

struct Port {
  const char* dev;
  const char* v4;
  const char* circuit_type;
};

std::vector<Port> PortsOf(const std::string& r) {
  if (r == "r1") return {{"eth0", "198.51.100.1/30", "level-1"}};
  if (r == "r2") return {{"eth0", "198.51.100.2/30", "level-1"}, {"eth1", "198.51.100.5/30", "level-2-only"}};
  if (r == "r3") return {{"eth0", "198.51.100.6/30", "level-2-only"}, {"eth1", "198.51.100.9/30", "level-1"}};
  return {{"eth0", "198.51.100.10/30", "level-1"}};
}

std::string Isisd(const Router& r) {
  std::string n(r.name);
  std::string c = fmt::format("hostname {}\nagentx\n!\ninterface lo\n ip router isis LAB\n isis passive\n!\n", n);
  for (const auto& p : PortsOf(n)) {
    c += fmt::format("interface {}\n ip router isis LAB\n isis network point-to-point\n isis circuit-type {}\n"
                     " isis metric 10\n isis hello-interval 1\n isis hello-multiplier 3\n!\n",
                     p.dev, p.circuit_type);
  }
  return c + fmt::format("router isis LAB\n net {}.{}.00\n metric-style wide\n is-type {}\n lsp-gen-interval 1\n!\n",
                         r.area, r.sysid, r.is_type);
}

Status BuildLab(Lab& lab) {
  if (auto s = lab.Reset(); !s) return s;
  for (const auto& r : kRouters) {
    if (auto s = lab.AddNode(r.name); !s) return s;
  }
  auto link = [&](const char* a, const char* ia, const char* b, const char* ib) -> Status {
    std::string ca, cb;
    for (const auto& p : PortsOf(a)) if (std::string(p.dev) == ia) ca = p.v4;
    for (const auto& p : PortsOf(b)) if (std::string(p.dev) == ib) cb = p.v4;
    return lab.Link(a, ia, ca, b, ib, cb);
  };
  if (auto s = link("r1", "eth0", "r2", "eth0"); !s) return s;
  if (auto s = link("r2", "eth1", "r3", "eth0"); !s) return s;
  if (auto s = link("r3", "eth1", "r4", "eth0"); !s) return s;
  for (int i = 0; i < 4; ++i) {
    if (auto s = lab.AddAddress(kRouters[i].name, "lo", fmt::format("203.0.113.{}/32", i + 1)); !s) return s;
  }
  for (const auto& r : kRouters) {
    if (auto p = lab.StartSnmpd(r.name); !p) return std::unexpected(p.error());
    if (auto s = lab.StartFrr(r.name, {{"isisd", Isisd(r)}}, {"isisd"}); !s) return s;
  }
  // isisd has been seen to start with narrow metrics despite its configuration; a
  // narrow level-1 router then ignores its border's wide TLVs and has no way back.
  for (const auto& r : kRouters) {
    auto set = lab.Vtysh(r.name, {"configure terminal", "router isis LAB", "metric-style wide"});
    if (!set.ok()) return Fail(Code::kUnavailable, std::string(r.name) + ": " + set.output + set.errors);
  }
  return Ok();
}

Status EnterNamespace(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Code::kUnavailable, "open namespace " + ns);
  int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  if (rc != 0) return Fail(Code::kUnavailable, "setns " + ns);
  return Ok();
}

// (neighbour system ID or host name, level) of every up adjacency frr lists.
std::set<std::pair<std::string, int>> FrrNeighbours(Lab& lab, const std::string& node) {
  std::set<std::pair<std::string, int>> out;
  auto text = lab.Vtysh(node, {"show isis neighbor"}).output;
  // "LAB" area header, then rows: System Id, Interface, L, State, Holdtime, SNPA
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string id, iface, level, state;
    if (!(row >> id >> iface >> level >> state)) continue;
    if (state != "Up" || (level != "1" && level != "2")) continue;
    out.insert({id, std::stoi(level)});
  }
  return out;
}

class RecordingBus final : public bus::MessageBus {
 public:
  Status Publish(std::string_view subject, std::string_view data) override {
    if (subject.starts_with("lantix.topology.")) snapshots.push_back(json::parse(data));
    return Ok();
  }
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view, bus::Handler) override {
    return Fail(Code::kInvalid, "not subscribable");
  }
  void Close() override {}
  std::vector<json> snapshots;
};

TEST(ISISDiscoveryFrr, EveryRoutersAdjacenciesEqualFrrs) {
  LANTIX_E2E_REQUIRE({"isisd"});
  if (access("/usr/lib/x86_64-linux-gnu/frr/modules/isisd_snmp.so", R_OK) != 0 ||
      !snmp::snmptest::SnmpdAvailable()) {
    LANTIX_MISSING_PEER() << "frr-snmp or snmpd is not installed";
  }
  Lab lab("isissnmp");
  auto built = BuildLab(lab);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // Converged: r2 reaches r3-r4's link through level 2, every adjacency is up.
  ASSERT_TRUE(WaitUntil([&] {
    auto r = lab.Vtysh("r2", {"show ip route 198.51.100.8/30"}).output;
    auto n1 = FrrNeighbours(lab, "r1").size(), n4 = FrrNeighbours(lab, "r4").size();
    auto d4 = lab.Vtysh("r4", {"show ip route 0.0.0.0/0"}).output;
    return r.find("isis") != std::string::npos && d4.find("isis") != std::string::npos && n1 == 1 && n4 == 1;
  }, 90s)) << lab.Vtysh("r2", {"show isis neighbor", "show ip route"}).output
           << lab.Vtysh("r3", {"show isis neighbor", "show isis database"}).output
           << lab.Vtysh("r4", {"show isis neighbor", "show isis database", "show running-config"}).output;
  std::this_thread::sleep_for(2s);

  ASSERT_TRUE(EnterNamespace(lab.Namespace("r2")));
  auto log = logging::Logger(logging::Options{.level = logging::Level::kError});
  const auto ois = stdISISOIDs();
  for (const auto& r : kRouters) {
    SCOPED_TRACE(r.name);
    snmp::DiscoveryConfig cfg;
    cfg.SNMPVersion = "v2c";
    cfg.Community = "public";
    auto sess = snmp::createDiscoveryClient(r.poll, cfg);
    ASSERT_TRUE(sess);
    ASSERT_TRUE((*sess)->Connect(Context::Background()));
    auto base = probeISISMIB(Context::Background(), **sess, log);
    ASSERT_TRUE(base) << base.error().message();
    EXPECT_EQ(*base, kStdISISBase);
    auto res = DiscoverISIS(Context::Background(), **sess, ois, log);
    ASSERT_TRUE(res) << res.error().message();
    (*sess)->Close();
    EXPECT_EQ(res->SystemID, r.sysid);
    EXPECT_EQ(res->ISType, r.mib_type);
    EXPECT_EQ(res->AreaAddresses, std::vector<std::string>{r.area});
    EXPECT_EQ(res->ManagementIP, r.poll);
    // frr's quirks: the loopback circuit (type 3 in its MIB) is passive; its router
    // table carries no TE router ID.
    bool loopback = false;
    for (const auto& c : res->Circuits) {
      if (c.RawType == 3) loopback = c.Passive;
    }
    EXPECT_TRUE(loopback) << "no passive loopback circuit of type 3";
    EXPECT_TRUE(res->TERouterIDs.empty());
    EXPECT_FALSE(res->Hostnames.contains(r.sysid));  // frr lists the others, not itself

    std::set<std::pair<std::string, int>> ours;
    for (const auto& a : res->Adjacencies) {
      if (a.RawState != 3) continue;
      std::string who = res->Hostnames.contains(a.NeighborSysID) ? res->Hostnames[a.NeighborSysID] : a.NeighborSysID;
      for (int lv : {1, 2}) {
        if (a.RawUsage == lv || a.RawUsage == 3) ours.insert({who, lv});
      }
      // frr reports a level-1-2 neighbour as type 2
      if (std::string(r.name) == "r2" && who == "r3") {
        EXPECT_EQ(a.RawNeighType, 2);
      }
      EXPECT_FALSE(a.IPAddresses.empty()) << who;
    }
    EXPECT_EQ(ours, FrrNeighbours(lab, r.name)) << lab.Vtysh(r.name, {"show isis neighbor"}).output;

    auto snap = BuildISISSnapshot(*res);
    for (const auto& [area, t] : snap) {
      SCOPED_TRACE(area);
      int level = area == "level-2" ? 2 : 1;
      if (level == 1) {
        EXPECT_EQ(area, fmt::format("level-1:{}", r.area));
      }
      std::set<std::string> names;
      for (size_t i = 1; i < t.Devices.size(); ++i) names.insert(t.Devices[i].Hostname);
      std::set<std::string> want;
      for (const auto& [who, lv] : FrrNeighbours(lab, r.name)) {
        if (lv == level) want.insert(who);
      }
      EXPECT_EQ(names, want);
      EXPECT_EQ(t.Devices[0].SystemID, r.sysid);
    }
  }

  // The recorder on r2's level 2: a quiet poll discovers nothing, a metric change of
  // its level-2 circuit is published at the very next poll.
  snmp::DiscoveryConfig cfg;
  cfg.TargetIP = "198.51.100.2";
  cfg.SNMPVersion = "v2c";
  cfg.Community = "public";
  cfg.Protocol = "isis";
  cfg.Network = "lab";
  cfg.AreaID = "level-2";
  auto bus = std::make_shared<RecordingBus>();
  ISISDiscoveryCollector c(cfg, bus, nullptr, log);
  c.pollOnce(Context::Background());
  ASSERT_TRUE(c.lastPollOK());
  ASSERT_EQ(bus->snapshots.size(), 1u);
  EXPECT_EQ(bus->snapshots[0]["links"][0]["cost_a_to_b"], 10);
  c.pollOnce(Context::Background());
  EXPECT_EQ(c.discoveries(), 1);

  auto set = lab.Vtysh("r2", {"configure terminal", "interface eth1", "isis metric 30"});
  ASSERT_TRUE(set.ok()) << set.output << set.errors;
  // r3 holds r2's new level-2 LSP
  ASSERT_TRUE(WaitUntil([&] {
    return lab.Vtysh("r3", {"show isis database detail r2.00-00"}).output.find("(Metric: 30)") != std::string::npos;
  }, 20s)) << lab.Vtysh("r3", {"show isis database detail r2.00-00"}).output;
  std::this_thread::sleep_for(3s);
  c.pollOnce(Context::Background());
  EXPECT_EQ(c.discoveries(), 2);
  ASSERT_EQ(bus->snapshots.size(), 2u);
  EXPECT_EQ(bus->snapshots[1]["links"][0]["cost_a_to_b"], 30) << bus->snapshots[1].dump();
}

}  // namespace
}  // namespace lantix::isissnmp
