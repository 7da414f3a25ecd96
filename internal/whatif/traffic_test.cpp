// The traffic estimate's parts on small hand-built graphs whose splits are worked out
// by hand: the equal-cost link weights, the summed weights of every pair against a walk
// per pair, the rows of moved load with their thresholds, the cost-change shifts and
// the de-duplication.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "internal/paths/paths_test_support.h"
#include "internal/whatif/model_edit.h"
#include "internal/whatif/path_context.h"
#include "internal/store/traffic.h"
#include "internal/whatif/traffic.h"

namespace lantix::whatif {
namespace {

using paths::pathtest::AreaPlan;
using paths::pathtest::Model;

// r1 - r2 - r3 - r4 - r1, every cost 10: links A0-l1 (r1-r2), A0-l2 (r2-r3),
// A0-l3 (r3-r4), A0-l4 (r4-r1).
std::unique_ptr<paths::PerAreaData> Square() {
  return Model({AreaPlan{.id = "A0",
                         .label = "0.0.0.0",
                         .protocol = "ospfv2",
                         .type = "normal",
                         .devices = {"r1", "r2", "r3", "r4"},
                         .links = {{"r1", "r2", 10}, {"r2", "r3", 10}, {"r3", "r4", 10}, {"r4", "r1", 10}}}});
}

SimulationMutation Cost(const std::string& link, int64_t fwd, int64_t rev) {
  SimulationMutation m;
  m.Type = "cost_change";
  m.LinkID = link;
  m.NewCostForward = fwd;
  m.NewCostReverse = rev;
  return m;
}

void ExpectWeights(const std::optional<LinkWeights>& got, const LinkWeights& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), want.size());
  for (const auto& [l, w] : want) {
    auto it = got->find(l);
    ASSERT_NE(it, got->end()) << l;
    EXPECT_NEAR(it->second, w, 1e-12) << l;
  }
}

TEST(TrafficWeights, SquareSplitsHalfOnEveryLink) {
  auto m = Square();
  PathContext c(*m);
  ExpectWeights(c.ecmpWeightsForPair("r1", "r3"), {{"A0-l1", 0.5}, {"A0-l2", 0.5}, {"A0-l3", 0.5}, {"A0-l4", 0.5}});
  ExpectWeights(c.ecmpWeightsForPair("r1", "r2"), {{"A0-l1", 1.0}});
  auto t = c.dijkstraECMP("A0", "r1");
  auto same = ecmpLinkWeights(*t, "r1", "r1", 8);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->empty());
  EXPECT_FALSE(ecmpLinkWeights(*t, "r1", "nowhere", 8).has_value());
  EXPECT_FALSE(c.ecmpWeightsForPair("r1", "nowhere").has_value());
}

// Ten equal ways from s to d: only the first eight predecessors of d are followed.
TEST(TrafficWeights, PredecessorsCappedAtEight) {
  AreaPlan a{.id = "A0", .label = "0.0.0.0", .protocol = "ospfv2", .type = "normal"};
  a.devices = {"d", "s"};
  for (int i = 0; i < 10; ++i) {
    const std::string mid = "m" + std::to_string(i);
    a.devices.push_back(mid);
    a.links.emplace_back("s", mid, 10);
    a.links.emplace_back(mid, "d", 10);
  }
  auto m = Model({a});
  PathContext c(*m);
  auto w = c.ecmpWeightsForPair("s", "d");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->size(), 16u);
  double into_d = 0;
  for (const auto& [l, x] : *w) {
    EXPECT_NEAR(x, 0.125, 1e-12) << l;
    into_d += x;
  }
  EXPECT_NEAR(into_d, 2.0, 1e-12);  // one unit over the first and one over the second hop
  auto uncapped = ecmpLinkWeights(*c.dijkstraECMP("A0", "s"), "s", "d", 0);
  ASSERT_TRUE(uncapped.has_value());
  EXPECT_EQ(uncapped->size(), 20u);
}

// r3 lies only in the backbone and r7 only in area 1: no shared area, so the weights
// are those of the projected path, 1 on each of its links.
TEST(TrafficWeights, NoSharedAreaFallsBackToThePath) {
  auto m = Model({
      AreaPlan{.id = "A0", .label = "0.0.0.0", .protocol = "ospfv2", .type = "normal",
               .devices = {"r1*", "r3"}, .links = {{"r1", "r3", 10}}},
      AreaPlan{.id = "A1", .label = "0.0.0.1", .protocol = "ospfv2", .type = "normal",
               .devices = {"r1*", "r7"}, .links = {{"r1", "r7", 5}}},
  });
  m->backboneIDs = {"A0"};
  m->backboneID = "A0";
  PathContext c(*m);
  ExpectWeights(c.ecmpWeightsForPair("r3", "r7"), {{"A0-l1", 1.0}, {"A1-l2", 1.0}});
}

// A forward-only change rewrites one direction: r1 -> r2 becomes dear, so traffic from
// r1 to r3 leaves by r4, while r2 -> r1 -> r4 keeps its way.
TEST(TrafficWeights, ForwardOnlyCostChangeMovesForwardTrafficOnly) {
  auto before = Square();
  auto after = clonePerAreaData(*before);
  applyMutations(*after, {Cost("A0-l1", 50, 0)}, {{"A0-l1", DevicePair{"r1", "r2"}}});
  PathContext b(*before), a(*after);
  ExpectWeights(a.ecmpWeightsForPair("r1", "r3"), {{"A0-l4", 1.0}, {"A0-l3", 1.0}});
  ExpectWeights(a.ecmpWeightsForPair("r2", "r4"), *b.ecmpWeightsForPair("r2", "r4"));
  ExpectWeights(a.ecmpWeightsForPair("r2", "r1"), {{"A0-l1", 1.0}});
}

// Random graphs with parallel links and equal costs: the per-source sums equal the sums
// of a walk per pair, the crossing pairs are exactly those whose weights hold a failed
// link, and the sums are the same bits with 1 and 16 workers.
TEST(TrafficWeights, SummedWeightsEqualPairWalks) {
  std::mt19937 rng(59);
  for (int round = 0; round < 30; ++round) {
    AreaPlan a{.id = "A0", .label = "0.0.0.0", .protocol = "ospfv2", .type = "normal"};
    const int n = 6 + static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) a.devices.push_back(fmt::format("d{:02}", i));
    const int links = n + static_cast<int>(rng() % (2 * n));
    for (int k = 0; k < links; ++k) {
      const int x = static_cast<int>(rng() % n), y = static_cast<int>(rng() % n);
      if (x == y) continue;
      a.links.emplace_back(a.devices[x], a.devices[y], 1 + static_cast<int>(rng() % 3) * 5);
    }
    auto m = Model({a});
    PathContext c(*m);
    std::vector<std::string> devs(a.devices.begin(), a.devices.end());
    TrafficTables t;
    for (size_t i = 0; i < devs.size(); ++i) t.mass[devs[i]] = 1e6 * static_cast<double>(1 + rng() % 9);
    for (const auto& [d, x] : t.mass) t.totalMass += x;
    for (const auto& l : m->graphs.at("A0")->Links)
      if (rng() % 4 == 0) t.failedLinks.insert(l.ID);
    TrafficTables t16 = t;
    auto rr = sumBaseWeights(c, devs, t, 1);
    auto rr16 = sumBaseWeights(c, devs, t16, 16);

    std::unordered_map<std::string, double> wsum, load;
    std::vector<std::pair<uint32_t, uint32_t>> crossing;
    for (size_t i = 0; i < devs.size(); ++i)
      for (size_t j = i + 1; j < devs.size(); ++j) {
        auto w = c.ecmpWeightsForPair(devs[i], devs[j]);
        if (!w) continue;
        const double dem = t.mass[devs[i]] * t.mass[devs[j]] / t.totalMass;
        bool crosses = false;
        for (const auto& [l, x] : *w) {
          wsum[l] += x;
          load[l] += x * dem;
          crosses = crosses || t.failedLinks.contains(l);
        }
        if (crosses) crossing.emplace_back(i, j);
      }
    ASSERT_EQ(t.weightSum.size(), wsum.size()) << round;
    for (const auto& [l, x] : wsum) {
      EXPECT_NEAR(t.weightSum[l], x, 1e-9) << l;
      EXPECT_NEAR(t.baseLoad[l], load[l], 1e-3) << l;
      EXPECT_EQ(t.weightSum[l], t16.weightSum[l]) << l;
      EXPECT_EQ(t.baseLoad[l], t16.baseLoad[l]) << l;
    }
    ASSERT_EQ(rr.size(), crossing.size()) << round;
    ASSERT_EQ(rr16.size(), crossing.size()) << round;
    for (size_t k = 0; k < rr.size(); ++k) {
      EXPECT_EQ(std::make_pair(rr[k].srcIdx, rr[k].dstIdx), crossing[k]);
      // The failed links it crossed: those of its weights, which the estimate reads
      // again through ecmpWeightsForPair.
      std::vector<std::string> want;
      const auto weights = c.ecmpWeightsForPair(devs[crossing[k].first], devs[crossing[k].second]);
      ASSERT_TRUE(weights.has_value());
      for (const auto& [l, x] : *weights)
        if (t.failedLinks.contains(l)) want.push_back(l);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(rr[k].failedLIDs, want);
      EXPECT_EQ(rr16[k].failedLIDs, want);
      EXPECT_FALSE(rr[k].failedLIDs.empty());
    }
  }
}

TrafficTables SquareTables() {
  TrafficTables t;
  const char* ends[][2] = {{"r1", "r2"}, {"r2", "r3"}, {"r3", "r4"}, {"r4", "r1"}};
  for (int i = 0; i < 4; ++i) {
    const std::string l = "A0-l" + std::to_string(i + 1);
    t.src[l] = ends[i][0];
    t.dst[l] = ends[i][1];
    t.linkAreas[l] = {"A0"};
    t.capacity[l] = 1000;
  }
  return t;
}

// Rows of moved load on 1000 Mbit/s links: 4.9 Mbit/s is 0.49 points (not reported),
// 5 Mbit/s is 0.5 (reported); a link that loses more than it carries ends at 0; a
// failed link without data still has its row; a link without capacity never has one.
TEST(TrafficRows, HalfPointThresholdAndFailedRows) {
  auto m = Square();
  TrafficTables t = SquareTables();
  t.util = {{"A0-l1", 10}, {"A0-l2", 40}};
  t.capacity.erase("A0-l4");
  t.failedLinks = {"A0-l4"};
  t.failedAreas = {"A0"};
  auto rows = buildTrafficShifts(*m, t, {{"A0-l1", 4.9e6}, {"A0-l2", -500e6}, {"A0-l3", 5e6}, {"none", 9e9}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].LinkID, "A0-l3");
  EXPECT_DOUBLE_EQ(rows[0].DeltaPct, 0.5);
  EXPECT_DOUBLE_EQ(rows[0].AfterBps, 5e6);
  EXPECT_EQ(rows[0].SourceLabel, "r3");
  EXPECT_EQ(rows[1].LinkID, "A0-l4");
  EXPECT_TRUE(rows[1].IsFailed);
  EXPECT_EQ(rows[1].CapacityMbps, 0);
  EXPECT_EQ(rows[1].BeforeBps, 0);
  EXPECT_EQ(rows[1].CongestionRisk, "ok");
  EXPECT_EQ(rows[2].LinkID, "A0-l2");
  EXPECT_DOUBLE_EQ(rows[2].AfterBps, 0);
  EXPECT_DOUBLE_EQ(rows[2].AfterUtilPct, 0);
  EXPECT_DOUBLE_EQ(rows[2].DeltaPct, -40);
  EXPECT_DOUBLE_EQ(rows[2].BeforeBps, 400e6);
  // Outside the failed areas nothing is reported but the failed link.
  t.failedAreas = {"A9"};
  EXPECT_EQ(buildTrafficShifts(*m, t, {{"A0-l3", 500e6}}).size(), 1u);
}

TEST(TrafficRows, RiskAndRounding) {
  struct Case {
    double u;
    std::string want;
  } cases[] = {{79.999, "ok"}, {80, "warning"}, {94.99, "warning"}, {95, "critical"}, {std::nan(""), "ok"}};
  for (const auto& c : cases) EXPECT_EQ(congestionRisk(c.u), c.want) << c.u;
  EXPECT_DOUBLE_EQ(round2(0.125), 0.13);
  EXPECT_DOUBLE_EQ(round2(-0.125), -0.13);
}

// The square with r1 -> r2 made dear. Among the pairs with an end at r1 or r2, two
// change: (r1, r3) had 0.5 on each link and now 1 on l4 and l3; (r1, r2) had 1 on l1
// and now goes r1 - r4 - r3 - r2. Every link carries 10 % of 1000 Mbit/s, so each
// router weighs 100 Mbit/s (half of each of its two links), 400 in all; each pair's
// gravity demand is 25 Mbit/s and each link's base load 50 (its own pair, and half of
// each diagonal), so the scale is 400 / 200 = 2 and each changed pair would move 50,
// above the cap of 5 % of 400: both move 20 Mbit/s.
TEST(TrafficCostChange, ScaledDemandCapAndThresholds) {
  auto before = Square();
  auto after = clonePerAreaData(*before);
  applyMutations(*after, {Cost("A0-l1", 50, 0)}, {{"A0-l1", DevicePair{"r1", "r2"}}});
  PathContext b(*before), a(*after);
  auto tables = [&](int64_t capacity) {
    TrafficTables t = SquareTables();
    for (auto& [l, c] : t.capacity) {
      c = capacity;
      t.util[l] = 10;
    }
    for (const char* d : {"r1", "r2", "r3", "r4"}) t.mass[d] = 100e6;
    t.totalMass = 400e6;
    std::vector<std::string> devs{"r1", "r2", "r3", "r4"};
    sumBaseWeights(b, devs, t, 1);
    return t;
  };
  const std::set<std::string> affected{"r1", "r2"};
  TrafficTables t = tables(1000);
  auto rows = computeCostChangeShifts(b, a, {}, &affected, t, 1);
  ASSERT_EQ(rows.size(), 4u);
  std::map<std::string, double> got;
  for (const auto& r : rows) got[r.LinkID] = r.AfterBps - r.BeforeBps;
  EXPECT_NEAR(got["A0-l1"], -30e6, 1);  // 10 of (r1, r3) and 20 of (r1, r2)
  EXPECT_NEAR(got["A0-l2"], 10e6, 1);   // -10 and +20
  EXPECT_NEAR(got["A0-l3"], 30e6, 1);
  EXPECT_NEAR(got["A0-l4"], 30e6, 1);
  EXPECT_DOUBLE_EQ(rows.front().DeltaPct, 3.0);
  EXPECT_DOUBLE_EQ(rows.back().DeltaPct, -3.0);

  // The same moves on bigger links (the scale grows, the cap holds them at 20): on
  // 25,000 Mbit/s, 30 Mbit/s is 0.12 points (reported) and 10 is 0.04 (not); on
  // 40,000 even 30 is 0.075 points.
  for (auto [capacity, want] : {std::pair<int64_t, size_t>{25000, 3}, std::pair<int64_t, size_t>{40000, 0}})
    EXPECT_EQ(computeCostChangeShifts(b, a, {}, &affected, tables(capacity), 1).size(), want) << capacity;
  // A pair none of whose ends is affected is not compared.
  const std::set<std::string> elsewhere{"r4"};
  EXPECT_TRUE(computeCostChangeShifts(b, a, {}, &elsewhere, t, 1).empty());
  // Outside the failed areas nothing is reported.
  TrafficTables away = tables(1000);
  away.failedAreas = {"A9"};
  EXPECT_TRUE(computeCostChangeShifts(b, a, {}, &affected, away, 1).empty());
  // Without capacity no row; identical with 16 workers.
  TrafficTables none = tables(1000);
  none.capacity.clear();
  EXPECT_TRUE(computeCostChangeShifts(b, a, {}, &affected, none, 1).empty());
  auto rows16 = computeCostChangeShifts(b, a, {}, &affected, t, 16);
  ASSERT_EQ(rows16.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows16[i].AfterBps, rows[i].AfterBps);
}

// No measured load anywhere: a changed pair moves the mean per-weight load of its
// measured links before; with none measured nothing moves.
TEST(TrafficCostChange, WithoutMassTheMeanMeasuredLoadMoves) {
  auto before = Square();
  auto after = clonePerAreaData(*before);
  applyMutations(*after, {Cost("A0-l1", 50, 0)}, {{"A0-l1", DevicePair{"r1", "r2"}}});
  PathContext b(*before), a(*after);
  TrafficTables t = SquareTables();
  std::vector<std::string> devs{"r1", "r2", "r3", "r4"};
  sumBaseWeights(b, devs, t, 1);  // weight sums: 2 on every link
  const std::set<std::string> affected{"r1"};
  EXPECT_TRUE(computeCostChangeShifts(b, a, {}, &affected, t, 1).empty());
  t.util["A0-l2"] = 20;  // 200 Mbit/s over a weight sum of 2: 100 Mbit/s per unit
  auto rows = computeCostChangeShifts(b, a, {}, &affected, t, 1);
  std::map<std::string, double> got;
  for (const auto& r : rows) got[r.LinkID] = r.AfterBps - r.BeforeBps;
  EXPECT_NEAR(got["A0-l3"], 50e6, 1);
  EXPECT_NEAR(got["A0-l2"], -50e6, 1);
}

TEST(TrafficDedup, OneRowPerInterfacePair) {
  auto row = [](std::string id, double delta, bool failed, std::string s = "a", std::string d = "b") {
    TrafficShift r;
    r.LinkID = std::move(id);
    r.DeltaPct = delta;
    r.IsFailed = failed;
    r.SourceDeviceID = std::move(s);
    r.DestDeviceID = std::move(d);
    return r;
  };
  const std::unordered_map<std::string, std::pair<std::string, std::string>> ifaces{
      {"L1", {"i1", "i2"}}, {"L2", {"i2", "i1"}}, {"L3", {"i3", "i4"}}, {"L4", {"i4", "i3"}},
      {"L5", {"i5", ""}},   {"L6", {"i5", ""}}};
  auto out = deduplicateTrafficShifts({row("L1", 5, false), row("X", 1, false), row("L2", -3, true),
                                       row("L3", 2, false), row("L4", -7, false), row("L5", 1, false),
                                       row("L6", 1, false), row("I", 9, false, "iso1", "iso2")},
                                      {"iso1", "iso2"}, ifaces);
  std::vector<std::string> ids;
  for (const auto& r : out) ids.push_back(r.LinkID);
  EXPECT_EQ(ids, (std::vector<std::string>{"L2", "X", "L4", "L5", "L6"}));
}

// The whole estimate on the square at 10 %: the failed r1-r2 link's pairs move to
// r3-r4 (+100 Mbit/s), r4-r1 and r2-r3 (+50 each); the same with 16 workers.
// Every link of a fresh model (before any copy or search) gets a 1000 Mbit/s source
// interface and `pct` percent of measured load.
struct Measured {
  std::vector<store::LinkUtilization> util;
  std::unordered_map<std::string, int64_t> speed;
};
Measured Measure(paths::PerAreaData& m, double pct) {
  Measured out;
  auto& g = const_cast<store::TopologyGraph&>(*m.graphs.at("A0"));
  for (auto& l : g.Links) {
    l.SourceInterfaceID = l.ID + "-s";
    out.speed[l.ID + "-s"] = 1000;
    out.util.push_back(store::LinkUtilization{l.ID, pct, "", "", "", ""});
  }
  return out;
}

// A 15 x 20 grid at 30 % whose every pair has many equal-cost paths, one link of an
// interior router failing: more reroutable pairs and changed pairs than one batch of
// moves holds, the rows the same bits with 1 and 16 workers, and the failed link's load
// moved onto links around it.
TEST(TrafficEstimate, LinkFailureOnAGridIsTheSameWithAnyWorkers) {
  AreaPlan a{.id = "A0", .label = "0.0.0.0", .protocol = "ospfv2", .type = "normal"};
  const int rows = 15, cols = 20;
  for (int i = 0; i < rows * cols; ++i) a.devices.push_back(fmt::format("g{:03}", i));
  std::string failing;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const int i = r * cols + c;
      if (c + 1 < cols) {
        if (r == 7 && c == 10) failing = fmt::format("A0-l{}", a.links.size() + 1);
        a.links.emplace_back(a.devices[i], a.devices[i + 1], 10);
      }
      if (r + 1 < rows) a.links.emplace_back(a.devices[i], a.devices[i + cols], 10);
    }
  auto before = Model({a});
  auto [util, speed] = Measure(*before, 30);
  std::vector<std::vector<TrafficShift>> got;
  for (size_t workers : {size_t{1}, size_t{16}}) {
    auto b0 = clonePerAreaData(*before);
    auto after = clonePerAreaData(*b0);
    SimulationMutation lf;
    lf.Type = "link_failure";
    lf.LinkID = failing;
    const auto& l = *std::find_if(b0->graphs.at("A0")->Links.begin(), b0->graphs.at("A0")->Links.end(),
                                  [&](const auto& x) { return x.ID == failing; });
    applyMutations(*after, {lf}, {{failing, DevicePair{l.SourceDeviceID, l.DestDeviceID}}});
    PathContext b(*b0), aft(*after);
    aft.deriveFrom(b);
    got.push_back(estimateTraffic(b, aft, {}, {l.SourceDeviceID, l.DestDeviceID}, util, speed, {}, workers));
  }
  ASSERT_GT(got[0].size(), 4u);
  ASSERT_EQ(got[0].size(), got[1].size());
  for (size_t k = 0; k < got[0].size(); ++k) {
    EXPECT_EQ(got[0][k].LinkID, got[1][k].LinkID) << k;
    EXPECT_EQ(got[0][k].DeltaPct, got[1][k].DeltaPct) << k;
    EXPECT_EQ(got[0][k].AfterUtilPct, got[1][k].AfterUtilPct) << k;
  }
  const auto failed_row = std::find_if(got[0].begin(), got[0].end(), [&](const auto& r) { return r.IsFailed; });
  ASSERT_NE(failed_row, got[0].end());
  EXPECT_EQ(failed_row->LinkID, failing);
  EXPECT_EQ(failed_row->DeltaPct, -30);
  EXPECT_TRUE(std::any_of(got[0].begin(), got[0].end(), [](const auto& r) { return r.DeltaPct > 0; }));
}

TEST(TrafficEstimate, LinkFailureOnTheSquare) {
  auto before = Square();
  auto [util, speed] = Measure(*before, 10);
  auto after = clonePerAreaData(*before);
  SimulationMutation lf;
  lf.Type = "link_failure";
  lf.LinkID = "A0-l1";
  applyMutations(*after, {lf}, {{"A0-l1", DevicePair{"r1", "r2"}}});
  PathContext b(*before), a(*after);
  auto rows = estimateTraffic(b, a, {}, {"r1", "r2"}, util, speed, {}, 1);
  ASSERT_EQ(rows.size(), 4u);
  std::map<std::string, double> got;
  for (const auto& r : rows) got[r.LinkID] = r.DeltaPct;
  EXPECT_EQ(got, (std::map<std::string, double>{{"A0-l1", -10}, {"A0-l2", 5}, {"A0-l3", 10}, {"A0-l4", 5}}));
  EXPECT_EQ(rows.front().LinkID, "A0-l3");
  EXPECT_TRUE(rows.back().IsFailed);
  auto rows16 = estimateTraffic(b, a, {}, {"r1", "r2"}, util, speed, {}, 16);
  ASSERT_EQ(rows16.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows16[i].LinkID, rows[i].LinkID);
    EXPECT_EQ(rows16[i].AfterBps, rows[i].AfterBps);
  }
  // No change at all: nothing moves.
  auto same = clonePerAreaData(*before);
  PathContext s(*same);
  EXPECT_TRUE(estimateTraffic(b, s, {}, {}, util, speed, {}, 1).empty());
  // Without any measured load no failed link has a factor: only its row remains.
  auto quiet = estimateTraffic(b, a, {}, {"r1", "r2"}, {}, speed, {}, 1);
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_TRUE(quiet[0].IsFailed);
}

// A new r1-r3 link (the square's diagonal at cost 5) takes the pair (r1, r3) whole:
// it is always reported, and the ring links it relieves lose their half each.
TEST(TrafficEstimate, HypotheticalLinkTakesItsPair) {
  auto before = Square();
  auto [util, speed] = Measure(*before, 10);
  auto after = clonePerAreaData(*before);
  SimulationMutation h;
  h.Type = "hypothetical_link";
  h.SourceDeviceID = "r1";
  h.TargetDeviceID = "r3";
  h.AreaID = "A0";
  h.CostForward = h.CostReverse = 5;
  applyMutations(*after, {h}, {});
  PathContext b(*before), a(*after);
  const std::string id = hypotheticalLinkID("r1", "r3", 0);
  auto rows = estimateTraffic(b, a, {}, {}, util, speed, {hypLinkInfo{id, "r1", "r3", 10000, "A0"}}, 1);
  std::map<std::string, double> got;
  for (const auto& r : rows) got[r.LinkID] = r.AfterBps - r.BeforeBps;
  // Only (r1, r3) changes: 25 Mbit/s scaled by 2, capped at 5 % of the 400 total.
  ASSERT_TRUE(got.contains(id));
  EXPECT_NEAR(got[id], 20e6, 1);
  for (const char* l : {"A0-l1", "A0-l2", "A0-l3", "A0-l4"}) EXPECT_NEAR(got[l], -10e6, 1) << l;
  for (const auto& r : rows)
    if (r.LinkID == id) {
      EXPECT_EQ(r.CapacityMbps, 10000);
    }
}

}  // namespace
}  // namespace lantix::whatif
