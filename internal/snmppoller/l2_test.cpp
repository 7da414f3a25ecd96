// The layer-2 run against the real store: filters, rows written, the device's own
// chassis ID, aggregate names, the CDP walk of Cisco devices, the stale sweep on the
// database's clock and the diff events.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/snmp/oid.h"
#include "internal/snmppoller/poller.h"
#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using snmp::L2NeighborResult;
using snmp::client::Varbind;
using store::postgres::Args;
namespace ber = snmp::client::ber;

// Capabilities are the LLDP bits as an integer: 4 is bridge, 16 router, 32 telephone, 128 station
// only. Bridge or router lets a neighbour in, but a telephone bit or a telling platform, software
// or port text turns it away even with bridge set: 4 | 32 = 36 is dropped.
TEST(L2Filters, Table) {
  auto rec = [](int64_t caps, std::string name, std::string platform, std::string sw, std::string pdesc,
                std::string port = "Gi0/1") {
    L2NeighborResult r;
    r.RemoteChassisID = "02:00:00:00:00:01";
    r.RemoteCapabilities = caps;
    r.RemoteSysName = std::move(name);
    r.RemotePlatform = std::move(platform);
    r.SoftwareVersion = std::move(sw);
    r.RemotePortDescr = std::move(pdesc);
    r.RemotePortID = std::move(port);
    return r;
  };
  struct Case {
    const char* what;
    L2NeighborResult r;
    bool keep;
  } cases[] = {
      {"switch", rec(4, "sw1", "", "", "Gi0/1"), true},
      {"router", rec(16, "r1", "", "", ""), true},
      {"bridge and phone", rec(4 | 32, "phone", "", "", ""), false},
      {"station only", rec(128, "host", "", "", ""), false},
      {"no capability", rec(0, "x", "", "", ""), false},
      {"access point platform", rec(4, "ap1", "AIR-AP2802I-E-K9", "", ""), false},
      {"access point software", rec(4, "ap1", "", "Cisco AP Software", ""), false},
      {"esxi", rec(4, "host1", "", "VMware ESXi 7.0", ""), false},
      {"anonymous eth0", rec(4, "", "", "", "eth0"), true},
      {"anonymous two-byte description", rec(4, "", "", "", "p1"), false},
      {"anonymous binary description", rec(4, "", "", "", std::string("ab\x01x")), false},
      {"avaya name", rec(4, "AVX1234", "", "", "x"), false},
      {"LAN Port without name", rec(4, "", "", "", "port", "LAN Port"), false},
      {"storage fabric", rec(4, "mds", "DS-C9148", "", ""), false},
      {"server port", rec(4, "srv", "", "", "U: eth0"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(keepL2Neighbor(c.r), c.keep) << c.what;
}

// One agent's rows, served to walks and GETs; the test edits it between runs.
class TableAgent {
 public:
  std::map<std::string, Varbind> rows;
  std::mutex mu;
  void Oct(const std::string& n, std::string v) { rows[n] = Varbind{n, ber::kOctetString, std::move(v)}; }
  void Int(const std::string& n, int64_t v) { rows[n] = Varbind{n, ber::kInteger, v}; }

  SessionFactory Factory() {
    return [this](const store::SNMPTarget&, const store::Network*) -> Result<std::unique_ptr<PollSession>> {
      return std::make_unique<S>(this);
    };
  }

 private:
  class S final : public PollSession, public snmp::client::SNMPClient {
   public:
    explicit S(TableAgent* a) : a_(a) {}
    Status Connect(const Context&) override { return Ok(); }
    snmp::client::SNMPClient& Client() override { return *this; }
    // Answers in request order, one varbind per OID; an unknown OID comes back as noSuchObject
    // inside a successful reply, not as an error.
    Result<snmp::client::Packet> Get(const Context&, const std::vector<std::string>& oids) override {
      std::lock_guard l(a_->mu);
      snmp::client::Packet p;
      for (const auto& o : oids) {
        auto it = a_->rows.find(o);
        p.Variables.push_back(it == a_->rows.end() ? Varbind{o, ber::kNoSuchObject, {}} : it->second);
      }
      return p;
    }
    // Copies the subtree out under the lock and calls fn with the lock released, so the callback
    // may issue a Get without deadlocking on mu. An empty subtree succeeds with no calls; the
    // first failing callback ends the walk with its status.
    Status BulkWalk(const Context&, const std::string& root, const snmp::client::WalkFunc& fn) override {
      std::vector<Varbind> sel;
      {
        std::lock_guard l(a_->mu);
        // The added dot keeps siblings out: root .1.3 takes .1.3.1 but neither .1.30 nor .1.3
        // itself.
        for (const auto& [n, vb] : a_->rows)
          if (n.starts_with(root + ".")) sel.push_back(vb);
      }
      // The map orders its keys as text, with .10 before .2; a walk has to deliver numeric OID
      // order.
      std::sort(sel.begin(), sel.end(),
                [](const Varbind& a, const Varbind& b) { return snmp::oidNumericCompare(a.Name, b.Name) < 0; });
      for (const auto& vb : sel)
        if (auto s = fn(vb); !s) return s;
      return Ok();
    }

   private:
    TableAgent* a_;
  };
};

// Builds a string from raw octets; zero bytes survive because nothing here goes through a C
// string.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Entry of the LLDP remote table; a row is addressed by column, time mark, local port number and
// remote index.
constexpr const char* kRem = ".1.0.8802.1.1.2.1.4.1.1";
constexpr const char* kLoc = ".1.0.8802.1.1.2.1.3.7.1";

class L2RunTest : public testing::PollerFixture {
 protected:
  void SetUp() override {
    PollerFixture::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function, so it is checked
    // here before the store and network are used.
    if (HasFatalFailure() || IsSkipped()) return;
    // The poller's clock runs 61 s ahead of the database's.
    clock_ = std::make_shared<FakeClock>(Now() + 61s);
    MakeNetwork("l2_enrichment_enabled = true");
    target_ = MakeTarget("198.18.9.1");
    Options o;
    o.clock = clock_;
    o.executor = NewInlineExecutor();
    o.sessions = agent_.Factory();
    poller_ = std::make_unique<Poller>(*store_, bus_, nullptr, PollerConfig{}, log_, std::move(o));
    poller_->syncTargets(bg_);
    st_.target = target_;
    // Interface names and bundle membership are preset, because the agent's table holds no
    // interface rows to learn them from. Index 2 maps to Po5, the source of LagIfName in the
    // second stored row.
    st_.cachedIfNames = {{1, "GigabitEthernet0/1"}, {2, "GigabitEthernet0/2"}, {3, "GigabitEthernet0/3"},
                         {50, "Port-channel5"}};
    st_.cachedLagByIfIndex = std::map<int64_t, std::string>{{2, "Po5"}};
    agent_.Int(".1.0.8802.1.1.2.1.3.1.0", 4);
    agent_.Oct(".1.0.8802.1.1.2.1.3.2.0", B({0x02, 0xaa, 0, 0, 0, 0x01}));
    for (int p = 1; p <= 3; ++p) {
      agent_.Int(fmt::format("{}.2.{}", kLoc, p), 5);
      agent_.Oct(fmt::format("{}.3.{}", kLoc, p), fmt::format("GigabitEthernet0/{}", p));
    }
    // Capabilities arrive as a bit string that starts at the high bit of the first octet: 0x20
    // sets bit 2, giving 1 << 2 = 4; 0x28 sets bits 2 and 4, giving 4 + 16 = 20; 0x24 sets bits 2
    // and 5, giving 4 + 32 = 36, which the filter drops.
    Remote(1, "sw-b", B({0x02, 0xbb, 0, 0, 0, 1}), "Gi0/9", B({0x20, 0}));
    Remote(2, "sw-c", B({0x02, 0xcc, 0, 0, 0, 1}), "Gi0/8", B({0x28, 0}));
    Remote(3, "phone", B({0x02, 0xdd, 0, 0, 0, 1}), "port1", B({0x24, 0}));  // bridge and telephone
  }
  void Remote(int port, std::string name, std::string chassis, std::string port_id, std::string caps,
              int port_subtype = 5) {
    auto n = [&](int col) { return fmt::format("{}.{}.0.{}.1", kRem, col, port); };
    agent_.Int(n(4), 4);
    agent_.Oct(n(5), std::move(chassis));
    agent_.Int(n(6), port_subtype);
    agent_.Oct(n(7), std::move(port_id));
    agent_.Oct(n(8), "uplink");
    agent_.Oct(n(9), std::move(name));
    agent_.Oct(n(10), "switch os");
    agent_.Oct(n(12), std::move(caps));
    // Here the management address is part of the index, not the value: type 1 (IPv4), length 4,
    // then four octets, the last being 10 + port, so port 1 ends in 11.
    agent_.Int(fmt::format(".1.0.8802.1.1.2.1.4.2.1.3.0.{}.1.1.4.198.18.9.{}", port, 10 + port), 2);
  }
  // Leaves the management address row in place, so an address without a remote row behind it must
  // not count as a neighbour.
  void DropRemote(int port) {
    for (int col : {4, 5, 6, 7, 8, 9, 10, 12}) agent_.rows.erase(fmt::format("{}.{}.0.{}.1", kRem, col, port));
  }
  // ASSERT can't be used in a function that returns a value, so a failed query is recorded with
  // EXPECT and yields an empty list.
  std::vector<store::L2Neighbor> Rows() {
    auto r = store_->ListL2NeighborsByDevice(bg_, target_.DeviceID);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<store::L2Neighbor>{};
  }
  // Diffs accumulate over the whole test, so the event of a later run is found at a higher index.
  std::vector<nlohmann::json> Diffs() { return bus_.On("lantix.l2.diff." + net_); }

  TableAgent agent_;
  store::SNMPTarget target_;
  targetState st_;
};

// The poller's clock leads by 61 s, just over the one-minute sweep window: a cut-off taken from it
// would lie 1 s after the last_seen the database has just stamped, and the second run would lose
// fresh rows.
TEST_F(L2RunTest, WritesFilteredRowsSweepsOnTheDatabaseClockAndPublishesDiffs) {
  poller_->pollL2Enrichment(bg_, st_);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u) << "the phone is filtered out";
  EXPECT_EQ(rows[0].LocalPortName, "Gi0/1");
  EXPECT_EQ(rows[0].RemoteChassisID, "02:bb:00:00:00:01");
  EXPECT_EQ(rows[0].RemoteMgmtIP, "198.18.9.11");
  EXPECT_EQ(rows[0].RemoteCapabilities, 4);
  EXPECT_EQ(rows[0].Protocol, "lldp");
  EXPECT_EQ(rows[0].NetworkID.value_or(""), net_);
  EXPECT_EQ(rows[1].LagIfName, "Po5");
  EXPECT_EQ(rows[1].LocalIfIndex.value_or(0), 2);
  EXPECT_EQ(Col("SELECT chassis_id FROM device WHERE id = $1::uuid", target_.DeviceID), "02:aa:00:00:00:01");
  EXPECT_TRUE(Diffs().empty()) << "the first run only sets the baseline";

  // A second run with the poller 61 s ahead keeps every fresh row.
  poller_->pollL2Enrichment(bg_, st_);
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_TRUE(Diffs().empty());

  // sw-b stops answering: one "removed" change.
  DropRemote(1);
  // The change is reported as soon as a run misses the neighbour, while sw-b's stored row stays
  // until it is old enough for the sweep.
  poller_->pollL2Enrichment(bg_, st_);
  auto d = Diffs();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["type"], "l2.diff");
  EXPECT_EQ(d[0]["device_id"], target_.DeviceID);
  ASSERT_EQ(d[0]["changes"].size(), 1u);
  EXPECT_EQ(d[0]["changes"][0]["action"], "removed");
  EXPECT_EQ(d[0]["changes"][0]["remote_sys_name"], "sw-b");

  // sw-c's port ID changes form (a name becomes a MAC): "added" and "removed" together.
  Remote(2, "sw-c", B({0x02, 0xcc, 0, 0, 0, 1}), B({0x02, 0xcc, 0, 0, 0, 9}), B({0x28, 0}), 3);
  // The remote port ID is part of a neighbour's key, so a new form of it makes one arrival and one
  // departure of the same switch.
  poller_->pollL2Enrichment(bg_, st_);
  d = Diffs();
  ASSERT_EQ(d.size(), 2u);
  std::vector<std::string> got;
  for (const auto& c : d[1]["changes"]) got.push_back(c["action"].get<std::string>() + " " +
                                                      c["remote_port_id"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"added 02:cc:00:00:00:09", "removed Gi0/8"}));

  // Rows not seen again within a minute of the database's now are swept (sw-b and the
  // old form of sw-c); the row this run writes stays.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE l2_neighbor SET last_seen = NOW() - interval '2 minutes' "
                                "WHERE local_device_id = $1::uuid",
                           Args(target_.DeviceID)));
  poller_->pollL2Enrichment(bg_, st_);
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].RemotePortID, "02:cc:00:00:00:09");
}

TEST_F(L2RunTest, NoNeighboursAtAllKeepsRowsAndCiscoDevicesGetCDP) {
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET vendor = 'Cisco Systems' WHERE id = $1::uuid", Args(target_.DeviceID)));
  const std::string cdp = ".1.3.6.1.4.1.9.9.23.1.2.1.1";
  // CDP cache rows are indexed by ifIndex and a device number, so .1.1 puts this neighbour on
  // interface 1, where LLDP already sees sw-b.
  agent_.Oct(cdp + ".5.1.1", "Cisco IOS Software, Version 15.2(4)E");
  agent_.Oct(cdp + ".6.1.1", "sw-b.example");
  agent_.Oct(cdp + ".7.1.1", "GigabitEthernet0/9");
  agent_.Oct(cdp + ".8.1.1", "cisco WS-C2960X-48TS-L");
  agent_.Oct(cdp + ".9.1.1", B({0, 0, 0, 0x28}));
  poller_->pollL2Enrichment(bg_, st_);
  auto rows = Rows();
  // Still two rows: the CDP record merges into the LLDP one although it spells the name and port
  // differently (sw-b.example against sw-b). The chassis ID comes from LLDP, the platform and
  // software text from CDP.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Protocol, "lldp+cdp");
  EXPECT_EQ(rows[0].RemoteChassisID, "02:bb:00:00:00:01");
  EXPECT_EQ(rows[0].RemotePlatform, "cisco WS-C2960X-48TS-L");
  EXPECT_EQ(rows[0].RemoteSoftwareVersion, "Cisco IOS Software, Version 15.2(4)E");

  // Nothing answers at all: no write, no deletion, no event.
  {
    std::lock_guard l(agent_.mu);
    agent_.rows.clear();
  }
  // An hour is well past the sweep window, so the rows can survive the next run only if the sweep
  // is skipped; a silent device keeps its known neighbours.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE l2_neighbor SET last_seen = NOW() - interval '1 hour' "
                                "WHERE local_device_id = $1::uuid", Args(target_.DeviceID)));
  poller_->pollL2Enrichment(bg_, st_);
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_TRUE(Diffs().empty());
}

TEST_F(L2RunTest, DisabledNetworkAndUnboundTargetAreNotEnrichedUnlessAnEIGRPRecorderNeedsIt) {
  targetState unbound;  // holds atomics: built, not copied
  unbound.target = st_.target;
  unbound.target.DeviceID.clear();
  poller_->pollL2Enrichment(bg_, unbound);
  SetNetwork("l2_enrichment_enabled = false");
  poller_->syncTargets(bg_);
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM l2_neighbor WHERE local_device_id = $1::uuid", Args(target_.DeviceID)));
  poller_->pollL2Enrichment(bg_, st_);
  EXPECT_TRUE(Rows().empty());

  // An EIGRP recorder of another network changes nothing; one of this network makes
  // the run go ahead with the switch still off.
  auto net = store_->GetNetwork(bg_, net_);
  ASSERT_TRUE(net);
  store::EigrpRecorder other, mine;
  other.Name = "elsewhere";
  other.Hierarchy.NetworkName = net->Name + "-other";
  mine.Name = "here";
  mine.Hierarchy.NetworkName = net->Name;
  poller_->setEigrpRecorders({other});
  poller_->pollL2Enrichment(bg_, st_);
  EXPECT_TRUE(Rows().empty());
  // The matching recorder stands second, so the check has to look past the first one. It takes
  // effect without another syncTargets.
  poller_->setEigrpRecorders({other, mine});
  poller_->pollL2Enrichment(bg_, st_);
  EXPECT_EQ(Rows().size(), 2u);
}

}  // namespace
}  // namespace lantix::snmppoller

namespace lantix::snmppoller {
namespace {

TEST(L2DiffKeys, RoundTripWithSeparatorsInsideParts) {
  // The key joins three parts with |, and as the parts may hold | themselves it can't be split
  // alone: a|b, c|d and an empty port ID give a|b|c|d|. The second value e has to carry what is
  // needed to cut it again, plus the name and protocol, which aren't in the key.
  for (const l2NeighborKey& k : {l2NeighborKey{"Gi0/1", "02:00:00:00:00:01", "Gi0/2", "sw", "lldp+cdp"},
                                 l2NeighborKey{"a|b", "c|d", "", "", "cdp"}, l2NeighborKey{"", "", "x|y", "n", "lldp"}}) {
    auto [key, e] = l2KeyOf(k);
    EXPECT_EQ(key, k.LocalPortName + "|" + k.RemoteChassisID + "|" + k.RemotePortID);
    auto back = l2KeyFrom(key, e);
    EXPECT_EQ(back.LocalPortName, k.LocalPortName);
    EXPECT_EQ(back.RemoteChassisID, k.RemoteChassisID);
    EXPECT_EQ(back.RemotePortID, k.RemotePortID);
    EXPECT_EQ(back.RemoteSysName, k.RemoteSysName);
    EXPECT_EQ(back.Protocol, k.Protocol);
  }
}

}  // namespace
}  // namespace lantix::snmppoller
