#include "internal/store/alerts.h"

#include <algorithm>

#include "internal/store/common.h"
#include "internal/store/hierarchy.h"
#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

namespace {

bool IsGlobalScope(const std::string& scope_id) { return scope_id.empty() || scope_id == kNilUUID; }

bool IsExpandedScopeType(const std::string& scope_type) {
  return scope_type == "network" || scope_type == "routing_domain" || scope_type == "protocol_instance";
}

Json ObjectOrEmpty(const nlohmann::json& v) {
  if (v.is_null()) return Json::object();
  return detail::ToOrdered(v);
}

}  // namespace

std::vector<ScopeExpansionWarning> ExpandAlertRuleScopes(const Context& ctx, HierarchyStore& store,
                                                         std::vector<AlertRule>& rules) {
  std::vector<ScopeExpansionWarning> warnings;
  for (AlertRule& rule : rules) {
    if (IsGlobalScope(rule.ScopeID) || !IsExpandedScopeType(rule.ScopeType)) continue;
    Result<std::vector<std::string>> ids;
    if (rule.ScopeType == "network") {
      ids = store.ListAreaIDsByNetwork(ctx, rule.ScopeID);
    } else if (rule.ScopeType == "routing_domain") {
      ids = store.ListAreaIDsByRoutingDomain(ctx, rule.ScopeID);
    } else {
      ids = store.ListAreaIDsByProtocolInstance(ctx, rule.ScopeID);
    }
    ScopeExpansionWarning warning{rule.Name, rule.ScopeType, rule.ScopeID, std::nullopt, false};
    if (!ids) {
      rule.ScopeAreaIDs.reset();
      warning.Err = ids.error();
      warnings.push_back(std::move(warning));
      continue;
    }
    rule.ScopeAreaIDs = std::set<std::string>(ids->begin(), ids->end());
    if (rule.ScopeAreaIDs->empty()) {
      warning.Empty = true;
      warnings.push_back(std::move(warning));
    }
  }
  return warnings;
}

bool AppliesToDeviceAreas(const AlertRule& rule, const std::vector<std::string>& device_area_ids) {
  if (IsGlobalScope(rule.ScopeID)) return true;
  if (rule.ScopeType == "area") {
    return std::find(device_area_ids.begin(), device_area_ids.end(), rule.ScopeID) != device_area_ids.end();
  }
  if (IsExpandedScopeType(rule.ScopeType)) {
    if (!rule.ScopeAreaIDs) return false;
    return std::any_of(device_area_ids.begin(), device_area_ids.end(),
                       [&](const std::string& id) { return rule.ScopeAreaIDs->count(id) > 0; });
  }
  return false;
}

nlohmann::json MaskChannelConfigSecrets(const nlohmann::json& config) {
  if (!config.is_object()) return config;
  nlohmann::json out = config;
  if (auto it = out.find("password"); it != out.end()) *it = std::string(kMaskedSecret);
  if (auto it = out.find("webhook_url"); it != out.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    *it = std::string(kMaskedSecret);
  }
  return out;
}

void to_json(Json& j, const AlertRule& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  PutOmitEmpty(j, "description", v.Description);
  j["severity"] = v.Severity;
  j["event_type"] = v.EventType;
  j["condition"] = ObjectOrEmpty(v.Condition);
  j["scope_type"] = v.ScopeType;
  j["scope_id"] = v.ScopeID;
  j["enabled"] = v.Enabled;
  j["cooldown_secs"] = v.CooldownSecs;
  j["created_by"] = v.CreatedBy;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, AlertRule& v) {
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "description", v.Description);
  Get(j, "severity", v.Severity);
  Get(j, "event_type", v.EventType);
  detail::GetObject(j, "condition", v.Condition);
  Get(j, "scope_type", v.ScopeType);
  Get(j, "scope_id", v.ScopeID);
  Get(j, "enabled", v.Enabled);
  Get(j, "cooldown_secs", v.CooldownSecs);
  Get(j, "created_by", v.CreatedBy);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
}

void to_json(Json& j, const MaintenanceWindow& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  PutOmitEmpty(j, "description", v.Description);
  j["scope_type"] = v.ScopeType;
  PutOmitEmpty(j, "scope_id", v.ScopeID);
  j["start_time"] = v.StartTime;
  j["end_time"] = v.EndTime;
  j["recurring"] = v.Recurring;
  if (v.Recurrence && !v.Recurrence->is_null()) j["recurrence"] = detail::ToOrdered(*v.Recurrence);
  j["created_by"] = v.CreatedBy;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, MaintenanceWindow& v) {
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "description", v.Description);
  Get(j, "scope_type", v.ScopeType);
  Get(j, "scope_id", v.ScopeID);
  Get(j, "start_time", v.StartTime);
  Get(j, "end_time", v.EndTime);
  Get(j, "recurring", v.Recurring);
  nlohmann::json recurrence;
  detail::GetObject(j, "recurrence", recurrence);
  if (recurrence.is_null()) v.Recurrence.reset(); else v.Recurrence = std::move(recurrence);
  Get(j, "created_by", v.CreatedBy);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
}

void to_json(Json& j, const NotificationChannel& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["channel_type"] = v.ChannelType;
  j["config"] = detail::ToOrdered(MaskChannelConfigSecrets(v.Config));
  j["enabled"] = v.Enabled;
  j["created_by"] = v.CreatedBy;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, NotificationChannel& v) {
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "channel_type", v.ChannelType);
  detail::GetObject(j, "config", v.Config);
  Get(j, "enabled", v.Enabled);
  Get(j, "created_by", v.CreatedBy);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
}

}  // namespace lantix::store
