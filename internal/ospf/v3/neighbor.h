// The OSPFv3 instance of the neighbour state machine (internal/ospf/neighbor.h):
// link-local IPv6 neighbour addresses, 24-bit options, Hellos carrying the
// neighbour's interface ID.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/ospf/neighbor.h"
#include "internal/ospf/v3/lsa.h"
#include "internal/ospf/v3/packet.h"

namespace lantix::ospf::v3 {

struct NeighborVersion {
  using Address = IPv6Address;
  using Options = uint32_t;
  using HelloPacket = v3::HelloPacket;
  using DBDPacket = v3::DBDPacket;
  using LSAHeader = v3::LSAHeader;
  using LSAKey = v3::LSAKey;

  static constexpr uint32_t kOptionsMask = 0xFFFFFF;
  static constexpr const char* kNewNeighborMessage = "new v3 neighbor discovered";

  static uint32_t Sequence(const DBDPacket& d) { return d.DDSeqNumber; }
  static void SetSequence(DBDPacket& d, uint32_t seq) { d.DDSeqNumber = seq; }
  static uint32_t HelloInterfaceID(const HelloPacket& h) { return h.InterfaceID; }
  static LSAKey KeyOf(const LSAHeader& h) { return v3::KeyOf(h); }
  static std::string AddressText(const Address& a);
};

using ::lantix::ospf::NeighborState;
using ::lantix::ospf::String;
using Neighbor = ::lantix::ospf::BasicNeighbor<NeighborVersion>;
using NeighborTable = ::lantix::ospf::BasicNeighborTable<NeighborVersion>;
using DBDResponse = Neighbor::DBDResponse;

// An empty table for an interface of `mtu`, holding at most 10,000 neighbours. The
// timers run on a task of `clock` (a new system clock when null), whose time also
// seeds DD sequence numbers.
std::unique_ptr<NeighborTable> NewNeighborTable(uint16_t mtu, logging::Logger logger,
                                                std::shared_ptr<Clock> clock = nullptr);

}  // namespace lantix::ospf::v3

namespace lantix::ospf {
extern template class BasicNeighbor<v3::NeighborVersion>;
extern template class BasicNeighborTable<v3::NeighborVersion>;
}  // namespace lantix::ospf
