// Opening the store of a server role: the configured pool, then the credential
// encryptor and the one-time encipherment of secrets still stored in plain text.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/server.h"
#include "internal/logging/logging.h"
#include "internal/store/postgres/store.h"

namespace lantix::roleshell {

// The store options of the `database` section: the pool size (40 when unset) and,
// only when set, synchronous_commit.
std::vector<store::postgres::Option> StoreOptions(const config::DatabaseConfig& db);

// Installs the encryptor made from `encryption_key` and runs MigrateCredentials, or,
// without a usable key, asks HasCredentialData to pick the warning. Never fails: a
// refused key or a failed migration is logged and the role goes on (without an
// encryptor no secret is ever written in plain text; such writes are refused).
void SetupEncryption(const Context& ctx, store::postgres::Store& st,
                     const std::string& encryption_key, const logging::Logger& log);

// Compares the schema version recorded in the database with the newest migration of
// this build. A database behind the build (or never migrated) is refused with the
// `lantix migrate` command that brings it up to date; one ahead of the build, or left
// half-migrated, is refused too. The URL in the message has its password hidden.
Status CheckSchemaVersion(const Context& ctx, store::postgres::Store& st, std::string_view db_url);

// New with StoreOptions, CheckSchemaVersion, then SetupEncryption. Every server role opens its store here.
Result<std::unique_ptr<store::postgres::Store>> OpenStore(const Context& ctx,
                                                          const config::ServerConfig& cfg,
                                                          const logging::Logger& log);

}  // namespace lantix::roleshell
