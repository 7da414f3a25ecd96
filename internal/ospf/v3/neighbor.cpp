/*
 * Instantiates the neighbour and table templates for OSPFv3 in one place; the header's extern
 * declarations keep its includers from building their own copies.
 */
#include "internal/ospf/v3/neighbor.h"

#include <arpa/inet.h>

#include "internal/ospf/neighbor_impl.h"

namespace lantix::ospf {
template class BasicNeighbor<v3::NeighborVersion>;
template class BasicNeighborTable<v3::NeighborVersion>;
}  // namespace lantix::ospf

namespace lantix::ospf::v3 {

std::string NeighborVersion::AddressText(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  // INET6_ADDRSTRLEN counts the terminating NUL, so the longest address text fits.
  if (!inet_ntop(AF_INET6, a.data(), buf, sizeof buf)) return "";
  return buf;
}

std::unique_ptr<NeighborTable> NewNeighborTable(uint16_t mtu, logging::Logger logger, std::shared_ptr<Clock> clock) {
  return std::make_unique<NeighborTable>(mtu, std::move(logger), std::move(clock));
}

}  // namespace lantix::ospf::v3
