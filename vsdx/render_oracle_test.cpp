// Independent checks of the rendering: B-spline evaluation against scipy, EMF pictures
// through emf2svg-conv, multi-page PDFs, the converter chain, routing on a real page
// read back by vsd2raw, and the review records.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "vsdx/export.h"
#include "vsdx/number.h"
#include "vsdx/render.h"
#include "vsdx/render_test_support.h"
#include "vsdx/review.h"
#include "vsdx/route.h"

namespace lantix::vsdx {
namespace {

namespace fs = std::filesystem;
using testutil::CommandOutput;

// Quotes a path for the shell command lines below. The path itself must hold no single quote,
// which would end the quoting early.
std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(VsdxRenderOracle, BSplineEvaluationEqualsScipy) {
  // Debian's interpreter, which python3-scipy serves.
  LANTIX_REQUIRE_TOOL("/usr/bin/python3");
  // The import runs before the print, so a 1 on standard output proves that scipy loads.
  if (CommandOutput("/usr/bin/python3 -c 'import scipy.interpolate; print(1)' 2>/dev/null").find('1') == std::string::npos) {
    LANTIX_MISSING_PEER() << "python3-scipy is not installed (scripts/deps)";
  }
  // The fixed seed gives the same control points on each run with one standard library, so a
  // failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-5, 5);
  testing::TempDir dir;
  std::ofstream cases(dir.path / "cases.txt");
  // Seventeen significant digits carry a double through text unchanged, so scipy works on exactly
  // the inputs used here.
  cases.precision(17);
  std::vector<std::vector<std::pair<double, double>>> results;
  // Clamped uniform cubic knot vectors (as the curve fit builds them) and uneven ones.
  for (int c = 0; c < 12; ++c) {
    // Four to nine control points. A cubic needs at least four, and with just four there are no
    // interior knots.
    int m = 4 + c % 6;
    // The last parameter value: 1 for every third case, otherwise 0.5 + c, so 4.5 for c = 4.
    double K = c % 3 == 0 ? 1 : 0.5 + c;
    // A knot vector holds points + degree + 1 entries, which is m + 4 for a cubic.
    std::vector<double> knots(m + 4);
    // Repeating the first and last knot four times clamps the curve to its first and last control
    // points.
    for (int i = 0; i < 4; ++i) knots[i] = 0, knots[m + i] = K;
    double acc = 0;
    std::vector<double> steps;
    // Odd cases get equal steps of 1; even ones cycle through 1.3, 2.3 and 0.3.
    for (int i = 1; i <= m - 4; ++i) steps.push_back(c % 2 ? 1 : 0.3 + (i % 3));
    // The sum starts at 1 to leave a last step between the final interior knot and K. For c = 1, K
    // is 1.5 and the one step is 1, so total is 2 and the interior knot lies at 0.75.
    double total = 1;
    for (double s : steps) total += s;
    for (int i = 1; i <= m - 4; ++i) acc += steps[i - 1], knots[3 + i] = K * acc / total;
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < m; ++i) pts.emplace_back(u(rng), u(rng));
    std::vector<double> ts;
    for (int j = 0; j < 25; ++j) ts.push_back(K * j / 25.0);
    // The end value K itself is not sampled, only a point just short of it, which still falls in
    // the last knot span.
    ts.push_back(K - 1e-10);
    // One line per case: degree, then knots, points and parameters, each list led by its count.
    // The script walks the fields with a running index, so both sides must keep this order.
    cases << 3 << " " << knots.size();
    for (double k : knots) cases << " " << k;
    cases << " " << pts.size();
    for (auto& [x, y] : pts) cases << " " << x << " " << y;
    cases << " " << ts.size();
    std::vector<std::pair<double, double>> ours;
    for (double t : ts) {
      cases << " " << t;
      // Evaluated in the order in which the parameters are written, since the results are later
      // paired by position.
      ours.push_back(evalBSpline(3, knots, pts, t));
    }
    cases << "\n";
    results.push_back(std::move(ours));
  }
  // Closing flushes the cases to disk before the interpreter reads them.
  cases.close();
  std::ofstream(dir.path / "oracle.py") << R"py(
import sys
import numpy as np
from scipy.interpolate import BSpline
for line in open(sys.argv[1]):
    f = line.split(); i = 0
    k = int(f[i]); i += 1
    nk = int(f[i]); i += 1
    t = np.array([float(x) for x in f[i:i + nk]]); i += nk
    n = int(f[i]); i += 1
    c = np.array([float(x) for x in f[i:i + 2 * n]]).reshape(n, 2); i += 2 * n
    m = int(f[i]); i += 1
    xs = [float(x) for x in f[i:i + m]]
    s = BSpline(t, c, k)
    print(" ".join("%.17g %.17g" % tuple(s(x)) for x in xs))
)py";
  std::istringstream out(CommandOutput("/usr/bin/python3 " + Q(dir.path / "oracle.py") + " " + Q(dir.path / "cases.txt")));
  std::string line;
  double worst = 0;
  for (const auto& ours : results) {
    // A script that failed or stopped early runs out of lines here; without this check `worst`
    // would stay 0 and the test would pass.
    ASSERT_TRUE(std::getline(out, line));
    std::istringstream in(line);
    for (const auto& [x, y] : ours) {
      double sx, sy;
      ASSERT_TRUE(in >> sx >> sy);
      worst = std::max({worst, std::fabs(sx - x), std::fabs(sy - y)});
    }
  }
  // An absolute bound, on coordinates that lie between -5 and 5 because a B-spline stays inside
  // the hull of its control points.
  EXPECT_LE(worst, 1e-9);
}

TEST(VsdxRenderOracle, EMFThumbnailConvertsAndRenders) {
  LANTIX_REQUIRE_TOOL("emf2svg-conv");
  LANTIX_REQUIRE_TOOL("rsvg-convert");
  auto vf = testing::OpenSample("testfile1.vsdx");
  ASSERT_TRUE(vf);
  const std::string& emf = vf->ZipFileContents.at("docProps/thumbnail.emf");
  auto svg = ConvertEMFToSVG(emf);
  ASSERT_TRUE(svg) << svg.error().message();
  testing::TempDir dir;
  std::ofstream(dir.path / "t.svg") << *svg;
  // The command's output is ignored; a failed conversion shows in the file checks that follow.
  CommandOutput("rsvg-convert -f png -o " + Q(dir.path / "t.png") + " " + Q(dir.path / "t.svg") + " 2>&1");
  ASSERT_TRUE(fs::exists(dir.path / "t.png"));
  EXPECT_GT(fs::file_size(dir.path / "t.png"), 100u);
  // Without the program: the converter's error, and the master conversion's.
  std::string old = std::getenv("PATH");
  // PATH now names a directory holding just the two pictures, so the converter cannot be found.
  // The setting is process-wide and is put back before the next assertion, because a failing
  // ASSERT returns at once.
  setenv("PATH", dir.path.c_str(), 1);
  auto missing = ConvertEMFToSVG(emf);
  setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(missing);
  // The match covers the whole message, and a dot does not match a newline, so the error has to be
  // a single line that includes the stderr part.
  EXPECT_TRUE(std::regex_match(missing.error().message(), std::regex(R"(emf2svg-conv: .* \(stderr: .*\))")))
      << missing.error().message();
  // PATH is restored by now, so this failure comes from the empty input and not from an absent
  // program.
  auto empty = ConvertEMFToSVG("");
  EXPECT_FALSE(empty);
}

TEST(VsdxRenderOracle, MultiPagePDFsAndTheConverterChain) {
  LANTIX_REQUIRE_TOOL("pdfinfo");
  LANTIX_REQUIRE_TOOL("pdfunite");
  LANTIX_REQUIRE_TOOL("inkscape");
  // Reads the page count from pdfinfo's report, or gives 0 when the report has no such line, as
  // for an unreadable file. The report is kept in a variable because the match results point into
  // it.
  auto pages = [](const fs::path& pdf) {
    std::smatch m;
    std::string info = CommandOutput("pdfinfo " + Q(pdf) + " 2>/dev/null");
    return std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))")) ? std::stoi(m[1]) : 0;
  };
  testing::TempDir dir;
  auto vf = testing::OpenSample("color-boxes.vsdx");
  ASSERT_TRUE(vf);
  ASSERT_TRUE(ExportPDFMultiPage(*vf, (dir.path / "one.pdf").string()));
  EXPECT_EQ(pages(dir.path / "one.pdf"), 1);
  ASSERT_TRUE(vf->AddPage("Second"));
  ASSERT_TRUE(vf->AddPage("Third"));
  ASSERT_TRUE(ExportPDFMultiPage(*vf, (dir.path / "three.pdf").string()));
  EXPECT_EQ(pages(dir.path / "three.pdf"), 3);
  // The chain's own merge: one file is copied as it is, three go through pdfunite.
  ASSERT_TRUE(ExportPagePDF(*vf->Pages[0], (dir.path / "p1.pdf").string()));
  ASSERT_TRUE(mergePDFs({(dir.path / "p1.pdf").string()}, (dir.path / "copy.pdf").string()));
  EXPECT_EQ(testing::ReadFile(dir.path / "copy.pdf"), testing::ReadFile(dir.path / "p1.pdf"));
  {
    // The same path given three times counts three times: inputs are not reduced to distinct
    // files.
    std::string p = (dir.path / "p1.pdf").string();
    ASSERT_TRUE(mergePDFs({p, p, p}, (dir.path / "merged.pdf").string()));
    EXPECT_EQ(pages(dir.path / "merged.pdf"), 3);
  }
  auto none = VisioFile::OpenBytes(testing::ReadFile(testing::SampleDir() / "recursion-cycle.vsdx"));
  ASSERT_TRUE(none);
  // A document that opens but has no pages gives an error, not an empty PDF.
  EXPECT_EQ(ExportPDFMultiPage(**none, (dir.path / "none.pdf").string()).error().message(), "no pages to export");

  using V = std::vector<std::string>;
  // A size or resolution of 0 leaves its option out, and a resolution is written for both axes,
  // ahead of the size.
  EXPECT_EQ(rsvgConvertArgs("png", 0, 0, 96), (V{"-f", "png", "-d", "96", "-p", "96"}));
  EXPECT_EQ(rsvgConvertArgs("png", 800, 0, 0), (V{"-f", "png", "-w", "800"}));
  EXPECT_EQ(rsvgConvertArgs("pdf", 10, 20, 72), (V{"-f", "pdf", "-d", "72", "-p", "72", "-w", "10", "-h", "20"}));
  // For PDF the size and resolution passed in have no effect on the arguments; for PNG those above
  // 0 appear.
  EXPECT_EQ(*inkscapeConvertArgs("in.svg", "out.pdf", "pdf", 10, 20, 96),
            (V{"in.svg", "--export-type=pdf", "--export-filename=out.pdf"}));
  EXPECT_EQ(*inkscapeConvertArgs("in.svg", "o.png", "png", 10, 0, 150),
            (V{"in.svg", "--export-type=png", "--export-filename=o.png", "--export-dpi=150", "--export-width=10"}));
  EXPECT_EQ(inkscapeConvertArgs("in.svg", "o", "gif", 0, 0, 0).error().message(), "unsupported format: gif");
  // The result is what stands between the opening tag and the closing one, and is empty when there
  // is no closing tag.
  EXPECT_EQ(extractSVGContent("<svg a='1'>inner</svg>"), "inner");
  EXPECT_EQ(extractSVGContent("<svg>no end"), "");

  // A page 11 by 8.5 inches as PNG without options: view box 100 by 77.27, 100 by 77 pixels.
  vf->Pages[0]->SetWidth(11);
  vf->Pages[0]->SetHeight(8.5);
  EXPECT_TRUE(PageSVG(*vf->Pages[0], false, {}).value().starts_with(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100.00 77.27" width="100" height="77">)"));
  // A width of 0 is not written as such: it comes out as 612 points, which is 8.5 inches at 72
  // points to the inch.
  vf->Pages[0]->SetWidth(0);
  EXPECT_NE(PageSVG(*vf->Pages[0], true, {}).value().find(R"(width="612.00pt")"), std::string::npos);

  // Without rsvg-convert the chain falls back to inkscape; without either it says so.
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"><rect width="20" height="10" fill="#FF0000"/></svg>)";
  // Copied into a string, since the pointer from getenv may not outlive the setenv calls below.
  std::string old = std::getenv("PATH");
  fs::create_directories(dir.path / "bin");
  {
    // The lookup runs while PATH is still complete. Its output ends in a newline, which has to be
    // cut off or the link would point to a name that does not exist.
    fs::create_symlink(CommandOutput("command -v inkscape").substr(0, CommandOutput("command -v inkscape").size() - 1),
                       dir.path / "bin" / "inkscape");
    setenv("PATH", (dir.path / "bin").c_str(), 1);
    Status st = svgToPDF(svg, (dir.path / "ink.pdf").string(), 0, 0, 96);
    setenv("PATH", old.c_str(), 1);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(pages(dir.path / "ink.pdf"), 1);
    // With the link gone the directory is empty, so the next calls find neither converter.
    fs::remove(dir.path / "bin" / "inkscape");
  }
  setenv("PATH", (dir.path / "bin").c_str(), 1);
  Status png = svgToPNG(svg, (dir.path / "x.png").string(), 0, 0, 96);
  Status pdf = svgToPDF(svg, (dir.path / "x.pdf").string(), 0, 0, 96);
  // Two inputs are needed to reach the search for a merge program, because a single one is simply
  // copied. The files named here need not exist.
  Status merge = mergePDFs({"a.pdf", "b.pdf"}, (dir.path / "m.pdf").string());
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(png.error().message(), "PNG export requires rsvg-convert or inkscape to be installed");
  EXPECT_EQ(pdf.error().message(), "PDF export requires rsvg-convert or inkscape to be installed");
  EXPECT_EQ(merge.error().message(), "PDF merge requires pdfunite or pdftk to be installed");
}

TEST(VsdxRenderOracle, RouterCases) {
  Router r(nullptr);
  using P = std::vector<Point>;
  // Nothing stands in the way, so the route is just its two ends.
  EXPECT_EQ(r.Route(true, {0, 0}, {4, 2}, 0, 0), (P{{0, 0}, {4, 2}}));
  // An obstacle across the straight line but not the horizontal-first corner route.
  r.SetObstacles({{1, 0.5, 1, 1.2}});
  // The box spans x 1 to 2 and y 0.5 to 1.7. The straight line passes (1.5, 0.75) inside it, while
  // the legs along y = 0 and x = 4 miss it.
  EXPECT_EQ(r.Route(true, {0, 0}, {4, 2}, 0, 0), (P{{0, 0}, {4, 0}, {4, 2}}));
  // A start inside an obstacle blocks every try: the straight line is written.
  r.SetObstacles({{-0.5, -0.5, 1, 1}, {2, -3, 0.5, 6}});
  EXPECT_EQ(r.Route(true, {0, 0}, {4, 0}, 0, 0), (P{{0, 0}, {4, 0}}));
  Router free(nullptr);
  EXPECT_EQ(free.Route(false, {0, 0}, {0.25, 0}, 0, 0.1), (P{{0, 0}, {0.25, 0}}));
  // A middle point on a straight run is dropped; one at a corner stays.
  EXPECT_EQ(simplifyPath({{0, 0}, {1, 0}, {2, 0}}), (P{{0, 0}, {2, 0}}));
  EXPECT_EQ(simplifyPath({{0, 0}, {1, 0}, {1, 1}}), (P{{0, 0}, {1, 0}, {1, 1}}));
  // A wall the L- and Z-shapes cannot pass: the search goes round it.
  Router wall(nullptr);
  // The first box closes x 1 to 1.5 for y from -2 to 2, so a route must pass above or below it;
  // the second narrows the way below.
  wall.SetObstacles({{1, -2, 0.5, 4}, {2.5, -3, 0.5, 2}});
  P route = wall.Route(true, {0, 0}, {4, 0}, 0, 0.1);
  // More than two points rules out the straight-line fallback, which would have the right ends
  // too.
  ASSERT_GT(route.size(), 2u);
  EXPECT_EQ(route.front(), (Point{0, 0}));
  EXPECT_EQ(route.back(), (Point{4, 0}));
  for (std::size_t i = 0; i + 1 < route.size(); ++i) {
    // Each leg is tested against each box instead of comparing with one fixed path, since more
    // than one detour would be right.
    for (const Rect& o : wall.obstacles()) EXPECT_FALSE(lineIntersectsRect(route[i], route[i + 1], o)) << i;
  }
}

TEST(VsdxRenderOracle, AutoRouteOnARealPageReadBackByVsd2raw) {
  LANTIX_REQUIRE_TOOL("vsd2raw");
  auto vf = testing::OpenSample("testfile3.vsdx");
  ASSERT_TRUE(vf);
  Page* page = vf->GetPage(0);
  AutoRouteConnectors(*page);
  // This router plans nothing; it supplies the page's obstacles for the crossing check.
  Router check(page, 0.1, 0.1);
  std::map<std::string, std::vector<Point>> routes;
  for (const ShapePtr& s : page->AllShapes()) {
    if (s->CellValue("ObjType") != "2") continue;
    ASSERT_EQ(s->Geometries.size(), 1u) << s->ID;
    // Geometry rows are in the shape's own coordinates and must be brought to page coordinates
    // before they can be compared with the end cells or the obstacles.
    WorldTransform w = PageWorldTransform(*s);
    std::vector<Point> pts;
    for (const auto& row : s->Geometries[0]->SortedRows()) {
      auto [x, y] = w.Apply(row->X(), row->Y());
      pts.push_back({x, y});
    }
    ASSERT_GE(pts.size(), 2u);
    EXPECT_NEAR(pts.front().X, toFloat(s->CellValue("BeginX")), 1e-9);
    EXPECT_NEAR(pts.back().Y, toFloat(s->CellValue("EndY")), 1e-9);
    // No leg crosses a shape's box, other than the boxes its ends are glued into.
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
      for (const Rect& o : check.obstacles()) {
        // A segment from a point to itself tests whether that point lies in the box.
        bool holdsEnd = lineIntersectsRect(pts.front(), pts.front(), o) || lineIntersectsRect(pts.back(), pts.back(), o);
        if (!holdsEnd) {
          EXPECT_FALSE(lineIntersectsRect(pts[i], pts[i + 1], o)) << s->ID << " leg " << i;
        }
      }
    }
    routes[s->ID] = pts;
  }
  // Without this, a page with no connectors would pass the loop above unchecked.
  ASSERT_FALSE(routes.empty());
  testing::TempDir dir;
  fs::path out = dir.path / "routed.vsdx";
  ASSERT_TRUE(vf->SaveVsdx(out.string()));
  // vsd2raw draws each rewritten connector through its route's page points.
  std::string raw = CommandOutput("vsd2raw " + Q(out) + " 2>/dev/null");
  std::regex point(R"re(svg:x: ([-0-9.]+)in, svg:y: ([-0-9.]+)in)re");
  std::vector<Point> drawn;
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), point); it != std::sregex_iterator(); ++it) {
    drawn.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
  }
  ASSERT_FALSE(drawn.empty()) << raw.substr(0, 2000);
  double pageH = page->Height();
  for (const auto& [id, pts] : routes) {
    for (const Point& p : pts) {
      // vsd2raw measures y from the top of the page.
      bool found = std::any_of(drawn.begin(), drawn.end(), [&](const Point& d) {
        // The route's y runs upwards, so on a page 11 high a point at y = 3 is looked for at 8.
        return std::fabs(d.X - p.X) < 1e-3 && std::fabs(d.Y - (pageH - p.Y)) < 1e-3;
      });
      EXPECT_TRUE(found) << "connector " << id << " point " << p.X << "," << p.Y;
    }
  }
}

TEST(VsdxRenderOracle, ReviewersAndAnnotations) {
  auto vf = testing::OpenSample("blue-box.vsdx");
  ASSERT_TRUE(vf);
  EXPECT_TRUE(Reviewers(*vf).empty());
  auto a = AddReviewer(*vf, "Ada", "AL", "#FF0000");
  ASSERT_TRUE(a);
  // The ID counts from 0 and the ReviewerID is one more.
  EXPECT_EQ(a->ID, 0);
  EXPECT_EQ(a->ReviewerID, 1);
  EXPECT_TRUE(SelectFirst(*vf->documentXML, "//DocumentSheet/Section[@N='Reviewer']"));
  auto b = AddReviewer(*vf, "Bob", "BB", "#00FF00");
  EXPECT_EQ(b->ID, 1);
  EXPECT_EQ(b->ReviewerID, 2);
  // Lookup and deletion go by ID, not ReviewerID: 1 is Bob, whose ReviewerID is 2.
  EXPECT_EQ(GetReviewer(*vf, 1)->Name, "Bob");
  EXPECT_FALSE(DeleteReviewer(*vf, 7));
  EXPECT_EQ(Reviewers(*vf).size(), 2u);
  EXPECT_TRUE(DeleteReviewer(*vf, 1));
  EXPECT_EQ(AddReviewer(*vf, "Cy", "C", "#0000FF")->ID, 1);  // the largest ID is reused
  EXPECT_FALSE(GetReviewer(*vf, 9));

  Page* page = vf->GetPage(0);
  XMLNode sheet = page->pagesheetXML();
  ASSERT_TRUE(sheet);
  XMLNode sec = sheet.append_child("Section");
  SetAttr(sec, "N", "Annotation");
  // Rows with a gap in their numbers and no cells. The next ID must be the largest plus one, 6,
  // not the row count, 2.
  for (const char* ix : {"0", "5"}) SetAttr(sec.append_child("Row"), "IX", ix);
  auto n = AddAnnotation(*page, 2, "look", 1.25, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ID, 6);
  EXPECT_EQ(n->MarkerID, 6);
  // The Date cell is written even though it is empty.
  EXPECT_TRUE(SelectFirst(n->row, "Cell[@N='Date']"));
  EXPECT_EQ(Attr(SelectFirst(n->row, "Cell[@N='Date']"), "V"), "");
  auto listed = Annotations(*page);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].Comment, "look");
  EXPECT_EQ(listed[2].ReviewerID, 2);
  // The copy still refers to the same XML row, so its setter changes the document. Setting the
  // comment twice must reuse the one cell.
  Annotation bare = listed[0];
  bare.SetComment("first");
  bare.SetComment("second");
  EXPECT_EQ(ChildElements(bare.row, "Cell").size(), 1u);
  EXPECT_EQ(Annotations(*page)[0].Comment, "second");
  n->SetDate("2026-12-28");
  EXPECT_EQ(Annotations(*page)[2].Date, "2026-12-28");
  EXPECT_TRUE(DeleteAnnotation(*page, 6));
  // A second deletion of the same ID finds nothing and reports it.
  EXPECT_FALSE(DeleteAnnotation(*page, 6));
  EXPECT_EQ(Annotations(*page).size(), 2u);
  // Saved and read again, the records are where they were written.
  auto bytes = vf->SaveVsdxBytes();
  ASSERT_TRUE(bytes);
  auto again = VisioFile::OpenBytes(*bytes);
  ASSERT_TRUE(again);
  // Ada and Cy are left, and below them the annotations 0 and 5.
  EXPECT_EQ(Reviewers(**again).size(), 2u);
  EXPECT_EQ(Annotations(*(*again)->GetPage(0)).size(), 2u);
}

}  // namespace
}  // namespace lantix::vsdx
