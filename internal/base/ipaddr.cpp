/*
 * Parses, formats and classifies IP addresses and prefixes held as a family number, bytes in
 * network order and an optional zone. An IPv4 address uses the first four bytes, while its
 * IPv4-mapped IPv6 form carries the same four at offset 12, and several functions convert between
 * the two. Parsing leaves a mapped address as family 6, so callers that want it treated as IPv4
 * must go through Unmap, IPv4Bytes or IPv4Number.
 */
#include "internal/base/ipaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace lantix {

std::string FormatIPv4(const uint8_t* four) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    unsigned v = four[i];
    if (i) *p++ = '.';
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    // Tests the whole value rather than the digit, so the inner zero of 105 is kept while 7 gets
    // no leading zero.
    if (v >= 10) *p++ = static_cast<char>('0' + (v / 10) % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return std::string(buf, p);
}

bool IsIPv4Mapped(const uint8_t* sixteen) {
  for (int i = 0; i < 10; ++i) {
    if (sixteen[i] != 0) return false;
  }
  return sixteen[10] == 0xFF && sixteen[11] == 0xFF;
}

std::string FormatIPv6(const uint8_t* b) {
  if (IsIPv4Mapped(b)) return "::ffff:" + FormatIPv4(b + 12);
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of several equally long zero runs:
    // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0, not shortened.
  if (best_len < 2) best_start = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment adds the last step, so the next group is the one after the run.
      i += best_len - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (g >> shift) & 0xF;
      // Leading zeros are skipped, but the last digit is always written: 0x0db8 gives db8 and 0
      // gives 0.
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

std::optional<IPAddr> ParseIPAddr(std::string_view text) {
  if (text.empty() || text.size() > 128) return std::nullopt;
  IPAddr addr;
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  std::string host(text);
  if (host.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, host.c_str(), addr.Bytes.data()) != 1) return std::nullopt;
    addr.Family = 4;
    return addr;
  }
  // Only text with a colon gets this far, so a zone on an IPv4 address is refused by inet_pton
  // above. A bare % with nothing after it is refused too.
  if (auto pct = host.find('%'); pct != std::string::npos) {
    addr.Zone = host.substr(pct + 1);
    host.resize(pct);
    if (addr.Zone.empty()) return std::nullopt;
  }
  if (inet_pton(AF_INET6, host.c_str(), addr.Bytes.data()) != 1) return std::nullopt;
  addr.Family = 6;
  return addr;
}

std::string FormatIPAddr(const IPAddr& addr) {
  if (addr.Family == 4) return FormatIPv4(addr.Bytes.data());
  std::string out = FormatIPv6(addr.Bytes.data());
  if (!addr.Zone.empty()) {
    out += '%';
    out += addr.Zone;
  }
  return out;
}

std::optional<IPAddr> ParseIPAddrNoZone(std::string_view text) {
  auto parsed = ParseIPAddr(text);
  if (!parsed || !parsed->Zone.empty()) return std::nullopt;
  return parsed;
}

IPAddr Unmap(const IPAddr& addr) {
  if (!IsIPv4Mapped(addr)) return addr;
  return IPv4Addr(std::span<const uint8_t>(addr.Bytes.data() + 12, 4));
}

std::array<uint8_t, 16> IPv6Form(const IPAddr& addr) {
  if (addr.Family != 4) return addr.Bytes;
  std::array<uint8_t, 16> out{};
  out[10] = 0xFF;
  out[11] = 0xFF;
  std::memcpy(out.data() + 12, addr.Bytes.data(), 4);
  return out;
}

bool IsLinkLocalUnicastIPv6(const IPAddr& addr) {
  // Matches fe80::/10: the mask keeps the top two bits of the second byte, so febf::1 passes and
  // fec0::1 does not.
  return addr.Family == 6 && addr.Bytes[0] == 0xFE && (addr.Bytes[1] & 0xC0) == 0x80;
}

bool IsIPv4Mapped(const IPAddr& addr) { return addr.Family == 6 && IsIPv4Mapped(addr.Bytes.data()); }

// Works by exclusion, so whatever is not unspecified, loopback, multicast or link-local counts,
// including unique local addresses such as fc00::1.
bool IsGlobalUnicastIPv6(const IPAddr& addr) {
  if (addr.Family != 6) return false;
  static constexpr std::array<uint8_t, 16> kUnspecified{};
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (addr.Bytes == kUnspecified || addr.Bytes == loopback) return false;
  if (addr.Bytes[0] == 0xFF) return false;                                    // multicast
  if (IsLinkLocalUnicastIPv6(addr)) return false;
  return true;
}

std::optional<IPPrefix> ParseIPPrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  // Three digits at most keep the sum below far from overflow, and a leading zero is refused, so
  // /8 is accepted and /08 is not.
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return std::nullopt;
  }
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  auto addr = ParseIPAddr(text.substr(0, slash));
  if (!addr || !addr->Zone.empty()) return std::nullopt;
  if (bits > (addr->Family == 4 ? 32 : 128)) return std::nullopt;
  return IPPrefix{std::move(*addr), bits};
}

bool PrefixContains(const IPPrefix& prefix, const IPAddr& addr) {
  // A mapped IPv6 address does not match an IPv4 prefix, because the families differ.
  if (addr.Family != prefix.Address.Family || !addr.Zone.empty()) return false;
  if (prefix.Bits < 0 || prefix.Bits > (addr.Family == 4 ? 32 : 128)) return false;
  int full = prefix.Bits / 8;
  if (std::memcmp(prefix.Address.Bytes.data(), addr.Bytes.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = prefix.Bits % 8;
  // Besides saving work, this keeps a /128 from reading Bytes[16], one past the end.
  if (rest == 0) return true;
  // For a /20, two whole bytes were compared above and four bits remain, giving the mask 0xF0.
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (prefix.Address.Bytes[full] & mask) == (addr.Bytes[full] & mask);
}

// The most significant byte comes first: 0xC0000201 becomes 192.0.2.1. IPv4Number is the reverse.
IPAddr IPv4Addr(uint32_t number) {
  IPAddr a;
  a.Family = 4;
  a.Bytes[0] = static_cast<uint8_t>(number >> 24);
  a.Bytes[1] = static_cast<uint8_t>(number >> 16);
  a.Bytes[2] = static_cast<uint8_t>(number >> 8);
  a.Bytes[3] = static_cast<uint8_t>(number);
  return a;
}

IPAddr IPv4Addr(std::span<const uint8_t> four) {
  IPAddr a;
  a.Family = 4;
  for (size_t i = 0; i < 4 && i < four.size(); ++i) a.Bytes[i] = four[i];
  return a;
}

IPAddr IPv6Addr(std::span<const uint8_t> sixteen) {
  IPAddr a;
  a.Family = 6;
  for (size_t i = 0; i < 16 && i < sixteen.size(); ++i) a.Bytes[i] = sixteen[i];
  return a;
}

std::optional<std::array<uint8_t, 4>> IPv4Bytes(const IPAddr& addr) {
  if (addr.Family == 4) return std::array<uint8_t, 4>{addr.Bytes[0], addr.Bytes[1], addr.Bytes[2], addr.Bytes[3]};
  if (addr.Family == 6 && IsIPv4Mapped(addr.Bytes.data())) {
    return std::array<uint8_t, 4>{addr.Bytes[12], addr.Bytes[13], addr.Bytes[14], addr.Bytes[15]};
  }
  return std::nullopt;
}

std::optional<uint32_t> IPv4Number(const IPAddr& addr) {
  auto b = IPv4Bytes(addr);
  if (!b) return std::nullopt;
  // Each byte is widened to uint32_t before the shift; otherwise it would be promoted to int, and
  // a first byte of 128 or more would reach the sign bit.
  return uint32_t{(*b)[0]} << 24 | uint32_t{(*b)[1]} << 16 | uint32_t{(*b)[2]} << 8 | uint32_t{(*b)[3]};
}

std::string FormatIPPrefix(const IPPrefix& prefix) {
  return FormatIPAddr(prefix.Address) + "/" + std::to_string(prefix.Bits);
}

// With 20 bits over four bytes, the first two stay, the third is masked with 0xF0 and the fourth
// becomes zero. A bit count covering the whole span changes nothing.
void ClearHostBits(std::span<uint8_t> bytes, unsigned bits) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned first = static_cast<unsigned>(i) * 8;
    if (first >= bits) {
      bytes[i] = 0;
    } else if (bits - first < 8) {
      bytes[i] &= static_cast<uint8_t>(0xFF << (8 - (bits - first)));
    }
  }
}

}  // namespace lantix
