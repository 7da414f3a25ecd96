// IP addresses and prefixes as IS-IS TLVs carry them, with canonical text forms
// (dotted quad for IPv4, RFC 5952 for IPv6).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lantix::isis {

struct IPAddress {
  bool V6 = false;
  // The first 4 bytes for IPv4.
  std::array<uint8_t, 16> Bytes{};

  static IPAddress V4(std::span<const uint8_t> four);
  static IPAddress V4(uint32_t addr);
  static IPAddress V6From(std::span<const uint8_t> sixteen);
  // "10.0.0.1" or "2001:db8::1"; nothing for other text.
  static std::optional<IPAddress> Parse(std::string_view text);

  // The IPv4 address of an IPv4 address or of an IPv4-mapped IPv6 address.
  std::optional<std::array<uint8_t, 4>> AsIPv4() const;
  std::string String() const;

  auto operator<=>(const IPAddress&) const = default;
  bool operator==(const IPAddress&) const = default;
};

struct IPPrefix {
  IPAddress Address;  // host bits cleared by the decoders
  uint8_t Length = 0;

  // "10.1.0.0/16", "2001:db8:1::/48".
  std::string String() const;
  // True when `addr` is of the same family and lies within the prefix.
  bool Contains(const IPAddress& addr) const;

  auto operator<=>(const IPPrefix&) const = default;
  bool operator==(const IPPrefix&) const = default;
};

// Clears every bit of `bytes` beyond the first `length` bits.
void ClearHostBits(std::span<uint8_t> bytes, unsigned length);

}  // namespace lantix::isis
