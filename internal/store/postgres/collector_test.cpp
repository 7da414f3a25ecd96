/*
 * Exercises collector_config through the store against a real database: creating, reading,
 * updating, deleting, status and data stamps, saved state, listing and row locking. The fixture
 * builds records, stores them and removes the ones it noted when a test ends. Many tests compare a
 * row's xmin before and after a call, which tells a skipped write from one that stored equal
 * values. The config version ties several tests together: it starts at 1, grows with each accepted
 * update, and decides whether a versioned state save is allowed. Error checks rely on SQLSTATE
 * codes, error kinds and message prefixes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/store/errors.h"
#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// Tests that call CreateCollectorConfig themselves must add the new ID to created_ after a
// success, or TearDown does not delete that row.
class CollectorConfigTest : public RoutesFixture {
 protected:
  void TearDown() override {
    // The results are dropped on purpose, since a test may have deleted its row already and a
    // DELETE that matches nothing is no error. The loop needs store_ and bg_, so the base teardown
    // comes last.
    for (const auto& id : created_)
      (void)store_->Exec(bg_, "DELETE FROM collector_config WHERE id = $1::uuid", Args(id));
    RoutesFixture::TearDown();
  }

  // Builds a record with a unique name without storing it. ID, Status and ConfigVersion stay at
  // their defaults, so a create from it also exercises the values the store fills in.
  CollectorConfig Record(std::optional<std::string> area, nlohmann::json config = {
                                                              {"discovery_mode", "snmp"}}) {
    CollectorConfig c;
    c.Name = Unique("coll");
    c.Config = std::move(config);
    c.Enabled = true;
    c.AreaID = std::move(area);
    return c;
  }

  // Stores a Record and notes it for cleanup. The returned copy has the ID from the create call,
  // but its Status is still empty and its ConfigVersion 0; read the row back to see the stored
  // values.
  CollectorConfig Created(std::optional<std::string> area,
                          nlohmann::json config = {{"discovery_mode", "snmp"}}) {
    CollectorConfig c = Record(std::move(area), std::move(config));
    auto st = store_->CreateCollectorConfig(bg_, c);
    EXPECT_TRUE(st) << st.error().message();
    created_.push_back(c.ID);
    return c;
  }

  // The row's version counter of the last write: changes exactly when a statement
  // wrote the row.
  std::string Xmin(const std::string& id) {
    return One("SELECT xmin::text FROM collector_config WHERE id = $1::uuid", Args(id));
  }

  std::vector<std::string> created_;
};

TEST_F(CollectorConfigTest, CreateFillsDefaultsAndEveryReadSeesTheRow) {
  std::string area = NewArea();
  CollectorConfig c = Record(area, {{"discovery_mode", "snmp"}, {"snmp", {{"target", "198.18.0.1"}}}});
  ASSERT_TRUE(store_->CreateCollectorConfig(bg_, c));
  created_.push_back(c.ID);
  EXPECT_FALSE(c.ID.empty());
  EXPECT_NE(c.CreatedAt, Time{});
  // The caller's record keeps what it gave.
  EXPECT_EQ(c.Status, "");
  EXPECT_EQ(c.ConfigVersion, 0);

  // Both lookups have to give the same record, so one loop checks the results by ID and by name.
  auto by_id = store_->GetCollectorConfig(bg_, c.ID);
  auto by_name = store_->GetCollectorConfigByName(bg_, c.Name);
  ASSERT_TRUE(by_id) << by_id.error().message();
  ASSERT_TRUE(by_name) << by_name.error().message();
  for (const auto* r : {&*by_id, &*by_name}) {
    EXPECT_EQ(r->ID, c.ID);
    EXPECT_EQ(r->Name, c.Name);
    EXPECT_EQ(r->Status, "pending");
    EXPECT_EQ(r->ConfigVersion, 1);
    EXPECT_EQ(r->Description, "");
    EXPECT_TRUE(r->Enabled);
    EXPECT_EQ(r->AreaID, area);
    EXPECT_EQ((*r->Config)["snmp"]["target"], "198.18.0.1");
    EXPECT_FALSE(r->LastSeen.has_value());
    EXPECT_FALSE(r->LastError.has_value());
    // The creation time handed back through the caller's record must equal the stored one, without
    // loss of precision on the way.
    EXPECT_EQ(r->CreatedAt, c.CreatedAt);
    EXPECT_FALSE(r->BootstrapProvisioned);
  }
  // The empty description is stored as text, not null; a null one reads the same.
  EXPECT_EQ(One("SELECT (description IS NOT NULL)::text FROM collector_config WHERE id = $1::uuid",
                Args(c.ID)),
            "true");
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE collector_config SET description = NULL WHERE id = $1::uuid",
                           Args(c.ID)));
  auto again = store_->GetCollectorConfig(bg_, c.ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Description, "");

  // A given status and version are stored as given.
  CollectorConfig d = Record(area);
  // An empty status and a version of 0 were replaced by "pending" and 1 above. Non-default values
  // such as "running" and 7 must pass through unchanged.
  d.Status = "running";
  d.ConfigVersion = 7;
  ASSERT_TRUE(store_->CreateCollectorConfig(bg_, d));
  created_.push_back(d.ID);
  auto rd = store_->GetCollectorConfig(bg_, d.ID);
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd->Status, "running");
  EXPECT_EQ(rd->ConfigVersion, 7);
}

TEST_F(CollectorConfigTest, MissingRowsWrapTheNoRowsError) {
  // A well-formed UUID, so the lookup fails because no row matches and not because the text cannot
  // be cast.
  const std::string missing = "00000000-0000-4000-8000-000000000001";
  struct Case {
    const char* phrase;
    Result<CollectorConfig> got;
  };
  // The three lookups run while this array is built; the loop below looks at the results they
  // left.
  Case cases[] = {
      {"get collector config: ", store_->GetCollectorConfig(bg_, missing)},
      {"get collector config by name: ", store_->GetCollectorConfigByName(bg_, Unique("none"))},
      {"get collector config by name for share: ",
       store_->GetCollectorConfigByNameForShare(bg_, Unique("none"))},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.phrase;
    // Two things are needed at once: the cause is still recognisable through the wrapping, and the
    // message starts with the method's own phrase. rfind with position 0 is a starts-with test.
    EXPECT_TRUE(IsNoRows(c.got.error())) << c.got.error().message();
    EXPECT_EQ(c.got.error().message().rfind(c.phrase, 0), 0u) << c.got.error().message();
  }
}

TEST_F(CollectorConfigTest, SecretsAreNeverStoredInTheClear) {
  std::string area = NewArea();
  struct Case {
    const char* name;
    nlohmann::json config;
    bool accepted;
  };
  // The refused cases hold a non-empty string at one of the secret paths, and the "enc:" prefix
  // makes no difference. The accepted ones have an empty string, a number, or a shape in which the
  // secret path does not exist.
  const Case cases[] = {
      {"community", {{"snmp", {{"community", "s3cret-community"}}}}, false},
      {"v3 auth", {{"snmp", {{"v3_config", {{"auth_pass", "s3cret-auth"}}}}}}, false},
      {"v3 priv", {{"snmp", {{"v3_config", {{"priv_pass", "s3cret-priv"}}}}}}, false},
      {"ospf key", {{"ospf", {{"auth", {{"key", "s3cret-key"}}}}}}, false},
      {"ospf password", {{"ospf", {{"auth", {{"password", "s3cret-pw"}}}}}}, false},
      {"isis key", {{"isis", {{"authentication", {{"key", "s3cret-isis"}}}}}}, false},
      {"already enciphered text", {{"snmp", {{"community", "enc:abc"}}}}, false},
      {"empty community and key",
       {{"snmp", {{"community", ""}}}, {"ospf", {{"auth", {{"key", ""}}}}}}, true},
      {"numeric community", {{"snmp", {{"community", 42}}}}, true},
      {"ospf without auth", {{"ospf", {{"hello", 10}}}}, true},
      {"auth not an object", {{"ospf", {{"auth", "md5"}}}, {"isis", {{"authentication", 3}}}}, true},
      {"snmp not an object", {{"snmp", "public"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorConfig r = Record(area, c.config);
    auto st = store_->CreateCollectorConfig(bg_, r);
    // Counted by name because a refused record has no ID to look up. The name is unique, so the
    // count is 0 or 1.
    int64_t stored = std::stoll(
        One("SELECT count(*)::text FROM collector_config WHERE name = $1", Args(r.Name)));
    if (c.accepted) {
      ASSERT_TRUE(st) << st.error().message();
      created_.push_back(r.ID);
      auto back = store_->GetCollectorConfig(bg_, r.ID);
      ASSERT_TRUE(back);
      // An accepted document has to come back equal to what was given, including odd shapes such
      // as a number where an object is usual.
      EXPECT_EQ(back->Config, c.config);
      EXPECT_EQ(stored, 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(stored, 0);
      // The message must mention the encryption key but must not repeat any part of the secret.
      // The refused sample values, apart from the "enc:" one, contain "s3cret", so one search
      // covers them.
      EXPECT_NE(st.error().message().find("encryption key"), std::string::npos)
          << st.error().message();
      EXPECT_EQ(st.error().message().find("s3cret"), std::string::npos) << st.error().message();
    }
    // The caller's document is never changed.
    EXPECT_EQ(r.Config, c.config);
  }

  // An update with a secret is refused the same way and leaves the row as it was.
  CollectorConfig ok = Created(area);
  CollectorConfig upd = ok;
  *upd.Config = {{"snmp", {{"community", "s3cret"}}}};
  ASSERT_FALSE(store_->UpdateCollectorConfig(bg_, upd));
  auto back = store_->GetCollectorConfig(bg_, ok.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Config, ok.Config);
  // The version is still 1, so the refused update did not count as a change.
  EXPECT_EQ(back->ConfigVersion, 1);
}

TEST_F(CollectorConfigTest, DatabaseRulesComeBackUnwrapped) {
  std::string area = NewArea();
  CollectorConfig first = Created(area);

  // A fresh record that shares nothing with the first but its name and area, so the name is what
  // clashes.
  CollectorConfig dup = Record(area);
  dup.Name = first.Name;
  auto st = store_->CreateCollectorConfig(bg_, dup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Code::kDuplicate) << st.error().message();

  // Without an area only a BGP-LS declaration may be stored.
  CollectorConfig no_mode = Record(std::nullopt, nlohmann::json::object());
  // 23514 is PostgreSQL's check_violation. The empty object has no discovery_mode, and with no
  // area given the table rejects it.
  st = store_->CreateCollectorConfig(bg_, no_mode);
  ASSERT_FALSE(st);
  EXPECT_EQ(SQLState(st.error()), "23514") << st.error().message();

  CollectorConfig bgpls = Record(std::nullopt, {{"discovery_mode", "bgpls"}});
  ASSERT_TRUE(store_->CreateCollectorConfig(bg_, bgpls));
  created_.push_back(bgpls.ID);
  auto back = store_->GetCollectorConfig(bg_, bgpls.ID);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->AreaID.has_value());

  // An absent document is stored as the JSON null value and reads back as null.
  CollectorConfig bare = Record(area, nullptr);
  ASSERT_TRUE(store_->CreateCollectorConfig(bg_, bare));
  // This row has an area, so the rule that requires a BGP-LS mode does not apply to its null
  // document.
  created_.push_back(bare.ID);
  auto bare_back = store_->GetCollectorConfig(bg_, bare.ID);
  ASSERT_TRUE(bare_back) << bare_back.error().message();
  EXPECT_TRUE(bare_back->Config->is_null());

  // The UUID is well formed but names no area, so the foreign key rejects the row with 23503
  // instead of a cast error.
  CollectorConfig bad_area = Record("00000000-0000-4000-8000-000000000002");
  st = store_->CreateCollectorConfig(bg_, bad_area);
  ASSERT_FALSE(st);
  EXPECT_EQ(SQLState(st.error()), "23503") << st.error().message();
}

TEST_F(CollectorConfigTest, UpdateAndDeleteByID) {
  std::string area = NewArea();
  std::string other_area = NewArea();
  CollectorConfig c = Created(area);
  c.Name = Unique("renamed");
  c.Description = "edge";
  c.Enabled = false;
  c.AreaID = other_area;
  *c.Config = {{"discovery_mode", "gre"}};
  // The same record is sent three times. The first call changes the row and the next two do not,
  // yet each adds one to the version: 1 + 3 = 4.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->UpdateCollectorConfig(bg_, c));
  auto back = store_->GetCollectorConfig(bg_, c.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ConfigVersion, 4);  // exactly one per call, also when nothing changed
  EXPECT_EQ(back->Name, c.Name);
  EXPECT_EQ(back->Description, "edge");
  EXPECT_FALSE(back->Enabled);
  EXPECT_EQ(back->AreaID, other_area);
  EXPECT_EQ((*back->Config)["discovery_mode"], "gre");
  // The Status in c is still empty, so "pending" here shows that an update leaves the stored
  // status alone.
  EXPECT_EQ(back->Status, "pending");

  CollectorConfig ghost = c;
  // A well-formed ID without a row. Unlike a coverage delete, an update of a missing collector is
  // an error, with an exact message and the kNotFound code.
  ghost.ID = "00000000-0000-4000-8000-000000000003";
  auto st = store_->UpdateCollectorConfig(bg_, ghost);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "collector config not found: " + ghost.ID);
  EXPECT_EQ(st.error().code(), Code::kNotFound);

  // Gives the collector a coverage row first, so that the count of 0 after the delete shows its
  // coverage went with it.
  ASSERT_TRUE(store_->UpsertCollectorAreaCoverage(bg_, c.ID, other_area));
  ASSERT_TRUE(store_->DeleteCollectorConfig(bg_, c.ID));
  EXPECT_EQ(One("SELECT count(*)::text FROM collector_area_coverage WHERE collector_config_id = "
                "$1::uuid",
                Args(c.ID)),
            "0");
  // Deleting twice is an error here: the second call finds no row and says so.
  st = store_->DeleteCollectorConfig(bg_, c.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "collector config not found: " + c.ID);
}

TEST_F(CollectorConfigTest, StatusHeartbeatWritesOnlyWhatIsNew) {
  std::string area = NewArea();
  CollectorConfig c = Created(area);
  // The row starts as "pending", so this first report is a change; it is written and sets
  // last_seen.
  ASSERT_TRUE(store_->UpdateCollectorStatus(bg_, c.ID, "running", std::nullopt));
  std::string v1 = Xmin(c.ID);
  auto r1 = store_->GetCollectorConfig(bg_, c.ID);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Status, "running");
  ASSERT_TRUE(r1->LastSeen.has_value());

  // The same report again: nothing written, still a success.
  ASSERT_TRUE(store_->UpdateCollectorStatus(bg_, c.ID, "running", std::nullopt));
  EXPECT_EQ(Xmin(c.ID), v1);

  // A changed error is written at once; repeating it is not.
  ASSERT_TRUE(store_->UpdateCollectorStatus(bg_, c.ID, "running", std::string("flap")));
  std::string v2 = Xmin(c.ID);
  EXPECT_NE(v2, v1);
  ASSERT_TRUE(store_->UpdateCollectorStatus(bg_, c.ID, "running", std::string("flap")));
  EXPECT_EQ(Xmin(c.ID), v2);
  auto r2 = store_->GetCollectorConfig(bg_, c.ID);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->LastError, "flap");

  // A heartbeat over a minute old is refreshed even when nothing else changed.
  ASSERT_TRUE(store_->Exec(bg_,
                           "UPDATE collector_config SET last_seen = NOW() - INTERVAL '2 minutes' "
                           "WHERE id = $1::uuid",
                           Args(c.ID)));
  // Read after the manual change, because that UPDATE writes the row itself and gives it a new
  // xmin. A value taken earlier would differ even if the heartbeat wrote nothing.
  std::string v3 = Xmin(c.ID);
  ASSERT_TRUE(store_->UpdateCollectorStatus(bg_, c.ID, "running", std::string("flap")));
  EXPECT_NE(Xmin(c.ID), v3);
  auto r3 = store_->GetCollectorConfig(bg_, c.ID);
  ASSERT_TRUE(r3);
  // r2 was read before the stamp was moved back, so the refreshed stamp is later than the original
  // one and not merely later than the shifted one.
  EXPECT_GT(*r3->LastSeen, *r2->LastSeen);

  // Clearing the error is a change.
  ASSERT_TRUE(store_->UpdateCollectorStatus(bg_, c.ID, "running", std::nullopt));
  auto r4 = store_->GetCollectorConfig(bg_, c.ID);
  ASSERT_TRUE(r4);
  EXPECT_FALSE(r4->LastError.has_value());

  const std::string ghost = "00000000-0000-4000-8000-000000000004";
  // An unchanged report writes no row and succeeds, while an unknown ID writes no row and must
  // fail. The store has to tell these two cases apart, so keep both checks when changing the
  // method.
  auto st = store_->UpdateCollectorStatus(bg_, ghost, "running", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "collector config not found: " + ghost);
}

TEST_F(CollectorConfigTest, DataArrivalIsStampedAtMostOnceAMinute) {
  std::string area = NewArea();
  CollectorConfig c = Created(area);
  ASSERT_TRUE(store_->UpdateCollectorLastData(bg_, c.ID));
  auto r1 = store_->GetCollectorConfig(bg_, c.ID);
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r1->LastDataAt.has_value());
  EXPECT_EQ(r1->UpdatedAt, c.UpdatedAt);  // updated_at is not touched
  std::string v1 = Xmin(c.ID);
  // The stamp is only moments old, so the second call must leave the row unwritten.
  ASSERT_TRUE(store_->UpdateCollectorLastData(bg_, c.ID));
  EXPECT_EQ(Xmin(c.ID), v1);
  ASSERT_TRUE(store_->Exec(bg_,
                           "UPDATE collector_config SET last_data_at = NOW() - INTERVAL '61 seconds' "
                           "WHERE id = $1::uuid",
                           Args(c.ID)));
  // 61 seconds is just past the one-minute limit, so this call has to write again.
  ASSERT_TRUE(store_->UpdateCollectorLastData(bg_, c.ID));
  auto r2 = store_->GetCollectorConfig(bg_, c.ID);
  ASSERT_TRUE(r2);
  EXPECT_GT(*r2->LastDataAt, *r1->LastDataAt);
  // An unknown ID is no error.
  EXPECT_TRUE(store_->UpdateCollectorLastData(bg_, "00000000-0000-4000-8000-000000000005"));
}

TEST_F(CollectorConfigTest, SavedStateAndItsVersionCheck) {
  std::string area = NewArea();
  CollectorConfig c = Created(area);
  // A collector with no saved state reads as empty text and a success. A missing collector, tested
  // further down, gives the no-rows error instead.
  auto none = store_->GetCollectorState(bg_, c.ID);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  ASSERT_TRUE(store_->SaveCollectorState(bg_, c.ID, R"({"areas": ["0.0.0.1"]})"));
  std::string v1 = Xmin(c.ID);
  // The text differs from the first save by one space, but the documents are equal. Comparing the
  // raw strings would cause a write here.
  ASSERT_TRUE(store_->SaveCollectorState(bg_, c.ID, R"({"areas":["0.0.0.1"]})"));
  EXPECT_EQ(Xmin(c.ID), v1);  // an equal document is not written again
  auto got = store_->GetCollectorState(bg_, c.ID);
  ASSERT_TRUE(got);
  // Parsed before comparing, since the stored document need not come back with the spacing it was
  // saved with.
  EXPECT_EQ(nlohmann::json::parse(*got), nlohmann::json::parse(R"({"areas":["0.0.0.1"]})"));

  const std::string ghost = "00000000-0000-4000-8000-000000000006";
  auto st = store_->SaveCollectorState(bg_, ghost, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "collector config not found: " + ghost);
  auto gs = store_->GetCollectorState(bg_, ghost);
  ASSERT_FALSE(gs);
  EXPECT_TRUE(IsNoRows(gs.error()));

  // Versioned saves: right version writes; equal state at the right version is a
  // success without a write; a stale version fails with the hand-off precondition.
  ASSERT_TRUE(store_->SaveCollectorStateForVersion(bg_, c.ID, 1, R"({"v":2})"));
  std::string v2 = Xmin(c.ID);
  ASSERT_TRUE(store_->SaveCollectorStateForVersion(bg_, c.ID, 1, R"({"v":2})"));
  EXPECT_EQ(Xmin(c.ID), v2);
  // Raises the version from 1 to 2 while the saved state stays in place, so a save that still
  // expects 1 is now stale.
  ASSERT_TRUE(store_->UpdateCollectorConfig(bg_, c));  // version 2
  st = store_->SaveCollectorStateForVersion(bg_, c.ID, 1, R"({"v":3})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), ErrISISBootstrapHandoffPrecondition())) << st.error().message();
  // The message has to name the actual version 2 as well as the expected 1, so a failed save can
  // be diagnosed from the error alone.
  EXPECT_NE(st.error().message().find("collector " + c.ID + " config version is 2, expected 1"),
            std::string::npos)
      << st.error().message();
  got = store_->GetCollectorState(bg_, c.ID);
  ASSERT_TRUE(got);
  // The refused save must leave {"v":2} stored; a check made after the write would show up here as
  // {"v":3}.
  EXPECT_EQ(nlohmann::json::parse(*got), nlohmann::json::parse(R"({"v":2})"));
  // An unknown collector must not be reported as a version mismatch; its error starts with the
  // phrase for verifying the row.
  st = store_->SaveCollectorStateForVersion(bg_, ghost, 1, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("save versioned collector state (verify row): ", 0), 0u);

  // Clearing touches enabled rows with a state only.
  CollectorConfig off = Created(area);
  // The state is saved first and the collector disabled afterwards, which gives a disabled row
  // that has something to clear.
  ASSERT_TRUE(store_->SaveCollectorState(bg_, off.ID, R"({"keep":true})"));
  off.Enabled = false;
  ASSERT_TRUE(store_->UpdateCollectorConfig(bg_, off));
  auto cleared = store_->ClearAllCollectorStates(bg_);
  ASSERT_TRUE(cleared) << cleared.error().message();
  // The call works on the whole table, so rows from elsewhere may be counted too. At least one is
  // certain, because c is enabled and has a state.
  EXPECT_GE(*cleared, 1);
  got = store_->GetCollectorState(bg_, c.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  got = store_->GetCollectorState(bg_, off.ID);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->empty());
}

TEST_F(CollectorConfigTest, ListsPagesAndVersionBumps) {
  std::string area = NewArea();
  // A unique profile name keeps the bump count at exactly 2, whatever else the table holds. The
  // third collector refers to "x" and must not be counted.
  const std::string profile = Unique("profile");
  CollectorConfig a = Created(area, {{"discovery_mode", "snmp"}, {"snmp", {{"credential_profile_id", profile}}}});
  CollectorConfig b = Created(area, {{"discovery_mode", "snmp"}, {"snmp", {{"credential_profile_id", profile}}}});
  CollectorConfig other = Created(area, {{"discovery_mode", "snmp"}, {"snmp", {{"credential_profile_id", "x"}}}});
  other.Enabled = false;
  // Disabled through an update, so this row differs from a and b in the enabled-only list below.
  ASSERT_TRUE(store_->UpdateCollectorConfig(bg_, other));  // version 2

  auto bumped = store_->BumpCollectorVersionsByCredentialProfile(bg_, profile);
  ASSERT_TRUE(bumped);
  EXPECT_EQ(*bumped, 2);
  for (const auto* c : {&a, &b}) {
    auto r = store_->GetCollectorConfig(bg_, c->ID);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ConfigVersion, 2);
  }

  auto all = store_->ListCollectorConfigs(bg_, false);
  auto enabled = store_->ListCollectorConfigs(bg_, true);
  ASSERT_TRUE(all);
  ASSERT_TRUE(enabled);
  std::set<std::string> all_ids, enabled_ids;
  for (size_t i = 0; i < all->size(); ++i) {
    all_ids.insert((*all)[i].ID);
    if (i) {
      // Names cannot repeat, as the duplicate test shows, so neighbours in the sorted list must
      // differ strictly.
      EXPECT_LT((*all)[i - 1].Name, (*all)[i].Name);
    }
  }
  for (const auto& r : *enabled) {
    enabled_ids.insert(r.ID);
    EXPECT_TRUE(r.Enabled);
  }
  EXPECT_TRUE(all_ids.count(other.ID));
  EXPECT_FALSE(enabled_ids.count(other.ID));
  EXPECT_TRUE(enabled_ids.count(a.ID));

  // Counted directly, because the table may hold rows that this test did not create.
  const int64_t total = std::stoll(One("SELECT count(*)::text FROM collector_config", Args()));
  struct Case {
    int64_t limit, offset;
    int64_t want_limit, want_offset;
  };
  // Limit 0 becomes 100, 5000 is cut to 1000, and an offset of -5 becomes 0. The last case is
  // inside the ranges and passes through unchanged.
  const Case cases[] = {{0, 0, 100, 0}, {5000, 0, 1000, 0}, {2, -5, 2, 0}, {1, 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto page = store_->ListCollectorConfigsPaginated(bg_, false, {.Limit = c.limit, .Offset = c.offset});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Total, total);
    // The page is as long as the limit or as the rows left after the offset, whichever is smaller.
    // With 3 rows, limit 1 at offset 1 gives min(1, 2) = 1, and the default limit of 100 gives
    // min(100, 3) = 3.
    const int64_t want = std::max<int64_t>(0, std::min(c.want_limit, total - c.want_offset));
    ASSERT_EQ(static_cast<int64_t>(page->Records.size()), want);
    for (int64_t i = 0; i < want; ++i)
      EXPECT_EQ(page->Records[i].ID, (*all)[c.want_offset + i].ID);
  }

  // Enough rows that both page ceilings bite.
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO collector_config (name, config, area_id) "
                           "SELECT $1 || '-' || g, '{}'::jsonb, $2::uuid "
                           "FROM generate_series(1, 1001) AS g",
                           Args(Unique("bulk"), area)));
  // The 1001 bulk rows come on top of at least three others, so both limits are smaller than the
  // table: limit 0 must return exactly 100 rows and 5000 exactly 1000. Total still counts the rows
  // beyond the page.
  for (const auto& [limit, want] : {std::pair<int64_t, size_t>{0, 100}, {5000, 1000}}) {
    auto page = store_->ListCollectorConfigsPaginated(bg_, false, {.Limit = limit});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Records.size(), want) << limit;
    EXPECT_GE(page->Total, 1001 + total);
  }

  // Looks for the disabled collector on purpose: the liveness list has to include it, with no data
  // time because no data arrival was recorded.
  auto live = store_->ListCollectorLiveness(bg_);
  ASSERT_TRUE(live);
  bool seen = false;
  for (const auto& l : *live) {
    if (l.ID != other.ID) continue;
    seen = true;
    EXPECT_EQ(l.Name, other.Name);
    EXPECT_FALSE(l.Enabled);
    EXPECT_EQ(l.Status, "pending");
    EXPECT_FALSE(l.LastDataAt.has_value());
  }
  EXPECT_TRUE(seen);
}

TEST_F(CollectorConfigTest, ShareLockHoldsOffUpdatesAndDatabaseClockMoves) {
  std::string area = NewArea();
  CollectorConfig c = Created(area);
  // A second store on the same database has its own connections. The competing update must come
  // from another session, since a transaction does not conflict with its own row lock.
  auto other = testing::OpenStore(testing::MigratedDatabase(std::getenv("LANTIX_TEST_DATABASE_URL")),
                                  {WithMaxConns(2)});
  ASSERT_TRUE(other);
  auto st = store_->WithTx(bg_, [&](store::Store& tx) -> Status {
    // The share lock on the row lasts until this transaction ends, so the whole conflict has to be
    // played out inside the callback.
    auto locked = tx.GetCollectorConfigByNameForShare(bg_, c.Name);
    if (!locked) return Fail(locked.error());
    EXPECT_EQ(locked->ID, c.ID);
    // A concurrent update must wait for the lock; a short lock timeout makes it fail.
    auto blocked = other->WithTx(bg_, [&](store::Store& tx2) -> Status {
      auto& pg = static_cast<Store&>(tx2);
      // Without the timeout the test would hang: the outer transaction cannot end before this
      // callback returns, and the update would wait for that end. SET LOCAL lasts for this
      // transaction only, so the pooled connection is not left with the short limit. The cast
      // above is there to reach Exec on the concrete store.
      if (auto t = pg.Exec(bg_, "SET LOCAL lock_timeout = '100ms'"); !t) return Fail(t.error());
      return tx2.UpdateCollectorConfig(bg_, c);
    });
    EXPECT_FALSE(blocked);
    if (!blocked) {
      // 55P03 is lock_not_available, which shows that the update failed on the lock and not for
      // some other reason.
      EXPECT_EQ(SQLState(blocked.error()), "55P03") << blocked.error().message();
    }

    // The database clock moves inside one transaction.
    auto t1 = tx.DatabaseTime(bg_);
    // NOW() stays fixed for the length of a transaction in PostgreSQL, so two readings from it
    // would be equal. The strict comparison below requires a clock that keeps running.
    auto t2 = tx.DatabaseTime(bg_);
    EXPECT_TRUE(t1 && t2);
    if (t1 && t2) {
      EXPECT_GT(*t2, *t1);
    }
    // Returning Ok ends the transaction normally and releases the share lock, which the update
    // after it depends on.
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  // Once the transaction ended the update goes through.
  ASSERT_TRUE(other->UpdateCollectorConfig(bg_, c));
  other->Close();
}

}  // namespace
}  // namespace lantix::store::postgres
