/*
 * Turns a device's latest interface samples into alert instances and bus events.
 * refreshTrafficRules publishes an immutable rule list behind a shared pointer, and
 * checkTrafficAlerts takes that pointer, prefetches open alerts and suppressions, then tests rules
 * against samples and hands over to the fire or resolve step. Nothing can fire before the first
 * successful refresh, because the list starts empty. Breach streaks and cooldown times live in
 * memory under one mutex and the rule pointer under another, and neither lock is held across a
 * store or bus call.
 */
#include "internal/snmppoller/traffic_alerts.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/bus/json.h"
#include "internal/bus/subjects.h"

namespace lantix::snmppoller {

using logging::Int;
using logging::String;

namespace {

constexpr std::string_view kUtilization = "traffic.high_utilization";
constexpr std::string_view kErrors = "interface.errors";

// Index for streaks, cooldowns and open alerts, so one interface under two rules has separate
// state for each.
std::string Key(const std::string& rule_id, const std::string& entity) { return rule_id + ":" + entity; }
std::string Num(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

// Booleans and null give nullopt, since is_number() is false for them; true does not read as 1.
std::optional<double> toFloat64(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    // A number kept as text (a JSON number decoded without conversion).
    const auto& s = v.get_ref<const std::string&>();
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text must parse: "95.5" gives 95.5, while "95%" stops at the percent sign and
    // gives nullopt.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return d;
  }
  return std::nullopt;
}

// Open alerts and suppressions are matched on this exact text, so a changed format would no longer
// find those already stored.
std::string trafficEntityKey(std::string_view prefix, const std::string& router_id, const bus::InterfaceTraffic& s) {
  if (s.IfName.empty()) return fmt::format("{}:{}:ifindex-{}", prefix, router_id, s.IfIndex);
  return fmt::format("{}:{}:{}", prefix, router_id, s.IfName);
}

TrafficAlerts::TrafficAlerts(store::Store& st, bus::MessageBus& mb, logging::Logger log, std::shared_ptr<Clock> clock,
                             Hooks hooks)
    : store_(st), mb_(mb), log_(std::move(log)), clock_(std::move(clock)), hooks_(std::move(hooks)),
      trafficRules_(std::make_shared<const std::vector<store::AlertRule>>()) {}

Time TrafficAlerts::now() const { return clock_ ? clock_->Now() : Now(); }

size_t TrafficAlerts::RuleCount() const {
  std::shared_lock l(trafficRulesMu_);
  return trafficRules_->size();
}

void TrafficAlerts::refreshTrafficRules(const Context& ctx) {
  auto rules = store_.ListAlertRules(ctx, true);
  // Returning before the swap keeps the previous rules in force when the store fails.
  if (!rules) {
    log_.Warn("failed to load alert rules for traffic alerts", {logging::Err(rules.error())});
    return;
  }
  std::vector<store::AlertRule> kept;
  // The prefixes admit more event types than checkTrafficAlerts evaluates; others count in
  // RuleCount but are skipped there.
  for (auto& r : *rules)
    if (r.EventType.starts_with("traffic.") || r.EventType.starts_with("interface.")) kept.push_back(std::move(r));
  // Runs while the list is still private and mutable. A warning is only logged: the rule stays in
  // the list.
  for (const auto& w : store::ExpandAlertRuleScopes(ctx, store_, kept)) {
    if (w.Err)
      log_.Warn("traffic alert rule scope expansion failed — rule will match nothing this cycle",
                {logging::Err(*w.Err), String("rule", w.RuleName)});
    else
      log_.Warn("traffic alert rule scope resolves to no areas (deleted target?) — the rule fires NOWHERE until re-scoped",
                {String("rule", w.RuleName), String("scope_type", w.ScopeType), String("scope_id", w.ScopeID)});
  }
  // Taken here because kept is moved from below.
  const size_t n = kept.size();
  {
    std::unique_lock l(trafficRulesMu_);
    // A check already running keeps the old list alive through its own pointer, so the swap cannot
    // pull rules from under it.
    trafficRules_ = std::make_shared<const std::vector<store::AlertRule>>(std::move(kept));
  }
  log_.Debug("reloaded traffic alert rules", {Int("rules", n)});
}

// Sleeps before the first reload, so a caller that wants rules at once must call
// refreshTrafficRules itself.
void TrafficAlerts::trafficRuleRefreshLoop(const Context& ctx) {
  while (ctx.SleepFor(std::chrono::seconds(30))) refreshTrafficRules(ctx);
}

void TrafficAlerts::checkTrafficAlerts(const Context& ctx, const targetState& ts) {
  std::shared_ptr<const std::vector<store::AlertRule>> rules;
  {
    std::shared_lock l(trafficRulesMu_);
    rules = trafficRules_;
  }
  // Without samples nothing changes: streaks keep their counts and open alerts stay open.
  if (rules->empty() || ts.lastTraffic.empty()) return;
  std::vector<std::string> ids;
  for (const auto& r : *rules) ids.push_back(r.ID);
  auto open = store_.ListFiringAlertsByRuleIDs(ctx, ids);
  // Without the open alerts neither firing nor resolving can be decided. No streak has been
  // touched yet, so the failed pass does not count as a sample.
  if (!open) {
    log_.Warn("failed to prefetch firing alerts for traffic check", {logging::Err(open.error())});
    return;
  }
  Firing firing;
  // The cast moves nothing by itself; Key reads the instance before emplace takes it. For a
  // repeated key the first instance listed is kept.
  for (auto& i : *open) firing.emplace(Key(i.RuleID, i.EntityKey), std::move(i));
  std::map<std::string, std::set<std::string>> suppressed;
  // Unlike the open alerts, a failure here does not end the pass; the map stays empty and nothing
  // counts as suppressed.
  if (auto s = store_.ListSuppressedEntityKeys(ctx, ids); !s)
    log_.Warn("failed to prefetch alert suppressions for traffic check", {logging::Err(s.error())});
  else if (*s)
    suppressed = std::move(**s);

  const auto& t = ts.target;
  const std::vector<std::string> areas = hooks_.deviceAreas ? hooks_.deviceAreas(t.DeviceID) : std::vector<std::string>{};
  for (const auto& rule : *rules) {
    if (!store::AppliesToDeviceAreas(rule, areas)) continue;
    const nlohmann::json& cond = rule.Condition;
    if (!cond.is_object() || !cond.contains("threshold")) continue;
    auto threshold = toFloat64(cond["threshold"]);
    // Written as a negation so that NaN, which from_chars accepts as text, is rejected along with
    // zero and negatives.
    if (!threshold || !(*threshold > 0)) continue;
    // Fractions are cut, so 2.9 needs 2 samples; a value below 1, such as 0.5, leaves the default
    // of 3.
    int sustained = 3;
    if (cond.contains("sustained_samples"))
      if (auto s = toFloat64(cond["sustained_samples"]); s && *s >= 1) sustained = static_cast<int>(std::trunc(*s));
    for (const auto& s : ts.lastTraffic) {
      double metric = 0;
      std::string entity;
      if (rule.EventType == kErrors) {
        // The worse direction decides: 1.6 in and 0 out gives 1.6.
        metric = std::max(s.InErrorRate, s.OutErrorRate);
        entity = trafficEntityKey("interface_errors", t.RouterID, s);
      } else if (rule.EventType == kUtilization) {
        // The sample is passed over entirely, so it neither extends nor resets the streak and does
        // not resolve an open alert.
        if (s.SpeedMbps < 1) continue;
        metric = s.UtilizationPct;
        entity = trafficEntityKey("interface", t.RouterID, s);
      } else {
        continue;
      }
      const std::string key = Key(rule.ID, entity);
      // Equality is a breach: 80 against a threshold of 80 counts.
      if (metric >= *threshold) {
        int count;
        {
          std::lock_guard l(mapsMu_);
          count = ++sustainedCounts_[key];
        }
        auto sup = suppressed.find(rule.ID);
        // The count goes on rising past the limit, so each further breach tries again. An alert
        // held back by maintenance or cooldown can thus fire on the next breach after the hold
        // ends, without a new streak.
        if (count >= sustained && (sup == suppressed.end() || !sup->second.contains(entity)))
          fireTrafficAlert(ctx, rule, t, entity, firing, metric, *threshold, s);
      } else {
        {
          std::lock_guard l(mapsMu_);
          // One sample below the threshold restarts the streak: 96, 96, 50, 96 ends with a count
          // of 1.
          sustainedCounts_.erase(key);
        }
        resolveTrafficAlert(ctx, rule, t, entity, firing);
      }
    }
  }
}

void TrafficAlerts::fireTrafficAlert(const Context& ctx, const store::AlertRule& rule, const store::SNMPTarget& t,
                                     const std::string& entity, const Firing& firing, double metric,
                                     double threshold, const bus::InterfaceTraffic& s) {
  const std::string key = Key(rule.ID, entity);
  const Time at = now();
  {
    std::lock_guard l(mapsMu_);
    auto it = alertCooldowns_.find(key);
    // Measured from the last firing, not from the resolution. With 300 s, a breach 100 s later is
    // dropped and one 301 s later passes.
    if (it != alertCooldowns_.end() && at - it->second < std::chrono::seconds(rule.CooldownSecs)) return;
  }
  // Tests the list fetched at the start of the pass, so an open alert gets no second instance.
  if (firing.contains(key)) return;
  if (hooks_.inMaintenance && hooks_.inMaintenance(ctx, t.DeviceID)) {
    log_.Debug("traffic alert suppressed by maintenance window", {String("rule", rule.Name), String("entity", entity)});
    return;
  }
  const std::string name = resolveDisplayName(t.DeviceHostname, t.DeviceDNSName, t.RouterID,
                                              hooks_.displayNameMode ? hooks_.displayNameMode() : "hostname",
                                              t.DeviceSystemID);
  // Only the summary gets this substitute; the detail keeps the empty name.
  const std::string if_name = s.IfName.empty() ? fmt::format("ifIndex {}", s.IfIndex) : s.IfName;
  store::AlertInstance inst;
  inst.RuleID = rule.ID;
  inst.Severity = rule.Severity;
  inst.Status = "firing";
  inst.EntityKey = entity;
  inst.RouterID = t.RouterID;
  nlohmann::json detail = {{"router_id", t.RouterID}, {"if_name", s.IfName}, {"threshold", threshold},
                           {"speed_mbps", s.SpeedMbps}};
  if (rule.EventType == kErrors) {
    inst.Summary = fmt::format("{} on {} {} ({} err/s)", rule.Name, name, if_name, Num(metric));
    detail["in_error_rate"] = s.InErrorRate;
    detail["out_error_rate"] = s.OutErrorRate;
    detail["in_errors"] = s.InErrors;
    detail["out_errors"] = s.OutErrors;
  } else {
    inst.Summary = fmt::format("{} on {} {} ({}%)", rule.Name, name, if_name, Num(metric));
    detail["utilization_pct"] = metric;
    detail["in_rate_bps"] = s.InRateBps;
    detail["out_rate_bps"] = s.OutRateBps;
  }
  inst.Detail = JSONValue(detail);
  // ID and FiredAt are not set above, yet the event below reads them from inst, so it relies on
  // this call to fill them in.
  auto created = store_.CreateAlertInstance(ctx, inst);
  if (!created) {
    log_.Error("failed to create traffic alert",
               {logging::Err(created.error()), String("rule", rule.Name), String("entity", entity)});
    return;
  }
  // False means no new instance, so no cooldown starts and no event goes out.
  if (!*created) return;
  {
    std::lock_guard l(mapsMu_);
    // Recorded only after a successful create; a store error therefore leaves the next breach free
    // to retry.
    alertCooldowns_[key] = at;
  }
  bus::AlertEvent ev{.Type = std::string(bus::kAlertFiredType),
                     .AlertID = inst.ID,
                     .RuleID = rule.ID,
                     .Severity = rule.Severity,
                     .Status = "firing",
                     .AreaID = {},
                     .RouterID = t.RouterID,
                     .Summary = inst.Summary,
                     .CorrelationKey = {},
                     .FiredAt = inst.FiredAt,
                     .Timestamp = Now()};
  // The instance is already stored, so a failed publish loses the event but not the alert.
  if (auto p = bus::PublishJSON(mb_, bus::kAlertsSubject, ev); !p)
    log_.Warn("failed to publish traffic alert event", {logging::Err(p.error())});
  log_.Info("traffic alert fired", {String("rule", rule.Name), String("entity", entity), String("metric", Num(metric)),
                                    String("threshold", Num(threshold))});
}

// Called for every sample below the threshold; the lookup in the prefetched list ends the usual
// case without a store call. The cooldown is left running.
void TrafficAlerts::resolveTrafficAlert(const Context& ctx, const store::AlertRule& rule, const store::SNMPTarget& t,
                                        const std::string& entity, const Firing& firing) {
  auto it = firing.find(Key(rule.ID, entity));
  if (it == firing.end()) return;
  const auto& inst = it->second;
  // On failure no event is sent; if the alert is still listed as open, the next sample below the
  // threshold tries again.
  if (auto s = store_.ResolveAlert(ctx, inst.ID); !s) {
    log_.Error("failed to resolve traffic alert",
               {logging::Err(s.error()), String("rule", rule.Name), String("entity", entity)});
    return;
  }
  bus::AlertEvent ev{.Type = std::string(bus::kAlertResolvedType),
                     .AlertID = inst.ID,
                     .RuleID = rule.ID,
                     .Severity = inst.Severity,
                     .Status = "resolved",
                     .AreaID = {},
                     .RouterID = t.RouterID,
                     .Summary = inst.Summary,
                     .CorrelationKey = {},
                     .FiredAt = inst.FiredAt,
                     .Timestamp = Now()};
  if (auto p = bus::PublishJSON(mb_, bus::kAlertsSubject, ev); !p)
    log_.Warn("failed to publish traffic alert resolution", {logging::Err(p.error())});
  log_.Info("traffic alert auto-resolved", {String("rule", rule.Name), String("entity", entity), String("alert_id", inst.ID)});
}

}  // namespace lantix::snmppoller
