#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/paths/paths.h"
#include "internal/paths/paths_test_support.h"
#include "internal/whatif/analysis.h"
#include "internal/whatif/model_edit.h"
#include "internal/whatif/mutation.h"
#include "internal/whatif/path_context.h"

namespace lantix::whatif {
namespace {

using paths::pathtest::AreaPlan;
using paths::pathtest::Model;

SimulationMutation LinkDown(const std::string& id) {
  SimulationMutation m;
  m.Type = kLinkFailure;
  m.LinkID = id;
  return m;
}

SimulationMutation Cost(const std::string& id, int64_t forward, int64_t reverse) {
  SimulationMutation m;
  m.Type = kCostChange;
  m.LinkID = id;
  m.NewCostForward = forward;
  m.NewCostReverse = reverse;
  return m;
}

SimulationMutation NodeDown(const std::string& id) {
  SimulationMutation m;
  m.Type = kNodeFailure;
  m.DeviceID = id;
  return m;
}

SimulationMutation NewLink(const std::string& from, const std::string& to, const std::string& area, int64_t cost) {
  SimulationMutation m;
  m.Type = kHypotheticalLink;
  m.SourceDeviceID = from;
  m.TargetDeviceID = to;
  m.AreaID = area;
  m.CostForward = m.CostReverse = cost;
  return m;
}

// Routers r00.. in a ring of one backbone area (link A-lK joins rK-1 and rK).
std::unique_ptr<paths::PerAreaData> RingOf(int n) {
  AreaPlan a{.id = "A", .label = "0.0.0.0", .protocol = "ospfv2", .type = "normal"};
  auto name = [](int i) { return "r" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < n; ++i) a.devices.push_back(name(i));
  for (int i = 0; i < n; ++i) a.links.emplace_back(name(i), name((i + 1) % n), 10);
  return Model({a});
}

// Routers r00.. in a chain of one backbone area (link A-lK joins rK-1 and rK).
std::unique_ptr<paths::PerAreaData> ChainOf(int n) {
  AreaPlan a{.id = "A", .label = "0.0.0.0", .protocol = "ospfv2", .type = "normal"};
  auto name = [](int i) { return "r" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < n; ++i) a.devices.push_back(name(i));
  for (int i = 0; i + 1 < n; ++i) a.links.emplace_back(name(i), name(i + 1), 10);
  return Model({a});
}

// A side x side grid whose neighbours are joined by two links each (one seen from
// either end): A-l1 and A-l2 are the pair between g0-0 and g0-1.
std::unique_ptr<paths::PerAreaData> GridOf(int side) {
  AreaPlan a{.id = "A", .label = "0.0.0.0", .protocol = "ospfv2", .type = "normal"};
  auto name = [](int r, int c) { return "g" + std::to_string(r) + "-" + std::to_string(c); };
  for (int r = 0; r < side; ++r)
    for (int c = 0; c < side; ++c) a.devices.push_back(name(r, c));
  for (int r = 0; r < side; ++r)
    for (int c = 0; c < side; ++c) {
      if (c + 1 < side) {
        a.links.emplace_back(name(r, c), name(r, c + 1), 10);
        a.links.emplace_back(name(r, c + 1), name(r, c), 10);
      }
      if (r + 1 < side) {
        a.links.emplace_back(name(r, c), name(r + 1, c), 10);
        a.links.emplace_back(name(r + 1, c), name(r, c), 10);
      }
    }
  return Model({a});
}

// A backbone ring of six with a chord, and a second area behind border routers b1 and
// b4, with two routers of its own (x7, x8): pairs within the backbone, pairs that
// cross areas and pairs with a border router at one end.
std::unique_ptr<paths::PerAreaData> TwoAreas() {
  return Model({
      AreaPlan{.id = "A0",
               .label = "0.0.0.0",
               .protocol = "ospfv2",
               .type = "normal",
               .devices = {"b1*", "c2", "c3", "b4*", "c5", "c6"},
               .links = {{"b1", "c2", 10},
                         {"c2", "c3", 10},
                         {"c3", "b4", 10},
                         {"b4", "c5", 10},
                         {"c5", "c6", 10},
                         {"c6", "b1", 10},
                         {"c2", "c5", 15}}},
      AreaPlan{.id = "A1",
               .label = "0.0.0.1",
               .protocol = "ospfv2",
               .type = "normal",
               .devices = {"b1*", "b4*", "x7", "x8"},
               .links = {{"b1", "x7", 5}, {"x7", "x8", 5}, {"b4", "x8", 20}}},
  });
}

// TwoAreas without the link x7-x8: the second area's two halves are joined only
// through the backbone.
std::unique_ptr<paths::PerAreaData> TwoAreasApart() {
  AreaPlan a0{.id = "A0", .label = "0.0.0.0", .protocol = "ospfv2", .type = "normal"};
  a0.devices = {"b1*", "c2", "c3", "b4*", "c5", "c6"};
  a0.links = {{"b1", "c2", 10}, {"c2", "c3", 10}, {"c3", "b4", 10}, {"b4", "c5", 10},
              {"c5", "c6", 10}, {"c6", "b1", 10}, {"c2", "c5", 15}};
  AreaPlan a1{.id = "A1", .label = "0.0.0.1", .protocol = "ospfv2", .type = "normal"};
  a1.devices = {"b1*", "b4*", "x7", "x8"};
  a1.links = {{"b1", "x7", 5}, {"b4", "x8", 20}};
  return Model({a0, a1});
}

// A backbone of three core routers (c0 c1 c2, a ring) and `areas` areas behind two
// border routers each (bK-1 and bK-2, joined to the core and to each other), each area
// a ring of five routers xK-0..xK-4 reached from bK-1 at xK-0 and from bK-2 at xK-2 and
// xK-3. Costs vary with K, so that areas differ in which border router their routers
// leave by and some tie. Link IDs: the backbone's first (A0-l1 c0-c1, A0-l2 c1-c2,
// A0-l3 c2-c0, then per area bK-1-c, bK-2-c, bK-1-bK-2), then area by area (AK: the
// ring xK-0-xK-1 .. xK-4-xK-0, then bK-1-xK-0, bK-2-xK-2, bK-2-xK-3).
std::unique_ptr<paths::PerAreaData> ManyAreas(int areas) {
  AreaPlan bb{.id = "A0", .label = "0.0.0.0", .protocol = "ospfv2", .type = "normal"};
  bb.devices = {"c0", "c1", "c2"};
  bb.links = {{"c0", "c1", 10}, {"c1", "c2", 10}, {"c2", "c0", 10}};
  std::vector<AreaPlan> out;
  std::vector<AreaPlan> rest;
  for (int k = 1; k <= areas; ++k) {
    const std::string K = std::to_string(k);
    const std::string b1 = "b" + K + "-1", b2 = "b" + K + "-2";
    bb.devices.push_back(b1 + "*");
    bb.devices.push_back(b2 + "*");
    bb.links.emplace_back(b1, "c" + std::to_string(k % 3), 5);
    bb.links.emplace_back(b2, "c" + std::to_string((k + 1) % 3), 5 + k % 3);
    bb.links.emplace_back(b1, b2, 20);
    AreaPlan a{.id = "A" + K, .label = "0.0.0." + K, .protocol = "ospfv2", .type = "normal"};
    a.devices = {b1 + "*", b2 + "*"};
    for (int r = 0; r < 5; ++r) a.devices.push_back("x" + K + "-" + std::to_string(r));
    for (int r = 0; r < 5; ++r)
      a.links.emplace_back("x" + K + "-" + std::to_string(r), "x" + K + "-" + std::to_string((r + 1) % 5), 10 + (r * k) % 4);
    a.links.emplace_back(b1, "x" + K + "-0", 5);
    a.links.emplace_back(b2, "x" + K + "-2", 5 + k % 2);
    a.links.emplace_back(b2, "x" + K + "-3", 8);
    rest.push_back(std::move(a));
  }
  out.push_back(std::move(bb));
  for (auto& a : rest) out.push_back(std::move(a));
  return Model(out);
}

// Two areas behind one border router each (b1, b2) across a square backbone, every
// leg a square of equal costs: from s to t the path can leave s by p or q, cross the
// backbone by c1 or c2 and reach t by u or v at the same cost, so a failure on one way
// moves the path without changing its cost or its border routers. Links: A0-l1 c0-c1,
// A0-l2 c1-c3, A0-l3 c0-c2, A0-l4 c2-c3, A0-l5 b1-c0, A0-l6 b2-c3; A1-l7 b1-p, A1-l8
// b1-q, A1-l9 p-s, A1-l10 q-s; A2-l11 b2-u, A2-l12 b2-v, A2-l13 u-t, A2-l14 v-t.
std::unique_ptr<paths::PerAreaData> TiedAreas() {
  return Model({
      AreaPlan{.id = "A0",
               .label = "0.0.0.0",
               .protocol = "ospfv2",
               .type = "normal",
               .devices = {"c0", "c1", "c2", "c3", "b1*", "b2*"},
               .links = {{"c0", "c1", 10}, {"c1", "c3", 10}, {"c0", "c2", 10}, {"c2", "c3", 10}, {"b1", "c0", 5},
                         {"b2", "c3", 5}}},
      AreaPlan{.id = "A1",
               .label = "0.0.0.1",
               .protocol = "ospfv2",
               .type = "normal",
               .devices = {"b1*", "p", "q", "s"},
               .links = {{"b1", "p", 10}, {"b1", "q", 10}, {"p", "s", 10}, {"q", "s", 10}}},
      AreaPlan{.id = "A2",
               .label = "0.0.0.2",
               .protocol = "ospfv2",
               .type = "normal",
               .devices = {"b2*", "u", "v", "t"},
               .links = {{"b2", "u", 10}, {"b2", "v", 10}, {"u", "t", 10}, {"v", "t", 10}}},
  });
}

// `areas` areas of `size` routers (rK-0..) behind two border routers each (bK-1,
// bK-2), over a backbone of `size` core routers (c0..): every router joins a random
// earlier one of its area and a third more links join random pairs, with metrics
// that often tie; each border router joins two core routers. Link IDs are numbered
// as Model numbers them (the backbone's first), so the failures below name the links
// by position.
std::unique_ptr<paths::PerAreaData> RandomAreas(unsigned seed, int areas, int size) {
  std::mt19937 rng(seed);
  const int metrics[] = {10, 10, 20, 30};
  auto metric = [&] { return metrics[rng() % 4]; };
  AreaPlan bb{.id = "A0", .label = "0.0.0.0", .protocol = "ospfv2", .type = "normal"};
  for (int c = 0; c < size; ++c) bb.devices.push_back("c" + std::to_string(c));
  for (int c = 1; c < size; ++c) bb.links.emplace_back("c" + std::to_string(c), "c" + std::to_string(rng() % c), metric());
  std::vector<AreaPlan> rest;
  for (int k = 1; k <= areas; ++k) {
    const std::string K = std::to_string(k);
    AreaPlan a{.id = "A" + K, .label = "0.0.0." + K, .protocol = "ospfv2", .type = "normal"};
    std::vector<std::string> ids;
    for (int b = 1; b <= 2; ++b) {
      const std::string id = "b" + K + "-" + std::to_string(b);
      bb.devices.push_back(id + "*");
      a.devices.push_back(id + "*");
      ids.push_back(id);
      bb.links.emplace_back(id, "c" + std::to_string(rng() % size), metric());
      bb.links.emplace_back(id, "c" + std::to_string(rng() % size), metric());
    }
    for (int r = 0; r < size; ++r) {
      ids.push_back("r" + K + "-" + std::to_string(r));
      a.devices.push_back(ids.back());
    }
    for (size_t r = 1; r < ids.size(); ++r) a.links.emplace_back(ids[r], ids[rng() % r], metric());
    for (size_t e = 0; e < ids.size() / 3; ++e) {
      const size_t x = rng() % ids.size(), y = rng() % ids.size();
      if (x != y) a.links.emplace_back(ids[x], ids[y], metric());
    }
    rest.push_back(std::move(a));
  }
  std::vector<AreaPlan> out{bb};
  for (auto& a : rest) out.push_back(std::move(a));
  return Model(out);
}

// The ID of the `n`th link (from 1) of `area` in a model.
std::string NthLink(const paths::PerAreaData& m, const std::string& area, size_t n) {
  return m.graphs.at(area)->Links.at(n - 1).ID;
}

// The changed pairs as a plain loop over every pair finds them (each path built whole
// on both sides), with each one's record as the answer writes it and the links of
// every changed pair.
struct Reference {
  std::vector<std::string> encoded;
  std::set<std::string> links;
};

Reference PlainLoop(const paths::PerAreaData& before, const std::vector<SimulationMutation>& muts) {
  auto after = clonePerAreaData(before);
  const auto failed = applyMutations(*after, muts, {});
  PathContext b(before), a(*after);
  std::vector<std::string> ids;
  for (const auto& [id, e] : before.devices())
    if (!failed.contains(id)) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  Reference out;
  for (size_t i = 0; i < ids.size(); ++i)
    for (size_t j = i + 1; j < ids.size(); ++j) {
      const auto x = b.computePathFast(ids[i], ids[j]);
      const auto y = a.computePathFast(ids[i], ids[j]);
      SimPathChange c;
      c.SourceDeviceID = ids[i];
      c.DestDeviceID = ids[j];
      c.SourceLabel = paths::resolveLabel(*after, ids[i]);
      c.DestLabel = paths::resolveLabel(*after, ids[j]);
      auto side = [&](const paths::PathInfo& p, int64_t& cost, std::string& type, std::vector<std::string>& hops,
                      std::vector<std::string>& links) {
        if (p.Hops.empty() || p.TotalCost < 0) return;
        cost = p.TotalCost;
        type = p.RouteType;
        for (const auto& h : p.Hops) {
          hops.push_back(h.DeviceID);
          if (!h.LinkID.empty()) links.push_back(h.LinkID);
        }
      };
      side(x, c.BeforeCost, c.BeforeRouteType, c.BeforeHops, c.BeforeLinkIDs);
      side(y, c.AfterCost, c.AfterRouteType, c.AfterHops, c.AfterLinkIDs);
      if (c.BeforeCost == c.AfterCost && c.BeforeRouteType == c.AfterRouteType && c.BeforeHops == c.AfterHops)
        continue;
      out.links.insert(c.BeforeLinkIDs.begin(), c.BeforeLinkIDs.end());
      out.links.insert(c.AfterLinkIDs.begin(), c.AfterLinkIDs.end());
      out.encoded.push_back(EncodeAnswerRecord(nlohmann::ordered_json(c)));
    }
  return out;
}

// Whatever shape the network has and whatever the change, the comparison that reads
// the shortest-path trees answers what the plain loop over every pair's whole path
// answers: the same pairs with the same records, the same total, and the links of
// every changed pair, also when the list is cut.
TEST(WhatifPathChanges, TreeComparisonAnswersWhatThePlainLoopAnswers) {
  struct shape {
    const char* what;
    std::function<std::unique_ptr<paths::PerAreaData>()> model;
    std::vector<SimulationMutation> muts;
  };
  const std::vector<shape> shapes = {
      {"odd ring, one link down", [] { return RingOf(11); }, {LinkDown("A-l4")}},
      {"even ring, one link down (ties half way round)", [] { return RingOf(12); }, {LinkDown("A-l1")}},
      {"ring, one link dearer one way", [] { return RingOf(10); }, {Cost("A-l6", 45, 10)}},
      {"ring, a node down", [] { return RingOf(9); }, {NodeDown("r03")}},
      {"ring, a chord added", [] { return RingOf(14); }, {NewLink("r01", "r08", "A", 5)}},
      {"ring, two links down (split in two)", [] { return RingOf(10); }, {LinkDown("A-l2"), LinkDown("A-l7")}},
      {"grid, one of a parallel pair down", [] { return GridOf(5); }, {LinkDown("A-l1")}},
      {"grid, both of a pair down", [] { return GridOf(5); }, {LinkDown("A-l9"), LinkDown("A-l10")}},
      {"grid, a cost lowered", [] { return GridOf(5); }, {Cost("A-l21", 1, 1), Cost("A-l22", 1, 1)}},
      {"two areas, a backbone link down", TwoAreas, {LinkDown("A0-l1")}},
      {"two areas, a link of the other area down", TwoAreas, {LinkDown("A1-l8")}},
      {"two areas, a border router down", TwoAreas, {NodeDown("b4")}},
      {"two areas, the other area split (its halves joined through the backbone)", TwoAreas, {LinkDown("A1-l9")}},
      {"two areas, the other area's halves apart, a backbone cost lowered", TwoAreasApart, {Cost("A0-l2", 5, 5)}},
      {"chain, one link down (cut in two)", [] { return ChainOf(13); }, {LinkDown("A-l5")}},
      {"chain, a link dearer", [] { return ChainOf(8); }, {Cost("A-l2", 30, 30)}},
      // Four areas: the backbone has 3 + 4 x 3 = 15 links (A0-l1..A0-l15), area K's
      // links follow from A0-l16 on, eight per area.
      {"many areas, a link of a non-backbone area down", [] { return ManyAreas(4); }, {LinkDown("A2-l25")}},
      {"many areas, a link to a border router down", [] { return ManyAreas(4); }, {LinkDown("A1-l21")}},
      {"many areas, a backbone link down", [] { return ManyAreas(4); }, {LinkDown("A0-l1")}},
      {"many areas, a border router's backbone link down", [] { return ManyAreas(4); }, {LinkDown("A0-l7")}},
      {"many areas, a border router down", [] { return ManyAreas(4); }, {NodeDown("b3-1")}},
      {"many areas, a backbone cost raised one way", [] { return ManyAreas(4); }, {Cost("A0-l2", 40, 10)}},
      {"many areas, a cost lowered inside an area", [] { return ManyAreas(4); }, {Cost("A4-l43", 1, 1)}},
      {"tied legs, A1-l7 down (the same cost another way)", TiedAreas, {LinkDown("A1-l7")}},
      {"tied legs, A1-l8 down (the same cost another way)", TiedAreas, {LinkDown("A1-l8")}},
      {"tied legs, A1-l9 down (the same cost another way)", TiedAreas, {LinkDown("A1-l9")}},
      {"tied legs, A1-l10 down (the same cost another way)", TiedAreas, {LinkDown("A1-l10")}},
      {"tied legs, A0-l1 down (the same cost another way)", TiedAreas, {LinkDown("A0-l1")}},
      {"tied legs, A0-l2 down (the same cost another way)", TiedAreas, {LinkDown("A0-l2")}},
      {"tied legs, A0-l3 down (the same cost another way)", TiedAreas, {LinkDown("A0-l3")}},
      {"tied legs, A0-l4 down (the same cost another way)", TiedAreas, {LinkDown("A0-l4")}},
      {"tied legs, A2-l11 down (the same cost another way)", TiedAreas, {LinkDown("A2-l11")}},
      {"tied legs, A2-l13 down (the same cost another way)", TiedAreas, {LinkDown("A2-l13")}},
      {"tied legs, A2-l14 down (the same cost another way)", TiedAreas, {LinkDown("A2-l14")}},
      {"random areas, a link inside an area down", [] { return RandomAreas(7, 4, 8); },
       {LinkDown(NthLink(*RandomAreas(7, 4, 8), "A2", 3))}},
      {"random areas, a backbone link down", [] { return RandomAreas(8, 4, 8); },
       {LinkDown(NthLink(*RandomAreas(8, 4, 8), "A0", 2))}},
      {"random areas, a border router down", [] { return RandomAreas(9, 4, 8); }, {NodeDown("b3-2")}},
      {"random areas, a core router down", [] { return RandomAreas(10, 3, 8); }, {NodeDown("c1")}},
      {"random areas, a border router's link dearer", [] { return RandomAreas(11, 4, 8); },
       {Cost(NthLink(*RandomAreas(11, 4, 8), "A0", 9), 60, 60)}},
      {"many areas, a core router down", [] { return ManyAreas(3); }, {NodeDown("c1")}},
      {"many areas, an area cut in two", [] { return ManyAreas(3); }, {LinkDown("A2-l25"), LinkDown("A2-l27")}},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.what);
    auto before = s.model();
    const Reference want = PlainLoop(*before, s.muts);
    ASSERT_FALSE(want.encoded.empty());
    const std::vector<std::string> links(want.links.begin(), want.links.end());
    // Cut by count, and by bytes: the first four records' length, and a byte less.
    size_t four = 0;
    for (size_t k = 0; k < 4 && k < want.encoded.size(); ++k) four += want.encoded[k].size();
    struct cut {
      ListBound bound;
      size_t listed;
    };
    const cut cuts[] = {{{}, want.encoded.size()},
                        {{.items = 3}, std::min<size_t>(3, want.encoded.size())},
                        {{.items = 2000, .bytes = four}, std::min<size_t>(4, want.encoded.size())},
                        {{.items = 2000, .bytes = four - 1}, std::min<size_t>(4, want.encoded.size()) - 1}};
    for (size_t workers : {1, 4}) {
      for (const auto& [bound, listed] : cuts) {
        SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(bound.items) + " records or " +
                     std::to_string(bound.bytes) + " bytes");
        auto after = clonePerAreaData(*before);
        const auto failed = applyMutations(*after, s.muts, {});
        PathContext b(*before), a(*after);
        a.deriveFrom(b);
        const auto got = computePathChanges(b, a, failed, collectAffectedDevices(*before, s.muts, {}), {}, workers,
                                            bound);
        EXPECT_EQ(got.encoded, std::vector(want.encoded.begin(), want.encoded.begin() + static_cast<std::ptrdiff_t>(listed)));
        EXPECT_EQ(got.total, want.encoded.size());
        EXPECT_EQ(got.truncated, listed < want.encoded.size());
        EXPECT_EQ(got.affectedLinks, links);
      }
    }
  }
}

}  // namespace
}  // namespace lantix::whatif
