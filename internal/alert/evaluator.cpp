/*
 * Turns topology events into alert instances and sees to their resolution. Producers hand batches
 * to a bounded queue, and the loop in Run drains it and evaluates each drain as one unit:
 * matching, suppression checks, then gathered writes that flush sends to the store before it
 * notifies the channels. Resolutions take a longer way: they are published on the alerts subject,
 * and Run's own subscription picks them up and dispatches them to the channels. The loop, the
 * periodic tasks and the bus callback run side by side, so the queue, the rules, their version,
 * the area cache and the cooldowns have their own mutexes. Run loads the rules before it seeds the
 * cooldowns, because the seeding window is taken from the rules.
 */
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

// Detail fields that may name a router. They feed the device lookup and the collector check in
// evaluateEvents; a router named under any other field gets neither.
constexpr const char* kRouterKeys[] = {"router_a", "router_b", "router_id", "local_router_id"};

// Types that mean recovery by themselves. The test is applied to events and also to a rule's own
// type, which is how a rule written for link_added can still fire on a recovery.
bool IsRecoveryType(const std::string& t) {
  return t == "link_added" || t == "adjacency_up" || t == "device_added" || t == "bgp_moas_cleared";
}

// A link_state_changed event counts as a recovery when its new_state is the string "up". A missing
// field, another type of value or "down" does not.
bool IsRecovery(const store::TopologyEvent& e) {
  if (IsRecoveryType(e.EventType)) return true;
  if (e.EventType == "link_state_changed" && e.Detail->is_object()) {
    auto it = e.Detail->find("new_state");
    return it != e.Detail->end() && it->is_string() && it->get_ref<const std::string&>() == "up";
  }
  return false;
}

// Cooldowns are kept per rule and entity, so one rule's firing does not hold back another rule on
// the same entity.
std::string Key(const std::string& rule_id, const std::string& entity_key) { return rule_id + ":" + entity_key; }

}  // namespace

// ---- cooldown tracker ----

bool cooldownTracker::canFire(const std::string& rule_id, const std::string& entity_key, int64_t cooldown_secs) const {
  // A cooldown of zero or less means none. Otherwise the pair must have waited the full time: with
  // 300 seconds, a firing 299 seconds ago still blocks and one exactly 300 seconds ago does not.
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

// Keeps the later of the two times, so instances may be seeded in any order: 10:00 followed by
// 09:50 leaves 10:00.
void cooldownTracker::seed(const std::string& rule_id, const std::string& entity_key, Time at) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = cooloffs_.emplace(Key(rule_id, entity_key), at);
  if (!inserted && at > it->second) it->second = at;
}

// max_age must not be shorter than the longest cooldown in use. A pair without an entry may fire,
// so an entry dropped too early would end its cooldown.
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
  // The events are copied before the lock is taken, which keeps the copying out of the critical
  // section and lets the caller reuse its vector.
  auto batch = std::make_shared<const std::vector<store::TopologyEvent>>(events);
  std::unique_lock lock(queueMu_);
  if (!closed_ && eventCh_.size() >= kQueueCapacity) {
    // Back-pressure: the producer waits instead of losing what it hands over.
    waits_.fetch_add(1);
    // The capacity counts batches, not events. closed_ is part of the condition so that producers
    // blocked here are let go at shutdown, when nobody drains the queue any more.
    spaceCv_.wait(lock, [&] { return closed_ || eventCh_.size() < kQueueCapacity; });
  }
  if (closed_) {
    lock.unlock();
    log_.Warn("alert evaluator stopped, events not evaluated", {logging::Int("events", events.size())});
    return;
  }
  eventCh_.push_back(std::move(batch));
  queueCv_.notify_one();
}

size_t Evaluator::queued() const {
  std::lock_guard lock(queueMu_);
  return eventCh_.size();
}

// Gives 0 before the first successful load and when there are no rules.
int64_t Evaluator::maxCooldown() const {
  std::shared_lock lock(rulesMu_);
  int64_t m = 0;
  if (rules_) {
    for (const auto& r : *rules_) m = std::max(m, r.CooldownSecs);
  }
  return m;
}

// The sleep comes first, so fn runs for the first time after one full interval; Run does the
// initial rule load itself.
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
    // The evaluator goes on without the subscription: alerts still fire and resolve in the store,
    // but resolutions are not sent to the channels from here.
    if (!s) log_.Error("failed to subscribe for alert resolution notifications", {logging::Err(s.error())});
    else sub = std::move(*s);
  }
  // The tasks use this, so they must end before Run returns; clearing the vector at the end joins
  // the threads.
  std::vector<std::jthread> tasks;
  tasks.emplace_back([this, ctx] { periodic(ctx, opts_.ReloadInterval, [&] { reloadRules(ctx); }); });
  tasks.emplace_back([this, ctx] {
    periodic(ctx, opts_.CleanupInterval, [&] {
      // Entries are kept for at least an hour. With a longest cooldown of 300 seconds the limit is
      // 3600, with one of 7200 seconds it is 7200.
      cooldown_.cleanup(std::max(std::chrono::seconds(maxCooldown()), std::chrono::seconds(3600)));
    });
  });
  tasks.emplace_back([this, ctx] { periodic(ctx, opts_.StuckSweepInterval, [&] { resolveStuckDeviceDown(ctx); }); });
  log_.Info("alert evaluator started");

  // closed_ is set under the queue's lock so that a thread that has just checked its condition
  // cannot miss the wake-up. If ctx has already been stopped, the callback runs here at once.
  std::stop_callback wake(ctx.StopToken(), [this] {
    std::lock_guard lock(queueMu_);
    closed_ = true;
    queueCv_.notify_all();
    spaceCv_.notify_all();
  });
  for (;;) {
    std::vector<std::shared_ptr<const std::vector<store::TopologyEvent>>> drain;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return ctx.Done() || !eventCh_.empty(); });
      // Stopping wins over queued work: what is still in the queue is counted as abandoned below.
      if (ctx.Done()) break;
      if (eventCh_.empty()) continue;
      // Everything queued, up to kMaxDrainEvents, in arrival order.
      size_t taken = 0;
      // The first batch is taken whatever its size, or one larger than the limit would block the
      // queue for good. Were the limit 1000, batches of 600, 300 and 200 events would give a drain
      // of 900 and leave the 200 for the next turn.
      while (!eventCh_.empty() && (drain.empty() || taken + eventCh_.front()->size() <= kMaxDrainEvents)) {
        taken += eventCh_.front()->size();
        drain.push_back(std::move(eventCh_.front()));
        eventCh_.pop_front();
      }
      spaceCv_.notify_all();
    }
    // These point into the batches, which drain keeps alive until the end of this turn.
    std::vector<const store::TopologyEvent*> events;
    for (const auto& batch : drain)
      for (const auto& e : *batch) events.push_back(&e);
    // A fault in one drain costs that drain only; the evaluator keeps running.
    try {
      evaluateEvents(ctx, events);
    } catch (const std::exception& e) {
      log_.Error("alert evaluation crashed; batch skipped",
                 {logging::Panic(e.what()), logging::Stack(logging::CurrentStack())});
    }
    // Counts events taken from the queue, including those of a drain that threw.
    evaluated_.fetch_add(events.size());
  }
  size_t abandoned = 0;
  {
    // Closing and emptying happen under one lock, so nothing can be queued after the clear. A
    // later Enqueue meets closed_ and logs its own loss.
    std::lock_guard lock(queueMu_);
    closed_ = true;
    for (const auto& b : eventCh_) abandoned += b->size();
    eventCh_.clear();
    spaceCv_.notify_all();
  }
  log_.Info("alert evaluator shutting down");
  if (abandoned > 0) {
    log_.Warn("alert evaluator stopped, events not evaluated", {logging::Int("events", abandoned)});
  }
  if (sub) (void)sub->Unsubscribe();
  tasks.clear();  // the periodic tasks end with ctx
}

namespace {

// Lowers ASCII letters only, which is enough for comparing IDs in hexadecimal without regard to
// case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The writes a drain has decided on and not yet sent. Resolutions go before inserts
// when flushed; an event that would resolve an entity with an insert still pending
// flushes first, so the database sees the same order as one event at a time.
struct Evaluator::Pending {
  std::vector<std::pair<std::string, std::string>> resolves;  // entity key, network ID
  // The pairs already in resolves, so that several recoveries of one entity in a drain ask for one
  // resolution.
  std::set<std::pair<std::string, std::string>> resolveKeys;
  std::vector<store::AlertInstance> inserts;
  // Runs parallel to inserts: entry k is the rule of instance k. The pointers lead into the rule
  // list that evaluateEvents holds for the whole drain.
  std::vector<const store::AlertRule*> insertRules;
  std::set<std::pair<std::string, std::string>> insertKeys;  // rule ID, entity key
  // Entities with a pending insert under any rule, because a recovery names the entity and not a
  // rule.
  std::set<std::string> insertEntities;

  bool empty() const { return resolves.empty() && inserts.empty(); }
  void clear() {
    resolves.clear();
    resolveKeys.clear();
    inserts.clear();
    insertRules.clear();
    insertKeys.clear();
    insertEntities.clear();
  }
};

// Evaluates a batch directly in the caller's thread, without the queue.
void Evaluator::evaluate(const Context& ctx, const std::vector<store::TopologyEvent>& batch) {
  std::vector<const store::TopologyEvent*> events;
  events.reserve(batch.size());
  for (const auto& e : batch) events.push_back(&e);
  evaluateEvents(ctx, events);
}

void Evaluator::evaluateEvents(const Context& ctx, const std::vector<const store::TopologyEvent*>& events) {
  const auto started = std::chrono::steady_clock::now();
  // The version is probed once per drain, so a changed rule counts from the next drain instead of
  // waiting for the periodic reload.
  refreshRules(ctx);
  std::shared_ptr<const std::vector<store::AlertRule>> rules;
  std::shared_ptr<const std::map<std::string, std::set<std::string>>> suppressions;
  {
    // Both pointers are copied under one lock and belong to the same reload. A reload during this
    // drain swaps in new lists, while the rule pointers kept below stay valid through these
    // copies.
    std::shared_lock lock(rulesMu_);
    rules = rules_;
    suppressions = suppressions_;
  }
  // Without rules nothing is evaluated, and recoveries resolve nothing either.
  if (!rules || rules->empty()) return;

  std::map<std::string, std::string> rule_names;
  for (const auto& r : *rules) rule_names[r.ID] = r.Name;

  // Router IDs of the whole drain are collected first, so names, collector flags and device IDs
  // cost one query. If it fails the maps stay empty: no event is taken for a collector's and
  // device windows cannot match.
  std::set<std::string> router_ids;
  for (const auto* e : events) {
    if (!e->RouterID.empty()) router_ids.insert(e->RouterID);
    if (!e->Detail->is_object()) continue;
    for (const char* k : kRouterKeys) {
      auto it = e->Detail->find(k);
      if (it != e->Detail->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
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

  // First pass: the rules each event matches, and the areas and devices whose
  // maintenance windows those candidates need (asked once for the whole drain).
  const size_t n = events.size();
  std::vector<char> skip(n, 0);
  std::vector<std::vector<const store::AlertRule*>> matched(n);
  std::set<std::string> areas, devices;
  for (size_t i = 0; i < n; ++i) {
    const auto& event = *events[i];
    // One collector among an event's routers, for instance in router_b alone, is enough to drop
    // the event from both passes, its effect as a recovery included.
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
    if (from_collector) {
      skip[i] = 1;
      continue;
    }
    for (const auto& rule : *rules)
      if (matchRule(rule, event)) matched[i].push_back(&rule);
    // An event without an area cannot be covered by a window, so it asks for no check.
    if (matched[i].empty() || event.AreaID.empty()) continue;
    areas.insert(event.AreaID);
    if (!event.RouterID.empty()) {
      if (auto dev = device_ids.find(event.RouterID); dev != device_ids.end()) devices.insert(dev->second);
    }
  }
  store::MaintenanceCoverage coverage;
  if (!areas.empty()) {
    // A failed check counts as no window.
    auto c = store_.ListMaintenanceCoverage(ctx, std::vector<std::string>(areas.begin(), areas.end()),
                                            std::vector<std::string>(devices.begin(), devices.end()), Now());
    if (c) {
      for (const auto& a : c->Areas) coverage.Areas.insert(Lower(a));
      for (const auto& d : c->Devices) coverage.Devices.insert(Lower(d));
    } else {
      log_.Warn("maintenance window check failed", {logging::Err(c.error())});
    }
  }

  // Second pass, in event order: the decisions of one event at a time, with the
  // writes gathered and sent together.
  Pending pending;
  // Lives for the whole drain, so a rule's channels are read once even if several flushes fire it.
  std::map<std::string, std::vector<store::RuleChannel>> channels;
  for (size_t i = 0; i < n; ++i) {
    if (skip[i]) continue;
    const auto& event = *events[i];
    const bool recovery = IsRecovery(event);
    const std::string entity_key = deriveEntityKey(event);
    if (recovery) {
      // Take a down and an up of one link in the same drain. The down is still pending when the up
      // arrives; flushing writes it first, and the resolution queued next can close it. Sent
      // together, the resolution would go first, find nothing, and leave the alert firing. An up
      // followed by a down needs no flush.
      if (pending.insertEntities.count(entity_key)) flush(ctx, pending, rule_names, channels);
      auto pair = std::make_pair(entity_key, networkForEvent(ctx, event));
      if (pending.resolveKeys.insert(pair).second) pending.resolves.push_back(std::move(pair));
    }
    for (const store::AlertRule* rule_ptr : matched[i]) {
      const store::AlertRule& rule = *rule_ptr;
      // A recovery reaches just the rules that ask for one. A link_state_changed rule without a
      // new_state condition is passed over when the link comes up; one with new_state "up", or one
      // whose type is link_added, goes on.
      if (recovery && !(rule.Condition->is_object() && rule.Condition->contains("new_state")) &&
          !IsRecoveryType(rule.EventType)) {
        continue;
      }
      if (!cooldown_.canFire(rule.ID, entity_key, rule.CooldownSecs)) continue;
      if (suppressions) {
        auto it = suppressions->find(rule.ID);
        if (it != suppressions->end() && it->second.count(entity_key)) continue;
      }
      if (!event.AreaID.empty()) {
        // A window on the area covers every router in it, while a window on a device counts
        // through the event's own RouterID, not through the routers in its detail.
        bool covered = coverage.Areas.count(Lower(event.AreaID)) > 0;
        if (!covered && !event.RouterID.empty()) {
          if (auto dev = device_ids.find(event.RouterID); dev != device_ids.end()) {
            covered = coverage.Devices.count(Lower(dev->second)) > 0;
          }
        }
        if (covered) {
          log_.Debug("alert suppressed by maintenance window",
                     {logging::String("entity", entity_key), logging::String("area", event.AreaID)});
          continue;
        }
      }
      // A second candidate of one rule and entity before the first is written would
      // meet the first's open instance (or its cooldown): the first decides.
      if (!pending.insertKeys.emplace(rule.ID, entity_key).second) continue;

      store::AlertInstance inst;
      inst.RuleID = rule.ID;
      inst.Severity = rule.Severity;
      inst.Status = std::string(store::kAlertFiring);
      inst.Summary = deriveSummary(rule, event, host_names);
      inst.Detail = event.Detail->is_null() ? nlohmann::json::object() : *event.Detail;
      inst.EntityKey = entity_key;
      inst.CorrelationKey = deriveCorrelationKey(event);
      if (!event.AreaID.empty()) inst.AreaID = event.AreaID;
      // Link events may carry no router of their own; router_a then stands for them in the
      // instance.
      std::string router = event.RouterID;
      if (router.empty() && event.Detail->is_object()) {
        auto it = event.Detail->find("router_a");
        if (it != event.Detail->end() && it->is_string()) router = it->get<std::string>();
      }
      if (!router.empty()) inst.RouterID = router;
      if (!event.ID.empty()) inst.TriggeringEventID = event.ID;
      pending.inserts.push_back(std::move(inst));
      pending.insertRules.push_back(&rule);
      pending.insertEntities.insert(entity_key);
    }
  }
  flush(ctx, pending, rule_names, channels);
  // The time covers the queries and writes of the drain. Drains that end early for lack of rules
  // are not measured.
  ObserveEval(metrics_, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

void Evaluator::flush(const Context& ctx, Pending& pending, const std::map<std::string, std::string>& rule_names,
                      std::map<std::string, std::vector<store::RuleChannel>>& channels) {
  if (pending.empty()) return;
  // Resolutions go first so that an up followed by a down closes the old instance before the new
  // one is inserted. A failure here is logged and the inserts still go ahead.
  if (!pending.resolves.empty()) {
    auto resolved = store_.ResolveAlertsForRecoveries(ctx, pending.resolves);
    if (!resolved) {
      log_.Error("failed to auto-resolve recovered alerts",
                 {logging::Err(resolved.error()), logging::String("entity", pending.resolves.front().first),
                  logging::Int("entities", pending.resolves.size())});
    } else {
      for (const auto& inst : *resolved) {
        auto it = rule_names.find(inst.RuleID);
        // The name is empty when the alert's rule is not in the list this drain works with.
        IncResolved(metrics_, it != rule_names.end() ? it->second : "");
        publishResolved(inst);
        log_.Info("auto-resolved alert on recovery",
                  {logging::String("entity", inst.EntityKey), logging::String("alert", inst.ID),
                   logging::String("rule_id", inst.RuleID)});
      }
    }
  }
  if (!pending.inserts.empty()) {
    std::vector<bool> created;
    // created[k] tells whether instance k became a new row. One that did not gets no cooldown, no
    // metric and no notification.
    if (auto many = store_.CreateAlertInstances(ctx, pending.inserts)) {
      created = std::move(*many);
    } else {
      // One at a time, so that a bad instance costs only itself.
      created.assign(pending.inserts.size(), false);
      for (size_t k = 0; k < pending.inserts.size(); ++k) {
        auto one = store_.CreateAlertInstance(ctx, pending.inserts[k]);
        if (!one) {
          log_.Error("failed to create alert instance",
                     {logging::Err(one.error()), logging::String("rule", pending.insertRules[k]->Name)});
          continue;
        }
        created[k] = *one;
      }
    }
    // Distinct rules that created something and whose channels this drain has not read yet; rules
    // without a new instance cost no lookup.
    std::vector<std::string> unread;
    for (size_t k = 0; k < created.size(); ++k) {
      const std::string& id = pending.insertRules[k]->ID;
      if (created[k] && !channels.count(id) &&
          std::find(unread.begin(), unread.end(), id) == unread.end()) {
        unread.push_back(id);
      }
    }
    if (!unread.empty()) {
      auto read = store_.ListRulesDispatchChannels(ctx, unread);
      if (!read) {
        log_.Error("failed to list notification channels",
                   {logging::Err(read.error()), logging::String("rule", unread.front())});
      }
      for (const auto& id : unread) {
        // The slot is made even if the read failed or found nothing, so the empty list stands for
        // the rest of the drain and the query is not repeated.
        auto& slot = channels[id];
        if (read) {
          if (auto it = read->find(id); it != read->end()) slot = std::move(it->second);
        }
      }
    }
    for (size_t k = 0; k < created.size(); ++k) {
      if (!created[k]) continue;
      const store::AlertRule& rule = *pending.insertRules[k];
      const store::AlertInstance& inst = pending.inserts[k];
      // The cooldown starts only after the row was written, so a failed insert does not hold back
      // the next event.
      cooldown_.markFired(rule.ID, inst.EntityKey);
      IncFired(metrics_, rule.Name, rule.Severity);
      log_.Info("alert fired", {logging::String("rule", rule.Name), logging::String("severity", rule.Severity),
                                logging::String("entity", inst.EntityKey)});
      notifier_->notify(ctx, inst, rule, bus::kAlertFiredType, &channels[rule.ID]);
    }
  }
  pending.clear();
}

// Finds the network of the event's area, from the cache if it is there. No lock is held during the
// query. A failure gives "" and is not cached, so the next event of that area asks again.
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

// Closes device-down alerts whose device is alive again although no recovery event came. The two
// limits move with the clock: at 12:00 they are 11:45 and 11:50. The metric gets an empty rule
// name, since no name table is at hand here.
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
  // Without a bus the alert is resolved in the store alone, because the way to the channels leads
  // through this message.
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
  // Either mark is enough to make a message a resolution. Firing messages on the same subject end
  // here; flush has already notified their channels.
  if (ev->Type != bus::kAlertResolvedType && ev->Status != bus::kAlertStatusResolved) return;
  if (ev->AlertID.empty() || ev->RuleID.empty()) return;
  // The message serves as a pointer: instance and rule are read afresh, so the channels get what
  // the store holds now.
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

void Evaluator::refreshRules(const Context& ctx) {
  auto version = store_.GetAlertRulesVersion(ctx);
  if (!version) {
    log_.Warn("failed to read the alert rules version", {logging::Err(version.error())});
    return;
  }
  {
    // The lock ends with this block because reloadRules takes the same mutex, which cannot be
    // locked twice by one thread.
    std::lock_guard lock(versionMu_);
    if (*version == rulesVersion_) return;
  }
  reloadRules(ctx);
}

void Evaluator::reloadRules(const Context& ctx) {
  // The version is read before the rules: a change made while they are read moves it
  // again, and the next probe reloads.
  auto version = store_.GetAlertRulesVersion(ctx);
  auto rules = store_.ListAlertRules(ctx, true);
  // The rules loaded before stay in force when the read fails.
  if (!rules) {
    log_.Error("failed to reload alert rules", {logging::Err(rules.error())});
    return;
  }
  // Trouble with one rule's scope is logged and does not stop the others from being loaded.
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
  // Taken now because the list is moved away below.
  const size_t n = rules->size();
  {
    std::unique_lock lock(rulesMu_);
    rules_ = std::make_shared<const std::vector<store::AlertRule>>(std::move(*rules));
    suppressions_ = std::move(supp);
  }
  // The version is recorded only if the suppressions were read too. Otherwise the rules run
  // without suppressions for now, and since the recorded version stays as it was, a differing one
  // makes the next drain reload again.
  if (version && keys) {
    std::lock_guard lock(versionMu_);
    rulesVersion_ = std::move(*version);
  }
  log_.Debug("reloaded alert rules", {logging::Int("rules", n)});
}

// Restores cooldowns after a restart, without which an entity could fire again within its waiting
// time. The longest cooldown is far enough to look back: if it is 3600 seconds, an instance older
// than an hour can hold nothing back.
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
  // page->second is the total that matched. With 1200 matches and 1000 seeded, the other 200 have
  // no entry and may fire before their cooldown is over.
  if (page->second > 1000) {
    log_.Warn("cooldown rehydration truncated to the newest instances",
              {logging::Int("total", page->second), logging::Int("seeded", seeded)});
  }
}

}  // namespace lantix::alert
