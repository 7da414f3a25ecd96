// The schema migrations and their runner.
//
// The migration set is the directory of this header: two files per version,
// "NNNNNN_title.up.sql" and "NNNNNN_title.down.sql", compiled into the executable.
// RunMigrations applies every up file above the version recorded in the database's
// schema_migrations table, in ascending order, each sent to the server as one text
// with no transaction of the runner's around it (so a file holding one CREATE INDEX
// CONCURRENTLY can run). Down files are embedded for operators but never run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace lantix::store {

// The environment variable through which the operator gives the first administrator's
// initial password to the run that seeds the account.
inline constexpr const char* kAdminPasswordEnv = "LANTIX_ADMIN_PASSWORD";
// The session setting through which the runner hands the password's bcrypt hash to the
// seed migration; the password itself never reaches the server.
inline constexpr const char* kAdminPasswordHashSetting = "lantix.admin_password_hash";

// One file of a migration source: its base name and its content.
struct MigrationFile {
  std::string name;
  std::string content;
};

struct Migration {
  int64_t version = 0;
  std::string title;
  std::string up;
  std::string down;
};

// A checked migration set, in ascending version order.
class MigrationSource {
 public:
  // Checks the names ("NNNNNN_snake_title.up.sql" / ".down.sql", nothing else), that
  // every version has exactly one up and one down file with the same title, and that
  // no version is 0.
  static Result<MigrationSource> FromFiles(std::vector<MigrationFile> files);

  const std::vector<Migration>& migrations() const { return migrations_; }
  const Migration* Find(int64_t version) const;
  // The highest version, or 0 for an empty set.
  int64_t Latest() const;

 private:
  std::vector<Migration> migrations_;
};

// The files compiled into the executable, in name order.
std::vector<MigrationFile> EmbeddedMigrationFiles();
Result<MigrationSource> EmbeddedMigrations();
// Every regular file of a directory (for fixtures and tests).
Result<MigrationSource> MigrationsFromDirectory(const std::string& dir);

struct MigrateOptions {
  // The set to apply; the embedded one when absent.
  std::optional<MigrationSource> source;
  // The first administrator's initial password; read from kAdminPasswordEnv when
  // absent. An empty password counts as none.
  std::optional<std::string> admin_password;
  // How long a run waits for another run against the same database to finish.
  std::chrono::milliseconds lock_timeout{15000};
};

struct MigrateReport {
  int64_t from_version = 0;  // 0 when the database had none recorded
  int64_t to_version = 0;
  std::vector<int64_t> applied;
  // A version that seeds the administrator ran without a password: the account was
  // created switched off, and `lantix auth reset-password` must set its password.
  bool admin_seeded_without_password = false;
};

// Applies the pending migrations of options.source (or the embedded set) to the
// database of `url` ("postgres://" or "postgresql://"). Errors read
// "open migrations source: ...", "create migrator: ..." or "run migrations: ...";
// no error text contains the URL's password.
Result<MigrateReport> Migrate(std::string_view url, const MigrateOptions& options = {});

// Migrate with the embedded set and the password from the environment. A database
// already at the latest version is success.
Status RunMigrations(std::string_view url);

// The key of the session advisory lock that serialises runs against one database,
// schema and version table.
int64_t MigrationLockKey(std::string_view database, std::string_view schema);

// `url` with its password (in the user information or a "password" query parameter)
// replaced by "xxxxx", for messages.
std::string RedactURL(std::string_view url);

}  // namespace lantix::store
