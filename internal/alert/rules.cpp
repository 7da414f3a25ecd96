/*
 * Decides whether a topology event satisfies an alert rule and builds the texts that identify and
 * describe the resulting alert. Matching runs through event type, scope and detail conditions, and
 * stops at the first one that fails. The key and summary builders work separately from matching
 * and read optional fields from the event's JSON detail, falling back to the event's own ids when
 * those are missing. Nothing here keeps state between calls, so equal inputs give equal results.
 */
#include "internal/alert/rules.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

namespace lantix::alert {

namespace {

// Without a precision argument, to_chars gives the shortest text that reads back as the same
// double, so 5.0 becomes "5". It writes no terminator, hence the string is cut at res.ptr.
std::string FloatText(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general);
  return std::string(buf, res.ptr);
}

// The detail's text under `key`, or nullptr when it is missing or not text.
const std::string* DetailText(const nlohmann::json& detail, const char* key) {
  if (!detail.is_object()) return nullptr;
  auto it = detail.find(key);
  if (it == detail.end() || !it->is_string()) return nullptr;
  // The pointer refers into `detail` itself, so it must not outlive that object or a change to it.
  return &it->get_ref<const std::string&>();
}

bool IsGlobal(const std::string& scope_id) { return scope_id.empty() || scope_id == store::kNilUUID; }

// An empty name counts as no name, so the router id is shown instead of a blank.
std::string HostOr(const std::map<std::string, std::string>& names, const std::string& router_id) {
  auto it = names.find(router_id);
  if (it != names.end() && !it->second.empty()) return it->second;
  return router_id;
}

}  // namespace

std::string ValueText(const nlohmann::json& v, bool from_condition) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      // Condition integers go through double and so share the float format, where large values can
      // take exponent form; detail integers keep all their digits.
      return from_condition ? FloatText(static_cast<double>(v.get<int64_t>())) : std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return from_condition ? FloatText(static_cast<double>(v.get<uint64_t>())) : std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return FloatText(v.get<double>());
    case nlohmann::json::value_t::null:
      return "<nil>";
    default:
      // Arrays and objects become compact JSON. Object keys are stored sorted, so the order they
      // were written in does not affect a comparison.
      return v.dump();
  }
}

bool ConditionValueMatches(const nlohmann::json& condition, const nlohmann::json& detail) {
  if (condition.is_number() && detail.is_number()) {
    // Integers compare exactly where both fit; otherwise as doubles.
    if (condition.is_number_integer() && detail.is_number_integer()) {
      if (condition.is_number_unsigned() || detail.is_number_unsigned()) {
        // A negative number never equals an unsigned one. Without this sign check, -1 would
        // convert to the largest uint64_t and could match it.
        if ((condition.is_number_unsigned() || condition.get<int64_t>() >= 0) &&
            (detail.is_number_unsigned() || detail.get<int64_t>() >= 0)) {
          return condition.get<uint64_t>() == detail.get<uint64_t>();
        }
        return false;
      }
      return condition.get<int64_t>() == detail.get<int64_t>();
    }
    return condition.get<double>() == detail.get<double>();
  }
  // Mixed types meet as text, so condition 5 matches detail "5", and condition true matches detail
  // "true".
  return ValueText(condition, true) == ValueText(detail, false);
}

bool matchRule(const store::AlertRule& rule, const store::TopologyEvent& event) {
  // 1. Event type, exact or by a prefix ending in "*".
  if (!rule.EventType.empty()) {
    if (rule.EventType.back() == '*') {
      // The prefix drops the star: "link_*" accepts "link_down", and a lone "*" accepts every
      // type. substr clamps, so an event type shorter than the prefix just fails to match.
      std::string_view prefix(rule.EventType.data(), rule.EventType.size() - 1);
      if (std::string_view(event.EventType).substr(0, prefix.size()) != prefix) return false;
    } else if (event.EventType != rule.EventType) {
      return false;
    }
  }
  // 2. Scope.
  if (rule.ScopeType == "area" && !rule.ScopeID.empty()) {
    if (event.AreaID != rule.ScopeID) return false;
  } else if (!IsGlobal(rule.ScopeID)) {
    // Other scopes match through their set of area ids; with no set, the rule matches nothing.
    if (!rule.ScopeAreaIDs || rule.ScopeAreaIDs->count(event.AreaID) == 0) return false;
  }
  // 3. Conditions on the detail.
  if (rule.Condition->is_object()) {
    for (const auto& [key, want] : rule.Condition->items()) {
      // These keys are not compared with the detail, so a condition made up only of them accepts
      // any detail, even one that is not an object.
      if (key == "type" || key == "threshold" || key == "window_secs") continue;
      if (!event.Detail->is_object()) return false;
      auto it = event.Detail->find(key);
      if (it == event.Detail->end()) return false;
      if (!ConditionValueMatches(want, *it)) return false;
    }
  }
  return true;
}

// The peer is part of the key, so one prefix seen through two peers gives two entities. Without a
// usable prefix, the id is the first non-empty one of router, entity and event type.
std::string deriveEntityKey(const store::TopologyEvent& event) {
  if (event.EntityType == "bgp_prefix") {
    const std::string* prefix = DetailText(event.Detail, "prefix");
    if (prefix && !prefix->empty()) {
      std::string key = "bgp_prefix:" + *prefix;
      const std::string* peer = DetailText(event.Detail, "peer_ip");
      if (peer && !peer->empty()) key += "|" + *peer;
      return key;
    }
  }
  const std::string& id = !event.RouterID.empty() ? event.RouterID
                          : !event.EntityID.empty() ? event.EntityID
                                                    : event.EventType;
  return event.EntityType + ":" + id;
}

// Broader than the entity key: the peer is left out, so events for one prefix from several peers
// share a key.
std::string deriveCorrelationKey(const store::TopologyEvent& event) {
  if (event.EntityType == "bgp_prefix") {
    const std::string* prefix = DetailText(event.Detail, "prefix");
    if (prefix && !prefix->empty()) return "bgp_prefix:" + *prefix;
  }
  const std::string* a = DetailText(event.Detail, "router_a");
  const std::string* b = DetailText(event.Detail, "router_b");
  if (a && b && !a->empty() && !b->empty()) {
    // std::string compares bytes as unsigned char, which is byte order.
    if (*a < *b) return "link:" + *a + "|" + *b;
    return "link:" + *b + "|" + *a;
  }
  return deriveEntityKey(event);
}

// Joins the parts that are present with single spaces, for example "Link down r1 ↔ r2 (up →
// down)". The RouterID form is used only when router_a is missing or not text.
std::string deriveSummary(const store::AlertRule& rule, const store::TopologyEvent& event,
                          const std::map<std::string, std::string>& host_names) {
  std::vector<std::string> parts{rule.Name};
  const std::string* a = DetailText(event.Detail, "router_a");
  if (a) {
    if (const std::string* b = DetailText(event.Detail, "router_b")) {
      parts.push_back(HostOr(host_names, *a) + " \u2194 " + HostOr(host_names, *b));
    }
  } else if (!event.RouterID.empty()) {
    parts.push_back("on " + HostOr(host_names, event.RouterID));
  }
  if (event.Detail->is_object() && event.Detail->contains("old_state") && event.Detail->contains("new_state")) {
    parts.push_back("(" + ValueText((*event.Detail)["old_state"]) + " \u2192 " + ValueText((*event.Detail)["new_state"]) +
                    ")");
  }
  if (const std::string* network = DetailText(event.Detail, "network")) parts.push_back(*network);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

}  // namespace lantix::alert
