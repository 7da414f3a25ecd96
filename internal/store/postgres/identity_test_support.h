// Fixture of the identity store tests: accounts and providers made per test and
// removed again at its end, an encryptor with a fixed test key, and raw reads of the
// stored columns.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/crypto/encryptor.h"
#include "internal/store/errors.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::store::postgres::testing {

class IdentityFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    url_ = MigratedDatabase(admin);
    store_ = OpenStore(url_, {WithMaxConns(16)}, log_);
    ASSERT_TRUE(store_);
    store_->SetEncryptor(TestEncryptor());
  }

  void TearDown() override {
    if (!store_) return;
    // Raw deletes: the tests' own accounts may include the last active administrator.
    if (!users_.empty())
      (void)store_->Exec(bg_, "DELETE FROM app_user WHERE id = ANY($1::uuid[])", Args(users_));
    if (!providers_.empty())
      (void)store_->Exec(bg_, "DELETE FROM auth_provider WHERE id = ANY($1::uuid[])",
                         Args(providers_));
  }

  static std::shared_ptr<const crypto::Encryptor> TestEncryptor(uint8_t fill = 0x42) {
    auto e = crypto::NewEncryptor(EncodeBase64(std::vector<uint8_t>(32, fill)));
    EXPECT_TRUE(e);
    return e ? *e : nullptr;
  }

  static std::string Unique(const std::string& prefix) {
    static std::atomic<int> n{0};
    static const unsigned seed = std::random_device{}();
    return prefix + "-" + std::to_string(seed % 100000) + "-" + std::to_string(n++);
  }

  // A bcrypt-shaped hash text; the store never looks inside it.
  static std::string FakeHash() { return "$2b$04$" + std::string(53, 'h'); }

  AppUser NewUser(const std::string& role = "operator", bool active = true,
                  const std::string& source = "local") {
    AppUser u;
    u.Username = Unique("user");
    u.Role = role;
    u.IsActive = active;
    u.AuthSource = source;
    if (source == "local") u.PasswordHash = FakeHash();
    u.DisplayName = "User " + u.Username;
    auto st = store_->CreateUser(bg_, u);
    EXPECT_TRUE(st) << st.error().message();
    users_.push_back(u.ID);
    return u;
  }

  // Leaves exactly the given accounts as active administrators (every other admin of
  // the database is switched off by a raw update).
  void OnlyActiveAdmins(const std::vector<std::string>& ids) {
    ASSERT_TRUE(store_->Exec(bg_,
                             "UPDATE app_user SET is_active = (id = ANY($1::uuid[])) "
                             "WHERE role = 'admin'",
                             Args(ids)));
  }

  int64_t ActiveAdmins() {
    return std::stoll(One("SELECT count(*)::text FROM app_user WHERE role = 'admin' AND is_active",
                          Args()));
  }

  std::string One(std::string_view sql, const Args& args) {
    auto rows = store_->QueryRow(bg_, sql, args);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    if (!rows) return "";
    std::optional<std::string> v;
    EXPECT_TRUE(rows->Scan(v));
    return v.value_or("<null>");
  }

  Context bg_ = Context::Background();
  std::string url_;
  std::shared_ptr<CaptureWriter> log_ = std::make_shared<CaptureWriter>();
  std::unique_ptr<Store> store_;
  std::vector<std::string> users_;
  std::vector<std::string> providers_;
};

}  // namespace lantix::store::postgres::testing
