// Duration texts such as "15m", "168h", "1h30m" or "250ms": a sequence of decimal
// numbers (a fraction is allowed) each followed by a unit, optionally signed.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/base/error.h"

namespace lantix::config {

// Units: "ns", "us" (or "µs"), "ms", "s", "m", "h". "0" alone needs no unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace lantix::config
