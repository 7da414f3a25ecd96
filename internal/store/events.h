// Topology events and the incidents that group them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/time.h"
#include "internal/store/topology.h"

namespace lantix::store {

// A stored topology event. On "lantix.event" it travels either bare (with an empty
// `ID`) or, from the snapshot path, as a TypedTopologyEvent.
struct TopologyEvent {
  std::string ID;
  Time EventTime{};
  std::string AreaID;
  std::string CollectorID;
  std::string EventType;
  std::string EntityType;
  std::string EntityID;
  std::string RouterID;
  JSONValue Detail;  // an object; null is written as {}
};

inline constexpr std::string_view kTopologyEventType = "topology_event";

// The snapshot path's form of a topology event: "type": "topology_event" first, then
// the event's own keys at the same level.
struct TypedTopologyEvent {
  TopologyEvent Event;
};

inline constexpr std::string_view kIncidentActive = "active";
inline constexpr std::string_view kIncidentAcknowledged = "acknowledged";
inline constexpr std::string_view kIncidentResolved = "resolved";

struct TopologyIncident {
  std::string ID;
  std::string AreaID;
  std::string Status;
  std::string Severity;
  std::string RootCauseType;
  std::string RootCauseID;
  std::string Summary;
  int64_t EventCount = 0;
  Time FirstEventAt{};
  Time LastEventAt{};
  std::optional<Time> ResolvedAt;
  std::optional<Time> AcknowledgedAt;
  std::optional<std::string> AcknowledgedBy;
  JSONValue Detail;  // an object; null is written as {}
  Time CreatedAt{};
  bool AreaDeleted = false;                          // set only by the incident list
  std::vector<TopologyEvent> Events;                 // filled by the API for one incident
  std::map<std::string, std::string> DisplayNames;  // filled by the API
};

// The filter of the incident list (no JSON form): empty texts and zero times mean
// no condition.
struct IncidentFilter {
  std::string AreaID;
  std::string Status;
  Time From{};
  Time To{};
  int64_t Limit = 0;
  int64_t Offset = 0;
};

void to_json(nlohmann::ordered_json& j, const TopologyEvent& v);
// Reads both forms; a "type" member is ignored.
void from_json(const nlohmann::ordered_json& j, TopologyEvent& v);
void to_json(nlohmann::ordered_json& j, const TypedTopologyEvent& v);
void from_json(const nlohmann::ordered_json& j, TypedTopologyEvent& v);
void to_json(nlohmann::ordered_json& j, const TopologyIncident& v);
void from_json(const nlohmann::ordered_json& j, TopologyIncident& v);

// The (time, ID) of the last row of the previous page of a cursor listing.
struct EventPagePosition {
  Time EventTime{};
  std::string ID;
};

// The filter of the event history (no JSON form): empty texts and zero times mean no
// condition.
struct EventFilter {
  bool CursorPagination = false;            // page by position instead of offset
  std::optional<EventPagePosition> Before;  // cursor mode: rows before this position
  std::string AreaID;
  std::string EventType;
  std::string EntityType;
  std::string EntityID;
  std::string RouterID;
  Time From{};  // inclusive
  Time To{};    // inclusive
  int64_t Limit = 0;
  int64_t Offset = 0;
  // With entity type "device" and an entity ID: also the events of the links whose
  // source or destination is that device.
  bool IncludeRelatedLinks = false;
};

// Store contract domain interfaces. Operations take the request context first and return
// a Result.
class EventStore {
 public:
  virtual ~EventStore() = default;

  // Stores the batch with one statement (at most 8191 events); an empty batch does
  // nothing. The database assigns the IDs; the records are not changed. An event
  // without a time gets the writer's current time.
  virtual Status InsertTopologyEvents(const Context& ctx,
                                      const std::vector<TopologyEvent>& events) = 0;
  // One page, newest first. Offset mode: a limit below 1 is 50, above 1000 is 1000, and
  // Total counts every matching row. Cursor mode: up to limit + 1 rows (so the caller
  // can tell a further page exists), ordered by time then ID descending, Total 0.
  virtual Result<TopologyPage<TopologyEvent>> ListTopologyEvents(const Context& ctx,
                                                                 const EventFilter& filter) = 0;
  // The given areas that were stale at `at`: their newest "area_stale" or
  // "area_recovered" event at or before `at` is "area_stale" and no snapshot of the
  // area follows it up to `at`.
  virtual Result<std::unordered_set<std::string>> GetAreaStaleStateAt(
      const Context& ctx, const std::vector<std::string>& area_ids, Time at) = 0;
};

class IncidentStore {
 public:
  virtual ~IncidentStore() = default;

  // Inserts the incident (filling ID and CreatedAt) and links the events to it. Run
  // it in WithTx when the links must stand or fall with the incident.
  virtual Status CreateIncident(const Context& ctx, TopologyIncident& incident,
                                const std::vector<std::string>& event_ids) = 0;
  // Links the events; returns the number of links created. The incident's count grows
  // by that number and its last event time moves to `last_event_at` when later.
  virtual Result<int64_t> AttachEventsToIncident(const Context& ctx,
                                                 const std::string& incident_id,
                                                 const std::vector<std::string>& event_ids,
                                                 Time last_event_at) = 0;
  // Severity, summary and detail of an open incident; its last event time becomes now.
  virtual Status UpdateIncidentClassification(const Context& ctx, const std::string& incident_id,
                                              const std::string& severity,
                                              const std::string& summary,
                                              const nlohmann::json& detail) = 0;
  // NotFound (wrapped) when no incident has the ID.
  virtual Result<TopologyIncident> GetIncident(const Context& ctx,
                                               const std::string& incident_id) = 0;
  // One page, newest first (a limit below 1 is 50, above 1000 is 1000), and the number
  // of matching incidents; AreaDeleted marks incidents whose area row is gone.
  virtual Result<TopologyPage<TopologyIncident>> ListIncidents(const Context& ctx,
                                                               const IncidentFilter& filter) = 0;
  // The incident's events, oldest first.
  virtual Result<std::vector<TopologyEvent>> ListIncidentEvents(
      const Context& ctx, const std::string& incident_id) = 0;
  // The area's newest open incident of that root cause, or none.
  virtual Result<std::optional<TopologyIncident>> GetActiveIncidentByRootCause(
      const Context& ctx, const std::string& area_id, const std::string& root_cause_type) = 0;
  // Up to `limit` (20 when below 1) open incidents of the area, newest first.
  virtual Result<std::vector<TopologyIncident>> ListOpenIncidents(const Context& ctx,
                                                                  const std::string& area_id,
                                                                  int64_t limit) = 0;
  // The area's events since `since` that no incident links, oldest first.
  virtual Result<std::vector<TopologyEvent>> ListRecentUncorrelatedEvents(
      const Context& ctx, const std::string& area_id, Time since) = 0;
  // Event ID to incident ID for the linked ones among the given events.
  virtual Result<std::unordered_map<std::string, std::string>> GetEventIncidentIDs(
      const Context& ctx, const std::vector<std::string>& event_ids) = 0;
  // Status changes. Each touches only incidents in a state it may leave and succeeds
  // without change otherwise (an unknown ID included).
  virtual Status AcknowledgeIncident(const Context& ctx, const std::string& incident_id,
                                     const std::string& user_id) = 0;
  virtual Status ResolveIncident(const Context& ctx, const std::string& incident_id) = 0;
  virtual Status ResolveIncidentWithReason(const Context& ctx, const std::string& incident_id,
                                           const std::string& reason) = 0;
  // Resolves open "unknown" incidents whose last event is before the cutoff.
  virtual Result<int64_t> ResolveStaleInfoIncidents(const Context& ctx, Time cutoff) = 0;
  // Resolves open link, node and device failures none of whose links is still down,
  // once a linked link exists again or the last event is before the cutoff.
  virtual Result<int64_t> ResolveRecoveredFailureIncidents(const Context& ctx, Time cutoff) = 0;
  // Deletes incidents created more than `days` days ago, with their links.
  virtual Result<int64_t> DeleteExpiredIncidents(const Context& ctx, int64_t days) = 0;
};

}  // namespace lantix::store
