#include "internal/config/netaddr.h"

namespace lantix::config::net {

std::optional<IPAddr> ParseIP(std::string_view text) {
  return ParseIPAddrNoZone(text);
}

}  // namespace lantix::config::net
