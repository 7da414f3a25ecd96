#include "vsdx/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace lantix::vsdx {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

}  // namespace

std::string fmtFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

namespace {

// The number syntax of cell text. kOk also for a magnitude too small to represent
// (which reads as 0 or a subnormal); kRange for one too large.
enum class NumberParse { kOk, kNotNumber, kRange };

NumberParse parseNumberText(std::string_view s, double& out, bool* underflowed = nullptr) {
  out = 0;
  if (s.empty()) return NumberParse::kNotNumber;
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(s, "nan") || EqualFold(body, "inf") || EqualFold(body, "infinity")) return NumberParse::kNotNumber;
  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) body.remove_prefix(2);
  // Single underscores may stand between digits; nothing else but the number may.
  bool underscores = false;
  bool has_exponent = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') {
      if (i == 0 || i + 1 == body.size() || !IsDigit(body[i - 1], hex) || !IsDigit(body[i + 1], hex)) {
        return NumberParse::kNotNumber;
      }
      underscores = true;
      continue;
    }
    bool exp_mark = hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E');
    has_exponent |= exp_mark;
    bool ok = IsDigit(c, hex) || c == '.' || exp_mark ||
              ((c == '+' || c == '-') && i > 0 &&
               (hex ? (body[i - 1] == 'p' || body[i - 1] == 'P') : (body[i - 1] == 'e' || body[i - 1] == 'E')));
    if (!ok) return NumberParse::kNotNumber;
  }
  std::string clean;
  std::string_view digits = body;
  if (underscores) {
    clean.reserve(body.size());
    for (char c : body) {
      if (c != '_') clean += c;
    }
    digits = clean;
  }
  if (digits.empty() || digits == ".") return NumberParse::kNotNumber;
  if (hex && !has_exponent) return NumberParse::kNotNumber;  // a hex float needs its exponent
  double v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range && ptr == digits.data() + digits.size()) {
    // Too large or too small: the C library tells which (it saturates one, flushes the other).
    std::string copy = (hex ? "0x" : "") + std::string(digits);
    v = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(v)) return NumberParse::kRange;
    if (underflowed) *underflowed = true;
    out = negative ? -v : v;
    return NumberParse::kOk;
  }
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return NumberParse::kNotNumber;
  if (!std::isfinite(v)) return NumberParse::kRange;
  out = negative ? -v : v;
  return NumberParse::kOk;
}

}  // namespace

double toFloat(std::string_view s) {
  double v;
  bool underflowed = false;
  if (parseNumberText(s, v, &underflowed) != NumberParse::kOk || underflowed) return 0;
  return v;
}

bool parseNumber(std::string_view text, double& out) { return parseNumberText(text, out) == NumberParse::kOk; }

bool ParseInt(std::string_view text, long long& out) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return false;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return false;
  out = negative ? -v : v;
  return true;
}

}  // namespace lantix::vsdx
