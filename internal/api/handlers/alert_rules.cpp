// Alert rules: create with defaults and checks in a fixed order, the paged list, read,
// partial update, toggle, delete, and the channel bindings replaced as a whole in one
// transaction.
#include <array>

#include "internal/api/handlers/operations_handler.h"
#include "internal/api/handlers/operations_support.h"
#include "internal/api/httpd/json_body.h"
#include "internal/api/httpd/middleware.h"
#include "internal/auth/tokens.h"
#include "internal/store/alerts.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

namespace {

// Turns HTTP requests about alert rules into calls on stores_.alerts, and the results into JSON.
// Each handler returns as soon as it has written an error. Create and update share one road:
// ReadRuleBody fills a RuleBody, the handler checks the values and copies them into a
// store::AlertRule, and CheckRuleForStore has the last word before the write. Successful writes to
// a rule are audited, and update and toggle then read the rule again to answer with it. The
// channel links go their own way, through tx_.
constexpr std::array<std::string_view, 30> kValidEventTypes = {
    "device_added",        "device_removed",         "device_flags_changed",     "link_added",
    "link_removed",        "link_state_changed",     "link_cost_changed",        "stub_added",
    "stub_removed",        "stub_cost_changed",      "adjacency_up",             "adjacency_down",
    "adjacency_change",    "lsa_maxage",             "lsp_purge",                "area_stale",
    "area_recovered",      "area_partition",         "snmp_target_disabled",     "traffic.high_utilization",
    "interface.errors",    "eigrp_neighbor_down",    "evpn_mac_move",            "evpn_pe_lost",
    "l3vpn_vrf_down",      "mpls_pw_down",           "mpls_tunnel_down",         "bgp_moas_observed",
    "bgp_moas_cleared",    "bgp_own_as_offered",
};
// The create and update body schemas and kSeverityMessage spell out the same three words, so a new
// severity has to be added in all of those places.
constexpr std::array<std::string_view, 3> kValidSeverities = {"info", "warning", "critical"};
// The body schemas give scope_type as a plain string, so the OneOf checks in create and update are
// what holds it to these four. kRuleScopeMessage repeats them by hand.
constexpr std::array<std::string_view, 4> kValidRuleScopes = {"area", "protocol_instance", "routing_domain",
                                                              "network"};
constexpr std::string_view kSeverityMessage = "severity must be one of info, warning, critical";
constexpr std::string_view kRuleScopeMessage = "scope_type must be one of area, protocol_instance, routing_domain, network";
constexpr std::string_view kRuleNotFound = "rule not found";

// Exact, case-sensitive match: "warning" is found, "Warning" and an empty text are not.
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set)
    if (s == v) return true;
  return false;
}

std::string UnknownEventType(std::string_view v) {
  return "unknown event_type: " + std::string(v) + " (use a documented event type, or a 'prefix*' glob)";
}

// to_json is called unqualified so that the overload for store::AlertRule is found through its
// argument's namespace. Single answers and list rows both come from here, which keeps their shape
// the same.
json RuleJSON(const store::AlertRule& r) {
  json j;
  to_json(j, r);
  return j;
}

// One parsed create or update body. The Got beside each value tells a member that was sent from
// one left out or null. The value alone cannot: false and 0 are also what enabled and cooldown
// start with.
struct RuleBody {
  std::string name, description, severity, event_type, scope_type, scope_id;
  json condition;
  bool enabled = false;
  int64_t cooldown = 0;
  ops::Got g_name{}, g_description{}, g_severity{}, g_event_type{}, g_scope_type{}, g_scope_id{}, g_condition{},
      g_enabled{}, g_cooldown{};
};

// Reads every member first, then refuses the body if even one had the wrong type. Absent and null
// members pass, so the callers must look at the g_ fields or test for empty values themselves. A
// member added to RuleBody needs its read here and its Got in the loop's list, or a wrong type
// would go unnoticed.
bool ReadRuleBody(const json& body, RuleBody& b) {
  b.g_name = ops::Text(body, "name", b.name);
  b.g_description = ops::Text(body, "description", b.description);
  b.g_severity = ops::Text(body, "severity", b.severity);
  b.g_event_type = ops::Text(body, "event_type", b.event_type);
  b.g_scope_type = ops::Text(body, "scope_type", b.scope_type);
  b.g_scope_id = ops::Text(body, "scope_id", b.scope_id);
  b.g_condition = ops::Object(body, "condition", b.condition);
  b.g_enabled = ops::Bool(body, "enabled", b.enabled);
  b.g_cooldown = ops::Int(body, "cooldown_secs", b.cooldown);
  for (ops::Got g : {b.g_name, b.g_description, b.g_severity, b.g_event_type, b.g_scope_type, b.g_scope_id,
                     b.g_condition, b.g_enabled, b.g_cooldown})
    if (g == ops::Got::kBad) return false;
  return true;
}

// Text the store would refuse in a rule (a name with CR, LF or NUL): 400 with the
// store's reason, before anything is written. False after answering.
bool CheckRuleForStore(Response& res, const store::AlertRule& r) {
  if (auto st = store::ValidateAlertRule(r); !st) {
    writeError(res, 400, st.error().message());
    return false;
  }
  // The store keeps the scope as a UUID.
  if (!r.ScopeID.empty() && !httpd::IsUUID(r.ScopeID)) {
    // An empty scope_id skips this test. Create has already refused one by now, so the case arises
    // only for an update.
    writeError(res, 400, "scope_id must be a UUID");
    return false;
  }
  return true;
}

}  // namespace

// Takes a listed name exactly, or a text of two or more characters ending in '*'. So "bgp_*"
// passes and a bare "*" does not. The part before the star is not compared with the list, so a
// prefix that fits no listed type passes as well.
bool OperationsHandler::isValidEventType(std::string_view t) {
  if (OneOf(kValidEventTypes, t)) return true;
  return t.size() >= 2 && t.back() == '*';
}

namespace {

// What an alert rule and a rule's channel link answer as.
constexpr std::string_view kAlertRuleSchema = R"({"type":"object","description":"An alert rule.","required":["id","name","severity","event_type","condition","scope_type","scope_id","enabled","cooldown_secs","created_by","created_at","updated_at"],"properties":{"id":{"type":"string","format":"uuid"},"name":{"type":"string"},"description":{"type":"string"},"severity":{"type":"string"},"event_type":{"type":"string"},"condition":{"type":"object","additionalProperties":true,"description":"Conditions on the event's detail: every key other than `type`, `threshold` and `window_secs` must be in the detail with an equal value (both compared as text); `{}` matches every event of the rule's type."},"scope_type":{"type":"string"},"scope_id":{"type":"string"},"enabled":{"type":"boolean"},"cooldown_secs":{"type":"integer"},"created_by":{"type":"string"},"created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}},"additionalProperties":false})";
// No other properties are allowed, so a field added to the link's to_json has to be described here
// too. The notify_on words are the ones SetRuleChannels checks by hand.
constexpr std::string_view kRuleChannelLinkSchema = R"({"type":"object","description":"A notification channel an alert rule sends to.","required":["channel_id","channel_name","channel_type","notify_on","enabled"],"properties":{"channel_id":{"type":"string","format":"uuid"},"channel_name":{"type":"string"},"channel_type":{"type":"string"},"notify_on":{"type":"string","enum":["firing","resolved","both"]},"enabled":{"type":"boolean"}},"additionalProperties":false})";

}  // namespace

// The schema texts are constexpr, so they already exist when this and the other endpoint records
// are built at start-up.
const Endpoint OperationsHandler::kListAlertRules = {
    .holds = httpd::kStoreRead,
.summary = "The alert rules",
    .params = kPageParams(),
    .answers = {{.status = 200, .description = "One page of rules.", .schema = httpd::PageOf("AlertRulePage", kAlertRuleSchema)}},
    .errors = {400, 500},
};

// The store returns the rows in got->first and the total in got->second. The limit and offset
// written back are the parsed ones the query ran with, not the raw query texts.
void OperationsHandler::ListAlertRules(Request& req, Response& res) {
  const Input in(req, kListAlertRules);
  const Page p = parsePagination(in);
  store::PaginationParams page;
  page.Limit = p.limit;
  page.Offset = p.offset;
  auto got = stores_.alerts.ListAlertRulesPaginated(req.ctx, false, page);
  if (!got) return writeInternalError(res, got.error(), "list alert rules");
  json arr = json::array();
  for (const auto& r : got->first) arr.push_back(RuleJSON(r));
  writePaginated(res, 200, std::move(arr), got->second, p.limit, p.offset);
}

// A JSON schema counts maxLength in characters while the handler counts bytes, which is why name
// and description carry the mark that the handler checks them.
const Endpoint OperationsHandler::kCreateAlertRule = {
    .holds = httpd::kStoreWrite,
.summary = "Create an alert rule",
    .body = R"({"type":"object","properties":{"name":{"type":"string","maxLength":255,"description":"At most 255 bytes.","x-lantix-checked-by-handler":true},"description":{"type":"string","maxLength":2000,"description":"At most 2000 bytes.","x-lantix-checked-by-handler":true},"event_type":{"type":"string"},"severity":{"type":"string","enum":["info","warning","critical"]},"condition":{"type":"object","additionalProperties":true,"description":"Conditions on the event's detail: every key other than `type`, `threshold` and `window_secs` must be in the detail with an equal value (both compared as text); `{}` matches every event of the rule's type."},"scope_type":{"type":"string"},"scope_id":{"type":"string","maxLength":255},"cooldown_secs":{"type":"integer","minimum":-2147483648,"maximum":2147483647,"default":300,"description":"Seconds between two firings for one entity; a value below 1 reads as 300."},"enabled":{"type":"boolean"}},"required":["name","event_type"]})",
    .body_example = R"({"name":"link removed","event_type":"link_removed","severity":"critical","scope_type":"area","scope_id":"c4e8a2b6-1d3f-4a5c-8e7b-9f0a1b2c3d4e","cooldown_secs":300})",
    .answers = {{.status = 201, .description = "The rule.", .schema = std::string(kAlertRuleSchema)}},
    .errors = {400, 409, 500},
};

// The first failed check answers and nothing has been written by then, so the order of the checks
// decides which message a body with several mistakes gets.
void OperationsHandler::CreateAlertRule(Request& req, Response& res) {
  const Input in(req, kCreateAlertRule);
  in.ExpectBody();
  // The rule records its creator from these claims, so a request without them ends before its body
  // is read.
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return writeError(res, 401, ops::kAuthRequired);
  json body;
  if (!ops::ReadBody(req, res, body)) return;
  RuleBody b;
  if (!ReadRuleBody(body, b)) return writeError(res, 400, ops::kInvalidBody);
  // scope_type gets a default further down but scope_id has none, so it is demanded here. An empty
  // text counts as missing.
  if (b.name.empty() || b.event_type.empty() || b.scope_id.empty())
    return writeError(res, 400, "name, event_type, and scope_id are required");
  // size() counts bytes: a name of 128 two-byte letters is 256 bytes long and is refused, although
  // it has only 128 characters.
  if (b.name.size() > 255) return writeError(res, 400, "name exceeds maximum length");
  if (b.description.size() > 2000) return writeError(res, 400, "description exceeds maximum length");
  // The defaults must go in before the OneOf checks, which would refuse an empty severity or scope
  // type.
  if (b.severity.empty()) b.severity = "warning";
  if (b.scope_type.empty()) b.scope_type = "area";
  if (!isValidEventType(b.event_type)) return writeError(res, 400, UnknownEventType(b.event_type));
  if (!OneOf(kValidSeverities, b.severity)) return writeError(res, 400, kSeverityMessage);
  if (!OneOf(kValidRuleScopes, b.scope_type)) return writeError(res, 400, kRuleScopeMessage);

  store::AlertRule r;
  r.Name = b.name;
  r.Description = b.description;
  r.Severity = b.severity;
  r.EventType = b.event_type;
  // A condition left out or null becomes {}, which asks nothing of the event's detail.
  r.Condition = b.g_condition == ops::Got::kValue ? JSONValue(b.condition) : JSONValue::Object();
  r.ScopeType = b.scope_type;
  r.ScopeID = b.scope_id;
  // The Got decides, because the bool also reads false when the member was not sent. Absent or
  // null gives an enabled rule; only a sent false creates it switched off.
  r.Enabled = b.g_enabled == ops::Got::kValue ? b.enabled : true;
  // An absent cooldown is still 0 here and is treated like a sent value below 1: 0 and -5 become
  // 300, while 1 and 60 are kept.
  r.CooldownSecs = b.cooldown < 1 ? 300 : b.cooldown;
  r.CreatedBy = c->UserID;
  if (!CheckRuleForStore(res, r)) return;
  if (auto st = stores_.alerts.CreateAlertRule(req.ctx, r); !st)
    return writeInternalError(res, callerInput(st.error()), "create alert rule");
  // The handler does not set r.ID itself, so the audit entry and the answer depend on
  // CreateAlertRule having filled it in.
  audit(req, "create", "alert_rule", r.ID, json{{"name", r.Name}});
  writeJSON(res, 201, RuleJSON(r));
}

const Endpoint OperationsHandler::kGetAlertRule = {
    .holds = httpd::kStoreRead,
.summary = "One alert rule",
    .params = {PathParam("ruleID", "The alert rule's ID.")},
    .answers = {{.status = 200, .description = "The rule.", .schema = std::string(kAlertRuleSchema)}},
    .errors = {400, 404, 500},
};

void OperationsHandler::GetAlertRule(Request& req, Response& res) {
  const Input in(req, kGetAlertRule);
  auto r = stores_.alerts.GetAlertRule(req.ctx, in.Path("ruleID"));
  // Update and toggle use the same text for a failed lookup, so a missing rule reads alike in all
  // three.
  if (!r) return writeLookupErrorAs404(res, r.error(), kRuleNotFound, "get alert rule");
  writeJSON(res, 200, RuleJSON(*r));
}

// The handler acts only on Got::kValue, so {"severity":null} changes nothing while
// {"description":""} empties the description.
const Endpoint OperationsHandler::kUpdateAlertRule = {
    .holds = httpd::kStoreWrite,
.summary = "Change an alert rule",
    .params = {PathParam("ruleID", "The alert rule's ID.")},
    .body = R"({"type":"object","description":"Every member is optional; a member absent or null leaves the stored value alone, any other value (an empty text included) replaces it.","properties":{"name":{"type":["string","null"],"maxLength":255,"description":"At most 255 bytes.","x-lantix-checked-by-handler":true,"x-lantix-null-as-absent":true},"description":{"type":["string","null"],"maxLength":2000,"description":"At most 2000 bytes.","x-lantix-checked-by-handler":true,"x-lantix-null-as-absent":true},"event_type":{"type":["string","null"],"x-lantix-null-as-absent":true},"severity":{"type":["string","null"],"enum":["info","warning","critical",null],"x-lantix-null-as-absent":true},"condition":{"type":["object","null"],"additionalProperties":true,"x-lantix-null-as-absent":true,"description":"Conditions on the event's detail: every key other than `type`, `threshold` and `window_secs` must be in the detail with an equal value (both compared as text); `{}` matches every event of the rule's type."},"scope_type":{"type":["string","null"],"x-lantix-null-as-absent":true},"scope_id":{"type":["string","null"],"maxLength":255,"x-lantix-null-as-absent":true},"cooldown_secs":{"type":["integer","null"],"minimum":0,"maximum":2147483647,"x-lantix-null-as-absent":true},"enabled":{"type":["boolean","null"],"x-lantix-null-as-absent":true}}})",
    .body_example = R"({"severity":"warning"})",
    .answers = {{.status = 200, .description = "The rule.", .schema = std::string(kAlertRuleSchema)}},
    .errors = {400, 404, 409, 500},
};

// Loads the rule, lays the sent members over that copy and hands the whole record back to the
// store. All checks come before the write: with a good name and a bad severity, r.Name has changed
// in memory but the stored rule has not.
void OperationsHandler::UpdateAlertRule(Request& req, Response& res) {
  const Input in(req, kUpdateAlertRule);
  in.ExpectBody();
  const std::string id = in.Path("ruleID");
  // Looked up before the body is parsed, so an unknown rule is reported as such even when the body
  // is malformed too.
  auto got = stores_.alerts.GetAlertRule(req.ctx, id);
  if (!got) return writeLookupErrorAs404(res, got.error(), kRuleNotFound, "get alert rule for update");
  store::AlertRule r = std::move(*got);
  json body;
  if (!ops::ReadBody(req, res, body)) return;
  RuleBody b;
  if (!ReadRuleBody(body, b)) return writeError(res, 400, ops::kInvalidBody);
  using ops::Got;
  if (b.g_name == Got::kValue) {
    if (b.name.size() > 255) return writeError(res, 400, "name exceeds maximum length");
    r.Name = b.name;
  }
  if (b.g_description == Got::kValue) {
    if (b.description.size() > 2000) return writeError(res, 400, "description exceeds maximum length");
    r.Description = b.description;
  }
  // No default applies here: an empty severity, which create turns into "warning", is refused
  // because it is not in the list.
  if (b.g_severity == Got::kValue) {
    if (!OneOf(kValidSeverities, b.severity)) return writeError(res, 400, kSeverityMessage);
    r.Severity = b.severity;
  }
  if (b.g_event_type == Got::kValue) {
    if (!isValidEventType(b.event_type)) return writeError(res, 400, UnknownEventType(b.event_type));
    r.EventType = b.event_type;
  }
  // A sent condition replaces the stored one whole; the keys of the two are not merged.
  if (b.g_condition == Got::kValue) r.Condition = JSONValue(b.condition);
  if (b.g_scope_type == Got::kValue) {
    if (!OneOf(kValidRuleScopes, b.scope_type)) return writeError(res, 400, kRuleScopeMessage);
    r.ScopeType = b.scope_type;
  }
  if (b.g_scope_id == Got::kValue) r.ScopeID = b.scope_id;
  if (b.g_enabled == Got::kValue) r.Enabled = b.enabled;
  // Stored as sent, without create's fallback: 0 stays 0 here, where create would make it 300.
  if (b.g_cooldown == Got::kValue) r.CooldownSecs = b.cooldown;
  // The merged rule is checked, not just the members sent, so a stored value that fails the check
  // stops the update even if the body does not touch it.
  if (!CheckRuleForStore(res, r)) return;
  if (auto st = stores_.alerts.UpdateAlertRule(req.ctx, r); !st)
    return writeInternalError(res, callerInput(st.error()), "update alert rule");
  audit(req, "update", "alert_rule", r.ID);
  // The answer is the record as stored, with the update time the store set.
  if (auto stored = stores_.alerts.GetAlertRule(req.ctx, id)) r = std::move(*stored);
  // If the second read failed, r still holds the merged copy. The answer remains 200 because the
  // write itself succeeded.
  writeJSON(res, 200, RuleJSON(r));
}

const Endpoint OperationsHandler::kToggleAlertRule = {
    .holds = httpd::kStoreWrite,
.summary = "Switch an alert rule on or off",
    .params = {PathParam("ruleID", "The alert rule's ID.")},
    .answers = {{.status = 200, .description = "The rule.", .schema = std::string(kAlertRuleSchema)}},
    .errors = {400, 404, 500},
};

// Flips whatever the store holds, so the result depends on the present state and a second call
// undoes the first. Setting a known state takes an update with the enabled member.
void OperationsHandler::ToggleAlertRule(Request& req, Response& res) {
  const Input in(req, kToggleAlertRule);
  const std::string id = in.Path("ruleID");
  auto got = stores_.alerts.GetAlertRule(req.ctx, id);
  if (!got) return writeLookupErrorAs404(res, got.error(), kRuleNotFound, "get alert rule for toggle");
  store::AlertRule r = std::move(*got);
  r.Enabled = !r.Enabled;
  if (auto st = stores_.alerts.UpdateAlertRule(req.ctx, r); !st)
    return writeInternalError(res, callerInput(st.error()), "toggle alert rule");
  // Audited before the read below replaces r, so the entry holds the value this call wrote.
  audit(req, "toggle", "alert_rule", id, json{{"enabled", r.Enabled}});
  if (auto stored = stores_.alerts.GetAlertRule(req.ctx, id)) r = std::move(*stored);
  writeJSON(res, 200, RuleJSON(r));
}

const Endpoint OperationsHandler::kDeleteAlertRule = {
    .holds = httpd::kStoreWrite,
.summary = "Delete an alert rule",
    .params = {PathParam("ruleID", "The alert rule's ID.")},
    .answers = {{.status = 204, .description = "Done."}},
    .errors = {400, 404, 500},
};

void OperationsHandler::DeleteAlertRule(Request& req, Response& res) {
  const Input in(req, kDeleteAlertRule);
  const std::string id = in.Path("ruleID");
  // No lookup comes first: the store's own result decides the outcome, and only a delete that
  // succeeded is audited.
  if (auto st = stores_.alerts.DeleteAlertRule(req.ctx, id); !st)
    return writeInternalError(res, callerInput(st.error()), "delete alert rule");
  audit(req, "delete", "alert_rule", id);
  res.status = 204;
}

namespace {

// Starts from an array, so a rule without links answers [] and not null.
json LinksJSON(const std::vector<store::RuleNotificationLink>& links) {
  json arr = json::array();
  for (const auto& l : links) {
    json j;
    to_json(j, l);
    arr.push_back(std::move(j));
  }
  return arr;
}

}  // namespace

const Endpoint OperationsHandler::kListRuleChannels = {
    .holds = httpd::kStoreRead,
.summary = "The notification channels an alert rule sends to",
    .params = {PathParam("ruleID", "The alert rule's ID.")},
    .answers = {{.status = 200, .description = "The links.", .schema = httpd::ArrayOf(kRuleChannelLinkSchema)}},
    .errors = {400, 404, 500},
};

void OperationsHandler::ListRuleChannels(Request& req, Response& res) {
  const Input in(req, kListRuleChannels);
  auto links = stores_.alerts.ListRuleNotificationLinks(req.ctx, in.Path("ruleID"));
  if (!links) return writeInternalError(res, callerInput(links.error()), "list rule channels");
  writeJSON(res, 200, LinksJSON(*links));
}

// The handler takes the raw text itself, hence body_read_as_text and the 413 among the errors.
const Endpoint OperationsHandler::kSetRuleChannels = {
    .holds = httpd::kStoreWrite,
.summary = "Set the notification channels an alert rule sends to",
    .params = {PathParam("ruleID", "The alert rule's ID.")},
    .body = R"({"type":"array","maxItems":1000,"items":{"type":"object","required":["channel_id"],"properties":{"channel_id":{"type":"string","format":"uuid"},"notify_on":{"type":"string","enum":["firing","resolved","both"]}}}})",
    .body_example = R"([{"channel_id":"5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21","notify_on":"both"}])",
    .body_read_as_text = true,
    .answers = {{.status = 200, .description = "The links now.", .schema = httpd::ArrayOf(kRuleChannelLinkSchema)}},
    .errors = {400, 404, 413, 500},
};

// Replaces a rule's links with exactly the list sent. The whole list is parsed and checked before
// the transaction starts, so a bad last entry leaves the old links in place.
void OperationsHandler::SetRuleChannels(Request& req, Response& res) {
  const Input in(req, kSetRuleChannels);
  in.ExpectBody();
  const std::string rule_id = in.Path("ruleID");
  if (!requireJSONContentType(req, res)) return;
  // The body is an array: the object reader parses it (depth bounded) and reports
  // it as no object, leaving the value in hand.
  auto raw = req.ReadBody();
  if (!raw) return writeError(res, 413, "request body too large");
  json list;
  const httpd::BodyFault fault = httpd::ReadJSONText(*raw, list);
  // Tested first because it has a status and message of its own; other faults share the refusal
  // below.
  if (fault == httpd::BodyFault::kTooDeep)
    return writeError(res, httpd::BodyFaultStatus(fault), httpd::BodyFaultMessage(fault, ops::kInvalidBody));
  // For this reader kNotObject is the good case. {"a":1} reads without a fault and is refused, 5
  // is no object but no array either and is refused, and [] goes through and removes all links.
  if (fault != httpd::BodyFault::kNotObject || !list.is_array()) return writeError(res, 400, ops::kInvalidBody);

  struct Entry {
    std::string channel_id, notify_on;
  };
  std::vector<Entry> entries;
  // This pass checks types only. A wrongly typed second entry is therefore reported before an
  // empty channel_id in the first one.
  for (const auto& e : list) {
    if (!e.is_object()) return writeError(res, 400, ops::kInvalidBody);
    Entry en;
    if (ops::Text(e, "channel_id", en.channel_id) == ops::Got::kBad ||
        ops::Text(e, "notify_on", en.notify_on) == ops::Got::kBad)
      return writeError(res, 400, ops::kInvalidBody);
    entries.push_back(std::move(en));
  }
  for (const auto& en : entries) {
    if (en.channel_id.empty()) return writeError(res, 400, "channel_id is required");
    // No default is filled in: an entry without notify_on still has an empty text here and is
    // refused.
    if (en.notify_on != "firing" && en.notify_on != "resolved" && en.notify_on != "both")
      return writeError(res, 400, "notify_on must be firing, resolved, or both");
  }
  // A binding names an existing rule and channel: say which is missing rather than
  // answering a database refusal with 500. Text that is no UUID names no channel.
  if (auto r = stores_.alerts.GetAlertRule(req.ctx, rule_id); !r) {
    // Tested separately so that a missing rule gets its own 404 text, ahead of the check on
    // channel IDs.
    if (store::IsNotFound(r.error())) return writeError(res, 404, kRuleNotFound);
    return writeInternalError(res, callerInput(r.error()), "update rule channels");
  }
  for (const auto& en : entries) {
    if (!httpd::IsUUID(en.channel_id)) return writeError(res, 404, "channel not found");
  }
  // All writes go through tx and not stores_, so that they belong to one transaction. The first
  // failing status is returned and ends the work.
  Status st = tx_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    // Unlinking first makes the list the full new set: with A and B linked, a body naming B and C
    // leaves B and C.
    if (auto s = tx.UnlinkAllRuleNotifications(req.ctx, rule_id); !s) return s;
    for (const auto& en : entries) {
      if (auto s = tx.LinkRuleNotification(req.ctx, rule_id, en.channel_id, en.notify_on); !s) return s;
    }
    return Ok();
  });
  if (!st) {
    // The rule was found above, so a foreign key refusal is put down to a channel ID that names no
    // channel.
    if (store::IsForeignKeyViolation(st.error())) return writeError(res, 404, "channel not found");
    return writeInternalError(res, callerInput(st.error()), "update rule channels");
  }
  // Read back because the answer carries channel names and types, which the request does not have.
  // The new links are already stored, so a failure here concerns the reading alone.
  auto links = stores_.alerts.ListRuleNotificationLinks(req.ctx, rule_id);
  if (!links) return writeInternalError(res, links.error(), "list rule channels after update");
  writeJSON(res, 200, LinksJSON(*links));
}

}  // namespace lantix::api::handlers
