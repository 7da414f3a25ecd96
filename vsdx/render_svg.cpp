// The render tree written as one SVG document, and the entry points that turn one
// shape or one master into SVG.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "vsdx/color.h"
#include "vsdx/number.h"
#include "vsdx/render.h"
#include "vsdx/render_internal.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

// Writes a tree of RenderNode values as one SVG document and wraps that in calls for a shape or a
// master. EmitRenderTreeWithResult picks the scale, builds the tree and hands it to SVGEmitter.
// Emit first walks the tree for definitions and the widest stroke, then writes header, defs,
// geometry and last the text, so text lies over the shapes. The size functions add up the least
// the emitter will write, from the same format strings and path choices, so both sides must change
// together. A byte bound is checked along the way; passing it ends in an error, not a shortened
// drawing.
constexpr std::string_view kTextFormat =
    R"~(  <text x="{}" y="{}" text-anchor="{}" dominant-baseline="{}" fill="{}" font-size="{}" font-weight="{}" font-style="{}")~";
constexpr std::string_view kImageFormat =
    R"~(  <image x="{}" y="{}" width="{}" height="{}" preserveAspectRatio="none" href="{}"/>)~";
constexpr std::string_view kPathFormat = R"~(  <path d="{}" {}/>)~";
// The ~ in the raw string delimiter is needed here: the text has a closing bracket directly
// followed by a quote, after translate and after url, and that pair would end a plain raw string.
constexpr std::string_view kShadowOpenFormat = R"~(  <g transform="translate({},{})" filter="url(#{})">)~";
constexpr std::string_view kShadowPathFormat =
    R"~(<path d="{}" fill="{}" fill-opacity="{}" stroke="{}" stroke-opacity="{}" stroke-width="{}"/>)~";

// The text of a format without its fields: the least it writes.
std::size_t literalSize(std::string_view f) {
  // An empty pair of braces counts as nothing and any other character as one byte, so kPathFormat
  // gives 15. Braces with a specification inside would be counted as text; the formats above have
  // none.
  std::size_t n = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '{' && i + 1 < f.size() && f[i + 1] == '}') {
      ++i;
      continue;
    }
    ++n;
  }
  return n;
}


std::string E(std::string_view s) { return escapeXML(s); }

// The walks below visit the tree without recursion: nesting as deep as the builder
// allows costs no thread stack.
template <typename F>
void eachNode(const RenderNode& root, F&& f) {
  // A parent is visited before its children, and pushing the children in reverse makes the first
  // child the next one popped. Nodes therefore come in document order, and where Emit stores by
  // key the later node wins.
  std::vector<const RenderNode*> stack{&root};
  while (!stack.empty()) {
    const RenderNode* n = stack.back();
    stack.pop_back();
    f(*n);
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(it->get());
  }
}

// Tokens of a marker path: single letters, and runs of other characters between spaces
// and commas.
std::vector<std::string> markerTokens(std::string_view p) {
  // A letter ends the running token, so M0 0L10,5 and M 0 0 L 10 5 give the same six tokens.
  // Repeated separators add no empty token.
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // A moved-from string is valid but its content is unspecified, so it is cleared before the
    // next token is collected.
    if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
  };
  for (char c : p) {
    if (c == ' ' || c == ',') {
      flush();
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      flush();
      out.emplace_back(1, c);
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

bool isLetterToken(const std::string& t) {
  return t.size() == 1 && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'));
}

}  // namespace

// Keeps the x of the last M and requires the same x of each L after it. M 10 0 L 10 10 passes; M 0
// 0 L 10 5 fails at 10 against 0. A path without an L pair, the empty one included, gives false,
// because vertical is set nowhere else.
bool isVerticalBarOnly(std::string_view path) {
  auto toks = markerTokens(path);
  char cmd = 0;
  std::string lastX;
  bool vertical = false;
  for (std::size_t i = 0; i < toks.size();) {
    const std::string& t = toks[i];
    if (t == "M" || t == "L" || t == "C" || t == "Z" || t == "z") {
      cmd = t[0];
      ++i;
      continue;
    }
    if (cmd == 'C') return false;
    if (cmd == 'M' || cmd == 'L') {
      if (i + 1 >= toks.size()) return false;
      const std::string& x = toks[i];
      if (cmd == 'L') {
        // The x values are compared as text, so 10 and 10.0 count as different positions.
        if (x != lastX) return false;
        vertical = true;
      } else {
        lastX = x;
      }
      i += 2;
      continue;
    }
    ++i;
  }
  return vertical;
}

// Turns x into 10 - x, which mirrors the path inside the 10 by 10 view box that emitMarker writes.
// This is done for the pairs after M, L and C, while tokens under other commands are copied
// unchanged. The result is joined with single spaces: M 0 0 L 2.5 5 becomes M 10 0 L 7.5 5.
std::string mirrorPathX(std::string_view path) {
  auto toks = markerTokens(path);
  std::vector<std::string> out;
  char cmd = 0;
  for (std::size_t i = 0; i < toks.size();) {
    const std::string& t = toks[i];
    if (isLetterToken(t)) {
      cmd = t[0];
      out.push_back(t);
      ++i;
      continue;
    }
    if (cmd == 'M' || cmd == 'L' || cmd == 'C') {
      if (i + 1 < toks.size() && !isLetterToken(toks[i + 1])) {
        out.push_back(fmtMirrorCoord(10 - toFloat(t)));
        out.push_back(toks[i + 1]);
        i += 2;
        continue;
      }
      // A lone trailing number is mirrored on its own.
      out.push_back(fmtMirrorCoord(10 - toFloat(t)));
      ++i;
      continue;
    }
    out.push_back(t);
    ++i;
  }
  std::string s;
  for (std::size_t i = 0; i < out.size(); ++i) s += (i ? " " : "") + out[i];
  return s;
}

// Builds one marker element, or an empty string for a marker without a path, which Emit then
// leaves out of the defs. Fill and stroke exclude each other: a filled marker has no stroke and an
// open one has no fill.
std::string SVGEmitter::emitMarker(const MarkerDef& d) const {
  if (d.Path.empty()) return {};
  std::string orient = "auto", path = d.Path;
  double refX = d.RefX;
  // The reference point depends on where RefX lies and on the line end. Strictly between 0.5 and
  // 9.5 an end marker is held at 0 and a start marker at 10. At 9.5 or more a start marker moves
  // to 0, and an end marker keeps its value unless its path has both an arc and a close. At 0.5 or
  // less the value stays, and a start marker is turned round through orient.
  if (d.RefX > 0.5 && d.RefX < 9.5) {
    refX = d.IsEnd ? 0 : 10;
  } else if (d.IsEnd && d.RefX >= 9.5) {
    bool arc = path.find_first_of("Aa") != std::string::npos, close = path.find_first_of("Zz") != std::string::npos;
    if (arc && close) refX = 0, path = mirrorPathX(path);
  } else if (!d.IsEnd && d.RefX >= 9.5) {
    refX = 0;
  } else if (!d.IsEnd && d.RefX <= 0.5) {
    orient = "auto-start-reverse";
  }
  // The path's stroke is scaled along with the 10-unit view box, so its width is divided by the
  // mean of both scales. With Width 20 and Height 10 the mean is 1.5 and the stroke width 0.67. A
  // mean of zero or less falls back to 1 instead of dividing.
  double avg = (d.Height / 10 + d.Width / 10) / 2;
  double sw = avg > 0 ? 1 / avg : 1;
  // A vertical bar shows its thickness along x alone, so only the horizontal scale counts: Width
  // 20 gives 0.5 whatever the height.
  if (isVerticalBarOnly(path) && d.Width / 10 > 0) sw = 1 / (d.Width / 10);
  std::string fill = d.Filled ? d.Color : "none", stroke = d.Filled ? "none" : d.Color;
  return fmt::format(
      R"~(    <marker id="{}" viewBox="0 0 {} {}" refX="{}" refY="{}" markerWidth="{}" markerHeight="{}" markerUnits="strokeWidth" orient="{}" overflow="visible" preserveAspectRatio="none"><path d="{}" fill="{}" stroke="{}" stroke-width="{}" stroke-linecap="round" stroke-linejoin="round"/></marker>)~",
      E(sanitizeID(d.ID)), fmtNum(10), fmtNum(10), fmtNum(refX), fmtNum(d.RefY), fmtNum(d.Width), fmtNum(d.Height),
      orient, E(path), E(fill), E(stroke), fmtNum(sw));
}

std::string SVGEmitter::Emit() {
  // The maps hold pointers into the tree, which stays unchanged while the document is written.
  // Being sorted by key, they give one definition for one ID and the same order in each run.
  std::map<std::string, const MarkerDef*> markers;
  std::map<std::string, const Gradient*> gradients;
  std::map<std::string, const Shadow*> shadows;
  std::map<std::string, const FillPatternDef*> patterns;
  std::map<std::string, double> softEdges;
  double m = 0;
  if (root_) {
    eachNode(*root_, [&](const RenderNode& n) {
      for (const auto& [k, v] : n.Markers) markers[k] = &v;
      for (const auto& [k, v] : n.Gradients) gradients[k] = &v;
      for (const auto& [k, v] : n.Shadows) shadows[k] = &v;
      for (const auto& [k, v] : n.FillPatterns) patterns[k] = &v;
      for (const ResolvedPath& p : n.Geometry) {
        m = std::max(m, p.StrokeWidth);
        if (p.SoftEdgesSize > 0) softEdges["softedges_" + fmtNum(p.SoftEdgesSize)] = p.SoftEdgesSize;
      }
    });
  }
  // Half the widest stroke lies outside the geometry's outline; markers, measured in stroke
  // widths, get three more. A stroke of 2 gives a margin of 1 without markers and 7 with them.
  double pad = m / 2 + (markers.empty() ? 0 : 3 * m);
  // A negative width leaves the geometry left of x = 0; a negative height is turned
  // over by the geometry's own mapping (y = -y·scale) and lies below y = 0 as any other.
  double x0 = flipX_ ? -width_ - pad : -pad, y0 = -pad;
  std::string b;
  b.reserve(1024);
  b += fmt::format(R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="{} {} {} {}">)~", fmtNum(x0), fmtNum(y0),
                   fmtNum(width_ + 2 * pad), fmtNum(height_ + 2 * pad));
  b += '\n';
  std::string rootID = root_ && root_->Shape ? root_->Shape->ID : "";
  // Set before any geometry is written, because emitShadowPath refers to the filter by this name.
  shadowFilterID_ = rootID.empty() ? "shadow_blur" : "shadow_blur_" + sanitizeID(rootID);
  if (!markers.empty() || !gradients.empty() || !shadows.empty() || !patterns.empty() || !softEdges.empty()) {
    b += "  <defs>\n";
    for (const auto& [k, d] : markers) {
      std::string line = emitMarker(*d);
      if (!line.empty()) b += line + "\n";
    }
    for (const auto& [k, g] : gradients) b += "    " + gradientToSVGDef(g, k, precision_) + "\n";
    for (const auto& [k, p] : patterns) {
      b += "    " + fillPatternToSVG(p->PatternType, p->ID, p->ForeColor, p->BackColor, p->Scale) + "\n";
    }
    if (!shadows.empty()) {
      b += fmt::format(R"~(    <filter id="{}"><feGaussianBlur stdDeviation="2"/></filter>)~", E(shadowFilterID_));
      b += '\n';
    }
    for (const auto& [k, size] : softEdges) {
      b += fmt::format(
          R"~(    <filter id="{}" x="-20%" y="-20%" width="140%" height="140%"><feGaussianBlur stdDeviation="{}"/></filter>)~",
          E(sanitizeID(k)), fmtNum(size));
      b += '\n';
    }
    b += "  </defs>\n";
  }
  if (past(b)) return {};
  // An angle set through SetRootAngle goes before the shape's own cell. It is in radians and
  // counterclockwise, whereas SVG takes degrees and turns clockwise with y downwards, hence the
  // factor -180/π: π/2 in a 100 by 50 drawing gives rotate(-90 50 25).
  double a = hasRootAngle_ ? rootAngle_ : root_ && root_->Shape ? toFloat(root_->Shape->CellValue("Angle")) : 0;
  if (a != 0) {
    b += fmt::format(R"~(  <g transform="rotate({} {} {})">)~", fmtNum(a * -180 / std::numbers::pi), fmtNum(width_ / 2),
                     fmtNum(height_ / 2));
    b += '\n';
  }
  if (root_) {
    // Geometry and text are two separate walks inside the same root rotation, so no shape drawn
    // later can cover a text.
    emitGeometry(b, *root_, 0);
    if (!past(b)) emitText(b, *root_, 0);
  }
  if (a != 0) b += "  </g>\n";
  b += "</svg>\n";
  // Past the bound there is no document: a cut one is never given as the drawing.
  if (past(b)) return {};
  return b;
}

void SVGEmitter::emitGeometry(std::string& b, const RenderNode& root, int) const {
  // Children are drawn before their group's own paths, each rotated member inside its
  // rotation group: a walk with explicit enter and leave steps.
  struct Step {
    const RenderNode* n;
    bool leave;
  };
  std::vector<Step> stack{{&root, false}};
  while (!stack.empty() && !past(b)) {
    Step st = stack.back();
    stack.pop_back();
    const RenderNode& n = *st.n;
    if (st.leave) {
      // The leave step comes once the children have been written. Whether the paths are merged is
      // decided here by the same two functions svgPathElementsSize uses.
      const std::vector<const ResolvedPath*> paths = shownPaths(n);
      const bool compound = drawnAsOne(paths);
      if (compound) {
        // A merged path gets one shadow, drawn from the first contour and written before the path
        // so that it lies underneath.
        if (auto it = n.Shadows.find(paths[0]->FilterID); !paths[0]->FilterID.empty() && it != n.Shadows.end()) {
          emitShadowPath(b, *paths[0], it->second);
        }
        emitCompoundPath(b, paths);
      } else {
        for (const ResolvedPath* p : paths) {
          if (past(b)) return;
          if (auto it = n.Shadows.find(p->FilterID); !p->FilterID.empty() && it != n.Shadows.end()) {
            emitShadowPath(b, *p, it->second);
          }
          emitSinglePath(b, *p);
        }
      }
      // Closes the group opened on entry, so the condition must stay the same as there. The root
      // is left out in both places because Emit writes its rotation.
      if (&n != &root && n.Angle != 0) b += "  </g>\n";
      continue;
    }
    // A hidden node pushes neither a leave step nor its children, so its whole subtree is skipped
    // and no group is left open.
    if (!n.Visible) continue;
    if (&n != &root && n.Angle != 0) {
      b += fmt::format(R"~(  <g transform="rotate({} {} {})">)~", fmtNum(n.Angle * -180 / std::numbers::pi),
                       fmtNum(n.RotationCenterX), fmtNum(n.RotationCenterY));
      b += '\n';
    }
    if (n.Image && !n.Image->DataURI.empty()) {
      b += fmt::format(fmt::runtime(kImageFormat),
                       fmtNum(n.Image->X), fmtNum(n.Image->Y), fmtNum(n.Image->Width), fmtNum(n.Image->Height),
                       E(n.Image->DataURI));
      b += '\n';
    }
    // Pushed before the children and therefore popped after the last of them. The picture above is
    // already written, so it lies beneath both the children and the node's own paths.
    stack.push_back({&n, true});
    for (auto it = n.Children.rbegin(); it != n.Children.rend(); ++it) stack.push_back({it->get(), false});
  }
}

// Used both for writing and for measuring, so the size estimate follows a change made here. A fill
// pattern replaces the plain fill, and an empty line cap becomes round.
std::string svgPathAttributes(const ResolvedPath& p, bool compound, int precision) {
  auto num = [&](double v) { return fmtPrec(precision, v); };
  std::vector<std::string> a;
  a.push_back(p.FillPatternID.empty() ? fmt::format(R"~(fill="{}")~", E(p.Fill))
                                      : fmt::format(R"~(fill="url(#{})")~", E(sanitizeID(p.FillPatternID))));
  a.push_back(fmt::format(R"~(stroke="{}")~", E(p.Stroke)));
  a.push_back(fmt::format(R"~(stroke-width="{}")~", num(p.StrokeWidth)));
  // With evenodd, a contour inside another one becomes a hole whatever direction it is drawn in.
  if (compound) a.emplace_back(R"~(fill-rule="evenodd")~");
  if (!p.VectorEffect.empty()) a.push_back(fmt::format(R"~(vector-effect="{}")~", E(p.VectorEffect)));
  // The attribute is written for values strictly between 0 and 1; at 0 it is left out just as at
  // 1, so the fill then takes SVG's default of full opacity.
  if (p.FillOpacity > 0 && p.FillOpacity < 1) a.push_back(fmt::format(R"~(fill-opacity="{}")~", num(p.FillOpacity)));
  if (!p.DashArray.empty()) a.push_back(fmt::format(R"~(stroke-dasharray="{}")~", E(p.DashArray)));
  a.push_back(fmt::format(R"~(stroke-linecap="{}")~", p.LineCap.empty() ? std::string("round") : E(p.LineCap)));
  a.emplace_back(R"~(stroke-linejoin="round")~");
  // Markers and the soft edge filter belong to a single path and are not written for a merged one.
  if (!compound) {
    if (!p.MarkerStartID.empty()) a.push_back(fmt::format(R"~(marker-start="{}")~", E(p.MarkerStartID)));
    if (!p.MarkerEndID.empty()) a.push_back(fmt::format(R"~(marker-end="{}")~", E(p.MarkerEndID)));
    if (p.SoftEdgesSize > 0) a.push_back(fmt::format(R"~(filter="url(#softedges_{})")~", num(p.SoftEdgesSize)));
  }
  std::string s;
  for (std::size_t i = 0; i < a.size(); ++i) s += (i ? " " : "") + a[i];
  return s;
}


std::vector<const ResolvedPath*> shownPaths(const RenderNode& n) {
  std::vector<const ResolvedPath*> paths;
  for (const ResolvedPath& p : n.Geometry) {
    if (!p.NoShow && !p.D.empty()) paths.push_back(&p);
  }
  return paths;
}

// Two or more paths are merged when fill, stroke, stroke width and fill opacity equal those of the
// first. Fewer than two give false, so callers may read paths[0] after a true result.
bool drawnAsOne(const std::vector<const ResolvedPath*>& paths) {
  if (paths.size() < 2) return false;
  for (const ResolvedPath* p : paths) {
    if (p->Fill != paths[0]->Fill || p->Stroke != paths[0]->Stroke || p->StrokeWidth != paths[0]->StrokeWidth ||
        p->FillOpacity != paths[0]->FillOpacity)
      return false;
  }
  return true;
}


std::size_t svgTextElementSize() { return literalSize(kTextFormat) + literalSize(">") + literalSize("</text>\n"); }

std::size_t svgImageElementSize(const RenderImage& image) {
  return literalSize(kImageFormat) + 1 + escapedSize(image.DataURI);
}

// A lower bound in bytes. The data of the drawn paths is not in the sum, but the second copy that
// a shadow writes is, and so are the attributes; the shadow's own numbers and colours are left
// out.
std::size_t svgPathElementsSize(const RenderNode& n, int precision) {
  const auto paths = shownPaths(n);
  if (paths.empty()) return 0;
  const std::size_t element = literalSize(kPathFormat) + 1;  // and its line's end
  const std::size_t shadow = literalSize(kShadowOpenFormat) + literalSize(kShadowPathFormat) + 5;  // "</g>\n"
  auto shadowed = [&](const ResolvedPath& p) { return !p.FilterID.empty() && n.Shadows.contains(p.FilterID); };
  std::size_t bytes = 0;
  if (drawnAsOne(paths)) {
    // The last term is the spaces emitCompoundPath puts between the contours: three contours need
    // two.
    bytes += element + svgPathAttributes(*paths[0], true, precision).size() + (paths.size() - 1);
    if (shadowed(*paths[0])) bytes += shadow + escapedSize(paths[0]->D);
    return bytes;
  }
  for (const ResolvedPath* p : paths) {
    bytes += element + svgPathAttributes(*p, false, precision).size();
    if (shadowed(*p)) bytes += shadow + escapedSize(p->D);
  }
  return bytes;
}

void SVGEmitter::emitSinglePath(std::string& b, const ResolvedPath& p) const {
  b += fmt::format(fmt::runtime(kPathFormat), E(p.D), svgPathAttributes(p, false, precision_));
  b += '\n';
}

void SVGEmitter::emitCompoundPath(std::string& b, const std::vector<const ResolvedPath*>& ps) const {
  std::string d;
  for (std::size_t i = 0; i < ps.size(); ++i) d += (i ? " " : "") + ps[i]->D;
  b += fmt::format(fmt::runtime(kPathFormat), E(d), svgPathAttributes(*ps[0], true, precision_));
  b += '\n';
}

void SVGEmitter::emitShadowPath(std::string& b, const ResolvedPath& p, const Shadow& sh) const {
  // Offsets are scaled like the geometry. The y offset changes sign because shapes measure upwards
  // and SVG downwards.
  double dx = sh.OffsetX * scale_, dy = -sh.OffsetY * scale_;
  // Opacity 0 stands for not given and becomes 0.22; a colour that does not resolve becomes mid
  // grey.
  double op = sh.Opacity == 0 ? 0.22 : sh.Opacity;
  std::string color = resolveColor(sh.Color);
  if (color.empty()) color = "#808080";
  b += fmt::format(fmt::runtime(kShadowOpenFormat), fmtNum(dx), fmtNum(dy), E(shadowFilterID_));
  b += fmt::format(fmt::runtime(kShadowPathFormat), E(p.D), color, fmtNum(op), color, fmtNum(op), fmtNum(p.StrokeWidth));
  b += "</g>\n";
}

// Same order as the geometry walk, and a hidden node again hides its subtree. No rotation group is
// opened here: a turned text carries its own Transform.
void SVGEmitter::emitText(std::string& b, const RenderNode& root, int) const {
  std::vector<const RenderNode*> stack{&root};
  while (!stack.empty() && !past(b)) {
    const RenderNode& n = *stack.back();
    stack.pop_back();
    if (!n.Visible) continue;
    if (n.Text && !n.Text->Content.empty()) {
      const ResolvedText& t = *n.Text;
      if (!t.BackgroundFill.empty()) {
        // The background's size is estimated, as no font is measured: half the font size for one
        // byte of the longest line, and 0.8 of it in height for one line. Ten letters at size 12
        // give a width of 60, so the box starts at X - 30 for a middle anchor and X - 60 for an
        // end anchor.
        std::size_t longest = 0, k = t.Lines.empty() ? 1 : t.Lines.size();
        if (t.Lines.empty()) longest = t.Content.size();
        for (const auto& l : t.Lines) longest = std::max(longest, l.size());
        double e = static_cast<double>(longest) * t.FontSize * 0.5;
        double x = t.TextAnchor == "end" ? t.X - e : t.TextAnchor == "middle" ? t.X - e / 2 : t.X;
        b += fmt::format(R"~(  <rect x="{}" y="{}" width="{}" height="{}" fill="{}" stroke="none"/>)~", fmtNum(x),
                         fmtNum(t.Y - 0.75 * t.FontSize), fmtNum(e), fmtNum(0.8 * t.FontSize * static_cast<double>(k)),
                         E(t.BackgroundFill));
        b += '\n';
      }
      b += fmt::format(
          fmt::runtime(kTextFormat),
          fmtNum(t.X), fmtNum(t.Y), E(t.TextAnchor), E(t.Baseline), E(t.Fill), fmtNum(t.FontSize), E(t.FontWeight),
          E(t.FontStyle));
      if (!t.FontFamily.empty()) b += fmt::format(R"~( font-family="{}")~", E(t.FontFamily));
      if (!t.TextDecoration.empty()) b += fmt::format(R"~( text-decoration="{}")~", E(t.TextDecoration));
      if (t.SmallCaps) b += R"~( font-variant="small-caps")~";
      // The reduced size of raised and lowered text goes into the style, which wins over
      // the font-size attribute the element already carries; an element has one style.
      std::vector<std::string> style;
      if (t.TextPos == 1) b += R"~( baseline-shift="super")~", style.emplace_back("font-size:70%");
      if (t.TextPos == 2) b += R"~( baseline-shift="sub")~", style.emplace_back("font-size:70%");
      if (!t.Transform.empty()) b += fmt::format(R"~( transform="{}")~", E(t.Transform));
      if (!t.WritingMode.empty()) style.push_back(fmt::format("writing-mode: {}; text-orientation: upright", E(t.WritingMode)));
      if (!style.empty()) {
        b += R"~( style=")~";
        for (std::size_t i = 0; i < style.size(); ++i) b += (i ? "; " : "") + style[i];
        b += '"';
      }
      // Ends the opening tag that kTextFormat leaves unfinished; attributes have to be added
      // before this point.
      b += '>';
      if (t.Lines.size() < 2) {
        b += E(t.Content);
      } else {
        for (std::size_t i = 0; i < t.Lines.size() && !past(b); ++i) {
          // Repeating x brings each line back to the anchor, since a tspan would otherwise go on
          // where the last one stopped. The first line stays on the element's own y and the others
          // move down by 1.2 em.
          b += fmt::format(R"~(<tspan x="{}" dy="{}">{}</tspan>)~", fmtNum(t.X), i == 0 ? "0" : "1.2em", E(t.Lines[i]));
        }
      }
      b += "</text>\n";
    }
    for (auto it = n.Children.rbegin(); it != n.Children.rend(); ++it) stack.push_back(it->get());
  }
}

// ---------------------------------------------------------------------------------
// Entry points.

namespace {

Error tooLarge(std::size_t max_bytes) {
  return Error(ErrSVGTooLarge, fmt::format("the drawing takes more than {} bytes of SVG", max_bytes));
}

}  // namespace

// Fits the shape into a W by H box and returns the document with its real size. A null shape, a
// failed build and an exceeded bound are errors; the bound is checked after the build and again
// after writing.
Result<SVGResult> EmitRenderTreeWithResult(const ShapePtr& s, int precision, std::string_view brand, double W,
                                           double H, std::size_t max_bytes) {
  if (!s) return Fail("nil shape");
  RenderTreeBuilder builder(s);
  SVGBudget budget{.Max = max_bytes};
  builder.SetBudget(&budget);
  double sw = builder.cellNumber(*s, "Width"), sh = builder.cellNumber(*s, "Height");
  double w = std::fabs(sw), h = std::fabs(sh);
  // A line can have no width or no height; 1 keeps the divisions below defined.
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  // The smaller ratio wins, so the drawing fits both ways and keeps its proportions. A 2 by 1
  // shape in 200 by 200 has ratios 100 and 200, which gives scale 100 and a size of 200 by 100.
  double scale = W / w <= H / h ? W / w : H / h;
  auto root = builder.BuildWithScale(precision, scale, scale);
  // Asked before the null test, so that a build stopped by the budget is reported as too large and
  // not as a general failure.
  if (builder.Over()) return Fail(tooLarge(max_bytes));
  if (!root) return Fail("failed to build render tree");
  SVGEmitter em(precision, root.get(), w * scale, h * scale, scale, sw < 0);
  em.SetRootAngle(builder.cellNumber(*s, "Angle"));
  em.SetMaxBytes(max_bytes);
  SVGResult r;
  r.SVG = em.Emit();
  if (em.Over()) return Fail(tooLarge(max_bytes));
  r.BrandColor = brand.empty() ? detectBrandColor(builder.colorFreq()) : std::string(brand);
  r.Width = w * scale;
  r.Height = h * scale;
  return r;
}

SVGOption WithSize(double width, double height) {
  return [width, height](SVGOptions& o) {
    o.Width = width;
    o.Height = height;
  };
}

SVGOption WithMaxBytes(std::size_t max_bytes) {
  return [max_bytes](SVGOptions& o) { o.MaxBytes = max_bytes; };
}

Result<SVGResult> ShapeToSVG(const ShapePtr& shape, const std::vector<SVGOption>& options) {
  SVGOptions o;
  for (const auto& opt : options) {
    // Options run in order, so a later one overrides an earlier one; an empty one is skipped
    // because calling it would throw.
    if (opt) opt(o);
  }
  return EmitRenderTreeWithResult(shape, o.Precision, o.BrandColor, o.Width, o.Height, o.MaxBytes);
}

// Works on the master's first shape. A picture holding EMF or SVG gives its markup directly,
// without the scaling step and with Width and Height left at their defaults; the rest goes through
// ShapeToSVG.
Result<SVGResult> MasterToSVG(const Page& master, const std::vector<SVGOption>& options) {
  auto shapes = master.ChildShapes();
  if (shapes.empty()) return Fail(fmt::format("master {} has no shapes", Quoted(master.name)));
  const ShapePtr& first = shapes.front();
  SVGOptions o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  if (first->ShapeType == "Foreign") {
    if (auto img = ForeignImageData(*first)) {
      std::string e = lowerASCII(img->Extension);
      if (e == "emf") {
        // Read no further than the bound: a picture past it is refused as it comes.
        auto svg = ConvertEMFToSVG(img->Data, std::min(o.MaxBytes, kConverterMaxOutput));
        // The caller's bound is named only when it was the smaller one. If the converter's own
        // limit stopped the work, the error is passed on as a failed conversion.
        if (!svg && svg.error().Is(ErrSVGTooLarge) && o.MaxBytes < kConverterMaxOutput) return Fail(tooLarge(o.MaxBytes));
        if (!svg) return FailWrap(svg.error(), fmt::format("converting EMF for {}", Quoted(master.name)));
        if (svg->size() > o.MaxBytes) return Fail(tooLarge(o.MaxBytes));
        SVGResult r;
        // The colour is read first because the next line moves the text out of svg.
        r.BrandColor = detectSVGBrandColor(*svg);
        r.SVG = std::move(*svg);
        return r;
      }
      if (e == "svg") {
        if (img->Data.size() > o.MaxBytes) return Fail(tooLarge(o.MaxBytes));
        SVGResult r;
        r.SVG = std::string(img->Data);
        r.BrandColor = detectSVGBrandColor(r.SVG);
        return r;
      }
    }
  }
  return ShapeToSVG(first, options);
}

}  // namespace lantix::vsdx
