// `lantix api -c server.yaml`: the HTTP API role. The common shell brings up the
// configuration, logging, bus and metrics; this opens the store, builds the token
// configuration and the server, listens, and on a signal shuts the listener down
// within 5 s before the store closes. An hourly task deletes expired refresh tokens.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "cmd/lantix/commands.h"
#include "internal/api/handlers/operations_handler.h"
#include "internal/api/httpd/server.h"
#include "internal/api/server.h"
#include "internal/api/wshub/hub.h"
#include "internal/base/work_pool.h"
#include "internal/bus/nats/nats.h"
#include "internal/health/health.h"
#include "internal/mail/destinations.h"
#include "internal/metrics/http_metrics.h"
#include "internal/metrics/topo_cache_metrics.h"
#include "internal/metrics/ws_metrics.h"
#include "internal/roleshell/roleshell.h"
#include "internal/roleshell/store.h"
#include "internal/store/helper_connections.h"
#include "internal/store/migrations/migrations.h"
#include "internal/store/postgres/store.h"
#include "internal/topocache/topocache.h"

namespace lantix::cmd {

namespace {

Result<auth::Config> TokenConfig(const config::JWTAuthConfig& a, std::string_view listen,
                                 const logging::Logger& log) {
  auth::Config c;
  auto access = a.AccessTTL();
  if (!access) return FailWrap(access.error(), "parse auth config");
  auto refresh = a.RefreshTTL();
  if (!refresh) return FailWrap(refresh.error(), "parse auth config");
  c.AccessTokenTTL = *access;
  c.RefreshTokenTTL = *refresh;
  c.JWTSecret = a.JWTSecret;
  c.BcryptCost = a.BcryptCost > 0 ? a.BcryptCost : 12;
  // The listener speaks plain HTTP: TLS ends at a proxy in front of it. Cookies are
  // Secure unless the file says otherwise or nothing but this machine can connect.
  c.SecureCookies = a.CookiesSecure(listen);
  if (!a.SecureCookiesSet && !c.SecureCookies) {
    log.Info("cookies are sent without Secure: the API listens on loopback only over plain HTTP; set "
             "auth.secure_cookies: true when a TLS proxy on this machine serves it",
             {logging::String("listen", std::string(listen))});
  } else if (!c.SecureCookies) {
    log.Warn(
        "SECURITY WARNING: secure_cookies is disabled — auth cookies will be sent over HTTP; set secure_cookies: "
        "true for production");
  }
  if (c.JWTSecret.empty()) return Fail(Code::kInvalid, "auth.jwt_secret is required");
  if (c.JWTSecret.size() < 32) {
    // A short HS256 key can be found by trying keys against one captured token.
    return Fail(Code::kInvalid, fmt::format("auth.jwt_secret must be at least 32 bytes (it has {}); generate one "
                                            "with `openssl rand -base64 48`",
                                            c.JWTSecret.size()));
  }
  return c;
}

Status runAPI(roleshell::RoleEnv& env) {
  const config::ServerConfig& cfg = env.config;
  auto tokens = TokenConfig(cfg.Auth, cfg.API.Listen, env.log);
  if (!tokens) return Fail(tokens.error());

  auto st = roleshell::OpenStore(env.ctx, cfg, env.log);
  if (!st) return Fail(Wrap(st.error(), "open store"));

  std::unique_ptr<metrics::HTTPMetrics> http_metrics;
  if (env.metrics) {
    auto m = metrics::NewHTTPMetrics(*env.metrics);
    if (!m) {
      (*st)->Close();
      return Fail(Wrap(m.error(), "register http metrics"));
    }
    http_metrics = std::move(*m);
  }

  std::unique_ptr<metrics::WSMetrics> ws_metrics;
  if (env.metrics) {
    auto m = metrics::NewWSMetrics(*env.metrics);
    if (!m) {
      (*st)->Close();
      return Fail(Wrap(m.error(), "register websocket metrics"));
    }
    ws_metrics = std::move(*m);
  }

  // GET /health: a database round trip and the bus connection, and the services'
  // heartbeats. The round trip has a connection of its own: with every pooled one held
  // by requests waiting on a lock, the document still tells whether the database is up.
  bus::MessageBus* mb = &env.bus;
  auto checker = health::NewHealthChecker(
      (*st)->DedicatedPing(), [mb] { return bus::nats::IsConnected(*mb).value_or(false); }, env.bus);
  if (!checker) {
    (*st)->Close();
    return Fail(Wrap(checker.error(), "build health checker"));
  }

  // The live topology cache of path computation: off only for exactly "off".
  auto topo_cache = topocache::NewTopoCache(cfg.API.TopologyCache != "off", env.log);
  topocache::Start(topo_cache.get(), &env.bus);
  if (env.metrics) {
    auto* cache = topo_cache.get();
    auto reg = metrics::RegisterTopoCache(
        [cache] {
          auto s = topocache::GetStats(cache);
          return metrics::TopoCacheStats{s.hits, s.misses, s.evictions, s.entries};
        },
        *env.metrics);
    if (!reg) {
      (*st)->Close();
      return Fail(Wrap(reg.error(), "register topology cache metrics"));
    }
  }

  api::ServerOptions opts;
  opts.http_metrics = http_metrics.get();
  opts.health = checker->get();
  opts.bus = &env.bus;
  opts.ws_metrics = ws_metrics.get();
  opts.topology_cache = topo_cache.get();
  // Backup and restore read the database URL and the credential encryptor.
  opts.database_url = cfg.Database.URL();
  opts.encryptor = (*st)->GetEncryptor();
  // Only compared with the administrator's stored hash for the default-password
  // warning; never logged or kept elsewhere.
  if (const char* p = std::getenv(store::kAdminPasswordEnv)) opts.initial_admin_password = p;

  Status result = Ok();
  {
    auto server = api::Server::New(**st, *tokens, opts, cfg.API, env.log);
    if (!server) {
      (*st)->Close();
      return Fail(server.error());
    }
    // The e-mail channel tests reach only the SMTP servers the configuration admits
    // (validated when the file was loaded).
    {
      auto allowed = mail::Destinations::Parse(cfg.Notifications.SMTPAllowedDestinations);
      if (!allowed) {
        (*st)->Close();
        return FailWrap(allowed.error(), std::string(mail::kAllowedDestinationsKey));
      }
      api::handlers::DeliveryOptions delivery;
      delivery.smtp_allowed = std::move(*allowed);
      (*server)->Handlers().Operations().SetDeliveryOptions(std::move(delivery));
    }
    if (env.metrics) {
      std::shared_ptr<const api::UserStateCache> states = (*server)->SharedUserStates();
      std::vector<metrics::CallbackMetric> m = {
          {metrics::MetricType::kCounter,
           {"lantix_api_auth_state_reads_total",
            "Store reads of an account's authentication state by cookie requests (cache misses)."}},
          {metrics::MetricType::kGauge,
           {"lantix_api_auth_state_entries", "Accounts held in the authentication state cache."}}};
      auto collector = metrics::NewCallbackCollector(std::move(m), [states] {
        return std::vector<double>{static_cast<double>(states->StoreReads()), static_cast<double>(states->Size())};
      });
      if (!collector || !env.metrics->Register(*collector)) {
        (*st)->Close();
        return Fail(Code::kInternal, "register authentication state metrics");
      }
      std::shared_ptr<const api::SideWriteQueue> writes = (*server)->SharedSideWrites();
      std::vector<metrics::CallbackMetric> w = {
          {metrics::MetricType::kCounter,
           {"lantix_api_auth_audit_failures_total",
            "Sign-in audit entries that could not be kept or written (each logged whole as \"auth audit entries not written\")."}},
          {metrics::MetricType::kCounter,
           {"lantix_api_auth_audit_spilled_total",
            "Sign-in audit entries that waited in memory past the background writer's queue."}},
          {metrics::MetricType::kGauge,
           {"lantix_api_auth_audit_spill_high_bytes",
            "The most bytes of sign-in audit entries held past the writer's queue at once."}},
          {metrics::MetricType::kCounter,
           {"lantix_api_session_row_failures_total",
            "Sign-ins answered without a session row (and its cookie) because the row could not be written."}},
          {metrics::MetricType::kGauge,
           {"lantix_api_side_writes_pending", "Stamps and audit entries waiting for the background writer."}}};
      auto side = metrics::NewCallbackCollector(std::move(w), [writes] {
        return std::vector<double>{static_cast<double>(writes->audit_failures.load()),
                                   static_cast<double>(writes->audit_spilled.load()),
                                   static_cast<double>(writes->audit_spill_high_bytes.load()),
                                   static_cast<double>(writes->session_failures.load()),
                                   static_cast<double>(writes->Pending())};
      });
      if (!side || !env.metrics->Register(*side)) {
        (*st)->Close();
        return Fail(Code::kInternal, "register side write metrics");
      }
    }
    api::httpd::ServerOptions http;
    http.admit = (*server)->Built().admit;
    http.max_connections_per_address = cfg.API.MaxConnectionsPerAddress;
    {
      const auto& w = cfg.API.Work;
      // Sign-ins wait for their hashing turn on lane threads: those come on top.
      http.lane_workers = (w.LaneWorkers > 0 ? w.LaneWorkers : 4) + (*server)->SignInThreads();
      http.store_workers = w.StoreWorkers;
      http.stream_workers = w.StreamWorkers;
      http.heavy_workers = w.HeavyWorkers;
      // One what-if request computes its pages on at most as many workers as heavy
      // requests may run at once (the server's default share when not set).
      SetRequestWorkers(static_cast<size_t>(
          w.HeavyWorkers > 0 ? w.HeavyWorkers
                             : std::max(2, std::max(8, static_cast<int>(processorCount()) * 2) / 4)));
      // The statements a request runs beside its own take at most a share of the
      // pool together, and a few per request.
      const int pool = cfg.Database.MaxConnections > 0 ? cfg.Database.MaxConnections : store::postgres::kDefaultMaxConns;
      store::SetHelperConnections(
          cfg.Database.HelperConnections > 0 ? cfg.Database.HelperConnections : std::max(1, pool / 4),
          cfg.API.RequestHelperConnections > 0 ? cfg.API.RequestHelperConnections : 2);
      http.heavy_budget = w.HeavyMemoryBudget;
      http.heavy_estimate = w.HeavyRequestEstimate;
      http.heavy_wait = std::chrono::milliseconds(w.HeavyWaitMs);
      http.unsent_budget = w.UnsentBytesBudget;
      http.body_budget = w.BodyBytesBudget;
      http.stall_timeout = std::chrono::seconds(w.WriteStallSeconds);
      http.caller_share = w.CallerSharePercent;
      http.caller_queue_limit = static_cast<size_t>(w.CallerQueueLimit);
      http.queue_wait = std::chrono::milliseconds(w.QueueWaitMs);
      http.lock_wait_share = w.LockWaitSharePercent;
    }
    {
      const auto& l = cfg.API.Listener;
      http.max_connections = l.MaxConnections;
      http.descriptor_reserve = l.DescriptorReserve;
      http.io_threads = l.IOThreads;
      http.write_workers = l.WriteWorkers;
      http.stream_min_rate = l.StreamMinBytesPerSecond;
      http.body_min_rate = l.BodyMinBytesPerSecond;
    }
    // A proxy carries many clients on its connections: it is not bounded as one.
    auto unbounded = api::httpd::AddressSet::Parse(cfg.API.TrustedProxies);
    if (!unbounded) {
      (*st)->Close();
      return FailWrap(unbounded.error(), "api.trusted_proxies");
    }
    http.unbounded = std::move(*unbounded);
    http.log = env.log.Component("api");
    if (env.metrics) {
      auto pauses = metrics::NewCounter(
          {"lantix_api_accept_pauses_total",
           "Times the API listener paused accepting because no descriptor was free (once per episode)."});
      if (!pauses || !env.metrics->Register(*pauses)) {
        (*st)->Close();
        return Fail(Code::kInternal, "register API listener metrics");
      }
      http.accept_pauses = *pauses;
    }
    auto listener = api::httpd::Listen(cfg.API.Listen, (*server)->Router(), http);
    if (!listener) {
      (*st)->Close();
      return Fail(listener.error());
    }
    (*listener)->Start();
    env.log.Info("API server listening", {logging::String("listen", cfg.API.Listen)});
    if (auto* hub = (*server)->Hub()) hub->Start(env.ctx);
    env.ready();

    store::Store& db = **st;
    logging::Logger log = env.log;
    std::jthread cleanup([&db, log, ctx = env.ctx](std::stop_token) {
      while (ctx.SleepFor(std::chrono::hours(1))) {
        auto n = db.DeleteExpiredRefreshTokens(ctx);
        if (!n) {
          log.Error("failed to clean up expired refresh tokens", {logging::Err(n.error())});
        } else if (*n > 0) {
          log.Info("cleaned up expired refresh tokens", {logging::Int("deleted", *n)});
        }
      }
    });

    // The shell logs the signal and cancels the role's context.
    while (env.ctx.SleepFor(std::chrono::hours(1))) {
    }
    if (!(*listener)->Shutdown(std::chrono::seconds(5)))
      env.log.Warn("requests still running after 5 s were cut off");
  }
  (*st)->Close();
  return result;
}

}  // namespace

void RegisterAPI(CLI::App& app) {
  auto* cmd = app.add_subcommand("api", "Run the HTTP API server");
  auto path = std::make_shared<std::string>();
  cmd->add_option("-c,--config", *path, "Server configuration file (YAML)")->required();
  cmd->callback([path] {
    roleshell::RoleSpec role_def;
    role_def.name = "api";
    role_def.start_message = "starting Lantix API server";
    role_def.error_phrase = "API server error";
    role_def.watchdog = true;
    role_def.run = runAPI;
    SetExitCode(roleshell::RunServerRole(*path, role_def));
  });
}

}  // namespace lantix::cmd
