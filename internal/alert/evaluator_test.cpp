// The evaluator against a migrated database and a real nats-server.
#include "internal/alert/evaluator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/alert/alert_test_support.h"
#include "internal/bus/nats/nats.h"

namespace lantix::alert {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;

class EvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    store_ = store::postgres::testing::OpenStore(store::postgres::testing::MigratedDatabase(admin),
                                                 {store::postgres::WithMaxConns(8)}, writer_);
    ASSERT_TRUE(store_);
    // Rules of other tests in this database must not fire here.
    ASSERT_TRUE(store_->Exec(bg_, "UPDATE alert_rule SET enabled = FALSE"));
    user_ = One("INSERT INTO app_user (username, password_hash, role) VALUES ($1, '!', 'admin') RETURNING id::text",
                Args(Unique("eval-user")));
    net_ = One("INSERT INTO network (name) VALUES ($1) RETURNING id::text", Args(Unique("eval-net")));
    std::string as = One("INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65000) RETURNING id::text", Args(net_));
    std::string rd = One("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'default') RETURNING id::text", Args(as));
    std::string pi = One("INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
                         "VALUES ($1::uuid, 'ospfv2', '1', 'ipv4') RETURNING id::text",
                         Args(rd));
    area_ = One("INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, '0.0.0.0') RETURNING id::text", Args(pi));
    collector_rid_ = fmt::format("10.{}.{}.9", getpid() % 200, n_ % 200);
    One("INSERT INTO device (router_id, hostname, is_collector) VALUES ($1::inet, 'col', TRUE) RETURNING id::text",
        Args(collector_rid_));
  }

  void TearDown() override {
    if (!store_) return;
    for (const auto& id : rules_) (void)store_->Exec(bg_, "DELETE FROM alert_rule WHERE id = $1::uuid", Args(id));
    (void)store_->Exec(bg_, "DELETE FROM maintenance_window WHERE name = 'eval-mw'");
    (void)store_->Exec(bg_, "DELETE FROM device WHERE router_id = $1::inet", Args(collector_rid_));
    (void)store_->Exec(bg_, "DELETE FROM network WHERE id = $1::uuid", Args(net_));
    (void)store_->Exec(bg_, "DELETE FROM app_user WHERE id = $1::uuid", Args(user_));
  }

  static std::string Unique(const std::string& p) { return fmt::format("{}-{}-{}", p, getpid(), n_++); }

  std::string One(std::string_view sql, const Args& args) {
    auto rows = store_->QueryRow(bg_, sql, args);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message());
    std::string v;
    if (rows) {
      EXPECT_TRUE(rows->Scan(v));
    }
    return v;
  }

  store::AlertRule Rule(const std::string& event_type, nlohmann::json condition, int64_t cooldown = 300) {
    store::AlertRule r;
    r.Name = Unique("rule");
    r.Severity = "warning";
    r.EventType = event_type;
    r.Condition = std::move(condition);
    r.ScopeType = "network";
    r.ScopeID = net_;
    r.Enabled = true;
    r.CooldownSecs = cooldown;
    r.CreatedBy = user_;
    EXPECT_TRUE(store_->CreateAlertRule(bg_, r));
    rules_.push_back(r.ID);
    return r;
  }

  store::TopologyEvent LinkEvent(const std::string& new_state, const std::string& a = "10.1.0.1",
                                 const std::string& b = "10.1.0.2") {
    store::TopologyEvent e;
    e.EventTime = Now();
    e.AreaID = area_;
    e.EventType = "link_state_changed";
    e.EntityType = "link";
    e.RouterID = a;
    *e.Detail = {{"router_a", a}, {"router_b", b}, {"old_state", new_state == "down" ? "up" : "down"},
                {"new_state", new_state}};
    return e;
  }

  int64_t Count(const store::AlertRule& r, const std::string& status) {
    return std::stoll(One("SELECT count(*)::text FROM alert_instance WHERE rule_id = $1::uuid AND status = $2",
                          Args(r.ID, status)));
  }

  static inline int n_ = 0;
  Context bg_ = Context::Background();
  std::shared_ptr<store::postgres::testing::CaptureWriter> writer_ =
      std::make_shared<store::postgres::testing::CaptureWriter>();
  std::unique_ptr<store::postgres::Store> store_;
  std::string user_, net_, area_, collector_rid_;
  std::vector<std::string> rules_;
};

TEST_F(EvaluatorTest, FiresOnceResolvesOnRecoveryAndHonoursWindows) {
  LANTIX_REQUIRE_NATS(nats_url);
  auto mb = bus::nats::Connect(bg_, nats_url, "");
  ASSERT_TRUE(mb) << mb.error().message();
  std::mutex mu;
  std::vector<nlohmann::json> published;
  auto sub = (*mb)->Subscribe("lantix.alerts", [&](const std::string&, std::string_view d) {
    std::lock_guard l(mu);
    published.push_back(nlohmann::json::parse(d));
  });
  ASSERT_TRUE(sub);

  auto ev = NewEvaluator(*store_, mb->get(), nullptr, store::postgres::testing::CaptureLogger(writer_));
  // No rule loaded: nothing at all happens, recovery included.
  ev->evaluate(bg_, {LinkEvent("down")});
  store::AlertRule down = Rule("link_state_changed", {{"new_state", "down"}});
  store::AlertRule lenient = Rule("link_state_changed", nlohmann::json::object(), 0);
  EXPECT_EQ(Count(down, "firing"), 0);
  ev->reloadRules(bg_);

  ev->evaluate(bg_, {LinkEvent("down")});
  EXPECT_EQ(Count(down, "firing"), 1);
  // The recovery event matches `lenient` too, but a rule without a new_state
  // condition or a recovery event type never fires on a recovery.
  EXPECT_EQ(Count(lenient, "firing"), 1);
  // Within the cooldown: nothing more.
  ev->evaluate(bg_, {LinkEvent("down")});
  EXPECT_EQ(One("SELECT count(*)::text FROM alert_instance WHERE rule_id = $1::uuid", Args(down.ID)), "1");

  // A collector's event is ignored entirely.
  ev->evaluate(bg_, {LinkEvent("down", collector_rid_, "10.1.0.7")});
  EXPECT_EQ(One("SELECT count(*)::text FROM alert_instance WHERE entity_key = $1", Args("link:" + collector_rid_)), "0");

  // Recovery resolves the down alerts of that link and publishes the resolutions.
  ev->evaluate(bg_, {LinkEvent("up")});
  EXPECT_EQ(Count(down, "resolved"), 1);
  // `lenient`'s instance was raised for a down state too, so it is resolved as well,
  // and the recovery itself fires nothing.
  EXPECT_EQ(Count(lenient, "resolved"), 1);
  EXPECT_EQ(Count(lenient, "firing"), 0);
  auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard l(mu);
      int fired = 0, resolved = 0;
      for (const auto& p : published) {
        if (p["type"] == "alert.fired") ++fired;
        if (p["type"] == "alert.resolved") ++resolved;
      }
      if ((fired >= 2 && resolved >= 1) || std::chrono::steady_clock::now() > until) {
        EXPECT_EQ(fired, 2);
        EXPECT_GE(resolved, 1);
        break;
      }
    }
    std::this_thread::sleep_for(50ms);
  }

  // A maintenance window over the network covers the area: nothing fires and no
  // cooldown starts.
  store::AlertRule other = Rule("link_state_changed", {{"new_state", "down"}});
  ev->reloadRules(bg_);
  store::MaintenanceWindow w;
  w.Name = "eval-mw";
  w.ScopeType = "network";
  w.ScopeID = net_;
  w.StartTime = Now() - 1h;
  w.EndTime = Now() + 1h;
  ASSERT_TRUE(store_->CreateMaintenanceWindow(bg_, w));
  ev->evaluate(bg_, {LinkEvent("down", "10.1.0.3", "10.1.0.4")});
  EXPECT_EQ(Count(other, "firing"), 0);
  EXPECT_EQ(writer_->Matching({"alert suppressed by maintenance window", "link:10.1.0.3"}).size(), 3u);
  ASSERT_TRUE(store_->DeleteMaintenanceWindow(bg_, w.ID));
  ev->evaluate(bg_, {LinkEvent("down", "10.1.0.3", "10.1.0.4")});
  EXPECT_EQ(Count(other, "firing"), 1);

  // A suppression silences the rule for that entity after the next reload.
  store::AlertSuppression s{other.ID, "link:10.1.0.5", "", std::nullopt, {}, ""};
  ASSERT_TRUE(store_->CreateAlertSuppression(bg_, s));
  ev->reloadRules(bg_);
  ev->evaluate(bg_, {LinkEvent("down", "10.1.0.5", "10.1.0.6")});
  EXPECT_EQ(One("SELECT count(*)::text FROM alert_instance WHERE rule_id = $1::uuid AND entity_key = 'link:10.1.0.5'",
                Args(other.ID)),
            "0");
  (void)(*sub)->Unsubscribe();
}

TEST_F(EvaluatorTest, CooldownsSurviveARestartThroughRehydration) {
  store::AlertRule r = Rule("link_state_changed", {{"new_state", "down"}}, 600);
  auto first = NewEvaluator(*store_, nullptr, nullptr, store::postgres::testing::CaptureLogger(writer_));
  first->reloadRules(bg_);
  first->evaluate(bg_, {LinkEvent("down", "10.2.0.1")});
  ASSERT_EQ(Count(r, "firing"), 1);
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE alert_instance SET status = 'resolved' WHERE rule_id = $1::uuid", Args(r.ID)));

  auto second = NewEvaluator(*store_, nullptr, nullptr, store::postgres::testing::CaptureLogger(writer_));
  second->reloadRules(bg_);
  second->rehydrateCooldowns(bg_);
  EXPECT_GE(second->cooldown().size(), 1u);
  second->evaluate(bg_, {LinkEvent("down", "10.2.0.1")});
  EXPECT_EQ(Count(r, "firing"), 0) << "fired again inside its cooldown after a restart";
  EXPECT_EQ(writer_->Matching({"rehydrated alert cooldowns from recent instances"}).size(), 1u);
}

// An event storm handed over one event per batch, three times what the queue holds:
// the producer waits for room instead of losing batches, and every entity that
// fired is recorded. Every tenth link comes back up in the same storm and is resolved.
TEST_F(EvaluatorTest, StormIsRecordedWithoutLoss) {
  store::AlertRule down = Rule("link_state_changed", {{"new_state", "down"}});
  auto ev = NewEvaluator(*store_, nullptr, nullptr, store::postgres::testing::CaptureLogger(writer_));
  const size_t links = 3 * kQueueCapacity;
  auto link = [&](size_t i, const std::string& state) {
    return LinkEvent(state, fmt::format("10.{}.{}.1", 100 + i / 250, i % 250),
                     fmt::format("10.{}.{}.2", 100 + i / 250, i % 250));
  };
  std::vector<std::vector<store::TopologyEvent>> batches;
  for (size_t i = 0; i < links; ++i) {
    batches.push_back({link(i, "down")});
    if (i % 10 == 0) batches.push_back({link(i, "up")});
  }
  // The queue is full before the evaluator runs, so the producer must wait.
  for (size_t b = 0; b < kQueueCapacity; ++b) ev->Enqueue(batches[b]);
  ASSERT_EQ(ev->queued(), kQueueCapacity);
  std::jthread producer([&] {
    for (size_t b = kQueueCapacity; b < batches.size(); ++b) ev->Enqueue(batches[b]);
  });
  auto [ctx, cancel] = Context::WithCancel(bg_);
  std::jthread runner([&, ctx = ctx] { ev->Run(ctx); });
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (ev->evaluated() < batches.size() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  producer.join();
  cancel();
  runner.join();
  EXPECT_EQ(ev->evaluated(), batches.size());
  EXPECT_GE(ev->waits(), 1u);
  const int64_t resolved = static_cast<int64_t>(links / 10 + (links % 10 ? 1 : 0));
  EXPECT_EQ(Count(down, "firing") + Count(down, "resolved"), static_cast<int64_t>(links));
  EXPECT_EQ(Count(down, "resolved"), resolved);
  EXPECT_EQ(writer_->Matching({"alert fired", down.Name}).size(), links);
  EXPECT_TRUE(writer_->Matching({"dropping"}).empty());
  EXPECT_TRUE(writer_->Matching({"events not evaluated"}).empty());
}

// Rules and suppressions are cached between drains and read again as soon as one of
// them changes, without waiting for the periodic reload.
TEST_F(EvaluatorTest, RuleCacheFollowsChanges) {
  auto ev = NewEvaluator(*store_, nullptr, nullptr, store::postgres::testing::CaptureLogger(writer_));
  ev->reloadRules(bg_);
  auto reloads = [&] { return writer_->Matching({"reloaded alert rules"}).size(); };
  const size_t at_start = reloads();
  ev->evaluate(bg_, {LinkEvent("down", "10.3.0.1")});
  EXPECT_EQ(reloads(), at_start) << "reloaded with nothing changed";

  // A new rule fires on the next drain.
  store::AlertRule r = Rule("link_state_changed", {{"new_state", "down"}});
  ev->evaluate(bg_, {LinkEvent("down", "10.3.0.2")});
  EXPECT_EQ(Count(r, "firing"), 1);
  EXPECT_EQ(reloads(), at_start + 1);
  ev->evaluate(bg_, {LinkEvent("down", "10.3.0.3")});
  EXPECT_EQ(Count(r, "firing"), 2);
  EXPECT_EQ(reloads(), at_start + 1) << "reloaded with nothing changed";

  // Disabled: silent at once; enabled again: fires again.
  r.Enabled = false;
  ASSERT_TRUE(store_->UpdateAlertRule(bg_, r));
  ev->evaluate(bg_, {LinkEvent("down", "10.3.0.4")});
  EXPECT_EQ(Count(r, "firing"), 2);
  r.Enabled = true;
  ASSERT_TRUE(store_->UpdateAlertRule(bg_, r));

  // A suppression, then its removal.
  store::AlertSuppression s{r.ID, "link:10.3.0.5", "", std::nullopt, {}, ""};
  ASSERT_TRUE(store_->CreateAlertSuppression(bg_, s));
  ev->evaluate(bg_, {LinkEvent("down", "10.3.0.5")});
  EXPECT_EQ(Count(r, "firing"), 2);
  ASSERT_TRUE(store_->DeleteAlertSuppression(bg_, r.ID, "link:10.3.0.5"));
  ev->evaluate(bg_, {LinkEvent("down", "10.3.0.5")});
  EXPECT_EQ(Count(r, "firing"), 3);

  // An edit of the condition: the old one no longer matches.
  r.Condition = nlohmann::json{{"new_state", "init"}};
  ASSERT_TRUE(store_->UpdateAlertRule(bg_, r));
  ev->evaluate(bg_, {LinkEvent("down", "10.3.0.6")});
  EXPECT_EQ(Count(r, "firing"), 3);

  // A deleted rule fires nothing (its instances go with it).
  store::AlertRule gone = Rule("link_state_changed", {{"new_state", "down"}});
  ev->evaluate(bg_, {LinkEvent("down", "10.3.0.7")});
  EXPECT_EQ(Count(gone, "firing"), 1);
  ASSERT_TRUE(store_->DeleteAlertRule(bg_, gone.ID));
  ev->evaluate(bg_, {LinkEvent("down", "10.3.0.8")});
  EXPECT_EQ(One("SELECT count(*)::text FROM alert_instance WHERE entity_key = 'link:10.3.0.8'", Args()), "0");
}

// One drain: a down, an up and a down again of one link with a rule without cooldown
// end as one resolved and one firing instance, as one event at a time would; two
// downs of one link in one drain fire once.
TEST_F(EvaluatorTest, OneDrainKeepsTheOrderOfItsEvents) {
  store::AlertRule r = Rule("link_state_changed", {{"new_state", "down"}}, 0);
  auto ev = NewEvaluator(*store_, nullptr, nullptr, store::postgres::testing::CaptureLogger(writer_));
  ev->evaluate(bg_, {LinkEvent("down", "10.4.0.1"), LinkEvent("down", "10.4.0.1"), LinkEvent("up", "10.4.0.1"),
                     LinkEvent("down", "10.4.0.1"), LinkEvent("down", "10.4.0.2"), LinkEvent("down", "10.4.0.2")});
  EXPECT_EQ(One("SELECT count(*)::text FROM alert_instance WHERE entity_key = 'link:10.4.0.1' AND status = 'resolved'",
                Args()),
            "1");
  EXPECT_EQ(One("SELECT count(*)::text FROM alert_instance WHERE entity_key = 'link:10.4.0.1' AND status = 'firing'",
                Args()),
            "1");
  EXPECT_EQ(One("SELECT count(*)::text FROM alert_instance WHERE entity_key = 'link:10.4.0.2'", Args()), "1");
  EXPECT_EQ(writer_->Matching({"alert fired", r.Name}).size(), 3u);
}

// The maintenance read of a drain answers as the single check does, for windows of
// every scope over an area and a device.
TEST_F(EvaluatorTest, MaintenanceCoverageAgreesWithTheSingleCheck) {
  const std::string pi = One("SELECT protocol_instance_id::text FROM area WHERE id = $1::uuid", Args(area_));
  const std::string rd = One("SELECT routing_domain_id::text FROM protocol_instance WHERE id = $1::uuid", Args(pi));
  const std::string device =
      One("INSERT INTO device (router_id, hostname) VALUES ($1::inet, 'mw-dev') RETURNING id::text",
          Args(fmt::format("10.{}.{}.77", getpid() % 200, n_ % 200)));
  const std::string other = "6f1c8a2e-0000-4000-8000-000000000001";
  const struct {
    std::string scope_type, scope_id;
    bool area, device;
  } cases[] = {
      {"global", "", true, true},          {"network", net_, true, false}, {"routing_domain", rd, true, false},
      {"protocol_instance", pi, true, false}, {"area", area_, true, false}, {"device", device, false, true},
      {"area", other, false, false},      {"device", other, false, false},
  };
  for (const auto& c : cases) {
    store::MaintenanceWindow w;
    w.Name = "eval-mw";
    w.ScopeType = c.scope_type;
    if (!c.scope_id.empty()) w.ScopeID = c.scope_id;
    w.StartTime = Now() - 1h;
    w.EndTime = Now() + 1h;
    ASSERT_TRUE(store_->CreateMaintenanceWindow(bg_, w));
    const Time at = Now();
    auto cov = store_->ListMaintenanceCoverage(bg_, {area_, "not-a-uuid"}, {device}, at);
    ASSERT_TRUE(cov) << cov.error().message();
    EXPECT_EQ(cov->Areas.count(area_) > 0, c.area) << c.scope_type;
    EXPECT_EQ(cov->Devices.count(device) > 0, c.device) << c.scope_type;
    EXPECT_EQ(*store_->IsInMaintenanceWindow(bg_, "area", area_, at), c.area) << c.scope_type;
    EXPECT_EQ(*store_->IsInMaintenanceWindow(bg_, "device", device, at), c.device) << c.scope_type;
    // Outside the window's span nothing is covered.
    auto later = store_->ListMaintenanceCoverage(bg_, {area_}, {device}, at + 2h);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->Areas.empty() && later->Devices.empty()) << c.scope_type;
    ASSERT_TRUE(store_->DeleteMaintenanceWindow(bg_, w.ID));
  }
  (void)store_->Exec(bg_, "DELETE FROM device WHERE id = $1::uuid", Args(device));
}

}  // namespace
}  // namespace lantix::alert
