// The daily partition maintenance and retention run against a real database: monthly
// partitions for this month and the next, expired partitions dropped, and every
// retention setting honoured (its default when unset or not a positive number).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/engine/engine_test_support.h"

namespace lantix::engine {
namespace {

using store::postgres::Args;
using testing::EngineFixture;

std::string Month(Time t, int delta) {
  auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
  auto m = std::chrono::year_month(ymd.year(), ymd.month()) + std::chrono::months(delta);
  return fmt::format("{}_{:02d}", static_cast<int>(m.year()), static_cast<unsigned>(m.month()));
}

class MaintenanceTest : public EngineFixture {
 protected:
  std::string One(std::string_view sql, const Args& args = Args()) {
    auto rows = store_->QueryRow(ctx_, sql, args);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    std::string v;
    if (rows) {
      EXPECT_TRUE(rows->Scan(v));
    }
    return v;
  }
  void Exec(std::string_view sql, const Args& args = Args()) {
    auto tag = store_->Exec(ctx_, sql, args);
    ASSERT_TRUE(tag) << sql << ": " << tag.error().message();
  }
  bool HasPartition(const std::string& name) {
    return One("SELECT count(*)::text FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
               "WHERE c.relname = $1",
               Args(name)) == "1";
  }
  void Setting(const std::string& key, const std::optional<std::string>& value) {
    if (value) {
      ASSERT_TRUE(store_->SetSystemSetting(ctx_, key, *value));
    } else {
      Exec("DELETE FROM system_setting WHERE key = $1", Args(key));
    }
  }
};

TEST_F(MaintenanceTest, CreatesThisAndNextMonthOfEveryPartitionedTable) {
  Build();
  engine_->ensurePartitions(ctx_);
  const Time now = Now();
  for (const char* table : {"topology_event", "utilization_history", "bgp_best_path_history", "bgp_peer_history",
                            "bgp_rib_entry_history"}) {
    for (int delta : {0, 1}) {
      const std::string name = fmt::format("{}_{}", table, Month(now, delta));
      EXPECT_TRUE(HasPartition(name)) << name;
    }
  }
  // Another run finds everything in place and fails nothing.
  engine_->ensurePartitions(ctx_);
  EXPECT_TRUE(writer_->Matching({"failed to"}).empty()) << writer_->All();
}

TEST_F(MaintenanceTest, OldRowsMoveOutOfTheDefaultPartitionIntoTheirMonth) {
  Build();
  // Rows of a month without a partition sit in the default partition until the month's
  // partition is made; making it moves them.
  // The rows' times come from this one instant, the second day of a month over three
  // years back, so that the rows and the partition asked for lie in one month whatever
  // the date the test runs on (SQL's "3 years" and 3 × 365 days part at month ends).
  const auto back = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(Now() - std::chrono::days(3 * 366)));
  const Time old = std::chrono::sys_days(back.year() / back.month() / 2) + std::chrono::hours(12);
  const std::string area = One("SELECT gen_random_uuid()::text");
  Exec("INSERT INTO topology_event (event_time, area_id, event_type, entity_type) "
       "SELECT $2::timestamptz + i * interval '1 minute', $1::uuid, 'link_added', 'link' "
       "FROM generate_series(1, 50) i",
       Args(area, FormatRFC3339(old)));
  ASSERT_TRUE(store_->EnsureEventPartition(ctx_, old + std::chrono::minutes(30)));
  const std::string part = "topology_event_" + Month(old, 0);
  EXPECT_TRUE(HasPartition(part));
  EXPECT_EQ(One(fmt::format("SELECT count(*)::text FROM {} WHERE area_id = $1::uuid", part), Args(area)), "50");
  EXPECT_EQ(One("SELECT count(*)::text FROM topology_event_default WHERE area_id = $1::uuid", Args(area)), "0");
  // Three years is past every retention: the next run drops it.
  engine_->ensurePartitions(ctx_);
  EXPECT_FALSE(HasPartition(part));
}

// One retention case: seed an old row, set the setting, run, see whether it stayed.
struct RetentionCase {
  const char* name;
  const char* key;
  std::optional<std::string> value;
  int config_stats_days;  // the server file's snmp.stats_retention_days (0: unset)
  bool kept;
};

class RetentionTest : public MaintenanceTest, public ::testing::WithParamInterface<RetentionCase> {};

// Each seeded row is 45 days old (partitions: two months back), so a retention of 30
// removes it and one of 90 keeps it.
TEST_P(RetentionTest, SettingOrDefaultDecides) {
  const RetentionCase& c = GetParam();
  std::vector<Option> options;
  if (c.config_stats_days > 0) options.push_back(WithStatsRetentionDays(c.config_stats_days));
  Build(options);  // event_retention_days 90
  for (const char* key : {"retention.events_days", "snmp.stats_retention_days", "retention.snapshots_days",
                          "retention.ssh_sessions_days", "retention.incidents_days"})
    Setting(key, std::nullopt);
  Setting(c.key, c.value);

  const std::string key(c.key);
  const std::string area = One("SELECT gen_random_uuid()::text");
  std::function<bool()> present;
  if (key == "retention.events_days" || key == "snmp.stats_retention_days") {
    const bool events = key == "retention.events_days";
    const std::string table = events ? "topology_event" : "utilization_history";
    const std::string part = table + "_" + Month(Now() - std::chrono::days(62), 0);
    ASSERT_TRUE(events ? store_->EnsureEventPartition(ctx_, Now() - std::chrono::days(62))
                       : store_->EnsureUtilizationPartition(ctx_, Now() - std::chrono::days(62)));
    ASSERT_TRUE(HasPartition(part));
    present = [this, part] { return HasPartition(part); };
  } else if (key == "retention.snapshots_days") {
    Exec("INSERT INTO topology_snapshot (snapshot_time, area_id, topology_hash, topology_data) "
         "VALUES (now() - interval '45 days', $1::uuid, 1, 'null'::jsonb)",
         Args(area));
    Exec("INSERT INTO eigrp_route_snapshot (device_id, walk_started_at, observed_at, last_confirmed_at, coverage_until, "
         "content_hash, route_count, scope_area_ids, route_data) SELECT gen_random_uuid(), t, t, t, t, "
         "decode(repeat('ab', 32), 'hex'), 0, ARRAY[$1::uuid], '[]'::jsonb FROM (SELECT now() - interval '45 days' t) x",
         Args(area));
    present = [this, area] {
      const std::string snaps =
          One("SELECT count(*)::text FROM topology_snapshot WHERE area_id = $1::uuid", Args(area));
      const std::string routes =
          One("SELECT count(*)::text FROM eigrp_route_snapshot WHERE $1::uuid = ANY(scope_area_ids)", Args(area));
      EXPECT_EQ(snaps, routes) << "snapshot retention applies to both histories";
      return snaps == "1";
    };
  } else if (key == "retention.ssh_sessions_days") {
    const std::string user = One("INSERT INTO app_user (username, password_hash) VALUES ($1, '!') RETURNING id::text",
                                 Args("ret-" + area));
    const std::string session = One("INSERT INTO ssh_session (user_id, device_router_id, protocol, client_ip, started_at) "
                                    "VALUES ($1::uuid, 'r', 'ssh', '::1', now() - interval '45 days') RETURNING id::text",
                                    Args(user));
    present = [this, session] {
      return One("SELECT count(*)::text FROM ssh_session WHERE id = $1::uuid", Args(session)) == "1";
    };
  } else {
    Exec("INSERT INTO topology_incident (area_id, root_cause_type, summary, first_event_at, last_event_at, created_at) "
         "VALUES ($1::uuid, 'unknown', 's', now(), now(), now() - interval '45 days')",
         Args(area));
    present = [this, area] {
      return One("SELECT count(*)::text FROM topology_incident WHERE area_id = $1::uuid", Args(area)) == "1";
    };
  }
  ASSERT_TRUE(present());
  engine_->ensurePartitions(ctx_);
  EXPECT_EQ(present(), c.kept) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetentionTest,
    ::testing::Values(
        RetentionCase{"EventsSetting30", "retention.events_days", "30", 0, false},
        RetentionCase{"EventsDefaultFromConfig90", "retention.events_days", std::nullopt, 0, true},
        RetentionCase{"EventsZeroMeansDefault", "retention.events_days", "0", 0, true},
        RetentionCase{"EventsTextMeansDefault", "retention.events_days", "thirty", 0, true},
        RetentionCase{"StatsUnsetUsesServerFile90", "snmp.stats_retention_days", std::nullopt, 90, true},
        RetentionCase{"StatsUnsetNoServerFileValue30", "snmp.stats_retention_days", std::nullopt, 0, false},
        RetentionCase{"StatsSettingBeatsServerFile", "snmp.stats_retention_days", "30", 90, false},
        RetentionCase{"StatsNegativeUsesServerFile", "snmp.stats_retention_days", "-5", 90, true},
        RetentionCase{"SnapshotsSetting30", "retention.snapshots_days", "30", 0, false},
        RetentionCase{"SnapshotsDefault90", "retention.snapshots_days", std::nullopt, 0, true},
        RetentionCase{"SSHSetting30", "retention.ssh_sessions_days", "30", 0, false},
        RetentionCase{"SSHEmptyMeansDefault", "retention.ssh_sessions_days", "", 0, true},
        RetentionCase{"IncidentsSetting44", "retention.incidents_days", "44", 0, false},
        RetentionCase{"IncidentsSetting46", "retention.incidents_days", "46", 0, true}),
    [](const ::testing::TestParamInfo<RetentionCase>& info) { return std::string(info.param.name); });

TEST_F(MaintenanceTest, RunsAtStartUnderTheEngine) {
  // The engine's own task runs a maintenance at start: the next month's partition of
  // the event history appears without anyone calling it.
  Build();
  const std::string next = "topology_event_" + Month(Now(), 1);
  Exec(fmt::format("DROP TABLE IF EXISTS {}", next));
  Start();
  EXPECT_TRUE(testing::Eventually([&] { return HasPartition(next); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace lantix::engine
