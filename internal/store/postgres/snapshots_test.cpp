/*
 * Exercises the topology snapshot history against a live PostgreSQL database: inserting, reading
 * the state nearest to a time, listing timestamps, retention and the purge by area. Most tests
 * plant rows at fixed instants through one helper, which inserts through the store and then moves
 * the row's time by SQL, and compare the answers with hand-worked results. Fresh random area IDs
 * keep the tests apart in the shared tables. The retention delete goes by time alone, so that test
 * uses dates far in the past instead.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

Time At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

// The error of a read, without its value.
template <typename T>
Status Outcome(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Snapshots are stored here for area IDs that have no area row, so a random UUID is enough to
// start an empty history.
class SnapshotStoreTest : public RoutesFixture {
 protected:
  // PostgreSQL prints UUIDs in lower case, and sorting that text gives the same order as sorting
  // the uuid values. The tests rely on this when they sort expected IDs to match an ORDER BY.
  std::string NewUUID() { return One("SELECT gen_random_uuid()::text", Args()); }

  // Devices differ only in their ID, which is what the area lookup searches for; the shared router
  // ID is filler.
  static TopologyGraph Graph(std::vector<std::string> device_ids) {
    TopologyGraph g;
    for (auto& id : device_ids) {
      Device d;
      d.ID = id;
      d.RouterID = "10.9.9.9";
      g.Devices.push_back(d);
    }
    return g;
  }

  // Stores a snapshot and moves it to `t` (the database stamps it with its own clock).
  void Put(const std::string& area, int64_t hash, Time t, std::vector<std::string> devices = {}) {
    // SnapshotTime stays zero, so the insert takes the database's clock. Passing `t` directly
    // would not do for every row: the insert pushes a time at or before the area's newest row past
    // that row.
    TopologySnapshot s;
    s.AreaID = area;
    s.TopologyHash = hash;
    s.TopologyData = Graph(std::move(devices));
    auto st = store_->InsertTopologySnapshot(bg_, s);
    // A failed assertion leaves only this helper, not the calling test, which goes on without the
    // row.
    ASSERT_TRUE(st) << st.error().message();
    // The row is found again by area and hash, so a hash must be used once per area; a second Put
    // with the same hash would move both rows to the new time.
    auto tag = store_->Exec(bg_,
                            "UPDATE topology_snapshot SET snapshot_time = $3::timestamptz "
                            "WHERE area_id = $1::uuid AND topology_hash = $2",
                            Args(area, hash, t));
    ASSERT_TRUE(tag) << tag.error().message();
  }

  int64_t Rows(std::string_view table, const std::string& area) {
    // A table name cannot be a bound parameter, so it is formatted into the text. The table needs
    // an area_id column.
    return std::stoll(One(fmt::format("SELECT count(*)::text FROM {} WHERE area_id = $1::uuid", table),
                          Args(area)));
  }

  static std::string Upper(std::string s) {
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

TEST_F(SnapshotStoreTest, InsertAndNearestReads) {
  const std::string a = NewUUID(), b = NewUUID(), empty = NewUUID();
  const std::string dev = NewUUID();
  // A negative hash shows that the value survives as a signed 64-bit number.
  Put(a, -5, At("2026-09-01T00:00:00Z"), {dev});
  Put(a, 7, At("2026-09-02T00:00:00Z"));
  Put(b, 9, At("2026-09-01T12:00:00Z"));

  // The stored graph round-trips, and the database stamps ID and time.
  auto first = store_->GetNearestSnapshot(bg_, a, At("2026-09-01T00:00:00Z"));
  // The read asks for exactly the row's own time, so the bound is inclusive.
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->ID.empty());
  EXPECT_EQ(first->AreaID, a);
  EXPECT_EQ(first->TopologyHash, -5);
  EXPECT_EQ(first->SnapshotTime, At("2026-09-01T00:00:00Z"));
  ASSERT_TRUE(first->TopologyData);
  ASSERT_EQ(first->TopologyData->Devices.size(), 1u);
  EXPECT_EQ(first->TopologyData->Devices[0].ID, dev);

  // An unset hash means that the area has no row at or before `at`. For 1 September 12:00, area a
  // answers -5 because its row with 7 is from the 2nd, and b answers 9 because its row is from
  // that very instant.
  struct Case {
    std::string name;
    Time at;
    std::optional<int64_t> a_hash, b_hash;
  } cases[] = {
      {"before every row", At("2026-08-31T23:59:59Z"), std::nullopt, std::nullopt},
      {"exactly at a row", At("2026-09-01T12:00:00Z"), -5, 9},
      {"after the newest", At("2027-01-01T00:00:00Z"), 7, 9},
  };
  for (const auto& c : cases) {
    auto one = store_->GetNearestSnapshot(bg_, a, c.at);
    if (c.a_hash) {
      ASSERT_TRUE(one) << c.name << ": " << one.error().message();
      EXPECT_EQ(one->TopologyHash, *c.a_hash) << c.name;
    } else {
      ASSERT_FALSE(one) << c.name;
      // The single read reports a missing snapshot as an error, while the multi read below
      // succeeds and just leaves the area out.
      EXPECT_TRUE(IsNoRows(one.error())) << c.name;
      EXPECT_EQ(one.error().message(), "get nearest snapshot: entity not found");
    }
    // Upper-case and repeated IDs still give one row per area, by area ID.
    auto multi = store_->GetNearestSnapshotMulti(bg_, {Upper(b), a, b, empty}, c.at);
    ASSERT_TRUE(multi) << c.name << ": " << multi.error().message();
    std::vector<std::pair<std::string, int64_t>> got, want;
    for (const auto& s : *multi) got.emplace_back(s.AreaID, s.TopologyHash);
    if (c.a_hash) want.emplace_back(a, *c.a_hash);
    if (c.b_hash) want.emplace_back(b, *c.b_hash);
    // The IDs are random, so which of a and b comes first changes from run to run. Only `want` is
    // sorted; `got` is compared as returned, which also checks the query's order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
  }
  EXPECT_TRUE(store_->GetNearestSnapshotMulti(bg_, {}, Now())->empty());

  auto latest = store_->GetLatestSnapshotHash(bg_, a);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, 7);
  auto missing = store_->GetLatestSnapshotHash(bg_, empty);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
  EXPECT_TRUE(missing.error().message().starts_with("get latest snapshot hash: "));

  // Both spellings of a become one uuid in the query, so the map has one entry for it, keyed by
  // the lower-case text. The area without rows gets no entry rather than a zero hash.
  auto hashes = store_->GetLatestSnapshotHashMulti(bg_, {Upper(a), b, empty, a});
  ASSERT_TRUE(hashes) << hashes.error().message();
  EXPECT_EQ(*hashes, (std::unordered_map<std::string, int64_t>{{a, 7}, {b, 9}}));
  EXPECT_TRUE(store_->GetLatestSnapshotHashMulti(bg_, {})->empty());
}

TEST_F(SnapshotStoreTest, BadInputAndUndecodableGraphs) {
  TopologySnapshot s;
  s.AreaID = "nope";
  // The graph is empty but valid, so the area ID is the only reason for the insert to fail.
  s.TopologyData = TopologyGraph{};
  auto st = store_->InsertTopologySnapshot(bg_, s);
  ASSERT_FALSE(st);
  // The ID may be refused before it reaches the server or by the server itself. An error without
  // an SQLSTATE must be kInvalid, one with it kInternal; both are accepted.
  EXPECT_EQ(st.error().code(), SQLState(st.error()).empty() ? Code::kInvalid : Code::kInternal);
  EXPECT_TRUE(st.error().message().starts_with("insert topology snapshot: ")) << st.error().message();

  struct Case {
    std::string name;
    // The methods return different value types. Outcome drops the value, so that all of them fit
    // one table of calls returning a Status.
    std::function<Status()> call;
    std::string prefix;
  } cases[] = {
      {"hashes", [&] { return Outcome(store_->GetLatestSnapshotHashMulti(bg_, {"nope"})); },
       "get latest snapshot hashes: "},
      {"nearest multi", [&] { return Outcome(store_->GetNearestSnapshotMulti(bg_, {"nope"}, Now())); },
       "get nearest snapshots multi: "},
      {"timestamps", [&] { return Outcome(store_->ListSnapshotTimestamps(bg_, {"nope"}, Time{}, Now(), 5)); },
       "list snapshot timestamps: "},
      {"interfaces", [&] { return Outcome(store_->GetMaxInterfaceUpdatedAtMulti(bg_, {"nope"})); },
       "get max interface updated_at: "},
      {"purge", [&] { return store_->DeleteHistoryByAreaIDs(bg_, {"nope"}); },
       "delete EIGRP route snapshots by area IDs: "},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }

  // A graph holding a text that is not UTF-8 is refused before the database sees it,
  // with the byte named, and nothing is stored.
  const std::string area = NewUUID();
  TopologySnapshot bad;
  bad.AreaID = area;
  bad.TopologyData = Graph({"d1", "d2"});
  // The byte 0xC3 starts a two-byte UTF-8 sequence, and "(" cannot continue it. The bad text sits
  // in the second device, so a check of the first one alone would miss it.
  bad.TopologyData->Devices[1].Hostname = "r\xc3(";
  auto refused = store_->InsertTopologySnapshot(bg_, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::kInvalid);
  EXPECT_TRUE(refused.error().message().starts_with("marshal topology data: ")) << refused.error().message();
  EXPECT_NE(refused.error().message().find("invalid UTF-8 byte"), std::string::npos) << refused.error().message();
  EXPECT_EQ(Rows("topology_snapshot", area), 0);

  // A stored graph that does not decode fails the read with its own phrase.
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO topology_snapshot (area_id, topology_hash, topology_data) "
                           "VALUES ($1::uuid, 1, '{\"devices\": 5}')",
                           Args(area)));
  // The planted row names no time of its own, so the read looks an hour ahead to include it
  // whatever small difference there is between the clocks. Its data is valid JSON, but "devices"
  // is a number where a list is needed.
  auto one = store_->GetNearestSnapshot(bg_, area, Now() + std::chrono::hours(1));
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().message().starts_with("unmarshal snapshot topology data: "))
      << one.error().message();
  // One undecodable graph fails the whole multi read; the area is not silently left out.
  auto multi = store_->GetNearestSnapshotMulti(bg_, {area}, Now() + std::chrono::hours(1));
  ASSERT_FALSE(multi);
  EXPECT_TRUE(multi.error().message().starts_with("unmarshal snapshot topology data: "));
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM topology_snapshot WHERE area_id = $1::uuid", Args(area)));
}

TEST_F(SnapshotStoreTest, AreasOfADeviceAtATime) {
  const std::string dev = NewUUID(), other = NewUUID();
  const std::string has = NewUUID(), lost = NewUUID(), deleted = NewUUID(), never = NewUUID();
  // The wanted device is second in the list, so a match must not depend on its position.
  Put(has, 1, At("2026-09-10T00:00:00Z"), {other, dev});
  // An older row had the device, the nearest one does not.
  Put(lost, 1, At("2026-09-09T00:00:00Z"), {dev});
  Put(lost, 2, At("2026-09-10T00:00:00Z"), {other});
  // No area row: the history of a deleted area still counts.
  Put(deleted, 1, At("2026-09-09T00:00:00Z"), {dev});
  Put(never, 1, At("2026-09-09T00:00:00Z"), {other});

  auto got = store_->ListAreaIDsForDeviceAt(bg_, dev, At("2026-09-11T00:00:00Z"));
  ASSERT_TRUE(got) << got.error().message();
  // On 11 September the nearest rows of `has` and `deleted` hold the device. The nearest row of
  // `lost` is its second one, without it, and `never` did not have it.
  std::vector<std::string> want = {has, deleted};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*got, want);

  got = store_->ListAreaIDsForDeviceAt(bg_, dev, At("2026-09-09T12:00:00Z"));
  ASSERT_TRUE(got);
  // At noon on the 9th `has` has no row yet, and the nearest row of `lost` is still the first one,
  // which holds the device.
  want = {lost, deleted};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*got, want);
}

TEST_F(SnapshotStoreTest, TimestampsAndInterfaceTimes) {
  const std::string a = NewUUID(), b = NewUUID();
  Put(a, 1, At("2026-09-20T00:00:00Z"));
  Put(a, 2, At("2026-09-21T00:00:00Z"));
  Put(a, 3, At("2026-09-22T00:00:00Z"));
  // Written at the same instant as one of a's rows.
  Put(b, 1, At("2026-09-21T00:00:00Z"));
  Put(b, 2, At("2026-09-23T00:00:00Z"));
  // Expected times run newest first. In the first case five rows match the areas: the one of the
  // 23rd is past the end, and the 21st, shared by a and b, appears once, leaving three. With limit
  // 1 and a zero start the same call finds the newest time up to a moment.
  struct Case {
    std::string name;
    std::vector<std::string> areas;
    Time from, to;
    int64_t limit;
    std::vector<Time> want;
  } cases[] = {
      {"both ends inclusive, shared instant once", {a, b}, At("2026-09-20T00:00:00Z"),
       At("2026-09-22T00:00:00Z"), 500,
       {At("2026-09-22T00:00:00Z"), At("2026-09-21T00:00:00Z"), At("2026-09-20T00:00:00Z")}},
      {"newest at or before a moment", {a, b}, Time{}, At("2026-09-22T12:00:00Z"), 1,
       {At("2026-09-22T00:00:00Z")}},
      {"one area", {b}, Time{}, At("2030-01-01T00:00:00Z"), 500,
       {At("2026-09-23T00:00:00Z"), At("2026-09-21T00:00:00Z")}},
      {"no areas", {}, Time{}, At("2030-01-01T00:00:00Z"), 500, {}},
  };
  for (const auto& c : cases) {
    auto got = store_->ListSnapshotTimestamps(bg_, c.areas, c.from, c.to, c.limit);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // `quiet` gets no interfaces and `area` gets two with different times, so the answer must be the
  // newest across the list.
  const std::string area = NewArea(), quiet = NewArea();
  const std::string dev = NewDevice();
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO interface (device_id, area_id, updated_at) VALUES "
                           "($1::uuid, $2::uuid, '2026-09-01T00:00:00Z'), "
                           "($1::uuid, $2::uuid, '2026-09-05T00:00:00Z')",
                           Args(dev, area)));
  auto t = store_->GetMaxInterfaceUpdatedAtMulti(bg_, {quiet, area});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, At("2026-09-05T00:00:00Z"));
  // MAX over no rows is null in SQL and comes back as the zero time. An empty list gives the same
  // answer without a query.
  EXPECT_EQ(*store_->GetMaxInterfaceUpdatedAtMulti(bg_, {quiet}), Time{});
  EXPECT_EQ(*store_->GetMaxInterfaceUpdatedAtMulti(bg_, {}), Time{});
}

// A record keeps its own time; one without a time (the zero time) is stamped with
// the database's clock, not 1970.
TEST_F(SnapshotStoreTest, InsertKeepsTheSnapshotTime) {
  const std::string area = NewUUID();
  TopologySnapshot s;
  s.AreaID = area;
  s.TopologyHash = 11;
  s.TopologyData = Graph({});
  // The fraction has six digits because timestamptz stores microseconds; the time can then be
  // compared for equality after the round trip.
  s.SnapshotTime = At("2026-04-01T10:20:30.123456Z");
  // The area has no rows yet, so the subquery for its newest time is null. PostgreSQL's GREATEST
  // ignores nulls, and the given time is stored as it is.
  ASSERT_TRUE(store_->InsertTopologySnapshot(bg_, s));
  s.TopologyHash = 12;
  s.SnapshotTime = Time{};
  const Time before = Now();
  ASSERT_TRUE(store_->InsertTopologySnapshot(bg_, s));
  auto kept = store_->GetNearestSnapshot(bg_, area, At("2026-04-01T10:20:30.123456Z"));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->TopologyHash, 11);
  EXPECT_EQ(kept->SnapshotTime, At("2026-04-01T10:20:30.123456Z"));
  auto now = store_->GetNearestSnapshot(bg_, area, Now() + std::chrono::minutes(1));
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->TopologyHash, 12);
  // The stamp comes from the database's clock and the bounds from the test's, so a minute on
  // either side allows for a difference between them.
  EXPECT_GE(now->SnapshotTime, before - std::chrono::minutes(1));
  EXPECT_LE(now->SnapshotTime, Now() + std::chrono::minutes(1));
  // A snapshot stamped before the area's newest row is written just after it, so the
  // rows keep the order of the changes.
  s.TopologyHash = 13;
  // The same April time as the first row, while the newest row now carries the current time. The
  // insert takes the later of the given time and the newest plus one microsecond, so hash 13
  // becomes the latest.
  s.SnapshotTime = At("2026-04-01T10:20:30.123456Z");
  ASSERT_TRUE(store_->InsertTopologySnapshot(bg_, s));
  auto latest = store_->GetLatestSnapshotHash(bg_, area);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, 13);
  auto last = store_->GetNearestSnapshot(bg_, area, Now() + std::chrono::minutes(1));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->SnapshotTime, now->SnapshotTime + std::chrono::microseconds(1));
}

TEST_F(SnapshotStoreTest, RetentionKeepsTheCutoff) {
  // Retention deletes by time across all areas. A date in 2001 lies before the rows the other
  // tests plant, so the exact counts of 1 and 0 below concern only this test's rows.
  const Time now = At("2001-03-10T12:00:00.5Z");
  const Time cutoff = Store::retentionCutoff(now, 10);
  const std::string kept = NewUUID(), only = NewUUID();
  // The delete uses a strict "older than": a row exactly at the cutoff stays, and one a
  // microsecond older goes. The cutoff here is 28 February 2001 at 12:00:00.5 UTC.
  Put(kept, 1, cutoff);
  Put(only, 1, cutoff - std::chrono::microseconds(1));
  auto n = store_->deleteExpiredSnapshotsAt(bg_, 10, now);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Rows("topology_snapshot", kept), 1);
  // The area's only row went, so nothing is near it at any time.
  EXPECT_FALSE(store_->GetNearestSnapshot(bg_, only, Now()));
  EXPECT_TRUE(store_->GetNearestSnapshotMulti(bg_, {only}, Now())->empty());
  // A second run with the same cutoff finds nothing left to delete.
  n = store_->deleteExpiredSnapshotsAt(bg_, 10, now);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // Ten days of 24 hours in UTC, whatever the host's zone: far ahead, far behind, and
  // across a daylight-saving change (8 March 2026 in New York).
  EXPECT_EQ(now - cutoff, std::chrono::hours(24 * 10));
  // Local calendar arithmetic would show up here: in New York, going back ten local days from 10
  // March crosses the clock change and lands an hour away from 12:00 UTC. The expected instant is
  // the same for each zone.
  for (const char* zone : {"Pacific/Kiritimati", "Pacific/Pago_Pago", "America/New_York"}) {
    testing::ScopedTimeZone tz(zone);
    const Time t = At("2026-03-10T12:00:00Z");
    EXPECT_EQ(Store::retentionCutoff(t, 10), At("2026-02-28T12:00:00Z")) << zone;
    EXPECT_EQ(Store::retentionCutoff(At("2026-02-01T06:00:00Z"), 1), At("2026-01-31T06:00:00Z")) << zone;
  }
  // Calls the public form, which uses the current time. A retention of 36500 days, about a
  // century, puts the cutoff well before any row planted here.
  ASSERT_TRUE(store_->DeleteExpiredSnapshots(bg_, 36500));
}

TEST_F(SnapshotStoreTest, PurgeHistoryOfAreas) {
  const std::string gone = NewUUID(), other = NewUUID(), kept = NewUUID();
  Put(gone, 1, At("2026-09-01T00:00:00Z"));
  Put(kept, 1, At("2026-09-01T00:00:00Z"));
  TopologyEvent e;
  e.EventType = "device_added";
  e.EntityType = "device";
  e.EventTime = At("2026-09-01T00:00:00Z");
  e.AreaID = gone;
  TopologyEvent k = e;
  k.AreaID = kept;
  ASSERT_TRUE(store_->InsertTopologyEvents(bg_, {e, k}));
  // The ID is read before the purge because it is needed twice: to link the event to an incident,
  // and afterwards to look for a leftover link.
  const std::string event_id =
      One("SELECT id::text FROM topology_event WHERE area_id = $1::uuid", Args(gone));
  TopologyIncident inc;
  inc.AreaID = gone;
  inc.Status = "active";
  inc.Severity = "warning";
  inc.RootCauseType = "unknown";
  inc.Summary = "s";
  TopologyIncident kept_inc = inc;
  kept_inc.AreaID = kept;
  // Only the purged area's incident is linked to an event, so the purge has to cope with a link
  // row between two tables it deletes from.
  ASSERT_TRUE(store_->CreateIncident(bg_, inc, {event_id}));
  ASSERT_TRUE(store_->CreateIncident(bg_, kept_inc, {}));
  // Inserts a route snapshot by SQL with the given area scope and returns its ID; the remaining
  // columns get filler values.
  auto eigrp = [&](const std::vector<std::string>& scope) {
    return One(
        "INSERT INTO eigrp_route_snapshot (device_id, walk_started_at, observed_at, "
        "last_confirmed_at, coverage_until, content_hash, route_count, scope_area_ids, route_data) "
        "VALUES (gen_random_uuid(), now(), now(), now(), now(), decode(repeat('ab', 32), 'hex'), 0, "
        "$1::uuid[], '{}') RETURNING id::text",
        Args(scope));
  };
  // This scope also names an area that is not purged. The purge tests for overlap, so one shared
  // area is enough for the whole row to go.
  const std::string shared = eigrp({gone, other});
  const std::string untouched = eigrp({kept});

  // An empty list purges nothing; it does not stand for all areas.
  ASSERT_TRUE(store_->DeleteHistoryByAreaIDs(bg_, {}));
  EXPECT_EQ(Rows("topology_snapshot", gone), 1);

  auto st = store_->DeleteHistoryByAreaIDs(bg_, {gone});
  ASSERT_TRUE(st) << st.error().message();
  for (auto table : {"topology_snapshot", "topology_event", "topology_incident"}) {
    EXPECT_EQ(Rows(table, gone), 0) << table;
    EXPECT_EQ(Rows(table, kept), 1) << table;
  }
  // The purge has no statement for the link table. The link disappears by cascade when its
  // incident is deleted.
  EXPECT_EQ(One("SELECT count(*)::text FROM topology_incident_event WHERE event_id = $1::uuid",
                Args(event_id)),
            "0");
  EXPECT_FALSE(Exists("eigrp_route_snapshot", shared));
  EXPECT_TRUE(Exists("eigrp_route_snapshot", untouched));
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM eigrp_route_snapshot WHERE id = $1::uuid", Args(untouched)));
}

}  // namespace
}  // namespace lantix::store::postgres
