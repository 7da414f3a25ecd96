// Notification channels: create, list, update (a masked secret sent back unchanged
// keeps the stored one), delete, and the test send of one channel. Every channel
// leaves this API with its secrets masked.
#include <array>

#include "internal/api/handlers/operations_handler.h"
#include "internal/api/handlers/operations_support.h"
#include "internal/auth/tokens.h"
#include "internal/store/alerts.h"
#include "internal/store/common.h"
#include "internal/store/errors.h"

namespace lantix::api::handlers {

namespace {

// A new type has to be added in several places that don't check each other: this list, the message
// below, the enum lists in the schemas, and the branches of TestNotificationChannel.
constexpr std::array<std::string_view, 5> kValidChannelTypes = {"webhook", "email", "slack", "teams", "in_app"};
constexpr std::string_view kChannelTypeMessage = "channel_type must be one of webhook, email, slack, teams, in_app";
constexpr std::string_view kChannelNotFound = "channel not found";

// The comparison is exact, so "Email" is refused, and so is an empty string.
bool ValidChannelType(std::string_view t) {
  for (auto s : kValidChannelTypes)
    if (s == t) return true;
  return false;
}

// Create, list and update all build their answers here. A handler that wrote a channel's Config
// out directly would send the stored secrets to the client.
json ChannelJSON(const store::NotificationChannel& ch) {
  json j;
  to_json(j, ch);  // masks the configuration's secrets
  return j;
}

// The type is tested first because get_ref throws when the value isn't a string.
bool IsMasked(const nlohmann::json& v) { return v.is_string() && v.get_ref<const std::string&>() == store::kMaskedSecret; }

// A configuration sent back as it was listed: each masked value takes the stored
// value of its key again (a key with no stored value stays absent). The listing
// masks "password", "webhook_url", the webhook's "url" and its header values.
nlohmann::json RestoreMasked(nlohmann::json incoming, const nlohmann::json& stored) {
  // Changes the caller's copy and returns it; the stored configuration is only read. The result
  // replaces the stored one as a whole, so a key the client leaves out is gone afterwards, and
  // only a key sent with the mask gets its old value back.
  if (!incoming.is_object()) return incoming;
  // A stored configuration can be something other than an object, null for instance. There is then
  // nothing to restore from, and masked values are dropped.
  const bool have = stored.is_object();
  // These keys have to match the ones masked in the listing. A key masked there but missing here
  // would have the mask text itself saved as its value when a client sends the listing back.
  for (const char* key : {"password", "webhook_url", "url"}) {
    auto it = incoming.find(key);
    if (it == incoming.end() || !IsMasked(*it)) continue;
    auto old = have ? stored.find(key) : stored.end();
    // With a stored password "p1", a masked password becomes "p1" again, while "p2" has already
    // been passed over above and stays. With no stored password the key is erased, so the mask
    // isn't saved as if it were one.
    if (have && old != stored.end()) *it = *old;
    else incoming.erase(it);
  }
  if (auto h = incoming.find("headers"); h != incoming.end() && h->is_object()) {
    // Points into the stored object, which isn't changed during this call, so the pointer stays
    // valid; it remains null when there are no stored headers.
    const nlohmann::json* old_headers = nullptr;
    if (have) {
      if (auto oh = stored.find("headers"); oh != stored.end() && oh->is_object()) old_headers = &*oh;
    }
    // Names are collected and erased after the loop, since erasing an entry while items() is
    // walking the object would invalidate the iterator in use.
    std::vector<std::string> drop;
    for (auto& [name, value] : h->items()) {
      if (!IsMasked(value)) continue;
      // The name has to match exactly, case included: a masked "x-token" doesn't find a stored
      // "X-Token" and is dropped. The contains test is required, because operator[] on a const
      // object is undefined for a missing key.
      if (old_headers && old_headers->contains(name)) value = (*old_headers)[name];
      else drop.push_back(name);
    }
    for (const auto& name : drop) h->erase(name);
  }
  return incoming;
}

// What the store would refuse (CR, LF or NUL where a protocol line carries it): 400
// with its reason, before anything is written. False after answering.
bool CheckChannelForStore(Response& res, const store::NotificationChannel& ch) {
  // Takes the whole channel, so it can run only once name, type and configuration are all filled
  // in.
  if (auto st = store::ValidateNotificationChannel(ch); !st) {
    writeError(res, 400, st.error().message());
    return false;
  }
  return true;
}

// A webhook header that would change how the request is framed: 400 naming it. Only
// here, where a channel is written through the API: the store keeps accepting such a
// header, so that a backup holding one still restores. False after answering.
bool RefuseFramingHeaders(Response& res, const nlohmann::json& config) {
  // A configuration without a headers object has nothing to refuse and passes.
  if (!config.is_object()) return true;
  auto h = config.find("headers");
  if (h == config.end() || !h->is_object()) return true;
  // Stops at the first such header, so a request with two of them learns of one at a time.
  for (const auto& [name, value] : h->items()) {
    if (!store::IsFramingHeader(name)) continue;
    writeError(res, 400, "config.headers: header \"" + name + "\" is not allowed: the request's framing is not configurable");
    return false;
  }
  return true;
}

}  // namespace

namespace {

// What a notification channel answers as.
constexpr std::string_view kNotificationChannelSchema = R"({"type":"object","description":"A notification channel; its configuration's secrets are masked.","required":["id","name","channel_type","config","enabled","created_by","created_at","updated_at"],"properties":{"id":{"type":"string","format":"uuid"},"name":{"type":"string"},"channel_type":{"type":"string","enum":["webhook","email","slack","teams","in_app"]},"config":{"type":["object","null"],"additionalProperties":true,"description":"By channel_type. webhook: `url`, `template` (the body, with {{severity}}, {{rule}}, {{summary}} …); slack and teams: `webhook_url`; email: `smtp_host`, `smtp_port` (25 unless given), `tls`, `from`, `to` (addresses separated by commas), `username`, `password`; in_app: none. Secrets are shown masked.","properties":{"url":{"type":"string"},"template":{"type":"string"},"webhook_url":{"type":"string"},"smtp_host":{"type":"string"},"smtp_port":{"type":"integer","minimum":1,"maximum":65535},"tls":{"type":"boolean"},"from":{"type":"string"},"to":{"type":"string"},"username":{"type":"string"},"password":{"type":"string"},"headers":{"type":"object","additionalProperties":true,"description":"webhook: extra request headers, by name; each value sent in its text form."}}},"enabled":{"type":"boolean"},"created_by":{"type":"string"},"created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}},"additionalProperties":false})";

}  // namespace

// The description is handed to Input at the start of the handler, and the accepted types and the
// 255-byte limit are written out again in its body text. A change to the handler's checks has to
// be made here too.
const Endpoint OperationsHandler::kCreateNotificationChannel = {
    .holds = httpd::kStoreWrite,
.summary = "Create a notification channel",
    .body = R"({"type":"object","properties":{"name":{"type":"string","maxLength":255,"description":"At most 255 bytes.","x-lantix-checked-by-handler":true},"channel_type":{"type":"string","enum":["webhook","email","slack","teams","in_app"]},"config":{"type":["object","null"],"x-lantix-null-as-absent":true,"x-lantix-max-nodes":100000,"x-lantix-max-depth":32,"additionalProperties":true,"description":"Absent or null: an empty object. By channel_type. webhook: `url`, `template` (the body, with {{severity}}, {{rule}}, {{summary}} …); slack and teams: `webhook_url`; email: `smtp_host`, `smtp_port` (25 unless given), `tls`, `from`, `to` (addresses separated by commas), `username`, `password`; in_app: none. Secrets are shown masked.","properties":{"url":{"type":"string"},"template":{"type":"string"},"webhook_url":{"type":"string"},"smtp_host":{"type":"string"},"smtp_port":{"type":"integer","minimum":1,"maximum":65535},"tls":{"type":"boolean"},"from":{"type":"string"},"to":{"type":"string"},"username":{"type":"string"},"password":{"type":"string"},"headers":{"type":"object","additionalProperties":true,"description":"webhook: extra request headers, by name; each value sent in its text form."}}},"enabled":{"type":"boolean"}},"required":["name","channel_type"]})",
    .body_example = R"({"name":"noc mail","channel_type":"email","config":{"smtp_host":"mail.example.net","smtp_port":587,"from":"lantix@example.net","to":"noc@example.net,oncall@example.net"}})",
    .answers = {{.status = 201, .description = "The channel.", .schema = std::string(kNotificationChannelSchema)}},
    .errors = {400, 409, 500},
};

// Checks come before the store call, and the audit entry after it, so a refused request leaves
// neither a row nor an audit entry.
void OperationsHandler::CreateNotificationChannel(Request& req, Response& res) {
  const Input in(req, kCreateNotificationChannel);
  in.ExpectBody();
  const auth::Claims* c = auth::GetClaims(req.ctx);
  // Needed before anything else uses the claims: CreatedBy is read through this pointer further
  // down.
  if (!c) return writeError(res, 401, ops::kAuthRequired);
  json body;
  // ReadBody is given the response and answers a failure itself, so the handler just returns.
  if (!ops::ReadBody(req, res, body)) return;
  std::string name, type;
  json config;
  bool enabled = true;
  // All four members are read before any result is judged. A member of the wrong type therefore
  // gets the invalid-body answer even when name is empty as well.
  const ops::Got gn = ops::Text(body, "name", name), gt = ops::Text(body, "channel_type", type),
                 gc = ops::Object(body, "config", config), ge = ops::Bool(body, "enabled", enabled);
  if (gn == ops::Got::kBad || gt == ops::Got::kBad || gc == ops::Got::kBad || ge == ops::Got::kBad)
    return writeError(res, 400, ops::kInvalidBody);
  // An empty string is refused too, so {"name":"","channel_type":"email"} ends here.
  if (name.empty() || type.empty()) return writeError(res, 400, "name and channel_type are required");
  if (!ValidChannelType(type)) return writeError(res, 400, kChannelTypeMessage);
  // size() counts bytes, not characters: 128 two-byte letters make 256 and are refused, though a
  // schema's maxLength would count them as 128.
  if (name.size() > 255) return writeError(res, 400, "name exceeds maximum length");

  store::NotificationChannel ch;
  ch.Name = name;
  ch.ChannelType = type;
  // An absent or null config becomes an empty object, not a JSON null, so the code that reads it
  // later finds an object.
  ch.Config = gc == ops::Got::kValue ? JSONValue(nlohmann::json(config)) : JSONValue::Object();
  // A channel is enabled unless the request says otherwise. The test is on the result code, so the
  // default doesn't depend on what ops::Bool leaves in the variable.
  ch.Enabled = ge == ops::Got::kValue ? enabled : true;
  ch.CreatedBy = c->UserID;
  // Each check answers for itself when it fails. The || stops after the first failure, so a second
  // answer isn't written over the first.
  if (!CheckChannelForStore(res, ch) || !RefuseFramingHeaders(res, *ch.Config)) return;
  // Nothing in this handler sets ch.ID, yet the audit entry and the answer both read it, so they
  // have to follow this call.
  if (auto st = stores_.alerts.CreateNotificationChannel(req.ctx, ch); !st)
    return writeInternalError(res, callerInput(st.error()), "create notification channel");
  // Records the name but not the configuration, which can hold passwords and webhook URLs.
  audit(req, "create", "notification_channel", ch.ID, json{{"name", ch.Name}});
  writeJSON(res, 201, ChannelJSON(ch));
}

const Endpoint OperationsHandler::kListNotificationChannels = {
    .holds = httpd::kStoreRead,
.summary = "The notification channels (secrets masked)",
    .answers = {{.status = 200, .description = "The channels.", .schema = httpd::ArrayOf(kNotificationChannelSchema)}},
    .errors = {500},
};

// Returns every channel the store lists, disabled ones included, with the enabled flag left for
// the client to read.
void OperationsHandler::ListNotificationChannels(Request& req, Response& res) {
  const Input in(req, kListNotificationChannels);
  auto list = stores_.alerts.ListNotificationChannels(req.ctx);
  if (!list) return writeInternalError(res, list.error(), "list notification channels");
  // Starting from an explicit array makes an empty list answer [] instead of null.
  json arr = json::array();
  for (const auto& ch : *list) arr.push_back(ChannelJSON(ch));
  writeJSON(res, 200, arr);
}

// Unlike the create body, this one requires no member and accepts null for each, which the handler
// treats as absent.
const Endpoint OperationsHandler::kUpdateNotificationChannel = {
    .holds = httpd::kStoreWrite,
.summary = "Change a notification channel",
    .params = {PathParam("channelID", "The notification channel's ID.")},
    .body = R"({"type":"object","description":"Every member is optional; a member absent or null leaves the stored value alone.","properties":{"name":{"type":["string","null"],"maxLength":255,"description":"At most 255 bytes.","x-lantix-checked-by-handler":true,"x-lantix-null-as-absent":true},"channel_type":{"type":["string","null"],"enum":["webhook","email","slack","teams","in_app",null],"x-lantix-null-as-absent":true},"config":{"type":["object","null"],"x-lantix-null-as-absent":true,"x-lantix-max-nodes":100000,"x-lantix-max-depth":32,"additionalProperties":true,"description":"Absent or null: an empty object. By channel_type. webhook: `url`, `template` (the body, with {{severity}}, {{rule}}, {{summary}} …); slack and teams: `webhook_url`; email: `smtp_host`, `smtp_port` (25 unless given), `tls`, `from`, `to` (addresses separated by commas), `username`, `password`; in_app: none. Secrets are shown masked.","properties":{"url":{"type":"string"},"template":{"type":"string"},"webhook_url":{"type":"string"},"smtp_host":{"type":"string"},"smtp_port":{"type":"integer","minimum":1,"maximum":65535},"tls":{"type":"boolean"},"from":{"type":"string"},"to":{"type":"string"},"username":{"type":"string"},"password":{"type":"string"},"headers":{"type":"object","additionalProperties":true,"description":"webhook: extra request headers, by name; each value sent in its text form."}}},"enabled":{"type":["boolean","null"],"x-lantix-null-as-absent":true}}})",
    .body_example = R"({"enabled":false})",
    .answers = {{.status = 200, .description = "The channel.", .schema = std::string(kNotificationChannelSchema)}},
    .errors = {400, 404, 409, 500},
};

// Loads the stored channel, lays the members that were sent over it, and writes the whole channel
// back. What the request doesn't mention therefore goes back as it was read.
void OperationsHandler::UpdateNotificationChannel(Request& req, Response& res) {
  const Input in(req, kUpdateNotificationChannel);
  in.ExpectBody();
  const std::string id = in.Path("channelID");
  // Comes before the body is read, so an unknown ID is answered as not found even when the body is
  // malformed too.
  auto got = stores_.alerts.GetNotificationChannel(req.ctx, id);
  if (!got) return writeLookupErrorAs404(res, got.error(), kChannelNotFound, "get notification channel for update");
  store::NotificationChannel ch = std::move(*got);
  json body;
  if (!ops::ReadBody(req, res, body)) return;
  std::string name, type;
  json config;
  // The starting value has no meaning here: it is copied to the channel only when the request held
  // a boolean.
  bool enabled = false;
  const ops::Got gn = ops::Text(body, "name", name), gt = ops::Text(body, "channel_type", type),
                 gc = ops::Object(body, "config", config), ge = ops::Bool(body, "enabled", enabled);
  if (gn == ops::Got::kBad || gt == ops::Got::kBad || gc == ops::Got::kBad || ge == ops::Got::kBad)
    return writeError(res, 400, ops::kInvalidBody);
  if (gn == ops::Got::kValue) ch.Name = name;
  // Checked inside the branch, so a request that doesn't mention the type isn't refused because of
  // the type already stored.
  if (gt == ops::Got::kValue) {
    if (!ValidChannelType(type)) return writeError(res, 400, kChannelTypeMessage);
    ch.ChannelType = type;
  }
  // RestoreMasked reads the old configuration before the assignment replaces it. With a stored url
  // and template, sending only a masked url keeps the url and removes the template: the
  // configuration is replaced, not merged.
  if (gc == ops::Got::kValue) ch.Config = JSONValue(RestoreMasked(nlohmann::json(config), *ch.Config));
  if (ge == ops::Got::kValue) ch.Enabled = enabled;
  // Runs on the merged channel, whichever members were sent. A request that changes only the name
  // is thus also checked against the configuration already stored.
  if (!CheckChannelForStore(res, ch)) return;
  // The headers the caller sends; a row stored before keeps its own (its senders leave
  // such a header out).
  if (gc == ops::Got::kValue && !RefuseFramingHeaders(res, *ch.Config)) return;
  if (auto st = stores_.alerts.UpdateNotificationChannel(req.ctx, ch); !st)
    return writeInternalError(res, callerInput(st.error()), "update notification channel");
  audit(req, "update", "notification_channel", ch.ID);
  // Reads the row back so that the answer shows what is now stored. If that read fails, the update
  // has still been made, so the answer stays 200 and is built from the copy in memory.
  if (auto stored = stores_.alerts.GetNotificationChannel(req.ctx, id)) ch = std::move(*stored);
  writeJSON(res, 200, ChannelJSON(ch));
}

const Endpoint OperationsHandler::kDeleteNotificationChannel = {
    .holds = httpd::kStoreWrite,
.summary = "Delete a notification channel",
    .params = {PathParam("channelID", "The notification channel's ID.")},
    .answers = {{.status = 204, .description = "Done."}},
    .errors = {400, 404, 500},
};

// There is no lookup first, unlike in update and test; whatever the store reports for the ID
// decides the answer.
void OperationsHandler::DeleteNotificationChannel(Request& req, Response& res) {
  const Input in(req, kDeleteNotificationChannel);
  const std::string id = in.Path("channelID");
  if (auto st = stores_.alerts.DeleteNotificationChannel(req.ctx, id); !st)
    return writeInternalError(res, callerInput(st.error()), "delete notification channel");
  // No row was loaded, so the ID from the path is all there is to record.
  audit(req, "delete", "notification_channel", id);
  // A 204 carries no body, so the status is set directly instead of through writeJSON.
  res.status = 204;
}

// 502 stands for a delivery that failed; 404 and 500 concern the lookup of the channel.
const Endpoint OperationsHandler::kTestNotificationChannel = {
    .holds = httpd::kStoreWrite,
.summary = "Send a test message through a notification channel",
    .params = {PathParam("channelID", "The notification channel's ID.")},
    .answers = {{.status = 200, .description = "The result.", .schema = httpd::Object(R"("status":{"type":"string","enum":["ok"]},"message":{"type":"string"})", {"status", "message"})}},
    .errors = {400, 404, 500, 502},
};

// Works from the stored channel, with its real secrets, and takes nothing but the ID from the
// request. Enabled isn't consulted, so a channel can be tried out before it is switched on. The
// request waits until the delivery ends or times out.
void OperationsHandler::TestNotificationChannel(Request& req, Response& res) {
  const Input in(req, kTestNotificationChannel);
  auto got = stores_.alerts.GetNotificationChannel(req.ctx, in.Path("channelID"));
  if (!got) return writeLookupErrorAs404(res, got.error(), kChannelNotFound, "get notification channel for test");
  // Refers into got, which lives until the handler returns, so no copy of the configuration is
  // made.
  const store::NotificationChannel& ch = *got;
  Status sent = Ok();
  // Each branch that reaches the shared failure code below sets this; the in_app and unknown
  // branches return first. A new branch that sends something has to set it too, or the log line
  // and the answer would lack the type.
  std::string_view kind;
  if (ch.ChannelType == "email") {
    kind = "email";
    // The line breaks are CRLF because sendEmail puts this text into the message as it stands.
    sent = sendEmail(req.ctx, ch, "Lantix Test Notification",
                     "This is a test notification from Lantix.\r\n\r\n"
                     "If you received this, email notifications are working correctly.");
  } else if (ch.ChannelType == "slack") {
    kind = "slack";
    sent = testSlack(req.ctx, ch);
  } else if (ch.ChannelType == "teams") {
    kind = "teams";
    sent = testTeams(req.ctx, ch);
  } else if (ch.ChannelType == "webhook") {
    kind = "webhook";
    sent = testWebhook(req.ctx, ch);
  } else if (ch.ChannelType == "in_app") {
    // Answers ok without sending anything, so success here doesn't prove a delivery as it does for
    // the other types.
    return writeJSON(res, 200,
                     json{{"status", "ok"},
                          {"message", "in-app notifications are delivered via the activity tray \u2014 no external "
                                      "test needed"}});
  } else {
    // Create and update refuse a type outside the list, so this is reached only by a row that was
    // stored some other way.
    return writeError(res, 400, "unknown channel type");
  }
  // All four senders end here. A missing setting, such as an empty smtp_host, is therefore
  // answered with 502 just like a server that can't be reached; the message tells them apart.
  if (!sent) {
    log_.Warn("test " + std::string(kind) + " failed", {logging::String("channel", ch.Name), logging::Err(sent.error())});
    // The sender's error text goes to the client and the log, which is why postJSON has to keep
    // the webhook URL out of its messages.
    return writeErrorWithCode(res, 502, "INTERNAL_ERROR",
                              std::string(kind) + " delivery failed: " + sent.error().message(), "");
  }
  writeJSON(res, 200,
            json{{"status", "ok"}, {"message", "test " + ch.ChannelType + " notification sent successfully"}});
}

}  // namespace lantix::api::handlers
