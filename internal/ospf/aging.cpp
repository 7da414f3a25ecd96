/*
 * Runs the step against steady-clock deadlines, so the step's own duration does not add to the
 * period.
 */
#include "internal/ospf/aging.h"

namespace lantix::ospf {

void RunAging(const Context& ctx, std::chrono::nanoseconds interval, const std::function<void()>& step) {
  using SteadyClock = std::chrono::steady_clock;
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(1);
  auto next = SteadyClock::now() + interval;
  while (!ctx.Done()) {
    const auto wait = next - SteadyClock::now();
    if (wait > std::chrono::nanoseconds::zero() && !ctx.SleepFor(wait)) return;
    if (ctx.Done()) return;
    step();
    next += interval;
    // With a 1 s interval, a step due at 5 s that ends at 8.2 s is next due at 9.2 s.
    if (const auto now = SteadyClock::now(); next < now) next = now + interval;
  }
}

}  // namespace lantix::ospf
