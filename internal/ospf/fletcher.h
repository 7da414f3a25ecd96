// The Fletcher checksum of link-state advertisements (the ISO 8473 algorithm), the
// same for OSPFv2 and OSPFv3: computed from byte 2 (the LS age is left out, so
// aging does not change it) to the end of the LSA, the 2-byte checksum field
// counted as zero, and stored high byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lantix::ospf {

// Where the checksum sits in an LSA header of either version.
inline constexpr size_t kLSAChecksumOffset = 16;
inline constexpr size_t kLSAHeaderLength = 20;

// The value to store at `offset` of `lsa` so that the whole of `lsa` checks.
// `offset` is counted from the start of `lsa` and must leave room for the two bytes
// after byte 2; otherwise the result is 0 (which no valid checksum ever is).
uint16_t FletcherChecksum(std::span<const uint8_t> lsa, size_t offset);

// True when `lsa` holds at least a 20-byte header, its length field (bytes 18-19)
// lies between 20 and the bytes given, and the checksum over that length is valid.
// A zero checksum field (which means "not computed") is never valid.
bool VerifyFletcherChecksum(std::span<const uint8_t> lsa);

}  // namespace lantix::ospf
