/*
 * Builds IS-IS addresses from raw bytes, integers or text, prints them, and does the bit
 * arithmetic for prefixes. Both families share one 16-byte array, and the V6 flag decides how many
 * bytes count. The byte constructors leave unused bytes zero, which matters because the defaulted
 * comparisons look at all 16.
 */
#include "internal/isis/address.h"

#include <cstring>
#include <string>

#include "internal/base/ipaddr.h"

namespace lantix::isis {

// Short input leaves the missing bytes zero; bytes past the fourth are ignored.
IPAddress IPAddress::V4(std::span<const uint8_t> four) {
  IPAddress a;
  for (size_t i = 0; i < 4 && i < four.size(); ++i) a.Bytes[i] = four[i];
  return a;
}

IPAddress IPAddress::V4(uint32_t addr) {
  // Most significant byte first: 0x0A000001 becomes 10.0.0.1.
  uint8_t b[4] = {static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16),
                  static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
  return V4(b);
}

IPAddress IPAddress::V6From(std::span<const uint8_t> sixteen) {
  IPAddress a;
  a.V6 = true;
  for (size_t i = 0; i < 16 && i < sixteen.size(); ++i) a.Bytes[i] = sixteen[i];
  return a;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  auto parsed = ParseIPAddr(text);
  // IPAddress has no field for a zone, so text carrying one is refused rather than losing it
  // silently.
  if (!parsed || !parsed->Zone.empty()) return std::nullopt;
  IPAddress a;
  a.V6 = parsed->Family == 6;
  a.Bytes = parsed->Bytes;
  return a;
}

std::optional<std::array<uint8_t, 4>> IPAddress::AsIPv4() const {
  if (!V6) return std::array<uint8_t, 4>{Bytes[0], Bytes[1], Bytes[2], Bytes[3]};
  for (size_t i = 0; i < 10; ++i) {
    if (Bytes[i] != 0) return std::nullopt;
  }
  if (Bytes[10] != 0xFF || Bytes[11] != 0xFF) return std::nullopt;
  return std::array<uint8_t, 4>{Bytes[12], Bytes[13], Bytes[14], Bytes[15]};
}

std::string IPAddress::String() const { return V6 ? FormatIPv6(Bytes.data()) : FormatIPv4(Bytes.data()); }

std::string IPPrefix::String() const { return Address.String() + "/" + std::to_string(Length); }

bool IPPrefix::Contains(const IPAddress& addr) const {
  if (addr.V6 != Address.V6) return false;
  unsigned max = Address.V6 ? 128 : 32;
  // Also keeps the memcmp below within the 16 bytes.
  if (Length > max) return false;
  unsigned full = Length / 8, rest = Length % 8;
  if (std::memcmp(addr.Bytes.data(), Address.Bytes.data(), full) != 0) return false;
  // Must come before the masked comparison: for a /128, full is 16, one past the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (addr.Bytes[full] & mask) == (Address.Bytes[full] & mask);
}

// With length 20, bytes 0 and 1 stay, byte 2 is masked with 0xF0 and the rest become zero.
void ClearHostBits(std::span<uint8_t> bytes, unsigned length) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned first = static_cast<unsigned>(i) * 8;
    if (first >= length) {
      bytes[i] = 0;
    } else if (length - first < 8) {
      bytes[i] &= static_cast<uint8_t>(0xFF << (8 - (length - first)));
    }
  }
}

}  // namespace lantix::isis
