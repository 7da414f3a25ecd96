/*
 * Converts address text to fixed bytes and back, and tests those bytes. ParsePrefix leaves the
 * address part to ParseAddr, and the results feed Contains and the classifiers. Nothing is shared
 * between calls, and unusable text comes back as an empty optional.
 */
#include "internal/topology/netaddr.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace lantix::topology::netaddr {

std::optional<Addr> ParseAddr(std::string_view text) {
  if (text.empty() || text.size() > 128) return std::nullopt;
  Addr addr;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string host(text);
  if (host.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, host.c_str(), addr.Bytes.data()) != 1) return std::nullopt;
    addr.Family = 4;
    return addr;
  }
  if (auto pct = host.find('%'); pct != std::string::npos) {
    // inet_pton gets only the part before '%'; "fe80::1%" with nothing after it is rejected.
    addr.Zone = host.substr(pct + 1);
    host.resize(pct);
    if (addr.Zone.empty()) return std::nullopt;
  }
  if (inet_pton(AF_INET6, host.c_str(), addr.Bytes.data()) != 1) return std::nullopt;
  addr.Family = 6;
  return addr;
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  // "0" passes but "024" does not. The three-character limit keeps the sum below at 999 or less,
  // so it cannot overflow.
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return std::nullopt;
  }
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr || !addr->Zone.empty()) return std::nullopt;
  if (bits > (addr->Family == 4 ? 32 : 128)) return std::nullopt;
  return Prefix{std::move(*addr), bits};
}

bool Contains(const Prefix& prefix, const Addr& addr) {
  if (addr.Family != prefix.Address.Family || !addr.Zone.empty()) return false;
  int full = prefix.Bits / 8;
  if (std::memcmp(prefix.Address.Bytes.data(), addr.Bytes.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = prefix.Bits % 8;
  // Also keeps a /128 from reading Bytes[16], past the end.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (prefix.Address.Bytes[full] & mask) == (addr.Bytes[full] & mask);
}

bool IsIPv4Mapped(const Addr& addr) {
  if (addr.Family != 6) return false;
  for (int i = 0; i < 10; ++i) {
    if (addr.Bytes[i] != 0) return false;
  }
  return addr.Bytes[10] == 0xFF && addr.Bytes[11] == 0xFF;
}

// Unique local and IPv4-mapped addresses pass too.
bool IsGlobalUnicastIPv6(const Addr& addr) {
  if (addr.Family != 6) return false;
  static constexpr std::array<uint8_t, 16> kUnspecified{};
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (addr.Bytes == kUnspecified || addr.Bytes == loopback) return false;
  if (addr.Bytes[0] == 0xFF) return false;                                // multicast
  // 0xC0 keeps the top two bits, so second bytes 0x80 to 0xBF match.
  if (addr.Bytes[0] == 0xFE && (addr.Bytes[1] & 0xC0) == 0x80) return false;  // fe80::/10
  return true;
}

std::string FormatIPv6(const Addr& addr) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(addr.Bytes[2 * i] << 8 | addr.Bytes[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0".
  if (best_len < 2) best_start = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No colon is added after "::". So 2001:db8:0:0:1:0:0:1 gives "2001:db8::1:0:0:1".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  if (!addr.Zone.empty()) {
    out += '%';
    out += addr.Zone;
  }
  return out;
}

}  // namespace lantix::topology::netaddr
