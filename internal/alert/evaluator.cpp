#include "internal/alert/evaluator.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "internal/alert/rules.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"

namespace lantix::alert {

namespace {

constexpr const char* kRouterKeys[] = {"router_a", "router_b", "router_id", "local_router_id"};

bool IsRecoveryType(const std::string& t) {
  return t == "link_added" || t == "adjacency_up" || t == "device_added" || t == "bgp_moas_cleared";
}

bool IsRecovery(const store::TopologyEvent& e) {
  if (IsRecoveryType(e.EventType)) return true;
  if (e.EventType == "link_state_changed" && e.Detail->is_object()) {
    auto it = e.Detail->find("new_state");
    return it != e.Detail->end() && it->is_string() && it->get_ref<const std::string&>() == "up";
  }
  return false;
}

std::string Key(const std::string& rule_id, const std::string& entity_key) { return rule_id + ":" + entity_key; }

}  // namespace

// ---- cooldown tracker ----

bool cooldownTracker::canFire(const std::string& rule_id, const std::string& entity_key, int64_t cooldown_secs) const {
  if (cooldown_secs <= 0) return true;
  std::shared_lock lock(mu_);
  auto it = cooloffs_.find(Key(rule_id, entity_key));
  if (it == cooloffs_.end()) return true;
  return Now() - it->second >= std::chrono::seconds(cooldown_secs);
}

void cooldownTracker::markFired(const std::string& rule_id, const std::string& entity_key) {
  std::unique_lock lock(mu_);
  cooloffs_[Key(rule_id, entity_key)] = Now();
}

void cooldownTracker::seed(const std::string& rule_id, const std::string& entity_key, Time at) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = cooloffs_.emplace(Key(rule_id, entity_key), at);
  if (!inserted && at > it->second) it->second = at;
}

void cooldownTracker::cleanup(std::chrono::seconds max_age) {
  std::unique_lock lock(mu_);
  const Time cutoff = Now() - max_age;
  for (auto it = cooloffs_.begin(); it != cooloffs_.end();) {
    if (it->second < cutoff) it = cooloffs_.erase(it);
    else ++it;
  }
}

size_t cooldownTracker::size() const {
  std::shared_lock lock(mu_);
  return cooloffs_.size();
}

// ---- evaluator ----

Evaluator::Evaluator(store::Store& st, bus::MessageBus* mb, AlertingMetrics* metrics, const logging::Logger& log,
                     EvaluatorOptions opts)
    : store_(st),
      mb_(mb),
      log_(log.Component("alerting")),
      metrics_(metrics),
      opts_(std::move(opts)),
      notifier_(std::make_unique<Notifier>(st, mb, metrics, log, opts_.Notifier)) {}

std::unique_ptr<Evaluator> NewEvaluator(store::Store& st, bus::MessageBus* mb, AlertingMetrics* metrics,
                                        const logging::Logger& log, EvaluatorOptions opts) {
  return std::unique_ptr<Evaluator>(new Evaluator(st, mb, metrics, log, std::move(opts)));
}

void Evaluator::Enqueue(const std::vector<store::TopologyEvent>& events) {
  auto batch = std::make_shared<const std::vector<store::TopologyEvent>>(events);
  {
    std::lock_guard lock(queueMu_);
    if (eventCh_.size() < kQueueCapacity) {
      eventCh_.push_back(std::move(batch));
      queueCv_.notify_one();
      return;
    }
  }
  dropped_.fetch_add(1);
  if (metrics_) metrics_->IncDropped();
  log_.Warn("alert evaluator queue full, dropping events", {logging::Int("events", events.size())});
}

size_t Evaluator::queued() const {
  std::lock_guard lock(queueMu_);
  return eventCh_.size();
}

int64_t Evaluator::maxCooldown() const {
  std::shared_lock lock(rulesMu_);
  int64_t m = 0;
  if (rules_) {
    for (const auto& r : *rules_) m = std::max(m, r.CooldownSecs);
  }
  return m;
}

void Evaluator::periodic(const Context& ctx, std::chrono::milliseconds every, const std::function<void()>& fn) {
  while (ctx.SleepFor(every)) fn();
}

void Evaluator::Run(const Context& ctx) {
  reloadRules(ctx);
  rehydrateCooldowns(ctx);
  std::unique_ptr<bus::Subscription> sub;
  if (mb_) {
    auto s = mb_->Subscribe(bus::kAlertsSubject, [this, ctx](const std::string&, std::string_view payload) {
      handleAlertMessage(ctx, payload);
    });
    if (!s) log_.Error("failed to subscribe for alert resolution notifications", {logging::Err(s.error())});
    else sub = std::move(*s);
  }
  std::vector<std::jthread> tasks;
  tasks.emplace_back([this, ctx] { periodic(ctx, opts_.ReloadInterval, [&] { reloadRules(ctx); }); });
  tasks.emplace_back([this, ctx] {
    periodic(ctx, opts_.CleanupInterval, [&] {
      cooldown_.cleanup(std::max(std::chrono::seconds(maxCooldown()), std::chrono::seconds(3600)));
    });
  });
  tasks.emplace_back([this, ctx] { periodic(ctx, opts_.StuckSweepInterval, [&] { resolveStuckDeviceDown(ctx); }); });
  log_.Info("alert evaluator started");

  std::stop_callback wake(ctx.StopToken(), [this] {
    std::lock_guard lock(queueMu_);
    queueCv_.notify_all();
  });
  for (;;) {
    std::shared_ptr<const std::vector<store::TopologyEvent>> batch;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return ctx.Done() || !eventCh_.empty(); });
      if (ctx.Done()) break;
      if (eventCh_.empty()) continue;
      batch = std::move(eventCh_.front());
      eventCh_.pop_front();
    }
    // A fault in one batch costs that batch only; the evaluator keeps running.
    try {
      evaluate(ctx, *batch);
    } catch (const std::exception& e) {
      log_.Error("alert evaluation crashed; batch skipped",
                 {logging::Panic(e.what()), logging::Stack(logging::CurrentStack())});
    }
  }
  log_.Info("alert evaluator shutting down");
  if (sub) (void)sub->Unsubscribe();
  tasks.clear();  // the periodic tasks end with ctx
}

void Evaluator::evaluate(const Context& ctx, const std::vector<store::TopologyEvent>& batch) {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<const std::vector<store::AlertRule>> rules;
  std::shared_ptr<const std::map<std::string, std::set<std::string>>> suppressions;
  {
    std::shared_lock lock(rulesMu_);
    rules = rules_;
    suppressions = suppressions_;
  }
  if (!rules || rules->empty()) return;

  std::map<std::string, std::string> rule_names;
  for (const auto& r : *rules) rule_names[r.ID] = r.Name;

  std::set<std::string> router_ids;
  for (const auto& e : batch) {
    if (!e.RouterID.empty()) router_ids.insert(e.RouterID);
    if (!e.Detail->is_object()) continue;
    for (const char* k : kRouterKeys) {
      auto it = e.Detail->find(k);
      if (it != e.Detail->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        router_ids.insert(it->get<std::string>());
      }
    }
  }
  std::map<std::string, std::string> host_names;
  std::set<std::string> collectors;
  std::map<std::string, std::string> device_ids;
  if (!router_ids.empty()) {
    auto names = store_.GetDeviceNamesByRouterIDs(ctx, std::vector<std::string>(router_ids.begin(), router_ids.end()));
    if (names) {
      for (const auto& [rid, n] : *names) {
        if (!n.Hostname.empty()) host_names[rid] = n.Hostname;
        if (n.IsCollector) collectors.insert(rid);
        if (!n.ID.empty()) device_ids[rid] = n.ID;
      }
    }
  }

  for (const auto& event : batch) {
    bool from_collector = !event.RouterID.empty() && collectors.count(event.RouterID);
    if (!from_collector && event.Detail->is_object()) {
      for (const char* k : kRouterKeys) {
        auto it = event.Detail->find(k);
        if (it != event.Detail->end() && it->is_string() && collectors.count(it->get<std::string>())) {
          from_collector = true;
          break;
        }
      }
    }
    if (from_collector) continue;

    const bool recovery = IsRecovery(event);
    if (recovery) resolveRecovered(ctx, event, rule_names);

    for (const auto& rule : *rules) {
      if (!matchRule(rule, event)) continue;
      if (recovery && !(rule.Condition->is_object() && rule.Condition->contains("new_state")) &&
          !IsRecoveryType(rule.EventType)) {
        continue;
      }
      const std::string entity_key = deriveEntityKey(event);
      if (!cooldown_.canFire(rule.ID, entity_key, rule.CooldownSecs)) continue;
      if (suppressions) {
        auto it = suppressions->find(rule.ID);
        if (it != suppressions->end() && it->second.count(entity_key)) continue;
      }
      if (!event.AreaID.empty()) {
        const Time now = Now();
        bool covered = false;
        auto in_area = store_.IsInMaintenanceWindow(ctx, "area", event.AreaID, now);
        covered = in_area && *in_area;
        if (!covered && !event.RouterID.empty()) {
          if (auto dev = device_ids.find(event.RouterID); dev != device_ids.end()) {
            auto in_dev = store_.IsInMaintenanceWindow(ctx, "device", dev->second, now);
            covered = in_dev && *in_dev;
          }
        }
        if (covered) {
          log_.Debug("alert suppressed by maintenance window",
                     {logging::String("entity", entity_key), logging::String("area", event.AreaID)});
          continue;
        }
      }

      store::AlertInstance inst;
      inst.RuleID = rule.ID;
      inst.Severity = rule.Severity;
      inst.Status = std::string(store::kAlertFiring);
      inst.Summary = deriveSummary(rule, event, host_names);
      inst.Detail = event.Detail->is_null() ? nlohmann::json::object() : *event.Detail;
      inst.EntityKey = entity_key;
      inst.CorrelationKey = deriveCorrelationKey(event);
      if (!event.AreaID.empty()) inst.AreaID = event.AreaID;
      std::string router = event.RouterID;
      if (router.empty() && event.Detail->is_object()) {
        auto it = event.Detail->find("router_a");
        if (it != event.Detail->end() && it->is_string()) router = it->get<std::string>();
      }
      if (!router.empty()) inst.RouterID = router;
      if (!event.ID.empty()) inst.TriggeringEventID = event.ID;

      auto created = store_.CreateAlertInstance(ctx, inst);
      if (!created) {
        log_.Error("failed to create alert instance", {logging::Err(created.error()), logging::String("rule", rule.Name)});
        continue;
      }
      if (!*created) continue;
      cooldown_.markFired(rule.ID, entity_key);
      IncFired(metrics_, rule.Name, rule.Severity);
      log_.Info("alert fired", {logging::String("rule", rule.Name), logging::String("severity", rule.Severity),
                                logging::String("entity", entity_key)});
      notifier_->notify(ctx, inst, rule, bus::kAlertFiredType);
    }
  }
  ObserveEval(metrics_, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

void Evaluator::resolveRecovered(const Context& ctx, const store::TopologyEvent& event,
                                 const std::map<std::string, std::string>& rule_names) {
  const std::string entity_key = deriveEntityKey(event);
  const std::string network = networkForEvent(ctx, event);
  auto resolved = store_.ResolveAlertsForRecovery(ctx, entity_key, network);
  if (!resolved) {
    log_.Error("failed to auto-resolve recovered alerts",
               {logging::Err(resolved.error()), logging::String("entity", entity_key)});
    return;
  }
  for (const auto& inst : *resolved) {
    auto it = rule_names.find(inst.RuleID);
    IncResolved(metrics_, it != rule_names.end() ? it->second : "");
    publishResolved(inst);
    log_.Info("auto-resolved alert on recovery", {logging::String("entity", entity_key), logging::String("alert", inst.ID),
                                                  logging::String("rule_id", inst.RuleID)});
  }
}

std::string Evaluator::networkForEvent(const Context& ctx, const store::TopologyEvent& event) {
  if (event.AreaID.empty()) return "";
  {
    std::shared_lock lock(tenantMu_);
    if (tenantCache_) {
      if (auto it = tenantCache_->find(event.AreaID); it != tenantCache_->end()) return it->second;
    }
  }
  auto net = store_.GetNetworkIDForArea(ctx, event.AreaID);
  if (!net) {
    log_.Debug("could not resolve tenant for alert key", {logging::Err(net.error()), logging::String("area", event.AreaID)});
    return "";
  }
  std::unique_lock lock(tenantMu_);
  if (!tenantCache_) tenantCache_ = std::make_unique<std::unordered_map<std::string, std::string>>();
  (*tenantCache_)[event.AreaID] = *net;
  return *net;
}

void Evaluator::resolveStuckDeviceDown(const Context& ctx) {
  const Time now = Now();
  auto resolved = store_.ResolveStuckDeviceDownAlerts(ctx, now - std::chrono::minutes(15), now - std::chrono::minutes(10));
  if (!resolved) {
    log_.Warn("stuck device-down sweep failed", {logging::Err(resolved.error())});
    return;
  }
  for (const auto& inst : *resolved) {
    IncResolved(metrics_, "");
    publishResolved(inst);
    log_.Info(
        "resolved stuck Device-Down alert \u2014 device is alive (fresh last_seen) but no device_added transition was "
        "observed",
        {logging::String("entity", inst.EntityKey), logging::String("alert", inst.ID),
         logging::String("rule_id", inst.RuleID)});
  }
}

void Evaluator::publishResolved(const store::AlertInstance& inst) {
  if (!mb_) return;
  bus::AlertEvent ev;
  ev.Type = std::string(bus::kAlertResolvedType);
  ev.Status = std::string(bus::kAlertStatusResolved);
  ev.AlertID = inst.ID;
  ev.RuleID = inst.RuleID;
  ev.Severity = inst.Severity;
  ev.Summary = inst.Summary;
  ev.FiredAt = inst.FiredAt;
  ev.AreaID = inst.AreaID.value_or("");
  ev.RouterID = inst.RouterID.value_or("");
  ev.Timestamp = Now();
  if (auto st = bus::PublishJSON(*mb_, bus::kAlertsSubject, ev); !st) {
    log_.Warn("failed to publish auto-resolution event", {logging::Err(st.error()), logging::String("alert", inst.ID)});
  }
}

void Evaluator::handleAlertMessage(const Context& ctx, std::string_view payload) {
  auto ev = bus::DecodeJSON<bus::AlertEvent>(payload);
  if (!ev) {
    log_.Warn("failed to decode alert event for resolution dispatch", {logging::Err(ev.error())});
    return;
  }
  if (ev->Type != bus::kAlertResolvedType && ev->Status != bus::kAlertStatusResolved) return;
  if (ev->AlertID.empty() || ev->RuleID.empty()) return;
  auto inst = store_.GetAlertInstance(ctx, ev->AlertID);
  if (!inst) {
    log_.Warn("resolved alert instance lookup failed \u2014 skipping channel dispatch",
              {logging::Err(inst.error()), logging::String("alert", ev->AlertID)});
    return;
  }
  auto rule = store_.GetAlertRule(ctx, ev->RuleID);
  if (!rule) {
    log_.Warn("resolved alert rule lookup failed \u2014 skipping channel dispatch",
              {logging::Err(rule.error()), logging::String("rule", ev->RuleID)});
    return;
  }
  notifier_->dispatchChannels(ctx, *inst, *rule);
}

void Evaluator::reloadRules(const Context& ctx) {
  auto rules = store_.ListAlertRules(ctx, true);
  if (!rules) {
    log_.Error("failed to reload alert rules", {logging::Err(rules.error())});
    return;
  }
  for (const auto& w : store::ExpandAlertRuleScopes(ctx, store_, *rules)) {
    if (w.Err) {
      log_.Warn("alert rule scope expansion failed \u2014 rule will match nothing this cycle",
                {logging::Err(*w.Err), logging::String("rule", w.RuleName)});
    } else {
      log_.Warn("alert rule scope resolves to no areas (deleted target?) \u2014 the rule fires NOWHERE until re-scoped",
                {logging::String("rule", w.RuleName), logging::String("scope_type", w.ScopeType),
                 logging::String("scope_id", w.ScopeID)});
    }
  }
  std::vector<std::string> ids;
  for (const auto& r : *rules) ids.push_back(r.ID);
  std::shared_ptr<const std::map<std::string, std::set<std::string>>> supp;
  auto keys = store_.ListSuppressedEntityKeys(ctx, ids);
  if (!keys) {
    log_.Error("failed to reload alert suppressions", {logging::Err(keys.error())});
  } else if (*keys) {
    supp = std::make_shared<const std::map<std::string, std::set<std::string>>>(std::move(**keys));
  }
  const size_t n = rules->size();
  {
    std::unique_lock lock(rulesMu_);
    rules_ = std::make_shared<const std::vector<store::AlertRule>>(std::move(*rules));
    suppressions_ = std::move(supp);
  }
  log_.Debug("reloaded alert rules", {logging::Int("rules", n)});
}

void Evaluator::rehydrateCooldowns(const Context& ctx) {
  const int64_t window = maxCooldown();
  if (window <= 0) return;
  store::AlertInstanceFilter f;
  f.From = Now() - std::chrono::seconds(window);
  f.Limit = 1000;
  auto page = store_.ListAlertInstances(ctx, f);
  if (!page) {
    log_.Warn("cooldown rehydration failed \u2014 starting with an empty tracker", {logging::Err(page.error())});
    return;
  }
  for (const auto& inst : page->first) cooldown_.seed(inst.RuleID, inst.EntityKey, inst.FiredAt);
  const size_t seeded = page->first.size();
  if (seeded > 0) {
    log_.Info("rehydrated alert cooldowns from recent instances",
              {logging::Int("instances", seeded), logging::Duration("window", std::chrono::seconds(window))});
  }
  if (page->second > 1000) {
    log_.Warn("cooldown rehydration truncated to the newest instances",
              {logging::Int("total", page->second), logging::Int("seeded", seeded)});
  }
}

}  // namespace lantix::alert
