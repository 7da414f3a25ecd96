/*
 * Checks the connectivity searches against three kinds of answer: small graphs with results
 * written by hand, random graphs and fixed shapes compared with slow references that remove links
 * or devices and recount the parts, and long chains and rings whose results follow from
 * arithmetic. The builders at the top and in the middle produce adjacencies; the tests hand these
 * to the searches and compare whole vectors, so the order of results is checked along with their
 * content. The bounded pair search is tested as a prefix of the full listing, which is itself
 * first compared with the reference.
 */
#include "internal/topology/spf/connectivity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "internal/topology/spf/reference_test_support.h"

namespace lantix::topology::spf {
namespace {

using testing::RandomAdjacency;

// Both directions of every listed link "uv" (one letter per device, link ID = name).
Adjacency Undirected(std::initializer_list<const char*> links) {
  Adjacency adj;
  for (const char* l : links) {
    const std::string u(1, l[0]), v(1, l[1]);
    // Edges are appended in the order of the list, which matters because the first matching edge
    // supplies the reported link ID.
    adj[u].push_back({v, 1, l});
    adj[v].push_back({u, 1, l});
  }
  return adj;
}

Adjacency Chain(int n) {
  Adjacency adj;
  for (int i = 0; i + 1 < n; ++i) {
    // The offset keeps the numbers at seven digits, so string order equals chain order: "c1000009"
    // sorts before "c1000010", while "c9" would sort after "c10". With n of 1 or less the loop
    // does not run and the adjacency is empty.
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
  // "b" is only a target in the input and still needs an entry; "a" to "c" is known only from c's
  // edge.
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
  // The search comes from "a" and reaches "c" through "b", so the bridge is b, c. "b" has no edge
  // to "c", hence the link ID must come from c's own edge, "cb".
  one_way["c"].push_back({"b", 1, "cb"});
  Adjacency doubled = Undirected({"ab", "bc"});
  // Appended after "ab", so "ab" stays the first edge and is the ID expected for the collapsed
  // pair.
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
  // Without "b" the parts are {a}, {c} and {x, y}: four devices left, two in the largest part, so
  // the count is 2.
  Adjacency with_island = Undirected({"ab", "bc", "xy"});
  Adjacency with_isolated = Undirected({"ab", "bc"});
  // Indexing alone creates the key with an empty edge list. Without "b" three single devices
  // remain, one of them counts as the largest part, and the count is 2.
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
  // The second link takes a, b out of the candidates. Only a, c and b, c are left, and losing both
  // isolates "c", a small side of 1.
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
    // Gives 2 to 12 devices, so graphs below the three-device limit are covered too. Seed 5, for
    // example, gives 7 devices and 3 + 5 = 8 links.
    const int n = 2 + static_cast<int>(seed % 11);
    // From sparse (many cut pairs and cut vertices) to dense.
    const int links = static_cast<int>(seed % 4) == 0 ? n : n / 2 + static_cast<int>(seed % (2 * n + 1));
    const Adjacency adj = RandomAdjacency(seed, n, links, 3);

    std::set<testing::Pair> bridge_pairs;
    for (const Bridge& b : FindBridges(adj)) {
      // A bridge's direction depends on the search, so the ends are put in order before they are
      // compared with the reference; a bridge reported once each way would also fail here.
      EXPECT_TRUE(bridge_pairs.insert(std::minmax(b.U, b.V)).second) << "repeated bridge";
      // Uses the reported direction, not the sorted one, because U's list is consulted before V's.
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
  // The two end devices cut off nothing. This is an ASSERT because front() and back() below need a
  // non-empty vector.
  ASSERT_EQ(points.size(), static_cast<size_t>(n - 2));
  // Device i leaves parts of i and n-1-i devices: the middle one cuts off most.
  EXPECT_EQ(points.front().DisconnectedCount, (n - 1) / 2);
  EXPECT_EQ(points.back().DisconnectedCount, 1);
  // Each link of a chain is a bridge, and bridges take no part in pairs.
  EXPECT_TRUE(FindCriticalPairs(adj).empty());
}

TEST(FindCriticalPairs, LongRing) {
  constexpr int n = 300;
  Adjacency adj = Chain(n);
  const std::string first = "c" + std::to_string(1000000), last = "c" + std::to_string(1000000 + n - 1);
  // Closing the chain turns each bridge into a ring link, so any two links form a pair: 300 * 299
  // / 2 = 44,850.
  adj[first].push_back({last, 1, "close"});
  adj[last].push_back({first, 1, "close"});
  const auto pairs = FindCriticalPairs(adj);
  EXPECT_EQ(pairs.size(), static_cast<size_t>(n) * (n - 1) / 2);
  EXPECT_EQ(pairs.front().SmallSide, n / 2);
  EXPECT_EQ(pairs.back().SmallSide, 1);
}


// Both directions of a link between two named devices, the link ID made of the names.
void Join(Adjacency& adj, const std::string& a, const std::string& b) {
  adj[a].push_back({b, 1, a + "~" + b});
  adj[b].push_back({a, 1, a + "~" + b});
}

// Device i of a shape: names whose order is not the order of i, so the answer's order
// by device ID differs from the order the shape is built in.
std::string Named(const std::string& shape, int i) {
  // The unsigned product wraps, which is well defined, and the trailing index keeps names unique
  // even when two remainders agree. For shape "r", index 1 gives "r2135-1" and index 3 gives
  // "r1316-3", which sorts first.
  const uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
  return shape + std::to_string(h % 9973) + "-" + std::to_string(i);
}

Adjacency Ring(const std::string& shape, int n, int from = 0) {
  Adjacency adj;
  // The modulo applies before `from` is added, so a ring of 8 from 100 closes from 107 back to
  // 100. It takes at least three devices: with two, the same pair would be joined twice.
  for (int i = 0; i < n; ++i) Join(adj, Named(shape, from + i), Named(shape, from + (i + 1) % n));
  return adj;
}

Adjacency Merged(Adjacency a, const Adjacency& b) {
  // A device present in both graphs gets both edge lists, those of `b` last.
  for (const auto& [id, edges] : b) a[id].insert(a[id].end(), edges.begin(), edges.end());
  return a;
}

struct Shape {
  std::string name;
  Adjacency adj;
};

std::vector<Shape> Shapes() {
  std::vector<Shape> out;
  out.push_back({"ring of 9", Ring("r", 9)});
  out.push_back({"ring of 40", Ring("big", 40)});
  {
    Adjacency a = Ring("c", 12);
    // The chord leaves two arcs of six links. A pair splits the graph only when both links lie in
    // the same arc, which gives 2 * 15 = 30 pairs.
    Join(a, Named("c", 0), Named("c", 6));
    out.push_back({"ring of 12 with a chord", a});
  }
  {
    Adjacency a = Ring("cc", 16);
    Join(a, Named("cc", 0), Named("cc", 8));
    Join(a, Named("cc", 4), Named("cc", 12));
    out.push_back({"ring of 16 with two chords", a});
  }
  {
    Adjacency a;
    const int rows = 4, cols = 5;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const int i = r * cols + c;
        // Joining only to the right and downwards makes each grid link once. Only the two links of
        // a corner form a pair, so the lists for a minimum side of 2 or 3 are empty.
        if (c + 1 < cols) Join(a, Named("g", i), Named("g", i + 1));
        if (r + 1 < rows) Join(a, Named("g", i), Named("g", i + cols));
      }
    out.push_back({"grid of 4 x 5", a});
  }
  {
    Adjacency a = Merged(Ring("j", 8), Ring("j", 8, 100));
    Join(a, Named("j", 3), Named("j", 104));
    out.push_back({"two rings of 8 joined by one link", a});
  }
  {
    Adjacency a = Merged(Ring("s", 7), Ring("s", 7, 100));
    Join(a, Named("s", 0), Named("s", 100));
    // Neither joining link is a bridge, since each bypasses the other, but losing both separates
    // the rings with a small side of 7.
    Join(a, Named("s", 4), Named("s", 103));
    out.push_back({"two rings of 7 joined by two links", a});
  }
  {
    // A device shared by two rings (a cut vertex): pairs stay within each ring.
    Adjacency a = Ring("v", 6);
    // The second ring runs 0, 201 to 205 and back to 0; index 200 is never used.
    for (int i = 0; i < 5; ++i) Join(a, i == 0 ? Named("v", 0) : Named("v", 200 + i), Named("v", 200 + i + 1));
    Join(a, Named("v", 205), Named("v", 0));
    out.push_back({"two rings sharing a device", a});
  }
  {
    // "a0" is only ever a target, never a key of the adjacency, and its ID comes first.
    Adjacency a;
    const std::vector<std::string> ring = {"m1", "m2", "m3", "a0", "m4", "m5", "m6"};
    for (size_t i = 0; i < ring.size(); ++i) {
      const std::string &u = ring[i], &v = ring[(i + 1) % ring.size()];
      if (v == "a0") {
        a[u].push_back({v, 1, u + v});
      } else if (u == "a0") {
        a[v].push_back({u, 1, u + v});
      } else {
        Join(a, u, v);
      }
    }
    out.push_back({"a device that is only a target", a});
  }
  return out;
}

// The bounded form is the first of the listing form among the pairs of at least the
// minimum side, with their true count, for every bound from none to more than all.
TEST(FindFirstCriticalPairs, IsTheHeadOfTheWholeList) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    const auto all = FindCriticalPairs(shape.adj);
    // Ties the full listing to the reference first, since the rest of the test takes it as the
    // expected answer.
    EXPECT_EQ(all, testing::ReferenceCriticalPairs(shape.adj));
    ASSERT_FALSE(all.empty());
    for (int min_side : {1, 2, 3}) {
      std::vector<CriticalPair> listed;
      for (const auto& p : all)
        if (p.SmallSide >= min_side) listed.push_back(p);
      // The guard keeps size() - 1 from wrapping around when no pair reaches the minimum side.
      for (size_t limit : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, listed.size() == 0 ? 0 : listed.size() - 1,
                           listed.size(), listed.size() + 5, size_t{2000}}) {
        SCOPED_TRACE("side " + std::to_string(min_side) + ", limit " + std::to_string(limit));
        const auto first = FindFirstCriticalPairs(shape.adj, min_side, limit);
        // The total must not depend on the limit, even when the limit is 0.
        EXPECT_EQ(first.total, listed.size());
        const std::vector<CriticalPair> want(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(std::min(limit, listed.size())));
        EXPECT_EQ(first.pairs, want);
      }
    }
  }
}

// A ring of 3,000: 4,498,500 pairs, of which 4,492,500 leave three or more devices
// apart. The first 2,000 are the 1,500 opposite pairs and 500 of the next side,
// worked out here from the ring itself.
TEST(FindFirstCriticalPairs, RingOfThreeThousand) {
  constexpr int n = 3000;
  Adjacency adj;
  std::vector<std::string> name(n);
  for (int i = 0; i < n; ++i) name[i] = Named("q", i);
  for (int i = 0; i < n; ++i) Join(adj, name[i], name[(i + 1) % n]);
  struct Want {
    int small;
    std::string a_u, a_v, b_u, b_v, link_a, link_b;
    // Mirrors the documented order: largest side first, then the device IDs.
    bool operator<(const Want& o) const {
      return small != o.small ? small > o.small : std::tie(a_u, a_v, b_u, b_v) < std::tie(o.a_u, o.a_v, o.b_u, o.b_v);
    }
  };
  std::vector<Want> want;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      // Link i joins devices i and i + 1, so cutting links i and j separates devices i + 1 to j,
      // which are j - i of them, from the rest.
      const int small = std::min(j - i, n - (j - i));
      // Sides 1,500 and 1,499 give 1,500 + 3,000 pairs, enough for the 2,000 wanted without
      // storing millions.
      if (small < n / 2 - 1) continue;
      // std::minmax returns references here; the spelled-out type copies the strings, so the swap
      // below leaves `name` untouched.
      std::pair<std::string, std::string> a = std::minmax(name[i], name[(i + 1) % n]);
      std::pair<std::string, std::string> b = std::minmax(name[j], name[(j + 1) % n]);
      std::string la = name[i] + "~" + name[(i + 1) % n], lb = name[j] + "~" + name[(j + 1) % n];
      if (b < a) {
        std::swap(a, b);
        // The link IDs follow the building order of the ring, not the sorted ends, and must move
        // together with their pairs.
        std::swap(la, lb);
      }
      want.push_back({small, a.first, a.second, b.first, b.second, la, lb});
    }
  std::sort(want.begin(), want.end());
  want.resize(2000);
  const auto first = FindFirstCriticalPairs(adj, 3, 2000);
  // All 4,498,500 pairs less the 3,000 of side 1 and the 3,000 of side 2.
  EXPECT_EQ(first.total, size_t{4492500});
  ASSERT_EQ(first.pairs.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    const auto& p = first.pairs[k];
    ASSERT_EQ(p.SmallSide, want[k].small) << k;
    ASSERT_EQ(std::tie(p.EdgeA.U, p.EdgeA.V, p.EdgeB.U, p.EdgeB.V),
              std::tie(want[k].a_u, want[k].a_v, want[k].b_u, want[k].b_v))
        << k;
    EXPECT_EQ(p.EdgeA.LinkID, want[k].link_a) << k;
    EXPECT_EQ(p.EdgeB.LinkID, want[k].link_b) << k;
  }
}

}  // namespace
}  // namespace lantix::topology::spf
