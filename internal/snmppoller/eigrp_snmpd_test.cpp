// The EIGRP pass against real snmpd agents in network namespaces the test makes: the
// CISCO-EIGRP-MIB is served from a fixture file the test rewrites between polls, and
// ipCidrRouteTable comes from each namespace's kernel routes. PostgreSQL is real.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmppoller/poller.h"
#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;
using testing::PollerFixture;

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFixture(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  std::ofstream(tmp) << text;
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

// A router namespace reached from the test's own namespace over one veth: the agent on
// 198.18.7N.2, its EIGRP neighbours behind a second veth holding 198.51.100.1/24.
struct RouterNs {
  std::string ns, root_if, addr;
  ~RouterNs() {
    if (!root_if.empty()) Sh("ip link del " + root_if);
    if (!ns.empty()) Sh("ip netns del " + ns);
  }
  bool Make(int n) {
    const std::string id = std::to_string(getpid() % 100000);
    ns = "lxeg" + id + "r" + std::to_string(n);
    root_if = "lxeg" + id + "v" + std::to_string(n);
    addr = "198.18.7" + std::to_string(n) + ".2";
    const std::string root_addr = "198.18.7" + std::to_string(n) + ".1/24";
    const std::string x = "ip netns exec " + ns + " ";
    for (const std::string& c : {"ip netns add " + ns, "ip link add " + root_if + " type veth peer name eth0 netns " + ns,
                                 "ip addr add " + root_addr + " dev " + root_if, "ip link set " + root_if + " up",
                                 x + "ip link set lo up", x + "ip addr add " + addr + "/24 dev eth0",
                                 x + "ip link set eth0 up", x + "ip link add d0 type veth peer name d1", x + "ip link set d1 up",
                                 x + "ip addr add 198.51.100.1/24 dev d0", x + "ip link set d0 up",
                                 // ECMP: the table shows only the first next hop; the brother of
                                 // another metric brings the second.
                                 x + "ip route add 198.18.6.0/24 nexthop via 198.51.100.2 nexthop via 198.51.100.3",
                                 x + "ip route append 198.18.6.0/24 via 198.51.100.3 metric 200"})
      if (Sh(c) != 0) {
        ADD_FAILURE() << c;
        return false;
      }
    return true;
  }
};

class EigrpSnmpdTest : public PollerFixture {
 protected:
  void SetUp() override {
    if (!snmp::snmptest::SnmpdAvailable() || getuid() != 0) {
      LANTIX_MISSING_PEER() << "snmpd, the net-snmp tools and root are needed";
    }
    PollerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The poller's clock runs 10 minutes ahead of the database's.
    clock_ = std::make_shared<FakeClock>(Now() + 10min);
    base_ = ReadFile(testutil::SourceDir() + "/testdata/snmp/eigrp_r1.txt");
    ASSERT_FALSE(base_.empty());
  }
  std::unique_ptr<snmp::snmptest::Snmpd> Agent(RouterNs& r, const std::string& fixture) {
    snmp::snmptest::SnmpdOptions o;
    o.Netns = r.ns;
    o.Address = r.addr;
    // snmpd's own inetCidrRouteTable gives every row protocol 2: it is switched off and
    // the IPv6 rows, EIGRP's among them, are served from a fixture.
    o.ExtraConfig = {"sysName " + r.ns + ".lab.example", snmp::snmptest::PassPersistLine(".1.3.6.1.4.1.9.9.449", fixture),
                     snmp::snmptest::PassPersistLine(".1.3.6.1.2.1.4.24.7", "eigrp_r1_ipv6rib.txt")};
    o.Args = {"-I", "-inetCidrRouteTable"};
    auto d = snmp::snmptest::StartSnmpd(o);
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return d ? std::move(*d) : nullptr;
  }
  std::unique_ptr<Poller> RealPoller(Options o = {}) {
    o.clock = clock_;
    o.executor = NewInlineExecutor();
    o.jitter = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(0); };
    return std::make_unique<Poller>(*store_, bus_, nullptr, PollerConfig{}, log_, std::move(o));
  }
  std::string NetName() { return Col("SELECT name FROM network WHERE id = $1::uuid", net_); }
  void MakeRecorder(const std::string& name, const std::string& seeds_json) {
    const std::string doc = R"({"discovery_mode":"eigrp-snmp","hierarchy":{"network":")" + NetName() +
                            R"(","asn":65000},"snmp":{"targets":)" + seeds_json + "}}";
    auto st = store_->Exec(bg_, "INSERT INTO collector_config (name, config, area_id) VALUES ($1, $2::jsonb, $3::uuid)",
                           Args(Unique(name), doc, area_));
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    poller_.reset();
    // Tests of this binary share one database: leave no recorder or target behind.
    if (store_) {
      (void)store_->Exec(bg_, "DELETE FROM collector_config WHERE config->>'discovery_mode' = 'eigrp-snmp'", {});
      (void)store_->Exec(bg_, "DELETE FROM snmp_target", {});
    }
    PollerFixture::TearDown();
  }
  std::string base_;
};

TEST_F(EigrpSnmpdTest, TwoAgentsNeighboursRoutesSweepAndSeed) {
  RouterNs r1, r2;
  ASSERT_TRUE(r1.Make(1));
  ASSERT_TRUE(r2.Make(2));
  const std::string f1 = ::testing::TempDir() + "/eigrp_r1_" + std::to_string(getpid()) + ".txt";
  const std::string f2 = ::testing::TempDir() + "/eigrp_r2_" + std::to_string(getpid()) + ".txt";
  WriteFixture(f1, base_);
  WriteFixture(f2, base_);
  auto a1 = Agent(r1, f1);
  auto a2 = Agent(r2, f2);
  ASSERT_TRUE(a1 && a2);

  MakeNetwork();
  MakeRecorder("eigrp-rec", R"(["r2.lab.example", "nowhere.lab.example"])");
  auto t1 = MakeTarget(r1.addr);
  t1.Port = a1->Port();
  ASSERT_TRUE(store_->UpdateSNMPTarget(bg_, t1));
  // The seed is named by DNS; the test's resolver (and the sessions) map it to agent 2.
  store::SNMPTarget seed{.Hostname = "r2.lab.example", .Port = a2->Port(), .Version = "v2c", .Community = "public",
                         .Enabled = true};
  ASSERT_TRUE(store_->CreateSNMPTarget(bg_, seed));
  store::SNMPTarget lost{.Hostname = "nowhere.lab.example", .Port = a2->Port(), .Version = "v2c",
                         .Community = "public", .Enabled = true};
  ASSERT_TRUE(store_->CreateSNMPTarget(bg_, lost));

  // The sessions reach both names at agent 2; the poller's resolver knows only the
  // first, so the second stands for a name whose address cannot be had.
  std::map<std::string, std::string> hosts{{"r2.lab.example", r2.addr}};
  Options o;
  o.resolve = [hosts](const std::string& h) {
    auto it = hosts.find(h);
    return it == hosts.end() ? std::string() : it->second;
  };
  o.sessions = [addr = r2.addr](const store::SNMPTarget& t,
                                const store::Network* n) -> Result<std::unique_ptr<PollSession>> {
    store::SNMPTarget copy = t;
    if (t.Hostname.ends_with(".lab.example")) copy.Hostname = addr;
    return DefaultSessionFactory()(copy, n);
  };
  poller_ = RealPoller(std::move(o));
  poller_->syncTargets(bg_);
  clock_->Advance(1s);
  clock_->Advance(200s);  // the staggered first polls of the other two targets

  // Agent 1: four neighbours with their fields as read.
  auto ns = store_->ListEigrpNeighborsByDevice(bg_, t1.DeviceID);
  ASSERT_TRUE(ns) << ns.error().message();
  std::map<std::string, store::EigrpNeighbor> by_peer;
  for (auto& n : *ns) by_peer[n.PeerAddr] = n;
  ASSERT_EQ(by_peer.size(), 4u) << logw_->All();
  EXPECT_EQ(by_peer["198.18.9.2"].VRFName, "blue");
  EXPECT_EQ(by_peer["198.18.9.2"].ASNumber, 200);
  EXPECT_EQ(by_peer["fe80::2"].AddressFamily, "ipv6");
  EXPECT_EQ(by_peer["fe80::2"].LocalIfIndex, 2);
  EXPECT_EQ(by_peer["198.51.100.2"].Uptime, "00:06:02");
  EXPECT_TRUE(by_peer["198.51.100.2"].ProtocolInstanceID.has_value());

  // Routes: no feasible distance for 4294967295 / zero successors; IPv4 RIB evidence
  // with the ECMP brother as alternate; VRF blue not applicable.
  auto routes = store_->ListEigrpRoutesByDevice(bg_, t1.DeviceID);
  ASSERT_TRUE(routes) << routes.error().message();
  std::map<std::string, store::EigrpRoute> by_dest;
  for (auto& r : *routes) by_dest[r.DestPrefix] = r;
  ASSERT_EQ(by_dest.size(), 6u) << logw_->All();
  EXPECT_FALSE(by_dest["198.18.7.0/24"].FDistance.has_value());
  EXPECT_EQ(by_dest["198.18.6.0/24"].FDistance, 28160);
  ASSERT_TRUE(by_dest["198.18.6.0/24"].AltNextHops.has_value());
  std::vector<std::string> alts;
  for (auto& a : *by_dest["198.18.6.0/24"].AltNextHops) alts.push_back(a.IP);
  EXPECT_EQ(alts, (std::vector<std::string>{"198.51.100.2", "198.51.100.3"}));
  EXPECT_EQ(by_dest["198.18.6.0/24"].Installed, true);
  EXPECT_EQ(by_dest["198.18.7.0/24"].Installed, false);  // not in the RIB
  EXPECT_FALSE(by_dest["198.18.10.0/24"].AltNextHops.has_value());
  // IPv6: installed through its fe80:: peer on ifIndex 2 (the static brother is not EIGRP's).
  ASSERT_TRUE(by_dest.contains("2001:db8:7::/64"));
  const auto& v6 = by_dest["2001:db8:7::/64"];
  EXPECT_EQ(v6.Installed, true);
  ASSERT_TRUE(v6.AltNextHops.has_value());
  ASSERT_EQ(v6.AltNextHops->size(), 1u);
  EXPECT_EQ((*v6.AltNextHops)[0].IP, "fe80::2");
  EXPECT_TRUE(logw_->Matching({"eigrp: IPv6 RIB unavailable; keeping last-known installation evidence"}).empty());
  // No layer-2 neighbour resolves the peers: one nudge for the network.
  EXPECT_EQ(logw_->Matching({"eigrp: unresolved neighbors"}).size(), 1u);
  EXPECT_EQ(by_dest["198.18.10.0/24"].VRFName, "blue");

  // Placement: one protocol instance per context, area "0.0.0.0"; the walk was
  // complete, so it is history.
  EXPECT_EQ(Col("SELECT count(DISTINCT pi.id)::text FROM protocol_instance pi JOIN routing_domain rd ON rd.id = "
                "pi.routing_domain_id JOIN autonomous_system a ON a.id = rd.as_id WHERE a.network_id = $1::uuid "
                "AND pi.protocol = 'eigrp'",
                net_),
            "3");
  auto snap = store_->GetLatestEigrpRouteSnapshot(bg_, t1.DeviceID);
  ASSERT_TRUE(snap) << snap.error().message() << logw_->All();
  EXPECT_EQ(snap->RouteCount, 6);
  EXPECT_EQ(snap->ScopeAreaIDs.size(), 3u);
  std::map<std::string, store::EigrpHistoricalRoute> hist;
  for (auto& r : snap->Routes) hist[r.DestPrefix] = r;
  EXPECT_EQ(hist["198.18.6.0/24"].RIBEvidence, "complete");
  EXPECT_EQ(hist["198.18.10.0/24"].RIBEvidence, "not_applicable");
  EXPECT_EQ(hist["2001:db8:7::/64"].RIBEvidence, "complete");

  // The seed: a device under the resolved address, in the network, bound to the target.
  const std::string seed_dev =
      Col("SELECT COALESCE(device_id::text, '') FROM snmp_target WHERE id = $1::uuid", seed.ID);
  ASSERT_FALSE(seed_dev.empty()) << logw_->All();
  devices_.push_back(seed_dev);
  EXPECT_EQ(Col("SELECT host(router_id) FROM device WHERE id = $1::uuid", seed_dev), r2.addr);
  EXPECT_EQ(Col("SELECT hostname FROM device WHERE id = $1::uuid", seed_dev), r2.ns);
  EXPECT_EQ(Col("SELECT count(*)::text FROM device_network_membership WHERE device_id = $1::uuid", seed_dev), "1");
  EXPECT_EQ(Col("SELECT count(*)::text FROM eigrp_neighbor WHERE device_id = $1::uuid", seed_dev), "4");

  // Agent 1 loses a peer: the next (counter) poll sweeps it with one "down" change.
  std::string changed;
  {
    std::stringstream in(base_), out;
    for (std::string line; std::getline(in, line);)
      if (!(line.find(".4.1.1.") != std::string::npos && line.find(".0.100.1 ") != std::string::npos))
        out << line << "\n";
    changed = out.str();
  }
  WriteFixture(f1, changed);
  clock_->Advance(5min + 1s);
  ns = store_->ListEigrpNeighborsByDevice(bg_, t1.DeviceID);
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->size(), 3u) << logw_->All();
  auto diffs = bus_.On("lantix.eigrp.neighbor.diff." + net_);
  ASSERT_EQ(diffs.size(), 1u);
  ASSERT_EQ(diffs[0]["changes"].size(), 1u);
  EXPECT_EQ(diffs[0]["changes"][0]["change"], "down");
  EXPECT_EQ(diffs[0]["changes"][0]["peer_addr"], "198.51.100.3");
  // The rows the first pass wrote survive: nothing fresh was swept by the skewed clock.
  routes = store_->ListEigrpRoutesByDevice(bg_, t1.DeviceID);
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->size(), 6u);


  // The VPN table emptied: the device is retired with symptom (neighbours down, an
  // empty route snapshot over the union of scopes).
  WriteFixture(f1, "# no EIGRP\n");
  poller_->handleDiscoverEvent("lantix.snmp.discover", R"({"device_ids":[")" + t1.DeviceID + R"("]})");
  clock_->Advance(1s);
  ns = store_->ListEigrpNeighborsByDevice(bg_, t1.DeviceID);
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->size(), 0u) << logw_->All();
  snap = store_->GetLatestEigrpRouteSnapshot(bg_, t1.DeviceID);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->RouteCount, 0);
  EXPECT_EQ(snap->ScopeAreaIDs.size(), 3u);
  diffs = bus_.On("lantix.eigrp.neighbor.diff." + net_);
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_EQ(diffs[1]["changes"].size(), 3u);

  // The unresolvable seed warns once per target state, not once per poll.
  poller_->signalAllTargets();
  clock_->Advance(1s);
  EXPECT_EQ(logw_->Matching({"eigrp: seed target name does not resolve to an address; no device created"}).size(),
            1u);
  EXPECT_GE(Polls(lost.ID), 2u);
  EXPECT_EQ(Col("SELECT COALESCE(device_id::text, '') FROM snmp_target WHERE id = $1::uuid", lost.ID), "");
  EXPECT_EQ(logw_->Matching({"eigrp: create seed device failed"}).size(), 0u);
  poller_.reset();
  std::remove(f1.c_str());
  std::remove(f2.c_str());
}

}  // namespace
}  // namespace lantix::snmppoller
