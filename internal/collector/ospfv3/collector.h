// The OSPFv3 collector: one passive OSPFv3 speaker (RFC 5340, with the address-family
// instance of RFC 5838 for "ipv4") on one point-to-point tunnel interface. It forms a
// single adjacency with one router over IPv6 link-local addresses, learns the area's
// link-state database, originates one Router-LSA of its own whose only interface
// carries the highest metric, floods nothing onward, and publishes what it learns.
//
// The structure follows the OSPFv2 collector: tasks for Hellos, packet reception
// (every handler runs there, one packet at a time), topology and request/DBD
// retransmission, plus the database's aging task and the short timer tasks of the
// neighbour and of a deferred origination. Differences: no in-protocol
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
#include "internal/collector/wire/capture_frame.h"
#include "internal/collector/wire/packetio.h"
#include "internal/collector/wire/packetio_ip.h"
#include "internal/collector/wire/wire.h"
#include "internal/config/collector.h"
#include "internal/logging/logging.h"
#include "internal/ospf/clock.h"
#include "internal/ospf/v3/lsdb.h"
#include "internal/ospf/v3/neighbor.h"
#include "internal/ospf/v3/packet.h"
#include "internal/topology/topology.h"

namespace lantix::collector::ospfv3 {

inline constexpr std::chrono::seconds kRetransmitTick{5};
inline constexpr std::chrono::seconds kTopologyTick{120};
inline constexpr std::chrono::seconds kHeartbeatTick{30};
inline constexpr std::chrono::seconds kMinLSInterval{5};
inline constexpr std::chrono::milliseconds kOriginateRetryExtra{100};
inline constexpr size_t kLSRBatch = 40;
inline constexpr uint16_t kOwnLinkMetric = 0xFFFF;
// The interface ID the collector announces in its Hellos and its Router-LSA.
inline constexpr uint32_t kOwnInterfaceID = 1;

// Finds the interface's link-local address (LinkLocalAddr on the host).
using LinkLocalResolver = std::function<Result<wire::IPAddr>(const std::string& iface)>;

// The IPv6 packet I/O of the host: raw socket and live capture on `iface`.
Result<std::unique_ptr<wire::Wire>> OpenPacketIOV6(const std::string& iface, const wire::IPAddr& local,
                                             const logging::Logger& log);

// Packets and LSAs the collector refused, by reason.
struct DropCounts {
  uint64_t not_ospf = 0;        // IPv6 packets whose next header is not 89 (extension headers too)
  uint64_t own_packet = 0;      // the collector's own packets, seen by the capture
  uint64_t too_short = 0;       // IPv6 payload under 16 bytes
  uint64_t bad_header = 0;      // OSPFv3 header does not decode
  uint64_t wrong_version = 0;
  uint64_t wrong_area = 0;
  uint64_t wrong_instance = 0;
  uint64_t unknown_type = 0;
  uint64_t malformed = 0;       // a Hello, DBD, LSR, LSU or LSAck that does not parse
  uint64_t hello_mismatch = 0;  // Hello or dead interval or E bit differs
  uint64_t unknown_neighbor = 0;  // a DBD from a router without a neighbour entry
  uint64_t bad_lsa_checksum = 0;
  uint64_t bad_lsa_header = 0;
  uint64_t stranger = 0;  // from another source than the peer, or another router than its neighbour
};

class CollectorV3 : public std::enable_shared_from_this<CollectorV3> {
 public:
  // Builds a collector from a loaded, defaulted and validated configuration. A null
  // bus gives the no-op bus; a null clock the system clock. Touches no socket,
  // tunnel or task; cannot fail.
  static std::shared_ptr<CollectorV3> NewV3(const config::CollectorConfig& cfg, bool json, logging::Logger log,
                                            std::shared_ptr<bus::MessageBus> mb = nullptr,
                                            std::shared_ptr<ospf::Clock> clock = nullptr);
  ~CollectorV3();

  // Called after every topology extraction and after an empty topology went out.
  void SetOnDataPublished(std::function<void()> fn);
  // Receives "running" when the adjacency reaches Full and "degraded" when the
  // neighbour falls to Down or Init.
  void SetStatusFunc(std::function<void(const std::string&)> fn);
  void SetDisplay(bool display);
  // Where the display goes; standard output unless set (tests).
  void SetDisplayStream(std::ostream* out);
  // Replace the host's packet I/O and link-local lookup (tests).
  void SetWireOpener(wire::WireOpener opener);
  void SetLinkLocalResolver(LinkLocalResolver resolver);

  // Runs until `ctx` is cancelled. Fails when the tunnel, the link-local address or
  // the packet I/O cannot be brought up, or when the tasks do not stop within 5 s.
  Status Run(const Context& ctx);

  // One run of the topology task: extract, display, publish unless unchanged.
  void DisplayTopology();

  uint32_t RouterID() const { return router_id_; }
  uint32_t AreaID() const { return area_id_; }
  uint8_t InstanceID() const { return instance_id_; }
  uint32_t Options() const { return options_; }
  // The configured address before Run, the link-local address once Run resolved it.
  wire::IPAddr LocalIP() const;
  const wire::IPAddr& PeerIP() const { return peer_ip_; }
  bool AdjacencyFull() const { return adjacency_full_.load(); }
  const std::string& TopologySubject() const { return subjects_.topology; }
  const std::string& LSDBSubject() const { return subjects_.lsdb; }
  const std::string& AdjacencySubject() const { return subjects_.adjacency; }
  const ospf::v3::LSDB& Database() const { return *lsdb_; }
  uint32_t LastAdvertisedNeighborInterfaceID() const { return last_adv_nbr_if_id_.load(); }
  DropCounts Drops() const;

 private:
  CollectorV3(const config::CollectorConfig& cfg, bool json, logging::Logger log,
              std::shared_ptr<bus::MessageBus> mb, std::shared_ptr<ospf::Clock> clock);

  // Tasks.
  void HelloSender(const Context& ctx);
  void PacketReceiver(const Context& ctx);
  void TopologyTask(const Context& ctx);
  void RetransmitTask(const Context& ctx);

  // Packet handling.
  void HandlePacket(const wire::Packet& packet);
  void HandleHello(std::span<const uint8_t> pkt, const ospf::v3::Header& hdr, const wire::IPAddr& src);
  void HandleDBD(std::span<const uint8_t> pkt, const ospf::v3::Header& hdr);
  void HandleLSRequest(std::span<const uint8_t> pkt, const ospf::v3::Header& hdr);
  void HandleLSUpdate(std::span<const uint8_t> pkt, const ospf::v3::Header& hdr);
  void HandleLSAck(std::span<const uint8_t> pkt, const ospf::v3::Header& hdr);
  void SetupNeighborCallbacks(const std::shared_ptr<ospf::v3::Neighbor>& nbr);
  void OnStateChange(const std::shared_ptr<ospf::v3::Neighbor>& nbr, ospf::v3::NeighborState old_state,
                     ospf::v3::NeighborState new_state);
  void HandleSelfOriginatedLSA(const ospf::v3::LSAHeader& hdr, std::span<const uint8_t> raw,
                               const std::shared_ptr<ospf::v3::Neighbor>& nbr);

  // Sending. Each marshals into a pooled buffer and sends; the bytes sent on success.
  template <typename P>
  std::optional<std::vector<uint8_t>> SendPacket(const P& packet, const wire::IPAddr& dst, const char* name);
  std::optional<std::vector<uint8_t>> MarshalHello();
  void SendHello();
  void SendDBD(const ospf::v3::DBDPacket& dbd, const std::shared_ptr<ospf::v3::Neighbor>& nbr);
  void SendLSRequests(const std::shared_ptr<ospf::v3::Neighbor>& nbr);
  void SendLSUpdate(const std::vector<std::span<const uint8_t>>& lsas);
  void SendLSAck(const std::vector<ospf::v3::LSAHeader>& headers);
  void RetransmitLSRequests();
  void RetransmitDBDs();
  // The neighbour's own address, or ff02::5 when it has none.
  wire::IPAddr NeighborDestination(const ospf::v3::Neighbor& nbr) const;

  // The own Router-LSA.
  void OriginateRouterLSA();
  void ScheduleOriginateRetry(std::chrono::nanoseconds delay);
  void HandleLSARefresh(const ospf::v3::LSAKey& key);
  void FlushSelfOriginatedLSA(const ospf::v3::LSAHeader& header, std::span<const uint8_t> raw);

  // Publication.
  void SignalTopologyUpdate();
  bool PublishTopologySnapshot(const topology::Topology& topo, uint64_t hash);
  void PublishEmptyTopology();
  void PublishAreaHeartbeat();
  void PublishLSAUpdate(const ospf::v3::LSAChangeInfo& info);
  void PublishAdjacencyState(uint32_t neighbor, ospf::v3::NeighborState old_state,
                             ospf::v3::NeighborState new_state);
  void PrintTopology(const topology::Topology& topo);

  const config::CollectorConfig cfg_;
  logging::Logger log_;
  bool json_ = false;
  std::atomic<bool> display_{false};
  std::ostream* out_ = nullptr;
  std::mutex out_mu_;
  std::shared_ptr<bus::MessageBus> mb_;
  common::PublishIdentity identity_;
  common::PublishSubjects subjects_;
  std::shared_ptr<ospf::Clock> clock_;
  std::shared_ptr<ospf::v3::NeighborTable> neighbors_;
  std::unique_ptr<ospf::v3::LSDB> lsdb_;
  wire::WireOpener opener_;
  LinkLocalResolver resolver_;
  std::shared_ptr<wire::Wire> wire_;
  wire::WarnThrottle pkt_warn_;
  std::unique_ptr<common::PointToPointPeer> peer_;

  uint32_t router_id_ = 0;
  uint32_t area_id_ = 0;
  std::string dotted_area_;
  uint8_t instance_id_ = 0;
  mutable std::mutex local_mu_;
  wire::IPAddr local_ip_;
  ospf::v3::IPv6Address local16_{};
  wire::IPAddr peer_ip_;
  wire::IPAddr all_spf_;
  uint32_t options_ = 0;
  std::atomic<bool> adjacency_full_{false};
  std::atomic<uint32_t> last_adv_nbr_if_id_{0};

  // Topology task wake-up: one pending signal at most.
  std::mutex topo_mu_;
  std::condition_variable_any topo_cv_;
  bool topo_signal_ = false;

  std::mutex stale_mu_;
  uint32_t stale_seq_ = 0;
  // The router's copy of the own Router-LSA that set stale_seq_, when it was that
  // LSA: at the highest sequence number it is the instance to flush.
  std::optional<std::vector<uint8_t>> stale_raw_;
  // Serialises originations, which several tasks may start at once.
  std::mutex originate_mu_;
  std::optional<Time> last_originated_;
  std::mutex originate_retry_mu_;
  std::optional<ospf::TimerID> originate_retry_;

  std::mutex run_mu_;
  std::optional<Context> run_ctx_;

  std::function<void()> on_data_published_;
  std::function<void(const std::string&)> status_func_;

  // Touched only by the topology task.
  uint64_t last_topo_hash_ = 0;
  bool have_topo_hash_ = false;
  Time last_topo_publish_{};
  std::atomic<bool> force_resync_{false};

  std::atomic<bool> stopping_{false};

  struct Counters {
    std::atomic<uint64_t> not_ospf{0}, own_packet{0}, too_short{0}, bad_header{0}, wrong_version{0}, wrong_area{0}, wrong_instance{0},
        unknown_type{0}, malformed{0}, hello_mismatch{0}, unknown_neighbor{0}, bad_lsa_checksum{0},
        bad_lsa_header{0};
  } drops_;
};

}  // namespace lantix::collector::ospfv3
