/*
 * Reads a theme part, and if needed a separate variant part, into a Theme made of copied strings
 * and numbers, so nothing in the result refers to the parsed XML. parseTheme finds the sections
 * and hands each to its own parser; a section that is absent leaves the defaults. The scheme
 * colours are read first because line and font styles are resolved against them. Elements are
 * looked up both with and without their usual prefix. The colour helpers at the end work on hex
 * text and are shared by the style parsers and outside callers.
 */
#include "vsdx/theme.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "vsdx/number.h"

namespace lantix::vsdx {
namespace {

// Drawing lengths are divided by this to get points: 38100 / 12700 = 3 points.
constexpr double kEMUPerPoint = 12700;
constexpr double kPi = 3.141592653589793;

// Changes ASCII letters alone, whatever the locale. Theme colours thereby get the same upper-case
// form that formatHexColor writes.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// The first of two queries that finds something.
XMLNode Either(const XMLNode& from, std::string_view first, std::string_view second) {
  // The second query runs when the first finds nothing; results of the two are not merged.
  XMLNode n = SelectFirst(from, first);
  return n ? n : SelectFirst(from, second);
}

// A child written with exactly `prefixed`, else one of the bare name under any prefix.
XMLNode Child(const XMLNode& from, std::string_view prefixed, std::string_view bare) {
  XMLNode n = FirstChild(from, prefixed);
  return n ? n : FirstChild(from, bare);
}

// The fallback stands in for an absent attribute, not for an empty or malformed one, whose text
// still goes to toFloat. The name is copied into a string because attribute() needs a terminated
// one.
double Num(const XMLNode& el, std::string_view attr, std::string_view fallback = "0") {
  std::string_view v = Attr(el, attr);
  if (!el.attribute(std::string(attr).c_str())) v = fallback;
  return toFloat(v);
}

// Both arrays follow the theme-colour index from 0 to 11, and ThemeColors::At and the name table
// of parseSchemeColor rely on the same order. Change them together.
ThemeColors ParseThemeColors(const XMLNode& scheme) {
  ThemeColors c;
  std::string* fields[] = {&c.Dark1,   &c.Light1,  &c.Dark2,   &c.Light2,  &c.Accent1, &c.Accent2,
                           &c.Accent3, &c.Accent4, &c.Accent5, &c.Accent6, &c.Hlink,   &c.FolHlink};
  const char* names[] = {"dk1",     "lt1",     "dk2",     "lt2",     "accent1", "accent2",
                         "accent3", "accent4", "accent5", "accent6", "hlink",   "folHlink"};
  if (!scheme) return c;
  for (int i = 0; i < 12; ++i) {
    XMLNode el = FirstChild(scheme, names[i]);
    if (!el) el = FirstChild(scheme, std::string("a:") + names[i]);
    // A slot the scheme lacks keeps its empty text, which later readers take as no colour.
    if (!el) continue;
    if (XMLNode s = Child(el, "a:srgbClr", "srgbClr")) {
      *fields[i] = "#" + Upper(Attr(s, "val"));
    } else if (XMLNode s = Child(el, "a:sysClr", "sysClr")) {
      *fields[i] = "#" + Upper(Attr(s, "lastClr"));
    }
  }
  return c;
}

// A missing font or script element gives an empty typeface, so one gap does not stop the others
// from being read.
ThemeFonts ParseThemeFonts(const XMLNode& scheme) {
  ThemeFonts f;
  if (!scheme) return f;
  XMLNode major = Child(scheme, "majorFont", "a:majorFont");
  XMLNode minor = Child(scheme, "minorFont", "a:minorFont");
  auto face = [](const XMLNode& font, std::string_view script) -> std::string {
    if (!font) return {};
    XMLNode el = Child(font, "a:" + std::string(script), script);
    return el ? std::string(Attr(el, "typeface")) : std::string();
  };
  f.MajorLatin = face(major, "latin");
  f.MinorLatin = face(minor, "latin");
  f.MajorAsian = face(major, "ea");
  f.MinorAsian = face(minor, "ea");
  f.MajorComplex = face(major, "cs");
  f.MinorComplex = face(minor, "cs");
  return f;
}

// One effect list stands for the theme: the first one with an outer shadow, else the first list
// found. If the shadow first appears in the third style, the glow, soft edge and reflection are
// taken from that third style too.
ThemeEffects ParseThemeEffects(const XMLNode& fmt_scheme) {
  ThemeEffects e;
  if (!fmt_scheme) return e;
  XMLNode list = Child(fmt_scheme, "effectStyleLst", "a:effectStyleLst");
  if (!list) return e;
  XMLNode chosen, first;
  for (XMLNode st : ChildElements(list)) {
    if (LocalName(st.name()) != "effectStyle") continue;
    XMLNode lst = Child(st, "effectLst", "a:effectLst");
    if (!lst) continue;
    if (!first) first = lst;
    if (Child(lst, "outerShdw", "a:outerShdw")) {
      chosen = lst;
      break;
    }
  }
  if (!chosen) chosen = first;
  if (!chosen) return e;
  if (XMLNode sh = Child(chosen, "outerShdw", "a:outerShdw")) {
    e.ShadowBlur = Num(sh, "blurRad") / kEMUPerPoint;
    double d = Num(sh, "dist") / kEMUPerPoint;
    // The direction is in 60000ths of a degree and is turned into radians for cos and sin. With
    // dir 2700000 (45 degrees) and a distance of 3 points, both offsets are about 2.12.
    double a = Num(sh, "dir") / 60000 * kPi / 180;
    e.ShadowOffsetX = std::cos(a) * d;
    e.ShadowOffsetY = std::sin(a) * d;
    XMLNode color;
    for (XMLNode c : ChildElements(sh)) {
      std::string_view local = LocalName(c.name());
      // A direct colour sets ShadowColor, with black when its value is absent. A scheme colour
      // leaves ShadowColor empty but is still remembered, since its alpha child gives the
      // transparency.
      if (local == "srgbClr") {
        e.ShadowColor = "#" + std::string(c.attribute("val") ? Attr(c, "val") : "000000");
      }
      if (local == "srgbClr" || local == "schemeClr") color = c;
    }
    if (color) {
      // Alpha is opacity in 100000ths and is turned round: 40000 gives 1 - 0.4 = 0.6. Without an
      // alpha child the transparency stays 0.
      if (XMLNode alpha = FirstChild(color, "alpha")) e.ShadowTransparency = 1 - Num(alpha, "val", "100000") / 100000;
    }
  }
  if (XMLNode glow = Child(chosen, "glow", "a:glow")) {
    e.GlowSize = Num(glow, "rad") / kEMUPerPoint;
    if (XMLNode c = Child(glow, "a:srgbClr", "srgbClr")) {
      e.GlowColor = "#" + std::string(c.attribute("val") ? Attr(c, "val") : "000000");
    }
  }
  if (XMLNode soft = Child(chosen, "softEdge", "a:softEdge")) e.SoftEdgesSize = Num(soft, "rad") / kEMUPerPoint;
  if (XMLNode r = Child(chosen, "reflection", "a:reflection")) {
    e.ReflectionBlur = Num(r, "blurRad") / kEMUPerPoint;
    e.ReflectionDist = Num(r, "dist") / kEMUPerPoint;
    // The start opacity is in 1000ths of a percent, so 50000 is stored as 50, not as a length in
    // points.
    e.ReflectionSize = Num(r, "stA") / 1000;
  }
  return e;
}

// Gives "#RRGGBB" for a direct colour but the bare scheme name, such as "accent1", for a scheme
// colour. The name is not resolved here, so readers must tell the two apart by the leading "#".
std::string ParseVariantColor(const XMLNode& scheme, std::string_view name) {
  XMLNode el = Child(scheme, "vt:" + std::string(name), name);
  if (!el) return {};
  if (XMLNode s = Child(el, "a:srgbClr", "srgbClr"); s && !Attr(s, "val").empty()) return "#" + Upper(Attr(s, "val"));
  if (XMLNode s = Child(el, "a:schemeClr", "schemeClr")) return std::string(Attr(s, "val"));
  return {};
}

std::vector<ThemeVariant> ParseThemeVariants(const XMLNode& theme, std::string_view variant_part) {
  std::vector<ThemeVariant> out;
  XMLNode list = Either(theme, "//vt:variationClrSchemeLst", "//variationClrSchemeLst");
  // Must live outside the block below: `list` and the scheme nodes point into this document, and
  // freeing it before the loop ends would leave them dangling.
  std::unique_ptr<XMLDoc> variant_doc;
  if (!list && !variant_part.empty()) {
    // A variant part that cannot be parsed is not an error for the caller; the theme just has no
    // variants.
    if (auto doc = ParseXML(variant_part)) {
      variant_doc = std::move(*doc);
      list = Either(*variant_doc, "//vt:variationClrSchemeLst", "//variationClrSchemeLst");
    }
  }
  if (!list) return out;
  std::vector<XMLNode> schemes = ChildElements(list, "vt:variationClrScheme");
  if (schemes.empty()) schemes = ChildElements(list, "variationClrScheme");
  for (std::size_t j = 0; j < schemes.size(); ++j) {
    ThemeVariant v;
    v.Index = static_cast<int>(j);
    // The element names count from 1 and the array from 0, so varColor5 lands in VarColors[4] and
    // becomes the accent colour.
    for (int k = 1; k <= 7; ++k) v.VarColors[k - 1] = ParseVariantColor(schemes[j], fmt::format("varColor{}", k));
    v.FillColor = v.VarColors[0];
    v.FillColor2 = v.VarColors[1];
    v.LineColor = v.VarColors[2];
    v.AccentColor = v.VarColors[4];
    // A monotone variant draws its lines in the fill colour, unless it names a line colour itself.
    if (Attr(schemes[j], "monotone") == "1" && v.LineColor.empty()) v.LineColor = v.FillColor;
    out.push_back(std::move(v));
  }
  return out;
}

// An entry is added even for a style without a lineEx child, so positions in the result match
// positions in the theme and such an entry keeps the struct's defaults.
std::vector<ConnectorLineStyle> ParseConnectorLineStyles(const XMLNode& theme) {
  std::vector<ConnectorLineStyle> out;
  XMLNode list = Either(theme, "//vt:fmtConnectorSchemeLineStyles", "//fmtConnectorSchemeLineStyles");
  if (!list) return out;
  for (XMLNode ls : ChildElements(list, "vt:lineStyle")) {
    ConnectorLineStyle c;
    if (XMLNode ex = Child(ls, "vt:lineEx", "lineEx")) {
      auto integer = [&](const char* attr, long long& field) {
        // Absent or empty attributes leave the default in place, for example size 2. Fractions are
        // cut off, so "2.7" becomes 2.
        if (!Attr(ex, attr).empty()) field = static_cast<long long>(std::trunc(toFloat(Attr(ex, attr))));
      };
      integer("start", c.BeginArrow);
      integer("end", c.EndArrow);
      integer("startSize", c.BeginArrowSize);
      integer("endSize", c.EndArrowSize);
      integer("pattern", c.LinePattern);
      if (!Attr(ex, "rndg").empty()) c.Rounding = toFloat(Attr(ex, "rndg"));
    }
    out.push_back(c);
  }
  return out;
}

std::vector<LineStyleColor> ParseLineStyleColors(const XMLNode& theme, const ThemeColors& colors) {
  std::vector<LineStyleColor> out;
  XMLNode list = Either(theme, "//a:fmtScheme/a:lnStyleLst", "//fmtScheme/lnStyleLst");
  if (!list) return out;
  for (XMLNode ln : ChildElements(list, "a:ln")) {
    LineStyleColor entry;
    XMLNode fill = Child(ln, "a:solidFill", "solidFill");
    if (fill) {
      XMLNode sc = Child(fill, "a:schemeClr", "schemeClr");
      // phClr is a placeholder for a colour known only where the style is used. The entry is
      // marked and its tint and shade are kept as fractions (50000 becomes 0.5) for the user of
      // the style to apply.
      if (sc && Attr(sc, "val") == "phClr") {
        entry.IsPhClr = true;
        if (XMLNode t = Child(sc, "a:tint", "tint"); t && !Attr(t, "val").empty()) entry.PhClrTint = toFloat(Attr(t, "val")) / 100000;
        if (XMLNode s = Child(sc, "a:shade", "shade"); s && !Attr(s, "val").empty()) entry.PhClrShade = toFloat(Attr(s, "val")) / 100000;
      } else {
        entry.Color = parseSchemeColor(fill, colors);
      }
    }
    // Lines without a solid fill still get an empty entry, which keeps list positions aligned with
    // the theme.
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<FontStyleColor> ParseFontStyleColors(const XMLNode& theme, const ThemeColors& colors) {
  std::vector<FontStyleColor> out;
  XMLNode group = Either(theme, "//vt:fontStylesGroup", "//fontStylesGroup");
  if (!group) return out;
  XMLNode styles = Child(group, "vt:fontStyles", "fontStyles");
  if (!styles) return out;
  for (XMLNode fp : ChildElements(styles, "vt:fontProps")) {
    XMLNode c = Child(fp, "vt:color", "color");
    out.push_back({c ? parseSchemeColor(c, colors) : std::string()});
  }
  // The bare spelling is tried when the prefixed one gave no entries at all. An entry without
  // colour counts as found, so the two passes cannot both add entries.
  if (out.empty()) {
    for (XMLNode fp : ChildElements(styles, "fontProps")) {
      XMLNode c = FirstChild(fp, "color");
      out.push_back({c ? parseSchemeColor(c, colors) : std::string()});
    }
  }
  return out;
}

}  // namespace

std::string ThemeColors::At(long long index) const {
  const std::string* fields[] = {&Dark1,   &Light1,  &Dark2,   &Light2,  &Accent1, &Accent2,
                                 &Accent3, &Accent4, &Accent5, &Accent6, &Hlink,   &FolHlink};
  if (index < 0 || index > 11) return {};
  return *fields[index];
}

// The pointer refers into Variants and is valid as long as this Theme lives unchanged; null for an
// index out of range.
const ThemeVariant* Theme::GetThemeVariant(long long index) const {
  if (index < 0 || index >= VariantCount()) return nullptr;
  return &Variants[static_cast<std::size_t>(index)];
}

// Accepts three or six hex digits with or without "#". Three digits are doubled one by one: "#abc"
// becomes "aabbcc", which gives 170, 187, 204. Another length or a non-hex character gives the -1
// triple, so callers need to test just the first element.
std::array<int, 3> parseHexColor(std::string_view color) {
  std::string_view s = color;
  if (s.starts_with('#')) s.remove_prefix(1);
  std::string digits;
  if (s.size() == 3) {
    for (char c : s) digits += std::string(2, c);
  } else if (s.size() == 6) {
    digits = s;
  } else {
    return {-1, -1, -1};
  }
  unsigned v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return {-1, -1, -1};
    v = v * 16 + static_cast<unsigned>(d);
  }
  return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)};
}

// Channels are clamped first, since an overflow would spill into the neighbouring channel: 300, 0,
// -5 gives "#FF0000".
std::string formatHexColor(int r, int g, int b) {
  auto clamp = [](int v) { return std::clamp(v, 0, 255); };
  return fmt::format("#{:06X}", clamp(r) * 65536 + clamp(g) * 256 + clamp(b));
}

// Darkens by a gamma-corrected factor: shade 0.5 gives about 0.73, so white's 255 becomes 186 and
// the result is "#BABABA". Text that is no colour is returned as it came.
std::string applyShade(std::string_view color, double shade) {
  auto rgb = parseHexColor(color);
  if (rgb[0] < 0) return std::string(color);
  double f = std::pow(shade, 0.45454545454545453);
  int ch[3];
  for (int i = 0; i < 3; ++i) {
    double v = std::round(rgb[i] * f);
    // NaN, which a negative shade produces in pow, must be replaced before the cast, because
    // converting it to int is undefined.
    ch[i] = static_cast<int>(std::clamp(std::isnan(v) ? 0.0 : v, 0.0, 255.0));
  }
  return formatHexColor(ch[0], ch[1], ch[2]);
}

// Moves each channel towards 255 by the given fraction, cutting off rather than rounding: 100 with
// tint 0.5 is 177.5 and becomes 177.
std::string applyTint(std::string_view color, double tint) {
  auto rgb = parseHexColor(color);
  if (rgb[0] < 0) return std::string(color);
  int ch[3];
  for (int i = 0; i < 3; ++i) {
    double v = std::trunc(std::fma(255.0 - rgb[i], tint, rgb[i]));
    ch[i] = static_cast<int>(std::clamp(std::isnan(v) ? 0.0 : v, 0.0, 255.0));
  }
  return formatHexColor(ch[0], ch[1], ch[2]);
}

std::string parseSchemeColor(const XMLNode& element, const ThemeColors& colors) {
  if (XMLNode sc = Child(element, "a:schemeClr", "schemeClr")) {
    std::string_view val = Attr(sc, "val");
    static const std::pair<const char*, int> kNames[] = {{"dk1", 0},     {"lt1", 1},     {"dk2", 2},
                                                         {"lt2", 3},     {"accent1", 4}, {"accent2", 5},
                                                         {"accent3", 6}, {"accent4", 7}, {"accent5", 8},
                                                         {"accent6", 9}};
    std::string color;
    for (const auto& [n, i] : kNames) {
      if (val == n) color = colors.At(i);
    }
    // An unknown scheme name, phClr included, or an empty slot ends here with empty text; a direct
    // colour beside it is not tried.
    if (color.empty()) return {};
    // Shade comes before tint and the order changes the result: white with both at 0.5 goes 255,
    // 186, 220, while tint first would leave 255 and end at 186.
    if (XMLNode s = Child(sc, "a:shade", "shade"); s && !Attr(s, "val").empty()) {
      color = applyShade(color, toFloat(Attr(s, "val")) / 100000);
    }
    if (XMLNode t = Child(sc, "a:tint", "tint"); t && !Attr(t, "val").empty()) {
      color = applyTint(color, toFloat(Attr(t, "val")) / 100000);
    }
    return color;
  }
  if (XMLNode s = Child(element, "a:srgbClr", "srgbClr")) return "#" + Upper(Attr(s, "val"));
  return {};
}

// Null is returned just for a theme part that fails to parse; a theme with missing sections still
// gives an object.
ThemePtr parseTheme(std::string_view theme_part, std::string_view variant_part) {
  auto doc = ParseXML(theme_part);
  if (!doc) return nullptr;
  auto t = std::make_shared<Theme>();
  const XMLDoc& d = **doc;
  t->Name = Attr(RootElement(d), "name");
  t->Colors = ParseThemeColors(Either(d, "//a:clrScheme", "//clrScheme"));
  t->Fonts = ParseThemeFonts(Either(d, "//a:fontScheme", "//fontScheme"));
  t->Effects = ParseThemeEffects(Either(d, "//a:fmtScheme", "//fmtScheme"));
  t->Variants = ParseThemeVariants(d, variant_part);
  t->ConnectorLineStyles = ParseConnectorLineStyles(d);
  // Needs t->Colors to be filled already, as does the next line; run earlier, scheme colours would
  // resolve to empty text.
  t->LineStyles = ParseLineStyleColors(d, t->Colors);
  t->FontStyles = ParseFontStyleColors(d, t->Colors);
  return t;
}

}  // namespace lantix::vsdx
