#include "internal/topology/reachable.h"

#include <gtest/gtest.h>

#include <set>

namespace lantix::topology {
namespace {

Device Dev(const std::string& rid) { return Device{.RouterID = rid}; }

Link L(const std::string& a, const std::string& b, std::string_view state, std::string_view type = kLinkPointToPoint) {
  return Link{.RouterA = a, .RouterB = b, .CostAtoB = 10, .CostBtoA = 10, .Type = std::string(type),
              .State = std::string(state), .SegmentKey = a + "-" + b};
}

// r1 - r2 up; r2 - r3 only claimed by r3 (r2 has withdrawn it: the cut); r3 - r4 up.
// Every router has a stub and an interface; r2 and r4 are ABRs with a summary each;
// r4 and 9.9.9.9 (an AS boundary router of another area) have external routes.
Topology CutArea() {
  Topology t;
  t.AreaID = "0.0.0.0";
  for (const char* r : {"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4"}) {
    t.Devices.push_back(Dev(r));
    t.StubNetworks.push_back({std::string("198.18.0.") + r[0] + "/32", r, 1});
    t.Interfaces.push_back(Interface{.RouterID = r, .IPAddress = "198.18.1.1"});
  }
  t.Links = {L("1.1.1.1", "2.2.2.2", kLinkUp), L("2.2.2.2", "3.3.3.3", kLinkDown),
             L("3.3.3.3", "4.4.4.4", kLinkUp, kLinkTransit)};
  t.InterAreaRoutes = {{"198.18.20.0/24", "2.2.2.2", 10}, {"198.18.40.0/24", "4.4.4.4", 10}};
  t.ASBREntries = {{"9.9.9.9", "2.2.2.2", 5}, {"9.9.9.9", "4.4.4.4", 5}};
  t.ExternalRoutes = {ExternalRoute{.Network = "0.0.0.0/0", .AdvRouter = "4.4.4.4"},
                      ExternalRoute{.Network = "198.18.99.0/24", .AdvRouter = "9.9.9.9"}};
  return t;
}

std::set<std::string> Routers(const Topology& t) {
  std::set<std::string> out;
  for (const auto& d : t.Devices) out.insert(d.RouterID);
  return out;
}

TEST(KeepReachable, EachSideOfACutKeepsOnlyItsOwnRouters) {
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::set<std::string> routers;
    size_t links, inter_area, asbr;
    std::vector<std::string> externals;
  };
  const Case cases[] = {
      {"near side from the collector", {"1.1.1.1"}, {"1.1.1.1", "2.2.2.2"}, 1, 1, 1, {"198.18.99.0/24"}},
      {"far side over a transit link", {"4.4.4.4"}, {"3.3.3.3", "4.4.4.4"}, 1, 1, 1, {"0.0.0.0/0", "198.18.99.0/24"}},
      // The collector's own Router-LSA is not in the database yet: its neighbour roots the walk.
      {"unknown root, neighbour root", {"7.7.7.7", "3.3.3.3"}, {"3.3.3.3", "4.4.4.4"}, 1, 1, 1,
       {"0.0.0.0/0", "198.18.99.0/24"}},
      {"roots on both sides", {"2.2.2.2", "3.3.3.3"}, {"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4"}, 3, 2, 2,
       {"0.0.0.0/0", "198.18.99.0/24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Topology t = CutArea();
    KeepReachable(t, c.roots);
    EXPECT_EQ(Routers(t), c.routers);
    EXPECT_EQ(t.Links.size(), c.links);
    for (const auto& l : t.Links) {
      EXPECT_TRUE(c.routers.contains(l.RouterA) && c.routers.contains(l.RouterB)) << l.RouterA << "-" << l.RouterB;
    }
    ASSERT_EQ(t.StubNetworks.size(), c.routers.size());
    ASSERT_EQ(t.Interfaces.size(), c.routers.size());
    for (size_t i = 0; i < t.StubNetworks.size(); ++i) {
      EXPECT_TRUE(c.routers.contains(t.StubNetworks[i].Router));
      EXPECT_TRUE(c.routers.contains(t.Interfaces[i].RouterID));
    }
    EXPECT_EQ(t.InterAreaRoutes.size(), c.inter_area);
    EXPECT_EQ(t.ASBREntries.size(), c.asbr);
    std::vector<std::string> ext;
    for (const auto& e : t.ExternalRoutes) ext.push_back(e.Network);
    EXPECT_EQ(ext, c.externals);
  }
}

TEST(KeepReachable, LeavesTheTopologyAloneWhenNoRootIsARouterOfIt) {
  for (const std::vector<std::string>& roots : {std::vector<std::string>{}, std::vector<std::string>{"7.7.7.7"}}) {
    Topology t = CutArea();
    KeepReachable(t, roots);
    EXPECT_EQ(t.Devices, CutArea().Devices);
    EXPECT_EQ(t.Links, CutArea().Links);
    EXPECT_EQ(t.ExternalRoutes, CutArea().ExternalRoutes);
  }
}

TEST(KeepReachable, AOneSidedClaimDoesNotCarryTheWalkAndOrderIsKept) {
  // r1 claims a link to r3 that r3 does not claim back: r3 stays out although a
  // link between them is listed; the kept lists keep their order.
  Topology t;
  for (const char* r : {"1.1.1.1", "2.2.2.2", "3.3.3.3", "5.5.5.5"}) t.Devices.push_back(Dev(r));
  t.Links = {L("1.1.1.1", "5.5.5.5", kLinkUp), L("1.1.1.1", "3.3.3.3", kLinkDown), L("1.1.1.1", "2.2.2.2", kLinkUp)};
  KeepReachable(t, {"1.1.1.1"});
  ASSERT_EQ(t.Devices.size(), 3u);
  EXPECT_EQ(t.Devices[0].RouterID, "1.1.1.1");
  EXPECT_EQ(t.Devices[1].RouterID, "2.2.2.2");
  EXPECT_EQ(t.Devices[2].RouterID, "5.5.5.5");
  ASSERT_EQ(t.Links.size(), 2u);
  EXPECT_EQ(t.Links[0].RouterB, "5.5.5.5");
  EXPECT_EQ(t.Links[1].RouterB, "2.2.2.2");
}

}  // namespace
}  // namespace lantix::topology
