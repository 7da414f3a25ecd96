/*
 * Exercises topology events against a real PostgreSQL database: batch inserts, filtered and paged
 * listing, the stale state of an area at a given moment, and the creation and expiry of monthly
 * partitions. Most tests write under a fresh random area ID and read back by that ID, so rows left
 * by other tests do not disturb their counts. Expected results are mostly tables of cases run
 * through one loop, with event times doubling as identities. The two tests that check log lines
 * replace the fixture's store with one that captures its log.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// For literals known to parse: the result is unwrapped without a check.
Time At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

// Adds event helpers to the routes fixture, which supplies store_, bg_ and One.
class EventStoreTest : public RoutesFixture {
 protected:
  // Asks the server for a random UUID and stores nothing. Events are accepted under such an area
  // ID without an area being created first.
  std::string NewUUID() { return One("SELECT gen_random_uuid()::text", Args()); }

  // The detail repeats the event type under "k", so a stored detail can be matched to its event.
  // Entity and router IDs default to empty, which the store writes as NULL.
  static TopologyEvent Ev(const std::string& area, const std::string& type, Time t,
                          const std::string& entity_type = "device",
                          const std::string& entity_id = "", const std::string& router = "") {
    TopologyEvent e;
    e.AreaID = area;
    e.EventType = type;
    e.EntityType = entity_type;
    e.EntityID = entity_id;
    e.RouterID = router;
    e.EventTime = t;
    e.CollectorID = "c1";
    *e.Detail = {{"k", type}};
    return e;
  }

  // The assertion returns from this helper alone: after a failed insert the test is marked failed
  // but carries on with its next line.
  void Insert(const std::vector<TopologyEvent>& events) {
    auto st = store_->InsertTopologyEvents(bg_, events);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Counts through the parent table, so the result does not depend on which partition holds the
  // rows.
  int64_t Count(const std::string& area) {
    return std::stoll(One("SELECT count(*)::text FROM topology_event WHERE area_id = $1::uuid",
                          Args(area)));
  }

  // On an error the test is marked failed, the list is empty and *total keeps the value it had, so
  // callers can preset it.
  std::vector<TopologyEvent> List(const EventFilter& f, int64_t* total = nullptr) {
    auto page = store_->ListTopologyEvents(bg_, f);
    EXPECT_TRUE(page) << page.error().message();
    if (!page) return {};
    if (total) *total = page->Total;
    return page->Records;
  }

  // The partition that holds each of the area's events, by event type.
  std::map<std::string, std::string> PartitionOf(const std::string& area) {
    // The map is keyed by event type, so two events of one type in the area would collapse into
    // one entry; tests that use it give each event its own type. tableoid names the partition a
    // row physically lives in.
    std::map<std::string, std::string> out;
    auto rows = store_->Query(bg_,
                              "SELECT event_type, tableoid::regclass::text FROM topology_event "
                              "WHERE area_id = $1::uuid",
                              Args(area));
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows)
      for (Row r : *rows) out[std::string(r.Text(0))] = std::string(r.Text(1));
    return out;
  }

  // Looks the name up in the catalogue, so a table counts whether or not it is attached as a
  // partition.
  bool TableExists(const std::string& name) {
    return One("SELECT EXISTS(SELECT 1 FROM pg_class WHERE relname = $1)::text", Args(name)) ==
           "true";
  }
};

TEST_F(EventStoreTest, InsertStoresFieldsNullsAndTimes) {
  const std::string area = NewUUID();
  // An empty batch is a success, not an error.
  EXPECT_TRUE(store_->InsertTopologyEvents(bg_, {}));

  // The fraction has six digits, the finest a PostgreSQL timestamp keeps, so the time can be
  // compared for equality after the round trip.
  TopologyEvent full = Ev(area, "link_added", At("2026-05-01T10:00:00.123456Z"), "link", NewUUID(),
                          "10.0.0.1");
  // The zero Time stands for "not set". Collector and detail are emptied below, so this event
  // covers the missing-value side of each column.
  TopologyEvent bare = Ev(area, "area_stale", Time{}, "area");
  bare.CollectorID.clear();
  bare.Detail = nullptr;
  bare.ID = "caller-id";
  // Taken before the insert, as the lower edge of the window in which the store's own clock
  // reading must fall.
  const Time before = Now();
  Insert({full, bare});
  EXPECT_EQ(bare.ID, "caller-id");

  struct Case {
    std::string type;
    // Flags are compared as the text PostgreSQL gives a boolean. The detail is in the server's own
    // print form, which puts a space after the colon.
    std::string collector_is_null, collector, entity_is_null, router_is_null, detail;
  } cases[] = {
      {"link_added", "false", "c1", "false", "false", R"({"k": "link_added"})"},
      // Empty collector stays empty text; empty entity and router IDs are NULL; a
      // missing detail is the empty object.
      {"area_stale", "false", "", "true", "true", "{}"},
  };
  for (const auto& c : cases) {
    // COALESCE turns a NULL collector into "-", so it cannot be mistaken for the empty text that
    // is expected.
    auto rows = store_->QueryRow(
        bg_,
        "SELECT (collector_id IS NULL)::text, COALESCE(collector_id, '-'), "
        "(entity_id IS NULL)::text, (router_id IS NULL)::text, detail::text FROM topology_event "
        "WHERE area_id = $1::uuid AND event_type = $2",
        Args(area, c.type));
    ASSERT_TRUE(rows) << rows.error().message();
    std::string cn, col, en, rn, detail;
    ASSERT_TRUE(rows->Scan(cn, col, en, rn, detail));
    EXPECT_EQ(cn, c.collector_is_null) << c.type;
    EXPECT_EQ(col, c.collector) << c.type;
    EXPECT_EQ(en, c.entity_is_null) << c.type;
    EXPECT_EQ(rn, c.router_is_null) << c.type;
    EXPECT_EQ(detail, c.detail) << c.type;
  }

  auto got = List({.AreaID = area, .EventType = "area_stale"});
  ASSERT_EQ(got.size(), 1u);
  // An event without a time takes the writer's clock.
  EXPECT_GE(got[0].EventTime, before - std::chrono::seconds(1));
  // A second of slack on both sides leaves room for rounding and small differences between clock
  // readings.
  EXPECT_LE(got[0].EventTime, Now() + std::chrono::seconds(1));
  EXPECT_TRUE(got[0].Detail->is_object());
  EXPECT_TRUE(got[0].Detail->empty());
  // The entity ID is NULL in the table, as checked above, and reads back as an empty string.
  EXPECT_EQ(got[0].EntityID, "");

  got = List({.AreaID = area, .EventType = "link_added"});
  ASSERT_EQ(got.size(), 1u);
  // No ID was set on this event, so the one returned was assigned when it was stored.
  EXPECT_FALSE(got[0].ID.empty());
  EXPECT_EQ(got[0].EventTime, full.EventTime);
  EXPECT_EQ(got[0].AreaID, area);
  EXPECT_EQ(got[0].CollectorID, "c1");
  EXPECT_EQ(got[0].EntityType, "link");
  EXPECT_EQ(got[0].EntityID, full.EntityID);
  EXPECT_EQ(got[0].RouterID, "10.0.0.1");
  EXPECT_EQ(got[0].Detail, full.Detail);
}

// A batch that fails must leave no row behind, whether the bad event sits in the same statement as
// the good ones or in a later one.
TEST_F(EventStoreTest, InsertIsAllOrNothing) {
  const std::string area = NewUUID();
  const Time t = At("2026-05-02T00:00:00Z");
  struct Case {
    std::string name;
    std::vector<TopologyEvent> events;
    // A malformed UUID comes back as kInternal, not as kInvalid.
    Code code;
  } cases[] = {
      {"bad area ID", {Ev(area, "a", t), Ev("not-a-uuid", "b", t)}, Code::kInternal},
      {"bad entity ID", {Ev(area, "a", t), Ev(area, "b", t, "device", "x")}, Code::kInternal},
  };
  // A batch above one statement's 8,191 events fails whole when a later chunk fails.
  std::vector<TopologyEvent> two_chunks(8195, Ev(area, "a", t));
  // The bad event is the last of 8,195, so it falls among the four left over for the second
  // statement. The count of zero below shows that the 8,191 rows of the first were undone too.
  two_chunks.back().AreaID = "not-a-uuid";
  {
    auto st = store_->InsertTopologyEvents(bg_, two_chunks);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("insert topology events: ")) << st.error().message();
    EXPECT_EQ(Count(area), 0);
  }
  for (const auto& c : cases) {
    auto st = store_->InsertTopologyEvents(bg_, c.events);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().code(), c.code) << c.name;
    EXPECT_TRUE(st.error().message().starts_with("insert topology events: ")) << st.error().message();
    // Each bad batch starts with a valid event of this same area, so a partial write would show
    // here as a count of 1.
    EXPECT_EQ(Count(area), 0) << c.name;
  }
  // The largest batch one statement carries, then one that takes two.
  Insert(std::vector<TopologyEvent>(8191, Ev(area, "a", t)));
  EXPECT_EQ(Count(area), 8191);
  Insert(std::vector<TopologyEvent>(8195, Ev(area, "b", t)));
  // Both batches stay: 8,191 and 8,195 make 16,386 rows, none lost or doubled at the edge between
  // statements.
  EXPECT_EQ(Count(area), 8191 + 8195);
}

// Covers the page size limits, the total and the newest-first order, for pages by offset and by
// cursor.
TEST_F(EventStoreTest, PageSizesTotalsAndOrder) {
  const std::string area = NewUUID();
  std::vector<TopologyEvent> events;
  const Time base = At("2026-06-01T00:00:00Z");
  // 1,100 events one second apart: more than the largest page of 1,000, and with distinct times,
  // so the newest is at second 1099 and an offset of 10 starts at second 1089.
  for (int i = 0; i < 1100; ++i) events.push_back(Ev(area, "e", base + std::chrono::seconds(i)));
  Insert(events);

  struct Case {
    std::string name;
    // Designated initialisers must follow the order in which EventFilter declares its fields,
    // which is why CursorPagination comes first wherever it is set.
    EventFilter f;
    size_t rows;
    // The full number of matches, not the rows on the page. Cursor pages do not count and report
    // 0.
    int64_t total;
    Time first;
  } cases[] = {
      {"default page", {.AreaID = area, .Limit = 0}, 50, 1100, base + std::chrono::seconds(1099)},
      {"capped page", {.AreaID = area, .Limit = 5000}, 1000, 1100, base + std::chrono::seconds(1099)},
      {"negative offset", {.AreaID = area, .Limit = 3, .Offset = -4}, 3, 1100,
       base + std::chrono::seconds(1099)},
      {"offset", {.AreaID = area, .Limit = 3, .Offset = 10}, 3, 1100,
       base + std::chrono::seconds(1089)},
      {"cursor: one more row, no count, offset ignored",
       {.CursorPagination = true, .AreaID = area, .Limit = 10, .Offset = 500}, 11, 0,
       base + std::chrono::seconds(1099)},
      {"cursor capped", {.CursorPagination = true, .AreaID = area, .Limit = 5000}, 1001, 0,
       base + std::chrono::seconds(1099)},
  };
  for (const auto& c : cases) {
    // Starts at -1, so the 0 expected of a cursor page has to be written by the store and cannot
    // be a leftover.
    int64_t total = -1;
    auto got = List(c.f, &total);
    ASSERT_EQ(got.size(), c.rows) << c.name;
    EXPECT_EQ(total, c.total) << c.name;
    EXPECT_EQ(got[0].EventTime, c.first) << c.name;
    // The times are all different, so sorting by time alone checks the whole order.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const auto& a, const auto& b) {
      return a.EventTime > b.EventTime;
    })) << c.name;
  }

  // Without any filter: the newest 50 of the whole table and its full count.
  int64_t total = 0;
  auto all = List({}, &total);
  ASSERT_EQ(all.size(), 50u);
  // The table may hold rows of other tests, so the expected total is read from the table rather
  // than fixed.
  EXPECT_EQ(total, std::stoll(One("SELECT count(*)::text FROM topology_event", Args())));
  auto newest = store_->QueryRow(bg_, "SELECT max(event_time) FROM topology_event");
  ASSERT_TRUE(newest) << newest.error().message();
  Time max_time{};
  ASSERT_TRUE(newest->Scan(max_time));
  EXPECT_EQ(all[0].EventTime, max_time);
}

// The cursor is a pair of time and ID. Rows with the same time are told apart by ID, so a page may
// end in the middle of a tie without losing or repeating rows.
TEST_F(EventStoreTest, CursorPositionExcludesLaterAndEqualOrHigherIDs) {
  const std::string area = NewUUID();
  const Time t = At("2026-06-02T12:00:00Z");
  std::vector<TopologyEvent> events;
  // Four events share the time t, and one second on either side there is a single event, so a page
  // edge can be put inside the tie.
  for (int i = 0; i < 4; ++i) events.push_back(Ev(area, "same", t));
  events.push_back(Ev(area, "later", t + std::chrono::seconds(1)));
  events.push_back(Ev(area, "earlier", t - std::chrono::seconds(1)));
  Insert(events);

  auto first = List({.CursorPagination = true, .AreaID = area, .Limit = 100});
  ASSERT_EQ(first.size(), 6u);
  // Ties at t come by descending ID.
  std::vector<std::string> same_ids;
  // Keeps the order of the listing, so same_ids[0] is the highest of the tied IDs.
  for (const auto& e : first)
    if (e.EventType == "same") same_ids.push_back(e.ID);
  ASSERT_EQ(same_ids.size(), 4u);
  // Read backwards the IDs must ascend, which means that the listing has them descending.
  EXPECT_TRUE(std::is_sorted(same_ids.rbegin(), same_ids.rend()));

  // Position at the second of the tied events: the two with lower IDs and the
  // earlier event remain.
  EventFilter f{.CursorPagination = true, .Before = EventPagePosition{t, same_ids[1]},
                .AreaID = area, .Limit = 100};
  auto rest = List(f);
  std::vector<std::string> got;
  for (const auto& e : rest) got.push_back(e.EventType == "same" ? e.ID : e.EventType);
  // The event at the position is itself left out: with the cursor on same_ids[1], neither it nor
  // same_ids[0] comes back, nor does "later".
  EXPECT_EQ(got, (std::vector<std::string>{same_ids[2], same_ids[3], "earlier"}));

  // Paging by the last row of each page walks every row once.
  std::vector<std::string> walked;
  // With a limit of 2 a cursor page brings up to three rows; the third only tells that there is
  // more.
  EventFilter page{.CursorPagination = true, .AreaID = area, .Limit = 2};
  // Six events at two a page take three rounds. The bound ends the loop if the cursor ever stops
  // moving forward.
  for (int guard = 0; guard < 10; ++guard) {
    auto rows = List(page);
    const bool more = rows.size() > 2;
    // The surplus row is cut off before the position is taken. Taking the position from it would
    // skip that row, as the row at the position is excluded from the next page.
    if (more) rows.resize(2);
    for (const auto& e : rows) walked.push_back(e.ID);
    if (!more) break;
    page.Before = EventPagePosition{rows.back().EventTime, rows.back().ID};
  }
  std::vector<std::string> all;
  for (const auto& e : first) all.push_back(e.ID);
  // Comparing the full lists catches a row that is missed, repeated or out of order.
  EXPECT_EQ(walked, all);
}

// Uses stored areas, devices and links rather than random IDs, because the related-links filter
// has to find out which links touch a device.
TEST_F(EventStoreTest, Filters) {
  const std::string area = NewArea();
  const std::string dev = NewDevice();
  const std::string other = NewDevice();
  const std::string third = NewDevice();
  const std::string out_link =
      One("INSERT INTO link (source_device_id, destination_device_id, link_type, area_id) VALUES "
          "($1::uuid, $2::uuid, 'point-to-point', $3::uuid) RETURNING id::text",
          Args(dev, other, area));
  // The same two devices in the opposite direction, so that dev is the destination: a related link
  // counts from either end.
  const std::string in_link =
      One("INSERT INTO link (source_device_id, destination_device_id, link_type, area_id) VALUES "
          "($1::uuid, $2::uuid, 'point-to-point', $3::uuid) RETURNING id::text",
          Args(other, dev, area));
  // Joins the two other devices and so must not turn up as related to dev.
  const std::string foreign_link =
      One("INSERT INTO link (source_device_id, destination_device_id, link_type, area_id) VALUES "
          "($1::uuid, $2::uuid, 'point-to-point', $3::uuid) RETURNING id::text",
          Args(other, third, area));
  const Time t = At("2026-06-03T00:00:00Z");
  auto s = [&](int n) { return t + std::chrono::seconds(n); };
  // The events are one second apart, and the second serves as the event's identity in the expected
  // lists below.
  Insert({
      Ev(area, "device_added", s(0), "device", dev, "1.1.1.1"),
      Ev(area, "link_added", s(1), "link", out_link),
      Ev(area, "link_removed", s(2), "link", in_link),
      Ev(area, "link_added", s(3), "link", foreign_link),
      // Same ID as the device under another entity type.
      Ev(area, "stub_added", s(4), "stub_network", dev, "2.2.2.2"),
      Ev(area, "device_added", s(5), "device", other, "2.2.2.2"),
  });
  struct Case {
    std::string name;
    EventFilter f;
    std::vector<int> seconds;  // expected event times, newest first
  } cases[] = {
      {"event type", {.AreaID = area, .EventType = "link_added"}, {3, 1}},
      {"entity type", {.AreaID = area, .EntityType = "device"}, {5, 0}},
      {"entity ID", {.AreaID = area, .EntityID = dev}, {4, 0}},
      {"entity type and ID", {.AreaID = area, .EntityType = "device", .EntityID = dev}, {0}},
      {"router ID", {.AreaID = area, .RouterID = "2.2.2.2"}, {5, 4}},
      {"from and to inclusive", {.AreaID = area, .From = s(1), .To = s(3)}, {3, 2, 1}},
      {"device with related links",
       {.AreaID = area, .EntityType = "device", .EntityID = dev, .IncludeRelatedLinks = true},
       {2, 1, 0}},
      {"related links need entity type device",
       {.AreaID = area, .EntityType = "link", .EntityID = out_link, .IncludeRelatedLinks = true},
       {1}},
  };
  // With related links the result is {2, 1, 0}: the device's own event and its links in both
  // directions. Second 3 is the foreign link, and second 4 has the device's ID but another entity
  // type.
  for (const auto& c : cases) {
    std::vector<int> got;
    // Turns each event time back into its offset from t, in the order listed, so the comparison
    // checks both selection and order.
    for (const auto& e : List(c.f))
      got.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(e.EventTime - t).count()));
    EXPECT_EQ(got, c.seconds) << c.name;
  }

  auto bad = store_->ListTopologyEvents(bg_, {.AreaID = "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInternal);
  // A page by offset counts first, so a bad area ID fails in the count. A cursor page skips the
  // count, so the same ID fails in the listing, and the message prefix differs.
  EXPECT_TRUE(bad.error().message().starts_with("count topology events: ")) << bad.error().message();
  bad = store_->ListTopologyEvents(bg_, {.CursorPagination = true, .AreaID = "nope"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("list topology events: ")) << bad.error().message();
}

// An area is stale at a moment if the last area_stale or area_recovered event up to then is
// area_stale and no snapshot was taken between that event and the moment. Events and snapshots
// exactly at the moment count.
TEST_F(EventStoreTest, StaleStateAtAMoment) {
  const Time t = At("2026-07-01T00:00:00Z");
  auto s = [&](int n) { return t + std::chrono::seconds(n); };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> events;  // type, second
    std::vector<int> snapshots;                       // seconds
    // The moment asked about, in seconds after t like the events and snapshots. With stale at 10
    // and the moment at 20, a snapshot at 15 or 20 clears the state, while one at 5 or 25 does
    // not.
    int at;
    bool stale;
  } cases[] = {
      {"stale last", {{"area_recovered", 0}, {"area_stale", 10}}, {}, 20, true},
      {"recovered last", {{"area_stale", 0}, {"area_recovered", 10}}, {}, 20, false},
      {"stale event after the moment", {{"area_recovered", 0}, {"area_stale", 30}}, {}, 20, false},
      {"snapshot after going stale", {{"area_stale", 10}}, {15}, 20, false},
      {"snapshot at the moment", {{"area_stale", 10}}, {20}, 20, false},
      {"snapshot after the moment", {{"area_stale", 10}}, {25}, 20, true},
      {"snapshot before going stale", {{"area_stale", 10}}, {5}, 20, true},
      {"stale event at the moment", {{"area_stale", 20}}, {}, 20, true},
      {"no such events", {{"device_added", 0}}, {}, 20, false},
  };
  for (const auto& c : cases) {
    // A new area for each case, so the events and snapshots of earlier cases cannot affect it.
    const std::string area = NewUUID();
    std::vector<TopologyEvent> events;
    for (const auto& [type, sec] : c.events) events.push_back(Ev(area, type, s(sec), "area"));
    Insert(events);
    for (int sec : c.snapshots) {
      auto tag = store_->Exec(bg_,
                              "INSERT INTO topology_snapshot (area_id, snapshot_time, topology_hash, "
                              "topology_data) VALUES ($1::uuid, $2::timestamptz, 1, '{}')",
                              Args(area, s(sec)));
      ASSERT_TRUE(tag) << tag.error().message();
    }
    // The second area has no events at all and must be absent from the result, which the size
    // check below confirms.
    auto got = store_->GetAreaStaleStateAt(bg_, {area, NewUUID()}, s(c.at));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->contains(area), c.stale) << c.name;
    EXPECT_EQ(got->size(), c.stale ? 1u : 0u) << c.name;
  }
  // An empty list of areas gives an empty result, not all stale areas.
  auto empty = store_->GetAreaStaleStateAt(bg_, {}, t);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bad = store_->GetAreaStaleStateAt(bg_, {"nope"}, t);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("get area stale state at: ")) << bad.error().message();
}

// Follows rows through the creation of a month's partition, then repeats the call, then makes a
// creation fail half-way.
TEST_F(EventStoreTest, EnsurePartitionMovesOnlyItsMonth) {
  auto log = std::make_shared<testing::CaptureWriter>();
  store_ = testing::OpenStore(testing::MigratedDatabase(testutil::ServerFromEnv("LANTIX_TEST_DATABASE_URL")),
                              {WithMaxConns(4)}, log);
  ASSERT_TRUE(store_);
  const std::string area = NewUUID();
  // The first instant of April and its last microsecond must move; the neighbours just outside, in
  // March and May, must stay.
  Insert({Ev(area, "april-first", At("2031-04-01T00:00:00Z")),
          Ev(area, "april-last", At("2031-04-30T23:59:59.999999Z")),
          Ev(area, "may-first", At("2031-05-01T00:00:00Z")),
          Ev(area, "march-last", At("2031-03-31T23:59:59Z"))});
  // Confirms the starting point: without a partition for April, its two events are in the default
  // partition.
  ASSERT_FALSE(TableExists("topology_event_2031_04"));

  ASSERT_TRUE(store_->EnsureEventPartition(bg_, At("2031-04-17T08:00:00Z")));
  EXPECT_TRUE(TableExists("topology_event_2031_04"));
  auto where = PartitionOf(area);
  // The call named 17 April, yet both edges of the month moved: the time passed in selects a
  // month, not a starting point.
  EXPECT_EQ(where["april-first"], "topology_event_2031_04");
  EXPECT_EQ(where["april-last"], "topology_event_2031_04");
  EXPECT_EQ(where["may-first"], "topology_event_default");
  EXPECT_EQ(where["march-last"], "topology_event_default");
  EXPECT_EQ(log->Matching({"created event partition", "topology_event_2031_04"}).size(), 1u);
  EXPECT_EQ(One("SELECT array_to_string(reloptions, ',') FROM pg_class WHERE relname = $1",
                Args("topology_event_2031_04")),
            "autovacuum_vacuum_scale_factor=0.05,autovacuum_analyze_scale_factor=0.02");
  // The default partition is attached again and still takes other months.
  Insert({Ev(area, "june", At("2031-06-05T00:00:00Z"))});
  EXPECT_EQ(PartitionOf(area)["june"], "topology_event_default");

  // A second ensure of the month changes nothing.
  ASSERT_TRUE(store_->EnsureEventPartition(bg_, At("2031-04-02T00:00:00Z")));
  EXPECT_EQ(log->Matching({"created event partition", "topology_event_2031_04"}).size(), 1u);
  // The four events from the start and the one in June: moving rows neither lost nor duplicated
  // any.
  EXPECT_EQ(Count(area), 5);
  EXPECT_EQ(PartitionOf(area)["april-first"], "topology_event_2031_04");

  // A month whose range another partition overlaps cannot be created: nothing moves
  // and the default partition stays attached.
  Insert({Ev(area, "january", At("2032-01-20T00:00:00Z"))});
  // Covers 25 January to 5 February. The January event is on the 20th, outside this range, so it
  // sits in the default partition and does not block this table from being created.
  ASSERT_TRUE(store_->Exec(bg_,
                           "CREATE TABLE topology_event_overlap PARTITION OF topology_event FOR VALUES "
                           "FROM ('2032-01-25T00:00:00Z') TO ('2032-02-05T00:00:00Z')"));
  // The overlap makes the CREATE TABLE fail, which comes after the default partition was detached,
  // so the checks below depend on the rollback attaching it again.
  auto failed = store_->EnsureEventPartition(bg_, At("2032-01-10T00:00:00Z"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("create partition topology_event_2032_01: "))
      << failed.error().message();
  EXPECT_FALSE(TableExists("topology_event_2032_01"));
  EXPECT_EQ(PartitionOf(area)["january"], "topology_event_default");
  // No other partition covers July 2032, so this insert would fail if the default partition were
  // still detached.
  Insert({Ev(area, "july", At("2032-07-01T00:00:00Z"))});
  EXPECT_EQ(PartitionOf(area)["july"], "topology_event_default");
  ASSERT_TRUE(store_->Exec(bg_, "DROP TABLE topology_event_overlap"));

  // The utilisation table follows the same rule with its own names.
  ASSERT_TRUE(store_->EnsureUtilizationPartition(bg_, At("2031-09-30T23:00:00Z")));
  // An hour before October in UTC still belongs to September.
  EXPECT_TRUE(TableExists("utilization_history_2031_09"));
  EXPECT_EQ(log->Matching({"created utilization partition", "utilization_history_2031_09"}).size(),
            1u);
}

// Retention works in whole months, so the month that contains the cut-off survives, together with
// its days before the cut-off.
TEST_F(EventStoreTest, DropExpiredPartitionsKeepsTheCutoffMonth) {
  auto log = std::make_shared<testing::CaptureWriter>();
  store_ = testing::OpenStore(testing::MigratedDatabase(testutil::ServerFromEnv("LANTIX_TEST_DATABASE_URL")),
                              {WithMaxConns(4)}, log);
  ASSERT_TRUE(store_);
  // Two months that must go, one of them holding a time in the last hour of the year, and the
  // month of the cut-off itself.
  for (const char* month : {"2025-11-10T00:00:00Z", "2025-12-31T23:00:00Z", "2026-01-01T00:00:00Z"}) {
    ASSERT_TRUE(store_->EnsureEventPartition(bg_, At(month)));
    ASSERT_TRUE(store_->EnsureUtilizationPartition(bg_, At(month)));
  }
  // A partition whose name does not fit the monthly pattern is never dropped.
  ASSERT_TRUE(store_->Exec(bg_,
                           "CREATE TABLE IF NOT EXISTS topology_event_archive PARTITION OF topology_event "
                           "FOR VALUES FROM ('2019-01-01T00:00:00Z') TO ('2019-02-01T00:00:00Z')"));

  // 30 days back from 1 March 2026 is 30 January: December and older go.
  const Time now = At("2026-03-01T12:00:00Z");
  for (std::string table : {"topology_event", "utilization_history"}) {
    // Takes the moment as an argument, so the result does not depend on the day the test runs.
    auto n = store_->dropExpiredPartitionsForTableAt(bg_, table, 30, now);
    ASSERT_TRUE(n) << n.error().message();
    // November and December; the default partition and the archive are not counted.
    EXPECT_EQ(*n, 2) << table;
    EXPECT_FALSE(TableExists(table + "_2025_11")) << table;
    EXPECT_FALSE(TableExists(table + "_2025_12")) << table;
    // The cut-off is 30 January, so January stays, although most of it is past the 30 days.
    EXPECT_TRUE(TableExists(table + "_2026_01")) << table;
    EXPECT_TRUE(TableExists(table + "_default")) << table;
    EXPECT_EQ(log->Matching({"dropped expired partition", table + "_2025_12"}).size(), 1u);
  }
  // Its range is in 2019, far past retention, so what keeps it is the name: "archive" cannot be
  // read as a year and a month.
  EXPECT_TRUE(TableExists("topology_event_archive"));
  auto again = store_->dropExpiredPartitionsForTableAt(bg_, "topology_event", 30, now);
  ASSERT_TRUE(again);
  // Expired partitions are gone from the list, so a second run finds nothing to do and succeeds.
  EXPECT_EQ(*again, 0);

  // A table outside the partitioned set is refused as invalid instead of being reported as having
  // no partitions.
  auto bad = store_->dropExpiredPartitionsForTableAt(bg_, "device", 30, now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInvalid);
  // Goes through the public call and the real clock. 36,500 days is about a hundred years, so none
  // of the months here is old enough to drop.
  EXPECT_TRUE(store_->DropExpiredPartitions(bg_, 36500));
}

// The retention month is the UTC month of the cut-off, in whatever zone the host runs:
// 30 days before each "now" lands on either side of the January/February edge in UTC,
// and on the other side in a zone 14 hours ahead or 11 hours behind.
TEST_F(EventStoreTest, RetentionMonthIsTheUTCMonthInFarZones) {
  const struct {
    const char* now;
    // Whether January must go. February must stay and December must go at both edges.
    bool january_dropped;
  } edges[] = {
      {"2026-03-02T12:00:00Z", false},  // cut-off 31 Jan 12:00 UTC, 1 Feb 02:00 in Kiritimati
      {"2026-03-03T06:00:00Z", true},   // cut-off 1 Feb 06:00 UTC, 31 Jan 19:00 in Pago Pago
  };
  for (const char* zone : {"Pacific/Kiritimati", "Pacific/Pago_Pago", "UTC"}) {
    // Holds for one pass of the loop, so both edges are tried in each zone.
    testing::ScopedTimeZone tz(zone);
    for (const auto& e : edges) {
      // Run again for each edge because the drop before it removed December and perhaps January;
      // months that are still there are left alone.
      for (const char* month : {"2025-12-15T00:00:00Z", "2026-01-15T00:00:00Z", "2026-02-15T00:00:00Z"}) {
        ASSERT_TRUE(store_->EnsureEventPartition(bg_, At(month)));
      }
      auto n = store_->dropExpiredPartitionsForTableAt(bg_, "topology_event", 30, At(e.now));
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_FALSE(TableExists("topology_event_2025_12")) << zone << " " << e.now;
      // For the second edge the cut-off is 1 February 06:00 UTC and January must go. Taken in Pago
      // Pago's local time it would be 31 January, and January would wrongly stay.
      EXPECT_EQ(!TableExists("topology_event_2026_01"), e.january_dropped) << zone << " " << e.now;
      EXPECT_TRUE(TableExists("topology_event_2026_02")) << zone << " " << e.now;
    }
  }
}

}  // namespace
}  // namespace lantix::store::postgres
