/*
 * Turns a duration text into nanoseconds by adding up its number and unit pairs. The sum is built
 * unsigned in 128-bit integers and checked against the 64-bit limit after each pair; the sign is
 * applied last. Errors quote the whole input, even when one part is at fault.
 */
#include "internal/config/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include "internal/config/quote.h"

namespace lantix::config {
namespace {

struct Unit {
  std::string_view name;
  int64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},  // Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", 1000LL * 1000 * 1000},
    {"m", 60LL * 1000 * 1000 * 1000},
    {"h", 3600LL * 1000 * 1000 * 1000},
};

Error Invalid(std::string_view text) {
  return Error(Code::kInvalid, "invalid duration " + QuoteText(text));
}

}  // namespace

// Units may repeat and come in any order. "1h30m" gives 3600 s + 1800 s, or 5400000000000 ns, and
// a leading sign covers the whole sum.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(text));

  __int128 total = 0;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  while (!s.empty()) {
    // The number: whole digits, then an optional fraction.
    __int128 whole = 0;
    size_t i = 0;
    bool any_digit = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      // Checked at each digit, so a long run of digits cannot overflow even the 128-bit value.
      if (whole > kMax) return Fail(Invalid(text));
      any_digit = true;
      ++i;
    }
    __int128 frac = 0;
    __int128 frac_scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits beyond nanosecond precision of the hour unit cannot matter.
        if (frac_scale < static_cast<__int128>(1000000000000000000LL)) {
          // At most 18 fraction digits are kept, which keeps the product with the unit within 128
          // bits; further digits are still consumed.
          frac = frac * 10 + (s[i] - '0');
          frac_scale *= 10;
        }
        any_digit = true;
        ++i;
      }
    }
    // Digits on one side of the point are enough: ".5s" and "5.s" pass, "." alone does not.
    if (!any_digit) return Fail(Invalid(text));
    s.remove_prefix(i);

    // The unit runs to the next digit or point, so in "1h 30m" it is "h " with the blank, which
    // matches no entry.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    if (u == 0) {
      return Fail(Code::kInvalid, "missing unit in duration " + QuoteText(text));
    }
    std::string_view unit_name = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return Fail(Code::kInvalid,
                  "unknown unit " + QuoteText(unit_name) + " in duration " + QuoteText(text));
    }
    s.remove_prefix(u);

    // Multiplies before dividing to keep the fraction: "1.5s" gives 1000000000 + 5 * 1000000000 /
    // 10. What is below a nanosecond is dropped.
    __int128 part = whole * unit->nanos + frac * unit->nanos / frac_scale;
    total += part;
    if (total > kMax) return Fail(Invalid(text));
  }
  auto value = static_cast<int64_t>(total);
  // The negation cannot overflow, because value is at most the int64_t maximum.
  return std::chrono::nanoseconds(negative ? -value : value);
}

}  // namespace lantix::config
