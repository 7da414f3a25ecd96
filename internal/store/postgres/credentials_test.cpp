/*
 * Exercises how the Postgres store keeps secrets at rest: enciphered on write, deciphered on read,
 * refused without an encryptor, and swept once by MigrateCredentials when they are still plain.
 * The tests compare two views of a row: the column text fetched by SQL, which shows what is
 * stored, and the store's getters, which return clear text. The encryptor is state on the shared
 * store_, swapped in mid-test, so each step depends on the last SetEncryptor call.
 * MigrateCredentials walks whole tables, so an expected count of exactly 0 holds only while no
 * swept table contains a plain secret from elsewhere.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/store/postgres/identity_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::IdentityFixture;

// Adds row tracking to the identity fixture: a row recorded in rows_ is deleted when its test
// ends, even if an ASSERT left the test early. This matters beyond tidiness, because a leftover
// plain secret would be counted by the next test's sweep.
class CredentialsTest : public IdentityFixture {
 protected:
  // Deletes the recorded rows before the base class tears down, while store_ is still usable. The
  // results are dropped so that one failed delete does not keep the others from running.
  void TearDown() override {
    // The table name is concatenated because SQL cannot bind an identifier as a parameter; only
    // the ID goes through Args.
    for (const auto& [table, id] : rows_)
      (void)store_->Exec(bg_, "DELETE FROM " + table + " WHERE id = $1::uuid", Args(id));
    IdentityFixture::TearDown();
  }
  // Runs an INSERT that must end in RETURNING id::text, since the one value it yields becomes the
  // row's ID for both the caller and the cleanup. Going straight to SQL bypasses the store's
  // enciphering, which is how a test plants plain text.
  std::string Insert(const std::string& table, const std::string& sql, const Args& args) {
    std::string id = One(sql, args);
    rows_.emplace_back(table, id);
    return id;
  }
  // Pairs of table name and row ID. Only tables with a uuid column called id fit, because the
  // cleanup statement filters on that column.
  std::vector<std::pair<std::string, std::string>> rows_;
};

TEST_F(CredentialsTest, CollectorSecretsAreEncipheredAndReadBack) {
  nlohmann::json config = {
      {"discovery_mode", "bgpls"},
      {"snmp", {{"community", "c0mmunity"}, {"v3_config", {{"auth_pass", "authp4ss"}, {"priv_pass", "privp4ss"}}}}},
      {"ospf", {{"auth", {{"key", "0spf-key"}, {"password", ""}}}}},
      {"isis", {{"authentication", {{"key", "1s1s-key"}}}}},
  };
  CollectorConfig c{.Name = Unique("coll"), .Config = config, .Enabled = false};
  ASSERT_TRUE(store_->CreateCollectorConfig(bg_, c));
  // This row came from the store and not from Insert, so it is recorded by hand, as soon as its ID
  // is known and before any later assertion can end the test.
  rows_.emplace_back("collector_config", c.ID);
  // Reads the column by SQL, since GetCollectorConfig would decipher the values and hide what is
  // really stored.
  auto raw = nlohmann::json::parse(One("SELECT config::text FROM collector_config WHERE id = $1::uuid", Args(c.ID)));
  for (const auto* v : {&raw["snmp"]["community"], &raw["snmp"]["v3_config"]["auth_pass"],
                        &raw["snmp"]["v3_config"]["priv_pass"], &raw["ospf"]["auth"]["key"],
                        &raw["isis"]["authentication"]["key"]})
    EXPECT_TRUE(v->get<std::string>().starts_with("enc:")) << raw.dump();
  // encryptCred returns an empty value before it looks at the encryptor, so "not set" stays
  // distinguishable from a stored secret.
  EXPECT_EQ(raw["ospf"]["auth"]["password"], "") << "an empty value stays empty";
  // "p4ss" is the common tail of authp4ss and privp4ss, so a single search shows that neither
  // password survives anywhere in the document.
  EXPECT_EQ(raw.dump().find("p4ss"), std::string::npos);
  auto back = store_->GetCollectorConfig(bg_, c.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Config, config);
  EXPECT_EQ(c.Config, config) << "the caller's document is never changed";

  // Under another key every secret of the document reads empty; the rest stays.
  store_->SetEncryptor(TestEncryptor(0x99));
  // The read must still succeed: a value that cannot be deciphered is logged and returned as an
  // empty string, so a wrong key costs the secrets but not access to the rest of the
  // configuration.
  auto other_key = store_->GetCollectorConfig(bg_, c.ID);
  ASSERT_TRUE(other_key);
  EXPECT_EQ((*other_key->Config)["snmp"]["community"], "");
  EXPECT_EQ((*other_key->Config)["discovery_mode"], "bgpls");
}

TEST_F(CredentialsTest, MigrationEnciphersPlainSecretsOnce) {
  AppUser owner = NewUser();
  // Rows written in plain text by an older version (raw inserts, no encryptor involved).
  std::string target = Insert("snmp_target",
                              "INSERT INTO snmp_target (hostname, community, v3_config) VALUES "
                              "('198.18.1.1', 'pub1ic', '{\"auth_pass\": \"ap\", \"priv_pass\": \"\", \"user\": \"u\"}') "
                              "RETURNING id::text",
                              Args());
  // Both secret columns are NULL here. The sweep reads the community as '' through COALESCE, finds
  // nothing to encipher and skips the row, so the NULL must not turn into an empty string.
  std::string bare_target = Insert("snmp_target",
                                   "INSERT INTO snmp_target (hostname) VALUES ('198.18.1.2') RETURNING id::text", Args());
  // Mixes a NULL community with one plain password. The sweep's UPDATE writes all three secret
  // columns together, so the NULL survives only because empty values are turned back into NULL
  // before binding.
  std::string profile = Insert("snmp_credential_profile",
                               "INSERT INTO snmp_credential_profile (name, version, community, v3_auth_pass) "
                               "VALUES ($1, 'v3', NULL, 'authx') RETURNING id::text",
                               Args(Unique("prof")));
  std::string coll = Insert("collector_config",
                            "INSERT INTO collector_config (name, config) VALUES ($1, "
                            "'{\"discovery_mode\": \"bgpls\", \"snmp\": {\"community\": \"cc\", \"v3_config\": {\"priv_pass\": \"pp\"}}, "
                            "\"ospf\": {\"auth\": {\"key\": \"ok\"}}}') RETURNING id::text",
                            Args(Unique("mig")));
  std::string chan = Insert("notification_channel",
                            "INSERT INTO notification_channel (name, channel_type, created_by, config) "
                            "VALUES ($1, 'email', $2::uuid, '{\"password\": \"mailpw\", \"host\": \"h\"}') "
                            "RETURNING id::text",
                            Args(Unique("chan"), owner.ID));
  // user_mfa is keyed by user_id and has no id to return, so this insert cannot go through Insert.
  ASSERT_TRUE(store_->Exec(bg_, "INSERT INTO user_mfa (user_id, secret) VALUES ($1::uuid, 'PLAINTOTP')",
                           Args(owner.ID)));
  std::string idp = Insert("auth_provider",
                           "INSERT INTO auth_provider (type, name, secret) VALUES ('oidc', $1, 'idp-plain') "
                           "RETURNING id::text",
                           Args(Unique("idp")));
  // An already enciphered value is left alone.
  auto pre = TestEncryptor()->Encrypt("already", "");
  std::string done_chan = Insert("notification_channel",
                                 "INSERT INTO notification_channel (name, channel_type, created_by, config) "
                                 "VALUES ($1, 'webhook', $2::uuid, jsonb_build_object('webhook_url', $3::text)) "
                                 "RETURNING id::text",
                                 Args(Unique("chan"), owner.ID, *pre));

  // This run has to come before the one with a key, while the rows are still plain; otherwise a
  // count of 0 would prove nothing.
  store_->SetEncryptor(nullptr);
  auto without = store_->MigrateCredentials(bg_);
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, 0) << "without an encryptor nothing happens";
  store_->SetEncryptor(TestEncryptor());

  auto n = store_->MigrateCredentials(bg_);
  ASSERT_TRUE(n) << n.error().message();
  // The count is of rows, not of values: the target holds two plain secrets and the collector
  // three, yet each adds 1, which gives six rows in all. The bare target and the enciphered
  // channel add none. Plain rows from elsewhere can only raise the number, hence "at least".
  EXPECT_GE(*n, 6) << "target, profile, collector, channel, factor, provider";
  auto col = [&](const std::string& sql, const std::string& id) { return One(sql, Args(id)); };
  auto enc = [](const std::string& v) { return v.starts_with("enc:"); };
  EXPECT_TRUE(enc(col("SELECT community FROM snmp_target WHERE id = $1::uuid", target)));
  EXPECT_TRUE(enc(col("SELECT v3_config->>'auth_pass' FROM snmp_target WHERE id = $1::uuid", target)));
  EXPECT_EQ(col("SELECT v3_config->>'priv_pass' FROM snmp_target WHERE id = $1::uuid", target), "");
  EXPECT_EQ(col("SELECT v3_config->>'user' FROM snmp_target WHERE id = $1::uuid", target), "u");
  EXPECT_EQ(col("SELECT community FROM snmp_target WHERE id = $1::uuid", bare_target), "<null>");
  EXPECT_EQ(col("SELECT community FROM snmp_credential_profile WHERE id = $1::uuid", profile), "<null>");
  EXPECT_TRUE(enc(col("SELECT v3_auth_pass FROM snmp_credential_profile WHERE id = $1::uuid", profile)));
  EXPECT_TRUE(enc(col("SELECT config->'snmp'->>'community' FROM collector_config WHERE id = $1::uuid", coll)));
  EXPECT_TRUE(enc(col("SELECT config->'snmp'->'v3_config'->>'priv_pass' FROM collector_config WHERE id = $1::uuid", coll)));
  EXPECT_TRUE(enc(col("SELECT config->'ospf'->'auth'->>'key' FROM collector_config WHERE id = $1::uuid", coll)));
  EXPECT_TRUE(enc(col("SELECT config->>'password' FROM notification_channel WHERE id = $1::uuid", chan)));
  EXPECT_EQ(col("SELECT config->>'host' FROM notification_channel WHERE id = $1::uuid", chan), "h");
  // Compared with the whole original value, because a value enciphered a second time would still
  // start with "enc:".
  EXPECT_EQ(col("SELECT config->>'webhook_url' FROM notification_channel WHERE id = $1::uuid", done_chan), *pre);
  EXPECT_TRUE(enc(col("SELECT secret FROM user_mfa WHERE user_id = $1::uuid", owner.ID)));
  EXPECT_TRUE(enc(col("SELECT secret FROM auth_provider WHERE id = $1::uuid", idp)));

  // The rewritten values read back through the store, bound to their rows.
  EXPECT_EQ(store_->GetUserMFA(bg_, owner.ID)->Secret, "PLAINTOTP");
  EXPECT_EQ(store_->GetAuthProvider(bg_, idp)->Secret, "idp-plain");
  EXPECT_EQ((*store_->GetCollectorConfig(bg_, coll)->Config)["snmp"]["community"], "cc");
  // Deciphers directly with the target's ID. decryptCred retries with an empty binding when the
  // first attempt fails, so reading through the store could not tell a bound value from an unbound
  // one.
  auto community = TestEncryptor()->Decrypt(col("SELECT community FROM snmp_target WHERE id = $1::uuid", target), target);
  ASSERT_TRUE(community) << "bound to the target's ID";
  EXPECT_EQ(*community, "pub1ic");

  auto again = store_->MigrateCredentials(bg_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0) << "a second start finds nothing to do";
}

// The default community of automatic SNMP targets is a credential: enciphered at rest
// (bound to its key), refused without an encryption key (nothing written), read back in
// clear, and a plain value an older version wrote is enciphered by the start-up sweep.
TEST_F(CredentialsTest, TheDefaultCommunitySettingIsEncipheredAndNeedsAKey) {
  const std::string key = kSettingSNMPDefaultCommunity;
  // Returns the stored text without deciphering it. The inner SELECT yields NULL when the row is
  // absent, so '<no row>' is told apart from a setting stored as an empty string.
  auto raw = [&] {
    return One("SELECT COALESCE((SELECT value FROM system_setting WHERE key = $1), '<no row>')", Args(key));
  };
  (void)store_->Exec(bg_, "DELETE FROM system_setting WHERE key = $1", Args(key));

  store_->SetEncryptor(nullptr);
  auto refused = store_->SetSystemSetting(bg_, key, "s3cret-community");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), ErrNoEncryptionKey()));
  // The message is built in layers: the setter's prefix, then encryptCred's "<field> holds a
  // secret", then the text of ErrNoEncryptionKey. It names the setting and must not contain the
  // value.
  EXPECT_EQ(refused.error().message(),
            "set system setting \"snmp.default_community\": snmp.default_community holds a secret: an encryption "
            "key must be configured to store it");
  EXPECT_EQ(raw(), "<no row>") << "nothing written";
  // Works without an encryptor because encryptCred lets an empty value through before checking for
  // one.
  EXPECT_TRUE(store_->SetSystemSetting(bg_, key, "")) << "clearing it needs no key";
  EXPECT_TRUE(store_->SetSystemSetting(bg_, "display.webgl_renderer", "true")) << "other settings need no key";

  store_->SetEncryptor(TestEncryptor());
  ASSERT_TRUE(store_->SetSystemSetting(bg_, key, "s3cret-community"));
  std::string stored = raw();
  EXPECT_TRUE(stored.starts_with("enc:")) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  // A setting has no row ID, so its key takes that role in the binding. Deciphering with the key
  // directly avoids the store's fallback to an empty binding.
  auto bound = TestEncryptor()->Decrypt(stored, key);
  ASSERT_TRUE(bound) << "bound to the setting's key";
  EXPECT_EQ(*bound, "s3cret-community");
  EXPECT_EQ(*store_->GetSystemSetting(bg_, key), "s3cret-community");
  auto all = store_->ListSystemSettings(bg_);
  ASSERT_TRUE(all);
  // The listing has to decipher too, and only the credential setting: the renderer value below
  // comes back exactly as it was given.
  EXPECT_EQ(all->at(key), "s3cret-community");
  EXPECT_EQ(all->at("display.webgl_renderer"), "true") << "other settings are stored as given";
  auto has = store_->HasCredentialData(bg_);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  // Inside a transaction (the settings update writes there) the same holds.
  ASSERT_TRUE(store_->WithTx(bg_, [&](store::Store& tx) { return tx.SetSystemSetting(bg_, key, "in-tx"); }));
  EXPECT_TRUE(raw().starts_with("enc:"));
  EXPECT_EQ(*store_->GetSystemSetting(bg_, key), "in-tx");

  // Written in clear by an older version: enciphered once at start.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE system_setting SET value = 'old-plain' WHERE key = $1", Args(key)));
  auto n = store_->MigrateCredentials(bg_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_GE(*n, 1);
  EXPECT_TRUE(raw().starts_with("enc:")) << raw();
  EXPECT_EQ(*store_->GetSystemSetting(bg_, key), "old-plain");
  auto again = store_->MigrateCredentials(bg_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  (void)store_->Exec(bg_, "DELETE FROM system_setting WHERE key = $1", Args(key));
}

// Documents whose secret members are missing, not objects or not text hold no secret:
// they are left as stored and not counted.
TEST_F(CredentialsTest, DocumentsWithoutSecretsAreLeftAlone) {
  // Each case breaks the path to a secret differently: "snmp" is text and "auth" a number, the
  // community is a number, and v3_config is an array. Member returns null for anything that is not
  // an object and passes a null on, so a broken path ends in "nothing to encipher" and not in an
  // error.
  struct Case {
    std::string table, insert, read;
  } cases[] = {
      {"collector_config",
       "INSERT INTO collector_config (name, config) VALUES ($1, '{\"discovery_mode\": \"bgpls\", \"snmp\": \"public\", \"ospf\": {\"auth\": 5}}') RETURNING id::text",
       "SELECT config::text FROM collector_config WHERE id = $1::uuid"},
      {"collector_config",
       "INSERT INTO collector_config (name, config) VALUES ($1, '{\"discovery_mode\": \"bgpls\", \"snmp\": {\"community\": 42}}') RETURNING id::text",
       "SELECT config::text FROM collector_config WHERE id = $1::uuid"},
      {"snmp_target", "INSERT INTO snmp_target (hostname, v3_config) VALUES ($1, '[\"x\"]') RETURNING id::text",
       "SELECT v3_config::text FROM snmp_target WHERE id = $1::uuid"},
  };
  // Holds the text as Postgres gives it back, since jsonb does not keep the spacing or key order
  // of the literal that was inserted. Entry i belongs to cases[i].
  std::vector<std::pair<std::string, std::string>> before;
  for (const auto& c : cases) {
    std::string id = Insert(c.table, c.insert, Args(Unique("odd")));
    before.emplace_back(id, One(c.read, Args(id)));
  }
  auto n = store_->MigrateCredentials(bg_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(One(cases[i].read, Args(before[i].first)), before[i].second);
}

// A sweep reads every row, then rewrites the plain ones. An edit another connection
// makes between the two (held uncommitted here until the sweep's write waits on it)
// survives: the write names the value it read, so the row waits for the next start.
TEST_F(CredentialsTest, AnEditMadeDuringTheSweepSurvives) {
  struct Case {
    const char* table;
    std::string insert;
    const char* edit;   // $1 is the row's ID
    const char* check;  // the column the edit wrote, as text
    const char* edited;
  };
  // The names are spliced into the SQL because these inserts run with empty Args. The three tables
  // cover separate guarded UPDATE statements; collector_config stands for the one in
  // migrateJSONTable.
  const Case cases[] = {
      {"snmp_target", "INSERT INTO snmp_target (hostname, community) VALUES ('198.18.1.9', 'old') RETURNING id::text",
       "UPDATE snmp_target SET community = 'new' WHERE id = $1::uuid",
       "SELECT community FROM snmp_target WHERE id = $1::uuid", "new"},
      {"snmp_credential_profile",
       "INSERT INTO snmp_credential_profile (name, version, community) VALUES ('" + Unique("guard") +
           "', 'v2c', 'old') RETURNING id::text",
       "UPDATE snmp_credential_profile SET community = 'new' WHERE id = $1::uuid",
       "SELECT community FROM snmp_credential_profile WHERE id = $1::uuid", "new"},
      {"collector_config",
       "INSERT INTO collector_config (name, config) VALUES ('" + Unique("guard") +
           "', '{\"discovery_mode\": \"bgpls\", \"snmp\": {\"community\": \"old\"}}') RETURNING id::text",
       "UPDATE collector_config SET config = '{\"discovery_mode\": \"bgpls\", \"snmp\": {\"community\": \"new\"}}' "
       "WHERE id = $1::uuid",
       "SELECT config->'snmp'->>'community' FROM collector_config WHERE id = $1::uuid", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    std::string id = Insert(c.table, c.insert, Args());
    // Declared before the future on purpose: if an ASSERT leaves the loop body early, the future
    // is destroyed first and its destructor waits for the thread, so the promise and the ID it
    // refers to are still alive.
    std::promise<void> edited;
    auto other = std::async(std::launch::async, [&] {
      return store_->WithTx(bg_, [&](store::Store& tx) -> Status {
        // Exec is called on the Postgres class, so the transaction's store is cast down to it.
        auto& pg = static_cast<Store&>(tx);
        auto r = pg.Exec(bg_, c.edit, Args(id));
        // Signals before the result is checked, so a failed edit is reported through the returned
        // status and does not leave the main thread waiting.
        edited.set_value();
        if (!r) return Fail(r.error());
        // Keeps the edit uncommitted while the sweep runs. Its SELECT is not blocked and still
        // sees 'old'; its UPDATE waits on the row lock, then tests its condition against 'new' and
        // matches no row. The pause must outlast the sweep's read of this table, because a read
        // after the commit would see 'new' and encipher it.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return Ok();
      });
    });
    // Without this wait the sweep could encipher 'old' before the edit began, and the two would
    // never overlap.
    edited.get_future().wait();
    // Reads the committed plain value; its guarded write waits for the edit, then
    // finds the row changed and leaves it.
    auto n = store_->MigrateCredentials(bg_);
    ASSERT_TRUE(n) << n.error().message();
    // Joins the thread and checks that the edit committed, which has to be settled before the
    // column is read.
    ASSERT_TRUE(other.get());
    EXPECT_EQ(One(c.check, Args(id)), c.edited) << "the edit made meanwhile is kept";
    auto next = store_->MigrateCredentials(bg_);
    ASSERT_TRUE(next);
    EXPECT_GE(*next, 1);
    EXPECT_TRUE(One(c.check, Args(id)).starts_with("enc:")) << "the next start enciphers it";
  }
}

}  // namespace
}  // namespace lantix::store::postgres
