/*
 * Drives the polling of one target as a state machine without a thread of its own. Timers and
 * outside callers post events as bits in a pending mask; a post that finds no drain active submits
 * one to the executor, and it takes one event at a time until none is eligible, so the steps of a
 * loop don't overlap. The start-up step does the first poll and arms the timers, and later ticks
 * compare the configured intervals with those last used and re-arm what changed. A step that
 * throws resets the loop, which starts over after a delay.
 */
#include "internal/snmppoller/loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "internal/logging/logging.h"
#include "internal/store/l2.h"

namespace lantix::snmppoller {

using logging::Duration;
using logging::Int;
using logging::String;
using std::chrono::nanoseconds;

namespace {
constexpr nanoseconds kBoostPeriod = 10s;
constexpr nanoseconds kMinCounter = 10s;
constexpr nanoseconds kRestartDelay = 2s;
}  // namespace

Loop::Loop(Poller& p, store::SNMPTarget target, const Context& parent, int index, int batch)
    : Loop(p, std::move(target), Context::WithCancel(parent), index, batch) {}

Loop::Loop(Poller& p, store::SNMPTarget target, std::pair<Context, std::function<void()>> child, int index,
           int batch)
    : p_(p),
      device_id_(target.DeviceID),
      ctx_(std::move(child.first)),
      cancel_(std::move(child.second)),
      index_(index),
      batch_(batch) {
  st_.consecutiveFailures = target.ConsecutiveFailures;
  st_.target = std::move(target);
}

// Kept out of the constructor because arming needs weak_from_this, which is empty until a
// shared_ptr owns the loop. First polls are spread over the batch: with U_ at 300 s, index 3 of 10
// waits 3 * 300 / 10 = 90 s.
void Loop::Start() {
  U_ = std::max(p_.counterInterval(st_.target, p_.cachedNetwork(device_id_)), kMinCounter);
  nanoseconds delay{0};
  if (batch_ >= 1) delay = nanoseconds(index_) * std::min(U_, nanoseconds(300s)).count() / batch_;
  p_.log_.Debug("delaying first poll", {String("target", st_.target.Hostname), Duration("stagger", delay)});
  Arm(TimerSlot::kStartup, delay, kStart);
}

void Loop::Cancel() {
  {
    std::lock_guard l(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    pending_ = 0;
    // A timer that fires later finds its generation gone and does nothing; stopping
    // each one here would cost a search of the clock's whole queue per timer.
    for (auto& t : timers_) {
      ++t.gen;
      t.id.reset();
    }
  }
  if (cancel_) cancel_();
}

void Loop::Arm(TimerSlot slot, nanoseconds delay, Event e, nanoseconds period) {
  std::lock_guard l(mu_);
  ArmLocked(slot, delay, e, period);
}

// The caller holds mu_. A slot has one live timer: the new generation makes a firing of the old
// one that is already under way return without posting. A period of zero means one shot.
void Loop::ArmLocked(TimerSlot slot, nanoseconds delay, Event e, nanoseconds period) {
  if (cancelled_) return;
  Timer& t = timers_[static_cast<int>(slot)];
  if (t.id) p_.clock_->StopTimer(*t.id);
  const uint64_t gen = ++t.gen;
  t.period = period;
  if (delay < nanoseconds(0)) delay = nanoseconds(0);
  std::weak_ptr<Loop> weak = weak_from_this();
  auto fire = std::make_shared<std::function<void()>>();
  // The ticker re-arms itself from inside its own firing, so ticks keep their period
  // however long the polls take (a tick that finds one pending is absorbed).
  *fire = [weak, slot, gen, e, fire_w = std::weak_ptr<std::function<void()>>(fire)] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard l(self->mu_);
      Timer& tm = self->timers_[static_cast<int>(slot)];
      if (self->cancelled_ || tm.gen != gen) return;
      if (tm.period > nanoseconds(0)) {
        // The strong copy goes only into the clock's closure; held by the function itself it would
        // form a reference cycle.
        auto again = fire_w.lock();
        if (again) tm.id = self->p_.clock_->AfterFunc(tm.period, [again] { (*again)(); });
      } else {
        tm.id.reset();
      }
    }
    self->Post(e);
  };
  // The closure keeps itself alive through the clock's copy only.
  t.id = p_.clock_->AfterFunc(delay, [fire] { (*fire)(); });
}

void Loop::Disarm(TimerSlot slot) {
  std::lock_guard l(mu_);
  Timer& t = timers_[static_cast<int>(slot)];
  ++t.gen;
  if (t.id) p_.clock_->StopTimer(*t.id);
  t.id.reset();
}

// The running_ flag allows one Drain at a time: a post during a step only sets its bit, and the
// active Drain picks it up. Submit comes after the unlock because an executor may run the task on
// this very thread, and Drain locks mu_.
bool Loop::Post(Event e) {
  {
    std::lock_guard l(mu_);
    if (cancelled_ || (pending_ & e)) return false;
    pending_ |= e;
    if (running_) return true;
    running_ = true;
  }
  p_.exec_->Submit([self = shared_from_this()] { self->Drain(); });
  return true;
}

void Loop::Drain() {
  for (;;) {
    Event e;
    {
      std::lock_guard l(mu_);
      uint32_t avail = pending_;
      // Before start-up only kStart may run, and during a jitter wait only kJitterPoll; other
      // events keep their bits until the gate opens. With both gates closed nothing could pass, so
      // Crashed clears jitterWait_ when it resets started_.
      if (!started_) avail &= kStart;
      if (jitterWait_) avail &= kJitterPoll;
      if (cancelled_ || avail == 0) {
        running_ = false;
        return;
      }
      // The enum's order is thus the priority: kTick | kL2Timer is 8 + 32 = 40, and 40 & -40 = 8
      // takes the tick first.
      e = static_cast<Event>(avail & (~avail + 1));  // the lowest pending bit
      pending_ &= ~static_cast<uint32_t>(e);
    }
    std::string crash;
    try {
      Handle(e);
    } catch (const std::exception& ex) {
      crash = ex.what();
    } catch (...) {
      crash = "unknown exception";
    }
    if (!crash.empty()) Crashed(crash);
  }
}

bool Loop::Paused() const {
  auto n = p_.cachedNetwork(device_id_);
  return n && n->PollerPaused;
}

bool Loop::SkipBackoff(nanoseconds interval) {
  nanoseconds backoff{};
  if (!backoffSkips(st_.consecutiveFailures, st_.lastPollTime, interval, p_.clock_->Now(), &backoff)) return false;
  p_.log_.Debug("skipping poll (backoff)", {String("target", st_.target.Hostname),
                                            Int("failures", st_.consecutiveFailures), Duration("backoff", backoff)});
  return true;
}

void Loop::Handle(Event e) {
  switch (e) {
    case kStart:
      StartUp();
      return;
    case kDiscover:
      if (Paused()) return;
      p_.log_.Info("on-demand discovery triggered (new devices/areas)", {String("target", st_.target.Hostname)});
      st_.eigrpForceRouteWalk.exchange(true);
      p_.pollOnce(ctx_, st_, true);
      // Counted from now, so the scheduled discovery doesn't follow right behind this one.
      Arm(TimerSlot::kDiscovery, p_.discoveryInterval(p_.cachedNetwork(device_id_)), kDiscoveryTimer);
      return;
    case kBoost:
      // A ticker already at the boost period is left alone, so repeated requests don't keep
      // pushing the next tick back.
      if (P_ != kBoostPeriod) {
        Arm(TimerSlot::kTicker, kBoostPeriod, kTick, kBoostPeriod);
        p_.log_.Info("traffic boost activated",
                     {String("target", st_.target.Hostname), Duration("interval", kBoostPeriod)});
      }
      P_ = kBoostPeriod;
      p_.pollOnce(ctx_, st_, false);
      return;
    case kTick:
      OnTick();
      return;
    case kDiscoveryTimer: {
      const bool skip = Paused() || SkipBackoff(U_);
      if (!skip) p_.pollOnce(ctx_, st_, true);
      // Re-armed on the skip path too: this timer is one shot, so otherwise discovery would end at
      // the first paused or backed-off firing.
      Arm(TimerSlot::kDiscovery, p_.discoveryInterval(p_.cachedNetwork(device_id_)), kDiscoveryTimer);
      return;
    }
    case kL2Timer: {
      if (!Paused() && !SkipBackoff(U_)) {
        p_.pollL2Enrichment(ctx_, st_);
        if (p_.opts_.passes) p_.opts_.passes->L2Enrichment(ctx_, st_);
      }
      Arm(TimerSlot::kL2, p_.l2Interval(p_.cachedNetwork(device_id_)), kL2Timer);
      return;
    }
    case kEigrpCfg:
      ArmEigrp();
      p_.drainEigrpRetire(ctx_, st_);
      if (p_.drainEigrpForcedWalk(ctx_, st_, U_)) ArmEigrp();
      return;
    case kEigrpRouteTimer: {
      // Refreshes X_ before the back-off test uses it; the second call below sets the next firing
      // after the poll.
      ArmEigrp();
      const nanoseconds iv = X_ >= 1s ? X_ : U_;
      if (!Paused() && !SkipBackoff(iv)) p_.pollOnce(ctx_, st_, false);
      p_.drainEigrpRetire(ctx_, st_);
      ArmEigrp();
      return;
    }
    case kJitterPoll:
      {
        std::lock_guard l(mu_);
        jitterWait_ = false;
      }
      p_.pollOnce(ctx_, st_, false);
      return;
  }
}

void Loop::StartUp() {
  {
    std::lock_guard l(mu_);
    started_ = true;
  }
  const auto net = p_.cachedNetwork(device_id_);
  const nanoseconds D = p_.discoveryInterval(net);
  const Time now = p_.clock_->Now();
  bool discovery = true;
  nanoseconds disc_delay = D;
  // With D at 60 minutes and the last discovery 20 minutes ago, this poll goes without discovery
  // and the timer is set for the remaining 40.
  if (st_.target.LastDiscoveryAt && now - *st_.target.LastDiscoveryAt < D) {
    discovery = false;
    disc_delay = D - (now - *st_.target.LastDiscoveryAt);
    p_.log_.Info("skipping initial discovery — last run still within interval",
                 {String("target", st_.target.Hostname), Duration("remaining", disc_delay)});
  }
  // A paused network skips this poll, but the timers below are still armed, so polling resumes by
  // itself at a tick after the pause ends.
  if (!(net && net->PollerPaused)) p_.pollOnce(ctx_, st_, discovery);
  Arm(TimerSlot::kTicker, U_, kTick, U_);
  Arm(TimerSlot::kDiscovery, disc_delay, kDiscoveryTimer);

  const nanoseconds L = p_.l2Interval(net);
  nanoseconds l2_delay = L;
  if (!device_id_.empty()) {
    auto latest = p_.store_.GetLatestL2NeighborTime(ctx_, device_id_);
    if (latest) {
      // A zero time is treated as no neighbour data yet and enriches at once. If the lookup fails,
      // l2_delay stays at the full interval.
      if (*latest == Time{}) {
        l2_delay = nanoseconds(0);
      } else {
        const nanoseconds age = p_.clock_->Now() - *latest;
        if (age >= L) {
          l2_delay = nanoseconds(0);
          p_.log_.Info("L2 data stale, scheduling immediate enrichment",
                       {String("target", st_.target.Hostname), Duration("age", age)});
        } else {
          l2_delay = L - age;
          p_.log_.Debug("L2 data fresh, delaying enrichment",
                        {String("target", st_.target.Hostname), Duration("remaining", l2_delay)});
        }
      }
    }
  }
  Arm(TimerSlot::kL2, l2_delay, kL2Timer);
  ArmEigrp();
  p_.drainEigrpRetire(ctx_, st_);

  // Baselines for OnTick; left at zero, they would make the first tick take the intervals for
  // changed and reset their timers.
  lastL2_ = L;
  lastDisc_ = D;
  lastRawCounter_ = (net && net->CountersIntervalMinutes > 0) ? nanoseconds(std::chrono::minutes(net->CountersIntervalMinutes))
                                                              : nanoseconds(0);
  J_ = U_ / 20;
  P_ = U_;
}

void Loop::ArmEigrp() {
  if (auto x = p_.applyEigrpRouteSchedule(st_)) {
    X_ = *x;
    Arm(TimerSlot::kEigrpRoute, p_.eigrpRouteWalkRearm(st_.target.DeviceID, X_), kEigrpRouteTimer);
  } else {
    X_ = nanoseconds(0);
    Disarm(TimerSlot::kEigrpRoute);
  }
}

// Pending EIGRP retirements are drained even while paused, but the interval checks wait. Since the
// last* values stay as they were, a change made during a pause is noticed on the first tick after
// it.
void Loop::OnTick() {
  p_.drainEigrpRetire(ctx_, st_);
  const auto net = p_.cachedNetwork(device_id_);
  if (net && net->PollerPaused) return;
  const bool boosted = p_.isDeviceBoosted(device_id_);
  if (boosted && P_ != kBoostPeriod) {
    Arm(TimerSlot::kTicker, kBoostPeriod, kTick, kBoostPeriod);
    P_ = kBoostPeriod;
  } else if (!boosted && P_ != U_) {
    Arm(TimerSlot::kTicker, U_, kTick, U_);
    P_ = U_;
    p_.log_.Info("traffic boost expired, reverting to normal interval", {String("target", st_.target.Hostname)});
  }
  const nanoseconds L = p_.l2Interval(net);
  if (L != lastL2_) {
    Arm(TimerSlot::kL2, L, kL2Timer);
    p_.log_.Info("L2 enrichment interval changed, timer reset",
                 {String("target", st_.target.Hostname), Duration("interval", L)});
    lastL2_ = L;
    // Without area membership the counter poll follows the L2 interval. Under a boost only U_ and
    // J_ move; the ticker stays at 10 s and returns to the new U_ when the boost ends.
    if (!st_.target.HasAreaMembership) {
      U_ = std::max(L, kMinCounter);
      J_ = U_ / 20;
      if (!boosted) {
        Arm(TimerSlot::kTicker, U_, kTick, U_);
        P_ = U_;
      }
    }
  }
  {
    auto armed = st_.armedEigrpRoute.load();
    if (!armed || !p_.eigrpRouteScheduleFor(st_.target.DeviceID).SameAs(*armed)) {
      ArmEigrp();
      p_.log_.Info("EIGRP route-walk schedule changed, timer reset",
                   {String("target", st_.target.Hostname), Int("interval", std::chrono::duration_cast<std::chrono::seconds>(X_).count())});
    }
  }
  const nanoseconds D = p_.discoveryInterval(net);
  if (D != lastDisc_) {
    Arm(TimerSlot::kDiscovery, D, kDiscoveryTimer);
    p_.log_.Info("discovery interval changed, timer reset",
                 {String("target", st_.target.Hostname), Duration("interval", D)});
    lastDisc_ = D;
  }
  if (st_.target.HasAreaMembership) {
    const nanoseconds raw = (net && net->CountersIntervalMinutes > 0)
                                ? nanoseconds(std::chrono::minutes(net->CountersIntervalMinutes))
                                : nanoseconds(0);
    if (raw != lastRawCounter_) {
      U_ = std::max(raw > nanoseconds(0) ? raw : nanoseconds(5min), kMinCounter);
      J_ = U_ / 20;
      if (!boosted) {
        Arm(TimerSlot::kTicker, U_, kTick, U_);
        P_ = U_;
      }
      p_.log_.Info("counter interval changed, ticker reset",
                   {String("target", st_.target.Hostname), Duration("interval", U_)});
      lastRawCounter_ = raw;
    }
  }
  // Placed after the interval checks so that a failing device still takes up new settings.
  if (SkipBackoff(U_)) return;
  // The wait is a timer, not a sleep, so no executor thread is held meanwhile. It lies in [0, J_),
  // and J_ is a twentieth of U_: under 15 s when U_ is 300 s. Boosted polls go out at once.
  if (!boosted && J_ > nanoseconds(0)) {
    nanoseconds wait = p_.opts_.jitter ? p_.opts_.jitter(J_) : nanoseconds(0);
    if (wait < nanoseconds(0) || wait >= J_) wait = nanoseconds(0);
    std::lock_guard l(mu_);
    jitterWait_ = true;
    ArmLocked(TimerSlot::kJitter, wait, kJitterPoll, {});
    return;
  }
  p_.pollOnce(ctx_, st_, false);
}

void Loop::Crashed(const std::string& what) {
  std::string stack = logging::CurrentStack();
  if (stack.size() > 4096) stack.resize(4096);
  p_.log_.Error("panic in pollLoop, restarting",
                {logging::Panic(what), String("target", st_.target.Hostname), logging::Stack(stack)});
  nanoseconds delay{0};
  if (batch_ >= 1) delay = nanoseconds(index_) * std::min(U_, nanoseconds(300s)).count() / batch_;
  std::lock_guard l(mu_);
  if (cancelled_) return;
  // New generations silence timers armed before the crash, and clearing started_ holds later posts
  // back until the restart. running_ stays set because the Drain that called this is still active
  // and clears it on leaving.
  for (auto& t : timers_) {
    ++t.gen;
    t.id.reset();
  }
  pending_ = 0;
  started_ = false;
  jitterWait_ = false;
  // Index 3 of 10 with U_ at 300 s restarts after 2 + 90 = 92 s, so loops that crash together
  // don't all return together.
  ArmLocked(TimerSlot::kStartup, kRestartDelay + delay, kStart, {});
}

}  // namespace lantix::snmppoller
