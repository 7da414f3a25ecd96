// OSPFv3 packets (RFC 5340 appendix A.3): the 16-byte common header and the five
// packet types, decoded from and encoded into the IPv6 payload (the OSPF packet from
// its header on). Encoding fills in the OSPFv3 checksum, which covers the IPv6
// pseudo-header (source, destination, upper-layer length, next header 89) and the
// whole packet.
//
// Reserved fields are written as zero and not kept when decoding; every other field
// survives a decode and encode unchanged. Bytes past the header's packet length are
// ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/ospf/v3/lsa.h"

namespace lantix::ospf::v3 {

using IPv6Address = std::array<uint8_t, 16>;

inline constexpr uint8_t kVersion = 3;
inline constexpr uint8_t kIPProtocolOSPF = 89;
inline constexpr size_t kHeaderLength = 16;

inline constexpr uint8_t kPacketHello = 1;
inline constexpr uint8_t kPacketDBD = 2;
inline constexpr uint8_t kPacketLSRequest = 3;
inline constexpr uint8_t kPacketLSUpdate = 4;
inline constexpr uint8_t kPacketLSAck = 5;

// Database Description flags.
inline constexpr uint8_t kDBDFlagMS = 0x01;
inline constexpr uint8_t kDBDFlagM = 0x02;
inline constexpr uint8_t kDBDFlagI = 0x04;

struct Header {
  uint8_t Version = 0;
  uint8_t Type = 0;
  uint16_t PacketLength = 0;
  uint32_t RouterID = 0;
  uint32_t AreaID = 0;
  uint16_t Checksum = 0;
  uint8_t InstanceID = 0;

  // Decodes the 16 bytes at `offset`; fails when fewer remain.
  Status Unmarshal(std::span<const uint8_t> data, size_t offset = 0);
  bool operator==(const Header&) const = default;
};

struct HelloPacket {
  uint32_t InterfaceID = 0;
  uint8_t RouterPriority = 0;
  uint32_t Options = 0;  // 24 bits
  uint16_t HelloInterval = 0;
  uint16_t RouterDeadInterval = 0;
  uint32_t DesignatedRouter = 0;
  uint32_t BackupDesignatedRouter = 0;
  std::vector<uint32_t> Neighbors;

  Result<size_t> Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                         uint8_t instance_id, const IPv6Address& src,
                         const IPv6Address& dst) const;
  bool operator==(const HelloPacket&) const = default;
};

struct DBDPacket {
  uint32_t Options = 0;  // 24 bits
  uint16_t InterfaceMTU = 0;
  uint8_t Flags = 0;  // I 0x04, M 0x02, MS 0x01
  uint32_t DDSeqNumber = 0;
  std::vector<LSAHeader> LSAHeaders;

  Result<size_t> Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                         uint8_t instance_id, const IPv6Address& src,
                         const IPv6Address& dst) const;
  bool operator==(const DBDPacket&) const = default;
};

struct LSRequestPacket {
  std::vector<LSAKey> Requests;

  Result<size_t> Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                         uint8_t instance_id, const IPv6Address& src,
                         const IPv6Address& dst) const;
  bool operator==(const LSRequestPacket&) const = default;
};

// The LSAs are views: after decoding they point into the decoded packet and are valid
// as long as its bytes are; for encoding they may point anywhere. Each must be a whole
// LSA whose length field equals its size.
struct LSUpdatePacket {
  std::vector<std::span<const uint8_t>> LSAs;

  Result<size_t> Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                         uint8_t instance_id, const IPv6Address& src,
                         const IPv6Address& dst) const;
};

struct LSAckPacket {
  std::vector<LSAHeader> Headers;

  Result<size_t> Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                         uint8_t instance_id, const IPv6Address& src,
                         const IPv6Address& dst) const;
  bool operator==(const LSAckPacket&) const = default;
};

template <typename Body>
struct Parsed {
  Header header;
  Body body;
};

// Each checks the header (version 3, its own packet type, a packet length from 16 to
// the bytes given) and decodes the body within the packet length.
Result<Parsed<HelloPacket>> ParseHello(std::span<const uint8_t> packet);
Result<Parsed<DBDPacket>> ParseDBD(std::span<const uint8_t> packet);
Result<Parsed<LSRequestPacket>> ParseLSRequest(std::span<const uint8_t> packet);
// Rejects an LSA whose length field is under 20 or runs past the packet.
Result<Parsed<LSUpdatePacket>> ParseLSUpdate(std::span<const uint8_t> packet);
Result<Parsed<LSAckPacket>> ParseLSAck(std::span<const uint8_t> packet);

// The checksum to store in bytes 12-13 of `packet` (an OSPFv3 packet of exactly the
// bytes given), computed with those bytes counted as zero over the pseudo-header of
// `src` and `dst` and the packet.
uint16_t PacketChecksum(std::span<const uint8_t> packet, const IPv6Address& src,
                        const IPv6Address& dst);

}  // namespace lantix::ospf::v3
