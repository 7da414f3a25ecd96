/*
 * Checks colour parsing case by case and the arrowhead table against setbacks written down
 * separately.
 */
#include "vsdx/color.h"

#include <vector>

#include <gtest/gtest.h>

namespace lantix::vsdx {
namespace {

TEST(VsdxColor, ResolveColor) {
  // Input and expected text side by side; an empty result means the text was refused.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" #ff0000 ", "#FF0000"},
      {"#abc", "#ABC"},
      {"#12345", ""},
      {"#1234567", ""},
      {"#GG0000", ""},
      {"#ff0000' onload='x", ""},  // only a colour reaches a drawing attribute
      {"RGB(1,2,3)", "#010203"},
      {"rgb( 255 , 128 , 0 )", "#FF8000"},
      {"RGB(300,-5,x)", "#FF0000"},
      {"RGB(1.9,2.9,3.9)", "#010203"},
      {"RGB(1,2)", ""},
      {"RGB(1,2,3,4)", ""},
      {"RGB(1,2,3", ""},
      {"0", "#000000"},
      {"2", "#FF0000"},
      {"23", "#00FF80"},
      {"14.7", "#C0C0C0"},
      {"24", ""},
      {"1e400", "#000000"},  // not a number: index 0
      {"red", ""},
      {"Themed", ""},
      {"THEMEVAL()", ""},
  };
  // The input is printed on failure, since the loop itself does not show which case broke.
  for (const auto& c : cases) EXPECT_EQ(resolveColor(c.in), c.out) << c.in;
  EXPECT_EQ(colorPalette().size(), 24u);
}

TEST(VsdxColor, ArrowheadSetbacks) {
  const auto& defs = arrowDefs();
  ASSERT_EQ(defs.size(), 46u);
  // Arrow numbers grouped by the setback they share; numbers not listed are expected to have 0.
  const std::pair<std::vector<int>, double> groups[] = {
      {{2, 15}, 1},           {{4, 16}, 2},    {{5, 8, 17}, 1.7}, {{6, 18}, 2.2}, {{10, 11, 20, 21}, 0.75},
      {{19}, 1.6},            {{13, 14, 29, 30, 44}, 3}, {{39, 40}, 4}, {{22}, 4.5},
  };
  std::array<double, 46> want{};
  for (const auto& [numbers, setback] : groups) {
    for (int n : numbers) want[n] = setback;
  }
  for (int i = 0; i < 46; ++i) {
    // Position and Number must agree, or lookups by index would return another arrow's record.
    EXPECT_EQ(defs[i].Number, i);
    EXPECT_EQ(defs[i].Setback, want[i]) << "arrow " << i;
  }
  EXPECT_EQ(arrowDef(2).Setback, 1);
  // Compares addresses, so it must be the table's own record and not an equal copy.
  EXPECT_EQ(&arrowDef(46), &defs[1]) << "a number outside the table reads as entry 1";
  EXPECT_EQ(&arrowDef(-1), &defs[1]);
}

}  // namespace
}  // namespace lantix::vsdx
