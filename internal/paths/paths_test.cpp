// Paths, diagnoses and routing tables over hand-built models: each case builds the
// graphs of a few areas and checks what a router would choose.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <random>

#include "internal/paths/chain.h"
#include "internal/paths/paths_test_support.h"
#include "internal/paths/coverage.h"
#include "internal/paths/enrich.h"
#include "internal/paths/explain.h"
#include "internal/paths/paths.h"
#include "internal/paths/prefix.h"
#include "internal/paths/request.h"
#include "internal/paths/rib.h"
#include "internal/store/postgres/store.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::paths {
namespace {

using pathtest::AreaPlan;
using pathtest::Devices;
using pathtest::Model;

// The first half checks ties within one area, the second the choice between two areas that both
// hold source and destination. The link costs are kept small enough that each expected total can
// be added up by hand.
TEST(IntraArea, ChoosesByDistanceRankAndCostWithVariants) {
  // Three distinct equal-cost ways s -> d, and a parallel link that is no new path.
  auto m = Model({{"a1", "0.0.0.1", "ospfv2", "", "pi-1", "rd-1", {"s", "x", "y", "z", "d"},
                   {{"s", "x", 1}, {"s", "y", 1}, {"s", "z", 1}, {"x", "d", 1}, {"y", "d", 1}, {"z", "d", 1}, {"z", "d", 1}}}});
  // Each way costs 1 + 1 = 2, through x, y or z. Counting links, the doubled z-d link would give
  // four ways, but a path is identified by its device sequence, so the count stays at 3. Hops
  // holds the primary and ECMPPaths only the other two.
  auto p = computeIntraAreaPath(*m, "s", "d", {"a1"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TotalCost, 2);
  EXPECT_EQ(p->RouteType, "O");
  EXPECT_EQ(p->ECMPCount, 3);
  EXPECT_EQ(p->ECMPPaths.size(), 2u);
  ASSERT_EQ(p->AreaSegments.size(), 1u);
  EXPECT_EQ(p->AreaSegments[0].Cost, 2);
  // A hop's cost and link describe how that hop was entered. The source is entered over nothing,
  // so its cost is 0 and its link ID is empty.
  EXPECT_EQ(p->Hops.front().Cost, 0);
  EXPECT_TRUE(p->Hops.front().LinkID.empty());

  // OSPFv2 (110) at cost 50 beats IS-IS (115) at cost 10, with the distance caveat.
  auto ad = Model({{"o", "0.0.0.1", "ospfv2", "", "pi-o", "rd-1", {"s", "d", "m"}, {{"s", "m", 25}, {"m", "d", 25}}},
                   {"i", "level-1:49.0001", "isis", "level-1", "pi-i", "rd-1", {"s", "d"}, {{"s", "d", 10}}}});
  // Metrics of different protocols cannot be compared, so distance decides before cost: 110 beats
  // 115 although 25 + 25 = 50 is five times the IS-IS cost of 10. Cost only chooses among areas
  // whose distance and type rank are equal.
  auto q = computeIntraAreaPath(*ad, "s", "d", {"o", "i"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->TotalCost, 50);
  // The text is compared whole and names both distances, so a change to the default distances
  // breaks this check as well as the selection.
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
  // The legs add up to 10 + 20 + 30 = 60. Had the other instance's backbone priced the middle leg
  // at 1, the total would be 41, so the total alone already shows which backbone was searched.
  auto p = computeAreaAwarePathAnchored(*m, "s", "d", {});
  EXPECT_EQ(p.TotalCost, 60);
  EXPECT_EQ(p.RouteType, "O IA");
  EXPECT_EQ(Devices(p.Hops), (std::vector<std::string>{"s", "x", "y", "d"}));
  ASSERT_EQ(p.Hops.size(), 4u);
  // The third hop is y, entered over the x-y link, so its area and cost are those of the backbone
  // leg. The same link exists in "0b" at cost 1, which makes a mislabelled area visible here.
  EXPECT_EQ(p.Hops[2].AreaID, "a0");
  EXPECT_EQ(p.Hops[2].Cost, 20);
  ASSERT_EQ(p.AreaSegments.size(), 3u);
  EXPECT_EQ(p.AreaSegments[1].AreaID, "a0");
  // The segments must account for the whole path: no leg missing and no border router's cost
  // counted twice.
  int64_t sum = 0;
  for (const auto& s : p.AreaSegments) sum += s.Cost;
  EXPECT_EQ(sum, p.TotalCost);
}

TEST(InterArea, TiedBorderRoutersGiveAlternatesAndTheSmallerIDWins) {
  // Both border routers cost 5 + 5 = 10, so nothing but the device ID separates them. The
  // destination sits in the backbone itself, hence there is no exit border router and no third
  // leg.
  auto m = Model({
      {"a1", "0.0.0.1", "ospfv2", "", "pi-a", "rd-1", {"s", "b1*", "b2*"}, {{"s", "b1", 5}, {"s", "b2", 5}}},
      {"a0", "0.0.0.0", "ospfv2", "", "pi-a", "rd-1", {"b1*", "b2*", "d"}, {{"b1", "d", 5}, {"b2", "d", 5}}},
  });
  auto p = computeAreaAwarePathAnchored(*m, "s", "d", {});
  EXPECT_EQ(p.TotalCost, 10);
  EXPECT_EQ(Devices(p.Hops), (std::vector<std::string>{"s", "b1", "d"}));
  // The count includes the primary path, while ECMPPaths lists just the alternates, so 2 goes with
  // one entry.
  EXPECT_EQ(p.ECMPCount, 2);
  ASSERT_EQ(p.ECMPPaths.size(), 1u);
  EXPECT_EQ(Devices(p.ECMPPaths[0]), (std::vector<std::string>{"s", "b2", "d"}));
}

// The steps' wording is part of the contract here: a reworded, missing, additional or reordered
// diagnosis step fails the row it belongs to.
TEST(NoPath, DiagnosesAsTable) {
  struct Case {
    const char* name;
    std::vector<AreaPlan> areas;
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
    // A total of -1 together with empty hops marks a pair without a path. Zero would be ambiguous,
    // as it can be a real cost.
    EXPECT_EQ(p.TotalCost, -1);
    EXPECT_TRUE(p.Hops.empty());
    std::vector<std::string> got;
    for (size_t i = 0; i < p.Explanation.size(); ++i) {
      // Step numbers start at 1 and have no gaps, whichever stage ended the diagnosis.
      EXPECT_EQ(p.Explanation[i].Step, static_cast<int>(i + 1));
      got.push_back(p.Explanation[i].Description);
    }
    EXPECT_EQ(got, c.descriptions);
  }
}

// A shortest-path tree is computed once for an area and a root and then reused, so whoever
// replaces a graph has to reset the memo. The cases below pin the reuse, the reset and what a
// clone takes along.
TEST(Model, MemoIsPerAreaAndRootAndResets) {
  auto m = Model({{"a", "0.0.0.0", "ospfv2", "", "pi-1", "rd-1", {"s", "d"}, {{"s", "d", 3}}}});
  auto t1 = m->dijkstraFull("a", "s");
  ASSERT_TRUE(t1);
  // Comparing the pointers shows that the second call returned the stored tree; equal distances
  // would also pass if the tree had been computed again.
  EXPECT_EQ(m->dijkstraFull("a", "s"), t1);
  EXPECT_EQ(t1->Dist("d"), 3);
  // The reverse lookup is rooted at the destination and read with the source, so this is the cost
  // from s to d, again 3.
  EXPECT_EQ(m->distancesTo("a", "d")->Dist("s"), 3);
  auto copy = m->Clone();
  // A clone begins with an empty memo, so trees stored by one model do not turn up in the other
  // even though the graphs are the same objects.
  EXPECT_EQ(copy->memoSize(), 0u);
  EXPECT_EQ(copy->graphs.at("a"), m->graphs.at("a")) << "a clone shares the graphs";
  m->resetSPFMemo();
  EXPECT_NE(m->dijkstraFull("a", "s"), t1);
  // An unknown area yields null rather than an empty tree, so callers have to test the result
  // before reading distances from it.
  EXPECT_EQ(m->dijkstraFull("unknown", "s"), nullptr);
}

TEST(RIB, OSPFv3RoutesUseTheirOwnDistance) {
  // One prefix from an OSPFv3 area (cost 20) and from an IS-IS level-1 area (cost 30):
  // with routing.ad.ospfv3 = 120 the IS-IS route (115) is installed; with 100 the OSPFv3 one.
  auto m = Model({{"v3", "0.0.0.0", "ospfv3", "", "pi-3", "rd-1", {"s", "n"}, {{"s", "n", 10}}, {{"n", "2001:db8::/64", 10}}},
                  {"is", "level-1:49.0001", "isis", "level-1", "pi-i", "rd-1", {"s", "n"}, {{"s", "n", 20}},
                   {{"n", "2001:db8::/64", 10}}}});
  // By cost alone the OSPFv3 route would win both rounds, 10 + 10 = 20 against 20 + 10 = 30. That
  // the winner changes with the configured distance shows that distance is compared before cost.
  for (auto [ad3, want] : std::vector<std::pair<int, std::string>>{{120, "I L1"}, {100, "O"}}) {
    store::ADConfig ad;
    ad.OSPFv3 = ad3;
    // The route lists are left empty, so the prefix can only come from the stub networks of the
    // two areas.
    auto routes = computeRIBFromModel(Context::Background(), nullptr, *m, "s", ad, {}, {}, {}, nullptr, Time{}, nullptr);
    ASSERT_TRUE(routes);
    // The prefix appears once: the losing protocol's route is dropped, not listed beside the
    // winner.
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
  // The row names "a2" as its area, and "a2" also comes first in the model above. Neither may
  // decide the next hop, so a result through y would mean that the input order or the row's own
  // area had leaked into the choice.
  store::ExternalRoute x;
  x.Network = "192.0.2.0/24";
  x.DeviceID = "e";
  x.AdvRouter = m->routerIDOf("e");
  x.MetricType = 1;
  x.Metric = 5;
  x.AreaID = "a2";
  // The same question is asked several times so that a choice depending on container order or on
  // trees memoized by an earlier round has a chance to show up.
  for (int i = 0; i < 3; ++i) {
    auto routes = computeRIBFromModel(Context::Background(), nullptr, *m, "s", store::ADConfig{}, {}, {x}, {}, nullptr,
                                      Time{}, nullptr);
    ASSERT_TRUE(routes);
    // The table may hold other routes besides the external one, so the prefix is searched for. The
    // pointer refers into this round's result and must not outlive it.
    const RIBRoute* r = nullptr;
    for (const auto& rr : *routes)
      if (rr.Prefix == "192.0.2.0/24") r = &rr;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Type, "E1");
    // External type 1 adds the internal cost to the advertised metric: 2 to reach e plus 5 gives
    // 7.
    EXPECT_EQ(r->Metric, 7);
    ASSERT_TRUE(r->NextHops);
    // Next hops are given as router IDs, not device IDs. x is the first device after s in "a1".
    EXPECT_EQ(*r->NextHops, std::vector<std::string>{m->routerIDOf("x")});
  }
}

// Models over the same graph objects (live models over the same cache entries) share
// one set of device tables; new graph objects, even of the same areas, get their own.
TEST(Model, DeviceTablesFollowTheGraphObjects) {
  // Each call makes a new graph object. Device ID and router ID are the same every time and only
  // the hostname varies, so content read from the wrong graph can be recognised.
  auto graph = [](const std::string& host) {
    store::TopologyGraph g;
    store::Device d;
    d.ID = "a";
    d.RouterID = "10.0.0.1";
    d.Hostname = host;
    g.Devices.push_back(d);
    return std::make_shared<const store::TopologyGraph>(std::move(g));
  };
  // The maps are filled by hand and finishModel runs last, because the device tables are derived
  // from the graphs that are present by then.
  auto model = [](std::shared_ptr<const store::TopologyGraph> g) {
    auto m = std::make_unique<PerAreaData>();
    m->graphs["x"] = std::move(g);
    m->areaLabels["x"] = "0.0.0.0";
    m->areaProtocols["x"] = "ospfv2";
    finishModel(*m);
    return m;
  };
  auto g1 = graph("one");
  auto m1 = model(g1);
  auto m2 = model(g1);
  EXPECT_EQ(m1->hostnameOf("a"), "one");
  // These are address comparisons: the tables must be the same object, not merely equal ones. A
  // clone qualifies too, since it keeps the graph objects.
  EXPECT_EQ(&m1->devices(), &m2->devices());
  EXPECT_EQ(&m1->Clone()->devices(), &m1->devices());
  // This model has the same area ID and the same device as m1 but another graph object. Tables
  // looked up by area ID would wrongly answer "one" here.
  auto m3 = model(graph("two"));
  EXPECT_EQ(m3->hostnameOf("a"), "two");
  EXPECT_NE(&m3->devices(), &m1->devices());
  // m1 is read again after m3 was built, to show that a newer model does not replace the tables of
  // an older one.
  EXPECT_EQ(m1->hostnameOf("a"), "one");
  EXPECT_EQ(m1->areasOf("a"), std::vector<std::string>{"x"});
  EXPECT_FALSE(m1->hasDevice("b"));
  // A device the model does not know gives an empty router ID instead of an error, so an empty
  // answer has to be handled by the caller.
  EXPECT_EQ(m1->routerIDOf("b"), "");
}

TEST(Request, ProtocolFamilyAndPrefixChecks) {
  const std::string v2 = "no path possible — protocol ospfv2 carries no IPv6; select OSPFv3 or clear the IPv6 address";
  const std::string v3 = "no path possible — protocol ospfv3 carries no IPv4; select OSPFv2 or clear the IPv4 address";
  struct Conflict {
    std::string protocol, source, dest, prefix, af, want;
  };
  // An empty last field means no conflict. One input of the wrong family is enough for a refusal,
  // whether it is an endpoint, the prefix or the requested family. IS-IS and an unset protocol
  // accept either family, even an IPv6 source with an IPv4 destination, because this check only
  // compares the protocol with the addresses and not the addresses with each other.
  for (const Conflict& c : std::vector<Conflict>{
           {"ospfv2", "fd00::1", "", "", "", v2},
           {"ospfv2", "", "", "", "ipv6", v2},
           {"ospfv2", "", "", "fd00:99::/64", "", v2},
           {"ospfv2", "10.0.0.1", "10.0.0.2", "10.1.0.0/16", "ipv4", ""},
           {"ospfv3", "", "10.0.0.2", "", "", v3},
           {"ospfv3", "", "", "", "ipv4", v3},
           {"ospfv3", "fd00::1", "", "", "ipv6", ""},
           {"isis", "fd00::1", "10.0.0.2", "", "", ""},
           {"", "fd00::1", "", "", "ipv4", ""},
       }) {
    SCOPED_TRACE(c.protocol + " " + c.source + " " + c.dest + " " + c.prefix + " " + c.af);
    EXPECT_EQ(protocolFamilyConflict(c.protocol, c.source, c.dest, c.prefix, c.af), c.want);
  }

  const std::string mixed = "prefix, address family and endpoint addresses must use the same address family";
  struct PrefixCase {
    std::string prefix, af, source, dest;
    std::string text, family, refusal;
  };
  // An empty family says that the text is no prefix; the text then comes back unchanged and
  // nothing is refused, even when the requested family disagrees. A valid IPv6 prefix is rewritten
  // in lower case and shortened form, FD00:0:0::1/64 to fd00::1/64, with its host bits intact. An
  // endpoint that does not parse as an address is ignored when families are compared.
  for (const PrefixCase& c : std::vector<PrefixCase>{
           {"10.1.2.3/16", "", "", "", "10.1.2.3/16", "ipv4", ""},  // host bits kept
           {"FD00:0:0::1/64", "", "", "", "fd00::1/64", "ipv6", ""},
           {"10.1.0.0/16", "ipv6", "", "", "10.1.0.0/16", "ipv4", mixed},
           {"10.1.0.0/16", "clns", "", "", "10.1.0.0/16", "ipv4", ""},  // refused later, with its own text
           {"10.1.0.0/16", "", "fd00::1", "", "10.1.0.0/16", "ipv4", mixed},
           {"fd00::/8", "", "", "10.0.0.1", "fd00::/8", "ipv6", mixed},
           {"fd00::/8", "", "", "not-an-address", "fd00::/8", "ipv6", ""},
           {"10.1.2.3", "ipv6", "", "", "10.1.2.3", "", ""},  // a bare address is no prefix
           {"10.1.0.0/33", "", "", "", "10.1.0.0/33", "", ""},
           {"10.1.0.0/", "", "", "", "10.1.0.0/", "", ""},
           {"fe80::1%eth0/64", "", "", "", "fe80::1%eth0/64", "", ""},
       }) {
    SCOPED_TRACE(c.prefix + " af=" + c.af);
    // The output starts with a leftover text, so the rows expecting no refusal prove that the
    // function clears it rather than leaving it alone.
    std::string refusal = "stale";
    auto p = checkRequestPrefix(c.prefix, c.af, c.source, c.dest, &refusal);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.family, c.family);
    EXPECT_EQ(refusal, c.refusal);
  }
}

TEST(Coverage, NetworkOfAddressAndMask) {
  struct Case {
    std::string ip, mask, want;
  };
  for (const Case& c : std::vector<Case>{{"192.0.2.77", "255.255.255.0", "192.0.2.0/24"},
                                         {"10.1.2.3", "255.255.0.0", "10.1.0.0/16"},
                                         {"10.1.2.3", "255.255.255.255", "10.1.2.3/32"},
                                         {"10.1.2.3", "0.0.0.0", "0.0.0.0/0"},
                                         {"10.1.2.3", "255.0.255.0", ""},
                                         {"10.1.2.3", "fd00::", ""},
                                         {"fd00::1", "255.255.255.0", ""},
                                         {"10.1.2", "255.255.255.0", ""}}) {
    SCOPED_TRACE(c.ip + " " + c.mask);
    EXPECT_EQ(networkOfIPMask(c.ip, c.mask), c.want);
  }
}

// Which scope rows cover a requested prefix and which holds the destination address.
TEST(Coverage, CoveringAndLongestRows) {
  // The stub networks are nested on purpose, /8 around /16 around /24, so that several rows cover
  // the same request and the most specific one must be picked. s2 belongs only to the EIGRP area
  // and serves as the EIGRP source.
  auto m = Model({{"a1", "0.0.0.0", "ospfv2", "", "pi-1", "rd-1", {"s", "d"}, {{"s", "d", 1}},
                   {{"d", "10.1.0.0/16", 0}, {"d", "10.0.0.0/8", 0}, {"s", "10.1.2.0/24", 0}}},
                  {"e1", "eigrp-1", "eigrp", "", "pi-2", "rd-1", {"e", "s2"}, {{"e", "s2", 1}}, {}}});
  store::Interface v4, v6, eigrp_if, no_area;
  v4.AreaID = "a1";
  v4.IPAddress = "10.1.2.9";
  v4.Mask = "255.255.255.128";  // 10.1.2.0/25
  v6.AreaID = "a1";
  v6.IPv6Address = "2001:db8::1";
  v6.IPv6PrefixLen = 64;
  eigrp_if = v4;
  eigrp_if.AreaID = "e1";
  eigrp_if.Mask = "255.255.255.252";
  no_area = eigrp_if;
  no_area.AreaID = "";
  store::InterAreaRoute summary;
  // This is the same network as a stub of d, which creates a tie between two kinds of row; the
  // expected kind is the stub network.
  summary.Network = "10.1.0.0/16";
  store::ExternalRoute external;
  external.Network = "10.1.2.4/30";
  const std::vector<store::Interface> ifs{v4, v6, eigrp_if, no_area};

  // Two separate questions are answered: network and kind describe the narrowest row wider than
  // the requested prefix, longest and longest_kind the narrowest row holding the address. A row
  // equal to the prefix sets exact and is not its own cover.
  struct Case {
    const char* name;
    std::string source, prefix, addr;
    bool exact;
    std::string network, kind;
    bool address_mode;
    std::string longest, longest_kind;
  };
  const std::vector<Case> cases = {
      {"an address in a covered /20", "s", "10.1.0.0/20", "10.1.2.7", false, "10.1.0.0/16", "stub network", true,
       "10.1.2.4/30", "external route"},
      {"no address: nothing longest", "s", "10.1.0.0/20", "", false, "10.1.0.0/16", "stub network", false, "", ""},
      {"a host prefix is its own address", "s", "10.1.2.100/32", "", false, "10.1.2.0/25", "interface subnet", true,
       "10.1.2.0/25", "interface subnet"},
      {"an address outside the prefix is none", "s", "10.1.0.0/20", "10.9.9.9", false, "10.1.0.0/16", "stub network",
       false, "", ""},
      {"exact, and the stub is offered before the summary", "s", "10.1.0.0/16", "10.1.200.1", true, "10.0.0.0/8",
       "stub network", true, "10.1.0.0/16", "stub network"},
      {"an exact stub under the /16", "s", "10.1.2.0/24", "", true, "10.1.0.0/16",
       "stub network", false, "", ""},
      {"an EIGRP source has no address mode", "s2", "10.1.0.0/20", "10.1.2.7", false, "10.1.0.0/16", "stub network",
       false, "10.1.2.4/30", "external route"},
      {"IPv6 rows only for IPv6", "s", "2001:db8::/80", "2001:db8::5", false, "2001:db8::/64", "interface subnet", true,
       "2001:db8::/64", "interface subnet"},
      {"no prefix, no coverage", "s", "10.1.2.7", "", false, "", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = prefixCoverageFor(*m, c.source, c.prefix, c.addr, ifs, {summary}, {external});
    EXPECT_EQ(got.exact, c.exact);
    EXPECT_EQ(got.network, c.network);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.addressMode, c.address_mode);
    EXPECT_EQ(got.longest, c.longest);
    EXPECT_EQ(got.longestKind, c.longest_kind);
  }
}

TEST(Coverage, LongestMatchStepGoesFirst) {
  PathInfo p;
  p.Explanation = {{1, "Intra-area path", "a"}, {2, "Cost", "b"}};
  PathInfo plain = p;
  prependLongestMatchStep(&plain);  // no note: unchanged
  ASSERT_EQ(plain.Explanation.size(), 2u);
  EXPECT_EQ(plain.Explanation[0].Description, "Intra-area path");
  // A null path is accepted and ignored, so callers need not check for a path first.
  prependLongestMatchStep(nullptr);

  // The fields are, in order, the requested prefix, the matching network, its kind and the address
  // asked about; the expected detail below uses all four.
  p.longestMatch = longestMatchNote{"10.1.2.0/24", "10.1.0.0/16", "stub network", "10.1.2.7"};
  prependLongestMatchStep(&p);
  ASSERT_EQ(p.Explanation.size(), 3u);
  EXPECT_EQ(p.Explanation[0].Step, 1);
  EXPECT_EQ(p.Explanation[0].Description, "Longest match");
  EXPECT_EQ(p.Explanation[0].Detail,
            "No route for exactly 10.1.2.0/24 is in the current topology. Routers forward by longest match: for "
            "10.1.2.7 the most specific route Lantix knows is 10.1.0.0/16 (stub network), so the path below is for "
            "10.1.0.0/16. A router holding a more specific route that Lantix does not observe would forward "
            "differently.");
  // The earlier steps keep their order and text and are renumbered, 1 and 2 becoming 2 and 3.
  EXPECT_EQ(p.Explanation[1].Step, 2);
  EXPECT_EQ(p.Explanation[1].Description, "Intra-area path");
  EXPECT_EQ(p.Explanation[2].Step, 3);
  // The note is no part of the answer's JSON.
  PathInfo without = p;
  without.longestMatch.reset();
  EXPECT_EQ(nlohmann::ordered_json(p).dump(), nlohmann::ordered_json(without).dump());
}

// Why a hop-by-hop chain cannot be built, checked in a fixed order; each refusal
// comes with its note, and a request without a chain model keeps its shortest path.
TEST(Chains, PreflightRefusalsAndTheShortestPathFallback) {
  // This plan passes the whole preflight: both router IDs are addresses and each has a /32 stub in
  // the area. The variants below copy it and change what their refusal needs, so that another
  // check does not fire first.
  const AreaPlan ospf{"o1", "0.0.0.0", "ospfv2", "", "pi-1", "rd-1", {"s@10.0.0.1", "d@10.0.0.2"},
                      {{"s", "d", 5}}, {{"s", "10.0.0.1/32", 0}, {"d", "10.0.0.2/32", 0}}};
  AreaPlan no_anchor = ospf;
  no_anchor.stubs = {{"d", "10.0.9.0/24", 0}};
  // d loses the address after the @ sign, so its router ID can no longer be used as a destination
  // address. Its /32 stub stays, which keeps this apart from the missing host route.
  AreaPlan bad_rid = ospf;
  bad_rid.devices = {"s@10.0.0.1", "d"};
  AreaPlan isis = ospf;
  isis.id = "i1";
  isis.protocol = "isis";
  isis.label = "level-2";
  isis.type = "level-2";
  // s gets a second membership in an EIGRP area that d does not share. The refusal therefore
  // depends on all areas of the source, not only on those leading to the destination.
  AreaPlan eigrp_src{"e1", "eigrp-1", "eigrp", "", "pi-2", "rd-1", {"s@10.0.0.1", "x@10.0.0.7"}, {{"s", "x", 1}}, {}};
  struct Case {
    const char* name;
    std::vector<AreaPlan> areas;
    bool virtual_link;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"plain OSPF", {ospf}, false, ""},
      {"router ID is no address", {bad_rid}, false, "destination_address_unresolvable"},
      {"no host route for the router ID", {no_anchor}, false, "no_intra_area_host_anchor"},
      {"IS-IS area", {isis}, false, "protocol_not_modelled"},
      {"the source also runs EIGRP", {ospf, eigrp_src}, false, "protocol_not_modelled"},
      {"virtual link", {ospf}, true, "virtual_link_in_scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Model(c.areas);
    if (c.virtual_link) {
      // The model holds its graphs as shared constant objects, so the link is changed in a copy
      // and the copy is put in place. Resetting the memo afterwards matters because stored trees
      // would still describe the old graph.
      auto g = *m->graphs.at("o1");
      g.Links.front().LinkType = std::string(store::kLinkTypeVirtualLink);
      m->SetGraph("o1", std::make_shared<const store::TopologyGraph>(std::move(g)));
      m->resetSPFMemo();
    }
    EXPECT_EQ(chainPreflight(*m, "s", "d"), c.code);
    // An empty code means that nothing stands in the way of a chain, so there is no fallback to
    // mark.
    if (c.code.empty()) continue;
    PathInfo p;
    markChainFallback(&p, c.code);
    EXPECT_EQ(p.PathModel, "spf");
    EXPECT_EQ(p.ModelNote, chainFallbackDetail(c.code));
    EXPECT_TRUE(p.ModelNote.ends_with(".")) << p.ModelNote;
    // An unknown code is turned into its own note with a full stop added. Equality here would mean
    // that a code in the table has no text of its own.
    EXPECT_NE(p.ModelNote, c.code + ".");  // every code above has its own note
  }

  // A note already there stays; an unknown code is its own note; no path, nothing.
  PathInfo noted;
  noted.ModelNote = "kept";
  markChainFallback(&noted, "virtual_link_in_scope");
  EXPECT_EQ(noted.ModelNote, "kept");
  EXPECT_EQ(noted.PathModel, "spf");
  EXPECT_EQ(chainFallbackDetail("something_new"), "something_new.");
  markChainFallback(nullptr, "virtual_link_in_scope");

  // Without a chain model both directions keep their shortest path, marked as such.
  auto m = Model({ospf});
  // The context is created even without what it would need to build chains, so the lack shows only
  // in the answers: they are labelled "spf" and carry no note.
  auto chain = newChainCtx(nullptr, Context::Background(), nullptr, *m, Time{}, "ospfv2");
  ASSERT_TRUE(chain);
  PathInfo spf = computeAreaAwarePathAnchored(*m, "s", "d", {});
  ASSERT_EQ(spf.TotalCost, 5);
  auto a = chain->chainOrSPF("s", "d", spf);
  ASSERT_TRUE(a.path);
  EXPECT_EQ(a.path->TotalCost, 5);
  EXPECT_EQ(Devices(a.path->Hops), (std::vector<std::string>{"s", "d"}));
  EXPECT_EQ(a.path->PathModel, "spf");
  EXPECT_EQ(a.path->ModelNote, "");
  EXPECT_EQ(a.resolvedAddress, "");
  // The fallback hands back the path it was given. With none given the result has no path either,
  // rather than one computed on the spot.
  EXPECT_FALSE(chain->chainOrSPF("d", "s", std::nullopt).path);
}

store::ExternalRoute Ext(std::string asbr, int type, int64_t metric, std::optional<std::string> fwd = "0.0.0.0",
                         bool nssa = false, std::string area = "a1") {
  store::ExternalRoute r;
  r.Network = "203.0.113.0/24";
  // The router ID is built from the name before the name is moved into DeviceID on the next line;
  // in the other order it would be built from a moved-from string.
  r.AdvRouter = "rid-" + asbr;
  r.DeviceID = std::move(asbr);
  r.MetricType = type;
  r.Metric = metric;
  r.FwdAddr = std::move(fwd);
  r.IsNSSA = nssa;
  r.AreaID = std::move(area);
  return r;
}

TEST(ExternalCandidates, PreferenceForwardingAddressesAndCaveats) {
  // s reaches x and z at 5 each, y at 50.
  auto m = Model({{"a1", "0.0.0.1", "ospfv2", "", "pi-1", "rd-1", {"s", "x", "y", "z"},
                   {{"s", "x", 5}, {"s", "y", 50}, {"s", "z", 5}}, {}, {{"z", "192.0.2.9"}}}});
  const std::string unresolved =
      "A forwarding address in the primary path or a shown ECMP alternative is unresolved by the current model";
  const std::string competing = "External route selection depends on an unresolved forwarding address in a competing";
  struct Case {
    std::string name;
    std::vector<store::ExternalRoute> routes;
    std::string route_type;
    int64_t total;
    std::string last;  // the device the path ends at
    std::string status;
    int ecmp_count;
    std::string caveat;  // a part of it, or empty for none
  };
  // Type 2 totals are the external metric alone, so y wins with 10 against 20 despite its internal
  // cost of 50. Type 1 totals add the path: 50 + 10 = 60 through y beats 5 + 100 = 105 through x.
  // Type 1 at 150 still beats type 2 at 1, because the type is compared before the metric. With a
  // forwarding address on z the path ends at z, not at the advertising router.
  std::vector<Case> cases = {
      {"type 2: the smaller external metric wins whatever the path", {Ext("x", 2, 20), Ext("y", 2, 10)}, "E2", 10,
       "y", "zero", 0, ""},
      {"type 1 beats type 2 and adds its path", {Ext("y", 1, 100), Ext("x", 2, 1)}, "E1", 150, "y", "zero", 0, ""},
      {"type 1 by total", {Ext("x", 1, 100), Ext("y", 1, 10)}, "E1", 60, "y", "zero", 0, ""},
      {"equal type 2 from two ASBRs: one primary, one alternative", {Ext("z", 2, 7), Ext("x", 2, 7)}, "E2", 7, "x",
       "zero", 2, ""},
      {"NSSA type 1", {Ext("x", 1, 3, "0.0.0.0", true)}, "N1", 8, "x", "zero", 0, ""},
      {"no forwarding address outside router-exported areas counts as zero", {Ext("x", 2, 3, std::nullopt)}, "E2", 3,
       "x", "zero", 0, ""},
      {"forwarding address on an interface of the model", {Ext("y", 2, 4, "192.0.2.9")}, "E2", 4, "z",
       "interface_match", 0, ""},
      {"forwarding address nobody has", {Ext("x", 2, 4, "198.51.100.1")}, "E2", 4, "x", "unresolved", 0, unresolved},
      {"a competing advertisement with an unresolved address", {Ext("x", 2, 4), Ext("y", 2, 4, "198.51.100.1")}, "E2",
       4, "x", "zero", 0, competing},
      {"the source is the ASBR", {Ext("s", 2, 9), Ext("x", 2, 9)}, "E2", 9, "s", "zero", 0, ""},
      {"an ASBR outside the model gives nothing", {Ext("nobody", 2, 1), Ext("x", 2, 5)}, "E2", 5, "x", "zero", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = externalPrefixCandidates(*m, "s", "203.0.113.0/24", "", store::ADConfig{}, c.routes);
    // All rows share one OSPFv2 distance, so however many advertisements compete, a single
    // candidate remains.
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].ForwardPath);
    const PathInfo& p = *got[0].ForwardPath;
    EXPECT_EQ(got[0].ADValue, 110);
    EXPECT_EQ(p.RouteType, c.route_type);
    EXPECT_EQ(p.TotalCost, c.total);
    EXPECT_EQ(p.Role, "asbr");
    ASSERT_FALSE(p.Hops.empty());
    EXPECT_EQ(p.Hops.back().DeviceID, c.last);
    ASSERT_TRUE(p.ExternalRoute);
    EXPECT_EQ(p.ExternalRoute->FwdAddrStatus, c.status);
    // A path without alternates has a count of 0, not 1; the count only becomes 2 once there is a
    // second path.
    EXPECT_EQ(p.ECMPCount, c.ecmp_count);
    // No expected caveat means the field must be exactly empty. Otherwise a fragment is searched
    // for, as the full text may say more.
    if (c.caveat.empty()) {
      EXPECT_EQ(p.Caveat, "");
    } else {
      EXPECT_NE(p.Caveat.find(c.caveat), std::string::npos) << p.Caveat;
    }
  }
  // The equal pair: the primary has the smaller area|device|router key, and both
  // statuses are listed.
  auto pair = externalPrefixCandidates(*m, "s", "203.0.113.0/24", "", store::ADConfig{}, {Ext("z", 2, 7), Ext("x", 2, 7)});
  ASSERT_EQ(pair.size(), 1u);
  ASSERT_EQ(pair[0].ForwardPath->ECMPPaths.size(), 1u);
  EXPECT_EQ(Devices(pair[0].ForwardPath->Hops), (std::vector<std::string>{"s", "x"}));
  EXPECT_EQ(Devices(pair[0].ForwardPath->ECMPPaths[0]), (std::vector<std::string>{"s", "z"}));
  // One entry for each alternate path; the primary's own status stays in FwdAddrStatus and is not
  // repeated here.
  EXPECT_EQ(pair[0].ForwardPath->ExternalRoute->ECMPFwdAddrStatuses, (std::vector<std::string>{"zero"}));
  // Nothing for another prefix.
  EXPECT_TRUE(externalPrefixCandidates(*m, "s", "203.0.114.0/24", "", store::ADConfig{}, {Ext("x", 2, 7)}).empty());
}

TEST(ExternalCandidates, OneCandidatePerDistanceInAscendingOrder) {
  auto m = Model({{"v2", "0.0.0.1", "ospfv2", "", "pi-2", "rd-1", {"s", "x"}, {{"s", "x", 5}}},
                  {"v3", "0.0.0.1", "ospfv3", "", "pi-3", "rd-1", {"s", "y"}, {{"s", "y", 1}}}});
  // The metrics point the other way, 50 for the OSPFv3 route against 1 for the OSPFv2 one. The
  // OSPFv3 candidate still comes first, because the list is ordered by distance, 100 before 110,
  // and metrics are compared only within one distance.
  store::ADConfig ad;
  ad.OSPFv3 = 100;
  auto got = externalPrefixCandidates(*m, "s", "203.0.113.0/24", "", ad,
                                      {Ext("x", 2, 1, "0.0.0.0", false, "v2"), Ext("y", 2, 50, "0.0.0.0", false, "v3")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ADValue, 100);
  EXPECT_EQ(got[0].ForwardPath->Hops.back().DeviceID, "y");
  EXPECT_EQ(got[1].ADValue, 110);
  EXPECT_EQ(got[1].ForwardPath->Hops.back().DeviceID, "x");
}

TEST(Explain, StepsByRouteKind) {
  auto hop = [](std::string rid, std::string label, int64_t cost = 0, std::string protocol = "") {
    PathHop h;
    h.RouterID = std::move(rid);
    h.AreaLabel = std::move(label);
    h.Cost = cost;
    h.Protocol = std::move(protocol);
    return h;
  };
  // Only the label and the cost matter to the explanation, so the remaining segment fields are
  // left empty or zero.
  auto segs = [](std::vector<std::pair<std::string, int64_t>> v) {
    std::vector<AreaSegment> out;
    for (auto& [l, c] : v) out.push_back(AreaSegment{"", l, 0, 0, c, false});
    return out;
  };
  // Collecting the descriptions also checks the numbering, so each explanation passed through here
  // is known to count from 1 without gaps.
  auto descs = [](const std::vector<RouteStep>& steps) {
    std::vector<std::string> out;
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i].Step, static_cast<int>(i + 1));
      out.push_back(steps[i].Description);
    }
    return out;
  };
  // No path at all.
  auto none = explainPathAF(nullptr, "s", "d", "ospfv2", "ipv4");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Description, "No path found");
  EXPECT_EQ(none[0].Detail, "No route exists between s and d in the current topology");
  // No hops, a covering network, after the EIGRP note.
  PathInfo covered;
  covered.coveringNetwork = "10.1.0.0/16";
  covered.coveringKind = "stub network";
  EXPECT_EQ(descs(explainPathAF(&covered, "s", "10.1.2.0/24", "", "ipv4")),
            (std::vector<std::string>{"No exact prefix route"}));
  covered.IGPRouteType = "eigrp-observed";
  covered.ModelNote = "why";
  // The EIGRP note and the covering network are independent: with both set the note comes first
  // and the covering step still follows, renumbered to 2.
  auto two = explainPathAF(&covered, "s", "10.1.2.0/24", "", "ipv4");
  EXPECT_EQ(descs(two), (std::vector<std::string>{"EIGRP prefix path not reconstructed", "No exact prefix route"}));
  EXPECT_EQ(two[1].Detail,
            "No route for exactly 10.1.2.0/24 is in the current topology, but 10.1.0.0/16 (stub network) covers it. "
            "Prefix questions match the requested prefix exactly; routers forward by longest match, so traffic to "
            "10.1.2.0/24 can still use a covering route. Ask for 10.1.0.0/16 to trace that route.");
  // Intra-area with three equal-cost paths.
  PathInfo o;
  o.Hops = {hop("1.1.1.1", "0.0.0.1"), hop("2.2.2.2", "0.0.0.1", 10)};
  o.TotalCost = 10;
  o.RouteType = "O";
  o.ECMPCount = 3;
  // The hop count in the text is the number of entries in Hops, the source included, so a single
  // link reads as 2 hops.
  auto os = explainPathAF(&o, "s", "d", "ospfv2", "ipv4");
  EXPECT_EQ(descs(os), (std::vector<std::string>{"Route type: O (intra-area)", "SPF result: cost 10 via 2 hops",
                                                 "ECMP: 3 equal-cost paths available"}));
  EXPECT_EQ(os[0].Detail, "Source s and destination d share 0.0.0.1 — SPF within single area");
  // IS-IS level 2: one segment is intra-level, two are inter-level; area addresses
  // behind the colon of a level-1 label.
  PathInfo l2;
  l2.Hops = {hop("a", "level-1:49.0001"), hop("b", "level-2", 10), hop("c", "level-1:49.0002", 10)};
  l2.RouteType = "I L2";
  l2.TotalCost = 20;
  // The hops cross three areas but only one segment is set. The text still says intra-level, which
  // shows that the number of segments decides, not the hop labels.
  l2.AreaSegments = segs({{"level-1:49.0001", 0}});
  auto intra = explainPathAF(&l2, "s", "d", "isis", "clns");
  EXPECT_EQ(intra[0].Description, "Route type: I L2 (IS-IS intra-level)");
  EXPECT_EQ(intra[0].Detail, "Source s and destination d share level-1 area 49.0001 — SPF within single level");
  l2.AreaSegments = segs({{"level-1:49.0001", 0}, {"level-2", 10}, {"level-1:49.0002", 10}});
  auto inter = explainPathAF(&l2, "s", "d", "isis", "clns");
  EXPECT_EQ(descs(inter),
            (std::vector<std::string>{"Route type: I L2 (IS-IS inter-level)",
                                      "Path traverses: level level-1:49.0001 (cost 0) → level level-2 (cost 10) → "
                                      "level level-1:49.0002 (cost 10)",
                                      "Total cost: 20 via 3 hops"}));
  EXPECT_EQ(inter[0].Detail,
            "Source s (level-1 area 49.0001) and destination d (level-1 area 49.0002) — routing via level-2 backbone");
  // External, metric type 1, empty status: the model target; no forwarding address,
  // no third step.
  PathInfo e;
  e.Hops = {hop("1.1.1.1", "0.0.0.1"), hop("2.2.2.2", "0.0.0.1", 7)};
  e.RouteType = "E1";
  e.TotalCost = 27;
  // The internal part of the metric is what remains of the total: 27 less the external metric 20
  // leaves the 7 shown in the step.
  e.ExternalRoute = ExternalRouteInfo{"203.0.113.0/24", 1, 20, "2.2.2.2"};
  auto es = explainPathAF(&e, "s", "203.0.113.0/24", "ospfv2", "ipv4");
  EXPECT_EQ(descs(es), (std::vector<std::string>{"Route type: E1 (external via Type-5 LSA)",
                                                 "E1 metric: intra-area cost to model target (7) + external metric "
                                                 "(20) = 27"}));
  // With a resolution: its steps alone, one per limitation.
  ForwardingAddressResolution r;
  r.Status = "route_match";
  r.MatchedPrefix = "10.1.2.0/24";
  // The 17 already contains the network cost of 7, so the sum is 17 + 20 = 37 and the 7 is only
  // mentioned. The path's own total of 27 is not used once a resolution is present.
  r.IGPCost = 17;
  r.NetworkCost = 7;
  // The first code has its own sentence and the second is unknown. An unknown limitation still
  // produces a general step, so new codes are not silently dropped.
  r.Limitations = {"rfc1583_preference_unmodelled", "something_new"};
  e.ExternalRoute->FwdAddrResolution = r;
  EXPECT_EQ(descs(explainPathAF(&e, "s", "203.0.113.0/24", "ospfv2", "ipv4")),
            (std::vector<std::string>{
                "Internal OSPF route covering the forwarding address: 10.1.2.0/24; installed forwarding is not verified",
                "E1 metric: IGP cost (17) + external metric (20) = 37; IGP cost includes network cost 7",
                "OSPF compatibility preference is not modelled; external selection remains an assumption",
                "Additional model limitation; forwarding is not verified"}));
  // BGP over an inter-area IGP path.
  PathInfo b;
  b.Hops = {hop("1.1.1.1", "0.0.0.1"), hop("2.2.2.2", "0.0.0.0", 10)};
  b.Hops.back().Hostname = "edge";
  b.RouteType = "Bi";
  // RouteType says how the prefix was learned, IGPRouteType how its next hop is reached. The
  // explanation needs both, and names the next hop by the last hop's hostname.
  b.IGPRouteType = "O IA";
  b.TotalCost = 10;
  b.AreaSegments = segs({{"0.0.0.1", 0}, {"0.0.0.0", 10}});
  EXPECT_EQ(descs(explainPathAF(&b, "s", "198.51.100.0/24", "ospfv2", "ipv4")),
            (std::vector<std::string>{"Route type: Bi (iBGP)",
                                      "IGP path traverses: area 0.0.0.1 (cost 0) → area 0.0.0.0 (cost 10)",
                                      "Next-hop edge resolved via O IA (inter-area) route",
                                      "IGP cost to next-hop: 10 via 2 hops"}));
  // A chain replayed hop by hop to the connected network: exactly three steps, the
  // last one also without a caveat; the traversal cost is written, zero is not.
  PathInfo ch;
  ch.Hops = {hop("1.1.1.1", "0.0.0.1"), hop("3.3.3.3", "0.0.0.0", 10)};
  ch.PathModel = "chain";
  ch.Terminated = "delivered_prefix";
  ch.RouteType = "O IA";
  // The two costs differ on purpose: 30 is what the source's table says and 20 what the replayed
  // hops add up to. The explanation has to show both without treating one as a correction of the
  // other.
  ch.TotalCost = 30;
  ch.TraversedCost = 20;
  ch.ModelNote = "each router's own route";
  // Alternates are set here although the delivered chain gets no ECMP step; its explanation stays
  // at three steps.
  ch.ECMPCount = 2;
  for (const std::string caveat : {"", "a router's table was partial"}) {
    ch.Caveat = caveat;
    auto cs = explainPathAF(&ch, "s", "10.9.0.0/24", "ospfv2", "ipv4");
    EXPECT_EQ(descs(cs), (std::vector<std::string>{"Hop-by-hop route to the connected network",
                                                   "Source route metric", "Observation limits"}));
    ASSERT_EQ(cs.size(), 3u);
    EXPECT_EQ(cs[0].Detail, "each router's own route");
    EXPECT_EQ(cs[1].Detail,
              "s selects O IA with metric 30; the reconstructed traversal costs 20. These are different measurements.");
    EXPECT_EQ(cs[2].Detail, caveat);
  }
  // The field is written when it has a value and left out of a default path, so a reader of the
  // JSON has to expect it to be absent.
  EXPECT_EQ(nlohmann::ordered_json(ch)["traversed_cost"], 20);
  EXPECT_FALSE(nlohmann::ordered_json(PathInfo{}).contains("traversed_cost"));
  // A chain that stopped anywhere else, or a delivered prefix of the shortest-path
  // model, is explained by its route type.
  for (const auto& [model, terminated] : {std::pair{"chain", "delivered"}, std::pair{"spf", "delivered_prefix"}}) {
    // Each pair meets one of the two conditions and misses the other, so the special three-step
    // text needs both the chain model and delivery to the prefix.
    ch.PathModel = model;
    ch.Terminated = terminated;
    auto cs = explainPathAF(&ch, "s", "10.9.0.0/24", "ospfv2", "ipv4");
    ASSERT_FALSE(cs.empty());
    EXPECT_EQ(cs[0].Description, "Route type: O IA (inter-area)") << model << " " << terminated;
  }
  // A colon with nothing behind it and a label without a colon both give an empty area address.
  EXPECT_EQ(isisAreaAddress("level-1:"), "");
  EXPECT_EQ(isisAreaAddress("level-1"), "");
}

// The TE note over tunnel rows in a real PostgreSQL: the devices of the model are
// database devices, one of them the head end of an operational tunnel.
TEST(TECaveat, HeadEndsOnLivePathsOnly) {
  LANTIX_REQUIRE_DATABASE(url);
  const Context ctx = Context::Background();
  auto opened = store::postgres::New(ctx, store::postgres::testing::MigratedDatabase(url), logging::Logger());
  ASSERT_TRUE(opened) << opened.error().message();
  auto& st = **opened;
  // Runs a query that returns a single text value. It uses EXPECT because a fatal gtest assertion
  // returns without a value, which a lambda returning a string cannot do; after a failed query the
  // result is an empty string.
  auto one = [&](const std::string& sql, const store::postgres::Args& args) {
    auto rows = st.QueryRow(ctx, sql, args);
    EXPECT_TRUE(rows) << rows.error().message();
    std::string v;
    if (rows) {
      EXPECT_TRUE(rows->Scan(v));
    }
    return v;
  };
  // Process ID and a random number make the network name differ between runs that use the same
  // database.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}() % 100000);
  const std::string net = one("INSERT INTO network (name) VALUES ($1) RETURNING id::text", store::postgres::Args("te-" + tag));
  std::vector<std::string> dev;
  // The database assigns the device IDs, and the model below is built from them, so that the
  // tunnel lookup finds the same devices. Random router IDs make a clash with existing rows
  // unlikely.
  for (int i = 0; i < 3; ++i)
    dev.push_back(one("INSERT INTO device (router_id) VALUES ((SELECT ('240.' || floor(random() * 255)::int || '.' "
                      "|| floor(random() * 255)::int || '.' || floor(random() * 255)::int)::inet)) RETURNING id::text",
                      {}));
  store::MPLSTunnel t;
  t.NetworkID = net;
  t.ObservedByDeviceID = dev[1];
  t.HeadendDeviceID = dev[1];
  t.TunnelIndex = 1;
  t.IngressLSRID = "192.0.2.1";
  t.EgressLSRID = "192.0.2.2";
  t.TunnelRole = 1;
  t.AdminStatus = 1;
  t.OperStatus = 1;
  // The copy is taken once t is complete. It gets its own index and its own head end, so the only
  // device with an operational tunnel is dev[1].
  store::MPLSTunnel down = t;
  down.TunnelIndex = 2;
  down.ObservedByDeviceID = dev[2];
  down.HeadendDeviceID = dev[2];
  down.OperStatus = 2;
  ASSERT_TRUE(st.UpsertMPLSTunnels(ctx, {t, down}));

  auto m = Model({{"a1", "0.0.0.1", "ospfv2", "", "pi-1", "rd-1", {dev[0], dev[1], dev[2]},
                   {{dev[0], dev[1], 1}, {dev[1], dev[2], 1}}}});
  // The hops carry no links and no costs, since the TE note depends on which devices a path passes
  // and not on how it passes them.
  auto path = [&](std::vector<std::string> ids) {
    PathInfo p;
    for (const auto& id : ids) p.Hops.push_back(makeHop(*m, id, "", 0, "a1"));
    p.TotalCost = 2;
    return p;
  };
  const std::string note = "IGP-derived path; TE steering may differ (TE tunnel head-end on " + dev[1] + ")";
  PathInfo through = path({dev[0], dev[1], dev[2]});
  PathInfo only_down = path({dev[0], dev[2]});
  PathInfo noted = path({dev[1]});
  // A note that already speaks of TE steering is kept as it is, although this path consists of the
  // head end itself. The annotation therefore does not pile up on a path that has one.
  noted.ModelNote = "TE steering already said";
  // All paths are handed over in one call, and a null entry among them is skipped. The zero time
  // stands for the live topology.
  applyPlainTECaveat(ctx, st, *m, Time{}, {&through, nullptr, &only_down, &noted}, nullptr);
  EXPECT_EQ(through.ModelNote, note);
  ASSERT_EQ(through.Explanation.size(), 1u);
  EXPECT_EQ(through.Explanation[0].Step, 1);
  EXPECT_EQ(through.Explanation[0].Description, "TE steering");
  EXPECT_EQ(through.Explanation[0].Detail, note);
  EXPECT_EQ(only_down.ModelNote, "") << "a tunnel that is down steers nothing";
  EXPECT_EQ(noted.ModelNote, "TE steering already said");

  // This path does pass the head end dev[1], so the time of an hour ago is the only thing that
  // keeps the note away.
  PathInfo past = path({dev[0], dev[1]});
  applyPlainTECaveat(ctx, st, *m, Now() - std::chrono::hours(1), {&past}, nullptr);
  EXPECT_EQ(past.ModelNote, "") << "only live paths are annotated";

  // A failed read marks every eligible path.
  PathInfo a = path({"not-a-uuid"}), b = path({dev[0]});
  b.ModelNote = "earlier";
  applyPlainTECaveat(ctx, st, *m, Time{}, {&a, &b}, nullptr);
  EXPECT_EQ(a.ModelNote, "TE steering not evaluated: TE tunnel head-end lookup failed");
  // An unrelated earlier note is kept and the new text joined to it with a semicolon; it is not
  // overwritten.
  EXPECT_EQ(b.ModelNote, "earlier; TE steering not evaluated: TE tunnel head-end lookup failed");
  EXPECT_EQ(b.Explanation.size(), 1u);

  (void)st.Exec(ctx, "DELETE FROM device WHERE id = ANY($1::uuid[])", store::postgres::Args(dev));
  (void)st.Exec(ctx, "DELETE FROM network WHERE id = $1::uuid", store::postgres::Args(net));
  // The store is closed only after the rows of this run were deleted. The results of the deletes
  // are discarded, so a failed cleanup does not fail the test.
  st.Close();
}

}  // namespace
}  // namespace lantix::paths
