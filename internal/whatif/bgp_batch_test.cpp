// The batch assessment's cuts against a plain search per failure on random graphs,
// its edge cases, and the BGP decision labels.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>
#include <queue>
#include <random>
#include <set>

#include "internal/base/charge_thread_test_support.h"
#include "internal/paths/paths.h"
#include "internal/store/bgp.h"
#include "internal/store/topology.h"
#include "internal/whatif/batch.h"
#include "internal/whatif/bgp_shift.h"

namespace lantix::whatif {
namespace {

struct L {
  std::string id, a, b, area, state = "up";
};

// Areas hold the devices their links name; `collectors` are marked in every area.
std::unique_ptr<paths::PerAreaData> Graph(const std::vector<std::string>& devices, const std::vector<L>& links,
                                          const std::set<std::string>& collectors = {}) {
  auto m = std::make_unique<paths::PerAreaData>();
  std::map<std::string, store::TopologyGraph> g;
  std::map<std::string, std::set<std::string>> members;
  for (const auto& l : links) {
    store::Link x;
    x.ID = l.id;
    x.SourceDeviceID = l.a;
    x.DestDeviceID = l.b;
    x.CostForward = x.CostReverse = 10;
    x.State = l.state;
    x.AreaID = l.area;
    g[l.area].Links.push_back(x);
    members[l.area].insert(l.a);
    members[l.area].insert(l.b);
  }
  // Devices without links sit in the first area.
  const std::string first = links.empty() ? "A0" : links.front().area;
  for (const auto& d : devices) {
    bool placed = false;
    for (const auto& [a, s] : members) placed |= s.contains(d);
    if (!placed) members[first].insert(d);
  }
  for (auto& [a, s] : members) {
    for (const auto& d : s) {
      store::Device dev;
      dev.ID = d;
      dev.RouterID = "rid-" + d;
      dev.Hostname = "h-" + d;
      dev.IsCollector = collectors.contains(d);
      g[a].Devices.push_back(dev);
    }
    m->graphs[a] = std::make_shared<const store::TopologyGraph>(std::move(g[a]));
    m->areaProtocols[a] = "ospfv2";
    m->areaLabels[a] = a;
  }
  paths::finishModel(*m);
  return m;
}

std::map<std::string, int64_t> Counts(const std::vector<FailureAssessmentRow>& rows) {
  std::map<std::string, int64_t> out;
  for (const auto& r : rows) out[r.EntityID] = r.UnreachableDevices;
  return out;
}

// The cut of each failure by one search per failure.
struct Oracle {
  std::vector<std::string> ids;
  std::map<std::string, std::set<std::string>> adj;
  std::vector<L> links;
  std::set<std::string> collectors;

  std::vector<std::set<std::string>> components(const std::string& skip_node, const std::string& cut_a,
                                                const std::string& cut_b) const {
    std::set<std::string> seen;
    std::vector<std::set<std::string>> out;
    for (const auto& r : ids) {
      if (r == skip_node || seen.contains(r)) continue;
      std::set<std::string> c{r};
      std::queue<std::string> q;
      q.push(r);
      seen.insert(r);
      while (!q.empty()) {
        auto u = q.front();
        q.pop();
        for (const auto& w : adj.at(u)) {
          if (w == skip_node || seen.contains(w)) continue;
          if ((u == cut_a && w == cut_b) || (u == cut_b && w == cut_a)) continue;
          seen.insert(w);
          c.insert(w);
          q.push(w);
        }
      }
      out.push_back(c);
    }
    return out;
  }
  static const std::set<std::string>& largest(const std::vector<std::set<std::string>>& cs) {
    const std::set<std::string>* best = &cs.front();
    for (const auto& c : cs)
      if (c.size() > best->size() || (c.size() == best->size() && *c.begin() < *best->begin())) best = &c;
    return *best;
  }
  int64_t nonCollectors(const std::set<std::string>& s) const {
    int64_t n = 0;
    for (const auto& d : s) n += !collectors.contains(d);
    return n;
  }

  std::map<std::string, int64_t> linkCuts() const {
    std::map<std::pair<std::string, std::string>, std::map<std::string, int>> per_area;
    std::set<std::string> taken;
    std::vector<L> assessed;
    for (const auto& l : links) {
      if (l.state != "up" || l.a == l.b || collectors.contains(l.a) || collectors.contains(l.b)) continue;
      if (!taken.insert(l.id).second) continue;
      assessed.push_back(l);
      ++per_area[std::minmax(l.a, l.b)][l.area];
    }
    std::map<std::string, int64_t> out;
    for (const auto& l : assessed) {
      out[l.id] = 0;
      bool parallel = false;
      for (const auto& [a, n] : per_area.at(std::minmax(l.a, l.b))) parallel |= n >= 2;
      if (parallel) continue;
      auto cs = components("", l.a, l.b);
      const std::set<std::string>* sa = nullptr;
      const std::set<std::string>* sb = nullptr;
      for (const auto& c : cs) {
        if (c.contains(l.a)) sa = &c;
        if (c.contains(l.b)) sb = &c;
      }
      if (sa == sb) continue;
      out[l.id] = nonCollectors(sa->size() < sb->size() ? *sa : *sb);
    }
    return out;
  }

  std::map<std::string, int64_t> nodeCuts() const {
    const auto base_all = components("", "", "");
    const auto B = largest(base_all);
    size_t other_max = 0;
    for (const auto& c : base_all)
      if (c != B) other_max = std::max(other_max, c.size());
    std::map<std::string, int64_t> out;
    for (const auto& d : ids) {
      if (collectors.contains(d)) continue;
      out[d] = 0;
      if (!B.contains(d)) continue;
      size_t piece_max = 0;
      for (const auto& c : components(d, "", ""))
        if (B.contains(*c.begin())) piece_max = std::max(piece_max, c.size());
      if (piece_max < other_max) piece_max = 0;
      out[d] = static_cast<int64_t>(B.size() - 1 - piece_max);
    }
    return out;
  }
};

// Each assessment ends with its request: ended once its helpers start, it assesses
// no item, where a live request's assessment finds every link and router of a chain.
TEST(WhatifBatch, EndsWithItsRequest) {
  std::vector<std::string> ids;
  std::vector<L> links;
  for (int i = 0; i < 48; ++i) ids.push_back(fmt::format("r{:02}", i));
  for (int i = 1; i < 48; ++i) links.push_back(L{fmt::format("l{}", i), ids[i - 1], ids[i], "A0"});
  auto m = Graph(ids, links);
  struct Case {
    const char* name;
    std::function<size_t(const Context&)> run;
  };
  const Case cases[] = {
      {"links", [&](const Context& c) { return assessAllLinks(*m, 4, c).size(); }},
      {"nodes", [&](const Context& c) { return assessAllNodes(*m, 4, c).size(); }},
      {"links ranked", [&](const Context& c) { return assessAllLinksRanked(*m, 4, {}, c).total; }},
      {"nodes ranked", [&](const Context& c) { return assessAllNodesRanked(*m, 4, {}, c).total; }},
  };
  for (const auto& c : cases) {
    EXPECT_GT(c.run(Context::Background()), 0u) << c.name;
    auto [live, end] = Context::WithCancel(Context::Background());
    auto charger = std::make_shared<chargetest::EndsOnFirstHelper>(end);
    const Context ctx = WithThreadCharger(live, charger);
    EXPECT_EQ(c.run(ctx), 0u) << c.name;
    EXPECT_GT(charger->attaches.load(), 0) << c.name;
  }
}

TEST(WhatifBatch, CutsEqualOneSearchPerFailureOnRandomGraphs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const int n = 2 + static_cast<int>(rng() % 24);
    Oracle o;
    for (int i = 0; i < n; ++i) o.ids.push_back(fmt::format("d{:02}", i));
    for (const auto& d : o.ids) o.adj[d];
    // A sparse graph (tree-like, so bridges and separating routers are common), with
    // parallel links in one area or across two, and links that are down.
    const int m = static_cast<int>(rng() % (n + 4));
    int k = 0;
    for (int e = 0; e < m; ++e) {
      const auto& a = o.ids[rng() % n];
      const auto& b = o.ids[rng() % n];
      L l{fmt::format("l{}", ++k), a, b, rng() % 4 == 0 ? "A1" : "A0"};
      if (rng() % 8 == 0) l.state = "down";
      o.links.push_back(l);
      if (rng() % 6 == 0) o.links.push_back(L{fmt::format("l{}", ++k), b, a, rng() % 2 ? "A0" : "A1"});
    }
    for (const auto& l : o.links)
      if (l.state == "up" && l.a != l.b) {
        o.adj[l.a].insert(l.b);
        o.adj[l.b].insert(l.a);
      }
    auto model = Graph(o.ids, o.links);
    ASSERT_EQ(Counts(assessAllLinks(*model, 1)), o.linkCuts()) << "round " << round;
    ASSERT_EQ(Counts(assessAllNodes(*model, 1)), o.nodeCuts()) << "round " << round;
    // Any number of workers gives the same rows in the same order.
    auto j = [](const std::vector<FailureAssessmentRow>& rows) { return nlohmann::ordered_json(rows).dump(); };
    ASSERT_EQ(j(assessAllLinks(*model, 16)), j(assessAllLinks(*model, 1)));
    ASSERT_EQ(j(assessAllNodes(*model, 16)), j(assessAllNodes(*model, 3)));
  }
}

TEST(WhatifBatch, EdgeCases) {
  // a - b doubled in one area; b - c joined in two areas only (one circuit); c - d a
  // plain bridge; c - x to a collector; e - f a bridge of equal sides in a part of its own.
  auto m = Graph({"a", "b", "c", "d", "e", "f", "x"},
                 {{"ab1", "a", "b", "A0"},
                  {"ab2", "a", "b", "A0"},
                  {"bc0", "b", "c", "A0"},
                  {"bc1", "b", "c", "A1"},
                  {"cd", "c", "d", "A0"},
                  {"cd", "c", "d", "A1"},
                  {"cx", "c", "x", "A0"},
                  {"dd", "d", "a", "A0", "down"},
                  {"ef", "e", "f", "A0"}},
                 {"x"});
  auto links = assessAllLinks(*m, 2);
  auto c = Counts(links);
  EXPECT_EQ(c.at("ab1"), 0);  // parallel links never cut anything off
  EXPECT_EQ(c.at("ab2"), 0);
  EXPECT_EQ(c.at("bc0"), 2);  // {a, b} is smaller than {c, d, x}
  EXPECT_EQ(c.at("bc1"), 2);
  EXPECT_EQ(c.at("cd"), 1);   // listed in two areas, assessed once
  EXPECT_FALSE(c.contains("cx"));  // touches a collector
  EXPECT_FALSE(c.contains("dd"));  // down
  EXPECT_EQ(c.at("ef"), 1);
  for (const auto& r : links) {
    if (r.EntityID == "bc0") {
      EXPECT_EQ(r.UnreachableDeviceLabels, (std::vector<std::string>{"h-a", "h-b"}));
      EXPECT_EQ(r.EntityLabel, "h-b <-> h-c");
    }
    // Equal sides: the destination's.
    if (r.EntityID == "ef") {
      EXPECT_EQ(r.UnreachableDeviceLabels, std::vector<std::string>{"h-f"});
    }
  }
  auto nodes = Counts(assessAllNodes(*m, 2));
  EXPECT_FALSE(nodes.contains("x"));
  EXPECT_EQ(nodes.at("c"), 1);  // cuts d off; the collector x is never counted
  EXPECT_EQ(nodes.at("b"), 1);  // a
  EXPECT_EQ(nodes.at("a"), 0);
  EXPECT_EQ(nodes.at("e"), 0);  // outside the largest part
  auto ranked = rankRows(assessAllLinks(*m, 1));
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0].UnreachableDevices, 2);
  EXPECT_EQ(ranked.back().UnreachableDevices, 1);
  EXPECT_TRUE(rankRows(assessAllLinks(*Graph({"a", "b"}, {{"1", "a", "b", "A0"}, {"2", "a", "b", "A0"}}))).empty());
}

// The ranked rows the answer lists, made from the listing form: rankRows, then the
// first records within the bound.
RankedAssessment ListedFromAllRows(const std::vector<FailureAssessmentRow>& all, ListBound bound) {
  RankedAssessment out;
  auto ranked = rankRows(all);
  out.total = ranked.size();
  size_t bytes = 0;
  for (const auto& r : ranked) {
    const std::string text = EncodeAnswerRecord(nlohmann::ordered_json(r));
    if (out.results.size() >= bound.items || bytes + text.size() > bound.bytes) break;
    bytes += text.size();
    out.results.push_back(text);
  }
  out.truncated = out.results.size() < out.total;
  return out;
}

// A chain d0000 - d0001 - ... whose host names run the other way, so that label order
// is not ID order; a spur of two routers off the middle gives rows of equal counts.
std::unique_ptr<paths::PerAreaData> Chain(int n) {
  std::vector<std::string> ids;
  std::vector<L> links;
  for (int i = 0; i < n; ++i) ids.push_back(fmt::format("d{:04}", i));
  for (int i = 0; i + 1 < n; ++i) links.push_back({fmt::format("l{:04}", i), ids[i], ids[i + 1], "A0"});
  links.push_back({"s1", ids[n / 2], "x1", "A0"});
  links.push_back({"s2", "x1", "x2", "A0"});
  ids.push_back("x1");
  ids.push_back("x2");
  auto m = Graph(ids, links);
  // Labels descend as IDs ascend.
  auto g = std::make_shared<store::TopologyGraph>(*m->graphs.at("A0"));
  for (auto& d : g->Devices)
    if (d.ID[0] == 'd') d.Hostname = fmt::format("h-{:04}", n - std::stoi(d.ID.substr(1)));
  m->graphs["A0"] = g;
  paths::finishModel(*m);
  return m;
}

TEST(WhatifBatch, RankedFromCountsListsWhatTheListingFormCuts) {
  auto m = Chain(60);
  const auto all_nodes = assessAllNodes(*m, 1);
  const auto all_links = assessAllLinks(*m, 1);
  const size_t node_rows = rankRows(all_nodes).size(), link_rows = rankRows(all_links).size();
  ASSERT_GT(node_rows, 50u);
  // The byte length of the first three ranked router rows: a bound that cuts inside a row.
  size_t three = 0;
  {
    auto ranked = rankRows(all_nodes);
    for (int i = 0; i < 3; ++i) three += EncodeAnswerRecord(nlohmann::ordered_json(ranked[i])).size();
  }
  struct Case {
    const char* name;
    ListBound bound;
    size_t listed;  // router rows listed
  } cases[] = {
      {"under the bound", {1000, size_t{8} << 20}, node_rows},
      {"at it by count", {node_rows, size_t{8} << 20}, node_rows},
      {"past it by count", {7, size_t{8} << 20}, 7},
      {"past it by bytes", {1000, three + 5}, 3},
      {"at it by bytes", {1000, three}, 3},
      {"nothing listed", {0, size_t{8} << 20}, 0},
  };
  for (const auto& c : cases) {
    for (size_t workers : {size_t{1}, size_t{5}}) {
      SCOPED_TRACE(fmt::format("{}, {} workers", c.name, workers));
      auto nodes = assessAllNodesRanked(*m, workers, c.bound);
      auto want = ListedFromAllRows(all_nodes, c.bound);
      EXPECT_EQ(nodes.results.size(), c.listed);
      EXPECT_EQ(nodes.results, want.results);
      EXPECT_EQ(nodes.total, node_rows);
      EXPECT_EQ(nodes.truncated, c.listed < node_rows);
      auto links = assessAllLinksRanked(*m, workers, c.bound);
      auto want_links = ListedFromAllRows(all_links, c.bound);
      EXPECT_EQ(links.results, want_links.results);
      EXPECT_EQ(links.total, link_rows);
      EXPECT_EQ(links.truncated, want_links.truncated);
    }
  }
  // Rows that are already ranked (the BGP peers') are cut the same way.
  auto again = listRanked(rankRows(all_nodes), {7, size_t{8} << 20});
  EXPECT_EQ(again.results, ListedFromAllRows(all_nodes, {7, size_t{8} << 20}).results);
  EXPECT_TRUE(again.truncated);
}

TEST(WhatifBatch, RankedEqualsListingOnRandomGraphs) {
  std::mt19937 rng(11);
  for (int round = 0; round < 100; ++round) {
    const int n = 2 + static_cast<int>(rng() % 30);
    std::vector<std::string> ids;
    std::vector<L> links;
    for (int i = 0; i < n; ++i) ids.push_back(fmt::format("d{:02}", i));
    for (int e = 0; e < n + 2; ++e)
      links.push_back({fmt::format("l{}", e), ids[rng() % n], ids[rng() % n], rng() % 3 ? "A0" : "A1"});
    auto m = Graph(ids, links);
    const ListBound bound{1 + rng() % 6, 200 + rng() % 600};
    ASSERT_EQ(assessAllNodesRanked(*m, 1 + rng() % 4, bound).results,
              ListedFromAllRows(assessAllNodes(*m, 1), bound).results)
        << "round " << round;
    ASSERT_EQ(assessAllLinksRanked(*m, 1 + rng() % 4, bound).results,
              ListedFromAllRows(assessAllLinks(*m, 1), bound).results)
        << "round " << round;
  }
}

// A router in the middle of a long chain cuts off more routers than a row lists: the
// labels are the smallest 2,000 in text order, not the first 2,000 along the chain.
TEST(WhatifBatch, LabelsOfALongCutAreTheSmallestInTextOrder) {
  const int n = 4400;
  auto m = Chain(n);
  auto ranked = assessAllNodesRanked(*m, 4, {3, size_t{8} << 20});
  ASSERT_EQ(ranked.results.size(), 3u);
  auto top = nlohmann::ordered_json::parse(ranked.results[0]);
  // d2200 carries the spur: without it d0000..d2199 stay, d2201..d4399 and the spur
  // (2,201 routers) are cut off. Their labels h-2199 .. h-0001 and h-x1, h-x2.
  EXPECT_EQ(top["entity_id"], "d2200");
  EXPECT_EQ(top["unreachable_devices"], 2201);
  std::vector<std::string> want;
  for (int i = 1; i <= 2000; ++i) want.push_back(fmt::format("h-{:04}", i));
  EXPECT_EQ(top["unreachable_device_labels"].get<std::vector<std::string>>(), want);
  EXPECT_TRUE(top["unreachable_device_labels_truncated"].get<bool>());
  auto second = nlohmann::ordered_json::parse(ranked.results[1]);
  EXPECT_EQ(second["entity_id"], "d2199");
  EXPECT_EQ(second["unreachable_devices"], 2199);
}

TEST(WhatifBGPShift, DecisionStepLabels) {
  auto base = [] {
    bgppath::BGPCandidate c;
    c.ASPathLen = 2;
    c.OriginAS = 65200;
    c.PeerType = "ebgp";
    c.IGPCost = -1;
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(bgppath::BGPCandidate&, bgppath::BGPCandidate&)> edit;
    const char* want;
  } cases[] = {
      {"same", [](auto&, auto&) {}, "router_id_tiebreak"},
      {"local pref", [](auto&, auto& n) { n.LocalPrefSet = true, n.LocalPref = 200; }, "local_pref"},
      {"local pref 100 equals unset", [](auto&, auto& n) { n.LocalPrefSet = true, n.LocalPref = 100; },
       "router_id_tiebreak"},
      {"path length", [](auto&, auto& n) { n.ASPathLen = 3; }, "as_path_len"},
      {"origin", [](auto&, auto& n) { n.Origin = 2; }, "origin"},
      {"med same origin AS", [](auto&, auto& n) { n.MED = 5; }, "med"},
      {"med other origin AS", [](auto&, auto& n) { n.MED = 5, n.OriginAS = 1; }, "router_id_tiebreak"},
      {"med no origin AS", [](auto& o, auto& n) { o.OriginAS = n.OriginAS = 0, n.MED = 5; }, "router_id_tiebreak"},
      {"peer type", [](auto&, auto& n) { n.PeerType = "ibgp"; }, "peer_type"},
      {"igp cost", [](auto& o, auto& n) { o.IGPCost = 10, n.IGPCost = 20; }, "igp_cost"},
      {"igp cost one unknown", [](auto&, auto& n) { n.IGPCost = 20; }, "igp_cost"},
      {"igp cost equal", [](auto& o, auto& n) { o.IGPCost = n.IGPCost = 20; }, "router_id_tiebreak"},
  };
  for (const auto& c : cases) {
    auto o = base(), n = base();
    c.edit(o, n);
    EXPECT_EQ(decisionStep(o, &n), c.want) << c.name;
  }
  EXPECT_EQ(decisionStep(base(), nullptr), "no_alternative");
}

TEST(WhatifBGPShift, FirstASOfAPathAndCandidates) {
  const std::set<int64_t> lost{65100, 4200000000};
  struct Case {
    const char* path;
    bool want;
  } cases[] = {{"65100 65200", true}, {"65100", true},   {"65200 65100", false}, {"", false},
               {"{65100} 65200", false}, {"4200000000 1", true}, {"65100x 1", false}, {"-65100", false}};
  for (const auto& c : cases) EXPECT_EQ(isASPathFromFailedASN(c.path, lost), c.want) << c.path;

  store::BGPRIBEntry e;
  e.PeerID = "p";
  e.PeerIP = "198.18.0.1";
  e.PeerAS = 65100;
  e.NextHop = "198.18.0.1";
  e.ASPath = "65100 65200";
  e.ASPathLen = 2;
  e.Origin = "";
  e.MED = 7;
  e.PeerType = "ebgp";
  auto c = ribEntryToCandidate(e);
  EXPECT_EQ(c.Origin, 2);
  EXPECT_FALSE(c.LocalPrefSet);
  EXPECT_EQ(c.IGPCost, -1);
  EXPECT_EQ(c.OriginAS, 0u);
  EXPECT_EQ(c.SourcePeerID, "p");
  EXPECT_EQ(c.MED, 7u);
  e.Origin = "egp";
  e.LocalPref = 0;
  e.IGPMetric = 0;
  e.OriginAS = 65200;
  e.PeerRouterID = "198.18.9.9";
  c = ribEntryToCandidate(e);
  EXPECT_EQ(c.Origin, 1);
  EXPECT_TRUE(c.LocalPrefSet);
  EXPECT_EQ(c.LocalPref, 0u);
  EXPECT_EQ(c.IGPCost, 0);
  EXPECT_EQ(c.OriginAS, 65200u);
  EXPECT_EQ(c.PeerRouterID, "198.18.9.9");
}

}  // namespace
}  // namespace lantix::whatif
