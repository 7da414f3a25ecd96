/*
 * Checks how a Visio drawing library reads, inherits, edits and saves shapes, working on small
 * packages built in memory from XML strings. Package() zips the page and masters a test supplies
 * and opens them through VisioFile; the test then takes shapes or geometry from the page, calls
 * setters and compares getters or the serialized XML. Exact XML strings are used where the order
 * of attributes or elements is part of the result. The first test exercises only the number
 * conversions that cell values rest on, and the last compares shape texts from sample files with
 * the output of vsd2text.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

namespace fs = std::filesystem;

// fmtFloat writes plain decimals without an exponent, and toFloat takes a string only if the whole
// of it is a number; anything else reads as 0 and is not reported.
TEST(VsdxNumbers, WrittenShortestAndReadWhole) {
  struct Out {
    double v;
    const char* text;
  };
  // The exponent is spelled out as digits: 1.5e-7 becomes 0.00000015 and 1e21 a one with
  // twenty-one zeros. Negative zero keeps its sign.
  const Out outs[] = {{2, "2"},       {0.5, "0.5"},          {0.1, "0.1"},       {-1.25, "-1.25"},
                      {1e21, "1000000000000000000000"},      {1.5e-7, "0.00000015"}, {-0.0, "-0"},
                      {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "+Inf"},
                      {-std::numeric_limits<double>::infinity(), "-Inf"}};
  // Comparing text rather than doubles is what lets NaN and -0 be checked: NaN equals nothing,
  // itself included, and -0.0 equals 0.0.
  for (const Out& o : outs) EXPECT_EQ(fmtFloat(o.v), o.text) << o.text;
  struct In {
    const char* text;
    double v;
  };
  // Space at either end, a trailing unit, overflow (1e400) and the words for NaN and infinity all
  // give 0. An underscore counts only singly between digits, so 1_000 is 1000 but 1__0 is 0.
  // Hexadecimal needs a binary exponent: 0x1p-2 is 1 / 4 = 0.25 and 0x1.8p1 is 1.5 * 2 = 3, while
  // 0x10 gives 0.
  const In ins[] = {{"", 0},      {"abc", 0},     {" 1", 0},     {"1 ", 0},       {"12mm", 0},     {"1e400", 0},
                    {"1e-400", 0}, {"1e3", 1000}, {"-0.25", -0.25}, {".5", 0.5}, {"+2", 2},       {"0x1p-2", 0.25},
                    {"0x10", 0},  {"1_000", 1000}, {"1__0", 0},   {"_1", 0},       {"NaN", 0},      {"-Inf", 0},
                    {"infinity", 0}, {"1e", 0},  {".", 0},       {"--1", 0},      {"1.5E+2", 150}, {"0x1.8p1", 3}};
  for (const In& i : ins) EXPECT_EQ(toFloat(i.text), i.v) << '"' << i.text << '"';
  // Every finite value reads back exactly.
  for (double v : {0.1, 1.0 / 3, 6.02214076e23, 5e-324, 123456.789, -2.5e-10}) EXPECT_EQ(toFloat(fmtFloat(v)), v);
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Searches the shape's own Cell children and returns the first whose N matches, or an empty node
// if there is none. It reads the XML directly, so a value inherited from a master is not found
// here, unlike with CellValue.
XMLNode CellOf(const XMLNode& shape, std::string_view name) {
  for (XMLNode c : ChildElements(shape, "Cell")) {
    if (Attr(c, "N") == name) return c;
  }
  return {};
}

// The r prefix has to be declared wherever a Rel element uses r:id, so the pages and masters lists
// both take this string.
const char* kNs = "xmlns='http://schemas.microsoft.com/office/visio/2012/main' "
                  "xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'";

// A package of one page and the masters given (ID, part body).
std::unique_ptr<VisioFile> Package(const std::string& page_shapes, const std::vector<std::pair<std::string, std::string>>& masters) {
  Entries e;
  e.emplace_back("visio/pages/_rels/pages.xml.rels",
                 "<Relationships><Relationship Id='rId1' Target='page1.xml'/></Relationships>");
  // The sheet has a PageWidth of 8 and no PageHeight. The page tests count on both: the width as a
  // starting value, the missing height to show that a setter creates no cell.
  e.emplace_back("visio/pages/pages.xml", std::string("<Pages ") + kNs +
                                              "><Page ID='0' Name='P'><PageSheet><Cell N='PageWidth' V='8'/>"
                                              "</PageSheet><Rel r:id='rId1'/></Page></Pages>");
  e.emplace_back("visio/pages/page1.xml", std::string("<PageContents ") + kNs + "><Shapes>" + page_shapes +
                                              "</Shapes></PageContents>");
  std::string rels = "<Relationships>", list = std::string("<Masters ") + kNs + ">";
  // Relationship and file names follow the position in the list, not the master's ID. A single
  // master with ID 3 becomes rId1 and master1.xml, so a shape with Master='3' resolves only if the
  // library goes from the ID through the Rel element to the part.
  int n = 0;
  for (const auto& [id, body] : masters) {
    ++n;
    rels += "<Relationship Id='rId" + std::to_string(n) + "' Target='master" + std::to_string(n) + ".xml'/>";
    list += "<Master ID='" + id + "' NameU='M" + id + "' UniqueID='{" + id + "}'><Rel r:id='rId" +
            std::to_string(n) + "'/></Master>";
    e.emplace_back("visio/masters/master" + std::to_string(n) + ".xml",
                   std::string("<MasterContents ") + kNs + "><Shapes>" + body + "</Shapes></MasterContents>");
  }
  // With no masters given, the package holds no master parts at all, rather than an empty list.
  if (!masters.empty()) {
    e.emplace_back("visio/masters/_rels/masters.xml.rels", rels + "</Relationships>");
    e.emplace_back("visio/masters/masters.xml", list + "</Masters>");
  }
  // The views borrow the strings held in e, so they are made after the last emplace_back; growing
  // the vector later could move the strings and leave the views dangling.
  std::vector<std::pair<std::string_view, std::string_view>> views(e.begin(), e.end());
  auto vf = VisioFile::OpenBytes(WriteZip(views).value());
  // A package that fails to open is reported here with its message and handed back as nullptr,
  // which is why callers assert on the result before they use it.
  EXPECT_TRUE(vf.has_value()) << (vf ? "" : vf.error().message());
  return vf ? std::move(*vf) : nullptr;
}

TEST(VsdxShape, InheritsFromTheMasterShape) {
  // Shape 1 overrides Width with an empty value, group 2 has one member with a known MasterShape
  // and one with an unknown, and shape 8 has an empty Text. In the master, the first shape has
  // Width 2 and its member 7 has Height 7, so the value a member reads shows which of the two it
  // was matched with.
  auto vf = Package(
      "<Shape ID='1' Master='3' Type='Shape'><Cell N='Width' V=''/></Shape>"
      "<Shape ID='2' Type='Group' Master='3'><Shapes><Shape ID='5' MasterShape='7'/><Shape ID='6' MasterShape='99'/>"
      "</Shapes></Shape>"
      "<Shape ID='8' Master='3'><Text/></Shape>",
      {{"3", "<Shape ID='1' Type='Group'><Cell N='PinX' V='0.5' F='Width*0.5' U='IN'/><Cell N='Width' V='2'/>"
             "<Text>master text</Text><Section N='Geometry' IX='0'><Row T='MoveTo' IX='1'><Cell N='X' V='0'/>"
             "<Cell N='Y' V='0'/></Row><Row T='LineTo' IX='2'><Cell N='X' V='1'/></Row>"
             "<Row T='LineTo' IX='3'><Cell N='X' V='5'/><Cell N='Y' V='6'/></Row></Section>"
             "<Shapes><Shape ID='7'><Cell N='Height' V='7'/></Shape></Shapes></Shape>"}});
  ASSERT_TRUE(vf);
  Page* page = vf->GetPage(0);
  auto top = page->ChildShapes();
  ASSERT_EQ(top.size(), 3u);
  const ShapePtr& s1 = top[0];
  EXPECT_EQ(s1->CellValue("PinX"), "0.5");
  EXPECT_EQ(s1->CellFormula("PinX"), "Width*0.5");
  EXPECT_EQ(s1->CellValue("Width"), "") << "a local cell, however empty, hides the master's";
  // HasCell goes by the value: the Cell element is there in the XML, but with V empty the answer
  // is false.
  EXPECT_FALSE(s1->HasCell("Width"));
  EXPECT_EQ(s1->Text(), "master text");
  EXPECT_EQ(top[2]->Text(), "") << "an empty Text element hides the master's text";
  // No geometry of its own: the master's, row for row.
  ASSERT_EQ(s1->Geometries.size(), 1u);
  EXPECT_EQ(s1->geometry->Rows.size(), 3u);
  // Rows is keyed by the IX attribute as text, not by position.
  EXPECT_EQ(s1->geometry->Rows.at("3")->Y(), 6);
  EXPECT_EQ(s1->Cells.count("Geometry/LineTo/X"), 0u) << "inherited geometry adds nothing to the index";
  // Group members take the group's master; MasterShape 7 is a member of the master's first shape,
  // an unknown one falls back to that first shape.
  auto members = top[1]->ChildShapes();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]->MasterPageID, "3");
  EXPECT_EQ(members[0]->CellValue("Height"), "7");
  EXPECT_EQ(members[1]->CellValue("Width"), "2");
  // SetCellValue on an instance copies the master cell's other attributes in the master's order.
  s1->SetCellValue("PinX", "1");
  // The master's cell lists N, V, F, U. In the copy the new V stands last, after F and U, and the
  // cell itself goes behind the shape's existing Width cell.
  EXPECT_EQ(serializePart(s1->Cells.at("PinX").xml), "<Cell N='PinX' F='Width*0.5' U='IN' V='1'/>");
  EXPECT_EQ(serializePart(s1->xml),
            "<Shape ID='1' Master='3' Type='Shape'><Cell N='Width' V=''/><Cell N='PinX' F='Width*0.5' U='IN' "
            "V='1'/></Shape>");
  // The master part is untouched.
  EXPECT_EQ(vf->MasterPages[0]->xml->find_node([](XMLNode n) { return std::string_view(n.name()) == "Cell"; })
                .attribute("V")
                .value(),
            std::string("0.5"));
}

TEST(VsdxShape, CellsTextAndIndex) {
  // The white space around Text is deliberate: the space before it and the newline after it show
  // what ensureCell and SetText do with loose text between elements.
  auto vf = Package(
      "<Shape ID='1'> <Text>a<cp IX='0'/>b<fld>c</fld></Text>\n<Section N='Geometry' IX='0'>"
      "<Row T='LineTo' IX='1'><Cell N='X' V='1'/></Row><Row T='LineTo' IX='2'><Cell N='X' V='2'/></Row></Section>"
      "<Section N='Character'><Row IX='0'><Cell N='Size' V='0.1'/></Row><Row IX='1'><Cell N='Size' V='9'/></Row>"
      "</Section><Section N='Control'><Row N='Ctl1'><Cell N='X' V='3'/></Row></Section></Shape>",
      {});
  ASSERT_TRUE(vf);
  ShapePtr s = vf->GetPage(0)->ChildShapes().at(0);
  // The pieces around cp and the content of the nested fld are joined in document order: a, b and
  // c.
  EXPECT_EQ(s->Text(), "abc");
  EXPECT_EQ(s->CellValue("Geometry/LineTo/X"), "2") << "the later row of a type wins";
  // For characters the first row counts, the reverse of geometry: row 1 holds 9, yet the value
  // read is 0.1 from row 0.
  EXPECT_EQ(s->CellValue("Char.Size"), "0.1");
  // A named row enters the index under its N, where geometry rows use their T.
  EXPECT_EQ(s->CellValue("Control/Ctl1/X"), "3");
  // A shape without cells gets its first cell before everything, leading white space included.
  s->ensureCell("PinX", "V")->SetValue("1");
  EXPECT_TRUE(serializePart(s->xml).starts_with("<Shape ID='1'><Cell N='PinX' V='1'/> <Text>"));
  // The new text replaces the whole content, so the cp and fld markup goes, and the special
  // characters are escaped in the XML.
  s->SetText("new & <text>");
  EXPECT_EQ(serializePart(FirstChild(s->xml, "Text")), "<Text>new &amp; &lt;text&gt;</Text>");
  EXPECT_NE(serializePart(s->xml).find("</Text><Section"), std::string::npos) << "the text's trailing space goes";
  // Unit and error appear in the string only when set, while val and func are printed even if
  // empty.
  EXPECT_EQ(Cell(s->Cells.at("PinX").xml, s.get()).String(), "Cell: name=PinX val=1 func=");
  Cell c = s->Cells.at("PinX");
  c.SetUnit("IN");
  c.SetError("#REF");
  EXPECT_EQ(c.String(), "Cell: name=PinX val=1 func= unit=IN err=#REF");
  // An empty string clears the error; it does not count as an error with no text.
  c.SetError("");
  EXPECT_FALSE(c.HasError());
}

// Masters that inherit from themselves, directly or around a loop, and a long chain:
// every read ends, and only the shapes needed are built.
TEST(VsdxShape, MasterLoopsEnd) {
  std::vector<std::pair<std::string, std::string>> loop = {
      {"1", "<Shape ID='1' Master='1'/>"},                       // itself
      {"2", "<Shape ID='1' Master='3'/>"}, {"3", "<Shape ID='1' Master='2'/>"},  // a pair
  };
  // A chain of 100 masters, each inheriting from the next; the last holds the value.
  for (int i = 0; i < 100; ++i) {
    // Master 100 + i inherits from 101 + i, so the chain runs from ID 100 up to 199.
    std::string body = "<Shape ID='1' Master='" + std::to_string(101 + i) + "'/>";
    // Each link carries 65 shapes that all inherit from the next master. Building every one of
    // them at each level would multiply the work by 65 per step, so the test only finishes in
    // reasonable time if shapes are built on demand.
    for (int k = 0; k < 64; ++k) body += "<Shape ID='" + std::to_string(2 + k) + "' Master='" + std::to_string(101 + i) + "'/>";
    // Master 199 ends the chain. Its body is replaced outright, because the one built above would
    // refer to a master 200 that is not in the list.
    if (i == 99) body = "<Shape ID='1'><Cell N='Width' V='42'/><Text>deep</Text></Shape>";
    loop.emplace_back(std::to_string(100 + i), body);
  }
  // Starting at master 100, shape 3 has 100 masters (100 to 199) between it and the value, past
  // the limit of 64. Shape 4 starts at 160 and needs only 40 (160 to 199).
  auto vf = Package("<Shape ID='1' Master='1'/><Shape ID='2' Master='2'/><Shape ID='3' Master='100'/>"
                    "<Shape ID='4' Master='160'/>",
                    loop);
  ASSERT_TRUE(vf);
  auto shapes = vf->GetPage(0)->ChildShapes();
  ASSERT_EQ(shapes.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(shapes[i]->CellValue("Width"), "");
    EXPECT_EQ(shapes[i]->CellFormula("Width"), "");
    EXPECT_EQ(shapes[i]->Text(), "");
    EXPECT_TRUE(shapes[i]->Geometries.empty());
  }
  EXPECT_EQ(shapes[2]->CellValue("Width"), "") << "past 64 masters nothing more is inherited";
  EXPECT_EQ(shapes[3]->CellValue("Width"), "42") << "a chain of 40 masters still inherits";
  EXPECT_EQ(shapes[3]->Text(), "deep");
  // Saving must come to an end on the same loops, not only the getters.
  auto saved = vf->SaveVsdxBytes();
  EXPECT_TRUE(saved.has_value());
}

TEST(VsdxGeometry, RowsMergeDeleteAndLocalize) {
  // Shape 1 deletes row 2 and overrides part of row 3, shape 2 has no section of its own, and
  // shape 4 has rows out of order, with IX 10 before 3 and one IX that is no number.
  auto vf = Package(
      "<Shape ID='1' Master='3'><Section N='Geometry' IX='0'><Row IX='2' Del='1'/>"
      "<Row T='LineTo' IX='3'><Cell N='Y' V='9'/></Row></Section></Shape>"
      "<Shape ID='2' Master='3'/>"
      "<Shape ID='4'><Section N='Geometry' IX='0'><Row T='Ellipse' IX='1'><Cell N='X' V='0.5'/><Cell N='Y' V='0.5'/>"
      "<Cell N='A' V='1'/><Cell N='B' V='0.5'/><Cell N='C' V='0.5'/><Cell N='D' V='1'/></Row>"
      "<Row T='RelLineTo' IX='2'><Cell N='X' V='0.25'/><Cell N='Y' V='0.25'/></Row>"
      "<Row T='LineTo' IX='10'><Cell N='X' V='10'/></Row><Row T='LineTo' IX='x'><Cell N='X' V='0'/></Row>"
      "<Row T='LineTo' IX='3'><Cell N='X' V='3'/></Row></Section></Shape>",
      {{"3", "<Shape ID='1'><Section N='Geometry' IX='0'><Cell N='NoFill' V='0'/><Row T='MoveTo' IX='1'>"
             "<Cell N='X' V='0'/><Cell N='Y' V='0'/></Row><Row T='LineTo' IX='2'><Cell N='X' V='1'/></Row>"
             "<Row T='LineTo' IX='3'><Cell N='X' V='5'/><Cell N='Y' V='6'/></Row></Section></Shape>"}});
  ASSERT_TRUE(vf);
  auto shapes = vf->GetPage(0)->ChildShapes();
  GeometryPtr g = shapes[0]->geometry;
  EXPECT_EQ(g->Rows.count("2"), 0u) << "a deleted row hides the master's";
  EXPECT_EQ(g->Rows.at("3")->X(), 5) << "cells the row does not redefine come from the master";
  EXPECT_EQ(g->Rows.at("3")->Y(), 9);
  // The one cell is the master section's NoFill: cells of the section itself merge in as well as
  // its rows.
  EXPECT_EQ(g->Cells.size(), 1u);
  // Taken before any write, so the later comparison covers both ways of writing over inherited
  // rows: through shape 2's fully inherited geometry and through shape 1's partly local one.
  std::string master_before = serializePart(*vf->MasterPages[0]->xml);
  // Writing through an inherited geometry gives the shape its own copy.
  GeometryPtr inherited = shapes[1]->geometry;
  // The geometry is not local while it still stands on the master's rows; the first write turns it
  // local, and the same GeometryPtr stays in use.
  EXPECT_FALSE(inherited->IsLocal());
  inherited->Rows.at("3")->SetX(7);
  EXPECT_TRUE(inherited->IsLocal());
  EXPECT_EQ(inherited->Rows.at("3")->X(), 7);
  // Writing a master row's cell through a local section copies the row first.
  g->Rows.at("1")->SetX(2);
  // Row 1 came from the master with X 0, was set to 2, and the move by 1 brings it to 3.
  g->Move(1, 1);
  EXPECT_EQ(serializePart(*vf->MasterPages[0]->xml), master_before) << "the master never changes";
  EXPECT_EQ(g->Rows.at("1")->X(), 3);
  GeometryPtr local = shapes[2]->geometry;
  // In an Ellipse row A and C are further x coordinates and B and D further y coordinates, so all
  // six cells shift. With dx 1 and dy 2, A goes from 1 to 2, B from 0.5 to 2.5, C from 0.5 to 1.5
  // and D from 1 to 3.
  local->Move(1, 2);
  std::string row1 = serializePart(local->Rows.at("1")->xml);
  EXPECT_EQ(row1,
            "<Row T='Ellipse' IX='1'><Cell N='X' V='1.5'/><Cell N='Y' V='2.5'/><Cell N='A' V='2'/><Cell N='B' V='2.5'/>"
            "<Cell N='C' V='1.5'/><Cell N='D' V='3'/></Row>");
  EXPECT_EQ(local->Rows.at("2")->X(), 0.25) << "relative rows do not move";
  // The next index is one more than the largest numeric IX, here 10. The last row in the document
  // is 3 and the row marked x is ignored, so neither counting rows nor looking at the last one
  // would do.
  EXPECT_EQ(local->nextIX(), "11");
  // The index is zero-based and counts LineTo rows only. Sorted by IX, the row marked x comes
  // first, then 3, then 10, so index 1 is row 3.
  local->SetLineTo(1, 30, 31);
  EXPECT_EQ(local->Rows.at("3")->Y(), 31) << "the second LineTo in numeric order of IX: 3, not 10";
  local->SetLineTo(9, 1, 1);  // out of range: nothing
  auto arc = local->AddArcTo(1, 0.5, -0.25);
  EXPECT_EQ(serializePart(arc->xml), "<Row T='ArcTo' IX='11'><Cell N='X' V='1'/><Cell N='Y' V='0.5'/><Cell N='A' V='-0.25'/></Row>");
  // This row already has its element, and IX 3 is taken too; the answer is an empty node and not a
  // second row.
  EXPECT_FALSE(arc->CreateRowXML("LineTo", "3"));
  // A new row has to be given its geometry before CreateRowXML, since that is its only link to the
  // section the element goes into.
  auto fresh = std::make_shared<GeometryRow>();
  fresh->geometry = local;
  // The section now holds the rows 1, 2, 10, x, 3, 11 in that order. The place is found by
  // counting texts that sort lower, not by looking at neighbours, so the new row lands between 10
  // and x.
  XMLNode made = fresh->CreateRowXML("LineTo", "12");
  ASSERT_TRUE(made);
  // Three IX texts sort before "12" (1, 10, 11): it goes before the fourth Row in document order.
  EXPECT_EQ(std::string(made.previous_sibling().attribute("IX").value()), "10");
  EXPECT_EQ(std::string(made.next_sibling().attribute("IX").value()), "x");
  // This geometry has no MoveTo row, and its start then reads as the origin.
  EXPECT_EQ(local->StartPos(), (std::pair<double, double>{0, 0}));
}

TEST(VsdxPage, SheetShapesAndFinders) {
  auto vf = Package(
      "<Shape ID='1' Type='Group'><Text>alpha</Text><Shapes><Shape ID='3' Type='Group'><Shapes><Shape ID='12'>"
      "<Text>xylophone</Text></Shape></Shapes></Shape><Shape ID='4'><Text>box</Text></Shape></Shapes></Shape>"
      "<Shape ID='2' NameU='Two' Name='x'><Text>beta xx</Text></Shape>",
      {});
  ASSERT_TRUE(vf);
  Page* p = vf->GetPage(0);
  std::vector<std::string> order;
  // A group comes before its members and the members before the next sibling, at any depth; the
  // finders below return the first hit in this order.
  for (const auto& s : p->AllShapes()) order.push_back(s->ID);
  EXPECT_EQ(order, (std::vector<std::string>{"1", "3", "12", "4", "2"}));
  // The maximum is numeric and includes nested shapes. Compared as text, 4 would beat 12.
  EXPECT_EQ(p->SetMaxIDs(), 12);
  EXPECT_EQ(p->Width(), 8);
  p->SetWidth(9.5);
  EXPECT_EQ(p->Width(), 9.5);
  p->SetHeight(3);  // no such cell: nothing
  EXPECT_EQ(p->Height(), 0);
  p->SetWidth(std::nan(""));
  EXPECT_EQ(p->Width(), 9.5) << "a value no reader can draw is not written";
  EXPECT_EQ(p->IndexNum(), 0);
  EXPECT_FALSE(p->IsMasterPage());
  EXPECT_EQ(p->FindShapeByText("box")->ID, "4");
  // An empty string is contained in any text, so the first shape is found.
  EXPECT_EQ(p->FindShapeByText("")->ID, "1");
  EXPECT_EQ(p->FindShapeByID("12")->Text(), "xylophone");
  EXPECT_EQ(p->FindShapeByAttr("NameU", "Two")->ID, "2");
  // Matching is by substring and a shape counts once: xylophone, box and beta xx.
  EXPECT_EQ(p->FindShapesByText("x").size(), 3u);
  // The pattern x* can match nothing at all. In alpha, box and beta xx the leftmost match is the
  // empty one at position 0, although box and beta xx hold an x further on; only xylophone starts
  // with a real match.
  auto rx = p->FindShapesByRegex("x*");
  ASSERT_TRUE(rx.has_value());
  ASSERT_EQ(rx->size(), 1u) << "only a non-empty leftmost match selects";
  EXPECT_EQ(rx->front()->ID, "12");
  // A malformed pattern comes back as an error value that quotes the pattern; it does not throw or
  // pass for no match.
  auto bad = p->FindShapesByRegex("(");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid regex \"(\": ")) << bad.error().message();
  // Layers: the next index after the largest numeric one.
  EXPECT_EQ(p->AddLayer("L0"), 0);
  XMLNode layer = SelectFirst(p->pagesheetXML(), "Section[@N='Layer']");
  // With the first row renumbered to 3 and a row x added, counting rows would give 2; the expected
  // 4 shows that the largest number decides.
  SetAttr(ChildElements(layer, "Row")[0], "IX", "3");
  layer.append_child("Row").append_attribute("IX") = "x";
  EXPECT_EQ(p->AddLayer("L4"), 4);
  EXPECT_EQ(serializePart(ChildElements(layer, "Row").back()),
            "<Row IX='4'><Cell N='Name' V='L4'/><Cell N='Color' V='0' F='No Formula'/><Cell N='Status' V='0' "
            "F='No Formula'/><Cell N='Visible' V='1'/><Cell N='Print' V='1'/><Cell N='Active' V='0'/><Cell N='Lock' "
            "V='0'/><Cell N='Snap' V='1'/><Cell N='Glue' V='1'/><Cell N='NameUniv' V='' F='No Formula'/><Cell "
            "N='ColorTrans' V='0' F='No Formula'/></Row>");
  // Background: a page that names itself still ends.
  p->SetAsBackgroundPage(false);
  EXPECT_FALSE(p->IsBackgroundPage());
  p->SetBackgroundPage(p);
  EXPECT_EQ(p->BackgroundPage(), p);
  // The page is its own background here, yet its five shapes are listed once and not twice.
  EXPECT_EQ(p->AllShapesWithBackground().size(), 5u);
  p->SetBackgroundPage(nullptr);
  EXPECT_EQ(p->BackgroundPage(), nullptr);
  p->SetName("Renamed");
  // The pages list entry had only a Name; renaming also writes NameU there, not just in the Page
  // object.
  EXPECT_EQ(Attr(SelectFirst(RootElement(*vf->PagesXML()), "Page[@ID='0']"), "NameU"), "Renamed");
  // Removing a top-level shape through its parent.
  ShapePtr two = p->ChildShapes().at(1);
  two->Parent->removeChildShape(*two);
  EXPECT_EQ(p->ChildShapes().size(), 1u);
}

TEST(VsdxSave, PaletteFacesAndHyperlinks) {
  // The colours cover the cases the palette has to sort out: one already listed but padded with
  // spaces, a short #FFF, a new one in a Character row and a new one in lower case.
  auto vf = Package(
      "<Shape ID='1'><Cell N='FillForegnd' V=' #ff0000 '/><Cell N='LineColor' V='#FFF'/>"
      "<Section N='Character'><Row IX='0'><Cell N='Color' V='#0000FF'/><Cell N='Font' V='Arial'/></Row></Section>"
      "<Section N='Hyperlink'><Row N='h'><Cell N='Address' V='b'/></Row></Section></Shape>"
      "<Shape ID='2'><Cell N='FillBkgnd' V='#00ff00'/><Section N='Character'><Row IX='0'><Cell N='Font' "
      "V='Comic'/></Row></Section><Section N='Hyperlink'><Row N='h'><Cell N='Address' V='a'/><Cell N='SubAddress' "
      "V='s'/></Row></Section></Shape>",
      {});
  ASSERT_TRUE(vf);
  // Package() writes no document part, so one is put in by hand before saving. The gap between IX
  // 0 and 7 shows that new entries continue from the largest index, not from the count.
  vf->documentXML = ParseXML("<VisioDocument><Colors><ColorEntry IX='0' RGB='#000000'/><ColorEntry IX='7' "
                             "RGB='#ff0000'/></Colors><StyleSheets/></VisioDocument>")
                        .value();
  vf->appXML = ParseXML("<Properties><HLinks>old</HLinks><Other/></Properties>").value();
  ASSERT_TRUE(vf->SaveVsdxBytes().has_value());
  // The padded #ff0000 matches entry 7, #FFF is left out, and the two new colours take 8 and 9,
  // written in upper case. FaceNames goes between Colors and StyleSheets; Arial gets its full set
  // of attributes, while a face the library has no data for gets only NameU.
  EXPECT_EQ(serializePart(*vf->documentXML),
            "<VisioDocument><Colors><ColorEntry IX='0' RGB='#000000'/><ColorEntry IX='7' RGB='#ff0000'/>"
            "<ColorEntry IX='8' RGB='#0000FF'/><ColorEntry IX='9' RGB='#00FF00'/></Colors><FaceNames><FaceName "
            "NameU='Arial' UnicodeRanges='-536858881 -1073711013 9 0' CharSets='1073742335 -65536' Panose='2 11 6 4 2 "
            "2 2 2 2 4' Flags='325'/><FaceName NameU='Comic'/></FaceNames><StyleSheets/></VisioDocument>");
  std::string app = serializePart(*vf->appXML);
  // The old HLinks is replaced and the new one placed last. Each link takes six variants, so two
  // links make a vector of size 12. The link to a precedes b although b's shape comes first, and a
  // missing SubAddress is written as an empty string.
  EXPECT_EQ(app,
            "<Properties xmlns:vt='http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes'><Other/><HLinks><vt:vector size='12' baseType='variant'>"
            "<vt:variant><vt:i4>0</vt:i4></vt:variant><vt:variant><vt:i4>0</vt:i4></vt:variant>"
            "<vt:variant><vt:i4>0</vt:i4></vt:variant><vt:variant><vt:i4>4</vt:i4></vt:variant>"
            "<vt:variant><vt:lpwstr>a</vt:lpwstr></vt:variant><vt:variant><vt:lpwstr>s</vt:lpwstr></vt:variant>"
            "<vt:variant><vt:i4>0</vt:i4></vt:variant><vt:variant><vt:i4>0</vt:i4></vt:variant>"
            "<vt:variant><vt:i4>0</vt:i4></vt:variant><vt:variant><vt:i4>4</vt:i4></vt:variant>"
            "<vt:variant><vt:lpwstr>b</vt:lpwstr></vt:variant><vt:variant><vt:lpwstr/></vt:variant>"
            "</vt:vector></HLinks></Properties>");
  // A second save adds nothing more.
  std::string doc = serializePart(*vf->documentXML);
  ASSERT_TRUE(vf->SaveVsdxBytes().has_value());
  EXPECT_EQ(serializePart(*vf->documentXML), doc);
  EXPECT_EQ(serializePart(*vf->appXML), app);
}


TEST(VsdxShape, TransformAndFormatCells) {
  auto vf = Package(
      "<Shape ID='1' Type='Group'><Cell N='Width' V='2'/><Cell N='LocPinX' V='1'/>"
      "<Section N='Geometry' IX='0'><Row T='MoveTo' IX='1'><Cell N='X' V='0.5'/><Cell N='Y' V='1'/></Row>"
      "<Row T='RelLineTo' IX='2'><Cell N='X' V='0.5'/></Row></Section><Shapes>"
      "<Shape ID='2'><Cell N='PinX' V='1'/><Cell N='Width' V='0.5'/><Cell N='LocPinX' V='0.25' F='Width*0.5'/></Shape>"
      "</Shapes></Shape>"
      "<Shape ID='3' Master='9'><Cell N='PinX' V='4'/><Cell N='PinY' V='3'/><Cell N='Width' V='2'/>"
      "<Cell N='Height' V='-2'/><Cell N='LocPinX' V='1'/><Cell N='LocPinY' V='0.5'/><Cell N='LinePattern' V='3'/>"
      "<Cell N='TxtWidth' V='1'/></Shape>",
      {{"9", "<Shape ID='1'><Cell N='FlipX' V='0' F='GUARD(0)'/><Cell N='LinePattern' V='5'/>"
             "<Section N='Character'><Row IX='0'><Cell N='Font' V='F'/><Cell N='Color' V='#111111'/>"
             "<Cell N='Size' V='0.2'/></Row></Section></Shape>"}});
  ASSERT_TRUE(vf);
  auto shapes = vf->GetPage(0)->ChildShapes();
  ShapePtr group = shapes[0], inst = shapes[1];
  // Going from 2 to 4 gives a ratio of 2, applied to the group's absolute rows (0.5 to 1), its
  // LocPinX (1 to 2) and its member's PinX (1 to 2) and Width (0.5 to 1).
  group->SetWidth(4);
  EXPECT_EQ(group->geometry->Rows.at("1")->X(), 1) << "absolute rows scale";
  EXPECT_EQ(group->geometry->Rows.at("2")->X(), 0.5) << "relative rows do not";
  EXPECT_EQ(group->LocX(), 2);
  ShapePtr member = group->ChildShapes()[0];
  EXPECT_EQ(member->X(), 2);
  EXPECT_EQ(member->Width(), 1);
  EXPECT_EQ(member->LocX(), 0.25) << "a cell whose formula names Width keeps its value";
  group->SetWidth(-1);  // writes, scales nothing
  EXPECT_EQ(group->Width(), -1);
  EXPECT_EQ(group->ChildShapes()[0]->Width(), 1);
  // The corner is the pin less the local pin: 4 - 1 = 3 and 3 - 0.5 = 2.5. A negative height is
  // passed through as it stands, and the corner is not moved to allow for it.
  auto box = inst->BoundingBox();
  EXPECT_EQ((std::vector<double>{box.left, box.bottom, box.width, box.height}),
            (std::vector<double>{3, 2.5, 2, -2}));
  inst->SetHeight(4);  // |4| / |-2|
  EXPECT_EQ(inst->LocY(), 1);
  inst->SetHeight(-4);  // ratio 1: nothing scales
  EXPECT_EQ(inst->LocY(), 1);
  // A pattern of 1 removes the local cell, so the master's shows again.
  inst->SetLinePattern(1);
  EXPECT_EQ(inst->CellValue("LinePattern"), "5");
  inst->SetLinePattern(2);
  EXPECT_EQ(inst->CellValue("LinePattern"), "2");
  // SetCellValue keeps a master's formula when it copies the cell; here GUARD(0) must go, as it
  // would contradict the new value.
  inst->SetFlipX(true);
  EXPECT_EQ(serializePart(inst->Cells.at("FlipX").xml), "<Cell N='FlipX' V='1'/>") << "formula cleared";
  // The size is given in points and stored in inches: 12 / 72 = 0.1666..., with PT as the unit.
  inst->SetCharSize(12);
  EXPECT_EQ(serializePart(SelectFirst(inst->xml, "Section[@N='Character']/Row")),
            "<Row IX='0'><Cell N='Font' V='F'/><Cell N='Color' V='#111111'/><Cell N='Size' V='0.16666666666666666' "
            "U='PT'/></Row>")
      << "the master's row is copied, the cell written gets only N, V and the unit";
  EXPECT_EQ(inst->TextColor(), "#111111");
  // Style is a set of bits, bold 1 and italic 2. Both give 3, and clearing bold leaves 2, so a
  // setter must change its own bit and keep the rest.
  inst->SetCharBold(true);
  inst->SetCharItalic(true);
  EXPECT_EQ(Attr(SelectFirst(inst->xml, "Section[@N='Character']/Row/Cell[@N='Style']"), "V"), "3");
  inst->SetCharBold(false);
  EXPECT_EQ(Attr(SelectFirst(inst->xml, "Section[@N='Character']/Row/Cell[@N='Style']"), "V"), "2");
  // Setting the text angle also creates the other text block cells that are missing. Those it adds
  // carry U='NUM' and F='No Formula', which is how the loop below tells them from the cells that
  // were there.
  inst->SetTxtAngle(0.5);
  int added = 0;
  for (XMLNode c : ChildElements(inst->xml, "Cell")) {
    if (std::string_view(Attr(c, "U")) == "NUM" && std::string_view(Attr(c, "F")) == "No Formula") ++added;
  }
  EXPECT_EQ(added, 5) << "TxtWidth was there";
  EXPECT_EQ(inst->CellValue("TxtAngle"), "0.5");
  // Values no reader can draw are never written.
  inst->SetX(std::nan(""));
  inst->SetAngle(std::numeric_limits<double>::infinity());
  EXPECT_EQ(inst->X(), 4);
  EXPECT_EQ(inst->CellValue("Angle"), "");
  inst->SetMasterPageID("");
  EXPECT_EQ(Attr(inst->xml, "Master"), "");
  EXPECT_EQ(inst->CellValue("FillForegnd"), "");
}

// What the library adds to a group goes where the format orders a shape's children:
// cells, sections, text, foreign data, then the members.
TEST(VsdxShape, AddedChildrenKeepTheFormatsOrder) {
  auto vf = Package("<Shape ID='1' Type='Group'><Cell N='PinX' V='1'/><Shapes><Shape ID='2'/></Shapes></Shape>", {});
  ASSERT_TRUE(vf);
  ShapePtr g = vf->GetPage(0)->ChildShapes().at(0);
  // The calls come in a different order from the one expected, so simply appending each new child
  // would fail the comparison.
  g->SetText("label");
  g->AddGeometry();
  g->SetCharFont("Arial");
  g->SetLockMove(true);
  g->SetForeignData("rId1");
  std::vector<std::string> order;
  for (XMLNode c : ChildElements(g->xml)) {
    std::string n = c.name();
    // Runs of the same name collapse into one entry. A Cell put after a Section would start a
    // second run and show up as an extra name.
    if (order.empty() || order.back() != n) order.push_back(n);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Cell", "Section", "Text", "ForeignData", "Shapes"}));
}

// Values no reader can draw (NaN, infinities) are never written, by any setter.
TEST(VsdxShape, NonFiniteValuesAreNotWritten) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  // A fresh package for each value keeps what one round wrote from hiding or causing a failure in
  // the next.
  for (double v : bad) {
    auto vf = Package("<Shape ID='1'><Cell N='PinX' V='1'/><Cell N='BeginX' V='0'/><Cell N='Width' V='2'/>"
                      "<Section N='Geometry' IX='0'><Row T='LineTo' IX='1'><Cell N='X' V='1'/></Row></Section></Shape>",
                      {});
    ASSERT_TRUE(vf);
    Page* page = vf->GetPage(0);
    ShapePtr s = page->ChildShapes().at(0);
    std::string before = serializePart(s->xml);
    // Some of these cells exist already (PinX, BeginX, Width) and others do not (PinY, Height,
    // Angle), so both overwriting and creating are tried.
    s->SetX(v), s->SetY(v), s->SetWidth(v), s->SetHeight(v), s->SetAngle(v), s->SetLineWeight(v);
    s->SetRounding(v), s->SetTxtAngle(v), s->SetTextSize(v), s->SetCharSize(v), s->SetBeginX(v), s->SetEndY(v);
    // The bad value is mixed with finite arguments here, so a row may well be added; only the cell
    // for the bad value has to stay out.
    s->AddConnectionPoint(v, 0), s->AddControl("c", 0, v, ""), s->AddTabStop(v, 0);
    s->AddSmartTag("t", "", v, 0), s->AddConnectionABCD(0, 0, v, 0, 0);
    s->SetStartAndFinish(0, 0, v, 1);
    Shape::GlowEffect glow{"", v, v};
    s->SetGlowEffect(&glow);
    s->geometry->SetLineTo(0, v, v);
    s->SetForeignData("rId1");  // copies Width and Height as they stand
    page->SetWidth(v);
    std::string after = serializePart(s->xml);
    // NaN and Inf are the spellings fmtFloat produces, the latter with either sign, so searching
    // the text finds a bad value in any cell or row.
    EXPECT_EQ(after.find("NaN"), std::string::npos) << after;
    EXPECT_EQ(after.find("Inf"), std::string::npos) << after;
    EXPECT_EQ(s->X(), 1);
    EXPECT_EQ(page->Width(), 8);
    EXPECT_NE(before, after) << "the finite writes still happened";
  }
}

TEST(VsdxShape, SectionRows) {
  auto vf = Package(
      "<Shape ID='1'><Cell N='LockWidth' V='0'/><Section N='Hyperlink'><Row N='Row_1'/><Row N='Row_3'/></Section>"
      "<Section N='Connection'><Row IX='0'/><Row IX='4'/></Section>"
      "<Section N='Field'><Row IX='0'><Cell N='Type' V='2.5'/><Cell N='Value' V='v'/></Row></Section>"
      "<Text/></Shape><Shape ID='2'><Section N='Hyperlink'><Row N='other'/></Section></Shape>",
      {});
  ASSERT_TRUE(vf);
  auto shapes = vf->GetPage(0)->ChildShapes();
  ShapePtr s = shapes[0];
  // The new row follows the largest IX, 4, and becomes 5, although the section has only two rows.
  s->AddConnectionPoint(0.5, 1);
  EXPECT_EQ(Attr(ChildElements(SelectFirst(s->xml, "Section[@N='Connection']"), "Row").back(), "IX"), "5");
  // Hyperlink rows are numbered by name: after Row_1 and Row_3 comes Row_4. A name such as other,
  // without that form, does not count, so the second shape starts at Row_1.
  s->AddHyperlink("http://h", "d");
  shapes[1]->AddHyperlink("a", "b");
  EXPECT_EQ(Attr(ChildElements(SelectFirst(s->xml, "Section[@N='Hyperlink']"), "Row").back(), "N"), "Row_4");
  EXPECT_EQ(Attr(ChildElements(SelectFirst(shapes[1]->xml, "Section[@N='Hyperlink']"), "Row").back(), "N"), "Row_1");
  EXPECT_EQ(shapes[1]->Hyperlink().first, "") << "only the first row is read";
  // An empty argument writes no cell: only the first, X, and the fourth, B, appear in the row. The
  // return value is the index of the new row.
  EXPECT_EQ(s->AddScratchCell("1", "", "", "2", "", ""), 0);
  EXPECT_EQ(serializePart(SelectFirst(s->xml, "Section[@N='Scratch']/Row")),
            "<Row IX='0'><Cell N='X' V='1'/><Cell N='B' V='2'/></Row>");
  s->AddAction("a1", "Menu", "");
  EXPECT_EQ(Attr(SelectFirst(s->xml, "Section[@N='Actions']/Row/Cell[@N='Action']"), "F"), "");
  EXPECT_EQ(s->Actions().at(0).Action_, "");
  EXPECT_EQ(s->Fields().at(0).Type, 0) << "2.5 is no integer";
  EXPECT_EQ(s->Fields().at(0).Value, "v");
  EXPECT_EQ(s->AddField(2, "x", "f"), 1);
  // LockWidth exists with 0 and is overwritten, while LockHeight is missing and gets created, so
  // one call covers both paths.
  s->SetLockSize(true);
  EXPECT_EQ(Attr(CellOf(s->xml, "LockWidth"), "V"), "1");
  // A new cell goes with the cells, before the sections, as the format orders them.
  EXPECT_EQ(Attr(CellOf(s->xml, "LockHeight").next_sibling(), "N"), "Hyperlink");
  s->AddUserCell("u", "1");
  EXPECT_EQ(s->UserCellValue("u"), "1");
  EXPECT_EQ(s->UserCellValue("none"), "");
  EXPECT_EQ(s->AddTabStop(0.5, 2), 0);
  EXPECT_EQ(s->TabStops().at(0).Alignment, 2);
  s->AddControl("c", 1, 2, "");
  // XDyn is not passed in; AddControl sets it to the control's X.
  EXPECT_EQ(s->Controls().at(0).XDyn, "1");
}

// The texts of every real package's shapes are the texts libvisio's reader finds.
TEST(VsdxSamples, TextsEqualTheIndependentReader) {
  // The shell's command -v prints where a program is found, so empty output means it is not
  // installed.
  if (testutil::CommandOutput("command -v vsd2text").empty()) {
    LANTIX_MISSING_PEER() << "vsd2text is not installed (scripts/deps)";
  }
  // Cuts a text into trimmed lines and drops blank ones. A multiset ignores the order, in which
  // the two readers may differ, but still notices a line that occurs too often or too rarely.
  auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      std::size_t b = l.find_first_not_of(" \t\r"), e = l.find_last_not_of(" \t\r");
      // Checking b alone is enough: if no character other than white space is found from the
      // front, none is found from the back either.
      if (b != std::string::npos) out.insert(l.substr(b, e - b + 1));
    }
    return out;
  };
  fs::path dir = fs::path(testutil::SourceDir()) / "testdata" / "vsdx";
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".vsdx") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++compared;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto vf = VisioFile::OpenBytes(ss.str());
    // A sample that does not open ends the whole test here, so the samples after it are not
    // compared.
    ASSERT_TRUE(vf.has_value());
    std::string ours;
    for (const auto& p : (*vf)->Pages) {
      // The newline after each text keeps the last line of one shape from running into the first
      // line of the next.
      for (const ShapePtr& s : p->AllShapes()) ours += s->Text() + "\n";
    }
    // The format's line separator (U+2028) breaks a line as the other reader prints it.
    for (std::size_t at; (at = ours.find("\xE2\x80\xA8")) != std::string::npos;) ours.replace(at, 3, "\n");
    // The quotes keep a path with spaces in one piece, and the redirection keeps the tool's
    // diagnostics out of the compared text.
    EXPECT_EQ(lines(ours), lines(testutil::CommandOutput("vsd2text '" + entry.path().string() + "' 2>/dev/null")));
  }
  // The samples shipped in testdata/vsdx (16 when this was written): a wrong directory
  // or a lost sample set must not pass as "nothing differed".
  EXPECT_GE(compared, 16) << "samples compared in " << dir;
}

}  // namespace
}  // namespace lantix::vsdx
