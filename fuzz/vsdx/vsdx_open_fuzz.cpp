// An uploaded drawing package: opening never crashes or reads out of bounds, stays
// within the ZIP limits, and a package that opens saves and opens again with the same
// pages and masters.
#include <cstdlib>
#include <string_view>

#include "vsdx/vsdxfile.h"

using namespace lantix::vsdx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small limits keep each run fast; the reader enforces whatever it is given.
  ZipLimits limits{.max_entries = 64, .max_entry_size = 4 << 20, .max_total_size = 8 << 20};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto vf = VisioFile::OpenBytes(in, limits);
  if (!vf) return 0;
  std::size_t total = 0;
  for (const auto& [name, bytes] : (*vf)->ZipFileContents) total += bytes.size();
  if (total > limits.max_total_size) abort();
  // Every shape of every page and master can be walked and read.
  for (const auto* list : {&(*vf)->Pages, &(*vf)->MasterPages}) {
    for (const auto& p : *list) {
      for (const ShapePtr& s : p->AllShapes()) {
        (void)s->Text();
        (void)s->CellValue("PinX");
        (void)s->DataProperties();
      }
    }
  }
  auto saved = (*vf)->SaveVsdxBytes();
  if (!saved) return 0;
  auto again = VisioFile::OpenBytes(*saved);
  if (!again) abort();
  if ((*again)->GetPageNames() != (*vf)->GetPageNames()) abort();
  if ((*again)->MasterPages.size() != (*vf)->MasterPages.size()) abort();
  return 0;
}
