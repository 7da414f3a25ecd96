// The OSPF collector core shared by both protocol versions: the tasks of a run
// (Hello sender, packet receiver, database aging, topology task, retransmission
// task) and their shutdown, the checks and dispatch of a received OSPF header,
// Hello acceptance, the neighbour's state changes, the Database Description
// exchange, LS requests, updates and acknowledgements, the drop counts, and the own
// Router-LSA: origination, deferral, refresh, supersession of stale copies and the
// flush at the highest sequence number.
//
// A collector derives from Core<Derived, V> (Derived is the collector itself, V
// its version policy) and supplies what differs between the versions: framing and
// sending on the wire, the Hello it sends, and the links and encoding of its
// Router-LSA. The hooks Derived provides (called through `self()`):
//   HandlePacket(packet) (framing, then Dispatch), AcceptHeader(header),
//   SendHello(), SendDBD(dbd, nbr), SendLSRequest(lsr, nbr), SendLSUpdate(spans),
//   SendLSAck(headers), OwnRouterLinks() (the links of the own Router-LSA, none
//   while there is no neighbour), MarshalOwnRouterLSA(seq, links), AfterHello(nbr),
//   LogLSDBStatus().
//
// The policy V names the version's types (Header, HelloPacket, DBDPacket,
// LSRequestPacket, LSAHeader, LSAKey, LSAEntry, LSDB, LSAChangeInfo, Neighbor,
// NeighborTable, RouterLink, Options), its packet type numbers, kVersion, kRouterLSA,
// kOptionE, kLSAHeaderLength, kMaxAge, kInitialSequenceNumber, kMaxSequenceNumber,
// kTag and kName (words put into log lines: "" or "v3 ", "" or "OSPFv3 "), and
// the functions Raw(entry), KeyOf(header), Sequence(dbd),
// Compare(a, b), VerifyChecksum(raw), NeighborAddress(src), OwnRouterLSID(router_id)
// (the link-state ID of the own Router-LSA), ParseHello, ParseDBD,
// ParseLSRequest, ParseLSUpdate, ParseLSAck (each giving the packet's body),
// LSUpdateLSAs(lsu), LSAckHeaders(ack), Extract(lsdb, area) (the topology),
// LSTypeCode(key) and ChangeOptions(info) (what an LSA event carries).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/bus/bus.h"
#include "internal/bus/noop.h"
#include "internal/collector/common/p2p_peer.h"
#include "internal/collector/common/publish.h"
#include "internal/collector/common/run.h"
#include "internal/collector/wire/packetio.h"
#include "internal/collector/wire/wire.h"
#include "internal/config/collector.h"
#include "internal/logging/logging.h"
#include "internal/base/clock.h"
#include "internal/ospf/dotted.h"
#include "internal/ospf/fletcher.h"
#include "internal/ospf/neighbor.h"
#include "internal/topology/reachable.h"

namespace lantix::collector::ospfcore {

inline constexpr std::chrono::seconds kRetransmitTick{5};
inline constexpr std::chrono::seconds kTopologyTick{120};
inline constexpr std::chrono::seconds kHeartbeatTick{30};
inline constexpr std::chrono::seconds kNoNeighborWarning{300};
inline constexpr std::chrono::seconds kMinLSInterval{5};
inline constexpr std::chrono::milliseconds kOriginateRetryExtra{100};
inline constexpr size_t kLSRBatch = 40;
inline constexpr uint16_t kOwnLinkMetric = 0xFFFF;

inline std::string Dotted(uint32_t v) { return ospf::Uint32ToDottedDecimal(v); }

// Received packets and LSAs dropped, by reason: the counts both versions keep. A
// version's own DropCounts adds those of its framing.
struct DropCounts {
  uint64_t own_packet = 0;        // the collector's own packets (its router ID, or its source seen by the capture)
  uint64_t bad_header = 0;        // the OSPF header does not decode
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

// The live counters behind DropCounts.
struct CommonDrops {
  std::atomic<uint64_t> bad_header{0}, own_packet{0}, wrong_version{0}, wrong_area{0}, unknown_type{0},
      malformed{0}, hello_mismatch{0}, unknown_neighbor{0}, bad_lsa_checksum{0}, bad_lsa_header{0};
};

template <class Derived, class V>
class Core : public std::enable_shared_from_this<Derived> {
 public:
  using NeighborState = ospf::NeighborState;
  using Neighbor = typename V::Neighbor;
  using NbrPtr = std::shared_ptr<Neighbor>;

  void SetStatusFunc(std::function<void(const std::string&)> fn) { status_func_ = std::move(fn); }
  void SetWireOpener(wire::WireOpener opener) { opener_ = std::move(opener); }

  uint32_t RouterID() const { return router_id_; }
  uint32_t AreaID() const { return area_id_; }
  const std::optional<IPAddr>& PeerIP() const { return peer_ip_; }
  bool AdjacencyFull() const { return adjacency_full_.load(); }
  const typename V::LSDB& Database() const { return *lsdb_; }
  // Called after every topology extraction and after an empty topology went out.
  void SetOnDataPublished(std::function<void()> fn) { publisher_->SetOnDataPublished(std::move(fn)); }
  void SetDisplay(bool display) {
    display_ = display;
    publisher_->SetDisplay(display, json_);
  }
  // Where the display goes; standard output unless set.
  void SetDisplayStream(std::ostream* out) { publisher_->SetDisplay(display_, json_, out ? out : &std::cout); }
  const std::string& TopologySubject() const { return publisher_->Subjects().topology; }
  const std::string& LSDBSubject() const { return publisher_->Subjects().lsdb; }
  const std::string& AdjacencySubject() const { return publisher_->Subjects().adjacency; }
  // One run of the topology task: extract, display, publish unless unchanged. The
  // topology holds only the routers reachable from the collector and its Full
  // neighbours: after a cut the database keeps the far side's LSAs until they age
  // out, and a collector reports only what it can reach.
  void DisplayTopology() {
    auto topo = V::Extract(*lsdb_, dotted_area_);
    std::vector<std::string> roots{Dotted(router_id_)};
    if (neighbors_) {
      for (uint32_t id : neighbors_->ActiveNeighborIDs()) {
        auto n = neighbors_->Get(id);
        if (n && n->GetState() == NeighborState::kFull) roots.push_back(Dotted(id));
      }
    }
    topology::KeepReachable(topo, roots);
    publisher_->DisplayAndPublish(std::move(topo));
  }

 protected:
  // Events carry the time of `clock` (the system time when null).
  Core(const config::CollectorConfig& cfg, bool json, logging::Logger log, std::shared_ptr<bus::MessageBus> mb,
       std::shared_ptr<lantix::Clock> clock)
      : cfg_(cfg), log_(std::move(log)), clock_(clock ? std::move(clock) : lantix::NewSystemClock()), json_(json) {
    router_id_ = cfg_.RouterIDAsUint32();
    area_id_ = cfg_.AreaIDAsUint32();
    dotted_area_ = Dotted(area_id_);
    std::function<Time()> now = [c = clock_] { return c->Now(); };
    publisher_ = std::make_shared<common::Publisher>(common::OSPFIdentity(cfg_), common::OSPFSubjects(cfg_),
                                                     mb ? std::move(mb) : std::make_shared<bus::Noop>(), log_,
                                                     std::move(now));
    publisher_->SetLogTag(V::kTag);
    publisher_->SetDisplay(false, json_);
  }
  ~Core() {
    if (neighbors_) neighbors_->StopAll();
  }

  Derived& self() { return static_cast<Derived&>(*this); }

  // Runs the tasks on the opened wire until `ctx` is cancelled, then stops them.
  Status RunTasks(const Context& ctx) {
    const char* tag = V::kTag;
    common::RunTasks tasks(ctx, log_);
    std::shared_ptr<Derived> me = this->shared_from_this();
    auto start = [&](const std::string& what, void (Core::*fn)(const Context&)) {
      tasks.Go(fmt::format("{}{}", tag, what), [me, fn](const Context& c) { (me.get()->*fn)(c); });
    };
    start("hello sender", &Core::HelloSender);
    start("packet receiver", &Core::PacketReceiver);

    std::weak_ptr<Derived> weak = me;
    start("lsdb aging", &Core::AgingTask);
    lsdb_->SetOnChange([weak] {
      auto c = weak.lock();
      if (c && c->adjacency_full_.load()) c->SignalTopologyUpdate();
    });
    lsdb_->SetOnLSAChange([weak](const typename V::LSAChangeInfo& info) {
      if (auto c = weak.lock()) c->PublishLSAUpdate(info);
    });
    start("topology task", &Core::TopologyTask);
    start("LSR retransmit task", &Core::RetransmitTask);

    common::WaitUntilDone(ctx);
    const char* name = V::kName;
    log_.Info(fmt::format("{}collector shutting down", name));
    stopping_.store(true);
    tasks.Cancel();
    neighbors_->StopAll();
    {
      std::lock_guard lock(originate_retry_mu_);
      if (originate_retry_) clock_->StopTimer(*originate_retry_);
      originate_retry_.reset();
    }
    wire_->Close();
    {
      std::lock_guard lock(topo_mu_);
      topo_cv_.notify_all();
    }
    if (!tasks.Stop(common::kShutdownTimeout)) {
      log_.Warn(fmt::format("{}collector shutdown timed out after 5s, forcing exit", name));
      return Fail(Code::kDeadlineExceeded, "collector shutdown timed out");
    }
    log_.Info(fmt::format("{}collector shutdown complete", name));
    return {};
  }

  // The counts both versions keep, into the common part of the version's DropCounts.
  void FillCommonDrops(DropCounts& d) const {
    d = DropCounts{.own_packet = common_drops_.own_packet.load(),
                   .bad_header = common_drops_.bad_header.load(),
                   .wrong_version = common_drops_.wrong_version.load(),
                   .wrong_area = common_drops_.wrong_area.load(),
                   .unknown_type = common_drops_.unknown_type.load(),
                   .malformed = common_drops_.malformed.load(),
                   .hello_mismatch = common_drops_.hello_mismatch.load(),
                   .unknown_neighbor = common_drops_.unknown_neighbor.load(),
                   .bad_lsa_checksum = common_drops_.bad_lsa_checksum.load(),
                   .bad_lsa_header = common_drops_.bad_lsa_header.load(),
                   .stranger = peer_->Dropped()};
  }

  void SetRunContext(const Context& ctx) {
    std::lock_guard lock(run_mu_);
    run_ctx_ = ctx;
  }

  // ---- tasks ----

  void HelloSender(const Context& ctx) {
    const auto interval = std::chrono::seconds(std::max(1, cfg_.OSPF.Interface.HelloInterval));
    const auto started = std::chrono::steady_clock::now();
    bool warned = false;
    self().SendHello();
    while (ctx.SleepFor(interval)) {
      self().SendHello();
      if (!warned && std::chrono::steady_clock::now() - started >= kNoNeighborWarning) {
        warned = true;
        if (!adjacency_full_.load()) {
          log_.Warn(
              "no OSPF neighbor established after 5 minutes — verify remote IP and that the remote router has OSPF "
              "configured on this link",
              {logging::String("interface", cfg_.OSPF.Interface.Name), logging::String("peer", wire::AddrText(peer_ip_))});
        }
      }
    }
  }

  void PacketReceiver(const Context& ctx) {
    while (!ctx.Done()) {
      auto pkt = wire_->Next();
      if (!pkt) {
        if (ctx.Done()) return;
        continue;
      }
      self().HandlePacket(*pkt);
    }
  }

  void TopologyTask(const Context& ctx) {
    using SteadyClock = std::chrono::steady_clock;
    auto next_topo = SteadyClock::now() + kTopologyTick;
    auto next_beat = SteadyClock::now() + kHeartbeatTick;
    std::stop_callback wake(ctx.StopToken(), [this] {
      std::lock_guard lock(topo_mu_);
      topo_cv_.notify_all();
    });
    while (!ctx.Done()) {
      bool signalled = false;
      {
        std::unique_lock lock(topo_mu_);
        topo_cv_.wait_until(lock, std::min(next_topo, next_beat), [&] { return topo_signal_ || ctx.Done(); });
        if (ctx.Done()) return;
        signalled = topo_signal_;
        topo_signal_ = false;
      }
      const auto now = SteadyClock::now();
      if (signalled) DisplayTopology();
      if (now >= next_topo) {
        next_topo += kTopologyTick;
        if (adjacency_full_.load()) DisplayTopology();
      }
      if (now >= next_beat) {
        next_beat += kHeartbeatTick;
        if (adjacency_full_.load()) PublishAreaHeartbeat();
      }
    }
  }

  // The database ages under the run's tasks, so that their stop also ends and joins it.
  void AgingTask(const Context& ctx) {
    lsdb_->RunAging(ctx, router_id_, [this](const typename V::LSAKey& key) { HandleLSARefresh(key); });
  }

  void RetransmitTask(const Context& ctx) {
    while (ctx.SleepFor(kRetransmitTick)) {
      RetransmitLSRequests();
      RetransmitDBDs();
    }
  }

  void SignalTopologyUpdate() {
    std::lock_guard lock(topo_mu_);
    topo_signal_ = true;
    topo_cv_.notify_all();
  }

  // ---- publication ----

  void PublishAreaHeartbeat() { publisher_->PublishAreaHeartbeat(); }
  void PublishEmptyTopology() { publisher_->PublishEmptyTopology(); }
  void PublishAdjacencyState(uint32_t id, NeighborState old_state, NeighborState new_state) {
    publisher_->PublishAdjacencyState(id, ospf::String(old_state), ospf::String(new_state));
  }
  void PublishLSAUpdate(const typename V::LSAChangeInfo& info) {
    publisher_->PublishLSAUpdate({.action = info.Action,
                                  .ls_type = V::LSTypeCode(info.Key),
                                  .lsid = info.Key.LSID,
                                  .adv_router = info.Key.AdvRouter,
                                  .seq_number = info.Header.SeqNumber,
                                  .old_seq_number = info.OldSeqNum,
                                  .ls_age = info.Header.LSAge,
                                  .checksum = info.Header.Checksum,
                                  .options = V::ChangeOptions(info)});
  }

  // ---- received packets ----

  // The checks every OSPF header passes after the version's framing, then the
  // dispatch by packet type. `src` is the IP source of the packet.
  void Dispatch(std::span<const uint8_t> payload, const typename V::Header& hdr, const IPAddr& src) {
    using logging::Int;
    using logging::String;
    if (hdr.RouterID == router_id_) {
      common_drops_.own_packet.fetch_add(1);
      return;
    }
    if (hdr.Version != V::kVersion) {
      common_drops_.wrong_version.fetch_add(1);
      log_.Debug(fmt::format("ignoring non-OSPFv{} packet", V::kVersion), {Int("version", hdr.Version)});
      return;
    }
    if (hdr.AreaID != area_id_) {
      common_drops_.wrong_area.fetch_add(1);
      log_.Debug("ignoring packet from different area",
                 {String("pkt_area", Dotted(hdr.AreaID)), String("our_area", dotted_area_)});
      return;
    }
    if (!self().AcceptHeader(hdr)) return;
    if (!peer_->Accept(src, hdr.RouterID, hdr.Type, hdr.Type == V::kTypeHello,
                       [this](uint32_t id) { return neighbors_->Get(id) != nullptr; }, pkt_warn_)) {
      return;
    }
    switch (hdr.Type) {
      case V::kTypeHello: HandleHello(payload, hdr, src); break;
      case V::kTypeDBD: HandleDBD(payload, hdr); break;
      case V::kTypeLSRequest: HandleLSRequest(payload, hdr); break;
      case V::kTypeLSUpdate: HandleLSUpdate(payload, hdr); break;
      case V::kTypeLSAck: HandleLSAck(payload, hdr); break;
      default:
        common_drops_.unknown_type.fetch_add(1);
        log_.Debug(fmt::format("ignoring unknown OSPF{} packet type", V::kVersion == 3 ? "v3" : ""),
                   {Int("type", hdr.Type)});
    }
  }

  void HandleHello(std::span<const uint8_t> pkt, const typename V::Header& hdr, const IPAddr& src) {
    using logging::Int;
    auto parsed = V::ParseHello(pkt);
    if (!parsed) {
      common_drops_.malformed.fetch_add(1);
      log_.Warn(fmt::format("failed to parse {}Hello", V::kTag), {logging::Err(parsed.error())});
      return;
    }
    const auto& hello = *parsed;
    const auto& ifc = cfg_.OSPF.Interface;
    const auto our_hello = static_cast<decltype(hello.HelloInterval)>(ifc.HelloInterval);
    const auto our_dead = static_cast<decltype(hello.RouterDeadInterval)>(ifc.DeadInterval);
    if (hello.HelloInterval != our_hello) {
      common_drops_.hello_mismatch.fetch_add(1);
      log_.Warn("Hello interval mismatch, ignoring", {Int("theirs", hello.HelloInterval), Int("ours", our_hello)});
      return;
    }
    if (hello.RouterDeadInterval != our_dead) {
      common_drops_.hello_mismatch.fetch_add(1);
      log_.Warn("dead interval mismatch, ignoring", {Int("theirs", hello.RouterDeadInterval), Int("ours", our_dead)});
      return;
    }
    if ((hello.Options & V::kOptionE) != (options_ & V::kOptionE)) {
      common_drops_.hello_mismatch.fetch_add(1);
      log_.Warn("options mismatch (E-bit), ignoring",
                {Int("their_options", hello.Options), Int("our_options", options_)});
      return;
    }
    auto nbr = neighbors_->GetOrCreate(hdr.RouterID, V::NeighborAddress(src), std::chrono::seconds(ifc.DeadInterval));
    if (!nbr) return;
    if (!nbr->HasOnStateChange()) {
      nbr->SetOurOptions(options_);
      SetupNeighborCallbacks(nbr);
    }
    nbr->HandleHelloReceived(hello, router_id_);
    self().AfterHello(nbr);
    const bool lists_us =
        std::find(hello.Neighbors.begin(), hello.Neighbors.end(), router_id_) != hello.Neighbors.end();
    log_.Debug(fmt::format("received {}Hello", V::kTag),
               {logging::String("neighbor", Dotted(hdr.RouterID)),
                logging::String("state", ospf::String(nbr->GetState())), Int("priority", hello.RouterPriority),
                Int("their_neighbors", hello.Neighbors.size()), logging::Bool("lists_us", lists_us)});
  }

  void SetupNeighborCallbacks(const NbrPtr& nbr) {
    std::weak_ptr<Derived> weak = this->shared_from_this();
    std::weak_ptr<Neighbor> wn = nbr;
    nbr->SetOnStateChange([weak, wn](NeighborState old_state, NeighborState new_state) {
      auto c = weak.lock();
      auto n = wn.lock();
      if (c && n) c->OnStateChange(n, old_state, new_state);
    });
  }

  void OnStateChange(const NbrPtr& nbr, NeighborState old_state, NeighborState new_state) {
    using logging::String;
    // Only the tunnel's one neighbour owns the adjacency; a leftover entry of another
    // router can neither clear nor set it.
    if (auto bound = peer_->RouterID(); bound && *bound != nbr->RouterID()) {
      log_.Debug("ignoring state change of a neighbor that is not the tunnel's peer",
                 {String("neighbor", Dotted(nbr->RouterID())), String("new_state", ospf::String(new_state))});
      return;
    }
    PublishAdjacencyState(nbr->RouterID(), old_state, new_state);
    switch (new_state) {
      case NeighborState::kDown:
      case NeighborState::kInit:
        nbr->ClearRetransmitList();
        if (adjacency_full_.exchange(false)) {
          log_.Warn("adjacency lost — publishing empty topology",
                    {String("neighbor", Dotted(nbr->RouterID())), String("new_state", ospf::String(new_state))});
          PublishEmptyTopology();
        }
        if (status_func_) status_func_("degraded");
        if (new_state == NeighborState::kDown) neighbors_->ScheduleRemoveDown(nbr->RouterID());
        break;
      case NeighborState::kExStart:
        adjacency_full_.store(false);
        if (old_state < NeighborState::kExStart) {
          if (auto dbd = nbr->BuildInitialExStartDBD()) self().SendDBD(*dbd, nbr);
        }
        break;
      case NeighborState::kLoading:
        SendLSRequests(nbr);
        break;
      case NeighborState::kFull:
        log_.Info(fmt::format("FULL {}adjacency established!", V::kTag),
                  {String("neighbor", Dotted(nbr->RouterID())), logging::Int("lsdb_size", lsdb_->Count())});
        OriginateRouterLSA();
        adjacency_full_.store(true);
        SignalTopologyUpdate();
        if (status_func_) status_func_("running");
        break;
      default:
        break;
    }
  }

  void HandleDBD(std::span<const uint8_t> pkt, const typename V::Header& hdr) {
    using logging::Int;
    const std::string from = Dotted(hdr.RouterID);
    auto dbd = V::ParseDBD(pkt);
    if (!dbd) {
      common_drops_.malformed.fetch_add(1);
      log_.Warn(fmt::format("failed to parse {}DBD", V::kTag),
                {logging::Err(dbd.error()), logging::String("from", from)});
      return;
    }
    auto nbr = neighbors_->Get(hdr.RouterID);
    if (!nbr) {
      common_drops_.unknown_neighbor.fetch_add(1);
      log_.Debug("DBD from unknown neighbor, ignoring", {logging::String("from", from)});
      return;
    }
    log_.Debug(fmt::format("received {}DBD", V::kTag),
               {logging::String("from", from), Int("dd_seq", V::Sequence(*dbd)), Int("flags", dbd->Flags),
                Int("lsa_headers", dbd->LSAHeaders.size())});
    auto resp = nbr->HandleDBDReceived(*dbd, router_id_);
    if (resp.Reply) self().SendDBD(*resp.Reply, nbr);
  }

  void HandleLSRequest(std::span<const uint8_t> pkt, const typename V::Header& hdr) {
    using logging::Int;
    using logging::String;
    const std::string from = Dotted(hdr.RouterID);
    auto lsr = V::ParseLSRequest(pkt);
    if (!lsr) {
      common_drops_.malformed.fetch_add(1);
      log_.Warn(fmt::format("failed to parse {}LSR", V::kTag), {logging::Err(lsr.error()), String("from", from)});
      return;
    }
    log_.Debug(fmt::format("received {}LSR", V::kTag), {String("from", from), Int("entries", lsr->Requests.size())});
    std::vector<typename V::LSAEntry> found;
    for (const auto& key : lsr->Requests) {
      auto entry = lsdb_->Get(key.LSType, key.LSID, key.AdvRouter);
      if (!entry) {
        log_.Warn("BadLSReq: requested LSA not in LSDB", {Int("type", key.LSType), String("lsid", Dotted(key.LSID)),
                                                          String("adv", Dotted(key.AdvRouter))});
        if (auto nbr = neighbors_->Get(hdr.RouterID)) {
          const auto before = nbr->GetState();
          nbr->HandleBadLSReq();
          // The restarted exchange needs a first DBD, and no reply carries one here.
          if (before >= NeighborState::kExchange && nbr->GetState() == NeighborState::kExStart) {
            if (auto dbd = nbr->BuildInitialExStartDBD()) self().SendDBD(*dbd, nbr);
          }
        }
        return;
      }
      found.push_back(std::move(*entry));
    }
    if (found.empty()) return;
    std::vector<std::span<const uint8_t>> lsas;
    lsas.reserve(found.size());
    for (const auto& e : found) lsas.push_back(V::Raw(e));
    self().SendLSUpdate(lsas);
  }

  void HandleLSUpdate(std::span<const uint8_t> pkt, const typename V::Header& hdr) {
    using logging::Int;
    using logging::String;
    const std::string from = Dotted(hdr.RouterID);
    auto lsu = V::ParseLSUpdate(pkt);
    if (!lsu) {
      common_drops_.malformed.fetch_add(1);
      log_.Warn(fmt::format("failed to parse {}LSU", V::kTag), {logging::Err(lsu.error()), String("from", from)});
      return;
    }
    const auto& lsas = V::LSUpdateLSAs(*lsu);
    log_.Debug(fmt::format("received {}LSU", V::kTag), {String("from", from), Int("lsas", lsas.size())});
    auto nbr = neighbors_->Get(hdr.RouterID);
    std::vector<typename V::LSAHeader> acks;
    for (const auto& lsa : lsas) {
      std::span<const uint8_t> raw(lsa);
      if (raw.size() < V::kLSAHeaderLength) {
        common_drops_.bad_lsa_header.fetch_add(1);
        continue;
      }
      if (!V::VerifyChecksum(raw)) {
        common_drops_.bad_lsa_checksum.fetch_add(1);
        log_.Warn("LSA checksum verification failed, ignoring");
        continue;
      }
      typename V::LSAHeader h;
      if (auto st = h.Unmarshal(raw); !st) {
        common_drops_.bad_lsa_header.fetch_add(1);
        log_.Warn(fmt::format("failed to parse LSA header in {}LSU", V::kTag), {logging::Err(st.error())});
        continue;
      }
      if (h.AdvRouter == router_id_) {
        HandleSelfOriginatedLSA(h, raw, nbr);
        acks.push_back(h);
        continue;
      }
      if (lsdb_->Install(raw)) {
        log_.Debug(fmt::format("{}LSA installed in LSDB", V::kTag),
                   {Int("type", h.LSType), String("lsid", Dotted(h.LSID)), String("adv", Dotted(h.AdvRouter)),
                    Int("seq", h.SeqNumber)});
        if (nbr) nbr->RemoveFromRequestList(V::KeyOf(h));
        acks.push_back(h);
        continue;
      }
      // Refused: the same instance is acknowledged, an older one answered with ours.
      if (auto stored = lsdb_->Get(h.LSType, h.LSID, h.AdvRouter)) {
        int c = V::Compare(stored->Header, h);
        if (c == 0) acks.push_back(h);
        if (c > 0) self().SendLSUpdate({V::Raw(*stored)});
      }
      if (nbr) nbr->RemoveFromRequestList(V::KeyOf(h));
    }
    if (!acks.empty()) self().SendLSAck(acks);
    self().LogLSDBStatus();
  }

  void HandleLSAck(std::span<const uint8_t> pkt, const typename V::Header& hdr) {
    using logging::Int;
    const std::string from = Dotted(hdr.RouterID);
    auto ack = V::ParseLSAck(pkt);
    if (!ack) {
      common_drops_.malformed.fetch_add(1);
      log_.Warn(fmt::format("failed to parse {}LSAck", V::kTag),
                {logging::Err(ack.error()), logging::String("from", from)});
      return;
    }
    const auto& headers = V::LSAckHeaders(*ack);
    auto nbr = neighbors_->Get(hdr.RouterID);
    if (nbr && !headers.empty()) {
      std::vector<typename V::LSAKey> keys;
      keys.reserve(headers.size());
      for (const auto& h : headers) keys.push_back(V::KeyOf(h));
      size_t pruned = nbr->RemoveFromRetransmitList(keys);
      log_.Debug(fmt::format("received {}LSAck, pruned retransmit list", V::kTag),
                 {logging::String("from", from), Int("acked", headers.size()), Int("pruned", pruned)});
      return;
    }
    log_.Debug(fmt::format("received {}LSAck", V::kTag), {logging::String("from", from), Int("acked", headers.size())});
  }

  // ---- sending ----

  void SendLSRequests(const NbrPtr& nbr) {
    auto list = nbr->GetRequestList();
    if (list.empty()) return;
    log_.Info(fmt::format("sending {}LS Requests", V::kTag), {logging::Int("count", list.size())});
    for (size_t i = 0; i < list.size(); i += kLSRBatch) {
      typename V::LSRequestPacket lsr;
      lsr.Requests.assign(list.begin() + i, list.begin() + std::min(list.size(), i + kLSRBatch));
      self().SendLSRequest(lsr, *nbr);
    }
  }

  void RetransmitLSRequests() {
    for (uint32_t id : neighbors_->ActiveNeighborIDs()) {
      auto n = neighbors_->Get(id);
      if (!n || !n->NeedsLSRetransmit()) continue;
      log_.Debug(fmt::format("retransmitting {}LS Requests (database exchange incomplete)", V::kTag),
                 {logging::String("neighbor", Dotted(id))});
      SendLSRequests(n);
    }
  }

  void RetransmitDBDs() {
    for (uint32_t id : neighbors_->ActiveNeighborIDs()) {
      auto n = neighbors_->Get(id);
      if (!n || !n->NeedsDBDRetransmit()) continue;
      auto bytes = n->LastSentDBDBytes();
      if (!bytes) continue;
      auto dbd = V::ParseDBD(*bytes);
      if (!dbd) continue;
      log_.Debug(fmt::format("retransmitting {}DD (exchange incomplete, master)", V::kTag),
                 {logging::String("neighbor", Dotted(id)), logging::Int("dd_seq", V::Sequence(*dbd))});
      self().SendDBD(*dbd, n);
    }
  }

  // ---- the own Router-LSA ----

  // True when an origination now would come sooner than kMinLSInterval after the
  // last one; it is then scheduled for when the interval has passed. Called with
  // originate_mu_ held.
  bool DeferOrigination() {
    const Time now = clock_->Now();
    if (!last_originated_ || now - *last_originated_ >= kMinLSInterval) return false;
    auto retry_in = kMinLSInterval - (now - *last_originated_);
    log_.Debug(fmt::format("MinLSInterval not elapsed, deferring {}Router-LSA origination", V::kTag),
               {logging::Duration("retry_in", retry_in)});
    ScheduleOriginateRetry(retry_in);
    return true;
  }

  // The sequence number base of the next own Router-LSA: the stored instance's, or
  // a newer stale one seen from the area (which is then consumed).
  struct OriginBase {
    std::optional<uint32_t> seq;
    bool from_stale = false;
  };
  OriginBase NextOriginBase(const std::optional<typename V::LSAEntry>& stored) {
    OriginBase b;
    if (stored) b.seq = stored->Header.SeqNumber;
    uint32_t stale = 0;
    {
      std::lock_guard lock(stale_mu_);
      stale = stale_seq_;
      stale_seq_ = 0;
    }
    if (stale != 0 && (!b.seq || static_cast<int32_t>(*b.seq) < static_cast<int32_t>(stale))) {
      b.seq = stale;
      b.from_stale = true;
    }
    return b;
  }

  // Records a self-originated instance newer than the own copy; returns whether it
  // was newer (the caller then supersedes it by originating). The router's copy of
  // the own Router-LSA is kept: at the highest sequence number it is the instance to
  // flush.
  bool NoteStaleSelfOriginated(const typename V::LSAHeader& hdr, std::span<const uint8_t> raw) {
    auto stored = lsdb_->Get(hdr.LSType, hdr.LSID, hdr.AdvRouter);
    if (stored && V::Compare(hdr, stored->Header) <= 0) return false;
    std::lock_guard lock(stale_mu_);
    if (stale_seq_ == 0 || static_cast<int32_t>(stale_seq_) < static_cast<int32_t>(hdr.SeqNumber)) {
      stale_seq_ = hdr.SeqNumber;
      if (hdr.LSType == V::kRouterLSA && hdr.LSID == V::OwnRouterLSID(router_id_)) {
        stale_raw_.emplace(raw.begin(), raw.end());
      } else {
        stale_raw_.reset();
      }
    }
    return true;
  }

  // An LSU carried an LSA of the collector's own router ID: a newer one (from an
  // earlier run) is superseded by a new origination, any is taken off the request list.
  void HandleSelfOriginatedLSA(const typename V::LSAHeader& hdr, std::span<const uint8_t> raw, const NbrPtr& nbr) {
    const bool stale = NoteStaleSelfOriginated(hdr, raw);
    if (stale) {
      log_.Warn(fmt::format("stale self-originated {}LSA detected, superseding", V::kTag),
                {logging::Int("type", hdr.LSType), logging::String("lsid", Dotted(hdr.LSID)),
                 logging::Int("seq", hdr.SeqNumber)});
    }
    if (nbr) nbr->RemoveFromRequestList(V::KeyOf(hdr));
    if (stale) OriginateRouterLSA();
  }

  // Originates the own Router-LSA: its one point-to-point link to the Full neighbour
  // at the highest metric, or no link before there is one. Nothing while there is no
  // neighbour at all; deferred while the last origination is under kMinLSInterval
  // old. From the highest sequence number the instance there is flushed first and
  // the sequence starts over.
  void OriginateRouterLSA() {
    std::lock_guard orig(originate_mu_);
    if (DeferOrigination()) return;
    auto links = self().OwnRouterLinks();
    if (!links) return;

    auto stored = lsdb_->Get(V::kRouterLSA, V::OwnRouterLSID(router_id_), router_id_);
    std::optional<std::vector<uint8_t>> stale_raw;
    {
      std::lock_guard lock(stale_mu_);
      stale_raw = std::move(stale_raw_);
      stale_raw_.reset();
    }
    const auto origin = NextOriginBase(stored);
    uint32_t seq = V::kInitialSequenceNumber;
    bool flush = false;
    if (origin.seq) {
      if (*origin.seq == V::kMaxSequenceNumber) {
        log_.Warn(fmt::format("{}Router-LSA reached MaxSeqNumber, flushing before re-originate", V::kTag));
        flush = true;
      } else {
        seq = *origin.seq + 1;
      }
    }

    auto lsa = self().MarshalOwnRouterLSA(seq, *links);
    if (!lsa) {
      log_.Error(fmt::format("failed to marshal {}Router-LSA", V::kTag), {logging::Err(lsa.error())});
      return;
    }
    std::vector<uint8_t>& buf = *lsa;
    if (flush) {
      // The instance at the highest sequence number must leave the area before the
      // sequence starts over. When it is the router's stale copy, that copy goes out
      // at MaxAge: same sequence number and checksum, so it counts as newer wherever
      // the stale one is held (a MaxAge copy of another instance could be refused).
      // Else the stored instance goes, else a MaxAge copy made from the new LSA.
      typename V::LSAHeader stale_header;
      if (origin.from_stale && stale_raw && stale_header.Unmarshal(*stale_raw) &&
          stale_header.SeqNumber == V::kMaxSequenceNumber) {
        FlushSelfOriginatedLSA(stale_header, *stale_raw);
      } else if (stored) {
        FlushSelfOriginatedLSA(stored->Header, V::Raw(*stored));
      } else {
        typename V::LSAHeader h;
        if (h.Unmarshal(buf)) FlushSelfOriginatedLSA(h, buf);
      }
    }
    const bool installed = lsdb_->Install(buf);
    self().SendLSUpdate({std::span<const uint8_t>(buf)});
    last_originated_ = clock_->Now();
    log_.Info(fmt::format("originated {}Router-LSA (P2P only, max cost)", V::kTag),
              {logging::Int("seq", seq), logging::Int("links", links->size()), logging::Int("cost", kOwnLinkMetric)});
    // After a flush the MaxAge copy (or, when the arrival rule refused it, the old
    // instance) still holds the key in the own database; once aging has removed it,
    // the next origination puts the new instance there.
    if (flush && !installed) ScheduleOriginateRetry(kMinLSInterval);
  }

  // Floods (and installs) a MaxAge copy of `raw` at the highest sequence number: a
  // flush happens only on the way out of it, and the copy must carry it to replace
  // that instance wherever it is held.
  void FlushSelfOriginatedLSA(const typename V::LSAHeader& header, std::span<const uint8_t> raw) {
    std::vector<uint8_t> copy(raw.begin(), raw.end());
    if (copy.size() < V::kLSAHeaderLength) return;
    const uint32_t old_seq = header.SeqNumber;
    const uint32_t new_seq = V::kMaxSequenceNumber;
    // Both versions' LSA headers hold the age in bytes 0-1, the sequence number in
    // 12-15 and the checksum in 16-17.
    copy[0] = static_cast<uint8_t>(V::kMaxAge >> 8);
    copy[1] = static_cast<uint8_t>(V::kMaxAge & 0xFF);
    copy[12] = static_cast<uint8_t>(new_seq >> 24);
    copy[13] = static_cast<uint8_t>(new_seq >> 16);
    copy[14] = static_cast<uint8_t>(new_seq >> 8);
    copy[15] = static_cast<uint8_t>(new_seq);
    copy[16] = copy[17] = 0;
    const uint16_t sum = ospf::FletcherChecksum(copy, 16);
    copy[16] = static_cast<uint8_t>(sum >> 8);
    copy[17] = static_cast<uint8_t>(sum & 0xFF);
    lsdb_->Install(copy);
    self().SendLSUpdate({std::span<const uint8_t>(copy)});
    log_.Info(fmt::format("flushed stale self-originated {}LSA with MaxAge", V::kTag),
              {logging::Int("type", header.LSType), logging::String("lsid", Dotted(header.LSID)),
               logging::Int("old_seq", old_seq), logging::Int("new_seq", new_seq)});
  }

  void ScheduleOriginateRetry(std::chrono::nanoseconds delay) {
    std::lock_guard lock(originate_retry_mu_);
    if (originate_retry_ || stopping_.load()) return;
    std::weak_ptr<Derived> weak = this->shared_from_this();
    originate_retry_ = clock_->AfterFunc(delay + kOriginateRetryExtra, [weak] {
      auto c = weak.lock();
      if (!c) return;
      {
        std::lock_guard lock(c->originate_retry_mu_);
        c->originate_retry_.reset();
      }
      {
        std::lock_guard lock(c->run_mu_);
        if (c->run_ctx_ && c->run_ctx_->Done()) return;
      }
      if (c->stopping_.load()) return;
      c->OriginateRouterLSA();
    });
  }

  void HandleLSARefresh(const typename V::LSAKey& key) {
    if (key.LSType == V::kRouterLSA && key.AdvRouter == router_id_) {
      log_.Info(fmt::format("refreshing self-originated {}Router-LSA", V::kTag));
      OriginateRouterLSA();
      return;
    }
    log_.Debug(fmt::format("ignoring {}LSA refresh for non-self-originated LSA", V::kTag),
               {logging::Int("type", key.LSType), logging::String("lsid", Dotted(key.LSID))});
  }

  const config::CollectorConfig cfg_;
  logging::Logger log_;
  std::shared_ptr<lantix::Clock> clock_;
  std::shared_ptr<common::Publisher> publisher_;
  bool json_ = false;
  bool display_ = false;
  std::shared_ptr<typename V::NeighborTable> neighbors_;
  std::unique_ptr<typename V::LSDB> lsdb_;
  wire::WireOpener opener_;
  std::shared_ptr<wire::Wire> wire_;
  wire::WarnThrottle pkt_warn_;
  std::unique_ptr<common::PointToPointPeer> peer_;

  uint32_t router_id_ = 0;
  uint32_t area_id_ = 0;
  std::string dotted_area_;
  std::optional<IPAddr> peer_ip_;
  typename V::Options options_ = 0;
  std::atomic<bool> adjacency_full_{false};

  // Topology task wake-up: one pending signal at most.
  std::mutex topo_mu_;
  std::condition_variable_any topo_cv_;
  bool topo_signal_ = false;

  std::mutex stale_mu_;
  uint32_t stale_seq_ = 0;
  std::optional<std::vector<uint8_t>> stale_raw_;  // see NoteStaleSelfOriginated
  // Serialises originations, which several tasks may start at once.
  std::mutex originate_mu_;
  std::optional<Time> last_originated_;
  std::mutex originate_retry_mu_;
  std::optional<lantix::TimerID> originate_retry_;

  std::mutex run_mu_;
  std::optional<Context> run_ctx_;

  std::function<void(const std::string&)> status_func_;
  std::atomic<bool> stopping_{false};
  CommonDrops common_drops_;
};

}  // namespace lantix::collector::ospfcore
