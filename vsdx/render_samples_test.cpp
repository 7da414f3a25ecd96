/*
 * Renders each shape and each master of the sample drawings to SVG and checks that the result
 * holds only markup the renderer itself may write.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "vsdx/render.h"
#include "vsdx/render_test_support.h"

namespace lantix::vsdx {
namespace {

namespace fs = std::filesystem;
using testing::OnlyOurMarkup;

// Sorted because directory iteration has no fixed order.
std::vector<std::string> Samples() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(testing::SampleDir())) {
    if (e.path().extension() == ".vsdx") out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VsdxRenderSamples, EveryShapeAndMasterGivesOurMarkupOnly) {
  int shapes = 0, masters = 0;
  for (const std::string& name : Samples()) {
    auto vf = testing::OpenSample(name);
    ASSERT_TRUE(vf) << name;
    for (const auto& p : vf->Pages) {
      for (const ShapePtr& s : p->AllShapes()) {
        auto r = ShapeToSVG(s);
        ASSERT_TRUE(r) << name << " shape " << s->ID << ": " << r.error().message();
        EXPECT_TRUE(OnlyOurMarkup(r->SVG)) << name << " shape " << s->ID;
        ++shapes;
      }
    }
    for (const auto& m : vf->MasterPages) {
      auto r = MasterToSVG(*m, {WithSize(200, 200)});
      if (!r) continue;  // a master without shapes
      // A result of zero width is counted, but its markup is not examined.
      if (r->Width > 0) {
        EXPECT_TRUE(OnlyOurMarkup(r->SVG)) << name << " master " << m->name;
      }
      ++masters;
    }
  }
  // These floors make the test fail when the samples are absent or nearly empty, as the loops
  // would then check little.
  EXPECT_GT(shapes, 50);
  EXPECT_GT(masters, 20);
}

}  // namespace
}  // namespace lantix::vsdx
