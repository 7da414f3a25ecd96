/*
 * Speaks the OSPFv2 part of one point-to-point adjacency: it checks arriving datagrams, hands the
 * good ones to the shared core, and encodes and signs whatever the core wants sent. Run brings up
 * the tunnel, then opens the wire, then enters the core's task loop, and sending yields nothing
 * until that wire is set. Inbound data goes through defragmentation, address filtering,
 * authentication and header parsing before Dispatch. Outbound packets are marshalled into a pooled
 * buffer, signed into bytes of their own and sent to the configured peer. The neighbour table and
 * the link-state database are shared with the core, which calls the private methods here as hooks.
 */
#include "internal/collector/ospfv2/collector.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "internal/bus/noop.h"
#include "internal/collector/common/run.h"
#include "internal/collector/wire/host_wire.h"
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
using ospf::v2::NeighborState;
using ospfcore::Dotted;
namespace v2 = ospf::v2;

}  // namespace

Result<std::unique_ptr<wire::Wire>> OpenPacketIO(const std::string& iface, const IPAddr& local, const logging::Logger& log) {
  return wire::AsWire(wire::NewPacketIO(iface, local, log));
}

std::shared_ptr<Collector> Collector::New(const config::CollectorConfig& cfg, bool json, logging::Logger log,
                                          std::shared_ptr<bus::MessageBus> mb) {
  return std::shared_ptr<Collector>(new Collector(cfg, json, std::move(log), std::move(mb)));
}

Collector::Collector(const config::CollectorConfig& cfg, bool json, logging::Logger log,
                     std::shared_ptr<bus::MessageBus> mb)
    : Core(cfg, json, log.Component("collector"), std::move(mb), nullptr) {
  // An interface address that does not parse leaves local_ip_ at its default value instead of
  // failing construction; its text form is then empty.
  if (auto p = ParseIPPrefix(cfg_.OSPF.Interface.IP)) local_ip_ = Unmap(p->Address);
  peer_ip_ = wire::ParseAddr(cfg_.OSPF.Interface.Peer);
  peer_ = std::make_unique<common::PointToPointPeer>(peer_ip_, "OSPF", log_);
  auto mask = cfg_.NetworkMask();
  net_mask_ = mask.size() == 4 ? (uint32_t{mask[0]} << 24 | uint32_t{mask[1]} << 16 | uint32_t{mask[2]} << 8 | mask[3])
                               : 0xFFFFFFFFu;
  // The E bit says the area takes external LSAs, so stub and NSSA areas clear it, and an NSSA sets
  // the N/P bit instead. With the values the tests expect, that gives 0x02 for a normal area, 0x00
  // for a stub and 0x08 for an NSSA. Hellos and the own Router-LSA both carry this value.
  options_ = (cfg_.IsStubArea() || cfg_.IsNSSA()) ? 0 : v2::kOptionE;
  if (cfg_.IsNSSA()) options_ |= v2::kOptionNP;
  const auto& a = cfg_.OSPF.Authentication;
  auth_ = v2::NewAuthenticator(a.Type, static_cast<uint8_t>(a.KeyID), a.Key, a.Password, a.Algorithm);
  neighbors_ = v2::NewNeighborTable(static_cast<uint16_t>(cfg_.OSPF.Interface.MTU), log_, clock_);
  lsdb_ = v2::NewLSDB(log_);
  // This is the default; a caller that wants another wire has to replace it before Run, which
  // calls the opener once.
  opener_ = OpenPacketIO;
}

Collector::~Collector() = default;

// ---- run ----

Status Collector::Run(const Context& ctx) {
  SetRunContext(ctx);
  const auto& ifc = cfg_.OSPF.Interface;
  // Comes before the wire, which opens on the interface by name, and is held in a local so that it
  // lives until RunTasks returns.
  auto tunnel = common::RunTunnel::Up(common::TunnelFor(cfg_, ifc.Name, ifc.IP, peer_ip_), log_);
  if (!tunnel) return Fail(tunnel.error());

  auto wire = opener_(ifc.Name, local_ip_, log_);
  if (!wire) return FailWrap(wire.error(), "open packet I/O");
  // From here on the send methods work; before it they return early on the null pointer.
  wire_ = std::shared_ptr<wire::Wire>(std::move(*wire));

  log_.Info("collector started, sending Hellos",
            {String("router_id", Dotted(router_id_)), String("area", dotted_area_), String("interface", ifc.Name),
             String("local_ip", wire::AddrText(local_ip_)), String("peer", wire::AddrText(peer_ip_)),
             Int("hello_interval", ifc.HelloInterval), Int("dead_interval", ifc.DeadInterval),
             String("auth_type", auth_->Name())});

  return RunTasks(ctx);
}

void Collector::LogLSDBStatus() {
  auto by_type = lsdb_->CountByType();
  log_.Debug("LSDB status", {Int("total_lsas", lsdb_->Count()), Int("type1_router", by_type[v2::kRouterLSA]),
                             Int("type2_network", by_type[v2::kNetworkLSA])});
}

// ---- packets ----

DropCounts Collector::Drops() const {
  // Each counter is loaded on its own, so a result taken while packets arrive is not one
  // consistent instant across the reasons.
  DropCounts d;
  FillCommonDrops(d);
  d.not_for_us = drops_.not_for_us.load();
  d.auth_failed = drops_.auth_failed.load();
  return d;
}

void Collector::HandlePacket(const wire::Packet& packet) {
  auto datagram = wire::IPv4Datagram(packet, &defrag_, lantix::Now());
  if (!datagram) return;  // a fragment still waiting for the rest, or not IPv4
  auto payload = wire::OSPFv2Payload(*datagram, local_ip_);
  if (!payload) {
    drops_.not_for_us.fetch_add(1);
    return;
  }
  const std::string src = wire::AddrText(datagram->ip().src);
  const IPAddr src_addr = datagram->ip().src;

  // Authentication runs on the raw payload before the header is parsed, so a packet failing both
  // checks counts as auth_failed and not as bad_header.
  if (auto st = auth_->Verify(*payload); !st) {
    drops_.auth_failed.fetch_add(1);
    // The drop is counted every time, but the warning is throttled by source address; `suppressed`
    // reports the warnings held back.
    auto v = pkt_warn_.Allow(src, lantix::Now());
    if (v.allowed) {
      log_.Warn("auth verification failed", {Err(st.error()), String("src", src), Int("suppressed", v.suppressed)});
    }
    return;
  }
  v2::Header hdr;
  if (auto st = hdr.Unmarshal(*payload); !st) {
    common_drops_.bad_header.fetch_add(1);
    auto v = pkt_warn_.Allow(src, lantix::Now());
    if (v.allowed) {
      log_.Warn("failed to parse OSPF header", {Err(st.error()), String("src", src), Int("suppressed", v.suppressed)});
    }
    return;
  }
  Dispatch(*payload, hdr, src_addr);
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
  // The signed bytes are a separate vector, so the buffer can go back to the pool here, before the
  // result is checked, and every path returns it exactly once.
  ospf::PutBuffer(std::move(buf));
  if (!signed_bytes) {
    log_.Error(std::string("failed to marshal ") + name, {Err(signed_bytes.error())});
    return std::nullopt;
  }
  if (auto st = wire_->Send(*signed_bytes, peer_ip_.value_or(IPAddr{})); !st) {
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

// Takes the same steps as SendPacket but keeps the signed bytes on the neighbour, so the very same
// DBD can be sent again.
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
  // Stored before the send, so a DBD that fails on the wire is still recorded as the last one.
  nbr->SetLastSentDBD(*signed_bytes);
  if (auto st = wire_->Send(*signed_bytes, peer_ip_.value_or(IPAddr{})); !st) {
    log_.Error("failed to send DBD", {Err(st.error())});
    return;
  }
  log_.Debug("sent DBD", {Int("dd_seq", dbd.DDSequence), Int("flags", dbd.Flags),
                          Int("lsa_headers", dbd.LSAHeaders.size())});
}

void Collector::SendLSRequest(const v2::LSRequestPacket& lsr, const v2::Neighbor&) {
  if (SendPacket(lsr, "LSR")) log_.Debug("sent LSR", {Int("entries", lsr.Requests.size())});
}

void Collector::SendLSUpdate(const std::vector<std::span<const uint8_t>>& lsas) {
  v2::LSUpdatePacket lsu;
  lsu.LSAs.reserve(lsas.size());
  for (auto raw : lsas) lsu.LSAs.emplace_back(raw.begin(), raw.end());
  // A failed send returns here, so LSAs that never left are not put on a retransmit list.
  if (!SendPacket(lsu, "LSU")) return;
  std::vector<v2::LSAKey> keys;
  for (const auto& raw : lsu.LSAs) {
    // An LSA too short for a header has no key to wait for; it is sent but not tracked.
    if (raw.size() < v2::kLSAHeaderLength) continue;
    v2::LSAHeader h;
    if (h.Unmarshal(raw)) keys.push_back(h.Key());
  }
  if (!keys.empty()) {
    for (uint32_t id : neighbors_->ActiveNeighborIDs()) {
      // The neighbour may have gone since the IDs were listed, hence the null check.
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

// ---- own Router-LSA ----

std::optional<std::vector<v2::RouterLink>> Collector::OwnRouterLinks() {
  // Three results differ: nullopt when there is no active neighbour, an empty list when none of
  // them is Full, and one link when one is.
  auto ids = neighbors_->ActiveNeighborIDs();
  if (ids.empty()) return std::nullopt;
  // Sorting makes the choice repeatable: the Full neighbour with the lowest router ID gets the
  // single link.
  std::sort(ids.begin(), ids.end());
  std::vector<v2::RouterLink> links;
  for (uint32_t id : ids) {
    auto n = neighbors_->Get(id);
    if (n && n->GetState() == NeighborState::kFull) {
      links.push_back({.LinkID = id, .LinkData = IPv4Number(local_ip_).value_or(0), .Type = v2::kLinkPointToPoint,
                       .NumTOS = 0, .Metric = kOwnLinkMetric, .TOSMetrics = {}});
      break;
    }
  }
  return links;
}

Result<std::vector<uint8_t>> Collector::MarshalOwnRouterLSA(uint32_t seq, const std::vector<v2::RouterLink>& links) {
  std::vector<uint8_t> buf(256, 0);
  v2::LSAHeader header{.LSAge = 0, .Options = options_, .LSType = v2::kRouterLSA, .LSID = router_id_,
                       .AdvRouter = router_id_, .SeqNumber = seq};
  // The 256 bytes leave ample room: a 20-byte header, 4 bytes of flags and link count and one
  // 12-byte link make 36, and the buffer is then cut to the written length.
  auto n = v2::MarshalRouterLSA(buf, 0, 0, links, header);
  if (!n) return Fail(n.error());
  buf.resize(*n);
  return buf;
}

}  // namespace lantix::collector::ospfv2
