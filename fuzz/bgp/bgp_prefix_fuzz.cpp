// Prefix NLRI fields: no read out of bounds; the prefixes of a field cover it exactly,
// one after the other, and each prints with a length within its family's maximum.
#include <cstdlib>
#include <string>

#include "internal/bgp/prefix.h"

using namespace lantix::bgp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool v6 = data[0] & 1, add_path = data[0] & 2;
  std::span<const uint8_t> field(data + 1, size - 1);
  auto all = ParsePrefixes(field, v6, add_path);
  size_t pos = 0, n = 0;
  for (;;) {
    if (pos == field.size()) break;
    auto p = ParsePrefix(field, pos, v6, add_path);
    if (!p) {
      if (all) abort();  // the field reader accepted what the prefix reader refuses
      return 0;
    }
    if (p->Consumed == 0 || p->Consumed > field.size() - pos) abort();
    if (p->P.Length > (v6 ? 128 : 32)) abort();
    if (all && (n >= all->size() || (*all)[n] != p->P)) abort();
    std::string text = p->P.String();
    if (text.rfind('/') == std::string::npos) abort();
    pos += p->Consumed;
    ++n;
  }
  if (!all || all->size() != n) abort();  // the walk covered the field: the field reader must agree
  return 0;
}
