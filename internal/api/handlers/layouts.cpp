// Saved layouts: hand-made arrangements of a topology drawing, kept per scope and
// owner, private or shared, with a trash, each user's active choice per scope and the
// administrator's shared default of a scope.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/layouts_handler.h"
#include "internal/base/answer_list.h"
#include "internal/store/errors.h"
#include "internal/store/icon_packs.h"
#include "internal/store/layout.h"

namespace lantix::api::handlers {

using admin::Got;

namespace {

// The parameter descriptions of the list, create and active endpoints quote this sentence word for
// word, so a change here has to be made there too. requireScope also answers it for a scope_type
// that is given but is none of the known kinds.
constexpr std::string_view kScopeRequired = "scope_type and scope_id are required";
// Shared by the handlers that look a layout up by its ID, so that an unknown layout reads the same
// whichever action was asked for.
constexpr std::string_view kLayoutNotFound = "layout not found";

// Calls to_json directly on the record. LayoutText and streamLayout both start from this value and
// then put the stored document in place of the null in its "layout_data" member.
json ToJSON(const store::TopologyLayout& l) {
  json j;
  to_json(j, l);
  return j;
}

// The JSON text of a layout: its members, with its document as the text the store
// keeps, never built as a value (a drawing of a large network is megabytes of text and
// many times that as a value).
std::string LayoutText(const store::TopologyLayout& l) {
  // The compact form (indent -1) matters: the search below looks for the key and null with no
  // space between them, which an indented dump would not contain. The replace handler turns
  // invalid UTF-8 into the replacement character, where the library's default would throw in the
  // middle of an answer.
  std::string text = ToJSON(l).dump(-1, ' ', false, json::error_handler_t::replace);
  // Without a document text there is nothing to put in, and the member stays as to_json wrote it.
  if (l.LayoutDataText.empty()) return text;
  // The key is the program's own and no text member can hold it unescaped, so the one
  // place it is found is the member itself.
  constexpr std::string_view kSlot = R"("layout_data":null)";
  // Kept apart from kSlot so that the replacement starts behind the key: kSlot is 18 characters
  // and kNull 4, so the document goes in at `at` + 14 and takes the place of the last four
  // characters only.
  constexpr std::string_view kNull = "null";
  const size_t at = text.find(kSlot);
  // A record whose member is not null has no slot to fill and is answered as dumped.
  if (at == std::string::npos) return text;
  text.replace(at + kSlot.size() - kNull.size(), kNull.size(), l.LayoutDataText);
  return text;
}

// Builds the array by hand, because each element is already text and parsing it back would make
// the large value LayoutText avoids. An empty list answers "[]" and a newline. The whole answer is
// held in memory, documents included, unlike the reads of a single layout through streamLayout.
void writeLayouts(Response& res, int status, const std::vector<store::TopologyLayout>& list) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // The comma goes before each element but the first, so two layouts give [a,b] with none left
    // trailing.
    if (i > 0) out += ',';
    AppendEscapedJSON(out, LayoutText(list[i]));
  }
  out += "]\n";
  res.body = std::move(out);
}

// For answers to a create or update, where the request has already brought the document into
// memory. Reads of one layout use streamLayout instead, which does not need the whole text at
// once.
void writeLayout(Response& res, int status, const store::TopologyLayout& l) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  std::string out;
  AppendEscapedJSON(out, LayoutText(l));
  out += '\n';
  res.body = std::move(out);
}

// A layout read whole from the store's pieces: the record's members, then its
// document as the store hands it out a piece at a time, so that a reader holds a piece
// of the document, never the whole of it (its stored text may be tens of megabytes).
// The status and headers are sent before the first piece; a read that fails after them
// ends the answer incomplete (no last chunk), never as a whole one.
void streamLayout(Response& res, int status, store::LayoutStore& layouts, const Context& ctx,
                  const store::TopologyLayout& l) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  // The head record is dumped in the same compact form as in LayoutText, so that the slot can be
  // found; here the text is cut in two around the null, and the document is sent between the
  // halves.
  std::string head = ToJSON(l).dump(-1, ' ', false, json::error_handler_t::replace);
  constexpr std::string_view kSlot = R"("layout_data":null)";
  const size_t at = head.find(kSlot);
  std::string tail;
  // With {"a":1,"layout_data":null,"z":2} the slot starts at 7: the tail becomes ,"z":2} and the
  // head is cut to 21 characters, ending right behind the colon. The tail must be taken first,
  // since resize drops it from the head.
  if (at != std::string::npos) {
    tail = head.substr(at + kSlot.size());
    head.resize(at + kSlot.size() - std::string_view("null").size());
  }
  // The lambda runs after the handler has returned, so the ID, context and both halves are held by
  // value; the caller's record is a local that is gone by then. Only the store is held by
  // reference, and it must outlive the answer. `whole` is worked out from `at`, which moving the
  // head leaves untouched.
  res.stream = [&layouts, ctx, id = l.ID, head = std::move(head), tail = std::move(tail),
                whole = at == std::string::npos](httpd::BodyWriter& w) {
    std::string out;
    AppendEscapedJSON(out, head);
    // No slot was found, so the dump is already a complete object: it goes out in one write and
    // the document is not read.
    if (whole) return w.Write(out + "\n");
    if (!w.Write(out)) return false;
    // Kept outside the callback because the store's result tells about the read, while this tells
    // about the client's side. Returning false from the callback asks the store to stop, and the
    // check after the read ends the answer on either failure.
    bool written = true;
    auto st = layouts.ReadLayoutData(ctx, id, [&](std::string_view piece) {
      // One buffer serves all the pieces: clear keeps its capacity, so a later piece of similar
      // size needs no new allocation. The extra 64 bytes leave room for a few escapes.
      out.clear();
      out.reserve(piece.size() + 64);
      AppendEscapedJSON(out, piece);
      written = w.Write(out);
      return written;
    });
    // The tail may be written only after a complete document. Closing the object after a broken
    // read would make a cut drawing look finished.
    if (!st || !written) return false;
    out.clear();
    AppendEscapedJSON(out, tail);
    out += '\n';
    return w.Write(out);
  };
}

// Whether the JSON object `text` has a member `name` of its own, as the JSON reader
// reads it (nothing is built: the text is only walked).
bool HasOwnMember(std::string_view text, std::string_view name) {
  // A SAX walker that lets each value pass and only follows the nesting. Its callbacks return true
  // to go on; false ends the walk, which happens when the name is found or the text does not
  // parse.
  struct Walk : nlohmann::json_sax<json> {
    std::string_view name;
    int depth = 0;
    bool found = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth, true; }
    bool key(string_t& k) override {
      if (depth == 1 && k == name) found = true;
      return !found;
    }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } walk;
  walk.name = name;
  // The return value is left unread because it is false both for a parse error and for the early
  // stop at a match; `found` alone holds the answer.
  json::sax_parse(text, &walk, json::input_format_t::json, true);
  return walk.found;
}

// The kinds are compared exactly, case included. The same five stand in the enumeration of each
// scope_type parameter and in kLayoutSchema, so a new kind has to be added in all of these places.
bool validScopeType(std::string_view t) {
  return t == "area" || t == "protocol_instance" || t == "routing_domain" || t == "network" || t == "workspace";
}

// The request's scope: the workspace whatever its ID says, else the query's pair,
// else the area of the path when the query leaves either part out. A scope_type that
// is none of the kinds is kept, so that it is refused rather than passed over.
std::pair<std::string, std::string> scopeFromRequest(const Input& req) {
  // Worked cases under /areas/A: no query gives {area, A}; scope_type=network without scope_id
  // also gives {area, A}; scope_type=network with scope_id=N gives {network, N}. An unknown
  // scope_type=foo without an ID stays {foo, ""}, which requireScope then refuses. The result may
  // have empty parts, so a caller must check it before use.
  std::string type = req.Text("scope_type");
  std::string id = req.Text("scope_id");
  if (type == "workspace") return {type, std::string(store::WorkspaceScopeID)};
  if ((type.empty() || id.empty()) && (type.empty() || validScopeType(type))) {
    if (std::string area = req.OptionalPath("areaID"); !area.empty()) return {"area", area};
  }
  return {type, id};
}

// A usable list/create/active scope; false after answering 400.
bool requireScope(Response& res, const std::pair<std::string, std::string>& scope) {
  // An unknown kind and a missing part are answered alike. The UUID check comes after, so its
  // message is given only when both parts are there and the kind is known. The fixed workspace ID
  // passes through the same check.
  if (!validScopeType(scope.first) || scope.second.empty()) {
    writeError(res, 400, kScopeRequired);
    return false;
  }
  if (!admin::IsUUID(scope.second)) {
    writeError(res, 400, "scope_id must be a UUID");
    return false;
  }
  return true;
}

// A document whose text as the database keeps it passes what a request may carry (a
// number in exponent form is kept in full): refused before it is saved, as no read
// could answer it.
void refuseTooLarge(Response& res) {
  // Called by create and update when the store reports the document too large. The size of the
  // request does not foretell this: a number sent as the five characters 1e308 is kept as a 1 and
  // 308 zeros, so a small body with many of them can pass the limit.
  writeErrorWithCode(res, 413, "PAYLOAD_TOO_LARGE",
                     fmt::format("layout_data: the document as stored would take more than {} bytes (numbers are "
                                 "kept in full: 1e308 takes 309 digits)",
                                 store::kMaxLayoutDataText),
                     "layout_data");
}

// Null means that the 401 has already been written, so the caller must return at once and write
// nothing more.
const auth::Claims* requireClaims(const Request& req, Response& res) {
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) writeError(res, 401, "authentication required");
  return c;
}

// The one rule for who may change, trash or restore a layout, and who may see one that is private
// or trashed. SetDefaultLayout is stricter and asks for the admin role itself.
bool ownerOrAdmin(const auth::Claims& c, const store::TopologyLayout& l) {
  return c.UserID == l.OwnerID || c.Role == "admin";
}

// Reads name, description, is_public and layout_data; false after answering 400.
struct LayoutBody {
  // What readLayoutBody found in a request. `public_got` tells an is_public that was sent as false
  // from one that was not sent, which `is_public` alone cannot. `data` is a view and owns nothing,
  // so the handlers copy it into the layout before handing that to the store.
  std::string name, description;
  Got name_got = Got::kAbsent, public_got = Got::kAbsent;
  bool is_public = false;
  // The document's text as sent, when present and not null.
  std::optional<std::string_view> data;
};

// The small members come from the parsed body, the document from the raw text of the same request;
// the callers run decodeBody first. On false the answer is written and `out` may be half filled,
// so it must not be used. Whether a member is required is left to the caller, since create and
// update differ there.
bool readLayoutBody(const Request& req, Response& res, const json& body, LayoutBody& out) {
  out.name_got = admin::GetText(body, "name", out.name);
  if (out.name_got == Got::kBad) {
    admin::WriteBadType(res, "name", "string");
    return false;
  }
  if (admin::GetText(body, "description", out.description) == Got::kBad) {
    admin::WriteBadType(res, "description", "string");
    return false;
  }
  out.public_got = admin::GetBool(body, "is_public", out.is_public);
  if (out.public_got == Got::kBad) {
    admin::WriteBadType(res, "is_public", "boolean");
    return false;
  }
  // The document is taken as the text the screen walked, not as a value. Where the
  // reader found the member its text is found too; a body where it is not is refused,
  // so that no answer reports saved a document that was dropped.
  auto raw = req.ReadBody();
  auto text = raw ? httpd::MemberText(*raw, "layout_data") : std::nullopt;
  if (!text && raw && HasOwnMember(*raw, "layout_data")) {
    writeError(res, 400, "layout_data: the member's text could not be read from the body");
    return false;
  }
  // A null counts as not sent: CreateLayout then answers that layout_data is required, while
  // UpdateLayout keeps the stored drawing.
  if (text && *text != "null") {
    // The first character is enough to tell the kind of a JSON value: text starting with [ or a
    // quote is some other kind and is refused.
    if (!text->starts_with('{')) {
      admin::WriteBadType(res, "layout_data", "object");
      return false;
    }
    out.data = text;
  }
  // The limit is inclusive: a name of 255 passes, one of 256 is refused. The body schemas mark the
  // name as checked by the handler, so this is where their maxLength takes effect.
  if (admin::CharCount(out.name) > 255) {
    writeError(res, 400, "name exceeds maximum length (255 chars)");
    return false;
  }
  return true;
}


}  // namespace

namespace {

// What a saved layout answers as.
constexpr std::string_view kLayoutSchema = R"({"type":"object","description":"A saved graph layout: node positions and view settings for one scope.","required":["id","scope_type","scope_id","owner_id","name","is_public","is_default","layout_data","created_at","updated_at"],"properties":{"id":{"type":"string","format":"uuid"},"scope_type":{"type":"string","enum":["area","protocol_instance","routing_domain","network","workspace"]},"scope_id":{"type":"string"},"owner_id":{"type":"string","format":"uuid"},"owner_username":{"type":"string"},"name":{"type":"string"},"description":{"type":"string"},"is_public":{"type":"boolean"},"is_default":{"type":"boolean"},"deleted_at":{"type":"string","format":"date-time","description":"When it was moved to the trash; absent for a layout in use."},"layout_data":{"type":["object","null"],"additionalProperties":true,"description":"The client's drawing of the scope: node positions and view settings in a form of its own; the server keeps the object as sent and does not read it."},"created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}},"additionalProperties":false})";

}  // namespace

// Each endpoint constant serves twice: its handler builds an Input from it to read the request,
// and Bind registers it beside the handler. The parameter names here must stay those that
// scopeFromRequest asks for: scope_type, scope_id and areaID.
const Endpoint LayoutsHandler::kListLayouts = {
    .holds = httpd::kStoreRead,
.summary = "The layouts of a scope (and, for an instance, of the scopes above it)",
    .params = {PathParam("areaID", "The area's ID (the rows under /areas/{areaID}: the scope when the query names none)."), {.name = "scope_type", .description = "What scope_id names; workspace: the caller's workspace. Required unless the path names the area; without it 400 \"scope_type and scope_id are required\".",
         .enumeration = {"area", "protocol_instance", "routing_domain", "network", "workspace"},
         // Refused in the handler's own words: "scope_type and scope_id are required".
         .checked_by_handler = true, .required_unless_path = "areaID"},
        {.name = "scope_id", .description = "The scope's ID (a UUID). Required unless the path names the area.", .required_unless_path = "areaID"}},
    .answers = {{.status = 200, .description = "The layouts.", .schema = httpd::ArrayOf(kLayoutSchema)}},
    .errors = {400, 500},
};

void LayoutsHandler::ListLayouts(Request& req, Response& res) {
  const Input args(req, kListLayouts);
  auto scope = scopeFromRequest(args);
  if (!requireScope(res, scope)) return;
  const auth::Claims* c = auth::GetClaims(req.ctx);
  // Claims are optional here. A request without them is passed on with an empty user ID instead of
  // being answered 401, unlike in the handlers that call requireClaims.
  auto list = layouts_.ListLayoutsByScope(req.ctx, scope.first, scope.second, c ? c->UserID : "");
  if (!list) return writeInternalError(res, list.error(), "list layouts");
  writeLayouts(res, 200, *list);
}

// The schema requires only the name; a missing layout_data is refused by the handler in its own
// words. The kept-as-text mark goes with readLayoutBody, which takes the document from the raw
// body and not from the parsed value.
const Endpoint LayoutsHandler::kCreateLayout = {
    .holds = httpd::kStoreWrite,
.summary = "Save a layout for a scope",
    .params = {PathParam("areaID", "The area's ID (the rows under /areas/{areaID}: the scope when the query names none)."), {.name = "scope_type", .description = "What scope_id names; workspace: the caller's workspace. Required unless the path names the area; without it 400 \"scope_type and scope_id are required\".",
         .enumeration = {"area", "protocol_instance", "routing_domain", "network", "workspace"}, .example = "area", .required_unless_path = "areaID"},
        {.name = "scope_id", .description = "The scope's ID (a UUID). Required unless the path names the area.",
         .example = "c4e8a2b6-1d3f-4a5c-8e7b-9f0a1b2c3d4e", .required_unless_path = "areaID"}},
    .body = R"({"type":"object","properties":{"name":{"type":"string","maxLength":255,"x-lantix-checked-by-handler":true},"description":{"type":"string"},"is_public":{"type":"boolean"},"layout_data":{"type":"object","additionalProperties":true,"x-lantix-kept-as-text":true,"description":"The client's drawing of the scope: node positions and view settings in a form of its own; the server keeps the object as sent and does not read it."}},"required":["name"]})",
    .body_example = R"({"name":"lab view","layout_data":{"positions":{}}})",
    .answers = {{.status = 201, .description = "The layout.", .schema = std::string(kLayoutSchema)}},
    .errors = {400, 401, 404, 409, 500},
};

// Everything the request can get wrong is checked before the store is called: scope, then claims,
// then body. The owner is taken from the claims, never from the body, so a caller cannot save a
// layout in another user's name.
void LayoutsHandler::CreateLayout(Request& req, Response& res) {
  const Input args(req, kCreateLayout);
  auto scope = scopeFromRequest(args);
  if (!requireScope(res, scope)) return;
  const auth::Claims* c = requireClaims(req, res);
  if (!c) return;
  json body;
  if (!decodeBody(args, res, &body)) return;
  LayoutBody in;
  if (!readLayoutBody(req, res, body, in)) return;
  if (in.name.empty()) return writeError(res, 400, "name is required");
  if (!in.data) return writeError(res, 400, "layout_data is required");
  store::TopologyLayout l;
  l.ScopeType = scope.first;
  l.ScopeID = scope.second;
  l.OwnerID = c->UserID;
  l.OwnerUsername = c->Username;
  l.Name = in.name;
  l.Description = in.description;
  l.IsPublic = in.is_public;
  l.LayoutDataText = std::string(*in.data);
  // The known failures are told apart before the general one: too large gives 413, a taken name
  // 409, and an area that does not exist 404. The foreign key case is limited to area layouts, so
  // the same violation under another kind falls through to the general answer.
  if (auto st = layouts_.CreateLayout(req.ctx, l); !st) {
    if (store::IsLayoutDataTooLarge(st.error())) return refuseTooLarge(res);
    if (isDuplicateKeyError(st.error()))
      return writeError(res, 409, "a layout with this name already exists; choose another name");
    // An area layout refers to its area; an unknown one is the caller's mistake.
    if (l.ScopeType == "area" && store::IsForeignKeyViolation(st.error()))
      return writeError(res, 404, fmt::format("area {} not found", l.ScopeID));
    return writeInternalError(res, callerInput(st.error()), "create layout");
  }
  // The answer is built from the same record that was given to the store, as it stands after the
  // call, so the document is not read back.
  writeLayout(res, 201, l);
}

const Endpoint LayoutsHandler::kGetLayout = {
    // The document is answered as it is read, a piece at a time.
    .holds = {httpd::WorkKind::kStream, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "One layout",
    .params = {PathParam("areaID", "The area's ID (the rows under /areas/{areaID}: the scope when the query names none)."), PathParam("layoutID", "The layout's ID.")},
    .answers = {{.status = 200, .description = "The layout.", .schema = std::string(kLayoutSchema)}},
    .errors = {400, 403, 404, 500},
};

void LayoutsHandler::GetLayout(Request& req, Response& res) {
  const Input args(req, kGetLayout);
  // Only the head is loaded, which is enough to decide on access. That decision must come before
  // streamLayout, because once the status has been sent a 403 can no longer be answered.
  auto l = layouts_.GetLayoutHead(req.ctx, args.Path("layoutID"));
  if (!l) return writeLookupErrorAs404(res, l.error(), kLayoutNotFound, "get layout");
  // A shared layout in use is answered without claims. A private or trashed one needs its owner or
  // an admin, so moving a shared layout to the trash also hides it from the other users. A caller
  // without claims gets 403 here, not 401.
  if (!l->IsPublic || l->DeletedAt) {
    const auth::Claims* c = auth::GetClaims(req.ctx);
    if (!c || !ownerOrAdmin(*c, *l)) return writeError(res, 403, "access denied");
  }
  streamLayout(res, 200, layouts_, req.ctx, *l);
}

// The null-as-absent mark agrees with readLayoutBody, which leaves `data` unset for null. No
// member is required, since each one left out keeps its stored value.
const Endpoint LayoutsHandler::kUpdateLayout = {
    .holds = httpd::kStoreWrite,
.summary = "Change a layout (its owner)",
    .params = {PathParam("areaID", "The area's ID (the rows under /areas/{areaID}: the scope when the query names none)."), PathParam("layoutID", "The layout's ID.")},
    .body = R"({"type":"object","properties":{"name":{"type":"string","maxLength":255,"x-lantix-checked-by-handler":true},"description":{"type":"string"},"is_public":{"type":"boolean"},"layout_data":{"type":["object","null"],"additionalProperties":true,"x-lantix-kept-as-text":true,"x-lantix-null-as-absent":true,"description":"The client's drawing of the scope: node positions and view settings in a form of its own; the server keeps the object as sent and does not read it. Absent or null: the stored drawing stays."}}})",
    .body_example = R"({"is_public":true})",
    .answers = {{.status = 200, .description = "The layout.", .schema = std::string(kLayoutSchema)}},
    .errors = {400, 403, 404, 409, 500},
};

void LayoutsHandler::UpdateLayout(Request& req, Response& res) {
  const Input args(req, kUpdateLayout);
  const auth::Claims* c = requireClaims(req, res);
  if (!c) return;
  // Reads the layout whole, not just its head: the sent members are laid over this record, which
  // then goes back to the store and into the answer, so the drawing must be there when the request
  // does not bring a new one.
  auto l = layouts_.GetLayout(req.ctx, args.Path("layoutID"));
  if (!l) return writeLookupError(res, l.error(), kLayoutNotFound, "get layout for update");
  // Ownership is checked before the trash, so a stranger gets the same 403 whether or not the
  // layout is trashed.
  if (!ownerOrAdmin(*c, *l)) return writeError(res, 403, "only the layout owner or an admin can update this layout");
  if (l->DeletedAt) return writeError(res, 409, "restore this layout before editing it");
  json body;
  if (!decodeBody(args, res, &body)) return;
  LayoutBody in;
  if (!readLayoutBody(req, res, body, in)) return;
  // An empty name or description counts as not sent and the stored one stays. The flag goes by
  // `public_got` instead: {"name":"x"} leaves a shared layout shared, while {"is_public":false}
  // makes it private.
  if (!in.name.empty()) l->Name = in.name;
  if (!in.description.empty()) l->Description = in.description;
  if (in.public_got == Got::kValue) l->IsPublic = in.is_public;
  if (in.data) l->LayoutDataText = std::string(*in.data);
  if (auto st = layouts_.UpdateLayout(req.ctx, *l); !st) {
    if (store::IsLayoutDataTooLarge(st.error())) return refuseTooLarge(res);
    return writeInternalError(res, callerInput(st.error()), "update layout");
  }
  writeLayout(res, 200, *l);
}

const Endpoint LayoutsHandler::kDeleteLayout = {
    .holds = httpd::kStoreWrite,
.summary = "Move a layout to the trash",
    .params = {PathParam("areaID", "The area's ID (the rows under /areas/{areaID}: the scope when the query names none)."), PathParam("layoutID", "The layout's ID.")},
    .answers = {{.status = 204, .description = "Trashed."}},
    .errors = {400, 403, 404, 500},
};

void LayoutsHandler::DeleteLayout(Request& req, Response& res) {
  const Input args(req, kDeleteLayout);
  const auth::Claims* c = requireClaims(req, res);
  if (!c) return;
  auto l = layouts_.GetLayout(req.ctx, args.Path("layoutID"));
  if (!l) return writeLookupError(res, l.error(), kLayoutNotFound, "get layout for delete");
  if (!ownerOrAdmin(*c, *l)) return writeError(res, 403, "only the layout owner or an admin can delete this layout");
  // Trashing a layout that is already in the trash answers 204 without calling the store, so a
  // client may repeat the request.
  if (!l->DeletedAt) {
    if (auto st = layouts_.DeleteLayout(req.ctx, l->ID); !st) return writeInternalError(res, callerInput(st.error()), "delete layout");
  }
  res.status = 204;
}

// Takes no scope and no area: the list is by user, across scopes.
const Endpoint LayoutsHandler::kListDeletedLayouts = {
    .holds = httpd::kStoreRead,
.summary = "The caller's trashed layouts",
    .answers = {{.status = 200, .description = "The layouts.", .schema = httpd::ArrayOf(kLayoutSchema)}},
    .errors = {401, 500},
};

void LayoutsHandler::ListDeletedLayouts(Request& req, Response& res) {
  const Input args(req, kListDeletedLayouts);
  const auth::Claims* c = requireClaims(req, res);
  if (!c) return;
  // The store is given both the user and whether the role is admin; which rows each of them gets
  // is decided there.
  auto list = layouts_.ListDeletedLayouts(req.ctx, c->UserID, c->Role == "admin");
  if (!list) return writeInternalError(res, list.error(), "list deleted layouts");
  writeLayouts(res, 200, *list);
}

const Endpoint LayoutsHandler::kRestoreLayout = {
    .holds = httpd::kStoreWrite,
.summary = "Take a layout out of the trash (under a free name)",
    .params = {PathParam("layoutID", "The layout's ID.")},
    .answers = {{.status = 204, .description = "Restored."}},
    .errors = {400, 403, 404, 409, 500},
};

void LayoutsHandler::RestoreLayout(Request& req, Response& res) {
  const Input args(req, kRestoreLayout);
  const auth::Claims* c = requireClaims(req, res);
  if (!c) return;
  auto l = layouts_.GetLayout(req.ctx, args.Path("layoutID"));
  if (!l) return writeLookupError(res, l.error(), kLayoutNotFound, "get layout for restore");
  if (!ownerOrAdmin(*c, *l)) return writeError(res, 403, "only the layout owner or an admin can restore this layout");
  // 409 has two causes here, told apart by the message: the layout is not in the trash, or its
  // name has been taken meanwhile. In the second case the other layout has to give up the name,
  // since UpdateLayout refuses to edit one that is still trashed.
  if (!l->DeletedAt) return writeError(res, 409, "layout is not in trash");
  if (auto st = layouts_.RestoreLayout(req.ctx, l->ID); !st) {
    if (isDuplicateKeyError(st.error())) return writeError(res, 409, "a layout with this name already exists");
    return writeInternalError(res, callerInput(st.error()), "restore layout");
  }
  res.status = 204;
}

const Endpoint LayoutsHandler::kGetActiveLayout = {
    // The document is answered as it is read, a piece at a time.
    .holds = {httpd::WorkKind::kStream, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "The layout a scope shows: the caller's choice, else the default, else the latest other choice",
    .params = {PathParam("areaID", "The area's ID (the rows under /areas/{areaID}: the scope when the query names none)."), {.name = "scope_type", .description = "What scope_id names; workspace: the caller's workspace. Required unless the path names the area; without it 400 \"scope_type and scope_id are required\".",
         .enumeration = {"area", "protocol_instance", "routing_domain", "network", "workspace"},
         // Refused in the handler's own words: "scope_type and scope_id are required".
         .checked_by_handler = true, .required_unless_path = "areaID"},
        {.name = "scope_id", .description = "The scope's ID (a UUID). Required unless the path names the area.", .required_unless_path = "areaID"}},
    .answers = {{.status = 200, .description = "The layout.", .schema = std::string(kLayoutSchema)}, {.status = 204, .description = "None."}},
    .errors = {400, 500},
};

void LayoutsHandler::GetActiveLayout(Request& req, Response& res) {
  const Input args(req, kGetActiveLayout);
  auto scope = scopeFromRequest(args);
  if (!requireScope(res, scope)) return;
  const auth::Claims* c = requireClaims(req, res);
  if (!c) return;
  // The result has two levels: the outer one fails when the store does, which is an internal
  // error; the inner one is empty when the scope has no layout to show, which is a normal 204.
  // Both must be checked before `**l`.
  auto l = layouts_.GetActiveLayoutHead(req.ctx, c->UserID, scope.first, scope.second);
  if (!l) return writeInternalError(res, l.error(), "get active layout");
  if (!*l) {
    res.status = 204;
    return;
  }
  streamLayout(res, 200, layouts_, req.ctx, **l);
}

// Unlike for the list, neither scope parameter is marked as required, because the handler falls
// back to the scope the layout was saved under.
const Endpoint LayoutsHandler::kActivateLayout = {
    .holds = httpd::kStoreWrite,
.summary = "Choose the layout the caller sees for its scope",
    .params = {PathParam("areaID", "The area's ID (the rows under /areas/{areaID}: the scope when the query names none)."), PathParam("layoutID", "The layout's ID."),
               {.name = "scope_type", .description = "What scope_id names; workspace: the caller's workspace.",
                .enumeration = {"area", "protocol_instance", "routing_domain", "network", "workspace"}},
               {.name = "scope_id", .description = "The scope's ID (a UUID)."}},
    .answers = {{.status = 200, .description = "Chosen.", .schema = httpd::Ref("Message")}},
    .errors = {400, 403, 404, 500},
};

void LayoutsHandler::ActivateLayout(Request& req, Response& res) {
  const Input args(req, kActivateLayout);
  // The choice is recorded for the scope the request names (its kind is not used),
  // else for the layout's own scope.
  std::string scope_id = scopeFromRequest(args).second;
  // An empty ID is let through because the layout's own scope replaces it further down. With
  // scope_type=workspace the ID is the fixed workspace one, whatever scope_id says, and under
  // /areas/A with no query it is A.
  if (!scope_id.empty() && !admin::IsUUID(scope_id)) return writeError(res, 400, "scope_id must be a UUID");
  const auth::Claims* c = requireClaims(req, res);
  if (!c) return;
  auto l = layouts_.GetLayout(req.ctx, args.Path("layoutID"));
  if (!l) return writeLookupError(res, l.error(), kLayoutNotFound, "get layout to activate");
  if (scope_id.empty()) scope_id = l->ScopeID;
  if (l->DeletedAt) return writeError(res, 409, "restore this layout before activating it");
  // A shared layout may be chosen by any signed-in user; a private one only by its owner or an
  // admin. The choice is stored under the caller's user ID and so does not change what others have
  // chosen.
  if (!l->IsPublic && !ownerOrAdmin(*c, *l)) return writeError(res, 403, "access denied");
  if (auto st = layouts_.SetActiveLayout(req.ctx, c->UserID, scope_id, l->ID); !st)
    return writeInternalError(res, callerInput(st.error()), "activate layout");
  writeJSON(res, 200, json{{"message", "layout activated"}});
}

const Endpoint LayoutsHandler::kSetDefaultLayout = {
    .holds = httpd::kStoreWrite,
.summary = "Make a layout the default of its scope (administrators)",
    .params = {PathParam("areaID", "The area's ID (the rows under /areas/{areaID}: the scope when the query names none)."), PathParam("layoutID", "The layout's ID."),
               {.name = "scope_type", .description = "What scope_id names; workspace: the caller's workspace.",
                .enumeration = {"area", "protocol_instance", "routing_domain", "network", "workspace"}},
               {.name = "scope_id", .description = "The scope's ID (a UUID)."}},
    .answers = {{.status = 200, .description = "Set.", .schema = httpd::Ref("Message")}},
    .errors = {400, 404, 409, 500},
};

void LayoutsHandler::SetDefaultLayout(Request& req, Response& res) {
  const Input args(req, kSetDefaultLayout);
  const auth::Claims* c = requireClaims(req, res);
  if (!c) return;
  // Checked before the lookup, so a user who is not an admin gets 403 even for an ID that does not
  // exist.
  if (c->Role != "admin") return writeError(res, 403, "only an admin can set the shared default");
  auto l = layouts_.GetLayout(req.ctx, args.Path("layoutID"));
  if (!l) return writeLookupError(res, l.error(), kLayoutNotFound, "get layout for default");
  // The default is shown to users other than the owner, so a private or trashed layout is refused.
  // Both conditions share one message.
  if (l->DeletedAt || !l->IsPublic) return writeError(res, 409, "the default must be a shared layout outside the trash");
  auto scope = scopeFromRequest(args);
  // With no scope in the query or the path, the layout's own pair is used, kind and ID together.
  // The UUID check follows so that it covers either source.
  if (scope.second.empty()) scope = {l->ScopeType, l->ScopeID};
  if (!admin::IsUUID(scope.second)) return writeError(res, 400, "scope_id must be a UUID");
  // The layout itself was found above, so a not-found from this call is taken to mean that it does
  // not belong to the scope. A network layout sent under /areas/A without a query is tried as the
  // default of area A and ends here with 409.
  if (auto st = layouts_.SetScopeDefaultLayout(req.ctx, scope.first, scope.second, l->ID); !st) {
    // A layout saved under another scope cannot be that scope's default.
    if (st.error().code() == Code::kNotFound)
      return writeError(res, 409, "the layout is not a shared layout of this scope");
    return writeInternalError(res, callerInput(st.error()), "set default layout");
  }
  writeJSON(res, 200, json{{"message", "default layout set"}});
}

// Ties each route name to its handler and endpoint constant. The names are plain strings that must
// match the route table, which the compiler cannot check. The handlers are called on `this`, so
// the object has to live as long as the bindings are served. The icon pack handlers belong to the
// same class and are bound here with the layouts.
void LayoutsHandler::Bind(httpd::Bindings& b) {
  bindEndpoints<LayoutsHandler>(b, this, {
      {"ListLayouts", &LayoutsHandler::ListLayouts, &kListLayouts},
      {"CreateLayout", &LayoutsHandler::CreateLayout, &kCreateLayout},
      {"ListDeletedLayouts", &LayoutsHandler::ListDeletedLayouts, &kListDeletedLayouts},
      {"GetActiveLayout", &LayoutsHandler::GetActiveLayout, &kGetActiveLayout},
      {"GetLayout", &LayoutsHandler::GetLayout, &kGetLayout},
      {"UpdateLayout", &LayoutsHandler::UpdateLayout, &kUpdateLayout},
      {"DeleteLayout", &LayoutsHandler::DeleteLayout, &kDeleteLayout},
      {"RestoreLayout", &LayoutsHandler::RestoreLayout, &kRestoreLayout},
      {"ActivateLayout", &LayoutsHandler::ActivateLayout, &kActivateLayout},
      {"SetDefaultLayout", &LayoutsHandler::SetDefaultLayout, &kSetDefaultLayout},
      {"ListIconPacks", &LayoutsHandler::ListIconPacks, &kListIconPacks},
      {"ListIconPackIcons", &LayoutsHandler::ListIconPackIcons, &kListIconPackIcons},
      {"GetIconSVG", &LayoutsHandler::GetIconSVG, &kGetIconSVG},
      {"GetIconPNG", &LayoutsHandler::GetIconPNG, &kGetIconPNG},
      {"GetBuiltinIconPNG", &LayoutsHandler::GetBuiltinIconPNG, &kGetBuiltinIconPNG},
      {"ImportIconPack", &LayoutsHandler::ImportIconPack, &kImportIconPack},
      {"UpdateIconPackIcon", &LayoutsHandler::UpdateIconPackIcon, &kUpdateIconPackIcon},
      {"DuplicateIconPackIcon", &LayoutsHandler::DuplicateIconPackIcon, &kDuplicateIconPackIcon},
      {"DeleteIconPack", &LayoutsHandler::DeleteIconPack, &kDeleteIconPack},
  });
}

}  // namespace lantix::api::handlers
