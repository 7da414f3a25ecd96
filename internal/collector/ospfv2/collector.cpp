#include "internal/collector/ospfv2/collector.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "internal/bus/noop.h"
#include "internal/collector/common/run.h"
#include "internal/ospf/buffer_pool.h"
#include "internal/ospf/dotted.h"
#include "internal/ospf/v2/lsa.h"
#include "internal/topology/ospfv2_extract.h"

namespace lantix::collector::ospfv2 {

namespace {

using logging::Bool;
using logging::Err;
using logging::Int;
using logging::String;
using ospf::Uint32ToDottedDecimal;
using ospf::v2::NeighborState;
namespace v2 = ospf::v2;

class PacketIOWire final : public wire::Wire {
 public:
  explicit PacketIOWire(std::unique_ptr<wire::PacketIO> pio) : pio_(std::move(pio)), source_(pio_->PacketSource()) {}
  Status Send(std::span<const uint8_t> packet, const wire::IPAddr& dst) override { return pio_->Send(packet, dst); }
  Result<wire::Packet> Next() override { return source_.Next(); }
  void Close() override { pio_->Close(); }

 private:
  std::unique_ptr<wire::PacketIO> pio_;
  wire::CaptureSource source_;
};

std::string Dotted(uint32_t v) { return Uint32ToDottedDecimal(v); }

}  // namespace

Result<std::unique_ptr<wire::Wire>> OpenPacketIO(const std::string& iface, const wire::IPAddr& local, const logging::Logger& log) {
  auto pio = wire::NewPacketIO(iface, local, log);
  if (!pio) return Fail(pio.error());
  return std::unique_ptr<wire::Wire>(std::make_unique<PacketIOWire>(std::move(*pio)));
}

std::shared_ptr<Collector> Collector::New(const config::CollectorConfig& cfg, bool json, logging::Logger log,
                                          std::shared_ptr<bus::MessageBus> mb) {
  return std::shared_ptr<Collector>(new Collector(cfg, json, std::move(log), std::move(mb)));
}

Collector::Collector(const config::CollectorConfig& cfg, bool json, logging::Logger log,
                     std::shared_ptr<bus::MessageBus> mb)
    : cfg_(cfg), log_(log.Component("collector")), mb_(mb ? std::move(mb) : std::make_shared<bus::Noop>()) {
  router_id_ = cfg_.RouterIDAsUint32();
  area_id_ = cfg_.AreaIDAsUint32();
  dotted_area_ = Dotted(area_id_);
  if (auto p = wire::IPPrefix::Parse(cfg_.OSPF.Interface.IP)) local_ip_ = p->addr;
  peer_ip_ = wire::IPAddr::ParseOrEmpty(cfg_.OSPF.Interface.Peer);
  peer_ = std::make_unique<common::PointToPointPeer>(peer_ip_, "OSPF", log_);
  auto mask = cfg_.NetworkMask();
  net_mask_ = mask.size() == 4 ? (uint32_t{mask[0]} << 24 | uint32_t{mask[1]} << 16 | uint32_t{mask[2]} << 8 | mask[3])
                               : 0xFFFFFFFFu;
  options_ = (cfg_.IsStubArea() || cfg_.IsNSSA()) ? 0 : v2::kOptionE;
  if (cfg_.IsNSSA()) options_ |= v2::kOptionNP;
  const auto& a = cfg_.OSPF.Authentication;
  auth_ = v2::NewAuthenticator(a.Type, static_cast<uint8_t>(a.KeyID), a.Key, a.Password, a.Algorithm);
  clock_ = ospf::NewSystemClock();
  neighbors_ = v2::NewNeighborTable(static_cast<uint16_t>(cfg_.OSPF.Interface.MTU), log_, clock_);
  lsdb_ = v2::NewLSDB(log_);
  publisher_ = std::make_shared<common::Publisher>(common::OSPFIdentity(cfg_), common::OSPFSubjects(cfg_), mb_, log_);
  json_ = json;
  publisher_->SetDisplay(false, json);
  opener_ = OpenPacketIO;
}

Collector::~Collector() {
  if (neighbors_) neighbors_->StopAll();
}

void Collector::SetOnDataPublished(std::function<void()> fn) { publisher_->SetOnDataPublished(std::move(fn)); }
void Collector::SetStatusFunc(std::function<void(const std::string&)> fn) { status_func_ = std::move(fn); }
void Collector::SetWireOpener(wire::WireOpener opener) { opener_ = std::move(opener); }

void Collector::SetDisplay(bool display) {
  display_ = display;
  publisher_->SetDisplay(display, json_);
}
void Collector::SetDisplayStream(std::ostream* out) {
  if (out) publisher_->SetDisplay(display_, json_, out);
}

// ---- run ----

Status Collector::Run(const Context& ctx) {
  {
    std::lock_guard lock(run_mu_);
    run_ctx_ = ctx;
  }
  const auto& ifc = cfg_.OSPF.Interface;
  auto tunnel = common::RunTunnel::Up(common::TunnelFor(cfg_, ifc.Name, ifc.IP, peer_ip_), log_);
  if (!tunnel) return Fail(tunnel.error());

  auto wire = opener_(ifc.Name, local_ip_, log_);
  if (!wire) return FailWrap(wire.error(), "open packet I/O");
  wire_ = std::shared_ptr<wire::Wire>(std::move(*wire));

  log_.Info("collector started, sending Hellos",
            {String("router_id", Dotted(router_id_)), String("area", dotted_area_), String("interface", ifc.Name),
             String("local_ip", local_ip_.String()), String("peer", peer_ip_.String()),
             Int("hello_interval", ifc.HelloInterval), Int("dead_interval", ifc.DeadInterval),
             String("auth_type", auth_->Name())});

  common::RunTasks tasks(ctx, log_);
  auto self = shared_from_this();
  auto start = [&](const char* what, void (Collector::*fn)(const Context&)) {
    tasks.Go(what, [self, fn](const Context& c) { (self.get()->*fn)(c); });
  };
  start("hello sender", &Collector::HelloSender);
  start("packet receiver", &Collector::PacketReceiver);

  std::weak_ptr<Collector> weak = self;
  // The database joins its aging task itself; it ends with the tasks' context.
  lsdb_->StartAging(tasks.ctx(), router_id_,
                    [weak](const v2::LSAKey& key) {
                      if (auto c = weak.lock()) c->HandleLSARefresh(key);
                    },
                    nullptr);
  lsdb_->SetOnChange([weak] {
    auto c = weak.lock();
    if (c && c->adjacency_full_.load()) c->SignalTopologyUpdate();
  });
  lsdb_->SetOnLSAChange([weak](const v2::LSAChangeInfo& info) {
    auto c = weak.lock();
    if (!c) return;
    c->publisher_->PublishLSAUpdate({.action = info.Action,
                                     .ls_type = info.Key.LSType,
                                     .lsid = info.Key.LSID,
                                     .adv_router = info.Key.AdvRouter,
                                     .seq_number = info.Header.SeqNumber,
                                     .old_seq_number = info.OldSeqNum,
                                     .ls_age = info.Header.LSAge,
                                     .checksum = info.Header.Checksum,
                                     .options = info.Header.Options});
  });
  start("topology task", &Collector::TopologyTask);
  start("LSR retransmit task", &Collector::RetransmitTask);

  common::WaitUntilDone(ctx);
  log_.Info("collector shutting down");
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
    log_.Warn("collector shutdown timed out after 5s, forcing exit");
    return Fail(Code::kDeadlineExceeded, "collector shutdown timed out");
  }
  log_.Info("collector shutdown complete");
  return {};
}

void Collector::HelloSender(const Context& ctx) {
  const auto interval = std::chrono::seconds(std::max(1, cfg_.OSPF.Interface.HelloInterval));
  const auto started = std::chrono::steady_clock::now();
  bool warned = false;
  SendHello();
  while (ctx.SleepFor(interval)) {
    SendHello();
    if (!warned && std::chrono::steady_clock::now() - started >= kNoNeighborWarning) {
      warned = true;
      if (!adjacency_full_.load()) {
        log_.Warn(
            "no OSPF neighbor established after 5 minutes — verify remote IP and that the remote router has OSPF "
            "configured on this link",
            {String("interface", cfg_.OSPF.Interface.Name), String("peer", peer_ip_.String())});
      }
    }
  }
}

void Collector::PacketReceiver(const Context& ctx) {
  while (!ctx.Done()) {
    auto pkt = wire_->Next();
    if (!pkt) {
      if (ctx.Done()) return;
      continue;
    }
    HandlePacket(*pkt);
  }
}

void Collector::TopologyTask(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  auto next_topo = Clock::now() + kTopologyTick;
  auto next_beat = Clock::now() + kHeartbeatTick;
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
    const auto now = Clock::now();
    if (signalled) DisplayTopology();
    if (now >= next_topo) {
      next_topo += kTopologyTick;
      if (adjacency_full_.load()) DisplayTopology();
    }
    if (now >= next_beat) {
      next_beat += kHeartbeatTick;
      if (adjacency_full_.load()) publisher_->PublishAreaHeartbeat();
    }
  }
}

void Collector::RetransmitTask(const Context& ctx) {
  while (ctx.SleepFor(kRetransmitTick)) {
    RetransmitLSRequests();
    RetransmitDBDs();
  }
}

void Collector::SignalTopologyUpdate() {
  std::lock_guard lock(topo_mu_);
  topo_signal_ = true;
  topo_cv_.notify_all();
}

void Collector::DisplayTopology() {
  auto topo = topology::ExtractTopology(*lsdb_, dotted_area_);
  publisher_->DisplayAndPublish(topo);
}

// ---- packets ----

DropCounts Collector::Drops() const {
  return DropCounts{.not_for_us = drops_.not_for_us.load(),
                    .auth_failed = drops_.auth_failed.load(),
                    .bad_header = drops_.bad_header.load(),
                    .own_packet = drops_.own_packet.load(),
                    .wrong_version = drops_.wrong_version.load(),
                    .wrong_area = drops_.wrong_area.load(),
                    .unknown_type = drops_.unknown_type.load(),
                    .malformed = drops_.malformed.load(),
                    .hello_mismatch = drops_.hello_mismatch.load(),
                    .unknown_neighbor = drops_.unknown_neighbor.load(),
                    .bad_lsa_checksum = drops_.bad_lsa_checksum.load(),
                    .bad_lsa_header = drops_.bad_lsa_header.load(),
                    .stranger = peer_->Dropped()};
}

void Collector::HandlePacket(const wire::Packet& packet) {
  auto datagram = wire::IPv4Datagram(packet, &defrag_, lantix::Now());
  if (!datagram) return;  // a fragment still waiting for the rest, or not IPv4
  auto payload = wire::OSPFv2Payload(*datagram, local_ip_);
  if (!payload) {
    drops_.not_for_us.fetch_add(1);
    return;
  }
  const std::string src = datagram->ip().src.String();
  const wire::IPAddr src_addr = datagram->ip().src;

  if (auto st = auth_->Verify(*payload); !st) {
    drops_.auth_failed.fetch_add(1);
    auto v = pkt_warn_.Allow(src, lantix::Now());
    if (v.allowed) {
      log_.Warn("auth verification failed", {Err(st.error()), String("src", src), Int("suppressed", v.suppressed)});
    }
    return;
  }
  v2::Header hdr;
  if (auto st = hdr.Unmarshal(*payload); !st) {
    drops_.bad_header.fetch_add(1);
    auto v = pkt_warn_.Allow(src, lantix::Now());
    if (v.allowed) {
      log_.Warn("failed to parse OSPF header", {Err(st.error()), String("src", src), Int("suppressed", v.suppressed)});
    }
    return;
  }
  if (hdr.RouterID == router_id_) {
    drops_.own_packet.fetch_add(1);
    return;
  }
  if (hdr.Version != v2::kVersion) {
    drops_.wrong_version.fetch_add(1);
    log_.Debug("ignoring non-OSPFv2 packet", {Int("version", hdr.Version)});
    return;
  }
  if (hdr.AreaID != area_id_) {
    drops_.wrong_area.fetch_add(1);
    log_.Debug("ignoring packet from different area",
               {String("pkt_area", Dotted(hdr.AreaID)), String("our_area", dotted_area_)});
    return;
  }
  if (!peer_->Accept(src_addr, hdr.RouterID, hdr.Type, hdr.Type == v2::kTypeHello,
                     [this](uint32_t id) { return neighbors_->Get(id) != nullptr; }, pkt_warn_)) {
    return;
  }
  switch (hdr.Type) {
    case v2::kTypeHello: HandleHello(*payload, hdr, src_addr); break;
    case v2::kTypeDBD: HandleDBD(*payload, hdr); break;
    case v2::kTypeLSRequest: HandleLSRequest(*payload, hdr); break;
    case v2::kTypeLSUpdate: HandleLSUpdate(*payload, hdr); break;
    case v2::kTypeLSAck: HandleLSAck(*payload, hdr); break;
    default:
      drops_.unknown_type.fetch_add(1);
      log_.Debug("ignoring unknown OSPF packet type", {Int("type", hdr.Type)});
  }
}

void Collector::HandleHello(std::span<const uint8_t> pkt, const v2::Header& hdr, const wire::IPAddr& src) {
  auto hello = v2::ParseHello(pkt);
  if (!hello) {
    drops_.malformed.fetch_add(1);
    log_.Warn("failed to parse Hello", {Err(hello.error())});
    return;
  }
  const auto& ifc = cfg_.OSPF.Interface;
  if (hello->HelloInterval != static_cast<uint16_t>(ifc.HelloInterval)) {
    drops_.hello_mismatch.fetch_add(1);
    log_.Warn("Hello interval mismatch, ignoring",
              {Int("theirs", hello->HelloInterval), Int("ours", ifc.HelloInterval)});
    return;
  }
  if (hello->RouterDeadInterval != static_cast<uint32_t>(ifc.DeadInterval)) {
    drops_.hello_mismatch.fetch_add(1);
    log_.Warn("dead interval mismatch, ignoring",
              {Int("theirs", hello->RouterDeadInterval), Int("ours", ifc.DeadInterval)});
    return;
  }
  if ((hello->Options & v2::kOptionE) != (options_ & v2::kOptionE)) {
    drops_.hello_mismatch.fetch_add(1);
    log_.Warn("options mismatch (E-bit), ignoring",
              {Int("their_options", hello->Options), Int("our_options", options_)});
    return;
  }
  auto nbr = neighbors_->GetOrCreate(hdr.RouterID, src.V4Number(), std::chrono::seconds(ifc.DeadInterval));
  if (!nbr) return;
  if (!nbr->HasOnStateChange()) {
    nbr->SetOurOptions(options_);
    SetupNeighborCallbacks(nbr);
  }
  nbr->HandleHelloReceived(*hello, router_id_);
  const bool lists_us =
      std::find(hello->Neighbors.begin(), hello->Neighbors.end(), router_id_) != hello->Neighbors.end();
  log_.Debug("received Hello",
             {String("neighbor", Dotted(hdr.RouterID)), String("state", v2::String(nbr->GetState())),
              Int("priority", hello->RouterPriority), Int("their_neighbors", hello->Neighbors.size()),
              Bool("lists_us", lists_us)});
}

void Collector::SetupNeighborCallbacks(const std::shared_ptr<v2::Neighbor>& nbr) {
  std::weak_ptr<Collector> weak = shared_from_this();
  std::weak_ptr<v2::Neighbor> wn = nbr;
  nbr->SetOnStateChange([weak, wn](NeighborState old_state, NeighborState new_state) {
    auto c = weak.lock();
    auto n = wn.lock();
    if (c && n) c->OnStateChange(n, old_state, new_state);
  });
}

void Collector::OnStateChange(const std::shared_ptr<v2::Neighbor>& nbr, NeighborState old_state,
                              NeighborState new_state) {
  // Only the tunnel's one neighbour owns the adjacency; a leftover entry of another
  // router can neither clear nor set it.
  if (auto bound = peer_->RouterID(); bound && *bound != nbr->RouterID()) {
    log_.Debug("ignoring state change of a neighbor that is not the tunnel's peer",
               {String("neighbor", Dotted(nbr->RouterID())), String("new_state", v2::String(new_state))});
    return;
  }
  publisher_->PublishAdjacencyState(nbr->RouterID(), v2::String(old_state), v2::String(new_state));
  switch (new_state) {
    case NeighborState::kDown:
    case NeighborState::kInit:
      nbr->ClearRetransmitList();
      if (adjacency_full_.exchange(false)) {
        log_.Warn("adjacency lost — publishing empty topology to clear stale data",
                  {String("neighbor", Dotted(nbr->RouterID())), String("new_state", v2::String(new_state))});
        publisher_->PublishEmptyTopology();
      }
      if (status_func_) status_func_("degraded");
      if (new_state == NeighborState::kDown) neighbors_->ScheduleRemoveDown(nbr->RouterID());
      break;
    case NeighborState::kExStart:
      adjacency_full_.store(false);
      if (old_state < NeighborState::kExStart) {
        if (auto dbd = nbr->BuildInitialExStartDBD()) SendDBD(*dbd, nbr);
      }
      break;
    case NeighborState::kLoading:
      SendLSRequests(nbr);
      break;
    case NeighborState::kFull:
      log_.Info("FULL adjacency established!",
                {String("neighbor", Dotted(nbr->RouterID())), Int("lsdb_size", lsdb_->Count())});
      OriginateRouterLSA();
      adjacency_full_.store(true);
      if (status_func_) status_func_("running");
      SignalTopologyUpdate();
      break;
    default:
      break;
  }
}

void Collector::HandleDBD(std::span<const uint8_t> pkt, const v2::Header& hdr) {
  const std::string from = Dotted(hdr.RouterID);
  auto dbd = v2::ParseDBD(pkt);
  if (!dbd) {
    drops_.malformed.fetch_add(1);
    log_.Warn("failed to parse DBD", {Err(dbd.error()), String("from", from)});
    return;
  }
  auto nbr = neighbors_->Get(hdr.RouterID);
  if (!nbr) {
    drops_.unknown_neighbor.fetch_add(1);
    log_.Debug("DBD from unknown neighbor, ignoring", {String("from", from)});
    return;
  }
  log_.Debug("received DBD", {String("from", from), Int("dd_seq", dbd->DDSequence), Int("flags", dbd->Flags),
                              Int("lsa_headers", dbd->LSAHeaders.size())});
  auto resp = nbr->HandleDBDReceived(*dbd, router_id_);
  if (resp.Reply) SendDBD(*resp.Reply, nbr);
}

void Collector::HandleLSRequest(std::span<const uint8_t> pkt, const v2::Header& hdr) {
  const std::string from = Dotted(hdr.RouterID);
  auto lsr = v2::ParseLSRequest(pkt);
  if (!lsr) {
    drops_.malformed.fetch_add(1);
    log_.Warn("failed to parse LSR", {Err(lsr.error()), String("from", from)});
    return;
  }
  log_.Debug("received LSR", {String("from", from), Int("entries", lsr->Requests.size())});
  std::vector<std::vector<uint8_t>> found;
  for (const auto& key : lsr->Requests) {
    auto entry = lsdb_->Get(key.LSType, key.LSID, key.AdvRouter);
    if (!entry) {
      log_.Warn("BadLSReq: requested LSA not in LSDB",
                {Int("type", key.LSType), String("lsid", Dotted(key.LSID)), String("adv", Dotted(key.AdvRouter))});
      if (auto nbr = neighbors_->Get(hdr.RouterID)) {
        const auto before = nbr->GetState();
        nbr->HandleBadLSReq();
        // The restarted exchange needs a first DBD; no reply carries one here.
        if (before >= NeighborState::kExchange && nbr->GetState() == NeighborState::kExStart) {
          if (auto dbd = nbr->BuildInitialExStartDBD()) SendDBD(*dbd, nbr);
        }
      }
      return;
    }
    auto raw = entry->Raw();
    found.emplace_back(raw.begin(), raw.end());
  }
  if (!found.empty()) SendLSUpdate(found);
}

static int ClassifyFailedLSU(const std::optional<v2::LSAEntry>& stored, const v2::LSAHeader& received) {
  if (!stored) return 0;
  int c = v2::CompareLSA(stored->Header, received);
  if (c > 0) return 2;
  if (c == 0) return 1;
  return 0;
}

void Collector::HandleLSUpdate(std::span<const uint8_t> pkt, const v2::Header& hdr) {
  const std::string from = Dotted(hdr.RouterID);
  auto lsu = v2::ParseLSUpdate(pkt);
  if (!lsu) {
    drops_.malformed.fetch_add(1);
    log_.Warn("failed to parse LSU", {Err(lsu.error()), String("from", from)});
    return;
  }
  log_.Debug("received LSU", {String("from", from), Int("lsas", lsu->LSAs.size())});
  auto nbr = neighbors_->Get(hdr.RouterID);
  std::vector<v2::LSAHeader> acks;
  for (const auto& raw : lsu->LSAs) {
    if (raw.size() < v2::kLSAHeaderLength) {
      drops_.bad_lsa_header.fetch_add(1);
      continue;
    }
    if (!v2::VerifyFletcherChecksum(raw)) {
      drops_.bad_lsa_checksum.fetch_add(1);
      log_.Warn("LSA checksum verification failed, ignoring");
      continue;
    }
    v2::LSAHeader h;
    if (auto st = h.Unmarshal(raw); !st) {
      drops_.bad_lsa_header.fetch_add(1);
      log_.Warn("failed to parse LSA header in LSU", {Err(st.error())});
      continue;
    }
    if (h.AdvRouter == router_id_) {
      HandleSelfOriginatedLSA(h, nbr);
      acks.push_back(h);
      continue;
    }
    if (lsdb_->Install(raw)) {
      log_.Debug("LSA installed in LSDB", {Int("type", h.LSType), String("lsid", Dotted(h.LSID)),
                                           String("adv", Dotted(h.AdvRouter)), Int("seq", h.SeqNumber)});
      if (nbr) nbr->RemoveFromRequestList(h.Key());
      acks.push_back(h);
      continue;
    }
    auto stored = lsdb_->Get(h.LSType, h.LSID, h.AdvRouter);
    switch (ClassifyFailedLSU(stored, h)) {
      case 1: acks.push_back(h); break;
      case 2: {
        auto r = stored->Raw();
        SendLSUpdate({std::vector<uint8_t>(r.begin(), r.end())});
        break;
      }
      default: break;
    }
    if (nbr) nbr->RemoveFromRequestList(h.Key());
  }
  if (!acks.empty()) SendLSAck(acks);
  auto by_type = lsdb_->CountByType();
  log_.Debug("LSDB status", {Int("total_lsas", lsdb_->Count()), Int("type1_router", by_type[v2::kRouterLSA]),
                             Int("type2_network", by_type[v2::kNetworkLSA])});
}

void Collector::HandleLSAck(std::span<const uint8_t> pkt, const v2::Header& hdr) {
  const std::string from = Dotted(hdr.RouterID);
  auto ack = v2::ParseLSAck(pkt);
  if (!ack) {
    drops_.malformed.fetch_add(1);
    log_.Warn("failed to parse LSAck", {Err(ack.error()), String("from", from)});
    return;
  }
  auto nbr = neighbors_->Get(hdr.RouterID);
  if (nbr && !ack->LSAHeaders.empty()) {
    std::vector<v2::LSAKey> keys;
    for (const auto& h : ack->LSAHeaders) keys.push_back(h.Key());
    size_t pruned = nbr->RemoveFromRetransmitList(keys);
    log_.Debug("received LSAck, pruned retransmit list",
               {String("from", from), Int("acked", ack->LSAHeaders.size()), Int("pruned", pruned)});
    return;
  }
  log_.Debug("received LSAck", {String("from", from), Int("acked", ack->LSAHeaders.size())});
}

// ---- sending ----

template <typename P>
std::optional<std::vector<uint8_t>> Collector::SendPacket(const P& packet, const char* name) {
  if (!wire_) return std::nullopt;
  std::vector<uint8_t> buf = ospf::GetBuffer();
  auto n = packet.Marshal(buf, router_id_, area_id_, *auth_);
  if (!n) {
    log_.Error(std::string("failed to marshal ") + name, {Err(n.error())});
    ospf::PutBuffer(std::move(buf));
    return std::nullopt;
  }
  auto signed_bytes = auth_->Sign(std::span<const uint8_t>(buf.data(), *n));
  ospf::PutBuffer(std::move(buf));
  if (!signed_bytes) {
    log_.Error(std::string("failed to marshal ") + name, {Err(signed_bytes.error())});
    return std::nullopt;
  }
  if (auto st = wire_->Send(*signed_bytes, peer_ip_); !st) {
    log_.Error(std::string("failed to send ") + name, {Err(st.error())});
    return std::nullopt;
  }
  return std::move(*signed_bytes);
}

void Collector::SendHello() {
  v2::HelloPacket hello;
  hello.NetworkMask = net_mask_;
  hello.HelloInterval = static_cast<uint16_t>(cfg_.OSPF.Interface.HelloInterval);
  hello.Options = options_;
  hello.RouterPriority = static_cast<uint8_t>(cfg_.OSPF.Interface.Priority);
  hello.RouterDeadInterval = static_cast<uint32_t>(cfg_.OSPF.Interface.DeadInterval);
  hello.Neighbors = neighbors_->ActiveNeighborIDs();
  if (auto sent = SendPacket(hello, "Hello")) {
    log_.Debug("sent Hello", {Int("neighbors", hello.Neighbors.size()), Int("pkt_len", sent->size())});
  }
}

void Collector::SendDBD(const v2::DBDPacket& dbd, const std::shared_ptr<v2::Neighbor>& nbr) {
  if (!wire_) return;
  std::vector<uint8_t> buf = ospf::GetBuffer();
  auto n = dbd.Marshal(buf, router_id_, area_id_, *auth_);
  if (!n) {
    log_.Error("failed to marshal DBD", {Err(n.error())});
    ospf::PutBuffer(std::move(buf));
    return;
  }
  auto signed_bytes = auth_->Sign(std::span<const uint8_t>(buf.data(), *n));
  ospf::PutBuffer(std::move(buf));
  if (!signed_bytes) {
    log_.Error("failed to marshal DBD", {Err(signed_bytes.error())});
    return;
  }
  nbr->SetLastSentDBD(*signed_bytes);
  if (auto st = wire_->Send(*signed_bytes, peer_ip_); !st) {
    log_.Error("failed to send DBD", {Err(st.error())});
    return;
  }
  log_.Debug("sent DBD", {Int("dd_seq", dbd.DDSequence), Int("flags", dbd.Flags),
                          Int("lsa_headers", dbd.LSAHeaders.size())});
}

void Collector::SendLSRequests(const std::shared_ptr<v2::Neighbor>& nbr) {
  auto list = nbr->GetRequestList();
  if (list.empty()) return;
  log_.Info("sending LS Requests", {Int("count", list.size())});
  for (size_t i = 0; i < list.size(); i += kLSRBatch) {
    v2::LSRequestPacket lsr;
    lsr.Requests.assign(list.begin() + i, list.begin() + std::min(list.size(), i + kLSRBatch));
    if (SendPacket(lsr, "LSR")) log_.Debug("sent LSR", {Int("entries", lsr.Requests.size())});
  }
}

void Collector::SendLSUpdate(const std::vector<std::vector<uint8_t>>& lsas) {
  v2::LSUpdatePacket lsu;
  lsu.LSAs = lsas;
  if (!SendPacket(lsu, "LSU")) return;
  std::vector<v2::LSAKey> keys;
  for (const auto& raw : lsas) {
    if (raw.size() < v2::kLSAHeaderLength) continue;
    v2::LSAHeader h;
    if (h.Unmarshal(raw)) keys.push_back(h.Key());
  }
  if (!keys.empty()) {
    for (uint32_t id : neighbors_->ActiveNeighborIDs()) {
      if (auto n = neighbors_->Get(id)) n->AddToRetransmitList(keys);
    }
  }
  log_.Debug("sent LSU", {Int("lsas", lsas.size())});
}

void Collector::SendLSAck(const std::vector<v2::LSAHeader>& headers) {
  v2::LSAckPacket ack;
  ack.LSAHeaders = headers;
  if (SendPacket(ack, "LSAck")) log_.Debug("sent LSAck", {Int("acked", headers.size())});
}

void Collector::RetransmitLSRequests() {
  for (uint32_t id : neighbors_->ActiveNeighborIDs()) {
    auto n = neighbors_->Get(id);
    if (!n || !n->NeedsLSRetransmit()) continue;
    log_.Debug("retransmitting LS Requests (database exchange incomplete)", {String("neighbor", Dotted(id))});
    SendLSRequests(n);
  }
}

void Collector::RetransmitDBDs() {
  for (uint32_t id : neighbors_->ActiveNeighborIDs()) {
    auto n = neighbors_->Get(id);
    if (!n || !n->NeedsDBDRetransmit()) continue;
    auto bytes = n->LastSentDBDBytes();
    if (!bytes) continue;
    auto dbd = v2::ParseDBD(*bytes);
    if (!dbd) continue;
    log_.Debug("retransmitting DD (exchange incomplete, master)",
               {String("neighbor", Dotted(id)), Int("dd_seq", dbd->DDSequence)});
    SendDBD(*dbd, n);
  }
}

// ---- own Router-LSA ----

void Collector::OriginateRouterLSA() {
  std::lock_guard orig(originate_mu_);
  const Time now = clock_->Now();
  if (last_originated_ && now - *last_originated_ < kMinLSInterval) {
    auto retry_in = kMinLSInterval - (now - *last_originated_);
    log_.Debug("MinLSInterval not elapsed, deferring Router-LSA origination",
               {logging::Duration("retry_in", retry_in)});
    ScheduleOriginateRetry(retry_in);
    return;
  }
  auto ids = neighbors_->ActiveNeighborIDs();
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  std::vector<v2::RouterLink> links;
  for (uint32_t id : ids) {
    auto n = neighbors_->Get(id);
    if (n && n->GetState() == NeighborState::kFull) {
      links.push_back({.LinkID = id, .LinkData = local_ip_.V4Number(), .Type = v2::kLinkPointToPoint,
                       .NumTOS = 0, .Metric = kOwnLinkMetric, .TOSMetrics = {}});
      break;
    }
  }

  auto stored = lsdb_->Get(v2::kRouterLSA, router_id_, router_id_);
  std::optional<uint32_t> base;
  if (stored) base = stored->Header.SeqNumber;
  uint32_t stale = 0;
  {
    std::lock_guard lock(stale_mu_);
    stale = stale_seq_;
    stale_seq_ = 0;
  }
  if (stale != 0 && (!base || static_cast<int32_t>(*base) < static_cast<int32_t>(stale))) base = stale;
  uint32_t seq = v2::kInitialSequenceNumber;
  bool flush = false;
  if (base) {
    if (*base == v2::kMaxSequenceNumber) {
      log_.Warn("Router-LSA reached MaxSeqNumber, flushing before re-originate");
      flush = true;
    } else {
      seq = *base + 1;
    }
  }

  std::vector<uint8_t> buf(256, 0);
  v2::LSAHeader header{.LSAge = 0, .Options = options_, .LSType = v2::kRouterLSA, .LSID = router_id_,
                       .AdvRouter = router_id_, .SeqNumber = seq};
  auto n = v2::MarshalRouterLSA(buf, 0, 0, links, header);
  if (!n) {
    log_.Error("failed to marshal Router-LSA", {Err(n.error())});
    return;
  }
  buf.resize(*n);
  if (flush) {
    // The instance at the highest sequence number must leave the area before the
    // sequence starts over. When it is only the router's (a stale copy from an
    // earlier run), the MaxAge copy is made from the new LSA.
    if (stored) {
      FlushSelfOriginatedLSA(stored->Header, stored->Raw());
    } else {
      v2::LSAHeader h = header;
      h.SeqNumber = v2::kMaxSequenceNumber;
      FlushSelfOriginatedLSA(h, buf);
    }
  }
  const bool installed = lsdb_->Install(buf);
  SendLSUpdate({buf});
  last_originated_ = clock_->Now();
  log_.Info("originated Router-LSA (P2P only, no stub, max cost)",
            {Int("seq", seq), Int("links", links.size()), Int("cost", kOwnLinkMetric)});
  // After a flush the MaxAge copy (or, when the arrival rule refused it, the old
  // instance) still holds the key; once aging has removed it the next origination
  // puts the new instance into the own database.
  if (flush && !installed) ScheduleOriginateRetry(kMinLSInterval);
}

void Collector::ScheduleOriginateRetry(std::chrono::nanoseconds delay) {
  std::lock_guard lock(originate_retry_mu_);
  if (originate_retry_ || stopping_.load()) return;
  std::weak_ptr<Collector> weak = shared_from_this();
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

void Collector::HandleLSARefresh(const v2::LSAKey& key) {
  if (key.LSType == v2::kRouterLSA && key.AdvRouter == router_id_) {
    log_.Info("refreshing self-originated Router-LSA");
    OriginateRouterLSA();
    return;
  }
  log_.Debug("ignoring LSA refresh for non-self-originated LSA",
             {Int("type", key.LSType), String("lsid", Dotted(key.LSID))});
}

bool Collector::HandleSelfOriginatedLSA(const v2::LSAHeader& hdr, const std::shared_ptr<v2::Neighbor>& nbr) {
  auto stored = lsdb_->Get(hdr.LSType, hdr.LSID, hdr.AdvRouter);
  if (!stored || v2::CompareLSA(hdr, stored->Header) > 0) {
    {
      std::lock_guard lock(stale_mu_);
      if (stale_seq_ == 0 || static_cast<int32_t>(stale_seq_) < static_cast<int32_t>(hdr.SeqNumber)) {
        stale_seq_ = hdr.SeqNumber;
      }
    }
    log_.Warn("stale self-originated LSA detected, superseding",
              {Int("type", hdr.LSType), String("lsid", Dotted(hdr.LSID)), Int("seq", hdr.SeqNumber)});
    if (nbr) nbr->RemoveFromRequestList(hdr.Key());
    OriginateRouterLSA();
  } else if (nbr) {
    nbr->RemoveFromRequestList(hdr.Key());
  }
  return true;
}

void Collector::FlushSelfOriginatedLSA(const v2::LSAHeader& header, std::span<const uint8_t> raw) {
  std::vector<uint8_t> copy(raw.begin(), raw.end());
  if (copy.size() < v2::kLSAHeaderLength) return;
  const uint32_t old_seq = header.SeqNumber;
  // A flush happens only on the way out of the highest sequence number, and the
  // MaxAge copy must carry it to replace that instance wherever it is held.
  const uint32_t new_seq = v2::kMaxSequenceNumber;
  copy[0] = static_cast<uint8_t>(v2::kMaxAge >> 8);
  copy[1] = static_cast<uint8_t>(v2::kMaxAge & 0xFF);
  copy[12] = static_cast<uint8_t>(new_seq >> 24);
  copy[13] = static_cast<uint8_t>(new_seq >> 16);
  copy[14] = static_cast<uint8_t>(new_seq >> 8);
  copy[15] = static_cast<uint8_t>(new_seq);
  copy[16] = copy[17] = 0;
  const uint16_t sum = v2::FletcherChecksum(copy, 16);
  copy[16] = static_cast<uint8_t>(sum >> 8);
  copy[17] = static_cast<uint8_t>(sum & 0xFF);
  lsdb_->Install(copy);
  SendLSUpdate({copy});
  log_.Info("flushed stale self-originated LSA with MaxAge",
            {Int("type", header.LSType), String("lsid", Dotted(header.LSID)), Int("old_seq", old_seq),
             Int("new_seq", new_seq)});
}

}  // namespace lantix::collector::ospfv2
