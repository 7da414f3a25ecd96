// Alert rules and their scopes, maintenance windows and notification channels.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

class HierarchyStore;

// The all-zero UUID: a rule scoped to it is global.
inline constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

struct AlertRule {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Severity;
  std::string EventType;
  nlohmann::json Condition;  // an object; null is written as {}
  std::string ScopeType;     // "area", "network", "routing_domain", "protocol_instance", ...
  std::string ScopeID;
  bool Enabled = false;
  int64_t CooldownSecs = 0;
  std::string CreatedBy;  // user ID
  Time CreatedAt{};
  Time UpdatedAt{};
  // The area IDs below a network, routing-domain or protocol-instance scope. Filled
  // only by ExpandAlertRuleScopes and never serialised.
  std::optional<std::set<std::string>> ScopeAreaIDs;
};

struct ScopeExpansionWarning {
  std::string RuleName;
  std::string ScopeType;
  std::string ScopeID;
  std::optional<Error> Err;  // the look-up failure, if any
  bool Empty = false;        // the scope holds no area
};

// For every rule with a non-empty, non-nil scope ID and scope type "network",
// "routing_domain" (nested domains included) or "protocol_instance", sets
// `ScopeAreaIDs` to the area IDs below that node. A failed look-up leaves the set
// absent and adds a warning with `Err`; an empty answer sets an empty set and adds a
// warning with `Empty`. Other rules are left untouched.
std::vector<ScopeExpansionWarning> ExpandAlertRuleScopes(const Context& ctx, HierarchyStore& store,
                                                         std::vector<AlertRule>& rules);

// Whether the rule applies to a device in the given areas: always for a global rule
// (empty or nil scope ID); for "area" when the list holds the scope ID; for the
// expanded scope types when one of the areas is in `ScopeAreaIDs`; otherwise never.
bool AppliesToDeviceAreas(const AlertRule& rule, const std::vector<std::string>& device_area_ids);

struct MaintenanceWindow {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string ScopeType;
  std::optional<std::string> ScopeID;
  Time StartTime{};
  Time EndTime{};
  bool Recurring = false;
  std::optional<nlohmann::json> Recurrence;  // an object
  std::string CreatedBy;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct NotificationChannel {
  std::string ID;
  std::string Name;
  std::string ChannelType;
  // Settings; after a read the secret keys ("password", "webhook_url") hold plain text.
  nlohmann::json Config;
  bool Enabled = false;
  std::string CreatedBy;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// A copy of a channel configuration with "password" (whenever present) and a
// non-empty text "webhook_url" replaced by "***". Null stays null.
nlohmann::json MaskChannelConfigSecrets(const nlohmann::json& config);

void to_json(nlohmann::ordered_json& j, const AlertRule& v);
void from_json(const nlohmann::ordered_json& j, AlertRule& v);
void to_json(nlohmann::ordered_json& j, const MaintenanceWindow& v);
void from_json(const nlohmann::ordered_json& j, MaintenanceWindow& v);
// Written with the configuration's secrets masked: the JSON form is for API output.
void to_json(nlohmann::ordered_json& j, const NotificationChannel& v);
void from_json(const nlohmann::ordered_json& j, NotificationChannel& v);

// Store contract domain interface: alert rules, alerts, suppressions, notification
// channels and maintenance windows. Operations take the request context first and return
// a Result; the operations arrive with the persistence code that implements them.
class AlertStore {
 public:
  virtual ~AlertStore() = default;
};

}  // namespace lantix::store
