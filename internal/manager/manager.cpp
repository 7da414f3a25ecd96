#include "internal/manager/manager.h"
#include "internal/manager/running_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/fnv.h"
#include "internal/bus/subjects.h"
#include "internal/collector/wire/gre.h"

namespace lantix::manager {

using logging::Err;
using logging::Int;
using logging::String;

bool PollSlots::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  while (free_ == 0) {
    if (ctx.Done()) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  --free_;
  return true;
}

void PollSlots::Release() {
  std::lock_guard lock(mu_);
  ++free_;
  cv_.notify_one();
}

std::chrono::nanoseconds managedStartRetryDelay(const std::string& id, int failures) {
  using namespace std::chrono;
  int e = std::min(std::max(failures - 1, 0), 5);
  nanoseconds base = seconds(10) * (int64_t{1} << e);
  if (base > seconds(300)) base = seconds(300);
  uint64_t quarter = static_cast<uint64_t>(base.count()) / 4;
  uint64_t h = FNV1a64(fmt::format("{}:{}", id, failures));
  return base + nanoseconds(quarter == 0 ? 0 : static_cast<int64_t>(h % quarter));
}

Manager::Manager(Store& store, std::shared_ptr<bus::MessageBus> bus, std::string nats_url, logging::Logger log,
                 metrics::ManagerMetrics* metrics, Options options)
    : store_(store),
      bus_(std::move(bus)),
      natsURL_(std::move(nats_url)),
      natsToken_(options.NATSToken),
      log_(log.With({String("component", "manager")})),
      metrics_(metrics),
      opts_(std::move(options)),
      recorders_(opts_.recorders ? *opts_.recorders : DefaultRecorders()),
      clock_(opts_.clock ? opts_.clock : NewSystemClock()) {
  if (!opts_.links) opts_.links = collector::wire::NetlinkGRELinkOps();
  if (!recorders_.gre) recorders_.gre = DefaultRecorders().gre;
  if (!recorders_.snmp) recorders_.snmp = DefaultRecorders().snmp;
  if (!recorders_.eigrp) recorders_.eigrp = DefaultRecorders().eigrp;
}

Manager::~Manager() {
  std::lock_guard lock(mu_);
  for (auto& [id, rc] : collectors_) {
    rc->Cancel();
    rc->Reap();
  }
  for (auto& [id, d] : stopping_) d.rc->Reap();
}

size_t Manager::Tracked() {
  std::lock_guard lock(mu_);
  return collectors_.size();
}
size_t Manager::Errored() {
  std::lock_guard lock(mu_);
  return errorCache_.size();
}
int64_t Manager::TrackedVersion(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = collectors_.find(id);
  return it == collectors_.end() ? -1 : it->second->version;
}

Status Manager::Run(const Context& ctx) {
  log_.Info("collector manager starting");
  if (opts_.acquire_lock) {
    if (auto st = opts_.acquire_lock(ctx); !st) {
      if (ctx.Done()) return Ok();
      return FailWrap(st.error(), "acquire collector manager lock");
    }
    log_.Info("collector manager lock acquired");
  }
  cleanupStaleGRE(ctx);
  transferCompletedISISBootstrapOwnership(ctx);
  if (auto st = sync(ctx); !st) log_.Error("initial sync failed", {Err(st.error())});

  std::thread heartbeat([this, ctx] { runServiceHeartbeat(ctx); });
  Status result = Ok();
  while (ctx.SleepFor(opts_.SyncInterval)) {
    if (opts_.check_lock) {
      if (auto st = opts_.check_lock(ctx); !st) {
        if (ctx.Done()) break;
        log_.Error("collector manager lock lost; stopping every collector", {Err(st.error())});
        result = FailWrap(st.error(), "collector manager lock lost");
        break;
      }
    }
    if (auto st = sync(ctx); !st) log_.Error("sync failed", {Err(st.error())});
  }
  log_.Info("collector manager shutting down");
  stopAll();
  heartbeat.join();
  return result;
}

void Manager::transferCompletedISISBootstrapOwnership(const Context& ctx) {
  auto res = store_.TransferCompletedISISBootstrapOwnership(ctx);
  if (!res) {
    log_.Warn("legacy IS-IS bootstrap ownership conversion failed; children remain managed", {Err(res.error())});
    return;
  }
  if (metrics_) metrics_->BootstrapOwnershipPending().Set(static_cast<double>(res->PendingParents));
  if (res->TransferredParents > 0) {
    log_.Info("transferred completed IS-IS bootstrap recorders to operator ownership",
              {logging::Int("parents", res->TransferredParents), logging::Int("children", res->TransferredChildren)});
  }
  for (const auto& issue : res->Issues) {
    log_.Warn("completed IS-IS bootstrap ownership remains managed", {String("diagnostic", issue)});
  }
}

void Manager::runServiceHeartbeat(const Context& ctx) {
  const std::string body = nlohmann::json{{"service", "collector-manager"}}.dump();
  do {
    (void)bus_->Publish(bus::kServiceHeartbeatSubject, body);
  } while (ctx.SleepFor(opts_.HeartbeatInterval));
}

void Manager::setStatus(const Context& ctx, const std::string& id, const std::string& status,
                        const std::optional<std::string>& error) {
  if (auto st = store_.UpdateCollectorStatus(ctx, id, status, error); !st)
    log_.Debug("failed to update collector status", {Err(st.error()), String("id", id), String("status", status)});
}

void Manager::reapEnded() {
  for (auto it = stopping_.begin(); it != stopping_.end();) {
    StopDecision& d = it->second;
    if (!d.rc->Done()) {
      ++it;
      continue;
    }
    d.rc->Reap();
    if (!d.status.empty()) setStatus(Context::Background(), d.id, d.status);
    if (d.removed) deleteTunnelsOf(d.id);
    log_.Info("collector ended after its stop time-out", {String("id", d.id)});
    it = stopping_.erase(it);
  }
}

std::vector<Manager::StopDecision> Manager::awaitStops(std::vector<StopDecision> stops) {
  for (auto& d : stops) d.rc->Cancel();
  // One deadline for all: they were cancelled together and end in parallel.
  auto deadline = std::chrono::steady_clock::now() + opts_.StopTimeout;
  std::vector<StopDecision> pending;
  for (auto& d : stops) {
    if (!d.rc->WaitUntil(deadline)) {
      log_.Warn("collector stop timed out", {String("id", d.id)});
      pending.push_back(std::move(d));
      continue;
    }
    d.rc->Reap();
    if (!d.status.empty()) setStatus(Context::Background(), d.id, d.status);
    if (d.removed) deleteTunnelsOf(d.id);
  }
  return pending;
}

void Manager::deleteTunnelsOf(const std::string& id) {
  for (const std::string& name : {GRETunnelName(id), ISISTunnelName(id)}) {
    if (name.empty()) continue;
    auto link = opts_.links->LinkByName(name);
    if (!link) continue;
    if (auto st = opts_.links->DeleteLink(*link); !st)
      log_.Warn("failed to delete tunnel device of removed collector", {Err(st.error()), String("iface", name)});
    else
      log_.Info("removed tunnel device of removed collector", {String("iface", name), String("id", id)});
  }
}

Status Manager::sync(const Context& ctx) {
  if (metrics_) metrics_->SyncTotal().Inc();
  auto list = store_.ListCollectorConfigs(ctx);
  if (!list) {
    if (metrics_) metrics_->SyncErrors().Inc();
    return FailWrap(list.error(), "list collector configs");
  }
  std::unordered_map<std::string, const store::CollectorConfig*> byID;
  byID.reserve(list->size());
  for (const auto& c : *list) byID.emplace(c.ID, &c);

  std::vector<StopDecision> stops;
  std::vector<const store::CollectorConfig*> restarts;
  std::vector<std::string> live_ids;
  {
    std::lock_guard lock(mu_);
    reapEnded();
    live_ids.reserve(collectors_.size());
    for (auto it = collectors_.begin(); it != collectors_.end();) {
      const std::string& id = it->first;
      auto found = byID.find(id);
      if (found == byID.end()) {
        log_.Info("stopping removed collector", {String("id", id)});
        stops.push_back({id, it->second, "", true});
      } else if (!found->second->Enabled) {
        log_.Info("stopping disabled collector", {String("id", id), String("name", found->second->Name)});
        stops.push_back({id, it->second, "stopped", false});
      } else if (found->second->ConfigVersion == it->second->version) {
        live_ids.push_back(id);
        ++it;
        continue;
      } else {
        log_.Info("restarting collector due to config change",
                  {String("id", id), String("name", found->second->Name), Int("old_version", it->second->version),
                   Int("new_version", found->second->ConfigVersion)});
        stops.push_back({id, it->second, "", false});
        restarts.push_back(found->second);
      }
      it = collectors_.erase(it);
    }
    for (auto it = errorCache_.begin(); it != errorCache_.end();) {
      auto found = byID.find(it->first);
      if (found != byID.end() && found->second->Enabled) {
        auto mr = managedRetry_.find(it->first);
        if (mr != managedRetry_.end() && mr->second.version != found->second->ConfigVersion) managedRetry_.erase(mr);
        ++it;
      } else {
        managedRetry_.erase(it->first);
        it = errorCache_.erase(it);
      }
    }
  }

  // Liveness: last_seen of every recorder that runs on, in one statement. The status
  // stays what the recorder last reported.
  if (!live_ids.empty()) {
    if (auto st = store_.TouchCollectorsLastSeen(ctx, live_ids); !st)
      log_.Debug("failed to refresh collector liveness", {Err(st.error())});
  }

  std::vector<StopDecision> pending;
  if (!stops.empty()) pending = awaitStops(std::move(stops));

  std::lock_guard lock(mu_);
  for (auto& d : pending) stopping_[d.id] = std::move(d);
  auto startable = [&](const store::CollectorConfig& c) {
    if (!c.Enabled || collectors_.count(c.ID)) return false;
    // An empty document registers a collector that runs elsewhere (the `collector`
    // role with its own file): nothing for this process to run or report.
    if (c.Config->is_null() || (c.Config->is_object() && c.Config->empty())) return false;
    // The recorder it replaces has not ended: it still owns the tunnel device. A later
    // sync starts this one once it has.
    if (stopping_.count(c.ID)) return false;
    return true;
  };
  for (const auto* c : restarts) {
    if (startable(*c)) startOne(ctx, *c);
  }
  for (const auto& c : *list) {
    if (!startable(c)) continue;
    if (auto ec = errorCache_.find(c.ID); ec != errorCache_.end() && ec->second == c.ConfigVersion) {
      if (!(store::IsManagedISISBootstrapCollector(&c) && managedStartRetryDue(c))) continue;
    }
    log_.Info("starting new collector", {String("id", c.ID), String("name", c.Name)});
    startOne(ctx, c);
  }
  if (metrics_) {
    metrics_->CollectorsRunning().Set(static_cast<double>(collectors_.size()));
    metrics_->CollectorsErrored().Set(static_cast<double>(errorCache_.size()));
  }
  return Ok();
}

void Manager::stopAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, rc] : collectors_) {
    log_.Info("stopping collector", {String("id", id)});
    rc->Cancel();
  }
  auto deadline = std::chrono::steady_clock::now() + opts_.StopTimeout;
  for (auto& [id, rc] : collectors_) {
    if (!rc->WaitUntil(deadline)) log_.Warn("collector stop timed out during shutdown", {String("id", id)});
  }
  for (auto& [id, rc] : collectors_) {
    setStatus(Context::Background(), id, "stopped");
    rc->Reap();
  }
  collectors_.clear();
  for (auto& [id, d] : stopping_) {
    d.rc->WaitUntil(deadline);
    if (d.rc->Done() && !d.status.empty()) setStatus(Context::Background(), id, d.status);
    d.rc->Reap();
  }
  stopping_.clear();
}

void Manager::cleanupStaleGRE(const Context& ctx) {
  auto list = store_.ListCollectorConfigs(ctx);
  if (!list) {
    log_.Warn("failed to list configs for GRE cleanup", {Err(list.error())});
    return;
  }
  std::set<std::string> keep;
  for (const auto& c : *list) {
    if (auto n = GRETunnelName(c.ID); !n.empty()) keep.insert(n);
    if (auto n = ISISTunnelName(c.ID); !n.empty()) keep.insert(n);
  }
  auto links = opts_.links->ListLinks();
  if (!links) {
    log_.Warn("failed to list links for GRE cleanup", {Err(links.error())});
    return;
  }
  int removed = 0;
  for (const auto& link : *links) {
    // Only names of this manager's own form: an operator's "gre-uplink" is not ours.
    if (!IsManagerTunnelName(link.name) || keep.count(link.name)) continue;
    if (auto st = opts_.links->DeleteLink(link); !st) {
      log_.Warn("failed to remove orphaned GRE interface", {Err(st.error()), String("iface", link.name)});
      continue;
    }
    log_.Info("removed orphaned GRE interface from previous run", {String("iface", link.name)});
    ++removed;
  }
  log_.Info("GRE interface cleanup complete", {Int("removed", removed)});
}

void Manager::recordManagedStartOutcome(const store::CollectorConfig& cfg) {
  if (collectors_.count(cfg.ID)) {
    errorCache_.erase(cfg.ID);
    managedRetry_.erase(cfg.ID);
    return;
  }
  auto ec = errorCache_.find(cfg.ID);
  if (ec == errorCache_.end() || ec->second != cfg.ConfigVersion || !store::IsManagedISISBootstrapCollector(&cfg))
    return;
  ManagedRetry r = managedRetry_[cfg.ID];
  if (r.version != cfg.ConfigVersion) r = ManagedRetry{cfg.ConfigVersion, 0, Time{}};
  r.failures++;
  r.nextAttempt = clock_->Now() + managedStartRetryDelay(cfg.ID, r.failures);
  managedRetry_[cfg.ID] = r;
  log_.Warn("managed IS-IS child start failed; retry scheduled",
            {String("id", cfg.ID), String("name", cfg.Name), Int("failures", r.failures),
             String("next_attempt", FormatRFC3339(r.nextAttempt))});
}

bool Manager::managedStartRetryDue(const store::CollectorConfig& cfg) {
  auto it = managedRetry_.find(cfg.ID);
  if (it == managedRetry_.end() || it->second.version != cfg.ConfigVersion) return true;
  return clock_->Now() >= it->second.nextAttempt;
}

}  // namespace lantix::manager
