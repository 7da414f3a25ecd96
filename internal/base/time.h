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
// The years a Time can hold (nanoseconds since 1970 in 64 bits), as refusals name them.
inline constexpr std::string_view kSupportedTimeRange = "1678–2262";
// Accepts "Z" or a numeric offset within -23:59 to +23:59, with or without fractional
// seconds. A well-formed time outside the years a Time holds is refused as such (its
// message names the range), never wrapped around.
Result<Time> ParseRFC3339(std::string_view text);
// A refusal of `text` in the caller's own words: `message`, followed by the supported
// range when `text` is a well-formed time outside it (so the caller is not told that
// a valid time is malformed).
std::string TimeRefusal(std::string_view message, std::string_view text);
// Milliseconds of a duration as an integer, the form durations are logged in.
inline long long DurationMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace lantix
