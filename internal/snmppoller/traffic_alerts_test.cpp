/*
 * Drives the traffic rules through a real store with hand-made samples, a clock the test advances
 * and a bus whose messages can be read back. Rules are created first and then loaded with
 * refreshTrafficRules; after that each Sample call is one polling pass, and the tests count firing
 * rows and published events. Both scenarios depend on the order of their samples, since streaks
 * and cooldowns carry over from one call to the next.
 */
#include "internal/snmppoller/traffic_alerts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;

TEST(TrafficAlertHelpers, NumbersAndEntityKeys) {
  EXPECT_EQ(toFloat64(nlohmann::json(80)), 80.0);
  EXPECT_EQ(toFloat64(nlohmann::json(2.9)), 2.9);
  EXPECT_EQ(toFloat64(nlohmann::json("95.5")), 95.5);
  EXPECT_FALSE(toFloat64(nlohmann::json("high")));
  EXPECT_FALSE(toFloat64(nlohmann::json(true)));
  EXPECT_FALSE(toFloat64(nlohmann::json()));
  bus::InterfaceTraffic named{.IfIndex = 7, .IfName = "Gi0/7"}, unnamed{.IfIndex = 7}, other{.IfIndex = 8};
  EXPECT_EQ(trafficEntityKey("interface", "10.0.0.1", named), "interface:10.0.0.1:Gi0/7");
  EXPECT_EQ(trafficEntityKey("interface", "10.0.0.1", unnamed), "interface:10.0.0.1:ifindex-7");
  // Two unnamed interfaces of one device must not share a key.
  EXPECT_NE(trafficEntityKey("interface_errors", "10.0.0.1", unnamed),
            trafficEntityKey("interface_errors", "10.0.0.1", other));
}

class TrafficAlertsTest : public testing::PollerFixture {
 protected:
  void SetUp() override {
    PollerFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this one has
    // to stop by itself.
    if (HasFatalFailure() || IsSkipped()) return;
    // Rules of other tests in the shared database stay out of the way.
    ASSERT_TRUE(store_->Exec(bg_, "UPDATE alert_rule SET enabled = false WHERE event_type LIKE 'traffic.%' "
                                  "OR event_type LIKE 'interface.%'"));
    MakeNetwork();
    ts_.target = MakeTarget("198.18.20.1");
    ts_.target.RouterID = Col("SELECT host(router_id) FROM device WHERE id = $1::uuid", ts_.target.DeviceID);
    // The hooks capture the fixture, so flipping maintenance_ takes effect on the next sample. The
    // area returned is the one Rule uses as its scope.
    alerts_ = std::make_unique<TrafficAlerts>(
        *store_, bus_, log_, clock_,
        TrafficAlerts::Hooks{.inMaintenance = [this](const Context&, const std::string&) { return maintenance_; },
                             .deviceAreas = [this](const std::string&) { return std::vector<std::string>{area_}; },
                             .displayNameMode = {}});
  }
  void TearDown() override {
    // Needs the store, so it runs before the base TearDown.
    for (const auto& id : rules_) (void)store_->Exec(bg_, "DELETE FROM alert_rule WHERE id = $1::uuid", Args(id));
    PollerFixture::TearDown();
  }
  std::string Rule(const std::string& type, const std::string& condition, int64_t cooldown = 0,
                   const std::string& severity = "warning") {
    // The default cooldown of 0 lets an alert fire again straight after it resolves. IDs are kept
    // in creation order, which lets a test address a rule by its index.
    store::AlertRule r{.Name = Unique("rule"), .Severity = severity, .EventType = type,
                       .Condition = JSONValue(nlohmann::json::parse(condition)), .ScopeType = "area",
                       .ScopeID = area_, .Enabled = true, .CooldownSecs = cooldown};
    EXPECT_TRUE(store_->CreateAlertRule(bg_, r));
    rules_.push_back(r.ID);
    return r.ID;
  }
  // One sample of every listed interface at `util` percent and `err` errors/s.
  void Sample(double util, double err = 0, int speed = 1000) {
    ts_.lastTraffic.clear();
    // Only this sample carries err, so an error rule opens one instance where a utilization rule
    // opens three.
    ts_.lastTraffic.push_back(
        {.IfIndex = 1, .IfName = "Gi0/1", .InErrorRate = err, .UtilizationPct = util, .SpeedMbps = speed});
    ts_.lastTraffic.push_back({.IfIndex = 2, .UtilizationPct = util, .SpeedMbps = speed});
    ts_.lastTraffic.push_back({.IfIndex = 3, .UtilizationPct = util, .SpeedMbps = speed});
    alerts_->checkTrafficAlerts(bg_, ts_);
  }
  int Firing(const std::string& rule) {
    return std::stoi(Col("SELECT count(*)::text FROM alert_instance WHERE rule_id = $1::uuid AND status = 'firing'",
                         rule));
  }
  int Events(const std::string& type) {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& e : bus_.On("lantix.alerts")) n += e.value("type", "") == type;
    return n;
  }

  targetState ts_;
  std::unique_ptr<TrafficAlerts> alerts_;
  bool maintenance_ = false;
  std::vector<std::string> rules_;
};

// Sample by sample the streaks run 1, 2, 3 for the 80 rule and 0, 1, 2 for the 95 rule, so both
// first fire on the third call.
TEST_F(TrafficAlertsTest, FiresOnTheThirdSampleAndResolvesAtTheFirstBelow) {
  const std::string warn = Rule("traffic.high_utilization", R"({"threshold": 80})");
  const std::string crit = Rule("traffic.high_utilization", R"({"threshold": 95, "sustained_samples": 2.9})");
  alerts_->refreshTrafficRules(bg_);
  ASSERT_EQ(alerts_->RuleCount(), 2u);

  // Exactly at the lower threshold, which already counts as a breach.
  Sample(80);
  Sample(96);
  EXPECT_EQ(Firing(warn), 0) << "two samples are not three";
  EXPECT_EQ(Firing(crit), 0);
  Sample(96);
  // Three interfaces, two without a name: each its own instance.
  EXPECT_EQ(Firing(warn), 3);
  EXPECT_EQ(Firing(crit), 3) << "2.9 samples reads as 2";
  // Two rules times three interfaces.
  EXPECT_EQ(Events("alert.fired"), 6);
  EXPECT_EQ(Col("SELECT summary FROM alert_instance WHERE rule_id = $1::uuid AND entity_key LIKE '%:Gi0/1'", warn),
            Col("SELECT name FROM alert_rule WHERE id = $1::uuid", warn) + " on " + ts_.target.DeviceHostname +
                " Gi0/1 (96.0%)")
      << "summary";
  Sample(97);
  EXPECT_EQ(Firing(warn), 3) << "no second instance while one is open";
  // A single sample below both thresholds closes all six instances.
  Sample(50);
  EXPECT_EQ(Firing(warn), 0);
  EXPECT_EQ(Firing(crit), 0);
  EXPECT_EQ(Events("alert.resolved"), 6);
}

TEST_F(TrafficAlertsTest, CooldownMaintenanceSuppressionAndBadThresholds) {
  // One sample is enough here, so each refusal below comes from a hold and not from a short
  // streak.
  const std::string rule = Rule("interface.errors", R"({"threshold": 1, "sustained_samples": 1})", 300);
  (void)Rule("interface.errors", R"({"threshold": 0, "sustained_samples": 1})");
  (void)Rule("interface.errors", R"({"threshold": "high", "sustained_samples": 1})");
  alerts_->refreshTrafficRules(bg_);
  // Must equal the key the checker builds, or the suppression below would match nothing.
  const std::string key = "interface_errors:" + ts_.target.RouterID + ":Gi0/1";

  // 1.6 errors/s reaches the threshold of 1; this firing starts the 300 s cooldown.
  Sample(0, 1.6);
  EXPECT_EQ(Firing(rule), 1);
  EXPECT_EQ(Firing(rules_[1]) + Firing(rules_[2]), 0) << "unusable thresholds never fire";
  Sample(0, 0);
  EXPECT_EQ(Firing(rule), 0);
  clock_->Advance(100s);
  Sample(0, 2);
  EXPECT_EQ(Firing(rule), 0) << "within the cooldown";
  // Now 301 s after the firing, so the cooldown is over and only maintenance can hold the alert
  // back.
  clock_->Advance(201s);
  maintenance_ = true;
  Sample(0, 2);
  EXPECT_EQ(Firing(rule), 0) << "maintenance window";
  maintenance_ = false;
  store::AlertSuppression sup{.RuleID = rule, .EntityKey = key, .Reason = "known noisy"};
  ASSERT_TRUE(store_->CreateAlertSuppression(bg_, sup));
  // Suppressions are read on each check, so no rule refresh is needed after adding or deleting
  // one.
  Sample(0, 2);
  EXPECT_EQ(Firing(rule), 0) << "suppressed";
  ASSERT_TRUE(store_->DeleteAlertSuppression(bg_, rule, key));
  // Fires without advancing the clock, which shows that the held-back attempts did not start a new
  // cooldown.
  Sample(0, 2);
  EXPECT_EQ(Firing(rule), 1);
}

}  // namespace
}  // namespace lantix::snmppoller
