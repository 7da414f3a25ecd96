// The snmp-poller's IS-IS MIB reader through a real snmpd: a pass_persist agent serves
// a level-1-2 router's circuit and adjacency tables, once under the standard MIB root
// and once under the Cisco root only. What reaches the poller's records must keep each
// circuit's ifIndex and type, each adjacency's circuit, neighbour, state and levels,
// and its neighbour's addresses decoded for the flavour.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "cmd/lantix/isis_reader.h"
#include "internal/isissnmp/fixture_test_support.h"
#include "internal/isissnmp/mib.h"
#include "internal/snmp/ospf_mib.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/testutil/testutil.h"

namespace lantix::cmd {
namespace {

using namespace isissnmp::testing;
using isissnmp::isisColumnOID;
using isissnmp::isisOIDSet;

logging::Logger Quiet() { return logging::Logger(logging::Options{.level = logging::Level::kError}); }

// Circuit 1 broadcast on ifIndex 11, circuit 2 point-to-point on ifIndex 12, circuit 3
// with no ifIndex row. Adjacencies: (1,1) up on both levels to 0100.0000.0002 with an
// IPv4 and a link-local IPv6 address, (2,1) up on level 2 to 0100.0000.0003, (1,2)
// initialising on level 1 to 0100.0000.0004 with no address.
std::vector<MIBRow> Rows(const isisOIDSet& o) {
  // Joins a table OID and a column number; the callers append the row index as text, so circuit
  // 2's type row is the type column followed by ".2".
  auto col = [](const std::string& t, int n) { return isisColumnOID(t, n); };
  std::vector<MIBRow> r = {IntRow(o.SysAdminState, 1), OctetRow(o.SysID, Bytes({1, 0, 0, 0, 0, 1})),
                           IntRow(o.SysType, 3)};
  struct Circ {
    int ci, ifindex, type;
  };
  for (const Circ& c : {Circ{1, 11, 1}, Circ{2, 12, 2}, Circ{3, 0, 1}}) {
    const std::string i = "." + std::to_string(c.ci);
    // An ifindex of 0 means the row is left out, not served as 0. Circuit 3 takes this path, and
    // the test expects its IfIndex to read 0 all the same.
    if (c.ifindex) r.push_back(IntRow(col(o.CircTable, o.ColCircIfIndex) + i, c.ifindex));
    r.push_back(IntRow(col(o.CircTable, o.ColCircAdmin) + i, 1));
    r.push_back(IntRow(col(o.CircTable, o.ColCircType) + i, c.type));
    r.push_back(IntRow(col(o.CircTable, o.ColCircLevelType) + i, 3));
    r.push_back(IntRow(col(o.CircTable, o.ColCircPassive) + i, 2));
  }
  struct Adj {
    // ci and ai form the row index, and last is the final byte of the neighbour's system ID: 4
    // gives 0100.0000.0004.
    int ci, ai, state, usage, last;
  };
  for (const Adj& a : {Adj{1, 1, 3, 3, 2}, Adj{1, 2, 2, 1, 4}, Adj{2, 1, 3, 2, 3}}) {
    const std::string i = "." + std::to_string(a.ci) + "." + std::to_string(a.ai);
    r.push_back(IntRow(col(o.ISAdjTable, o.ColAdjState) + i, a.state));
    // The neighbour type gets the same number as the usage column below, which is why the test can
    // compare RawNeighType with the wanted usage. A fixture that sets them apart needs a field of
    // its own in WantAdj.
    r.push_back(IntRow(col(o.ISAdjTable, o.ColAdjNeighType) + i, a.usage));
    r.push_back(OctetRow(col(o.ISAdjTable, o.ColAdjNeighSysID) + i, Bytes({1, 0, 0, 0, 0, a.last})));
    r.push_back(IntRow(col(o.ISAdjTable, o.ColAdjUsage) + i, a.usage));
    r.push_back(IntRow(col(o.ISAdjTable, o.ColAdjHoldTimer) + i, 9));
  }
  // The Cisco draft puts the address family in front of the address.
  auto addr = [&](std::string raw, int family) {
    return o.IsCisco ? std::string(1, static_cast<char>(family)) + raw : raw;
  };
  // Column 3 holds the address itself. The index is circuit, adjacency, then a running address
  // number, so ".1.1.2" is the second address of adjacency (1,1). Nothing is added for (1,2),
  // which covers the neighbour without addresses.
  const std::string ip = col(o.ISAdjIPAddr, 3);
  r.push_back(OctetRow(ip + ".1.1.1", addr(Bytes({198, 51, 100, 2}), 1)));
  r.push_back(OctetRow(ip + ".1.1.2", addr(Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), 2)));
  r.push_back(OctetRow(ip + ".2.1.1", addr(Bytes({198, 51, 100, 6}), 1)));
  // The rows were added circuit by circuit, but an SNMP walk moves through OIDs in numeric order,
  // column by column. The comparison is by number because plain text order would put ".10" before
  // ".2".
  std::sort(r.begin(), r.end(),
            [](const MIBRow& a, const MIBRow& b) { return snmp::oidNumericCompare(a.Name, b.Name) < 0; });
  return r;
}

TEST(ISISMIBReader, CircuitsAndAdjacenciesReachThePollerRecords) {
  if (!snmp::snmptest::SnmpdAvailable() || getuid() != 0) {
    LANTIX_MISSING_PEER() << "snmpd, the net-snmp tools and root are needed";
  }
  ASSERT_TRUE(snmp::snmptest::EnterPrivateNetns());
  std::string dir = testutil::ScratchDir() + "/isis-reader-XXXXXX";
  // mkdtemp replaces the six X characters inside the string itself, so dir names the real
  // directory only from here on.
  ASSERT_TRUE(mkdtemp(dir.data()));

  struct Case {
    std::string name;
    isisOIDSet ois;
  };
  for (const Case& tc : {Case{"standard", isissnmp::stdISISOIDs()}, Case{"cisco", isissnmp::ciscoISISOIDs()}}) {
    SCOPED_TRACE(tc.name);
    const std::string file = dir + "/" + tc.name + ".txt";
    // The temporary stream is closed at the end of this statement, so the whole table is on disk
    // before the agent that serves it is started.
    std::ofstream(file) << PassPersistText(Rows(tc.ois));
    snmp::snmptest::SnmpdOptions o;
    o.Address = "198.51.100.1";
    o.ExtraConfig = {snmp::snmptest::PassPersistLine(tc.ois.Base, file)};
    auto agent = snmp::snmptest::StartSnmpd(o);
    ASSERT_TRUE(agent) << agent.error().message();

    snmp::DiscoveryConfig cfg;
    cfg.TargetIP = "198.51.100.1";
    // The port is read back from the running agent, so the agent must be up before the client
    // configuration is filled in.
    cfg.Port = (*agent)->Port();
    cfg.SNMPVersion = "v2c";
    cfg.Community = "public";
    auto sess = snmp::createDiscoveryClient(cfg.TargetIP, cfg);
    ASSERT_TRUE(sess);
    ASSERT_TRUE((*sess)->Connect(Context::Background()));
    const Context ctx = Context::Background();
    ISISMIBReader reader;
    // The calls go through the interface the poller holds, so the overrides are tested and not
    // just the class's own methods.
    snmppoller::ISISReader& r = reader;

    auto base = r.probeISISMIB(ctx, **sess, Quiet());
    ASSERT_TRUE(base) << base.error().message();
    EXPECT_EQ(*base, tc.ois.Base);

    auto circuits = r.discoverISISCircuits(ctx, **sess, *base, Quiet());
    // Stops the test on a wrong count, since the loop below indexes circuits by the wanted list's
    // positions.
    ASSERT_EQ(circuits.size(), 3u);
    struct WantCirc {
      int index, ifindex;
      std::string type;
    };
    const std::vector<WantCirc> want_circ = {{1, 11, "broadcast"}, {2, 12, "ptToPt"}, {3, 0, "broadcast"}};
    for (size_t i = 0; i < want_circ.size(); ++i) {
      EXPECT_EQ(circuits[i].Index, want_circ[i].index) << i;
      EXPECT_EQ(circuits[i].IfIndex, want_circ[i].ifindex) << i;
      EXPECT_EQ(circuits[i].Type, want_circ[i].type) << i;
    }

    auto adjs = r.discoverISISAdjacencies(ctx, **sess, *base, Quiet());
    ASSERT_EQ(adjs.size(), 3u);
    struct WantAdj {
      int circuit;
      std::string sysid;
      int state, usage;
      std::vector<std::string> ips;
    };
    // Rows are expected in index order, circuit first and then adjacency: (1,1), (1,2), (2,1). The
    // IPv4 address comes ahead of the link-local one because its address number is lower.
    const std::vector<WantAdj> want_adj = {{1, "0100.0000.0002", 3, 3, {"198.51.100.2", "fe80::2"}},
                                           {1, "0100.0000.0004", 2, 1, {}},
                                           {2, "0100.0000.0003", 3, 2, {"198.51.100.6"}}};
    for (size_t i = 0; i < want_adj.size(); ++i) {
      EXPECT_EQ(adjs[i].CircuitIndex, want_adj[i].circuit) << i;
      EXPECT_EQ(adjs[i].NeighborSysID, want_adj[i].sysid) << i;
      EXPECT_EQ(adjs[i].RawState, want_adj[i].state) << i;
      EXPECT_EQ(adjs[i].RawUsage, want_adj[i].usage) << i;
      EXPECT_EQ(adjs[i].IPAddresses, want_adj[i].ips) << i;
      EXPECT_EQ(adjs[i].RawNeighType, want_adj[i].usage) << i << ": the fixture's neighbour type";
    }
    // With both an IPv4 and a link-local IPv6 address in the list, the IPv4 one is expected.
    EXPECT_EQ(snmppoller::firstIP(adjs[0].IPAddresses), "198.51.100.2");
    (*sess)->Close();
  }
}

}  // namespace
}  // namespace lantix::cmd
