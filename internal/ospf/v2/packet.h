// OSPFv2 packets: the 24-byte common header and the five packet types, decoded
// from and encoded into byte buffers. Decoders take the packet from its header on;
// bytes after the header's packet length (a cryptographic digest, link-local
// signalling) are not part of the packet and are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/ospf/v2/lsa.h"

namespace lantix::ospf::v2 {

class Authenticator;

inline constexpr size_t kHeaderLength = 24;
inline constexpr uint8_t kVersion = 2;

// Packet types.
inline constexpr uint8_t kTypeHello = 1;
inline constexpr uint8_t kTypeDBD = 2;
inline constexpr uint8_t kTypeLSRequest = 3;
inline constexpr uint8_t kTypeLSUpdate = 4;
inline constexpr uint8_t kTypeLSAck = 5;

// Authentication types.
inline constexpr uint16_t kAuTypeNull = 0;
inline constexpr uint16_t kAuTypeSimple = 1;
inline constexpr uint16_t kAuTypeCryptographic = 2;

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
  uint16_t AuType = 0;
  std::array<uint8_t, 8> Authentication{};

  // Decodes the first 24 bytes of `data`; fails only when there are fewer.
  Status Unmarshal(std::span<const uint8_t> data);
  bool operator==(const Header&) const = default;
};

// The standard internet checksum of an OSPFv2 packet: over its `PacketLength`
// bytes, leaving out the 8 authentication bytes, with the checksum field counted
// as zero. `packet` must hold at least 24 bytes.
uint16_t PacketChecksum(std::span<const uint8_t> packet);

struct HelloPacket {
  Header Hdr;
  uint32_t NetworkMask = 0;
  uint16_t HelloInterval = 0;
  uint8_t Options = 0;
  uint8_t RouterPriority = 0;
  uint32_t RouterDeadInterval = 0;
  uint32_t DesignatedRouter = 0;
  uint32_t BackupDesignatedRouter = 0;
  std::vector<uint32_t> Neighbors;

  Result<size_t> Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                         const Authenticator& auth) const;
  bool operator==(const HelloPacket&) const = default;
};

struct DBDPacket {
  Header Hdr;
  uint16_t InterfaceMTU = 0;
  uint8_t Options = 0;
  uint8_t Flags = 0;
  uint32_t DDSequence = 0;
  std::vector<LSAHeader> LSAHeaders;

  Result<size_t> Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                         const Authenticator& auth) const;
  bool operator==(const DBDPacket&) const = default;
};

struct LSRequestPacket {
  Header Hdr;
  std::vector<LSAKey> Requests;

  Result<size_t> Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                         const Authenticator& auth) const;
  bool operator==(const LSRequestPacket&) const = default;
};

struct LSUpdatePacket {
  Header Hdr;
  // Each LSA whole, header included; each one's length field equals its size.
  std::vector<std::vector<uint8_t>> LSAs;

  Result<size_t> Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                         const Authenticator& auth) const;
  bool operator==(const LSUpdatePacket&) const = default;
};

struct LSAckPacket {
  Header Hdr;
  std::vector<LSAHeader> LSAHeaders;

  Result<size_t> Marshal(std::span<uint8_t> buf, uint32_t router_id, uint32_t area_id,
                         const Authenticator& auth) const;
  bool operator==(const LSAckPacket&) const = default;
};

Result<HelloPacket> ParseHello(std::span<const uint8_t> packet);
Result<DBDPacket> ParseDBD(std::span<const uint8_t> packet);
Result<LSRequestPacket> ParseLSRequest(std::span<const uint8_t> packet);
// Every LSA must hold a whole header, have a length of at least 20 and lie within
// the packet; the LSA count must match the LSAs present.
Result<LSUpdatePacket> ParseLSUpdate(std::span<const uint8_t> packet);
Result<LSAckPacket> ParseLSAck(std::span<const uint8_t> packet);

}  // namespace lantix::ospf::v2
