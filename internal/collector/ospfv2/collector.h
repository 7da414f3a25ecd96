// The OSPFv2 collector: one passive OSPFv2 speaker on one point-to-point interface
// (normally a GRE tunnel to one router). It forms a single adjacency, learns the
// area's link-state database, originates one Router-LSA of its own whose only link
// carries the highest metric (so no router ever sends traffic through it), floods
// nothing onward, and publishes what it learns on the bus.
//
// The run, the neighbour and the exchange are the OSPF collector core's
// (internal/collector/ospfcore); this file holds what is OSPFv2's own: IPv4 framing
// and authentication, the Hello it sends, and its Router-LSA.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bus/bus.h"
#include "internal/collector/common/p2p_peer.h"
#include "internal/collector/common/publish.h"
#include "internal/collector/ospfcore/core.h"
#include "internal/collector/wire/capture_frame.h"
#include "internal/collector/wire/packetio.h"
#include "internal/collector/wire/packetio_ip.h"
#include "internal/collector/wire/reassembly.h"
#include "internal/collector/wire/wire.h"
#include "internal/config/collector.h"
#include "internal/logging/logging.h"
#include "internal/base/clock.h"
#include "internal/ospf/v2/auth.h"
#include "internal/ospf/v2/lsdb.h"
#include "internal/ospf/v2/neighbor.h"
#include "internal/ospf/v2/packet.h"
#include "internal/topology/ospfv2_extract.h"

namespace lantix::collector::ospfv2 {

using ospfcore::kHeartbeatTick;
using ospfcore::kLSRBatch;
using ospfcore::kMinLSInterval;
using ospfcore::kNoNeighborWarning;
using ospfcore::kOriginateRetryExtra;
using ospfcore::kOwnLinkMetric;
using ospfcore::kRetransmitTick;
using ospfcore::kTopologyTick;

// The packet I/O of the host: raw socket and live capture on `iface`.
Result<std::unique_ptr<wire::Wire>> OpenPacketIO(const std::string& iface, const IPAddr& local, const logging::Logger& log);

// Received packets dropped, by reason: the core's counts and OSPFv2's framing.
struct DropCounts : ospfcore::DropCounts {
  uint64_t not_for_us = 0;   // not OSPF, not from the peer's side, or not to our address
  uint64_t auth_failed = 0;  // authentication or packet checksum refused
};

// The OSPFv2 side of the collector core.
struct Version {
  using Header = ospf::v2::Header;
  using HelloPacket = ospf::v2::HelloPacket;
  using DBDPacket = ospf::v2::DBDPacket;
  using LSRequestPacket = ospf::v2::LSRequestPacket;
  using LSUpdatePacket = ospf::v2::LSUpdatePacket;
  using LSAckPacket = ospf::v2::LSAckPacket;
  using LSAHeader = ospf::v2::LSAHeader;
  using LSAKey = ospf::v2::LSAKey;
  using LSAEntry = ospf::v2::LSAEntry;
  using LSDB = ospf::v2::LSDB;
  using LSAChangeInfo = ospf::v2::LSAChangeInfo;
  using Neighbor = ospf::v2::Neighbor;
  using NeighborTable = ospf::v2::NeighborTable;
  using RouterLink = ospf::v2::RouterLink;
  using Options = uint8_t;

  static constexpr uint8_t kVersion = ospf::v2::kVersion;
  static constexpr uint8_t kTypeHello = ospf::v2::kTypeHello;
  static constexpr uint8_t kTypeDBD = ospf::v2::kTypeDBD;
  static constexpr uint8_t kTypeLSRequest = ospf::v2::kTypeLSRequest;
  static constexpr uint8_t kTypeLSUpdate = ospf::v2::kTypeLSUpdate;
  static constexpr uint8_t kTypeLSAck = ospf::v2::kTypeLSAck;
  static constexpr uint8_t kRouterLSA = ospf::v2::kRouterLSA;
  static constexpr uint8_t kOptionE = ospf::v2::kOptionE;
  static constexpr size_t kLSAHeaderLength = ospf::v2::kLSAHeaderLength;
  static constexpr uint16_t kMaxAge = ospf::v2::kMaxAge;
  static constexpr uint32_t kInitialSequenceNumber = ospf::v2::kInitialSequenceNumber;
  static constexpr uint32_t kMaxSequenceNumber = ospf::v2::kMaxSequenceNumber;
  static constexpr const char* kTag = "";
  static constexpr const char* kName = "";

  static std::span<const uint8_t> Raw(const LSAEntry& e) { return e.Raw(); }
  static LSAKey KeyOf(const LSAHeader& h) { return h.Key(); }
  static uint32_t Sequence(const DBDPacket& d) { return d.DDSequence; }
  static int Compare(const LSAHeader& a, const LSAHeader& b) { return ospf::v2::CompareLSA(a, b); }
  static bool VerifyChecksum(std::span<const uint8_t> raw) { return ospf::v2::VerifyFletcherChecksum(raw); }
  static uint32_t NeighborAddress(const IPAddr& src) { return IPv4Number(src).value_or(0); }
  // An OSPFv2 Router-LSA's link-state ID is its router's ID.
  static uint32_t OwnRouterLSID(uint32_t router_id) { return router_id; }
  static Result<HelloPacket> ParseHello(std::span<const uint8_t> p) { return ospf::v2::ParseHello(p); }
  static Result<DBDPacket> ParseDBD(std::span<const uint8_t> p) { return ospf::v2::ParseDBD(p); }
  static Result<LSRequestPacket> ParseLSRequest(std::span<const uint8_t> p) { return ospf::v2::ParseLSRequest(p); }
  static Result<LSUpdatePacket> ParseLSUpdate(std::span<const uint8_t> p) { return ospf::v2::ParseLSUpdate(p); }
  static Result<LSAckPacket> ParseLSAck(std::span<const uint8_t> p) { return ospf::v2::ParseLSAck(p); }
  static const std::vector<std::vector<uint8_t>>& LSUpdateLSAs(const LSUpdatePacket& u) { return u.LSAs; }
  static const std::vector<LSAHeader>& LSAckHeaders(const LSAckPacket& a) { return a.LSAHeaders; }
  static topology::Topology Extract(const LSDB& db, const std::string& area) {
    return topology::ExtractTopology(db, area);
  }
  static uint8_t LSTypeCode(const LSAKey& k) { return k.LSType; }
  static uint32_t ChangeOptions(const LSAChangeInfo& info) { return info.Header.Options; }
};

class Collector : public ospfcore::Core<Collector, Version> {
 public:
  // Builds a collector from a loaded, defaulted and validated configuration. A null
  // bus gives the no-op bus. Touches no socket, tunnel or task; cannot fail.
  static std::shared_ptr<Collector> New(const config::CollectorConfig& cfg, bool json, logging::Logger log,
                                        std::shared_ptr<bus::MessageBus> mb = nullptr);
  ~Collector();

  // SetStatusFunc receives "running" when the adjacency reaches Full and "degraded"
  // when the neighbour falls to Down or Init.

  // Runs until `ctx` is cancelled. Fails when the tunnel or the packet I/O cannot be
  // brought up, or when the tasks do not stop within 5 s.
  Status Run(const Context& ctx);

  const IPAddr& LocalIP() const { return local_ip_; }
  uint32_t NetMask() const { return net_mask_; }
  uint8_t Options() const { return options_; }
  DropCounts Drops() const;

 private:
  friend class ospfcore::Core<Collector, Version>;
  using NbrPtr = std::shared_ptr<ospf::v2::Neighbor>;

  Collector(const config::CollectorConfig& cfg, bool json, logging::Logger log,
            std::shared_ptr<bus::MessageBus> mb);

  // Hooks of the core.
  void HandlePacket(const wire::Packet& packet);
  bool AcceptHeader(const ospf::v2::Header&) const { return true; }
  void AfterHello(const NbrPtr&) {}
  void SendHello();
  void SendDBD(const ospf::v2::DBDPacket& dbd, const NbrPtr& nbr);
  void SendLSRequest(const ospf::v2::LSRequestPacket& lsr, const ospf::v2::Neighbor& nbr);
  void SendLSUpdate(const std::vector<std::span<const uint8_t>>& lsas);
  void SendLSAck(const std::vector<ospf::v2::LSAHeader>& headers);
  std::optional<std::vector<ospf::v2::RouterLink>> OwnRouterLinks();
  Result<std::vector<uint8_t>> MarshalOwnRouterLSA(uint32_t seq, const std::vector<ospf::v2::RouterLink>& links);
  void LogLSDBStatus();

  // Encodes, signs and sends; returns the signed bytes on success.
  template <typename P>
  std::optional<std::vector<uint8_t>> SendPacket(const P& packet, const char* name);

  std::shared_ptr<ospf::v2::Authenticator> auth_;
  wire::Reassembler defrag_;

  IPAddr local_ip_;
  uint32_t net_mask_ = 0;

  struct {
    std::atomic<uint64_t> not_for_us{0}, auth_failed{0};
  } drops_;
};

}  // namespace lantix::collector::ospfv2
