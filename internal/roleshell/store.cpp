#include "internal/roleshell/store.h"

#include "internal/crypto/encryptor.h"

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
    } else {
      st.SetEncryptor(*enc);
      auto n = st.MigrateCredentials(ctx);
      if (!n) {
        log.Error("failed to migrate plaintext credentials", {logging::Err(n.error())});
      } else if (*n > 0) {
        log.Info("encrypted plaintext credentials in database", {logging::Int("rows", *n)});
      }
      return;
    }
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

Result<std::unique_ptr<store::postgres::Store>> OpenStore(const Context& ctx, const config::ServerConfig& cfg,
                                                          const logging::Logger& log) {
  auto st = store::postgres::New(ctx, cfg.Database.URL(), log, StoreOptions(cfg.Database));
  if (!st) return Fail(st.error());
  SetupEncryption(ctx, **st, cfg.EncryptionKey, log);
  return st;
}

}  // namespace lantix::roleshell
