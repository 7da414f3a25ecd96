// The poller on virtual time against a real PostgreSQL: schedules, back-off, boosts,
// discover requests, fallback, failover and automatic disabling. SNMP answers come from
// fake agents the test sets per host; the sessions are built with the real settings, so
// the client's refusals are the real ones.
#include "internal/snmppoller/poller.h"

#include <gtest/gtest.h>

#include "internal/metrics/metrics.h"
#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;
using testing::FakeAgent;
using testing::PollerFixture;

TEST(DisplayName, Modes) {
  struct Case {
    const char *host, *dns, *rid, *mode, *sys, *want;
  } cases[] = {
      {"r1", "r1.example", "10.0.0.1", "hostname_ip", "", "r1 (10.0.0.1)"},
      {"", "r1.example", "10.0.0.1", "hostname_ip", "", "r1.example (10.0.0.1)"},
      {"", "", "10.0.0.1", "hostname_ip", "", "10.0.0.1"},
      {"r1", "r1.example", "10.0.0.1", "router_id", "", "10.0.0.1"},
      {"r1", "r1.example", "10.0.0.1", "dns", "", "r1.example"},
      {"r1", "", "10.0.0.1", "dns", "", "r1"},
      {"", "", "10.0.0.1", "hostname", "", "10.0.0.1"},
      {"", "", "10.0.0.1", "", "", "10.0.0.1"},
      {"", "", "198.18.0.7", "router_id", "0000.0000.0007", "0000.0000.0007"},
      {"r7", "", "198.19.1.1", "hostname_ip", "0000.0000.0007", "r7 (0000.0000.0007)"},
      {"", "", "198.18.0.7", "hostname", "", "198.18.0.7"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveDisplayName(c.host, c.dns, c.rid, c.mode, c.sys), c.want) << c.mode << " " << c.rid;
}

TEST(SNMPTargetChanged, WhatRestartsALoop) {
  store::SNMPTarget base{.ID = "t", .DeviceID = "d", .Hostname = "10.0.0.1", .Port = 161, .Version = "v3",
                         .V3Config = store::SNMPV3{.User = "u", .AuthProto = "SHA", .AuthPass = "a",
                                                   .PrivProto = "AES", .PrivPass = "p", .ContextName = "c"},
                         .EffectiveIntervalSeconds = 300, .ConsecutiveFailures = 2, .RouterID = "1.1.1.1"};
  struct Case {
    const char* name;
    std::function<void(store::SNMPTarget&)> edit;
    bool restart;
  } cases[] = {
      {"interval", [](auto& t) { t.EffectiveIntervalSeconds = 60; }, false},
      {"failures", [](auto& t) { t.ConsecutiveFailures = 9; }, false},
      {"router id", [](auto& t) { t.RouterID = "2.2.2.2"; }, false},
      {"context name", [](auto& t) { t.V3Config->ContextName = "other"; }, false},
      {"last error", [](auto& t) { t.LastError = "x"; }, false},
      {"host", [](auto& t) { t.Hostname = "10.0.0.2"; }, true},
      {"port", [](auto& t) { t.Port = 1161; }, true},
      {"version", [](auto& t) { t.Version = "v2c"; }, true},
      {"community", [](auto& t) { t.Community = "x"; }, true},
      {"profile", [](auto& t) { t.CredentialProfileID = "p"; }, true},
      {"device", [](auto& t) { t.DeviceID = "e"; }, true},
      {"membership", [](auto& t) { t.HasAreaMembership = true; }, true},
      {"v3 removed", [](auto& t) { t.V3Config.reset(); }, true},
      {"v3 user", [](auto& t) { t.V3Config->User = "v"; }, true},
      {"v3 auth proto", [](auto& t) { t.V3Config->AuthProto = "SHA256"; }, true},
      {"v3 auth pass", [](auto& t) { t.V3Config->AuthPass = "b"; }, true},
      {"v3 priv proto", [](auto& t) { t.V3Config->PrivProto = "DES"; }, true},
      {"v3 priv pass", [](auto& t) { t.V3Config->PrivPass = "q"; }, true},
  };
  for (const auto& c : cases) {
    store::SNMPTarget listed = base;
    c.edit(listed);
    EXPECT_EQ(snmpTargetChanged(base, listed), c.restart) << c.name;
  }
}

TEST(Backoff, DoublesToTheHourCap) {
  const Time t0 = Time{} + 1000h;
  struct Case {
    int failures;
    std::chrono::minutes since;
    bool skip;
  } cases[] = {{0, 0min, false}, {1, 9min, true},  {1, 10min, false}, {3, 39min, true},
               {3, 40min, false}, {4, 59min, true}, {4, 60min, false}, {9, 59min, true}, {9, 60min, false}};
  for (const auto& c : cases)
    EXPECT_EQ(backoffSkips(c.failures, t0, 5min, t0 + c.since, nullptr), c.skip) << c.failures << " " << c.since.count();
  EXPECT_FALSE(backoffSkips(5, std::nullopt, 5min, t0, nullptr)) << "nothing is held back before the first poll";
}

class PollerTest : public PollerFixture {
 protected:
  // Polls of the target as offsets from `from`, in seconds.
  std::vector<int64_t> Offsets(const std::string& id, Time from) {
    std::vector<int64_t> out;
    const auto all = poller_->PollTimes();
    auto it = all.find(id);
    if (it == all.end()) return out;
    for (Time t : it->second) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - from).count());
    return out;
  }
};

// The first polls of the loops started in one synchronisation spread over one interval;
// the batch is the number of loops started, also when others stop at the same time.
TEST_F(PollerTest, FirstPollsAreStaggeredOverOneInterval) {
  MakeNetwork();
  std::vector<store::SNMPTarget> first, second;
  for (int i = 0; i < 10; ++i) first.push_back(MakeTarget("198.18.10." + std::to_string(i + 1)));
  for (auto& t : first) agents_.Set(t.Hostname, {});
  poller_ = NewPoller();
  const Time t0 = clock_->Now();
  poller_->syncTargets(bg_);
  clock_->Advance(300s);
  for (int i = 0; i < 10; ++i) {
    auto got = Offsets(first[i].ID, t0);
    ASSERT_FALSE(got.empty()) << i;
    EXPECT_EQ(got.front(), 30 * i) << "loop " << i;
  }
  // Five stop and ten start in one synchronisation: the ten still spread over 300 s.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(store_->Exec(bg_, "UPDATE snmp_target SET enabled = false WHERE id = $1::uuid", Args(first[i].ID)));
  for (int i = 0; i < 10; ++i) second.push_back(MakeTarget("198.18.11." + std::to_string(i + 1)));
  for (auto& t : second) agents_.Set(t.Hostname, {});
  const Time t1 = clock_->Now();
  poller_->syncTargets(bg_);
  EXPECT_EQ(poller_->RunningLoops(), 15u);
  clock_->Advance(300s);
  for (int i = 0; i < 10; ++i) {
    auto got = Offsets(second[i].ID, t1);
    ASSERT_FALSE(got.empty()) << i;
    EXPECT_EQ(got.front(), 30 * i) << "loop " << i;
  }
}

TEST_F(PollerTest, BackoffAfterFailures) {
  MakeNetwork("snmp_auto_disable_threshold = 100");
  auto t = MakeTarget("198.18.12.1");
  agents_.Set(t.Hostname, {.down = true});
  poller_ = NewPoller();
  const Time t0 = clock_->Now();
  poller_->syncTargets(bg_);
  clock_->Advance(200min);
  // Fails at 0 (1), 10 (2), 30 (3); after 3 failures 40 minutes, from 4 on the 1-hour cap.
  std::vector<int64_t> want{0, 600, 1800, 4200, 7800, 11400};
  EXPECT_EQ(Offsets(t.ID, t0), want);
  EXPECT_EQ(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", t.ID), "6");
  EXPECT_EQ(Col("SELECT last_error FROM snmp_target WHERE id = $1::uuid", t.ID),
            "no SNMP data returned (timeout or empty response)");
  // Each poll of the silent device ended at its first unanswered request.
  EXPECT_EQ(agents_.Requests(t.Hostname), 6);
}

TEST_F(PollerTest, BoostsPollEveryTenSeconds) {
  MakeNetwork();
  auto t = MakeTarget("198.18.13.1");
  agents_.Set(t.Hostname, {});
  poller_ = NewPoller();
  poller_->syncTargets(bg_);
  clock_->Advance(1s);
  const std::string boost = nlohmann::json{{"device_ids", {t.DeviceID}}, {"ttl_sec", 0}}.dump();

  // ttl 0 lasts 60 s: a poll at once and one every 10 s, then the normal period again.
  const Time b0 = clock_->Now();
  poller_->handleBoostEvent("lantix.traffic.boost", boost);
  clock_->Advance(59s);
  EXPECT_TRUE(poller_->isDeviceBoosted(t.DeviceID));
  clock_->Advance(2s);
  EXPECT_FALSE(poller_->isDeviceBoosted(t.DeviceID));
  clock_->Advance(299s);  // the first tick after the boost reverts; nothing until U later
  std::vector<int64_t> want{0, 10, 20, 30, 40, 50, 60, 360};
  auto got = Offsets(t.ID, b0);
  got.erase(got.begin(), got.end() - static_cast<long>(std::min<size_t>(got.size(), want.size())));
  EXPECT_EQ(got, want);

  // A repeat resets the expiry to its own time to live and polls at once again.
  poller_->handleBoostEvent("lantix.traffic.boost", boost);
  clock_->Advance(30s);
  const size_t before = Polls(t.ID);
  poller_->handleBoostEvent("lantix.traffic.boost", boost);
  EXPECT_EQ(Polls(t.ID), before + 1);
  clock_->Advance(55s);
  EXPECT_TRUE(poller_->isDeviceBoosted(t.DeviceID)) << "85 s after the first request";
  clock_->Advance(6s);
  EXPECT_FALSE(poller_->isDeviceBoosted(t.DeviceID));

  // "unboost" ends it at once; the next tick goes back to the normal period.
  clock_->Advance(10min);
  poller_->handleBoostEvent("lantix.traffic.boost", boost);
  clock_->Advance(15s);
  poller_->handleBoostEvent("lantix.traffic.boost",
                            nlohmann::json{{"device_ids", {t.DeviceID}}, {"action", "unboost"}}.dump());
  EXPECT_FALSE(poller_->isDeviceBoosted(t.DeviceID));
  clock_->Advance(6s);  // the tick at +20 s reverts
  const size_t after = Polls(t.ID);
  clock_->Advance(60s);
  EXPECT_EQ(Polls(t.ID), after) << "no more 10 s polls";
  EXPECT_FALSE(logw_->Matching({"traffic boost expired, reverting to normal interval"}).empty());
  poller_->handleBoostEvent("lantix.traffic.boost", "{not json");
  EXPECT_FALSE(logw_->Matching({"failed to decode traffic boost event"}).empty());
}

TEST_F(PollerTest, DiscoverRequestsAndTheDebouncedSweep) {
  MakeNetwork();
  std::vector<std::string> devices;
  std::vector<store::SNMPTarget> targets;
  for (int i = 0; i < 7; ++i) {
    targets.push_back(MakeTarget("198.18.14." + std::to_string(i + 1)));
    agents_.Set(targets.back().Hostname, {});
    devices.push_back(targets.back().DeviceID);
  }
  for (int i = 0; i < 3; ++i) devices.push_back(fmt::format("00000000-0000-0000-0000-00000000aa0{}", i));
  poller_ = NewPoller();
  poller_->syncTargets(bg_);
  clock_->Advance(301s);
  const size_t before = Polls(targets[0].ID);
  poller_->handleDiscoverEvent("lantix.snmp.discover_now", nlohmann::json{{"device_ids", devices}}.dump());
  EXPECT_EQ(Polls(targets[0].ID), before + 1);
  auto signalled = logw_->Matching({"on-demand SNMP discovery requested by engine", "\"targets\":7"});
  EXPECT_EQ(signalled.size(), 1u) << logw_->All();
  EXPECT_EQ(logw_->Matching({"discover_now devices without an SNMP target", "\"unresolved\":3"}).size(), 1u);

  // A second request 200 s later moves the sweep to 300 s after it.
  clock_->Advance(200s);
  poller_->handleDiscoverEvent("lantix.snmp.discover_now", "{}");
  clock_->Advance(299s);
  EXPECT_TRUE(logw_->Matching({"post-discovery interface sweep"}).empty());
  clock_->Advance(2s);
  EXPECT_EQ(logw_->Matching({"post-discovery interface sweep", "\"targets\":7"}).size(), 1u) << logw_->All();
}

TEST_F(PollerTest, APausedNetworkPollsOnlyOnABoost) {
  MakeNetwork("poller_paused = true");
  auto t = MakeTarget("198.18.15.1");
  agents_.Set(t.Hostname, {});
  poller_ = NewPoller();
  poller_->syncTargets(bg_);
  clock_->Advance(30min);
  poller_->handleDiscoverEvent("lantix.snmp.discover_now", nlohmann::json{{"device_ids", {t.DeviceID}}}.dump());
  EXPECT_EQ(Polls(t.ID), 0u) << "no first poll, no ticks, no discovery while paused";
  poller_->handleBoostEvent("lantix.traffic.boost", nlohmann::json{{"device_ids", {t.DeviceID}}}.dump());
  EXPECT_EQ(Polls(t.ID), 1u) << "a boost polls once at once";
  EXPECT_EQ(Col("SELECT (last_poll_at IS NOT NULL)::text FROM snmp_target WHERE id = $1::uuid", t.ID), "true");
}

TEST_F(PollerTest, ChangedSettingsApplyAtTheNextTick) {
  MakeNetwork("discovery_interval_hours = 0");
  auto t = MakeTarget("198.18.16.1");
  agents_.Set(t.Hostname, {});
  poller_ = NewPoller();
  const Time t0 = clock_->Now();
  poller_->syncTargets(bg_);
  clock_->Advance(1s);
  SetNetwork("counters_interval_minutes = 1");
  poller_->syncTargets(bg_);
  EXPECT_EQ(Col("SELECT effective_interval_seconds::text FROM snmp_target WHERE id = $1::uuid", t.ID), "60");
  clock_->Advance(8min);
  // The tick at 5 min notices the change and polls; from then on every minute.
  std::vector<int64_t> want{0, 300, 360, 420, 480};
  auto got = Offsets(t.ID, t0);
  std::erase_if(got, [](int64_t s) { return s % 60 != 0; });
  EXPECT_EQ(got, want);
  // A stored discovery interval of 0 hours reads as 1 hour: no busy loop, logged once.
  clock_->Advance(3h);
  EXPECT_LE(Polls(t.ID), 200u);
  EXPECT_EQ(logw_->Matching({"stored discovery interval below 1 hour, using 1 hour"}).size(), 1u);
}

TEST_F(PollerTest, ReconcilesEditsAndCountsActiveTargets) {
  MakeNetwork();
  auto a = MakeTarget("198.18.17.1"), b = MakeTarget("198.18.17.2");
  store::SNMPCredentialProfile prof{.Name = Unique("prof"), .Version = "v2c", .Community = "secret1"};
  ASSERT_TRUE(store_->CreateSNMPCredentialProfile(bg_, prof));
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE snmp_target SET credential_profile_id = $2::uuid WHERE id = $1::uuid",
                           Args(b.ID, prof.ID)));
  metrics::Registry reg;
  auto pm = snmp::NewPollerMetrics(reg);
  ASSERT_TRUE(pm);
  Options o;
  o.clock = clock_;
  o.executor = NewInlineExecutor();
  o.sessions = agents_.Factory();
  poller_ = std::make_unique<Poller>(*store_, bus_, pm->get(), PollerConfig{}, log_, std::move(o));
  poller_->syncTargets(bg_);
  EXPECT_EQ((*pm)->TargetsActive->Value(), 2);
  auto started = [&] { return logw_->Matching({"started polling target"}).size(); };
  EXPECT_EQ(started(), 2u);
  EXPECT_EQ(poller_->RunningTarget(b.ID)->Community, "secret1") << "the profile's credentials";

  // Interval and failure count: the loops stay.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE snmp_target SET effective_interval_seconds = 77, consecutive_failures = 2 "
                                "WHERE id = $1::uuid", Args(a.ID)));
  poller_->syncTargets(bg_);
  EXPECT_EQ(started(), 2u);
  // A new host restarts a's loop; the profile's new secret restarts b's.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE snmp_target SET hostname = '198.18.17.9' WHERE id = $1::uuid", Args(a.ID)));
  prof.Community = "secret2";
  ASSERT_TRUE(store_->UpdateSNMPCredentialProfile(bg_, prof));
  poller_->syncTargets(bg_);
  EXPECT_EQ(started(), 4u);
  EXPECT_EQ(logw_->Matching({"config changed, restarting poll loop"}).size(), 2u);
  EXPECT_EQ(poller_->RunningTarget(b.ID)->Community, "secret2");
  // Disabled: stopped.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE snmp_target SET enabled = false WHERE id = $1::uuid", Args(a.ID)));
  poller_->syncTargets(bg_);
  EXPECT_EQ(poller_->RunningLoops(), 1u);
  EXPECT_EQ((*pm)->TargetsActive->Value(), 1);
  EXPECT_EQ(logw_->Matching({"stopped polling target"}).size(), 1u);
}

// A failed poll is rescued by the network's fallback profile without touching the
// stored credentials; a fallback equal to the target's own profile is not tried.
TEST_F(PollerTest, FallbackProfile) {
  // The layer-2 run sends requests of its own; this test counts the poll's.
  MakeNetwork("l2_enrichment_enabled = false");
  store::SNMPCredentialProfile rescue{.Name = Unique("rescue"), .Version = "v2c", .Community = "rescue"};
  ASSERT_TRUE(store_->CreateSNMPCredentialProfile(bg_, rescue));
  SetNetwork("snmp_fallback_credential_profile_id = '" + rescue.ID + "'");
  auto wrong = MakeTarget("198.18.18.1", "wrong");
  agents_.Set(wrong.Hostname, {.accept = "rescue"});
  auto own = MakeTarget("198.18.18.2", "x");
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE snmp_target SET credential_profile_id = $2::uuid WHERE id = $1::uuid",
                           Args(own.ID, rescue.ID)));
  agents_.Set(own.Hostname, {.accept = "public"});
  poller_ = NewPoller();
  poller_->syncTargets(bg_);
  clock_->Advance(200s);  // both first polls (0 and 150 s)
  EXPECT_EQ(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", wrong.ID), "0");
  EXPECT_EQ(Col("SELECT (last_success_at IS NOT NULL)::text FROM snmp_target WHERE id = $1::uuid", wrong.ID), "true");
  EXPECT_EQ(logw_->Matching({"fallback credentials succeeded", wrong.Hostname}).size(), 1u) << logw_->All();
  EXPECT_EQ(store_->GetSNMPTarget(bg_, wrong.ID)->Community, "wrong") << "stored credentials unchanged";
  // A failed attempt ends at its unanswered first request: the target whose profile is
  // the fallback made one attempt; the rescued one failed once, then answered that
  // request and one read per pass (the stand-in's way).
  EXPECT_EQ(agents_.Requests(own.Hostname), 1) << "its own profile is not tried again";
  EXPECT_GE(agents_.Requests(wrong.Hostname), 3);
  EXPECT_TRUE(logw_->Matching({"retrying with fallback profile", own.Hostname}).empty());
  EXPECT_EQ(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", own.ID), "1");
}

// Refused before any packet: each fails the poll with the client's error as last_error
// and counts towards automatic disabling.
TEST_F(PollerTest, UnusableSettingsFailWithoutAPacket) {
  MakeNetwork();
  struct Case {
    const char* host;
    std::string version;
    std::optional<store::SNMPV3> v3;
    std::string error;
  } cases[] = {
      {"198.18.19.1", "v1", std::nullopt, "unsupported SNMP version: v1"},
      {"198.18.19.2", "v3", store::SNMPV3{.User = "u", .AuthProto = "SHA-999", .AuthPass = "authpass1"},
       "unknown SNMPv3 authentication protocol \"SHA-999\""},
      {"198.18.19.3", "v3",
       store::SNMPV3{.User = "u", .AuthProto = "SHA", .AuthPass = "authpass1", .PrivProto = "ROT13", .PrivPass = "privpass1"},
       "unknown SNMPv3 privacy protocol \"ROT13\""},
  };
  std::vector<store::SNMPTarget> ts;
  for (const auto& c : cases) {
    auto t = MakeTarget(c.host);
    t.Version = c.version;
    t.V3Config = c.v3;
    ASSERT_TRUE(store_->UpdateSNMPTarget(bg_, t));
    agents_.Set(c.host, {.accept = "u"});
    ts.push_back(t);
  }
  poller_ = NewPoller();
  poller_->syncTargets(bg_);
  clock_->Advance(250s);  // the three first polls (0, 100, 200 s)
  for (size_t i = 0; i < ts.size(); ++i) {
    EXPECT_EQ(Col("SELECT last_error FROM snmp_target WHERE id = $1::uuid", ts[i].ID), cases[i].error);
    EXPECT_EQ(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", ts[i].ID), "1");
    EXPECT_EQ(agents_.Requests(cases[i].host), 0) << "no packet";
  }
}

TEST_F(PollerTest, AutoDisableAfterTheThresholdWithMaintenanceDeferral) {
  MakeNetwork("snmp_auto_disable_threshold = 2");
  auto t = MakeTarget("198.18.20.1");
  agents_.Set(t.Hostname, {.down = true});
  const Time t0 = clock_->Now();
  // A window on the area's routing domain until 20 minutes in.
  store::MaintenanceWindow w{.Name = Unique("mw"), .ScopeType = "routing_domain", .ScopeID = domain_,
                             .StartTime = t0 - 1h, .EndTime = t0 + 20min};
  ASSERT_TRUE(store_->CreateMaintenanceWindow(bg_, w));
  poller_ = NewPoller();
  poller_->syncTargets(bg_);
  clock_->Advance(11min);  // failures at 0 and 10 min: the second is deferred
  EXPECT_EQ(Col("SELECT enabled::text FROM snmp_target WHERE id = $1::uuid", t.ID), "true");
  EXPECT_EQ(logw_->Matching({"auto-disable deferred: device is in a maintenance window"}).size(), 1u);
  clock_->Advance(20min);  // the third, at 30 min, is after the window
  EXPECT_EQ(Col("SELECT enabled::text FROM snmp_target WHERE id = $1::uuid", t.ID), "false");
  auto inst = store_->GetFiringAlertByEntityKey(bg_, std::string(store::kSNMPTargetDisabledRuleID), "snmp_target:" + t.ID);
  ASSERT_TRUE(inst) << inst.error().message();
  EXPECT_NE(inst->Summary.find("SNMP target auto-disabled: "), std::string::npos);
  EXPECT_NE(inst->Summary.find("(198.18.20.1) — 3 consecutive failures"), std::string::npos) << inst->Summary;
  auto fired = bus_.On("lantix.alerts");
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0]["type"], "alert.fired");
  EXPECT_EQ(fired[0]["alert_id"], inst->ID);
  EXPECT_EQ(fired[0]["rule_id"], store::kSNMPTargetDisabledRuleID);

  // Dropped at the next synchronisation; re-enabled, the count is reset and the alert resolved.
  poller_->syncTargets(bg_);
  EXPECT_EQ(poller_->RunningLoops(), 0u);
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE snmp_target SET enabled = true WHERE id = $1::uuid", Args(t.ID)));
  poller_->syncTargets(bg_);
  EXPECT_EQ(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", t.ID), "0");
  EXPECT_FALSE(store_->GetFiringAlertByEntityKey(bg_, std::string(store::kSNMPTargetDisabledRuleID), "snmp_target:" + t.ID));
  auto all = bus_.On("lantix.alerts");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["type"], "alert.resolved");
  EXPECT_EQ(all[1]["status"], "resolved");
  (void)store_->DeleteMaintenanceWindow(bg_, w.ID);
}

// Enabled again before a synchronisation has stopped the loop that disabled it: the
// next synchronisation still resets the count and resolves the alert.
TEST_F(PollerTest, ReenabledBeforeItsLoopStoppedIsResetToo) {
  MakeNetwork("snmp_auto_disable_threshold = 2");
  auto t = MakeTarget("198.18.22.1");
  agents_.Set(t.Hostname, {.down = true});
  poller_ = NewPoller();
  poller_->syncTargets(bg_);
  clock_->Advance(11min);  // failures at 0 and 10 min: disabled
  ASSERT_EQ(Col("SELECT enabled::text FROM snmp_target WHERE id = $1::uuid", t.ID), "false");
  ASSERT_TRUE(store_->GetFiringAlertByEntityKey(bg_, std::string(store::kSNMPTargetDisabledRuleID), "snmp_target:" + t.ID));
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE snmp_target SET enabled = true WHERE id = $1::uuid", Args(t.ID)));
  agents_.Set(t.Hostname, {});
  poller_->syncTargets(bg_);
  EXPECT_EQ(poller_->RunningLoops(), 1u);
  EXPECT_EQ(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", t.ID), "0");
  EXPECT_FALSE(store_->GetFiringAlertByEntityKey(bg_, std::string(store::kSNMPTargetDisabledRuleID), "snmp_target:" + t.ID));
  auto all = bus_.On("lantix.alerts");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["type"], "alert.resolved");
  // The new loop polls and keeps the target enabled.
  clock_->Advance(6min);
  EXPECT_EQ(Col("SELECT enabled::text FROM snmp_target WHERE id = $1::uuid", t.ID), "true");
  EXPECT_EQ(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", t.ID), "0");
}

// With no network threshold the default of 10 applies.
TEST_F(PollerTest, DefaultThresholdIsTen) {
  MakeNetwork("snmp_auto_disable_threshold = 0");
  auto t = MakeTarget("198.18.21.1");
  agents_.Set(t.Hostname, {.down = true});
  poller_ = NewPoller();
  poller_->syncTargets(bg_);
  clock_->Advance(8h);  // 0, 10, 30, 70 min, then hourly: the 10th failure is at 7h10
  EXPECT_EQ(Col("SELECT enabled::text FROM snmp_target WHERE id = $1::uuid", t.ID), "false");
  EXPECT_EQ(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", t.ID), "10");
}

// After a failed poll the store's ranking prefers the device's other address: the next
// poll goes there, the stored host follows and the next synchronisation keeps the loop.
TEST_F(PollerTest, FailoverToTheNextManagementAddress) {
  MakeNetwork();
  auto t = MakeTarget("198.18.22.1");
  agents_.Set("198.18.22.1", {.down = true});
  agents_.Set("198.18.22.2", {});
  // Equal candidates, .1 the older: it ranks first until it has failed once.
  for (const char* a : {"198.18.22.1", "198.18.22.2"}) {
    std::vector<store::DeviceAddress> addrs{
        {.DeviceID = t.DeviceID, .Address = a, .AddrType = "loopback", .Source = "manual", .Priority = 10}};
    auto up = store_->UpsertDeviceAddressesBatch(bg_, addrs);
    ASSERT_TRUE(up) << up.error().message();
  }
  ASSERT_TRUE(store_->SelectManagementIPForDevices(bg_, {t.DeviceID}));
  poller_ = NewPoller();
  poller_->syncTargets(bg_);
  clock_->Advance(1s);
  EXPECT_EQ(poller_->RunningTarget(t.ID)->Hostname, "198.18.22.2") << logw_->All();
  EXPECT_EQ(store_->GetSNMPTarget(bg_, t.ID)->Hostname, "198.18.22.2");
  poller_->syncTargets(bg_);
  EXPECT_EQ(logw_->Matching({"started polling target"}).size(), 1u) << "the loop is kept";
  clock_->Advance(10min);
  EXPECT_GE(agents_.Requests("198.18.22.2"), 1);
  EXPECT_EQ(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", t.ID), "0");
}

}  // namespace
}  // namespace lantix::snmppoller
