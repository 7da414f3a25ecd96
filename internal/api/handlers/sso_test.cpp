// The common end of external logins on a migrated database: role from groups,
// linking by e-mail, just-in-time accounts and their name collisions, inactive
// accounts, role synchronisation; and the small helpers (external URL, redirects).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "internal/api/handlers/groups.h"
#include "internal/api/handlers/auth_handler.h"
#include "internal/auth/password.h"
#include "internal/base/base64.h"
#include "internal/crypto/encryptor.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::api::handlers {
namespace {

class SSO : public ::testing::Test {
 protected:
  // Opened by the first test's SetUp and shared by the tests after it in this process;
  // not in SetUpTestSuite, where googletest would report a failure as a skip of every
  // test of the suite.
  static void OpenStore(const std::string& admin) {
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto st = store::postgres::New(Context::Background(), store::postgres::testing::MigratedDatabase(admin),
                                   logging::Logger(quiet));
    ASSERT_TRUE(st) << st.error().message();
    store_ = st->release();
    if (auto enc = crypto::NewEncryptor(EncodeBase64(std::vector<uint8_t>(32, 0x33))); enc && store_)
      store_->SetEncryptor(*enc);
  }
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin_url);
    if (!store_) {
      ASSERT_NO_FATAL_FAILURE(OpenStore(admin_url));
    }
    ASSERT_NE(store_, nullptr);
    auth::Config cfg;
    cfg.JWTSecret = "sso-test-secret-of-at-least-32-b";
    cfg.BcryptCost = 4;
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    h_ = std::make_unique<Groups>(*store_, cfg, logging::Logger(quiet));
    ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.link_by_email", "false"));
  }
  static std::string Unique(const std::string& stem) {
    static std::atomic<int> n{0};
    return stem + std::to_string(getpid()) + "x" + std::to_string(++n);
  }
  store::AuthProvider Provider(std::vector<store::RoleMapping> mapping, std::string default_role,
                               std::string type = "oidc") {
    store::AuthProvider p;
    p.Type = type;
    p.Name = Unique("idp");
    p.Enabled = true;
    p.RoleMapping = std::move(mapping);
    p.DefaultRole = std::move(default_role);
    auto st = store_->CreateAuthProvider(Context::Background(), p);
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }
  SignIn::SSOOutcome Complete(const store::AuthProvider& p, const SignIn::ssoIdentity& id) {
    Request req;
    req.remote_addr = "127.0.0.1:1";
    return h_->Of<AuthHandler>().completeSSOIdentityLogin(req, p, id);
  }
  store::AppUser Local(const std::string& name, const std::string& role) {
    store::AppUser u;
    u.Username = name;
    u.PasswordHash = *auth::HashPassword("Passw0rd!", 4);
    u.Role = role;
    u.AuthSource = "local";
    u.IsActive = true;
    EXPECT_TRUE(store_->CreateUser(Context::Background(), u));
    return u;
  }

  static inline store::postgres::Store* store_ = nullptr;
  std::unique_ptr<Groups> h_;
};

TEST_F(SSO, RoleFromGroups) {
  struct Case {
    std::vector<store::RoleMapping> mapping;
    std::string default_role;
    std::vector<std::string> groups;
    std::string role;  // empty: refused with access_denied
  } cases[] = {
      {{{"ops", "operator"}, {"net", "engineer"}, {"ops", "admin"}}, "", {"ops", "net"}, "admin"},
      {{{"ops", "operator"}, {"net", "engineer"}}, "", {"ops", "net"}, "engineer"},
      {{{"ops", "operator"}}, "", {"Ops"}, ""},  // exact match only
      {{{"ops", "superuser"}}, "operator", {"ops"}, "operator"},
      {{{"ops", "superuser"}}, "", {"ops"}, ""},
      {{}, "", {"ops"}, ""},
      {{{"a", "engineer"}, {"b", "engineer"}}, "", {"b", "a"}, "engineer"},
  };
  for (const auto& c : cases) {
    auto p = Provider(c.mapping, c.default_role);
    std::string email = Unique("role") + "@example.test";
    auto out = Complete(p, {Unique("sub"), email, "R", "", c.groups});
    if (c.role.empty()) {
      EXPECT_FALSE(out.user);
      EXPECT_EQ(out.code, "access_denied");
      EXPECT_FALSE(store_->GetUserByUsername(Context::Background(), email)) << "no account is made";
    } else {
      ASSERT_TRUE(out.user) << out.code;
      EXPECT_EQ(out.user->Role, c.role);
      EXPECT_EQ(out.user->Username, email);
      EXPECT_EQ(out.user->AuthSource, "oidc");
    }
  }
  auto p = Provider({}, "operator");
  auto none = Complete(p, {"", "x@example.test", "", "", {}});
  EXPECT_EQ(none.code, "sso_failed");
}

TEST_F(SSO, LinkingAndJustInTimeAccounts) {
  auto p = Provider({{"eng", "engineer"}}, "operator");
  // An account named by the e-mail exists: refused unless linking by e-mail is on.
  std::string email = Unique("link") + "@example.test";
  store::AppUser local = Local(email, "admin");
  auto refused = Complete(p, {Unique("sub"), email, "", "", {"eng"}});
  EXPECT_EQ(refused.code, "link_required");
  EXPECT_FALSE(store_->GetUserByUsername(Context::Background(), email + "#" + p.Name)) << "no fallback account";
  ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.link_by_email", "  TRUE "));
  std::string subject = Unique("sub");
  auto linked = Complete(p, {subject, email, "", "", {"eng"}});
  ASSERT_TRUE(linked.user) << linked.code;
  EXPECT_EQ(linked.user->ID, local.ID);
  EXPECT_EQ(linked.user->Role, "admin");  // a local account keeps its role
  auto link = store_->GetUserIdentity(Context::Background(), p.ID, subject);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->UserID, local.ID);
  ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.link_by_email", "1"));
  EXPECT_EQ(Complete(p, {Unique("sub"), email, "", "", {}}).code, "link_required");

  // Without e-mail the subject names the account; a taken subject name falls back to
  // the "#provider" name; a name of more than 100 bytes is cut, so its fallback is
  // the same text and the collision cannot be resolved.
  std::string sub = Unique("subject");
  Local(sub, "operator");
  auto fallback = Complete(p, {sub, "", "Disp", "", {}});
  ASSERT_TRUE(fallback.user) << fallback.code;
  EXPECT_EQ(fallback.user->Username, sub + "#" + p.Name);
  EXPECT_EQ(fallback.user->DisplayName, "Disp");
  std::string longname = Unique("l") + std::string(150, 'o');
  auto first = Complete(p, {Unique("s"), "", "", "", {}});
  ASSERT_TRUE(first.user);
  Local(longname.substr(0, 100), "operator");
  auto cut = Complete(p, {longname, "", "", "", {}});
  EXPECT_EQ(cut.code, "sso_failed");

  // The link leads back to the same account on the next login; the role follows
  // the provider for accounts it made.
  std::string s2 = Unique("sync");
  auto made = Complete(p, {s2, Unique("sync") + "@example.test", "", "", {}});
  ASSERT_TRUE(made.user);
  EXPECT_EQ(made.user->Role, "operator");
  auto synced = Complete(p, {s2, "changed@example.test", "", "", {"eng"}});
  ASSERT_TRUE(synced.user);
  EXPECT_EQ(synced.user->ID, made.user->ID);
  EXPECT_EQ(synced.user->Role, "engineer");
  auto stored = store_->GetUser(Context::Background(), made.user->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Role, "engineer");

  // An inactive account is refused after the role check.
  store::AppUser off = *stored;
  off.IsActive = false;
  ASSERT_TRUE(store_->UpdateUser(Context::Background(), off));
  EXPECT_EQ(Complete(p, {s2, "", "", "", {"eng"}}).code, "account_disabled");
  auto strict = Provider({{"eng", "engineer"}}, "");
  EXPECT_EQ(Complete(strict, {s2, "", "", "", {}}).code, "access_denied");
}

TEST_F(SSO, ExternalURLAndRedirects) {
  struct Case {
    std::string value;
    std::string want;   // empty: an error
    std::string error;
  } cases[] = {
      {"  https://lantix.example//  ", "https://lantix.example", ""},
      {"https://lantix.example:8443/base/", "https://lantix.example:8443/base", ""},
      {"lantix.example", "", "auth.external_url is not a valid absolute URL"},
      {"https://", "", "auth.external_url is not a valid absolute URL"},
      {"   ", "", "auth.external_url is not configured"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.external_url", c.value));
    auto got = h_->Of<AuthHandler>().externalBaseURL(Context::Background());
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().message(), c.error) << c.value;
    } else {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, c.want);
    }
  }
  ASSERT_TRUE(store_->SetSystemSetting(Context::Background(), "auth.external_url", ""));
  Response r;
  SignIn::redirectAuthError(r, "a b&c");
  EXPECT_EQ(r.Status(), 302);
  EXPECT_EQ(r.headers.Get("Location"), "/?auth_error=a+b%26c");
}

}  // namespace
}  // namespace lantix::api::handlers
