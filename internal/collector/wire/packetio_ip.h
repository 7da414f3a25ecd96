// IP address values of the collector's packet I/O and GRE links: an IPv4 or IPv6
// address (or none), and an address with a prefix length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lantix::collector::wire {

class IPAddr {
 public:
  // No address: what a text that is no address reads as.
  IPAddr() = default;

  // The four bytes of an IPv4 address, most significant first.
  static IPAddr V4(const std::array<uint8_t, 4>& bytes);
  static IPAddr V4(uint32_t host_order);
  static IPAddr V6(const std::array<uint8_t, 16>& bytes);
  // From raw bytes: 4 gives IPv4, 16 IPv6, anything else no address.
  static IPAddr FromBytes(const uint8_t* data, size_t size);
  // Dotted IPv4 or IPv6 text (without zone or prefix); nothing for anything else.
  static std::optional<IPAddr> Parse(std::string_view text);
  // As Parse, with no address for a text that does not parse.
  static IPAddr ParseOrEmpty(std::string_view text);

  bool Empty() const { return kind_ == Kind::kNone; }
  // True for an IPv4 address and for an IPv4-mapped IPv6 address.
  bool Is4() const;
  // True for an IPv6 address that is not IPv4-mapped.
  bool Is6() const { return kind_ == Kind::kV6 && !Is4(); }
  // The IPv4 form of an IPv4 or IPv4-mapped address.
  std::optional<std::array<uint8_t, 4>> To4() const;
  // The 16-byte form (IPv4 becomes IPv4-mapped); nothing for no address.
  std::optional<std::array<uint8_t, 16>> To16() const;
  // The IPv4 address as a number, most significant byte first; 0 when not IPv4.
  uint32_t V4Number() const;
  // fe80::/10.
  bool IsLinkLocalUnicast() const;

  // "198.18.0.1" (also for an IPv4-mapped address), "fe80::1", "" for no address.
  std::string String() const;

  // Equal when both are empty, or when their 16-byte forms are equal, so an IPv4
  // address equals its IPv4-mapped form.
  bool operator==(const IPAddr& other) const;

 private:
  enum class Kind : uint8_t { kNone, kV4, kV6 };
  Kind kind_ = Kind::kNone;
  std::array<uint8_t, 16> bytes_{};  // IPv4 in the first 4
};

// An address with a prefix length, as "10.254.0.1/30" or "fe80::1/64"; the address
// keeps its host bits.
struct IPPrefix {
  IPAddr addr;
  int bits = 0;

  static std::optional<IPPrefix> Parse(std::string_view text);
  std::string String() const;
};

}  // namespace lantix::collector::wire
