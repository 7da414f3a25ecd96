// Shared-risk link groups: per-network named sets of links that fail together.
#include <set>
#include <string_view>

#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/hierarchy_handler.h"
#include "internal/api/httpd/json_body.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

using admin::Got;

namespace {

// An unset `member_link_ids` differs from an empty one: on update the first keeps the members and
// the second removes them all. The strings have no such third state, so empty stands for absent
// too.
struct SRLGRequest {
  std::string network_id, name, description;
  std::optional<std::vector<std::string>> member_link_ids;
};

// False after answering 400.
bool DecodeSRLG(const json& body, Response& res, SRLGRequest& out) {
  // Pairing each key with the address of its field lets one loop decode the three texts alike.
  for (auto [key, field] : {std::pair{"network_id", &out.network_id}, std::pair{"name", &out.name},
                            std::pair{"description", &out.description}}) {
    // Only a value of the wrong kind is refused here; whether a field is required is left to the
    // handlers, since create and update differ on it.
    if (admin::GetText(body, key, *field) == Got::kBad) {
      writeError(res, 400, "invalid request body");
      return false;
    }
  }
  // An absent key and an explicit null both skip this block and leave the list unset.
  auto it = body.find("member_link_ids");
  if (it != body.end() && !it->is_null()) {
    if (!it->is_array()) {
      writeError(res, 400, "invalid request body");
      return false;
    }
    std::vector<std::string> ids;
    // The views point into the strings held by `body`, which stays unchanged while the set lives.
    std::set<std::string_view> seen;  // a link named twice is one member
    for (const auto& e : *it) {
      if (!e.is_string()) {
        writeError(res, 400, "invalid request body");
        return false;
      }
      // A text that is no UUID would only fail in the database as a 500.
      if (!admin::IsUUID(e.get<std::string>())) {
        writeError(res, 400, "member_link_ids must hold link UUIDs");
        return false;
      }
      // insert().second is true only for the first sight of a text, so [A, B, A] becomes [A, B] in
      // the order given. get_ref matters here: a view of the temporary that get returns would
      // dangle.
      if (seen.insert(e.get_ref<const std::string&>()).second) ids.push_back(e.get<std::string>());
    }
    // Assigned only after the last element passed, so a refused list never reaches `out` in part.
    // An empty array arrives as a set but empty list.
    out.member_link_ids = std::move(ids);
  }
  return true;
}

// A template because both groups and member records go through it; the unqualified to_json call
// picks the overload for the record's type.
json ToJSON(const auto& rec) {
  json j;
  to_json(j, rec);
  return j;
}

// The body of a create or update: a JSON object decoded into `in`; anything else has
// been answered.
bool ReadSRLGBody(Request& req, Response& res, SRLGRequest& in) {
  // The content type is checked before the body is read, and a refusal there has already written
  // the response.
  if (!requireJSONContentType(req, res)) return false;
  json body;
  // The fault picks both status and message, so a body that cannot be read need not answer the
  // same way as one that cannot be parsed.
  if (auto fault = httpd::ReadJSONBody(req, body); fault != httpd::BodyFault::kNone) {
    writeError(res, httpd::BodyFaultStatus(fault), httpd::BodyFaultMessage(fault, "invalid request body"));
    return false;
  }
  return DecodeSRLG(body, res, in);
}

}  // namespace

namespace {

// What a shared-risk link group answers as.
constexpr std::string_view kSRLGSchema = R"({"type":"object","properties":{"id":{"type":"string","format":"uuid"},"network_id":{"type":"string","format":"uuid"},"name":{"type":"string"},"description":{"type":"string"},"member_link_ids":{"type":"array","items":{"type":"string","format":"uuid"}}},"additionalProperties":true})";

}  // namespace

// The marker on `name` matches CreateSRLG, which checks the length itself and answers with its own
// message; a changed limit has to be changed in both places.
const Endpoint HierarchyHandler::kCreateSRLG = {
    .holds = httpd::kStoreWrite,
.summary = "Create a shared-risk link group",
    .body = R"({"type":"object","properties":{"network_id":{"type":"string","format":"uuid"},"name":{"type":"string","minLength":1,"maxLength":100,"x-lantix-checked-by-handler":true},"description":{"type":"string"},"member_link_ids":{"type":["array","null"],"maxItems":10000,"items":{"type":"string","format":"uuid"},"x-lantix-null-as-absent":true,"description":"The member links; absent or null: none."}},"required":["network_id","name"]})",
    .body_example = R"({"network_id":"8a3c5e10-6f2b-4c1d-9e7a-0b4d2f6c8e11","name":"conduit A","member_link_ids":["3f2a9c71-5d4e-4b8a-a1c6-7e0f9d2b4c53"]})",
    .answers = {{.status = 201, .description = "The group with its members.", .schema = std::string(kSRLGSchema)}},
    .errors = {400, 404, 409, 500},
};

// Checks run from cheap to costly: body, ID format, name, and only then the database lookup of the
// network. The write follows in one transaction, and the answer is read back from the store.
void HierarchyHandler::CreateSRLG(Request& req, Response& res) {
  const Input args(req, kCreateSRLG);
  SRLGRequest in;
  args.ExpectBody();
  if (!ReadSRLGBody(req, res, in)) return;
  // Tested before the UUID format so that a missing network gets a message of its own.
  if (in.network_id.empty()) return writeError(res, 400, "network_id is required");
  if (!admin::IsUUID(in.network_id)) return writeError(res, 400, "network_id must be a UUID");
  if (in.name.empty() || in.name.size() > 100)
    return writeError(res, 400, "name is required and must be 1-100 characters");
  // Looking the network up first turns an unknown one into a 404 before anything is written.
  auto net = stores_.routing_hierarchy.GetNetwork(req.ctx, in.network_id);
  if (!net) return writeLookupError(res, net.error(), "network not found", "get network");
  store::SRLG s;
  s.NetworkID = in.network_id;
  s.Name = in.name;
  s.Description = in.description;
  // The group and its members are one unit: a refused member list creates nothing.
  bool members_failed = false;
  // An error returned from the lambda comes back as `st`. `members_failed` lives outside it to
  // record which of the two writes failed, which the error alone does not tell.
  auto st = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    if (auto c = tx.CreateSRLG(req.ctx, s); !c) return c;
    // A new group has no members yet, so an absent list and an empty one both need no write.
    if (in.member_link_ids && !in.member_link_ids->empty()) {
      // s.ID is not set by this handler: CreateSRLG fills it in, so the group has to be created
      // before its members.
      if (auto m = tx.SetSRLGMembers(req.ctx, s.ID, *in.member_link_ids); !m) {
        members_failed = true;
        return m;
      }
    }
    return Ok();
  });
  if (!st) {
    // Only invalid input in the member step is the caller's mistake. The same code from creating
    // the group, or another error from the members, goes on to the internal error below.
    if (members_failed && callerInput(st.error()).Is(Code::kInvalid))
      return writeError(res, 400, "member_link_ids names a link that does not exist");
    return writeInternalError(res, st.error(), members_failed ? "set srlg members on create" : "create srlg");
  }
  // Read after the transaction has ended, so the answer shows the stored group and its members
  // rather than the request's values.
  auto out = stores_.srlg.GetSRLGWithMembers(req.ctx, s.ID);
  if (!out) return writeInternalError(res, out.error(), "get srlg after create");
  writeJSON(res, 201, ToJSON(*out));
}

const Endpoint HierarchyHandler::kListSRLGs = {
    .holds = httpd::kStoreRead,
.summary = "The shared-risk link groups",
    .params = {{.name = "network_id", .description = "Only this network's groups."}},
    .answers = {{.status = 200, .description = "The groups.", .schema = httpd::ArrayOf(kSRLGSchema)}},
    .errors = {400, 500},
};

// The network is mandatory: there is no listing across networks, and `?network_id=` with nothing
// after it is treated like a missing parameter.
void HierarchyHandler::ListSRLGs(Request& req, Response& res) {
  const Input args(req, kListSRLGs);
  auto n = args.Query("network_id");
  if (!n || n->empty()) return writeError(res, 400, "network_id query parameter is required");
  if (!admin::IsUUID(*n)) return writeError(res, 400, "network_id must be a UUID");
  auto list = stores_.srlg.ListSRLGs(req.ctx, *n);
  if (!list) return writeInternalError(res, list.error(), "list srlgs");
  // Starting from an explicit array makes a network without groups answer [] where a default json
  // value would answer null.
  json arr = json::array();
  for (const auto& s : *list) arr.push_back(ToJSON(s));
  writeJSON(res, 200, arr);
}

const Endpoint HierarchyHandler::kListSRLGsForSimulation = {
    .holds = httpd::kStoreRead,
.summary = "The shared-risk link groups a what-if can fail (srlg mutations)",
    .params = {{.name = "network_id", .description = "Only this network's groups."}},
    .answers = {{.status = 200, .description = "The groups.", .schema = httpd::ArrayOf(kSRLGSchema)}},
    .errors = {400, 500},
};

// Runs the same checks and the same store query as ListSRLGs; only the endpoint and the label of
// an internal error differ. A change to the listing has to be made in both to keep them alike.
void HierarchyHandler::ListSRLGsForSimulation(Request& req, Response& res) {
  const Input args(req, kListSRLGsForSimulation);
  auto n = args.Query("network_id");
  if (!n || n->empty()) return writeError(res, 400, "network_id query parameter is required");
  if (!admin::IsUUID(*n)) return writeError(res, 400, "network_id must be a UUID");
  auto list = stores_.srlg.ListSRLGs(req.ctx, *n);
  if (!list) return writeInternalError(res, list.error(), "list srlgs for simulation");
  json arr = json::array();
  for (const auto& s : *list) arr.push_back(ToJSON(s));
  writeJSON(res, 200, arr);
}

const Endpoint HierarchyHandler::kGetSRLG = {
    .holds = httpd::kStoreRead,
.summary = "One shared-risk link group with its members",
    .params = {PathParam("id", "The group's ID.")},
    .answers = {{.status = 200, .description = "The group.", .schema = std::string(kSRLGSchema)}},
    .errors = {400, 404, 500},
};

// The path ID goes to the store as it came, without a UUID check here; the lookup error decides
// between the 404 and other answers.
void HierarchyHandler::GetSRLG(Request& req, Response& res) {
  const Input args(req, kGetSRLG);
  auto s = stores_.srlg.GetSRLGWithMembers(req.ctx, args.Path("id"));
  if (!s) return writeLookupError(res, s.error(), "srlg not found", "get srlg");
  writeJSON(res, 200, ToJSON(*s));
}

// No property is required, so {"name":"conduit A north"} alone is a valid change. The `null` type
// on the member list goes with DecodeSRLG, which reads null as absent.
const Endpoint HierarchyHandler::kUpdateSRLG = {
    .holds = httpd::kStoreWrite,
.summary = "Change a shared-risk link group",
    .params = {PathParam("id", "The group's ID.")},
    .body = R"({"type":"object","properties":{"network_id":{"type":"string","format":"uuid","x-lantix-lenient":true,"description":"Not read: a group stays in its network."},"name":{"type":"string","maxLength":100,"x-lantix-checked-by-handler":true,"description":"Empty or absent: the stored name stays."},"description":{"type":"string"},"member_link_ids":{"type":["array","null"],"maxItems":10000,"items":{"type":"string","format":"uuid"},"x-lantix-null-as-absent":true,"description":"Replaces the whole member set (an empty list removes every member); absent or null: the members stay."}}})",
    .body_example = R"({"name":"conduit A north"})",
    .answers = {{.status = 200, .description = "The group as stored.", .schema = std::string(kSRLGSchema)}},
    .errors = {400, 404, 409, 500},
};

// Reads the stored group, lays the request over a copy of it and writes that copy back together
// with the members. The lookup runs before the transaction, so an unknown ID is answered without
// opening one.
void HierarchyHandler::UpdateSRLG(Request& req, Response& res) {
  const Input args(req, kUpdateSRLG);
  SRLGRequest in;
  args.ExpectBody();
  if (!ReadSRLGBody(req, res, in)) return;
  const std::string id = args.Path("id");
  auto stored = stores_.srlg.GetSRLG(req.ctx, id);
  if (!stored) return writeLookupError(res, stored.error(), "srlg not found", "get srlg for update");
  // Starting from the stored record carries over what the request does not change, above all the
  // network; a `network_id` in the body is decoded but never applied.
  store::SRLG s = *stored;
  // An empty name means no change, so a name cannot be cleared; the length limit applies only to a
  // new one.
  if (!in.name.empty()) {
    if (in.name.size() > 100) return writeError(res, 400, "name must be 1-100 characters");
    s.Name = in.name;
  }
  s.Description = in.description;
  // Fields and members change together: a refused member list changes nothing.
  bool members_failed = false;
  auto st = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    if (auto u = tx.UpdateSRLG(req.ctx, s); !u) return u;
    // Unlike on create, an empty list is passed on, because here it has an effect: a group with
    // members A and B and a request of [] ends with none. Only an unset list skips the step.
    if (in.member_link_ids) {
      if (auto m = tx.SetSRLGMembers(req.ctx, id, *in.member_link_ids); !m) {
        members_failed = true;
        return m;
      }
    }
    return Ok();
  });
  if (!st) {
    // Comes before the not-found test, so a bad link in the list is reported as the caller's input
    // and not as a missing group.
    if (members_failed && callerInput(st.error()).Is(Code::kInvalid))
      return writeError(res, 400, "member_link_ids names a link that does not exist");
    // The group was found above but can be deleted before the transaction reaches it; that also
    // answers 404 and not 500.
    if (store::IsNotFound(st.error())) return writeError(res, 404, "srlg not found");
    return writeInternalError(res, st.error(), members_failed ? "set srlg members on update" : "update srlg");
  }
  auto out = stores_.srlg.GetSRLGWithMembers(req.ctx, id);
  if (!out) return writeInternalError(res, out.error(), "get srlg after update");
  writeJSON(res, 200, ToJSON(*out));
}

const Endpoint HierarchyHandler::kDeleteSRLG = {
    .holds = httpd::kStoreWrite,
.summary = "Delete a shared-risk link group",
    .params = {PathParam("id", "The group's ID.")},
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {400, 404, 500},
};

// No lookup comes first: the delete itself reports an unknown group, which leaves no gap between a
// check and the removal.
void HierarchyHandler::DeleteSRLG(Request& req, Response& res) {
  const Input args(req, kDeleteSRLG);
  if (auto st = stores_.srlg.DeleteSRLG(req.ctx, args.Path("id")); !st) {
    if (store::IsNotFound(st.error())) return writeError(res, 404, "srlg not found");
    return writeInternalError(res, callerInput(st.error()), "delete srlg");
  }
  // Success sets the status alone, since a 204 response carries no body.
  res.status = 204;
}

// The answer is a list of membership records, each with its own ID, the group and the link, and
// not the bare link IDs that `member_link_ids` holds in a group.
const Endpoint HierarchyHandler::kListSRLGMembers = {
    .holds = httpd::kStoreRead,
.summary = "The member links of a shared-risk link group",
    .params = {PathParam("id", "The group's ID.")},
    .answers = {{.status = 200, .description = "The member links.",
                 .schema = httpd::ArrayOf(httpd::Object(R"("id":{"type":"string","format":"uuid"},"srlg_id":{"type":"string","format":"uuid"},"link_id":{"type":"string","format":"uuid"})",
                                                        {"id", "srlg_id", "link_id"}))}},
    .errors = {400, 404, 500},
};

void HierarchyHandler::ListSRLGMembers(Request& req, Response& res) {
  const Input args(req, kListSRLGMembers);
  auto list = stores_.srlg.ListSRLGMembers(req.ctx, args.Path("id"));
  if (!list) return writeInternalError(res, callerInput(list.error()), "list srlg members");
  json arr = json::array();
  // Here ToJSON gets member records and not groups, so a different to_json overload shapes the
  // elements.
  for (const auto& m : *list) arr.push_back(ToJSON(m));
  writeJSON(res, 200, arr);
}

}  // namespace lantix::api::handlers
