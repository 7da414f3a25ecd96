/*
 * Runs the segment routing part of the store against a live database: batch upserts of prefix and
 * adjacency SIDs, the one-row-per-device capability upsert, lookups, and removal of stale rows. A
 * test creates its own devices, and areas where it needs them, writes through `store_`, then reads
 * back through the store's getters or with raw SQL via `One` and `Count`. The staleness tests also
 * rewrite `updated_at` directly, since the sweeps decide by comparing that column with a cutoff.
 * One test writes from two threads, so its outcome is checked as a set of allowed values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// The builders leave `AreaID` at its default because the batch calls take the area as an argument
// of their own. Table names and WHERE texts given to the SQL helpers are pasted into the statement
// unchanged, so values belong in `args`.
class SegmentRoutingTest : public RoutesFixture {
 protected:
  static store::SRPrefixSID Prefix(const std::string& prefix, int32_t value,
                                   const std::string& adv, int16_t algorithm = 0,
                                   int16_t flags = 0) {
    store::SRPrefixSID p;
    p.Prefix = prefix;
    p.SIDValue = value;
    p.Algorithm = algorithm;
    p.Flags = flags;
    p.AdvRouterID = adv;
    return p;
  }
  static store::SRAdjSID Adj(const std::string& device, const std::string& neighbor,
                             int32_t label, int16_t flags = 0, int16_t weight = 0) {
    store::SRAdjSID a;
    a.DeviceID = device;
    a.NeighborID = neighbor;
    a.SIDLabel = label;
    a.Flags = flags;
    a.Weight = weight;
    return a;
  }
  // An empty `srlb` and a missing `msd` stand for absent values; the capability test expects both
  // to end up as NULL.
  static store::SRCapability Cap(const std::string& device, std::string srgb, std::string srlb = "",
                                 std::optional<int16_t> msd = std::nullopt) {
    store::SRCapability c;
    c.DeviceID = device;
    c.SRGBRanges = std::move(srgb);
    c.SRLBRanges = std::move(srlb);
    c.NodeMSD = msd;
    return c;
  }
  static std::string NthPrefix(size_t i) {
    return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
  }
  // The count is cast to text because `One` hands back a string, which is then parsed.
  int64_t Count(std::string_view table, const std::string& where, const Args& args) {
    return std::stoll(One("SELECT count(*)::text FROM " + std::string(table) + " WHERE " + where, args));
  }
  // Moves the matching rows' updated_at back by `micros` microseconds.
  void Backdate(std::string_view table, const std::string& where, const Args& args, int micros) {
    // The divisor 1e6 is a numeric literal, so fractions of a second survive the division:
    // 5'000'000 gives 5 seconds and 1 gives one microsecond.
    auto tag = store_->Exec(bg_,
                            "UPDATE " + std::string(table) + " SET updated_at = updated_at - " +
                                "make_interval(secs => " + std::to_string(micros) + " / 1e6) WHERE " +
                                where,
                            args);
    // A fatal assertion leaves only this helper; the calling test is marked failed but runs on.
    ASSERT_TRUE(tag) << tag.error().message();
  }
  // An aggregate without GROUP BY yields exactly one row, and with several matches it is the
  // newest time that comes back.
  Time UpdatedAt(std::string_view table, const std::string& where, const Args& args) {
    auto rows = store_->QueryRow(bg_, "SELECT max(updated_at) FROM " + std::string(table) +
                                          " WHERE " + where, args);
    // ASSERT macros need a function returning void, so failures are recorded with EXPECT and the
    // default time is returned.
    EXPECT_TRUE(rows) << rows.error().message();
    Time t{};
    if (rows) {
      EXPECT_TRUE(rows->Scan(t));
    }
    return t;
  }
};

TEST_F(SegmentRoutingTest, SIDBatchesGoOutInStatementsOf10922Rows) {
  struct Case {
    size_t n;
    std::vector<int64_t> statements;
  };
  // The pairs sit on the chunk boundary: no rows means no statement at all, 10922 rows fill one
  // statement with no empty one after it, and 10923 rows spill a single row into a second.
  const Case cases[] = {{0, {}}, {1, {1}}, {3, {3}}, {10922, {10922}}, {10923, {10922, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // The statement sizes are looked up by area, so a new area per case keeps the rows of earlier
    // cases out of the comparison.
    std::string area = NewArea("normal", "isis");
    std::string dev = NewDevice();
    std::string nbr = NewDevice();
    std::vector<store::SRPrefixSID> prefixes;
    std::vector<store::SRAdjSID> adjs;
    for (size_t i = 0; i < c.n; ++i) {
      // The SID equals the index, which lets the check at the end recognise the last row by its
      // value.
      prefixes.push_back(Prefix(NthPrefix(i), static_cast<int32_t>(i), dev));
      // Device and neighbour are the same for the whole list, so the label alone keeps the
      // adjacency rows apart.
      adjs.push_back(Adj(dev, nbr, static_cast<int32_t>(16000 + i)));
    }
    ASSERT_TRUE(store_->UpsertSRPrefixSIDs(bg_, area, prefixes));
    ASSERT_TRUE(store_->UpsertSRAdjSIDs(bg_, area, adjs));
    EXPECT_EQ(RowsPerStatement("sr_prefix_sid", area), c.statements);
    EXPECT_EQ(RowsPerStatement("sr_adj_sid", area), c.statements);
    if (c.n > 0) {
      // The last row of the list is the one the short chunk carried.
      auto last = store_->GetPrefixSIDsByPrefix(bg_, area, NthPrefix(c.n - 1));
      ASSERT_TRUE(last) << last.error().message();
      ASSERT_EQ(last->size(), 1u);
      EXPECT_EQ((*last)[0].SIDValue, static_cast<int32_t>(c.n - 1));
    }
  }
}

TEST_F(SegmentRoutingTest, BatchUsesTheAreaArgumentNotTheRecordsArea) {
  std::string area = NewArea("normal", "isis");
  std::string other = NewArea("normal", "isis");
  std::string dev = NewDevice();
  auto p = Prefix("10.9.0.0/16", 9, dev);
  // The record names a different existing area than the call does, so the counts below tell which
  // of the two was used.
  p.AreaID = other;
  // The neighbour has to be a real device too, or the insert would fail on its foreign key.
  auto a = Adj(dev, NewDevice(), 24000);
  a.AreaID = other;
  ASSERT_TRUE(store_->UpsertSRPrefixSIDs(bg_, area, {p}));
  ASSERT_TRUE(store_->UpsertSRAdjSIDs(bg_, area, {a}));
  EXPECT_EQ(Count("sr_prefix_sid", "area_id = $1::uuid", Args(area)), 1);
  EXPECT_EQ(Count("sr_adj_sid", "area_id = $1::uuid", Args(area)), 1);
  // The zero counts matter as much as the ones above: they rule out a row written under both
  // areas.
  EXPECT_EQ(Count("sr_prefix_sid", "area_id = $1::uuid", Args(other)), 0);
  EXPECT_EQ(Count("sr_adj_sid", "area_id = $1::uuid", Args(other)), 0);
}

TEST_F(SegmentRoutingTest, ReUpsertReplacesValuesAndKeepsTheKey) {
  std::string area = NewArea("normal", "isis");
  std::string dev = NewDevice();
  std::string nbr = NewDevice();
  ASSERT_TRUE(store_->UpsertSRPrefixSIDs(bg_, area, {Prefix("10.1.0.0/16", 100, dev, 0, 0x40)}));
  // The first record matches the stored row in prefix, router and algorithm and replaces it; the
  // second differs in algorithm and becomes a row of its own. Three records written therefore
  // leave two rows, with SIDs 200 and 300.
  ASSERT_TRUE(store_->UpsertSRPrefixSIDs(bg_, area, {Prefix("10.1.0.0/16", 200, dev, 0, 0x20),
                                                     Prefix("10.1.0.0/16", 300, dev, 1, 0)}));
  auto got = store_->GetPrefixSIDsByPrefix(bg_, area, "10.1.0.0/16");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // Sorting by algorithm makes the indexes below independent of the order in which the lookup
  // returns rows.
  std::sort(got->begin(), got->end(),
            [](const auto& x, const auto& y) { return x.Algorithm < y.Algorithm; });
  EXPECT_EQ((*got)[0].SIDValue, 200);
  EXPECT_EQ((*got)[0].Flags, 0x20);
  EXPECT_EQ((*got)[0].AdvRouterID, dev);
  EXPECT_EQ((*got)[0].AreaID, area);
  EXPECT_EQ((*got)[1].Algorithm, 1);
  EXPECT_EQ((*got)[1].SIDValue, 300);

  ASSERT_TRUE(store_->UpsertSRAdjSIDs(bg_, area, {Adj(dev, nbr, 24001, 0x30, 1)}));
  ASSERT_TRUE(store_->UpsertSRAdjSIDs(bg_, area, {Adj(dev, nbr, 24001, 0x10, 7)}));
  // Flags 0x10 print as 16, so the second write reads "16/7"; had the first one stayed, it would
  // be "48/1".
  EXPECT_EQ(One("SELECT flags || '/' || weight FROM sr_adj_sid WHERE area_id = $1::uuid",
                Args(area)),
            "16/7");
  EXPECT_EQ(Count("sr_adj_sid", "area_id = $1::uuid", Args(area)), 1);
}

TEST_F(SegmentRoutingTest, CapabilityUpsertReplacesAndClearsAbsentValues) {
  std::string dev = NewDevice();
  ASSERT_TRUE(store_->UpsertSRCapability(
      bg_, Cap(dev, R"([{"base":16000,"range":8000}])", R"([{"base":15000,"range":1000}])", 10)));
  // The ranges were sent without spaces and are expected with them, because the comparison is with
  // the text the database prints for its stored JSON, not with the text that was sent.
  EXPECT_EQ(One("SELECT srlb_ranges::text || '|' || node_msd FROM sr_capability WHERE device_id = "
                "$1::uuid",
                Args(dev)),
            R"([{"base": 15000, "range": 1000}]|10)");
  // Leaving out SRLB and MSD must clear the earlier 15000 range and the depth of 10, not keep
  // them: the upsert replaces the whole row.
  ASSERT_TRUE(store_->UpsertSRCapability(bg_, Cap(dev, R"([{"base":20000,"range":100}])")));
  EXPECT_EQ(One("SELECT (srlb_ranges IS NULL AND node_msd IS NULL)::text FROM sr_capability "
                "WHERE device_id = $1::uuid",
                Args(dev)),
            "true");

  // A device without a capability row is missing from the map instead of appearing with an empty
  // value, hence a size of 1 for two devices asked.
  std::string bare = NewDevice();
  auto caps = store_->GetSRCapabilitiesByDevices(bg_, {dev, bare});
  ASSERT_TRUE(caps) << caps.error().message();
  ASSERT_EQ(caps->size(), 1u);
  EXPECT_EQ(caps->at(dev), R"([{"base": 20000, "range": 100}])");
  // An empty device list is a valid question with an empty answer, not an error.
  auto none = store_->GetSRCapabilitiesByDevices(bg_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SegmentRoutingTest, BadInputFailsWithItsPhraseAndWritesNothing) {
  std::string area = NewArea("normal", "isis");
  std::string dev = NewDevice();
  // Host bits beyond the mask fail the cast and with it the whole chunk.
  auto st = store_->UpsertSRPrefixSIDs(
      bg_, area, {Prefix("10.2.0.0/16", 1, dev), Prefix("10.3.0.1/16", 2, dev)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Code::kInternal);
  EXPECT_TRUE(st.error().message().starts_with("upsert sr prefix sids batch: ")) << st.error().message();
  // The first record was valid on its own, so a count of zero shows that the failing second one
  // undid it as well.
  EXPECT_EQ(Count("sr_prefix_sid", "area_id = $1::uuid", Args(area)), 0);

  // Unknown devices fail on the foreign keys.
  std::string ghost = "00000000-0000-4000-8000-000000000001";
  // Here the device exists and only the neighbour is unknown, so it is the neighbour's reference
  // that fails.
  st = store_->UpsertSRAdjSIDs(bg_, area, {Adj(dev, ghost, 1)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Code::kInternal);
  EXPECT_TRUE(st.error().message().starts_with("upsert sr adj sids batch: ")) << st.error().message();
  // The ranges are valid JSON, which leaves the unknown device as the only reason to fail.
  st = store_->UpsertSRCapability(bg_, Cap(ghost, "[]"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("upsert sr capability: ")) << st.error().message();
  // SRGB is required, and must be JSON.
  st = store_->UpsertSRCapability(bg_, Cap(dev, "not json"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Code::kInternal);

  // Text that is no prefix is an error, unlike a well-formed prefix that matches nothing, which
  // gives an empty list.
  auto bad = store_->GetPrefixSIDsByPrefix(bg_, area, "not a prefix");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("get prefix sids by prefix: ")) << bad.error().message();
}

TEST_F(SegmentRoutingTest, PrefixLookupMatchesTheWholePrefix) {
  std::string area = NewArea("normal", "isis");
  std::string other = NewArea("normal", "isis");
  std::string dev = NewDevice();
  ASSERT_TRUE(store_->UpsertSRPrefixSIDs(bg_, area, {Prefix("10.1.0.0/16", 5, dev),
                                                     Prefix("198.18.0.1/32", 6, dev),
                                                     Prefix("fd00:1::/64", 7, dev)}));
  // The same prefix in a second area would show up as a second match if the lookup ignored its
  // area argument.
  ASSERT_TRUE(store_->UpsertSRPrefixSIDs(bg_, other, {Prefix("10.1.0.0/16", 8, dev)}));
  struct Case {
    std::string ask;
    std::vector<std::string> want;
  };
  const Case cases[] = {{"10.1.0.0/16", {"10.1.0.0/16"}},
                        {"10.1.0.0/24", {}},
                        {"198.18.0.1/32", {"198.18.0.1/32"}},
                        {"198.18.0.1", {"198.18.0.1/32"}},
                        {"fd00:1::/64", {"fd00:1::/64"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    auto got = store_->GetPrefixSIDsByPrefix(bg_, area, c.ask);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> prefixes;
    for (const auto& p : *got) prefixes.push_back(p.Prefix);
    EXPECT_EQ(prefixes, c.want);
  }
}

// Three devices separate the two conditions of a sweep. `stale` is listed and old, `fresh` is
// listed but sits on the cutoff, and `unlisted` is old but not named, so only `stale` may go.
TEST_F(SegmentRoutingTest, StaleRemovalDeletesOnlyListedRowsStrictlyBeforeTheCutoff) {
  std::string area = NewArea("normal", "isis");
  std::string other = NewArea("normal", "isis");
  std::string stale = NewDevice();
  std::string fresh = NewDevice();
  std::string unlisted = NewDevice();
  for (const auto& d : {stale, fresh, unlisted}) {
    ASSERT_TRUE(store_->UpsertSRCapability(bg_, Cap(d, "[]")));
    ASSERT_TRUE(store_->UpsertSRPrefixSIDs(bg_, area, {Prefix("10.4.0.0/16", 1, d)}));
    ASSERT_TRUE(store_->UpsertSRPrefixSIDs(bg_, other, {Prefix("10.4.0.0/16", 1, d)}));
    // The neighbour is `fresh`, except for `fresh` itself, which gets `stale`, so no device
    // becomes its own neighbour.
    ASSERT_TRUE(store_->UpsertSRAdjSIDs(bg_, area, {Adj(d, fresh == d ? stale : fresh, 30)}));
    ASSERT_TRUE(store_->UpsertSRAdjSIDs(bg_, other, {Adj(d, fresh == d ? stale : fresh, 30)}));
  }
  // Every row but those of `fresh` is one microsecond before the cutoff; `fresh` sits
  // exactly on it.
  Time cutoff = UpdatedAt("sr_capability", "device_id = $1::uuid", Args(fresh));
  for (const auto& [table, col] : {std::pair{"sr_capability", "device_id"},
                                   std::pair{"sr_prefix_sid", "adv_router_id"},
                                   std::pair{"sr_adj_sid", "device_id"}}) {
    // There is no area filter here, so the rows in `other` age in the same way. Their survival
    // further down can then only come from the area argument of the sweep.
    auto tag = store_->Exec(bg_,
                            std::string("UPDATE ") + table + " SET updated_at = CASE WHEN " + col +
                                " = $1::uuid THEN $2::timestamptz ELSE $2::timestamptz - "
                                "interval '1 microsecond' END WHERE " + col +
                                " = ANY($3::uuid[])",
                            Args(fresh, cutoff, std::vector<std::string>{stale, fresh, unlisted}));
    ASSERT_TRUE(tag) << tag.error().message();
  }

  // An empty list touches nothing.
  for (auto r : {store_->RemoveStaleSRCapability(bg_, {}, cutoff + std::chrono::hours(1)),
                 store_->RemoveStaleSRPrefixSIDs(bg_, area, {}, cutoff + std::chrono::hours(1)),
                 store_->RemoveStaleSRAdjSIDs(bg_, area, {}, cutoff + std::chrono::hours(1))}) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 0);
  }

  const std::vector<std::string> listed = {stale, fresh};
  auto caps = store_->RemoveStaleSRCapability(bg_, listed, cutoff);
  auto prefixes = store_->RemoveStaleSRPrefixSIDs(bg_, area, listed, cutoff);
  auto adjs = store_->RemoveStaleSRAdjSIDs(bg_, area, listed, cutoff);
  ASSERT_TRUE(caps) << caps.error().message();
  ASSERT_TRUE(prefixes) << prefixes.error().message();
  ASSERT_TRUE(adjs) << adjs.error().message();
  // The result is the number of rows deleted; 2 would mean that the row exactly on the cutoff went
  // too.
  EXPECT_EQ(*caps, 1);
  EXPECT_EQ(*prefixes, 1);
  EXPECT_EQ(*adjs, 1);

  // Joins the surviving ids into one string. Capability rows are not tied to an area, so an empty
  // `a` puts TRUE in the filter and binds a single parameter, leaving no $2 without a use.
  auto left = [&](std::string_view table, std::string_view col, const std::string& a) {
    return One(std::string("SELECT string_agg(") + std::string(col) +
                   "::text, ',' ORDER BY " + std::string(col) + ") FROM " + std::string(table) +
                   " WHERE " + (a.empty() ? "TRUE" : "area_id = $2::uuid") + " AND " +
                   std::string(col) + " = ANY($1::uuid[])",
               a.empty() ? Args(std::vector<std::string>{stale, fresh, unlisted})
                         : Args(std::vector<std::string>{stale, fresh, unlisted}, a));
  };
  // Text order equals the database's uuid order here, since lower-case hex digits sort by value
  // and the hyphens stand at fixed places.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  };
  EXPECT_EQ(left("sr_capability", "device_id", ""), sorted({fresh, unlisted}));
  EXPECT_EQ(left("sr_prefix_sid", "adv_router_id", area), sorted({fresh, unlisted}));
  EXPECT_EQ(left("sr_adj_sid", "device_id", area), sorted({fresh, unlisted}));
  // The other area's rows are out of reach of this area's sweep.
  EXPECT_EQ(left("sr_prefix_sid", "adv_router_id", other), sorted({stale, fresh, unlisted}));
  EXPECT_EQ(left("sr_adj_sid", "device_id", other), sorted({stale, fresh, unlisted}));
}

TEST_F(SegmentRoutingTest, RowsRewrittenInTheWritingTransactionSurviveItsCutoff) {
  std::string area = NewArea("normal", "isis");
  std::string kept = NewDevice();
  std::string dropped = NewDevice();
  ASSERT_TRUE(store_->UpsertSRPrefixSIDs(bg_, area, {Prefix("10.5.0.0/16", 1, kept),
                                                     Prefix("10.6.0.0/16", 2, dropped)}));
  ASSERT_TRUE(store_->UpsertSRCapability(bg_, Cap(kept, "[]")));
  ASSERT_TRUE(store_->UpsertSRCapability(bg_, Cap(dropped, "[]")));
  // Five seconds back puts the old rows well before the cutoff, which lies one second in the past.
  Backdate("sr_prefix_sid", "area_id = $1::uuid", Args(area), 5'000'000);
  Backdate("sr_capability", "device_id = ANY($1::uuid[])",
           Args(std::vector<std::string>{kept, dropped}), 5'000'000);

  // A later snapshot rewrites only `kept`, then sweeps both with a cutoff taken before it.
  Time cutoff = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::seconds(1));
  int64_t caps = -1, prefixes = -1;
  auto st = store_->WithTx(bg_, [&](store::Store& tx) -> Status {
    // The upserts must come before the sweeps. Swept first, `kept` would still carry its backdated
    // time and be deleted with `dropped`, giving counts of 2.
    if (auto s = tx.UpsertSRCapability(bg_, Cap(kept, "[]")); !s) return s;
    if (auto s = tx.UpsertSRPrefixSIDs(bg_, area, {Prefix("10.5.0.0/16", 1, kept)}); !s) return s;
    auto c = tx.RemoveStaleSRCapability(bg_, {kept, dropped}, cutoff);
    if (!c) return std::unexpected(c.error());
    auto p = tx.RemoveStaleSRPrefixSIDs(bg_, area, {kept, dropped}, cutoff);
    if (!p) return std::unexpected(p.error());
    caps = *c;
    prefixes = *p;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(caps, 1);
  EXPECT_EQ(prefixes, 1);
  EXPECT_EQ(One("SELECT string_agg(host(prefix), ',') FROM sr_prefix_sid WHERE area_id = $1::uuid",
                Args(area)),
            "10.5.0.0");
  auto left = store_->GetSRCapabilitiesByDevices(bg_, {kept, dropped});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
  EXPECT_TRUE(left->contains(kept));
}

// A device in two IS-IS levels has its one capability row written by both areas'
// intakes at once; each sweeps only rows older than its own cutoff.
TEST_F(SegmentRoutingTest, ConcurrentIntakesOfOneDeviceShareItsCapability) {
  std::string dev = NewDevice();
  // Both threads count into this, so it has to be atomic.
  std::atomic<int> failures{0};
  auto intake = [&](int msd) {
    // Repeating the transaction gives the two threads many chances to overlap on the same row.
    for (int i = 0; i < 25; ++i) {
      Time cutoff = std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now() - std::chrono::seconds(1));
      auto st = store_->WithTx(bg_, [&](store::Store& tx) -> Status {
        if (auto s = tx.UpsertSRCapability(bg_, Cap(dev, R"([{"base":16000,"range":8000}])", "",
                                                     static_cast<int16_t>(msd)));
            !s)
          return s;
        // The count is not checked, only that the sweep succeeds: the row was written a moment ago
        // and is newer than the cutoff.
        auto n = tx.RemoveStaleSRCapability(bg_, {dev}, cutoff);
        if (!n) return std::unexpected(n.error());
        return Ok();
      });
      if (!st) {
        ++failures;
        ADD_FAILURE() << st.error().message();
      }
    }
  };
  // The lambda refers to `dev`, `failures` and the fixture by reference, so both threads must be
  // joined before the test returns.
  std::thread l1(intake, 1), l2(intake, 2);
  l1.join();
  l2.join();
  EXPECT_EQ(failures.load(), 0);
  std::string msd = One("SELECT node_msd::text FROM sr_capability WHERE device_id = $1::uuid", Args(dev));
  // Either thread may write last, so both values are right; the check is that one whole write
  // remains.
  EXPECT_TRUE(msd == "1" || msd == "2") << msd;
}

}  // namespace
}  // namespace lantix::store::postgres
