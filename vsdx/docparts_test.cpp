// Document properties, comments and record sets: what this library writes is read back
// by itself after a save and by the strict packaging reader.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "vsdx/docparts.h"
#include "vsdx/test_support.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

namespace fs = std::filesystem;

// Builds the class path from the jars that exist, each followed by a colon. A missing jar is left
// out without a word, except that a path without poi-ooxml comes back empty, which REQUIRE_POI
// takes as the library being absent.
std::string PoiClassPath() {
  std::string cp;
  for (const char* jar : {"poi", "poi-ooxml", "commons-collections4", "commons-compress", "xmlbeans", "commons-codec",
                          "commons-math3"}) {
    fs::path p = fs::path("/usr/share/java") / (std::string(jar) + ".jar");
    if (fs::exists(p)) cp += p.string() + ":";
  }
  return cp.find("poi-ooxml") == std::string::npos ? std::string() : cp;
}

// Declares a variable with the given name in the calling test, so it expands to several
// statements: use it at the top level of a test body, not as the single statement of an `if`.
#define REQUIRE_POI(cp)                                                                   \
  LANTIX_REQUIRE_TOOL("java");                                                              \
  std::string cp = PoiClassPath();                                                        \
  if (cp.empty()) {                                                                       \
    LANTIX_MISSING_PEER() << "libapache-poi-java is not installed (scripts/deps)";        \
  }

// Runs one of the Java source files in testdata/vsdx-tools directly through the launcher. The
// error stream is merged into the result, so an exception in the tool shows up in the text that
// the assertion compares.
std::string RunJava(const std::string& cp, const char* tool, const fs::path& file) {
  fs::path src = fs::path(testutil::SourceDir()) / "testdata" / "vsdx-tools" / tool;
  return testutil::CommandOutput("java -cp '" + cp + "' '" + src.string() + "' '" + file.string() + "' 2>&1");
}

// Saves to memory and parses those bytes anew, so what a test checks afterwards comes from the
// written package and not from trees the first object still holds. A failed open gives null, which
// the caller asserts on.
std::unique_ptr<VisioFile> Reopen(VisioFile& vf) {
  auto bytes = vf.SaveVsdxBytes();
  EXPECT_TRUE(bytes.has_value());
  auto again = VisioFile::OpenBytes(*bytes);
  EXPECT_TRUE(again.has_value());
  return again ? std::move(*again) : nullptr;
}

// A sample without its core and custom property parts, their overrides and relationships.
std::unique_ptr<VisioFile> WithoutDocProps() {
  auto vf = testing::OpenSample("testfile1.vsdx");
  for (const char* part : {"docProps/core.xml", "docProps/custom.xml"}) {
    vf->ZipFileContents.erase(part);
    XMLNode types = RootElement(*vf->contentTypesXML);
    for (XMLNode o : ChildElements(types, "Override")) {
      if (Attr(o, "PartName") == "/" + std::string(part)) types.remove_child(o);
    }
    XMLNode rels = RootElement(*vf->rootRelsXML);
    for (XMLNode r : ChildElements(rels, "Relationship")) {
      // A relationship target may be written relative or from the package root, so both spellings
      // are removed. Override part names above always start with the slash.
      if (Attr(r, "Target") == part || Attr(r, "Target") == "/" + std::string(part)) rels.remove_child(r);
    }
  }
  // The parsed trees go as well, so the object holds neither the bytes nor a tree of the two
  // parts.
  vf->coreXML.reset();
  vf->customXML.reset();
  return vf;
}

// Parts made here are registered: the strict reader finds the core properties through
// the package relationship (unregistered, it refuses the package: a part without a
// content type), and the custom part through its relationship.
TEST(VsdxDocProps, CorePropertiesSetHereAreReadByThePackagingReader) {
  REQUIRE_POI(cp);
  testing::TempDir dir;
  struct Case {
    const char* name;
    // True starts without the property parts, so setting a property has to create and register
    // them; false changes the parts that came with the sample.
    bool strip;
  } cases[] = {{"made", true}, {"existing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vf = c.strip ? WithoutDocProps() : testing::OpenSample("testfile1.vsdx");
    EXPECT_EQ(vf->CoreProperties().Title, c.strip ? "" : vf->CoreProperties().Title);
    CoreProperties p = vf->CoreProperties();
    // The ampersand and angle brackets must be escaped in the part and come back unescaped from
    // both readers.
    p.Title = "Core & <title>";
    p.Creator = "Jan de Vries";
    p.Keywords = "net;map";
    p.Created = "2026-01-02T03:04:05Z";
    vf->SetCoreProperties(p);
    vf->SetCustomProperty("Site", "Zürich");
    fs::path out = dir.path / (std::string(c.name) + ".vsdx");
    ASSERT_TRUE(vf->SaveVsdx(out.string()).has_value());
    EXPECT_EQ(RunJava(cp, "CoreCheck.java", out), "title=Core & <title> creator=Jan de Vries keywords=net;map custom=1\n");
    std::string opc = RunJava(cp, "OpcCheck.java", out);
    EXPECT_TRUE(opc.starts_with("ok ")) << opc;
    auto back = VisioFile::OpenBytes(testing::ReadFile(out));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)->CoreProperties().Created, "2026-01-02T03:04:05Z");
    // The second member tells a found property from a missing one, so an empty value stays
    // distinguishable from none.
    EXPECT_EQ((*back)->GetCustomProperty("Site"), (std::pair<std::string, bool>{"Zürich", true}));
    int core_rels = 0;
    for (const RootRelationship& r : (*back)->RootRelationships()) core_rels += r.Target == "docProps/core.xml";
    EXPECT_EQ(core_rels, 1) << "registered once, also when the part came with the package";
  }
}

TEST(VsdxDocProps, RulesOfTheCoreAndCustomParts) {
  auto vf = WithoutDocProps();
  EXPECT_TRUE(vf->CustomProperties().empty());
  EXPECT_FALSE(vf->GetCustomProperty("x").second);
  CoreProperties only_title;
  only_title.Title = "T";
  vf->SetCoreProperties(only_title);
  std::string core = serializePart(*vf->coreXML);
  // The title stands directly between the root's start and end tags: fields that were never set
  // write no element.
  EXPECT_NE(core.find("><dc:title>T</dc:title></cp:coreProperties>"), std::string::npos) << core;
  CoreProperties p = vf->CoreProperties();
  p.Subject = "S";
  vf->SetCoreProperties(p);
  // Subject has an element by now. Emptying it must clear that element, not skip it as an unset
  // field is skipped, or the old text would survive.
  p.Subject = "";
  p.Created = "";
  vf->SetCoreProperties(p);
  core = serializePart(*vf->coreXML);
  EXPECT_NE(core.find("<dc:subject/>"), std::string::npos) << "an emptied element stays: " << core;
  vf->SetCustomProperty("A", "1");
  vf->SetCustomProperty("B", "2");
  std::string custom = serializePart(*vf->customXML);
  // Property IDs count up from 2, since the format reserves 0 and 1.
  EXPECT_NE(custom.find("pid='2' name='A'"), std::string::npos) << custom;
  EXPECT_NE(custom.find("pid='3' name='B'"), std::string::npos) << custom;
  // An existing boolean property becomes text.
  auto doc = ParseXML("<Properties xmlns:vt='v'><property pid='6' name='Flag'><vt:bool>true</vt:bool></property></Properties>");
  // Swaps in a hand-made tree whose one property has pid 6, so that the property added below has
  // to take 7 and not start again from 2.
  vf->customXML = std::move(*doc);
  vf->SetCustomProperty("Flag", "no");
  vf->SetCustomProperty("New", "x");
  auto props = vf->CustomProperties();
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].Type, "lpwstr");
  EXPECT_EQ(props[0].Value, "no");
  EXPECT_NE(serializePart(*vf->customXML).find("pid='7' name='New'"), std::string::npos);
}

// --- Comments ----------------------------------------------------------------------------

TEST(VsdxComments, OneTreeForEveryRecordAndSurviveSaving) {
  auto vf = testing::OpenSample("testfile1.vsdx");
  ASSERT_TRUE(vf->Comments().empty());
  // Counted before the first comment: the comments part is registered once, so two comments may
  // add just one relationship.
  std::size_t rels_before = ChildElements(RootElement(*vf->documentXMLRels), "Relationship").size();
  auto first = vf->AddComment(0, "page note", "Jan  de Vries");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ID, 1);
  EXPECT_EQ(first->AuthorID, 0);
  // A comment on the page carries no shape ID in its element, yet it is listed below under shape
  // 0.
  EXPECT_EQ(Attr(first->xml, "ShapeID"), "");
  auto second = vf->AddShapeComment(0, 5, "shape note", "jan de vries");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->AuthorID, 1) << "names are compared with their case";
  auto authors = vf->Authors();
  ASSERT_EQ(authors.size(), 2u);
  // The name holds two spaces in a row. The second space must not become an initial itself, so
  // "Jan  de Vries" gives J, d and V.
  EXPECT_EQ(authors[0].Initials, "JdV");
  EXPECT_EQ(ChildElements(RootElement(*vf->documentXMLRels), "Relationship").size(), rels_before + 1);
  // Records of two listings change different comments; both changes stay.
  std::vector<Comment> a = vf->Comments(), b = vf->Comments();
  a[0].SetText("edited");
  b[1].SetDone(true);
  std::vector<Comment> now = vf->Comments();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].Text, "edited");
  EXPECT_TRUE(now[1].Done);
  // Edit times are stored to the second, so the clock is cut to seconds too, and two seconds of
  // slack cover a tick between the edit and this line.
  auto edit = std::chrono::time_point_cast<std::chrono::seconds>(Now());
  EXPECT_LE(std::chrono::abs(now[0].EditDate - edit), std::chrono::seconds(2));
  EXPECT_EQ(vf->CommentsForShape(0, 0).size(), 1u);
  EXPECT_EQ(vf->CommentsForShape(0, 5).size(), 1u);
  EXPECT_EQ(now[1].Author()->Name, "jan de vries");
  auto back = Reopen(*vf);
  ASSERT_TRUE(back);
  std::vector<Comment> saved = back->Comments();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].Text, "edited");
  EXPECT_TRUE(saved[1].Done);
  EXPECT_EQ(saved[1].ShapeID, 5);
  saved[0].Delete();
  // A second delete through the same record must do nothing; in particular it must not take the
  // remaining comment with it.
  saved[0].Delete();
  EXPECT_EQ(back->Comments().size(), 1u);
  auto third = back->AddComment(0, "again", "Jan  de Vries");
  ASSERT_TRUE(third.has_value());
  // The comment left after the delete has ID 2, so the next one gets 3. The author is found again
  // by name in the reloaded part and keeps ID 0 instead of being added twice.
  EXPECT_EQ(third->ID, 3);
  EXPECT_EQ(third->AuthorID, 0);
}

TEST(VsdxComments, AnUnreadablePartIsKeptAndAddingFails) {
  auto vf = testing::OpenSample("testfile1.vsdx");
  // Cut off inside an open element, so that it cannot be parsed.
  const std::string broken = "<Comments><CommentList><CommentEntry CommentID='1'>";
  vf->ZipFileContents["visio/comments.xml"] = broken;
  EXPECT_TRUE(vf->Comments().empty());
  // Listing treats the unreadable part as empty, but adding has to fail and name the part: writing
  // a fresh tree would replace content that could not be read.
  auto added = vf->AddComment(0, "x", "y");
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().message().find("visio/comments.xml"), std::string::npos) << added.error().message();
  EXPECT_EQ(vf->ZipFileContents["visio/comments.xml"], broken);
}

// --- Record sets --------------------------------------------------------------------------

TEST(VsdxRecordSets, RowsAreWrittenAndSurviveSaving) {
  REQUIRE_POI(cp);
  auto vf = testing::OpenSample("testfile1.vsdx");
  auto set = vf->CreateDataRecordSet("Devices", {"Name", "Value"});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->ID, 1);
  ASSERT_EQ(set->Columns.size(), 2u);
  DataRecord* r1 = set->AddRecord({{"Name", "r1"}});
  ASSERT_TRUE(r1);
  // The pointer is used before the next AddRecord: rows live in a vector, and its growth may move
  // them.
  EXPECT_EQ(r1->RowID, 1);
  EXPECT_EQ(set->AddRecord({{"Name", "r2"}, {"Value", "7"}})->RowID, 2);
  EXPECT_EQ(set->GetRecord(2)->Values.at("Value"), "7");
  auto other = vf->CreateDataRecordSet("Links", {"A"});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->ID, 2);
  other->AddRecord({{"A", "x"}});
  ShapePtr s = vf->GetPage(0)->AddShape();
  // Links the shape to row 2 of record set 1. Both numbers are read back separately after the
  // save.
  s->LinkToData(1, 2);
  testing::TempDir dir;
  fs::path out = dir.path / "data.vsdx";
  ASSERT_TRUE(vf->SaveVsdx(out.string()).has_value());
  std::string opc = RunJava(cp, "OpcCheck.java", out);
  EXPECT_TRUE(opc.starts_with("ok ")) << opc;
  auto back = VisioFile::OpenBytes(testing::ReadFile(out));
  ASSERT_TRUE(back.has_value());
  std::vector<DataRecordSet> sets = (*back)->DataRecordSets();
  ASSERT_EQ(sets.size(), 2u);
  ASSERT_EQ(sets[0].Records.size(), 2u) << "rows added through the record reach the saved part";
  EXPECT_EQ(sets[0].Records[0].Values.at("Name"), "r1");
  // The first row was given no Value. It still has an entry under that column, with empty text; a
  // missing key would make `at` throw.
  EXPECT_EQ(sets[0].Records[0].Values.at("Value"), "");
  EXPECT_EQ(sets[0].Columns[1].DataType, "0");
  ASSERT_EQ(sets[1].Records.size(), 1u);
  ShapePtr linked = (*back)->GetPage(0)->FindShapeByID(s->ID);
  EXPECT_EQ(linked->LinkedDataRecordSet(), 1);
  EXPECT_EQ(linked->LinkedDataRow(), 2);
  linked->UnlinkData();
  EXPECT_EQ(linked->LinkedDataRow(), 0);
  // Two sets were created in one part, and a package may declare a part name just once.
  int overrides = 0;
  for (XMLNode o : ChildElements(RootElement(*(*back)->contentTypesXML), "Override")) {
    overrides += Attr(o, "PartName") == "/visio/data/recordsets.xml";
  }
  EXPECT_EQ(overrides, 1);
}

TEST(VsdxRecordSets, ReadingConnectionsAndForeignRecordSets) {
  auto vf = testing::OpenSample("testfile1.vsdx");
  vf->ZipFileContents["visio/data/connections.xml"] =
      "<DataConnections><DataConnection ID='4' FileName='f.xlsx' ConnectionString='dsn' AlwaysUseConnectionFile='1' "
      "Timeout='30'/><DataConnection ID='5' AlwaysUseConnectionFile='true'/></DataConnections>";
  // The root has an arbitrary name, which the reader must not depend on.
  vf->ZipFileContents["visio/data/recordsets.xml"] =
      "<R><DataRecordSet ID='3' ConnectionID='4'><DataColumn Name='A'/><DataColumn Name='B'/>"
      "<DataRecords><DataRecord RowID='9'><Cell V='1'/><Cell V='2'/><Cell V='3'/></DataRecord></DataRecords>"
      "</DataRecordSet></R>";
  auto c = vf->GetDataConnection(4);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->AlwaysUseConnectionFile);
  // The record's ConnectionName is filled from the ConnectionString attribute.
  EXPECT_EQ(c->ConnectionName, "dsn");
  // Of the two spellings in the part, "1" reads as set and "true" does not.
  EXPECT_FALSE(vf->GetDataConnection(5)->AlwaysUseConnectionFile);
  auto rs = vf->GetDataRecordSet(3);
  ASSERT_TRUE(rs);
  ASSERT_EQ(rs->Records.size(), 1u);
  // Cells are paired with columns by position: A gets 1, B gets 2, and the third cell has no
  // column and is dropped.
  EXPECT_EQ(rs->Records[0].Values.size(), 2u);
  EXPECT_EQ(rs->Records[0].Values.at("B"), "2");
  // The part was parsed a moment ago. Replacing its bytes must make the next listing parse again
  // rather than answer from the earlier tree.
  vf->ZipFileContents["visio/data/recordsets.xml"] = "<R";
  EXPECT_TRUE(vf->DataRecordSets().empty());
  EXPECT_FALSE(vf->CreateDataRecordSet("x", {"a"}).has_value());
  EXPECT_EQ(vf->ZipFileContents["visio/data/recordsets.xml"], "<R");
}

}  // namespace
}  // namespace lantix::vsdx
