// The export driver: page size and placement, icon rendering on a bounded set of
// worker threads, device pictures with their labels and shape data, connectors with
// cost and subnet texts, layer-2 lines, the browser's drawing, title and legend.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/work_pool.h"
#include "internal/export/visio/embedded.h"
#include "internal/export/visio/visio.h"
#include "vsdx/shape.h"
#include "vsdx/vsdxfile.h"
#include "vsdx/xml.h"
#include "vsdx/zip.h"

namespace lantix::visio {

using vsdx::ShapePtr;

// Built once, on the first call, and kept for the life of the process. If the package cannot be
// written the text stays empty, and ExportTopology then has to rely on OpenBytes to report it.
const std::string& BlankTemplate() {
  static const std::string bytes = [] {
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    // The content types first, as readers that stream the package expect.
    for (size_t pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < embedded::kBlankTemplateCount; ++i) {
        const auto& f = embedded::kBlankTemplate[i];
        bool types = std::string_view(f.name) == "[Content_Types].xml";
        // Pass 0 takes only the content types entry and pass 1 takes all the others, which keep
        // their embedded order.
        if (types != (pass == 0)) continue;
        entries.emplace_back(f.name, std::string_view(reinterpret_cast<const char*>(f.data), f.size));
      }
    }
    auto z = vsdx::WriteZip(entries);
    return z ? *z : std::string();
  }();
  return bytes;
}

namespace {

// Ranks a device's roles when it has several memberships. Ranks are compared, not combined: "asbr"
// in one area and "abr" in another end as "abr". Any other role ranks 0, and on a tie the first
// one seen stays.
int RolePriority(std::string_view r) {
  if (r == "asbr") return 1;
  if (r == "abr") return 2;
  if (r == "abr+asbr") return 3;
  return 0;
}

struct NodeDim {
  double w = 0, h = 0;
};

// Gives a borderless white box. The solid FillPattern matters beyond looks: together with a text
// it is how LayerOf recognises a label and puts it above the device pictures.
void TextBoxCells(vsdx::Shape& s, std::string_view fill_trans) {
  s.SetCellValue("LinePattern", "0");
  s.SetCellValue("FillPattern", "1");
  s.SetCellValue("FillForegnd", "#ffffff");
  s.SetCellValue("FillForegndTrans", fill_trans);
  s.SetCellValue("VerticalAlign", "1");
}

// The local pin sits at half the width and height, so x and y name the shape's centre and a later
// SetAngle turns it about that point.
ShapePtr CentredShape(vsdx::Page* page, double x, double y, double w, double h) {
  ShapePtr s = page->AddShape();
  s->SetX(x), s->SetY(y), s->SetWidth(w), s->SetHeight(h), s->SetLocX(w / 2), s->SetLocY(h / 2);
  return s;
}

// Lengths are counted in bytes, so a multi-byte UTF-8 character counts more than once. Empty text
// gives one line of length 0, and "10\nabcd" gives two lines with a longest of 4.
std::pair<size_t, size_t> LinesAndLongest(std::string_view text) {
  size_t lines = 1, longest = 0, cur = 0;
  for (char c : text) {
    if (c == '\n') {
      ++lines, longest = std::max(longest, cur), cur = 0;
    } else {
      ++cur;
    }
  }
  return {lines, std::max(longest, cur)};
}

// The box is sized from the text: 0.04 per byte of the longest line, at least 0.2, and 0.08 per
// line. The text "10\nabcd" gets 0.2 by 0.16, since 4 * 0.04 stays below the minimum. Page units
// are inches, hence text sizes written as points over 72.
ShapePtr AddEdgeLabelShape(vsdx::Page* page, std::string_view text, double x1, double y1, double x2, double y2,
                           double max_frac, double angle, double bw, double bh) {
  auto [cx, cy] = EdgeLabelCentre(x1, y1, x2, y2, max_frac, bw, bh);
  auto [lines, longest] = LinesAndLongest(text);
  ShapePtr s = CentredShape(page, cx, cy, std::max(0.04 * longest, 0.2), 0.08 * lines);
  s->SetAngle(angle);
  TextBoxCells(*s, "0.25");
  s->SetText(text);
  s->SetTextSize(4.0 / 72);
  s->AddGeometryRect();
  s->SetParagraphAlign(1);
  return s;
}

ShapePtr AddDeviceNameLabel(vsdx::Page* page, std::string_view text, double x, double y, double icon_h) {
  // Page y grows upwards, so the box hangs below the icon, overlapping it by 0.01. For an icon 0.6
  // high at y = 5 its lower edge is 4.7, the label's centre 4.635 and the label's top 4.71.
  ShapePtr s = CentredShape(page, x, y - icon_h / 2 - 0.075 + 0.01, 0.9, 0.15);
  TextBoxCells(*s, "0.15");
  s->SetText(text);
  s->SetTextSize(8.0 / 72);
  s->SetCharBold(true);
  s->SetTextColor("#000000");
  s->AddGeometryRect();
  s->SetParagraphAlign(1);
  return s;
}

// The line is drawn flat along its own width and then turned about its middle, so the geometry
// runs simply from 0 to len. Ends closer than 0.001 give no shape and a null result.
ShapePtr AddL2LinkLine(vsdx::Page* page, double x1, double y1, double x2, double y2) {
  double len = std::hypot(x2 - x1, y2 - y1);
  if (len < 0.001) return nullptr;
  ShapePtr s = page->AddShape();
  s->SetX((x1 + x2) / 2), s->SetY((y1 + y2) / 2), s->SetWidth(len), s->SetHeight(0.001);
  s->SetLocX(len / 2), s->SetLocY(0.0005);
  s->SetAngle(std::atan2(y2 - y1, x2 - x1));
  s->SetLineWeight(0.015);
  SetLineColorCell(*s, "RGB(156,163,175)");
  s->SetLinePattern(2);
  s->RemoveCell("LineCap");
  s->SetFillPattern(0);
  auto g = s->AddGeometry();
  g->AddMoveTo(0, 0);
  g->AddLineTo(len, 0);
  return s;
}

void AddLagEllipse(vsdx::Page* page, int n, double x1, double y1, double x2, double y2) {
  // Each further link adds 0.08 to the width, with a floor of 0.07: two links give 0.12 by 0.36.
  // The rotation lays the short axis along the link, so the long one crosses the parallel lines.
  double w = std::max(0.04 + 0.08 * (n - 1), 0.07), h = 3 * w;
  ShapePtr s = CentredShape(page, (x1 + x2) / 2, (y1 + y2) / 2, w, h);
  s->SetAngle(std::atan2(y2 - y1, x2 - x1));
  s->SetLineWeight(0.01);
  SetLineColorCell(*s, "RGB(156,163,175)");
  s->SetLinePattern(2);
  s->SetFillPattern(0);
  s->AddGeometry()->AddEllipse(w / 2, h / 2, w, h / 2, w / 2, h);
}

ShapePtr AddStyledTextBox(vsdx::Page* page, std::string_view text, bool bold, int align, double x, double y,
                          double w, double h, double size) {
  ShapePtr s = CentredShape(page, x, y, w, h);
  TextBoxCells(*s, "0.25");
  s->SetTextSize(size);
  s->SetText(text);
  s->AddGeometryRect();
  if (bold) s->SetCharBold(true);
  s->SetParagraphAlign(align);
  return s;
}

// Meant for level lines running left to right: the width is x2 - x1 and no angle is set, so
// differing y values would only be averaged. The callers here pass the same y twice.
ShapePtr AddLineShape(vsdx::Page* page, int pattern, std::string_view color, double x1, double y1, double x2,
                      double y2, double weight) {
  ShapePtr s = page->AddShape();
  s->SetX((x1 + x2) / 2), s->SetY((y1 + y2) / 2), s->SetWidth(x2 - x1), s->SetHeight(0.01);
  s->SetLocX((x2 - x1) / 2), s->SetLocY(0.005);
  s->SetLinePattern(pattern);
  SetLineColorCell(*s, color);
  s->SetLineWeight(weight);
  s->SetFillPattern(0);
  auto g = s->AddGeometry();
  g->AddRelMoveTo(0, 0.5);
  g->AddRelLineTo(1, 0.5);
  return s;
}

void AddTitleBlock(vsdx::Page* page, size_t devices, size_t links, const std::vector<std::string>& labels, double W) {
  // Anchored to the right page edge. Both boxes below start at x0, since each centre is offset by
  // half its width: 0.4 for 0.8 and 0.8 for 1.6.
  double x0 = W - 2.436;
  AddStyledTextBox(page, "LANTIX", true, 0, x0 + 0.4, 0.65, 0.8, 0.2, 11.0 / 72);
  std::string areas;
  for (const auto& l : labels) areas += (areas.empty() ? "" : ", ") + l;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &tm);
  std::string facts = fmt::format("{}\n{} devices · {} links\nAreas: {}", when, devices, links, areas);
  AddStyledTextBox(page, facts, false, 0, x0 + 0.8, 0.3, 1.6, 0.4, 6.0 / 72);
}

// Lists one colour swatch per area from y = 0.7 downwards in steps of 0.13, so three areas sit at
// 0.7, 0.57 and 0.44. Below them comes a row explaining the up and down line styles.
void AddLegend(vsdx::Page* page, const std::map<std::string, std::string>& colors) {
  if (colors.empty()) return;
  AddStyledTextBox(page, "Areas", true, 0, 0.8, 0.85, 0.5, 0.15, 7.0 / 72);
  double y = 0.7;
  auto labels = SortedAreaLabels(colors);
  for (const auto& l : labels) {
    ShapePtr sw = CentredShape(page, 0.5, y, 0.08, 0.08);
    sw->SetCellValue("FillPattern", "1");
    // The lookup throws on an unknown label, so SortedAreaLabels must return only keys of this
    // map.
    sw->SetCellValue("FillForegnd", colors.at(l));
    sw->SetCellValue("LinePattern", "0");
    sw->AddGeometryRect();
    AddStyledTextBox(page, l == "0.0.0.0" ? "0.0.0.0 (backbone)" : l, false, 0, 1.15, y, 1.2, 0.12, 6.0 / 72);
    y -= 0.13;
  }
  // The y left by the loop is replaced: the line row is placed from the number of areas alone.
  y = LegendLineRowY(labels.size());
  AddLineShape(page, 1, HexToVisioRGB("#374151"), 0.48, y, 0.68, y, 0.015);
  AddStyledTextBox(page, "up", false, 0, 0.83, y, 0.25, 0.12, 6.0 / 72);
  AddLineShape(page, 2, "RGB(239,68,68)", 1.05, y, 1.25, y, 0.015);
  AddStyledTextBox(page, "down", false, 0, 1.45, y, 0.35, 0.12, 6.0 / 72);
}

void AddL2LegendEntry(vsdx::Page* page, const std::map<std::string, std::string>& colors) {
  double y2 = L2LegendRowY(colors.size());
  AddLineShape(page, 2, "RGB(156,163,175)", 0.48, y2, 0.68, y2, 0.015);
  AddStyledTextBox(page, "L2 (LLDP/CDP)", false, 0, 1.05, y2, 0.8, 0.12, 6.0 / 72);
}

// Centre, top, bottom, left and right, in the shape's own coordinates.
void AddConnectionPoints(vsdx::Shape& s, double w, double h) {
  s.AddConnectionPoint(w / 2, h / 2);
  s.AddConnectionPoint(w / 2, h);
  s.AddConnectionPoint(w / 2, 0);
  s.AddConnectionPoint(0, h / 2);
  s.AddConnectionPoint(w, h / 2);
}

// Page points of one open or closed outline, with their box: relative geometry.
struct Box {
  double minx, miny, w, h;
};
// Needs at least one point; the callers pass two or more. The floor of 0.01 keeps a level or
// upright line from giving a zero size, by which the relative coordinates are later divided.
Box BoxOf(const std::vector<std::pair<double, double>>& pts) {
  double minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
  for (auto [x, y] : pts) minx = std::min(minx, x), miny = std::min(miny, y), maxx = std::max(maxx, x), maxy = std::max(maxy, y);
  return {minx, miny, std::max(maxx - minx, 0.01), std::max(maxy - miny, 0.01)};
}

// The pin is the lower left corner, matching the box's minimum, so relative geometry from 0 to 1
// covers exactly the box.
ShapePtr CornerShape(vsdx::Page* page, const Box& b) {
  ShapePtr s = page->AddShape();
  s->SetX(b.minx), s->SetY(b.miny), s->SetWidth(b.w), s->SetHeight(b.h), s->SetLocX(0), s->SetLocY(0);
  return s;
}

void DrawModelHulls(vsdx::Page* page, const RenderModel& m, const Transformer& t) {
  for (const auto& hull : m.hulls) {
    // Fewer than three corners enclose no area, so neither outline nor caption is drawn.
    if (hull.polygon.size() < 3) continue;
    std::vector<std::pair<double, double>> pts;
    for (const auto& p : hull.polygon) {
      Position q = t.Map(p.x, p.y);
      pts.emplace_back(q.X, q.Y);
    }
    Box b = BoxOf(pts);
    ShapePtr s = CornerShape(page, b);
    s->SetLineWeight(0.02);
    SetLineColorCell(*s, HexToVisioRGB(hull.color));
    s->SetLinePattern(2);
    s->SetCellValue("FillPattern", "1");
    s->SetCellValue("FillForegnd", hull.color);
    s->SetCellValue("FillForegndTrans", "0.92");
    auto g = s->AddGeometry();
    // Turns a page point into a fraction of the box: with minx = 2 and w = 4, x = 3 becomes 0.25.
    auto rel = [&](std::pair<double, double> p) { return std::pair{(p.first - b.minx) / b.w, (p.second - b.miny) / b.h}; };
    auto first = rel(pts[0]);
    g->AddRelMoveTo(first.first, first.second);
    for (size_t i = 1; i < pts.size(); ++i) {
      auto r = rel(pts[i]);
      g->AddRelLineTo(r.first, r.second);
    }
    g->AddRelLineTo(first.first, first.second);
    // The caption goes above the highest corner; among equally high ones the first is kept.
    auto top = pts[0];
    for (const auto& p : pts) {
      if (p.second > top.second) top = p;
    }
    std::string text = HullLabelText(hull.area_label);
    ShapePtr l = CentredShape(page, top.first, top.second + 0.12, 0.1 + 0.09 * text.size(), 0.18);
    l->SetCellValue("LinePattern", "0");
    // Without a solid fill LayerOf leaves the caption in the back layer with its outline, below
    // the device pictures.
    l->SetCellValue("FillPattern", "0");
    l->SetText(text);
    l->SetCharFont("Arial");
    l->SetTextSize(9.0 / 72);
    l->SetTextColor(hull.color);
    l->AddGeometryRect();
    l->SetParagraphAlign(1);
  }
}

void DrawCurvedConnector(vsdx::Page* page, const std::vector<std::pair<double, double>>& pts, std::string_view rgb,
                         int pattern, double weight) {
  if (pts.size() < 2) return;
  Box b = BoxOf(pts);
  ShapePtr s = CornerShape(page, b);
  s->SetLineWeight(weight);
  SetLineColorCell(*s, rgb);
  s->SetLinePattern(pattern);
  s->RemoveCell("LineCap");
  s->SetFillPattern(0);
  auto g = s->AddGeometry();
  auto rx = [&](double x) { return (x - b.minx) / b.w; };
  auto ry = [&](double y) { return (y - b.miny) / b.h; };
  g->AddRelMoveTo(rx(pts[0].first), ry(pts[0].second));
  // Two points leave nothing to bend, so a straight line is enough; with more, CurvePieces splits
  // the path into cubic pieces.
  if (pts.size() == 2) {
    g->AddRelLineTo(rx(pts[1].first), ry(pts[1].second));
    return;
  }
  for (const auto& c : CurvePieces(pts)) {
    // The piece's end point is passed first, followed by its two control points.
    g->AddRelCubBezTo(rx(c.ex), ry(c.ey), rx(c.ax), ry(c.ay), rx(c.bx), ry(c.by));
  }
}

void AddModelEdgeLabel(vsdx::Page* page, std::string_view text, double x, double y, double angle, double f) {
  auto [lines, longest] = LinesAndLongest(text);
  double h = (1.3 * f / 72 + 0.01) * lines;
  double w = std::max(0.62 * longest * f / 72 + 0.06, 0.18);
  ShapePtr s = CentredShape(page, x, y, w, h);
  s->SetAngle(angle);
  TextBoxCells(*s, "0.6");
  s->SetRounding(0.02);
  s->SetText(text);
  s->SetCharFont("Arial");
  s->SetTextSize(f / 72);
  s->SetTextColor("#000000");
  s->AddGeometryRect();
  s->SetParagraphAlign(1);
}

void DrawModelEdges(vsdx::Page* page, const RenderModel& m, const std::map<std::string, Position>& pos,
                    const std::map<std::string, NodeDim>& dims, const Transformer& t) {
  for (const auto& e : m.edges) {
    Position s0 = t.Map(e.sx, e.sy), t0 = t.Map(e.tx, e.ty);
    std::vector<std::pair<double, double>> cps;
    for (const auto& c : e.control_points) {
      Position q = t.Map(c.x, c.y);
      cps.emplace_back(q.X, q.Y);
    }
    std::pair<double, double> S{s0.X, s0.Y}, T{t0.X, t0.Y};
    // Moves an end of the edge from the model's point to the border of the device picture, facing
    // the next point of the path. The box is taken 0.04 smaller on each side so the line reaches
    // slightly under the picture. An end whose device is not in the maps keeps the model's point.
    auto ends = [&](const std::string& id, std::pair<double, double>& pt, std::pair<double, double> toward) {
      auto p = pos.find(id);
      auto d = dims.find(id);
      if (p == pos.end() || d == dims.end()) return;
      pt = RectEdgeIntersect(p->second.X, p->second.Y, d->second.w / 2 - 0.04, d->second.h / 2 - 0.04, toward.first,
                             toward.second);
    };
    // The source end is fixed first; with no control points the target end is then aimed at that
    // clipped point.
    ends(e.source, S, cps.empty() ? T : cps.front());
    ends(e.target, T, cps.empty() ? S : cps.back());
    std::vector<std::pair<double, double>> pts{S};
    pts.insert(pts.end(), cps.begin(), cps.end());
    pts.push_back(T);
    DrawCurvedConnector(page, pts, HexToVisioRGB(e.color), ModelEdgePattern(e.line_style), ModelEdgeWeight(e.width));
    double f = ModelLabelFontSize(e.label_size);
    for (const auto& l : e.labels) {
      if (l.text.empty()) continue;
      std::pair<double, double> at;
      double angle;
      if (l.slot == "source") {
        auto to = cps.empty() ? T : cps.front();
        at = EdgeLabelPos(S.first, S.second, to.first, to.second);
        angle = UprightAngle(to.first - S.first, to.second - S.second);
      } else if (l.slot == "target") {
        auto from = cps.empty() ? S : cps.back();
        at = EdgeLabelPos(T.first, T.second, from.first, from.second);
        angle = UprightAngle(T.first - from.first, T.second - from.second);
      } else {
        // Any slot other than source or target lands in the middle. One control point uses the
        // quadratic curve's value at its half: (0,0), (2,4), (4,0) gives (2,2). With more, the
        // control point at the middle index is used.
        if (cps.empty()) {
          at = {(S.first + T.first) / 2, (S.second + T.second) / 2};
        } else if (cps.size() == 1) {
          at = {0.25 * S.first + 0.5 * cps[0].first + 0.25 * T.first,
                0.25 * S.second + 0.5 * cps[0].second + 0.25 * T.second};
        } else {
          at = cps[cps.size() / 2];
        }
        angle = UprightAngle(T.first - S.first, T.second - S.second);
      }
      AddModelEdgeLabel(page, l.text, at.first, at.second, angle, f);
    }
  }
}

// Where a top-level shape goes in the page's order: connectors, outlines and the like
// at the back, device pictures above them, filled text boxes (labels) on top.
enum class Layer { kBack, kDevice, kLabel };

// Sorts by what the shape's XML holds, so a new kind of shape falls to the back unless it is a
// picture or group, or has both text and a solid fill.
Layer LayerOf(vsdx::XMLNode s) {
  std::string_view type = s.attribute("Type").value();
  if (type == "Foreign" || type == "Group") return Layer::kDevice;
  if (s.child("Text")) {
    for (vsdx::XMLNode c = s.child("Cell"); c; c = c.next_sibling("Cell")) {
      if (std::string_view(c.attribute("N").value()) == "FillPattern" &&
          std::string_view(c.attribute("V").value()) == "1") {
        return Layer::kLabel;
      }
    }
  }
  return Layer::kBack;
}

// The page's shapes written out as they are made, so that a drawing of thousands of
// devices never holds all its shapes as elements at once: every top-level shape but
// the devices goes to the text of its layer, and the devices are grouped from text.
struct WrittenLayers {
  // Take fills back, labels and connects; devices is filled by ExportTopology when it writes the
  // groups at the end.
  vsdx::TextDeflater back, devices, labels, connects;

  // Writes out every top-level shape made since the last call, devices aside, and the
  // connections glued since (kept as elements they would pin the freed shapes' memory).
  void Take(vsdx::Page* page) {
    vsdx::XMLNode root = page->XML()->document_element();
    vsdx::XMLNode glued = root.child("Connects");
    for (vsdx::XMLNode c = glued.first_child(); c;) {
      // The successor is fetched first because removing c ends its use as a place in the list. The
      // shape loop below does the same.
      vsdx::XMLNode next = c.next_sibling();
      connects.Append(vsdx::serializePart(c));
      glued.remove_child(c);
      c = next;
    }
    vsdx::XMLNode shapes = root.child("Shapes");
    for (vsdx::XMLNode s = shapes.child("Shape"); s;) {
      vsdx::XMLNode next = s.next_sibling("Shape");
      Layer layer = LayerOf(s);
      if (layer != Layer::kDevice) (layer == Layer::kBack ? back : labels).Append(page->TakeShapeText(s));
      s = next;
    }
  }

  // Puts the written layers in place: the back below the devices, the labels above.
  Status Place(vsdx::Page* page) {
    vsdx::XMLNode root = page->XML()->document_element();
    vsdx::XMLNode shapes = root.child("Shapes");
    auto b = back.Finish(), d = devices.Finish(), l = labels.Finish(), c = connects.Finish();
    // All four texts are finished before the page is touched, so a failure here leaves the page as
    // it was.
    if (!b || !d || !l || !c) return Fail(Code::kInternal, "deflating the drawing's shapes");
    if (!shapes) return Ok();
    if (b->size > 0) {
      page->AppendText(shapes, std::move(*b));
      // Appending puts the text last. Moving it to the front keeps connectors and outlines below
      // device shapes that are still elements on the page.
      shapes.prepend_move(shapes.last_child());
    }
    if (d->size > 0) page->AppendText(shapes, std::move(*d));
    if (l->size > 0) page->AppendText(shapes, std::move(*l));
    if (c->size > 0) page->AppendText(root.child("Connects"), std::move(*c));
    return Ok();
  }
};

// A stand-in for a device picture already written out: what a connector reads of
// the shapes it joins (the ID and the pin).
ShapePtr PinRecord(vsdx::XMLNode holder, vsdx::Page* page, const vsdx::Shape& s) {
  vsdx::XMLNode e = holder.append_child("Shape");
  e.append_attribute("ID") = s.ID.c_str();
  vsdx::addCellXML(e, "PinX", s.CellValue("PinX"), {});
  vsdx::addCellXML(e, "PinY", s.CellValue("PinY"), {});
  return vsdx::newShape(e, page, page);
}

Result<std::string> Save(vsdx::VisioFile& file) {
  auto bytes = file.SaveVsdxBytes();
  if (!bytes) return Fail(Code::kInternal, bytes.error().message());
  return std::move(*bytes);
}

// Runs every job on at most `threads` worker threads.
template <typename F>
void RunBounded(const Context& ctx, size_t jobs, int threads, F&& fn) {
  if (jobs == 0) return;
  // Never more threads than jobs and at least one: 5 jobs with a limit of 8 start 5 threads, and a
  // limit of 0 starts one.
  size_t n = std::min<size_t>(jobs, std::max(1, threads));
  std::atomic<size_t> next{0};
  std::vector<RequestThread> pool;
  for (size_t i = 0; i < n; ++i) {
    pool.emplace_back(ctx, [&] {
      // The shared counter hands each index to exactly one thread, so a job may write its own slot
      // without a lock. Quick threads simply take more jobs.
      for (size_t j; (j = next.fetch_add(1)) < jobs;) fn(j);
    });
  }
  // The threads hold references to next, fn and jobs, so they must all end before this function
  // returns.
  for (auto& t : pool) t.join();
}

}  // namespace

// Draws the graph on the template's first page and returns the package bytes. Colours, roles and
// positions are settled first, icons are then rendered in parallel, and the shapes are drawn on
// the calling thread. Shapes are written out as compressed text along the way and put in layer
// order near the end, before the title and legend. The graph is changed: devices without a
// position are removed from it. Cancellation is checked between stages and every 256 devices or
// link groups.
Result<std::string> ExportTopology(store::TopologyGraph& graph, const store::TopologyLayout* layout,
                                   const std::vector<store::InterfaceLabel>& interfaces, ExportOptions opt) {
  if (opt.IconPack.empty()) opt.IconPack = "default";
  if (opt.DisplayNameMode.empty()) opt.DisplayNameMode = "hostname";
  auto vf = vsdx::VisioFile::OpenBytes(BlankTemplate());
  if (!vf) return Fail(Code::kInternal, "opening blank template: " + vf.error().message());
  // Closes the file on every return path. It is declared after vf, so it runs while the file
  // object still exists.
  struct Closer {
    vsdx::VisioFile* f;
    ~Closer() { (void)f->Close(); }
  } closer{vf->get()};
  vsdx::VisioFile& file = **vf;
  vsdx::Page* page = file.GetPage(0);
  if (!page) return Fail(Code::kInternal, "no page in template");

  auto [pw, ph] = PageDims(static_cast<int>(graph.Devices.size()));
  page->SetWidth(pw);
  page->SetHeight(ph);
  // An empty graph gives a sized but blank page, without title or legend.
  if (graph.Devices.empty()) return Save(file);

  // Memberships.
  std::map<std::string, std::vector<std::string>> dev_labels;
  std::set<std::pair<std::string, std::string>> seen_pairs;
  std::map<std::string, std::string> role, area_label;
  std::vector<std::string> all_labels;
  for (const auto& m : graph.Memberships) {
    // A device listed twice under one area label gets that label once. This matters because more
    // than one label later makes the device an ABR.
    if (seen_pairs.insert({m.DeviceID, m.AreaLabel}).second) dev_labels[m.DeviceID].push_back(m.AreaLabel);
    auto r = role.find(m.DeviceID);
    if (r == role.end()) {
      role[m.DeviceID] = m.Role;
    } else if (RolePriority(m.Role) > RolePriority(r->second)) {
      r->second = m.Role;
    }
    area_label[m.AreaID] = m.AreaLabel;
  }
  for (const auto& d : graph.Devices) {
    // The lookup also creates an empty list for devices without memberships, which is why later
    // code tests for an empty list as well as for a missing entry.
    for (const auto& l : dev_labels[d.ID]) all_labels.push_back(l);
  }
  auto colors = BuildAreaColorMap(all_labels);

  // Positions.
  std::map<std::string, Position> saved;
  if (layout && !layout->LayoutData->is_null()) saved = ExtractSavedPositions(*layout->LayoutData);
  std::vector<std::string> ids;
  for (const auto& d : graph.Devices) ids.push_back(d.ID);
  auto positions = TransformPositions(ids, saved, pw, ph);
  // Uses the same IDs, saved positions and page size as the device positions, so that outlines and
  // edges from the model fall in the same frame as the devices.
  Transformer tf = BuildTransformer(ids, saved, pw, ph);
  // From here on every remaining device has a position. The per-device vectors below are sized
  // after this step and share its indexes.
  std::erase_if(graph.Devices, [&](const store::Device& d) { return !positions.contains(d.ID); });

  // Roles and colours, with layer-2 inheritance for devices without an area.
  std::map<std::string, std::vector<std::string>> l2adj;
  for (const auto& l : graph.Links) {
    if (l.LinkType != "l2") continue;
    l2adj[l.SourceDeviceID].push_back(l.DestDeviceID);
    l2adj[l.DestDeviceID].push_back(l.SourceDeviceID);
  }
  std::map<std::string, std::string> inherited;
  std::deque<std::string> queue;
  // Spreads area colours over layer-2 links, breadth first, to devices without an area. The
  // devices with an area seed the queue, and the first colour to arrive stays. In a chain R1 - SW1
  // - SW2 where only R1 has an area, SW1 takes R1's colour and SW2 takes it from SW1.
  for (const auto& [dev, labels] : dev_labels) {
    if (labels.empty()) continue;
    std::string c = colors[ResolveColorArea(labels.size() > 1, labels)];
    if (c.empty()) continue;
    for (const auto& nb : l2adj[dev]) {
      if (dev_labels.contains(nb) && !dev_labels[nb].empty()) continue;
      if (inherited.contains(nb)) continue;
      inherited[nb] = c;
      queue.push_back(nb);
    }
  }
  while (!queue.empty()) {
    std::string d = queue.front();
    queue.pop_front();
    for (const auto& nb : l2adj[d]) {
      if ((dev_labels.contains(nb) && !dev_labels[nb].empty()) || inherited.contains(nb)) continue;
      inherited[nb] = inherited[d];
      queue.push_back(nb);
    }
  }

  // What one device needs for its icon. All but picture is filled in before the threads start;
  // picture is set by the thread that renders it.
  struct Job {
    std::string icon_type, color;
    std::optional<ResolvedIcon> resolved;
    bool abr = false, asbr = false;
    size_t picture = 0;  // in `distinct`
  };
  std::string pack = NormalizePackID(opt.IconPack);
  std::vector<Job> jobs(graph.Devices.size());
  for (size_t i = 0; i < graph.Devices.size(); ++i) {
    const auto& d = graph.Devices[i];
    Job& j = jobs[i];
    const auto& labels = dev_labels[d.ID];
    std::string r = role.contains(d.ID) ? role[d.ID] : "";
    // Membership in several areas makes an ABR even when the recorded role does not say so.
    j.abr = r == "abr" || r == "abr+asbr" || labels.size() > 1;
    j.asbr = r == "asbr" || r == "abr+asbr";
    std::string key = ResolveColorArea(j.abr, labels);
    // The colour falls back in steps: the device's own area, then the one inherited over layer 2,
    // then the first palette entry.
    j.color = key.empty() ? "" : colors[key];
    if (j.color.empty() && inherited.contains(d.ID)) j.color = inherited[d.ID];
    if (j.color.empty()) j.color = kAreaPalette[0];
    // Roles come before the device type, so a switch that is an ABR gets the ABR router icon if
    // the pack has one. A device with both roles falls back to the ABR icon, then the ASBR icon,
    // when the combined one is missing.
    if (j.abr && j.asbr && PackHasIcon(pack, "router_abr_asbr")) {
      j.icon_type = "router_abr_asbr";
    } else if (j.abr && PackHasIcon(pack, "router_abr")) {
      j.icon_type = "router_abr";
    } else if (j.asbr && PackHasIcon(pack, "router_asbr")) {
      j.icon_type = "router_asbr";
    } else if (d.DeviceType == "switch" || d.DeviceType == "firewall") {
      j.icon_type = d.DeviceType;
    } else {
      j.icon_type = "router";
    }
    // A pseudonode is always a cloud; otherwise a choice for this device beats a default for its
    // icon type. With neither, resolved stays empty and the icon comes from the pack.
    if (d.DeviceType == "pseudonode") {
      j.resolved = ResolvedIcon{"", "", CloudIconSVG(j.color)};
    } else if (auto o = opt.DeviceOverrides.find(d.ID); o != opt.DeviceOverrides.end()) {
      j.resolved = o->second;
    } else if (auto t = opt.IconTypeDefaults.find(j.icon_type); t != opt.IconTypeDefaults.end()) {
      j.resolved = t->second;
    }
  }

  // Icons: one shared cache, at most as many converter runs at once as processors.
  IconRenderer renderer(ConverterSettings{opt.Converter, opt.ConverterTimeout});
  int threads = opt.IconThreads > 0 ? opt.IconThreads : static_cast<int>(processorCount());
  // Each distinct picture is held once: a device keeps the index of its own, so that
  // thousands of devices of a few kinds hold a few pictures.
  std::vector<IconResult> distinct;
  std::map<std::string, size_t, std::less<>> picture_of;  // PNG bytes to index
  std::mutex distinct_mu;
  auto cancelled = [&opt] { return opt.Cancelled && opt.Cancelled(); };
  auto stopped = [] { return Fail(Code::kCanceled, "the export was cancelled"); };
  RunBounded(opt.Request, jobs.size(), threads, [&](size_t i) {
    // A skipped job keeps picture 0, which may not exist. The check after the pool returns before
    // any picture is read, so Cancelled has to stay true once it has answered true.
    if (cancelled()) return;
    Job& j = jobs[i];
    auto r = j.resolved ? renderer.RenderResolved(*j.resolved, j.color) : renderer.RenderIcon(pack, j.icon_type, j.color);
    // An icon that cannot be rendered becomes a plain picture in the device's colour instead of
    // failing the export.
    IconResult got = r ? std::move(*r) : IconResult{CreateFallbackPNG(j.color, 512), 512, 512};
    // Only the lookup is locked; rendering runs in parallel. The index stored for a new picture is
    // the size of distinct before the push, which is where the push then puts it.
    std::lock_guard lock(distinct_mu);
    auto [it, added] = picture_of.try_emplace(got.PNG, distinct.size());
    if (added) distinct.push_back(std::move(got));
    j.picture = it->second;
  });

  // Device shapes. Each distinct picture is stored once and shared by reference.
  std::map<std::string, ShapePtr> pictures, labels_of;
  std::map<std::string, NodeDim> dims;
  // Each device's picture and name, written out in the group box they will share.
  std::vector<std::optional<vsdx::Page::GroupBox>> boxes(graph.Devices.size());
  std::vector<vsdx::DeflatedText> members(graph.Devices.size());
  vsdx::XMLDoc pins;
  vsdx::XMLNode pin_holder = pins.append_child("Shapes");
  WrittenLayers written;
  std::vector<std::string> media(distinct.size());  // by picture: its relationship ID
  if (cancelled()) return stopped();
  for (size_t i = 0; i < graph.Devices.size(); ++i) {
    if (i % 256 == 0 && cancelled()) return stopped();
    const auto& d = graph.Devices[i];
    Job& j = jobs[i];
    const IconResult& picture = distinct[j.picture];
    std::string& rel = media[j.picture];
    // Empty until the first device with this picture adds it to the package; later devices reuse
    // the relationship ID.
    if (rel.empty()) {
      auto added = file.AddImage(page, picture.PNG);
      if (!added) return Fail(Code::kInternal, fmt::format("adding image for {}: {}", d.RouterID, added.error().message()));
      rel = *added;
    }
    double base = d.DeviceType == "pseudonode" ? 0.3 : 0.6;
    double w = base, h = base;
    // Keeps the picture's proportions with its longer side at the base size. At 0.6, a 200 by 100
    // picture becomes 0.6 by 0.3 and a 100 by 200 one 0.3 by 0.6.
    if (picture.Width >= 1 && picture.Height >= 1) {
      double r = static_cast<double>(picture.Width) / picture.Height;
      if (r > 1) {
        h = base / r;
      } else {
        w = base * r;
      }
    }
    const Position& p = positions[d.ID];
    ShapePtr s = page->AddShape();
    s->SetX(p.X), s->SetY(p.Y), s->SetWidth(w), s->SetHeight(h), s->SetLocX(w / 2), s->SetLocY(h / 2);
    s->SetForeignData(rel);
    AddConnectionPoints(*s, w, h);
    std::string text = d.DeviceType == "pseudonode"
                           ? d.Hostname
                           : ResolveDisplayName(d.Hostname, d.DNSName, d.RouterID, opt.DisplayNameMode, d.SystemID);
    ShapePtr label = AddDeviceNameLabel(page, text, p.X, p.Y, h);
    const auto& labels = dev_labels[d.ID];
    s->AddDataProperty("Hostname", "Hostname", d.Hostname.empty() ? d.RouterID : d.Hostname);
    s->AddDataProperty("RouterID", "Router ID", d.RouterID);
    s->AddDataProperty("DeviceType", "Device Type", d.DeviceType);
    if (!d.Vendor.empty()) s->AddDataProperty("Vendor", "Vendor", d.Vendor);
    if (!d.Model.empty()) s->AddDataProperty("Model", "Model", d.Model);
    if (!d.Platform.empty()) s->AddDataProperty("Platform", "Platform", d.Platform);
    std::string role_text = j.abr && j.asbr ? "ABR+ASBR" : j.abr ? "ABR" : j.asbr ? "ASBR" : "internal";
    s->AddDataProperty("Role", "Role", role_text);
    std::string areas;
    for (const auto& l : labels) areas += (areas.empty() ? "" : ", ") + l;
    s->AddDataProperty("Areas", "Areas", areas.empty() ? "-" : areas);
    if (labels.empty()) s->AddDataProperty("Layer", "Layer", "L2 (LLDP/CDP)");
    dims[d.ID] = {w, h};
    // Copied before the shape goes into its group box, so connectors read the pin set above in
    // page coordinates.
    ShapePtr pin = PinRecord(pin_holder, page, *s);
    if (auto box = page->PlaceInGroupBox({s, label}, 0)) {
      boxes[i] = *box;
      vsdx::TextDeflater text;
      // Picture and name are compressed one device at a time and kept as text until the groups are
      // written; connectors use the pin record meanwhile.
      text.Append(page->TakeShapeText(s->xml));
      text.Append(page->TakeShapeText(label->xml));
      auto deflated = text.Finish();
      if (!deflated) return Fail(Code::kInternal, "deflating a device's shapes: " + deflated.error().message());
      members[i] = std::move(*deflated);
      pictures[d.ID] = pin;
    } else {
      pictures[d.ID] = s;
      labels_of[d.ID] = label;
    }
  }

  // Indexes for link texts.
  LinkIndexes ix;
  for (const auto& d : graph.Devices) ix.router_ids[d.ID] = d.RouterID;
  for (const auto& i : interfaces) {
    // The indexes point into interfaces, which must outlive them. For a repeated ID the last entry
    // stays, while for a repeated device, peer and area the first one does.
    ix.by_id[i.ID] = &i;
    if (!i.PeerID.empty()) ix.by_key.emplace(IfaceKey{i.DeviceID, i.PeerID, i.AreaID}, &i);
  }

  int l2_count = 0;
  // A model with edges replaces the driver's own link drawing entirely, provided the transformer
  // is valid.
  bool model_edges = tf.Valid && opt.Model && !opt.Model->edges.empty();
  if (tf.Valid && opt.Model && !opt.Model->hulls.empty()) DrawModelHulls(page, *opt.Model, tf);
  // Written before any link is drawn, so the area outlines come first in the back layer and lie
  // under the lines.
  written.Take(page);
  if (model_edges) {
    // Only the count is needed here: it decides whether the legend explains layer-2 lines.
    for (const auto& l : graph.Links) l2_count += l.LinkType == "l2";
    DrawModelEdges(page, *opt.Model, positions, dims, tf);
  } else {
    // Driver links, grouped by device pair and area (or by link for layer-2 links).
    struct Group {
      bool l2;
      std::vector<const store::Link*> links;
    };
    std::vector<Group> groups;
    // Keyed by views of the graph's own texts, which outlive the drawing: tens of
    // thousands of links make no copies of their ends.
    using Pair = std::pair<std::string_view, std::string_view>;
    std::map<std::tuple<std::string_view, std::string_view, std::string_view>, size_t> by_key;
    std::map<Pair, std::pair<int, int>> pair_counts;  // routed, layer-2
    for (const auto& l : graph.Links) {
      bool l2 = l.LinkType == "l2";
      // Ordering the two ends makes A to B and B to A the same pair. Routed links of a pair in one
      // area share a group and one connector, while a layer-2 link is keyed by its own ID and so
      // stays apart.
      auto [a, b] = std::minmax(l.SourceDeviceID, l.DestDeviceID);
      auto found = area_label.find(l.AreaID);
      std::string_view label = l2 ? std::string_view(l.ID) : found != area_label.end() ? std::string_view(found->second) : "";
      auto key = std::make_tuple(std::string_view(a), std::string_view(b), label);
      auto it = by_key.find(key);
      if (it == by_key.end()) {
        by_key.emplace(key, groups.size());
        groups.push_back({l2, {&l}});
        // Counts groups, not links, since each group is one line to be placed beside the others of
        // its pair.
        auto& pc = pair_counts[Pair(a, b)];
        (l2 ? pc.second : pc.first)++;
      } else {
        groups[it->second].links.push_back(&l);
      }
    }
    std::map<Pair, std::pair<int, int>> done;  // handled per pair: routed, layer-2
    size_t drawn = 0;
    for (const auto& g : groups) {
      if (drawn++ % 256 == 0 && cancelled()) return stopped();
      // Writes out what the previous group drew. The last group's shapes are taken after the loop.
      written.Take(page);
      const store::Link& first = *g.links[0];
      const std::string &S = first.SourceDeviceID, &D = first.DestDeviceID;
      // Links to a device that was removed for lack of a position are not drawn.
      if (!pictures.contains(S) || !pictures.contains(D)) continue;
      auto [a, b] = std::minmax(S, D);
      const Pair pk(a, b);
      auto pc = pair_counts[pk];
      auto& dn = done[pk];
      int total = g.l2 ? pc.second : pc.first;
      int index = g.l2 ? dn.second++ : dn.first++;
      Position ps = positions[S], pd = positions[D];
      NodeDim ds = dims[S], dd = dims[D];
      auto e1 = RectEdgeIntersect(ps.X, ps.Y, ds.w / 2 - 0.04, ds.h / 2 - 0.04, pd.X, pd.Y);
      auto e2 = RectEdgeIntersect(pd.X, pd.Y, dd.w / 2 - 0.04, dd.h / 2 - 0.04, ps.X, ps.Y);
      double dx = pd.X - ps.X, dy = pd.Y - ps.Y, dist = std::hypot(dx, dy);
      // Fans parallel lines out across their direction, 0.08 apart and centred: three groups get
      // -0.08, 0 and 0.08. Routed lines are pushed further when the pair has layer-2 lines, by
      // 0.16 for two of them. The distance test also guards the division below.
      if (total > 1 && dist > 0.01) {
        double off = 0.08 * (index - (total - 1) / 2.0);
        if (!g.l2 && pc.second > 0) off += 0.08 + 0.04 * pc.second;
        double nx = -dy / dist, ny = dx / dist;
        e1.first += nx * off, e1.second += ny * off, e2.first += nx * off, e2.second += ny * off;
      }
      double angle = UprightAngle(dx, dy);
      if (g.l2) {
        AddL2LinkLine(page, e1.first, e1.second, e2.first, e2.second);
        if (auto info = opt.L2Links.find(first.ID); info != opt.L2Links.end()) {
          if (!info->second.LocalPort.empty()) {
            AddEdgeLabelShape(page, info->second.LocalPort, e1.first, e1.second, e2.first, e2.second, 0.35, angle,
                              ds.w, ds.h);
          }
          if (!info->second.RemotePort.empty()) {
            // The two ends are swapped, so this label is placed from the destination's side.
            AddEdgeLabelShape(page, info->second.RemotePort, e2.first, e2.second, e1.first, e1.second, 0.35, angle,
                              dd.w, dd.h);
          }
        }
        ++l2_count;
        continue;
      }
      std::string state = first.State;
      int fwd = first.CostForward, rev = first.CostReverse;
      for (size_t k = 1; k < g.links.size(); ++k) {
        const auto* l = g.links[k];
        // One link that is up makes the whole group up. Costs take the smallest positive value,
        // with 0 meaning none yet: 0, 20 and 10 give 10.
        if (l->State == "up") state = "up";
        if (l->CostForward > 0 && (fwd == 0 || fwd > l->CostForward)) fwd = l->CostForward;
        if (l->CostReverse > 0 && (rev == 0 || rev > l->CostReverse)) rev = l->CostReverse;
      }
      std::string lbl = area_label.contains(first.AreaID) ? area_label[first.AreaID] : "";
      std::string color = colors.contains(lbl) ? colors[lbl] : kAreaPalette[0];
      std::string cost = CostDisplayString(fwd, rev, state);
      std::string subnet = BuildSubnetLabel(g.links, ix);
      std::string text = !cost.empty() && !subnet.empty() ? cost + "\n" + subnet : cost.empty() ? subnet : cost;
      auto conn = file.ConnectShapesWithStyle(page, pictures[S], pictures[D], "straight");
      // A connector that cannot be made is left out together with its labels, and the export goes
      // on.
      if (!conn || !*conn) continue;
      ShapePtr c = *conn;
      // Replaces the connector's ends with the points at the picture borders, including the
      // sideways offset.
      c->SetBeginX(e1.first), c->SetBeginY(e1.second), c->SetEndX(e2.first), c->SetEndY(e2.second);
      c->SetLineWeight(0.02);
      if (state == "down") {
        SetLineColorCell(*c, "RGB(239,68,68)");
        c->SetLinePattern(2);
      } else {
        SetLineColorCell(*c, HexToVisioRGB(color));
      }
      if (!text.empty()) {
        c->SetText(text);
        c->SetTextSize(0.05555555555555555);
        c->SetCellValue("TextBkgnd", "#ffffff");
        c->SetCellValue("TextBkgndTrans", "0.25");
        // The value fixes the angle as drawn, and the formula lets Visio work it out again when an
        // end is moved. Beyond a quarter turn it takes off half a turn so the text never stands on
        // its head: 135 degrees becomes -45.
        c->setCellValueFormula(
            "TxtAngle", fmt::format("{}", angle),
            "IF(ABS(ATAN2(EndY-BeginY,EndX-BeginX))>PI()/2,ATAN2(EndY-BeginY,EndX-BeginX)-SIGN(ATAN2(EndY-BeginY,"
            "EndX-BeginX))*PI(),ATAN2(EndY-BeginY,EndX-BeginX))");
      }
      auto [src_text, dst_text] = BuildEdgeLabels(g.links, ix);
      if (!src_text.empty()) AddEdgeLabelShape(page, src_text, ps.X, ps.Y, pd.X, pd.Y, 0.35, angle, ds.w, ds.h);
      if (!dst_text.empty()) AddEdgeLabelShape(page, dst_text, pd.X, pd.Y, ps.X, ps.Y, 0.35, angle, dd.w, dd.h);
    }
  }

  // Aggregation marks.
  if (!opt.L2Links.empty()) {
    std::map<std::pair<std::string, std::string>, int> lags;
    for (const auto& l : graph.Links) {
      auto it = opt.L2Links.find(l.ID);
      if (it == opt.L2Links.end() || it->second.LagIfName.empty()) continue;
      // Counts the aggregated links of each pair in either direction. A pair with a single one
      // gets no mark.
      lags[std::minmax(l.SourceDeviceID, l.DestDeviceID)]++;
    }
    for (const auto& [k, n] : lags) {
      if (n <= 1) continue;
      Position a = positions.contains(k.first) ? positions[k.first] : Position{};
      Position b = positions.contains(k.second) ? positions[k.second] : Position{};
      AddLagEllipse(page, n, a.X, a.Y, b.X, b.Y);
    }
  }

  written.Take(page);
  // Each device's group written out in turn: none of them is held as elements.
  for (size_t i = 0; i < graph.Devices.size(); ++i) {
    const auto& d = graph.Devices[i];
    if (boxes[i]) {
      if (auto st = page->WriteGroupOfText(*boxes[i], members[i], written.devices); !st) {
        return Fail(Code::kInternal, "writing a device's group: " + st.error().message());
      }
      // Frees the device's compressed text as soon as its group is written.
      members[i] = {};
    } else if (ShapePtr g = page->GroupShapes({pictures[d.ID], labels_of[d.ID]}, 0)) {
      written.devices.Append(page->TakeShapeText(g->xml));
    }
  }
  // Finishes the layer texts, so Take must not be called after this. The title and legend are
  // added later as ordinary shapes and therefore lie above the placed layers.
  if (Status st = written.Place(page); !st) return Fail(st.error());
  AddTitleBlock(page, graph.Devices.size(), graph.Links.size(), SortedAreaLabels(colors), pw);
  AddLegend(page, colors);
  if (l2_count > 0) AddL2LegendEntry(page, colors);
  if (cancelled()) return stopped();
  return Save(file);
}

}  // namespace lantix::visio
