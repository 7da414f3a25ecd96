// The bound on what one rendering writes: met while the drawing is laid out and
// written, exactly at its last byte, and never answered by a cut document.
#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "vsdx/export.h"
#include "vsdx/render.h"
#include "vsdx/render_test_support.h"
#include "vsdx/stencil_builder.h"
#include "vsdx/vsdxfile.h"
#include "vsdx/xml.h"
#include "internal/testutil/testutil.h"

namespace lantix::vsdx {
namespace {

using testing::AddXMLShape;
using testing::BlankPage;
using testing::OnlyOurMarkup;

std::string Box(const std::string& width, const std::string& text, const std::string& rows = "") {
  return "<Shape ID='7' Type='Shape'><Cell N='PinX' V='1'/><Cell N='PinY' V='1'/><Cell N='Width' V='" + width +
         "'/><Cell N='Height' V='1'/><Cell N='LocPinX' V='0'/><Cell N='LocPinY' V='0'/>"
         "<Cell N='LeftMargin' V='0'/><Cell N='RightMargin' V='0'/>"
         "<Section N='Geometry' IX='0'><Row T='RelMoveTo' IX='1'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row>"
         "<Row T='RelLineTo' IX='2'><Cell N='X' V='1'/><Cell N='Y' V='1'/></Row>" +
         rows + "</Section>" + (text.empty() ? "" : "<Text>" + text + "</Text>") + "</Shape>";
}

std::string LineRows(int n) {
  std::string rows;
  for (int i = 0; i < n; ++i) {
    rows += "<Row T='LineTo' IX='" + std::to_string(i + 3) + "'><Cell N='X' V='" + std::to_string(i % 7) +
            "'/><Cell N='Y' V='0.5'/></Row>";
  }
  return rows;
}

std::string Hyphens(std::size_t n) { return std::string(n, '-'); }

std::string Repeat(const std::string& part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// Box with a shadow under each of its paths.
std::string Shadowed(std::string shape) {
  const std::string at = "<Cell N='LeftMargin'";
  shape.insert(shape.find(at),
               "<Cell N='ShapeShdwType' V='1'/><Cell N='ShdwForegndTrans' V='0'/><Cell N='ShapeShdwOffsetX' V='0.05'/>"
               "<Cell N='ShapeShdwOffsetY' V='-0.05'/>");
  return shape;
}

// One polyline row of `n` points.
std::string PolylineRow(int n) {
  std::string f = "POLYLINE(0, 0";
  for (int i = 0; i < n; ++i) f += ", " + std::to_string((i % 10) / 10.0) + ", " + std::to_string((i % 7) / 7.0);
  return "<Row T='PolylineTo' IX='3'><Cell N='X' V='1'/><Cell N='Y' V='0'/><Cell N='A' F='" + f +
         ")'/></Row>";
}

// One NURBS row of `n` control points running back from the box's far corner to its
// left edge (so that it is drawn as a B-spline, a curve piece for each point).
std::string NURBSRow(int n) {
  std::string f = "NURBS(" + std::to_string(n) + ", 3, 0, 0";
  for (int i = 0; i < n; ++i) {
    f += ", " + std::to_string(1 - 0.75 * i / n) + ", " + std::to_string((i % 7) / 7.0) + ", " + std::to_string(i) + ", 1";
  }
  return "<Row T='NURBSTo' IX='3'><Cell N='X' V='1'/><Cell N='Y' V='0'/><Cell N='A' V='" + std::to_string(n - 1) +
         "'/><Cell N='B' V='1'/><Cell N='C' V='0'/><Cell N='D' V='1'/><Cell N='E' F='" + f + ")'/></Row>";
}

// `n` arc rows, circular and elliptical in turn.
std::string ArcRows(int n) {
  std::string rows;
  for (int i = 0; i < n; ++i) {
    const std::string x = std::to_string(i % 2 ? 0.5 : 3.5), ix = std::to_string(i + 3);
    rows += i % 2 ? "<Row T='ArcTo' IX='" + ix + "'><Cell N='X' V='" + x + "'/><Cell N='Y' V='0.5'/><Cell N='A' V='0.3'/></Row>"
                  : "<Row T='EllipticalArcTo' IX='" + ix + "'><Cell N='X' V='" + x + "'/><Cell N='Y' V='0.5'/>"
                    "<Cell N='A' V='2'/><Cell N='B' V='0.9'/><Cell N='C' V='0.2'/><Cell N='D' V='1.5'/></Row>";
  }
  return rows;
}

// What the render tree's build counts for the shape as EmitRenderTreeWithResult lays it
// out at 200 x 200.
std::size_t CountedWhileLaidOut(const ShapePtr& s) {
  RenderTreeBuilder builder(s);
  SVGBudget budget{.Max = std::size_t{1} << 40};
  builder.SetBudget(&budget);
  double w = std::fabs(builder.cellNumber(*s, "Width")), h = std::fabs(builder.cellNumber(*s, "Height"));
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  const double scale = std::min(200 / w, 200 / h);
  auto root = builder.BuildWithScale(2, scale, scale);
  EXPECT_TRUE(root);
  return budget.Used;
}

// Each drawing rendered without a bound gives S bytes; with a bound of S or more it
// gives the same document, with S - 1 (or much less) it fails as too large.
TEST(VsdxRenderBound, TextAndRowsUnderAtAndPastTheBound) {
  struct Case {
    const char* name;
    std::string shape;
    // The least share of the document the build counts before it is written (the
    // count never passes what is written).
    double counted = 0;
  } cases[] = {
      {"one line of text", Box("4", "router one")},
      {"wrapped into a tspan per word", Box("0.05", Hyphens(3000))},
      {"paragraphs", Box("2", [] {
         std::string t;
         for (int i = 0; i < 500; ++i) t += "a\n";
         return t;
       }())},
      {"geometry rows", Box("4", "", LineRows(2000))},
      {"rows and text", Box("1", "edge switch", LineRows(300))},
      // Text written escaped: a quote takes six bytes, an ampersand five, < four.
      {"one word of quotes", Box("4", Repeat("&quot;", 3000)), 0.9},
      {"ampersands and angle brackets wrapped", Box("4", Repeat("a&amp;b&lt;c&gt; ", 800)), 0.9},
      {"words of quotes, a line each", Box("0.05", Repeat("&quot;&apos; ", 1000)), 0.9},
      // A shadowed path is written twice.
      {"shadowed rows", Shadowed(Box("4", "", LineRows(2000))), 0.9},
      {"a long polyline", Box("4", "", PolylineRow(5000)), 0.9},
      {"a long shadowed polyline", Shadowed(Box("4", "", PolylineRow(5000))), 0.9},
      // Generated rows: a curve piece per control point, an arc per row.
      {"a long NURBS row", Box("4", "", NURBSRow(3000)), 0.9},
      {"a long shadowed NURBS row", Shadowed(Box("4", "", NURBSRow(3000))), 0.9},
      {"arcs", Box("4", "", ArcRows(3000)), 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vf = BlankPage();
    ASSERT_TRUE(vf);
    ShapePtr s = AddXMLShape(vf->GetPage(0), c.shape);
    ASSERT_TRUE(s);
    auto whole = ShapeToSVG(s, {WithSize(200, 200)});
    ASSERT_TRUE(whole) << whole.error().message();
    const std::size_t S = whole->SVG.size();
    ASSERT_GT(S, 200u);
    EXPECT_TRUE(OnlyOurMarkup(whole->SVG));
    const std::size_t counted = CountedWhileLaidOut(s);
    EXPECT_LE(counted, S);
    EXPECT_GE(static_cast<double>(counted), c.counted * static_cast<double>(S)) << counted << " of " << S;
    for (std::size_t bound : {S + 1000, S + 1, S}) {
      auto r = ShapeToSVG(s, {WithSize(200, 200), WithMaxBytes(bound)});
      ASSERT_TRUE(r) << "bound " << bound << ": " << r.error().message();
      EXPECT_EQ(r->SVG, whole->SVG) << "bound " << bound;
    }
    for (std::size_t bound : {S - 1, S / 2, std::size_t{64}}) {
      auto r = ShapeToSVG(s, {WithSize(200, 200), WithMaxBytes(bound)});
      ASSERT_FALSE(r) << "bound " << bound << " gave " << r->SVG.size() << " bytes";
      EXPECT_TRUE(r.error().Is(ErrSVGTooLarge)) << r.error().message();
    }
  }
}

// The wrap stops at the first line past its bound, and counts each line with the
// least the emitter writes around it; within the bound it gives what an unbounded
// wrap gives.
TEST(VsdxRenderBound, WrapStopsAtItsBound) {
  struct Case {
    std::string text;
    double width;
    std::size_t max;
    bool cut;
    std::size_t lines;  // of the bounded wrap
  } cases[] = {
      {Hyphens(10), 1, 10 * (1 + kWrappedLineOverhead), false, 10},
      {Hyphens(10), 1, 10 * (1 + kWrappedLineOverhead) - 1, true, 9},
      {Hyphens(4 << 20), 1, 1000, true, 1000 / (1 + kWrappedLineOverhead)},
      {std::string(1 << 20, 'a'), 1, 4096, true, 0},       // one word longer than the bound
      {std::string(1 << 20, 'a'), 0, 4096, true, 0},       // no wrap width: the whole text as one line
      {"hello to world", 10, 1000, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " max " + std::to_string(c.max));
    bool cut = !c.cut;
    auto lines = wrapTextLines(c.text, c.width, 1, c.max, &cut);
    EXPECT_EQ(cut, c.cut);
    EXPECT_EQ(lines.size(), c.lines);
    std::size_t counted = 0;
    for (const auto& l : lines) counted += l.size() + kWrappedLineOverhead;
    EXPECT_LE(counted, c.max);
    if (!c.cut) {
      EXPECT_EQ(lines, wrapTextLines(c.text, c.width, 1));
    }
  }
  EXPECT_EQ(wrapTextLines("hello to world", 10, 1), (std::vector<std::string>{"hello", "to world"}));
}

// Rows past the path bound are not laid out: the path ends within one row of it.
TEST(VsdxRenderBound, GeometryRowsStopPastThePathBound) {
  auto vf = BlankPage();
  ASSERT_TRUE(vf);
  ShapePtr s = AddXMLShape(vf->GetPage(0), Box("4", "", LineRows(20000)));
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Geometries.empty());
  EffectiveStyle st = s->ComputeEffectiveStyle(RenderStyleCache(*s));
  for (std::size_t max : {std::size_t{0}, std::size_t{100}, std::size_t{5000}}) {
    GeometryParams p;
    p.width = 4;
    p.maxPathBytes = max;
    auto r = ResolveGeometryWithInheritAll(s->Geometries[0].get(), st, p);
    ASSERT_TRUE(r);
    EXPECT_GT(r->PathData.size(), max);
    EXPECT_LE(r->PathData.size(), max + 16) << r->PathData.substr(0, 80);
  }
  GeometryParams all;
  all.width = 4;
  auto r = ResolveGeometryWithInheritAll(s->Geometries[0].get(), st, all);
  ASSERT_TRUE(r);
  EXPECT_GT(r->PathData.size(), 20000u * 4);
}

// A NURBS row is drawn point by point only as far as the path's bound: the path ends
// within one curve piece of it, however many points the row holds.
TEST(VsdxRenderBound, NURBSRowStopsPastThePathBound) {
  auto vf = BlankPage();
  ASSERT_TRUE(vf);
  ShapePtr s = AddXMLShape(vf->GetPage(0), Box("4", "", NURBSRow(50000)));
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Geometries.empty());
  EffectiveStyle st = s->ComputeEffectiveStyle(RenderStyleCache(*s));
  GeometryParams all;
  all.width = 4;
  auto whole = ResolveGeometryWithInheritAll(s->Geometries[0].get(), st, all);
  ASSERT_TRUE(whole);
  ASSERT_GT(whole->PathData.size(), 50000u * 12);
  for (std::size_t max : {std::size_t{0}, std::size_t{100}, std::size_t{5000}}) {
    GeometryParams p;
    p.width = 4;
    p.maxPathBytes = max;
    auto r = ResolveGeometryWithInheritAll(s->Geometries[0].get(), st, p);
    ASSERT_TRUE(r);
    EXPECT_GT(r->PathData.size(), max);
    EXPECT_LE(r->PathData.size(), max + 128) << r->PathData.substr(0, 80);
    // What it drew is the start of the whole curve.
    EXPECT_EQ(whole->PathData.substr(0, r->PathData.size()), r->PathData);
  }
}

// A shape showing a picture of the package: an image part of `extension` under the
// page's relationships, drawn at 2 by 1.5 inches.
ShapePtr Picture(VisioFile& vf, std::string_view data, std::string_view extension) {
  Page* page = vf.GetPage(0);
  auto rel = vf.AddImage(page, data);
  EXPECT_TRUE(rel);
  if (!rel) return nullptr;
  for (XMLNode r : ChildElements(RootElement(*page->RelsXML), "Relationship")) {
    if (Attr(r, "Id") != *rel) continue;
    std::string target(Attr(r, "Target"));
    const std::string from = "visio/media/" + target.substr(target.rfind('/') + 1);
    target.replace(target.rfind('.') + 1, std::string::npos, extension);
    SetAttr(r, "Target", target);
    auto node = vf.ZipFileContents.extract(from);
    node.key() = "visio/media/" + target.substr(target.rfind('/') + 1);
    vf.ZipFileContents.insert(std::move(node));
  }
  ShapePtr s = page->AddShape();
  s->SetX(2), s->SetY(2), s->SetWidth(2), s->SetHeight(1.5), s->SetLocX(1), s->SetLocY(0.75);
  s->SetForeignData(*rel);
  return s;
}

// A picture is counted as it is encoded, and an EMF one as it is converted: the
// converter is stopped once its SVG could not fit, so a drawing past the bound is an
// error and never a document without the picture.
TEST(VsdxRenderBound, PicturesCountedAsTheyAreConverted) {
  LANTIX_REQUIRE_TOOL("emf2svg-conv");
  auto sample = testing::OpenSample("testfile1.vsdx");
  ASSERT_TRUE(sample);
  const std::string emf = sample->ZipFileContents.at("docProps/thumbnail.emf");
  struct Case {
    const char* name;
    std::string data, extension;
  } cases[] = {{"an EMF picture", emf, "emf"}, {"a picture of bytes as they are", std::string(30000, 'x') + emf, "png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vf = BlankPage();
    ASSERT_TRUE(vf);
    ShapePtr s = Picture(*vf, c.data, c.extension);
    ASSERT_TRUE(s);
    auto whole = ShapeToSVG(s, {WithSize(200, 200)});
    ASSERT_TRUE(whole) << whole.error().message();
    const std::size_t S = whole->SVG.size();
    ASSERT_NE(whole->SVG.find("<image"), std::string::npos) << whole->SVG.substr(0, 400);
    ASSERT_GT(S, 2000u);
    const std::size_t counted = CountedWhileLaidOut(s);
    EXPECT_LE(counted, S);
    EXPECT_GE(static_cast<double>(counted), 0.9 * static_cast<double>(S)) << counted << " of " << S;
    for (std::size_t bound : {S + 1000, S}) {
      auto r = ShapeToSVG(s, {WithSize(200, 200), WithMaxBytes(bound)});
      ASSERT_TRUE(r) << "bound " << bound << ": " << r.error().message();
      EXPECT_EQ(r->SVG, whole->SVG) << "bound " << bound;
    }
    for (std::size_t bound : {S - 1, S / 2, std::size_t{64}}) {
      auto r = ShapeToSVG(s, {WithSize(200, 200), WithMaxBytes(bound)});
      ASSERT_FALSE(r) << "bound " << bound << " gave " << r->SVG.size() << " bytes";
      EXPECT_TRUE(r.error().Is(ErrSVGTooLarge)) << r.error().message();
    }
  }
  // The conversion itself stops at its bound, past which it reads nothing more.
  auto all = ConvertEMFToSVG(emf);
  ASSERT_TRUE(all) << all.error().message();
  auto same = ConvertEMFToSVG(emf, all->size());
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, *all);
  auto cut = ConvertEMFToSVG(emf, all->size() / 2);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrSVGTooLarge)) << cut.error().message();
}

// A page whose shapes together pass the page's bound is refused, not drawn without
// the shapes that did not fit.
TEST(VsdxRenderBound, PageExportRefusesAPagePastItsBound) {
  auto vf = BlankPage();
  ASSERT_TRUE(vf);
  Page* page = vf->GetPage(0);
  ASSERT_TRUE(AddXMLShape(page, Box("4", "core", LineRows(200))));
  auto whole = PageSVG(*page, false, {});
  ASSERT_TRUE(whole) << whole.error().message();
  // Each shape's own document (its header included) is held to what the page leaves,
  // so a page is drawn whole a little above its final size.
  ExportOptions roomy;
  roomy.MaxSVGBytes = whole->size() + 200;
  auto r = PageSVG(*page, false, roomy);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, *whole);
  for (std::size_t max : {whole->size() / 2, std::size_t{300}}) {
    ExportOptions o;
    o.MaxSVGBytes = max;
    auto past = PageSVG(*page, false, o);
    ASSERT_FALSE(past) << "bound " << max;
    EXPECT_TRUE(past.error().Is(ErrSVGTooLarge)) << past.error().message();
    EXPECT_FALSE(ExportPagePNG(*page, "/nonexistent/never-written.png", {o}));
  }
}

// A master whose embedded picture is past the bound is refused as a drawn one is.
TEST(VsdxRenderBound, MasterPastTheBoundFails) {
  const std::string shape = Box("0.05", Hyphens(200000));
  auto bytes = testing::BuildStencil({{"Router", "master1.xml"}}, {{"master1.xml", testing::MasterContents(shape)}});
  auto vf = VisioFile::OpenBytes(bytes);
  ASSERT_TRUE(vf) << vf.error().message();
  ASSERT_EQ((*vf)->MasterPages.size(), 1u);
  auto r = MasterToSVG(*(*vf)->MasterPages[0], {WithSize(200, 200), WithMaxBytes(2 << 20)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSVGTooLarge)) << r.error().message();
  auto fine = MasterToSVG(*(*vf)->MasterPages[0], {WithSize(200, 200), WithMaxBytes(64 << 20)});
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_GT(fine->SVG.size(), std::size_t{2} << 20);
}

}  // namespace
}  // namespace lantix::vsdx
