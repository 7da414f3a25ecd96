// Alert rules, instances, suppressions, notification channels and maintenance windows
// against a migrated database.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/crypto/encryptor.h"
#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// Fixture for the tests below. A test creates rows through the store or by raw SQL and records
// their ids in the vectors at the end of the class, and TearDown deletes what was recorded. The
// builders split in two: NewUser and NewRule write to the database at once, while Instance only
// fills a struct that the test may still change before it stores it.
class AlertStoreTest : public RoutesFixture {
 protected:
  // Runs even when an ASSERT has ended the test early, so rows recorded up to that point are still
  // removed. Results are discarded because a test may have deleted a recorded row itself, as the
  // creator tests do, and deleting an id that is gone simply matches no row. The base teardown
  // comes last since the deletions still need the store.
  void TearDown() override {
    auto bg = Context::Background();
    for (const auto& id : rules_) (void)store_->Exec(bg, "DELETE FROM alert_rule WHERE id = $1::uuid", Args(id));
    for (const auto& id : channels_)
      (void)store_->Exec(bg, "DELETE FROM notification_channel WHERE id = $1::uuid", Args(id));
    for (const auto& id : windows_)
      (void)store_->Exec(bg, "DELETE FROM maintenance_window WHERE id = $1::uuid", Args(id));
    for (const auto& id : users_) (void)store_->Exec(bg, "DELETE FROM app_user WHERE id = $1::uuid", Args(id));
    RoutesFixture::TearDown();
  }

  // Ids are handled as strings throughout these tests, hence the cast to text in RETURNING. The
  // unique username lets one test create several users.
  std::string NewUser() {
    std::string id = One("INSERT INTO app_user (username, password_hash, role) VALUES ($1, '!', 'admin') RETURNING id::text",
                         Args(Unique("alert-user")));
    users_.push_back(id);
    return id;
  }

  // Stores a rule and returns it with the ID that CreateAlertRule wrote into it. An empty user
  // argument creates a fresh user per rule; pass one when the test has to know or delete the
  // creator. The check is an EXPECT because gtest's ASSERT macros return without a value and so do
  // not compile in a function that returns a rule.
  AlertRule NewRule(const std::string& event_type = "link_state_changed", const std::string& user = "") {
    AlertRule r;
    r.Name = Unique("rule");
    r.Description = "d";
    r.Severity = "critical";
    r.EventType = event_type;
    *r.Condition = {{"new_state", "down"}};
    r.ScopeType = "network";
    // The nil UUID stands in the scope, so no network has to be created before a rule.
    r.ScopeID = std::string(kNilUUID);
    r.Enabled = true;
    r.CooldownSecs = 60;
    r.CreatedBy = user.empty() ? NewUser() : user;
    auto st = store_->CreateAlertRule(bg_, r);
    EXPECT_TRUE(st) << st.error().message();
    rules_.push_back(r.ID);
    return r;
  }

  // Builds a firing instance without storing it. ID and CorrelationKey stay empty until
  // CreateAlertInstance fills them. The default detail marks a down state, which the recovery test
  // depends on: an instance with another new_state is not resolved there.
  AlertInstance Instance(const AlertRule& rule, const std::string& entity, std::optional<std::string> area = {},
                         nlohmann::json detail = {{"new_state", "down"}}) {
    AlertInstance i;
    i.RuleID = rule.ID;
    i.AreaID = std::move(area);
    i.Severity = "critical";
    i.Status = "firing";
    i.Summary = "s";
    i.Detail = std::move(detail);
    i.EntityKey = entity;
    return i;
  }

  // Climbs from area to protocol instance, routing domain and autonomous system in plain SQL, so
  // that tests have an expected network that does not come from the store method they check.
  std::string NetworkOf(const std::string& area) {
    return One("SELECT asys.network_id::text FROM area a JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
               "JOIN routing_domain rd ON rd.id = pi.routing_domain_id JOIN autonomous_system asys ON asys.id = rd.as_id "
               "WHERE a.id = $1::uuid",
               Args(area));
  }

  Context bg_ = Context::Background();
  // Ids for TearDown to delete. Push an id here right after its row is created, before any check
  // that could end the test.
  std::vector<std::string> rules_, channels_, windows_, users_;
};

TEST_F(AlertStoreTest, RulesRoundTripAndOutliveTheirCreator) {
  std::string user = NewUser();
  // The creator is passed in, not left to NewRule, because the test deletes that user further down
  // and expects the rule to survive.
  AlertRule r = NewRule("link_*", user);
  auto got = store_->GetAlertRule(bg_, r.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, r.Name);
  EXPECT_EQ(got->Condition, (nlohmann::json{{"new_state", "down"}}));
  EXPECT_EQ(got->CreatedBy, user);
  EXPECT_EQ(got->CooldownSecs, 60);

  r.Enabled = false;
  r.Condition = nullptr;  // written as {}
  ASSERT_TRUE(store_->UpdateAlertRule(bg_, r));
  // The flag restricts the list to enabled rules. Other rules may be in the database, so the test
  // looks for the absence of this ID and not for a given size.
  auto enabled = store_->ListAlertRules(bg_, true);
  ASSERT_TRUE(enabled);
  for (const auto& e : *enabled) EXPECT_NE(e.ID, r.ID);
  EXPECT_EQ(store_->GetAlertRule(bg_, r.ID)->Condition, nlohmann::json::object());

  // Out-of-range paging values must be adjusted, not refused: the call succeeds with at most 100
  // rows. The result is a pair of the page and the total number of rules.
  auto page = store_->ListAlertRulesPaginated(bg_, false, PaginationParams{0, -3});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_GE(page->second, 2);  // this rule and the seeded one
  EXPECT_LE(page->first.size(), 100u);

  // Deleting the creating user keeps the rule and its instances.
  AlertInstance kept = Instance(r, "link:x");
  // Stored before the user is deleted, so that the firing list below can show that the instance
  // outlived the creator along with its rule.
  ASSERT_TRUE(store_->CreateAlertInstance(bg_, kept));
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM app_user WHERE id = $1::uuid", Args(user)));
  auto after = store_->GetAlertRule(bg_, r.ID);
  ASSERT_TRUE(after) << after.error().message();
  // A creator that no longer exists reads as an empty string, not as an error or a dangling id.
  EXPECT_EQ(after->CreatedBy, "");
  EXPECT_EQ(store_->ListFiringAlertsByRuleIDs(bg_, {r.ID})->size(), 1u);

  auto missing = store_->GetAlertRule(bg_, "00000000-0000-0000-0000-0000000000aa");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
  // rfind with position 0 can match only at the start, so this is a prefix test. The store's own
  // wording is fixed, while the text after it comes from the underlying error and is left open.
  EXPECT_EQ(missing.error().message().rfind("get alert rule 00000000-0000-0000-0000-0000000000aa: ", 0), 0u);

  // A copy of a valid rule with only the name changed, so the refusal can come from nothing but
  // the line break. The message is compared whole because the check is the store's own.
  AlertRule bad = r;
  bad.Name = "evil\r\nBcc: x@example.org";
  auto refused = store_->CreateAlertRule(bg_, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "create alert rule: name must not contain CR, LF or NUL characters");
}

TEST_F(AlertStoreTest, OneOpenInstancePerRuleAndEntity) {
  AlertRule r = NewRule();
  AlertInstance first = Instance(r, "link:a");
  auto created = store_->CreateAlertInstance(bg_, first);
  // Two levels are tested: the outer result says that the call worked, the inner bool that a row
  // was written.
  ASSERT_TRUE(created && *created);
  // The instance was built without a correlation key, so the store falls back to the entity key.
  EXPECT_EQ(first.CorrelationKey, "link:a");
  EXPECT_FALSE(first.ID.empty());

  AlertInstance dup = Instance(r, "link:a");
  created = store_->CreateAlertInstance(bg_, dup);
  // A duplicate of an open instance is a normal outcome: the call succeeds, returns false and
  // leaves the ID empty. Callers must look at the bool before they use the ID.
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  EXPECT_TRUE(dup.ID.empty());

  // Acknowledge only firing, resolve only open; none of it moves backwards.
  std::string user = NewUser();
  ASSERT_TRUE(store_->AcknowledgeAlert(bg_, first.ID, user));
  // Repeating the acknowledgement finds no firing instance any more. That counts as success
  // without a change, so callers may retry.
  ASSERT_TRUE(store_->AcknowledgeAlert(bg_, first.ID, user));
  EXPECT_EQ(store_->GetAlertInstance(bg_, first.ID)->Status, "acknowledged");
  ASSERT_TRUE(store_->ResolveAlert(bg_, first.ID));
  // Acknowledging after the resolution also succeeds, yet the status read next is still resolved.
  ASSERT_TRUE(store_->AcknowledgeAlert(bg_, first.ID, user));
  auto got = store_->GetAlertInstance(bg_, first.ID);
  EXPECT_EQ(got->Status, "resolved");
  EXPECT_TRUE(got->ResolvedAt.has_value());
  EXPECT_EQ(got->AcknowledgedBy, user);

  // Only open instances block a new one. With the first resolved, the same rule and entity can
  // fire again as a separate row, and the lookup by entity key must return that row, not the
  // resolved one.
  AlertInstance again = Instance(r, "link:a");
  created = store_->CreateAlertInstance(bg_, again);
  ASSERT_TRUE(created && *created);
  auto open = store_->GetFiringAlertByEntityKey(bg_, r.ID, "link:a");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->ID, again.ID);
  auto none = store_->GetFiringAlertByEntityKey(bg_, r.ID, "link:none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNoRows(none.error()));
  // An empty list of rules means no alerts, not alerts of every rule.
  EXPECT_TRUE(store_->ListFiringAlertsByRuleIDs(bg_, {})->empty());
}

TEST_F(AlertStoreTest, ListingPagesAndFilters) {
  AlertRule r = NewRule();
  for (int i = 0; i < 60; ++i) {
    AlertInstance inst = Instance(r, fmt::format("device:{}", i));
    inst.RouterID = i % 2 ? "10.0.0.1" : "10.0.0.2";
    ASSERT_TRUE(store_->CreateAlertInstance(bg_, inst));
  }
  // page is the number of rows returned, total the number that match the filter before limit and
  // offset apply. With 60 matches, limit 10 and offset 55, rows 56 to 60 remain: a page of 5 with
  // a total of 60. Every case names the rule, so instances of other rules do not disturb the
  // counts.
  struct Case {
    const char* name;
    AlertInstanceFilter f;
    size_t page;
    int64_t total;
  } cases[] = {
      {"limit 0 gives 50", {.RuleID = r.ID}, 50, 60},
      {"limit 5000 capped", {.RuleID = r.ID, .Limit = 5000}, 60, 60},
      {"negative offset is 0", {.RuleID = r.ID, .Limit = 10, .Offset = -5}, 10, 60},
      {"offset near the end", {.RuleID = r.ID, .Limit = 10, .Offset = 55}, 5, 60},
      {"router filter", {.RuleID = r.ID, .RouterID = "10.0.0.1", .Limit = 100}, 30, 30},
      {"status filter", {.Status = "resolved", .RuleID = r.ID}, 0, 0},
      {"from in the future", {.RuleID = r.ID, .From = Now() + std::chrono::hours(1)}, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = store_->ListAlertInstances(bg_, c.f);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->first.size(), c.page) << c.name;
    EXPECT_EQ(got->second, c.total) << c.name;
  }
  // The instances were fired moments ago, so an age limit of one day must delete nothing. The
  // exact zero also requires that no older instance is left in the database.
  EXPECT_EQ(*store_->DeleteExpiredAlertInstances(bg_, 1), 0);
  // Backdating in SQL replaces waiting: at three days old, the 60 instances are past the limit of
  // two days used next.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE alert_instance SET fired_at = NOW() - INTERVAL '3 days' WHERE rule_id = $1::uuid",
                           Args(r.ID)));
  auto deleted = store_->DeleteExpiredAlertInstances(bg_, 2);
  ASSERT_TRUE(deleted);
  // A lower bound, because the clean-up is not tied to one rule and may remove other old instances
  // as well.
  EXPECT_GE(*deleted, 60);  // still firing, deleted all the same
}

// The unfiltered total is the kept count: it follows inserts (the refused duplicates
// of open instances not counted), single and bulk deletions, the deletion of a rule
// with its alerts, and a truncation, and always equals a count of the table.
TEST_F(AlertStoreTest, UnfilteredTotalFollowsEveryChange) {
  // Compares the total reported by the store with a real count of the table. The second listing
  // starts far past the last row: its page is empty, yet the total must be the same, so it cannot
  // depend on a row being returned. An ASSERT that fails in here leaves only the lambda, and the
  // test goes on.
  auto check = [&](const char* step) {
    auto got = store_->ListAlertInstances(bg_, {.Limit = 1});
    ASSERT_TRUE(got) << step << ": " << got.error().message();
    EXPECT_EQ(std::to_string(got->second), One("SELECT count(*)::text FROM alert_instance", Args())) << step;
    auto past = store_->ListAlertInstances(bg_, {.Limit = 1, .Offset = 1000000});
    ASSERT_TRUE(past) << step;
    EXPECT_TRUE(past->first.empty()) << step;
    EXPECT_EQ(past->second, got->second) << step;
  };
  check("start");
  // Two rules, so that deleting one with its alerts can be told apart from deleting the single
  // instance of the other.
  AlertRule a = NewRule(), b = NewRule();
  std::vector<AlertInstance> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(Instance(a, fmt::format("link:{}", i)));
  batch.push_back(Instance(a, "link:0"));  // the same open entity: not written
  // Six entries go in and five rows come out, so together with the one row of rule b the total has
  // to rise by 6, not by 8.
  ASSERT_TRUE(store_->CreateAlertInstances(bg_, batch));
  AlertInstance one = Instance(b, "device:x");
  ASSERT_TRUE(store_->CreateAlertInstance(bg_, one));
  AlertInstance dup = Instance(b, "device:x");
  ASSERT_TRUE(store_->CreateAlertInstance(bg_, dup));
  check("after inserts");
  ASSERT_TRUE(store_->DeleteAlertInstance(bg_, one.ID));
  check("after one deletion");
  ASSERT_TRUE(store_->DeleteAlertRule(bg_, a.ID));
  check("after a rule's deletion");
  // Its row was deleted above, which frees the rule and entity, so the same struct can be stored
  // again and gives the next step something to delete.
  ASSERT_TRUE(store_->CreateAlertInstance(bg_, one));
  ASSERT_TRUE(store_->DeleteAllAlertInstances(bg_));
  check("after deleting all");
  // Refused earlier as a duplicate, this instance can be written now because the table is empty.
  // Without it the truncation would have no row to remove.
  ASSERT_TRUE(store_->CreateAlertInstance(bg_, dup));
  // PostgreSQL does not fire row-level delete triggers for TRUNCATE, so a count kept only by those
  // would stay at its old value. This step covers that path separately.
  ASSERT_TRUE(store_->Exec(bg_, "TRUNCATE alert_instance CASCADE"));
  check("after a truncation");
}

// Four rules are used because one rule can hold only one open instance for link:k. The instances
// differ in a single respect each: in the first network, in another network, without an area, and
// raised for an up state. The two NewArea calls must yield different networks, or the second
// instance would be resolved with the first.
TEST_F(AlertStoreTest, RecoveryResolutionHonoursTheNetwork) {
  AlertRule r = NewRule();
  std::string area1 = NewArea();
  std::string area2 = NewArea();
  AlertInstance in1 = Instance(r, "link:k", area1);
  ASSERT_TRUE(store_->CreateAlertInstance(bg_, in1));
  AlertRule r2 = NewRule();
  AlertInstance in2 = Instance(r2, "link:k", area2);
  ASSERT_TRUE(store_->CreateAlertInstance(bg_, in2));
  AlertRule r3 = NewRule();
  AlertInstance no_area = Instance(r3, "link:k");
  ASSERT_TRUE(store_->CreateAlertInstance(bg_, no_area));
  AlertRule r4 = NewRule();
  AlertInstance up = Instance(r4, "link:k", area1, {{"new_state", "up"}});  // not raised for a down state
  ASSERT_TRUE(store_->CreateAlertInstance(bg_, up));

  auto net1 = store_->GetNetworkIDForArea(bg_, area1);
  ASSERT_TRUE(net1) << net1.error().message();
  EXPECT_EQ(*net1, NetworkOf(area1));
  auto resolved = store_->ResolveAlertsForRecovery(bg_, "link:k", *net1);
  ASSERT_TRUE(resolved) << resolved.error().message();
  std::set<std::string> ids;
  for (const auto& i : *resolved) ids.insert(i.ID);
  // An instance without an area cannot be placed in a network, and it is resolved along with those
  // of the given one. The ids are compared as a set because the order of the result does not
  // matter.
  EXPECT_EQ(ids, (std::set<std::string>{in1.ID, no_area.ID}));
  EXPECT_EQ(store_->GetAlertInstance(bg_, in2.ID)->Status, "firing");
  EXPECT_EQ(store_->GetAlertInstance(bg_, up.ID)->Status, "firing");
  // An empty network id lifts the restriction, so the instance in the other network is resolved
  // now. The size of 1 also shows that the up-state instance is still passed over and that those
  // already resolved are not returned again.
  resolved = store_->ResolveAlertsForRecovery(bg_, "link:k", "");
  ASSERT_TRUE(resolved);
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_EQ((*resolved)[0].ID, in2.ID);

  auto missing = store_->GetNetworkIDForArea(bg_, "00000000-0000-0000-0000-0000000000ab");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
}

TEST_F(AlertStoreTest, StuckDeviceDownSweepAndCorrelationGroups) {
  AlertRule down = NewRule("device_removed");
  std::string rid;
  NewDevice(&rid);
  AlertInstance stuck = Instance(down, "device:" + rid, {}, nlohmann::json::object());
  // A key set by the caller is kept, not replaced by the entity key, which is what puts two
  // different entities into one group.
  stuck.CorrelationKey = "grp";
  ASSERT_TRUE(store_->CreateAlertInstance(bg_, stuck));
  // The suffix makes this a different entity; with the same key it would be a duplicate under the
  // same rule and would not be written.
  AlertInstance fresh = Instance(down, "device:" + rid + "-fresh", {}, nlohmann::json::object());
  fresh.CorrelationKey = "grp";
  ASSERT_TRUE(store_->CreateAlertInstance(bg_, fresh));
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE alert_instance SET fired_at = NOW() - INTERVAL '20 minutes' WHERE id = $1::uuid",
                           Args(stuck.ID)));
  EXPECT_EQ(store_->ListActiveAlertsByCorrelationKey(bg_, "grp")->size(), 2u);

  const Time now = Now();
  // The stuck alert fired 20 minutes ago, before both cut-offs at 15 and 10 minutes, while the
  // other one fired just now. fired_at was set from the database clock and the cut-offs come from
  // the test's clock, so the gaps of several minutes also absorb a small difference between the
  // two.
  auto swept = store_->ResolveStuckDeviceDownAlerts(bg_, now - std::chrono::minutes(15), now - std::chrono::minutes(10));
  ASSERT_TRUE(swept) << swept.error().message();
  ASSERT_EQ(swept->size(), 1u);
  EXPECT_EQ((*swept)[0].ID, stuck.ID);
  EXPECT_EQ((*swept)[0].Status, "resolved");

  std::string user = NewUser();
  auto acked = store_->AcknowledgeAlertsByCorrelationKey(bg_, "grp", user);
  ASSERT_TRUE(acked);
  // The group still has two rows, but the swept one is resolved and must be neither acknowledged
  // nor returned.
  ASSERT_EQ(acked->size(), 1u);
  EXPECT_EQ((*acked)[0].ID, fresh.ID);
  auto group = store_->ResolveAlertsByCorrelationKey(bg_, "grp");
  ASSERT_TRUE(group);
  // The remaining instance is acknowledged by now, so resolving a group has to include
  // acknowledged alerts as well as firing ones.
  EXPECT_EQ(group->size(), 1u);
  EXPECT_TRUE(store_->ListActiveAlertsByCorrelationKey(bg_, "grp")->empty());
}

TEST_F(AlertStoreTest, Suppressions) {
  AlertRule r = NewRule();
  AlertSuppression s{r.ID, "device:1", "noisy", std::nullopt, {}, ""};
  ASSERT_TRUE(store_->CreateAlertSuppression(bg_, s));
  Time first = s.CreatedAt;
  s.Reason = "still noisy";
  // Suppressing the same rule and entity again is not an error; it updates the reason, as the
  // listing below confirms. The timestamp may be equal or later, hence the comparison with GE.
  ASSERT_TRUE(store_->CreateAlertSuppression(bg_, s));
  EXPECT_GE(s.CreatedAt, first);
  EXPECT_TRUE(*store_->IsAlertSuppressed(bg_, r.ID, "device:1"));
  EXPECT_FALSE(*store_->IsAlertSuppressed(bg_, r.ID, "device:2"));
  auto keys = store_->ListSuppressedEntityKeys(bg_, {r.ID});
  // The result wraps an optional map from rule ID to entity keys, so both layers are tested before
  // the double dereference.
  ASSERT_TRUE(keys && *keys);
  EXPECT_EQ((**keys)[r.ID], (std::set<std::string>{"device:1"}));
  auto none = store_->ListSuppressedEntityKeys(bg_, {});
  ASSERT_TRUE(none);
  // Asking for no rules gives no map at all, which callers must tell apart from a map without
  // entries.
  EXPECT_FALSE(none->has_value());
  auto all = store_->ListAlertSuppressions(bg_);
  ASSERT_TRUE(all);
  // Without this flag the loop would pass silently if the suppression were missing from the list.
  bool found = false;
  for (const auto& x : *all) {
    if (x.RuleID == r.ID) {
      found = true;
      EXPECT_EQ(x.Reason, "still noisy");
      // The test never set RuleName on the suppression; the listing fills it in from the rule.
      EXPECT_EQ(x.RuleName, r.Name);
    }
  }
  EXPECT_TRUE(found);
  ASSERT_TRUE(store_->DeleteAlertSuppression(bg_, r.ID, "device:1"));
  EXPECT_FALSE(*store_->IsAlertSuppressed(bg_, r.ID, "device:1"));
}

TEST_F(AlertStoreTest, MaintenanceWindowCoverage) {
  std::string inst = NewInstance("ospfv2");
  std::string area = NewAreaIn(inst, "0.0.0.1");
  // A second instance of the same routing domain (so of the same network).
  std::string other_inst = One(
      "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
      "SELECT routing_domain_id, 'ospfv2', '2', 'ipv4' FROM protocol_instance WHERE id = $1::uuid RETURNING id::text",
      Args(inst));
  std::string other_area = NewAreaIn(other_inst, "0.0.0.2");
  std::string device = NewDevice();
  std::string net = NetworkOf(area);
  const Time start = ParseRFC3339("2026-06-01T10:00:00Z").value();
  const Time end = ParseRFC3339("2026-06-01T12:00:00Z").value();
  // Every window runs from 10:00 to 12:00 on the same day, so the cases differ only in scope and
  // time. Each call also creates a user of its own, which lets the test delete one creator without
  // touching the other windows.
  auto window = [&](const std::string& type, std::optional<std::string> scope, bool recurring = false) {
    MaintenanceWindow w;
    w.Name = "mw";
    w.ScopeType = type;
    w.ScopeID = std::move(scope);
    w.StartTime = start;
    w.EndTime = end;
    w.Recurring = recurring;
    w.CreatedBy = NewUser();
    auto st = store_->CreateMaintenanceWindow(bg_, w);
    EXPECT_TRUE(st) << st.error().message();
    windows_.push_back(w.ID);
    return w;
  };
  // An area is covered by a window on its network or on its protocol instance. While this network
  // window exists it hides the narrower one, so it is deleted later to test the instance window
  // alone.
  MaintenanceWindow on_net = window("network", net);
  MaintenanceWindow on_inst = window("protocol_instance", inst);
  MaintenanceWindow on_dev = window("device", device);

  // Both bounds belong to the window: 12:00:00 is still inside and 12:00:00.000001 is outside. A
  // microsecond is the finest step a PostgreSQL timestamp can hold, so no instant lies between the
  // two cases.
  struct Case {
    const char* name;
    std::string type, id;
    const char* at;
    bool want;
  } cases[] = {
      {"start bound included", "area", area, "2026-06-01T10:00:00Z", true},
      {"end bound included", "area", area, "2026-06-01T12:00:00Z", true},
      {"a microsecond after the end", "area", area, "2026-06-01T12:00:00.000001Z", false},
      {"other instance of the same network", "area", other_area, "2026-06-01T11:00:00Z", true},
      {"device exact", "device", device, "2026-06-01T11:00:00Z", true},
      {"another device", "device", NewDevice(), "2026-06-01T11:00:00Z", false},
  };
  for (const auto& c : cases) {
    auto got = store_->IsInMaintenanceWindow(bg_, c.type, c.id, ParseRFC3339(c.at).value());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Without the network window, the instance window covers only its own areas.
  ASSERT_TRUE(store_->DeleteMaintenanceWindow(bg_, on_net.ID));
  EXPECT_TRUE(*store_->IsInMaintenanceWindow(bg_, "area", area, ParseRFC3339("2026-06-01T11:00:00Z").value()));
  EXPECT_FALSE(*store_->IsInMaintenanceWindow(bg_, "area", other_area, ParseRFC3339("2026-06-01T11:00:00Z").value()));
  // A malformed id must surface as an error. Returning false would look like a valid answer that
  // no maintenance is going on.
  auto bad = store_->IsInMaintenanceWindow(bg_, "area", "not-a-uuid", start);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("check maintenance window: ", 0), 0u);

  // Reads: no recurrence key, creator gone reads empty.
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM app_user WHERE id = $1::uuid", Args(on_dev.CreatedBy)));
  auto got = store_->GetMaintenanceWindow(bg_, on_dev.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->CreatedBy, "");
  EXPECT_FALSE(got->Recurrence.has_value());
  // An absent recurrence is left out of the JSON altogether, not written as null.
  nlohmann::ordered_json j = *got;
  EXPECT_FALSE(j.contains("recurrence"));

  // Clean-up: 6 days ago survives, 8 days ago goes, recurring stays.
  MaintenanceWindow six = window("global", std::nullopt);
  MaintenanceWindow eight = window("global", std::nullopt);
  MaintenanceWindow recurring = window("global", std::nullopt, true);
  // Start and end are moved together so that the window keeps its start before its end. Ending 6
  // days ago must survive and ending 8 days ago must not, so the cut-off lies between them.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE maintenance_window SET start_time = NOW() - INTERVAL '7 days', "
                               "end_time = NOW() - INTERVAL '6 days' WHERE id = $1::uuid", Args(six.ID)));
  // Four windows get the same old dates. Three are not recurring and must go, which gives the
  // lower bound of 3 below; the fourth differs only in its recurring flag and must stay.
  for (const auto& id : {eight.ID, recurring.ID, on_inst.ID, on_dev.ID}) {
    ASSERT_TRUE(store_->Exec(bg_, "UPDATE maintenance_window SET start_time = NOW() - INTERVAL '9 days', "
                                 "end_time = NOW() - INTERVAL '8 days' WHERE id = $1::uuid", Args(id)));
  }
  auto deleted = store_->DeleteExpiredMaintenanceWindows(bg_);
  ASSERT_TRUE(deleted);
  EXPECT_GE(*deleted, 3);
  EXPECT_TRUE(store_->GetMaintenanceWindow(bg_, six.ID));
  EXPECT_TRUE(store_->GetMaintenanceWindow(bg_, recurring.ID));
  EXPECT_FALSE(store_->GetMaintenanceWindow(bg_, eight.ID));
  EXPECT_FALSE(*store_->IsInMaintenanceWindow(bg_, "area", area, Now()));  // recurring windows cover only their span
}

TEST_F(AlertStoreTest, ChannelsRefuseSecretsWithoutAKeyAndUnsafeText) {
  // The fixture's store has no key here, so a config is accepted only if it holds no secret text.
  // The password 1234 passes because it is a number, not a string. The header with a line break
  // expects the text error and not the secret one, so the order of the checks is part of what
  // these messages fix.
  struct Case {
    const char* name;
    std::string type;
    nlohmann::json config;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"plain email", "email", {{"smtp_host", "mail.example.org"}, {"from", "a@example.org"}, {"to", "b@example.org"}}, nullptr},
      {"email password", "email", {{"smtp_host", "h"}, {"password", "hunter2"}},
       "create notification channel: config.password holds a secret: an encryption key must be configured to store it"},
      {"numeric password is not text", "email", {{"smtp_host", "h"}, {"password", 1234}}, nullptr},
      {"slack URL", "slack", {{"webhook_url", "https://hooks.example.org/T/B/secret"}},
       "create notification channel: config.webhook_url holds a secret: an encryption key must be configured to store it"},
      {"webhook URL", "webhook", {{"url", "https://example.org/hook?token=t"}},
       "create notification channel: config.url holds a secret: an encryption key must be configured to store it"},
      {"webhook header value", "webhook", {{"headers", {{"Authorization", "Bearer t"}}}},
       "create notification channel: config.headers.Authorization holds a secret: an encryption key must be configured to store it"},
      {"CR in a header value", "webhook", {{"headers", {{"X-A", "a\r\nX-Evil: 1"}}}},
       "create notification channel: config.headers.X-A must not contain CR, LF or NUL characters"},
      {"bad header name", "webhook", {{"headers", {{"X A", "v"}}}},
       "create notification channel: config.headers: header name \"X A\" is not a valid token"},
      {"LF in an address", "email", {{"to", "a@example.org\nRCPT TO:<x@example.org>"}},
       "create notification channel: config.to must not contain CR, LF or NUL characters"},
      {"unknown type", "pager", {}, "create notification channel: channel_type must be one of webhook, email, slack, teams, in_app"},
  };
  std::string user = NewUser();
  for (const auto& c : cases) {
    NotificationChannel ch;
    ch.Name = Unique("chan");
    ch.ChannelType = c.type;
    ch.Config = c.config;
    ch.Enabled = true;
    ch.CreatedBy = user;
    auto st = store_->CreateNotificationChannel(bg_, ch);
    // Accepted configs must come back exactly as they were given, which also shows that the
    // numeric password keeps its type.
    if (!c.error) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      channels_.push_back(ch.ID);
      auto got = store_->GetNotificationChannel(bg_, ch.ID);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Config, c.config) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    // The value never appears in the error.
    EXPECT_EQ(st.error().message().find("hunter2"), std::string::npos);
    EXPECT_EQ(st.error().message().find("Bearer"), std::string::npos);
    // The name is unique to this case, so a count of 0 proves that the refused channel left no row
    // behind.
    EXPECT_EQ(One("SELECT count(*)::text FROM notification_channel WHERE name = $1", Args(ch.Name)), "0") << c.name;
  }
}

// A channel's configuration holds no null member: a write leaves them out, and a read
// of one stored with them (before writes refused them) leaves them out too.
TEST_F(AlertStoreTest, ChannelConfigurationsHoldNoNullMember) {
  NotificationChannel ch;
  ch.Name = Unique("null-chan");
  ch.ChannelType = "email";
  ch.Config = nlohmann::json{{"smtp_host", "mail.example.org"}, {"tls", nullptr}, {"smtp_port", nullptr}, {"to", "b@example.org"}};
  ch.Enabled = true;
  ch.CreatedBy = NewUser();
  ASSERT_TRUE(store_->CreateNotificationChannel(bg_, ch));
  channels_.push_back(ch.ID);
  // The text form of jsonb puts shorter keys first, so "to" precedes "smtp_host" whatever order
  // the config was built in.
  EXPECT_EQ(One("SELECT config::text FROM notification_channel WHERE id = $1::uuid", Args(ch.ID)),
            R"({"to": "b@example.org", "smtp_host": "mail.example.org"})");
  // Raw SQL is needed here because a write through the store would drop the nulls. One of them
  // sits inside headers: reading must remove it there too and leave an empty object, not drop
  // headers itself.
  ASSERT_TRUE(store_->Exec(bg_,
                           R"(UPDATE notification_channel SET config = '{"url":null,"smtp_port":null,"headers":{"C":null},"to":"x"}' WHERE id = $1::uuid)",
                           Args(ch.ID)));
  auto got = store_->GetNotificationChannel(bg_, ch.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->Config, (nlohmann::json{{"to", "x"}, {"headers", nlohmann::json::object()}}));
  // The list is a separate read path and has to leave out the null members just as the single read
  // does.
  auto list = store_->ListNotificationChannels(bg_);
  ASSERT_TRUE(list);
  for (const auto& c : *list) {
    if (c.ID == ch.ID) {
      EXPECT_EQ(*c.Config, (nlohmann::json{{"to", "x"}, {"headers", nlohmann::json::object()}}));
    }
  }
}

TEST_F(AlertStoreTest, ChannelSecretsAreEncipheredAtRestAndMaskedWhenListed) {
  auto enc = crypto::NewEncryptor("bGFudGl4LWFsZXJ0LXRlc3Qta2V5LTAxMjM0NTY3ODk=");
  ASSERT_TRUE(enc);
  // A second store on the same database, this one with a key. Comparing it with the fixture's
  // keyless store shows what each of them sees of the same row.
  auto keyed = testing::OpenStore(testing::MigratedDatabase(std::getenv("LANTIX_TEST_DATABASE_URL")), {WithMaxConns(2)});
  ASSERT_TRUE(keyed);
  keyed->SetEncryptor(*enc);
  // Four members hold secret text: url, the Authorization header, password and webhook_url. The
  // numeric header and the template are there to show what is stored unchanged.
  const nlohmann::json config = {{"url", "https://hooks.example.org/x?token=t0k"},
                                 {"headers", {{"Authorization", "Bearer abc"}, {"X-Count", 3}}},
                                 {"password", "hunter2"},
                                 {"webhook_url", "https://chat.example.org/T/B/s"},
                                 {"template", "{{rule}}"}};
  NotificationChannel ch;
  ch.Name = Unique("secret-chan");
  ch.ChannelType = "webhook";
  ch.Config = config;
  ch.Enabled = true;
  ch.CreatedBy = NewUser();
  ASSERT_TRUE(keyed->CreateNotificationChannel(bg_, ch));
  channels_.push_back(ch.ID);
  for (const char* path : {"{url}", "{headers,Authorization}", "{password}", "{webhook_url}"}) {
    // Reads the column directly, past the store's deciphering. The #>> operator follows a path,
    // such as headers then Authorization, and returns the value as text. fmt does not parse braces
    // inside an argument again, so the path keeps its own.
    std::string raw = One(fmt::format("SELECT config #>> '{}' FROM notification_channel WHERE id = $1::uuid", path), Args(ch.ID));
    EXPECT_TRUE(crypto::IsEncrypted(raw)) << path << " stored as " << raw;
  }
  EXPECT_EQ(One("SELECT config #>> '{template}' FROM notification_channel WHERE id = $1::uuid", Args(ch.ID)), "{{rule}}");
  EXPECT_EQ(One("SELECT config #>> '{headers,X-Count}' FROM notification_channel WHERE id = $1::uuid", Args(ch.ID)), "3");
  auto got = keyed->GetNotificationChannel(bg_, ch.ID);
  ASSERT_TRUE(got);
  // With the key, the struct holds the plain values again. Masking happens only in the conversion
  // to JSON below, so code that needs the secret must use the struct.
  EXPECT_EQ(got->Config, config);
  // A store without the key passes the stored form through: never the secret.
  auto plain_read = store_->GetNotificationChannel(bg_, ch.ID);
  ASSERT_TRUE(plain_read);
  EXPECT_TRUE(crypto::IsEncrypted((*plain_read->Config)["password"].get<std::string>()));
  nlohmann::ordered_json listed = *got;
  EXPECT_EQ(listed["config"]["url"], "***");
  EXPECT_EQ(listed["config"]["headers"]["Authorization"], "***");
  // Masking goes further than enciphering: this number is stored as a plain 3 but is still hidden
  // in the JSON.
  EXPECT_EQ(listed["config"]["headers"]["X-Count"], "***");
  EXPECT_EQ(listed["config"]["password"], "***");
  EXPECT_EQ(listed["config"]["webhook_url"], "***");
  EXPECT_EQ(listed["config"]["template"], "{{rule}}");

  // Rows written in plain before the key was set are enciphered once by the start-up
  // sweep; a second run finds nothing.
  std::string legacy = One("INSERT INTO notification_channel (name, channel_type, config) VALUES ($1, 'email', "
                           "'{\"smtp_host\": \"h\", \"password\": \"old\", \"to\": \"a@example.org\"}'::jsonb) "
                           "RETURNING id::text",
                           Args(Unique("legacy")));
  channels_.push_back(legacy);
  auto first = keyed->MigrateCredentials(bg_);
  ASSERT_TRUE(first) << first.error().message();
  // A lower bound, since the sweep works on the whole database and may find other plain rows.
  EXPECT_GE(*first, 1);
  EXPECT_TRUE(crypto::IsEncrypted(One("SELECT config->>'password' FROM notification_channel WHERE id = $1::uuid", Args(legacy))));
  EXPECT_EQ((*keyed->GetNotificationChannel(bg_, legacy)->Config)["password"], "old");
  auto second = keyed->MigrateCredentials(bg_);
  ASSERT_TRUE(second);
  // Values already enciphered are recognised and skipped. Enciphering them a second time would
  // make the stored password unreadable after one deciphering.
  EXPECT_EQ(*second, 0);
  // The fixture does not know this store, so the test closes it. TearDown then deletes the
  // channels through the fixture's own store.
  keyed->Close();
}

TEST_F(AlertStoreTest, RuleLinksDispatchListAndDeliveryLog) {
  AlertRule r = NewRule();
  std::string user = NewUser();
  // in_app channels are created without any config, so the tests of links and dispatch do not need
  // a key.
  auto channel = [&](const std::string& name, bool enabled) {
    NotificationChannel ch;
    ch.Name = Unique(name);
    ch.ChannelType = "in_app";
    ch.Enabled = enabled;
    ch.CreatedBy = user;
    EXPECT_TRUE(store_->CreateNotificationChannel(bg_, ch));
    channels_.push_back(ch.ID);
    return ch;
  };
  NotificationChannel a = channel("a", true), b = channel("b", false), c = channel("c", true);
  ASSERT_TRUE(store_->LinkRuleNotification(bg_, r.ID, a.ID, "firing"));
  // Linking the same rule and channel again changes NotifyOn in place, which is why four
  // successful calls leave only three links.
  ASSERT_TRUE(store_->LinkRuleNotification(bg_, r.ID, a.ID, "resolved"));
  ASSERT_TRUE(store_->LinkRuleNotification(bg_, r.ID, b.ID, "both"));
  ASSERT_TRUE(store_->LinkRuleNotification(bg_, r.ID, c.ID, "firing"));
  // An unknown value is refused without touching the link that exists: channel c is still expected
  // to have "firing" in the dispatch list.
  auto bad = store_->LinkRuleNotification(bg_, r.ID, c.ID, "sometimes");
  ASSERT_FALSE(bad);

  auto links = store_->ListRuleNotificationLinks(bg_, r.ID);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 3u);
  // The indexes rely on the listing returning channel a first and b second.
  EXPECT_EQ((*links)[0].NotifyOn, "resolved");  // replaced, one link
  EXPECT_FALSE((*links)[1].Enabled);            // disabled channels are listed

  auto dispatch = store_->ListRuleDispatchChannels(bg_, r.ID);
  ASSERT_TRUE(dispatch);
  // Channel b is linked with "both" but disabled, so it is left out of the dispatch. Order is not
  // relied on here, hence the map from channel to NotifyOn.
  ASSERT_EQ(dispatch->size(), 2u);
  std::map<std::string, std::string> notify_on;
  for (const auto& d : *dispatch) notify_on[d.Channel.ID] = d.NotifyOn;
  EXPECT_EQ(notify_on, (std::map<std::string, std::string>{{a.ID, "resolved"}, {c.ID, "firing"}}));
  EXPECT_EQ(store_->ListRuleNotificationChannels(bg_, r.ID)->size(), 2u);

  AlertInstance inst = Instance(r, "link:log");
  ASSERT_TRUE(store_->CreateAlertInstance(bg_, inst));
  // The error is left unset. It then has no key in the JSON, while the database column reads as
  // empty text.
  NotificationLog sent{"", inst.ID, a.ID, "sent", {}, ""};
  ASSERT_TRUE(store_->InsertNotificationLog(bg_, sent));
  EXPECT_FALSE(sent.ID.empty());
  nlohmann::ordered_json j = sent;
  EXPECT_FALSE(j.contains("error_message"));
  EXPECT_EQ(One("SELECT error_message FROM notification_log WHERE id = $1::uuid", Args(sent.ID)), "");

  ASSERT_TRUE(store_->UnlinkRuleNotification(bg_, r.ID, c.ID));
  // Only the link to c is gone; a and the disabled b remain.
  EXPECT_EQ(store_->ListRuleNotificationLinks(bg_, r.ID)->size(), 2u);
  ASSERT_TRUE(store_->DeleteNotificationChannel(bg_, a.ID));
  // The single log entry belonged to channel a, so deleting a channel also deletes its delivery
  // history.
  EXPECT_EQ(One("SELECT count(*)::text FROM notification_log WHERE alert_instance_id = $1::uuid", Args(inst.ID)), "0");
  ASSERT_TRUE(store_->UnlinkAllRuleNotifications(bg_, r.ID));
  EXPECT_TRUE(store_->ListRuleNotificationLinks(bg_, r.ID)->empty());
}

}  // namespace
}  // namespace lantix::store::postgres
