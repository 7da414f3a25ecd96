// `lantix bmp-server -c server.yaml`: the BMP receiver role. The common shell brings
// up the configuration, logging, bus and metrics (on bmp.metrics_listen); this opens
// the store, runs the server until a signal and closes the store.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "cmd/lantix/commands.h"
#include "internal/bmpserver/server.h"
#include "internal/metrics/bmp_metrics.h"
#include "internal/roleshell/roleshell.h"
#include "internal/roleshell/store.h"
#include "internal/store/postgres/store.h"

namespace lantix::cmd {

namespace {

Status runBMPServer(roleshell::RoleEnv& env) {
  const config::ServerConfig& cfg = env.config;
  auto st = roleshell::OpenStore(env.ctx, cfg, env.log);
  if (!st) return Fail(Wrap(st.error(), "open store"));
  std::unique_ptr<metrics::BMPMetrics> bm;
  if (env.metrics) {
    auto built = metrics::NewBMPMetrics(*env.metrics);
    if (!built) {
      (*st)->Close();
      return Fail(Wrap(built.error(), "register BMP metrics"));
    }
    bm = std::move(*built);
  }
  Status result = Ok();
  {
    auto srv = bmpserver::New(cfg.BMP, **st, env.bus, bm.get(), env.log);
    env.ready();
    result = srv->Run(env.ctx);
  }
  (*st)->Close();
  return result;
}

}  // namespace

void RegisterBMPServer(CLI::App& app) {
  auto* cmd = app.add_subcommand("bmp-server", "Run the BMP receiver");
  auto path = std::make_shared<std::string>();
  cmd->add_option("-c,--config", *path, "Server configuration file (YAML)")->required();
  cmd->callback([path] {
    roleshell::RoleSpec role_def;
    role_def.name = "bmp-server";
    role_def.start_message = "starting Lantix BMP server";
    role_def.error_phrase = "bmp server error";
    role_def.watchdog = true;
    role_def.metrics_listen = [](const config::ServerConfig& c) { return c.BMP.MetricsListen; };
    role_def.run = runBMPServer;
    SetExitCode(roleshell::RunServerRole(*path, role_def));
  });
}

}  // namespace lantix::cmd
