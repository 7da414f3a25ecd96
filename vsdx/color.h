// Colours as cells and styles write them, and the arrowhead table: shared by the
// effective style of a shape and the drawing of packages.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace lantix::vsdx {

// A colour text: "#" with 3 or 6 hexadecimal digits (upper-cased), RGB(r, g, b), or an
// index into the 24-colour palette. Anything else, including a "#" text that is not
// such a colour, gives empty text: the result goes into drawing attributes unchecked.
std::string resolveColor(std::string_view text);

// The 24 entries of the colour palette that index values name.
const std::array<const char*, 24>& colorPalette();

struct ArrowDef {
  int Number = 0;       // the line-end number, 0 to 45
  double Setback = 0;   // factor of the line-end setback
  const char* Path = "";  // SVG path data in a 10 by 10 box; empty for entry 0
  double W = 0, H = 0;    // marker size in multiples of the base size
  double RefX = 0, RefY = 0;  // the path point that sits on the line's end
  bool Filled = false;    // filled with the line colour, else only stroked
};

// The arrowhead table, one record per line-end number; entry 0 is the empty arrowhead.
const std::array<ArrowDef, 46>& arrowDefs();
// The record of a line-end number; entry 1 for a number not in the table.
const ArrowDef& arrowDef(long long number);

}  // namespace lantix::vsdx
