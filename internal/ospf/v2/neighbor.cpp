/*
 * Instantiates the neighbour and neighbour table templates for OSPFv2 once, matching the extern
 * declarations in the header, and supplies the two plain functions declared there: address text
 * and table construction.
 */
#include "internal/ospf/v2/neighbor.h"

#include "internal/ospf/dotted.h"
#include "internal/ospf/neighbor_impl.h"

namespace lantix::ospf {
template class BasicNeighbor<v2::NeighborVersion>;
template class BasicNeighborTable<v2::NeighborVersion>;
}  // namespace lantix::ospf

namespace lantix::ospf::v2 {

std::string NeighborVersion::AddressText(Address a) { return Uint32ToDottedDecimal(a); }

std::unique_ptr<NeighborTable> NewNeighborTable(uint16_t mtu, logging::Logger logger, std::shared_ptr<Clock> clock) {
  return std::make_unique<NeighborTable>(mtu, std::move(logger), std::move(clock));
}

}  // namespace lantix::ospf::v2
