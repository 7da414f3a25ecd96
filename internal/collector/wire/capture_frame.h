// Decoding of captured frames into their IPv4 and IPv6 layers. A Packet is a view of
// one frame: it decodes on first use, copies nothing, and its layers point into the
// frame's bytes, so it is valid only while those bytes are.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/base/time.h"
#include "internal/collector/wire/packetio_ip.h"

namespace lantix::collector::wire {

// Data-link types as libpcap reports them (DLT_*) and as capture files carry them
// (LINKTYPE_*), where they differ.
inline constexpr int kLinkTypeEthernet = 1;
inline constexpr int kLinkTypeRaw = 12;        // DLT_RAW on Linux
inline constexpr int kLinkTypeRawOpenBSD = 14;
inline constexpr int kLinkTypeRawFile = 101;   // LINKTYPE_RAW
inline constexpr int kLinkTypeLinuxSLL = 113;  // cooked capture (GRE tunnels, "any")
inline constexpr int kLinkTypeIPv4 = 228;
inline constexpr int kLinkTypeIPv6 = 229;
inline constexpr int kLinkTypeLinuxSLL2 = 276;

inline constexpr uint8_t kIPProtocolGRE = 47;
inline constexpr uint8_t kIPProtocolOSPF = 89;

struct IPv4Layer {
  uint8_t tos = 0;
  uint16_t total_length = 0;
  uint16_t id = 0;
  bool dont_fragment = false;
  bool more_fragments = false;
  uint16_t fragment_offset = 0;  // in 8-byte units
  uint8_t ttl = 0;
  uint8_t protocol = 0;
  IPAddr src;
  IPAddr dst;
  std::span<const uint8_t> header;   // with options: IHL * 4 bytes
  std::span<const uint8_t> payload;  // bounded by the total length (no link padding)

  bool IsFragment() const { return more_fragments || fragment_offset != 0; }
};

struct IPv6Layer {
  uint8_t traffic_class = 0;
  uint32_t flow_label = 0;
  uint8_t next_header = 0;
  uint8_t hop_limit = 0;
  IPAddr src;
  IPAddr dst;
  std::span<const uint8_t> header;   // the fixed 40 bytes
  std::span<const uint8_t> payload;  // bounded by the payload length
};

// Why a frame has no IP layer.
enum class DecodeIssue : uint8_t {
  kNone,
  kUnknownLinkType,
  kTruncatedLink,      // shorter than its link-layer header
  kNotIP,              // another ethertype or protocol (ARP, LLC, ...)
  kTruncatedIP,        // the IP header or its stated length runs past the frame
  kBadIPHeader,        // wrong version, header length, or total length below it
  kBadIPv4Checksum,    // the IPv4 header checksum does not verify
};
const char* DecodeIssueName(DecodeIssue issue);

// The 16-bit ones' complement sum of RFC 1071 over `data` (odd length padded).
uint16_t InternetChecksum(std::span<const uint8_t> data);

// Decodes an IPv4 header and its payload from `data` (the packet's first byte on).
// Bytes after the total length are ignored.
std::optional<IPv4Layer> DecodeIPv4(std::span<const uint8_t> data, DecodeIssue* issue = nullptr);
std::optional<IPv6Layer> DecodeIPv6(std::span<const uint8_t> data, DecodeIssue* issue = nullptr);

class Packet {
 public:
  Packet() = default;
  Packet(int link_type, std::span<const uint8_t> data, Time timestamp = {},
         uint32_t wire_length = 0)
      : link_type_(link_type), data_(data), timestamp_(timestamp),
        wire_length_(wire_length ? wire_length : static_cast<uint32_t>(data.size())) {}

  int link_type() const { return link_type_; }
  std::span<const uint8_t> data() const { return data_; }
  Time timestamp() const { return timestamp_; }
  // The frame's length on the wire; data() may be shorter when the capture cut it.
  uint32_t wire_length() const { return wire_length_; }

  // The network layer. At most one of the two is present.
  const IPv4Layer* IPv4() const;
  const IPv6Layer* IPv6() const;
  // Why neither layer is present (kNone when one is).
  DecodeIssue Issue() const;

 private:
  void Decode() const;

  int link_type_ = 0;
  std::span<const uint8_t> data_;
  Time timestamp_{};
  uint32_t wire_length_ = 0;
  mutable bool decoded_ = false;
  mutable DecodeIssue issue_ = DecodeIssue::kNone;
  mutable std::optional<IPv4Layer> v4_;
  mutable std::optional<IPv6Layer> v6_;
};

}  // namespace lantix::collector::wire
