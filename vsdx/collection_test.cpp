/*
 * Edits sample packages in memory and checks that the page, master, connector and tag code keeps
 * its several records of one thing in step. A page or master lives as an object, a list entry, a
 * part, a relationship and a content-type override, so the tests look at more than one of these
 * after an edit. Most edits then go through a save and a second open, which shows what was really
 * written. Two connector tests also hand a package to the external vsd2raw reader, after the
 * checks that need no tool.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/testutil/testutil.h"
#include "vsdx/names.h"
#include "vsdx/test_support.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<VisioFile> Open(const std::string& sample) { return testing::OpenSample(sample); }

// Saves to bytes and opens them again, so later checks see written data and not live objects.
// Failures are recorded with EXPECT because gtest's ASSERT macros need a void function. A failed
// save goes on with empty text, and a failed open returns null, so test the pointer before use.
std::unique_ptr<VisioFile> Reopen(VisioFile& vf) {
  auto saved = vf.SaveVsdxBytes();
  EXPECT_TRUE(saved.has_value());
  auto again = VisioFile::OpenBytes(saved.value_or(""));
  EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().message());
  return again ? std::move(*again) : nullptr;
}

// Keeps the order of the list, since callers compare the positions of page and master names.
std::vector<std::string> Titles(const VisioFile& vf) {
  std::vector<std::string> out;
  for (XMLNode t : SelectAll(RootElement(*vf.appXML), "TitlesOfParts/vector/lpstr")) out.push_back(t.text().get());
  return out;
}

// Counts matches instead of stopping at the first, so a part registered twice shows as 2. The part
// name needs its leading slash, unlike the keys of ZipFileContents.
int Overrides(const VisioFile& vf, std::string_view part) {
  int n = 0;
  for (XMLNode o : ChildElements(RootElement(*vf.contentTypesXML), "Override")) n += Attr(o, "PartName") == part;
  return n;
}

TEST(VsdxPages, AddCopyAndRemove) {
  auto vf = Open("testfile1.vsdx");
  ASSERT_TRUE(vf);
  std::string first_id = vf->GetPage(0)->pageID;
  auto p2 = vf->AddPage("");
  ASSERT_TRUE(p2.has_value()) << p2.error().message();
  EXPECT_EQ((*p2)->name, "Page-2");
  EXPECT_EQ((*p2)->filename, "visio/pages/page2.xml");
  // Page IDs go on from the highest one: the sample's single page sets the base, and the new page
  // gets one more.
  EXPECT_EQ((*p2)->pageID, std::to_string(std::stoll(first_id) + 1));
  EXPECT_EQ(Overrides(*vf, "/visio/pages/page2.xml"), 1);
  // Position 0 and a name already taken: the name gets the suffix "-1", giving "Page-2-1".
  auto again = vf->AddPageAt(0, "Page-2");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->name, "Page-2-1");
  EXPECT_EQ(vf->GetPage(0), *again) << "position 0 is first";
  // The XML list must have the same order as Pages, because it decides the page order after a
  // reload.
  EXPECT_EQ(Attr(ChildElements(RootElement(*vf->PagesXML()), "Page")[0], "Name"), "Page-2-1");
  // Titles: page names before the master names, whatever the position.
  auto titles = Titles(*vf);
  auto master_at = std::find(titles.begin(), titles.end(), vf->MasterPages[0]->name);
  ASSERT_NE(master_at, titles.end());
  EXPECT_LT(std::find(titles.begin(), titles.end(), "Page-2-1"), master_at);
  // Copies right after (-2) and right before (-3) their source, found by ID.
  Page* src = vf->GetPageByName("Page-1");
  // An empty name makes the copy take its source's name with a suffix, here "Page-1-1".
  auto after = vf->CopyPage(src, -2, "");
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ((*after)->name, "Page-1-1");
  EXPECT_EQ(vf->GetPage(src->IndexNum() + 1), *after);
  // The prefix "visio/pages/" has 12 characters, so substr(12) leaves the bare file name to put
  // under _rels.
  EXPECT_EQ((*after)->RelsXMLFile, "visio/pages/_rels/" + (*after)->filename.substr(12) + ".rels");
  auto before = vf->CopyPage(src, -3, "Before");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(vf->GetPage(src->IndexNum() - 1), *before);
  EXPECT_EQ((*before)->ChildShapes().size(), src->ChildShapes().size());
  std::vector<std::string> names = vf->GetPageNames();
  // Removing by index takes the page's own list entry even when the list holds entries
  // loading skipped.
  XMLNode list = RootElement(*vf->PagesXML());
  // The stray entry shifts the XML list by one against Pages. Using the page index as an XML
  // position would now remove the entry before the right one.
  XMLNode stray = list.prepend_child("Page");
  SetAttr(stray, "ID", "99");
  SetAttr(stray, "Name", "stray");
  int index = (*after)->IndexNum();
  vf->RemovePageByIndex(index);
  // An index of -1 or one equal to the page count must change nothing; the name list after the
  // reload would show a lost page.
  vf->RemovePageByIndex(-1);
  vf->RemovePageByIndex(static_cast<int>(vf->Pages.size()));
  EXPECT_TRUE(SelectFirst(list, "Page[@ID='99']")) << "the stray entry stays";
  EXPECT_FALSE(SelectFirst(list, "Page[@Name='Page-1-1']"));
  vf->RemovePageByName("Before");
  auto reread = Reopen(*vf);
  ASSERT_TRUE(reread);
  // Before the removals the order was Page-2-1, Before, Page-1, Page-1-1, Page-2. Without the two
  // copies three names remain, and the stray entry is not loaded as a page.
  EXPECT_EQ(reread->GetPageNames(), (std::vector<std::string>{"Page-2-1", "Page-1", "Page-2"}));
  EXPECT_FALSE(reread->ZipFileContents.contains("visio/pages/page4.xml"));
}

// Pages numbered with a gap: a new page never takes a part another page holds.
TEST(VsdxPages, NewPartsAreFree) {
  auto vf = Open("blue-box.vsdx");
  ASSERT_TRUE(vf);
  auto p = vf->AddPage("x");
  ASSERT_TRUE(p.has_value());
  Page* second = *p;
  vf->RemovePageByIndex(0);  // page1.xml goes; page2.xml stays
  // One page is left here, so a part number made from the page count would be 2, which is the part
  // page "x" still holds.
  auto q = vf->AddPage("y");
  ASSERT_TRUE(q.has_value());
  EXPECT_NE((*q)->filename, second->filename);
  // Text put into "x" after "y" was added proves, once reloaded, that the two pages do not share
  // or overwrite a part.
  second->AddShape()->SetText("kept");
  auto reread = Reopen(*vf);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->GetPageByName("x")->FindShapeByText("kept")->Text(), "kept");
}

// The copied tree is numbered in document order above the page's highest ID: 10, 11, 12 and 13
// become before+1 to before+4. References inside the copy must follow the new numbers.
TEST(VsdxPages, CopyShapeRenumbers) {
  auto vf = Open("blue-box.vsdx");
  Page* page = vf->GetPage(0);
  auto doc = ParseXML(
      "<Shape ID='10' Type='Group'><Shapes><Shape ID='11'><Cell N='PinX' F='Sheet.12!Width'/></Shape>"
      "<Shape ID='12' Type='Group'><Shapes><Shape ID='13'><Cell N='PinY' F='Sheet.11!PinY+Sheet.12!X'/></Shape>"
      "</Shapes></Shape></Shapes></Shape>");
  // Taken before the copy, since the copy itself raises the highest ID.
  int before = page->SetMaxIDs();
  XMLNode copy = vf->CopyShape(RootElement(**doc), page);
  ASSERT_TRUE(copy);
  auto id = [&](int k) { return std::to_string(before + k); };
  EXPECT_EQ(Attr(copy, "ID"), id(1));
  std::vector<XMLNode> all = SelectAll(copy, ".//Shape");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(Attr(all[0], "ID"), id(2));
  EXPECT_EQ(Attr(all[1], "ID"), id(3));
  EXPECT_EQ(Attr(all[2], "ID"), id(4));
  // Shape 11 refers to shape 12, which comes later in the tree, so the right number depends on an
  // ID given out after its own.
  EXPECT_EQ(Attr(FirstChild(all[0], "Cell"), "F"), "Sheet." + id(3) + "!Width");
  EXPECT_EQ(Attr(FirstChild(all[2], "Cell"), "F"), "Sheet." + id(2) + "!PinY+Sheet.12!X") << "only the leading reference";
  // The copy is attached straight under the page's Shapes element, not returned loose.
  EXPECT_EQ(copy.parent(), FirstChild(RootElement(*page->xml), "Shapes"));
}

TEST(VsdxMasters, CreateDuplicateDelete) {
  // testfile1 holds master IDs 2, 4, 5, 6 in master1..4.xml.
  auto vf = Open("testfile1.vsdx");
  ASSERT_TRUE(vf);
  vf->ZipFileContents["visio/masters/master7.xml"] = "<MasterContents/>";  // a part nobody lists
  auto m = vf->CreateMaster("Router");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // The ID follows the highest master ID, 6, while the part number has to step over the unlisted
  // master7.xml. ID and part number therefore differ: 7 and 8.
  EXPECT_EQ((*m)->pageID, "7");
  EXPECT_EQ((*m)->filename, "visio/masters/master8.xml") << "a taken part is never written over";
  EXPECT_EQ((*m)->relID, "rId8");
  // The pattern is a version 4 UUID in braces and upper case: the third group starts with 4, the
  // fourth with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match((*m)->MasterUniqueID,
                               std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
      << (*m)->MasterUniqueID;
  EXPECT_EQ(Overrides(*vf, "/visio/masters/master8.xml"), 1);
  EXPECT_EQ(vf->GetMasterPage("Router"), *m);
  auto dup = vf->DuplicateMaster("Router", "Switch");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ((*dup)->pageID, "8");
  EXPECT_FALSE(vf->DuplicateMaster("Nope", "x").has_value());
  EXPECT_EQ(vf->DuplicateMaster("Nope", "x").error().message(), "master \"Nope\" not found");
  // Deleting the connector master (ID 6, part master4.xml) removes its own part,
  // relationship and content type, and no other master's.
  std::string connector_part = vf->GetMasterPage("Dynamic connector")->filename;
  // ID 6 lives in part number 4, so a deletion that built the part name from the ID would miss it.
  // The check stops the test if the sample no longer has this mismatch.
  ASSERT_EQ(connector_part, "visio/masters/master4.xml");
  ASSERT_TRUE(vf->DeleteMaster("Dynamic connector").has_value());
  EXPECT_FALSE(vf->ZipFileContents.contains(connector_part));
  EXPECT_EQ(Overrides(*vf, "/" + connector_part), 0);
  EXPECT_EQ(vf->ZipFileContents.at("visio/masters/_rels/masters.xml.rels").find("master4.xml"), std::string::npos);
  EXPECT_EQ(vf->GetMasterPage("Dynamic connector"), nullptr);
  EXPECT_EQ(vf->DeleteMaster("Dynamic connector").error().message(), "master \"Dynamic connector\" not found");
  auto reread = Reopen(*vf);
  ASSERT_TRUE(reread);
  std::vector<std::string> names;
  for (const auto& p : reread->MasterPages) names.push_back(p->name);
  // Four masters in the sample, plus Router and Switch, less the deleted connector, make five. The
  // unlisted master7.xml does not count as a master.
  EXPECT_EQ(names.size(), 5u);
  EXPECT_NE(reread->GetMasterPage("Switch"), nullptr);
}

// With no masters yet, creating one must also set up the master list, its relationships and the
// link from the document; the reload finds the master through them.
TEST(VsdxMasters, FirstMasterOfAPackageWithout) {
  auto vf = Open("tab-short-prefix.vsdx");
  ASSERT_TRUE(vf);
  ASSERT_TRUE(vf->MasterPages.empty());
  auto m = vf->CreateMaster("Box");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->pageID, "1");
  EXPECT_EQ((*m)->filename, "visio/masters/master1.xml");
  EXPECT_TRUE(vf->ZipFileContents.contains("visio/masters/_rels/masters.xml.rels"));
  EXPECT_NE(serializePart(*vf->documentXMLRels).find("masters/masters.xml"), std::string::npos);
  auto reread = Reopen(*vf);
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->MasterPages.size(), 1u);
  EXPECT_EQ(reread->MasterPages[0]->name, "Box");
}

// Code that clones from the template relies on fixed shape IDs, texts and part names, so this test
// pins them down.
TEST(VsdxConnectors, TemplateOpensAndMeetsItsContract) {
  auto tpl = VisioFile::OpenBytes(ConnectorTemplateBytes());
  ASSERT_TRUE(tpl.has_value()) << tpl.error().message();
  Media media;
  media.vis = std::move(*tpl);
  ASSERT_TRUE(media.StraightConnector());
  EXPECT_EQ(media.StraightConnector()->ID, "3");
  EXPECT_EQ(media.CurvedConnector()->ID, "5");
  EXPECT_EQ(media.Rectangle()->ID, "1");
  EXPECT_EQ(media.Circle()->ID, "7");
  EXPECT_EQ(media.Line()->ID, "8");
  // The trigger formula names Sheet.1, the template's rectangle. Connecting real shapes has to put
  // their IDs there, which the next test checks.
  EXPECT_EQ(media.StraightConnector()->CellFormula("BegTrigger"), "_XFTRIGGER(Sheet.1!EventXFMod)");
  EXPECT_EQ(media.StraightConnector()->UniversalName(), "Dynamic connector");
  EXPECT_EQ(media.vis->GetMasterPage("Dynamic connector")->filename, "visio/masters/master1.xml");
  ASSERT_TRUE(media.RelsXML().has_value());
  EXPECT_NE(media.RelsXML()->find("../masters/master1.xml"), std::string::npos);
  LANTIX_REQUIRE_TOOL("vsd2raw");
  // The process ID in the name keeps test processes that run at the same time from sharing a file.
  fs::path p = fs::temp_directory_path() / ("vsdx-tpl-" + std::to_string(getpid()) + ".vsdx");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the reader opens the file.
  std::ofstream(p, std::ios::binary) << ConnectorTemplateBytes();
  std::string raw = testutil::CommandOutput("vsd2raw '" + p.string() + "' 2>&1");
  fs::remove(p);
  for (const char* t : {"RECTANGLE", "CONNECTED_SHAPE", "STRAIGHT_CONNECTOR", "CURVED_CONNECTOR", "CIRCLE", "LINE"}) {
    EXPECT_NE(raw.find(std::string("insertText (") + t + ")"), std::string::npos) << t;
  }
}

// A connector drawn in a package without masters brings the master in once; a second
// one adds nothing more; the other reader draws it from centre to centre.
TEST(VsdxConnectors, GlueMastersAndPlacement) {
  auto vf = Open("blue-box.vsdx");
  ASSERT_TRUE(vf);
  // Take the package's own masters out, so the template's come in.
  for (auto it = vf->ZipFileContents.begin(); it != vf->ZipFileContents.end();) {
    // erase returns the next iterator, so the loop never steps from an erased entry.
    it = it->first.starts_with("visio/masters/") ? vf->ZipFileContents.erase(it) : std::next(it);
  }
  // The loaded master state has to go together with the parts and overrides; whatever stayed
  // behind could make the package look as if it still had masters.
  vf->MasterPages.clear();
  vf->masterIndex.clear();
  vf->mastersXML = XMLNode();
  vf->mastersDoc.reset();
  for (XMLNode o : ChildElements(RootElement(*vf->contentTypesXML), "Override")) {
    if (std::string_view(Attr(o, "PartName")).starts_with("/visio/masters/")) RootElement(*vf->contentTypesXML).remove_child(o);
  }
  Page* page = vf->GetPage(0);
  XMLNode root = RootElement(*page->xml);
  while (XMLNode c = FirstChild(root, "Connects")) root.remove_child(c);
  // The local pin is half of the 1 by 0.5 size, so x and y are the centre of the box. The drawn
  // end points below depend on this.
  auto box = [&](double x, double y) {
    ShapePtr s = page->AddShape();
    s->SetX(x), s->SetY(y), s->SetWidth(1), s->SetHeight(0.5), s->SetLocX(0.5), s->SetLocY(0.25);
    return s;
  };
  ShapePtr a = box(2, 6), b = box(6, 3);
  // Style names are matched with their case, so "Straight" is refused, while the empty style in
  // the next call is accepted.
  EXPECT_EQ(vf->ConnectShapesWithStyle(page, a, b, "Straight").error().message(),
            "unknown connector style \"Straight\" (want \"straight\" or \"curved\")");
  auto c1 = vf->ConnectShapesWithStyle(page, a, b, "");
  ASSERT_TRUE(c1.has_value()) << c1.error().message();
  // Drawn from b back to a, so the direction can be told apart in the reader's output.
  auto c2 = vf->ConnectShapes(page, b, a);
  ASSERT_TRUE(c2.has_value());
  EXPECT_NE((*c1)->ID, (*c2)->ID);
  EXPECT_EQ((*c1)->Text(), "");
  EXPECT_EQ((*c1)->CellFormula("BegTrigger"), "_XFTRIGGER(Sheet." + a->ID + "!EventXFMod)");
  EXPECT_EQ((*c1)->CellFormula("EndTrigger"), "_XFTRIGGER(Sheet." + b->ID + "!EventXFMod)");
  EXPECT_EQ((*c1)->MasterPageID, vf->GetMasterPage("Dynamic connector")->pageID);
  // Two connectors have been drawn by now, so a count of 1 shows that the second reused the master
  // the first brought in.
  EXPECT_EQ(Overrides(*vf, "/visio/masters/masters.xml"), 1);
  EXPECT_EQ(Overrides(*vf, "/visio/masters/master1.xml"), 1);
  int master_rels = 0;
  for (XMLNode r : ChildElements(RootElement(*page->RelsXML), "Relationship")) {
    master_rels += Attr(r, "Type") == kMasterRelType && Attr(r, "Target") == "../masters/master1.xml";
  }
  EXPECT_EQ(master_rels, 1);
  auto connects = page->Connects();
  // Two rows for each of the two connectors, one per glued end.
  ASSERT_EQ(connects.size(), 4u);
  EXPECT_EQ(connects[0].FromRel, "EndX") << "end row before begin row";
  EXPECT_EQ(connects[0].ToID, b->ID);
  EXPECT_EQ(connects[1].FromRel, "BeginX");
  EXPECT_EQ(connects[0].String(),
            "Connect: from=" + (*c1)->ID + " to=" + b->ID + " connector_id=" + (*c1)->ID + " shape_id=" + b->ID);
  auto between = page->GetConnectorsBetween(a->ID, "", b->ID, "");
  ASSERT_TRUE(between.has_value());
  // The second connector runs from b to a and still counts, so the search ignores direction.
  EXPECT_EQ(between->size(), 2u);
  EXPECT_TRUE(page->GetConnectorsBetween("", "no such text", "", "x").error().Is(ErrShapeNotFound));
  EXPECT_EQ((*c1)->BeginX(), 2);
  EXPECT_EQ((*c1)->EndY(), 3);
  auto titles = Titles(*vf);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Dynamic connector"), 1);
  Connect extra = connects[3];
  // The second call works on a row already gone and must do nothing: the count falls from 4 to 3,
  // not to 2.
  extra.Remove();
  extra.Remove();
  EXPECT_EQ(page->Connects().size(), 3u);
  LANTIX_REQUIRE_TOOL("vsd2raw");
  fs::path out = fs::temp_directory_path() / ("vsdx-conn-" + std::to_string(getpid()) + ".vsdx");
  ASSERT_TRUE(vf->SaveVsdx(out.string()).has_value());
  std::string raw = testutil::CommandOutput("vsd2raw '" + out.string() + "' 2>&1");
  fs::remove(out);
  // From the centre of a (2, 6) to the centre of b (6, 3): the other reader draws the
  // connector's path from centre to centre (page coordinates from the top), placed by
  // the pin values the formula evaluator computed from the connector's formulas
  // (GUARD((BeginX+EndX)/2), Width*0.5 inherited through "Inh").
  double h = page->Height();
  // Captures the start and end point of a path made of one move and one line, so a connector with
  // bends would not match.
  std::regex path(R"(drawPath \(draw:id: [^,]+, svg:d: \(\(librevenge:path-action: M, svg:x: ([-0-9.]+)in, svg:y: ([-0-9.]+)in\), \(librevenge:path-action: L, svg:x: ([-0-9.]+)in, svg:y: ([-0-9.]+)in\)\)\))");
  std::vector<std::array<double, 4>> lines;
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), path); it != std::sregex_iterator(); ++it) {
    lines.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  }
  // Stops here unless both lines were found, since the checks below index them. The Connect row
  // removed above does not take its connector off the drawing.
  ASSERT_EQ(lines.size(), 2u) << raw;
  EXPECT_NEAR(lines[0][0], 2, 1e-4) << raw;
  EXPECT_NEAR(lines[0][2], 6, 1e-4);
  // Cells measure y upwards from the bottom of the page and the reader downwards from the top, so
  // y = 6 becomes h - 6.
  EXPECT_NEAR(lines[0][1], h - 6, 1e-4);
  EXPECT_NEAR(lines[0][3], h - 3, 1e-4);
  EXPECT_NEAR(lines[1][0], 6, 1e-4) << "the second runs back";
  EXPECT_NEAR(lines[1][2], 2, 1e-4);
  EXPECT_NEAR(lines[1][1], h - 3, 1e-4);
  EXPECT_NEAR(lines[1][3], h - 6, 1e-4);
}

// In a package with a "Dynamic connector" of its own, the connector uses it and the page
// relates that master's own part, not the template's name for it.
TEST(VsdxConnectors, UsesThePackagesOwnConnectorMaster) {
  auto vf = Open("testfile1.vsdx");
  ASSERT_TRUE(vf);
  Page* page = vf->GetPage(0);
  std::size_t masters = vf->MasterPages.size();
  ShapePtr a = page->AddShape(), b = page->AddShape();
  auto c = vf->ConnectShapes(page, a, b);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  Page* own = vf->GetMasterPage("Dynamic connector");
  EXPECT_EQ((*c)->MasterPageID, own->pageID);
  EXPECT_EQ(vf->MasterPages.size(), masters) << "no template master copied in";
  // A set, because the sample page may relate the same master more than once already.
  std::set<std::string> targets;
  for (XMLNode r : ChildElements(RootElement(*page->RelsXML), "Relationship")) {
    if (Attr(r, "Type") == kMasterRelType) targets.insert(std::string(Attr(r, "Target")));
  }
  EXPECT_TRUE(targets.contains("../masters/master4.xml"));
  // The sample has a master1.xml of its own, the same name the template uses, so copying the
  // template's master in could register that name twice.
  EXPECT_EQ(Overrides(*vf, "/visio/masters/master1.xml"), 1) << "registered once";
  ASSERT_TRUE(Reopen(*vf));
}

// Runs on a loose shape without page or parent, so these accessors must work from the shape's XML
// alone.
TEST(VsdxTags, TagsConnectionPointsAndEffects) {
  auto doc = ParseXML(
      "<Shape ID='1'><Section N='SmartTag'><Row N='t'><Cell N='Disabled' V='true'/><Cell N='X' V='1.5'/></Row>"
      "</Section><Section N='Connection'><Row IX='0'/><Row IX='3'/><Row/></Section>"
      "<Section N='ConnectionABCD'><Row IX='7' T='ConnectionABCD'><Cell N='A' V='2'/><Cell N='C' V='x'/></Row>"
      "</Section><Cell N='BevelTopType' V='2.9'/></Shape>");
  ShapePtr s = newShape(RootElement(**doc), nullptr, nullptr);
  auto tags = s->SmartTags();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_FALSE(tags[0].Disabled) << "only \"1\" is true";
  EXPECT_EQ(tags[0].X, 1.5);
  // The new row number is the highest IX plus one, 3 + 1 = 4. The row without IX does not count,
  // and a number made from the three rows would collide with IX 3.
  EXPECT_EQ(s->AddConnectionABCD(1, 2, 3, 4, 5), 4) << "written into the Connection section";
  auto abcd = s->ConnectionsABCD();
  ASSERT_EQ(abcd.size(), 1u) << "read from the ConnectionABCD section";
  // Row is the IX value, not the position in the list, which would be 0.
  EXPECT_EQ(abcd[0].Row, 7);
  EXPECT_EQ(abcd[0].A, 2);
  // A cell value that is not a number, here "x", reads as 0.
  EXPECT_EQ(abcd[0].C, 0);
  // The fraction is cut off, not rounded: 2.9 gives 2.
  EXPECT_EQ(s->GetBevelEffect().TopType, 2);
  std::string before = serializePart(s->xml);
  Shape::Rotation3DEffect zero;
  s->SetRotation3DEffect(&zero);
  s->SetBevelEffect(nullptr);
  EXPECT_EQ(serializePart(s->xml), before) << "zero fields write nothing";
  Shape::SketchEffect sketch;
  s->SetSketchEffect(&sketch);
  // Unlike the effects above, a sketch effect writes its zero fields, so the cells hold "0" and
  // not empty text.
  EXPECT_EQ(s->CellValue("SketchEnabled"), "0");
  EXPECT_EQ(s->CellValue("SketchFillChange"), "0");
  Shape::GlowEffect glow{"", 0.5, 2};
  s->SetGlowEffect(&glow);
  EXPECT_EQ(s->CellValue("GlowColor"), "");
  EXPECT_EQ(s->GetGlowEffect().Size, 2);
  s->AddSmartTag("n", "d", 1, 2);
  s->AddActionTag("a", "tag", "d", 0, 0);
  EXPECT_EQ(s->ActionTags().at(0).TagName, "tag");
  // The sample's tag plus the one added make two; the action tag is kept apart and does not count.
  EXPECT_EQ(s->SmartTags().size(), 2u);
}

}  // namespace
}  // namespace lantix::vsdx
