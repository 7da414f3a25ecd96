// IP address and CIDR texts, for the checks and helpers of this package.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lantix::config::net {

struct IPAddress {
  bool v6 = false;                   // IPv6 text (an IPv4-mapped IPv6 text included)
  std::array<uint8_t, 16> bytes{};   // the first 4 bytes for IPv4
  // The IPv4 address of a dotted text or of an IPv4-mapped IPv6 text.
  std::optional<uint32_t> AsIPv4() const;
};

struct CIDRBlock {
  IPAddress address;
  int prefix = 0;
};

// Dotted IPv4 ("10.0.0.1") or IPv6 ("fe80::1") text; nothing for anything else.
std::optional<IPAddress> ParseIP(std::string_view text);
// Address "/" prefix length ("10.0.0.1/30", "fe80::1/64"); the address keeps its host bits.
std::optional<CIDRBlock> ParseCIDR(std::string_view text);

}  // namespace lantix::config::net
