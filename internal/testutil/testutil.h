// Helpers for tests that need the real servers scripts/test starts.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace lantix::testutil {

// The value of an environment variable naming a server, or "" when unset. Tests call
// it through LANTIX_REQUIRE_SERVER below (the missing-peer rule).
std::string ServerFromEnv(const char* var);
// True when CI is set to anything but "", "0" or "false". Tests ask it through the
// LANTIX_REQUIRE rule below rather than branching on it themselves.
bool InCI();
// What the LANTIX_REQUIRE rule reports a missing peer as: a fatal failure under CI, a
// skip otherwise, and the line that says which.
::testing::TestPartResult::Type MissingPeerVerdict();
const char* MissingPeerHeading();
// True when `tool` (a name looked up on PATH, or a path) can be run.
bool HaveTool(const std::string& tool);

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
// Where a test or benchmark puts its scratch files: the run's own directory
// (TEST_TMPDIR, else TMPDIR), which goes with the run whatever the test leaves behind;
// /tmp when neither is set.
std::string ScratchDir();

// What a shell command prints on its standard output ("" when it cannot be started).
std::string CommandOutput(const std::string& command);
// A TCP port of `addr` (a loopback address) that was free a moment ago, for a server
// the test starts, or 0 when none was found. It lies outside the kernel's ephemeral
// range: a port found free inside it can be taken the next moment as the local port of
// any outgoing connection on the machine (a database client's, say), and the server
// started on it then fails with "Address already in use".
int FreeLoopbackPort(const std::string& addr = "127.0.0.1");
// The whole content of a file; "" when it cannot be read.
std::string ReadFileText(const std::string& path);

}  // namespace lantix::testutil

// ---- A missing peer: skipped by hand, failed under CI -------------------------------
//
// A test that needs something outside the process (a server, an external program, a
// Python module, root, a kernel feature) and finds it missing follows one rule: run by
// hand, it is skipped with the reason, so the skip shows in the test report; under CI
// (CI set, as scripts/test sets it after installing and starting everything) it fails
// with the same reason. A check is never dropped without a word: a branch that would
// leave out part of a test for a missing peer goes through this rule too.
//
//   LANTIX_MISSING_PEER() << "vsd2raw is not installed";   // return from the test
//   LANTIX_REQUIRE(HaveTool("pdfunite")) << "pdfunite is not installed";
//   LANTIX_REQUIRE_TOOL("inkscape");
//
// Each returns from the function it is written in (a test body, SetUp, a void helper
// called through ASSERT_NO_FATAL_FAILURE), as FAIL() and GTEST_SKIP() do.
#define LANTIX_MISSING_PEER() \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::lantix::testutil::MissingPeerHeading(), \
                           ::lantix::testutil::MissingPeerVerdict())

#define LANTIX_REQUIRE(present) \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_   \
  if (present) {                  \
  } else                          \
    LANTIX_MISSING_PEER()

// An external program on PATH (or an absolute path) that a test runs.
#define LANTIX_REQUIRE_TOOL(tool) \
  LANTIX_REQUIRE(::lantix::testutil::HaveTool(tool)) << (tool) << " is not installed (scripts/deps installs it)"

#define LANTIX_REQUIRE_SERVER(var, out)                        \
  std::string out = ::lantix::testutil::ServerFromEnv(var);   \
  LANTIX_REQUIRE(!out.empty()) << (var) << " is not set; run the tests through scripts/test"

// The built lantix executable (LANTIX_BINARY).
#define LANTIX_REQUIRE_BINARY(out)                          \
  std::string out = ::lantix::testutil::LantixBinary();    \
  LANTIX_REQUIRE(!out.empty()) << "LANTIX_BINARY is not set; run the tests through scripts/test"

#define LANTIX_REQUIRE_DATABASE(out) LANTIX_REQUIRE_SERVER("LANTIX_TEST_DATABASE_URL", out)
#define LANTIX_REQUIRE_NATS(out)                                     \
  std::string out##_why;                                            \
  std::string out = ::lantix::testutil::NatsURL(&out##_why);        \
  LANTIX_REQUIRE(!out.empty()) << out##_why
