/*
 * Converts between nanosecond instants and RFC 3339 text. Parse does the reading and returns a
 * TimeFault instead of a message; ParseRFC3339 and TimeRefusal each turn that fault into their own
 * wording, so both judge a text by the same rules.
 */
#include "internal/base/time.h"

#include <cstdio>
#include <fmt/format.h>

namespace lantix {

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string FormatRFC3339(Time t) {
  using namespace std::chrono;
  // floor, unlike a truncating cast, rounds down before 1970 as well, so t - day is never negative
  // and the clock fields stay in range.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  long long frac = hms.subseconds().count();
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its place: 5000000 ns
    // becomes "005000000", then "005" once the trailing zeros go.
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

namespace {
// Reads exactly n decimal digits at pos; out is written only on success, and a field running past
// the end is refused.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

namespace {

enum class TimeFault { kNone, kMalformed, kOffset, kRange };

// The instant of RFC 3339 text, or why there is none.
TimeFault Parse(std::string_view s, Time* out) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  // The date and time take 19 characters and a zone at least one more, hence 20. The length is
  // tested before s[4], so the fixed positions after it can be indexed.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return TimeFault::kMalformed;
  size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, not rounded, since a Time holds whole
      // nanoseconds.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return TimeFault::kMalformed;
    // Scales a short fraction to nanoseconds: ".5" gives frac 5 with n 1, and eight more steps
    // make it 500000000.
    for (; n < 9; ++n) frac *= 10;
  }
  if (pos >= s.size()) return TimeFault::kMalformed;
  long long offset_s = 0;
  bool offset_out = false;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
      return TimeFault::kMalformed;
    // An offset is hours 00-23 and minutes 00-59: "+25:00" names no zone, and read
    // as written it would move the instant by more than a day.
    offset_out = oh > 23 || om > 59;
    // The offset is subtracted from the local time below: 12:00 at "+02:00" has offset_s 7200 and
    // becomes 10:00 UTC.
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return TimeFault::kMalformed;
  }
  if (pos != s.size()) return TimeFault::kMalformed;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // Second 60 is accepted for leap seconds and carries over in the sum: 23:59:60 becomes 00:00:00
  // of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return TimeFault::kMalformed;
  // Reported only after the other fields pass, so a text with both a bad date and a bad offset
  // counts as malformed.
  if (offset_out) return TimeFault::kOffset;
  // Times are nanoseconds in 64 bits (about 1678 to 2262): a time outside that range
  // would wrap around silently, so it is refused.
  auto secs = sys_seconds{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{se} - seconds{offset_s};
  // The largest Time is 9223372036 whole seconds and a fraction; giving up one second leaves room
  // for adding frac. The comparison is made in seconds, before the conversion to nanoseconds could
  // overflow.
  constexpr auto kMax = duration_cast<seconds>(Time::duration::max()) - seconds{1};
  if (secs.time_since_epoch() > kMax || secs.time_since_epoch() < -kMax) return TimeFault::kRange;
  *out = time_point_cast<nanoseconds>(secs) + nanoseconds{frac};
  return TimeFault::kNone;
}

std::string RangeMessage(std::string_view s) {
  return fmt::format("time {:?} is outside the supported range {}", std::string(s), kSupportedTimeRange);
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  Time t{};
  switch (Parse(s, &t)) {
    case TimeFault::kNone: return t;
    case TimeFault::kRange: return Fail(Code::kInvalid, RangeMessage(s));
    case TimeFault::kOffset:
      return Fail(Code::kInvalid,
                  fmt::format("invalid RFC 3339 time {:?}: its zone offset is outside -23:59 to +23:59", std::string(s)));
    case TimeFault::kMalformed: break;
  }
  return Fail(Code::kInvalid, fmt::format("invalid RFC 3339 time {:?}", std::string(s)));
}

std::string TimeRefusal(std::string_view message, std::string_view text) {
  Time t{};
  // Malformed texts and bad offsets get the caller's message unchanged, as does a text that
  // parses.
  if (Parse(text, &t) != TimeFault::kRange) return std::string(message);
  return fmt::format("{}: {}", message, RangeMessage(text));
}

}  // namespace lantix
