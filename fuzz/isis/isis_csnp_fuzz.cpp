// CSNP parsing: never crashes; entries survive a re-encoding.
#include <cstdlib>
#include <vector>

#include "internal/isis/pdu.h"

using namespace lantix::isis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto csnp = ParseCSNP(std::span(data, size));
  if (!csnp) return 0;
  std::vector<uint8_t> buf(70000);
  auto n = MarshalCSNP(buf, *csnp);
  if (!n) return 0;  // more entries than one PDU length can carry
  auto again = ParseCSNP(std::span(buf).first(*n));
  if (!again || again->Entries != csnp->Entries || again->StartLSPID != csnp->StartLSPID ||
      again->EndLSPID != csnp->EndLSPID || again->SourceID != csnp->SourceID) {
    abort();
  }
  return 0;
}
