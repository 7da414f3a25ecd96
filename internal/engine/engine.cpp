#include "internal/engine/engine.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"
#include "internal/engine/bgpls/feed.h"

namespace lantix::engine {

namespace {

// Runs `fn`; an escaping exception is logged at error with `message`, the task name,
// the crash value and this thread's stack. Returns false when it crashed.
bool guarded(const logging::Logger& log, std::string_view message, const std::string& name,
             const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log.Error(message, {logging::Panic(what), logging::String("task", name), logging::Stack(logging::CurrentStack())});
  return false;
}

}  // namespace

Option WithStaleRetentionHours(int hours) {
  return [hours](Engine& e) { e.staleRetentionHours_ = hours < 1 ? kDefaultStaleRetentionHours : hours; };
}

Option WithSnapshotObserver(std::function<void(size_t, const bus::TopologySnapshotEvent&)> fn) {
  return [fn = std::move(fn)](Engine& e) { e.snapshotObserver_ = fn; };
}

Engine::Engine(bus::MessageBus& mb, store::Store& st, metrics::EngineMetrics* em, int retention_days,
               const logging::Logger& log)
    : mb_(mb),
      store_(st),
      log_(log.Component("engine")),
      metrics_(em),
      retentionDays_(retention_days),
      tasks_(std::make_unique<task::Group>(Context::Background(), log_)) {
  correlator_ = std::make_unique<Correlator>(store_, mb_, log_);
  // The BGP state's own target cache; WithBGPTargetCache may replace it.
  ownBGPTargetCache_ = newEngineBGPTargetCache(*this);
  bgpTargets_ = ownBGPTargetCache_.get();
  BGPLSRoad road;
  road.dispatch = [this](const Context& c, bus::TopologySnapshotEvent evt) {
    dispatchSnapshot(c, snapshotWork(std::move(evt), nullptr));
  };
  road.apply = [this](const Context& c, bus::TopologySnapshotEvent evt) {
    return applySnapshot(c, snapshotWork(std::move(evt), nullptr));
  };
  road.targetAS = [this](const Context& c, const std::string& id) -> std::optional<std::string> {
    auto scope = evpnScopeForTarget(c, id);
    if (!scope) return std::nullopt;
    return scope->asID;
  };
  bgpls_ = std::make_unique<BGPLSFeed>(store_, mb_, log_, std::move(road), metrics_);
}

std::unique_ptr<Engine> NewEngine(bus::MessageBus& mb, store::Store& st, metrics::EngineMetrics* em,
                                  int retention_days, const logging::Logger& log,
                                  const std::vector<Option>& options) {
  std::unique_ptr<Engine> e(new Engine(mb, st, em, retention_days, log));
  for (const auto& opt : options) opt(*e);
  return e;
}

Engine::~Engine() {
  tasks_->Wait();
  for (auto& t : bgpWorkers_) {
    if (t.joinable()) t.join();
  }
  // The BGP writers finish what the workers handed them.
  {
    std::lock_guard lock(bgpWritersMu_);
    bgpWriters_.clear();
  }
  // Run joins its workers; this covers an engine whose Run failed at start-up.
  for (auto& t : snapshotWorkers_) {
    if (t.joinable()) t.join();
  }
}

int Engine::staleRetentionHours() const {
  std::shared_lock lock(staleRetentionHoursMu_);
  return staleRetentionHours_;
}

void Engine::safeGoRestart(const Context& ctx, std::string name, std::function<void(const Context&)> fn) {
  task::Options once;
  once.restart = false;
  tasks_->Go(
      name,
      [this, ctx, name, fn = std::move(fn)](const Context&) {
        for (;;) {
          guarded(log_, "recovered panic, restarting", name, [&] { fn(ctx); });
          if (ctx.Done()) return;
          // A fixed pause that cancellation does not cut short; the function then sees
          // the cancelled context once more and must return at once.
          std::this_thread::sleep_for(kTaskRestartDelay);
        }
      },
      once);
}

void Engine::safeGo(const Context& ctx, std::string name, std::function<void(const Context&)> fn, std::string key) {
  task::Options once;
  once.restart = false;
  if (key.empty()) key = name;
  {
    std::lock_guard lock(oneShotMu_);
    ++oneShotRunning_[key];
  }
  tasks_->Go(
      name,
      [this, ctx, name, key = std::move(key), fn = std::move(fn)](const Context&) {
        guarded(log_, "panic caught in one-shot task", name, [&] { fn(ctx); });
        std::lock_guard lock(oneShotMu_);
        if (auto it = oneShotRunning_.find(key); it != oneShotRunning_.end() && --it->second <= 0) {
          oneShotRunning_.erase(it);
        }
        oneShotDone_.notify_all();
      },
      once);
}

bool Engine::waitOneShotTasks(const std::vector<std::string>& keys, std::chrono::milliseconds timeout) {
  std::unique_lock lock(oneShotMu_);
  return oneShotDone_.wait_for(lock, timeout, [&] {
    return std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return oneShotRunning_.contains(k); });
  });
}

bool Engine::waitSnapshotTasks(const bus::TopologySnapshotEvent& evt, std::chrono::milliseconds timeout) {
  std::vector<std::string> keys{"nh-refresh"};
  if (auto uuid = areaUUIDs_.Load(snapshotAreaKey(evt))) keys.push_back(snapshotRecordTaskKey(*uuid));
  return waitOneShotTasks(keys, timeout);
}

void Engine::runServiceHeartbeat(const Context& ctx) {
  const std::string beat = bus::EncodeJSON(bus::ServiceHeartbeat{"engine"});
  (void)mb_.Publish(bus::kServiceHeartbeatSubject, beat);
  while (ctx.SleepFor(kServiceHeartbeatInterval)) {
    (void)mb_.Publish(bus::kServiceHeartbeatSubject, beat);
  }
}

void Engine::runParkedSnapshots(const Context& ctx) {
  while (ctx.SleepFor(kParkedRecheckInterval)) {
    if (pipeline_.parkedCount() == 0) continue;
    for (auto& work : pipeline_.takeAdmittedParked(ctx)) dispatchSnapshot(ctx, std::move(work));
  }
}

Status Engine::Run(const Context& ctx) {
  warmAreaCache(ctx);

  if (!nhResolver_) nhResolver_ = std::make_unique<NextHopResolver>(store_, log_);
  if (auto s = nhResolver_->Load(ctx); !s) {
    log_.Warn("failed to load BGP next-hop resolver (will retry on topology changes)", {logging::Err(s.error())});
  }

  // The engine's restartable loops, each run again 2 s after it ends or crashes.
  safeGoRestart(ctx, "service-heartbeat", [this](const Context& c) { runServiceHeartbeat(c); });
  // feature loops
  if (auto st = startDNSEnrichment(ctx); !st) return st;  // seeds the DNS caches first
  startMaintenanceLoops(ctx);
  safeGoRestart(ctx, "stale-sweep", [this](const Context& c) { runStaleSweep(c); });
  safeGoRestart(ctx, "parked-snapshots", [this](const Context& c) { runParkedSnapshots(c); });
  safeGoRestart(ctx, "partition-maintenance", [this](const Context& c) { runPartitionMaintenance(c); });
  safeGoRestart(ctx, "area-partition-detector", [this](const Context& c) { runAreaPartitionDetector(c); });
  // (end of feature loops)

  startSnapshotWorkers(ctx);

  if (auto st = subscribeCore(ctx); !st) {
    unsubscribeAll();
    return st;
  }

  // The recorders start before the workers, so no batch reaches one unstarted.
  if (bgpHistory_) {
    bgpHistory_->start(ctx);
    log_.Info("BGP best-path history recording enabled", {logging::Duration("debounce", bgpHistory_->window())});
  }
  if (bgpRIBHistory_) {
    bgpRIBHistory_->start(ctx);
    log_.Info("BGP per-peer RIB history recording enabled (full-mode targets)");
  }
  startBGPWorkers(ctx);
  if (auto st = subscribeBGP(ctx); !st) {
    for (auto it = bgpSubs_.rbegin(); it != bgpSubs_.rend(); ++it) (void)(*it)->Unsubscribe();
    bgpSubs_.clear();
    unsubscribeAll();
    return st;
  }
  bgpFlow_->Start();
  evpn_->agg.start(ctx);
  // BGP-LS: batches of sessions that began before this moment may have lost objects
  // while no engine listened; they are fenced until their senders refresh them.
  bgpls_->SetReadyAt(std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count());
  safeGoRestart(ctx, "bgpls-ingest-ready", [this](const Context& c) { bgpls_->AnnounceReady(c, bgpls_->ReadyAt()); });
  safeGoRestart(ctx, "bgpls-projector", [this](const Context& c) { bgpls_->RunProjector(c); });

  log_.Info("engine started, listening for topology, lsdb, adjacency, heartbeat, and bgp events");

  // Wait for cancellation.
  while (ctx.SleepFor(std::chrono::hours(24))) {
  }

  log_.Info("engine shutting down");
  if (bgpHistory_) bgpHistory_->wait();
  if (bgpRIBHistory_) bgpRIBHistory_->wait();
  for (auto it = bgpSubs_.rbegin(); it != bgpSubs_.rend(); ++it) (void)(*it)->Unsubscribe();
  bgpSubs_.clear();
  for (auto& t : bgpWorkers_) {
    if (t.joinable()) t.join();
  }
  bgpWorkers_.clear();
  if (bgpFlow_) bgpFlow_->Stop();
  flushBGPWrites();  // what the workers handed over is in the store before Run returns
  evpn_->agg.wait();  // its last flush, under a limit of its own
  unsubscribeAll();
  // Pending correlation requests are dropped; a run under way ends with the root context.
  correlator_->Close();
  for (auto& t : snapshotWorkers_) {
    if (t.joinable()) t.join();
  }
  snapshotWorkers_.clear();
  return Ok();
}

void Engine::unsubscribeAll() {
  // Last made first; errors of removal do not matter on the way out.
  for (auto it = subs_.rbegin(); it != subs_.rend(); ++it) (void)(*it)->Unsubscribe();
  subs_.clear();
}

}  // namespace lantix::engine
