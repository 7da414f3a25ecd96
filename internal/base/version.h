#pragma once

#include <string_view>

namespace lantix {

// The build's version, logged at start-up and shown by `lantix --version`.
inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace lantix
