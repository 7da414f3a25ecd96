// Enrichment against real routers: r1 and r2 in namespaces, joined by a
// point-to-point link (eth0) and a broadcast link (eth1), each running ospfd and
// ospf6d as AgentX subagents of r1's snmpd. The poller reaches r1's agent over a
// management veth. OSPF timers are stored as frr reports them; OSPFv3 interfaces
// seeded with wrong ifIndexes are corrected from ospfv3NbrTable and ospfv3IfTable;
// a BGP session address on the management port gets its area-less row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/e2e/harness.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmppoller/poller_discovery.h"
#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;
using testing::PollerFixture;

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

constexpr const char* kMgmtRoot = "198.18.79.1/24";
constexpr const char* kMgmtR1 = "198.18.79.2";

std::string OSPFd(const std::string& node, const std::string& rid) {
  return fmt::format(
      "hostname {0}\nagentx\n!\ninterface eth0\n ip ospf hello-interval 1\n ip ospf dead-interval 4\n"
      " ip ospf network point-to-point\n!\ninterface eth1\n ip ospf hello-interval 2\n ip ospf dead-interval 8\n"
      " ip ospf message-digest-key 1 md5 labkey\n!\n"
      "router ospf\n ospf router-id {1}\n network 198.51.100.0/30 area 0.0.0.0\n"
      " network 198.51.100.4/30 area 0.0.0.0\n area 0.0.0.0 authentication message-digest\n!\n",
      node, rid);
}

std::string OSPF6d(const std::string& node, const std::string& rid) {
  return fmt::format(
      "hostname {0}\nagentx\n!\ninterface eth0\n ipv6 ospf6 area 0.0.0.0\n ipv6 ospf6 hello-interval 1\n"
      " ipv6 ospf6 dead-interval 4\n ipv6 ospf6 network point-to-point\n!\ninterface eth1\n"
      " ipv6 ospf6 area 0.0.0.0\n ipv6 ospf6 hello-interval 1\n ipv6 ospf6 dead-interval 4\n!\n"
      "router ospf6\n ospf6 router-id {1}\n!\n",
      node, rid);
}

class EnrichFrrTest : public PollerFixture {
 protected:
  void SetUp() override {
    LANTIX_E2E_REQUIRE({"ospfd", "ospf6d"});
    if (access("/usr/lib/x86_64-linux-gnu/frr/modules/ospfd_snmp.so", R_OK) != 0 ||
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
  // snmpwalk of one column in r1, as "suffix value" lines with -Oqn.
  std::map<std::string, std::string> Walk(const std::string& oid) {
    std::map<std::string, std::string> out;
    auto r = lab_.Exec("r1", {"snmpwalk", "-v2c", "-c", "public", "-On", "-Oqe", "127.0.0.1", oid});
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
      auto sp = line.find(' ');
      if (sp == std::string::npos || !line.starts_with(oid + ".")) continue;
      out[line.substr(oid.size() + 1, sp - oid.size() - 1)] = line.substr(sp + 1);
    }
    return out;
  }
  int KernelIfIndex(const std::string& dev) {
    auto r = lab_.Exec("r1", {"cat", "/sys/class/net/" + dev + "/ifindex"});
    return r.ok() ? std::stoi(r.output) : -1;
  }
  std::string Of(const std::string& col, const std::string& id) {
    return Col("SELECT " + col + "::text FROM interface WHERE id = $1::uuid", id);
  }

  e2e::Lab lab_{"enrich"};
  std::string root_if_;
  std::unique_ptr<snmp::client::Session> session_;
};

TEST_F(EnrichFrrTest, TimersAsFrrReportsThemAndOSPFv3IfIndexesCorrected) {
  ASSERT_TRUE(lab_.Reset());
  ASSERT_TRUE(lab_.AddNode("r1"));
  ASSERT_TRUE(lab_.AddNode("r2"));
  ASSERT_TRUE(lab_.Link("r1", "eth0", "198.51.100.1/30", "r2", "eth0", "198.51.100.2/30"));
  ASSERT_TRUE(lab_.Link("r1", "eth1", "198.51.100.5/30", "r2", "eth1", "198.51.100.6/30"));
  ASSERT_TRUE(lab_.AddAddress("r1", "eth0", "2001:db8:12::1/64"));
  ASSERT_TRUE(lab_.AddAddress("r2", "eth0", "2001:db8:12::2/64"));
  ASSERT_TRUE(lab_.AddAddress("r1", "eth1", "2001:db8:13::1/64"));
  ASSERT_TRUE(lab_.AddAddress("r2", "eth1", "2001:db8:13::2/64"));
  // The management veth from the test's namespace to r1.
  root_if_ = "lxen" + std::to_string(getpid() % 100000);
  const std::string ns = lab_.Namespace("r1");
  for (const std::string& c :
       {"ip link add " + root_if_ + " type veth peer name mgmt0 netns " + ns,
        "ip addr add " + std::string(kMgmtRoot) + " dev " + root_if_, "ip link set " + root_if_ + " up",
        "ip -n " + ns + " addr add " + std::string(kMgmtR1) + "/24 dev mgmt0", "ip -n " + ns + " link set mgmt0 up"})
    ASSERT_EQ(Sh(c), 0) << c;
  for (const auto& [node, rid] : {std::pair{"r1", "203.0.113.1"}, {"r2", "203.0.113.2"}}) {
    ASSERT_TRUE(lab_.StartSnmpd(node));
    ASSERT_TRUE(lab_.StartFrr(node, {{"ospfd", OSPFd(node, rid)}, {"ospf6d", OSPF6d(node, rid)}}, {"ospfd", "ospf6d"}));
  }
  const std::string nbr_col = ".1.3.6.1.2.1.191.1.9.1.8", dr_col = ".1.3.6.1.2.1.191.1.7.1.13";
  const int eth0 = KernelIfIndex("eth0"), eth1 = KernelIfIndex("eth1"), mgmt = KernelIfIndex("mgmt0");
  ASSERT_GT(eth0, 0);
  ASSERT_GT(eth1, 0);
  // Both OSPFv3 adjacencies seen over SNMP, the broadcast link with its designated router.
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        auto dr = Walk(dr_col);
        auto it = dr.find(std::to_string(eth1) + ".0");
        return Walk(nbr_col).size() >= 2 && it != dr.end() && it->second != "0";
      },
      60s))
      << lab_.Exec("r1", {"vtysh", "-c", "show ipv6 ospf6 interface"}).output;
  ASSERT_TRUE(e2e::WaitUntil([&] { return Walk(".1.3.6.1.2.1.14.7.1.9").size() >= 2; }, 30s));
  const std::string dr_rid = [&] {
    const uint32_t v = static_cast<uint32_t>(std::stoul(Walk(dr_col).at(std::to_string(eth1) + ".0")));
    return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
  }();

  MakeNetwork();
  auto tgt = MakeTarget(kMgmtR1);
  const std::string dev = tgt.DeviceID;
  store::ProtocolInstance pi{.RoutingDomainID = domain_, .Protocol = "ospfv3", .ProcessID = Unique("v3")};
  ASSERT_TRUE(store_->CreateProtocolInstance(bg_, pi));
  store::Area v3{.ProtocolInstanceID = pi.ID, .AreaID = "0.0.0.0", .AreaType = "normal"};
  ASSERT_TRUE(store_->CreateArea(bg_, v3));
  ASSERT_TRUE(store_->Exec(bg_, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                           Args(dev, v3.ID)));
  auto iface = [&](const std::string& area, const std::string& ip, const std::string& peer, int idx,
                   const std::string& link) {
    auto r = store_->QueryRow(
        bg_,
        "INSERT INTO interface (device_id, area_id, ip_address, peer_id, if_index, link_type) VALUES "
        "($1::uuid, $2::uuid, NULLIF($3, '')::inet, NULLIF($4, '')::inet, NULLIF($5, -1), $6) RETURNING id::text",
        Args(dev, area, ip, peer, idx, link));
    std::string id;
    EXPECT_TRUE(r && r->Scan(id)) << (r ? "" : r.error().message());
    return id;
  };
  // OSPFv2 rows by address; OSPFv3 rows on interface IDs that are not r1's ifIndexes.
  const std::string v2p2p = iface(area_, "198.51.100.1", "203.0.113.2", -1, "point-to-point");
  const std::string v2bc = iface(area_, "198.51.100.5", "", -1, "transit");
  const std::string v3p2p = iface(v3.ID, "", "203.0.113.2", 7007, "point-to-point");
  const std::string v3bc = iface(v3.ID, "", dr_rid, 7008, "transit");
  // r1's BGP session runs from its management address, which no interface carries.
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, local_ip) SELECT $1::uuid, id, "
                           "'198.18.79.1'::inet, 65001, $3::inet FROM autonomous_system WHERE network_id = $2::uuid",
                           Args(dev, net_, std::string(kMgmtR1))));

  snmp::client::Settings s;
  s.Target = kMgmtR1;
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

  // OSPFv2 timers: the configured intervals, the types as frr answers them.
  auto types = Walk(".1.3.6.1.2.1.14.7.1.4"), auths = Walk(".1.3.6.1.2.1.14.7.1.20");
  auto text = [](const std::map<std::string, std::string>& m, const std::string& k) -> std::optional<int64_t> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return std::stoll(it->second);
  };
  EXPECT_EQ(Of("ospf_hello_interval", v2p2p), "1");
  EXPECT_EQ(Of("ospf_dead_interval", v2p2p), "4");
  EXPECT_EQ(Of("ospf_hello_interval", v2bc), "2");
  EXPECT_EQ(Of("ospf_dead_interval", v2bc), "8");
  for (const auto& [id, ip] : {std::pair{v2p2p, "198.51.100.1"}, {v2bc, "198.51.100.5"}}) {
    const std::string k = std::string(ip) + ".0";
    ASSERT_TRUE(types.contains(k)) << k;
    EXPECT_EQ(Of("COALESCE(ospf_network_type, '')", id), ospfNetworkTypeText(text(types, k))) << ip;
    EXPECT_EQ(Of("COALESCE(ospf_auth_type, '')", id), ospfAuthTypeText(text(auths, k))) << ip;
  }
  EXPECT_EQ(Of("ospf_auth_type", v2bc), "md5") << "the area's message-digest authentication";

  // OSPFv3: the point-to-point row moved to eth0 by the neighbour table and given its
  // global address; the transit row moved to eth1 by its designated router; then both
  // timed from OSPFV3-MIB; nothing created beside them.
  EXPECT_EQ(Of("if_index", v3p2p), std::to_string(eth0));
  EXPECT_EQ(Of("host(ip_address)", v3p2p), "2001:db8:12::1");
  EXPECT_EQ(Of("if_name", v3p2p), "eth0");
  EXPECT_EQ(Of("if_index", v3bc), std::to_string(eth1));
  EXPECT_EQ(Of("if_name", v3bc), "eth1");
  EXPECT_EQ(Of("ospf_hello_interval", v3p2p), "1");
  EXPECT_EQ(Of("ospf_dead_interval", v3bc), "4");
  EXPECT_EQ(Of("ospf_auth_type", v3bc), "none");
  EXPECT_EQ(Col("SELECT count(*)::text FROM interface WHERE area_id = $1::uuid", v3.ID), "2");

  // The BGP row on the management port, as snmpd reports it.
  EXPECT_EQ(Col("SELECT concat_ws('|', if_index, if_name, source, link_type) FROM interface WHERE device_id = "
                "$1::uuid AND area_id IS NULL AND host(ip_address) = '198.18.79.2'",
                dev),
            fmt::format("{}|mgmt0|bgp|bgp", mgmt));
}

}  // namespace
}  // namespace lantix::snmppoller
