/*
 * Puts an IS-IS PDU behind a fixed GRE header and takes it out again; the decoder accepts only the
 * header bytes that the encoder writes, so the two must change together.
 */
#include "internal/collector/wire/gre_frame.h"

#include <cstring>

namespace lantix::collector::wire {

std::vector<uint8_t> EncodeGREISIS(std::span<const uint8_t> pdu) {
  std::vector<uint8_t> out(kGREHeaderSize + pdu.size());
  out[0] = 0;
  out[1] = 0;
  out[2] = static_cast<uint8_t>(kGREProtocolOSI >> 8);
  out[3] = static_cast<uint8_t>(kGREProtocolOSI);
  if (!pdu.empty()) std::memcpy(out.data() + kGREHeaderSize, pdu.data(), pdu.size());
  return out;
}

std::optional<std::span<const uint8_t>> ISISPDUFromGRE(std::span<const uint8_t> gre) {
  if (gre.size() < kGREHeaderSize) return std::nullopt;
  if (gre[0] != 0 || gre[1] != 0) return std::nullopt;
  // The protocol type is big-endian: bytes 0x00 0xFE give 0x00FE.
  if (((gre[2] << 8) | gre[3]) != kGREProtocolOSI) return std::nullopt;
  std::span<const uint8_t> pdu = gre.subspan(kGREHeaderSize);
  if (pdu.size() < kISISMinPDU || pdu[0] != kISISDiscriminator) return std::nullopt;
  return pdu;
}

}  // namespace lantix::collector::wire
