// Dash patterns, line and fill gradients, fill patterns and shadows.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "vsdx/color.h"
#include "vsdx/number.h"
#include "vsdx/render.h"
#include "vsdx/render_internal.h"

namespace lantix::vsdx {

std::string linePatternToSVG(long long pattern, double w) {
  // Without a positive width the lengths would come out zero or negative, so they are measured
  // against 1.
  if (w <= 0) w = 1;
  // Lengths in stroke widths; 0 is a dot.
  static const std::vector<std::vector<int>> kDash = {
      {7, 5},          {0, 5},          {7, 5, 0, 5},          {7, 5, 0, 5, 0, 5},    {7, 5, 7, 5, 0, 5},
      {19, 5, 7, 5},   {19, 5, 7, 5, 7, 5}, {3, 3},           {0, 3},                {0, 2},
      {7, 3, 0, 3},    {7, 5, 7, 5, 0, 3, 0, 3},              {10, 5, 7, 5},         {10, 5, 7, 5, 7, 5},
      {7, 5, 7, 5, 0, 5, 0, 5},       {7, 5, 0, 5, 0, 5, 0, 5},  {7, 5, 7, 5, 7, 5, 0, 5},
      {7, 5, 7, 5, 7, 5, 0, 5, 0, 5}, {2, 5},           {10, 5, 0, 5},         {10, 5, 0, 5, 0, 5},
      {10, 5, 0, 5, 0, 5, 0, 5}};
  if (pattern < 2 || pattern > 23) return {};
  std::string out;
  for (int f : kDash[static_cast<std::size_t>(pattern - 2)]) {
    if (!out.empty()) out += ' ';
    // A dash of length 0 is visible in SVG only with round or square line caps, so the dots depend
    // on the cap of the stroke.
    out += f == 0 ? std::string("0") : fmt::format("{:.2f}", f * w);
  }
  return out;
}

namespace {

// Looks only at the direct child sections in the shape's own XML, so nothing inherited is seen.
// The first match wins, and an empty node, which tests false, means there is none.
XMLNode ownSection(const Shape& s, std::string_view name) {
  for (XMLNode c : ChildElements(s.xml, "Section")) {
    if (Attr(c, "N") == name) return c;
  }
  return {};
}

std::string cellOfRow(const XMLNode& row, std::string_view name) {
  for (XMLNode c : ChildElements(row, "Cell")) {
    if (Attr(c, "N") == name) return std::string(Attr(c, "V"));
  }
  return {};
}

// Updates the named cell, creating it when the shape has none. With `formula` the value goes into
// F: a new cell then starts with V at "0", and an existing cell keeps the V it had.
void setCell(Shape& s, std::string_view name, std::string_view value, bool formula) {
  XMLNode cell = CellNamed(s.xml, name);
  if (!cell) {
    cell = AddShapeChild(s.xml, "Cell");
    SetAttr(cell, "N", name);
    SetAttr(cell, "V", formula ? "0" : value);
  }
  SetAttr(cell, formula ? "F" : "V", value);
}

}  // namespace

// Returns the stops in row order, unsorted, with colours as the cells store them; gradientToSVGDef
// validates the colours on output. A shape without XML or without the section gives an empty list.
std::vector<GradientStop> parseLineGradientStops(const Shape& s) {
  std::vector<GradientStop> out;
  if (!s.xml) return out;
  XMLNode sec = ownSection(s, "LineGradient");
  for (XMLNode row : ChildElements(sec, "Row")) {
    GradientStop g;
    g.Position = toFloat(cellOfRow(row, "GradientStopPosition"));
    g.Color = cellOfRow(row, "GradientStopColor");
    g.Trans = toFloat(cellOfRow(row, "GradientStopColorTrans"));
    out.push_back(std::move(g));
  }
  return out;
}

std::optional<LineGradient> ReadLineGradient(const Shape& s, StyleCache* cache) {
  // The cache is optional; with a null one the values are read through the shape directly.
  auto cv = [&](std::string_view n) { return cache ? cache->cellValue(s, n) : s.CellValue(n); };
  std::string en = cv("LineGradientEnabled");
  // Only these two spellings switch the gradient on; an absent cell counts as off.
  if (en != "1" && en != "TRUE") return std::nullopt;
  LineGradient g;
  g.Enabled = true;
  long long dir = 0;
  // Dir keeps its default when the cell is empty or is not an integer.
  if (std::string d = cv("LineGradientDir"); !d.empty() && ParseInt(d, dir)) g.Dir = dir;
  g.Angle = toFloat(cv("LineGradientAngle"));
  // The list may be empty or hold one stop although the gradient is enabled; gradientToSVGDef then
  // yields no definition.
  g.Stops = parseLineGradientStops(s);
  return g;
}

void SetLineGradient(Shape& s, const std::vector<GradientStop>& stops, double angle) {
  if (!s.xml) return;
  setCell(s, "LineGradientEnabled", "1", false);
  setCell(s, "LineGradientAngle", fmtFloat(angle), true);
  // The old section goes first, so its rows cannot mix with the new ones, which are numbered again
  // from 0.
  if (XMLNode old = ownSection(s, "LineGradient")) s.xml.remove_child(old);
  XMLNode sec = AddShapeChild(s.xml, "Section");
  SetAttr(sec, "N", "LineGradient");
  for (std::size_t i = 0; i < stops.size(); ++i) {
    XMLNode row = sec.append_child("Row");
    SetAttr(row, "IX", std::to_string(i));
    auto add = [&](std::string_view n, std::string_view v) {
      XMLNode c = row.append_child("Cell");
      SetAttr(c, "N", n);
      SetAttr(c, "V", v);
    };
    add("GradientStopColor", stops[i].Color);
    // Zero values are left out for a stop at the start. A stop at 0 with no transparency gets its
    // colour alone, one at 0 with 0.5 also gets the transparency, and one at position 1 gets all
    // three cells.
    if (stops[i].Position != 0) {
      add("GradientStopColorTrans", fmtFloat(stops[i].Trans));
      add("GradientStopPosition", fmtFloat(stops[i].Position));
    } else if (stops[i].Trans != 0) {
      add("GradientStopColorTrans", fmtFloat(stops[i].Trans));
    }
  }
}

void ClearLineGradient(Shape& s) {
  if (!s.xml) return;
  // An explicit 0 is written instead of removing the cell, because in Visio a shape without its
  // own cell takes the inherited value.
  setCell(s, "LineGradientEnabled", "0", false);
  if (XMLNode old = ownSection(s, "LineGradient")) s.xml.remove_child(old);
}

// ---------------------------------------------------------------------------------
// Fill patterns.

namespace {

// Tiles for patterns 2 to 9, in that order. The strings run from the top row down, and X marks a
// pixel in the foreground colour.
const char* const kBitmaps[8][8] = {
    {".......X", "......X.", ".....X..", "....X...", "...X....", "..X.....", ".X......", "X......."},
    {"XXXXXXXX", "X.......", "X.......", "X.......", "X.......", "X.......", "X.......", "X......."},
    {"X......X", ".X....X.", "..X..X..", "...XX...", "...XX...", "..X..X..", ".X....X.", "X......X"},
    {"X.......", ".X......", "..X.....", "...X....", "....X...", ".....X..", "......X.", ".......X"},
    {"XXXXXXXX", "........", "........", "........", "........", "........", "........", "........"},
    {"X.......", "X.......", "X.......", "X.......", "X.......", "X.......", "X.......", "X......."},
    {".XXX.XXX", "XX.XXX.X", ".XXX.XXX", "XX.XXX.X", ".XXX.XXX", "XX.XXX.X", ".XXX.XXX", "XX.XXX.X"},
    {".X.X.X.X", "X.X.X.X.", ".X.X.X.X", "X.X.X.X.", ".X.X.X.X", "X.X.X.X.", ".X.X.X.X", "X.X.X.X."},
};

std::string g(double v) { return fmt::format("{:g}", v); }

std::string stripHash(std::string_view c) { return std::string(!c.empty() && c[0] == '#' ? c.substr(1) : c); }

}  // namespace

// Describes a tiled fill for patterns 2 to 24 and gives nothing for others. The ID is built from
// the pattern and both colours, so equal fills share one ID: pattern 5 in #FF0000 on #FFFFFF
// starts as fillpat_5_FF0000_FFFFFF. The colours are kept as passed and checked in
// fillPatternToSVG.
std::optional<FillPatternDef> createFillPatternDef(long long pattern, std::string_view fore, std::string_view back) {
  if (pattern < 2 || pattern > 24) return std::nullopt;
  FillPatternDef d;
  d.ID = sanitizeID(fmt::format("fillpat_{}_{}_{}", pattern, stripHash(fore), stripHash(back)));
  d.PatternType = static_cast<int>(pattern);
  d.ForeColor = std::string(fore);
  d.BackColor = std::string(back);
  d.Scale = 1;
  return d;
}

// Writes one pattern element that repeats as a square tile of 6 * scale user units. Patterns 2 to
// 9 are painted from the bitmaps, 10 to 24 from circles and lines; a number outside 2 to 24 gives
// an empty string.
std::string fillPatternToSVG(long long pattern, std::string_view id_in, std::string_view fore_in,
                             std::string_view back_in, double scale) {
  if (pattern < 2 || pattern > 24) return {};
  // Written as a negated comparison so that NaN, for which each comparison is false, also falls
  // back to 1.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  double s = 6 * scale;
  // Only colours that validate reach the output, and the ID only in its safe form.
  std::string fore = resolveColor(fore_in), back = resolveColor(back_in);
  if (fore.empty()) fore = "#000000";
  if (back.empty()) back = "#FFFFFF";
  std::string id = sanitizeID(id_in);
  std::string out;
  if (pattern <= 9) {
    // The view box maps the 8 by 8 bitmap onto the tile, so at scale 1 a pixel is 0.75 units wide.
    out += fmt::format(R"~(<pattern id="{}" patternUnits="userSpaceOnUse" width="{}" height="{}" viewBox="0 0 8 8">)~",
                       id, g(s), g(s));
    // The background is painted first, and only the foreground pixels are added over it.
    out += fmt::format(R"~(<rect width="8" height="8" fill="{}" shape-rendering="crispEdges"/>)~", back);
    const auto& bm = kBitmaps[pattern - 2];
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) {
        if (bm[r][c] == 'X') {
          out += fmt::format(
              R"~(<rect x="{}" y="{}" width="1" height="1" fill="{}" shape-rendering="crispEdges"/>)~", c, r, fore);
        }
      }
    }
    return out + "</pattern>";
  }
  // There is no view box here, so coordinates are user units. Positions follow the scale, but
  // radii and stroke widths are fixed strings and do not.
  out += fmt::format(R"~(<pattern id="{}" patternUnits="userSpaceOnUse" width="{}" height="{}">)~", id, g(s), g(s));
  out += fmt::format(R"~(<rect width="{}" height="{}" fill="{}"/>)~", g(s), g(s), back);
  auto circle = [&](double cx, double cy, const char* r) {
    out += fmt::format(R"~(<circle cx="{}" cy="{}" r="{}" fill="{}"/>)~", g(cx), g(cy), r, fore);
  };
  auto hline = [&](double y, const char* w, const char* extra = "") {
    out += fmt::format(R"~(<line x1="0" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="{}"{}/>)~", g(y), g(s), g(y),
                       fore, w, extra);
  };
  auto vline = [&](double x, const char* w) {
    out += fmt::format(R"~(<line x1="{}" y1="0" x2="{}" y2="{}" stroke="{}" stroke-width="{}"/>)~", g(x), g(x), g(s),
                       fore, w);
  };
  auto diag = [&](const char* w) {
    out += fmt::format(R"~(<line x1="0" y1="0" x2="{}" y2="{}" stroke="{}" stroke-width="{}"/>)~", g(s), g(s), fore, w);
  };
  auto anti = [&](const char* w) {
    out += fmt::format(R"~(<line x1="{}" y1="0" x2="0" y2="{}" stroke="{}" stroke-width="{}"/>)~", g(s), g(s), fore, w);
  };
  switch (pattern) {
    case 10: circle(s / 2, s / 2, "1"); break;
    case 11:
      // With s = 6 the dots sit at 1.5 and 4.5 on both axes, 3 apart within the tile and across
      // its edges.
      circle(s / 4, s / 4, "1"), circle(s / 4, 3 * s / 4, "1"), circle(3 * s / 4, s / 4, "1");
      circle(3 * s / 4, 3 * s / 4, "1");
      break;
    case 12: circle(s / 2, s / 2, "0.5"); break;
    case 13: hline(s / 2, "2"); break;
    case 14: vline(s / 2, "2"); break;
    case 15: diag("1"); break;
    case 16: anti("1"); break;
    case 17: circle(s / 2, s / 2, "0.3"); break;
    case 18: hline(s / 2, "1", R"~( stroke-dasharray="2 2")~"); break;
    case 19: circle(s / 2, s / 2, "0.8"); break;
    case 20: hline(s / 2, "1"), circle(s / 4, s / 4, "0.5"); break;
    case 21: diag("2"); break;
    case 22: anti("2"); break;
    case 23: hline(s / 4, "0.5"), hline(3 * s / 4, "0.5"), vline(s / 4, "0.5"), vline(3 * s / 4, "0.5"); break;
    case 24:
      for (int i = 0; i < 4; ++i) {
        // A 4 by 4 grid with a margin of half the spacing: for s = 6 the centres are 0.75, 2.25,
        // 3.75 and 5.25, so the spacing of 1.5 continues into the next tile.
        for (int j = 0; j < 4; ++j) circle(s / 8 + i * s / 4, s / 8 + j * s / 4, "0.5");
      }
      break;
  }
  return out + "</pattern>";
}

// ---------------------------------------------------------------------------------
// Fill gradients.

std::optional<Gradient> patternFillGradient(const Shape& s, StyleCache* cache) {
  auto cv = [&](std::string_view n) { return cache ? cache->cellValue(s, n) : s.CellValue(n); };
  // Fractions are cut off, so a stored 25.7 counts as 25.
  double p = std::trunc(toFloat(cv("FillPattern")));
  // These two numbers follow directly on the last one that fillPatternToSVG draws as a tile.
  if (p != 25 && p != 26) return std::nullopt;
  std::string fore = resolveColor(cv("FillForegnd")), back = resolveColor(cv("FillBkgnd"));
  if (fore.empty()) fore = "#000000";
  if (back.empty()) back = "#FFFFFF";
  Gradient gr;
  gr.Enabled = true;
  gr.Type = "linear";
  // Pattern 25 runs from foreground to background; 26 has the foreground in the middle and the
  // background at both ends.
  if (p == 25) gr.Stops = {{0, fore, 0}, {1, back, 0}};
  else gr.Stops = {{0, back, 0}, {0.5, fore, 0}, {1, back, 0}};
  return gr;
}

// A gradient that comes from the fill pattern takes precedence over the gradient cells. Any
// gradient returned has at least two stops, which gradientToSVGDef needs to write a definition.
std::optional<Gradient> FillGradient(const Shape& s, StyleCache* cache) {
  auto cv = [&](std::string_view n) { return cache ? cache->cellValue(s, n) : s.CellValue(n); };
  if (auto pg = patternFillGradient(s, cache)) return pg;
  if (cv("FillGradientEnabled") != "1") return std::nullopt;
  Gradient gr;
  gr.Enabled = true;
  gr.Type = "linear";
  gr.Angle = toFloat(cv("FillGradientAngle"));
  double dir = std::trunc(toFloat(cv("FillGradientDir")));
  // Directions 7 to 11 are radial; any other value leaves a linear gradient that uses the angle.
  if (dir >= 7 && dir <= 11) gr.Type = "radial", gr.RadialDir = static_cast<int>(dir);
  XMLNode sec = ownSection(s, "FillGradient");
  // The second section name is tried only when the first section does not exist, not when its rows
  // yield no stops.
  if (!sec) sec = ownSection(s, "FillGradientStops");
  for (XMLNode row : ChildElements(sec, "Row")) {
    GradientStop st;
    for (XMLNode c : ChildElements(row, "Cell")) {
      std::string_view n = Attr(c, "N"), v = Attr(c, "V");
      if (n == "Color" || n == "GradientStopColor") st.Color = resolveColor(v);
      else if (n == "Trans" || n == "GradientStopTrans") st.Trans = toFloat(v);
      else if (n == "Position" || n == "GradientStopPosition") st.Position = toFloat(v);
    }
    // A row whose colour does not resolve is dropped, and so may leave fewer than two stops for
    // the steps below.
    if (!st.Color.empty()) gr.Stops.push_back(std::move(st));
  }
  // SVG expects offsets that do not decrease; a smaller one would be raised to the one before it.
  std::sort(gr.Stops.begin(), gr.Stops.end(),
            [](const GradientStop& a, const GradientStop& b) { return a.Position < b.Position; });
  if (gr.Stops.size() == 1) {
    // A single stop is doubled to reach two. One at 0.4 gets a twin at 0, and one at 0 gets a twin
    // at 1. The copy is taken by value because growing the vector may move its elements.
    GradientStop c = gr.Stops[0];
    if (c.Position != 0) c.Position = 0, gr.Stops.insert(gr.Stops.begin(), c);
    else c.Position = 1, gr.Stops.push_back(c);
  } else if (gr.Stops.empty()) {
    // Without usable stops the gradient becomes an even fill in the foreground colour.
    std::string fore = resolveColor(cv("FillForegnd"));
    if (fore.empty()) fore = "#000000";
    gr.Stops = {{0, fore, 0}, {1, fore, 0}};
  }
  return gr;
}

// Writes the gradient element that a fill or stroke refers to by ID. A null gradient or one with
// fewer than two stops gives an empty string, so a caller must not refer to the ID in that case.
std::string gradientToSVGDef(const Gradient* gr, std::string_view id_in, int dec) {
  if (!gr || gr->Stops.size() < 2) return {};
  std::string id = sanitizeID(id_in);
  auto f = [&](double v) { return fmtPrec(dec, v); };
  std::string out;
  bool radial = gr->Type == "radial";
  if (radial) {
    const char *cx = "50%", *cy = "50%", *r = "50%";
    // 7 to 10 put the centre in the top left, top right, bottom left and bottom right corner. The
    // radius of 140% nearly reaches the opposite corner, about 141% away. Other values, 11 among
    // them, keep the centre of the box.
    switch (gr->RadialDir) {
      case 7: cx = "0%", cy = "0%", r = "140%"; break;
      case 8: cx = "100%", cy = "0%", r = "140%"; break;
      case 9: cx = "0%", cy = "100%", r = "140%"; break;
      case 10: cx = "100%", cy = "100%", r = "140%"; break;
      default: break;
    }
    out += fmt::format(R"~(<radialGradient id="{}" cx="{}" cy="{}" r="{}" fx="{}" fy="{}">)~", id, cx, cy, r, cx, cy);
  } else {
    // The angle is in radians, and the ends lie opposite each other on a circle of radius 50%
    // about the centre. Angle 0 runs from (0%, 50%) to (100%, 50%), and a quarter turn from (50%,
    // 0%) to (50%, 100%).
    double c = std::cos(gr->Angle), s = std::sin(gr->Angle);
    out += fmt::format(R"~(<linearGradient id="{}" x1="{}%" y1="{}%" x2="{}%" y2="{}%">)~", id, f(50 - 50 * c),
                       f(50 - 50 * s), f(50 + 50 * c), f(50 + 50 * s));
  }
  for (const GradientStop& st : gr->Stops) {
    double op = std::clamp(1 - st.Trans, 0.0, 1.0);
    // Clamping lets NaN through, so it is caught here and drawn opaque.
    if (!std::isfinite(op)) op = 1;
    // A stop colour goes out only as a validated colour: line gradient stops hold the
    // cell text as stored.
    std::string color = resolveColor(st.Color);
    if (color.empty()) color = "#000000";
    // Full opacity is the SVG default and is left out; a transparency of 0.25 is written as 0.75.
    if (op < 1) {
      out += fmt::format(R"~(<stop offset="{}%" stop-color="{}" stop-opacity="{}"/>)~", f(st.Position * 100), color,
                         f(op));
    } else {
      out += fmt::format(R"~(<stop offset="{}%" stop-color="{}"/>)~", f(st.Position * 100), color);
    }
  }
  out += radial ? "</radialGradient>" : "</linearGradient>";
  return out;
}

std::optional<Shadow> ShapeShadow(const Shape& s) {
  // Clamped before the cast, because converting a double beyond the range of int is undefined.
  int type = static_cast<int>(std::clamp(std::trunc(toFloat(s.CellValue("ShapeShdwType"))), -1e9, 1e9));
  if (type == 0) return std::nullopt;
  Shadow sh;
  sh.Type = type;
  sh.OffsetX = toFloat(s.CellValue("ShapeShdwOffsetX"));
  sh.OffsetY = toFloat(s.CellValue("ShapeShdwOffsetY"));
  sh.Color = resolveColor(s.CellValue("ShdwForegnd"));
  if (sh.Color.empty()) sh.Color = "#000000";
  std::string trans = s.CellValue("ShdwForegndTrans");
  sh.Opacity = std::clamp(1 - toFloat(trans), 0.0, 1.0);
  // An absent transparency gives a half-opaque shadow, whereas a stored 0 stays fully opaque. That
  // is why the text is tested as well as the number.
  if (sh.Opacity == 1 && trans.empty()) sh.Opacity = 0.5;
  sh.Blur = 0;
  sh.Scale = toFloat(s.CellValue("ShapeShdwScaleFactor"));
  // A factor of 0 would shrink the shadow to nothing, so it is read as full size.
  if (sh.Scale == 0) sh.Scale = 1;
  sh.ObliqueAng = toFloat(s.CellValue("ShapeShdwObliqueAngle"));
  return sh;
}

}  // namespace lantix::vsdx
