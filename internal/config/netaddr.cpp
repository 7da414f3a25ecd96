#include "internal/config/netaddr.h"

#include <charconv>
#include <string>

#include "internal/base/ipaddr.h"

namespace lantix::config::net {

std::optional<uint32_t> IPAddress::AsIPv4() const {
  if (!v6) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
  }
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xFF || bytes[11] != 0xFF) return std::nullopt;
  return (uint32_t{bytes[12]} << 24) | (uint32_t{bytes[13]} << 16) | (uint32_t{bytes[14]} << 8) |
         uint32_t{bytes[15]};
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  auto parsed = ParseIPAddr(text);
  if (!parsed || !parsed->Zone.empty()) return std::nullopt;
  return IPAddress{parsed->Family == 6, parsed->Bytes};
}

std::optional<CIDRBlock> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  int prefix = 0;
  auto [ptr, ec] = std::from_chars(len.data(), len.data() + len.size(), prefix);
  if (ec != std::errc() || ptr != len.data() + len.size()) return std::nullopt;
  if (prefix < 0 || prefix > (ip->v6 ? 128 : 32)) return std::nullopt;
  return CIDRBlock{*ip, prefix};
}

}  // namespace lantix::config::net
