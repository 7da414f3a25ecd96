// Style sheets, the theme part, themed values and the effective style of a shape:
// hand-made documents for the rules, the samples against xmllint and libvisio.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "vsdx/effective_style.h"
#include "vsdx/test_support.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

namespace fs = std::filesystem;

// A sample whose document part's style sheets are replaced by `sheets`.
std::unique_ptr<VisioFile> WithStyleSheets(const std::string& sheets) {
  // The sample supplies the pages and the package parts that the tests build on; what gets
  // replaced is the parsed document tree, so shapes can still be added to page 0 and
  // ZipFileContents keeps the sample's own entries.
  auto vf = testing::OpenSample("blue-box.vsdx");
  auto doc = ParseXML("<VisioDocument xmlns='http://schemas.microsoft.com/office/visio/2012/main'><StyleSheets>" +
                      sheets + "</StyleSheets></VisioDocument>");
  // `sheets` has to be well-formed XML, since the next statement dereferences the result. The
  // ASSERT macros return without a value, so they cannot be used in a function that returns a
  // pointer.
  EXPECT_TRUE(doc.has_value());
  vf->documentXML = std::move(*doc);
  return vf;
}

// Sheet 3 has a different parent for each class: 0 for line, 4 for fill, 6 for text, so a lookup
// that follows the wrong attribute gives a visibly different answer. Cells with an empty V exist
// but hold no value. "Target" is the Name of sheet 2 and the NameU of sheet 5, which tests name
// precedence, and the ID 'x' tests numbering. Other tests rely on these values too, so a change
// here reaches the effective style tables as well.
constexpr const char* kSheets =
    "<StyleSheet ID='0' NameU='No Style' Name='No Style'><Cell N='LineWeight' V='0.01'/>"
    "<Cell N='FillForegnd' V='#00FF00'/><Cell N='Char.Size' V='0.2'/><Cell N='QuickStyleFontMatrix' V='2'/></StyleSheet>"
    "<StyleSheet ID='2' NameU='U2' Name='Target'/>"
    "<StyleSheet ID='3' NameU='Line3' LineStyle='0' FillStyle='4' TextStyle='6'><Cell N='LineWeight' V=''/>"
    "<Cell N='QuickStyleLineMatrix' V=''/></StyleSheet>"
    "<StyleSheet ID='4' FillStyle='4'><Cell N='FillPattern' V='7'/><Cell N='FillForegnd' V='' F='x'/></StyleSheet>"
    "<StyleSheet ID='5' NameU='Target' Name='Other'/>"
    "<StyleSheet ID='6' LineStyle='9' TextStyle='0'><Cell N='QuickStyleLineMatrix' V='3'/></StyleSheet>"
    // 7 and 8 inherit from each other for every class; 9 names itself.
    "<StyleSheet ID='7' LineStyle='8' FillStyle='8' TextStyle='8'/>"
    "<StyleSheet ID='8' LineStyle='7' FillStyle='7' TextStyle='7'/>"
    "<StyleSheet ID='9' LineStyle='9'><Cell N='LineWeight' V='0.5'/></StyleSheet>"
    "<StyleSheet ID='x'/>";

// Each row asks one sheet for one cell. The walk takes the sheet's own value if it is not empty,
// otherwise it goes to the parent for the cell's class. For sheet 3, LineWeight is present but
// empty, so LineStyle leads to sheet 0 and 0.01. FillForegnd goes to sheet 4, which is empty and
// its own fill parent, so the answer is empty and not the #00FF00 of sheet 0, which is not on that
// chain.
TEST(VsdxStyleSheets, InheritanceAlongTheChainOfTheCellsClass) {
  auto vf = WithStyleSheets(kSheets);
  struct Case {
    const char* sheet;
    const char* cell;
    const char* want;
    const char* why;
  } cases[] = {
      {"3", "LineWeight", "0.01", "an empty own value walks on to the line parent"},
      {"3", "FillForegnd", "", "fill cells follow FillStyle (4, whose value is empty and names itself)"},
      {"4", "FillPattern", "7", "own value"},
      {"3", "FillPattern", "7", "fill parent"},
      {"3", "Char.Size", "0.2", "text cells follow TextStyle: 6, then its TextStyle 0"},
      {"3", "QuickStyleLineMatrix", "", "a name in no class follows LineStyle: 0 has none"},
      {"6", "QuickStyleLineMatrix", "3", "own"},
      {"9", "LineColor", "", "a sheet that names itself ends the walk"},
      {"9", "LineWeight", "0.5", "own value before the self-reference"},
      {"7", "LineColor", "", "a loop of two sheets ends the walk"},
      {"8", "FillForegnd", "", "the same loop, entered from the other side"},
      {"3", "TopMargin", "", "text class: 6 -> 0 has no TopMargin"},
  };
  for (const Case& c : cases) {
    StyleSheetPtr s = vf->StyleSheetByID(c.sheet);
    // Stops the test before the dereference below; a missing sheet comes back as a null pointer,
    // as the lookup of "42" further down shows.
    ASSERT_TRUE(s) << c.sheet;
    EXPECT_EQ(s->CellValueWithInheritance(c.cell), c.want) << c.sheet << " " << c.cell << ": " << c.why;
  }
  // Counts the sheet with the ID 'x' too: a non-numeric ID does not keep a sheet out of the list.
  EXPECT_EQ(vf->StyleSheets().size(), 10u);
  EXPECT_EQ(vf->StyleSheetByName("Target")->ID, "2") << "Name of an earlier sheet wins over NameU of a later one";
  EXPECT_EQ(vf->StyleSheetByName("U2")->ID, "2");
  EXPECT_FALSE(vf->StyleSheetByID("42"));
  // The cell map keeps an empty value as an entry of its own, and at() would throw if the cell had
  // been dropped. Inheritance treats the empty value as unset, but the raw map still shows that
  // the cell is there.
  EXPECT_EQ(vf->StyleSheetByID("4")->cells.at("FillForegnd"), "");
}

// The sheets carry the numeric IDs 0 and 2 to 9, so the new one gets 10; the gap at 1 is not
// filled.
TEST(VsdxStyleSheets, CreateAndSetCell) {
  auto vf = WithStyleSheets(kSheets);
  StyleSheetPtr made = vf->CreateStyleSheet("Mine");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->ID, "10") << "one more than the largest numeric ID; 'x' is skipped";
  EXPECT_EQ(made->LineStyle, "0");
  EXPECT_EQ(vf->StyleSheetByID("10")->NameU, "Mine");
  EXPECT_EQ(made->CellValueWithInheritance("LineWeight"), "0.01") << "a new sheet inherits from sheet 0";
  StyleSheetPtr four = vf->StyleSheetByID("4");
  four->SetCell("FillForegnd", "#123456");
  // Sheet 4 has a FillForegnd cell but no LineCap, so the two calls cover both paths: the first
  // changes V in place and leaves the F attribute alone, the second appends a new cell after the
  // existing ones. The search string below depends on that order and on single-quoted attributes.
  four->SetCell("LineCap", "1");
  std::string xml = serializePart(four->xml);
  EXPECT_NE(xml.find("<Cell N='FillForegnd' V='#123456' F='x'/><Cell N='LineCap' V='1'/>"), std::string::npos) << xml;
  // Sheet 3 has no fill of its own and reads it from sheet 4, so the edit has to be visible to
  // sheets that inherit from the edited one, not just through the handle that made it.
  EXPECT_EQ(vf->StyleSheetByID("3")->CellValueWithInheritance("FillForegnd"), "#123456");
  // Without a StyleSheets element one is made, and the first sheet is 1.
  auto bare = testing::OpenSample("blue-box.vsdx");
  bare->documentXML = std::move(*ParseXML("<VisioDocument/>"));
  EXPECT_TRUE(bare->StyleSheets().empty());
  EXPECT_EQ(bare->CreateStyleSheet("First")->ID, "1");
}

TEST(VsdxStyleSheets, ShapeResolvesThroughMasterThenItsSheets) {
  auto vf = WithStyleSheets(kSheets);
  Page* page = vf->GetPage(0);
  ShapePtr s = page->AddShape();
  // FillPattern takes two steps from here: sheet 3 has none, its FillStyle names sheet 4, and that
  // holds 7. LineWeight needs one step, since sheet 9 has 0.5 itself.
  s->SetFillStyle("3");
  s->SetLineStyle("9");
  EXPECT_EQ(s->ResolveStyleValue("FillPattern"), "7");
  EXPECT_EQ(s->ResolveStyleValue("LineWeight"), "0.5");
  EXPECT_EQ(s->ResolveStyleValue("QuickStyleLineMatrix"), "") << "no class: never a style sheet's value";
  EXPECT_EQ(s->ResolveStyleValue("Char.Size"), "") << "no TextStyle attribute";
  EXPECT_EQ(s->ShapeFillStyle()->ID, "3");
  // A missing style attribute gives a null sheet, not sheet 0, so callers must test the pointer
  // before they use it.
  EXPECT_FALSE(s->ShapeTextStyle());
}

// --- Theme ---------------------------------------------------------------------------

std::string XPath(const fs::path& file, const std::string& expr) {
  // The expression goes to the shell inside double quotes and the path inside single quotes, so
  // `expr` may use single quotes but no double quotes, and the path no single quote. Error output
  // is discarded; a failed query then looks the same as a node that is absent, an empty string.
  std::string out = testutil::CommandOutput("xmllint --xpath \"" + expr + "\" '" + file.string() + "' 2>/dev/null");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Uses xmllint as a second, independent reader: the theme part of a sample is written to a
// temporary file, queried with XPath, and the answers are compared with the parsed theme. Expected
// values come from the samples themselves, so a changed sample needs no new table, apart from the
// count of themes at the end.
TEST(VsdxTheme, EqualsXmllintReadingsOfEverySample) {
  LANTIX_REQUIRE_TOOL("xmllint");
  testing::TempDir dir;
  int themes = 0;
  for (const auto& e : fs::directory_iterator(testing::SampleDir())) {
    if (e.path().extension() != ".vsdx") continue;
    auto vf = VisioFile::OpenBytes(testing::ReadFile(e.path()));
    ASSERT_TRUE(vf.has_value());
    ThemePtr t = (*vf)->Theme();
    // Without this part the theme must be null, and there is nothing for xmllint to read; the
    // other places a theme may come from are covered by FallbackPartAndVariantPart.
    auto part = (*vf)->ZipFileContents.find("visio/theme/theme1.xml");
    if (part == (*vf)->ZipFileContents.end()) {
      EXPECT_FALSE(t) << e.path();
      continue;
    }
    ASSERT_TRUE(t) << e.path();
    ++themes;
    fs::path file = dir.path / (e.path().stem().string() + ".xml");
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream still open here could leave xmllint with a partial file.
    std::ofstream(file, std::ios::binary) << part->second;
    // Matching on local-name() avoids having to register namespace prefixes with xmllint, and [1]
    // takes the first scheme in document order if the part holds several.
    std::string scheme = "(//*[local-name()='clrScheme'])[1]";
    // The order is the index that ThemeColor takes: 0 is dk1, 4 is accent1, 11 is folHlink.
    // THEMEVAL with a number uses the same index.
    const char* names[] = {"dk1", "lt1", "dk2", "lt2", "accent1", "accent2", "accent3", "accent4", "accent5", "accent6",
                           "hlink", "folHlink"};
    for (int i = 0; i < 12; ++i) {
      std::string base = scheme + "/*[local-name()='" + names[i] + "']";
      std::string v = XPath(file, "string(" + base + "/*[local-name()='srgbClr']/@val)");
      // A system colour has a name such as windowText in `val`; the RGB digits stand in `lastClr`,
      // so that is read when there is no srgbClr.
      if (v.empty()) v = XPath(file, "string(" + base + "/*[local-name()='sysClr']/@lastClr)");
      // Parsed theme colours are upper case while the files may use either, so the expected digits
      // are raised before comparing. The cast to unsigned char is needed because toupper is
      // undefined for negative values.
      for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(t->ThemeColor(i), "#" + v) << e.path().filename() << " " << names[i];
    }
    EXPECT_EQ(t->Name, XPath(file, "string(/*/@name)"));
    EXPECT_EQ(t->Fonts.MajorLatin, XPath(file, "string((//*[local-name()='majorFont'])[1]/*[local-name()='latin']/@typeface)"));
    EXPECT_EQ(t->Fonts.MinorLatin, XPath(file, "string((//*[local-name()='minorFont'])[1]/*[local-name()='latin']/@typeface)"));
    EXPECT_EQ(t->Fonts.MajorAsian, XPath(file, "string((//*[local-name()='majorFont'])[1]/*[local-name()='ea']/@typeface)"));
    std::string list = "(//*[local-name()='variationClrSchemeLst'])[1]/*[local-name()='variationClrScheme']";
    std::string count = XPath(file, "count(" + list + ")");
    // xmllint prints the count as text, so the number is turned into text as well. The check is
    // fatal because the loop below dereferences a variant for each index.
    ASSERT_EQ(std::to_string(t->VariantCount()), count) << e.path().filename();
    for (long long j = 0; j < t->VariantCount(); ++j) {
      for (int k = 1; k <= 7; ++k) {
        // XPath positions start at 1 and the variant index at 0, hence j + 1. The element names
        // also start at 1, so varColor1 is compared with VarColors[0].
        std::string slot = "(" + list + ")[" + std::to_string(j + 1) + "]/*[local-name()='varColor" + std::to_string(k) + "']";
        std::string v = XPath(file, "string(" + slot + "/*[local-name()='srgbClr']/@val)");
        for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // An RGB slot is expected with a leading '#', a scheme colour as its bare name, and a slot
        // with neither as an empty string. The variant keeps the scheme name unresolved.
        std::string want = v.empty() ? XPath(file, "string(" + slot + "/*[local-name()='schemeClr']/@val)") : "#" + v;
        EXPECT_EQ(t->GetThemeVariant(j)->VarColors[k - 1], want) << e.path().filename() << " variant " << j << " " << k;
      }
    }
    std::string lines = XPath(file, "count((//*[local-name()='fmtScheme'])[1]/*[local-name()='lnStyleLst']/*[local-name()='ln'])");
    EXPECT_EQ(std::to_string(t->LineStyles.size()), lines) << e.path().filename();
    std::string connectors = XPath(file, "count((//*[local-name()='fmtConnectorSchemeLineStyles'])[1]/*[local-name()='lineStyle'])");
    EXPECT_EQ(std::to_string(t->ConnectorLineStyles.size()), connectors) << e.path().filename();
  }
  // Fails if the sample directory is empty or a theme stops being found, cases in which the loop
  // would otherwise pass without comparing anything. A new sample with a theme part means raising
  // this number.
  EXPECT_EQ(themes, 13);
}

// Written so that different paths give different answers. The first variant fills varColor1 and
// varColor5, the second varColor1 and varColor3, so falling back from one to the other can be
// seen. The three line styles are a shaded placeholder twice (95% and 50%) and a tinted accent1.
// Some hex digits are lower case to test the raising to upper case, and `vt` is bound to a made-up
// namespace, so the reader cannot depend on the real one.
constexpr const char* kTheme = R"(<?xml version='1.0'?>
<a:theme xmlns:a='http://schemas.openxmlformats.org/drawingml/2006/main' xmlns:vt='urn:v' name='T'>
<a:themeElements><a:clrScheme name='c'><a:dk1><a:sysClr val='windowText' lastClr='000000'/></a:dk1>
<a:lt1><a:srgbClr val='ffffff'/></a:lt1><a:dk2><a:srgbClr val='1f497d'/></a:dk2><a:lt2><a:srgbClr val='EEECE1'/></a:lt2>
<a:accent1><a:srgbClr val='4F81BD'/></a:accent1><a:accent2><a:srgbClr val='C0504D'/></a:accent2>
<a:accent3><a:srgbClr val='9BBB59'/></a:accent3><a:accent4><a:srgbClr val='8064A2'/></a:accent4>
<a:accent5><a:srgbClr val='4BACC6'/></a:accent5><a:accent6><a:srgbClr val='F79646'/></a:accent6>
<a:hlink><a:srgbClr val='0000FF'/></a:hlink><a:folHlink><a:srgbClr val='800080'/></a:folHlink></a:clrScheme>
<a:fontScheme><a:majorFont><a:latin typeface='Cambria'/><a:ea typeface=''/></a:majorFont><a:minorFont><a:latin typeface='Calibri'/></a:minorFont></a:fontScheme>
<a:fmtScheme><a:lnStyleLst><a:ln><a:solidFill><a:schemeClr val='phClr'><a:shade val='95000'/><a:satMod val='105000'/></a:schemeClr></a:solidFill></a:ln>
<a:ln><a:solidFill><a:schemeClr val='phClr'><a:shade val='50000'/></a:schemeClr></a:solidFill></a:ln>
<a:ln><a:solidFill><a:schemeClr val='accent1'><a:tint val='40000'/></a:schemeClr></a:solidFill></a:ln></a:lnStyleLst>
<a:effectStyleLst><a:effectStyle><a:effectLst><a:glow rad='12700'><a:srgbClr val='ff0000'/></a:glow></a:effectLst></a:effectStyle>
<a:effectStyle><a:effectLst/></a:effectStyle>
<a:effectStyle><a:effectLst><a:outerShdw blurRad='40000' dist='38100' dir='5400000'><a:srgbClr val='000000'><a:alpha val='38000'/></a:srgbClr></a:outerShdw></a:effectLst></a:effectStyle></a:effectStyleLst></a:fmtScheme>
</a:themeElements>
<a:extLst><a:ext><vt:fmtConnectorSchemeLineStyles><vt:lineStyle><vt:lineEx start='13' end='4' startSize='3'/></vt:lineStyle>
<vt:lineStyle><vt:lineEx rndg='0.25' pattern='2'/></vt:lineStyle></vt:fmtConnectorSchemeLineStyles>
<vt:variationClrSchemeLst><vt:variationClrScheme monotone='1'><vt:varColor1><a:srgbClr val='aa0000'/></vt:varColor1>
<vt:varColor5><a:schemeClr val='accent2'/></vt:varColor5></vt:variationClrScheme>
<vt:variationClrScheme><vt:varColor1><a:srgbClr val='00AA00'/></vt:varColor1><vt:varColor3><a:srgbClr val='0000AA'/></vt:varColor3></vt:variationClrScheme>
</vt:variationClrSchemeLst>
<vt:fontStylesGroup><vt:fontStyles><vt:fontProps><vt:color><a:schemeClr val='dk2'/></vt:color></vt:fontProps>
<vt:fontProps><vt:color><a:srgbClr val='abcdef'/></vt:color></vt:fontProps></vt:fontStyles></vt:fontStylesGroup>
</a:ext></a:extLst></a:theme>)";

// A package with the theme above and the style sheets above.
std::unique_ptr<VisioFile> Themed() {
  auto vf = WithStyleSheets(kSheets);
  // Goes straight into the part map and replaces the sample's theme. Theme() follows later edits
  // of this map, as FallbackPartAndVariantPart checks, so setting it after opening is enough.
  vf->ZipFileContents["visio/theme/theme1.xml"] = kTheme;
  return vf;
}

TEST(VsdxTheme, HandMadeThemeTable) {
  ThemePtr t = parseTheme(kTheme, "");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Name, "T");
  EXPECT_EQ(t->Colors.Dark1, "#000000");
  EXPECT_EQ(t->Colors.Dark2, "#1F497D");
  // The twelve scheme colours have the indexes 0 to 11; on either side of that range the answer is
  // an empty string, not an error.
  EXPECT_EQ(t->ThemeColor(12), "");
  EXPECT_EQ(t->ThemeColor(-1), "");
  EXPECT_EQ(t->Fonts.MajorLatin, "Cambria");
  EXPECT_EQ(t->Fonts.MinorLatin, "Calibri");
  // A variant index that does not exist falls back to the theme's own fonts.
  EXPECT_EQ(t->ThemeVariantFonts(99).MajorLatin, "Cambria");
  // Effects: the first style with an outer shadow (the third).
  EXPECT_NEAR(t->Effects.ShadowOffsetX, 0, 1e-12);
  // Distances are in EMU, 12700 to the point, so 38100 gives 3. The direction is in 60000ths of a
  // degree: 5400000 is 90 degrees, which puts the whole distance in Y and leaves X at 0 but for
  // rounding. The blur below is 40000 / 12700.
  EXPECT_DOUBLE_EQ(t->Effects.ShadowOffsetY, 3);
  EXPECT_DOUBLE_EQ(t->Effects.ShadowBlur, 3.1496062992125986);
  EXPECT_EQ(t->Effects.ShadowColor, "#000000");
  // The file gives opacity, the field holds transparency: an alpha of 38000 is 0.38, and 1 - 0.38
  // = 0.62.
  EXPECT_DOUBLE_EQ(t->Effects.ShadowTransparency, 0.62);
  EXPECT_EQ(t->Effects.GlowColor, "") << "the glow belongs to the first style, not the chosen one";
  EXPECT_EQ(t->Effects.BevelTopType, 0);
  // Line styles.
  ASSERT_EQ(t->LineStyles.size(), 3u);
  // phClr stands for a colour known only once the style is applied to a shape, so the theme keeps
  // a flag and the shade factor instead of a finished colour. The third style names accent1 and
  // can be resolved right away.
  EXPECT_TRUE(t->LineStyles[0].IsPhClr);
  EXPECT_DOUBLE_EQ(t->LineStyles[0].PhClrShade, 0.95);
  EXPECT_DOUBLE_EQ(t->LineStyles[0].PhClrTint, 0);
  // Each channel moves 0.4 of the way to 255: 79 becomes 149.4, 129 becomes 179.4 and 189 becomes
  // 215.4, which truncate to 95, B3 and D7 in hex.
  EXPECT_EQ(t->LineStyles[2].Color, "#95B3D7") << "accent1 with tint 0.4, channels truncated";
  // Variants.
  ASSERT_EQ(t->VariantCount(), 2);
  // A variant's line colour normally comes from varColor3, as the second variant shows with
  // #0000AA; with monotone set it is varColor1 instead.
  EXPECT_EQ(t->GetThemeVariant(0)->LineColor, "#AA0000") << "monotone: the fill colour";
  EXPECT_EQ(t->GetThemeVariant(0)->AccentColor, "accent2") << "scheme colour name as written";
  EXPECT_EQ(t->GetThemeVariant(1)->LineColor, "#0000AA");
  EXPECT_FALSE(t->GetThemeVariant(2));
  // Connector line styles and font styles.
  ASSERT_EQ(t->ConnectorLineStyles.size(), 2u);
  EXPECT_EQ(t->ConnectorLineStyles[0].BeginArrow, 13);
  EXPECT_EQ(t->ConnectorLineStyles[0].BeginArrowSize, 3);
  // The element has no end size, so 2 is the default that applies, next to a begin size of 3 that
  // was given.
  EXPECT_EQ(t->ConnectorLineStyles[0].EndArrowSize, 2);
  EXPECT_EQ(t->ConnectorLineStyles[1].LinePattern, 2);
  EXPECT_DOUBLE_EQ(t->ConnectorLineStyles[1].Rounding, 0.25);
  ASSERT_EQ(t->FontStyles.size(), 2u);
  // Unlike the variant's accent2 above, a scheme colour in a font style is resolved while parsing:
  // dk2 becomes its hex value.
  EXPECT_EQ(t->FontStyles[0].Color, "#1F497D");
  // Index 1 here is what a QuickStyleFontMatrix of 2 selects; the cell counts from 1, as the
  // effective style table below shows with the same colour.
  EXPECT_EQ(t->FontStyles[1].Color, "#ABCDEF");
  // Helpers.
  EXPECT_EQ(applyShade("#4F81BD", 0.5), "#3A5E8A");
  // Three digits are doubled to six, and a tint of 0 leaves the colour as it is.
  EXPECT_EQ(applyTint("#ABC", 0), "#AABBCC");
  // Text that is not a hex colour passes through unchanged, so a colour name survives shading.
  EXPECT_EQ(applyShade("red", 0.5), "red");
  EXPECT_EQ(parseHexColor("#F0A"), (std::array<int, 3>{255, 0, 170}));
  // One bad digit spoils the whole colour: all three channels are -1, never a mix of valid and
  // invalid ones.
  EXPECT_EQ(parseHexColor("#12345G"), (std::array<int, 3>{-1, -1, -1}));
  // Malformed XML gives a null theme rather than an exception.
  EXPECT_FALSE(parseTheme("<a:theme", ""));
}

// One package is edited step by step, and Theme() is asked again after each edit, so the test also
// needs the theme to be read afresh when the part map changes. The order matters: the older path
// has to be seen working before theme/theme1.xml is put back and takes precedence over it.
TEST(VsdxTheme, FallbackPartAndVariantPart) {
  auto vf = testing::OpenSample("blue-box.vsdx");
  vf->ZipFileContents.erase("visio/theme/theme1.xml");
  EXPECT_FALSE(vf->Theme());
  vf->ZipFileContents["visio/theme1.xml"] = "<theme name='old'/>";
  EXPECT_EQ(vf->Theme()->Name, "old");
  vf->ZipFileContents["visio/theme/variant1.xml"] =
      "<x xmlns:vt='v'><vt:variationClrSchemeLst><vt:variationClrScheme/></vt:variationClrSchemeLst></x>";
  // The variants come from a part of their own, whose root is not a theme element, and are joined
  // to the theme found at the older path.
  EXPECT_EQ(vf->Theme()->VariantCount(), 1);
  vf->ZipFileContents["visio/theme/theme1.xml"] = "<theme name='new'/>";
  EXPECT_EQ(vf->Theme()->Name, "new");
}

// --- Themed values and quick styles ----------------------------------------------------

TEST(VsdxThemeValues, ColourCellsTable) {
  auto vf = Themed();
  ShapePtr s = vf->GetPage(0)->AddShape();
  // Bare numbers inside THEMEVAL index the scheme colours, so 3 is lt2, 4 is accent1, no argument
  // means 0 (dk1), and 12 is past the end. Names ignore case and take either kind of quote. A
  // plain 2 outside THEMEVAL is no theme index but an entry of the colour palette, red. Malformed
  // hex and the bare word Themed give an empty string.
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"THEMEVAL(4)", "#4F81BD"},
      {"THEMEVAL(\"accent2\")", "#C0504D"},
      {"THEMEVAL('Accent2')", "#C0504D"},
      {"THEMEVAL()", "#000000"},
      {"THEMEVAL(12)", ""},
      {"THEMEVAL(\"LineColor\",0)", ""},
      {"THEMEGUARD(THEMEVAL(3))", "#EEECE1"},
      {"THEMEGUARD(#ff0000)", "#FF0000"},
      {"THEMEGUARD(RGB(1,2,3))", "#010203"},
      {"  themeguard( THEMEGUARD(RGB(1,2,3)) )", "#010203"},
      {"2", "#FF0000"},
      {"#12", ""},
      {"#GGGGGG", ""},
      {"Themed", ""},
  };
  for (const Case& c : cases) {
    // One shape serves all rows; each call overwrites the cell, so no row sees the value of the
    // one before.
    s->SetCellValue("LineColor", c.value);
    EXPECT_EQ(s->ResolveThemeColor("LineColor"), c.want) << c.value;
  }
}

// An uploaded stencil can nest THEMEGUARD far deeper than any stack: the wrappers are
// taken off in a loop. (Taken off by recursion, this nest overflows the stack.)
TEST(VsdxThemeValues, DeepThemeGuardNestEndsWithTheColour) {
  auto vf = Themed();
  ShapePtr s = vf->GetPage(0)->AddShape();
  constexpr int kDepth = 400000;
  std::string v;
  for (int i = 0; i < kDepth; ++i) v += "THEMEGUARD(";
  // Has to be built before the next statement, while `v` still holds nothing but the opening
  // wrappers; both strings need the same prefix and the same number of closing brackets.
  std::string num = v + "0.5" + std::string(kDepth, ')');
  v += "RGB(1,2,3)" + std::string(kDepth, ')');
  s->SetCellValue("FillForegnd", v);
  EXPECT_EQ(s->ResolveThemeColor("FillForegnd"), "#010203");
  // The same value again through the full style computation, then the numeric evaluator with 0.5
  // at the centre: each of these entry points has to cope with the depth.
  EXPECT_EQ(s->ComputeEffectiveStyle().FillForegnd, "#010203");
  EXPECT_EQ(evaluateCellValue(num), 0.5);
}

TEST(VsdxThemeValues, QuickStyleColoursPatternsAndVariants) {
  auto vf = Themed();
  ShapePtr s = vf->GetPage(0)->AddShape();
  QuickStyle none = s->QuickStyle();
  EXPECT_EQ(none.Type + none.Variation + none.LineColor + none.FontMatrix, 0);
  // The variation counts from 0, so 1 selects the second variant. Line colours from 200 up name a
  // slot of that variant: 202 is slot 2, its varColor3.
  s->SetCellValue("QuickStyleVariation", "1");
  s->SetCellValue("QuickStyleLineColor", "202");
  EXPECT_EQ(s->QuickStyleLineColor(), "#0000AA") << "slot 2 of the second variant";
  s->SetCellValue("QuickStyleLineColor", "204");
  EXPECT_EQ(s->QuickStyleLineColor(), "accent2") << "second variant's slot 4 is empty: the first variant's";
  s->SetCellValue("QuickStyleVariation", "0");
  // Both cells ask for scheme colour 5, accent2, but get different answers: a fill takes the first
  // variant's #AA0000, while a shadow takes the theme's #C0504D.
  s->SetCellValue("QuickStyleFillColor", "5");
  s->SetCellValue("QuickStyleShadowColor", "5");
  EXPECT_EQ(s->QuickStyleFillColor(), "#AA0000") << "the variant's fill colour wins for fills";
  EXPECT_EQ(s->QuickStyleShadowColor(), "#C0504D");
  ShapePtr t = vf->GetPage(0)->AddShape();
  // With no quick-style colour cell the type picks an accent: 2 gives accent3. Type 6 is beyond
  // the six accents and gives an empty string.
  t->SetCellValue("QuickStyleType", "2");
  EXPECT_EQ(t->QuickStyleFillColor(), "#9BBB59");
  t->SetCellValue("QuickStyleType", "6");
  EXPECT_EQ(t->QuickStyleFillColor(), "");
  // The pattern is 1, solid, both with no cell and with a themed value; an explicit 0 is kept, so
  // "no fill" is not mistaken for "not set".
  EXPECT_EQ(t->ResolveFillPattern(), 1);
  t->SetCellValue("FillPattern", "THEMEVAL()");
  EXPECT_EQ(t->ResolveFillPattern(), 1);
  t->SetCellValue("FillPattern", "0");
  EXPECT_EQ(t->ResolveFillPattern(), 0);
  QuickStyle q = t->QuickStyle();
  q.FontMatrix = 2;
  t->SetQuickStyle(&q);
  EXPECT_EQ(t->QuickStyle().FontMatrix, 2);
  // Setting a quick style writes its zero fields as well: nothing gave this shape an effects
  // matrix, yet the cell now reads "0".
  EXPECT_EQ(t->CellValue("QuickStyleEffectsMatrix"), "0");
  // Variants count from 0 and the theme has two, so 2 is the first index out of range. The local
  // value is checked, because an inherited one could hide that a cell was written.
  t->ApplyVariant(2);
  EXPECT_EQ(t->CellValueLocal("FillForegnd"), "") << "index equal to the variant count changes nothing";
  t->ApplyVariant(1);
  EXPECT_EQ(t->CellValueLocal("FillForegnd"), "#00AA00");
  EXPECT_EQ(t->CellValueLocal("LineColor"), "#0000AA");
  auto [color, x, y, blur] = t->ThemeShadow();
  EXPECT_EQ(color, "#000000");
  EXPECT_DOUBLE_EQ(y, 3);
  // The theme defines no bevel, so the first field of the result, the type, is 0.
  EXPECT_EQ(std::get<0>(t->ThemeBevel()), 0);
}

// --- Effective style ------------------------------------------------------------------------

TEST(VsdxEffectiveStyle, DefaultsWithoutTheme) {
  // Neither sheets nor theme are left, so what the shape shows are the built-in defaults. Their
  // source fields stay empty, which tells a default black line from one that some cell asked for.
  auto vf = WithStyleSheets("");
  vf->ZipFileContents.erase("visio/theme/theme1.xml");
  ShapePtr s = vf->GetPage(0)->AddShape();
  EffectiveStyle e = s->ComputeEffectiveStyle();
  // Cells hold inches and the effective style holds points, hence the factor 72 here and in the
  // weights and offsets of the tests below.
  EXPECT_DOUBLE_EQ(e.LineWeight, 0.01389 * 72);
  EXPECT_EQ(e.LineColorSource, "");
  EXPECT_EQ(e.FillColorSource, "");
  EXPECT_EQ(e.EffectiveFillColor(), "none");
  EXPECT_EQ(e.LineColor, "#000000");
}

// Each case builds one shape from a few cells and style attributes and checks the fields they
// should affect. Together the cases fix the order of the levels: the shape's own cell, then its
// style sheet or the theme's quick style, then the default. "Themed", a negative weight or a
// missing cell hands over to the next level.
TEST(VsdxEffectiveStyle, CellLevelsTable) {
  auto vf = Themed();
  struct Case {
    // Names that start with "Char." go to the Character section without the prefix; the others
    // become cells of the shape itself.
    std::vector<std::pair<const char*, const char*>> cells;
    const char* attrs;  // "LineStyle=9;TextStyle=3": style attributes of the shape
    std::function<void(const EffectiveStyle&)> check;
    const char* what;
  };
  // In the first rows a weight of 0 is raised to 0.01 points, and a THEMEVAL for the weight uses
  // its second argument: 0.02 inch times 72 is 1.44.
  std::vector<Case> cases = {
      {{{"LineWeight", "0"}}, nullptr, [](const EffectiveStyle& e) { EXPECT_DOUBLE_EQ(e.LineWeight, 0.01); }, "weight 0"},
      {{{"LineWeight", "THEMEVAL(\"LineWeight\",0.02)"}}, nullptr,
       [](const EffectiveStyle& e) { EXPECT_DOUBLE_EQ(e.LineWeight, 1.44); }, "themed weight"},
      {{{"LinePattern", "254"}}, nullptr, [](const EffectiveStyle& e) { EXPECT_EQ(e.LinePattern, 1); }, "pattern 254"},
      {{{"LineColor", "Themed"}}, nullptr,
       [](const EffectiveStyle& e) {
         EXPECT_EQ(e.LineColor, "#000000");
         EXPECT_EQ(e.LineColorSource, "");
       },
       "Themed with nothing beneath it leaves the default"},
      {{{"LineColor", "THEMEVAL(5)"}}, nullptr,
       [](const EffectiveStyle& e) {
         // The source names the level that held the cell, not where the colour came from:
         // THEMEVAL(5) resolves through the theme, but the cell is the shape's own, so it counts
         // as "local".
         EXPECT_EQ(e.LineColor, "#C0504D");
         EXPECT_EQ(e.LineColorSource, "local");
       },
       "local themed"},
      {{}, "FillStyle=0",
       [](const EffectiveStyle& e) {
         EXPECT_EQ(e.FillForegnd, "#00FF00");
         EXPECT_EQ(e.FillColorSource, "style");
       },
       "style sheet fill"},
      {{}, nullptr,
       [](const EffectiveStyle& e) {
         // FillForegnd still has its white default here; EffectiveFillColor is what says that
         // nothing is painted. Code that draws must ask the latter.
         EXPECT_EQ(e.FillForegnd, "#FFFFFF");
         EXPECT_EQ(e.FillColorSource, "");
         EXPECT_EQ(e.EffectiveFillColor(), "none");
       },
       "no quick-style cell on the shape: the theme gives no fill (both readers draw none, not Dark1)"},
      {{{"QuickStyleFillColor", "0"}}, nullptr,
       [](const EffectiveStyle& e) {
         // The value 0 is the same as the default of the quick style, so it is the presence of the
         // cell on the shape that turns the theme's fill on; compare the case above.
         EXPECT_EQ(e.FillForegnd, "#AA0000") << "the variant's fill colour wins for fills";
         EXPECT_EQ(e.FillColorSource, "theme");
       },
       "the shape's own quick-style fill colour 0"},
      {{{"QuickStyleShadowColor", "0"}}, nullptr,
       [](const EffectiveStyle& e) { EXPECT_EQ(e.ShdwForegnd, "#000000"); }, "the shape's own quick-style shadow colour 0: Dark1"},
      {{{"QuickStyleFillColor", "100"}, {"QuickStyleLineColor", "204"}}, nullptr,
       [](const EffectiveStyle& e) {
         // Without a variation cell the first variant applies. Its slot 0 is #AA0000 and its slot
         // 4 the name accent2, which the effective style turns into hex, whereas
         // QuickStyleLineColor() returns the name.
         EXPECT_EQ(e.FillForegnd, "#AA0000") << "100 is variant colour slot 0 as 200 is";
         EXPECT_EQ(e.LineColor, "#C0504D") << "slot 4 names the scheme colour accent2";
         EXPECT_EQ(e.LineColorSource, "theme");
       },
       "variant colour slots"},
      {{{"QuickStyleFillColor", "200"}, {"FillForegnd", "#123456"}}, nullptr,
       [](const EffectiveStyle& e) { EXPECT_EQ(e.FillForegnd, "#123456"); }, "a value of the shape's own beats its quick style"},
      {{{"QuickStyleFillColor", "200"}, {"FillForegnd", "Themed"}}, nullptr,
       [](const EffectiveStyle& e) { EXPECT_EQ(e.FillForegnd, "#AA0000"); }, "Themed hands over to the quick style"},
      {{{"EndArrow", "4"}, {"EndArrowSize", "9"}, {"LineWeight", "0.013888888888888888"}}, nullptr,
       [](const EffectiveStyle& e) {
         // The weight is 1/72 inch, so the line is exactly one point wide and adds no odd factor
         // to the setback. The begin side has no arrow and therefore no setback.
         EXPECT_NEAR(e.EndArrowSetback, 7.02, 1e-12);
         EXPECT_EQ(e.BeginArrowSetback, 0);
       },
       "setback"},
      {{{"ShdwOffsetX", "0.1"}, {"ShapeShdwOffsetX", "0.5"}}, nullptr,
       [](const EffectiveStyle& e) { EXPECT_DOUBLE_EQ(e.ShapeShdwOffsetX, 7.2); }, "older shadow name first"},
      {{{"QuickStyleType", "1"}, {"FillForegnd", "#FFFFFF"}}, nullptr,
       [](const EffectiveStyle& e) {
         EXPECT_EQ(e.ShapeShdwType, 1);
         // The theme's offset of 3 points runs downwards, while Y on a page grows upwards, so the
         // sign flips.
         EXPECT_DOUBLE_EQ(e.ShapeShdwOffsetY, -3);
         // A white fill gives the default grey; the next case, with a red fill, takes the shadow
         // colour from the fill.
         EXPECT_EQ(e.ShdwForegnd, "#808080") << "no quick-style shadow colour: the default";
         EXPECT_DOUBLE_EQ(e.ShdwForegndTrans, 0.62);
       },
       "theme shadow, white fill"},
      {{{"QuickStyleType", "1"}, {"FillForegnd", "#FF0000"}}, nullptr,
       [](const EffectiveStyle& e) { EXPECT_EQ(e.ShdwForegnd, "#FF0000"); }, "theme shadow takes the fill"},
      {{{"Char.Font", "Arial"}, {"Char.Style", "13"}, {"Char.Strikethru", "2"}}, nullptr,
       [](const EffectiveStyle& e) {
         EXPECT_EQ(e.FontName, "Arial");
         EXPECT_EQ(e.FontID, 0);
         // The style is a bit set: 13 = 1 + 4 + 8, that is bold, underline and small caps, with
         // the italic bit 2 clear. A strikethrough value of 2 sets both the single and the double
         // flag.
         EXPECT_TRUE(e.Bold && e.Underline && e.SmallCaps && !e.Italic);
         EXPECT_TRUE(e.Strikethrough && e.DoubleStrikethrough);
       },
       "character cells"},
      {{{"QuickStyleFontMatrix", "2"}}, nullptr,
       [](const EffectiveStyle& e) { EXPECT_EQ(e.TextColor, "#ABCDEF"); }, "font style colour"},
      {{{"LineWeight", "-1"}}, "LineStyle=9",
       [](const EffectiveStyle& e) { EXPECT_DOUBLE_EQ(e.LineWeight, 36); }, "a negative weight falls through to the sheet"},
      {{{"Char.Font", "0"}}, nullptr,
       [](const EffectiveStyle& e) {
         // A numeric font cell is an ID and leaves the name empty. The case with Arial is the
         // reverse: the text becomes the name and the ID stays 0, so an ID of 0 alone does not
         // tell the two apart.
         EXPECT_EQ(e.FontID, 0);
         EXPECT_EQ(e.FontName, "");
       },
       "font 0"},
      {{{"Char.Color", "Themed"}}, nullptr, [](const EffectiveStyle& e) { EXPECT_EQ(e.TextColor, ""); }, "themed text colour"},
      {{}, "TextStyle=3",
       [](const EffectiveStyle& e) { EXPECT_EQ(e.TextColor, "#ABCDEF"); },
       "font matrix from the text sheet, inherited along its line parents (3 -> 0)"},
      {{{"LineColorTrans", "1"}, {"ShapeShdwType", "1"}, {"ShdwForegndTrans", "1"}}, nullptr,
       [](const EffectiveStyle& e) {
         // A transparency of 1 counts as not drawn, even though the line has a colour and the
         // shadow type is set.
         EXPECT_EQ(e.EffectiveLineColor(), "none");
         EXPECT_FALSE(e.HasShadow());
       },
       "transparent line and shadow"},
  };
  for (const Case& c : cases) {
    // A new shape for each case, so cells cannot leak from one into the next; the package with its
    // sheets and theme is shared.
    ShapePtr s = vf->GetPage(0)->AddShape();
    for (const auto& [n, v] : c.cells) {
      if (std::string_view(n).starts_with("Char.")) {
        s->ensureSectionCell("Character", std::string_view(n).substr(5), v);
      } else {
        s->SetCellValue(n, v);
      }
    }
    // Takes one "name=value" pair per turn. After the last pair find() returns npos, `rest`
    // becomes empty and the loop ends; a null `attrs` starts out empty and skips it altogether.
    for (std::string_view rest = c.attrs ? c.attrs : ""; !rest.empty();) {
      std::size_t semi = rest.find(';');
      std::string_view one = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = one.find('=');
      // Sets the attribute directly in the shape's XML, behind the back of the object `s`, which
      // is one more reason to look the shape up again below.
      SetAttr(s->xml, one.substr(0, eq), one.substr(eq + 1));
    }
    // Reread, so the first Character row's cells are indexed.
    ShapePtr fresh = vf->GetPage(0)->FindShapeByID(s->ID);
    ASSERT_TRUE(fresh);
    // The checks run inside lambdas, so a failure points at the lambda's line; the trace adds
    // which case it belongs to.
    SCOPED_TRACE(c.what);
    c.check(fresh->ComputeEffectiveStyle());
  }
}

TEST(VsdxEffectiveStyle, ConnectorsTakeThemeLineEndsAndUnshadedColour) {
  auto vf = Themed();
  ShapePtr c = vf->GetPage(0)->AddShape();
  // Having BeginX and EndX is what makes this shape a connector; the box further down has the same
  // matrix and fill but not these cells.
  c->SetCellValue("BeginX", "1");
  c->SetCellValue("EndX", "2");
  // The value 254 leaves the arrow to the theme, so the result depends on the connector line style
  // that the matrix picks.
  c->SetCellValue("BeginArrow", "254");
  c->SetCellValue("QuickStyleLineMatrix", "2");
  c->SetCellValue("FillForegnd", "#808080");
  EXPECT_TRUE(c->IsConnector());
  EffectiveStyle e = c->ComputeEffectiveStyle();
  EXPECT_EQ(e.BeginArrow, 0) << "matrix 2 is past the end of two connector styles: the last, without a begin arrow";
  EXPECT_EQ(e.ArrowSource, "");
  EXPECT_EQ(e.LineColor, "#808080") << "a connector takes the placeholder's base colour unshaded";
  // Matrix 0 gives the first connector style, whose start 13 and end 4 appear below. Nothing else
  // on the shape changes, so the second computation must not reuse the first result.
  c->SetCellValue("QuickStyleLineMatrix", "0");
  e = c->ComputeEffectiveStyle();
  EXPECT_EQ(e.BeginArrow, 13);
  EXPECT_EQ(e.ArrowSource, "theme");
  EXPECT_EQ(e.EndArrow, 4);
  ShapePtr box = vf->GetPage(0)->AddShape();
  box->SetCellValue("QuickStyleLineMatrix", "2");
  box->SetCellValue("FillForegnd", "#808080");
  EXPECT_FALSE(box->IsConnector());
  // For a box the matrix counts from 1, so 2 is the second line style, the placeholder at shade
  // 50%. The placeholder is the shape's fill, #808080, and unlike on the connector the shade is
  // applied.
  EXPECT_EQ(box->ComputeEffectiveStyle().LineColor, applyShade("#808080", 0.5));
  // A sheet named Connector in NameU makes a shape a connector; in Name only it does not.
  StyleSheetPtr named = vf->CreateStyleSheet("Connector");
  ShapePtr by_sheet = vf->GetPage(0)->AddShape();
  by_sheet->SetLineStyle(named->ID);
  EXPECT_TRUE(by_sheet->IsConnector());
  // Edits the sheet's XML directly; IsConnector() has to look at the current attribute and not at
  // an earlier answer.
  named->xml.attribute("NameU").set_value("Other");
  EXPECT_FALSE(by_sheet->IsConnector());
}

// The renderer's reading of the samples against libvisio's. Each row is one drawn
// shape of page 1 in document order: our effective fill and line, libvisio's setStyle
// fill and stroke, and why they differ where they do.
TEST(VsdxEffectiveStyle, SamplesAgainstLibvisio) {
  LANTIX_REQUIRE_TOOL("vsd2raw");
  struct Row {
    const char* sample;
    const char* shape;
    const char* fill;         // ours
    const char* line;         // ours
    const char* their_fill;   // libvisio's, upper-cased
    const char* their_line;
    const char* why;
  } rows[] = {
      {"qs-box.vsdx", "75", "#FEC000", "#C8C8C8", "#FEC000", "#C8C8C8", ""},
      {"blue-box.vsdx", "75", "#FFFFFF", "#C8C8C8", "#FFFFFF", "#C8C8C8", ""},
      {"color-boxes.vsdx", "68", "#759FCC", "#547495", "#759FCC", "#547495", ""},
      {"color-boxes.vsdx", "69", "#70AD47", "#507E32", "#70AD47", "#507E32", ""},
      {"color-boxes.vsdx", "70", "#FEC000", "#BB8C00", "#FEC000", "#BB8C00", ""},
      {"color-boxes.vsdx", "71", "#41719C", "#2D5171", "#41719C", "#2D5171", ""},
      {"color-boxes.vsdx", "72", "#ED7D31", "#AE5A21", "#ED7D31", "#AE5A21", ""},
      {"color-boxes.vsdx", "73", "#BDD0E9", "#8A98AB", "#BDD0E9", "#8A98AB", ""},
      {"color-boxes.vsdx", "74", "#5B9BD5", "#41719C", "#5B9BD5", "#41719C", ""},
      {"tdf154379-QuickStyleFillMatrix.vsdx", "317", "#5B9BD5", "#5B9BD5", "#5B9BD5", "#5B9BD5", ""},
  };
  // Both maps are filled in the same pass, so index i means the same drawn shape in each: `theirs`
  // holds fill and stroke, `widths` the stroke width as printed.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> theirs;
  std::map<std::string, std::vector<std::string>> widths;
  for (const Row& r : rows) {
    // Several rows share a sample; the tool runs once for each file, at the first row that names
    // it.
    if (theirs.contains(r.sample)) continue;
    std::istringstream raw(testutil::CommandOutput("vsd2raw '" + (testing::SampleDir() / r.sample).string() + "' 2>/dev/null"));
    // Needs a solid fill, a stroke colour and a width on one line, in that order. A setStyle line
    // without one of them is skipped and takes no index, so the table lists only shapes drawn with
    // both.
    std::regex fill_re("draw:fill: solid, draw:fill-color: (#[0-9a-f]{6}).*svg:stroke-color: (#[0-9a-f]{6}).*svg:stroke-width: ([0-9.]+)in");
    auto& list = theirs[r.sample];
    for (std::string line; std::getline(raw, line);) {
      std::smatch m;
      if (line.find("setStyle") == std::string::npos || !std::regex_search(line, m, fill_re)) continue;
      std::string f = m[1], l = m[2];
      for (char& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (char& c : l) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      list.emplace_back(f, l);
      widths[r.sample].push_back(m[3]);
    }
  }
  std::map<std::string, std::size_t> next;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.sample) + " shape " + r.shape);
    auto vf = testing::OpenSample(r.sample);
    ShapePtr s = vf->GetPage(0)->FindShapeByID(r.shape);
    ASSERT_TRUE(s);
    EffectiveStyle e = s->ComputeEffectiveStyle();
    EXPECT_EQ(e.EffectiveFillColor(), r.fill);
    EXPECT_EQ(e.EffectiveLineColor(), r.line);
    // Rows pair up with the drawn shapes by position, not by ID, so the rows of a sample must stay
    // in document order.
    std::size_t i = next[r.sample]++;
    ASSERT_LT(i, theirs[r.sample].size());
    EXPECT_EQ(theirs[r.sample][i].first, r.their_fill);
    EXPECT_EQ(theirs[r.sample][i].second, r.their_line);
    // An empty `why` claims agreement, so our colours must equal libvisio's. A row with a reason
    // may differ from libvisio, but both sides are still held to the table above.
    if (std::string_view(r.why).empty()) {
      EXPECT_EQ(e.EffectiveFillColor(), theirs[r.sample][i].first);
      EXPECT_EQ(e.EffectiveLineColor(), theirs[r.sample][i].second);
    }
    char ours_width[32];
    // The effective weight is in points; divided by 72 and printed with four decimals it can be
    // compared as text with the width that libvisio prints in inches.
    std::snprintf(ours_width, sizeof ours_width, "%.4f", e.LineWeight / 72);
    EXPECT_EQ(ours_width, widths[r.sample][i]) << "line weight in inches";
  }
  // Catches drawn shapes that no row covers; the size check in the loop catches the opposite, a
  // row too many.
  for (const auto& [sample, list] : theirs) EXPECT_EQ(next[sample], list.size()) << sample << ": every drawn shape in the table";
}

// The cache answers as a fresh reading does, for every shape of every sample and the
// masters of tdf154379, and empties itself when the package is edited.
TEST(VsdxEffectiveStyle, CacheGivesTheUncachedAnswers) {
  int shapes = 0, edited = 0;
  for (const auto& e : fs::directory_iterator(testing::SampleDir())) {
    if (e.path().extension() != ".vsdx") continue;
    auto vf = VisioFile::OpenBytes(testing::ReadFile(e.path()));
    ASSERT_TRUE(vf.has_value());
    // One cache serves all shapes of the file, so an entry stored for one shape that wrongly
    // answers for another shows up as a difference.
    StyleCache cache(vf->get());
    std::vector<ShapePtr> all;
    for (const auto& p : (*vf)->Pages) {
      for (auto& s : p->AllShapes()) all.push_back(s);
    }
    for (const auto& m : (*vf)->MasterPages) {
      for (auto& s : m->AllShapes()) all.push_back(s);
    }
    for (const ShapePtr& s : all) {
      // The uncached result is the reference. It is compared with the cache passed in and with the
      // overload that takes none, so both ways of asking are covered.
      EffectiveStyle fresh = s->ComputeEffectiveStyleUncached();
      EXPECT_EQ(s->ComputeEffectiveStyle(cache), fresh) << e.path().filename() << " " << s->ID;
      EXPECT_EQ(s->ComputeEffectiveStyle(), fresh) << e.path().filename() << " " << s->ID;
      ++shapes;
    }
    // A shape without a master is needed, because a master's values come before the style sheets
    // and could hide the edited sheet's fill.
    auto plain = std::find_if(all.begin(), all.end(), [](const ShapePtr& s) { return s->MasterPageID.empty(); });
    if (plain != all.end()) {
      // Edits through the library move the generation on; the caches follow.
      ShapePtr target = *plain;
      // Fills the cache just before the edits; otherwise a cache that never empties itself might
      // pass for lack of an old entry.
      target->ComputeEffectiveStyle(cache);
      StyleSheetPtr sheet = (*vf)->CreateStyleSheet("Edited");
      sheet->SetCell("FillForegnd", "#123456");
      target->SetFillStyle(sheet->ID);
      // The shape's own fill and its quick-style fill colour would both win over the style sheet,
      // so they have to go before the new sheet can show through.
      target->RemoveCell("FillForegnd");
      target->RemoveCell("QuickStyleFillColor");
      EffectiveStyle fresh = target->ComputeEffectiveStyleUncached();
      // Makes sure that the edit took effect. Without it, the comparisons below could pass on two
      // equal but unchanged styles.
      EXPECT_EQ(fresh.FillForegnd, "#123456") << e.path().filename();
      EXPECT_EQ(target->ComputeEffectiveStyle(cache), fresh) << e.path().filename();
      EXPECT_EQ(target->ComputeEffectiveStyle(), fresh) << e.path().filename();
      // A text colour written into a Character section that may not exist yet.
      target->SetTextColor("#00FF00");
      EXPECT_EQ(target->ComputeEffectiveStyle().TextColor, "#00FF00") << e.path().filename();
      ++edited;
    }
  }
  // Lower bounds, so that the test cannot pass because the directory was empty or no shape was fit
  // for editing; they need not follow every new sample.
  EXPECT_GT(shapes, 100);
  EXPECT_GT(edited, 10);
}

}  // namespace
}  // namespace lantix::vsdx
