// System settings (validated, secrets masked, all keys written in one transaction or
// none), each user's own settings (a top-level merge), and the DNS refresh request.
#include <algorithm>

#include "internal/api/handlers/settings_handler.h"
#include "internal/api/handlers/settings_tables.h"
#include "internal/bus/bus.h"
#include "internal/bus/subjects.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

namespace {

// Builds the object that both system settings handlers answer with. The masks go in after the
// copy; in the reverse order a stored secret would overwrite its own mask.
json MaskedSettings(const std::map<std::string, std::string>& all) {
  json out = json::object();
  for (const auto& [k, v] : all) out[k] = v;
  // A secret reads as "***" whether it is set or not, so its absence is not shown either.
  for (const auto& k : maskedSettingKeys()) out[k] = std::string(store::kMaskedSecret);
  return out;
}

}  // namespace

const Endpoint SettingsHandler::kGetSystemSettings = {
    .holds = httpd::kStoreRead,
.summary = "The system settings (secrets masked)",
    .answers = {{.status = 200, .description = "The settings by key (secret ones read \"***\").",
                 .schema = R"({"type":"object","additionalProperties":{"type":"string"}})"}},
    .errors = {500},
};

void SettingsHandler::GetSystemSettings(Request& req, Response& res) {
  const Input in(req, kGetSystemSettings);
  auto all = stores_.settings.ListSystemSettings(req.ctx);
  if (!all) return writeInternalError(res, all.error(), "list system settings");
  writeJSON(res, 200, MaskedSettings(*all));
}

// The schema gives only the shape. Which keys exist and what they may hold is decided by
// ValidateSetting in the handler. Values are strings even for numbers and switches: "30" or "true"
// is taken, a bare 30 or true is refused.
const Endpoint SettingsHandler::kUpdateSystemSettings = {
    .holds = httpd::kStoreWrite,
.summary = "Change system settings; every key is checked before any is written",
    .body = R"({"type":"object","required":["settings"],"properties":{"settings":{"type":"object","minProperties":1,"x-lantix-checked-by-handler":true,"additionalProperties":{"type":"string","maxLength":65536}}}})",
    .body_example = R"({"settings":{"display.device_name_mode":"hostname"}})",
    .answers = {{.status = 200, .description = "The settings by key (secret ones read \"***\").",
                 .schema = R"({"type":"object","additionalProperties":{"type":"string"}})"}},
    .errors = {400, 500},
};

// The order matters: shape of the body, check of the keys, one transaction, cache expiry, audit
// entry, fresh read. A refusal in the first two steps leaves the store untouched, and the cache
// and the audit log are reached only once the transaction has succeeded.
void SettingsHandler::UpdateSystemSettings(Request& req, Response& res) {
  const Input in(req, kUpdateSystemSettings);
  json body;
  if (!decodeBody(in, res, &body)) return;
  auto it = body.find("settings");
  // An absent, null or empty `settings` object counts as not given; another type, such as a list,
  // falls through to the next check and is refused as an invalid body.
  if (it == body.end() || it->is_null() || (it->is_object() && it->empty()))
    return writeError(res, 400, "settings map is required");
  if (!it->is_object()) return writeError(res, 400, "invalid JSON body");
  std::vector<std::pair<std::string, std::string>> kv;
  for (auto& [k, v] : it->items()) {
    if (!v.is_string()) return writeError(res, 400, "invalid JSON body");
    kv.emplace_back(k, v.get<std::string>());
  }
  // Every key is checked before anything is written.
  for (const auto& [k, v] : kv) {
    if (auto st = ValidateSetting(k, v); !st) return writeError(res, 400, st.error().message());
  }
  // The writes go through `tx`, not stores_.settings, so that they belong to the transaction. The
  // first key that fails ends the loop with its error.
  auto st = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    for (const auto& [k, v] : kv) {
      if (auto s = tx.SetSystemSetting(req.ctx, k, v); !s) return s;
    }
    return Ok();
  });
  if (!st) return writeInternalError(res, callerInput(st.error()), "set system setting");
  // The display settings are cached for the graph; a change must show at once.
  for (const auto& [k, v] : kv) {
    // Runs after the transaction, since a graph request arriving before its end could fill the
    // cache with the old values again. One match is enough, as the call takes no key.
    if (k == "display.device_name_mode" || k == "display.area_coloring_preference") {
      expireDisplaySettings();
      break;
    }
  }
  // The audit entry names the keys without their values, which keeps setting contents out of the
  // log. Sorting makes it independent of the order in the request.
  std::vector<std::string> keys;
  for (const auto& [k, v] : kv) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  audit(req, "update", "system_settings", "", json{{"keys", keys}});
  auto all = stores_.settings.ListSystemSettings(req.ctx);
  // The change is already stored and audited here, so this error reports only that reading it back
  // failed.
  if (!all) return writeInternalError(res, all.error(), "list system settings after update");
  writeJSON(res, 200, MaskedSettings(*all));
}

const Endpoint SettingsHandler::kRefreshDNS = {
    .holds = httpd::kStoreWrite,
.summary = "Ask the engine to resolve the devices' DNS names again",
    .answers = {{.status = 200, .description = "Requested.", .schema = httpd::Object(R"("status":{"type":"string"})", {"status"})}},
    .errors = {500, 503},
};

// Hands the request to the message bus and doesn't wait for any name to be resolved: 200 means
// that the publish succeeded. Without a bus the answer is 503, and the audit entry is written only
// after a successful publish.
void SettingsHandler::RefreshDNS(Request& req, Response& res) {
  const Input in(req, kRefreshDNS);
  if (!messageBus()) return writeError(res, 503, "message bus not available");
  if (auto st = messageBus()->Publish(bus::kDNSRefreshSubject, "{}"); !st)
    return writeInternalError(res, st.error(), "publish DNS refresh request");
  audit(req, "refresh", "dns", "");
  writeJSON(res, 200, json{{"status", "refresh requested"}});
}

// An account's own preferences: the client keeps what it likes there; the server
// stores the object (a write merges its top-level keys) and never reads it.
constexpr std::string_view kUserSettingsAnswer =
    R"({"type":"object","required":["user_id","settings"],"properties":{"user_id":{"type":"string","format":"uuid"},"settings":{"type":"object","additionalProperties":true,"description":"The client's own preferences (theme, layout choices …): any JSON object; the server keeps it and does not read it."},"updated_at":{"type":"string","format":"date-time","description":"Absent until the account first saves settings."}},"additionalProperties":false})";

const Endpoint SettingsHandler::kGetMySettings = {
    .holds = httpd::kStoreRead,
.summary = "The signed-in account's own settings",
    .answers = {{.status = 200, .description = "The settings.", .schema = std::string(kUserSettingsAnswer)}},
    .errors = {401},
};

// The account comes from the claims in the request's context, not from a parameter, so a caller
// reads only their own settings.
void SettingsHandler::GetMySettings(Request& req, Response& res) {
  const Input in(req, kGetMySettings);
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return writeError(res, 401, "authentication required");
  auto s = stores_.settings.GetUserSettings(req.ctx, c->UserID);
  // A user without settings reads empty ones; settings that could not be read are
  // not thereby empty.
  if (!s && isOutageError(s.error())) return writeInternalError(res, s.error(), "get user settings");
  // Errors other than outages end here and are taken as an account with nothing saved: 200 with an
  // empty object and no updated_at.
  if (!s) {
    writeJSON(res, 200, json{{"user_id", c->UserID}, {"settings", json::object()}});
    return;
  }
  json j;
  to_json(j, *s);
  writeJSON(res, 200, j);
}

const Endpoint SettingsHandler::kUpdateMySettings = {
    .holds = httpd::kStoreWrite,
.summary = "Replace the signed-in account's own settings",
    .body = R"({"type":"object","required":["settings"],"properties":{"settings":{"type":"object","additionalProperties":true,"description":"Any JSON object; its top-level keys replace those stored."}}})",
    .body_example = R"({"settings":{"theme":"dark"}})",
    .answers = {{.status = 200, .description = "The settings.", .schema = std::string(kUserSettingsAnswer)}},
    .errors = {400, 401, 500},
};

void SettingsHandler::UpdateMySettings(Request& req, Response& res) {
  const Input in(req, kUpdateMySettings);
  const auth::Claims* c = auth::GetClaims(req.ctx);
  if (!c) return writeError(res, 401, "authentication required");
  json body;
  if (!decodeBody(in, res, &body)) return;
  auto it = body.find("settings");
  // Unlike the system settings, an empty object is accepted here.
  if (it == body.end() || it->is_null()) return writeError(res, 400, "settings field is required");
  if (!it->is_object()) return writeError(res, 400, "invalid JSON body");
  if (auto st = stores_.settings.UpdateUserSettings(req.ctx, c->UserID, nlohmann::json::parse(it->dump())); !st)
    return writeInternalError(res, callerInput(st.error()), "update user settings");
  auto s = stores_.settings.GetUserSettings(req.ctx, c->UserID);
  // The write has succeeded by now, so a failed read back still answers 200, with a message in
  // place of the settings.
  if (!s) {
    writeJSON(res, 200, json{{"message", "settings updated"}});
    return;
  }
  json j;
  to_json(j, *s);
  writeJSON(res, 200, j);
}

// Each row ties a route name to a handler and its Endpoint. The handler builds its Input from that
// same Endpoint, so the two must be changed together.
void SettingsHandler::Bind(httpd::Bindings& b) {
  bindEndpoints<SettingsHandler>(b, this, {
      {"GetSystemSettings", &SettingsHandler::GetSystemSettings, &kGetSystemSettings},
      {"UpdateSystemSettings", &SettingsHandler::UpdateSystemSettings, &kUpdateSystemSettings},
      {"RefreshDNS", &SettingsHandler::RefreshDNS, &kRefreshDNS},
      {"GetMySettings", &SettingsHandler::GetMySettings, &kGetMySettings},
      {"UpdateMySettings", &SettingsHandler::UpdateMySettings, &kUpdateMySettings},
      {"GlobalSearch", &SettingsHandler::GlobalSearch, &kGlobalSearch},
  });
}

}  // namespace lantix::api::handlers
