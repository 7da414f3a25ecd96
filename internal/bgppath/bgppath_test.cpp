/*
 * Checks the BGP decision rules on small hand-built candidates. Most tests start from identical
 * paths and change a field or two, so the expected result can be traced to that change. Selections
 * are compared by address: an expected result is a pointer to an element of the test's own vector,
 * which must not be resized while pointers to it are in use.
 */
#include <gtest/gtest.h>

#include <vector>

#include "internal/bgppath/bgppath.h"

namespace lantix::bgppath {
namespace {

// Two results of this function tie on every step: preference unset, origin AS 0, MED 0, cost
// unknown and the same router ID. Changing one field therefore shows the effect of its own step.
BGPCandidate Base(std::string router_id = "10.0.0.1") {
  BGPCandidate c;
  c.PeerIP = "10.1.0.1";
  c.ASPath = "65001";
  c.ASPathLen = 1;
  c.PeerType = "ebgp";
  c.PeerRouterID = std::move(router_id);
  return c;
}
// The pointers refer to the elements of v, so v must outlive the result. Later changes to an
// element are seen through the same pointers, which several tests below use.
std::vector<const BGPCandidate*> Ptrs(const std::vector<BGPCandidate>& v) {
  std::vector<const BGPCandidate*> out;
  for (const auto& c : v) out.push_back(&c);
  return out;
}

// Each row changes one or both of two equal paths and states whether the first wins and at which
// step.
TEST(DecidingStep, Steps) {
  struct Case {
    const char* name;
    std::function<void(BGPCandidate&, BGPCandidate&)> tweak;
    bool a_wins;
    const char* step;
  };
  const Case cases[] = {
      {"local pref higher", [](auto& a, auto& b) { a.LocalPref = 200; a.LocalPrefSet = true; }, true, "local_pref"},
      {"unset counts 100", [](auto& a, auto& b) { a.LocalPref = 100; a.LocalPrefSet = true; b.ASPathLen = 2; }, true, "as_path_len"},
      {"unset below 150", [](auto& a, auto& b) { b.LocalPref = 150; b.LocalPrefSet = true; }, false, "local_pref"},
      {"shorter path", [](auto& a, auto& b) { a.ASPathLen = 3; }, false, "as_path_len"},
      {"lower origin", [](auto& a, auto& b) { b.Origin = 2; }, true, "origin"},
      {"med same origin AS", [](auto& a, auto& b) { a.OriginAS = b.OriginAS = 65001; a.MED = 10; b.MED = 20; }, true, "med"},
      {"med origin AS 0 ignored", [](auto& a, auto& b) { a.MED = 10; b.MED = 20; a.PeerRouterID = "10.0.0.9"; }, false, "router_id"},
      {"med different origin AS", [](auto& a, auto& b) { a.OriginAS = 1; b.OriginAS = 2; a.MED = 50; }, false, "tie"},
      {"ebgp over ibgp", [](auto& a, auto& b) { a.PeerType = "ibgp"; }, false, "ebgp_over_ibgp"},
      {"EBGP is internal", [](auto& a, auto& b) { a.PeerType = "EBGP"; }, false, "ebgp_over_ibgp"},
      {"known cost over unknown", [](auto& a, auto& b) { a.IGPCost = -1; b.IGPCost = 10; }, false, "igp_cost"},
      {"lower cost", [](auto& a, auto& b) { a.IGPCost = 5; b.IGPCost = 10; }, true, "igp_cost"},
      {"both unknown", [](auto& a, auto& b) { a.IGPCost = -1; b.IGPCost = -7; b.PeerRouterID = "10.0.0.0"; }, false, "router_id"},
      {"v4 before v6", [](auto& a, auto& b) { b.PeerRouterID = "::1"; }, true, "router_id"},
      {"readable beats unreadable", [](auto& a, auto& b) { a.PeerRouterID = "router-a"; }, false, "router_id"},
      {"identical texts", [](auto& a, auto& b) { a.PeerRouterID = b.PeerRouterID = "x"; }, false, "tie"},
      {"unreadable texts by bytes", [](auto& a, auto& b) { a.PeerRouterID = "a"; b.PeerRouterID = "b"; }, true, "router_id"},
      {"lower address", [](auto& a, auto& b) { a.PeerRouterID = "10.0.0.10"; b.PeerRouterID = "10.0.0.9"; }, false, "router_id"},
      {"zone orders", [](auto& a, auto& b) { a.PeerRouterID = "fe80::1%a"; b.PeerRouterID = "fe80::1%b"; }, true, "router_id"},
      {"equal addresses", [](auto& a, auto& b) {}, false, "tie"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BGPCandidate a = Base(), b = Base();
    c.tweak(a, b);
    auto [wins, step] = DecidingStep(a, b);
    EXPECT_EQ(wins, c.a_wins);
    // A tie also returns false, so the step text is needed to tell a tie from a loss.
    EXPECT_EQ(step, c.step);
  }
}

TEST(HasASN, Runs) {
  struct Case {
    const char* path;
    uint32_t asn;
    bool want;
  };
  // "99999999999965000" ends in the wanted digits but is one number, so it does not match.
  // 42949672960 is ten times 2^32 and would become 0 if cut to 32 bits, so searching it for 0 must
  // fail. In "1.65000" the dot ends the first run, and 65000 matches by itself.
  const Case cases[] = {
      {"65100 65000 65001", 65000, true}, {"650000", 65000, false},     {"{65000,65001}", 65000, true},
      {"(65000) 1", 65000, true},        {"065000", 65000, true},      {"99999999999965000", 65000, false},
      {"42949672960", 0, false},         {"", 65000, false},           {"1.65000", 65000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HasASN(c.path, c.asn), c.want);
  }
}

TEST(SelectBestPath, GroupsByOriginAS) {
  std::vector<BGPCandidate> v(3, Base());
  v[0].OriginAS = 65001, v[0].MED = 10, v[0].PeerRouterID = "10.0.0.3";  // X
  v[1].OriginAS = 65001, v[1].MED = 50, v[1].PeerRouterID = "10.0.0.1";  // Y
  v[2].OriginAS = 65100, v[2].PeerRouterID = "10.0.0.2";                 // Z
  auto p = Ptrs(v);
  EXPECT_EQ(SelectBestPath(p, 0), &v[2]);
  auto s = SelectBestPathWithStep(p, 0);
  EXPECT_EQ(s.Best, &v[2]);
  // With Z left out, X wins its group again and is the only group winner.
  EXPECT_EQ(s.RunnerUp, &v[0]);
  EXPECT_EQ(s.Step, "router_id");
}

TEST(SelectBestPath, Explanations) {
  std::vector<BGPCandidate> equal(2, Base());
  auto pe = Ptrs(equal);
  // Both paths tie, so the earlier one in the list is chosen and the other becomes the runner-up.
  EXPECT_EQ(SelectBestPath(pe, 0), &equal[0]);
  auto tie = SelectBestPathWithStep(pe, 0);
  EXPECT_EQ(tie.Best, &equal[0]);
  EXPECT_EQ(tie.RunnerUp, &equal[1]);
  EXPECT_EQ(tie.Step, "tie");

  std::vector<BGPCandidate> one(1, Base());
  EXPECT_EQ(SelectBestPathWithStep(Ptrs(one), 0).Step, "only_path");

  std::vector<BGPCandidate> loop(2, Base());
  // Contains the local AS 65000 in the middle. With this path ruled out there is no runner-up, and
  // the step says so.
  loop[1].ASPath = "65100 65000 65001";
  auto pl = Ptrs(loop);
  auto elig = SelectBestPathWithStep(pl, 65000);
  EXPECT_EQ(elig.Best, &loop[0]);
  EXPECT_EQ(elig.RunnerUp, nullptr);
  EXPECT_EQ(elig.Step, "eligibility");
  loop[1].IsLocRIB = true;  // a Loc-RIB path is exempt from the loop rule
  EXPECT_EQ(SelectBestPathWithStep(pl, 65000).Step, "tie");
  EXPECT_EQ(SelectBestPathWithStep(pl, 0).Step, "tie");  // local AS 0: no loop rule

  std::vector<const BGPCandidate*> with_null = {nullptr, &loop[0], nullptr};
  EXPECT_EQ(SelectBestPath(with_null, 0), &loop[0]);
  // The list has three entries, two of them null, so this is not the single-entry case.
  EXPECT_EQ(SelectBestPathWithStep(with_null, 0).Step, "eligibility");
  EXPECT_EQ(SelectBestPath({}, 0), nullptr);
  auto empty = SelectBestPathWithStep({}, 0);
  EXPECT_EQ(empty.Best, nullptr);
  // With no winner the step stays empty.
  EXPECT_EQ(empty.Step, "");

  // Ties between group winners keep the winner of the smaller origin AS.
  std::vector<BGPCandidate> g(2, Base());
  g[0].OriginAS = 9;
  g[1].OriginAS = 3;
  EXPECT_EQ(SelectBestPath(Ptrs(g), 0), &g[1]);

  std::vector<BGPCandidate> u(3, Base());
  u[0].OriginAS = 2, u[0].PeerRouterID = "10.0.0.1";
  u[1].OriginAS = 3, u[1].PeerRouterID = "10.0.0.2", u[1].MED = 1;
  u[2].OriginAS = 2, u[2].PeerRouterID = "10.0.0.3", u[2].MED = 0;
  auto pu = Ptrs(u);
  auto und = SelectBestPathWithStep(pu, 0);
  ASSERT_NE(und.Best, nullptr);
  EXPECT_EQ(und.Best, &u[0]);
  EXPECT_EQ(und.Step, "router_id");
}

// The loop rule's verdicts given by the caller: the same answers as scanning the AS
// paths, and the verdicts are what counts (a path marked looping is left out even
// when its AS path is clean).
TEST(SelectBestPath, GivenLoopVerdictsDecideAsTheScanDoes) {
  std::vector<BGPCandidate> v = {Base("10.0.0.1"), Base("10.0.0.2"), Base("10.0.0.3")};
  v[0].ASPath = "65100 65000 65001";  // carries the local AS 65000
  v[2].IsLocRIB = true;
  v[2].ASPath = "65000 65001";  // exempt: a Loc-RIB path
  auto p = Ptrs(v);
  std::vector<uint8_t> loops(v.size());
  // Flags are indexed like the candidates. The third path also carries 65000 but gets 0, because
  // the Loc-RIB exemption is already part of the verdict.
  for (size_t i = 0; i < v.size(); ++i) loops[i] = LoopIneligible(&v[i], 65000) ? 1 : 0;
  EXPECT_EQ(loops, (std::vector<uint8_t>{1, 0, 0}));
  auto scanned = SelectBestPathWithStep(p, 65000);
  auto given = SelectBestPathWithStep(p, LoopFlags(loops));
  EXPECT_EQ(given.Best, scanned.Best);
  EXPECT_EQ(given.RunnerUp, scanned.RunnerUp);
  EXPECT_EQ(given.Step, scanned.Step);
  EXPECT_EQ(given.Best, &v[1]);
  EXPECT_EQ(CountECMP(given.Best, p, LoopFlags(loops)), CountECMP(scanned.Best, p, 65000));

  // Only the verdicts: the second path marked looping too leaves the Loc-RIB one alone.
  loops[1] = 1;
  auto only = SelectBestPathWithStep(p, LoopFlags(loops));
  EXPECT_EQ(only.Best, &v[2]);
  EXPECT_EQ(only.Step, "eligibility");
  // The other two are flagged, so the path counts only itself.
  EXPECT_EQ(CountECMP(&v[2], p, LoopFlags(loops)), 1);
  // No verdict for a candidate: it counts as free of the local AS.
  EXPECT_EQ(SelectBestPathWithStep(p, LoopFlags(loops).first(1)).Best, &v[1]);
}

TEST(CountECMP, Equals) {
  std::vector<BGPCandidate> v = {Base("10.0.0.1"), Base("10.0.0.2"), Base("10.0.0.3")};
  auto p = Ptrs(v);
  // The three router IDs differ and all three paths still count as equal.
  EXPECT_EQ(CountECMP(&v[0], p, 0), 3);
  v[2].PeerType = "ibgp";
  EXPECT_EQ(CountECMP(&v[0], p, 0), 2);
  v[1].IGPCost = 5;
  EXPECT_EQ(CountECMP(&v[0], p, 0), 1);  // a known and an unknown cost differ
  v[1].IGPCost = -1;
  v[1].ASPath = "65000";
  // The third path is already out as ibgp, and the second now carries the local AS, which leaves
  // the best alone.
  EXPECT_EQ(CountECMP(&v[0], p, 65000), 1);  // loop-ineligible
  EXPECT_EQ(CountECMP(nullptr, p, 0), 0);
  EXPECT_EQ(CountECMP(&v[0], {}, 0), 0);
  std::vector<BGPCandidate> med = {Base(), Base()};
  med[0].OriginAS = med[1].OriginAS = 7;
  med[1].MED = 3;
  // With origin AS 7 on both, MED 0 against 3 separates them.
  EXPECT_EQ(CountECMP(&med[0], Ptrs(med), 0), 1);
  med[0].OriginAS = 0;
  EXPECT_EQ(CountECMP(&med[0], Ptrs(med), 0), 2);  // MED compared only for a non-zero origin AS
}

// Shows which fields make a new best path count as a change. Fields outside that set may differ
// without one, even the router ID, which can decide a selection.
TEST(BestPathChanged, ComparedFields) {
  struct Case {
    const char* name;
    std::function<void(BGPCandidate&)> tweak;
    bool changed;
  };
  // Setting the preference to 100 explicitly is no change, since an unset one already counts as
  // 100; 200 is a change.
  const Case cases[] = {
      {"router id", [](auto& c) { c.PeerRouterID = "1.1.1.1"; }, false},
      {"path id", [](auto& c) { c.PathID = 9; }, false},
      {"as path len", [](auto& c) { c.ASPathLen = 9; }, false},
      {"large communities", [](auto& c) { c.LargeCommunities = "1:2:3"; }, false},
      {"igp cost", [](auto& c) { c.IGPCost = 3; }, true},
      {"communities", [](auto& c) { c.Communities = "65000:1"; }, true},
      {"local pref 100 set", [](auto& c) { c.LocalPref = 100; c.LocalPrefSet = true; }, false},
      {"local pref 200", [](auto& c) { c.LocalPref = 200; c.LocalPrefSet = true; }, true},
      {"loc-rib", [](auto& c) { c.IsLocRIB = true; }, true},
      {"next hop device", [](auto& c) { c.NextHopDeviceID = "d1"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BGPCandidate a = Base(), b = Base();
    c.tweak(b);
    EXPECT_EQ(BestPathChanged(&a, &b), c.changed);
  }
  BGPCandidate a = Base();
  // Gaining or losing the best path is a change, while having none before and after is not.
  EXPECT_TRUE(BestPathChanged(&a, nullptr));
  EXPECT_TRUE(BestPathChanged(nullptr, &a));
  EXPECT_FALSE(BestPathChanged(nullptr, nullptr));
}

TEST(Origin, Texts) {
  EXPECT_EQ(ParseOrigin("igp"), 0);
  EXPECT_EQ(ParseOrigin("egp"), 1);
  // Upper case is not recognised and falls to 2, as any unknown text does.
  EXPECT_EQ(ParseOrigin("IGP"), 2);
  EXPECT_EQ(ParseOrigin("incomplete"), 2);
  EXPECT_EQ(OriginString(0), "igp");
  EXPECT_EQ(OriginString(1), "egp");
  // Codes above 2 also read as incomplete, so turning such a code into text and back gives 2.
  EXPECT_EQ(OriginString(7), "incomplete");
}

}  // namespace
}  // namespace lantix::bgppath
