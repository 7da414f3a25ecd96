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

TEST_F(EvaluatorTest, FullQueueDropsTheNewestBatchWithAWarning) {
  auto ev = NewEvaluator(*store_, nullptr, nullptr, store::postgres::testing::CaptureLogger(writer_));
  for (size_t i = 0; i < kQueueCapacity; ++i) ev->Enqueue({LinkEvent("down")});
  EXPECT_EQ(ev->queued(), kQueueCapacity);
  ev->Enqueue({LinkEvent("down"), LinkEvent("down"), LinkEvent("down")});
  EXPECT_EQ(ev->queued(), kQueueCapacity);
  EXPECT_EQ(ev->dropped(), 1u);
  EXPECT_EQ(writer_->Matching({"alert evaluator queue full, dropping events", "\"events\":3"}).size(), 1u);
}

}  // namespace
}  // namespace lantix::alert
