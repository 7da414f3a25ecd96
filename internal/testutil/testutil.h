// Helpers for tests that need the real servers scripts/test starts.
#pragma once

#include <functional>
#include <string>

namespace lantix::testutil {

// The value of an environment variable naming a server, or "" when unset. Tests call
// it through the LANTIX_REQUIRE_* macros below, which skip the test with a clear message
// when run by hand without scripts/test, and fail it when CI is set.
std::string ServerFromEnv(const char* var);
bool InCI();

// The NATS server a test talks to. With LANTIX_TEST_NATS_PRIVATE set (scripts/test sets
// it), each test process gets a nats-server of its own, started on first use and
// stopped at exit, so that tests listening on the system's fixed subjects can run side
// by side; otherwise the server of LANTIX_TEST_NATS_URL. "" when there is none (the
// reason is in *why).
std::string NatsURL(std::string* why = nullptr);

// Creates a fresh, uniquely named database on the server of `admin_url` and returns
// the URL of the new database. `prefix` makes the name readable in pg_stat_activity.
std::string CreateTestDatabase(const std::string& admin_url, const std::string& prefix);
// As CreateTestDatabase, but the new database is a copy of `template_db`, which
// EnsureTemplateDatabase made.
std::string CreateTestDatabaseFrom(const std::string& admin_url, const std::string& prefix,
                                   const std::string& template_db);
// Makes the database `name` on the server of `admin_url` unless it is there. Test
// programs run as many processes at once, so the first one builds it under an advisory
// lock while the others wait: `fill` gets the URL of a scratch database and must close
// every connection to it before returning; only a filled database is renamed to `name`.
// Returns "" or what went wrong.
std::string EnsureTemplateDatabase(const std::string& admin_url, const std::string& name,
                                   const std::function<std::string(const std::string& url)>& fill);
// Drops a database made by CreateTestDatabase (terminating its connections first).
void DropTestDatabase(const std::string& admin_url, const std::string& db_url);

// Path to the built lantix executable (LANTIX_BINARY), or "" when unknown.
std::string LantixBinary();
// True when golden files are to be written anew instead of compared: only when
// LANTIX_UPDATE_GOLDEN is exactly "1" ("0", "", "true" or any other value compare, so
// that a stray setting cannot turn a comparison into a rewrite that passes).
bool UpdateGolden();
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

// The built lantix executable, as LANTIX_REQUIRE_SERVER: skipped by hand, failed under CI.
#define LANTIX_REQUIRE_BINARY(out)                                                      \
  std::string out = ::lantix::testutil::LantixBinary();                                \
  if (out.empty()) {                                                                   \
    if (::lantix::testutil::InCI()) {                                                  \
      FAIL() << "LANTIX_BINARY is not set; CI must run the tests through scripts/test"; \
    }                                                                                  \
    GTEST_SKIP() << "LANTIX_BINARY is not set; run the tests through scripts/test";    \
  }

#define LANTIX_REQUIRE_DATABASE(out) LANTIX_REQUIRE_SERVER("LANTIX_TEST_DATABASE_URL", out)
#define LANTIX_REQUIRE_NATS(out)                                                        \
  std::string out##_why;                                                               \
  std::string out = ::lantix::testutil::NatsURL(&out##_why);                           \
  if (out.empty()) {                                                                   \
    if (::lantix::testutil::InCI()) FAIL() << out##_why;                               \
    GTEST_SKIP() << out##_why;                                                         \
  }
