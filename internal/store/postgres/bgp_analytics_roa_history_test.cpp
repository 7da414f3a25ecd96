// ROA import and origin validation, best-path history windows and RIB-history
// candidates on a real PostgreSQL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/store/postgres/bgp_analytics_test_support.h"

namespace lantix::store::postgres::testing {
namespace {

// Fixture for the tests that need ROAs in the database. The origin validation rule can be reached
// in two ways: Status() asks the SQL expression about one made-up route, while GetBGPROASummary
// counts stored routes by joining on cut prefixes. Several tests below hold the second against the
// expression, so a change to the rule has to be made on both sides.
class ROAStoreTest : public AnalyticsTest {
 protected:
  // Reads the table itself, so the counters an import returns are checked against what was really
  // stored. A closed entry keeps its row and has valid_to set, which is why the open set is the
  // rows where it is null.
  int64_t OpenRows(const std::string& as_id, const std::string& source) {
    return Count("SELECT count(*) FROM bgp_roa WHERE as_id = $1 AND source = $2 AND valid_to IS NULL",
                 Args(as_id, source));
  }
  // The status of one route (prefix, origin) at the SQL instant `at`.
  std::string Status(const std::string& as_id, const std::string& prefix, std::optional<int64_t> origin,
                     const std::string& at = "now()") {
    // The route is posed as a one-row VALUES list whose column names match those of bgp_rib_entry,
    // so the same expression runs here and over the RIB. `at` is pasted in as SQL text, not bound,
    // and may therefore hold a subquery that uses $1 itself.
    auto rows = store_->QueryRow(bg,
                                 fmt::format("SELECT {} FROM (VALUES ($2::cidr, $3::bigint)) AS v(prefix, origin_as)",
                                             bgp::roaStatusExpr(1, "v", at)),
                                 Args(as_id, prefix, origin));
    // A fatal ASSERT needs a function returning void, so this one reports with EXPECT and falls
    // through. The empty string it then returns equals none of the three statuses, so the caller's
    // comparison fails too.
    EXPECT_TRUE(rows) << rows.error().message();
    std::string s;
    if (rows) {
      EXPECT_TRUE(rows->Scan(s));
    }
    return s;
  }
};

// The steps share one AS and run in order, each starting from the open set the one before it left.
// Reordering them changes the expected counts.
TEST_F(ROAStoreTest, ImportMakesTheOpenSetEqualToTheList) {
  auto s = MakeScope();
  struct Step {
    const char* name;
    std::string source;
    std::vector<store::BGPROAEntry> roas;
    // Filled in the order Added, Removed, Unchanged, OpenTotal; OpenTotal is the sum of Added and
    // Unchanged.
    store::BGPROAImportResult want;
  };
  // e2 and e2long differ in the maximum length alone. As that is part of the key an import
  // compares by, they are two different entries.
  const store::BGPROAEntry e1{300, "10.0.0.0/8", 8}, e2{400, "192.0.2.0/24", 24}, e2long{400, "192.0.2.0/24", 32};
  // Third step traced: the open set is {e1, e2} and the list is {e1, e2long}. e2 is not wanted and
  // is closed, e1 is found open and stays, e2long is inserted: 1 added, 1 removed, 1 unchanged, 2
  // open.
  const std::vector<Step> steps = {
      {"first import, duplicate counted once", "import", {e1, e2, e2}, {2, 0, 0, 2}},
      {"same set again writes nothing", "import", {e2, e1}, {0, 0, 2, 2}},
      {"a changed maximum length is a new entry", "import", {e1, e2long}, {1, 1, 1, 2}},
      {"another source", "registry", {e1}, {1, 0, 0, 1}},
      {"empty import closes its source only", "import", {}, {0, 2, 0, 0}},
  };
  for (const auto& st : steps) {
    auto r = store_->ImportBGPROAs(bg, s.as_id, st.source, st.roas);
    ASSERT_TRUE(r) << st.name << ": " << r.error().message();
    EXPECT_EQ(r->Added, st.want.Added) << st.name;
    EXPECT_EQ(r->Removed, st.want.Removed) << st.name;
    EXPECT_EQ(r->Unchanged, st.want.Unchanged) << st.name;
    EXPECT_EQ(r->OpenTotal, st.want.OpenTotal) << st.name;
    EXPECT_EQ(OpenRows(s.as_id, st.source), st.want.OpenTotal) << st.name;
  }
  // The last step emptied "import"; this shows that the closing was bound to the source as well as
  // to the AS.
  EXPECT_EQ(OpenRows(s.as_id, "registry"), 1);
  // Nothing was deleted: 2 + 1 rows of "import" closed, 1 of "registry" open.
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_roa WHERE as_id = $1", Args(s.as_id)), 4);
  // The summary groups open rows by source, so a source whose entries are all closed drops out of
  // the list and is not shown with a count of zero.
  auto sum = store_->GetBGPROASummary(bg, s.as_id);
  ASSERT_TRUE(sum) << sum.error().message();
  ASSERT_EQ(sum->Sources.size(), 1u);
  EXPECT_EQ(sum->Sources[0].Source, "registry");
  EXPECT_EQ(sum->OpenROAs, 1);
}

TEST_F(ROAStoreTest, StatusRuleTable) {
  auto s = MakeScope();
  ASSERT_TRUE(store_->ImportBGPROAs(bg, s.as_id, "import",
                                    {{300, "10.0.0.0/8", 8}, {300, "10.2.0.0/16", 24}, {400, "10.2.0.0/16", 16}}));
  struct Case {
    std::string prefix;
    // Empty stands for a route without an origin. It can match no ROA's AS, so it is invalid where
    // a ROA covers it and unknown elsewhere. The summary leaves such routes out of its counts.
    std::optional<int64_t> origin;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"10.1.0.0/16", 300, "invalid"},    // own origin, maximum length too short
      {"10.0.0.0/8", 300, "valid"},
      {"10.2.3.0/24", 300, "valid"},      // one covering ROA names it; another origin's does not matter
      {"10.2.0.0/16", 400, "valid"},
      {"10.2.3.0/24", 400, "invalid"},    // too long for its own, other origin's covers
      {"10.3.0.0/16", 500, "invalid"},    // only other origins cover it
      {"172.16.0.0/12", 300, "unknown"},
      {"10.5.0.0/16", std::nullopt, "invalid"},
      {"172.16.0.0/16", std::nullopt, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(Status(s.as_id, c.prefix, c.origin), c.want) << c.prefix;
  // Another AS's ROAs do not count.
  auto other = MakeScope();
  EXPECT_EQ(Status(other.as_id, "10.0.0.0/8", 300), "unknown");
}

// Checks that an interval includes its start and excludes its end. The second import closes the
// entry for 300 and opens the one for 400 in one transaction, where now() stands still, so the end
// of one equals the start of the other and no instant has both or neither in force.
TEST_F(ROAStoreTest, ValidationAtAPastInstantUsesTheSetThenInForce) {
  auto s = MakeScope();
  ASSERT_TRUE(store_->ImportBGPROAs(bg, s.as_id, "import", {{300, "10.0.0.0/8", 24}}));
  // Gives the first ROA an hour of past. Without it the interval would last only as long as the
  // gap between the two imports, and the probe 30 minutes before the switch would find nothing in
  // force.
  Exec("UPDATE bgp_roa SET valid_from = valid_from - interval '1 hour' WHERE as_id = $1", Args(s.as_id));
  ASSERT_TRUE(store_->ImportBGPROAs(bg, s.as_id, "import", {{400, "10.0.0.0/8", 24}}));
  // The switch is read from the stored row, so the probes hit the exact boundary whatever the
  // clocks of test and database say. The $1 is the AS id Status() binds. The subquery must yield
  // one row, which holds because this AS has a single entry for 300.
  const std::string switched = "(SELECT valid_to FROM bgp_roa WHERE as_id = $1 AND asn = 300)";
  EXPECT_EQ(Status(s.as_id, "10.1.0.0/16", 300, switched + " - interval '30 minutes'"), "valid");
  // At the switch itself the entry for 300 has already ended and the one for 400 has begun. The
  // prefix stays covered, so the route from 300 turns invalid and not unknown.
  EXPECT_EQ(Status(s.as_id, "10.1.0.0/16", 300, switched), "invalid");
  EXPECT_EQ(Status(s.as_id, "10.1.0.0/16", 400, switched), "valid");
  EXPECT_EQ(Status(s.as_id, "10.1.0.0/16", 400, switched + " - interval '30 minutes'"), "invalid");
  // Two hours back lies before the start that was moved by one hour. No ROA covers the prefix at
  // that instant, hence unknown.
  EXPECT_EQ(Status(s.as_id, "10.1.0.0/16", 300, switched + " - interval '2 hours'"), "unknown");
}

TEST_F(ROAStoreTest, SummaryCountsTheLiveRIBPerSession) {
  auto s = MakeScope();
  // Without ROAs: zeros and empty lists, encoded as [].
  auto none = store_->GetBGPROASummary(bg, s.as_id);
  ASSERT_TRUE(none) << none.error().message();
  // The ordered JSON type keeps the fields in the order they were written, so the dump can be
  // compared as one string. With no open ROA the summary returns before it looks at the RIB, which
  // leaves the live counts at zero.
  nlohmann::ordered_json j = *none;
  EXPECT_EQ(j.dump(),
            R"({"open_roas":0,"sources":[],"live_valid":0,"live_invalid":0,"live_unknown":0,"session_invalids":[]})");

  ASSERT_TRUE(store_->ImportBGPROAs(bg, s.as_id, "import", {{300, "10.0.0.0/8", 16}}));
  // Covers none of the routes below. It raises the number of open ROAs to 2 and adds a second
  // source, but must leave the live counts alone.
  ASSERT_TRUE(store_->ImportBGPROAs(bg, s.as_id, "rir", {{500, "172.16.0.0/12", 12}}));
  auto p1 = Peer(s, "192.0.2.1", s.device, "ipv4", "ebgp", 100);
  auto p2 = Peer(s, "192.0.2.2", s.device2, "ipv4", "ebgp", 200);
  std::vector<store::BGPRIBEntry> entries;
  // Collects the entries so that one batch writes them. Of the five, four have an origin and are
  // counted: 1 valid, 1 invalid and 1 unknown on the first session, 1 valid on the second.
  auto add = [&](const store::BGPPeer& p, const std::string& prefix, std::optional<int64_t> origin) {
    auto e = Entry(p.ID, prefix);
    e.OriginAS = origin;
    entries.push_back(e);
  };
  add(p1, "10.1.0.0/16", 300);     // valid
  add(p1, "10.1.1.0/24", 300);     // invalid (too long)
  add(p1, "192.168.0.0/16", 300);  // unknown
  add(p1, "10.9.0.0/16", std::nullopt);  // no origin: not counted
  add(p2, "10.2.0.0/16", 300);     // valid
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, entries));
  auto sum = store_->GetBGPROASummary(bg, s.as_id);
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->OpenROAs, 2);
  ASSERT_EQ(sum->Sources.size(), 2u);
  EXPECT_EQ(sum->Sources[0].Source, "import");
  EXPECT_EQ(sum->Sources[1].Source, "rir");
  EXPECT_EQ(sum->LiveValid, 2);
  EXPECT_EQ(sum->LiveInvalid, 1);
  EXPECT_EQ(sum->LiveUnknown, 1);
  ASSERT_EQ(sum->SessionInvalids.size(), 2u);
  std::map<std::string, int> inv;
  // Looked up by address because the summary orders sessions by device id, and this test does not
  // fix which of the two devices sorts first.
  for (const auto& si : sum->SessionInvalids) inv[si.PeerIP] = si.Invalids;
  EXPECT_EQ(inv["192.0.2.1"], 1);
  // A missing key would read as 0 here as well; it is the size of 2 asserted above that shows the
  // session is listed.
  EXPECT_EQ(inv["192.0.2.2"], 0);  // listed with zero invalids
}

// The summary decides each route's status by joining on the prefix cut to each ROA
// length; the per-route rule with containment probes must give the same counts.
TEST_F(ROAStoreTest, SummaryAgreesWithThePerRouteRule) {
  auto s = MakeScope();
  ASSERT_TRUE(store_->ImportBGPROAs(bg, s.as_id, "import",
                                    {{300, "10.0.0.0/8", 8},
                                     {300, "10.2.0.0/16", 24},
                                     {400, "10.2.0.0/16", 16},
                                     {500, "10.2.3.0/24", 24},
                                     {600, "2001:db8::/32", 48},
                                     {700, "2001:db8:1::/48", 48}}));
  // A closed ROA and another AS's ROA must not count.
  ASSERT_TRUE(store_->ImportBGPROAs(bg, s.as_id, "old", {{900, "172.16.0.0/12", 24}}));
  ASSERT_TRUE(store_->ImportBGPROAs(bg, s.as_id, "old", {}));
  auto other = MakeScope();
  ASSERT_TRUE(store_->ImportBGPROAs(bg, other.as_id, "import", {{800, "192.168.0.0/16", 24}}));
  const std::vector<store::BGPPeer> peers = {Peer(s, "192.0.2.1", s.device, "ipv4", "ebgp", 100),
                                             Peer(s, "192.0.2.2", s.device2, "ipv4", "ebgp", 200),
                                             Peer(s, "2001:db8:ffff::1", s.device, "ipv6", "ebgp", 100)};
  const std::vector<std::pair<std::string, std::optional<int64_t>>> routes = {
      {"10.0.0.0/8", 300},    {"10.1.0.0/16", 300},    {"10.2.3.0/24", 300},    {"10.2.0.0/16", 400},
      {"10.2.3.0/24", 400},   {"10.2.3.0/24", 500},    {"10.2.3.128/25", 500},  {"10.3.0.0/16", 500},
      {"172.16.0.0/16", 900}, {"192.168.1.0/24", 800}, {"11.0.0.0/8", 300},     {"10.9.0.0/16", std::nullopt},
      {"0.0.0.0/0", 300},     {"2001:db8::/32", 600},  {"2001:db8:1::/48", 700}, {"2001:db8:1::/48", 600},
      {"2001:db8:2::/64", 600}, {"2001:db9::/32", 600},
  };
  std::vector<store::BGPRIBEntry> entries;
  for (size_t i = 0; i < routes.size(); ++i)
    for (size_t p = 0; p < peers.size(); ++p) {
      const bool v6 = routes[i].first.find(':') != std::string::npos;
      // Keeps routes on sessions of their own family, and drops every third route from the second
      // session so that the two IPv4 sessions differ. The first ends with 4 valid, 4 invalid and 4
      // unknown, the second with 2, 3 and 2, the IPv6 one with 3, 1 and 1. Equal counts would hide
      // a mix-up between sessions.
      if (v6 != (peers[p].AddressFamily == "ipv6") || (p == 1 && i % 3 == 0)) continue;
      // One path ID per route: a prefix offered with several origins over a session.
      auto e = Entry(peers[p].ID, routes[i].first, static_cast<int32_t>(i));
      e.OriginAS = routes[i].second;
      entries.push_back(e);
    }
  auto written = store_->UpsertBGPRIBEntryBatch(bg, entries);
  ASSERT_TRUE(written) << written.error().message();

  auto want = store_->Query(
      bg,
      fmt::format("SELECT host(p.peer_ip), count(*) FILTER (WHERE st = 'valid'), "
                  "count(*) FILTER (WHERE st = 'invalid'), count(*) FILTER (WHERE st = 'unknown') FROM "
                  "(SELECT r.peer_id, {} AS st FROM bgp_rib_entry r JOIN bgp_peer p0 ON p0.id = r.peer_id "
                  "WHERE p0.as_id = $1 AND r.origin_as IS NOT NULL) x JOIN bgp_peer p ON p.id = x.peer_id "
                  "GROUP BY 1",
                  bgp::roaStatusExpr(1, "r", "now()")),
      Args(s.as_id));
  ASSERT_TRUE(want) << want.error().message();
  std::map<std::string, std::tuple<int64_t, int64_t, int64_t>> per;
  int64_t valid = 0, invalid = 0, unknown = 0;
  for (const auto& row : *want) {
    std::string ip;
    int64_t v = 0, i = 0, u = 0;
    ASSERT_TRUE(row.Scan(ip, v, i, u));
    per[ip] = {v, i, u};
    valid += v;
    invalid += i;
    unknown += u;
  }
  // Every status occurs, on IPv4 and IPv6 sessions alike.
  ASSERT_EQ(per.size(), 3u);
  // Guards the comparison below: two sides that both counted nothing would agree as well.
  for (const auto& [ip, c] : per) {
    EXPECT_GT(std::get<0>(c), 0) << ip;
    EXPECT_GT(std::get<1>(c), 0) << ip;
    EXPECT_GT(std::get<2>(c), 0) << ip;
  }

  auto sum = store_->GetBGPROASummary(bg, s.as_id);
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->LiveValid, valid);
  EXPECT_EQ(sum->LiveInvalid, invalid);
  EXPECT_EQ(sum->LiveUnknown, unknown);
  // Checked before the loop because per[...] adds a zero entry for an unknown address instead of
  // failing.
  ASSERT_EQ(sum->SessionInvalids.size(), 3u);
  for (const auto& si : sum->SessionInvalids) EXPECT_EQ(si.Invalids, std::get<1>(per[si.PeerIP])) << si.PeerIP;
}

// The summary counts the received paths a range of prefixes at a time once the
// table's prefixes have quantiles (analysed) and in one range before: the counts of
// the per-route rule either way, the sessions in the same order.
TEST_F(ROAStoreTest, SummaryByRangesOfPrefixesAgreesWithThePerRouteRule) {
  auto s = MakeScope();
  ASSERT_TRUE(store_->ImportBGPROAs(bg, s.as_id, "import",
                                    {{300, "10.0.0.0/8", 24}, {400, "10.128.0.0/9", 16}, {500, "2001:db8::/32", 48}}));
  const std::vector<store::BGPPeer> peers = {Peer(s, "192.0.2.1", s.device, "ipv4", "ebgp", 100),
                                             Peer(s, "192.0.2.2", s.device2, "ipv4", "ebgp", 200),
                                             Peer(s, "2001:db8:ffff::1", s.device, "ipv6", "ebgp", 100)};
  std::vector<store::BGPRIBEntry> entries;
  // i fixes the first two octets, so the 600 IPv4 prefixes are distinct. From i = 256 on they lie
  // in 11/8 and 12/8, which no ROA covers, so those routes are the unknown ones.
  for (int i = 0; i < 600; ++i) {
    // Origins 300, 400 and 600 over 10/8 to 12/8: valid, invalid and unknown routes
    // spread over the whole table; IPv6 ones for a third.
    const int64_t origin = 300 + 100 * (i % 3 == 2 ? 3 : i % 3);
    auto e = Entry(peers[static_cast<size_t>(i % 2)].ID,
                   i % 5 == 0 ? fmt::format("{}.{}.0.0/16", 10 + i / 256, i % 256)
                              : fmt::format("{}.{}.{}.0/24", 10 + i / 256, i % 256, i % 7));
    e.OriginAS = origin;
    entries.push_back(e);
    if (i % 3 == 0) {
      auto v6 = Entry(peers[2].ID, fmt::format("2001:db8:{:x}::/48", i));
      // 500 is the origin the IPv6 ROA names and 501 is not, so these 200 routes split into valid
      // and invalid, with none unknown.
      v6.OriginAS = i % 2 == 0 ? 500 : 501;
      entries.push_back(v6);
    }
  }
  auto written = store_->UpsertBGPRIBEntryBatch(bg, entries);
  ASSERT_TRUE(written) << written.error().message();
  // Grouped and sorted by the same texts as the summary's last query, device id, peer address,
  // address family, so the rows can be compared by position.
  auto want = store_->Query(
      bg,
      fmt::format("SELECT p.device_id::text, host(p.peer_ip), count(*) FILTER (WHERE st = 'valid'), "
                  "count(*) FILTER (WHERE st = 'invalid'), count(*) FILTER (WHERE st = 'unknown') FROM "
                  "(SELECT r.peer_id, {} AS st FROM bgp_rib_entry r JOIN bgp_peer p0 ON p0.id = r.peer_id "
                  "WHERE p0.as_id = $1 AND r.origin_as IS NOT NULL) x JOIN bgp_peer p ON p.id = x.peer_id "
                  "GROUP BY 1, 2, p.address_family ORDER BY 1, 2, p.address_family",
                  bgp::roaStatusExpr(1, "r", "now()")),
      Args(s.as_id));
  ASSERT_TRUE(want) << want.error().message();
  // A list and not a map, since the order of the sessions is part of what is checked.
  std::vector<std::tuple<std::string, std::string, int64_t, int64_t, int64_t>> per;
  for (const auto& row : *want) {
    std::string dev, ip;
    int64_t v = 0, i = 0, u = 0;
    ASSERT_TRUE(row.Scan(dev, ip, v, i, u));
    per.emplace_back(dev, ip, v, i, u);
  }
  ASSERT_EQ(per.size(), 3u);
  // Run twice against the same expected rows. An ASSERT in it leaves the lambda and not the test,
  // so the second call still runs when the first one fails.
  auto check = [&](const char* when) {
    auto sum = store_->GetBGPROASummary(bg, s.as_id);
    ASSERT_TRUE(sum) << sum.error().message();
    int64_t valid = 0, invalid = 0, unknown = 0;
    for (const auto& [dev, ip, v, i, u] : per) valid += v, invalid += i, unknown += u;
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
    EXPECT_GT(unknown, 0);
    EXPECT_EQ(sum->LiveValid, valid) << when;
    EXPECT_EQ(sum->LiveInvalid, invalid) << when;
    EXPECT_EQ(sum->LiveUnknown, unknown) << when;
    ASSERT_EQ(sum->SessionInvalids.size(), per.size()) << when;
    for (size_t k = 0; k < per.size(); ++k) {
      EXPECT_EQ(sum->SessionInvalids[k].DeviceID, std::get<0>(per[k])) << when << " " << k;
      EXPECT_EQ(sum->SessionInvalids[k].PeerIP, std::get<1>(per[k])) << when << " " << k;
      EXPECT_EQ(sum->SessionInvalids[k].Invalids, std::get<3>(per[k])) << when << " " << k;
    }
  };
  check("before the table is analysed");
  // Fills the quantiles that ROAPageBounds cuts by; without this the second check could repeat the
  // single range of the first. Every sixth bound is a cut, so the 24 demanded below give the 6th,
  // 12th, 18th and 24th: four cuts and, where they differ, five ranges.
  ASSERT_TRUE(store_->Exec(bg, "ANALYZE bgp_rib_entry"));
  // Enough quantiles for several ranges.
  EXPECT_GE(Count("SELECT coalesce(array_length(histogram_bounds::text::cidr[], 1), 0) FROM pg_stats "
                  "WHERE tablename = 'bgp_rib_entry' AND attname = 'prefix' AND schemaname = current_schema()",
                  Args()),
            24);
  check("by ranges");
}

// Concurrent imports of one AS and source: the lock makes them run one after the
// other, so the open set holds each entry once.
TEST_F(ROAStoreTest, ConcurrentImportsLeaveNoDuplicateOpenRows) {
  auto s = MakeScope();
  std::vector<store::BGPROAEntry> roas;
  // 400 distinct entries, both by AS number and by prefix, so each missing or doubled row shows in
  // the counts below.
  for (int i = 0; i < 400; ++i) roas.push_back({64500 + i, fmt::format("10.{}.{}.0/24", i / 256, i % 256), 24});
  constexpr int kImports = 8;
  // Sized before the threads start, so the vector does not move and each thread writes an element
  // of its own without a lock.
  std::vector<Result<store::BGPROAImportResult>> results(kImports);
  std::vector<std::thread> threads;
  // i is captured by value: a reference would see the loop's later values and several threads
  // would write the same element.
  for (int i = 0; i < kImports; ++i)
    threads.emplace_back([&, i] { results[i] = store_->ImportBGPROAs(bg, s.as_id, "import", roas); });
  for (auto& t : threads) t.join();
  // Whichever import gets the lock first adds 400. The other seven then find those rows open and
  // report 400 unchanged and 0 added, so the sum over the eight is 400 while each reports an open
  // total of 400.
  int added = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    added += r->Added;
    EXPECT_EQ(r->OpenTotal, 400);
  }
  EXPECT_EQ(added, 400);
  EXPECT_EQ(OpenRows(s.as_id, "import"), 400);
  // Looks for doubled keys directly, because a total of 400 would also come out if one entry were
  // doubled and another missing.
  EXPECT_EQ(Count("SELECT count(*) FROM (SELECT asn, prefix, max_length FROM bgp_roa WHERE as_id = $1 "
                  "AND valid_to IS NULL GROUP BY 1, 2, 3 HAVING count(*) > 1) d",
                  Args(s.as_id)),
            0);
}

TEST_F(ROAStoreTest, LargeImportsGoInBatchesAndABadPrefixWritesNothing) {
  auto s = MakeScope();
  std::vector<store::BGPROAEntry> roas;
  // With 10000 entries to a statement, 25000 go in as two full batches and a last one of 5000,
  // which the flush after the loop writes. The prefixes are distinct, so none is merged as a
  // duplicate.
  for (int i = 0; i < 25000; ++i)
    roas.push_back({64500 + i % 7, fmt::format("10.{}.{}.0/24", i / 256, i % 256), 24});
  auto r = store_->ImportBGPROAs(bg, s.as_id, "import", roas);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Added, 25000);
  EXPECT_EQ(OpenRows(s.as_id, "import"), 25000);

  // A prefix with host bits set is no CIDR value: the import fails whole, naming it.
  roas.push_back({64500, "10.0.0.1/8", 8});
  roas.erase(roas.begin());
  auto bad = store_->ImportBGPROAs(bg, s.as_id, "import", roas);
  ASSERT_FALSE(bad);
  // The message carries both the step's own text and the database's, which names the offending
  // value.
  EXPECT_NE(bad.error().message().find("insert roas"), std::string::npos) << bad.error().message();
  EXPECT_NE(bad.error().message().find("10.0.0.1/8"), std::string::npos) << bad.error().message();
  EXPECT_EQ(OpenRows(s.as_id, "import"), 25000);
  // The entry dropped from the list is open again, so the closing was rolled back together with
  // the insert.
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_roa WHERE as_id = $1 AND valid_to IS NOT NULL", Args(s.as_id)), 0);
}

// Shows that the rule is written in a form the GiST index can serve. It does not show that the
// planner would pick the index by cost, since sequential scans are discouraged for the query.
TEST_F(ROAStoreTest, CoveringProbesUseTheGiSTIndex) {
  auto s = MakeScope();
  std::string plan;
  auto st = store_->WithTx(bg, [&](store::Store& tx_base) -> lantix::Status {
    auto& tx = static_cast<Store&>(tx_base);
    // On a nearly empty table a sequential scan is cheapest and would hide the index. SET LOCAL
    // lasts until the transaction ends and holds for its connection, so both statements must go
    // through tx.
    if (auto r = tx.Exec(bg, "SET LOCAL enable_seqscan = off"); !r) return Fail(r.error());
    auto rows = tx.Query(bg,
                         fmt::format("EXPLAIN SELECT {} FROM bgp_rib_entry r JOIN bgp_peer p ON p.id = r.peer_id "
                                     "WHERE p.as_id = $1",
                                     bgp::roaStatusExpr(1, "r", "now()")),
                         Args(s.as_id));
    if (!rows) return Fail(rows.error());
    // EXPLAIN returns one row per line of the plan; they are joined so that the search sees the
    // whole plan and a failure prints it.
    for (const Row& row : *rows) plan += std::string(row.Text(0)) + "\n";
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(plan.find("idx_bgp_roa_prefix_gist"), std::string::npos) << plan;
}

// ---- best-path history window ----

class HistoryWindowTest : public AnalyticsTest {
 protected:
  // Builds the lanes the tests below refer to by letter, around the window from 10:00 to 11:00.
  // Several sit exactly on an edge or next to a successor, so moving one time by a minute changes
  // the events and the bins expected.
  void SetUp() override {
    AnalyticsTest::SetUp();
    // A fatal failure or a skip in the base SetUp ends only that function. Without this check the
    // set-up would go on without what the base was to prepare.
    if (HasFatalFailure() || IsSkipped()) return;
    s = MakeScope();
    // Adds one interval of a lane; without `to` it is still open. The defaults make two rows of a
    // prefix carry the same path unless a test value says otherwise.
    auto row = [&](const std::string& prefix, const char* from, std::optional<const char*> to,
                   const std::string& origin = "change", const std::string& nh = "192.0.2.1",
                   const std::string& path = "100 200", int32_t lp = 100, const std::string& dev = "") {
      AddBest(s, {.prefix = prefix, .as_path = path, .origin_as = 200, .from = At(from),
                  .to = to ? std::optional<Time>(At(*to)) : std::nullopt, .device = dev, .origin = origin,
                  .next_hop = nh, .local_pref = lp});
    };
    row("10.0.1.0/24", "2026-06-01T09:00:00Z", std::nullopt);                                       // A
    row("10.0.2.0/24", "2026-06-01T09:00:00Z", "2026-06-01T10:20:00Z");                             // B old
    // Starts at the very instant the old interval ends, which makes the pair one change. C below
    // has a gap of 20 minutes between its intervals and so gives a withdrawal and an announcement.
    row("10.0.2.0/24", "2026-06-01T10:20:00Z", std::nullopt, "change", "192.0.2.2", "100 300", 200);  // B new
    row("10.0.3.0/24", "2026-06-01T09:00:00Z", "2026-06-01T10:10:00Z");                             // C
    row("10.0.3.0/24", "2026-06-01T10:30:00Z", std::nullopt);                                       // C again
    row("10.0.4.0/24", "2026-06-01T10:00:00Z", std::nullopt);                                       // D at from
    row("10.0.5.0/24", "2026-06-01T10:40:00Z", "2026-06-01T11:00:00Z");                             // E to to
    row("10.0.6.0/24", "2026-06-01T11:00:00Z", std::nullopt);                                       // F at to
    row("10.0.7.0/24", "2026-06-01T08:00:00Z", "2026-06-01T10:00:00Z");                             // G ends at from
    row("10.0.8.0/24", "2026-06-01T10:50:00Z", std::nullopt, "seed");                               // H seeded
    row("10.0.9.0/24", "2026-06-01T09:00:00Z", "2026-06-01T10:30:00Z");                             // I
    row("10.0.10.0/24", "2026-06-01T09:00:00Z", "2026-06-01T10:55:00Z", "change", "192.0.2.1", "100 200", 100,
        s.device2);                                                                                  // K
    // K's successor differs from the old row only in being seeded. The scenario reports it as a
    // change, but the bins leave it out.
    row("10.0.10.0/24", "2026-06-01T10:55:00Z", std::nullopt, "seed", "192.0.2.1", "100 200", 100, s.device2);
    // Began before the window, so it belongs to no peer event; the two sessions after it begin
    // inside.
    AddPeerHistory(s, {.peer_ip = "192.0.2.10", .peer_as = 100, .state = "up", .from = At("2026-06-01T09:00:00Z")});
    AddPeerHistory(s, {.peer_ip = "192.0.2.11", .peer_as = 100, .state = "down",
                       .from = At("2026-06-01T10:15:00Z")});
    AddPeerHistory(s, {.peer_ip = "192.0.2.12", .peer_as = 100, .state = "up", .from = At("2026-06-01T10:45:00Z"),
                       .origin = "seed"});
  }
  Scope s;
  const Time from = At("2026-06-01T10:00:00Z"), to = At("2026-06-01T11:00:00Z");
};

TEST_F(HistoryWindowTest, ScenarioEventsAndInitialState) {
  auto sc = store_->ListBGPHistoryScenario(bg, {.ASID = s.as_id}, from, to, 0);
  ASSERT_TRUE(sc) << sc.error().message();
  EXPECT_FALSE(sc->Truncated);
  std::vector<std::string> initial;
  for (const auto& p : sc->InitialState) initial.push_back(p.Prefix);
  EXPECT_EQ(initial, (std::vector<std::string>{"10.0.1.0/24", "10.0.2.0/24", "10.0.3.0/24", "10.0.9.0/24",
                                               "10.0.10.0/24", "10.0.4.0/24"}));
  struct Want {
    const char* type;
    const char* time;
    const char* prefix;
    const char* origin;
  };
  const std::vector<Want> want = {
      {"withdraw", "2026-06-01T10:10:00Z", "10.0.3.0/24", "change"},
      {"change", "2026-06-01T10:20:00Z", "10.0.2.0/24", "change"},
      {"withdraw", "2026-06-01T10:30:00Z", "10.0.9.0/24", "change"},
      {"announce", "2026-06-01T10:30:00Z", "10.0.3.0/24", "change"},
      {"announce", "2026-06-01T10:40:00Z", "10.0.5.0/24", "change"},
      {"announce", "2026-06-01T10:50:00Z", "10.0.8.0/24", "seed"},
      {"change", "2026-06-01T10:55:00Z", "10.0.10.0/24", "seed"},
      {"withdraw", "2026-06-01T11:00:00Z", "10.0.5.0/24", "change"},
      {"announce", "2026-06-01T11:00:00Z", "10.0.6.0/24", "change"},
  };
  ASSERT_EQ(sc->Events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& e = sc->Events[i];
    EXPECT_EQ(e.Type, want[i].type) << i;
    EXPECT_EQ(e.EventTime, At(want[i].time)) << i;
    EXPECT_EQ(e.Prefix, want[i].prefix) << i;
    EXPECT_EQ(e.Origin, want[i].origin) << i;
    EXPECT_EQ(e.New.has_value(), e.Type != "withdraw") << i;
  }
  // B's change, the second event: the old side shows the interval that ended at 10:20 and the new
  // side the one that began there, whose start is given as UpdatedAt.
  const auto& change = sc->Events[1];
  ASSERT_TRUE(change.Old);
  EXPECT_EQ(change.Old->NextHop, "192.0.2.1");
  EXPECT_EQ(change.Old->ASPath, "100 200");
  EXPECT_EQ(change.Old->LocalPref, 100);
  EXPECT_EQ(change.Old->MED, 0);
  EXPECT_EQ(change.New->NextHop, "192.0.2.2");
  EXPECT_EQ(change.New->LocalPref, 200);
  EXPECT_EQ(change.New->UpdatedAt, At("2026-06-01T10:20:00Z"));
  // Peer intervals beginning inside the window, seeded ones included.
  ASSERT_EQ(sc->PeerEvents.size(), 2u);
  EXPECT_EQ(sc->PeerEvents[0].PeerIP, "192.0.2.11");
  EXPECT_EQ(sc->PeerEvents[0].State, "down");
  EXPECT_EQ(sc->PeerEvents[1].Origin, "seed");

  // A device filter keeps that device's keys only.
  auto dev = store_->ListBGPHistoryScenario(bg, {.ASID = s.as_id, .DeviceID = s.device2}, from, to, 0);
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->Events.size(), 1u);
  EXPECT_EQ(dev->Events[0].Prefix, "10.0.10.0/24");
}

TEST_F(HistoryWindowTest, ScenarioLimitAndCoveringMatch) {
  // The limit counts interval rows and not events. Two rows can fold into one change, so the
  // number of events is bounded by 3 but need not reach it.
  auto cut = store_->ListBGPHistoryScenario(bg, {.ASID = s.as_id}, from, to, 3);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_TRUE(cut->Truncated);
  EXPECT_LE(cut->Events.size(), 3u);
  // Exactly as many rows as the limit sets the flag even when nothing is left out.
  auto exact = store_->ListBGPHistoryScenario(bg, {.ASID = s.as_id, .Prefix = "10.0.2.0/24"}, from, to, 2);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->Truncated);
  EXPECT_EQ(exact->Events.size(), 1u);

  // Added after the limit checks so that their row counts stay as set up. Both begin after 10:00
  // and so appear as events and not in the initial state.
  AddBest(s, {.prefix = "10.0.0.0/16", .as_path = "100", .origin_as = 100, .from = At("2026-06-01T10:05:00Z")});
  AddBest(s, {.prefix = "10.0.0.0/8", .as_path = "100", .origin_as = 100, .from = At("2026-06-01T10:06:00Z")});
  auto cov = store_->ListBGPHistoryScenario(bg, {.ASID = s.as_id, .Prefix = "10.0.2.1", .Match = "covering"}, from,
                                            to, 0);
  ASSERT_TRUE(cov) << cov.error().message();
  std::set<std::string> prefixes;
  for (const auto& e : cov->Events) prefixes.insert(e.Prefix);
  for (const auto& p : cov->InitialState) prefixes.insert(p.Prefix);
  EXPECT_EQ(prefixes, (std::set<std::string>{"10.0.0.0/16", "10.0.0.0/8", "10.0.2.0/24"}));
}

TEST_F(HistoryWindowTest, Bins) {
  auto bins = store_->ListBGPHistoryBins(bg, {.ASID = s.as_id}, from, to, 600);
  ASSERT_TRUE(bins) << bins.error().message();
  struct Want {
    int idx;
    int64_t announces, changes, withdrawals, peer;
  };
  // The index is the time since `from` divided by 600 seconds, rounded down: 10:15 is 900 / 600,
  // bucket 1. Bucket 0 has no row, since D and G at 10:00 exactly lie outside the window, whereas
  // bucket 5 is listed with zeros.
  const std::vector<Want> want = {
      {1, 0, 0, 1, 1},  // C withdrawn at 10:10, a peer change at 10:15
      {2, 0, 1, 0, 0},  // B changed at 10:20; its old interval's end is no withdrawal
      {3, 1, 0, 1, 0},  // C again, I withdrawn
      {4, 1, 0, 0, 0},  // E; the seeded peer row at 10:45 does not count
      {5, 0, 0, 0, 0},  // K's end is followed at once; its seeded successor is not counted
      {6, 1, 0, 1, 0},  // at `to` exactly: F announced, E withdrawn
  };
  ASSERT_EQ(bins->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& b = (*bins)[i];
    EXPECT_EQ(b.T, from + std::chrono::seconds(600 * want[i].idx)) << i;
    EXPECT_EQ(b.Announces, want[i].announces) << i;
    EXPECT_EQ(b.Changes, want[i].changes) << i;
    EXPECT_EQ(b.Withdrawals, want[i].withdrawals) << i;
    EXPECT_EQ(b.PeerChanges, want[i].peer) << i;
  }
  // Width below 1 means a minute: a change at `to` of a one-hour window is bucket 60.
  auto minute = store_->ListBGPHistoryBins(bg, {.ASID = s.as_id}, from, to, 0);
  ASSERT_TRUE(minute);
  ASSERT_FALSE(minute->empty());
  EXPECT_EQ(minute->back().T, to);
}

// ---- RIB-history candidates ----

TEST_F(ROAStoreTest, RIBHistoryCandidatesWithROAStatus) {
  auto s = MakeScope();
  ASSERT_TRUE(store_->ImportBGPROAs(bg, s.as_id, "import", {{300, "10.1.0.0/16", 16}}));
  // The import stamps its entries with the database's clock, so the times around it are taken from
  // that clock too. An hour either way puts t1 clearly after the ROA's start and t0 clearly before
  // it.
  auto now = store_->BGPDatabaseNow(bg);
  ASSERT_TRUE(now);
  const Time t1 = *now + std::chrono::hours(1), t0 = *now - std::chrono::hours(1);
  AddRIB(s, {.prefix = "10.1.0.0/16", .peer_ip = "10.0.0.2", .as_path = "100 300", .origin_as = 300, .from = t1});
  AddRIB(s, {.prefix = "10.1.0.0/16", .peer_ip = "10.0.0.10", .as_path = "100 400", .origin_as = 400, .from = t1,
             .is_best = true});
  // A covered route without an origin would be invalid by the plain rule, but the candidates give
  // it an empty status.
  AddRIB(s, {.prefix = "10.1.0.0/16", .peer_ip = "10.0.0.3", .as_path = "", .origin_as = std::nullopt,
             .from = t1 + std::chrono::minutes(1)});
  AddRIB(s, {.prefix = "10.1.0.0/24", .peer_ip = "10.0.0.2", .as_path = "100 300", .origin_as = 300,
             .from = t1 + std::chrono::minutes(2), .to = t1 + std::chrono::minutes(3)});
  // Began before the ROAs were imported: still open, no ROA in force at its start.
  AddRIB(s, {.prefix = "10.1.0.0/16", .peer_ip = "10.0.0.4", .as_path = "100 300", .origin_as = 300, .from = t0});
  AddRIB(s, {.prefix = "10.2.0.0/16", .peer_ip = "10.0.0.2", .as_path = "100 300", .origin_as = 300, .from = t1});

  const store::BGPHistoryFilter f{.ASID = s.as_id, .Prefix = "10.1.0.0/16", .DeviceID = s.device};
  auto got = store_->ListBGPRIBHistoryCandidates(bg, f, t1, t1 + std::chrono::hours(1));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->Truncated);
  struct Want {
    const char* peer;
    const char* roa;
    bool open;
  };
  const std::vector<Want> want = {
      {"10.0.0.4", "unknown", true},
      {"10.0.0.10", "invalid", true},  // before 10.0.0.2 at the same start: text order
      {"10.0.0.2", "valid", true},
      {"10.0.0.3", "", true},
  };
  ASSERT_EQ(got->Intervals.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got->Intervals[i].PeerIP, want[i].peer) << i;
    EXPECT_EQ(got->Intervals[i].ROAStatus, want[i].roa) << i;
    EXPECT_EQ(!got->Intervals[i].ValidTo.has_value(), want[i].open) << i;
  }
  EXPECT_TRUE(got->Intervals[1].IsBest);

  // Covering 10.1.0.5: the /24 joins, longer than the ROA allows and still invalid.
  auto cov = store_->ListBGPRIBHistoryCandidates(
      bg, {.ASID = s.as_id, .Prefix = "10.1.0.5", .Match = "covering", .DeviceID = s.device}, t1,
      t1 + std::chrono::hours(1));
  ASSERT_TRUE(cov) << cov.error().message();
  ASSERT_EQ(cov->Intervals.size(), 5u);
  EXPECT_EQ(cov->Intervals[4].ROAStatus, "invalid");
  ASSERT_TRUE(cov->Intervals[4].ValidTo);

  // All ROAs closed: no status on any row.
  ASSERT_TRUE(store_->ImportBGPROAs(bg, s.as_id, "import", {}));
  auto closed = store_->ListBGPRIBHistoryCandidates(bg, f, t1, t1 + std::chrono::hours(1));
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->Intervals.size(), 4u);
  for (const auto& c : closed->Intervals) EXPECT_EQ(c.ROAStatus, "") << c.PeerIP;
}

TEST_F(ROAStoreTest, RIBHistoryCandidatesAreCapped) {
  auto s = MakeScope();
  const Time t = At("2026-06-01T10:00:00Z");
  // Builds one row more than the cap in a single statement; the rows differ in their path id
  // alone, which runs from 1.
  Exec("INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, peer_as, "
       "peer_type, prefix, path_id, next_hop, change_hash, valid_from) "
       "SELECT $1::uuid, $2::uuid, $3::uuid, '192.0.2.1', 'ipv4', 65100, 'ebgp', '10.1.0.0/16', g, '192.0.2.1', 0, "
       "$4::timestamptz "
       "FROM generate_series(1, $5::int) g",
       Args(s.as_id, s.rd_id, s.device, t, static_cast<int64_t>(store::kBGPRIBCandidateCap + 1)));
  const store::BGPHistoryFilter f{.ASID = s.as_id, .Prefix = "10.1.0.0/16", .DeviceID = s.device};
  // The window is the single instant at which the rows begin, so an interval starting exactly
  // there still counts.
  auto got = store_->ListBGPRIBHistoryCandidates(bg, f, t, t);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Truncated);
  EXPECT_EQ(got->Intervals.size(), store::kBGPRIBCandidateCap);
  // Leaves exactly as many rows as the cap. The flag must now be off: here it means that a row was
  // left out, unlike the scenario's, which is already set when the limit is just reached.
  Exec("DELETE FROM bgp_rib_entry_history WHERE as_id = $1 AND path_id = 1", Args(s.as_id));
  got = store_->ListBGPRIBHistoryCandidates(bg, f, t, t);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Truncated);
  EXPECT_EQ(got->Intervals.size(), store::kBGPRIBCandidateCap);
}

}  // namespace
}  // namespace lantix::store::postgres::testing
