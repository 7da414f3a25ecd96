// `lantix collector --config FILE [--json]`: runs one collector from its YAML file,
// printing the topology on every extraction, until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "cmd/lantix/commands.h"
#include "internal/base/context.h"
#include "internal/base/signals.h"
#include "internal/bus/bus.h"
#include "internal/bus/nats/nats.h"
#include "internal/bus/noop.h"
#include "internal/collector/instance.h"
#include "internal/config/collector.h"
#include "internal/logging/logging.h"
#include "internal/roleshell/roleshell.h"

namespace lantix::cmd {

namespace {

// RegisterCollector binds the command-line options to these fields, so the object has to live
// until the command's callback has run.
struct CollectorFlags {
  std::string config_path;
  bool json = false;
};

// Each failure is logged, sets exit status 1 and returns; a run that ends with an Ok status leaves
// the exit status untouched.
void RunCollector(const CollectorFlags& flags) {
  // Carries errors until the file's own logging settings have been loaded and accepted.
  logging::Logger boot = logging::Default();
  std::vector<std::string> unset_vars;
  auto cfg = config::LoadCollectorConfig(flags.config_path, &unset_vars);
  if (!cfg) {
    boot.Error("failed to load collector config", {logging::Err(cfg.error())});
    SetExitCode(1);
    return;
  }
  auto opts = logging::OptionsFromConfig(cfg->Logging.Level, cfg->Logging.Format, 0);
  if (!opts) {
    boot.Error("invalid logging configuration", {logging::Err(opts.error())});
    SetExitCode(1);
    return;
  }
  logging::Logger log(*opts);
  logging::SetDefault(log);
  roleshell::LogOpenFilesLimit(log, roleshell::RaiseOpenFilesLimit());
  // The names were gathered during loading but are reported only here, so that the warnings go
  // through the configured logger.
  for (const std::string& name : unset_vars) {
    log.Warn("configuration refers to an environment variable that is not set; it reads as empty text",
             {logging::String("variable", name)});
  }
  // An unknown protocol word is refused before anything is connected or created.
  if (auto protocol = collector::ProtocolFor(cfg->Collector.ProtocolInstance.Protocol); !protocol) {
    log.Error("invalid collector config", {logging::Err(protocol.error())});
    SetExitCode(1);
    return;
  }

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The handler keeps its own copy of cancel but refers to log, so the watcher is declared after
  // log and is destroyed before it.
  SignalWatcher signals([&log, cancel = cancel](const std::string& name) {
    log.Info("received signal, stopping", {logging::String("signal", name)});
    cancel();
  });

  // Stays null when no NATS URL is configured, hence the null checks before each Close; a failed
  // connect puts a Noop bus here instead.
  std::shared_ptr<bus::MessageBus> mb;
  if (!cfg->NATS.URL.empty()) {
    bus::nats::Options nopts;
    nopts.name = "lantix-collector-" + cfg->Collector.ID;
    // A server not up yet is warned about and connected to in the background.
    nopts.retry_on_failed_connect = true;
    auto connected = bus::nats::Connect(ctx, cfg->NATS.URL, cfg->NATS.Token, nopts);
    if (connected) {
      mb = std::shared_ptr<bus::MessageBus>(std::move(*connected));
      // With retry on, Connect can succeed while the server is still down, so success is logged
      // only if the link is up now.
      if (bus::nats::IsConnected(*mb).value_or(false)) {
        log.Info("connected to NATS", {logging::String("url", bus::nats::RedactURL(cfg->NATS.URL))});
      }
    } else {
      log.Warn("NATS unreachable, running without publishing", {logging::Err(connected.error())});
      mb = std::make_shared<bus::Noop>();
    }
  }

  auto col = collector::New(*cfg, mb, log, {.json = flags.json, .display = true});
  if (!col) {
    log.Error("failed to create collector", {logging::Err(col.error())});
    if (mb) mb->Close();
    SetExitCode(1);
    return;
  }
  log.Info("starting collector", {logging::String("id", cfg->Collector.ID),
                                  logging::String("protocol", collector::ProtocolName((*col)->protocol()))});
  // Blocks for the collector's whole life, with ctx as its stop signal. The bus is closed only
  // after Run returns, because the collector holds the same bus while it runs.
  Status st = (*col)->Run(ctx);
  if (mb) mb->Close();
  if (!st) {
    log.Error("collector failed", {logging::Err(st.error())});
    SetExitCode(1);
  }
}

}  // namespace

void RegisterCollector(CLI::App& app) {
  auto* cmd = app.add_subcommand("collector", "Run one link-state collector from its configuration file");
  // Shared ownership keeps the fields alive after this function returns: CLI11 writes to them
  // while parsing, and the callback reads them afterwards.
  auto flags = std::make_shared<CollectorFlags>();
  cmd->add_option("-c,--config", flags->config_path, "Collector configuration file (YAML)")->required();
  cmd->add_flag("--json", flags->json, "Print the topology as JSON instead of text");
  cmd->callback([flags] { RunCollector(*flags); });
}

}  // namespace lantix::cmd
