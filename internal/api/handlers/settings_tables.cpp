/*
 * Decides which system settings may be written and with what values. ValidateSetting looks a key
 * up in the table of settingValidators, runs the validator found there and puts the key in front
 * of its complaint. The validators take the value as text, change nothing and report a refusal as
 * a Code::kInvalid error. The tables are built on first use and not modified afterwards, so
 * concurrent requests can read them without a lock.
 */
#include "internal/api/handlers/settings_tables.h"

#include <fmt/format.h>

#include <charconv>

namespace lantix::api::handlers {

namespace {

// Compares exactly, case and spaces included: for validateBool "true" passes, while "True" and "1"
// don't.
Status OneOf(std::string_view v, std::initializer_list<std::string_view> allowed, std::string_view message) {
  for (auto a : allowed)
    if (v == a) return Ok();
  return Fail(Code::kInvalid, std::string(message));
}

// The casts are needed because isspace is undefined for negative values, which a plain char can
// hold for non-ASCII bytes.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Returns a validator that keeps its own copies of both bounds, which are inclusive.
SettingValidator validateIntRange(int64_t min, int64_t max) {
  return [min, max](std::string_view v) -> Status {
    std::string_view digits = v;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars takes a minus but no plus, so one leading plus was removed above: "+5" reads as
    // 5. That would let "+-5" through as -5, hence the last condition. An empty value, a lone "+",
    // "5x" and overflow are refused too.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        (v.size() > 1 && v.front() == '+' && digits.front() == '-'))
      return Fail(Code::kInvalid, "must be an integer");
    if (n < min || n > max) return Fail(Code::kInvalid, fmt::format("must be between {} and {}", min, max));
    return Ok();
  };
}

Status validateBool(std::string_view v) { return OneOf(v, {"true", "false"}, "must be 'true' or 'false'"); }

Status validateDisplayNameMode(std::string_view v) {
  return OneOf(v, {"hostname", "dns", "router_id", "hostname_ip"}, "must be one of: hostname, dns, router_id, hostname_ip");
}

Status validateAreaFormat(std::string_view v) {
  return OneOf(v, {"dotted_quad", "decimal"}, "must be one of: dotted_quad, decimal");
}

Status validateAreaColoringPreference(std::string_view v) {
  return OneOf(v, {"ospf", "isis"}, "must be one of: ospf, isis");
}

Status validateExternalURL(std::string_view v) {
  if (v.empty()) return Ok();
  auto bad = [] { return Fail(Code::kInvalid, "must be an absolute http(s) URL, e.g. https://lantix.example.com"); };
  size_t colon = v.find("://");
  if (colon == std::string_view::npos) return bad();
  std::string_view scheme = v.substr(0, colon);
  if (scheme != "http" && scheme != "https") return bad();
  std::string_view rest = v.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host contains colons itself, so it ends at the bracket, not at the first
  // colon. Without a closing bracket, npos + 1 wraps to 0 and the host comes out empty, which is
  // refused.
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return bad();
  return Ok();
}

Status validateLocalLoginPolicy(std::string_view v) {
  return OneOf(v, {"enabled", "admins_only", "disabled"}, "must be 'enabled', 'admins_only' or 'disabled'");
}

// Spaces around a role are ignored, so "admin, engineer" passes. An empty piece is no role:
// "admin," fails on its second round, though a wholly empty value is valid.
Status validateRoleList(std::string_view v) {
  if (v.empty()) return Ok();
  while (true) {
    size_t comma = v.find(',');
    std::string_view piece = Trim(v.substr(0, comma));
    if (piece != "admin" && piece != "engineer" && piece != "operator")
      return Fail(Code::kInvalid, "must be a comma-separated list of roles (admin, engineer, operator)");
    if (comma == std::string_view::npos) return Ok();
    v.remove_prefix(comma + 1);
  }
}

// A key missing here can't be set through UpdateSystemSettings. The map is allocated once and
// never freed, so it stays usable during shutdown; std::less<> allows lookup by string_view.
const std::map<std::string, SettingValidator, std::less<>>& settingValidators() {
  static const auto* table = new std::map<std::string, SettingValidator, std::less<>>{
      {"topology.stale_retention_hours", validateIntRange(1, 8760)},
      {"retention.events_days", validateIntRange(1, 365)},
      {"retention.snapshots_days", validateIntRange(1, 365)},
      {"retention.ssh_sessions_days", validateIntRange(1, 365)},
      {"retention.audit_log_days", validateIntRange(1, 365)},
      {"retention.alerts_days", validateIntRange(1, 365)},
      {"retention.incidents_days", validateIntRange(1, 365)},
      {"retention.user_sessions_days", validateIntRange(1, 365)},
      {"retention.bgp_history_days", validateIntRange(1, 365)},
      {"snmp.stats_retention_days", validateIntRange(1, 365)},
      {"security.min_password_length", validateIntRange(4, 72)},
      {"security.require_uppercase", validateBool},
      {"security.require_number", validateBool},
      {"security.require_special_char", validateBool},
      {"security.max_login_attempts", validateIntRange(0, 100)},
      {"security.lockout_duration_minutes", validateIntRange(1, 1440)},
      {"display.device_name_mode", validateDisplayNameMode},
      {"display.area_format", validateAreaFormat},
      {"display.area_coloring_preference", validateAreaColoringPreference},
      {"display.webgl_renderer", validateBool},
      {"ssh.allow_telnet_fallback", validateBool},
      {"ssh.session_recording", validateBool},
      {"security.disable_ssh_proxy", validateBool},
      {"routing.ad.ospfv2", validateIntRange(1, 255)},
      {"routing.ad.ospfv3", validateIntRange(1, 255)},
      {"routing.ad.isis", validateIntRange(1, 255)},
      {"routing.ad.ebgp", validateIntRange(1, 255)},
      {"routing.ad.ibgp", validateIntRange(1, 255)},
      {"routing.ad.eigrp", validateIntRange(1, 255)},
      {"routing.ad.eigrp_external", validateIntRange(1, 255)},
      {"auth.external_url", validateExternalURL},
      {"auth.local_login", validateLocalLoginPolicy},
      {"auth.link_by_email", validateBool},
      {"auth.mfa.required_roles", validateRoleList},
  };
  return *table;
}

const std::set<std::string, std::less<>>& maskedSettingKeys() {
  static const auto* keys = new std::set<std::string, std::less<>>{"snmp.default_community"};
  return *keys;
}

// validateRoleList spells out the same three roles by hand, so a new role has to be added there as
// well.
const std::map<std::string, int, std::less<>>& roleLevels() {
  static const auto* levels = new std::map<std::string, int, std::less<>>{{"admin", 3}, {"engineer", 2}, {"operator", 1}};
  return *levels;
}

// For "security.min_password_length" and "3" the message is "invalid value for
// security.min_password_length: must be between 4 and 72".
Status ValidateSetting(std::string_view key, std::string_view value) {
  const auto& table = settingValidators();
  auto it = table.find(key);
  if (it == table.end()) return Fail(Code::kInvalid, fmt::format("unknown setting: {}", key));
  if (auto st = it->second(value); !st)
    return Fail(Code::kInvalid, fmt::format("invalid value for {}: {}", key, st.error().message()));
  return Ok();
}

}  // namespace lantix::api::handlers
