/*
 * Turns colour text from cells into a "#" colour and looks up arrowhead records, both from
 * constant tables. resolveColor tries the written forms in turn and answers with empty text when
 * none fits, so its result never carries raw input onwards. arrowDef always returns a record,
 * falling back to entry 1. Both tables are indexed directly, which makes the order of their
 * entries part of their meaning.
 */
#include "vsdx/color.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "vsdx/formula.h"
#include "vsdx/number.h"

namespace lantix::vsdx {
namespace {

// Plain range tests do not depend on the locale and accept negative char values, which isxdigit
// does not.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Changes ASCII letters in place, 32 apart ('f' 102, 'F' 70), so the length and offsets stay those
// of the input.
std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// A record's position must equal its Number, because arrowDef indexes without searching. RefX puts
// the line's end at the back of the figure (0), its middle (5) or its tip (10). Entries 36 and 37
// draw past the box, to x = 14 and 16; their widths 2.8 and 3.2 keep the scale of 10 to 2.
const std::array<ArrowDef, 46> kArrows = {{
    {0, 0, "", 0, 0, 0, 0, false},
    {1, 0, "M 0 0 L 10 5 L 0 10", 1, 2, 0, 5, false},
    {2, 1, "M 0 10 L 10 5 L 0 0 L 0 10 z", 1, 2, 0, 5, true},
    {3, 0, "M 0 10 L 10 5 L 0 0", 2, 2, 0, 5, false},
    {4, 2, "M 0 10 L 10 5 L 0 0 L 0 10 z", 2, 2, 0, 5, true},
    {5, 1.7, "M 0 9.998 L 10 5 L 0.094 0.035 C 1.641 3.178 1.635 6.862 0.077 10 z", 2, 2, 0, 5, true},
    {6, 2.2, "M 1.413 9.968 L 10 5 L 1.36 0 C 0 3.147 0 6.852 1.36 10 z", 2.329, 2.013, 0, 5, true},
    {7, 0, "M 0 0 C 2.198 3.016 5.744 4.864 9.574 4.993 L 9.574 5.007 C 5.744 5.136 2.198 6.984 0 10", 1.843, 1.919, 0, 5, false},
    {8, 1.7, "M 0 9.998 L 10 5 L 0.094 0.035 C 1.641 3.178 1.635 6.862 0.077 10 z", 2, 2, 0, 5, true},
    {9, 0, "M 10 0 L 0 10", 2, 2, 5, 5, false},
    {10, 0.75, "M 5 10 C 2.239 10 0 7.761 0 5 0 2.239 2.239 0 5 0 7.761 0 10 2.239 10 5 10 7.761 7.761 10 5 10 Z", 1.5, 1.5, 5, 5, true},
    {11, 0.75, "M 10 0 L 10 10 L 0 10 L 0 0 L 10 0 z", 1.5, 1.5, 5, 5, true},
    {12, 0, "M 0 10 L 10 5 L 0 0", 3, 2, 0, 5, false},
    {13, 3, "M 0 10 L 10 5 L 0 0 L 0 10 z", 3, 2, 0, 5, true},
    {14, 3, "M 0 0 L 10 5 L 0 10 L 0 0", 3, 2, 0, 5, false},
    {15, 1, "M 0 0 L 10 5 L 0 10 L 0 0", 1, 2, 0, 5, false},
    {16, 2, "M 10 5 L 0 0 L 0 10 L 10 5", 2, 2, 0, 5, false},
    {17, 1.7, "M 0 9.963 L 10 5 L 0.094 0.07 C 1.647 3.203 1.635 6.877 0.059 10", 2, 2.014, 0, 5, false},
    {18, 2.2, "M 1.413 9.968 L 10 5 L 1.36 0 C 0 3.147 0 6.852 1.36 10", 2.329, 2.013, 0, 5, false},
    {19, 1.6, "M 0 10 C 2.024 6.96 2.061 3.222 0.099 0.152 L 0.117 0.15 C 2.165 3.106 5.824 4.938 9.799 4.998 L 9.799 5.002 C 5.824 5.062 2.165 6.894 0.117 9.85", 1.912, 2.216, 0, 5, false},
    {20, 0.75, "M 5 10 C 2.239 10 0 7.761 0 5 0 2.239 2.239 0 5 0 7.761 0 10 2.239 10 5 10 7.761 7.761 10 5 10 Z", 1.5, 1.5, 5, 5, false},
    {21, 0.75, "M 10 0 L 10 10 L 0 10 L 0 0 L 10 0", 1.5, 1.5, 5, 5, false},
    {22, 4.5, "M 0 5 L 5 0 L 10 5 L 5 10 L 0 5", 4.5, 2.25, 0, 5, false},
    {23, 0, "M 10 10 L 6 0", 2.5, 2, 10, 5, false},
    {24, 0, "M 10 0 L 10 10", 1.5, 1.5, 10, 5, false},
    {25, 0, "M 6.667 0 L 6.667 10 M 10 0 L 10 10", 2.25, 1.5, 10, 5, false},
    {26, 0, "M 5 0 L 5 10 M 7.5 0 L 7.5 10 M 10 0 L 10 10", 3, 1.5, 10, 5, false},
    {27, 0, "M 0 0 L 10 5 L 0 10", 1.5, 1.5, 10, 5, false},
    {28, 0, "M 0 0 L 7.5 5 L 0 10 M 10 0 L 10 10", 2, 1.5, 10, 5, false},
    {29, 3, "M 7.5 10 C 6.119 10 5 7.761 5 5 5 2.239 6.119 0 7.5 0 8.881 0 10 2.239 10 5 10 7.761 8.881 10 7.5 10 Z M 0 0 L 5 5 L 0 10 M 5 5 L 0 5", 3, 1.5, 10, 5, false},
    {30, 3, "M 7.5 10 C 6.119 10 5 7.761 5 5 5 2.239 6.119 0 7.5 0 8.881 0 10 2.239 10 5 10 7.761 8.881 10 7.5 10 Z M 2.5 0 L 2.5 10 M 5 5 L 0 5", 3, 1.5, 10, 5, false},
    {31, 0, "M0 5 A3 3 0 1 1 6 5 A3 3 0 1 1 0 5 M6 5 L10 5", 2, 2, 0, 5, false},
    {32, 0, "M0 5 A3 3 0 1 1 6 5 A3 3 0 1 1 0 5 M6 5 L10 5 M8 2 L8 8", 2, 2, 0, 5, false},
    {33, 0, "M0 5 A3 3 0 1 1 6 5 A3 3 0 1 1 0 5 M6 5 L10 5 M7 2 L7 8 M9 2 L9 8", 2, 2, 0, 5, false},
    {34, 0, "M0 5 L3 2 L6 5 L3 8 z M4 5 L7 2 L10 5 L7 8 z", 2, 2, 0, 5, false},
    {35, 0, "M0 5 A5 5 0 1 1 10 5 A5 5 0 1 1 0 5 M5 5 L10 5", 2, 2, 0, 5, true},
    {36, 0, "M0 5 A5 5 0 1 1 10 5 A5 5 0 1 1 0 5 M10 5 L14 5 M12 2 L12 8", 2.8, 2, 0, 5, true},
    {37, 0, "M0 5 A5 5 0 1 1 10 5 A5 5 0 1 1 0 5 M10 5 L16 5 M12 2 L12 8 M14 2 L14 8", 3.2, 2, 0, 5, true},
    {38, 0, "M0 5 L3 2 L6 5 L3 8 z M4 5 L7 2 L10 5 L7 8 z", 2, 2, 0, 5, true},
    {39, 4, "M0 0 L6 5 L0 10 z M4 0 L10 5 L4 10 z", 4, 2, 0, 5, true},
    {40, 4, "M0 0 L6 5 L0 10 M4 0 L10 5 L4 10", 4, 2, 0, 5, false},
    {41, 0, "M0 2 L10 5 L0 8", 2, 2, 0, 5, false},
    {42, 0, "M0 5 A5 5 0 1 1 10 5 A5 5 0 1 1 0 5 z", 2.4, 2, 0, 5, true},
    {43, 0, "M0 0 L5 5 L0 10 M5 0 L10 5 L5 10", 2.4, 2, 0, 5, false},
    {44, 3, "M3.33 0 L10 5 L3.33 10 M0 1.25 L0 8.75", 3, 2, 0, 5, false},
    {45, 0, "M0 0 L5 5 L0 10 M5 0 L10 5 L5 10 M10 2 L10 8", 3, 2, 0, 5, false},
}};

}  // namespace

// Built once, on the first call, and then shared; callers get a reference to the same array. An
// index in a cell names a position here, so entries must not be reordered.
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
    // Checking length and digits rejects quotes or trailing text as well. Three digits stay three:
    // "#abc" gives "#ABC".
    if ((digits.size() != 3 && digits.size() != 6) || !std::all_of(digits.begin(), digits.end(), IsHex)) return {};
    return UpperASCII(t);
  }
  std::string upper = UpperASCII(t);
  if (upper.starts_with("RGB(") && upper.ends_with(")")) {
    // Cuts 4 characters in front and 1 behind: "RGB(1,2,3)" has 10, which leaves the 5 of "1,2,3".
    // The upper-cased copy serves only to recognise the form.
    std::string_view inside = t.substr(4, t.size() - 5);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the last character so that the part after the last comma is stored too;
    // the length test comes first and prevents a read beyond the end.
    for (std::size_t i = 0; i <= inside.size(); ++i) {
      if (i == inside.size() || inside[i] == ',') {
        parts.push_back(inside.substr(start, i - start));
        start = i + 1;
      }
    }
    if (parts.size() != 3) return {};
    int ch[3];
    // Clamping comes before the cast, since converting a double outside the int range is
    // undefined. "RGB(300,-5,x)" gives 255, 0 and 0, because text that is not a number reads as 0.
    for (int i = 0; i < 3; ++i) ch[i] = static_cast<int>(std::clamp(std::trunc(toFloat(TrimSpace(parts[i]))), 0.0, 255.0));
    return fmt::format("#{:02X}{:02X}{:02X}", ch[0], ch[1], ch[2]);
  }
  // A leading digit is required, so "-1" and names such as "red" give empty text.
  if (t[0] >= '0' && t[0] <= '9') {
    double v = std::trunc(toFloat(t));
    // Written as a negated range so that NaN fails too. 14.7 is cut to 14 and gives "#C0C0C0"; 24
    // is already outside.
    if (!(v >= 0 && v < 24)) return {};
    return colorPalette()[static_cast<std::size_t>(v)];
  }
  return {};
}

const std::array<ArrowDef, 46>& arrowDefs() { return kArrows; }

const ArrowDef& arrowDef(long long number) {
  // The range test precedes the cast, as a negative number would turn into a huge index. Unknown
  // numbers get a visible arrowhead, not the empty entry 0.
  if (number < 0 || number >= 46) return kArrows[1];
  return kArrows[static_cast<std::size_t>(number)];
}

}  // namespace lantix::vsdx
