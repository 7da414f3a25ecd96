/*
 * Builds Visio pages from scratch through the library's own calls and checks the resulting XML,
 * geometry and package parts. BlankPage supplies a real package whose first page has been emptied,
 * so shape IDs and coordinates in each test are predictable. Within a test the steps build on one
 * another: shapes made early are later grouped, moved, removed or ungrouped, so reordering the
 * steps changes the expected IDs and positions. The last test saves a page to disk and compares
 * what an external reader draws from it with what was put in.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/testutil/testutil.h"
#include "vsdx/names.h"
#include "vsdx/number.h"
#include "vsdx/test_support.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

namespace fs = std::filesystem;

// The length is passed explicitly because the data contains zero bytes; without it the string
// would end at the first one. It must be changed together with the bytes.
const std::string kRedPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00"
    "\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92"
    "\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);
const std::string kBluePNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00"
    "\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\x60\x60\xf8\x0f\x00\x01\x03\x01\x00\x08\x89\xc2"
    "\xec\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

std::string B64(const std::string& s) { return EncodeBase64(std::vector<std::uint8_t>(s.begin(), s.end())); }

using testing::ReadFile;
std::unique_ptr<VisioFile> Open(const std::string& sample) { return testing::OpenSample(sample); }

// A page with nothing on it but an empty Shapes element, in a real package.
std::unique_ptr<VisioFile> BlankPage() {
  // The old Shapes element goes with everything in it, so the next shape added gets ID 1. Connects
  // goes too, which lets a test append its own and count only its own entries.
  auto vf = Open("blue-box.vsdx");
  XMLNode root = RootElement(*vf->GetPage(0)->xml);
  if (XMLNode shapes = FirstChild(root, "Shapes")) root.remove_child(shapes);
  root.remove_child(FirstChild(root, "Connects"));
  root.prepend_child("Shapes");
  return vf;
}

TEST(VsdxBuild, ImagesShapesAndGroups) {
  auto vf = BlankPage();
  ASSERT_TRUE(vf);
  Page* page = vf->GetPage(0);
  EXPECT_EQ(vf->AddImage(nullptr, kRedPNG).error().message(), "page is nil");
  EXPECT_EQ(vf->AddImage(page, "").error().message(), "empty image data");
  // These entries set up the numbering check. The next PNG gets one more than the highest numbered
  // PNG part: 2 and 7 give image8.png. The name without a number is passed over, and so is the
  // JPEG numbered 9, since the second image below still becomes image9.png.
  vf->ZipFileContents["visio/media/image2.png"] = "x";
  vf->ZipFileContents["visio/media/image7.png"] = "x";
  vf->ZipFileContents["visio/media/imageA.png"] = "x";
  vf->ZipFileContents["visio/media/image9.jpeg"] = "x";
  // Relationship IDs follow the same pattern: rId1 and rId5 give rId6, the gap between them is not
  // filled, and rIdX is ignored.
  page->RelsXML = ParseXML("<Relationships><Relationship Id='rId1'/><Relationship Id='rId5'/>"
                           "<Relationship Id='rIdX'/></Relationships>")
                      .value();
  page->RelsXMLFile = "visio/pages/_rels/page1.xml.rels";
  auto red = vf->AddImage(page, kRedPNG);
  ASSERT_TRUE(red.has_value());
  EXPECT_EQ(*red, "rId6");
  EXPECT_EQ(vf->ZipFileContents.at("visio/media/image8.png"), kRedPNG);
  EXPECT_EQ(vf->AddImage(page, kRedPNG).value(), "rId7") << "the same bytes twice make two parts";
  EXPECT_TRUE(vf->ZipFileContents.contains("visio/media/image9.png"));
  int png_defaults = 0;
  // Extensions are lower-cased before comparing, so entries differing only in case count as
  // duplicates. Two PNGs have been added by now, yet a single Default entry may exist.
  for (XMLNode d : ChildElements(RootElement(*vf->contentTypesXML), "Default")) {
    std::string e(Attr(d, "Extension"));
    for (char& c : e) c = static_cast<char>(std::tolower(c));
    if (e == "png") ++png_defaults;
  }
  EXPECT_EQ(png_defaults, 1);
  // New shapes number from the page's largest ID.
  ShapePtr a = page->AddShape();
  ShapePtr b = page->AddShape();
  EXPECT_EQ(a->ID, "1");
  EXPECT_EQ(b->ID, "2");
  EXPECT_EQ(serializePart(a->xml),
            "<Shape ID='1' Type='Shape'><Cell N='PinX' V='0'/><Cell N='PinY' V='0'/><Cell N='Width' V='1'/>"
            "<Cell N='Height' V='1'/><Cell N='LocPinX' V='0.5' F='Width*0.5'/><Cell N='LocPinY' V='0.5' "
            "F='Height*0.5'/><Cell N='Angle' V='0' U='NUM' F='No Formula'/><Cell N='FlipX' V='0' F='No Formula'/>"
            "<Cell N='FlipY' V='0' F='No Formula'/><Cell N='ResizeMode' V='0' F='No Formula'/></Shape>");
  // With its pin at (2, 3) and local pin (1, 0.5), the shape covers x 1 to 3 and y 2.5 to 3.5.
  // Padding of 0.25 on each side makes the group 2.5 by 1.5, with its pin still at (2, 3) and its
  // local pin in the middle. The group's lower left corner is then (0.75, 2.25), so the member's
  // pin becomes 2 - 0.75 = 1.25 and 3 - 2.25 = 0.75.
  a->SetX(2), a->SetY(3), a->SetWidth(2), a->SetHeight(1), a->SetLocX(1), a->SetLocY(0.5);
  ShapePtr g = page->GroupShapes({a}, 0.25);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ID, "3");
  EXPECT_EQ((std::vector<double>{g->Width(), g->Height(), g->X(), g->Y(), g->LocX(), g->LocY()}),
            (std::vector<double>{2.5, 1.5, 2, 3, 1.25, 0.75}));
  ShapePtr member = g->ChildShapes().at(0);
  EXPECT_EQ(member->X(), 1.25);
  EXPECT_EQ(member->Y(), 0.75);
  EXPECT_EQ(a->X(), 1.25) << "the record handed in follows its element";
  // The two are the group and b; a is now counted under the group.
  EXPECT_EQ(page->ChildShapes().size(), 2u);
  // A foreign bitmap takes its size from the shape and binds the r prefix on the page.
  b->SetWidth(0.6), b->SetHeight(0.3);
  XMLNode root = RootElement(*page->xml);
  // Dropping the declaration first proves that SetForeignData puts it back; the r:id attribute it
  // writes needs that prefix bound.
  root.remove_attribute("xmlns:r");
  b->SetForeignData(*red);
  EXPECT_EQ(b->CellValue("ImgWidth"), "0.6");
  EXPECT_EQ(b->CellValue("TxtPinX"), "0.3");
  EXPECT_EQ(b->CellValue("TxtLocPinX"), "0.3");
  EXPECT_EQ(b->CellValue("TxtWidth"), "0.6");
  EXPECT_EQ(serializePart(b->Cells.at("ClippingPath").xml), "<Cell N='ClippingPath' V='' F='&quot;&quot;' E='#N/A'/>");
  EXPECT_EQ(Attr(root, "xmlns:r"), kOfficeRelsNS);
  EXPECT_EQ(serializePart(FirstChild(b->xml, "ForeignData")),
            "<ForeignData ForeignType='Bitmap' CompressionType='PNG'><Rel r:id='rId6'/></ForeignData>");
}

TEST(VsdxBuild, ShapeDataRows) {
  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  ShapePtr s = page->AddShape();
  // A geometry section has to exist before the first property is added, or the section order
  // checked below could not be observed.
  s->AddGeometryRect();
  auto d1 = s->AddDataProperty("", "Host", "r1");
  EXPECT_EQ(d1->Name, "Row_1");
  EXPECT_EQ(std::string(SelectFirst(s->xml, "Section[@N='Property']").next_sibling().attribute("N").value()),
            "Geometry")
      << "the Property section goes before the first geometry";
  // Renaming the only row to Row_3 separates two numbering schemes: counting rows would give
  // Row_2, while going on from the highest number gives Row_4.
  SetAttr(d1->xml, "N", "Row_3");
  EXPECT_EQ(s->AddDataProperty("", "IP", "10.0.0.1")->Name, "Row_4");
  EXPECT_EQ(s->DataProperties().size(), 2u);
  EXPECT_EQ(s->DataProperties().at("IP")->Value(), "10.0.0.1");
  EXPECT_EQ(page->FindShapeByPropertyLabelValue("Host", "r1")->ID, s->ID);
  EXPECT_EQ(page->FindShapesByPropertyLabel("IP").size(), 1u);
  d1->SetValue("r2");
  EXPECT_EQ(d1->Value(), "r2");
  EXPECT_TRUE(d1->SetAttribute("Value", "U", "STR"));
  EXPECT_FALSE(d1->SetAttribute("Missing", "U", "STR"));
  EXPECT_TRUE(d1->RemoveAttribute("Value", "U"));
  // The second removal returns false because the attribute is already gone.
  EXPECT_FALSE(d1->RemoveAttribute("Value", "U"));
  // A Value cell with neither V nor text keeps nothing written to it.
  XMLNode empty = SelectFirst(d1->xml, "Cell[@N='Value']");
  empty.remove_attribute("V");
  d1->SetValue("x");
  EXPECT_EQ(d1->Value(), "");
}

TEST(VsdxBuild, StructureAndText) {
  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  ShapePtr a = page->AddShape(), b = page->AddShape(), c = page->AddShape();
  a->SetX(3), a->SetY(4);
  a->AddGeometry()->AddMoveTo(0, 0);
  // Move shifts the pin and the geometry row by the same offset: (3, 4) becomes (4, 6), and the
  // MoveTo at (0, 0) becomes (1, 2).
  a->Move(1, 2);
  EXPECT_EQ(a->X(), 4);
  EXPECT_EQ(a->Y(), 6);
  EXPECT_EQ(a->geometry->Rows.at("1")->X(), 1);
  EXPECT_EQ(a->geometry->Rows.at("1")->Y(), 2);
  b->SetText("ab");
  // An empty search string matches before each character and once at the end, so two letters take
  // three insertions.
  b->FindReplace("", "x");
  EXPECT_EQ(b->Text(), "xaxbx");
  c->FindReplace("q", "z");
  EXPECT_TRUE(FirstChild(c->xml, "Text")) << "written even when nothing changed";
  c->SetText("Device {{host}} {{other}}");
  page->ApplyTextContext({{"host", "R1"}});
  // The placeholder with no entry in the context stays as written. The shape is looked up again by
  // ID, so the text is read through a fresh record.
  EXPECT_EQ(page->FindShapeByID(c->ID)->Text(), "Device R1 {{other}}");
  EXPECT_FALSE(FirstChild(FirstChild(RootElement(*page->xml), "Shapes"), "Text")) << "containers get no text";
  // Markers in front of the text, where the sections call for them.
  struct Case {
    const char* text;
    const char* out;
  };
  // In order: no markers, so both are added; a cp for row 0 but no pp, so only pp is added; a
  // leading cp for row 1, which does not stand in for row 0, so both are added ahead of it; both
  // present, so nothing changes.
  const Case cases[] = {
      {"<Text>Hello</Text>", "<Text><pp IX='0'/><cp IX='0'/>Hello</Text>"},
      {"<Text><cp IX='0'/>Hello</Text>", "<Text><pp IX='0'/><cp IX='0'/>Hello</Text>"},
      {"<Text><cp IX='1'/>Hello</Text>", "<Text><pp IX='0'/><cp IX='0'/><cp IX='1'/>Hello</Text>"},
      {"<Text><pp IX='0'/><cp IX='0'/>Hi</Text>", "<Text><pp IX='0'/><cp IX='0'/>Hi</Text>"},
  };
  for (const Case& k : cases) {
    auto doc = ParseXML(std::string("<Shape><Section N='Character'/><Section N='Paragraph'/>") + k.text + "</Shape>");
    ShapePtr s = newShape(RootElement(**doc), nullptr, nullptr);
    s->normalizeTextFormatMarkers();
    EXPECT_EQ(serializePart(FirstChild(s->xml, "Text")), k.out) << k.text;
  }
  // Bounds: a zero BeginX counts as absent.
  ShapePtr line = page->AddShape();
  line->SetCellValue("BeginX", "0"), line->SetCellValue("EndX", "5");
  // The expected box follows from the pin: left is 2.5 - 2.5 = 0, right is 0 + 5 = 5, and the zero
  // height puts both y values at 2.
  line->SetX(2.5), line->SetY(2), line->SetWidth(5), line->SetLocX(2.5), line->SetHeight(0), line->SetLocY(0);
  EXPECT_EQ(line->Bounds(), (std::array<double, 4>{0, 2, 5, 2}));
  // Removing a group member removes its connections too, not the connector's others.
  ShapePtr g = page->GroupShapes({a, b}, 0);
  XMLNode connects = RootElement(*page->xml).append_child("Connects");
  // Both connections start at sheet 9, one ending at a and one at c. Removing a must drop the
  // first and leave the second.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"9", a->ID}, {"9", c->ID}}) {
    XMLNode cn = connects.append_child("Connect");
    SetAttr(cn, "FromSheet", from);
    SetAttr(cn, "ToSheet", to);
  }
  ShapePtr member = g->ChildShapes().at(0);
  member->Remove();
  EXPECT_EQ(g->ChildShapes().size(), 1u);
  EXPECT_EQ(ChildElements(connects, "Connect").size(), 1u);
  EXPECT_EQ(member->ID, a->ID) << "a removed record still reads its element";
  EXPECT_EQ(member->X(), a->X());
  // Ungrouping puts the members back in the parent's coordinates, before the group.
  ShapePtr g2 = page->FindShapeByID(g->ID);
  // The group's origin on the page is pin minus local pin: (5 - 1, 4 - 1) = (4, 3). Adding the
  // member's (0.5, 0.25) gives the (4.5, 3.25) expected after ungrouping.
  g2->SetX(5), g2->SetLocX(1), g2->SetY(4), g2->SetLocY(1);
  ShapePtr inner = g2->ChildShapes().at(0);
  inner->SetX(0.5), inner->SetY(0.25);
  auto out = page->UngroupShape(g2);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->at(0)->CellValue("PinX"), "4.5");
  EXPECT_EQ(out->at(0)->CellValue("PinY"), "3.25");
  EXPECT_EQ(page->FindShapeByID(g->ID), nullptr);
  EXPECT_TRUE(page->UngroupShape(c).error().Is(ErrNotGroup));
  ShapePtr g3 = page->GroupShapes({c}, 0);
  // A rotated group is refused with an error of its own, distinct from the one for a shape that is
  // not a group.
  g3->SetAngle(0.1);
  EXPECT_TRUE(page->UngroupShape(g3).error().Is(ErrUngroupUnsupported));
  EXPECT_TRUE(page->UngroupShape(nullptr).error().Is(ErrShapeNotFound));
  EXPECT_EQ(page->DisconnectShapes(nullptr, nullptr), 1);
  // Saving still writes a package no detached element leaks into.
  auto saved = vf->SaveVsdxBytes();
  ASSERT_TRUE(saved.has_value());
  auto reread = VisioFile::OpenBytes(*saved);
  ASSERT_TRUE(reread.has_value()) << reread.error().message();
  EXPECT_EQ((*reread)->ZipFileContents.at("visio/pages/page1.xml").find("detached"), std::string::npos);
}

// A built page as an independent reader draws it: both pictures byte for byte, the
// grouped picture where it was placed, the grouped label's text. (The reader passes no
// shape data on, so the data properties are not compared here.)
TEST(VsdxBuild, IndependentReaderDrawsTheBuiltPage) {
  if (testutil::CommandOutput("command -v vsd2raw").empty()) {
    LANTIX_MISSING_PEER() << "vsd2raw is not installed (scripts/deps)";
  }
  auto vf = BlankPage();
  Page* page = vf->GetPage(0);
  std::string ids[2] = {vf->AddImage(page, kRedPNG).value(), vf->AddImage(page, kBluePNG).value()};
  std::vector<ShapePtr> pics;
  for (int i = 0; i < 2; ++i) {
    ShapePtr s = page->AddShape();
    // The pictures have their pins at x = 2 and x = 5, so they do not overlap and can be told
    // apart by position.
    s->SetX(2 + 3 * i), s->SetY(5), s->SetWidth(1), s->SetHeight(0.5), s->SetLocX(0.5), s->SetLocY(0.25);
    s->SetForeignData(ids[i]);
    s->AddDataProperty("", "Host", i == 0 ? "r1" : "r2");
    pics.push_back(s);
  }
  ShapePtr label = page->AddShape();
  label->SetX(2), label->SetY(4.5), label->SetWidth(1), label->SetHeight(0.25), label->SetLocX(0.5),
      label->SetLocY(0.125);
  label->SetText("r1");
  // Only the first picture and the label are grouped; the second picture stays directly on the
  // page, so both placements are exercised.
  page->GroupShapes({pics[0], label}, 0);
  // The process ID keeps runs going on at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("vsdx-build-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "built.vsdx";
  ASSERT_TRUE(vf->SaveVsdx(out.string()).has_value());
  // Error output is merged in so that it shows up in the failure messages, which print raw.
  std::string raw = testutil::CommandOutput("vsd2raw '" + out.string() + "' 2>&1");
  fs::remove_all(dir);
  // The dot does not match a line break, so each match stays within one line, and the greedy group
  // runs to the last closing parenthesis on it.
  std::regex picture(R"(drawGraphicObject ?\((.*)\))");
  std::vector<std::string> images;
  std::string red_at;
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), picture); it != std::sregex_iterator(); ++it) {
    // The arguments are copied into a named string because the match results point into the string
    // searched, which must outlive them.
    std::string args = (*it)[1];
    std::smatch data;
    if (std::regex_search(args, data, std::regex(R"(office:binary-data: ([A-Za-z0-9+/=]+))"))) {
      images.push_back(data[1]);
      // Keeping the arguments of the red picture ties the position checks below to the grouped
      // picture, whatever order the reader draws in.
      if (data[1] == B64(kRedPNG)) red_at = args;
    }
  }
  // The count is checked before the sets are compared, because a set would hide a picture drawn
  // twice.
  ASSERT_EQ(images.size(), 2u) << raw;
  EXPECT_EQ(std::set<std::string>(images.begin(), images.end()),
            (std::set<std::string>{B64(kRedPNG), B64(kBluePNG)}));
  // The grouped picture keeps its place on the page: left edge 1.5 in, width 1 in.
  EXPECT_NE(red_at.find("svg:x: 1.5000in"), std::string::npos) << red_at;
  EXPECT_NE(red_at.find("svg:width: 1.0000in"), std::string::npos) << red_at;
  EXPECT_NE(raw.find("insertText (r1)"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("insertText (r2)"), std::string::npos) << "only the label's text is drawn, not shape data";
}

}  // namespace
}  // namespace lantix::vsdx
