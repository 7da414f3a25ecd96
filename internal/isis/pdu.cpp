#include "internal/isis/pdu.h"

#include <fmt/format.h>

#include "internal/isis/bytes.h"
#include "internal/isis/checksum.h"

namespace lantix::isis {
namespace {

constexpr uint8_t kProtocolVersion = 1;

struct Header {
  uint8_t Type = 0;
  uint8_t MaxAreaAddresses = 0;
};

// Checks the common header and the PDU length of a PDU of one of `types`, and
// returns the PDU's bytes (cut at the PDU length) and its header fields.
Result<std::span<const uint8_t>> CheckPDU(std::span<const uint8_t> pdu, std::string_view what,
                                          std::initializer_list<uint8_t> types, Header& h) {
  uint8_t first_type = *types.begin();
  size_t header_len = HeaderLength(first_type);
  if (pdu.size() < header_len) {
    return Fail(Code::kInvalid, fmt::format("PDU too short for {}: need {} bytes, have {}", what, header_len, pdu.size()));
  }
  if (pdu[0] != kIntradomainRoutingPD) {
    return Fail(Code::kInvalid, fmt::format("not an IS-IS PDU: discriminator 0x{:02x}", pdu[0]));
  }
  h.Type = pdu[4] & 0x1F;
  bool known = false;
  for (uint8_t t : types) known = known || t == h.Type;
  if (!known) return Fail(Code::kInvalid, fmt::format("not a {}: PDU type {}", what, h.Type));
  if (pdu[1] != header_len) {
    return Fail(Code::kInvalid, fmt::format("{} header length {}, want {}", what, pdu[1], header_len));
  }
  if (pdu[3] != 0 && pdu[3] != kSystemIDLength) {
    return Fail(Code::kInvalid, fmt::format("unsupported ID length {}", pdu[3]));
  }
  h.MaxAreaAddresses = pdu[7];
  size_t length = Load16(pdu.data() + PDULengthOffset(h.Type));
  if (length < header_len || length > pdu.size()) {
    return Fail(Code::kInvalid, fmt::format("{} PDU length {} outside {}..{}", what, length, header_len, pdu.size()));
  }
  return pdu.first(length);
}

void WriteCommonHeader(Writer& w, uint8_t type, size_t header_len, uint8_t max_area) {
  w.U8(kIntradomainRoutingPD);
  w.U8(static_cast<uint8_t>(header_len));
  w.U8(kProtocolVersion);
  w.U8(0);  // ID length 0 means 6
  w.U8(type);
  w.U8(kProtocolVersion);
  w.U8(0);
  w.U8(max_area);
}

LSPID ReadLSPID(Reader& r) {
  LSPID id;
  r.CopyTo(id.SystemID.Bytes.data(), kSystemIDLength);
  id.PseudonodeID = r.U8().value_or(0);
  id.Fragment = r.U8().value_or(0);
  return id;
}

void WriteLSPID(Writer& w, const LSPID& id) {
  w.Bytes(id.SystemID.Bytes);
  w.U8(id.PseudonodeID);
  w.U8(id.Fragment);
}

// The entries of the TLV 9s among `tlvs`, whole 16-byte entries only.
std::vector<SNPEntry> EntriesOf(std::span<const TLV> tlvs) {
  std::vector<SNPEntry> out;
  for (const TLV& t : tlvs) {
    if (t.Type != kTLVLSPEntries) continue;
    Reader r(t.Value);
    while (r.Has(kSNPEntryLength)) {
      SNPEntry e;
      e.RemainingLifetime = *r.U16();
      e.LSPID = ReadLSPID(r);
      e.SeqNumber = *r.U32();
      e.Checksum = *r.U16();
      out.push_back(e);
    }
  }
  return out;
}

size_t EntriesSize(size_t n) {
  size_t tlvs = (n + kMaxEntriesPerTLV - 1) / kMaxEntriesPerTLV;
  return n * kSNPEntryLength + 2 * tlvs;
}

void WriteEntries(Writer& w, std::span<const SNPEntry> entries) {
  for (size_t i = 0; i < entries.size(); i += kMaxEntriesPerTLV) {
    size_t n = std::min(kMaxEntriesPerTLV, entries.size() - i);
    w.U8(kTLVLSPEntries);
    w.U8(static_cast<uint8_t>(n * kSNPEntryLength));
    for (size_t j = i; j < i + n; ++j) {
      const SNPEntry& e = entries[j];
      w.U16(e.RemainingLifetime);
      WriteLSPID(w, e.LSPID);
      w.U32(e.SeqNumber);
      w.U16(e.Checksum);
    }
  }
}

size_t TLVsSize(std::span<const TLV> tlvs) {
  size_t n = 0;
  for (const TLV& t : tlvs) n += 2 + t.Value.size();
  return n;
}

Status CheckFits(std::string_view what, size_t need, size_t have) {
  if (need > have) {
    return Fail(Code::kInvalid, fmt::format("buffer too small for {}: need {}, have {}", what, need, have));
  }
  if (need > 0xFFFF) return Fail(Code::kInvalid, fmt::format("{} of {} bytes exceeds the PDU length field", what, need));
  return Ok();
}

Status CheckTLVs(std::string_view what, std::span<const TLV> tlvs) {
  for (const TLV& t : tlvs) {
    if (t.Value.size() != t.Length) {
      return Fail(Code::kInvalid, fmt::format("{} TLV {}: length {} but {} value bytes", what, t.Type, t.Length,
                                              t.Value.size()));
    }
  }
  return Ok();
}

}  // namespace

std::optional<uint8_t> PDUType(std::span<const uint8_t> pdu) {
  if (pdu.size() < kCommonHeaderLength || pdu[0] != kIntradomainRoutingPD) return std::nullopt;
  return static_cast<uint8_t>(pdu[4] & 0x1F);
}

size_t HeaderLength(uint8_t pdu_type) {
  switch (pdu_type) {
    case kPDUTypeL1LANIIH:
    case kPDUTypeL2LANIIH: return kLANIIHHeaderLength;
    case kPDUTypeP2PIIH: return kP2PIIHHeaderLength;
    case kPDUTypeL1LSP:
    case kPDUTypeL2LSP: return kLSPHeaderLength;
    case kPDUTypeL1CSNP:
    case kPDUTypeL2CSNP: return kCSNPHeaderLength;
    case kPDUTypeL1PSNP:
    case kPDUTypeL2PSNP: return kPSNPHeaderLength;
    default: return 0;
  }
}

size_t PDULengthOffset(uint8_t pdu_type) {
  switch (pdu_type) {
    case kPDUTypeL1LANIIH:
    case kPDUTypeL2LANIIH:
    case kPDUTypeP2PIIH: return 17;
    default: return 8;
  }
}

Result<P2PIIH> ParseP2PIIH(std::span<const uint8_t> data) {
  Header h;
  auto pdu = CheckPDU(data, "P2P IIH", {kPDUTypeP2PIIH}, h);
  if (!pdu) return Fail(pdu.error());
  Reader r(pdu->subspan(kCommonHeaderLength));
  P2PIIH iih;
  iih.MaxAreaAddresses = h.MaxAreaAddresses;
  iih.CircuitType = *r.U8() & 0x03;
  r.CopyTo(iih.SourceID.Bytes.data(), kSystemIDLength);
  iih.HoldingTime = *r.U16();
  iih.PDULength = *r.U16();
  iih.LocalCircuitID = *r.U8();
  auto tlvs = ParseTLVs(r.Rest());
  if (!tlvs) return FailWrap(tlvs.error(), "parse P2P IIH TLVs");
  iih.TLVs = std::move(*tlvs);
  return iih;
}

Result<LSP> ParseLSP(std::span<const uint8_t> data) {
  Header h;
  auto pdu = CheckPDU(data, "LSP", {kPDUTypeL1LSP, kPDUTypeL2LSP}, h);
  if (!pdu) return Fail(pdu.error());
  Reader r(pdu->subspan(kCommonHeaderLength));
  LSP lsp;
  lsp.Level = h.Type == kPDUTypeL1LSP ? 1 : 2;
  lsp.MaxAreaAddresses = h.MaxAreaAddresses;
  lsp.PDULength = *r.U16();
  lsp.RemainingLifetime = *r.U16();
  lsp.LSPID = ReadLSPID(r);
  lsp.SeqNumber = *r.U32();
  lsp.Checksum = *r.U16();
  uint8_t flags = *r.U8();
  lsp.PBit = (flags & 0x80) != 0;
  lsp.ATTBits = (flags >> 3) & 0x0F;
  lsp.OLBit = (flags & 0x04) != 0;
  lsp.ISType = flags & 0x03;
  auto tlvs = ParseTLVs(r.Rest());
  if (!tlvs) return FailWrap(tlvs.error(), "parse LSP TLVs");
  lsp.TLVs = std::move(*tlvs);
  lsp.Raw.assign(pdu->begin(), pdu->end());
  return lsp;
}

Result<CSNP> ParseCSNP(std::span<const uint8_t> data) {
  Header h;
  auto pdu = CheckPDU(data, "CSNP", {kPDUTypeL1CSNP, kPDUTypeL2CSNP}, h);
  if (!pdu) return Fail(pdu.error());
  Reader r(pdu->subspan(kCommonHeaderLength));
  CSNP csnp;
  csnp.Level = h.Type == kPDUTypeL1CSNP ? 1 : 2;
  csnp.MaxAreaAddresses = h.MaxAreaAddresses;
  csnp.PDULength = *r.U16();
  r.CopyTo(csnp.SourceID.SystemID.Bytes.data(), kSystemIDLength);
  csnp.SourceID.PseudonodeID = *r.U8();
  csnp.StartLSPID = ReadLSPID(r);
  csnp.EndLSPID = ReadLSPID(r);
  auto tlvs = ParseTLVs(r.Rest());
  if (!tlvs) return FailWrap(tlvs.error(), "parse CSNP TLVs");
  csnp.Entries = EntriesOf(*tlvs);
  return csnp;
}

Result<PSNP> ParsePSNP(std::span<const uint8_t> data) {
  Header h;
  auto pdu = CheckPDU(data, "PSNP", {kPDUTypeL1PSNP, kPDUTypeL2PSNP}, h);
  if (!pdu) return Fail(pdu.error());
  Reader r(pdu->subspan(kCommonHeaderLength));
  PSNP psnp;
  psnp.Level = h.Type == kPDUTypeL1PSNP ? 1 : 2;
  psnp.MaxAreaAddresses = h.MaxAreaAddresses;
  psnp.PDULength = *r.U16();
  r.CopyTo(psnp.SourceID.SystemID.Bytes.data(), kSystemIDLength);
  psnp.SourceID.PseudonodeID = *r.U8();
  auto tlvs = ParseTLVs(r.Rest());
  if (!tlvs) return FailWrap(tlvs.error(), "parse PSNP TLVs");
  psnp.Entries = EntriesOf(*tlvs);
  return psnp;
}

Result<size_t> MarshalP2PIIH(std::span<uint8_t> buf, const P2PIIH& iih) {
  if (auto st = CheckTLVs("P2P IIH", iih.TLVs); !st) return Fail(st.error());
  size_t need = kP2PIIHHeaderLength + TLVsSize(iih.TLVs);
  if (auto st = CheckFits("P2P IIH", need, buf.size()); !st) return Fail(st.error());
  Writer w(buf);
  WriteCommonHeader(w, kPDUTypeP2PIIH, kP2PIIHHeaderLength, iih.MaxAreaAddresses);
  w.U8(iih.CircuitType & 0x03);
  w.Bytes(iih.SourceID.Bytes);
  w.U16(iih.HoldingTime);
  w.U16(static_cast<uint16_t>(need));
  w.U8(iih.LocalCircuitID);
  for (const TLV& t : iih.TLVs) WriteTLV(w, t);
  if (!w.Ok() || w.Offset() != need) return Fail(Code::kInternal, "marshal P2P IIH: size mismatch");
  return need;
}

Result<size_t> MarshalLSP(std::span<uint8_t> buf, const LSP& lsp) {
  if (lsp.Level != 1 && lsp.Level != 2) return Fail(Code::kInvalid, fmt::format("invalid LSP level: {}", lsp.Level));
  if (auto st = CheckTLVs("LSP", lsp.TLVs); !st) return Fail(st.error());
  size_t need = kLSPHeaderLength + TLVsSize(lsp.TLVs);
  if (auto st = CheckFits("LSP", need, buf.size()); !st) return Fail(st.error());
  Writer w(buf);
  WriteCommonHeader(w, lsp.Level == 1 ? kPDUTypeL1LSP : kPDUTypeL2LSP, kLSPHeaderLength, lsp.MaxAreaAddresses);
  w.U16(static_cast<uint16_t>(need));
  w.U16(lsp.RemainingLifetime);
  WriteLSPID(w, lsp.LSPID);
  w.U32(lsp.SeqNumber);
  w.U16(0);  // checksum, computed below
  w.U8(static_cast<uint8_t>((lsp.PBit ? 0x80 : 0) | (lsp.ATTBits & 0x0F) << 3 | (lsp.OLBit ? 0x04 : 0) |
                            (lsp.ISType & 0x03)));
  for (const TLV& t : lsp.TLVs) WriteTLV(w, t);
  if (!w.Ok() || w.Offset() != need) return Fail(Code::kInternal, "marshal LSP: size mismatch");
  SetLSPChecksum(buf.first(need));
  return need;
}

Result<size_t> MarshalCSNP(std::span<uint8_t> buf, const CSNP& csnp) {
  if (csnp.Level != 1 && csnp.Level != 2) {
    return Fail(Code::kInvalid, fmt::format("invalid CSNP level: {}", csnp.Level));
  }
  size_t need = kCSNPHeaderLength + EntriesSize(csnp.Entries.size());
  if (auto st = CheckFits("CSNP", need, buf.size()); !st) return Fail(st.error());
  Writer w(buf);
  WriteCommonHeader(w, csnp.Level == 1 ? kPDUTypeL1CSNP : kPDUTypeL2CSNP, kCSNPHeaderLength, csnp.MaxAreaAddresses);
  w.U16(static_cast<uint16_t>(need));
  w.Bytes(csnp.SourceID.SystemID.Bytes);
  w.U8(csnp.SourceID.PseudonodeID);
  WriteLSPID(w, csnp.StartLSPID);
  WriteLSPID(w, csnp.EndLSPID);
  WriteEntries(w, csnp.Entries);
  if (!w.Ok() || w.Offset() != need) return Fail(Code::kInternal, "marshal CSNP: size mismatch");
  return need;
}

Result<size_t> MarshalPSNP(std::span<uint8_t> buf, const PSNP& psnp) {
  if (psnp.Level != 1 && psnp.Level != 2) {
    return Fail(Code::kInvalid, fmt::format("invalid PSNP level: {}", psnp.Level));
  }
  size_t need = kPSNPHeaderLength + EntriesSize(psnp.Entries.size());
  if (auto st = CheckFits("PSNP", need, buf.size()); !st) return Fail(st.error());
  Writer w(buf);
  WriteCommonHeader(w, psnp.Level == 1 ? kPDUTypeL1PSNP : kPDUTypeL2PSNP, kPSNPHeaderLength, psnp.MaxAreaAddresses);
  w.U16(static_cast<uint16_t>(need));
  w.Bytes(psnp.SourceID.SystemID.Bytes);
  w.U8(psnp.SourceID.PseudonodeID);
  WriteEntries(w, psnp.Entries);
  if (!w.Ok() || w.Offset() != need) return Fail(Code::kInternal, "marshal PSNP: size mismatch");
  return need;
}

SNPEntry EntryOf(const LSP& lsp) {
  return SNPEntry{lsp.RemainingLifetime, lsp.LSPID, lsp.SeqNumber, lsp.Checksum};
}

}  // namespace lantix::isis
