// The per-target poll loop as a timer-driven state machine (private to the package).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/snmppoller/poller.h"

namespace lantix::snmppoller {

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  // Events, taken in this order when several are pending. Each is a flag, so a second
  // post of a pending event is absorbed (the queues of capacity 1).
  enum Event : uint32_t {
    kStart = 1u << 0,
    kDiscover = 1u << 1,
    kBoost = 1u << 2,
    kTick = 1u << 3,
    kDiscoveryTimer = 1u << 4,
    kL2Timer = 1u << 5,
    kJitterPoll = 1u << 6,
    kEigrpCfg = 1u << 7,
    kEigrpRouteTimer = 1u << 8,
  };

  Loop(Poller& p, store::SNMPTarget target, const Context& parent, int index, int batch);

  // Arms the start-up delay. Call once, after the loop is in the poller's map.
  void Start();
  // Cancels the loop; its timers are stopped and its steps end. Does not wait.
  void Cancel();
  // Posts an event; false when the same event was already pending (or the loop ended).
  bool Post(Event e);

  // The record the loop was started with (the host follows a failover); read and
  // written under the poller's mu.
  store::SNMPTarget& target() { return st_.target; }
  const std::string& DeviceID() const { return device_id_; }
  // For the target synchronisation's cadence check (read under the poller's mu).
  const targetState& State() const { return st_; }

 private:
  Loop(Poller& p, store::SNMPTarget target, std::pair<Context, std::function<void()>> child, int index, int batch);
  enum class TimerSlot { kStartup, kTicker, kDiscovery, kL2, kJitter, kEigrpRoute, kCount };
  void Arm(TimerSlot slot, std::chrono::nanoseconds delay, Event e, std::chrono::nanoseconds period = {});
  void ArmLocked(TimerSlot slot, std::chrono::nanoseconds delay, Event e, std::chrono::nanoseconds period);
  void Disarm(TimerSlot slot);
  void Drain();
  void Handle(Event e);
  void StartUp();
  void OnTick();
  // Applies the device's EIGRP route-walk schedule and sets the route-walk timer by it.
  void ArmEigrp();
  bool Paused() const;
  bool SkipBackoff(std::chrono::nanoseconds interval);
  void Crashed(const std::string& what);

  Poller& p_;
  targetState st_;
  const std::string device_id_;
  Context ctx_;
  std::function<void()> cancel_;
  const int index_, batch_;

  // Guards the pending flags, the timers and the running flag; never held during a step.
  std::mutex mu_;
  uint32_t pending_ = 0;
  bool running_ = false;
  bool cancelled_ = false;
  bool started_ = false;
  bool jitterWait_ = false;
  struct Timer {
    std::optional<TimerID> id;
    uint64_t gen = 0;
    Time deadline{};
    std::chrono::nanoseconds period{};  // the ticker re-arms itself by this
  };
  Timer timers_[static_cast<int>(TimerSlot::kCount)];

  // The loop's own values; only its current step touches them.
  std::chrono::nanoseconds U_{}, P_{}, J_{};
  std::chrono::nanoseconds X_{};  // the dedicated EIGRP route-walk interval; 0 when none
  std::chrono::nanoseconds lastL2_{}, lastDisc_{}, lastRawCounter_{};
};

}  // namespace lantix::snmppoller
