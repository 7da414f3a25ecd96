// IS-IS PDUs on a point-to-point circuit: point-to-point IIHs, LSPs, CSNPs and
// PSNPs, parsed from and marshalled into bytes.
//
// Re-encoding is exact for PDUs with the standard header values (version 1,
// reserved bytes zero) and the same TLV order; what cannot be kept is
//   - the reserved upper bits of the IIH circuit-type byte (always written as 0),
//   - for CSNPs and PSNPs, TLVs other than TLV 9 (an authentication TLV is added
//     again by signing) and the grouping of entries, which is written as 15 per
//     TLV 9; a trailing partial entry of a TLV 9 is dropped.
// LSPs keep their exact bytes in `Raw`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/isis/ids.h"
#include "internal/isis/tlv.h"

namespace lantix::isis {

inline constexpr uint8_t kIntradomainRoutingPD = 0x83;

inline constexpr uint8_t kPDUTypeL1LANIIH = 15;
inline constexpr uint8_t kPDUTypeL2LANIIH = 16;
inline constexpr uint8_t kPDUTypeP2PIIH = 17;
inline constexpr uint8_t kPDUTypeL1LSP = 18;
inline constexpr uint8_t kPDUTypeL2LSP = 20;
inline constexpr uint8_t kPDUTypeL1CSNP = 24;
inline constexpr uint8_t kPDUTypeL2CSNP = 25;
inline constexpr uint8_t kPDUTypeL1PSNP = 26;
inline constexpr uint8_t kPDUTypeL2PSNP = 27;

inline constexpr size_t kCommonHeaderLength = 8;
inline constexpr size_t kP2PIIHHeaderLength = 20;
inline constexpr size_t kLANIIHHeaderLength = 27;
inline constexpr size_t kLSPHeaderLength = 27;
inline constexpr size_t kCSNPHeaderLength = 33;
inline constexpr size_t kPSNPHeaderLength = 17;

inline constexpr size_t kSNPEntryLength = 16;
// Entries of one TLV 9 (15 × 16 = 240 of the 255 value bytes).
inline constexpr size_t kMaxEntriesPerTLV = 15;

// The PDU type (low 5 bits of byte 4) of an IS-IS PDU, or nothing when fewer than
// 8 bytes are given or the first byte is not the IS-IS discriminator.
std::optional<uint8_t> PDUType(std::span<const uint8_t> pdu);
// The fixed header length of a PDU type, or 0 for a type this library does not know.
size_t HeaderLength(uint8_t pdu_type);
// Where the 2-byte PDU length sits for a PDU type (17 for IIHs, 8 otherwise).
size_t PDULengthOffset(uint8_t pdu_type);

struct P2PIIH {
  uint8_t CircuitType = 0;  // 1 level 1, 2 level 2, 3 both
  SystemID SourceID;
  uint16_t HoldingTime = 0;
  uint16_t PDULength = 0;  // as parsed; marshalling computes it
  uint8_t LocalCircuitID = 0;
  std::vector<TLV> TLVs;
  uint8_t MaxAreaAddresses = 0;  // 0 means 3
};

struct LSP {
  int Level = 0;  // 1 or 2, from the PDU type
  uint16_t PDULength = 0;
  uint16_t RemainingLifetime = 0;  // seconds
  isis::LSPID LSPID;
  uint32_t SeqNumber = 0;
  uint16_t Checksum = 0;
  bool PBit = false;
  uint8_t ATTBits = 0;  // 4 bits
  bool OLBit = false;
  uint8_t ISType = 0;  // 2 bits
  std::vector<TLV> TLVs;
  std::vector<uint8_t> Raw;  // the PDU bytes as received or built; empty when rebuilt from elsewhere
  uint8_t MaxAreaAddresses = 0;
};

struct SNPEntry {
  uint16_t RemainingLifetime = 0;
  isis::LSPID LSPID;
  uint32_t SeqNumber = 0;
  uint16_t Checksum = 0;
  bool operator==(const SNPEntry&) const = default;
};

struct CSNP {
  int Level = 0;
  uint16_t PDULength = 0;
  NodeID SourceID;
  LSPID StartLSPID;
  LSPID EndLSPID;
  std::vector<SNPEntry> Entries;
  uint8_t MaxAreaAddresses = 0;
};

struct PSNP {
  int Level = 0;
  uint16_t PDULength = 0;
  NodeID SourceID;
  std::vector<SNPEntry> Entries;
  uint8_t MaxAreaAddresses = 0;
};

// Each parser checks the discriminator, the PDU type, the header length indicator,
// the ID length (0 or 6), and that the PDU length lies between the fixed header and
// the bytes given; bytes after the PDU length are not part of the PDU. A TLV that
// runs past the PDU length is an error.
Result<P2PIIH> ParseP2PIIH(std::span<const uint8_t> pdu);
Result<LSP> ParseLSP(std::span<const uint8_t> pdu);
Result<CSNP> ParseCSNP(std::span<const uint8_t> pdu);
Result<PSNP> ParsePSNP(std::span<const uint8_t> pdu);

// Each writes the PDU with its TLVs at the start of `buf`, fills in the PDU length
// (and for an LSP the checksum) and returns the length. Errors when the buffer is
// too small ("buffer too small for CSNP: need %d, have %d") or the level is neither
// 1 nor 2 ("invalid CSNP level: %d").
Result<size_t> MarshalP2PIIH(std::span<uint8_t> buf, const P2PIIH& iih);
Result<size_t> MarshalLSP(std::span<uint8_t> buf, const LSP& lsp);
Result<size_t> MarshalCSNP(std::span<uint8_t> buf, const CSNP& csnp);
Result<size_t> MarshalPSNP(std::span<uint8_t> buf, const PSNP& psnp);

// The entry that describes an LSP in a CSNP or PSNP.
SNPEntry EntryOf(const LSP& lsp);

}  // namespace lantix::isis
