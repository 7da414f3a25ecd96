/*
 * Tests the batch upserts from chunk arithmetic up to whole runs against PostgreSQL. The tests of
 * chunking and statement text need no database; the others ask for one through
 * LANTIX_REQUIRE_DATABASE and open a store on a migrated copy. Some of these run hand-made selects
 * to compare the two input forms and to feed bad rows to the result checks. The BatchUpsertTest
 * fixture sets up an OrdinalBatch over its own batch_probe table, and its tests compare what Run
 * filled into the probes with what StoredIDs reads back.
 */
#include "internal/store/postgres/batch.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/postgres/test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::MigratedDatabase;
using testing::OpenStore;

TEST(Batch, ChunkSizesFromTheParameterBudget) {
  struct Case {
    size_t k, want;
  };
  // The division rounds down, so a full chunk never goes over the limit: at 16 parameters, 4095
  // records use 65520, while 4096 would need 65536, one too many. At 5 parameters, 13107 records
  // use exactly 65535.
  const Case cases[] = {{16, 4095}, {10, 6553}, {5, 13107}, {4, 16383}, {6, 10922}, {9, 7281}};
  for (const auto& c : cases) EXPECT_EQ(BatchChunkSize(c.k), c.want) << c.k;
}

TEST(Batch, ChunkingRules) {
  struct Case {
    size_t n, chunk;
    std::vector<size_t> batches;  // slice sizes given to the batch statement
    size_t singles;
  };
  // Four records at chunk 3 make a slice of 3 and a last slice of one, which goes to the single
  // callback. Eight make 3, 3 and 2, with no single call. An empty list calls neither.
  const Case cases[] = {
      {0, 3, {}, 0},       {1, 3, {}, 1},          {2, 3, {2}, 0},
      {3, 3, {3}, 0},      {4, 3, {3}, 1},         {8, 3, {3, 3, 2}, 0},
      {13108, 13107, {13107}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<int> storage(c.n);
    // The pointers stay valid because storage already has its full size and is not resized
    // afterwards.
    std::vector<int*> refs;
    for (auto& v : storage) refs.push_back(&v);
    std::vector<size_t> batches;
    size_t singles = 0;
    auto st = UpsertInChunks<int>(
        refs, c.chunk,
        [&](int&) {
          ++singles;
          return Ok();
        },
        [&](std::span<int* const> slice) {
          batches.push_back(slice.size());
          return Ok();
        });
    EXPECT_TRUE(st);
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(singles, c.singles);
  }
  // The first failing slice ends the operation.
  std::vector<int> storage(9);
  std::vector<int*> refs;
  for (auto& v : storage) refs.push_back(&v);
  // Nine records at chunk 3 make three slices. The second one fails, so a count of 2 at the end
  // shows that the third was never tried.
  int calls = 0;
  auto st = UpsertInChunks<int>(
      refs, 3, [](int&) { return Ok(); },
      [&](std::span<int* const>) -> Status {
        if (++calls == 2) return Fail(Code::kInternal, "second slice failed");
        return Ok();
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "second slice failed");
  EXPECT_EQ(calls, 2);
}

TEST(Batch, StatementText) {
  // The last column gives no template and so uses the default "{}", which leaves its parameter
  // without a cast.
  const BatchColumn cols[] = {{"network", "{}::cidr"}, {"device_id", "{}::uuid"}, {"cost"}};
  // Numbering goes on from $3 to $4 at the second tuple, and the closing 0 and 1 are literals that
  // use up no parameter.
  EXPECT_EQ(BatchValues(2, cols, 1, true),
            "($1::cidr, $2::uuid, $3, 0), ($4::cidr, $5::uuid, $6, 1)");
  EXPECT_EQ(BatchValues(2, cols, 2, false), "($2::cidr, $3::uuid, $4), ($5::cidr, $6::uuid, $7)");

  // Only area_id is listed as nullable, so the expected join has both kinds of comparison.
  OrdinalUpsert shape{"stub_network",
                     {{"network", "{}::cidr"}, {"device_id", "{}::uuid"}, {"area_id", "{}::uuid"}},
                     "ON CONFLICT (network, device_id, area_id) DO UPDATE SET last_seen = NOW()",
                     {"network", "device_id", "area_id"},
                     {"area_id"}};
  // The comparison is exact, line breaks included. In "0)),\n" the first parenthesis ends the
  // tuple and the second ends the input query.
  EXPECT_EQ(BuildOrdinalUpsert(shape, 1),
            "WITH input (network, device_id, area_id, ordinal) AS MATERIALIZED (VALUES "
            "($1::cidr, $2::uuid, $3::uuid, 0)),\n"
            "written AS (\n"
            "  INSERT INTO stub_network (network, device_id, area_id)\n"
            "  SELECT network, device_id, area_id FROM input ORDER BY ordinal\n"
            "  ON CONFLICT (network, device_id, area_id) DO UPDATE SET last_seen = NOW()\n"
            "  RETURNING id, first_seen, last_seen, network, device_id, area_id\n"
            ")\n"
            "SELECT written.id::text, written.first_seen, written.last_seen, input.ordinal\n"
            "FROM written JOIN input ON written.network = input.network AND written.device_id = "
            "input.device_id AND written.area_id IS NOT DISTINCT FROM input.area_id");
}

// The array form reads every value as the VALUES form does: the same text for the
// same cast, NULL for NULL, and texts an array literal would misread kept whole; a
// value either form refuses is refused by the other with the same code.
TEST(Batch, ArraysReadEveryValueAsTheValuesList) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(1)});
  ASSERT_TRUE(s);
  using V = std::optional<std::string>;
  struct Case {
    const char* name;
    BatchColumn column;
    std::vector<V> values;
    Code refused = Code::kOk;  // kOK: both forms read the values
  };
  // Texts such as "NULL", "{a,b}", quotes and backslashes have a meaning of their own inside an
  // array literal, so they would come back changed if the arrays were sent in that form. The typed
  // columns check that the cast reads the same text alike in both forms, and the last cases hold
  // one value that has to be refused.
  const Case cases[] = {
      {"texts",
       {"x"},
       {"plain", "", std::nullopt, "NULL", "null", "{a,b}", "{}", "\"quoted\"", "back\\slash", "comma,here",
        " padded ", "ünïcødé", "{\"k\": [1, 2]}", "line\nbreak"}},
      {"texts cast", {"x", "{}::text"}, {"{NULL}", std::nullopt, "''"}},
      {"uuid", {"x", "{}::uuid"}, {"0123ABCD-abcd-4ef0-8123-456789ABCDEF", std::nullopt}},
      {"cidr", {"x", "{}::cidr"}, {"10.0.0.0/8", "::/0", "2001:db8::/32", std::nullopt}},
      {"inet", {"x", "{}::inet"}, {"10.0.0.1", "10.0.0.1/24", "::1", std::nullopt}},
      {"empty text as NULL inet", {"x", "NULLIF({}::text, '')::inet"}, {"", "10.1.1.1", std::nullopt}},
      {"integers", {"x", "{}::integer"}, {"-1", "0", "2147483647", " 7", std::nullopt}},
      {"smallint", {"x", "{}::smallint"}, {"-32768", "32767"}},
      {"boolean", {"x", "{}::boolean"}, {"true", "false", "t", std::nullopt}},
      {"times", {"x", "{}::timestamptz"}, {"2026-05-01T10:00:00.1234565Z", "2026-05-01T12:00:00+02:00", std::nullopt}},
      {"jsonb", {"x", "{}::jsonb"}, {R"({"b": 1, "a": "x\"y"})", "{}", "[null]", std::nullopt}},
      {"bad uuid", {"x", "{}::uuid"}, {"0123abcd-abcd-4ef0-8123-456789abcdef", "not-a-uuid"}, Code::kInternal},
      {"host bits in a cidr", {"x", "{}::cidr"}, {"10.0.0.0/8", "10.0.0.1/8"}, Code::kInternal},
      {"smallint out of range", {"x", "{}::smallint"}, {"1", "70000"}, Code::kInternal},
      {"NUL byte", {"x"}, {"a", std::string("b\0c", 3)}, Code::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args rows;
    for (const V& v : c.values) rows.Add(v);
    const BatchColumn cols[] = {c.column};
    // Both forms yield the value followed by the ordinal, so t(x, o) can name the columns of
    // either. Ordering by o puts the results in input order, and the cast to text lets one
    // comparison serve every column type.
    auto read = [&](const std::string& from, const Args& args) -> Result<std::vector<V>> {
      auto got = s->Query(Context::Background(),
                             "SELECT x::text FROM (" + from + ") AS t(x, o) ORDER BY o", args);
      if (!got) return Fail(got.error());
      std::vector<V> out;
      for (Row r : *got) out.push_back(r.IsNull(0) ? V{} : V{std::string(r.Text(0))});
      return out;
    };
    auto listed = read("VALUES " + BatchValues(c.values.size(), cols, 1, true), rows);
    auto arrays = BatchColumnArrays(rows, 1);
    // A failure to build the arrays is turned into a failed read, so a NUL byte, which is refused
    // before any query is sent, goes through the same checks as a refusal by the server.
    auto unnested = arrays ? read(BatchArraysSelect(cols, 1), *arrays) : Result<std::vector<V>>(Fail(arrays.error()));
    if (c.refused != Code::kOk) {
      ASSERT_FALSE(listed);
      ASSERT_FALSE(unnested);
      EXPECT_EQ(listed.error().code(), c.refused) << listed.error().message();
      EXPECT_EQ(unnested.error().code(), c.refused) << unnested.error().message();
      // Equal SQLSTATEs show that the server refused the value for the same reason in both forms,
      // which the broader code alone would not tell.
      EXPECT_EQ(SQLState(unnested.error()), SQLState(listed.error())) << unnested.error().message();
      continue;
    }
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_TRUE(unnested) << unnested.error().message();
    ASSERT_EQ(unnested->size(), c.values.size());
    EXPECT_EQ(*unnested, *listed);
    // A plain cast keeps NULL and only NULL absent ("NULL" as text is a value).
    if (std::string_view(c.column.placeholder).find("NULLIF") != std::string_view::npos) continue;
    // Comparing the two forms with each other would miss a NULL that both got wrong, so presence
    // is also checked against the input. The NULLIF case is left out above because there the empty
    // text becomes NULL on purpose.
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ((*unnested)[i].has_value(), c.values[i].has_value()) << i;
  }
  // The refusal of a NUL byte names the value's place in the VALUES form, as there.
  Args two_columns;
  // The length is given so that the string keeps its NUL byte. With 2 columns the value is the
  // second one of record 1, index 3, which counted from 1 is $4.
  two_columns.Add("a").Add("b").Add("c").Add(std::string("d\0", 2));
  auto nul = BatchColumnArrays(two_columns, 2);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "argument $4 holds a NUL byte");
}

// The result checks, on rows the server makes up.
TEST(Batch, AssignRouteReturningChecksEveryRow) {
  LANTIX_REQUIRE_DATABASE(admin);
  auto s = OpenStore(MigratedDatabase(admin), {WithMaxConns(1)});
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    const char* values;  // (id, ordinal) pairs
    size_t n;
    std::string want;  // "" = success
  };
  // Each failing case breaks one rule. With n = 2 the valid ordinals are 0 and 1, so 2 is too
  // high; two good rows for n = 3 leave one result missing. In several cases the first row is good
  // and the fault comes later, which shows that a good row is not assigned early.
  const Case cases[] = {
      {"ok, any order", "('b', 1), ('a', 0), ('c', 2)", 3, ""},
      {"ordinal too high", "('a', 0), ('b', 2)", 2, "route batch: invalid or repeated result ordinal"},
      {"negative ordinal", "('a', -1), ('b', 1)", 2, "route batch: invalid or repeated result ordinal"},
      {"repeated ordinal", "('a', 0), ('b', 0)", 2, "route batch: invalid or repeated result ordinal"},
      {"empty id", "('', 0), ('b', 1)", 2, "route batch: empty or repeated result ID"},
      {"repeated id", "('a', 0), ('a', 1)", 2, "route batch: empty or repeated result ID"},
      {"one too few", "('a', 0), ('b', 1)", 3, "route batch: missing 1 result(s)"},
      {"none", "('a', 0)", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = s->Query(Context::Background(),
                         std::string("SELECT id, now(), now() + interval '1 second', ord FROM "
                                     "(VALUES ") +
                             c.values + ") v(id, ord)");
    ASSERT_TRUE(rows) << rows.error().message();
    std::map<size_t, std::string> assigned;
    auto st = assignRouteReturning(*rows, c.n, [&](size_t ord, const std::string& id, Time f, Time l) {
      // now() has one value throughout a statement, so the two times differ by exactly the added
      // second. Swapped times would give minus one second.
      EXPECT_EQ(l - f, std::chrono::seconds(1));
      assigned[ord] = id;
    });
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(assigned.size(), c.n);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_TRUE(assigned.empty()) << "no record changes on a failure";
    }
  }
  // The text 'x' in the ordinal's place cannot be scanned into an integer. Only the prefix of the
  // message is compared, since the rest comes from Scan.
  auto bad = s->Query(Context::Background(), "SELECT 'a', now(), now(), 'x'");
  ASSERT_TRUE(bad);
  auto st = assignRouteReturning(*bad, 1, [](size_t, const std::string&, Time, Time) {
    ADD_FAILURE() << "assigned";
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("scan route batch result: ")) << st.error().message();
}

// A record of the batch_probe table. An AreaID of 0 stands for a NULL area_id: bind writes it as
// NULL and StoredIDs reads NULL back as 0. ID, FirstSeen and LastSeen stay empty until fill stores
// the returned values.
struct Probe {
  std::string Name;
  int AreaID = 0;
  int Cost = 0;
  std::string ID;
  Time FirstSeen{};
  Time LastSeen{};
};

// Gives each test a newly created batch_probe table and a batch_ configured for it. The single-row
// callback counts its calls in singles_, which is how the tests tell the two paths of Run apart.
class BatchUpsertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    store_ = OpenStore(MigratedDatabase(admin), {WithMaxConns(2)});
    ASSERT_TRUE(store_);
    auto bg = Context::Background();
    ASSERT_TRUE(store_->Exec(bg, "DROP TABLE IF EXISTS batch_probe"));
    // NULLS NOT DISTINCT makes two rows with the same name and a NULL area conflict; without it,
    // writing such a record again would insert a second row instead of updating the first. The
    // CHECK on cost gives the tests a value that passes the cast but is refused by the table.
    ASSERT_TRUE(store_->Exec(bg,
                             "CREATE TABLE batch_probe (id uuid PRIMARY KEY DEFAULT "
                             "gen_random_uuid(), name text NOT NULL, area_id int, cost int NOT "
                             "NULL CHECK (cost >= 0), first_seen timestamptz NOT NULL DEFAULT "
                             "now(), last_seen timestamptz NOT NULL DEFAULT now(), "
                             "UNIQUE NULLS NOT DISTINCT (name, area_id))"));
    batch_.shape = OrdinalUpsert{
        "batch_probe",
        {{"name", "{}::text"}, {"area_id", "{}::int"}, {"cost", "{}::int"}},
        "ON CONFLICT (name, area_id) DO UPDATE SET cost = EXCLUDED.cost, last_seen = NOW()",
        {"name", "area_id"},
        {"area_id"}};
    batch_.phrase = "upsert probes batch";
    // The values must be added in the order of the shape's columns: name, area_id, cost. A NULL
    // still has to be added for a missing area, or every later value would move into the wrong
    // column.
    batch_.bind = [](Args& a, const Probe& p) {
      a.Add(p.Name);
      if (p.AreaID) {
        a.Add(p.AreaID);
      } else {
        a.AddNull();
      }
      a.Add(p.Cost);
    };
    batch_.fill = [](Probe& p, const std::string& id, Time f, Time l) {
      p.ID = id;
      p.FirstSeen = f;
      p.LastSeen = l;
    };
    // Uses the VALUES form with n = 1, so the fixture exercises both builders: this one for single
    // records and the array form for larger slices. It captures this, so it works on the batch_
    // and singles_ of the running fixture.
    batch_.single = [this](const Context& ctx, Store& s, Probe& p) -> Status {
      ++singles_;
      Probe* one[] = {&p};
      Args args;
      batch_.bind(args, p);
      return RunOrdinalUpsert(ctx, s, BuildOrdinalUpsert(batch_.shape, 1), args, 1,
                              "upsert probe", [&](size_t, const std::string& id, Time f, Time l) {
                                batch_.fill(*one[0], id, f, l);
                              });
    };
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp was skipped or failed, so store_ may still be null
    // here.
    if (store_) (void)store_->Exec(Context::Background(), "DROP TABLE IF EXISTS batch_probe");
  }

  // The pointers refer to the elements of v, so v must not grow or be moved from while they are in
  // use.
  static std::vector<Probe*> Refs(std::vector<Probe>& v) {
    std::vector<Probe*> out;
    for (auto& p : v) out.push_back(&p);
    return out;
  }
  // Keyed by name and area, the conflict key of the table, so each stored row has its own entry.
  std::map<std::pair<std::string, int>, std::string> StoredIDs() {
    std::map<std::pair<std::string, int>, std::string> out;
    auto rows = store_->Query(Context::Background(),
                              "SELECT name, COALESCE(area_id, 0), id::text FROM batch_probe");
    EXPECT_TRUE(rows);
    for (Row r : *rows) {
      std::string name, id;
      int area = 0;
      EXPECT_TRUE(r.Scan(name, area, id));
      out[{name, area}] = id;
    }
    return out;
  }

  std::unique_ptr<Store> store_;
  OrdinalBatch<Probe> batch_;
  int singles_ = 0;
};

TEST_F(BatchUpsertTest, ResultsMapBackByOrdinal) {
  auto bg = Context::Background();
  // Names sort opposite to input order and one record has a NULL area, so a mapping
  // by arrival order or by a plain equality join would go wrong.
  std::vector<Probe> first = {{"zeta", 1, 10}, {"alpha", 1, 20}, {"mid", 0, 30}, {"alpha", 2, 40}};
  auto refs = Refs(first);
  ASSERT_TRUE(batch_.Run(bg, *store_, refs));
  // Four records fit in one slice, so the single-row path must not have been used.
  EXPECT_EQ(singles_, 0);
  auto stored = StoredIDs();
  ASSERT_EQ(stored.size(), 4u);
  for (const auto& p : first) {
    EXPECT_EQ(p.ID, (stored[{p.Name, p.AreaID}])) << p.Name << " " << p.AreaID;
    // Both columns default to now(), which is fixed for the transaction, so a row just inserted
    // has equal times.
    EXPECT_EQ(p.FirstSeen, p.LastSeen);
  }

  // The same rows again, in another order, with one new: IDs and first_seen stay,
  // last_seen moves, and all rows of the statement carry one transaction time.
  std::vector<Probe> second = {{"new", 3, 1}, {"alpha", 2, 41}, {"mid", 0, 31}, {"zeta", 1, 11},
                               {"alpha", 1, 21}};
  auto refs2 = Refs(second);
  ASSERT_TRUE(batch_.Run(bg, *store_, refs2));
  // The probes of the first run serve as the earlier state. The second run fills other objects, so
  // their IDs and times are untouched.
  std::map<std::pair<std::string, int>, const Probe*> before;
  for (const auto& p : first) before[{p.Name, p.AreaID}] = &p;
  stored = StoredIDs();
  ASSERT_EQ(stored.size(), 5u);
  for (const auto& p : second) {
    EXPECT_EQ(p.ID, (stored[{p.Name, p.AreaID}]));
    EXPECT_EQ(p.LastSeen, second[0].LastSeen);
    // The record "new" has no entry in before and skips these checks; its ID was already compared
    // with the table above.
    if (auto it = before.find({p.Name, p.AreaID}); it != before.end()) {
      EXPECT_EQ(p.ID, it->second->ID);
      EXPECT_EQ(p.FirstSeen, it->second->FirstSeen);
      EXPECT_GT(p.LastSeen, it->second->LastSeen);
    }
  }
}

TEST_F(BatchUpsertTest, DuplicateKeysInOneBatchFailTheWholeStatement) {
  auto bg = Context::Background();
  // Records 0 and 2 share the key ("a", 1). PostgreSQL does not let ON CONFLICT DO UPDATE touch
  // one row twice in a statement and fails all of it, so "b" is not written either.
  std::vector<Probe> probes = {{"a", 1, 1}, {"b", 1, 2}, {"a", 1, 3}};
  auto refs = Refs(probes);
  auto st = batch_.Run(bg, *store_, refs);
  ASSERT_FALSE(st);
  // The server's verdict, as it is: not wrapped with the batch's phrase.
  EXPECT_EQ(SQLState(st.error()), "21000") << st.error().message();
  EXPECT_FALSE(st.error().message().starts_with("upsert probes batch")) << st.error().message();
  for (const auto& p : probes) EXPECT_TRUE(p.ID.empty());
  EXPECT_TRUE(StoredIDs().empty());

  // A bad value in one record: the same, nothing written, nothing changed.
  std::vector<Probe> bad = {{"c", 1, 1}, {"d", 1, -1}};
  // The cost of -1 breaks the table's CHECK. The record "c" is valid, but it goes in the same
  // statement and is undone with it.
  auto bad_refs = Refs(bad);
  st = batch_.Run(bg, *store_, bad_refs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Code::kInternal) << st.error().message();
  for (const auto& p : bad) EXPECT_TRUE(p.ID.empty());
  EXPECT_TRUE(StoredIDs().empty());

  // A statement that never reaches the server carries the phrase.
  auto [ctx, cancel] = Context::WithCancel(bg);
  // The context is cancelled before Run, so the error has no SQLSTATE and RunOrdinalUpsert puts
  // the phrase in front of it.
  cancel();
  std::vector<Probe> fine = {{"e", 1, 1}, {"f", 1, 2}};
  auto fine_refs = Refs(fine);
  st = batch_.Run(ctx, *store_, fine_refs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upsert probes batch: context canceled");
  EXPECT_EQ(st.error().code(), Code::kCanceled);
}

TEST_F(BatchUpsertTest, SingleRecordAndLastSliceOfOneUseTheSingleRowUpsert) {
  auto bg = Context::Background();
  std::vector<Probe> none;
  std::vector<Probe*> none_refs;
  ASSERT_TRUE(batch_.Run(bg, *store_, none_refs));
  EXPECT_EQ(singles_, 0);

  // A list of one goes to the single callback although the chunk size would allow many more.
  std::vector<Probe> one = {{"solo", 1, 5}};
  auto one_refs = Refs(one);
  ASSERT_TRUE(batch_.Run(bg, *store_, one_refs));
  EXPECT_EQ(singles_, 1);
  EXPECT_FALSE(one[0].ID.empty());

  // At the real parameter budget: 13108 records of 5 parameters would be 13107 in
  // one statement and the last through the single-row upsert. This table has 3
  // columns (21845 a statement), so 21846 records show the same split.
  singles_ = 0;
  std::vector<Probe> many;
  many.reserve(21846);
  // Each name is different, so no two records share a key, and the cost i is never negative, as
  // the CHECK demands.
  for (int i = 0; i < 21846; ++i) many.push_back({"p" + std::to_string(i), 7, i});
  auto refs = Refs(many);
  // The transaction spans both statements, the one with 21845 records and the single-row one after
  // it, so a failure in the second would also undo the first.
  ASSERT_TRUE(store_->WithTx(bg, [&](store::Store& tx) {
    return batch_.Run(bg, static_cast<Store&>(tx), refs);
  }));
  EXPECT_EQ(singles_, 1);
  auto stored = StoredIDs();
  // The 21846 records of this run and the "solo" row written earlier in the test.
  EXPECT_EQ(stored.size(), 21847u);
  for (const auto& p : many) ASSERT_EQ(p.ID, (stored[{p.Name, 7}])) << p.Name;
}

}  // namespace
}  // namespace lantix::store::postgres
