// The one router an OSPF collector's point-to-point tunnel leads to. Packets from
// any other source address, or from another router ID while the first one heard is
// still a neighbour, are strangers: a stray or forged Hello must not create a second
// neighbour whose state changes could clear or set the adjacency of the real one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "internal/collector/packetio.h"
#include "internal/collector/packetio_ip.h"
#include "internal/logging/logging.h"

namespace lantix::collector {

class PointToPointPeer {
 public:
  enum class Verdict { kPeer, kOtherSource, kOtherRouter };

  // `address`: the configured peer; an empty address admits any source. `protocol`
  // names the packets in the warnings ("OSPF", "OSPFv3").
  PointToPointPeer(IPAddr address, std::string protocol, logging::Logger log)
      : address_(std::move(address)), protocol_(std::move(protocol)), log_(std::move(log)) {}

  // Whether a packet from `src` with `router_id` belongs to the peer. A Hello that
  // passes binds its router ID; the binding holds while `known` (the neighbour table)
  // still has that router, so a router whose ID changed is taken once its old
  // neighbour entry has gone.
  Verdict Admit(const IPAddr& src, uint32_t router_id, bool hello, const std::function<bool(uint32_t)>& known);

  // Admit, plus the bookkeeping of a refusal: the count, and a warning at most once a
  // minute per source and router ID (`warn` is the receive task's throttle).
  bool Accept(const IPAddr& src, uint32_t router_id, int type, bool hello,
              const std::function<bool(uint32_t)>& known, WarnThrottle& warn);

  // The bound router ID, when a Hello bound one.
  std::optional<uint32_t> RouterID() const;
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  const IPAddr address_;
  const std::string protocol_;
  const logging::Logger log_;
  mutable std::mutex mu_;
  std::optional<uint32_t> router_id_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace lantix::collector
