/*
 * Turns shapes and pages into PNG or PDF by way of SVG. PageSVG joins the drawings of a page's
 * top-level shapes into one document, which librsvg then draws onto a cairo surface in process.
 * When the SVG holds an embedded SVG picture, or that drawing fails, the same text goes to an
 * installed converter program instead, and the caller sees the converter's error. A PDF of several
 * pages is either one cairo document or, failing that, a file per page joined by a merge tool.
 * Output bytes are gathered whole before the target file is written.
 */
#include "vsdx/export.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include <fmt/format.h>

#include "vsdx/number.h"
#include "vsdx/render_internal.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

ExportOptions first(const std::vector<ExportOptions>& opts) { return opts.empty() ? ExportOptions{} : opts.front(); }

// Whether our SVG may be parsed in process: it carries no SVG picture from the package.
bool inProcess(std::string_view svg) { return svg.find("data:image/svg+xml") == std::string_view::npos; }

// Cairo's write callback; the closure is the std::string being filled. The size is tested before
// the append, so the string cannot grow past kConverterMaxOutput, and the error status tells cairo
// that the write failed.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::string*>(closure);
  if (out->size() + length > kConverterMaxOutput) return CAIRO_STATUS_WRITE_ERROR;
  out->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Owns one reference to the librsvg handle, so early returns in the renderers release it. A copy
// would drop the same reference twice; pass it by reference, as loadSVG does.
struct Handle {
  RsvgHandle* h = nullptr;
  ~Handle() {
    if (h) g_object_unref(h);
  }
};

// Parses the SVG into hd, which the caller keeps for rendering, and gives its size in pixels at
// the handle's default resolution. A caller that changes the resolution afterwards and depends on
// physical units has to measure again, as RenderSVGsToPDF does.
Result<std::pair<double, double>> loadSVG(std::string_view svg, Handle& hd) {
  GError* err = nullptr;
  hd.h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err);
  if (!hd.h) {
    std::string m = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return Fail("parsing SVG: " + m);
  }
  gdouble w = 0, h = 0;
  // A document without a usable width and height is measured by its drawn geometry instead; the
  // null id stands for the whole document.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(hd.h, &w, &h) || w <= 0 || h <= 0) {
    RsvgRectangle ink{}, logical{};
    if (rsvg_handle_get_geometry_for_element(hd.h, nullptr, &ink, &logical, nullptr)) w = logical.width, h = logical.height;
  }
  // Written as a negated comparison so that NaN is caught too. If either side is unusable both are
  // replaced, which keeps the divisions by w and h in RenderSVGToPNG defined.
  if (!(w > 0) || !(h > 0)) w = 100, h = 100;
  return std::pair<double, double>{w, h};
}

// For programs that write their result to a file: success needs both a good run and a file that
// can be read back within kConverterMaxOutput. The label opens the error text.
Result<std::string> runToFile(const std::string& program, const std::vector<std::string>& args,
                              const std::string& produced, const std::string& label) {
  auto r = runConverter(program, args, {});
  if (!r) return Fail(fmt::format("{}: {} (stderr: )", label, r.error().message()));
  auto bytes = readCapped(produced, kConverterMaxOutput);
  if (!bytes) return Fail(fmt::format("{}: {}", label, bytes.error().message()));
  return bytes;
}

}  // namespace

// Returns what lies between the first '>' and the last closing svg tag, so nested svg elements
// survive. The first '>' has to end the root tag: a declaration before it would leave the root tag
// in the result. Without both marks the result is empty, and PageSVG skips the shape.
std::string extractSVGContent(std::string_view svg) {
  std::size_t open = svg.find('>');
  std::size_t close = svg.rfind("</svg>");
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return {};
  return std::string(svg.substr(open + 1, close - open - 1));
}

Result<std::string> PageSVG(const Page& page, bool points, const ExportOptions& o) {
  double pw = page.Width(), ph = page.Height();
  // A missing or negative size becomes 8.5 by 11 inches, which also keeps the division by pw below
  // from meeting zero.
  if (pw <= 0) pw = 8.5;
  if (ph <= 0) ph = 11;
  // In points the box of an 8.5 by 11 page is 612 by 792. Otherwise it is 100 units wide: k is
  // about 11.76 and H about 129.41, and at 96 DPI the header asks for 100 by 129 pixels, at 192
  // DPI for 200 by 259.
  double k = points ? 72 : 100 / pw;
  double W = pw * k, H = ph * k;
  std::string doc;
  if (points) {
    doc = fmt::format(R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {:.2f} {:.2f}" width="{:.2f}pt" height="{:.2f}pt">)~",
                      W, H, W, H);
  } else {
    doc = fmt::format(R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {:.2f} {:.2f}" width="{:.0f}" height="{:.0f}">)~",
                      W, H, o.DPI * W / 96, o.DPI * H / 96);
  }
  // Each top-level shape is drawn once at 72 units per inch, so that what the
  // emitter gives in points (stroke widths, dashes, line ends, text, shadow offsets)
  // keeps its size against the geometry, and moved to its place on the page box:
  // page = Fpage · World · Flocal⁻¹ · Rc⁻¹, where Fpage maps page inches to the box
  // (k units per inch), Flocal is the shape's own output mapping and Rc the rotation
  // the emitter already applied about the drawing's centre.
  constexpr double ks = 72;
  for (const ShapePtr& s : page.ChildShapes()) {
    StyleCache& cache = RenderStyleCache(*s);
    // The sign of the height is kept in sh because it decides below where the drawing's y = 0
    // lies; the drawing size itself uses absolute values.
    double sh = toFloat(cache.cellValue(*s, "Height"));
    double w = std::fabs(toFloat(cache.cellValue(*s, "Width"))), h = std::fabs(sh);
    // A flat or upright line has a zero side; one inch stands in for it. The same w and h must go
    // to WithSize and to the matrices below, or the shape lands in the wrong place.
    if (w == 0) w = 1;
    if (h == 0) h = 1;
    // Each shape may take what the page's bound leaves.
    const std::size_t left = o.MaxSVGBytes - std::min(o.MaxSVGBytes, doc.size());
    // The header alone can exceed a very small bound; the min above then leaves 0 instead of
    // letting the unsigned subtraction wrap round.
    auto svg = ShapeToSVG(s, {WithSize(w * ks, h * ks), WithMaxBytes(left)});
    // Running out of the byte bound fails the whole page, while another failure in one shape only
    // leaves that shape out.
    if (!svg && svg.error().Is(ErrSVGTooLarge)) return FailWrap(svg.error(), "page " + Quoted(page.name));
    if (!svg) continue;
    std::string content = extractSVGContent(svg->SVG);
    if (content.empty()) continue;
    WorldTransform world = ComputeShapeTransform(*s, WorldTransform{}, &cache)->World;
    // Page y runs upwards and SVG y downwards, hence the negative scale and the shift by H: on an
    // 11 inch page in points, y = 0 maps to 792 and y = 11 to 0.
    WorldTransform fpage{k, 0, 0, -k, 0, H};                     // page inches -> output
    // Shape output -> shape inches. The emitter draws a shape of negative height (a
    // connector running downwards, its geometry below y = 0) at y = -y·ks, the others
    // at y = (h - y)·ks.
    WorldTransform flocalInv{1 / ks, 0, 0, -1 / ks, 0, sh < 0 ? 0 : h};
    double a = toFloat(cache.cellValue(*s, "Angle"));
    WorldTransform rc;
    if (a != 0) {
      // rotate(deg cx cy) in output space, deg = −a in degrees.
      double cx = w * ks / 2, cy = h * ks / 2;
      // Moves the centre to the origin, turns, and moves back. The angle is negated because output
      // y points down.
      rc = Translate(cx, cy).Multiply(Rotate(-a)).Multiply(Translate(-cx, -cy));
    }
    // The rightmost matrix acts first. For an unrotated shape 2 inches high whose World only lifts
    // it by 3, on an 11 inch page in points, output y = 0 becomes 2, then 5, then 792 - 360 = 432.
    // Undoing rc keeps the shape from being turned twice.
    WorldTransform m = fpage.Multiply(world).Multiply(flocalInv).Multiply(rc.Inverse());
    doc += fmt::format("\n<g transform=\"matrix({},{},{},{},{},{})\">", fmtPrec(6, m.A), fmtPrec(6, m.B),
                       fmtPrec(6, m.C), fmtPrec(6, m.D), fmtPrec(6, m.E), fmtPrec(6, m.F));
    doc += content;
    doc += "</g>";
    // Tested again here because the bound given to the shape did not count the group element
    // wrapped around its content.
    if (doc.size() > o.MaxSVGBytes) {
      return Fail(Error(ErrSVGTooLarge, fmt::format("page {} takes more than {} bytes of SVG", Quoted(page.name),
                                                    o.MaxSVGBytes)));
    }
  }
  doc += "\n</svg>";
  return doc;
}

// Given both width and height, the image has just that size; given one, the other follows the
// document's proportions, so a 100 by 50 drawing with width 200 becomes 200 by 100; given neither,
// the document's own size holds.
Result<std::string> RenderSVGToPNG(std::string_view svg, int width, int height, double dpi) {
  Handle hd;
  auto size = loadSVG(svg, hd);
  if (!size) return Fail(size.error());
  auto [w, h] = *size;
  if (dpi > 0) rsvg_handle_set_dpi(hd.h, dpi);
  double pxW = w, pxH = h;
  if (width > 0 && height > 0) pxW = width, pxH = height;
  else if (width > 0) pxH = h * width / w, pxW = width;
  else if (height > 0) pxW = w * height / h, pxH = height;
  // Must come before the casts to int: it turns away NaN, infinite and huge values, for which the
  // conversion would not be defined.
  if (!(pxW > 0 && pxH > 0 && pxW < 65536 && pxH < 65536)) return Fail("PNG export: image size out of range");
  int iw = std::max(1, static_cast<int>(std::lround(pxW))), ih = std::max(1, static_cast<int>(std::lround(pxH)));
  // Four bytes per pixel, worked out in double so the product cannot overflow an int. An image of
  // 8192 by 8192 is exactly 256 MiB and passes; one more column does not.
  if (static_cast<double>(iw) * ih * 4 > 256.0 * 1024 * 1024) return Fail("PNG export: image too large");
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iw, ih);
  cairo_t* cr = cairo_create(surf);
  RsvgRectangle vp{0, 0, static_cast<double>(iw), static_cast<double>(ih)};
  GError* err = nullptr;
  bool ok = rsvg_handle_render_document(hd.h, cr, &vp, &err);
  cairo_destroy(cr);
  std::string out;
  if (ok) cairo_surface_write_to_png_stream(surf, appendBytes, &out);
  cairo_surface_destroy(surf);
  if (!ok) {
    std::string m = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return Fail("rendering SVG: " + m);
  }
  if (out.empty()) return Fail("rendering SVG: no PNG written");
  return out;
}

// Writes one PDF page per SVG, in the order given. The first failure ends the loop and is kept in
// a string, so cairo is torn down in one place and the partial document is dropped.
Result<std::string> RenderSVGsToPDF(const std::vector<std::string>& svgs) {
  if (svgs.empty()) return Fail("no pages to export");
  std::string out;
  // The size here is only a start; it is replaced for each page before anything is drawn on it.
  cairo_surface_t* surf = cairo_pdf_surface_create_for_stream(appendBytes, &out, 612, 792);
  cairo_t* cr = cairo_create(surf);
  std::string failure;
  for (const std::string& svg : svgs) {
    Handle hd;
    auto size = loadSVG(svg, hd);
    if (!size) {
      failure = size.error().message();
      break;
    }
    // 72 points per inch; the documents give their sizes in points.
    rsvg_handle_set_dpi(hd.h, 72);
    // Measured again because loadSVG ran before the resolution was set. At 72 DPI a width of 612pt
    // gives 612 pixels, which equals 612 PDF units; at 96 it would give 816.
    gdouble w = 0, h = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(hd.h, &w, &h) || w <= 0 || h <= 0) w = size->first, h = size->second;
    cairo_pdf_surface_set_size(surf, w, h);
    RsvgRectangle vp{0, 0, w, h};
    GError* err = nullptr;
    if (!rsvg_handle_render_document(hd.h, cr, &vp, &err)) {
      failure = std::string("rendering SVG: ") + (err ? err->message : "unknown error");
      if (err) g_error_free(err);
      break;
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes the rest of the PDF through appendBytes, so out is complete only after this,
  // and a refused write shows in the status. Read the status before the surface is destroyed.
  cairo_surface_finish(surf);
  cairo_status_t st = cairo_surface_status(surf);
  cairo_surface_destroy(surf);
  if (!failure.empty()) return Fail(failure);
  if (st != CAIRO_STATUS_SUCCESS) return Fail(std::string("writing PDF: ") + cairo_status_to_string(st));
  return out;
}

// ---------------------------------------------------------------------------------
// The converter chain.

std::vector<std::string> rsvgConvertArgs(std::string_view format, int width, int height, double dpi) {
  // Zero or negative values leave their options out, so the program falls back on its own
  // defaults. For png, width 200, height 0 and 96 DPI the list is -f png -d 96 -p 96 -w 200.
  std::vector<std::string> a{"-f", std::string(format)};
  if (dpi > 0) {
    a.insert(a.end(), {"-d", fmt::format("{:.0f}", dpi), "-p", fmt::format("{:.0f}", dpi)});
  }
  if (width > 0) a.insert(a.end(), {"-w", std::to_string(width)});
  if (height > 0) a.insert(a.end(), {"-h", std::to_string(height)});
  return a;
}

Result<std::vector<std::string>> inkscapeConvertArgs(const std::string& input, const std::string& out,
                                                     std::string_view format, int width, int height, double dpi) {
  // For PDF the width, height and resolution are not passed on.
  if (format == "pdf") return std::vector<std::string>{input, "--export-type=pdf", "--export-filename=" + out};
  if (format != "png") return Fail(fmt::format("unsupported format: {}", format));
  std::vector<std::string> a{input, "--export-type=png", "--export-filename=" + out};
  if (dpi > 0) a.push_back(fmt::format("--export-dpi={:.0f}", dpi));
  if (width > 0) a.push_back(fmt::format("--export-width={}", width));
  if (height > 0) a.push_back(fmt::format("--export-height={}", height));
  return a;
}

namespace {

// The first program found decides: if rsvg-convert is installed and fails, its error is returned
// and inkscape is not tried.
Result<std::string> convert(std::string_view svg, std::string_view format, int width, int height, double dpi) {
  if (hasCommand("rsvg-convert")) {
    // From standard input rsvg-convert loads no external file.
    auto r = runConverter("rsvg-convert", rsvgConvertArgs(format, width, height, dpi), svg);
    if (!r) return Fail(fmt::format("rsvg-convert: {} (stderr: )", r.error().message()));
    return r;
  }
  if (hasCommand("inkscape")) {
    PrivateDir dir("visio-XXXXXX");
    if (dir.path.empty()) return Fail("creating temp file: no private directory");
    std::string in = dir.path + "/in.svg", out = dir.path + "/out." + std::string(format);
    if (Status st = writeWhole(in, svg); !st) return Fail("writing temp file: " + st.error().message());
    auto args = inkscapeConvertArgs(in, out, format, width, height, dpi);
    if (!args) return Fail(args.error());
    return runToFile("inkscape", *args, out, "inkscape");
  }
  return Fail(fmt::format("{} export requires rsvg-convert or inkscape to be installed",
                          format == "png" ? "PNG" : "PDF"));
}

}  // namespace

// The target is touched only once the conversion has succeeded, so a failed one leaves an existing
// file as it was.
Status svgToPNG(std::string_view svg, const std::string& out, int width, int height, double dpi) {
  auto r = convert(svg, "png", width, height, dpi);
  if (!r) return Fail(r.error());
  return writeFileBytes(out, *r);
}

Status svgToPDF(std::string_view svg, const std::string& out, int width, int height, double dpi) {
  auto r = convert(svg, "pdf", width, height, dpi);
  if (!r) return Fail(r.error());
  return writeFileBytes(out, *r);
}

Status mergePDFs(const std::vector<std::string>& inputs, const std::string& out) {
  // A single input is copied as it is, so a one-page export needs no merge tool. This read has its
  // own bound of 2 GiB.
  if (inputs.size() == 1) {
    auto bytes = readCapped(inputs[0], 1ull << 31);
    if (!bytes) return Fail(bytes.error());
    return writeFileBytes(out, *bytes);
  }
  PrivateDir dir("visio-merge-XXXXXX");
  if (dir.path.empty()) return Fail("PDF merge: no private directory");
  std::string merged = dir.path + "/merged.pdf";
  Result<std::string> bytes;
  if (hasCommand("pdfunite")) {
    std::vector<std::string> args = inputs;
    // pdfunite takes the output as its last argument, after the inputs in page order.
    args.push_back(merged);
    bytes = runToFile("pdfunite", args, merged, "pdfunite");
  } else if (hasCommand("pdftk")) {
    std::vector<std::string> args = inputs;
    args.insert(args.end(), {"cat", "output", merged});
    bytes = runToFile("pdftk", args, merged, "pdftk");
  } else {
    return Fail("PDF merge requires pdfunite or pdftk to be installed");
  }
  if (!bytes) return Fail(bytes.error());
  return writeFileBytes(out, *bytes);
}

// ---------------------------------------------------------------------------------
// The operations.

Status ExportShapePNG(const ShapePtr& shape, const std::string& out, const std::vector<ExportOptions>& opts) {
  ExportOptions o = first(opts);
  auto svg = ShapeToSVG(shape);
  if (!svg) return FailWrap(svg.error(), "generating SVG");
  if (inProcess(svg->SVG)) {
    auto png = RenderSVGToPNG(svg->SVG, o.Width, o.Height, o.DPI);
    if (png) return writeFileBytes(out, *png);
  }
  return svgToPNG(svg->SVG, out, o.Width, o.Height, o.DPI);
}

Status ExportPagePNG(const Page& page, const std::string& out, const std::vector<ExportOptions>& opts) {
  ExportOptions o = first(opts);
  // DPI already sets the pixel size in the SVG header. At 96 DPI a Letter page is 100 by 129
  // pixels, so a Width of 1000 alone gives an image of 1000 by 1290.
  auto page_svg = PageSVG(page, false, o);
  if (!page_svg) return FailWrap(page_svg.error(), "generating SVG");
  const std::string& svg = *page_svg;
  if (inProcess(svg)) {
    auto png = RenderSVGToPNG(svg, o.Width, o.Height, o.DPI);
    if (png) return writeFileBytes(out, *png);
  }
  return svgToPNG(svg, out, o.Width, o.Height, o.DPI);
}

Status ExportPagePDF(const Page& page, const std::string& out, const std::vector<ExportOptions>& opts) {
  ExportOptions o = first(opts);
  auto page_svg = PageSVG(page, true, o);
  if (!page_svg) return FailWrap(page_svg.error(), "generating SVG");
  const std::string& svg = *page_svg;
  if (inProcess(svg)) {
    auto pdf = RenderSVGsToPDF({svg});
    if (pdf) return writeFileBytes(out, *pdf);
  }
  return svgToPDF(svg, out, o.Width, o.Height, o.DPI);
}

Status ExportPDFMultiPage(const VisioFile& vis, const std::string& out, const std::vector<ExportOptions>& opts) {
  if (vis.Pages.empty()) return Fail("no pages to export");
  ExportOptions o = first(opts);
  std::vector<std::string> svgs;
  // One page with an embedded SVG picture rules out the single in-process document for the whole
  // file.
  bool all = true;
  for (const auto& p : vis.Pages) {
    auto svg = PageSVG(*p, true, o);
    if (!svg) return FailWrap(svg.error(), "generating SVG");
    svgs.push_back(std::move(*svg));
    all = all && inProcess(svgs.back());
  }
  if (all) {
    auto pdf = RenderSVGsToPDF(svgs);
    if (pdf) return writeFileBytes(out, *pdf);
  }
  PrivateDir dir("visio-export-XXXXXX");
  if (dir.path.empty()) return Fail("creating temp dir: no private directory");
  std::vector<std::string> files;
  for (std::size_t i = 0; i < vis.Pages.size(); ++i) {
    std::string f = fmt::format("{}/page{}.pdf", dir.path, i + 1);
    // Builds the page's SVG afresh and chooses its route by itself, so here pages that can be
    // drawn in process still are.
    if (Status st = ExportPagePDF(*vis.Pages[i], f, opts); !st) {
      return FailWrap(st.error(), fmt::format("exporting page {}", i + 1));
    }
    files.push_back(f);
  }
  return mergePDFs(files, out);
}

}  // namespace lantix::vsdx
