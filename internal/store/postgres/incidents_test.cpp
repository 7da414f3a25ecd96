/*
 * Runs the incident part of the store against a live database and checks both what the calls
 * return and what the rows then hold. The fixture's helpers build one standard incident, store it
 * or a set of events, and read the result back; the tests change one thing and compare. Tests that
 * look only at their own rows work in a random area, while the sweep test has to control the whole
 * incident table. Direct SQL prepares states such as a back-dated creation time or a detail that
 * is an array.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// The literals used here are whole seconds, which timestamptz stores exactly, so times read back
// can be compared with EXPECT_EQ.
Time At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

class IncidentStoreTest : public RoutesFixture {
 protected:
  // Only a value is generated and no row is inserted. Used as an area, it is one without an area
  // row, which incidents and events accept; used as an incident ID, it is one that matches
  // nothing.
  std::string NewUUID() { return One("SELECT gen_random_uuid()::text", Args()); }

  // The incident has no ID and no CreatedAt: the store fills those on creation. Tests override
  // single fields on the returned value, so a changed default here shifts the expectations of
  // several tests.
  TopologyIncident Incident(const std::string& area, const std::string& root = "link_down",
                            Time last = At("2026-08-01T00:10:00Z")) {
    TopologyIncident i;
    i.AreaID = area;
    i.Status = "active";
    i.Severity = "warning";
    i.RootCauseType = root;
    i.RootCauseID = "10.0.0.1";
    i.Summary = "link down";
    // A fixed number that does not depend on the linked events. The attach test counts up from
    // this 2.
    i.EventCount = 2;
    i.FirstEventAt = At("2026-08-01T00:00:00Z");
    i.LastEventAt = last;
    *i.Detail = {{"routers", {"10.0.0.1"}}};
    return i;
  }

  // Works on its own copy: CreateIncident writes the new ID and creation time into it, and the
  // caller's incident stays as it was. A failure is recorded with EXPECT because gtest's ASSERT
  // macros need a function that returns void.
  TopologyIncident Create(TopologyIncident i, const std::vector<std::string>& events = {}) {
    auto st = store_->CreateIncident(bg_, i, events);
    EXPECT_TRUE(st) << st.error().message();
    return i;
  }

  TopologyIncident Get(const std::string& id) {
    auto got = store_->GetIncident(bg_, id);
    EXPECT_TRUE(got) << got.error().message();
    // After a failed read a blank incident is returned, so the caller's comparisons fail one by
    // one and no error result is dereferenced.
    return got ? *got : TopologyIncident{};
  }

  // Stores events and returns their IDs in the order given.
  std::vector<std::string> Events(const std::string& area, std::vector<TopologyEvent> events) {
    // Overwrites the area and type of what was passed in. The types e0, e1 and so on serve as the
    // key for finding the IDs again below, so call this once per area: a second call would store
    // another e0 there and the lookup would match two rows.
    for (size_t i = 0; i < events.size(); ++i) {
      events[i].AreaID = area;
      events[i].EventType = "e" + std::to_string(i);
    }
    auto st = store_->InsertTopologyEvents(bg_, events);
    EXPECT_TRUE(st) << st.error().message();
    std::vector<std::string> ids;
    for (size_t i = 0; i < events.size(); ++i)
      ids.push_back(One("SELECT id::text FROM topology_event WHERE area_id = $1::uuid AND event_type = $2",
                        Args(area, "e" + std::to_string(i))));
    return ids;
  }
  // An empty entity ID suits the tests in which only the time matters; the sweep test passes a
  // link or device ID, because its outcome depends on it.
  static TopologyEvent Ev(Time t, const std::string& entity_type = "device",
                          const std::string& entity_id = "") {
    TopologyEvent e;
    e.EntityType = entity_type;
    e.EntityID = entity_id;
    e.EventTime = t;
    return e;
  }

  // Counts the link rows directly, because EventCount on the incident is a stored number that may
  // differ from them.
  int64_t Links(const std::string& incident) {
    return std::stoll(One("SELECT count(*)::text FROM topology_incident_event WHERE incident_id = $1::uuid",
                          Args(incident)));
  }
};

TEST_F(IncidentStoreTest, CreateAndReadBack) {
  const std::string area = NewUUID();
  auto ev = Events(area, {Ev(At("2026-08-01T00:00:00Z")), Ev(At("2026-08-01T00:00:05Z"))});
  TopologyIncident in = Incident(area);
  // The empty root cause ID is checked twice below: it reads back as an empty string, and the
  // column itself holds NULL.
  in.RootCauseID.clear();
  // A repeated event ID makes one link.
  TopologyIncident made = Create(in, {ev[0], ev[1], ev[0]});
  // Fatal on purpose: without an ID the lookups that follow would mean nothing.
  ASSERT_FALSE(made.ID.empty());
  EXPECT_NE(made.CreatedAt, Time{});
  EXPECT_EQ(Links(made.ID), 2);

  TopologyIncident got = Get(made.ID);
  EXPECT_EQ(got.AreaID, area);
  EXPECT_EQ(got.Status, "active");
  EXPECT_EQ(got.Severity, "warning");
  EXPECT_EQ(got.RootCauseType, "link_down");
  EXPECT_EQ(got.RootCauseID, "");
  EXPECT_EQ(got.EventCount, 2);  // as written, not counted from the links
  EXPECT_EQ(got.FirstEventAt, in.FirstEventAt);
  EXPECT_EQ(got.LastEventAt, in.LastEventAt);
  EXPECT_FALSE(got.ResolvedAt || got.AcknowledgedAt || got.AcknowledgedBy);
  EXPECT_EQ(got.Detail, in.Detail);
  EXPECT_EQ(got.CreatedAt, made.CreatedAt);
  // Reading through the store cannot tell NULL from an empty string, so the column is queried
  // directly.
  EXPECT_EQ(One("SELECT (root_cause_id IS NULL)::text FROM topology_incident WHERE id = $1::uuid",
                Args(made.ID)),
            "true");
  // Optional fields are left out of the JSON altogether when unset, instead of appearing as an
  // empty string or as false.
  nlohmann::ordered_json j = got;
  EXPECT_FALSE(j.contains("root_cause_id"));
  EXPECT_FALSE(j.contains("area_deleted"));

  // A missing detail is written as the empty object; no events writes no links.
  TopologyIncident bare = Incident(area);
  bare.Detail = nullptr;
  bare = Create(bare);
  EXPECT_EQ(Links(bare.ID), 0);
  EXPECT_EQ(One("SELECT detail::text FROM topology_incident WHERE id = $1::uuid", Args(bare.ID)), "{}");

  // Linked events come back oldest first.
  auto events = store_->ListIncidentEvents(bg_, made.ID);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  // ev[0] happened five seconds before ev[1], so this order follows event time.
  EXPECT_EQ((*events)[0].ID, ev[0]);
  EXPECT_EQ((*events)[1].ID, ev[1]);
  EXPECT_TRUE(store_->ListIncidentEvents(bg_, bare.ID)->empty());
}

// Covers refusal before the database is asked, refusal by the database, and a failure halfway
// through creation. In the first two the incident handed in must stay without an ID.
TEST_F(IncidentStoreTest, BadInputWritesNothing) {
  const std::string area = NewUUID();
  struct Case {
    std::string name;
    TopologyIncident incident;
    std::vector<std::string> events;
    std::string prefix;
  } cases[] = {
      {"detail not an object", [&] { auto i = Incident(area); i.Detail = nlohmann::json::array({1}); return i; }(),
       {}, "marshal incident detail: "},
      {"bad area", Incident("nope"), {}, "create incident: "},
  };
  for (const auto& c : cases) {
    // The table entry is const and CreateIncident writes to its argument, so each case runs on a
    // copy.
    TopologyIncident i = c.incident;
    auto st = store_->CreateIncident(bg_, i, c.events);
    ASSERT_FALSE(st) << c.name;
    // The expected code follows from where the call failed. The array detail is turned down before
    // any statement runs, so there is no SQLSTATE and the code is kInvalid; the area "nope" fails
    // in the server's uuid cast, which carries a state, and gives kInternal.
    EXPECT_EQ(st.error().code(), SQLState(st.error()).empty() ? Code::kInvalid : Code::kInternal) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
    EXPECT_TRUE(i.ID.empty()) << c.name;
  }
  // Inside WithTx a failed link insert takes the incident with it.
  auto st = store_->WithTx(bg_, [&](store::Store& tx) -> Status {
    TopologyIncident i = Incident(area);
    // The incident row is written before its links, so at the moment the bad event ID is refused
    // there is already a row to roll back.
    return tx.CreateIncident(bg_, i, {"not-an-event-id"});
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("link incident events: ")) << st.error().message();
  // The array detail case used this area too, so the zero covers that case as well as the rolled
  // back one.
  EXPECT_EQ(One("SELECT count(*)::text FROM topology_incident WHERE area_id = $1::uuid", Args(area)), "0");

  auto missing = store_->GetIncident(bg_, "00000000-0000-0000-0000-000000000001");
  ASSERT_FALSE(missing);
  // The "no rows" condition has to stay recognizable after the error has been wrapped with the
  // incident's ID.
  EXPECT_TRUE(IsNoRows(missing.error()));
  EXPECT_EQ(missing.error().message(),
            "get incident 00000000-0000-0000-0000-000000000001: entity not found");
}

TEST_F(IncidentStoreTest, ListPagesFiltersAndFlagsDeletedAreas) {
  // NewArea gives an area that exists and NewUUID one that does not; that difference is what
  // AreaDeleted reports below.
  const std::string living = NewArea();
  const std::string gone = NewUUID();
  // 1001 incidents of the deleted area, created a second apart.
  ASSERT_TRUE(store_->Exec(
      bg_,
      "INSERT INTO topology_incident (area_id, root_cause_type, summary, first_event_at, "
      "last_event_at, created_at, status) "
      "SELECT $1::uuid, 'unknown', 's' || g, now(), now(), "
      "'2026-01-01T00:00:00Z'::timestamptz + make_interval(secs => g), "
      "CASE WHEN g % 2 = 0 THEN 'resolved' ELSE 'active' END FROM generate_series(1, 1001) g",
      Args(gone)));
  TopologyIncident live = Create(Incident(living));

  // The 1001 rows make every limit visible. A limit of 0 becomes 50, 5000 is cut to 1000 while the
  // total stays 1001, and an offset of -5 counts as 0. Even numbers are resolved, so there are 500
  // of them and the newest is s1000. Seconds 10 to 20 with both ends included are 11 rows, newest
  // s20. With only To set, s1 to s3 match in all areas; the incident created just now lies after
  // that bound.
  struct Case {
    std::string name;
    IncidentFilter f;
    size_t rows;
    int64_t total;
    std::string first_summary;
  } cases[] = {
      {"default page from the first", {.AreaID = gone, .Limit = 0, .Offset = -5}, 50, 1001, "s1001"},
      {"capped page", {.AreaID = gone, .Limit = 5000}, 1000, 1001, "s1001"},
      {"offset", {.AreaID = gone, .Limit = 2, .Offset = 1}, 2, 1001, "s1000"},
      {"status", {.AreaID = gone, .Status = "resolved", .Limit = 1}, 1, 500, "s1000"},
      {"from and to inclusive",
       {.AreaID = gone, .From = At("2026-01-01T00:00:10Z"), .To = At("2026-01-01T00:00:20Z")}, 11, 11,
       "s20"},
      // Only To: its condition is $1 and the page takes $2 and $3.
      {"only to", {.To = At("2026-01-01T00:00:03Z"), .Limit = 10}, 3, 3, "s3"},
  };
  for (const auto& c : cases) {
    auto page = store_->ListIncidents(bg_, c.f);
    ASSERT_TRUE(page) << c.name << ": " << page.error().message();
    // Fatal because Records[0] is read next.
    ASSERT_EQ(page->Records.size(), c.rows) << c.name;
    EXPECT_EQ(page->Total, c.total) << c.name;
    EXPECT_EQ(page->Records[0].Summary, c.first_summary) << c.name;
    // The comparison is "newer than", so this holds when the page runs from newest to oldest.
    EXPECT_TRUE(std::is_sorted(page->Records.begin(), page->Records.end(),
                               [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; }))
        << c.name;
    for (const auto& r : page->Records) EXPECT_TRUE(r.AreaDeleted) << c.name;
  }

  auto page = store_->ListIncidents(bg_, {.AreaID = living});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Records.size(), 1u);
  EXPECT_EQ(page->Records[0].ID, live.ID);
  EXPECT_FALSE(page->Records[0].AreaDeleted);
  nlohmann::ordered_json j = page->Records[0];
  EXPECT_FALSE(j.contains("area_deleted"));

  auto bad = store_->ListIncidents(bg_, {.AreaID = "nope"});
  ASSERT_FALSE(bad);
  // The prefix shows that the count runs before the page query and is the first to meet the bad
  // area.
  EXPECT_TRUE(bad.error().message().starts_with("count incidents: ")) << bad.error().message();
}

TEST_F(IncidentStoreTest, StatusChanges) {
  const std::string area = NewUUID();
  const std::string user = NewUUID();
  // Each case names a starting status, one call and the status expected afterwards. A call that
  // does not apply, such as acknowledging a resolved incident, still succeeds and leaves the row
  // alone.
  struct Case {
    std::string name;
    std::string from;  // status set before the change
    std::function<Status(const std::string&)> change;
    std::string to;
  } cases[] = {
      {"acknowledge active", "active",
       [&](const std::string& id) { return store_->AcknowledgeIncident(bg_, id, user); }, "acknowledged"},
      {"acknowledge acknowledged", "acknowledged",
       [&](const std::string& id) { return store_->AcknowledgeIncident(bg_, id, user); }, "acknowledged"},
      {"acknowledge resolved", "resolved",
       [&](const std::string& id) { return store_->AcknowledgeIncident(bg_, id, user); }, "resolved"},
      {"resolve active", "active", [&](const std::string& id) { return store_->ResolveIncident(bg_, id); },
       "resolved"},
      {"resolve acknowledged", "acknowledged",
       [&](const std::string& id) { return store_->ResolveIncident(bg_, id); }, "resolved"},
      {"resolve with reason", "active",
       [&](const std::string& id) { return store_->ResolveIncidentWithReason(bg_, id, "healed"); },
       "resolved"},
      {"resolve resolved with reason", "resolved",
       [&](const std::string& id) { return store_->ResolveIncidentWithReason(bg_, id, "again"); },
       "resolved"},
  };
  for (const auto& c : cases) {
    TopologyIncident i = Create(Incident(area));
    // The status is set by SQL so that no timestamps come with it. A ResolvedAt or AcknowledgedAt
    // found later was therefore written by the call under test.
    ASSERT_TRUE(store_->Exec(bg_, "UPDATE topology_incident SET status = $2 WHERE id = $1::uuid",
                             Args(i.ID, c.from)));
    auto st = c.change(i.ID);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    TopologyIncident got = Get(i.ID);
    EXPECT_EQ(got.Status, c.to) << c.name;
    // When the status stays the same, neither timestamp may appear. Resolving from acknowledged
    // must set only ResolvedAt: AcknowledgedAt stays empty because the SQL above did not set it.
    const bool changed = c.from != c.to;
    EXPECT_EQ(got.ResolvedAt.has_value(), changed && c.to == "resolved") << c.name;
    EXPECT_EQ(got.AcknowledgedAt.has_value(), changed && c.to == "acknowledged") << c.name;
    if (changed && c.to == "acknowledged") {
      EXPECT_EQ(got.AcknowledgedBy.value_or(""), user);
    }
    // The reason is merged into the detail next to "routers". In the case that starts resolved,
    // the reason "again" must leave no trace.
    if (c.name == "resolve with reason") {
      EXPECT_EQ(got.Detail, (nlohmann::json{{"routers", {"10.0.0.1"}}, {"resolution_reason", "healed"}}));
    } else {
      EXPECT_EQ(got.Detail, (nlohmann::json{{"routers", {"10.0.0.1"}}})) << c.name;
    }
  }
  // An unknown ID changes nothing and succeeds; a malformed one is an error.
  EXPECT_TRUE(store_->ResolveIncident(bg_, NewUUID()));
  auto bad = store_->AcknowledgeIncident(bg_, "nope", user);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("acknowledge incident nope: ")) << bad.error().message();

  // Classification changes open incidents only; a reason overwrites an earlier one.
  TopologyIncident open = Create(Incident(area));
  ASSERT_TRUE(store_->UpdateIncidentClassification(bg_, open.ID, "critical", "node down",
                                                   {{"root", "r1"}}));
  TopologyIncident got = Get(open.ID);
  EXPECT_EQ(got.Severity, "critical");
  EXPECT_EQ(got.Summary, "node down");
  EXPECT_EQ(got.Detail, (nlohmann::json{{"root", "r1"}}));
  EXPECT_GT(got.LastEventAt, open.LastEventAt);
  // Resolving first closes the incident, so the classification that follows succeeds but changes
  // nothing and the severity stays "critical".
  ASSERT_TRUE(store_->ResolveIncidentWithReason(bg_, open.ID, "first"));
  ASSERT_TRUE(store_->UpdateIncidentClassification(bg_, open.ID, "info", "late", {}));
  EXPECT_EQ(Get(open.ID).Severity, "critical");
  // The detail is checked before anything else, so a plain string is an error even though this
  // incident is already resolved and would not be updated.
  auto bad_detail = store_->UpdateIncidentClassification(bg_, open.ID, "info", "x", "text");
  ASSERT_FALSE(bad_detail);
  EXPECT_TRUE(bad_detail.error().message().starts_with("marshal incident detail: "));

  // A stored detail that is not an object reads as {}, and a reason still merges.
  TopologyIncident odd = Create(Incident(area));
  // Written by SQL because CreateIncident refuses a detail that is not an object.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE topology_incident SET detail = '[1, 2]' WHERE id = $1::uuid",
                           Args(odd.ID)));
  EXPECT_EQ(Get(odd.ID).Detail, nlohmann::json::object());
  ASSERT_TRUE(store_->ResolveIncidentWithReason(bg_, odd.ID, "gone"));
  EXPECT_EQ(Get(odd.ID).Detail, (nlohmann::json{{"resolution_reason", "gone"}}));
}

TEST_F(IncidentStoreTest, AttachCountsOnlyNewLinks) {
  const std::string area = NewUUID();
  auto ev = Events(area, {Ev(At("2026-08-01T00:00:00Z")), Ev(At("2026-08-01T00:00:01Z")),
                          Ev(At("2026-08-01T00:00:02Z"))});
  const Time last = At("2026-08-01T00:10:00Z");
  // Each case starts from a new incident with ev[0] and ev[1] linked and a count of 2. Attaching
  // ev[0], ev[2], ev[2] makes one new link, so the count becomes 3. The last event time moves only
  // when a link was made and the given time is later: the 2027 time has no effect in the first two
  // cases.
  struct Case {
    std::string name;
    std::vector<std::string> attach;
    Time last_event;
    int64_t created;
    int64_t count;
    Time last_after;
  } cases[] = {
      {"empty list", {}, At("2027-01-01T00:00:00Z"), 0, 2, last},
      {"all linked already", {ev[0], ev[1]}, At("2027-01-01T00:00:00Z"), 0, 2, last},
      {"older time keeps the later", {ev[0], ev[2], ev[2]}, At("2026-08-01T00:00:02Z"), 1, 3, last},
      {"newer time moves", {ev[2]}, At("2026-08-01T01:00:00Z"), 1, 3, At("2026-08-01T01:00:00Z")},
  };
  for (const auto& c : cases) {
    // The same two events are linked to a new incident each time; an event may belong to several
    // incidents.
    TopologyIncident i = Create(Incident(area, "link_down", last), {ev[0], ev[1]});
    auto n = store_->AttachEventsToIncident(bg_, i.ID, c.attach, c.last_event);
    ASSERT_TRUE(n) << c.name << ": " << n.error().message();
    EXPECT_EQ(*n, c.created) << c.name;
    TopologyIncident got = Get(i.ID);
    EXPECT_EQ(got.EventCount, c.count) << c.name;
    EXPECT_EQ(got.LastEventAt, c.last_after) << c.name;
  }
  // Links can be added to a resolved incident.
  TopologyIncident resolved = Create(Incident(area));
  ASSERT_TRUE(store_->ResolveIncident(bg_, resolved.ID));
  auto n = store_->AttachEventsToIncident(bg_, resolved.ID, {ev[1]}, last);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  auto bad = store_->AttachEventsToIncident(bg_, resolved.ID, {"nope"}, last);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("attach incident events: "));
}

TEST_F(IncidentStoreTest, LookUps) {
  const std::string area = NewUUID();
  auto ev = Events(area, {Ev(At("2026-08-02T00:00:00Z")), Ev(At("2026-08-02T00:00:10Z")),
                          Ev(At("2026-08-02T00:00:20Z")), Ev(At("2026-08-02T00:00:30Z"))});
  // Only resolved incidents of the root cause: none.
  TopologyIncident old = Create(Incident(area, "area_partition"), {ev[0]});
  ASSERT_TRUE(store_->ResolveIncident(bg_, old.ID));
  auto none = store_->GetActiveIncidentByRootCause(bg_, area, "area_partition");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  TopologyIncident a = Create(Incident(area, "area_partition"), {ev[1]});
  TopologyIncident b = Create(Incident(area, "area_partition"));
  // An acknowledged incident still counts as open. It was also created after the other one, so it
  // must win as the newest.
  ASSERT_TRUE(store_->AcknowledgeIncident(bg_, b.ID, NewUUID()));
  auto newest = store_->GetActiveIncidentByRootCause(bg_, area, "area_partition");
  ASSERT_TRUE(newest && newest->has_value());
  EXPECT_EQ((*newest)->ID, b.ID);
  EXPECT_FALSE(store_->GetActiveIncidentByRootCause(bg_, area, "link_down")->has_value());

  // A limit of 0 does not mean an empty list: both open incidents come back. The limit of 1
  // further down does cut it.
  auto open = store_->ListOpenIncidents(bg_, area, 0);
  ASSERT_TRUE(open) << open.error().message();
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].ID, b.ID);
  EXPECT_EQ((*open)[1].ID, a.ID);
  EXPECT_EQ(store_->ListOpenIncidents(bg_, area, 1)->size(), 1u);

  // Uncorrelated: no link, at or after the start, oldest first.
  auto free = store_->ListRecentUncorrelatedEvents(bg_, area, At("2026-08-02T00:00:10Z"));
  ASSERT_TRUE(free) << free.error().message();
  // ev[1] lies exactly on the start time but is linked, and ev[0] is both earlier and linked,
  // which leaves ev[2] and ev[3].
  ASSERT_EQ(free->size(), 2u);
  EXPECT_EQ((*free)[0].ID, ev[2]);
  EXPECT_EQ((*free)[1].ID, ev[3]);

  auto empty = store_->GetEventIncidentIDs(bg_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto unlinked = store_->GetEventIncidentIDs(bg_, {ev[2], ev[3]});
  ASSERT_TRUE(unlinked) << unlinked.error().message();
  EXPECT_TRUE(unlinked->empty());
  auto linked = store_->GetEventIncidentIDs(bg_, {ev[0], ev[1], ev[2]});
  ASSERT_TRUE(linked) << linked.error().message();
  // ev[2] was asked for but has no link, so it has no entry in the map; it does not appear with an
  // empty ID.
  EXPECT_EQ(*linked, (std::unordered_map<std::string, std::string>{{ev[0], old.ID}, {ev[1], a.ID}}));
  auto bad = store_->GetEventIncidentIDs(bg_, {"nope"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("get event incident IDs: "));
}

TEST_F(IncidentStoreTest, SweepsAndRetention) {
  const std::string area = NewArea();
  const std::string d1 = NewDevice(), d2 = NewDevice();
  // Two parallel links, told apart by their segment.
  auto link = [&](const std::string& state, const std::string& segment) {
    return One("INSERT INTO link (source_device_id, destination_device_id, link_type, area_id, "
               "state, segment_key) VALUES ($1::uuid, $2::uuid, 'point-to-point', $3::uuid, $4, $5) "
               "RETURNING id::text",
               Args(d1, d2, area, state, segment));
  };
  const std::string down_link = link("down", "a");
  const std::string up_link = link("up", "b");
  // An ID without a link row, standing for a link that was deleted after its event had been
  // stored.
  const std::string gone_link = NewUUID();
  // The sweeps and the retention act on every area: start from a table that holds
  // only this test's incidents.
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM topology_incident"));
  auto ev = Events(area, {Ev(Now(), "link", down_link), Ev(Now(), "link", up_link),
                          Ev(Now(), "link", gone_link), Ev(Now(), "device", d1)});

  // With the cutoff one hour back, 72 hours ago is old and one minute ago is recent.
  const Time cutoff = Now() - std::chrono::hours(1);
  const Time days_old = Now() - std::chrono::hours(72);
  const Time recent = Now() - std::chrono::minutes(1);
  // The cases fix the rule for failure incidents. A linked link that is down keeps the incident
  // open at any age; links that exist and are up resolve it at once. Without an existing link to
  // judge by, age decides: recent stays open, old is resolved. Root causes that are not failures
  // are left alone even when old.
  struct Case {
    std::string name;
    std::string root;
    Time last;
    std::vector<std::string> events;
    bool resolved;
  } cases[] = {
      {"a linked link still down, old", "node_failure", days_old, {ev[0], ev[1]}, false},
      {"linked links exist and are up, recent", "link_down", recent, {ev[1]}, true},
      {"no link events, recent", "device_down", recent, {ev[3]}, false},
      {"no link events, old", "device_down", days_old, {ev[3]}, true},
      {"linked link gone, recent", "link_down", recent, {ev[2]}, false},
      {"linked link gone, old", "link_down", days_old, {ev[2]}, true},
      {"unknown is not a failure", "unknown", days_old, {ev[1]}, false},
      {"partition is not a failure", "area_partition", days_old, {ev[1]}, false},
  };
  std::vector<std::string> ids;
  // The IDs keep the order of the table, so ids[6] is the "unknown" case and ids[7] the partition
  // case used further down.
  for (const auto& c : cases) ids.push_back(Create(Incident(area, c.root, c.last), c.events).ID);
  auto n = store_->ResolveRecoveredFailureIncidents(bg_, cutoff);
  ASSERT_TRUE(n) << n.error().message();
  int64_t expected = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Get(ids[i]).Status, cases[i].resolved ? "resolved" : "active") << cases[i].name;
    // A bool adds 0 or 1. Three cases expect to be resolved, and the sweep has to report that same
    // number.
    expected += cases[i].resolved;
  }
  EXPECT_EQ(*n, expected);

  // Stale info incidents: open "unknown" ones older than the cutoff.
  TopologyIncident fresh_unknown = Create(Incident(area, "unknown", recent));
  auto info = store_->ResolveStaleInfoIncidents(bg_, cutoff);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, 1);
  EXPECT_EQ(Get(ids[6]).Status, "resolved");
  EXPECT_EQ(Get(fresh_unknown.ID).Status, "active");
  EXPECT_EQ(Get(ids[7]).Status, "active");

  // Retention: by creation time, whatever the status, links included.
  TopologyIncident expired = Create(Incident(area), {ev[0]});
  // The creation time is moved by SQL to 91 days back here and to 89 days back for the second
  // incident, one on each side of the 90 day limit.
  ASSERT_TRUE(store_->Exec(bg_,
                           "UPDATE topology_incident SET created_at = now() - interval '91 days' "
                           "WHERE id = $1::uuid",
                           Args(expired.ID)));
  TopologyIncident kept = Create(Incident(area));
  ASSERT_TRUE(store_->Exec(bg_,
                           "UPDATE topology_incident SET created_at = now() - interval '89 days' "
                           "WHERE id = $1::uuid",
                           Args(kept.ID)));
  auto deleted = store_->DeleteExpiredIncidents(bg_, 90);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, 1);
  EXPECT_FALSE(store_->GetIncident(bg_, expired.ID));
  // Asks the link table itself, since a missing incident alone would not show that its links went
  // too.
  EXPECT_EQ(Links(expired.ID), 0);
  EXPECT_EQ(Get(kept.ID).ID, kept.ID);
}

}  // namespace
}  // namespace lantix::store::postgres
