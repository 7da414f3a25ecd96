// `lantix snmp-poller -c server.yaml`: the SNMP poller role. The common shell brings up
// the configuration, logging, bus and metrics; this opens the store, builds the poller
// (with its metric set only when metrics are enabled), runs it until a signal and
// closes the store before the shell closes the bus.
#include <CLI/CLI.hpp>

#include <memory>
#include <thread>
#include <string>

#include "cmd/lantix/commands.h"
#include "cmd/lantix/isis_reader.h"
#include "internal/roleshell/roleshell.h"
#include "internal/roleshell/store.h"
#include "internal/snmp/metrics.h"
#include "internal/snmppoller/inventory.h"
#include "internal/snmppoller/poller.h"
#include "internal/snmppoller/poller_counters.h"
#include "internal/snmppoller/traffic_alerts.h"
#include "internal/store/postgres/store.h"

namespace lantix::cmd {

namespace {

Status runSNMPPoller(roleshell::RoleEnv& env) {
  const config::ServerConfig& cfg = env.config;
  auto st = roleshell::OpenStore(env.ctx, cfg, env.log);
  if (!st) return Fail(Wrap(st.error(), "open store"));

  std::unique_ptr<snmp::PollerMetrics> pm;
  if (env.metrics) {
    auto built = snmp::NewPollerMetrics(*env.metrics);
    if (!built) {
      (*st)->Close();
      return Fail(Wrap(built.error(), "register poller metrics"));
    }
    pm = std::move(*built);
  }

  snmppoller::PollerConfig pc;
  pc.DiscoveryInterval = cfg.SNMP.DiscoveryIntervalSeconds >= 1 ? std::chrono::seconds(cfg.SNMP.DiscoveryIntervalSeconds)
                                                                 : std::chrono::seconds(6 * 3600);
  pc.StatsRetentionDays = cfg.SNMP.StatsRetentionDays >= 1 ? cfg.SNMP.StatsRetentionDays : 30;
  Status result = Ok();
  {
    auto alerts = std::make_shared<snmppoller::TrafficAlerts>(**st, env.bus, env.log, nullptr,
                                                               snmppoller::TrafficAlerts::Hooks{});
    auto inventory = std::make_shared<snmppoller::Inventory>(**st, &env.bus, env.log.Component("snmp-poller"));
    inventory->SetMetrics(pm.get());
    snmppoller::Options opts;
    opts.passes = snmppoller::WithInventory(
        snmppoller::NewTrafficPasses(**st, env.bus, env.log, nullptr, snmppoller::NewStandInPasses(), alerts,
                                     std::make_shared<ISISMIBReader>()),
        inventory);
    snmppoller::Poller poller(**st, env.bus, pm.get(), pc, env.log, std::move(opts));
    inventory->SetNetworkLookup([&poller](const std::string& device) { return poller.cachedNetwork(device); });
    alerts->SetHooks({.inMaintenance = [&poller](const Context& c, const std::string& d) {
                        return poller.deviceInMaintenance(c, d);
                      },
                      .deviceAreas = [&poller](const std::string& d) { return poller.cachedDeviceAreas(d); },
                      .displayNameMode = [&poller] { return poller.DisplayNameMode(); }});
    alerts->refreshTrafficRules(env.ctx);
    // The rule refresh recovers from a crash of its own and starts again after 2 s.
    std::jthread refresh([&] {
      while (!env.ctx.Done()) {
        try {
          alerts->trafficRuleRefreshLoop(env.ctx);
        } catch (const std::exception& e) {
          env.log.Error("traffic rule refresh crashed", {logging::String("panic", e.what())});
        }
        if (!env.ctx.SleepFor(std::chrono::seconds(2))) break;
      }
    });
    env.ready();
    result = poller.Run(env.ctx);
  }  // every loop has ended and the pool is joined before the store goes
  (*st)->Close();
  return result;
}

}  // namespace

void RegisterSNMPPoller(CLI::App& app) {
  auto* cmd = app.add_subcommand("snmp-poller", "Poll SNMP targets");
  auto path = std::make_shared<std::string>();
  cmd->add_option("-c,--config", *path, "Server configuration file (YAML)")->required();
  cmd->callback([path] {
    roleshell::RoleSpec role_def;
    role_def.name = "snmp-poller";
    role_def.start_message = "starting Lantix SNMP poller";
    role_def.error_phrase = "SNMP poller error";
    role_def.watchdog = true;
    role_def.run = runSNMPPoller;
    SetExitCode(roleshell::RunServerRole(*path, role_def));
  });
}

}  // namespace lantix::cmd
