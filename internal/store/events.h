// Topology events and the incidents that group them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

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
  nlohmann::json Detail;  // an object; null is written as {}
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
  nlohmann::json Detail;  // an object; null is written as {}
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

// Store contract domain interfaces. Operations take the request context first and return
// a Result; the operations arrive with the persistence code that implements them.
class EventStore {
 public:
  virtual ~EventStore() = default;
};

class IncidentStore {
 public:
  virtual ~IncidentStore() = default;
};

}  // namespace lantix::store
