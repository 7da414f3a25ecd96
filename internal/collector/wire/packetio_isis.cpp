/*
 * Carries IS-IS PDUs over an IPv4 underlay: outgoing ones get a GRE header and leave through a raw
 * socket, incoming ones are cut out of the GRE packets a live capture sees. NewPacketIOISIS opens
 * the send socket first and the capture second, and both end up in io_, which Send, PacketSource
 * and Close share. Captured packets do not pass through the object again: the reader hands each
 * one to ISISFromPacket with a Reassembler kept between calls, since one datagram may arrive as
 * several packets.
 */
#include "internal/collector/wire/packetio_isis.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <vector>

#include "internal/collector/wire/capture_frame.h"
#include "internal/collector/wire/gre_frame.h"
#include "internal/collector/wire/packetio.h"
#include "internal/collector/wire/rawsock.h"

namespace lantix::collector::wire {

using logging::String;

Result<std::string> InterfaceForIP(const IPAddr& ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(ErrnoError(errno));
  // Interfaces in index order, each with the addresses it carries.
  struct Match {
    unsigned index;
    std::string name;
  };
  std::vector<Match> matches;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // ifa_addr is null for an entry without an address, so this check must come before sa_family
    // is read.
    if (!a->ifa_name || !a->ifa_addr) continue;
    IPAddr addr;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      addr = IPv4Addr(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      addr = Unmap(IPv6Addr(sin6->sin6_addr.s6_addr));
    } else {
      continue;
    }
    if (addr == Unmap(ip)) matches.push_back({::if_nametoindex(a->ifa_name), a->ifa_name});
  }
  ::freeifaddrs(list);
  if (matches.empty()) {
    return Fail(Code::kNotFound, fmt::format("no interface found with address {}", AddrText(ip)));
  }
  // getifaddrs promises no order, so the index decides: of matches at index 7 and 3, the one at 3
  // is returned.
  auto first = std::min_element(matches.begin(), matches.end(),
                                 [](const Match& a, const Match& b) { return a.index < b.index; });
  return first->name;
}

std::string ISISCaptureFilter(const IPAddr& local, const IPAddr& remote) {
  // The remote end is the source here, so packets the collector itself sends to the remote do not
  // match.
  return fmt::format("proto gre and src host {} and dst host {}", AddrText(remote), AddrText(local));
}

PacketIOISIS::PacketIOISIS(std::string iface, IPAddr local, IPAddr remote, logging::Logger log)
    : underlayIface_(std::move(iface)), localUnderlay_(local), remoteUnderlay_(remote),
      log_(std::move(log)) {}

PacketIOISIS::~PacketIOISIS() = default;

Result<std::unique_ptr<PacketIOISIS>> NewPacketIOISIS(const std::string& underlay_iface,
                                                      const IPAddr& local, const IPAddr& remote,
                                                      const logging::Logger& log) {
  const auto local4 = IPv4Bytes(local), remote4 = IPv4Bytes(remote);
  if (!local4) {
    return Fail(Code::kInvalid, fmt::format("IS-IS CLNS-over-GRE requires IPv4 underlay, got local {}",
                                            AddrText(local)));
  }
  if (!remote4) {
    return Fail(Code::kInvalid, fmt::format("IS-IS CLNS-over-GRE requires IPv4 underlay, got remote {}",
                                            AddrText(remote)));
  }
  // Rebuilding both addresses from their four bytes stores a mapped address as plain IPv4, as the
  // AF_INET socket needs.
  std::unique_ptr<PacketIOISIS> pio(new PacketIOISIS(
      underlay_iface, IPv4Addr(*local4), IPv4Addr(*remote4),
      log.Component("packetio-isis").With({String("underlay", underlay_iface)})));
  if (auto st = pio->OpenSendSocket(); !st) return FailWrap(st.error(), "open send socket");
  if (auto st = pio->OpenPcap(); !st) {
    // io_ already holds the send socket at this point, so it is closed before the error is
    // returned.
    pio->Close();
    return FailWrap(st.error(), "open pcap");
  }
  return pio;
}

Status PacketIOISIS::OpenSendSocket() {
  auto fd = OpenRawSocket(AF_INET, kIPProtocolGRE);
  if (!fd) {
    return Fail(fd.error().code(), fmt::format("create raw GRE socket: {} (need root or CAP_NET_RAW)",
                                               fd.error().message()));
  }
  int s = *fd;
  // Until SetSocket hands the descriptor to io_, every failing step has to close it itself.
  if (auto st = BindAddress(s, localUnderlay_); !st) {
    CloseFD(s);
    return FailWrap(st.error(), BindPhrase(localUnderlay_, underlayIface_));
  }
  if (auto st = SetIntOption(s, IPPROTO_IP, IP_TTL, kGRETTL); !st) {
    CloseFD(s);
    return FailWrap(st.error(), "set IP_TTL");
  }
  io_.SetSocket(s);
  log_.Debug("raw GRE send socket opened (proto 47, OSI 0x00FE)");
  return Ok();
}

Status PacketIOISIS::OpenPcap() {
  auto cap = Capture::OpenLive(underlayIface_);
  if (!cap) return Fail(cap.error());
  std::string filter = ISISCaptureFilter(localUnderlay_, remoteUnderlay_);
  if (auto st = (*cap)->SetFilter(filter); !st) {
    (*cap)->Close();
    return Fail(st.error());
  }
  io_.SetCapture(std::move(*cap));
  log_.Debug("pcap receive handle opened on underlay", {String("filter", filter)});
  return Ok();
}

Status PacketIOISIS::Send(std::span<const uint8_t> pdu) {
  // The GRE header takes 4 bytes, so a 100-byte PDU leaves as 104 bytes behind the kernel's IP
  // header.
  std::vector<uint8_t> buf = EncodeGREISIS(pdu);
  if (auto st = io_.SendTo(AF_INET, buf, remoteUnderlay_); !st) {
    return FailWrap(st.error(), fmt::format("sendto {}", AddrText(remoteUnderlay_)));
  }
  return Ok();
}

void PacketIOISIS::Close() {
  io_.Close();
  log_.Debug("IS-IS packet I/O closed");
}

std::optional<ReceivedISIS> ISISFromPacket(const Packet& packet, Reassembler& defrag, Time now) {
  auto d = IPv4Datagram(packet, &defrag, now);
  if (!d || d->ip().protocol != kIPProtocolGRE) return std::nullopt;
  auto pdu = ISISPDUFromGRE(d->payload());
  if (!pdu) return std::nullopt;
  // Relies on a moved Datagram leaving its bytes in place, because pdu was cut from d before the
  // move and still points at them.
  return ReceivedISIS{std::move(*d), *pdu};
}

}  // namespace lantix::collector::wire
