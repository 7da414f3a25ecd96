// Migration version 292: stored channel configurations lose their null members, so
// each reads back as its declaration has it.
#include <gtest/gtest.h>

#include <string>

#include "internal/store/migrations/migrations.h"
#include "internal/store/migrations/schema_test_support.h"

namespace lantix::store {
namespace {

using namespace schematest;  // NOLINT(google-build-using-namespace)

// Stops the schema one version early, stores configurations with nulls in different places, then
// runs the remaining migrations and compares the resulting text. Finally it runs the down script
// and checks that the cleaned configuration stays as it is.
const IdMap kIds = {
    {"$U1", "0a1b2c3d-0000-4000-8000-000000000001"},
};

class Schema292Test : public SchemaTest {
 protected:
  Schema292Test() : SchemaTest("columns292", kIds) {}

  // Applies embedded migrations up to max_version; 0 leaves the source unset, which selects the
  // whole embedded set. The password is set to empty rather than left absent, so the environment
  // variable is not consulted.
  void MigrateTo(int64_t max_version) {
    MigrateOptions options;
    options.admin_password = "";
    if (max_version > 0) options.source = EmbeddedUntil(max_version);
    auto report = Migrate(url_, options);
    ASSERT_TRUE(report) << report.error().message();
  }
};

TEST_F(Schema292Test, ChannelConfigurationsLoseTheirNullMembers) {
  MigrateTo(291);
  Exec(R"(INSERT INTO app_user (id, username, password_hash, role) VALUES ($U1, 'alice', '!', 'admin');
INSERT INTO notification_channel (name, channel_type, config, created_by) VALUES
  ('hook', 'webhook', '{"url":null,"template":"x","tls":null,"smtp_port":null,"headers":{"A":null,"B":"b"}}', $U1),
  ('mail', 'email', '{"smtp_host":"mail.example.net","smtp_port":25,"to":"noc@example.net"}', $U1),
  ('all null', 'slack', '{"webhook_url":null}', $U1),
  ('listed', 'webhook', '{"url":"http://127.0.0.1/","tags":[null,1]}', $U1))");
  // The rows must be stored before this call, because the migration rewrites only what it finds.
  MigrateTo(0);
  // The text is compared exactly, so key order matters: jsonb puts shorter keys first, which is
  // why "to" precedes "smtp_host" although it was inserted last. In 'hook' the nested null A goes
  // as well, leaving headers with B alone.
  struct Case {
    const char* name;
    const char* config;  // as stored after the migration
  } cases[] = {
      {"hook", R"({"headers": {"B": "b"}, "template": "x"})"},
      {"mail", R"({"to": "noc@example.net", "smtp_host": "mail.example.net", "smtp_port": 25})"},
      {"all null", "{}"},
      // Only members are dropped: an array keeps its items as they are.
      {"listed", R"({"url": "http://127.0.0.1/", "tags": [null, 1]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(One(std::string("SELECT config::text FROM notification_channel WHERE name = '") + c.name + "'"), c.config)
        << c.name;
  }
  // The pattern needs a colon before the null, so the array in 'listed', printed as [null, 1],
  // does not count.
  EXPECT_EQ(One("SELECT count(*) FROM notification_channel WHERE config::text LIKE '%: null%'"), "0");

  std::string down;
  for (const auto& f : EmbeddedMigrationFiles()) {
    if (f.name.starts_with("000292_") && f.name.ends_with(".down.sql")) down = f.content;
  }
  ASSERT_FALSE(down.empty());
  Exec(down);
  EXPECT_EQ(One("SELECT config::text FROM notification_channel WHERE name = 'hook'"),
            R"({"headers": {"B": "b"}, "template": "x"})");
}

}  // namespace
}  // namespace lantix::store
