// The AS-flow graph and the shared query pieces on a real PostgreSQL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/store/postgres/bgp_analytics_test_support.h"
#include "internal/store/postgres/bgp_analytics_internal.h"

namespace lantix::store::postgres::testing {
namespace {

using analytics::Conds;

// Needs no database: it compares the built condition texts, the argument count and the returned
// placeholder number.
TEST(AnalyticsConds, BestPathScopeAddsOneConditionPerField) {
  struct Case {
    const char* name;
    store::BGPHistoryFilter f;
    std::vector<std::string> want;
    // Size of Args after the call, including the three values put in before it.
    size_t args;
  };
  // The window test refers to $3 before $2: a row counts when it starts no later than the window's
  // end and is still open after its start.
  const std::string tail1 = "h.valid_from <= $3", tail2 = "(h.valid_to IS NULL OR h.valid_to > $2)";
  // Conditions are compared as an ordered list, so a reordering in the builder fails here even if
  // the SQL would mean the same. In "all in order" the domain, prefix and device add one argument
  // each (3 + 3 = 6), while the family is written into the text and adds none. An unset Match
  // gives the equality test.
  const std::vector<Case> cases = {
      {"as only", {.ASID = "a"}, {"h.as_id = $1", tail1, tail2}, 3},
      {"domain", {.ASID = "a", .RoutingDomainID = "d"}, {"h.as_id = $1", "h.routing_domain_id = $4", tail1, tail2}, 4},
      {"exact prefix", {.ASID = "a", .Prefix = "10.0.0.0/8", .Match = "exact"},
       {"h.as_id = $1", "h.prefix = $4::cidr", tail1, tail2}, 4},
      {"covering", {.ASID = "a", .Prefix = "10.1.2.3", .Match = "covering"},
       {"h.as_id = $1", "h.prefix >>= $4::inet", tail1, tail2}, 4},
      {"all in order",
       {.ASID = "a", .RoutingDomainID = "d", .Prefix = "10.0.0.0/8", .DeviceID = "x", .AddressFamily = "ipv6"},
       {"h.as_id = $1", "h.routing_domain_id = $4", "h.prefix = $5::cidr", "h.device_id = $6",
        "family(h.prefix) = 6", tail1, tail2},
       6},
      {"wrong-case family ignored", {.ASID = "a", .AddressFamily = "IPv4"}, {"h.as_id = $1", tail1, tail2}, 3},
      {"vpnv4 ignored", {.ASID = "a", .AddressFamily = "vpnv4"}, {"h.as_id = $1", tail1, tail2}, 3},
  };
  for (const auto& c : cases) {
    // Stands for the caller's part: the AS and the two window ends occupy $1 to $3, which is why
    // the call below starts numbering at 4.
    Args args(std::string("a"), std::string("t0"), std::string("t1"));
    Conds conds;
    const int next = analytics::bgpHistBestPathConds(conds, args, 4, c.f);
    EXPECT_EQ(conds, c.want) << c.name;
    EXPECT_EQ(args.size(), c.args) << c.name;
    // The returned number must be the first free placeholder, one past the arguments held. If the
    // two drift apart, whatever the caller adds next binds to the wrong value.
    EXPECT_EQ(static_cast<size_t>(next), c.args + 1) << c.name;
  }
  // The AS-flow variant adds no AS or time condition. With two arguments already present the
  // device becomes $3, the family takes no number, and 4 is returned.
  Conds rib;
  Args args(std::string("a"), std::string("t"));
  EXPECT_EQ(analytics::asFlowScopeConds(rib, args, 3, {.ASID = "a", .DeviceID = "x", .AddressFamily = "ipv4"}), 4);
  EXPECT_EQ(rib, (Conds{"h.device_id = $3", "family(h.prefix) = 4"}));
}

class ASFlowStoreTest : public AnalyticsTest {};

// Runs the generated SQL over literal prefixes, so the interval arithmetic is checked by
// PostgreSQL itself and no stored routes are involved.
TEST_F(ASFlowStoreTest, AddressSpaceUnionTable) {
  struct Case {
    std::vector<std::string> prefixes;
    int64_t space, count, blocks;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.0/16", "10.0.1.0/24", "10.1.0.0/16"}, 131072, 3, 1},
      {{"10.0.0.0/24", "10.0.2.0/24"}, 512, 2, 2},
      {{"10.0.0.0/24", "10.0.1.0/24"}, 512, 2, 1},  // adjacent: one run
      {{"10.0.0.0/8", "10.200.0.0/16", "11.0.0.0/32"}, 16777217, 3, 1},  // 11.0.0.0 starts where 10/8 ends
      {{"10.0.0.0/8", "10.200.0.0/16", "11.0.0.1/32"}, 16777217, 3, 2},
      {{"10.0.0.0/24", "2001:db8::/32"}, 256, 1, 1},  // IPv6 does not count
  };
  for (const auto& c : cases) {
    std::string values;
    Args args;
    for (const auto& p : c.prefixes) {
      if (!values.empty()) values += ", ";
      // The placeholder number is taken before the prefix is added, so size() + 1 is the position
      // that prefix will get. The key is 1 in every row, which puts all prefixes of a case in one
      // group.
      values += fmt::format("(1, ${}::cidr)", args.size() + 1);
      args.Add(p);
    }
    auto rows = store_->Query(
        bg,
        analytics::addressSpaceUnionSQL(fmt::format("SELECT * FROM (VALUES {}) AS v(origin_as, prefix)", values),
                                        "origin_as"),
        args);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    int64_t key = 0, space = 0, count = 0, blocks = 0;
    // The targets follow the column order of the generated SELECT: key, address space, prefix
    // count, blocks.
    ASSERT_TRUE((*rows)[0].Scan(key, space, count, blocks));
    EXPECT_EQ(space, c.space) << c.prefixes[0];
    EXPECT_EQ(count, c.count) << c.prefixes[0];
    EXPECT_EQ(blocks, c.blocks) << c.prefixes[0];
  }
}

TEST_F(ASFlowStoreTest, MoversBetweenTwoInstants) {
  auto s = MakeScope();
  // The change at 10:30 lies between the compared instants 10:00 (t1) and 11:00 (t2). A row closed
  // at mid is therefore seen only at t1, and one opened at mid only at t2.
  const Time t0 = At("2026-06-01T09:00:00Z"), mid = At("2026-06-01T10:30:00Z");
  const Time t1 = At("2026-06-01T10:00:00Z"), t2 = At("2026-06-01T11:00:00Z");
  // Writes the two sides of one prefix on one device. Leaving out the first side makes an
  // announcement, leaving out the second a withdrawal. An empty device name leaves the choice of
  // device to AddBest.
  auto lane = [&](const std::string& prefix, std::optional<std::string> before, std::optional<std::string> after,
                  const std::string& dev = "") {
    if (before)
      AddBest(s, {.prefix = prefix, .as_path = *before, .origin_as = 300, .from = t0,
                  .to = mid, .device = dev});
    if (after) AddBest(s, {.prefix = prefix, .as_path = *after, .origin_as = 300, .from = mid, .device = dev});
  };
  AddBest(s, {.prefix = "10.1.0.0/24", .as_path = "100 300", .origin_as = 300, .from = t0});  // unchanged
  lane("10.2.0.0/24", "100 300", "200 300");
  lane("10.2.0.0/24", "100 300", "200 300", s.device2);  // the same prefix on another device: a lane of its own
  lane("9.0.0.0/8", "100 300", "200 300");
  lane("10.3.0.0/24", "100 300", "100 100 300");      // a prepend behind the same first AS
  lane("10.4.0.0/24", std::nullopt, "200 400");
  lane("10.5.0.0/24", "100 300", std::nullopt);
  lane("10.6.0.0/24", "100 300", "(65001) 100 300");  // a confederation segment first: first AS 0

  auto m = store_->ListBGPASFlowMovers(bg, {.ASID = s.as_id}, t1, t2, 0);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->Truncated);
  // Totals count lanes, not groups: the eight lanes above split into 1 + 1 + 1 + 4 + 1. The four
  // upstream changes are three from 100 to 200 and one from 100 to 0.
  EXPECT_EQ(m->Totals, (std::map<std::string, int>{
                           {"announce", 1}, {"path_internal", 1}, {"unchanged", 1}, {"upstream_change", 4},
                           {"withdraw", 1}}));
  // Lanes are grouped by category, old first AS and new first AS, and unchanged ones produce no
  // mover. That leaves five groups from seven changed lanes.
  ASSERT_EQ(m->Movers.size(), 5u);
  EXPECT_EQ(m->Movers[0].Category, "upstream_change");
  EXPECT_EQ(m->Movers[0].FromAS, 100u);
  EXPECT_EQ(m->Movers[0].ToAS, 200u);
  EXPECT_EQ(m->Movers[0].Count, 3);
  // The samples are in text order, which puts "10.2" before "9.0"; address order would be the
  // reverse. The prefix seen on two devices is listed twice because each lane gives its own
  // sample.
  EXPECT_EQ(m->Movers[0].SamplePrefixes, (std::vector<std::string>{"10.2.0.0/24", "10.2.0.0/24", "9.0.0.0/8"}));
  EXPECT_EQ(m->Movers[1].Category, "announce");
  EXPECT_EQ(m->Movers[1].FromAS, 0u);
  EXPECT_EQ(m->Movers[1].ToAS, 200u);
  // The withdrawal and the move to the confederation path both have count 1 and go from 100 to 0.
  // The set accepts them in either order, so the test does not fix how that tie is broken.
  std::set<std::string> at_100_0{m->Movers[2].Category, m->Movers[3].Category};
  EXPECT_EQ(at_100_0, (std::set<std::string>{"upstream_change", "withdraw"}));
  EXPECT_EQ(m->Movers[2].ToAS, 0u);
  EXPECT_EQ(m->Movers[3].ToAS, 0u);
  EXPECT_EQ(m->Movers[4].Category, "path_internal");
  EXPECT_EQ(m->Movers[4].ToAS, 100u);

  // Scoping to the second device leaves the one lane written there.
  auto dev = store_->ListBGPASFlowMovers(bg, {.ASID = s.as_id, .DeviceID = s.device2}, t1, t2, 0);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->Totals, (std::map<std::string, int>{{"upstream_change", 1}}));
  // Comparing an instant with itself can yield nothing but unchanged lanes, so there are no movers
  // and a single total.
  auto same = store_->ListBGPASFlowMovers(bg, {.ASID = s.as_id}, t2, t2, 0);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Movers.empty());
  EXPECT_EQ(same->Totals.size(), 1u);
  EXPECT_EQ(same->Totals.count("unchanged"), 1u);
  // Five groups exist, so a limit of 5 cuts nothing and must not report truncation, while a limit
  // of 4 must.
  auto exact = store_->ListBGPASFlowMovers(bg, {.ASID = s.as_id}, t1, t2, 5);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->Truncated);
  auto cut = store_->ListBGPASFlowMovers(bg, {.ASID = s.as_id}, t1, t2, 4);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->Truncated);
  EXPECT_EQ(cut->Movers.size(), 4u);
  // Both instants lie before the first row. The exact JSON pins that empty results are written as
  // [] and {}, not as null or left out.
  auto empty = store_->ListBGPASFlowMovers(bg, {.ASID = s.as_id}, At("2026-01-01T00:00:00Z"),
                                           At("2026-01-02T00:00:00Z"), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(nlohmann::ordered_json(*empty).dump(), R"({"movers":[],"totals":{},"truncated":false})");
}

// A small history around one instant: two vantage devices, transit and origin ASes,
// rows that fall out (local, AS 0, before and after the instant), an IPv6 route, and
// peer sessions of which one AS has none up.
class ASFlowGraphTest : public AnalyticsTest {
 protected:
  void SetUp() override {
    AnalyticsTest::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function. Without this
    // check the inserts below would run against a fixture that is not ready.
    if (HasFatalFailure() || IsSkipped()) return;
    s = MakeScope("full", 65000);
    d2 = s.device2;
    const Time t0 = At("2026-06-01T10:00:00Z");
    auto add = [&](const std::string& prefix, const std::string& path, std::optional<int64_t> origin,
                   const std::string& dev = "") {
      AddBest(s, {.prefix = prefix, .as_path = path, .origin_as = origin, .from = t0, .device = dev});
    };
    add("10.1.0.0/16", "100 200 300", 300);
    add("10.1.1.0/24", "100 200 300", 300);
    // The repeated 200 is a prepend, as is the repeated 600 further down; the graph must not treat
    // it as another hop.
    add("10.1.2.0/24", "100 200 200 300", 300);
    add("10.2.0.0/16", "100 400", 400);
    add("10.3.0.0/24", "100 400 500", 500);
    add("10.3.1.0/24", "100 400 500", 500);
    add("10.10.0.0/24", "100 200 310", 310);
    add("10.10.1.0/24", "100 200 320", 320);
    add("10.10.2.0/24", "100 200 330 340", 340);
    // The same prefix as the first row but seen from the second device: it adds an entry to the
    // counts and no address space.
    add("10.1.0.0/16", "600 200 300", 300, d2);
    add("10.4.0.0/22", "600 600 700", 700, d2);
    add("10.5.0.0/24", "", std::nullopt);
    add("10.6.0.0/24", "100 0 800", 800);
    add("10.7.0.0/24", "(65001) 100 900", 900);
    add("2001:db8::/32", "100 200 300", 300);
    AddBest(s, {.prefix = "10.8.0.0/16", .as_path = "100 200 300", .origin_as = 300, .from = t0,
                .to = At("2026-06-01T11:00:00Z")});
    // Starts an hour after t, so it is absent from graphs at t but present for a ranking made at
    // 13:30.
    AddBest(s, {.prefix = "10.9.0.0/16", .as_path = "100 999", .origin_as = 999, .from = At("2026-06-01T13:00:00Z")});
    AddPeerHistory(s, {.peer_ip = "192.0.2.10", .peer_as = 100, .state = "up", .from = t0});
    AddPeerHistory(s, {.peer_ip = "192.0.2.20", .peer_as = 600, .state = "down", .from = t0, .device = d2});
  }
  Scope s;
  std::string d2;
  const Time t = At("2026-06-01T12:00:00Z");
};

TEST_F(ASFlowGraphTest, GoldenGraphs) {
  struct Case {
    const char* golden;
    store::ASFlowGraphOpts opts;
  };
  // The pinned case names one origin with a single row, 700, and one number, 12345, that occurs in
  // no path of the fixture.
  const std::vector<Case> cases = {
      {"asflow-default.json", {}},
      {"asflow-top2.json", {.TopOrigins = 2}},
      {"asflow-top2-pinned.json", {.TopOrigins = 2, .PinASNs = {700, 12345}}},
      {"asflow-center200.json", {.CenterASN = 200}},
      {"asflow-via-transit.json", {.TopOrigins = 2, .RankBy = "via_transit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    auto g = store_->ListBGPASFlowGraph(bg, {.ASID = s.as_id}, t, c.opts);
    ASSERT_TRUE(g) << g.error().message();
    // The ordered JSON type keeps the keys in insertion order, so dump() can be compared byte for
    // byte below.
    nlohmann::ordered_json j = *g;
    ExpectGolden(c.golden, j);
    // The same call gives the same bytes, however few grouped paths are read at a
    // time (they are folded as they come, never held together).
    for (int rows : {0, 1, 2, 5}) {
      SCOPED_TRACE(rows);
      auto opts = c.opts;
      opts.FetchRows = rows;
      auto again = store_->ListBGPASFlowGraph(bg, {.ASID = s.as_id}, t, opts);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(nlohmann::ordered_json(*again).dump(), j.dump());
    }
  }
}

TEST_F(ASFlowGraphTest, WhatTheDefaultGraphShows) {
  auto g = store_->ListBGPASFlowGraph(bg, {.ASID = s.as_id}, t, {});
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->SelfASN, 65000u);
  EXPECT_EQ(g->Source, "best");
  EXPECT_EQ(g->Unit, "best_path_entries");
  EXPECT_EQ(g->RankBy, "origins");
  EXPECT_TRUE(g->Available);
  EXPECT_FALSE(g->Other);
  // Indexing this map with an unknown AS inserts an empty node, so absent ASes are checked with
  // count() and must not be indexed first.
  std::map<uint32_t, store::ASFlowNode> by;
  for (const auto& n : g->Nodes) by[n.ASN] = n;
  // Thirteen rows in force count; local, AS-0 and out-of-window rows do not.
  EXPECT_EQ(by[65000].Count, 13);
  EXPECT_EQ(by[100].Role, "neighbor");
  EXPECT_FALSE(by[100].SessionsDown);
  EXPECT_TRUE(by[600].SessionsDown);
  EXPECT_EQ(by[300].Role, "origin");
  // Three IPv4 prefixes on the first device, the /16 again on the second, and the IPv6 route.
  EXPECT_EQ(by[300].Originated, 5);
  // 10.1.0.0/16 and the /24s inside it count once; IPv6 has no space.
  EXPECT_EQ(by[300].Space, 65536);
  // Three distinct IPv4 prefixes lie in one contiguous block, and 3 / 1 is 3.0; the copy on the
  // second device does not raise it.
  EXPECT_DOUBLE_EQ(by[300].Deagg, 3.0);
  EXPECT_EQ(by[200].Role, "transit");
  // AS 200 is reached through 100 in seven counted rows and through 600 in one, and the parent is
  // 100.
  EXPECT_EQ(by[200].Parent, 100u);
  EXPECT_EQ(by[700].Parent, 600u);
  EXPECT_EQ(by.count(800), 0u);
  EXPECT_EQ(by.count(999), 0u);
  EXPECT_EQ(by[900].Count, 1);
  // The default graph does not know 65001 (a confederation member).
  EXPECT_EQ(by.count(65001), 0u);
}

TEST_F(ASFlowGraphTest, CentreAndRankingInstant) {
  auto g = store_->ListBGPASFlowGraph(bg, {.ASID = s.as_id}, t, {.CenterASN = 200});
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->CenterASN, 200u);
  // Moving the centre leaves SelfASN as the AS's own number; only the node roles shift, so 200 now
  // carries the role "self".
  EXPECT_EQ(g->SelfASN, 65000u);
  ASSERT_FALSE(g->Nodes.empty());
  EXPECT_EQ(g->Nodes[0].ASN, 200u);
  EXPECT_EQ(g->Nodes[0].Role, "self");
  // AS 600 still has its session down in the fixture, but no node is flagged when the graph is
  // centred elsewhere.
  for (const auto& n : g->Nodes) EXPECT_FALSE(n.SessionsDown) << n.ASN;

  // The same instant written in another zone is no ranking instant.
  auto same = store_->ListBGPASFlowGraph(bg, {.ASID = s.as_id}, t,
                                         {.RankAt = *ParseRFC3339("2026-06-01T14:00:00+02:00")});
  ASSERT_TRUE(same);
  // 14:00 at +02:00 is 12:00 UTC, which equals t. The comparison is between instants, not texts,
  // so no RankAt is reported.
  EXPECT_FALSE(same->RankAt);
  // Ranked at 13:00 the origin 999 exists, but is shown only when it has mass at t.
  auto later = store_->ListBGPASFlowGraph(bg, {.ASID = s.as_id}, t,
                                          {.TopOrigins = 1, .RankAt = At("2026-06-01T13:30:00Z")});
  ASSERT_TRUE(later) << later.error().message();
  ASSERT_TRUE(later->RankAt);
  EXPECT_EQ(*later->RankAt, At("2026-06-01T13:30:00Z"));
}

TEST_F(ASFlowGraphTest, RefusalsAndUnavailableSources) {
  struct Case {
    const char* name;
    store::BGPHistoryFilter f;
    store::ASFlowGraphOpts opts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rank_by", {.ASID = s.as_id}, {.RankBy = "count"}, "as-flow graph: unknown rank_by \"count\""},
      {"source", {.ASID = s.as_id}, {.Source = "candidates"}, "as-flow graph: unknown source \"candidates\""},
      {"prefix in candidate mode", {.ASID = s.as_id, .Prefix = "10.1.0.0/16"}, {.Source = "candidates_live"},
       "as-flow graph: prefix filter is not supported in candidate mode"},
      {"no such AS", {.ASID = "00000000-0000-0000-0000-0000000000aa"}, {}, "as-flow self asn: "},
  };
  for (const auto& c : cases) {
    auto g = store_->ListBGPASFlowGraph(bg, c.f, t, c.opts);
    ASSERT_FALSE(g) << c.name;
    // Only the start of the message is compared, because the text after "as-flow self asn: " comes
    // from the failed lookup.
    EXPECT_EQ(g.error().message().rfind(c.error, 0), 0u) << c.name << ": " << g.error().message();
  }

  // History mode without history at t: unavailable, no error.
  auto hist = store_->ListBGPASFlowGraph(bg, {.ASID = s.as_id, .DeviceID = s.device}, t,
                                         {.Source = "candidates_history"});
  ASSERT_TRUE(hist) << hist.error().message();
  EXPECT_FALSE(hist->Available);
  // The requested "candidates_history" is reported in two parts: the source "candidates" and the
  // data source "history".
  EXPECT_EQ(hist->Source, "candidates");
  EXPECT_EQ(hist->DataSource, "history");
  EXPECT_EQ(hist->Unit, "candidate_entries");
  // 92 characters is the warning up to "offering each prefix". The part about vantage devices,
  // seen in the live case below, is absent because a device is set here.
  EXPECT_EQ(hist->ScopeWarning.size(), 92u);
  EXPECT_TRUE(hist->Nodes.empty());

  // No enabled target: the live candidates cannot answer.
  Exec("UPDATE bmp_target SET enabled = false WHERE id = $1", Args(s.target));
  auto live = store_->ListBGPASFlowGraph(bg, {.ASID = s.as_id}, t, {.Source = "candidates_live"});
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_FALSE(live->Available);
  EXPECT_EQ(live->DataSource, "live");
  EXPECT_TRUE(live->RIBModes.empty());
  EXPECT_EQ(live->ScopeWarning,
            "candidate mode counts every offered path: entries multiply by the peers offering each prefix, and by "
            "the number of vantage devices (no device scope)");
}

TEST_F(ASFlowGraphTest, CandidateSources) {
  // Live: two peers offering the same prefixes.
  auto p1 = Peer(s, "192.0.2.10", s.device, "ipv4", "ebgp", 100);
  auto p2 = Peer(s, "192.0.2.11", s.device, "ipv4", "ebgp", 600);
  std::vector<store::BGPRIBEntry> entries;
  for (const auto* p : {&p1, &p2}) {
    auto e = Entry(p->ID, "10.20.0.0/16");
    e.ASPath = fmt::format("{} 300", p->PeerAS);
    e.OriginAS = 300;
    entries.push_back(e);
  }
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, entries));
  auto live = store_->ListBGPASFlowGraph(bg, {.ASID = s.as_id, .DeviceID = s.device}, t,
                                         {.Source = "candidates_live"});
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_TRUE(live->Available);
  EXPECT_EQ(live->RIBModes, std::vector<std::string>{"adj_rib_in_pre"});
  std::map<uint32_t, store::ASFlowNode> by;
  for (const auto& n : live->Nodes) by[n.ASN] = n;
  EXPECT_EQ(by[65000].Count, 2);
  EXPECT_EQ(by[300].Count, 2);
  EXPECT_EQ(by[300].OfferingPeers, 2);
  // Two peers offer the same /16, so entries count 2 but the address space is counted once.
  EXPECT_EQ(by[300].Space, 65536);

  // History: only best paths recorded at t, whatever the target's mode says.
  AddRIB(s, {.prefix = "10.30.0.0/16", .peer_ip = "192.0.2.10", .as_path = "100 300", .origin_as = 300,
             .from = At("2026-06-01T09:00:00Z"), .is_best = true});
  AddRIB(s, {.prefix = "10.31.0.0/16", .peer_ip = "192.0.2.11", .as_path = "600 300", .origin_as = 300,
             .from = At("2026-06-01T09:00:00Z"), .is_best = true});
  auto hist = store_->ListBGPASFlowGraph(bg, {.ASID = s.as_id}, t, {.Source = "candidates_history"});
  ASSERT_TRUE(hist) << hist.error().message();
  EXPECT_TRUE(hist->Available);
  EXPECT_EQ(hist->RIBModes, std::vector<std::string>{"loc_rib"});
  by.clear();
  for (const auto& n : hist->Nodes) by[n.ASN] = n;
  EXPECT_EQ(by[300].OfferingPeers, 2);
  // Two different /16s now, one from each peer: 2 * 65536.
  EXPECT_EQ(by[300].Space, 131072);
  // A recorded candidate that is not best: the modes stay the targets'.
  AddRIB(s, {.prefix = "10.32.0.0/16", .peer_ip = "192.0.2.11", .as_path = "600 300", .origin_as = 300,
             .from = At("2026-06-01T09:00:00Z")});
  hist = store_->ListBGPASFlowGraph(bg, {.ASID = s.as_id}, t, {.Source = "candidates_history"});
  ASSERT_TRUE(hist);
  // One recorded row that is not best, next to two that are, is enough to switch the reported
  // mode.
  EXPECT_EQ(hist->RIBModes, std::vector<std::string>{"adj_rib_in_pre"});
}

// Containment on the AS-number array is answered by its GIN index.
TEST_F(ASFlowGraphTest, ContainmentUsesTheGINIndex) {
  std::string plan;
  // SET LOCAL lasts until the transaction ends, so the setting and the EXPLAIN must run in the
  // same transaction, and the setting does not leak into other tests.
  auto st = store_->WithTx(bg, [&](store::Store& tx_base) -> Status {
    auto& tx = static_cast<Store&>(tx_base);
    // On a table this small the planner would prefer a sequential scan whatever indexes exist. The
    // setting makes that scan very expensive, so an index that can answer the condition is chosen.
    if (auto r = tx.Exec(bg, "SET LOCAL enable_seqscan = off"); !r) return Fail(r.error());
    auto rows = tx.Query(bg,
                         "EXPLAIN SELECT h.as_path FROM bgp_best_path_history h "
                         "WHERE h.as_path_asns @> ARRAY[$1]::bigint[]",
                         Args(int64_t{200}));
    if (!rows) return Fail(rows.error());
    // EXPLAIN returns one text row per plan line; they are joined so the searches below see the
    // whole plan.
    for (const Row& r : *rows) plan += std::string(r.Text(0)) + "\n";
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  // GIN indexes support only bitmap scans, so this is the plan node to expect.
  EXPECT_NE(plan.find("Bitmap Index Scan"), std::string::npos) << plan;
  EXPECT_NE(plan.find("as_path_asns"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
}

}  // namespace
}  // namespace lantix::store::postgres::testing
