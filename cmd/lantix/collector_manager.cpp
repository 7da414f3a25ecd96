// `lantix collector-manager -c server.yaml`: the collector manager role. The common
// shell brings up the configuration, logging, bus and metrics; this opens the store,
// waits for the one-manager-per-database lock, runs the manager until a signal and
// closes the store before the shell closes the bus.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "cmd/lantix/commands.h"
#include "internal/manager/manager.h"
#include "internal/metrics/manager_metrics.h"
#include "internal/roleshell/roleshell.h"
#include "internal/roleshell/store.h"
#include "internal/store/postgres/session_lock.h"
#include "internal/store/postgres/store.h"

namespace lantix::cmd {

namespace {

using namespace std::chrono_literals;

Status runCollectorManager(roleshell::RoleEnv& env) {
  const config::ServerConfig& cfg = env.config;
  auto st = roleshell::OpenStore(env.ctx, cfg, env.log);
  if (!st) return Fail(Wrap(st.error(), "open store"));

  std::unique_ptr<metrics::ManagerMetrics> mm;
  if (env.metrics) {
    auto built = metrics::NewManagerMetrics(*env.metrics);
    if (!built) {
      (*st)->Close();
      return Fail(Wrap(built.error(), "register manager metrics"));
    }
    mm = std::move(*built);
  }

  Status result = Ok();
  {
    auto mstore = manager::NewPostgresStore(**st);
    // The manager hands the bus to its collectors; the shell owns it.
    std::shared_ptr<bus::MessageBus> shared_bus(&env.bus, [](bus::MessageBus*) {});
    std::unique_ptr<store::postgres::SessionLock> lock;
    manager::Options opts;
    opts.NATSToken = cfg.NATS.Token;
    opts.ISISBootstrapEnabled = cfg.SNMP.ISISBootstrapEnabled;
    opts.CreateTunnels = cfg.CollectorManager.TunnelsCreated();
    opts.recorders = manager::DefaultRecorders();
    manager::UseOSPFSNMPDiscovery(*opts.recorders, **st, shared_bus);
    manager::UseISISSNMPDiscovery(*opts.recorders, **st, shared_bus);
    manager::UseEigrpSNMPPoller(*opts.recorders);
    auto log = env.log;
    opts.acquire_lock = [&lock, &st, log](const Context& ctx) -> Status {
      auto got = store::postgres::SessionLock::Acquire(
          ctx, (*st)->Pool(), store::postgres::kCollectorManagerLockKey, 1s,
          [&log] { log.Info("another collector manager runs against this database; waiting for it to end"); });
      if (!got) return Fail(got.error());
      lock = std::move(*got);
      return Ok();
    };
    opts.check_lock = [&lock](const Context& ctx) -> Status { return lock ? lock->Check(ctx) : Ok(); };
    manager::Manager m(*mstore, shared_bus, cfg.NATS.URL, env.log, mm.get(), std::move(opts));
    env.ready();
    result = m.Run(env.ctx);
  }  // every collector has ended and the lock is released before the store goes
  (*st)->Close();
  return result;
}

}  // namespace

void RegisterCollectorManager(CLI::App& app) {
  auto* cmd = app.add_subcommand("collector-manager", "Run collectors from stored configurations");
  auto path = std::make_shared<std::string>();
  cmd->add_option("-c,--config", *path, "Server configuration file (YAML)")->required();
  cmd->callback([path] {
    roleshell::RoleSpec role_def;
    role_def.name = "collector-manager";
    role_def.start_message = "starting Lantix collector manager";
    role_def.error_phrase = "collector manager error";
    role_def.watchdog = true;
    role_def.run = runCollectorManager;
    SetExitCode(roleshell::RunServerRole(*path, role_def));
  });
}

}  // namespace lantix::cmd
