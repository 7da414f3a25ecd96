#include "internal/topology/spf/connectivity.h"

#include <gtest/gtest.h>

#include "internal/topology/spf/reference_test_support.h"

namespace lantix::topology::spf {
namespace {

using testing::RandomAdjacency;

// Both directions of every listed link "uv" (one letter per device, link ID = name).
Adjacency Undirected(std::initializer_list<const char*> links) {
  Adjacency adj;
  for (const char* l : links) {
    const std::string u(1, l[0]), v(1, l[1]);
    adj[u].push_back({v, 1, l});
    adj[v].push_back({u, 1, l});
  }
  return adj;
}

Adjacency Chain(int n) {
  Adjacency adj;
  for (int i = 0; i + 1 < n; ++i) {
    const std::string a = "c" + std::to_string(1000000 + i), b = "c" + std::to_string(1000001 + i);
    adj[a].push_back({b, 1, a + b});
    adj[b].push_back({a, 1, a + b});
  }
  return adj;
}

TEST(BuildUndirectedNeighbors, SymmetricWithoutSelfLoops) {
  const Adjacency adj = {
      {"a", {{"b", 1, "ab"}, {"a", 1, "aa"}, {"b", 2, "ab2"}}},
      {"c", {{"a", 1, "ca"}}},
      {"d", {}},
  };
  const NeighborSets want = {{"a", {"b", "c"}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {}}};
  EXPECT_EQ(BuildUndirectedNeighbors(adj), want);
}

TEST(FindBridges, Cases) {
  struct Case {
    const char* name;
    Adjacency adj;
    std::vector<Bridge> want;
  };
  Adjacency one_way = Undirected({"ab"});
  one_way["c"].push_back({"b", 1, "cb"});
  Adjacency doubled = Undirected({"ab", "bc"});
  doubled["a"].push_back({"b", 1, "ab2"});
  doubled["b"].push_back({"a", 1, "ab2"});
  const std::vector<Case> cases = {
      {"path", Undirected({"ab", "bc"}), {{"a", "b", "ab"}, {"b", "c", "bc"}}},
      {"triangle", Undirected({"ab", "bc", "ca"}), {}},
      {"triangle with a tail", Undirected({"ab", "bc", "ca", "cd"}), {{"c", "d", "cd"}}},
      {"one-way edge: link of the reverse direction", one_way, {{"a", "b", "ab"}, {"b", "c", "cb"}}},
      {"parallel links collapse and are reported", doubled, {{"a", "b", "ab"}, {"b", "c", "bc"}}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FindBridges(c.adj), c.want) << c.name;
}

TEST(ArticulationPoints, Cases) {
  struct Case {
    const char* name;
    Adjacency adj;
    std::vector<ArticulationPoint> want;
  };
  Adjacency with_island = Undirected({"ab", "bc", "xy"});
  Adjacency with_isolated = Undirected({"ab", "bc"});
  with_isolated["z"];
  const std::vector<Case> cases = {
      {"path of three", Undirected({"ab", "bc"}), {{"b", 1}}},
      {"two devices", Undirected({"ab"}), {}},
      {"one-way edges count both ways", Adjacency{{"a", {{"b", 1, "ab"}}}, {"c", {{"b", 1, "cb"}}}}, {{"b", 1}}},
      {"bow tie", Undirected({"ab", "bc", "ca", "cd", "de", "ec"}), {{"c", 2}}},
      {"star", Undirected({"ha", "hb", "hc"}), {{"h", 2}}},
      {"chain: largest count first, then ID", Undirected({"ab", "bc", "cd", "de"}),
       {{"c", 2}, {"b", 1}, {"d", 1}}},
      {"devices already cut off count", with_island, {{"b", 2}}},
      {"an isolated key is a device", with_isolated, {{"b", 2}}},
      {"cycle", Undirected({"ab", "bc", "cd", "da"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ArticulationPoints(c.adj), c.want) << c.name;
}

TEST(FindCriticalPairs, Cases) {
  struct Case {
    const char* name;
    Adjacency adj;
    std::vector<CriticalPair> want;
  };
  Adjacency doubled = Undirected({"ab", "bc", "ca"});
  doubled["a"].push_back({"b", 1, "ab2"});
  doubled["b"].push_back({"a", 1, "ab2"});
  const std::vector<Case> cases = {
      {"ring of four",
       Undirected({"ab", "bc", "cd", "da"}),
       {{{"a", "b", "ab"}, {"c", "d", "cd"}, 2},
        {{"a", "d", "da"}, {"b", "c", "bc"}, 2},
        {{"a", "b", "ab"}, {"a", "d", "da"}, 1},
        {{"a", "b", "ab"}, {"b", "c", "bc"}, 1},
        {{"a", "d", "da"}, {"c", "d", "cd"}, 1},
        {{"b", "c", "bc"}, {"c", "d", "cd"}, 1}}},
      {"a doubled link takes no part", doubled, {{{"a", "c", "ca"}, {"b", "c", "bc"}, 1}}},
      {"ring with a bridge: the far side counts",
       Undirected({"ab", "bc", "ca", "cd"}),
       {{{"a", "c", "ca"}, {"b", "c", "bc"}, 2},
        {{"a", "b", "ab"}, {"a", "c", "ca"}, 1},
        {{"a", "b", "ab"}, {"b", "c", "bc"}, 1}}},
      {"tree: only bridges", Undirected({"ab", "bc", "bd"}), {}},
      {"two devices", Undirected({"ab"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FindCriticalPairs(c.adj), c.want) << c.name;
}

TEST(Connectivity, MatchesReferenceOnRandomGraphs) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const int n = 2 + static_cast<int>(seed % 11);
    // From sparse (many cut pairs and cut vertices) to dense.
    const int links = static_cast<int>(seed % 4) == 0 ? n : n / 2 + static_cast<int>(seed % (2 * n + 1));
    const Adjacency adj = RandomAdjacency(seed, n, links, 3);

    std::set<testing::Pair> bridge_pairs;
    for (const Bridge& b : FindBridges(adj)) {
      EXPECT_TRUE(bridge_pairs.insert(std::minmax(b.U, b.V)).second) << "repeated bridge";
      EXPECT_EQ(b.LinkID, testing::ReferenceLink(adj, b.U, b.V));
    }
    EXPECT_EQ(bridge_pairs, testing::ReferenceBridges(adj));
    EXPECT_EQ(ArticulationPoints(adj), testing::ReferenceArticulationPoints(adj));
    EXPECT_EQ(FindCriticalPairs(adj), testing::ReferenceCriticalPairs(adj));
  }
}

// A depth of 200,000 would overflow a recursive search.
TEST(Connectivity, LongChainWithoutRecursion) {
  constexpr int n = 200000;
  const Adjacency adj = Chain(n);
  EXPECT_EQ(FindBridges(adj).size(), static_cast<size_t>(n - 1));
  const auto points = ArticulationPoints(adj);
  ASSERT_EQ(points.size(), static_cast<size_t>(n - 2));
  // Device i leaves parts of i and n-1-i devices: the middle one cuts off most.
  EXPECT_EQ(points.front().DisconnectedCount, (n - 1) / 2);
  EXPECT_EQ(points.back().DisconnectedCount, 1);
  EXPECT_TRUE(FindCriticalPairs(adj).empty());
}

TEST(FindCriticalPairs, LongRing) {
  constexpr int n = 300;
  Adjacency adj = Chain(n);
  const std::string first = "c" + std::to_string(1000000), last = "c" + std::to_string(1000000 + n - 1);
  adj[first].push_back({last, 1, "close"});
  adj[last].push_back({first, 1, "close"});
  const auto pairs = FindCriticalPairs(adj);
  EXPECT_EQ(pairs.size(), static_cast<size_t>(n) * (n - 1) / 2);
  EXPECT_EQ(pairs.front().SmallSide, n / 2);
  EXPECT_EQ(pairs.back().SmallSide, 1);
}

}  // namespace
}  // namespace lantix::topology::spf
