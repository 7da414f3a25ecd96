// API key administration: create (the key is shown once), list, delete.
#include "internal/api/handlers/users_handler.h"
#include "internal/store/errors.h"
#include "internal/store/api_keys.h"

namespace lantix::api::handlers {

void UsersHandler::CreateAPIKey(Request& req, Response& res) {
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return writeError(res, 401, "authentication required");
  json body;
  if (!decodeBody(req, res, &body)) return;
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
  std::optional<Time> expires;
  if (auto it = body.find("expires_at"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return writeError(res, 400, "invalid JSON body");
    auto t = ParseRFC3339(it->get<std::string>());
    if (!t) return writeError(res, 400, "invalid JSON body");
    // A key that could never be used is a mistake the caller should hear about.
    if (*t <= opts_.clock())
      return writeErrorWithCode(res, 400, "VALIDATION_ERROR", "expires_at must be in the future", "expires_at");
    expires = *t;
  }
  if (name.empty()) return writeErrorWithCode(res, 400, "VALIDATION_REQUIRED", "name is required", "name");
  if (role != "admin" && role != "engineer" && role != "operator")
    return writeErrorWithCode(res, 400, "VALIDATION_ERROR", "role must be 'admin', 'engineer', or 'operator'", "role");
  auto key = auth::GenerateAPIKey();
  if (!key) return writeInternalError(res, key.error(), "generate API key");
  store::APIKey k;
  k.UserID = c->UserID;
  k.Name = name;
  k.KeyHash = key->Digest;
  k.KeyPrefix = key->Prefix;
  k.Role = role;
  k.ReadOnly = read_only;
  k.IsActive = true;
  k.ExpiresAt = expires;
  if (auto st = stores_.api_keys.CreateAPIKey(req.ctx, k); !st) return writeInternalError(res, st.error(), "create API key");
  json rec;
  to_json(rec, k);
  writeJSON(res, 201, json{{"key", key->Token}, {"api_key", rec}});
  noStore(res);
}

void UsersHandler::ListAPIKeys(Request& req, Response& res) {
  auto keys = stores_.api_keys.ListAPIKeys(req.ctx);
  if (!keys) return writeInternalError(res, keys.error(), "list API keys");
  json arr = json::array();
  for (const auto& k : *keys) {
    json one;
    to_json(one, k);
    arr.push_back(std::move(one));
  }
  writeJSON(res, 200, arr);
}

void UsersHandler::DeleteAPIKey(Request& req, Response& res) {
  if (auto st = stores_.api_keys.DeleteAPIKey(req.ctx, req.Param("keyID")); !st) {
    if (store::IsNotFound(st.error())) return writeError(res, 404, "API key not found");
    return writeInternalError(res, st.error(), "delete API key");
  }
  writeJSON(res, 200, json{{"status", "deleted"}});
}

}  // namespace lantix::api::handlers
