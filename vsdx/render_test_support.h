// Helpers of the rendering tests: a blank page to build shapes on, and the check that
// an SVG of ours holds only the elements and attributes the emitter writes.
#pragma once

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "vsdx/render.h"
#include "vsdx/test_support.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx::testing {

// A real package whose first page has nothing on it but an empty Shapes element.
inline std::unique_ptr<VisioFile> BlankPage() {
  auto vf = OpenSample("blue-box.vsdx");
  if (!vf) return vf;
  XMLNode root = RootElement(*vf->GetPage(0)->xml);
  if (XMLNode shapes = FirstChild(root, "Shapes")) root.remove_child(shapes);
  if (XMLNode c = FirstChild(root, "Connects")) root.remove_child(c);
  root.prepend_child("Shapes");
  return vf;
}

// Appends the Shape element written in `xml` to the page and returns its record.
inline ShapePtr AddXMLShape(Page* page, const std::string& xml) {
  XMLNode shapes = FirstChild(RootElement(*page->xml), "Shapes");
  auto r = shapes.append_buffer(xml.data(), xml.size());
  EXPECT_TRUE(r) << r.description() << "\n" << xml;
  auto all = page->ChildShapes();
  return all.empty() ? nullptr : all.back();
}

inline const std::set<std::string>& AllowedElements() {
  static const std::set<std::string> k = {"svg", "defs", "marker", "path", "linearGradient", "radialGradient", "stop",
                                          "pattern", "rect", "circle", "line", "filter", "feGaussianBlur", "g",
                                          "image", "text", "tspan"};
  return k;
}

inline const std::set<std::string>& AllowedAttributes() {
  static const std::set<std::string> k = {
      "xmlns", "viewBox", "id", "refX", "refY", "markerWidth", "markerHeight", "markerUnits", "orient", "overflow",
      "preserveAspectRatio", "d", "fill", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin",
      "vector-effect", "fill-opacity", "stroke-dasharray", "marker-start", "marker-end", "filter", "fill-rule",
      "x1", "y1", "x2", "y2", "cx", "cy", "r", "fx", "fy", "offset", "stop-color", "stop-opacity", "patternUnits",
      "width", "height", "shape-rendering", "x", "y", "stdDeviation", "transform", "href", "text-anchor",
      "dominant-baseline", "font-size", "font-weight", "font-style", "font-family", "text-decoration",
      "font-variant", "baseline-shift", "style", "dy", "stroke-opacity"};
  return k;
}

// Well-formed, and every element and attribute one the emitter writes.
inline ::testing::AssertionResult OnlyOurMarkup(const std::string& svg) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(svg.data(), svg.size());
  if (!r) return ::testing::AssertionFailure() << "not well-formed: " << r.description() << "\n" << svg;
  std::string bad;
  struct W : pugi::xml_tree_walker {
    std::string* bad;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() == pugi::node_element) {
        if (!AllowedElements().count(n.name())) *bad += std::string("element ") + n.name() + "; ";
        for (auto a : n.attributes()) {
          if (!AllowedAttributes().count(a.name())) *bad += std::string("attribute ") + a.name() + "; ";
        }
      } else if (n.type() != pugi::node_pcdata) {
        *bad += "node type " + std::to_string(n.type()) + "; ";
      }
      return true;
    }
  } w;
  w.bad = &bad;
  if (!AllowedElements().count(doc.document_element().name())) bad += "root " + std::string(doc.document_element().name());
  doc.traverse(w);
  if (!bad.empty()) return ::testing::AssertionFailure() << bad << "\n" << svg;
  return ::testing::AssertionSuccess();
}

}  // namespace lantix::vsdx::testing
