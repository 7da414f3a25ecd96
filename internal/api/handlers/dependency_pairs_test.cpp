#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/api/handlers/diagnostics_handler.h"
#include "internal/topology/spf/connectivity.h"

namespace lantix::api::handlers {
namespace {

// A ring of 40 routers (IDs not in ring order): 780 link pairs, 700 of them leave three
// or more routers apart. Under each bound the report lists the head of the whole
// sorted list (pairs of small side 1 and 2 left out) as far as the count and the bytes
// allow, counts all 700, and asks for shared SRLGs only for the pairs it writes (and
// the one that did not fit).
TEST(DependencyPairs, ListsTheHeadOfTheWholeListWithinTheBound) {
  constexpr int n = 40;
  topology::spf::Adjacency adj;
  auto id = [](int i) { return "r" + std::to_string((i * 17) % n + 100); };
  for (int i = 0; i < n; ++i) {
    const std::string link = "link-" + std::to_string(i);
    adj[id(i)].push_back({id((i + 1) % n), 10, link});
    adj[id((i + 1) % n)].push_back({id(i), 10, link});
  }
  std::vector<topology::spf::CriticalPair> all;
  for (const auto& p : topology::spf::FindCriticalPairs(adj))
    if (p.SmallSide >= 3) all.push_back(p);
  ASSERT_EQ(all.size(), 700u);

  auto name_of = [](const std::string& d) { return d == "r100" ? std::string() : "name-" + d; };
  // One pair shares an SRLG: the opposite links 0 and 20.
  auto srlgs_of = [](const std::string& a, const std::string& b) {
    return (a == "link-0" && b == "link-20") || (a == "link-20" && b == "link-0") ? json::array({"srlg-x"})
                                                                                  : json::array();
  };
  auto row_of = [&](const topology::spf::CriticalPair& p) {
    auto edge = [&](const topology::spf::Bridge& b) {
      return json{{"u", b.U}, {"v", b.V}, {"u_name", name_of(b.U)}, {"v_name", name_of(b.V)}, {"link_id", b.LinkID}};
    };
    return json{{"edge_a", edge(p.EdgeA)},
                {"edge_b", edge(p.EdgeB)},
                {"small_side", p.SmallSide},
                {"shared_srlgs", srlgs_of(p.EdgeA.LinkID, p.EdgeB.LinkID)}};
  };
  const size_t one = EncodeAnswerRecord(row_of(all.front())).size();
  struct Case {
    const char* name;
    ListBound bound;
    size_t least, most;  // how many the case lists
  };
  const std::vector<Case> cases = {
      {"all within the bound", {.items = 5000}, 700, 700},
      {"cut by the count", {.items = 25}, 25, 25},
      {"cut by the bytes", {.items = 5000, .bytes = one * 30}, 25, 35},
      {"no room for one record", {.items = 5000, .bytes = 10}, 0, 0},
      {"nothing asked", {.items = 0}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json want = json::array();
    size_t bytes = 0;
    for (const auto& p : all) {
      if (want.size() == c.bound.items) break;
      json row = row_of(p);
      bytes += EncodeAnswerRecord(row).size();
      if (bytes > c.bound.bytes) break;
      want.push_back(std::move(row));
    }
    ASSERT_GE(want.size(), c.least);
    ASSERT_LE(want.size(), c.most);
    size_t lookups = 0;
    auto shared = [&](const std::string& a, const std::string& b) {
      ++lookups;
      return srlgs_of(a, b);
    };
    const DependencyPairs got = dependencyCriticalPairs(adj, name_of, shared, c.bound);
    EXPECT_EQ(got.total, 700u);
    EXPECT_EQ(got.truncated, want.size() < 700);
    EXPECT_EQ(got.pairs, want);
    // Records, and their two store lookups, for the listed pairs and the one past them.
    EXPECT_LE(lookups, std::min<size_t>(want.size() + 1, c.bound.items));
  }
}

}  // namespace
}  // namespace lantix::api::handlers
