// A shape and its members resolved into render nodes: style, paths, text, images and
// the definitions (markers, gradients, shadows, fill patterns) their paths refer to.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "vsdx/color.h"
#include "vsdx/formula.h"
#include "vsdx/number.h"
#include "vsdx/render.h"
#include "vsdx/render_internal.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

VisioFile* fileOf(const Shape& s) { return s.page ? s.page->vis : nullptr; }

// What renderings on one thread keep of the packages they draw: the style cache (the
// parsed theme, style sheets and master records) and the member records of groups.
// No two threads share an entry. An entry is found by the package's serial number,
// so a package made where another one was freed never meets the old one's entry. The
// most recent packages (16) are kept.
struct ThreadEntry {
  std::uint64_t serial = 0;
  std::unique_ptr<StyleCache> cache;
  std::uint64_t generation = 0;
  std::map<const void*, std::pair<std::uint64_t, std::vector<ShapePtr>>> members;
};

ThreadEntry& threadEntry(const VisioFile* vis) {
  thread_local std::vector<std::unique_ptr<ThreadEntry>> entries;
  std::uint64_t serial = vis ? vis->Serial() : 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]->serial == serial) {
      if (i != 0) {
        std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i),
                    entries.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      }
      return *entries.front();
    }
  }
  if (entries.size() >= 16) entries.pop_back();
  auto e = std::make_unique<ThreadEntry>();
  e->serial = serial;
  e->cache = std::make_unique<StyleCache>(vis);
  e->generation = vis ? vis->Generation() : 0;
  entries.insert(entries.begin(), std::move(e));
  return *entries.front();
}

}  // namespace

// Cell reads through the builder's cache, which builds each master record once instead
// of once per read.
std::string RenderTreeBuilder::cv(const Shape& s, std::string_view name) const { return cache_->cellValue(s, name); }
double RenderTreeBuilder::num(const Shape& s, std::string_view name) const { return toFloat(cache_->cellValue(s, name)); }

std::string RenderTreeBuilder::text(const Shape& s) const {
  const Shape* cur = &s;
  ShapePtr hold;
  for (int i = 0; cur && i <= kMaxMasterDepth; ++i) {
    if (XMLNode t = FirstChild(cur->xml, "Text")) return collectText(t);
    if (cur->MasterPageID.empty()) return {};
    hold = cache_->master(*cur);
    if (hold.get() == cur) return {};
    cur = hold.get();
  }
  return {};
}

namespace {

// A fingerprint of an element's whole subtree: every node's address, name, attributes
// and text. Member records made earlier are taken again only when it is unchanged, so
// records never outlive the elements they point into (a freed element whose memory
// went to another would change the addresses or the contents).
std::uint64_t subtreeFingerprint(const XMLNode& root) {
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  };
  auto text = [&](const char* t) {
    mix(t, std::strlen(t));
    mix("\0", 1);
  };
  std::vector<XMLNode> stack{root};
  while (!stack.empty()) {
    XMLNode n = stack.back();
    stack.pop_back();
    const void* id = n.internal_object();
    mix(&id, sizeof id);
    text(n.name());
    text(n.value());
    for (pugi::xml_attribute a : n.attributes()) text(a.name()), text(a.value());
    for (XMLNode c = n.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  }
  return h;
}

}  // namespace

const std::vector<ShapePtr>& RenderTreeBuilder::members(const Shape& s) {
  auto it = members_.find(&s);
  if (it != members_.end()) return it->second;
  auto* e = static_cast<ThreadEntry*>(entry_);
  const VisioFile* vis = fileOf(s);
  XMLNode container = s.ShapeType == "Group" ? FirstChild(s.xml, "Shapes") : s.xml;
  if (!e || !vis || !container || s.ShapeType != "Group") return members_.emplace(&s, s.ChildShapes()).first->second;
  // Within one generation of the package, a group whose member elements are exactly
  // as they were gets the member records made for it before on this thread.
  if (e->generation != vis->Generation()) e->members.clear(), e->generation = vis->Generation();
  std::uint64_t fp = subtreeFingerprint(container);
  auto kept = e->members.find(container.internal_object());
  if (kept != e->members.end() && kept->second.first == fp) {
    return members_.emplace(&s, kept->second.second).first->second;
  }
  auto records = s.ChildShapes();
  e->members[container.internal_object()] = {fp, records};
  return members_.emplace(&s, std::move(records)).first->second;
}

StyleCache& RenderStyleCache(const Shape& shape) {
  // Shapes outside a package get a cache that starts empty on every call.
  thread_local std::unique_ptr<StyleCache> loose;
  if (VisioFile* vis = fileOf(shape)) return *threadEntry(vis).cache;
  loose = std::make_unique<StyleCache>(nullptr);
  return *loose;
}

RenderTreeBuilder::RenderTreeBuilder(ShapePtr root) : root_(std::move(root)) {
  if (VisioFile* vis = root_ ? fileOf(*root_) : nullptr) {
    entry_ = &threadEntry(vis);
    cache_ = static_cast<ThreadEntry*>(entry_)->cache.get();
  } else {
    // Shapes outside a package belong to documents that may go at any time: nothing of
    // them is kept beyond this rendering.
    own_ = std::make_unique<StyleCache>(nullptr);
    entry_ = nullptr;
    cache_ = own_.get();
  }
  if (!root_) return;
  // The transforms of the whole tree, walked without recursion; the member records
  // made on the way serve the build as well.
  struct Item {
    const Shape* s;
    WorldTransform parent;
    int depth;
  };
  std::vector<Item> stack{{root_.get(), WorldTransform{}, 0}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    ShapeTransformPtr st = ComputeShapeTransform(*it.s, it.parent, cache_);
    transforms_[it.s->ID] = st;
    if (it.depth >= kMaxRenderDepth) continue;
    const auto& kids = members(*it.s);
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back({k->get(), st->World, it.depth + 1});
  }
}

std::unique_ptr<RenderNode> RenderTreeBuilder::BuildWithScale(int precision, double sx, double sy) {
  if (!root_) return nullptr;
  precision_ = precision;
  scaleX_ = sx, scaleY_ = sy;
  rootH_ = std::fabs(num(*root_, "Height"));
  if (rootH_ == 0) rootH_ = 1;
  double rootW = std::fabs(num(*root_, "Width"));
  if (rootW == 0) rootW = 1;
  masterRX_ = masterRY_ = 1;
  if (ShapePtr m = cache_->master(*root_)) {
    double rw = std::fabs(num(*root_, "Width")), mw = std::fabs(num(*m, "Width"));
    double rh = std::fabs(num(*root_, "Height")), mh = std::fabs(num(*m, "Height"));
    if (rw > 0 && mw > 0) masterRX_ = rw / mw;
    if (rh > 0 && mh > 0) masterRY_ = rh / mh;
  }
  return buildNode(root_, 0, rootW, rootH_, 0, 0, 0);
}

std::unique_ptr<RenderNode> RenderTreeBuilder::buildNode(const ShapePtr& root, int z0, double pw0, double ph0,
                                                         double ox0, double oy0, int depth0) {
  // Built with a work list instead of recursion: nesting as deep as the document allows
  // costs no thread stack. A member is appended to its group when it is taken from the
  // list; members are pushed in reverse, so they come off in drawing order, each with
  // its own members before its next sibling.
  struct Work {
    RenderNode* parent;
    ShapePtr s;
    int z;
    double pw, ph, ox, oy;
    int depth;
  };
  std::unique_ptr<RenderNode> top;
  std::vector<Work> work{{nullptr, root, z0, pw0, ph0, ox0, oy0, depth0}};
  // Once the budget is passed nothing more is laid out: the caller refuses the tree.
  while (!work.empty() && !budget_->Over()) {
    Work w = std::move(work.back());
    work.pop_back();
    const ShapePtr& s = w.s;
    auto owned = std::make_unique<RenderNode>();
    RenderNode* n = owned.get();
    n->Shape = s;
    n->Style = s->ComputeEffectiveStyle(*cache_);
    if (auto it = transforms_.find(s->ID); it != transforms_.end()) n->Transform = it->second;
    n->ZOrder = w.z;
    n->Visible = !n->Style.NoShow;
    if (n->Visible) {
      n->Geometry = resolveGeometry(*s, n->Style, *n, w.pw, w.ph, w.ox, w.oy);
      // Each path's data is counted as it is laid out; its element, its attributes and
      // a shadow's second copy of the data here.
      budget_->Take(svgPathElementsSize(*n, precision_));
      if (!budget_->Over()) n->Image = resolveForeignImage(*s, w.ox, w.oy);
      if (n->Image) budget_->Take(svgImageElementSize(*n->Image));
      std::string content = budget_->Over() ? std::string() : text(*s);
      if (!content.empty() && (!n->Geometry.empty() || FirstChild(s->xml, "Text"))) {
        n->Text = resolveText(*s, std::move(content), n->Style, num(*s, "Height") < 0, w.ox, w.oy);
      }
    }
    if (w.parent) {
      if (double a = num(*s, "Angle"); a != 0) {
        n->Angle = a;
        n->RotationCenterX = (w.ox + num(*s, "LocPinX")) * scaleX_;
        n->RotationCenterY = (rootH_ - w.oy - num(*s, "LocPinY")) * scaleY_;
      }
      w.parent->Children.push_back(std::move(owned));
    } else {
      top = std::move(owned);
    }
    // Members deeper than the render depth are left out: the parser's own depth limit
    // keeps real documents well inside it.
    if (w.depth >= kMaxRenderDepth) continue;
    const auto& kids = members(*s);
    if (kids.empty()) continue;
    double gw = std::fabs(num(*s, "Width")), gh = std::fabs(num(*s, "Height"));
    if (gw == 0) gw = w.pw;
    if (gh == 0) gh = w.ph;
    std::vector<std::pair<double, ShapePtr>> ordered;
    ordered.reserve(kids.size());
    for (auto& m : kids) ordered.emplace_back(num(*m, "OrderIndex"), m);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = ordered.size(); i-- > 0;) {
      const ShapePtr& m = ordered[i].second;
      work.push_back({n, m, w.z + static_cast<int>(i) + 1, gw, gh, w.ox + num(*m, "PinX") - num(*m, "LocPinX"),
                      w.oy + num(*m, "PinY") - num(*m, "LocPinY"), w.depth + 1});
    }
  }
  return top;
}

std::vector<ResolvedPath> RenderTreeBuilder::resolveGeometry(const Shape& s, const EffectiveStyle& st, RenderNode& n,
                                                             double pw, double ph, double ox, double oy) {
  std::vector<ResolvedPath> out;
  const std::vector<GeometryPtr>* sections = &s.Geometries;
  bool inherited = false;
  ShapePtr master;
  if (!sections->empty()) {
    const GeometryPtr& first = sections->front();
    if (first && first->xml && first->xml.parent() != s.xml) {
      master = cache_->master(s);
      inherited = master != nullptr;
    }
  } else if ((master = cache_->master(s))) {
    sections = &master->Geometries;
    inherited = true;
  }
  GeometryParams p;
  double sw = num(s, "Width"), sh = num(s, "Height");
  p.width = std::fabs(sw);
  if (p.width == 0) p.width = pw;
  p.height = std::fabs(sh);
  if (p.height == 0) p.height = ph;
  p.negativeHeight = sh < 0;
  p.precision = precision_;
  p.inherited = inherited;
  p.offsetX = ox, p.offsetY = oy, p.scaleX = scaleX_, p.scaleY = scaleY_, p.rootH = rootH_;
  p.masterScaleX = masterRX_, p.masterScaleY = masterRY_;
  std::string sid = sanitizeID(s.ID);
  std::optional<Gradient> fillGrad;
  bool fillGradRead = false;
  std::optional<LineGradient> lineGrad;
  bool lineGradRead = false;
  int k = 0;
  for (const GeometryPtr& g : *sections) {
    if (budget_->Over()) break;
    if (!g || g->Rows.empty()) continue;
    // Each section's path is laid out only as far as the bound allows; a path that
    // reaches past it takes the count past the bound and ends the build.
    p.maxPathBytes = budget_->Left();
    auto r = ResolveGeometryWithInheritAll(g.get(), st, p);
    ++k;
    if (!r || r->NoShow) continue;
    if (!budget_->Take(r->PathData.size())) break;
    ResolvedPath path;
    path.D = r->PathData;
    path.Fill = r->Fill;
    path.Stroke = r->Stroke;
    path.StrokeWidth = r->StrokeWidth;
    path.DashArray = r->DashArray;
    path.LineCap = r->LineCap;
    path.FillOpacity = r->FillOpacity;
    path.VectorEffect = r->VectorEffect;
    path.MarkerStartID = r->MarkerStart;
    path.MarkerEndID = r->MarkerEnd;
    path.GradientID = r->GradientID;
    path.FillPatternID = r->FillPatternID;
    path.FilterID = r->FilterID;
    path.NoShow = r->NoShow;
    if (!path.FillPatternID.empty()) {
      if (auto d = createFillPatternDef(st.FillPattern, st.FillForegnd, st.FillBkgnd)) n.FillPatterns[d->ID] = *d;
    }
    for (const std::string* c : {&r->Fill, &r->Stroke}) {
      if (!c->empty() && *c != "none") colorFreq_[upperASCII(*c)]++;
    }
    auto markerID = [](const std::string& ref) -> std::string {
      if (ref.size() > 6 && ref.starts_with("url(#") && ref.back() == ')') return ref.substr(5, ref.size() - 6);
      return {};
    };
    if (std::string id = markerID(path.MarkerStartID); !id.empty()) {
      MarkerDef d = createMarkerDef(st.BeginArrow, st.BeginArrowSize, r->Stroke, false, r->StrokeWidth);
      d.ID = id;
      n.Markers[id] = std::move(d);
    }
    if (std::string id = markerID(path.MarkerEndID); !id.empty()) {
      MarkerDef d = createMarkerDef(st.EndArrow, st.EndArrowSize, r->Stroke, true, r->StrokeWidth);
      d.ID = id;
      n.Markers[id] = std::move(d);
    }
    if (!fillGradRead) fillGrad = FillGradient(s, cache_), fillGradRead = true;
    if (fillGrad && st.FillPattern != 0) {
      std::string id = "grad_" + sid;
      path.GradientID = id;
      path.Fill = "url(#" + id + ")";
      n.Gradients[id] = *fillGrad;
    }
    if (!lineGradRead) lineGrad = ReadLineGradient(s, cache_), lineGradRead = true;
    if (lineGrad && lineGrad->Stops.size() >= 2 && r->Stroke != "none") {
      std::string id = fmt::format("strokegrad_{}_{}", sid, k);
      Gradient gr;
      gr.Enabled = true;
      gr.Type = "linear";
      gr.Angle = lineGrad->Angle;
      gr.Stops = lineGrad->Stops;
      n.Gradients[id] = std::move(gr);
      path.Stroke = "url(#" + id + ")";
    }
    if (st.SoftEdgesSize > 0) path.SoftEdgesSize = st.SoftEdgesSize;
    if (st.ShapeShdwType > 0 && st.ShdwForegndTrans < 1) {
      std::string id = fmt::format("shadow_{}_{}", sid, k);
      Shadow sh;
      sh.Type = static_cast<int>(st.ShapeShdwType);
      sh.OffsetX = st.ShapeShdwOffsetX / 72;
      sh.OffsetY = st.ShapeShdwOffsetY / 72;
      sh.Color = resolveColor(st.ShdwForegnd);
      if (sh.Color.empty()) sh.Color = "#808080";
      sh.Opacity = 1 - st.ShdwForegndTrans;
      sh.Blur = st.ShapeShdwBlur / 72;
      sh.Scale = st.ShapeShdwScaleFactor;
      n.Shadows[id] = sh;
      path.FilterID = id;
    }
    out.push_back(std::move(path));
  }
  return out;
}

MarkerDef RenderTreeBuilder::createMarkerDef(long long a, long long z, std::string_view c, bool is_end,
                                             double sw) const {
  const ArrowDef* d = &arrowDef(a);
  if (a < 0 || a >= 46 || !d->Path || !*d->Path) d = &arrowDef(1);
  double f = (z >= 0 && z <= 6) ? kArrowSizeScales[z] : 1.0;
  double s = sw > 0 ? (1.85 * sw + 5.17) * f / (2 * sw) : 3.5 * f;
  MarkerDef m;
  std::string color(!c.empty() && c[0] == '#' ? c.substr(1) : c);
  m.ID = sanitizeID(fmt::format("arrow_{}_{}_{}_{:.0f}_{}", a, z, color, std::isfinite(sw) ? 10 * sw : 0.0,
                                is_end ? "end" : "start"));
  m.ArrowType = a;
  m.Size = z;
  m.Color = std::string(c);
  m.IsEnd = is_end;
  m.Path = d->Path;
  m.Width = d->W * s;
  m.Height = d->H * s;
  m.RefX = d->RefX;
  m.RefY = d->RefY;
  m.Filled = d->Filled;
  return m;
}

std::optional<RenderImage> RenderTreeBuilder::resolveForeignImage(const Shape& s, double ox, double oy) const {
  if (s.ShapeType != "Foreign") return std::nullopt;
  auto img = ForeignImageData(s);
  if (!img) return std::nullopt;
  // A picture is written as base64 (four bytes for every three): one that cannot fit
  // in what the bound leaves is never encoded.
  auto fits = [&](std::size_t raw) {
    if (4 * ((raw + 2) / 3) <= budget_->Left()) return true;
    budget_->Take(budget_->Left() + 1);
    return false;
  };
  std::string uri;
  const std::string ext = lowerASCII(img->Extension);
  const bool encoded = !img->Data.empty() && (ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "svg" ||
                                              ext == "bmp" || ext == "gif");
  if (encoded && !fits(img->Data.size())) return std::nullopt;
  if (auto u = img->DataURI()) {
    uri = std::move(*u);
  } else {
    std::string e = lowerASCII(img->Extension);
    if (e != "emf" && e != "wmf") return std::nullopt;
    // Converted no further than the SVG whose base64 fits in what the bound leaves:
    // the converter is stopped once it has written more.
    const std::size_t room = budget_->Left() / 4 * 3;
    auto svg = ConvertEMFToSVG(img->Data, std::min(room, kConverterMaxOutput));
    if (!svg && svg.error().Is(ErrSVGTooLarge) && room < kConverterMaxOutput) budget_->Take(budget_->Left() + 1);
    if (!svg || svg->empty()) return std::nullopt;
    if (!fits(svg->size())) return std::nullopt;
    uri = "data:image/svg+xml;base64," + EncodeBase64(std::vector<std::uint8_t>(svg->begin(), svg->end()));
  }
  double iw = img->Width, ih = img->Height;
  if (ih <= 0) ih = std::fabs(num(s, "Height"));
  if (iw <= 0) iw = std::fabs(num(s, "Width"));
  double gx = num(s, "ImgOffsetX"), gy = num(s, "ImgOffsetY");
  RenderImage r;
  r.DataURI = std::move(uri);
  r.X = (ox + gx) * scaleX_;
  r.Y = (rootH_ - (oy + gy + ih)) * scaleY_;
  r.Width = iw * scaleX_;
  r.Height = ih * scaleY_;
  return r;
}

ResolvedText RenderTreeBuilder::resolveText(const Shape& s, std::string content, const EffectiveStyle& st,
                                            bool negative, double ox, double oy) const {
  ResolvedText t;
  double font = (scaleX_ + scaleY_) / 2 * st.FontSize / 72;
  t.Content = std::move(content);
  t.FontSize = font;
  t.FontFamily = st.FontName;
  t.FontWeight = st.Bold ? "bold" : "normal";
  t.FontStyle = st.Italic ? "italic" : "normal";
  t.Fill = resolveColor(st.TextColor);
  if (t.Fill.empty()) t.Fill = "#000000";
  std::vector<std::string> deco;
  if (st.Underline) deco.push_back("underline");
  if (st.Overline) deco.push_back("overline");
  if (st.Strikethrough || st.DoubleStrikethrough) deco.push_back("line-through");
  for (std::size_t i = 0; i < deco.size(); ++i) t.TextDecoration += (i ? " " : "") + deco[i];
  t.SmallCaps = st.SmallCaps;
  t.TextPos = st.TextPos;
  double sh = num(s, "Height");
  double w = std::fabs(num(s, "Width")), h = std::fabs(sh);
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  std::string tx = cv(s, "TxtPinX"), ty = cv(s, "TxtPinY");
  double angle = num(s, "TxtAngle");
  std::string va = cv(s, "VerticalAlign");
  long long v = va.empty() ? 1 : static_cast<long long>(std::clamp(std::trunc(toFloat(va)), -1e9, 1e9));
  long long a = st.TextAlign;
  if (a == 0 && cv(s, "Para.HorzAlign").empty()) a = 1;
  auto margin = [&](const char* name) {
    std::string m = cv(s, name);
    return m.empty() ? 4.0 / 72 : toFloat(m);
  };
  double L = margin("LeftMargin"), R = margin("RightMargin"), T = margin("TopMargin"), B = margin("BottomMargin");
  double y;
  if (!ty.empty()) y = toFloat(ty);
  else if (v == 0) y = h - T;
  else if (v == 2) y = B;
  else y = std::fabs(sh) < 0.001 ? 0 : h / 2;
  double x;
  if (a == 0) t.TextAnchor = "start", x = tx.empty() ? L : toFloat(tx) + L;
  else if (a == 2) t.TextAnchor = "end", x = tx.empty() ? w - R : toFloat(tx) + L;
  else t.TextAnchor = "middle", x = tx.empty() ? w / 2 : toFloat(tx) + L;
  double wrapW = (w - L - R) * (scaleX_ + scaleY_) / 2, charW = 0.42 * font;
  if (v == 0) t.Baseline = "hanging", y -= 0.15 * font / 72;
  else if (v == 2) t.Baseline = "alphabetic";
  else t.Baseline = "alphabetic", y -= scaleY_ != 0 ? 0.3 * font / scaleY_ : 0;
  // The lines are counted as they are laid out: a text that would take the document
  // past its bound stops wrapping there, and the build stops with it.
  bool cut = false;
  auto lines = wrapTextLines(TrimSpace(t.Content), wrapW, charW, budget_->Left(), &cut);
  if (cut) {
    budget_->Take(budget_->Left() + 1);
    return t;
  }
  while (!lines.empty() && TrimSpace(lines.back()).empty()) lines.pop_back();
  // Counted as written: escaped, within its element.
  if (lines.size() < 2) {
    budget_->Take(svgTextElementSize() + escapedSize(t.Content));
  } else {
    std::size_t bytes = svgTextElementSize();
    for (const auto& l : lines) bytes += escapedSize(l) + kWrappedLineOverhead;
    budget_->Take(bytes);
  }
  if (lines.size() >= 2) {
    double c = static_cast<double>(lines.size());
    t.LineHeight = 1.2 * font;
    if (scaleY_ != 0) {
      if (v == 1) y += (c - 1) * t.LineHeight / (2 * scaleY_);
      else if (v == 2) y += (c - 1) * t.LineHeight / scaleY_;
    }
    t.Lines = std::move(lines);
  }
  t.X = (x + ox) * scaleX_;
  t.Y = negative ? -(y + oy) * scaleY_ : (rootH_ - (y + oy)) * scaleY_;
  if (angle != 0) {
    if (std::fabs(std::fabs(angle) - std::numbers::pi / 2) < 0.0001) {
      t.WritingMode = "vertical-rl";
    } else {
      t.Transform = fmt::format("rotate({} {} {})", fmtPrec(precision_, angle * -180 / std::numbers::pi),
                                fmtPrec(precision_, t.X), fmtPrec(precision_, t.Y));
    }
  }
  return t;
}

namespace {

// The words of one paragraph, one at a time: runs between blanks and tabs, a hyphen
// ending the word it follows.
class WordReader {
 public:
  explicit WordReader(std::string_view t) : t_(t) {}
  std::optional<std::string_view> Next() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
    if (i_ >= t_.size()) return std::nullopt;
    std::size_t b = i_;
    while (i_ < t_.size() && t_[i_] != ' ' && t_[i_] != '\t') {
      if (t_[i_++] == '-') break;
    }
    return t_.substr(b, i_ - b);
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::vector<std::string> splitWordsForWrap(std::string_view t) {
  std::vector<std::string> words;
  WordReader r(t);
  while (auto w = r.Next()) words.emplace_back(*w);
  return words;
}

std::vector<std::string> wrapTextLines(std::string_view t, double W, double c, std::size_t max_bytes, bool* cut) {
  if (cut) *cut = false;
  std::vector<std::string> out;
  std::size_t counted = 0;
  // False (and the cut noted) once the lines hold more than max_bytes.
  auto emit = [&](std::string line) {
    std::size_t n = escapedSize(line) + kWrappedLineOverhead;
    if (n > max_bytes - std::min(counted, max_bytes)) {
      if (cut) *cut = true;
      counted = max_bytes;
      return false;
    }
    counted += n;
    out.push_back(std::move(line));
    return true;
  };
  // A line holding `w` passes the bound when the word alone, with its line's
  // overhead, does: it is never copied then.
  auto fits = [&](std::string_view w) {
    if (escapedSize(w) + kWrappedLineOverhead <= max_bytes - std::min(counted, max_bytes)) return true;
    if (cut) *cut = true;
    return false;
  };
  if (W <= 0 || c <= 0) {
    if (fits(t)) emit(std::string(t));
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t nl = t.find('\n', start);
    std::string_view para = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    WordReader words(para);
    std::optional<std::string_view> cur = words.Next();
    if (!cur) {
      if (!emit({})) return out;
    } else {
      if (!fits(*cur)) return out;
      std::string line(*cur);
      double lw = static_cast<double>(cur->size()) * c;
      std::optional<std::string_view> x = words.Next();
      while (x) {
        if (!fits(*x)) return out;
        std::optional<std::string_view> after = words.Next();
        bool prevHyphen = cur->ends_with('-');
        double gap = prevHyphen ? 0 : 0.6 * c;
        double n = static_cast<double>(x->size());
        double needed = lw + gap + n * c;
        if (needed > W) {
          if (!emit(std::move(line))) return out;
          line = std::string(*x), lw = n * c;
        } else if (x->size() <= 2 && after && needed + 0.6 * c + static_cast<double>(after->size()) * c > W) {
          if (!emit(std::move(line))) return out;
          line = std::string(*x), lw = n * c;
        } else {
          if (!prevHyphen) line += ' ';
          line += *x;
          lw = needed;
        }
        // A line held back grows only within the bound as well.
        if (line.size() > max_bytes) {
          if (cut) *cut = true;
          return out;
        }
        cur = x;
        x = after;
      }
      if (!line.empty() && !emit(std::move(line))) return out;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace lantix::vsdx
