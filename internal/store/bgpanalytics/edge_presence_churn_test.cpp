// The in-memory halves of edge presence and churn shapes: bucket spans, the edges a
// path walks, the transition shapes and the event counting of one session.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/store/bgpanalytics/churn.h"
#include "internal/store/bgpanalytics/edge_presence.h"

namespace lantix::store::bgpanalytics {
namespace {

using namespace std::chrono_literals;

// Both the presence and the churn windows start here, and interval times are written as offsets
// from it.
const Time kT0 = *ParseRFC3339("2026-06-01T00:00:00Z");

// The window is four hours long, so n = 4 gives one-hour buckets and n = 3 gives buckets of 80
// minutes.
TEST(EdgePresenceBuckets, Table) {
  struct Case {
    const char* name;
    int n;
    std::chrono::nanoseconds from, to;  // interval, relative to the window start
    bool open;
    std::optional<std::pair<int, int>> want;
  };
  // In the odd split the interval runs from 80 to 160 minutes of 240. The first bucket is 3 * 80 /
  // 240 = 1, and the last nanosecond before 160 minutes still falls in bucket 1, so bucket 2 is
  // untouched.
  const std::vector<Case> cases = {
      {"start to exactly the end of the first hour", 4, 0s, 1h, false, std::pair{0, 0}},
      {"0:59 to 1:01 straddles the boundary", 4, 59min, 61min, false, std::pair{0, 1}},
      {"spanning the whole window", 4, -1h, 5h, false, std::pair{0, 3}},
      {"still open at the end", 4, 2h, 0s, true, std::pair{2, 3}},
      {"ends one nanosecond into bucket 1", 4, 0s, 1h + 1ns, false, std::pair{0, 1}},
      {"ended before the window", 4, -2h, -1h, false, std::nullopt},
      {"ends exactly at the window start", 4, -1h, 0s, false, std::nullopt},
      {"starts at the window end", 4, 4h, 5h, false, std::nullopt},
      {"one bucket", 1, 3h, 3h + 1s, false, std::pair{0, 0}},
      {"odd split, 3 buckets", 3, 80min, 160min, false, std::pair{1, 1}},
  };
  const Time to = kT0 + 4h;
  for (const auto& c : cases) {
    std::optional<Time> vt;
    // For an open row the `to` column is ignored and the interval runs to the end of the window.
    if (!c.open) vt = kT0 + c.to;
    EXPECT_EQ(edgePresenceBuckets(kT0, to, c.n, kT0 + c.from, vt), c.want) << c.name;
  }
  // An empty window has no buckets, even for an interval that is open across it.
  EXPECT_EQ(edgePresenceBuckets(kT0, kT0, 4, kT0 - 1h, std::nullopt), std::nullopt);
  // Years-long windows with the full bucket count do not overflow.
  EXPECT_EQ(edgePresenceBuckets(kT0, kT0 + 24h * 3650, 1000, kT0 + 24h * 3649, std::nullopt),
            (std::pair{999, 999}));
}

using Edges = std::map<std::pair<uint32_t, uint32_t>, std::vector<bool>>;

// Copies the flags into an ordered map with plain pair keys, so that a whole result can be
// compared at once. A surplus edge then fails a test just as a missing one does.
Edges Flatten(const store::ASFlowEdgePresence& m) {
  Edges out;
  for (const auto& [k, v] : m) out[{k.From, k.To}] = v;
  return out;
}

// The self AS is 65000 throughout, and a centre of 0 means the walk starts from it. With a centre
// set, the self AS appears in no edge.
TEST(EdgePresenceEdges, Table) {
  struct Case {
    const char* name;
    std::string path;
    uint32_t origin;
    uint32_t centre;
    std::vector<std::pair<uint32_t, uint32_t>> want;
  };
  // In the row with repeats, 300 lies before the centre and is ignored, the second 100 is skipped
  // as a prepend, and the walk is just 100 to 200. When the centre is the last AS, only an origin
  // different from it can still give an edge.
  const std::vector<Case> cases = {
      {"prepends add no edge", "100 100 200", 200, 0, {{65000, 100}, {100, 200}}},
      {"origin beyond the last AS", "100 200", 300, 0, {{65000, 100}, {100, 200}, {200, 300}}},
      {"unknown origin", "100 200", 0, 0, {{65000, 100}, {100, 200}}},
      {"leading confederation skipped", "(65001 65002) 100 200", 200, 0, {{65000, 100}, {100, 200}}},
      {"set in the middle left out", "100 {7 8} 200", 200, 0, {{65000, 100}, {100, 200}}},
      {"begins with a set", "{100 200} 300", 300, 0, {}},
      {"AS 0 in the sequence", "100 0 200", 200, 0, {}},
      {"AS 0 inside a set", "100 {0} 200", 200, 0, {}},
      {"empty path", "", 0, 0, {}},
      {"centre with repeats", "300 100 100 200", 200, 100, {{100, 200}}},
      {"centre absent", "300 200", 200, 100, {}},
      {"centre last, origin equal", "100 200", 200, 200, {}},
      {"centre last, origin beyond", "100 200", 400, 200, {{200, 400}}},
      {"centre first", "100 300 400", 400, 100, {{100, 300}, {300, 400}}},
  };
  for (const auto& c : cases) {
    store::ASFlowEdgePresence m;
    markEdgePresence(m, c.path, c.origin, 65000, c.centre, 3, 1, 2);
    Edges want;
    // Buckets 1 to 2 of 3 were marked, so each wanted edge has a false first flag.
    for (const auto& e : c.want) want[e] = {false, true, true};
    EXPECT_EQ(Flatten(m), want) << c.name;
  }
  // A second path on the same edge adds its buckets to the same list.
  store::ASFlowEdgePresence m;
  // The first path marks 65000 to 100 in bucket 0 and the second marks it again in bucket 3,
  // giving true, false, false, true. Edge 100 to 200 comes from the second path alone.
  markEdgePresence(m, "100", 100, 65000, 0, 4, 0, 0);
  markEdgePresence(m, "100 200", 200, 65000, 0, 4, 3, 3);
  EXPECT_EQ(Flatten(m), (Edges{{{65000, 100}, {true, false, false, true}}, {{100, 200}, {false, false, false, true}}}));
}

// Prefix is fixed, and path ID and times keep their defaults, because classifyPair reads none of
// them. Tests that depend on them set them afterwards.
churnRow Row(std::string nh, std::string path, int64_t origin, std::optional<int32_t> lp, int32_t med,
             std::string comm, bool best) {
  churnRow r;
  r.prefix = "10.0.0.0/24";
  r.nextHop = std::move(nh);
  r.asPath = std::move(path);
  r.originAS = origin;
  r.localPref = lp;
  r.med = med;
  r.communities = std::move(comm);
  r.isBest = best;
  return r;
}

TEST(ChurnClassifyPair, Table) {
  const churnRow base = Row("192.0.2.1", "100 200", 200, 100, 0, "65000:1||", false);
  struct Case {
    const char* name;
    churnRow later;
    std::string_view want;
  };
  // Each variant starts from a fresh copy of base, so a row differs from it only in what its
  // lambda sets.
  auto with = [&](auto f) {
    churnRow r = base;
    f(r);
    return r;
  };
  // The combined rows show the order of the checks. Next hop with MED is neither a pure next-hop
  // change nor cosmetic, so it ends as an attribute change. MED with the best flag is cosmetic,
  // because the flag only matters when all compared attributes are equal.
  const std::vector<Case> cases = {
      {"best flag only", with([](churnRow& r) { r.isBest = true; }), "selection_flip"},
      {"nothing changed", base, "cosmetic"},
      {"path longer, same origin", with([](churnRow& r) { r.asPath = "100 300 200"; }), "path_hunting"},
      {"path and next hop, same origin", with([](churnRow& r) {
         r.asPath = "100 300 200";
         r.nextHop = "192.0.2.9";
       }),
       "path_hunting"},
      {"origin changed", with([](churnRow& r) {
         r.asPath = "100 300";
         r.originAS = 300;
       }),
       "attribute_change"},
      {"next hop only", with([](churnRow& r) { r.nextHop = "192.0.2.9"; }), "next_hop_only"},
      {"next hop and MED", with([](churnRow& r) {
         r.nextHop = "192.0.2.9";
         r.med = 5;
       }),
       "attribute_change"},
      {"MED only", with([](churnRow& r) { r.med = 5; }), "cosmetic"},
      {"communities only", with([](churnRow& r) { r.communities = "65000:2||"; }), "cosmetic"},
      {"MED and best flag", with([](churnRow& r) {
         r.med = 5;
         r.isBest = true;
       }),
       "cosmetic"},
      {"local preference", with([](churnRow& r) { r.localPref = 200; }), "attribute_change"},
      {"local preference gone", with([](churnRow& r) { r.localPref = std::nullopt; }), "attribute_change"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyPair(base, c.later), c.want) << c.name;
  churnRow a = base, b = base;
  a.localPref = b.localPref = std::nullopt;
  EXPECT_EQ(classifyPair(a, b), "cosmetic") << "two absent local preferences are equal";
}

// The window is one hour, open at its start and closed at its end. Rows starting at -600s were
// there before it, so only their close can count.
TEST(ChurnRows, EventsOfOneSession) {
  const Time from = kT0, to = kT0 + 1h;
  // Builds an interval from offsets in seconds; leaving out the end makes it still open.
  // Everything else is equal between rows except what is passed in, so a pair without a new next
  // hop is cosmetic.
  auto iv = [](std::string prefix, int32_t path_id, std::chrono::seconds f, std::optional<std::chrono::seconds> t,
               std::string origin = "change", std::string nh = "192.0.2.1") {
    churnRow r = Row(std::move(nh), "100 200", 200, 100, 0, "", false);
    r.prefix = std::move(prefix);
    r.pathID = path_id;
    r.validFrom = kT0 + f;
    if (t) r.validTo = kT0 + *t;
    r.recordOrigin = std::move(origin);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<churnRow> rows;
    int announces, withdrawals, nextHop, cosmetic;
  };
  // A close at 600s with a successor at 900s is a gap of exactly 300 s and still one transition;
  // at 901s the same pair splits into two events. With another path ID a gap of 100 s doesn't
  // help, since the two rows are never compared.
  const std::vector<Case> cases = {
      {"announced and withdrawn inside", {iv("p", 0, 600s, 1200s)}, 1, 1, 0, 0},
      {"successor 300 s later is one transition",
       {iv("p", 0, -600s, 600s), iv("p", 0, 900s, std::nullopt, "change", "192.0.2.9")}, 0, 0, 1, 0},
      {"successor 301 s later is a withdrawal and an announcement",
       {iv("p", 0, -600s, 600s), iv("p", 0, 901s, std::nullopt, "change", "192.0.2.9")}, 1, 1, 0, 0},
      {"seed successor: a withdrawal only", {iv("p", 0, -600s, 600s), iv("p", 0, 600s, std::nullopt, "seed")}, 0, 1, 0,
       0},
      {"seed row opening inside is no announcement", {iv("p", 0, 600s, std::nullopt, "seed")}, 0, 0, 0, 0},
      {"earlier interval outside the window: announcement", {iv("p", 0, 60s, std::nullopt)}, 1, 0, 0, 0},
      {"change exactly at the window start counts nothing", {iv("p", 0, 0s, std::nullopt)}, 0, 0, 0, 0},
      {"close exactly at the window end counts", {iv("p", 0, -60s, 3600s)}, 0, 1, 0, 0},
      {"another path ID is another path",
       {iv("p", 0, -600s, 600s), iv("p", 1, 700s, std::nullopt)}, 1, 1, 0, 0},
      {"unchanged successor is cosmetic", {iv("p", 0, -600s, 600s), iv("p", 0, 600s, std::nullopt)}, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    store::BGPChurnShape s;
    classifyChurnRows(c.rows, from, to, s);
    EXPECT_EQ(s.Announces, c.announces) << c.name;
    EXPECT_EQ(s.Withdrawals, c.withdrawals) << c.name;
    EXPECT_EQ(s.NextHopOnly, c.nextHop) << c.name;
    EXPECT_EQ(s.Cosmetic, c.cosmetic) << c.name;
    // The total also covers the shapes that have no column here, so a stray path hunting,
    // selection flip or attribute change would break this sum.
    EXPECT_EQ(s.Total, c.announces + c.withdrawals + c.nextHop + c.cosmetic) << c.name;
  }

  // Eleven prefixes with equal counts: the ten with the smallest text are hot.
  std::vector<churnRow> rows;
  for (int i = 0; i < 11; ++i) rows.push_back(iv(fmt::format("10.0.{}.0/24", i), 0, 60s, 120s));
  rows.push_back(iv("10.9.9.0/24", 0, 60s, 120s));
  rows.push_back(iv("10.9.9.0/24", 0, 200s, 300s));
  store::BGPChurnShape s;
  classifyChurnRows(rows, from, to, s);
  // Twelve prefixes had events. The busiest takes the first place, leaving nine for the eleven
  // that tie.
  ASSERT_EQ(s.HotPrefixes.size(), 10u);
  EXPECT_EQ(s.HotPrefixes[0].Prefix, "10.9.9.0/24");
  EXPECT_EQ(s.HotPrefixes[0].Transitions, 3);  // announced, changed 80 s later, withdrawn
  EXPECT_EQ(s.HotPrefixes[1].Prefix, "10.0.0.0/24");
  EXPECT_EQ(s.HotPrefixes[1].Transitions, 2);
  EXPECT_EQ(s.HotPrefixes[3].Prefix, "10.0.10.0/24");  // text order
  EXPECT_EQ(s.HotPrefixes[9].Prefix, "10.0.7.0/24");
  // 11 * 2 + 3 = 25: prefixes that didn't make the hot list still count in the total.
  EXPECT_EQ(s.Total, 25);
}

}  // namespace
}  // namespace lantix::store::bgpanalytics
