// The IS-IS collector: one passive IS-IS speaker on one point-to-point circuit to one
// router. It forms a single adjacency, learns the database of its level, originates
// one LSP of its own with the overload bit and the maximum metric (so the router
// keeps it as a neighbour without ever routing through it), answers the router's
// requests, and publishes what it learns: snapshots of the level (held back until
// the initial synchronisation is complete), one event per LSP change, adjacency
// changes, a heartbeat, and an empty topology when an adjacency that was up is lost.
//
// PDUs travel as GRE payload (protocol type 0x00FE) in IPv4 on the underlay; the
// collector frames them itself (wire/packetio_isis.h).
//
// Tasks of a run: the IIH sender, the packet receiver (every PDU handler runs there,
// one PDU at a time), the CSNP sender, the database aging task and the topology
// task, plus short-lived timer tasks: the neighbour's hold timer, the change batch
// timer and the adjacency-event debounce timer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/bus/bus.h"
#include "internal/collector/isisc/sync.h"
#include "internal/collector/wire/capture_frame.h"
#include "internal/collector/wire/packetio_ip.h"
#include "internal/collector/wire/reassembly.h"
#include "internal/config/collector.h"
#include "internal/isis/auth.h"
#include "internal/isis/ids.h"
#include "internal/isis/lsdb.h"
#include "internal/isis/neighbor.h"
#include "internal/isis/originate.h"
#include "internal/isis/pdu.h"
#include "internal/base/clock.h"
#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"

namespace lantix::topology {
struct Topology;
}

namespace lantix::collector::isisc {

inline constexpr std::chrono::seconds kCSNPInterval{10};
inline constexpr std::chrono::seconds kTopologyTick{120};
inline constexpr std::chrono::seconds kHeartbeatTick{30};
inline constexpr std::chrono::seconds kRefreshTick{900};
inline constexpr std::chrono::seconds kAgingTick{1};
inline constexpr std::chrono::seconds kDefragSweep{30};
inline constexpr std::chrono::milliseconds kBatchDelay{500};
inline constexpr std::chrono::seconds kMinExtractSpacing{1};
inline constexpr std::chrono::seconds kAdjPubSpacing{2};
inline constexpr std::chrono::seconds kAuthWarnSpacing{10};
inline constexpr std::chrono::seconds kUnchangedRepublish{110};
inline constexpr size_t kPSNPRequestCap = 256;

// The collector's packet I/O: PDUs out behind a GRE header, captured underlay
// packets in. PacketIOISIS is the host's; tests put a scripted router behind another.
class isisPacketIO {
 public:
  virtual ~isisPacketIO() = default;
  // The next captured packet; valid until the next call. Fails on a read time-out
  // and once closed.
  virtual Result<wire::Packet> Next() = 0;
  virtual Status Send(std::span<const uint8_t> pdu) = 0;
  virtual void Close() = 0;
};

using PacketIOOpener = std::function<Result<std::unique_ptr<isisPacketIO>>(
    const std::string& underlay_iface, const lantix::IPAddr& local, const lantix::IPAddr& remote, const logging::Logger&)>;

// The host's packet I/O (NewPacketIOISIS behind isisPacketIO).
Result<std::unique_ptr<isisPacketIO>> OpenPacketIOISIS(const std::string& underlay_iface, const lantix::IPAddr& local,
                                                       const lantix::IPAddr& remote, const logging::Logger& log);

// The router's tunnel address for the collector's `own` address in `prefix_len`:
// /30 gives the other usable host, /31 the other address; nothing otherwise or for
// anything but IPv4.
std::optional<lantix::IPAddr> deriveInnerPeer(const lantix::IPAddr& own, int prefix_len);

// "Down", "Init", "Up", or "Unknown(%d)".
std::string AdjStateText(int state);

class ISISCollector : public std::enable_shared_from_this<ISISCollector> {
 public:
  ~ISISCollector();

  // Called after every extraction that passed the synchronisation gate and after
  // every successful empty-topology publication.
  void SetOnDataPublished(std::function<void()> fn);
  // Receives "running" when a published adjacency change ends in Up, "degraded" for
  // every other published change.
  void SetStatusFunc(std::function<void(const std::string&)> fn);
  void SetDisplay(bool display);
  // The display prints JSON whatever the logging format (the `collector` command's
  // --json flag); without it, JSON only under logging format "json".
  void SetJSON(bool json);

  // Seams for tests: the packet I/O, the clock and timers, the display stream.
  void SetPacketIOOpener(PacketIOOpener opener);
  void SetClock(std::shared_ptr<lantix::Clock> clock);
  void SetDisplayStream(std::ostream* out);

  // Runs until `ctx` is cancelled. Fails when the tunnel, the underlay interface or
  // the packet I/O cannot be brought up, or when the tasks do not stop within 5 s.
  Status Run(const Context& ctx);

  // Read-only views (tests, diagnostics).
  const lantix::isis::SystemID& SysID() const { return sysID_; }
  const lantix::isis::AreaAddress& AreaAddr() const { return areaAddr_; }
  int Level() const { return level_; }
  const std::string& LevelID() const { return levelID_; }
  const std::string& AreaLabel() const { return areaLabel_; }
  int circuitType() const { return level_; }
  bool acceptsLevel(int n) const { return level_ == 3 ? (n == 1 || n == 2) : n == level_; }
  int lspLevel() const { return level_ == 1 ? 1 : 2; }
  const lantix::IPAddr& LocalIP() const { return localIP_; }
  const std::optional<lantix::IPAddr>& PeerIP() const { return peerIP_; }
  bool AdjacencyUp() const { return adjFull_.load(); }
  const std::string& TopologySubject() const { return subject_; }
  const std::string& LSDBSubject() const { return lsdbSubject_; }
  const std::string& AdjacencySubject() const { return adjSubject_; }
  const lantix::isis::LSDB& Database() const { return *lsdb_; }
  bool AuthEnabled() const { return auth_->Enabled(); }
  // IIHs of another system refused while the adjacency was not Down.
  uint64_t StrangerIIHs() const { return strangerIIHs_.load(); }
  uint32_t NextOwnSeq() const { return ownLSP_->SeqNumber(); }

 private:
  friend Result<std::shared_ptr<ISISCollector>> NewISISCollector(const config::CollectorConfig&,
                                                                 std::shared_ptr<bus::MessageBus>,
                                                                 logging::Logger);
  ISISCollector(const config::CollectorConfig& cfg, std::shared_ptr<bus::MessageBus> mb, logging::Logger log);
  void registerMetrics();

  // Tasks (collector.cpp).
  void iihSender(const Context& ctx);
  void packetReceiver(const Context& ctx);
  void csnpSender(const Context& ctx);
  void lsdbAging(const Context& ctx);
  void topologyTask(const Context& ctx);

  // PDUs (pdu.cpp).
  void sendIIH();
  void sendCSNP();
  void sendPSNP(const std::vector<lantix::isis::SNPEntry>& entries);
  void handlePacket(const wire::Packet& packet);
  void handleP2PIIH(std::span<const uint8_t> pdu);
  void handleLSP(std::span<const uint8_t> pdu, int level);
  void handleCSNP(std::span<const uint8_t> pdu);
  void handlePSNP(std::span<const uint8_t> pdu);
  void onAdjStateChange(lantix::isis::AdjState old_state, lantix::isis::AdjState new_state);
  // Marshals with `marshal` into a pool buffer, signs and sends; logs with `name`.
  bool sendBuilt(const char* name, const std::function<Result<size_t>(std::span<uint8_t>)>& marshal,
                 size_t* sent_len = nullptr);

  // Own LSP (pdu.cpp).
  void originateLSP();
  void originatePurgeLSP();

  // Publication (publish.cpp).
  void signalTopologyUpdate();
  void onBatchTimer();
  void extractAndPublishTopology();
  void publishTopologySnapshot(const topology::Topology& topo, uint64_t hash);
  void publishEmptyTopology();
  void publishLSPUpdateEvent(const lantix::isis::LSPID& id, std::string_view action, uint32_t seq);
  void publishAdjChange(lantix::isis::AdjState old_state, lantix::isis::AdjState new_state);
  void flushAdjPub();
  void publishAreaHeartbeat();
  void setLSDBSizeGauge();

  const config::CollectorConfig cfg_;
  logging::Logger log_;
  bool display_ = false;
  bool json_ = false;
  std::ostream* out_;
  std::shared_ptr<isisPacketIO> pio_;
  wire::Reassembler defrag_;
  std::shared_ptr<bus::MessageBus> mb_;
  std::string subject_;
  std::string lsdbSubject_;
  std::string adjSubject_;
  std::unique_ptr<lantix::isis::LSDB> lsdb_;
  std::unique_ptr<lantix::isis::Neighbor> neighbor_;
  std::unique_ptr<lantix::isis::OriginatedLSP> ownLSP_;
  lantix::isis::NET net_;
  lantix::isis::SystemID sysID_;
  lantix::isis::AreaAddress areaAddr_;
  int level_ = 2;
  std::string levelID_;
  std::string areaLabel_;
  std::shared_ptr<lantix::isis::Authenticator> auth_;
  std::atomic<int64_t> lastAuthWarn_{0};
  std::atomic<uint64_t> strangerIIHs_{0};
  std::atomic<int64_t> lastStrangerWarn_{0};
  lantix::IPAddr localIP_;
  int localPrefixLen_ = 0;
  std::optional<lantix::IPAddr> peerIP_;
  std::atomic<bool> adjFull_{false};

  // topoCh: one pending signal at most.
  std::mutex topoMu_;
  std::condition_variable_any topoCv_;
  bool topoSignal_ = false;

  isisInitialSync initialSync_;
  // Guarded by initialSync_.mu.
  uint64_t lastTopoHash_ = 0;
  bool haveTopoHash_ = false;
  Time lastTopoPublish_{};
  std::atomic<bool> forceResync_{false};

  std::mutex batchMu_;
  std::optional<lantix::TimerID> batchTimer_;
  int pendingChanges_ = 0;
  std::optional<Time> lastExtract_;  // touched only by the batch timer's callback

  std::shared_ptr<lantix::Clock> clock_;

  std::mutex adjPubMu_;
  std::optional<Time> adjPubLast_;
  std::optional<lantix::TimerID> adjPubTimer_;
  bool adjPubPending_ = false;
  lantix::isis::AdjState adjPubOld_ = lantix::isis::AdjState::kDown;
  lantix::isis::AdjState adjPubNew_ = lantix::isis::AdjState::kDown;
  bool adjPubWasUp_ = false;

  std::shared_ptr<metrics::CounterVec> lspUpdatesTotal_;
  std::shared_ptr<metrics::CounterVec> lspDedupSkipped_;
  std::shared_ptr<metrics::GaugeVec> adjState_;
  std::shared_ptr<metrics::GaugeVec> lsdbSizeGauge_;
  std::shared_ptr<metrics::CounterVec> topoExtractions_;
  std::shared_ptr<metrics::HistogramVec> floodBatchSize_;
  std::shared_ptr<metrics::CounterVec> authFailures_;

  std::function<void()> onDataPublished_;
  std::function<void(const std::string&)> statusFunc_;

  PacketIOOpener opener_;
  std::atomic<bool> stopping_{false};
};

// Builds a collector from a loaded, defaulted and validated configuration. A null bus
// gives the no-op bus. Touches no socket, tunnel or task. Errors: "parse NET %q: %w",
// "parse interface IP %q: %w".
Result<std::shared_ptr<ISISCollector>> NewISISCollector(const config::CollectorConfig& cfg,
                                                        std::shared_ptr<bus::MessageBus> mb, logging::Logger log);

}  // namespace lantix::collector::isisc
