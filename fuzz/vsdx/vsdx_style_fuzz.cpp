// An uploaded drawing package read the way the renderer and the import read it: the
// theme, the style sheets and the effective style of every shape (through the package's
// cache and afresh, which must agree), comments, record sets and validation. Nothing
// crashes, loops or reads out of bounds, whatever the sheets, masters and themed values
// say.
#include <cstdlib>
#include <string_view>

#include "vsdx/effective_style.h"
#include "vsdx/vsdxfile.h"

using namespace lantix::vsdx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZipLimits limits{.max_entries = 64, .max_entry_size = 4 << 20, .max_total_size = 8 << 20};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto vf = VisioFile::OpenBytes(in, limits);
  if (!vf) return 0;
  VisioFile& f = **vf;
  (void)f.Theme();
  for (const StyleSheetPtr& s : f.StyleSheets()) {
    (void)s->CellValueWithInheritance("LineColor");
    (void)s->CellValueWithInheritance("FillForegnd");
    (void)s->CellValueWithInheritance("Char.Size");
    (void)s->CellValueWithInheritance("QuickStyleLineMatrix");
  }
  for (const auto* list : {&f.Pages, &f.MasterPages}) {
    for (const auto& p : *list) {
      for (const ShapePtr& s : p->AllShapes()) {
        if (!(s->ComputeEffectiveStyle() == s->ComputeEffectiveStyleUncached())) abort();
        (void)s->ResolveThemeColor("LineColor");
        (void)s->QuickStyleFillColor();
        (void)s->IsConnector();
      }
    }
  }
  (void)f.Comments();
  (void)f.Authors();
  (void)f.DataConnections();
  (void)f.DataRecordSets();
  (void)f.CoreProperties();
  (void)f.CustomProperties();
  ValidationResult r = f.Validate();
  (void)r.AllIssues();
  return 0;
}
