/*
 * Exercises the forwarding-chain model from a single router's decision up to a whole path request.
 * Small models are built from area plans or hand-made graphs, completed by finishModel where a
 * graph is set or replaced, then handed to a context together with summary and external rows. The
 * first tests ask the context for one router's decision, the next ones walk those decisions hop by
 * hop and read the rendered path, and the last ones cover the fallback to the shortest-path answer
 * and the chain towards a prefix. A context keeps a reference to its model, so the model has to
 * outlive it, and rows or flags must be in place before the first question is asked.
 */
#include "internal/paths/fwdchain.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "internal/paths/paths.h"
#include "internal/paths/paths_test_support.h"
#include "internal/topology/spf/spf.h"

namespace lantix::paths {
namespace {

using pathtest::AreaPlan;
using pathtest::Model;

// Dereferences the parse result unchecked, so it is meant for literals known to be valid
// addresses.
IPAddr A(const std::string& s) { return *ParseIPAddr(s); }

// Several tests use the returned context as a temporary inside one statement. That works because
// decideHop, unmodelledAt and chainPathInfo return values rather than references into the context.
// Keep the context in a variable when rows are added, flags are set or searches() is read
// afterwards.
std::unique_ptr<chainCtx> Ctx(const PerAreaData& m, const std::vector<store::InterAreaRoute>& ia = {},
                              std::vector<store::ExternalRoute> ext = {}) {
  return chainCtxFromRows(m, "ospfv2", ia, std::move(ext));
}

store::InterAreaRoute Summary(const std::string& area, const std::string& dev, const std::string& net, int64_t metric) {
  store::InterAreaRoute r;
  r.AreaID = area;
  r.DeviceID = dev;
  r.Network = net;
  r.Metric = metric;
  return r;
}

// Leaves AdvRouter unset, which is enough while the advertiser sits in the same area as the router
// deciding. Use ExternalOf where the route has to be matched with an ASBR summary.
store::ExternalRoute External(const std::string& area, const std::string& dev, const std::string& net, int type,
                              int64_t metric, std::optional<std::string> fa = std::nullopt, bool nssa = false) {
  store::ExternalRoute r;
  r.AreaID = area;
  r.DeviceID = dev;
  r.Network = net;
  r.MetricType = type;
  r.Metric = metric;
  r.FwdAddr = std::move(fa);
  r.IsNSSA = nssa;
  return r;
}

// Decisions and next hops over random areas equal what a shortest-path search from
// every router itself gives (parallel and one-way links, unreachable islands, devices
// that may not be transited).
TEST(ForwardingChainDecision, EqualsEachRoutersOwnSearchOnRandomGraphs) {
  // The fixed seed makes the 40 graphs repeat on each run, so a failing round number can be
  // reproduced. Numbers are taken with a plain modulo because the engine's output is fixed by the
  // C++ standard, while that of the library's distributions is not. Adding or moving a draw
  // changes the graphs that follow it.
  std::mt19937 rng(20261228);
  for (int round = 0; round < 40; ++round) {
    // Gives 6 to 25 routers. In the smallest graphs routers 6 and 9 do not exist, so their /32
    // destinations have no owner and the no-route branch below is reached even without an
    // unreachable island.
    const int n = 6 + static_cast<int>(rng() % 20);
    store::TopologyGraph g;
    auto id = [](int i) { return "d" + std::to_string(100 + i); };
    for (int i = 0; i < n; ++i) {
      store::Device d;
      d.ID = id(i);
      d.RouterID = "10.0." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
      g.Devices.push_back(d);
      store::DeviceAreaMembership mem;
      mem.DeviceID = d.ID;
      mem.AreaID = "a1";
      mem.NoTransit = rng() % 9 == 0;
      g.Memberships.push_back(mem);
      // Every third device owns a /32 and some share a /30 with a neighbour.
      if (i % 3 == 0) g.StubNetworks.push_back({"", "10.9." + std::to_string(i) + ".1/32", d.ID, int(rng() % 5), "a1"});
      if (i % 4 == 0) g.StubNetworks.push_back({"", "10.8.0.0/30", d.ID, int(1 + rng() % 3), "a1"});
    }
    // Between n and 3n - 1 attempts. Pairs that draw the same router twice are dropped, so the
    // real number of links can be lower. Nothing prevents the same pair from being drawn again,
    // which is where parallel links come from.
    const int links = n + static_cast<int>(rng() % (2 * n));
    for (int l = 0; l < links; ++l) {
      const int a = static_cast<int>(rng() % n), b = static_cast<int>(rng() % n);
      if (a == b) continue;
      store::Link link;
      link.ID = "l" + std::to_string(round) + "-" + std::to_string(l);
      link.SourceDeviceID = id(a);
      link.DestDeviceID = id(b);
      // The two directions are drawn separately, so a link can cost 0 one way and 1 to 4 the
      // other. A model that read the wrong direction's cost would then disagree with the reference
      // search.
      link.CostForward = rng() % 6 == 0 ? 0 : static_cast<int>(1 + rng() % 4);
      link.CostReverse = rng() % 6 == 0 ? 0 : static_cast<int>(1 + rng() % 4);
      link.State = rng() % 10 == 0 ? "down" : "up";
      g.Links.push_back(link);
    }
    auto m = std::make_unique<PerAreaData>();
    auto graph = std::make_shared<const store::TopologyGraph>(g);
    m->graphs["a1"] = graph;
    m->areaLabels["a1"] = "0.0.0.1";
    m->areaProtocols["a1"] = "ospfv2";
    finishModel(*m);
    auto c = Ctx(*m);
    // The reference answer comes from a forward search rooted at the deciding router, whereas the
    // model searches from the advertiser over the transposed graph. The two share the graph but
    // not the direction, so a mistake in transposing costs or in deriving first hops shows up as a
    // difference.
    const auto adj = topology::spf::BuildAdjacency(g);
    for (int r = 0; r < n; ++r) {
      const auto tree = topology::spf::DijkstraECMP(adj, id(r));
      for (const std::string dest : {"10.8.0.2", "10.9.0.1", "10.9.3.1", "10.9.6.1", "10.9.9.1"}) {
        // The routers' own view: the nearest owners of the longest matching prefix.
        std::string want_prefix;
        int64_t best = -1;
        std::set<std::string> advs, hops;
        bool self = false;
        for (int plen : {32, 30}) {
          for (const auto& s : g.StubNetworks) {
            auto p = ParseIPPrefix(s.Network);
            if (p->Bits != plen || !PrefixContains(*p, A(dest))) continue;
            // An owned prefix beats remote owners of the same length at whatever distance. Rows
            // arrive in router order, so a remote owner may already have been collected: the sets
            // are cleared here, and the check after this block ignores owners that come later.
            if (s.DeviceID == id(r)) {
              if (best != 0 || !self) advs.clear(), hops.clear();
              best = 0;
              self = true;
              advs.insert(id(r));
              want_prefix = s.Network;
              continue;
            }
            if (self) continue;
            auto it = tree.Dist.find(s.DeviceID);
            if (it == tree.Dist.end()) continue;
            const int64_t cost = it->second + s.Cost;
            // A strictly lower cost throws away the earlier owners, and the equality test that
            // follows then adds both a new best and a tie. Owners at distance 4 with stub cost 1
            // and at distance 3 with stub cost 2 both total 5, so both stay as advertisers and
            // their first hops are merged.
            if (best < 0 || cost < best) {
              best = cost;
              advs.clear();
              hops.clear();
            }
            if (cost == best) {
              advs.insert(s.DeviceID);
              for (auto& h : topology::spf::FirstHopsECMP(&tree, id(r), s.DeviceID)) hops.insert(h);
              want_prefix = s.Network;
            }
          }
          // Stops at the longest length that has a reachable owner. A length whose owners are all
          // unreachable leaves best at -1, and the search moves on to the shorter one.
          if (best >= 0) break;
        }
        auto d = c->decideHop(id(r), A(dest));
        if (best < 0) {
          EXPECT_FALSE(d) << "round " << round << " router " << r << " dest " << dest;
          continue;
        }
        ASSERT_TRUE(d) << "round " << round << " router " << r << " dest " << dest;
        EXPECT_EQ(d->Prefix, want_prefix);
        EXPECT_EQ(d->SelfOwned, self);
        // The reference stores 0 as the cost of an owned prefix, while the decision reports the
        // router's own cost on it, for example 6 for the broadcast network in the next test. There
        // are no next hops to compare either, so the remaining checks cover remote routes alone.
        if (self) continue;
        EXPECT_EQ(d->Metric, best) << "round " << round << " router " << r << " dest " << dest;
        // Compared as sets because the reference collects its results in a different order. The
        // order of next hops matters to the walk and is pinned down separately in
        // RouteChoiceEdgeCases.
        EXPECT_EQ(std::set<std::string>(d->Advertisers.begin(), d->Advertisers.end()), advs);
        EXPECT_EQ(std::set<std::string>(d->NextHops.begin(), d->NextHops.end()), hops)
            << "round " << round << " router " << r << " dest " << dest;
      }
    }
  }
}

// The "rid-" prefix has to match the one ASBRSummary puts into ASBRID. The context looks up ASBR
// summaries by area and ASBR ID, so with a different spelling the external would have no way to be
// reached from another area.
store::ExternalRoute ExternalOf(const std::string& area, const std::string& asbr, const std::string& net, int type,
                                int64_t metric, bool nssa = false) {
  auto r = External(area, asbr, net, type, metric, std::nullopt, nssa);
  r.AdvRouter = "rid-" + asbr;
  return r;
}

// The row says that abr, seen from the given area, can reach asbr at this metric. The total
// distance is the deciding router's own distance to abr plus this value.
store::ASBREntry ASBRSummary(const std::string& area, const std::string& abr, const std::string& asbr, int64_t metric) {
  store::ASBREntry e;
  e.AreaID = area;
  e.DeviceID = abr;
  e.AdvRouter = "rid-" + abr;
  e.ASBRID = "rid-" + asbr;
  e.Metric = metric;
  return e;
}

// Routes a router holds that no stub network of its area names: a broadcast network,
// an external of an ASBR in another area, an AS-external recorded only in another area,
// and the NSSA route a border router translates.
TEST(ForwardingChainDecision, RoutesBeyondTheAreasStubNetworks) {
  // A broadcast network between x and y ("<DR address>:<length>"): each attached router
  // owns it at its own cost onto it; a router behind x reaches it through x.
  for (const std::string state : {"up", "down"}) {
    SCOPED_TRACE(state);
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"s", "x", "y"},
                     .links = {{"s", "x", 1}}}});
    // The model holds its graphs as shared const objects, so a graph is changed by copying it,
    // editing the copy and storing that back. finishModel is then run again before a context is
    // built over the new graph.
    store::TopologyGraph g = *m->graphs.at("a1");
    store::Link lan;
    lan.ID = "lan";
    lan.SourceDeviceID = "x";
    lan.DestDeviceID = "y";
    lan.CostForward = 4;
    lan.CostReverse = 6;
    lan.LinkType = "transit";
    lan.SegmentKey = "10.34.0.3:24";
    lan.State = state;
    g.Links.push_back(lan);
    m->graphs["a1"] = std::make_shared<const store::TopologyGraph>(std::move(g));
    finishModel(*m);
    auto c = Ctx(*m);
    auto far = c->decideHop("s", A("10.34.0.9"));
    auto own = c->decideHop("y", A("10.34.0.9"));
    if (state == "down") {
      EXPECT_FALSE(far);
      EXPECT_FALSE(own);
      continue;
    }
    ASSERT_TRUE(far && own);
    EXPECT_EQ(far->Prefix, "10.34.0.0/24");
    EXPECT_EQ(far->RouteType, "O");
    // One for the link from s to x plus x's own cost of 4 onto the network. The cost belongs to
    // the side that is attached: forward for x, reverse for y, which is why y reports 6 for the
    // same network below.
    EXPECT_EQ(far->Metric, 5);
    EXPECT_EQ(far->NextHops, std::vector<std::string>{"x"});
    EXPECT_EQ(own->RouteType, "C");
    EXPECT_EQ(own->Metric, 6);
    EXPECT_TRUE(own->SelfOwned);
  }

  // s sits in area 1 only; the ASBR in the backbone. Its external is reached through
  // the cheaper ASBR summary in area 1: abr2's (5 + 3) over abr1's (1 + 10).
  const std::vector<AreaPlan> two_areas = {
      {.id = "a0", .label = "0.0.0.0", .protocol = "ospfv2", .devices = {"abr1*", "abr2*", "asbr"},
       .links = {{"abr1", "asbr", 10}, {"abr2", "asbr", 3}}},
      {.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"s", "abr1*", "abr2*"},
       .links = {{"s", "abr1", 1}, {"s", "abr2", 5}}}};
  const std::vector<store::ASBREntry> summaries = {ASBRSummary("a1", "abr1", "asbr", 10),
                                                    ASBRSummary("a1", "abr2", "asbr", 3)};
  struct Case {
    const char* what;
    std::string recorded_in;  // area the external row was recorded in
    std::string area1_type;
    bool with_summaries;
    int type;
    std::optional<int64_t> metric;  // none: no route
  } cases[] = {
      {"type 2, recorded in area 1", "a1", "normal", true, 2, 20},
      {"type 1 adds the summary's price", "a1", "normal", true, 1, 28},
      {"recorded only in the backbone", "a0", "normal", true, 2, 20},
      {"recorded only in the backbone, area 1 a stub area", "a0", "stub", true, 2, std::nullopt},
      {"no ASBR summary", "a1", "normal", false, 2, std::nullopt},
      {"recorded only in an area of another instance", "a0", "normal", true, 2, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case edits its own copy of the plan, so a changed area type or instance does not leak
    // into the cases after it.
    auto plan = two_areas;
    plan[1].type = k.area1_type;
    // The label doubles as a switch: the backbone is moved to a second instance when the text
    // contains "another instance". Rewording that label without care would silently turn the case
    // into an ordinary backbone one, which does have a route.
    if (std::string(k.what).find("another instance") != std::string::npos) plan[0].instance = "pi-2";
    auto m = Model(plan);
    auto c = Ctx(*m, {}, {ExternalOf(k.recorded_in, "asbr", "198.19.0.0/24", k.type, 20)});
    if (k.with_summaries) c->addASBRSummaries(summaries);
    auto d = c->decideHop("s", A("198.19.0.1"));
    if (!k.metric) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(d->RouteType, k.type == 1 ? "E1" : "E2");
    // A type 1 route adds the distance to the ASBR: 20 + 5 + 3 = 28. A type 2 route keeps its
    // external metric of 20, yet the same distance of 8 against 11 still decides that the next hop
    // is abr2.
    EXPECT_EQ(d->Metric, *k.metric);
    EXPECT_EQ(d->NextHops, std::vector<std::string>{"abr2"});
    EXPECT_FALSE(d->LocalExternal);
  }

  // t translates n's NSSA route into the backbone: t forwards on the NSSA route, b
  // behind it on t's AS-external.
  {
    auto m = Model({{.id = "a0", .label = "0.0.0.0", .protocol = "ospfv2", .devices = {"t*", "b"},
                     .links = {{"t", "b", 1}}},
                    {.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .type = "nssa", .devices = {"t*", "n"},
                     .links = {{"t", "n", 2}}}});
    auto c = Ctx(*m, {},
                 {ExternalOf("a0", "t", "198.19.88.0/24", 2, 20), ExternalOf("a1", "n", "198.19.88.0/24", 2, 20, true)});
    // In the backbone t is itself the advertiser of this prefix, which on its own would count as a
    // local external and end the chain at t. Because n, a fellow member of a1, originates the same
    // prefix as an NSSA route, t's row is taken as a translation and t forwards towards n.
    auto at_t = c->decideHop("t", A("198.19.88.1"));
    ASSERT_TRUE(at_t);
    EXPECT_EQ(at_t->RouteType, "N2");
    EXPECT_FALSE(at_t->LocalExternal);
    EXPECT_EQ(at_t->NextHops, std::vector<std::string>{"n"});
    auto at_b = c->decideHop("b", A("198.19.88.1"));
    ASSERT_TRUE(at_b);
    EXPECT_EQ(at_b->RouteType, "E2");
    EXPECT_EQ(at_b->NextHops, std::vector<std::string>{"t"});
  }
}

// Each block builds a model in which one rule alone settles the route, so a failure points at the
// rule named above the block.
TEST(ForwardingChainDecision, RouteChoiceEdgeCases) {
  // A connected /24 loses to another device's /32 inside it.
  {
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"r1", "r2"},
                     .links = {{"r1", "r2", 10}},
                     .stubs = {{"r1", "10.0.0.0/24", 1}, {"r2", "10.0.0.5/32", 1}}}});
    auto d = Ctx(*m)->decideHop("r1", A("10.0.0.5"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->RouteType, "O");
    EXPECT_EQ(d->Prefix, "10.0.0.5/32");
    // The link costs 10 and the stub 1. The router's own /24 would cost just 1, but prefix length
    // is compared before both cost and being connected.
    EXPECT_EQ(d->Metric, 11);
    EXPECT_EQ(d->NextHops, std::vector<std::string>{"r2"});
  }
  // Two owners at equal total cost: both advertisers, the union of the first hops.
  {
    // Both totals are 1 + 1 + 3 = 5, through different first hops. The decision must keep both
    // owners and not stop at the first one found.
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"s", "x", "y", "o1", "o2"},
                     .links = {{"s", "x", 1}, {"s", "y", 1}, {"x", "o1", 1}, {"y", "o2", 1}},
                     .stubs = {{"o1", "10.5.0.0/24", 3}, {"o2", "10.5.0.0/24", 3}}}});
    auto d = Ctx(*m)->decideHop("s", A("10.5.0.9"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Advertisers, (std::vector<std::string>{"o1", "o2"}));
    EXPECT_EQ(d->NextHops, (std::vector<std::string>{"x", "y"}));
  }
  // Next hops in numeric router-ID order: 10.0.0.2 before 10.0.0.10.
  {
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2",
                     .devices = {"s@10.0.0.1", "b@10.0.0.10", "a@10.0.0.2", "t@10.0.0.9"},
                     .links = {{"s", "a", 1}, {"s", "b", 1}, {"a", "t", 1}, {"b", "t", 1}},
                     .stubs = {{"t", "10.0.0.9/32", 0}}}});
    auto d = Ctx(*m)->decideHop("s", A("10.0.0.9"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->NextHops, (std::vector<std::string>{"a", "b"}));
  }
  // An external whose forwarding address is an interface of x is reached through x.
  {
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"s", "x", "asbr"},
                     .links = {{"s", "x", 1}, {"s", "asbr", 1}, {"x", "asbr", 5}},
                     .interfaces = {{"x", "10.7.7.1"}}}});
    // Both x and asbr are one link of cost 1 away from s, so distance does not hide a mistake
    // here: sending the packet towards the originator instead of the owner of the forwarding
    // address would give asbr as the next hop.
    auto d = Ctx(*m, {}, {External("a1", "asbr", "198.19.0.0/16", 2, 20, "10.7.7.1", true)})
                 ->decideHop("s", A("198.19.1.1"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->RouteType, "N2");
    EXPECT_EQ(d->Advertisers, std::vector<std::string>{"x"});
    EXPECT_EQ(d->NextHops, std::vector<std::string>{"x"});
  }
  // Equal type-2 metrics: the nearer ASBR alone; equal distances tie.
  for (int far : {20, 10}) {
    // e1 is at 5 + 5 = 10 in both rounds. With far = 20 the link to n2 costs 15 and e2 is at 20,
    // so e1 wins; with far = 10 that link costs 5 and both are at 10. The reported metric stays 20
    // throughout, as the distance is merely a tie-breaker for type 2.
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"r1", "n1", "n2", "e1", "e2"},
                     .links = {{"r1", "n1", 5}, {"n1", "e1", 5}, {"r1", "n2", far - 5}, {"n2", "e2", 5}}}});
    auto d = Ctx(*m, {},
                 {External("a1", "e1", "198.19.77.0/24", 2, 20), External("a1", "e2", "198.19.77.0/24", 2, 20)})
                 ->decideHop("r1", A("198.19.77.1"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->RouteType, "E2");
    EXPECT_EQ(d->Metric, 20);
    if (far == 20) {
      EXPECT_EQ(d->NextHops, std::vector<std::string>{"n1"});
    } else {
      EXPECT_EQ(d->NextHops, (std::vector<std::string>{"n1", "n2"}));
    }
  }
  // An ABR whose backbone attachment overrides its area ignores that area's summaries.
  {
    auto m = Model({{.id = "a0", .label = "0.0.0.0", .protocol = "ospfv2", .type = "backbone",
                     .devices = {"abr*", "b"}, .links = {{"abr", "b", 1}}},
                    {.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"abr*", "x"},
                     .links = {{"abr", "x", 1}}}});
    // By cost alone the area 1 summary would win with 1 + 1 = 2 against 1 + 50 = 51. The dearer
    // backbone route is expected because the filter on areas is applied before metrics are
    // compared.
    auto d = Ctx(*m, {Summary("a1", "x", "10.44.0.0/16", 1), Summary("a0", "b", "10.44.0.0/16", 50)})
                 ->decideHop("abr", A("10.44.0.1"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->AreaIDs, std::vector<std::string>{"a0"});
    EXPECT_EQ(d->Metric, 51);
  }
}

// unmodelledAt returns a code and a sentence, and an empty code means that the router's decision
// can be modelled. Wording is compared in full because the sentence is meant for the reader of the
// path.
TEST(ForwardingChainDecision, UnmodelledRouters) {
  // Two instances that both carry IPv4 ("ipv4" and "multi") are not modelled; "ipv4" and
  // "ipv6" are.
  for (auto [second, unmodelled] : {std::pair{"multi", true}, std::pair{"ipv6", false}}) {
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .instance = "pi-1", .devices = {"r"}},
                    {.id = "a2", .label = "0.0.0.2", .protocol = "ospfv3", .instance = "pi-2", .devices = {"r"},
                     .family = second}});
    auto [code, sentence] = Ctx(*m)->unmodelledAt("r", A("10.1.1.1"));
    EXPECT_EQ(code.empty(), !unmodelled) << second;
    if (unmodelled) {
      EXPECT_EQ(code, "unmodelled");
      EXPECT_EQ(sentence, "r runs 2 protocol instances that can both carry this address family — the "
                          "administrative-distance race between them is not modelled");
    }
  }
  // An incomplete instance that sorts first wins over a virtual link in a later area.
  {
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .instance = "pi-1", .devices = {"r"}},
                    {.id = "a2", .label = "0.0.0.2", .protocol = "ospfv2", .instance = "pi-1", .devices = {"r"}}});
    auto c = Ctx(*m);
    // The two sets use different keys: incomplete instances are stored by protocol instance ID,
    // virtual links by area ID. Both conditions hold for r, and the one met first in area order is
    // reported, so a1's instance is named before a2's virtual link.
    c->incompletePI.insert("pi-1");
    c->virtualLinkAreas.insert("a2");
    auto [code, sentence] = c->unmodelledAt("r", A("10.1.1.1"));
    EXPECT_EQ(code, "area_out_of_scope");
    EXPECT_EQ(sentence, "r is in protocol instance ospfv2/1, whose areas are not all in the selected scope");
  }
  // Without a hierarchy an IS-IS area is unsupported under its own ID.
  {
    auto m = Model({{.id = "a9", .label = "49.0001", .protocol = "isis", .devices = {"r"}}}, false);
    auto c = Ctx(*m);
    // The lister returns an empty list, so it offers nothing to identify the area by. The area's
    // own ID has to serve as the instance key.
    c->classifyInstances([](const std::string&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; },
                         {"a9"});
    EXPECT_TRUE(c->unsupportedPI.contains("a9"));
  }
  // A link of type "virtual-link" marks its area; any other spelling does not.
  for (auto [type, marked] : {std::pair{"virtual-link", true}, std::pair{"Virtual-link", false},
                              std::pair{"virtual-link ", false}}) {
    store::TopologyGraph g;
    store::Link l;
    l.ID = "vl";
    l.LinkType = type;
    g.Links.push_back(l);
    PerAreaData m;
    m.graphs["a1"] = std::make_shared<const store::TopologyGraph>(g);
    finishModel(m);
    // The context fills virtualLinkAreas while it is being built from the model, with no further
    // call needed. The match is exact, including letter case and trailing spaces.
    EXPECT_EQ(Ctx(m)->virtualLinkAreas.contains("a1"), marked) << "'" << type << "'";
  }
}

// A line r0 - r1 - … of `n` routers; the last owns 10.99.0.1/32.
std::unique_ptr<PerAreaData> Line(int n) {
  AreaPlan a{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2"};
  for (int i = 0; i < n; ++i) {
    a.devices.push_back("r" + std::to_string(i) + "@10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    a.stubs.push_back({"r" + std::to_string(i), "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
                                                    "/32", 0});
    if (i > 0) a.links.push_back({"r" + std::to_string(i - 1), "r" + std::to_string(i), 10});
  }
  return Model({a});
}

// Each block leads a walk to a different ending: delivered, max_hops, loop, delivered_elsewhere,
// no_route and unmodelled. Code that reads the result should tell them apart by the terminated
// string, since a path with hops in it may still have stopped short.
TEST(ForwardingChainWalk, StopsAndRendering) {
  // The source owns the destination: one hop, delivered, no caveat.
  {
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"s@10.1.1.1"},
                     .stubs = {{"s", "10.1.1.1/32", 7}}}});
    auto p = Ctx(*m)->chainPathInfo("s", "s", A("10.1.1.1"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Hops.size(), 1u);
    EXPECT_EQ(p->Terminated, "delivered");
    EXPECT_EQ(p->TotalCost, 7);
    // No link is crossed, so the traversed cost consists of the stub's own cost. It equals the
    // route metric, and therefore no caveat about differing metrics appears.
    EXPECT_EQ(p->TraversedCost, 7);
    EXPECT_EQ(p->Caveat, "");
    EXPECT_TRUE(p->Hops[0].Proven);
  }
  // A line of 40 routers: 32 recorded, "max_hops".
  {
    auto m = Line(40);
    auto p = Ctx(*m)->chainPathInfo("r0", "r39", A("10.0.0.40"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Terminated, "max_hops");
    // The budget counts routers, the source included, so the path runs from r0 to r31. As the
    // destination was not reached, the traversed cost is given as -1 instead of a partial sum that
    // could be mistaken for the full price.
    EXPECT_EQ(p->Hops.size(), 32u);
    EXPECT_EQ(p->Caveat, "partial forwarding chain: the 32-hop budget ran out");
    EXPECT_EQ(p->TraversedCost, -1);
  }
  // Two routers each taking the other's summary: a loop, the first not recorded twice.
  {
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"a", "b"},
                     .links = {{"a", "b", 1}}}});
    // A router does not consider its own summary, so each of the two has just the other's route at
    // 1 + 5 = 6. The walk goes from a to b and ends when b points back at a, before a is added a
    // second time.
    auto c = Ctx(*m, {Summary("a1", "a", "10.66.0.0/16", 5), Summary("a1", "b", "10.66.0.0/16", 5)});
    auto w = c->walk("a", A("10.66.1.1"), "", 32, {});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->terminated, "loop");
    EXPECT_EQ(w->devices, (std::vector<std::string>{"a", "b"}));
  }
  // The destination's network is also held by a router met first.
  {
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"s", "x", "t@10.3.3.3"},
                     .links = {{"s", "x", 1}, {"x", "t", 1}},
                     .stubs = {{"x", "10.3.3.3/32", 0}, {"t", "10.3.3.3/32", 0}}}});
    // The walk goes from s to x and stops there, since x holds the /32 itself. The path counts as
    // delivered but not to t, the device the caller named, and that difference is what selects the
    // ending and the caveat.
    auto p = Ctx(*m)->chainPathInfo("s", "t", A("10.3.3.3"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Terminated, "delivered_elsewhere");
    EXPECT_EQ(p->Caveat, "the packet is delivered at x, which advertises the destination prefix itself — not at the "
                         "device asked about (duplicate advertisement)");
    EXPECT_TRUE(p->ECMPPaths.empty());
  }
  // No route at the second router.
  {
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"s", "x"},
                     .links = {{"s", "x", 1}}}});
    auto c = Ctx(*m, {Summary("a1", "x", "10.67.0.0/16", 5)});
    auto w = c->walk("s", A("10.67.0.1"), "", 32, {});
    ASSERT_TRUE(w);
    // x's own summary is no candidate for x.
    EXPECT_EQ(w->terminated, "no_route");
    EXPECT_EQ(w->devices.size(), 2u);
    // A router without a route still gets an entry in decisions, and that entry is a null pointer.
    // Code that goes through devices and decisions together must test the pointer before using it.
    EXPECT_FALSE(w->decisions.back());
  }
  // The router's own external with no tie: unmodelled, with the redistribution sentence.
  {
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"s", "asbr"},
                     .links = {{"s", "asbr", 1}}}});
    auto c = Ctx(*m, {}, {External("a1", "asbr", "203.0.113.0/24", 2, 20)});
    // A router's own redistributed route still yields a decision, marked LocalExternal and without
    // next hops, unlike a missing route, which yields none. The walk can thus stop with
    // "unmodelled" and an explanation instead of claiming that the router has no route.
    auto d = c->decideHop("asbr", A("203.0.113.1"));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->LocalExternal);
    EXPECT_TRUE(d->NextHops.empty());
    auto w = c->walk("s", A("203.0.113.1"), "", 32, {});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->terminated, "unmodelled");
    EXPECT_EQ(w->decisions.back()->Unmodelled,
              "asbr reaches the destination through a redistributed external route (E2) — the onward path is decided "
              "by the protocol that redistributed it, which Lantix does not read here");
  }
}

TEST(ForwardingChainWalk, LinksVariantsAndCaveat) {
  // Parallel links of 10 and 5 in the hop's direction: the cost-5 link; a down link never.
  {
    store::TopologyGraph g;
    for (const char* d : {"s", "t"}) {
      store::Device dev;
      dev.ID = d;
      dev.RouterID = std::string(d) == "s" ? "10.0.0.1" : "10.0.0.2";
      g.Devices.push_back(dev);
    }
    auto link = [&](const std::string& id, int fwd, int rev, const std::string& state) {
      store::Link l;
      l.ID = id;
      l.SourceDeviceID = "s";
      l.DestDeviceID = "t";
      l.CostForward = fwd;
      l.CostReverse = rev;
      l.State = state;
      g.Links.push_back(l);
    };
    // Each wrong rule would pick another link: ignoring direction favours l-b with its reverse
    // cost of 1, and ignoring state favours l-a with its cost of 1. The links l-c and l-d tie at
    // 5, and l-c is expected, which comes first both in the list and by ID.
    link("l-b", 10, 1, "up");
    link("l-c", 5, 9, "up");
    link("l-a", 1, 1, "down");
    link("l-d", 5, 9, "up");
    g.StubNetworks.push_back({"", "10.0.0.2/32", "t", 0, "a1"});
    PerAreaData m;
    m.graphs["a1"] = std::make_shared<const store::TopologyGraph>(g);
    m.areaProtocols["a1"] = "ospfv2";
    finishModel(m);
    auto p = Ctx(m)->chainPathInfo("s", "t", A("10.0.0.2"));
    ASSERT_TRUE(p);
    // Asserted before indexing, because the checks below read the second hop. A hop carries the
    // link used to arrive at it, so the link between s and t is stored with t.
    ASSERT_EQ(p->Hops.size(), 2u);
    EXPECT_EQ(p->Hops[1].LinkID, "l-c");
    EXPECT_EQ(p->Hops[1].Cost, 5);
    EXPECT_EQ(p->TraversedCost, 5);
  }
  // Three equal next hops at the source and two at the next router: four distinct paths.
  {
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2",
                     .devices = {"s@10.0.0.1", "a@10.0.0.2", "b@10.0.0.3", "c@10.0.0.4", "p@10.0.0.5", "q@10.0.0.6",
                                 "t@10.0.0.9"},
                     .links = {{"s", "a", 1}, {"s", "b", 1}, {"s", "c", 1}, {"a", "p", 1}, {"a", "q", 1},
                               {"p", "t", 1}, {"q", "t", 1}, {"b", "t", 2}, {"c", "t", 2}},
                     .stubs = {{"t", "10.0.0.9/32", 0}}}});
    auto p = Ctx(*m)->chainPathInfo("s", "t", A("10.0.0.9"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Terminated, "delivered");
    // Every path costs 3: 1 + 1 + 1 through a, or 1 + 2 through b or c. The main path takes the
    // next hop with the lowest router ID at each split, which is a at the source and p at a.
    EXPECT_EQ(pathtest::Devices(p->Hops), (std::vector<std::string>{"s", "a", "p", "t"}));
    std::set<std::vector<std::string>> variants;
    for (const auto& v : p->ECMPPaths) variants.insert(pathtest::Devices(v));
    EXPECT_EQ(variants, (std::set<std::vector<std::string>>{{"s", "a", "q", "t"}, {"s", "b", "t"}, {"s", "c", "t"}}));
    // Counts the main path together with its three variants, whereas ECMPBranches counts the equal
    // next hops at a single router. The two numbers need not agree: here the source has three
    // branches but there are four paths.
    EXPECT_EQ(p->ECMPCount, 4);
    EXPECT_EQ(p->Hops[0].ECMPBranches, 3);
    EXPECT_EQ(p->Hops[1].ECMPBranches, 2);
    EXPECT_TRUE(p->Hops[0].Proven);
  }
  // Many equal paths: never more than seven variants.
  {
    AreaPlan a{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"s@10.0.0.1", "t@10.0.0.2"}};
    for (int i = 0; i < 12; ++i) {
      const std::string x = "m" + std::to_string(i);
      a.devices.push_back(x + "@10.1.0." + std::to_string(i + 1));
      a.links.push_back({"s", x, 1});
      a.links.push_back({x, "t", 1});
    }
    a.stubs.push_back({"t", "10.0.0.2/32", 0});
    auto m = Model({a});
    auto p = Ctx(*m)->chainPathInfo("s", "t", A("10.0.0.2"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ECMPPaths.size(), 7u);
    // Twelve equal paths of cost 2 exist, yet the count is the main path plus the seven variants
    // kept. A value of 8 therefore means at least eight paths, not exactly eight.
    EXPECT_EQ(p->ECMPCount, 8);
  }
  // An inter-area route priced at the ABR: the metric caveat, and "O IA" never proven.
  {
    auto m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"s", "abr*"},
                     .links = {{"s", "abr", 10}}},
                    {.id = "a0", .label = "0.0.0.0", .protocol = "ospfv2", .type = "backbone",
                     .devices = {"abr*", "t@10.4.4.4"}, .links = {{"abr", "t", 50}},
                     .stubs = {{"t", "10.4.4.4/32", 0}}}});
    auto c = Ctx(*m, {Summary("a1", "abr", "10.4.4.4/32", 20)});
    auto p = c->chainPathInfo("s", "t", A("10.4.4.4"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Terminated, "delivered");
    // The source adds its distance to abr and the summary's metric, 10 + 20 = 30. The packet
    // really crosses links of 10 and 50, which gives the traversed cost of 60, and this gap is
    // what triggers the caveat.
    EXPECT_EQ(p->TotalCost, 30);
    EXPECT_EQ(p->Hops[0].RouteType, "O IA");
    EXPECT_FALSE(p->Hops[0].Proven);
    EXPECT_EQ(p->TraversedCost, 60);
    EXPECT_EQ(p->Caveat, "the source's routing table says metric 30, while the links the packet actually crosses sum "
                         "to 60 — OSPF inter-area metrics are computed against the advertising ABR, which is not the "
                         "router the packet reaches (RFC 2328 §16.2)");
    // One search per distinct (area, advertiser), whatever the number of routers.
    EXPECT_LE(c->searches(), 3u);
  }
}

// chainOrSPF receives the shortest-path answer and either replaces it with a chain or hands it
// back marked "spf", with a note that explains the refusal. The cases go through the refusal codes
// one by one, so that a refusal never costs the caller its path.
TEST(ForwardingChainModel, RefusalsKeepTheShortestPathView) {
  struct Case {
    std::string name, code;
    // Runs on the finished context, for conditions that are plain public state there. It may be
    // null when the area plan alone causes the refusal, so it is tested before it is called.
    std::function<void(chainCtx&)> setup;
    std::vector<AreaPlan> areas;
  };
  // Each router owns a /32 equal to its router ID, which is what makes a chain possible in both
  // directions. The variants below each take away or change one property of this plan.
  const AreaPlan plain{.id = "a1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"s@10.0.0.1", "t@10.0.0.2"},
                       .links = {{"s", "t", 1}}, .stubs = {{"t", "10.0.0.2/32", 0}, {"s", "10.0.0.1/32", 0}}};
  AreaPlan no_rid = plain;
  no_rid.devices = {"s@10.0.0.1", "t@none"};
  AreaPlan no_anchor = plain;
  no_anchor.stubs = {};
  AreaPlan isis = plain;
  isis.protocol = "isis";
  // The plans do not name an instance, yet the setups insert "pi-1", so these cases rely on Model
  // using that ID by default. An entry under another ID would match no area and the chain would be
  // computed.
  std::vector<Case> cases = {
      {"unresolvable", "destination_address_unresolvable", nullptr, {no_rid}},
      {"no anchor", "no_intra_area_host_anchor", nullptr, {no_anchor}},
      {"IS-IS", "protocol_not_modelled", [](chainCtx& c) { c.unsupportedPI.insert("pi-1"); }, {isis}},
      {"virtual link", "virtual_link_in_scope", [](chainCtx& c) { c.virtualLinkAreas.insert("a1"); }, {plain}},
      {"summaries unread", "summary_data_unavailable", [](chainCtx& c) { c.summaryReadFailed = true; }, {plain}},
      {"incomplete", "protocol_instance_out_of_scope", [](chainCtx& c) { c.incompletePI.insert("pi-1"); }, {plain}},
      {"two instances",
       "multi_instance_address_family",
       nullptr,
       {plain, AreaPlan{.id = "a2", .label = "0.0.0.2", .protocol = "ospfv2", .instance = "pi-2",
                        .devices = {"s@10.0.0.1"}}}},
  };
  for (const auto& tc : cases) {
    auto m = Model(tc.areas);
    auto c = Ctx(*m);
    if (tc.setup) tc.setup(*c);
    PathInfo spf;
    spf.Hops.push_back(makeHop(*m, "s", "", 0, "a1"));
    auto ans = c->chainOrSPF("s", "t", spf);
    ASSERT_TRUE(ans.path) << tc.name;
    EXPECT_EQ(ans.path->PathModel, "spf") << tc.name;
    EXPECT_EQ(ans.path->ModelNote, chainFallbackDetail(tc.code)) << tc.name;
    // Most refusals still report the address that was found for the destination. It stays empty
    // when none could be found, and also when the summaries could not be read, although t has a
    // usable address in that case.
    EXPECT_EQ(ans.resolvedAddress.empty(), tc.code == "destination_address_unresolvable" ||
                                               tc.code == "summary_data_unavailable")
        << tc.name;
    // A note already there survives.
    spf.ModelNote = "set before";
    // The path is passed by value, so spf is unchanged by the earlier call and can be reused. An
    // existing note takes precedence over the refusal text, while the model name is still filled
    // in by the call.
    EXPECT_EQ(c->chainOrSPF("s", "t", spf).path->ModelNote, "set before") << tc.name;
  }
  // Refused one way (the reverse target has no host route), chained the other.
  {
    AreaPlan a = plain;
    a.stubs = {{"t", "10.0.0.2/32", 0}};
    auto m = Model({a});
    auto c = Ctx(*m);
    EXPECT_EQ(c->chainOrSPF("s", "t", PathInfo{}).path->PathModel, "chain");
    EXPECT_EQ(c->chainOrSPF("t", "s", PathInfo{}).path->PathModel, "spf");
  }
}

// The prefix chain: a square of one area behind an ABR-priced summary.
struct PrefixLab {
  // The input below holds raw pointers to this model and to the two row vectors, so a PrefixLab
  // must not be copied or moved. Changing or assigning the vectors in place is fine, because the
  // members keep their addresses.
  std::unique_ptr<PerAreaData> m;
  std::vector<store::Interface> ifaces;
  std::vector<store::InterAreaRoute> sums;
  PathResult winner;
  FwdAddrInput in;

  explicit PrefixLab(const std::string& proto = "ospfv2") {
    m = Model({{.id = "a1", .label = "0.0.0.1", .protocol = proto, .devices = {"s@10.0.0.1", "abr@10.0.0.2*"},
                .links = {{"s", "abr", 10}}},
               {.id = "a0", .label = "0.0.0.0", .protocol = proto, .type = "backbone",
                .devices = {"abr@10.0.0.2*", "t@10.0.0.3"}, .links = {{"abr", "t", 50}}, .family = "ipv4"}});
    // Area a0 already gets its family from the plan. Setting it for a1 too makes both areas agree,
    // so the run with another protocol name is not refused merely because one area lacks a family.
    if (proto != "ospfv2") (*m->areaHierarchy)["a1"].AddressFamily = "ipv4";
    ifaces = {Iface("t", "a0", "198.18.34.1", "255.255.255.0", 1)};
    sums = {Summary("a1", "abr", "198.18.34.0/24", 20)};
    PathInfo fwd;
    fwd.Hops = {makeHop(*m, "s", "", 0, "a1"), makeHop(*m, "abr", "", 10, "a1")};
    // The prepared answer must agree with what the chain computes at the source: metric 10 + 20 =
    // 30, distance 110 and abr as the next hop. The refusal cases change these values one at a
    // time, because a chain that contradicts the answer it belongs to is withheld.
    fwd.TotalCost = 30;
    fwd.RouteType = "O IA";
    fwd.prefixChainEligible = true;
    winner.ForwardPath = fwd;
    winner.ADValue = 110;
    in.model = m.get();
    in.sourceID = "s";
    // Lies inside the /24 but is not t's interface address. The chain can therefore show that the
    // packet reaches the connected network, not that a device answers there.
    in.chainAddress = "198.18.34.9";
    in.interfacesRead = in.summariesRead = true;
    in.interfaces = &ifaces;
    in.summaries = &sums;
  }
  static store::Interface Iface(const std::string& dev, const std::string& area, const std::string& ip,
                                const std::string& mask, int cost) {
    store::Interface i;
    i.DeviceID = dev;
    i.AreaID = area;
    i.IPAddress = ip;
    i.Mask = mask;
    i.Cost = cost;
    return i;
  }
  // The lister reads this when Run is called, so a case can still extend it. An entry that is not
  // in the model, such as "a7", means that part of the instance cannot be seen, and the chain is
  // refused.
  std::vector<std::string> instanceAreas{"a0", "a1"};
  std::optional<PathInfo> Run(const std::string& prefix = "198.18.34.0/24") {
    return prefixForwardingChainWith(
        [this](const std::string&) -> Result<std::vector<std::string>> { return instanceAreas; }, in, prefix, "ospfv2",
        {}, false, winner);
  }
};

TEST(PrefixForwardingChain, DeliveredAtTheConnectedNetworkOrNothing) {
  {
    PrefixLab lab;
    auto p = lab.Run();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->PathModel, "chain");
    EXPECT_EQ(p->Terminated, "delivered_prefix");
    EXPECT_EQ(pathtest::Devices(p->Hops), (std::vector<std::string>{"s", "abr", "t"}));
    // The links cost 10 and 50 and t's interface 1, so the sum is 61. The last hop's own route
    // metric is expected to be 0 all the same, as its network is directly connected.
    EXPECT_EQ(p->TraversedCost, 61);
    EXPECT_EQ(p->ECMPCount, 1);
    for (const auto& h : p->Hops) EXPECT_FALSE(h.Proven);
    EXPECT_EQ(p->Hops[2].RouteMetric, 0);
    EXPECT_EQ(p->Hops[2].RouteType, "C");
    EXPECT_EQ(p->ModelNote, "Each intermediate router's route is recomputed for the requested address. The chain "
                            "ends at its connected destination network, not at a verified destination device.");
  }
  struct Case {
    std::string name;
    std::function<void(PrefixLab&)> change;
    std::string prefix = "198.18.34.0/24";
  };
  const std::vector<Case> refused = {
      {"past time", [](PrefixLab& l) { l.in.at = Time{} + std::chrono::seconds(1); }},
      {"address bits beyond the length", [](PrefixLab& l) { l.in.chainAddress = "10.1.0.1"; }, "10.1.0.0/15"},
      {"not eligible", [](PrefixLab& l) { l.winner.ForwardPath->prefixChainEligible = false; }},
      {"caveat on the answer", [](PrefixLab& l) { l.winner.ForwardPath->Caveat = "x"; }},
      {"mask with a hole", [](PrefixLab& l) { l.ifaces.push_back(PrefixLab::Iface("abr", "a0", "10.9.9.1", "255.0.255.0", 1)); }},
      {"negative cost", [](PrefixLab& l) { l.ifaces.push_back(PrefixLab::Iface("abr", "a0", "10.9.9.1", "255.255.255.0", -1)); }},
      {"second hop not a next hop", [](PrefixLab& l) { l.winner.ForwardPath->Hops[1] = makeHop(*l.m, "t", "", 0, "a0"); }},
      {"other AD", [](PrefixLab& l) { l.winner.ADValue = 115; }},
      {"other metric", [](PrefixLab& l) { l.winner.ForwardPath->TotalCost = 31; }},
      {"two instances", [](PrefixLab& l) { (*l.m->areaHierarchy)["a1"].ProtocolInstanceID = "pi-2"; }},
      {"interfaces unread", [](PrefixLab& l) { l.in.interfaceReadFailed = true; }},
      {"an area of the instance out of scope", [](PrefixLab& l) { l.instanceAreas.push_back("a7"); }},

      {"no owner", [](PrefixLab& l) { l.ifaces = {PrefixLab::Iface("t", "a0", "198.18.35.1", "255.255.255.0", 1)}; }},
      {"more specific on the way",
       [](PrefixLab& l) { l.sums.push_back(Summary("a0", "t", "198.18.34.0/25", 1)); }},
  };
  // A collector's interface on the network is no owner: the chain still ends at t,
  // although the collector is nearer to the border router.
  {
    PrefixLab lab;
    store::TopologyGraph g = *lab.m->graphs.at("a0");
    store::Device col;
    col.ID = "col";
    col.RouterID = "10.0.0.9";
    col.IsCollector = true;
    g.Devices.push_back(col);
    store::Link l;
    l.ID = "a0-col";
    l.SourceDeviceID = "abr";
    l.DestDeviceID = "col";
    // Makes the collector by far the cheapest candidate: 1 + 1 = 2 from abr, against 50 + 1 = 51
    // for t. If its interface counted as an owner, the chain would end at the collector.
    l.CostForward = l.CostReverse = 1;
    l.State = "up";
    g.Links.push_back(l);
    lab.m->SetGraph("a0", std::make_shared<const store::TopologyGraph>(g));
    finishModel(*lab.m);
    // Searches are memoised in the model, so after the graph is replaced the stored results have
    // to be dropped. Otherwise a distance computed over the former graph could be used for the new
    // one.
    lab.m->resetSPFMemo();
    lab.ifaces.push_back(PrefixLab::Iface("col", "a0", "198.18.34.2", "255.255.255.0", 1));
    auto p = lab.Run();
    ASSERT_TRUE(p);
    EXPECT_EQ(pathtest::Devices(p->Hops), (std::vector<std::string>{"s", "abr", "t"}));
  }
  for (const auto& tc : refused) {
    PrefixLab lab;
    tc.change(lab);
    EXPECT_FALSE(lab.Run(tc.prefix)) << tc.name;
  }
  {
    PrefixLab lab("ospf");
    EXPECT_FALSE(lab.Run()) << "bare ospf";
  }
}


}  // namespace
}  // namespace lantix::paths
