// The stored what-if scenarios: a user's named mutation lists per protocol instance or
// network, private until shared. The rights are checked here, not on the route.
#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/simulation_handler.h"
#include "internal/api/httpd/json_body.h"
#include "internal/store/scenarios.h"
#include "internal/store/store.h"
#include "internal/whatif/mutation.h"

namespace lantix::api::handlers {

using admin::Got;

namespace {

// Used for a member of the wrong type and for an undecodable mutation, and handed to
// BodyFaultMessage, so a client meets one wording wherever the shape of the body is the problem.
constexpr std::string_view kBadBody = "invalid request body";
constexpr std::string_view kNotFound = "scenario not found";
constexpr std::string_view kRoleRequired = "admin or engineer role required";
// The store returns at most this many scenarios per call.
constexpr int64_t kStorePageMax = 100;

// Returns null after having written the 401 itself, so a caller just returns on null; writing
// anything more would answer the request twice.
const auth::Claims* requireClaims(const Request& req, Response& res) {
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) writeError(res, 401, "authentication required");
  return c;
}

// The comparison is exact, so a role spelled "Admin" would not count. Reading needs no writer:
// list and get go by ownership and sharing instead.
bool writer(const auth::Claims& c) { return c.Role == "admin" || c.Role == "engineer"; }
// The two values also stand in the enumerations of the endpoint descriptions and in the 400 texts
// below; a third scope type has to be added in all of these places.
bool validScopeType(const std::string& t) { return t == "protocol_instance" || t == "network"; }

// List, create, get and update all build their answers here, so a change to the record's to_json
// shows in every one of them.
json scenarioJSON(const store::SimulationScenario& s) {
  json j;
  to_json(j, s);
  return j;
}

// A mutation list worth storing: a non-empty JSON array.
bool nonEmptyArray(const json& v) { return v.is_array() && !v.empty(); }

// What an evaluation of the list would refuse, as it would word it: an entry that is
// no mutation object (or has a member of the wrong JSON type) is an undecodable body,
// then the rules of each mutation type. "" when an evaluation would take it. The list
// is still stored as sent: only its reading is checked, so members the evaluation
// ignores stay.
std::string mutationsFault(const json& list) {
  // The decoded vector serves the check alone and is dropped on return; callers store the JSON
  // they passed in.
  std::vector<whatif::SimulationMutation> read;
  try {
    // The conversion throws on the first entry it cannot read, so one bad entry among many refuses
    // the whole list. Without the catch, a client's typing error would leave the handler as an
    // exception.
    read = list.get<std::vector<whatif::SimulationMutation>>();
  } catch (const std::exception&) {
    return std::string(kBadBody);
  }
  // The text goes to the client unchanged as the 400 message. A lone link_failure entry without
  // its link, for instance, gives "mutation 0: link_id required for link_failure".
  return whatif::validateSimMutations(read);
}

// One schema serves the single answers and, through PageOf, the rows of the list. That is why
// mutations may be null: ListSimulationScenarios drops them, while the other answers carry the
// array.
constexpr std::string_view kScenario = R"({"type":"object","properties":{
  "id":{"type":"string","format":"uuid"},"user_id":{"type":"string","format":"uuid"},"username":{"type":"string"},
  "scope_type":{"type":"string","enum":["protocol_instance","network"]},"scope_id":{"type":"string","format":"uuid"},
  "name":{"type":"string"},"description":{"type":"string"},"context_note":{"type":"string"},
  "mutations":{"type":["array","null"],"description":"null in the list, which gives mutation_count","items":{"$ref":"#/components/schemas/Mutation"}},"mutation_count":{"type":"integer"},
  "shared":{"type":"boolean"},"created_at":{"type":"string","format":"date-time"},
  "updated_at":{"type":"string","format":"date-time"}}})";
}  // namespace

// The texts for a missing or invalid parameter are repeated word for word in
// ListSimulationScenarios, which tests the values again; change both together.
const Endpoint SimulationHandler::kListSimulationScenarios = {
    .holds = httpd::kStoreRead,
    .summary = "The stored what-if scenarios of a protocol instance or network",
    .description = "The caller's own scenarios and those shared with everyone (without their mutations).",
    .params = Params({
        {
            {.name = "scope_type", .description = "What `scope_id` names.", .required = true,
             .enumeration = {"protocol_instance", "network"}, .missing = "scope_type and scope_id are required",
             .invalid = "scope_type must be 'protocol_instance' or 'network'"},
            {.name = "scope_id", .type = ParamType::kUUID, .description = "The protocol instance's or network's ID.",
             .required = true, .missing = "scope_type and scope_id are required",
             .invalid = "scope_id must be a valid UUID", .checked_by_handler = true},
        },
        {{.name = "limit", .type = ParamType::kInteger,
          .description = "Rows per page (at most 100); a value that is no number or below 1 reads as 100.",
          .default_value = "100", .minimum = 1, .maximum = 100, .lenient = true},
         {.name = "offset", .type = ParamType::kInteger, .description = "Rows to skip.", .default_value = "0",
          .minimum = 0, .lenient = true}},
    }),
    .answers = {{.status = 200, .description = "One page of scenarios.", .schema = httpd::PageOf("ScenarioPage", kScenario)}},
    .errors = {400, 500},
};

// The limits marked x-lantix-checked-by-handler are enforced by CreateSimulationScenario with
// messages of its own, so the numbers here and there must agree.
const Endpoint SimulationHandler::kCreateSimulationScenario = {
    .holds = httpd::kStoreWrite,
    .summary = "Store a what-if scenario",
    .description = "For administrators and engineers; the scenario is private until shared. The mutations are "
                   "stored as sent once an evaluation could read them: an entry that is no mutation object answers "
                   "400 \"invalid request body\", one an evaluation refuses answers 400 with the evaluation's message "
                   "(\"unknown mutation type: …\", \"mutation 0: link_id required for link_failure\" …). The IDs "
                   "a mutation names are kept as sent and checked only when the scenario is evaluated.",
    .body = httpd::Object(R"("scope_type":{"type":"string","enum":["protocol_instance","network"]},
        "scope_id":{"type":"string","format":"uuid"},"name":{"type":"string","minLength":1,"maxLength":100,"x-lantix-checked-by-handler":true},
        "description":{"type":"string","maxLength":1000,"description":"At most 1000 bytes.","x-lantix-checked-by-handler":true},"context_note":{"type":"string","maxLength":500,"description":"At most 500 bytes.","x-lantix-checked-by-handler":true},
        "mutations":{"type":"array","minItems":1,"maxItems":1000,"items":{"$ref":"#/components/schemas/Mutation"}})",
                          {"scope_type", "scope_id", "name", "mutations"}),
    .body_example = R"({"scope_type":"protocol_instance","scope_id":"8a3c5e10-6f2b-4c1d-9e7a-0b4d2f6c8e11",
        "name":"r2 down","mutations":[{"type":"node_failure","device_id":"5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21"}]})",
    .answers = {{.status = 201, .description = "The stored scenario.", .schema = std::string(kScenario)}},
    .errors = {400, 403, 409, 500},
};

// The 403 is for a scenario that exists but is another user's and not shared; an unknown ID gives
// the 404.
const Endpoint SimulationHandler::kGetSimulationScenario = {
    .holds = httpd::kStoreRead,
    .summary = "One stored what-if scenario with its mutations",
    .params = {httpd::PathParam("id", "The scenario's ID.")},
    .answers = {{.status = 200, .description = "The scenario.", .schema = std::string(kScenario)}},
    .errors = {403, 404, 500},
};

// The body has no scope members: a scenario stays with the instance or network it was created for.
// Sharing, on the other hand, is switched here and not on the create.
const Endpoint SimulationHandler::kUpdateSimulationScenario = {
    .holds = httpd::kStoreWrite,
    .summary = "Change a stored what-if scenario (its owner only)",
    .description = "New mutations are checked as on a create. A name the owner already gives another scenario "
                   "answers 409.",
    .params = {httpd::PathParam("id", "The scenario's ID.")},
    .body = httpd::Object(R"("name":{"type":"string","minLength":1,"maxLength":100,"x-lantix-checked-by-handler":true},
        "description":{"type":"string","maxLength":1000,"description":"At most 1000 bytes.","x-lantix-checked-by-handler":true},"context_note":{"type":"string","maxLength":500,"description":"At most 500 bytes.","x-lantix-checked-by-handler":true},
        "mutations":{"type":"array","minItems":1,"maxItems":1000,"items":{"$ref":"#/components/schemas/Mutation"}},
        "shared":{"type":"boolean"})"),
    .body_example = R"({"name":"r2 down, shared","shared":true})",
    .answers = {{.status = 200, .description = "The scenario as stored now.", .schema = std::string(kScenario)}},
    .errors = {400, 403, 404, 409, 500},
};

// Wider than the update, which even an administrator may not do to someone else's scenario.
const Endpoint SimulationHandler::kDeleteSimulationScenario = {
    .holds = httpd::kStoreWrite,
    .summary = "Delete a stored what-if scenario (its owner or an administrator)",
    .params = {httpd::PathParam("id", "The scenario's ID.")},
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {403, 404, 500},
};

// Checks the scope, asks the store for one page as seen by the caller, strips the mutation lists
// and answers with the total beside the rows.
void SimulationHandler::ListSimulationScenarios(Request& req, Response& res) {
  const Input in(req, kListSimulationScenarios);
  const auth::Claims* c = requireClaims(req, res);
  if (!c) return;
  const std::string type = in.Text("scope_type");
  const std::string id = in.Text("scope_id");
  // Comes before the two form checks so that an absent parameter is reported as missing and not as
  // invalid.
  if (type.empty() || id.empty()) return writeError(res, 400, "scope_type and scope_id are required");
  if (!validScopeType(type)) return writeError(res, 400, "scope_type must be 'protocol_instance' or 'network'");
  if (!admin::IsUUID(id)) return writeError(res, 400, "scope_id must be a valid UUID");
  Page p = parsePagination(in);
  // The envelope tells the page size actually used, so that paging by offset visits
  // every row.
  p.limit = std::min(p.limit, kStorePageMax);
  // Filled by position (type, ID, caller, limit, offset), so a field added in the middle of the
  // filter would shift the values after it. The caller's ID is what lets the store tell the
  // caller's own rows from other users' private ones.
  store::SimulationScenarioFilter f{type, id, c->UserID, p.limit, p.offset};
  auto rows = store_.ListSimulationScenarios(req.ctx, f);
  if (!rows) return writeInternalError(res, rows.error(), "list simulation scenarios");
  json data = json::array();
  for (auto& s : rows->first) {
    // Must happen before the conversion in the next step; a scenario can hold up to 1000
    // mutations, and a page of 100 would carry them all.
    s.Mutations.reset();
    data.push_back(scenarioJSON(s));
  }
  // The limit is the capped one: a request that came through as 500 is answered as 100, and a
  // client adding that limit to its offset goes 0, 100, 200 without a gap.
  writePaginated(res, 200, std::move(data), rows->second, p.limit, p.offset);
}

// Settles who is asking before reading the body, then checks every member before the first store
// call, so a refused request leaves nothing behind.
void SimulationHandler::CreateSimulationScenario(Request& req, Response& res) {
  const Input in(req, kCreateSimulationScenario);
  in.ExpectBody();
  const auth::Claims* c = requireClaims(req, res);
  if (!c) return;
  if (!writer(*c)) return writeError(res, 403, kRoleRequired);
  json body;
  // The fault picks both status and message, since a body can fail in more ways than bad syntax.
  if (auto f = httpd::ReadJSONBody(req, body); f != httpd::BodyFault::kNone)
    return writeError(res, httpd::BodyFaultStatus(f), httpd::BodyFaultMessage(f, kBadBody));
  std::string scope_type, scope_id, name, description, note;
  // An absent key leaves its string empty and is judged by the checks below; a value of the wrong
  // type, such as a number for name, ends the request here.
  for (auto [key, field] : {std::pair{"scope_type", &scope_type}, std::pair{"scope_id", &scope_id},
                            std::pair{"name", &name}, std::pair{"description", &description},
                            std::pair{"context_note", &note}}) {
    if (admin::GetText(body, key, *field) == Got::kBad) return writeError(res, 400, kBadBody);
  }
  if (name.empty() || name.size() > 100) return writeError(res, 400, "name is required (1-100 characters)");
  // size() counts bytes: 500 letters of two bytes each in UTF-8 already fill the 1000.
  if (description.size() > 1000) return writeError(res, 400, "description must be at most 1000 characters");
  if (!validScopeType(scope_type)) return writeError(res, 400, "scope_type must be 'protocol_instance' or 'network'");
  if (scope_id.empty()) return writeError(res, 400, "scope_id is required");
  if (!admin::IsUUID(scope_id)) return writeError(res, 400, "scope_id must be a valid UUID");
  // The iterator points into body and is used again for the dump and the count, so body must not
  // be changed from here on.
  auto m = body.find("mutations");
  // An absent key, null, an object and [] all get the same answer.
  if (m == body.end() || !nonEmptyArray(*m))
    return writeError(res, 400, "mutations array is required and must not be empty");
  if (auto msg = mutationsFault(*m); !msg.empty()) return writeError(res, 400, msg);
  // The same bound as an update: a note that could never be edited again is refused.
  if (note.size() > 500) return writeError(res, 400, "context_note must be at most 500 characters");
  // Shared is not set from the request, even if the body has such a member, so a new scenario
  // starts out private.
  store::SimulationScenario s;
  s.UserID = c->UserID;
  s.ScopeType = scope_type;
  s.ScopeID = scope_id;
  s.Name = name;
  s.Description = description;
  // An empty note leaves the optional unset, so "" and an absent key store the same thing.
  if (!note.empty()) s.ContextNote = note;
  s.Mutations = m->dump();
  // The endpoint's 409 has no branch here; a name already taken shows up as a store error and is
  // answered through callerInput.
  if (auto st = store_.CreateSimulationScenario(req.ctx, s); !st)
    return writeInternalError(res, callerInput(st.error()), "create simulation scenario");
  // Both are set after the insert and only complete the answer: the name comes from the claims,
  // the count from the list, so three mutations answer mutation_count 3 without a second read.
  s.Username = c->Username;
  s.MutationCount = static_cast<int64_t>(m->size());
  writeJSON(res, 201, scenarioJSON(s));
}

void SimulationHandler::GetSimulationScenario(Request& req, Response& res) {
  const Input in(req, kGetSimulationScenario);
  const auth::Claims* c = requireClaims(req, res);
  if (!c) return;
  auto s = store_.GetSimulationScenario(req.ctx, in.Path("id"));
  // An ID that names nothing is the client's 404; the next check leaves the remaining store errors
  // as a 500.
  if (!s && store::NamesNothing(s.error())) return writeError(res, 404, kNotFound);
  if (!s) return writeInternalError(res, s.error(), "get simulation scenario");
  // Any one of three lets the caller in: owning the scenario, its being shared, or the admin role.
  // An engineer asking for a colleague's private scenario meets none of them.
  if (s->UserID != c->UserID && !s->Shared && c->Role != "admin") return writeError(res, 403, "access denied");
  writeJSON(res, 200, scenarioJSON(*s));
}

// Loads the stored scenario, lays the sent members over a copy, writes the copy and answers with a
// fresh read. Role and ownership are settled before the body is read.
void SimulationHandler::UpdateSimulationScenario(Request& req, Response& res) {
  const Input in(req, kUpdateSimulationScenario);
  in.ExpectBody();
  const auth::Claims* c = requireClaims(req, res);
  if (!c) return;
  if (!writer(*c)) return writeError(res, 403, kRoleRequired);
  const std::string id = in.Path("id");
  auto s = store_.GetSimulationScenario(req.ctx, id);
  if (!s && store::NamesNothing(s.error())) return writeError(res, 404, kNotFound);
  if (!s) return writeInternalError(res, s.error(), "get simulation scenario for update");
  // The admin role does not help here, and an owner who is no longer admin or engineer was already
  // stopped by the role check above.
  if (s->UserID != c->UserID) return writeError(res, 403, "only the scenario owner can update");
  json body;
  if (auto f = httpd::ReadJSONBody(req, body); f != httpd::BodyFault::kNone)
    return writeError(res, httpd::BodyFaultStatus(f), httpd::BodyFaultMessage(f, kBadBody));
  std::string name, description, note;
  // The three results are kept because the update must tell a key that was sent from one that was
  // not, which the strings alone cannot show.
  const Got name_got = admin::GetText(body, "name", name);
  const Got desc_got = admin::GetText(body, "description", description);
  const Got note_got = admin::GetText(body, "context_note", note);
  if (name_got == Got::kBad || desc_got == Got::kBad || note_got == Got::kBad) return writeError(res, 400, kBadBody);
  auto shared = body.find("shared");
  // A null counts as not sent and leaves the sharing as it is; a text such as "true" is refused
  // and not converted.
  if (shared != body.end() && !shared->is_boolean() && !shared->is_null()) return writeError(res, 400, kBadBody);
  store::SimulationScenario u = *s;
  u.ContextNote.reset();  // absent: the stored note stays
  if (name_got == Got::kValue) {
    // Only a name that was sent gets here, so "" is an attempt to clear it and is refused; leaving
    // the key out keeps the old name.
    if (name.empty() || name.size() > 100) return writeError(res, 400, "name must be 1-100 characters");
    u.Name = name;
  }
  if (desc_got == Got::kValue) {
    // There is no lower bound, so sending "" empties the description.
    if (description.size() > 1000) return writeError(res, 400, "description must be at most 1000 characters");
    u.Description = description;
  }
  if (note_got == Got::kValue) {
    if (note.size() > 500) return writeError(res, 400, "context_note must be at most 500 characters");
    // A sent "" makes an optional that holds an empty text, which the store can tell from the
    // unset one that means keep.
    u.ContextNote = note;
  }
  // Unlike shared, a null is not taken as absent here: it fails the array test and answers 400.
  if (auto m = body.find("mutations"); m != body.end()) {
    if (!nonEmptyArray(*m)) return writeError(res, 400, "mutations must be a non-empty array");
    if (auto msg = mutationsFault(*m); !msg.empty()) return writeError(res, 400, msg);
    u.Mutations = m->dump();
  }
  if (shared != body.end() && shared->is_boolean()) u.Shared = shared->get<bool>();
  // The one write of this method, placed after the last check, so a 400 for any member leaves all
  // the others unchanged too.
  if (auto st = store_.UpdateSimulationScenario(req.ctx, u); !st)
    return writeInternalError(res, callerInput(st.error()), "update simulation scenario");
  // The copy cannot serve as the answer: its note was reset above when none was sent, so a kept
  // note would look deleted. The second read shows what is really stored.
  auto again = store_.GetSimulationScenario(req.ctx, id);
  if (!again) return writeInternalError(res, again.error(), "get updated simulation scenario");
  writeJSON(res, 200, scenarioJSON(*again));
}

// The scenario is looked up before the role is checked, so an unknown ID answers 404 to every
// signed-in caller, whatever the role.
void SimulationHandler::DeleteSimulationScenario(Request& req, Response& res) {
  const Input in(req, kDeleteSimulationScenario);
  const auth::Claims* c = requireClaims(req, res);
  if (!c) return;
  auto s = store_.GetSimulationScenario(req.ctx, in.Path("id"));
  if (!s && store::NamesNothing(s.error())) return writeError(res, 404, kNotFound);
  if (!s) return writeInternalError(res, s.error(), "get simulation scenario for delete");
  if (!writer(*c)) return writeError(res, 403, kRoleRequired);
  // An engineer may delete their own scenarios, an administrator anyone's.
  if (s->UserID != c->UserID && c->Role != "admin") return writeError(res, 403, "only the owner or an admin can delete");
  if (auto st = store_.DeleteSimulationScenario(req.ctx, s->ID); !st)
    return writeInternalError(res, callerInput(st.error()), "delete simulation scenario");
  // A 204 carries no body, so only the status is set.
  res.status = 204;
}

}  // namespace lantix::api::handlers
