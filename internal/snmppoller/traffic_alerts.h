// Traffic alert rules evaluated by the poller on each fresh set of interface samples:
// high utilisation ("traffic.high_utilization") and interface errors
// ("interface.errors"), fired after a number of consecutive breaching samples and
// resolved at the first sample below the threshold.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/snmppoller/poller.h"

namespace lantix::snmppoller {

// A number from a decoded JSON value (numbers, and numbers kept as text).
std::optional<double> toFloat64(const nlohmann::json& v);

// The entity key of a sample: by interface name, or by ifIndex when the device gave
// none (every unnamed interface of a device would share one key otherwise).
std::string trafficEntityKey(std::string_view prefix, const std::string& router_id, const bus::InterfaceTraffic& s);

class TrafficAlerts {
 public:
  // What the poller knows of a device; each may be empty (then: not in maintenance,
  // no areas, display mode "hostname").
  struct Hooks {
    std::function<bool(const Context&, const std::string& device_id)> inMaintenance;
    std::function<std::vector<std::string>(const std::string& device_id)> deviceAreas;
    std::function<std::string()> displayNameMode;
  };
  TrafficAlerts(store::Store& st, bus::MessageBus& mb, logging::Logger log, std::shared_ptr<Clock> clock, Hooks hooks);

  void refreshTrafficRules(const Context& ctx);
  // Every 30 s until `ctx` ends.
  void trafficRuleRefreshLoop(const Context& ctx);
  void checkTrafficAlerts(const Context& ctx, const targetState& ts);

  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  size_t RuleCount() const;

 private:
  using Firing = std::unordered_map<std::string, store::AlertInstance>;
  void fireTrafficAlert(const Context& ctx, const store::AlertRule& rule, const store::SNMPTarget& t,
                        const std::string& entity, const Firing& firing, double metric, double threshold,
                        const bus::InterfaceTraffic& s);
  void resolveTrafficAlert(const Context& ctx, const store::AlertRule& rule, const store::SNMPTarget& t,
                           const std::string& entity, const Firing& firing);
  Time now() const;

  store::Store& store_;
  bus::MessageBus& mb_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
  Hooks hooks_;

  mutable std::shared_mutex trafficRulesMu_;
  std::shared_ptr<const std::vector<store::AlertRule>> trafficRules_;
  std::mutex mapsMu_;
  std::unordered_map<std::string, Time> alertCooldowns_;
  std::unordered_map<std::string, int> sustainedCounts_;
};

}  // namespace lantix::snmppoller
