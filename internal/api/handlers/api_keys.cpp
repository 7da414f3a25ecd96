// API key administration: create (the key is shown once), list, delete.
#include "internal/api/handlers/users_handler.h"
#include "internal/store/errors.h"
#include "internal/store/api_keys.h"

namespace lantix::api::handlers {

namespace {

// What an API key answers as.
constexpr std::string_view kAPIKeySchema = R"({"type":"object","description":"An API key, without its secret.","required":["id","user_id","name","key_prefix","role","read_only","is_active","created_at"],"properties":{"id":{"type":"string"},"user_id":{"type":"string"},"name":{"type":"string"},"key_prefix":{"type":"string"},"role":{"type":"string"},"read_only":{"type":"boolean"},"is_active":{"type":"boolean"},"created_at":{"type":"string","format":"date-time"},"last_used_at":{"type":"string","format":"date-time"},"expires_at":{"type":"string","format":"date-time"},"owner_username":{"type":"string"}},"additionalProperties":false})";

}  // namespace

// The 201 schema is joined from the description of "key" and kAPIKeySchema, the text the list uses
// for its items. That schema allows no additional properties, so a new field in the record has to
// be added there, once for both endpoints.
const Endpoint UsersHandler::kCreateAPIKey = {
    .holds = httpd::kStoreWrite,
.summary = "Create an API key (shown once)",
    .body = R"({"type":"object","required":["name"],"properties":{"name":{"type":"string","maxLength":255},"role":{"type":"string","enum":["admin","engineer","operator"]},"read_only":{"type":"boolean"},"expires_at":{"type":"string","format":"date-time"}}})",
    .body_example = R"({"name":"ci","role":"operator","read_only":true})",
    .answers = {{.status = 201, .description = "The key and its record.",
                 .schema = httpd::Object(R"("key":{"type":"string","description":"Send it as the X-API-Key header; it is shown only in this answer."},"api_key":)" + std::string(kAPIKeySchema), {"key", "api_key"})}},
    .errors = {400, 409, 500},
};

// Checks the whole body before it generates a key, so a refused request stores nothing. The row
// gets the digest and the prefix; the token goes into the 201 answer, and no field of k is set to
// it.
void UsersHandler::CreateAPIKey(Request& req, Response& res) {
  const Input in(req, kCreateAPIKey);
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return writeError(res, 401, "authentication required");
  json body;
  if (!decodeBody(in, res, &body)) return;
  // Reads a missing or non-string member as "", which the checks on name and role below then
  // refuse, each naming its field.
  auto text = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string name = text("name"), role = text("role");
  bool read_only = false;
  if (auto it = body.find("read_only"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return writeError(res, 400, "invalid JSON body");
    read_only = it->get<bool>();
  }
  // Stays empty when expires_at is absent or null; the key is then stored without an expiry.
  std::optional<Time> expires;
  if (auto it = body.find("expires_at"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return writeError(res, 400, "invalid JSON body");
    // The comparison with the clock below is <=, so at 12:00:00 an expiry of 12:00:00 is refused
    // and one of 12:00:01 is accepted.
    auto t = ParseRFC3339(it->get<std::string>());
    if (!t) return writeError(res, 400, TimeRefusal("invalid JSON body", it->get<std::string>()));
    // A key that could never be used is a mistake the caller should hear about.
    if (*t <= opts_.clock())
      return writeErrorWithCode(res, 400, "VALIDATION_ERROR", "expires_at must be in the future", "expires_at");
    expires = *t;
  }
  if (name.empty()) return writeErrorWithCode(res, 400, "VALIDATION_REQUIRED", "name is required", "name");
  // An absent role arrives here as "" and is refused too: there is no default role.
  if (role != "admin" && role != "engineer" && role != "operator")
    return writeErrorWithCode(res, 400, "VALIDATION_ERROR", "role must be 'admin', 'engineer', or 'operator'", "role");
  auto key = auth::GenerateAPIKey();
  if (!key) return writeInternalError(res, key.error(), "generate API key");
  store::APIKey k;
  // The owner is the signed-in caller; the body has no say in it.
  k.UserID = c->UserID;
  k.Name = name;
  k.KeyHash = key->Digest;
  k.KeyPrefix = key->Prefix;
  k.Role = role;
  k.ReadOnly = read_only;
  k.IsActive = true;
  k.ExpiresAt = expires;
  if (auto st = stores_.api_keys.CreateAPIKey(req.ctx, k); !st) return writeInternalError(res, callerInput(st.error()), "create API key");
  // id and created_at are not set above, yet the answer's schema requires them, so the record is
  // rendered after the insert, from the same k that was passed to the store.
  json rec;
  to_json(rec, k);
  writeJSON(res, 201, json{{"key", key->Token}, {"api_key", rec}});
  // The body holds the token itself, which is why this answer, unlike the list, gets noStore.
  noStore(res);
}

const Endpoint UsersHandler::kListAPIKeys = {
    .holds = httpd::kStoreRead,
.summary = "The API keys (without their secrets)",
    .answers = {{.status = 200, .description = "The keys.", .schema = httpd::ArrayOf(kAPIKeySchema)}},
    .errors = {500},
};

void UsersHandler::ListAPIKeys(Request& req, Response& res) {
  const Input in(req, kListAPIKeys);
  auto keys = stores_.api_keys.ListAPIKeys(req.ctx);
  if (!keys) return writeInternalError(res, keys.error(), "list API keys");
  // Starts as an array because a default json is null: with no keys the answer is [] and not null.
  json arr = json::array();
  for (const auto& k : *keys) {
    json one;
    to_json(one, k);
    arr.push_back(std::move(one));
  }
  writeJSON(res, 200, arr);
}

const Endpoint UsersHandler::kDeleteAPIKey = {
    .holds = httpd::kStoreWrite,
.summary = "Revoke an API key",
    .params = {PathParam("keyID", "The key's ID.")},
    .answers = {{.status = 200, .description = "Revoked.",
                 .schema = httpd::Object(R"("status":{"type":"string","enum":["deleted"]})", {"status"})}},
    .errors = {400, 404, 500},
};

void UsersHandler::DeleteAPIKey(Request& req, Response& res) {
  const Input in(req, kDeleteAPIKey);
  // No lookup comes before the delete, so its own error has to tell a missing key from a failing
  // store, and writeLookupErrorAs404 turns it into the answer.
  if (auto st = stores_.api_keys.DeleteAPIKey(req.ctx, in.Path("keyID")); !st) {
    return writeLookupErrorAs404(res, st.error(), "API key not found", "delete API key");
  }
  writeJSON(res, 200, json{{"status", "deleted"}});
}

}  // namespace lantix::api::handlers
