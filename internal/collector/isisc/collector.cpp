/*
 * Turns a validated configuration into an IS-IS collector and runs it until its context is
 * cancelled. The factory derives level, area, bus subjects, authentication and the own LSP; Run
 * then brings up the tunnel, opens packet I/O, creates the neighbour and starts five tasks.
 * Received packets pass to the PDU handlers, database changes come back through callbacks, and the
 * topology task publishes on a signal or a tick. The tasks share the adjacency flag and a one-slot
 * topology signal. Shutdown order matters: the purge of the own LSP goes out while packet I/O is
 * still open, and only then are the tasks cancelled and awaited.
 */
#include "internal/collector/isisc/collector.h"

#include <fmt/format.h>

#include <exception>
#include <iostream>
#include <thread>

#include "internal/bus/noop.h"
#include "internal/bus/subjects.h"
#include "internal/collector/common/run.h"
#include "internal/collector/wire/packetio_isis.h"

namespace lantix::collector::isisc {

namespace lisis = lantix::isis;
using logging::Err;
using logging::Int;
using logging::String;

namespace {

class HostPacketIO final : public isisPacketIO {
 public:
  // The initialisers run in the order the members are declared, so pio_ is already filled when
  // source_ is built from it.
  explicit HostPacketIO(std::unique_ptr<wire::PacketIOISIS> pio) : pio_(std::move(pio)), source_(pio_->PacketSource()) {}
  Result<wire::Packet> Next() override { return source_.Next(); }
  Status Send(std::span<const uint8_t> pdu) override { return pio_->Send(pdu); }
  void Close() override { pio_->Close(); }

 private:
  // Must stay declared before source_: it is initialised first and destroyed last, so the capture
  // source goes away before the object it came from.
  std::unique_ptr<wire::PacketIOISIS> pio_;
  wire::CaptureSource source_;
};

}  // namespace

Result<std::unique_ptr<isisPacketIO>> OpenPacketIOISIS(const std::string& underlay_iface, const lantix::IPAddr& local,
                                                       const lantix::IPAddr& remote, const logging::Logger& log) {
  auto pio = wire::NewPacketIOISIS(underlay_iface, local, remote, log);
  if (!pio) return Fail(pio.error());
  return std::unique_ptr<isisPacketIO>(std::make_unique<HostPacketIO>(std::move(*pio)));
}

std::optional<lantix::IPAddr> deriveInnerPeer(const lantix::IPAddr& own, int prefix_len) {
  auto v4 = lantix::IPv4Bytes(own);
  if (!v4) return std::nullopt;
  if (prefix_len == 30) {
    std::array<uint8_t, 4> net = *v4;
    net[3] &= 0xFC;
    std::array<uint8_t, 4> peer = *v4;
    peer[3] = (*v4)[3] == static_cast<uint8_t>(net[3] + 1) ? static_cast<uint8_t>(net[3] + 2)
                                                           : static_cast<uint8_t>(net[3] + 1);
    return lantix::IPv4Addr(peer);
  }
  if (prefix_len == 31) {
    std::array<uint8_t, 4> peer = *v4;
    // The two addresses of a /31 differ only in the lowest bit, so flipping it maps 4 to 5 and 5
    // back to 4.
    peer[3] ^= 1;
    return lantix::IPv4Addr(peer);
  }
  return std::nullopt;
}

std::string AdjStateText(int state) {
  switch (state) {
    case 0: return "Down";
    case 1: return "Init";
    case 2: return "Up";
    default: return fmt::format("Unknown({})", state);
  }
}

Result<std::shared_ptr<ISISCollector>> NewISISCollector(const config::CollectorConfig& cfg,
                                                        std::shared_ptr<bus::MessageBus> mb, logging::Logger log) {
  auto net = lisis::ParseNET(cfg.ISIS.NET);
  if (!net) return FailWrap(net.error(), fmt::format("parse NET \"{}\"", cfg.ISIS.NET));
  auto prefix = lantix::ParseIPPrefix(cfg.ISIS.Interface.IP);
  if (!prefix) {
    return Fail(Code::kInvalid, fmt::format("parse interface IP \"{}\": invalid CIDR address", cfg.ISIS.Interface.IP));
  }
  // The constructor is private, which rules out make_shared, so this friend calls new itself. The
  // object must be owned by a shared_ptr because Run uses shared_from_this and weak_from_this.
  std::shared_ptr<ISISCollector> c(new ISISCollector(cfg, std::move(mb), std::move(log)));
  c->net_ = *net;
  c->sysID_ = net->SysID();
  c->areaAddr_ = net->Area();
  const std::string& lv = cfg.ISIS.Level;
  // The value works as a bit set: 1 is level 1, 2 is level 2 and 3 is both. Any text other than
  // the two tested here gives level 2.
  c->level_ = lv == "level-1" ? 1 : lv == "level-1-2" ? 3 : 2;
  c->levelID_ = c->level_ == 1 ? "L1" : c->level_ == 2 ? "L2" : "L1L2";
  // Only a pure level-1 collector carries its area address in the label, for example
  // "level-1:49.0001"; level 3 shares the label "level-2". The subjects below are built from this
  // label, so it has to be set first.
  c->areaLabel_ = c->level_ == 1 ? "level-1:" + c->areaAddr_.String() : "level-2";
  c->localIP_ = lantix::Unmap(prefix->Address);
  c->localPrefixLen_ = prefix->Bits;

  const auto& co = cfg.Collector;
  const auto& pi = co.ProtocolInstance;
  c->subject_ = bus::TopologySubject(co.Network, co.AutonomousSystem, co.RoutingDomain, pi.Protocol,
                                     pi.ProcessID.value, pi.AddressFamily, c->areaLabel_);
  c->lsdbSubject_ = bus::LSDBSubject(co.Network, co.AutonomousSystem, co.RoutingDomain, pi.Protocol,
                                     pi.ProcessID.value, pi.AddressFamily, c->areaLabel_);
  c->adjSubject_ = bus::AdjacencySubject(co.Network, co.AutonomousSystem, co.RoutingDomain, pi.Protocol,
                                         pi.ProcessID.value, pi.AddressFamily, c->areaLabel_);
  c->lsdb_ = lisis::NewLSDB(c->log_, lisis::LSDBOptions{.capacity = lisis::kDefaultLSDBCapacity, .now = nullptr});

  const auto& a = cfg.ISIS.Authentication;
  // Signing needs one of the two known types and a non-empty key; any other combination gets the
  // default Authenticator. The same object is then shared with the own LSP.
  if ((a.Type == lisis::kAuthModeMD5 || a.Type == lisis::kAuthModeHMACSHA256) && !a.Key.empty()) {
    std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(a.Key.data()), a.Key.size());
    c->auth_ = std::make_shared<lisis::Authenticator>(a.Type, key, static_cast<uint16_t>(a.KeyID));
  } else {
    c->auth_ = std::make_shared<lisis::Authenticator>();
  }
  c->ownLSP_ = std::make_unique<lisis::OriginatedLSP>(c->lspLevel(), c->sysID_, c->areaAddr_, 1);
  // Only an IPv4 interface address is put into the own LSP; with any other family that field is
  // left unset.
  if (auto v4 = lantix::IPv4Bytes(c->localIP_)) c->ownLSP_->SetInterfaceIP(lantix::IPv4Addr(*v4));
  c->ownLSP_->SetAuthenticator(c->auth_);
  c->registerMetrics();
  return c;
}

ISISCollector::ISISCollector(const config::CollectorConfig& cfg, std::shared_ptr<bus::MessageBus> mb,
                             logging::Logger log)
    : cfg_(cfg),
      log_(log.Component("isis-collector")),
      out_(&std::cout),
      mb_(mb ? std::move(mb) : std::make_shared<bus::Noop>()),
      clock_(lantix::NewSystemClock()),
      opener_(OpenPacketIOISIS) {}

// Covers a collector whose Run did not get as far as its own shutdown steps. The timer IDs are
// taken out under their mutexes, but the timers are stopped after the locks are released, so a
// timer callback that needs the same mutex cannot block against this thread.
ISISCollector::~ISISCollector() {
  if (neighbor_) neighbor_->Stop();
  std::optional<lantix::TimerID> batch, adj;
  {
    std::lock_guard lock(batchMu_);
    batch = std::exchange(batchTimer_, std::nullopt);
  }
  {
    std::lock_guard lock(adjPubMu_);
    adj = std::exchange(adjPubTimer_, std::nullopt);
  }
  if (batch) clock_->StopTimer(*batch);
  if (adj) clock_->StopTimer(*adj);
}

// Every metric carries the collector ID as a constant label, which keeps several collectors in one
// process-wide registry apart. A metric that cannot be created stays a null pointer, so code that
// updates one has to test it first.
void ISISCollector::registerMetrics() {
  const std::map<std::string, std::string> labels{{"collector_id", cfg_.Collector.ID}};
  auto& reg = metrics::DefaultRegistry();
  auto counter = [&](const char* name, const char* help, std::vector<std::string> vars) {
    auto v = metrics::NewCounterVec({name, help, labels}, std::move(vars));
    if (!v) return std::shared_ptr<metrics::CounterVec>();
    (void)reg.Register(*v);
    return *v;
  };
  auto gauge = [&](const char* name, const char* help, std::vector<std::string> vars) {
    auto v = metrics::NewGaugeVec({name, help, labels}, std::move(vars));
    if (!v) return std::shared_ptr<metrics::GaugeVec>();
    (void)reg.Register(*v);
    return *v;
  };
  lspUpdatesTotal_ = counter("lantix_isis_lsp_updates_total", "Total IS-IS LSP updates received", {"level"});
  lspDedupSkipped_ = counter("lantix_isis_lsp_dedup_skipped_total",
                             "IS-IS LSP updates skipped due to seq_number dedup", {"level"});
  adjState_ = gauge("lantix_isis_adjacency_state", "IS-IS adjacency state (0=Down, 1=Init, 2=Up)",
                    {"peer_system_id", "level"});
  lsdbSizeGauge_ = gauge("lantix_isis_lsdb_size", "Number of LSPs in IS-IS LSDB", {"level"});
  topoExtractions_ = counter("lantix_isis_topology_extractions_total", "Total IS-IS topology extractions", {"level"});
  // The bounds are upper limits: a batch of 10 changes counts in the bucket up to 10, and one of
  // 11 in the bucket up to 20.
  if (auto v = metrics::NewHistogramVec({"lantix_isis_flood_batch_size",
                                         "Number of LSP changes batched per topology extraction", labels},
                                        {"level"}, {1, 2, 5, 10, 20, 50, 100})) {
    floodBatchSize_ = *v;
    (void)reg.Register(*v);
  }
  authFailures_ = counter("lantix_isis_auth_failures_total",
                          "Total IS-IS PDUs dropped because they failed authentication", {"level"});
}

// These setters store their values without a lock, so they belong before Run, whose tasks read the
// same members.
void ISISCollector::SetOnDataPublished(std::function<void()> fn) { onDataPublished_ = std::move(fn); }
void ISISCollector::SetStatusFunc(std::function<void(const std::string&)> fn) { statusFunc_ = std::move(fn); }
void ISISCollector::SetDisplay(bool display) { display_ = display; }
void ISISCollector::SetJSON(bool json) { json_ = json; }
void ISISCollector::SetPacketIOOpener(PacketIOOpener opener) { opener_ = std::move(opener); }
void ISISCollector::SetDisplayStream(std::ostream* out) { out_ = out ? out : &std::cout; }
// A null clock is ignored and the present one kept. Run hands the clock to the neighbour, and
// timers are stopped through clock_, so replacing it later would split timers between two clocks.
void ISISCollector::SetClock(std::shared_ptr<lantix::Clock> clock) {
  if (clock) clock_ = std::move(clock);
}


// ---- run ----

Status ISISCollector::Run(const Context& ctx) {
  // A setting that is no address reads as none; the checks below then refuse it.
  const lantix::IPAddr greLocal = wire::ParseAddr(cfg_.GRE.Local).value_or(lantix::IPAddr{});
  const lantix::IPAddr greRemote = wire::ParseAddr(cfg_.GRE.Remote).value_or(lantix::IPAddr{});
  if (cfg_.GRE.Manage) {
    // The tunnel setup below takes peerIP_, so it is settled first. A /30 or /31 yields the peer
    // directly; for other prefixes the configured remote address is used. When the tunnel is not
    // managed here, peerIP_ is not touched.
    auto derived = deriveInnerPeer(localIP_, localPrefixLen_);
    peerIP_ = derived ? derived : wire::ParseAddr(cfg_.GRE.Remote);
  }
  // Held in a local for the whole run. Being declared before the task group, it is destroyed after
  // it.
  auto tunnel = common::RunTunnel::Up(common::TunnelFor(cfg_, cfg_.ISIS.Interface.Name, cfg_.ISIS.Interface.IP, peerIP_), log_);
  if (!tunnel) return Fail(tunnel.error());

  auto underlay = wire::InterfaceForIP(greLocal);
  if (!underlay) return FailWrap(underlay.error(), fmt::format("find underlay interface for {}", wire::AddrText(greLocal)));
  auto pio = opener_(*underlay, greLocal, greRemote, log_);
  if (!pio) return FailWrap(pio.error(), "open IS-IS packet I/O");
  pio_ = std::shared_ptr<isisPacketIO>(std::move(*pio));
  // Starts each run with an empty reassembler, so fragments from an earlier run cannot join new
  // ones.
  defrag_ = wire::Reassembler();

  // The neighbour and the database belong to the collector and keep these callbacks. A strong
  // pointer in them would form a cycle and the collector would never be destroyed.
  std::weak_ptr<ISISCollector> weak = weak_from_this();
  neighbor_ = std::make_unique<lisis::Neighbor>(
      sysID_, 1,
      [weak](lisis::AdjState o, lisis::AdjState n) {
        if (auto c = weak.lock()) c->onAdjStateChange(o, n);
      },
      log_, lisis::NeighborOptions{clock_});

  const auto& ifc = cfg_.ISIS.Interface;
  log_.Info("IS-IS collector started, sending IIHs",
            {String("system_id", sysID_.String()), String("area_address", areaAddr_.String()),
             String("net", net_.String()), String("level", cfg_.ISIS.Level), String("interface", ifc.Name),
             String("local_ip", wire::AddrText(localIP_)), String("peer_ip", wire::AddrText(peerIP_)),
             Int("hello_interval", ifc.HelloInterval),
             String("auth", cfg_.ISIS.Authentication.Type.empty() ? "none" : cfg_.ISIS.Authentication.Type)});

  common::RunTasks tasks(ctx, log_);
  // Each task holds a strong reference, so the collector outlives a task that is still running
  // when Run gives up waiting.
  auto self = shared_from_this();
  auto start = [&](const char* what, void (ISISCollector::*fn)(const Context&)) {
    tasks.Go(what, [self, fn](const Context& c) { (self.get()->*fn)(c); });
  };
  start("IIH sender", &ISISCollector::iihSender);
  start("packet receiver", &ISISCollector::packetReceiver);
  start("CSNP sender", &ISISCollector::csnpSender);
  start("LSDB aging task", &ISISCollector::lsdbAging);

  // A database change asks for a topology only while the adjacency is up. The per-LSP callback
  // below has no such condition: it counts and publishes changes made before that as well.
  lsdb_->SetOnChange([weak] {
    auto c = weak.lock();
    if (c && c->adjFull_.load()) c->signalTopologyUpdate();
  });
  lsdb_->SetOnLSPChange([weak](const lisis::LSPID& id, std::string_view action, uint32_t seq) {
    auto c = weak.lock();
    if (!c) return;
    if (c->lspUpdatesTotal_) c->lspUpdatesTotal_->WithLabelValues(c->levelID_).Inc();
    c->publishLSPUpdateEvent(id, action, seq);
  });
  start("topology task", &ISISCollector::topologyTask);

  common::WaitUntilDone(ctx);
  log_.Info("IS-IS collector shutting down");
  stopping_.store(true);
  // Has to come before pio_->Close(), since the purge is sent over the same packet I/O.
  originatePurgeLSP();
  std::optional<lantix::TimerID> batch, adj;
  {
    std::lock_guard lock(batchMu_);
    batch = std::exchange(batchTimer_, std::nullopt);
    // Reset together with the timer under one lock, so no count is left over without a timer to
    // handle it.
    pendingChanges_ = 0;
  }
  if (batch) clock_->StopTimer(*batch);
  {
    // Shutting down publishes no adjacency event: a change still waiting for its
    // debounce slot goes with the collector.
    std::lock_guard lock(adjPubMu_);
    adj = std::exchange(adjPubTimer_, std::nullopt);
    adjPubPending_ = false;
  }
  if (adj) clock_->StopTimer(*adj);
  neighbor_->Stop();
  tasks.Cancel();
  // Makes a pending or later Next() fail, so the receiver gets back to its context check instead
  // of waiting for traffic.
  pio_->Close();
  {
    // Taking the mutex keeps the notification from falling between the topology task's test of its
    // condition and the start of its wait.
    std::lock_guard lock(topoMu_);
    topoCv_.notify_all();
  }
  if (!tasks.Stop(common::kShutdownTimeout)) {
    log_.Warn("IS-IS collector shutdown timed out after 5s, forcing exit");
    return Fail(Code::kDeadlineExceeded, "IS-IS collector shutdown timed out");
  }
  log_.Info("IS-IS collector shutdown complete");
  return {};
}

// ---- tasks ----

void ISISCollector::iihSender(const Context& ctx) {
  // A configured interval of zero or less becomes one second, which keeps the loop from sending
  // without pause.
  const auto interval = std::chrono::seconds(std::max(1, cfg_.ISIS.Interface.HelloInterval));
  sendIIH();
  while (ctx.SleepFor(interval)) sendIIH();
}

void ISISCollector::packetReceiver(const Context& ctx) {
  Time sweep_start = clock_->Now();
  while (!ctx.Done()) {
    auto pkt = pio_->Next();
    if (pkt) {
      // The packet is valid only until the next call of Next(), so it is handled completely before
      // the loop reads again.
      handlePacket(*pkt);
      continue;
    }
    // A failed read means either a time-out or a closed socket. Checking the context first
    // separates shutdown from an idle wire, which is then used to drop old fragments.
    if (ctx.Done()) return;
    const Time now = clock_->Now();
    if (now - sweep_start > kDefragSweep) {
      defrag_.DiscardOlderThan(now - kDefragSweep);
      sweep_start = now;
    }
  }
}

void ISISCollector::csnpSender(const Context& ctx) {
  while (ctx.SleepFor(kCSNPInterval)) {
    if (adjFull_.load()) sendCSNP();
  }
}

void ISISCollector::lsdbAging(const Context& ctx) {
  while (ctx.SleepFor(kAgingTick)) {
    // AgeOut is given the same length as the sleep, so lifetimes fall by about one second per
    // second. The gauge is refreshed only when something expired.
    auto gone = lsdb_->AgeOut(kAgingTick);
    if (!gone.empty()) {
      log_.Debug("LSDB aging: LSPs expired", {Int("purged", gone.size())});
      setLSDBSizeGauge();
    }
  }
}

void ISISCollector::topologyTask(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  auto next_topo = Clock::now() + kTopologyTick;
  auto next_beat = Clock::now() + kHeartbeatTick;
  auto next_refresh = Clock::now() + kRefreshTick;
  // Cancelling the context does not by itself notify topoCv_; this callback does, so the task need
  // not sleep on to its next deadline.
  std::stop_callback wake(ctx.StopToken(), [this] {
    std::lock_guard lock(topoMu_);
    topoCv_.notify_all();
  });
  while (!ctx.Done()) {
    bool signalled = false;
    {
      std::unique_lock lock(topoMu_);
      // Sleeps until the earliest of the three deadlines unless a signal or cancellation comes
      // first. The signal is a flag cleared under the lock, so several signals during one
      // extraction lead to one further pass.
      topoCv_.wait_until(lock, std::min({next_topo, next_beat, next_refresh}),
                         [&] { return topoSignal_ || ctx.Done(); });
      if (ctx.Done()) return;
      signalled = topoSignal_;
      topoSignal_ = false;
    }
    if (signalled) extractAndPublishTopology();
    const auto now = Clock::now();
    if (now >= next_topo) {
      // Advancing from the deadline rather than from now keeps the rhythm: a tick due at 120 s but
      // served at 121 s is still followed by one at 240 s.
      next_topo += kTopologyTick;
      if (adjFull_.load()) extractAndPublishTopology();
    }
    if (now >= next_beat) {
      next_beat += kHeartbeatTick;
      if (adjFull_.load()) publishAreaHeartbeat();
    }
    // The refresh comes every 900 s, ahead of the 1200 s lifetime the own LSP is sent with, so the
    // router's copy is renewed before it expires.
    if (now >= next_refresh) {
      next_refresh += kRefreshTick;
      if (adjFull_.load()) originateLSP();
    }
  }
}

void ISISCollector::setLSDBSizeGauge() {
  if (lsdbSizeGauge_) lsdbSizeGauge_->WithLabelValues(levelID_).Set(static_cast<double>(lsdb_->Size()));
}

}  // namespace lantix::collector::isisc
