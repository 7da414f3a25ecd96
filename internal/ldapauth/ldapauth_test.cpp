// The directory client against a real slapd on loopback (StartTLS, ldaps, the
// memberOf overlay, hostile user names) and its pure text helpers.
#include "internal/ldapauth/ldapauth.h"

#include <gtest/gtest.h>

#include "internal/ldapauth/slapd_test_support.h"

namespace lantix::ldapauth {
namespace {

TEST(Filters, EscapingAndExpansion) {
  struct Case {
    std::string filter, user, want;
  } cases[] = {
      {"", "alice", "(|(uid=alice)(sAMAccountName=alice))"},
      {"   ", "a*b", "(|(uid=a\\2ab)(sAMAccountName=a\\2ab))"},
      {"(uid=%s)", "x)(uid=*", "(uid=x\\29\\28uid=\\2a)"},
      {"(uid=%s)", std::string("n\0l\\", 4), "(uid=n\\00l\\5c)"},
      {"(cn=%s)", "J\xC3\xBCrgen", "(cn=J\\c3\\bcrgen)"},
      {"(&(uid=%s)(mail=%s@x))", "u", "(&(uid=u)(mail=u@x))"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandUserFilter(c.filter, c.user), c.want) << c.user;
}

TEST(Identity, GUIDNamesAndGroupMerging) {
  std::string guid;
  for (int i = 0; i < 16; ++i) guid.push_back(static_cast<char>(i));
  EXPECT_EQ(FormatADGUID(guid), "03020100-0504-0706-0809-0a0b0c0d0e0f");
  EXPECT_EQ(FormatADGUID(std::string("\x01\xab\xff", 3)), "01abff");

  EXPECT_EQ(ExtractCN("CN=Net Ops,OU=Groups,DC=corp"), "Net Ops");
  EXPECT_EQ(ExtractCN("ou=x,cn=Second\\2C One,dc=y"), "Second, One");
  EXPECT_EQ(ExtractCN("not a dn"), "");
  EXPECT_EQ(ExtractCN("ou=only,dc=y"), "");

  auto merged = mergeGroups({"a", "", "a", "Net Ops"}, {"CN=Net Ops,OU=Groups,DC=corp", "plain", "cn=b,dc=x", "plain"});
  EXPECT_EQ(merged, (std::vector<std::string>{"a", "Net Ops", "CN=Net Ops,OU=Groups,DC=corp", "plain", "cn=b,dc=x", "b"}));
}

class Directory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::Slapd();
    why_ = new std::string(server_->Start());
    if (!why_->empty()) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (server_) server_->Stop();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { LANTIX_REQUIRE_SLAPD(server_, *why_); }

  static inline testing::Slapd* server_ = nullptr;
  static inline std::string* why_ = nullptr;
};

TEST_F(Directory, LoginOverStartTLSAndLDAPS) {
  for (bool ldaps : {false, true}) {
    DirectoryConfig c = server_->Config();
    if (ldaps) {
      c.URL = server_->LDAPSURL();
      c.StartTLS = false;
    }
    auto id = Authenticate(Context::Background(), "alice", "alice-pw", c);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->DN, "uid=alice,ou=people,dc=example,dc=test");
    EXPECT_EQ(id->Email, "alice@example.test");
    EXPECT_EQ(id->DisplayName, "Alice L.");
    EXPECT_EQ(id->Subject.size(), 36u) << id->Subject;  // entryUUID
    EXPECT_EQ(id->Groups, (std::vector<std::string>{"cn=Net Ops,ou=groups,dc=example,dc=test", "Net Ops",
                                                    "cn=admins,ou=groups,dc=example,dc=test", "admins"}));
  }
  // Without e-mail and display name the common name stands in; no groups.
  auto bob = Authenticate(Context::Background(), "bob", "bob-pw", server_->Config());
  ASSERT_TRUE(bob) << bob.error().message();
  EXPECT_EQ(bob->Email, "");
  EXPECT_EQ(bob->DisplayName, "Bob Builder");
  EXPECT_TRUE(bob->Groups.empty());
  // The same subject on every login.
  auto again = Authenticate(Context::Background(), "bob", "bob-pw", server_->Config());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Subject, bob->Subject);
}

TEST_F(Directory, RefusalsAndTheirErrors) {
  DirectoryConfig c = server_->Config();
  auto wrong = Authenticate(Context::Background(), "alice", "not-it", c);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(IsInvalidCredentials(wrong.error())) << wrong.error().message();
  auto empty = Authenticate(Context::Background(), "alice", "", c);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsInvalidCredentials(empty.error()));
  auto nobody = Authenticate(Context::Background(), "nobody", "x", c);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(IsUserNotFound(nobody.error())) << nobody.error().message();

  // Three entries of one common name: the search stops at two and the name is ambiguous.
  DirectoryConfig by_cn = c;
  by_cn.UserFilter = "(cn=%s)";
  auto twin = Authenticate(Context::Background(), "twin", "twin-pw", by_cn);
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().message(), "ldap: username \"twin\" matches multiple entries");

  DirectoryConfig bad_svc = c;
  bad_svc.BindPassword = "wrong";
  auto svc = Authenticate(Context::Background(), "alice", "alice-pw", bad_svc);
  ASSERT_FALSE(svc);
  EXPECT_FALSE(IsInvalidCredentials(svc.error()));
  EXPECT_EQ(svc.error().message().rfind("ldap: service bind as cn=svc,dc=example,dc=test: ", 0), 0u)
      << svc.error().message();

  DirectoryConfig no_guid = c;
  no_guid.IDAttr = "objectGUID";
  auto g = Authenticate(Context::Background(), "alice", "alice-pw", no_guid);
  ASSERT_FALSE(g);
  EXPECT_TRUE(IsNoStableIdentity(g.error()));
  EXPECT_EQ(g.error().message(), "ldap: entry has no stable identity attribute: objectGUID is empty");
  DirectoryConfig by_mail = c;
  by_mail.IDAttr = "mail";
  auto m = Authenticate(Context::Background(), "alice", "alice-pw", by_mail);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Subject, "alice@example.test");
  by_mail.IDAttr = "employeeNumber";
  auto e = Authenticate(Context::Background(), "alice", "alice-pw", by_mail);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "ldap: entry has no stable identity attribute: attribute employeeNumber is empty");
}

TEST_F(Directory, HostileUserNamesMatchOnlyTheirLiteralEntry) {
  DirectoryConfig c = server_->Config();
  c.UserFilter = "(uid=%s)";
  // "a*b" as a wildcard would match nothing else here, so check with a name whose
  // wildcard reading would match alice: "al*".
  auto wildcard = Authenticate(Context::Background(), "al*", "alice-pw", c);
  ASSERT_FALSE(wildcard);
  EXPECT_TRUE(IsUserNotFound(wildcard.error())) << wildcard.error().message();
  auto injected = Authenticate(Context::Background(), "x)(uid=alice", "alice-pw", c);
  ASSERT_FALSE(injected);
  EXPECT_TRUE(IsUserNotFound(injected.error())) << injected.error().message();
  auto star = Authenticate(Context::Background(), "a*b", "star-pw", c);
  ASSERT_TRUE(star) << star.error().message();
  EXPECT_EQ(star->Email, "star@example.test");
  auto paren = Authenticate(Context::Background(), "carol(x)", "carol-pw", c);
  ASSERT_TRUE(paren) << paren.error().message();
  EXPECT_EQ(paren->DN, "uid=carol(x),ou=people,dc=example,dc=test");
  // Both places of a two-place filter get the escaped name.
  c.UserFilter = "(&(uid=%s)(cn=*)(!(uid=%s*)))";
  auto two = Authenticate(Context::Background(), "a*b", "star-pw", c);
  ASSERT_FALSE(two);  // (!(uid=a\2ab*)) excludes the entry itself
  EXPECT_TRUE(IsUserNotFound(two.error())) << two.error().message();
}

TEST_F(Directory, GroupSearchAddsGroupsAndFailuresKeepTheEntryGroups) {
  DirectoryConfig c = server_->Config();
  c.GroupAttr = "description";  // nothing on the entry
  c.GroupFilter = "(&(objectClass=groupOfNames)(member=%s))";
  auto star = Authenticate(Context::Background(), "a*b", "star-pw", c);
  ASSERT_TRUE(star) << star.error().message();
  EXPECT_EQ(star->Groups, (std::vector<std::string>{"cn=Net Ops,ou=groups,dc=example,dc=test", "Net Ops"}));
  // The transitive rule is unknown to OpenLDAP: the search fails and the login goes on.
  c.GroupFilter.clear();
  c.NestedGroups = true;
  c.GroupAttr.clear();
  auto alice = Authenticate(Context::Background(), "alice", "alice-pw", c);
  ASSERT_TRUE(alice) << alice.error().message();
  EXPECT_EQ(alice->Groups.size(), 4u);
}

TEST_F(Directory, TransportSecurityAndTheGuard) {
  // No trust in the test CA: verification fails, unless switched off.
  DirectoryConfig untrusted = server_->Config();
  untrusted.CAFile.clear();
  untrusted.URL = server_->LDAPSURL();
  untrusted.StartTLS = false;
  auto v = Authenticate(Context::Background(), "alice", "alice-pw", untrusted);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message().rfind("ldap: connect " + server_->LDAPSURL() + ": ", 0), 0u) << v.error().message();
  untrusted.URL = server_->LDAPURL();
  untrusted.StartTLS = true;
  auto st = Authenticate(Context::Background(), "alice", "alice-pw", untrusted);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("ldap: starttls: ", 0), 0u) << st.error().message();
  untrusted.InsecureSkipVerify = true;
  EXPECT_TRUE(Authenticate(Context::Background(), "alice", "alice-pw", untrusted));

  // The guard, which every provider has unless it allows private networks, refuses
  // the loopback directory before anything is sent.
  DirectoryConfig guarded = server_->Config();
  guarded.AllowPrivateNetwork = false;
  auto g = Authenticate(Context::Background(), "alice", "alice-pw", guarded);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message().rfind("ldap: connect " + server_->LDAPURL() + ": ", 0), 0u) << g.error().message();
  auto checks = ldapauth::Test(Context::Background(), guarded);
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].Status, "fail");
  EXPECT_EQ(checks[2].Status, "skip");
  EXPECT_EQ(checks[3].Status, "skip");
}

TEST_F(Directory, ConnectionTest) {
  struct Case {
    std::string name;
    DirectoryConfig config;
    std::vector<std::pair<std::string, std::string>> want;  // status, detail per check
  };
  DirectoryConfig good = server_->Config();
  DirectoryConfig plain = good;
  plain.StartTLS = false;
  plain.BindDN.clear();
  DirectoryConfig ldaps_skip = good;
  ldaps_skip.URL = server_->LDAPSURL();
  ldaps_skip.InsecureSkipVerify = true;
  DirectoryConfig bad_bind = good;
  bad_bind.BindPassword = "nope";
  DirectoryConfig missing_base = good;
  missing_base.BaseDN = "ou=absent,dc=example,dc=test";
  DirectoryConfig down = good;
  down.URL = "ldap://127.0.0.1:1";
  std::vector<Case> cases = {
      {"starttls", good, {{"ok", good.URL}, {"ok", "StartTLS"}, {"ok", good.BindDN}, {"ok", good.BaseDN}}},
      {"plain anonymous",
       plain,
       {{"ok", plain.URL},
        {"fail", "plain ldap:// without StartTLS \u2014 credentials would cross the wire unencrypted"},
        {"ok", "anonymous"},
        {"ok", plain.BaseDN}}},
      {"ldaps unverified",
       ldaps_skip,
       {{"ok", ldaps_skip.URL}, {"ok", "ldaps (certificate verification disabled)"}, {"ok", good.BindDN}, {"ok", good.BaseDN}}},
  };
  for (const auto& c : cases) {
    auto got = ldapauth::Test(Context::Background(), c.config);
    ASSERT_EQ(got.size(), 4u) << c.name;
    std::vector<std::string> ids;
    for (size_t i = 0; i < 4; ++i) {
      ids.push_back(got[i].ID);
      EXPECT_EQ(got[i].Status, c.want[i].first) << c.name << " " << got[i].ID << " " << got[i].Detail;
      EXPECT_EQ(got[i].Detail, c.want[i].second) << c.name << " " << got[i].ID;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"connect", "tls", "bind", "base"}));
  }
  auto b = ldapauth::Test(Context::Background(), bad_bind);
  EXPECT_EQ(b[2].Status, "fail");
  EXPECT_NE(b[2].Detail.find("result code 49"), std::string::npos) << b[2].Detail;
  EXPECT_EQ(b[3].Status, "skip");
  auto m = ldapauth::Test(Context::Background(), missing_base);
  EXPECT_EQ(m[3].Status, "fail");
  EXPECT_NE(m[3].Detail.find("result code 32"), std::string::npos) << m[3].Detail;
  auto d = ldapauth::Test(Context::Background(), down);
  EXPECT_EQ(d[0].Status, "fail");
  EXPECT_EQ(d[0].Detail.rfind("ldap: connect ldap://127.0.0.1:1: ", 0), 0u) << d[0].Detail;
  EXPECT_EQ(d[1].Status, "ok");  // decided from the configuration alone
  EXPECT_EQ(d[1].Detail, "StartTLS");
  EXPECT_EQ(d[2].Status, "skip");
  EXPECT_EQ(d[3].Status, "skip");
}

}  // namespace
}  // namespace lantix::ldapauth
