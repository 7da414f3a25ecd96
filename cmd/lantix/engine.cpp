// `lantix engine -c server.yaml`: the engine role. The common shell brings up the
// configuration, logging, bus and metrics; this opens the store after the bus, runs
// the engine until a signal, and closes the store before the shell closes the bus.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/lantix/commands.h"
#include "internal/alert/evaluator.h"
#include "internal/alert/metrics.h"
#include "internal/alert/service_events.h"
#include "internal/mail/destinations.h"
#include "internal/engine/engine.h"
#include "internal/engine/subscriptions.h"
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

  std::unique_ptr<alert::AlertingMetrics> am;
  if (env.metrics) {
    auto built = alert::NewAlertingMetrics(*env.metrics);
    if (!built) {
      (*st)->Close();
      return Fail(Wrap(built.error(), "register alerting metrics"));
    }
    am = std::move(*built);
  }

  Status result = Ok();
  {
    // A context of its own, so that a failed start also stops the tasks Run began.
    auto [ctx, cancel] = Context::WithCancel(env.ctx);
    // Alert mail goes only to the SMTP servers the configuration admits (validated when
    // the file was loaded).
    auto allowed = mail::Destinations::Parse(cfg.Notifications.SMTPAllowedDestinations);
    if (!allowed) {
      (*st)->Close();
      return FailWrap(allowed.error(), std::string(mail::kAllowedDestinationsKey));
    }
    alert::EvaluatorOptions evaluator_opts;
    evaluator_opts.Notifier.SMTPAllowed = std::move(*allowed);
    auto evaluator = alert::NewEvaluator(**st, &env.bus, am.get(), env.log, std::move(evaluator_opts));
    auto eng = engine::NewEngine(env.bus, **st, em.get(), cfg.EventRetentionDays, env.log,
                                 {engine::WithStaleRetentionHours(cfg.Topology.StaleRetentionHours),
                                  engine::WithAlertEnqueuer(evaluator.get()),
                                  engine::WithStatsRetentionDays(cfg.SNMP.StatsRetentionDays)});
    eng->SetBGPHistoryConfig(cfg.BGPHistory.IsEnabled(), cfg.BGPHistory.DebounceWindow(),
                             cfg.BGPHistory.StormCeilingPerHour, cfg.BGPHistory.RIBBufferCap);
    // The evaluator runs on its own task for the life of the role.
    std::thread evaluator_task([&evaluator, ctx = ctx] { evaluator->Run(ctx); });

    // The service-change subjects of the SNMP poller, each handler under the crash guard.
    alert::ServiceChangeEvents services(
        **st, env.bus, em.get(), evaluator.get(),
        [&eng](const Context& c, const std::string& area) { eng->correlator().triggerCorrelation(c, area); }, env.log);
    std::vector<std::unique_ptr<bus::Subscription>> service_subs;
    for (size_t i = 0; i < std::size(alert::kServiceDiffSubjects) && result; ++i) {
      const auto& s = alert::kServiceDiffSubjects[i];
      auto sub = env.bus.Subscribe(
          s.subject, engine::safeHandler(env.log.Component("engine"), std::string(s.handler),
                                         [&services, i, ctx = ctx](const std::string&, std::string_view data) {
                                           services.Handle(i, ctx, data);
                                         }));
      if (!sub) result = Fail(Wrap(sub.error(), s.phrase));
      else service_subs.push_back(std::move(*sub));
    }
    if (result) {
      env.ready();
      result = eng->Run(ctx);
    }
    cancel();
    for (auto& sub : service_subs) (void)sub->Unsubscribe();
    evaluator_task.join();
  }  // the engine's and the evaluator's tasks end before the store goes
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
