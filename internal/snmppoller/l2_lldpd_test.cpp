// The layer-2 run against real agents: a seed namespace with snmpd as AgentX master
// and lldpd as its subagent, two neighbours running lldpd, and the CDP cache and
// interface stack served by pass_persist fixtures. The stored neighbours must equal
// what lldpcli shows on the seed and what each neighbour's lldpcli shows of its own end;
// stopping a neighbour's lldpd gives one "removed".
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/e2e/harness.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmppoller/poller.h"
#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;

constexpr const char* kSeed = "198.18.52.1";

class L2LldpdTest : public testing::PollerFixture {
 protected:
  void SetUp() override {
    std::string missing;
    if (geteuid() != 0) missing = "needs root for network namespaces";
    else if (access("/usr/sbin/lldpd", X_OK) != 0) missing = "lldpd is not installed";
    else if (!snmp::snmptest::SnmpdAvailable()) missing = "snmpd is not installed";
    if (!missing.empty()) {
      LANTIX_MISSING_PEER() << missing;
    }
    PollerFixture::SetUp();
  }

  // Puts the process's SNMP I/O thread into the seed's namespace: it starts on the first
  // request, from a thread that has entered the namespace. The test's own thread stays
  // outside, where the database is.
  void JoinSeed(e2e::Lab& lab) {
    std::string err;
    std::thread t([&] {
      int fd = open(("/run/netns/" + lab.Namespace("seed")).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        err = "setns";
        return;
      }
      close(fd);
      snmp::client::Settings s{.Target = kSeed, .Community = "public"};
      auto sess = snmp::client::Session::New(s);
      if (auto c = sess->Connect(bg_); !c) err = c.error().message();
      else if (auto g = sess->Get(bg_, {".1.3.6.1.2.1.1.3.0"}); !g) err = g.error().message();
    });
    t.join();
    ASSERT_EQ(err, "");
  }
  // Each daemon's counters, for a failure message: a daemon that neither sends nor
  // counts what it reads is paused.
  static std::string LldpStatistics(e2e::Lab& lab) {
    std::string out;
    for (const char* node : {"seed", "n1", "n2"}) {
      auto r = lab.Exec(node, {"lldpcli", "-u", lab.dir() + "/lldpd-" + node + "/lldpd.socket", "show", "statistics"});
      out += std::string("\n") + node + ":\n" + r.output + r.errors;
    }
    return out;
  }
  int IfIndex(e2e::Lab& lab, const std::string& node, const std::string& dev) {
    auto r = lab.Exec(node, {"cat", "/sys/class/net/" + dev + "/ifindex"});
    EXPECT_TRUE(r.ok()) << r.errors;
    return std::atoi(r.output.c_str());
  }
};

TEST_F(L2LldpdTest, SeedNeighboursEqualLldpcliAndCDPAndStackEnrichThem) {
  e2e::Lab lab("l2lldp");
  ASSERT_TRUE(lab.Reset());
  for (const char* n : {"seed", "n1", "n2"}) ASSERT_TRUE(lab.AddNode(n));
  ASSERT_TRUE(lab.Link("seed", "eth0", std::string(kSeed) + "/30", "n1", "eth0", "198.18.52.2/30"));
  ASSERT_TRUE(lab.Link("seed", "eth1", "198.18.52.5/30", "n2", "eth0", "198.18.52.6/30"));
  // An aggregate the seed's eth1 belongs to (its name is what counts).
  ASSERT_TRUE(lab.IP("seed", {"link", "add", "bond7", "type", "veth", "peer", "name", "bond7p"}));
  const int eth0 = IfIndex(lab, "seed", "eth0"), eth1 = IfIndex(lab, "seed", "eth1"),
            bond = IfIndex(lab, "seed", "bond7");
  ASSERT_GT(eth0, 0);
  const std::string cdp = ".1.3.6.1.4.1.9.9.23.1.2.1.1";
  const std::string fixture = lab.dir() + "/cdp.txt", stack = lab.dir() + "/stack.txt";
  {
    std::ofstream f(fixture), g(stack);
    f << fmt::format("{0}.4.{1}.1 octet C6 12 34 02\n"
                     "{0}.5.{1}.1 string Cisco IOS Software, Version 15.2(7)E\n"
                     "{0}.6.{1}.1 string n1\n"
                     "{0}.7.{1}.1 string eth0\n"
                     "{0}.8.{1}.1 string cisco WS-C2960X-48TS-L\n"
                     "{0}.9.{1}.1 octet 00 00 00 28\n",
                     cdp, eth0);
    g << fmt::format(".1.3.6.1.2.1.31.1.2.1.3.{}.{} integer 1\n", bond, eth1);
  }
  ASSERT_TRUE(lab.StartSnmpd("seed", {snmp::snmptest::PassPersistLine(cdp, fixture),
                                      snmp::snmptest::PassPersistLine(".1.3.6.1.2.1.31.1.2", stack)}));
  ASSERT_TRUE(lab.StartLLDPd("seed", "seed", "bridge,router"));
  ASSERT_TRUE(lab.StartLLDPd("n1", "n1.lab", "bridge,router"));
  auto n2 = lab.StartLLDPd("n2", "n2", "bridge");
  ASSERT_TRUE(n2);
  const std::string sock = lab.dir() + "/lldpd-seed/lldpd.socket";
  nlohmann::json shown;
  std::string raw;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        auto r = lab.Exec("seed", {"lldpcli", "-u", sock, "-f", "json0", "show", "neighbors"});
        raw = r.output + r.errors;
        shown = nlohmann::json::parse(r.output, nullptr, false);
        return r.ok() && r.output.find("n1.lab") != std::string::npos && r.output.find("\"n2\"") != std::string::npos;
      },
      30s))
      << raw << LldpStatistics(lab);
  // What each neighbour announces on its own end of the cable, as its lldpcli shows it.
  std::map<std::string, nlohmann::json> announced;  // the seed's interface to the far end's port
  std::map<std::string, std::string> far_mac;        // ... and to that port's MAC address
  for (auto [seed_if, node] : {std::pair{"eth0", "n1"}, {"eth1", "n2"}}) {
    auto r = lab.Exec(node, {"lldpcli", "-u", lab.dir() + "/lldpd-" + node + "/lldpd.socket", "-f", "json0", "show",
                             "interfaces"});
    auto j = nlohmann::json::parse(r.output, nullptr, false);
    ASSERT_TRUE(r.ok() && !j.is_discarded()) << r.output << r.errors;
    announced[seed_if] = j["lldp"][0]["interface"][0];
    auto mac = lab.Exec(node, {"cat", "/sys/class/net/eth0/address"});
    ASSERT_TRUE(mac.ok()) << mac.errors;
    far_mac[seed_if] = mac.output.substr(0, mac.output.find('\n'));
  }

  MakeNetwork("l2_enrichment_enabled = true");
  auto t = MakeTarget(kSeed);
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET vendor = 'Cisco' WHERE id = $1::uuid", Args(t.DeviceID)));
  JoinSeed(lab);
  if (HasFatalFailure()) return;
  Options o;
  o.clock = clock_;
  o.executor = NewInlineExecutor();
  poller_ = std::make_unique<Poller>(*store_, bus_, nullptr, PollerConfig{}, log_, std::move(o));
  targetState st;
  st.target = t;
  poller_->pollL2Enrichment(bg_, st);

  auto rows = store_->ListL2NeighborsByDevice(bg_, t.DeviceID);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u) << logw_->All() << "\nlldpRemTable through snmpd:\n"
                              << lab.Exec("seed", {"env", "MIBS=", "snmpwalk", "-v2c", "-c", "public", "127.0.0.1",
                                                   "1.0.8802.1.1.2.1.4.1"})
                                     .output;
  // lldpcli's view of each neighbour, by the local interface.
  std::map<std::string, nlohmann::json> by_if;
  for (const auto& i : shown["lldp"][0]["interface"]) by_if[i["name"].get<std::string>()] = i;
  for (const auto& r : *rows) {
    SCOPED_TRACE(r.LocalPortName);
    ASSERT_TRUE(by_if.contains(r.LocalPortName));
    const auto& i = by_if[r.LocalPortName];
    const auto& ch = i["chassis"][0];
    EXPECT_EQ(r.RemoteChassisID, ch["id"][0]["value"].get<std::string>());
    EXPECT_EQ(r.RemoteSysName, ch["name"][0]["value"].get<std::string>());
    EXPECT_EQ(r.RemotePortID, i["port"][0]["id"][0]["value"].get<std::string>());
    std::string v4;
    for (const auto& m : ch["mgmt-ip"])
      if (v4.empty() && m["value"].get<std::string>().find('.') != std::string::npos) v4 = m["value"];
    EXPECT_FALSE(v4.empty()) << ch.dump();
    EXPECT_EQ(r.RemoteMgmtIP, v4);
    EXPECT_EQ(r.RemoteCapabilities, r.LocalPortName == "eth0" ? 20 : 4);
    EXPECT_EQ(r.LocalIfIndex.value_or(0), r.LocalPortName == "eth0" ? eth0 : eth1);
    // ... and what the far end says of itself.
    const auto& far = announced[r.LocalPortName];
    EXPECT_EQ(r.RemoteChassisID, far["chassis"][0]["id"][0]["value"].get<std::string>());
    EXPECT_EQ(r.RemoteSysName, far["chassis"][0]["name"][0]["value"].get<std::string>());
    EXPECT_EQ(r.RemotePortID, far["port"][0]["id"][0]["value"].get<std::string>());
    EXPECT_EQ(r.RemotePortDescr, far["port"][0]["descr"][0]["value"].get<std::string>());
    // lldpd's own form, which the drawing's and the path stitcher's tests store: the far
    // port's MAC address as port ID, its interface name as description.
    EXPECT_EQ(r.RemotePortID, far_mac[r.LocalPortName]);
    EXPECT_EQ(r.RemotePortDescr, "eth0");
  }
  const auto& a = (*rows)[0];  // eth0: n1, enriched from the CDP fixture
  EXPECT_EQ(a.Protocol, "lldp+cdp");
  EXPECT_EQ(a.RemoteSoftwareVersion, "Cisco IOS Software, Version 15.2(7)E");
  EXPECT_EQ(a.RemotePlatform, "cisco WS-C2960X-48TS-L");
  EXPECT_EQ((*rows)[1].LagIfName, "bond7");
  EXPECT_EQ((*rows)[1].Protocol, "lldp");
  // The seed's own chassis ID, as lldpcli shows it.
  auto local = lab.Exec("seed", {"lldpcli", "-u", sock, "-f", "json0", "show", "chassis"});
  auto lj = nlohmann::json::parse(local.output, nullptr, false);
  EXPECT_EQ(Col("SELECT chassis_id FROM device WHERE id = $1::uuid", t.DeviceID),
            lj["local-chassis"][0]["chassis"][0]["id"][0]["value"].get<std::string>())
      << local.output;
  EXPECT_TRUE(bus_.On("lantix.l2.diff." + net_).empty());

  // n2's lldpd stops: once the seed has aged its entry out, one "removed" change.
  (*n2)->Stop();
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        auto r = lab.Exec("seed", {"lldpcli", "-u", sock, "show", "neighbors"});
        return r.ok() && r.output.find("n2") == std::string::npos;
      },
      40s));
  poller_->pollL2Enrichment(bg_, st);
  auto d = bus_.On("lantix.l2.diff." + net_);
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(d[0]["changes"].size(), 1u);
  EXPECT_EQ(d[0]["changes"][0]["action"], "removed");
  EXPECT_EQ(d[0]["changes"][0]["remote_sys_name"], "n2");
  EXPECT_EQ(d[0]["changes"][0]["local_port_name"], "eth1");
}

}  // namespace
}  // namespace lantix::snmppoller
