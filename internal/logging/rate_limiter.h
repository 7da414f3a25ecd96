// The per-process log rate limit.
//
// Two token buckets, each holding at most one second's budget and refilled
// continuously at that budget per second:
//   - debug and info lines draw from a bucket of `max_rate` lines a second;
//   - warn and error lines draw from their own bucket of max(max_rate/4, 25).
// The budgets are separate both ways: a flood of info lines never silences a
// warning, and a flood of errors never silences info lines beyond its own budget.
// A token bucket (rather than a per-second window) allows no double burst at a
// window edge and needs no calendar arithmetic; both buckets start full.
//
// A line that finds its bucket empty is dropped: it is neither written nor handed
// to hooks, only counted. When a later line is accepted and lines were dropped
// since the last report, the logger first writes one warn line "log lines dropped"
// with `count` (the lines dropped since the last report), at most once a second, so
// a sustained flood yields one summary a second. The summary bypasses the buckets
// so that the count always gets out.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "internal/logging/logging.h"

namespace lantix::logging {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double per_second, Clock::time_point now)
      : rate_(per_second), tokens_(per_second), last_(now) {}

  bool Take(Clock::time_point now) {
    if (now > last_) {
      std::chrono::duration<double> elapsed = now - last_;
      tokens_ = std::min(rate_, tokens_ + elapsed.count() * rate_);
      last_ = now;
    }
    // A clock that steps back refills nothing and leaves `last_` where it was.
    if (tokens_ >= 1.0) {
      tokens_ -= 1.0;
      return true;
    }
    return false;
  }

 private:
  double rate_;
  double tokens_;
  Clock::time_point last_;
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(int max_rate, Clock::time_point now)
      : normal_(static_cast<double>(EffectiveRate(max_rate)), now),
        severe_(static_cast<double>(SevereRate(max_rate)), now) {}

  static int EffectiveRate(int max_rate) { return max_rate > 0 ? max_rate : kDefaultMaxRate; }
  static int SevereRate(int max_rate) { return std::max(EffectiveRate(max_rate) / 4, 25); }

  // True when the line may go out; otherwise it is counted as dropped.
  bool Allow(Level level, Clock::time_point now) {
    bool ok = level >= Level::kWarn ? severe_.Take(now) : normal_.Take(now);
    if (!ok) {
      ++pending_;
      ++total_dropped_;
    }
    return ok;
  }

  // After an accepted line: the number of dropped lines to report now (and resets
  // it), or 0 when there is nothing to report or the last report is under 1 s old.
  uint64_t TakeDropReport(Clock::time_point now) {
    if (pending_ == 0) return 0;
    if (reported_once_ && now - last_report_ < std::chrono::seconds(1)) return 0;
    uint64_t n = pending_;
    pending_ = 0;
    last_report_ = now;
    reported_once_ = true;
    return n;
  }

  uint64_t TotalDropped() const { return total_dropped_; }

 private:
  TokenBucket normal_;
  TokenBucket severe_;
  uint64_t pending_ = 0;
  uint64_t total_dropped_ = 0;
  bool reported_once_ = false;
  Clock::time_point last_report_{};
};

}  // namespace lantix::logging
