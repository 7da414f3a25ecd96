// The OSPFv2 collector's access to the wire: a raw IPv4 socket of protocol 89 for
// sending (the kernel builds the IP header, TTL 1, TOS 0xC0) and a live capture on
// the tunnel interface for receiving. Also the warning throttle of the receive path
// and the checks that pick the collector's packets out of a capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/collector/wire/capture.h"
#include "internal/collector/wire/capture_frame.h"
#include "internal/collector/wire/packetio_ip.h"
#include "internal/collector/wire/reassembly.h"
#include "internal/collector/wire/socket_capture.h"
#include "internal/logging/logging.h"

namespace lantix::collector::wire {

inline constexpr const char* kAllSPFRouters = "224.0.0.5";
inline constexpr const char* kOSPFv2Filter = "proto ospf";
inline constexpr int kOSPFTTL = 1;
inline constexpr int kOSPFTOS = 0xC0;
inline constexpr size_t kOSPFv2HeaderSize = 24;
inline constexpr size_t kOSPFv3HeaderSize = 16;

class PacketIO {
 public:
  ~PacketIO();
  PacketIO(const PacketIO&) = delete;
  PacketIO& operator=(const PacketIO&) = delete;

  // One datagram of `packet` (signed OSPF bytes) to `dst`, an IPv4 address.
  Status Send(std::span<const uint8_t> packet, const IPAddr& dst);
  // To AllSPFRouters (224.0.0.5) through Send.
  Status SendMulticast(std::span<const uint8_t> packet);
  // A source of the captured packets, decoded from the capture's link type.
  CaptureSource PacketSource() { return io_.Source(); }
  // Closes the send socket and the capture; safe to call more than once, and while
  // another thread sends or reads (those calls then fail).
  void Close();

  const std::string& ifaceName() const { return ifaceName_; }
  const IPAddr& localIP() const { return localIP_; }
  int LinkType() const { return io_.LinkType(); }

 private:
  friend Result<std::unique_ptr<PacketIO>> NewPacketIO(const std::string&, const IPAddr&,
                                                       const logging::Logger&);
  PacketIO(std::string iface, IPAddr local, logging::Logger log);
  Status OpenSendSocket();
  Status OpenPcap();

  std::string ifaceName_;
  IPAddr localIP_;
  SocketAndCapture io_;
  logging::Logger log_;
};

// Opens the send socket and the capture on `iface`. `local` must be IPv4 (an
// IPv4-mapped IPv6 address counts). Needs root or CAP_NET_RAW.
Result<std::unique_ptr<PacketIO>> NewPacketIO(const std::string& iface, const IPAddr& local,
                                              const logging::Logger& log);

// Opens a capture on `iface`; on an Ethernet interface sets `filter`, on any other
// link type (a GRE tunnel) sets none and logs `non_ethernet_warning` at warn level
// with "link_type".
Result<std::shared_ptr<Capture>> OpenOSPFCapture(const std::string& iface,
                                                 const std::string& filter,
                                                 const char* non_ethernet_warning,
                                                 const logging::Logger& log);

// Limits warnings about bad received packets to one per key (a source address) per
// minute, counting the ones refused in between. Used by one task; no lock.
class WarnThrottle {
 public:
  static constexpr std::chrono::seconds kWindow{60};
  // Beyond this many keys, keys whose last warning is older than the window are
  // forgotten (with their refused counts), so spoofed sources cannot grow the maps
  // without bound.
  static constexpr size_t kMaxKeys = 4096;

  struct Verdict {
    bool allowed = false;
    int64_t suppressed = 0;  // refused since the last allowed one; 0 when refused
  };
  Verdict Allow(const std::string& key, Time now);
  size_t Keys() const { return last_.size(); }

 private:
  void Prune(Time now);
  std::unordered_map<std::string, Time> last_;
  std::unordered_map<std::string, int64_t> suppressed_;
};

// The whole IPv4 datagram of a captured packet: the packet itself when it is not a
// fragment; for a fragment, the datagram it completes in `defrag`. Nothing when the
// packet has no IPv4 layer, when it is a fragment and `defrag` is null, or when the
// reassembler holds or refuses it.
std::optional<Datagram> IPv4Datagram(const Packet& packet, Reassembler* defrag, Time now);

// The OSPFv2 packet of a datagram, when it is protocol 89, comes from an address other
// than `local` (the capture also sees the collector's own packets) and is at least a
// common header long; nothing (a silent drop) otherwise.
std::optional<std::span<const uint8_t>> OSPFv2Payload(const Datagram& datagram,
                                                      const IPAddr& local);

// The OSPFv3 packet of a captured packet: its IPv6 layer's payload when the next
// header is 89 (so a packet with extension headers never counts), the source is not
// `local` and the payload holds at least a common header; nothing otherwise.
std::optional<std::span<const uint8_t>> OSPFv3Payload(const Packet& packet, const IPAddr& local);

}  // namespace lantix::collector::wire
