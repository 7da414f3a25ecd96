// The small operations the rendering shares: escaping, IDs, numbers, brand colours,
// the curve and polyline formulas, embedded media and EMF conversion.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/context.h"
#include "internal/iconrender/iconrender.h"
#include "vsdx/color.h"
#include "vsdx/formula.h"
#include "vsdx/number.h"
#include "vsdx/render.h"
#include "vsdx/render_internal.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {

namespace {

// The length of the UTF-8 sequence at s[i] when it encodes a character XML can carry;
// 0 otherwise.
std::size_t xmlCharAt(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  // Of the control characters below 0x20 only tab, line feed and carriage return are allowed in
  // XML, so any other gives 0.
  if (c < 0x80) return (c >= 0x20 || c == 0x9 || c == 0xA || c == 0xD) ? 1 : 0;
  std::size_t len;
  char32_t cp, min;
  // min is the smallest code point that needs this length. It lets the last test refuse overlong
  // forms: C0 80 decodes to 0, which is below 0x80. A lone continuation byte matches none of the
  // three patterns.
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  // This must come before the loop, which indexes up to i + len - 1 without a bounds check.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((u(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = cp << 6 | (u(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return len;
}

}  // namespace

// Both kinds of quote are escaped, so the result fits element text and attribute values in either
// quoting. A first scan looks for anything that may need work; only then does the second loop
// build the output character by character.
std::string escapeXML(std::string_view text) {
  // Most of what is written (numbers, path data, colours, IDs) needs nothing.
  bool plain = true;
  for (char ch : text) {
    auto u = static_cast<unsigned char>(ch);
    // This test is coarser than the loop below: tabs, line breaks and valid non-ASCII text also
    // leave the fast path, but are copied unchanged there.
    if (u < 0x20 || u >= 0x80 || ch == '&' || ch == '<' || ch == '>' || ch == '"' || ch == '\'') {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    switch (c) {
      case '&': out += "&amp;", ++i; continue;
      case '<': out += "&lt;", ++i; continue;
      case '>': out += "&gt;", ++i; continue;
      case '"': out += "&quot;", ++i; continue;
      case '\'': out += "&apos;", ++i; continue;
      default: break;
    }
    // Bytes that are no UTF-8, and characters XML cannot carry, become U+FFFD: the
    // document stays well-formed for every reader.
    std::size_t n = xmlCharAt(text, i);
    // Broken input advances by one byte, so each bad byte gets its own replacement: a truncated E2
    // 82 at the end gives two, an encoded surrogate such as ED A0 80 gives three.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // U+FFFE and U+FFFF are whole sequences: one replacement each.
      std::string_view three = text.substr(i, 3);
      i += (three == "\xEF\xBF\xBE" || three == "\xEF\xBF\xBF") ? 3 : 1;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Computes the length escapeXML would produce without building the string. The two walk the text
// with the same steps, so a change to an escape or to the replacement rule has to be made in both.
// For a<b" the sum is 1 + 4 + 1 + 6 = 12.
std::size_t escapedSize(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    switch (text[i]) {
      case '&': n += 5, ++i; continue;
      case '<':
      case '>': n += 4, ++i; continue;
      case '"':
      case '\'': n += 6, ++i; continue;
      default: break;
    }
    const std::size_t k = xmlCharAt(text, i);
    if (k == 0) {
      n += 3;
      std::string_view three = text.substr(i, 3);
      i += (three == "\xEF\xBF\xBE" || three == "\xEF\xBF\xBF") ? 3 : 1;
    } else {
      n += k;
      i += k;
    }
  }
  return n;
}

// Works byte by byte, so the length stays the same and a two-byte UTF-8 letter becomes two
// underscores. Distinct texts can give the same ID: "a b" and "a.b" both become "a_b". Empty text
// stays empty.
std::string sanitizeID(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

std::string fmtPrec(int decimals, double v) {
  // A number that is not finite has no SVG form; drawing it at 0 keeps the document valid.
  if (!std::isfinite(v)) v = 0;
  decimals = std::clamp(decimals, 0, 17);
  // The exact decimal value rounded to the decimals, as printf's %.*f gives it.
  char buf[400];
  // The buffer is large enough for every finite double: at most 309 digits before the point, a
  // sign, the point and 17 decimals.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  std::string s(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  // Zeros are stripped only after a decimal point; with 0 decimals "100" has to keep its zeros.
  // With 3 decimals, 12.5 goes from "12.500" to "12.5", and 3 from "3.000" to "3".
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::string fmtMirrorCoord(double v) {
  std::string s = fmt::format("{:.3f}", std::isfinite(v) ? v : 0.0);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // Unlike fmtPrec, this folds negative zero: -0.0004 is formatted as "-0.000", stripped to "-0"
  // and returned as "0".
  if (s == "-0" || s.empty()) return "0";
  return s;
}

// Picks the most frequent colour other than black and white, in the spelling the map holds.
// Returns an empty string when nothing else was counted.
std::string detectBrandColor(const std::map<std::string, int>& counts) {
  std::string best;
  int bestN = 0;
  for (const auto& [c, n] : counts) {
    std::string u = upperASCII(c);
    if (u == "#FFFFFF" || u == "#000000" || u == "#FFF" || u == "#000") continue;
    // The strict comparison keeps the first of equal counts, and the map iterates in key order, so
    // a tie goes to the smallest key and the result is deterministic.
    if (n >= 1 && n > bestN) best = c, bestN = n;
  }
  return best;
}

// Searches the raw text for double-quoted fill and stroke attributes instead of parsing the SVG.
// Colours set in a style attribute or in single quotes are not counted.
std::string detectSVGBrandColor(std::string_view svg) {
  std::map<std::string, int> counts;
  for (std::string_view prefix : {std::string_view("fill="), std::string_view("stroke=")}) {
    std::size_t from = 0;
    while (true) {
      std::size_t at = svg.find(prefix, from);
      if (at == std::string_view::npos) break;
      std::size_t after = at + prefix.size();
      if (after >= svg.size()) break;
      // Moving on before the checks guarantees progress on every path that continues the loop.
      from = after + 1;
      if (svg[after] != '"') continue;
      std::size_t end = svg.find('"', after + 1);
      if (end == std::string_view::npos) continue;
      std::string_view v = svg.substr(after + 1, end - after - 1);
      // Only the lengths of #RRGGBB and #RGB pass, which leaves out values such as none or
      // url(#a). Counting in upper case joins "#ff0000" and "#FF0000", but a short form and its
      // long form are counted apart.
      if (v.empty() || v[0] != '#' || (v.size() != 7 && v.size() != 4)) continue;
      counts[upperASCII(v)]++;
    }
  }
  return detectBrandColor(counts);
}

// Empty parts are kept so that positions hold: "1,,2" gives three parts and empty text gives one.
// The parts are views into the argument, whose characters must outlive them.
std::vector<std::string_view> splitTrimmed(std::string_view inside) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= inside.size(); ++i) {
    if (i == inside.size() || inside[i] == ',') {
      parts.push_back(TrimSpace(inside.substr(start, i - start)));
      start = i + 1;
    }
  }
  return parts;
}

// Changes only the letters a to z, whatever the locale, and leaves the bytes of multi-byte UTF-8
// characters alone.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

namespace {

// The inside of NAME( ... ), or none.
std::optional<std::string_view> callArgs(std::string_view formula, std::string_view name) {
  std::string_view t = TrimSpace(formula);
  // The two extra characters are at least one of argument text and the closing parenthesis, so
  // "NURBS()" is refused.
  if (t.size() < name.size() + 2) return std::nullopt;
  // The name is compared with upper-cased text, so callers must pass it in capitals and with its
  // opening parenthesis. " nurbs(1,2) " with "NURBS(" yields "1,2".
  if (upperASCII(t.substr(0, name.size())) != name || t.back() != ')') return std::nullopt;
  return t.substr(name.size(), t.size() - name.size() - 1);
}

}  // namespace

// Reads the whole formula into memory: four leading arguments, then groups of four, one per
// control point. Fewer than eight arguments means there is not even one point, and gives none.
std::optional<nurbsData> parseNURBSData(std::string_view formula) {
  auto inside = callArgs(formula, "NURBS(");
  if (!inside) return std::nullopt;
  auto parts = splitTrimmed(*inside);
  if (parts.size() < 8) return std::nullopt;
  nurbsData d;
  d.knotLast = toFloat(parts[0]);
  auto toInt = [](std::string_view p) {
    // The fraction is dropped toward zero, so 3.7 becomes 3. The clamp comes before the cast
    // because converting a double outside the range of int is undefined.
    double v = std::trunc(toFloat(p));
    return static_cast<int>(std::clamp(v, -1e9, 1e9));
  };
  d.degree = toInt(parts[1]);
  d.xType = toInt(parts[2]);
  d.yType = toInt(parts[3]);
  // The bound drops an incomplete last group: with 14 arguments the points start at 4 and 8, and
  // the last two arguments are ignored.
  for (std::size_t i = 4; i + 3 < parts.size(); i += 4) {
    nurbsControlPoint cp{toFloat(parts[i]), toFloat(parts[i + 1]), toFloat(parts[i + 2]), toFloat(parts[i + 3])};
    // A point of weight 0 would have no pull on a rational curve; it is read as an ordinary point
    // of weight 1.
    if (cp.weight == 0) cp.weight = 1;
    d.cps.push_back(cp);
  }
  return d;
}

namespace {

// Reads control points straight from the formula text, one per call, without storing them. It
// keeps views only, so the text must outlive the object. A new object stands at the first leading
// argument, so restart() has to run before next(), and callers have to stop after size() points.
class formulaNURBS final : public nurbsSource {
 public:
  formulaNURBS(std::string_view args, std::size_t count) : args_(args), rest_(args), count_(count) {}
  std::size_t size() const override { return count_; }
  void restart() override {
    rest_ = args_;
    more_ = true;
    // Skips the knot, the degree and the two types, leaving the cursor at the first control point.
    for (int i = 0; i < 4; ++i) part();
  }
  nurbsControlPoint next() override {
    // Braces evaluate their items from left to right, so the four part() calls take the arguments
    // in text order. Function-call parentheses would not guarantee that.
    nurbsControlPoint cp{toFloat(part()), toFloat(part()), toFloat(part()), toFloat(part())};
    if (cp.weight == 0) cp.weight = 1;
    return cp;
  }
  // The next argument, trimmed, as splitTrimmed cuts them.
  std::string_view part() {
    if (!more_) return {};
    const std::size_t comma = rest_.find(',');
    std::string_view p = TrimSpace(rest_.substr(0, comma));
    if (comma == std::string_view::npos) {
      more_ = false;
    } else {
      rest_.remove_prefix(comma + 1);
    }
    return p;
  }

 private:
  std::string_view args_, rest_;
  std::size_t count_;
  // False once the last argument has been handed out. rest_ still holds that argument then, so
  // without this flag part() would return it again and again.
  bool more_ = true;
};

}  // namespace

// The streaming counterpart of parseNURBSData: it accepts the same formulas and finds the same
// number of points, but only counts commas up front. The returned source reads from the formula's
// own characters, which must stay alive as long as it does.
std::unique_ptr<nurbsSource> nurbsFormulaSource(std::string_view formula) {
  auto inside = callArgs(formula, "NURBS(");
  if (!inside) return nullptr;
  // As many arguments as commas and one: the knot, the degree and the two types, then
  // four for each control point (a last incomplete group is not one).
  const std::size_t parts = static_cast<std::size_t>(std::count(inside->begin(), inside->end(), ',')) + 1;
  if (parts < 8) return nullptr;
  // With 16 arguments this gives (16 - 4) / 4 = 3 points; with 14 the integer division gives 2.
  auto src = std::make_unique<formulaNURBS>(*inside, (parts - 4) / 4);
  src->restart();
  // A second reader takes the leading arguments, so src stays at its first control point and is
  // ready for next(). Its count of 0 is not used.
  formulaNURBS head(*inside, 0);
  src->knotLast = toFloat(head.part());
  auto toInt = [](std::string_view p) {
    double v = std::trunc(toFloat(p));
    return static_cast<int>(std::clamp(v, -1e9, 1e9));
  };
  (void)head.part();  // the degree: every curve is drawn as a cubic
  src->xType = toInt(head.part());
  src->yType = toInt(head.part());
  return src;
}

// Passes each point to fn until the arguments run out or fn returns false. The first two arguments
// choose how x and y are read: 0 means a fraction of the width or height, anything else a plain
// coordinate. The offsets are added in both cases. A formula of another form makes no calls.
void forEachPolylinePoint(std::string_view formula, double width, double height, double ox, double oy,
                          const std::function<bool(const polylinePoint&)>& fn) {
  auto inside = callArgs(formula, "POLYLINE(");
  if (!inside) return;
  // The arguments are read one at a time, so that a caller that stops early never has
  // the rest of a long row parsed.
  std::string_view rest = *inside;
  bool more = true;
  auto next = [&]() -> std::optional<std::string_view> {
    if (!more) return std::nullopt;
    const std::size_t comma = rest.find(',');
    std::string_view part = TrimSpace(rest.substr(0, comma));
    if (comma == std::string_view::npos) {
      more = false;
    } else {
      rest.remove_prefix(comma + 1);
    }
    return part;
  };
  auto xtp = next(), ytp = next();
  if (!xtp || !ytp || !more) return;
  // At least two more arguments: one point.
  if (rest.find(',') == std::string_view::npos) return;
  const double xt = toFloat(*xtp), yt = toFloat(*ytp);
  while (true) {
    auto xp = next();
    if (!xp) return;
    auto yp = next();
    // An x without a y at the end is dropped.
    if (!yp) return;
    const double x = toFloat(*xp), y = toFloat(*yp);
    // For POLYLINE(0,1,0.5,2) with width 4, height 3 and both offsets 1, x is 0.5 * 4 + 1 = 3 and
    // y is 2 + 1 = 3.
    if (!fn({xt != 0 ? x + ox : x * width + ox, yt != 0 ? y + oy : y * height + oy})) return;
  }
}

std::vector<polylinePoint> parsePolylinePoints(std::string_view formula, double width, double height, double ox,
                                               double oy) {
  std::vector<polylinePoint> out;
  forEachPolylinePoint(formula, width, height, ox, oy, [&](const polylinePoint& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

// Evaluates a B-spline of degree p at t with de Boor's algorithm: find the knot span holding t,
// take the p + 1 points that act on it, and blend neighbours in p rounds until one is left. The
// knots must not decrease. Weights play no part here.
std::pair<double, double> evalBSpline(int p, const std::vector<double>& knots,
                                      const std::vector<std::pair<double, double>>& pts, double t) {
  if (pts.empty() || p < 0) return {0, 0};
  int n = static_cast<int>(pts.size()), nk = static_cast<int>(knots.size());
  // k becomes the index of the span. It starts at p, the first span with a full set of points, and
  // climbs while t has reached the next knot.
  int k = p;
  while (k < n && k + 1 < nk - 1 && t >= knots[k + 1]) ++k;
  std::vector<std::pair<double, double>> d(p + 1);
  for (int j = 0; j <= p; ++j) {
    int idx = k - p + j;
    // At the end of the curve k can reach n, one past the last point. With p = 1, knots 0, 0, 1, 1
    // and t = 1, k is 2 and d[1] starts as the filler (0, 0); the zero-length span then makes a =
    // 0, so the result is d[0], the last point.
    d[j] = (idx >= 0 && idx < n) ? pts[idx] : std::pair<double, double>{0, 0};
  }
  auto knot = [&](int i) { return (i >= 0 && i < nk) ? knots[i] : 0.0; };
  for (int r = 1; r <= p; ++r) {
    // j runs downward because d[j] needs d[j - 1] from the previous round; upward it would already
    // be overwritten.
    for (int j = p; j >= r; --j) {
      double den = knot(k + j - r + 1) - knot(k + j - p);
      // Repeated knots make den 0; taking a as 0 avoids the division and keeps the left neighbour.
      // With p = 1, knots 0, 0, 1, 1 and t = 0.25, a is 0.25 and the result is 0.75 of the first
      // point plus 0.25 of the second.
      double a = den > 1e-10 ? (t - knot(k + j - p)) / den : 0;
      d[j] = {(1 - a) * d[j - 1].first + a * d[j].first, (1 - a) * d[j - 1].second + a * d[j].second};
    }
  }
  return d[p];
}

// Resolves target against the directory of base, so "visio/pages/page1.xml" and
// "../media/image1.png" give "visio/media/image1.png".
std::string resolveMediaPath(std::string_view base, std::string_view target) {
  std::size_t slash = base.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(base.substr(0, slash + 1));
  // Without ".." the target is appended as it stands, with no clean-up of "." or empty segments. A
  // name such as "a..b" also takes the longer way below, where only a segment that is exactly ".."
  // goes up.
  if (target.find("..") == std::string_view::npos) return dir + std::string(target);
  std::vector<std::string> segs;
  auto split = [](std::string_view s, std::vector<std::string>& into, bool resolve) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '/') {
        std::string_view seg = s.substr(start, i - start);
        start = i + 1;
        if (!resolve) {
          if (!seg.empty()) into.emplace_back(seg);
          continue;
        }
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
          // A ".." with nothing left to remove is ignored, so the result cannot climb above the
          // root.
          if (!into.empty()) into.pop_back();
          continue;
        }
        into.emplace_back(seg);
      }
    }
  };
  split(slash == std::string_view::npos ? std::string_view() : base.substr(0, slash), segs, false);
  split(target, segs, true);
  std::string out;
  for (std::size_t i = 0; i < segs.size(); ++i) out += (i ? "/" : "") + segs[i];
  return out;
}

std::string extensionFromPath(std::string_view path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  return lowerASCII(path.substr(dot + 1));
}

// Falls back on the declared type when the path has no extension. A bitmap whose compression is
// neither png nor jpeg counts as bmp; an unknown type gives an empty string.
std::string extensionFromForeignType(std::string_view foreign_type, std::string_view compression) {
  std::string t = lowerASCII(foreign_type), c = lowerASCII(compression);
  if (t == "bitmap") return c == "png" ? "png" : c == "jpeg" ? "jpeg" : "bmp";
  if (t == "metafile") return "wmf";
  if (t == "enhmetafile") return "emf";
  return {};
}

// Follows the picture from the shape to its bytes: the relationship ID in ForeignData, the
// matching entry in the page's relationships, its target path, then the package part of that name.
// A break anywhere in this chain gives none.
std::optional<ForeignImage> ForeignImageData(const Shape& shape) {
  XMLNode fd = FirstChild(shape.xml, "ForeignData");
  if (!fd) return std::nullopt;
  ForeignImage img;
  img.ForeignType = std::string(Attr(fd, "ForeignType"));
  img.Compression = std::string(Attr(fd, "CompressionType"));
  XMLNode rel = FirstChild(fd, "Rel");
  std::string id;
  // The attribute is matched by its local name, so the namespace prefix in front of "id" does not
  // matter.
  for (pugi::xml_attribute a : rel.attributes()) {
    if (LocalName(a.name()) == "id") {
      id = a.value();
      break;
    }
  }
  // The order matters: shape.page is tested before its members are read.
  if (id.empty() || !shape.page || !shape.page->RelsXML || !shape.page->vis) return std::nullopt;
  XMLNode root = RootElement(*shape.page->RelsXML);
  if (!root) return std::nullopt;
  std::string target;
  for (XMLNode r : ChildElements(root, "Relationship")) {
    if (Attr(r, "Id") == id) {
      target = std::string(Attr(r, "Target"));
      break;
    }
  }
  if (target.empty()) return std::nullopt;
  std::string media = resolveMediaPath(shape.page->filename, target);
  const auto& parts = shape.page->vis->ZipFileContents;
  auto it = parts.find(media);
  if (it == parts.end()) return std::nullopt;
  img.Data = it->second;
  img.Extension = extensionFromPath(media);
  // The extension in the path wins; the declared type is used only when there is none.
  if (img.Extension.empty()) img.Extension = extensionFromForeignType(img.ForeignType, img.Compression);
  img.Width = toFloat(shape.CellValue("ImgWidth"));
  img.Height = toFloat(shape.CellValue("ImgHeight"));
  return img;
}

// Gives none for empty data and for formats without a type in this list, among them emf and wmf,
// which extensionFromForeignType can return.
std::optional<std::string> ForeignImage::DataURI() const {
  if (Data.empty()) return std::nullopt;
  std::string e = lowerASCII(Extension), type;
  if (e == "jpg" || e == "jpeg") type = "image/jpeg";
  else if (e == "png") type = "image/png";
  else if (e == "svg") type = "image/svg+xml";
  else if (e == "bmp") type = "image/bmp";
  else if (e == "gif") type = "image/gif";
  else return std::nullopt;
  return "data:" + type + ";base64," + EncodeBase64(std::vector<std::uint8_t>(Data.begin(), Data.end()));
}

// ---------------------------------------------------------------------------------
// External programs.

PrivateDir::PrivateDir(std::string_view pattern) {
  // mkdtemp replaces the trailing XXXXXX in place, which is why it gets a writable string, and
  // creates the directory for the owner alone. On failure path stays empty; callers test for that,
  // and the destructor then removes nothing.
  std::string tmpl = (std::filesystem::temp_directory_path() / std::string(pattern)).string();
  if (char* p = mkdtemp(tmpl.data())) path = p;
}

PrivateDir::~PrivateDir() {
  if (path.empty()) return;
  // With an error code, a failed removal is ignored instead of thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Status writeWhole(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail("open " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test matters: buffered bytes may reach the disk only now, so a full disk
  // can first show up here.
  out.close();
  if (!out) return Fail("write " + path);
  return {};
}

Result<std::string> readCapped(const std::string& path, std::size_t cap) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Fail("read " + path + ": " + ec.message());
  // The size is checked before the string is allocated, so an oversized file costs no memory. A
  // file of exactly cap bytes is accepted.
  if (size > cap) return Fail(fmt::format("output of {} bytes exceeds {}", size, cap));
  std::ifstream in(path, std::ios::binary);
  std::string out(size, '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  // A file that has shrunk since it was measured ends the read early, which sets the fail state
  // and is reported here.
  if (!in) return Fail("read " + path);
  return out;
}

// A name with a slash is taken as a path and tested directly; any other is looked up in the
// directories of PATH.
bool hasCommand(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* env = std::getenv("PATH");
  std::string_view p = env ? env : "";
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == ':') {
      std::string dir(p.substr(start, i - start));
      start = i + 1;
      if (dir.empty()) continue;
      std::string full = dir + "/" + name;
      // Directories usually carry the execute bit too, so access alone would accept one with the
      // command's name.
      if (access(full.c_str(), X_OK) == 0 && !std::filesystem::is_directory(full)) return true;
    }
  }
  return false;
}

Result<std::string> runConverter(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view input) {
  auto out = iconrender::RunWithInput(Context::Background(), program, args, input,
                                      std::chrono::milliseconds(kConverterTimeoutMs), kConverterMaxOutput);
  if (!out) return Fail(out.error().message());
  return std::move(*out);
}

// Differs from the overload above in taking its own output bound and in marking an exceeded bound
// as ErrSVGTooLarge, so that callers can tell it from other failures.
Result<std::string> runConverter(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view input, std::size_t max_output) {
  auto out = iconrender::RunWithInput(Context::Background(), program, args, input,
                                      std::chrono::milliseconds(kConverterTimeoutMs), max_output);
  // Past its output bound the program is stopped as soon as it has written that much.
  if (!out && out.error().code() == Code::kInvalid) return Fail(Error(ErrSVGTooLarge, out.error().message()));
  if (!out) return Fail(out.error().message());
  return std::move(*out);
}

Result<std::string> ConvertEMFToSVG(std::string_view emf) { return ConvertEMFToSVG(emf, kConverterMaxOutput); }

Result<std::string> ConvertEMFToSVG(std::string_view emf, std::size_t max_output) {
  // The picture is read from a file of a private directory (the converter seeks in
  // its input); the SVG comes back on standard output, capped like every converter's.
  PrivateDir dir("visio-emf-XXXXXX");
  if (dir.path.empty()) return Fail("emf2svg-conv: creating temp dir");
  // dir lives until the function returns, so the file exists while the converter runs and is
  // removed on every way out, errors included.
  std::string in = dir.path + "/in.emf";
  if (Status st = writeWhole(in, emf); !st) return Fail("emf2svg-conv: " + st.error().message());
  auto out = runConverter("emf2svg-conv", {"-i", in, "-o", "/dev/stdout"}, {}, max_output);
  // Tested before the general case, which keeps only the message text; wrapping preserves the
  // identity, so callers can still ask for ErrSVGTooLarge.
  if (!out && out.error().Is(ErrSVGTooLarge)) return Fail(out.error().Wrapped("emf2svg-conv"));
  if (!out) return Fail(fmt::format("emf2svg-conv: {} (stderr: )", out.error().message()));
  // A converter that reports success but writes nothing counts as a failure, so a successful
  // result is never empty.
  if (out->empty()) return Fail("emf2svg-conv produced empty output");
  return std::move(*out);
}

}  // namespace lantix::vsdx
