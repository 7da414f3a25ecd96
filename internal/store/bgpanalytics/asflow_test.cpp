/*
 * Runs the AS-flow core on short hand-written paths and checks the exact maps, nodes and edges
 * that come out. Data takes one route: path groups are tokenized to walks, optionally trimmed to a
 * centre, built into an analysis, given their reach and then reduced to a spine or a shown graph.
 * fillReach has to come before asFlowSpine, because the spine is chosen by reach. Most tests use
 * 65000 as the root, an AS that no test path contains, so edges from the root are easy to tell
 * apart.
 */
#include "internal/store/bgpanalytics/asflow.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lantix::store::bgpanalytics {
namespace {

using Edge = std::pair<uint32_t, uint32_t>;

// A dropped group leaves no element at all, not an empty walk, which is why the size is checked
// before out[0] is read. Count and origin pass through unchanged.
TEST(ASFlowTokenize, DropsPathsWithoutAFirstExternalASOrWithASZero) {
  struct Case {
    std::string path;
    bool kept;
    std::vector<uint32_t> seq;
  };
  // Prepends survive tokenizing (100 100 stays doubled) and are collapsed later. A set in the
  // middle or at the end adds nothing to the sequence, yet its members are still searched for AS
  // 0.
  const std::vector<Case> cases = {
      {"", false, {}},                       // locally originated
      {"(701 702)", false, {}},              // confederation only
      {"{100 200} 300", false, {}},          // AS set first
      {"100 0 300", false, {}},              // AS 0 in the sequence
      {"100 {0 5} 300", false, {}},          // AS 0 inside a set
      {"100 100 200 300", true, {100, 100, 200, 300}},
      {"(65001) 100 200", true, {100, 200}},  // leading confederation segment dropped
      {"100 {200 300}", true, {100}},
  };
  for (const auto& c : cases) {
    // Each row has origin 300, even where the path ends at 200 or 100, so the expected sequences
    // also show that tokenizing doesn't append the origin.
    auto out = asFlowTokenize({{c.path, 300, 2}});
    ASSERT_EQ(out.size(), c.kept ? 1u : 0u) << c.path;
    if (c.kept) {
      EXPECT_EQ(out[0].seq, c.seq) << c.path;
      EXPECT_EQ(out[0].origin, 300u);
      EXPECT_EQ(out[0].n, 2);
    }
  }
}

// The walk is 65000, 100, 100, 200, 300 with weight 5. The repeated 100 gives no edge 100 to 100,
// and its mass is 5, not 10. Origin 300 is already the last AS, so it isn't added a second time.
TEST(ASFlowAnalysis, PrependsMakeNoEdgeAndCountMassOnce) {
  auto a = buildASFlowAnalysis(asFlowTokenize({{"100 100 200 300", 300, 5}}), 65000);
  const std::map<Edge, int64_t> want_edges = {{{65000, 100}, 5}, {{100, 200}, 5}, {{200, 300}, 5}};
  EXPECT_EQ(a.edgeW, want_edges);
  // Whole maps are compared, so this also pins down that the root has no mass entry.
  EXPECT_EQ(a.mass, (std::map<uint32_t, int64_t>{{100, 5}, {200, 5}, {300, 5}}));
  EXPECT_EQ(a.originated, (std::map<uint32_t, int64_t>{{300, 5}}));
  EXPECT_EQ(a.hopOf(100), 1);
  EXPECT_EQ(a.hopOf(200), 2);
  EXPECT_EQ(a.hopOf(300), 3);
  EXPECT_EQ(a.parent.at(300), 200u);
}

// The path stops at 200 but the origin is 300, so the walk gains a last step: 65000, 100, 200,
// 300, which puts 300 at hop 3.
TEST(ASFlowAnalysis, OriginDifferentFromLastASIsAppended) {
  auto a = buildASFlowAnalysis(asFlowTokenize({{"100 200", 300, 1}}), 65000);
  EXPECT_EQ(a.edgeW.count({200, 300}), 1u);
  EXPECT_EQ(a.hopOf(300), 3);
}

// The group through 200 comes first in the input, so a result that depended on arrival order would
// pick 200 as the parent.
TEST(ASFlowAnalysis, EqualIncomingWeightsGoToTheLowerParent) {
  auto a = buildASFlowAnalysis(asFlowTokenize({{"200 300", 300, 3}, {"100 300", 300, 3}}), 65000);
  EXPECT_EQ(a.parent.at(300), 100u);
  EXPECT_EQ(a.kids.at(100), std::vector<uint32_t>{300});
  // 300 is reached from 100 (tree) and 200 (off-tree): half of the weight into 300,
  // a quarter of all weight into non-root ASes.
  EXPECT_DOUBLE_EQ(a.offTreePct(), 25.0);
}

// The centre is 200 in every row. In the first, both copies of 200 are skipped as one crossing,
// leaving only 300.
TEST(ASFlowTrimCenter, Table) {
  struct Case {
    std::string path;
    uint32_t origin;
    bool kept;
    std::vector<uint32_t> seq;
  };
  const std::vector<Case> cases = {
      {"100 200 200 300", 300, true, {300}},
      {"100 300", 200, true, {}},    // the centre originates it
      {"100 300", 300, false, {}},   // never crosses the centre
      {"200 400 500", 500, true, {400, 500}},
  };
  for (const auto& c : cases) {
    auto out = asFlowTrimCenter(asFlowTokenize({{c.path, c.origin, 1}}), 200);
    ASSERT_EQ(out.size(), c.kept ? 1u : 0u) << c.path;
    if (c.kept) {
      EXPECT_EQ(out[0].seq, c.seq) << c.path;
    }
  }
  // An empty walk with origin 200 from root 200: originated, no edge.
  auto a = buildASFlowAnalysis(asFlowTrimCenter(asFlowTokenize({{"100 300", 200, 4}}), 200), 200);
  // Root and origin are the same AS, so there is no step to make an edge from, but the 4 entries
  // still have to be counted as originated.
  EXPECT_TRUE(a.edgeW.empty());
  EXPECT_EQ(a.originated.at(200), 4);
}

TEST(ASFlowAnalysis, ReachAndPostOrder) {
  // 65000 -> 100 -> 200 -> {300, 400}; 100 also originates.
  auto a = buildASFlowAnalysis(
      asFlowTokenize({{"100 200 300", 300, 1}, {"100 200 400", 400, 1}, {"100", 100, 1}}), 65000);
  // The five nodes are the root, 100, 200, 300 and 400. Siblings 300 and 400 may come in either
  // order, so only ancestor relations are checked.
  auto order = asFlowPostOrder(a.kids, 65000);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order.back(), 65000u);
  auto pos = [&](uint32_t x) { return std::find(order.begin(), order.end(), x) - order.begin(); };
  EXPECT_LT(pos(300), pos(200));
  EXPECT_LT(pos(200), pos(100));
  // The stats are space, prefixes and blocks per origin. Below 200 lie 256 + 512 = 768 addresses;
  // the root adds the 1024 of AS 100 for 1792.
  asFlowOriginStatsMap stats{{300, {256, 1, 1}}, {400, {512, 2, 1}}, {100, {1024, 1, 1}}};
  a.fillReach(stats);
  EXPECT_EQ(a.reach[200], 2);
  EXPECT_EQ(a.reachSpace[200], 768);
  EXPECT_EQ(a.reach[100], 2);  // 100 itself is not counted below itself
  EXPECT_EQ(a.reach[65000], 3);
  EXPECT_EQ(a.reachSpace[65000], 1792);
  // A leaf has no entry instead of a zero. The check uses count() on a key not indexed before,
  // since operator[] would insert the entry it is looking for.
  EXPECT_EQ(a.reach.count(300), 0u);
}

// A root with `fan` transit ASes at hop 2, each over its own neighbour, each with
// `leaves` originating ASes below it.
std::vector<asFlowPathGroup> fanOut(int fan, int leaves, uint32_t base = 1000) {
  std::vector<asFlowPathGroup> g;
  for (int t = 0; t < fan; ++t) {
    const uint32_t nb = 10 + static_cast<uint32_t>(t);
    const uint32_t tr = 100 + static_cast<uint32_t>(t);
    for (int l = 0; l < leaves; ++l) {
      // With t = 1 and l = 2 the path is "11 101 1102". Origins stay distinct only while leaves is
      // at most 100, and neighbours stay clear of the transit numbers only while fan is at most
      // 90.
      const uint32_t o = base + static_cast<uint32_t>(t * 100 + l);
      g.push_back({fmt::format("{} {} {}", nb, tr, o), o, 1});
    }
  }
  return g;
}

TEST(ASFlowSpine, CountModeThresholdCapAndNesting) {
  struct Case {
    const char* name;
    int fan, leaves;
    size_t want;
  };
  // Coverage accumulates along the spine. Three members with 2 leaves each cover 6 of 6 origins,
  // 100 percent; with ten transits of 3 leaves the cap leaves 8 members covering 24 of 30, 80
  // percent.
  const std::vector<Case> cases = {
      {"reach 1 never joins", 3, 1, 0},
      {"reach 2 joins", 3, 2, 3},
      {"at most 8", 10, 3, 8},
  };
  for (const auto& c : cases) {
    auto a = buildASFlowAnalysis(asFlowTokenize(fanOut(c.fan, c.leaves)), 65000);
    // Empty stats leave no address space to weigh, so members are chosen by the number of origins
    // below them.
    a.fillReach({});
    auto spine = a.asFlowSpine({});
    EXPECT_EQ(spine.size(), c.want) << c.name;
    if (!spine.empty()) {
      EXPECT_EQ(spine[0].ASN, 100u) << c.name;  // equal reach: lower AS first
      const double total = c.fan * c.leaves;
      EXPECT_DOUBLE_EQ(spine.back().CoveragePct, 100.0 * c.leaves * static_cast<double>(spine.size()) / total)
          << c.name;
    }
  }
  // 100 -> 200 -> leaves: 200 sits under the chosen 100 (hop 2 both? no: 100 hop 2,
  // 200 hop 3) and is skipped though its reach is large.
  std::vector<asFlowPathGroup> g;
  for (uint32_t o = 1000; o < 1010; ++o) g.push_back({fmt::format("10 100 200 {}", o), o, 1});
  // This extra origin lifts the reach of 100 to 11 against 10 for 200, so the upper AS is the
  // larger of the two and not merely equal.
  g.push_back({"10 100 300", 300, 1});
  auto a = buildASFlowAnalysis(asFlowTokenize(g), 65000);
  a.fillReach({});
  auto spine = a.asFlowSpine({});
  ASSERT_EQ(spine.size(), 1u);
  EXPECT_EQ(spine[0].ASN, 100u);
  EXPECT_EQ(spine[0].Reach, 11);  // the ten below 200, and 300; 200 itself originates nothing
}

// 200 and 300 tie at 10, so a cut after one keeps 200. Asking for more origins than exist returns
// all of them.
TEST(ASFlowTopN, OrdersByMassThenASNumber) {
  std::map<uint32_t, int64_t> m{{300, 10}, {200, 10}, {100, 5}};
  EXPECT_EQ(topNOrigins(m, 1), (std::set<uint32_t>{200}));
  EXPECT_EQ(topNOrigins(m, 2), (std::set<uint32_t>{200, 300}));
  EXPECT_EQ(topNOrigins(m, 10), (std::set<uint32_t>{100, 200, 300}));
}

// Runs the whole pipeline for one graph. RankBy and Spine are set before assembling because the
// assembly reads and may amend them. The inputs only point at walks, a and stats, which therefore
// have to live until assembleASFlowGraph returns; the graph itself is returned by value.
store::ASFlowGraph assemble(const std::vector<asFlowPathGroup>& groups, int top, const asFlowOriginStatsMap& stats,
                            const std::string& rank_by = "origins") {
  auto walks = asFlowTokenize(groups);
  auto a = buildASFlowAnalysis(walks, 65000);
  a.fillReach(stats);
  store::ASFlowGraph g;
  g.RankBy = rank_by;
  g.Spine = a.asFlowSpine(stats);
  asFlowShowInputs in;
  in.root = 65000;
  in.walks = &walks;
  in.analysis = &a;
  in.space = &stats;
  in.topOrigins = top;
  in.rankMass = a.originMass;
  for (const auto& [asn, s] : stats) in.rankSpace[asn] = s.space;
  assembleASFlowGraph(in, g);
  return g;
}

// AS 0 is found only as the node with role "other". The result is null when the AS isn't shown,
// and otherwise points into g.Nodes, so it lasts no longer than the graph.
const store::ASFlowNode* node(const store::ASFlowGraph& g, uint32_t asn) {
  for (const auto& n : g.Nodes)
    if (n.ASN == asn && (asn != 0 || n.Role == "other")) return &n;
  return nullptr;
}

// 200 and 300 both weigh 10 and the lower number takes the single named place. The walks to 300
// and 100 end at the transit just before the origin, 110 and 130, and go on to the other bucket
// with 10 + 5 = 15 entries. The root still counts all 25.
TEST(ASFlowAssemble, TopOneNamesTheLowerOfEqualMassesAndFoldsTheRest) {
  auto g = assemble({{"10 110 300", 300, 10}, {"10 120 200", 200, 10}, {"10 130 100", 100, 5}}, 1, {});
  ASSERT_NE(node(g, 200), nullptr);
  EXPECT_EQ(node(g, 200)->Role, "origin");
  EXPECT_EQ(node(g, 300), nullptr);
  EXPECT_EQ(node(g, 100), nullptr);
  EXPECT_TRUE(g.Truncated);
  ASSERT_TRUE(g.Other);
  EXPECT_EQ(g.Other->Origins, 2);
  EXPECT_EQ(g.Other->Count, 15);
  ASSERT_EQ(g.Folds.size(), 2u);
  EXPECT_EQ(g.Folds[0].AnchorASN, 110u);
  EXPECT_EQ(g.Folds[0].Count, 10);
  EXPECT_EQ(g.Folds[1].AnchorASN, 130u);
  // Edges to the other bucket sort before the other edges of the same from.
  std::vector<Edge> edges;
  for (const auto& e : g.Edges) edges.emplace_back(e.From, e.To);
  const std::vector<Edge> want = {{10, 110}, {10, 120}, {10, 130}, {110, 0}, {120, 200}, {130, 0}, {65000, 10}};
  EXPECT_EQ(edges, want);
  EXPECT_EQ(node(g, 10)->Role, "neighbor");
  EXPECT_EQ(node(g, 0)->Count, 15);
  EXPECT_EQ(g.Nodes[0].Role, "self");
  EXPECT_EQ(g.Nodes[0].Count, 25);
}

// 30 takes the only named place, but 40 is shown anyway as a neighbour of the root. Its 3 entries
// end on its own node, so nothing is left to fold.
TEST(ASFlowAssemble, NeighbourOriginatingItsOwnRoutesAddsNothingToTheOtherBucket) {
  auto g = assemble({{"10 20 30", 30, 5}, {"40 40", 40, 3}}, 1, {});
  ASSERT_NE(node(g, 40), nullptr);
  EXPECT_EQ(node(g, 40)->Count, 3);
  EXPECT_EQ(node(g, 40)->Role, "neighbor");
  EXPECT_FALSE(g.Other);
  EXPECT_FALSE(g.Truncated);
}

// The 50 entries of 500 win the one named place, leaving five folded origins: 1000 to 1003 behind
// 100, and 900 behind 20. Only the first four belong to a spine member.
TEST(ASFlowAssemble, AnchorsFoldOntoSpineMembers) {
  // Transit 100 at hop 2 carries 4 origins (spine member); named origin 500 is heavy.
  std::vector<asFlowPathGroup> g{{"10 500", 500, 50}};
  for (uint32_t o = 1000; o < 1004; ++o) g.push_back({fmt::format("10 100 {}", o), o, 1});
  g.push_back({"20 900", 900, 1});  // anchor 20 at hop 1: under no member
  auto r = assemble(g, 1, {});
  ASSERT_EQ(r.Spine.size(), 1u);
  EXPECT_EQ(r.Spine[0].ASN, 100u);
  EXPECT_EQ(r.Spine[0].FoldedCount, 4);
  EXPECT_EQ(r.Spine[0].FoldedOrigins, 4);
  // Folds are ordered by anchor AS and not by weight: 20 with one entry comes before 100 with
  // four.
  ASSERT_EQ(r.Folds.size(), 2u);
  EXPECT_EQ(r.Folds[0].AnchorASN, 20u);
  EXPECT_EQ(r.Folds[1].AnchorASN, 100u);
  EXPECT_EQ(r.Other->Origins, 5);
}

// Without stats there is nothing to rank by space, so the report itself is changed: RankBy goes
// back to "origins", the note gives the reason and ViaTransit stays unset.
TEST(ASFlowAssemble, ViaTransitFallsBackWithoutAddressSpace) {
  auto g = assemble({{"10 20 30", 30, 5}}, 5, {}, "via_transit");
  EXPECT_EQ(g.RankBy, "origins");
  EXPECT_NE(g.RankNote.find("via_transit cannot rank"), std::string::npos);
  EXPECT_FALSE(g.ViaTransit);
}

// By space the order is 30 (65536), 32 (1024), 31 (256), so 31 loses its place although it has the
// most entries. In this mode its entries are left out and not folded, hence no other bucket and a
// root count of 1 + 2 = 3. Deagg for 32 is 4 prefixes over 2 blocks.
TEST(ASFlowAssemble, ViaTransitNamesTheLargestSpaceAndDropsTheRest) {
  asFlowOriginStatsMap stats{{30, {1 << 16, 1, 1}}, {31, {1 << 8, 1, 1}}, {32, {1 << 10, 4, 2}}};
  auto g = assemble({{"10 20 30", 30, 1}, {"10 20 31", 31, 9}, {"10 20 32", 32, 2}}, 2, stats, "via_transit");
  ASSERT_TRUE(g.ViaTransit);
  EXPECT_EQ(g.ViaTransit->Candidates, 3);
  EXPECT_EQ(g.ViaTransit->SpaceTotal, (1 << 16) + (1 << 8) + (1 << 10));
  EXPECT_EQ(g.ViaTransit->NamedSpace, (1 << 16) + (1 << 10));
  EXPECT_TRUE(g.Truncated);
  EXPECT_EQ(node(g, 31), nullptr);
  EXPECT_FALSE(g.Other);
  ASSERT_NE(node(g, 32), nullptr);
  EXPECT_DOUBLE_EQ(node(g, 32)->Deagg, 2.0);
  EXPECT_EQ(g.Nodes[0].Count, 3);  // only the named origins' entries
}

}  // namespace
}  // namespace lantix::store::bgpanalytics
