#include "internal/config/netaddr.h"

namespace lantix::config::net {

std::optional<IPAddr> ParseIP(std::string_view text) {
  auto parsed = ParseIPAddr(text);
  if (!parsed || !parsed->Zone.empty()) return std::nullopt;
  return parsed;
}

}  // namespace lantix::config::net
