// IP addresses and prefixes as the SR association code compares them: exact values
// (family, 128 bits, IPv6 zone), prefix containment, and canonical IPv6 text.
// Used inside this package only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lantix::topology::netaddr {

struct Addr {
  int Family = 0;                   // 4 or 6
  std::array<uint8_t, 16> Bytes{};  // IPv4 in the first 4 bytes, the rest zero
  std::string Zone;                 // IPv6 only

  bool operator==(const Addr&) const = default;
};

struct Prefix {
  Addr Address;
  int Bits = 0;
};

// Dotted-quad IPv4 or IPv6 text, an IPv6 zone ("fe80::1%eth0") allowed.
std::optional<Addr> ParseAddr(std::string_view text);
// "address/length" without a zone; the address need not have its host bits clear.
std::optional<Prefix> ParsePrefix(std::string_view text);

// True when `addr` is of the prefix's family, has no zone, and its first Bits bits
// equal the prefix's.
bool Contains(const Prefix& prefix, const Addr& addr);

bool IsIPv4Mapped(const Addr& addr);
// An IPv6 address that is not unspecified, loopback, multicast or link-local unicast.
bool IsGlobalUnicastIPv6(const Addr& addr);

// RFC 5952 text of an IPv6 address (lower case, longest run of two or more zero
// groups shortened to "::", the first such run on a tie), with "%zone" when zoned.
std::string FormatIPv6(const Addr& addr);

}  // namespace lantix::topology::netaddr
