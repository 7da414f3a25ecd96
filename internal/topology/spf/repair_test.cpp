/*
 * Checks the local repair computation in two ways: hand-built graphs with results spelled out in
 * full, and random graphs whose results are worked out again by slower, independent means. The
 * small graph builders feed the table-driven tests, each graph shaped so that one outcome or
 * segment kind appears. The random test takes its distances from Bellman-Ford and counts shortest
 * paths to decide whether a failure is crossed, then follows the returned segments hop by hop.
 * Where several equal-cost paths could be right, it checks the properties of the path instead of
 * expecting one particular path.
 */
#include "internal/topology/spf/repair.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "internal/topology/spf/reference_test_support.h"

namespace lantix::topology::spf {
namespace {

// One two-way link; `id` is shared by both of its directions.
struct L {
  const char* a;
  const char* b;
  int cost;
  const char* id;
};

// Both directions of every link, with the same cost.
Adjacency Links(std::initializer_list<L> links) {
  Adjacency adj;
  for (const L& l : links) {
    // Both directed edges carry the same ID, so failing "sn" takes out s->n and n->s together.
    adj[l.a].push_back({l.b, l.cost, l.id});
    adj[l.b].push_back({l.a, l.cost, l.id});
  }
  return adj;
}

// A ring of six: after s-n fails, r still reaches d at equal cost through s, so a
// node segment to z is needed.
Adjacency Ring() {
  // From r, d costs 3 both through s and n and through y and z, so sending straight to d could hit
  // the failure. z costs 2 through y against 4 through s, so a node segment to z is clear, and z
  // then reaches d directly at cost 1.
  return Links({{"s", "n", 1, "sn"}, {"n", "d", 1, "nd"}, {"d", "z", 1, "dz"},
                {"z", "y", 1, "zy"}, {"y", "r", 1, "yr"}, {"r", "s", 1, "rs"}});
}

// After s-n fails, r reaches both d and q through s, so only the adjacency r-q helps.
Adjacency Expensive() {
  // From r, d costs 3 through s and n against 11 through q, and even q costs 4 through s, n and d
  // against 10 directly. No router further along the path can therefore be named by a node
  // segment, and the link itself has to be.
  return Links({{"s", "n", 1, "sn"}, {"n", "d", 1, "nd"}, {"s", "r", 1, "sr"},
                {"r", "q", 10, "rq"}, {"q", "d", 1, "qd"}});
}

// r and m are alternates for the link s-n; only r also avoids the node n.
Adjacency WithAlternates() {
  // With d(s,d) = 2, both r and m have distance 2 to d and 1 to s, and 2 < 1 + 2 makes them
  // loop-free. Against n, r passes with 2 < 2 + 1, but m fails because 2 < 1 + 1 is false.
  return Links({{"s", "n", 1, "sn"}, {"n", "d", 1, "nd"}, {"s", "r", 1, "sr"},
                {"r", "d", 2, "rd"}, {"s", "m", 1, "sm"}, {"m", "n", 1, "mn"}});
}

// The link and target stay empty because segments are compared field by field.
RepairSegment Node(const char* id) { return {"node", id, "", ""}; }
RepairSegment Adj(const char* at, const char* link, const char* to) { return {"adjacency", at, link, to}; }

TEST(ComputeLocalRepair, Refusals) {
  Adjacency zero = Ring();
  // The bad edges here and below hang off y, away from s and the failed link, so a refusal shows
  // that the whole graph is validated and not just the source's edges.
  zero["y"].push_back({"q", 0, "yq"});
  Adjacency too_high = Ring();
  too_high["y"].push_back({"q", kMaxMetric + 1, "yq"});
  Adjacency no_id = Ring();
  no_id["y"].push_back({"q", 5, ""});
  Adjacency inbound_only = Ring();
  // x->s has no counterpart s->x, so "xs" exists in the graph but on no edge leaving s. Locality
  // is judged by outgoing edges only.
  inbound_only["x"].push_back({"s", 1, "xs"});
  struct Case {
    const char* name;
    Adjacency adj;
    std::string source, destination, link, neighbor;
    std::string want;
  };
  const std::string distinct = "distinct source and destination required";
  const std::string one = "exactly one failed link or neighbor required";
  const std::string metrics = "positive bounded metrics and link IDs required";
  const std::string absent = "source or destination absent from graph";
  const std::string not_local = "failure is not local to source";
  // Several rows break more than one rule, and the expected text tells which check comes first.
  // The row with s twice on the zero-cost graph also names no failure, yet must report the source
  // and destination.
  const std::vector<Case> cases = {
      {"empty source", Ring(), "", "d", "sn", "", distinct},
      {"empty destination", Ring(), "s", "", "sn", "", distinct},
      {"same device", Ring(), "s", "s", "sn", "", distinct},
      {"same device wins over a bad metric", zero, "s", "s", "", "", distinct},
      {"no failure", Ring(), "s", "d", "", "", one},
      {"two failures", Ring(), "s", "d", "sn", "n", one},
      {"cost 0", zero, "s", "d", "sn", "", metrics},
      {"cost above the maximum", too_high, "s", "d", "sn", "", metrics},
      {"edge without link ID", no_id, "s", "d", "sn", "", metrics},
      {"metrics before absence", zero, "nobody", "d", "sn", "", metrics},
      {"unknown source", Ring(), "nobody", "d", "sn", "", absent},
      {"unknown destination", Ring(), "s", "nobody", "sn", "", absent},
      {"link of another device", Ring(), "s", "d", "nd", "", not_local},
      {"unknown link", Ring(), "s", "d", "nolink", "", not_local},
      {"link only on an edge into the source", inbound_only, "s", "d", "xs", "", not_local},
      {"neighbor not adjacent", Ring(), "s", "d", "", "z", not_local},
      {"the source as its own neighbor", Ring(), "s", "d", "", "s", not_local},
      {"unknown neighbor", Ring(), "s", "d", "", "nobody", not_local},
  };
  for (const auto& c : cases) {
    auto got = ComputeLocalRepair(c.adj, c.source, c.destination, c.link, c.neighbor);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_TRUE(got.error().Is(Code::kInvalid)) << c.name;
  }
  // The largest allowed metric is accepted.
  Adjacency at_max = Ring();
  // The new edge leads to a dead end, so it leaves the s-to-d repair as it was and tests only the
  // upper bound of the metric.
  at_max["y"].push_back({"q", kMaxMetric, "yq"});
  EXPECT_TRUE(ComputeLocalRepair(at_max, "s", "d", "sn", "").has_value());
}

TEST(ComputeLocalRepair, Outcomes) {
  Adjacency unreachable = Ring();
  // x can reach s but nothing leads to x, so x is a node of the graph that s cannot reach even
  // before the failure.
  unreachable["x"].push_back({"s", 1, "xs"});
  const Adjacency chain = Links({{"s", "n", 1, "sn"}, {"n", "d", 1, "nd"}});
  // Both paths from s to d cost 2. Losing one leaves the distance unchanged, but the failed link
  // was still on a shortest path, so the status is "computed" with cost 2.
  const Adjacency diamond = Links({{"s", "a", 1, "sa"}, {"a", "d", 1, "ad"}, {"s", "b", 1, "sb"}, {"b", "d", 1, "bd"}});
  struct Case {
    const char* name;
    Adjacency adj;
    std::string destination, link, neighbor;
    RepairPath want;  // Source is always "s"
  };
  // Fields left out of an expected path keep their defaults, so the rows that are not computed
  // also demand cost -1 and empty lists. For the failure of "sn" in WithAlternates, s-r-d and
  // s-m-n-d both cost 3, and the row fixes which of them the tie-breaking picks.
  const std::vector<Case> cases = {
      {"destination failed", WithAlternates(), "n", "", "n", {.Status = "destination_failed"}},
      {"unreachable before the failure", unreachable, "x", "sn", "", {.Status = "unreachable_before_failure"}},
      {"link not on the primary path", WithAlternates(), "d", "sr", "", {.Status = "failure_not_on_primary_paths"}},
      {"neighbor not on the primary path", WithAlternates(), "d", "", "m", {.Status = "failure_not_on_primary_paths"}},
      {"no way around a link", chain, "d", "sn", "", {.Status = "no_post_failure_path"}},
      {"no way around a neighbor", chain, "d", "", "n", {.Status = "no_post_failure_path"}},
      {"node segment", Ring(), "d", "sn", "",
       {.Status = "computed", .Cost = 4, .Nodes = {"s", "r", "y", "z", "d"}, .Links = {"rs", "yr", "zy", "dz"},
        .Segments = {Node("z")}}},
      {"adjacency segment", Expensive(), "d", "sn", "",
       {.Status = "computed", .Cost = 12, .Nodes = {"s", "r", "q", "d"}, .Links = {"sr", "rq", "qd"},
        .Segments = {Adj("r", "rq", "q")}}},
      {"link alternates: r and m, no segment", WithAlternates(), "d", "sn", "",
       {.Status = "computed", .Cost = 3, .Nodes = {"s", "r", "d"}, .Links = {"sr", "rd"},
        .LFANeighbors = {"m", "r"}}},
      {"node alternates: m would go through n", WithAlternates(), "d", "", "n",
       {.Status = "computed", .Cost = 3, .Nodes = {"s", "r", "d"}, .Links = {"sr", "rd"},
        .LFANeighbors = {"r"}}},
      {"one of two equal-cost primaries fails", diamond, "d", "sa", "",
       {.Status = "computed", .Cost = 2, .Nodes = {"s", "b", "d"}, .Links = {"sb", "bd"},
        .LFANeighbors = {"b"}}},
  };
  for (const auto& c : cases) {
    auto got = ComputeLocalRepair(c.adj, "s", c.destination, c.link, c.neighbor);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    RepairPath want = c.want;
    want.Source = "s";
    want.Destination = c.destination;
    EXPECT_EQ(got->Status, want.Status) << c.name;
    EXPECT_EQ(got->Cost, want.Cost) << c.name;
    EXPECT_EQ(got->Nodes, want.Nodes) << c.name;
    EXPECT_EQ(got->Links, want.Links) << c.name;
    EXPECT_EQ(got->Segments, want.Segments) << c.name;
    EXPECT_EQ(got->LFANeighbors, want.LFANeighbors) << c.name;
    EXPECT_EQ(got->Source, want.Source);
    EXPECT_EQ(got->Destination, want.Destination);
  }
}

TEST(RepairPath, JSON) {
  auto computed = ComputeLocalRepair(Expensive(), "s", "d", "sn", "");
  ASSERT_TRUE(computed.has_value());
  // An ordered_json object keeps insertion order, so comparing the dumped text fixes the order of
  // the keys as well as their values.
  EXPECT_EQ(nlohmann::ordered_json(*computed).dump(),
            R"({"source":"s","destination":"d","status":"computed","cost":12,"nodes":["s","r","q","d"],)"
            R"("links":["sr","rq","qd"],"segments":[{"kind":"adjacency","node_id":"r","link_id":"rq","target":"q"}],)"
            R"("lfa_neighbors":[]})");
  auto failed = ComputeLocalRepair(WithAlternates(), "s", "n", "", "n");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(nlohmann::ordered_json(*failed).dump(),
            R"({"source":"s","destination":"n","status":"destination_failed","cost":-1,"nodes":[],"links":[],)"
            R"("segments":[],"lfa_neighbors":[]})");
  // A node segment has no link or target, and those keys must be missing rather than present as
  // empty strings.
  EXPECT_EQ(nlohmann::ordered_json(Node("z")).dump(), R"({"kind":"node","node_id":"z"})");
}

// ---- property test ----

using Skip = std::function<bool(const std::string& from, const Edge& e)>;

// Bellman-Ford distances and the number of shortest paths from `from`, over the
// edges that `skip` keeps.
struct Counted {
  // Nodes that cannot be reached have no entry, so callers test with `contains` before they read a
  // distance.
  std::map<std::string, int64_t> dist;
  std::map<std::string, int64_t> paths;
};

// Paths are counted as sequences of edges: two parallel edges of equal cost count as two paths, so
// losing just one of them still changes the count.
Counted CountShortest(const Adjacency& adj, const std::string& from, const Skip& skip) {
  Adjacency kept;
  for (const auto& [u, edges] : adj) {
    for (const Edge& e : edges) {
      if (!skip(u, e)) kept[u].push_back(e);
    }
  }
  Counted c;
  c.dist = testing::BellmanFord(kept, from);
  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& [v, d] : c.dist) order.emplace_back(d, v);
  // Handling nodes by rising distance makes paths[u] final before it is passed on. This relies on
  // positive costs: a predecessor on a shortest path is then strictly nearer, whereas a zero-cost
  // edge could link two nodes of equal distance in the wrong order.
  std::sort(order.begin(), order.end());
  c.paths[from] = 1;
  for (const auto& [du, u] : order) {
    auto it = kept.find(u);
    if (it == kept.end()) continue;
    for (const Edge& e : it->second) {
      // Only edges that end exactly at the target's shortest distance extend a shortest path; each
      // adds all the ways of reaching u.
      if (du + e.Cost == c.dist[e.Target]) c.paths[e.Target] += c.paths[u];
    }
  }
  return c;
}

// Every shortest path of the full graph from x to t survives the failure.
bool FailureFree(const Adjacency& adj, const Skip& failed, const std::string& x, const std::string& t) {
  const Counted before = CountShortest(adj, x, [](const std::string&, const Edge&) { return false; });
  const Counted after = CountShortest(adj, x, failed);
  if (!before.dist.contains(t) || !after.dist.contains(t)) return false;
  return before.dist.at(t) == after.dist.at(t) && before.paths.at(t) == after.paths.at(t);
}

TEST(ComputeLocalRepair, MatchesReferenceOnRandomGraphs) {
  for (uint32_t seed = 1; seed <= 250; ++seed) {
    // Gives 3 to 8 nodes; the next argument then lies between n and 2n - 1. Seed 7, for example,
    // gives n = 4 and 4 + 3 = 7.
    const int n = 3 + static_cast<int>(seed % 6);
    const Adjacency adj = testing::RandomAdjacency(seed, n, n + static_cast<int>(seed % n), 3);
    const auto nodes = testing::Nodes(adj);
    const auto none = [](const std::string&, const Edge&) { return false; };
    for (const auto& [s, s_edges] : adj) {
      // Each of the source's links and each of its neighbours fails in turn.
      std::set<std::pair<std::string, std::string>> failures;  // (link, neighbour)
      for (const Edge& e : s_edges) {
        failures.insert({e.LinkID, ""});
        // A self-loop is no neighbour failure, since naming the source as its own neighbour is
        // refused. The set merges repeats from parallel edges, and each pair has one empty half,
        // as the function requires.
        if (e.Target != s) failures.insert({"", e.Target});
      }
      for (const auto& [link, neighbor] : failures) {
        // An empty link marks a neighbour failure, which drops edges both into and out of that
        // node; otherwise every edge with the link ID goes, whoever owns it.
        const Skip failed = [&](const std::string& from, const Edge& e) {
          return link.empty() ? (from == neighbor || e.Target == neighbor) : e.LinkID == link;
        };
        const Counted from_s = CountShortest(adj, s, none);
        const Counted after_s = CountShortest(adj, s, failed);
        for (const std::string& d : nodes) {
          if (d == s) continue;
          SCOPED_TRACE("seed " + std::to_string(seed) + " " + s + "->" + d + " failing " + link + neighbor);
          auto got = ComputeLocalRepair(adj, s, d, link, neighbor);
          ASSERT_TRUE(got.has_value()) << got.error().message();
          const RepairPath& r = *got;
          std::string want_status;
          // The order of these branches matters. FailureFree is also false when d is unreachable,
          // so that case must be settled before it, and a false result still leaves open whether d
          // was cut off or only lost some of its shortest paths.
          if (!neighbor.empty() && neighbor == d) {
            want_status = "destination_failed";
          } else if (!from_s.dist.contains(d)) {
            want_status = "unreachable_before_failure";
          } else if (FailureFree(adj, failed, s, d)) {
            want_status = "failure_not_on_primary_paths";
          } else if (!after_s.dist.contains(d)) {
            want_status = "no_post_failure_path";
          } else {
            want_status = "computed";
          }
          ASSERT_EQ(r.Status, want_status);
          if (want_status != "computed") {
            EXPECT_EQ(r.Cost, -1);
            EXPECT_TRUE(r.Nodes.empty() && r.Links.empty() && r.Segments.empty() && r.LFANeighbors.empty());
            continue;
          }
          // The path is a post-failure shortest path.
          ASSERT_EQ(r.Cost, after_s.dist.at(d));
          ASSERT_EQ(r.Nodes.size(), r.Links.size() + 1);
          ASSERT_EQ(r.Nodes.front(), s);
          ASSERT_EQ(r.Nodes.back(), d);
          int64_t walked = 0;
          // Ties allow several correct paths, so the hops are walked instead: each must be an edge
          // that survives the failure, and their costs must add up to the reported one.
          for (size_t i = 0; i < r.Links.size(); ++i) {
            const auto& edges = adj.at(r.Nodes[i]);
            auto e = std::find_if(edges.begin(), edges.end(), [&](const Edge& e) {
              return e.Target == r.Nodes[i + 1] && e.LinkID == r.Links[i] && !failed(r.Nodes[i], e);
            });
            ASSERT_NE(e, edges.end()) << "hop " << i;
            walked += e->Cost;
          }
          EXPECT_EQ(walked, r.Cost);

          // Loop-free alternates by the inequalities, from Bellman-Ford distances.
          std::set<std::string> want_lfa;
          for (const Edge& e : s_edges) {
            if (failed(s, e) || e.Target == s) continue;
            const auto from_n = testing::BellmanFord(adj, e.Target);
            if (!from_n.contains(d)) continue;
            // Stands for "unreachable". It is far above the path costs here, yet small enough that
            // adding two of them cannot overflow. A neighbour that cannot reach s therefore passes
            // the first inequality, as it cannot loop back.
            const int64_t inf = int64_t{1} << 50;
            auto dist = [&](const std::map<std::string, int64_t>& m, const std::string& v) {
              return m.contains(v) ? m.at(v) : inf;
            };
            bool ok = dist(from_n, d) < dist(from_n, s) + from_s.dist.at(d);
            if (!neighbor.empty()) {
              ok = ok && dist(from_n, d) < dist(from_n, neighbor) + dist(testing::BellmanFord(adj, neighbor), d);
            }
            if (ok) want_lfa.insert(e.Target);
          }
          // The set is sorted and free of duplicates, so a neighbour behind two parallel links
          // must be listed once and in order.
          EXPECT_EQ(r.LFANeighbors, std::vector<std::string>(want_lfa.begin(), want_lfa.end()));

          // Playing the segments: after the source's own first hop, every node
          // segment and the final destination segment must be reached over
          // shortest paths that all avoid the failure, and the total must be the
          // post-failure cost.
          std::string at = r.Nodes[1];
          int64_t cost = 0;
          for (const Edge& e : s_edges) {
            if (e.Target == at && e.LinkID == r.Links[0]) {
              cost = e.Cost;
              break;
            }
          }
          for (const RepairSegment& seg : r.Segments) {
            if (seg.Kind == "node") {
              ASSERT_TRUE(FailureFree(adj, failed, at, seg.NodeID)) << at << " to " << seg.NodeID;
              // The distance comes from the full graph, because routers past the source still
              // forward as they did before the failure.
              cost += CountShortest(adj, at, none).dist.at(seg.NodeID);
              at = seg.NodeID;
            } else {
              ASSERT_EQ(seg.Kind, "adjacency");
              // An adjacency segment names a link of the router that holds the packet, so the
              // preceding steps must have ended exactly there.
              ASSERT_EQ(seg.NodeID, at);
              const auto& edges = adj.at(at);
              auto e = std::find_if(edges.begin(), edges.end(), [&](const Edge& e) {
                return e.Target == seg.Target && e.LinkID == seg.LinkID && !failed(at, e);
              });
              ASSERT_NE(e, edges.end());
              cost += e->Cost;
              at = seg.Target;
            }
          }
          // The destination is not part of the segment list. This last leg is skipped when the
          // first hop or a final adjacency segment has already arrived at d.
          if (at != d) {
            ASSERT_TRUE(FailureFree(adj, failed, at, d)) << at << " to " << d;
            cost += CountShortest(adj, at, none).dist.at(d);
          }
          // Equal totals show that the segments add no detour. In the ring, this is 1 to r, 2 to z
          // and 1 to d, which gives the path cost of 4.
          EXPECT_EQ(cost, r.Cost);
        }
      }
    }
  }
}

}  // namespace
}  // namespace lantix::topology::spf
