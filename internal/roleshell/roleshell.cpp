/*
 * Takes a server role from configuration to exit status. The role's callback runs on the calling
 * thread, while the metrics listener and the watchdog get threads of their own. All of them hang
 * on one root context, cancelled by a signal or once the role has returned. Failures up to the bus
 * connection return 1 at once; later ones set the status and still pass through the common
 * shutdown, which joins the threads before the bus is closed.
 */
#include "internal/roleshell/roleshell.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <fmt/format.h>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/signals.h"
#include "internal/bus/loghook/loghook.h"
#include "internal/bus/nats/nats.h"
#include "internal/metrics/listener.h"
#include "internal/sdnotify/sdnotify.h"

namespace lantix::roleshell {

namespace {

// Adapts the transport's own log lines to the role's logger.
bus::nats::LogFunc TransportLog(const logging::Logger& log) {
  // The logger is captured by value because the returned callback outlives this call.
  return [log](bus::nats::LogLevel level, std::string_view message, const bus::nats::LogFields& fields) {
    std::vector<logging::Field> out;
    out.reserve(fields.size());
    for (const auto& [k, v] : fields) out.push_back(logging::String(k, v));
    logging::Level l = logging::Level::kInfo;
    switch (level) {
      case bus::nats::LogLevel::kDebug: l = logging::Level::kDebug; break;
      case bus::nats::LogLevel::kInfo: l = logging::Level::kInfo; break;
      case bus::nats::LogLevel::kWarn: l = logging::Level::kWarn; break;
      case bus::nats::LogLevel::kError: l = logging::Level::kError; break;
    }
    log.Log(l, message, out);
  };
}

// The most descriptors the kernel gives one process, the cap of a soft limit when the
// hard limit reads as unlimited.
uint64_t KernelOpenMax() {
  std::ifstream f("/proc/sys/fs/nr_open");
  uint64_t n = 0;
  // An unreadable file or a zero falls through to the fixed value below.
  if (f >> n && n > 0) return n;
  return 1048576;
}

}  // namespace

// Failure is reported in the error field rather than thrown. If even reading the limits fails, all
// the numbers stay 0.
OpenFilesLimit RaiseOpenFilesLimit() {
  OpenFilesLimit out;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  // Both fields start equal, so every early return below reports an unchanged soft limit.
  out.soft_before = out.soft = rl.rlim_cur;
  out.hard = rl.rlim_max == RLIM_INFINITY ? KernelOpenMax() : rl.rlim_max;
  // With soft 1024 and hard 4096 this goes on and ends at soft 4096; with both at 4096 it returns
  // here. An unlimited soft value is not treated as being at the cap.
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= out.hard) return out;
  // The hard limit is passed back as it was read, so only the soft one is asked to change.
  rlimit want{static_cast<rlim_t>(out.hard), rl.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  out.soft = out.hard;
  return out;
}

void LogOpenFilesLimit(const logging::Logger& log, const OpenFilesLimit& limit) {
  // The error must be tested first: after a failed raise the two soft values are equal too, and
  // the last branch would claim the limit is already at its maximum.
  if (!limit.error.empty()) {
    log.Warn("could not raise the soft open-files limit to the hard limit",
             {logging::Int("soft", limit.soft_before), logging::Int("hard", limit.hard),
              logging::String("error", limit.error)});
  } else if (limit.soft != limit.soft_before) {
    log.Info("raised the soft open-files limit to the hard limit",
             {logging::Int("old_soft", limit.soft_before), logging::Int("new_soft", limit.soft),
              logging::Int("hard", limit.hard)});
  } else {
    log.Info("the soft open-files limit is already the hard limit", {logging::Int("soft", limit.soft)});
  }
}

int RunServerRole(const std::string& config_path, const RoleSpec& role_def, const ShellOptions& options) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());

  // Signals first, so every thread started below inherits the blocked mask.
  std::optional<logging::Logger> signal_log;
  // Guards signal_log, which the signal callback may read while this function sets or clears it.
  // Both are declared before the watcher, so on an early return the watcher is destroyed first and
  // its callback never sees dead objects.
  std::mutex signal_mu;
  std::unique_ptr<SignalWatcher> signals;
  if (options.watch_signals) {
    signals = std::make_unique<SignalWatcher>([&, cancel = cancel_root](const std::string& name) {
      {
        std::lock_guard lock(signal_mu);
        // A signal that arrives before the logger exists still cancels the root context; it just
        // leaves no log line.
        if (signal_log) signal_log->Info("received signal, shutting down", {logging::String("signal", name)});
      }
      cancel();
    });
  }

  std::vector<std::string> unset_vars;
  // Names of unset variables are collected here and logged further down, since the logger itself
  // depends on this configuration. For the same reason load errors go to standard error.
  Result<config::ServerConfig> cfg = [&]() -> Result<config::ServerConfig> {
    if (!options.env) return config::LoadServerConfig(config_path, &unset_vars);
    auto text = config::ReadConfigFile(config_path);
    if (!text) return Fail(text.error());
    return config::LoadServerConfigText(*text, *options.env, &unset_vars);
  }();
  if (!cfg) {
    std::fprintf(stderr, "%s\n", Wrap(cfg.error(), "load config").message().c_str());
    return 1;
  }

  auto log_opts = logging::OptionsFromConfig(cfg->Logging.Level, cfg->Logging.Format, cfg->Logging.MaxRate);
  if (!log_opts) {
    std::fprintf(stderr, "%s\n", Wrap(log_opts.error(), "set up logging").message().c_str());
    return 1;
  }
  if (options.log_writer) log_opts->writer = options.log_writer;
  logging::Logger base_log(*log_opts);
  logging::SetDefault(base_log);
  logging::Logger log = base_log.Component(role_def.name);
  log.Info(role_def.start_message, {logging::String("version", kVersion)});
  LogOpenFilesLimit(log, RaiseOpenFilesLimit());
  for (const std::string& name : unset_vars) {
    log.Warn("configuration refers to an environment variable that is not set; it reads as empty text",
             {logging::String("variable", name)});
  }
  if (cfg->Database.IsUnencryptedRemote()) {
    log.Warn("database connection is not encrypted to a remote host; set database.sslmode to require or verify-full",
             {logging::String("host", cfg->Database.Host)});
  }
  {
    std::lock_guard lock(signal_mu);
    signal_log = log;
  }

  bus::nats::Options nats_opts;
  nats_opts.name = "lantix-" + role_def.name;
  nats_opts.log = TransportLog(log.Component("nats"));
  auto bus = bus::nats::Connect(root, cfg->NATS.URL, cfg->NATS.Token, nats_opts);
  if (!bus) {
    log.Error("failed to connect to NATS", {logging::Err(bus.error())});
    return 1;
  }
  auto republisher = bus::loghook::Republisher::Attach(base_log, **bus, role_def.name);

  int status = 0;
  {
    metrics::Registry* registry = cfg->Metrics.Enabled ? &metrics::DefaultRegistry() : nullptr;
    std::unique_ptr<metrics::MetricsServer> metrics_server;
    std::thread metrics_thread;
    if (registry) {
      std::string listen = role_def.metrics_listen ? role_def.metrics_listen(*cfg) : cfg->Metrics.Listen;
      auto server = metrics::NewMetricsServer(listen, *registry);
      if (!server) {
        log.Error("failed to start metrics listener", {logging::Err(server.error())});
        // Sets the status instead of returning, so the role is skipped but the shutdown below
        // still runs.
        status = 1;
      } else {
        metrics_server = std::move(*server);
        // Captures the server, context and logger by reference; the join below must therefore come
        // before this block ends.
        metrics_thread = std::thread([&] {
          if (auto st = metrics_server->Run(root); !st) log.Error("metrics listener stopped", {logging::Err(st.error())});
        });
      }
    }

    std::optional<sdnotify::Notifier> notifier;
    if (auto n = sdnotify::Notifier::FromEnvironment(); n) {
      notifier = *n;
    } else {
      log.Warn("service manager notification disabled", {logging::Err(n.error())});
    }
    std::thread watchdog_thread;

    if (status == 0) {
      RoleEnv env{root, *cfg, log, **bus, registry, {}};
      env.ready = [&] {
        if (!notifier) return;
        if (auto st = notifier->Ready(); !st) log.Warn("failed to notify readiness", {logging::Err(st.error())});
        // The joinable check lets a role call ready more than once: assigning to a running
        // std::thread would terminate the process. A failed readiness message does not keep the
        // watchdog from starting.
        if (role_def.watchdog && !watchdog_thread.joinable()) {
          watchdog_thread = std::thread([&] { notifier->RunWatchdog(root, log); });
        }
      };
      Status result = Ok();
      // Turns a standard exception into a failed status so that shutdown still runs. Unwinding
      // past a joinable thread would end in std::terminate.
      try {
        result = role_def.run(env);
      } catch (const std::exception& e) {
        result = Fail(Code::kInternal, std::string("unexpected exception: ") + e.what());
      }
      if (!result) {
        log.Error(Wrap(result.error(), role_def.error_phrase).message());
        status = 1;
      }
    }

    // Shutdown runs the other way round: stop everything, then close the bus last.
    if (notifier) (void)notifier->Stopping();
    // Must precede the joins. When the role returns by itself nothing else has cancelled the
    // context, and the threads running on it would have no reason to stop.
    cancel_root();
    if (watchdog_thread.joinable()) watchdog_thread.join();
    if (metrics_thread.joinable()) metrics_thread.join();
  }
  // The republisher sends through the bus, so it is closed while the bus is still open.
  republisher->Close();
  (*bus)->Close();
  {
    // From here a late signal is no longer logged; the watcher itself goes next.
    std::lock_guard lock(signal_mu);
    signal_log.reset();
  }
  signals.reset();
  return status;
}

}  // namespace lantix::roleshell
