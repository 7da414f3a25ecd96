// Reads packet captures (pcap files) for tests and takes the routing protocol payloads
// out of their frames: OSPF packets of both versions from IPv4/IPv6, IS-IS PDUs from
// 802.3 frames with an 802.2 LLC header.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::testutil::captures {

// Link types of the pcap file format (the values the file carries).
inline constexpr int kLinkEthernet = 1;
inline constexpr int kLinkRaw = 101;        // a bare IPv4 or IPv6 packet
inline constexpr int kLinkLinuxSLL = 113;   // "tcpdump -i any", first version
inline constexpr int kLinkLinuxSLL2 = 276;  // "tcpdump -i any" since libpcap 1.10

inline constexpr uint8_t kIPProtocolOSPF = 89;

struct Frame {
  Time timestamp;
  int link_type = 0;
  uint32_t original_length = 0;  // on the wire; data may be shorter (snap length)
  std::vector<uint8_t> data;
};

// Every frame of a pcap file, in file order. Fails on a missing or unreadable file
// and on a truncated record.
Result<std::vector<Frame>> ReadPcap(const std::string& path);

struct IPAddress {
  int version = 0;  // 4 or 6
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  // The IPv4 address as a number in host order (0 for IPv6).
  uint32_t V4() const;
  // "198.18.0.1", "fe80::1".
  std::string String() const;
  bool operator==(const IPAddress&) const = default;
};

struct OSPFPacket {
  IPAddress source;
  IPAddress destination;
  uint8_t ttl = 0;  // TTL or hop limit
  // The OSPF packet itself (common header onwards), bounded by the IP length; a view
  // into the frame, valid while the frame lives.
  std::span<const uint8_t> payload;
};

// The OSPF packet a frame carries. Errors: kNotFound when the frame carries something
// else (ARP, another IP protocol, an IS-IS PDU), kInvalid when its headers are
// truncated or inconsistent, or the packet is an IP fragment.
Result<OSPFPacket> OSPFPayload(const Frame& frame);

struct ISISPDU {
  std::array<uint8_t, 6> source_mac{};
  std::array<uint8_t, 6> destination_mac{};  // zero for Linux cooked captures
  // The IS-IS PDU from its intradomain routeing protocol discriminator (0x83) on,
  // bounded by the 802.3 length, so Ethernet padding is not part of it.
  std::span<const uint8_t> pdu;
};

// The IS-IS PDU a frame carries after the LLC header 0xFE 0xFE 0x03. Errors as for
// OSPFPayload.
Result<ISISPDU> ISISPayload(const Frame& frame);

// Path of a file under testdata/frr/ of the repository.
std::string FrrFixture(const std::string& name);

}  // namespace lantix::testutil::captures
