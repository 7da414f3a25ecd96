// The OSPFv2 instance of the neighbour state machine (internal/ospf/neighbor.h):
// IPv4 neighbour addresses, one options byte, no interface ID in Hellos.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/ospf/neighbor.h"
#include "internal/ospf/v2/lsa.h"
#include "internal/ospf/v2/packet.h"

namespace lantix::ospf::v2 {

struct NeighborVersion {
  using Address = uint32_t;
  using Options = uint8_t;
  using HelloPacket = v2::HelloPacket;
  using DBDPacket = v2::DBDPacket;
  using LSAHeader = v2::LSAHeader;
  using LSAKey = v2::LSAKey;

  static constexpr uint32_t kOptionsMask = 0xFF;
  static constexpr const char* kNewNeighborMessage = "new v2 neighbor discovered";

  static uint32_t Sequence(const DBDPacket& d) { return d.DDSequence; }
  static void SetSequence(DBDPacket& d, uint32_t seq) { d.DDSequence = seq; }
  static uint32_t HelloInterfaceID(const HelloPacket&) { return 0; }
  static LSAKey KeyOf(const LSAHeader& h) { return h.Key(); }
  static std::string AddressText(Address a);
};

using ::lantix::ospf::NeighborState;
using ::lantix::ospf::String;
using Neighbor = ::lantix::ospf::BasicNeighbor<NeighborVersion>;
using NeighborTable = ::lantix::ospf::BasicNeighborTable<NeighborVersion>;
using DBDResponse = Neighbor::DBDResponse;

// An empty table for an interface of `mtu`, holding at most 10,000 neighbours. The
// timers run on a task of `clock` (a new system clock when null).
std::unique_ptr<NeighborTable> NewNeighborTable(uint16_t mtu, logging::Logger logger,
                                                std::shared_ptr<Clock> clock = nullptr);

}  // namespace lantix::ospf::v2

namespace lantix::ospf {
extern template class BasicNeighbor<v2::NeighborVersion>;
extern template class BasicNeighborTable<v2::NeighborVersion>;
}  // namespace lantix::ospf
