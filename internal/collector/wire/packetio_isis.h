// The IS-IS collector's access to the wire. IS-IS PDUs are not IP packets, so the
// collector does its own GRE framing on the IPv4 underlay: it sends each PDU behind
// a GRE header of protocol type 0x00FE on a raw socket of IP protocol 47, and
// captures the router's GRE packets on the underlay interface.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/collector/wire/capture.h"
#include "internal/collector/wire/packetio_ip.h"
#include "internal/collector/wire/reassembly.h"
#include "internal/collector/wire/socket_capture.h"
#include "internal/logging/logging.h"

namespace lantix::collector::wire {

inline constexpr int kGRETTL = 255;

// The name of the first interface, in index order, that carries `ip`. Errors: the
// interface listing's own, or "no interface found with address <ip>" (kNotFound).
Result<std::string> InterfaceForIP(const IPAddr& ip);

// The capture filter for GRE packets from `remote` to `local`.
std::string ISISCaptureFilter(const IPAddr& local, const IPAddr& remote);

class PacketIOISIS {
 public:
  ~PacketIOISIS();
  PacketIOISIS(const PacketIOISIS&) = delete;
  PacketIOISIS& operator=(const PacketIOISIS&) = delete;

  // Sends `pdu` behind the GRE header to the remote underlay address, one datagram.
  Status Send(std::span<const uint8_t> pdu);
  CaptureSource PacketSource() { return io_.Source(); }
  // Safe to call more than once; a Send after it fails.
  void Close();

  const std::string& underlayIface() const { return underlayIface_; }
  const IPAddr& localUnderlay() const { return localUnderlay_; }
  const IPAddr& remoteUnderlay() const { return remoteUnderlay_; }
  int LinkType() const { return io_.LinkType(); }

 private:
  friend Result<std::unique_ptr<PacketIOISIS>> NewPacketIOISIS(const std::string&, const IPAddr&,
                                                               const IPAddr&,
                                                               const logging::Logger&);
  PacketIOISIS(std::string iface, IPAddr local, IPAddr remote, logging::Logger log);
  Status OpenSendSocket();
  Status OpenPcap();

  std::string underlayIface_;
  IPAddr localUnderlay_;
  IPAddr remoteUnderlay_;
  SocketAndCapture io_;
  logging::Logger log_;
};

// Both underlay addresses must be IPv4 (IPv4-mapped counts).
Result<std::unique_ptr<PacketIOISIS>> NewPacketIOISIS(const std::string& underlay_iface,
                                                      const IPAddr& local, const IPAddr& remote,
                                                      const logging::Logger& log);

// The IS-IS PDU in a captured underlay packet: its IPv4 datagram (through `defrag`
// for fragments) must be GRE (protocol 47) and carry a PDU as ISISPDUFromGRE
// accepts. Nothing otherwise: the packet is dropped silently, or held by `defrag`
// until its datagram is complete.
struct ReceivedISIS {
  Datagram datagram;
  std::span<const uint8_t> pdu;  // into datagram's bytes
};
std::optional<ReceivedISIS> ISISFromPacket(const Packet& packet, Reassembler& defrag, Time now);

}  // namespace lantix::collector::wire
