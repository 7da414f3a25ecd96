/*
 * Checks the shortest-path code stage by stage: link rows become an adjacency, the adjacency a
 * `Graph`, the graph a search result, and its predecessor lists a set of first hops. Tables of
 * small graphs fix the tie-breaking and edge cases, while seeded random graphs compare the
 * searches with the reference helpers and one way of compiling a graph with the other. A `Graph`
 * holds views of the link IDs it was built from, so the tests keep the adjacency or the rows in a
 * named variable for as long as the graph is used. Predecessor lists are compared as vectors, so
 * their order counts.
 */
#include "internal/topology/spf/spf.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/store/topology.h"
#include "internal/topology/spf/reference_test_support.h"

namespace lantix::topology::spf {
namespace {

using testing::BellmanFord;
using testing::NodeName;
using testing::EnumeratePaths;
using testing::OrderedPredecessors;
using testing::RandomAdjacency;

// A text-keyed hash map as an ordered map, for comparisons and readable failures.
template <typename V>
std::map<std::string, V> Sorted(const TextMap<V>& m) {
  return {m.begin(), m.end()};
}

store::Link MakeLink(std::string id, std::string a, std::string b, int forward, int reverse,
                     std::string state = "up") {
  // The state defaults to "up", but `BuildAdjacency` tests only for an exact "down", so any other
  // text keeps the link.
  store::Link l;
  l.ID = std::move(id);
  l.SourceDeviceID = std::move(a);
  l.DestDeviceID = std::move(b);
  l.CostForward = forward;
  l.CostReverse = reverse;
  l.State = std::move(state);
  return l;
}

// Each row gives links and no-transit devices and compares the whole adjacency, so a stray key or
// a wrongly ordered list fails as well as a missing edge.
TEST(BuildAdjacency, Cases) {
  struct Case {
    const char* name;
    std::vector<store::Link> links;
    std::vector<std::string> no_transit;
    Adjacency want;
  };
  // Usability is decided per direction. In "excluded costs", l1 vanishes because 0 and
  // `kMaxMetric` are both unusable, l2 survives only as c -> a, and l3 survives both ways: only
  // the exact value `kMaxMetric` is barred, so `kMaxMetric + 1` is an ordinary cost. In the
  // sorting case the reverse costs are 0, which leaves a as the only key.
  const std::vector<Case> cases = {
      {"both directions", {MakeLink("l1", "a", "b", 10, 20)}, {},
       {{"a", {{"b", 10, "l1"}}}, {"b", {{"a", 20, "l1"}}}}},
      {"down link skipped, other states kept",
       {MakeLink("l1", "a", "b", 1, 1, "down"), MakeLink("l2", "a", "c", 1, 1, "DOWN"),
        MakeLink("l3", "a", "d", 1, 1, "")},
       {},
       {{"a", {{"c", 1, "l2"}, {"d", 1, "l3"}}}, {"c", {{"a", 1, "l2"}}}, {"d", {{"a", 1, "l3"}}}}},
      {"excluded costs",
       {MakeLink("l1", "a", "b", 0, kMaxMetric), MakeLink("l2", "a", "c", -5, kMaxMetric - 1),
        MakeLink("l3", "a", "d", kMaxMetric + 1, 1)},
       {},
       {{"c", {{"a", kMaxMetric - 1, "l2"}}}, {"a", {{"d", kMaxMetric + 1, "l3"}}}, {"d", {{"a", 1, "l3"}}}}},
      {"no-transit device gets no incoming edge",
       {MakeLink("l1", "a", "nt", 1, 1), MakeLink("l2", "nt", "b", 1, 1)}, {"nt"},
       {{"nt", {{"a", 1, "l1"}, {"b", 1, "l2"}}}}},
      {"sorted by cost, target, link",
       {MakeLink("z", "a", "c", 5, 0), MakeLink("y", "a", "c", 5, 0), MakeLink("x", "a", "b", 5, 0),
        MakeLink("w", "a", "d", 1, 0)},
       {},
       {{"a", {{"d", 1, "w"}, {"b", 5, "x"}, {"c", 5, "y"}, {"c", 5, "z"}}}}},
  };
  for (const auto& c : cases) {
    store::TopologyGraph g;
    g.Links = c.links;
    for (const auto& id : c.no_transit) {
      // The flagged row goes in before the unflagged one, so code that let a device's last
      // membership decide would fail here.
      store::DeviceAreaMembership m;
      m.DeviceID = id;
      m.NoTransit = true;
      g.Memberships.push_back(m);
      // A second, transit membership of the same device does not lift the flag.
      m.NoTransit = false;
      g.Memberships.push_back(m);
    }
    EXPECT_EQ(BuildAdjacency(g), c.want) << c.name;
  }
}

// Small graphs with hand-checked answers.
TEST(Dijkstra, KnownGraphs) {
  // `prev_all` holds the equal-cost lists in settle order and `prev` the single predecessor, which
  // must match the first entry of the list.
  struct Case {
    const char* name;
    Adjacency adj;
    std::string root;
    std::map<std::string, int64_t> dist;
    std::map<std::string, std::vector<PredInfo>> prev_all;
    std::map<std::string, std::pair<std::string, std::string>> prev;  // device -> (pred, link)
  };
  // These adjacencies are written by hand and not sorted, which separates adjacency order from ID
  // order. In the diamond s lists b before a, yet both are at distance 1 and a settles first by
  // ID, so d gets a and then b. With parallel links, p2 stays ahead of p1 because the list has it
  // first, and p3 at cost 4 is dropped.
  const std::vector<Case> cases = {
      {"equal-cost diamond: both kept, first settled wins",
       {{"s", {{"b", 1, "sb"}, {"a", 1, "sa"}}}, {"a", {{"d", 1, "ad"}}}, {"b", {{"d", 1, "bd"}}}},
       "s",
       {{"s", 0}, {"a", 1}, {"b", 1}, {"d", 2}},
       {{"a", {{"s", "sa"}}}, {"b", {{"s", "sb"}}}, {"d", {{"a", "ad"}, {"b", "bd"}}}},
       {{"a", {"s", "sa"}}, {"b", {"s", "sb"}}, {"d", {"a", "ad"}}}},
      {"parallel links listed once each, in adjacency order",
       {{"s", {{"a", 3, "p2"}, {"a", 3, "p1"}, {"a", 4, "p3"}}}},
       "s",
       {{"s", 0}, {"a", 3}},
       {{"a", {{"s", "p2"}, {"s", "p1"}}}},
       {{"a", {"s", "p2"}}}},
      {"settle order, not ID order: the nearer z comes first",
       {{"s", {{"a", 2, "sa"}, {"z", 1, "sz"}}}, {"a", {{"d", 2, "ad"}}}, {"z", {{"d", 3, "zd"}}}},
       "s",
       {{"s", 0}, {"a", 2}, {"z", 1}, {"d", 4}},
       {{"a", {{"s", "sa"}}}, {"z", {{"s", "sz"}}}, {"d", {{"z", "zd"}, {"a", "ad"}}}},
       {{"a", {"s", "sa"}}, {"z", {"s", "sz"}}, {"d", {"z", "zd"}}}},
      {"a shorter way replaces the list",
       {{"s", {{"d", 10, "sd"}, {"a", 1, "sa"}}}, {"a", {{"d", 1, "ad"}}}},
       "s",
       {{"s", 0}, {"a", 1}, {"d", 2}},
       {{"a", {{"s", "sa"}}}, {"d", {{"a", "ad"}}}},
       {{"a", {"s", "sa"}}, {"d", {"a", "ad"}}}},
      {"unreachable and one-way",
       {{"s", {{"a", 1, "sa"}}}, {"b", {{"s", 1, "bs"}}}, {"c", {}}},
       "s",
       {{"s", 0}, {"a", 1}},
       {{"a", {{"s", "sa"}}}},
       {{"a", {"s", "sa"}}}},
      {"root absent from the adjacency reaches only itself",
       {{"a", {{"b", 1, "ab"}}}},
       "x",
       {{"x", 0}},
       {},
       {}},
      {"root only a target: no outgoing edges",
       {{"a", {{"x", 1, "ax"}}}},
       "x",
       {{"x", 0}},
       {},
       {}},
      {"edges below cost 1 are ignored, self loops change nothing",
       {{"s", {{"a", 0, "zero"}, {"b", -3, "neg"}, {"s", 1, "loop"}, {"b", 2, "sb"}}}, {"b", {{"a", 1, "ba"}}}},
       "s",
       {{"s", 0}, {"b", 2}, {"a", 3}},
       {{"b", {{"s", "sb"}}}, {"a", {{"b", "ba"}}}},
       {{"b", {"s", "sb"}}, {"a", {"b", "ba"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ECMPResult ecmp = DijkstraECMP(c.adj, c.root);
    const Result full = DijkstraFull(c.adj, c.root);
    EXPECT_EQ(Sorted(ecmp.Dist), c.dist);
    EXPECT_EQ(Sorted(full.Dist), c.dist);
    EXPECT_EQ(Sorted(ecmp.PrevAll),
              c.prev_all);
    // Joins the two maps by device. `at` throws if a predecessor has no link, and the size check
    // below catches the opposite case, a link without a predecessor.
    std::map<std::string, std::pair<std::string, std::string>> prev;
    for (const auto& [id, p] : full.Prev) prev[id] = {p, full.PrevLink.at(id)};
    EXPECT_EQ(prev, c.prev);
    EXPECT_EQ(full.Prev.size(), full.PrevLink.size());
  }
}

TEST(FirstHopsECMP, Cases) {
  // s reaches d over a (via two parallel links) and over b->c, all at cost 3; e is
  // beyond d; u is unreachable.
  const Adjacency adj = {
      {"s", {{"a", 1, "sa1"}, {"a", 1, "sa2"}, {"b", 1, "sb"}, {"x", 5, "sx"}}},
      {"a", {{"d", 2, "ad"}}},
      {"b", {{"c", 1, "bc"}}},
      {"c", {{"d", 1, "cd"}}},
      {"x", {{"d", 1, "xd"}}},
      {"d", {{"e", 1, "de"}}},
      {"u", {{"s", 1, "us"}}},
  };
  // The table below stores the address of this result, so it has to outlive the cases.
  const ECMPResult r = DijkstraECMP(adj, "s");
  struct Case {
    const ECMPResult* result;
    std::string target;
    std::vector<std::string> want;
  };
  // For d, a costs 1 + 2 = 3 and b, c cost 1 + 1 + 1 = 3, while x would cost 5 + 1 = 6 and is no
  // first hop. Both sa1 and sa2 lead to a, so the backward walk meets a twice and the result must
  // still name it once.
  const std::vector<Case> cases = {
      {&r, "d", {"a", "b"}},
      {&r, "e", {"a", "b"}},
      {&r, "c", {"b"}},
      {&r, "a", {"a"}},
      {&r, "x", {"x"}},
      {&r, "s", {}},
      {&r, "u", {}},
      {&r, "nowhere", {}},
      {nullptr, "d", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstHopsECMP(c.result, "s", c.target), c.want) << c.target;
}

TEST(Graph, NodesInIDOrderWithTargetsThatAreNoKeys) {
  const Adjacency adj = {{"m", {{"z", 1, "mz"}, {"a", 2, "ma"}}}, {"c", {{"m", 1, "cm"}}}};
  // The keys c and m are first numbered 0 and 1, then the targets z and a get 2 and 3 as they are
  // met. The constructor's renumbering must turn this into a, c, m, z = 0..3 and rewrite the edge
  // ends to match.
  const Graph g(adj);
  ASSERT_EQ(g.NodeCount(), 4);
  EXPECT_EQ(g.NodeID(0), "a");
  EXPECT_EQ(g.NodeID(1), "c");
  EXPECT_EQ(g.NodeID(2), "m");
  EXPECT_EQ(g.NodeID(3), "z");
  EXPECT_EQ(g.Find("z"), 3);
  EXPECT_EQ(g.Find("q"), -1);
  const int m = g.Find("m");
  ASSERT_EQ(g.EdgeEnd(m) - g.EdgeBegin(m), 2);
  EXPECT_EQ(g.EdgeTarget(g.EdgeBegin(m)), 3);  // adjacency order kept
  EXPECT_EQ(g.EdgeLink(g.EdgeBegin(m) + 1), "ma");
  EXPECT_EQ(g.EdgeBegin(0), g.EdgeEnd(0));  // a has no edges
  // `Transpose` keeps the node numbering, so the index m found in g is valid in t. The only edge
  // into m is c -> m, which becomes its one outgoing edge here.
  const Graph t = Transpose(g);
  ASSERT_EQ(t.EdgeEnd(m) - t.EdgeBegin(m), 1);
  EXPECT_EQ(t.EdgeTarget(t.EdgeBegin(m)), g.Find("c"));
}

// Compiled straight from the rows, a graph equals the one compiled from its adjacency:
// the same nodes in the same order and the same edges, per node in the same order, on
// random rows with down links, unusable costs, no-transit devices and parallel links.
TEST(Graph, FromRowsEqualsFromTheAdjacency) {
  // The fixed seed makes a failing round repeatable with the same standard library; the
  // distributions may draw other values under another one.
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    store::TopologyGraph g;
    const int n = pick(1, 12);
    // Source and destination are drawn independently, so self loops and parallel links both occur.
    // Links that tie on cost, target and ID give identical edges, so the unstable sorts on either
    // side cannot cause a mismatch.
    for (int l = 0, m = pick(0, 30); l < m; ++l) {
      store::Link link;
      link.ID = "L" + std::to_string(pick(0, 40));  // repeats: links sharing an ID
      link.SourceDeviceID = NodeName(pick(0, n - 1));
      link.DestDeviceID = NodeName(pick(0, n - 1));
      // Three of the seven entries are unusable, and 2 appears twice to make equal costs, and so
      // ties in the sort, more frequent.
      const int costs[] = {0, -1, 1, 2, 2, 5, kMaxMetric};
      link.CostForward = costs[pick(0, 6)];
      link.CostReverse = costs[pick(0, 6)];
      link.State = pick(0, 5) == 0 ? "down" : (pick(0, 4) == 0 ? "unknown" : "up");
      g.Links.push_back(link);
    }
    if (pick(0, 2) == 0) {
      store::DeviceAreaMembership m;
      m.DeviceID = NodeName(pick(0, n - 1));
      m.NoTransit = true;
      g.Memberships.push_back(m);
    }
    const Adjacency adj = BuildAdjacency(g);
    // `want` views link IDs in `adj` and `got` views them in `g`; neither source may change or go
    // away before the comparisons end.
    const Graph want(adj), got(g);
    // The counts are asserted, not just expected, because the loops below index both graphs with
    // the bounds of `want`.
    ASSERT_EQ(got.NodeCount(), want.NodeCount());
    ASSERT_EQ(got.EdgeCount(), want.EdgeCount());
    for (int v = 0; v < want.NodeCount(); ++v) {
      ASSERT_EQ(got.NodeID(v), want.NodeID(v));
      EXPECT_EQ(got.Find(want.NodeID(v)), v);
      ASSERT_EQ(got.EdgeBegin(v), want.EdgeBegin(v));
      ASSERT_EQ(got.EdgeEnd(v), want.EdgeEnd(v));
    }
    for (int e = 0; e < want.EdgeCount(); ++e) {
      EXPECT_EQ(got.EdgeSource(e), want.EdgeSource(e));
      EXPECT_EQ(got.EdgeTarget(e), want.EdgeTarget(e));
      EXPECT_EQ(got.EdgeCost(e), want.EdgeCost(e));
      EXPECT_EQ(got.EdgeLink(e), want.EdgeLink(e));
    }
  }
}

// Random graphs with parallel links and equal costs against Bellman-Ford and, on
// small ones, against every simple path.
TEST(Dijkstra, MatchesReferenceOnRandomGraphs) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    // Sizes run from 2 to 10 nodes. Seed 5 gives 7 nodes and 5 links, a small graph; seed 6 gives
    // 8 nodes and 8 + 6 = 14 links, which skips the path enumeration, whose work grows very fast
    // with size.
    const int n = 2 + static_cast<int>(seed % 9);
    const bool small = n <= 7;
    const int links = small ? static_cast<int>(seed % 11) : n + static_cast<int>(seed % (2 * n));
    const Adjacency adj = RandomAdjacency(seed, n, links, seed % 3 == 0 ? 1 : 3);
    const auto nodes = testing::Nodes(adj);
    // Compiled once and searched from every root; a search does not modify the graph.
    const Graph g(adj);
    for (const std::string& root : nodes) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " root " + root);
      const auto dist = BellmanFord(adj, root);
      const auto preds = OrderedPredecessors(adj, dist);
      const ECMPResult ecmp = DijkstraECMP(g, root);
      const Result full = DijkstraFull(g, root);
      ASSERT_EQ(Sorted(ecmp.Dist), dist);
      ASSERT_EQ(Sorted(full.Dist), dist);
      ASSERT_EQ(Sorted(ecmp.PrevAll), preds);
      // Equal sizes plus a successful `at` for each device in the loop mean that `Prev` covers
      // exactly the devices that have predecessors.
      ASSERT_EQ(full.Prev.size(), preds.size());
      for (const auto& [v, list] : preds) {
        EXPECT_EQ(full.Prev.at(v), list.front().Node);
        EXPECT_EQ(full.PrevLink.at(v), list.front().LinkID);
      }
      if (!small) continue;
      const auto paths = EnumeratePaths(adj, root);
      ASSERT_EQ(paths.cost, dist);
      for (const auto& target : nodes) {
        // A set drops order and repeats, which is enough here because the exact lists were already
        // compared with `preds` above.
        std::set<std::pair<std::string, std::string>> got;
        if (auto it = ecmp.PrevAll.find(target); it != ecmp.PrevAll.end()) {
          for (const auto& p : it->second) got.insert({p.Node, p.LinkID});
        }
        auto want_edges = paths.last_edges.find(target);
        EXPECT_EQ(got, want_edges == paths.last_edges.end() ? decltype(got){} : want_edges->second) << target;
        auto want_hops = paths.first_hops.find(target);
        // The root is forced to an empty list because `FirstHopsECMP` returns nothing when the
        // target is the root.
        const std::vector<std::string> want =
            want_hops == paths.first_hops.end() || target == root
                ? std::vector<std::string>{}
                : std::vector<std::string>(want_hops->second.begin(), want_hops->second.end());
        EXPECT_EQ(FirstHopsECMP(&ecmp, root, target), want) << target;
      }
    }
  }
}

// Costs so large that distances no longer fit the search's packed heap keys take its
// other heap: the same graph with every cost scaled gives scaled distances and the
// same predecessors in the same order.
TEST(Dijkstra, LargeCostsGiveTheSameTreesScaled) {
  // `Run` picks its heap from the bound largest cost times node count, not from real distances.
  // Here 2,100,000,000 x 600 is about 1.26e12, above 2^40 (about 1.10e12), while the unscaled 3 x
  // 600 = 1800 stays packed. With a largest cost of 2 the scaled bound would be 8.4e11 and both
  // graphs would use the packed heap.
  constexpr int kScale = 700'000'000;  // 3 x kScale still fits a cost; x 600 nodes does not fit 40 bits
  int64_t longest = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    const Adjacency small = RandomAdjacency(seed, 600, 2400, 3);
    // Scaling happens in place and before `gb` is built: the list order stays that of `small`, and
    // a `Graph` copies costs, so a later change would not reach it.
    Adjacency big = small;
    for (auto& [id, edges] : big)
      for (auto& e : edges) e.Cost *= kScale;
    const Graph gs(small), gb(big);
    for (const char* root : {"n00", "n01", "n07"}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " root " + root);
      const ECMPResult a = DijkstraECMP(gs, root), b = DijkstraECMP(gb, root);
      auto scaled = Sorted(a.Dist);
      for (auto& [v, d] : scaled) d *= kScale;
      ASSERT_EQ(Sorted(b.Dist), scaled);
      for (const auto& [v, d] : b.Dist) longest = std::max(longest, d);
      ASSERT_EQ(Sorted(b.PrevAll), Sorted(a.PrevAll));
      const Result fa = DijkstraFull(gs, root), fb = DijkstraFull(gb, root);
      EXPECT_EQ(Sorted(fa.Prev), Sorted(fb.Prev));
      EXPECT_EQ(Sorted(fa.PrevLink), Sorted(fb.PrevLink));
    }
  }
  // Guards against an empty comparison: a root that is not in the graph reaches only itself at
  // distance 0, and the checks above would hold trivially. Passing needs an unscaled distance of
  // at least 7, since 6 x 700,000,000 is still below 2^32.
  EXPECT_GT(longest, int64_t(1) << 32);  // distances beyond 32 bits were compared
}

}  // namespace
}  // namespace lantix::topology::spf
