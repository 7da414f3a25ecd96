// The configuration backup: one JSON document of the routing hierarchy, collector
// configurations, alerting, SNMP targets, users, settings and maintenance windows,
// secrets masked; and its import, which recreates the hierarchy, settings, channels
// and rules that a database lacks.
#include <fmt/format.h>

#include <map>
#include <set>
#include <sstream>

#include "internal/api/handlers/collector_config.h"
#include "internal/api/handlers/exports_common.h"
#include "internal/api/handlers/exports_handler.h"
#include "internal/base/answer_list.h"
#include "internal/base/json_depth.h"
#include "internal/api/handlers/settings_tables.h"
#include "internal/auth/tokens.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

namespace {

// The mask links the two halves of the file. ExportConfig reads the store section by section and
// writes this text in place of secrets. ImportConfig recreates rows in parent-first order and
// removes any channel key that still holds exactly this text, so a changed mask would no longer
// match documents exported earlier.
constexpr std::string_view kMasked = store::kMaskedSecret;

// %q: the text in double quotes with escapes.
std::string Q(std::string_view s) { return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace); }

// Builds the object field by field, so a field newly added to the target stays out of the backup
// until it is written here. The community appears, masked, only when one is kept. The two v3
// passwords are masked whenever there is a v3 configuration, so their presence does not tell
// whether they are set.
json SNMPTargetJSON(const store::SNMPTarget& t) {
  json j = json::object();
  j["hostname"] = t.Hostname;
  j["port"] = t.Port;
  j["version"] = t.Version;
  if (!t.Community.empty()) j["community"] = kMasked;
  if (t.V3Config) {
    json v = json::object();
    v["user"] = t.V3Config->User;
    v["auth_proto"] = t.V3Config->AuthProto;
    v["auth_pass"] = kMasked;
    v["priv_proto"] = t.V3Config->PrivProto;
    v["priv_pass"] = kMasked;
    if (!t.V3Config->ContextName.empty()) v["context_name"] = t.V3Config->ContextName;
    j["v3_config"] = v;
  }
  j["enabled"] = t.Enabled;
  if (!t.RouterID.empty()) j["router_id"] = t.RouterID;
  return j;
}

// The channel configuration as the backup shows it: `password` whenever present,
// `webhook_url` when it holds text, and the other secret-bearing keys the channel
// endpoints mask.
json ChannelJSON(const store::NotificationChannel& c) {
  // The conversion yields a separate document, so masking changes the backup's copy and leaves the
  // stored channel as it is.
  json j = c;
  if (c.Config->is_object()) {
    json cfg = j["config"];
    // The test is for the key alone, not its value: an empty password or one that is not text is
    // replaced by the mask too.
    if (cfg.is_object() && cfg.contains("password")) cfg["password"] = kMasked;
    j["config"] = cfg;
  }
  return j;
}

// A member of a document object, read with a type check.
template <class T>
bool Read(const json& obj, std::string_view key, T& out) {
  // A missing member and a null one are treated alike: the result is false and `out` keeps the
  // caller's default. A member of the wrong type makes get<T>() throw, and during an import `each`
  // catches that and turns it into an error for the entry.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  out = it->get<T>();
  return true;
}

}  // namespace

// The document GET /admin/backup writes and POST /admin/restore reads back.
constexpr std::string_view kBackupDocument = R"({"type":"object","description":"The configuration document: every section in the order a restore reads them; secrets masked.","required":["version","exported_at","networks","autonomous_systems","routing_domains","protocol_instances","areas","collector_configs","alert_rules","notification_channels","snmp_targets","users","system_settings","maintenance_windows"],"properties":{"version":{"type":"string","enum":["1.0"]},"exported_at":{"type":"string","description":"When the document was made (RFC 3339, UTC)."},"networks":{"type":"array","items":{"type":"object","description":"A network, as GET /networks/{networkID} answers it.","required":["id","name"],"properties":{"id":{"type":"string","format":"uuid"},"name":{"type":"string"}},"additionalProperties":true}},"autonomous_systems":{"type":"array","items":{"type":"object","description":"An autonomous system with `network_name`, its network's name, as GET /networks/{networkID}/autonomous-systems/{asID} answers it.","required":["asn","network_name"],"properties":{"asn":{"type":"integer"},"network_name":{"type":"string"}},"additionalProperties":true}},"routing_domains":{"type":"array","items":{"type":"object","description":"A routing domain with `asn` and `network_name` of its AS, as its endpoint under /networks/{networkID}/autonomous-systems answers it.","required":["name","asn","network_name"],"properties":{"name":{"type":"string"},"asn":{"type":"integer"},"network_name":{"type":"string"}},"additionalProperties":true}},"protocol_instances":{"type":"array","items":{"type":"object","description":"A protocol instance with `rd_name` and `network_name`, as its endpoint under /networks/{networkID}/autonomous-systems answers it.","required":["rd_name","network_name"],"properties":{"rd_name":{"type":"string"},"network_name":{"type":"string"}},"additionalProperties":true}},"areas":{"type":"array","items":{"type":"object","description":"An area with `pi_process_id` and `network_name`, as its endpoint under …/protocol-instances/{piID}/areas answers it.","required":["pi_process_id","network_name"],"properties":{"pi_process_id":{"type":"string"},"network_name":{"type":"string"}},"additionalProperties":true}},"alert_rules":{"type":"array","items":{"type":"object","description":"An alert rule, as GET /alerts/rules/{ruleID} answers it.","required":["name","event_type"],"properties":{"name":{"type":"string"},"event_type":{"type":"string"}},"additionalProperties":true}},"notification_channels":{"type":"array","items":{"type":"object","description":"A notification channel with its password masked, as GET /notifications/channels answers it.","required":["name","channel_type"],"properties":{"name":{"type":"string"},"channel_type":{"type":"string"}},"additionalProperties":true}},"maintenance_windows":{"type":"array","items":{"type":"object","description":"A maintenance window, as GET /maintenance-windows/{windowID} answers it.","required":["name","start_time","end_time"],"properties":{"name":{"type":"string"},"start_time":{"type":"string","format":"date-time"},"end_time":{"type":"string","format":"date-time"}},"additionalProperties":true}},"collector_configs":{"type":"array","items":{"type":"object","required":["name","config","enabled"],"properties":{"name":{"type":"string"},"description":{"type":"string"},"config":{"type":"object","additionalProperties":true,"description":"The collector's own settings, with its secrets masked."},"enabled":{"type":"boolean"},"area_id":{"type":"string","format":"uuid"}},"additionalProperties":false}},"snmp_targets":{"type":"array","items":{"type":"object","required":["hostname","port","version","enabled"],"properties":{"hostname":{"type":"string"},"port":{"type":"integer"},"version":{"type":"string"},"community":{"type":"string","description":"Masked whenever one is kept."},"v3_config":{"type":"object","properties":{"user":{"type":"string"},"auth_proto":{"type":"string"},"auth_pass":{"type":"string","description":"Masked."},"priv_proto":{"type":"string"},"priv_pass":{"type":"string","description":"Masked."},"context_name":{"type":"string"}},"additionalProperties":false},"enabled":{"type":"boolean"},"router_id":{"type":"string"}},"additionalProperties":false}},"users":{"type":"array","items":{"type":"object","description":"An account, without its password.","required":["username","role","is_active"],"properties":{"username":{"type":"string"},"display_name":{"type":"string"},"role":{"type":"string","enum":["admin","engineer","operator"]},"is_active":{"type":"boolean"}},"additionalProperties":false}},"system_settings":{"type":"object","description":"Every system setting by key, as text; secret ones masked.","additionalProperties":{"type":"string"}}},"additionalProperties":false})";

// The answer's schema is kBackupDocument, which closes the top level with additionalProperties
// false. A section added to ExportConfig therefore has to be added there as well.
const Endpoint ExportsHandler::kExportConfig = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kExports, httpd::Access::kReadsOnly},
.summary = "The configuration as one JSON document (hierarchy, collectors, targets, rules, settings …)",
    .description = "Secrets are left out or masked; POST /admin/restore takes the document back.",
    .answers = {{.status = 200, .description = "The configuration document (also a download).",
                 .schema = std::string(kBackupDocument)}},
    .errors = {500},
};

// Walks the hierarchy level by level, each level keeping a list of its rows for the next one to
// query by ID, then adds the flat sections. The response body is set only at the very end, so a
// store error at any point answers with the error alone and never with half a document.
void ExportsHandler::ExportConfig(Request& req, Response& res) {
  const Input in(req, kExportConfig);
  const Context& ctx = req.ctx;
  json doc = json::object();
  doc["version"] = "1.0";
  doc["exported_at"] = "";
  json networks = json::array(), ases = json::array(), rds = json::array(), pis = json::array(),
       areas = json::array();
  // Returns nothing, so that `return fail(...)` can both write the error and leave this void
  // function in one statement.
  auto fail = [&](const Error& e, std::string_view what) { writeInternalError(res, e, what); };

  auto nets = st_.ListNetworks(ctx);
  if (!nets) return fail(nets.error(), "backup: list networks");
  // Children are written parent by parent, in their parents' order, so that two
  // exports of the same configuration differ only in their time.
  std::vector<std::pair<store::AutonomousSystem, std::string>> as_list;  // with the network's name
  for (const auto& n : *nets) {
    networks.push_back(n);
    auto list = st_.ListASByNetwork(ctx, n.ID);
    if (!list) return fail(list.error(), "backup: list AS");
    for (auto& a : *list) {
      json e = a;
      // The name travels with the entry because the import finds an AS's network by name, not by
      // the network ID in the document.
      e["network_name"] = n.Name;
      ases.push_back(std::move(e));
      as_list.emplace_back(a, n.Name);
    }
  }
  // The network's name is carried down with each domain, so that the protocol instances and areas
  // below can be labelled without another lookup.
  struct RDRef {
    store::RoutingDomain rd;
    std::string network_name;
  };
  std::vector<RDRef> rd_list;
  for (const auto& [a, net_name] : as_list) {
    auto list = st_.ListRoutingDomainsByAS(ctx, a.ID);
    if (!list) return fail(list.error(), "backup: list routing domains");
    for (auto& d : *list) {
      json e = d;
      // These two members let the import find the parent AS when its ID map has no match: the
      // network by name, then the AS in it by number.
      e["asn"] = a.ASN;
      e["network_name"] = net_name;
      rds.push_back(std::move(e));
      rd_list.push_back({d, net_name});
    }
  }
  std::vector<std::pair<store::ProtocolInstance, std::string>> pi_list;
  for (const auto& [d, net_name] : rd_list) {
    auto list = st_.ListProtocolInstancesByRD(ctx, d.ID);
    if (!list) return fail(list.error(), "backup: list protocol instances");
    for (auto& p : *list) {
      json e = p;
      e["rd_name"] = d.Name;
      e["network_name"] = net_name;
      pis.push_back(std::move(e));
      pi_list.emplace_back(p, net_name);
    }
  }
  for (const auto& [p, net_name] : pi_list) {
    auto list = st_.ListAreasByProtocolInstance(ctx, p.ID);
    if (!list) return fail(list.error(), "backup: list areas");
    for (auto& a : *list) {
      json e = a;
      e["pi_process_id"] = p.ProcessID;
      e["network_name"] = net_name;
      areas.push_back(std::move(e));
    }
  }
  doc["networks"] = std::move(networks);
  doc["autonomous_systems"] = std::move(ases);
  doc["routing_domains"] = std::move(rds);
  doc["protocol_instances"] = std::move(pis);
  doc["areas"] = std::move(areas);

  auto collectors = st_.ListCollectorConfigs(ctx, false);
  if (!collectors) return fail(collectors.error(), "backup: list collector configs");
  json cc = json::array();
  for (const auto& c : *collectors) {
    json e = json::object();
    e["name"] = c.Name;
    if (!c.Description.empty()) e["description"] = c.Description;
    // The configuration passes through the redaction before it enters the document. Writing
    // `*c.Config` directly would put the collector's secrets into the download.
    e["config"] = redactCollectorJSONB(json(*c.Config));
    e["enabled"] = c.Enabled;
    if (c.AreaID && !c.AreaID->empty()) e["area_id"] = *c.AreaID;
    cc.push_back(std::move(e));
  }
  doc["collector_configs"] = std::move(cc);

  auto rules = st_.ListAlertRules(ctx, false);
  if (!rules) return fail(rules.error(), "backup: list alert rules");
  doc["alert_rules"] = json::array();
  for (const auto& r : *rules) doc["alert_rules"].push_back(r);

  auto channels = st_.ListNotificationChannels(ctx);
  if (!channels) return fail(channels.error(), "backup: list notification channels");
  doc["notification_channels"] = json::array();
  for (const auto& c : *channels) doc["notification_channels"].push_back(ChannelJSON(c));

  auto targets = st_.ListSNMPTargets(ctx);
  if (!targets) return fail(targets.error(), "backup: list SNMP targets");
  doc["snmp_targets"] = json::array();
  for (const auto& t : *targets) doc["snmp_targets"].push_back(SNMPTargetJSON(t));

  auto users = st_.ListUsers(ctx);
  if (!users) return fail(users.error(), "backup: list users");
  doc["users"] = json::array();
  for (const auto& u : *users) {
    // An account is written from named fields and not by converting the whole user, so nothing
    // else kept on the account reaches the document.
    json e = json::object();
    e["username"] = u.Username;
    if (!u.DisplayName.empty()) e["display_name"] = u.DisplayName;
    e["role"] = u.Role;
    e["is_active"] = u.IsActive;
    doc["users"].push_back(std::move(e));
  }

  auto settings = st_.ListSystemSettings(ctx);
  if (!settings) return fail(settings.error(), "backup: list system settings");
  json ss = json::object();
  // Masking goes by key and ignores the value, so a listed key shows the mask even when its
  // setting is empty. A new secret setting has to be in maskedSettingKeys() to be hidden here.
  for (const auto& [k, v] : *settings) ss[k] = maskedSettingKeys().contains(k) ? std::string(kMasked) : v;
  doc["system_settings"] = std::move(ss);

  auto windows = st_.ListMaintenanceWindows(ctx);
  if (!windows) return fail(windows.error(), "backup: list maintenance windows");
  doc["maintenance_windows"] = json::array();
  for (const auto& w : *windows) doc["maintenance_windows"].push_back(w);

  // The clock is read once, after the last section, and serves both `exported_at` and the file
  // name, so the two describe the same moment.
  Time now = opts_.clock();
  doc["exported_at"] = [&] {
    // The cast drops fractions of a second, and gmtime_r gives UTC, which the literal Z at the end
    // of the format promises. With a four-digit year the text is 20 characters long, well inside
    // the 32-byte buffer.
    time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n);
  }();

  // The replace handler matters: with the default one, dump() throws on a string that is not valid
  // UTF-8, and one bad description would make the whole export fail. Here such bytes become the
  // replacement character.
  std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 64);
  AppendEscapedJSON(out, text);
  out.push_back('\n');
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  res.headers.Set("Content-Disposition",
                  "attachment; filename=\"lantix-config-" + exports::LocalStamp(now, "%Y%m%d-%H%M%S") + ".json\"");
  res.body = std::move(out);
  // Reached only when every section was read, so an export that ended in `fail` leaves no entry
  // through this call.
  audit(req, "export", "backup", "", json{{"type", "configuration"}});
}

namespace {

// What the import carries from one section to the next: document IDs to the IDs in
// this database, and the counters.
struct ImportRun {
  // All members are plain values, so copying an ImportRun takes a complete snapshot. The import
  // relies on this to undo what a failed entry counted or remembered.
  int64_t created = 0, skipped = 0;
  std::vector<std::string> errors, warnings;
  // `network_by_name` maps a name to an ID in this database; the others map an ID in the document
  // to the ID here. Skipped rows are entered as well as created ones, since children and alert
  // rules may refer to either.
  std::map<std::string, std::string> network_by_name, network_ids, as_ids, rd_ids, pi_ids, area_ids;
};

// Returns a pointer into `doc`, which must stay unchanged while it is used. The index in the
// message counts from 0, so the second network is "network entry 1". The section has to exist,
// because operator[] on a const object does not allow a missing key; ImportConfig fills in absent
// sections beforehand.
const json* Entry(const json& doc, std::string_view section, size_t i, ImportRun& run, const char* label) {
  const json& e = doc[std::string(section)][i];
  if (!e.is_object()) {
    run.errors.push_back(fmt::format("{} entry {}: not an object", label, i));
    return nullptr;
  }
  return &e;
}

}  // namespace

// The body schema asks only for an object. The version and the types of the sections are checked
// in ImportConfig itself, before the transaction starts.
const Endpoint ExportsHandler::kImportConfig = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kImports, httpd::Access::kWrites},
.summary = "Restore a configuration document made by GET /admin/backup",
    .description = "What already exists is skipped; the answer counts what was created and lists what could not be.",
    .body = R"({"type":"object","description":"A document of GET /admin/backup.","additionalProperties":true,"x-lantix-max-nodes":2000000})",
    .body_example = R"({"version":"1.0","networks":[]})",
    .answers = {{.status = 200, .description = "What the restore did.",
                 .schema = httpd::Object(R"("created":{"type":"integer"},"skipped":{"type":"integer"},
                    "errors":{"type":["array","null"],"items":{}},"warnings":{"type":["array","null"],"items":{}})",
                                         {"created", "skipped"})}},
    .errors = {400, 409, 500},
};

// Checks the document's form first, answering 400 with nothing written, then imports all sections
// in one transaction with a savepoint per entry. Parents come before children, and alert rules
// last, because each section looks up IDs that earlier ones recorded in `run`. Entries that fail
// are listed in the answer, which is still a 200.
void ExportsHandler::ImportConfig(Request& req, Response& res) {
  const Input in(req, kImportConfig);
  json doc;
  {
    in.ExpectBody();
    auto body = req.ReadBody();
    if (!body) {
      writeError(res, 400, "invalid JSON: " + body.error().message());
      return;
    }
    // Whatever the content type: the document nests no deeper than any other body,
    // so nothing stored from it does either.
    auto parsed = ParseFirstJSONValue(*body);
    if (!parsed) {
      std::string m = parsed.error().message();
      // The parser's message may already carry the prefix; this keeps it from appearing twice.
      writeError(res, 400, m.starts_with("invalid JSON: ") ? m : "invalid JSON: " + m);
      return;
    }
    doc = std::move(*parsed);
  }
  if (!doc.is_object()) {
    writeError(res, 400, "invalid JSON: the backup document must be an object");
    return;
  }
  std::string version;
  // Only text counts as a version. A document with the number 1.0 leaves `version` empty and is
  // answered as having no version field, not as an unsupported one.
  if (auto it = doc.find("version"); it != doc.end() && it->is_string()) version = it->get<std::string>();
  if (version.empty()) {
    writeError(res, 400, "missing backup version field");
    return;
  }
  if (version != "1.0") {
    writeError(res, 400, "unsupported backup version: " + version);
    return;
  }
  // These are the lists the import reads. An absent or null one becomes an empty list, so the
  // loops below can index it without a check, and one of another type is refused before anything
  // is written. The collector configurations, SNMP targets, users and maintenance windows are not
  // read at all.
  for (const char* section : {"networks", "autonomous_systems", "routing_domains", "protocol_instances", "areas",
                              "notification_channels", "alert_rules"}) {
    auto it = doc.find(section);
    if (it == doc.end() || it->is_null()) {
      doc[section] = json::array();
    } else if (!it->is_array()) {
      writeError(res, 400, fmt::format("invalid JSON: {} must be a list", section));
      return;
    }
  }
  if (auto it = doc.find("system_settings"); it != doc.end() && !it->is_null() && !it->is_object()) {
    writeError(res, 400, "invalid JSON: system_settings must be an object");
    return;
  }
  std::string importer;
  // Without claims in the request `importer` stays empty, and channels and rules are then created
  // with an empty CreatedBy.
  if (const auth::Claims* c = auth::GetClaims(req.ctx)) importer = c->UserID;
  const Context& ctx = req.ctx;
  ImportRun run;

  // Runs inside the transaction and returns Ok even when entries failed, because their errors are
  // already in `run`. Returning an entry's failure from here would fail the whole import instead
  // of that one entry.
  auto body = [&](store::Store& tx) -> Status {
    // Each entry under its own savepoint: a write the database refuses undoes only
    // that entry, and the import goes on.
    auto each = [&](const char* section, const char* label, auto&& fn) {
      const json& list = doc[section];
      for (size_t i = 0; i < list.size(); ++i) {
        const json* e = Entry(doc, section, i, run, label);
        if (!e) continue;
        // `fn` writes its counts and IDs straight into `run`, so the state has to be saved before
        // the savepoint begins. Otherwise a refused row could leave an ID in the maps that points
        // to nothing, and its children would be attached to it.
        ImportRun before = run;
        // Declared outside the savepoint's function so that the text of a caught exception
        // survives it and can be listed exactly as written here.
        std::string failure;
        auto st = tx.WithSavepoint(ctx, [&](store::Store& sp) -> Status {
          // Decoding throws on a member of the wrong type, for example a `network_name` that is a
          // number. Turning the exception into a failed Status makes the savepoint undo the entry
          // and lets the loop go on to the next one.
          try {
            return fn(sp, *e);
          } catch (const std::exception& ex) {
            failure = fmt::format("{} entry {}: {}", label, i, ex.what());
            return Fail(Code::kInvalid, failure);
          }
        });
        if (!st) {
          // What the entry remembered or counted is undone with its writes.
          run = std::move(before);
          run.errors.push_back(failure.empty() ? st.error().message() : failure);
        }
      }
    };

    each("networks", "network", [&](store::Store& sp, const json& e) -> Status {
      store::Network n;
      from_json(e, n);
      if (n.Name.empty()) return Fail(Code::kInvalid, "network entry without a name");
      // Networks are matched by name. One that exists keeps its own values and only its ID is
      // recorded, so the document's children are added under it. A second entry with the same name
      // finds the row made by the first and is skipped.
      if (auto found = sp.GetNetworkByName(ctx, n.Name)) {
        run.network_by_name[n.Name] = found->ID;
        if (!n.ID.empty()) run.network_ids[n.ID] = found->ID;
        run.skipped++;
        return Ok();
      }
      // Saved before the create, because afterwards `n.ID` is read as the new row's ID. The maps
      // need both: the document's ID as the key and the new one as the value.
      std::string old_id = n.ID;
      // Credential profiles are not in the backup: the references are left out.
      bool had_profiles = n.SNMPCredentialProfileID || n.SNMPFallbackCredentialProfileID || n.L2CredentialProfileID ||
                          n.L2FallbackCredentialProfileID;
      n.SNMPCredentialProfileID.reset();
      n.SNMPFallbackCredentialProfileID.reset();
      n.L2CredentialProfileID.reset();
      n.L2FallbackCredentialProfileID.reset();
      if (auto st = sp.CreateNetwork(ctx, n); !st) return Fail(st.error().code(), fmt::format("network {}: {}", Q(n.Name), st.error().message()));
      // The entry is decoded a second time so that the update carries the document's values,
      // whatever the create left in `n`. The decoding brings the credential profile references
      // back, which is why they are cleared once more below.
      store::Network full;
      from_json(e, full);
      full.ID = n.ID;
      full.SNMPCredentialProfileID.reset();
      full.SNMPFallbackCredentialProfileID.reset();
      full.L2CredentialProfileID.reset();
      full.L2FallbackCredentialProfileID.reset();
      if (auto st = sp.UpdateNetwork(ctx, full); !st)
        return Fail(st.error().code(), fmt::format("network {}: {}", Q(n.Name), st.error().message()));
      if (had_profiles)
        run.warnings.push_back(fmt::format("network {}: SNMP credential profile references left out", Q(n.Name)));
      run.network_by_name[n.Name] = n.ID;
      if (!old_id.empty()) run.network_ids[old_id] = n.ID;
      run.created++;
      return Ok();
    });

    each("autonomous_systems", "AS", [&](store::Store& sp, const json& e) -> Status {
      if (!e.contains("asn")) return Fail(Code::kInvalid, "AS entry without asn");
      store::AutonomousSystem a;
      from_json(e, a);
      std::string net_name;
      Read(e, "network_name", net_name);
      // Only networks named by an entry of this document are found here; the database is not
      // asked. A network that failed is missing from the map, so each AS below it fails too, and
      // the errors list the parent's failure first.
      auto net = run.network_by_name.find(net_name);
      if (net == run.network_by_name.end())
        return Fail(Code::kNotFound, fmt::format("AS {}: network {} not found", a.ASN, Q(net_name)));
      std::string old_id = a.ID;
      if (auto list = sp.ListASByNetwork(ctx, net->second)) {
        for (const auto& x : *list) {
          // Within one network the AS number identifies the row. The same number under another
          // network is a different AS and does not count as existing.
          if (x.ASN == a.ASN) {
            if (!old_id.empty()) run.as_ids[old_id] = x.ID;
            run.skipped++;
            return Ok();
          }
        }
      }
      a.NetworkID = net->second;
      if (auto st = sp.CreateAS(ctx, a); !st) return Fail(st.error().code(), fmt::format("AS {}: {}", a.ASN, st.error().message()));
      if (!old_id.empty()) run.as_ids[old_id] = a.ID;
      run.created++;
      return Ok();
    });

    each("routing_domains", "routing domain", [&](store::Store& sp, const json& e) -> Status {
      if (!e.contains("name")) return Fail(Code::kInvalid, "routing domain entry without a name");
      store::RoutingDomain d;
      from_json(e, d);
      std::string as_id;
      // The parent is looked for by document ID first. If that gives nothing, for instance because
      // the AS entries carried no `id`, the network's name and the AS number decide. That second
      // way also finds an AS that is in the database but not in the document, as long as its
      // network was among the entries.
      if (auto it = run.as_ids.find(d.ASID); it != run.as_ids.end()) as_id = it->second;
      if (as_id.empty()) {
        std::string net_name;
        uint32_t asn = 0;
        Read(e, "network_name", net_name);
        Read(e, "asn", asn);
        if (auto net = run.network_by_name.find(net_name); net != run.network_by_name.end()) {
          if (auto list = sp.ListASByNetwork(ctx, net->second)) {
            for (const auto& x : *list)
              if (x.ASN == asn) {
                as_id = x.ID;
                break;
              }
          }
        }
      }
      if (as_id.empty()) return Fail(Code::kNotFound, fmt::format("routing domain {}: parent AS not found", Q(d.Name)));
      std::string old_id = d.ID;
      if (auto list = sp.ListRoutingDomainsByAS(ctx, as_id)) {
        for (const auto& x : *list) {
          if (x.Name == d.Name) {
            if (!old_id.empty()) run.rd_ids[old_id] = x.ID;
            run.skipped++;
            return Ok();
          }
        }
      }
      // Set only after the search for an existing domain: the document's AS ID has no meaning here
      // and must not reach the create.
      d.ASID = as_id;
      // A parent imported before it is kept; one not (yet) here is left out.
      if (d.ParentID) {
        // The order of entries matters, as no later pass goes back to restore a link. With a child
        // listed before its parent, both domains are created but the child stays at the top level,
        // with a warning. A parent that already existed and was skipped is in the map and is
        // linked normally.
        auto p = run.rd_ids.find(*d.ParentID);
        if (p != run.rd_ids.end()) {
          d.ParentID = p->second;
        } else {
          d.ParentID.reset();
          run.warnings.push_back(fmt::format("routing domain {}: parent domain left out", Q(d.Name)));
        }
      }
      if (auto st = sp.CreateRoutingDomain(ctx, d); !st)
        return Fail(st.error().code(), fmt::format("routing domain {}: {}", Q(d.Name), st.error().message()));
      if (!old_id.empty()) run.rd_ids[old_id] = d.ID;
      run.created++;
      return Ok();
    });

    each("protocol_instances", "protocol instance", [&](store::Store& sp, const json& e) -> Status {
      if (!e.contains("protocol")) return Fail(Code::kInvalid, "protocol instance entry without a protocol");
      store::ProtocolInstance p;
      from_json(e, p);
      // The parent is found by document ID alone; `rd_name` and `network_name` are not consulted.
      // An instance can therefore be imported only if its routing domain's entry carried an `id`
      // and was created or skipped above.
      auto rd = run.rd_ids.find(p.RoutingDomainID);
      if (rd == run.rd_ids.end())
        return Fail(Code::kNotFound, fmt::format("protocol instance {}: parent RD not found", Q(p.ProcessID)));
      std::string old_id = p.ID;
      // An entry without an address family is compared as "ipv4", so it matches an existing ipv4
      // instance with the same process ID and protocol instead of being created again. The default
      // serves the comparison only; `p` goes to the create as decoded.
      std::string family = p.AddressFamily.empty() ? "ipv4" : p.AddressFamily;
      if (auto list = sp.ListProtocolInstancesByRD(ctx, rd->second)) {
        for (const auto& x : *list) {
          if (x.ProcessID == p.ProcessID && x.Protocol == p.Protocol && x.AddressFamily == family) {
            if (!old_id.empty()) run.pi_ids[old_id] = x.ID;
            run.skipped++;
            return Ok();
          }
        }
      }
      p.RoutingDomainID = rd->second;
      if (auto st = sp.CreateProtocolInstance(ctx, p); !st)
        return Fail(st.error().code(), fmt::format("protocol instance {}: {}", Q(p.ProcessID), st.error().message()));
      if (!old_id.empty()) run.pi_ids[old_id] = p.ID;
      run.created++;
      return Ok();
    });

    each("areas", "area", [&](store::Store& sp, const json& e) -> Status {
      if (!e.contains("area_id")) return Fail(Code::kInvalid, "area entry without area_id");
      store::Area a;
      from_json(e, a);
      auto pi = run.pi_ids.find(a.ProtocolInstanceID);
      if (pi == run.pi_ids.end()) return Fail(Code::kNotFound, fmt::format("area {}: parent PI not found", Q(a.AreaID)));
      std::string old_id = a.ID;
      // AreaID is the area's identifier within its protocol instance, while ID is the row's own.
      // The search uses the first under the mapped parent, and `area_ids` records the second for
      // the alert rules that have an area as their scope.
      if (auto found = sp.GetAreaByProtocolAndAreaID(ctx, pi->second, a.AreaID)) {
        if (!old_id.empty()) run.area_ids[old_id] = found->ID;
        run.skipped++;
        return Ok();
      }
      a.ProtocolInstanceID = pi->second;
      if (auto st = sp.CreateArea(ctx, a); !st)
        return Fail(st.error().code(), fmt::format("area {}: {}", Q(a.AreaID), st.error().message()));
      if (!old_id.empty()) run.area_ids[old_id] = a.ID;
      run.created++;
      return Ok();
    });

    // The settings are an object and not a list, so they do not go through `each` and repeat its
    // savepoint handling here. An absent or null section is passed over.
    if (auto it = doc.find("system_settings"); it != doc.end() && it->is_object()) {
      for (const auto& [key, value] : it->items()) {
        // The type test has to come first: no handler in this loop catches the exception that
        // get<std::string>() throws on a value that is not text. Such values, and those
        // ValidateSetting refuses, only raise the skipped count and add no error.
        if (!value.is_string() || !ValidateSetting(key, value.get<std::string>())) {
          run.skipped++;
          continue;
        }
        ImportRun before = run;
        auto st = tx.WithSavepoint(ctx, [&](store::Store& sp) -> Status {
          return sp.SetSystemSetting(ctx, key, value.get<std::string>());
        });
        if (!st) {
          run = std::move(before);
          run.errors.push_back(fmt::format("setting {}: {}", Q(key), st.error().message()));
        } else {
          // There is no search for an existing value as in the other sections, so each setting
          // that was written counts as created.
          run.created++;
        }
      }
    }

    each("notification_channels", "channel", [&](store::Store& sp, const json& e) -> Status {
      store::NotificationChannel c;
      from_json(e, c);
      if (c.Name.empty()) return Fail(Code::kInvalid, "channel entry without a name");
      if (auto list = sp.ListNotificationChannels(ctx)) {
        for (const auto& x : *list)
          if (x.Name == c.Name) {
            run.skipped++;
            return Ok();
          }
      }
      // Masked secrets are not secrets: the keys that hold "***" are left out, for
      // the administrator to fill in again.
      std::vector<std::string> dropped, framing;
      if (c.Config->is_object()) {
        // erase() returns the iterator after the removed member, so the loop advances by itself
        // only when it keeps one. The key is copied into `dropped` before the erase, since the
        // iterator is no longer valid after it.
        for (auto it = c.Config->begin(); it != c.Config->end();) {
          if (it->is_string() && it->get<std::string>() == kMasked) {
            dropped.push_back(it.key());
            it = c.Config->erase(it);
          } else {
            ++it;
          }
        }
        // Headers are the one nested object searched. A configuration with a masked `password` and
        // a masked header X-Token gives the dropped names "password" and "headers.X-Token", and
        // its other members stay. The framing test comes first, so a masked framing header is
        // reported as framing and not as a secret to fill in.
        if (auto h = c.Config->find("headers"); h != c.Config->end() && h->is_object()) {
          for (auto it = h->begin(); it != h->end();) {
            if (store::IsFramingHeader(it.key())) {
              // The client frames the request itself; the API no longer takes one.
              framing.push_back("headers." + it.key());
              it = h->erase(it);
            } else if (it->is_string() && it->get<std::string>() == kMasked) {
              dropped.push_back("headers." + it.key());
              it = h->erase(it);
            } else {
              ++it;
            }
          }
        }
      }
      // The document's users are not imported: the channel is the importer's.
      c.CreatedBy = importer;
      if (auto st = sp.CreateNotificationChannel(ctx, c); !st)
        return Fail(st.error().code(), fmt::format("channel {}: {}", Q(c.Name), st.error().message()));
      // The warnings are added after the create, so a channel that was refused appears only among
      // the errors.
      for (const auto& k : dropped)
        run.warnings.push_back(fmt::format("channel {}: masked secret {} left out", Q(c.Name), Q(k)));
      for (const auto& k : framing)
        run.warnings.push_back(fmt::format("channel {}: framing header {} left out", Q(c.Name), Q(k)));
      run.created++;
      return Ok();
    });

    // Rules come after the whole hierarchy because their scopes are translated through the maps it
    // filled. An existing rule with the same name is kept as it is and skipped.
    each("alert_rules", "alert rule", [&](store::Store& sp, const json& e) -> Status {
      store::AlertRule r;
      from_json(e, r);
      if (r.Name.empty()) return Fail(Code::kInvalid, "alert rule entry without a name");
      if (auto list = sp.ListAlertRules(ctx, false)) {
        for (const auto& x : *list)
          if (x.Name == r.Name) {
            run.skipped++;
            return Ok();
          }
      }
      // The scope names a row of the exported database: its counterpart here.
      if (!r.ScopeID.empty() && r.ScopeID != store::kNilUUID) {
        // Stays null for a scope type not listed below, and the rule then keeps its scope ID as
        // the document has it. An empty or nil ID never gets this far, as it names no row to
        // translate.
        const std::map<std::string, std::string>* ids = nullptr;
        if (r.ScopeType == "area") ids = &run.area_ids;
        else if (r.ScopeType == "protocol_instance") ids = &run.pi_ids;
        else if (r.ScopeType == "routing_domain") ids = &run.rd_ids;
        else if (r.ScopeType == "network") ids = &run.network_ids;
        if (ids) {
          auto it = ids->find(r.ScopeID);
          // The rule fails instead of being created with an ID from the other database, which here
          // could name nothing. This also happens when the scoped row had an entry but that entry
          // failed, since its ID was then taken out of the map again.
          if (it == ids->end())
            return Fail(Code::kNotFound, fmt::format("alert rule {}: scope {} {} was not imported", Q(r.Name),
                                                     r.ScopeType, r.ScopeID));
          r.ScopeID = it->second;
        }
      }
      r.CreatedBy = importer;
      if (auto st = sp.CreateAlertRule(ctx, r); !st)
        return Fail(st.error().code(), fmt::format("alert rule {}: {}", Q(r.Name), st.error().message()));
      run.created++;
      return Ok();
    });
    return Ok();
  };
  // Failures of single entries do not lead here, as `body` returns Ok after them. What is reported
  // as an internal error is a failure of the transaction as a whole, and the counts are then not
  // answered.
  if (auto st = st_.WithTx(ctx, body); !st) {
    writeInternalError(res, st.error(), "backup: import transaction");
    return;
  }
  // Comes after the transaction has succeeded, so the recorded counts are those of an import that
  // took effect. Only the number of errors is recorded; their texts go to the caller.
  audit(req, "import", "backup", "",
        json{{"type", "configuration"},
             {"created", run.created},
             {"skipped", run.skipped},
             {"errors", static_cast<int64_t>(run.errors.size())}});
  json out = json::object();
  out["created"] = run.created;
  out["skipped"] = run.skipped;
  // An empty list is answered as null, which the endpoint's schema allows for both members, so a
  // client has to accept null as well as a list.
  out["errors"] = run.errors.empty() ? json(nullptr) : json(run.errors);
  out["warnings"] = run.warnings.empty() ? json(nullptr) : json(run.warnings);
  writeJSON(res, 200, out);
}

}  // namespace lantix::api::handlers
