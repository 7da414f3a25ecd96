// Addresses as the collector's packet I/O and GRE links take them: the base IP types,
// "no address" as an empty optional, and an IPv4-mapped IPv6 address read as the IPv4
// address it stands for, so that one router's address compares equal however a
// setting or a socket wrote it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/ipaddr.h"

namespace lantix::collector::wire {

// Dotted IPv4 or IPv6 text without zone or prefix, an IPv4-mapped address unmapped;
// nothing for anything else.
std::optional<IPAddr> ParseAddr(std::string_view text);

// "198.18.0.1" (also for ::ffff:198.18.0.1), "fe80::1"; "" for no address or one
// of no family.
std::string AddrText(const std::optional<IPAddr>& addr);

}  // namespace lantix::collector::wire
