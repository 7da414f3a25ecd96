// Administration of identity providers (LDAP, OIDC, SAML): list, read, create,
// update, enable/disable, delete and test; and the public list the login page reads.
// Disabling or deleting a provider ends the sessions of every user linked to it.
#include <fmt/format.h>

#include "internal/api/handlers/identity_handler.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

namespace {

// Create and update both answer 409 with this text. The store's duplicate key error triggers it,
// not a lookup beforehand.
constexpr const char* kDuplicateName = "a provider with that name already exists";

// What every read and write of one provider answers with (the list, an array of it).
constexpr char kProviderSchema[] =
    R"({"type":"object","description":"An external identity provider (LDAP, OIDC or SAML); its secret is never shown (secret_set says whether one is kept).","properties":{"id":{"type":"string","format":"uuid"},"name":{"type":"string"},"type":{"type":"string","enum":["ldap","oidc","saml"]},"enabled":{"type":"boolean"},"config":{"type":"object","additionalProperties":true,"description":"By type. ldap: `url` and `base_dn` (required), `start_tls`, `insecure_skip_verify`, `bind_dn`, `user_filter`, `group_attr`, `group_filter`, `nested_groups`, `id_attr`, `allow_private_network`; oidc: `issuer` and `client_id` (required), `scopes`, `groups_claim`, `groups_via_userinfo`; saml: `idp_metadata_url` or `idp_metadata_xml`, `group_attr`. The secret (bind password, client secret) is never part of it: it is sent as `secret`.","properties":{"url":{"type":"string"},"start_tls":{"type":["boolean","string"]},"insecure_skip_verify":{"type":["boolean","string"]},"bind_dn":{"type":"string"},"base_dn":{"type":"string"},"user_filter":{"type":"string"},"group_attr":{"type":"string"},"group_filter":{"type":"string"},"nested_groups":{"type":["boolean","string"]},"id_attr":{"type":"string"},"allow_private_network":{"type":["boolean","string"]},"issuer":{"type":"string"},"client_id":{"type":"string"},"scopes":{"type":"string"},"groups_claim":{"type":"string"},"groups_via_userinfo":{"type":["boolean","string"]},"idp_metadata_url":{"type":"string"},"idp_metadata_xml":{"type":"string"},"sp_certificate":{"type":"string","description":"The service provider's certificate this server made (SAML)."}}},"default_role":{"type":"string","enum":["","admin","engineer","operator"],"description":"the role of a new account the mapping gives none; \"\" for none"},"role_mapping":{"type":"array","items":{"type":"object","properties":{"group":{"type":"string"},"role":{"type":"string"}}}},"secret_set":{"type":"boolean"}},"additionalProperties":true})";

// An exact, case-sensitive match. "" is not a role, so a caller that allows an empty role tests
// for that itself.
bool IsRole(std::string_view r) { return r == "admin" || r == "engineer" || r == "operator"; }

// A key whose value is a JSON string of at least one character.
bool Present(const json& config, const char* key) {
  // The type is tested before get, which would throw for a number or an object: {"url":5} counts
  // as absent.
  auto it = config.find(key);
  return it != config.end() && it->is_string() && !it->get<std::string>().empty();
}

// The body of create and update in decoded form. enabled is optional so that "not sent" differs
// from false: create then takes false, update keeps the stored value. The other members fall back
// to empty values.
struct ProviderInput {
  std::string type, name, default_role, secret;
  std::optional<bool> enabled;
  json config = json::object();
  std::vector<store::RoleMapping> role_mapping;
};

// Reads the body's members; a member of the wrong JSON type is a malformed body.
bool DecodeProviderInput(const json& body, ProviderInput& in) {
  // get throws on the wrong JSON type, so {"enabled":"yes"} ends in the catch below and returns
  // false. The input may be half filled by then; both callers drop it and answer 400.
  try {
    auto text = [&](const char* key, std::string& out) {
      // A null counts as absent and leaves the default.
      if (auto it = body.find(key); it != body.end() && !it->is_null()) out = it->get<std::string>();
    };
    text("type", in.type);
    text("name", in.name);
    text("default_role", in.default_role);
    text("secret", in.secret);
    if (auto it = body.find("enabled"); it != body.end() && !it->is_null()) in.enabled = it->get<bool>();
    if (auto it = body.find("config"); it != body.end() && !it->is_null()) {
      // Needs its own test, since copying a string or a number into a json does not throw.
      if (!it->is_object()) return false;
      in.config = *it;
    }
    if (auto it = body.find("role_mapping"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      for (const auto& m : *it) {
        // On a json that is not an object, find finds nothing instead of throwing; without this
        // test ["admins"] would become a mapping with an empty group and role.
        if (!m.is_object()) return false;
        store::RoleMapping rm;
        if (auto g = m.find("group"); g != m.end() && !g->is_null()) rm.Group = g->get<std::string>();
        if (auto r = m.find("role"); r != m.end() && !r->is_null()) rm.Role = r->get<std::string>();
        // An entry lacking its group or role is kept with "", so that validateProviderInput can
        // refuse it with a message of its own.
        in.role_mapping.push_back(std::move(rm));
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Returns the text of the first rule broken, or "" when the input may be stored. The config rules
// depend on in.type, so it must be set before the call; update puts the stored type there and
// passes check_type as false.
std::string validateProviderInput(const ProviderInput& in, bool check_type) {
  if (check_type && in.type != "oidc" && in.type != "saml" && in.type != "ldap")
    return "type must be one of: oidc, saml, ldap";
  // size() counts bytes: fifty two-byte UTF-8 letters fit, fifty-one do not.
  if (in.name.empty() || in.name.size() > 100) return "name is required (max 100 characters)";
  // Empty is allowed here and means no role for an account the mapping gives none; in a mapping
  // entry below, an empty role is refused.
  if (!in.default_role.empty() && !IsRole(in.default_role))
    return "default_role must be admin, engineer or operator (or empty to deny)";
  for (const auto& m : in.role_mapping) {
    if (m.Group.empty()) return "role_mapping entries require a group";
    // dump() puts quotes around the values and escapes what is in them, so an empty role shows as
    // "" and not as a gap in the sentence.
    if (!IsRole(m.Role)) return fmt::format("role_mapping for group {} has invalid role {}", json(m.Group).dump(), json(m.Role).dump());
  }
  if (in.type == "ldap") {
    if (!Present(in.config, "url")) return "config.url is required for LDAP providers (ldap:// or ldaps://)";
    std::string url = in.config["url"].get<std::string>();
    if (url.rfind("ldap://", 0) != 0 && url.rfind("ldaps://", 0) != 0) return "config.url must start with ldap:// or ldaps://";
    if (!Present(in.config, "base_dn")) return "config.base_dn is required for LDAP providers";
  } else if (in.type == "oidc") {
    if (!Present(in.config, "issuer")) return "config.issuer is required for OIDC providers";
    if (!Present(in.config, "client_id")) return "config.client_id is required for OIDC providers";
  } else if (in.type == "saml") {
    if (!Present(in.config, "idp_metadata_url") && !Present(in.config, "idp_metadata_xml"))
      return "config.idp_metadata_url or config.idp_metadata_xml is required for SAML providers";
  }
  return "";
}

}  // namespace

// Builds the answer for one provider field by field, which keeps the secret out: secret_set says
// whether one is stored. List, get, create and update share it, so a field added here appears in
// all four.
json IdentityHandler::toAPIProvider(const Request& req, const store::AuthProvider& p) const {
  json j;
  j["id"] = p.ID;
  j["type"] = p.Type;
  j["name"] = p.Name;
  j["enabled"] = p.Enabled;
  // The store's config is written out as text and parsed again to become this layer's json; one
  // that is not an object is shown as {}.
  j["config"] = p.Config->is_object() ? json::parse(p.Config->dump()) : json::object();
  j["role_mapping"] = json::array();
  for (const auto& m : p.RoleMapping) j["role_mapping"].push_back(json{{"group", m.Group}, {"role", m.Role}});
  j["default_role"] = p.DefaultRole;
  j["secret_set"] = !p.Secret.empty();
  // Without an external base URL these members are left out and the rest is still answered. OIDC
  // gets a callback, SAML its assertion consumer and metadata locations, and LDAP none, as it
  // signs in without a browser redirect.
  if (auto base = externalBaseURL(req.ctx)) {
    if (p.Type == "oidc") {
      j["redirect_uri"] = *base + "/api/v1/auth/oidc/" + p.ID + "/callback";
    } else if (p.Type == "saml") {
      j["redirect_uri"] = *base + "/api/v1/auth/saml/" + p.ID + "/acs";
      j["metadata_uri"] = *base + "/api/v1/auth/saml/" + p.ID + "/metadata";
    }
  }
  // The provider is converted whole to get the times in the store's format, but just the two times
  // are taken over from it.
  json stored;
  to_json(stored, p);  // the store's time format
  j["created_at"] = stored["created_at"];
  j["updated_at"] = stored["updated_at"];
  return j;
}

const Endpoint IdentityHandler::kListPublicAuthProviders = {
    .holds = {httpd::WorkKind::kLane, httpd::Deadline::kLane, httpd::Access::kReadsOnly},
.summary = "The identity providers a user may sign in with (names and kinds only)",
    .answers = {{.status = 200, .description = "The providers.", .schema = httpd::Object(R"("providers":{"type":"array","items":{"type":"object","properties":{"id":{"type":"string"},"name":{"type":"string"},"type":{"type":"string"}}}},
                   "local_login":{"type":"string","description":"whether local accounts may sign in with a password"})",
                                         {"providers", "local_login"})}},
    .errors = {500},
};

// Serves the login page, so it lists enabled providers and picks ID, name and type by hand;
// toAPIProvider would add the config and the role mapping.
void IdentityHandler::ListPublicAuthProviders(Request& req, Response& res) {
  const Input in(req, kListPublicAuthProviders);
  auto list = stores_.auth_providers.ListEnabledAuthProviders(req.ctx);
  if (!list) {
    writeInternalError(res, list.error(), "list enabled auth providers");
    return;
  }
  json providers = json::array();
  for (const auto& p : *list) providers.push_back(json{{"id", p.ID}, {"name", p.Name}, {"type", p.Type}});
  writeJSON(res, 200, json{{"providers", providers}, {"local_login", getLocalLoginPolicy(req)}});
}

const Endpoint IdentityHandler::kListAuthProvidersAdmin = {
    .holds = httpd::kStoreRead,
.summary = "The identity providers",
    .answers = {{.status = 200, .description = "The providers.", .schema = httpd::ArrayOf(kProviderSchema)}},
    .errors = {500},
};

// Uses ListAuthProviders and not ListEnabledAuthProviders, as an administrator has to see a
// disabled provider to switch it on again.
void IdentityHandler::ListAuthProvidersAdmin(Request& req, Response& res) {
  const Input in(req, kListAuthProvidersAdmin);
  auto list = stores_.auth_providers.ListAuthProviders(req.ctx);
  if (!list) {
    writeInternalError(res, list.error(), "list auth providers");
    return;
  }
  json out = json::array();
  for (const auto& p : *list) out.push_back(toAPIProvider(req, p));
  writeJSON(res, 200, out);
}

const Endpoint IdentityHandler::kGetAuthProviderAdmin = {
    .holds = httpd::kStoreRead,
.summary = "One identity provider",
    .params = {PathParam("providerID", "The identity provider's ID.")},
    .answers = {{.status = 200, .description = "The provider.", .schema = kProviderSchema}},
    .errors = {400, 404, 500},
};

void IdentityHandler::GetAuthProviderAdmin(Request& req, Response& res) {
  const Input in(req, kGetAuthProviderAdmin);
  auto p = stores_.auth_providers.GetAuthProvider(req.ctx, in.Path("providerID"));
  if (!p) {
    writeLookupErrorAs404(res, p.error(), "auth provider not found", "get auth provider");
    return;
  }
  writeJSON(res, 200, toAPIProvider(req, *p));
}

const Endpoint IdentityHandler::kCreateAuthProviderAdmin = {
    .holds = httpd::kStoreWrite,
.summary = "Add an identity provider",
    .body = R"({"type":"object","properties":{"name":{"type":"string","maxLength":100,"description":"At most 100 bytes.","x-lantix-checked-by-handler":true},"type":{"type":"string","enum":["ldap","oidc","saml"]},"enabled":{"type":"boolean"},"config":{"type":"object","x-lantix-max-nodes":100000,"x-lantix-max-depth":32,"additionalProperties":true,"description":"By type. ldap: `url` and `base_dn` (required), `start_tls`, `insecure_skip_verify`, `bind_dn`, `user_filter`, `group_attr`, `group_filter`, `nested_groups`, `id_attr`, `allow_private_network`; oidc: `issuer` and `client_id` (required), `scopes`, `groups_claim`, `groups_via_userinfo`; saml: `idp_metadata_url` or `idp_metadata_xml`, `group_attr`. The secret (bind password, client secret) is never part of it: it is sent as `secret`.","properties":{"url":{"type":"string"},"start_tls":{"type":["boolean","string"]},"insecure_skip_verify":{"type":["boolean","string"]},"bind_dn":{"type":"string"},"base_dn":{"type":"string"},"user_filter":{"type":"string"},"group_attr":{"type":"string"},"group_filter":{"type":"string"},"nested_groups":{"type":["boolean","string"]},"id_attr":{"type":"string"},"allow_private_network":{"type":["boolean","string"]},"issuer":{"type":"string"},"client_id":{"type":"string"},"scopes":{"type":"string"},"groups_claim":{"type":"string"},"groups_via_userinfo":{"type":["boolean","string"]},"idp_metadata_url":{"type":"string"},"idp_metadata_xml":{"type":"string"},"sp_certificate":{"type":"string","description":"The service provider's certificate this server made (SAML)."}}},"secret":{"type":"string"},"default_role":{"type":"string","enum":["","admin","engineer","operator"],"description":"the role of a new account the mapping gives none; \"\" for none"},"role_mapping":{"type":"array","maxItems":1000,"items":{"type":"object","properties":{"group":{"type":"string"},"role":{"type":"string"}}}}},"required":["name","type"]})",
    .body_example = R"({"name":"corp ldap","type":"ldap","config":{"url":"ldaps://ldap.example.net","base_dn":"dc=example,dc=net"},"default_role":"operator"})",
    .answers = {{.status = 201, .description = "The provider.", .schema = kProviderSchema}},
    .errors = {400, 409, 500},
};

// Decodes, validates and inserts in that order, so a malformed or invalid body gets its 400 before
// the provider store is touched. The request reader is called args here because in is the decoded
// provider.
void IdentityHandler::CreateAuthProviderAdmin(Request& req, Response& res) {
  const Input args(req, kCreateAuthProviderAdmin);
  json body;
  if (!decodeBody(args, res, &body)) return;
  ProviderInput in;
  if (!DecodeProviderInput(body, in)) {
    writeError(res, 400, "invalid JSON body");
    return;
  }
  if (auto msg = validateProviderInput(in, true); !msg.empty()) {
    writeError(res, 400, msg);
    return;
  }
  store::AuthProvider p;
  p.Type = in.type;
  p.Name = in.name;
  // A new provider is off unless the body says otherwise. TestAuthProviderAdmin does not look at
  // enabled, so it can be tested before users are offered it.
  p.Enabled = in.enabled.value_or(false);
  p.Config = nlohmann::json::parse(in.config.dump());
  p.Secret = in.secret;
  p.RoleMapping = in.role_mapping;
  p.DefaultRole = in.default_role;
  if (auto st = stores_.auth_providers.CreateAuthProvider(req.ctx, p); !st) {
    // Two requests creating the same name at once could both pass a lookup made first; the store's
    // duplicate error refuses the second one.
    if (isDuplicateKeyError(st.error())) {
      writeError(res, 409, kDuplicateName);
    } else {
      writeInternalError(res, callerInput(st.error()), "create auth provider");
    }
    return;
  }
  // Comes after the insert has succeeded, so a refused create leaves no entry here. The details
  // give name and type but neither config nor secret.
  audit(req, "create", "auth_provider", p.ID, json{{"name", p.Name}, {"type", p.Type}});
  writeJSON(res, 201, toAPIProvider(req, p));
}

// Ends the sign-ins of the users linked to a provider. It works on the caller's transaction and
// stops at the first failure, which the caller returns from that transaction. IDs are appended to
// revoked and not announced here: the callers pass them to userAuthChanged once the transaction
// has succeeded.
Status IdentityHandler::revokeProviderSessions(const Request& req, store::Store& tx, const std::string& provider_id,
                                       std::vector<std::string>* revoked) {
  auto users = tx.ListUserIDsByProvider(req.ctx, provider_id);
  if (!users) return Fail(users.error());
  for (const auto& id : *users) {
    // Refresh tokens have to go as well as sessions, since one left over could be exchanged for
    // new access.
    if (auto st = tx.RevokeRefreshTokensByUser(req.ctx, id); !st) return st;
    if (auto st = tx.RevokeUserSessions(req.ctx, id); !st) return st;
    revoked->push_back(id);
  }
  return Ok();
}

const Endpoint IdentityHandler::kUpdateAuthProviderAdmin = {
    .holds = httpd::kStoreWrite,
.summary = "Change an identity provider",
    .params = {PathParam("providerID", "The identity provider's ID.")},
    .body = R"({"type":"object","properties":{"name":{"type":"string","maxLength":100,"description":"At most 100 bytes.","x-lantix-checked-by-handler":true},"type":{"type":"string","enum":["ldap","oidc","saml"],"x-lantix-lenient":true,"description":"Not read: a provider keeps the type it was made with."},"enabled":{"type":"boolean"},"config":{"type":"object","x-lantix-max-nodes":100000,"x-lantix-max-depth":32,"additionalProperties":true,"description":"By type. ldap: `url` and `base_dn` (required), `start_tls`, `insecure_skip_verify`, `bind_dn`, `user_filter`, `group_attr`, `group_filter`, `nested_groups`, `id_attr`, `allow_private_network`; oidc: `issuer` and `client_id` (required), `scopes`, `groups_claim`, `groups_via_userinfo`; saml: `idp_metadata_url` or `idp_metadata_xml`, `group_attr`. The secret (bind password, client secret) is never part of it: it is sent as `secret`.","properties":{"url":{"type":"string"},"start_tls":{"type":["boolean","string"]},"insecure_skip_verify":{"type":["boolean","string"]},"bind_dn":{"type":"string"},"base_dn":{"type":"string"},"user_filter":{"type":"string"},"group_attr":{"type":"string"},"group_filter":{"type":"string"},"nested_groups":{"type":["boolean","string"]},"id_attr":{"type":"string"},"allow_private_network":{"type":["boolean","string"]},"issuer":{"type":"string"},"client_id":{"type":"string"},"scopes":{"type":"string"},"groups_claim":{"type":"string"},"groups_via_userinfo":{"type":["boolean","string"]},"idp_metadata_url":{"type":"string"},"idp_metadata_xml":{"type":"string"},"sp_certificate":{"type":"string","description":"The service provider's certificate this server made (SAML)."}}},"secret":{"type":"string"},"default_role":{"type":"string","enum":["","admin","engineer","operator"],"description":"the role of a new account the mapping gives none; \"\" for none"},"role_mapping":{"type":"array","maxItems":1000,"items":{"type":"object","properties":{"group":{"type":"string"},"role":{"type":"string"}}}}}})",
    .body_example = R"({"name":"corp ldap eu","type":"ldap","config":{"url":"ldaps://ldap.example.net","base_dn":"dc=example,dc=net"},"default_role":"engineer"})",
    .answers = {{.status = 200, .description = "The provider.", .schema = kProviderSchema}},
    .errors = {400, 404, 409, 500},
};

// Replaces name, config, role mapping and default role as a whole: an absent role_mapping empties
// the stored one, and an absent config becomes {} and fails validation. Two things are kept when
// not sent: enabled, and the sp_certificate of a SAML provider.
void IdentityHandler::UpdateAuthProviderAdmin(Request& req, Response& res) {
  const Input args(req, kUpdateAuthProviderAdmin);
  std::string id = args.Path("providerID");
  // Read before the body, so an unknown ID gets its lookup answer even when the body is malformed.
  auto stored = stores_.auth_providers.GetAuthProvider(req.ctx, id);
  if (!stored) {
    writeLookupErrorAs404(res, stored.error(), "auth provider not found", "get auth provider for update");
    return;
  }
  json body;
  if (!decodeBody(args, res, &body)) return;
  ProviderInput in;
  if (!DecodeProviderInput(body, in)) {
    writeError(res, 400, "invalid JSON body");
    return;
  }
  // Overwrites the type from the body. For a stored LDAP provider, a body with type "oidc" is
  // still checked for url and base_dn.
  in.type = stored->Type;
  if (auto msg = validateProviderInput(in, false); !msg.empty()) {
    writeError(res, 400, msg);
    return;
  }
  store::AuthProvider p = *stored;
  p.Name = in.name;
  if (in.enabled) p.Enabled = *in.enabled;
  p.Config = nlohmann::json::parse(in.config.dump());
  p.RoleMapping = in.role_mapping;
  p.DefaultRole = in.default_role;
  p.Secret = in.secret;
  // The service-provider certificate made on first use survives edits that do not
  // send it back.
  if (p.Type == "saml" && !p.Config->contains("sp_certificate") && stored->Config->is_object() &&
      stored->Config->contains("sp_certificate"))
    (*p.Config)["sp_certificate"] = (*stored->Config)["sp_certificate"];
  bool was_enabled = false;
  std::vector<std::string> revoked;
  // The row is read again inside the transaction, because another request may have switched the
  // provider since the first read, and was_enabled decides whether sessions are ended.
  Status done = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    // Starts the list afresh in case the function is run more than once; otherwise IDs from an
    // abandoned run would remain in it.
    revoked.clear();
    auto before = tx.GetAuthProvider(req.ctx, id);
    if (!before) return Fail(before.error());
    was_enabled = before->Enabled;
    if (auto st = tx.UpdateAuthProvider(req.ctx, p); !st) return st;
    // Sessions end on the step from on to off; an update that leaves the provider on, leaves it
    // off or switches it on does not touch them. The revocations share the transaction with the
    // change that calls for them.
    if (was_enabled && !p.Enabled) return revokeProviderSessions(req, tx, id, &revoked);
    return Ok();
  });
  if (!done) {
    if (isDuplicateKeyError(done.error())) {
      writeError(res, 409, kDuplicateName);
    } else {
      writeInternalError(res, callerInput(done.error()), "update auth provider");
    }
    return;
  }
  // Done after the transaction has succeeded, so that no change is announced that was then rolled
  // back.
  for (const auto& u : revoked) userAuthChanged(u);
  audit(req, "update", "auth_provider", id, json{{"name", in.name}, {"enabled", p.Enabled}, {"was_enabled", was_enabled}});
  // The local p was filled from the request and an earlier read, so the row is read anew and the
  // answer shows what is stored, updated_at included.
  auto reloaded = stores_.auth_providers.GetAuthProvider(req.ctx, id);
  if (!reloaded) {
    writeInternalError(res, reloaded.error(), "reload auth provider");
    return;
  }
  writeJSON(res, 200, toAPIProvider(req, *reloaded));
}

const Endpoint IdentityHandler::kToggleAuthProviderAdmin = {
    .holds = httpd::kStoreWrite,
.summary = "Switch an identity provider on or off",
    .params = {PathParam("providerID", "The identity provider's ID.")},
    .answers = {{.status = 200, .description = "The provider.", .schema = kProviderSchema}},
    .errors = {400, 404, 500},
};

// Flips the stored value. There is no body to say which state is wanted, so a repeated request
// undoes the first. Sessions ended by switching off are not restored by switching on.
void IdentityHandler::ToggleAuthProviderAdmin(Request& req, Response& res) {
  const Input in(req, kToggleAuthProviderAdmin);
  std::string id = in.Path("providerID");
  bool enabled = false;
  std::vector<std::string> revoked;
  Status done = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    revoked.clear();
    // Read and write share the transaction, since the new value is derived from the old: true
    // gives false and ends sessions, false gives true and ends none.
    auto p = tx.GetAuthProvider(req.ctx, id);
    if (!p) return Fail(p.error());
    enabled = !p->Enabled;
    if (auto st = tx.SetAuthProviderEnabled(req.ctx, id, enabled); !st) return st;
    if (!enabled) return revokeProviderSessions(req, tx, id, &revoked);
    return Ok();
  });
  if (!done) {
    writeLookupErrorAs404(res, done.error(), "auth provider not found", "toggle auth provider");
    return;
  }
  for (const auto& u : revoked) userAuthChanged(u);
  audit(req, "toggle", "auth_provider", id, json{{"enabled", enabled}});
  writeJSON(res, 200, json{{"enabled", enabled}});
}

const Endpoint IdentityHandler::kDeleteAuthProviderAdmin = {
    .holds = httpd::kStoreWrite,
.summary = "Remove an identity provider",
    .params = {PathParam("providerID", "The identity provider's ID.")},
    .answers = {{.status = 204, .description = "Removed."}},
    .errors = {400, 404, 409, 500},
};

// One transaction ends the linked users' sessions, deactivates the orphan candidates and deletes
// the provider. The order matters: both user lists are looked up by the provider's ID, so they are
// read before it is gone.
void IdentityHandler::DeleteAuthProviderAdmin(Request& req, Response& res) {
  const Input in(req, kDeleteAuthProviderAdmin);
  std::string id = in.Path("providerID");
  // Set inside the transaction and used after it: the audit entry needs the name when the row no
  // longer exists.
  std::string name;
  int64_t revoked_users = 0, deactivated = 0;
  std::vector<std::string> changed;
  Status done = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    auto p = tx.GetAuthProvider(req.ctx, id);
    if (!p) return Fail(p.error());
    name = p->Name;
    changed.clear();
    if (auto st = revokeProviderSessions(req, tx, id, &changed); !st) return st;
    // Counted before the orphans are added to changed. With 5 linked users and 2 orphan
    // candidates, changed ends with 7 entries while the audit entry says 5 and 2.
    revoked_users = static_cast<int64_t>(changed.size());
    auto orphans = tx.ListOrphanCandidatesByProvider(req.ctx, id);
    if (!orphans) return Fail(orphans.error());
    for (const auto& u : *orphans) {
      if (auto st = tx.SetUserActive(req.ctx, u, false); !st) return st;
      changed.push_back(u);
    }
    deactivated = static_cast<int64_t>(orphans->size());
    return tx.DeleteAuthProvider(req.ctx, id);
  });
  if (!done) {
    writeLookupErrorAs404(res, done.error(), "auth provider not found", "delete auth provider");
    return;
  }
  for (const auto& u : changed) userAuthChanged(u);
  audit(req, "delete", "auth_provider", id,
        json{{"name", name}, {"sessions_revoked_users", revoked_users}, {"users_deactivated", deactivated}});
  // A 204 has no body, so the status is set directly instead of through writeJSON.
  res.status = 204;
}

const Endpoint IdentityHandler::kTestAuthProviderAdmin = {
    .holds = httpd::kStoreWrite,
.summary = "Check that an identity provider answers as configured",
    .params = {PathParam("providerID", "The identity provider's ID.")},
    .answers = {{.status = 200, .description = "Each check and the verdict.",
                 .schema = httpd::Object(R"("overall":{"type":"string","enum":["ok","fail"],"description":"fail when any check failed."},"checks":{"type":"array","items":{"type":"object","description":"One step of the test, in the order run.","required":["id","label","status"],"properties":{"id":{"type":"string","description":"The step's key (connect, tls, bind, base for LDAP; tls, discovery, jwks … for OIDC)."},"label":{"type":"string"},"status":{"type":"string","enum":["ok","fail","skip"]},"detail":{"type":"string","description":"What was found, or why it failed."}},"additionalProperties":false}})", {"overall", "checks"})}},
    .errors = {400, 404, 500},
};

// Runs the checks on the stored configuration, so an edit has to be saved before it can be tested;
// a disabled provider is tested like an enabled one. Failed checks still answer 200, with the
// verdict in overall.
void IdentityHandler::TestAuthProviderAdmin(Request& req, Response& res) {
  const Input in(req, kTestAuthProviderAdmin);
  auto p = stores_.auth_providers.GetAuthProvider(req.ctx, in.Path("providerID"));
  if (!p) {
    writeLookupErrorAs404(res, p.error(), "auth provider not found", "get auth provider for test");
    return;
  }
  std::vector<providerTestCheck> checks;
  if (p->Type == "ldap") {
    checks = testLDAPProvider(req, *p);
  } else if (p->Type == "oidc") {
    checks = testOIDCProvider(*p);
  } else if (p->Type == "saml") {
    checks = testSAMLProvider(req, *p);
  } else {
    // A type without a test yields one skip entry instead of an error, so the caller still gets a
    // list that says why nothing ran.
    checks.push_back({"unsupported", "Provider test", "skip",
                      fmt::format("test for type {} is not implemented yet", json(p->Type).dump())});
  }
  std::string overall = "ok";
  json list = json::array();
  for (const auto& c : checks) {
    // One fail decides the verdict and no later check resets it; a skip does not count. The
    // statuses ok, skip, fail give "fail", while ok, skip give "ok".
    if (c.status == "fail") overall = "fail";
    json one{{"id", c.id}, {"label", c.label}, {"status", c.status}};
    if (!c.detail.empty()) one["detail"] = c.detail;
    list.push_back(std::move(one));
  }
  writeJSON(res, 200, json{{"overall", overall}, {"checks", list}});
}

}  // namespace lantix::api::handlers
