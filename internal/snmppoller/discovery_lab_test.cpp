// A whole discovery pass against a real snmpd in a namespace the test made: the
// switch "sw1" has trunk ports Gi10 and Gi11 (veths), Gi12 (a bridge, no speed), and
// the SVIs Vlan100 and Vlan200 (veths with those names: the kernel here has no VLAN
// devices, and an SVI is known by its name). snmpd serves IF-MIB from the kernel,
// answers with a Cisco sysDescr and sysObjectID from its configuration, and serves the
// ENTITY-MIB chassis and the VTP trunk table from pass_persist fixtures. The poller
// reaches it over a management veth. The store holds EIGRP rows of Gi10p and Gi11p
// (the trunks' peers) with each other's address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/e2e/harness.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmppoller/poller_discovery.h"
#include "internal/snmppoller/poller_enrich.h"
#include "internal/snmppoller/poller_test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;
using testing::PollerFixture;

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

constexpr const char* kMgmtRoot = "198.18.137.1/24";
constexpr const char* kMgmtSwitch = "198.18.137.2";
constexpr const char* kSysDescr =
    "Cisco IOS Software, C3750E Software (C3750E-UNIVERSALK9-M), Version 15.0(2)SE11, RELEASE SOFTWARE (fc3)";
constexpr const char* kSysObjectID = ".1.3.6.1.4.1.9.1.516";
constexpr const char* kVlansEnabled = ".1.3.6.1.4.1.9.9.46.1.6.1.1.4";

// vlanTrunkPortVlansEnabled: 128 bytes, VLAN n in bit 7 - n % 8 of byte n / 8.
std::string VlanBitmapHex(const std::vector<int>& vlans) {
  std::vector<unsigned char> b(128, 0);
  for (int v : vlans) b[v / 8] = static_cast<unsigned char>(b[v / 8] | (0x80 >> (v % 8)));
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  return out;
}

// An adjacency's levels: its usage first; an agent that reports usage 0 on a LAN (one
// row per level, as frr does) is read by the neighbour's system type.
TEST(ISISAdjacencyLevels, UsageThenNeighbourType) {
  struct Case {
    int usage, neigh_type;
    std::pair<bool, bool> want;
  };
  const Case cases[] = {
      {1, 3, {true, false}}, {2, 1, {false, true}}, {3, 2, {true, true}},  // usage wins
      {0, 1, {true, false}}, {0, 2, {false, true}}, {0, 3, {true, true}},  // usage 0: the type
      {0, 4, {true, true}},  {0, 0, {true, true}},  {7, 2, {false, true}}, {-1, 9, {true, true}},
  };
  for (const auto& c : cases) {
    ISISAdjacency a;
    a.RawUsage = c.usage;
    a.RawNeighType = c.neigh_type;
    EXPECT_EQ(isisAdjacencyLevels(a), c.want) << c.usage << "/" << c.neigh_type;
  }
}

class DiscoveryLabTest : public PollerFixture {
 protected:
  void SetUp() override {
    if (!snmp::snmptest::SnmpdAvailable() || getuid() != 0) {
      LANTIX_MISSING_PEER() << "snmpd, the net-snmp tools and root are needed";
    }
    PollerFixture::SetUp();
  }
  void TearDown() override {
    if (session_) session_->Close();
    if (!root_if_.empty()) Sh("ip link del " + root_if_);
    PollerFixture::TearDown();
  }
  int KernelIfIndex(const std::string& dev) {
    auto r = lab_.Exec("sw1", {"cat", "/sys/class/net/" + dev + "/ifindex"});
    return r.ok() ? std::stoi(r.output) : -1;
  }
  // One value as snmpget prints it with -Oqv (text without quotes).
  std::string SnmpGet(const std::string& oid) {
    auto r = lab_.Exec("sw1", {"env", "MIBS=", "snmpget", "-v2c", "-c", "public", "-Oqv", "-On", "127.0.0.1", oid});
    std::string v = r.output;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  std::string Of(const std::string& col, const std::string& id) {
    return Col("SELECT COALESCE(" + col + "::text, '<null>') FROM interface WHERE id = $1::uuid", id);
  }

  e2e::Lab lab_{"discolab"};
  std::string root_if_;
  std::unique_ptr<snmp::client::Session> session_;
};

TEST_F(DiscoveryLabTest, CiscoSwitchIdentityInterfacesAndSVIPorts) {
  ASSERT_TRUE(lab_.Reset());
  ASSERT_TRUE(lab_.AddNode("sw1"));
  const std::string ns = lab_.Namespace("sw1");
  for (const std::string& c :
       {"ip -n " + ns + " link add Gi10 type veth peer name Gi10p", "ip -n " + ns + " link add Gi11 type veth peer name Gi11p",
        "ip -n " + ns + " link add Gi12 type bridge", "ip -n " + ns + " link set Gi11 mtu 9000",
        "ip -n " + ns + " link add Vlan100 type veth peer name Vlan100p",
        "ip -n " + ns + " link add Vlan200 type veth peer name Vlan200p"})
    ASSERT_EQ(Sh(c), 0) << c;
  for (const char* d : {"Gi10", "Gi10p", "Gi11", "Gi11p", "Gi12", "Vlan100", "Vlan100p", "Vlan200", "Vlan200p"})
    ASSERT_EQ(Sh("ip -n " + ns + " link set " + d + " up"), 0) << d;
  root_if_ = "lxdl" + std::to_string(getpid() % 100000);
  for (const std::string& c :
       {"ip link add " + root_if_ + " type veth peer name mgmt0 netns " + ns,
        "ip addr add " + std::string(kMgmtRoot) + " dev " + root_if_, "ip link set " + root_if_ + " up",
        "ip -n " + ns + " addr add " + std::string(kMgmtSwitch) + "/24 dev mgmt0", "ip -n " + ns + " link set mgmt0 up"})
    ASSERT_EQ(Sh(c), 0) << c;
  const int gi10 = KernelIfIndex("Gi10"), gi11 = KernelIfIndex("Gi11"), gi12 = KernelIfIndex("Gi12"),
            vl100 = KernelIfIndex("Vlan100"), vl200 = KernelIfIndex("Vlan200");
  for (int k : {gi10, gi11, gi12, vl100, vl200}) ASSERT_GT(k, 0);

  // Gi10 carries VLANs 1-200, Gi11 only 100 and 200, Gi12 (no speed) only 100.
  std::vector<int> many;
  for (int v = 1; v <= 200; ++v) many.push_back(v);
  std::string dir = testutil::ScratchDir() + "/discolab-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir.data()));
  const std::string vtp = dir + "/vtp.txt";
  {
    std::ofstream f(vtp);
    for (const auto& [idx, list] : {std::pair{gi10, many}, {gi11, std::vector<int>{100, 200}},
                                     {gi12, std::vector<int>{100}}})
      f << kVlansEnabled << "." << idx << " octet " << VlanBitmapHex(list) << "\n";
  }
  // Two addresses that the store has the other way round (below).
  for (const std::string& c : {"ip -n " + ns + " addr add 198.18.140.1/24 dev Gi10p",
                               "ip -n " + ns + " addr add 198.18.141.1/24 dev Gi11p"})
    ASSERT_EQ(Sh(c), 0) << c;
  ASSERT_TRUE(lab_.StartSnmpd("sw1", {"sysName sw1.lab.example.net", std::string("sysDescr ") + kSysDescr,
                                      std::string("sysObjectID ") + kSysObjectID,
                                      snmp::snmptest::PassPersistLine(".1.3.6.1.2.1.47", "entity.txt"),
                                      snmp::snmptest::PassPersistLine(".1.3.6.1.4.1.9.9.46", vtp)}));
  // An alias set through SNMP, as an operator would: Vlan200 and Gi10 (padded) share it.
  for (const auto& [idx, alias] : {std::pair{vl200, "uplink"}, {gi10, " uplink "}}) {
    auto r = lab_.Exec("sw1", {"env", "MIBS=", "snmpset", "-v2c", "-c", "private", "127.0.0.1",
                               fmt::format(".1.3.6.1.2.1.31.1.1.1.18.{}", idx), "s", alias});
    ASSERT_TRUE(r.ok()) << r.output << r.errors;
  }

  MakeNetwork();
  auto tgt = MakeTarget(kMgmtSwitch);
  const std::string dev = tgt.DeviceID;
  std::map<int, std::string> ids;
  for (int idx : {gi10, gi11, gi12, vl100, vl200}) {
    auto row = store_->QueryRow(
        bg_, "INSERT INTO interface (device_id, area_id, if_index) VALUES ($1::uuid, $2::uuid, $3) RETURNING id::text",
        Args(dev, area_, idx));
    ASSERT_TRUE(row && row->Scan(ids[idx]));
  }

  // EIGRP rows with each other's address: repaired by clearing one of them first.
  auto eigrp = [&](int idx, const std::string& ip) {
    auto row = store_->QueryRow(bg_,
                                "INSERT INTO interface (device_id, if_index, ip_address, source) "
                                "VALUES ($1::uuid, $2, $3::inet, 'eigrp') RETURNING id::text",
                                Args(dev, idx, ip));
    std::string id;
    EXPECT_TRUE(row && row->Scan(id));
    return id;
  };
  const int gi10p = KernelIfIndex("Gi10p"), gi11p = KernelIfIndex("Gi11p");
  const std::string on10 = eigrp(gi10p, "198.18.141.1"), on11 = eigrp(gi11p, "198.18.140.1");

  snmp::client::Settings s;
  s.Target = kMgmtSwitch;
  s.Port = 161;
  s.Timeout = 2000ms;
  s.Retries = 1;
  s.Community = "public";
  session_ = snmp::client::Session::New(s);
  ASSERT_TRUE(session_->Connect(bg_));
  targetState ts;
  ts.target = tgt;
  bool answered = false;
  discoverInterfaces(bg_, *store_, log_, *session_, ts, nullptr, &answered);
  ASSERT_TRUE(answered);

  // Identity: vendor, OS and version from sysDescr, model and revision from the
  // ENTITY-MIB chassis, sysObjectID as configured, the host name as snmpd gives it.
  EXPECT_EQ(Col("SELECT concat_ws('|', hostname, vendor, model, platform, software_version, sys_object_id) "
                "FROM device WHERE id = $1::uuid",
                dev),
            std::string("sw1|Cisco|ISR4451-X/K9|IOS|16.9.4|") + kSysObjectID)
      << SnmpGet(".1.3.6.1.2.1.1.2.0");

  EXPECT_EQ(SnmpGet(".1.3.6.1.2.1.1.5.0"), "sw1.lab.example.net") << "the host name is cut at the first dot";
  EXPECT_EQ(Col("SELECT host(ip_address) FROM interface WHERE id = $1::uuid", on10), "198.18.140.1");
  EXPECT_EQ(Col("SELECT host(ip_address) FROM interface WHERE id = $1::uuid", on11), "198.18.141.1");
  EXPECT_EQ(Col("SELECT host(mask) FROM interface WHERE id = $1::uuid", on10), "255.255.255.0");
  EXPECT_EQ(logw_->Matching({"Strategy 2: clearing blocking IP"}).size(), 1u);

  // Every stored interface as snmpget reads it.
  for (const auto& [idx, id] : ids) {
    SCOPED_TRACE(idx);
    const std::string name = SnmpGet(fmt::format(".1.3.6.1.2.1.31.1.1.1.1.{}", idx));
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(Of("if_name", id), name.starts_with("Vlan") ? "Vl" + name.substr(4) : name);
    EXPECT_EQ(Of("if_descr", id), SnmpGet(fmt::format(".1.3.6.1.2.1.2.2.1.2.{}", idx)));
    EXPECT_EQ(Of("if_alias", id), SnmpGet(fmt::format(".1.3.6.1.2.1.31.1.1.1.18.{}", idx)));
    EXPECT_EQ(Of("speed_mbps", id), SnmpGet(fmt::format(".1.3.6.1.2.1.31.1.1.1.15.{}", idx)));
    EXPECT_EQ(Of("if_mtu", id), SnmpGet(fmt::format(".1.3.6.1.2.1.2.2.1.4.{}", idx)));
  }
  EXPECT_EQ(Of("if_mtu", ids[gi11]), "9000");
  EXPECT_EQ(Of("if_alias", ids[gi10]), " uplink ");
  EXPECT_EQ(SnmpGet(fmt::format(".1.3.6.1.2.1.31.1.1.1.15.{}", gi12)), "0") << "the bridge must have no speed";
  EXPECT_NE(Of("speed_mbps", ids[gi11]), "0");

  // Vlan100: Gi11 carries the fewest VLANs (Gi12 fewer, but without a speed); Vlan200:
  // the alias match Gi10 before Gi11's fewer VLANs.
  EXPECT_EQ(ts.sviPhysicalMap, (std::map<int, int>{{vl100, gi11}, {vl200, gi10}})) << logw_->All();
}

}  // namespace
}  // namespace lantix::snmppoller
