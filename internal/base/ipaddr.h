// Text forms of IP addresses as the protocol codecs print and compare them: IPv4 in
// dotted decimal, IPv6 in RFC 5952 form (lower case, the longest run of two or more
// zero groups shortened to "::", the first such run on a tie; an IPv4-mapped address
// as ::ffff:a.b.c.d).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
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

  auto operator<=>(const IPAddr&) const = default;
  bool operator==(const IPAddr&) const = default;
};

// An IPv4 address from its number (most significant byte first) or its first four
// bytes; an IPv6 address from its first sixteen bytes. Missing bytes read as zero.
IPAddr IPv4Addr(uint32_t number);
IPAddr IPv4Addr(std::span<const uint8_t> four);
IPAddr IPv6Addr(std::span<const uint8_t> sixteen);

// The four bytes of an IPv4 address or of an IPv4-mapped IPv6 address; nothing for
// any other address.
std::optional<std::array<uint8_t, 4>> IPv4Bytes(const IPAddr& addr);
// The same as a number, most significant byte first.
std::optional<uint32_t> IPv4Number(const IPAddr& addr);

// Dotted-quad IPv4 or IPv6 text, an IPv6 zone allowed; nothing for any other text.
std::optional<IPAddr> ParseIPAddr(std::string_view text);

// As ParseIPAddr, refusing a zone: the form addresses take in settings and on the wire.
std::optional<IPAddr> ParseIPAddrNoZone(std::string_view text);

// Dotted decimal for IPv4; RFC 5952 text for IPv6, with "%zone" when zoned.
std::string FormatIPAddr(const IPAddr& addr);

// The IPv4 address an IPv4-mapped IPv6 address stands for; any other address as it
// is. For code that takes ::ffff:a.b.c.d and a.b.c.d as one address: compare and
// print Unmap(a) (a dual-stack socket reports an IPv4 peer in the mapped form).
IPAddr Unmap(const IPAddr& addr);
// The sixteen-byte form: an IPv6 address's bytes, an IPv4 address's mapped form.
std::array<uint8_t, 16> IPv6Form(const IPAddr& addr);
// An IPv6 address in fe80::/10.
bool IsLinkLocalUnicastIPv6(const IPAddr& addr);

// An IPv6 address in ::ffff:0:0/96 (an IPv4 address is not).
bool IsIPv4Mapped(const IPAddr& addr);
// An IPv6 address that is not unspecified, loopback, multicast or link-local unicast.
bool IsGlobalUnicastIPv6(const IPAddr& addr);

// An address and a prefix length; the address may have host bits set.
struct IPPrefix {
  IPAddr Address;
  int Bits = 0;

  auto operator<=>(const IPPrefix&) const = default;
  bool operator==(const IPPrefix&) const = default;
};

// "address/length" of FormatIPAddr's address text.
std::string FormatIPPrefix(const IPPrefix& prefix);

// Clears every bit of `bytes` beyond the first `bits` bits.
void ClearHostBits(std::span<uint8_t> bytes, unsigned bits);

// "address/length" without a zone; the length in decimal without leading zeros, at
// most 32 for IPv4 and 128 for IPv6.
std::optional<IPPrefix> ParseIPPrefix(std::string_view text);

// True when `addr` is of the prefix's family, has no zone, the prefix length fits
// the family, and the first Bits bits equal the prefix's. Exact families: an IPv4 address is not in an IPv6 prefix, not
// even in ::ffff:0:0/96.
bool PrefixContains(const IPPrefix& prefix, const IPAddr& addr);

}  // namespace lantix
