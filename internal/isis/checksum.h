// The ISO 10589 LSP checksum: the Fletcher checksum of ISO 8473 over the LSP from
// the LSP ID (offset 12) to the end of the PDU. The remaining lifetime (offsets
// 10-11) lies outside it, so aging an LSP leaves its checksum valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lantix::isis {

inline constexpr size_t kLSPChecksumStart = 12;
inline constexpr size_t kLSPChecksumOffset = 24;

// The checksum to store at offset 24 of the LSP whose PDU length is `pdu.size()`,
// the field itself counted as zero. 0 (never a valid checksum) when the LSP is
// shorter than the fixed header.
uint16_t ComputeLSPChecksum(std::span<const uint8_t> pdu);

// Computes the checksum of the LSP in `pdu` (the whole span is the PDU) and writes
// it at offset 24. Does nothing when the span is shorter than the fixed header.
void SetLSPChecksum(std::span<uint8_t> pdu);

// True when the checksum over the bytes from offset 12 to the PDU length (bytes
// 8-9) is valid. False for fewer than 14 bytes, for a PDU length beyond the bytes
// given or below 14, and for a checksum with a zero byte, which the algorithm never
// produces (a zero field is what a sender writes when it computed none).
bool VerifyFletcherChecksum(std::span<const uint8_t> pdu);

}  // namespace lantix::isis
