// Text forms of IP addresses as the protocol codecs print and compare them: IPv4 in
// dotted decimal, IPv6 in RFC 5952 form (lower case, the longest run of two or more
// zero groups shortened to "::", the first such run on a tie; an IPv4-mapped address
// as ::ffff:a.b.c.d).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lantix {

// "a.b.c.d" of four bytes.
std::string FormatIPv4(const uint8_t* four);
// RFC 5952 text of sixteen bytes.
std::string FormatIPv6(const uint8_t* sixteen);
// Ten zero bytes followed by two 0xFF bytes.
bool IsIPv4Mapped(const uint8_t* sixteen);

struct IPAddr {
  int Family = 0;                   // 4 or 6
  std::array<uint8_t, 16> Bytes{};  // IPv4 in the first 4 bytes, the rest zero
  std::string Zone;                 // IPv6 only, from "addr%zone"

  bool operator==(const IPAddr&) const = default;
};

// Dotted-quad IPv4 or IPv6 text, an IPv6 zone allowed; nothing for any other text.
std::optional<IPAddr> ParseIPAddr(std::string_view text);

}  // namespace lantix
