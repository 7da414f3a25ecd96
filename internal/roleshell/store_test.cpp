#include "internal/roleshell/store.h"

#include <gtest/gtest.h>

#include <mutex>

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

}  // namespace
}  // namespace lantix::roleshell
