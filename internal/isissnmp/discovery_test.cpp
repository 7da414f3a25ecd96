/*
 * Checks discovery and its decoding helpers against an in-memory MIB agent, so no router or socket
 * is needed. Router() fills one agent with a complete set of rows, and tests that need an agent
 * start from a fresh one. They then override single rows, which works because Add replaces a row
 * of the same name, or make chosen GETs and walks time out, and compare the result with the
 * numbers set here. The helpers for SPF counters, router IDs, addresses and area keys are also
 * called directly with small literal inputs.
 */
#include "internal/isissnmp/discovery.h"

#include <gtest/gtest.h>

#include "internal/isis/pdu.h"
#include "internal/isissnmp/fixture_test_support.h"
#include "internal/snmp/bulkwalk.h"

namespace lantix::isissnmp {
namespace {

using testing::Bytes;
using testing::FixtureClient;
using testing::SysIDArcs;
namespace ber = snmp::client::ber;

const isisOIDSet kStd = stdISISOIDs();
std::string Col(const std::string& table, int n) { return isisColumnOID(table, n); }

// A level-1-2 router 0100.0000.0001 in 49.0001 with two circuits (1 broadcast, 2 p2p)
// and three adjacencies, rows deliberately out of order.
FixtureClient Router(const isisOIDSet& o = kStd) {
  FixtureClient f;
  // Six raw bytes, two hex digits each in the text form, so 1,0,0,0,0,1 must read back as
  // 0100.0000.0001.
  f.Add(o.SysID, Bytes({1, 0, 0, 0, 0, 1}));
  f.Int(o.SysType, 3);
  f.Int(o.SysAdminState, 1);
  // The area address is carried by the index, not by the value: .3.73.0.1 is a length of 3
  // followed by the bytes 0x49, 0 and 1, which gives 49.0001.
  f.Add(Col(o.ManAreaAddr, 2) + ".3.73.0.1", int64_t{1}, ber::kInteger);
  // The circuit number is also its type value and sets ifIndex to 10 + ci, so circuit 1 has to
  // come back as broadcast with ifIndex 11, and values landing on the wrong circuit would show.
  for (int ci : {2, 1}) {
    f.Int(Col(o.CircTable, o.ColCircIfIndex) + "." + std::to_string(ci), 10 + ci);
    f.Int(Col(o.CircTable, o.ColCircType) + "." + std::to_string(ci), ci);
    f.Int(Col(o.CircTable, o.ColCircLevelType) + "." + std::to_string(ci), 3);
    f.Int(Col(o.CircTable, o.ColCircAdmin) + "." + std::to_string(ci), 1);
    // An SNMP truth value: 2 means false, so both circuits are expected not to be passive.
    f.Int(Col(o.CircTable, o.ColCircPassive) + "." + std::to_string(ci), 2);
  }
  // The index is circuit, then level. Circuit 1 gets 10 in column 2 and 20 in column 3 for level
  // 2, and must end up with 20 there.
  f.Int(Col(o.CircLevelTable, 2) + ".1.2", 10);
  f.Int(Col(o.CircLevelTable, 3) + ".1.2", 20);  // wide wins
  f.Int(Col(o.CircLevelTable, 2) + ".1.1", 10);
  f.Int(Col(o.CircLevelTable, 3) + ".1.1", 0);  // wide 0: default stays
  f.Int(Col(o.CircLevelTable, 9) + ".1.1", 3);
  f.Int(Col(o.CircLevelTable, 8) + ".1.1", 4);
  f.Int(Col(o.CircLevelTable, 2) + ".9.1", 77);  // no such circuit
  struct Adj {
    int ci, ai, state, type, usage;
    std::vector<int> sysid;
  };
  // State 3 is up, so only adjacency 1.2 is not. The last byte of each system ID differs, which
  // ties every row to its neighbour.
  for (const Adj& a : {Adj{2, 1, 3, 2, 2, {1, 0, 0, 0, 0, 3}}, Adj{1, 2, 1, 1, 1, {1, 0, 0, 0, 0, 4}},
                       Adj{1, 1, 3, 3, 3, {1, 0, 0, 0, 0, 2}}}) {
    std::string idx = fmt::format(".{}.{}", a.ci, a.ai);
    f.Int(Col(o.ISAdjTable, o.ColAdjState) + idx, a.state);
    f.Int(Col(o.ISAdjTable, o.ColAdjNeighType) + idx, a.type);
    f.Int(Col(o.ISAdjTable, o.ColAdjUsage) + idx, a.usage);
    f.Int(Col(o.ISAdjTable, o.ColAdjHoldTimer) + idx, 9);
    std::string id;
    for (int b : a.sysid) id.push_back(static_cast<char>(b));
    f.Add(Col(o.ISAdjTable, o.ColAdjNeighSysID) + idx, id);
  }
  // The index is circuit, adjacency, then address number. The value's length tells the families
  // apart: 4 bytes are IPv4, 16 are IPv6.
  f.Add(Col(o.ISAdjIPAddr, 3) + ".1.1.1", Bytes({198, 51, 100, 2}));
  f.Add(Col(o.ISAdjIPAddr, 3) + ".1.1.2", Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  f.Add(Col(o.ISAdjIPAddr, 3) + ".7.7.1", Bytes({198, 51, 100, 99}));  // unknown adjacency
  // Here the area address is in the value, unlike the router's own area address above.
  f.Add(Col(o.ISAdjAreaAddr, 2) + ".1.1.1", Bytes({0x49, 0, 1}));
  // frr's router table: a length arc before the system ID
  f.Add(Col(o.RouterTable, 3) + ".6." + SysIDArcs("0100.0000.0002") + ".1", std::string("r2-old"));
  // The last arc is the level. The level-2 name has to replace r2-old from level 1, with the
  // blanks around it trimmed.
  f.Add(Col(o.RouterTable, 3) + ".6." + SysIDArcs("0100.0000.0002") + ".2", std::string("  r2 "));
  // A name of blanks alone must give no hostname entry.
  f.Add(Col(o.RouterTable, 3) + ".6." + SysIDArcs("0100.0000.0003") + ".2", std::string("   "));
  f.Add(Col(o.RouterTable, 3) + ".6." + SysIDArcs("0100.0000.0001") + ".2", std::string("r1"));
  // A router ID of 0 means none, so this neighbour must stay out of TERouterIDs.
  f.Add(Col(o.RouterTable, 4) + ".6." + SysIDArcs("0100.0000.0002") + ".2", uint64_t{0}, ber::kGauge32);
  f.Add(Col(o.RouterTable, 4) + ".6." + SysIDArcs("0100.0000.0003") + ".2", uint64_t{0xCB007103}, ber::kGauge32);
  f.Add(isisSpfRunsOID(o) + ".1", uint64_t{5}, ber::kCounter32);
  f.Add(isisSpfRunsOID(o) + ".2", uint64_t{7}, ber::kCounter32);
  return f;
}

TEST(ISISDiscovery, ReadsTheWholeRouter) {
  auto f = Router();
  auto r = DiscoverISIS(Context::Background(), f, kStd, snmp::DiscardLogger());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->SystemID, "0100.0000.0001");
  EXPECT_EQ(r->ISType, 3);
  EXPECT_EQ(r->AreaAddresses, std::vector<std::string>{"49.0001"});
  // Still two: the metric row for circuit 9 must not create a circuit.
  ASSERT_EQ(r->Circuits.size(), 2u);
  EXPECT_EQ(r->Circuits[0].Index, 1);
  EXPECT_EQ(r->Circuits[0].Type, "broadcast");
  EXPECT_EQ(r->Circuits[1].Type, "p2p");
  EXPECT_EQ(r->Circuits[0].IfIndex, 11);
  EXPECT_EQ(r->Circuits[0].LevelType, "level-1-2");
  EXPECT_FALSE(r->Circuits[0].Passive);
  EXPECT_EQ(r->Circuits[0].Metrics, (std::map<int, uint32_t>{{1, 10}, {2, 20}}));
  EXPECT_EQ(r->Circuits[0].HelloTimers, (std::map<int, int>{{1, 3}}));
  EXPECT_EQ(r->Circuits[0].HelloMult, (std::map<int, int>{{1, 4}}));
  EXPECT_TRUE(r->Circuits[1].Metrics.empty());
  ASSERT_EQ(r->Adjacencies.size(), 3u);
  std::vector<std::pair<int, int>> order;
  for (const auto& a : r->Adjacencies) order.push_back({a.CircuitIndex, a.AdjIndex});
  EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 1}}));
  const auto& a = r->Adjacencies[0];
  EXPECT_EQ(a.NeighborSysID, "0100.0000.0002");
  EXPECT_EQ(a.State, "up");
  EXPECT_EQ(a.NeighborType, "L1L2");
  EXPECT_EQ(a.Usage, "level-1-2");
  // The address filed under adjacency 7.7 is dropped and does not appear here.
  EXPECT_EQ(a.IPAddresses, (std::vector<std::string>{"198.51.100.2", "fe80::2"}));
  EXPECT_EQ(a.AreaAddresses, std::vector<std::string>{"49.0001"});
  EXPECT_EQ(a.HoldTimer, 9);
  EXPECT_EQ(r->Hostnames, (std::map<std::string, std::string>{{"0100.0000.0001", "r1"}, {"0100.0000.0002", "r2"}}));
  EXPECT_EQ(r->TERouterIDs, (std::map<std::string, std::string>{{"0100.0000.0003", "203.0.113.3"}}));
  EXPECT_EQ(r->SPFRuns, (std::map<int, int64_t>{{1, 5}, {2, 7}}));
  EXPECT_EQ(r->ManagementIP, "");
}

TEST(ISISDiscovery, ScalarFailures) {
  struct Case {
    const char* name;
    std::function<void(FixtureClient&)> mod;
    std::string err;  // empty: succeeds
  };
  // An absent admin state does not stop discovery, whereas a value of 2 does. A system ID of the
  // wrong length is reported like a missing one.
  for (const auto& c : std::vector<Case>{
           {"five-byte system ID", [](FixtureClient& f) { f.Add(kStd.SysID, Bytes({1, 2, 3, 4, 5})); },
            "router does not support ISIS-MIB (no isisSysID)"},
           {"admin off", [](FixtureClient& f) { f.Int(kStd.SysAdminState, 2); }, "IS-IS admin state is off (state=2)"},
           {"admin noSuchInstance",
            [](FixtureClient& f) { f.Add(kStd.SysAdminState, {}, ber::kNoSuchInstance); }, ""},
           {"GET fails", [](FixtureClient& f) { f.timeout_gets.insert(kStd.SysID); },
            "get IS-IS scalars: request timed out"},
       }) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's change cannot reach the next.
    auto f = Router();
    c.mod(f);
    auto r = DiscoverISIS(Context::Background(), f, kStd, snmp::DiscardLogger());
    if (c.err.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(ISISDiscovery, AreaAddressesCappedAtThreeAndCutWalksKeepRows) {
  auto f = Router();
  // Adds 49.0002 to 49.0004, four addresses in all; the first three in OID order are kept.
  for (int i = 2; i <= 4; ++i) f.Add(Col(kStd.ManAreaAddr, 2) + fmt::format(".3.73.0.{}", i), int64_t{1}, ber::kInteger);
  // The fixture delivers the rows first and fails afterwards, like a walk cut short.
  f.fail_walks.insert(Col(kStd.ISAdjIPAddr, 3));
  auto r = DiscoverISIS(Context::Background(), f, kStd, snmp::DiscardLogger());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AreaAddresses, (std::vector<std::string>{"49.0001", "49.0002", "49.0003"}));
  EXPECT_EQ(r->Adjacencies[0].IPAddresses.size(), 2u);  // rows before the failure stay
}

TEST(ISISDiscovery, CiscoFlavourAddresses) {
  auto o = ciscoISISOIDs();
  auto f = Router(o);
  // Replaces the plain four-byte row with the five-byte form, a leading 1 before the address.
  f.Add(Col(o.ISAdjIPAddr, 3) + ".1.1.1", Bytes({1, 10, 0, 0, 1}));
  auto r = DiscoverISIS(Context::Background(), f, o, snmp::DiscardLogger());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Adjacencies[0].IPAddresses[0], "10.0.0.1");
  EXPECT_EQ(r->Circuits[0].Type, "broadcast");  // read from the shifted column
  // Without the Cisco flag five bytes are not an address, while the plain four-byte form is
  // accepted with either flag.
  EXPECT_EQ(decodeISISInetAddress(Bytes({1, 10, 0, 0, 1}), false), "");
  EXPECT_EQ(decodeISISInetAddress(Bytes({10, 0, 0, 1}), true), "10.0.0.1");
  EXPECT_EQ(decodeISISInetAddress(Bytes({10, 0, 0, 1}), false), "10.0.0.1");
  // Twenty bytes are an IPv6 address plus a four-byte zone index; the zone, 7 here, is left out of
  // the text.
  std::string v6(20, '\0');
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1, v6[19] = 7;
  EXPECT_EQ(decodeISISInetAddress(v6, false), "2001:db8::1");
  EXPECT_EQ(decodeISISInetAddress(Bytes({1, 2, 3}), false), "");
}

TEST(ISISDiscovery, SpfRunChangeDecision) {
  using M = std::map<int, int64_t>;
  struct Case {
    M prev, cur;
    bool changed;
  };
  // A level that disappears counts as changed, and so does a counter that falls, as after a
  // restart. A level that newly appears at 0 does not, unless there was no previous reading at
  // all.
  for (const auto& c : std::vector<Case>{
           {{{1, 5}, {2, 7}}, {{1, 5}, {2, 7}}, false},
           {{{1, 5}, {2, 7}}, {{1, 5}}, true},
           {{{1, 0}}, {{1, 0}, {2, 0}}, false},
           {{}, {{1, 0}}, true},
           {{{1, 3}}, {{1, 0}}, true},
           {{{1, 5}}, {}, true},
           {{{1, 5}}, {{1, 6}}, true},
       }) {
    EXPECT_EQ(spfRunsChanged(c.prev, c.cur), c.changed);
  }
  auto f = Router();
  auto one = isisCheckSpfRuns(Context::Background(), f, kStd, {{2, 7}}, 2);
  EXPECT_FALSE(one.changed);
  EXPECT_EQ(one.current, (M{{2, 7}}));
  EXPECT_EQ(f.gets, 1);  // one level: one GET of its instance, no walk
  EXPECT_TRUE(f.walked.empty());
  EXPECT_EQ(isisCheckSpfRuns(Context::Background(), f, kStd, {}, 0).current, (M{{1, 5}, {2, 7}}));
  f.fail_walks.insert(isisSpfRunsOID(kStd));
  // The fixture serves rows before it fails a walk, so they must go too for nothing to be read.
  f.rows.clear();
  EXPECT_TRUE(isisCheckSpfRuns(Context::Background(), f, kStd, {{1, 5}}, 0).changed);
}

TEST(ISISDiscovery, RouterIDsAndAddresses) {
  std::map<std::string, std::string> te = {{"1921.6800.1001", "203.0.113.9"}};
  // Without a TE router ID or fallback, the last four bytes of the system ID form the address: 68
  // 00 10 01 gives 104.0.16.1. A fallback beats that, and a TE entry beats both.
  EXPECT_EQ(resolveISISRouterID("1921.6800.1001", {}, ""), "104.0.16.1");
  EXPECT_EQ(resolveISISRouterID("1921.6800.1001", {}, "198.51.100.1"), "198.51.100.1");
  EXPECT_EQ(resolveISISRouterID("1921.6800.1001", te, "198.51.100.1"), "203.0.113.9");
  EXPECT_EQ(resolveISISRouterID("bogus", {}, ""), "bogus");
  EXPECT_EQ(resolveISISRouterID("", {}, ""), "");
  // IPv4 is preferred even when an IPv6 address comes first; empty entries are skipped.
  EXPECT_EQ(firstIP({"", "fe80::1", "10.0.0.1"}), "10.0.0.1");
  EXPECT_EQ(firstIP({"fe80::1"}), "fe80::1");
  EXPECT_EQ(firstIP({}), "");
}

isis::LSP RouterLSP(uint8_t last, uint8_t pseudo, std::vector<std::vector<uint8_t>> areas) {
  isis::LSP l;
  l.Level = 1;
  l.LSPID.SystemID.Bytes = {1, 0, 0, 0, 0, last};
  l.LSPID.PseudonodeID = pseudo;
  l.SeqNumber = 1;
  l.RemainingLifetime = 1200;
  isis::TLV t;
  t.Type = 1;
  for (const auto& a : areas) {
    // Each area is preceded by its length, so {0x49, 0, 1} becomes 3, 0x49, 0, 1.
    t.Value.push_back(static_cast<uint8_t>(a.size()));
    t.Value.insert(t.Value.end(), a.begin(), a.end());
  }
  // One byte wide, so the areas and their length bytes together must stay within 255.
  t.Length = static_cast<uint8_t>(t.Value.size());
  l.TLVs.push_back(t);
  return l;
}

TEST(ISISDiscovery, LevelOneAreaKeyOfAnLSDB) {
  EXPECT_EQ(l1AreaKeyFromLSDB(nullptr), "level-1");
  auto db = isis::NewLSDB(logging::Logger(logging::Options{.level = logging::Level::kError}));
  // Its area 39.0001 sorts below the others, so it would also win the final check if it were read.
  db->Install(RouterLSP(1, 1, {{0x39, 0, 1}}));  // a pseudonode: not read
  EXPECT_EQ(l1AreaKeyFromLSDB(db.get()), "level-1");
  // The larger area comes first, which shows that the smallest is chosen rather than the first.
  db->Install(RouterLSP(2, 0, {{0x49, 0, 2}, {0x49, 0, 1}}));
  EXPECT_EQ(l1AreaKeyFromLSDB(db.get()), "level-1:49.0001");
}

}  // namespace
}  // namespace lantix::isissnmp
