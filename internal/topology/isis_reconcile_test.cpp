/*
 * Exercises both reconciliation passes on small hand-built topologies and checks the edited
 * objects directly. The level test covers who gets marked and who does not. The router ID tests go
 * from choosing the winner, through rewriting the records that name a renamed router, to a peer
 * whose device sits in another topology. Between them the tests call the pointer and the value
 * overloads.
 */
#include "internal/topology/isis_reconcile.h"

#include <gtest/gtest.h>

#include <vector>

namespace lantix::topology {
namespace {

// Fields not passed keep Device's defaults, so comparing a result with a fresh Dev(...) also
// notices a change to other fields that Device's equality covers.
Device Dev(std::string rid, std::string sys, std::string flags = "", std::string mgmt = "", std::string source = "",
           std::string hostname = "") {
  Device d;
  d.RouterID = std::move(rid);
  d.SystemID = std::move(sys);
  d.Flags = std::move(flags);
  d.ManagementIP = std::move(mgmt);
  d.ManagementIPSource = std::move(source);
  d.Hostname = std::move(hostname);
  return d;
}

TEST(ReconcileISISLevels, MarksSystemsOfTheBackboneAndAnotherTopology) {
  Topology l2{.AreaID = "level-2",
              .Devices = {Dev("10.0.0.1", "0000.0000.0001", "L2"), Dev("10.0.0.2", "0000.0000.0002", "L2")}};
  Topology a1{.AreaID = "level-1:49.0001",
              .Devices = {Dev("10.0.0.1", "0000.0000.0001", "L1L2"), Dev("10.0.0.3", "0000.0000.0003", "L1"),
                          Dev("10.0.0.9", "", "")}};
  Topology a2{.AreaID = "level-1:49.0002",
              .Devices = {Dev("10.0.0.3", "0000.0000.0003", "L1"), Dev("10.0.0.9", "", "")}};
  // The null entry must be skipped without disturbing the rest. System 1 is then seen at indices 0
  // and 2, and system 3 at 2 and 3.
  std::vector<Topology*> all = {&l2, nullptr, &a1, &a2};
  ReconcileISISLevels(all, "level-2");

  EXPECT_TRUE(l2.Devices[0].IsISISL1L2);
  EXPECT_TRUE(l2.Devices[0].IsABR);
  EXPECT_EQ(l2.Devices[0].Flags, "L1L2");
  // This device started as "L1L2", so only its booleans had to change.
  EXPECT_TRUE(a1.Devices[0].IsISISL1L2);
  EXPECT_FALSE(l2.Devices[1].IsISISL1L2);  // backbone only
  EXPECT_EQ(l2.Devices[1].Flags, "L2");
  EXPECT_FALSE(a1.Devices[1].IsISISL1L2);  // in two level-1 areas, not in the backbone
  EXPECT_FALSE(a2.Devices[0].IsISISL1L2);
  EXPECT_FALSE(a1.Devices[2].IsISISL1L2);  // no system ID
  EXPECT_FALSE(a2.Devices[1].IsISISL1L2);

  // With another key nothing is the backbone.
  Topology b{.AreaID = "level-2", .Devices = {Dev("10.0.0.1", "0000.0000.0001", "L2")}};
  Topology c{.AreaID = "level-1:49.0001", .Devices = {Dev("10.0.0.1", "0000.0000.0001", "L1")}};
  // The vector holds copies, so the checks below must read `pair`; b and c are never edited.
  std::vector<Topology> pair = {b, c};
  // The system does occur in two topologies, so only the unmatched key keeps it unmarked.
  ReconcileISISLevels(std::span<Topology>(pair), "level-9");
  EXPECT_FALSE(pair[0].Devices[0].IsISISL1L2);
  EXPECT_FALSE(pair[1].Devices[0].IsISISL1L2);
}

TEST(ReconcileISISRouterIDs, BestSourceWins) {
  // The expected values apply to all topologies of a case, since the devices of one system must
  // end up with the same identity.
  struct Case {
    const char* name;
    std::vector<Device> devices;  // one system, one topology each, in order
    std::string rid, mgmt, source, hostname;
  };
  const std::string s = "0000.0000.0001";
  // Source ranks by case: 1, 2, 3, so the last device wins; 0, 0, 1, where "probe" counts no more
  // than an empty source; and 0, 1, 1, where the second device wins the tie. In the third case the
  // ranked order is second, third, first, so the name search reaches "r1" last.
  const Case cases[] = {
      {"loopback over interface over router ID",
       {Dev("10.0.0.1", s, "", "10.0.0.1", "router_id", "a"), Dev("10.0.0.2", s, "", "172.16.0.1", "interface", "b"),
        Dev("10.0.0.3", s, "", "192.0.2.1", "loopback", "c")},
       "10.0.0.3", "192.0.2.1", "loopback", "c"},
      {"router ID over a source of another kind",
       {Dev("198.18.1.1", s, "", "", "", "a"), Dev("10.0.0.2", s, "", "10.0.0.2", "probe", "b"),
        Dev("10.0.0.3", s, "", "10.0.0.3", "router_id", "c")},
       "10.0.0.3", "10.0.0.3", "router_id", "c"},
      {"the first of equal rank, a missing host name taken from another",
       {Dev("198.18.1.1", s, "", "", "", "r1"), Dev("10.0.0.2", s, "", "10.0.0.2", "router_id", ""),
        Dev("10.0.0.3", s, "", "10.0.0.3", "router_id", "")},
       "10.0.0.2", "10.0.0.2", "router_id", "r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Topology> topologies;
    // With one device per topology, index 0 stays the right one even after sorting.
    for (const auto& d : c.devices) topologies.push_back(Topology{.AreaID = "t", .Devices = {d}});
    ReconcileISISRouterIDs(std::span<Topology>(topologies));
    for (const auto& t : topologies) {
      EXPECT_EQ(t.Devices[0].RouterID, c.rid);
      EXPECT_EQ(t.Devices[0].ManagementIP, c.mgmt);
      EXPECT_EQ(t.Devices[0].ManagementIPSource, c.source);
      EXPECT_EQ(t.Devices[0].Hostname, c.hostname);
    }
  }
}

TEST(ReconcileISISRouterIDs, RewritesEveryReference) {
  const std::string s1 = "0000.0000.0001", s2 = "0000.0000.0002";
  // In the backbone s1 had no TE router ID (a synthetic one); its level-1 LSP has one.
  Topology l2{
      .AreaID = "level-2",
      .Devices = {Dev("10.0.0.5", s2, "L2", "10.0.0.5", "router_id", "r2"), Dev("198.18.7.7", s1, "L2", "", "", "")},
      .Links = {{"10.0.0.5", "198.18.7.7", 5, 7, "point-to-point", "up", ""}},
      .StubNetworks = {{"10.1.0.0/16", "198.18.7.7", 1}},
      .InterAreaRoutes = {{"10.2.0.0/16", "198.18.7.7", 2}},
      .ExternalRoutes = {{"10.3.0.0/16", "198.18.7.7", 1, 3, "", 0, false}},
      .Interfaces = {{"10.0.0.5", "", "", "198.18.7.7", s1, 5, "point-to-point", 0, ""},
                     {"198.18.7.7", "", "", "10.0.0.5", s2, 7, "point-to-point", 0, ""}},
  };
  Topology l1{.AreaID = "level-1:49.0001", .Devices = {Dev("10.0.0.1", s1, "L1L2", "10.0.0.1", "loopback", "r1")}};
  std::vector<Topology*> all = {&l2, &l1};
  ReconcileISISRouterIDs(all);

  ASSERT_EQ(l2.Devices.size(), 2u);
  // The flags remain "L2", because the router ID pass leaves level marks alone even though s1 is
  // in both topologies.
  EXPECT_EQ(l2.Devices[0], Dev("10.0.0.1", s1, "L2", "10.0.0.1", "loopback", "r1"));  // sorted again
  EXPECT_EQ(l2.Devices[1].RouterID, "10.0.0.5");
  // s1 is now the smaller router ID: the link turns round with its costs.
  EXPECT_EQ(l2.Links, (std::vector<Link>{{"10.0.0.1", "10.0.0.5", 7, 5, "point-to-point", "up", ""}}));
  EXPECT_EQ(l2.StubNetworks[0].Router, "10.0.0.1");
  EXPECT_EQ(l2.InterAreaRoutes[0].AdvRouter, "10.0.0.1");
  EXPECT_EQ(l2.ExternalRoutes[0].AdvRouter, "10.0.0.1");
  // Stops the test here on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(l2.Interfaces.size(), 2u);
  // This entry was second before the call; its new router ID sorts ahead of 10.0.0.5.
  EXPECT_EQ(l2.Interfaces[0].RouterID, "10.0.0.1");
  EXPECT_EQ(l2.Interfaces[0].PeerID, "10.0.0.5");
  EXPECT_EQ(l2.Interfaces[1].RouterID, "10.0.0.5");
  EXPECT_EQ(l2.Interfaces[1].PeerID, "10.0.0.1");
  // The winner already has its own identity, so l1 comes through unchanged.
  EXPECT_EQ(l1.Devices[0], Dev("10.0.0.1", s1, "L1L2", "10.0.0.1", "loopback", "r1"));
}

TEST(ReconcileISISRouterIDs, PeerKnownOnlyElsewhere) {
  // The level-1 interface points at a system that has no device there but does have
  // an identity in the backbone.
  const std::string s1 = "0000.0000.0001", s9 = "0000.0000.0009";
  Topology l1{.AreaID = "level-1:49.0001",
              .Devices = {Dev("10.0.0.1", s1, "L1", "10.0.0.1", "loopback", "r1")},
              .Interfaces = {{"10.0.0.1", "", "", "198.18.9.9", s9, 5, "point-to-point", 0, ""}}};
  Topology l2{.AreaID = "level-2", .Devices = {Dev("10.0.0.9", s9, "L2", "10.0.0.9", "router_id", "r9")}};
  std::vector<Topology*> all = {&l1, &l2};
  ReconcileISISRouterIDs(all);
  EXPECT_EQ(l1.Interfaces[0].PeerID, "10.0.0.9");
}

}  // namespace
}  // namespace lantix::topology
