/*
 * Supplies the OSPFv3 half of a collector built on the Core base class: it opens the link, screens
 * incoming IPv6 packets, marshals outgoing ones and describes the collector's own Router-LSA. Run
 * brings up the tunnel, resolves the link-local address, opens the wire and only then starts the
 * tasks, each step relying on the one before. Received packets pass through HandlePacket to
 * Dispatch, and replies leave through the Send methods, which do nothing until the wire is open.
 * The neighbor Interface ID last put in the Router-LSA is remembered, so that a later Hello can
 * show that the LSA is out of date.
 */
#include "internal/collector/ospfv3/collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>

#include "internal/bus/noop.h"
#include "internal/collector/common/run.h"
#include "internal/collector/wire/host_wire.h"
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
using ospf::v3::NeighborState;
using ospfcore::Dotted;
namespace v3 = ospf::v3;

// An address of neither family becomes sixteen zero bytes, which NeighborDestination takes to mean
// that no neighbor address is known.
v3::IPv6Address Bytes16(const IPAddr& ip) {
  v3::IPv6Address out{};
  if (ip.Family == 4 || ip.Family == 6) out = IPv6Form(ip);
  return out;
}

bool AllZero(const v3::IPv6Address& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

v3::IPv6Address Version::NeighborAddress(const IPAddr& src) { return Bytes16(src); }

Result<std::unique_ptr<wire::Wire>> OpenPacketIOV6(const std::string& iface, const IPAddr& local,
                                             const logging::Logger& log) {
  return wire::AsWire(wire::NewPacketIOV6(iface, local, log));
}

std::shared_ptr<CollectorV3> CollectorV3::NewV3(const config::CollectorConfig& cfg, bool json, logging::Logger log,
                                                std::shared_ptr<bus::MessageBus> mb,
                                                std::shared_ptr<lantix::Clock> clock) {
  return std::shared_ptr<CollectorV3>(new CollectorV3(cfg, json, std::move(log), std::move(mb), std::move(clock)));
}

CollectorV3::CollectorV3(const config::CollectorConfig& cfg, bool json, logging::Logger log,
                         std::shared_ptr<bus::MessageBus> mb, std::shared_ptr<lantix::Clock> clock)
    : Core(cfg, json, log.Component("collector-v3"), std::move(mb), std::move(clock)) {
  instance_id_ = cfg_.InstanceID();
  // Holds only until Run puts the interface's link-local address in its place.
  if (auto p = ParseIPPrefix(cfg_.OSPF.Interface.IP)) local_ip_ = Unmap(p->Address);
  local16_ = Bytes16(local_ip_);
  peer_ip_ = wire::ParseAddr(cfg_.OSPF.Interface.Peer);
  // The configured peer is the tunnel's far end for the GRE manager, not necessarily
  // the link-local source of the router's packets: the first Hello binds that.
  peer_ = std::make_unique<common::PointToPointPeer>(std::nullopt, "OSPFv3", log_);
  all_spf_ = *wire::ParseAddr(wire::kAllSPFRoutersV6);
  options_ = v3::kOptionV6;
  // OSPF routers refuse a neighbor whose E or N bit differs from their own, so these must follow
  // the area type: a normal area gives V6 and E, a stub area V6 alone, an NSSA V6 and N.
  if (!cfg_.IsStubArea() && !cfg_.IsNSSA()) options_ |= v3::kOptionE;
  if (cfg_.IsNSSA()) options_ |= v3::kOptionN;
  if (cfg_.Collector.ProtocolInstance.AddressFamily == "ipv4") options_ |= v3::kOptionAF;
  neighbors_ = v3::NewNeighborTable(static_cast<uint16_t>(cfg_.OSPF.Interface.MTU), log_, clock_);
  lsdb_ = v3::NewLSDB(log_, v3::LSDBOptions{.clock = clock_});
  opener_ = OpenPacketIOV6;
  resolver_ = wire::LinkLocalAddr;
}

CollectorV3::~CollectorV3() = default;

// Has to be called before Run, which uses the resolver once while starting up.
void CollectorV3::SetLinkLocalResolver(LinkLocalResolver resolver) { resolver_ = std::move(resolver); }

IPAddr CollectorV3::LocalIP() const {
  // Run replaces the address while other threads may be asking for it.
  std::lock_guard lock(local_mu_);
  return local_ip_;
}

DropCounts CollectorV3::Drops() const {
  DropCounts d;
  FillCommonDrops(d);
  // Added, not assigned, because FillCommonDrops may already have put a count in this field. The
  // counters are loaded one by one, so under traffic the result is not a snapshot of a single
  // moment.
  d.own_packet += drops_.own_source.load();
  d.not_ospf = drops_.not_ospf.load();
  d.too_short = drops_.too_short.load();
  d.wrong_instance = drops_.wrong_instance.load();
  return d;
}

// ---- run ----

Status CollectorV3::Run(const Context& ctx) {
  SetRunContext(ctx);
  const auto& ifc = cfg_.OSPF.Interface;

  // Kept in a local so that it lives until Run returns, past the end of the tasks.
  auto tunnel = common::RunTunnel::Up(common::TunnelFor(cfg_, ifc.Name, ifc.IP, peer_ip_), log_);
  if (!tunnel) return Fail(tunnel.error());

  // Comes after the tunnel, since the interface may not exist or have an address before that.
  // OSPFv3 uses link-local source addresses, so the configured address won't do.
  auto ll = resolver_(ifc.Name);
  if (!ll) return FailWrap(ll.error(), fmt::format("resolve link-local on {}", ifc.Name));
  {
    // The lock serves LocalIP. HandlePacket and SendPacket read these two fields without it, so
    // they must not change once RunTasks has started.
    std::lock_guard lock(local_mu_);
    local_ip_ = *ll;
    local16_ = Bytes16(local_ip_);
  }

  auto wire = opener_(ifc.Name, local_ip_, log_);
  if (!wire) return FailWrap(wire.error(), "open IPv6 packet I/O");
  wire_ = std::shared_ptr<wire::Wire>(std::move(*wire));

  log_.Info("OSPFv3 collector started, sending Hellos",
            {String("router_id", Dotted(router_id_)), String("area", dotted_area_), String("interface", ifc.Name),
             String("local_ip", wire::AddrText(local_ip_)), String("peer", wire::AddrText(peer_ip_)),
             Int("instance_id", instance_id_), String("address_family", cfg_.Collector.ProtocolInstance.AddressFamily),
             Int("hello_interval", ifc.HelloInterval), Int("dead_interval", ifc.DeadInterval)});

  return RunTasks(ctx);
}

// ---- packets ----

void CollectorV3::HandlePacket(const wire::Packet& packet) {
  // The checks run in order and the first to fail decides the counter, so a packet is counted at
  // most once here. One without an IPv6 layer is dropped uncounted.
  const wire::IPv6Layer* ip = packet.IPv6();
  if (!ip) return;
  // Extension headers make the packet not count: only a bare OSPF payload does.
  if (ip->next_header != v3::kIPProtocolOSPF) {
    drops_.not_ospf.fetch_add(1);
    return;
  }
  // Hellos, updates and acks go to a multicast group, so the collector can see its own packets
  // come back.
  if (ip->src == local_ip_) {
    drops_.own_source.fetch_add(1);
    return;
  }
  // Tested before parsing, so truncated packets count as too_short and not as bad_header.
  if (ip->payload.size() < v3::kHeaderLength) {
    drops_.too_short.fetch_add(1);
    return;
  }
  const auto payload = ip->payload;
  v3::Header hdr;
  if (auto st = hdr.Unmarshal(payload); !st) {
    common_drops_.bad_header.fetch_add(1);
    const std::string src = wire::AddrText(ip->src);
    // Warnings are limited per source address, but the counter above rises for every bad header.
    // The suppressed field tells how many were held back.
    auto v = pkt_warn_.Allow(src, lantix::Now());
    if (v.allowed) {
      log_.Warn("failed to parse OSPFv3 header",
                {Err(st.error()), String("src", src), Int("suppressed", v.suppressed)});
    }
    return;
  }
  Dispatch(payload, hdr, ip->src);
}

bool CollectorV3::AcceptHeader(const v3::Header& hdr) {
  // The Instance ID lets several OSPFv3 instances share one link, so a mismatch is normal traffic
  // for someone else and is logged at debug level only.
  if (hdr.InstanceID == instance_id_) return true;
  drops_.wrong_instance.fetch_add(1);
  log_.Debug("ignoring packet with different instance ID",
             {Int("pkt_instance", hdr.InstanceID), Int("our_instance", instance_id_)});
  return false;
}

void CollectorV3::AfterHello(const NbrPtr& nbr) {
  const uint32_t if_id = nbr->InterfaceID();
  // Example: the LSA was sent with neighbor ID 5 and a Full neighbor now says 7, so it is
  // originated again. Once OwnRouterLinks has stored 7, further Hellos with 7 do nothing. An ID of
  // 0 means not yet known and never triggers this.
  if (nbr->GetState() == NeighborState::kFull && if_id != 0 && if_id != last_adv_nbr_if_id_.load()) {
    log_.Info("neighbor Interface ID changed — re-originating v3 Router-LSA", {Int("neighbor_if_id", if_id)});
    OriginateRouterLSA();
  }
}

void CollectorV3::LogLSDBStatus() {
  auto by_type = lsdb_->CountByType();
  // LSA types without a field of their own show up only in the total.
  log_.Debug("v3 LSDB status",
             {Int("total_lsas", lsdb_->Count()), Int("type_0x2001_router", by_type[v3::kRouterLSA]),
              Int("type_0x2002_network", by_type[v3::kNetworkLSA]),
              Int("type_0x2009_prefix", by_type[v3::kIntraAreaPrefixLSA])});
}

// ---- sending ----

template <typename P>
std::optional<std::vector<uint8_t>> CollectorV3::SendPacket(const P& packet, const IPAddr& dst, const char* name) {
  // Returns the bytes sent, or nullopt if nothing went out. Every exit after GetBuffer must hand
  // the buffer back to the pool.
  if (!wire_) return std::nullopt;
  std::vector<uint8_t> buf = ospf::GetBuffer();
  // The OSPFv3 checksum covers the IPv6 source and destination, so the address given here must be
  // the one passed to Send.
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
  // Copied before the buffer goes back to the pool, because the span points into it.
  std::vector<uint8_t> sent(bytes.begin(), bytes.end());
  ospf::PutBuffer(std::move(buf));
  return sent;
}

IPAddr CollectorV3::NeighborDestination(const v3::Neighbor& nbr) const {
  if (AllZero(nbr.GetAddress())) return all_spf_;
  return IPv6Addr(nbr.GetAddress());
}

void CollectorV3::SendHello() {
  v3::HelloPacket hello;
  // The same constant goes into the Router-LSA link, so that the interface named there is the one
  // the neighbor learned from the Hello.
  hello.InterfaceID = kOwnInterfaceID;
  hello.RouterPriority = static_cast<uint8_t>(cfg_.OSPF.Interface.Priority & 0xFF);
  hello.Options = options_;
  hello.HelloInterval = static_cast<uint16_t>(cfg_.OSPF.Interface.HelloInterval);
  hello.RouterDeadInterval = static_cast<uint16_t>(cfg_.OSPF.Interface.DeadInterval);
  // A neighbor that finds its own router ID in this list knows that the link works both ways;
  // without it the adjacency can't form.
  hello.Neighbors = neighbors_->ActiveNeighborIDs();
  if (auto sent = SendPacket(hello, all_spf_, "Hello")) {
    log_.Debug("sent v3 Hello", {Int("neighbors", hello.Neighbors.size()), Int("pkt_len", sent->size())});
  }
}

void CollectorV3::SendDBD(const v3::DBDPacket& dbd, const std::shared_ptr<v3::Neighbor>& nbr) {
  if (!wire_) return;
  const IPAddr dst = NeighborDestination(*nbr);
  std::vector<uint8_t> buf = ospf::GetBuffer();
  auto n = dbd.Marshal(buf, router_id_, area_id_, instance_id_, local16_, Bytes16(dst));
  if (!n) {
    log_.Error("failed to marshal v3 DBD", {Err(n.error())});
    ospf::PutBuffer(std::move(buf));
    return;
  }
  std::span<const uint8_t> bytes(buf.data(), *n);
  // Recorded before sending, which is why SendPacket isn't used here: the DBD is already on record
  // if the reply comes at once, and also if the send fails.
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

void CollectorV3::SendLSRequest(const v3::LSRequestPacket& lsr, const v3::Neighbor& nbr) {
  if (SendPacket(lsr, NeighborDestination(nbr), "LSR")) log_.Debug("sent v3 LSR", {Int("entries", lsr.Requests.size())});
}

void CollectorV3::SendLSUpdate(const std::vector<std::span<const uint8_t>>& lsas) {
  v3::LSUpdatePacket lsu;
  // These are views, so the caller's LSA bytes must stay alive until SendPacket has marshalled
  // them.
  lsu.LSAs = lsas;
  if (SendPacket(lsu, all_spf_, "LSU")) log_.Debug("sent v3 LSU", {Int("lsas", lsas.size())});
}

void CollectorV3::SendLSAck(const std::vector<v3::LSAHeader>& headers) {
  v3::LSAckPacket ack;
  ack.Headers = headers;
  if (SendPacket(ack, all_spf_, "LSAck")) log_.Debug("sent v3 LSAck", {Int("acked", headers.size())});
}

// ---- own Router-LSA ----

std::optional<std::vector<v3::RouterLink>> CollectorV3::OwnRouterLinks() {
  // There are three outcomes: nullopt when no neighbor is active, an empty list when none of the
  // active ones is Full, and otherwise exactly one link.
  auto ids = neighbors_->ActiveNeighborIDs();
  if (ids.empty()) return std::nullopt;
  // Sorting makes the choice independent of table order: with several Full neighbors the lowest
  // router ID wins, as the loop stops at its first link.
  std::sort(ids.begin(), ids.end());
  std::vector<v3::RouterLink> links;
  for (uint32_t id : ids) {
    auto n = neighbors_->Get(id);
    // The neighbor may have gone from the table since the IDs were listed.
    if (!n || n->GetState() != NeighborState::kFull) continue;
    const uint32_t nbr_if = n->InterfaceID();
    // The link is still advertised with 0; AfterHello originates the LSA again once a Hello brings
    // the real ID.
    if (nbr_if == 0) {
      log_.Error("neighbor Interface ID unknown — originating v3 Router-LSA with Neighbor Interface ID 0",
                 {String("neighbor", Dotted(id))});
    }
    links.push_back({.Type = v3::kLinkPointToPoint, .Metric = kOwnLinkMetric, .InterfaceID = kOwnInterfaceID,
                     .NeighborInterfaceID = nbr_if, .NeighborRouterID = id});
    break;
  }
  // With no link this stores 0, so the next Hello from a Full neighbor with a nonzero ID counts as
  // a change.
  last_adv_nbr_if_id_.store(links.empty() ? 0 : links.front().NeighborInterfaceID);
  return links;
}

Result<std::vector<uint8_t>> CollectorV3::MarshalOwnRouterLSA(uint32_t seq, const std::vector<v3::RouterLink>& links) {
  // Ample for the single link OwnRouterLinks can return: 20 bytes of LSA header, 4 of flags and
  // options and 16 for the link make 40, and the buffer is then cut to the length written.
  std::vector<uint8_t> buf(256, 0);
  v3::LSAHeader header{.LSAge = 0, .LSType = v3::kRouterLSA, .LSID = 0, .AdvRouter = router_id_, .SeqNumber = seq};
  auto n = v3::MarshalRouterLSA(buf, 0, 0, options_, links, header);
  if (!n) return Fail(n.error());
  buf.resize(*n);
  return buf;
}

}  // namespace lantix::collector::ospfv3
