// Checks of text that outside input hands to stores which keep only well-formed UTF-8.
#pragma once

#include <string_view>

namespace lantix {

// True when `s` is well-formed UTF-8: no stray continuation byte, no overlong form,
// no surrogate half, nothing above U+10FFFF.
bool ValidUTF8(std::string_view s) noexcept;

}  // namespace lantix
