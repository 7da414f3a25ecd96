// The OSPFv2 collector: one passive OSPFv2 speaker on one point-to-point interface
// (normally a GRE tunnel to one router). It forms a single adjacency, learns the
// area's link-state database, originates one Router-LSA of its own whose only link
// carries the highest metric (so no router ever sends traffic through it), floods
// nothing onward, and publishes what it learns on the bus.
//
// Tasks of a run: the Hello sender, the packet receiver (every packet handler runs
// there, one packet at a time), the database's aging task, the topology task and the
// retransmission task, plus short-lived timer tasks of the neighbour (dead timer,
// delayed removal) and the deferred origination of the own Router-LSA.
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
#include "internal/collector/wire/capture_frame.h"
#include "internal/collector/wire/packetio.h"
#include "internal/collector/wire/packetio_ip.h"
#include "internal/collector/wire/reassembly.h"
#include "internal/collector/wire/wire.h"
#include "internal/config/collector.h"
#include "internal/logging/logging.h"
#include "internal/ospf/clock.h"
#include "internal/ospf/v2/auth.h"
#include "internal/ospf/v2/lsdb.h"
#include "internal/ospf/v2/neighbor.h"
#include "internal/ospf/v2/packet.h"

namespace lantix::collector::ospfv2 {

inline constexpr std::chrono::seconds kRetransmitTick{5};
inline constexpr std::chrono::seconds kTopologyTick{120};
inline constexpr std::chrono::seconds kHeartbeatTick{30};
inline constexpr std::chrono::seconds kNoNeighborWarning{300};
inline constexpr std::chrono::seconds kMinLSInterval{5};
inline constexpr std::chrono::milliseconds kOriginateRetryExtra{100};
inline constexpr size_t kLSRBatch = 40;
inline constexpr uint16_t kOwnLinkMetric = 0xFFFF;

// The packet I/O of the host: raw socket and live capture on `iface`.
Result<std::unique_ptr<wire::Wire>> OpenPacketIO(const std::string& iface, const wire::IPAddr& local, const logging::Logger& log);

// Received packets dropped, by reason.
struct DropCounts {
  uint64_t not_for_us = 0;      // not OSPF, not from the peer's side, or not to our address
  uint64_t auth_failed = 0;     // authentication or packet checksum refused
  uint64_t bad_header = 0;      // OSPF header does not decode
  uint64_t own_packet = 0;      // the collector's own router ID
  uint64_t wrong_version = 0;
  uint64_t wrong_area = 0;
  uint64_t unknown_type = 0;
  uint64_t malformed = 0;         // a Hello, DBD, LSR, LSU or LSAck that does not parse
  uint64_t hello_mismatch = 0;    // Hello or dead interval or E bit differs
  uint64_t unknown_neighbor = 0;  // a DBD from a router without a neighbour entry
  uint64_t bad_lsa_checksum = 0;
  uint64_t bad_lsa_header = 0;
  uint64_t stranger = 0;  // from another source than the peer, or another router than its neighbour
};

class Collector : public std::enable_shared_from_this<Collector> {
 public:
  // Builds a collector from a loaded, defaulted and validated configuration. A null
  // bus gives the no-op bus. Touches no socket, tunnel or task; cannot fail.
  static std::shared_ptr<Collector> New(const config::CollectorConfig& cfg, bool json, logging::Logger log,
                                        std::shared_ptr<bus::MessageBus> mb = nullptr);
  ~Collector();

  // Called after every topology extraction and after an empty topology went out.
  void SetOnDataPublished(std::function<void()> fn);
  // Receives "running" when the adjacency reaches Full and "degraded" when the
  // neighbour falls to Down or Init.
  void SetStatusFunc(std::function<void(const std::string&)> fn);
  void SetDisplay(bool display);
  // Where the display goes; standard output unless set.
  void SetDisplayStream(std::ostream* out);
  // Replaces the host's packet I/O (tests).
  void SetWireOpener(wire::WireOpener opener);

  // Runs until `ctx` is cancelled. Fails when the tunnel or the packet I/O cannot be
  // brought up, or when the tasks do not stop within 5 s.
  Status Run(const Context& ctx);

  uint32_t RouterID() const { return router_id_; }
  uint32_t AreaID() const { return area_id_; }
  const wire::IPAddr& LocalIP() const { return local_ip_; }
  const wire::IPAddr& PeerIP() const { return peer_ip_; }
  uint32_t NetMask() const { return net_mask_; }
  uint8_t Options() const { return options_; }
  bool AdjacencyFull() const { return adjacency_full_.load(); }
  const std::string& TopologySubject() const { return publisher_->Subjects().topology; }
  const ospf::v2::LSDB& Database() const { return *lsdb_; }
  DropCounts Drops() const;

 private:
  Collector(const config::CollectorConfig& cfg, bool json, logging::Logger log,
            std::shared_ptr<bus::MessageBus> mb);

  // Tasks.
  void HelloSender(const Context& ctx);
  void PacketReceiver(const Context& ctx);
  void TopologyTask(const Context& ctx);
  void RetransmitTask(const Context& ctx);

  // Packet handling.
  void HandlePacket(const wire::Packet& packet);
  void HandleHello(std::span<const uint8_t> pkt, const ospf::v2::Header& hdr, const wire::IPAddr& src);
  void HandleDBD(std::span<const uint8_t> pkt, const ospf::v2::Header& hdr);
  void HandleLSRequest(std::span<const uint8_t> pkt, const ospf::v2::Header& hdr);
  void HandleLSUpdate(std::span<const uint8_t> pkt, const ospf::v2::Header& hdr);
  void HandleLSAck(std::span<const uint8_t> pkt, const ospf::v2::Header& hdr);
  void OnStateChange(const std::shared_ptr<ospf::v2::Neighbor>& nbr, ospf::v2::NeighborState old_state,
                     ospf::v2::NeighborState new_state);
  void SetupNeighborCallbacks(const std::shared_ptr<ospf::v2::Neighbor>& nbr);

  // Sending.
  void SendHello();
  void SendDBD(const ospf::v2::DBDPacket& dbd, const std::shared_ptr<ospf::v2::Neighbor>& nbr);
  void SendLSRequests(const std::shared_ptr<ospf::v2::Neighbor>& nbr);
  void SendLSUpdate(const std::vector<std::vector<uint8_t>>& lsas);
  void SendLSAck(const std::vector<ospf::v2::LSAHeader>& headers);
  // Encodes, signs and sends; returns the signed bytes on success.
  template <typename P>
  std::optional<std::vector<uint8_t>> SendPacket(const P& packet, const char* name);
  void RetransmitLSRequests();
  void RetransmitDBDs();

  // The own Router-LSA.
  void OriginateRouterLSA();
  void ScheduleOriginateRetry(std::chrono::nanoseconds delay);
  void HandleLSARefresh(const ospf::v2::LSAKey& key);
  bool HandleSelfOriginatedLSA(const ospf::v2::LSAHeader& hdr, const std::shared_ptr<ospf::v2::Neighbor>& nbr);
  // Floods (and installs) a MaxAge copy of `raw` at the highest sequence number.
  void FlushSelfOriginatedLSA(const ospf::v2::LSAHeader& header, std::span<const uint8_t> raw);

  void SignalTopologyUpdate();
  void DisplayTopology();

  const config::CollectorConfig cfg_;
  logging::Logger log_;
  std::shared_ptr<bus::MessageBus> mb_;
  std::shared_ptr<common::Publisher> publisher_;
  std::shared_ptr<ospf::Clock> clock_;
  std::shared_ptr<ospf::v2::Authenticator> auth_;
  std::shared_ptr<ospf::v2::NeighborTable> neighbors_;
  std::unique_ptr<ospf::v2::LSDB> lsdb_;
  wire::WireOpener opener_;
  std::shared_ptr<wire::Wire> wire_;
  wire::WarnThrottle pkt_warn_;
  wire::Reassembler defrag_;
  std::unique_ptr<common::PointToPointPeer> peer_;

  uint32_t router_id_ = 0;
  uint32_t area_id_ = 0;
  std::string dotted_area_;
  wire::IPAddr local_ip_;
  wire::IPAddr peer_ip_;
  uint32_t net_mask_ = 0;
  uint8_t options_ = 0;
  std::atomic<bool> adjacency_full_{false};

  // Topology task wake-up: one pending signal at most.
  std::mutex topo_mu_;
  std::condition_variable_any topo_cv_;
  bool topo_signal_ = false;

  std::mutex stale_mu_;
  uint32_t stale_seq_ = 0;
  // Serialises originations, which several tasks may start at once.
  std::mutex originate_mu_;
  std::optional<Time> last_originated_;
  std::mutex originate_retry_mu_;
  std::optional<ospf::TimerID> originate_retry_;

  std::mutex run_mu_;
  std::optional<Context> run_ctx_;

  struct {
    std::atomic<uint64_t> not_for_us{0}, auth_failed{0}, bad_header{0}, own_packet{0}, wrong_version{0},
        wrong_area{0}, unknown_type{0}, malformed{0}, hello_mismatch{0}, unknown_neighbor{0}, bad_lsa_checksum{0},
        bad_lsa_header{0};
  } drops_;

  std::function<void(const std::string&)> status_func_;
  bool json_ = false;
  bool display_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace lantix::collector::ospfv2
