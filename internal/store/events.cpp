/*
 * Converts topology events and incidents to and from JSON. Both event forms share PutEventFields
 * for writing and one reader, so their keys cannot drift apart. Objects are built in an ordered
 * JSON type, so the order of the assignments is the order of the keys in the output.
 */
#include "internal/store/events.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

namespace {

// Only null is replaced, so a reader finds an object even when no detail was set; other values are
// converted as they are.
Json DetailObject(const nlohmann::json& detail) {
  if (detail.is_null()) return Json::object();
  return detail::ToOrdered(detail);
}

// Adds to `j` without clearing it, so the caller must make it an object first and may already have
// put keys in front.
void PutEventFields(Json& j, const TopologyEvent& v) {
  j["id"] = v.ID;
  j["event_time"] = v.EventTime;
  j["area_id"] = v.AreaID;
  PutOmitEmpty(j, "collector_id", v.CollectorID);
  j["event_type"] = v.EventType;
  j["entity_type"] = v.EntityType;
  PutOmitEmpty(j, "entity_id", v.EntityID);
  PutOmitEmpty(j, "router_id", v.RouterID);
  j["detail"] = DetailObject(v.Detail);
}

}  // namespace

void to_json(Json& j, const TopologyEvent& v) {
  // Starting from a new object drops whatever `j` held before.
  j = Json::object();
  PutEventFields(j, v);
}

void from_json(const Json& j, TopologyEvent& v) {
  Get(j, "id", v.ID);
  Get(j, "event_time", v.EventTime);
  Get(j, "area_id", v.AreaID);
  Get(j, "collector_id", v.CollectorID);
  Get(j, "event_type", v.EventType);
  Get(j, "entity_type", v.EntityType);
  Get(j, "entity_id", v.EntityID);
  Get(j, "router_id", v.RouterID);
  detail::GetObject(j, "detail", v.Detail);
}

void to_json(Json& j, const TypedTopologyEvent& v) {
  j = Json::object();
  // Must come before the event's fields, because "type" has to be the first key.
  j["type"] = kTopologyEventType;
  PutEventFields(j, v.Event);
}

// The "type" key is not examined, so a bare event is read here just as well.
void from_json(const Json& j, TypedTopologyEvent& v) { from_json(j, v.Event); }

// The count and the two event times are written even when zero, while the resolution and
// acknowledgement fields go through PutOmitEmpty.
void to_json(Json& j, const TopologyIncident& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["area_id"] = v.AreaID;
  j["status"] = v.Status;
  j["severity"] = v.Severity;
  j["root_cause_type"] = v.RootCauseType;
  PutOmitEmpty(j, "root_cause_id", v.RootCauseID);
  j["summary"] = v.Summary;
  j["event_count"] = v.EventCount;
  j["first_event_at"] = v.FirstEventAt;
  j["last_event_at"] = v.LastEventAt;
  PutOmitEmpty(j, "resolved_at", v.ResolvedAt);
  PutOmitEmpty(j, "acknowledged_at", v.AcknowledgedAt);
  PutOmitEmpty(j, "acknowledged_by", v.AcknowledgedBy);
  j["detail"] = DetailObject(v.Detail);
  j["created_at"] = v.CreatedAt;
  PutOmitEmpty(j, "area_deleted", v.AreaDeleted);
  // The elements are plain TopologyEvent values, so they carry no "type" key.
  PutOmitEmpty(j, "events", v.Events);
  PutOmitEmpty(j, "display_names", v.DisplayNames);
}

// Reads the same keys as the writer above, including those filled only for particular answers; a
// new field must be added to both.
void from_json(const Json& j, TopologyIncident& v) {
  Get(j, "id", v.ID);
  Get(j, "area_id", v.AreaID);
  Get(j, "status", v.Status);
  Get(j, "severity", v.Severity);
  Get(j, "root_cause_type", v.RootCauseType);
  Get(j, "root_cause_id", v.RootCauseID);
  Get(j, "summary", v.Summary);
  Get(j, "event_count", v.EventCount);
  Get(j, "first_event_at", v.FirstEventAt);
  Get(j, "last_event_at", v.LastEventAt);
  Get(j, "resolved_at", v.ResolvedAt);
  Get(j, "acknowledged_at", v.AcknowledgedAt);
  Get(j, "acknowledged_by", v.AcknowledgedBy);
  detail::GetObject(j, "detail", v.Detail);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "area_deleted", v.AreaDeleted);
  Get(j, "events", v.Events);
  Get(j, "display_names", v.DisplayNames);
}

}  // namespace lantix::store
