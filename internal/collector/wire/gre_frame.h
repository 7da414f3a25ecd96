// IS-IS in GRE (RFC 2784): the 4-byte header with no checksum, key or sequence number
// and protocol type 0x00FE, followed by the IS-IS PDU unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lantix::collector::wire {

inline constexpr uint16_t kGREProtocolOSI = 0x00FE;
inline constexpr size_t kGREHeaderSize = 4;
inline constexpr uint8_t kISISDiscriminator = 0x83;
// The IS-IS common header up to and including the PDU type.
inline constexpr size_t kISISMinPDU = 8;

// The GRE header 0x00 0x00 0x00 0xFE and then `pdu`, in one buffer.
std::vector<uint8_t> EncodeGREISIS(std::span<const uint8_t> pdu);

// The IS-IS PDU carried in a GRE payload (the bytes after the IPv4 header), or nothing
// when the payload is not plain GRE (flags or version set) with protocol 0x00FE, is
// shorter than 4 bytes, or carries a PDU shorter than 8 bytes or without the IS-IS
// discriminator. The result is a view into `gre`.
std::optional<std::span<const uint8_t>> ISISPDUFromGRE(std::span<const uint8_t> gre);

// The IS-IS PDU type (low 5 bits of the ninth byte) of a PDU from ISISPDUFromGRE.
inline uint8_t ISISPDUType(std::span<const uint8_t> pdu) { return pdu[4] & 0x1f; }

}  // namespace lantix::collector::wire
