// Drawing shapes as SVG: placement transforms, the render tree a shape resolves into,
// the emitter that writes it, and the helpers both share (colours, escaping, numbers,
// the NURBS and polyline formulas, embedded media, arrowheads, dash patterns, fill
// patterns, gradients and shadows). Every text that reaches the output either comes
// from a validated colour, a number, an ID reduced to [A-Za-z0-9_-] or passes through
// escapeXML: no package can put an element or an attribute of its own into our SVG.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vsdx/effective_style.h"
#include "vsdx/errors.h"
#include "vsdx/shape.h"

namespace lantix::vsdx {

struct Page;
class VisioFile;

// ---------------------------------------------------------------------------------
// Placement.

struct Rect {
  double X = 0, Y = 0, Width = 0, Height = 0;
};

// A two-dimensional affine map: (x, y) -> (A·x + C·y + E, B·x + D·y + F).
struct WorldTransform {
  double A = 1, B = 0, C = 0, D = 1, E = 0, F = 0;
  // This × o: applies o first, this second.
  WorldTransform Multiply(const WorldTransform& o) const;
  std::pair<double, double> Apply(double x, double y) const;
  Rect ApplyToRect(const Rect& r) const;
  WorldTransform Inverse() const;
  bool IsIdentity() const;
  std::string ToSVG() const;
  std::string String() const;
};
WorldTransform Rotate(double angle);
WorldTransform Translate(double x, double y);

struct ShapeTransform {
  WorldTransform Local, Parent, World;
  Rect LocalBounds, WorldBounds;
};
using ShapeTransformPtr = std::shared_ptr<ShapeTransform>;

// With a style cache, the cells are read through it (each master record built once).
ShapeTransformPtr ComputeShapeTransform(const Shape& shape, const WorldTransform& parent, StyleCache* cache = nullptr);
// Fills `transforms` for the shape and everything below it. Nesting below `max_depth`
// group levels is not followed (the document's own depth limit bounds it anyway).
void computeTransformsRecursive(const ShapePtr& shape, std::map<std::string, ShapeTransformPtr>& transforms,
                                const WorldTransform& parent, int max_depth = kMaxXMLDepth / 2);
// The shape's world transform on its page: the product of the placements of its
// enclosing groups and its own.
WorldTransform PageWorldTransform(const Shape& shape);

// ---------------------------------------------------------------------------------
// Small helpers.

std::string escapeXML(std::string_view text);
// An ID for our own elements: every character outside [A-Za-z0-9_-] becomes "_".
std::string sanitizeID(std::string_view text);
// Fixed notation with `decimals` decimals, trailing zeros and a trailing point removed.
std::string fmtPrec(int decimals, double v);
std::string fmtMirrorCoord(double v);
// The most frequent colour other than white and black; empty when there is none.
std::string detectBrandColor(const std::map<std::string, int>& counts);
std::string detectSVGBrandColor(std::string_view svg);

struct nurbsControlPoint {
  double x = 0, y = 0, knot = 0, weight = 1;
};
struct nurbsData {
  double knotLast = 0;
  int degree = 0, xType = 0, yType = 0;
  std::vector<nurbsControlPoint> cps;
  double lastCPKnot = 0;
};
std::optional<nurbsData> parseNURBSData(std::string_view formula);
// The control points of a NURBS row read one at a time, from the start again when
// asked: a long row is never held as a list.
class nurbsSource {
 public:
  virtual ~nurbsSource() = default;
  virtual std::size_t size() const = 0;
  virtual void restart() = 0;
  virtual nurbsControlPoint next() = 0;
  double knotLast = 0, lastCPKnot = 0;
  int xType = 0, yType = 0;
};
// A NURBS formula as a source; nullptr when it is not one (as parseNURBSData).
std::unique_ptr<nurbsSource> nurbsFormulaSource(std::string_view formula);
struct polylinePoint {
  double x = 0, y = 0;
};
// The points of a POLYLINE formula one at a time, until `fn` returns false.
void forEachPolylinePoint(std::string_view formula, double width, double height, double ox, double oy,
                          const std::function<bool(const polylinePoint&)>& fn);
std::vector<polylinePoint> parsePolylinePoints(std::string_view formula, double width, double height, double ox,
                                               double oy);

// One point of a cubic B-spline (or of any degree) by de Boor's algorithm.
std::pair<double, double> evalBSpline(int degree, const std::vector<double>& knots,
                                      const std::vector<std::pair<double, double>>& points, double t);

// Embedded media of a Foreign shape.
struct ForeignImage {
  std::string_view Data;  // the media part's bytes, owned by the package
  std::string ForeignType, Compression, Extension;
  double Width = 0, Height = 0;
  // A data: URI for the raster and SVG types; none for the others.
  std::optional<std::string> DataURI() const;
};
std::optional<ForeignImage> ForeignImageData(const Shape& shape);
std::string resolveMediaPath(std::string_view base, std::string_view target);
std::string extensionFromPath(std::string_view path);
std::string extensionFromForeignType(std::string_view foreign_type, std::string_view compression);

// Limits of every external converter run: killed after 10 s, at most 16 MiB of output.
inline constexpr int kConverterTimeoutMs = 10000;
inline constexpr std::size_t kConverterMaxOutput = 16 << 20;
// EMF to SVG through emf2svg-conv, in a private temporary directory.
Result<std::string> ConvertEMFToSVG(std::string_view emf);
// The same, read no further than `max_output` bytes: an SVG past it fails with
// ErrSVGTooLarge once that much has been read.
Result<std::string> ConvertEMFToSVG(std::string_view emf, std::size_t max_output);

// ---------------------------------------------------------------------------------
// Arrowheads, dashes, gradients, patterns, shadows.

std::string linePatternToSVG(long long pattern, double width);

struct GradientStop {
  double Position = 0;
  std::string Color;
  double Trans = 0;
};
struct LineGradient {
  bool Enabled = false;
  long long Dir = 0;
  double Angle = 0;
  std::vector<GradientStop> Stops;
};
std::optional<LineGradient> ReadLineGradient(const Shape& shape, StyleCache* cache = nullptr);
std::vector<GradientStop> parseLineGradientStops(const Shape& shape);
void SetLineGradient(Shape& shape, const std::vector<GradientStop>& stops, double angle);
void ClearLineGradient(Shape& shape);

struct Gradient {
  bool Enabled = false;
  std::string Type = "linear";
  double Angle = 0;
  std::vector<GradientStop> Stops;
  int RadialDir = 0;
};
struct FillPatternDef {
  std::string ID;
  int PatternType = 0;
  std::string ForeColor, BackColor;
  double Scale = 1;
};
struct Shadow {
  int Type = 0;
  double OffsetX = 0, OffsetY = 0;
  std::string Color;
  double Opacity = 0, Blur = 0, Scale = 1, ObliqueAng = 0;
};
std::optional<FillPatternDef> createFillPatternDef(long long pattern, std::string_view fore, std::string_view back);
std::string fillPatternToSVG(long long pattern, std::string_view id, std::string_view fore, std::string_view back,
                             double scale);
std::optional<Gradient> FillGradient(const Shape& shape, StyleCache* cache = nullptr);
std::optional<Gradient> patternFillGradient(const Shape& shape, StyleCache* cache = nullptr);
std::string gradientToSVGDef(const Gradient* g, std::string_view id, int decimals);
std::optional<Shadow> ShapeShadow(const Shape& shape);

// ---------------------------------------------------------------------------------
// Geometry to path data.

struct ResolvedGeomResult {
  std::string PathData, Fill, Stroke;
  double StrokeWidth = 0, FillOpacity = 1;
  std::string DashArray, LineCap, VectorEffect, MarkerStart, MarkerEnd, FilterID, GradientID, FillPatternID;
  bool NoFill = false, NoLine = false, NoShow = false;
};

struct GeometryParams {
  // Path data past this many bytes is not laid out further: the rows after it are
  // not read, and the caller sees a path longer than its bound.
  std::size_t maxPathBytes = std::numeric_limits<std::size_t>::max();
  bool negativeHeight = false;
  int precision = 2;
  bool inherited = false;
  double width = 1, height = 1, offsetX = 0, offsetY = 0, scaleX = 1, scaleY = 1, rootH = 1;
  double masterScaleX = 1, masterScaleY = 1;
};

class GeometryResolver {
 public:
  GeometryResolver(const Geometry* geom, const EffectiveStyle& style, const GeometryParams& p)
      : geom_(geom), style_(style), p_(p) {}
  ResolvedGeomResult resolve();
  std::string buildPathData();
  std::string fmtNum(double v) const { return fmtPrec(p_.precision, v); }
  std::string arcToSVG(double x0, double y0, double x1, double y1, double bow) const;
  std::string nurbsToSVGWithCP(const std::optional<nurbsData>& nd, double cx, double cy, double ex, double ey,
                               double lex, double ley) const;
  // The same for points read as they are drawn: once the path passes `limit` bytes no
  // further point is read or drawn.
  std::string nurbsToSVGWithCP(nurbsSource* nd, double cx, double cy, double ex, double ey, double lex, double ley,
                               std::size_t limit) const;
  std::string bsplineToMultiBezier(const std::vector<std::pair<double, double>>& pts, double knotLast) const;
  // The curve through m points, point i given by `at(i)` (asked in rising order, from
  // 0), written until it passes `limit` bytes.
  std::string bsplineToMultiBezier(std::size_t m, const std::function<std::pair<double, double>(std::size_t)>& at,
                                   double knotLast, std::size_t limit) const;
  std::string boehmCubicBspline5(const std::vector<std::pair<double, double>>& pts, double u) const;
  std::string shortenPathStart(std::string_view path, double d) const;
  std::string shortenPathEnd(std::string_view path, double d) const;

 private:
  std::pair<double, double> out(double lx, double ly) const;
  std::pair<double, double> back(double ox, double oy) const;  // output to local (offsets included)
  const Geometry* geom_;
  const EffectiveStyle& style_;
  GeometryParams p_;
};

std::optional<ResolvedGeomResult> ResolveGeometryWithInheritAll(const Geometry* geom, const EffectiveStyle& style,
                                                                const GeometryParams& p);
std::pair<double, double> findPrevPoint(std::string_view path);
std::string roundAxisAlignedRectangle(std::string_view path, double radius);
struct CubicCut {
  bool cut = false;
  double x0, y0, c1x, c1y, c2x, c2y, x3, y3;
};
CubicCut subdivideCubicByChord(double p0x, double p0y, double c1x, double c1y, double c2x, double c2y, double p3x,
                               double p3y, double length);
CubicCut subdivideCubicByChordFromEnd(double p0x, double p0y, double c1x, double c1y, double c2x, double c2y,
                                      double p3x, double p3y, double length);

// ---------------------------------------------------------------------------------
// The render tree.

struct ResolvedPath {
  std::string D, Fill, Stroke;
  double StrokeWidth = 0;
  std::string DashArray, LineCap;
  double FillOpacity = 1;
  std::string VectorEffect, MarkerStartID, MarkerEndID, GradientID, FillPatternID, FilterID;
  double SoftEdgesSize = 0;
  bool NoShow = false;
};
struct ResolvedText {
  std::string Content;
  double X = 0, Y = 0, FontSize = 0;
  std::string FontFamily, FontWeight, FontStyle, TextDecoration, Fill, TextAnchor, Baseline, Transform, WritingMode;
  std::vector<std::string> Lines;
  double LineHeight = 0;
  bool SmallCaps = false;
  long long TextPos = 0;
  std::string BackgroundFill;
};
struct RenderImage {
  std::string DataURI;
  double X = 0, Y = 0, Width = 0, Height = 0;
};
struct MarkerDef {
  std::string ID;
  long long ArrowType = 0, Size = 0;
  std::string Color;
  bool IsEnd = false;
  std::string Path;
  double Width = 0, Height = 0, RefX = 0, RefY = 0;
  bool Filled = false;
};
struct RenderNode {
  RenderNode() = default;
  RenderNode(const RenderNode&) = delete;
  RenderNode& operator=(const RenderNode&) = delete;
  // Takes the subtree apart without recursion.
  ~RenderNode() {
    std::vector<std::unique_ptr<RenderNode>> pending = std::move(Children);
    while (!pending.empty()) {
      std::unique_ptr<RenderNode> n = std::move(pending.back());
      pending.pop_back();
      for (auto& c : n->Children) pending.push_back(std::move(c));
      n->Children.clear();
    }
  }
  ShapePtr Shape;
  EffectiveStyle Style;
  ShapeTransformPtr Transform;
  std::vector<ResolvedPath> Geometry;
  std::optional<ResolvedText> Text;
  std::optional<RenderImage> Image;
  std::vector<std::unique_ptr<RenderNode>> Children;
  int ZOrder = 0;
  bool Visible = true;
  double Angle = 0, RotationCenterX = 0, RotationCenterY = 0;
  std::map<std::string, MarkerDef> Markers;
  std::map<std::string, vsdx::Gradient> Gradients;
  std::map<std::string, vsdx::Shadow> Shadows;
  std::map<std::string, FillPatternDef> FillPatterns;
};

// Group nesting followed by the render tree and the emitter; deeper members are left
// out. The document parser's depth limit allows at most about half of its depth in
// groups (each level is a Shape and a Shapes element).
inline constexpr int kMaxRenderDepth = kMaxXMLDepth / 2;

// Bytes of SVG one rendering writes at most when its caller names no bound of its own
// (WithMaxBytes): past it the rendering fails with ErrSVGTooLarge and gives no document.
inline constexpr std::size_t kDefaultMaxSVGBytes = std::size_t{64} << 20;

// What one rendering may write, and a lower bound of what it will write, counted while
// the render tree is laid out as the emitter will write it (path data as it is made,
// each path element with its attributes and a shadowed path's second copy, text
// escaped within its element, pictures before they are encoded): the builder stops
// laying out at the first count past the bound, before the document is written.
struct SVGBudget {
  std::size_t Max = kDefaultMaxSVGBytes;
  std::size_t Used = 0;
  bool Over() const { return Used > Max; }
  // Counts `n` more bytes; false once the count is past the bound.
  bool Take(std::size_t n) {
    Used = n > Max - std::min(Used, Max) ? Max + 1 : Used + n;
    return !Over();
  }
  // What may still be counted before the bound is passed.
  std::size_t Left() const { return Over() ? 0 : Max - Used; }
};

// The bytes `text` takes once escaped as the emitter escapes it (escapeXML).
std::size_t escapedSize(std::string_view text);

// The fewest bytes the emitter writes around one wrapped line (`<tspan x="0" dy="0">`
// and `</tspan>`): the wrap counts each line at least this much.
inline constexpr std::size_t kWrappedLineOverhead = 28;

// Lines of `text` wrapped at `wrap_width` with `char_width` per character. The lines,
// each counted escaped (escapedSize) with kWrappedLineOverhead, stop at the first that takes the count past
// `max_bytes`; `cut` (when given) tells whether they stopped there. Words are read one
// at a time: no list of them is built, whatever the text holds.
std::vector<std::string> wrapTextLines(std::string_view text, double wrap_width, double char_width,
                                       std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                                       bool* cut = nullptr);
std::vector<std::string> splitWordsForWrap(std::string_view text);

class RenderTreeBuilder {
 public:
  explicit RenderTreeBuilder(ShapePtr root);
  std::unique_ptr<RenderNode> BuildWithScale(int precision, double scale_x, double scale_y);
  // The bound the build counts against (the default one when none is set). Once it is
  // passed the build stops: the tree it gives is not the whole drawing, and Over() says so.
  void SetBudget(SVGBudget* budget) { budget_ = budget ? budget : &ownBudget_; }
  bool Over() const { return budget_->Over(); }
  MarkerDef createMarkerDef(long long arrow, long long size, std::string_view color, bool is_end, double sw) const;
  const std::map<std::string, int>& colorFreq() const { return colorFreq_; }
  const std::map<std::string, ShapeTransformPtr>& transforms() const { return transforms_; }
  // A cell's number as the builder reads it (through its cache).
  double cellNumber(const Shape& s, std::string_view name) const { return num(s, name); }

 private:
  std::unique_ptr<RenderNode> buildNode(const ShapePtr& s, int z, double pw, double ph, double ox, double oy,
                                        int depth);
  std::vector<ResolvedPath> resolveGeometry(const Shape& s, const EffectiveStyle& st, RenderNode& n, double pw,
                                            double ph, double ox, double oy);
  std::optional<RenderImage> resolveForeignImage(const Shape& s, double ox, double oy) const;
  ResolvedText resolveText(const Shape& s, std::string content, const EffectiveStyle& st, bool negative, double ox,
                           double oy) const;
  std::string cv(const Shape& s, std::string_view name) const;
  double num(const Shape& s, std::string_view name) const;
  std::string text(const Shape& s) const;
  const std::vector<ShapePtr>& members(const Shape& s);

  ShapePtr root_;
  std::map<std::string, ShapeTransformPtr> transforms_;
  double scaleX_ = 1, scaleY_ = 1;
  int precision_ = 2;
  std::map<std::string, int> colorFreq_;
  double rootH_ = 1, masterRX_ = 1, masterRY_ = 1;
  void* entry_;        // this thread's records of the package: threads share nothing mutable
  StyleCache* cache_;  // the entry's style cache, or own_
  std::unique_ptr<StyleCache> own_;
  std::map<const Shape*, std::vector<ShapePtr>> members_;
  SVGBudget ownBudget_;
  SVGBudget* budget_ = &ownBudget_;
};

// ---------------------------------------------------------------------------------
// The emitter and the entry points.

struct SVGResult {
  std::string SVG;
  std::string BrandColor;
  double Width = 0, Height = 0;
};

class SVGEmitter {
 public:
  SVGEmitter(int precision, const RenderNode* root, double width, double height, double scale, bool flip_x)
      : precision_(precision), root_(root), width_(width), height_(height), scale_(scale), flipX_(flip_x) {}
  // The document; empty, with Over() true, when it would pass the bound (SetMaxBytes):
  // writing stops at the first element that takes it past.
  std::string Emit();
  void SetMaxBytes(std::size_t max) { max_ = max; }
  bool Over() const { return over_; }
  std::string emitMarker(const MarkerDef& d) const;
  // The root shape's angle when the caller has read it already.
  void SetRootAngle(double a) { rootAngle_ = a; hasRootAngle_ = true; }

 private:
  std::string fmtNum(double v) const { return fmtPrec(precision_, v); }
  void emitGeometry(std::string& b, const RenderNode& n, int depth) const;
  void emitText(std::string& b, const RenderNode& n, int depth) const;
  void emitSinglePath(std::string& b, const ResolvedPath& p) const;
  void emitCompoundPath(std::string& b, const std::vector<const ResolvedPath*>& ps) const;
  void emitShadowPath(std::string& b, const ResolvedPath& p, const Shadow& sh) const;
  int precision_;
  const RenderNode* root_;
  double width_, height_, scale_;
  bool flipX_;
  std::string shadowFilterID_;
  double rootAngle_ = 0;
  bool hasRootAngle_ = false;
  std::size_t max_ = kDefaultMaxSVGBytes;
  mutable bool over_ = false;
  // True (and the emitter marked over its bound) once `b` holds more than it may.
  bool past(const std::string& b) const {
    if (b.size() > max_) over_ = true;
    return over_;
  }
};
bool isVerticalBarOnly(std::string_view path);
std::string mirrorPathX(std::string_view path);

// This thread's style cache for the shape's package (see RenderTreeBuilder).
StyleCache& RenderStyleCache(const Shape& shape);

// Fails with ErrSVGTooLarge when the document would hold more than `max_bytes`.
Result<SVGResult> EmitRenderTreeWithResult(const ShapePtr& shape, int precision, std::string_view brand, double width,
                                           double height, std::size_t max_bytes = kDefaultMaxSVGBytes);

struct SVGOptions {
  double Width = 100, Height = 100;
  int Precision = 2;
  std::string BrandColor;
  std::size_t MaxBytes = kDefaultMaxSVGBytes;
};
using SVGOption = std::function<void(SVGOptions&)>;
SVGOption WithSize(double width, double height);
// The most bytes the document may hold (kDefaultMaxSVGBytes when not given); a
// rendering past it fails with ErrSVGTooLarge. Embedded SVG and converted EMF
// pictures that a master stands for are held to it as well.
SVGOption WithMaxBytes(std::size_t max_bytes);
Result<SVGResult> ShapeToSVG(const ShapePtr& shape, const std::vector<SVGOption>& options = {});
Result<SVGResult> MasterToSVG(const Page& master, const std::vector<SVGOption>& options = {});

}  // namespace lantix::vsdx
