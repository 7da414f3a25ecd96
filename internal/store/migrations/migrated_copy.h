// For tests: fresh databases holding every embedded migration. Running all of them
// takes seconds, and the test programs run as hundreds of processes, so the first
// process to ask builds a template once per server and every later database is a copy
// of it.
#pragma once

#include <cstdlib>
#include <fmt/format.h>
#include <string>

#include "internal/base/fnv.h"
#include "internal/store/migrations/migrations.h"
#include "internal/testutil/testutil.h"

namespace lantix::store::testing {

// The template's name, from the migration files themselves: a change to any of them
// gives another name, so a stale template is never copied.
inline std::string MigratedTemplateName() {
  FNV1a64Hasher h;
  for (const auto& f : EmbeddedMigrationFiles()) h.Bytes(f.name).Byte(0).Bytes(f.content).Byte(0);
  return fmt::format("lantix_tpl_{:016x}", h.Sum());
}

// The URL of a new database (its name starting with `prefix`) holding every embedded
// migration, or "" with the reason in *err. With an initial administrator password in
// the environment the migrations run on the new database itself, since the seed
// migration reads that password.
inline std::string NewMigratedDatabase(const std::string& admin_url, const std::string& prefix, std::string* err) {
  try {
    const char* pw = std::getenv(kAdminPasswordEnv);
    if (pw && *pw) {
      std::string url = testutil::CreateTestDatabase(admin_url, prefix);
      auto st = RunMigrations(url);
      if (!st) {
        *err = "migrations: " + st.error().message();
        return "";
      }
      return url;
    }
    const std::string tpl = MigratedTemplateName();
    *err = testutil::EnsureTemplateDatabase(admin_url, tpl, [](const std::string& url) {
      auto st = RunMigrations(url);
      return st ? std::string() : "migrations: " + st.error().message();
    });
    if (!err->empty()) return "";
    return testutil::CreateTestDatabaseFrom(admin_url, prefix, tpl);
  } catch (const std::exception& e) {
    *err = e.what();
    return "";
  }
}

}  // namespace lantix::store::testing
