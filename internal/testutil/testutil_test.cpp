/*
 * The tests cover a database from creation to drop, the parsing of CPU times, the golden-file
 * switch and the skip-or-fail rule for missing peers. Only the database test needs a server; the
 * others work on strings, the shell and the environment. Environment variables belong to the whole
 * process, so tests that loop over values of one save it first and restore it at the end. For the
 * missing-peer rule, the macros run in void helpers whose results are captured instead of
 * reported.
 */
#include "internal/testutil/testutil.h"

#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/testutil/proc_stat.h"

namespace lantix::testutil {
namespace {

TEST(TestDatabase, CreateConnectAndDrop) {
  LANTIX_REQUIRE_DATABASE(admin);
  std::string url = CreateTestDatabase(admin, "testutil");
  {
    // The inner scope closes this connection before the drop, which would otherwise terminate it.
    pqxx::connection conn(url);
    pqxx::work tx(conn);
    EXPECT_EQ(tx.exec1("SELECT 1")[0].as<int>(), 1);
    EXPECT_NE(url, admin);
  }
  DropTestDatabase(admin, url);
  EXPECT_THROW(pqxx::connection{url}, pqxx::broken_connection);
}

// Only "1" rewrites golden files: any other value, "0" first of all, compares.
TEST(ProcStat, CPUTicksCountFromTheEndOfTheName) {
  // Counting starts with the state as field 3, right after the last parenthesis. In the first case
  // fields 14 and 15 are 7 and 5, hence 12; in the second they are 30 and 11, hence 41. The short
  // line ends at field 5.
  struct Case {
    const char* stat;
    long want;
  } cases[] = {
      {"42 (lantix) S 1 42 42 0 -1 4194560 100 0 0 0 7 5 0 0 20 0 9 0", 12},
      // A name holding a parenthesis and spaces.
      {"42 (a) b (c) R 1 42 42 0 -1 4194560 100 0 0 0 30 11 0 0 20 0 9 0", 41},
      {"42 (short) S 1 2", -1},
      {"no name", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CPUTicksFromStat(c.stat), c.want) << c.stat;
  // A young process may have used 0 ticks, so this only rules out the -1 of a failed read.
  EXPECT_GE(ProcessCPUTicks(getpid()), 0);
}

TEST(UpdateGolden, OnlyOneRewrites) {
  // The optional tells unset from empty, and the string is a copy because setenv may invalidate
  // what getenv returned.
  std::optional<std::string> saved;
  if (const char* v = std::getenv("LANTIX_UPDATE_GOLDEN")) saved = v;
  struct Case {
    const char* value;  // nullptr: unset
    bool update;
  } cases[] = {
      {nullptr, false}, {"", false}, {"0", false}, {"false", false}, {"true", false},
      {"yes", false},   {"01", false}, {"1 ", false}, {"1", true},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("LANTIX_UPDATE_GOLDEN", c.value, 1);
    else unsetenv("LANTIX_UPDATE_GOLDEN");
    EXPECT_EQ(UpdateGolden(), c.update) << (c.value ? c.value : "(unset)");
  }
  if (saved) setenv("LANTIX_UPDATE_GOLDEN", saved->c_str(), 1);
  else unsetenv("LANTIX_UPDATE_GOLDEN");
}

// The missing-peer rule, as the test report sees it: one skip by hand, one fatal
// failure under CI, each with the reason; a present peer lets the test go on.
void NeedsAbsentTool(bool* went_on) {
  // The macro returns from this function, so *went_on stays false.
  LANTIX_REQUIRE_TOOL("lantix-no-such-tool-anywhere");
  *went_on = true;
}
void NeedsPresentTool(bool* went_on) {
  LANTIX_REQUIRE_TOOL("sh");
  LANTIX_REQUIRE(true) << "never said";
  *went_on = true;
}
// Going on would add a third result and break the count the test expects.
void MissingServer() {
  unsetenv("LANTIX_TEST_NO_SUCH_SERVER");
  LANTIX_REQUIRE_SERVER("LANTIX_TEST_NO_SUCH_SERVER", url);
  ADD_FAILURE() << "went on without " << url;
}

TEST(MissingPeer, SkippedByHandFailedUnderCI) {
  std::optional<std::string> saved;
  if (const char* v = std::getenv("CI")) saved = v;
  struct Case {
    const char* ci;  // nullptr: unset
    ::testing::TestPartResult::Type want;
  } cases[] = {
      {nullptr, ::testing::TestPartResult::kSkip},       {"", ::testing::TestPartResult::kSkip},
      {"0", ::testing::TestPartResult::kSkip},           {"false", ::testing::TestPartResult::kSkip},
      {"true", ::testing::TestPartResult::kFatalFailure}, {"1", ::testing::TestPartResult::kFatalFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ci ? c.ci : "(unset)");
    if (c.ci) setenv("CI", c.ci, 1);
    else unsetenv("CI");
    ::testing::TestPartResultArray results;
    bool absent_went_on = false, present_went_on = false;
    {
      ::testing::ScopedFakeTestPartResultReporter capture(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // Only these calls are captured; the checks after the scope reach the real report.
      NeedsAbsentTool(&absent_went_on);
      NeedsPresentTool(&present_went_on);
      MissingServer();
    }
    EXPECT_FALSE(absent_went_on);
    EXPECT_TRUE(present_went_on);
    // One result comes from the absent tool and one from the missing server, while the present
    // tool adds none. ASSERT stops here on a wrong count, since the lines below index both
    // results.
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.want);
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("lantix-no-such-tool-anywhere is not installed"),
              std::string::npos)
        << results.GetTestPartResult(0).message();
    EXPECT_EQ(results.GetTestPartResult(1).type(), c.want);
    EXPECT_NE(std::string(results.GetTestPartResult(1).message()).find("LANTIX_TEST_NO_SUCH_SERVER is not set"),
              std::string::npos)
        << results.GetTestPartResult(1).message();
  }
  if (saved) setenv("CI", saved->c_str(), 1);
  else unsetenv("CI");
}

TEST(MissingPeer, HaveToolByNameAndByPath) {
  EXPECT_TRUE(HaveTool("sh"));
  EXPECT_TRUE(HaveTool("/bin/sh"));
  EXPECT_FALSE(HaveTool("lantix-no-such-tool-anywhere"));
  EXPECT_FALSE(HaveTool("/nonexistent/sh"));
  EXPECT_FALSE(HaveTool(""));
  // Unquoted, the shell would run the echo, and its output would pass for a found tool.
  EXPECT_FALSE(HaveTool("sh; echo x")) << "the name is one word, not a command line";
}

}  // namespace
}  // namespace lantix::testutil
