#include "internal/roleshell/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/base64.h"
#include "internal/crypto/encryptor.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/migrations/migrations.h"
#include "internal/testutil/testutil.h"

namespace lantix::roleshell {
namespace {

class Capture : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class SetupEncryptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    admin_ = admin;
    std::string err;
    url_ = store::testing::NewMigratedDatabase(admin, "encsetup", &err);
    ASSERT_TRUE(err.empty()) << err;
    logging::Options o;
    o.writer = lines_;
    o.max_rate = 100000;
    log_ = logging::Logger(o);
    auto st = store::postgres::New(Context::Background(), url_, log_);
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
  }
  void TearDown() override {
    if (store_) store_->Close();
    if (!url_.empty()) testutil::DropTestDatabase(admin_, url_);
  }
  bool Logged(const std::string& message) { return lines_->Text().find(message) != std::string::npos; }

  std::string admin_, url_;
  std::shared_ptr<Capture> lines_ = std::make_shared<Capture>();
  logging::Logger log_;
  std::unique_ptr<store::postgres::Store> store_;
};

TEST_F(SetupEncryptionTest, WithoutAKeyTheWarningFollowsTheData) {
  const Context ctx = Context::Background();
  SetupEncryption(ctx, *store_, "", log_);
  EXPECT_TRUE(Logged("encryption_key not set — no credential data in database yet")) << lines_->Text();
  EXPECT_FALSE(store_->GetEncryptor());

  ASSERT_TRUE(store_->Exec(ctx, "INSERT INTO snmp_target (hostname, community) VALUES ('198.18.2.1', 'public')"));
  lines_->Clear();
  SetupEncryption(ctx, *store_, "", log_);
  EXPECT_TRUE(Logged("SECURITY WARNING: encryption_key not set — SNMP/collector credentials exist in plaintext"))
      << lines_->Text();
  auto rows = store_->QueryRow(ctx, "SELECT community FROM snmp_target");
  ASSERT_TRUE(rows);
  std::string community;
  ASSERT_TRUE(rows->Scan(community));
  EXPECT_EQ(community, "public") << "nothing is migrated without a key";

  // A refused key: an error, no encryptor, and the data left as it is.
  for (std::string bad : {EncodeBase64(std::vector<uint8_t>(16, 1)), std::string("***not-base64***")}) {
    lines_->Clear();
    SetupEncryption(ctx, *store_, bad, log_);
    EXPECT_TRUE(Logged("failed to initialize credential encryption — credentials will not be encrypted"))
        << lines_->Text();
    EXPECT_EQ(lines_->Text().find(bad), std::string::npos) << "the key never reaches the log";
    EXPECT_FALSE(store_->GetEncryptor());
  }
}

TEST_F(SetupEncryptionTest, AKeyInstallsTheEncryptorAndMigratesOnce) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(store_->Exec(ctx, "INSERT INTO snmp_target (hostname, community) VALUES ('198.18.2.2', 'public')"));
  const std::string key = EncodeBase64(std::vector<uint8_t>(32, 7));
  SetupEncryption(ctx, *store_, key, log_);
  ASSERT_TRUE(store_->GetEncryptor());
  EXPECT_TRUE(Logged("encrypted plaintext credentials in database")) << lines_->Text();
  EXPECT_TRUE(Logged("\"rows\":1")) << lines_->Text();
  auto rows = store_->QueryRow(ctx, "SELECT id::text, community FROM snmp_target");
  ASSERT_TRUE(rows);
  std::string id, community;
  ASSERT_TRUE(rows->Scan(id, community));
  EXPECT_TRUE(community.starts_with("enc:"));
  auto plain = store_->GetEncryptor()->Decrypt(community, id);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "public");
  EXPECT_EQ(lines_->Text().find(key), std::string::npos);

  // The next start finds nothing to do and says nothing about it.
  lines_->Clear();
  SetupEncryption(ctx, *store_, key, log_);
  EXPECT_FALSE(Logged("encrypted plaintext credentials")) << lines_->Text();
}

// The schema check on a database whose recorded version is rewritten case by case.
TEST_F(SetupEncryptionTest, SchemaVersionMustEqualTheBuilds) {
  const Context ctx = Context::Background();
  auto source = store::EmbeddedMigrations();
  ASSERT_TRUE(source) << source.error().message();
  const int64_t latest = source->Latest();
  ASSERT_TRUE(CheckSchemaVersion(ctx, *store_, url_)) << "a freshly migrated database passes";

  struct Case {
    std::string name;
    std::string sql;  // run before the check
    std::string want;
  };
  const std::string needs = fmt::format("this build needs {}", latest);
  const std::vector<Case> cases = {
      {"one version behind",
       fmt::format("UPDATE schema_migrations SET version = {}, dirty = false", latest - 1),
       fmt::format("database schema is at version {}, {}: run `lantix migrate --db-url ", latest - 1, needs)},
      {"ahead of the build",
       fmt::format("UPDATE schema_migrations SET version = {}, dirty = false", latest + 1),
       fmt::format("database schema is at version {}, {}: the database was migrated by a newer lantix",
                   latest + 1, needs)},
      {"a migration left half-done",
       fmt::format("UPDATE schema_migrations SET version = {}, dirty = true", latest),
       fmt::format("database schema is at version {} but its migration did not finish", latest)},
      {"no version recorded", "DELETE FROM schema_migrations",
       fmt::format("database schema is at version 0, {}: run `lantix migrate", needs)},
      {"no version table", "DROP TABLE schema_migrations",
       fmt::format("database schema is at version 0, {}: run `lantix migrate", needs)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->Exec(ctx, c.sql)) << c.name;
    auto st = CheckSchemaVersion(ctx, *store_, "postgres://lantix:s3cret@127.0.0.1:5432/lantix");
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << c.name << ": " << st.error().message();
    EXPECT_EQ(st.error().message().find("s3cret"), std::string::npos) << c.name << ": the password is hidden";
  }
}

// What an operator meets: each server role started on a database nobody migrated ends
// at once with the command that fixes it, and never serves.
TEST(ServerRoles, RefuseAnUnmigratedDatabase) {
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin);
  const std::string binary = testutil::LantixBinary();
  if (binary.empty()) {
    LANTIX_MISSING_PEER() << "LANTIX_BINARY is not set";
  }
  const std::string db = testutil::CreateTestDatabase(admin, "unmigrated");
  ASSERT_FALSE(db.empty());
  auto source = store::EmbeddedMigrations();
  ASSERT_TRUE(source);
  const std::string dir = ::testing::TempDir();
  for (const std::string role : {"engine", "api", "bmp-server"}) {
    const std::string cfg = dir + "/unmigrated-" + role + ".yaml";
    const std::string log_path = dir + "/unmigrated-" + role + ".log";
    {
      std::ofstream out(cfg);
      out << "nats:\n  url: " << nats_url << "\n"
          << "database:\n  url: \"" << db << "\"\n"
          << "metrics:\n  enabled: false\n"
          << "api:\n  listen: 127.0.0.1:0\n"
          << "auth:\n  jwt_secret: " << std::string(48, 'k') << "\n";
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(binary.c_str(), binary.c_str(), role.c_str(), "--config", cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 300 && done == 0; ++i) {
      done = waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(done, 0) << role << " kept running on an unmigrated database:\n" << text.str();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << role << ":\n" << text.str();
    EXPECT_NE(text.str().find(fmt::format("database schema is at version 0, this build needs {}: run `lantix "
                                          "migrate --db-url ",
                                          source->Latest())),
              std::string::npos)
        << role << ":\n" << text.str();
  }
  testutil::DropTestDatabase(admin, db);
}

}  // namespace
}  // namespace lantix::roleshell
