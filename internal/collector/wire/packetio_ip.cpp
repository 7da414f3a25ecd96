/*
 * Turns text into addresses and addresses into text, unmapping IPv4-mapped ones both ways so that
 * parsed and printed forms agree.
 */
#include "internal/collector/wire/packetio_ip.h"

namespace lantix::collector::wire {

std::optional<IPAddr> ParseAddr(std::string_view text) {
  auto parsed = ParseIPAddrNoZone(text);
  if (!parsed) return std::nullopt;
  return Unmap(*parsed);
}

std::string AddrText(const std::optional<IPAddr>& addr) {
  if (!addr || (addr->Family != 4 && addr->Family != 6)) return "";
  return FormatIPAddr(Unmap(*addr));
}

}  // namespace lantix::collector::wire
