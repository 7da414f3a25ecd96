// MigrateCredentials: enciphers, once, every secret still stored in plain text (written
// by an older version, restored from a dump, or entered by hand). Runs at every server
// role's start right after the encryptor is installed; values already in the "enc:"
// form are left alone, so a second start rewrites nothing. No transaction around a
// sweep: each changed row is rewritten on its own, and two processes running the
// migration at once each write complete, valid values.
#include <fmt/format.h>

#include <array>

#include <nlohmann/json.hpp>

#include "internal/crypto/encryptor.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

bool NeedsEncryption(const std::string& v) { return !v.empty() && !crypto::IsEncrypted(v); }

nlohmann::json* Member(nlohmann::json* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

}  // namespace

Result<int64_t> Store::MigrateCredentials(const Context& ctx) {
  if (!encryptor_) return 0;
  struct Sweep {
    Result<int64_t> (Store::*run)(const Context&);
    const char* table;
  };
  const Sweep sweeps[] = {
      {&Store::migrateSnmpTargets, "snmp_target"},
      {&Store::migrateCredentialProfiles, "snmp_credential_profile"},
      {&Store::migrateCollectorConfigs, "collector_config"},
      {&Store::migrateNotificationChannels, "notification_channel"},
      {&Store::migrateUserMFA, "user_mfa"},
      {&Store::migrateAuthProviders, "auth_provider"},
      {&Store::migrateCredentialSettings, "system_setting"},
  };
  int64_t total = 0;
  for (const auto& s : sweeps) {
    auto n = (this->*s.run)(ctx);
    if (!n) return FailWrap(n.error(), fmt::format("migrate {}", s.table));
    total += *n;
  }
  return total;
}

Result<int64_t> Store::migrateSnmpTargets(const Context& ctx) {
  auto rows = Query(ctx, "SELECT id::text, COALESCE(community, ''), v3_config::text FROM snmp_target");
  if (!rows) return Fail(rows.error());
  struct Target {
    std::string id, community;
    std::optional<std::string> v3;
  };
  std::vector<Target> read;
  for (Row row : *rows) {
    Target t;
    if (auto st = row.Scan(t.id, t.community, t.v3); !st) return Fail(st.error());
    read.push_back(std::move(t));
  }
  int64_t count = 0;
  for (auto& t : read) {
    bool changed = false;
    const std::string read_community = t.community;
    if (NeedsEncryption(t.community)) {
      auto enc = encryptor_->Encrypt(t.community, t.id);
      if (!enc) return Fail(enc.error());
      t.community = std::move(*enc);
      changed = true;
    }
    std::optional<std::string> v3_out = t.v3;
    if (t.v3 && !t.v3->empty()) {
      nlohmann::json v3;
      try {
        v3 = ParseBoundedOrThrow(*t.v3);
      } catch (const std::exception& e) {
        return Fail(Code::kInvalid, fmt::format("unmarshal v3_config for {}: {}", t.id, e.what()));
      }
      bool v3_changed = false;
      for (const char* key : {"auth_pass", "priv_pass"}) {
        auto c = encryptJSONField(Member(&v3, key), t.id);
        if (!c) return Fail(c.error());
        v3_changed = v3_changed || *c;
      }
      if (v3_changed) {
        v3_out = v3.dump();
        changed = true;
      }
    }
    if (!changed) continue;
    // Only while the row still holds what was read: an edit made meanwhile (the API
    // enciphers its own writes) is kept, and this row waits for the next start.
    auto res = Exec(ctx,
                    "UPDATE snmp_target SET community = $2, v3_config = $3::jsonb WHERE id = $1::uuid "
                    "AND COALESCE(community, '') = $4 AND v3_config IS NOT DISTINCT FROM $5::jsonb",
                    Args(t.id, t.community, v3_out, read_community, t.v3));
    if (!res) return FailWrap(res.error(), fmt::format("update snmp_target {}", t.id));
    count += res->RowsAffected() > 0 ? 1 : 0;
  }
  return count;
}

Result<int64_t> Store::migrateCredentialProfiles(const Context& ctx) {
  auto rows = Query(ctx,
                    "SELECT id::text, COALESCE(community, ''), COALESCE(v3_auth_pass, ''), "
                    "COALESCE(v3_priv_pass, '') FROM snmp_credential_profile");
  if (!rows) return Fail(rows.error());
  std::vector<std::array<std::string, 4>> read;
  for (Row row : *rows) {
    std::array<std::string, 4> r;
    if (auto st = row.Scan(r[0], r[1], r[2], r[3]); !st) return Fail(st.error());
    read.push_back(std::move(r));
  }
  int64_t count = 0;
  for (auto& r : read) {
    bool changed = false;
    const std::array<std::string, 4> was = r;
    for (size_t i = 1; i < 4; ++i) {
      if (!NeedsEncryption(r[i])) continue;
      auto enc = encryptor_->Encrypt(r[i], r[0]);
      if (!enc) return Fail(enc.error());
      r[i] = std::move(*enc);
      changed = true;
    }
    if (!changed) continue;
    auto null_if_empty = [](const std::string& v) {
      return v.empty() ? std::optional<std::string>() : std::optional<std::string>(v);
    };
    auto res = Exec(ctx,
                    "UPDATE snmp_credential_profile SET community = $2, v3_auth_pass = $3, "
                    "v3_priv_pass = $4 WHERE id = $1::uuid AND COALESCE(community, '') = $5 "
                    "AND COALESCE(v3_auth_pass, '') = $6 AND COALESCE(v3_priv_pass, '') = $7",
                    Args(r[0], null_if_empty(r[1]), null_if_empty(r[2]), null_if_empty(r[3]), was[1], was[2],
                         was[3]));
    if (!res) return FailWrap(res.error(), fmt::format("update snmp_credential_profile {}", r[0]));
    count += res->RowsAffected() > 0 ? 1 : 0;
  }
  return count;
}

Result<int64_t> Store::migrateCollectorConfigs(const Context& ctx) {
  return migrateJSONTable(ctx, "collector_config", "unmarshal config for", "marshal config for",
                          [this](nlohmann::json& doc) -> Result<bool> {
                            bool changed = false;
                            for (const auto& path : collectorSecretPaths()) {
                              nlohmann::json* v = &doc;
                              for (const auto& key : path) v = Member(v, key.c_str());
                              auto c = encryptJSONField(v, "");
                              if (!c) return Fail(c.error());
                              changed = changed || *c;
                            }
                            return changed;
                          });
}

// migrateNotificationChannels lives with the channel store (alert_channels.cpp).

// A plain secret bound to its owning row: the TOTP secrets (bound to the user) and the
// provider secrets (bound to the provider).
Result<int64_t> Store::migrateUserMFA(const Context& ctx) {
  auto rows = Query(ctx, "SELECT user_id::text, secret FROM user_mfa");
  if (!rows) return Fail(rows.error());
  std::vector<std::pair<std::string, std::string>> read;
  for (Row row : *rows) {
    std::string id, secret;
    if (auto st = row.Scan(id, secret); !st) return Fail(st.error());
    if (NeedsEncryption(secret)) read.emplace_back(std::move(id), std::move(secret));
  }
  int64_t count = 0;
  for (auto& [id, secret] : read) {
    auto enc = encryptor_->Encrypt(secret, id);
    if (!enc) return Fail(enc.error());
    // Only while the row still holds the plain value read above.
    auto res = Exec(ctx, "UPDATE user_mfa SET secret = $2 WHERE user_id = $1::uuid AND secret = $3",
                    Args(id, *enc, secret));
    if (!res) return FailWrap(res.error(), fmt::format("update user_mfa {}", id));
    count += res->RowsAffected() > 0 ? 1 : 0;
  }
  return count;
}

Result<int64_t> Store::migrateAuthProviders(const Context& ctx) {
  auto rows = Query(ctx, "SELECT id::text, secret FROM auth_provider WHERE secret IS NOT NULL");
  if (!rows) return Fail(rows.error());
  std::vector<std::pair<std::string, std::string>> read;
  for (Row row : *rows) {
    std::string id, secret;
    if (auto st = row.Scan(id, secret); !st) return Fail(st.error());
    if (NeedsEncryption(secret)) read.emplace_back(std::move(id), std::move(secret));
  }
  int64_t count = 0;
  for (auto& [id, secret] : read) {
    auto enc = encryptor_->Encrypt(secret, id);
    if (!enc) return Fail(enc.error());
    auto res = Exec(ctx, "UPDATE auth_provider SET secret = $2 WHERE id = $1::uuid AND secret = $3",
                    Args(id, *enc, secret));
    if (!res) return FailWrap(res.error(), fmt::format("update auth_provider {}", id));
    count += res->RowsAffected() > 0 ? 1 : 0;
  }
  return count;
}

// The credential settings (snmp.default_community) written before they were
// enciphered. The update names the value it read, so a value written meanwhile stays.
Result<int64_t> Store::migrateCredentialSettings(const Context& ctx) {
  int64_t count = 0;
  for (const std::string& key : {std::string(kSettingSNMPDefaultCommunity)}) {
    auto rows = Query(ctx, "SELECT value FROM system_setting WHERE key = $1", Args(key));
    if (!rows) return Fail(rows.error());
    if (rows->empty()) continue;
    std::string value;
    if (auto st = rows->Scan(value); !st) return Fail(st.error());
    if (!NeedsEncryption(value)) continue;
    auto enc = encryptor_->Encrypt(value, key);
    if (!enc) return Fail(enc.error());
    auto res = Exec(ctx, "UPDATE system_setting SET value = $3, updated_at = NOW() WHERE key = $1 AND value = $2",
                    Args(key, value, *enc));
    if (!res) return Fail(res.error());
    count += res->RowsAffected();
  }
  return count;
}

}  // namespace lantix::store::postgres
