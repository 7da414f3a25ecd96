// Numbers in cell text: written as the shortest decimal text that reads back as the same
// value (never with an exponent), read as a whole text or not at all.
#pragma once

#include <string>
#include <string_view>

namespace lantix::vsdx {

std::string fmtFloat(double v);
// 0 for empty or unreadable text, for surrounding blanks or units, for a magnitude out
// of range, and for the words NaN and Inf (readers of the format draw nonsense for them).
double toFloat(std::string_view text);
// A decimal integer with an optional sign, as IX and ID attributes carry them.
bool ParseInt(std::string_view text, long long& out);

}  // namespace lantix::vsdx
