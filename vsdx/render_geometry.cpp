// Geometry sections to SVG path data: rows, arcs, ellipses, NURBS and B-spline curves,
// line-end trimming under arrowheads and rounded rectangles.
#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

#include "vsdx/color.h"
#include "vsdx/formula.h"
#include "vsdx/number.h"
#include "vsdx/render.h"
#include "vsdx/render_internal.h"

namespace lantix::vsdx {
namespace {

// A cell that is missing or null reads as 0, so a row with gaps still yields numbers and the row
// code needs no checks of its own.
double cellFloat(const GeometryRow& row, const char* name) {
  auto it = row.Cells.find(name);
  if (it == row.Cells.end() || !it->second) return 0;
  return toFloat(it->second->Value());
}

// The value is preferred and the formula stands in when the value is empty; the polyline and NURBS
// rows read their text through here, so they work with either form.
std::string cellString(const GeometryRow& row, const char* name) {
  auto it = row.Cells.find(name);
  if (it == row.Cells.end() || !it->second) return {};
  std::string v = it->second->Value();
  return v.empty() ? it->second->Formula() : v;
}

// Reading stops at the first character that is not a digit, so "12a" gives 12 and an empty text
// gives 0. Once v has reached 10^12 further digits are passed over, which keeps v below 10^13 and
// rules out signed overflow.
long long leadingDigits(std::string_view s) {
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    if (v < 1'000'000'000'000LL) v = v * 10 + (c - '0');
  }
  return v;
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Splits on white space alone; a comma does not separate. A field that is not wholly a finite
// number becomes 0 rather than being dropped, so the later fields keep their positions: "1 x 3"
// gives 1, 0, 3. The trimming code counts on those positions when it picks coordinates out of a
// command.
std::vector<double> fieldsOf(std::string_view text) {
  std::vector<double> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < text.size() && !(text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
    if (j > i) {
      std::string f(text.substr(i, j - i));
      char* end = nullptr;
      double v = std::strtod(f.c_str(), &end);
      out.push_back(end && *end == '\0' && std::isfinite(v) ? v : 0);
    }
    i = j;
  }
  return out;
}

double hyp(double x, double y) { return std::hypot(x, y); }

}  // namespace

// Local coordinates run upwards and SVG's run downwards, so y is measured from the top edge: with
// rootH 2 and scaleY 72, a local y of 0.5 gives (2 - 0.5) * 72 = 108. With negativeHeight the sign
// is turned without adding the height.
std::pair<double, double> GeometryResolver::out(double lx, double ly) const {
  double y = p_.negativeHeight ? -ly * p_.scaleY : (p_.rootH - ly) * p_.scaleY;
  return {lx * p_.scaleX, y};
}

// The inverse of out, used where a curve needs the current point in local units. A scale of 0
// cannot be undone and yields 0 instead of an infinity. Change the two functions together.
std::pair<double, double> GeometryResolver::back(double x, double y) const {
  double lx = p_.scaleX != 0 ? x / p_.scaleX : 0;
  double ly = p_.scaleY != 0 ? (p_.negativeHeight ? -y / p_.scaleY : p_.rootH - y / p_.scaleY) : 0;
  return {lx, ly};
}

// An empty optional means there was no geometry or it had no rows. A result with an empty PathData
// is a different outcome: the rows were there but were hidden or drew nothing.
std::optional<ResolvedGeomResult> ResolveGeometryWithInheritAll(const Geometry* geom, const EffectiveStyle& style,
                                                                const GeometryParams& p) {
  if (!geom || geom->Rows.empty()) return std::nullopt;
  GeometryResolver r(geom, style, p);
  return r.resolve();
}

// Settles paint first, then the path, then what depends on the finished path. The style gives the
// starting values and the section's own NoFill, NoLine and NoShow cells can switch them off
// afterwards.
ResolvedGeomResult GeometryResolver::resolve() {
  const EffectiveStyle& st = style_;
  ResolvedGeomResult r;
  r.Fill = st.FillForegnd;
  if (st.FillPattern == 0 || st.FillForegndTrans >= 1 || st.NoFill || st.FillColorSource.empty()) r.Fill = "none";
  r.Stroke = st.LineColor;
  if (st.LinePattern == 0 || st.LineColorTrans >= 1 || st.NoLine) r.Stroke = "none";
  // Colours reach the output only in a form resolveColor accepts.
  if (r.Fill != "none" && resolveColor(r.Fill).empty()) r.Fill = "none";
  // Unlike a fill, which is dropped when its colour cannot be resolved, a line with such a colour
  // is still drawn, in black.
  if (r.Stroke != "none") {
    std::string c = resolveColor(r.Stroke);
    r.Stroke = c.empty() ? "#000000" : c;
  }
  r.StrokeWidth = std::isfinite(st.LineWeight) ? st.LineWeight : 0;
  r.FillOpacity = 1 - st.FillForegndTrans;
  r.LineCap = st.LineCap == 1 ? "square" : st.LineCap == 2 ? "butt" : "round";
  // A flag counts as set when its value is exactly "1"; other texts clear it. If a flag appears
  // twice, the later cell wins.
  for (const auto& c : geom_->Cells) {
    if (!c) continue;
    std::string n = c->Name();
    bool on = c->Value() == "1";
    if (n == "NoFill") r.NoFill = on;
    else if (n == "NoLine") r.NoLine = on;
    else if (n == "NoShow") r.NoShow = on;
  }
  // A hidden section returns before any path is built, so its PathData stays empty while the paint
  // fields are already filled in.
  if (r.NoShow) return r;
  if (r.NoFill) r.Fill = "none";
  if (st.FillPattern >= 2 && st.FillPattern <= 24 && !r.NoFill) {
    if (auto d = createFillPatternDef(st.FillPattern, st.FillForegnd, st.FillBkgnd)) r.FillPatternID = d->ID;
  }
  if (r.NoLine) r.Stroke = "none";
  if (st.LinePattern > 1 && r.Stroke != "none") r.DashArray = linePatternToSVG(st.LinePattern, st.LineWeight);
  std::string path = buildPathData();
  if (path.empty()) return r;
  // Rounding has to come before the arrow trims. Trimming moves an end point, and
  // roundAxisAlignedRectangle accepts only a loop whose last point meets its first. An empty
  // answer means the path is not such a rectangle, and the path is then kept as it was.
  if (st.Rounding > 0) {
    std::string rr = roundAxisAlignedRectangle(path, st.Rounding * 72);
    if (!rr.empty()) path = rr;
  }
  // Weight and colour become part of the marker's id, so lines that differ in either refer to
  // different markers. The weight is written in tenths without a decimal point: 1.5 gives "15".
  // The colour loses its leading '#', which would not fit inside the url(#...) reference.
  std::string weight = fmt::format("{:.0f}", std::isfinite(st.LineWeight) ? st.LineWeight * 10 : 0.0);
  std::string color = sanitizeID(!r.Stroke.empty() && r.Stroke[0] == '#' ? r.Stroke.substr(1) : r.Stroke);
  double meanScale = (p_.scaleX + p_.scaleY) / 2;
  if (st.BeginArrow > 0) {
    // The setback is divided by 72 and brought to output units by the mean of the two scales: a
    // setback of 6 at a mean scale of 36 trims 6 / 72 * 36 = 3. The marker is set even when there
    // is nothing to trim.
    double d = st.BeginArrowSetback > 0 ? st.BeginArrowSetback / 72 * meanScale : 0;
    if (d > 0) path = shortenPathStart(path, d);
    r.MarkerStart = fmt::format("url(#arrow_{}_{}_{}_{}_start)", st.BeginArrow, st.BeginArrowSize, color, weight);
  }
  if (st.EndArrow > 0) {
    double d = st.EndArrowSetback > 0 ? st.EndArrowSetback / 72 * meanScale : 0;
    if (d > 0) path = shortenPathEnd(path, d);
    r.MarkerEnd = fmt::format("url(#arrow_{}_{}_{}_{}_end)", st.EndArrow, st.EndArrowSize, color, weight);
  }
  r.PathData = std::move(path);
  return r;
}

// Turns the rows into one path string, carrying the current point from row to row because arcs and
// curves are worked out from where the previous row ended. A row of a kind not handled here adds
// nothing and leaves that point alone.
std::string GeometryResolver::buildPathData() {
  // Each row's index is read once: the sort compares the numbers, not the rows'
  // attributes again at every comparison.
  std::vector<std::pair<long long, GeometryRowPtr>> keyed;
  keyed.reserve(geom_->Rows.size());
  for (const auto& [ix, row] : geom_->Rows) {
    if (row) keyed.emplace_back(leadingDigits(row->Index()), row);
  }
  // The order is numeric, so row 10 follows row 2; compared as text it would come before it.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GeometryRowPtr> rows;
  rows.reserve(keyed.size());
  for (auto& [k, row] : keyed) rows.push_back(std::move(row));
  keyed.clear();
  keyed.shrink_to_fit();
  std::string b;
  double cx = 0, cy = 0;  // current point, output units
  auto n = [&](double v) { return fmtNum(v); };
  XMLNode secXML = geom_->xml;
  for (const GeometryRowPtr& rp : rows) {
    // Rows are laid out only while the path is within its bound.
    if (b.size() > p_.maxPathBytes) break;
    const GeometryRow& row = *rp;
    std::string kind = lowerASCII(row.RowType());
    // A row counts as inherited when the whole section does, or when its element hangs under some
    // other section than this one. Without both elements the origin cannot be compared, and the
    // next line then treats the row as the shape's own.
    bool inh = p_.inherited || (secXML && row.xml && row.xml.parent() != secXML);
    if (!secXML || !row.xml) inh = false;
    // Inherited absolute coordinates are in the master's size and are stretched to the shape's by
    // these factors. Relative rows need no such step, since rel multiplies their fractions by the
    // shape's own width and height.
    double kx = inh ? p_.masterScaleX : 1, ky = inh ? p_.masterScaleY : 1;
    double X = row.X(), Y = row.Y();
    auto abs = [&](double x, double y) { return out(kx * x + p_.offsetX, ky * y + p_.offsetY); };
    auto rel = [&](double x, double y) { return out(x * p_.width + p_.offsetX, y * p_.height + p_.offsetY); };
    if (kind == "moveto" || kind == "lineto" || kind == "relmoveto" || kind == "rellineto") {
      auto [x, y] = kind.starts_with("rel") ? rel(X, Y) : abs(X, Y);
      b += fmt::format("{}{} {}", kind.ends_with("moveto") ? 'M' : 'L', n(x), n(y));
      cx = x, cy = y;
    } else if (kind == "arcto") {
      auto [x, y] = abs(X, Y);
      b += arcToSVG(cx, cy, x, y, cellFloat(row, "A") * (p_.scaleX + p_.scaleY) / 2);
      cx = x, cy = y;
    } else if (kind == "ellipticalarcto" || kind == "relellipticalarcto") {
      bool isRel = kind == "relellipticalarcto";
      auto [ex, ey] = isRel ? rel(X, Y) : abs(X, Y);
      // The current point is kept in output units, while the ellipse is solved in local ones.
      // Taking the offset away again puts the start in the same frame as the control point and the
      // end, neither of which has it added below.
      auto [slx, sly] = back(cx, cy);
      double Sx = slx - p_.offsetX, Sy = sly - p_.offsetY;
      double A = cellFloat(row, "A"), B = cellFloat(row, "B");
      double Cx = isRel ? A * p_.width : kx * A, Cy = isRel ? B * p_.height : ky * B;
      double Ex = isRel ? X * p_.width : kx * X, Ey = isRel ? Y * p_.height : ky * Y;
      double rot = cellFloat(row, "C"), ratio = cellFloat(row, "D");
      // Written as a negated comparison so that NaN is caught along with zero and negative values;
      // the ratio is divided by in circ.
      if (!(ratio > 0)) ratio = 1;
      // The arc is the part of an ellipse (its major axis at angle C, D times as long
      // as the minor one) that runs from the current point through the control point
      // (A, B) to the end. Turned by -C and narrowed by D the ellipse is a circle, the
      // one through those three points.
      std::string arc;
      double cr = std::cos(-rot), sr = std::sin(-rot);
      // Turns a point by -C and then divides its x by the ratio, which makes the major axis as
      // long as the minor one. Centre, radius and side tests below are all in this circle frame.
      auto circ = [&](double x, double y) { return std::pair{(x * cr - y * sr) / ratio, x * sr + y * cr}; };
      auto [ax, ay] = circ(Sx, Sy);
      auto [bx, by] = circ(Cx, Cy);
      auto [qx, qy] = circ(Ex, Ey);
      // This determinant is the denominator of the circumcentre formulas and is 0 when the three
      // points lie on one line. Example with C = 0 and D = 1: start (0, 0), control (1, 1), end
      // (2, 0) give d = -4, centre (1, 0) and local radius 1.
      double d = 2 * (ax * (by - qy) + bx * (qy - ay) + qx * (ay - by));
      double chord = hyp(qx - ax, qy - ay);
      // The limit grows with the square of the chord, as d itself does, so the test for a straight
      // run does not depend on the drawing's size. When it fails, arc stays empty and a line to
      // the end is written instead.
      if (chord >= 1e-10 && std::fabs(d) > 1e-12 * chord * chord) {
        double a2 = ax * ax + ay * ay, b2 = bx * bx + by * by, q2 = qx * qx + qy * qy;
        double ox = (a2 * (by - qy) + b2 * (qy - ay) + q2 * (ay - by)) / d;
        double oy = (a2 * (qx - bx) + b2 * (ax - qx) + q2 * (bx - ax)) / d;
        double r = hyp(ax - ox, ay - oy) * (p_.scaleX + p_.scaleY) / 2;
        // The control point and the centre on the same side of the chord: the arc
        // through the control point is the longer one (a centre on the chord, within
        // rounding, makes both halves equal).
        double side_c = (qx - ax) * (by - ay) - (qy - ay) * (bx - ax);
        double side_o = (qx - ax) * (oy - ay) - (qy - ay) * (ox - ax);
        int large = side_c * side_o > 0 && std::fabs(side_o) > 1e-9 * chord * chord ? 1 : 0;
        // A turn from the start through the control point that is counter-clockwise
        // (y upwards) stays so on the page drawn with y downwards: SVG's negative sense.
        int sweep = side_c > 0 ? 1 : 0;
        // The radius found is that of the minor axis, so the major one is r times the ratio. The
        // angle changes sign because y is turned over, and an angle of 0 is written separately
        // because negating it would give minus zero.
        arc = fmt::format("A{} {} {} {} {} {} {}", n(r * ratio), n(r), n(rot == 0 ? 0 : -rot * 180 / std::numbers::pi), large, sweep,
                          n(ex), n(ey));
      }
      b += arc.empty() ? fmt::format("L{} {}", n(ex), n(ey)) : arc;
      cx = ex, cy = ey;
    } else if (kind == "relcubbezto") {
      auto [x, y] = rel(X, Y);
      auto [ax, ay] = rel(cellFloat(row, "A"), cellFloat(row, "B"));
      auto [bx, by] = rel(cellFloat(row, "C"), cellFloat(row, "D"));
      b += fmt::format("C{} {} {} {} {} {}", n(ax), n(ay), n(bx), n(by), n(x), n(y));
      cx = x, cy = y;
    } else if (kind == "polylineto") {
      // The points are read as they are written, and no further than the path's bound.
      forEachPolylinePoint(cellString(row, "A"), p_.width, p_.height, p_.offsetX, p_.offsetY,
                           [&](const polylinePoint& pt) {
                             // Returning false stops the reading of further points once the path
                             // has passed its bound. That check comes after the point is added, so
                             // the path can run over by one point.
                             auto [x, y] = out(pt.x, pt.y);
                             b += fmt::format("L{} {}", n(x), n(y));
                             return b.size() <= p_.maxPathBytes;
                           });
      // The row's own X and Y close the polyline. They are written even when the list was cut
      // short, so the next row starts from the right place.
      auto [x, y] = abs(X, Y);
      b += fmt::format("L{} {}", n(x), n(y));
      cx = x, cy = y;
    } else if (kind == "nurbsto") {
      // The control points are read as they are drawn, and no further than the path's
      // bound.
      const std::string formula = cellString(row, "E");
      auto nd = nurbsFormulaSource(formula);
      if (nd) nd->lastCPKnot = cellFloat(row, "A");
      auto [x, y] = abs(X, Y);
      // The end is passed twice, in output units for writing and in local units for the curve's
      // arithmetic. The last argument is the room left in the path; taking the minimum first keeps
      // the unsigned subtraction from wrapping round when the bound is already passed.
      b += nurbsToSVGWithCP(nd.get(), cx, cy, x, y, kx * X + p_.offsetX, ky * Y + p_.offsetY,
                            p_.maxPathBytes - std::min(b.size(), p_.maxPathBytes));
      cx = x, cy = y;
    } else if (kind == "ellipse") {
      // (X, Y) is the centre, and the radii are the distances from it to the points (A, B) and (C,
      // D). With centre (1, 1), A = 2, B = 1 and both scales 72, rx is 72.
      auto [ocx, ocy] = out(kx * X + p_.offsetX, ky * Y + p_.offsetY);
      double ms = (p_.scaleX + p_.scaleY) / 2;
      // SVG draws an arc with a zero radius as a straight line, so the radii have a small lower
      // limit.
      double rx = std::max(0.001, hyp(kx * (cellFloat(row, "A") - X), ky * (cellFloat(row, "B") - Y)) * ms);
      double ry = std::max(0.001, hyp(kx * (cellFloat(row, "C") - X), ky * (cellFloat(row, "D") - Y)) * ms);
      // Two half arcs are needed because SVG leaves out an arc whose start and end are the same
      // point. The drawing starts and finishes at the leftmost point, which becomes the current
      // point.
      b += fmt::format("M{} {} A{} {} 0 1 0 {} {} A{} {} 0 1 0 {} {} Z", n(ocx - rx), n(ocy), n(rx), n(ry),
                       n(ocx + rx), n(ocy), n(rx), n(ry), n(ocx - rx), n(ocy));
      cx = ocx - rx, cy = ocy;
    } else if (kind == "infiniteline") {
      auto [x1, y1] = abs(X, Y);
      auto [x2, y2] = abs(cellFloat(row, "A"), cellFloat(row, "B"));
      b += fmt::format("M{} {} L{} {}", n(x1), n(y1), n(x2), n(y2));
      cx = x2, cy = y2;
    }
  }
  return b;
}

// b is the height of the arc above its chord, already in output units, and its sign chooses the
// side. A chord of 8 with b = 2 gives r = (4 + 16) / 4 = 5 and the short arc; with b = 8 the
// radius is again 5, but b exceeds it, so the long arc is taken.
std::string GeometryResolver::arcToSVG(double x0, double y0, double x1, double y1, double b) const {
  // A flat arc has to be caught before the radius is worked out, since b is the divisor there.
  // Equal end points with a real bow yield an empty string, as no direction can be found for the
  // chord.
  if (std::fabs(b) < 1e-6) return fmt::format("L{} {}", fmtNum(x1), fmtNum(y1));
  double d = hyp(x1 - x0, y1 - y0);
  if (d < 1e-10) return {};
  double r = (b * b + d * d / 4) / (2 * std::fabs(b));
  return fmt::format("A{} {} 0 {} {} {} {}", fmtNum(r), fmtNum(r), std::fabs(b) > r ? 1 : 0, b < 0 ? 1 : 0,
                     fmtNum(x1), fmtNum(y1));
}

// ---------------------------------------------------------------------------------
// NURBS.

namespace {

// The control points of a parsed row as a source.
class listNURBS final : public nurbsSource {
 public:
  explicit listNURBS(const nurbsData& d) : cps_(d.cps) {
    knotLast = d.knotLast, lastCPKnot = d.lastCPKnot, xType = d.xType, yType = d.yType;
  }
  std::size_t size() const override { return cps_.size(); }
  void restart() override { at_ = 0; }
  // Reading past the last point returns a default point rather than running off the vector.
  nurbsControlPoint next() override { return at_ < cps_.size() ? cps_[at_++] : nurbsControlPoint{}; }

 private:
  // A reference, not a copy: the parsed row must outlive this source. The overload below meets
  // that by building the source from its own argument and using it up before returning.
  const std::vector<nurbsControlPoint>& cps_;
  std::size_t at_ = 0;
};

}  // namespace

std::string GeometryResolver::nurbsToSVGWithCP(const std::optional<nurbsData>& nd, double cx, double cy, double ex,
                                               double ey, double lex, double ley) const {
  if (!nd) return nurbsToSVGWithCP(nullptr, cx, cy, ex, ey, lex, ley, std::numeric_limits<std::size_t>::max());
  listNURBS src(*nd);
  return nurbsToSVGWithCP(&src, cx, cy, ex, ey, lex, ley, std::numeric_limits<std::size_t>::max());
}

// Picks the simplest curve that fits the number of control points. None gives a line, one a
// quadratic and two a cubic; with three or more the choice falls between a single simplified
// cubic, an exact split at one inner knot, and the general B-spline.
std::string GeometryResolver::nurbsToSVGWithCP(nurbsSource* nd, double cx, double cy, double ex, double ey,
                                               double lex, double ley, std::size_t limit) const {
  auto n = [&](double v) { return fmtNum(v); };
  if (!nd || nd->size() == 0) return fmt::format("L{} {}", n(ex), n(ey));
  // With a type of 0 the coordinate is a fraction of the shape's width or height; otherwise it is
  // already a length. The offset is added in both cases.
  auto local = [&](const nurbsControlPoint& c) {
    double x = nd->xType != 0 ? c.x + p_.offsetX : c.x * p_.width + p_.offsetX;
    double y = nd->yType != 0 ? c.y + p_.offsetY : c.y * p_.height + p_.offsetY;
    return std::pair<double, double>{x, y};
  };
  const std::size_t count = nd->size();
  // One pass over the points for the curve's shape: its first two and last, and
  // whether it runs outside its span or turns back.
  nd->restart();
  std::pair<double, double> first = local(nd->next()), second = first, last = first;
  if (count == 1) {
    auto [qx, qy] = out(first.first, first.second);
    return fmt::format("Q{} {} {} {}", n(qx), n(qy), n(ex), n(ey));
  }
  double sx = p_.scaleX != 0 ? cx / p_.scaleX : 0;
  // The tolerance is a tenth of the horizontal span. For a curve from x = 0 to x = 10 it is 1, so
  // a point beyond -1 or 11 lies outside, and a step from 4 back to 2 breaks the monotone run
  // while one from 4 to 3.5 does not.
  double lo = std::min(sx, lex), hi = std::max(sx, lex), tol = 0.1 * (hi - lo);
  bool outside = false, monotone = true;
  double prev = sx;
  auto look = [&](const std::pair<double, double>& pt) {
    double x = pt.first;
    if (x < lo - tol || x > hi + tol) outside = true;
    if (lex >= sx ? x + tol < prev : x - tol > prev) monotone = false;
    // The comparison is with the point before, not with the start, so points must be looked at in
    // curve order. The value begins at the curve's start, which lets the first control point be
    // judged as well.
    prev = x;
  };
  look(first);
  for (std::size_t k = 1; k < count; ++k) {
    last = local(nd->next());
    if (k == 1) second = last;
    look(last);
  }
  // Start, two control points and end are just what a cubic Bézier takes. If the second control
  // point falls on the end, a plain line is written instead.
  if (count == 2) {
    auto [ax, ay] = out(first.first, first.second);
    auto [bx, by] = out(second.first, second.second);
    if (std::fabs(bx - ex) < 0.001 && std::fabs(by - ey) < 0.001) return fmt::format("L{} {}", n(ex), n(ey));
    return fmt::format("C{} {} {} {} {} {}", n(ax), n(ay), n(bx), n(by), n(ex), n(ey));
  }
  // A curve that turns back yet stays within its span is reduced to one cubic, guided by the
  // midpoint of its first two control points and by its last one.
  if (!monotone && !outside) {
    double mx = (first.first + second.first) / 2, my = (first.second + second.second) / 2;
    auto [ax, ay] = out(mx, my);
    auto [bx, by] = out(last.first, last.second);
    return fmt::format("C{} {} {} {} {} {}", n(ax), n(ay), n(bx), n(by), n(ex), n(ey));
  }
  // Three control points with start and end make five, and a clamped cubic through five has one
  // inner knot. Here its real position is known as a ratio; the general path below would put it at
  // one half. The source was read through above, so it is rewound first.
  if (count == 3 && nd->knotLast > 0 && nd->lastCPKnot > 0 && nd->knotLast > nd->lastCPKnot) {
    nd->restart();
    std::vector<std::pair<double, double>> q{back(cx, cy)};
    for (int k = 0; k < 3; ++k) q.push_back(local(nd->next()));
    q.emplace_back(lex, ley);
    return boehmCubicBspline5(q, nd->lastCPKnot / nd->knotLast);
  }
  // The start, the control points and the end, each read when the curve first needs it.
  nd->restart();
  const std::size_t m = count + 2;
  std::vector<std::pair<double, double>> pts{back(cx, cy)};
  // The source can only move forwards, while the curve asks for the same point several times, so
  // points read are kept in pts. The end is not in the source and is answered from lex and ley.
  // Holding pts below m - 1 entries means next is called at most count times.
  auto at = [&](std::size_t i) {
    while (pts.size() <= i && pts.size() < m - 1) pts.push_back(local(nd->next()));
    if (i == m - 1) return std::pair<double, double>{lex, ley};
    return pts[i];
  };
  return bsplineToMultiBezier(m, at, nd->knotLast, limit);
}

// Inserts the inner knot u twice, which splits the spline into two Béziers meeting at J. With u =
// 0.5, L1 and L2 are the midpoints of q1q2 and q2q3, and J is the midpoint between them. q0 is not
// written because the pen already stands there.
std::string GeometryResolver::boehmCubicBspline5(const std::vector<std::pair<double, double>>& q, double u) const {
  if (q.size() != 5) return {};
  // Keeps the knot strictly between the ends, so neither of the two pieces shrinks to nothing.
  u = std::clamp(u, 0.000001, 0.999999);
  auto lerp = [&](const std::pair<double, double>& a, const std::pair<double, double>& b) {
    return std::pair<double, double>{(1 - u) * a.first + u * b.first, (1 - u) * a.second + u * b.second};
  };
  auto L1 = lerp(q[1], q[2]), L2 = lerp(q[2], q[3]), J = lerp(L1, L2);
  auto o = [&](const std::pair<double, double>& p) {
    auto [x, y] = out(p.first, p.second);
    return fmt::format("{} {}", fmtNum(x), fmtNum(y));
  };
  return fmt::format("C{} {} {}C{} {} {}", o(q[1]), o(L1), o(J), o(L2), o(q[3]), o(q[4]));
}

std::string GeometryResolver::bsplineToMultiBezier(const std::vector<std::pair<double, double>>& pts,
                                                   double K) const {
  return bsplineToMultiBezier(pts.size(), [&](std::size_t i) { return pts[i]; }, K,
                              std::numeric_limits<std::size_t>::max());
}

// Walks the m - 3 knot spans and writes one Bézier for each span that has a length. Points are
// fetched through at when a span needs them, so stopping at the limit also stops the reading.
std::string GeometryResolver::bsplineToMultiBezier(std::size_t m,
                                                   const std::function<std::pair<double, double>(std::size_t)>& at,
                                                   double K, std::size_t limit) const {
  if (m < 2) return {};
  auto o = [&](double x, double y) {
    auto [ox, oy] = out(x, y);
    return fmt::format("{} {}", fmtNum(ox), fmtNum(oy));
  };
  // A cubic needs four points. With two or three, the path goes straight to the last one.
  if (m < 4) {
    auto p = at(m - 1);
    return "L" + o(p.first, p.second);
  }
  // The clamped uniform knots, each worked out when asked rather than held: m + 4 of
  // them, the first four 0, the last four K, K·i/(m − 3) at 3 + i between.
  const std::size_t nk = m + 4;
  // For m = 6 and K = 3 the ten knots are 0, 0, 0, 0, 1, 2, 3, 3, 3, 3, which leaves three spans
  // of length 1.
  auto knot = [&](long long j) -> double {
    if (j < 0 || static_cast<std::size_t>(j) >= nk || j < 4) return 0.0;
    if (static_cast<std::size_t>(j) >= m) return K;
    return K * static_cast<double>(j - 3) / static_cast<double>(m - 3);
  };
  // De Boor's algorithm at t (as evalBSpline, degree 3), starting its search for the
  // knot span at the segment's own first knot when t lies past it.
  auto eval = [&](std::size_t seg, double t) {
    constexpr long long p = 3;
    const long long n = static_cast<long long>(m), nkk = static_cast<long long>(nk);
    long long k = p;
    // Without this start the search would walk from the first span for every sample, and the cost
    // would grow with the square of the number of points.
    if (const long long k0 = static_cast<long long>(seg) + 3; k0 > p && t >= knot(k0)) k = k0;
    while (k < n && k + 1 < nkk - 1 && t >= knot(k + 1)) ++k;
    std::array<std::pair<double, double>, p + 1> d;
    for (long long j = 0; j <= p; ++j) {
      long long idx = k - p + j;
      d[j] = (idx >= 0 && idx < n) ? at(static_cast<std::size_t>(idx)) : std::pair<double, double>{0, 0};
    }
    for (long long r = 1; r <= p; ++r) {
      // j runs downwards because d is updated in place: d[j - 1] must still hold the value of the
      // previous round when d[j] is worked out.
      for (long long j = p; j >= r; --j) {
        double den = knot(k + j - r + 1) - knot(k + j - p);
        // Where knots coincide the divisor is 0, and the weight is then set to 0 instead of
        // dividing.
        double a = den > 1e-10 ? (t - knot(k + j - p)) / den : 0;
        d[j] = {(1 - a) * d[j - 1].first + a * d[j].first, (1 - a) * d[j - 1].second + a * d[j].second};
      }
    }
    return d[p];
  };
  std::string b;
  // The limit is tested between spans, so the result can pass it by one curve but is never cut
  // inside a command.
  for (std::size_t i = 0; i + 3 < m && b.size() <= limit; ++i) {
    double a = knot(static_cast<long long>(i) + 3), e = knot(static_cast<long long>(i) + 4);
    if (e - a < 1e-10) continue;
    std::pair<double, double> S[5];
    for (int j = 0; j < 4; ++j) S[j] = eval(i, a + j * (e - a) / 4);
    // The last sample is taken just before the end because the span search steps on to the next
    // span as soon as t reaches its first knot.
    S[4] = eval(i, e - 1e-10);
    // Finds the two inner control points by least squares with the ends held fixed. The constants
    // are the cubic Bernstein weights at 1/4, 1/2 and 3/4, such as 0.75³ = 0.421875, and the
    // divisor is the determinant of the 2 by 2 system. A span of a cubic B-spline is itself one
    // cubic, so the fit matches it up to rounding.
    auto fit = [&](double p0, double s1, double s2, double s3, double p3) {
      double r1 = s1 - 0.421875 * p0 - 0.015625 * p3, r2 = s2 - 0.125 * p0 - 0.125 * p3,
             r3 = s3 - 0.015625 * p0 - 0.421875 * p3;
      double a1 = 0.421875 * r1 + 0.375 * r2 + 0.140625 * r3, a2 = 0.140625 * r1 + 0.375 * r2 + 0.421875 * r3;
      return std::pair<double, double>{(0.33837890625 * a1 - 0.25927734375 * a2) / 0.047275543212890625,
                                       (0.33837890625 * a2 - 0.25927734375 * a1) / 0.047275543212890625};
    };
    auto [p1x, p2x] = fit(S[0].first, S[1].first, S[2].first, S[3].first, S[4].first);
    auto [p1y, p2y] = fit(S[0].second, S[1].second, S[2].second, S[3].second, S[4].second);
    b += "C" + o(p1x, p1y) + " " + o(p2x, p2y) + " " + o(S[4].first, S[4].second);
  }
  return b;
}

// ---------------------------------------------------------------------------------
// Trimming.

CubicCut subdivideCubicByChord(double p0x, double p0y, double c1x, double c1y, double c2x, double c2y, double p3x,
                               double p3y, double L) {
  // The cut flag stays false when L is not positive or exceeds the straight distance between the
  // ends; the caller then has to shorten in another way.
  CubicCut r{};
  if (L <= 0 || L > hyp(p3x - p0x, p3y - p0y)) return r;
  auto B = [&](double t, double& x, double& y) {
    double u = 1 - t;
    x = u * u * u * p0x + 3 * u * u * t * c1x + 3 * u * t * t * c2x + t * t * t * p3x;
    y = u * u * u * p0y + 3 * u * u * t * c1y + 3 * u * t * t * c2y + t * t * t * p3y;
  };
  double lo = 0, hi = 1;
  // Halves the interval while keeping the point at lo nearer to the start than L and the point at
  // hi at least L away. The check on the chord above makes that true at the outset. Forty halvings
  // bring t to about 10^-12.
  for (int i = 0; i < 40; ++i) {
    double mid = (lo + hi) / 2, x, y;
    B(mid, x, y);
    if (hyp(x - p0x, y - p0y) < L) lo = mid;
    else hi = mid;
  }
  double t = (lo + hi) / 2;
  auto lerp = [&](double a, double b) { return a + (b - a) * t; };
  // De Casteljau's construction at t: G is the point on the curve, and G, F, C and p3 are the
  // control points of the part after it, which is the part kept.
  double Ax = lerp(p0x, c1x), Ay = lerp(p0y, c1y), Bx = lerp(c1x, c2x), By = lerp(c1y, c2y);
  double Cx = lerp(c2x, p3x), Cy = lerp(c2y, p3y), Dx = lerp(Ax, Bx), Dy = lerp(Ay, By);
  double Fx = lerp(Bx, Cx), Fy = lerp(By, Cy), Gx = lerp(Dx, Fx), Gy = lerp(Dy, Fy);
  return {true, Gx, Gy, Fx, Fy, Cx, Cy, p3x, p3y};
}

CubicCut subdivideCubicByChordFromEnd(double p0x, double p0y, double c1x, double c1y, double c2x, double c2y,
                                      double p3x, double p3y, double L) {
  CubicCut r{};
  // The same bisection with the distances taken from the end, so the comparison is the other way
  // round: lo stays farther than L from the end.
  if (L <= 0 || L > hyp(p0x - p3x, p0y - p3y)) return r;
  auto B = [&](double t, double& x, double& y) {
    double u = 1 - t;
    x = u * u * u * p0x + 3 * u * u * t * c1x + 3 * u * t * t * c2x + t * t * t * p3x;
    y = u * u * u * p0y + 3 * u * u * t * c1y + 3 * u * t * t * c2y + t * t * t * p3y;
  };
  double lo = 0, hi = 1;
  for (int i = 0; i < 40; ++i) {
    double mid = (lo + hi) / 2, x, y;
    B(mid, x, y);
    if (hyp(x - p3x, y - p3y) > L) lo = mid;
    else hi = mid;
  }
  double t = (lo + hi) / 2;
  auto lerp = [&](double a, double b) { return a + (b - a) * t; };
  double Ax = lerp(p0x, c1x), Ay = lerp(p0y, c1y), Bx = lerp(c1x, c2x), By = lerp(c1y, c2y);
  double Cx = lerp(c2x, p3x), Cy = lerp(c2y, p3y), Dx = lerp(Ax, Bx), Dy = lerp(Ay, By);
  double Fx = lerp(Bx, Cx), Fy = lerp(By, Cy), Gx = lerp(Dx, Fx), Gy = lerp(Dy, Fy);
  // Here the part before the cut is kept, with control points p0, A, D and G.
  return {true, p0x, p0y, Ax, Ay, Dx, Dy, Gx, Gy};
}

// Takes the last two numbers after the last letter as the pen's position, and (0, 0) when there
// are none. An 'e' counts as a letter here and in both trims, so path numbers have to be written
// without exponents.
std::pair<double, double> findPrevPoint(std::string_view path) {
  std::size_t at = std::string_view::npos;
  for (std::size_t i = path.size(); i-- > 0;) {
    if (isLetter(path[i])) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return {0, 0};
  auto f = fieldsOf(path.substr(at + 1));
  if (f.size() < 2) return {0, 0};
  return {f[f.size() - 2], f[f.size() - 1]};
}

// Rewrites the opening M and, for a cubic, the command after it; the rest of the path is copied
// through. With d = 2, "M0 0L10 0" becomes "M2 0L10 0". Paths that go on with another command than
// L or C come back untrimmed.
std::string GeometryResolver::shortenPathStart(std::string_view path_in, double d) const {
  if (d <= 0 || path_in.empty()) return std::string(path_in);
  std::string_view path = TrimSpace(path_in);
  if (path.empty() || path[0] != 'M') return std::string(path);
  std::size_t next = 1;
  while (next < path.size() && !isLetter(path[next])) ++next;
  auto mf = fieldsOf(path.substr(1, next - 1));
  if (mf.size() < 2 || next >= path.size()) return std::string(path);
  double p0x = mf[0], p0y = mf[1];
  char cmd = path[next];
  std::size_t after = next + 1;
  while (after < path.size() && !isLetter(path[after])) ++after;
  auto cf = fieldsOf(path.substr(next + 1, after - next - 1));
  auto n = [&](double v) { return fmtNum(v); };
  if (cmd == 'L' && cf.size() >= 2) {
    double vx = cf[0] - p0x, vy = cf[1] - p0y, len = hyp(vx, vy);
    // A trim as long as the segment or longer leaves the path alone. As d is above 0 here, this
    // test also rules out a division by a zero length.
    if (d < len) {
      return fmt::format("M{} {}{}", n(p0x + vx * d / len), n(p0y + vy * d / len), path.substr(next));
    }
    return std::string(path);
  }
  if (cmd == 'C' && cf.size() >= 6) {
    double c1x = cf[0], c1y = cf[1], c2x = cf[2], c2y = cf[3], p3x = cf[4], p3y = cf[5];
    double leg = hyp(c1x - p0x, c1y - p0y);
    if (leg <= 0.01) return std::string(path);
    CubicCut cut = subdivideCubicByChord(p0x, p0y, c1x, c1y, c2x, c2y, p3x, p3y, d);
    double sx, sy;
    if (cut.cut) {
      sx = cut.x0, sy = cut.y0, c1x = cut.c1x, c1y = cut.c1y, c2x = cut.c2x, c2y = cut.c2y;
    } else {
      // The trim is longer than the distance between the curve's ends, so no cut was made; the
      // start is moved by d towards the first control point, whose own position is kept.
      sx = p0x + (c1x - p0x) * d / leg, sy = p0y + (c1y - p0y) * d / leg;
    }
    return fmt::format("M{} {}C{} {} {} {} {} {}{}", n(sx), n(sy), n(c1x), n(c1y), n(c2x), n(c2y), n(p3x), n(p3y),
                       path.substr(after));
  }
  return std::string(path);
}

// Trims the last command alone. Its starting point is not part of its own numbers and is read from
// the text before it. A path that ends in an arc or in Z is returned as it is.
std::string GeometryResolver::shortenPathEnd(std::string_view path_in, double d) const {
  if (d <= 0 || path_in.empty()) return std::string(path_in);
  std::string_view path = TrimSpace(path_in);
  std::size_t at = std::string_view::npos;
  for (std::size_t i = path.size(); i-- > 0;) {
    if (isLetter(path[i])) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return std::string(path);
  auto f = fieldsOf(path.substr(at + 1));
  std::string_view head = path.substr(0, at);
  auto [px, py] = findPrevPoint(head);
  auto n = [&](double v) { return fmtNum(v); };
  char cmd = path[at];
  if (cmd == 'C' && f.size() >= 6) {
    std::size_t k = f.size() - 6;
    double c1x = f[k], c1y = f[k + 1], c2x = f[k + 2], c2y = f[k + 3], p3x = f[k + 4], p3y = f[k + 5];
    CubicCut cut = subdivideCubicByChordFromEnd(px, py, c1x, c1y, c2x, c2y, p3x, p3y, d);
    if (cut.cut) {
      return fmt::format("{}C{} {} {} {} {} {}", head, n(cut.c1x), n(cut.c1y), n(cut.c2x), n(cut.c2y), n(cut.x3),
                         n(cut.y3));
    }
    double lx = p3x - c2x, ly = p3y - c2y, leg = hyp(lx, ly);
    if (leg <= 0.01) return std::string(path);
    // Without a cut, the end moves back along the last control leg, by at most nine tenths of it,
    // so that the leg keeps its direction. For a leg of 10 and d = 20 the end moves 9; fr is then
    // 0.5, and the second control point moves 4.5 the same way.
    double dd = d > leg ? 0.9 * leg : d;
    double sx = lx * dd / leg, sy = ly * dd / leg, fr = std::min(dd / leg, 0.5);
    return fmt::format("{}C{} {} {} {} {} {}", head, n(c1x), n(c1y), n(c2x - sx * fr), n(c2y - sy * fr), n(p3x - sx),
                       n(p3y - sy));
  }
  if (cmd == 'L' && f.size() >= 2) {
    double ex = f[f.size() - 2], ey = f[f.size() - 1], vx = ex - px, vy = ey - py, len = hyp(vx, vy);
    // From (0, 0) to (10, 0) with d = 3 the new end is at 10 * 7 / 10 = 7.
    if (d < len) return fmt::format("{}L{} {}", head, n(px + vx * (len - d) / len), n(py + vy * (len - d) / len));
    return std::string(path);
  }
  return std::string(path);
}

// Returns an empty string for whatever it does not recognise, which tells the caller to keep its
// own path. Commands other than M, L and Z end the attempt, so a path that already holds curves is
// left alone.
std::string roundAxisAlignedRectangle(std::string_view path, double r) {
  if (!(r > 0)) return {};
  std::vector<std::pair<double, double>> pts;
  std::size_t i = 0;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == ','; };
  auto number = [&](double& v) {
    while (i < path.size() && sep(path[i])) ++i;
    std::size_t j = i;
    while (j < path.size() && (std::strchr("+-.eE0123456789", path[j]) != nullptr)) ++j;
    if (j == i) return false;
    std::string f(path.substr(i, j - i));
    char* end = nullptr;
    v = std::strtod(f.c_str(), &end);
    if (!end || *end != '\0') return false;
    i = j;
    return true;
  };
  while (i < path.size()) {
    char c = path[i];
    if (sep(c) || c == 'Z' || c == 'z') {
      ++i;
      continue;
    }
    if (c != 'M' && c != 'L') return {};
    ++i;
    double x, y;
    if (!number(x) || !number(y)) return {};
    pts.emplace_back(x, y);
    if (pts.size() > 5) return {};
  }
  // Four corners and the return to the first one make five points. Z is skipped without adding a
  // point, so a loop closed by Z alone, with four points, is not taken.
  if (pts.size() != 5) return {};
  if (std::fabs(pts[4].first - pts[0].first) > 1e-6 || std::fabs(pts[4].second - pts[0].second) > 1e-6) return {};
  for (int k = 0; k < 4; ++k) {
    // A side that changes in both x and y is slanted, and the shape is then refused.
    if (std::fabs(pts[k + 1].first - pts[k].first) > 1e-6 && std::fabs(pts[k + 1].second - pts[k].second) > 1e-6)
      return {};
  }
  double minX = pts[0].first, maxX = minX, minY = pts[0].second, maxY = minY;
  for (auto& [x, y] : pts) minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
  double w = maxX - minX, h = maxY - minY;
  if (w <= 1e-6 || h <= 1e-6) return {};
  // The radius is held to half of the shorter side so that neighbouring corners cannot overlap: a
  // 10 by 4 rectangle with r = 3 gets p = 2, and its two short sides become pure arcs.
  double p = std::min({r, w / 2, h / 2});
  auto s = [](double v) { return fmtFloat(v); };
  // The outline is drawn afresh from the bounds, clockwise on the page from the top left, whatever
  // corner and direction the input had. That is why the corner arcs share the sweep flag 1.
  return fmt::format(
      "M{} {} L{} {} A{} {} 0 0 1 {} {} L{} {} A{} {} 0 0 1 {} {} L{} {} A{} {} 0 0 1 {} {} L{} {} A{} {} 0 0 1 {} {} Z",
      s(minX + p), s(minY), s(maxX - p), s(minY), s(p), s(p), s(maxX), s(minY + p), s(maxX), s(maxY - p), s(p), s(p),
      s(maxX - p), s(maxY), s(minX + p), s(maxY), s(p), s(p), s(minX), s(maxY - p), s(minX), s(minY + p), s(p), s(p),
      s(minX + p), s(minY));
}

}  // namespace lantix::vsdx
