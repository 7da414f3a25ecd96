// Timestamps travel as RFC 3339 text: UTC with a trailing "Z" and as many fractional
// digits as needed (trailing zeros dropped), as "2026-12-18T22:15:03.5Z".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace lantix {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

Time Now();
std::string FormatRFC3339(Time t);
// Accepts "Z" or a numeric offset, with or without fractional seconds.
Result<Time> ParseRFC3339(std::string_view text);
// Milliseconds of a duration as an integer, the form durations are logged in.
inline long long DurationMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace lantix
