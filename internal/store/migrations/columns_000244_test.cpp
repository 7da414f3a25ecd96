// Migration version 244: the answered SAML messages, one row per request or assertion
// ID, each kept until it expires.
#include <gtest/gtest.h>

#include <string>

#include "internal/store/migrations/migrations.h"
#include "internal/store/migrations/schema_test_support.h"

namespace lantix::store {
namespace {

using namespace schematest;  // NOLINT(google-build-using-namespace)

// Compares the table's columns, primary key and expiry index with expected values, then probes its
// constraints by running inserts and comparing their SQLSTATEs. The probes rely on rows stored
// just before them, and the down script runs last because it removes the table.
const IdMap kIds = {};

class Schema244Test : public SchemaTest {
 protected:
  Schema244Test() : SchemaTest("columns244", kIds, "SELECT 1") {}
};

constexpr Column kColumns[] = {
    {"saml_answered_message", "kind", "character varying", false, 10, nullptr},
    {"saml_answered_message", "message_id", "text", false, 0, nullptr},
    {"saml_answered_message", "expires_at", "timestamp with time zone", false, 0, nullptr},
};

TEST_F(Schema244Test, OneRowPerMessageAndNothingElse) {
  ColumnsByTable expected;
  AddColumns(expected, kColumns);
  ExpectColumns(expected);
  ExpectAnswers({
      {Keys("saml_answered_message"), "p:PRIMARY KEY (kind, message_id)"},
      {"SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_saml_answered_message_expires'",
       "CREATE INDEX idx_saml_answered_message_expires ON public.saml_answered_message USING btree (expires_at)"},
  });
  // Both rows share id-1 and are accepted because the key is the pair of kind and message ID. The
  // request row must exist before the cases run, since the first one expects to collide with it.
  Exec("INSERT INTO saml_answered_message VALUES ('request', 'id-1', NOW()), ('assertion', 'id-1', NOW())");
  // 23505 is a unique violation, 23514 a failed check and 23502 a null in a NOT NULL column; an
  // empty string means the insert succeeds.
  const StatementCase cases[] = {
      {"the same request twice", "INSERT INTO saml_answered_message VALUES ('request', 'id-1', NOW())", "23505"},
      {"another kind", "INSERT INTO saml_answered_message VALUES ('artifact', 'id-2', NOW())", "23514"},
      {"an empty ID", "INSERT INTO saml_answered_message VALUES ('request', '', NOW())", "23514"},
      {"no expiry", "INSERT INTO saml_answered_message VALUES ('request', 'id-3', NULL)", "23502"},
      {"a new request", "INSERT INTO saml_answered_message VALUES ('request', 'id-4', NOW())", ""},
  };
  ExpectSqlStates(cases);

  std::string down;
  for (const auto& f : EmbeddedMigrationFiles()) {
    if (f.name.starts_with("000244_") && f.name.ends_with(".down.sql")) down = f.content;
  }
  ASSERT_FALSE(down.empty());
  Exec(down);
  // to_regclass yields null for a missing table instead of raising an error, and that null is read
  // here as "".
  EXPECT_EQ(One("SELECT to_regclass('saml_answered_message')::text"), "");
}

}  // namespace
}  // namespace lantix::store
