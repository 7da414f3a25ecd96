// SNMP targets and credential profiles. Secrets are enciphered by the store; every
// answer masks them as "***", and a client that sends the masked form back keeps the
// stored value.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/snmp_handler.h"
#include "internal/bus/bus.h"
#include "internal/bus/subjects.h"
#include "internal/store/collector.h"
#include "internal/store/errors.h"
#include "internal/store/hierarchy.h"
#include "internal/store/memberships.h"
#include "internal/store/settings.h"
#include "internal/store/snmp_targets.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers {

using admin::Got;

namespace {

// Must equal what the records' JSON form writes for a secret. The updates compare against it; if
// the two differed, a client sending back what it had read would overwrite the real secret with
// the mask.
constexpr std::string_view kMask = "***";
// The enciphered form of a secret (marker, nonce, tag, base64) must fit the 255
// characters of the profile columns.
constexpr size_t kMaxSecretBytes = 158;

// Used for comparing only; the callers keep the protocol name as the client spelled it.
std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// SNMPv1 is refused: every poll of such a target would fail.
std::optional<std::string> normalizeSNMPVersion(std::string_view v) {
  // An empty version means v2c. An update must therefore test for empty first, or leaving the
  // version out would turn a v3 target into a v2c one.
  if (v.empty()) return "v2c";
  if (v == "2c" || v == "v2c") return "v2c";
  if (v == "3" || v == "v3") return "v3";
  // The match is exact, so "1", "v1" and also "V3" end here; callers answer 400.
  return std::nullopt;
}

// The empty name is accepted and means that no protocol was given. Case does not matter: "sha-256"
// becomes "SHA-256" for the lookup.
bool validSNMPAuthProto(std::string_view p) {
  static const std::set<std::string> kOK = {"",       "MD5",    "SHA",     "SHA224",  "SHA256", "SHA384",
                                            "SHA512", "SHA-224", "SHA-256", "SHA-384", "SHA-512"};
  return kOK.count(Upper(p)) > 0;
}

// Works as the check above. The hyphen is optional, so "aes256c" and "AES-256C" both pass.
bool validSNMPPrivProto(std::string_view p) {
  static const std::set<std::string> kOK = {"",        "DES",     "AES",     "AES128",   "AES192",  "AES256",
                                            "AES-128", "AES-192", "AES-256", "AES192C",  "AES256C", "AES-192C",
                                            "AES-256C"};
  return kOK.count(Upper(p)) > 0;
}

// Returns the 400 message, or "" when all is well. The version must already be normalized: with
// "3" in place of "v3" the test for the user would be passed over.
std::string validateV3Config(std::string_view version, const std::optional<store::SNMPV3>& v3) {
  if (version == "v3" && (!v3 || v3->User.empty())) return "v3_config with a user is required for version v3";
  // Runs for v2c as well: a v2c target may carry a v3_config without a user, but a protocol name
  // outside the lists is refused all the same.
  if (v3) {
    if (!validSNMPAuthProto(v3->AuthProto))
      return "invalid v3 auth_proto: use MD5 or SHA/SHA-224/SHA-256/SHA-384/SHA-512";
    if (!validSNMPPrivProto(v3->PrivProto))
      return "invalid v3 priv_proto: use DES or AES/AES-192/AES-256/AES-192C/AES-256C";
  }
  return "";
}

// Reads the eleven text keys (short over long); false when a key is not a text.
bool V3ToStore(const json& in, store::SNMPV3& out) {
  // Reads one field under its two accepted names. Both are type-checked, so a number under the
  // long name is refused even when the short one holds a good text.
  auto pick = [&](const char* short_key, const char* long_key, std::string& field) {
    std::string a, b;
    Got ga = admin::GetText(in, short_key, a);
    Got gb = admin::GetText(in, long_key, b);
    if (ga == Got::kBad || gb == Got::kBad) return false;
    // An empty short key does not hide the long one: {"user":"","username":"ops"} gives "ops".
    field = !a.empty() ? a : b;
    return true;
  };
  // Stops at the first bad key and may leave out partly filled. Both callers pass a local and drop
  // it on false.
  if (!pick("user", "username", out.User) || !pick("auth_proto", "auth_protocol", out.AuthProto) ||
      !pick("auth_pass", "auth_password", out.AuthPass) || !pick("priv_proto", "priv_protocol", out.PrivProto) ||
      !pick("priv_pass", "priv_password", out.PrivPass))
    return false;
  // The one key without a second spelling.
  return admin::GetText(in, "context_name", out.ContextName) != Got::kBad;
}

json Masked(const store::SNMPTarget& t) {
  json j;
  to_json(j, t);  // the record's JSON form masks the community and pass phrases
  return j;
}

// The "***" that clients see in a profile comes from this conversion, and
// UpdateSNMPCredentialProfile recognizes it when it is sent back.
json Masked(const store::SNMPCredentialProfile& p) {
  json j;
  to_json(j, p);
  return j;
}

// For example "community exceeds maximum length (158 bytes)". The number comes from the constant,
// so message and check cannot drift apart.
std::string SecretTooLong(std::string_view key) {
  return fmt::format("{} exceeds maximum length ({} bytes)", key, kMaxSecretBytes);
}

}  // namespace

// ---- targets ----

namespace {

// What an SNMP target and a credential profile answer as.
constexpr std::string_view kSNMPTargetSchema = R"({"type":"object","description":"An SNMP target; its community and v3 secrets are masked.","properties":{"id":{"type":"string","format":"uuid"},"device_id":{"type":"string","format":"uuid"},"hostname":{"type":"string"},"port":{"type":"integer"},"version":{"type":"string","enum":["v2c","v3"]},"enabled":{"type":"boolean"},"credential_profile_id":{"type":["string","null"]}},"additionalProperties":true})";
// Lists only part of the members; additionalProperties is true so that the masked credentials in
// the answer still fit the schema.
constexpr std::string_view kSNMPProfileSchema = R"({"type":"object","description":"An SNMP credential profile; its secrets are masked.","properties":{"id":{"type":"string","format":"uuid"},"name":{"type":"string"},"description":{"type":"string"},"version":{"type":"string","enum":["v2c","v3"]},"is_default_l2":{"type":"boolean"}},"additionalProperties":true})";

}  // namespace

// The port's range is left to the handler because 0 is a legal value here, standing for the
// default.
const Endpoint SNMPHandler::kCreateSNMPTarget = {
    .holds = httpd::kStoreWrite,
.summary = "Create an SNMP target (a device to poll)",
    .body = R"({"type":"object","properties":{"device_id":{"type":"string","format":"uuid"},"hostname":{"type":"string"},"port":{"type":"integer","minimum":0,"maximum":65535,"description":"0 or absent: 161.","x-lantix-checked-by-handler":true},"version":{"type":"string","enum":["v2c","v3"]},"community":{"type":"string"},"v3_config":{"type":"object"},"credential_profile_id":{"type":"string","format":"uuid"},"enabled":{"type":"boolean"}},"required":["hostname"]})",
    .body_example = R"({"device_id":"5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21","hostname":"10.0.12.1","version":"v2c","community":"public"})",
    .answers = {{.status = 201, .description = "The target.", .schema = std::string(kSNMPTargetSchema)}},
    .errors = {400, 404, 409, 500},
};

// Goes from cheap to costly: types first, then required members and formats, then the lookups of
// profile and device, and the insert last. A request refused on the way has stored nothing.
void SNMPHandler::CreateSNMPTarget(Request& req, Response& res) {
  const Input in(req, kCreateSNMPTarget);
  json body;
  // On false the answer has already been written by decodeBody, so the handler just leaves.
  if (!decodeBody(in, res, &body)) return;
  store::SNMPTarget t;
  // The texts land directly in the new record. Version is still as the client wrote it at this
  // point and is normalized further down.
  for (auto [key, out] : {std::pair{"device_id", &t.DeviceID}, std::pair{"hostname", &t.Hostname},
                          std::pair{"version", &t.Version}, std::pair{"community", &t.Community},
                          std::pair{"credential_profile_id", &t.CredentialProfileID}}) {
    if (admin::GetText(body, key, *out) == Got::kBad) return admin::WriteBadType(res, key, "string");
  }
  // Read as 64 bits and checked before the narrowing cast: 4294967457 is 2^32 + 161 and would
  // otherwise turn into a harmless-looking 161.
  int64_t port = 0;
  Got pg = admin::GetInt(body, "port", port);
  if (pg == Got::kBad) return admin::WriteBadType(res, "port", "integer");
  // A target polls from the start unless the request says otherwise; enabled is copied over only
  // when it was sent.
  t.Enabled = true;
  bool enabled = true;
  Got eg = admin::GetBool(body, "enabled", enabled);
  if (eg == Got::kBad) return admin::WriteBadType(res, "enabled", "boolean");
  if (eg == Got::kValue) t.Enabled = enabled;
  // A null is the same as an absent key: the target gets no v3 settings.
  if (auto it = body.find("v3_config"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return admin::WriteBadType(res, "v3_config", "object");
    store::SNMPV3 v3;
    if (!V3ToStore(*it, v3)) return admin::WriteBadType(res, "v3_config", "object of strings");
    t.V3Config = v3;
  }
  if (t.DeviceID.empty()) return writeError(res, 400, "device_id is required");
  if (!admin::IsUUID(t.DeviceID)) return writeError(res, 400, "device_id must be a UUID");
  if (t.Hostname.empty()) return writeError(res, 400, "hostname is required");
  if (port < 0 || port > 65535) return writeError(res, 400, "port must be between 1 and 65535");
  // An absent port has stayed 0 from above, so absent and 0 both become 161, while 1161 is kept.
  t.Port = port == 0 ? 161 : static_cast<int>(port);
  auto v = normalizeSNMPVersion(t.Version);
  if (!v) return writeError(res, 400, "invalid version: use v2c or v3");
  // The normalized form has to be in place before validateV3Config compares it with "v3".
  t.Version = *v;
  if (auto m = validateV3Config(t.Version, t.V3Config); !m.empty()) return writeError(res, 400, m);
  if (!t.CredentialProfileID.empty()) {
    // A malformed ID cannot name a profile, so it gets the same answer as an unknown one without
    // asking the store.
    if (!admin::IsUUID(t.CredentialProfileID)) return writeError(res, 400, "credential profile not found");
    auto p = stores_.snmp_targets.GetSNMPCredentialProfile(req.ctx, t.CredentialProfileID);
    if (!p) {
      // A 400 and not a 404: the missing thing is named inside the body, it is not what the
      // request addresses. Other store errors stay internal.
      if (store::IsNotFound(p.error())) return writeError(res, 400, "credential profile not found");
      return writeInternalError(res, p.error(), "get snmp credential profile");
    }
  }
  // The existence check comes before the insert so that an unknown device gets its own message.
  auto dev = stores_.topology.GetDevice(req.ctx, t.DeviceID);
  if (!dev) return writeLookupError(res, dev.error(), "device not found", "get device");
  if (auto st = stores_.snmp_targets.CreateSNMPTarget(req.ctx, t); !st) {
    // A device can have one target. The constraint's name in the store's message tells this
    // duplicate from others, so renaming the constraint in the database would lose the specific
    // 409 text.
    if (st.error().code() == Code::kDuplicate &&
        st.error().message().find("snmp_target_device_id_key") != std::string::npos)
      return writeError(res, 409, "device already has an SNMP target");
    return writeInternalError(res, callerInput(st.error()), "create snmp target");
  }
  // Written after the insert, when t.ID is known, and limited to the hostname so that no
  // credential reaches the audit trail.
  audit(req, "create", "snmp_target", t.ID, json{{"hostname", t.Hostname}});
  writeJSON(res, 201, Masked(t));
}

const Endpoint SNMPHandler::kListSNMPTargets = {
    .holds = httpd::kStoreRead,
.summary = "The SNMP targets",
    .params = kPageParams(),
    .answers = {{.status = 200, .description = "One page of targets.", .schema = httpd::PageOf("SNMPTargetPage", kSNMPTargetSchema)}},
    .errors = {400, 500},
};

// The page size and offset in the answer are those handed to the store, so a client can count on
// them for the next page.
void SNMPHandler::ListSNMPTargets(Request& req, Response& res) {
  const Input in(req, kListSNMPTargets);
  Page p = parsePagination(in);
  auto page = stores_.snmp_targets.ListSNMPTargetsPaginated(req.ctx, p.limit, p.offset);
  if (!page) return writeInternalError(res, page.error(), "list snmp targets");
  json arr = json::array();
  for (const auto& t : page->Targets) arr.push_back(Masked(t));
  writePaginated(res, 200, std::move(arr), page->Total, p.limit, p.offset);
}

const Endpoint SNMPHandler::kListDevicesWithoutSNMP = {
    .holds = httpd::kStoreRead,
.summary = "The devices no SNMP target polls",
    .params = {{.name = "network_id", .description = "The network whose devices are listed.", .required = true,
                .missing = "network_id is required", .invalid = "network_id must be a UUID"}},
    .answers = {{.status = 200,
                 .description = "The devices.",
                 .schema = httpd::ArrayOf(httpd::Object(R"("device_id":{"type":"string","format":"uuid"},
                   "router_id":{"type":"string"},"hostname":{"type":"string"},"dns_name":{"type":"string"},
                   "device_type":{"type":"string"})",
                                                        {"device_id", "router_id"}))}},
    .errors = {400, 500},
};

// Answers a plain array without paging, so a large network comes back in one piece.
void SNMPHandler::ListDevicesWithoutSNMP(Request& req, Response& res) {
  const Input in(req, kListDevicesWithoutSNMP);
  auto n = in.Query("network_id");
  // The optional is empty when the parameter is absent; the second half catches "network_id=" with
  // nothing after it.
  if (!n || n->empty()) return writeError(res, 400, "network_id is required");
  if (!admin::IsUUID(*n)) return writeError(res, 400, "network_id must be a UUID");
  auto list = stores_.snmp_targets.ListDevicesWithoutSNMP(req.ctx, *n);
  if (!list) return writeInternalError(res, list.error(), "list devices without snmp");
  json arr = json::array();
  for (const auto& d : *list) {
    json j;
    to_json(j, d);
    arr.push_back(std::move(j));
  }
  writeJSON(res, 200, arr);
}

// The schema allows no further members, so a field added to the summary's JSON form must be added
// here as well. The three last_ times are not required, since a network may have none yet.
const Endpoint SNMPHandler::kGetNetworkEnrichmentSummary = {
    .holds = httpd::kStoreRead,
.summary = "How far SNMP enrichment covers a network's devices",
    .params = {PathParam("networkID", "The network's ID.")},
    .answers = {{.status = 200, .description = "The coverage.", .schema = R"({"type":"object","description":"How far SNMP enrichment covers a network's devices.","required":["network_id","total_devices","devices_with_snmp","snmp_active","snmp_stale","snmp_errored","snmp_disabled","router_targets","router_active","l2_neighbor_count","l2_unresolved_count"],"properties":{"network_id":{"type":"string","format":"uuid"},"total_devices":{"type":"integer"},"devices_with_snmp":{"type":"integer"},"snmp_active":{"type":"integer"},"snmp_stale":{"type":"integer"},"snmp_errored":{"type":"integer"},"snmp_disabled":{"type":"integer"},"router_targets":{"type":"integer"},"router_active":{"type":"integer"},"l2_neighbor_count":{"type":"integer"},"l2_unresolved_count":{"type":"integer"},"last_discovery_at":{"type":"string","format":"date-time"},"last_poll_at":{"type":"string","format":"date-time"},"last_l2_enrichment_at":{"type":"string","format":"date-time"}},"additionalProperties":false})"}},
    .errors = {400, 404, 500},
};

void SNMPHandler::GetNetworkEnrichmentSummary(Request& req, Response& res) {
  const Input in(req, kGetNetworkEnrichmentSummary);
  const std::string id = in.Path("networkID");
  // Looked up just for the 404: the summary is asked for only once the network is known to exist.
  auto net = stores_.routing_hierarchy.GetNetwork(req.ctx, id);
  if (!net) return writeLookupErrorAs404(res, net.error(), "network not found", "get network for enrichment summary");
  auto sum = stores_.snmp_targets.GetNetworkEnrichmentSummary(req.ctx, id);
  if (!sum) return writeInternalError(res, sum.error(), "get network enrichment summary");
  json j;
  to_json(j, *sum);
  writeJSON(res, 200, j);
}

// The body may be left out altogether; the run then covers all active areas and needs the
// community from the system setting.
const Endpoint SNMPHandler::kAutoDiscoverSNMPTargets = {
    .holds = httpd::kStoreWrite,
.summary = "Create SNMP targets for the devices that have none",
    .body = R"({"type":"object","properties":{"network_id":{"type":"string","format":"uuid"},"community":{"type":"string"},"credential_profile_id":{"anyOf":[{"type":"string","format":"uuid"},{"type":"string","enum":[""]}],"description":"Empty or absent: the network's profile when it has one, else the community."}}})",
    .body_example = R"({"network_id":"8a3c5e10-6f2b-4c1d-9e7a-0b4d2f6c8e11","community":"public"})",
    .body_optional = true,
    .answers = {{.status = 200, .description = "How many targets were created.",
                 .schema = httpd::Object(R"("created":{"type":"integer"})", {"created"})}},
    .errors = {400, 404, 500},
};

// Settles the credentials first, then walks the devices area by area and creates a target for each
// one that lacks it. Devices are handled one at a time, so targets created before a later failure
// remain.
void SNMPHandler::AutoDiscoverSNMPTargets(Request& req, Response& res) {
  const Input in(req, kAutoDiscoverSNMPTargets);
  json body;
  // The last argument lets an empty body pass, matching body_optional in the endpoint.
  if (!decodeBody(in, res, &body, true)) return;
  std::string community, profile_id, network_id;
  for (auto [key, out] : {std::pair{"community", &community}, std::pair{"credential_profile_id", &profile_id},
                          std::pair{"network_id", &network_id}}) {
    if (admin::GetText(body, key, *out) == Got::kBad) return admin::WriteBadType(res, key, "string");
  }
  if (!network_id.empty()) {
    if (!admin::IsUUID(network_id)) return writeError(res, 400, "network_id must be a UUID");
    auto net = stores_.routing_hierarchy.GetNetwork(req.ctx, network_id);
    if (!net) return writeLookupError(res, net.error(), "network not found", "get network for snmp test");
    // The network's profile fills in only when the request names none. Through this step it also
    // wins over a community in the request, because a profile, once found, decides the credentials
    // below.
    if (profile_id.empty() && net->SNMPCredentialProfileID) profile_id = *net->SNMPCredentialProfileID;
  }
  std::string profile_version;
  if (!profile_id.empty()) {
    if (!admin::IsUUID(profile_id)) return writeError(res, 400, "credential profile not found");
    auto p = stores_.snmp_targets.GetSNMPCredentialProfile(req.ctx, profile_id);
    // The 400 is passed explicitly because the profile is an input here and not the addressed
    // resource. It also covers a profile ID that came from the network's record.
    if (!p) return writeLookupError(res, p.error(), "credential profile not found", "get snmp credential profile", 400);
    // Kept for the targets made below, whose version must match the kind of credentials the
    // profile holds.
    profile_version = p->Version;
  } else if (community.empty()) {
    // No community is built in: the deployment's setting, or the request, must give one.
    auto setting = stores_.settings.GetSystemSetting(req.ctx, "snmp.default_community");
    // Taken only when the read worked and gave a text; otherwise community is still empty and the
    // next test answers 400.
    if (setting && !setting->empty()) community = *setting;
    if (community.empty()) {
      return writeError(res, 400,
                        "community is required: give community or credential_profile_id, or set "
                        "snmp.default_community");
    }
  }
  // All targets are read, whatever their network and whether enabled or not, so a target that was
  // switched off is not joined by a second one.
  auto existing = stores_.snmp_targets.ListSNMPTargets(req.ctx);
  if (!existing) return writeInternalError(res, existing.error(), "list existing snmp targets");
  std::set<std::string> skip;
  for (const auto& t : *existing) {
    // Targets without a device ID cannot rule a device out and are left aside.
    if (!t.DeviceID.empty()) skip.insert(t.DeviceID);
  }
  // With a network the areas are those of that network, without one all active areas.
  Result<std::vector<std::string>> areas =
      network_id.empty() ? stores_.memberships.ListActiveAreaIDs(req.ctx) : stores_.hierarchy.ListAreaIDsByNetwork(req.ctx, network_id);
  if (!areas) return writeInternalError(res, areas.error(), "list area IDs");
  int64_t created = 0;
  // A device can be listed in more than one area, as an area border router is. If area A lists r1
  // and r2, area B lists r2 and r3, and r1 already has a target, then r2 and r3 each get one and
  // created is 2.
  std::set<std::string> handled;
  for (const auto& area : *areas) {
    auto devices = stores_.topology.ListDevicesByArea(req.ctx, area);
    // An area whose devices cannot be listed is passed over so that the remaining areas still get
    // their targets.
    if (!devices) continue;
    for (const auto& d : *devices) {
      // skip holds the devices that had a target before this run, handled those met during it.
      // Collectors take part in the topology but are not polled.
      if (skip.count(d.ID) || handled.count(d.ID) || d.IsCollector) continue;
      if (d.RouterID.starts_with("198.18.") || d.RouterID.starts_with("198.19.")) continue;
      // Marked before the insert, so a device whose insert fails is not tried again, and logged
      // again, for its next area.
      handled.insert(d.ID);
      store::SNMPTarget t;
      t.DeviceID = d.ID;
      // The router ID doubles as the address to poll, so a created target works only where that
      // address answers SNMP.
      t.Hostname = d.RouterID;
      t.Port = 161;
      t.Enabled = true;
      // A target gets either the profile or the community, never both. With a profile the version
      // is copied from it; a bare community implies v2c.
      if (!profile_id.empty()) {
        t.CredentialProfileID = profile_id;
        t.Version = profile_version;
      } else {
        t.Version = "v2c";
        t.Community = community;
      }
      // One failed insert is logged and the run goes on. The client sees it only as a lower count.
      if (auto st = stores_.snmp_targets.CreateSNMPTarget(req.ctx, t); !st) {
        log_.Warn("failed to auto-create snmp target", {logging::Err(st.error()), logging::String("device", d.RouterID)});
        continue;
      }
      ++created;
    }
  }
  writeJSON(res, 200, json{{"created", created}});
}

const Endpoint SNMPHandler::kGetSNMPTargetSummary = {
    .holds = httpd::kStoreRead,
.summary = "Counts of the SNMP targets by state",
    .answers = {{.status = 200, .description = "The counts.",
                 .schema = httpd::Object(R"("total":{"type":"integer"},"active":{"type":"integer"},"stale":{"type":"integer"},"counters_enabled":{"type":"boolean"})",
                                         {"total", "active", "stale", "counters_enabled"})}},
    .errors = {500},
};

// The store counts the targets; whether counters are on is completed here from the networks.
void SNMPHandler::GetSNMPTargetSummary(Request& req, Response& res) {
  const Input in(req, kGetSNMPTargetSummary);
  auto s = stores_.snmp_targets.GetSNMPTargetSummary(req.ctx);
  if (!s) return writeInternalError(res, s.error(), "get snmp target summary");
  // A failed read of the networks does not fail the request: the flag then stays as the store's
  // summary gave it.
  if (auto nets = stores_.routing_hierarchy.ListNetworks(req.ctx)) {
    // True as soon as one network has counters enabled; a true from the summary is never taken
    // back.
    for (const auto& n : *nets) s->CountersEnabled = s->CountersEnabled || n.CountersEnabled;
  }
  json j;
  to_json(j, *s);
  writeJSON(res, 200, j);
}

const Endpoint SNMPHandler::kGetSNMPTarget = {
    .holds = httpd::kStoreRead,
.summary = "One SNMP target",
    .params = {PathParam("id", "The record's ID.")},
    .answers = {{.status = 200, .description = "The target.", .schema = std::string(kSNMPTargetSchema)}},
    .errors = {400, 404, 500},
};

void SNMPHandler::GetSNMPTarget(Request& req, Response& res) {
  const Input in(req, kGetSNMPTarget);
  auto t = stores_.snmp_targets.GetSNMPTarget(req.ctx, in.Path("id"));
  if (!t) return writeLookupError(res, t.error(), "snmp target not found", "get snmp target");
  writeJSON(res, 200, Masked(*t));
}

// device_id is accepted and ignored so that a client can send back a whole record it has read. The
// handler never moves a target to another device.
const Endpoint SNMPHandler::kUpdateSNMPTarget = {
    .holds = httpd::kStoreWrite,
.summary = "Change an SNMP target",
    .params = {PathParam("id", "The record's ID.")},
    .body = R"({"type":"object","properties":{"device_id":{"type":"string","format":"uuid","x-lantix-lenient":true,"description":"Not read: a target stays with the device it was made for."},"hostname":{"type":"string"},"port":{"type":"integer","minimum":0,"maximum":65535,"description":"0: unchanged.","x-lantix-checked-by-handler":true},"version":{"type":"string","enum":["v2c","v3"]},"community":{"type":"string"},"v3_config":{"type":"object"},"credential_profile_id":{"type":"string","format":"uuid"},"enabled":{"type":"boolean"}}})",
    .body_example = R"({"port":1161})",
    .body_optional = true,
    .answers = {{.status = 200, .description = "The target.", .schema = std::string(kSNMPTargetSchema)}},
    .errors = {400, 404, 409, 500},
};

// Lays the sent members over a copy of the stored target, checks the merged result and writes it
// whole. The lookup precedes the body, so an unknown ID answers 404 even with a broken body.
void SNMPHandler::UpdateSNMPTarget(Request& req, Response& res) {
  const Input in(req, kUpdateSNMPTarget);
  const std::string id = in.Path("id");
  auto stored = stores_.snmp_targets.GetSNMPTarget(req.ctx, id);
  if (!stored) return writeLookupErrorAs404(res, stored.error(), "snmp target not found", "get snmp target");
  json body;
  if (!decodeBody(in, res, &body, true)) return;
  // The stored record stays untouched beside the copy because the masked pass phrases are restored
  // from it below.
  store::SNMPTarget t = *stored;
  std::string hostname, version, community, profile;
  for (auto [key, out] : {std::pair{"hostname", &hostname}, std::pair{"version", &version},
                          std::pair{"community", &community}, std::pair{"credential_profile_id", &profile}}) {
    if (admin::GetText(body, key, *out) == Got::kBad) return admin::WriteBadType(res, key, "string");
  }
  int64_t port = 0;
  if (admin::GetInt(body, "port", port) == Got::kBad) return admin::WriteBadType(res, "port", "integer");
  // Checked before the cast to int, as on a create. A 0, sent or left from an absent key, passes
  // here and then changes nothing.
  if (port < 0 || port > 65535) return writeError(res, 400, "port must be between 1 and 65535");
  bool enabled = false;
  Got eg = admin::GetBool(body, "enabled", enabled);
  if (eg == Got::kBad) return admin::WriteBadType(res, "enabled", "boolean");
  // An empty text counts as not sent, so a hostname can be replaced but not cleared.
  if (!hostname.empty()) t.Hostname = hostname;
  if (port != 0) t.Port = static_cast<int>(port);
  // The test for empty is essential: normalizeSNMPVersion reads "" as v2c and would downgrade a v3
  // target on every update that leaves the version out.
  if (!version.empty()) {
    auto v = normalizeSNMPVersion(version);
    if (!v) return writeError(res, 400, "invalid version: use v2c or v3");
    t.Version = *v;
  }
  // Both an absent community and the mask keep the stored one, so a client can edit other members
  // without knowing the secret.
  if (!community.empty() && community != kMask) t.Community = community;
  // Three cases: an absent key keeps the stored settings, null removes them, and an object
  // replaces them as a whole.
  if (auto it = body.find("v3_config"); it != body.end()) {
    if (it->is_null()) {
      t.V3Config.reset();
    } else {
      if (!it->is_object()) return admin::WriteBadType(res, "v3_config", "object");
      store::SNMPV3 v3;
      if (!V3ToStore(*it, v3)) return admin::WriteBadType(res, "v3_config", "object of strings");
      // Only the mask brings back a stored pass phrase. With {"user":"ops","auth_pass":"***"} the
      // auth pass phrase is kept, while the privacy one, not sent at all, becomes empty.
      if (stored->V3Config) {
        if (v3.AuthPass == kMask) v3.AuthPass = stored->V3Config->AuthPass;
        if (v3.PrivPass == kMask) v3.PrivPass = stored->V3Config->PrivPass;
      } else {
        // Nothing stored to keep: the mask itself is no pass phrase.
        if (v3.AuthPass == kMask) v3.AuthPass.clear();
        if (v3.PrivPass == kMask) v3.PrivPass.clear();
      }
      t.V3Config = v3;
    }
  }
  t.CredentialProfileID = profile;
  if (!profile.empty()) {
    if (!admin::IsUUID(profile)) return writeError(res, 400, "credential profile not found");
    auto p = stores_.snmp_targets.GetSNMPCredentialProfile(req.ctx, profile);
    if (!p) {
      if (store::IsNotFound(p.error())) return writeError(res, 400, "credential profile not found");
      return writeInternalError(res, p.error(), "get snmp credential profile");
    }
  }
  // Tested by kValue and not by the value, since false is a valid wish and also what the variable
  // holds when the key is absent.
  if (eg == Got::kValue) t.Enabled = enabled;
  // Judges the merged target and not the request: {"version":"v3"} alone is refused when no v3
  // user is stored, and so is removing v3_config from a target that stays v3.
  if (auto m = validateV3Config(t.Version, t.V3Config); !m.empty()) return writeError(res, 400, m);
  if (auto st = stores_.snmp_targets.UpdateSNMPTarget(req.ctx, t); !st) return writeInternalError(res, callerInput(st.error()), "update snmp target");
  // Records the fact of the change without its values, as these may be credentials.
  audit(req, "update", "snmp_target", id);
  writeJSON(res, 200, Masked(t));
}

const Endpoint SNMPHandler::kToggleSNMPTarget = {
    .holds = httpd::kStoreWrite,
.summary = "Switch an SNMP target on or off",
    .params = {PathParam("id", "The record's ID.")},
    .answers = {{.status = 200, .description = "The target.", .schema = std::string(kSNMPTargetSchema)}},
    .errors = {400, 404, 500},
};

// Flips whatever state is stored, so a repeated request undoes the first; a client that wants a
// certain state sends enabled through the update.
void SNMPHandler::ToggleSNMPTarget(Request& req, Response& res) {
  const Input in(req, kToggleSNMPTarget);
  const std::string id = in.Path("id");
  auto t = stores_.snmp_targets.GetSNMPTarget(req.ctx, id);
  if (!t) return writeLookupError(res, t.error(), "snmp target not found", "get snmp target");
  t->Enabled = !t->Enabled;
  if (auto st = stores_.snmp_targets.UpdateSNMPTarget(req.ctx, *t); !st)
    return writeInternalError(res, callerInput(st.error()), "toggle snmp target");
  // Logs the new state, because the word toggle alone would not tell which way it went.
  audit(req, "toggle", "snmp_target", id, json{{"enabled", t->Enabled}});
  writeJSON(res, 200, Masked(*t));
}

const Endpoint SNMPHandler::kDeleteSNMPTarget = {
    .holds = httpd::kStoreWrite,
.summary = "Delete an SNMP target",
    .params = {PathParam("id", "The record's ID.")},
    .answers = {{.status = 200, .description = "Deleted.", .schema = httpd::Object(R"("status":{"type":"string"})", {"status"})}},
    .errors = {400, 404, 500},
};

// There is no lookup beforehand: an ID that does not exist comes back as an error of the delete
// itself and is answered through callerInput.
void SNMPHandler::DeleteSNMPTarget(Request& req, Response& res) {
  const Input in(req, kDeleteSNMPTarget);
  const std::string id = in.Path("id");
  if (auto st = stores_.snmp_targets.DeleteSNMPTarget(req.ctx, id); !st)
    return writeInternalError(res, callerInput(st.error()), "delete snmp target");
  audit(req, "delete", "snmp_target", id);
  writeJSON(res, 200, json{{"status", "deleted"}});
}

// The 202 says that the request was passed on, not that the sweep has run; its outcome is not part
// of this answer.
const Endpoint SNMPHandler::kTriggerSNMPDiscovery = {
    .holds = httpd::kStoreWrite,
.summary = "Start an SNMP interface discovery sweep now",
    .answers = {{.status = 202, .description = "Started.", .schema = httpd::Ref("Message")}},
    .errors = {500, 503},
};

void SNMPHandler::TriggerSNMPDiscovery(Request& req, Response& res) {
  const Input in(req, kTriggerSNMPDiscovery);
  // The bus can be absent, and the pointer is used right below, so this test must come first. The
  // 503 separates a missing bus from a failed publish, which is a 500.
  if (!messageBus()) return writeError(res, 503, "message bus not available");
  if (auto st = messageBus()->Publish(bus::kSNMPDiscoverNowSubject, "{\"all\":true}"); !st)
    return writeInternalError(res, st.error(), "trigger snmp discovery");
  (void)req;
  writeJSON(res, 202, json{{"message", "interface discovery sweep triggered"}});
}

// ---- credential profiles ----

const Endpoint SNMPHandler::kCreateSNMPCredentialProfile = {
    .holds = httpd::kStoreWrite,
.summary = "Create an SNMP credential profile",
    .body = R"({"type":"object","properties":{"name":{"type":"string","maxLength":255,"x-lantix-checked-by-handler":true},"description":{"type":"string"},"version":{"type":"string","enum":["v2c","v3"]},"community":{"type":"string","maxLength":158,"description":"At most 158 bytes.","x-lantix-checked-by-handler":true},"v3_user":{"type":"string","maxLength":255,"x-lantix-checked-by-handler":true},"v3_auth_proto":{"type":"string","maxLength":10},"v3_auth_pass":{"type":"string","maxLength":158,"description":"At most 158 bytes.","x-lantix-checked-by-handler":true},"v3_priv_proto":{"type":"string","maxLength":10},"v3_priv_pass":{"type":"string","maxLength":158,"description":"At most 158 bytes.","x-lantix-checked-by-handler":true},"is_default_l2":{"type":"boolean"}},"required":["name","version"]})",
    .body_example = R"({"name":"lab v2c","version":"v2c","community":"public"})",
    .answers = {{.status = 201, .description = "The profile.", .schema = std::string(kSNMPProfileSchema)}},
    .errors = {400, 409, 500},
};

// Fills a new profile from the body, normalizes its version, then checks what that version needs
// and the lengths before the insert.
void SNMPHandler::CreateSNMPCredentialProfile(Request& req, Response& res) {
  const Input in(req, kCreateSNMPCredentialProfile);
  json body;
  if (!decodeBody(in, res, &body)) return;
  store::SNMPCredentialProfile p;
  for (auto [key, out] : {std::pair{"name", &p.Name}, std::pair{"description", &p.Description},
                          std::pair{"version", &p.Version}, std::pair{"community", &p.Community},
                          std::pair{"v3_user", &p.V3User}, std::pair{"v3_auth_proto", &p.V3AuthProto},
                          std::pair{"v3_auth_pass", &p.V3AuthPass}, std::pair{"v3_priv_proto", &p.V3PrivProto},
                          std::pair{"v3_priv_pass", &p.V3PrivPass}}) {
    if (admin::GetText(body, key, *out) == Got::kBad) return writeError(res, 400, "invalid JSON body");
  }
  // Written straight into the record, so an absent key leaves the record's own default.
  if (admin::GetBool(body, "is_default_l2", p.IsDefaultL2) == Got::kBad) return writeError(res, 400, "invalid JSON body");
  if (p.Name.empty()) return writeError(res, 400, "name is required");
  // Names are counted in characters, but the secrets below in bytes, because the length of an
  // enciphered text follows from the bytes that go in.
  if (admin::CharCount(p.Name) > 255) return writeError(res, 400, "name exceeds maximum length");
  // An empty version is kept away from normalizeSNMPVersion, which would make it v2c; a profile
  // must state its version. An unknown one such as "v1" stays as it is, and the next check refuses
  // both.
  if (!p.Version.empty()) {
    if (auto v = normalizeSNMPVersion(p.Version)) p.Version = *v;
  }
  if (p.Version != "v2c" && p.Version != "v3") return writeError(res, 400, "version must be 'v2c' or 'v3'");
  // Each version demands its own credential: a community for v2c, a user for v3. Protocols and
  // pass phrases may stay empty.
  if (p.Version == "v2c" && p.Community.empty()) return writeError(res, 400, "community is required for v2c");
  if (p.Version == "v3" && p.V3User.empty()) return writeError(res, 400, "v3_user is required for v3");
  if (!validSNMPAuthProto(p.V3AuthProto))
    return writeError(res, 400, "invalid v3_auth_proto: use MD5 or SHA/SHA-224/SHA-256/SHA-384/SHA-512");
  if (!validSNMPPrivProto(p.V3PrivProto))
    return writeError(res, 400, "invalid v3_priv_proto: use DES or AES/AES-192/AES-256/AES-192C/AES-256C");
  // Measured on the plain text before the store enciphers it: 80 characters of two bytes each are
  // 160 bytes and one step too long, although far fewer than 158 characters.
  if (p.Community.size() > kMaxSecretBytes) return writeError(res, 400, SecretTooLong("community"));
  if (p.V3AuthPass.size() > kMaxSecretBytes) return writeError(res, 400, SecretTooLong("v3_auth_pass"));
  if (p.V3PrivPass.size() > kMaxSecretBytes) return writeError(res, 400, SecretTooLong("v3_priv_pass"));
  if (admin::CharCount(p.V3User) > 255) return writeError(res, 400, "v3_user exceeds maximum length");
  if (auto st = stores_.snmp_targets.CreateSNMPCredentialProfile(req.ctx, p); !st) {
    return writeInternalError(res, callerInput(st.error()), "create snmp credential profile");
  }
  // Only the name goes to the audit trail, never a secret.
  audit(req, "create", "snmp_credential_profile", p.ID, json{{"name", p.Name}});
  writeJSON(res, 201, Masked(p));
}

const Endpoint SNMPHandler::kListSNMPCredentialProfiles = {
    .holds = httpd::kStoreRead,
.summary = "The SNMP credential profiles",
    .answers = {{.status = 200, .description = "The profiles.", .schema = httpd::ArrayOf(kSNMPProfileSchema)}},
    .errors = {500},
};

// Returns all profiles at once; the list is not paged.
void SNMPHandler::ListSNMPCredentialProfiles(Request& req, Response& res) {
  const Input in(req, kListSNMPCredentialProfiles);
  auto list = stores_.snmp_targets.ListSNMPCredentialProfiles(req.ctx);
  if (!list) return writeInternalError(res, list.error(), "list snmp credential profiles");
  json arr = json::array();
  // Masked one by one, so the list shows no more of a secret than the single answer does.
  for (const auto& p : *list) arr.push_back(Masked(p));
  writeJSON(res, 200, arr);
}

const Endpoint SNMPHandler::kGetSNMPCredentialProfile = {
    .holds = httpd::kStoreRead,
.summary = "One SNMP credential profile",
    .params = {PathParam("id", "The record's ID.")},
    .answers = {{.status = 200, .description = "The profile.", .schema = std::string(kSNMPProfileSchema)}},
    .errors = {400, 404, 500},
};

void SNMPHandler::GetSNMPCredentialProfile(Request& req, Response& res) {
  const Input in(req, kGetSNMPCredentialProfile);
  auto p = stores_.snmp_targets.GetSNMPCredentialProfile(req.ctx, in.Path("id"));
  if (!p) return writeLookupErrorAs404(res, p.error(), "credential profile not found", "get snmp credential profile");
  writeJSON(res, 200, Masked(*p));
}

const Endpoint SNMPHandler::kUpdateSNMPCredentialProfile = {
    .holds = httpd::kStoreWrite,
.summary = "Change an SNMP credential profile",
    .params = {PathParam("id", "The record's ID.")},
    .body = R"({"type":"object","properties":{"name":{"type":"string","maxLength":255,"x-lantix-checked-by-handler":true},"description":{"type":"string"},"version":{"type":"string","enum":["v2c","v3"]},"community":{"type":"string","maxLength":158,"description":"At most 158 bytes.","x-lantix-checked-by-handler":true},"v3_user":{"type":"string","maxLength":255},"v3_auth_proto":{"type":"string","maxLength":10},"v3_auth_pass":{"type":"string","maxLength":158},"v3_priv_proto":{"type":"string","maxLength":10},"v3_priv_pass":{"type":"string","maxLength":158},"is_default_l2":{"type":"boolean"}}})",
    .body_example = R"({"description":"the lab's community"})",
    .body_optional = true,
    .answers = {{.status = 200, .description = "The profile.", .schema = std::string(kSNMPProfileSchema)}},
    .errors = {400, 404, 409, 500},
};

// Merges the sent members into a copy of the stored profile, drops the credentials of the other
// version, checks lengths and stores the result. Collectors are told last, once the store has
// taken the change.
void SNMPHandler::UpdateSNMPCredentialProfile(Request& req, Response& res) {
  const Input in(req, kUpdateSNMPCredentialProfile);
  const std::string id = in.Path("id");
  auto stored = stores_.snmp_targets.GetSNMPCredentialProfile(req.ctx, id);
  if (!stored) return writeLookupErrorAs404(res, stored.error(), "credential profile not found", "get snmp credential profile");
  json body;
  if (!decodeBody(in, res, &body, true)) return;
  store::SNMPCredentialProfile p = *stored;
  std::string name, description, version, community, user, auth_proto, auth_pass, priv_proto, priv_pass;
  for (auto [key, out] : {std::pair{"name", &name}, std::pair{"description", &description},
                          std::pair{"version", &version}, std::pair{"community", &community},
                          std::pair{"v3_user", &user}, std::pair{"v3_auth_proto", &auth_proto},
                          std::pair{"v3_auth_pass", &auth_pass}, std::pair{"v3_priv_proto", &priv_proto},
                          std::pair{"v3_priv_pass", &priv_pass}}) {
    if (admin::GetText(body, key, *out) == Got::kBad) return admin::WriteBadType(res, key, "string");
  }
  bool l2 = false;
  Got lg = admin::GetBool(body, "is_default_l2", l2);
  if (lg == Got::kBad) return admin::WriteBadType(res, "is_default_l2", "boolean");
  // Needs the Got result because false is a real value: an absent key must not take the default
  // role away from a profile.
  if (lg == Got::kValue) p.IsDefaultL2 = l2;
  // For these texts empty means unchanged, so a description can be replaced here but not emptied.
  if (!name.empty()) p.Name = name;
  if (!description.empty()) p.Description = description;
  if (!user.empty()) p.V3User = user;
  // As with targets, an empty version must not reach normalizeSNMPVersion, which would answer v2c
  // and, through the clearing below, wipe the v3 credentials.
  if (!version.empty()) {
    auto v = normalizeSNMPVersion(version);
    if (!v || (*v != "v2c" && *v != "v3")) return writeError(res, 400, "version must be 'v2c' or 'v3'");
    p.Version = *v;
  }
  // An echoed "***" keeps the stored secret, as does an empty or absent one. The same holds for
  // the two pass phrases that follow.
  if (!community.empty() && community != kMask) p.Community = community;
  if (!auth_pass.empty() && auth_pass != kMask) p.V3AuthPass = auth_pass;
  if (!priv_pass.empty() && priv_pass != kMask) p.V3PrivPass = priv_pass;
  if (!auth_proto.empty()) {
    // Checked only when sent; a protocol name already stored is not judged again.
    if (!validSNMPAuthProto(auth_proto))
      return writeError(res, 400, "invalid v3_auth_proto: use MD5 or SHA/SHA-224/SHA-256/SHA-384/SHA-512");
    p.V3AuthProto = auth_proto;
  }
  if (!priv_proto.empty()) {
    if (!validSNMPPrivProto(priv_proto))
      return writeError(res, 400, "invalid v3_priv_proto: use DES or AES/AES-192/AES-256/AES-192C/AES-256C");
    p.V3PrivProto = priv_proto;
  }
  // The merged version decides which credentials survive. A v3 profile sent
  // {"version":"v2c","community":"lab"} loses its user, protocols and pass phrases for good. In
  // the same way, a community sent to a profile that stays v3 is dropped.
  if (p.Version == "v2c") {
    p.V3User.clear();
    p.V3AuthProto.clear();
    p.V3AuthPass.clear();
    p.V3PrivProto.clear();
    p.V3PrivPass.clear();
  } else if (p.Version == "v3") {
    p.Community.clear();
  }
  // The lengths are tested after merging and clearing, so they apply to what will be stored: an
  // overlong community sent to a v3 profile is already gone and causes no error.
  if (admin::CharCount(p.Name) > 255) return writeError(res, 400, "name exceeds maximum length");
  if (p.Community.size() > kMaxSecretBytes) return writeError(res, 400, SecretTooLong("community"));
  if (p.V3AuthPass.size() > kMaxSecretBytes) return writeError(res, 400, SecretTooLong("v3_auth_pass"));
  if (p.V3PrivPass.size() > kMaxSecretBytes) return writeError(res, 400, SecretTooLong("v3_priv_pass"));
  if (auto st = stores_.snmp_targets.UpdateSNMPCredentialProfile(req.ctx, p); !st)
    return writeInternalError(res, callerInput(st.error()), "update snmp credential profile");
  // Runs after the profile is stored. A failure here is logged and not answered, because the
  // client's change has already taken effect and a 500 would suggest otherwise.
  auto bumped = stores_.collectors.BumpCollectorVersionsByCredentialProfile(req.ctx, id);
  if (!bumped) {
    log_.Warn("failed to bump collector versions", {logging::String("profile_id", id), logging::Err(bumped.error())});
  } else if (*bumped > 0) {
    log_.Info("bumped collector versions for credential profile update",
              {logging::Int("count", *bumped), logging::String("profile_id", id)});
  }
  audit(req, "update", "snmp_credential_profile", id, json{{"name", p.Name}});
  writeJSON(res, 200, Masked(p));
}

const Endpoint SNMPHandler::kDeleteSNMPCredentialProfile = {
    .holds = httpd::kStoreWrite,
.summary = "Delete an SNMP credential profile",
    .params = {PathParam("id", "The record's ID.")},
    .answers = {{.status = 200, .description = "Deleted.", .schema = httpd::Object(R"("status":{"type":"string"})", {"status"})}},
    .errors = {400, 404, 409, 500},
};

// The handler does not ask whether anything still uses the profile; a refusal by the store is
// answered through callerInput.
void SNMPHandler::DeleteSNMPCredentialProfile(Request& req, Response& res) {
  const Input in(req, kDeleteSNMPCredentialProfile);
  const std::string id = in.Path("id");
  if (auto st = stores_.snmp_targets.DeleteSNMPCredentialProfile(req.ctx, id); !st)
    return writeInternalError(res, callerInput(st.error()), "delete snmp credential profile");
  audit(req, "delete", "snmp_credential_profile", id);
  writeJSON(res, 200, json{{"status", "deleted"}});
}

// Each row ties a name to a method and to the Endpoint from which that method builds its own
// Input. The two must be the same Endpoint, or a request would be described by one set of rules
// and read by another. A new handler needs a row here to be bound.
void SNMPHandler::Bind(httpd::Bindings& b) {
  bindEndpoints<SNMPHandler>(b, this, {
      {"CreateSNMPTarget", &SNMPHandler::CreateSNMPTarget, &kCreateSNMPTarget},
      {"ListSNMPTargets", &SNMPHandler::ListSNMPTargets, &kListSNMPTargets},
      {"ListDevicesWithoutSNMP", &SNMPHandler::ListDevicesWithoutSNMP, &kListDevicesWithoutSNMP},
      {"GetNetworkEnrichmentSummary", &SNMPHandler::GetNetworkEnrichmentSummary, &kGetNetworkEnrichmentSummary},
      {"AutoDiscoverSNMPTargets", &SNMPHandler::AutoDiscoverSNMPTargets, &kAutoDiscoverSNMPTargets},
      {"GetSNMPTargetSummary", &SNMPHandler::GetSNMPTargetSummary, &kGetSNMPTargetSummary},
      {"GetSNMPTarget", &SNMPHandler::GetSNMPTarget, &kGetSNMPTarget},
      {"UpdateSNMPTarget", &SNMPHandler::UpdateSNMPTarget, &kUpdateSNMPTarget},
      {"ToggleSNMPTarget", &SNMPHandler::ToggleSNMPTarget, &kToggleSNMPTarget},
      {"DeleteSNMPTarget", &SNMPHandler::DeleteSNMPTarget, &kDeleteSNMPTarget},
      {"TriggerSNMPDiscovery", &SNMPHandler::TriggerSNMPDiscovery, &kTriggerSNMPDiscovery},
      {"CreateSNMPCredentialProfile", &SNMPHandler::CreateSNMPCredentialProfile, &kCreateSNMPCredentialProfile},
      {"ListSNMPCredentialProfiles", &SNMPHandler::ListSNMPCredentialProfiles, &kListSNMPCredentialProfiles},
      {"GetSNMPCredentialProfile", &SNMPHandler::GetSNMPCredentialProfile, &kGetSNMPCredentialProfile},
      {"UpdateSNMPCredentialProfile", &SNMPHandler::UpdateSNMPCredentialProfile, &kUpdateSNMPCredentialProfile},
      {"DeleteSNMPCredentialProfile", &SNMPHandler::DeleteSNMPCredentialProfile, &kDeleteSNMPCredentialProfile},
  });
}

}  // namespace lantix::api::handlers
