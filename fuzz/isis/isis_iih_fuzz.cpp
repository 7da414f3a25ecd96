// Point-to-point IIH parsing: never crashes, and what parses re-encodes to a PDU
// that parses to the same fields.
#include <cstdlib>
#include <vector>

#include "internal/isis/pdu.h"
#include "internal/isis/tlvs.h"

using namespace lantix::isis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto iih = ParseP2PIIH(std::span(data, size));
  if (!iih) return 0;
  if (const TLV* t = FindTLV(iih->TLVs, kTLVP2PAdjState)) {
    if (auto s = DecodeP2PAdjStateTLV(t->Value)) {
      if (MarshalP2PAdjStateTLV(*s).Value != t->Value) abort();
    }
  }
  std::vector<uint8_t> buf(70000);
  auto n = MarshalP2PIIH(buf, *iih);
  if (!n) abort();
  auto again = ParseP2PIIH(std::span(buf).first(*n));
  if (!again || again->SourceID != iih->SourceID || again->HoldingTime != iih->HoldingTime ||
      again->TLVs != iih->TLVs || again->CircuitType != iih->CircuitType) {
    abort();
  }
  return 0;
}
