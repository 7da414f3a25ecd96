// Collector configuration administration: list, read, status, create, update,
// toggle and delete the records the collector manager runs, with the configuration
// checked by discovery mode, the rows the system manages itself protected, and the
// identity of a handed-over IS-IS bootstrap recorder kept fixed.
#include <fmt/format.h>

#include <set>

#include "internal/api/handlers/collectors_handler.h"
#include "internal/base/ipaddr.h"
#include "internal/store/collector.h"
#include "internal/store/eigrp.h"

namespace lantix::api::handlers {

namespace {

// The pointer leads into obj, so it holds only while obj lives unchanged. A key with an explicit
// null gives a pointer to a null value, while nullptr means the key is absent or obj is no object.
// Callers that treat the two differently depend on this.
const json* Member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Folds a missing key, a null and a value of another type into the empty string, so that callers
// can compare the text without a type check: {"area": 7} and {} both give "".
std::string TextMember(const json& obj, const char* key) {
  const json* v = Member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool IsIP(const std::string& s) { return ParseIPAddr(s).has_value(); }

// The run statuses a record can be in: what the collector manager, the collectors and
// the toggle write, and so all a caller may give (a row created in any other status
// would be answered outside the record's declared form ever after).
constexpr std::string_view kRunStatuses[] = {"pending", "starting", "discovering", "running",
                                            "degraded", "stopped",  "error"};

// The refusal of a body's `status`: absent or null passes; anything else must be one of
// the run statuses.
std::optional<std::string> statusError(const json& body) {
  // The type is tested before the text is read, since get<std::string>() throws on a number or an
  // object. A status of 5 thus falls through to the refusal, just as "paused" does.
  const json* v = Member(body, "status");
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string())
    for (std::string_view s : kRunStatuses)
      if (v->get<std::string>() == s) return std::nullopt;
  // The list is typed out here and again in the endpoint schemas below, so a status added to
  // kRunStatuses has to be added in those places too.
  return std::string("status must be one of pending, starting, discovering, running, degraded, stopped, error");
}

// The record as the endpoints answer it: the store's JSON form (secrets masked) with
// the handed-over bootstrap flag.
json RecordJSON(store::CollectorConfig c) {
  // The flag is worked out from the record on each answer, and has to be set before the conversion
  // to JSON reads it. The record comes by value so that handlers can move theirs in.
  c.BootstrapProvisioned = store::HasISISBootstrapProvenance(c);
  return json(c);
}

}  // namespace

// Checks run in a fixed order and stop at the first broken rule, so a configuration with two
// mistakes reports one at a time. Null passes, because whether a configuration is required is for
// the calling endpoint to decide. Create and update both run this before
// managedCollectorConfigError.
std::optional<std::string> validateCollectorConfig(const json& config) {
  if (config.is_null()) return std::nullopt;
  std::string mode;
  // A missing or non-string mode leaves the text empty. That skips the mode list and the rules of
  // single modes, while the address checks on snmp and gre further down still apply.
  if (const json* m = Member(config, "discovery_mode"); m && m->is_string()) mode = m->get<std::string>();
  static const std::set<std::string> kModes = {"gre", "snmp", "bgpls", "isis-gre", "isis-snmp", "eigrp-snmp"};
  // "bgpls" is a known mode and passes here, but the message leaves it out because callers can't
  // pick it: managedCollectorConfigError turns it down with a pointer to where BGP-LS is switched
  // on.
  if (!mode.empty() && !kModes.contains(mode))
    return "discovery_mode must be one of gre, snmp, isis-gre, isis-snmp, eigrp-snmp";
  const json* snmp = Member(config, "snmp");
  if (mode == "isis-snmp") {
    const json* h = Member(config, "hierarchy");
    if (!h || !h->is_object()) return "hierarchy is required for discovery_mode 'isis-snmp'";
    std::string area = TextMember(*h, "area");
    // A missing or non-string area reaches the validator as an empty string, so its verdict on
    // that text covers these cases as well.
    if (auto st = store::ValidateISISAreaID(area); !st)
      return "hierarchy.area for discovery_mode 'isis-snmp' " + st.error().message();
    if (snmp && snmp->is_object()) {
      const json* crawl = Member(*snmp, "crawl_abrs");
      // Crawling is tied to the level-2 area. With crawl_abrs true, an area other than "level-2"
      // is refused here even though it has just passed the area check; with crawl_abrs false or
      // absent it goes through.
      if (crawl && crawl->is_boolean() && crawl->get<bool>() && area != "level-2")
        return "hierarchy.area must be level-2 when snmp.crawl_abrs is true";
      const json* boot = Member(*snmp, "bootstrap_recorders");
      // An explicit null counts as present and is refused; leaving the key out is the way to leave
      // the choice open.
      if (boot && !boot->is_boolean()) return "snmp.bootstrap_recorders must be a boolean";
    }
  }
  if (mode == "eigrp-snmp") {
    if (const json* e = Member(config, "eigrp"); e && e->is_object()) {
      const json* walk = Member(*e, "route_walk_interval_seconds");
      // The parser takes a pointer to the plain nlohmann::json type, so the member is copied into
      // one. An absent key is handed over as nullptr and stays distinct from an explicit null,
      // which arrives as a pointer to a null value.
      nlohmann::json plain = walk ? nlohmann::json(*walk) : nlohmann::json();
      // The parser decides what is accepted; the bounds 300 and 2678400 are only the wording of
      // the refusal, so a change of the range has to be made in both places.
      if (!store::ParseEigrpRouteWalkInterval(walk ? &plain : nullptr))
        return fmt::format(
            "eigrp.route_walk_interval_seconds must be 0 (inherit the network discovery interval) or a whole number "
            "of seconds between {} and {}",
            300, 2678400);
    }
  }
  if (snmp && snmp->is_object()) {
    const json* t = Member(*snmp, "target");
    if (t && t->is_string() && !t->get<std::string>().empty() && !IsIP(t->get<std::string>()))
      return "snmp.target must be a valid IP address";
  }
  if (const json* g = Member(config, "gre"); g && g->is_object()) {
    // Both tunnel ends follow the same rule as snmp.target, again whatever the mode. The key is
    // put into the message, as in "gre.remote_ip must be a valid IP address".
    for (const char* k : {"local_ip", "remote_ip"}) {
      const json* v = Member(*g, k);
      if (v && v->is_string() && !v->get<std::string>().empty() && !IsIP(v->get<std::string>()))
        return fmt::format("gre.{} must be a valid IP address", k);
    }
  }
  return std::nullopt;
}

// Judges the stored row, not the request, so handlers call it after loading the row and before
// changing anything. The action word is set into the message as a verb. The bootstrap test comes
// first, so a row matching both tests is answered with the advice about its parent.
std::optional<std::string> managedCollectorConflict(const store::CollectorConfig& c, std::string_view action) {
  if (store::IsManagedISISBootstrapCollector(&c))
    return fmt::format(
        "this collector row is managed by its IS-IS bootstrap parent — change or roll back the parent recorder "
        "instead of trying to {} this child",
        action);
  if (store::IsLantixManagedCollector(&c))
    return fmt::format(
        "this collector row is managed by Lantix's BGP-LS projector — configure BGP-LS on the BMP target or the "
        "BGP-LS peer instead of trying to {} it",
        action);
  return std::nullopt;
}

// Judges what a caller wants to store, where managedCollectorConflict judges what is stored
// already. allow_bootstrap lifts just two refusals, the bootstrap name prefix and the
// provisioned_* keys; the 'bgpls:' prefix, the 'bgpls' mode and the two managed_by values stay
// refused either way.
std::optional<std::string> managedCollectorConfigError(const std::string& name, const json& config,
                                                       bool allow_bootstrap) {
  // Names are tested before the null return below, so a reserved name is refused even when there
  // is no configuration to look at.
  if (name.starts_with(store::kBGPLSCollectorNamePrefix))
    return "collector names beginning with 'bgpls:' are reserved for Lantix's BGP-LS projector";
  if (name.starts_with(store::kISISBootstrapChildNamePrefix) && !allow_bootstrap)
    return "collector names beginning with 'isis-snmp-managed:v1:' are reserved for Lantix's IS-IS bootstrap "
           "reconciler";
  if (config.is_null()) return std::nullopt;
  if (TextMember(config, "discovery_mode") == "bgpls")
    return "discovery_mode 'bgpls' rows are managed by Lantix — enable BGP-LS on a BMP target or add a BGP-LS peer "
           "instead";
  std::string managed = TextMember(config, "managed_by");
  if (managed == "bgpls") return "managed_by 'bgpls' is reserved for Lantix's BGP-LS projector — remove it from the config";
  if (managed == "isis-bootstrap")
    return "managed_by 'isis-bootstrap' is reserved for Lantix's IS-IS bootstrap reconciler — remove it from the "
           "config";
  // Presence alone is enough for a refusal: {"provisioned_at": null} is turned down like a real
  // value, so an ordinary row can't carry any of these keys.
  if (!allow_bootstrap)
    for (const char* k : {"provisioned_by", "provisioned_parent_id", "provisioned_generation", "provisioned_at"})
      if (Member(config, k)) return std::string(k) + " is reserved for Lantix's IS-IS bootstrap handoff";
  return std::nullopt;
}

namespace {

// Expects rec to be the stored record with the caller's changes already merged in. It refuses a
// changed identity value and puts back one that was left out. On a refusal rec may be partly
// rewritten, so the caller has to drop it and not store it.
std::optional<std::string> preserveISISBootstrapIdentity(const store::CollectorConfig& stored,
                                                         store::CollectorConfig& rec, bool had_name, bool had_area) {
  // Sending the same name again is fine; only a different one is refused. had_name tells whether
  // the caller sent the field at all.
  if (had_name && rec.Name != stored.Name) return "name is immutable for an auto-created IS-IS bootstrap recorder";
  rec.Name = stored.Name;
  if (had_area && rec.AreaID != stored.AreaID)
    return "area_id is immutable for an auto-created IS-IS bootstrap recorder";
  rec.AreaID = stored.AreaID;
  // With no new configuration there is nothing to compare, and the stored one is taken over whole.
  if (rec.Config->is_null()) {
    rec.Config = stored.Config;
    return std::nullopt;
  }
  if (!rec.Config->is_object()) return std::nullopt;
  const nlohmann::json& old = stored.Config;
  for (const char* k : {"discovery_mode", "hierarchy", "provisioned_by", "provisioned_parent_id",
                        "provisioned_generation", "provisioned_at"}) {
    // A key the stored configuration lacks is compared as null, so adding it with a real value is
    // refused. The contains test must come first, because operator[] on a const object must not be
    // used with a missing key.
    nlohmann::json before = old.is_object() && old.contains(k) ? old[k] : nlohmann::json();
    if (rec.Config->contains(k) && (*rec.Config)[k] != before)
      return std::string(k) + " is immutable for an auto-created IS-IS bootstrap recorder";
    // A sent configuration replaces the old one whole, so omitted identity keys would be lost
    // without this copy. With a stored provisioned_generation of 3, sending 4 is refused, sending
    // 3 passes, and leaving it out brings the 3 back.
    if (old.is_object() && old.contains(k)) (*rec.Config)[k] = old[k];
  }
  // Within snmp only crawl_abrs is pinned; the target, the credentials and the other settings may
  // change.
  if (old.is_object() && old.contains("snmp") && old["snmp"].is_object()) {
    const nlohmann::json& os = old["snmp"];
    if (rec.Config->contains("snmp") && (*rec.Config)["snmp"].is_object()) {
      nlohmann::json& ns = (*rec.Config)["snmp"];
      // Here too a value missing from the stored section counts as null, so crawl_abrs can't be
      // introduced as true or false on a recorder that was stored without it.
      if (ns.contains("crawl_abrs") && ns["crawl_abrs"] != (os.contains("crawl_abrs") ? os["crawl_abrs"] : nlohmann::json()))
        return "config.snmp.crawl_abrs is immutable for an auto-created IS-IS bootstrap recorder";
      // Restores crawl_abrs when the new snmp section left it out. If the new configuration has no
      // snmp object at all, the branch below takes over the whole stored section, its other
      // settings included.
      if (os.contains("crawl_abrs")) ns["crawl_abrs"] = os["crawl_abrs"];
    } else {
      (*rec.Config)["snmp"] = os;
    }
  }
  return std::nullopt;
}

}  // namespace

// The enabled filter is one-way: "true" narrows the list, while "false", the default, means no
// filter and not "only the disabled ones".
const Endpoint CollectorsHandler::kListCollectorConfigs = {
    .holds = httpd::kStoreRead,
.summary = "The collector configurations",
    .params = Params({kPageParams(), {{.name = "enabled", .type = ParamType::kBoolean,
        .description = "true: only the enabled ones.", .default_value = "false"}}}),
    .answers = {{.status = 200, .description = "One page of collectors.", .schema = httpd::PageOf("CollectorPage", httpd::Ref("Collector"))}},
    .errors = {400, 500},
};

// The store does the filtering and paging and also supplies the total, so the handler passes on
// the limit and offset it parsed and reports the same two back with the page.
void CollectorsHandler::ListCollectorConfigs(Request& req, Response& res) {
  const Input in(req, kListCollectorConfigs);
  Page p = parsePagination(in);
  store::PaginationParams sp;
  sp.Limit = p.limit;
  sp.Offset = p.offset;
  auto page = collectors_.ListCollectorConfigsPaginated(req.ctx, in.Query("enabled").value_or("") == "true", sp);
  if (!page) return writeInternalError(res, page.error(), "list collector configs");
  json list = json::array();
  // Each record is moved out of the page, so page->Records must not be read after this loop;
  // page->Total is untouched by it.
  for (auto& c : page->Records) list.push_back(RecordJSON(std::move(c)));
  writePaginated(res, 200, std::move(list), page->Total, p.limit, p.offset);
}

const Endpoint CollectorsHandler::kGetCollectorConfig = {
    .holds = httpd::kStoreRead,
.summary = "One collector configuration (secrets masked)",
    .params = {PathParam("collectorID", "The collector configuration's ID.")},
    .answers = {{.status = 200, .description = "The collector.", .schema = httpd::Ref("Collector")}},
    .errors = {400, 404},
};

// The record leaves through RecordJSON, which is where its secrets are masked. Writing the store's
// fields to the answer by hand would go around that.
void CollectorsHandler::GetCollectorConfig(Request& req, Response& res) {
  const Input in(req, kGetCollectorConfig);
  auto c = collectors_.GetCollectorConfig(req.ctx, in.Path("collectorID"));
  if (!c) return writeLookupErrorAs404(res, c.error(), "collector config not found", "get collector config");
  writeJSON(res, 200, RecordJSON(std::move(*c)));
}

// The status enum in this schema repeats kRunStatuses and has to follow it.
const Endpoint CollectorsHandler::kGetCollectorStatus = {
    .holds = httpd::kStoreRead,
.summary = "A collector's state as its process last reported it",
    .params = {PathParam("collectorID", "The collector configuration's ID.")},
    .answers = {{.status = 200, .description = "The state.",
                 .schema = R"({"type":"object","properties":{"enabled":{"type":"boolean"},"status":{"type":"string","enum":["pending","starting","discovering","running","degraded","stopped","error"]},"last_seen":{"type":["string","null"],"format":"date-time"},"last_error":{"type":["string","null"]}}})"}},
    .errors = {400, 404},
};

// Builds a small answer from four fields instead of using RecordJSON, so the configuration and its
// credentials don't appear in it at all.
void CollectorsHandler::GetCollectorStatus(Request& req, Response& res) {
  const Input in(req, kGetCollectorStatus);
  auto c = collectors_.GetCollectorConfig(req.ctx, in.Path("collectorID"));
  if (!c) return writeLookupErrorAs404(res, c.error(), "collector config not found", "get collector config for status");
  json j;
  j["enabled"] = c->Enabled;
  // A collector that has reported no error, or has not been seen yet, is answered with an explicit
  // null, so the keys are present in each answer.
  j["last_error"] = c->LastError ? json(*c->LastError) : json(nullptr);
  j["last_seen"] = c->LastSeen ? json(FormatRFC3339(*c->LastSeen)) : json(nullptr);
  j["status"] = c->Status;
  writeJSON(res, 200, j);
}

// name, config and area_id are required by the schema, but an empty name still fits it, so the
// handler tests the values again. The status enum has to follow kRunStatuses.
const Endpoint CollectorsHandler::kCreateCollectorConfig = {
    .holds = httpd::kStoreWrite,
.summary = "Create a collector configuration",
    .body = R"({"type":"object","required":["name","config","area_id"],"properties":{"name":{"type":"string","maxLength":255},"description":{"type":"string"},"config":{"type":"object","x-lantix-max-nodes":100000,"x-lantix-max-depth":32,"description":"The collector's own settings (discovery_mode, targets, credentials …)."},"enabled":{"type":"boolean","default":true},"area_id":{"type":"string","format":"uuid"},"status":{"type":"string","enum":["pending","starting","discovering","running","degraded","stopped","error"]},"config_version":{"type":"integer","minimum":0,"maximum":1073741824,"description":"The first version (0 or absent: 1); at most 2^30, so that the raises of later changes never reach the top of the column."}}})",
    .body_example = R"({"name":"lab-ospf","area_id":"c4e8a2b6-1d3f-4a5c-8e7b-9f0a1b2c3d4e","config":{"discovery_mode":"snmp","snmp":{"target":"10.0.0.1","community":"public"}}})",
    .answers = {{.status = 201, .description = "The collector as stored.", .schema = httpd::Ref("Collector")}},
    .errors = {400, 409, 500},
};

// Runs in the order decode, defaults, required fields, rules, store, audit. Checks with a 400 come
// before the store call, so a refused request leaves no row behind.
void CollectorsHandler::CreateCollectorConfig(Request& req, Response& res) {
  const Input in(req, kCreateCollectorConfig);
  json body;
  if (!decodeBody(in, res, &body)) return;
  if (auto msg = statusError(body)) return writeError(res, 400, *msg);
  store::CollectorConfig c;
  try {
    // The conversion throws when a member has a type the record can't take. Catching it here makes
    // that the caller's 400 and keeps the exception from leaving the handler.
    c = body.get<store::CollectorConfig>();
  } catch (const std::exception&) {
    return writeError(res, 400, "invalid JSON body");
  }
  // The defaults look at the body and not just the record, because once converted an absent
  // enabled can't be told from an explicit false. Sending false keeps the collector off; leaving
  // it out switches it on.
  if (!body.contains("enabled")) c.Enabled = true;
  if (!body.contains("status") || c.Status.empty()) c.Status = "pending";
  // An explicit 0 counts as absent, so {"config_version": 0} is stored as 1 and {"config_version":
  // 7} as 7.
  if (!body.contains("config_version") || c.ConfigVersion == 0) c.ConfigVersion = 1;
  if (c.Name.empty()) return writeError(res, 400, "name is required");
  if (c.Config->is_null()) return writeError(res, 400, "config is required");
  // The optional is tested before it is dereferenced, and bodyUUIDs below relies on that when it
  // reads *c.AreaID.
  if (!c.AreaID || c.AreaID->empty()) return writeError(res, 400, "area_id is required");
  if (!bodyUUIDs(res, "area_id", {*c.AreaID})) return;
  json cfg = c.Config;
  if (auto msg = validateCollectorConfig(cfg)) return writeError(res, 400, *msg);
  // Passing false means that no caller can create a row with a bootstrap child's name or
  // provisioned_* keys.
  if (auto msg = managedCollectorConfigError(c.Name, cfg, false)) return writeError(res, 400, *msg);
  // Crawling without a word on bootstrap_recorders switches the recorders on: {"crawl_abrs": true}
  // is stored with "bootstrap_recorders": true beside it, while an explicit false stays false. The
  // change goes into c.Config, the copy that is stored; cfg served the checks only.
  if (c.Config->is_object() && TextMember(cfg, "discovery_mode") == "isis-snmp" && c.Config->contains("snmp") &&
      (*c.Config)["snmp"].is_object()) {
    auto& snmp = (*c.Config)["snmp"];
    if (snmp.contains("crawl_abrs") && snmp["crawl_abrs"] == true && !snmp.contains("bootstrap_recorders"))
      snmp["bootstrap_recorders"] = true;
  }
  if (auto st = collectors_.CreateCollectorConfig(req.ctx, c); !st)
    return writeInternalError(res, callerInput(st.error()), "create collector config");
  // Audited only once the store has accepted the row, so a failed create leaves no entry for a
  // collector that doesn't exist.
  audit(req, "create", "collector", c.ID, json{{"name", c.Name}});
  writeJSON(res, 201, RecordJSON(std::move(c)));
}

// No member is required, since an absent one keeps its stored value. The status is checked against
// the enum but not applied, and here as well the enum has to follow kRunStatuses.
const Endpoint CollectorsHandler::kUpdateCollectorConfig = {
    .holds = httpd::kStoreWrite,
.summary = "Change a collector configuration",
    .params = {PathParam("collectorID", "The collector configuration's ID.")},
    .body = R"({"type":"object","properties":{"name":{"type":["string","null"],"maxLength":255,"description":"Null or empty: the name stays (refused on an IS-IS recorder handed over by its bootstrap: 400 \"name cannot be empty or null\")."},"description":{"type":"string"},"config":{"type":["object","null"],"x-lantix-max-nodes":100000,"x-lantix-max-depth":32,"x-lantix-null-as-absent":true,"description":"The collector's own settings (discovery_mode, targets, credentials …), replaced whole; absent or null: they stay."},"enabled":{"type":"boolean","default":true},"area_id":{"type":["string","null"],"format":"uuid","description":"Null: the area stays (refused on an IS-IS recorder handed over by its bootstrap: 400 \"area_id cannot be empty or null\")."},"status":{"type":"string","enum":["pending","starting","discovering","running","degraded","stopped","error"]},"config_version":{"type":"integer","minimum":0,"maximum":1073741824,"x-lantix-lenient":true,"description":"Not read: the server raises the version on every change."}}})",
    .body_example = R"({"description":"the lab's OSPF collector"})",
    .answers = {{.status = 200, .description = "The collector as stored.", .schema = httpd::Ref("Collector")}},
    .errors = {400, 404, 409, 500},
};

// Merges the body into a copy of the stored row, then checks the merged result as a whole. An
// update of the description alone therefore also runs the stored configuration through the current
// rules, and can be refused because of it.
void CollectorsHandler::UpdateCollectorConfig(Request& req, Response& res) {
  const Input in(req, kUpdateCollectorConfig);
  auto stored = collectors_.GetCollectorConfig(req.ctx, in.Path("collectorID"));
  if (!stored) return writeLookupErrorAs404(res, stored.error(), "collector config not found", "get collector config for update");
  json body;
  if (!decodeBody(in, res, &body)) return;
  // Tested before any field is looked at, so a managed row answers 409 whatever valid JSON the
  // body holds.
  if (auto msg = managedCollectorConflict(*stored, "update")) return writeError(res, 409, *msg);
  // An update leaves the status to the collector manager, but a value no record can
  // hold is still the caller's mistake.
  if (auto msg = statusError(body)) return writeError(res, 400, *msg);
  // Taken from the stored row, because the merged one holds the caller's values and could claim a
  // handover that never took place.
  bool provisioned = store::HasISISBootstrapProvenance(*stored);
  store::CollectorConfig rec = *stored;
  bool had_name = body.contains("name"), had_area = body.contains("area_id");
  // Returns false for a wrong type only. Null returns true with out left empty, which the callers
  // read as "keep the stored value". Call it only for a key known to be present: operator[] on the
  // non-const body would add a missing one as null.
  auto text_or_null = [&](const char* key, std::optional<std::string>& out) -> bool {
    const json& v = body[key];
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  if (had_name) {
    std::optional<std::string> name;
    if (!text_or_null("name", name)) return writeError(res, 400, "invalid JSON body");
    // On an ordinary row a null or empty name means no change, but on a handed-over recorder it is
    // refused outright instead of being quietly ignored.
    if (provisioned && (!name || name->empty())) return writeError(res, 400, "name cannot be empty or null");
    if (name && !name->empty()) rec.Name = *name;
  }
  if (body.contains("description")) {
    if (!body["description"].is_string()) return writeError(res, 400, "invalid JSON body");
    if (!body["description"].get<std::string>().empty()) rec.Description = body["description"].get<std::string>();
  }
  if (body.contains("config") && !body["config"].is_null()) {
    if (!body["config"].is_object()) return writeError(res, 400, "invalid JSON body");
    // The configuration is replaced, not merged: a stored {"gre": …, "snmp": …} updated with only
    // {"snmp": …} loses its gre section.
    rec.Config = nlohmann::json(body["config"]);
  }
  if (had_area) {
    std::optional<std::string> area;
    if (!text_or_null("area_id", area)) return writeError(res, 400, "invalid JSON body");
    if (provisioned && (!area || area->empty())) return writeError(res, 400, "area_id cannot be empty or null");
    // The UUID check is skipped for null, which keeps the stored area. bodyUUIDs is given res for
    // its refusal, hence the bare return.
    if (area && !bodyUUIDs(res, "area_id", {*area})) return;
    if (area) rec.AreaID = *area;
  }
  if (body.contains("enabled")) {
    if (!body["enabled"].is_boolean()) return writeError(res, 400, "invalid JSON body");
    rec.Enabled = body["enabled"].get<bool>();
  }
  // Has to run after the merge, as it compares the merged record with the stored one, and before
  // cfg is copied, so that the checks below see the restored identity keys.
  if (provisioned)
    if (auto msg = preserveISISBootstrapIdentity(*stored, rec, had_name, had_area)) return writeError(res, 400, *msg);
  json cfg = rec.Config;
  if (auto msg = validateCollectorConfig(cfg)) return writeError(res, 400, *msg);
  // The bootstrap exemption needs all three: the stored row was handed over, its name is
  // unchanged, and the merged record still shows the handover. An ordinary row that is sent
  // provisioned_* keys fails the first test and is refused by the next check.
  bool allow = provisioned && rec.Name == stored->Name && store::HasISISBootstrapProvenance(rec);
  if (auto msg = managedCollectorConfigError(rec.Name, cfg, allow)) return writeError(res, 400, *msg);
  if (auto st = collectors_.UpdateCollectorConfig(req.ctx, rec); !st)
    return writeInternalError(res, callerInput(st.error()), "update collector config");
  audit(req, "update", "collector", rec.ID);
  // Read again so that the answer shows what the store made of the change, such as the raised
  // version. If that read fails the update has still been stored, so the merged record is answered
  // instead of an error.
  auto fresh = collectors_.GetCollectorConfig(req.ctx, rec.ID);
  writeJSON(res, 200, RecordJSON(fresh ? std::move(*fresh) : std::move(rec)));
}

const Endpoint CollectorsHandler::kDeleteCollectorConfig = {
    .holds = httpd::kStoreWrite,
.summary = "Delete a collector configuration",
    .params = {PathParam("collectorID", "The collector configuration's ID.")},
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {400, 404, 409, 500},
};

// The row is loaded before it is deleted, both to answer 404 for an unknown ID and because the
// managed check needs its contents.
void CollectorsHandler::DeleteCollectorConfig(Request& req, Response& res) {
  const Input in(req, kDeleteCollectorConfig);
  std::string id = in.Path("collectorID");
  auto stored = collectors_.GetCollectorConfig(req.ctx, id);
  if (!stored) return writeLookupErrorAs404(res, stored.error(), "collector config not found", "get collector config for delete");
  if (auto msg = managedCollectorConflict(*stored, "delete")) return writeError(res, 409, *msg);
  if (auto st = collectors_.DeleteCollectorConfig(req.ctx, id); !st)
    return writeInternalError(res, callerInput(st.error()), "delete collector config");
  // Written after the store has confirmed the deletion; a failed one returns above without an
  // entry.
  audit(req, "delete", "collector", id);
  res.status = 204;
}

// Takes no body: the new state is the opposite of the stored one, so calling it twice brings the
// collector back to where it was.
const Endpoint CollectorsHandler::kToggleCollectorConfig = {
    .holds = httpd::kStoreWrite,
.summary = "Switch a collector on or off",
    .params = {PathParam("collectorID", "The collector configuration's ID.")},
    .answers = {{.status = 200, .description = "The collector as stored.", .schema = httpd::Ref("Collector")}},
    .errors = {400, 404, 409, 500},
};

// Goes through the same store call as an update but skips the configuration checks, since name and
// configuration stay as they are.
void CollectorsHandler::ToggleCollectorConfig(Request& req, Response& res) {
  const Input in(req, kToggleCollectorConfig);
  std::string id = in.Path("collectorID");
  auto stored = collectors_.GetCollectorConfig(req.ctx, id);
  if (!stored) return writeLookupErrorAs404(res, stored.error(), "collector config not found", "get collector config for toggle");
  if (auto msg = managedCollectorConflict(*stored, "toggle")) return writeError(res, 409, *msg);
  store::CollectorConfig rec = *stored;
  rec.Enabled = !rec.Enabled;
  // A collector switched on starts over at "pending", whatever it last reported; one switched off
  // is "stopped". Both are among kRunStatuses, as the declared answer requires.
  rec.Status = rec.Enabled ? "pending" : "stopped";
  if (auto st = collectors_.UpdateCollectorConfig(req.ctx, rec); !st)
    return writeInternalError(res, callerInput(st.error()), "toggle collector config");
  // By now the switch is stored. The status is then written by a separate call whose result is
  // dropped on purpose, so a failure there doesn't turn a completed toggle into an error.
  audit(req, "toggle", "collector", id, json{{"enabled", rec.Enabled}});
  (void)collectors_.UpdateCollectorStatus(req.ctx, id, rec.Status, std::nullopt);
  // Read after both writes, so the answer reflects the two together; rec stands in if the read
  // fails.
  auto fresh = collectors_.GetCollectorConfig(req.ctx, id);
  writeJSON(res, 200, RecordJSON(fresh ? std::move(*fresh) : std::move(rec)));
}

// Ties each handler to its Endpoint. A handler also builds its Input from that same constant, so
// the pair named here and the one used inside the handler have to match.
void CollectorsHandler::Bind(httpd::Bindings& b) {
  bindEndpoints<CollectorsHandler>(b, this, {
      {"ListCollectorConfigs", &CollectorsHandler::ListCollectorConfigs, &kListCollectorConfigs},
      {"GetCollectorConfig", &CollectorsHandler::GetCollectorConfig, &kGetCollectorConfig},
      {"GetCollectorStatus", &CollectorsHandler::GetCollectorStatus, &kGetCollectorStatus},
      {"CreateCollectorConfig", &CollectorsHandler::CreateCollectorConfig, &kCreateCollectorConfig},
      {"UpdateCollectorConfig", &CollectorsHandler::UpdateCollectorConfig, &kUpdateCollectorConfig},
      {"ToggleCollectorConfig", &CollectorsHandler::ToggleCollectorConfig, &kToggleCollectorConfig},
      {"DeleteCollectorConfig", &CollectorsHandler::DeleteCollectorConfig, &kDeleteCollectorConfig},
  });
}

}  // namespace lantix::api::handlers
