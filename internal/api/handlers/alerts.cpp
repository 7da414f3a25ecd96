// Alerts: the filtered list with device names and scope labels, one alert, the manual
// acknowledge, resolve and ignore (singly or for a whole correlation group), delete,
// and the suppressions. Every manual resolution is announced on "lantix.alerts" so
// the engine's evaluator can notify the rule's channels.
#include <set>

#include "internal/api/handlers/operations_handler.h"
#include "internal/api/handlers/operations_support.h"
#include "internal/api/httpd/json_body.h"
#include "internal/auth/tokens.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/store/alerts.h"
#include "internal/store/errors.h"
#include "internal/store/hierarchy.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers {

namespace {

// Lets a user look through alerts and act on them one at a time or by correlation key. An action
// writes to stores_.alerts first and builds its answer from what the store holds or returns.
// Handlers that resolve alerts then pass them to publishAlertResolved, which sends the bus event.
// Ignoring combines two steps, a suppression for the alert's rule and entity and then a resolve.
// The three group handlers share decodeGroupAction for their body, and those that record who acted
// need the caller's claims.
constexpr std::string_view kAlertNotFound = "alert not found";

// Used for single alerts and for list rows, so both have the shape that kAlertInstanceSchema
// describes.
json InstanceJSON(const store::AlertInstance& a) {
  json j;
  to_json(j, a);
  return j;
}

json SuppressionJSON(const store::AlertSuppression& s) {
  json j;
  to_json(j, s);
  return j;
}

}  // namespace

std::string OperationsHandler::scopeLabel(std::string_view protocol, std::string_view process_id,
                                          std::string_view address_family, std::string_view area_id) {
  std::string label;
  if (protocol == "isis") label = "IS-IS";
  else if (protocol == "ospfv2") label = "OSPFv2";
  else if (protocol == "ospfv3") label = "OSPFv3";
  else label = std::string(protocol);
  // The address family is shown for OSPFv3 alone; for the other protocols the argument is ignored.
  if (protocol == "ospfv3") {
    if (address_family == "ipv4") label += " (IPv4)";
    else if (address_family == "ipv6") label += " (IPv6)";
  }
  if (!process_id.empty()) label += " \u00b7 pid " + std::string(process_id);
  if (!area_id.empty()) label += " \u00b7 " + std::string(area_id);
  return label;
}

// Sends one resolved event for an alert the store has already resolved. Call it after the store
// has succeeded, since nothing here checks that. Without a bus or an alert ID it does nothing.
void OperationsHandler::publishAlertResolved(const store::AlertInstance& inst) const {
  bus::MessageBus* mb = messageBus();
  if (!mb || inst.ID.empty()) return;
  bus::AlertEvent ev;
  ev.Type = std::string(bus::kAlertResolvedType);
  ev.AlertID = inst.ID;
  ev.RuleID = inst.RuleID;
  ev.Severity = inst.Severity;
  // Set to resolved whatever inst.Status says, so a copy read before the resolve will do;
  // IgnoreAlert passes one.
  ev.Status = std::string(store::kAlertResolved);
  ev.Summary = inst.Summary;
  // Area and router are optional on an alert; a missing one travels as an empty text.
  ev.AreaID = inst.AreaID.value_or("");
  ev.RouterID = inst.RouterID.value_or("");
  // FiredAt remains the time the alert was raised, while Timestamp is the moment of this
  // announcement.
  ev.FiredAt = inst.FiredAt;
  ev.Timestamp = Now();
  if (auto st = bus::PublishJSON(*mb, bus::kAlertsSubject, ev); !st) {
    // A failed publish is logged and not returned: the alert is already resolved in the store, and
    // the caller's answer should say so.
    log_.Warn("failed to publish alert resolution event", {logging::String("alert", inst.ID), logging::Err(st.error())});
  }
}

namespace {

// What an alert, a page of alerts and an alert suppression answer as.
constexpr std::string_view kAlertInstanceSchema = R"({"type":"object","description":"An alert.","required":["id","rule_id","severity","status","summary","detail","entity_key","correlation_key","fired_at"],"properties":{"id":{"type":"string","format":"uuid"},"rule_id":{"type":"string"},"area_id":{"type":"string"},"router_id":{"type":"string"},"severity":{"type":"string"},"status":{"type":"string"},"summary":{"type":"string"},"detail":{"type":"object","additionalProperties":true,"description":"The facts of what fired the alert: the triggering event's detail (its fields depend on the event type), or the poller's or engine's own facts for the alerts they raise."},"entity_key":{"type":"string"},"correlation_key":{"type":"string"},"fired_at":{"type":"string","format":"date-time"},"resolved_at":{"type":"string","format":"date-time"},"acknowledged_at":{"type":"string","format":"date-time"},"acknowledged_by":{"type":"string"},"triggering_event_id":{"type":"string"}},"additionalProperties":false})";
// Rule and entity key together name a suppression; there is no ID of its own, which is why
// DeleteAlertSuppression asks for both.
constexpr std::string_view kAlertSuppressionSchema = R"({"type":"object","description":"An alert suppression: a rule's alerts about one entity that are ignored.","required":["rule_id","entity_key","reason","created_at"],"properties":{"rule_id":{"type":"string"},"entity_key":{"type":"string"},"reason":{"type":"string"},"created_by":{"type":"string"},"created_at":{"type":"string","format":"date-time"},"rule_name":{"type":"string"}},"additionalProperties":false})";
// Places the alert schema inside the page schema. The six names must match the keys ListAlerts
// writes, both in the properties and in the required list.
std::string AlertPageSchema() {
  return httpd::Object(
      std::string(R"("alerts":{"type":"array","items":)") + std::string(kAlertInstanceSchema) +
          R"(},"total":{"type":"integer"},"limit":{"type":"integer"},"offset":{"type":"integer"},
          "display_names":{"type":"object","description":"Each alert's router ID to its display name.","additionalProperties":{"type":"string"}},
          "scope_labels":{"type":"object","description":"Each alert's area ID to a label of its scope.","additionalProperties":{"type":"string"}})",
      {"alerts", "total", "limit", "offset", "display_names", "scope_labels"});
}

}  // namespace

const Endpoint OperationsHandler::kListAlerts = {
    .holds = httpd::kStoreRead,
.summary = "The alerts, newest first",
    .params = Params({{{.name = "status", .description = "Only alerts in this state (open, acknowledged, resolved, ignored)."},
                       {.name = "severity", .description = "Only alerts of this severity."},
                       {.name = "area_id", .type = ParamType::kUUID, .description = "Only this area's alerts."},
                       {.name = "rule_id", .type = ParamType::kUUID, .description = "Only this rule's alerts."},
                       {.name = "router_id", .description = "Only alerts about the device with this router ID."}},
                      ops::WindowPageParams(true)}),
    .answers = {{.status = 200, .description = "One page of alerts.", .schema = AlertPageSchema()}},
    .errors = {400, 500},
};

// Fetches one page of alerts, then looks up names for the routers and areas on that page. Alerts
// keep their bare IDs; the names come in two side maps, so one shared by many alerts is sent once.
void OperationsHandler::ListAlerts(Request& req, Response& res) {
  const Input in(req, kListAlerts);
  const ops::Paging page = ops::ReadPaging(in);
  store::AlertInstanceFilter f;
  f.Status = ops::Query(in, "status");
  f.Severity = ops::Query(in, "severity");
  f.AreaID = ops::Query(in, "area_id");
  f.RuleID = ops::Query(in, "rule_id");
  f.RouterID = ops::Query(in, "router_id");
  f.From = ops::QueryTime(in, "from");
  f.To = ops::QueryTime(in, "to");
  f.Limit = page.limit;
  f.Offset = page.offset;
  auto got = stores_.alerts.ListAlertInstances(req.ctx, f);
  if (!got) return writeInternalError(res, got.error(), "list alerts");

  std::vector<std::string> router_ids, area_ids;
  json alerts = json::array();
  for (const auto& a : got->first) {
    // Gathered without repeats so that each lookup below is a single call: 50 alerts about two
    // routers ask for two names. Alerts without a router or an area add nothing.
    if (a.RouterID) ops::AddUnique(router_ids, *a.RouterID);
    if (a.AreaID) ops::AddUnique(area_ids, *a.AreaID);
    alerts.push_back(InstanceJSON(a));
  }
  // An object from the start, so a page without routers answers {} and not null.
  json names = json::object();
  if (!router_ids.empty()) {
    for (auto& [k, v] : ops::LookupDisplayNames(req.ctx, stores_.topology, router_ids, displayNameMode(req.ctx)))
      names[k] = v;
  }
  json labels = json::object();
  if (!area_ids.empty()) {
    // Labels are an extra: if this lookup fails, scope_labels remains empty and the alerts are
    // still answered with 200.
    if (auto scopes = stores_.hierarchy.GetAreaScopes(req.ctx, area_ids)) {
      std::map<std::string, std::string> sorted;
      // The key is the ID the alert carries, while the label shows the AreaID of the scope found
      // for it. Going through a std::map adds the labels in ID order, whatever order the store
      // returned.
      for (const auto& [id, s] : *scopes) sorted[id] = scopeLabel(s.Protocol, s.ProcessID, s.AddressFamily, s.AreaID);
      for (auto& [k, v] : sorted) labels[k] = v;
    }
  }
  json j;
  j["alerts"] = std::move(alerts);
  // The store's total, not the length of the alerts array, which holds one page.
  j["total"] = got->second;
  j["limit"] = page.limit;
  j["offset"] = page.offset;
  j["display_names"] = std::move(names);
  j["scope_labels"] = std::move(labels);
  writeJSON(res, 200, j);
}

const Endpoint OperationsHandler::kGetAlert = {
    .holds = httpd::kStoreRead,
.summary = "One alert",
    .params = {PathParam("alertID", "The alert's ID.")},
    .answers = {{.status = 200, .description = "The alert.", .schema = std::string(kAlertInstanceSchema)}},
    .errors = {400, 404, 500},
};

void OperationsHandler::GetAlert(Request& req, Response& res) {
  const Input in(req, kGetAlert);
  auto a = stores_.alerts.GetAlertInstance(req.ctx, in.Path("alertID"));
  // Any failed read goes through writeLookupErrorAs404, as it does in IgnoreAlert, with the same
  // text for a missing alert.
  if (!a) return writeLookupErrorAs404(res, a.error(), kAlertNotFound, "get alert");
  writeJSON(res, 200, InstanceJSON(*a));
}

const Endpoint OperationsHandler::kAcknowledgeAlert = {
    .holds = httpd::kStoreWrite,
.summary = "Acknowledge an alert",
    .params = {PathParam("alertID", "The alert's ID.")},
    .answers = {{.status = 200, .description = "The alert.", .schema = std::string(kAlertInstanceSchema)}},
    .errors = {400, 404, 500},
};

// Records the caller as the one who acknowledged, so it needs claims before it touches the store.
// Nothing is announced on the bus, since the alert is not resolved.
void OperationsHandler::AcknowledgeAlert(Request& req, Response& res) {
  const Input in(req, kAcknowledgeAlert);
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return writeError(res, 401, ops::kAuthRequired);
  const std::string id = in.Path("alertID");
  if (auto st = stores_.alerts.AcknowledgeAlert(req.ctx, id, c->UserID); !st)
    return writeInternalError(res, callerInput(st.error()), "acknowledge alert");
  // The store call returns only a status, so the alert is read again to answer with its new state.
  auto a = stores_.alerts.GetAlertInstance(req.ctx, id);
  if (!a) return writeLookupError(res, a.error(), kAlertNotFound, "get acknowledged alert");
  writeJSON(res, 200, InstanceJSON(*a));
}

const Endpoint OperationsHandler::kResolveAlertManually = {
    .holds = httpd::kStoreWrite,
.summary = "Resolve an alert by hand",
    .params = {PathParam("alertID", "The alert's ID.")},
    .answers = {{.status = 200, .description = "The alert.", .schema = std::string(kAlertInstanceSchema)}},
    .errors = {400, 404, 500},
};

// Resolves, reads the alert again, announces it and answers, in that order. The event and the
// answer are both built from the row as it stands after the resolve.
void OperationsHandler::ResolveAlertManually(Request& req, Response& res) {
  const Input in(req, kResolveAlertManually);
  const std::string id = in.Path("alertID");
  if (auto st = stores_.alerts.ResolveAlert(req.ctx, id); !st)
    return writeInternalError(res, callerInput(st.error()), "resolve alert");
  auto a = stores_.alerts.GetAlertInstance(req.ctx, id);
  if (!a) return writeLookupError(res, a.error(), kAlertNotFound, "get resolved alert");
  publishAlertResolved(*a);
  writeJSON(res, 200, InstanceJSON(*a));
}

const Endpoint OperationsHandler::kIgnoreAlert = {
    .holds = httpd::kStoreWrite,
.summary = "Ignore an alert: the same alert is suppressed from now on",
    .params = {PathParam("alertID", "The alert's ID.")},
    .body = R"({"type":"object","properties":{"reason":{"type":"string"}}})",
    .body_example = R"({"reason":"known flapping lab link"})",
    .body_optional = true,
    .answers = {{.status = 200, .description = "The suppression made.", .schema = std::string(kAlertSuppressionSchema)}},
    .errors = {400, 404, 500},
};

// Suppresses the alert's rule and entity pair and then resolves the alert. The answer is the
// suppression, not the alert.
void OperationsHandler::IgnoreAlert(Request& req, Response& res) {
  const Input in(req, kIgnoreAlert);
  in.ExpectBody();
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return writeError(res, 401, ops::kAuthRequired);
  const std::string id = in.Path("alertID");
  // Read first because the suppression is made from the alert's RuleID and EntityKey, which the
  // request does not carry.
  auto a = stores_.alerts.GetAlertInstance(req.ctx, id);
  if (!a) return writeLookupErrorAs404(res, a.error(), kAlertNotFound, "get alert to ignore");
  // The body is optional (none leaves the reason empty), but one sent must read: a
  // reason that is not JSON text, or not a text, is refused rather than dropped.
  std::string reason;
  json body;
  if (const auto fault = httpd::ReadJSONBody(req, body, true); fault != httpd::BodyFault::kNone)
    return writeError(res, httpd::BodyFaultStatus(fault), httpd::BodyFaultMessage(fault, ops::kInvalidBody));
  if (ops::Text(body, "reason", reason) == ops::Got::kBad) return writeError(res, 400, "reason must be a string");

  store::AlertSuppression s;
  s.RuleID = a->RuleID;
  s.EntityKey = a->EntityKey;
  s.Reason = reason;
  s.CreatedBy = c->UserID;
  // The suppression comes before the resolve. The other way round, a failure here would leave an
  // alert resolved but not suppressed.
  if (auto st = stores_.alerts.CreateAlertSuppression(req.ctx, s); !st)
    return writeInternalError(res, callerInput(st.error()), "create alert suppression");
  // A failed resolve is not reported, because the suppression asked for already exists. It only
  // means that no event is sent.
  if (stores_.alerts.ResolveAlert(req.ctx, id)) publishAlertResolved(*a);
  audit(req, "ignore", "alert_instance", id,
        json{{"rule_id", s.RuleID}, {"entity_key", s.EntityKey}, {"reason", s.Reason}});
  writeJSON(res, 200, SuppressionJSON(s));
}

const Endpoint OperationsHandler::kDeleteAlert = {
    .holds = httpd::kStoreWrite,
.summary = "Delete an alert",
    .params = {PathParam("alertID", "The alert's ID.")},
    .answers = {{.status = 204, .description = "Done."}},
    .errors = {400, 404, 500},
};

// Removes the alert without a resolved event; deleting and resolving are separate things here.
void OperationsHandler::DeleteAlert(Request& req, Response& res) {
  const Input in(req, kDeleteAlert);
  const std::string id = in.Path("alertID");
  if (auto st = stores_.alerts.DeleteAlertInstance(req.ctx, id); !st)
    return writeInternalError(res, callerInput(st.error()), "delete alert");
  audit(req, "delete", "alert_instance", id);
  res.status = 204;
}

const Endpoint OperationsHandler::kDeleteAllAlerts = {
    .holds = httpd::kStoreWrite,
.summary = "Delete every alert",
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {500},
};

// Takes no filter and no body: one call clears all alerts.
void OperationsHandler::DeleteAllAlerts(Request& req, Response& res) {
  const Input in(req, kDeleteAllAlerts);
  if (auto st = stores_.alerts.DeleteAllAlertInstances(req.ctx); !st)
    return writeInternalError(res, callerInput(st.error()), "delete all alerts");
  // The entry names no single alert, so its ID is left empty.
  audit(req, "delete_all", "alert_instance", "");
  res.status = 204;
}

// Reads the body of a group action into key and reason. On false the response has already been
// written, so the caller must return without answering again. reason may be absent, key may not.
bool OperationsHandler::decodeGroupAction(const Request& req, Response& res, std::string& key,
                                          std::string& reason) const {
  json body;
  const httpd::BodyFault fault = httpd::ReadJSONBody(req, body);
  // Size and depth faults keep their own status and message; what is left falls to the 400 below.
  if (fault == httpd::BodyFault::kTooLarge || fault == httpd::BodyFault::kTooDeep) {
    writeError(res, httpd::BodyFaultStatus(fault), httpd::BodyFaultMessage(fault, ""));
    return false;
  }
  // The order matters: the members are read only if the body parsed, and key is tested for being
  // empty only after Text has filled it. A reason of the wrong type ends in the same message as a
  // missing key.
  if (fault != httpd::BodyFault::kNone || ops::Text(body, "correlation_key", key) == ops::Got::kBad ||
      ops::Text(body, "reason", reason) == ops::Got::kBad || key.empty()) {
    writeError(res, 400, "correlation_key required");
    return false;
  }
  return true;
}

// The body both group actions read (decodeGroupAction).
constexpr std::string_view kAlertGroupBody =
    R"({"type":"object","required":["correlation_key"],"properties":{"correlation_key":{"type":"string"},"reason":{"type":"string"}}})";
// Like the body text, a constexpr view that exists before the endpoint records copy it at
// start-up.
constexpr std::string_view kAlertGroupExample = R"({"correlation_key":"link-down:3f2a9c71"})";

// The 415 belongs to requireJSONContentType, which the group handlers call before they read the
// body.
const Endpoint OperationsHandler::kResolveAlertGroup = {
    .holds = httpd::kStoreWrite,
.summary = "Resolve every open alert of one correlation group",
    .body = std::string(kAlertGroupBody),
    .body_example = std::string(kAlertGroupExample),
    .answers = {{.status = 200, .description = "How many were resolved.", .schema = httpd::Object(R"("resolved":{"type":"integer"})", {"resolved"})}},
    .errors = {400, 415, 500},
};

void OperationsHandler::ResolveAlertGroup(Request& req, Response& res) {
  const Input in(req, kResolveAlertGroup);
  in.ExpectBody();
  std::string key, reason;
  // Both helpers answer for themselves when they fail, and || stops at the first, so one response
  // is written. The reason is decoded here but used only by IgnoreAlertGroup.
  if (!requireJSONContentType(req, res) || !decodeGroupAction(req, res, key, reason)) return;
  auto resolved = stores_.alerts.ResolveAlertsByCorrelationKey(req.ctx, key);
  if (!resolved) return writeInternalError(res, callerInput(resolved.error()), "resolve alert group");
  // One event per alert, because an event carries a single alert ID. Resolving a group of three
  // publishes three times.
  for (const auto& a : *resolved) publishAlertResolved(a);
  // An empty result is no error here: the answer is 200 with a count of 0.
  const auto count = static_cast<int64_t>(resolved->size());
  audit(req, "resolve_group", "alert_instance", key, json{{"count", count}});
  writeJSON(res, 200, json{{"resolved", count}});
}

const Endpoint OperationsHandler::kAcknowledgeAlertGroup = {
    .holds = httpd::kStoreWrite,
.summary = "Acknowledge every open alert of one correlation group",
    .body = std::string(kAlertGroupBody),
    .body_example = std::string(kAlertGroupExample),
    .answers = {{.status = 200, .description = "How many were acknowledged.", .schema = httpd::Object(R"("acknowledged":{"type":"integer"})", {"acknowledged"})}},
    .errors = {400, 415, 500},
};

void OperationsHandler::AcknowledgeAlertGroup(Request& req, Response& res) {
  const Input in(req, kAcknowledgeAlertGroup);
  in.ExpectBody();
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return writeError(res, 401, ops::kAuthRequired);
  std::string key, reason;
  if (!requireJSONContentType(req, res) || !decodeGroupAction(req, res, key, reason)) return;
  // Unlike a group resolve, the returned alerts are only counted; no event goes out for them.
  auto acked = stores_.alerts.AcknowledgeAlertsByCorrelationKey(req.ctx, key, c->UserID);
  if (!acked) return writeInternalError(res, callerInput(acked.error()), "acknowledge alert group");
  const auto count = static_cast<int64_t>(acked->size());
  audit(req, "acknowledge_group", "alert_instance", key, json{{"count", count}});
  writeJSON(res, 200, json{{"acknowledged", count}});
}

const Endpoint OperationsHandler::kIgnoreAlertGroup = {
    .holds = httpd::kStoreWrite,
.summary = "Ignore every open alert of one correlation group",
    .body = R"({"type":"object","required":["correlation_key"],"properties":{"correlation_key":{"type":"string"},"reason":{"type":"string"}}})",
    .body_example = R"({"correlation_key":"link-down:3f2a9c71","reason":"maintenance"})",
    .answers = {{.status = 200, .description = "How many were ignored.", .schema = httpd::Object(R"("ignored":{"type":"integer"})", {"ignored"})}},
    .errors = {400, 415, 500},
};

// Ignores a group in three steps: list its active alerts, suppress each distinct rule and entity
// pair, then resolve the group by its key. The listing has to come first, since it supplies the
// pairs.
void OperationsHandler::IgnoreAlertGroup(Request& req, Response& res) {
  const Input in(req, kIgnoreAlertGroup);
  in.ExpectBody();
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return writeError(res, 401, ops::kAuthRequired);
  std::string key, reason;
  if (!requireJSONContentType(req, res) || !decodeGroupAction(req, res, key, reason)) return;
  auto active = stores_.alerts.ListActiveAlertsByCorrelationKey(req.ctx, key);
  if (!active) return writeInternalError(res, active.error(), "list alert group");
  std::set<std::string> seen;
  for (const auto& a : *active) {
    std::string pair = a.RuleID;
    // The zero byte keeps the two parts apart. Without it, rule "ab" with entity "c" and rule "a"
    // with entity "bc" would give the same key, and the second pair would get no suppression.
    pair.push_back('\0');
    pair += a.EntityKey;
    // Several alerts can share a pair, and one suppression covers them all.
    if (!seen.insert(std::move(pair)).second) continue;
    store::AlertSuppression s;
    s.RuleID = a.RuleID;
    s.EntityKey = a.EntityKey;
    s.Reason = reason;
    s.CreatedBy = c->UserID;
    // Returns before the resolve below, so after a failed suppression the group's alerts are left
    // as they were.
    if (auto st = stores_.alerts.CreateAlertSuppression(req.ctx, s); !st)
      return writeInternalError(res, callerInput(st.error()), "create alert suppression");
  }
  auto resolved = stores_.alerts.ResolveAlertsByCorrelationKey(req.ctx, key);
  if (!resolved) return writeInternalError(res, callerInput(resolved.error()), "resolve ignored alert group");
  for (const auto& a : *resolved) publishAlertResolved(a);
  // Counts resolved alerts, not suppressions: three alerts over two pairs make two suppressions
  // and answer 3.
  const auto count = static_cast<int64_t>(resolved->size());
  audit(req, "ignore_group", "alert_instance", key, json{{"count", count}, {"reason", reason}});
  writeJSON(res, 200, json{{"ignored", count}});
}

const Endpoint OperationsHandler::kListAlertSuppressions = {
    .holds = httpd::kStoreRead,
.summary = "The alert suppressions (ignored alerts)",
    .answers = {{.status = 200, .description = "The suppressions.", .schema = httpd::ArrayOf(kAlertSuppressionSchema)}},
    .errors = {500},
};

// Answers a bare array with all suppressions; there is no paging and no total.
void OperationsHandler::ListAlertSuppressions(Request& req, Response& res) {
  const Input in(req, kListAlertSuppressions);
  auto list = stores_.alerts.ListAlertSuppressions(req.ctx);
  if (!list) return writeInternalError(res, list.error(), "list alert suppressions");
  json arr = json::array();
  for (const auto& s : *list) arr.push_back(SuppressionJSON(s));
  writeJSON(res, 200, arr);
}

const Endpoint OperationsHandler::kDeleteAlertSuppression = {
    .holds = httpd::kStoreWrite,
.summary = "Lift one alert suppression",
    .params = {{.name = "rule_id", .type = ParamType::kUUID, .description = "The rule of the suppression.", .required = true},
               {.name = "entity_key", .description = "The entity of the suppression.", .required = true}},
    .answers = {{.status = 204, .description = "Lifted."}},
    .errors = {400, 404, 500},
};

// Lifts the suppression for one pair. The alert that was resolved when it was ignored is not
// reopened here.
void OperationsHandler::DeleteAlertSuppression(Request& req, Response& res) {
  const Input in(req, kDeleteAlertSuppression);
  const std::string rule_id = ops::Query(in, "rule_id");
  const std::string entity_key = ops::Query(in, "entity_key");
  // Both halves are needed, since either one alone does not say which suppression is meant. An
  // empty value is refused like a missing one.
  if (rule_id.empty() || entity_key.empty()) return writeError(res, 400, "rule_id and entity_key required");
  if (auto st = stores_.alerts.DeleteAlertSuppression(req.ctx, rule_id, entity_key); !st)
    return writeInternalError(res, callerInput(st.error()), "delete alert suppression");
  // The entry is filed under the rule's ID, and the entity key goes into the detail so that the
  // pair can be told from others of the same rule.
  audit(req, "unignore", "alert_suppression", rule_id, json{{"entity_key", entity_key}});
  res.status = 204;
}

}  // namespace lantix::api::handlers
