// The Router Capability TLV 242 with its segment-routing sub-TLVs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace lantix::isis {

inline constexpr uint8_t kSubTLVSRCapability = 2;
inline constexpr uint8_t kSubTLVSRAlgorithm = 19;
inline constexpr uint8_t kSubTLVSRLocalBlock = 22;
inline constexpr uint8_t kSubTLVNodeMSD = 23;
inline constexpr uint8_t kSubTLVSRv6Capabilities = 25;
// The SID/Label sub-TLV inside SRGB and SRLB descriptors.
inline constexpr uint8_t kSubTLVSIDLabel = 1;

// MSD types.
inline constexpr uint8_t kMSDTypeBaseMPLSImposition = 1;
inline constexpr uint8_t kMSDTypeSRHMaxSL = 41;
inline constexpr uint8_t kMSDTypeSRHMaxEndPop = 42;
inline constexpr uint8_t kMSDTypeSRHMaxHEncaps = 44;
inline constexpr uint8_t kMSDTypeSRHMaxEndD = 45;

// One SRGB or SRLB descriptor: `Range` labels or indexes from `SID`.
struct SIDLabelRange {
  uint32_t Range = 0;    // 24 bits
  uint32_t SID = 0;      // the first label (20 bits) when IsLabel, else an index
  bool IsLabel = false;  // carried as a 3-byte label
  bool operator==(const SIDLabelRange&) const = default;
};

// SR-Capabilities (sub-TLV 2): flags (I 0x80, V 0x40) and the SRGB ranges.
struct SRCapability {
  uint8_t Flags = 0;
  std::vector<SIDLabelRange> SRGB;
};

// SR Local Block (sub-TLV 22).
struct SRLocalBlock {
  uint8_t Flags = 0;
  std::vector<SIDLabelRange> Ranges;
};

struct SRv6MSD {
  uint8_t Type = 0;
  uint8_t Value = 0;
  bool operator==(const SRv6MSD&) const = default;
};

struct SRv6Capability {
  uint16_t Flags = 0;
};

// The decoded value of TLV 242.
struct RouterCapability {
  uint32_t RouterID = 0;
  uint8_t Flags = 0;  // S 0x01, D 0x02
  std::optional<isis::SRCapability> SRCapability;
  std::optional<isis::SRLocalBlock> SRLocalBlock;
  std::vector<uint8_t> SRAlgorithms;
  std::optional<uint8_t> NodeMSD;  // MSD type 1
  std::vector<SRv6MSD> SRv6MSDs;   // types 41, 42, 44 and 45, in the order carried
  std::optional<isis::SRv6Capability> SRv6Capability;
};

// Decodes the value of TLV 242. Fails when it has fewer than 5 bytes; otherwise
// reads the sub-TLVs it knows and ignores the rest, stopping silently at a
// truncated sub-TLV. The first SR-Capabilities and SRLB sub-TLVs count; an SRGB/SRLB
// descriptor list ends at its first malformed descriptor. An SRv6 Capabilities
// sub-TLV of fewer than 2 bytes is left absent.
Result<RouterCapability> DecodeRouterCapabilityTLV(std::span<const uint8_t> value);

}  // namespace lantix::isis
