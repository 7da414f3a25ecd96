/*
 * Exercises statement arguments, row scanning, error mapping and password scrubbing. Apart from
 * the password test, which only calls a pure text function, each test opens its own store on a
 * migrated database and sends real SQL, so the server itself judges the encoded arguments and
 * produces the errors and text that are read back. Values go out through Args, come back as Rows,
 * and are compared after Scan or ScanOne. Failures are checked by code, SQLSTATE and often by
 * exact message, so rewording a message in the store breaks these tests.
 */
#include "internal/store/postgres/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/store/errors.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::store::postgres {
namespace {

using namespace std::chrono_literals;
using testing::MigratedDatabase;
using testing::OpenStore;

// Real statements that fail on the server, and what each becomes.
TEST(DatabaseErrors, SQLStateToCode) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(2)});
  ASSERT_TRUE(s);
  auto bg = Context::Background();
  // IF EXISTS lets this pass where neither table exists yet, and clears both where an earlier run
  // stopped at a failed ASSERT before its final DROP.
  ASSERT_TRUE(s->Exec(bg, "DROP TABLE IF EXISTS err_child, err_parent"));
  ASSERT_TRUE(s->Exec(bg,
                      "CREATE TABLE err_parent (id int PRIMARY KEY, name text NOT NULL UNIQUE, "
                      "n int CHECK (n >= 0))"));
  ASSERT_TRUE(s->Exec(bg, "CREATE TABLE err_child (parent int REFERENCES err_parent (id))"));
  // The insert cases below collide with this row or its constraints. They use ids 2, 3 and 4, so
  // the primary key never fails first: inserting (2, 'a', 0) can only break the UNIQUE on name.
  ASSERT_TRUE(s->Exec(bg, "INSERT INTO err_parent VALUES (1, 'a', 0)"));

  // Makes the server report any chosen SQLSTATE, including ones that are hard to provoke on
  // demand, such as a deadlock. The code is joined into the text because a DO block takes no
  // parameters.
  auto raise = [](const char* code) {
    return std::string("DO $$ BEGIN RAISE EXCEPTION 'raised' USING ERRCODE = '") + code +
           "'; END $$";
  };
  // One failing statement with the SQLSTATE the server must report, the Code it must map to, and
  // whether the whole transaction may be run again.
  struct Case {
    const char* name;
    std::string sql;
    Args args;
    std::string sqlstate;
    Code code;
    bool retryable;
  };
  // The cases pin the edges of the mapping. 40000 shares class 40 with the two retryable states
  // yet stays Internal, so that class must be matched by full code, while 08006 stands for class
  // 08 as a whole. In the foreign key case no parent has id 99, and in the not null case nullopt
  // binds SQL NULL.
  const Case cases[] = {
      {"unique violation", "INSERT INTO err_parent VALUES (2, $1, 0)", Args("a"), "23505",
       Code::kDuplicate, false},
      {"foreign key", "INSERT INTO err_child VALUES ($1)", Args(99), "23503", Code::kInternal, false},
      {"not null", "INSERT INTO err_parent VALUES (3, $1, 0)", Args(std::nullopt), "23502",
       Code::kInternal, false},
      {"check", "INSERT INTO err_parent VALUES (4, 'd', $1)", Args(-1), "23514", Code::kInternal,
       false},
      {"bad uuid text", "SELECT $1::uuid", Args("not-a-uuid"), "22P02", Code::kInternal, false},
      {"undefined table", "SELECT * FROM err_missing_table", Args(), "42P01", Code::kInternal,
       false},
      {"deadlock", raise("40P01"), Args(), "40P01", Code::kConflict, true},
      {"serialization", raise("40001"), Args(), "40001", Code::kConflict, true},
      {"other rollback", raise("40000"), Args(), "40000", Code::kInternal, false},
      {"privilege", raise("42501"), Args(), "42501", Code::kPermissionDenied, false},
      {"cannot connect now", raise("57P03"), Args(), "57P03", Code::kUnavailable, false},
      {"connection failure", raise("08006"), Args(), "08006", Code::kUnavailable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s->Exec(bg, c.sql, c.args);
    // ASSERT rather than EXPECT, because r.error() below may only be read when the call failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().message();
    EXPECT_EQ(SQLState(r.error()), c.sqlstate) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("ERROR: ")) << r.error().message();
    // Wrapping puts a phrase in front of the message. SQLState reads the end of the message, so
    // the state, and the retry decision based on it, must survive the prefix.
    Error wrapped = Wrap(r.error(), "upsert links batch");
    EXPECT_EQ(SQLState(wrapped), c.sqlstate) << "wrapping keeps the SQLSTATE";
    EXPECT_EQ(IsRetryable(wrapped), c.retryable);
    // Callers outside the store ask the store contract the same questions.
    EXPECT_EQ(store::IsRetryable(wrapped), c.retryable);
    // The Code alone can't answer this: not null and check violations are Internal as well, so
    // only the SQLSTATE 23503 tells a foreign key failure apart.
    EXPECT_EQ(store::IsForeignKeyViolation(wrapped), c.sqlstate == "23503");
    EXPECT_EQ(wrapped.code(), c.code);
  }
  // The pool stays usable after every one of them.
  EXPECT_TRUE(s->Exec(bg, "SELECT 1"));
  // Naming both tables in one statement lets PostgreSQL drop them together; dropping err_parent
  // alone would be refused while err_child references it.
  ASSERT_TRUE(s->Exec(bg, "DROP TABLE err_child, err_parent"));
}

TEST(DatabaseErrors, NoRowsAndBadArguments) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(1)});
  ASSERT_TRUE(s);
  auto bg = Context::Background();

  // The false argument filters out the only row, which QueryRow must turn into an error instead of
  // an empty result.
  auto none = s->QueryRow(bg, "SELECT 1 WHERE $1::boolean", Args(false));
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNoRows(none.error()));
  Error wrapped = Wrap(none.error(), "get device");
  EXPECT_EQ(wrapped.message(), "get device: entity not found");
  EXPECT_EQ(wrapped.code(), Code::kNotFound);
  // IsNoRows accepts any NotFound error, so it still holds once the message has gained a prefix.
  EXPECT_TRUE(IsNoRows(wrapped));
  EXPECT_TRUE(store::IsNotFound(wrapped));

  // Query gives an empty row set instead.
  auto empty = s->Query(bg, "SELECT 1 WHERE $1::boolean", Args(false));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Text with a NUL byte cannot travel: a clear error, nothing sent.
  auto nul = s->Exec(bg, "SELECT $1::text", Args(std::string("a\0b", 3)));
  // The explicit length 3 keeps the bytes after the NUL. Built from the bare literal, the string
  // would end at "a" and the statement would succeed.
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code(), Code::kInvalid);
  // The message counts arguments from 1, as the SQL placeholders do, although Args indexes them
  // from 0.
  EXPECT_EQ(nul.error().message(), "argument $1 holds a NUL byte");

  // A context that already ended sends nothing.
  auto [ctx, cancel] = Context::WithCancel(bg);
  cancel();
  auto canceled = s->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().code(), Code::kCanceled);

  // Hostile text is only ever a value.
  const std::string hostile = "x'); DROP TABLE schema_migrations; --";
  // Spliced into the SQL, the quote in this text would close a literal and start a second
  // statement. Bound as $1 it must come back byte for byte, and the later read of
  // schema_migrations shows that the table still exists.
  auto echoed = s->QueryRow(bg, "SELECT $1::text", Args(hostile));
  ASSERT_TRUE(echoed);
  std::string back;
  ASSERT_TRUE(echoed->Scan(back));
  EXPECT_EQ(back, hostile);
  EXPECT_TRUE(s->Exec(bg, "SELECT 1 FROM schema_migrations LIMIT 1"));
}

TEST(DatabaseValues, RoundTrip) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(1)});
  ASSERT_TRUE(s);
  auto bg = Context::Background();
  // Six fractional digits are the full precision of timestamptz, so nothing may be rounded away in
  // either direction.
  const Time when = *ParseRFC3339("2026-12-18T22:15:03.123456Z");
  // Apart from "plain", the elements probe the array literal syntax: quotes and backslashes need
  // escaping, commas and braces would otherwise end an element or the array, and an empty element
  // must be written as a quoted empty string.
  const std::vector<std::string> texts = {"plain", "with space", "quote\"d", "back\\slash", "",
                                          "comma,brace}"};
  // 32767 is the largest int16_t. The elements are scanned as int64_t first and then narrowed with
  // a range check, so the limit itself must still pass.
  const std::vector<int16_t> shorts = {-5, 0, 32767};
  auto rows = s->QueryRow(bg,
                          "SELECT $1::text, $2::int, $3::bigint, $4::boolean, $5::float8, "
                          "$6::timestamptz, $7::uuid, $8::text[], $9::smallint[], "
                          "$10::inet[], $11::text, $12::int, "
                          "$6::timestamptz AT TIME ZONE 'Asia/Kolkata'",
                          Args("héllo", int32_t{-42}, int64_t{9007199254740993}, true, 0.1, when,
                               "6f1c1f0e-6a59-4d61-9f9e-6a1cf2c43b5e", texts, shorts,
                               std::vector<std::string>{"10.0.0.1", "2001:db8::1"},
                               std::optional<std::string>(), std::optional<int>(7)));
  ASSERT_TRUE(rows) << rows.error().message();
  std::string t, uuid;
  int32_t i = 0;
  int64_t big = 0;
  bool b = false;
  double d = 0;
  Time ts{}, local{};
  std::vector<std::string> arr, inets;
  std::vector<int16_t> sh;
  std::optional<std::string> absent;
  std::optional<int> present;
  // Twelve targets read a row of thirteen columns: surplus columns are no error, only missing ones
  // are. The last column is read separately below.
  auto scanned = rows->Scan(t, i, big, b, d, ts, uuid, arr, sh, inets, absent, present);
  ASSERT_TRUE(scanned) << scanned.error().message();
  EXPECT_EQ(t, "héllo");
  EXPECT_EQ(i, -42);
  // This is 2^53 + 1, which a double can't hold; any detour through floating point would give
  // 9007199254740992.
  EXPECT_EQ(big, 9007199254740993);
  EXPECT_TRUE(b);
  // Exact equality is intended: the text sent and received must carry enough digits to restore the
  // same double.
  EXPECT_EQ(d, 0.1);
  EXPECT_EQ(ts, when);
  EXPECT_EQ(uuid, "6f1c1f0e-6a59-4d61-9f9e-6a1cf2c43b5e");
  EXPECT_EQ(arr, texts);
  EXPECT_EQ(sh, shorts);
  EXPECT_EQ(inets, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
  EXPECT_FALSE(absent.has_value());
  EXPECT_EQ(present, 7);
  // A timestamp without zone reads as UTC; the session's zone does not matter for
  // timestamptz.
  ASSERT_TRUE((*rows)[0].ScanOne(12, local));
  // AT TIME ZONE yields the wall clock without a zone, here 2026-12-19 03:45:03.123456. Read as
  // UTC, that is 5 hours 30 minutes after the original instant.
  EXPECT_EQ(local - when, std::chrono::minutes(5 * 60 + 30));

  // Whatever zone a session runs in, a timestamptz reads back as the same instant.
  struct Zone {
    const char* zone;
    const char* instant;
  };
  // The server prints a timestamptz with the session's offset, which the scan must take off again.
  // The first instant prints as 2026-12-19 03:45:03.123456+05:30 in Kolkata, already on the next
  // day.
  const Zone zones[] = {
      {"Asia/Kolkata", "2026-12-18T22:15:03.123456Z"},       // +05:30
      {"America/St_Johns", "2026-12-18T22:15:03Z"},          // -03:30
      {"Europe/Amsterdam", "1920-06-01T12:00:00.5Z"},        // +00:19:32 then
      {"UTC", "1970-01-01T00:00:00Z"},
  };
  for (const auto& z : zones) {
    SCOPED_TRACE(z.zone);
    const Time want = *ParseRFC3339(z.instant);
    Time got{};
    std::string text;
    // The third argument of set_config makes the zone local to the transaction. The setting and
    // the query must therefore share one, and the next round doesn't inherit the zone.
    auto st = s->WithTx(bg, [&](store::Store& tx) -> Status {
      auto& pg = static_cast<Store&>(tx);
      if (auto r = pg.Exec(bg, "SELECT set_config('TimeZone', $1, true)", Args(z.zone)); !r)
        return Fail(r.error());
      // The second column only shows the server's own rendering when the comparison fails.
      auto r = pg.QueryRow(bg, "SELECT $1::timestamptz, $1::timestamptz::text", Args(want));
      if (!r) return Fail(r.error());
      return r->Scan(got, text);
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got, want) << text;
  }
}

TEST(DatabaseValues, ScanRefusesWhatDoesNotFit) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(1)});
  ASSERT_TRUE(s);
  auto bg = Context::Background();
  auto rows = s->QueryRow(bg,
                          "SELECT NULL::text AS n, 70000 AS big, 'x' AS word, "
                          "ARRAY['a', NULL] AS holes, -1 AS neg, 'infinity'::timestamptz AS inf, "
                          "'0099-01-01 00:00:00+00'::timestamptz AS ancient");
  ASSERT_TRUE(rows);
  // The row points into the result held by `rows`, which must outlive it.
  Row row = (*rows)[0];
  std::string text;
  int16_t small = 0;
  int64_t n = 0;
  uint32_t u = 0;
  std::vector<std::string> arr;
  Time t{};
  struct Case {
    const char* name;
    Status st;
    std::string want;
  };
  // Each ScanOne runs while the array is being built, so the cases can share targets. Messages
  // name the column by its SQL name, but a missing column has none and is given by index: 7 is the
  // eighth column of a row with seven.
  const Case cases[] = {
      {"null", row.ScanOne(0, text), "scan column n: NULL into a non-optional value"},
      {"range", row.ScanOne(1, small), "scan column big: value out of range"},
      {"not int", row.ScanOne(2, n), "scan column word: not an integer"},
      {"null element", row.ScanOne(3, arr), "scan column holes: array holds a NULL element"},
      {"negative unsigned", row.ScanOne(4, u), "scan column neg: value out of range"},
      {"infinity", row.ScanOne(5, t), "scan column inf: not a timestamp in range"},
      {"beyond Time", row.ScanOne(6, t), "scan column ancient: not a timestamp in range"},
      {"missing column", row.ScanOne(7, text), "scan: column 7 missing (7 columns)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.st);
    EXPECT_EQ(c.st.error().message(), c.want);
  }

  // A whole-row scan stops at the first column that fails, the columns before it
  // read; optional targets take NULL, and a column past the row's end is missing.
  std::optional<std::string> maybe = "kept";
  int64_t big = 0;
  std::string word;
  auto st = row.Scan(maybe, big, word, arr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "scan column holes: array holds a NULL element");
  // The target started as "kept", so an empty optional proves that the scan cleared it on NULL.
  EXPECT_EQ(maybe, std::nullopt);
  EXPECT_EQ(big, 70000);
  EXPECT_EQ(word, "x");
  std::optional<int64_t> neg;
  std::optional<std::string> holes, inf, ancient, beyond;
  // Eight targets meet seven columns. An optional takes NULL but not a missing column, so `beyond`
  // still fails the scan.
  st = row.Scan(maybe, big, word, holes, neg, inf, ancient, beyond);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "scan: column 7 missing (7 columns)");
  // A text target takes the array literal as it stands, so the NULL element that stops a vector
  // target is no obstacle here.
  EXPECT_EQ(holes, "{a,NULL}");
  EXPECT_EQ(neg, -1);
  EXPECT_EQ(inf, "infinity");
  EXPECT_TRUE(ancient.has_value());
}

TEST(DatabaseValues, ByteaTimestampAndNullableIntegerArrays) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(1)});
  ASSERT_TRUE(s);
  auto bg = Context::Background();
  // Every byte value, quotes and backslashes, and an empty string.
  std::string all_bytes;
  // The counter is an int because a char can't reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  const std::vector<std::string> blobs = {all_bytes, "", "\"\\,{}", std::string(1, '\0')};
  const std::vector<Time> times = {*ParseRFC3339("2026-12-18T22:15:03.123456Z"),
                                   *ParseRFC3339("1999-01-01T00:00:00Z")};
  const std::vector<std::optional<int64_t>> ints = {7, std::nullopt, -1};
  Args args;
  // The last argument is an empty array; the query reports its cardinality, which must be 0 and
  // not NULL.
  args.AddBytesArray(blobs).Add(times).Add(ints).AddBytesArray({});
  // There are four blobs but two times, so blobs 3 and 4 both join the first time and each blob
  // gives exactly one row. The LEFT JOIN keeps blob 4, which has no integer, and coalesce lets the
  // NULLs scan into a plain int64_t.
  auto rows = s->Query(bg,
                       "SELECT b.i, encode(b.v, 'hex'), t.v::text, n.v IS NULL, coalesce(n.v, 0), "
                       "cardinality($4::bytea[]) "
                       "FROM unnest($1::bytea[]) WITH ORDINALITY b(v, i) "
                       "JOIN unnest($2::timestamptz[]) WITH ORDINALITY t(v, i) ON t.i = b.i "
                       "    OR (b.i > 2 AND t.i = 1) "
                       "LEFT JOIN unnest($3::integer[]) WITH ORDINALITY n(v, i) ON n.i = b.i "
                       "ORDER BY b.i",
                       args);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 4u);
  // Going through unsigned char keeps bytes above 127 from turning negative; two lowercase digits
  // per byte match the server's encode(..., 'hex').
  auto hex = [](std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
  };
  for (size_t i = 0; i < 4; ++i) {
    int64_t ordinal = 0, value = 0, empty_count = -1;
    std::string got_hex, time_text;
    bool is_null = false;
    ASSERT_TRUE((*rows)[i].Scan(ordinal, got_hex, time_text, is_null, value, empty_count));
    EXPECT_EQ(got_hex, hex(blobs[i])) << "element " << i;
    EXPECT_EQ(empty_count, 0);
    // `ints` has three elements, so the fourth row must not index it.
    if (i < 3) {
      EXPECT_EQ(is_null, !ints[i].has_value()) << "element " << i;
      if (ints[i]) {
        EXPECT_EQ(value, *ints[i]);
      }
    }
  }
  // The instants come back exactly, microseconds included.
  auto back = s->QueryRow(bg, "SELECT $1::timestamptz[]", Args(times));
  ASSERT_TRUE(back) << back.error().message();
  std::vector<std::string> texts;
  ASSERT_TRUE(back->Scan(texts));
  ASSERT_EQ(texts.size(), 2u);
  // The server compares the instants itself, which avoids any dependence on how it prints them.
  // SQL arrays count from 1, so element [1] is times[0].
  auto again = s->QueryRow(bg, "SELECT ($1::timestamptz[])[1] = $2::timestamptz", Args(times, times[0]));
  ASSERT_TRUE(again);
  bool same = false;
  ASSERT_TRUE(again->Scan(same));
  EXPECT_TRUE(same);
}

TEST(DatabaseErrors, ScrubPassword) {
  struct Case {
    std::string url;
    std::string message;
    std::string want;
  };
  // A password can show up as written in the URL or percent-decoded: s3cr%40t must also be found
  // as s3cr@t. In the key=value form the quoted 'a b\'c' stands for a b'c, so quotes and escapes
  // are undone before searching.
  const Case cases[] = {
      {"postgres://u:s3cr%40t@h/db", "bad uri postgres://u:s3cr%40t@h/db", "bad uri postgres://u:xxxxx@h/db"},
      {"postgres://u:s3cr%40t@h/db", "password s3cr@t rejected", "password xxxxx rejected"},
      {"postgres://u@h/db?password=qwerty&sslmode=disable", "x qwerty y", "x xxxxx y"},
      {"host=h password='a b\\'c' user=u", "saw a b'c", "saw xxxxx"},
      {"host=h password=plain user=u", "saw plain", "saw xxxxx"},
      {"postgres://u@h/db", "nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubPassword(c.message, c.url), c.want) << c.url;
  }
}

}  // namespace
}  // namespace lantix::store::postgres
