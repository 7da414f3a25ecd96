// The OSPFv3 collector: one passive OSPFv3 speaker (RFC 5340, with the address-family
// instance of RFC 5838 for "ipv4") on one point-to-point tunnel interface. It forms a
// single adjacency with one router over IPv6 link-local addresses, learns the area's
// link-state database, originates one Router-LSA of its own whose only interface
// carries the highest metric, floods nothing onward, and publishes what it learns.
//
// The run, the neighbour and the exchange are the OSPF collector core's
// (internal/collector/ospfcore), shared with OSPFv2. What is OSPFv3's own: no in-protocol
// authentication, an instance ID on every packet, 24-bit options, Hellos, updates and
// acknowledgments to ff02::5, no retransmission of updates, and the neighbour's
// interface ID in the own Router-LSA.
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
#include "internal/collector/wire/wire.h"
#include "internal/config/collector.h"
#include "internal/logging/logging.h"
#include "internal/base/clock.h"
#include "internal/ospf/v3/lsdb.h"
#include "internal/ospf/v3/neighbor.h"
#include "internal/ospf/v3/packet.h"
#include "internal/topology/ospfv3_extract.h"
#include "internal/topology/topology.h"

namespace lantix::collector::ospfv3 {

using ospfcore::kHeartbeatTick;
using ospfcore::kLSRBatch;
using ospfcore::kMinLSInterval;
using ospfcore::kOriginateRetryExtra;
using ospfcore::kOwnLinkMetric;
using ospfcore::kRetransmitTick;
using ospfcore::kTopologyTick;
// The interface ID the collector announces in its Hellos and its Router-LSA.
inline constexpr uint32_t kOwnInterfaceID = 1;

// Finds the interface's link-local address (LinkLocalAddr on the host).
using LinkLocalResolver = std::function<Result<IPAddr>(const std::string& iface)>;

// The IPv6 packet I/O of the host: raw socket and live capture on `iface`.
Result<std::unique_ptr<wire::Wire>> OpenPacketIOV6(const std::string& iface, const IPAddr& local,
                                             const logging::Logger& log);

// Packets and LSAs the collector refused, by reason: the core's counts (own_packet
// also counts its own packets seen by the capture) and OSPFv3's framing.
struct DropCounts : ospfcore::DropCounts {
  uint64_t not_ospf = 0;        // IPv6 packets whose next header is not 89 (extension headers too)
  uint64_t too_short = 0;       // IPv6 payload under 16 bytes
  uint64_t wrong_instance = 0;
};

// The OSPFv3 side of the collector core.
struct Version {
  using Header = ospf::v3::Header;
  using HelloPacket = ospf::v3::HelloPacket;
  using DBDPacket = ospf::v3::DBDPacket;
  using LSRequestPacket = ospf::v3::LSRequestPacket;
  using LSUpdatePacket = ospf::v3::LSUpdatePacket;
  using LSAckPacket = ospf::v3::LSAckPacket;
  using LSAHeader = ospf::v3::LSAHeader;
  using LSAKey = ospf::v3::LSAKey;
  using LSAEntry = ospf::v3::LSAEntry;
  using LSDB = ospf::v3::LSDB;
  using LSAChangeInfo = ospf::v3::LSAChangeInfo;
  using Neighbor = ospf::v3::Neighbor;
  using NeighborTable = ospf::v3::NeighborTable;
  using RouterLink = ospf::v3::RouterLink;
  using Options = uint32_t;

  static constexpr uint8_t kVersion = ospf::v3::kVersion;
  static constexpr uint8_t kTypeHello = ospf::v3::kPacketHello;
  static constexpr uint8_t kTypeDBD = ospf::v3::kPacketDBD;
  static constexpr uint8_t kTypeLSRequest = ospf::v3::kPacketLSRequest;
  static constexpr uint8_t kTypeLSUpdate = ospf::v3::kPacketLSUpdate;
  static constexpr uint8_t kTypeLSAck = ospf::v3::kPacketLSAck;
  static constexpr uint16_t kRouterLSA = ospf::v3::kRouterLSA;
  static constexpr uint32_t kOptionE = ospf::v3::kOptionE;
  static constexpr size_t kLSAHeaderLength = ospf::v3::kLSAHeaderLength;
  static constexpr uint16_t kMaxAge = ospf::v3::kMaxAge;
  static constexpr uint32_t kInitialSequenceNumber = ospf::v3::kInitialSequenceNumber;
  static constexpr uint32_t kMaxSequenceNumber = ospf::v3::kMaxSequenceNumber;
  static constexpr const char* kTag = "v3 ";
  static constexpr const char* kName = "OSPFv3 ";

  static std::span<const uint8_t> Raw(const LSAEntry& e) { return *e.RawBytes; }
  static LSAKey KeyOf(const LSAHeader& h) { return ospf::v3::KeyOf(h); }
  static uint32_t Sequence(const DBDPacket& d) { return d.DDSeqNumber; }
  static int Compare(const LSAHeader& a, const LSAHeader& b) { return ospf::v3::CompareLSA(a, b); }
  static bool VerifyChecksum(std::span<const uint8_t> raw) { return ospf::v3::VerifyFletcherChecksum(raw); }
  static ospf::v3::IPv6Address NeighborAddress(const IPAddr& src);
  // The collector's one Router-LSA has link-state ID 0.
  static uint32_t OwnRouterLSID(uint32_t) { return 0; }
  template <class P>
  static Result<P> Body(Result<ospf::v3::Parsed<P>> parsed) {
    if (!parsed) return Fail(parsed.error());
    return std::move(parsed->body);
  }
  static Result<HelloPacket> ParseHello(std::span<const uint8_t> p) { return Body(ospf::v3::ParseHello(p)); }
  static Result<DBDPacket> ParseDBD(std::span<const uint8_t> p) { return Body(ospf::v3::ParseDBD(p)); }
  static Result<LSRequestPacket> ParseLSRequest(std::span<const uint8_t> p) {
    return Body(ospf::v3::ParseLSRequest(p));
  }
  static Result<LSUpdatePacket> ParseLSUpdate(std::span<const uint8_t> p) { return Body(ospf::v3::ParseLSUpdate(p)); }
  static Result<LSAckPacket> ParseLSAck(std::span<const uint8_t> p) { return Body(ospf::v3::ParseLSAck(p)); }
  static const std::vector<std::span<const uint8_t>>& LSUpdateLSAs(const LSUpdatePacket& u) { return u.LSAs; }
  static const std::vector<LSAHeader>& LSAckHeaders(const LSAckPacket& a) { return a.Headers; }
  static topology::Topology Extract(const LSDB& db, const std::string& area) {
    return topology::ExtractTopologyV3(db, area);
  }
  // The event carries the function code: the low byte of the 16-bit LS type.
  static uint8_t LSTypeCode(const LSAKey& k) { return static_cast<uint8_t>(k.LSType & 0xFF); }
  static uint32_t ChangeOptions(const LSAChangeInfo& info) { return info.Options; }
};

class CollectorV3 : public ospfcore::Core<CollectorV3, Version> {
 public:
  // Builds a collector from a loaded, defaulted and validated configuration. A null
  // bus gives the no-op bus; a null clock the system clock. Touches no socket,
  // tunnel or task; cannot fail.
  static std::shared_ptr<CollectorV3> NewV3(const config::CollectorConfig& cfg, bool json, logging::Logger log,
                                            std::shared_ptr<bus::MessageBus> mb = nullptr,
                                            std::shared_ptr<lantix::Clock> clock = nullptr);
  ~CollectorV3();

  // SetStatusFunc receives "running" when the adjacency reaches Full and "degraded"
  // when the neighbour falls to Down or Init.
  // Replace the host's packet I/O (SetWireOpener) and link-local lookup (tests).
  void SetLinkLocalResolver(LinkLocalResolver resolver);

  // Runs until `ctx` is cancelled. Fails when the tunnel, the link-local address or
  // the packet I/O cannot be brought up, or when the tasks do not stop within 5 s.
  Status Run(const Context& ctx);


  uint8_t InstanceID() const { return instance_id_; }
  uint32_t Options() const { return options_; }
  // The configured address before Run, the link-local address once Run resolved it.
  IPAddr LocalIP() const;
  uint32_t LastAdvertisedNeighborInterfaceID() const { return last_adv_nbr_if_id_.load(); }
  DropCounts Drops() const;

 private:
  friend class ospfcore::Core<CollectorV3, Version>;
  using NbrPtr = std::shared_ptr<ospf::v3::Neighbor>;

  CollectorV3(const config::CollectorConfig& cfg, bool json, logging::Logger log,
              std::shared_ptr<bus::MessageBus> mb, std::shared_ptr<lantix::Clock> clock);

  // Hooks of the core.
  void HandlePacket(const wire::Packet& packet);
  bool AcceptHeader(const ospf::v3::Header& hdr);
  // Re-originates when the neighbour's interface ID changed.
  void AfterHello(const NbrPtr& nbr);
  void SendHello();
  void SendDBD(const ospf::v3::DBDPacket& dbd, const NbrPtr& nbr);
  void SendLSRequest(const ospf::v3::LSRequestPacket& lsr, const ospf::v3::Neighbor& nbr);
  void SendLSUpdate(const std::vector<std::span<const uint8_t>>& lsas);
  void SendLSAck(const std::vector<ospf::v3::LSAHeader>& headers);
  // Also notes the neighbour interface ID it advertises.
  std::optional<std::vector<ospf::v3::RouterLink>> OwnRouterLinks();
  Result<std::vector<uint8_t>> MarshalOwnRouterLSA(uint32_t seq, const std::vector<ospf::v3::RouterLink>& links);
  void LogLSDBStatus();

  // Marshals into a pooled buffer and sends; the bytes sent on success.
  template <typename P>
  std::optional<std::vector<uint8_t>> SendPacket(const P& packet, const IPAddr& dst, const char* name);
  // The neighbour's own address, or ff02::5 when it has none.
  IPAddr NeighborDestination(const ospf::v3::Neighbor& nbr) const;

  LinkLocalResolver resolver_;

  uint8_t instance_id_ = 0;
  mutable std::mutex local_mu_;
  IPAddr local_ip_;
  ospf::v3::IPv6Address local16_{};
  IPAddr all_spf_;
  std::atomic<uint32_t> last_adv_nbr_if_id_{0};

  struct {
    std::atomic<uint64_t> not_ospf{0}, own_source{0}, too_short{0}, wrong_instance{0};
  } drops_;
};

}  // namespace lantix::collector::ospfv3
