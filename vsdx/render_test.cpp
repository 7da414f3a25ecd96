/*
 * Tests for the SVG renderer, running from its small parts to whole documents. The early tests
 * call transforms, number and colour helpers, formula parsers, markers, patterns and gradients
 * directly and compare exact strings. The geometry tests feed XML rows through a resolver and
 * compare path data, so their expected values depend on scale and on y being turned over. The last
 * ones add shapes to a blank page, or rewrite a sample's master, and check what ShapeToSVG and
 * MasterToSVG return. Several cases put markup into package values and check that the output has
 * none but the renderer's own.
 */
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "vsdx/color.h"
#include "vsdx/number.h"
#include "vsdx/render.h"
#include "vsdx/render_test_support.h"

namespace lantix::vsdx {
namespace {

using testing::AddXMLShape;
using testing::BlankPage;
using testing::OnlyOurMarkup;

// ---------------------------------------------------------------------------------
// Transforms.

TEST(VsdxRenderTransform, ToSVGStringAndInverse) {
  // The shortest form is expected: nothing for the identity, translate or scale when that is all
  // there is, and a matrix otherwise. In doubles the cosine of π/2 is not zero but about
  // 6.123e-17, which is why the last case shows that number with four significant digits.
  struct Case {
    WorldTransform t;
    const char* svg;
  } cases[] = {
      {{}, ""},
      {{1, 0, 0, 1, 2.5, 0}, "translate(2.5,0)"},
      {{2, 0, 0, 3, 0, 0}, "scale(2,3)"},
      {{2, 0, 0, 3, 1, 1}, "matrix(2,0,0,3,1,1)"},
      {Rotate(std::numbers::pi / 2), "matrix(6.123e-17,1,-1,6.123e-17,0,0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.ToSVG(), c.svg);
  EXPECT_EQ(WorldTransform{}.String(), "[1.0000 0.0000 0.0000; 0.0000 1.0000 0.0000]");
  // The determinant is 0·1 - 0·1 = 0, so there is no inverse; the identity is expected in its
  // place.
  EXPECT_TRUE((WorldTransform{0, 0, 1, 1, 3, 4}).Inverse().IsIdentity());
  // A mix of shift, turn and uneven scaling, so that a wrong order or sign in Inverse would not
  // cancel out. The point has to come back to where it started.
  WorldTransform m = Translate(3, 4).Multiply(Rotate(0.7)).Multiply(WorldTransform{2, 0, 0, 0.5, 0, 0});
  auto [x, y] = m.Apply(1.5, -2);
  auto [bx, by] = m.Inverse().Apply(x, y);
  EXPECT_NEAR(bx, 1.5, 1e-12);
  EXPECT_NEAR(by, -2, 1e-12);
  // A quarter turn maps (x, y) to (-y, x). The 2 by 1 box then spans -1 to 0 in x and 0 to 2 in y,
  // so its width and height change places.
  Rect r = Rotate(std::numbers::pi / 2).ApplyToRect({0, 0, 2, 1});
  EXPECT_NEAR(r.X, -1, 1e-12);
  EXPECT_NEAR(r.Width, 1, 1e-12);
  EXPECT_NEAR(r.Height, 2, 1e-12);
}

TEST(VsdxRenderTransform, ShapeTransforms) {
  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  // The second case has width 0 and height -2: the bounds take 1 in place of zero and the absolute
  // value of a negative size. In the third the local pin is subtracted from the pin, giving 5 - 1
  // = 4 and 3 - 0.5 = 2.5.
  struct Case {
    const char* cells;
    Rect local, world;
    WorldTransform l;
  } cases[] = {
      {"<Cell N='PinX' V='0'/><Cell N='PinY' V='0'/><Cell N='Width' V='3'/><Cell N='Height' V='2'/>"
       "<Cell N='LocPinX' V='0'/><Cell N='LocPinY' V='0'/>",
       {0, 0, 3, 2}, {0, 0, 3, 2}, {}},
      {"<Cell N='PinX' V='0'/><Cell N='PinY' V='0'/><Cell N='Width' V='0'/><Cell N='Height' V='-2'/>"
       "<Cell N='LocPinX' V='0'/><Cell N='LocPinY' V='0'/>",
       {0, 0, 1, 2}, {0, 0, 1, 2}, {}},
      {"<Cell N='PinX' V='5'/><Cell N='PinY' V='3'/><Cell N='Width' V='2'/><Cell N='Height' V='1'/>"
       "<Cell N='LocPinX' V='1'/><Cell N='LocPinY' V='0.5'/>",
       {0, 0, 2, 1}, {4, 2.5, 2, 1}, {1, 0, 0, 1, 4, 2.5}},
  };
  int id = 1;
  for (const auto& c : cases) {
    ShapePtr s = AddXMLShape(page, "<Shape ID='" + std::to_string(id++) + "' Type='Shape'>" + c.cells + "</Shape>");
    auto st = ComputeShapeTransform(*s, {});
    EXPECT_EQ(st->LocalBounds.Width, c.local.Width);
    EXPECT_EQ(st->LocalBounds.Height, c.local.Height);
    EXPECT_EQ(st->WorldBounds.X, c.world.X);
    EXPECT_EQ(st->WorldBounds.Y, c.world.Y);
    EXPECT_EQ(st->Local.E, c.l.E);
    EXPECT_EQ(st->Local.F, c.l.F);
    // The checks above look at the shift alone; multiplying by the expected inverse also covers
    // the four remaining coefficients.
    EXPECT_TRUE(st->Local.Multiply(c.l.Inverse()).IsIdentity());
  }
}

// ---------------------------------------------------------------------------------
// Helpers: colours, escaping, numbers, formulas, media.

TEST(VsdxRenderHelpers, NumbersColoursEscapingAndIDs) {
  // The first number is the count of decimals. Trailing zeros go, but the sign of a value rounded
  // to zero stays. 1.25 and 2.5 are exact in binary and lie halfway, so they show that ties go to
  // the even digit: 1.2 and 2. NaN is written as 0.
  struct N {
    int dec;
    double v;
    const char* want;
  } nums[] = {{2, 50, "50"}, {2, 0.5, "0.5"}, {2, 14.6447, "14.64"}, {2, -0.001, "-0"}, {3, -0.0001, "-0"},
              {1, 1.25, "1.2"}, {2, 0.75, "0.75"}, {2, 0.3333, "0.33"}, {0, 2.5, "2"}, {2, NAN, "0"}};
  for (const auto& n : nums) EXPECT_EQ(fmtPrec(n.dec, n.v), n.want) << n.v;
  // Mirrored coordinates keep up to three decimals and, unlike fmtPrec, lose the minus sign of a
  // value rounded to zero.
  struct M {
    double v;
    const char* want;
  } mirror[] = {{0, "0"}, {7.5, "7.5"}, {-0.0001, "0"}, {3.3333, "3.333"}};
  for (const auto& m : mirror) EXPECT_EQ(fmtMirrorCoord(m.v), m.want);
  // Components outside 0 to 255 are clamped and fractions cut, so 300, -5 and 12.9 become FF, 00
  // and 0C. A plain number is an index, also cut, so 3.9 reads as 3, while 24 is out of range.
  // Short hex colours stay short but are trimmed and put in upper case. What cannot be read gives
  // an empty string.
  struct C {
    const char* in;
    const char* want;
  } colours[] = {{"rgb(300, -5, 12.9)", "#FF000C"}, {"RGB(1,2)", ""}, {"accent1", ""}, {"7", "#00FFFF"},
                 {"3.9", "#00FF00"}, {"24", ""}, {"  #abc ", "#ABC"}, {"#12\"/><script>", ""}, {"", ""}};
  for (const auto& c : colours) EXPECT_EQ(resolveColor(c.in), c.want) << c.in;
  EXPECT_EQ(escapeXML("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
  EXPECT_EQ(escapeXML("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  // Three inputs that XML cannot hold: a lead byte without its continuation bytes, a control
  // character, and U+FFFF. One U+FFFD replaces each, and the letters g and t after the broken byte
  // are kept.
  EXPECT_EQ(escapeXML("a\xEBgt\x01\xEF\xBF\xBF"), "a\xEF\xBF\xBDgt\xEF\xBF\xBD\xEF\xBF\xBD");  // found by fuzzing
  // One underscore stands for one replaced character, so the length of the ID does not change.
  EXPECT_EQ(sanitizeID("arrow_1_2_\"><x y=\"_3"), "arrow_1_2____x_y___3");
  // Black and white do not count as brand colours in either the short or the long form, whatever
  // the case and however frequent. The next check then takes the most frequent of the others, 3
  // against 2.
  EXPECT_EQ(detectBrandColor({{"#FFFFFF", 9}, {"#000", 4}, {"#fff", 2}, {"#000000", 1}}), "");
  EXPECT_EQ(detectBrandColor({{"#FFFFFF", 9}, {"#12AB34", 2}, {"#334455", 3}}), "#334455");
  // The two spellings of abc are counted together, which gives that colour two uses while no other
  // has more than one.
  EXPECT_EQ(detectSVGBrandColor(R"(<g fill="#abc" stroke="#ABC"/><p fill='#123456' style="fill:#999999"/>)"), "#ABC");
  EXPECT_EQ(detectSVGBrandColor(R"(<g fill="#fff" stroke="#000000"/>)"), "");
}

TEST(VsdxRenderHelpers, FormulasAndMedia) {
  // Four header numbers are followed by groups of four: x, y, knot and weight. Here one group
  // follows, and its weight of 0 is read as 1.
  auto n8 = parseNURBSData("NURBS(1, 3, 0, 0, 0.5, 0.5, 0, 0)");
  ASSERT_TRUE(n8);
  ASSERT_EQ(n8->cps.size(), 1u);
  EXPECT_EQ(n8->cps[0].weight, 1);
  // Seven numbers follow the header, enough for one group; the three left over are dropped. The
  // name may be in lower case with spaces around the formula, and the degree is the second number.
  auto n11 = parseNURBSData(" nurbs(2, 3, 1, 1, 1, 2, 0.5, 3, 9, 9, 9) ");
  ASSERT_TRUE(n11);
  EXPECT_EQ(n11->cps.size(), 1u);
  EXPECT_EQ(n11->cps[0].weight, 3);
  EXPECT_EQ(n11->degree, 3);
  EXPECT_FALSE(parseNURBSData("NURBS(1,2,3)"));
  EXPECT_FALSE(parseNURBSData("POLYLINE(0,0,1,1)"));
  // The first two numbers are the types of x and y. Type 0 is a fraction of the size, so x = 0.5·2
  // + 1 = 2; type 1 is a length, so y = 2 + 10 = 12 without the factor 3. The 7 has no partner and
  // is dropped.
  auto pl = parsePolylinePoints("POLYLINE(0, 1, 0.5, 2, 7)", 2, 3, 1, 10);
  ASSERT_EQ(pl.size(), 1u);
  EXPECT_EQ(pl[0].x, 2);
  EXPECT_EQ(pl[0].y, 12);
  EXPECT_TRUE(parsePolylinePoints("POLYLINE(0, 1)", 1, 1, 0, 0).empty());
  // Targets are resolved against the folder of the base part. A step up beyond the top folder is
  // ignored, and a leading ./ is kept as it stands.
  struct P {
    const char *base, *target, *want;
  } paths[] = {{"visio/pages/page1.xml", "../media/image1.png", "visio/media/image1.png"},
               {"visio/pages/page1.xml", "./media/x.png", "visio/pages/./media/x.png"},
               {"a/b.xml", "../../x", "x"},
               {"b.xml", "m.png", "m.png"}};
  for (const auto& p : paths) EXPECT_EQ(resolveMediaPath(p.base, p.target), p.want);
  EXPECT_EQ(extensionFromPath("a/b.JPG"), "jpg");
  EXPECT_EQ(extensionFromPath("noext"), "");
  // For a bitmap the compression name decides and bmp is the fallback. Metafiles have fixed
  // extensions, and an embedded object has none.
  EXPECT_EQ(extensionFromForeignType("Bitmap", "PNG"), "png");
  EXPECT_EQ(extensionFromForeignType("bitmap", "jpeg"), "jpeg");
  EXPECT_EQ(extensionFromForeignType("Bitmap", ""), "bmp");
  EXPECT_EQ(extensionFromForeignType("Metafile", ""), "wmf");
  EXPECT_EQ(extensionFromForeignType("EnhMetaFile", ""), "emf");
  EXPECT_EQ(extensionFromForeignType("Object", ""), "");
  // The extension is matched without regard to case and jpg becomes the media type image/jpeg;
  // YWJj is abc in base64. A WMF picture gets no data URI.
  ForeignImage img;
  img.Data = "abc";
  img.Extension = "JPG";
  EXPECT_EQ(img.DataURI().value_or(""), "data:image/jpeg;base64,YWJj");
  img.Extension = "wmf";
  EXPECT_FALSE(img.DataURI());
}

// ---------------------------------------------------------------------------------
// Arrowheads, dashes, patterns, gradients, shadows.

TEST(VsdxRenderStyle, DashPatterns) {
  // Patterns 0, 1 and those outside the table give no dash array. Lengths grow with the line
  // width: pattern 2 is 7 and 5 at width 1, and pattern 4 has 14 and 10 at width 2. Width 0 counts
  // as 1. A dash of length 0 shows as a dot, because the paths use round caps unless told
  // otherwise.
  struct Case {
    long long pattern;
    double w;
    const char* want;
  } cases[] = {{1, 2, ""}, {0, 2, ""}, {24, 2, ""}, {-3, 2, ""}, {4, 2, "14.00 10.00 0 10.00"},
               {3, 0, "0 5.00"}, {2, 1, "7.00 5.00"}, {23, 1, "10.00 5.00 0 5.00 0 5.00 0 5.00"}};
  for (const auto& c : cases) EXPECT_EQ(linePatternToSVG(c.pattern, c.w), c.want) << c.pattern;
}

TEST(VsdxRenderStyle, ArrowTableAndMarkers) {
  EXPECT_STREQ(arrowDef(46).Path, arrowDef(1).Path);
  EXPECT_STREQ(arrowDef(5).Path, arrowDef(8).Path);
  EXPECT_EQ(arrowDef(4).Setback, 2);
  // Marker definitions need no shape, and emitMarker below reads no tree, so both objects are made
  // with null.
  RenderTreeBuilder b(nullptr);
  // Changing the last argument from 1 to 0 moves the width from 3.51 to 3.5. The values are
  // computed in floating point, hence the tolerance.
  MarkerDef m = b.createMarkerDef(2, 2, "#000000", true, 1);
  EXPECT_NEAR(m.Width, 3.51, 1e-12);
  EXPECT_NEAR(b.createMarkerDef(2, 2, "#000000", true, 0).Width, 3.5, 1e-12);
  // An arrow number outside the table borrows the path of arrow 1 but keeps its own number in the
  // ID, so it does not share an ID with a real arrow 1.
  MarkerDef unknown = b.createMarkerDef(99, 2, "#FF0000", false, 1);
  EXPECT_EQ(unknown.Path, arrowDef(1).Path);
  EXPECT_EQ(unknown.ID, "arrow_99_2_FF0000_10_start");
  SVGEmitter em(2, nullptr, 10, 10, 1, false);
  // These run through the choices in emitMarker. Arrow 1 has its reference at the left edge, so a
  // start marker is reversed by orient. Arrow 10 lies in the middle range and is moved to 0 at the
  // end and to 10 at the start. Arrow 24 lies at the right edge: it keeps 10 at the end and goes
  // to 0 at the start.
  struct Case {
    long long arrow;
    bool end;
    const char* orient;
    const char* refX;
  } cases[] = {{1, false, "auto-start-reverse", "refX=\"0\""}, {1, true, "auto", "refX=\"0\""},
               {10, true, "auto", "refX=\"0\""},               {10, false, "auto", "refX=\"10\""},
               {24, true, "auto", "refX=\"10\""},              {24, false, "auto", "refX=\"0\""}};
  for (const auto& c : cases) {
    std::string line = em.emitMarker(b.createMarkerDef(c.arrow, 2, "#000000", c.end, 1));
    EXPECT_NE(line.find(std::string("orient=\"") + c.orient + "\""), std::string::npos) << c.arrow << line;
    EXPECT_NE(line.find(c.refX), std::string::npos) << c.arrow << line;
  }
  // Arrow 24 is a plain bar, so its stroke width is 1 / (Width / 10), that is 10 / Width, and its
  // height plays no part.
  MarkerDef bar = b.createMarkerDef(24, 2, "#000000", true, 1);
  std::string line = em.emitMarker(bar);
  EXPECT_NE(line.find("stroke-width=\"" + fmtPrec(2, 10 / bar.Width) + "\""), std::string::npos) << line;
  EXPECT_TRUE(isVerticalBarOnly("M 10 0 L 10 10"));
  EXPECT_FALSE(isVerticalBarOnly("M 0 0 L 10 5 L 0 10"));
  // The pairs after M and L are mirrored about x = 5, and the numbers of the arc come back as they
  // were.
  EXPECT_EQ(mirrorPathX("M 0 0 L 2.5 5 A 1 1 0 0 1 3 3 Z"), "M 10 0 L 7.5 5 A 1 1 0 0 1 3 3 Z");
}

TEST(VsdxRenderStyle, FillPatterns) {
  // Pattern 1 is a solid fill and 25 lies past the last hatch number, so neither needs a
  // definition. The ID of the others is made of the number and both colours, without the hash
  // sign.
  EXPECT_FALSE(createFillPatternDef(1, "#FF0000", "#FFFFFF"));
  EXPECT_FALSE(createFillPatternDef(25, "#FF0000", "#FFFFFF"));
  EXPECT_EQ(createFillPatternDef(4, "#FF0000", "#FFFFFF")->ID, "fillpat_4_FF0000_FFFFFF");
  std::string p3 = fillPatternToSVG(3, "p", "#FF0000", "", 1);
  std::size_t pixels = 0;
  // The background rectangle starts with its width and is not matched by this search, so the count
  // covers the pattern's pixels alone.
  for (std::size_t at = p3.find("<rect x="); at != std::string::npos; at = p3.find("<rect x=", at + 1)) ++pixels;
  EXPECT_EQ(pixels, 15u);
  EXPECT_NE(p3.find(R"(width="6" height="6" viewBox="0 0 8 8")"), std::string::npos);
  EXPECT_NE(p3.find(R"(<rect width="8" height="8" fill="#FFFFFF")"), std::string::npos);
  // At scale 2 the dots stand 3 apart, with centres at (i + 0.5)·3 for i from 0 to 3: 1.5, 4.5,
  // 7.5 and 10.5.
  std::string p24 = fillPatternToSVG(24, "p", "#000000", "#FFFFFF", 2);
  for (const char* v : {"cx=\"1.5\"", "cx=\"4.5\"", "cx=\"7.5\"", "cx=\"10.5\"", "cy=\"10.5\""}) {
    EXPECT_NE(p24.find(v), std::string::npos) << v;
  }
  EXPECT_EQ(fillPatternToSVG(25, "p", "#000000", "#FFFFFF", 1), "");
  // Colours and IDs from a package are never written as they come.
  std::string hostile = fillPatternToSVG(10, "x\"/><script>", "#00\"/><script>", "red\" onload=\"x", 1);
  EXPECT_TRUE(OnlyOurMarkup("<svg>" + hostile + "</svg>")) << hostile;
  // A foreground colour that cannot be read is replaced by black.
  EXPECT_NE(hostile.find(R"(fill="#000000")"), std::string::npos);
}

TEST(VsdxRenderStyle, Gradients) {
  // At π/2 the gradient runs from top to bottom. The third value of a stop is a transparency: 0.25
  // is written as opacity 0.75, and -1 leaves the attribute out.
  Gradient lin;
  lin.Angle = std::numbers::pi / 2;
  lin.Stops = {{0, "#FF0000", 0.25}, {1, "#00FF00", -1}};
  std::string d = gradientToSVGDef(&lin, "g", 2);
  EXPECT_NE(d.find(R"(x1="50%" y1="0%" x2="50%" y2="100%")"), std::string::npos) << d;
  EXPECT_NE(d.find(R"(stop-color="#FF0000" stop-opacity="0.75")"), std::string::npos) << d;
  EXPECT_NE(d.find(R"(<stop offset="100%" stop-color="#00FF00"/>)"), std::string::npos) << d;
  Gradient rad;
  // Direction 11 puts the centre in the middle and 8 in the top right corner. From a corner the
  // radius is 140%, about the diagonal of a unit square (1.41), so the gradient reaches nearly to
  // the opposite corner.
  rad.Type = "radial";
  rad.RadialDir = 11;
  rad.Stops = lin.Stops;
  EXPECT_NE(gradientToSVGDef(&rad, "r", 2).find(R"(cx="50%" cy="50%" r="50%")"), std::string::npos);
  rad.RadialDir = 8;
  EXPECT_NE(gradientToSVGDef(&rad, "r", 2).find(R"(cx="100%" cy="0%" r="140%")"), std::string::npos);
  Gradient hostile;
  hostile.Stops = {{0, "#FF0000\"/><script>alert(1)</script><stop x=\"", 0}, {1, "blue", 0}};
  std::string h = gradientToSVGDef(&hostile, "id\"><x", 2);
  EXPECT_TRUE(OnlyOurMarkup("<svg>" + h + "</svg>")) << h;
  EXPECT_EQ(gradientToSVGDef(nullptr, "x", 2), "");

  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  // A gradient is completed to at least two stops. A lone stop at 0.4 gets another at 0, and a
  // lone stop without a position ends up with stops at 0 and 1, as does a shape without a stop
  // section. Direction 11 is radial and 6 linear. Pattern number 26 asks for a gradient without
  // the enabling cell and has three stops.
  struct Case {
    const char* cells;
    std::vector<double> positions;
    const char* type;
  } cases[] = {
      {"<Cell N='FillGradientEnabled' V='1'/><Section N='FillGradient'><Row IX='0'><Cell N='GradientStopColor' "
       "V='#FF0000'/><Cell N='GradientStopPosition' V='0.4'/></Row></Section>",
       {0, 0.4}, "linear"},
      {"<Cell N='FillGradientEnabled' V='1'/><Section N='FillGradient'><Row IX='0'><Cell N='Color' V='2'/>"
       "</Row></Section>",
       {0, 1}, "linear"},
      {"<Cell N='FillGradientEnabled' V='1'/><Cell N='FillGradientDir' V='11'/>", {0, 1}, "radial"},
      {"<Cell N='FillGradientEnabled' V='1'/><Cell N='FillGradientDir' V='6'/>", {0, 1}, "linear"},
      {"<Cell N='FillPattern' V='26'/><Cell N='FillForegnd' V='#112233'/>", {0, 0.5, 1}, "linear"},
  };
  int id = 1;
  for (const auto& c : cases) {
    ShapePtr s = AddXMLShape(page, "<Shape ID='" + std::to_string(id++) + "'>" + c.cells + "</Shape>");
    auto g = FillGradient(*s);
    ASSERT_TRUE(g) << c.cells;
    EXPECT_EQ(g->Type, c.type);
    std::vector<double> pos;
    for (const auto& st : g->Stops) pos.push_back(st.Position);
    EXPECT_EQ(pos, c.positions) << c.cells;
  }
  // The word in capitals, with neither direction nor stops beside it, gives no gradient.
  ShapePtr off = AddXMLShape(page, "<Shape ID='40'><Cell N='FillGradientEnabled' V='TRUE'/></Shape>");
  EXPECT_FALSE(FillGradient(*off));
  // A pattern number far beyond any integer is no gradient pattern (found by fuzzing).
  ShapePtr huge = AddXMLShape(page, "<Shape ID='41'><Cell N='FillPattern' V='5.88889e+78'/></Shape>");
  EXPECT_FALSE(FillGradient(*huge));
}

TEST(VsdxRenderStyle, LineGradientsAndShadows) {
  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  // Enabling the line gradient is not enough: without a stop section there is nothing to read.
  // SetLineGradient below supplies the stops.
  ShapePtr s = AddXMLShape(page, "<Shape ID='1'><Cell N='LineGradientEnabled' V='true'/></Shape>");
  EXPECT_FALSE(ReadLineGradient(*s));
  SetLineGradient(*s, {{0, "#FF0000", 0}, {1, "#0000FF", 0}}, 0.5);
  auto lg = ReadLineGradient(*s);
  ASSERT_TRUE(lg);
  // The size is asserted before the second stop is read, since an index past the end would be
  // undefined.
  ASSERT_EQ(lg->Stops.size(), 2u);
  EXPECT_EQ(lg->Stops[1].Position, 1);
  // Fixes how the stops are stored. The row of the first stop holds its colour alone, and that of
  // the second also has a transparency and a position, even where the transparency is 0.
  XMLNode sec = SelectFirst(s->xml, "Section[@N='LineGradient']");
  EXPECT_EQ(serializePart(sec),
            "<Section N='LineGradient'><Row IX='0'><Cell N='GradientStopColor' V='#FF0000'/></Row><Row IX='1'>"
            "<Cell N='GradientStopColor' V='#0000FF'/><Cell N='GradientStopColorTrans' V='0'/>"
            "<Cell N='GradientStopPosition' V='1'/></Row></Section>");
  // Clearing has to take the section out of the XML too, or the stops would be saved again with
  // the shape.
  ClearLineGradient(*s);
  EXPECT_FALSE(ReadLineGradient(*s));
  EXPECT_FALSE(SelectFirst(s->xml, "Section[@N='LineGradient']"));
  // Without a transparency cell a shadow is half opaque; a cell with 0 means no transparency and
  // so opacity 1. A missing cell is therefore not the same as zero. Without a shadow type there is
  // no shadow.
  ShapePtr sh1 = AddXMLShape(page, "<Shape ID='2'><Cell N='ShapeShdwType' V='1'/></Shape>");
  EXPECT_EQ(ShapeShadow(*sh1)->Opacity, 0.5);
  ShapePtr sh2 = AddXMLShape(page, "<Shape ID='3'><Cell N='ShapeShdwType' V='1'/><Cell N='ShdwForegndTrans' V='0'/></Shape>");
  EXPECT_EQ(ShapeShadow(*sh2)->Opacity, 1);
  ShapePtr sh3 = AddXMLShape(page, "<Shape ID='4'/>");
  EXPECT_FALSE(ShapeShadow(*sh3));
}

// ---------------------------------------------------------------------------------
// Geometry rows to paths, curves, trimming and rounding.

std::string Rows(const std::string& rows) {
  return "<Shape ID='1' Type='Shape'><Cell N='Width' V='1'/><Cell N='Height' V='1'/>"
         "<Section N='Geometry' IX='0'>" + rows + "</Section></Shape>";
}

// Uses a default style, so no arrow setback or rounding alters the rows' own path. The shape is
// kept in a local variable because the resolver gets a plain pointer to its geometry.
std::string Path(Page* page, const std::string& rows, GeometryParams p) {
  ShapePtr s = AddXMLShape(page, Rows(rows));
  EffectiveStyle st;
  GeometryResolver r(s->Geometries.at(0).get(), st, p);
  return r.buildPathData();
}

TEST(VsdxRenderGeometry, RowsToPathData) {
  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  // At scale 10 and with a root height of 1, a point comes out at (10·x, 10·(1 - y)): the origin
  // becomes 0 10 and (1, 1) becomes 10 0.
  GeometryParams p10;
  p10.scaleX = p10.scaleY = 10;
  // With a negative height the root height is not added, so y becomes -10·y. The zero then keeps
  // its minus sign, which explains the -0 in the expected text.
  GeometryParams neg = p10;
  neg.negativeHeight = true;
  auto row = [](const char* t, const char* ix, std::string cells) {
    return std::string("<Row T='") + t + "' IX='" + ix + "'>" + cells + "</Row>";
  };
  // Gives both cells as text, with the numbers written by fmtFloat.
  auto xy = [](double x, double y) {
    return "<Cell N='X' V='" + fmtFloat(x) + "'/><Cell N='Y' V='" + fmtFloat(y) + "'/>";
  };
  // In an ArcTo row A is the height of the bow. For a chord c the radius is (c²/4 + A²) / (2·|A|):
  // with c = 1, 0.5 gives 0.5 and 0.8 gives 0.556, drawn as 5 and 5.56. A bow higher than half the
  // chord sets the large arc flag, and a negative one turns the sweep. A zero bow is a line, and
  // an arc ending where it starts adds nothing.
  struct Case {
    std::string rows;
    GeometryParams p;
    const char* want;
  } cases[] = {
      {row("MoveTo", "1", xy(0, 0)) + row("LineTo", "2", xy(1, 1)), p10, "M0 10L10 0"},
      {row("MoveTo", "1", xy(0, 0)) + row("LineTo", "2", xy(1, 1)), neg, "M0 -0L10 -10"},
      {row("LineTo", "10", xy(3, 0)) + row("LineTo", "2", xy(2, 0)) + row("MoveTo", "1", xy(1, 0)), p10,
       "M10 10L20 10L30 10"},
      {row("MoveTo", "1", xy(0, 0)) + row("ArcTo", "2", xy(1, 0) + "<Cell N='A' V='0'/>"), p10, "M0 10L10 10"},
      {row("MoveTo", "1", xy(0, 0)) + row("ArcTo", "2", xy(0, 0) + "<Cell N='A' V='1'/>"), p10, "M0 10"},
      {row("MoveTo", "1", xy(0, 0)) + row("ArcTo", "2", xy(1, 0) + "<Cell N='A' V='0.5'/>"), p10,
       "M0 10A5 5 0 0 0 10 10"},
      {row("MoveTo", "1", xy(0, 0)) + row("ArcTo", "2", xy(1, 0) + "<Cell N='A' V='0.8'/>"), p10,
       "M0 10A5.56 5.56 0 1 0 10 10"},
      {row("MoveTo", "1", xy(0, 0)) + row("ArcTo", "2", xy(1, 0) + "<Cell N='A' V='-0.5'/>"), p10,
       "M0 10A5 5 0 0 1 10 10"},
      {row("Ellipse", "1", xy(0.5, 0.5) + "<Cell N='A' V='0.5'/><Cell N='B' V='0.5'/><Cell N='C' V='0.5'/><Cell N='D' V='1'/>"),
       p10, "M5 5 A0 5 0 1 0 5 5 A0 5 0 1 0 5 5 Z"},
      {row("MoveTo", "1", xy(0, 0)) + row("SplineStart", "2", xy(5, 5)) + row("RelQuadBezTo", "3", xy(5, 5)) +
           row("LineTo", "4", xy(1, 0)),
       p10, "M0 10L10 10"},
      {row("RelMoveTo", "1", xy(0, 0)) + row("RelCubBezTo", "2", xy(1, 1) + "<Cell N='A' V='0'/><Cell N='B' V='1'/>"
                                                                       "<Cell N='C' V='1'/><Cell N='D' V='0'/>"),
       p10, "M0 10C0 0 10 10 10 0"},
      {row("MoveTo", "1", xy(0, 0)) + row("PolylineTo", "2", xy(1, 1) + "<Cell N='A' F='POLYLINE(0, 0, 0.5, 0.5)'/>"),
       p10, "M0 10L5 5L10 0"},
      {row("InfiniteLine", "1", xy(0, 0) + "<Cell N='A' V='1'/><Cell N='B' V='0'/>"), p10, "M0 10 L10 10"},
      {row("MoveTo", "1", xy(0, 0)) + row("EllipticalArcTo", "2", xy(1, 0) + "<Cell N='A' V='0.5'/><Cell N='B' V='0.5'/>"
                                                                         "<Cell N='C' V='0'/><Cell N='D' V='1'/>"),
       p10, "M0 10A5 5 0 0 1 10 10"},
      // The circle through the three points, not one the size of the control point's
      // distance from the chord: a shallow bow stays shallow, a deep one is the longer arc.
      {row("MoveTo", "1", xy(0, 0)) + row("EllipticalArcTo", "2", xy(1, 0) + "<Cell N='A' V='0.5'/><Cell N='B' V='0.1'/>"
                                                                         "<Cell N='C' V='0'/><Cell N='D' V='1'/>"),
       p10, "M0 10A13 13 0 0 1 10 10"},
      {row("MoveTo", "1", xy(0, 0)) + row("EllipticalArcTo", "2", xy(1, 0) + "<Cell N='A' V='0.5'/><Cell N='B' V='0.8'/>"
                                                                         "<Cell N='C' V='0'/><Cell N='D' V='1'/>"),
       p10, "M0 10A5.56 5.56 0 1 1 10 10"},
      {row("MoveTo", "1", xy(1, 0)) + row("EllipticalArcTo", "2", xy(0, 0) + "<Cell N='A' V='0.5'/><Cell N='B' V='-0.1'/>"
                                                                         "<Cell N='C' V='0'/><Cell N='D' V='1'/>"),
       p10, "M10 10A13 13 0 0 1 0 10"},
      // D: the axis along C is D times the other; C turns it (in degrees, y downwards).
      {row("MoveTo", "1", xy(0, 0)) + row("EllipticalArcTo", "2", xy(2, 0) + "<Cell N='A' V='1'/><Cell N='B' V='0.5'/>"
                                                                         "<Cell N='C' V='0'/><Cell N='D' V='2'/>"),
       p10, "M0 10A10 5 0 0 1 20 10"},
      {row("MoveTo", "1", xy(0, 0)) + row("EllipticalArcTo", "2", xy(0, 2) + "<Cell N='A' V='0.5'/><Cell N='B' V='1'/>"
                                                                         "<Cell N='C' V='1.5707963267948966'/><Cell N='D' V='2'/>"),
       p10, "M0 10A10 5 -90 0 0 0 -10"},
  };
  // Three other rules show in the table. Rows are sorted by IX as numbers, so 10 comes after 2.
  // The spline start and relative quadratic rows leave no output, and the line goes on from the
  // last point drawn. For an elliptical arc with bow 0.1 on a chord of 1 the radius is (0.25 +
  // 0.01) / 0.2 = 1.3, written as 13; with D = 2 the axes come out as 10 and 5.
  for (const auto& c : cases) EXPECT_EQ(Path(page, c.rows, c.p), c.want) << c.rows;
}

TEST(VsdxRenderGeometry, ResolvedPaintAndMarkers) {
  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  // A level line from x = 0 to 1, which at scale 72 runs from 0 to 72. That makes the effect of
  // the setback easy to read.
  ShapePtr s = AddXMLShape(page, Rows("<Row T='MoveTo' IX='1'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row>"
                                      "<Row T='LineTo' IX='2'><Cell N='X' V='1'/><Cell N='Y' V='0'/></Row>"));
  EffectiveStyle st;
  st.LineColor = "#000000";
  st.LineWeight = 1;
  st.BeginArrow = 4;
  st.BeginArrowSize = 2;
  st.FillPattern = 1;
  GeometryParams p;
  p.scaleX = p.scaleY = 72;
  auto r = ResolveGeometryWithInheritAll(s->Geometries[0].get(), st, p);
  ASSERT_TRUE(r);
  // The reference must match the ID createMarkerDef makes from arrow, size, colour and line end,
  // or the line would point at a marker that is not in the defs.
  EXPECT_EQ(r->MarkerStart, "url(#arrow_4_2_000000_10_start)");
  EXPECT_EQ(r->Fill, "none");  // no cell supplied the fill colour
  EXPECT_EQ(r->LineCap, "round");
  // The setback is in output units: the start moves from 0 to 7.02 and the far end stays at 72.
  st.BeginArrowSetback = 7.02;
  r = ResolveGeometryWithInheritAll(s->Geometries[0].get(), st, p);
  EXPECT_EQ(r->PathData, "M7.02 72L72 72");
  // A hidden geometry still resolves, but is flagged and has no path data. The flag cell reads 1
  // as true, whereas the word true leaves NoFill unset.
  ShapePtr hidden = AddXMLShape(page, "<Shape ID='2'><Section N='Geometry' IX='0'><Cell N='NoShow' V='1'/>"
                                      "<Cell N='NoFill' V='true'/><Row T='MoveTo' IX='1'/></Section></Shape>");
  r = ResolveGeometryWithInheritAll(hidden->Geometries[0].get(), st, p);
  EXPECT_TRUE(r->NoShow);
  EXPECT_FALSE(r->NoFill);
  EXPECT_TRUE(r->PathData.empty());
  EXPECT_FALSE(ResolveGeometryWithInheritAll(nullptr, st, p));
}

TEST(VsdxRenderGeometry, TrimmingAndRounding) {
  GeometryParams p;
  EffectiveStyle st;
  GeometryResolver r(nullptr, st, p);
  // A straight segment is cut only if more than the setback remains, so 10 off a length of 10
  // changes nothing. Closed paths and arcs stay whole. A curve cut by more than its length keeps a
  // part: asked for 10, the one of length 3 ends at 2.1 and so loses 0.9.
  struct Case {
    bool start;
    const char* path;
    double d;
    const char* want;
  } cases[] = {
      {true, "M0 0L10 0", 4, "M4 0L10 0"},     {true, "M0 0L10 0", 10, "M0 0L10 0"},
      {false, "M0 0L10 0", 4, "M0 0L6 0"},     {false, "M0 0L10 0Z", 4, "M0 0L10 0Z"},
      {false, "M0 0A5 5 0 0 0 10 0", 2, "M0 0A5 5 0 0 0 10 0"},
      {true, "M0 0A5 5 0 0 0 10 0", 2, "M0 0A5 5 0 0 0 10 0"},
      {false, "M0 0C0 1 0 2 0 3", 10, "M0 0C0 1 0 1.55 0 2.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.start ? r.shortenPathStart(c.path, c.d) : r.shortenPathEnd(c.path, c.d), c.want) << c.path;
  }
  // The cut point on a curve is found by approximation, so the test measures its straight distance
  // from the old end at (10, 0) and allows an error of 0.01.
  std::string cut = r.shortenPathEnd("M0 0C0 10 10 10 10 0", 3);
  auto [ex, ey] = findPrevPoint(cut);
  EXPECT_NEAR(std::hypot(ex - 10, ey), 3, 0.01) << cut;
  // The corners become quarter arcs, and the path starts one radius along the first side. In the
  // next check radius 10 is held to half the shorter side, 2.5, which shrinks the upright sides to
  // zero length.
  EXPECT_EQ(roundAxisAlignedRectangle("M0 0L10 0L10 5L0 5L0 0", 1),
            "M1 0 L9 0 A1 1 0 0 1 10 1 L10 4 A1 1 0 0 1 9 5 L1 5 A1 1 0 0 1 0 4 L0 1 A1 1 0 0 1 1 0 Z");
  EXPECT_EQ(roundAxisAlignedRectangle("M0 0L10 0L10 5L0 5L0 0", 10),
            "M2.5 0 L7.5 0 A2.5 2.5 0 0 1 10 2.5 L10 2.5 A2.5 2.5 0 0 1 7.5 5 L2.5 5 A2.5 2.5 0 0 1 0 2.5 L0 2.5 A2.5 "
            "2.5 0 0 1 2.5 0 Z");
  // Three paths that are refused: one closed by Z in place of a fifth point, one with slanted
  // sides, and one that begins with a curve. The empty result says that no rounding was done.
  for (const char* no : {"M0 0L10 0L10 5L0 5Z", "M5 0L10 5L5 10L0 5L5 0", "M0 0C1 1 2 2 3 3L0 0L0 0L0 0"}) {
    EXPECT_EQ(roundAxisAlignedRectangle(no, 1), "") << no;
  }
  EXPECT_EQ(roundAxisAlignedRectangle("M0 0L10 0L10 5L0 5L0 0", 0), "");
}

TEST(VsdxRenderGeometry, NurbsChoices) {
  GeometryParams p;  // scale 1, rootH 1
  p.width = p.height = 1;
  EffectiveStyle st;
  GeometryResolver r(nullptr, st, p);
  // The formula text does not hold the knot of the last control point, so it is set by hand after
  // parsing; the cases below use it to choose between the ways of drawing.
  auto nd = [](std::string f, double lastCP) {
    auto d = parseNURBSData(f);
    if (d) d->lastCPKnot = lastCP;
    return d;
  };
  // Output y = 1 − local y.
  EXPECT_EQ(r.nurbsToSVGWithCP(std::nullopt, 0, 1, 1, 1, 1, 0), "L1 1");
  // Without data the curve is a straight line to its end. One control point gives a quadratic
  // curve, and two with the second on the end point give a line again.
  EXPECT_EQ(r.nurbsToSVGWithCP(nd("NURBS(1,3,1,1, 0.5,0.5,0,1)", 0), 0, 1, 1, 1, 1, 0), "Q0.5 0.5 1 1");
  EXPECT_EQ(r.nurbsToSVGWithCP(nd("NURBS(1,3,1,1, 0.3,0.5,0,1, 1,0,0,1)", 0), 0, 1, 1, 1, 1, 0), "L1 1");
  std::string boehm = r.nurbsToSVGWithCP(nd("NURBS(1,3,1,1, 0.2,0.5,0,1, 0.5,0.8,0,1, 0.8,0.5,0,1)", 0.5), 0, 1,
                                         1, 1, 1, 0);
  // Three control points with the last knot inside the range are split into two cubic pieces. The
  // exact numbers are left open and only the pieces are counted; the next call, with knot 1, must
  // also give two.
  EXPECT_EQ(std::count(boehm.begin(), boehm.end(), 'C'), 2) << boehm;
  std::string fit = r.nurbsToSVGWithCP(nd("NURBS(1,3,1,1, 0.2,0.5,0,1, 0.5,0.8,0,1, 0.8,0.5,0,1)", 1), 0, 1, 1, 1,
                                       1, 0);
  EXPECT_EQ(std::count(fit.begin(), fit.end(), 'C'), 2) << fit;
  // Here the x values go back and forth: 0.5, 0.3, 0.6. One cubic is expected, its first handle
  // being the mean of the first two points, (0.4, 0.65), written as 0.4 0.35 after y is turned
  // over. The second handle is the last control point.
  std::string zig = r.nurbsToSVGWithCP(nd("NURBS(1,3,1,1, 0.5,0.5,0,1, 0.3,0.8,0,1, 0.6,0.5,0,1)", 0), 0, 1, 1, 1,
                                       1, 0);
  EXPECT_EQ(zig, "C0.4 0.35 0.6 0.5 1 1");
  EXPECT_EQ(r.bsplineToMultiBezier({{0, 0}, {1, 1}, {2, 0}, {3, 1}}, 0), "");
}

// ---------------------------------------------------------------------------------
// Render tree and emitter.

TEST(VsdxRenderTree, TextWrapping) {
  using V = std::vector<std::string>;
  // Both possible breaks give a line of eight characters; the one before the short word is
  // expected, so that to stays with world.
  EXPECT_EQ(wrapTextLines("hello to world", 10, 1), (V{"hello", "to world"}));
  EXPECT_EQ(wrapTextLines("hello to world", 20, 1), (V{"hello to world"}));
  EXPECT_EQ(wrapTextLines("well-known fact", 100, 1), (V{"well-known fact"}));
  // Width 0 turns wrapping off, and even the line break stays inside the one string. Text of
  // spaces alone still gives one line, an empty one.
  EXPECT_EQ(wrapTextLines("a\nb", 0, 1), (V{"a\nb"}));
  EXPECT_EQ(wrapTextLines("   ", 10, 1), (V{""}));
  // A hyphen stays with the part before it and is a possible break, while a tab separates like a
  // space. When both parts fit on one line they are joined again without a gap.
  EXPECT_EQ(splitWordsForWrap("well-known\tfact"), (V{"well-", "known", "fact"}));
}

// Puts the pieces together as they are, so a caller with special characters has to escape them
// first.
std::string ShapeXML(const std::string& id, const std::string& cells, const std::string& inner = "") {
  return "<Shape ID='" + id + "' Type='Shape'>" + cells + inner + "</Shape>";
}

// The pin lies at the box's centre in both systems, so the 2 by 1 box has its corner at the origin
// and needs no shift.
const char* kBox =
    "<Cell N='PinX' V='1'/><Cell N='PinY' V='0.5'/><Cell N='Width' V='2'/><Cell N='Height' V='1'/>"
    "<Cell N='LocPinX' V='1'/><Cell N='LocPinY' V='0.5'/>";
// The points run (0, 0), (2, 0), (2, 1) and back to the start, the half of the box below its
// diagonal.
const char* kRect =
    "<Section N='Geometry' IX='0'><Row T='MoveTo' IX='1'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row>"
    "<Row T='LineTo' IX='2'><Cell N='X' V='2'/><Cell N='Y' V='0'/></Row>"
    "<Row T='LineTo' IX='3'><Cell N='X' V='2'/><Cell N='Y' V='1'/></Row>"
    "<Row T='LineTo' IX='4'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row></Section>";

TEST(VsdxRenderEmit, ViewBoxSizeAndSimpleDocument) {
  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  // The line weight is in inches, and 1/36 inch is a stroke of 2 at 72 units to the inch, whatever
  // the drawing's scale. Emit pads by half of it, so 100 by 50 becomes 102 by 52 from -1.
  ShapePtr s = AddXMLShape(page, ShapeXML("1", std::string(kBox) + "<Cell N='LineWeight' V='0.0277777777'/>", kRect));
  auto r = ShapeToSVG(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Width, 100);
  EXPECT_EQ(r->Height, 50);
  EXPECT_TRUE(r->SVG.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="-1 -1 102 52">)")) << r->SVG;
  EXPECT_EQ(r->SVG.find("<defs>"), std::string::npos);
  EXPECT_TRUE(OnlyOurMarkup(r->SVG));
  // A marker raises the padding to 2/2 + 3·2 = 7 on each side, which gives 114 by 64 from -7.
  ShapePtr arrow = AddXMLShape(page, ShapeXML("2", std::string(kBox) +
                                                       "<Cell N='LineWeight' V='0.027777777777'/><Cell N='EndArrow' V='4'/>",
                                              kRect));
  r = ShapeToSVG(arrow);
  EXPECT_TRUE(r->SVG.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="-7 -7 114 64">)")) << r->SVG;
  EXPECT_NE(r->SVG.find("<marker id=\"arrow_4_2_"), std::string::npos);
  // A negative width places the geometry left of zero, so the view box starts at -100 less the
  // padding. Only the beginning of the number is compared, as this shape gives no line weight.
  ShapePtr flipped = AddXMLShape(page, ShapeXML("3", "<Cell N='Width' V='-2'/><Cell N='Height' V='1'/>", kRect));
  r = ShapeToSVG(flipped);
  EXPECT_NE(r->SVG.find("viewBox=\"-100."), std::string::npos) << r->SVG.substr(0, 120);
  // A shape of negative height (a connector running downwards) has its geometry below
  // y = 0, drawn at y = 0 to 50 downwards: the view box holds it.
  ShapePtr down = AddXMLShape(
      page, ShapeXML("4", "<Cell N='Width' V='2'/><Cell N='Height' V='-1'/><Cell N='LineWeight' V='0.0277777777'/>",
                     "<Section N='Geometry' IX='0'><Row T='MoveTo' IX='1'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row>"
                     "<Row T='LineTo' IX='2'><Cell N='X' V='0'/><Cell N='Y' V='-1'/></Row>"
                     "<Row T='LineTo' IX='3'><Cell N='X' V='2'/><Cell N='Y' V='-1'/></Row></Section>"));
  r = ShapeToSVG(down);
  ASSERT_TRUE(r);
  EXPECT_NE(r->SVG.find("d=\"M0 -0L0 50L100 50\""), std::string::npos) << r->SVG;
  EXPECT_TRUE(r->SVG.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="-1 -1 102 52">)")) << r->SVG;
}

TEST(VsdxRenderEmit, CompoundPathsHiddenGroupsTextAndRotation) {
  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  // The two sections share their paint, so drawnAsOne merges them into one path, recognised by its
  // evenodd rule. The count of line ends confirms that there is one path line and no defs block.
  std::string two = std::string(kRect) + "<Section N='Geometry' IX='1'><Row T='MoveTo' IX='1'><Cell N='X' V='0.5'/>"
                                        "<Cell N='Y' V='0.2'/></Row><Row T='LineTo' IX='2'><Cell N='X' V='1'/>"
                                        "<Cell N='Y' V='0.2'/></Row></Section>";
  ShapePtr s = AddXMLShape(page, ShapeXML("1", kBox, two + "<Text>a &lt; b</Text>"));
  auto r = ShapeToSVG(s);
  ASSERT_TRUE(r);
  EXPECT_NE(r->SVG.find("fill-rule=\"evenodd\""), std::string::npos) << r->SVG;
  EXPECT_EQ(std::count(r->SVG.begin(), r->SVG.end(), '\n'), 4) << r->SVG;  // svg, path, text, </svg>
  EXPECT_NE(r->SVG.find(">a &lt; b</text>"), std::string::npos) << r->SVG;
  // The hidden cell is on the group and the drawing is in its member, so this checks that both
  // walks stop at a hidden node without going into its children.
  std::string group = "<Shape ID='10' Type='Group'>" + std::string(kBox) +
                      "<Cell N='NoShow' V='1'/><Shapes>" + ShapeXML("11", kBox, std::string(kRect) + "<Text>hidden</Text>") +
                      "</Shapes></Shape>";
  r = ShapeToSVG(AddXMLShape(page, group));
  EXPECT_EQ(r->SVG.find("<path"), std::string::npos) << r->SVG;
  EXPECT_EQ(r->SVG.find("hidden"), std::string::npos) << r->SVG;
  // A rotated member: Angle 0.5 at PinX 2, PinY 1 in a root of height 4, scale 100.
  std::string rot = "<Shape ID='20' Type='Group'><Cell N='Width' V='4'/><Cell N='Height' V='4'/><Shapes>" +
                    ShapeXML("21", "<Cell N='PinX' V='2'/><Cell N='PinY' V='1'/><Cell N='Width' V='1'/>"
                                   "<Cell N='Height' V='1'/><Cell N='LocPinX' V='0'/><Cell N='LocPinY' V='0'/>"
                                   "<Cell N='Angle' V='0.5'/>",
                             kRect) +
                    "</Shapes></Shape>";
  // The tree is built directly to read the rotation centre. It is the member's pin in output
  // units: 2·100 = 200, and (4 - 1)·100 = 300 because y is measured from the top.
  RenderTreeBuilder b(AddXMLShape(page, rot));
  auto root = b.BuildWithScale(2, 100, 100);
  ASSERT_EQ(root->Children.size(), 1u);
  EXPECT_EQ(root->Children[0]->RotationCenterX, 200);
  EXPECT_EQ(root->Children[0]->RotationCenterY, 300);
  EXPECT_EQ(root->Children[0]->ZOrder, 1);
}

TEST(VsdxRenderEmit, PackageTextCannotAddMarkup) {
  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  // Colours, fonts, IDs and text a package controls, each trying to close the element.
  std::string evil = "\"/><script>alert(1)</script><x a=\"";
  // The values are escaped so that the package XML parses. The reader turns them back into raw
  // text, which the renderer then has to escape or replace again when it writes.
  std::string cells = std::string(kBox) + "<Cell N='LineColor' V='" + escapeXML(evil) + "'/>" +
                      "<Cell N='FillForegnd' V='#12\"/&gt;&lt;g'/><Cell N='EndArrow' V='4'/>"
                      "<Cell N='FillPattern' V='4'/><Cell N='FillBkgnd' V='" + escapeXML(evil) + "'/>"
                      "<Cell N='ShapeShdwType' V='1'/><Cell N='ShdwForegnd' V='" + escapeXML(evil) + "'/>"
                      "<Cell N='LineGradientEnabled' V='1'/>";
  std::string inner = std::string(kRect) + "<Section N='LineGradient'><Row IX='0'><Cell N='GradientStopColor' V='" +
                      escapeXML(evil) + "'/></Row><Row IX='1'><Cell N='GradientStopColor' V='" + escapeXML(evil) +
                      "'/><Cell N='GradientStopPosition' V='1'/></Row></Section>" +
                      "<Section N='Character'><Row IX='0'><Cell N='Font' V='" + escapeXML(evil) + "'/></Row></Section>"
                      "<Text>" + escapeXML(evil) + "</Text>";
  ShapePtr s = AddXMLShape(page, "<Shape ID='" + escapeXML(evil) + "' Type='Shape'>" + cells + inner + "</Shape>");
  auto r = ShapeToSVG(s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(OnlyOurMarkup(r->SVG));
  EXPECT_EQ(r->SVG.find("<script"), std::string::npos);
  // Shows that the shadow filter and the line gradient were written at all; without this the
  // checks above could pass on a drawing that left them out.
  for (const char* id : {"id=\"shadow_blur_", "id=\"strokegrad_"}) EXPECT_NE(r->SVG.find(id), std::string::npos) << id;
}


TEST(VsdxRenderEmit, MasterToSVGPaths) {
  auto vf = testing::OpenSample("tdf154379-QuickStyleFillMatrix.vsdx");
  ASSERT_TRUE(vf);
  Page* m = vf->MasterPages.at(0).get();
  XMLNode root = RootElement(*m->xml);
  // Swaps the content of the sample's master for the given shapes. The old element is removed
  // first, so that there is one Shapes element to be found.
  auto setShapes = [&](const std::string& xml) {
    if (XMLNode s = FirstChild(root, "Shapes")) root.remove_child(s);
    XMLNode shapes = root.prepend_child("Shapes");
    if (!xml.empty()) shapes.append_buffer(xml.data(), xml.size());
  };
  setShapes("");
  auto none = MasterToSVG(*m);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "master " + Quoted(m->name) + " has no shapes");
  // A picture master: the stored SVG comes back exactly, sized 0 by 0.
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><rect fill="#abc" stroke="#ABC"/></svg>)";
  // The media are placed in the opened package's contents, and the relationships written below
  // lead to them by paths relative to the master part.
  vf->ZipFileContents["visio/media/pic.svg"] = svg;
  vf->ZipFileContents["visio/media/pic.emf"] = "not an EMF";
  vf->ZipFileContents["visio/media/pic.png"] = "not a PNG";
  m->RelsXML = *ParseXML("<Relationships><Relationship Id='rSVG' Target='../media/pic.svg'/>"
                         "<Relationship Id='rEMF' Target='../media/pic.emf'/>"
                         "<Relationship Id='rPNG' Target='../media/pic.png'/></Relationships>");
  // The declared type is Bitmap for all three pictures. The EMF and SVG branches are still
  // reached, because the extension comes from the name of the target.
  auto foreign = [](const char* rel) {
    return std::string("<Shape ID='1' Type='Foreign'><Cell N='Width' V='2'/><Cell N='Height' V='1'/>"
                       "<ForeignData ForeignType='Bitmap'><Rel r:id='") + rel + "'/></ForeignData></Shape>";
  };
  setShapes(foreign("rSVG"));
  // The requested size has no effect on a stored SVG, since nothing is drawn; the result keeps a
  // width of 0.
  auto pic = MasterToSVG(*m, {WithSize(200, 200)});
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_EQ(pic->SVG, svg);
  EXPECT_EQ(pic->Width, 0);
  EXPECT_EQ(pic->BrandColor, "#ABC");
  setShapes(foreign("rPNG"));
  auto png = MasterToSVG(*m, {WithSize(200, 200)});
  ASSERT_TRUE(png);
  EXPECT_EQ(png->Width, 200);  // drawn through ShapeToSVG: 2 by 1 inches into 200 by 200
  EXPECT_EQ(png->Height, 100);
  EXPECT_NE(png->SVG.find("data:image/png;base64,"), std::string::npos);
  setShapes(foreign("rEMF"));
  // The value is copied because setenv may invalidate the pointer getenv returned. With a PATH
  // that leads nowhere the external converter cannot be started, so the outcome does not depend on
  // what the machine has installed.
  std::string old = std::getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  auto emf = MasterToSVG(*m);
  // Restored before the assertions: ASSERT_FALSE leaves the test on failure, and later tests would
  // run with the altered PATH.
  setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(emf);
  EXPECT_TRUE(emf.error().message().starts_with("converting EMF for " + Quoted(m->name) + ": emf2svg-conv: "))
      << emf.error().message();
  // Without options a shape fills a 100 by 100 box with 2 decimals.
  auto page = BlankPage();
  auto r = ShapeToSVG(AddXMLShape(page->GetPage(0), ShapeXML("1", kBox, kRect)));
  EXPECT_EQ(r->Width, 100);
  EXPECT_EQ(r->Height, 50);
}

}  // namespace
}  // namespace lantix::vsdx
