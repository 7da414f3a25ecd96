// PSNP parsing: never crashes; entries survive a re-encoding.
#include <cstdlib>
#include <vector>

#include "internal/isis/pdu.h"

using namespace lantix::isis;

// Parses a PSNP, encodes it and parses the encoding, aborting if the entries or source ID changed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto psnp = ParsePSNP(std::span(data, size));
  if (!psnp) return 0;
  std::vector<uint8_t> buf(70000);
  auto n = MarshalPSNP(buf, *psnp);
  // A refused encoding ends the run; only one that succeeded has to parse again.
  if (!n) return 0;
  auto again = ParsePSNP(std::span(buf).first(*n));
  if (!again || again->Entries != psnp->Entries || again->SourceID != psnp->SourceID) abort();
  return 0;
}
