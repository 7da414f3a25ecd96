#include "internal/config/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/config/duration.h"
#include "internal/config/netaddr.h"
#include "internal/config/quote.h"
#include "internal/config/yaml_reader.h"
#include "internal/mail/destinations.h"

namespace lantix::config {
namespace {

constexpr std::string_view kSynchronousCommitValues[] = {"on", "off", "local", "remote_write",
                                                          "remote_apply"};
constexpr std::string_view kEncryptedSSLModes[] = {"require", "verify-ca", "verify-full"};

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

bool IsLocalHost(std::string_view host) {
  if (host.empty() || host[0] == '/' || host[0] == '@') return true;  // Unix-domain socket
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  auto ip = net::ParseIP(host);
  if (!ip) return false;
  if (auto v4 = IPv4Number(*ip)) return (*v4 >> 24) == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return ip->Bytes == kLoopback6;
}

// The host of one "host[:port]" item of a URL's host list.
std::string_view HostOfItem(std::string_view item) {
  if (!item.empty() && item[0] == '[') {
    auto close = item.find(']');
    return close == std::string_view::npos ? item.substr(1) : item.substr(1, close - 1);
  }
  return item.substr(0, item.find(':'));
}

bool HasURLScheme(std::string_view url) {
  return url.starts_with("postgres://") || url.starts_with("postgresql://");
}

// Reads the hosts and sslmode of a postgres:// URL. A URL that cannot be read counts
// as unencrypted and remote, so the operator is warned rather than reassured.
bool URLIsUnencryptedRemote(std::string_view url) {
  if (!HasURLScheme(url)) return true;
  std::string_view rest = url.substr(url.find("//") + 2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string sslmode;
  std::string query_host;
  bool has_query_host = false;
  if (!query.empty()) {
    for (std::string_view param : Split(query, '&')) {
      auto eq = param.find('=');
      std::string key = PercentDecode(param.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : PercentDecode(param.substr(eq + 1));
      if (key == "sslmode") sslmode = value;
      if (key == "host") {
        query_host = value;
        has_query_host = true;
      }
    }
  }
  for (auto mode : kEncryptedSSLModes) {
    if (sslmode == mode) return false;
  }
  std::vector<std::string> hosts;
  if (has_query_host) {
    for (auto h : Split(query_host, ',')) hosts.emplace_back(h);
  } else {
    for (auto item : Split(authority, ',')) hosts.push_back(PercentDecode(HostOfItem(item)));
  }
  for (const std::string& h : hosts) {
    if (!IsLocalHost(h)) return true;
  }
  return false;
}

bool IsHostText(std::string_view host) {
  if (host.empty()) return false;
  if (host[0] == '/') return true;
  if (net::ParseIP(host)) return true;
  // Digits and dots only read as an IPv4 address that is none ("300.1.1.1").
  if (std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
    return false;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

Status NotNegative(int64_t value, std::string_view key) {
  if (value < 0) return Fail(Code::kInvalid, fmt::format("{} must be zero or positive", key));
  return Ok();
}

Result<std::chrono::nanoseconds> ParseTTL(std::string_view key, const std::string& text) {
  auto d = ParseDuration(text);
  if (!d) return FailWrap(d.error(), fmt::format("parse {} {}", key, QuoteText(text)));
  return *d;
}

void Decode(const YAML::Node& root, ServerConfig* c, yaml::Problems* p) {
  yaml::MapReader top(root, "", p);
  {
    auto m = top.Map("database");
    DatabaseConfig& d = c->Database;
    m.Text("url", &d.ConnectionURL);
    m.Text("host", &d.Host);
    m.Int("port", &d.Port);
    m.Text("user", &d.User);
    m.Text("password", &d.Password);
    m.Text("name", &d.Name);
    m.Text("sslmode", &d.SSLMode);
    m.Int("max_connections", &d.MaxConnections);
    m.Int("helper_connections", &d.HelperConnections);
    m.Text("synchronous_commit", &d.SynchronousCommit);
    m.Finish();
  }
  {
    auto m = top.Map("nats");
    m.Text("url", &c->NATS.URL);
    m.Text("token", &c->NATS.Token);
    m.Finish();
  }
  {
    auto m = top.Map("api");
    APIConfig& a = c->API;
    m.Text("listen", &a.Listen);
    m.TextList("cors_origins", &a.CORSOrigins);
    m.Bool("ssh_recording", &a.SSHRecording);
    m.Int64("max_restore_size", &a.MaxRestoreSize);
    m.Text("restore_staging_dir", &a.RestoreStagingDir);
    m.Text("restore_database_dir", &a.RestoreDatabaseDir);
    m.Int64("restore_min_free_bytes", &a.RestoreMinFreeBytes);
    m.Int("restore_min_free_percent", &a.RestoreMinFreePercent);
    m.Text("topology_cache", &a.TopologyCache);
    m.TextList("trusted_proxies", &a.TrustedProxies);
    m.Int("max_connections_per_address", &a.MaxConnectionsPerAddress);
    m.Int("lane_workers", &a.Work.LaneWorkers);
    m.Int("store_workers", &a.Work.StoreWorkers);
    m.Int("stream_workers", &a.Work.StreamWorkers);
    m.Int("heavy_workers", &a.Work.HeavyWorkers);
    m.Int64("heavy_memory_budget", &a.Work.HeavyMemoryBudget);
    m.Int64("heavy_request_estimate", &a.Work.HeavyRequestEstimate);
    m.Int("heavy_wait_ms", &a.Work.HeavyWaitMs);
    m.Int64("unsent_bytes_budget", &a.Work.UnsentBytesBudget);
    m.Int64("body_bytes_budget", &a.Work.BodyBytesBudget);
    m.Int("write_stall_seconds", &a.Work.WriteStallSeconds);
    m.Int("caller_share_percent", &a.Work.CallerSharePercent);
    m.Int("caller_queue_limit", &a.Work.CallerQueueLimit);
    m.Int("queue_wait_ms", &a.Work.QueueWaitMs);
    m.Int("lock_wait_share_percent", &a.Work.LockWaitSharePercent);
    m.Int("max_connections", &a.Listener.MaxConnections);
    m.Int("descriptor_reserve", &a.Listener.DescriptorReserve);
    m.Int("io_threads", &a.Listener.IOThreads);
    m.Int("write_workers", &a.Listener.WriteWorkers);
    m.Int64("stream_min_bytes_per_second", &a.Listener.StreamMinBytesPerSecond);
    m.Int64("body_min_bytes_per_second", &a.Listener.BodyMinBytesPerSecond);
    {
      auto t = m.Map("request_timeouts");
      t.Text("reads", &a.RequestTimeouts.Reads);
      t.Text("writes", &a.RequestTimeouts.Writes);
      t.Text("reports", &a.RequestTimeouts.Reports);
      t.Text("simulations", &a.RequestTimeouts.Simulations);
      t.Text("exports", &a.RequestTimeouts.Exports);
      t.Text("imports", &a.RequestTimeouts.Imports);
      t.Finish();
    }
    m.Text("read_lock_timeout", &a.ReadLockTimeout);
    m.Text("busy_read_lock_timeout", &a.BusyReadLockTimeout);
    m.Text("lane_timeout", &a.Lane.Timeout);
    m.Int("directory_slots", &a.Lane.DirectorySlots);
    m.Int("sign_in_connections", &a.Lane.SignInConnections);
    m.Int("login_hash_concurrency", &a.LoginHashConcurrency);
    m.Int64("audit_spill_bytes", &a.AuditSpillBytes);
    m.Int("request_helper_connections", &a.RequestHelperConnections);
    m.Finish();
  }
  {
    auto m = top.Map("auth");
    JWTAuthConfig& a = c->Auth;
    m.Text("jwt_secret", &a.JWTSecret);
    m.Text("access_token_ttl", &a.AccessTokenTTL);
    m.Text("refresh_token_ttl", &a.RefreshTokenTTL);
    m.Int("bcrypt_cost", &a.BcryptCost);
    a.SecureCookiesSet = m.Has("secure_cookies");
    m.Bool("secure_cookies", &a.SecureCookies);
    m.Finish();
  }
  {
    auto m = top.Map("metrics");
    m.Bool("enabled", &c->Metrics.Enabled);
    m.Text("listen", &c->Metrics.Listen);
    m.Finish();
  }
  {
    auto m = top.Map("logging");
    m.Text("level", &c->Logging.Level);
    m.Text("format", &c->Logging.Format);
    m.Int("max_rate", &c->Logging.MaxRate);
    m.Finish();
  }
  {
    auto m = top.Map("snmp");
    m.Int("discovery_interval_seconds", &c->SNMP.DiscoveryIntervalSeconds);
    m.Int("stats_retention_days", &c->SNMP.StatsRetentionDays);
    m.Bool("isis_bootstrap_enabled", &c->SNMP.ISISBootstrapEnabled);
    m.Finish();
  }
  {
    auto m = top.Map("topology");
    m.Int("stale_retention_hours", &c->Topology.StaleRetentionHours);
    m.Finish();
  }
  {
    auto m = top.Map("bmp");
    BMPConfig& b = c->BMP;
    m.Text("listen_address", &b.ListenAddress);
    m.TextList("allowed_cidrs", &b.AllowedCIDRs);
    m.Int("max_connections", &b.MaxConnections);
    m.Int("max_connections_per_ip", &b.MaxConnectionsPerIP);
    m.Int("max_message_size", &b.MaxMessageSize);
    m.Bool("allow_nat_fallback", &b.AllowNATFallback);
    m.Text("metrics_listen", &b.MetricsListen);
    m.Finish();
  }
  {
    auto m = top.Map("bgp_history");
    BGPHistoryConfig& h = c->BGPHistory;
    m.OptionalBool("enabled", &h.Enabled);
    m.OptionalInt("debounce_seconds", &h.DebounceSeconds);
    m.Int("storm_ceiling_per_hour", &h.StormCeilingPerHour);
    m.Int("rib_buffer_cap", &h.RIBBufferCap);
    m.Finish();
  }
  {
    auto m = top.Map("collector_manager");
    m.OptionalBool("create_tunnels", &c->CollectorManager.CreateTunnels);
    m.Finish();
  }
  {
    auto m = top.Map("notifications");
    m.TextList("smtp_allowed_destinations", &c->Notifications.SMTPAllowedDestinations);
    m.Finish();
  }
  top.Text("encryption_key", &c->EncryptionKey);
  top.Int("event_retention_days", &c->EventRetentionDays);
  top.Finish();
}

template <typename T>
void DefaultIfZero(T* value, T fallback) {
  if (*value == T{}) *value = fallback;
}
void DefaultIfBelowOne(int* value, int fallback) {
  if (*value < 1) *value = fallback;
}

}  // namespace

Status ValidateSynchronousCommit(std::string_view value) {
  if (value.empty()) return Ok();
  for (auto v : kSynchronousCommitValues) {
    if (value == v) return Ok();
  }
  return Fail(Code::kInvalid, "invalid synchronous_commit value " + QuoteText(value));
}

bool OverridesSynchronousCommit(std::string_view value) { return !value.empty() && value != "on"; }

std::string DatabaseConfig::URL() const {
  if (!ConnectionURL.empty()) return ConnectionURL;
  std::string url = "postgres://";
  if (!User.empty() || !Password.empty()) {
    url += PercentEncode(User);
    if (!Password.empty()) url += ":" + PercentEncode(Password);
    url += "@";
  }
  std::string host = Host.empty() ? "localhost" : Host;
  bool socket_dir = host[0] == '/';
  std::vector<std::string> params;
  if (socket_dir) {
    params.push_back("host=" + PercentEncode(host));
    if (Port != 0) params.push_back(fmt::format("port={}", Port));
  } else {
    url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (Port != 0) url += fmt::format(":{}", Port);
  }
  url += "/" + PercentEncode(Name);
  if (!SSLMode.empty()) params.push_back("sslmode=" + PercentEncode(SSLMode));
  for (size_t i = 0; i < params.size(); ++i) url += (i == 0 ? "?" : "&") + params[i];
  return url;
}

bool DatabaseConfig::IsUnencryptedRemote() const {
  if (!ConnectionURL.empty()) return URLIsUnencryptedRemote(ConnectionURL);
  for (auto mode : kEncryptedSSLModes) {
    if (SSLMode == mode) return false;
  }
  return !IsLocalHost(Host.empty() ? std::string_view("localhost") : std::string_view(Host));
}

Result<APIConfig::Deadlines> APIConfig::RequestDeadlines() const {
  // Past the write limit a response could not be sent anyway.
  constexpr std::chrono::milliseconds kMost = std::chrono::minutes(5);
  Deadlines out{};
  // An empty text takes the default. No default is below the slowest request of its
  // kind measured at size; an operator may lower them.
  struct Key {
    std::string_view name, fallback;
    const std::string* text;
    std::chrono::milliseconds* into;
  };
  const Key keys[] = {
      {"api.request_timeouts.reads", "60s", &RequestTimeouts.Reads, &out.Reads},
      {"api.request_timeouts.writes", "120s", &RequestTimeouts.Writes, &out.Writes},
      {"api.request_timeouts.reports", "120s", &RequestTimeouts.Reports, &out.Reports},
      {"api.request_timeouts.simulations", "180s", &RequestTimeouts.Simulations, &out.Simulations},
      {"api.request_timeouts.exports", "300s", &RequestTimeouts.Exports, &out.Exports},
      {"api.request_timeouts.imports", "300s", &RequestTimeouts.Imports, &out.Imports},
      {"api.read_lock_timeout", "5s", &ReadLockTimeout, &out.ReadLock},
      {"api.lane_timeout", "5s", &Lane.Timeout, &out.Lane},
      {"api.busy_read_lock_timeout", "250ms", &BusyReadLockTimeout, &out.BusyReadLock},
  };
  for (const Key& k : keys) {
    const std::string text = k.text->empty() ? std::string(k.fallback) : *k.text;
    auto d = ParseDuration(text);
    if (!d) return FailWrap(d.error(), fmt::format("{} {}", k.name, QuoteText(text)));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    if (ms < std::chrono::milliseconds(1) || ms > kMost)
      return Fail(Code::kInvalid, fmt::format("{} {} must be between 1ms and 5m", k.name, QuoteText(text)));
    *k.into = ms;
  }
  return out;
}

Result<std::chrono::nanoseconds> JWTAuthConfig::AccessTTL() const {
  return ParseTTL("access_token_ttl", AccessTokenTTL);
}

Result<std::chrono::nanoseconds> JWTAuthConfig::RefreshTTL() const {
  return ParseTTL("refresh_token_ttl", RefreshTokenTTL);
}

void ServerConfig::ApplyDefaults() {
  if (Database.ConnectionURL.empty()) {
    DefaultIfZero<std::string>(&Database.Host, "localhost");
    DefaultIfZero(&Database.Port, kDefaultDatabasePort);
  }
  DefaultIfZero(&Database.MaxConnections, kDefaultMaxConnections);

  DefaultIfZero<std::string>(&API.Listen, "0.0.0.0:8080");
  if (API.CORSOrigins.empty()) API.CORSOrigins = {"https://localhost:3443"};
  DefaultIfZero<std::string>(&API.RestoreStagingDir, "/var/lib/lantix/restore");
  DefaultIfZero<std::string>(&API.RestoreDatabaseDir, "/var/lib/postgresql");
  DefaultIfZero<int64_t>(&API.RestoreMinFreeBytes, 5368709120);
  DefaultIfZero(&API.RestoreMinFreePercent, 10);

  DefaultIfZero<std::string>(&Auth.AccessTokenTTL, "15m");
  DefaultIfZero<std::string>(&Auth.RefreshTokenTTL, "168h");
  DefaultIfZero(&Auth.BcryptCost, 12);

  DefaultIfZero(&API.MaxConnectionsPerAddress, kDefaultMaxConnectionsPerAddress);
  DefaultIfZero(&API.Work.LaneWorkers, 4);
  DefaultIfZero<int64_t>(&API.Work.HeavyRequestEstimate, 256LL << 20);
  DefaultIfZero(&API.Work.HeavyWaitMs, 2000);
  DefaultIfZero(&API.Work.WriteStallSeconds, 30);
  DefaultIfZero(&API.Work.CallerSharePercent, 50);
  DefaultIfZero(&API.Work.CallerQueueLimit, 256);
  DefaultIfZero(&API.Work.QueueWaitMs, 10000);
  DefaultIfZero(&API.Work.LockWaitSharePercent, 50);
  DefaultIfZero(&API.Listener.DescriptorReserve, 256);
  DefaultIfZero(&API.Listener.StreamMinBytesPerSecond, int64_t{16384});
  DefaultIfZero(&API.Listener.BodyMinBytesPerSecond, int64_t{4096});
  DefaultIfZero(&API.LoginHashConcurrency, kDefaultLoginHashConcurrency);
  DefaultIfZero<int64_t>(&API.AuditSpillBytes, int64_t{16} << 20);
  // The lane's bounds: fewer directory slots than lane workers.
  if (API.Lane.DirectorySlots == 0) API.Lane.DirectorySlots = std::clamp(API.Work.LaneWorkers - 1, 1, 2);
  DefaultIfZero(&API.Lane.SignInConnections, 4);
  DefaultIfZero<std::string>(&Metrics.Listen, ":9090");

  DefaultIfZero<std::string>(&Logging.Level, "info");
  DefaultIfZero<std::string>(&Logging.Format, "json");
  DefaultIfBelowOne(&Logging.MaxRate, kDefaultLogMaxRate);

  DefaultIfBelowOne(&SNMP.DiscoveryIntervalSeconds, 6 * 3600);
  DefaultIfBelowOne(&SNMP.StatsRetentionDays, 30);
  DefaultIfBelowOne(&Topology.StaleRetentionHours, 168);

  DefaultIfZero<std::string>(&BMP.ListenAddress, "127.0.0.1:11019");
  DefaultIfZero(&BMP.MaxConnections, 100);
  DefaultIfZero(&BMP.MaxConnectionsPerIP, 2);
  // The largest legal Route Monitoring message with extended BGP messages: a
  // 65,535-byte UPDATE behind the 6-byte common and the 42-byte per-peer header.
  DefaultIfZero(&BMP.MaxMessageSize, 65583);
  DefaultIfZero<std::string>(&BMP.MetricsListen, "127.0.0.1:9094");

  if (BGPHistory.DebounceSeconds && *BGPHistory.DebounceSeconds < 0) BGPHistory.DebounceSeconds = 0;
  DefaultIfBelowOne(&BGPHistory.StormCeilingPerHour, 1000000);
  DefaultIfBelowOne(&BGPHistory.RIBBufferCap, 500000);

  DefaultIfBelowOne(&EventRetentionDays, 90);

  if (Notifications.SMTPAllowedDestinations.empty())
    Notifications.SMTPAllowedDestinations = mail::Destinations::DefaultEntries();
}

Status ServerConfig::Validate() const {
  const DatabaseConfig& d = Database;
  if (!d.ConnectionURL.empty()) {
    if (!d.Host.empty() || d.Port != 0 || !d.User.empty() || !d.Password.empty() || !d.Name.empty() ||
        !d.SSLMode.empty()) {
      return Fail(Code::kInvalid,
                  "database.url cannot be combined with database.host, database.port, database.user, "
                  "database.password, database.name or database.sslmode");
    }
    // The URL holds the password: the message must not show it.
    if (!HasURLScheme(d.ConnectionURL)) {
      return Fail(Code::kInvalid, "database.url must begin with postgres:// or postgresql://");
    }
  } else {
    if (!IsHostText(d.Host)) {
      return Fail(Code::kInvalid, "database.host: " + QuoteText(d.Host) +
                                      " is not a host name, an IP address or a socket directory");
    }
    if (d.Port < 1 || d.Port > 65535) {
      return Fail(Code::kInvalid, "database.port must be between 1 and 65535");
    }
    if (!d.SSLMode.empty() && std::find(std::begin(kSSLModes), std::end(kSSLModes), d.SSLMode) == std::end(kSSLModes)) {
      return Fail(Code::kInvalid, "database.sslmode: " + QuoteText(d.SSLMode) +
                                      " is not one of disable, allow, prefer, require, verify-ca, verify-full");
    }
  }
  if (auto st = NotNegative(d.MaxConnections, "database.max_connections"); !st) return st;
  if (auto st = NotNegative(d.HelperConnections, "database.helper_connections"); !st) return st;
  if (const int pool = d.MaxConnections > 0 ? d.MaxConnections : 40; d.HelperConnections >= pool && d.HelperConnections > 0)
    return Fail(Code::kInvalid, fmt::format("database.helper_connections {} must be below database.max_connections "
                                            "{}, so that the ordinary statements keep connections",
                                            d.HelperConnections, pool));
  if (auto st = ValidateSynchronousCommit(d.SynchronousCommit); !st) return st;

  if (auto st = CheckListenAddress("api.listen", API.Listen); !st) return st;
  if (API.MaxRestoreSize < 0) {
    return Fail(Code::kInvalid, "api.max_restore_size must be zero or positive");
  }
  if (API.RestoreMinFreeBytes < 0) {
    return Fail(Code::kInvalid, "api.restore_min_free_bytes must be zero or positive");
  }
  if (API.RestoreMinFreePercent < 1 || API.RestoreMinFreePercent > 100) {
    return Fail(Code::kInvalid, "api.restore_min_free_percent must be between 1 and 100");
  }

  if (auto ttl = Auth.AccessTTL(); !ttl) return FailWrap(ttl.error(), "parse auth config");
  if (auto ttl = Auth.RefreshTTL(); !ttl) return FailWrap(ttl.error(), "parse auth config");

  if (auto st = NotNegative(API.MaxConnectionsPerAddress, "api.max_connections_per_address"); !st) return st;
  for (auto [value, key] : {std::pair<int64_t, std::string_view>{API.Work.LaneWorkers, "api.lane_workers"},
                            {API.Work.StoreWorkers, "api.store_workers"},
                            {API.Work.StreamWorkers, "api.stream_workers"},
                            {API.Work.HeavyWorkers, "api.heavy_workers"},
                            {API.Work.HeavyMemoryBudget, "api.heavy_memory_budget"},
                            {API.Work.HeavyRequestEstimate, "api.heavy_request_estimate"},
                            {API.Work.HeavyWaitMs, "api.heavy_wait_ms"},
                            {API.Work.UnsentBytesBudget, "api.unsent_bytes_budget"},
                            {API.Work.BodyBytesBudget, "api.body_bytes_budget"},
                            {API.Work.WriteStallSeconds, "api.write_stall_seconds"},
                            {API.Work.CallerQueueLimit, "api.caller_queue_limit"},
                            {API.Work.QueueWaitMs, "api.queue_wait_ms"},
                            {API.Listener.MaxConnections, "api.max_connections"},
                            {API.Listener.DescriptorReserve, "api.descriptor_reserve"},
                            {API.Listener.IOThreads, "api.io_threads"},
                            {API.Listener.WriteWorkers, "api.write_workers"},
                            {API.Listener.StreamMinBytesPerSecond, "api.stream_min_bytes_per_second"},
                            {API.Listener.BodyMinBytesPerSecond, "api.body_min_bytes_per_second"},
                            {API.AuditSpillBytes, "api.audit_spill_bytes"}})
    if (auto st = NotNegative(value, key); !st) return st;
  if (auto d = API.RequestDeadlines(); !d) return Fail(d.error());
  for (auto [value, key] : {std::pair<int, std::string_view>{API.Work.CallerSharePercent, "api.caller_share_percent"},
                            {API.Work.LockWaitSharePercent, "api.lock_wait_share_percent"}})
    if (value < 1 || value > 100) return Fail(Code::kInvalid, fmt::format("{} must be between 1 and 100", key));
  if (auto st = NotNegative(API.LoginHashConcurrency, "api.login_hash_concurrency"); !st) return st;
  if (auto st = NotNegative(API.RequestHelperConnections, "api.request_helper_connections"); !st) return st;
  if (auto st = NotNegative(API.Lane.DirectorySlots, "api.directory_slots"); !st) return st;
  if (auto st = NotNegative(API.Lane.SignInConnections, "api.sign_in_connections"); !st) return st;
  if (API.Work.LaneWorkers > 1 && API.Lane.DirectorySlots >= API.Work.LaneWorkers)
    return Fail(Code::kInvalid, fmt::format("api.directory_slots {} must be below api.lane_workers {}, so that "
                                            "health and local sign-in keep a thread",
                                            API.Lane.DirectorySlots, API.Work.LaneWorkers));
  if (auto st = CheckListenAddress("metrics.listen", Metrics.Listen); !st) return st;

  if (auto st = CheckListenAddress("bmp.listen_address", BMP.ListenAddress); !st) return st;
  if (auto st = CheckListenAddress("bmp.metrics_listen", BMP.MetricsListen); !st) return st;
  for (const std::string& cidr : BMP.AllowedCIDRs) {
    if (!ParseIPPrefix(cidr)) {
      return Fail(Code::kInvalid,
                  "bmp.allowed_cidrs: " + QuoteText(cidr) + " is not a CIDR prefix (e.g. 10.0.0.0/8 or 2001:db8::/32)");
    }
  }
  if (auto st = NotNegative(BMP.MaxConnections, "bmp.max_connections"); !st) return st;
  if (auto st = NotNegative(BMP.MaxConnectionsPerIP, "bmp.max_connections_per_ip"); !st) return st;
  if (auto st = NotNegative(BMP.MaxMessageSize, "bmp.max_message_size"); !st) return st;

  if (auto d = mail::Destinations::Parse(Notifications.SMTPAllowedDestinations); !d) {
    return FailWrap(d.error(), std::string(mail::kAllowedDestinationsKey));
  }

  // Every role talks to the bus; without a server it could only fail later.
  if (NATS.URL.empty()) return Fail(Code::kInvalid, "nats.url is required");
  if (auto st = CheckNATSURL("nats.url", NATS.URL); !st) return st;
  return Ok();
}

Result<ServerConfig> LoadServerConfigText(std::string_view text, const EnvLookup& env,
                                          std::vector<std::string>* unset) {
  std::vector<Expansion> used;
  auto expanded = ExpandEnv(text, env, &used);
  if (!expanded) return FailWrap(expanded.error(), "expand environment");
  auto root = yaml::ParseDocument(*expanded);
  if (!root) return Fail(HideExpandedValues(root.error(), used));
  ServerConfig cfg;
  yaml::Problems problems;
  try {
    Decode(*root, &cfg, &problems);
  } catch (const std::exception&) {
    return Fail(Code::kInvalid, "read server configuration: unexpected YAML structure");
  }
  if (unset != nullptr) *unset = UnsetVariables(used);
  if (auto st = problems.status(); !st) return Fail(HideExpandedValues(st.error(), used));
  cfg.ApplyDefaults();
  if (auto st = cfg.Validate(); !st) {
    return Fail(yaml::NoteUnsetReferences(HideExpandedValues(st.error(), used), problems, used));
  }
  return cfg;
}

Result<ServerConfig> LoadServerConfig(const std::string& path, std::vector<std::string>* unset) {
  auto text = ReadConfigFile(path);
  if (!text) return Fail(text.error());
  auto cfg = LoadServerConfigText(*text, ProcessEnv(), unset);
  if (!cfg) return FailWrap(cfg.error(), "config file " + QuoteText(path));
  return cfg;
}

bool LoopbackOnlyListen(std::string_view listen) {
  std::string_view host = listen;
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    host = host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char ch : host) {
    if (ch == '.') ++dots;
    else if (ch < '0' || ch > '9') return false;
  }
  return dots == 3;
}

bool JWTAuthConfig::CookiesSecure(std::string_view listen) const {
  return SecureCookiesSet ? SecureCookies : !LoopbackOnlyListen(listen);
}

}  // namespace lantix::config
