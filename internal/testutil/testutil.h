// Helpers for tests that need the real servers scripts/test starts.
#pragma once

#include <string>

namespace lantix::testutil {

// The value of an environment variable naming a server, or "" when unset. Tests call
// it through the LANTIX_REQUIRE_* macros below, which skip the test with a clear message
// when run by hand without scripts/test, and fail it when CI is set.
std::string ServerFromEnv(const char* var);
bool InCI();

// Creates a fresh, uniquely named database on the server of `admin_url` and returns
// the URL of the new database. `prefix` makes the name readable in pg_stat_activity.
std::string CreateTestDatabase(const std::string& admin_url, const std::string& prefix);
// Drops a database made by CreateTestDatabase (terminating its connections first).
void DropTestDatabase(const std::string& admin_url, const std::string& db_url);

// Path to the built lantix executable (LANTIX_BINARY), or "" when unknown.
std::string LantixBinary();
// Path to the repository's root (LANTIX_SOURCE_DIR, else the compiled-in source dir).
std::string SourceDir();

// What a shell command prints on its standard output ("" when it cannot be started).
std::string CommandOutput(const std::string& command);

}  // namespace lantix::testutil

#define LANTIX_REQUIRE_SERVER(var, out)                                                 \
  std::string out = ::lantix::testutil::ServerFromEnv(var);                            \
  if (out.empty()) {                                                                   \
    if (::lantix::testutil::InCI()) {                                                  \
      FAIL() << var << " is not set; CI must run the tests through scripts/test";      \
    }                                                                                  \
    GTEST_SKIP() << var << " is not set; run the tests through scripts/test";          \
  }

#define LANTIX_REQUIRE_DATABASE(out) LANTIX_REQUIRE_SERVER("LANTIX_TEST_DATABASE_URL", out)
#define LANTIX_REQUIRE_NATS(out) LANTIX_REQUIRE_SERVER("LANTIX_TEST_NATS_URL", out)
