// Importing masters from another package: the independent stencil reader lists them,
// the strict packaging reader opens the result, and no part or relationship of the
// destination is taken twice.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "vsdx/effective_style.h"
#include "vsdx/test_support.h"
#include "vsdx/vsdxfile.h"
#include "vsdx/zip.h"

namespace lantix::vsdx {
namespace {

namespace fs = std::filesystem;

std::string PoiClassPath() {
  std::string cp;
  for (const char* jar : {"poi", "poi-ooxml", "commons-collections4", "commons-compress", "xmlbeans", "commons-codec",
                          "commons-math3"}) {
    fs::path p = fs::path("/usr/share/java") / (std::string(jar) + ".jar");
    if (fs::exists(p)) cp += p.string() + ":";
  }
  return cp.find("poi-ooxml") == std::string::npos ? std::string() : cp;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries Unzip(const std::string& bytes) {
  Entries out;
  auto entries = ReadZip(bytes);
  EXPECT_TRUE(entries.has_value());
  for (auto& e : *entries) {
    if (!e.is_dir) out.emplace_back(e.name, e.data);
  }
  return out;
}

std::string Rezip(const Entries& entries) {
  std::vector<std::pair<std::string_view, std::string_view>> views(entries.begin(), entries.end());
  return WriteZip(views).value_or("");
}

// A stencil of a package: its pages dropped, as a stencil reader expects.
std::string AsStencil(const std::string& bytes) {
  Entries kept;
  for (auto& [name, data] : Unzip(bytes)) {
    if (name.starts_with("visio/pages/")) continue;
    if (name == "visio/_rels/document.xml.rels") {
      data = std::regex_replace(data, std::regex("<Relationship[^>]*pages/pages.xml[^>]*/>"), "");
    }
    kept.emplace_back(name, data);
  }
  return Rezip(kept);
}

void ExpectDistinctPartsAndIDs(const VisioFile& vf) {
  std::set<std::string> parts, rels, ids;
  for (const auto& m : vf.MasterPages) {
    EXPECT_TRUE(parts.insert(m->filename).second) << m->filename;
    EXPECT_TRUE(rels.insert(m->relID).second) << m->relID;
    EXPECT_TRUE(ids.insert(m->pageID).second) << m->pageID;
  }
  auto doc = ParseXML(vf.ZipFileContents.at("visio/masters/_rels/masters.xml.rels"));
  ASSERT_TRUE(doc.has_value());
  std::set<std::string> rel_ids;
  for (XMLNode r : ChildElements(RootElement(**doc), "Relationship")) {
    EXPECT_TRUE(rel_ids.insert(std::string(Attr(r, "Id"))).second) << Attr(r, "Id");
  }
}

TEST(VsdxMasterImport, FourMastersIntoABlankPackage) {
  LANTIX_REQUIRE_TOOL("vss2raw");
  LANTIX_REQUIRE_TOOL("java");
  std::string cp = PoiClassPath();
  if (cp.empty()) {
    LANTIX_MISSING_PEER() << "libapache-poi-java is not installed (scripts/deps)";
  }
  auto source = testing::OpenSample("testfile1.vsdx");
  auto dest = testing::OpenSample("blue-box.vsdx");
  while (!dest->MasterPages.empty()) ASSERT_TRUE(dest->DeleteMaster(dest->MasterPages.front()->name).has_value());
  std::vector<std::string> names, ids;
  for (const auto& m : source->MasterPages) {
    auto id = dest->ImportMaster(m.get());
    ASSERT_TRUE(id.has_value()) << id.error().message();
    names.push_back(m->name);
    ids.push_back(*id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
  ExpectDistinctPartsAndIDs(*dest);
  EXPECT_TRUE(dest->Validate().IsValid());
  auto bytes = dest->SaveVsdxBytes();
  ASSERT_TRUE(bytes.has_value());
  testing::TempDir dir;
  fs::path pkg = dir.path / "imported.vsdx", stencil = dir.path / "imported.vssx";
  std::ofstream(pkg, std::ios::binary) << *bytes;
  std::ofstream(stencil, std::ios::binary) << AsStencil(*bytes);
  std::vector<std::string> theirs;
  std::istringstream raw(testutil::CommandOutput("vss2raw '" + stencil.string() + "' 2>/dev/null"));
  std::regex start(R"(startPage\(draw:name: ([^,]*),)");
  for (std::string line; std::getline(raw, line);) {
    std::smatch m;
    if (std::regex_search(line, m, start)) theirs.push_back(m[1]);
  }
  EXPECT_EQ(theirs, names);
  fs::path checker = fs::path(testutil::SourceDir()) / "testdata" / "vsdx-tools" / "OpcCheck.java";
  std::string opc = testutil::CommandOutput("java -cp '" + cp + "' '" + checker.string() + "' '" + pkg.string() + "' 2>&1");
  EXPECT_TRUE(opc.starts_with("ok ")) << opc;
  // A second import of the same masters reuses them by their unique IDs.
  auto again = dest->ImportMaster(source->MasterPages[1].get());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "2");
  EXPECT_EQ(dest->MasterPages.size(), 4u);
}

// A destination whose master parts are not named after their IDs: the part and the
// relationship ID that the next master number would give are taken, and stay untouched.
TEST(VsdxMasterImport, TakesAFreePartNameAndRelationshipID) {
  Entries entries = Unzip(testing::ReadFile(testing::SampleDir() / "testfile1.vsdx"));
  for (auto& [name, data] : entries) {
    if (name == "visio/masters/master4.xml") name = "visio/masters/master7.xml";
    data = std::regex_replace(data, std::regex("master4\\.xml"), "master7.xml");
    if (name.starts_with("visio/masters/")) data = std::regex_replace(data, std::regex("rId4"), "rId7");
  }
  auto dest = VisioFile::OpenBytes(Rezip(entries));
  ASSERT_TRUE(dest.has_value()) << dest.error().message();
  Page* connector = (*dest)->GetMasterPage("Dynamic connector");
  ASSERT_TRUE(connector);
  ASSERT_EQ(connector->filename, "visio/masters/master7.xml");
  std::string connector_bytes = (*dest)->ZipFileContents.at("visio/masters/master7.xml");
  auto source = testing::OpenSample("tdf154379-QuickStyleFillMatrix.vsdx");
  Page* doc = source->GetMasterPageByID("10");
  ASSERT_TRUE(doc);
  auto id = (*dest)->ImportMaster(doc);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "7");
  Page* made = (*dest)->GetMasterPageByID("7");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->filename, "visio/masters/master8.xml");
  EXPECT_EQ(made->relID, "rId8");
  EXPECT_EQ((*dest)->ZipFileContents.at("visio/masters/master7.xml"), connector_bytes);
  ExpectDistinctPartsAndIDs(**dest);
  auto back = VisioFile::OpenBytes(*(*dest)->SaveVsdxBytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->GetMasterPage("Dynamic connector")->filename, "visio/masters/master7.xml");
  EXPECT_EQ((*back)->GetMasterPageByID("7")->name, doc->name);
  EXPECT_TRUE((*back)->Validate().IsValid());
}

TEST(VsdxMasterImport, ReuseCyclesReferencesImagesAndThemedCells) {
  auto source = testing::OpenSample("tdf154379-QuickStyleFillMatrix.vsdx");
  // Reuse: a master into its own package; a dynamic connector under another name.
  Page* first = source->MasterPages.front().get();
  EXPECT_EQ(*source->ImportMaster(first), first->pageID);
  EXPECT_TRUE(isDynamicConnectorName("  Dynamic Connector "));
  EXPECT_TRUE(isDynamicConnectorName("verbinder"));
  EXPECT_FALSE(isDynamicConnectorName("connector"));
  EXPECT_FALSE(source->ImportMaster(nullptr).has_value());
  EXPECT_TRUE(source->ImportMaster(nullptr).error().Is(ErrSourceMasterNil));

  // Shapes naming other masters bring them first; a reference to a missing master is dropped.
  auto dest = testing::OpenSample("testfile1.vsdx");
  Page* m1 = source->GetMasterPageByID("2");
  XMLNode shapes = SelectAll(RootElement(*m1->xml), ".//Shape").front();
  SetAttr(shapes, "Master", "4");
  XMLNode other = SelectAll(RootElement(*m1->xml), ".//Shape").back();
  if (other != shapes) SetAttr(other, "Master", "999");
  // An image of the master, clashing with two images the destination has.
  m1->RelsXML = std::move(*ParseXML("<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
                                    "<Relationship Id='rId1' Type='http://schemas.openxmlformats.org/officeDocument/2006/"
                                    "relationships/image' Target='../media/image1.PNG'/></Relationships>"));
  m1->RelsXMLFile = "visio/masters/_rels/master1.xml.rels";
  source->ZipFileContents["visio/media/image1.PNG"] = "source image";
  dest->ZipFileContents["visio/media/image1.PNG"] = "kept";
  dest->ZipFileContents["visio/media/image3.PNG"] = "kept too";
  auto id = dest->ImportMaster(m1);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  Page* made = dest->GetMasterPageByID(*id);
  Page* base = dest->GetMasterPageByID("7");
  ASSERT_TRUE(made && base);
  EXPECT_EQ(base->name, source->GetMasterPageByID("4")->name) << "the referenced master comes first, with a lower ID";
  EXPECT_EQ(*id, "8");
  std::string copy = serializePart(*made->xml);
  EXPECT_NE(copy.find("Master='7'"), std::string::npos);
  EXPECT_EQ(copy.find("Master='999'"), std::string::npos);
  EXPECT_EQ(dest->ZipFileContents.at("visio/media/image4.PNG"), "source image");
  EXPECT_EQ(dest->ZipFileContents.at("visio/media/image1.PNG"), "kept");
  EXPECT_NE(serializePart(*made->RelsXML).find("../media/image4.PNG"), std::string::npos);
  bool png_default = false;
  for (XMLNode d : ChildElements(RootElement(*dest->contentTypesXML), "Default")) png_default |= Attr(d, "Extension") == "PNG";
  EXPECT_TRUE(png_default);
  // Themed formulas of top-level cells are replaced by the source's colours.
  XMLNode fill = SelectFirst(RootElement(*made->xml), ".//Shape/Cell[@N='FillForegnd']");
  ASSERT_TRUE(fill);
  EXPECT_EQ(Attr(fill, "F"), "") << "themed formula removed";
  EXPECT_EQ(Attr(fill, "V"), source->GetMasterPageByID("2")->AllShapes().front()->ComputeEffectiveStyle().FillForegnd);
  EXPECT_EQ(copy.find("F='THEMEVAL(\"FillColor\""), std::string::npos);
  auto plain = testing::OpenSample("testfile1.vsdx");
  auto kept = plain->ImportMasterWithOptions(source->GetMasterPageByID("5"), ImportOptions{false});
  ASSERT_TRUE(kept.has_value());
  EXPECT_NE(serializePart(*plain->GetMasterPageByID(*kept)->xml).find("THEMEVAL"), std::string::npos)
      << "without inlining every formula stays";

  // A master one of whose shapes names the master itself.
  auto cyclic = testing::OpenSample("tdf154379-QuickStyleFillMatrix.vsdx");
  Page* self = cyclic->GetMasterPageByID("6");
  SetAttr(SelectAll(RootElement(*self->xml), ".//Shape").front(), "Master", "6");
  auto target = testing::OpenSample("testfile1.vsdx");
  auto failed = target->ImportMaster(self);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "recursive import of master 6: cycle in master inheritance chain (master ID 6)");

  // An instance placed on a page.
  auto page_dest = testing::OpenSample("testfile1.vsdx");
  auto placed = page_dest->GetPage(0)->AddShapeFromExternalMaster(source->GetMasterPageByID("10"), 3, 4);
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_EQ((*placed)->MasterPageID, "7");
  EXPECT_DOUBLE_EQ((*placed)->X(), 3);
  EXPECT_DOUBLE_EQ((*placed)->Y(), 4);
}

}  // namespace
}  // namespace lantix::vsdx
