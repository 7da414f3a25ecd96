/*
 * Checks the restore upload path from the inside out: first the SQL screening alone, then the
 * staging loop that screens while it writes a file, then the disk reserve arithmetic and the
 * handling of database URLs. The screening tests feed text to a fresh state and compare messages,
 * so the exact wording of a refusal is part of what they fix. The staging tests pass text through
 * an in-memory byte source and a made-up disk probe, and they share one stage directory, which
 * must be empty again once the staged results are gone.
 */
#include "internal/api/handlers/sql_screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/api/handlers/exports_handler.h"

namespace lantix::api::handlers {
namespace {

// The verdict on a whole text fed line by line, as the staging loop feeds it; "" when
// accepted.
std::string Screen(std::string_view text) {
  // One state serves the whole text, because strings, comments, dollar quotes and COPY data may
  // run over several lines.
  sqlScreenState s;
  bool at_start = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A final newline leaves nothing to feed, so "SELECT 1;\n" is one line and not a line plus an
    // empty one.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first refusal is the verdict: later lines are not fed and finish() is not called.
    if (auto st = s.checkFragment(line, at_start, true); !st) return st.error().message;
    at_start = true;
  }
  // Some faults show only at the end of the text: a construct still open, or a text of nothing but
  // comments.
  if (auto st = s.finish(); !st) return st.error().message;
  return "";
}

const std::string P = "restore contains prohibited SQL: ";

TEST(RestoreScreening, Cases) {
  // At 70 characters this word passes kMaxWord (64); the row that uses it expects the BEGIN after
  // it to be refused all the same.
  const std::string long_word(70, 'x');
  struct Case {
    std::string sql, want;
  } cases[] = {
      {"BEGIN;", P + "BEGIN"},
      {"begin;", P + "BEGIN"},
      {"SELECT 'BEGIN';", ""},
      {"SELECT 1; -- COMMIT", ""},
      {"CREATE FUNCTION f() RETURNS void AS $$ BEGIN END; COMMIT; $$ LANGUAGE plpgsql;", ""},
      {"CREATE FUNCTION f() RETURNS void AS $fn$ BEGIN\nEND; COMMIT;\n$fn$ LANGUAGE plpgsql;", ""},
      {"CREATE FUNCTION f() RETURNS void AS $fn$ BEGIN END;", "unterminated SQL construct in restore"},
      {"CREATE TABLE grant_log (id int);", ""},
      {"GRANT SELECT ON t TO x;", P + "GRANT"},
      {"CREATE ROLE reader;", P + "CREATE ROLE"},
      {"ALTER USER x RENAME TO y;", P + "ALTER USER"},
      {"CREATE TABLE role (id int);", ""},
      {"ALTER TABLE users ADD c int;", ""},
      {"COPY t (a) FROM stdin;\nBEGIN\n\\x data\n\\.\nSELECT 1;", ""},
      {"COPY t (a) FROM stdin;\nBEGIN\n", "unterminated SQL construct in restore"},
      {"COPY t FROM PROGRAM 'x';", P + "FROM PROGRAM"},
      {"\\restrict abcDEF123\nSELECT 1;\n\\unrestrict abcDEF123", ""},
      {"\\connect db", P + "psql meta-command"},
      {"\\i file", P + "psql meta-command"},
      {"SELECT '\n\\i file\n';", ""},
      {"/*\n\\i file\n*/ SELECT 1;", ""},
      {"SELECT E'it\\'s';", ""},
      {"SELECT 'it''s';", ""},
      {"/* a /* b */ still comment */ BEGIN;", P + "BEGIN"},
      {"/* a /* b */ BEGIN; */ SELECT 1;", ""},
      {"SELECT $1; BEGIN;", P + "BEGIN"},
      {"  -- only a comment\n/* and this */\n", "restore contains no SQL statements"},
      {long_word + " BEGIN;", P + "BEGIN"},
      {"SELECT '$a$'; REVOKE x;", P + "REVOKE"},
      // What psql would run that the screening must refuse.
      {"SELECT 1; \\! touch F", P + "psql meta-command"},
      {"\\unrestrict k \\! touch F", P + "psql meta-command"},
      {"\\restrict", P + "psql meta-command"},
      {"\\restrict a-b", P + "psql meta-command"},
      {"SELECT 1 \\g", P + "psql meta-command"},
      {"COPY t TO PROGRAM 'touch F';", P + "COPY TO"},
      {"COPY (SELECT 1) TO '/tmp/f';", P + "COPY TO"},
      {"COPY t TO STDOUT;", P + "COPY TO"},
      {"COPY (SELECT 1 FROM stdin) FROM stdin;", P + "COPY without FROM STDIN"},
      {"COPY t FROM '/etc/passwd';", P + "COPY without FROM STDIN"},
      {"COPY public.\"T\" (a) FROM stdin;\n\\.", ""},
      {"SELECT lo_export(1, '/tmp/f');", P + "LO_EXPORT"},
      {"SELECT pg_catalog.lo_import('/etc/passwd');", P + "LO_IMPORT"},
      {"SELECT \"lo_export\"(1, '/tmp/f');", P + "LO_EXPORT"},
      {"SET ROLE postgres;", P + "SET ROLE"},
      {"SET SESSION ROLE postgres;", P + "SET ROLE"},
      {"SET LOCAL SESSION AUTHORIZATION postgres;", P + "SET SESSION AUTHORIZATION"},
      {"SET SESSION AUTHORIZATION postgres;", P + "SET SESSION AUTHORIZATION"},
      {"SET search_path = public, pg_catalog;", ""},
      {"SET row_security = off;", ""},
      {"ALTER SYSTEM SET work_mem = '1GB';", P + "ALTER SYSTEM"},
      {"CREATE FUNCTION f() RETURNS int AS 'x' LANGUAGE c;", P + "LANGUAGE C"},
      {"CREATE OR REPLACE FUNCTION f() RETURNS int LANGUAGE plpython3u AS $$ x $$;", P + "LANGUAGE PLPYTHON3U"},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE 'c' AS 'x';", P + "LANGUAGE"},
      {"CREATE TRUSTED LANGUAGE plperlu;", P + "LANGUAGE PLPERLU"},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$;", ""},
      {"DO $$ BEGIN END $$;", P + "DO"},
      // Where psql and the screening must agree on what is a string or a word.
      {"SELECT 'a\\'; \\! touch F; --';", P + "backslash before a quote in a string"},
      {"SELECT E'a\\\n'; \\! touch F", P + "psql meta-command"},
      {"SELECT \xc3\xa9$a$ 1; \\! touch F", P + "psql meta-command"},
      {"SELECT (1; COPY t FROM stdin);\n\\! touch F", P + "psql meta-command"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the SQL is printed
  // to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(Screen(c.sql), c.want) << c.sql;
}

// A line longer than the reader's buffer comes in pieces: a word split across them is
// one word, and a comment begun in one piece covers the rest of the line.
TEST(RestoreScreening, LongLinesInFragments) {
  {
    // "BEG" ends an incomplete fragment, so it must stay pending until "IN;" arrives; judged on
    // its own, neither half is a prohibited word.
    sqlScreenState s;
    ASSERT_TRUE(s.checkFragment("SELECT 1; BEG", true, false));
    auto st = s.checkFragment("IN;", false, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, P + "BEGIN");
  }
  {
    sqlScreenState s;
    ASSERT_TRUE(s.checkFragment("SELECT 1; --", true, false));
    EXPECT_TRUE(s.checkFragment(" BEGIN; \\! x", false, true));
    // The fragment before this one was complete, so the line comment is over and this text is
    // screened as SQL again.
    EXPECT_TRUE(s.checkFragment("SELECT 2;", true, true));
    EXPECT_TRUE(s.finish());
  }
  {
    sqlScreenState s;
    // The 1100 letters after the dollar sign exceed kMaxDollarTag (1024), and the refusal comes
    // although the line is not complete.
    EXPECT_FALSE(s.checkFragment("$" + std::string(1100, 'a'), true, false));
  }
}

// The staging loop: screening, the size limit and the disk checks on the way.
TEST(RestoreStaging, ScreensLimitsAndChecksSpace) {
  // The process ID keeps test processes running at the same time out of each other's directory.
  std::string dir = ::testing::TempDir() + "/stage-" + std::to_string(getpid());
  // One line of 614,411 bytes: 600 KiB of x, 8 bytes before it and 3 after.
  std::string long_line = "SELECT '" + std::string(600 << 10, 'x') + "';\n";
  auto source = [](std::string text) {
    // Text and position sit behind shared pointers, so copies of the lambda read on from one
    // common position and the text outlives this call.
    auto pos = std::make_shared<size_t>(0);
    auto t = std::make_shared<std::string>(std::move(text));
    return ByteSource([t, pos](char* buf, size_t n) -> Result<size_t> {
      // Never more than the buffer takes or the text still holds; at the end k is 0, and so is the
      // count returned.
      size_t k = std::min(n, t->size() - *pos);
      std::memcpy(buf, t->data() + *pos, k);
      *pos += k;
      return k;
    });
  };
  {
    auto staged = stageSQLRestoreWithCapacity(source(long_line + "SELECT 1;\r\n"), {.stage_dir = dir});
    ASSERT_TRUE(staged) << staged.error().message;
    std::ifstream in((*staged)->Path());
    std::string back((std::istreambuf_iterator<char>(in)), {});
    // The staged file must equal the upload byte for byte, the carriage return included, although
    // fragments are screened without line endings.
    EXPECT_EQ(back, long_line + "SELECT 1;\r\n");
  }
  // The staged result went out of scope with the block above, and its file must have gone with it
  // while the directory stays.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // The line on which the first statement psql would send ends: what tells a refusal
  // of the file's first statement from a later one.
  struct First {
    std::string text;
    uint64_t line;
  } firsts[] = {
      {"SET statement_timeout = 0;\nSELECT 1;\n", 1},
      {"--\n-- a dump\n--\n\nSET a = 1; SET b = 2;\n", 5},
      {"SELECT\n  1;\n", 2},
      {"SELECT f(1;\n2);\n", 2},  // a semicolon inside parentheses ends nothing
      {long_line + "SELECT 1;\n", 1},
      {"hello world\n", 0},  // no statement ends before the file does
      {"SELECT 'a;\nb';\n", 2},
  };
  for (const First& f : firsts) {
    auto staged = stageSQLRestoreWithCapacity(source(f.text), {.stage_dir = dir});
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ((*staged)->FirstStatementLine(), f.line) << f.text.substr(0, 40);
  }
  auto fault = [&](std::string text, RestorePolicy p) {
    p.stage_dir = dir;
    auto staged = stageSQLRestoreWithCapacity(source(std::move(text)), p);
    // An empty optional means the text was accepted, which is why acceptance is written as
    // EXPECT_FALSE below. The staged result dies on return, so the directory is left empty.
    return staged ? std::optional<RestoreFault>() : staged.error().fault;
  };
  EXPECT_EQ(fault("SELECT 1;\nBEGIN;\n", {}), RestoreFault::kProhibitedSQL);
  EXPECT_EQ(fault("SELECT 'x", {}), RestoreFault::kInvalid);
  // 2,009 bytes against a limit of 1,000; the next check stays under it with 909.
  EXPECT_EQ(fault(std::string(2000, ' ') + "SELECT 1;", {.max_size = 1000}), RestoreFault::kTooLarge);
  EXPECT_FALSE(fault(std::string(900, ' ') + "SELECT 1;", {.max_size = 1000}));
  // Room for the reserve and the staged SQL, not for the headroom while staging.
  int probes = 0;
  auto space = [&](uint64_t available) {
    // `available` is captured by value because the returned function outlives this call's
    // parameter; `probes` is shared by reference to count the calls.
    return restoreDiskSpaceFn([&, available](const std::string&) -> Result<DiskSpace> {
      probes++;
      return DiskSpace{200ULL << 30, available};
    });
  };
  std::string sql = "SELECT 1;\n";
  // 10 percent of the 200 GiB disk, which is more than the 5 GiB minimum and therefore decides.
  uint64_t reserve = 20ULL << 30;
  // The SQL is 10 bytes: 15 bytes above the reserve are refused, 20 are enough.
  EXPECT_EQ(fault(sql, {.min_free_bytes = 5LL << 30, .min_free_percent = 10, .disk_space = space(reserve + 15)}),
            RestoreFault::kInsufficientSpace);
  EXPECT_FALSE(fault(sql, {.min_free_bytes = 5LL << 30, .min_free_percent = 10, .disk_space = space(reserve + 20)}));
  EXPECT_EQ(probes, 3);  // the first refused at its start; the second at its start and end
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(RestoreStaging, Reserve) {
  // The larger of the two floors wins: 10 percent of 200 GiB is 20 GiB and beats 5 GiB, while on a
  // 10 GiB disk it is only 1 GiB and the 5 GiB stand.
  EXPECT_EQ(restoreReserve(200ULL << 30, 5LL << 30, 10), 20ULL << 30);
  EXPECT_EQ(restoreReserve(10ULL << 30, 5LL << 30, 10), 5ULL << 30);
  // The full range must come back exactly; multiplying by 100 before dividing would overflow 64
  // bits.
  EXPECT_EQ(restoreReserve(UINT64_MAX, 0, 100), UINT64_MAX);
}

TEST(RestoreURLs, PasswordAndLocality) {
  // The password leaves the URL and comes back percent-decoded (p%40ss becomes p@ss); user, port
  // and query stay as they were.
  EXPECT_EQ(parseDatabaseURL("postgres://u:p%40ss@db:5432/x?sslmode=disable"),
            std::make_pair(std::string("postgres://u@db:5432/x?sslmode=disable"), std::string("p@ss")));
  EXPECT_EQ(parseDatabaseURL("postgres://u@db/x"), std::make_pair(std::string("postgres://u@db/x"), std::string()));
  // A URL without a host counts as local, and a text that is no URL does not.
  for (auto [url, local] : {std::pair{"postgres://u:p@localhost:5432/x", true}, {"postgres://u@127.0.0.1/x", true},
                            {"postgres://u@[::1]:5/x", true}, {"postgres:///x", true}, {"postgres://u@db.example/x", false},
                            {"not a url", false}})
    EXPECT_EQ(isLocalDatabaseURL(url), local) << url;
}

}  // namespace
}  // namespace lantix::api::handlers
