// Package validation: saved packages are clean; packages spoiled until the strict
// packaging reader refuses them get a finding that names the same fault.
#include <filesystem>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "vsdx/test_support.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

namespace fs = std::filesystem;

// Builds a colon-separated Java class path from the jars found under /usr/share/java. A jar that
// does not exist is skipped, but without poi-ooxml the result is an empty string, which the
// callers take as "not installed".
std::string PoiClassPath() {
  std::string cp;
  for (const char* jar : {"poi", "poi-ooxml", "commons-collections4", "commons-compress", "xmlbeans", "commons-codec",
                          "commons-math3"}) {
    fs::path p = fs::path("/usr/share/java") / (std::string(jar) + ".jar");
    if (fs::exists(p)) cp += p.string() + ":";
  }
  return cp.find("poi-ooxml") == std::string::npos ? std::string() : cp;
}

// Runs OpcCheck.java straight from its source file, which the java launcher compiles in memory.
// Error output is merged in, so a refusal's text is part of the result. The tests read the start
// of it: "ok " or "failed ". The file path is quoted because some output names hold spaces.
std::string OpcCheck(const std::string& cp, const fs::path& file) {
  fs::path src = fs::path(testutil::SourceDir()) / "testdata" / "vsdx-tools" / "OpcCheck.java";
  return testutil::CommandOutput("java -cp '" + cp + "' '" + src.string() + "' '" + file.string() + "' 2>&1");
}

// Joins the findings of all three levels, one per line, so a test can search the whole text and
// print it when it fails.
std::string Findings(const ValidationResult& r) {
  std::string out;
  for (const ValidationError& e : r.AllIssues()) out += e.String() + "\n";
  return out;
}

// Every sample, edited with what this library adds (connector, picture, properties,
// comment, record set, style sheet), saved and opened again: no error, and the strict
// reader opens it too.
TEST(VsdxValidate, SavedPackagesHaveNoErrors) {
  LANTIX_REQUIRE_TOOL("java");
  std::string cp = PoiClassPath();
  if (cp.empty()) {
    LANTIX_MISSING_PEER() << "libapache-poi-java is not installed (scripts/deps)";
  }
  testing::TempDir dir;
  int checked = 0;
  for (const auto& e : fs::directory_iterator(testing::SampleDir())) {
    if (e.path().extension() != ".vsdx") continue;
    auto vf = VisioFile::OpenBytes(testing::ReadFile(e.path()));
    ASSERT_TRUE(vf.has_value());
    // Samples without a content types part are left out here, and so are not part of the count
    // checked at the end.
    if (!(*vf)->contentTypesXML) continue;
    // The untouched sample must be valid first, so that an error after the save can be put down to
    // the edits or to the writing.
    ValidationResult before = (*vf)->Validate();
    EXPECT_TRUE(before.IsValid()) << e.path().filename() << "\n" << Findings(before);
    // A sample may load no page; then just the edits that need no page are made.
    if (Page* page = (*vf)->GetPage(0)) {
      ShapePtr a = page->AddShape(), b = page->AddShape();
      ASSERT_TRUE((*vf)->ConnectShapes(page, a, b).has_value());
      // The image data is nothing but the eight-byte PNG signature. What AddImage returns is the
      // relationship that ties shape b to the picture.
      auto rel = (*vf)->AddImage(page, std::string("\x89PNG\r\n\x1a\n", 8));
      ASSERT_TRUE(rel.has_value());
      b->SetForeignData(*rel);
      ASSERT_TRUE((*vf)->AddShapeComment(std::stoll(page->pageID), std::stoll(a->ID), "note", "Ann").has_value());
    }
    CoreProperties p = (*vf)->CoreProperties();
    p.Title = "checked";
    (*vf)->SetCoreProperties(p);
    (*vf)->SetCustomProperty("k", "v");
    auto set = (*vf)->CreateDataRecordSet("rows", {"a"});
    ASSERT_TRUE(set.has_value());
    set->AddRecord({{"a", "1"}});
    (*vf)->CreateStyleSheet("Mine");
    fs::path out = dir.path / e.path().filename();
    ASSERT_TRUE((*vf)->SaveVsdx(out.string()).has_value());
    // Validation runs on the package read back from disk, so it judges what was written and not
    // the objects in memory.
    auto back = VisioFile::OpenBytes(testing::ReadFile(out));
    ASSERT_TRUE(back.has_value());
    ValidationResult r = (*back)->Validate();
    EXPECT_TRUE(r.IsValid()) << e.path().filename() << "\n" << Findings(r);
    std::string opc = OpcCheck(cp, out);
    EXPECT_TRUE(opc.starts_with("ok ")) << opc;
    ++checked;
  }
  // Without this count the loop could pass having checked nothing. Adding or removing a sample
  // that has content types means changing the number.
  EXPECT_EQ(checked, 14);
}

// Each case spoils a sample, saves it, and requires a refusal from the strict reader before
// looking for our finding. A spoiled package that the reader accepts fails the test too.
TEST(VsdxValidate, SpoiledPackagesNameWhatTheStrictReaderRefuses) {
  LANTIX_REQUIRE_TOOL("java");
  std::string cp = PoiClassPath();
  if (cp.empty()) {
    LANTIX_MISSING_PEER() << "libapache-poi-java is not installed (scripts/deps)";
  }
  struct Case {
    const char* name;
    std::function<void(VisioFile&)> spoil;
    const char* level;
    const char* finding;   // part of our finding's text
    const char* theirs;    // part of the strict reader's complaint, or empty
  } cases[] = {
      {"missing content type",
       [](VisioFile& vf) {
         XMLNode root = RootElement(*vf.contentTypesXML);
         // With the Default for "emf" gone, docProps/thumbnail.emf has no type left to fall back
         // on.
         for (XMLNode d : ChildElements(root, "Default")) {
           if (Attr(d, "Extension") == "emf") root.remove_child(d);
         }
       },
       "error", "Part \"docProps/thumbnail.emf\" has no content type", ""},
      {"dangling relationship",
       [](VisioFile& vf) {
         Page* page = vf.GetPage(0);
         // The target is relative to the page's folder: from visio/pages/,
         // "../masters/master99.xml" leads to visio/masters/master99.xml, a part the sample does
         // not hold.
         vf.ensurePageMasterRel(page, "../masters/master99.xml");
       },
       "warning", "Relationship target does not exist: ../masters/master99.xml (resolved: visio/masters/master99.xml)",
       "visio/masters/master99.xml"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vf = testing::OpenSample("testfile1.vsdx");
    c.spoil(*vf);
    fs::path out = dir.path / (std::string(c.name) + ".vsdx");
    ASSERT_TRUE(vf->SaveVsdx(out.string()).has_value());
    std::string opc = OpcCheck(cp, out);
    EXPECT_TRUE(opc.starts_with("failed ")) << opc;
    // An empty string is found at position 0 of any text, so a case that leaves theirs empty asks
    // for a refusal without asking for its wording.
    EXPECT_NE(opc.find(c.theirs), std::string::npos) << opc;
    auto back = VisioFile::OpenBytes(testing::ReadFile(out));
    ASSERT_TRUE(back.has_value());
    ValidationResult r = (*back)->Validate();
    // Any level but "error" is looked up among the warnings, so a case expecting an "info" finding
    // would need a branch of its own.
    const auto& list = std::string_view(c.level) == "error" ? r.Errors : r.Warnings;
    bool named = false;
    for (const ValidationError& e : list) named = named || e.Message.find(c.finding) != std::string::npos;
    EXPECT_TRUE(named) << Findings(r);
  }
}

// Validates the open package in memory, with no save in between, so a save step cannot repair or
// hide what a case changed. Wanted texts must be present; further findings are allowed.
TEST(VsdxValidate, ChecksTable) {
  struct Case {
    const char* name;
    std::function<void(VisioFile&)> change;
    std::vector<std::string> want;  // String() forms that must be present
  };
  std::vector<Case> cases = {
      {"no package relationships",
       [](VisioFile& vf) { vf.ZipFileContents.erase("_rels/.rels"); },
       {"[error] _rels/.rels: Required root relationships file is missing ()",
        "[error] _rels/.rels: Required OPC file is missing ()"}},
      {"stencil", [](VisioFile& vf) { vf.ZipFileContents.erase("visio/pages/pages.xml"); },
       {"[error] visio/pages/pages.xml: Required VSDX file is missing ()"}},
      {"duplicate IDs",
       [](VisioFile& vf) {
         // The ID rId1 is used three times: the first use is accepted and the two repeats give one
         // error each, which is the count of 2 checked below. The middle one has a web address as
         // target.
         vf.ZipFileContents["_rels/.rels"] =
             "<Relationships><Relationship Id='rId1' Target='visio/document.xml'/><Relationship Id='rId1' "
             "Target='http://example.invalid/x'/><Relationship Id='rId1' Target='docProps/app.xml'/></Relationships>";
       },
       {"[error] _rels/.rels: Duplicate relationship ID: rId1 (Relationship[@Id='rId1'])"}},
      {"shape cells, rows, layers, connects",
       [](VisioFile& vf) {
         Page* page = vf.GetPage(0);
         ShapePtr s = page->AddShape();
         // "abc" must be reported, while the reference "Sheet.1!PinY" is no number either and must
         // not be; the check after the loop covers the second half.
         s->SetCellValue("PinX", "abc");
         s->SetCellValue("PinY", "Sheet.1!PinY");
         // The list is cut at semicolons, and "x" must be named as the invalid entry.
         s->SetCellValue("LayerMember", "0; 2;x");
         GeometryPtr g = s->AddGeometry();
         g->AddMoveTo(0, 0)->SetRowType("Wiggle");
         XMLNode root = RootElement(*page->xml);
         XMLNode connects = FirstChild(root, "Connects");
         if (!connects) connects = root.append_child("Connects");
         XMLNode c = connects.append_child("Connect");
         SetAttr(c, "FromSheet", s->ID);
         // FromSheet names the shape just added, so the missing ToSheet is the end at fault.
         SetAttr(c, "ToSheet", "9999");
       },
       {"Cell PinX has non-numeric value: \"abc\"", "Unknown geometry row type: \"Wiggle\"",
        "Invalid layer index \"x\"", "Connect references non-existent shape \"9999\" (Connect[@ToSheet='9999'])"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vf = testing::OpenSample("testfile1.vsdx");
    c.change(*vf);
    std::string all = Findings(vf->Validate());
    for (const std::string& w : c.want) EXPECT_NE(all.find(w), std::string::npos) << w << "\n" << all;
    if (std::string_view(c.name) == "duplicate IDs") {
      std::size_t n = 0;
      // Counts the hits by searching again from one character past the last one.
      for (std::size_t at = all.find("Duplicate relationship ID"); at != std::string::npos;
           at = all.find("Duplicate relationship ID", at + 1)) {
        ++n;
      }
      EXPECT_EQ(n, 2u) << "one error per repeat";
      EXPECT_EQ(all.find("example.invalid"), std::string::npos) << "external targets are never looked up";
    }
    if (std::string_view(c.name).starts_with("shape")) {
      EXPECT_EQ(all.find("PinY has non-numeric"), std::string::npos) << "a reference is no number but is not reported";
    }
  }
  // Step by step: "pages" is taken back by "..", "media" is added, "." is dropped, and "a.png"
  // ends the path.
  EXPECT_EQ(cleanPartPath("visio/pages/../media/./a.png"), "visio/media/a.png");
  // The brackets are printed even when there is no element, which the wanted texts ending in "()"
  // above rely on.
  EXPECT_EQ((ValidationError{"p", "", "m", "info"}).String(), "[info] p: m ()");
}

}  // namespace
}  // namespace lantix::vsdx
