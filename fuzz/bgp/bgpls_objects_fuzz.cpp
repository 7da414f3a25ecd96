// BGP-LS objects out of any UPDATE body: no crash, no read out of bounds; every
// BGP-LS NLRI becomes exactly one object or one count (malformed or undecoded), and
// each object keeps its NLRI's bytes and their 32-byte key hash.
#include <cstdlib>

#include "internal/bgp/update.h"
#include "internal/bmpserver/bgpls.h"

using namespace lantix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bgp::AddPathSet ap{{bgp::kFamilyLinkState, (data[0] & 1) != 0}};
  auto u = bgp::ParseUpdate(std::span<const uint8_t>(data + 1, size - 1), (data[0] & 2) != 0, &ap);
  if (!u) return 0;
  size_t nlri = 0, raw_total = 0;
  if ((*u)->MPReach) nlri += (*u)->MPReach->LinkState.size();
  if ((*u)->MPUnreach) nlri += (*u)->MPUnreach->LinkStateWithdrawn.size();
  for (const auto* list : {(*u)->MPReach ? &(*u)->MPReach->LinkState : nullptr,
                           (*u)->MPUnreach ? &(*u)->MPUnreach->LinkStateWithdrawn : nullptr}) {
    if (!list) continue;
    for (const auto& n : *list) {
      if (!n.Malformed && !n.Undecoded) raw_total += n.Raw.size();
    }
  }
  auto b = bmpserver::BuildBGPLSUpdates(**u);
  if (b.Objects.size() + static_cast<size_t>(b.Malformed) + static_cast<size_t>(b.Undecoded) != nlri) abort();
  size_t got = 0;
  for (const auto& o : b.Objects) {
    if (o.KeyHash.size() != 32 || o.Raw.size() < 4) abort();
    got += o.Raw.size();
  }
  if (got != raw_total) abort();
  return 0;
}
