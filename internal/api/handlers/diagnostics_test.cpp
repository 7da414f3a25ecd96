// The diagnostics group: the graph analyses against a brute-force reference on random
// graphs (parallel links in one and in two areas, collectors, down links), the small
// parsers and address arithmetic as tables, and each route on a migrated PostgreSQL
// database with its refusals, empty scopes and seeded findings.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "internal/api/handlers/area_http_test_support.h"
#include "internal/api/handlers/diagnostics_handler.h"

namespace lantix::api::handlers {
namespace {

using namespace std::chrono_literals;

// ---- the analyses without a database ----

store::TopologyGraph Graph(int devices, const std::vector<std::tuple<int, int, std::string, std::string>>& links,
                           const std::set<int>& collectors = {}) {
  // Builds a topology in memory from index-based tuples of source, destination, area and state.
  // collectors holds device indexes, not IDs.
  store::TopologyGraph g;
  for (int i = 0; i < devices; ++i) {
    store::Device d;
    // Zero padding to two digits keeps text order equal to index order for up to 100 devices,
    // which matters where a test expects results in device-ID order. Larger graphs still get
    // unique IDs.
    d.ID = fmt::format("d{:02}", i);
    d.RouterID = fmt::format("10.0.0.{}", i + 1);
    d.IsCollector = collectors.count(i) > 0;
    g.Devices.push_back(d);
  }
  int n = 0;
  for (const auto& [a, b, area, state] : links) {
    store::Link l;
    // Link IDs follow the order of the list, so l00 is the first tuple. Tests that expect the
    // first of several parallel links rely on this.
    l.ID = fmt::format("l{:02}", n++);
    l.SourceDeviceID = fmt::format("d{:02}", a);
    l.DestDeviceID = fmt::format("d{:02}", b);
    l.AreaID = area;
    l.State = state;
    // Equal costs in both directions and on every link make path cost ten times the number of
    // hops.
    l.CostForward = l.CostReverse = 10;
    g.Links.push_back(l);
  }
  return g;
}

// Connected parts of the usable graph (up links between non-collectors; devices with
// no such link are no part), without one device or without every link of one pair.
int Parts(const store::TopologyGraph& g, const std::string& gone, std::pair<std::string, std::string> cut = {}) {
  std::map<std::string, bool> collector;
  // Collector flags are gathered first because the link loop has to judge both ends by ID.
  for (const auto& d : g.Devices) collector[d.ID] = d.IsCollector;
  std::map<std::string, std::set<std::string>> nb;
  for (const auto& l : g.Links) {
    if (l.State != "up" || collector[l.SourceDeviceID] || collector[l.DestDeviceID]) continue;
    // Naming the keys creates empty entries. This must come before the two skips below: a device
    // whose last link is removed then remains as a part of its own. In a chain A - B - C without
    // B, both A and C have lost their links, yet they count as two parts.
    nb[l.SourceDeviceID];
    nb[l.DestDeviceID];
    if (l.SourceDeviceID == gone || l.DestDeviceID == gone) continue;
    // minmax orders both pairs, so the direction of a link does not matter, and every parallel
    // link of the pair is skipped whatever its area. The default cut is two empty IDs and matches
    // no link of these graphs.
    if (std::minmax(l.SourceDeviceID, l.DestDeviceID) == std::minmax(cut.first, cut.second)) continue;
    nb[l.SourceDeviceID].insert(l.DestDeviceID);
    nb[l.DestDeviceID].insert(l.SourceDeviceID);
  }
  // The removed device is still a key in nb, so it is marked as seen to keep it from counting as a
  // part. With gone empty, nothing is affected.
  std::set<std::string> seen{gone};
  int parts = 0;
  // Each device not yet seen starts a new part, and an explicit stack then marks whatever can be
  // reached from it. Both ends of a usable link were made keys above, so nb[u] inserts nothing
  // while nb is being walked.
  for (const auto& [id, _] : nb) {
    if (seen.count(id)) continue;
    ++parts;
    std::vector<std::string> todo{id};
    seen.insert(id);
    while (!todo.empty()) {
      auto u = todo.back();
      todo.pop_back();
      for (const auto& v : nb[u]) {
        // insert reports whether the device is new, so it is pushed at most once and cycles come
        // to an end.
        if (seen.insert(v).second) todo.push_back(v);
      }
    }
  }
  return parts;
}

// Compares findSPOF with a slow but simple method: remove one device or one pair of neighbours,
// count the parts again and see whether the number grew. 300 small graphs keep this affordable.
TEST(FindSPOF, EqualsABruteForceReferenceOnRandomGraphs) {
  // The seed is fixed and the values are taken straight from the generator with %, whose sequence
  // the standard defines. A failing round can therefore be repeated on another machine, which the
  // library distributions do not promise.
  std::mt19937 rng(20261228);
  for (int round = 0; round < 300; ++round) {
    // Names the round in failure messages, which is enough to find the graph again with the fixed
    // seed.
    SCOPED_TRACE(round);
    // Gives 2 to 12 devices, with 0 to 2n link attempts below. That range covers empty and split
    // graphs as well as dense ones.
    const int n = 2 + static_cast<int>(rng() % 11);
    std::vector<std::tuple<int, int, std::string, std::string>> links;
    const int m = static_cast<int>(rng() % (2 * n + 1));
    for (int i = 0; i < m; ++i) {
      const int a = static_cast<int>(rng() % n), b = static_cast<int>(rng() % n);
      // Links from a device to itself are dropped, so a graph may have fewer links than m.
      if (a == b) continue;
      const char* state = rng() % 8 == 0 ? "down" : "up";
      links.emplace_back(a, b, rng() % 3 == 0 ? "area-b" : "area-a", state);
      // A parallel link now and then, in the same area or the other one.
      if (rng() % 5 == 0) links.emplace_back(b, a, rng() % 2 ? "area-a" : "area-b", "up");
    }
    std::set<int> collectors;
    // In about one round of four a single device is a collector, which takes its links out of the
    // usable graph.
    if (rng() % 4 == 0) collectors.insert(static_cast<int>(rng() % n));
    const auto g = Graph(n, links, collectors);
    // The number of parts with nothing removed is the baseline for both comparisons below, because
    // a random graph may already be split.
    const int before = Parts(g, "");
    const SPOFResult got = findSPOF(g);

    std::map<std::string, int> want_points;
    for (const auto& d : g.Devices) {
      if (d.IsCollector) continue;
      const int without = Parts(g, d.ID);
      // Only growth counts. Removing an end device leaves the number as it was, and removing one
      // device of a lone pair leaves the other as the same single part, so neither is a point.
      if (without > before) want_points[d.ID] = without;
    }
    // Both sides are put into maps keyed by ID, so the test does not depend on the order in which
    // findSPOF lists its results.
    std::map<std::string, int> got_points;
    for (const auto& p : got.ArticulationPoints) got_points[p.DeviceID] = p.AffectedComponents;
    EXPECT_EQ(got_points, want_points);

    // A pair is a bridge when losing all its links splits the graph, unless two of its
    // links lie in one area.
    std::map<std::pair<std::string, std::string>, std::map<std::string, int>> per_area;
    // Counts the up links of a pair separately for each area. The key is ordered by minmax, since
    // the parallel links generated above run in the opposite direction.
    for (const auto& l : g.Links) {
      if (l.State == "up") ++per_area[std::minmax(l.SourceDeviceID, l.DestDeviceID)][l.AreaID];
    }
    std::map<std::pair<std::string, std::string>, int> want_bridges;
    for (const auto& [pair, areas] : per_area) {
      bool doubled = false;
      for (const auto& [_, k] : areas) doubled = doubled || k >= 2;
      // Device IDs are "d" plus the index, so "d07" without its first character reads as 7. Pairs
      // with a collector are no part of the usable graph and cannot be bridges.
      if (doubled || collectors.count(std::stoi(pair.first.substr(1))) ||
          collectors.count(std::stoi(pair.second.substr(1))))
        continue;
      // Parts drops the pair's links in both areas at once. A pair joined by one link in each area
      // can therefore still be a bridge.
      const int without = Parts(g, "", pair);
      if (without > before) want_bridges[pair] = without;
    }
    std::map<std::pair<std::string, std::string>, int> got_bridges;
    for (const auto& b : got.Bridges) {
      // The result may name the two ends in either order, so the pair is ordered before it is
      // compared with the reference.
      got_bridges[std::minmax(b.SourceDeviceID, b.TargetDeviceID)] = b.AffectedComponents;
      // The link named is one of that pair's up links.
      bool found = false;
      for (const auto& l : g.Links) {
        found = found || (l.ID == b.LinkID && l.State == "up" &&
                          std::minmax(l.SourceDeviceID, l.DestDeviceID) ==
                              std::minmax(b.SourceDeviceID, b.TargetDeviceID));
      }
      EXPECT_TRUE(found) << b.LinkID;
    }
    EXPECT_EQ(got_bridges, want_bridges);
  }
}

// Fixed graphs whose answers can be worked out by hand, covering what the random test does not pin
// down: which link is named, and graphs of great depth.
TEST(FindSPOF, ChainsPairsAndParallelLinks) {
  // A - B - C and D - E: B splits into three parts; each chain link leaves three.
  auto chain = findSPOF(Graph(5, {{0, 1, "a", "up"}, {1, 2, "a", "up"}, {3, 4, "a", "up"}}));
  // Stops the test here if the size is wrong, because the next lines index into the list.
  ASSERT_EQ(chain.ArticulationPoints.size(), 1u);
  EXPECT_EQ(chain.ArticulationPoints[0].DeviceID, "d01");
  // The figure is the number of parts in the whole graph after the loss, not just those around B:
  // A, C and the separate D - E make three.
  EXPECT_EQ(chain.ArticulationPoints[0].AffectedComponents, 3);
  EXPECT_EQ(chain.Bridges.size(), 3u);
  // Two up links of one area between two devices: redundant, no bridge.
  EXPECT_TRUE(findSPOF(Graph(2, {{0, 1, "a", "up"}, {1, 0, "a", "up"}})).Bridges.empty());
  // The same pair in two areas (two levels over one circuit): one bridge, the first link.
  auto levels = findSPOF(Graph(2, {{0, 1, "l1", "up"}, {0, 1, "l2", "up"}}));
  ASSERT_EQ(levels.Bridges.size(), 1u);
  // Both rows join the same pair, and the row listed first gives its ID to the bridge.
  EXPECT_EQ(levels.Bridges[0].LinkID, "l00");
  EXPECT_EQ(levels.Bridges[0].AffectedComponents, 2);
  // A 100,000-device chain answers (no recursion): every inner device is a point.
  std::vector<std::tuple<int, int, std::string, std::string>> line;
  for (int i = 0; i + 1 < 100000; ++i) line.emplace_back(i, i + 1, "a", "up");
  auto long_chain = findSPOF(Graph(100000, line));
  // 100,000 devices less the two ends, which cut nothing off. Each of the 99,999 links is a
  // bridge, as a line has no second path.
  EXPECT_EQ(long_chain.ArticulationPoints.size(), 99998u);
  EXPECT_EQ(long_chain.Bridges.size(), 99999u);
}

// Checks the tree on shapes with known answers: two equal paths, two equal parallel links and a
// very long line.
TEST(SPFTree, DeepChainsAndEqualCostBranches) {
  // Square d0-d1-d3, d0-d2-d3 at equal costs: d3 once, under d1, ecmp 2.
  auto square = Graph(4, {{0, 1, "a", "up"}, {0, 2, "a", "up"}, {1, 3, "a", "up"}, {2, 3, "a", "up"}});
  int64_t total = 0;
  SPFTreeNode root = buildSPFTree(square, "d00", &total);
  // The total counts devices, root included. d3 is reachable over two paths but is counted once.
  EXPECT_EQ(total, 4);
  ASSERT_EQ(root.Children.size(), 2u);
  EXPECT_EQ(root.Children[0].DeviceID, "d01");  // equal distances in device-ID order
  ASSERT_EQ(root.Children[0].Children.size(), 1u);
  // d3 hangs under d1 because d1 comes before d2 in ID order; the second path shows only in
  // ECMPCount.
  EXPECT_EQ(root.Children[0].Children[0].DeviceID, "d03");
  EXPECT_EQ(root.Children[0].Children[0].ECMPCount, 2);
  // Cost is the distance from the root, 10 + 10, while LinkCost below is the last hop alone.
  EXPECT_EQ(root.Children[0].Children[0].Cost, 20);
  EXPECT_EQ(root.Children[0].Children[0].LinkCost, 10);
  // Two equal parallel links to one neighbour: ecmp 2, the link listed first.
  auto twin = buildSPFTree(Graph(2, {{0, 1, "a", "up"}, {0, 1, "a", "up"}}), "d00", &total);
  ASSERT_EQ(twin.Children.size(), 1u);
  EXPECT_EQ(twin.Children[0].ECMPCount, 2);
  // The twin links tie on cost, so the one listed first names the edge and the other adds to the
  // count.
  EXPECT_EQ(twin.Children[0].LinkID, "l00");
  // 100,000 routers in a line build without recursion.
  std::vector<std::tuple<int, int, std::string, std::string>> line;
  for (int i = 0; i + 1 < 100000; ++i) line.emplace_back(i, i + 1, "a", "up");
  (void)buildSPFTree(Graph(100000, line), "d00", &total);
  // A total equal to the number of devices shows that the walk reached the far end of the line.
  EXPECT_EQ(total, 100000);
}

// Three tables for pure functions. The period table checks parsePeriod and periodEcho side by
// side, since the echo must name the window that was used.
TEST(DiagnosticsText, PeriodsPrefixLengthsAndAddressSpace) {
  struct Period {
    std::string text;
    std::chrono::nanoseconds want;
    std::string echo;
  };
  // Of the day forms only 7d and 30d are accepted, so 1d and 14d fall back to 24h, as do weeks,
  // zero and negative durations. An accepted text is echoed as written: 1h30m stays 1h30m and is
  // not rewritten as 90m.
  for (const auto& c : std::vector<Period>{{"", 24h, "24h"},       {"1d", 24h, "24h"},   {"0s", 24h, "24h"},
                                           {"-5h", 24h, "24h"},    {"abc", 24h, "24h"},  {"2w", 24h, "24h"},
                                           {"14d", 24h, "24h"},    {"7d", 168h, "7d"},   {"30d", 720h, "30d"},
                                           {"90m", 90min, "90m"},  {"1h30m", 90min, "1h30m"}, {"36h", 36h, "36h"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePeriod(c.text), c.want);
    EXPECT_EQ(periodEcho(c.text), c.echo);
  }
  // The expected values round up to the next power of two: 3 addresses need a block of 4, a /30,
  // and 384 need 512, a /23. Counts of 1 or less give /32, and counts of 2^32 or more stop at /0.
  for (const auto& [n, want] : std::vector<std::pair<int64_t, std::string>>{
           {0, "/32"}, {1, "/32"}, {-4, "/32"}, {3, "/30"}, {256, "/24"}, {384, "/23"},
           {int64_t{1} << 31, "/1"}, {int64_t{1} << 32, "/0"}, {int64_t{1} << 40, "/0"}}) {
    EXPECT_EQ(cidrEquivalent(n), want) << n;
  }
  struct Space {
    std::vector<std::string> prefixes;
    int64_t want;
  };
  // Space covered more than once counts once, so a /16 inside a /8 adds nothing to 2^24 =
  // 16777216. IPv6, malformed prefixes and an octet with a leading zero add 0. The default route
  // needs 2^32, which is why the result is 64 bits wide.
  for (const auto& c : std::vector<Space>{{{"10.0.0.0/8", "10.1.0.0/16"}, 16777216},
                                          {{"10.0.0.0/24", "10.0.1.0/24"}, 512},
                                          {{"10.0.0.0/24", "10.0.0.0/24"}, 256},
                                          {{"10.0.0.77/24"}, 256},  // host bits name the same network
                                          {{"2001:db8::/32", "not a prefix", "10.0.0.0/33", "010.0.0.0/8", ""}, 0},
                                          {{"0.0.0.0/0", "10.0.0.0/8"}, int64_t{1} << 32},
                                          {{"198.18.0.1/32", "198.18.0.0/31"}, 2}}) {
    EXPECT_EQ(ipv4UniqueSpace(c.prefixes), c.want) << fmt::format("{}", fmt::join(c.prefixes, " "));
  }
}

// Feeds in one row per neighbour AS together with cards that differ in what is known, then
// compares the added columns. A value of -1 in the output stands for unknown, as distinct from a
// real zero.
TEST(DependencyReport, NeighbourASRowsTakeSeverityAndStabilityColumns) {
  // The address space is the same 512 in each row, so cidr_equiv is /23 throughout, and only the
  // session count and the ratio can move the severity.
  auto row = [](int64_t as, int sessions, double ratio) {
    store::PeerASSummary r;
    r.PeerAS = as;
    r.PeerCount = sessions;
    r.TotalPrefixes = 4;
    r.IPv4Space = 512;
    r.NoAlternativeRatio = ratio;
    return r;
  };
  auto card = [](int64_t as, int flaps, int64_t up, int64_t window, int churn) {
    store::BGPPeerScorecard c;
    c.PeerAS = as;
    c.Flaps = flaps;
    c.UptimeSeconds = up;
    c.WindowSeconds = window;
    c.ChurnOpens = churn;
    return c;
  };
  // Path lifetimes exist for AS 100 alone, which leaves the other rows to show what is reported
  // without them.
  store::BGPPathHalfLifeRow life;
  life.PeerAS = 100;
  life.MedianSeconds = 42.5;
  life.ClosedCount = 3;
  life.OpenCount = 1;
  const std::vector<store::PeerASSummary> rows = {row(100, 1, 0), row(200, 1, 0.5), row(300, 1, 0.75),
                                                  row(400, 2, 1), row(500, 1, 0.9)};
  // 100: two sessions' cards; 200: churn unknown; 300: a card with an empty window;
  // 400: churn 0 of 10; 500: no card at all.
  const std::vector<store::BGPPeerScorecard> cards = {card(100, 2, 3000, 3600, 6), card(100, 1, 3600, 3600, 4),
                                                      card(200, 0, 1800, 3600, -1), card(300, 5, 0, 0, 2),
                                                      card(400, 0, 3600, 3600, 0)};
  auto got = peerASSummaryRows(rows, cards, {life}, true);
  ASSERT_EQ(got.size(), 5u);
  struct Want {
    std::string severity;
    int64_t flaps;
    double uptime, churn, median;
    int64_t closed;
  };
  // AS 100 adds up its two cards: 2 + 1 = 3 flaps and (3000 + 3600) / 7200, about 91.7 percent
  // uptime. AS 300 has a card, but its window is empty, so it reads as unknown just like AS 500
  // with no card, and its 5 flaps are not shown. AS 400 stays yellow at ratio 1 with two sessions,
  // while 300 and 500 are red with one.
  const std::vector<Want> want = {{"green", 3, 6600.0 * 100 / 7200, 10.0 * 100 / 12, 42.5, 3},
                                  {"yellow", 0, 50, -1, 0, 0},
                                  {"red", -1, -1, -1, -1, 0},
                                  {"yellow", 0, 100, 0, 0, 0},
                                  {"red", -1, -1, -1, -1, 0}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(got[i].dump());
    EXPECT_EQ(got[i]["severity"], want[i].severity);
    EXPECT_EQ(got[i]["flaps"], want[i].flaps);
    // The percentages are computed in floating point, so they are compared within a few units of
    // rounding and not bit for bit.
    EXPECT_DOUBLE_EQ(got[i]["uptime_pct"].get<double>(), want[i].uptime);
    EXPECT_DOUBLE_EQ(got[i]["churn_share"].get<double>(), want[i].churn);
    EXPECT_DOUBLE_EQ(got[i]["median_path_life_s"].get<double>(), want[i].median);
    EXPECT_EQ(got[i]["path_life_closed"], want[i].closed);
    EXPECT_EQ(got[i]["cidr_equiv"], "/23");
  }
  // Without full RIB history no path lifetime is known.
  EXPECT_EQ(peerASSummaryRows(rows, cards, {life}, false)[0]["median_path_life_s"], -1.0);
}

// ---- the routes on a database ----

constexpr const char* kNoSuchID = "0b7e2d4a-3c1f-4e5a-9b8c-7d6e5f4a3b2c";

// Adds two helpers to the area fixture, which supplies the store, the handlers and the functions
// that create topology rows.
class DiagnosticsHTTP : public handlertest::AreaHTTPTest {
 protected:
  // Sets the flag in the database only; the caller's Device copy is left unchanged. It returns
  // void because the ASSERT macro leaves a function with a bare return.
  void Collector(const store::Device& d) {
    ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET is_collector = true WHERE id = $1::uuid",
                             store::postgres::Args(d.ID)));
  }
  // Runs a statement that returns one text column and gives back its value, such as the ID of a
  // row just inserted. It uses EXPECT because ASSERT cannot be used in a function that returns a
  // value; after a failure the caller gets an empty string.
  std::string Query(const std::string& sql, const std::vector<std::string>& args = {}) {
    store::postgres::Args a;
    for (const auto& s : args) a.Add(s);
    auto row = store_->QueryRow(bg_, sql, a);
    EXPECT_TRUE(row) << row.error().message();
    std::string out;
    if (row) {
      EXPECT_TRUE(row->Scan(out));
    }
    return out;
  }
  DiagnosticsHandler& D() { return h_->Diagnostics(); }
};

// A scope that exists but holds no areas is an answer, not an error, whereas a request that names
// no scope is refused. The test runs both against each route in the table.
TEST_F(DiagnosticsHTTP, EmptyScopesAnswerZerosAndMissingScopesAreRefused) {
  auto a = Chain("0.0.0.0");
  // This routing domain is created directly because Chain also makes an area, which would leave no
  // empty scope to test.
  const std::string empty_rd = Query(
      "INSERT INTO routing_domain (as_id, name, type) VALUES ($1::uuid, $2, 'global') RETURNING id::text",
      {a.ASID, "empty-" + suffix_});
  const std::string q = "rd_id=" + empty_rd;
  using Fn = void (DiagnosticsHandler::*)(Request&, Response&);
  // Pairs each handler with its complete expected body. Comparing whole documents also catches a
  // field that was added or lost, which checks on single fields would miss.
  const std::vector<std::pair<Fn, std::string>> routes = {
      {&DiagnosticsHandler::GetSPOF,
       R"({"summary":{"total_devices":0,"total_links":0,"articulation_points":0,"bridge_links":0},"articulation_points":[],"bridge_links":[]})"},
      {&DiagnosticsHandler::GetAsymmetricCosts,
       R"({"summary":{"total_links_checked":0,"asymmetric_count":0},"asymmetric_links":[]})"},
      {&DiagnosticsHandler::GetTimerConsistency,
       R"({"mismatches":[],"summary":{"interfaces_checked":0,"mismatches":0}})"},
      {&DiagnosticsHandler::GetBestPractices,
       R"({"findings":[],"summary":{"total":0,"critical":0,"warning":0,"info":0,"devices_checked":0,"areas_checked":0}})"},
      {&DiagnosticsHandler::GetIPConflicts,
       R"({"summary":{"duplicate_router_ids":0,"duplicate_ips":0,"duplicate_prefixes":0,"conflicting_externals":0,"total":0},"duplicate_router_ids":[],"duplicate_ips":[],"duplicate_prefixes":[],"conflicting_externals":[]})"},
      {&DiagnosticsHandler::GetStability,
       R"({"flapping_links":[],"unstable_devices":[],"summary":{"flapping_links":0,"unstable_devices":0,"total_events":0,"period_hours":0}})"},
      {&DiagnosticsHandler::GetChangeSummary,
       R"({"period":{"from":"","to":""},"devices":{"added":0,"removed":0,"changed":0},"links":{"added":0,"removed":0,"state_changes":0,"cost_changes":0},"stubs":{"added":0,"removed":0,"changed":0},"total_events":0,"raw_counts":{}})"},
  };
  for (const auto& [fn, want] : routes) {
    Response r = Get(fn, q);
    EXPECT_EQ(r.Status(), 200) << r.body;
    // Both sides are parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(Body(r), nlohmann::json::parse(want)) << r.body;
    Response missing = Get(fn, "");
    EXPECT_EQ(missing.Status(), 400) << missing.body;
  }
  // This route is tested apart from the table because its from and to depend on the clock. Asking
  // for 7d shows that the empty scope answers with 24h whatever window was requested.
  Response report = Get(&DiagnosticsHandler::GetStabilityReport, q + "&window=7d");
  EXPECT_EQ(Body(report)["window"], "24h");
  EXPECT_EQ(Body(report)["summary"]["area_scores"], nlohmann::json::array());
  // The dependency report with no parameters at all.
  Response dep = Get(&DiagnosticsHandler::GetDependencyReport, "");
  ASSERT_EQ(dep.Status(), 200) << dep.body;
  auto j = Body(dep);
  // The computing time differs from run to run and has to be removed before the whole body can be
  // compared.
  j.erase("computation_time_ms");
  EXPECT_EQ(j, nlohmann::json::parse(R"({"peer_as_summary":[],"critical_pairs":[],"critical_pairs_total":0,
                                         "critical_pairs_truncated":false,"srlg_devices":[],
                                         "bgp_available":false,"full_rib_available":false})"));
}

// Runs the analysis through the route on stored rows, so the filters for collectors and down links
// and the parallel links across areas are exercised together.
TEST_F(DiagnosticsHTTP, SPOFOverStoredAreas) {
  // r1 - r2 - r3 in area 0 and r3 - r4 in two areas (two circuits' worth of rows for
  // one circuit), r2 - r5 down, and a collector on r1.
  auto a0 = Chain("0.0.0.0"), a1 = Chain("0.0.0.1");
  auto r1 = Device("10.91.0.1", "r1"), r2 = Device("10.91.0.2", "r2"), r3 = Device("10.91.0.3", "r3"),
       r4 = Device("10.91.0.4", "r4"), r5 = Device("10.91.0.5", "r5"), col = Device("10.91.0.99", "col");
  for (auto* d : {&r1, &r2, &r3, &r4, &r5, &col}) Member(*d, a0.AreaID, "0.0.0.0");
  // r3 and r4 belong to both areas because the second row for their circuit is stored in the other
  // one.
  Member(r3, a1.AreaID, "0.0.0.1");
  Member(r4, a1.AreaID, "0.0.0.1");
  Collector(col);
  Link(r1, &r2, a0.AreaID, 10, 10);
  Link(r2, &r3, a0.AreaID, 10, 10);
  auto l34 = Link(r3, &r4, a0.AreaID, 10, 10);
  auto l34_level = Link(r3, &r4, a1.AreaID, 10, 10);
  Link(r2, &r5, a0.AreaID, 10, 10, "down");
  Link(col, &r1, a0.AreaID, 10, 10);
  // Both areas are requested; with area 0 alone, only one of the two r3 - r4 rows would be in
  // scope.
  Response r = Get(&DiagnosticsHandler::GetSPOF, "area_ids=" + a0.AreaID + "," + a1.AreaID);
  ASSERT_EQ(r.Status(), 200) << r.body;
  auto j = Body(r);
  // Six devices are stored and the collector is left out. r5 still counts as a device although its
  // only link is down.
  EXPECT_EQ(j["summary"]["total_devices"], 5);
  EXPECT_EQ(j["summary"]["total_links"], 4);  // both r3-r4 rows count; the down and collector links do not
  std::set<std::string> points;
  for (const auto& p : j["articulation_points"]) {
    points.insert(p["hostname"].get<std::string>());
    // Losing r2 leaves r1 and r3 - r4; losing r3 leaves r1 - r2 and r4. r5 has no up link and so
    // is not a part in either case.
    EXPECT_EQ(p["affected_components"], 2);
  }
  EXPECT_EQ(points, (std::set<std::string>{"r2", "r3"}));
  // The bridges are r1 - r2, r2 - r3 and r3 - r4. The last has two rows, but they lie in different
  // areas and so do not count as redundant.
  ASSERT_EQ(j["bridge_links"].size(), 3u);
  bool r3_r4 = false;
  for (const auto& b : j["bridge_links"]) {
    if (b["target_hostname"] == "r4" || b["source_hostname"] == "r4") {
      r3_r4 = true;
      // The first of the pair's links in the store's order, whichever area it is in.
      EXPECT_TRUE(b["link_id"] == l34.ID || b["link_id"] == l34_level.ID) << b;
    }
  }
  EXPECT_TRUE(r3_r4) << r.body;
}

// Seeds one set of events and reads it through the three stability routes, so the differences in
// their limits and merging show on the same data.
TEST_F(DiagnosticsHTTP, StabilityGradesMergesPairsAndScoresAreas) {
  auto a = Chain("0.0.0.1"), b = Chain("0.0.0.1", "isis", "isisrd");
  const std::string l1 = "1d7c6a2e-0000-4000-8000-000000000001", l2 = "1d7c6a2e-0000-4000-8000-000000000002",
                    l3 = "1d7c6a2e-0000-4000-8000-000000000003";
  // The events are dated one hour back, inside both the 90m period and the 24h default used below.
  // Empty entity and router arguments are stored as NULL, since an empty string cannot be cast to
  // a uuid.
  auto event = [&](const std::string& area, const std::string& type, const std::string& entity,
                   const std::string& router, const std::string& detail) {
    ASSERT_TRUE(store_->Exec(bg_,
                             "INSERT INTO topology_event (event_time, area_id, event_type, entity_type, entity_id, "
                             "router_id, detail) VALUES (now() - interval '1 hour', $1::uuid, $2, 'link', "
                             "NULLIF($3, '')::uuid, NULLIF($4, ''), $5::jsonb)",
                             store::postgres::Args(area, type, entity, router, detail)));
  };
  // The same two routers in opposite order, to show that the report treats both directions as one
  // pair.
  const std::string ab = R"({"router_a":"10.0.0.1","router_b":"10.0.0.2"})";
  const std::string ba = R"({"router_a":"10.0.0.2","router_b":"10.0.0.1"})";
  // The counts are chosen around the limits: 9 grades as high, 5 passes the limit but belongs to
  // the same pair, and 3 falls below it. That makes 17 link events in the first area and, with 10
  // device events in the second, 27 in all.
  for (int i = 0; i < 9; ++i) event(a.AreaID, "link_state_changed", l1, "", ab);
  for (int i = 0; i < 5; ++i) event(a.AreaID, "link_state_changed", l2, "", ba);
  for (int i = 0; i < 3; ++i) event(a.AreaID, "link_state_changed", l3, "", ab);
  for (int i = 0; i < 10; ++i) event(b.AreaID, "device_added", "", "10.0.0.9", "{}");
  const std::string scope = "area_ids=" + a.AreaID + "," + b.AreaID;

  Response diag = Get(&DiagnosticsHandler::GetStability, scope + "&period=90m");
  ASSERT_EQ(diag.Status(), 200) << diag.body;
  EXPECT_EQ(Body(diag)["flapping_links"].size(), 3u);  // 3 changes are listed here
  // 90 minutes are cut down to one whole hour.
  EXPECT_EQ(Body(diag)["summary"]["period_hours"], 1);
  EXPECT_EQ(Body(diag)["summary"]["total_events"], 27);

  Response rep = Get(&DiagnosticsHandler::GetStabilityReport, scope + "&window=14d");
  ASSERT_EQ(rep.Status(), 200) << rep.body;
  auto j = Body(rep);
  EXPECT_EQ(j["window"], "24h");  // not understood: the window used
  // One row remains of three links: l3 is below four changes, and l2 shares its pair with l1. The
  // row shows 9, the larger count, and not 9 + 5 = 14.
  ASSERT_EQ(j["flapping_links"].size(), 1u) << rep.body;
  EXPECT_EQ(j["flapping_links"][0]["link_id"], l1);
  EXPECT_EQ(j["flapping_links"][0]["state_changes"], 9);
  EXPECT_EQ(j["flapping_links"][0]["severity"], "high");
  ASSERT_EQ(j["unstable_routers"].size(), 1u);
  // Ten events lie between the limits of 6 and 12. All ten are device_added, so they also make up
  // the adjacency resets.
  EXPECT_EQ(j["unstable_routers"][0]["severity"], "warning");
  EXPECT_EQ(j["unstable_routers"][0]["adjacency_resets"], 10);
  // One label in two protocols names the protocol; 17 flaps + 17 events over a day
  // score 100 - (85 + 17) = 0, 10 events give 90.
  ASSERT_EQ(j["summary"]["area_scores"].size(), 2u);
  // The scores follow the order of area_ids in the request, so the OSPF area comes first.
  EXPECT_EQ(j["summary"]["area_scores"][0]["area_label"], "0.0.0.1 (ospfv2)");
  EXPECT_EQ(j["summary"]["area_scores"][0]["score"], 0);
  EXPECT_EQ(j["summary"]["area_scores"][1]["area_label"], "0.0.0.1 (isis)");
  EXPECT_EQ(j["summary"]["area_scores"][1]["score"], 90);
  EXPECT_EQ(Body(Get(&DiagnosticsHandler::GetStabilityReport, scope + "&window=7d"))["window"], "7d");

  // No period is given, so the default of 24h applies and takes in the seeded events.
  Response changes = Get(&DiagnosticsHandler::GetChangeSummary, scope);
  ASSERT_EQ(changes.Status(), 200) << changes.body;
  EXPECT_EQ(Body(changes)["links"]["state_changes"], 17);
  EXPECT_EQ(Body(changes)["devices"]["added"], 10);
  EXPECT_EQ(Body(changes)["total_events"], 27);
}

// Checks the refusals with their messages, then one tree whose cheapest path is not the direct
// link.
TEST_F(DiagnosticsHTTP, SPFTreeRefusalsAndPastTimes) {
  auto a = Chain("0.0.0.0"), e = Chain("1", "eigrp", "eigrp");
  auto r1 = Device("10.92.0.1", "r1"), r2 = Device("10.92.0.2", "r2"), r3 = Device("10.92.0.3", "r3");
  for (auto* d : {&r1, &r2, &r3}) Member(*d, a.AreaID, "0.0.0.0");
  auto l12 = Link(r1, &r2, a.AreaID, 10, 10);
  Link(r2, &r3, a.AreaID, 5, 5);
  Link(r1, &r3, a.AreaID, 16777215, 16777215);  // never used
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  // An empty message means that only the status is checked. The request for 2001 is a well-formed
  // time, but the root was not yet in the topology, so it gives the same 404 as an unknown device.
  for (const auto& c : std::vector<Case>{
           {"area_id=" + a.AreaID, 400, "root query parameter is required"},
           {"root=" + r1.ID, 400, "area_id query parameter is required"},
           {"root=" + r1.ID + "&area_id=" + a.AreaID + "&at=yesterday", 400, ""},
           {"root=" + r1.ID + "&area_id=" + e.AreaID, 400, ""},
           {std::string("root=") + kNoSuchID + "&area_id=" + a.AreaID, 404, "root device not found in the specified area"},
           {"root=" + r1.ID + "&area_id=" + a.AreaID + "&at=2001-01-01T00:00:00Z", 404,
            "root device not found in the specified area"},
       }) {
    SCOPED_TRACE(c.query);
    Response r = Get(&DiagnosticsHandler::GetSPFTree, c.query);
    EXPECT_EQ(r.Status(), c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message);
    }
  }
  // The exact wording is left open; the refusal only has to name the protocol.
  EXPECT_NE(Message(Get(&DiagnosticsHandler::GetSPFTree, "root=" + r1.ID + "&area_id=" + e.AreaID)).find("EIGRP"),
            std::string::npos);
  Response r = Get(&DiagnosticsHandler::GetSPFTree, "root=" + r1.ID + "&area_id=" + a.AreaID);
  ASSERT_EQ(r.Status(), 200) << r.body;
  auto j = Body(r);
  EXPECT_EQ(j["total_nodes"], 3);
  EXPECT_EQ(j["area_label"], "0.0.0.0");
  // The root was not reached over a link, so the field is absent and not empty.
  EXPECT_FALSE(j["root"].contains("link_id"));
  // r3 also has a direct link to the root, yet it hangs under r2, which leaves r2 as the only
  // child.
  ASSERT_EQ(j["root"]["children"].size(), 1u);
  EXPECT_EQ(j["root"]["children"][0]["link_id"], l12.ID);
  EXPECT_EQ(j["root"]["children"][0]["children"][0]["hostname"], "r3");
  // The distance from the root is 10 + 5 = 15, and link_cost is the last hop, 5.
  EXPECT_EQ(j["root"]["children"][0]["children"][0]["cost"], 15);
  EXPECT_EQ(j["root"]["children"][0]["children"][0]["link_cost"], 5);
}

// The order of the checks is part of what is tested: several requests have more than one thing
// wrong with them, and the message shows which check comes first.
TEST_F(DiagnosticsHTTP, LocalRepairChecksInOrderThenRepairsAnISISRing) {
  auto isis = Chain("49.0001", "isis", "isisrd");
  auto ospf = Chain("0.0.0.0");
  std::vector<store::Device> r;
  for (int i = 1; i <= 4; ++i) {
    auto d = Device(fmt::format("10.93.0.{}", i), fmt::format("r{}", i));
    Member(d, isis.AreaID, "49.0001");
    r.push_back(d);
  }
  // Ring r1-r2-r3-r4-r1.
  std::vector<store::Link> links;
  // The modulo closes the ring, so the fourth link runs from r4 back to r1. links[0] is r1 - r2,
  // the link that fails below.
  for (int i = 0; i < 4; ++i) links.push_back(Link(r[i], &r[(i + 1) % 4], isis.AreaID, 10, 10));
  // A valid area, source and destination but no failed element. On its own it is refused, and the
  // cases append what they need.
  const std::string base = "area_id=" + isis.AreaID + "&source=" + r[0].ID + "&destination=" + r[1].ID;
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  const std::string upper = r[0].ID;
  std::string upper_id = upper;
  // The cast to unsigned char is required because toupper is undefined for negative char values.
  for (auto& ch : upper_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The first case has a bad area as well, yet the refusal is about at, so that check runs
  // earlier. An mtid that is present but empty is refused, while the request further down with
  // mtid=0 succeeds. The upper-case ID shows that a source UUID must be in lower case.
  for (const auto& c : std::vector<Case>{
           {"at=2020-01-01T00:00:00Z&area_id=x", 400, "local repair analysis currently requires live topology"},
           {base + "&failed_link_id=" + links[0].ID + "&mtid=", 400, "repair analysis supports only MTID 0 and algorithm 0"},
           {base + "&failed_link_id=" + links[0].ID + "&algorithm=1", 400, "repair analysis supports only MTID 0 and algorithm 0"},
           {"source=x", 400, "area_id must be a UUID"},
           {"area_id=" + isis.AreaID + "&source=" + upper_id, 400, "source must be a UUID"},
           {"area_id=" + isis.AreaID + "&source=" + r[0].ID, 400, "destination must be a UUID"},
           {base, 400, "exactly one failed_link_id or failed_node_id UUID is required"},
           {base + "&failed_link_id=" + links[0].ID + "&failed_node_id=" + r[1].ID, 400,
            "exactly one failed_link_id or failed_node_id UUID is required"},
           {"area_id=" + ospf.AreaID + "&source=" + r[0].ID + "&destination=" + r[1].ID + "&failed_link_id=" +
                links[0].ID,
            400, "local repair analysis requires a single IS-IS area"},
           {"area_id=" + isis.AreaID + "&source=" + kNoSuchID + "&destination=" + r[1].ID + "&failed_link_id=" +
                links[0].ID,
            404, "source not found in area"},
           {"area_id=" + isis.AreaID + "&source=" + r[0].ID + "&destination=" + r[0].ID + "&failed_link_id=" +
                links[0].ID,
            400, "distinct source and destination required"},
       }) {
    SCOPED_TRACE(c.query);
    Response res = Get(&DiagnosticsHandler::GetLocalRepair, c.query);
    EXPECT_EQ(res.Status(), c.status) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  // r1 -> r2 over the failed r1-r2 link goes the long way round, cost 30.
  Response ok = Get(&DiagnosticsHandler::GetLocalRepair, base + "&failed_link_id=" + links[0].ID + "&mtid=0");
  ASSERT_EQ(ok.Status(), 200) << ok.body;
  auto j = Body(ok);
  EXPECT_EQ(j["installed_protection"], "not_observed");
  EXPECT_EQ(j["repair"]["status"], "computed");
  // The long way is r1 - r4 - r3 - r2, three hops at cost 10 each.
  EXPECT_EQ(j["repair"]["cost"], 30);
  EXPECT_EQ(j["repair"]["nodes"], (nlohmann::json{r[0].ID, r[3].ID, r[2].ID, r[1].ID}));
  EXPECT_EQ(j["devices"].size(), 4u);
  // The destination itself failing is a status, not a refusal.
  Response dead = Get(&DiagnosticsHandler::GetLocalRepair, base + "&failed_node_id=" + r[1].ID);
  ASSERT_EQ(dead.Status(), 200) << dead.body;
  // The source has nothing left to reach when the destination is the failed node, so the reply is
  // still 200 and the status field carries the result.
  EXPECT_EQ(Body(dead)["repair"]["status"], "destination_failed");
}

// A ring of six is the smallest ring that two link failures can split into halves of three, which
// makes the expected pairs easy to count.
TEST_F(DiagnosticsHTTP, DependencyReportAndImpactOnARingOfSix) {
  auto a = Chain("0.0.0.0");
  std::vector<store::Device> r;
  for (int i = 0; i < 6; ++i) {
    auto d = Device(fmt::format("10.94.0.{}", i + 1), std::string(1, static_cast<char>('A' + i)));
    Member(d, a.AreaID, "0.0.0.0");
    r.push_back(d);
  }
  std::vector<store::Link> ring;
  // Link i joins device i to the next and the modulo joins F to A, so ring[0] is A - B and ring[2]
  // is C - D.
  for (int i = 0; i < 6; ++i) ring.push_back(Link(r[i], &r[(i + 1) % 6], a.AreaID, 10, 10));
  // A collector hangs off A; B and C carry stubs (one /24 twice, in two areas' worth).
  auto col = Device("10.94.0.99", "col");
  Member(col, a.AreaID, "0.0.0.0");
  Collector(col);
  Link(col, &r[0], a.AreaID, 10, 10);
  // One /24 on each of B and C, the two devices that the link-pair scenario cuts off, so the lost
  // address space is known in advance.
  for (const auto& [dev, net] : std::vector<std::pair<int, std::string>>{{1, "198.18.1.0/24"}, {2, "198.18.2.0/24"}}) {
    store::StubNetwork s;
    s.DeviceID = r[dev].ID;
    s.AreaID = a.AreaID;
    s.Network = net;
    s.Cost = 1;
    ASSERT_TRUE(store_->UpsertStubNetwork(bg_, s));
  }

  // 0 and 169 lie just outside the range, and the other two are not whole numbers. The same
  // message is expected for all four.
  for (const auto& w : {"0", "169", "abc", "1.5"}) {
    Response bad = Get(&DiagnosticsHandler::GetDependencyReport, std::string("window=") + w);
    EXPECT_EQ(bad.Status(), 400) << w;
    EXPECT_EQ(Message(bad), "window must be 1..168 hours");
  }
  Response rep = Get(&DiagnosticsHandler::GetDependencyReport, "area_id=" + a.AreaID + "&window=168");
  ASSERT_EQ(rep.Status(), 200) << rep.body;
  auto j = Body(rep);
  // In a ring of six, pairs with 3 or more devices on the small side: opposite links.
  EXPECT_EQ(j["critical_pairs"].size(), 3u) << rep.body;
  // Losing links i and i + 3 splits the ring three to three, and there are three such pairs. The
  // collector on A must not count as a device: a side of two that holds A would otherwise reach
  // three and add more pairs.
  for (const auto& p : j["critical_pairs"]) EXPECT_EQ(p["small_side"], 3);
  EXPECT_EQ(j["critical_pairs_total"], 3);
  EXPECT_EQ(j["critical_pairs_truncated"], false);
  EXPECT_EQ(j["srlg_devices"], nlohmann::json::array());  // no SRLGs, no cut vertex
  // The request names only the area, so the AS has to be looked up from it.
  EXPECT_EQ(j["as_id"], a.ASID);  // found from the area
  EXPECT_TRUE(j.contains("window_from"));

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Each body is expected to fail at one named check. The peer_as case without an AS gives a plain
  // number, and the next one supplies the AS but writes "AS64500", so the two refusals are tested
  // separately.
  for (const auto& c : std::vector<Case>{
           {"not json", 400, "invalid JSON body"},
           {R"({"scenario_type":"planet","scenario_id":"x"})", 400,
            "invalid scenario_type: must be peer_as, srlg, device, or critical_pair"},
           {R"({"scenario_type":"device"})", 400, "scenario_id is required"},
           {R"({"scenario_type":"peer_as","scenario_id":"64500"})", 400,
            "as_id is required for peer_as scenario (or provide area_ids)"},
           {R"({"scenario_type":"peer_as","scenario_id":"AS64500","as_id":")" + a.ASID + R"("})", 400,
            "scenario_id must be a valid AS number for peer_as scenario"},
           {R"({"scenario_type":"srlg","scenario_id":"x"})", 400, "pi_id or area_ids is required for srlg scenario"},
           {R"({"scenario_type":"critical_pair","scenario_id":"ab","area_ids":[")" + a.AreaID + R"("]})", 400,
            "critical_pair scenario_id must be 'linkA_id,linkB_id'"},
       }) {
    SCOPED_TRACE(c.body);
    Response res = Post(&DiagnosticsHandler::PostDependencyImpact, c.body);
    EXPECT_EQ(res.Status(), c.status) << res.body;
    EXPECT_EQ(Message(res), c.message);
  }
  // A-B and C-D fail: B and C are cut off with their stubs; the collector is not.
  Response cut = Post(&DiagnosticsHandler::PostDependencyImpact,
                      R"({"scenario_type":"critical_pair","scenario_id":")" + ring[0].ID + "," + ring[2].ID +
                          R"(","area_ids":[")" + a.AreaID + R"("]})");
  ASSERT_EQ(cut.Status(), 200) << cut.body;
  auto c = Body(cut);
  // Without A - B and C - D, the devices B and C can reach only each other, while D, E, F and A
  // stay joined.
  ASSERT_EQ(c["isolated_devices"].size(), 2u) << cut.body;
  std::set<std::string> names;
  for (const auto& d : c["isolated_devices"]) names.insert(d["hostname"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"B", "C"}));
  // Two separate /24 networks hold 256 + 256 = 512 addresses, the size of a /23.
  EXPECT_EQ(c["prefix_impact"]["total_ipv4_space"], 512);
  EXPECT_EQ(c["prefix_impact"]["cidr_equiv"], "/23");
  // Losing A cuts nothing off, not even the collector hanging off it.
  Response dev = Post(&DiagnosticsHandler::PostDependencyImpact,
                      R"({"scenario_type":"device","scenario_id":")" + r[0].ID + R"(","area_ids":[")" + a.AreaID +
                          R"("]})");
  ASSERT_EQ(dev.Status(), 200) << dev.body;
  // Without A the other five still form the line B to F. The field is left out altogether when
  // nothing is isolated.
  EXPECT_FALSE(Body(dev).contains("isolated_devices")) << dev.body;
  // A protocol instance without areas: only the echo and the time.
  const std::string empty_pi = Query(
      "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
      "VALUES ($1::uuid, 'ospfv2', '77', 'ipv4') RETURNING id::text",
      {a.RoutingDomainID});
  Response none = Post(&DiagnosticsHandler::PostDependencyImpact,
                       R"({"scenario_type":"device","scenario_id":"x","pi_id":")" + empty_pi + R"("})");
  ASSERT_EQ(none.Status(), 200) << none.body;
  // The scenario names a device that does not exist, yet it is not refused: with no areas to
  // analyse the reply merely repeats the request. The computing time varies and is removed before
  // the comparison.
  auto n = Body(none);
  n.erase("computation_time_ms");
  EXPECT_EQ(n, nlohmann::json::parse(R"({"scenario_type":"device","scenario_id":"x"})"));
}

}  // namespace
}  // namespace lantix::api::handlers
