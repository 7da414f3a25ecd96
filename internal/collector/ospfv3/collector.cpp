#include "internal/collector/ospfv3/collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>

#include "internal/bus/noop.h"
#include "internal/collector/common/run.h"
#include "internal/collector/wire/packetio_v6.h"
#include "internal/ospf/buffer_pool.h"
#include "internal/ospf/dotted.h"
#include "internal/ospf/v3/lsa.h"

namespace lantix::collector::ospfv3 {

namespace {

using logging::Bool;
using logging::Err;
using logging::Int;
using logging::String;
using ospf::Uint32ToDottedDecimal;
using ospf::v3::NeighborState;
namespace v3 = ospf::v3;

class PacketIOV6Wire final : public wire::Wire {
 public:
  explicit PacketIOV6Wire(std::unique_ptr<wire::PacketIOV6> pio) : pio_(std::move(pio)), source_(pio_->PacketSource()) {}
  Status Send(std::span<const uint8_t> packet, const wire::IPAddr& dst) override { return pio_->Send(packet, dst); }
  Result<wire::Packet> Next() override { return source_.Next(); }
  void Close() override { pio_->Close(); }

 private:
  std::unique_ptr<wire::PacketIOV6> pio_;
  wire::CaptureSource source_;
};

std::string Dotted(uint32_t v) { return Uint32ToDottedDecimal(v); }

v3::IPv6Address Bytes16(const wire::IPAddr& ip) {
  v3::IPv6Address out{};
  if (auto b = ip.To16()) out = *b;
  return out;
}

bool AllZero(const v3::IPv6Address& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

Result<std::unique_ptr<wire::Wire>> OpenPacketIOV6(const std::string& iface, const wire::IPAddr& local,
                                             const logging::Logger& log) {
  auto pio = wire::NewPacketIOV6(iface, local, log);
  if (!pio) return Fail(pio.error());
  return std::unique_ptr<wire::Wire>(std::make_unique<PacketIOV6Wire>(std::move(*pio)));
}

std::shared_ptr<CollectorV3> CollectorV3::NewV3(const config::CollectorConfig& cfg, bool json, logging::Logger log,
                                                std::shared_ptr<bus::MessageBus> mb,
                                                std::shared_ptr<ospf::Clock> clock) {
  return std::shared_ptr<CollectorV3>(new CollectorV3(cfg, json, std::move(log), std::move(mb), std::move(clock)));
}

CollectorV3::CollectorV3(const config::CollectorConfig& cfg, bool json, logging::Logger log,
                         std::shared_ptr<bus::MessageBus> mb, std::shared_ptr<ospf::Clock> clock)
    : cfg_(cfg),
      log_(log.Component("collector-v3")),
      json_(json),
      out_(&std::cout),
      mb_(mb ? std::move(mb) : std::make_shared<bus::Noop>()),
      identity_(common::OSPFIdentity(cfg_)),
      subjects_(common::OSPFSubjects(cfg_)),
      clock_(clock ? std::move(clock) : ospf::NewSystemClock()) {
  router_id_ = cfg_.RouterIDAsUint32();
  area_id_ = cfg_.AreaIDAsUint32();
  dotted_area_ = Dotted(area_id_);
  instance_id_ = cfg_.InstanceID();
  if (auto p = wire::IPPrefix::Parse(cfg_.OSPF.Interface.IP)) local_ip_ = p->addr;
  local16_ = Bytes16(local_ip_);
  peer_ip_ = wire::IPAddr::ParseOrEmpty(cfg_.OSPF.Interface.Peer);
  // The configured peer is the tunnel's far end for the GRE manager, not necessarily
  // the link-local source of the router's packets: the first Hello binds that.
  peer_ = std::make_unique<common::PointToPointPeer>(wire::IPAddr(), "OSPFv3", log_);
  all_spf_ = *wire::IPAddr::Parse(wire::kAllSPFRoutersV6);
  options_ = v3::kOptionV6;
  if (!cfg_.IsStubArea() && !cfg_.IsNSSA()) options_ |= v3::kOptionE;
  if (cfg_.IsNSSA()) options_ |= v3::kOptionN;
  if (cfg_.Collector.ProtocolInstance.AddressFamily == "ipv4") options_ |= v3::kOptionAF;
  neighbors_ = v3::NewNeighborTable(static_cast<uint16_t>(cfg_.OSPF.Interface.MTU), log_, clock_);
  lsdb_ = v3::NewLSDB(log_, v3::LSDBOptions{.clock = clock_});
  opener_ = OpenPacketIOV6;
  resolver_ = wire::LinkLocalAddr;
}

CollectorV3::~CollectorV3() {
  if (neighbors_) neighbors_->StopAll();
}

void CollectorV3::SetOnDataPublished(std::function<void()> fn) { on_data_published_ = std::move(fn); }
void CollectorV3::SetStatusFunc(std::function<void(const std::string&)> fn) { status_func_ = std::move(fn); }
void CollectorV3::SetDisplay(bool display) { display_.store(display); }
void CollectorV3::SetDisplayStream(std::ostream* out) {
  std::lock_guard lock(out_mu_);
  out_ = out ? out : &std::cout;
}
void CollectorV3::SetWireOpener(wire::WireOpener opener) { opener_ = std::move(opener); }
void CollectorV3::SetLinkLocalResolver(LinkLocalResolver resolver) { resolver_ = std::move(resolver); }

wire::IPAddr CollectorV3::LocalIP() const {
  std::lock_guard lock(local_mu_);
  return local_ip_;
}

DropCounts CollectorV3::Drops() const {
  return DropCounts{.not_ospf = drops_.not_ospf.load(),
                    .own_packet = drops_.own_packet.load(),
                    .too_short = drops_.too_short.load(),
                    .bad_header = drops_.bad_header.load(),
                    .wrong_version = drops_.wrong_version.load(),
                    .wrong_area = drops_.wrong_area.load(),
                    .wrong_instance = drops_.wrong_instance.load(),
                    .unknown_type = drops_.unknown_type.load(),
                    .malformed = drops_.malformed.load(),
                    .hello_mismatch = drops_.hello_mismatch.load(),
                    .unknown_neighbor = drops_.unknown_neighbor.load(),
                    .bad_lsa_checksum = drops_.bad_lsa_checksum.load(),
                    .bad_lsa_header = drops_.bad_lsa_header.load(),
                    .stranger = peer_->Dropped()};
}

// ---- run ----

Status CollectorV3::Run(const Context& ctx) {
  {
    std::lock_guard lock(run_mu_);
    run_ctx_ = ctx;
  }
  const auto& ifc = cfg_.OSPF.Interface;

  auto tunnel = common::RunTunnel::Up(common::TunnelFor(cfg_, ifc.Name, ifc.IP, peer_ip_), log_);
  if (!tunnel) return Fail(tunnel.error());

  auto ll = resolver_(ifc.Name);
  if (!ll) return FailWrap(ll.error(), fmt::format("resolve link-local on {}", ifc.Name));
  {
    std::lock_guard lock(local_mu_);
    local_ip_ = *ll;
    local16_ = Bytes16(local_ip_);
  }

  auto wire = opener_(ifc.Name, local_ip_, log_);
  if (!wire) return FailWrap(wire.error(), "open IPv6 packet I/O");
  wire_ = std::shared_ptr<wire::Wire>(std::move(*wire));

  log_.Info("OSPFv3 collector started, sending Hellos",
            {String("router_id", Dotted(router_id_)), String("area", dotted_area_), String("interface", ifc.Name),
             String("local_ip", local_ip_.String()), String("peer", peer_ip_.String()),
             Int("instance_id", instance_id_), String("address_family", cfg_.Collector.ProtocolInstance.AddressFamily),
             Int("hello_interval", ifc.HelloInterval), Int("dead_interval", ifc.DeadInterval)});

  common::RunTasks tasks(ctx, log_);
  auto self = shared_from_this();
  auto start = [&](const char* what, void (CollectorV3::*fn)(const Context&)) {
    tasks.Go(what, [self, fn](const Context& c) { (self.get()->*fn)(c); });
  };
  start("v3 hello sender", &CollectorV3::HelloSender);
  start("v3 packet receiver", &CollectorV3::PacketReceiver);

  std::weak_ptr<CollectorV3> weak = self;
  // The aging task is not joined: it ends by itself on the cancelled context.
  lsdb_->StartAging(tasks.ctx(), router_id_, [weak](const v3::LSAKey& key) {
    if (auto c = weak.lock()) c->HandleLSARefresh(key);
  });
  lsdb_->SetOnChange([weak] {
    auto c = weak.lock();
    if (c && c->adjacency_full_.load()) c->SignalTopologyUpdate();
  });
  lsdb_->SetOnLSAChange([weak](const v3::LSAChangeInfo& info) {
    if (auto c = weak.lock()) c->PublishLSAUpdate(info);
  });
  start("v3 topology task", &CollectorV3::TopologyTask);
  start("v3 LSR retransmit task", &CollectorV3::RetransmitTask);

  common::WaitUntilDone(ctx);
  log_.Info("OSPFv3 collector shutting down");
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
    log_.Warn("OSPFv3 collector shutdown timed out after 5s");
    return Fail(Code::kDeadlineExceeded, "collector shutdown timed out");
  }
  log_.Info("OSPFv3 collector shutdown complete");
  return {};
}

void CollectorV3::HelloSender(const Context& ctx) {
  const auto interval = std::chrono::seconds(std::max(1, cfg_.OSPF.Interface.HelloInterval));
  SendHello();
  while (ctx.SleepFor(interval)) SendHello();
}

void CollectorV3::PacketReceiver(const Context& ctx) {
  while (!ctx.Done()) {
    auto pkt = wire_->Next();
    if (!pkt) {
      if (ctx.Done()) return;
      continue;
    }
    HandlePacket(*pkt);
  }
}

void CollectorV3::TopologyTask(const Context& ctx) {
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
      if (adjacency_full_.load()) PublishAreaHeartbeat();
    }
  }
}

void CollectorV3::RetransmitTask(const Context& ctx) {
  while (ctx.SleepFor(kRetransmitTick)) {
    RetransmitLSRequests();
    RetransmitDBDs();
  }
}

// ---- packets ----

void CollectorV3::HandlePacket(const wire::Packet& packet) {
  const wire::IPv6Layer* ip = packet.IPv6();
  if (!ip) return;
  // Extension headers make the packet not count: only a bare OSPF payload does.
  if (ip->next_header != v3::kIPProtocolOSPF) {
    drops_.not_ospf.fetch_add(1);
    return;
  }
  if (ip->src == local_ip_) {
    drops_.own_packet.fetch_add(1);
    return;
  }
  if (ip->payload.size() < v3::kHeaderLength) {
    drops_.too_short.fetch_add(1);
    return;
  }
  const auto payload = ip->payload;
  v3::Header hdr;
  if (auto st = hdr.Unmarshal(payload); !st) {
    drops_.bad_header.fetch_add(1);
    const std::string src = ip->src.String();
    auto v = pkt_warn_.Allow(src, lantix::Now());
    if (v.allowed) {
      log_.Warn("failed to parse OSPFv3 header",
                {Err(st.error()), String("src", src), Int("suppressed", v.suppressed)});
    }
    return;
  }
  if (hdr.RouterID == router_id_) return;
  if (hdr.Version != v3::kVersion) {
    drops_.wrong_version.fetch_add(1);
    log_.Debug("ignoring non-OSPFv3 packet", {Int("version", hdr.Version)});
    return;
  }
  if (hdr.AreaID != area_id_) {
    drops_.wrong_area.fetch_add(1);
    log_.Debug("ignoring packet from different area",
               {String("pkt_area", Dotted(hdr.AreaID)), String("our_area", dotted_area_)});
    return;
  }
  if (hdr.InstanceID != instance_id_) {
    drops_.wrong_instance.fetch_add(1);
    log_.Debug("ignoring packet with different instance ID",
               {Int("pkt_instance", hdr.InstanceID), Int("our_instance", instance_id_)});
    return;
  }
  if (!peer_->Accept(ip->src, hdr.RouterID, hdr.Type, hdr.Type == v3::kPacketHello,
                     [this](uint32_t id) { return neighbors_->Get(id) != nullptr; }, pkt_warn_)) {
    return;
  }
  switch (hdr.Type) {
    case v3::kPacketHello: HandleHello(payload, hdr, ip->src); break;
    case v3::kPacketDBD: HandleDBD(payload, hdr); break;
    case v3::kPacketLSRequest: HandleLSRequest(payload, hdr); break;
    case v3::kPacketLSUpdate: HandleLSUpdate(payload, hdr); break;
    case v3::kPacketLSAck: HandleLSAck(payload, hdr); break;
    default:
      drops_.unknown_type.fetch_add(1);
      log_.Debug("ignoring unknown OSPFv3 packet type", {Int("type", hdr.Type)});
  }
}

void CollectorV3::HandleHello(std::span<const uint8_t> pkt, const v3::Header& hdr, const wire::IPAddr& src) {
  auto parsed = v3::ParseHello(pkt);
  if (!parsed) {
    drops_.malformed.fetch_add(1);
    log_.Warn("failed to parse v3 Hello", {Err(parsed.error())});
    return;
  }
  const auto& hello = parsed->body;
  const auto& ifc = cfg_.OSPF.Interface;
  const auto our_hello = static_cast<uint16_t>(ifc.HelloInterval);
  const auto our_dead = static_cast<uint16_t>(ifc.DeadInterval);
  if (hello.HelloInterval != our_hello) {
    drops_.hello_mismatch.fetch_add(1);
    log_.Warn("Hello interval mismatch, ignoring", {Int("theirs", hello.HelloInterval), Int("ours", our_hello)});
    return;
  }
  if (hello.RouterDeadInterval != our_dead) {
    drops_.hello_mismatch.fetch_add(1);
    log_.Warn("dead interval mismatch, ignoring", {Int("theirs", hello.RouterDeadInterval), Int("ours", our_dead)});
    return;
  }
  if ((hello.Options & v3::kOptionE) != (options_ & v3::kOptionE)) {
    drops_.hello_mismatch.fetch_add(1);
    log_.Warn("options mismatch (E-bit), ignoring",
              {Int("their_options", hello.Options), Int("our_options", options_)});
    return;
  }
  auto nbr = neighbors_->GetOrCreate(hdr.RouterID, Bytes16(src), std::chrono::seconds(ifc.DeadInterval));
  if (!nbr) return;
  if (!nbr->HasOnStateChange()) {
    nbr->SetOurOptions(options_);
    SetupNeighborCallbacks(nbr);
  }
  nbr->HandleHelloReceived(hello, router_id_);
  const uint32_t if_id = nbr->GetInterfaceID();
  if (nbr->GetState() == NeighborState::kFull && if_id != 0 && if_id != last_adv_nbr_if_id_.load()) {
    log_.Info("neighbor Interface ID changed — re-originating v3 Router-LSA", {Int("neighbor_if_id", if_id)});
    OriginateRouterLSA();
  }
  const bool lists_us = std::find(hello.Neighbors.begin(), hello.Neighbors.end(), router_id_) != hello.Neighbors.end();
  log_.Debug("received v3 Hello",
             {String("neighbor", Dotted(hdr.RouterID)), String("state", v3::String(nbr->GetState())),
              Int("priority", hello.RouterPriority), Int("their_neighbors", hello.Neighbors.size()),
              Bool("lists_us", lists_us)});
}

void CollectorV3::SetupNeighborCallbacks(const std::shared_ptr<v3::Neighbor>& nbr) {
  std::weak_ptr<CollectorV3> weak = shared_from_this();
  std::weak_ptr<v3::Neighbor> wn = nbr;
  nbr->SetOnStateChange([weak, wn](NeighborState old_state, NeighborState new_state) {
    auto c = weak.lock();
    auto n = wn.lock();
    if (c && n) c->OnStateChange(n, old_state, new_state);
  });
}

void CollectorV3::OnStateChange(const std::shared_ptr<v3::Neighbor>& nbr, NeighborState old_state,
                                NeighborState new_state) {
  // Only the tunnel's one neighbour owns the adjacency; a leftover entry of another
  // router can neither clear nor set it.
  if (auto bound = peer_->RouterID(); bound && *bound != nbr->RouterID) {
    log_.Debug("ignoring state change of a neighbor that is not the tunnel's peer",
               {String("neighbor", Dotted(nbr->RouterID)), String("new_state", v3::String(new_state))});
    return;
  }
  PublishAdjacencyState(nbr->RouterID, old_state, new_state);
  switch (new_state) {
    case NeighborState::kDown:
    case NeighborState::kInit:
      if (adjacency_full_.exchange(false)) {
        log_.Warn("adjacency lost — publishing empty topology",
                  {String("neighbor", Dotted(nbr->RouterID)), String("new_state", v3::String(new_state))});
        PublishEmptyTopology();
      }
      if (status_func_) status_func_("degraded");
      if (new_state == NeighborState::kDown) neighbors_->ScheduleRemoveDown(nbr->RouterID);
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
      log_.Info("FULL v3 adjacency established!",
                {String("neighbor", Dotted(nbr->RouterID)), Int("lsdb_size", lsdb_->Count())});
      OriginateRouterLSA();
      adjacency_full_.store(true);
      SignalTopologyUpdate();
      if (status_func_) status_func_("running");
      break;
    default:
      break;
  }
}

void CollectorV3::HandleDBD(std::span<const uint8_t> pkt, const v3::Header& hdr) {
  const std::string from = Dotted(hdr.RouterID);
  auto parsed = v3::ParseDBD(pkt);
  if (!parsed) {
    drops_.malformed.fetch_add(1);
    log_.Warn("failed to parse v3 DBD", {Err(parsed.error()), String("from", from)});
    return;
  }
  auto nbr = neighbors_->Get(hdr.RouterID);
  if (!nbr) {
    drops_.unknown_neighbor.fetch_add(1);
    log_.Debug("DBD from unknown neighbor, ignoring", {String("from", from)});
    return;
  }
  const auto& dbd = parsed->body;
  log_.Debug("received v3 DBD", {String("from", from), Int("dd_seq", dbd.DDSeqNumber), Int("flags", dbd.Flags),
                                 Int("lsa_headers", dbd.LSAHeaders.size())});
  auto resp = nbr->HandleDBDReceived(dbd, router_id_);
  if (resp.Reply) SendDBD(*resp.Reply, nbr);
}

void CollectorV3::HandleLSRequest(std::span<const uint8_t> pkt, const v3::Header& hdr) {
  const std::string from = Dotted(hdr.RouterID);
  auto parsed = v3::ParseLSRequest(pkt);
  if (!parsed) {
    drops_.malformed.fetch_add(1);
    log_.Warn("failed to parse v3 LSR", {Err(parsed.error()), String("from", from)});
    return;
  }
  const auto& requests = parsed->body.Requests;
  log_.Debug("received v3 LSR", {String("from", from), Int("entries", requests.size())});
  std::vector<v3::LSAEntry> found;
  for (const auto& key : requests) {
    auto entry = lsdb_->Get(key.LSType, key.LSID, key.AdvRouter);
    if (!entry) {
      log_.Warn("BadLSReq: requested LSA not in LSDB",
                {Int("type", key.LSType), String("lsid", Dotted(key.LSID)), String("adv", Dotted(key.AdvRouter))});
      if (auto nbr = neighbors_->Get(hdr.RouterID)) {
        const auto before = nbr->GetState();
        nbr->HandleBadLSReq();
        // The restarted exchange needs a first DBD, and no reply carries one here.
        if (before >= NeighborState::kExchange && nbr->GetState() == NeighborState::kExStart) {
          if (auto dbd = nbr->BuildInitialExStartDBD()) SendDBD(*dbd, nbr);
        }
      }
      return;
    }
    found.push_back(std::move(*entry));
  }
  if (found.empty()) return;
  std::vector<std::span<const uint8_t>> lsas;
  for (const auto& e : found) lsas.emplace_back(*e.RawBytes);
  SendLSUpdate(lsas);
}

namespace {

// 0: nothing to do (nothing stored, or the received instance is newer); 1: the same
// instance; 2: the stored instance is newer.
int ClassifyFailedLSUv3(const std::optional<v3::LSAEntry>& stored, const v3::LSAHeader& received) {
  if (!stored) return 0;
  int c = v3::CompareLSA(stored->Header, received);
  if (c > 0) return 2;
  if (c == 0) return 1;
  return 0;
}

}  // namespace

void CollectorV3::HandleLSUpdate(std::span<const uint8_t> pkt, const v3::Header& hdr) {
  const std::string from = Dotted(hdr.RouterID);
  auto parsed = v3::ParseLSUpdate(pkt);
  if (!parsed) {
    drops_.malformed.fetch_add(1);
    log_.Warn("failed to parse v3 LSU", {Err(parsed.error()), String("from", from)});
    return;
  }
  const auto& lsas = parsed->body.LSAs;
  log_.Debug("received v3 LSU", {String("from", from), Int("lsas", lsas.size())});
  auto nbr = neighbors_->Get(hdr.RouterID);
  std::vector<v3::LSAHeader> acks;
  for (const auto& raw : lsas) {
    if (raw.size() < v3::kLSAHeaderLength) continue;
    if (!v3::VerifyFletcherChecksum(raw)) {
      drops_.bad_lsa_checksum.fetch_add(1);
      log_.Warn("LSA checksum verification failed, ignoring");
      continue;
    }
    v3::LSAHeader h;
    if (auto st = h.Unmarshal(raw); !st) {
      drops_.bad_lsa_header.fetch_add(1);
      log_.Warn("failed to parse LSA header in v3 LSU", {Err(st.error())});
      continue;
    }
    if (h.AdvRouter == router_id_) {
      HandleSelfOriginatedLSA(h, raw, nbr);
      acks.push_back(h);
      continue;
    }
    if (lsdb_->Install(raw)) {
      log_.Debug("v3 LSA installed in LSDB", {Int("type", h.LSType), String("lsid", Dotted(h.LSID)),
                                              String("adv", Dotted(h.AdvRouter)), Int("seq", h.SeqNumber)});
      if (nbr) nbr->RemoveFromRequestList(v3::KeyOf(h));
      acks.push_back(h);
      continue;
    }
    auto stored = lsdb_->Get(h.LSType, h.LSID, h.AdvRouter);
    switch (ClassifyFailedLSUv3(stored, h)) {
      case 1: acks.push_back(h); break;
      case 2: SendLSUpdate({std::span<const uint8_t>(*stored->RawBytes)}); break;
      default: break;
    }
    if (nbr) nbr->RemoveFromRequestList(v3::KeyOf(h));
  }
  if (!acks.empty()) SendLSAck(acks);
  auto by_type = lsdb_->CountByType();
  log_.Debug("v3 LSDB status",
             {Int("total_lsas", lsdb_->Count()), Int("type_0x2001_router", by_type[v3::kRouterLSA]),
              Int("type_0x2002_network", by_type[v3::kNetworkLSA]),
              Int("type_0x2009_prefix", by_type[v3::kIntraAreaPrefixLSA])});
}

void CollectorV3::HandleSelfOriginatedLSA(const v3::LSAHeader& hdr, std::span<const uint8_t> raw,
                                          const std::shared_ptr<v3::Neighbor>& nbr) {
  auto stored = lsdb_->Get(hdr.LSType, hdr.LSID, hdr.AdvRouter);
  if (!stored || v3::CompareLSA(hdr, stored->Header) > 0) {
    {
      std::lock_guard lock(stale_mu_);
      if (stale_seq_ == 0 || static_cast<int32_t>(stale_seq_) < static_cast<int32_t>(hdr.SeqNumber)) {
        stale_seq_ = hdr.SeqNumber;
        if (hdr.LSType == v3::kRouterLSA && hdr.LSID == 0) {
          stale_raw_.emplace(raw.begin(), raw.end());
        } else {
          stale_raw_.reset();
        }
      }
    }
    log_.Warn("stale self-originated v3 LSA detected, superseding",
              {Int("type", hdr.LSType), String("lsid", Dotted(hdr.LSID)), Int("seq", hdr.SeqNumber)});
    if (nbr) nbr->RemoveFromRequestList(v3::KeyOf(hdr));
    OriginateRouterLSA();
  } else if (nbr) {
    nbr->RemoveFromRequestList(v3::KeyOf(hdr));
  }
}

void CollectorV3::HandleLSAck(std::span<const uint8_t> pkt, const v3::Header& hdr) {
  const std::string from = Dotted(hdr.RouterID);
  auto parsed = v3::ParseLSAck(pkt);
  if (!parsed) {
    drops_.malformed.fetch_add(1);
    log_.Warn("failed to parse v3 LSAck", {Err(parsed.error()), String("from", from)});
    return;
  }
  log_.Debug("received v3 LSAck", {String("from", from), Int("acked", parsed->body.Headers.size())});
}

// ---- sending ----

template <typename P>
std::optional<std::vector<uint8_t>> CollectorV3::SendPacket(const P& packet, const wire::IPAddr& dst, const char* name) {
  if (!wire_) return std::nullopt;
  std::vector<uint8_t> buf = ospf::GetBuffer();
  auto n = packet.Marshal(buf, router_id_, area_id_, instance_id_, local16_, Bytes16(dst));
  if (!n) {
    log_.Error(std::string("failed to marshal v3 ") + name, {Err(n.error())});
    ospf::PutBuffer(std::move(buf));
    return std::nullopt;
  }
  std::span<const uint8_t> bytes(buf.data(), *n);
  if (auto st = wire_->Send(bytes, dst); !st) {
    log_.Error(std::string("failed to send v3 ") + name, {Err(st.error())});
    ospf::PutBuffer(std::move(buf));
    return std::nullopt;
  }
  std::vector<uint8_t> sent(bytes.begin(), bytes.end());
  ospf::PutBuffer(std::move(buf));
  return sent;
}

wire::IPAddr CollectorV3::NeighborDestination(const v3::Neighbor& nbr) const {
  if (AllZero(nbr.Address)) return all_spf_;
  return wire::IPAddr::V6(nbr.Address);
}

void CollectorV3::SendHello() {
  v3::HelloPacket hello;
  hello.InterfaceID = kOwnInterfaceID;
  hello.RouterPriority = static_cast<uint8_t>(cfg_.OSPF.Interface.Priority & 0xFF);
  hello.Options = options_;
  hello.HelloInterval = static_cast<uint16_t>(cfg_.OSPF.Interface.HelloInterval);
  hello.RouterDeadInterval = static_cast<uint16_t>(cfg_.OSPF.Interface.DeadInterval);
  hello.Neighbors = neighbors_->ActiveNeighborIDs();
  if (auto sent = SendPacket(hello, all_spf_, "Hello")) {
    log_.Debug("sent v3 Hello", {Int("neighbors", hello.Neighbors.size()), Int("pkt_len", sent->size())});
  }
}

void CollectorV3::SendDBD(const v3::DBDPacket& dbd, const std::shared_ptr<v3::Neighbor>& nbr) {
  if (!wire_) return;
  const wire::IPAddr dst = NeighborDestination(*nbr);
  std::vector<uint8_t> buf = ospf::GetBuffer();
  auto n = dbd.Marshal(buf, router_id_, area_id_, instance_id_, local16_, Bytes16(dst));
  if (!n) {
    log_.Error("failed to marshal v3 DBD", {Err(n.error())});
    ospf::PutBuffer(std::move(buf));
    return;
  }
  std::span<const uint8_t> bytes(buf.data(), *n);
  nbr->SetLastSentDBD(bytes);
  auto st = wire_->Send(bytes, dst);
  ospf::PutBuffer(std::move(buf));
  if (!st) {
    log_.Error("failed to send v3 DBD", {Err(st.error())});
    return;
  }
  log_.Debug("sent v3 DBD", {Int("dd_seq", dbd.DDSeqNumber), Int("flags", dbd.Flags),
                             Int("lsa_headers", dbd.LSAHeaders.size())});
}

void CollectorV3::SendLSRequests(const std::shared_ptr<v3::Neighbor>& nbr) {
  auto list = nbr->GetRequestList();
  if (list.empty()) return;
  log_.Info("sending v3 LS Requests", {Int("count", list.size())});
  const wire::IPAddr dst = NeighborDestination(*nbr);
  for (size_t i = 0; i < list.size(); i += kLSRBatch) {
    v3::LSRequestPacket lsr;
    lsr.Requests.assign(list.begin() + i, list.begin() + std::min(list.size(), i + kLSRBatch));
    if (SendPacket(lsr, dst, "LSR")) log_.Debug("sent v3 LSR", {Int("entries", lsr.Requests.size())});
  }
}

void CollectorV3::SendLSUpdate(const std::vector<std::span<const uint8_t>>& lsas) {
  v3::LSUpdatePacket lsu;
  lsu.LSAs = lsas;
  if (SendPacket(lsu, all_spf_, "LSU")) log_.Debug("sent v3 LSU", {Int("lsas", lsas.size())});
}

void CollectorV3::SendLSAck(const std::vector<v3::LSAHeader>& headers) {
  v3::LSAckPacket ack;
  ack.Headers = headers;
  if (SendPacket(ack, all_spf_, "LSAck")) log_.Debug("sent v3 LSAck", {Int("acked", headers.size())});
}

void CollectorV3::RetransmitLSRequests() {
  for (uint32_t id : neighbors_->ActiveNeighborIDs()) {
    auto n = neighbors_->Get(id);
    if (!n || !n->NeedsLSRetransmit()) continue;
    log_.Debug("retransmitting v3 LS Requests (database exchange incomplete)", {String("neighbor", Dotted(id))});
    SendLSRequests(n);
  }
}

void CollectorV3::RetransmitDBDs() {
  for (uint32_t id : neighbors_->ActiveNeighborIDs()) {
    auto n = neighbors_->Get(id);
    if (!n || !n->NeedsDBDRetransmit()) continue;
    auto bytes = n->LastSentDBDBytes();
    if (!bytes) continue;
    auto dbd = v3::ParseDBD(*bytes);
    if (!dbd) continue;
    log_.Debug("retransmitting v3 DD (exchange incomplete, master)",
               {String("neighbor", Dotted(id)), Int("dd_seq", dbd->body.DDSeqNumber)});
    SendDBD(dbd->body, n);
  }
}

// ---- own Router-LSA ----

void CollectorV3::OriginateRouterLSA() {
  std::lock_guard orig(originate_mu_);
  const Time now = clock_->Now();
  if (last_originated_ && now - *last_originated_ < kMinLSInterval) {
    auto retry_in = kMinLSInterval - (now - *last_originated_);
    log_.Debug("MinLSInterval not elapsed, deferring v3 Router-LSA origination",
               {logging::Duration("retry_in", retry_in)});
    ScheduleOriginateRetry(retry_in);
    return;
  }
  auto ids = neighbors_->ActiveNeighborIDs();
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  std::vector<v3::RouterLink> links;
  for (uint32_t id : ids) {
    auto n = neighbors_->Get(id);
    if (!n || n->GetState() != NeighborState::kFull) continue;
    const uint32_t nbr_if = n->GetInterfaceID();
    if (nbr_if == 0) {
      log_.Error("neighbor Interface ID unknown — originating v3 Router-LSA with Neighbor Interface ID 0",
                 {String("neighbor", Dotted(id))});
    }
    links.push_back({.Type = v3::kLinkPointToPoint, .Metric = kOwnLinkMetric, .InterfaceID = kOwnInterfaceID,
                     .NeighborInterfaceID = nbr_if, .NeighborRouterID = id});
    break;
  }
  last_adv_nbr_if_id_.store(links.empty() ? 0 : links.front().NeighborInterfaceID);

  auto stored = lsdb_->Get(v3::kRouterLSA, 0, router_id_);
  std::optional<uint32_t> base;
  if (stored) base = stored->Header.SeqNumber;
  uint32_t stale = 0;
  std::optional<std::vector<uint8_t>> stale_raw;
  {
    std::lock_guard lock(stale_mu_);
    stale = stale_seq_;
    stale_seq_ = 0;
    stale_raw = std::move(stale_raw_);
    stale_raw_.reset();
  }
  bool base_is_stale = false;
  if (stale != 0 && (!base || static_cast<int32_t>(*base) < static_cast<int32_t>(stale))) {
    base = stale;
    base_is_stale = true;
  }
  uint32_t seq = v3::kInitialSequenceNumber;
  bool flush = false;
  if (base) {
    if (*base == v3::kMaxSequenceNumber) {
      log_.Warn("v3 Router-LSA reached MaxSeqNumber, flushing before re-originate");
      flush = true;
    } else {
      seq = *base + 1;
    }
  }

  std::vector<uint8_t> buf(256, 0);
  v3::LSAHeader header{.LSAge = 0, .LSType = v3::kRouterLSA, .LSID = 0, .AdvRouter = router_id_, .SeqNumber = seq};
  auto n = v3::MarshalRouterLSA(buf, 0, 0, options_, links, header);
  if (!n) {
    log_.Error("failed to marshal v3 Router-LSA", {Err(n.error())});
    return;
  }
  buf.resize(*n);
  if (flush) {
    // The instance at the highest sequence number must leave the area before the
    // sequence starts over. When it is the router's stale copy, that copy goes out
    // at MaxAge: same sequence number and checksum, so it counts as newer wherever
    // the stale one is held (a MaxAge copy of the lower stored instance would be
    // refused). Without either the MaxAge copy is made from the new LSA.
    v3::LSAHeader stale_header;
    if (base_is_stale && stale_raw && stale_header.Unmarshal(*stale_raw) &&
        stale_header.SeqNumber == v3::kMaxSequenceNumber) {
      FlushSelfOriginatedLSA(stale_header, *stale_raw);
    } else if (stored) {
      FlushSelfOriginatedLSA(stored->Header, *stored->RawBytes);
    } else {
      v3::LSAHeader h = header;
      h.SeqNumber = v3::kMaxSequenceNumber;
      FlushSelfOriginatedLSA(h, buf);
    }
  }
  const bool installed = lsdb_->Install(buf);
  SendLSUpdate({std::span<const uint8_t>(buf)});
  last_originated_ = clock_->Now();
  log_.Info("originated v3 Router-LSA (P2P only, max cost)", {Int("seq", seq), Int("cost", kOwnLinkMetric)});
  // After a flush the MaxAge copy still holds the key in the own database; once
  // aging has removed it, the next origination puts the new instance there.
  if (flush && !installed) ScheduleOriginateRetry(kMinLSInterval);
}

void CollectorV3::ScheduleOriginateRetry(std::chrono::nanoseconds delay) {
  std::lock_guard lock(originate_retry_mu_);
  if (originate_retry_ || stopping_.load()) return;
  std::weak_ptr<CollectorV3> weak = shared_from_this();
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

void CollectorV3::HandleLSARefresh(const v3::LSAKey& key) {
  if (key.LSType == v3::kRouterLSA && key.AdvRouter == router_id_) {
    log_.Info("refreshing self-originated v3 Router-LSA");
    OriginateRouterLSA();
    return;
  }
  log_.Debug("ignoring v3 LSA refresh for non-self-originated LSA",
             {Int("type", key.LSType), String("lsid", Dotted(key.LSID))});
}

void CollectorV3::FlushSelfOriginatedLSA(const v3::LSAHeader& header, std::span<const uint8_t> raw) {
  std::vector<uint8_t> copy(raw.begin(), raw.end());
  if (copy.size() < v3::kLSAHeaderLength) return;
  const uint32_t old_seq = header.SeqNumber;
  const uint32_t new_seq = old_seq == v3::kMaxSequenceNumber ? old_seq : old_seq + 1;
  copy[0] = static_cast<uint8_t>(v3::kMaxAge >> 8);
  copy[1] = static_cast<uint8_t>(v3::kMaxAge & 0xFF);
  copy[12] = static_cast<uint8_t>(new_seq >> 24);
  copy[13] = static_cast<uint8_t>(new_seq >> 16);
  copy[14] = static_cast<uint8_t>(new_seq >> 8);
  copy[15] = static_cast<uint8_t>(new_seq);
  copy[16] = copy[17] = 0;
  const uint16_t sum = v3::FletcherChecksum(copy, 16);
  copy[16] = static_cast<uint8_t>(sum >> 8);
  copy[17] = static_cast<uint8_t>(sum & 0xFF);
  lsdb_->Install(copy);
  SendLSUpdate({std::span<const uint8_t>(copy)});
  log_.Info("flushed stale self-originated v3 LSA with MaxAge",
            {Int("type", header.LSType), String("lsid", Dotted(header.LSID)), Int("old_seq", old_seq),
             Int("new_seq", new_seq)});
}

}  // namespace lantix::collector::ospfv3
