// The OSPFv3 collector's access to the wire: the tunnel's IPv6 link-local address, a
// raw IPv6 socket of protocol 89 bound to it (hop limit 1, traffic class 0xC0,
// AllSPFRouters joined) and a live capture on the same interface.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/collector/wire/capture.h"
#include "internal/collector/wire/packetio_ip.h"
#include "internal/collector/wire/socket_capture.h"
#include "internal/logging/logging.h"

namespace lantix::collector::wire {

inline constexpr const char* kAllSPFRoutersV6 = "ff02::5";
inline constexpr int kOSPFv3TrafficClass = 192;

// Waits for the IPv6 link-local address of `iface`: up to 30 lookups 100 ms apart,
// each taking the first fe80::/10 address with a prefix, in the order the system
// lists them, that is not still under duplicate-address detection (the kernel
// refuses to bind to such an address). Fails with "no IPv6 link-local address on
// <iface> after 3s".
Result<IPAddr> LinkLocalAddr(const std::string& iface);

class PacketIOV6 {
 public:
  ~PacketIOV6();
  PacketIOV6(const PacketIOV6&) = delete;
  PacketIOV6& operator=(const PacketIOV6&) = delete;

  // One datagram to `dst` (its 16-byte form) in the interface's scope.
  Status Send(std::span<const uint8_t> packet, const IPAddr& dst);
  // To ff02::5 through Send.
  Status SendMulticast(std::span<const uint8_t> packet);
  // A new source over the capture on each call.
  CaptureSource PacketSource() { return io_.Source(); }
  // Safe to call more than once; a Send after it fails.
  void Close();

  const IPAddr& LocalIP() const { return localIP_; }
  const std::string& ifaceName() const { return ifaceName_; }
  unsigned ifIndex() const { return ifIndex_; }
  int LinkType() const { return io_.LinkType(); }

 private:
  friend Result<std::unique_ptr<PacketIOV6>> NewPacketIOV6(const std::string&, const IPAddr&,
                                                           const logging::Logger&);
  PacketIOV6(std::string iface, IPAddr local, unsigned index, logging::Logger log);
  Status OpenSendSocket();
  Status JoinMulticast(int fd);
  Status OpenPcap();

  std::string ifaceName_;
  IPAddr localIP_;
  SocketAndCapture io_;
  logging::Logger log_;
  unsigned ifIndex_ = 0;
};

// Opens the socket and the capture. `local` must be IPv6 and not IPv4-mapped.
Result<std::unique_ptr<PacketIOV6>> NewPacketIOV6(const std::string& iface, const IPAddr& local,
                                                  const logging::Logger& log);

}  // namespace lantix::collector::wire
