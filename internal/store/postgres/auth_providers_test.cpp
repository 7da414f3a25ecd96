/*
 * Runs the provider, identity and SCIM token operations of the PostgreSQL store against a real
 * database and checks both what the store returns and what the rows hold. Tests write through
 * store_ and, where the store would hide a detail such as ciphertext or NULL, read the column
 * directly with One. Each test makes its own providers and users under unique names, so it doesn't
 * depend on rows left by others. Encryption keys are swapped on the shared store_ within a test,
 * so the order of steps matters there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "internal/store/postgres/identity_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::IdentityFixture;

// Adds to the shared fixture a ready-made provider and a look at the raw secret column.
class AuthProviderStoreTest : public IdentityFixture {
 protected:
  // Creates a provider and returns it as the store left it, with its new ID. The name is made
  // unique because the table refuses a second provider of the same name. EXPECT is used since
  // ASSERT can't return from a function that gives a value.
  AuthProvider Provider(const std::string& secret = "", const std::string& type = "oidc") {
    AuthProvider p{.ID = "caller-given", .Type = type, .Name = Unique("idp"), .Enabled = true,
                   .Config = JSONValue(nlohmann::json{{"issuer", "https://idp.example"}}), .Secret = secret,
                   .RoleMapping = {{"ops", "operator"}, {"admins", "admin"}}, .DefaultRole = ""};
    auto st = store_->CreateAuthProvider(bg_, p);
    EXPECT_TRUE(st) << st.error().message();
    // Kept in the fixture's list; tests that create a provider without this helper add its ID
    // themselves.
    providers_.push_back(p.ID);
    return p;
  }
  // Goes around decryption and shows what is stored. A NULL column comes back as the text
  // "<null>", which tells it apart from an empty string.
  std::string RawSecret(const std::string& id) {
    return One("SELECT secret FROM auth_provider WHERE id = $1::uuid", Args(id));
  }
};

// One provider is carried through creation, reading, a changed key, updates and a missing key.
// Later steps compare with raw and got from the first ones, so they can't be reordered freely.
TEST_F(AuthProviderStoreTest, SecretsAreEncipheredAndBoundToTheProvider) {
  AuthProvider p = Provider("client-s3cret");
  EXPECT_NE(p.ID, "caller-given") << "a fresh random ID replaces the caller's";
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(p.ID.size(), 36u);
  std::string raw = RawSecret(p.ID);
  EXPECT_TRUE(raw.starts_with("enc:")) << raw;
  EXPECT_EQ(raw.find("s3cret"), std::string::npos);

  auto got = store_->GetAuthProvider(bg_, p.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Secret, "client-s3cret");
  EXPECT_EQ((*got->Config)["issuer"], "https://idp.example");
  ASSERT_EQ(got->RoleMapping.size(), 2u);
  // The second entry is checked to show that the mapping keeps the order it was given in.
  EXPECT_EQ(got->RoleMapping[1].Group, "admins");
  EXPECT_EQ(got->DefaultRole, "");
  // The JSON form of a provider must leave the secret out. The search in the dumped text also
  // catches it under some other key.
  nlohmann::ordered_json j = *got;
  EXPECT_FALSE(j.contains("secret"));
  EXPECT_FALSE(j.contains("default_role"));
  EXPECT_EQ(j.dump().find("s3cret"), std::string::npos);

  // Without a secret: a null column and an empty secret; "{}" and "[]" read as empty, never absent.
  AuthProvider bare{.Type = "ldap", .Name = Unique("bare"), .Config = nullptr};
  ASSERT_TRUE(store_->CreateAuthProvider(bg_, bare));
  providers_.push_back(bare.ID);
  EXPECT_EQ(RawSecret(bare.ID), "<null>");
  auto bare_got = store_->GetAuthProviderByName(bg_, bare.Name);
  ASSERT_TRUE(bare_got);
  EXPECT_EQ(bare_got->Secret, "");
  EXPECT_TRUE(bare_got->Config->is_object() && bare_got->Config->empty());
  EXPECT_TRUE(bare_got->RoleMapping.empty());
  nlohmann::ordered_json bj = *bare_got;
  EXPECT_EQ(bj["config"].dump(), "{}");
  EXPECT_EQ(bj["role_mapping"].dump(), "[]");

  // A ciphertext copied into another provider's row does not open there.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE auth_provider SET secret = $2 WHERE id = $1::uuid", Args(bare.ID, raw)));
  auto copied = store_->GetAuthProvider(bg_, bare.ID);
  // Losing the secret must not hide the provider, or an administrator could not open it to enter a
  // new one.
  ASSERT_TRUE(copied) << "an unreadable secret still returns the provider";
  EXPECT_EQ(copied->Secret, "");

  // Another key: every secret reads empty, the provider still reads.
  store_->SetEncryptor(TestEncryptor(0x17));
  auto other_key = store_->GetAuthProvider(bg_, p.ID);
  ASSERT_TRUE(other_key);
  EXPECT_EQ(other_key->Secret, "");
  // The first key is put back before the updates, so the secrets written below are enciphered
  // under the same key as the first.
  store_->SetEncryptor(TestEncryptor());

  // Update: an empty secret keeps the stored one; a new one replaces it under the same ID.
  AuthProvider upd = *got;
  upd.Secret = "";
  upd.Name = Unique("renamed");
  upd.Enabled = false;
  ASSERT_TRUE(store_->UpdateAuthProvider(bg_, upd));
  // Compares ciphertexts, not plain texts: the column was left alone, not enciphered anew.
  EXPECT_EQ(RawSecret(p.ID), raw);
  EXPECT_EQ(store_->GetAuthProvider(bg_, p.ID)->Name, upd.Name);
  upd.Secret = "rotated";
  ASSERT_TRUE(store_->UpdateAuthProvider(bg_, upd));
  EXPECT_TRUE(RawSecret(p.ID).starts_with("enc:"));
  EXPECT_EQ(store_->GetAuthProvider(bg_, p.ID)->Secret, "rotated");

  // Without an encryption key a secret is refused, naming the field; nothing is written.
  store_->SetEncryptor(nullptr);
  AuthProvider plain{.Type = "oidc", .Name = Unique("plain"), .Secret = "pl4in-secret"};
  auto refused = store_->CreateAuthProvider(bg_, plain);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("auth provider secret"), std::string::npos);
  // The message names the field but must not contain the value, as errors tend to end up in logs.
  EXPECT_EQ(refused.error().message().find("pl4in"), std::string::npos);
  EXPECT_FALSE(store_->GetAuthProviderByName(bg_, plain.Name));
  upd.Secret = "pl4in-secret";
  EXPECT_FALSE(store_->UpdateAuthProvider(bg_, upd));
  // The refused update leaves the "rotated" ciphertext in place.
  EXPECT_TRUE(RawSecret(p.ID).starts_with("enc:"));
  upd.Secret = "";
  EXPECT_TRUE(store_->UpdateAuthProvider(bg_, upd)) << "a change without a secret needs no key";
}

// Covers listing, switching and the errors for unknown, duplicate and ill-typed providers.
TEST_F(AuthProviderStoreTest, ProviderOperations) {
  AuthProvider a = Provider(), b = Provider();
  ASSERT_TRUE(store_->SetAuthProviderEnabled(bg_, b.ID, false));
  auto all = store_->ListAuthProviders(bg_);
  auto enabled = store_->ListEnabledAuthProviders(bg_);
  ASSERT_TRUE(all && enabled);
  // Lists are searched for the two IDs, not counted, because the table may hold providers from
  // elsewhere.
  auto has = [](const std::vector<AuthProvider>& v, const std::string& id) {
    return std::any_of(v.begin(), v.end(), [&](const AuthProvider& p) { return p.ID == id; });
  };
  EXPECT_TRUE(has(*all, a.ID) && has(*all, b.ID));
  EXPECT_TRUE(has(*enabled, a.ID));
  EXPECT_FALSE(has(*enabled, b.ID));
  for (size_t i = 1; i < all->size(); ++i) {
    EXPECT_LE((*all)[i - 1].Name, (*all)[i].Name);
  }

  // Well formed but unused, so the calls fail on the missing row and not on the uuid cast.
  const std::string missing = "00000000-0000-4000-8000-0000000000ee";
  auto e1 = store_->SetAuthProviderEnabled(bg_, missing, true);
  auto e2 = store_->DeleteAuthProvider(bg_, missing);
  AuthProvider ghost{.ID = missing, .Name = "ghost"};
  auto e3 = store_->UpdateAuthProvider(bg_, ghost);
  // The three writes notice the missing row by their row count and must give the same message,
  // without the operation's prefix.
  for (auto* e : {&e1, &e2, &e3}) {
    ASSERT_FALSE(*e);
    EXPECT_EQ(e->error().message(), "auth provider not found: " + missing);
  }
  auto dup = AuthProvider{.Type = "oidc", .Name = a.Name};
  EXPECT_FALSE(store_->CreateAuthProvider(bg_, dup));
  // CreateAuthProvider does not check the type itself; the refusal comes from the database, and
  // the prefix shows that it was wrapped on the way out.
  auto bad_type = AuthProvider{.Type = "kerberos", .Name = Unique("k")};
  auto st = store_->CreateAuthProvider(bg_, bad_type);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("create auth provider: "));
  // A lookup reports a missing row through its wrapped query error, so the kind of error is
  // checked here and not the text.
  EXPECT_TRUE(IsNotFound(store_->GetAuthProvider(bg_, missing).error()));
}

// The record of answered SAML messages is the database's: a second store (another api
// process) sees what the first recorded, racing recorders get one "fresh" between them,
// and an expired record counts as absent.
TEST_F(AuthProviderStoreTest, AnsweredSAMLMessagesAreRecordedOnceForEveryProcess) {
  // A store with its own connections to the same database stands in for the second process.
  auto other = testing::OpenStore(url_, {WithMaxConns(4)});
  ASSERT_TRUE(other);
  const std::string req = Unique("id-req"), assertion = Unique("_assertion");
  const auto life = std::chrono::seconds(600);
  auto first = store_->RecordSAMLAnswer(bg_, req, assertion, life);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  // Each case repeats at least one recorded ID and must be refused by both stores.
  struct Case {
    const char* what;
    std::string request, assertion;
  } replays[] = {
      {"the same response", req, assertion},
      {"the request alone", req, ""},
      {"the assertion under another request", Unique("id-req"), assertion},
  };
  for (const auto& c : replays) {
    for (Store* st : {store_.get(), other.get()}) {
      // In the third case the first store finds the request new and the assertion known: one row
      // of the two wanted, so false. By the second store's turn the request is on record too, and
      // no row comes back.
      auto again = st->RecordSAMLAnswer(bg_, c.request, c.assertion, life);
      ASSERT_TRUE(again) << c.what << ": " << again.error().message();
      EXPECT_FALSE(*again) << c.what;
    }
  }
  // The lifetime runs on the database's clock.
  EXPECT_EQ(One("SELECT (expires_at - NOW() BETWEEN interval '590 seconds' AND interval '600 seconds')::text "
                "FROM saml_answered_message WHERE kind = 'request' AND message_id = $1",
                Args(req)),
            "true");

  // Sixteen recorders of one new request at once, half through each store: one wins.
  const std::string raced = Unique("id-raced");
  // Losing the race and failing are counted apart: a loser must get a plain false, not a
  // unique-key error.
  std::atomic<int> won{0}, failed{0};
  {
    // The closing brace of this block joins the threads, so both counters are final when they are
    // read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      // i is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, i] {
        // Odd numbers take the first store and even ones the second, eight recorders each.
        Store* st = i % 2 ? store_.get() : other.get();
        auto r = st->RecordSAMLAnswer(bg_, raced, "", life);
        if (!r) ++failed;
        else if (*r) ++won;
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(won.load(), 1);

  // Expired: the same IDs count as new again, and stale rows of others are removed.
  const std::string stale = Unique("id-stale");
  // Inserted directly, already expired, as the leftover of a login that has nothing to do with
  // this test's IDs.
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO saml_answered_message (kind, message_id, expires_at) "
                           "VALUES ('request', $1, NOW() - interval '1 second')",
                           Args(stale)));
  // Moves the expiry of both IDs into the past instead of waiting out the 600 seconds.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE saml_answered_message SET expires_at = NOW() - interval '1 second' "
                                "WHERE message_id IN ($1, $2)",
                           Args(req, assertion)));
  // The sweep at the start of the call removes the expired rows, then both IDs go in as new: two
  // rows of two, so true.
  auto renewed = other.get()->RecordSAMLAnswer(bg_, req, assertion, life);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_TRUE(*renewed);
  EXPECT_EQ(One("SELECT count(*)::text FROM saml_answered_message WHERE message_id = $1", Args(stale)), "0");
  // The renewal starts a new lifetime, so the request counts as a replay again.
  EXPECT_FALSE(*store_->RecordSAMLAnswer(bg_, req, "", life));

  // A login state always names its request.
  auto empty = store_->RecordSAMLAnswer(bg_, "", assertion, life);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), Code::kInvalid);
}

// Four subjects at p and one at q, spread over three accounts, show how identities are linked,
// listed and sorted into orphans.
TEST_F(AuthProviderStoreTest, IdentitiesAndOrphans) {
  AuthProvider p = Provider(), q = Provider();
  // One account known only at p, one known at both providers, and one local account.
  AppUser sso = NewUser("operator", true, "oidc");
  AppUser both = NewUser("operator", true, "saml");
  AppUser local = NewUser();
  UserIdentity id{.UserID = sso.ID, .ProviderID = p.ID, .Subject = "sub-1", .DN = "cn=x",
                  .Email = "x@example.org", .Groups = {"g1"}, .LastLoginAt = Now()};
  ASSERT_TRUE(store_->UpsertUserIdentity(bg_, id));
  EXPECT_FALSE(id.ID.empty());

  // The same identity offered for another account stays with the first.
  UserIdentity steal{.UserID = local.ID, .ProviderID = p.ID, .Subject = "sub-1", .Email = ""};
  ASSERT_TRUE(store_->UpsertUserIdentity(bg_, steal));
  // The upsert succeeds and corrects the caller's record: the account and the row ID are those of
  // the first link.
  EXPECT_EQ(steal.UserID, sso.ID);
  EXPECT_EQ(steal.ID, id.ID);
  auto got = store_->GetUserIdentity(bg_, p.ID, "sub-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Email, "") << "a later upsert with an empty e-mail clears it";
  EXPECT_TRUE(got->Groups.empty());
  // The second upsert carried no login time, so the earlier one is gone as well.
  EXPECT_FALSE(got->LastLoginAt);
  nlohmann::ordered_json j = *got;
  EXPECT_EQ(j["groups"].dump(), "[]");

  // After these, p has sub-1 and sub-5 for sso, sub-2 for both and sub-4 for local; q has sub-3
  // for both.
  for (const auto& [user, prov, subj] :
       {std::tuple{both.ID, p.ID, "sub-2"}, {both.ID, q.ID, "sub-3"}, {local.ID, p.ID, "sub-4"},
        {sso.ID, p.ID, "sub-5"}}) {
    UserIdentity u{.UserID = user, .ProviderID = prov, .Subject = subj};
    ASSERT_TRUE(store_->UpsertUserIdentity(bg_, u));
  }
  auto ids = store_->ListUserIDsByProvider(bg_, p.ID);
  ASSERT_TRUE(ids);
  // Four rows at p but three accounts. Sets are compared because the query promises no order.
  EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()), (std::set<std::string>{sso.ID, both.ID, local.ID}));
  auto orphans = store_->ListOrphanCandidatesByProvider(bg_, p.ID);
  ASSERT_TRUE(orphans);
  // Local accounts and accounts with an identity elsewhere are not orphans; two
  // subjects at the provider list the account twice.
  EXPECT_EQ(*orphans, (std::vector<std::string>{sso.ID, sso.ID}));
  auto mine = store_->ListUserIdentitiesByUser(bg_, both.ID);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 2u);

  ASSERT_TRUE(store_->DeleteUserIdentity(bg_, id.ID));
  // Deleting again finds no row and must say so.
  auto twice = store_->DeleteUserIdentity(bg_, id.ID);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "user identity not found: " + id.ID);

  // Convert keeps links, role and flags.
  ASSERT_TRUE(store_->ConvertUserToLocal(bg_, both.ID, FakeHash()));
  // Read by username to see the stored row, since ConvertUserToLocal returns only a status.
  auto converted = store_->GetUserByUsername(bg_, both.Username);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->AuthSource, "local");
  EXPECT_EQ(converted->PasswordHash, FakeHash());
  EXPECT_EQ(store_->ListUserIdentitiesByUser(bg_, both.ID)->size(), 2u);

  // Deleting a provider deletes its identities.
  ASSERT_TRUE(store_->DeleteAuthProvider(bg_, q.ID));
  // Of the two identities the one at p is left, so only those of the deleted provider went.
  EXPECT_EQ(store_->ListUserIdentitiesByUser(bg_, both.ID)->size(), 1u);
}

// Gives the SCIM tests a suite of their own while keeping the Provider helper.
class SCIMStoreTest : public AuthProviderStoreTest {};

// Follows a token bound to a provider and an unbound one through creation, lookup, revocation and
// the deletion of the provider.
TEST_F(SCIMStoreTest, Tokens) {
  AuthProvider p = Provider();
  SCIMToken unbound{.TokenHash = Unique("st"), .TokenPrefix = "scim_0123abcd"};
  ASSERT_TRUE(store_->CreateSCIMToken(bg_, unbound));
  SCIMToken bound{.ProviderID = p.ID, .Description = "bound", .TokenHash = Unique("st"),
                  .TokenPrefix = "scim_x", .ExpiresAt = Now() + std::chrono::hours(1)};
  ASSERT_TRUE(store_->CreateSCIMToken(bg_, bound));

  auto got = store_->GetSCIMTokenByHash(bg_, unbound.TokenHash);
  ASSERT_TRUE(got) << got.error().message();
  // The unset provider and expiry come back as absent, not as an empty ID or a zero time.
  EXPECT_FALSE(got->ProviderID);
  EXPECT_FALSE(got->ExpiresAt);
  EXPECT_EQ(One("SELECT description FROM scim_token WHERE id = $1::uuid", Args(unbound.ID)), "<null>");
  nlohmann::ordered_json j = *got;
  EXPECT_FALSE(j.contains("provider_id"));
  EXPECT_FALSE(j.contains("expires_at"));
  // The hash must not leave through the JSON form; the other three keys are left out because they
  // have no value.
  EXPECT_FALSE(j.contains("token_hash"));
  EXPECT_FALSE(j.contains("description"));

  ASSERT_TRUE(store_->RevokeSCIMToken(bg_, unbound.ID));
  EXPECT_TRUE(store_->RevokeSCIMToken(bg_, unbound.ID)) << "revoking again succeeds";
  // A revoked token is still found by its hash, so refusing it is up to the caller, who needs the
  // flag.
  got = store_->GetSCIMTokenByHash(bg_, unbound.TokenHash);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Revoked);
  const std::string missing = "00000000-0000-4000-8000-0000000000dd";
  auto nf = store_->RevokeSCIMToken(bg_, missing);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().message(), "scim token not found: " + missing);
  // Unlike revoking, noting the last use of an unknown token succeeds.
  EXPECT_TRUE(store_->UpdateSCIMTokenLastUsed(bg_, missing));
  ASSERT_TRUE(store_->UpdateSCIMTokenLastUsed(bg_, bound.ID));
  EXPECT_TRUE(store_->GetSCIMTokenByHash(bg_, bound.TokenHash)->LastUsedAt);

  auto list = store_->ListSCIMTokens(bg_);
  ASSERT_TRUE(list);
  for (size_t i = 1; i < list->size(); ++i) {
    // Equal times are allowed, as two tokens can be created within the clock's resolution.
    EXPECT_GE((*list)[i - 1].CreatedAt, (*list)[i].CreatedAt);
  }

  // A provider's deletion deletes its bound tokens and keeps the unbound ones.
  AppUser provisioned = NewUser("operator", true, "oidc");
  ASSERT_TRUE(store_->SetUserSCIMProvider(bg_, provisioned.ID, p.ID));
  ASSERT_TRUE(store_->DeleteAuthProvider(bg_, p.ID));
  EXPECT_FALSE(store_->GetSCIMTokenByHash(bg_, bound.TokenHash));
  EXPECT_TRUE(store_->GetSCIMTokenByHash(bg_, unbound.TokenHash));
  auto after = store_->GetUser(bg_, provisioned.ID);
  ASSERT_TRUE(after);
  // The account stays under SCIM management and loses only its link.
  EXPECT_TRUE(after->SCIMManaged);
  EXPECT_FALSE(after->SCIMProviderID);
  (void)store_->Exec(bg_, "DELETE FROM scim_token WHERE id = $1::uuid", Args(unbound.ID));
}

// Sets, looks up, contests and clears the links that tie an account to a SCIM client.
TEST_F(SCIMStoreTest, ProvisioningLinks) {
  AppUser a = NewUser("operator", true, "oidc"), b = NewUser("operator", true, "oidc");
  ASSERT_TRUE(store_->SetUserSCIMProvider(bg_, a.ID, ""));
  auto ga = store_->GetUser(bg_, a.ID);
  EXPECT_TRUE(ga->SCIMManaged);
  // An empty provider still marks the account as managed but stores no link.
  EXPECT_FALSE(ga->SCIMProviderID);
  std::string ext = Unique("ext");
  ASSERT_TRUE(store_->SetUserExternalID(bg_, a.ID, ext));
  auto by_ext = store_->GetUserByExternalID(bg_, ext);
  ASSERT_TRUE(by_ext);
  EXPECT_EQ(by_ext->ID, a.ID);
  EXPECT_EQ(by_ext->SCIMExternalID, ext);
  // An external ID names one account, so giving it to b while a holds it must fail.
  auto taken = store_->SetUserExternalID(bg_, b.ID, ext);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("set user external id: "));
  ASSERT_TRUE(store_->SetUserExternalID(bg_, a.ID, ""));
  // Cleared means NULL, not an empty string, which a second account without an ID would collide
  // with.
  EXPECT_EQ(One("SELECT scim_external_id FROM app_user WHERE id = $1::uuid", Args(a.ID)), "<null>");
  EXPECT_TRUE(IsNotFound(store_->GetUserByExternalID(bg_, ext).error()));
}

// A provisioned account is created whole or not at all.
TEST_F(SCIMStoreTest, ProvisioningIsOneTransaction) {
  AuthProvider p = Provider();
  AppUser holder = NewUser("operator", true, "oidc");
  std::string ext = Unique("ext");
  ASSERT_TRUE(store_->SetUserExternalID(bg_, holder.ID, ext));

  // CreateUser succeeds for this one; the external ID held by holder then stops the second step.
  AppUser clash{.Username = Unique("scim"), .Role = "operator", .AuthSource = "oidc", .IsActive = true};
  auto st = store_->ProvisionSCIMUser(bg_, clash, ext, p.ID);
  ASSERT_FALSE(st) << "the external ID is another account's";
  EXPECT_TRUE(clash.ID.empty()) << "the caller's record is untouched";
  // No row with this name means the first step was rolled back along with the failed one.
  EXPECT_EQ(One("SELECT count(*)::text FROM app_user WHERE username = $1", Args(clash.Username)), "0");

  // Here the external ID is free and the last step fails, on a provider that doesn't exist, so the
  // two steps before it must be undone.
  AppUser unknown_provider{.Username = Unique("scim"), .Role = "operator", .AuthSource = "oidc"};
  EXPECT_FALSE(store_->ProvisionSCIMUser(bg_, unknown_provider, Unique("ext"),
                                         "00000000-0000-4000-8000-0000000000ff"));
  EXPECT_EQ(One("SELECT count(*)::text FROM app_user WHERE username = $1", Args(unknown_provider.Username)), "0");

  AppUser ok{.Username = Unique("scim"), .Role = "operator", .AuthSource = "oidc", .IsActive = true};
  std::string ext2 = Unique("ext");
  ASSERT_TRUE(store_->ProvisionSCIMUser(bg_, ok, ext2, p.ID));
  // ProvisionSCIMUser moved its draft into ok, so the ID of the new account is available here.
  users_.push_back(ok.ID);
  auto got = store_->GetUserByExternalID(bg_, ext2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, ok.ID);
  EXPECT_TRUE(got->SCIMManaged);
  EXPECT_EQ(got->SCIMProviderID, p.ID);
  // The caller's record shows the managed flag without being read again.
  EXPECT_TRUE(ok.SCIMManaged);
}

}  // namespace
}  // namespace lantix::store::postgres
