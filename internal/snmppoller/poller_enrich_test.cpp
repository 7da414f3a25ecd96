// Routing-protocol enrichment in interface discovery: the value tables and index
// choices as tables of cases, then whole discovery passes against a real snmpd that
// serves OSPF-MIB and OSPFV3-MIB rows through pass_persist: timers, ifIndex
// corrections from the neighbour and interface tables (moves, the claim and swap
// cases that end stuck), transit and point-to-point creation, orphan removal, link
// re-binding, IS-IS rows through a fixture reader and BGP session addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmppoller/poller_discovery.h"
#include "internal/snmppoller/poller_enrich.h"
#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;
using testing::PollerFixture;

TEST(EnrichTables, ValueTextsAndIndexes) {
  struct {
    std::optional<int64_t> v;
    std::string auth, net;
  } cases[] = {{std::nullopt, "none", ""}, {0, "none", ""},   {1, "simple", "broadcast"}, {2, "md5", "nbma"},
               {3, "", "p2p"},             {4, "", "p2mp"},   {5, "", "p2mp"},            {6, "", ""},
               {7, "", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(ospfAuthTypeText(c.v), c.auth) << c.v.value_or(-1);
    EXPECT_EQ(ospfNetworkTypeText(c.v), c.net) << c.v.value_or(-1);
  }
  const std::string col = ".1.3.6.1.4.1.9.9.46.1.6.1.1.4";
  EXPECT_EQ(extractIfIndex(col + ".10101", col), 10101);
  EXPECT_EQ(extractIfIndex(col + ".10101", ".1.3.6.1.4.1.9.9.46.1.6.1.1.5"), 0);
  EXPECT_EQ(extractIfIndex(col + ".12.3", col), 0);
  EXPECT_EQ(extractIfIndex(col + "0.12", col), 0);
  EXPECT_EQ(extractIfIndex(col, col), 0);

  EXPECT_EQ(firstIP({"2001:db8::2", "10.1.1.2"}), "10.1.1.2");
  EXPECT_EQ(firstIP({"", "2001:db8::2"}), "2001:db8::2");
  EXPECT_EQ(firstIP({}), "");
}

TEST(EnrichTables, TransitAssignmentAndCreateSpecs) {
  const std::map<std::string, std::vector<int>> dr = {{"203.0.113.9", {9, 4}}};
  const std::map<int, std::string> area = {{4, "0.0.0.0"}, {9, "0.0.0.0"}, {11, "0.0.0.1"}};
  // Both wrong: the smaller ID gets 4, the other 9.
  EXPECT_EQ(assignV3TransitIfIndexes({{"b", "203.0.113.9", "0.0.0.0", 70}, {"a", "203.0.113.9", "0.0.0.0", 71}}, dr,
                                     area),
            (std::map<std::string, int>{{"a", 4}, {"b", 9}}));
  // One already on 9 keeps it; the other gets 4.
  EXPECT_EQ(assignV3TransitIfIndexes({{"a", "203.0.113.9", "0.0.0.0", 70}, {"b", "203.0.113.9", "0.0.0.0", 9}}, dr,
                                     area),
            (std::map<std::string, int>{{"a", 4}}));
  // An area that does not match no ifIndex; an unknown area label matches any.
  EXPECT_TRUE(assignV3TransitIfIndexes({{"a", "203.0.113.9", "0.0.0.1", 70}}, dr, area).empty());
  EXPECT_EQ(assignV3TransitIfIndexes({{"a", "203.0.113.9", "", 70}}, dr, area), (std::map<std::string, int>{{"a", 4}}));

  const std::map<std::string, std::string> labels = {{"0.0.0.0", "A0"}};
  const std::set<v3DevAreaIdx> existing = {{"A0", 9}};
  const std::map<int, std::string> cands = {{4, "203.0.113.9"}, {9, "203.0.113.9"}, {11, "203.0.113.9"},
                                            {12, ""}};
  // 9 exists, 11's area is unknown to the memberships, 12 has no router, and 4 needs a neighbour.
  EXPECT_EQ(v3TransitCreateSpecs(cands, {4, 9, 11}, area, labels, existing),
            (std::vector<v3TransitCreateSpec>{{4, "A0", "203.0.113.9"}}));
  EXPECT_TRUE(v3TransitCreateSpecs(cands, {9, 11}, area, labels, existing).empty());
  EXPECT_EQ(v3P2PCreateSpecs(cands, area, labels, existing),
            (std::vector<v3TransitCreateSpec>{{4, "A0", "203.0.113.9"}}));
}

uint32_t U32(const std::string& dotted) {
  unsigned a, b, c, d;
  EXPECT_EQ(std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// An IS-IS MIB as a test states it.
class FixtureISIS final : public ISISReader {
 public:
  bool answers = true;
  int probes = 0;
  std::vector<ISISCircuit> circuits;
  std::vector<ISISAdjacency> adjacencies;
  Result<std::string> probeISISMIB(const Context&, snmp::client::SNMPClient&, const logging::Logger&) override {
    ++probes;
    if (!answers) return Fail(Code::kNotFound, "no IS-IS MIB");
    return std::string(".1.3.6.1.2.1.138");
  }
  std::vector<ISISCircuit> discoverISISCircuits(const Context&, snmp::client::SNMPClient&, const std::string&,
                                                const logging::Logger&) override {
    return circuits;
  }
  std::vector<ISISAdjacency> discoverISISAdjacencies(const Context&, snmp::client::SNMPClient&, const std::string&,
                                                     const logging::Logger&) override {
    return adjacencies;
  }
};

class EnrichSnmpdTest : public PollerFixture {
 protected:
  void SetUp() override {
    if (!snmp::snmptest::SnmpdAvailable()) {
      LANTIX_MISSING_PEER() << "snmpd not installed (scripts/deps installs it)";
    }
    PollerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    MakeNetwork();
    ts_.target = MakeTarget("127.0.0.1");
    ts_.target.RouterID = Col("SELECT host(router_id) FROM device WHERE id = $1::uuid", ts_.target.DeviceID);
    dev_ = ts_.target.DeviceID;
  }
  void TearDown() override {
    if (session_) session_->Close();
    PollerFixture::TearDown();
  }
  // snmpd serving `v2` under OSPF-MIB and `v3` under OSPFV3-MIB (pass_persist rows).
  void StartAgent(const std::string& v2, const std::string& v3) {
    snmp::snmptest::SnmpdOptions o;
    o.ExtraConfig = {"sysName enrich-lab", "sysDescr Linux enrich-lab 6.1.0 #1 SMP x86_64"};
    int k = 0;
    for (const auto& [root, rows] : {std::pair{".1.3.6.1.2.1.14", v2}, {".1.3.6.1.2.1.191", v3}}) {
      const std::string path = ::testing::TempDir() + "/" + Unique("ospf") + std::to_string(++k) + ".txt";
      std::ofstream(path) << rows;
      o.ExtraConfig.push_back(snmp::snmptest::PassPersistLine(root, path));
    }
    auto d = snmp::snmptest::StartSnmpd(o);
    ASSERT_TRUE(d) << d.error().message();
    agent_ = std::move(*d);
    snmp::client::Settings s;
    s.Target = "127.0.0.1";
    s.Port = static_cast<uint16_t>(agent_->Port());
    s.Timeout = 2000ms;
    s.Retries = 1;
    s.Community = "public";
    session_ = snmp::client::Session::New(s);
    ASSERT_TRUE(session_->Connect(bg_));
  }
  // An OSPFv3 instance with area 0.0.0.0 of which the device is a member; its area UUID.
  std::string V3Area(const std::string& label = "0.0.0.0") {
    store::ProtocolInstance pi{.RoutingDomainID = domain_, .Protocol = "ospfv3", .ProcessID = Unique("v3")};
    EXPECT_TRUE(store_->CreateProtocolInstance(bg_, pi));
    store::Area a{.ProtocolInstanceID = pi.ID, .AreaID = label, .AreaType = "normal"};
    EXPECT_TRUE(store_->CreateArea(bg_, a));
    EXPECT_TRUE(store_->Exec(bg_, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                             Args(dev_, a.ID)));
    return a.ID;
  }
  // An interface row: area (may be empty), address, peer, ifIndex (< 0: none), link type.
  std::string Iface(const std::string& area, const std::string& ip, const std::string& peer, int if_index,
                    const std::string& link = "point-to-point") {
    auto r = store_->QueryRow(
        bg_,
        "INSERT INTO interface (device_id, area_id, ip_address, peer_id, if_index, link_type) VALUES "
        "($1::uuid, NULLIF($2, '')::uuid, NULLIF($3, '')::inet, NULLIF($4, '')::inet, NULLIF($5, -1), $6) "
        "RETURNING id::text",
        Args(dev_, area, ip, peer, if_index, link));
    std::string id;
    EXPECT_TRUE(r && r->Scan(id)) << (r ? "" : r.error().message());
    return id;
  }
  std::string Of(const std::string& col, const std::string& id) {
    return Col("SELECT " + col + "::text FROM interface WHERE id = $1::uuid", id);
  }
  int Count(const std::string& where) {
    return std::stoi(Col("SELECT count(*)::text FROM interface WHERE device_id = $1::uuid AND " + where, dev_));
  }

  std::unique_ptr<snmp::snmptest::Snmpd> agent_;
  std::unique_ptr<snmp::client::Session> session_;
  targetState ts_;
  std::string dev_;
};

TEST_F(EnrichSnmpdTest, OSPFTimersAndOSPFv3Corrections) {
  const std::string v3 = V3Area();
  const std::string X = "203.0.113.50", Y = "203.0.113.60", P = "203.0.113.61", Q = "203.0.113.62";
  const std::string DR = "203.0.113.70", DR2 = "203.0.113.80", N = "203.0.113.81", PP = "203.0.113.90",
                    PU = "203.0.113.91";
  auto nbr = [](int idx, const std::string& rid) {
    return fmt::format(".1.3.6.1.2.1.191.1.9.1.8.{}.0.{} integer 8\n", idx, U32(rid));
  };
  auto v3if = [](int col, int idx, const std::string& type, const std::string& v) {
    return fmt::format(".1.3.6.1.2.1.191.1.7.1.{}.{}.0 {} {}\n", col, idx, type, v);
  };
  std::string v3rows;
  // ifTable rows (sorted by the agent): timers of ifIndex 7005; broadcast 7041/7044 with
  // one designated router; broadcast ifIndex 1 (lo) with another and a neighbour on it;
  // point-to-point 7060 in 0.0.0.0 and 7061 in an area the device is no member of.
  v3rows += v3if(3, 1, "gauge", "0") + v3if(3, 7041, "gauge", "0") + v3if(3, 7044, "gauge", "0") +
            v3if(3, 7060, "gauge", "0") + v3if(3, 7061, "gauge", "9");
  v3rows += v3if(4, 1, "integer", "1") + v3if(4, 7005, "integer", "3") + v3if(4, 7041, "integer", "1") +
            v3if(4, 7044, "integer", "1") + v3if(4, 7060, "integer", "3") + v3if(4, 7061, "integer", "3");
  v3rows += v3if(9, 7005, "integer", "3") + v3if(10, 7005, "integer", "12");
  v3rows += v3if(13, 1, "gauge", std::to_string(U32(DR2))) + v3if(13, 7041, "gauge", std::to_string(U32(DR))) +
            v3if(13, 7044, "gauge", std::to_string(U32(DR)));
  // Neighbours: X on 7012 and 7015; Y on 7020 and 7021; P on 7030, Q on 7031; N on 1;
  // PP on 7060, PU on 7061.
  v3rows += nbr(1, N) + nbr(7012, X) + nbr(7015, X) + nbr(7020, Y) + nbr(7021, Y) + nbr(7030, P) + nbr(7031, Q) +
            nbr(7060, PP) + nbr(7061, PU);

  std::string v2rows;
  auto v2if = [&](int col, const std::string& ip, int v) {
    v2rows += fmt::format(".1.3.6.1.2.1.14.7.1.{}.{}.0 integer {}\n", col, ip, v);
  };
  v2if(4, "10.77.0.1", 3), v2if(4, "10.77.0.5", 5), v2if(4, "10.77.0.9", 6);
  v2if(9, "10.77.0.1", 10), v2if(9, "10.77.0.5", 5), v2if(9, "10.77.0.9", 1);
  v2if(10, "10.77.0.1", 40), v2if(10, "10.77.0.9", 4);
  v2if(20, "10.77.0.1", 2), v2if(20, "10.77.0.9", 7);
  StartAgent(v2rows, v3rows);

  // OSPFv2 interfaces, one OSPFv3 interface timed by ifIndex, and one tied by its IPv4
  // address that the neighbour table must leave alone.
  const std::string t1 = Iface(area_, "10.77.0.1", "", -1), t5 = Iface(area_, "10.77.0.5", "", -1),
                    t9 = Iface(area_, "10.77.0.9", "", -1), t3 = Iface(v3, "", "", 7005);
  const std::string tied = Iface(area_, "127.0.0.1", X, 1);
  // Neighbour corrections: two wrong interfaces to X move to 7012 and 7015; the claim
  // case (one right on 7020, one wrong on 7022 claiming 7020) and the swap case (P and
  // Q exchanged) stay.
  const std::string a = Iface(v3, "", X, 7007), b = Iface(v3, "", X, 7008);
  const std::string c = Iface(v3, "", Y, 7020), d = Iface(v3, "", Y, 7022);
  const std::string e = Iface(v3, "", P, 7031), f = Iface(v3, "", Q, 7030);
  // Transit interfaces on wrong ifIndexes, and an orphan with neither ifIndex nor address.
  const std::string tr1 = Iface(v3, "", DR, 7090, "transit"), tr2 = Iface(v3, "", DR, 7091, "transit");
  const std::string orphan = Iface(v3, "", "203.0.113.99", -1, "transit");

  const int n = discoverInterfaces(bg_, *store_, log_, *session_, ts_);
  EXPECT_GT(n, 0);

  // OSPFv2 timers by address, OSPFv3 by ifIndex.
  struct {
    std::string id, hello, dead, auth, net;
  } timers[] = {{t1, "10", "40", "md5", "p2p"},
                {t5, "5", "<null>", "none", "p2mp"},
                {t9, "1", "4", "", ""},
                {t3, "3", "12", "none", "p2p"}};
  for (const auto& tm : timers) {
    EXPECT_EQ(Of("ospf_hello_interval", tm.id), tm.hello) << tm.id;
    EXPECT_EQ(Of("ospf_dead_interval", tm.id), tm.dead) << tm.id;
    EXPECT_EQ(Of("COALESCE(ospf_auth_type, '<null>')", tm.id), tm.auth) << tm.id;
    EXPECT_EQ(Of("COALESCE(ospf_network_type, '<null>')", tm.id), tm.net) << tm.id;
  }

  EXPECT_EQ(Of("if_index", tied), "1");
  EXPECT_EQ(Of("if_index", a), "7012");
  EXPECT_EQ(Of("if_index", b), "7015");
  EXPECT_EQ(Of("if_index", c), "7020");
  EXPECT_EQ(Of("if_index", d), "7022");
  EXPECT_EQ(Of("if_index", e), "7031");
  EXPECT_EQ(Of("if_index", f), "7030");
  EXPECT_EQ(logw_->Matching({"NbrTable ifIndex corrections stuck", "\"stuck\":3"}).size(), 1u) << logw_->All();
  EXPECT_EQ(logw_->Matching({"v3 ifIndex corrections applied from NbrTable", "\"corrected\":2"}).size(), 1u);

  // The smaller interface ID gets the smaller broadcast ifIndex.
  const auto [lo_id, hi_id] = std::minmax(tr1, tr2);
  EXPECT_EQ(Of("if_index", lo_id), "7041");
  EXPECT_EQ(Of("if_index", hi_id), "7044");

  // Created: a transit interface on ifIndex 1 (its designated router, a neighbour seen
  // on it) with the interface's IPv6 address and the /127 netmask, and the
  // point-to-point one on 7060; none for 7061 whose area the device does not belong to.
  EXPECT_EQ(Count("area_id = '" + v3 + "' AND if_index = 1 AND link_type = 'transit' AND host(peer_id) = '" + DR2 +
                  "' AND host(ip_address) = '::1' AND host(mask) = 'ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe' "
                  "AND source = 'ospf'"),
            1);
  EXPECT_EQ(Count("area_id = '" + v3 + "' AND if_index = 7060 AND link_type = 'point-to-point' AND host(peer_id) = '" +
                  PP + "'"),
            1);
  EXPECT_EQ(Count("if_index = 7061"), 0);
  EXPECT_EQ(Col("SELECT count(*)::text FROM interface WHERE id = $1::uuid", orphan), "0");
  EXPECT_EQ(logw_->Matching({"bound links for areas with newly created OSPFv3 transit interfaces",
                             "\"areas_bound\":1"})
                .size(),
            1u);

  // A second pass finds everything in place: nothing moves or is created again.
  const int before = Count("true");
  discoverInterfaces(bg_, *store_, log_, *session_, ts_);
  EXPECT_EQ(Count("true"), before);
  EXPECT_EQ(Of("if_index", a), "7012");
  EXPECT_EQ(logw_->Matching({"created missing OSPFv3"}).size(), 2u) << "only the first pass created";
}

TEST_F(EnrichSnmpdTest, ISISRowsPerLevelAndBGPAddresses) {
  StartAgent("", "");
  // IS-IS: the device has a system ID and is a member of a level-1 and a level-2 area.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET system_id = '0000.0000.0077' WHERE id = $1::uuid", Args(dev_)));
  store::ProtocolInstance pi{.RoutingDomainID = domain_, .Protocol = "isis", .ProcessID = Unique("isis")};
  ASSERT_TRUE(store_->CreateProtocolInstance(bg_, pi));
  std::map<std::string, std::string> level;
  for (const char* l : {"level-1", "level-2"}) {
    store::Area a{.ProtocolInstanceID = pi.ID, .AreaID = std::string("49.0001-") + l, .AreaType = l};
    ASSERT_TRUE(store_->CreateArea(bg_, a)) << l;
    ASSERT_TRUE(store_->Exec(bg_, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                             Args(dev_, a.ID)));
    level[l] = a.ID;
  }
  // A stale IS-IS row without ifIndex, which the first upsert sweeps away.
  auto stale = store_->QueryRow(bg_,
                                "INSERT INTO interface (device_id, area_id, peer_id, peer_system_id, source) VALUES "
                                "($1::uuid, $2::uuid, '203.0.113.201', '0000.0000.0201', 'isis') RETURNING id::text",
                                Args(dev_, level["level-1"]));
  std::string stale_id;
  ASSERT_TRUE(stale && stale->Scan(stale_id));
  // A known neighbour (its router ID from the store), an unknown one (its IPv4
  // adjacency address), one that is not up, and one on a circuit without ifIndex.
  auto known = store_->QueryRow(bg_,
                                "INSERT INTO device (router_id, hostname, system_id) VALUES ('203.0.113.210', 'nb', "
                                "'0000.0000.0210') RETURNING id::text",
                                Args());
  std::string known_id;
  ASSERT_TRUE(known && known->Scan(known_id));
  devices_.push_back(known_id);

  FixtureISIS isis;
  isis.circuits = {{1, 1, "broadcast"}, {2, 7100, "ptToPt"}, {3, 0, "ptToPt"}};
  isis.adjacencies = {{1, "0000.0000.0210", 3, 3, {}},
                      {2, "0000.0000.0211", 3, 2, {"2001:db8::2", "10.1.1.2"}},
                      {2, "0000.0000.0212", 2, 3, {"10.1.1.3"}},
                      {3, "0000.0000.0213", 3, 3, {"10.1.1.4"}}};
  // BGP: a session address no interface carries that the agent reports on lo (ifIndex
  // 1, no speed), and one the agent does not know.
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, local_ip) "
                           "SELECT $1::uuid, id, '203.0.113.220'::inet, 65001, '127.0.0.1'::inet FROM autonomous_system "
                           "WHERE network_id = $2::uuid UNION ALL "
                           "SELECT $1::uuid, id, '203.0.113.221'::inet, 65001, '198.18.77.1'::inet FROM autonomous_system "
                           "WHERE network_id = $2::uuid",
                           Args(dev_, net_)));

  discoverInterfaces(bg_, *store_, log_, *session_, ts_, nullptr, nullptr, &isis);

  auto isis_rows = [&](const std::string& area, const std::string& where) {
    return Count("source = 'isis' AND area_id = '" + area + "' AND " + where);
  };
  // The known neighbour on both levels, transit; the unknown one on level 2 only.
  for (const char* l : {"level-1", "level-2"})
    EXPECT_EQ(isis_rows(level[l], "peer_system_id = '0000.0000.0210' AND host(peer_id) = '203.0.113.210' AND "
                                  "link_type = 'transit' AND if_index = 1"),
              1)
        << l;
  EXPECT_EQ(isis_rows(level["level-2"], "peer_system_id = '0000.0000.0211' AND host(peer_id) = '10.1.1.2' AND "
                                        "link_type = 'point-to-point' AND if_index = 7100"),
            1);
  EXPECT_EQ(isis_rows(level["level-1"], "peer_system_id = '0000.0000.0211'"), 0);
  EXPECT_EQ(Count("source = 'isis' AND peer_system_id IN ('0000.0000.0212', '0000.0000.0213')"), 0);
  EXPECT_EQ(Col("SELECT count(*)::text FROM interface WHERE id = $1::uuid", stale_id), "0");
  EXPECT_EQ(isis.probes, 1);

  // BGP rows: area-less, with lo's name, speed (none when the agent says 0) and MTU as
  // snmpget reads them; the address the agent does not know bare.
  auto get = [&](const std::string& oid) {
    auto out = agent_->Tool(fmt::format("snmpget -v2c -c public -Oqv -On 127.0.0.1:{} {}", agent_->Port(), oid));
    EXPECT_TRUE(out) << out.error().message();
    std::string v = out ? *out : "";
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  };
  const std::string speed = get(".1.3.6.1.2.1.31.1.1.1.15.1");
  const std::string bgp_lo = Col(
      "SELECT concat_ws('|', if_index, if_name, COALESCE(speed_mbps::text, 'none'), if_mtu) FROM interface "
      "WHERE device_id = $1::uuid AND source = 'bgp' AND host(ip_address) = '127.0.0.1' AND area_id IS NULL",
      dev_);
  EXPECT_EQ(bgp_lo, fmt::format("1|{}|{}|{}", get(".1.3.6.1.2.1.31.1.1.1.1.1"), speed == "0" ? "none" : speed,
                                get(".1.3.6.1.2.1.2.2.1.4.1")));
  EXPECT_EQ(Count("source = 'bgp' AND host(ip_address) = '198.18.77.1' AND if_index IS NULL AND area_id IS NULL"), 1);
  EXPECT_EQ(logw_->Matching({"created BGP interface rows", "\"bgp_interfaces\":2"}).size(), 1u);

  // A reader that never answers is probed once per target state.
  targetState other;
  other.target = ts_.target;
  FixtureISIS silent;
  silent.answers = false;
  discoverInterfaces(bg_, *store_, log_, *session_, other, nullptr, nullptr, &silent);
  discoverInterfaces(bg_, *store_, log_, *session_, other, nullptr, nullptr, &silent);
  EXPECT_EQ(silent.probes, 1);
  EXPECT_EQ(logw_->Matching({"IS-IS MIB not available"}).size(), 1u);
}

}  // namespace
}  // namespace lantix::snmppoller
