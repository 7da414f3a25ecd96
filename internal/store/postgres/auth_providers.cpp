// Identity providers, their linked identities, and the two account writes single
// sign-on and the break-glass commands need. A provider's one secret is stored
// enciphered with the provider's ID as associated data, so a ciphertext copied into
// another row does not open there.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/crypto/uuid.h"
#include "internal/store/errors.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// The order here is the order of the Scan targets in scanAuthProvider, so the two change together.
// Nullable text columns are coalesced to '' because they scan into plain strings; uuid and jsonb
// values are read as text.
constexpr std::string_view kProviderColumns =
    "id::text, type, name, enabled, config::text, COALESCE(secret, ''), role_mapping::text, "
    "COALESCE(default_role, ''), created_at, updated_at";
// Bound by position to the Scan call in ScanIdentity. last_login_at is left nullable, since an
// identity may have no recorded login.
constexpr std::string_view kIdentityColumns =
    "id::text, user_id::text, provider_id::text, subject, COALESCE(dn, ''), COALESCE(email, ''), "
    "COALESCE(display_name, ''), groups::text, last_login_at";

// Maps "" to SQL NULL, the reverse of the COALESCE in the column lists: a default role of "" is
// stored as NULL and read back as "". In UpdateAuthProvider the same NULL, given for the secret,
// means "keep what is stored".
std::optional<std::string> NullIfEmpty(const std::string& v) {
  return v.empty() ? std::nullopt : std::optional<std::string>(v);
}

// Serialized text for the two jsonb parameters, produced before a statement is run.
struct ProviderJSON {
  std::string config, mapping;
};

// Shared by create and update, so both refuse the same input with kInvalid before the database is
// touched. Neither the ID nor the secret is looked at here.
Result<ProviderJSON> MarshalProviderJSON(const store::AuthProvider& p) {
  ProviderJSON out;
  // The depth is checked ahead of dump, which recurses once for each level of nesting.
  if (!JSONValueDepthWithin(*p.Config))
    return Fail(Code::kInvalid, fmt::format("marshal provider config: {}", kJSONTooDeep));
  try {
    // A null config is stored as an empty object. dump throws on a string that is not valid UTF-8,
    // and the catch turns that into an error result.
    out.config = p.Config->is_null() ? "{}" : p.Config->dump();
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("marshal provider config: {}", e.what()));
  }
  // An array such as [1] or a bare string is refused: SetSAMLKeypairIfAbsent later sets a named
  // key inside this value with jsonb_set, which needs an object.
  if (!p.Config->is_null() && !p.Config->is_object())
    return Fail(Code::kInvalid, "marshal provider config: not a JSON object");
  try {
    // Starting from an array makes an empty mapping serialize as "[]" instead of "null". Entries
    // keep the caller's order, and scanAuthProvider restores them in that order.
    nlohmann::ordered_json mapping = nlohmann::ordered_json::array();
    for (const auto& m : p.RoleMapping) mapping.push_back(m);
    out.mapping = mapping.dump();
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("marshal provider role mapping: {}", e.what()));
  }
  return out;
}

// SetUserActive returns this when its guard finds no row, so the caller gets a not-found error
// carrying the ID.
Status UserNotFound(const std::string& id) {
  return Fail(store::NotFoundError(fmt::format("user not found: {}", id)));
}

// For UPDATE and DELETE statements that touched no row. The lookups by ID or name don't use it:
// they wrap the error of QueryRow instead.
Status ProviderNotFound(const std::string& id) {
  return Fail(store::NotFoundError(fmt::format("auth provider not found: {}", id)));
}

// Fills id from one row selected with kIdentityColumns. The groups arrive as JSON text and are
// unpacked after the scan, so a row can scan well and still fail here.
Status ScanIdentity(const Row& row, store::UserIdentity& id) {
  std::string groups;
  if (auto st = row.Scan(id.ID, id.UserID, id.ProviderID, id.Subject, id.DN, id.Email,
                         id.DisplayName, groups, id.LastLoginAt);
      !st)
    return st;
  // Cleared first, so that a record passed in with groups already set doesn't end up with both
  // lists.
  id.Groups.clear();
  if (groups.empty()) return Ok();
  try {
    auto j = ParseBoundedOrThrow(groups);
    // get throws on an element that is not a string: ["g1", 7] fails the whole row with kInternal
    // instead of dropping the 7. A JSON null has nothing to iterate and gives no groups.
    for (const auto& g : j) id.Groups.push_back(g.get<std::string>());
  } catch (const std::exception& e) {
    return Fail(Code::kInternal, fmt::format("unmarshal identity groups: {}", e.what()));
  }
  return Ok();
}

}  // namespace

// Turns one row selected with kProviderColumns into a provider: scan, decipher the secret, then
// parse the two JSON columns. The single lookups and the lists both go through it, so they agree
// on how empty values and unreadable secrets look.
Status Store::scanAuthProvider(const Row& row, store::AuthProvider& p) const {
  std::string config, mapping, secret;
  if (auto st = row.Scan(p.ID, p.Type, p.Name, p.Enabled, config, secret, mapping, p.DefaultRole,
                         p.CreatedAt, p.UpdatedAt);
      !st)
    return st;
  // Must follow the scan, since p.ID is the associated data. A secret that does not open comes
  // back empty and the provider is still returned. Writing such a record back through
  // UpdateAuthProvider leaves the stored ciphertext alone, because an empty secret means "keep"
  // there.
  p.Secret = decryptCred("auth provider secret", secret, p.ID);
  // Readers can count on an object: an empty column text and a stored JSON null both end as {}.
  p.Config = nlohmann::json::object();
  if (!config.empty()) {
    auto parsed = ParseJSON(config);
    if (!parsed) return Fail(Code::kInternal, fmt::format("unmarshal provider config: {}", parsed.error().message()));
    p.Config = std::move(*parsed);
    if (p.Config->is_null()) p.Config = nlohmann::json::object();
  }
  p.RoleMapping.clear();
  if (!mapping.empty()) {
    try {
      // The ordered, depth-bounded parse throws on bad input, as does the conversion to
      // RoleMapping; either one fails the row with kInternal.
      auto j = ParseOrderedBoundedOrThrow(mapping);
      if (!j.is_null())
        for (const auto& m : j) p.RoleMapping.push_back(m.get<store::RoleMapping>());
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("unmarshal provider role mapping: {}", e.what()));
    }
  }
  return Ok();
}

// Common body of the two public lists. The where text is pasted into the statement, not bound as a
// parameter, so it must be fixed SQL such as the literals passed below, never a value from
// outside.
Result<std::vector<store::AuthProvider>> Store::listAuthProviders(const Context& ctx,
                                                                  std::string_view where) {
  auto rows = Query(ctx, fmt::format("SELECT {} FROM auth_provider {} ORDER BY name", kProviderColumns,
                                     where));
  if (!rows) return FailWrap(rows.error(), "list auth providers");
  std::vector<store::AuthProvider> out;
  for (Row row : *rows) {
    store::AuthProvider p;
    // One row that can't be parsed fails the whole list. A secret that can't be opened does not,
    // as scanAuthProvider only leaves it empty.
    if (auto st = scanAuthProvider(row, p); !st) return FailWrap(st.error(), "scan auth provider");
    out.push_back(std::move(p));
  }
  return out;
}

// Serializes, draws an ID, enciphers under that ID and inserts. On success the caller's record
// carries the new ID and the database's timestamps.
Status Store::CreateAuthProvider(const Context& ctx, store::AuthProvider& provider) {
  auto js = MarshalProviderJSON(provider);
  if (!js) return Fail(js.error());
  auto id = crypto::NewRandomUUID();
  if (!id) return FailWrap(id.error(), "create auth provider");
  // The ID is made here and not by the database because encryptCred needs it before the row
  // exists. Whatever ID the caller had set is replaced, even if a later step fails.
  provider.ID = *id;
  // Fails when there is a secret but no encryption key, so a secret is not written in the clear.
  // An empty one passes through and is stored as NULL.
  auto secret = encryptCred("auth provider secret", provider.Secret, provider.ID);
  if (!secret) return Fail(secret.error());
  auto rows = QueryRow(ctx,
                       "INSERT INTO auth_provider (id, type, name, enabled, config, secret, "
                       "role_mapping, default_role) VALUES ($1::uuid, $2, $3, $4, $5::jsonb, $6, "
                       "$7::jsonb, $8) RETURNING created_at, updated_at",
                       Args(provider.ID, provider.Type, provider.Name, provider.Enabled, js->config,
                            NullIfEmpty(*secret), js->mapping, NullIfEmpty(provider.DefaultRole)));
  if (!rows) return FailWrap(rows.error(), "create auth provider");
  // The timestamps come from RETURNING, so they match the stored row without a second read.
  if (auto st = rows->Scan(provider.CreatedAt, provider.UpdatedAt); !st)
    return FailWrap(st.error(), "create auth provider");
  return Ok();
}

// A missing row is an error that IsNotFound recognizes, not an empty provider. Text that is not a
// UUID fails in the cast and is reported as a query error.
Result<store::AuthProvider> Store::GetAuthProvider(const Context& ctx, const std::string& id) {
  const std::string phrase = fmt::format("get auth provider {}", id);
  auto rows = QueryRow(ctx, fmt::format("SELECT {} FROM auth_provider WHERE id = $1::uuid",
                                        kProviderColumns),
                       Args(id));
  if (!rows) return FailWrap(rows.error(), phrase);
  store::AuthProvider p;
  // QueryRow has already failed if there was no row, so index 0 exists here.
  if (auto st = scanAuthProvider((*rows)[0], p); !st) return FailWrap(st.error(), phrase);
  return p;
}

// Provider names are unique in the table, so the lookup has at most one match. Disabled providers
// are found too; the caller must look at Enabled.
Result<store::AuthProvider> Store::GetAuthProviderByName(const Context& ctx,
                                                         const std::string& name) {
  const std::string phrase = fmt::format("get auth provider by name {}", name);
  auto rows = QueryRow(ctx, fmt::format("SELECT {} FROM auth_provider WHERE name = $1",
                                        kProviderColumns),
                       Args(name));
  if (!rows) return FailWrap(rows.error(), phrase);
  store::AuthProvider p;
  if (auto st = scanAuthProvider((*rows)[0], p); !st) return FailWrap(st.error(), phrase);
  return p;
}

Result<std::vector<store::AuthProvider>> Store::ListAuthProviders(const Context& ctx) {
  return listAuthProviders(ctx, "");
}

// Filters in SQL, so the secrets of disabled providers are not deciphered at all.
Result<std::vector<store::AuthProvider>> Store::ListEnabledAuthProviders(const Context& ctx) {
  return listAuthProviders(ctx, "WHERE enabled = TRUE");
}

// Replaces name, enabled flag, config, role mapping and default role together, so the caller must
// pass a complete record, usually one just read. The type is not among the columns set: a changed
// provider.Type has no effect. An empty default role clears the stored one.
Status Store::UpdateAuthProvider(const Context& ctx, const store::AuthProvider& provider) {
  auto js = MarshalProviderJSON(provider);
  if (!js) return Fail(js.error());
  // The same ID as at creation goes in as associated data; under another one the secret would read
  // back empty. With an empty secret no encryption key is needed.
  auto secret = encryptCred("auth provider secret", provider.Secret, provider.ID);
  if (!secret) return Fail(secret.error());
  // An empty secret keeps the stored one: an update cannot clear a secret.
  auto res = Exec(ctx,
                  "UPDATE auth_provider SET name = $2, enabled = $3, config = $4::jsonb, "
                  "role_mapping = $5::jsonb, default_role = $6, "
                  "secret = COALESCE($7, secret), updated_at = NOW() WHERE id = $1::uuid",
                  Args(provider.ID, provider.Name, provider.Enabled, js->config, js->mapping,
                       NullIfEmpty(provider.DefaultRole), NullIfEmpty(*secret)));
  if (!res) return FailWrap(res.error(), "update auth provider");
  // An UPDATE that matches nothing is no database error, so the row count is what reveals an
  // unknown ID.
  if (res->RowsAffected() == 0) return ProviderNotFound(provider.ID);
  return Ok();
}

// Stores the private key as the provider's secret and the certificate in its config, in one UPDATE
// so that a key is not left beside another pair's certificate. If either half is missing or blank,
// both are replaced. Returns true when this call stored its pair; on false the caller should read
// the provider again and use the pair found there, not its own.
Result<bool> Store::SetSAMLKeypairIfAbsent(const Context& ctx, const std::string& id, const std::string& key_pem,
                                           const std::string& cert_pem) {
  auto secret = encryptCred("auth provider secret", key_pem, id);
  if (!secret) return Fail(secret.error());
  // The row lock of the UPDATE orders two first uses; the later one finds the pair
  // the earlier one stored and changes nothing.
  auto res = Exec(ctx,
                  "UPDATE auth_provider SET secret = $2, "
                  "config = jsonb_set(COALESCE(config, '{}'::jsonb), '{sp_certificate}', to_jsonb($3::text)), "
                  "updated_at = NOW() WHERE id = $1::uuid AND type = 'saml' AND "
                  "(COALESCE(secret, '') = '' OR COALESCE(btrim(config->>'sp_certificate'), '') = '')",
                  Args(id, *secret, cert_pem));
  if (!res) return FailWrap(res.error(), "store saml sp keypair");
  // Zero rows can mean an unknown ID, a provider of another type, or a pair already complete. The
  // read that follows turns the first into an error; the other two give false.
  if (res->RowsAffected() == 1) return true;
  if (auto p = GetAuthProvider(ctx, id); !p) return Fail(p.error());
  return false;
}

// Records that a login request, and the assertion if one is given, has been answered. True means
// that each ID passed was new; false means at least one was already on record and the answer must
// be refused as a replay. The lifetime counts from the database's clock, so processes with
// differing clocks agree on expiry.
Result<bool> Store::RecordSAMLAnswer(const Context& ctx, const std::string& request_id,
                                     const std::string& assertion_id, std::chrono::seconds lifetime) {
  if (request_id.empty()) return Fail(Code::kInvalid, "record saml answer: no request ID");
  // Records gone stale go first; a failure here only leaves them for the next login.
  (void)Exec(ctx, "DELETE FROM saml_answered_message WHERE expires_at <= NOW()");
  // One statement: a record still alive stays as it is and is not counted; one that has
  // expired (not yet removed) counts as absent and is renewed. Two processes inserting
  // the same ID at once are ordered by the key: the later one sees the earlier's row.
  Args args(request_id, static_cast<int64_t>(lifetime.count()));
  std::string values = "('request', $1, NOW() + make_interval(secs => $2))";
  // The number of rows RETURNING must give for a fresh answer: 1 for a request alone, 2 with an
  // assertion.
  size_t want = 1;
  if (!assertion_id.empty()) {
    args.Add(assertion_id);
    values += ", ('assertion', $3, NOW() + make_interval(secs => $2))";
    want = 2;
  }
  // RETURNING yields a row only for an insert or a renewal, not for a conflict whose WHERE is
  // false. That makes the count of rows the count of fresh IDs.
  auto rows = Query(ctx,
                    "INSERT INTO saml_answered_message AS m (kind, message_id, expires_at) VALUES " + values +
                        " ON CONFLICT (kind, message_id) DO UPDATE SET expires_at = EXCLUDED.expires_at "
                        "WHERE m.expires_at <= NOW() RETURNING kind",
                    args);
  if (!rows) return FailWrap(rows.error(), "record saml answer");
  // With a new request but a known assertion, one row comes back where two are wanted, so the
  // result is false. The new request ID stays recorded all the same.
  return rows->size() == want;
}

// Changes the flag alone, without serializing config or enciphering anything, so it works without
// an encryption key.
Status Store::SetAuthProviderEnabled(const Context& ctx, const std::string& id, bool enabled) {
  auto res = Exec(ctx, "UPDATE auth_provider SET enabled = $2, updated_at = NOW() WHERE id = $1::uuid",
                  Args(id, enabled));
  if (!res) return FailWrap(res.error(), "set auth provider enabled");
  if (res->RowsAffected() == 0) return ProviderNotFound(id);
  return Ok();
}

// Only the provider row is named here, but the database removes its identities and bound SCIM
// tokens with it and empties the provider link of SCIM-managed users. The users themselves stay.
Status Store::DeleteAuthProvider(const Context& ctx, const std::string& id) {
  auto res = Exec(ctx, "DELETE FROM auth_provider WHERE id = $1::uuid", Args(id));
  if (!res) return FailWrap(res.error(), "delete auth provider");
  if (res->RowsAffected() == 0) return ProviderNotFound(id);
  return Ok();
}

// ---- identities ----

Status Store::UpsertUserIdentity(const Context& ctx, store::UserIdentity& identity) {
  // The row is keyed by provider and subject. On a conflict the profile fields and the login time
  // are overwritten, empty values included, but user_id is left out of the SET list: an identity
  // stays with the account that first had it.
  std::string groups;
  // dump throws on group names that are not valid UTF-8. No groups at all give "[]".
  try {
    groups = nlohmann::json(identity.Groups).dump();
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("marshal identity groups: {}", e.what()));
  }
  auto rows = QueryRow(ctx,
                       "INSERT INTO user_identity (user_id, provider_id, subject, dn, email, "
                       "display_name, groups, last_login_at) VALUES ($1::uuid, $2::uuid, $3, $4, $5, "
                       "$6, $7::jsonb, $8) ON CONFLICT (provider_id, subject) DO UPDATE SET "
                       "dn = EXCLUDED.dn, email = EXCLUDED.email, display_name = EXCLUDED.display_name, "
                       "groups = EXCLUDED.groups, last_login_at = EXCLUDED.last_login_at "
                       "RETURNING id::text, user_id::text",
                       Args(identity.UserID, identity.ProviderID, identity.Subject,
                            NullIfEmpty(identity.DN), NullIfEmpty(identity.Email),
                            NullIfEmpty(identity.DisplayName), groups, identity.LastLoginAt));
  if (!rows) return FailWrap(rows.error(), "upsert user identity");
  // UserID is read back and may differ from what the caller passed: offered for account B while
  // linked to A, the call succeeds and sets UserID to A. The caller must go on with the returned
  // value.
  if (auto st = rows->Scan(identity.ID, identity.UserID); !st)
    return FailWrap(st.error(), "upsert user identity");
  return Ok();
}

// The subject is only meaningful together with its provider, so both are needed. No match is an
// error, as in GetAuthProvider.
Result<store::UserIdentity> Store::GetUserIdentity(const Context& ctx, const std::string& provider_id,
                                                   const std::string& subject) {
  auto rows = QueryRow(ctx,
                       fmt::format("SELECT {} FROM user_identity WHERE provider_id = $1::uuid "
                                   "AND subject = $2",
                                   kIdentityColumns),
                       Args(provider_id, subject));
  if (!rows) return FailWrap(rows.error(), "get user identity");
  store::UserIdentity id;
  if (auto st = ScanIdentity((*rows)[0], id); !st) return FailWrap(st.error(), "get user identity");
  return id;
}

// An account without identities gives an empty list, not an error, and so does an unknown user ID.
Result<std::vector<store::UserIdentity>> Store::ListUserIdentitiesByUser(const Context& ctx,
                                                                         const std::string& user_id) {
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM user_identity WHERE user_id = $1::uuid "
                                "ORDER BY provider_id",
                                kIdentityColumns),
                    Args(user_id));
  if (!rows) return FailWrap(rows.error(), "list user identities");
  std::vector<store::UserIdentity> out;
  for (Row row : *rows) {
    store::UserIdentity id;
    if (auto st = ScanIdentity(row, id); !st) return FailWrap(st.error(), "scan user identity");
    out.push_back(std::move(id));
  }
  return out;
}

namespace {

// Collects single-column ID rows in the order the query gave them, duplicates included; whether
// IDs repeat is up to the statement.
Result<std::vector<std::string>> ScanIDs(const Rows& rows, std::string_view phrase) {
  std::vector<std::string> out;
  for (Row row : rows) {
    std::string id;
    if (auto st = row.Scan(id); !st) return FailWrap(st.error(), phrase);
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace

// DISTINCT, because an account may hold several subjects at one provider. The order is
// unspecified.
Result<std::vector<std::string>> Store::ListUserIDsByProvider(const Context& ctx,
                                                              const std::string& provider_id) {
  auto rows = Query(ctx, "SELECT DISTINCT user_id::text FROM user_identity WHERE provider_id = $1::uuid",
                    Args(provider_id));
  if (!rows) return FailWrap(rows.error(), "list user ids by provider");
  return ScanIDs(*rows, "scan user id");
}

// Accounts that would lose their last way to sign in if the provider went: not local, and with no
// identity at another provider. There is no DISTINCT, so an account with two subjects here is
// listed twice and callers must allow for repeats.
Result<std::vector<std::string>> Store::ListOrphanCandidatesByProvider(
    const Context& ctx, const std::string& provider_id) {
  auto rows = Query(ctx,
                    "SELECT i.user_id::text FROM user_identity i JOIN app_user u ON u.id = i.user_id "
                    "WHERE i.provider_id = $1::uuid AND u.auth_source <> 'local' "
                    "AND NOT EXISTS (SELECT 1 FROM user_identity o WHERE o.user_id = i.user_id "
                    "AND o.provider_id <> $1::uuid)",
                    Args(provider_id));
  if (!rows) return FailWrap(rows.error(), "list orphan candidates by provider");
  return ScanIDs(*rows, "scan orphan candidate");
}

// Removes the link only; the account it pointed to is not touched. A second delete of the same ID
// reports not found.
Status Store::DeleteUserIdentity(const Context& ctx, const std::string& id) {
  auto res = Exec(ctx, "DELETE FROM user_identity WHERE id = $1::uuid", Args(id));
  if (!res) return FailWrap(res.error(), "delete user identity");
  if (res->RowsAffected() == 0)
    return Fail(store::NotFoundError(fmt::format("user identity not found: {}", id)));
  return Ok();
}

// Sets the hash and the source in one UPDATE, so an account is not marked local while still
// lacking its password. password_hash is stored as given and must already be hashed. Linked
// identities, role and flags stay.
Status Store::ConvertUserToLocal(const Context& ctx, const std::string& user_id,
                                 const std::string& password_hash) {
  return updateUserByID(ctx, "password_hash = $2, auth_source = 'local'", Args(user_id, password_hash),
                        "convert user to local", user_id);
}

// Switching on is a plain update, since it can't reduce the number of active administrators.
// Switching off takes the guarded path below.
Status Store::SetUserActive(const Context& ctx, const std::string& user_id, bool active) {
  if (active) return updateUserByID(ctx, "is_active = TRUE", Args(user_id), "set user active", user_id);
  // Switching an account off goes through the last-active-administrator rule, as
  // UpdateUser does: deactivating the last one (or two at once, each the other's
  // last) would lock every administrator out.
  return WithTx(ctx, [&](store::Store& tx_store) -> Status {
    // The guard and updateUserByID belong to this class and not to the interface WithTx hands
    // over, hence the downcast. Both calls go through tx: made on the outer store, they would not
    // share the transaction and the check could be stale by the time of the write.
    auto& tx = static_cast<Store&>(tx_store);
    auto guard = tx.guardLastActiveAdmin(ctx, user_id, true, std::nullopt);
    if (!guard) {
      // The guard reads the user first, so an unknown ID shows up here as "no rows" and is given
      // the usual not-found form. Other refusals pass through unchanged.
      if (IsNoRows(guard.error())) return UserNotFound(user_id);
      return guard;
    }
    return tx.updateUserByID(ctx, "is_active = FALSE", Args(user_id), "set user active", user_id);
  });
}

// ---- SCIM ----

namespace {

// In the order ScanSCIM reads them. Only description is coalesced; provider_id, expires_at and
// last_used_at are optional in the token and keep their NULL.
constexpr std::string_view kSCIMColumns =
    "id::text, provider_id::text, COALESCE(description, ''), token_hash, token_prefix, expires_at, "
    "revoked, last_used_at, created_at";

// Leaves the wrapping of errors to its callers, which each add their own phrase.
Status ScanSCIM(const Row& row, store::SCIMToken& t) {
  return row.Scan(t.ID, t.ProviderID, t.Description, t.TokenHash, t.TokenPrefix, t.ExpiresAt,
                  t.Revoked, t.LastUsedAt, t.CreatedAt);
}

}  // namespace

// Takes a token already hashed: only the hash and a prefix reach the table, so the token's plain
// text can't be recovered from it. Without a ProviderID the token is bound to no provider; without
// ExpiresAt it has no expiry.
Status Store::CreateSCIMToken(const Context& ctx, store::SCIMToken& token) {
  auto rows = QueryRow(ctx,
                       "INSERT INTO scim_token (provider_id, description, token_hash, token_prefix, "
                       "expires_at) VALUES ($1::uuid, $2, $3, $4, $5) RETURNING id::text, created_at",
                       Args(token.ProviderID, NullIfEmpty(token.Description), token.TokenHash,
                            token.TokenPrefix, token.ExpiresAt));
  if (!rows) return FailWrap(rows.error(), "create scim token");
  if (auto st = rows->Scan(token.ID, token.CreatedAt); !st)
    return FailWrap(st.error(), "create scim token");
  // RETURNING does not bring this column back, so a stale true in the caller's record is reset by
  // hand.
  token.Revoked = false;
  return Ok();
}

// Finds revoked and expired tokens as well. The caller must check Revoked and ExpiresAt before
// accepting one.
Result<store::SCIMToken> Store::GetSCIMTokenByHash(const Context& ctx, const std::string& token_hash) {
  auto rows = QueryRow(ctx, fmt::format("SELECT {} FROM scim_token WHERE token_hash = $1", kSCIMColumns),
                       Args(token_hash));
  if (!rows) return FailWrap(rows.error(), "get scim token by hash");
  store::SCIMToken t;
  if (auto st = ScanSCIM((*rows)[0], t); !st) return FailWrap(st.error(), "get scim token by hash");
  return t;
}

// Newest first, with revoked and expired tokens included.
Result<std::vector<store::SCIMToken>> Store::ListSCIMTokens(const Context& ctx) {
  auto rows = Query(ctx, fmt::format("SELECT {} FROM scim_token ORDER BY created_at DESC", kSCIMColumns));
  if (!rows) return FailWrap(rows.error(), "list scim tokens");
  std::vector<store::SCIMToken> out;
  for (Row row : *rows) {
    store::SCIMToken t;
    if (auto st = ScanSCIM(row, t); !st) return FailWrap(st.error(), "scan scim token");
    out.push_back(std::move(t));
  }
  return out;
}

// Marks the row and keeps it. Revoking twice succeeds, because the UPDATE matches the row whatever
// its flag; only an unknown ID is an error.
Status Store::RevokeSCIMToken(const Context& ctx, const std::string& id) {
  auto res = Exec(ctx, "UPDATE scim_token SET revoked = TRUE WHERE id = $1::uuid", Args(id));
  if (!res) return FailWrap(res.error(), "revoke scim token");
  if (res->RowsAffected() == 0)
    return Fail(store::NotFoundError(fmt::format("scim token not found: {}", id)));
  return Ok();
}

// The row count is deliberately not looked at: a token deleted in the meantime is no failure here.
Status Store::UpdateSCIMTokenLastUsed(const Context& ctx, const std::string& id) {
  auto res = Exec(ctx, "UPDATE scim_token SET last_used_at = NOW() WHERE id = $1::uuid", Args(id));
  if (!res) return FailWrap(res.error(), "update scim token last used");
  return Ok();
}

// Accounts without an external ID hold NULL in that column, which equals nothing in SQL, so not
// even an empty argument matches them.
Result<store::AppUser> Store::GetUserByExternalID(const Context& ctx, const std::string& external_id) {
  auto rows = QueryRow(ctx, userSelect("WHERE u.scim_external_id = $1"), Args(external_id));
  if (!rows) return FailWrap(rows.error(), "get user by external id");
  store::AppUser u;
  if (auto st = scanUser((*rows)[0], u); !st) return FailWrap(st.error(), "get user by external id");
  return u;
}

// The managed flag is set even when provider_id is empty; the link is then NULL, as for a user
// provisioned with an unbound token.
Status Store::SetUserSCIMProvider(const Context& ctx, const std::string& user_id,
                                  const std::string& provider_id) {
  return updateUserByID(ctx, "scim_managed = TRUE, scim_provider_id = $2::uuid",
                        Args(user_id, NullIfEmpty(provider_id)), "set user scim provider", user_id);
}

// An empty ID clears the column to NULL, so that many accounts can go without one. An ID held by
// another account is refused by the database.
Status Store::SetUserExternalID(const Context& ctx, const std::string& user_id,
                                const std::string& external_id) {
  return updateUserByID(ctx, "scim_external_id = $2", Args(user_id, NullIfEmpty(external_id)),
                        "set user external id", user_id);
}

// Creates the account, its external ID and its provider link in one transaction. A failure in any
// of the three, such as an external ID already taken, leaves no account behind.
Status Store::ProvisionSCIMUser(const Context& ctx, store::AppUser& user,
                                const std::string& external_id, const std::string& provider_id) {
  // The steps work on a copy: CreateUser fills in draft.ID, which the next two calls need, and
  // after a rollback the caller must not be left holding the ID of an account that doesn't exist.
  store::AppUser draft = user;
  auto st = WithTx(ctx, [&](store::Store& tx) -> Status {
    if (auto s = tx.CreateUser(ctx, draft); !s) return s;
    if (!external_id.empty())
      if (auto s = tx.SetUserExternalID(ctx, draft.ID, external_id); !s) return s;
    return tx.SetUserSCIMProvider(ctx, draft.ID, provider_id);
  });
  if (!st) return st;
  // The caller's record changes only once the account exists whole.
  user = std::move(draft);
  // The two setters wrote only to the database, so the same values are repeated in the record. An
  // empty external ID leaves the field as the caller had it.
  if (!external_id.empty()) user.SCIMExternalID = external_id;
  user.SCIMManaged = true;
  user.SCIMProviderID = NullIfEmpty(provider_id);
  return Ok();
}

}  // namespace lantix::store::postgres
