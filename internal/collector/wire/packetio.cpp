#include "internal/collector/wire/packetio.h"

#include <fmt/format.h>
#include <netinet/in.h>

#include <cstring>

#include "internal/collector/wire/rawsock.h"

namespace lantix::collector::wire {

using logging::Int;
using logging::String;

PacketIO::PacketIO(std::string iface, IPAddr local, logging::Logger log)
    : ifaceName_(std::move(iface)), localIP_(local), log_(std::move(log)) {}

PacketIO::~PacketIO() = default;

Result<std::unique_ptr<PacketIO>> NewPacketIO(const std::string& iface, const IPAddr& local,
                                              const logging::Logger& log) {
  const auto local4 = IPv4Bytes(local);
  if (!local4) {
    return Fail(Code::kInvalid,
                fmt::format("OSPFv2 PacketIO requires IPv4 address, got {}", AddrText(local)));
  }
  std::unique_ptr<PacketIO> pio(new PacketIO(
      iface, IPv4Addr(*local4),
      log.Component("packetio").With({String("iface", iface)})));
  if (auto st = pio->OpenSendSocket(); !st) return FailWrap(st.error(), "open send socket");
  if (auto st = pio->OpenPcap(); !st) {
    pio->Close();
    return FailWrap(st.error(), "open pcap");
  }
  return pio;
}

Status PacketIO::OpenSendSocket() {
  auto fd = OpenRawSocket(AF_INET, kIPProtocolOSPF);
  if (!fd) {
    return Fail(fd.error().code(), fmt::format("create raw socket: {} (need root or CAP_NET_RAW)",
                                               fd.error().message()));
  }
  int s = *fd;
  auto fail = [&](const Error& err, std::string phrase) {
    CloseFD(s);
    return FailWrap(err, phrase);
  };
  if (auto st = BindAddress(s, localIP_); !st) {
    return fail(st.error(), BindPhrase(localIP_, ifaceName_));
  }
  if (auto st = SetIntOption(s, IPPROTO_IP, IP_TTL, kOSPFTTL); !st) return fail(st.error(), "set IP_TTL");
  if (auto st = SetIntOption(s, IPPROTO_IP, IP_TOS, kOSPFTOS); !st) return fail(st.error(), "set IP_TOS");

  auto local4 = *IPv4Bytes(localIP_);
  ip_mreq mif{};
  std::memcpy(&mif.imr_interface, local4.data(), 4);
  if (::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof mif) != 0) {
    return fail(ErrnoError(errno), "set IP_MULTICAST_IF");
  }
  if (auto st = SetIntOption(s, IPPROTO_IP, IP_MULTICAST_LOOP, 0); !st) {
    return fail(st.error(), "set IP_MULTICAST_LOOP");
  }
  ip_mreq join{};
  auto group = *IPv4Bytes(*ParseAddr(kAllSPFRouters));
  std::memcpy(&join.imr_multiaddr, group.data(), 4);
  std::memcpy(&join.imr_interface, local4.data(), 4);
  if (::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    Error err = Wrap(ErrnoError(errno), fmt::format("join multicast {}", kAllSPFRouters));
    return fail(err, "join multicast");
  }
  log_.Debug("joined multicast group", {String("group", kAllSPFRouters)});
  if (auto st = SetIntOption(s, IPPROTO_IP, IP_MULTICAST_TTL, kOSPFTTL); !st) {
    return fail(st.error(), "set IP_MULTICAST_TTL");
  }
  io_.SetSocket(s);
  log_.Debug("raw send socket opened");
  return Ok();
}

Result<std::shared_ptr<Capture>> OpenOSPFCapture(const std::string& iface,
                                                 const std::string& filter,
                                                 const char* non_ethernet_warning,
                                                 const logging::Logger& log) {
  auto cap = Capture::OpenLive(iface);
  if (!cap) return Fail(cap.error());
  if ((*cap)->LinkType() == kLinkTypeEthernet) {
    if (auto st = (*cap)->SetFilter(filter); !st) {
      (*cap)->Close();
      return Fail(st.error());
    }
    log.Debug("BPF filter applied", {String("filter", filter)});
  } else {
    log.Warn(non_ethernet_warning, {Int("link_type", (*cap)->LinkType())});
  }
  log.Debug("pcap receive handle opened");
  return cap;
}

Status PacketIO::OpenPcap() {
  auto cap = OpenOSPFCapture(
      ifaceName_, kOSPFv2Filter,
      "non-Ethernet interface detected, skipping BPF filter (libpcap arptype 778 workaround)",
      log_);
  if (!cap) return Fail(cap.error());
  io_.SetCapture(std::move(*cap));
  return Ok();
}

Status PacketIO::Send(std::span<const uint8_t> packet, const IPAddr& dst) {
  if (!IPv4Bytes(dst)) {
    return Fail(Code::kInvalid,
                fmt::format("OSPFv2 Send requires IPv4 destination, got {}", AddrText(dst)));
  }
  if (auto st = io_.SendTo(AF_INET, packet, dst); !st) {
    return FailWrap(st.error(), fmt::format("sendto {}", AddrText(dst)));
  }
  return Ok();
}

Status PacketIO::SendMulticast(std::span<const uint8_t> packet) {
  return Send(packet, *ParseAddr(kAllSPFRouters));
}

void PacketIO::Close() {
  io_.Close();
  log_.Debug("packet I/O closed");
}

WarnThrottle::Verdict WarnThrottle::Allow(const std::string& key, Time now) {
  auto it = last_.find(key);
  if (it != last_.end() && now - it->second < kWindow) {
    ++suppressed_[key];
    return {false, 0};
  }
  int64_t refused = 0;
  if (auto s = suppressed_.find(key); s != suppressed_.end()) {
    refused = s->second;
    s->second = 0;
  }
  if (it != last_.end()) {
    it->second = now;
  } else {
    if (last_.size() >= kMaxKeys) Prune(now);
    last_.emplace(key, now);
  }
  return {true, refused};
}

void WarnThrottle::Prune(Time now) {
  for (auto it = last_.begin(); it != last_.end();) {
    if (now - it->second >= kWindow) {
      suppressed_.erase(it->first);
      it = last_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<Datagram> IPv4Datagram(const Packet& packet, Reassembler* defrag, Time now) {
  const IPv4Layer* ip = packet.IPv4();
  if (!ip) return std::nullopt;
  if (!ip->IsFragment()) return Datagram::Of(*ip);
  if (!defrag) return std::nullopt;
  auto r = defrag->Process(*ip, now);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

std::optional<std::span<const uint8_t>> OSPFv2Payload(const Datagram& datagram,
                                                      const IPAddr& local) {
  const IPv4Layer& ip = datagram.ip();
  if (ip.protocol != kIPProtocolOSPF) return std::nullopt;
  if (ip.src == local) return std::nullopt;
  if (ip.payload.size() < kOSPFv2HeaderSize) return std::nullopt;
  return ip.payload;
}

std::optional<std::span<const uint8_t>> OSPFv3Payload(const Packet& packet, const IPAddr& local) {
  const IPv6Layer* ip = packet.IPv6();
  if (!ip) return std::nullopt;
  if (ip->next_header != kIPProtocolOSPF) return std::nullopt;
  if (ip->src == local) return std::nullopt;
  if (ip->payload.size() < kOSPFv3HeaderSize) return std::nullopt;
  return ip->payload;
}

}  // namespace lantix::collector::wire
