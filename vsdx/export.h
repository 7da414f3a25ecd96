// Page export: one shape, one page or a whole package to PNG or PDF. Our own SVG is
// rasterised in process (librsvg and cairo); a page that embeds an SVG picture taken
// from the package goes through the external converters instead, so that no SVG of a
// user's is parsed inside the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vsdx/errors.h"
#include "vsdx/render.h"

namespace lantix::vsdx {

struct ExportOptions {
  double DPI = 96;
  int Width = 0, Height = 0;  // pixels; 0: not given
  // The most SVG one page's document may hold, its shapes together; a page past it
  // fails with ErrSVGTooLarge rather than being drawn without the shapes that did
  // not fit.
  std::size_t MaxSVGBytes = kDefaultMaxSVGBytes;
};

Status ExportShapePNG(const ShapePtr& shape, const std::string& out, const std::vector<ExportOptions>& opts = {});
Status ExportPagePNG(const Page& page, const std::string& out, const std::vector<ExportOptions>& opts = {});
Status ExportPagePDF(const Page& page, const std::string& out, const std::vector<ExportOptions>& opts = {});
Status ExportPDFMultiPage(const VisioFile& vis, const std::string& out, const std::vector<ExportOptions>& opts = {});

// The page as one SVG document: every top-level shape once, placed by its world
// transform, group members inside it. `points` sizes the page in points (PDF), else
// in a box 100 units wide (PNG). Fails with ErrSVGTooLarge past `o.MaxSVGBytes`.
Result<std::string> PageSVG(const Page& page, bool points, const ExportOptions& o);
std::string extractSVGContent(std::string_view svg);

// The converter chain, used when the in-process path may not serve.
Status svgToPNG(std::string_view svg, const std::string& out, int width, int height, double dpi);
Status svgToPDF(std::string_view svg, const std::string& out, int width, int height, double dpi);
Status mergePDFs(const std::vector<std::string>& inputs, const std::string& out);
// The arguments each converter gets (the SVG on standard input for rsvg-convert, which
// then writes the result to standard output; a file for inkscape).
std::vector<std::string> rsvgConvertArgs(std::string_view format, int width, int height, double dpi);
Result<std::vector<std::string>> inkscapeConvertArgs(const std::string& input, const std::string& out,
                                                     std::string_view format, int width, int height, double dpi);

// In-process rendering of an SVG document of ours.
Result<std::string> RenderSVGToPNG(std::string_view svg, int width, int height, double dpi);
// One PDF page per document, each page the size of its document.
Result<std::string> RenderSVGsToPDF(const std::vector<std::string>& svgs);

}  // namespace lantix::vsdx
