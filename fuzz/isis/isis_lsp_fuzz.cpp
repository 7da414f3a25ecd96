// LSP parsing and the checksum: never crash; a parsed LSP re-encodes with a valid
// checksum to the same fields, and to the same bytes when its checksum was valid.
#include <cstdlib>
#include <vector>

#include "internal/isis/checksum.h"
#include "internal/isis/pdu.h"

using namespace lantix::isis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  bool valid = VerifyFletcherChecksum(in);
  auto lsp = ParseLSP(in);
  if (!lsp) return 0;
  std::vector<uint8_t> buf(70000);
  auto n = MarshalLSP(buf, *lsp);
  if (!n) abort();
  std::span<const uint8_t> out(buf.data(), *n);
  if (!VerifyFletcherChecksum(out)) abort();
  auto again = ParseLSP(out);
  if (!again || again->LSPID != lsp->LSPID || again->SeqNumber != lsp->SeqNumber || again->TLVs != lsp->TLVs ||
      again->RemainingLifetime != lsp->RemainingLifetime || again->ISType != lsp->ISType) {
    abort();
  }
  // Standard header bytes and a valid checksum: the bytes come back exactly.
  bool standard = lsp->Raw[2] == 1 && lsp->Raw[3] == 0 && lsp->Raw[4] == (lsp->Level == 1 ? 18 : 20) &&
                  lsp->Raw[5] == 1 && lsp->Raw[6] == 0;
  if (valid && standard && std::vector<uint8_t>(out.begin(), out.end()) != lsp->Raw) abort();
  return 0;
}
