// IP address texts as configuration values give them: no zone.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/ipaddr.h"

namespace lantix::config::net {

// Dotted IPv4 ("10.0.0.1") or IPv6 ("fe80::1") text without a zone; nothing for anything else.
std::optional<IPAddr> ParseIP(std::string_view text);

}  // namespace lantix::config::net
