// Measurements along a geometry's outline: its length, the point at a fraction of the
// way and the direction there. Lines and arcs are exact; every curve counts as its chord.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "vsdx/number.h"
#include "vsdx/shape.h"

namespace lantix::vsdx {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kTwoPi = 6.283185307179586;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Length of an arc from its chord and bow, the height of the arc over the chord's middle. A chord
// of 8 with bow 2 has radius (64 + 16) / 16 = 5 and length 10 * asin(0.8), about 9.27.
double ArcLength(double chord, double bow) {
  if (bow == 0 || chord == 0) return chord;
  double r = (chord * chord + 4 * bow * bow) / (8 * std::fabs(bow));
  // The radius is never below half the chord in exact arithmetic, but rounding near a half circle
  // could push the asin argument above 1 and give NaN.
  if (r > 0 && r >= chord / 2) return 2 * r * std::asin(chord / (2 * r));
  return chord;
}

// The segment the fraction t falls in, with the length before it; none past the end.
const pathSegment* Choose(const std::vector<pathSegment>& segs, double target, double& acc) {
  acc = 0;
  for (const pathSegment& s : segs) {
    // A target exactly on a joint belongs to the earlier segment. With lengths 3 and 4, target 3
    // gives the first segment with acc 0, and target 5 the second with acc 3.
    if (target <= acc + s.length) return &s;
    acc += s.length;
  }
  return nullptr;
}

// Adds in the same order as Choose does, so at t = 1 the target equals the last running sum and
// the final segment is still found.
double Total(const std::vector<pathSegment>& segs) {
  double total = 0;
  for (const pathSegment& s : segs) total += s.length;
  return total;
}

}  // namespace

// Row keys are text, where "10" sorts before "2", but the outline has to be followed in numeric
// order. Keys that are not numbers count as 0.
std::vector<GeometryRowPtr> Geometry::SortedRows() const {
  std::vector<std::pair<long long, GeometryRowPtr>> keyed;
  for (const auto& [key, row] : Rows) {
    long long k;
    if (!ParseInt(key, k)) k = 0;
    keyed.emplace_back(k, row);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GeometryRowPtr> out;
  out.reserve(keyed.size());
  for (auto& [k, row] : keyed) out.push_back(std::move(row));
  return out;
}

// Walks the rows with a current point (cx, cy) and emits a segment for each row that draws.
// Relative rows are scaled by the shape's size: in a 4 by 2 shape, RelLineTo 0.5, 1 ends at (2,
// 2). Row types not handled here, such as an ellipse, add nothing and leave the current point
// alone.
std::vector<pathSegment> Geometry::buildPathSegments() const {
  std::vector<pathSegment> segs;
  std::vector<GeometryRowPtr> rows = SortedRows();
  if (rows.empty()) return segs;
  double w = shape ? shape->Width() : 1, h = shape ? shape->Height() : 1;
  // A size of zero would collapse all relative points onto an axis or the origin, so 1 is used, as
  // it is without a shape.
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  double cx = 0, cy = 0;
  auto add = [&](double x, double y, std::string type, double bow, bool arc) {
    pathSegment s{cx, cy, x, y, std::hypot(x - cx, y - cy), std::move(type), bow};
    if (arc) s.length = ArcLength(s.length, bow);
    segs.push_back(std::move(s));
    cx = x, cy = y;
  };
  for (const GeometryRowPtr& row : rows) {
    std::string t = Lower(row->RowType());
    double x = row->X(), y = row->Y(), sx = x * w, sy = y * h;
    if (t == "moveto") {
      // A move only shifts the current point, so gaps between subpaths add no length.
      cx = x, cy = y;
    } else if (t == "relmoveto") {
      cx = sx, cy = sy;
    } else if (t == "lineto") {
      add(x, y, "LineTo", 0, false);
    } else if (t == "rellineto") {
      add(sx, sy, "RelLineTo", 0, false);
    } else if (t == "arcto") {
      auto a = row->Cells.find("A");
      add(x, y, "ArcTo", a == row->Cells.end() ? 0 : toFloat(a->second->Value()), true);
    } else if (t == "nurbsto" || t == "polylineto" || t == "splineknot" || t == "splinestart" ||
               t == "ellipticalarcto") {
      add(x, y, t, 0, false);
    } else if (t == "relcubbezto" || t == "relquadbezto" || t == "relellipticalarcto") {
      add(sx, sy, t, 0, false);
    }
  }
  return segs;
}

double Geometry::PathLength() const { return Total(buildPathSegments()); }

std::pair<double, double> Geometry::PointAlongPath(double t, double offset) const {
  std::vector<pathSegment> segs = buildPathSegments();
  if (segs.empty()) return {0, 0};
  double total = Total(segs);
  // All segments have zero length, so there is no fraction to compute; the path is a single point.
  if (total == 0) return {segs[0].startX, segs[0].startY};
  double acc;
  const pathSegment* s = Choose(segs, t * total, acc);
  // Past the end of the path: its last point, without the offset.
  if (!s) return {segs.back().endX, segs.back().endY};
  double px = s->startX, py = s->startY;
  if (s->length != 0) {
    // Clamping holds the point on the segment when t is negative or rounding goes slightly past an
    // end.
    double f = std::clamp((t * total - acc) / s->length, 0.0, 1.0);
    if (s->rowType == "ArcTo" && s->bow != 0) {
      std::tie(px, py) = interpolateArc(s->startX, s->startY, s->endX, s->endY, s->bow, f);
    } else {
      px = s->startX + f * (s->endX - s->startX);
      py = s->startY + f * (s->endY - s->startY);
    }
  }
  if (offset == 0) return {px, py};
  // The offset runs at a right angle to the left of the chord, for arcs too: halfway from (0, 0)
  // to (4, 0), offset 1 gives (2, 1).
  double a = std::atan2(s->endY - s->startY, s->endX - s->startX) + kHalfPi;
  return {px + offset * std::cos(a), py + offset * std::sin(a)};
}

double Geometry::AngleAlongPath(double t) const {
  std::vector<pathSegment> segs = buildPathSegments();
  if (segs.empty()) return 0;
  double total = Total(segs);
  if (total == 0) return 0;
  double acc;
  const pathSegment* s = Choose(segs, t * total, acc);
  if (!s) s = &segs.back();  // past the end: the last chord's direction
  else if (s->rowType == "ArcTo" && s->bow != 0) {
    // A zero-length arc can be chosen at t = 0 when it comes first; the fixed fraction avoids
    // dividing by zero.
    double f = s->length > 0 ? (t * total - acc) / s->length : 0.5;
    return arcTangentAngle(s->startX, s->startY, s->endX, s->endY, s->bow, f);
  }
  return std::atan2(s->endY - s->startY, s->endX - s->startX);
}

// Point at fraction t of an arc, found by locating the circle's centre and turning between the end
// angles. A positive bow bulges to the left of the direction of travel: from (0, 0) to (8, 0) with
// b = 2 the radius is 5, the centre (4, -3) and the middle point (4, 2).
std::pair<double, double> interpolateArc(double x1, double y1, double x2, double y2, double b, double t) {
  if (b == 0) return {x1 + t * (x2 - x1), y1 + t * (y2 - y1)};
  double c = std::hypot(x2 - x1, y2 - y1);
  if (c == 0) return {x1, y1};
  double r = (c * c + 4 * b * b) / (8 * std::fabs(b));
  double h = b > 0 ? -(r - std::fabs(b)) : r - std::fabs(b);
  double mx = (x1 + x2) * 0.5, my = (y1 + y2) * 0.5;
  double cx = mx - h * (y2 - y1) / c, cy = my + h * (x2 - x1) / c;
  double a1 = std::atan2(y1 - cy, x1 - cx), a2 = std::atan2(y2 - cy, x2 - cx);
  // atan2 jumps at half a turn, so the end angle may need a full turn to keep the sweep clockwise
  // for a positive bow. From (0, 0) to (0, 8) with b = 2 the angles are about -127 and 127
  // degrees; 127 becomes -233 and the middle lands at (-2, 4).
  if (b > 0 && a1 < a2) a2 -= kTwoPi;
  if (b <= 0 && a1 > a2) a2 += kTwoPi;
  double a = a1 + t * (a2 - a1);
  return {cx + r * std::cos(a), cy + r * std::sin(a)};
}

double arcTangentAngle(double x1, double y1, double x2, double y2, double b, double t) {
  if (b == 0) return std::atan2(y2 - y1, x2 - x1);
  // The direction is that of a short chord around t. At either end of the arc one side is cut off,
  // leaving a one-sided difference.
  auto [ax, ay] = interpolateArc(x1, y1, x2, y2, b, std::max(t - 0.001, 0.0));
  auto [bx, by] = interpolateArc(x1, y1, x2, y2, b, std::min(t + 0.001, 1.0));
  return std::atan2(by - ay, bx - ax);
}

}  // namespace lantix::vsdx
