// The runner against real PostgreSQL databases, one fresh database per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pqxx/pqxx>
#include <sys/wait.h>
#include <thread>

#include "internal/auth/password.h"
#include "internal/store/migrations/migrations.h"
#include "internal/testutil/testutil.h"

namespace lantix::store {
namespace {

MigrationSource Fixture(const std::string& name) {
  auto source = MigrationsFromDirectory(testutil::SourceDir() + "/testdata/migrations/" + name);
  EXPECT_TRUE(source) << source.error().message();
  return source ? *source : MigrationSource();
}

MigrationSource Until(const MigrationSource& full, int64_t max_version) {
  std::vector<MigrationFile> files;
  for (const auto& m : full.migrations()) {
    if (m.version > max_version) continue;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%06lld_", static_cast<long long>(m.version));
    files.push_back({prefix + m.title + ".up.sql", m.up});
    files.push_back({prefix + m.title + ".down.sql", m.down});
  }
  return *MigrationSource::FromFiles(std::move(files));
}

MigrateOptions With(MigrationSource source) {
  MigrateOptions options;
  options.source = std::move(source);
  options.admin_password = "";
  return options;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin_url);
    admin_url_ = admin_url;
    url_ = testutil::CreateTestDatabase(admin_url_, "migrations");
  }
  void TearDown() override {
    if (!url_.empty()) testutil::DropTestDatabase(admin_url_, url_);
  }

  pqxx::result Query(const std::string& sql) {
    pqxx::connection conn(url_);
    pqxx::nontransaction tx(conn);
    return tx.exec(sql);
  }
  std::string One(const std::string& sql) {
    auto r = Query(sql);
    return r.empty() || r[0][0].is_null() ? "" : r[0][0].as<std::string>();
  }
  // version, dirty, and the row version's xmin, which changes with any write.
  std::string VersionRow() {
    auto r = Query("SELECT version, dirty, xmin::text FROM schema_migrations");
    if (r.empty()) return "none";
    std::string out;
    for (const auto& row : r) {
      out += row[0].as<std::string>() + (row[1].as<bool>() ? " dirty" : " clean") + " xmin=" + row[2].as<std::string>() + ";";
    }
    return out;
  }
  // The user-visible schema: every relation with its column count.
  std::string SchemaFingerprint() {
    auto r = Query(
        "SELECT string_agg(c.relname || ':' || c.relkind::text || ':' || c.relnatts, ',' ORDER BY c.relname) "
        "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public'");
    return r[0][0].is_null() ? "" : r[0][0].as<std::string>();
  }
  bool TableExists(const std::string& name) { return One("SELECT to_regclass('" + name + "')::text") == name; }
  std::vector<int> LoggedVersions() {
    std::vector<int> out;
    for (const auto& row : Query("SELECT version FROM mig_log ORDER BY seq")) out.push_back(row[0].as<int>());
    return out;
  }

  std::string admin_url_;
  std::string url_;
};

TEST_F(RunnerTest, EmptyDatabaseReachesLatest) {
  auto report = Migrate(url_, With(Fixture("basic")));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->from_version, 0);
  EXPECT_EQ(report->to_version, 3);
  EXPECT_EQ(report->applied, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(One("SELECT version || ' ' || dirty FROM schema_migrations"), "3 false");
  EXPECT_EQ(One("SELECT count(*) FROM schema_migrations"), "1");
  EXPECT_EQ(LoggedVersions(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(One("SELECT count(*) FROM information_schema.columns WHERE table_name = 'widget'"), "3");
}

TEST_F(RunnerTest, AtLatestChangesNothing) {
  ASSERT_TRUE(Migrate(url_, With(Fixture("basic"))));
  std::string row = VersionRow();
  std::string schema = SchemaFingerprint();

  auto report = Migrate(url_, With(Fixture("basic")));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->applied.empty());
  EXPECT_EQ(report->from_version, 3);
  EXPECT_EQ(report->to_version, 3);
  EXPECT_EQ(VersionRow(), row) << "the version table must not be written";
  EXPECT_EQ(SchemaFingerprint(), schema);
  EXPECT_EQ(LoggedVersions(), (std::vector<int>{1, 2, 3}));
}

TEST_F(RunnerTest, FromAnEarlierVersionAppliesTheRestInOrderAcrossGaps) {
  auto full = Fixture("gaps");
  ASSERT_TRUE(Migrate(url_, With(Until(full, 2))));
  EXPECT_EQ(One("SELECT version FROM schema_migrations"), "2");

  auto report = Migrate(url_, With(full));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->from_version, 2);
  EXPECT_EQ(report->applied, (std::vector<int64_t>{5, 10}));
  EXPECT_EQ(LoggedVersions(), (std::vector<int>{1, 2, 5, 10}));
  EXPECT_EQ(One("SELECT version || ' ' || dirty FROM schema_migrations"), "10 false");
}

TEST_F(RunnerTest, AFailingVersionStaysDirtyAndStopsLaterRuns) {
  auto report = Migrate(url_, With(Fixture("failing")));
  ASSERT_FALSE(report);
  const std::string& msg = report.error().message();
  EXPECT_TRUE(msg.starts_with("run migrations: migration 000002_broken_step.up.sql failed: ")) << msg;
  EXPECT_TRUE(Contains(msg, "no_such_column")) << msg;
  EXPECT_TRUE(Contains(msg, "SQLSTATE 42703")) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << "an error is one line";

  // Version 1 stays applied; the failed file's statements went with its implicit transaction.
  EXPECT_EQ(One("SELECT version || ' ' || dirty FROM schema_migrations"), "2 true");
  EXPECT_EQ(LoggedVersions(), (std::vector<int>{1}));
  EXPECT_FALSE(TableExists("half_done"));

  std::string row = VersionRow();
  std::string schema = SchemaFingerprint();
  auto again = Migrate(url_, With(Fixture("failing")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "run migrations: Dirty database version 2. Fix and force version.");
  EXPECT_EQ(VersionRow(), row);
  EXPECT_EQ(SchemaFingerprint(), schema);
  EXPECT_FALSE(TableExists("after_broken"));
}

TEST_F(RunnerTest, AnUnknownRecordedVersionFailsAndAppliesNothing) {
  Query("CREATE TABLE schema_migrations (version BIGINT NOT NULL PRIMARY KEY, dirty BOOLEAN NOT NULL);"
        "INSERT INTO schema_migrations VALUES (99, false)");
  std::string row = VersionRow();
  auto report = Migrate(url_, With(Fixture("basic")));
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().message().starts_with("run migrations: no migration found for version 99: "))
      << report.error().message();
  EXPECT_TRUE(report.error().Is(Code::kNotFound));
  EXPECT_EQ(VersionRow(), row);
  EXPECT_FALSE(TableExists("mig_log"));
}

TEST_F(RunnerTest, ConcurrentRunsDoNotInterleave) {
  auto source = Fixture("slow");
  Result<MigrateReport> first, second;
  std::thread a([&] { first = Migrate(url_, With(source)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  std::thread b([&] { second = Migrate(url_, With(source)); });
  a.join();
  b.join();
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();

  // Whichever got the lock applied everything; the other waited and found nothing to do.
  size_t applied = first->applied.size() + second->applied.size();
  EXPECT_EQ(applied, 3u);
  EXPECT_TRUE(first->applied.empty() || second->applied.empty());
  EXPECT_GE(waited, std::chrono::milliseconds(500)) << "the second run must wait for the first";
  EXPECT_EQ(LoggedVersions(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(One("SELECT count(DISTINCT pid) FROM mig_log"), "1");
}

TEST_F(RunnerTest, GivesUpWhenTheLockStaysTaken) {
  pqxx::connection holder(url_);
  {
    pqxx::nontransaction tx(holder);
    auto names = tx.exec1("SELECT current_database(), current_schema()");
    tx.exec_params("SELECT pg_advisory_lock($1)",
                   MigrationLockKey(names[0].as<std::string>(), names[1].as<std::string>()));
  }
  auto options = With(Fixture("basic"));
  options.lock_timeout = std::chrono::milliseconds(300);
  auto report = Migrate(url_, options);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "run migrations: timeout: can't acquire database lock");
  EXPECT_FALSE(TableExists("mig_log"));
  EXPECT_FALSE(TableExists("schema_migrations"));
}

TEST_F(RunnerTest, RunsAFileOfOneCreateIndexConcurrently) {
  auto report = Migrate(url_, With(Fixture("concurrent_index")));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(One("SELECT indisvalid FROM pg_index WHERE indexrelid = 'idx_item_name'::regclass"), "t");
}

TEST_F(RunnerTest, ErrorsNeverShowThePassword) {
  struct Case {
    std::string url;
    std::string prefix;
  };
  const Case cases[] = {
      {"postgres://postgres:Sup3rSecretPw@127.0.0.1:1/x?connect_timeout=2", "create migrator: "},
      {"postgres://postgres:Sup3r%zzSecretPw@127.0.0.1:1/x", "create migrator: "},
      {"postgres://postgres:Sup3r/SecretPw@127.0.0.1:1/x", "create migrator: "},
      {"postgres://127.0.0.1:1/x?password=Sup3rSecretPw&connect_timeout=2", "create migrator: "},
      {"mysql://root:Sup3rSecretPw@127.0.0.1/x", "create migrator: unsupported database URL scheme \"mysql\""},
  };
  for (const auto& c : cases) {
    auto report = Migrate(c.url, With(Fixture("basic")));
    ASSERT_FALSE(report) << c.url;
    const std::string& msg = report.error().message();
    EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
    EXPECT_FALSE(Contains(msg, "Sup3r")) << msg;
    EXPECT_FALSE(Contains(msg, "SecretPw")) << msg;
  }
}

// The set compiled into the executable, as it stands.
class EmbeddedSetTest : public RunnerTest {
 protected:
  void TearDown() override {
    unsetenv(kAdminPasswordEnv);
    RunnerTest::TearDown();
  }
};

TEST_F(EmbeddedSetTest, SeedsTheAdministratorFromTheEnvironment) {
  setenv(kAdminPasswordEnv, "first-login-p4ss", 1);
  ASSERT_TRUE(RunMigrations(url_)) << RunMigrations(url_).error().message();

  auto latest = EmbeddedMigrations()->Latest();
  EXPECT_EQ(One("SELECT version || ' ' || dirty FROM schema_migrations"), std::to_string(latest) + " false");
  auto admin = Query(
      "SELECT u.password_hash, u.display_name, u.role, u.is_active, u.force_password_change, u.auth_source, "
      "s.settings::text FROM app_user u JOIN user_settings s ON s.user_id = u.id WHERE u.username = 'admin'");
  ASSERT_EQ(admin.size(), 1u);
  std::string hash = admin[0][0].as<std::string>();
  EXPECT_TRUE(hash.starts_with("$2b$12$")) << hash;
  EXPECT_TRUE(auth::CheckPassword(hash, "first-login-p4ss"));
  EXPECT_FALSE(auth::CheckPassword(hash, "first-login-p4sS"));
  EXPECT_EQ(admin[0][1].as<std::string>(), "Administrator");
  EXPECT_EQ(admin[0][2].as<std::string>(), "admin");
  EXPECT_TRUE(admin[0][3].as<bool>());
  EXPECT_TRUE(admin[0][4].as<bool>()) << "the first login must change the password";
  EXPECT_EQ(admin[0][5].as<std::string>(), "local");
  EXPECT_EQ(admin[0][6].as<std::string>(), "{}");
  EXPECT_EQ(One("SELECT count(*) FROM app_user"), "1");

  // A later run changes nothing, whatever the environment says now.
  setenv(kAdminPasswordEnv, "another-password", 1);
  std::string row = VersionRow();
  ASSERT_TRUE(RunMigrations(url_));
  EXPECT_EQ(VersionRow(), row);
  EXPECT_EQ(One("SELECT password_hash FROM app_user WHERE username = 'admin'"), hash);
}

TEST_F(EmbeddedSetTest, WithoutAPasswordTheAdministratorIsSwitchedOff) {
  unsetenv(kAdminPasswordEnv);
  auto report = Migrate(url_);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->admin_seeded_without_password);
  auto admin = Query("SELECT password_hash, is_active, force_password_change FROM app_user WHERE username = 'admin'");
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_FALSE(admin[0][1].as<bool>());
  EXPECT_TRUE(admin[0][2].as<bool>());
  EXPECT_FALSE(auth::CheckPassword(admin[0][0].as<std::string>(), ""));
  EXPECT_FALSE(admin[0][0].as<std::string>().starts_with("$2")) << "no password may match the placeholder";
}

TEST_F(EmbeddedSetTest, AnUnusablePasswordStopsTheRunBeforeAnyChange) {
  setenv(kAdminPasswordEnv, std::string(80, 'x').c_str(), 1);
  auto report = Migrate(url_);
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().message().starts_with("run migrations: hash initial administrator password"))
      << report.error().message();
  EXPECT_FALSE(Contains(report.error().message(), std::string(80, 'x')));
  EXPECT_FALSE(TableExists("app_user"));
  EXPECT_EQ(VersionRow(), "none");
}

TEST_F(EmbeddedSetTest, ADatabaseAtVersion150GetsExactlyTheRestInOrder) {
  auto embedded = EmbeddedMigrations();
  ASSERT_TRUE(embedded);
  // Every version after 200 is a file of its own; 67 and 192 do not exist.
  std::vector<int64_t> versions;
  for (auto& f : EmbeddedMigrationFiles()) {
    int64_t v = std::stoll(f.name.substr(0, 6));
    versions.push_back(v);
  }
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  const int64_t latest = versions.back();
  EXPECT_GE(latest, 200);
  EXPECT_EQ(embedded->Latest(), latest);
  EXPECT_EQ(embedded->migrations().size(), versions.size());
  EXPECT_EQ(std::count(versions.begin(), versions.end(), 67) + std::count(versions.begin(), versions.end(), 192), 0);
  EXPECT_EQ(std::count_if(versions.begin(), versions.end(), [](int64_t v) { return v <= 200; }), 198)
      << "versions 67 and 192 do not exist";

  std::vector<MigrationFile> first;
  for (auto& f : EmbeddedMigrationFiles()) {
    if (std::stoll(f.name.substr(0, 6)) <= 150) first.push_back(f);
  }
  auto upto150 = MigrationSource::FromFiles(first);
  ASSERT_TRUE(upto150) << upto150.error().message();
  MigrateOptions opts;
  opts.source = *upto150;
  opts.admin_password = "first-login-p4ss";
  auto partial = Migrate(url_, opts);
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(partial->to_version, 150);
  EXPECT_FALSE(TableExists("bgp_roa")) << "created by 178";

  auto rest = Migrate(url_, MigrateOptions{});
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->from_version, 150);
  EXPECT_EQ(rest->to_version, latest);
  std::vector<int64_t> want;
  for (int64_t v : versions) {
    if (v > 150) want.push_back(v);
  }
  EXPECT_EQ(rest->applied, want);
  EXPECT_TRUE(TableExists("bgp_roa"));
  EXPECT_EQ(One("SELECT version || ' ' || dirty FROM schema_migrations"), std::to_string(latest) + " false");
}

// The command itself: its log lines and its exit status.
TEST_F(RunnerTest, MigrateCommandReportsAndExits) {
  LANTIX_REQUIRE_BINARY(binary);
  auto run = [&](const std::string& args, std::string* out) {
    std::string cmd = "LANTIX_ADMIN_PASSWORD=cmd-test-pass '" + binary + "' migrate " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string ok_out;
  EXPECT_EQ(run("--db-url '" + url_ + "'", &ok_out), 0) << ok_out;
  EXPECT_TRUE(Contains(ok_out, "\"message\":\"running database migrations\"")) << ok_out;
  EXPECT_TRUE(Contains(ok_out, "\"message\":\"migrations completed successfully\"")) << ok_out;

  std::string bad_out;
  EXPECT_EQ(run("--db-url 'postgres://u:Hidden0Pw@127.0.0.1:1/x'", &bad_out), 1) << bad_out;
  EXPECT_TRUE(Contains(bad_out, "\"message\":\"migration failed: create migrator: ")) << bad_out;
  EXPECT_FALSE(Contains(bad_out, "Hidden0Pw")) << bad_out;
}

}  // namespace
}  // namespace lantix::store
