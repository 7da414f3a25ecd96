// Interface discovery and the counter pass with the real SNMP client against a real
// snmpd on loopback: identity from the configured system group, ifIndex, names, MTU
// and an IPv6 prefix length from the agent's tables, counters equal to what snmpget
// reads, and an ifIndex the agent no longer has recorded as nothing.
#include <gtest/gtest.h>

#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmppoller/poller_counters.h"
#include "internal/snmppoller/poller_discovery.h"
#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;
using testing::PollerFixture;

constexpr const char* kDescr =
    "Cisco IOS Software, C3750E Software (C3750E-UNIVERSALK9-M), Version 15.0(2)SE11, RELEASE SOFTWARE (fc3)";

class TrafficSnmpdTest : public PollerFixture {
 protected:
  void SetUp() override {
    if (!snmp::snmptest::SnmpdAvailable()) {
      LANTIX_MISSING_PEER() << "snmpd not installed (scripts/deps installs it)";
    }
    PollerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    snmp::snmptest::SnmpdOptions o;
    o.ExtraConfig = {"sysName lab-router-1.site.example", std::string("sysDescr ") + kDescr,
                     "sysObjectID .1.3.6.1.4.1.9.1.516"};
    auto d = snmp::snmptest::StartSnmpd(o);
    ASSERT_TRUE(d) << d.error().message();
    agent_ = std::move(*d);
    snmp::client::Settings s;
    s.Target = "127.0.0.1";
    s.Port = static_cast<uint16_t>(agent_->Port());
    s.Timeout = 1000ms;
    s.Retries = 0;
    s.Community = "public";
    session_ = snmp::client::Session::New(s);
    ASSERT_TRUE(session_->Connect(bg_));
    MakeNetwork();
    ts_.target = MakeTarget("127.0.0.1");
    ts_.target.RouterID = Col("SELECT host(router_id) FROM device WHERE id = $1::uuid", ts_.target.DeviceID);
  }
  void TearDown() override {
    if (session_) session_->Close();
    PollerFixture::TearDown();
  }
  // One value as snmpget prints it with -Oqv.
  std::string Get(const std::string& oid) {
    auto out = agent_->Tool(fmt::format("snmpget -v2c -c public -Oqv -On 127.0.0.1:{} {}", agent_->Port(), oid));
    EXPECT_TRUE(out) << out.error().message();
    std::string v = out ? *out : "";
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  std::string Iface(const std::string& cols) {
    auto r = store_->QueryRow(bg_, "INSERT INTO interface (device_id, area_id, " + cols + ") RETURNING id::text",
                              Args(ts_.target.DeviceID, area_));
    std::string id;
    EXPECT_TRUE(r && r->Scan(id)) << (r ? "" : r.error().message());
    return id;
  }

  std::unique_ptr<snmp::snmptest::Snmpd> agent_;
  std::unique_ptr<snmp::client::Session> session_;
  targetState ts_;
};

TEST_F(TrafficSnmpdTest, DiscoveryThenCounters) {
  // Loopback tied by its address; an EIGRP interface on the same ifIndex gets the
  // IPv6 address with the prefix length the agent gives as a row pointer.
  const std::string lo = Iface("ip_address) VALUES ($1::uuid, CASE WHEN false THEN $2::uuid END, '127.0.0.1'");
  const std::string eigrp = Iface("source, if_index) VALUES ($1::uuid, $2::uuid, 'eigrp', 1");
  // An ifIndex the agent does not have: counters answer noSuchInstance.
  const std::string gone = Iface("if_index, if_name) VALUES ($1::uuid, CASE WHEN false THEN $2::uuid END, 999999, 'Gi9/9'");

  bool answered = false;
  const int n = discoverInterfaces(bg_, *store_, log_, *session_, ts_, nullptr, &answered);
  EXPECT_TRUE(answered);
  EXPECT_EQ(n, 3);
  const std::string& dev = ts_.target.DeviceID;
  EXPECT_EQ(Col("SELECT hostname FROM device WHERE id = $1::uuid", dev), "lab-router-1");
  EXPECT_EQ(Col("SELECT vendor FROM device WHERE id = $1::uuid", dev), "Cisco");
  EXPECT_EQ(Col("SELECT software_version FROM device WHERE id = $1::uuid", dev), "15.0(2)SE11");
  EXPECT_EQ(Col("SELECT model FROM device WHERE id = $1::uuid", dev), "C3750E");
  EXPECT_EQ(Col("SELECT sys_object_id FROM device WHERE id = $1::uuid", dev), ".1.3.6.1.4.1.9.1.516");

  EXPECT_EQ(Col("SELECT if_index::text FROM interface WHERE id = $1::uuid", lo), "1");
  EXPECT_EQ(Col("SELECT if_name FROM interface WHERE id = $1::uuid", lo), Get(".1.3.6.1.2.1.31.1.1.1.1.1"));
  EXPECT_EQ(Col("SELECT if_descr FROM interface WHERE id = $1::uuid", lo), Get(".1.3.6.1.2.1.2.2.1.2.1"));
  EXPECT_EQ(Col("SELECT COALESCE(if_mtu::text, 'none') FROM interface WHERE id = $1::uuid", lo),
            Get(".1.3.6.1.2.1.2.2.1.4.1"));
  const std::string prefix_ptr = Get(".1.3.6.1.2.1.4.34.1.5.2.16.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1");
  if (prefix_ptr.find("No Such") == std::string::npos) {
    EXPECT_EQ(Col("SELECT host(ipv6_address) FROM interface WHERE id = $1::uuid", eigrp), "::1");
    EXPECT_EQ(Col("SELECT ipv6_prefix_len::text FROM interface WHERE id = $1::uuid", eigrp),
              prefix_ptr.substr(prefix_ptr.rfind('.') + 1))
        << prefix_ptr;
  }
  ASSERT_EQ(ts_.cachedIfaces.size(), 3u);
  EXPECT_EQ(ts_.cachedIfNames.at(1), Get(".1.3.6.1.2.1.31.1.1.1.1.1"));

  // The gone interface holds a row from an earlier poll, which must stay.
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO interface_stats_latest (interface_id, device_id, if_index, in_octets) "
                           "VALUES ($1::uuid, $2::uuid, 999999, 42)",
                           Args(gone, dev)));
  auto r = collectCounters(bg_, *store_, bus_, log_, *session_, ts_, Now());
  EXPECT_TRUE(r.collected);
  EXPECT_EQ(r.answered, 1) << "two records of ifIndex 1 count once; 999999 is unanswered";
  const int64_t agent_in = std::stoll(Get(".1.3.6.1.2.1.31.1.1.1.6.1"));
  auto s = store_->GetLatestStatsByInterfaceID(bg_, lo);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->InOctets);
  EXPECT_LE(*s->InOctets, agent_in);
  EXPECT_GT(*s->InOctets, 0);
  EXPECT_FALSE(s->InRateBps.has_value());
  EXPECT_TRUE(store_->GetLatestStatsByInterfaceID(bg_, eigrp)) << "every record of the ifIndex is written";
  EXPECT_EQ(Col("SELECT in_octets::text FROM interface_stats_latest WHERE interface_id = $1::uuid", gone), "42");
  EXPECT_FALSE(logw_->Matching({"counters unanswered this poll"}).empty());
}

}  // namespace
}  // namespace lantix::snmppoller
