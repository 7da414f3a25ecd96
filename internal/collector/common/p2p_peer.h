// The one router an OSPF collector's point-to-point tunnel leads to. Packets from a
// source other than the configured peer (when the peer's address is the packets'
// source), or from another router ID or source address than the first Hello's while
// that neighbour still exists, are strangers: a stray or forged Hello must not create
// a second neighbour whose state changes could clear or set the adjacency of the
// real one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "internal/collector/wire/packetio.h"
#include "internal/collector/wire/packetio_ip.h"
#include "internal/logging/logging.h"

namespace lantix::collector::common {

class PointToPointPeer {
 public:
  enum class Verdict { kPeer, kOtherSource, kOtherRouter };

  // `address`: the configured peer, the only source admitted when not empty (OSPFv2,
  // where it is the router's tunnel address). Empty: any source until a Hello binds
  // one (OSPFv3, whose packets come from the router's link-local address, which the
  // configuration need not name). `protocol` names the packets in the warnings.
  PointToPointPeer(std::optional<IPAddr> address, std::string protocol, logging::Logger log)
      : address_(std::move(address)), protocol_(std::move(protocol)), log_(std::move(log)) {}

  // Whether a packet from `src` with `router_id` belongs to the peer. A Hello that
  // passes binds its router ID and source; the binding holds while `known` (the
  // neighbour table) still has that router, so a router whose ID or address changed
  // is taken once its old neighbour entry has gone.
  Verdict Admit(const IPAddr& src, uint32_t router_id, bool hello, const std::function<bool(uint32_t)>& known);

  // Admit, plus the bookkeeping of a refusal: the count, and a warning at most once a
  // minute per source and router ID (`warn` is the receive task's throttle).
  bool Accept(const IPAddr& src, uint32_t router_id, int type, bool hello,
              const std::function<bool(uint32_t)>& known, wire::WarnThrottle& warn);

  // The bound router ID, when a Hello bound one.
  std::optional<uint32_t> RouterID() const;
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  const std::optional<IPAddr> address_;
  const std::string protocol_;
  const logging::Logger log_;
  mutable std::mutex mu_;
  std::optional<uint32_t> router_id_;
  IPAddr source_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace lantix::collector::common
