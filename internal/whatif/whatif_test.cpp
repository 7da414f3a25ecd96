/*
 * Checks the what-if pipeline on small networks whose answers can be worked out by hand, and on
 * seeded random ones held against a plain full computation. A list of mutations is validated, its
 * shared-risk groups become link failures, a copy of the model is edited, and the models before
 * and after are compared for changed paths, isolated devices and new single points of failure. The
 * source model must come through each edit untouched, since it is the "before" side of those
 * comparisons. Tests of the parallel parts repeat the work with other worker counts and demand the
 * same result.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/paths/paths.h"
#include "internal/paths/paths_test_support.h"
#include "internal/store/srlg.h"
#include "internal/store/topology.h"
#include "internal/whatif/analysis.h"
#include "internal/whatif/eigrp_sim.h"
#include "internal/whatif/incremental.h"
#include "internal/topocache/topocache.h"
#include <functional>
#include <random>
#include "internal/whatif/model_edit.h"
#include "internal/whatif/mutation.h"
#include "internal/whatif/path_context.h"
#include "internal/base/charge_thread_test_support.h"
#include <atomic>
#include <memory>

namespace lantix::whatif {
namespace {

using paths::pathtest::AreaPlan;
using paths::pathtest::Devices;
using paths::pathtest::Model;

// Six routers in a ring with a chord (r2-r5) in the backbone, a seventh in area 1
// behind the two border routers r1 and r4. Link IDs: A0-l1 .. A0-l7, A1-l8, A1-l9.
std::unique_ptr<paths::PerAreaData> Ring() {
  // The star marks a border router and is not part of the ID, which is plain r1 or r4 elsewhere.
  // From r3, r7 costs 25 through r1 (10 + 10 + 5) and 30 through r4 (10 + 20), so failing r1-r2
  // moves that pair to the other border router.
  return Model({
      AreaPlan{.id = "A0",
               .label = "0.0.0.0",
               .protocol = "ospfv2",
               .type = "normal",
               .devices = {"r1*", "r2", "r3", "r4*", "r5", "r6"},
               .links = {{"r1", "r2", 10},
                         {"r2", "r3", 10},
                         {"r3", "r4", 10},
                         {"r4", "r5", 10},
                         {"r5", "r6", 10},
                         {"r6", "r1", 10},
                         {"r2", "r5", 15}}},
      AreaPlan{.id = "A1",
               .label = "0.0.0.1",
               .protocol = "ospfv2",
               .type = "normal",
               .devices = {"r1*", "r4*", "r7"},
               .links = {{"r1", "r7", 5}, {"r4", "r7", 20}}},
  });
}

// Sets the type and nothing else, so the caller adds the fields that type needs. The validation
// test passes the bare result to provoke the missing-field messages.
SimulationMutation Mut(std::string type) {
  SimulationMutation m;
  m.Type = std::move(type);
  return m;
}

// The pointer leads into the graph the model holds now. An edit that copies the area leaves an
// earlier pointer on the old graph, so look the link up again after each edit. An unknown area
// throws from at(); an unknown link gives null.
const store::Link* FindLink(const paths::PerAreaData& m, const std::string& area, const std::string& id) {
  for (const auto& l : m.graphs.at(area)->Links)
    if (l.ID == id) return &l;
  return nullptr;
}

// Each case pairs a list with its exact message, empty for a valid list. Messages about a field
// carry the zero-based position of the entry, while an unknown type is named without one. The
// first bad entry decides: a link_failure without its ID at position 0 is reported although a
// bogus type follows it.
TEST(WhatifMutations, ValidationMessages) {
  // One positive cost is enough: (0, 5) passes, while (0, 0) and (-1, 0) are refused.
  auto cost = [](int64_t f, int64_t r) {
    auto m = Mut("cost_change");
    m.LinkID = "L";
    m.NewCostForward = f;
    m.NewCostReverse = r;
    return m;
  };
  auto hyp = [](std::string s, std::string t, std::string a) {
    auto m = Mut("hypothetical_link");
    m.SourceDeviceID = std::move(s);
    m.TargetDeviceID = std::move(t);
    m.AreaID = std::move(a);
    return m;
  };
  // A valid entry to put in front of a faulty one, which then sits at position 1 and shows that
  // the number in the message follows the entry. Type names are matched with their case, so
  // "Link_failure" is unknown.
  auto lf = Mut("link_failure");
  lf.LinkID = "L";
  struct Case {
    std::vector<SimulationMutation> list;
    std::string want;
  } cases[] = {
      {{cost(0, 5)}, ""},
      {{cost(0, 0)}, "mutation 0: at least one cost must be positive for cost_change"},
      {{lf, cost(-1, 0)}, "mutation 1: at least one cost must be positive for cost_change"},
      {{lf, Mut("Link_failure")}, "unknown mutation type: Link_failure"},
      {{Mut("link_failure"), Mut("bogus")}, "mutation 0: link_id required for link_failure"},
      {{Mut("srlg")}, "mutation 0: srlg_id required for srlg"},
      {{Mut("cost_change")}, "mutation 0: link_id required for cost_change"},
      {{Mut("node_failure")}, "mutation 0: device_id required for node_failure"},
      {{Mut("peer_failure")}, "mutation 0: peer_id required for peer_failure"},
      {{hyp("a", "b", "")}, "mutation 0: area_id required for hypothetical_link"},
      {{hyp("a", "", "")}, "mutation 0: source_device_id and target_device_id required for hypothetical_link"},
      {{hyp("a", "b", "x")}, ""},
      // A negative cost or capacity would break every shortest path and load estimate
      // over the new link; 0 keeps the defaults.
      {{[&] { auto m = hyp("a", "b", "x"); m.CostForward = -1; return m; }()},
       "mutation 0: cost_forward must not be negative for hypothetical_link"},
      {{lf, [&] { auto m = hyp("a", "b", "x"); m.CostReverse = -5; return m; }()},
       "mutation 1: cost_reverse must not be negative for hypothetical_link"},
      {{[&] { auto m = hyp("a", "b", "x"); m.CapacityMbps = -1; return m; }()},
       "mutation 0: capacity_mbps must not be negative for hypothetical_link"},
      {{[&] { auto m = hyp("a", "b", "x"); m.CostForward = 0; m.CapacityMbps = 0; return m; }()}, ""},
      {{Mut("hypothetical_node")}, "mutation 0: device_id required for hypothetical_node"},
      {std::vector<SimulationMutation>(1000, lf), ""},
      // The bound comes first, whatever the entries hold.
      {std::vector<SimulationMutation>(1001, lf), "at most 1000 mutations per request"},
      {std::vector<SimulationMutation>(1001, Mut("bogus")), "at most 1000 mutations per request"},
  };
  for (const auto& c : cases) EXPECT_EQ(validateSimMutations(c.list), c.want);
}

TEST(WhatifMutations, JSONKeysAndWrongTypes) {
  // Only three keys are given, and the dump further down must equal this text. So fields left at
  // their defaults are not written, and the keys come out in the order type, link_id,
  // new_cost_reverse, which ordered_json keeps.
  auto j = nlohmann::ordered_json::parse(R"({"type":"cost_change","link_id":"L","new_cost_reverse":5})");
  auto m = j.get<SimulationMutation>();
  EXPECT_EQ(m.LinkID, "L");
  EXPECT_EQ(m.NewCostReverse, 5);
  EXPECT_EQ(nlohmann::ordered_json(m).dump(), j.dump());
  // A number in a string field, or a bare string where an object belongs, must throw; a silent
  // default would turn a malformed request into a different change.
  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"type":"link_failure","link_id":7})").get<SimulationMutation>(),
               nlohmann::ordered_json::exception);
  EXPECT_THROW(nlohmann::ordered_json::parse(R"("link_failure")").get<SimulationMutation>(),
               nlohmann::ordered_json::exception);
}

// Groups by ID; "broken" fails as a store would.
class FakeSRLGs : public store::SRLGStore {
 public:
  std::map<std::string, std::vector<std::string>> groups;
  // Counts lookups, failed ones included, so that a test can prove none was made.
  int reads = 0;
  // The failures are of two kinds for the caller. kNotFound and kInvalid mean that no such group
  // exists, which the expansion turns into a notice; kUnavailable means that the answer is not
  // known, which it must pass on as an error.
  Result<store::SRLGWithMembers> GetSRLGWithMembers(const Context&, const std::string& id) override {
    ++reads;
    if (id == "broken") return Fail(Code::kUnavailable, "connection refused");
    if (id == "not-a-uuid") return Fail(Code::kInvalid, "invalid input syntax for type uuid");
    auto it = groups.find(id);
    if (it == groups.end()) return Fail(Code::kNotFound, "no rows");
    store::SRLGWithMembers g;
    g.ID = id;
    g.MemberLinkIDs = it->second;
    return g;
  }
  // From here on the overrides only make the class complete: each succeeds with an empty result,
  // and none touches groups or reads.
  Status CreateSRLG(const Context&, store::SRLG&) override { return Ok(); }
  Status DeleteSRLG(const Context&, const std::string&) override { return Ok(); }
  Result<store::SRLG> GetSRLG(const Context&, const std::string&) override { return store::SRLG{}; }
  Result<std::vector<store::SRLGMember>> ListSRLGMembers(const Context&, const std::string&) override {
    return std::vector<store::SRLGMember>{};
  }
  Result<std::vector<store::SRLG>> ListSRLGs(const Context&, const std::string&) override {
    return std::vector<store::SRLG>{};
  }
  Result<std::vector<store::SRLG>> ListSRLGsForLink(const Context&, const std::string&) override {
    return std::vector<store::SRLG>{};
  }
  Status SetSRLGMembers(const Context&, const std::string&, const std::vector<std::string>&) override { return Ok(); }
  Status UpdateSRLG(const Context&, store::SRLG&) override { return Ok(); }
};

TEST(WhatifMutations, SharedRiskExpansion) {
  FakeSRLGs st;
  st.groups["g"] = {"A", "B"};  // the store lists members by link ID
  st.groups["empty"] = {};
  auto srlg = [](std::string id) {
    auto m = Mut("srlg");
    m.SRLGID = std::move(id);
    return m;
  };
  auto node = Mut("node_failure");
  node.DeviceID = "d";
  const Context ctx = Context::Background();

  // The group is replaced where it stands by one failure per member, so node, g, node becomes
  // node, A, B, node: four entries. The order has to survive because edits are applied in list
  // order and later ones can depend on earlier ones.
  auto out = expandSRLGMutations(ctx, st, {node, srlg("g"), node});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->mutations.size(), 4u);
  EXPECT_EQ(out->mutations[1].Type, "link_failure");
  EXPECT_EQ(out->mutations[1].LinkID, "A");
  EXPECT_EQ(out->mutations[2].LinkID, "B");
  EXPECT_EQ(out->mutations[3], node);
  EXPECT_TRUE(out->notices.empty());

  // Unknown and empty groups are no-ops with a notice each.
  out = expandSRLGMutations(ctx, st, {srlg("missing"), srlg("empty"), srlg("not-a-uuid")});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->mutations.empty());
  EXPECT_EQ(out->notices, (std::vector<std::string>{"shared-risk group missing has no member links",
                                                    "shared-risk group empty has no member links",
                                                    "shared-risk group not-a-uuid has no member links"}));

  // A failed read is an error, never an unchanged network.
  auto bad = expandSRLGMutations(ctx, st, {srlg("g"), srlg("broken")});
  // The group g could be read, but one unreadable group fails the whole call. Returning the part
  // that was read would present a smaller outage as the full one.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(Code::kUnavailable));

  // Without a group entry the store is not asked.
  st.reads = 0;
  ASSERT_TRUE(expandSRLGMutations(ctx, st, {node}));
  EXPECT_EQ(st.reads, 0);
}

TEST(WhatifModel, CopyOnWriteLeavesTheSourceAlone) {
  auto before = Ring();
  // Holding both graphs here keeps them alive, so the address comparisons below mean something:
  // the same address is a shared graph, another one is a private copy.
  const auto a0 = before->graphs.at("A0");
  const auto a1 = before->graphs.at("A1");
  auto after = clonePerAreaData(*before);
  ModelEditor ed(*after);
  applyLinkFailure(ed, "A0-l1", "", "");
  // The link A0-l1 and its two ends' shared link lie in the backbone alone, so one graph is copied
  // and no more.
  EXPECT_EQ(ed.copiedGraphs(), 1u);
  EXPECT_EQ(after->graphs.at("A1"), a1);  // untouched area still shared
  EXPECT_NE(after->graphs.at("A0"), a0);
  EXPECT_EQ(FindLink(*before, "A0", "A0-l1")->State, "up");
  EXPECT_EQ(FindLink(*after, "A0", "A0-l1")->State, "down");

  // A node failure takes private device tables; the source still knows the device.
  applyNodeFailure(ed, "r1");
  // Router r1 sits in both areas, so its failure makes area 1 private as well: the copy has two
  // devices there and the source still three. Of the links in area 1, A1-l8 ends at r1 and goes
  // down, while A1-l9 joins r4 and r7 and stays up.
  EXPECT_FALSE(after->hasDevice("r1"));
  EXPECT_TRUE(before->hasDevice("r1"));
  EXPECT_EQ(before->graphs.at("A1"), a1);
  EXPECT_EQ(before->graphs.at("A1")->Devices.size(), 3u);
  EXPECT_EQ(after->graphs.at("A1")->Devices.size(), 2u);
  EXPECT_EQ(FindLink(*after, "A1", "A1-l8")->State, "down");
  EXPECT_EQ(FindLink(*after, "A1", "A1-l9")->State, "up");
}

TEST(WhatifModel, LinkFailureTakesParallelLinksInEveryArea) {
  // Link numbers run on across areas, so the single link of area B is B-l4. Failing A-l2 takes
  // every link between a and b with it, whichever way round it is stored: A-l1, A-l2 and B-l4.
  // Only b-c stays up.
  auto m = Model({
      AreaPlan{.id = "A",
               .label = "0.0.0.0",
               .protocol = "ospfv2",
               .devices = {"a*", "b*", "c"},
               .links = {{"a", "b", 10}, {"b", "a", 10}, {"b", "c", 1}}},
      AreaPlan{.id = "B", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"a*", "b*"}, .links = {{"a", "b", 5}}},
  });
  auto copy = clonePerAreaData(*m);
  ModelEditor ed(*copy);
  applyLinkFailure(ed, "A-l2", "", "");
  for (auto [area, id] : {std::pair{"A", "A-l1"}, std::pair{"A", "A-l2"}, std::pair{"B", "B-l4"}})
    EXPECT_EQ(FindLink(*copy, area, id)->State, "down") << id;
  EXPECT_EQ(FindLink(*copy, "A", "A-l3")->State, "up");
  // A link known nowhere changes nothing.
  auto other = clonePerAreaData(*m);
  ModelEditor ed2(*other);
  applyLinkFailure(ed2, "nowhere", "", "");
  // The count stays at 0 because an area is copied when something in it changes, not when it is
  // searched.
  EXPECT_EQ(ed2.copiedGraphs(), 0u);
}

TEST(WhatifModel, CostChanges) {
  // Both links join the same two devices but are stored in opposite senses, so the cost from a to
  // b is CostForward on A-l1 and CostReverse on A-l2. With ("both", 50, 7) the first link
  // therefore ends at 50/7 and the second at 7/50.
  auto m = Model({AreaPlan{.id = "A",
                           .label = "0.0.0.0",
                           .protocol = "ospfv2",
                           .devices = {"a", "b"},
                           .links = {{"a", "b", 10}, {"b", "a", 10}}}});
  struct Case {
    std::string direction;
    int64_t fwd, rev;
    int l1f, l1r, l2f, l2r;  // A-l1 stored a->b, A-l2 stored b->a
  } cases[] = {
      // "forward" writes the sense a -> b of both links.
      {"forward", 50, 0, 50, 10, 10, 50},
      {"reverse", 0, 7, 10, 7, 7, 10},
      {"both", 50, 7, 50, 7, 7, 50},
      // A missing (zero) value leaves its direction usable as it was.
      {"both", 50, 0, 50, 10, 10, 50},
      {"", 0, 7, 10, 7, 7, 10},
      {"sideways", 30, 40, 30, 40, 40, 30},
  };
  for (const auto& c : cases) {
    auto copy = clonePerAreaData(*m);
    ModelEditor ed(*copy);
    // The direction is read relative to the named link, A-l1, and turned round for A-l2. A word
    // that is no known direction acts like "both": "sideways" with 30 and 40 gives 30/40 and
    // 40/30.
    applyCostChange(ed, "A-l1", c.direction, c.fwd, c.rev, "", "");
    const auto* l1 = FindLink(*copy, "A", "A-l1");
    const auto* l2 = FindLink(*copy, "A", "A-l2");
    EXPECT_EQ(std::tuple(l1->CostForward, l1->CostReverse, l2->CostForward, l2->CostReverse),
              std::tuple(c.l1f, c.l1r, c.l2f, c.l2r))
        << c.direction << " " << c.fwd << " " << c.rev;
    // Each case starts from a fresh clone of the same source, so a write that leaked through to
    // the source would also spoil the cases after it.
    EXPECT_EQ(FindLink(*m, "A", "A-l1")->CostForward, 10);
  }
}

// One list, one editor: a link added earlier in the list is found by the edits after
// it (by its ID, by its devices, by a failed end), and a long list of additions costs
// one look per link, not a scan of the area per link.
TEST(WhatifModel, EditsLaterInTheListSeeLinksAddedEarlier) {
  auto m = Model({AreaPlan{.id = "A", .label = "0.0.0.0", .protocol = "ospfv2", .devices = {"a", "b", "c"},
                           .links = {{"a", "b", 10}, {"b", "c", 10}}}});
  auto hyp = [](const std::string& s, const std::string& t) {
    auto h = Mut("hypothetical_link");
    h.SourceDeviceID = s, h.TargetDeviceID = t, h.AreaID = "A", h.CostForward = h.CostReverse = 4;
    return h;
  };
  // The IDs of added links end in the position of their entry in the list: hyp-a-c-0, hyp-c-x-1
  // and hyp-x-y-2. Moving an entry in the list below changes its link's ID, and the entries that
  // name it must follow.
  auto lf = Mut("link_failure");
  lf.LinkID = "hyp-a-c-0";
  auto cc = Mut("cost_change");
  cc.LinkID = "hyp-c-x-1";
  cc.NewCostForward = 9;
  // Router y exists only because the third entry names it as an end. Its failure has to find it in
  // the edited copy, remove it from the devices and take the link x-y down.
  auto nf = Mut("node_failure");
  nf.DeviceID = "y";
  auto copy = clonePerAreaData(*m);
  applyMutations(*copy, {hyp("a", "c"), hyp("c", "x"), hyp("x", "y"), lf, cc, nf}, {});
  EXPECT_EQ(FindLink(*copy, "A", "hyp-a-c-0")->State, "down");
  EXPECT_EQ(FindLink(*copy, "A", "hyp-c-x-1")->CostForward, 9);
  EXPECT_EQ(FindLink(*copy, "A", "hyp-x-y-2")->State, "down") << "a link of the failed new router";
  EXPECT_EQ(FindLink(*copy, "A", "A-l1")->State, "up");
  std::vector<std::string> devices;
  for (const auto& d : copy->graphs.at("A")->Devices) devices.push_back(d.ID);
  EXPECT_EQ(devices, (std::vector<std::string>{"a", "b", "c", "x"})) << "each new router once, the failed one gone";

  // 50,000 additions among 5 routers: each new end is entered once per area.
  std::vector<SimulationMutation> many;
  // The sources cycle through a, b and c and the targets alternate between n0 and n1. Only two
  // routers are new, giving 3 + 2 = 5 devices, while the links grow to 2 + 50,000.
  for (int i = 0; i < 50000; ++i) many.push_back(hyp(std::string(1, char('a' + i % 3)), "n" + std::to_string(i % 2)));
  auto big = clonePerAreaData(*m);
  applyMutations(*big, many, {});
  EXPECT_EQ(big->graphs.at("A")->Links.size(), 50002u);
  EXPECT_EQ(big->graphs.at("A")->Devices.size(), 5u);
}

TEST(WhatifModel, HypotheticalNodesAndLinks) {
  auto before = Ring();
  auto after = clonePerAreaData(*before);
  // Longer than eight characters on purpose: the link ID takes only the first eight, 01234567,
  // while the device keeps its full ID.
  const std::string x = "0123456789abcdef-new-router-x";
  auto link = Mut("hypothetical_link");
  link.SourceDeviceID = "r7";
  link.TargetDeviceID = x;
  link.AreaID = "A0";
  link.CostForward = link.CostReverse = 3;
  auto node = Mut("hypothetical_node");
  node.DeviceID = x;
  node.DisplayName = "new-x";
  auto outside = link;
  outside.AreaID = "nowhere";
  // The node comes after the link that names it and still gives it its names.
  applyMutations(*after, {Mut("peer_failure"), outside, link, node}, {});
  // The position counts every entry of the list, whatever its type: the peer failure is 0, the
  // link in the unknown area is 1, and so this link is 2.
  const auto* l = FindLink(*after, "A0", "hyp-r7-01234567-2");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->State, "up");
  EXPECT_EQ(l->LinkType, "point_to_point");
  // Router r7 was in area 1 only. A new link in the backbone enters it there too, and being in
  // both areas makes it a border router in the copy.
  EXPECT_EQ(after->areasOf("r7"), (std::vector<std::string>{"A0", "A1"}));  // ascending
  EXPECT_TRUE(after->isABR("r7"));
  EXPECT_FALSE(before->isABR("r7"));
  // The entry brings no router ID, so the device ID stands in for it.
  EXPECT_EQ(after->routerIDOf(x), x);
  EXPECT_EQ(after->hostnameOf(x), "new-x");
  EXPECT_FALSE(before->hasDevice(x));
  EXPECT_EQ(before->graphs.at("A0")->Links.size(), 7u);

  // In area 1 the new router is reached through r1.
  auto in_a1 = clonePerAreaData(*before);
  link.AreaID = "A1";
  applyMutations(*in_a1, {node, link}, {});
  PathContext ctx(*in_a1);
  auto p = ctx.computePathFast("r3", x);
  // r3-r2-r1 costs 20, r1-r7 costs 5 and the new link 3, so 28 in all. The way through r4 would
  // cost 10 + 20 + 3 = 33.
  EXPECT_EQ(p.TotalCost, 20 + 5 + 3);
  EXPECT_EQ(p.RouteType, "O IA");
  EXPECT_EQ(Devices(p.Hops), (std::vector<std::string>{"r3", "r2", "r1", "r7", x}));
  // Without costs the link carries nothing.
  auto costless = clonePerAreaData(*before);
  link.CostForward = link.CostReverse = 0;
  applyMutations(*costless, {node, link}, {});
  // A cost of 0 makes a direction unusable rather than free. This is the only link of the new
  // router, so no path is left and the cost is -1.
  EXPECT_EQ(PathContext(*costless).computePathFast("r3", x).TotalCost, -1);
}

TEST(WhatifPaths, FastPathsAgreeWithTheEngine) {
  auto m = Ring();
  PathContext ctx(*m);
  const std::vector<std::string> ids{"r1", "r2", "r3", "r4", "r5", "r6", "r7"};
  for (const auto& s : ids)
    for (const auto& d : ids) {
      if (s == d) continue;
      auto fast = ctx.computePathFast(s, d);
      auto full = paths::computeAreaAwarePathAnchored(*m, s, d, {});
      // Hops are not compared in this loop. From r3 to r6 there are two ways of cost 30, by r2 and
      // r1 or by r4 and r5, and the test does not pin which of them either side picks.
      EXPECT_EQ(fast.TotalCost, full.TotalCost) << s << " -> " << d;
      EXPECT_EQ(fast.RouteType, full.RouteType) << s << " -> " << d;
    }
  auto p = ctx.computePathFast("r3", "r7");
  EXPECT_EQ(p.RouteType, "O IA");
  EXPECT_EQ(p.TotalCost, 25);
  EXPECT_EQ(Devices(p.Hops), (std::vector<std::string>{"r3", "r2", "r1", "r7"}));
  auto none = ctx.computePathFast("r3", "unknown");
  // A device the model does not know is no error here: the result has cost -1 and no hops, and
  // callers must test the cost before they use it.
  EXPECT_EQ(none.TotalCost, -1);
  EXPECT_TRUE(none.Hops.empty());
}

TEST(WhatifPaths, TreesSearchedByManyWorkersAtOnceAreShared) {
  auto m = Ring();
  const std::vector<std::string> roots{"r1", "r2", "r3", "r4", "r5", "r6", "r7"};
  // One list per worker, created before the threads start. Each thread appends only to its own, so
  // no lock is needed and the outer vector never moves under them.
  std::vector<std::vector<paths::SPFTreePtr>> seen(8);
  {
    // Leaving this block destroys the jthreads, which joins them. The lists are read only after
    // that; reading them inside the block would race with the writers.
    std::vector<std::jthread> workers;
    for (size_t w = 0; w < seen.size(); ++w)
      workers.emplace_back([&, w] {
        // The workers ask for the roots in the same order at about the same time, so the first
        // searches of a root can collide. Each worker ends up with 50 x 7 = 350 pointers.
        for (int round = 0; round < 50; ++round)
          for (const auto& r : roots) seen[w].push_back(m->dijkstraFull("A0", r));
      });
  }
  // Every worker got the one stored tree of each root, equal to a search of its own.
  for (size_t i = 0; i < roots.size(); ++i) {
    const auto& first = seen[0][i];
    ASSERT_NE(first, nullptr);
    // Root i stands at positions i, i + 7, i + 14 and so on in each list. Comparing pointers
    // rather than contents shows that a single tree was kept, even where several workers searched
    // at once.
    for (const auto& w : seen)
      for (size_t k = i; k < w.size(); k += roots.size()) EXPECT_EQ(w[k], first);
    auto own = paths::RunSPF(*m->adjacency("A0"), roots[i], false);
    EXPECT_EQ(first->dist, own.dist);
    EXPECT_EQ(first->pred_edge, own.pred_edge);
  }
}

TEST(WhatifPaths, AreaRanksAndTies) {
  // a and b share an IS-IS level-2 area at 30 and two OSPF areas at 40.
  auto m = Model({
      AreaPlan{.id = "I", .label = "level-2", .protocol = "isis", .type = "level-2", .devices = {"a", "b"},
               .links = {{"a", "b", 30}}},
      AreaPlan{.id = "O1", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"a", "b"}, .links = {{"a", "b", 40}}},
      AreaPlan{.id = "O2", .label = "0.0.0.2", .protocol = "ospfv2", .devices = {"a", "b"}, .links = {{"a", "b", 40}}},
  });
  PathContext ctx(*m);
  auto p = ctx.computePathFast("a", "b");
  // The protocol is ranked before the cost: OSPF is preferred to IS-IS, as with the usual
  // administrative distances of 110 and 115, so 40 wins over 30. Cost decides only between areas
  // of the same rank.
  EXPECT_EQ(p.TotalCost, 40);
  EXPECT_EQ(p.RouteType, "O");
  ASSERT_EQ(p.Hops.size(), 2u);
  EXPECT_EQ(p.Hops[1].AreaID, "O1");  // the earlier of the equal OSPF areas
  // Without a backbone there is no inter-area path.
  auto split = Model({
      AreaPlan{.id = "X", .label = "0.0.0.1", .protocol = "ospfv2", .devices = {"a", "m*"}, .links = {{"a", "m", 1}}},
      AreaPlan{.id = "Y", .label = "0.0.0.2", .protocol = "ospfv2", .devices = {"m*", "b"}, .links = {{"m", "b", 1}}},
  });
  PathContext sctx(*split);
  // The router m lies in both areas and the two links would add up to 2, but traffic between areas
  // has to pass a backbone and neither X nor Y is one.
  EXPECT_EQ(sctx.computePathFast("a", "b").TotalCost, -1);
}

TEST(WhatifEigrp, WhichChangesTouchAnObservedBranch) {
  auto hop = [](std::string d, std::string l) {
    paths::PathHop h;
    h.DeviceID = std::move(d);
    h.LinkID = std::move(l);
    return h;
  };
  // A hop names the link that leads into it, so b carries "ab". The hop c names none, so a failure
  // of bc-link can be recognised only through the device pairs, where it is stored as c, b.
  const std::vector<paths::PathHop> branch{hop("a", ""), hop("b", "ab"), hop("c", "")};
  const DevicePairs pairs{{"bc-link", {"c", "b"}}, {"ad-link", {"a", "d"}}};
  // The same value goes into LinkID and DeviceID, so one helper serves both kinds of failure, and
  // the function tested has to read the field that belongs to the type.
  auto with = [](std::string type, std::string field) {
    auto m = Mut(std::move(type));
    m.LinkID = m.DeviceID = std::move(field);
    return m;
  };
  struct Case {
    SimulationMutation m;
    bool touches;
  } cases[] = {
      {with("link_failure", "ab"), true},        // a hop's link
      {with("link_failure", "bc-link"), true},   // the pair of two consecutive hops, either way round
      {with("link_failure", "ad-link"), false},  // a and d are no consecutive hops
      {with("link_failure", "elsewhere"), false},
      {with("node_failure", "c"), true},
      {with("node_failure", "z"), false},
      {with("cost_change", "anything"), true},  // any cost change may move DUAL
      {with("hypothetical_link", ""), true},
      {with("peer_failure", ""), false},
      {with("hypothetical_node", "b"), false},
  };
  // The hypothetical node b is not a touch although b lies on the branch: adding a node alone
  // brings no link and so cannot move the route.
  for (const auto& c : cases)
    EXPECT_EQ(eigrpSimTouchesChain(branch, {c.m}, pairs), c.touches) << c.m.Type << " " << c.m.LinkID;
}

TEST(WhatifIncremental, DerivedTreesEqualFullSearches) {
  // 300 routers, 1,200 links with few metric values (many equal-cost ties).
  std::mt19937_64 rng(7);
  store::TopologyGraph g;
  for (int i = 0; i < 300; ++i) {
    store::Device d;
    // Starting at 1000 keeps all IDs the same length, so their text order is their number order.
    d.ID = "d" + std::to_string(1000 + i);
    g.Devices.push_back(d);
  }
  const int metrics[] = {10, 10, 20, 50};
  for (int l = 0; l < 1200; ++l) {
    store::Link link;
    link.ID = "l" + std::to_string(l);
    // The first 299 links each join router l + 1 to a random earlier one, which makes a spanning
    // tree and so reaches every router. The other 901 join random routers, and a link that would
    // end where it starts is moved to the next router, wrapping from 299 to 0.
    const int a = l + 1 < 300 ? l + 1 : static_cast<int>(rng() % 300);
    int b = l + 1 < 300 ? static_cast<int>(rng() % (l + 1)) : static_cast<int>(rng() % 300);
    if (a == b) b = (b + 1) % 300;
    link.SourceDeviceID = g.Devices[a].ID;
    link.DestDeviceID = g.Devices[b].ID;
    link.CostForward = metrics[rng() % 4];
    link.CostReverse = metrics[rng() % 4];
    link.State = "up";
    g.Links.push_back(link);
  }
  auto before = topocache::CompileArea(g);
  // The new costs 500, 90 and 1 lie outside the 10 to 50 of the drawn metrics, so each is a
  // certain rise or fall whatever the generator gave that link. The last change uses 20, which is
  // within the range.
  struct Change {
    const char* what;
    std::function<void(store::TopologyGraph&)> apply;
  } changes[] = {
      {"one link down", [](store::TopologyGraph& x) { x.Links[5].State = "down"; }},
      {"three links down", [](store::TopologyGraph& x) {
         for (int i : {7, 400, 900}) x.Links[i].State = "down";
       }},
      {"costs up", [](store::TopologyGraph& x) { x.Links[11].CostForward = x.Links[11].CostReverse = 500; }},
      {"costs down", [](store::TopologyGraph& x) { x.Links[600].CostForward = x.Links[600].CostReverse = 1; }},
      {"one way up, other down", [](store::TopologyGraph& x) {
         x.Links[3].CostForward = 90;
         x.Links[3].CostReverse = 1;
       }},
      {"a tie made", [](store::TopologyGraph& x) { x.Links[20].CostForward = 20; }},
  };
  for (const auto& c : changes) {
    auto g2 = g;
    c.apply(g2);
    auto after = topocache::CompileArea(g2);
    // The difference belongs to the two graphs and not to a root, so it is taken once per change
    // and used for all 300 roots. The test requires it to be usable, because otherwise there would
    // be nothing to derive from.
    auto delta = diffGraphs(before->graph, after->graph);
    ASSERT_TRUE(delta.usable) << c.what;
    for (int r = 0; r < before->graph.NodeCount(); ++r) {
      const std::string root(before->graph.NodeID(r));
      // The tree to start from must come from the old graph with the same root; the derived tree
      // is then held against a full search of the new graph.
      auto b = paths::RunSPF(*before, root, false);
      auto full = paths::RunSPF(*after, root, false);
      auto inc = incrementalSPF(b, *after, delta);
      ASSERT_TRUE(inc.has_value()) << c.what;
      ASSERT_EQ(inc->dist, full.dist) << c.what << " root " << root;
      // Equal distances are not enough. With many ties two trees can agree on every cost and still
      // choose other predecessors, and paths read from the derived tree would then differ from
      // those of a full search.
      ASSERT_EQ(inc->pred_edge, full.pred_edge) << c.what << " root " << root;
    }
  }
}

// Edits a clone, so the same source can be passed again and again. The clone is edited before its
// context is made, and that context is derived from the one before the change, so these runs
// exercise the derived trees. The default bound is wide enough to list every change in the
// networks used here. A caller that needs the failed devices passes failed_out.
PathChanges Changes(const paths::PerAreaData& before, const std::vector<SimulationMutation>& muts, size_t workers,
                    std::set<std::string>* failed_out = nullptr, ListBound bound = {}) {
  auto after = clonePerAreaData(before);
  auto failed = applyMutations(*after, muts, {});
  PathContext b(before), a(*after);
  a.deriveFrom(b);
  if (failed_out) *failed_out = failed;
  return computePathChanges(b, a, failed, collectAffectedDevices(before, muts, {}), {}, workers, bound);
}

TEST(WhatifAnalysis, FoldedPairsEnumerateEveryPairOnce) {
  for (size_t n = 2; n <= 64; ++n) {
    // The indexes run from 0 to n(n-1)/2 - 1. For n = 5 that is 0 to 9.
    const size_t pairs = n * (n - 1) / 2;
    std::set<std::pair<size_t, size_t>> seen;
    for (size_t k = 0; k < pairs; ++k) {
      const auto [i, j] = foldedPairAt(n, k);
      EXPECT_LT(i, j) << n << " " << k;
      EXPECT_LT(j, n) << n << " " << k;
      seen.emplace(i, j);
    }
    // As many distinct pairs as indexes tried, each with i < j < n: together these prove that no
    // pair is missing and none comes twice.
    EXPECT_EQ(seen.size(), pairs) << n;
    // Each folded row of n items holds two sources (one for the middle row).
    if (n >= 4) {
      // Source 0 has n - 1 pairs and source n - 2 has one, which together fill a row of n. For n =
      // 5 the first row holds the four pairs of source 0 and the pair (3, 4). Rows of equal length
      // keep ranges of indexes comparable in work, where unfolded sources would shrink from n - 1
      // pairs to one. The case n = 2 has a single pair and could not fill a row.
      std::set<size_t> sources;
      for (size_t k = 0; k < n; ++k) sources.insert(foldedPairAt(n, k).first);
      EXPECT_EQ(sources, (std::set<size_t>{0, n - 2})) << n;
    }
  }
}

// Random connected areas of an even and an odd number of routers, two areas joined by
// border routers, a failure and a cost change: on any number of workers the changes
// are exactly the pairs (by source, then destination) whose path a plain loop over
// every pair finds changed.
TEST(WhatifAnalysis, PathChangesCoverEveryPairOnceOnAnyNumberOfWorkers) {
  for (int n : {40, 41}) {
    SCOPED_TRACE(n);
    std::mt19937_64 rng(static_cast<uint64_t>(n));
    AreaPlan a0{.id = "A0", .label = "0.0.0.0", .protocol = "ospfv2", .type = "normal"};
    AreaPlan a1{.id = "A1", .label = "0.0.0.1", .protocol = "ospfv2", .type = "normal"};
    auto name = [](int i) { return "d" + std::to_string(100 + i); };
    // For n = 40 this is 10: routers 0 to 29 are in the backbone, 28 and 29 are also in area 1 as
    // its borders, and 30 to 39 are in area 1 only. For n = 41 each range moves up by one or gains
    // one router.
    const int in_a1 = n / 4;  // the last routers sit in area 1; the two before them are its borders
    for (int i = 0; i < n; ++i) {
      const bool border = i == n - in_a1 - 1 || i == n - in_a1 - 2;
      if (i < n - in_a1) a0.devices.push_back(name(i) + (border ? "*" : ""));
      if (i >= n - in_a1 || border) a1.devices.push_back(name(i) + (border ? "*" : ""));
    }
    const int metrics[] = {10, 10, 20, 50};
    // Each router joins a random earlier one, so the backbone is connected before the extra links
    // come. These links are added first, so A0-l3 and A0-l7, which the mutations change, both
    // belong to this tree.
    for (int i = 1; i < n - in_a1; ++i) a0.links.emplace_back(name(i), name(static_cast<int>(rng() % i)), metrics[rng() % 4]);
    for (int l = 0; l < n; ++l) {
      const int x = static_cast<int>(rng() % (n - in_a1)), y = static_cast<int>(rng() % (n - in_a1));
      if (x != y) a0.links.emplace_back(name(x), name(y), metrics[rng() % 4]);
    }
    // Area 1 becomes a chain that starts at one border router; the link after this loop ties its
    // last router to the other border at cost 30. Traffic into the area can therefore switch
    // between two entrances when the backbone changes.
    for (int i = n - in_a1; i < n; ++i) a1.links.emplace_back(name(i), name(i == n - in_a1 ? n - in_a1 - 1 : i - 1), 10);
    a1.links.emplace_back(name(n - 1), name(n - in_a1 - 2), 30);
    auto m = Model({a0, a1});
    auto lf = Mut("link_failure");
    lf.LinkID = "A0-l3";
    auto cc = Mut("cost_change");
    cc.LinkID = "A0-l7";
    cc.NewCostForward = cc.NewCostReverse = 200;
    const std::vector<SimulationMutation> muts{lf, cc};

    auto after = clonePerAreaData(*m);
    applyMutations(*after, muts, {});
    // Unlike the helper Changes, this never calls deriveFrom, so the expected list does not lean
    // on derived trees and is an independent check of them.
    PathContext b(*m), a(*after);
    std::vector<std::string> ids;
    for (const auto& [id, e] : m->devices()) ids.push_back(id);
    // The order in which devices() yields its entries must not matter. After sorting, i < j gives
    // the pairs by source and then destination, which is also the order demanded of the answer.
    std::sort(ids.begin(), ids.end());
    std::vector<std::pair<std::string, std::string>> want;
    auto hops = [](const paths::PathInfo& p) {
      std::vector<std::string> out;
      for (const auto& h : p.Hops) out.push_back(h.DeviceID);
      return out;
    };
    for (size_t i = 0; i < ids.size(); ++i)
      for (size_t j = i + 1; j < ids.size(); ++j) {
        auto x = b.computePathFast(ids[i], ids[j]), y = a.computePathFast(ids[i], ids[j]);
        // A pair counts as changed when its cost, its route type or its devices differ, so a move
        // to another path of the same cost is listed as well.
        if (x.TotalCost != y.TotalCost || x.IGPRouteType != y.IGPRouteType || hops(x) != hops(y))
          want.emplace_back(ids[i], ids[j]);
      }
    // The bound cases below list up to seven pairs and slice the first five, so too few changes
    // would make them meaningless.
    ASSERT_GT(want.size(), 10u);
    const auto all = Changes(*m, muts, 1);
    for (size_t w : {1, 2, 3, 5, 8, 16}) {
      auto got = Changes(*m, muts, w);
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const auto& c : got.changes) pairs.emplace_back(c.SourceDeviceID, c.DestDeviceID);
      EXPECT_EQ(pairs, want) << w << " workers";
      EXPECT_EQ(got.total, want.size());
      EXPECT_FALSE(got.truncated);
      EXPECT_EQ(got.affectedLinks, all.affectedLinks);
    }

    // Bounded by count or by the encoded size: the first pairs in the same order on
    // any number of workers, the true total, and every changed pair's links.
    ASSERT_EQ(all.encoded.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(nlohmann::ordered_json::parse(all.encoded[i])["dest_device_id"], want[i].second);
    // The budget counts the encoded rows alone, without separators, and may be used up exactly:
    // this sum lists five pairs, one byte less lists four.
    size_t five_bytes = 0;
    for (size_t i = 0; i < 5; ++i) five_bytes += all.encoded[i].size();
    struct bounded {
      const char* what;
      ListBound bound;
      size_t listed;
    };
    // Even 41 routers have only 820 pairs, so a limit of 2,000 items never cuts anything and the
    // byte limit alone decides in the last three cases. A limit equal to the number of changes is
    // no truncation.
    const bounded bounds[] = {
        {"one pair", {.items = 1}, 1},
        {"seven pairs", {.items = 7}, 7},
        {"all but one", {.items = want.size() - 1}, want.size() - 1},
        {"exactly all", {.items = want.size()}, want.size()},
        {"five pairs' bytes", {.items = 2000, .bytes = five_bytes}, 5},
        {"a byte short of five", {.items = 2000, .bytes = five_bytes - 1}, 4},
        {"no room", {.items = 2000, .bytes = 1}, 0},
    };
    for (const auto& c : bounds) {
      for (size_t w : {1, 3, 8}) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(w) + " workers");
        auto got = Changes(*m, muts, w, nullptr, c.bound);
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& x : got.changes) pairs.emplace_back(x.SourceDeviceID, x.DestDeviceID);
        EXPECT_EQ(pairs, std::vector(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(c.listed)));
        EXPECT_EQ(got.encoded, std::vector(all.encoded.begin(), all.encoded.begin() + static_cast<std::ptrdiff_t>(c.listed)));
        // The total and the affected links cover all changed pairs even when the bound leaves no
        // room for one. A walk that stopped at the bound would report both too small.
        EXPECT_EQ(got.total, want.size());
        EXPECT_EQ(got.truncated, c.listed < want.size());
        EXPECT_EQ(got.affectedLinks, all.affectedLinks);
      }
    }
  }
}

TEST(WhatifAnalysis, PathChangesAreTheSameWithAnyNumberOfWorkers) {
  auto m = Ring();
  auto lf = Mut("link_failure");
  lf.LinkID = "A0-l1";  // r1-r2
  auto one = Changes(*m, {lf}, 1);
  ASSERT_FALSE(one.changes.empty());
  const std::string want = nlohmann::ordered_json(one.changes).dump();
  for (size_t w : {2, 3, 4, 8, 16}) {
    auto got = Changes(*m, {lf}, w);
    EXPECT_EQ(nlohmann::ordered_json(got.changes).dump(), want) << w << " workers";
    EXPECT_EQ(got.affectedLinks, one.affectedLinks);
  }
  // Ordered by source, then destination; r3 -> r7 now leaves through r4.
  for (size_t i = 1; i < one.changes.size(); ++i)
    EXPECT_LT(std::pair(one.changes[i - 1].SourceDeviceID, one.changes[i - 1].DestDeviceID),
              std::pair(one.changes[i].SourceDeviceID, one.changes[i].DestDeviceID));
  bool seen = false;
  for (const auto& c : one.changes) {
    if (c.SourceDeviceID == "r2" && c.DestDeviceID == "r7") {
      seen = true;
      EXPECT_EQ(c.BeforeCost, 15);
      // Two ways tie at 40 after the failure: through r1 it is 15 + 10 + 10 + 5, and through r4 it
      // is 10 + 10 + 20. The hops checked next pin the choice of r1, so a change to the tie-break
      // between border routers shows here.
      EXPECT_EQ(c.AfterCost, 40);  // r2-r5-r6-r1-r7
      EXPECT_EQ(c.AfterHops, (std::vector<std::string>{"r2", "r5", "r6", "r1", "r7"}));
    }
  }
  EXPECT_TRUE(seen);
  // A cost change that moves nothing reports nothing.
  auto cc = Mut("cost_change");
  cc.LinkID = "A0-l7";  // the chord, unused by any best path at 15 -> 16
  cc.NewCostForward = cc.NewCostReverse = 16;
  // The pair r2 to r5 runs over the chord and goes from 15 to 16, so it may be listed. What must
  // not appear is a pair whose cost stayed the same.
  for (const auto& c : Changes(*m, {cc}, 4).changes) EXPECT_NE(c.BeforeCost, c.AfterCost);
}

// The pairs' walk of a what-if ends with its request: ended once its helpers start,
// it compares no pair (the same walk on a live request finds the changes), and every
// helper it started was charged to the request.
TEST(WhatifAnalysis, PathChangesEndWithTheirRequest) {
  auto m = Ring();
  auto lf = Mut("link_failure");
  lf.LinkID = "A0-l1";
  ASSERT_GT(Changes(*m, {lf}, 4).total, 0u);
  auto [live, end] = Context::WithCancel(Context::Background());
  auto charger = std::make_shared<chargetest::EndsOnFirstHelper>(end);
  // This context is a child of the one that can be ended, so when the charger calls end on the
  // first helper it ends too. Both path contexts are built on it, and the walk learns of the end
  // through them.
  const Context ctx = WithThreadCharger(live, charger);
  auto after = clonePerAreaData(*m);
  auto failed = applyMutations(*after, {lf}, {});
  PathContext b(*m, ctx), a(*after, ctx);
  a.deriveFrom(b);
  const auto got = computePathChanges(b, a, failed, collectAffectedDevices(*m, {lf}, {}), {}, 4);
  EXPECT_TRUE(ctx.Done());
  // The request ends only when a helper is charged. With no helper started, the empty result below
  // would not come from the cancellation, which is why the walk is given four workers.
  EXPECT_GT(charger->attaches.load(), 0);
  EXPECT_EQ(got.total, 0u);
  EXPECT_TRUE(got.changes.empty());
}

TEST(WhatifAnalysis, APairWhosePathCrossesTheChangeIsReported) {
  // a-b-c-d at 1 each, and a-e-d at 5 each: failing b-c moves a -> d, whose ends are
  // both untouched.
  auto m = Model({AreaPlan{.id = "A",
                           .label = "0.0.0.0",
                           .protocol = "ospfv2",
                           .devices = {"a", "b", "c", "d", "e"},
                           .links = {{"a", "b", 1}, {"b", "c", 1}, {"c", "d", 1}, {"a", "e", 5}, {"e", "d", 5}}}});
  auto lf = Mut("link_failure");
  lf.LinkID = "A-l2";
  auto pc = Changes(*m, {lf}, 3);
  // Points into pc.changes, so pc must stay alive and unchanged while it is used.
  const SimPathChange* ad = nullptr;
  for (const auto& c : pc.changes)
    if (c.SourceDeviceID == "a" && c.DestDeviceID == "d") ad = &c;
  ASSERT_NE(ad, nullptr);
  EXPECT_EQ(ad->BeforeCost, 3);
  EXPECT_EQ(ad->AfterCost, 10);
  EXPECT_EQ(ad->AfterHops, (std::vector<std::string>{"a", "e", "d"}));
  EXPECT_EQ(ad->AfterLinkIDs, (std::vector<std::string>{"A-l4", "A-l5"}));
  // e's paths do not change: e -> a and e -> d are direct.
  for (const auto& c : pc.changes) EXPECT_NE(c.SourceDeviceID + c.DestDeviceID, "ae");
}

TEST(WhatifAnalysis, NodeFailurePairsAndIsolation) {
  auto m = Ring();
  auto n1 = Mut("node_failure");
  n1.DeviceID = "r1";
  auto n4 = Mut("node_failure");
  n4.DeviceID = "r4";
  std::set<std::string> failed;
  auto pc = Changes(*m, {n1, n4}, 4, &failed);
  for (const auto& c : pc.changes) {
    // In a reported pair the source sorts before the destination, so r1, the first ID of all,
    // could only turn up as a source.
    EXPECT_NE(c.SourceDeviceID, "r1");
    EXPECT_NE(c.DestDeviceID, "r4");
  }
  auto after = clonePerAreaData(*m);
  applyMutations(*after, {n1, n4}, {});
  auto iso = computeIsolation(*m, *after, failed, {});
  std::vector<std::string> ids;
  for (const auto& d : iso) ids.push_back(d.DeviceID);
  // Router r7 had links to r1 and r4 only and loses both. The other four stay joined through
  // r2-r3, the chord r2-r5 and r5-r6. The failed routers are listed themselves, and the list is in
  // ID order.
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r4", "r7"}));
  // The failed router has left the edited model, so its router ID and label have to come from the
  // model before the change.
  EXPECT_EQ(iso[0].RouterID, "rid-r1");
  EXPECT_EQ(iso[0].Label, "r1");
  // A cost change isolates nothing.
  auto quiet = clonePerAreaData(*m);
  auto cc = Mut("cost_change");
  cc.LinkID = "A0-l1";
  cc.NewCostForward = 99;
  applyMutations(*quiet, {cc}, {});
  EXPECT_TRUE(computeIsolation(*m, *quiet, {}, {}).empty());
}

TEST(WhatifAnalysis, ADeviceWithoutTransitIsNotCutOff) {
  // "col" has an edge out to r1 only (as a collector's own router or a no-transit
  // host has): nothing leads into it, yet it is attached.
  auto m = Model({AreaPlan{.id = "A0",
                           .label = "0.0.0.0",
                           .protocol = "ospfv2",
                           .devices = {"r1", "r2", "r3", "col"},
                           .links = {{"r1", "r2", 10}, {"r2", "r3", 10}, {"r3", "r1", 10}, {"col", "r1", 10}}}});
  // The model shares its graphs and hands them out as read-only, so the one-way link is made in a
  // copy that then replaces the graph.
  auto one_way = std::make_shared<store::TopologyGraph>(*m->graphs.at("A0"));
  // The last link is col-r1, stored from col. A reverse cost of 0 removes the edge from r1 to col
  // and leaves the one from col to r1.
  one_way->Links.back().CostReverse = 0;
  m->graphs["A0"] = one_way;
  // Search results kept from the old graph would still show the edge into col, so they are dropped
  // whenever a graph is replaced by hand.
  m->resetSPFMemo();
  auto after = clonePerAreaData(*m);
  auto lf = Mut("link_failure");
  lf.LinkID = "A0-l1";
  applyMutations(*after, {lf}, {});
  // With r1-r2 down the ring still holds through r3, and col still has its edge out to r1. A test
  // of what can be reached from the ring alone would report col as cut off.
  EXPECT_TRUE(computeIsolation(*m, *after, {}, {}).empty());
  // Its own link down: then it is.
  auto cut = clonePerAreaData(*m);
  lf.LinkID = "A0-l4";
  applyMutations(*cut, {lf}, {});
  auto iso = computeIsolation(*m, *cut, {}, {});
  ASSERT_EQ(iso.size(), 1u);
  EXPECT_EQ(iso[0].DeviceID, "col");
}

TEST(WhatifAnalysis, IsolationWithoutABackbone) {
  // One non-backbone area a-b-c-d-e; cutting c-d leaves {a,b,c} and {d,e}.
  auto m = Model({AreaPlan{.id = "X",
                           .label = "0.0.0.7",
                           .protocol = "ospfv2",
                           .devices = {"a", "b", "c", "d", "e"},
                           .links = {{"a", "b", 1}, {"b", "c", 1}, {"c", "d", 1}, {"d", "e", 1}}}});
  auto after = clonePerAreaData(*m);
  auto lf = Mut("link_failure");
  lf.LinkID = "X-l3";
  applyMutations(*after, {lf}, {});
  auto iso = computeIsolation(*m, *after, {}, {});
  std::vector<std::string> ids;
  for (const auto& d : iso) ids.push_back(d.DeviceID);
  // With no backbone to measure from, the side of three routers counts as the network and the side
  // of two is reported.
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "e"}));
  // Nothing changed: nothing isolated, however many devices the area has.
  EXPECT_TRUE(computeIsolation(*m, *clonePerAreaData(*m), {}, {}).empty());
}

TEST(WhatifAnalysis, NewSinglePointsOfFailure) {
  auto m = Ring();
  auto after = clonePerAreaData(*m);
  auto lf = Mut("link_failure");
  lf.LinkID = "A1-l8";  // r1-r7: r7 now hangs off r4 only
  applyMutations(*after, {lf}, {});
  // Before the failure r7 hung on both border routers, so losing either one left it connected. Now
  // losing r4 cuts off r7 and nothing else, hence the count of 1. The backbone ring is still
  // whole, so none of its other routers becomes a single point of failure.
  auto spofs = computeNewSPOFs(*m, *after, {}, {});
  ASSERT_EQ(spofs.size(), 1u);
  EXPECT_EQ(spofs[0].DeviceID, "r4");
  EXPECT_EQ(spofs[0].IsolatedCount, 1);
  EXPECT_EQ(spofs[0].RouterID, "rid-r4");
  // Scope: an area the device is not in hides it.
  EXPECT_TRUE(computeNewSPOFs(*m, *after, {}, {"elsewhere"}).empty());
}

}  // namespace
}  // namespace lantix::whatif
