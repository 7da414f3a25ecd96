// The start-up and shutdown every server role shares: configuration, logging, signals,
// the bus, log republication, metrics, readiness and the watchdog, then the role
// itself, and the way back in reverse order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/version.h"
#include "internal/bus/bus.h"
#include "internal/config/server.h"
#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"

namespace lantix::roleshell {

using lantix::kVersion;

// What a role gets from the shell.
struct RoleEnv {
  Context ctx;  // cancelled by SIGINT/SIGTERM or when the shell stops
  const config::ServerConfig& config;
  logging::Logger log;     // carries the role's component
  bus::MessageBus& bus;
  metrics::Registry* metrics = nullptr;  // null when metrics are off
  // Call once the role's objects are built: sends READY=1 and starts the watchdog.
  std::function<void()> ready;
};

struct RoleSpec {
  std::string name;          // service and component name, e.g. "engine"
  std::string start_message; // e.g. "starting Lantix engine"
  std::string error_phrase;  // wraps the role's failure, e.g. "engine error"
  bool watchdog = true;
  // Listener of the role's metrics; empty uses metrics.listen.
  std::function<std::string(const config::ServerConfig&)> metrics_listen;
  // Builds the role's objects, calls env.ready(), and runs until env.ctx is cancelled.
  std::function<Status(RoleEnv&)> run;
};

struct ShellOptions {
  // Watch SIGINT and SIGTERM; must be set up before any other thread starts.
  bool watch_signals = true;
  // Replaces standard error for log lines (tests).
  std::shared_ptr<logging::Writer> log_writer;
  // Replaces the process environment when the file is expanded (tests).
  const config::EnvLookup* env = nullptr;
};

// The soft limit on open descriptors, raised at start to the hard limit: every
// connection, listener and database session of a role holds one, and the service
// manager's default soft limit (often 1024) runs out long before the memory does.
struct OpenFilesLimit {
  uint64_t soft_before = 0;  // the soft limit the process was started with
  uint64_t soft = 0;         // the soft limit now
  uint64_t hard = 0;         // the hard limit (RLIM_INFINITY reads as the kernel's nr_open)
  std::string error;         // why the soft limit could not be raised; empty when it was (or already held)
};
OpenFilesLimit RaiseOpenFilesLimit();
// Logs what RaiseOpenFilesLimit did: info when raised, warning when it failed.
void LogOpenFilesLimit(const logging::Logger& log, const OpenFilesLimit& limit);

// Runs the role described by `role_def` with the server file at `config_path`; returns the
// process exit status (0 after a signal or a clean end, 1 on any failure).
int RunServerRole(const std::string& config_path, const RoleSpec& role_def, const ShellOptions& options = {});

}  // namespace lantix::roleshell
