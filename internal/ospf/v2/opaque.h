// Opaque LSAs (types 9, 10, 11) used for segment routing: Router Information
// (opaque type 4) with its capabilities, SR algorithms, SID/label ranges (SRGB),
// SR local block and node MSD; Extended Prefix (7) with Prefix-SIDs; Extended Link
// (8) with Adj-SIDs and LAN Adj-SIDs.
//
// TLVs and sub-TLVs are framed by 16-bit type and length with values padded to 4
// bytes. A TLV or sub-TLV whose length runs past its container is an error for the
// whole LSA. A known sub-TLV with an impossible size (for example a SID of 5 bytes)
// is left out of the decoded fields but kept in the raw lists. Every TLV and
// sub-TLV is kept raw, in order, so nothing advertised is lost.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/ospf/v2/lsa.h"

namespace lantix::ospf::v2 {

// Opaque types.
inline constexpr uint8_t kOpaqueRouterInformation = 4;
inline constexpr uint8_t kOpaqueExtendedPrefix = 7;
inline constexpr uint8_t kOpaqueExtendedLink = 8;

inline uint8_t OpaqueType(uint32_t lsid) { return static_cast<uint8_t>(lsid >> 24); }
inline uint32_t OpaqueID(uint32_t lsid) { return lsid & 0xFFFFFF; }

// Router Information TLVs.
inline constexpr uint16_t kRITLVInformationalCapabilities = 1;
inline constexpr uint16_t kRITLVSRAlgorithm = 8;
inline constexpr uint16_t kRITLVSIDLabelRange = 9;
inline constexpr uint16_t kRITLVNodeMSD = 12;
inline constexpr uint16_t kRITLVSRLocalBlock = 14;
// The SID/Label sub-TLV inside range TLVs.
inline constexpr uint16_t kSubTLVSIDLabel = 1;

// Extended Prefix / Extended Link TLVs and sub-TLVs.
inline constexpr uint16_t kTLVExtendedPrefix = 1;
inline constexpr uint16_t kTLVExtendedLink = 1;
inline constexpr uint16_t kSubTLVPrefixSID = 2;
inline constexpr uint16_t kSubTLVAdjSID = 2;
inline constexpr uint16_t kSubTLVLANAdjSID = 3;

// Prefix-SID flags.
inline constexpr uint8_t kPrefixSIDFlagNP = 0x40;
inline constexpr uint8_t kPrefixSIDFlagM = 0x20;
inline constexpr uint8_t kPrefixSIDFlagE = 0x10;
inline constexpr uint8_t kPrefixSIDFlagV = 0x08;
inline constexpr uint8_t kPrefixSIDFlagL = 0x04;
// Adj-SID flags.
inline constexpr uint8_t kAdjSIDFlagB = 0x80;
inline constexpr uint8_t kAdjSIDFlagV = 0x40;
inline constexpr uint8_t kAdjSIDFlagL = 0x20;
inline constexpr uint8_t kAdjSIDFlagG = 0x10;
inline constexpr uint8_t kAdjSIDFlagP = 0x08;
// Extended Prefix flags.
inline constexpr uint8_t kExtPrefixFlagA = 0x80;
inline constexpr uint8_t kExtPrefixFlagN = 0x40;

// MSD type of the base MPLS imposition depth (the node MSD proper).
inline constexpr uint8_t kMSDTypeBaseMPLSImposition = 1;

struct TLV {
  uint16_t Type = 0;
  std::vector<uint8_t> Value;  // without padding
  bool operator==(const TLV&) const = default;
};

// A SID as an index (4 bytes on the wire) or an MPLS label (3 bytes, 20 bits).
struct SIDLabel {
  uint32_t Value = 0;
  bool IsLabel = false;
  bool operator==(const SIDLabel&) const = default;
};

struct SIDLabelRange {
  uint32_t RangeSize = 0;  // 24 bits
  SIDLabel First;
};

struct MSDEntry {
  uint8_t Type = 0;
  uint8_t Value = 0;
};

struct RouterInformationLSA {
  LSAHeader Header;
  std::optional<uint32_t> InformationalCapabilities;
  std::vector<uint8_t> SRAlgorithms;
  std::vector<SIDLabelRange> SRGBRanges;  // in advertised order
  std::vector<SIDLabelRange> SRLBRanges;
  std::vector<MSDEntry> NodeMSD;
  std::vector<TLV> TLVs;

  // The value of MSD type 1 when advertised (also read from frr's own 4-byte form).
  std::optional<uint8_t> BaseMPLSImpositionMSD() const;
};

struct PrefixSID {
  uint8_t Flags = 0;
  uint8_t MTID = 0;
  uint8_t Algorithm = 0;
  SIDLabel SID;
};

struct ExtendedPrefix {
  uint8_t RouteType = 0;
  uint8_t PrefixLength = 0;
  uint8_t AddressFamily = 0;
  uint8_t Flags = 0;
  uint32_t Prefix = 0;  // IPv4, host bits as advertised
  std::vector<PrefixSID> PrefixSIDs;
  std::vector<TLV> SubTLVs;
};

struct ExtendedPrefixLSA {
  LSAHeader Header;
  std::vector<ExtendedPrefix> Prefixes;
  std::vector<TLV> TLVs;
};

struct AdjSID {
  uint8_t Flags = 0;
  uint8_t MTID = 0;
  uint8_t Weight = 0;
  // Set in the LAN form: the neighbour's router ID.
  std::optional<uint32_t> NeighborID;
  SIDLabel SID;
};

struct ExtendedLink {
  uint8_t LinkType = 0;
  uint32_t LinkID = 0;
  uint32_t LinkData = 0;
  std::vector<AdjSID> AdjSIDs;  // point-to-point and LAN forms, in order
  std::vector<TLV> SubTLVs;
};

struct ExtendedLinkLSA {
  LSAHeader Header;
  std::vector<ExtendedLink> Links;
  std::vector<TLV> TLVs;
};

// Splits `value` into TLVs (16-bit type and length, values padded to 4 bytes).
Result<std::vector<TLV>> ParseTLVs(std::span<const uint8_t> value);

Result<RouterInformationLSA> ParseRouterInformationLSA(std::span<const uint8_t> lsa);
Result<ExtendedPrefixLSA> ParseExtendedPrefixLSA(std::span<const uint8_t> lsa);
Result<ExtendedLinkLSA> ParseExtendedLinkLSA(std::span<const uint8_t> lsa);

}  // namespace lantix::ospf::v2
