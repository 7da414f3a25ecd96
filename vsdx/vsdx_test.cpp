/*
 * Tests opening and saving Visio packages through VisioFile, together with the ZIP and XML layers
 * beneath it. Small packages are put together as text by Rel, PageElement and PagesPackage, packed
 * by Zip and handed to OpenBytes; damaged or lying archives are written byte by byte with RawZip
 * and ZeroBomb. Real samples are held against what outside programs such as vsd2raw, xmllint and
 * unzip report, so the library is not judged by its own reader alone. The save tests read back
 * what was written and also look at what is left on disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/testutil/testutil.h"
#include "vsdx/stencil_builder.h"
#include "vsdx/test_support.h"
#include "vsdx/vsdxfile.h"
#include "vsdx/xml.h"
#include "vsdx/zip.h"

namespace lantix::vsdx {
namespace {

namespace fs = std::filesystem;

using testing::ReadFile;
using testing::SampleDir;
using testing::TempDir;

// Sorted because a directory iterator gives no fixed order; the tests then visit the samples in
// the same order on each run.
std::vector<fs::path> Samples() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(SampleDir())) {
    if (e.path().extension() == ".vsdx") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// The views point into entries, which must stay alive until WriteZip returns. A failed write marks
// the test as failed and gives an empty string, so the caller carries on with bytes that do not
// open.
std::string Zip(const Entries& entries) {
  std::vector<std::pair<std::string_view, std::string_view>> views(entries.begin(), entries.end());
  auto z = WriteZip(views);
  EXPECT_TRUE(z.has_value());
  return z.value_or("");
}

// Left open on purpose of use: callers append Rel elements, or nothing, and then the closing tag
// themselves.
const char* kRels =
    "<?xml version='1.0' encoding='UTF-8'?><Relationships "
    "xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>";
// Attributes for a root element. The second one binds the prefix r, which the r:id attributes in
// the page and master lists use.
const char* kNs = "xmlns='http://schemas.microsoft.com/office/visio/2012/main' "
                  "xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'";

// The Type is a mere "t". Packages built this way still load their pages and masters, so those are
// found through Id and Target and not through the type.
std::string Rel(const std::string& id, const std::string& target) {
  return "<Relationship Id='" + id + "' Type='t' Target='" + target + "'/>";
}

// A package with the pages given as (Page element, part name, part body); an empty part
// name leaves the part out.
Entries PagesPackage(const std::vector<std::tuple<std::string, std::string, std::string>>& pages) {
  // Relationship numbers follow the position in the list, counting entries without a part too: the
  // third tuple gets rId3 pointing at page3.xml even when no such part is written. The result
  // holds the page parts first, then the relationships, then pages.xml, and
  // RecalcTriggersAndWindowsPart relies on that order when it replaces an entry by index.
  std::string rels = kRels, list = std::string("<Pages ") + kNs + ">";
  Entries e;
  int n = 0;
  for (const auto& [element, part, body] : pages) {
    ++n;
    rels += Rel("rId" + std::to_string(n), "page" + std::to_string(n) + ".xml");
    list += element;
    if (!part.empty()) e.emplace_back("visio/pages/" + part, body);
  }
  e.emplace_back("visio/pages/_rels/pages.xml.rels", rels + "</Relationships>");
  e.emplace_back("visio/pages/pages.xml", list + "</Pages>");
  return e;
}

// The number n must be the 1-based position the element takes in PagesPackage, or its relationship
// will not match. The page ID is one less: PageElement(5, "last") has ID 4 and rId5.
std::string PageElement(int n, const std::string& name) {
  return "<Page ID='" + std::to_string(n - 1) + "' Name='" + name + "'><Rel r:id='rId" + std::to_string(n) +
         "'/></Page>";
}
const char* kPageBody = "<PageContents xmlns='http://schemas.microsoft.com/office/visio/2012/main'/>";

// ---------------------------------------------------------------------------------
// Reading the real packages

// Page names and sizes as libvisio's own reader draws them.
TEST(VsdxSamples, PagesAndSizesEqualTheIndependentReader) {
  LANTIX_REQUIRE_TOOL("vsd2raw");
  // Captures name, height and width in that order. The name group is greedy, so a page name with
  // commas in it is still taken whole.
  std::regex start(R"(startPage\(draw:name: (.*), svg:height: ([0-9.]+)in, svg:width: ([0-9.]+)in\))");
  for (const fs::path& sample : Samples()) {
    SCOPED_TRACE(sample.filename().string());
    auto vf = VisioFile::OpenBytes(ReadFile(sample));
    ASSERT_TRUE(vf.has_value()) << vf.error().message();
    std::vector<std::tuple<std::string, double, double>> theirs;
    std::istringstream raw(testutil::CommandOutput("vsd2raw '" + sample.string() + "' 2>/dev/null"));
    for (std::string line; std::getline(raw, line);) {
      std::smatch m;
      // The groups are swapped here: m[3] is the width and m[2] the height, so each tuple reads
      // name, width, height.
      if (std::regex_search(line, m, start)) theirs.emplace_back(m[1], std::stod(m[3]), std::stod(m[2]));
    }
    if (sample.filename() == "recursion-cycle.vsdx") {
      // Its only page relationship points at the page list itself; that part is never
      // taken for a page (libvisio follows it and draws the list twice).
      EXPECT_TRUE((*vf)->Pages.empty());
      EXPECT_FALSE((*vf)->IsStencil());
      continue;
    }
    // Stops the sample when the counts differ, since the loop below indexes both lists with the
    // same i.
    ASSERT_EQ((*vf)->Pages.size(), theirs.size());
    XMLNode list = RootElement(*(*vf)->PagesXML());
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      const Page* p = (*vf)->GetPage(static_cast<int>(i));
      EXPECT_EQ(p->name, std::get<0>(theirs[i]));
      // The size is read from the page list and not from the page's own part, and the element is
      // found by ID, which also checks that pageID belongs to the page of that name.
      XMLNode element = SelectFirst(list, "Page[@ID='" + p->pageID + "']");
      auto cell = [&](const char* n) {
        std::string v(Attr(SelectFirst(element, std::string("PageSheet/Cell[@N='") + n + "']"), "V"));
        // A cell that is missing or has no value counts as 0, which also keeps std::stod from
        // throwing on empty text.
        return v.empty() ? 0.0 : std::stod(v);
      };
      // The other reader's sizes went through printed text, so they are compared within a
      // tolerance and not for equality.
      EXPECT_NEAR(cell("PageWidth"), std::get<1>(theirs[i]), 5e-5);
      EXPECT_NEAR(cell("PageHeight"), std::get<2>(theirs[i]), 5e-5);
      // A page points back to the VisioFile that owns it; MaxID is still 0 right after opening.
      EXPECT_EQ(p->vis, vf->get());
      EXPECT_EQ(p->MaxID, 0);
    }
    EXPECT_EQ((*vf)->GetPageNames().size(), theirs.size());
  }
}

// A stencil made from a real package by dropping its pages: masters only, named as
// libvisio's stencil reader names them.
TEST(VsdxSamples, StencilHoldsTheMastersTheIndependentReaderLists) {
  LANTIX_REQUIRE_TOOL("vss2raw");
  auto entries = ReadZip(ReadFile(SampleDir() / "testfile1.vsdx"));
  ASSERT_TRUE(entries.has_value());
  Entries kept;
  for (auto& e : *entries) {
    // Directory entries and everything under visio/pages/ are left out. The document's
    // relationship to the page list has to go as well, or the stencil would point at a part it no
    // longer has.
    if (e.is_dir || e.name.starts_with("visio/pages/")) continue;
    if (e.name == "visio/_rels/document.xml.rels") {
      // Drop the document's relationship to the page list.
      e.data = std::regex_replace(e.data, std::regex("<Relationship[^>]*pages/pages.xml[^>]*/>"), "");
    }
    kept.emplace_back(e.name, e.data);
  }
  TempDir dir;
  fs::path stencil = dir.path / "stencil.vssx";
  std::ofstream(stencil, std::ios::binary) << Zip(kept);
  auto vf = VisioFile::OpenBytes(ReadFile(stencil));
  ASSERT_TRUE(vf.has_value()) << vf.error().message();
  EXPECT_TRUE((*vf)->IsStencil());
  EXPECT_EQ((*vf)->PagesXML(), nullptr);
  std::vector<std::string> theirs;
  std::istringstream raw(testutil::CommandOutput("vss2raw '" + stencil.string() + "' 2>/dev/null"));
  // The name ends at the first comma here, unlike in the page pattern above.
  std::regex start(R"(startPage\(draw:name: ([^,]*),)");
  for (std::string line; std::getline(raw, line);) {
    std::smatch m;
    if (std::regex_search(line, m, start)) theirs.push_back(m[1]);
  }
  std::vector<std::string> ours;
  for (const auto& m : (*vf)->MasterPages) ours.push_back(m->name);
  EXPECT_EQ(ours, theirs);
  // The master IDs are not the part numbers (2, 4, 5, 6 in master1..4.xml).
  std::vector<std::string> ids, parts;
  for (const auto& m : (*vf)->MasterPages) ids.push_back(m->pageID), parts.push_back(m->filename);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "4", "5", "6"}));
  EXPECT_EQ(parts.front(), "visio/masters/master1.xml");
  // Lookup goes by the master's ID and not by its place or part number: "4" is the second master,
  // in master2.xml. "1" occurs as a part number but is no master's ID, so it gives null.
  EXPECT_EQ((*vf)->GetMasterPageByID("4")->filename, "visio/masters/master2.xml");
  EXPECT_EQ((*vf)->GetMasterPageByID("1"), nullptr);
  EXPECT_EQ((*vf)->masterIndex.at("Dynamic connector")->filename, "visio/masters/master4.xml");
}

// Saving keeps what it never parsed byte for byte, writes what it parsed in its one form
// (equal under canonical XML apart from the refresh steps), gives parts every XML reader
// takes and an archive other ZIP readers check clean, and saves the same bytes twice.
TEST(VsdxSamples, RoundTripKeepsEveryPart) {
  LANTIX_REQUIRE_TOOL("xmllint");
  LANTIX_REQUIRE_TOOL("unzip");
  TempDir dir;
  for (const fs::path& sample : Samples()) {
    SCOPED_TRACE(sample.filename().string());
    std::string original = ReadFile(sample);
    auto before = ReadZip(original);
    ASSERT_TRUE(before.has_value());
    auto vf = VisioFile::OpenBytes(original);
    ASSERT_TRUE(vf.has_value()) << vf.error().message();
    // Collects the page and master parts and their relationship parts. Together with kCommon
    // below, these are the parts allowed to change in form; the rest must keep their exact bytes.
    std::set<std::string> parsed;
    for (const auto* list : {&(*vf)->Pages, &(*vf)->MasterPages}) {
      for (const auto& p : *list) {
        parsed.insert(p->filename);
        if (!p->RelsXMLFile.empty()) parsed.insert(p->RelsXMLFile);
      }
    }
    auto saved = (*vf)->SaveVsdxBytes();
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    fs::path out = dir.path / sample.filename();
    std::ofstream(out, std::ios::binary) << *saved;
    EXPECT_NE(testutil::CommandOutput("unzip -tq '" + out.string() + "' 2>&1").find("No errors detected"),
              std::string::npos);
    auto after = ReadZip(*saved);
    ASSERT_TRUE(after.has_value());
    std::map<std::string, std::string> saved_parts;
    for (auto& e : *after) saved_parts[e.name] = e.data;
    bool has_types = std::any_of(before->begin(), before->end(), [](const ZipEntry& e) {
      return e.name == "[Content_Types].xml";
    });
    if (has_types) {
      EXPECT_EQ(after->front().name, "[Content_Types].xml") << "content types first";
    }
    // Counts the entries that are not directories. Compared with the number of saved parts at the
    // end, it shows that saving added nothing, as the check inside the loop shows that nothing was
    // dropped.
    std::size_t files = 0;
    for (const ZipEntry& e : *before) {
      if (e.is_dir) continue;
      ++files;
      // This must come before the indexing below: operator[] on a map would insert an empty part
      // under a missing name and spoil the count.
      ASSERT_TRUE(saved_parts.contains(e.name)) << e.name << " was dropped";
      const std::string& now = saved_parts[e.name];
      bool xml_part = e.name.ends_with(".xml") || e.name.ends_with(".rels");
      // Parts with fixed names that may be rewritten. A part listed here is compared as XML, so
      // adding a name loosens the check for it.
      static const std::set<std::string> kCommon = {
          "visio/pages/pages.xml", "visio/pages/_rels/pages.xml.rels", "visio/masters/masters.xml",
          "[Content_Types].xml", "_rels/.rels", "docProps/app.xml", "docProps/core.xml", "docProps/custom.xml",
          "visio/document.xml", "visio/_rels/document.xml.rels", "visio/windows.xml"};
      if (!parsed.contains(e.name) && !kCommon.contains(e.name)) {
        EXPECT_EQ(now, e.data) << e.name << " was never parsed and must come back unchanged";
        continue;
      }
      if (!xml_part) continue;
      fs::path a = dir.path / "a.xml", b = dir.path / "b.xml";
      std::ofstream(a, std::ios::binary) << e.data;
      std::ofstream(b, std::ios::binary) << now;
      // With --noout, xmllint prints nothing but complaints, so empty output means the part is
      // well formed.
      EXPECT_EQ(testutil::CommandOutput("xmllint --noout '" + b.string() + "' 2>&1"), "") << e.name;
      // Refreshed on save: triggers, the emptied windows, face names, hyperlinks.
      if (e.name == "visio/pages/pages.xml" || e.name == "visio/windows.xml" || e.name == "visio/document.xml" ||
          e.name == "docProps/app.xml") {
        // These four have been checked for being well formed and are not compared with their old
        // content.
        continue;
      }
      // Canonical XML evens out quote style, attribute order and the form of empty elements. What
      // still differs is a real change of content.
      EXPECT_EQ(testutil::CommandOutput("xmllint --c14n '" + a.string() + "' 2>&1"),
                testutil::CommandOutput("xmllint --c14n '" + b.string() + "' 2>&1"))
          << e.name;
    }
    EXPECT_EQ(saved_parts.size(), files);
    auto again = VisioFile::OpenBytes(*saved);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // Made from the reopened package and not from the first object, so the saved form must survive
    // a full read and write without change.
    auto second = (*again)->SaveVsdxBytes();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(*second == *saved) << "a second save differs";
    EXPECT_TRUE((*vf)->Close().has_value());
  }
}

// ---------------------------------------------------------------------------------
// Opening: what fails, what is only left out

TEST(VsdxOpen, FailuresAndWhatIsLeftOut) {
  struct Case {
    const char* name;
    Entries entries;
    const char* error;  // prefix of the error text; null: opens
  };
  // Relationships without the page list they belong to. This is the case that must carry
  // ErrInvalidFormat, as the check at the end of the loop states for the whole table.
  Entries no_list = {{"visio/pages/_rels/pages.xml.rels", std::string(kRels) + "</Relationships>"}};
  Entries bad_page = PagesPackage({{PageElement(1, "A"), "page1.xml", "<PageContents><Shapes></PageContents>"}});
  // With no pages given, PagesPackage still writes a valid empty page list, so the part added next
  // is the one thing wrong with the package.
  Entries bad_doc = PagesPackage({});
  bad_doc.emplace_back("visio/document.xml", "<VisioDocument");
  Entries bad_core = PagesPackage({});
  // Broken properties do not stop the package from opening. Both documents are then null, so code
  // that uses coreXML or customXML has to expect that.
  bad_core.emplace_back("docProps/core.xml", "<<");
  bad_core.emplace_back("docProps/custom.xml", "<a>");
  // The 2,000 elements are all closed again, so depth is the one thing wrong. The error names the
  // limit of 1024 levels.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<g>";
  for (int i = 0; i < 2000; ++i) deep += "</g>";
  Entries deep_page = PagesPackage({{PageElement(1, "A"), "page1.xml", deep}});
  Entries dup_attr = PagesPackage({{PageElement(1, "A"), "page1.xml", "<PageContents a='1' a='2'/>"}});
  Entries two_roots = PagesPackage({{PageElement(1, "A"), "page1.xml", "<a/><b/>"}});
  const Case cases[] = {
      {"not a zip", {}, "opening zip from bytes: not a zip archive"},
      {"page list missing", no_list, "loading pages: invalid vsdx format: pages.xml not found"},
      {"page part not well formed", bad_page,
       "loading pages: loading visio/pages/page1.xml: parsing visio/pages/page1.xml: XML syntax error"},
      {"document part not well formed", bad_doc,
       "loading pages: loading document.xml: parsing visio/document.xml: XML syntax error"},
      {"core and custom properties not well formed", bad_core, nullptr},
      {"2,000 levels deep", deep_page,
       "loading pages: loading visio/pages/page1.xml: parsing visio/pages/page1.xml: elements nest deeper "
       "than 1024 levels"},
      {"an attribute twice", dup_attr,
       "loading pages: loading visio/pages/page1.xml: parsing visio/pages/page1.xml: attribute a given twice"},
      {"two root elements", two_roots,
       "loading pages: loading visio/pages/page1.xml: parsing visio/pages/page1.xml: more than one root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text starts with the signature of a ZIP entry, so looking at the first bytes alone would
    // not be enough to refuse it.
    std::string bytes = std::string(c.name) == "not a zip" ? std::string("PK\x03\x04 junk") : Zip(c.entries);
    auto vf = VisioFile::OpenBytes(bytes);
    if (!c.error) {
      ASSERT_TRUE(vf.has_value()) << vf.error().message();
      EXPECT_EQ((*vf)->coreXML, nullptr);
      EXPECT_EQ((*vf)->customXML, nullptr);
      continue;
    }
    ASSERT_FALSE(vf.has_value());
    // Only the start of the message is compared. It shows the chain of steps, outermost first:
    // loading pages, loading the part, parsing it.
    EXPECT_TRUE(vf.error().message().starts_with(c.error)) << vf.error().message();
    EXPECT_EQ(vf.error().Is(ErrInvalidFormat), std::string(c.name) == "page list missing");
  }
}

TEST(VsdxOpen, PagesWithoutPartsAreSkippedInOrder) {
  // Of the five list entries, the first and last load. The others have no Rel, a relationship to a
  // part that is not there, and a relationship ID that does not exist; each is passed over without
  // failing the package.
  Entries e = PagesPackage({
      {PageElement(1, "first"), "page1.xml", kPageBody},
      {"<Page ID='9' Name='no rel'/>", "", ""},
      {PageElement(3, "missing part"), "", ""},
      {"<Page ID='7' Name='unknown rel'><Rel r:id='rId99'/></Page>", "", ""},
      {PageElement(5, "last"), "page5.xml", kPageBody},
  });
  // A page whose relationships do not parse is still loaded. It is treated as having none, so its
  // RelsXMLFile stays empty, while page 1 keeps both the name and the tree.
  e.emplace_back("visio/pages/_rels/page5.xml.rels", "<Relationships");  // does not parse
  e.emplace_back("visio/pages/_rels/page1.xml.rels", std::string(kRels) + "</Relationships>");
  e.emplace_back("visio/media/", "");  // a directory entry
  auto vf = VisioFile::OpenBytes(Zip(e));
  ASSERT_TRUE(vf.has_value()) << vf.error().message();
  EXPECT_EQ((*vf)->GetPageNames(), (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ((*vf)->GetPage(0)->RelsXMLFile, "visio/pages/_rels/page1.xml.rels");
  EXPECT_NE((*vf)->GetPage(0)->RelsXML, nullptr);
  EXPECT_EQ((*vf)->GetPage(1)->RelsXMLFile, "");
  EXPECT_EQ((*vf)->GetPage(1)->relID, "rId5");
  // Indexes outside the list, below as well as above, give null and do not throw.
  EXPECT_EQ((*vf)->GetPage(-1), nullptr);
  EXPECT_EQ((*vf)->GetPage(2), nullptr);
  // Names are matched with their case: "LAST" finds nothing although "last" exists.
  EXPECT_EQ((*vf)->GetPageByName("LAST"), nullptr);
  EXPECT_EQ((*vf)->GetPageByName("last")->pageID, "4");
  EXPECT_EQ((*vf)->GetPageByID("0")->name, "first");
  EXPECT_FALSE((*vf)->ZipFileContents.contains("visio/media/"));
  EXPECT_FALSE((*vf)->IsStencil());
}

TEST(VsdxOpen, MastersThatCannotLoadAreOnlyMissing) {
  // Five masters, of which three load: the fourth has a part that does not parse and the fifth has
  // no Rel. NameU is preferred, so the first is called "Box" and not "x"; the second falls back on
  // its Name, also "Box"; the third has neither and becomes "Unknown".
  std::string list = std::string("<Masters ") + kNs + ">" +
                     "<Master ID='1' NameU='Box' Name='x' UniqueID='{U}' BaseID='{B}'><Rel r:id='rId1'/></Master>"
                     "<Master ID='2' Name='Box'><Rel r:id='rId2'/></Master>"
                     "<Master ID='3'><Rel r:id='rId3'/></Master>"
                     "<Master ID='4' NameU='Broken'><Rel r:id='rId4'/></Master>"
                     "<Master ID='5' NameU='No rel'/></Masters>";
  Entries e = {
      {"visio/masters/_rels/masters.xml.rels", std::string(kRels) + Rel("rId1", "master1.xml") +
                                                   Rel("rId2", "master2.xml") + Rel("rId3", "master3.xml") +
                                                   Rel("rId4", "master4.xml") + "</Relationships>"},
      {"visio/masters/masters.xml", list},
      {"visio/masters/master1.xml", "<MasterContents/>"},
      {"visio/masters/master2.xml", "<MasterContents/>"},
      {"visio/masters/master3.xml", "<MasterContents/>"},
      {"visio/masters/master4.xml", "<MasterContents>"},
  };
  auto vf = VisioFile::OpenBytes(Zip(e));
  ASSERT_TRUE(vf.has_value()) << vf.error().message();
  ASSERT_EQ((*vf)->MasterPages.size(), 3u);
  EXPECT_TRUE((*vf)->IsStencil());
  const Page& first = *(*vf)->MasterPages[0];
  EXPECT_EQ(first.name, "Box");
  EXPECT_EQ(first.MasterUniqueID, "{U}");
  EXPECT_EQ(first.MasterBaseID, "{B}");
  EXPECT_EQ((*vf)->MasterPages[2]->name, "Unknown");
  // Both masters called "Box" stay in MasterPages, but the index keeps one per name. A lookup by
  // name therefore does not reach the first of them.
  EXPECT_EQ((*vf)->masterIndex.at("Box")->pageID, "2") << "the later master of a name is indexed";
  EXPECT_EQ(std::string((*vf)->MastersXML().name()), "Masters");
}

// Masters naming one part share its one tree (and its relationships' tree); under a
// bound the parts read count once each, and a package past it fails to open before
// the part that passes it is parsed.
TEST(VsdxOpen, APartNamedByManyMastersIsParsedOnceAndCountsOnce) {
  const std::string body = testing::MasterContents(testing::FontBoxShape("Arial"));
  std::vector<testing::StencilMaster> many;
  // Forty masters share master1.xml and the last one has a part of its own with the same text.
  // That shows the sharing goes by part name and not by equal content.
  for (int i = 0; i < 40; ++i) many.push_back({"M" + std::to_string(i), "master1.xml"});
  many.push_back({"Other", "master2.xml"});
  const std::string bytes =
      testing::BuildStencil(many, {{"master1.xml", body}, {"master2.xml", body}, {"_rels/master1.xml.rels",
                                                                                  std::string(kRels) + "</Relationships>"}});
  auto vf = VisioFile::OpenBytes(bytes);
  ASSERT_TRUE(vf.has_value()) << vf.error().message();
  const auto& m = (*vf)->MasterPages;
  ASSERT_EQ(m.size(), 41u);
  for (size_t i = 1; i < 40; ++i) {
    // Compares addresses and not content: the masters hold the same tree, so a change made through
    // one of them is seen by the other 39.
    EXPECT_EQ(m[i]->XML(), m[0]->XML()) << i;
    EXPECT_EQ(m[i]->RelsXML, m[0]->RelsXML) << i;
    EXPECT_EQ(m[i]->name, "M" + std::to_string(i));
  }
  // Without this the comparison of RelsXML above could hold because all of them were null.
  ASSERT_NE(m[0]->RelsXML, nullptr);
  EXPECT_NE(m[40]->XML(), m[0]->XML()) << "another part has a tree of its own";
  EXPECT_EQ(m[40]->RelsXML, nullptr);
  // Saving writes the one part as it is.
  auto saved = (*vf)->SaveVsdxBytes();
  ASSERT_TRUE(saved.has_value());
  auto again = VisioFile::OpenBytes(*saved);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->MasterPages.size(), 41u);

  // The bound: every part opening reads, each once.
  std::size_t all = 0;
  // The sum takes each stored part once. Opening with exactly this bound works, so the bound
  // itself is still allowed; if master1.xml counted for each of its 40 masters, the package would
  // not fit.
  for (const auto& [name, part] : (*vf)->ZipFileContents) all += part.size();
  EXPECT_TRUE(VisioFile::OpenBytes(bytes, {}, all).has_value()) << "the parts read, each once, fit";
  // One body less than the sum is too little. The message must give the bound that was passed in,
  // not the size reached.
  auto over = VisioFile::OpenBytes(bytes, {}, all - body.size());
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrPartsTooLarge)) << over.error().message();
  EXPECT_NE(over.error().message().find("more than " + std::to_string(all - body.size()) + " bytes"),
            std::string::npos)
      << over.error().message();
  // Pages count too.
  Entries pages = PagesPackage({{PageElement(1, "A"), "page1.xml", kPageBody}});
  const std::string drawing = Zip(pages);
  auto small = VisioFile::OpenBytes(drawing, {}, 10);
  ASSERT_FALSE(small.has_value());
  EXPECT_TRUE(small.error().Is(ErrPartsTooLarge));
  EXPECT_TRUE(VisioFile::OpenBytes(drawing).has_value());
}

// ---------------------------------------------------------------------------------
// The ZIP container

// A raw Deflate stream of `total` zero bytes built from one independently compressed
// block repeated, so a test can hold a 1 GiB bomb in about a megabyte.
std::string ZeroBomb(std::uint64_t total) {
  // Compresses one MiB of zeros once and repeats the result. The full flush makes this possible:
  // it ends the output on a byte boundary and clears the compressor's memory, so the chunk can be
  // inflated wherever it stands. The total is rounded up to whole MiB; 1 GiB takes 1024 copies.
  std::string block(1 << 20, '\0'), chunk(1 << 16, '\0');
  z_stream zs{};
  // The negative window size asks for raw Deflate without the zlib header and checksum, which is
  // the form a ZIP entry holds.
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(block.data());
  zs.avail_in = block.size();
  zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
  zs.avail_out = chunk.size();
  deflate(&zs, Z_FULL_FLUSH);
  // Whatever deflate left unused is cut off; repeating it would put zero bytes between the blocks.
  chunk.erase(chunk.size() - zs.avail_out);
  deflateEnd(&zs);
  std::string stream;
  for (std::uint64_t done = 0; done < total; done += block.size()) stream += chunk;
  // The flushed chunks are not marked as last, so the stream needs a closing block. The length is
  // given because the second byte is zero and would otherwise end the string.
  stream += std::string("\x03\x00", 2);  // an empty final block
  return stream;
}

// One stored-as-Deflate entry with the given compressed data and declared sizes.
std::string RawZip(const std::string& name, const std::string& data, std::uint32_t usize, std::uint32_t crc) {
  // Writes local header, data, central directory entry and end record for a single entry. The size
  // and checksum are written as given and not worked out, so an archive can lie about its content.
  // ZIP numbers are little-endian, hence the low byte first in put16 and the low half first in
  // put32.
  std::string out;
  auto put16 = [&](std::uint32_t v) { out.push_back(v & 0xff), out.push_back((v >> 8) & 0xff); };
  auto put32 = [&](std::uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
  put32(0x04034b50), put16(20), put16(0), put16(8), put16(0), put16(0);
  put32(crc), put32(data.size()), put32(usize), put16(name.size()), put16(0);
  out += name;
  out += data;
  // The central directory begins right after the data. This offset goes into the end record, and
  // the entry's own offset is 0 because its local header opens the file.
  std::uint32_t cd = out.size();
  // Repeats the sizes and checksum of the local header, so the two agree and a reader sees the
  // same claim whichever it uses.
  put32(0x02014b50), put16(20), put16(20), put16(0), put16(8), put16(0), put16(0);
  put32(crc), put32(data.size()), put32(usize), put16(name.size()), put16(0), put16(0), put16(0), put16(0);
  put32(0), put32(0);
  out += name;
  std::uint32_t cd_size = out.size() - cd;
  put32(0x06054b50), put16(0), put16(0), put16(1), put16(1), put32(cd_size), put32(cd), put16(0);
  return out;
}

TEST(VsdxZip, LimitsAndDamage) {
  std::string bomb = ZeroBomb(1ull << 30);
  std::string small(1000, 'x');
  std::string good = Zip({{"a.xml", small}});
  std::string bad_crc = good;
  // The first "a.xml" stands in the local header, and with no extra field the data follows its
  // five letters directly. One flipped bit spoils the stream or the checksum, so the case below
  // fixes just the start of the message.
  bad_crc[bad_crc.find("a.xml") + 5] ^= 0x01;  // first byte of the compressed data
  Entries many;
  // The parts are empty, so the number of entries is the one limit that can be passed.
  for (int i = 0; i < 5000; ++i) many.emplace_back("p/" + std::to_string(i), "");
  // Five entries of 60 MiB each pass the per-entry cap and together pass the total one.
  std::string zeros60 = ZeroBomb(60ull << 20);
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The first bomb is refused for the size it declares, 0xffffffff - 1 = 4294967294; the value
  // with all bits set is avoided because ZIP uses it to mean that the size is stored elsewhere.
  // The second declares 1000 bytes, so it has to be caught while inflating. Cutting 30 bytes off
  // the end removes the 22-byte end record, hence the truncated case's message.
  std::vector<Case> cases = {
      {"1 GiB bomb declaring its size", RawZip("bomb", bomb, 0xffffffffu - 1, 0),
       "opening bomb: entry declares 4294967294 bytes, more than the limit of 67108864"},
      {"1 GiB bomb declaring a small size", RawZip("bomb", bomb, 1000, 0),
       "opening bomb: entry inflates past the limit of 67108864 bytes"},
      {"5,000 entries", Zip(many), "too many entries: 5000 (at most 4096)"},
      {"changed data", bad_crc, "reading a.xml: "},
      {"truncated", good.substr(0, good.size() - 30), "not a zip archive: no end of central directory"},
      {"empty", "", "not a zip archive: too short"},
  };
  std::string five;
  {
    std::string out;
    // Built by hand so each entry carries the same stream.
    auto put16 = [&](std::string& o, std::uint32_t v) { o.push_back(v & 0xff), o.push_back((v >> 8) & 0xff); };
    auto put32 = [&](std::string& o, std::uint32_t v) { put16(o, v & 0xffff), put16(o, v >> 16); };
    std::string cd;
    std::uint32_t crc = 0;
    {
      std::string z(60u << 20, '\0');
      // The checksum is the true one for 60 MiB of zeros, so each entry is sound by itself and the
      // total is what fails. The inner block frees the large buffer straight after.
      crc = crc32(0, reinterpret_cast<const Bytef*>(z.data()), z.size());
    }
    for (int i = 0; i < 5; ++i) {
      std::string name = "z" + std::to_string(i);
      // Taken before the header is written, since the central directory must point at the start of
      // the local header.
      std::uint32_t off = out.size();
      put32(out, 0x04034b50), put16(out, 20), put16(out, 0), put16(out, 8), put16(out, 0), put16(out, 0);
      put32(out, crc), put32(out, zeros60.size()), put32(out, 60u << 20), put16(out, name.size()), put16(out, 0);
      out += name + zeros60;
      // The central directory grows beside the entries and is appended after the last one; each
      // record carries the offset noted above.
      put32(cd, 0x02014b50), put16(cd, 20), put16(cd, 20), put16(cd, 0), put16(cd, 8), put16(cd, 0), put16(cd, 0);
      put32(cd, crc), put32(cd, zeros60.size()), put32(cd, 60u << 20), put16(cd, name.size()), put16(cd, 0);
      put16(cd, 0), put16(cd, 0), put16(cd, 0), put32(cd, 0), put32(cd, off);
      cd += name;
    }
    std::uint32_t cd_at = out.size();
    out += cd;
    put32(out, 0x06054b50), put16(out, 0), put16(out, 0), put16(out, 5), put16(out, 5);
    put32(out, cd.size()), put32(out, cd_at), put16(out, 0);
    five = out;
  }
  // Four entries make 240 MiB and stay below the limit of 256 MiB (268435456 bytes). The fifth
  // would make 300 MiB, so the error must name z4.
  cases.push_back({"five entries of 60 MiB", five, "opening z4: archive inflates past the limit of 268435456 bytes"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadZip(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    auto vf = VisioFile::OpenBytes(c.bytes);
    ASSERT_FALSE(vf.has_value());
    // OpenBytes passes the reader's refusal on with its own words in front, so the same archives
    // fail at both levels.
    EXPECT_TRUE(vf.error().message().starts_with("opening zip from bytes: ")) << vf.error().message();
  }
  // Within the limits the same forms read back.
  auto ok = ReadZip(good);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->at(0).data, small);
}

// What the writer puts in each header, read back by an independent ZIP reader.
TEST(VsdxZip, WriterFormAsAnotherReaderSeesIt) {
  LANTIX_REQUIRE_TOOL("python3");
  TempDir dir;
  fs::path out = dir.path / "w.zip";
  std::ofstream(out, std::ios::binary) << Zip({{"[Content_Types].xml", "<Types/>"}, {"visio/\xC3\xA9.xml", "<a/>"}});
  std::string report = testutil::CommandOutput(
      "python3 -c \"import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nprint(z.testzip())\n"
      "for i in z.infolist(): print(i.filename, i.compress_type, i.date_time, hex(i.flag_bits), i.extra, "
      "i.comment, i.external_attr)\" '" + out.string() + "'");
  // testzip prints None when all checksums fit. Type 8 is Deflate, and the date is all zeros, so
  // no clock time gets into the bytes. Flag 0x8 says that sizes follow the data; the second entry
  // adds 0x800, which marks its name as UTF-8 because it is not plain ASCII.
  EXPECT_EQ(report,
            "None\n"
            "[Content_Types].xml 8 (1980, 0, 0, 0, 0, 0) 0x8 b'' b'' 0\n"
            "visio/\xC3\xA9.xml 8 (1980, 0, 0, 0, 0, 0) 0x808 b'' b'' 0\n");
}

// An entry given in pieces is the entry of the joined text, byte for byte, wherever
// the cuts fall: at the start, inside one deflate window, across it, empty pieces
// between, one piece per byte.
TEST(VsdxZip, PiecesWriteAsTheirJoinedText) {
  std::string text;
  // A fixed seed and simple wrapping arithmetic give text that varies but is the same on each run,
  // so a failure can be repeated.
  std::uint32_t x = 12345;
  while (text.size() < 300000) {
    x = x * 1103515245 + 12345;
    text += fmt::format("<Cell N='PinX' V='{}'/>", x % 997);
  }
  // Offsets must not go down. Equal ones give empty pieces: {7, 7, 7} makes pieces of 7, 0 and 0
  // bytes and then the rest. {0} puts an empty piece first, {text.size()} puts one last, and the
  // values around 32768 cut at the edge of Deflate's window.
  const std::vector<std::vector<std::size_t>> cuts = {
      {}, {0}, {1}, {text.size()}, {7, 7, 7}, {32767, 32768, 32769}, {100, 65536, 65536, 200000}, {text.size() / 2},
  };
  auto expected = WriteZip({{"a.xml", "<a/>"}, {"visio/pages/page1.xml", text}, {"b.xml", ""}});
  ASSERT_TRUE(expected);
  for (const auto& at : cuts) {
    SCOPED_TRACE(::testing::PrintToString(at));
    std::vector<ZipPiece> pieces;
    std::size_t from = 0;
    for (std::size_t c : at) {
      // Pieces are views into text and copy nothing, so text must outlive them and must not
      // change.
      pieces.push_back(std::string_view(text).substr(from, c - from));
      from = c;
    }
    pieces.push_back(std::string_view(text).substr(from));
    auto got = WriteZipPieces({{"a.xml", {"<a/>"}}, {"visio/pages/page1.xml", pieces}, {"b.xml", {"", ""}}});
    ASSERT_TRUE(got);
    // Whole archives are compared, so piecewise input must not even change how the text is
    // compressed. The empty b.xml is given as two empty pieces here and as no piece at all further
    // down.
    EXPECT_EQ(*got, *expected);
  }
  std::vector<ZipPiece> bytes;
  for (std::size_t i = 0; i < 5000; ++i) bytes.push_back(std::string_view(text).substr(i, 1));
  bytes.push_back(std::string_view(text).substr(5000));
  auto got = WriteZipPieces({{"a.xml", {"<a/>"}}, {"visio/pages/page1.xml", bytes}, {"b.xml", {}}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *expected);
  auto back = ReadZip(*got);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1].data, text);
  // Text held deflated, at the start, between pieces of text, side by side and at the
  // end, gives the entry of the joined text too.
  const std::string_view t(text);
  // Deflates one stretch of text in two steps, so that the cut inside a held piece is tested as
  // well. A cut of 0 appends an empty part first. The size kept with the result is that of the
  // plain text.
  auto deflated = [&](std::string_view part, std::size_t cut) {
    TextDeflater d;
    d.Append(part.substr(0, cut));
    d.Append(part.substr(cut));
    auto out = d.Finish();
    EXPECT_TRUE(out);
    EXPECT_EQ(out->size, part.size());
    return out.value_or(DeflatedText{});
  };
  // The four stretches lie end to end: a covers 0 to 70000, b up to 71000, c up to 171000, and e
  // the rest. The entry none holds no text and must leave no trace in the result.
  DeflatedText a = deflated(t.substr(0, 70000), 33000), b = deflated(t.substr(70000, 1000), 0),
               c = deflated(t.substr(71000, 100000), 99999), e = deflated(t.substr(171000), 5), none = deflated("", 0);
  // Each row covers the text exactly once and in order, swapping held pieces for plain ones. A new
  // row has to keep to the same boundaries, or the comparison with the joined text fails.
  const std::vector<std::vector<ZipPiece>> mixes = {
      {a, b, c, e},
      {a, t.substr(70000, 1000), c, none, t.substr(171000)},
      {t.substr(0, 70000), b, none, t.substr(71000, 100000), e},
      {none, t.substr(0, 70000), b, c, t.substr(171000, 7), t.substr(171007)},
  };
  for (std::size_t m = 0; m < mixes.size(); ++m) {
    SCOPED_TRACE(m);
    auto zip = WriteZipPieces({{"a.xml", {"<a/>"}}, {"visio/pages/page1.xml", mixes[m]}, {"b.xml", {none}}});
    ASSERT_TRUE(zip);
    auto read = ReadZip(*zip);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->size(), 3u);
    // The content is checked before the bytes, so a failure shows whether the text was damaged or
    // merely compressed in another way.
    EXPECT_EQ((*read)[0].data, "<a/>");
    EXPECT_EQ((*read)[1].data, text);
    EXPECT_EQ((*read)[2].data, "");
    EXPECT_EQ(*zip, *expected);
  }
}

// Shapes written out ahead come back where their markers stand; what only looks
// like a marker stays as it is.
TEST(VsdxXML, TextMarkersSplice) {
  const std::vector<std::string> texts = {"<Shape ID='1'/>", "", "<Shape ID='3'/>"};
  // Puts a part back together the way a caller of SplitAtTextMarkers would: a piece is either a
  // stretch of text or an index into texts. The count passed in is what tells the splitter which
  // indexes exist.
  auto join = [&](std::string_view part) {
    std::string joined;
    for (const auto& p : SplitAtTextMarkers(part, texts.size())) {
      if (const auto* t = std::get_if<std::string_view>(&p)) {
        joined += *t;
      } else {
        joined += texts[std::get<std::size_t>(p)];
      }
    }
    return joined;
  };
  struct Case {
    std::string part, joined;
  };
  // With three texts, the indexes 0 to 2 are replaced, in whatever order they appear. Index 3 is
  // out of range and stays as written, and so do an index that is no number, a marker that is not
  // closed in itself, and one written with escaped brackets.
  const Case cases[] = {
      {"<Shapes><lantix:text i='0'/></Shapes>", "<Shapes><Shape ID='1'/></Shapes>"},
      {"<lantix:text i='2'/><b/><lantix:text i='1'/><lantix:text i='0'/>", "<Shape ID='3'/><b/><Shape ID='1'/>"},
      {"<a><lantix:text i='3'/></a>", "<a><lantix:text i='3'/></a>"},
      {"<a><lantix:text i='x'/><lantix:text i=''/></a>", "<a><lantix:text i='x'/><lantix:text i=''/></a>"},
      {"<a><lantix:text i='0'></a>", "<a><lantix:text i='0'></a>"},
      {"<a>&lt;lantix:text i='0'/&gt;</a>", "<a>&lt;lantix:text i='0'/&gt;</a>"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(join(c.part), c.joined);
  }
  // The serializer writes a marker element in the form that is looked for.
  auto doc = NewXMLDoc("a");
  // Guards the link between two pieces of code: if the serializer changed its quotes or its form
  // for empty elements, the splitter would no longer find the markers and they would end up in the
  // saved part.
  SetAttr(RootElement(*doc).append_child(kTextMarker), "i", "2");
  std::string joined = join(serializePart(*doc));
  EXPECT_NE(joined.find("<a><Shape ID='3'/></a>"), std::string::npos) << joined;
}

// ---------------------------------------------------------------------------------
// XML conventions

TEST(VsdxXML, SerialisedForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each input must parse and come out in the one written form: attributes in single quotes,
  // elements without content closed in themselves, quotes in text escaped, CDATA turned into plain
  // text. A character XML does not allow, such as U+FFFE, becomes U+FFFD.
  const Case cases[] = {
      {"<a x=\"1\" y='2'/>", "<a x='1' y='2'/>"},
      {"<a></a>", "<a/>"},
      {"<a>it's \"q\" &amp; &lt;b&gt;</a>", "<a>it&apos;s &quot;q&quot; &amp; &lt;b&gt;</a>"},
      {"<a v=\"it's\"/>", "<a v='it&apos;s'/>"},
      {"<a>\t\r\n x\ry</a>", "<a>\t\n x\ny</a>"},  // line ends are normalised on reading
      {"<a><![CDATA[<x>]]></a>", "<a>&lt;x&gt;</a>"},
      // White space outside the root element is not kept (canonical XML drops it too).
      {"<?xml version='1.0' encoding='utf-8' ?>\n<a/>", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>"},
      {"<a><?pi some text?><?empty?><!-- c --></a>", "<a><?pi some text?><?empty?><!-- c --></a>"},
      {"<r:a xmlns:r='u' r:id='rId1'> <b/> </r:a>", "<r:a xmlns:r='u' r:id='rId1'> <b/> </r:a>"},
      {"<a>&#xFFFE;</a>", "<a>\xEF\xBF\xBD</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto doc = ParseXML(c.in);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(serializePart(**doc), c.out);
  }
  // Bytes that are not UTF-8 become U+FFFD when written.
  auto doc = NewXMLDoc("a");
  // The text is set directly on the node, past the parser, to get bytes into the tree that a
  // parsed file might not bring. The control character 0x01 is replaced just like the stray 0xFF.
  // The output also shows the declaration a new document starts with.
  RootElement(*doc).append_child(pugi::node_pcdata).set_value("x\xFFy\x01");
  EXPECT_EQ(serializePart(*doc),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><a>x\xEF\xBF\xBDy\xEF\xBF\xBD</a>");
}

TEST(VsdxXML, NamesMatchWhateverPrefix) {
  auto doc = ParseXML(
      "<r xmlns:r='x' xmlns:dc='d' xmlns:o='o'><Section N='Character'><Row IX='0'><Cell N='Color' V='1'/></Row>"
      "</Section><Section N='Para'><Row IX='0'/><Row IX='1'/></Section><dc:title>t</dc:title><o:title/>"
      "<v:Rel xmlns:v='v' r:id='rId3'/></r>");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  XMLNode root = RootElement(**doc);
  // A name without a prefix matches whatever prefix the document uses. With a prefix, the name
  // must be written exactly so: the prefix r is bound to 'x', yet "x:id" finds nothing, since the
  // text of the prefix is compared and not its namespace.
  EXPECT_EQ(Attr(FirstChild(root, "Rel"), "id"), "rId3");
  EXPECT_EQ(Attr(FirstChild(root, "Rel"), "r:id"), "rId3");
  EXPECT_EQ(Attr(FirstChild(root, "Rel"), "x:id"), "");
  EXPECT_EQ(std::string(FirstChild(root, "dc:title").name()), "dc:title");
  // Without a prefix both dc:title and o:title count; with "dc:" just the first does.
  EXPECT_EQ(ChildElements(root, "title").size(), 2u);
  EXPECT_EQ(ChildElements(root, "dc:title").size(), 1u);
  EXPECT_FALSE(FirstChild(root, "x:title"));
  EXPECT_EQ(Attr(SelectFirst(root, "Section[@N='Character']/Row/Cell[@N='Color']"), "V"), "1");
  EXPECT_EQ(SelectAll(root, "Section[@N='Para']/Row").size(), 2u);
  EXPECT_EQ(SelectAll(root, "//Row").size(), 3u);
  // Three rows lead up to two sections, so a parent reached twice is returned once.
  EXPECT_EQ(SelectAll(root, "Section/Row/..").size(), 2u);
  EXPECT_EQ(std::string(SelectFirst(root, "Section/Row/Cell/../../.").attribute("N").value()), "Character");
  EXPECT_FALSE(SelectFirst(root, "Section[@N='Missing']"));
  // A path that is not well formed finds nothing and does not throw.
  EXPECT_FALSE(SelectFirst(root, "Section[@N='unclosed"));
  // Setting an attribute replaces the one written exactly so, or appends it.
  XMLNode cell = SelectFirst(root, "//Cell");
  // V keeps its place and gets the new value, while U is not there yet and goes to the end.
  SetAttr(cell, "V", "2");
  SetAttr(cell, "U", "IN");
  EXPECT_EQ(serializePart(cell), "<Cell N='Color' V='2' U='IN'/>");
}

// ---------------------------------------------------------------------------------
// Saving

TEST(VsdxSave, RecalcTriggersAndWindowsPart) {
  std::string list = std::string("<Pages ") + kNs + ">" +
                     "<Page ID='0' Name='a'><PageSheet><Cell N='PageWidth' V='1'/><Cell N='DrawingScaleType' "
                     "V='0'/><Cell N='X' V='0'/></PageSheet><Rel r:id='rId1'/></Page>"
                     "<Page ID='1' Name='b'><PageSheet><Cell N='PageWidth' V='1'/></PageSheet><Rel r:id='rId2'/></Page>"
                     "<Page ID='' Name='c'><PageSheet/><Rel r:id='rId3'/></Page>"
                     "<Page ID='3' Name='d'><Rel r:id='rId4'/></Page></Pages>";
  // Builds the two page parts and their relationships with empty list elements; the real list is
  // put in below. The list's rId3 and rId4 therefore lead nowhere.
  Entries e = PagesPackage({{"", "page1.xml", kPageBody}, {"", "page2.xml", kPageBody}});
  // Index 3 is pages.xml: two page parts come first, then the relationships. Another number of
  // pages above would move it.
  e[3].second = list;  // the page list
  e.emplace_back("visio/windows.xml", "<?xml version='1.0'?>\n<Windows xmlns='w' ClientWidth='9'>\n"
                                      "<Window ID='0'/>\n<Window ID='1'><x/></Window>\n</Windows>");
  auto vf = VisioFile::OpenBytes(Zip(e));
  ASSERT_TRUE(vf.has_value()) << vf.error().message();
  auto saved = (*vf)->SaveVsdxBytes();
  ASSERT_TRUE(saved.has_value());
  auto saved_again = (*vf)->SaveVsdxBytes();
  ASSERT_TRUE(saved_again.has_value());
  // Both saves come from the same open file, so a trigger that is already there must be found and
  // not added again.
  EXPECT_EQ(*saved, *saved_again) << "a second save adds nothing";
  auto reread = VisioFile::OpenBytes(*saved);
  ASSERT_TRUE(reread.has_value());
  std::string pages = serializePart(RootElement(*(*reread)->PagesXML()));
  // In page 0 the trigger goes right after DrawingScaleType and before the cell that follows. Page
  // 1 has no such cell, so its trigger goes to the end of the PageSheet. Page c, with an empty ID
  // and an empty PageSheet, gets none.
  EXPECT_NE(pages.find("<Cell N='DrawingScaleType' V='0'/><Trigger N='RecalcColor'><RefBy T='Page' ID='0'/>"
                       "</Trigger><Cell N='X' V='0'/>"),
            std::string::npos)
      << pages;
  EXPECT_NE(pages.find("<Cell N='PageWidth' V='1'/><Trigger N='RecalcColor'><RefBy T='Page' ID='1'/></Trigger>"
                       "</PageSheet>"),
            std::string::npos)
      << pages;
  EXPECT_NE(pages.find("<Page ID='' Name='c'><PageSheet/>"), std::string::npos) << pages;
  // The Window elements and what is in them are gone, while the attributes of the root stay. The
  // three line breaks are the white space that stood around the two windows.
  EXPECT_EQ((*reread)->ZipFileContents.at("visio/windows.xml"),
            "<?xml version=\"1.0\"?><Windows xmlns='w' ClientWidth='9'>\n\n\n</Windows>");
  // A windows part that does not parse is written as it was.
  EXPECT_FALSE(stripWindowsChildren("<Windows>").has_value());
}

TEST(VsdxSave, FileWrittenWholeOrNotAtAll) {
  TempDir dir;
  auto vf = VisioFile::OpenBytes(ReadFile(SampleDir() / "blue-box.vsdx"));
  ASSERT_TRUE(vf.has_value());
  // Neither "new" nor "sub" exists yet, so the save has to make the folders on the way.
  fs::path target = dir.path / "new" / "sub" / "out.vsdx";
  ASSERT_TRUE((*vf)->SaveVsdx(target.string()).has_value());
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask leaves out the file type and compares the permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto reopened = VisioFile::OpenBytes(ReadFile(target));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->GetPageNames(), (*vf)->GetPageNames());
  // Over a directory the rename fails; nothing is left beside it.
  fs::path blocked = dir.path / "blocked";
  // The folder is given some content, so it cannot be replaced by a file.
  fs::create_directories(blocked / "x");
  auto st2 = (*vf)->SaveVsdx(blocked.string());
  EXPECT_FALSE(st2.has_value());
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir.path)) (void)entry, ++n;
  // A temporary file left over from the failed save would make this 3.
  EXPECT_EQ(n, 2u) << "only new/ and blocked/";
}

// A target that is not a regular file is written in place and stays what it was: a
// pipe gets the package and stays a pipe, a symbolic link stays a link and its target
// gets the package (a dangling one's target is made). A regular file is replaced.
TEST(VsdxSave, TargetsThatAreNotRegularFilesAreWrittenInPlace) {
  TempDir dir;
  auto vf = VisioFile::OpenBytes(ReadFile(SampleDir() / "blue-box.vsdx"));
  ASSERT_TRUE(vf.has_value());
  auto want = (*vf)->SaveVsdxBytes();
  ASSERT_TRUE(want.has_value());
  // Uses lstat and not stat, because stat would follow a link and report the type of its target. A
  // path that does not exist gives 0, which matches none of the types compared below.
  auto lmode = [](const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
  };

  // A pipe, read by another thread as the save writes it.
  const fs::path fifo = dir.path / "pipe.vsdx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // Opening a pipe for writing waits until someone opens it for reading, so the reader has to run
  // in a thread of its own and start before the save.
  std::thread reader([&] { got = ReadFile(fifo); });
  auto st = (*vf)->SaveVsdx(fifo.string());
  // The join has to come before the assertion: ASSERT leaves the function on failure, and
  // destroying a thread that was not joined ends the program. It also makes sure that got is
  // complete before it is read.
  reader.join();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(got, *want);
  EXPECT_EQ(lmode(fifo), static_cast<unsigned>(S_IFIFO)) << "still a pipe";

  struct Case {
    const char* what;
    bool target_exists;
  } cases[] = {{"link to a file", true}, {"dangling link", false}};
  for (const auto& c : cases) {
    const fs::path target = dir.path / (std::string(c.what) + ".real");
    const fs::path link = dir.path / (std::string(c.what) + ".vsdx");
    if (c.target_exists) std::ofstream(target) << "old";
    // The link holds a bare file name, which is resolved from the link's own folder and not from
    // the working directory. For the dangling link nothing of that name exists until the save.
    fs::create_symlink(target.filename(), link);
    auto saved = (*vf)->SaveVsdx(link.string());
    ASSERT_TRUE(saved.has_value()) << c.what << ": " << saved.error().message();
    EXPECT_EQ(lmode(link), static_cast<unsigned>(S_IFLNK)) << c.what << ": still a link";
    // The link must still name the same target, so it was neither replaced nor made anew with
    // another path.
    EXPECT_EQ(fs::read_symlink(link), target.filename()) << c.what;
    EXPECT_EQ(ReadFile(target), *want) << c.what << ": the target holds the package";
  }

  // A regular file is replaced: a second name of the old file keeps the old bytes.
  const fs::path plain = dir.path / "plain.vsdx", old_name = dir.path / "plain.old";
  std::ofstream(plain) << "old";
  // The second name tells the two ways of writing apart. Written in place, the old file would show
  // the new bytes under both names; replaced, plain.old keeps "old" and plain.vsdx becomes a new
  // file.
  fs::create_hard_link(plain, old_name);
  ASSERT_TRUE((*vf)->SaveVsdx(plain.string()).has_value());
  EXPECT_EQ(ReadFile(plain), *want);
  EXPECT_EQ(ReadFile(old_name), "old");
  EXPECT_EQ(lmode(plain), static_cast<unsigned>(S_IFREG));
  // Nothing else was left in the folder.
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) (void)e, ++n;
  // Counts 1 pipe, 2 links, 2 targets and 2 names of the regular file. A leftover temporary file
  // from one of the four saves would raise it.
  EXPECT_EQ(n, 7u) << "the pipe, two links, two targets and the file under two names";
}

}  // namespace
}  // namespace lantix::vsdx
