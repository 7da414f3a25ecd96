// The server configuration file, read by every server role through --config.
//
// Loading expands environment references (see env.h), parses the YAML, refuses
// unknown keys, fills defaults into empty or zero values and validates; a file that
// fails any step is refused as a whole with a message naming the key.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/common.h"
#include "internal/config/env.h"

namespace lantix::config {

inline constexpr int kDefaultDatabasePort = 5432;
inline constexpr int kDefaultMaxConnections = 40;
// Far above what a browser (a handful) or a script opens to one server.
inline constexpr int kDefaultMaxConnectionsPerAddress = 256;
inline constexpr int kDefaultLoginHashConcurrency = 4;

// The `database` section. Either `url` (a whole postgres:// URL) or the parts
// `host`, `port`, `user`, `password`, `name`, `sslmode`; not both.
struct DatabaseConfig {
  std::string ConnectionURL;  // "url"
  std::string Host;           // "host", default "localhost"; "/dir" is a socket directory
  int Port = 0;               // "port", default 5432
  std::string User;           // "user"
  std::string Password;       // "password" (a secret)
  std::string Name;           // "name": the database name
  std::string SSLMode;        // "sslmode": libpq's sslmode, left to libpq when empty
  int MaxConnections = 0;     // "max_connections": pool size, 40 when 0 or absent
  // "helper_connections": connections of the pool that the statements requests run
  // beside their own (ranges, counts, pages read ahead) may hold together, so that
  // the ordinary statements keep the rest; 0 or absent: a quarter of the pool, at
  // least 1. Below max_connections.
  int HelperConnections = 0;
  std::string SynchronousCommit;  // "synchronous_commit": empty keeps the server default

  // The connection URL: `url` as given, or one built from the parts with user,
  // password and database name percent-encoded and sslmode as a query parameter.
  // It holds the password: never log it.
  std::string URL() const;

  // True when the link to the database may run unencrypted (sslmode other than
  // require, verify-ca or verify-full) to a host that is not this machine.
  bool IsUnencryptedRemote() const;
};

// The values of synchronous_commit a store may set; empty and "on" keep the server default.
Status ValidateSynchronousCommit(std::string_view value);
// True when the value asks the store to set synchronous_commit on its connections.
bool OverridesSynchronousCommit(std::string_view value);

// The `api` section.
struct APIConfig {
  std::string Listen;                    // "listen", default "0.0.0.0:8080"
  std::vector<std::string> CORSOrigins;  // "cors_origins", default {"https://localhost:3443"}
  bool SSHRecording = false;             // "ssh_recording"
  int64_t MaxRestoreSize = 0;            // "max_restore_size": bytes, 0 = no limit
  std::string RestoreStagingDir;         // "restore_staging_dir", default "/var/lib/lantix/restore"
  std::string RestoreDatabaseDir;        // "restore_database_dir", default "/var/lib/postgresql"
  int64_t RestoreMinFreeBytes = 0;       // "restore_min_free_bytes", default 5368709120
  int RestoreMinFreePercent = 0;         // "restore_min_free_percent", default 10
  std::string TopologyCache;             // "topology_cache": exactly "off" disables the cache
  // "trusted_proxies": addresses or ranges ("10.0.0.5", "127.0.0.1/32", "fd00::/64")
  // of the reverse proxies whose X-Real-IP header is believed; default none, so the
  // connection's own address counts (also on loopback). X-Forwarded-For is never read.
  std::vector<std::string> TrustedProxies;
  // "max_connections_per_address": connections one peer address may hold open at once,
  // counted as they are accepted (before any header); an IPv6 address counts by its
  // /64, which one client holds whole. Default 256. The addresses in trusted_proxies
  // are exempt.
  int MaxConnectionsPerAddress = 0;
  // How the listener holds connections, its I/O threads, writes and streams.
  struct Listener {
    // "max_connections": connections of every address together (websockets and
    // terminals included); 0 = the open-files limit less descriptor_reserve. At the
    // bound the connection that has held its place longest without a complete request
    // (idle, mid-header, or mid-body below body_min_bytes_per_second) is closed for a
    // new one; never an upgraded one, nor a request being answered.
    int MaxConnections = 0;
    int DescriptorReserve = 0;   // "descriptor_reserve": kept for the pool, the bus, files; default 256
    int IOThreads = 0;           // "io_threads": 0 = a quarter of the processors, 2 to 8
    int WriteWorkers = 0;        // "write_workers": store workers non-read requests hold; 0 = half
    // "stream_min_bytes_per_second": a streamed answer whose client takes less, over a
    // write_stall_seconds span of waiting for it, is ended; default 16384.
    int64_t StreamMinBytesPerSecond = 0;
    // "body_min_bytes_per_second": a request body that arrives slower, on average since
    // it began (after 2 s), ends its connection; default 4096.
    int64_t BodyMinBytesPerSecond = 0;
  } Listener;
  // How the listener shares its workers and memory among kinds of request.
  struct Work {
    int LaneWorkers = 0;             // "lane_workers": health, version, sign-in; default 4
    int StoreWorkers = 0;            // "store_workers": 0 = three quarters of the workers
    int StreamWorkers = 0;           // "stream_workers": 0 = a quarter, at least 2
    int HeavyWorkers = 0;            // "heavy_workers": 0 = a quarter, at least 2
    int64_t HeavyMemoryBudget = 0;   // "heavy_memory_budget": bytes; 0 = 1/16 of memory, 256 MiB..1 GiB
    int64_t HeavyRequestEstimate = 0;  // "heavy_request_estimate": bytes, default 268435456
    int HeavyWaitMs = 0;             // "heavy_wait_ms": default 2000
    int64_t UnsentBytesBudget = 0;   // "unsent_bytes_budget": bytes; 0 = 1/64 of memory, 64..256 MiB
    // "body_bytes_budget": bytes of request bodies read and not yet answered, all
    // together; 0 = 1/64 of memory, 64..256 MiB. Past it a body is answered 503.
    int64_t BodyBytesBudget = 0;
    int WriteStallSeconds = 0;       // "write_stall_seconds": default 30
    // "caller_share_percent": the part of a kind's workers (store, stream, heavy; of
    // the write workers never all where there are two or more) one caller (an
    // account, whatever its sessions and keys; a network for a request naming none)
    // holds at once, 1 to 100, default 50 (at least one worker), and the same part of
    // the kind's waiting places and of the bodies' and unsent answers' budgets; past
    // it 429 with Retry-After. Its other requests wait in a line of their own, the
    // callers' lines taking turns.
    int CallerSharePercent = 0;
    // "caller_queue_limit": requests of one caller waiting in a kind's line; past it
    // 429 with Retry-After. Default 256.
    int CallerQueueLimit = 0;
    // "queue_wait_ms": how long a request waits in its line for a worker before it is
    // answered 503 with Retry-After; default 10000, well under the reads' deadline.
    int QueueWaitMs = 0;
    // "lock_wait_share_percent": the part of the store workers reads may hold with
    // their whole read_lock_timeout, 1 to 100, default 50; the others, and every read
    // that starts while others wait in the line, wait busy_read_lock_timeout at most.
    int LockWaitSharePercent = 0;
  } Work;
  // "request_timeouts": how long a request of each kind may take once it has been read
  // (duration texts); past it the answer is 503 "request timed out" and its statements
  // are cancelled. Defaults below; each at most 5m, the write limit of a response.
  struct RequestTimeoutTexts {
    std::string Reads;        // "reads": other GET requests, default "60s"
    std::string Writes;       // "writes": other requests, default "120s"
    std::string Reports;      // "reports": /reports/*, /diagnostics/*, default "120s"
    std::string Simulations;  // "simulations": /simulation/*, default "180s"
    std::string Exports;      // "exports": device, drawing and backup exports, default "300s"
    std::string Imports;      // "imports": icon packs, ROAs, restores, default "300s"
  } RequestTimeouts;
  // "read_lock_timeout": how long a statement of a read (or a sign-in) waits for a lock
  // another session holds before it gives up with 503; default "5s". Writes wait for
  // locks up to their deadline.
  std::string ReadLockTimeout;
  // "busy_read_lock_timeout": the lock wait of a read that starts while other requests
  // wait in its line, or past the store workers' lock_wait_share_percent; default
  // "250ms", so that reads of one locked table cycle through the workers instead of
  // holding them.
  std::string BusyReadLockTimeout;

  // The lane's own bounds (health, version and local sign-in, refresh and logout), kept
  // short so that a locked table or a slow client costs a lane thread only briefly.
  struct LaneTexts {
    // "lane_timeout": how long a lane request may take once read; default "5s". A
    // sign-in through a directory is bounded by it as a whole.
    std::string Timeout;
    // "directory_slots": directory binds (LDAP) and identity-provider calls (OIDC
    // discovery, keys, token exchange) that run at once, each kind on its own; past it
    // such a sign-in answers 503. Default 2, at most lane_workers - 1.
    int DirectorySlots = 0;
    // "sign_in_connections": database connections kept for the lane's statements,
    // apart from the requests' pool; default 4.
    int SignInConnections = 0;
  } Lane;

  struct Deadlines {
    std::chrono::milliseconds Reads, Writes, Reports, Simulations, Exports, Imports, ReadLock, Lane, BusyReadLock;
  };
  // The parsed texts; errors name the key ("api.request_timeouts.reads: ...").
  Result<Deadlines> RequestDeadlines() const;
  // "login_hash_concurrency": sign-in password checks (bcrypt) that run at once,
  // shared in turns across client address prefixes; default 4.
  int LoginHashConcurrency = 0;
  // "audit_spill_bytes": bytes of sign-in audit entries held in memory past the
  // background writer's queue of 256 while they cannot be written (a locked audit
  // table, the database away); past it an entry is logged whole and counted instead.
  // Default 16777216 (16 MiB).
  int64_t AuditSpillBytes = 0;
  // "request_helper_connections": connections one request's statements beside its own
  // hold at once, within database.helper_connections; past it they run one after the
  // other. Default 2.
  int RequestHelperConnections = 0;

  bool TopologyCacheEnabled() const { return TopologyCache != "off"; }
};

// True when the listen address ("host:port", "[v6]:port") is a loopback address or
// localhost; an empty host (all interfaces) is not.
bool LoopbackOnlyListen(std::string_view listen);

// The `auth` section.
struct JWTAuthConfig {
  std::string JWTSecret;        // "jwt_secret" (a secret, no default)
  std::string AccessTokenTTL;   // "access_token_ttl", duration text, default "15m"
  std::string RefreshTokenTTL;  // "refresh_token_ttl", duration text, default "168h"
  int BcryptCost = 0;           // "bcrypt_cost", 12 when unset or 0
  bool SecureCookies = false;   // "secure_cookies"
  bool SecureCookiesSet = false;  // the file gave "secure_cookies" (else the listener decides)

  // Whether cookies carry Secure for an API listening on `listen` (always plain HTTP;
  // TLS ends at a proxy): as the file says, else yes unless only this machine can
  // connect (a loopback address or localhost).
  bool CookiesSecure(std::string_view listen) const;

  // The parsed TTLs; errors "parse access_token_ttl %q: ..." / "parse refresh_token_ttl %q: ...".
  Result<std::chrono::nanoseconds> AccessTTL() const;
  Result<std::chrono::nanoseconds> RefreshTTL() const;
};

// The `metrics` section.
struct MetricsConfig {
  bool Enabled = false;  // "enabled"
  std::string Listen;    // "listen", default ":9090"
};

// The values libpq takes for sslmode.
inline constexpr std::string_view kSSLModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

// The `snmp` section.
struct SNMPConfig {
  int DiscoveryIntervalSeconds = 0;   // "discovery_interval_seconds", below 1 → 21600
  int StatsRetentionDays = 0;         // "stats_retention_days", below 1 → 30
  bool ISISBootstrapEnabled = false;  // "isis_bootstrap_enabled"

  std::chrono::seconds DiscoveryInterval() const { return std::chrono::seconds(DiscoveryIntervalSeconds); }
};

// The `topology` section.
struct TopologyConfig {
  int StaleRetentionHours = 0;  // "stale_retention_hours", below 1 → 168
};

// The `bmp` section.
struct BMPConfig {
  std::string ListenAddress;              // "listen_address", default "127.0.0.1:11019"
  std::vector<std::string> AllowedCIDRs;  // "allowed_cidrs": empty = no restriction
  int MaxConnections = 0;                 // "max_connections", default 100
  int MaxConnectionsPerIP = 0;            // "max_connections_per_ip", default 2
  int MaxMessageSize = 0;                 // "max_message_size": bytes, default 65583
  bool AllowNATFallback = false;          // "allow_nat_fallback"
  std::string MetricsListen;              // "metrics_listen", default "127.0.0.1:9094"
};

// The `bgp_history` section.
struct BGPHistoryConfig {
  std::optional<bool> Enabled;         // "enabled": absent means on
  std::optional<int> DebounceSeconds;  // "debounce_seconds": absent means 30, negative 0
  int StormCeilingPerHour = 0;         // "storm_ceiling_per_hour", below 1 → 1000000
  int RIBBufferCap = 0;                // "rib_buffer_cap", below 1 → 500000

  bool IsEnabled() const { return Enabled.value_or(true); }
  std::chrono::seconds DebounceWindow() const { return std::chrono::seconds(DebounceSeconds.value_or(30)); }
};

// The `collector_manager` section.
struct CollectorManagerConfig {
  // "create_tunnels": absent means on. Off when another program provides the tunnel
  // device of each collector ("gre-<8 hex>" or "isis-<8 hex>" after the configuration's
  // ID); the manager's collectors then use the device as they find it.
  std::optional<bool> CreateTunnels;

  bool TunnelsCreated() const { return CreateTunnels.value_or(true); }
};

// The `notifications` section: what the senders of alert notifications and channel
// tests (the engine and the api) may reach.
struct NotificationsConfig {
  // "smtp_allowed_destinations": the SMTP servers e-mail channels may use, entries
  // "HOST:PORT" as internal/mail/destinations.h reads them ("*:25", "127.0.0.1:2525",
  // "10.0.0.0/8:587", "[::1]:25", "relay.example.org:587"); default the mail ports
  // 25, 465 and 587 on any host.
  std::vector<std::string> SMTPAllowedDestinations;
};

struct ServerConfig {
  DatabaseConfig Database;      // "database"
  NATSConfig NATS;              // "nats"
  APIConfig API;                // "api"
  JWTAuthConfig Auth;           // "auth"
  MetricsConfig Metrics;        // "metrics"
  LoggingConfig Logging;        // "logging"
  SNMPConfig SNMP;              // "snmp"
  TopologyConfig Topology;      // "topology"
  BMPConfig BMP;                // "bmp"
  BGPHistoryConfig BGPHistory;  // "bgp_history"
  CollectorManagerConfig CollectorManager;  // "collector_manager"
  NotificationsConfig Notifications;        // "notifications"
  std::string EncryptionKey;    // "encryption_key": standard base64 of 32 bytes (a secret)
  int EventRetentionDays = 0;   // "event_retention_days", below 1 → 90

  // Fills empty or zero values (and out-of-range ones the rules map) with defaults.
  void ApplyDefaults();
  // Checks a defaulted record; the first refusal names the key.
  Status Validate() const;
};

// Reads, expands, parses, defaults and validates the file at `path`. `unset`, when
// given, receives the environment variables the file refers to without a default
// that are not set (they read as empty text), for the caller to warn about.
Result<ServerConfig> LoadServerConfig(const std::string& path, std::vector<std::string>* unset = nullptr);
// The same from text already in memory; `env` resolves the environment references.
Result<ServerConfig> LoadServerConfigText(std::string_view text, const EnvLookup& env = ProcessEnv(),
                                          std::vector<std::string>* unset = nullptr);

}  // namespace lantix::config
