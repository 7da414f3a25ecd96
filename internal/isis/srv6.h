// SRv6 advertisements: SIDs with their structure, and the SRv6 Locator TLV 27 with
// its End SID sub-TLVs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ipaddr.h"

namespace lantix::isis {

// Sub-TLVs of TLV 27 and sub-sub-TLVs of SIDs.
inline constexpr uint8_t kSubTLVSRv6EndSID = 5;
inline constexpr uint8_t kSubTLVPrefixAttributeFlags = 4;
inline constexpr uint8_t kSubSubTLVSRv6SIDStructure = 1;

// Bits of the locator flags.
inline constexpr uint8_t kSRv6LocatorFlagD = 0x80;

struct SRv6SIDStructure {
  uint8_t LocatorBlock = 0;  // lengths in bits
  uint8_t LocatorNode = 0;
  uint8_t Function = 0;
  uint8_t Argument = 0;
  bool operator==(const SRv6SIDStructure&) const = default;
};

struct SRv6SID {
  std::array<uint8_t, 16> SID{};
  uint16_t Behavior = 0;
  uint8_t Flags = 0;
  std::optional<SRv6SIDStructure> Structure;
  bool operator==(const SRv6SID&) const = default;
};

struct SRv6Locator {
  uint16_t MTID = 0;  // 12 bits
  IPPrefix Prefix;    // IPv6, host bits cleared
  uint32_t Metric = 0;
  uint8_t Flags = 0;
  uint8_t Algorithm = 0;
  std::optional<uint8_t> PrefixFlags;  // the first byte of the prefix attribute flags sub-TLV
  std::vector<SRv6SID> EndSIDs;
};

// Decodes the value of TLV 27: the MTID, then locator entries to the end of the
// value. Any entry, End SID or SID structure that runs past its bounds, a locator
// longer than 128 bits, or a SID structure that is not 4 bytes makes the whole TLV
// an error, and no locator is returned.
Result<std::vector<SRv6Locator>> DecodeSRv6LocatorTLV(std::span<const uint8_t> value);

// Decodes the sub-sub-TLVs of a SID: the SID structure (type 1, 4 bytes); other
// types are skipped. An error when one runs past the data or the structure has
// another length.
Result<std::optional<SRv6SIDStructure>> DecodeSIDSubSubTLVs(std::span<const uint8_t> data);

}  // namespace lantix::isis
