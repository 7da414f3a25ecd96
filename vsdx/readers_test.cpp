// What packages this library saves look like to other readers: the strict packaging
// reader of Apache POI and LibreOffice's drawing import.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "vsdx/test_support.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

namespace fs = std::filesystem;

using testing::ReadFile;
using testing::TempDir;

// Every sample with content types, opened and saved by this library, then opened by the
// strict reader, which also resolves every relationship.
TEST(VsdxReaders, StrictPackagingReaderOpensSavedPackages) {
  LANTIX_REQUIRE_TOOL("java");
  std::string cp;
  for (const char* jar : {"poi", "poi-ooxml", "commons-collections4", "commons-compress", "xmlbeans", "commons-codec",
                          "commons-math3"}) {
    fs::path p = fs::path("/usr/share/java") / (std::string(jar) + ".jar");
    if (fs::exists(p)) cp += p.string() + ":";
  }
  if (cp.find("poi-ooxml") == std::string::npos) {
    LANTIX_MISSING_PEER() << "libapache-poi-java is not installed (scripts/deps)";
  }
  TempDir dir;
  std::string files;
  int count = 0;
  for (const auto& e : fs::directory_iterator(fs::path(testutil::SourceDir()) / "testdata" / "vsdx")) {
    if (e.path().extension() != ".vsdx") continue;
    auto vf = VisioFile::OpenBytes(ReadFile(e.path()));
    ASSERT_TRUE(vf.has_value()) << e.path();
    if (!(*vf)->contentTypesXML) continue;
    // A connector and a picture too, so the parts this library adds are checked as well.
    Page* page = (*vf)->GetPage(0);
    if (page) {
      ShapePtr a = page->AddShape(), b = page->AddShape();
      ASSERT_TRUE((*vf)->ConnectShapes(page, a, b).has_value()) << e.path();
      auto rel = (*vf)->AddImage(page, std::string("\x89PNG\r\n\x1a\n", 8));
      ASSERT_TRUE(rel.has_value());
      b->SetForeignData(*rel);
    }
    fs::path out = dir.path / e.path().filename();
    ASSERT_TRUE((*vf)->SaveVsdx(out.string()).has_value());
    files += " '" + out.string() + "'";
    ++count;
  }
  EXPECT_EQ(count, 14);
  fs::path checker = fs::path(testutil::SourceDir()) / "testdata" / "vsdx-tools" / "OpcCheck.java";
  std::string report =
      testutil::CommandOutput("java -cp '" + cp + "' '" + checker.string() + "'" + files + " 2>&1");
  std::istringstream lines(report);
  int ok = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("ok ")) << line;
    ok += line.starts_with("ok ");
  }
  EXPECT_EQ(ok, count) << report;
}

// LibreOffice draws each saved sample on a page of the sample's size, with its texts.
TEST(VsdxReaders, LibreOfficeKeepsTextsAndPageSize) {
  LANTIX_REQUIRE_TOOL("soffice");
  LANTIX_REQUIRE_TOOL("pdfinfo");
  LANTIX_REQUIRE_TOOL("pdftotext");
  TempDir dir;
  std::vector<std::pair<fs::path, std::unique_ptr<VisioFile>>> saved;
  std::string files;
  for (const auto& e : fs::directory_iterator(fs::path(testutil::SourceDir()) / "testdata" / "vsdx")) {
    if (e.path().extension() != ".vsdx") continue;
    auto vf = VisioFile::OpenBytes(ReadFile(e.path()));
    ASSERT_TRUE(vf.has_value());
    if ((*vf)->Pages.empty() || (*vf)->GetPage(0)->Width() == 0) continue;  // nothing sized to compare
    fs::path out = dir.path / e.path().filename();
    ASSERT_TRUE((*vf)->SaveVsdx(out.string()).has_value());
    files += " '" + out.string() + "'";
    saved.emplace_back(out, std::move(*vf));
  }
  ASSERT_FALSE(saved.empty());
  std::string profile = "file://" + (dir.path / "profile").string();
  testutil::CommandOutput("cd '" + dir.path.string() + "' && soffice --headless --norestore -env:UserInstallation=" +
                          profile + " --convert-to pdf --outdir '" + dir.path.string() + "'" + files +
                          " >/dev/null 2>&1");
  for (const auto& [file, vf] : saved) {
    SCOPED_TRACE(file.filename().string());
    fs::path pdf = file;
    pdf.replace_extension(".pdf");
    ASSERT_TRUE(fs::exists(pdf));
    std::string info = testutil::CommandOutput("pdfinfo '" + pdf.string() + "' 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Page size:\s+([0-9.]+) x ([0-9.]+) pts)"))) << info;
    const Page* page = vf->GetPage(0);
    EXPECT_NEAR(std::stod(m[1]), page->Width() * 72, 1.5);
    EXPECT_NEAR(std::stod(m[2]), page->Height() * 72, 1.5);
    std::string text = testutil::CommandOutput("pdftotext '" + pdf.string() + "' - 2>&1");
    std::string squeezed;
    for (char c : text) {
      if (!std::isspace(static_cast<unsigned char>(c))) squeezed += c;
    }
    for (const ShapePtr& s : page->AllShapes()) {
      std::string t;
      for (char c : s->Text()) {
        if (!std::isspace(static_cast<unsigned char>(c))) t += c;
      }
      // The format's line separator is a break, not a character.
      for (std::size_t at; (at = t.find("\xE2\x80\xA8")) != std::string::npos;) t.erase(at, 3);
      if (!t.empty()) {
        EXPECT_NE(squeezed.find(t), std::string::npos) << t;
      }
    }
  }
}

// A built page as LibreOffice shows it: both pictures are in the PDF.
TEST(VsdxReaders, LibreOfficeShowsBuiltPictures) {
  LANTIX_REQUIRE_TOOL("soffice");
  LANTIX_REQUIRE_TOOL("pdfimages");
  TempDir dir;
  auto vf = VisioFile::OpenBytes(ReadFile(fs::path(testutil::SourceDir()) / "testdata" / "vsdx" / "blue-box.vsdx"));
  ASSERT_TRUE(vf.has_value());
  Page* page = (*vf)->GetPage(0);
  // Two distinct 2x2 PNGs.
  const std::string pngs[2] = {
      std::string("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08"
                  "\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x00\x03"
                  "\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
                  69),
      std::string("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08"
                  "\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\x60\x60\xf8\x0f\x00\x01"
                  "\x03\x01\x00\x08\x89\xc2\xec\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
                  69)};
  for (int i = 0; i < 2; ++i) {
    ShapePtr s = page->AddShape();
    s->SetX(3 + 3 * i), s->SetY(4), s->SetWidth(1), s->SetHeight(1), s->SetLocX(0.5), s->SetLocY(0.5);
    s->SetForeignData((*vf)->AddImage(page, pngs[i]).value());
  }
  fs::path out = dir.path / "pictures.vsdx";
  ASSERT_TRUE((*vf)->SaveVsdx(out.string()).has_value());
  std::string profile = "file://" + (dir.path / "profile").string();
  testutil::CommandOutput("cd '" + dir.path.string() + "' && soffice --headless --norestore -env:UserInstallation=" +
                          profile + " --convert-to pdf --outdir '" + dir.path.string() + "' '" + out.string() +
                          "' >/dev/null 2>&1");
  std::string list = testutil::CommandOutput("pdfimages -list '" + (dir.path / "pictures.pdf").string() + "' 2>&1");
  int images = 0;
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, std::regex(R"(^\s+1\s+\d+\s+image\s)"))) ++images;
  }
  EXPECT_EQ(images, 2) << list;
}

}  // namespace
}  // namespace lantix::vsdx
