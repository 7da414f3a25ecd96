// ParseUpdate on any body, with the AS width and ADD-PATH families chosen by the
// first byte: no crash, no read out of bounds; a decoded record owns its bytes (a
// second parse of the same bytes gives an equal record); the AS-path text of every
// decoded path reads back to the path's numbers, and the AS4_PATH merge never makes a
// path longer than AS_PATH.
#include <cstdlib>

#include "internal/bgp/aspath.h"
#include "internal/bgp/update.h"

using namespace lantix::bgp;

namespace {
std::vector<uint32_t> AllNumbers(const std::vector<ASPathSegment>& segs) {
  std::vector<uint32_t> out;
  for (const auto& s : segs) {
    if (s.Type >= 1 && s.Type <= 4) out.insert(out.end(), s.ASNs.begin(), s.ASNs.end());
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> body(data + 1, size - 1);
  AddPathSet ap;
  if (mode & 2) ap[257] = true;
  if (mode & 4) ap[513] = true;
  if (mode & 8) ap[kFamilyLinkState] = true;
  const bool four = mode & 1;
  auto u = ParseUpdate(body, four, ap.empty() ? nullptr : &ap);
  if (!u) return 0;
  Update copy = **u;
  PutUpdate(std::move(*u));
  auto again = ParseUpdate(body, four, ap.empty() ? nullptr : &ap);
  if (!again || **again != copy) abort();
  for (const auto* path : {&copy.ASPath, &copy.AS4Path}) {
    if (ASPathTokens(FormatASPath(*path)) != AllNumbers(*path)) abort();
  }
  auto merged = MergeAS4Path(copy.ASPath, copy.AS4Path);
  if (ASPathLength(merged) > ASPathLength(copy.ASPath)) abort();
  (void)OriginAS(merged);
  (void)FirstExternalAS(FormatASPath(merged));
  return 0;
}
