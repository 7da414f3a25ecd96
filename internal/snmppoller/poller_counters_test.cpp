/*
 * Runs the counter pass and interface discovery against a scripted SNMP agent and a test database,
 * after table checks of their pure helpers. The fixture keeps one agent, one target state and one
 * id map, and a test changes the agent's answers between runs to play out a device's history. A
 * run leaves its results in stored rows, in the baselines and traffic samples of the target state,
 * on the bus and in the log, and the tests read them back from there. Ports has to come before Run
 * in a counter test, as it creates the interfaces and fills the id map.
 */
#include "internal/snmppoller/poller_counters.h"
#include "internal/snmppoller/poller_discovery.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;
namespace ber = snmp::client::ber;

// At 100 Mbit/s the limit is 105000000 bit/s, which still passes, while one bit more fails in
// either direction. Speeds 0 and -1 both count as unknown, so 1e13 passes and 1.1e13 does not. NaN
// compares false with everything, so a check written only as "rate above limit" would let it
// through; the last case pins its rejection.
TEST(RateSampleValid, Bounds) {
  struct Case {
    int64_t speed;
    double in, out;
    bool want;
  };
  const Case cases[] = {
      {0, 5e12, 0, true},          {0, 11e12, 0, false},       {100, 105000000, 0, true},
      {100, 0, 105000001, false},  {-1, 1e13, 1e13, true},     {100, std::nan(""), 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rateSampleValid(c.speed, c.in, c.out), c.want) << c.speed << " " << c.in;
}

// A column of -1 in the table stands for nullopt. The OID ending in .60.1 begins with the text of
// column 0 (.6), so a match needs the dot after the column, and .6.1.2 shows that exactly one
// number may follow it.
TEST(SplitCounterOID, Cases) {
  struct Case {
    const char* oid;
    int column, index;
  };
  const Case cases[] = {
      {".1.3.6.1.2.1.31.1.1.1.6.12", 0, 12},  {".1.3.6.1.2.1.31.1.1.1.10.3", 1, 3},
      {".1.3.6.1.2.1.2.2.1.19.7", 7, 7},     {".1.3.6.1.2.1.31.1.1.1.6.1.2", -1, 0},
      {".1.3.6.1.2.1.31.1.1.1.60.1", -1, 0}, {".1.3.6.1.2.1.1.3.0", -1, 0},
  };
  for (const auto& c : cases) {
    auto got = splitCounterOID(c.oid);
    if (c.column < 0) {
      EXPECT_FALSE(got) << c.oid;
    } else {
      // Fatal on purpose: the next lines dereference the optional, which must not happen when it
      // is empty.
      ASSERT_TRUE(got) << c.oid;
      EXPECT_EQ(got->column, c.column);
      EXPECT_EQ(got->ifIndex, c.index);
    }
  }
}

// The prefix length is the last number of the row pointer, taken from an OID or from the same text
// in an octet string. 129 is refused because no address has more than 128 bits, and a plain
// integer 64 is refused because it is no row pointer.
TEST(DiscoveryHelpers, PrefixLengthHostIPAndOrder) {
  using snmp::client::ObjectIdentifier;
  struct PrefixCase {
    snmp::client::Varbind vb;
    std::optional<int> want;
  };
  const PrefixCase prefixes[] = {
      // snmpd's answer: a row pointer into ipAddressPrefixTable, as an OID.
      {{"", ber::kObjectIdentifier, ObjectIdentifier{".1.3.6.1.2.1.4.32.1.5.3.2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.0.64"}},
       64},
      {{"", ber::kOctetString, std::string(".1.3.6.1.2.1.4.32.1.5.3.2.16.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.128")}, 128},
      {{"", ber::kOctetString, std::string("1.2.129")}, std::nullopt},
      {{"", ber::kInteger, int64_t{64}}, std::nullopt},
  };
  for (const auto& c : prefixes) EXPECT_EQ(prefixLengthOf(c.vb), c.want);

  const std::map<int, std::string> v4 = {{1, "10.0.0.9"}}, v6 = {{1, "2001:db8::1"}, {2, "2001:db8::2"}};
  struct HostCase {
    const char* source;
    const char* stored;
    int idx;
    std::optional<std::string> want;
  };
  // An eigrp row takes the device's IPv4 address even over a stored one, an ospf row only when it
  // has none stored. Index 2 has just an IPv6 address, which replaces a stored IPv6 address but
  // not a stored IPv4 one. Index 3 has no address at all, so there is nothing to offer.
  const HostCase hosts[] = {
      {"eigrp", "10.0.0.1", 1, "10.0.0.9"}, {"ospf", "10.0.0.1", 1, std::nullopt}, {"ospf", "", 1, "10.0.0.9"},
      {"ospf", "10.0.0.1", 2, std::nullopt}, {"ospf", "2001:db8::9", 2, "2001:db8::2"}, {"ospf", "", 3, std::nullopt},
  };
  for (const auto& c : hosts) EXPECT_EQ(ifIndexHostIP(c.source, c.stored, c.idx, v4, v6), c.want) << c.stored;
  EXPECT_TRUE(ipv4Less("10.0.0.9", "10.0.0.10"));
  EXPECT_FALSE(ipv4Less("10.0.0.10", "10.0.0.9"));
  EXPECT_TRUE(ipv4Less("::ffff:10.0.0.9", "10.0.0.10"));
}

// An agent whose answers the test sets per OID; a request holding a "failing" OID
// times out as a whole.
class ScriptedAgent final : public snmp::client::SNMPClient {
 public:
  // Keyed by OID text, so a walk visits rows in string order (.10 before .2), not in the numeric
  // order of a real agent.
  std::map<std::string, snmp::client::Varbind> vals;
  std::set<std::string> failing;
  // Counts Get calls only; walks leave it alone.
  int requests = 0;

  // The first four columns are the 64-bit high-capacity counters, the error and discard columns
  // 32-bit ones, and each gets the matching type tag.
  void Counter(int col, int idx, uint64_t v) {
    const std::string oid = fmt::format("{}.{}", kCounterColumns[col], idx);
    vals[oid] = {oid, col < 4 ? ber::kCounter64 : ber::kCounter32, v};
  }
  // Overwrites values set earlier, so it has to follow All() to take effect for that interface.
  void Gone(int idx) {
    for (int col = 0; col < 8; ++col) {
      const std::string oid = fmt::format("{}.{}", kCounterColumns[col], idx);
      vals[oid] = {oid, ber::kNoSuchInstance, std::monostate{}};
    }
  }
  // TimeTicks are hundredths of a second: 1000 means ten seconds of uptime.
  void Uptime(uint64_t cs) { vals[".1.3.6.1.2.1.1.3.0"] = {".1.3.6.1.2.1.1.3.0", ber::kTimeTicks, cs}; }

  Result<snmp::client::Packet> Get(const Context&, const std::vector<std::string>& oids) override {
    ++requests;
    snmp::client::Packet p;
    for (const auto& o : oids) {
      // Variables gathered before the failing OID are dropped with the packet, so interfaces
      // sharing the request are lost too.
      if (failing.contains(o)) return Fail(Code::kDeadlineExceeded, "timeout");
      auto it = vals.find(o);
      p.Variables.push_back(it != vals.end() ? it->second
                                             : snmp::client::Varbind{o, ber::kNoSuchInstance, std::monostate{}});
    }
    return p;
  }
  Status BulkWalk(const Context&, const std::string& root, const snmp::client::WalkFunc& fn) override {
    // The added dot keeps a root ending in .1 from matching rows under .10. The walk ends at the
    // first error of the callback and returns it.
    for (const auto& [name, vb] : vals)
      if (name.starts_with(root + "."))
        if (auto st = fn(vb); !st) return st;
    return Ok();
  }
  void Text(const std::string& oid, const std::string& v) { vals[oid] = {oid, ber::kOctetString, v}; }
  void Int(const std::string& oid, int64_t v) { vals[oid] = {oid, ber::kInteger, v}; }
};

class CounterPassTest : public testing::PollerFixture {
 protected:
  void SetUp() override {
    PollerFixture::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
    // checked here before the network is built.
    if (HasFatalFailure() || IsSkipped()) return;
    MakeNetwork();
    auto t = MakeTarget("198.18.7.1");
    ts_.target = t;
    // host() strips the netmask, leaving the bare address that the traffic subject on the bus ends
    // with.
    rid_ = Col("SELECT host(router_id) FROM device WHERE id = $1::uuid", t.DeviceID);
    ts_.target.RouterID = rid_;
  }

  // Interfaces 1..n at 1000 Mbit/s.
  void Ports(int n, int speed = 1000) {
    for (int k = 1; k <= n; ++k) {
      auto row = store_->QueryRow(bg_,
                                  "INSERT INTO interface (device_id, if_index, if_name, speed_mbps, ip_address) "
                                  "VALUES ($1::uuid, $2, $3, $4, $5::inet) RETURNING id::text",
                                  Args(ts_.target.DeviceID, k, "eth" + std::to_string(k), speed,
                                       fmt::format("198.18.8.{}", k)));
      std::string id;
      ASSERT_TRUE(row && row->Scan(id));
      ids_[k] = id;
    }
  }
  void All(int n, uint64_t octets, uint64_t errors = 0) {
    for (int k = 1; k <= n; ++k) {
      // Both octet columns get the same value, the packet columns a hundredth of it, and the error
      // and discard columns share the last argument.
      for (int col = 0; col < 8; ++col) agent_.Counter(col, k, col < 2 ? octets : col < 4 ? octets / 100 : errors);
    }
  }
  // The poll time is passed in and is independent of the agent's uptime, so a test that simulates
  // elapsed time sets both.
  CounterResult Run(Time at) { return collectCounters(bg_, *store_, bus_, log_, agent_, ts_, at); }

  std::optional<double> Rate(int idx) {
    auto s = store_->GetLatestStatsByInterfaceID(bg_, ids_[idx]);
    // A missing row fails the test, while a row without a rate just gives nullopt; this keeps "not
    // stored" apart from "no baseline yet".
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->InRateBps : std::nullopt;
  }
  std::optional<int64_t> InOctets(int idx) {
    auto s = store_->GetLatestStatsByInterfaceID(bg_, ids_[idx]);
    if (!s) return std::nullopt;
    return s->InOctets;
  }
  int Buckets() {
    return std::stoi(Col("SELECT count(*)::text FROM utilization_history WHERE device_id = $1::uuid",
                         ts_.target.DeviceID));
  }

  ScriptedAgent agent_;
  targetState ts_;
  std::string rid_;
  std::map<int, std::string> ids_;
  Time t0_ = Now();
};

TEST_F(CounterPassTest, RatesUtilisationBucketsAndTrafficEvent) {
  Ports(2);
  agent_.Uptime(1000);
  All(2, 1000000);
  auto r = Run(t0_);
  EXPECT_TRUE(r.collected);
  EXPECT_EQ(r.answered, 2);
  EXPECT_FALSE(Rate(1).has_value()) << "the first run has no baseline";
  EXPECT_EQ(Buckets(), 0);
  EXPECT_TRUE(ts_.lastTraffic.empty());
  EXPECT_TRUE(bus_.On("lantix.traffic." + rid_).empty());

  agent_.Uptime(31000);
  All(2, 1000000 + 37500000);
  // 300 s after the baseline, 37500000 more octets give 37500000 * 8 / 300 = 1000000 bit/s, which
  // is 0.1 % of 1000 Mbit/s.
  r = Run(t0_ + 300s);
  EXPECT_EQ(r.answered, 2);
  EXPECT_DOUBLE_EQ(*Rate(1), 1e6);
  auto s = store_->GetLatestStatsByInterfaceID(bg_, ids_[1]);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(*s->UtilizationPct, 0.1);
  EXPECT_EQ(Buckets(), 2);
  ASSERT_EQ(ts_.lastTraffic.size(), 2u);
  auto ev = bus_.On("lantix.traffic." + rid_);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "traffic.update");
  EXPECT_EQ(ev[0]["interfaces"].size(), 2u);
  // One latest-stats statement and one bucket statement for the run.
  EXPECT_EQ(Col("SELECT count(DISTINCT xmin::text)::text FROM interface_stats_latest WHERE device_id = $1::uuid",
                ts_.target.DeviceID),
            "1");
  // xmin is the id of the transaction that wrote a row version, so one distinct value over both
  // interfaces shows that their rows were written together.
  EXPECT_EQ(Col("SELECT count(DISTINCT xmin::text)::text FROM utilization_history WHERE device_id = $1::uuid",
                ts_.target.DeviceID),
            "1");
}

TEST_F(CounterPassTest, UntrustedSamplesNeverBecomeZeroRates) {
  Ports(8);
  agent_.Uptime(1000);
  All(8, 1000000, 500);
  Run(t0_);
  ASSERT_EQ(ts_.prevStats.size(), 8u);

  struct Case {
    const char* name;
    std::function<void()> setup;
    // Interfaces in neither set must get fresh rates, so a fault may not spill over to its
    // neighbours.
    std::set<int> unrecorded;  // keep their stored row unchanged
    std::set<int> without_rates;
    bool warn_reboot = false;
  };
  uint64_t base = 1000000, up = 1000;
  int step = 0;
  std::vector<Case> cases = {
      {"interface 3 vanished (noSuchInstance)", [&] { agent_.Gone(3); }, {3}, {}},
      {"error counter of 4 went backwards (32-bit wrap)", [&] { agent_.Counter(4, 4, 3); }, {}, {4}},
      {"in octets of 5 went backwards (reset)", [&] { agent_.Counter(0, 5, 10); }, {}, {5}},
      {"the chunk of interfaces 7 and 8 timed out",
       [&] { agent_.failing.insert(fmt::format("{}.7", kCounterColumns[0])); }, {7, 8}, {}},
      {"sysUpTime went down", [&] { up = 10; }, {}, {1, 2, 3, 4, 5, 6, 7, 8}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline for every interface, then the fault.
    agent_ = ScriptedAgent{};
    // Both counters and uptime only grow from case to case, so nothing but the case's own fault
    // looks like a reset of the octets or a reboot.
    base += 10000000;
    up += 30000;
    agent_.Uptime(up);
    // The error counters fall here after the case before, for example from 600 to 501. That may
    // cost this run its rates, but its snapshots still serve as the baseline for the fault run.
    All(8, base, 500 + step);
    // Runs stay 300 s apart throughout: step 0 uses 300 s and 600 s, step 1 uses 900 s and 1200 s.
    Run(t0_ + std::chrono::seconds(300 * (2 * step + 1)));
    std::map<int, std::optional<int64_t>> before;
    for (int k = 1; k <= 8; ++k) before[k] = InOctets(k);
    base += 10000000;
    up += 30000;
    agent_.Uptime(up);
    All(8, base, 600 + step);
    // The fault goes in after All(), which would otherwise overwrite it.
    c.setup();
    // Sent again because the reboot case changes `up` in its setup; the first call used the old
    // value.
    agent_.Uptime(up);
    Run(t0_ + std::chrono::seconds(300 * (2 * step + 2)));
    for (int k = 1; k <= 8; ++k) {
      SCOPED_TRACE(k);
      if (c.unrecorded.contains(k)) {
        EXPECT_EQ(InOctets(k), before[k]) << "the stored row stays";
      } else if (c.without_rates.contains(k)) {
        EXPECT_NE(InOctets(k), before[k]);
        auto s = store_->GetLatestStatsByInterfaceID(bg_, ids_[k]);
        ASSERT_TRUE(s);
        // Rates of the stored row are those of an earlier run, never this one's.
        bool fresh = false;
        // lastTraffic is checked rather than the stored row, since it shows whether this run
        // produced a sample for the interface.
        for (const auto& t : ts_.lastTraffic) fresh |= t.IfIndex == k;
        EXPECT_FALSE(fresh);
      } else {
        bool fresh = false;
        for (const auto& t : ts_.lastTraffic) {
          if (t.IfIndex != k) continue;
          fresh = true;
          // Errors rise by 100 in 300 s, about 0.33 per second, so a wrongly handled wrap or reset
          // would stand out far above 1.
          EXPECT_LT(t.InErrorRate, 1.0);
          EXPECT_NEAR(t.InRateBps, 10000000.0 * 8 / 300, 1);
        }
        EXPECT_TRUE(fresh);
      }
    }
    if (c.warn_reboot) {
      EXPECT_FALSE(logw_->Matching({"device reboot detected"}).empty());
      // The run's snapshots are the new baseline.
      EXPECT_EQ(ts_.prevStats.at(ids_[1]).counters[0], base);
    }
    agent_.failing.clear();
    ++step;
  }
}

// Identical octets after 10 s may just mean that the agent has not refreshed its counters, so
// nothing is recorded and the baseline time stays t0. After 70 s the same values count as a true
// rate of 0. The uptime never moves here, which shows that an equal uptime is not taken for a
// reboot.
TEST_F(CounterPassTest, UnchangedOctetsWithinAMinuteKeepTheBaseline) {
  Ports(1);
  agent_.Uptime(1000);
  All(1, 5000);
  Run(t0_);
  All(1, 5000);
  auto r = Run(t0_ + 10s);
  EXPECT_EQ(r.answered, 0);
  EXPECT_EQ(ts_.prevStats.at(ids_[1]).collectedAt, t0_);
  r = Run(t0_ + 70s);
  EXPECT_EQ(r.answered, 1);
  ASSERT_EQ(ts_.lastTraffic.size(), 1u);
  EXPECT_EQ(ts_.lastTraffic[0].InRateBps, 0);
  EXPECT_EQ(ts_.lastTraffic[0].UtilizationPct, 0);
  EXPECT_EQ(Buckets(), 0) << "no bucket for a utilisation of 0";
}

// A boosted run 10 s after the last finds the octets where they were: every interface
// answered, none is recorded, and the poll is a success (not a failure that backs the
// target off and counts towards disabling it).
TEST_F(CounterPassTest, RunWithUnmovedCountersIsASuccessfulPoll) {
  // Lends out the fixture's agent by reference: the poller owns the session it is given, but the
  // scripted answers must survive from one poll to the next.
  class Session final : public PollSession {
   public:
    explicit Session(ScriptedAgent& a) : a_(a) {}
    Status Connect(const Context&) override { return Ok(); }
    snmp::client::SNMPClient& Client() override { return a_; }

   private:
    ScriptedAgent& a_;
  };
  Ports(2);
  agent_.Uptime(1000);
  All(2, 5000);
  Options o;
  o.clock = clock_;
  o.executor = NewInlineExecutor();
  o.passes = NewTrafficPasses(*store_, bus_, log_, clock_);
  o.sessions = [this](const store::SNMPTarget&, const store::Network*) -> Result<std::unique_ptr<PollSession>> {
    return std::make_unique<Session>(agent_);
  };
  poller_ = std::make_unique<Poller>(*store_, bus_, nullptr, PollerConfig{}, log_, std::move(o));
  ASSERT_TRUE(ts_.target.HasAreaMembership);
  poller_->pollOnce(bg_, ts_, false);
  ASSERT_EQ(ts_.prevStats.size(), 2u);
  // The clock and the uptime both move by ten seconds (1000 to 2000 ticks) while the octets stay
  // at 5000.
  clock_->Advance(10s);
  agent_.Uptime(2000);
  poller_->pollOnce(bg_, ts_, false);
  EXPECT_TRUE(logw_->Matching({"poll failed"}).empty()) << logw_->All();
  EXPECT_EQ(ts_.consecutiveFailures, 0);
  // COALESCE is needed because joining text with NULL gives NULL, which would hide the failure
  // count.
  EXPECT_EQ(Col("SELECT consecutive_failures::text || '|' || COALESCE(last_error, '') FROM snmp_target "
                "WHERE id = $1::uuid",
                ts_.target.ID),
            "0|");
  EXPECT_EQ(ts_.prevStats.at(ids_[1]).collectedAt, clock_->Now() - 10s) << "the baseline stays";
}

// Each row's correct address is still held by the other row, so one has to be cleared before the
// other can take it. The log line is expected exactly once: after a single clearing both rows can
// be set.
TEST_F(CounterPassTest, DiscoveryRepairsSwappedAddressesInTwoIterations) {
  const std::string& dev = ts_.target.DeviceID;
  auto add = [&](int idx, const std::string& ip) {
    auto row = store_->QueryRow(bg_,
                                "INSERT INTO interface (device_id, if_index, ip_address, source) "
                                "VALUES ($1::uuid, $2, $3::inet, 'eigrp') RETURNING id::text",
                                Args(dev, idx, ip));
    std::string id;
    EXPECT_TRUE(row && row->Scan(id));
    return id;
  };
  const std::string a = add(1, "198.18.9.1"), b = add(2, "198.18.9.2");
  // On the device the two addresses sit the other way round.
  agent_.Int(".1.3.6.1.2.1.4.20.1.2.198.18.9.2", 1);
  agent_.Int(".1.3.6.1.2.1.4.20.1.2.198.18.9.1", 2);
  agent_.Text(".1.3.6.1.2.1.31.1.1.1.1.1", "GigabitEthernet0/1");
  agent_.Text(".1.3.6.1.2.1.31.1.1.1.1.2", "GigabitEthernet0/2");
  agent_.Int(".1.3.6.1.2.1.31.1.1.1.15.1", 1000);
  discoverInterfaces(bg_, *store_, log_, agent_, ts_);
  EXPECT_EQ(Col("SELECT host(ip_address) FROM interface WHERE id = $1::uuid", a), "198.18.9.2");
  EXPECT_EQ(Col("SELECT host(ip_address) FROM interface WHERE id = $1::uuid", b), "198.18.9.1");
  // Discovery stores the short form of the name, not the long one the device sent.
  EXPECT_EQ(Col("SELECT if_name FROM interface WHERE id = $1::uuid", a), "Gi0/1");
  EXPECT_EQ(Col("SELECT speed_mbps::text FROM interface WHERE id = $1::uuid", a), "1000");
  EXPECT_EQ(logw_->Matching({"Strategy 2: clearing blocking IP"}).size(), 1u);
}

// Only 1 to 4094 are usable VLAN ids, so 0 and 4095 give nullopt. The prefix matches in either
// case, but digits must follow it directly, which rules out "Vlanif100" and "Vlan 100".
TEST(IsCiscoSVI, Names) {
  struct Case {
    const char* name;
    std::optional<int> want;
  };
  const Case cases[] = {{"Vlan100", 100}, {"vlan100", 100}, {"VL100", 100}, {"Vl100", 100}, {"Vlan0", {}},
                        {"Vlan4095", {}}, {"Vlan-5", {}},   {"Vlanif100", {}}, {"Vlan 100", {}}, {"Gi0/1", {}}};
  for (const auto& c : cases) EXPECT_EQ(isCiscoSVI(c.name), c.want) << c.name;
}

// Vlan200 shares its alias with port 10 once the blanks are trimmed, and that wins although port
// 11 carries fewer VLANs. Vlan100 has no alias and goes by VLAN count: port 11 with 2 beats port
// 10 with 200, and port 12 with 1 is out for lack of a speed.
TEST_F(CounterPassTest, SVIBorrowsTheTrunkWithFewestVLANsAliasFirst) {
  const std::string& dev = ts_.target.DeviceID;
  auto add = [&](int idx, const std::string& name) {
    auto row = store_->QueryRow(bg_,
                                "INSERT INTO interface (device_id, if_index, if_name, speed_mbps) "
                                "VALUES ($1::uuid, $2, $3, 1000) RETURNING id::text",
                                Args(dev, idx, name));
    std::string id;
    EXPECT_TRUE(row && row->Scan(id));
    return id;
  };
  const std::string svi100 = add(100, "Vlan100");
  add(200, "Vlan200");
  // Trunk 10 carries VLANs 1-200, trunk 11 only 100 and 200, trunk 12 has no speed.
  auto vlans = [](std::vector<int> list) {
    std::string b(128, '\0');
    // One bit per VLAN, highest bit first: VLAN 100 is byte 12, bit 0x80 >> 4 = 0x08. The 128
    // bytes cover VLANs 0 to 1023.
    for (int v : list) b[v / 8] = static_cast<char>(b[v / 8] | (0x80 >> (v % 8)));
    return b;
  };
  std::vector<int> few = {100, 200}, many;
  for (int v = 1; v <= 200; ++v) many.push_back(v);
  const std::string vtp = ".1.3.6.1.4.1.9.9.46.1.6.1.1.4.";
  agent_.vals[vtp + "10"] = {vtp + "10", ber::kOctetString, vlans(many)};
  agent_.vals[vtp + "11"] = {vtp + "11", ber::kOctetString, vlans(few)};
  agent_.vals[vtp + "12"] = {vtp + "12", ber::kOctetString, vlans({100})};  // no speed: never chosen
  agent_.Int(".1.3.6.1.2.1.31.1.1.1.15.10", 1000);
  agent_.Int(".1.3.6.1.2.1.31.1.1.1.15.11", 1000);
  agent_.Text(".1.3.6.1.2.1.31.1.1.1.18.200", "uplink");
  agent_.Text(".1.3.6.1.2.1.31.1.1.1.18.10", " uplink ");
  agent_.Text(".1.3.6.1.2.1.1.1.0", "Cisco IOS Software, C3750E Software (C3750E-UNIVERSALK9-M), Version 15.0(2)SE11");
  agent_.Text(".1.3.6.1.2.1.1.5.0", "sw1");
  for (int k : {10, 11, 12}) agent_.Text(fmt::format(".1.3.6.1.2.1.31.1.1.1.1.{}", k), fmt::format("Gi0/{}", k));
  agent_.Text(".1.3.6.1.2.1.31.1.1.1.1.100", "Vlan100");
  agent_.Text(".1.3.6.1.2.1.31.1.1.1.1.200", "Vlan200");
  discoverInterfaces(bg_, *store_, log_, agent_, ts_);
  EXPECT_EQ(ts_.sviPhysicalMap, (std::map<int, int>{{100, 11}, {200, 10}})) << logw_->All();

  // The SVI reports zero octets: it takes its trunk's counters, keyed by the port.
  agent_.Uptime(100);
  for (int col = 0; col < 8; ++col) {
    agent_.Counter(col, 100, 0);
    agent_.Counter(col, 200, 0);
    agent_.Counter(col, 11, 7000);
  }
  // Port 10 is the donor of Vlan200, so that SVI has no counters to borrow in this run.
  agent_.Gone(10);
  auto r = Run(t0_);
  EXPECT_EQ(r.polled, 4) << "two SVIs and their two donor ports";
  EXPECT_EQ(Col("SELECT in_octets::text FROM interface_stats_latest WHERE interface_id = $1::uuid", svi100), "7000");
  // A donor's baseline is kept under its port number rather than an interface id, so an SVI that
  // moves to another trunk is not compared with the old trunk's counters.
  EXPECT_TRUE(ts_.prevStats.contains("phys:11"));
  EXPECT_FALSE(logw_->Matching({"SVI donor port unanswered"}).empty()) << "Vlan200's port 10 is gone";
}

// The target has no interface rows, and the pass then ends before sending any request, even the
// one for sysUpTime.
TEST_F(CounterPassTest, NoInterfacesIsNotCollected) {
  auto r = Run(t0_);
  EXPECT_FALSE(r.collected);
  EXPECT_EQ(agent_.requests, 0);
}

}  // namespace
}  // namespace lantix::snmppoller
