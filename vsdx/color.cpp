#include "vsdx/color.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "vsdx/formula.h"
#include "vsdx/number.h"

namespace lantix::vsdx {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

const std::array<ArrowDef, 46> kArrows = [] {
  std::array<ArrowDef, 46> a{};
  for (int i = 0; i < 46; ++i) a[i].Number = i;
  auto set = [&](std::initializer_list<int> numbers, double setback) {
    for (int n : numbers) a[n].Setback = setback;
  };
  set({2, 15}, 1);
  set({4, 16}, 2);
  set({5, 8, 17}, 1.7);
  set({6, 18}, 2.2);
  set({10, 11, 20, 21}, 0.75);
  set({19}, 1.6);
  set({13, 14, 29, 30, 44}, 3);
  set({39, 40}, 4);
  set({22}, 4.5);
  return a;
}();

}  // namespace

const std::array<const char*, 24>& colorPalette() {
  static const std::array<const char*, 24> kPalette = {
      "#000000", "#FFFFFF", "#FF0000", "#00FF00", "#0000FF", "#FFFF00", "#FF00FF", "#00FFFF",
      "#800000", "#008000", "#000080", "#808000", "#800080", "#008080", "#C0C0C0", "#E0E0E0",
      "#8080FF", "#FF80FF", "#80FFFF", "#FFFF80", "#0000A0", "#FF8000", "#80FF00", "#00FF80"};
  return kPalette;
}

std::string resolveColor(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return {};
  if (t[0] == '#') {
    std::string_view digits = t.substr(1);
    if ((digits.size() != 3 && digits.size() != 6) || !std::all_of(digits.begin(), digits.end(), IsHex)) return {};
    return UpperASCII(t);
  }
  std::string upper = UpperASCII(t);
  if (upper.starts_with("RGB(") && upper.ends_with(")")) {
    std::string_view inside = t.substr(4, t.size() - 5);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= inside.size(); ++i) {
      if (i == inside.size() || inside[i] == ',') {
        parts.push_back(inside.substr(start, i - start));
        start = i + 1;
      }
    }
    if (parts.size() != 3) return {};
    int ch[3];
    for (int i = 0; i < 3; ++i) ch[i] = static_cast<int>(std::clamp(std::trunc(toFloat(TrimSpace(parts[i]))), 0.0, 255.0));
    return fmt::format("#{:02X}{:02X}{:02X}", ch[0], ch[1], ch[2]);
  }
  if (t[0] >= '0' && t[0] <= '9') {
    double v = std::trunc(toFloat(t));
    if (!(v >= 0 && v < 24)) return {};
    return colorPalette()[static_cast<std::size_t>(v)];
  }
  return {};
}

const std::array<ArrowDef, 46>& arrowDefs() { return kArrows; }

const ArrowDef& arrowDef(long long number) {
  if (number < 0 || number >= 46) return kArrows[1];
  return kArrows[static_cast<std::size_t>(number)];
}

}  // namespace lantix::vsdx
