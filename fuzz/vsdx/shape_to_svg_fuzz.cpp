// Shapes from an uploaded drawing rendered to SVG: rendering never crashes, and every
// document it writes is well-formed and holds only the elements and attributes the
// emitter itself writes, whatever the shapes' cells, texts, IDs and sections say.
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "internal/base/utf8.h"
#include "vsdx/render.h"
#include "vsdx/xml.h"

using namespace lantix::vsdx;

namespace {

const std::set<std::string_view> kElements = {"svg", "defs", "marker", "path", "linearGradient", "radialGradient",
                                              "stop", "pattern", "rect", "circle", "line", "filter",
                                              "feGaussianBlur", "g", "image", "text", "tspan"};
const std::set<std::string_view> kAttributes = {
    "xmlns", "viewBox", "id", "refX", "refY", "markerWidth", "markerHeight", "markerUnits", "orient", "overflow",
    "preserveAspectRatio", "d", "fill", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin",
    "vector-effect", "fill-opacity", "stroke-dasharray", "marker-start", "marker-end", "filter", "fill-rule", "x1",
    "y1", "x2", "y2", "cx", "cy", "r", "fx", "fy", "offset", "stop-color", "stop-opacity", "patternUnits", "width",
    "height", "shape-rendering", "x", "y", "stdDeviation", "transform", "href", "text-anchor", "dominant-baseline",
    "font-size", "font-weight", "font-style", "font-family", "text-decoration", "font-variant", "baseline-shift",
    "style", "dy", "stroke-opacity"};

void Check(const std::string& svg) {
  // Every reader takes it: UTF-8 throughout.
  if (!lantix::ValidUTF8(svg)) abort();
  pugi::xml_document doc;
  if (!doc.load_buffer(svg.data(), svg.size(), pugi::parse_default, pugi::encoding_utf8)) abort();
  if (std::string_view(doc.document_element().name()) != "svg") abort();
  for (const pugi::xpath_node& x : doc.select_nodes("//*")) {
    pugi::xml_node n = x.node();
    if (!kElements.count(n.name())) abort();
    for (pugi::xml_attribute a : n.attributes()) {
      if (!kAttributes.count(a.name())) abort();
    }
  }
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) abort();
  }
}

// With LANTIX_FUZZ_SVG_DIR set, the first outputs are kept there for xmllint.
void Keep(const std::string& svg) {
  static const char* dir = std::getenv("LANTIX_FUZZ_SVG_DIR");
  static int kept = 0;
  if (!dir || kept >= 2000) return;
  std::ofstream(std::string(dir) + "/" + std::to_string(kept++) + ".svg") << svg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The input is the inside of a page's Shapes element: one or more Shape elements.
  auto doc = ParseXML("<PageContents><Shapes>" + std::string(in) + "</Shapes></PageContents>");
  if (!doc) return 0;
  XMLNode shapes = FirstChild(RootElement(**doc), "Shapes");
  ShapePtr container = newShape(shapes, nullptr, nullptr);
  int n = 0;
  for (const ShapePtr& s : container->ChildShapes()) {
    if (++n > 8) break;
    for (double box : {100.0, 7.0}) {
      auto r = ShapeToSVG(s, {WithSize(box, box * 0.75)});
      if (!r) abort();  // emission fails only without a shape
      Check(r->SVG);
      Keep(r->SVG);
    }
  }
  return 0;
}
