/*
 * Pins the exact JSON text of topology events and incidents: key order, which keys stay when empty
 * and which are left out. One sample event feeds the event tests, and whole strings are compared,
 * so a renamed, moved or newly written key fails them. Decoding is checked by encoding the result
 * again and comparing it with the bare text.
 */
#include "internal/store/events.h"

#include <gtest/gtest.h>

#include "internal/bus/json.h"

namespace lantix::store {
namespace {

TopologyEvent Sample() {
  TopologyEvent e;
  e.EventTime = *ParseRFC3339("2026-02-03T04:05:06.25Z");
  e.AreaID = "area-1";
  e.EventType = "link_removed";
  e.EntityType = "link";
  // The keys stand out of order here; nlohmann::json keeps object keys sorted, so the expected
  // text has link_id, router_a, router_b.
  e.Detail = nlohmann::json::parse(R"({"router_b":"10.0.0.2","link_id":"l1","router_a":"10.0.0.1"})");
  return e;
}

TEST(TopologyEventJSON, BareRecordWithEmptyID) {
  // An empty id is still written, while the unset collector_id, entity_id and router_id leave no
  // key behind.
  EXPECT_EQ(bus::EncodeJSON(Sample()),
            R"({"id":"","event_time":"2026-02-03T04:05:06.25Z","area_id":"area-1","event_type":"link_removed",)"
            R"("entity_type":"link","detail":{"link_id":"l1","router_a":"10.0.0.1","router_b":"10.0.0.2"}})");
}

TEST(TopologyEventJSON, SnapshotPathAddsTypeFirst) {
  TopologyEvent e = Sample();
  e.CollectorID = "col-a";
  e.EntityID = "l1";
  e.RouterID = "10.0.0.1";
  // A null detail is expected as an empty object, not as null.
  e.Detail = nullptr;
  EXPECT_EQ(bus::EncodeJSON(TypedTopologyEvent{e}),
            R"({"type":"topology_event","id":"","event_time":"2026-02-03T04:05:06.25Z","area_id":"area-1",)"
            R"("collector_id":"col-a","event_type":"link_removed","entity_type":"link","entity_id":"l1",)"
            R"("router_id":"10.0.0.1","detail":{}})");
}

TEST(TopologyEventJSON, DecodesBothShapes) {
  std::string bare = bus::EncodeJSON(Sample());
  std::string typed = bus::EncodeJSON(TypedTopologyEvent{Sample()});
  auto a = bus::DecodeJSON<TopologyEvent>(bare);
  auto b = bus::DecodeJSON<TopologyEvent>(typed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(bus::EncodeJSON(*a), bare);
  // The typed text has one key more, type, which decoding drops, so this record too encodes back
  // to the bare form.
  EXPECT_EQ(bus::EncodeJSON(*b), bare);
  EXPECT_EQ((*b->Detail)["link_id"], "l1");

  // A detail that is valid JSON but an array is refused with kInvalid.
  auto bad = bus::DecodeJSON<TopologyEvent>(R"({"detail":[1,2]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInvalid);
}

TEST(TopologyIncidentJSON, OptionalKeysLeftOutWhileUnset) {
  TopologyIncident inc;
  inc.ID = "i1";
  inc.AreaID = "area-1";
  inc.Status = "active";
  inc.Severity = "warning";
  inc.RootCauseType = "link_down";
  inc.Summary = "link down";
  inc.EventCount = 2;
  inc.FirstEventAt = inc.LastEventAt = inc.CreatedAt = *ParseRFC3339("2026-01-01T00:00:00Z");
  // Both expectations share this start; acknowledged_by comes right after it, the other two
  // optional keys after created_at.
  const std::string head =
      R"({"id":"i1","area_id":"area-1","status":"active","severity":"warning","root_cause_type":"link_down",)"
      R"("summary":"link down","event_count":2,"first_event_at":"2026-01-01T00:00:00Z",)"
      R"("last_event_at":"2026-01-01T00:00:00Z",)";
  EXPECT_EQ(bus::EncodeJSON(inc), head + R"("detail":{},"created_at":"2026-01-01T00:00:00Z"})");

  inc.AcknowledgedBy = "u1";
  inc.AreaDeleted = true;
  inc.DisplayNames["10.0.0.1"] = "core1";
  EXPECT_EQ(bus::EncodeJSON(inc), head + R"("acknowledged_by":"u1","detail":{},"created_at":"2026-01-01T00:00:00Z",)"
                                         R"("area_deleted":true,"display_names":{"10.0.0.1":"core1"}})");
}

}  // namespace
}  // namespace lantix::store
