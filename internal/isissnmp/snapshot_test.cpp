/*
 * Checks the snapshot builder and the event wrapper on hand-made discovery results, with no device
 * involved. Each test starts from Base, which supplies the polled router and two circuits, then
 * adds its own adjacencies through Adj and picks topologies out of the returned map. Expected
 * router IDs depend on which sources a test fills in: TE router IDs, addresses or just the system
 * ID.
 */
#include <gtest/gtest.h>

#include "internal/isissnmp/discovery.h"

namespace lantix::isissnmp {
namespace {

// ci picks the circuit by its Index; a value with no match in Base, such as 9, gives an adjacency
// without a circuit record. state, type and usage are the raw integers that BuildISISSnapshot
// tests.
ISISAdjacency Adj(int ci, int ai, std::string sysid, int state, int type, int usage, std::vector<std::string> ips = {}) {
  ISISAdjacency a;
  a.CircuitIndex = ci, a.AdjIndex = ai, a.NeighborSysID = std::move(sysid), a.RawState = state;
  a.RawNeighType = type, a.RawUsage = usage, a.IPAddresses = std::move(ips);
  return a;
}

ISISDiscoveryResult Base(int is_type) {
  ISISDiscoveryResult r;
  r.SystemID = "0100.0000.0001";
  r.ISType = is_type;
  // Listed in descending order, so a key of level-1:49.0001 shows that the smallest address was
  // chosen, not the first.
  r.AreaAddresses = {"49.0002", "49.0001"};
  r.ManagementIP = "198.51.100.1";
  ISISCircuit c1;
  // Metric 20 at level 1 and 0 at level 2 cover both a cost that is taken over and the default;
  // the second circuit has no metrics at all.
  c1.Index = 1, c1.RawType = 1, c1.IfIndex = 11, c1.Metrics = {{1, 20}, {2, 0}};
  ISISCircuit c2;
  c2.Index = 2, c2.RawType = 2, c2.IfIndex = 12;
  r.Circuits = {c1, c2};
  return r;
}

TEST(ISISSnapshot, LevelOneTwoRouterGivesBothLevels) {
  auto r = Base(3);
  r.Adjacencies = {Adj(1, 1, "0100.0000.0002", 3, 3, 3)};
  r.Hostnames = {{"0100.0000.0002", "r2"}};
  auto m = BuildISISSnapshot(r);
  ASSERT_EQ(m.size(), 2u);
  for (const char* key : {"level-2", "level-1:49.0001"}) {
    SCOPED_TRACE(key);
    // Must come before m[key], which would insert an empty topology for a missing key.
    ASSERT_TRUE(m.contains(key));
    const auto& t = m[key];
    EXPECT_EQ(t.AreaID, key);
    ASSERT_EQ(t.Devices.size(), 2u);
    for (const auto& d : t.Devices) {
      EXPECT_EQ(d.Flags, "L1L2");
      EXPECT_TRUE(d.IsABR && d.IsISISL1L2);
    }
    EXPECT_EQ(t.Devices[0].RouterID, "198.51.100.1");  // management address before the synthetic ID
    EXPECT_EQ(t.Devices[1].RouterID, "0.0.0.2");
    EXPECT_EQ(t.Devices[1].Hostname, "r2");
    ASSERT_EQ(t.Links.size(), 1u);
    ASSERT_EQ(t.Interfaces.size(), 1u);
    EXPECT_EQ(t.Links[0].Type, "transit");
    EXPECT_EQ(t.Links[0].State, "up");
    EXPECT_EQ(t.Interfaces[0].IfIndex, 11);
    EXPECT_EQ(t.Interfaces[0].PeerSystemID, "0100.0000.0002");
    EXPECT_EQ(t.AreaAddresses.at("0100.0000.0001"), r.AreaAddresses);
    EXPECT_TRUE(t.StubNetworks.empty());
  }
  EXPECT_EQ(m["level-1:49.0001"].Links[0].CostAtoB, 20u);
  EXPECT_EQ(m["level-2"].Links[0].CostAtoB, 10u);  // metric 0 gives the default
}

TEST(ISISSnapshot, LevelAssignmentAndSkips) {
  auto r = Base(2);
  r.AreaAddresses.clear();
  // In order: type 2 puts the first at level 2; type 4 gives no level; state 2 is dropped; no
  // system ID and no address leaves nothing to resolve, so the fourth is counted but not shown;
  // the fifth is named by its IPv4 address; the last has no circuit.
  r.Adjacencies = {Adj(1, 1, "0100.0000.0002", 3, 2, 0), Adj(1, 2, "0100.0000.0003", 3, 4, 0),
                   Adj(2, 1, "0100.0000.0004", 2, 1, 1), Adj(2, 2, "", 3, 1, 1),
                   Adj(2, 3, "", 3, 1, 1, {"fe80::5", "198.51.100.5"}), Adj(9, 1, "0100.0000.0006", 3, 1, 1)};
  auto m = BuildISISSnapshot(r);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["level-2"].Devices.size(), 2u);
  const auto& l1 = m["level-1"];  // no area address: the bare key
  EXPECT_TRUE(l1.AreaAddresses.empty());
  ASSERT_EQ(l1.Devices.size(), 3u);
  EXPECT_EQ(l1.Devices[0].Links, 3);  // the skipped adjacency counts for the polled router
  EXPECT_EQ(l1.Devices[1].RouterID, "198.51.100.5");
  EXPECT_EQ(l1.Devices[1].SystemID, "");
  EXPECT_EQ(l1.Links[1].Type, "point-to-point");  // no circuit record
  EXPECT_EQ(l1.Interfaces[1].IfIndex, 0);
  EXPECT_EQ(l1.Links[1].CostAtoB, 10u);

  auto down = Base(1);
  down.Adjacencies = {Adj(1, 1, "0100.0000.0002", 2, 1, 1), Adj(1, 2, "0100.0000.0003", 1, 1, 1)};
  EXPECT_TRUE(BuildISISSnapshot(down).empty());
}

TEST(ISISSnapshot, ParallelAdjacenciesGiveOneLink) {
  auto r = Base(1);
  r.TERouterIDs = {{"0100.0000.0002", "203.0.113.2"}};
  r.Adjacencies = {Adj(1, 1, "0100.0000.0002", 3, 1, 1, {"198.51.100.2"}), Adj(2, 1, "0100.0000.0002", 3, 1, 1)};
  auto m = BuildISISSnapshot(r);
  const auto& t = m["level-1:49.0001"];
  ASSERT_EQ(t.Links.size(), 1u);
  EXPECT_EQ(t.Links[0].CostAtoB, 20u);
  EXPECT_EQ(t.Links[0].Type, "transit");
  EXPECT_EQ(t.Links[0].RouterB, "203.0.113.2");  // TE router ID before the address
  EXPECT_EQ(t.Devices[0].Links, 2);
  EXPECT_EQ(t.Devices[1].Links, 1);

  // A neighbour that resolves to this router itself (its own system ID seen on two
  // looped circuits) adds no device and one link, however often it appears.
  r.Adjacencies.push_back(Adj(1, 2, r.SystemID, 3, 1, 1, {r.ManagementIP}));
  r.Adjacencies.push_back(Adj(2, 2, r.SystemID, 3, 1, 1, {r.ManagementIP}));
  // The assignment replaces the map's topologies, so the reference t must not be used after this
  // point.
  m = BuildISISSnapshot(r);
  const auto& looped = m["level-1:49.0001"];
  ASSERT_EQ(looped.Devices.size(), 2u);
  ASSERT_EQ(looped.Links.size(), 2u);
  EXPECT_EQ(looped.Links[1].RouterA, "198.51.100.1");
  EXPECT_EQ(looped.Links[1].RouterB, "198.51.100.1");
  EXPECT_EQ(looped.Interfaces.size(), 2u);
}

TEST(ISISSnapshot, EventCarriesTheConfiguration) {
  auto r = Base(1);
  r.Adjacencies = {Adj(1, 1, "0100.0000.0002", 3, 1, 1)};
  // Copies the topology out, since the temporary map is gone at the end of the statement.
  auto t = BuildISISSnapshot(r).begin()->second;
  snmp::DiscoveryConfig cfg;
  cfg.CollectorID = "c1", cfg.ConfigVersion = 4, cfg.Network = "lab", cfg.ASN = 4200000001, cfg.Domain = "d";
  cfg.Protocol = "isis", cfg.ProcessID = "7";
  auto now = Time(std::chrono::seconds(1700000000));
  auto ev = ISISSnapshotToEvent(t, cfg, now);
  EXPECT_EQ(ev.Type, "topology.snapshot");
  EXPECT_EQ(ev.Timestamp, now);
  EXPECT_EQ(ev.CollectorID, "c1");
  EXPECT_EQ(ev.CollectorConfigVersion, 4);
  EXPECT_EQ(ev.ASN, 4200000001u);
  EXPECT_EQ(ev.AddressFamily, "");
  EXPECT_EQ(ev.AreaID, "level-1:49.0001");
  // ASSERT stops the test here, so the next line does not dereference an unset value.
  ASSERT_TRUE(ev.Devices);
  EXPECT_EQ(ev.Devices->size(), 2u);
}

}  // namespace
}  // namespace lantix::isissnmp
