#include <gtest/gtest.h>

#include <functional>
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
