#include "vsdx/number.h"

#include <charconv>
#include <cmath>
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

double toFloat(std::string_view s) {
  if (s.empty()) return 0;
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(s, "nan") || EqualFold(body, "inf") || EqualFold(body, "infinity")) return 0;
  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) body.remove_prefix(2);
  // Single underscores may stand between digits; nothing else but the number may.
  std::string clean;
  clean.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') {
      if (i == 0 || i + 1 == body.size() || !IsDigit(body[i - 1], hex) || !IsDigit(body[i + 1], hex)) return 0;
      continue;
    }
    bool ok = IsDigit(c, hex) || c == '.' || (hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E')) ||
              ((c == '+' || c == '-') && i > 0 &&
               (hex ? (body[i - 1] == 'p' || body[i - 1] == 'P') : (body[i - 1] == 'e' || body[i - 1] == 'E')));
    if (!ok) return 0;
    clean += c;
  }
  if (clean.empty() || clean == ".") return 0;
  if (hex && clean.find_first_of("pP") == std::string::npos) return 0;  // a hex float needs its exponent
  double v = 0;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (ec != std::errc() || ptr != clean.data() + clean.size()) return 0;
  if (!std::isfinite(v)) return 0;
  return negative ? -v : v;
}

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
