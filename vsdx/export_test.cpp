// Page export against independent readers: LibreOffice's PDF of the same packages,
// poppler's tools to measure both, and chromium against rsvg-convert on our SVG.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "vsdx/export.h"
#include "vsdx/render.h"
#include "vsdx/render_test_support.h"
#include "vsdx/route.h"

namespace lantix::vsdx {
namespace {

namespace fs = std::filesystem;
using testutil::CommandOutput;

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

using testing::Image;
using testing::LoadPNG;

struct Box {
  double x0, y0, x1, y1;
};

// Word boxes of pdftotext -bbox, in points, for page `page` (from 1).
std::vector<Box> WordBoxes(const fs::path& pdf, int page) {
  std::string html = CommandOutput("pdftotext -bbox -f " + std::to_string(page) + " -l " + std::to_string(page) +
                                   " " + Q(pdf) + " - 2>/dev/null");
  std::vector<Box> out;
  std::regex re(R"re(xMin="([-0-9.]+)" yMin="([-0-9.]+)" xMax="([-0-9.]+)" yMax="([-0-9.]+)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  }
  return out;
}

// The characters of the page's text, sorted, white space left out: LibreOffice cuts
// words of text laid on a baseline it computes into pieces, so words are no measure.
std::string TextChars(const fs::path& pdf, int page) {
  std::string t = CommandOutput("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) + " " +
                                Q(pdf) + " - 2>/dev/null");
  std::erase_if(t, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  std::sort(t.begin(), t.end());
  return t;
}

std::string PageSize(const fs::path& pdf, int page) {
  std::string info = CommandOutput("pdfinfo -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + Q(pdf));
  std::smatch m;
  std::regex re(R"(size:\s+([0-9.]+) x ([0-9.]+) pts)");
  if (!std::regex_search(info, m, re)) return "?";
  return std::string(m[1]) + "x" + std::string(m[2]);
}

// Sizes agree within half a point: LibreOffice rounds the page to a hundredth of a
// millimetre, we keep the page sheet's inches.
bool SameSize(const std::string& a, const std::string& b) {
  double aw, ah, bw, bh;
  if (std::sscanf(a.c_str(), "%lfx%lf", &aw, &ah) != 2 || std::sscanf(b.c_str(), "%lfx%lf", &bw, &bh) != 2) return false;
  return std::fabs(aw - bw) < 0.5 && std::fabs(ah - bh) < 0.5;
}

int Pages(const fs::path& pdf) {
  std::smatch m;
  std::string info = CommandOutput("pdfinfo " + Q(pdf) + " 2>/dev/null");
  if (!std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))"))) return 0;
  return std::stoi(m[1]);
}

// The share of pixels, outside the masked boxes, that differ by more than 64 in a channel.
double DiffShare(const Image& a, const Image& b, const std::vector<Box>& masks_pt, double px_per_pt) {
  if (a.w != b.w || a.h != b.h || a.w == 0) return 1;
  std::vector<char> masked(static_cast<std::size_t>(a.w) * a.h, 0);
  for (const Box& m : masks_pt) {
    int x0 = std::max(0, static_cast<int>(m.x0 * px_per_pt) - 2), x1 = std::min(a.w - 1, static_cast<int>(m.x1 * px_per_pt) + 2);
    int y0 = std::max(0, static_cast<int>(m.y0 * px_per_pt) - 2), y1 = std::min(a.h - 1, static_cast<int>(m.y1 * px_per_pt) + 2);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) masked[static_cast<std::size_t>(y) * a.w + x] = 1;
    }
  }
  std::size_t total = 0, differ = 0;
  for (std::size_t i = 0; i < a.px.size(); ++i) {
    if (masked[i]) continue;
    ++total;
    for (int sh : {16, 8, 0}) {
      int d = std::abs(static_cast<int>((a.px[i] >> sh) & 0xFF) - static_cast<int>((b.px[i] >> sh) & 0xFF));
      if (d > 64) {
        ++differ;
        break;
      }
    }
  }
  return total ? static_cast<double>(differ) / static_cast<double>(total) : 0;
}

// An SVG document of ours rasterised in process at w by h pixels.
Image Raster(const std::string& svg, int w, int h, const fs::path& scratch) {
  auto png = RenderSVGToPNG(svg, w, h, 96);
  if (!png) return {};
  std::ofstream(scratch, std::ios::binary) << *png;
  return LoadPNG(scratch);
}

// libvisio's drawing of each page (vsd2xhtml), as plain SVG bodies: element prefixes
// dropped, text left out (texts are compared as characters; their boxes are masked).
std::vector<std::string> LibvisioPages(const fs::path& vsdx) {
  std::string xhtml = CommandOutput("vsd2xhtml " + Q(vsdx) + " 2>/dev/null");
  std::vector<std::string> pages;
  for (std::size_t at = xhtml.find("<svg:svg"); at != std::string::npos; at = xhtml.find("<svg:svg", at + 1)) {
    std::size_t open = xhtml.find('>', at), close = xhtml.find("</svg:svg>", at);
    if (open == std::string::npos || close == std::string::npos) break;
    std::string body = xhtml.substr(open + 1, close - open - 1);
    body = std::regex_replace(body, std::regex("<(/?)svg:"), "<$1");
    body = std::regex_replace(body, std::regex(R"(<text[\s\S]*?</text>)"), "");
    pages.push_back(std::move(body));
  }
  return pages;
}

// A page body of libvisio's (in points from the top left) on a page of w by h points.
std::string LibvisioDoc(const std::string& body, double w_pt, double h_pt) {
  return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                     R"(width="{0}pt" height="{1}pt" viewBox="0 0 {0} {1}">)",
                     w_pt, h_pt) +
         body + "</svg>";
}

struct LibvisioPath {
  std::string d, fill, stroke;  // fill and stroke "#rrggbb" or empty for none
  bool evenodd = false;
};

std::vector<LibvisioPath> Paths(const std::string& body) {
  std::vector<LibvisioPath> out;
  std::regex re(R"re(<path d="([^"]*)"\s*style="([^"]*)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
    LibvisioPath p;
    p.d = (*it)[1];
    std::string style = (*it)[2];
    std::smatch m;
    if (std::regex_search(style, m, std::regex(R"(fill: (#[0-9a-f]{6}))"))) p.fill = m[1];
    if (std::regex_search(style, m, std::regex(R"(stroke: (#[0-9a-f]{6}))"))) p.stroke = m[1];
    p.evenodd = style.find("evenodd") != std::string::npos;
    out.push_back(std::move(p));
  }
  return out;
}

bool Near(std::uint32_t a, std::uint32_t b) {
  for (int sh : {16, 8, 0}) {
    if (std::abs(static_cast<int>((a >> sh) & 0xFF) - static_cast<int>((b >> sh) & 0xFF)) > 48) return false;
  }
  return true;
}

std::string Hex(std::uint32_t v) { return fmt::format("#{:06X}", v); }

// One point inside each closed region libvisio draws, as deep inside as it goes while
// clear of what is drawn over it (later fills, every stroke, text): the page pixel
// (at 96 dpi) where the region's own fill, or the lack of one, shows in every raster.
struct Probe {
  int x, y;
  std::string what;
};
std::vector<Probe> Probes(const std::string& body, int w, int h, double w_pt, double h_pt,
                          const std::vector<Box>& text_pt, const fs::path& scratch) {
  std::vector<LibvisioPath> paths = Paths(body);
  std::vector<Probe> out;
  std::vector<std::string> seen;
  std::string strokes;
  for (const LibvisioPath& p : paths) {
    if (!p.stroke.empty()) strokes += "<path d=\"" + p.d + "\" fill=\"none\" stroke=\"#000000\" stroke-width=\"4\"/>";
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const LibvisioPath& p = paths[i];
    if (std::find(seen.begin(), seen.end(), p.d) != seen.end()) continue;
    seen.push_back(p.d);
    std::string rule = p.evenodd ? " fill-rule=\"evenodd\"" : "";
    Image inside = Raster(LibvisioDoc("<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/><path d=\"" + p.d +
                                          "\" fill=\"#000000\"" + rule + "/>", w_pt, h_pt),
                          w, h, scratch);
    std::string over = strokes;
    for (std::size_t j = i + 1; j < paths.size(); ++j) {
      if (!paths[j].fill.empty() && paths[j].d != p.d) {
        over += "<path d=\"" + paths[j].d + "\" fill=\"#000000\"" + (paths[j].evenodd ? " fill-rule=\"evenodd\"" : "") + "/>";
      }
    }
    for (const Box& b : text_pt) {
      over += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="#000000"/>)", b.x0 - 2, b.y0 - 2,
                          b.x1 - b.x0 + 4, b.y1 - b.y0 + 4);
    }
    Image covered = Raster(LibvisioDoc("<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>" + over, w_pt, h_pt), w, h, scratch);
    if (inside.w != w || covered.w != w) continue;
    // Distance (in pixels, 4-neighbour) from every free pixel to the nearest one that is not.
    std::vector<int> dist(static_cast<std::size_t>(w) * h, -1);
    std::vector<std::size_t> queue;
    for (std::size_t q = 0; q < dist.size(); ++q) {
      bool free = inside.px[q] == 0x000000 && covered.px[q] == 0xFFFFFF;
      int x = static_cast<int>(q % w), y = static_cast<int>(q / w);
      if (!free || x == 0 || y == 0 || x == w - 1 || y == h - 1) dist[q] = 0, queue.push_back(q);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      std::size_t q = queue[head];
      int x = static_cast<int>(q % w), y = static_cast<int>(q / w);
      for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
        int nx = x + dx, ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
        std::size_t n = static_cast<std::size_t>(ny) * w + nx;
        if (dist[n] < 0) dist[n] = dist[q] + 1, queue.push_back(n);
      }
    }
    std::size_t best = 0;
    for (std::size_t q = 0; q < dist.size(); ++q) {
      if (dist[q] > dist[best]) best = q;
    }
    // A region too thin to sample away from its edges says nothing about its fill.
    if (dist[best] < 4) continue;
    out.push_back({static_cast<int>(best % w), static_cast<int>(best / w),
                   fmt::format("path {} (libvisio fill {})", i, p.fill.empty() ? "none" : p.fill)});
  }
  return out;
}

// Whether a pixel is drawn on: a channel well below white.
bool Inked(std::uint32_t v) {
  return std::min({(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF}) < 230;
}

// The pixels within `r` (Chebyshev distance) of a drawn one.
std::vector<char> InkNear(const Image& im, int r) {
  std::vector<char> rows(im.px.size(), 0), out(im.px.size(), 0);
  for (int y = 0; y < im.h; ++y) {
    int last = -1 - r;  // the last inked column seen
    for (int x = 0; x < im.w; ++x) {
      if (Inked(im.px[static_cast<std::size_t>(y) * im.w + x])) last = x;
      if (x - last <= r) rows[static_cast<std::size_t>(y) * im.w + x] = 1;
    }
    last = im.w + r;
    for (int x = im.w - 1; x >= 0; --x) {
      if (Inked(im.px[static_cast<std::size_t>(y) * im.w + x])) last = x;
      if (last - x <= r) rows[static_cast<std::size_t>(y) * im.w + x] = 1;
    }
  }
  for (int x = 0; x < im.w; ++x) {
    for (int y = 0; y < im.h; ++y) {
      bool any = false;
      for (int d = -r; d <= r && !any; ++d) {
        int yy = y + d;
        any = yy >= 0 && yy < im.h && rows[static_cast<std::size_t>(yy) * im.w + x];
      }
      out[static_cast<std::size_t>(y) * im.w + x] = any;
    }
  }
  return out;
}

// Each line libvisio strokes, as the pixels (at 96 dpi, outside text) where its drawing
// shows it: a thin line drawn in another place changes too few pixels to tell in a
// share of the page, so each is followed on its own.
struct Stroke {
  std::vector<std::size_t> at;
  std::string what;
};
std::vector<Stroke> Strokes(const std::string& body, const Image& lv, double w_pt, double h_pt,
                            const std::vector<Box>& text_pt, const fs::path& scratch) {
  std::vector<Stroke> out;
  std::vector<std::string> seen;
  std::vector<LibvisioPath> paths = Paths(body);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const LibvisioPath& p = paths[i];
    if (p.stroke.empty() || std::find(seen.begin(), seen.end(), p.d) != seen.end()) continue;
    seen.push_back(p.d);
    std::string doc = "<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/><path d=\"" + p.d +
                      "\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1\"/>";
    for (const Box& b : text_pt) {
      doc += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="#FFFFFF"/>)", b.x0 - 2, b.y0 - 2,
                         b.x1 - b.x0 + 4, b.y1 - b.y0 + 4);
    }
    Image line = Raster(LibvisioDoc(doc, w_pt, h_pt), lv.w, lv.h, scratch);
    if (line.w != lv.w) continue;
    Stroke st;
    for (std::size_t q = 0; q < line.px.size(); ++q) {
      if (((line.px[q] >> 8) & 0xFF) < 128 && Inked(lv.px[q])) st.at.push_back(q);
    }
    // A line too short to follow says nothing about where it runs.
    if (st.at.size() < 20) continue;
    st.what = fmt::format("path {} (libvisio stroke {}, {} px)", i, p.stroke, st.at.size());
    out.push_back(std::move(st));
  }
  return out;
}

// The share of a line's pixels where `near` finds ink.
double Followed(const Stroke& s, const std::vector<char>& near) {
  std::size_t n = 0;
  for (std::size_t q : s.at) n += near[q] != 0;
  return s.at.empty() ? 1 : static_cast<double>(n) / static_cast<double>(s.at.size());
}

// Each package is measured against a reference reader: LibreOffice, unless it cannot
// read the package; then libvisio, with the reason.
enum class Reference { LibreOffice, Libvisio };
struct Figure {
  const char* file;
  Reference reference;
  const char* reason;
};
const Figure kFigures[] = {
    {"bgcolor.vsdx", Reference::LibreOffice, ""},
    {"blue-box.vsdx", Reference::LibreOffice, ""},
    {"color-boxes.vsdx", Reference::LibreOffice, ""},
    {"dwg.vsdx", Reference::LibreOffice, ""},
    {"fdo86664.vsdx", Reference::LibreOffice, ""},
    {"office_varient4.vsdx", Reference::LibreOffice, ""},
    {"qs-box.vsdx", Reference::LibreOffice, ""},
    {"recursion-cycle.vsdx", Reference::LibreOffice, ""},
    {"tab-short-prefix.vsdx", Reference::Libvisio, "LibreOffice converts no package without [Content_Types].xml"},
    {"tdf136564-WhiteTextBackground.vsdx", Reference::LibreOffice, ""},
    {"tdf154379-QuickStyleFillMatrix.vsdx", Reference::LibreOffice, ""},
    {"testfile1.vsdx", Reference::LibreOffice, ""},
    {"testfile3.vsdx", Reference::LibreOffice, ""},
    {"testfile4.vsdx", Reference::LibreOffice, ""},
    {"testfile5.vsdx", Reference::LibreOffice, ""},
    {"testfile6.vsdx", Reference::LibreOffice, ""},
};
// At most this share of the pixels outside text may differ from the reference, in the
// PDF (at 96 dpi) and in the PNG.
constexpr double kLimit = 0.02;
// At least this share of each line libvisio strokes has ink of ours within 2 pixels.
constexpr double kFollowed = 0.9;

// Every page of every sample against the readers: the share of differing pixels of
// our PDF and of our PNG against the reference reader's, and the colour of every
// region libvisio draws, at a point inside it, against both readers.
TEST(VsdxExportCompare, PagesAgainstLibreOfficeAndLibvisio) {
  LANTIX_REQUIRE_TOOL("soffice");
  LANTIX_REQUIRE_TOOL("pdfinfo");
  LANTIX_REQUIRE_TOOL("pdftoppm");
  LANTIX_REQUIRE_TOOL("pdftotext");
  LANTIX_REQUIRE_TOOL("vsd2xhtml");
  LANTIX_REQUIRE_TOOL("rsvg-convert");
  testing::TempDir dir;
  std::string files;
  for (const Figure& f : kFigures) files += " " + Q(testing::SampleDir() / f.file);
  fs::create_directories(dir.path / "lo");
  fs::create_directories(dir.path / "lopng");
  for (const char* format : {"pdf", "png"}) {
    CommandOutput("cd " + Q(dir.path) + " && soffice --headless --norestore -env:UserInstallation=file://" +
                  (dir.path / "profile").string() + " --convert-to " + format + " --outdir " +
                  Q(dir.path / (std::string(format) == "pdf" ? "lo" : "lopng")) + files + " >/dev/null 2>&1");
  }
  fs::path scratch = dir.path / "scratch.png";
  std::string table;
  for (const Figure& f : kFigures) {
    SCOPED_TRACE(f.file);
    auto vf = testing::OpenSample(f.file);
    ASSERT_TRUE(vf);
    fs::path ours = dir.path / (std::string(f.file) + ".pdf");
    fs::path lo = dir.path / "lo" / fs::path(f.file).replace_extension(".pdf");
    fs::path lopng = dir.path / "lopng" / fs::path(f.file).replace_extension(".png");
    Status st = ExportPDFMultiPage(*vf, ours.string());
    if (vf->Pages.empty()) {
      // A package of masters and no page: nothing to compare, and the export says so.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "no pages to export");
      table += fmt::format("  {:<38} no pages: \"no pages to export\"\n", f.file);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    std::vector<std::string> lv = LibvisioPages(testing::SampleDir() / f.file);
    bool by_lo = f.reference == Reference::LibreOffice;
    int pages = static_cast<int>(vf->Pages.size());
    ASSERT_EQ(Pages(ours), pages);
    if (by_lo) {
      ASSERT_TRUE(fs::exists(lo)) << "LibreOffice made no PDF";
      ASSERT_EQ(Pages(lo), pages);
    }
    ASSERT_EQ(static_cast<int>(lv.size()), pages) << "libvisio's pages";
    double worst_pdf = 0, worst_png = 0;
    int agree = 0, checked = 0, lines = 0, lines_followed = 0;
    for (int p = 1; p <= pages; ++p) {
      const Page& page = *vf->Pages[static_cast<std::size_t>(p - 1)];
      double w_in = page.Width() > 0 ? page.Width() : 8.5, h_in = page.Height() > 0 ? page.Height() : 11;
      double w_pt = w_in * 72, h_pt = h_in * 72;
      if (by_lo) {
        EXPECT_TRUE(SameSize(PageSize(ours, p), PageSize(lo, p))) << PageSize(ours, p) << " " << PageSize(lo, p);
        EXPECT_EQ(TextChars(ours, p), TextChars(lo, p)) << "page " << p;
      } else {
        EXPECT_TRUE(SameSize(PageSize(ours, p), fmtPrec(2, w_pt) + "x" + fmtPrec(2, h_pt))) << PageSize(ours, p);
      }
      for (const auto& [pdf, name] : {std::pair{ours, "ours"}, std::pair{lo, "lo"}}) {
        if (!by_lo && std::string(name) == "lo") continue;
        CommandOutput("pdftoppm -r 96 -f " + std::to_string(p) + " -l " + std::to_string(p) + " -singlefile -png " +
                      Q(pdf) + " " + Q(dir.path / name));
      }
      Image ours_pdf = LoadPNG(dir.path / "ours.png");
      ASSERT_GT(ours_pdf.w, 0);
      std::ofstream(dir.path / "lv.svg") << LibvisioDoc(lv[static_cast<std::size_t>(p - 1)], w_pt, h_pt);
      CommandOutput(fmt::format("rsvg-convert -b white -w {} -h {} -o {} {} 2>&1", ours_pdf.w, ours_pdf.h,
                                Q(dir.path / "lv.png"), Q(dir.path / "lv.svg")));
      Image lv_pdf = LoadPNG(dir.path / "lv.png");
      ASSERT_EQ(lv_pdf.w, ours_pdf.w) << "libvisio's page raster";
      Image ref_pdf = by_lo ? LoadPNG(dir.path / "lo.png") : lv_pdf;
      auto masks = WordBoxes(ours, p);
      if (by_lo) {
        auto lomasks = WordBoxes(lo, p);
        masks.insert(masks.end(), lomasks.begin(), lomasks.end());
      }
      worst_pdf = std::max(worst_pdf, DiffShare(ours_pdf, ref_pdf, masks, 96.0 / 72));
      // The PNG export of the page, at the size of LibreOffice's PNG (its first page
      // only) or, against libvisio, of the 96 dpi page.
      Image ref_png;
      if (p == 1) {
        ref_png = by_lo ? LoadPNG(lopng) : lv_pdf;
        ASSERT_GT(ref_png.w, 0) << "LibreOffice made no PNG";
        fs::path png = dir.path / "ours-page.png";
        Status pst = ExportPagePNG(page, png.string(), {ExportOptions{96, ref_png.w, ref_png.h}});
        ASSERT_TRUE(pst) << pst.error().message();
        Image ours_png = LoadPNG(png);
        worst_png = std::max(worst_png, DiffShare(ours_png, ref_png, masks, ref_png.w / w_pt));
        if (const char* keep = std::getenv("VSDX_KEEP_COMPARE")) {
          fs::copy_file(png, fs::path(keep) / (std::string(f.file) + ".png"), fs::copy_options::overwrite_existing);
        }
      }
      // The colour inside every region, ours against both readers.
      Image lo_pdf = by_lo ? ref_pdf : Image{};
      for (const Probe& pr : Probes(lv[static_cast<std::size_t>(p - 1)], ours_pdf.w, ours_pdf.h, w_pt, h_pt, masks, scratch)) {
        std::size_t at = static_cast<std::size_t>(pr.y) * ours_pdf.w + pr.x;
        std::uint32_t mine = ours_pdf.px[at], theirs = lv_pdf.px[at];
        std::string seen = fmt::format("page {} {} at ({}, {}) px: ours {}, libvisio {}", p, pr.what, pr.x, pr.y,
                                       Hex(mine), Hex(theirs));
        bool ok = Near(mine, theirs);
        if (by_lo) {
          std::uint32_t los = lo_pdf.px[at];
          seen += ", LibreOffice " + Hex(los);
          // Where the two readers differ, ours is to agree with one of them.
          ok = Near(los, theirs) ? ok && Near(mine, los) : ok || Near(mine, los);
          EXPECT_TRUE(Near(los, theirs)) << "the readers differ (a reason belongs in the table): " << seen;
        }
        if (p == 1 && ref_png.w > 0) {
          // The same point in our PNG.
          Image ours_png = LoadPNG(dir.path / "ours-page.png");
          int px = static_cast<int>(pr.x * static_cast<double>(ours_png.w) / ours_pdf.w);
          int py = static_cast<int>(pr.y * static_cast<double>(ours_png.h) / ours_pdf.h);
          std::uint32_t png_px = ours_png.px[static_cast<std::size_t>(py) * ours_png.w + px];
          seen += ", our PNG " + Hex(png_px);
          ok = ok && Near(png_px, mine);
        }
        EXPECT_TRUE(ok) << seen;
        if (std::getenv("VSDX_SHOW_PROBES")) std::cout << "    " << f.file << " " << seen << "\n";
        ++checked;
        agree += ok;
      }
      // Every line libvisio strokes, followed in ours (PDF and, on the first page, PNG)
      // and in LibreOffice's.
      std::vector<char> ours_near = InkNear(ours_pdf, 2), lo_near = by_lo ? InkNear(lo_pdf, 2) : std::vector<char>{};
      Image ours_png = p == 1 ? LoadPNG(dir.path / "ours-page.png") : Image{};
      std::vector<char> png_near = ours_png.w > 0 ? InkNear(ours_png, 2) : std::vector<char>{};
      for (const Stroke& st : Strokes(lv[static_cast<std::size_t>(p - 1)], lv_pdf, w_pt, h_pt, masks, scratch)) {
        double mine = Followed(st, ours_near);
        std::string seen = fmt::format("page {} {}: followed by our PDF {:.0f} %", p, st.what, mine * 100);
        bool ok = mine >= kFollowed;
        if (by_lo) {
          double los = Followed(st, lo_near);
          seen += fmt::format(", LibreOffice {:.0f} %", los * 100);
          EXPECT_GE(los, kFollowed) << "the readers differ (a reason belongs in the table): " << seen;
        }
        if (ours_png.w > 0) {
          Stroke scaled;
          for (std::size_t q : st.at) {
            int x = static_cast<int>(q % ours_pdf.w * static_cast<double>(ours_png.w) / ours_pdf.w);
            int y = static_cast<int>(q / ours_pdf.w * static_cast<double>(ours_png.h) / ours_pdf.h);
            scaled.at.push_back(static_cast<std::size_t>(std::min(y, ours_png.h - 1)) * ours_png.w + std::min(x, ours_png.w - 1));
          }
          double png = Followed(scaled, png_near);
          seen += fmt::format(", our PNG {:.0f} %", png * 100);
          ok = ok && png >= kFollowed;
        }
        EXPECT_TRUE(ok) << seen;
        if (std::getenv("VSDX_SHOW_PROBES")) std::cout << "    " << f.file << " " << seen << "\n";
        ++lines;
        lines_followed += ok;
      }
    }
    // Every page that libvisio fills somewhere has its fills checked.
    bool fills = std::any_of(lv.begin(), lv.end(), [](const std::string& body) {
      auto ps = Paths(body);
      return std::any_of(ps.begin(), ps.end(), [](const LibvisioPath& x) { return !x.fill.empty(); });
    });
    if (fills) {
      EXPECT_GT(checked, 0) << "no region of libvisio's could be sampled";
    }
    table += fmt::format("  {:<38} PDF {:5.2f} %  PNG {:5.2f} %  fills {}/{}  lines {}/{}  against {}{}{}\n", f.file,
                         worst_pdf * 100, worst_png * 100, agree, checked, lines_followed, lines,
                         by_lo ? "LibreOffice" : "libvisio", *f.reason ? ": " : "", f.reason);
    EXPECT_LE(worst_pdf, kLimit) << "PDF";
    EXPECT_LE(worst_png, kLimit) << "PNG";
    if (const char* keep = std::getenv("VSDX_KEEP_COMPARE")) {
      fs::copy_file(ours, fs::path(keep) / ours.filename(), fs::copy_options::overwrite_existing);
      if (by_lo) fs::copy_file(lo, fs::path(keep) / ("lo-" + lo.filename().string()), fs::copy_options::overwrite_existing);
    }
  }
  std::cout << table;
}


// The rows of column x, within `reach` pixels of row y, that are inked (darker than
// light grey): how thick a horizontal line through (x, y) is drawn.
int Thickness(const Image& im, int x, int y, int reach) {
  int n = 0;
  for (int r = std::max(0, y - reach); r <= std::min(im.h - 1, y + reach); ++r) {
    std::uint32_t v = im.px[static_cast<std::size_t>(r) * im.w + x];
    int lum = static_cast<int>(((v >> 16) & 0xFF) + ((v >> 8) & 0xFF) + (v & 0xFF)) / 3;
    n += lum < 200;
  }
  return n;
}

// The inked runs along row y from x0 to x1, the darkest row within `reach` of y taken:
// how many dashes a dashed horizontal line shows.
int Dashes(const Image& im, int x0, int x1, int y, int reach) {
  int best_row = y, best_ink = -1;
  for (int r = std::max(0, y - reach); r <= std::min(im.h - 1, y + reach); ++r) {
    int ink = 0;
    for (int x = x0; x <= x1; ++x) {
      std::uint32_t v = im.px[static_cast<std::size_t>(r) * im.w + x];
      ink += ((v >> 8) & 0xFF) < 128;
    }
    if (ink > best_ink) best_ink = ink, best_row = r;
  }
  int runs = 0;
  bool in = false;
  for (int x = x0; x <= x1; ++x) {
    std::uint32_t v = im.px[static_cast<std::size_t>(best_row) * im.w + x];
    bool dark = ((v >> 8) & 0xFF) < 128;
    runs += dark && !in;
    in = dark;
  }
  return runs;
}

// A page of plain lines exported to PNG has them as thick, and dashed as often, as
// LibreOffice's PNG of the same page shows them: lengths given in points keep their
// size against the page, whatever box the page is drawn in.
TEST(VsdxExportCompare, PNGStrokesKeepTheirSizeAgainstLibreOffice) {
  LANTIX_REQUIRE_TOOL("soffice");
  auto vf = testing::BlankPage();
  Page* page = vf->GetPage(0);
  auto line = [&](int id, double y, const std::string& cells) {
    testing::AddXMLShape(page, "<Shape ID='" + std::to_string(id) +
                                   "' Type='Shape'><Cell N='PinX' V='5.5'/><Cell N='PinY' V='" + fmtPrec(4, y) +
                                   "'/><Cell N='Width' V='8'/><Cell N='Height' V='0'/><Cell N='LocPinX' V='4'/>"
                                   "<Cell N='LocPinY' V='0'/><Cell N='LineColor' V='#000000'/>" + cells +
                                   "<Section N='Geometry' IX='0'><Cell N='NoFill' V='1'/><Row T='MoveTo' IX='1'>"
                                   "<Cell N='X' V='0'/><Cell N='Y' V='0'/></Row><Row T='LineTo' IX='2'><Cell N='X' V='8'/>"
                                   "<Cell N='Y' V='0'/></Row></Section></Shape>");
  };
  line(1, 6, "<Cell N='LineWeight' V='0.010416666666666666'/><Cell N='LinePattern' V='1'/>");  // 0.75 pt
  line(2, 4, "<Cell N='LineWeight' V='0.013888888888888888'/><Cell N='LinePattern' V='2'/>");  // 1 pt, dashed
  line(3, 2, "<Cell N='LineWeight' V='0.041666666666666664'/><Cell N='LinePattern' V='1'/>");  // 3 pt
  // And a row of capitals at 24 points.
  testing::AddXMLShape(page, "<Shape ID='4' Type='Shape'><Cell N='PinX' V='5.5'/><Cell N='PinY' V='1'/>"
                             "<Cell N='Width' V='8'/><Cell N='Height' V='0.8'/><Cell N='LocPinX' V='4'/>"
                             "<Cell N='LocPinY' V='0.4'/><Section N='Character'><Row IX='0'><Cell N='Color' V='#000000'/>"
                             "<Cell N='Size' V='0.3333333333333333'/></Row></Section><Text>HHHHHH</Text></Shape>");
  testing::TempDir dir;
  fs::path pkg = dir.path / "lines.vsdx";
  ASSERT_TRUE(vf->SaveVsdx(pkg.string()));
  CommandOutput("cd " + Q(dir.path) + " && soffice --headless --norestore -env:UserInstallation=file://" +
                (dir.path / "profile").string() + " --convert-to png --outdir " + Q(dir.path / "lo") + " " + Q(pkg) +
                " >/dev/null 2>&1");
  Image lo = LoadPNG(dir.path / "lo" / "lines.png");
  ASSERT_GT(lo.w, 0) << "LibreOffice made no PNG";
  fs::path png = dir.path / "ours.png";
  ASSERT_TRUE(ExportPagePNG(*page, png.string(), {ExportOptions{96, lo.w, lo.h}}));
  Image ours = LoadPNG(png);
  ASSERT_EQ(ours.w, lo.w);
  ASSERT_EQ(ours.h, lo.h);
  double px_per_in = lo.w / page->Width();
  auto row = [&](double y_in) { return static_cast<int>(std::lround((page->Height() - y_in) * px_per_in)); };
  int mid = static_cast<int>(5.5 * px_per_in), reach = 20;
  for (double y : {6.0, 2.0}) {
    int a = Thickness(ours, mid, row(y), reach), b = Thickness(lo, mid, row(y), reach);
    std::cout << "  line at " << y << " in: ours " << a << " px thick, LibreOffice " << b << " px\n";
    EXPECT_GT(b, 0);
    EXPECT_LE(std::abs(a - b), 1) << "line at " << y << " in: ours " << a << " px, LibreOffice " << b << " px";
  }
  // The dash lengths of our pattern table are not LibreOffice's; the PNG dashes as
  // our PDF, drawn in points, does at the same size.
  LANTIX_REQUIRE_TOOL("pdftoppm");
  fs::path pdf = dir.path / "ours.pdf";
  ASSERT_TRUE(ExportPagePDF(*page, pdf.string()));
  CommandOutput("pdftoppm -scale-to-x " + std::to_string(lo.w) + " -scale-to-y " + std::to_string(lo.h) +
                " -singlefile -png " + Q(pdf) + " " + Q(dir.path / "ours-pdf"));
  Image ours_pdf = LoadPNG(dir.path / "ours-pdf.png");
  ASSERT_EQ(ours_pdf.w, lo.w);
  int x0 = static_cast<int>(2 * px_per_in), x1 = static_cast<int>(9 * px_per_in);
  int a = Dashes(ours, x0, x1, row(4), 4), b = Dashes(ours_pdf, x0, x1, row(4), 4), c = Dashes(lo, x0, x1, row(4), 4);
  std::cout << "  dashed line: our PNG " << a << " dashes, our PDF " << b << ", LibreOffice " << c << "\n";
  EXPECT_GT(b, 10);
  EXPECT_LE(std::abs(a - b), 1) << "dashes: PNG " << a << ", PDF " << b;
  // The capitals stand as tall in our PNG as in our PDF, and within a tenth of
  // LibreOffice's (whose font may be another).
  auto tall = [&](const Image& im) {
    int top = im.h, bottom = -1;
    for (int y = row(1.4); y <= row(0.6); ++y) {
      for (int x = static_cast<int>(1.5 * px_per_in); x <= static_cast<int>(9.5 * px_per_in); ++x) {
        std::uint32_t v = im.px[static_cast<std::size_t>(y) * im.w + x];
        if (((v >> 8) & 0xFF) < 128) top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
    return bottom < 0 ? 0 : bottom - top + 1;
  };
  int ta = tall(ours), tb = tall(ours_pdf), tc = tall(lo);
  std::cout << "  24 pt capitals: our PNG " << ta << " px tall, our PDF " << tb << ", LibreOffice " << tc << "\n";
  EXPECT_GT(tc, 0);
  EXPECT_LE(std::abs(ta - tb), 1) << "capitals: PNG " << ta << " px, PDF " << tb << " px";
  EXPECT_LE(std::abs(ta - tc), std::max(2, tc / 10)) << "capitals: PNG " << ta << " px, LibreOffice " << tc << " px";
}


// ---------------------------------------------------------------------------------
// Chromium against rsvg-convert on our SVG.

// The SVG of one cell of a grid: our document, placed at (x, y) in 100 by 100 units.
std::string Cell(const std::string& svg, int x, int y) {
  std::smatch m;
  if (!std::regex_search(svg, m, std::regex(R"re(viewBox="([^"]+)")re"))) return {};
  return fmt::format(R"(<svg x="{}" y="{}" width="100" height="100" viewBox="{}">)", x, y, std::string(m[1])) +
         extractSVGContent(svg) + "</svg>\n";
}

struct Grid {
  std::string body;
  int n = 0;
  std::vector<std::string> names;
  void Add(const std::string& svg, const std::string& name) {
    body += Cell(svg, (n % 10) * 120 + 10, (n / 10) * 120 + 10);
    names.push_back(name);
    ++n;
  }
  int W() const { return 1200; }
  int H() const { return ((n + 9) / 10) * 120; }
  std::string Doc() const {
    return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}" viewBox="0 0 {} {}">)", W(), H(),
                       W(), H()) +
           "<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>\n" + body + "</svg>\n";
  }
};

// Renders `doc` with rsvg-convert and with headless chromium (in a network namespace
// of its own with only loopback, on file:// input) and compares them.
void CompareRenderers(const Grid& g, const std::string& label) {
  testing::TempDir dir;
  fs::path svg = dir.path / "grid.svg";
  std::ofstream(svg) << g.Doc();
  CommandOutput("rsvg-convert -f png -o " + Q(dir.path / "rsvg.png") + " " + Q(svg) + " 2>&1");
  CommandOutput("timeout 60 unshare -n sh -c 'ip link set lo up; HOME=" + dir.path.string() +
                " chromium --headless --no-sandbox --disable-background-networking --disable-gpu --hide-scrollbars "
                "--force-device-scale-factor=1 --window-size=" +
                std::to_string(g.W()) + "," + std::to_string(g.H()) + " --screenshot=" + (dir.path / "chrome.png").string() +
                " file://" + svg.string() + "' >/dev/null 2>&1");
  Image a = LoadPNG(dir.path / "rsvg.png"), b = LoadPNG(dir.path / "chrome.png");
  if (const char* keep = std::getenv("VSDX_KEEP_COMPARE")) {
    fs::copy_file(dir.path / "rsvg.png", fs::path(keep) / ("rsvg-" + std::to_string(g.n) + ".png"), fs::copy_options::overwrite_existing);
    fs::copy_file(dir.path / "chrome.png", fs::path(keep) / ("chrome-" + std::to_string(g.n) + ".png"), fs::copy_options::overwrite_existing);
  }
  ASSERT_EQ(a.w, g.W()) << label;
  ASSERT_EQ(b.w, g.W()) << label;
  ASSERT_EQ(a.h, b.h) << label;
  double share = DiffShare(a, b, {}, 1);
  std::cout << "  " << label << ": " << g.n << " drawings, " << fmt::format("{:.2f}", share * 100)
            << " % of pixels differ by more than 64\n";
  EXPECT_LE(share, 0.02) << label;
  // Every drawing shows in both.
  for (int i = 0; i < g.n; ++i) {
    int x0 = (i % 10) * 120 + 10, y0 = (i / 10) * 120 + 10;
    for (const auto& [im, who] : {std::pair{&a, "rsvg-convert"}, std::pair{&b, "chromium"}}) {
      int ink = 0;
      for (int y = y0; y < y0 + 100; ++y) {
        for (int x = x0; x < x0 + 100; ++x) ink += im->px[static_cast<std::size_t>(y) * im->w + x] != 0xFFFFFF;
      }
      EXPECT_GT(ink, 20) << label << ": " << g.names[i] << " is blank in " << who;
    }
  }
}

std::string Line(int id, const std::string& cells) {
  return "<Shape ID='" + std::to_string(id) +
         "' Type='Shape'><Cell N='PinX' V='1'/><Cell N='PinY' V='0.5'/><Cell N='Width' V='2'/><Cell N='Height' V='1'/>"
         "<Cell N='LocPinX' V='1'/><Cell N='LocPinY' V='0.5'/><Cell N='LineWeight' V='0.02'/>"
         "<Cell N='LineColor' V='#1F4E79'/>" + cells +
         "<Section N='Geometry' IX='0'><Cell N='NoFill' V='1'/><Row T='MoveTo' IX='1'><Cell N='X' V='0.3'/><Cell N='Y' V='0.3'/></Row>"
         "<Row T='LineTo' IX='2'><Cell N='X' V='1.7'/><Cell N='Y' V='0.7'/></Row></Section></Shape>";
}

std::string Filled(int id, const std::string& cells) {
  return "<Shape ID='" + std::to_string(id) +
         "' Type='Shape'><Cell N='PinX' V='1'/><Cell N='PinY' V='1'/><Cell N='Width' V='2'/><Cell N='Height' V='2'/>"
         "<Cell N='LocPinX' V='1'/><Cell N='LocPinY' V='1'/><Cell N='LineWeight' V='0.01'/>"
         "<Cell N='FillForegnd' V='#C00000'/><Cell N='FillBkgnd' V='#FFE699'/>" + cells +
         "<Section N='Geometry' IX='0'><Row T='MoveTo' IX='1'><Cell N='X' V='0.2'/><Cell N='Y' V='0.2'/></Row>"
         "<Row T='LineTo' IX='2'><Cell N='X' V='1.6'/><Cell N='Y' V='0.2'/></Row>"
         "<Row T='LineTo' IX='3'><Cell N='X' V='1.6'/><Cell N='Y' V='1.6'/></Row>"
         "<Row T='LineTo' IX='4'><Cell N='X' V='0.2'/><Cell N='Y' V='1.6'/></Row>"
         "<Row T='LineTo' IX='5'><Cell N='X' V='0.2'/><Cell N='Y' V='0.2'/></Row></Section></Shape>";
}

TEST(VsdxExportCompare, ChromiumAndRsvgDrawOurEffectsAlike) {
  LANTIX_REQUIRE_TOOL("chromium");
  LANTIX_REQUIRE_TOOL("rsvg-convert");
  LANTIX_REQUIRE_TOOL("unshare");
  auto vf = testing::BlankPage();
  Page* page = vf->GetPage(0);
  Grid g;
  int id = 1;
  auto add = [&](const std::string& xml, const std::string& name) {
    ShapePtr s = testing::AddXMLShape(page, xml);
    auto r = ShapeToSVG(s);
    ASSERT_TRUE(r) << name;
    ASSERT_TRUE(testing::OnlyOurMarkup(r->SVG)) << name;
    g.Add(r->SVG, name);
  };
  for (int a = 1; a <= 45; ++a) {
    add(Line(id++, "<Cell N='BeginArrow' V='" + std::to_string(a) + "'/><Cell N='EndArrow' V='" + std::to_string(a) +
                       "'/><Cell N='EndArrowSize' V='4'/>"),
        "arrow " + std::to_string(a));
  }
  for (int p = 2; p <= 23; ++p) add(Line(id++, "<Cell N='LinePattern' V='" + std::to_string(p) + "'/>"), "dash " + std::to_string(p));
  for (int p = 2; p <= 26; ++p) add(Filled(id++, "<Cell N='FillPattern' V='" + std::to_string(p) + "'/>"), "fill pattern " + std::to_string(p));
  for (int d : {0, 7, 8, 9, 10, 11}) {
    add(Filled(id++, "<Cell N='FillPattern' V='1'/><Cell N='FillGradientEnabled' V='1'/><Cell N='FillGradientDir' V='" +
                         std::to_string(d) + "'/><Cell N='FillGradientAngle' V='0.8'/>"
                         "<Section N='FillGradient'><Row IX='0'><Cell N='GradientStopColor' V='#2E75B6'/>"
                         "<Cell N='GradientStopPosition' V='0'/></Row><Row IX='1'><Cell N='GradientStopColor' V='#FFD966'/>"
                         "<Cell N='GradientStopTrans' V='0.3'/><Cell N='GradientStopPosition' V='1'/></Row></Section>"),
        "fill gradient " + std::to_string(d));
  }
  add(Line(id++, "<Cell N='LineGradientEnabled' V='1'/><Cell N='LineWeight' V='0.08'/>"
                 "<Section N='LineGradient'><Row IX='0'><Cell N='GradientStopColor' V='#FF0000'/></Row>"
                 "<Row IX='1'><Cell N='GradientStopColor' V='#0000FF'/><Cell N='GradientStopPosition' V='1'/></Row></Section>"),
      "line gradient");
  add(Filled(id++, "<Cell N='FillPattern' V='1'/><Cell N='ShapeShdwType' V='1'/><Cell N='ShapeShdwOffsetX' V='0.08'/>"
                   "<Cell N='ShapeShdwOffsetY' V='-0.08'/><Cell N='ShdwForegnd' V='#404040'/><Cell N='ShdwForegndTrans' V='0.4'/>"),
      "shadow");
  add(Filled(id++, "<Cell N='FillPattern' V='1'/><Cell N='Rounding' V='0.2'/>"), "rounded");
  CompareRenderers(g, "arrowheads, dashes, fill patterns, gradients, shadows");
  // And the shapes of the sample packages, text included.
  Grid samples;
  for (const char* name : {"testfile1.vsdx", "testfile3.vsdx", "testfile6.vsdx", "color-boxes.vsdx", "qs-box.vsdx",
                           "tdf136564-WhiteTextBackground.vsdx", "tdf154379-QuickStyleFillMatrix.vsdx"}) {
    auto sv = testing::OpenSample(name);
    for (const ShapePtr& s : sv->GetPage(0)->ChildShapes()) {
      auto r = ShapeToSVG(s);
      if (r && r->SVG.find("<path") != std::string::npos) samples.Add(r->SVG, std::string(name) + " shape " + s->ID);
    }
  }
  CompareRenderers(samples, "sample shapes");
}

}  // namespace
}  // namespace lantix::vsdx
