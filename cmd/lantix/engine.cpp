// `lantix engine -c server.yaml`: the engine role. The common shell brings up the
// configuration, logging, bus and metrics; this opens the store after the bus, runs
// the engine until a signal, and closes the store before the shell closes the bus.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "cmd/lantix/commands.h"
#include "internal/engine/engine.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/roleshell/roleshell.h"
#include "internal/roleshell/store.h"
#include "internal/store/postgres/store.h"

namespace lantix::cmd {

namespace {

Status runEngine(roleshell::RoleEnv& env) {
  const config::ServerConfig& cfg = env.config;
  auto st = roleshell::OpenStore(env.ctx, cfg, env.log);
  if (!st) return Fail(Wrap(st.error(), "open store"));

  std::unique_ptr<metrics::EngineMetrics> em;
  if (env.metrics) {
    auto built = metrics::NewEngineMetrics(*env.metrics);
    if (!built) {
      (*st)->Close();
      return Fail(Wrap(built.error(), "register engine metrics"));
    }
    em = std::move(*built);
  }

  Status result = Ok();
  {
    // A context of its own, so that a failed start also stops the tasks Run began.
    auto [ctx, cancel] = Context::WithCancel(env.ctx);
    auto eng = engine::NewEngine(env.bus, **st, em.get(), cfg.EventRetentionDays, env.log,
                                 {engine::WithStaleRetentionHours(cfg.Topology.StaleRetentionHours)});
    env.ready();
    result = eng->Run(ctx);
    cancel();
  }  // the engine's own tasks end before the store goes
  (*st)->Close();
  return result;
}

}  // namespace

void RegisterEngine(CLI::App& app) {
  auto* cmd = app.add_subcommand("engine", "Run the topology engine");
  auto path = std::make_shared<std::string>();
  cmd->add_option("-c,--config", *path, "Server configuration file (YAML)")->required();
  cmd->callback([path] {
    roleshell::RoleSpec role_def;
    role_def.name = "engine";
    role_def.start_message = "starting Lantix engine";
    role_def.error_phrase = "engine error";
    role_def.watchdog = true;
    role_def.run = runEngine;
    SetExitCode(roleshell::RunServerRole(*path, role_def));
  });
}

}  // namespace lantix::cmd
