// The Fletcher checksum of ISO 8473, as link-state protocols use it: two running
// sums modulo 255 over a range of bytes, with a two-byte check value inside the
// range chosen so that both sums come out zero. The protocols differ only in the
// range they sum (an OSPF LSA from byte 2, an IS-IS LSP from byte 12), so they call
// these with their own range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lantix {

// The check value (high byte first) to store at offset `field` of `data` so that
// the sums over all of `data` are zero, the two bytes at `field` counted as zero.
// Never has a zero byte; 0 when the field does not lie wholly inside `data`.
uint16_t FletcherCheckValue(std::span<const uint8_t> data, size_t field);

// True when both sums over `data` are zero (the check value in it is valid).
bool FletcherSumsZero(std::span<const uint8_t> data);

}  // namespace lantix
