#include "internal/config/server.h"

#include "internal/config/duration.h"

#include <gtest/gtest.h>

#include <map>
#include <pqxx/pqxx>

#include "internal/testutil/testutil.h"

namespace lantix::config {
namespace {

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The one key without a default.
constexpr std::string_view kBus = "nats: {url: \"nats://127.0.0.1:4222\"}\n";

TEST(ServerConfig, FileWithOnlyTheBusGivesEveryDefault) {
  auto cfg = LoadServerConfigText(kBus);
  ASSERT_TRUE(cfg) << cfg.error().message();
  const ServerConfig& c = *cfg;
  EXPECT_EQ(c.Database.Host, "localhost");
  EXPECT_EQ(c.Database.Port, 5432);
  EXPECT_EQ(c.Database.MaxConnections, 40);
  EXPECT_EQ(c.Database.SynchronousCommit, "");
  EXPECT_TRUE(c.CollectorManager.TunnelsCreated());
  EXPECT_EQ(c.API.Listen, "0.0.0.0:8080");
  EXPECT_EQ(c.API.CORSOrigins, std::vector<std::string>{"https://localhost:3443"});
  EXPECT_FALSE(c.API.SSHRecording);
  EXPECT_EQ(c.API.MaxRestoreSize, 0);
  EXPECT_EQ(c.API.RestoreStagingDir, "/var/lib/lantix/restore");
  EXPECT_EQ(c.API.RestoreDatabaseDir, "/var/lib/postgresql");
  EXPECT_EQ(c.API.RestoreMinFreeBytes, 5368709120);
  EXPECT_EQ(c.API.RestoreMinFreePercent, 10);
  EXPECT_TRUE(c.API.TopologyCacheEnabled());
  {
    using std::chrono::seconds;
    auto d = c.API.RequestDeadlines();
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Reads, seconds(60));
    EXPECT_EQ(d->Writes, seconds(120));
    EXPECT_EQ(d->Reports, seconds(120));
    EXPECT_EQ(d->Simulations, seconds(180));
    EXPECT_EQ(d->Exports, seconds(300));
    EXPECT_EQ(d->Imports, seconds(300));
    EXPECT_EQ(d->ReadLock, seconds(5));
    EXPECT_EQ(d->Lane, seconds(5));
    EXPECT_EQ(d->BusyReadLock, std::chrono::milliseconds(250));
  }
  EXPECT_EQ(c.API.Work.CallerSharePercent, 50);
  EXPECT_EQ(c.API.Work.CallerQueueLimit, 256);
  EXPECT_EQ(c.API.Work.QueueWaitMs, 10000);
  EXPECT_EQ(c.API.Work.LockWaitSharePercent, 50);
  EXPECT_EQ(c.API.Lane.DirectorySlots, 2);
  EXPECT_EQ(c.API.Lane.SignInConnections, 4);
  EXPECT_EQ(c.Auth.JWTSecret, "");
  EXPECT_EQ(c.Auth.AccessTokenTTL, "15m");
  EXPECT_EQ(c.Auth.RefreshTokenTTL, "168h");
  EXPECT_EQ(*c.Auth.AccessTTL(), std::chrono::minutes(15));
  EXPECT_EQ(*c.Auth.RefreshTTL(), std::chrono::hours(168));
  EXPECT_EQ(c.Auth.BcryptCost, 12);
  EXPECT_FALSE(c.Auth.SecureCookies);
  EXPECT_FALSE(c.Metrics.Enabled);
  EXPECT_EQ(c.Metrics.Listen, ":9090");
  EXPECT_EQ(c.API.MaxConnectionsPerAddress, 256);
  EXPECT_EQ(c.API.LoginHashConcurrency, 4);
  EXPECT_EQ(c.API.AuditSpillBytes, int64_t{16} << 20);
  EXPECT_EQ(c.Logging.Level, "info");
  EXPECT_EQ(c.Logging.Format, "json");
  EXPECT_EQ(c.Logging.MaxRate, 200);
  EXPECT_EQ(c.SNMP.DiscoveryInterval(), std::chrono::hours(6));
  EXPECT_EQ(c.SNMP.StatsRetentionDays, 30);
  EXPECT_FALSE(c.SNMP.ISISBootstrapEnabled);
  EXPECT_EQ(c.Topology.StaleRetentionHours, 168);
  EXPECT_EQ(c.BMP.ListenAddress, "127.0.0.1:11019");
  EXPECT_TRUE(c.BMP.AllowedCIDRs.empty());
  EXPECT_EQ(c.BMP.MaxConnections, 100);
  EXPECT_EQ(c.BMP.MaxConnectionsPerIP, 2);
  EXPECT_EQ(c.BMP.MaxMessageSize, 65583);
  EXPECT_FALSE(c.BMP.AllowNATFallback);
  EXPECT_EQ(c.BMP.MetricsListen, "127.0.0.1:9094");
  EXPECT_TRUE(c.BGPHistory.IsEnabled());
  EXPECT_EQ(c.BGPHistory.DebounceWindow(), std::chrono::seconds(30));
  EXPECT_EQ(c.BGPHistory.StormCeilingPerHour, 1000000);
  EXPECT_EQ(c.BGPHistory.RIBBufferCap, 500000);
  EXPECT_EQ(c.EncryptionKey, "");
  EXPECT_EQ(c.EventRetentionDays, 90);
  EXPECT_EQ(c.Notifications.SMTPAllowedDestinations, (std::vector<std::string>{"*:25", "*:465", "*:587"}));
}

// Zero, negative and empty values take the defaults their rules give.
TEST(ServerConfig, ZeroAndBelowOneValuesTakeDefaults) {
  auto cfg = LoadServerConfigText(R"(
nats: {url: "nats://127.0.0.1:4222"}
database: {port: 0, max_connections: 0}
api: {listen: "", cors_origins: [], restore_min_free_bytes: 0, restore_min_free_percent: 0,
      body_min_bytes_per_second: 0, body_bytes_budget: 0}
auth: {access_token_ttl: "", bcrypt_cost: 0}
logging: {max_rate: -3}
snmp: {discovery_interval_seconds: -1, stats_retention_days: 0}
topology: {stale_retention_hours: -5}
bmp: {listen_address: "", max_connections: 0, max_message_size: 0}
bgp_history: {enabled: false, debounce_seconds: -7, storm_ceiling_per_hour: 0, rib_buffer_cap: -1}
event_retention_days: 0
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Database.Port, 5432);
  EXPECT_EQ(cfg->Database.MaxConnections, 40);
  EXPECT_EQ(cfg->API.Listen, "0.0.0.0:8080");
  EXPECT_EQ(cfg->API.CORSOrigins, std::vector<std::string>{"https://localhost:3443"});
  EXPECT_EQ(cfg->API.RestoreMinFreeBytes, 5368709120);
  EXPECT_EQ(cfg->API.RestoreMinFreePercent, 10);
  EXPECT_EQ(cfg->API.Listener.BodyMinBytesPerSecond, 4096);
  EXPECT_EQ(cfg->API.Work.BodyBytesBudget, 0);  // the listener's own default
  EXPECT_EQ(cfg->Auth.AccessTokenTTL, "15m");
  EXPECT_EQ(cfg->Auth.BcryptCost, 12);
  EXPECT_EQ(cfg->Logging.MaxRate, 200);
  EXPECT_EQ(cfg->SNMP.DiscoveryIntervalSeconds, 21600);
  EXPECT_EQ(cfg->SNMP.StatsRetentionDays, 30);
  EXPECT_EQ(cfg->Topology.StaleRetentionHours, 168);
  EXPECT_EQ(cfg->BMP.ListenAddress, "127.0.0.1:11019");
  EXPECT_EQ(cfg->BMP.MaxConnections, 100);
  EXPECT_EQ(cfg->BMP.MaxMessageSize, 65583);
  EXPECT_FALSE(cfg->BGPHistory.IsEnabled());
  EXPECT_EQ(cfg->BGPHistory.DebounceWindow(), std::chrono::seconds(0));
  EXPECT_EQ(cfg->BGPHistory.StormCeilingPerHour, 1000000);
  EXPECT_EQ(cfg->BGPHistory.RIBBufferCap, 500000);
  EXPECT_EQ(cfg->EventRetentionDays, 90);
}

TEST(ServerConfig, GivenValuesAreKept) {
  auto cfg = LoadServerConfigText(R"(
database: {host: db.internal, port: 6432, user: lantix, password: pw, name: topo, sslmode: require,
           max_connections: 12, synchronous_commit: remote_write}
nats: {url: "nats://bus:4222", token: tok}
api: {listen: ":8081", cors_origins: [https://a.example, https://b.example], ssh_recording: true,
      max_restore_size: 1073741824, restore_min_free_percent: 100, topology_cache: "off",
      max_connections_per_address: 8, request_timeouts: {reads: 2s, simulations: 250ms, imports: 5m},
      read_lock_timeout: 1500ms, login_hash_concurrency: 2, lane_timeout: 2500ms, lane_workers: 6,
      directory_slots: 3, sign_in_connections: 7, caller_share_percent: 25, caller_queue_limit: 9,
      queue_wait_ms: 1500, lock_wait_share_percent: 100, busy_read_lock_timeout: 100ms}
auth: {jwt_secret: abc, access_token_ttl: 1h30m, refresh_token_ttl: 720h, bcrypt_cost: 10, secure_cookies: yes}
metrics: {enabled: true, listen: "127.0.0.1:9100"}
logging: {level: debug, format: text, max_rate: 50}
snmp: {discovery_interval_seconds: 60, stats_retention_days: 7, isis_bootstrap_enabled: true}
bmp: {allowed_cidrs: [10.0.0.0/8], max_connections_per_ip: 4, allow_nat_fallback: true}
bgp_history: {debounce_seconds: 5, storm_ceiling_per_hour: 10, rib_buffer_cap: 20}
collector_manager: {create_tunnels: false}
notifications: {smtp_allowed_destinations: ["127.0.0.1:2525", "10.0.0.0/8:*"]}
encryption_key: a2V5
event_retention_days: 14
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Database.URL(), "postgres://lantix:pw@db.internal:6432/topo?sslmode=require");
  EXPECT_EQ(cfg->Database.MaxConnections, 12);
  EXPECT_FALSE(cfg->CollectorManager.TunnelsCreated());
  EXPECT_TRUE(OverridesSynchronousCommit(cfg->Database.SynchronousCommit));
  EXPECT_EQ(cfg->NATS.URL, "nats://bus:4222");
  EXPECT_EQ(cfg->NATS.Token, "tok");
  EXPECT_EQ(cfg->API.CORSOrigins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_TRUE(cfg->API.SSHRecording);
  EXPECT_EQ(cfg->API.MaxRestoreSize, 1073741824);
  EXPECT_EQ(cfg->API.RestoreMinFreePercent, 100);
  EXPECT_FALSE(cfg->API.TopologyCacheEnabled());
  EXPECT_EQ(cfg->API.MaxConnectionsPerAddress, 8);
  {
    using std::chrono::milliseconds;
    auto d = cfg->API.RequestDeadlines();
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Reads, milliseconds(2000));
    EXPECT_EQ(d->Writes, milliseconds(120000));  // not given: the default
    EXPECT_EQ(d->Simulations, milliseconds(250));
    EXPECT_EQ(d->Imports, milliseconds(300000));
    EXPECT_EQ(d->ReadLock, milliseconds(1500));
    EXPECT_EQ(d->Lane, milliseconds(2500));
    EXPECT_EQ(d->BusyReadLock, milliseconds(100));
  }
  EXPECT_EQ(cfg->API.Work.CallerSharePercent, 25);
  EXPECT_EQ(cfg->API.Work.CallerQueueLimit, 9);
  EXPECT_EQ(cfg->API.Work.QueueWaitMs, 1500);
  EXPECT_EQ(cfg->API.Work.LockWaitSharePercent, 100);
  EXPECT_EQ(cfg->API.LoginHashConcurrency, 2);
  EXPECT_EQ(cfg->API.Lane.DirectorySlots, 3);
  EXPECT_EQ(cfg->API.Lane.SignInConnections, 7);
  EXPECT_EQ(*cfg->Auth.AccessTTL(), std::chrono::minutes(90));
  EXPECT_EQ(cfg->Auth.BcryptCost, 10);
  EXPECT_TRUE(cfg->Auth.SecureCookies);
  EXPECT_TRUE(cfg->Metrics.Enabled);
  EXPECT_EQ(cfg->Logging.Format, "text");
  EXPECT_EQ(cfg->Logging.MaxRate, 50);
  EXPECT_EQ(cfg->SNMP.DiscoveryInterval(), std::chrono::seconds(60));
  EXPECT_TRUE(cfg->SNMP.ISISBootstrapEnabled);
  EXPECT_EQ(cfg->BMP.AllowedCIDRs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(cfg->BMP.MaxConnectionsPerIP, 4);
  EXPECT_TRUE(cfg->BMP.AllowNATFallback);
  EXPECT_TRUE(cfg->BGPHistory.IsEnabled());
  EXPECT_EQ(cfg->BGPHistory.DebounceWindow(), std::chrono::seconds(5));
  EXPECT_EQ(cfg->BGPHistory.StormCeilingPerHour, 10);
  EXPECT_EQ(cfg->EncryptionKey, "a2V5");
  EXPECT_EQ(cfg->EventRetentionDays, 14);
  EXPECT_EQ(cfg->Notifications.SMTPAllowedDestinations, (std::vector<std::string>{"127.0.0.1:2525", "10.0.0.0/8:*"}));
}

TEST(ServerConfig, BadFilesAreRefusedNamingTheKey) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"database: {max_connections: -1}", "database.max_connections must be zero or positive"},
      {"database: {synchronous_commit: ON}", "invalid synchronous_commit value \"ON\""},
      {"database: {synchronous_commit: sometimes}", "invalid synchronous_commit value \"sometimes\""},
      {"database: {url: \"postgres://h/db\", host: h}",
       "database.url cannot be combined with database.host, database.port, database.user, database.password, "
       "database.name or database.sslmode"},
      {"database: {url: \"mysql://u:hunter2@h/db\"}", "database.url must begin with postgres:// or postgresql://"},
      {"database: {host: \"db host\"}",
       "database.host: \"db host\" is not a host name, an IP address or a socket directory"},
      {"database: {host: \"h/x?y\"}", "database.host: \"h/x?y\" is not a host name, an IP address or a socket directory"},
      {"database: {port: 70000}", "database.port must be between 1 and 65535"},
      {"database: {port: -1}", "database.port must be between 1 and 65535"},
      {"database: {port: abc}", "database.port must be a 32-bit integer"},
      {"database: {port: 99999999999}", "database.port must be a 32-bit integer"},
      {"database: {port: 1.5}", "database.port must be a 32-bit integer"},
      {"database: {name: [a]}", "database.name must be a text value"},
      {"database: {hots: x}", "unknown key \"database.hots\""},
      {"database:\n  host: a\n  host: b\n", "duplicate key \"database.host\""},
      {"database: [1, 2]", "database must be a mapping"},
      {"api: {max_restore_size: -1}", "api.max_restore_size must be zero or positive"},
      {"api: {max_restore_size: 1.5}", "api.max_restore_size must be a 64-bit integer"},
      {"api: {restore_min_free_bytes: -5}", "api.restore_min_free_bytes must be zero or positive"},
      {"api: {restore_min_free_percent: 101}", "api.restore_min_free_percent must be between 1 and 100"},
      {"api: {restore_min_free_percent: -3}", "api.restore_min_free_percent must be between 1 and 100"},
      {"api: {cors_origins: https://a.example}", "api.cors_origins must be a list of text values"},
      {"api: {cors_origins: [{a: b}]}", "api.cors_origins[0] must be a text value"},
      {"auth: {access_token_ttl: 15x}",
       "parse auth config: parse access_token_ttl \"15x\": unknown unit \"x\" in duration \"15x\""},
      {"auth: {refresh_token_ttl: \"1.5\"}",
       "parse auth config: parse refresh_token_ttl \"1.5\": missing unit in duration \"1.5\""},
      {"auth: {access_token_ttl: h}", "parse auth config: parse access_token_ttl \"h\": invalid duration \"h\""},
      {"metrics: {enabled: maybe}", "metrics.enabled must be true or false"},
      {"api: {max_connections_per_address: -1}", "api.max_connections_per_address must be zero or positive"},
      {"api: {request_timeouts: {reads: 6m}}", "api.request_timeouts.reads \"6m\" must be between 1ms and 5m"},
      {"api: {request_timeouts: {exports: \"0\"}}", "api.request_timeouts.exports \"0\" must be between 1ms and 5m"},
      {"api: {request_timeouts: {writes: -1s}}", "api.request_timeouts.writes \"-1s\" must be between 1ms and 5m"},
      {"api: {request_timeouts: {reports: 30}}",
       "api.request_timeouts.reports \"30\": missing unit in duration \"30\""},
      {"api: {request_timeouts: {sims: 1s}}", "unknown key \"api.request_timeouts.sims\""},
      {"api: {read_lock_timeout: 10m}", "api.read_lock_timeout \"10m\" must be between 1ms and 5m"},
      {"api: {login_hash_concurrency: -1}", "api.login_hash_concurrency must be zero or positive"},
      {"api: {audit_spill_bytes: -1}", "api.audit_spill_bytes must be zero or positive"},
      {"api: {lane_timeout: 6m}", "api.lane_timeout \"6m\" must be between 1ms and 5m"},
      {"api: {sign_in_connections: -1}", "api.sign_in_connections must be zero or positive"},
      {"api: {body_bytes_budget: -1}", "api.body_bytes_budget must be zero or positive"},
      {"api: {body_min_bytes_per_second: -4096}", "api.body_min_bytes_per_second must be zero or positive"},
      {"api: {caller_share_percent: 101}", "api.caller_share_percent must be between 1 and 100"},
      {"api: {lock_wait_share_percent: -5}", "api.lock_wait_share_percent must be between 1 and 100"},
      {"api: {caller_queue_limit: -1}", "api.caller_queue_limit must be zero or positive"},
      {"api: {queue_wait_ms: -1}", "api.queue_wait_ms must be zero or positive"},
      {"api: {busy_read_lock_timeout: 0s}", "api.busy_read_lock_timeout \"0s\" must be between 1ms and 5m"},
      {"api: {lane_workers: 3, directory_slots: 3}",
       "api.directory_slots 3 must be below api.lane_workers 3, so that health and local sign-in keep a thread"},
      {"bmp: {max_connections: -1}", "bmp.max_connections must be zero or positive"},
      {"bmp: {max_connections_per_ip: -2}", "bmp.max_connections_per_ip must be zero or positive"},
      {"bmp: {max_message_size: -1}", "bmp.max_message_size must be zero or positive"},
      {"bgp_history: {debounce_seconds: soon}", "bgp_history.debounce_seconds must be a 32-bit integer"},
      {"bgp_history: {enabled: 2}", "bgp_history.enabled must be true or false"},
      {"collector_manager: {create_tunnels: sometimes}", "collector_manager.create_tunnels must be true or false"},
      {"collector_manager: {manage: false}", "unknown key \"collector_manager.manage\""},
      {"event_retention_days: {a: 1}", "event_retention_days must be a 32-bit integer"},
      {"retention: {events_days: 3}", "unknown key \"retention\""},
      {"- a\n- b\n", "the top level of the file must be a mapping"},
      {"database: [\n", "parse YAML: line 2, column 1: end of sequence flow not found"},
      {"a: 1\n---\nb: 2\n", "parse YAML: the file holds more than one YAML document"},
  };
  for (const Case& c : cases) {
    auto cfg = LoadServerConfigText(c.yaml, MapEnv({}));
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_EQ(cfg.error().code(), Code::kInvalid) << c.yaml;
    EXPECT_EQ(cfg.error().message(), c.want) << c.yaml;
  }
}

// Values that are present and wrong, with no default rule to fall back on, are refused
// at load time naming the key, rather than failing later in a role.
TEST(ServerConfig, WrongValuesWithoutADefaultRuleAreRefused) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"", "nats.url is required"},
      {"nats: {token: t}", "nats.url is required"},
      {"nats: {url: \"http://127.0.0.1:4222\"}", "nats.url: the scheme \"http\" is not nats:// or tls://"},
      {"nats: {url: \"nats://a:4222,https://b:4222\"}", "nats.url: the scheme \"https\" is not nats:// or tls://"},
      {"nats: {url: \"nats://\"}", "nats.url does not name a server as host or host:port"},
      {"nats: {url: \"nats://h:70000\"}", "nats.url does not name a server as host or host:port"},
      {"nats: {url: \"nats://a:1,\"}", "nats.url holds an empty server address"},
      {std::string(kBus) + "database: {host: 300.1.1.1}",
       "database.host: \"300.1.1.1\" is not a host name, an IP address or a socket directory"},
      {std::string(kBus) + "database: {host: \"10.0.0\"}",
       "database.host: \"10.0.0\" is not a host name, an IP address or a socket directory"},
      {std::string(kBus) + "database: {sslmode: requir}",
       "database.sslmode: \"requir\" is not one of disable, allow, prefer, require, verify-ca, verify-full"},
      {std::string(kBus) + "database: {sslmode: REQUIRE}",
       "database.sslmode: \"REQUIRE\" is not one of disable, allow, prefer, require, verify-ca, verify-full"},
      {std::string(kBus) + "bmp: {allowed_cidrs: [10.0.0.0/8, 10.0.0.0/33]}",
       "bmp.allowed_cidrs: \"10.0.0.0/33\" is not a CIDR prefix (e.g. 10.0.0.0/8 or 2001:db8::/32)"},
      {std::string(kBus) + "bmp: {allowed_cidrs: [10.0.0.0]}",
       "bmp.allowed_cidrs: \"10.0.0.0\" is not a CIDR prefix (e.g. 10.0.0.0/8 or 2001:db8::/32)"},
      {std::string(kBus) + "metrics: {listen: \":70000\"}",
       "metrics.listen: \":70000\" is not a listen address (host:port or :port, with a port from 0 to 65535)"},
      {std::string(kBus) + "metrics: {listen: \"9090\"}",
       "metrics.listen: \"9090\" is not a listen address (host:port or :port, with a port from 0 to 65535)"},
      {std::string(kBus) + "metrics: {listen: \"::1:9090\"}",
       "metrics.listen: \"::1:9090\" is not a listen address (host:port or :port, with a port from 0 to 65535)"},
      {std::string(kBus) + "api: {listen: \"0.0.0.0:http\"}",
       "api.listen: \"0.0.0.0:http\" is not a listen address (host:port or :port, with a port from 0 to 65535)"},
      {std::string(kBus) + "bmp: {listen_address: \"127.0.0.1:-1\"}",
       "bmp.listen_address: \"127.0.0.1:-1\" is not a listen address (host:port or :port, with a port from 0 to "
       "65535)"},
      {std::string(kBus) + "notifications: {smtp_allowed_destinations: [\"*:25\", \"relay.example.org\"]}",
       "notifications.smtp_allowed_destinations: \"relay.example.org\" has no port (write HOST:PORT, e.g. *:25, "
       "127.0.0.1:2525, 10.0.0.0/8:587, [::1]:25 or relay.example.org:587)"},
      {std::string(kBus) + "notifications: {smtp_allowed_destinations: \"*:25\"}",
       "notifications.smtp_allowed_destinations must be a list of text values"},
      {std::string(kBus) + "bmp: {metrics_listen: \"256.0.0.1:9094\"}",
       "bmp.metrics_listen: \"256.0.0.1:9094\" is not a listen address (host:port or :port, with a port from 0 to "
       "65535)"},
  };
  for (const Case& c : cases) {
    auto cfg = LoadServerConfigText(c.yaml, MapEnv({}));
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_EQ(cfg.error().code(), Code::kInvalid) << c.yaml;
    EXPECT_EQ(cfg.error().message(), c.want) << c.yaml;
  }
}

TEST(ServerConfig, AcceptedFormsOfTheCheckedValues) {
  const std::string files[] = {
      "nats: {url: \"nats://127.0.0.1:4222\"}",
      "nats: {url: \"tls://bus.example.net:4222\"}",
      "nats: {url: \"NATS://user:p%40ss@bus:4222\"}",
      "nats: {url: \"nats://a:4222, nats://b:4222\"}",
      "nats: {url: \"nats://[::1]:4222\"}",
      "nats: {url: \"bus.example.net:4222\"}",
      std::string(kBus) + "database: {host: 10.1.2.3, sslmode: verify-full}",
      std::string(kBus) + "database: {host: \"::1\", sslmode: disable}",
      std::string(kBus) + "database: {host: /var/run/postgresql, sslmode: prefer}",
      std::string(kBus) + "database: {host: db-1.example.net}",
      std::string(kBus) + "metrics: {listen: \"127.0.0.1:0\"}",
      std::string(kBus) + "metrics: {listen: \"[::1]:9090\"}",
      std::string(kBus) + "metrics: {listen: \"localhost:9090\"}",
      std::string(kBus) + "api: {listen: \":8080\"}",
      std::string(kBus) + "bmp: {allowed_cidrs: [10.0.0.0/8, \"2001:db8::/32\", 192.0.2.1/32]}",
  };
  for (const std::string& f : files) {
    auto cfg = LoadServerConfigText(f, MapEnv({}));
    EXPECT_TRUE(cfg) << f << ": " << cfg.error().message();
  }
}

// An unset variable without a default is reported by name (never a value), and a
// refusal of the key it left empty says which variable it was.
TEST(ServerConfig, UnsetVariablesAreReportedByName) {
  std::vector<std::string> unset;
  auto cfg = LoadServerConfigText(
      "nats:\n  url: ${BUS_URL}\nauth:\n  jwt_secret: ${JWT}\n  access_token_ttl: ${TTL:-20m}\n",
      MapEnv({{"JWT", "s3cret-value"}}), &unset);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "nats.url is required (the environment variable BUS_URL is not set)");
  EXPECT_EQ(unset, std::vector<std::string>{"BUS_URL"});

  // Loaded fine, the warning list still names every unset variable once, in file order.
  unset.clear();
  cfg = LoadServerConfigText(
      "nats:\n  url: nats://127.0.0.1:${PORT:-4222}\n  token: ${TOKEN}\nauth:\n  jwt_secret: ${JWT}\n"
      "encryption_key: ${TOKEN}\ndatabase:\n  password: ${PW}\n",
      MapEnv({{"PW", "set-value"}, {"JWT", ""}}), &unset);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(unset, std::vector<std::string>{"TOKEN"});  // JWT is set (to empty text), PORT has a default
  EXPECT_EQ(cfg->NATS.Token, "");

  // Two unset variables on the refused key's line are both named; one elsewhere is not.
  unset.clear();
  cfg = LoadServerConfigText("database:\n  password: ${OTHER}\nnats:\n  url: \"${SCHEME}${HOSTPORT}\"\n",
                             MapEnv({}), &unset);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "nats.url is required (the environment variables SCHEME, HOSTPORT are not set)");
  EXPECT_EQ(unset, (std::vector<std::string>{"OTHER", "SCHEME", "HOSTPORT"}));

  // A key that is missing altogether gets no note, whatever else is unset.
  cfg = LoadServerConfigText("database:\n  password: ${OTHER}\n", MapEnv({}));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "nats.url is required");
}

// A refused file must not carry a secret into the message that gets logged.
TEST(ServerConfig, ErrorsNeverShowExpandedSecrets) {
  const std::string secret = "Sup3r-S3cret";
  const std::string files[] = {
      // The parse error is on the line that holds the expanded password.
      "database:\n  password: ${PW}\n  - x\n",
      "database:\n  password: x${PW}: y\n",
      // A secret placed under a key that wants a number.
      "database:\n  max_connections: ${PW}\n",
      // A secret used as a key by mistake.
      "database:\n  ${PW}: x\n",
      "database:\n  url: \"mysql://u:${PW}@h/db\"\n",
      "auth:\n  jwt_secret: ${PW}\n  bcrypt_cost: ${PW}\n",
      "encryption_key: [${PW}\n",
      "database:\n  synchronous_commit: ${PW}\n",
      "database:\n  host: \"${PW} x\"\n",
      "auth:\n  access_token_ttl: ${PW}\n",
  };
  for (const std::string& f : files) {
    auto cfg = LoadServerConfigText(f, MapEnv({{"PW", secret}}));
    ASSERT_FALSE(cfg) << f;
    EXPECT_EQ(cfg.error().message().find(secret), std::string::npos) << cfg.error().message();
    EXPECT_EQ(cfg.error().message().find("S3cret"), std::string::npos) << cfg.error().message();
  }
  // Where a refusal quotes the text, the reference stands in for its value.
  auto key = LoadServerConfigText("database:\n  ${PW}: x\n", MapEnv({{"PW", secret}}));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "unknown key \"database.${PW}\"");
  auto sc = LoadServerConfigText("database:\n  synchronous_commit: ${PW}\n", MapEnv({{"PW", secret}}));
  ASSERT_FALSE(sc);
  EXPECT_EQ(sc.error().message(), "invalid synchronous_commit value \"${PW}\"");
}

TEST(ServerConfig, SecretsFromTheEnvironmentKeepEveryCharacter) {
  const std::string secret = "p@ss: #w'rd\"\\ null";
  auto cfg = LoadServerConfigText(
      std::string(kBus) + "database:\n  password: ${PW}\n  name: ${DB:-lantix}\nauth:\n  jwt_secret: \"${PW}\"\n"
      "  bcrypt_cost: ${COST:-11}\n  secure_cookies: ${SECURE:-true}\n",
      MapEnv({{"PW", secret}}));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Database.Password, secret);
  EXPECT_EQ(cfg->Database.Name, "lantix");
  EXPECT_EQ(cfg->Auth.JWTSecret, secret);
  EXPECT_EQ(cfg->Auth.BcryptCost, 11);
  EXPECT_TRUE(cfg->Auth.SecureCookies);
}

// An unset reference under a number or flag leaves the key at its default.
TEST(ServerConfig, UnsetReferenceLeavesDefault) {
  auto cfg = LoadServerConfigText(
      std::string(kBus) + "database:\n  max_connections: ${UNSET}\nmetrics:\n  enabled: ${UNSET}\n", MapEnv({}));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Database.MaxConnections, 40);
  EXPECT_FALSE(cfg->Metrics.Enabled);
}

TEST(DatabaseConfig, BuildsTheURL) {
  struct Case {
    DatabaseConfig db;
    std::string want;
  };
  auto make = [](std::string host, int port, std::string user, std::string password, std::string name,
                 std::string sslmode) {
    DatabaseConfig d;
    d.Host = std::move(host);
    d.Port = port;
    d.User = std::move(user);
    d.Password = std::move(password);
    d.Name = std::move(name);
    d.SSLMode = std::move(sslmode);
    return d;
  };
  DatabaseConfig whole;
  whole.ConnectionURL = "postgresql://u@h/db?sslmode=verify-full";
  const Case cases[] = {
      {make("db.example", 5433, "lan tix", "p@ss:/w?rd#%", "lantix", "require"),
       "postgres://lan%20tix:p%40ss%3A%2Fw%3Frd%23%25@db.example:5433/lantix?sslmode=require"},
      {make("localhost", 5432, "", "", "", ""), "postgres://localhost:5432/"},
      {make("10.1.2.3", 5432, "u", "", "n/a", "disable"), "postgres://u@10.1.2.3:5432/n%2Fa?sslmode=disable"},
      {make("::1", 5432, "u", "p", "d", ""), "postgres://u:p@[::1]:5432/d"},
      {make("/var/run/postgresql", 5432, "u", "", "d", "disable"),
       "postgres://u@/d?host=%2Fvar%2Frun%2Fpostgresql&port=5432&sslmode=disable"},
      {make("h", 5432, "", "pw", "d", "prefer&x=y"), "postgres://:pw@h:5432/d?sslmode=prefer%26x%3Dy"},
      {whole, "postgresql://u@h/db?sslmode=verify-full"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.db.URL(), c.want);
}

TEST(DatabaseConfig, SaysWhenTheLinkIsUnencryptedToAnotherHost) {
  struct Case {
    std::string host;
    std::string sslmode;
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"localhost", "", "", false},
      {"LocalHost", "disable", "", false},
      {"127.0.0.5", "disable", "", false},
      {"::1", "", "", false},
      {"/var/run/postgresql", "", "", false},
      {"db.example.com", "", "", true},
      {"db.example.com", "disable", "", true},
      {"db.example.com", "allow", "", true},
      {"db.example.com", "prefer", "", true},
      {"10.0.0.5", "require", "", false},
      {"db.example.com", "verify-ca", "", false},
      {"db.example.com", "verify-full", "", false},
      {"", "", "postgres://u:p@db.example.com/x?sslmode=require", false},
      {"", "", "postgres://u:p@db.example.com/x", true},
      {"", "", "postgresql://u@localhost:5432/x", false},
      {"", "", "postgres://u@[::1]:5432/x?sslmode=disable", false},
      {"", "", "postgres://u@localhost,db2.example.com/x", true},
      {"", "", "postgres:///x?host=/tmp", false},
      {"", "", "postgres:///x?host=db.example.com", true},
      {"", "", "postgres://127.0.0.1:5432/x?application_name=a&sslmode=verify-full", false},
      {"", "", "postgres://db.example.com/x?sslmode=%72equire", false},
  };
  for (const Case& c : cases) {
    DatabaseConfig d;
    d.Host = c.host;
    d.SSLMode = c.sslmode;
    d.ConnectionURL = c.url;
    EXPECT_EQ(d.IsUnencryptedRemote(), c.want) << c.host << " " << c.sslmode << " " << c.url;
  }
}

TEST(DatabaseConfig, SynchronousCommitValues) {
  for (std::string_view ok : {"", "on", "off", "local", "remote_write", "remote_apply"}) {
    EXPECT_TRUE(ValidateSynchronousCommit(ok)) << ok;
  }
  EXPECT_FALSE(OverridesSynchronousCommit(""));
  EXPECT_FALSE(OverridesSynchronousCommit("on"));
  EXPECT_TRUE(OverridesSynchronousCommit("off"));
  auto bad = ValidateSynchronousCommit("Off");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid synchronous_commit value \"Off\"");
}

// The URL built from odd user and database names reaches the right database.
TEST(DatabaseConfig, BuiltURLConnectsToTheNamedDatabase) {
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string db_name = "lantix cfg/test ?#%";
  const std::string role = "lantix cfg user@x";
  DatabaseConfig d;
  try {
    pqxx::connection admin(admin_url);
    pqxx::nontransaction tx(admin);
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(db_name));
    tx.exec("DROP ROLE IF EXISTS " + tx.quote_name(role));
    tx.exec("CREATE ROLE " + tx.quote_name(role) + " LOGIN PASSWORD 'p@ss:/w?rd#%'");
    tx.exec("CREATE DATABASE " + tx.quote_name(db_name) + " OWNER " + tx.quote_name(role));
    d.Host = admin.hostname();
    d.Port = std::stoi(admin.port());
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  d.User = role;
  d.Password = "p@ss:/w?rd#%";
  d.Name = db_name;
  d.SSLMode = "disable";
  try {
    pqxx::connection conn(d.URL());
    pqxx::nontransaction tx(conn);
    auto row = tx.exec1("SELECT current_database(), current_user");
    EXPECT_EQ(row[0].as<std::string>(), db_name);
    EXPECT_EQ(row[1].as<std::string>(), role);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  pqxx::connection admin(admin_url);
  pqxx::nontransaction tx(admin);
  tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(db_name) + " WITH (FORCE)");
  tx.exec("DROP ROLE IF EXISTS " + tx.quote_name(role));
}

TEST(ParseDuration, GoStyleTexts) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string text;
    std::optional<nanoseconds> want;
  };
  const Case cases[] = {
      {"15m", std::chrono::minutes(15)},
      {"168h", std::chrono::hours(168)},
      {"1h30m", std::chrono::minutes(90)},
      {"1.5s", std::chrono::milliseconds(1500)},
      {"250ms", std::chrono::milliseconds(250)},
      {"3us", std::chrono::microseconds(3)},
      {"3\xC2\xB5s", std::chrono::microseconds(3)},
      {"7ns", nanoseconds(7)},
      {"-2m", -std::chrono::minutes(2)},
      {"+1s", std::chrono::seconds(1)},
      {"0", nanoseconds(0)},
      {".5h", std::chrono::minutes(30)},
      {"", std::nullopt},
      {"15", std::nullopt},
      {"1d", std::nullopt},
      {"h", std::nullopt},
      {".s", std::nullopt},
      {"9999999999h", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(LoadServerConfig, ReportsFileProblemsWithThePath) {
  auto missing = LoadServerConfig("/nonexistent/lantix.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  EXPECT_EQ(missing.error().message(),
            "read config file \"/nonexistent/lantix.yaml\": No such file or directory");

  auto dir = LoadServerConfig("/tmp");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read config file \"/tmp\": not a regular file");
}

}  // namespace
}  // namespace lantix::config

namespace lantix::config {
namespace {

// Secure cookies unless the file says otherwise or only this machine can connect.
TEST(ServerConfig, CookiesAreSecureUnlessTheListenerIsLoopbackOnly) {
  struct Case {
    const char* file_line;  // the auth line beside jwt_secret ("" for none)
    const char* listen;
    bool secure;
  } cases[] = {
      {"", "0.0.0.0:8080", true},
      {"", ":8080", true},
      {"", "10.1.2.3:8080", true},
      {"", "[::]:8080", true},
      {"", "127.0.0.1:8080", false},
      {"", "127.4.5.6:8080", false},
      {"", "[::1]:8080", false},
      {"", "localhost:8080", false},
      {"", "127.example.test:8080", true},
      {"secure_cookies: false", "0.0.0.0:8080", false},
      {"secure_cookies: true", "127.0.0.1:8080", true},
  };
  for (const auto& c : cases) {
    std::string text = std::string(kBus) + "auth:\n  jwt_secret: abc\n";
    if (*c.file_line) text += std::string("  ") + c.file_line + "\n";
    auto cfg = LoadServerConfigText(text);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Auth.CookiesSecure(c.listen), c.secure) << c.file_line << " / " << c.listen;
  }
}

}  // namespace
}  // namespace lantix::config
