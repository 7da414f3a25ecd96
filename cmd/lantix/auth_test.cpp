// The break-glass commands end to end: the built executable against a migrated
// database, checked through the store and the raw tables.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/auth/password.h"
#include "internal/store/errors.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/migrations/migrations.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::cmd {
namespace {

struct CommandRun {
  int status = -1;
  std::string out;  // standard output and error together
};

class AuthCommandTest : public ::testing::Test {
 protected:

  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    binary_ = testutil::LantixBinary();
    if (binary_.empty()) {
      LANTIX_MISSING_PEER() << "LANTIX_BINARY is not set; run the tests through scripts/test";
    }
    admin_ = admin;
    std::string err;
    url_ = store::testing::NewMigratedDatabase(admin, "authcmd", &err);
    ASSERT_TRUE(err.empty()) << err;
    auto st = store::postgres::New(Context::Background(), url_, logging::Logger(logging::Options{}));
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
  }

  void TearDown() override {
    if (store_) store_->Close();
    if (!url_.empty()) testutil::DropTestDatabase(admin_, url_);
  }

  // `lantix auth <args> --db-url <url>` with `input` on standard input.
  CommandRun Auth(const std::string& args, const std::string& input = "", const std::string& url = "") {
    // One file per test process: ctest runs the cases of this program in parallel.
    std::string in = ::testing::TempDir() + "/lantix_auth_stdin." + std::to_string(::getpid());
    if (FILE* f = std::fopen(in.c_str(), "w")) {
      std::fwrite(input.data(), 1, input.size(), f);
      std::fclose(f);
    }
    std::string cmd = "'" + binary_ + "' auth " + args + " --db-url '" + (url.empty() ? url_ : url) +
                      "' < '" + in + "' 2>&1";
    CommandRun r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    std::remove(in.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  std::string One(const std::string& sql, const store::postgres::Args& args = store::postgres::Args()) {
    auto rows = store_->QueryRow(Context::Background(), sql, args);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    if (!rows) return "";
    std::optional<std::string> v;
    EXPECT_TRUE(rows->Scan(v));
    return v.value_or("<null>");
  }

  int64_t AuditRows(const std::string& action) {
    return std::stoll(One("SELECT count(*)::text FROM audit_log WHERE action = $1", store::postgres::Args(action)));
  }

  store::AppUser User(const std::string& name, const std::string& source, bool active) {
    store::AppUser u{.Username = name, .Role = "admin", .AuthSource = source, .IsActive = active};
    if (source == "local") u.PasswordHash = *auth::BcryptHash("old-password-1", 4);
    auto st = store_->CreateUser(Context::Background(), u);
    EXPECT_TRUE(st) << st.error().message();
    return u;
  }

  std::string binary_, admin_, url_;
  std::unique_ptr<store::postgres::Store> store_;
};

TEST_F(AuthCommandTest, ResetPasswordOfALockedMFAUser) {
  const Context ctx = Context::Background();
  store::AppUser u = User("locked-mfa", "local", true);
  ASSERT_TRUE(store_->Exec(ctx, "INSERT INTO user_mfa (user_id, secret, confirmed_at) VALUES ($1::uuid, 'enc:x', NOW())",
                           store::postgres::Args(u.ID)));
  ASSERT_TRUE(store_->RecordLoginFailure(ctx, u.Username, 15, 1));
  ASSERT_TRUE(store_->IsLoginLocked(ctx, u.Username).Locked);
  ASSERT_TRUE(store_->RecordLoginFailureFrom(ctx, u.Username, "198.51.100.9", 15, 1));
  ASSERT_TRUE(store_->RecordLoginFailureFrom(ctx, u.Username, "2001:db8::/64", 15, 1));
  ASSERT_TRUE(store_->IsLoginLockedFrom(ctx, u.Username, "198.51.100.9").Locked);
  store::RefreshToken t{.UserID = u.ID, .TokenHash = "rt-1", .Family = u.ID, .ExpiresAt = Now()};
  ASSERT_TRUE(store_->CreateRefreshToken(ctx, t));

  CommandRun r = Auth("reset-password locked-mfa", "brand-new-pass\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("brand-new-pass"), std::string::npos) << "the password is never echoed";

  auto back = store_->GetUserByUsername(ctx, u.Username);
  ASSERT_TRUE(back);
  EXPECT_TRUE(auth::CheckPassword(back->PasswordHash, "brand-new-pass"));
  EXPECT_FALSE(auth::CheckPassword(back->PasswordHash, "old-password-1"));
  EXPECT_TRUE(back->ForcePasswordChange);
  EXPECT_TRUE(back->IsActive);
  EXPECT_EQ(One("SELECT count(*)::text FROM user_mfa WHERE user_id = $1::uuid", store::postgres::Args(u.ID)), "0");
  EXPECT_FALSE(store_->IsLoginLocked(ctx, u.Username).Locked);
  EXPECT_EQ(One("SELECT count(*)::text FROM login_attempt WHERE username = $1", store::postgres::Args(u.Username)), "0");
  // The break-glass also lifts the locks of every client address.
  EXPECT_FALSE(store_->IsLoginLockedFrom(ctx, u.Username, "198.51.100.9").Locked);
  EXPECT_EQ(One("SELECT count(*)::text FROM login_attempt_address WHERE username = $1",
                store::postgres::Args(u.Username)),
            "0");
  EXPECT_EQ(One("SELECT count(*)::text FROM refresh_token WHERE user_id = $1::uuid", store::postgres::Args(u.ID)), "0");
  EXPECT_EQ(AuditRows("reset_password"), 1);
  EXPECT_EQ(One("SELECT entity_id || ' ' || username FROM audit_log WHERE action = 'reset_password'"),
            u.ID + " break-glass");
}

TEST_F(AuthCommandTest, ResetPasswordConvertsAnExternalAccountAndSwitchesItOn) {
  store::AppUser u = User("sso-user", "oidc", false);
  CommandRun r = Auth("reset-password sso-user", "another-pass-9\r\n");
  ASSERT_EQ(r.status, 0) << r.out;
  auto back = store_->GetUserByUsername(Context::Background(), "sso-user");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AuthSource, "local");
  EXPECT_TRUE(back->IsActive);
  EXPECT_TRUE(auth::CheckPassword(back->PasswordHash, "another-pass-9")) << "a CR LF line ending is not part of it";
}

TEST_F(AuthCommandTest, FailuresExitOneAndChangeNothing) {
  store::AppUser u = User("victim", "local", true);
  std::string before = One("SELECT password_hash FROM app_user WHERE id = $1::uuid", store::postgres::Args(u.ID));
  struct Case {
    const char* name;
    std::string args, input, url, want;
  } cases[] = {
      {"unknown user", "reset-password nobody", "whatever-pass\n", "", "user \"nobody\" not found"},
      {"unknown user for mfa", "reset-mfa nobody", "", "", "user \"nobody\" not found"},
      {"short password", "reset-password victim", "short\n", "", "password must be at least 8 characters"},
      {"no password", "reset-password victim", "", "", "no password given on standard input"},
      {"NUL byte", "reset-password victim", std::string("abcdefgh\0ij\n", 12), "", "NUL"},
      {"unknown provider", "disable-provider nope", "", "", "identity provider \"nope\" not found"},
      {"unreachable database", "reset-mfa victim", "", "postgres://u:S3cretPw@127.0.0.1:1/x", "error: open database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRun r = Auth(c.args, c.input, c.url);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("S3cretPw"), std::string::npos) << r.out;
  }
  EXPECT_EQ(One("SELECT password_hash FROM app_user WHERE id = $1::uuid", store::postgres::Args(u.ID)), before);
  EXPECT_EQ(One("SELECT count(*)::text FROM audit_log"), "0");
  // A password on the command line is not an option.
  CommandRun r = Auth("reset-password victim --password brand-new-pass");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(One("SELECT password_hash FROM app_user WHERE id = $1::uuid", store::postgres::Args(u.ID)), before);
}

TEST_F(AuthCommandTest, SettingsProvidersAndFactors) {
  const Context ctx = Context::Background();
  store::AppUser u = User("with-mfa", "local", true);
  ASSERT_TRUE(store_->Exec(ctx, "INSERT INTO user_mfa (user_id, secret) VALUES ($1::uuid, 'enc:x')",
                           store::postgres::Args(u.ID)));
  ASSERT_TRUE(store_->SetSystemSetting(ctx, "auth.mfa.required_roles", "admin,engineer"));
  ASSERT_TRUE(store_->SetSystemSetting(ctx, "auth.local_login", "disabled"));
  ASSERT_TRUE(store_->Exec(ctx, "INSERT INTO auth_provider (type, name, enabled) VALUES ('oidc', 'corp', TRUE)"));

  struct Case {
    std::string args, action, check_sql, want;
  } cases[] = {
      {"reset-mfa with-mfa", "reset_mfa", "SELECT count(*)::text FROM user_mfa", "0"},
      {"clear-mfa-requirement", "clear_mfa_requirement",
       "SELECT value FROM system_setting WHERE key = 'auth.mfa.required_roles'", ""},
      {"enable-local-login", "enable_local_login", "SELECT value FROM system_setting WHERE key = 'auth.local_login'",
       "enabled"},
      {"disable-provider corp", "disable_provider", "SELECT enabled::text FROM auth_provider WHERE name = 'corp'",
       "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CommandRun r = Auth(c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(One(c.check_sql), c.want);
    EXPECT_EQ(AuditRows(c.action), 1);
  }
}

}  // namespace
}  // namespace lantix::cmd
