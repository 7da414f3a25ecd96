// IS reachability (TLVs 22 and 222) with SR-MPLS Adj-SIDs and SRv6 End.X SIDs, and
// IP reachability (TLVs 135, 235, 236, 237) with Prefix-SIDs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ipaddr.h"
#include "internal/isis/ids.h"
#include "internal/isis/srv6.h"
#include "internal/isis/tlv.h"

namespace lantix::isis {

// Sub-TLVs of IS reachability.
inline constexpr uint8_t kSubTLVLinkLocalRemoteIDs = 4;
inline constexpr uint8_t kSubTLVAdjSID = 31;
inline constexpr uint8_t kSubTLVLANAdjSID = 32;
inline constexpr uint8_t kSubTLVSRv6EndXSID = 43;
inline constexpr uint8_t kSubTLVSRv6LANEndXSID = 44;
// Sub-TLVs of IP reachability.
inline constexpr uint8_t kSubTLVPrefixSID = 3;

// Prefix-SID flags.
inline constexpr uint8_t kPrefixSIDFlagR = 0x80;
inline constexpr uint8_t kPrefixSIDFlagN = 0x40;
inline constexpr uint8_t kPrefixSIDFlagP = 0x20;
inline constexpr uint8_t kPrefixSIDFlagE = 0x10;
inline constexpr uint8_t kPrefixSIDFlagV = 0x08;
inline constexpr uint8_t kPrefixSIDFlagL = 0x04;
// Adj-SID flags.
inline constexpr uint8_t kAdjSIDFlagF = 0x80;
inline constexpr uint8_t kAdjSIDFlagB = 0x40;
inline constexpr uint8_t kAdjSIDFlagV = 0x20;
inline constexpr uint8_t kAdjSIDFlagL = 0x10;
inline constexpr uint8_t kAdjSIDFlagS = 0x08;
inline constexpr uint8_t kAdjSIDFlagP = 0x04;

// An SR-MPLS Adj-SID (sub-TLV 31) or LAN Adj-SID (sub-TLV 32).
struct AdjSID {
  uint8_t Flags = 0;
  uint8_t Weight = 0;
  uint32_t SID = 0;      // a 20-bit label when IsLabel, else a 32-bit index
  bool IsLabel = false;  // carried in 3 bytes
  std::optional<SystemID> NeighborSystemID;  // present in the LAN form
  bool operator==(const AdjSID&) const = default;
};

// An SRv6 End.X SID (sub-TLV 43) or LAN End.X SID (sub-TLV 44).
struct SRv6AdjSID {
  std::array<uint8_t, 16> SID{};
  uint16_t Behavior = 0;
  uint8_t Flags = 0;
  std::optional<SRv6SIDStructure> Structure;
  uint8_t Algorithm = 0;
  uint8_t Weight = 0;
  std::optional<SystemID> NeighborSystemID;  // present in the LAN form
  bool operator==(const SRv6AdjSID&) const = default;
};

struct ExtISReachabilityEntry {
  NodeID NeighborID;
  uint32_t Metric = 0;  // 24 bits
  std::vector<TLV> SubTLVs;
  std::vector<AdjSID> AdjSIDs;
  std::vector<SRv6AdjSID> SRv6AdjSIDs;
};

struct MTISNeighborEntry {
  uint16_t MTID = 0;  // 12 bits
  NodeID NeighborID;
  uint32_t Metric = 0;
  std::vector<TLV> SubTLVs;
  std::vector<AdjSID> AdjSIDs;
  std::vector<SRv6AdjSID> SRv6AdjSIDs;
};

// Decode TLV 22 / TLV 222. There is no failure result: decoding stops at the first
// entry that runs past the value, keeping the entries before it; within an entry,
// the sub-TLVs before a truncated one are kept, and an Adj-SID or End.X SID of a
// wrong length is left out of AdjSIDs / SRv6AdjSIDs (it stays in SubTLVs).
std::vector<ExtISReachabilityEntry> DecodeExtISReachabilityTLV(std::span<const uint8_t> value);
std::vector<MTISNeighborEntry> DecodeMTISNeighborsTLV(std::span<const uint8_t> value);

// The SR-MPLS and SRv6 adjacency SIDs among one entry's sub-TLVs.
void DecodeAdjacencySubTLVs(std::span<const TLV> subs, std::vector<AdjSID>& adj,
                            std::vector<SRv6AdjSID>& srv6);

// A Prefix-SID (sub-TLV 3).
struct PrefixSID {
  uint8_t Flags = 0;
  uint8_t Algorithm = 0;
  uint32_t SID = 0;      // a 20-bit label when IsLabel, else a 32-bit index
  bool IsLabel = false;  // carried in 3 bytes
  bool operator==(const PrefixSID&) const = default;
};

// One prefix of TLV 135, 235, 236 or 237.
struct IPReachabilityEntry {
  uint16_t MTID = 0;  // 0 for TLVs 135 and 236
  IPPrefix Prefix;    // host bits cleared
  uint32_t Metric = 0;
  bool UpDown = false;    // redistributed down from level 2
  bool External = false;  // the IPv6 X bit
  std::vector<TLV> SubTLVs;
  std::vector<PrefixSID> PrefixSIDs;
  std::optional<uint8_t> PrefixAttributeFlags;  // first byte of sub-TLV 4
};

// Decode TLV 135 / 235 / 236 / 237. A truncated entry, a prefix length beyond 32
// (IPv4) or 128 (IPv6), or sub-TLVs that run past the entry make the TLV an error.
// A Prefix-SID of a length other than 5 or 6 bytes is left out of PrefixSIDs.
Result<std::vector<IPReachabilityEntry>> DecodeExtIPReachabilityTLV(std::span<const uint8_t> value);
Result<std::vector<IPReachabilityEntry>> DecodeMTIPReachabilityTLV(std::span<const uint8_t> value);
Result<std::vector<IPReachabilityEntry>> DecodeIPv6ReachabilityTLV(std::span<const uint8_t> value);
Result<std::vector<IPReachabilityEntry>> DecodeMTIPv6ReachabilityTLV(std::span<const uint8_t> value);

}  // namespace lantix::isis
