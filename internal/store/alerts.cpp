#include "internal/store/alerts.h"

#include <algorithm>
#include <cctype>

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
  auto mask_text = [](nlohmann::json& v) {
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) v = std::string(kMaskedSecret);
  };
  if (auto it = out.find("password"); it != out.end()) *it = std::string(kMaskedSecret);
  // A chat webhook URL is a bearer credential; a generic webhook's URL and header
  // values commonly carry tokens as well.
  if (auto it = out.find("webhook_url"); it != out.end()) mask_text(*it);
  if (auto it = out.find("url"); it != out.end()) mask_text(*it);
  if (auto it = out.find("headers"); it != out.end() && it->is_object()) {
    for (auto& [name, value] : it->items()) {
      (void)name;
      if (value.is_string()) mask_text(value);
      else if (!value.is_null()) value = std::string(kMaskedSecret);
    }
  }
  return out;
}

Status RefuseControlChars(std::string_view field, std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return Fail(Code::kInvalid, std::string(field) + " must not contain CR, LF or NUL characters");
    }
  }
  return Ok();
}

Status ValidateAlertRule(const AlertRule& rule) {
  if (auto st = RefuseControlChars("name", rule.Name); !st) return st;
  return Ok();
}

Status ValidateNotifyOn(std::string_view notify_on) {
  if (notify_on == "firing" || notify_on == "resolved" || notify_on == "both") return Ok();
  return Fail(Code::kInvalid, "notify_on must be one of firing, resolved, both");
}

bool IsFramingHeader(std::string_view name) {
  auto same = [&](std::string_view want) {
    return name.size() == want.size() &&
           std::equal(name.begin(), name.end(), want.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  return same("content-length") || same("transfer-encoding");
}

Status ValidateNotificationChannel(const NotificationChannel& channel) {
  static constexpr std::string_view kTypes[] = {"webhook", "email", "slack", "teams", "in_app"};
  if (std::find(std::begin(kTypes), std::end(kTypes), channel.ChannelType) == std::end(kTypes)) {
    return Fail(Code::kInvalid, "channel_type must be one of webhook, email, slack, teams, in_app");
  }
  if (auto st = RefuseControlChars("name", channel.Name); !st) return st;
  if (channel.Config->is_null()) return Ok();
  if (!channel.Config->is_object()) return Fail(Code::kInvalid, "config must be a JSON object");
  static constexpr std::string_view kLineKeys[] = {"smtp_host", "from", "to", "username", "password",
                                                   "url", "webhook_url"};
  for (std::string_view key : kLineKeys) {
    auto it = channel.Config->find(std::string(key));
    if (it == channel.Config->end() || !it->is_string()) continue;
    if (auto st = RefuseControlChars("config." + std::string(key), it->get_ref<const std::string&>()); !st) {
      return st;
    }
  }
  // The mail envelope carries each address inside "<" and ">": a ">" in one would end
  // the path and add parameters to the command.
  if (channel.ChannelType == "email") {
    for (std::string_view key : {"from", "to"}) {
      auto it = channel.Config->find(std::string(key));
      if (it == channel.Config->end() || !it->is_string()) continue;
      if (it->get_ref<const std::string&>().find_first_of("<>") != std::string::npos) {
        return Fail(Code::kInvalid, key == "from" ? "config.from must be a bare address, without < or >"
                                                  : "config.to must list bare addresses, without < or >");
      }
    }
  }
  if (auto it = channel.Config->find("headers"); it != channel.Config->end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (name.empty()) return Fail(Code::kInvalid, "config.headers: empty header name");
      if (auto st = RefuseControlChars("config.headers name", name); !st) return st;
      // A header name is a token: no separators, no white space.
      for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
          return Fail(Code::kInvalid, "config.headers: header name \"" + name + "\" is not a valid token");
        }
      }
      std::string text = value.is_string() ? value.get<std::string>() : value.dump();
      if (auto st = RefuseControlChars("config.headers." + name, text); !st) return st;
    }
  }
  return Ok();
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
  if (v.Recurrence && !(*v.Recurrence)->is_null()) j["recurrence"] = detail::ToOrdered(*v.Recurrence);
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

namespace {
void PutOptTime(Json& j, const char* key, const std::optional<Time>& t) {
  if (t) j[key] = *t;
}
}  // namespace

void to_json(Json& j, const AlertInstance& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["rule_id"] = v.RuleID;
  PutOmitEmpty(j, "area_id", v.AreaID);
  PutOmitEmpty(j, "router_id", v.RouterID);
  j["severity"] = v.Severity;
  j["status"] = v.Status;
  j["summary"] = v.Summary;
  j["detail"] = detail::ToOrdered(v.Detail->is_null() ? nlohmann::json::object() : *v.Detail);
  j["entity_key"] = v.EntityKey;
  j["correlation_key"] = v.CorrelationKey;
  j["fired_at"] = v.FiredAt;
  PutOptTime(j, "resolved_at", v.ResolvedAt);
  PutOptTime(j, "acknowledged_at", v.AcknowledgedAt);
  PutOmitEmpty(j, "acknowledged_by", v.AcknowledgedBy);
  PutOmitEmpty(j, "triggering_event_id", v.TriggeringEventID);
}

void from_json(const Json& j, AlertInstance& v) {
  Get(j, "id", v.ID);
  Get(j, "rule_id", v.RuleID);
  Get(j, "area_id", v.AreaID);
  Get(j, "router_id", v.RouterID);
  Get(j, "severity", v.Severity);
  Get(j, "status", v.Status);
  Get(j, "summary", v.Summary);
  detail::GetObject(j, "detail", v.Detail);
  Get(j, "entity_key", v.EntityKey);
  Get(j, "correlation_key", v.CorrelationKey);
  Get(j, "fired_at", v.FiredAt);
  Get(j, "resolved_at", v.ResolvedAt);
  Get(j, "acknowledged_at", v.AcknowledgedAt);
  Get(j, "acknowledged_by", v.AcknowledgedBy);
  Get(j, "triggering_event_id", v.TriggeringEventID);
}

void to_json(Json& j, const AlertSuppression& v) {
  j = Json::object();
  j["rule_id"] = v.RuleID;
  j["entity_key"] = v.EntityKey;
  j["reason"] = v.Reason;
  PutOmitEmpty(j, "created_by", v.CreatedBy);
  j["created_at"] = v.CreatedAt;
  PutOmitEmpty(j, "rule_name", v.RuleName);
}

void to_json(Json& j, const NotificationLog& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["alert_instance_id"] = v.AlertInstanceID;
  j["channel_id"] = v.ChannelID;
  j["status"] = v.Status;
  j["attempted_at"] = v.AttemptedAt;
  PutOmitEmpty(j, "error_message", v.ErrorMessage);
}

void to_json(Json& j, const RuleNotificationLink& v) {
  j = Json::object();
  j["channel_id"] = v.ChannelID;
  j["channel_name"] = v.ChannelName;
  j["channel_type"] = v.ChannelType;
  j["notify_on"] = v.NotifyOn;
  j["enabled"] = v.Enabled;
}

}  // namespace lantix::store
