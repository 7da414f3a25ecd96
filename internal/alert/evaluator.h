// The alert evaluator of the engine process. The engine hands it every batch of
// topology events it has stored; for each event it resolves the open alerts the
// event shows to be over, then tests every enabled rule and fires an alert when a
// rule matches, the entity is out of its cooldown, not suppressed and not covered by
// a maintenance window. It also reloads the rules every 30 s (and at once when a rule
// or suppression changes), forgets old cooldowns, resolves device-down alerts of
// devices that are visibly alive and forwards every resolution published on
// "lantix.alerts" to the rule's notification channels.
//
// The work is done per drain of the queue, not per event: everything queued is
// evaluated together with one device-name read, one maintenance read, one rule
// version probe, one insert statement and one channel read for the drain, so an
// event storm costs a few statements, not a few per alert. The queue never drops:
// a producer that finds it full waits for room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/alert/metrics.h"
#include "internal/alert/notifier.h"
#include "internal/base/context.h"
#include "internal/bus/bus.h"
#include "internal/engine/alert_enqueuer.h"
#include "internal/logging/logging.h"
#include "internal/store/store.h"

namespace lantix::alert {

inline constexpr size_t kQueueCapacity = 2000;
// The most events one drain takes off the queue (a larger single batch is taken whole).
inline constexpr size_t kMaxDrainEvents = 20000;

class cooldownTracker {
 public:
  bool canFire(const std::string& rule_id, const std::string& entity_key, int64_t cooldown_secs) const;
  void markFired(const std::string& rule_id, const std::string& entity_key);
  void seed(const std::string& rule_id, const std::string& entity_key, Time at);
  void cleanup(std::chrono::seconds max_age);
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Time> cooloffs_;
};

struct EvaluatorOptions {
  std::chrono::milliseconds ReloadInterval{30000};
  std::chrono::milliseconds CleanupInterval{300000};
  std::chrono::milliseconds StuckSweepInterval{300000};
  NotifierOptions Notifier;
};

class Evaluator final : public engine::AlertEnqueuer {
 public:
  // Queues the batch; while the queue is full the caller waits for room (nothing is
  // dropped). Once the evaluator has stopped, the batch is logged and left.
  void Enqueue(const std::vector<store::TopologyEvent>& events) override;
  // Runs until `ctx` ends; batches still queued then are abandoned (and logged).
  void Run(const Context& ctx);

  // One batch, on the caller's task (Run calls it for each drain; tests and
  // benchmarks too).
  void evaluate(const Context& ctx, const std::vector<store::TopologyEvent>& batch);
  // Reloads rules and suppressions when their version in the store has moved.
  void refreshRules(const Context& ctx);
  void reloadRules(const Context& ctx);
  void rehydrateCooldowns(const Context& ctx);
  void resolveStuckDeviceDown(const Context& ctx);
  // The handler of one "lantix.alerts" message.
  void handleAlertMessage(const Context& ctx, std::string_view payload);

  Notifier& notifier() { return *notifier_; }
  const cooldownTracker& cooldown() const { return cooldown_; }
  size_t queued() const;
  // How often a producer had to wait for room in the queue.
  uint64_t waits() const { return waits_.load(); }
  // Events evaluated by Run.
  uint64_t evaluated() const { return evaluated_.load(); }

  friend std::unique_ptr<Evaluator> NewEvaluator(store::Store& st, bus::MessageBus* mb, AlertingMetrics* metrics,
                                                 const logging::Logger& log, EvaluatorOptions opts);

 private:
  Evaluator(store::Store& st, bus::MessageBus* mb, AlertingMetrics* metrics, const logging::Logger& log,
            EvaluatorOptions opts);
  struct Pending;
  void evaluateEvents(const Context& ctx, const std::vector<const store::TopologyEvent*>& events);
  void flush(const Context& ctx, Pending& pending, const std::map<std::string, std::string>& rule_names,
             std::map<std::string, std::vector<store::RuleChannel>>& channels);
  std::string networkForEvent(const Context& ctx, const store::TopologyEvent& event);
  void publishResolved(const store::AlertInstance& inst);
  int64_t maxCooldown() const;
  void periodic(const Context& ctx, std::chrono::milliseconds every, const std::function<void()>& fn);

  store::Store& store_;
  bus::MessageBus* mb_;
  logging::Logger log_;
  AlertingMetrics* metrics_;
  EvaluatorOptions opts_;
  std::unique_ptr<Notifier> notifier_;
  cooldownTracker cooldown_;

  mutable std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::condition_variable spaceCv_;
  std::deque<std::shared_ptr<const std::vector<store::TopologyEvent>>> eventCh_;
  bool closed_ = false;
  std::atomic<uint64_t> waits_{0};
  std::atomic<uint64_t> evaluated_{0};

  std::mutex versionMu_;
  std::string rulesVersion_;

  mutable std::shared_mutex rulesMu_;
  std::shared_ptr<const std::vector<store::AlertRule>> rules_;
  std::shared_ptr<const std::map<std::string, std::set<std::string>>> suppressions_;

  mutable std::shared_mutex tenantMu_;
  std::unique_ptr<std::unordered_map<std::string, std::string>> tenantCache_;
};

std::unique_ptr<Evaluator> NewEvaluator(store::Store& st, bus::MessageBus* mb, AlertingMetrics* metrics,
                                        const logging::Logger& log, EvaluatorOptions opts = {});

}  // namespace lantix::alert
