// Paths, diagnoses and routing tables over hand-built models: each case builds the
// graphs of a few areas and checks what a router would choose.
#include <gtest/gtest.h>

#include "internal/paths/paths.h"
#include "internal/paths/rib.h"

namespace lantix::paths {
namespace {

struct AreaSpec {
  std::string id, label, protocol, type, instance = "pi-1", domain = "rd-1";
  std::vector<std::string> devices;  // "ID" or "ID*" for an area border router
  std::vector<std::tuple<std::string, std::string, int>> links;  // a, b, cost (both ways)
  std::vector<std::tuple<std::string, std::string, int>> stubs;  // device, prefix, cost
};

std::unique_ptr<PerAreaData> Model(const std::vector<AreaSpec>& areas, bool hierarchy = true) {
  auto m = std::make_unique<PerAreaData>();
  std::unordered_map<std::string, store::AreaHierarchy> h;
  int link = 0;
  for (const auto& a : areas) {
    store::TopologyGraph g;
    for (std::string d : a.devices) {
      store::Device dev;
      dev.IsABR = d.ends_with("*");
      if (dev.IsABR) d.pop_back();
      dev.ID = d;
      dev.RouterID = "rid-" + d;
      dev.Hostname = d;
      g.Devices.push_back(dev);
    }
    for (const auto& [x, y, c] : a.links) {
      store::Link l;
      l.ID = a.id + "-l" + std::to_string(++link);
      l.SourceDeviceID = x;
      l.DestDeviceID = y;
      l.CostForward = l.CostReverse = c;
      l.State = "up";
      g.Links.push_back(l);
    }
    for (const auto& [d, p, c] : a.stubs) g.StubNetworks.push_back(store::StubNetwork{"", p, d, c, a.id});
    m->graphs[a.id] = std::make_shared<const store::TopologyGraph>(std::move(g));
    m->areaLabels[a.id] = a.label;
    m->areaProtocols[a.id] = a.protocol;
    m->areaTypes[a.id] = a.type;
    store::AreaHierarchy ah;
    ah.ProtocolInstanceID = a.instance;
    ah.Protocol = a.protocol;
    ah.ProcessID = "1";
    ah.RoutingDomainID = a.domain;
    ah.ASN = 65001;
    h[a.id] = ah;
  }
  finishModel(*m);
  if (hierarchy) {
    m->areaHierarchy = h;
    m->adConfig = store::ADConfig{};
  }
  return m;
}

std::vector<std::string> Devices(const std::vector<PathHop>& hops) {
  std::vector<std::string> out;
  for (const auto& h : hops) out.push_back(h.DeviceID);
  return out;
}

TEST(IntraArea, ChoosesByDistanceRankAndCostWithVariants) {
  // Three distinct equal-cost ways s -> d, and a parallel link that is no new path.
  auto m = Model({{"a1", "0.0.0.1", "ospfv2", "", "pi-1", "rd-1", {"s", "x", "y", "z", "d"},
                   {{"s", "x", 1}, {"s", "y", 1}, {"s", "z", 1}, {"x", "d", 1}, {"y", "d", 1}, {"z", "d", 1}, {"z", "d", 1}}}});
  auto p = computeIntraAreaPath(*m, "s", "d", {"a1"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TotalCost, 2);
  EXPECT_EQ(p->RouteType, "O");
  EXPECT_EQ(p->ECMPCount, 3);
  EXPECT_EQ(p->ECMPPaths.size(), 2u);
  ASSERT_EQ(p->AreaSegments.size(), 1u);
  EXPECT_EQ(p->AreaSegments[0].Cost, 2);
  EXPECT_EQ(p->Hops.front().Cost, 0);
  EXPECT_TRUE(p->Hops.front().LinkID.empty());

  // OSPFv2 (110) at cost 50 beats IS-IS (115) at cost 10, with the distance caveat.
  auto ad = Model({{"o", "0.0.0.1", "ospfv2", "", "pi-o", "rd-1", {"s", "d", "m"}, {{"s", "m", 25}, {"m", "d", 25}}},
                   {"i", "level-1:49.0001", "isis", "level-1", "pi-i", "rd-1", {"s", "d"}, {{"s", "d", 10}}}});
  auto q = computeIntraAreaPath(*ad, "s", "d", {"o", "i"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->TotalCost, 50);
  EXPECT_EQ(q->Caveat,
            "lower-AD protocol preferred (ospfv2 AD 110 over isis AD 115); a cheaper isis path exists (cost 10) but a "
            "router would not install it");
}

TEST(InterArea, BackboneLegCarriesTheInstanceBackboneThatPricedIt) {
  // x is a border router of instance A (areas a0 backbone, a1) and also sits in the
  // backbone b0 of instance B, whose ID sorts first. The backbone leg must be searched
  // and labelled in a0, the backbone of the instance of the entry area.
  auto m = Model({
      {"a1", "0.0.0.1", "ospfv2", "", "pi-a", "rd-1", {"s", "x*"}, {{"s", "x", 10}}},
      {"a0", "0.0.0.0", "ospfv2", "", "pi-a", "rd-1", {"x*", "y*"}, {{"x", "y", 20}}},
      {"a2", "0.0.0.2", "ospfv2", "", "pi-a", "rd-1", {"y*", "d"}, {{"y", "d", 30}}},
      {"0b", "0.0.0.0", "ospfv2", "", "pi-b", "rd-2", {"x*", "y*"}, {{"x", "y", 1}}},
  });
  auto p = computeAreaAwarePathAnchored(*m, "s", "d", {});
  EXPECT_EQ(p.TotalCost, 60);
  EXPECT_EQ(p.RouteType, "O IA");
  EXPECT_EQ(Devices(p.Hops), (std::vector<std::string>{"s", "x", "y", "d"}));
  ASSERT_EQ(p.Hops.size(), 4u);
  EXPECT_EQ(p.Hops[2].AreaID, "a0");
  EXPECT_EQ(p.Hops[2].Cost, 20);
  ASSERT_EQ(p.AreaSegments.size(), 3u);
  EXPECT_EQ(p.AreaSegments[1].AreaID, "a0");
  int64_t sum = 0;
  for (const auto& s : p.AreaSegments) sum += s.Cost;
  EXPECT_EQ(sum, p.TotalCost);
}

TEST(InterArea, TiedBorderRoutersGiveAlternatesAndTheSmallerIDWins) {
  auto m = Model({
      {"a1", "0.0.0.1", "ospfv2", "", "pi-a", "rd-1", {"s", "b1*", "b2*"}, {{"s", "b1", 5}, {"s", "b2", 5}}},
      {"a0", "0.0.0.0", "ospfv2", "", "pi-a", "rd-1", {"b1*", "b2*", "d"}, {{"b1", "d", 5}, {"b2", "d", 5}}},
  });
  auto p = computeAreaAwarePathAnchored(*m, "s", "d", {});
  EXPECT_EQ(p.TotalCost, 10);
  EXPECT_EQ(Devices(p.Hops), (std::vector<std::string>{"s", "b1", "d"}));
  EXPECT_EQ(p.ECMPCount, 2);
  ASSERT_EQ(p.ECMPPaths.size(), 1u);
  EXPECT_EQ(Devices(p.ECMPPaths[0]), (std::vector<std::string>{"s", "b2", "d"}));
}

TEST(NoPath, DiagnosesAsTable) {
  struct Case {
    const char* name;
    std::vector<AreaSpec> areas;
    std::vector<std::string> descriptions;  // the steps' descriptions, in order
  };
  const std::vector<Case> cases = {
      {"different routing domains",
       {{"a", "0.0.0.1", "ospfv2", "", "pi-a", "rd-1", {"s"}, {}}, {"b", "0.0.0.1", "isis", "", "pi-b", "rd-2", {"d"}, {}}},
       {"No path found", "Different routing domains — no IGP path can exist"}},
      {"same domain, no shared instance",
       {{"a", "0.0.0.1", "ospfv2", "", "pi-a", "rd-1", {"s"}, {}}, {"b", "0.0.0.1", "isis", "", "pi-b", "rd-1", {"d"}, {}}},
       {"No path found", "Source and destination share no IGP instance"}},
      {"no backbone",
       {{"a", "0.0.0.1", "ospfv2", "", "pi-1", "rd-1", {"s"}, {}}, {"b", "0.0.0.2", "ospfv2", "", "pi-1", "rd-1", {"d"}, {}}},
       {"No path found", "Intra-area: no shared areas between source and destination",
        "Inter-area: no backbone area in scope"}},
      {"border router outside the backbone",
       {{"a", "0.0.0.1", "ospfv2", "", "pi-1", "rd-1", {"s", "x*"}, {{"s", "x", 1}}},
        {"z", "0.0.0.0", "ospfv2", "", "pi-1", "rd-1", {"y"}, {}},
        {"b", "0.0.0.2", "ospfv2", "", "pi-1", "rd-1", {"d"}, {}}},
       {"No path found", "Intra-area: no shared areas between source and destination",
        "Inter-area: backbone 0.0.0.0 is in scope, checking ABR join points",
        "ABR x (is_abr=true) is NOT in backbone — cannot be entry ABR",
        "Entry ABRs: NONE found (source areas have 1 ABR-flagged device(s), but none reachable AND in backbone)"}},
      {"shared area without links",
       {{"a", "0.0.0.0", "ospfv2", "", "pi-1", "rd-1", {"s", "d"}, {}}},
       {"No path found", "Intra-area: 1 shared area(s) [0.0.0.0] but no SPF path in any of them",
        "Inter-area: backbone 0.0.0.0 is in scope, checking ABR join points",
        "Entry ABRs: [s (self, in backbone)]", "Exit ABRs: [d (self, in backbone)]",
        "Backbone topology: 2 devices, 0 links — no path between entry and exit ABRs in backbone SPF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Model(c.areas);
    auto p = computeAreaAwarePathAnchored(*m, "s", "d", {});
    EXPECT_EQ(p.TotalCost, -1);
    EXPECT_TRUE(p.Hops.empty());
    std::vector<std::string> got;
    for (size_t i = 0; i < p.Explanation.size(); ++i) {
      EXPECT_EQ(p.Explanation[i].Step, static_cast<int>(i + 1));
      got.push_back(p.Explanation[i].Description);
    }
    EXPECT_EQ(got, c.descriptions);
  }
}

TEST(Model, MemoIsPerAreaAndRootAndResets) {
  auto m = Model({{"a", "0.0.0.0", "ospfv2", "", "pi-1", "rd-1", {"s", "d"}, {{"s", "d", 3}}}});
  auto t1 = m->dijkstraFull("a", "s");
  ASSERT_TRUE(t1);
  EXPECT_EQ(m->dijkstraFull("a", "s"), t1);
  EXPECT_EQ(t1->Dist("d"), 3);
  EXPECT_EQ(m->distancesTo("a", "d")->Dist("s"), 3);
  auto copy = m->Clone();
  EXPECT_EQ(copy->memoSize(), 0u);
  EXPECT_EQ(copy->graphs.at("a"), m->graphs.at("a")) << "a clone shares the graphs";
  m->resetSPFMemo();
  EXPECT_NE(m->dijkstraFull("a", "s"), t1);
  EXPECT_EQ(m->dijkstraFull("unknown", "s"), nullptr);
}

TEST(RIB, OSPFv3RoutesUseTheirOwnDistance) {
  // One prefix from an OSPFv3 area (cost 20) and from an IS-IS level-1 area (cost 30):
  // with routing.ad.ospfv3 = 120 the IS-IS route (115) is installed; with 100 the OSPFv3 one.
  auto m = Model({{"v3", "0.0.0.0", "ospfv3", "", "pi-3", "rd-1", {"s", "n"}, {{"s", "n", 10}}, {{"n", "2001:db8::/64", 10}}},
                  {"is", "level-1:49.0001", "isis", "level-1", "pi-i", "rd-1", {"s", "n"}, {{"s", "n", 20}},
                   {{"n", "2001:db8::/64", 10}}}});
  for (auto [ad3, want] : std::vector<std::pair<int, std::string>>{{120, "I L1"}, {100, "O"}}) {
    store::ADConfig ad;
    ad.OSPFv3 = ad3;
    auto routes = computeRIBFromModel(Context::Background(), nullptr, *m, "s", ad, {}, {}, {}, nullptr, Time{}, nullptr);
    ASSERT_TRUE(routes);
    ASSERT_EQ(routes->size(), 1u);
    EXPECT_EQ((*routes)[0].Type, want) << "ospfv3 distance " << ad3 << " metric " << (*routes)[0].Metric << " via "
                                       << (*routes)[0].ViaArea;
  }
}

TEST(RIB, EqualDistanceInTwoAreasResolvesToTheLowerAreaID) {
  // s reaches the ASBR e at cost 2 in both areas, through x in "a1" and through y in
  // "a2": the external route's next hop comes from the lower area ID, every time.
  auto m = Model({{"a2", "0.0.0.2", "ospfv2", "", "pi-1", "rd-1", {"s", "y", "e"}, {{"s", "y", 1}, {"y", "e", 1}}},
                  {"a1", "0.0.0.1", "ospfv2", "", "pi-1", "rd-1", {"s", "x", "e"}, {{"s", "x", 1}, {"x", "e", 1}}}});
  store::ExternalRoute x;
  x.Network = "192.0.2.0/24";
  x.DeviceID = "e";
  x.AdvRouter = m->routerIDMap.at("e");
  x.MetricType = 1;
  x.Metric = 5;
  x.AreaID = "a2";
  for (int i = 0; i < 3; ++i) {
    auto routes = computeRIBFromModel(Context::Background(), nullptr, *m, "s", store::ADConfig{}, {}, {x}, {}, nullptr,
                                      Time{}, nullptr);
    ASSERT_TRUE(routes);
    const RIBRoute* r = nullptr;
    for (const auto& rr : *routes)
      if (rr.Prefix == "192.0.2.0/24") r = &rr;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Type, "E1");
    EXPECT_EQ(r->Metric, 7);
    ASSERT_TRUE(r->NextHops);
    EXPECT_EQ(*r->NextHops, std::vector<std::string>{m->routerIDMap.at("x")});
  }
}

}  // namespace
}  // namespace lantix::paths
