// The aging run of a link-state database, one for both protocol versions: a step
// (one second of age for every LSA) every interval, on the caller's thread, until
// the caller's context ends. The caller runs it as one of its tasks, so stopping
// and joining it is the task group's business, not the database's.
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/context.h"

namespace lantix::ospf {

// Runs `step` once every `interval` (a non-positive interval counts as one second)
// until `ctx` is cancelled; returns then. After a stall (a step or the machine
// late) it carries on from now instead of catching up in a burst.
void RunAging(const Context& ctx, std::chrono::nanoseconds interval, const std::function<void()>& step);

}  // namespace lantix::ospf
