// Incidents: the filtered list with the root causes' display names, one incident with
// the events it groups and the names of every device they mention, and the two
// manual state changes.
#include "internal/api/handlers/operations_handler.h"
#include "internal/api/handlers/operations_support.h"
#include "internal/auth/tokens.h"
#include "internal/store/errors.h"
#include "internal/store/events.h"

namespace lantix::api::handlers {

namespace {

// The list, the single incident and the answers to the manual changes are all serialised here, so
// names and events have to be put into the record before this call.
json IncidentJSON(const store::TopologyIncident& inc) {
  json j;
  to_json(j, inc);
  return j;
}

// The text values of `keys` in an object.
void AddDetailTexts(std::vector<std::string>& ids, const nlohmann::json& detail,
                    std::initializer_list<const char*> keys) {
  // `find` is meaningful only on an object, so a detail that is null, a list or a plain value adds
  // no IDs.
  if (!detail.is_object()) return;
  for (const char* k : keys) {
    auto it = detail.find(k);
    // The type test must come before `get_ref`, which throws when the value is not a string. For
    // {"router_id":"r1","router_a":7} only "r1" is added.
    if (it != detail.end() && it->is_string()) ops::AddUnique(ids, it->get_ref<const std::string&>());
  }
}

}  // namespace

namespace {

// What an incident answers as.
constexpr std::string_view kIncidentSchema = R"({"type":"object","description":"A topology incident: related events grouped under one root cause.","required":["id","area_id","status","severity","root_cause_type","summary","event_count","first_event_at","last_event_at","detail","created_at"],"properties":{"id":{"type":"string","format":"uuid"},"area_id":{"type":"string"},"status":{"type":"string"},"severity":{"type":"string"},"root_cause_type":{"type":"string"},"root_cause_id":{"type":"string"},"summary":{"type":"string"},"event_count":{"type":"integer"},"first_event_at":{"type":"string","format":"date-time"},"last_event_at":{"type":"string","format":"date-time"},"resolved_at":{"type":"string","format":"date-time"},"acknowledged_at":{"type":"string","format":"date-time"},"acknowledged_by":{"type":"string"},"detail":{"type":"object","additionalProperties":true,"description":"Free-form facts of the incident, keyed by its writers; `resolution_reason` is added when it is resolved with a reason."},"created_at":{"type":"string","format":"date-time"},"area_deleted":{"type":"boolean","description":"Present (true) when the incident's area no longer exists."},"events":{"type":"array","description":"The incident's events (one incident only).","items":{"$ref":"#/components/schemas/TopologyEvent"}},"display_names":{"type":"object","description":"Router IDs to display names.","additionalProperties":{"type":"string"}}},"additionalProperties":false})";

}  // namespace

// The page schema is joined from text around the shared incident schema: the first literal ends at
// "items":, and the brace that opens the second one closes the "incidents" property. The four
// required names must stay the same as the keys ListIncidents writes.
const Endpoint OperationsHandler::kListIncidents = {
    .holds = httpd::kStoreRead,
.summary = "The incidents (correlated alerts), newest first",
    .params = Params({{{.name = "area_id", .type = ParamType::kUUID, .description = "Only this area's incidents."},
                       {.name = "status", .description = "Only incidents in this state."}},
                      ops::WindowPageParams(false)}),
    .answers = {{.status = 200, .description = "One page of incidents.",
                 .schema = httpd::Object(std::string(R"("incidents":{"type":"array","items":)") +
                                             std::string(kIncidentSchema) +
                                             R"(},"total":{"type":"integer"},"limit":{"type":"integer"},"offset":{"type":"integer"})",
                                         {"incidents", "total", "limit", "offset"})}},
    .errors = {400, 500},
};

// Reads one page from the store, then goes over its records twice: first to gather router IDs,
// then, after a single name lookup for the whole page, to put the names in and serialise. Looking
// names up inside the loop would cost one lookup per incident.
void OperationsHandler::ListIncidents(Request& req, Response& res) {
  const Input in(req, kListIncidents);
  const ops::Paging page = ops::ReadPaging(in);
  store::IncidentFilter f;
  f.AreaID = ops::Query(in, "area_id");
  f.Status = ops::Query(in, "status");
  f.From = ops::QueryTime(in, "from");
  f.To = ops::QueryTime(in, "to");
  // The same paging values limit the query and are echoed in the answer, so the client sees the
  // limit and offset that were in force.
  f.Limit = page.limit;
  f.Offset = page.offset;
  auto got = stores_.incidents.ListIncidents(req.ctx, f);
  if (!got) return writeInternalError(res, got.error(), "list incidents");

  std::vector<std::string> ids;
  for (const auto& inc : got->Records) {
    ops::AddUnique(ids, inc.RootCauseID);
    if (inc.Detail->is_object()) {
      auto it = inc.Detail->find("affected_routers");
      if (it != inc.Detail->end() && it->is_array()) {
        for (const auto& r : *it)
          if (r.is_string()) ops::AddUnique(ids, r.get_ref<const std::string&>());
      }
    }
  }
  std::map<std::string, std::string> names;
  // Without IDs the lookup is skipped and `names` stays empty, which the loop below takes as no
  // name known for any incident.
  if (!ids.empty()) names = ops::LookupDisplayNames(req.ctx, stores_.topology, ids, displayNameMode(req.ctx));

  // Made as an array at once, so a page without incidents answers [] and not null, as the schema
  // demands.
  json list = json::array();
  for (auto& inc : got->Records) {
    // An incident without a root cause ID gets no entry, which keeps an empty key out of
    // display_names. An ID the lookup did not return is also left without a name.
    if (auto it = names.find(inc.RootCauseID); !inc.RootCauseID.empty() && it != names.end())
      inc.DisplayNames[it->first] = it->second;
    list.push_back(IncidentJSON(inc));
  }
  json j;
  j["incidents"] = std::move(list);
  // The total comes from the store's result, not from the size of `list`, which holds this page's
  // records only.
  j["total"] = got->Total;
  j["limit"] = page.limit;
  j["offset"] = page.offset;
  writeJSON(res, 200, j);
}

const Endpoint OperationsHandler::kGetIncident = {
    .holds = httpd::kStoreRead,
.summary = "One incident with its alerts",
    .params = {PathParam("incidentID", "The incident's ID.")},
    .answers = {{.status = 200, .description = "The incident.", .schema = std::string(kIncidentSchema)}},
    .errors = {400, 404, 500},
};

// Reads the incident first and its events second, then gathers the router IDs of both for one name
// lookup. An absent incident therefore ends the request before the events are queried.
void OperationsHandler::GetIncident(Request& req, Response& res) {
  const Input in(req, kGetIncident);
  const std::string id = in.Path("incidentID");
  auto inc = stores_.incidents.GetIncident(req.ctx, id);
  if (!inc) return writeLookupError(res, inc.error(), "incident not found", "get incident");
  // The store can also report absence by a record with an empty ID and no error. Without this test
  // such a blank record would be answered as 200.
  if (inc->ID.empty()) return writeError(res, 404, "incident not found");
  auto events = stores_.incidents.ListIncidentEvents(req.ctx, id);
  if (!events) return writeInternalError(res, events.error(), "list incident events");
  // The events are moved into the record, so `events` must not be read after this; the loop below
  // goes over inc->Events instead.
  inc->Events = std::move(*events);
  inc->AreaDeleted = false;

  std::vector<std::string> ids;
  ops::AddUnique(ids, inc->RootCauseID);
  for (const auto& e : inc->Events) {
    ops::AddUnique(ids, e.RouterID);
    // An event can name devices in its detail besides its own RouterID: one with router_a "r1" and
    // router_b "r2" adds both. These keys are looked for at the top level of the detail only.
    AddDetailTexts(ids, *e.Detail, {"router_id", "router_a", "router_b"});
  }
  if (!ids.empty()) {
    auto names = ops::LookupDisplayNames(req.ctx, stores_.topology, ids, displayNameMode(req.ctx));
    // `insert` leaves a name the record already holds as it is, whereas the list handler's
    // assignment replaces it.
    inc->DisplayNames.insert(names.begin(), names.end());
  }
  writeJSON(res, 200, IncidentJSON(*inc));
}

namespace {

// The incident after a manual change: 404 when no incident has the ID (the change
// itself is then a no-op), the record as stored otherwise.
void AnswerIncident(const OperationsHandler& h, store::IncidentStore& st, Request& req, Response& res,
                    const std::string& id, std::string_view read_phrase) {
  // The record is read again after the change, so the answer carries the status and times the
  // store holds, not values worked out here. `read_phrase` tells this read apart from the write
  // that came before it when an error is reported.
  auto inc = st.GetIncident(req.ctx, id);
  if (!inc) return h.writeLookupError(res, inc.error(), "incident not found", read_phrase);
  if (inc->ID.empty()) return writeError(res, 404, "incident not found");
  writeJSON(res, 200, IncidentJSON(*inc));
}

}  // namespace

// Answers with the full incident schema although AnswerIncident fills in neither events nor
// display names; both are optional there.
const Endpoint OperationsHandler::kAcknowledgeIncident = {
    .holds = httpd::kStoreWrite,
.summary = "Acknowledge an incident",
    .params = {PathParam("incidentID", "The incident's ID.")},
    .answers = {{.status = 200, .description = "The incident.", .schema = std::string(kIncidentSchema)}},
    .errors = {400, 404, 500},
};

void OperationsHandler::AcknowledgeIncident(Request& req, Response& res) {
  const Input in(req, kAcknowledgeIncident);
  // The store call takes the user's ID, so the claims are needed before anything is written. A
  // request without them gets 401 and leaves the incident as it was.
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return writeError(res, 401, ops::kAuthRequired);
  const std::string id = in.Path("incidentID");
  if (auto st = stores_.incidents.AcknowledgeIncident(req.ctx, id, c->UserID); !st)
    return writeInternalError(res, callerInput(st.error()), "acknowledge incident");
  AnswerIncident(*this, stores_.incidents, req, res, id, "get acknowledged incident");
}

const Endpoint OperationsHandler::kResolveIncident = {
    .holds = httpd::kStoreWrite,
.summary = "Resolve an incident",
    .params = {PathParam("incidentID", "The incident's ID.")},
    .answers = {{.status = 200, .description = "The incident.", .schema = std::string(kIncidentSchema)}},
    .errors = {400, 404, 500},
};

// Takes the same two steps as acknowledging, the write and then AnswerIncident, but passes no user
// to the store and so reads no claims.
void OperationsHandler::ResolveIncident(Request& req, Response& res) {
  const Input in(req, kResolveIncident);
  const std::string id = in.Path("incidentID");
  if (auto st = stores_.incidents.ResolveIncident(req.ctx, id); !st)
    return writeInternalError(res, callerInput(st.error()), "resolve incident");
  AnswerIncident(*this, stores_.incidents, req, res, id, "get resolved incident");
}

}  // namespace lantix::api::handlers
