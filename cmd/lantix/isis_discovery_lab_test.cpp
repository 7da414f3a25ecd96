// A whole interface discovery pass with the role's IS-IS MIB reader against one agent
// that serves IF-MIB and the IS-IS MIB together: r1's snmpd answers IF-MIB from the
// kernel and is the AgentX master of r1's isisd (`-M snmp`). r1 has a point-to-point
// level-1-2 circuit to r2 (eth0, same area) and a broadcast circuit to r3 (eth1; r3
// level-2 only in another area, or level-1-2 in r1's area: then a LAN adjacency a
// level). The poller reaches r1 over a management veth. The
// stored interfaces must equal snmpget, the IS-IS rows per level what frr lists: frr
// reports usage 0 for the LAN adjacency and tells its level by the neighbour's type.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <tuple>

#include "cmd/lantix/isis_reader.h"
#include "internal/e2e/harness.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmppoller/poller_discovery.h"
#include "internal/snmppoller/poller_test_support.h"

namespace lantix::cmd {
namespace {

using namespace std::chrono_literals;
using snmppoller::testing::PollerFixture;
using store::postgres::Args;

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

constexpr const char* kMgmtRoot = "198.18.138.1/24";
constexpr const char* kMgmtR1 = "198.18.138.2";

struct Router {
  const char* name;
  const char* sysid;
  const char* area;
  const char* is_type;
};
// r3 level-1-2 in r1's area when `lan_both_levels`.
std::vector<Router> Routers(bool lan_both_levels) {
  return {{"r1", "0000.0000.0001", "49.0001", "level-1-2"},
          {"r2", "0000.0000.0002", "49.0001", "level-1-2"},
          lan_both_levels ? Router{"r3", "0000.0000.0003", "49.0001", "level-1-2"}
                          : Router{"r3", "0000.0000.0003", "49.0002", "level-2-only"}};
}

std::string Isisd(const Router& r) {
  const std::string n(r.name);
  std::string c = fmt::format("hostname {}\n{}!\ninterface lo\n ip router isis LAB\n isis passive\n!\n", n,
                              n == "r1" ? "agentx\n" : "");
  auto port = [&](const char* dev, bool p2p) {
    c += fmt::format("interface {}\n ip router isis LAB\n{} isis metric 10\n isis hello-interval 1\n"
                     " isis hello-multiplier 3\n!\n",
                     dev, p2p ? " isis network point-to-point\n" : "");
  };
  if (n == "r1") {
    port("eth0", true);
    port("eth1", false);
  } else {
    port("eth0", n == "r2");
  }
  return c + fmt::format("router isis LAB\n net {}.{}.00\n metric-style wide\n is-type {}\n!\n", r.area, r.sysid,
                         r.is_type);
}

class ISISDiscoveryLabTest : public PollerFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    LANTIX_E2E_REQUIRE({"isisd"});
    if (access("/usr/lib/x86_64-linux-gnu/frr/modules/isisd_snmp.so", R_OK) != 0 ||
        !snmp::snmptest::SnmpdAvailable()) {
      LANTIX_MISSING_PEER() << "frr-snmp or snmpd is not installed";
    }
    PollerFixture::SetUp();
  }
  void TearDown() override {
    if (session_) session_->Close();
    if (!root_if_.empty()) Sh("ip link del " + root_if_);
    PollerFixture::TearDown();
  }
  std::string SnmpGet(const std::string& oid) {
    auto r = lab_.Exec("r1", {"env", "MIBS=", "snmpget", "-v2c", "-c", "public", "-Oqv", "-On", "127.0.0.1", oid});
    std::string v = r.output;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  int KernelIfIndex(const std::string& dev) {
    auto r = lab_.Exec("r1", {"cat", "/sys/class/net/" + dev + "/ifindex"});
    return r.ok() ? std::stoi(r.output) : -1;
  }
  // (neighbour, interface, level) of every up adjacency r1's frr lists; frr names a
  // neighbour by host name once it knows one, and lists a level-1-2 adjacency once
  // with level 3.
  std::set<std::tuple<std::string, std::string, int>> FrrNeighbours() {
    std::set<std::tuple<std::string, std::string, int>> out;
    std::istringstream in(lab_.Vtysh("r1", {"show isis neighbor"}).output);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string id, iface, level, state;
      if (!(row >> id >> iface >> level >> state) || state != "Up") continue;
      if (level != "1" && level != "2" && level != "3") continue;
      for (const auto& r : Routers(GetParam()))
        if (id == r.name) id = r.sysid;
      const int lv = std::stoi(level);
      for (int l : {1, 2})
        if (lv & l) out.insert({id, iface, l});
    }
    return out;
  }
  // Interface -> frr's circuit type word ("p2p", "lan") from `show isis interface`.
  std::map<std::string, std::string> FrrCircuitTypes() {
    std::map<std::string, std::string> out;
    std::istringstream in(lab_.Vtysh("r1", {"show isis interface"}).output);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string iface, circ_id, state, type;
      if (!(row >> iface >> circ_id >> state >> type) || state != "Up") continue;
      out[iface] = type;
    }
    return out;
  }

  // The reader's adjacencies as text, for a failure's message.
  std::string AdjacenciesRead(ISISMIBReader& reader) {
    std::string out = "adjacencies read:\n";
    auto base = reader.probeISISMIB(bg_, *session_, log_);
    if (!base) return out + base.error().message();
    for (const auto& a : reader.discoverISISAdjacencies(bg_, *session_, *base, log_))
      out += fmt::format(" circuit {} {} state {} usage {} neighbour type {}\n", a.CircuitIndex, a.NeighborSysID,
                         a.RawState, a.RawUsage, a.RawNeighType);
    return out;
  }

  e2e::Lab lab_{"isisdisco"};
  std::string root_if_;
  std::unique_ptr<snmp::client::Session> session_;
};

TEST_P(ISISDiscoveryLabTest, InterfacesEqualSnmpgetAndISISRowsEqualFrr) {
  const auto kRouters = Routers(GetParam());
  ASSERT_TRUE(lab_.Reset());
  for (const auto& r : kRouters) ASSERT_TRUE(lab_.AddNode(r.name));
  ASSERT_TRUE(lab_.Link("r1", "eth0", "198.51.100.1/30", "r2", "eth0", "198.51.100.2/30"));
  ASSERT_TRUE(lab_.Link("r1", "eth1", "198.51.100.5/30", "r3", "eth0", "198.51.100.6/30"));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(lab_.AddAddress(kRouters[i].name, "lo", fmt::format("203.0.113.{}/32", i + 1)));
  const std::string ns = lab_.Namespace("r1");
  root_if_ = "lxid" + std::to_string(getpid() % 100000);
  for (const std::string& c :
       {"ip link add " + root_if_ + " type veth peer name mgmt0 netns " + ns,
        "ip addr add " + std::string(kMgmtRoot) + " dev " + root_if_, "ip link set " + root_if_ + " up",
        "ip -n " + ns + " addr add " + std::string(kMgmtR1) + "/24 dev mgmt0", "ip -n " + ns + " link set mgmt0 up",
        "ip -n " + ns + " link set eth1 mtu 1400", "ip -n " + lab_.Namespace("r3") + " link set eth0 mtu 1400"})
    ASSERT_EQ(Sh(c), 0) << c;
  ASSERT_TRUE(lab_.StartSnmpd("r1"));
  for (const auto& r : kRouters) {
    if (std::string(r.name) == "r1") {
      ASSERT_TRUE(lab_.StartFrr(r.name, {{"isisd", Isisd(r)}}, {"isisd"}));
    } else {
      ASSERT_TRUE(lab_.StartFrr(r.name, {{"isisd", Isisd(r)}}));
    }
  }
  // r2 on both levels over eth0, r3 on level 2 (and level 1) over eth1.
  std::set<std::tuple<std::string, std::string, int>> want_adj = {
      {"0000.0000.0002", "eth0", 1}, {"0000.0000.0002", "eth0", 2}, {"0000.0000.0003", "eth1", 2}};
  if (GetParam()) want_adj.insert({"0000.0000.0003", "eth1", 1});
  ASSERT_TRUE(e2e::WaitUntil([&] { return FrrNeighbours() == want_adj; }, 90s))
      << lab_.Vtysh("r1", {"show isis neighbor", "show isis interface"}).output;
  snmp::client::Settings s;
  s.Target = kMgmtR1;
  s.Port = 161;
  s.Timeout = 2000ms;
  s.Retries = 1;
  s.Community = "public";
  session_ = snmp::client::Session::New(s);
  ASSERT_TRUE(session_->Connect(bg_));
  ISISMIBReader reader;
  // The agent has the adjacencies too (isisd's subagent registered and up to date).
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        auto base = reader.probeISISMIB(bg_, *session_, log_);
        if (!base) return false;
        int up = 0;
        for (const auto& a : reader.discoverISISAdjacencies(bg_, *session_, *base, log_)) up += a.RawState == 3;
        return up >= 2;
      },
      30s));

  MakeNetwork();
  auto tgt = MakeTarget(kMgmtR1);
  const std::string dev = tgt.DeviceID;
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET system_id = $2 WHERE id = $1::uuid", Args(dev, kRouters[0].sysid)));
  // r2 is a known device (its router ID becomes the peer); r3 is not (its address does).
  std::string r2_dev;
  {
    auto row = store_->QueryRow(bg_,
                                "INSERT INTO device (router_id, hostname, system_id) VALUES ('203.0.113.2', 'r2', $1) "
                                "ON CONFLICT (router_id) DO UPDATE SET system_id = EXCLUDED.system_id RETURNING id::text",
                                Args(std::string(kRouters[1].sysid)));
    ASSERT_TRUE(row && row->Scan(r2_dev));
    devices_.push_back(r2_dev);
  }
  store::ProtocolInstance pi{.RoutingDomainID = domain_, .Protocol = "isis", .ProcessID = Unique("isis")};
  ASSERT_TRUE(store_->CreateProtocolInstance(bg_, pi));
  std::map<int, std::string> level;
  for (int l : {1, 2}) {
    const std::string type = fmt::format("level-{}", l);
    store::Area a{.ProtocolInstanceID = pi.ID, .AreaID = "49.0001-" + type, .AreaType = type};
    ASSERT_TRUE(store_->CreateArea(bg_, a));
    ASSERT_TRUE(store_->Exec(bg_, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                             Args(dev, a.ID)));
    level[l] = a.ID;
  }
  const int eth0 = KernelIfIndex("eth0"), eth1 = KernelIfIndex("eth1"), mgmt = KernelIfIndex("mgmt0");
  ASSERT_GT(eth0, 0);
  ASSERT_GT(eth1, 0);
  // An OSPF-learnt row on the management port, found by its address.
  std::string mgmt_row;
  {
    auto row = store_->QueryRow(
        bg_, "INSERT INTO interface (device_id, area_id, ip_address) VALUES ($1::uuid, $2::uuid, $3::inet) RETURNING id::text",
        Args(dev, area_, std::string(kMgmtR1)));
    ASSERT_TRUE(row && row->Scan(mgmt_row));
  }

  snmppoller::targetState ts;
  ts.target = tgt;
  bool answered = false;
  snmppoller::discoverInterfaces(bg_, *store_, log_, *session_, ts, nullptr, &answered, &reader);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(ts.isisProbed);
  EXPECT_TRUE(ts.isisOIS.has_value());

  // The IS-IS rows: one per (circuit, level) of an up adjacency, as frr lists them.
  const auto circuit_types = FrrCircuitTypes();
  const std::map<std::string, int> kernel = {{"eth0", eth0}, {"eth1", eth1}};
  const std::map<std::string, std::string> peer = {{"0000.0000.0002", "203.0.113.2"},
                                                   {"0000.0000.0003", "198.51.100.6"}};
  std::set<std::string> want_rows;
  for (const auto& [sysid, iface, lv] : FrrNeighbours()) {
    ASSERT_TRUE(circuit_types.contains(iface)) << iface;
    want_rows.insert(fmt::format("{}|{}|{}|{}|{}|{}", kernel.at(iface), level[lv], sysid, peer.at(sysid),
                                 circuit_types.at(iface) == "p2p" ? "point-to-point" : "transit", iface));
  }
  ASSERT_EQ(want_rows.size(), want_adj.size());
  std::set<std::string> got_rows;
  {
    auto rows = store_->Query(bg_,
                              "SELECT concat_ws('|', if_index, area_id, peer_system_id, host(peer_id), link_type, "
                              "if_name) FROM interface WHERE device_id = $1::uuid AND source = 'isis'",
                              Args(dev));
    ASSERT_TRUE(rows) << rows.error().message();
    for (store::postgres::Row r : *rows) got_rows.insert(std::string(r.Text(0)));
  }
  EXPECT_EQ(got_rows, want_rows) << lab_.Vtysh("r1", {"show isis neighbor", "show isis interface"}).output
                                 << AdjacenciesRead(reader);

  // Every stored row's interface columns as snmpget reads them, addresses from IP-MIB.
  auto rows = store_->Query(bg_,
                            "SELECT id::text, if_index, COALESCE(host(ip_address), '') FROM interface "
                            "WHERE device_id = $1::uuid ORDER BY if_index",
                            Args(dev));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), want_adj.size() + 1) << "the IS-IS rows and the management port's";
  const std::map<int, std::string> addr = {{eth0, "198.51.100.1"}, {eth1, "198.51.100.5"}, {mgmt, kMgmtR1}};
  for (store::postgres::Row r : *rows) {
    const std::string id(r.Text(0));
    const int idx = std::stoi(std::string(r.Text(1)));
    SCOPED_TRACE(idx);
    EXPECT_EQ(std::string(r.Text(2)), addr.at(idx));
    auto col = [&](const std::string& c) {
      return Col("SELECT COALESCE(" + c + "::text, '<null>') FROM interface WHERE id = $1::uuid", id);
    };
    EXPECT_EQ(col("if_name"), SnmpGet(fmt::format(".1.3.6.1.2.1.31.1.1.1.1.{}", idx)));
    EXPECT_EQ(col("if_descr"), SnmpGet(fmt::format(".1.3.6.1.2.1.2.2.1.2.{}", idx)));
    EXPECT_EQ(col("speed_mbps"), SnmpGet(fmt::format(".1.3.6.1.2.1.31.1.1.1.15.{}", idx)));
    EXPECT_EQ(col("if_mtu"), SnmpGet(fmt::format(".1.3.6.1.2.1.2.2.1.4.{}", idx)));
  }
  EXPECT_EQ(Col("SELECT if_mtu::text FROM interface WHERE device_id = $1::uuid AND if_index = " +
                    std::to_string(eth1) + " LIMIT 1",
                dev),
            "1400");
  EXPECT_EQ(Col("SELECT if_index::text FROM interface WHERE id = $1::uuid", mgmt_row), std::to_string(mgmt));

  // A second pass changes nothing: the same rows, the probe not repeated.
  snmppoller::discoverInterfaces(bg_, *store_, log_, *session_, ts, nullptr, &answered, &reader);
  std::set<std::string> again;
  {
    auto rows2 = store_->Query(bg_,
                               "SELECT concat_ws('|', if_index, area_id, peer_system_id, host(peer_id), link_type, "
                               "if_name) FROM interface WHERE device_id = $1::uuid AND source = 'isis'",
                               Args(dev));
    ASSERT_TRUE(rows2);
    for (store::postgres::Row r : *rows2) again.insert(std::string(r.Text(0)));
  }
  EXPECT_EQ(again, want_rows);
}

INSTANTIATE_TEST_SUITE_P(LAN, ISISDiscoveryLabTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "NeighbourOnBothLevels" : "NeighbourOnLevelTwo";
                         });

}  // namespace
}  // namespace lantix::cmd
