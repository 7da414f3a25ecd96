/*
 * Builds the 2D affine transforms that carry a shape's local coordinates to page coordinates, and
 * writes them as SVG. Columns are (A, B), (C, D) and the offset (E, F). A shape's local matrix
 * comes from its pin, angle and size cells, and its world matrix is the parent's world matrix
 * times that. A parent must therefore be computed before its children, whether the walk goes down
 * a tree or along one shape's ancestors.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vsdx/number.h"
#include "vsdx/render.h"

namespace lantix::vsdx {

// The result applies `o` first and this transform second, so operand order matters: Translate(4,
// 3).Multiply(Rotate(a)) turns a point about the origin, then moves it.
WorldTransform WorldTransform::Multiply(const WorldTransform& o) const {
  const WorldTransform& t = *this;
  return {o.A * t.A + o.B * t.C,         o.A * t.B + o.B * t.D,         o.C * t.A + o.D * t.C,
          o.C * t.B + o.D * t.D,         t.A * o.E + t.C * o.F + t.E,   t.B * o.E + t.D * o.F + t.F};
}

std::pair<double, double> WorldTransform::Apply(double x, double y) const {
  return {A * x + C * y + E, B * x + D * y + F};
}

// Maps all four corners, since rotation can make any of them an extreme. A 2 by 1 rectangle at the
// origin turned 90 degrees becomes X -1, Y 0, width 1, height 2.
Rect WorldTransform::ApplyToRect(const Rect& r) const {
  constexpr double kMax = std::numeric_limits<double>::max();
  double minX = kMax, minY = kMax, maxX = -kMax, maxY = -kMax;
  const double xs[4] = {r.X, r.X + r.Width, r.X, r.X + r.Width};
  const double ys[4] = {r.Y, r.Y, r.Y + r.Height, r.Y + r.Height};
  for (int i = 0; i < 4; ++i) {
    auto [x, y] = Apply(xs[i], ys[i]);
    minX = std::min(minX, x), minY = std::min(minY, y), maxX = std::max(maxX, x), maxY = std::max(maxY, y);
  }
  return {minX, minY, maxX - minX, maxY - minY};
}

WorldTransform WorldTransform::Inverse() const {
  double det = A * D - B * C;
  // A near-zero determinant would blow up the divisions below, so callers get a
  // default-constructed transform and no error signal.
  if (std::fabs(det) < 1e-10) return {};
  return {D / det, -B / det, -C / det, A / det, (C * F - D * E) / det, (B * E - A * F) / det};
}

bool WorldTransform::IsIdentity() const {
  constexpr double e = 1e-10;
  return std::fabs(A - 1) < e && std::fabs(B) < e && std::fabs(C) < e && std::fabs(D - 1) < e && std::fabs(E) < e &&
         std::fabs(F) < e;
}

// Picks the shortest form that fits, and an empty string for identity. Numbers keep four
// significant digits, so 12.3456 is written as 12.35.
std::string WorldTransform::ToSVG() const {
  constexpr double e = 1e-10;
  if (IsIdentity()) return {};
  bool axis = std::fabs(B) < e && std::fabs(C) < e;
  if (axis && std::fabs(A - 1) < e && std::fabs(D - 1) < e) return fmt::format("translate({:.4g},{:.4g})", E, F);
  if (axis && std::fabs(E) < e && std::fabs(F) < e) return fmt::format("scale({:.4g},{:.4g})", A, D);
  return fmt::format("matrix({:.4g},{:.4g},{:.4g},{:.4g},{:.4g},{:.4g})", A, B, C, D, E, F);
}

std::string WorldTransform::String() const {
  return fmt::format("[{:.4f} {:.4f} {:.4f}; {:.4f} {:.4f} {:.4f}]", A, C, E, B, D, F);
}

// The angle is in radians.
WorldTransform Rotate(double angle) {
  return {std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 0, 0};
}

WorldTransform Translate(double x, double y) { return {1, 0, 0, 1, x, y}; }

ShapeTransformPtr ComputeShapeTransform(const Shape& s, const WorldTransform& parent, StyleCache* cache) {
  auto num = [&](std::string_view n) { return toFloat(cache ? cache->cellValue(s, n) : s.CellValue(n)); };
  auto st = std::make_shared<ShapeTransform>();
  st->Parent = parent;
  double w = std::fabs(num("Width")), h = std::fabs(num("Height"));
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  st->LocalBounds = {0, 0, w, h};
  double px = num("PinX"), py = num("PinY"), lx = num("LocPinX"), ly = num("LocPinY");
  double angle = num("Angle");
  WorldTransform m;
  // The product runs right to left: local pin to origin, rotate, then move to the pin. With pin
  // (4, 3), local pin (1, 0.5) and a quarter turn, the local origin lands at (4.5, 2).
  if (px != 0 || py != 0) m = Translate(px, py);
  if (angle != 0) m = m.Multiply(Rotate(angle));
  if (lx != 0 || ly != 0) m = m.Multiply(Translate(-lx, -ly));
  st->Local = m;
  st->World = parent.Multiply(m);
  st->WorldBounds = st->World.ApplyToRect(st->LocalBounds);
  return st;
}

void computeTransformsRecursive(const ShapePtr& shape, std::map<std::string, ShapeTransformPtr>& transforms,
                                const WorldTransform& parent, int max_depth) {
  if (!shape) return;
  // An explicit stack: nesting as deep as the parser allows costs no thread stack.
  struct Item {
    ShapePtr s;
    WorldTransform parent;
    int depth;
  };
  std::vector<Item> stack{{shape, parent, 0}};
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    ShapeTransformPtr st = ComputeShapeTransform(*it.s, it.parent);
    transforms[it.s->ID] = st;
    // The starting shape has depth 0, so a `max_depth` of 0 records it alone.
    if (it.depth >= max_depth) continue;
    auto kids = it.s->ChildShapes();
    // Pushed in reverse so that members are visited in document order (a later shape
    // with the same ID replaces an earlier one, as in a recursive walk).
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back({*k, st->World, it.depth + 1});
  }
}

WorldTransform PageWorldTransform(const Shape& shape) {
  // ParentShape hands out records that keep their own parents alive.
  std::vector<ShapePtr> chain;
  ShapePtr cur = shape.ParentShape();
  while (cur && cur->xml && std::string_view(cur->xml.name()) == "Shape" &&
         chain.size() < static_cast<std::size_t>(kMaxRenderDepth)) {
    chain.push_back(cur);
    cur = cur->ParentShape();
  }
  WorldTransform w;
  // The chain was gathered from the nearest parent outwards, so it is folded in reverse, outermost
  // first.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) w = ComputeShapeTransform(**it, w)->World;
  return ComputeShapeTransform(shape, w)->World;
}

}  // namespace lantix::vsdx
