/*
 * Finds a bindable link-local address and runs OSPFv3 packet I/O over a raw socket and a capture.
 * A caller normally gets the address from LinkLocalAddr and hands it to NewPacketIOV6, which opens
 * the socket first and the capture second. Both end up in io_, through which sending, receiving
 * and closing go. The interface index looked up at creation is reused for the bind, the multicast
 * membership and each send, so an object stays tied to that one interface.
 */
#include "internal/collector/wire/packetio_v6.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/collector/wire/capture_frame.h"
#include "internal/collector/wire/packetio.h"
#include "internal/collector/wire/rawsock.h"

namespace lantix::collector::wire {

using logging::Err;
using logging::String;

namespace {

// 30 attempts with 100 ms pauses make the 3 s that LinkLocalAddr names in its error text; change
// them together.
constexpr int kLinkLocalAttempts = 30;
constexpr std::chrono::milliseconds kLinkLocalPause{100};

// Address flags of the kernel (IFA_F_*) that make an address unusable as a source:
// duplicate-address detection still running, or failed.
constexpr unsigned kIfaTentative = 0x40;
constexpr unsigned kIfaDADFailed = 0x08;

// The IPv6 addresses of `iface` that cannot be bound yet, from the kernel's address
// list of the calling thread's network namespace (one line per address: 32 hex
// digits, index, prefix length, scope, flags, name). Empty when the list cannot be read.
std::set<std::string> UnusableAddresses(const std::string& iface) {
  std::set<std::string> out;
  // A network namespace belongs to a thread, so the path goes through thread-self: /proc/self
  // would show the main thread's namespace. If the file cannot be opened, the first getline fails
  // and the set stays empty, so no address is ruled out.
  std::ifstream in("/proc/thread-self/net/if_inet6");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hex, index, plen, scope, flags, name;
    if (!(fields >> hex >> index >> plen >> scope >> flags >> name) || name != iface) continue;
    unsigned f = 0;
    try {
      // The flags are hexadecimal without a prefix. A field that does not parse skips its line
      // only.
      f = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
    } catch (...) {
      continue;
    }
    // The two bits together are 0x48. Flags "c0" give 0xc0 & 0x48 = 0x40, so the address is
    // unusable; "80" gives 0 and it is left out of the set.
    if (f & (kIfaTentative | kIfaDADFailed)) out.insert(hex);
  }
  return out;
}

// Writes 16 bytes in the form of the kernel's list, lower-case and without colons, so that the
// strings compare equal. The byte 0xfe becomes "fe".
std::string Hex16(const uint8_t* b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 0xF];
  }
  return s;
}

// The first link-local unicast address of `iface` with a prefix, in list order. An
// address still under duplicate-address detection is passed over: the kernel
// refuses to bind to it until the detection has ended.
std::optional<IPAddr> FindLinkLocal(const std::string& iface) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<IPAddr> found;
  std::optional<std::set<std::string>> unusable;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // getifaddrs may list entries without an address, so the null checks must come before the
    // family is read.
    if (!a->ifa_name || iface != a->ifa_name || !a->ifa_addr || !a->ifa_netmask) continue;
    if (a->ifa_addr->sa_family != AF_INET6) continue;
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    IPAddr ip = IPv6Addr(sin6->sin6_addr.s6_addr);
    if (!IsLinkLocalUnicastIPv6(ip)) continue;
    // Read at most once per call, and only after a link-local address has turned up.
    if (!unusable) unusable = UnusableAddresses(iface);
    if (unusable->contains(Hex16(sin6->sin6_addr.s6_addr))) continue;
    found = ip;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

Result<IPAddr> LinkLocalAddr(const std::string& iface) {
  for (int attempt = 0; attempt < kLinkLocalAttempts; ++attempt) {
    // An interface that does not exist yet counts as a miss like a missing address, so one created
    // during the wait is still found.
    if (::if_nametoindex(iface.c_str()) != 0) {
      if (auto ip = FindLinkLocal(iface)) return *ip;
    }
    // Blocks the calling thread, also after the last miss, so a failure takes at least the full 3
    // s.
    std::this_thread::sleep_for(kLinkLocalPause);
  }
  return Fail(Code::kNotFound, fmt::format("no IPv6 link-local address on {} after 3s", iface));
}

PacketIOV6::PacketIOV6(std::string iface, IPAddr local, unsigned index, logging::Logger log)
    : ifaceName_(std::move(iface)), localIP_(local), log_(std::move(log)), ifIndex_(index) {}

PacketIOV6::~PacketIOV6() = default;

Result<std::unique_ptr<PacketIOV6>> NewPacketIOV6(const std::string& iface, const IPAddr& local,
                                                  const logging::Logger& log) {
  if (Unmap(local).Family != 6) {
    return Fail(Code::kInvalid,
                fmt::format("OSPFv3 PacketIOV6 requires IPv6 address, got {}", AddrText(local)));
  }
  unsigned index = ::if_nametoindex(iface.c_str());
  if (index == 0) {
    return FailWrap(ErrnoError(errno), fmt::format("lookup interface {}", iface));
  }
  // The constructor is private and open to this friend function only, so std::make_unique could
  // not call it.
  std::unique_ptr<PacketIOV6> pio(new PacketIOV6(
      iface, local, index, log.Component("packetio-v6").With({String("iface", iface)})));
  // On failure OpenSendSocket has already closed its descriptor, so nothing is left to release
  // here.
  if (auto st = pio->OpenSendSocket(); !st) return FailWrap(st.error(), "open send socket");
  if (auto st = pio->OpenPcap(); !st) {
    // By now io_ holds the socket, which has to be released before the error is returned.
    pio->Close();
    return FailWrap(st.error(), "open pcap");
  }
  return pio;
}

Status PacketIOV6::OpenSendSocket() {
  auto fd = OpenRawSocket(AF_INET6, kIPProtocolOSPF);
  if (!fd) {
    return Fail(fd.error().code(),
                fmt::format("create raw IPv6 socket: {} (need root or CAP_NET_RAW)",
                            fd.error().message()));
  }
  int s = *fd;
  // Until SetSocket hands the descriptor to io_, this function owns it, so each early return after
  // this point must go through here.
  auto fail = [&](const Error& err, std::string phrase) {
    CloseFD(s);
    return FailWrap(err, phrase);
  };
  // A link-local address is unique only on its link, so the bind needs the interface index as
  // well.
  if (auto st = BindAddress(s, localIP_, ifIndex_); !st) {
    return fail(st.error(), fmt::format("bind to {}%{}", AddrText(localIP_), ifaceName_));
  }
  // The kernel keeps separate hop limits for unicast and multicast, and Send may use either kind
  // of destination.
  if (auto st = SetIntOption(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 1); !st) {
    return fail(st.error(), "set IPV6_UNICAST_HOPS");
  }
  if (auto st = SetIntOption(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 1); !st) {
    return fail(st.error(), "set IPV6_MULTICAST_HOPS");
  }
  if (auto st = SetIntOption(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(ifIndex_)); !st) {
    return fail(st.error(), "set IPV6_MULTICAST_IF");
  }
  // Keeps the host's own multicasts from being looped back to its local sockets.
  if (auto st = SetIntOption(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0); !st) {
    return fail(st.error(), "set IPV6_MULTICAST_LOOP");
  }
  // The packet codec fills in the OSPFv3 checksum itself.
  if (auto st = SetIntOption(s, IPPROTO_IPV6, IPV6_CHECKSUM, -1); !st) {
    log_.Warn("failed to disable kernel IPv6 checksum, may double-compute", {Err(st.error())});
  }
  // 192 is code point 48 (CS6) shifted left past the two ECN bits. A failure costs only the
  // marking, so it is logged and the socket is still used.
  if (auto st = SetIntOption(s, IPPROTO_IPV6, IPV6_TCLASS, kOSPFv3TrafficClass); !st) {
    log_.Warn("failed to set IPV6_TCLASS to CS6", {Err(st.error())});
  }
  if (auto st = JoinMulticast(s); !st) return fail(st.error(), "join multicast");
  // Comes after the last step that can fail, so the descriptor never has two owners.
  io_.SetSocket(s);
  log_.Debug("raw IPv6 send socket opened");
  return Ok();
}

Status PacketIOV6::JoinMulticast(int fd) {
  ipv6_mreq mreq{};
  auto group = ParseAddr(kAllSPFRoutersV6)->Bytes;
  std::memcpy(&mreq.ipv6mr_multiaddr, group.data(), 16);
  // ff02::5 exists on every link, so the membership must name the interface. It belongs to the
  // descriptor and ends when that is closed.
  mreq.ipv6mr_interface = ifIndex_;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    return FailWrap(ErrnoError(errno), fmt::format("join IPv6 multicast {}", kAllSPFRoutersV6));
  }
  log_.Debug("joined IPv6 multicast group", {String("group", kAllSPFRoutersV6)});
  return Ok();
}

Status PacketIOV6::OpenPcap() {
  // The filter reads "ip6 proto 89" and matches the next-header field of the fixed header. Where
  // it is skipped, as the message says for non-Ethernet interfaces, the capture can deliver other
  // traffic too, so readers still have to check the protocol.
  auto cap = OpenOSPFCapture(
      ifaceName_, fmt::format("ip6 proto {}", kIPProtocolOSPF),
      "non-Ethernet interface detected, skipping BPF filter (GRE arptype workaround)", log_);
  if (!cap) return Fail(cap.error());
  io_.SetCapture(std::move(*cap));
  return Ok();
}

Status PacketIOV6::Send(std::span<const uint8_t> packet, const IPAddr& dst) {
  if (dst.Family != 4 && dst.Family != 6) {
    return Fail(Code::kInvalid,
                fmt::format("OSPFv3 Send requires IPv6 destination, got {}", AddrText(dst)));
  }
  // The index gives a link-local destination its scope; without it the kernel could not tell which
  // link is meant.
  if (auto st = io_.SendTo(AF_INET6, packet, dst, ifIndex_); !st) {
    return FailWrap(st.error(), fmt::format("sendto {}", AddrText(dst)));
  }
  return Ok();
}

Status PacketIOV6::SendMulticast(std::span<const uint8_t> packet) {
  return Send(packet, *ParseAddr(kAllSPFRoutersV6));
}

void PacketIOV6::Close() {
  io_.Close();
  log_.Debug("IPv6 packet I/O closed");
}

}  // namespace lantix::collector::wire
