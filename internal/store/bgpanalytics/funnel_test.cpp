/*
 * Checks the edge test against a table of AS paths and the tally against hand-built pairs. The
 * candidates of a pair are alike except for the attribute meant to decide, so the expected step
 * and margin follow from that one difference. The root AS is 65000 throughout.
 */
#include "internal/store/bgpanalytics/funnel.h"

#include <gtest/gtest.h>

#include "internal/bgp/aspath.h"

namespace lantix::store::bgpanalytics {
namespace {

bgppath::BGPCandidate path(const std::string& as_path, uint32_t origin_as = 0) {
  bgppath::BGPCandidate c;
  c.ASPath = as_path;
  c.OriginAS = origin_as;
  return c;
}

TEST(FunnelChainHasEdge, Table) {
  struct Case {
    const char* path;
    uint32_t origin, from, to;
    bool want;
  };
  const std::vector<Case> cases = {
      {"100 200", 200, 65000, 100, true},   // enters the root from 100
      {"100 200", 200, 65000, 200, false},
      {"100 200", 200, 100, 200, true},
      {"100 200", 200, 200, 100, false},    // never backwards
      {"100 100 200", 200, 100, 100, false},  // from equal to to crosses nothing
      {"100 200", 300, 200, 300, true},     // ends at from, to is its origin
      {"100 200", 200, 200, 200, false},
      {"(65001) 100 {7 8} 200", 200, 100, 200, true},  // sets and confederations left out
      {"", 0, 65000, 100, false},
  };
  // A case with from set to 65000 takes the root branch; the others walk the sequence or use the
  // origin.
  for (const auto& c : cases)
    EXPECT_EQ(funnelChainHasEdge(path(c.path, c.origin), 65000, c.from, c.to), c.want)
        << c.path << " " << c.from << "->" << c.to;
}

funnelCand cand(const std::string& prefix, const std::string& peer, const std::string& as_path, uint32_t origin) {
  funnelCand c;
  c.deviceID = "d";
  c.prefix = prefix;
  c.peerID = peer;
  c.cand.PeerIP = peer;
  c.cand.PeerRouterID = peer;
  c.cand.PeerType = "ebgp";
  c.cand.ASPath = as_path;
  // The length is derived from the path, so 100 300 gives 2 and the two cannot disagree.
  c.cand.ASPathLen = static_cast<int>(bgp::ExternalASSequence(as_path).size());
  c.cand.OriginAS = origin;
  return c;
}

TEST(FunnelTally, StepsMarginsAndUndetermined) {
  std::vector<std::vector<funnelCand>> pairs;
  // Only path.
  pairs.push_back({cand("10.0.0.0/24", "p1", "100 300", 300)});
  // Local preference 200 against an unset one (counts as 100).
  {
    auto a = cand("10.0.1.0/24", "p1", "100 300", 300), b = cand("10.0.1.0/24", "p2", "100 300", 300);
    a.cand.LocalPref = 200;
    a.cand.LocalPrefSet = true;
    // The winner goes second, so its place in the list cannot be what selects it.
    pairs.push_back({b, a});
  }
  // MED decided three times: runner-up MEDs 50, 20, 30 against 0.
  for (uint32_t med : {50u, 20u, 30u}) {
    auto a = cand("10.0.2.0/24", "p1", "100 300", 300), b = cand("10.0.2.0/24", "p2", "100 300", 300);
    b.cand.MED = med;
    pairs.push_back({a, b});
  }
  // The router's own best is another path: undetermined.
  {
    // The flagged path has three ASes against two, so the selection picks p1 while the router's
    // flag names p2.
    auto a = cand("10.0.3.0/24", "p1", "100 300", 300), b = cand("10.0.3.0/24", "p2", "100 400 300", 300);
    b.storedBest = true;
    pairs.push_back({a, b});
  }
  // No path over 100 -> 300: skipped.
  pairs.push_back({cand("10.0.4.0/24", "p1", "200 300", 300)});
  store::BGPSelectionFunnel f;
  f.FromASN = 100;
  f.ToASN = 300;
  funnelTally(pairs, 65000, f);
  // One only path, one local preference, three MED and one undetermined pair make 6; the 200 300
  // pair is left out before counting.
  EXPECT_EQ(f.Prefixes, 6);
  EXPECT_EQ(f.Undetermined, 1);
  ASSERT_EQ(f.Steps.size(), 3u);
  EXPECT_EQ(f.Steps[0].Step, "only_path");
  // With no runner-up there is no margin, so the median keeps its initial value.
  EXPECT_EQ(f.Steps[0].MedianMargin, 0);
  EXPECT_EQ(f.Steps[1].Step, "local_pref");
  EXPECT_DOUBLE_EQ(f.Steps[1].MedianMargin, 100);
  EXPECT_EQ(f.Steps[2].Step, "med");
  EXPECT_EQ(f.Steps[2].Count, 3);
  // Sorted, the margins are 20, 30 and 50, and index 3 / 2 = 1 holds 30.
  EXPECT_DOUBLE_EQ(f.Steps[2].MedianMargin, 30);

  // Two margins: the upper middle one.
  pairs.clear();
  for (uint32_t med : {10u, 20u}) {
    auto a = cand("10.0.2.0/24", "p1", "100 300", 300), b = cand("10.0.2.0/24", "p2", "100 300", 300);
    b.cand.MED = med;
    pairs.push_back({a, b});
  }
  // A fresh result is needed because the tally adds to the counters and appends to the steps
  // already there.
  store::BGPSelectionFunnel g;
  g.FromASN = 100;
  g.ToASN = 300;
  funnelTally(pairs, 65000, g);
  ASSERT_EQ(g.Steps.size(), 1u);
  EXPECT_DOUBLE_EQ(g.Steps[0].MedianMargin, 20);
}

}  // namespace
}  // namespace lantix::store::bgpanalytics
