/*
 * Runs the traffic part of the store against a real Postgres database: latest interface samples,
 * hourly utilization buckets, link utilization and the congestion report. Each test builds its own
 * devices, areas and interfaces through the fixture's store, calls one or more store methods, then
 * checks the result through the store's readers or with direct SQL. The helpers at the top insert
 * rows that the tested methods expect to find, and some of them write past the store's own API so
 * that a test can place data in past hours. Several tests send the same data through the one-row
 * method and the batch method, because both must follow the same rules.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "internal/store/errors.h"
#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using namespace std::chrono_literals;
using testing::RoutesFixture;

// Holds the helpers shared by the tests below. Those that return a value use EXPECT and carry on
// after a failure, since ASSERT needs a void function.
class TrafficStoreTest : public RoutesFixture {
 protected:
  // The optional arguments use an empty string for "not set", and NULLIF turns that into a
  // database null before the cast, because an empty string cannot be cast to uuid or inet. The
  // speed is fixed at 1000 Mbps, which the congestion test reads back.
  std::string Port(const std::string& device, int if_index, const std::string& name = "",
                   const std::string& area = "", const std::string& peer = "") {
    return One(
        "INSERT INTO interface (device_id, if_index, if_name, area_id, peer_id, speed_mbps) "
        "VALUES ($1::uuid, $2, NULLIF($3, ''), NULLIF($4, '')::uuid, NULLIF($5, '')::inet, 1000) "
        "RETURNING id::text",
        Args(device, if_index, name, area, peer));
  }

  // Creates n interfaces with one statement, which keeps the test with thousands of ports quick.
  // Callers pair ids[k] with if_index k + 1, so ids[0] stands for eth1. Unlike Port, it sets no
  // speed, area or peer.
  std::vector<std::string> Ports(const std::string& device, int n) {
    auto rows = store_->Query(bg_,
                              "INSERT INTO interface (device_id, if_index, if_name) "
                              "SELECT $1::uuid, g, 'eth' || g FROM generate_series(1, $2::int) g "
                              "RETURNING id::text",
                              Args(device, n));
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> ids;
    // On a failed query the list comes back empty, so a caller that indexes into it has to check
    // the size first.
    if (!rows) return ids;
    for (Row r : *rows) {
      std::string id;
      EXPECT_TRUE(r.Scan(id));
      ids.push_back(id);
    }
    return ids;
  }

  // Puts a device into an area through the membership table. This is separate from the area_id
  // that Port can set on a single interface.
  void Member(const std::string& device, const std::string& area) {
    ASSERT_TRUE(store_->Exec(bg_,
                             "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                             Args(device, area)));
  }

  // Hourly buckets of one interface, `hours_ago` back from the current hour.
  void Buckets(const std::string& iface, const std::string& device, const std::vector<std::pair<int, double>>& at) {
    // Each pair is written as one bucket with a single sample, so its maximum and its average are
    // equal. With hours_ago = 1 at 14:20 the bucket time is 13:00; 0 would be the bucket of the
    // running hour.
    for (auto [hours_ago, util] : at) {
      ASSERT_TRUE(store_->Exec(bg_,
                               "INSERT INTO utilization_history (interface_id, device_id, bucket_time, max_util, "
                               "avg_util, samples) VALUES ($1::uuid, $2::uuid, "
                               "date_trunc('hour', NOW()) - make_interval(hours => $3::int), $4, $4, 1)",
                               Args(iface, device, hours_ago, util)));
    }
  }

  // Tells how a batch was split. The system column xmin holds the transaction that wrote a row, so
  // rows written by one statement outside a larger transaction share a value and form one group.
  // If all the statements ran in one transaction, they would show up as a single group.
  std::vector<int64_t> StatsRowsPerStatement(const std::string& device) {
    auto rows = store_->Query(bg_,
                              "SELECT count(*) FROM interface_stats_latest WHERE device_id = $1::uuid "
                              "GROUP BY xmin::text ORDER BY 1 DESC",
                              Args(device));
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<int64_t> out;
    if (!rows) return out;
    for (Row r : *rows) {
      int64_t n = 0;
      EXPECT_TRUE(r.Scan(n));
      out.push_back(n);
    }
    return out;
  }

  // Builds a sample with fixed counters and the same rate in both directions. Without a rate, the
  // utilization and the speed stay absent too, which is the kind of sample that must not wipe
  // stored values.
  static InterfaceStats Sample(const std::string& iface, const std::string& device, int if_index,
                               std::optional<double> rate) {
    InterfaceStats s;
    s.InterfaceID = iface;
    s.DeviceID = device;
    s.IfIndex = if_index;
    s.CollectedAt = Now();
    s.InOctets = 1000;
    s.OutOctets = 2000;
    s.InRateBps = rate;
    s.OutRateBps = rate;
    // This is the percentage for a 1000 Mbps port: 5e6 bps of 1e9 bps is 0.5 percent, the same as
    // 5e6 / 1e7.
    if (rate) s.UtilizationPct = *rate / 1e7;
    if (rate) s.SpeedMbps = 1000;
    return s;
  }
};

// Two upserts hit the same row, and the conflict rule differs by column: counters take the new
// value even when it is absent, while rates, utilization and speed keep the old value when the new
// sample has none.
TEST_F(TrafficStoreTest, SampleWithoutRatesKeepsRatesAndSpeed) {
  const std::string d = NewDevice();
  const std::string i = Port(d, 3, "Gi0/3");
  ASSERT_TRUE(store_->UpsertLatestStats(bg_, Sample(i, d, 3, 5e6)));
  auto later = Sample(i, d, 3, std::nullopt);
  later.InOctets = 9000;
  // One counter changes and the other is removed, so both outcomes for a counter are checked in
  // one pass.
  later.OutOctets.reset();
  later.CollectedAt = Now() + 1s;
  ASSERT_TRUE(store_->UpsertLatestStats(bg_, later));
  auto got = store_->GetLatestStatsByInterfaceID(bg_, i);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, i);
  EXPECT_EQ(got->IfName, "Gi0/3");
  EXPECT_EQ(got->InOctets, 9000);
  EXPECT_FALSE(got->OutOctets.has_value()) << "a missing counter becomes null";
  EXPECT_EQ(got->InRateBps, 5e6);
  // The first sample gave 5e6 / 1e7 = 0.5, and the second carried no utilization, so 0.5 has to
  // survive.
  EXPECT_EQ(got->UtilizationPct, 0.5);
  EXPECT_EQ(got->SpeedMbps, 1000);
  // The database keeps microseconds (rounded).
  EXPECT_LE(std::chrono::abs(got->CollectedAt - later.CollectedAt), std::chrono::microseconds(1));
}

// The interface exists but has no sample yet. The error has to keep its not-found class after the
// store has added its own phrase, since callers test the class and logs show the phrase.
TEST_F(TrafficStoreTest, MissingRowIsNotFound) {
  const std::string d = NewDevice();
  const std::string i = Port(d, 1);
  auto got = store_->GetLatestInterfaceStats(bg_, i);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotFound(got.error())) << got.error().message();
  EXPECT_NE(got.error().message().find("get latest stats by interface id"), std::string::npos);
}

TEST_F(TrafficStoreTest, BatchesSplitAtThe3640RowLimit) {
  const std::string d = NewDevice();
  // 7281 is 2 * 3640 + 1, the smallest number of rows that fills two statements and still needs a
  // third, so an off-by-one in the split would change the group sizes.
  const auto ids = Ports(d, 7281);
  // A short list would make the loop below build fewer rows and the group sizes would then fail
  // for the wrong reason.
  ASSERT_EQ(ids.size(), 7281u);
  std::vector<InterfaceStats> rows;
  for (size_t k = 0; k < ids.size(); ++k) rows.push_back(Sample(ids[k], d, static_cast<int>(k + 1), 1e6));
  ASSERT_TRUE(store_->UpsertLatestStatsBatch(bg_, rows));
  EXPECT_EQ(StatsRowsPerStatement(d), (std::vector<int64_t>{3640, 3640, 1}));
}

// An interface can vanish between taking a sample and writing it. The batch has to skip such a row
// and still report success, whether other rows remain or none do.
TEST_F(TrafficStoreTest, BatchDropsRowsOfDeletedInterfaces) {
  const std::string d = NewDevice();
  const auto ids = Ports(d, 3);
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM interface WHERE id = $1::uuid", Args(ids[1])));
  struct Case {
    const char* name;
    std::vector<int> rows;  // indexes into ids
    int64_t want_written;
  };
  const Case cases[] = {
      {"several rows, one gone", {0, 1, 2}, 2},
      {"one row, gone", {1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote. Without it the second case would count the two rows
    // left by the first instead of 0.
    ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM interface_stats_latest WHERE device_id = $1::uuid", Args(d)));
    std::vector<InterfaceStats> rows;
    // The deleted id is still in ids, so index 1 produces a well-formed uuid that matches no
    // interface.
    for (int k : c.rows) rows.push_back(Sample(ids[k], d, k + 1, 1e6));
    auto st = store_->UpsertLatestStatsBatch(bg_, rows);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(One("SELECT count(*)::text FROM interface_stats_latest WHERE device_id = $1::uuid", Args(d)),
              std::to_string(c.want_written));
  }
}

// A malformed id is treated differently from the id of a deleted interface: it fails the whole
// batch instead of being dropped.
TEST_F(TrafficStoreTest, BatchWithABadIDFailsClearlyAndWritesNothing) {
  const std::string d = NewDevice();
  const auto ids = Ports(d, 2);
  // Stores a known rate first. The batch then tries to set 9e6 on the same row, so reading back
  // 1e6 proves that the valid row in front of the bad one was not written either.
  ASSERT_TRUE(store_->UpsertLatestStats(bg_, Sample(ids[0], d, 1, 1e6)));
  // The quote, braces and comma have a meaning of their own in array and JSON text, so this id
  // also checks that an id is taken as one value however the batch is passed to the database.
  auto bad = Sample("not-a-uuid\"},{", d, 2, 1e6);
  auto st = store_->UpsertLatestStatsBatch(bg_, {Sample(ids[0], d, 1, 9e6), bad});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("upsert latest stats batch"), std::string::npos) << st.error().message();
  auto got = store_->GetLatestStatsByInterfaceID(bg_, ids[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->InRateBps, 1e6) << "the statement wrote nothing";
}

// The batch statement stores what the one-row statement stores, column for column,
// for every kind of value (absent counters and rates, extreme numbers, times with
// nanoseconds rounded to microseconds, before 2000, none at all) and keeps the same
// conflict rules on a second sample; a rate that is not a number is stored as absent.
TEST_F(TrafficStoreTest, BatchStoresWhatTheOneRowStatementStores) {
  using std::chrono::nanoseconds;
  const Time base = Time(nanoseconds(1'767'225'600'000'000'000LL));  // 2026-01-01
  // edit changes a common base sample to fit the case. nan_rate marks cases with a rate that is
  // not finite, infinity included, where the expected row has to be prepared separately.
  struct Case {
    const char* name;
    std::function<void(InterfaceStats&)> edit;
    bool nan_rate = false;
  };
  // The two half-microsecond cases are neighbours on purpose: 123457.5 and 123456.5. Rounding
  // halves up gives 123458 and 123457, rounding halves to even gives 123458 and 123456, so a
  // difference in the rounding rule shows up in the second case. The next case is 999999.6
  // microseconds, which rounds to 1000000 and has to carry into the seconds.
  const Case cases[] = {
      {"plain", [](InterfaceStats&) {}},
      {"no counters, no rates, no speed",
       [](InterfaceStats& s) {
         s.InOctets.reset();
         s.OutOctets.reset();
         s.InRateBps.reset();
         s.OutRateBps.reset();
         s.UtilizationPct.reset();
         s.SpeedMbps.reset();
       }},
      {"extreme numbers",
       [](InterfaceStats& s) {
         // The limits of the 64-bit and 32-bit types would expose a detour through a narrower type
         // or through a double, which cannot hold INT64_MAX exactly.
         s.InOctets = INT64_MAX;
         s.OutOctets = INT64_MIN;
         s.InErrors = 0;
         s.OutDiscards = -1;
         s.InPps = 1e-300;
         // Negative zero compares equal to zero as a number but is printed with its sign, and the
         // rows are compared as text.
         s.OutPps = -0.0;
         s.InRateBps = 1.7976931348623157e308;
         s.SpeedMbps = INT32_MAX;
         s.IfIndex = INT32_MAX;
       }},
      {"half a microsecond, odd", [&](InterfaceStats& s) { s.CollectedAt = base + nanoseconds(123'457'500); }},
      {"half a microsecond, even", [&](InterfaceStats& s) { s.CollectedAt = base + nanoseconds(123'456'500); }},
      {"rounds into the next second", [&](InterfaceStats& s) { s.CollectedAt = base + nanoseconds(999'999'600); }},
      {"before 2000", [](InterfaceStats& s) { s.CollectedAt = Time(nanoseconds(-1'234'567'890'123'456'789LL)); }},
      {"not a number", [](InterfaceStats& s) { s.InRateBps = std::nan(""); }, true},
      {"infinite", [](InterfaceStats& s) { s.OutRateBps = INFINITY; }, true},
  };
  // Joins the stored columns into one text so that two rows can be compared at once. The interface
  // id is left out because it differs between the rows being compared.
  auto stored = [&](const std::string& iface) {
    return One("SELECT concat_ws('|', device_id, if_index, collected_at, in_octets, out_octets, in_ucast_pkts, "
               "out_ucast_pkts, in_errors, out_errors, in_discards, out_discards, in_rate_bps, out_rate_bps, in_pps, "
               "out_pps, utilization_pct, speed_mbps, 'end') FROM interface_stats_latest WHERE interface_id = $1::uuid",
               Args(iface));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device for each case means that the first write is an insert and the second one a
    // conflict.
    const std::string d = NewDevice();
    const auto ids = Ports(d, 3);  // one by the single statement, two by the batch
    ASSERT_EQ(ids.size(), 3u);
    // All three interfaces get the same index 4 and the same time, although their ports are
    // numbered 1 to 3, because both columns are part of the compared text. The edit comes last:
    // placed before the fixed time, the cases that change CollectedAt would lose their value.
    auto sample = [&](const std::string& iface) {
      auto s = Sample(iface, d, 4, 5e6);
      s.CollectedAt = base;
      s.InUcastPkts = 11;
      c.edit(s);
      return s;
    };
    auto one = sample(ids[0]);
    if (c.nan_rate) {
      // The one-row statement would keep the special value: the expectation is the
      // row without it.
      if (one.InRateBps && !std::isfinite(*one.InRateBps)) one.InRateBps.reset();
      if (one.OutRateBps && !std::isfinite(*one.OutRateBps)) one.OutRateBps.reset();
    }
    ASSERT_TRUE(store_->UpsertLatestStats(bg_, one));
    ASSERT_TRUE(store_->UpsertLatestStatsBatch(bg_, {sample(ids[1]), sample(ids[2])}));
    EXPECT_EQ(stored(ids[1]), stored(ids[0]));
    EXPECT_EQ(stored(ids[2]), stored(ids[0]));
    // A later sample without rates: counters replaced, rates and speed kept.
    auto later = [&](const std::string& iface) {
      auto s = Sample(iface, d, 5, std::nullopt);
      // 300 seconds after the base is later than the time in any case above, since the edits add
      // less than a second or go back before 2000.
      s.CollectedAt = base + 300s;
      return s;
    };
    ASSERT_TRUE(store_->UpsertLatestStats(bg_, later(ids[0])));
    ASSERT_TRUE(store_->UpsertLatestStatsBatch(bg_, {later(ids[1]), later(ids[2])}));
    // The second round goes through the conflict branch on both paths, so a rule that differs for
    // some column would make the texts differ here even when the inserts agreed.
    EXPECT_EQ(stored(ids[1]), stored(ids[0]));
    EXPECT_EQ(stored(ids[2]), stored(ids[0]));
  }
  // A batch without times is stamped by the database.
  const std::string d = NewDevice();
  const auto ids = Ports(d, 2);
  ASSERT_EQ(ids.size(), 2u);
  auto untimed = Sample(ids[0], d, 1, 1e6), untimed2 = Sample(ids[1], d, 2, 1e6);
  // A default-constructed Time stands for "no time given".
  untimed.CollectedAt = untimed2.CollectedAt = Time{};
  ASSERT_TRUE(store_->UpsertLatestStatsBatch(bg_, {untimed, untimed2}));
  // An hour of tolerance is ample for a slow run, yet a zero time stored as it stands would be
  // decades away and fail.
  EXPECT_EQ(One("SELECT (abs(extract(epoch FROM NOW() - collected_at)) < 3600)::text FROM interface_stats_latest "
                "WHERE interface_id = $1::uuid",
                Args(ids[0])),
            "true");
}

// Feeds three samples into one hourly bucket and checks the running values after each, once
// through the one-row method and once through the batch method.
TEST_F(TrafficStoreTest, BucketArithmetic) {
  struct Step {
    double util;
    std::optional<int64_t> in_bps;
    double want_max, want_avg;
    int want_samples;
    std::optional<int64_t> want_avg_in, want_max_in;
  };
  // The average utilization runs 10, (10 + 20) / 2 = 15, (10 + 20 + 60) / 3 = 30. The second
  // sample has no rate, so the rate average stays at 100, but it still counts as a sample: the
  // third step gives (100 * 2 + 200) / 3 = 133, not the 150 that two rates alone would give.
  const std::vector<Step> steps = {
      {10, 100, 10, 10, 1, 100, 100},
      {20, std::nullopt, 20, 15, 2, 100, 100},
      {60, 200, 60, 30, 3, 133, 200},
  };
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    // Each mode gets its own interface, so the second one starts from an empty bucket as well.
    const std::string d = NewDevice();
    const std::string i = Port(d, 1);
    for (const auto& s : steps) {
      // Both directions get the same rate, which lets one expected value serve for in and out.
      UtilizationBucketOpt o{.InBps = s.in_bps, .OutBps = s.in_bps, .InErrors = 5, .OutErrors = std::nullopt};
      Status st = batch ? store_->UpsertUtilizationBuckets(bg_, {{i, d, s.util, o}})
                        : store_->UpsertUtilizationBucket(bg_, i, d, s.util, {o});
      ASSERT_TRUE(st) << st.error().message();
      // The running bucket is stamped with the start of its hour, up to an hour ago, so the window
      // has to begin well before now.
      auto h = store_->GetTrafficHistory(bg_, i, Now() - 2h, Now() + 1h);
      ASSERT_TRUE(h) << h.error().message();
      ASSERT_EQ(h->size(), 1u);
      // The traffic history reports the bucket's peak as its utilization; the average is checked
      // through the other reader below.
      EXPECT_EQ((*h)[0].UtilizationPct, s.want_max);
      EXPECT_EQ((*h)[0].AvgInBps, s.want_avg_in);
      EXPECT_EQ((*h)[0].MaxInBps, s.want_max_in);
      EXPECT_EQ((*h)[0].AvgOutBps, s.want_avg_in);
      // Every step sends 5 and the total stays 5 rather than growing to 10 and 15, so the error
      // figure is not summed across samples.
      EXPECT_EQ((*h)[0].InErrorsTotal, 5);
      EXPECT_FALSE((*h)[0].OutErrorsTotal.has_value());
      auto u = store_->ListUtilizationHistory(bg_, i, Now() - 2h, Now() + 1h);
      ASSERT_TRUE(u);
      ASSERT_EQ(u->size(), 1u);
      EXPECT_DOUBLE_EQ((*u)[0].AvgUtil, s.want_avg);
      EXPECT_EQ((*u)[0].Samples, s.want_samples);
    }
  }
}

TEST_F(TrafficStoreTest, NewHourOpensNewBucketAndDeletedInterfaceFails) {
  const std::string d = NewDevice();
  const std::string i = Port(d, 1);
  ASSERT_TRUE(store_->UpsertUtilizationBucket(bg_, i, d, 50, {}));
  // Moves the finished bucket back an hour instead of waiting for the clock, so the next upsert
  // finds no bucket for the running hour.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE utilization_history SET bucket_time = bucket_time - INTERVAL '1 hour' "
                                "WHERE interface_id = $1::uuid", Args(i)));
  ASSERT_TRUE(store_->UpsertUtilizationBucket(bg_, i, d, 70, {}));
  // After the move the old bucket can lie almost two hours back, hence the three-hour window.
  auto u = store_->ListUtilizationHistory(bg_, i, Now() - 3h, Now() + 1h);
  ASSERT_TRUE(u);
  ASSERT_EQ(u->size(), 2u);
  // History is returned oldest first, so index 1 is the new bucket. One sample and a peak of 70
  // show that nothing was carried over from the bucket with 50.
  EXPECT_EQ((*u)[1].Samples, 1);
  EXPECT_EQ((*u)[1].MaxUtil, 70);

  const std::string gone = Port(d, 2);
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM interface WHERE id = $1::uuid", Args(gone)));
  // The one-row method passes the foreign key failure on to its caller, unlike the batch method
  // further down.
  auto st = store_->UpsertUtilizationBucket(bg_, gone, d, 10, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsForeignKeyViolation(st.error())) << st.error().message();
  // The batch drops it and writes the rest.
  ASSERT_TRUE(store_->UpsertUtilizationBuckets(bg_, {{gone, d, 10, {}}, {i, d, 90, {}}}));
  u = store_->ListUtilizationHistory(bg_, i, Now() - 3h, Now() + 1h);
  ASSERT_TRUE(u);
  // The running bucket held 70, and the maximum of 70 and 90 is 90, so the valid row was written
  // although it came after the dropped one.
  EXPECT_EQ(u->back().MaxUtil, 90);
}

TEST_F(TrafficStoreTest, LinkUtilizationLiveAndHistorical) {
  const std::string area = NewArea();
  std::string rid_a, rid_b;
  const std::string a = NewDevice(&rid_a);
  const std::string b = NewDevice(&rid_b);
  const std::string c = NewDevice();
  // a-b bound through peer addresses; a-(unknown) with its source interface.
  const std::string ia = Port(a, 1, "eth1", area, rid_b);
  const std::string ib = Port(b, 1, "eth1", area, rid_a);
  const std::string ia2 = Port(a, 2, "eth2", area);
  const std::string ic = Port(c, 1, "eth1", area);
  // This link names no source interface, so its two ports can be found just through the peer
  // addresses set above.
  const std::string ab = One(
      "INSERT INTO link (source_device_id, destination_device_id, link_type, area_id) "
      "VALUES ($1::uuid, $2::uuid, 'point-to-point', $3::uuid) RETURNING id::text",
      Args(a, b, area));
  // Here the destination is unknown and the port is given directly, which is why the target fields
  // are expected to be empty later.
  const std::string ax = One(
      "INSERT INTO link (source_device_id, link_type, area_id, source_interface_id, segment_key) "
      "VALUES ($1::uuid, 'transit', $2::uuid, $3::uuid, 'x') RETURNING id::text",
      Args(a, area, ia2));
  // A link that is down, and one without any statistics, are left out.
  (void)One("INSERT INTO link (source_device_id, link_type, area_id, source_interface_id, state, segment_key) "
            "VALUES ($1::uuid, 'transit', $2::uuid, $3::uuid, 'down', 'y') RETURNING id::text",
            Args(a, area, ia2));
  (void)One("INSERT INTO link (source_device_id, link_type, area_id, source_interface_id, segment_key) "
            "VALUES ($1::uuid, 'transit', $2::uuid, $3::uuid, 'z') RETURNING id::text",
            Args(c, area, ic));
  // The rates give 0.2 and 0.4 percent for the two ends of the first link and 0.3 for the port of
  // the second. The port of device c gets no sample.
  ASSERT_TRUE(store_->UpsertLatestStatsBatch(bg_, {Sample(ia, a, 1, 2e6), Sample(ib, b, 1, 4e6),
                                                   Sample(ia2, a, 2, 3e6)}));
  auto live = store_->ListLinkUtilization(bg_, {area});
  ASSERT_TRUE(live) << live.error().message();
  // Keyed by link id because the test does not depend on the order of the list.
  std::map<std::string, LinkUtilization> got;
  for (const auto& l : *live) got[l.LinkID] = l;
  ASSERT_EQ(got.size(), 2u);
  // A link shows the busier of its two ends: 0.4 from b, not 0.2 from a.
  EXPECT_DOUBLE_EQ(got[ab].UtilizationPct, 0.4);
  EXPECT_EQ(got[ab].SourceRouterID, rid_a);
  EXPECT_EQ(got[ab].TargetRouterID, rid_b);
  EXPECT_DOUBLE_EQ(got[ax].UtilizationPct, 0.3);
  EXPECT_EQ(got[ax].TargetName, "");
  EXPECT_EQ(got[ax].TargetRouterID, "");

  // Within the last day end a has 40 and 80, end b has 50. The peak is 80. The averages are 60 and
  // 50 and the higher one counts, so 60 is expected, not the 56.7 of all three buckets together.
  // If the 99 from 30 hours ago were included, the results would be 99 and 74.5.
  Buckets(ia, a, {{1, 40}, {2, 80}});
  Buckets(ib, b, {{1, 50}, {30, 99}});  // the second is older than a day
  struct Case {
    std::string mode;
    double want;
  };
  for (const auto& c : {Case{"peak", 80}, Case{"average", 60}}) {
    SCOPED_TRACE(c.mode);
    auto h = store_->ListLinkUtilizationHistorical(bg_, {area}, c.mode);
    ASSERT_TRUE(h) << h.error().message();
    // The second link has a live sample but no buckets, so it is missing from the historical list.
    ASSERT_EQ(h->size(), 1u);
    EXPECT_EQ((*h)[0].LinkID, ab);
    EXPECT_DOUBLE_EQ((*h)[0].UtilizationPct, c.want);
  }
  // An unknown mode is refused as invalid input, with the bare message and no phrase in front.
  auto bad = store_->ListLinkUtilizationHistorical(bg_, {area}, "max");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInvalid);
  EXPECT_EQ(bad.error().message(), "invalid utilization history mode: max");
}

// Checks that the list for a device carries the BGP session that belongs to each interface, and
// that the lookup by link end finds the right interface.
TEST_F(TrafficStoreTest, LatestStatsOfDeviceAndLinkEnd) {
  const std::string area = NewArea();
  std::string rid_peer;
  const std::string d = NewDevice();
  const std::string peer = NewDevice(&rid_peer);
  // The hostname is set so that the test can see the peer's address resolved to the device behind
  // it.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET hostname = 'peer-r' WHERE id = $1::uuid", Args(peer)));
  // Inserted directly because Port cannot set an IP address. The address equals the local_ip of
  // the session below, and the peer is the same as its peer_ip.
  const std::string i1 = One(
      "INSERT INTO interface (device_id, if_index, if_name, ip_address, area_id, peer_id) "
      "VALUES ($1::uuid, 1, 'eth1', '198.18.5.1/30', $2::uuid, $3::inet) RETURNING id::text",
      Args(d, area, rid_peer));
  const std::string i2 = Port(d, 2, "eth2");
  // A BGP peer needs an autonomous system id, which is reached from the area through its protocol
  // instance and routing domain.
  const std::string as = One(
      "SELECT rd.as_id::text FROM area a JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
      "JOIN routing_domain rd ON rd.id = pi.routing_domain_id WHERE a.id = $1::uuid",
      Args(area));
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, local_ip, peer_type, state) "
                           "VALUES ($1::uuid, $2::uuid, $3::inet, 65010, '198.18.5.1', 'ebgp', 'up')",
                           Args(d, as, rid_peer)));
  // The samples go in with index 2 before index 1, so the order checked below cannot come from the
  // order of writing.
  ASSERT_TRUE(store_->UpsertLatestStatsBatch(bg_, {Sample(i2, d, 2, 1e6), Sample(i1, d, 1, 2e6)}));
  auto list = store_->ListLatestStatsByDevice(bg_, d);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].IfIndex, 1);
  EXPECT_EQ((*list)[0].BGPPeerIP, rid_peer);
  EXPECT_EQ((*list)[0].BGPPeerAS, 65010);
  EXPECT_EQ((*list)[0].BGPPeerType, "ebgp");
  EXPECT_EQ((*list)[0].BGPPeerHostname, "peer-r");
  EXPECT_EQ((*list)[0].BGPPeerState, "up");
  EXPECT_EQ((*list)[1].IfIndex, 2);
  // The second port has neither address nor peer, so its session fields stay empty instead of
  // repeating those of the first.
  EXPECT_EQ((*list)[1].BGPPeerIP, "");
  EXPECT_FALSE((*list)[1].BGPPeerAS.has_value());

  auto end = store_->GetLatestStatsByLinkEndpoint(bg_, d, rid_peer, area);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(end->ID, i1);
  // The lookup by link end returns the same interface without its session, although the list above
  // fills it in.
  EXPECT_EQ(end->BGPPeerIP, "");
  auto none = store_->GetLatestStatsByLinkEndpoint(bg_, d, "198.18.99.99", area);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotFound(none.error()));
}

TEST_F(TrafficStoreTest, CongestionReport) {
  const std::string area = NewArea();
  const std::string d = NewDevice();
  Member(d, area);
  // hot: 168 hours, 3 of them at 85, the rest at 10, only in the second half busier.
  const std::string hot = Port(d, 1, "hot");
  std::vector<std::pair<int, double>> hours;
  for (int h = 1; h <= 168; ++h) hours.push_back({h, h <= 3 ? 85.0 : 10.0});
  Buckets(hot, d, hours);
  const std::string cool = Port(d, 2, "cool");
  // Just under the threshold of 80, so it counts as checked but not as a hotspot.
  Buckets(cool, d, {{1, 79.9}, {100, 79.9}});
  // recent: buckets only in the second half.
  const std::string recent = Port(d, 3, "recent");
  Buckets(recent, d, {{1, 90}, {2, 95}});
  // Two interfaces of one name: the higher peak stays.
  const std::string dup1 = Port(d, 4, "dup");
  const std::string dup2 = Port(d, 5, "dup");
  Buckets(dup1, d, {{1, 81}});
  Buckets(dup2, d, {{1, 82}});
  // Outside the areas.
  const std::string other = NewDevice();
  // With 99 this would lead the list if devices without membership in the area were counted.
  Buckets(Port(other, 1, "x"), other, {{1, 99}});

  // The oldest bucket lies 168 hours before the start of the running hour, which can be nearly 169
  // hours before now, so a window of 168 could miss it.
  auto r = store_->GetCongestionReport(bg_, {area}, Now() - 169h, 80);
  ASSERT_TRUE(r) << r.error().message();
  // Both interfaces named dup are counted here, along with hot, cool and recent; the merge by name
  // affects the hotspot list alone.
  EXPECT_EQ(r->InterfacesChecked, 5);
  ASSERT_EQ(r->Hotspots.size(), 3u);
  // Hotspots are sorted by peak, highest first: 95, 85, 82.
  EXPECT_EQ(r->Hotspots[0].InterfaceID, recent);
  // There are no older buckets to compare with, and that is reported as stable, not as increasing.
  EXPECT_EQ(r->Hotspots[0].Trend, "stable");
  EXPECT_EQ(r->Hotspots[1].InterfaceID, hot);
  EXPECT_EQ(r->Hotspots[1].HoursAbove, 3);
  EXPECT_EQ(r->Hotspots[1].TotalHours, 168);
  EXPECT_EQ(r->Hotspots[1].MaxUtil, 85);
  EXPECT_EQ(r->Hotspots[1].Trend, "increasing");
  EXPECT_EQ(r->Hotspots[1].History.size(), 168u);
  EXPECT_EQ(r->Hotspots[1].SpeedMbps, 1000);
  EXPECT_EQ(r->Hotspots[2].InterfaceID, dup2);

  // More than 100 hotspots: the 100 highest peaks.
  const std::string many = NewDevice();
  Member(many, area);
  // The peaks run from 80.0 to 91.9 in steps of 0.1, each under its own name so that none are
  // merged.
  for (int k = 0; k < 120; ++k) Buckets(Port(many, k + 1, "m" + std::to_string(k)), many, {{1, 80.0 + k / 10.0}});
  r = store_->GetCongestionReport(bg_, {area}, Now() - 168h, 80);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Hotspots.size(), 100u);
  // With the three earlier hotspots there are 123 candidates. Twenty of the new ones lie below
  // 82.0, so 103 reach it and the best 100 must all be among them.
  for (const auto& h : r->Hotspots) EXPECT_GE(h.MaxUtil, 82.0) << h.IfName;
}

}  // namespace
}  // namespace lantix::store::postgres
