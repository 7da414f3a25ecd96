// SCIM 2.0 provisioning of user accounts (the User resource, one filter form, soft
// deletion) behind a bearer token, and the administration of those tokens. A token
// only sees the SCIM-managed accounts of its own provider, never a local account.
#include <fmt/format.h>

#include <algorithm>

#include "internal/api/handlers/identity_handler.h"
#include "internal/api/handlers/side_writes.h"
#include "internal/api/httpd/json_body.h"
#include "internal/base/json_depth.h"
#include "internal/store/errors.h"
#include "internal/store/scim.h"
#include "internal/store/sessions.h"
#include "internal/store/users.h"

namespace lantix::api::handlers {

namespace {

// A SCIM resource's id is opaque to its clients: one of any form that names no account
// is answered 404 in SCIM's error shape, as the protocol has it, not 400.
Param SCIMUserID() {
  Param p = PathParam("id", "The account's ID.");
  // With this set, an ID of another form reaches scimScopedUser, where the failed GetUser is
  // answered 404 like any unknown account.
  p.lenient = true;
  p.lenient_reads_as = "an id that is not a UUID names no account: 404 in SCIM's error shape";
  return p;
}

// The context key under which SCIMAuth leaves the token's record and scimToken finds it. Both must
// use this constant, or the handlers see no token.
constexpr const char* kSCIMTokenKey = "lantix.scim_token";
constexpr const char* kUserSchema = "urn:ietf:params:scim:schemas:core:2.0:User";

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values other than EOF, which a plain char from UTF-8 text can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A fixed set, so the result does not hang on the locale as std::isspace does.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's text and must not outlive it. Text of white space alone
// gives an empty view.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

void writeSCIMJSON(Response& res, int status, const json& value) {
  res.status = status;
  res.headers.Set("Content-Type", "application/scim+json");
  // With the library's default handler dump() throws on text that is not valid UTF-8; `replace`
  // writes the replacement character instead, so a stored name with bad bytes still gets an
  // answer.
  res.body = value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void scimError(Response& res, int status, std::string_view message) { httpd::SCIMError(res, status, message); }

// The server could not do the work (the database unreachable, the request out of
// time): 503 in SCIM's shape, never an answer that a provisioning client takes for
// the state of its users. False for any other failure.
bool scimOutage(Response& res, const Error& err) {
  if (!isOutageError(err)) return false;
  // A timeout counts as an outage too, so only the message tells the two apart; the status is 503
  // for both.
  scimError(res, 503, isTimeoutError(err) ? kTimedOutMessage : "service unavailable: the database cannot be reached");
  return true;
}

// A failed store call: an outage as scimOutage answers it, anything else 500 with
// `failure`.
void scimStoreError(Response& res, const Error& err, std::string_view failure) {
  if (!scimOutage(res, err)) scimError(res, 500, failure);
}

std::string bearerToken(const Request& req) {
  std::string_view h = req.Header("Authorization");
  // The length is tested first, so a header of just `Bearer ` (7 characters) gives the empty
  // string. The scheme matches in any case and the rest is trimmed: `BEARER  abc ` gives `abc`.
  // SCIMAuth takes an empty result as a missing token.
  if (h.size() <= 7 || Lower(h.substr(0, 7)) != "bearer ") return "";
  return std::string(TrimView(h.substr(7)));
}

// Null when the request's context holds no token, so callers test it before use.
const store::SCIMToken* scimToken(const Request& req) { return req.ctx.ValueAs<store::SCIMToken>(kSCIMTokenKey); }

// Empty when the account is within the token's scope, else why not.
std::string scimScopeRefusal(const store::AppUser& u, const store::SCIMToken& t) {
  // A local account is refused here whatever the token, even one bound to no provider.
  if (!u.SCIMManaged) return "account is not SCIM-managed";
  // A token without a provider passes this test for any SCIM-managed account. One bound to
  // provider A refuses an account of provider B, and also an account that has no provider
  // recorded.
  if (t.ProviderID && (!u.SCIMProviderID || *u.SCIMProviderID != *t.ProviderID))
    return "account belongs to a different provider";
  return "";
}

// For lists, where an account out of scope is left out without a reason being given.
bool scimMayTouch(const store::AppUser& u, const store::SCIMToken& t) { return scimScopeRefusal(u, t).empty(); }

// A User resource as a client sends it: the members read here, in any letter case;
// any other attribute of the core User schema is accepted and not kept.
// The most characters of a display name (its column).
constexpr size_t kSCIMDisplayNameMax = 255;

// name.formatted and displayName have the same limit because scimDisplayName may store either one
// as the display name. Keep both equal to kSCIMDisplayNameMax, which the patch handler enforces by
// itself.
constexpr std::string_view kSCIMUserBody =
    R"({"type":"object","description":"A SCIM 2.0 User resource; members are matched without regard to case, and attributes other than these are accepted and not kept.","properties":{"schemas":{"type":"array","maxItems":10,"items":{"type":"string"},"x-lantix-lenient":true,"description":"Read, not checked."},"externalId":{"type":"string"},"userName":{"type":"string","maxLength":100},"name":{"type":"object","properties":{"formatted":{"type":"string","maxLength":255}},"additionalProperties":true},"displayName":{"type":"string","maxLength":255},"active":{"type":"boolean"}},"additionalProperties":true})";
// A User resource as this server writes it (scimUserFromStore).
constexpr std::string_view kSCIMUserAnswer =
    R"({"type":"object","description":"A SCIM 2.0 User resource.","required":["schemas","id","userName","active","meta"],"properties":{"schemas":{"type":"array","items":{"type":"string","enum":["urn:ietf:params:scim:schemas:core:2.0:User"]}},"id":{"type":"string","format":"uuid"},"externalId":{"type":"string","description":"The identity provider's own ID of the account, when it gave one."},"userName":{"type":"string"},"name":{"type":"object","required":["formatted"],"properties":{"formatted":{"type":"string"}},"additionalProperties":false},"displayName":{"type":"string"},"active":{"type":"boolean"},"meta":{"type":"object","required":["resourceType","location"],"properties":{"resourceType":{"type":"string","enum":["User"]},"location":{"type":"string"}},"additionalProperties":false}},"additionalProperties":false})";
std::string SCIMListAnswer() {
  // Puts the User schema into the list's `items`, so the list and the single answer describe the
  // same resource. It runs while kSCIMListUsers is being initialised; kSCIMUserAnswer is constexpr
  // and therefore ready by then.
  return std::string(
             R"({"type":"object","description":"A SCIM 2.0 list response: every account within the token's scope (or the one a userName filter names).","required":["schemas","totalResults","startIndex","itemsPerPage","Resources"],"properties":{"schemas":{"type":"array","items":{"type":"string","enum":["urn:ietf:params:scim:api:messages:2.0:ListResponse"]}},"totalResults":{"type":"integer","minimum":0},"startIndex":{"type":"integer","minimum":1},"itemsPerPage":{"type":"integer","minimum":0},"Resources":{"type":"array","items":)") +
         std::string(kSCIMUserAnswer) + R"(}},"additionalProperties":false})";
}
// A token's record; `token`, the secret, only in the answer that creates it.
constexpr std::string_view kSCIMTokenProperties =
    R"("id":{"type":"string","format":"uuid"},"provider_id":{"type":"string","format":"uuid","description":"The identity provider whose accounts the token may touch; absent: every SCIM-managed account."},"description":{"type":"string"},"token_prefix":{"type":"string","description":"The first characters of the token, to tell tokens apart."},"expires_at":{"type":"string","format":"date-time"},"revoked":{"type":"boolean"},"last_used_at":{"type":"string","format":"date-time"},"created_at":{"type":"string","format":"date-time"})";

// Optional members are left out instead of written empty, in line with `required` in
// kSCIMUserAnswer. A member added here needs a place in that schema too, which allows no others.
json scimUserFromStore(const store::AppUser& u) {
  json j;
  j["schemas"] = json::array({kUserSchema});
  if (!u.ID.empty()) j["id"] = u.ID;
  if (u.SCIMExternalID) j["externalId"] = *u.SCIMExternalID;
  j["userName"] = u.Username;
  if (!u.DisplayName.empty()) {
    // The one stored display name fills both members, so a client finds it whichever of them it
    // reads.
    j["name"] = json{{"formatted", u.DisplayName}};
    j["displayName"] = u.DisplayName;
  }
  j["active"] = u.IsActive;
  j["meta"] = json{{"resourceType", "User"}, {"location", "/api/v1/scim/v2/Users/" + u.ID}};
  return j;
}

// The User members of a request body, read without regard to the keys' case; a
// member of the wrong JSON type makes the body invalid.
struct SCIMUserBody {
  std::string userName, externalId, displayName;
  std::optional<std::string> nameFormatted;  // set when "name" is given
  // Tells a body with a `name` from one without, which an empty text cannot. On a replace,
  // `"name":{}` clears the display name, while a body with neither `name` nor `displayName` leaves
  // it alone.
  bool hasName = false;
  // Unset when the member is absent or null: a create then takes true, a replace keeps the stored
  // flag.
  std::optional<bool> active;
};

// An exact key wins over one that differs in case; among several of the latter the first in the
// body's order is taken. For `{"ACTIVE":true,"active":false}` the key `active` gives false. `obj`
// must be a JSON object, since asking an array's iterator for its key throws; callers check that
// first. The pointer refers into `obj`.
const json* Member(const json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  std::string want = Lower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (Lower(it.key()) == want) return &it.value();
  return nullptr;
}

// On false `out` may be partly filled and must not be used. A null member counts as absent, so it
// is never a type error.
bool DecodeSCIMUser(const json& body, SCIMUserBody& out) {
  auto text = [&](std::string_view key, std::string& dst) {
    const json* v = Member(body, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    dst = v->get<std::string>();
    return true;
  };
  if (!text("userName", out.userName) || !text("externalId", out.externalId) || !text("displayName", out.displayName))
    return false;
  if (const json* n = Member(body, "name"); n && !n->is_null()) {
    if (!n->is_object()) return false;
    // Set for any object, even one without `formatted`; nameFormatted is then the empty string.
    out.hasName = true;
    std::string formatted;
    if (const json* f = Member(*n, "formatted"); f && !f->is_null()) {
      if (!f->is_string()) return false;
      formatted = f->get<std::string>();
    }
    out.nameFormatted = formatted;
  }
  if (const json* a = Member(body, "active"); a && !a->is_null()) {
    if (!a->is_boolean()) return false;
    out.active = a->get<bool>();
  }
  // Only the type of `emails` is looked at; its content goes nowhere.
  if (const json* e = Member(body, "emails"); e && !e->is_null() && !e->is_array()) return false;
  return true;
}

// A displayName that is not empty wins over name.formatted. With `"displayName":""` and a
// formatted name of `Alice` the result is `Alice`.
std::string scimDisplayName(const SCIMUserBody& b) {
  if (!b.displayName.empty()) return b.displayName;
  if (b.hasName) return b.nameFormatted.value_or("");
  return "";
}

// The body as a JSON object, by the API's one body reader.
httpd::BodyFault ReadBodyJSON(const Input& in, json& out) {
  in.ExpectBody();
  return httpd::ReadJSONBody(in.request(), out);
}

// The refusal of a body that was unreadable (`fault`) or read but not a SCIM resource.
void scimBodyError(Response& res, httpd::BodyFault fault) {
  // Callers join two failures in one condition: a body that could not be read, and a readable one
  // that DecodeSCIMUser refused. In the second case `fault` is still kNone, which stands for no
  // refusal, so it is answered as a body of the wrong shape.
  if (fault == httpd::BodyFault::kNone) fault = httpd::BodyFault::kNotObject;
  scimError(res, httpd::BodyFaultStatus(fault), httpd::BodyFaultMessage(fault, "invalid JSON body"));
}

// Splits off the first word: the text up to the first white space, and the rest
// after the white space that follows it; false when there is no word or no white
// space after it.
bool cutSCIMToken(std::string_view s, std::string_view& word, std::string_view& rest) {
  size_t i = 0;
  while (i < s.size() && !IsSpace(static_cast<unsigned char>(s[i]))) ++i;
  // Leading white space makes i zero and is refused, so callers trim first. For `userName eq
  // "alice"` the word is `userName` and the rest is `eq "alice"`.
  if (i == 0 || i == s.size()) return false;
  word = s.substr(0, i);
  size_t j = i;
  while (j < s.size() && IsSpace(static_cast<unsigned char>(s[j]))) ++j;
  rest = s.substr(j);
  return true;
}

constexpr const char* kOnlyEq = "only `attribute eq \"value\"` filters are supported";

// Cuts the text twice, into attribute, operator and value. The attribute comes back in lower case
// and the value keeps its own: `userName EQ "Alice"` gives `username` and `Alice`. The caller
// decides which attributes it knows.
Result<std::pair<std::string, std::string>> parseSCIMEqFilter(std::string_view text) {
  std::string_view attr, rest, op, value_part;
  if (!cutSCIMToken(TrimView(text), attr, rest)) return Fail(Code::kInvalid, kOnlyEq);
  if (!cutSCIMToken(rest, op, value_part) || Lower(op) != "eq") return Fail(Code::kInvalid, kOnlyEq);
  std::string_view value = TrimView(value_part);
  if (value.empty()) return Fail(Code::kInvalid, kOnlyEq);
  std::string v;
  bool decoded = false;
  // Reading a quoted value as a JSON string resolves its escapes, so a `\"` inside it becomes a
  // plain quote. The size test keeps a lone quote, which is both first and last character, out of
  // this branch.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    if (auto j = ParseJSON(value); j && j->is_string()) {
      v = j->get<std::string>();
      decoded = true;
    }
  }
  // A value without quotes, or one JSON cannot read, is taken as it stands less its outer quotes:
  // `eq alice` finds the same account as `eq "alice"`.
  if (!decoded) {
    std::string_view t = value;
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    v = std::string(t);
  }
  return std::pair{Lower(attr), v};
}

}  // namespace

// Lets a request through to `next` only with a token that the store knows and that is neither
// revoked nor expired, and leaves the token's record in the context for the handlers. The closures
// hold `this`, so the handler group must outlive the routes built with them.
httpd::Middleware IdentityHandler::SCIMAuth() {
  return [this](httpd::Handler next) -> httpd::Handler {
    return [this, next](Request& req, Response& res) {
      std::string token = bearerToken(req);
      if (token.empty()) {
        scimError(res, 401, "missing bearer token");
        return;
      }
      // The lookup goes by hash because the store holds no token text. The hash must equal the
      // digest that CreateSCIMTokenAdmin stored, or no token would be found.
      auto t = stores_.scim.GetSCIMTokenByHash(req.ctx, auth::HashAPIKey(token));
      // A token that could not be looked up is not thereby invalid.
      if (!t && scimOutage(res, t.error())) {
        log_.Error("scim token lookup failed", {logging::Err(t.error())});
        return;
      }
      if (!t) {
        // A lookup that gave up (a lock, a time-out, the database down) is the
        // server's failure, not a wrong token.
        if (store::IsNotFound(t.error())) {
          scimError(res, 401, "invalid token");
        } else {
          scimError(res, 503, "authentication is unavailable, try again");
        }
        return;
      }
      if (t->Revoked) {
        scimError(res, 401, "token revoked");
        return;
      }
      // A token without ExpiresAt does not expire. The comparison is strict, so at the very
      // instant of its expiry a token still passes. The clock comes from the options, as elsewhere
      // in the handlers.
      if (t->ExpiresAt && *t->ExpiresAt < opts_.clock()) {
        scimError(res, 401, "token expired");
        return;
      }
      // The last-use stamp goes to the background writer, on its own connection: a
      // locked token row holds up that one writer, never the request or the pool.
      if (SideWrites* w = sideWrites()) (void)w->OfferSCIMTokenUse(t->ID);
      // Must come before `next`: the handlers take the token from the context and refuse the
      // request when it is not there.
      req.ctx = Context::WithValue(req.ctx, kSCIMTokenKey, *t);
      next(req, res);
    };
  };
}

// The way to one account for get, replace, patch and delete: loads it, holds it against the
// token's scope and returns the caller's own copy. When it returns nothing the answer is already
// written. An account out of scope gets the same 404 as an unknown one, and the true reason goes
// to the log only.
std::optional<store::AppUser> IdentityHandler::scimScopedUser(Response& res, const Input& in, const std::string& id) {
  const Request& req = in.request();
  auto u = stores_.users.GetUser(req.ctx, id);
  const store::SCIMToken* t = scimToken(req);
  if (!u && scimOutage(res, u.error())) return std::nullopt;
  if (!u || !t) {
    scimError(res, 404, "user not found");
    return std::nullopt;
  }
  if (std::string why = scimScopeRefusal(*u, *t); !why.empty()) {
    log_.Warn("SCIM request refused: out of token scope",
              {logging::String("user_id", id), logging::String("reason", why)});
    scimError(res, 404, "user not found");
    return std::nullopt;
  }
  return std::move(*u);
}

// Ends the access of an account that has just become inactive. Callers save the account first and
// call this only when it was active before, so an account that was already inactive gets no second
// audit entry. A revocation that fails is logged and the next step still runs, since the account's
// change is already stored.
void IdentityHandler::scimDeactivate(const Request& req, const store::AppUser& user) {
  if (auto st = stores_.users.RevokeRefreshTokensByUser(req.ctx, user.ID); !st)
    log_.Error("scim deactivate: revoke refresh tokens", {logging::Err(st.error())});
  if (auto st = stores_.sessions.RevokeUserSessions(req.ctx, user.ID); !st)
    log_.Error("scim deactivate: revoke sessions", {logging::Err(st.error())});
  userAuthChanged(user.ID);
  auditAuth(req, "scim_deprovision", user.ID, user.Username);
}

// `refuse` gives the endpoint layer scimError, so that a refusal made outside the handler has
// SCIM's shape as well.
const Endpoint IdentityHandler::kSCIMListUsers = {
    .holds = httpd::kStoreRead,
.summary = "SCIM: the accounts of the token's provider",
    .params = {{.name = "filter", .description = "An equality filter, e.g. userName eq \"alice\"."}},
    .answers = {{.status = 200, .description = "A SCIM list response.", .schema = SCIMListAnswer(), .media_type = "application/scim+json"}},
    .errors = {400, 500},
    .refuse = scimError,
};

// Without a filter every stored account is read and those within the token's scope are kept; with
// one the list holds at most one account. A filter that names an unknown account, or one out of
// scope, answers 200 with an empty list.
void IdentityHandler::SCIMListUsers(Request& req, Response& res) {
  const Input in(req, kSCIMListUsers);
  const store::SCIMToken* t = scimToken(req);
  if (!t) {
    scimError(res, 401, "missing bearer token");
    return;
  }
  json resources = json::array();
  std::string filter = in.Query("filter").value_or("");
  if (!filter.empty()) {
    auto parsed = parseSCIMEqFilter(filter);
    if (!parsed) {
      scimError(res, 400, parsed.error().message());
      return;
    }
    const auto& [attr, value] = *parsed;
    std::optional<store::AppUser> found;
    // parseSCIMEqFilter has put the attribute in lower case, so the names compared here must be
    // lower case too.
    if (attr == "username") {
      auto u = stores_.users.GetUserByUsername(req.ctx, value);
      if (!u && scimOutage(res, u.error())) return;
      if (u) {
        // The lookup by name only supplies the ID; the scope check and the answer use the record
        // that GetUser loads.
        auto full = stores_.users.GetUser(req.ctx, u->ID);
        if (!full && scimOutage(res, full.error())) return;
        if (full) found = std::move(*full);
      }
    } else if (attr == "externalid") {
      auto u = stores_.scim.GetUserByExternalID(req.ctx, value);
      if (!u && scimOutage(res, u.error())) return;
      if (u) found = std::move(*u);
    } else {
      scimError(res, 400, fmt::format("unsupported filter attribute {}", json(attr).dump()));
      return;
    }
    if (found && scimMayTouch(*found, *t)) resources.push_back(scimUserFromStore(*found));
  } else {
    auto all = stores_.users.ListUsers(req.ctx);
    if (!all) {
      scimStoreError(res, all.error(), "failed to list users");
      return;
    }
    for (const auto& u : *all)
      if (scimMayTouch(u, *t)) resources.push_back(scimUserFromStore(u));
  }
  json out;
  out["schemas"] = json::array({"urn:ietf:params:scim:api:messages:2.0:ListResponse"});
  // Both counts are read before `resources` is moved into the answer, after which it no longer
  // holds the list. They are equal because the whole list goes out as one page.
  out["totalResults"] = resources.size();
  out["startIndex"] = 1;
  out["itemsPerPage"] = resources.size();
  out["Resources"] = std::move(resources);
  writeSCIMJSON(res, 200, out);
}

const Endpoint IdentityHandler::kSCIMGetUser = {
    .holds = httpd::kStoreRead,
.summary = "SCIM: one account",
    .params = {SCIMUserID()},
    .answers = {{.status = 200, .description = "The user.", .schema = std::string(kSCIMUserAnswer), .media_type = "application/scim+json"}},
    .errors = {404, 500},
    .refuse = scimError,
};

void IdentityHandler::SCIMGetUser(Request& req, Response& res) {
  const Input in(req, kSCIMGetUser);
  auto u = scimScopedUser(res, in, in.Path("id"));
  if (!u) return;
  writeSCIMJSON(res, 200, scimUserFromStore(*u));
}

// body_members_any_case goes with Member, which finds `UserName` as well as `userName`.
const Endpoint IdentityHandler::kSCIMCreateUser = {
    .holds = httpd::kStoreWrite,
.summary = "SCIM: provision an account",
    .body = std::string(kSCIMUserBody),
    .body_example = R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"alice","active":true})",
    .body_media_type = "application/scim+json",
    .answers = {{.status = 201, .description = "The user.", .schema = std::string(kSCIMUserAnswer), .media_type = "application/scim+json"},
                {.status = 200, .description = "An account of that externalId or userName already exists: it is answered as it stands, made active again when it was not.", .schema = std::string(kSCIMUserAnswer), .media_type = "application/scim+json"}},
    .errors = {400, 409, 500},
    .refuse = scimError,
    .body_members_any_case = true,
};

// Looks for an existing account first, by externalId and then by userName. One within the token's
// scope is answered 200, made active and bound to the externalId where needed; with none found a
// new account is provisioned and answered 201. A client that repeats its create therefore gets the
// same account back, not a second one.
void IdentityHandler::SCIMCreateUser(Request& req, Response& res) {
  const Input in(req, kSCIMCreateUser);
  const store::SCIMToken* t = scimToken(req);
  if (!t) {
    scimError(res, 401, "missing bearer token");
    return;
  }
  json raw;
  SCIMUserBody body;
  // DecodeSCIMUser runs only when the read succeeded, so `raw` is an object by then. `fault` tells
  // scimBodyError which of the two steps refused.
  if (auto fault = ReadBodyJSON(in, raw); fault != httpd::BodyFault::kNone || !DecodeSCIMUser(raw, body)) {
    scimBodyError(res, fault);
    return;
  }
  if (body.userName.empty()) {
    scimError(res, 400, "userName is required");
    return;
  }
  bool active = body.active.value_or(true);
  std::optional<store::AppUser> existing;
  // The external ID goes first because it identifies the account to its provider even after a
  // change of user name; the name is tried only when this finds nothing.
  if (!body.externalId.empty()) {
    auto u = stores_.scim.GetUserByExternalID(req.ctx, body.externalId);
    if (!u && scimOutage(res, u.error())) return;
    if (u) existing = std::move(*u);
  }
  if (!existing) {
    auto u = stores_.users.GetUserByUsername(req.ctx, body.userName);
    if (!u && scimOutage(res, u.error())) return;
    if (u) {
      auto full = stores_.users.GetUser(req.ctx, u->ID);
      if (!full && scimOutage(res, full.error())) return;
      if (full) existing = std::move(*full);
    }
  }
  if (existing) {
    // The name may belong to a local account or to another provider's. Neither is taken over: the
    // client learns only that the name is in use, and the log has the reason.
    if (std::string why = scimScopeRefusal(*existing, *t); !why.empty()) {
      log_.Warn("SCIM create refused: username belongs to an account outside the token's scope",
                {logging::String("username", body.userName), logging::String("reason", why)});
      scimError(res, 409, "userName is already in use");
      return;
    }
    // An account found by name may already be bound: stored `a1` against a body with `b2` is
    // refused, while an absent or empty stored ID passes and is filled in below. The test stands
    // before the reactivation, so that a refused request changes nothing.
    if (!body.externalId.empty() && existing->SCIMExternalID && !existing->SCIMExternalID->empty() &&
        *existing->SCIMExternalID != body.externalId) {
      scimError(res, 409, "account is already bound to a different externalId");
      return;
    }
    if (!existing->IsActive) {
      existing->IsActive = true;
      if (auto st = stores_.users.UpdateUser(req.ctx, *existing); !st) {
        scimStoreError(res, st.error(), "failed to reactivate user");
        return;
      }
      auditAuth(req, "scim_reactivate", existing->ID, existing->Username,
                json{{"external_id", body.externalId}, {"role", existing->Role}});
    }
    // Binds an account that was found by name, so that the next request finds it by externalId. A
    // failure is only logged, and because the copy is updated on success alone, the answer then
    // shows no externalId.
    if (!body.externalId.empty() && (!existing->SCIMExternalID || existing->SCIMExternalID->empty())) {
      if (auto st = stores_.scim.SetUserExternalID(req.ctx, existing->ID, body.externalId); !st) {
        log_.Error("failed to set scim external id", {logging::Err(st.error())});
      } else {
        existing->SCIMExternalID = body.externalId;
      }
    }
    writeSCIMJSON(res, 200, scimUserFromStore(*existing));
    return;
  }
  store::AppUser u;
  u.Username = body.userName;
  u.DisplayName = scimDisplayName(body);
  // The role is set here and not read from the request, so a provisioning client cannot choose
  // one.
  u.Role = "operator";
  u.AuthSource = "oidc";
  u.IsActive = active;
  // The account, its external ID and its owner are written in one transaction: a
  // failure leaves no account behind that SCIM could no longer see.
  if (auto st = stores_.scim.ProvisionSCIMUser(req.ctx, u, body.externalId, t->ProviderID.value_or("")); !st) {
    // The lookups above and this insert are separate steps. When another request takes the name or
    // the external ID in between, the database's unique key reports it here, and the client gets
    // 409.
    if (isDuplicateKeyError(st.error())) {
      scimError(res, 409, "user already exists");
    } else {
      log_.Error("failed to provision scim user", {logging::Err(st.error())});
      scimStoreError(res, st.error(), "failed to create user");
    }
    return;
  }
  auditAuth(req, "scim_provision", u.ID, u.Username,
            json{{"external_id", body.externalId}, {"provider_id", t->ProviderID.value_or("")}});
  // Reads the account back so the answer shows it as stored. If that read fails the account exists
  // all the same, so the answer is still 201, built from the record at hand.
  auto created = stores_.users.GetUser(req.ctx, u.ID);
  writeSCIMJSON(res, 201, scimUserFromStore(created ? *created : u));
}

namespace {

// Saves the account; false after answering the failure.
bool SaveSCIMUser(store::UserStore& st, const Request& req, Response& res, const store::AppUser& u, const char* failure) {
  auto saved = st.UpdateUser(req.ctx, u);
  if (saved) return true;
  // This error is a refusal of the change and no server failure, so it answers 409 with the
  // store's own message where scimStoreError would say 500.
  if (store::IsError(saved.error(), store::ErrLastActiveAdmin())) {
    scimError(res, 409, store::ErrLastActiveAdmin().message());
  } else {
    scimStoreError(res, saved.error(), failure);
  }
  return false;
}

}  // namespace

// The 409 declared here comes from SaveSCIMUser, when the store refuses to make the account
// inactive.
const Endpoint IdentityHandler::kSCIMReplaceUser = {
    .holds = httpd::kStoreWrite,
.summary = "SCIM: replace an account",
    .params = {SCIMUserID()},
    .body = std::string(kSCIMUserBody),
    .body_example = R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"alice","active":false})",
    .body_media_type = "application/scim+json",
    .answers = {{.status = 200, .description = "The user.", .schema = std::string(kSCIMUserAnswer), .media_type = "application/scim+json"}},
    .errors = {400, 404, 409, 500},
    .refuse = scimError,
    .body_members_any_case = true,
};

// Applies the body's display name and active flag to the loaded copy, saves it and answers it. A
// flag that is absent or null keeps its stored value.
void IdentityHandler::SCIMReplaceUser(Request& req, Response& res) {
  const Input in(req, kSCIMReplaceUser);
  auto u = scimScopedUser(res, in, in.Path("id"));
  if (!u) return;
  json raw;
  SCIMUserBody body;
  if (auto fault = ReadBodyJSON(in, raw); fault != httpd::BodyFault::kNone || !DecodeSCIMUser(raw, body)) {
    scimBodyError(res, fault);
    return;
  }
  // Taken before the body is applied, for afterwards the copy no longer tells whether this request
  // made the account inactive.
  bool was_active = u->IsActive;
  // hasName lets an empty name through: `"name":{}` clears the stored display name, which a test
  // of the text alone could not tell from an absent member.
  if (!body.displayName.empty() || body.hasName) u->DisplayName = scimDisplayName(body);
  if (body.active) u->IsActive = *body.active;
  if (!SaveSCIMUser(stores_.users, req, res, *u, "failed to update user")) return;
  // Runs after the save, so that sessions are revoked only once the deactivation is stored.
  if (was_active && !u->IsActive) scimDeactivate(req, *u);
  writeSCIMJSON(res, 200, scimUserFromStore(*u));
}

const Endpoint IdentityHandler::kSCIMPatchUser = {
    .holds = httpd::kStoreWrite,
.summary = "SCIM: change an account with patch operations",
    .params = {SCIMUserID()},
    .body = R"({"type":"object","properties":{"schemas":{"type":"array","maxItems":10,"items":{"type":"string"},"x-lantix-lenient":true,"description":"Read, not checked."},"Operations":{"type":"array","maxItems":1000,"items":{"type":"object","properties":{"op":{"type":"string"},"path":{"type":"string"},"value":{"description":"For the path active a boolean; for displayName a string of at most 255 characters; without a path an object whose active and displayName are held alike. Attribute names, in a path or in the object, match in any case. Another value is refused with 400."}}}}}})",
    .body_example = R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[{"op":"replace","path":"active","value":false}]})",
    .body_media_type = "application/scim+json",
    .answers = {{.status = 200, .description = "The user.", .schema = std::string(kSCIMUserAnswer), .media_type = "application/scim+json"}},
    .errors = {400, 404, 500},
    .refuse = scimError,
    .body_members_any_case = true,
};

// Applies the operations in order to a copy of the account and saves it once at the end. A refusal
// at any operation, even after earlier ones were applied, therefore leaves the stored account as
// it was. For the same attribute the last operation wins.
void IdentityHandler::SCIMPatchUser(Request& req, Response& res) {
  const Input in(req, kSCIMPatchUser);
  auto u = scimScopedUser(res, in, in.Path("id"));
  if (!u) return;
  json raw;
  if (auto fault = ReadBodyJSON(in, raw); fault != httpd::BodyFault::kNone) {
    scimBodyError(res, fault);
    return;
  }
  // An absent or null list is no error: nothing changes and the account is answered as it is.
  const json* ops = Member(raw, "Operations");
  if (ops && !ops->is_null() && !ops->is_array()) {
    scimError(res, 400, "invalid JSON body");
    return;
  }
  // `changed` turns true as soon as an operation sets a kept attribute, even to the value it had;
  // it decides whether there is anything to save.
  bool was_active = u->IsActive, changed = false;
  if (ops && ops->is_array()) {
    for (const auto& op : *ops) {
      if (!op.is_object()) {
        scimError(res, 400, "invalid JSON body");
        return;
      }
      const json* o = Member(op, "op");
      const json* p = Member(op, "path");
      const json* v = Member(op, "value");
      if ((o && !o->is_null() && !o->is_string()) || (p && !p->is_null() && !p->is_string())) {
        scimError(res, 400, "invalid JSON body");
        return;
      }
      // Compared in lower case, so `Replace` is read as `replace`. A missing op gives the empty
      // string, which matches neither name below.
      std::string name = o && o->is_string() ? Lower(o->get<std::string>()) : "";
      // For attributes that hold one value, adding and replacing come to the same. An operation of
      // another name is passed over.
      if (name != "replace" && name != "add") continue;
      std::string path = p && p->is_string() ? p->get<std::string>() : "";
      if (!v) continue;
      // A value the attribute cannot hold is the caller's error, never skipped in
      // silence nor handed to the store: a boolean for active, a display name the
      // column keeps.
      auto active = [&](const json& a) {
        if (!a.is_boolean()) {
          scimError(res, 400, "active: must be a boolean");
          return false;
        }
        u->IsActive = a.get<bool>();
        // The assignment's own value, true, is the result, so one statement records the change and
        // tells the loop to go on. False means the refusal is already written and the handler must
        // return.
        return changed = true;
      };
      auto display = [&](const json& d) {
        if (!d.is_string()) {
          scimError(res, 400, "displayName: must be a string");
          return false;
        }
        // The limit counts characters, not bytes: 255 letters of two bytes each, 510 bytes in all,
        // still pass.
        if (httpd::CountCharacters(d.get_ref<const std::string&>()) > kSCIMDisplayNameMax) {
          scimError(res, 400, fmt::format("displayName: at most {} characters", kSCIMDisplayNameMax));
          return false;
        }
        u->DisplayName = d.get<std::string>();
        return changed = true;
      };
      // A path that is neither of the two names nor empty matches no branch and changes nothing.
      if (Lower(path) == "active") {
        if (!active(*v)) return;
      } else if (Lower(path) == "displayname") {
        if (!display(*v)) return;
      } else if (path.empty()) {
        // Without a path the value is an object of attributes, such as `{"active":false}`. Each
        // member goes through the same checks as the path form, and members of other names are
        // ignored.
        if (!v->is_object()) {
          scimError(res, 400, "value: must be an object when the operation names no path");
          return;
        }
        // Attribute names are case-insensitive: "Active" is the account's flag as
        // much as "active" is, and holds the same type.
        for (auto m = v->begin(); m != v->end(); ++m) {
          const std::string member = Lower(m.key());
          if (member == "active" && !active(m.value())) return;
          if (member == "displayname" && !display(m.value())) return;
        }
      }
    }
  }
  // Leaving here spares the store a write when no operation touched a kept attribute.
  if (!changed) {
    writeSCIMJSON(res, 200, scimUserFromStore(*u));
    return;
  }
  if (!SaveSCIMUser(stores_.users, req, res, *u, "failed to update user")) return;
  // Compares the first state with the last: an active account set to false and back to true within
  // one request keeps its sessions.
  if (was_active && !u->IsActive) scimDeactivate(req, *u);
  writeSCIMJSON(res, 200, scimUserFromStore(*u));
}

const Endpoint IdentityHandler::kSCIMDeleteUser = {
    .holds = httpd::kStoreWrite,
.summary = "SCIM: remove an account",
    .params = {SCIMUserID()},
    .answers = {{.status = 204, .description = "Removed."}},
    .errors = {404, 500},
    .refuse = scimError,
};

// The account is made inactive and stays in the store, so a later create with its externalId or
// userName finds it and makes it active again. For an account that is already inactive nothing is
// written and the answer is 204 too, so a delete can be repeated.
void IdentityHandler::SCIMDeleteUser(Request& req, Response& res) {
  const Input in(req, kSCIMDeleteUser);
  auto u = scimScopedUser(res, in, in.Path("id"));
  if (!u) return;
  if (u->IsActive) {
    u->IsActive = false;
    if (!SaveSCIMUser(stores_.users, req, res, *u, "failed to deactivate user")) return;
    scimDeactivate(req, *u);
  }
  res.status = 204;
}

const Endpoint IdentityHandler::kListSCIMTokensAdmin = {
    .holds = httpd::kStoreRead,
.summary = "The SCIM tokens (without their secrets)",
    .answers = {{.status = 200, .description = "The tokens, newest first.",
                 .schema = httpd::ArrayOf(httpd::Object(kSCIMTokenProperties, {"id", "token_prefix", "revoked", "created_at"}))}},
    .errors = {500},
};

void IdentityHandler::ListSCIMTokensAdmin(Request& req, Response& res) {
  const Input in(req, kListSCIMTokensAdmin);
  auto list = stores_.scim.ListSCIMTokens(req.ctx);
  if (!list) {
    writeInternalError(res, list.error(), "list scim tokens");
    return;
  }
  // Starting from an empty array makes the answer `[]`, not null, when there are no tokens.
  json out = json::array();
  for (const auto& t : *list) {
    json one;
    to_json(one, t);
    out.push_back(std::move(one));
  }
  writeJSON(res, 200, out);
}

// The extra `token` property begins with a comma because it is appended to the shared list of
// properties inside one JSON object.
const Endpoint IdentityHandler::kCreateSCIMTokenAdmin = {
    .holds = httpd::kStoreWrite,
.summary = "Create a SCIM token for an identity provider (shown once)",
    .body = R"({"type":"object","properties":{"description":{"type":"string","maxLength":255},"provider_id":{"type":["string","null"],"format":"uuid","x-lantix-null-as-absent":true,"description":"The identity provider whose SCIM-managed accounts the token may touch; absent or null: any SCIM-managed account."},"expires_at":{"type":["string","null"],"format":"date-time","x-lantix-checked-by-handler":true,"x-lantix-null-as-absent":true,"description":"Empty, absent or null: the token does not expire."}}})",
    .body_example = R"({"description":"corp idp","provider_id":"5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21"})",
    .answers = {{.status = 201, .description = "The token and its record.",
                 .schema = httpd::Object(std::string(kSCIMTokenProperties) +
                                             R"(,"token":{"type":"string","description":"The bearer token itself: shown only in this answer, never again."})",
                                         {"id", "token_prefix", "revoked", "created_at", "token"})}},
    .errors = {400, 404, 500},
};

// Makes a fresh secret and stores only its digest and prefix with the record. The full token
// exists in this answer alone and cannot be read back later; who loses it needs a new one.
void IdentityHandler::CreateSCIMTokenAdmin(Request& req, Response& res) {
  const Input in(req, kCreateSCIMTokenAdmin);
  json body;
  if (!decodeBody(in, res, &body)) return;
  std::string description, provider, expires;
  // True when provider_id was given, even as an empty string; absent and null leave it false and
  // the token without a provider.
  bool bound = false;
  // get<std::string>() throws when a member holds another JSON type; the catch below turns that
  // into a 400.
  try {
    if (auto it = body.find("description"); it != body.end() && !it->is_null()) description = it->get<std::string>();
    if (auto it = body.find("provider_id"); it != body.end() && !it->is_null()) {
      provider = it->get<std::string>();
      bound = true;
    }
    if (auto it = body.find("expires_at"); it != body.end() && !it->is_null()) expires = it->get<std::string>();
  } catch (const std::exception&) {
    writeError(res, 400, "invalid JSON body");
    return;
  }
  auto secret = auth::GenerateSCIMToken();
  if (!secret) {
    writeInternalError(res, secret.error(), "generate scim token");
    return;
  }
  store::SCIMToken t;
  // An empty text counts like null or an absent member: the token gets no expiry.
  if (!expires.empty()) {
    auto when = ParseRFC3339(expires);
    if (!when) {
      writeError(res, 400, TimeRefusal("expires_at must be an RFC3339 timestamp", expires));
      return;
    }
    t.ExpiresAt = *when;
  }
  // A provider given is an ID: an empty one is no provider, not an unbound token (that
  // is one without the member), so a client's blank field never makes a token that
  // reaches every unbound account.
  if (bound && !bodyUUIDs(res, "provider_id", std::vector<std::string>{provider})) return;
  if (bound) t.ProviderID = provider;
  t.Description = description;
  t.TokenHash = secret->Digest;
  t.TokenPrefix = secret->Prefix;
  if (auto st = stores_.scim.CreateSCIMToken(req.ctx, t); !st) {
    // A provider_id that is a proper UUID can still name no provider; callerInput makes the
    // database's refusal of that reference a 400.
    writeInternalError(res, callerInput(st.error()), "create scim token");
    return;
  }
  // The entry carries the description and the new ID, never the secret.
  audit(req, "create", "scim_token", t.ID, json{{"description", description}});
  json out;
  to_json(out, t);
  out["token"] = secret->Token;
  writeJSON(res, 201, out);
}

const Endpoint IdentityHandler::kRevokeSCIMTokenAdmin = {
    .holds = httpd::kStoreWrite,
.summary = "Revoke a SCIM token",
    .params = {PathParam("id", "The token's ID.")},
    .answers = {{.status = 204, .description = "Revoked."}},
    .errors = {400, 404, 500},
};

void IdentityHandler::RevokeSCIMTokenAdmin(Request& req, Response& res) {
  const Input in(req, kRevokeSCIMTokenAdmin);
  std::string id = in.Path("id");
  // SCIMAuth reads the token's record on each request, so the revocation holds from the next one
  // on.
  if (auto st = stores_.scim.RevokeSCIMToken(req.ctx, id); !st) {
    writeLookupErrorAs404(res, st.error(), "scim token not found", "revoke scim token");
    return;
  }
  audit(req, "delete", "scim_token", id);
  res.status = 204;
}

void IdentityHandler::Bind(httpd::Bindings& b) {
  // The table names no middleware. A SCIM user handler reached without SCIMAuth finds no token in
  // the context and refuses by itself: list and create with 401, the handlers that load one
  // account with 404.
  bindEndpoints<IdentityHandler>(b, this, {
      {"ListPublicAuthProviders", &IdentityHandler::ListPublicAuthProviders, &kListPublicAuthProviders},
      {"ListAuthProvidersAdmin", &IdentityHandler::ListAuthProvidersAdmin, &kListAuthProvidersAdmin},
      {"CreateAuthProviderAdmin", &IdentityHandler::CreateAuthProviderAdmin, &kCreateAuthProviderAdmin},
      {"GetAuthProviderAdmin", &IdentityHandler::GetAuthProviderAdmin, &kGetAuthProviderAdmin},
      {"UpdateAuthProviderAdmin", &IdentityHandler::UpdateAuthProviderAdmin, &kUpdateAuthProviderAdmin},
      {"ToggleAuthProviderAdmin", &IdentityHandler::ToggleAuthProviderAdmin, &kToggleAuthProviderAdmin},
      {"DeleteAuthProviderAdmin", &IdentityHandler::DeleteAuthProviderAdmin, &kDeleteAuthProviderAdmin},
      {"TestAuthProviderAdmin", &IdentityHandler::TestAuthProviderAdmin, &kTestAuthProviderAdmin},
      {"SCIMListUsers", &IdentityHandler::SCIMListUsers, &kSCIMListUsers},
      {"SCIMCreateUser", &IdentityHandler::SCIMCreateUser, &kSCIMCreateUser},
      {"SCIMGetUser", &IdentityHandler::SCIMGetUser, &kSCIMGetUser},
      {"SCIMReplaceUser", &IdentityHandler::SCIMReplaceUser, &kSCIMReplaceUser},
      {"SCIMPatchUser", &IdentityHandler::SCIMPatchUser, &kSCIMPatchUser},
      {"SCIMDeleteUser", &IdentityHandler::SCIMDeleteUser, &kSCIMDeleteUser},
      {"ListSCIMTokensAdmin", &IdentityHandler::ListSCIMTokensAdmin, &kListSCIMTokensAdmin},
      {"CreateSCIMTokenAdmin", &IdentityHandler::CreateSCIMTokenAdmin, &kCreateSCIMTokenAdmin},
      {"RevokeSCIMTokenAdmin", &IdentityHandler::RevokeSCIMTokenAdmin, &kRevokeSCIMTokenAdmin},
      {"OIDCStart", &IdentityHandler::OIDCStart, &kOIDCStart},
      {"OIDCCallback", &IdentityHandler::OIDCCallback, &kOIDCCallback},
      {"SAMLStart", &IdentityHandler::SAMLStart, &kSAMLStart},
      {"SAMLACS", &IdentityHandler::SAMLACS, &kSAMLACS},
      {"SAMLMetadata", &IdentityHandler::SAMLMetadata, &kSAMLMetadata},
  });
}

}  // namespace lantix::api::handlers
