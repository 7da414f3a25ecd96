#include "internal/roleshell/store.h"

#include <fmt/format.h>

#include "internal/crypto/encryptor.h"
#include "internal/store/migrations/migrations.h"

namespace lantix::roleshell {

std::vector<store::postgres::Option> StoreOptions(const config::DatabaseConfig& db) {
  std::vector<store::postgres::Option> out;
  int max_conns = db.MaxConnections > 0 ? db.MaxConnections : store::postgres::kDefaultMaxConns;
  out.push_back(store::postgres::WithMaxConns(max_conns));
  if (!db.SynchronousCommit.empty()) out.push_back(store::postgres::WithSynchronousCommit(db.SynchronousCommit));
  return out;
}

void SetupEncryption(const Context& ctx, store::postgres::Store& st, const std::string& encryption_key,
                     const logging::Logger& log) {
  if (!encryption_key.empty()) {
    auto enc = crypto::NewEncryptor(encryption_key);
    if (!enc) {
      // The cause names the key's length or form, never its bytes.
      log.Error("failed to initialize credential encryption — credentials will not be encrypted",
                {logging::Err(enc.error())});
      return;
    }
    st.SetEncryptor(*enc);
    auto n = st.MigrateCredentials(ctx);
    if (!n) {
      log.Error("failed to migrate plaintext credentials", {logging::Err(n.error())});
    } else if (*n > 0) {
      log.Info("encrypted plaintext credentials in database", {logging::Int("rows", *n)});
    }
    return;
  }
  auto has = st.HasCredentialData(ctx);
  if (!has) {
    log.Warn("SECURITY WARNING: encryption_key not set and could not check for credential data; set "
             "LANTIX_ENCRYPTION_KEY for production",
             {logging::Err(has.error())});
  } else if (*has) {
    log.Warn("SECURITY WARNING: encryption_key not set — SNMP/collector credentials exist in plaintext; set "
             "LANTIX_ENCRYPTION_KEY for production");
  } else {
    log.Info("encryption_key not set — no credential data in database yet; set LANTIX_ENCRYPTION_KEY before "
             "adding SNMP targets or collectors");
  }
}

Status CheckSchemaVersion(const Context& ctx, store::postgres::Store& st, std::string_view db_url) {
  auto source = store::EmbeddedMigrations();
  if (!source) return FailWrap(source.error(), "read this build's migrations");
  const int64_t want = source->Latest();
  int64_t have = 0;
  bool dirty = false;
  auto exists = st.QueryRow(ctx, "SELECT to_regclass('schema_migrations') IS NOT NULL");
  if (!exists) return FailWrap(exists.error(), "read the database's schema version");
  bool has_table = false;
  if (auto s = exists->Scan(has_table); !s) return FailWrap(s.error(), "read the database's schema version");
  if (has_table) {
    auto rows = st.Query(ctx, "SELECT version, dirty FROM schema_migrations LIMIT 1");
    if (!rows) return FailWrap(rows.error(), "read the database's schema version");
    for (const auto& row : *rows) {
      if (auto s = row.Scan(have, dirty); !s) return FailWrap(s.error(), "read the database's schema version");
    }
  }
  const std::string migrate = fmt::format("run `lantix migrate --db-url {}`", store::RedactURL(db_url));
  if (dirty) {
    return Fail(Code::kConflict,
                fmt::format("database schema is at version {} but its migration did not finish, this build "
                            "needs {}: repair the database, then {}",
                            have, want, migrate));
  }
  if (have < want) {
    return Fail(Code::kConflict,
                fmt::format("database schema is at version {}, this build needs {}: {}", have, want, migrate));
  }
  if (have > want) {
    // A newer schema may have dropped or changed what this build reads and writes.
    return Fail(Code::kConflict,
                fmt::format("database schema is at version {}, this build needs {}: the database was migrated "
                            "by a newer lantix; run that build (or a build at version {})",
                            have, want, have));
  }
  return Ok();
}

Result<std::unique_ptr<store::postgres::Store>> OpenStore(const Context& ctx, const config::ServerConfig& cfg,
                                                          const logging::Logger& log) {
  auto options = StoreOptions(cfg.Database);
  // Only the api's sign-in asks for these; other roles never open one.
  options.push_back(store::postgres::WithReservedConns(cfg.API.Lane.SignInConnections));
  auto st = store::postgres::New(ctx, cfg.Database.URL(), log, options);
  if (!st) return Fail(st.error());
  if (auto ok = CheckSchemaVersion(ctx, **st, cfg.Database.URL()); !ok) {
    (*st)->Close();
    return Fail(ok.error());
  }
  SetupEncryption(ctx, **st, cfg.EncryptionKey, log);
  return st;
}

}  // namespace lantix::roleshell
