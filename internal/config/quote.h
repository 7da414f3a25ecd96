// Quoting of texts inside error messages: double quotes, with quotes, backslashes,
// control characters and broken UTF-8 escaped, so a message always shows exactly
// which text was refused and stays on one line.
#pragma once

#include <string>
#include <string_view>

namespace lantix::config {

std::string QuoteText(std::string_view text);

}  // namespace lantix::config
