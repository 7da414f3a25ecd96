// The faults of the rendering that are built soundly here, each shown by a small case.
#include <pthread.h>
#include <sys/stat.h>

#include <cairo.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "vsdx/export.h"
#include "vsdx/render.h"
#include "vsdx/render_test_support.h"
#include "vsdx/review.h"
#include "vsdx/route.h"

namespace lantix::vsdx {
namespace {

using testing::AddXMLShape;
using testing::BlankPage;
using testing::OnlyOurMarkup;

std::string Box(const std::string& id, double pinx, double piny, double w, double h, const std::string& fill,
                const std::string& extra = "") {
  auto f = [](double v) { return fmtPrec(6, v); };
  return "<Shape ID='" + id + "' Type='Shape'><Cell N='PinX' V='" + f(pinx) + "'/><Cell N='PinY' V='" + f(piny) +
         "'/><Cell N='Width' V='" + f(w) + "'/><Cell N='Height' V='" + f(h) + "'/><Cell N='LocPinX' V='" + f(w / 2) +
         "'/><Cell N='LocPinY' V='" + f(h / 2) + "'/><Cell N='FillForegnd' V='" + fill +
         "'/><Cell N='FillPattern' V='1'/><Cell N='LinePattern' V='0'/>" + extra +
         "<Section N='Geometry' IX='0'><Row T='RelMoveTo' IX='1'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row>"
         "<Row T='RelLineTo' IX='2'><Cell N='X' V='1'/><Cell N='Y' V='0'/></Row>"
         "<Row T='RelLineTo' IX='3'><Cell N='X' V='1'/><Cell N='Y' V='1'/></Row>"
         "<Row T='RelLineTo' IX='4'><Cell N='X' V='0'/><Cell N='Y' V='1'/></Row>"
         "<Row T='RelLineTo' IX='5'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row></Section></Shape>";
}

struct Pixels {
  cairo_surface_t* s = nullptr;
  explicit Pixels(const std::string& png) {
    struct R {
      const std::string* d;
      std::size_t at = 0;
    } r{&png};
    s = cairo_image_surface_create_from_png_stream(
        [](void* c, unsigned char* data, unsigned int n) {
          auto* rr = static_cast<R*>(c);
          if (rr->at + n > rr->d->size()) return CAIRO_STATUS_READ_ERROR;
          std::memcpy(data, rr->d->data() + rr->at, n);
          rr->at += n;
          return CAIRO_STATUS_SUCCESS;
        },
        &r);
  }
  ~Pixels() { cairo_surface_destroy(s); }
  int W() const { return cairo_image_surface_get_width(s); }
  int H() const { return cairo_image_surface_get_height(s); }
  // 0xRRGGBB of a pixel, alpha dropped (transparent reads as white).
  std::uint32_t At(int x, int y) const {
    const unsigned char* d = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + x * 4;
    std::uint32_t px;
    std::memcpy(&px, d, 4);
    if ((px >> 24) == 0) return 0xFFFFFF;
    return px & 0xFFFFFF;
  }
};

// A page 8.5 by 11 inches with a red box at (2, 9) and a group at (6, 3) whose blue
// member sits in its lower left corner. Exported at 10 pixels per inch.
TEST(VsdxRenderFaults, PageExportPlacesEachTopLevelShapeOnceByItsWorldTransform) {
  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  page->SetWidth(8.5);
  page->SetHeight(11);
  AddXMLShape(page, Box("1", 2, 9, 2, 1, "#FF0000"));
  AddXMLShape(page,
              "<Shape ID='2' Type='Group'><Cell N='PinX' V='6'/><Cell N='PinY' V='3'/><Cell N='Width' V='2'/>"
              "<Cell N='Height' V='2'/><Cell N='LocPinX' V='1'/><Cell N='LocPinY' V='1'/><Shapes>" +
                  Box("3", 0.5, 0.5, 1, 1, "#0000FF") + "</Shapes></Shape>");
  std::string svg = PageSVG(*page, false, {}).value();
  auto count = [&](const char* what) {
    std::size_t n = 0;
    for (std::size_t at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<g transform=\"matrix("), 2u) << svg;  // one placement per top-level shape
  std::size_t paths = count("<path");
  EXPECT_EQ(paths, 2u) << svg;  // the member is drawn once, inside its group
  auto png = RenderSVGToPNG(svg, 85, 110, 96);
  ASSERT_TRUE(png) << png.error().message();
  Pixels px(*png);
  ASSERT_EQ(px.W(), 85);
  ASSERT_EQ(px.H(), 110);
  // Page (x, y) inches -> pixel (10x, 10(11 − y)).
  EXPECT_EQ(px.At(20, 20), 0xFF0000u);  // centre of the red box
  EXPECT_EQ(px.At(55, 85), 0x0000FFu);  // centre of the blue member: (5.5, 2.5)
  EXPECT_EQ(px.At(65, 75), 0xFFFFFFu);  // the group's empty upper right
  EXPECT_EQ(px.At(5, 105), 0xFFFFFFu);  // the page origin stays empty
  // A rotated shape turns about its pin: a 2 by 0.4 bar at (4, 5) turned by 90°.
  auto vf2 = BlankPage();
  Page* p2 = vf2->GetPage(0);
  p2->SetWidth(8.5);
  p2->SetHeight(11);
  AddXMLShape(p2, Box("1", 4, 5, 2, 0.4, "#00FF00", "<Cell N='Angle' V='1.5707963267949'/>"));
  auto rot = RenderSVGToPNG(PageSVG(*p2, false, {}).value(), 85, 110, 96);
  ASSERT_TRUE(rot);
  Pixels rp(*rot);
  EXPECT_EQ(rp.At(40, 52), 0x00FF00u);  // (4, 5.8): inside the upright bar
  EXPECT_EQ(rp.At(40, 68), 0x00FF00u);  // (4, 4.2)
  EXPECT_EQ(rp.At(52, 60), 0xFFFFFFu);  // (5.2, 5): where the unturned bar would be
}

TEST(VsdxRenderFaults, ApplyRouteMapsPagePointsIntoTheConnectorsFrame) {
  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  // A connector inside a group, itself turned: its local frame is neither the page's
  // nor axis-parallel to it.
  AddXMLShape(page,
              "<Shape ID='1' Type='Group'><Cell N='PinX' V='4'/><Cell N='PinY' V='4'/><Cell N='Width' V='4'/>"
              "<Cell N='Height' V='4'/><Cell N='LocPinX' V='2'/><Cell N='LocPinY' V='2'/><Cell N='Angle' V='0.3'/>"
              "<Shapes><Shape ID='2' Type='Shape'><Cell N='PinX' V='1'/><Cell N='PinY' V='1'/><Cell N='Width' V='2'/>"
              "<Cell N='Height' V='0'/><Cell N='LocPinX' V='1'/><Cell N='LocPinY' V='0'/><Cell N='Angle' V='0.4'/>"
              "<Cell N='ObjType' V='2'/></Shape></Shapes></Shape>");
  ShapePtr conn = page->AllShapes().at(1);
  Router r(page);
  std::vector<Point> route{{1, 1}, {3, 1}, {3, 2.5}};
  r.ApplyRoute(*conn, route);
  ASSERT_EQ(conn->Geometries.size(), 1u);
  WorldTransform world = PageWorldTransform(*conn);
  auto rows = conn->Geometries[0]->SortedRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->RowType(), "MoveTo");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto [x, y] = world.Apply(rows[i]->X(), rows[i]->Y());
    EXPECT_NEAR(x, route[i].X, 1e-9) << i;
    EXPECT_NEAR(y, route[i].Y, 1e-9) << i;
  }
  EXPECT_EQ(ChildElements(conn->xml, "Section").size(), 1u);
  r.ApplyRoute(*conn, {{0, 0}});  // fewer than two points change nothing
  EXPECT_EQ(conn->Geometries[0]->SortedRows().size(), 3u);
}

// 300 groups, each the only member of the one before, rendered on a thread with a
// small stack: the walks of the tree hold no frame per level.
TEST(VsdxRenderFaults, ThreeHundredNestedGroupsRenderOnAWorkerStack) {
  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  std::string xml;
  const int kDepth = 300;
  for (int i = 0; i < kDepth; ++i) {
    xml += "<Shape ID='" + std::to_string(i + 1) +
           "' Type='Group'><Cell N='PinX' V='0.5'/><Cell N='PinY' V='0.5'/><Cell N='Width' V='1'/>"
           "<Cell N='Height' V='1'/><Cell N='LocPinX' V='0.5'/><Cell N='LocPinY' V='0.5'/><Shapes>";
  }
  xml += Box("999", 0.5, 0.5, 1, 1, "#FF0000");
  for (int i = 0; i < kDepth; ++i) xml += "</Shapes></Shape>";
  ShapePtr root = AddXMLShape(page, xml);
  struct Job {
    ShapePtr root;
    Result<SVGResult> out = Fail("not run");
    std::size_t transforms = 0;
  } job{root};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->out = ShapeToSVG(j->root);
                  RenderTreeBuilder b(j->root);
                  j->transforms = b.transforms().size();
                  return nullptr;
                },
                &job),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(job.out) << job.out.error().message();
  EXPECT_NE(job.out->SVG.find("fill=\"#FF0000\""), std::string::npos);
  EXPECT_TRUE(OnlyOurMarkup(job.out->SVG));
  EXPECT_EQ(job.transforms, static_cast<std::size_t>(kDepth + 1));
}

TEST(VsdxRenderFaults, MastersConvertOnEightTasksAsOnOne) {
  auto vf = testing::OpenSample("tdf154379-QuickStyleFillMatrix.vsdx");
  ASSERT_TRUE(vf);
  ASSERT_EQ(vf->MasterPages.size(), 23u);
  std::vector<std::string> one;
  for (const auto& m : vf->MasterPages) {
    auto r = MasterToSVG(*m, {WithSize(200, 200)});
    one.push_back(r ? r->SVG + r->BrandColor : r.error().message());
  }
  std::vector<std::string> eight(one.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&] {
      for (std::size_t i; (i = next++) < vf->MasterPages.size();) {
        auto r = MasterToSVG(*vf->MasterPages[i], {WithSize(200, 200)});
        eight[i] = r ? r->SVG + r->BrandColor : r.error().message();
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(one, eight);
}

TEST(VsdxRenderFaults, AnnotationsOfAPageWithoutASheetInThePagesPart) {
  auto vf = testing::OpenSample("blue-box.vsdx");
  ASSERT_TRUE(vf);
  Page* page = vf->GetPage(0);
  // The pages part loses the page's sheet: the annotation goes to the page's own part.
  for (XMLNode p : ChildElements(RootElement(*vf->pagesXML), "Page")) {
    if (XMLNode sheet = FirstChild(p, "PageSheet")) p.remove_child(sheet);
  }
  ASSERT_FALSE(page->pagesheetXML());
  auto a = AddAnnotation(*page, 1, "check this", 1.5, 2.25);
  ASSERT_TRUE(a);
  auto b = AddAnnotation(*page, 1, "and this", 3, 4);
  ASSERT_EQ(b->ID, 1);
  auto listed = Annotations(*page);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Comment, "check this");
  EXPECT_EQ(listed[0].X, 1.5);
  EXPECT_TRUE(DeleteAnnotation(*page, a->ID));
  ASSERT_EQ(Annotations(*page).size(), 1u);
  EXPECT_EQ(Annotations(*page)[0].ID, 1);
  EXPECT_FALSE(DeleteAnnotation(*page, a->ID));
}

// A converter that never stops writing, or never stops at all, is cut off.
TEST(VsdxRenderFaults, ConvertersRunUnderTimeAndOutputLimits) {
  testing::TempDir bin;
  auto script = [&](const char* name, const char* body) {
    std::string p = (bin.path / name).string();
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
  };
  script("emf2svg-conv", "exec yes '<svg/>'");
  script("rsvg-convert", "exec sleep 60");
  std::string old = std::getenv("PATH");
  setenv("PATH", (bin.path.string() + ":" + old).c_str(), 1);
  auto emf = ConvertEMFToSVG("EMF");
  auto start = std::chrono::steady_clock::now();
  Status png = svgToPNG("<svg xmlns='http://www.w3.org/2000/svg'/>", (bin.path / "x.png").string(), 0, 0, 96);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(emf);
  EXPECT_TRUE(emf.error().message().starts_with("emf2svg-conv: ")) << emf.error().message();
  ASSERT_FALSE(png);
  EXPECT_TRUE(png.error().message().starts_with("rsvg-convert: ")) << png.error().message();
  EXPECT_LT(secs, 15);
  EXPECT_GE(secs, 9);
  EXPECT_FALSE(std::filesystem::exists(bin.path / "x.png"));
}

}  // namespace
}  // namespace lantix::vsdx
