/*
 * Works out how a shape is finally drawn: its line, fill, shadow and text settings. A search
 * starts at the shape's own cells and goes on through its master shape, the style sheets and the
 * theme, where an empty text or a negative number means that a level has no value. Shape methods
 * build a short-lived Resolver over a StyleCache, and its compute() fills the EffectiveStyle. The
 * cache keeps the parsed theme, sheets, masters and cell lookups, and drops them together once the
 * file's generation changes. ComputeEffectiveStyle shares the cache held by the file; other
 * queries make one for a single call or read the file directly.
 */
#include "vsdx/effective_style.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>

#include "vsdx/color.h"
#include "vsdx/formula.h"
#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

// Folds ASCII letters alone, independent of the locale: adding 32 turns A (65) into a (97).
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The prefix must be given in upper case. Letters of `s` alone are folded, so a lower-case letter
// in `prefix` would never match.
bool StartsUpper(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// Expects trimmed text: "Themed" with a blank around it does not match.
bool IsThemedWord(std::string_view s) { return Lower(s) == "themed"; }

long long IntOf(std::string_view text) { return formulaInt(toFloat(text)); }

// Null for a shape without a page. The Resolver then has no theme and no style sheets to ask, and
// values come from cells alone.
VisioFile* FileOf(const Shape& s) { return s.page ? s.page->vis : nullptr; }

// One strip of a THEMEGUARD wrapper: the text after "THEMEGUARD(" without one trailing ")".
std::string_view StripGuard(std::string_view t) {
  // 11 is the length of "THEMEGUARD(", which the caller must have checked for.
  // THEMEGUARD(RGB(1,2,3)) leaves RGB(1,2,3), and a missing closing bracket is tolerated.
  t.remove_prefix(11);
  if (t.ends_with(')')) t.remove_suffix(1);
  return t;
}

// The first direct Cell child of an element with that N.
std::string LocalCell(const XMLNode& element, std::string_view name) {
  for (XMLNode c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || !NameMatches(c.name(), "Cell")) continue;
    // The first match ends the search even when its V is empty; a later duplicate is not
    // consulted.
    if (Attr(c, "N") == name) return std::string(Attr(c, "V"));
  }
  return {};
}

// Turns THEMEVAL(x) into a theme colour, where x is an index or a scheme name in any case, with or
// without quotes. The first nine characters are skipped unchecked, so the caller vouches for the
// prefix. THEMEVAL("Accent2") leaves accent2 and asks for index 5, just as THEMEVAL(5) does. An
// unknown name or a null theme gives empty text.
std::string ThemeValOf(const Theme* theme, std::string_view expression) {
  std::string_view arg = expression.size() > 9 ? expression.substr(9) : std::string_view();
  // "THEMEVAL()" has the empty argument, which names Dark1.
  if (std::size_t close = arg.find(')'); close != std::string_view::npos) arg = arg.substr(0, close);
  while (!arg.empty() && (arg.front() == '"' || arg.front() == '\'' || arg.front() == ' ')) arg.remove_prefix(1);
  while (!arg.empty() && (arg.back() == '"' || arg.back() == '\'' || arg.back() == ' ')) arg.remove_suffix(1);
  if (!theme) return {};
  // all_of is true for an empty range, so the empty argument arrives here too and has to be
  // answered before stoll, which throws on it.
  if (std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (arg.empty()) return theme->ThemeColor(0);
    // With three digits at most, stoll cannot run out of range.
    if (arg.size() > 3) return {};
    return theme->ThemeColor(std::stoll(std::string(arg)));
  }
  // Short and long names share an index, in the numbering that ThemeColor takes: 0 to 3 for dark
  // and light, 4 to 9 for the accents.
  static const std::pair<const char*, int> kNames[] = {
      {"dk1", 0},     {"dark1", 0},   {"lt1", 1},     {"light1", 1},  {"dk2", 2},     {"dark2", 2},
      {"lt2", 3},     {"light2", 3},  {"accent1", 4}, {"accent2", 5}, {"accent3", 6}, {"accent4", 7},
      {"accent5", 8}, {"accent6", 9}, {"hlink", 10},  {"folhlink", 11}};
  std::string lower = Lower(arg);
  for (const auto& [n, i] : kNames) {
    if (lower == n) return theme->ThemeColor(i);
  }
  return {};
}

// The internal resolutions, all reading through one cache.
struct Resolver {
  // Both members are references, and the fields below remember results for this one shape. A
  // Resolver is therefore made for one computation and must not outlive the shape or the cache,
  // nor be kept across a change of the shape.
  const Shape& s;
  StyleCache& c;
  // What one computation asks for several times.
  mutable std::optional<bool> connector_{};
  mutable std::optional<long long> line_matrix_{};
  mutable std::optional<std::array<std::string, 3>> style_ids_{};

  const Theme* theme() const { return FileOf(s) ? c.theme() : nullptr; }
  ShapePtr master() const { return c.master(s); }
  // Looks at the shape and up its chain of masters, but not into style sheets; styleValue() does
  // that.
  std::string value(std::string_view key) const { return c.cellValue(s, key); }

  // The levels behind the shape's own cell: first the master chain, then the style sheet in charge
  // of this kind of cell. The own cell is not looked at; callers such as numericCell() try it
  // before. A Themed master value is passed over so that the sheet can answer.
  std::string styleValue(std::string_view name) const {
    if (!FileOf(s)) return {};
    ShapePtr m = master();
    if (m) {
      std::string v = c.cellValue(*m, name);
      if (!v.empty() && !IsThemedWord(TrimSpace(v))) return v;
    }
    // The numbers index the array from styleIDs() and must keep the order of kAttrs there. A cell
    // of no style class has no sheet to ask.
    int which;
    switch (styleClassOf(name)) {
      case StyleClass::Line: which = 0; break;
      case StyleClass::Fill: which = 1; break;
      case StyleClass::Text: which = 2; break;
      default: return {};
    }
    const std::string& id = styleIDs()[which];
    if (id.empty()) return {};
    return inherited(id, name);
  }

  // The shape's line, fill and text style IDs, each from the master shape when the
  // shape's own attribute is empty.
  const std::array<std::string, 3>& styleIDs() const {
    if (!style_ids_) {
      static const char* kAttrs[] = {"LineStyle", "FillStyle", "TextStyle"};
      std::array<std::string, 3> ids;
      ShapePtr m = master();
      for (int i = 0; i < 3; ++i) {
        ids[i] = Attr(s.xml, kAttrs[i]);
        if (ids[i].empty() && m) ids[i] = Attr(m->xml, kAttrs[i]);
      }
      style_ids_ = std::move(ids);
    }
    return *style_ids_;
  }

  std::string inherited(std::string_view sheet_id, std::string_view name) const { return c.inherited(sheet_id, name); }

  // Maps a quick-style colour index to a colour, with the help of the variant that the shape's
  // QuickStyleVariation selects. The result may be empty, and the theme may also hand back a
  // scheme name instead of a hex colour, which quickStyleColorOf() resolves.
  std::string quickStyleColor(long long index, std::string_view kind) const {
    const Theme* t = theme();
    if (!t) return {};
    long long v = IntOf(value("QuickStyleVariation"));
    const ThemeVariant* variant = t->GetThemeVariant(v);
    // Files write the variant colours both as 100 to 106 and as 200 to 206.
    if (index >= 100 && index <= 106) index += 100;
    // Outside the variant range, a fill or line colour set by the variant wins over the index.
    // Other kinds, such as shadow and font, go straight to ThemeColor.
    if (index < 200 || index > 206) {
      if (variant) {
        if (kind == "fill" && !variant->FillColor.empty()) return variant->FillColor;
        if (kind == "line" && !variant->LineColor.empty()) return variant->LineColor;
      }
      return t->ThemeColor(index);
    }
    std::size_t slot = static_cast<std::size_t>(index - 200);
    // Index 103 has become 203 by now and reads slot 3. A slot the chosen variant leaves empty is
    // filled from the theme's first variant.
    if (variant && !variant->VarColors[slot].empty()) return variant->VarColors[slot];
    if (!t->Variants.empty() && !t->Variants[0].VarColors[slot].empty()) return t->Variants[0].VarColors[slot];
    return {};
  }

  long long lineMatrix() const {
    if (!line_matrix_) line_matrix_ = lineMatrixOnce();
    return *line_matrix_;
  }

  // Asks the cells of the shape and its masters first, then the master's line style sheet, then
  // the shape's own. A result of -1 means that no level has the cell, which callers must keep
  // apart from a written 0.
  long long lineMatrixOnce() const {
    if (std::string v = value("QuickStyleLineMatrix"); !v.empty()) return IntOf(v);
    ShapePtr m = master();
    if (m) {
      if (std::string v = c.cellValue(*m, "QuickStyleLineMatrix"); !v.empty()) return IntOf(v);
    }
    if (!s.xml || !FileOf(s)) return -1;
    if (m) {
      std::string id(Attr(m->xml, "LineStyle"));
      if (std::string v = inherited(id, "QuickStyleLineMatrix"); !id.empty() && !v.empty()) return IntOf(v);
    }
    std::string id(Attr(s.xml, "LineStyle"));
    if (std::string v = inherited(id, "QuickStyleLineMatrix"); !id.empty() && !v.empty()) return IntOf(v);
    return -1;
  }

  bool isConnector() const {
    if (!connector_) connector_ = isConnectorOnce();
    return *connector_;
  }

  // A shape is a connector when BeginX and EndX both have a value, on itself or through its
  // masters. Failing that, its own LineStyle must point to a sheet whose NameU is exactly
  // "Connector"; the master's LineStyle is not tried.
  bool isConnectorOnce() const {
    if (!s.xml) return false;
    if (!value("BeginX").empty() && !value("EndX").empty()) return true;
    std::string_view id = Attr(s.xml, "LineStyle");
    if (id.empty() || !FileOf(s)) return false;
    StyleSheetPtr sheet = c.sheet(id);
    return sheet && sheet->NameU == "Connector";
  }

  // The struct has no mark for an absent cell. Code that must tell absent from written tests the
  // text first, as lineMatrixOnce() does.
  vsdx::QuickStyle quickStyle() const {
    vsdx::QuickStyle q;
    q.Type = IntOf(value("QuickStyleType"));
    q.Variation = IntOf(value("QuickStyleVariation"));
    q.LineMatrix = IntOf(value("QuickStyleLineMatrix"));
    q.FillMatrix = IntOf(value("QuickStyleFillMatrix"));
    q.EffectsMatrix = IntOf(value("QuickStyleEffectsMatrix"));
    q.FontMatrix = IntOf(value("QuickStyleFontMatrix"));
    q.LineColor = IntOf(value("QuickStyleLineColor"));
    q.FillColor = IntOf(value("QuickStyleFillColor"));
    q.ShadowColor = IntOf(value("QuickStyleShadowColor"));
    q.FontColor = IntOf(value("QuickStyleFontColor"));
    return q;
  }

  // Whether the shape or its master shape carries one of the quick-style cells (its
  // own cells, not a style sheet's): only then does the theme choose its colours.
  bool ownQuickStyle(std::initializer_list<std::string_view> cells) const {
    ShapePtr m = master();
    for (std::string_view cell : cells) {
      if (!c.local(s.xml, cell).empty()) return true;
      if (m && !c.local(m->xml, cell).empty()) return true;
    }
    return false;
  }

  // The colour a quick-style colour cell of `element` itself gives for a colour cell,
  // scheme colour names resolved; empty when the element has none or it names nothing.
  std::string quickStyleColorOf(const XMLNode& element, std::string_view name) const {
    // Colour cells without a quick-style partner, FillBkgnd for one, get null and leave at the
    // next line.
    const char* cell = name == "FillForegnd" ? "QuickStyleFillColor"
                       : name == "LineColor" ? "QuickStyleLineColor"
                       : name == "ShdwForegnd" ? "QuickStyleShadowColor"
                                               : nullptr;
    if (!cell || !theme()) return {};
    std::string v = c.local(element, cell);
    if (v.empty()) return {};
    std::string col = quickStyleColor(IntOf(v), name == "FillForegnd" ? "fill" : name == "LineColor" ? "line" : "shadow");
    // A result without "#" is taken as a scheme name: accent1 is wrapped as THEMEVAL(accent1) to
    // pass through the same name table. An unknown name becomes empty, so the caller goes on to
    // its next level.
    if (!col.empty() && col.front() != '#') col = ThemeValOf(theme(), "THEMEVAL(" + col + ")");
    return col;
  }

  // The theme level of a colour cell.
  std::string themeColor(std::string_view name) const {
    const Theme* t = theme();
    if (!t) return {};
    // LineColor is the one cell with a theme level here, and it needs a quick-style line cell on
    // the shape or its master shape. Other names fall through to the empty result.
    if (name == "LineColor" && ownQuickStyle({"QuickStyleLineMatrix", "QuickStyleLineColor"})) {
      long long m = lineMatrix();
      // 100 is read as style 4. Styles count from 1, so that is LineStyles[3].
      if (m == 100) m = 4;
      bool connector = isConnector();
      if (m >= 1 && m <= static_cast<long long>(t->LineStyles.size())) {
        const LineStyleColor& ls = t->LineStyles[static_cast<std::size_t>(m - 1)];
        if (!ls.Color.empty()) return ls.Color;
        // The style has no colour of its own but modifies a base colour. The base comes from the
        // first source that exists: the shape's own fill, its quick-style line colour, the chosen
        // variant, the first variant, Accent1. If that source yields an empty colour, the later
        // ones are not tried.
        if (ls.IsPhClr) {
          std::string base;
          if (std::string fill = c.local(s.xml, "FillForegnd"); !fill.empty()) {
            base = resolveColor(fill);
          } else if (std::string qlc = value("QuickStyleLineColor"); !qlc.empty()) {
            base = quickStyleColor(IntOf(qlc), "line");
          } else if (const ThemeVariant* v = t->GetThemeVariant(IntOf(value("QuickStyleVariation")))) {
            base = v->VarColors[0];
          } else if (!t->Variants.empty()) {
            base = t->Variants[0].VarColors[0];
          } else {
            base = t->Colors.Accent1;
          }
          if (!base.empty()) {
            // A connector takes the base unchanged; other shapes get the tint first and then the
            // shade on top of the tinted colour.
            if (connector) return base;
            if (ls.PhClrTint > 0) base = applyTint(base, ls.PhClrTint);
            if (ls.PhClrShade > 0) base = applyShade(base, ls.PhClrShade);
            return base;
          }
        }
      }
      // Reached when the matrix number is out of range or its style gave no colour. Connectors
      // then fall back to Accent1, other shapes to no theme colour.
      if (connector && !t->Colors.Accent1.empty()) return t->Colors.Accent1;
    }
    return {};
  }

  // Each level in turn: the shape's own value, its own quick-style colour, the master
  // shape's value, the master's quick-style colour, the style sheets, the theme. A
  // Themed value gives its level's word to the next level.
  std::pair<std::string, const char*> colorCell(std::string_view name) const {
    // A value found here ends the search even if it resolves to no colour; compute() then keeps
    // its default. The master's value works the same way, while a style sheet's value that
    // resolves to nothing lets the theme answer.
    if (std::string v = c.local(s.xml, name); !v.empty() && !IsThemedWord(TrimSpace(v))) {
      return {resolveColorValue(s, v, c), "local"};
    }
    // Reported as "theme" although the index sits on the shape itself, because the colour comes
    // from the theme.
    if (std::string q = quickStyleColorOf(s.xml, name); !q.empty()) return {q, "theme"};
    ShapePtr m = master();
    if (m) {
      if (std::string v = c.local(m->xml, name); !v.empty() && !IsThemedWord(TrimSpace(v))) {
        return {resolveColorValue(*m, v, c), "master"};
      }
      if (std::string q = quickStyleColorOf(m->xml, name); !q.empty()) return {q, "theme"};
    }
    if (std::string v = styleValue(name); !v.empty()) {
      if (std::string col = resolveColorValue(s, v, c); !col.empty()) return {col, "style"};
    }
    if (std::string col = themeColor(name); !col.empty()) return {col, "theme"};
    return {{}, "default"};
  }

  // A level counts when its number is 0 or more. Themed evaluates to -1 and so passes to the next
  // level, but so would a genuine negative number: cells that may be negative need
  // signedNumericCell(). A result of -1 means that no level had a value.
  double numericCell(std::string_view name) const {
    if (std::string v = c.local(s.xml, name); !v.empty()) {
      if (double n = evaluateCellValue(v); n >= 0) return n;
    }
    if (ShapePtr m = master()) {
      if (std::string v = c.local(m->xml, name); !v.empty()) {
        if (double n = evaluateCellValue(v); n >= 0) return n;
      }
    }
    if (std::string v = styleValue(name); !v.empty()) {
      if (double n = evaluateCellValue(v); n >= 0) return n;
    }
    // Becomes 1.00008 once compute() multiplies by 72, so a line without any weight is about one
    // point wide.
    if (name == "LineWeight") return 0.01389;
    return -1;
  }

  // For cells where a negative number has a meaning, such as shadow offsets: a flag, not -1, says
  // whether a value was found. Themed text in any form is skipped whole, so THEMEVAL("x",0.5)
  // moves on to the next level here, while numericCell() would read its 0.5.
  std::pair<bool, double> signedNumericCell(std::string_view name) const {
    std::string v = c.local(s.xml, name);
    if (v.empty() || isThemedValue(v)) {
      ShapePtr m = master();
      v = m ? c.local(m->xml, name) : std::string();
    }
    if (v.empty() || isThemedValue(v)) v = styleValue(name);
    if (v.empty() || isThemedValue(v)) return {false, 0};
    return {true, toFloat(v)};
  }

  // The line end the theme gives a connector; 0 for other shapes and whenever no matrix or style
  // is there to ask.
  long long themeArrow(bool begin) const {
    if (!isConnector() || !FileOf(s)) return 0;
    const Theme* t = theme();
    if (!t) return 0;
    long long m = lineMatrix();
    if (m < 0 || t->ConnectorLineStyles.empty()) return 0;
    // A number past the end takes the last style: with three styles, 6 reads entry 2.
    m = std::min<long long>(m, static_cast<long long>(t->ConnectorLineStyles.size()) - 1);
    const ConnectorLineStyle& ls = t->ConnectorLineStyles[static_cast<std::size_t>(m)];
    return begin ? ls.BeginArrow : ls.EndArrow;
  }

  // Finds the font matrix in the cells of the shape and its masters, else in the shape's own
  // TextStyle sheet, with -1 for not found yet. Styles count from 1: a matrix of 2 reads
  // FontStyles[1], while 0 or a number past the end gives no colour.
  std::string fontStyleColor() const {
    const Theme* t = theme();
    if (!t || t->FontStyles.empty()) return {};
    std::string v = value("QuickStyleFontMatrix");
    long long f = v.empty() ? -1 : IntOf(v);
    if (f < 0) {
      if (ShapePtr m = master()) {
        std::string mv = c.cellValue(*m, "QuickStyleFontMatrix");
        if (!mv.empty()) f = IntOf(mv);
      }
    }
    if (f < 0 && s.xml && FileOf(s)) {
      std::string id(Attr(s.xml, "TextStyle"));
      if (!id.empty()) {
        if (std::string sv = inherited(id, "QuickStyleFontMatrix"); !sv.empty()) f = IntOf(sv);
      }
    }
    if (f >= 1 && f <= static_cast<long long>(t->FontStyles.size())) return t->FontStyles[static_cast<std::size_t>(f - 1)].Color;
    return {};
  }

  std::string textColor() const {
    // The first Color cell of the own first Character section, else the master's.
    const void* seen[kMaxMasterDepth + 1];
    // Counts the elements visited. The loop bound keeps it within `seen`, which has one slot more
    // than the depth limit.
    std::size_t n = 0;
    const Shape* cur = &s;
    ShapePtr hold;
    while (cur && n <= static_cast<std::size_t>(kMaxMasterDepth)) {
      // A Color cell that exists ends the walk even with an empty V; compute() then asks the
      // theme's font style.
      if (XMLNode cell = c.characterCells(cur->xml).first) return cell.attribute("V").value();
      seen[n++] = cur->xml.internal_object();
      // `hold` owns the master record that `cur` points to from here on, so it must stay declared
      // outside the loop.
      hold = c.master(*cur);
      // Compares XML elements, not records, so a master met again through another record still
      // ends the walk.
      if (hold && std::find(seen, seen + n, hold->xml.internal_object()) != seen + n) return {};
      cur = hold.get();
    }
    return {};
  }

  // The same walk as textColor(), for the Size cell. 0 means none was found, and compute() then
  // leaves the default font size.
  double textSize() const {
    const void* seen[kMaxMasterDepth + 1];
    std::size_t n = 0;
    const Shape* cur = &s;
    ShapePtr hold;
    while (cur && n <= static_cast<std::size_t>(kMaxMasterDepth)) {
      if (XMLNode cell = c.characterCells(cur->xml).second) return toFloat(cell.attribute("V").value());
      if (cur->MasterPageID.empty()) return 0;
      seen[n++] = cur->xml.internal_object();
      hold = c.master(*cur);
      if (hold && std::find(seen, seen + n, hold->xml.internal_object()) != seen + n) return 0;
      cur = hold.get();
    }
    return 0;
  }

  bool useThemeShadow() const {
    if (IntOf(value("QuickStyleType")) >= 1) return true;
    ShapePtr m = master();
    return m && IntOf(c.cellValue(*m, "QuickStyleType")) >= 1;
  }

  // Fills the record field by field; a field whose search finds nothing keeps its default. The
  // order matters: line weight, arrows and arrow sizes must be set before the setbacks, and the
  // fill colour and shadow cells before the theme shadow, which depends on them.
  EffectiveStyle compute() const {
    EffectiveStyle e;
    // Line.
    if (auto [col, src] = colorCell("LineColor"); !col.empty()) e.LineColor = col, e.LineColorSource = src;
    double w = numericCell("LineWeight");
    // Converts inches to points: a weight of 0.02 becomes 1.44.
    if (w > 0) e.LineWeight = w * 72;
    if (double p = numericCell("LinePattern"); p >= 0 && formulaInt(p) != 254) e.LinePattern = formulaInt(p);
    if (double p = numericCell("LineCap"); p >= 0) e.LineCap = formulaInt(p);
    if (double p = numericCell("LineColorTrans"); p >= 0) e.LineColorTrans = p;
    // Line ends.
    double b = numericCell("BeginArrow");
    // 254 is handled like a missing cell, so the arrow is left to the theme. A written 0 counts as
    // a choice and keeps the theme's arrow away.
    if (b >= 0 && formulaInt(b) != 254) {
      e.BeginArrow = formulaInt(b), e.ArrowSource = "cell";
    } else if (long long t = themeArrow(true); t > 0) {
      e.BeginArrow = t, e.ArrowSource = "theme";
    }
    double en = numericCell("EndArrow");
    if (en >= 0 && formulaInt(en) != 254) {
      e.EndArrow = formulaInt(en);
    } else if (long long t = themeArrow(false); t > 0) {
      e.EndArrow = t;
    }
    if (double v = numericCell("BeginArrowSize"); v >= 0) e.BeginArrowSize = formulaInt(v);
    if (double v = numericCell("EndArrowSize"); v >= 0) e.EndArrowSize = formulaInt(v);
    // A size outside 0 to 6 is replaced by 2, which also keeps the index within the scale table.
    // The width term for a line weight of 1 is 1.85 + 5.17 = 7.02, halved to 3.51, and is then
    // multiplied by the size scale and the arrow's own Setback.
    auto setback = [&](long long arrow, long long size) {
      if (arrow == 0) return 0.0;
      if (size < 0 || size > 6) size = 2;
      return kArrowSizeScales[size] * arrowDef(arrow).Setback * std::fma(1.85, e.LineWeight, 5.17) * 0.5;
    };
    e.BeginArrowSetback = setback(e.BeginArrow, e.BeginArrowSize);
    e.EndArrowSetback = setback(e.EndArrow, e.EndArrowSize);
    // Fill.
    if (auto [col, src] = colorCell("FillForegnd"); !col.empty()) e.FillForegnd = col, e.FillColorSource = src;
    if (auto [col, src] = colorCell("FillBkgnd"); !col.empty()) e.FillBkgnd = col;
    if (double v = numericCell("FillPattern"); v >= 0) e.FillPattern = formulaInt(v);
    if (double v = numericCell("FillForegndTrans"); v >= 0) e.FillForegndTrans = v;
    if (double v = numericCell("FillBkgndTrans"); v >= 0) e.FillBkgndTrans = v;
    if (double v = numericCell("Rounding"); v > 0) e.Rounding = v;
    // Shadow.
    if (auto [col, src] = colorCell("ShdwForegnd"); !col.empty()) e.ShdwForegnd = col;
    if (double v = numericCell("ShdwForegndTrans"); v >= 0) e.ShdwForegndTrans = v;
    // Shadow cells come under two names. Here the first must be at least 1 to win, so 0 or a
    // missing cell leaves the decision to ShapeShdwType.
    if (long long a = formulaInt(numericCell("ShdwType")); a >= 1) {
      e.ShapeShdwType = a;
    } else if (double v = numericCell("ShapeShdwType"); v >= 0) {
      e.ShapeShdwType = formulaInt(v);
    }
    // The axes are settled separately, so X may come from the older cell and Y from the newer. A
    // written 0 counts as found and stops the newer cell from being read.
    for (auto [older, newer, field] : {std::tuple{"ShdwOffsetX", "ShapeShdwOffsetX", &e.ShapeShdwOffsetX},
                                       std::tuple{"ShdwOffsetY", "ShapeShdwOffsetY", &e.ShapeShdwOffsetY}}) {
      if (auto [found, v] = signedNumericCell(older); found) {
        *field = v * 72;
      } else if (auto [found2, v2] = signedNumericCell(newer); found2) {
        *field = v2 * 72;
      }
    }
    // A ShdwBlur of 0 does not settle the matter: ShapeShdwBlur is asked next, and there 0 is
    // accepted.
    if (double v = numericCell("ShdwBlur"); v > 0) {
      e.ShapeShdwBlur = v * 72;
    } else if (double v2 = numericCell("ShapeShdwBlur"); v2 >= 0) {
      e.ShapeShdwBlur = v2 * 72;
    }
    if (double v = numericCell("ShdwScaleFactor"); v > 0) {
      e.ShapeShdwScaleFactor = v;
    } else if (double v2 = numericCell("ShapeShdwScaleFactor"); v2 > 0) {
      e.ShapeShdwScaleFactor = v2;
    }
    if (double v = numericCell("SoftEdgesSize"); v > 0) e.SoftEdgesSize = v;
    // The theme's shadow steps in when the cells gave neither a type nor an offset, and a
    // quick-style type of 1 or more is set on the shape or through its master. This is why it must
    // come after the shadow cells.
    if (e.ShapeShdwType == 0 && e.ShapeShdwOffsetX == 0 && e.ShapeShdwOffsetY == 0 && useThemeShadow()) {
      if (const Theme* t = theme()) {
        const ThemeEffects& fx = t->Effects;
        if (fx.ShadowOffsetX != 0 || fx.ShadowOffsetY != 0) {
          e.ShapeShdwType = 1;
          // Theme lengths are used as they are, without the factor 72 that cell values get. The
          // vertical offset changes sign: 3 in the theme becomes -3 here.
          e.ShapeShdwOffsetX = fx.ShadowOffsetX;
          e.ShapeShdwOffsetY = -fx.ShadowOffsetY;
          if (fx.ShadowBlur > 0) e.ShapeShdwBlur = fx.ShadowBlur;
          // The shadow takes the shape's fill colour. With no fill colour, or a white one, the
          // colour found from the cells stays.
          if (!e.FillForegnd.empty() && e.FillForegnd != "#FFFFFF") e.ShdwForegnd = e.FillForegnd;
          if (fx.ShadowTransparency > 0) e.ShdwForegndTrans = fx.ShadowTransparency;
        }
      }
    }
    // Text.
    if (std::string tc = textColor(); !tc.empty()) {
      e.TextColor = resolveColor(tc);
    } else if (std::string fc = fontStyleColor(); !fc.empty()) {
      e.TextColor = fc;
    } else if (std::string qc = quickStyleFontColor(); !qc.empty()) {
      e.TextColor = qc;
    }
    if (double size = textSize(); size > 0) e.FontSize = size * 72;
    if (std::string f = value("Char.Font"); !f.empty()) {
      e.FontID = IntOf(f);
      // No face has a longer name: such a text is dropped as an unknown font is, so it
      // never reaches the drawing's font-family.
      constexpr std::size_t kMaxFontName = 256;
      // Char.Font holds either a number or a name. Text that is not "0" but still reads as 0 is
      // taken as the name, so "4" gives FontID 4 and no FontName.
      if (f != "0" && e.FontID == 0 && f.size() <= kMaxFontName) e.FontName = f;
    }
    if (std::string st = value("Char.Style"); !st.empty()) {
      long long n = IntOf(st);
      // Four flags in one number: 3 is bold and italic, 6 is italic and underline.
      e.Bold = n & 1, e.Italic = n & 2, e.Underline = n & 4, e.SmallCaps = n & 8;
    }
    if (std::string st = value("Char.Strikethru"); !st.empty() && st != "0") {
      long long n = IntOf(st);
      // 1 sets the single strike alone; 2 sets both flags.
      e.Strikethrough = n > 0, e.DoubleStrikethrough = n == 2;
    }
    if (std::string st = value("Char.Overline"); !st.empty() && st != "0") e.Overline = true;
    if (std::string st = value("Char.Pos"); !st.empty()) e.TextPos = IntOf(st);
    if (std::string st = value("Para.HorzAlign"); !st.empty()) e.TextAlign = IntOf(st);
    // Visibility.
    e.NoLine = formulaInt(numericCell("NoLine")) > 0;
    // A missing cell yields -1, which is not above 0, so the flag stays false.
    e.NoFill = formulaInt(numericCell("NoFill")) > 0;
    e.NoShow = formulaInt(numericCell("NoShow")) > 0;
    return e;
  }

  std::string quickStyleFontColor() const {
    std::string v = value("QuickStyleFontColor");
    return v.empty() ? std::string() : quickStyleColor(IntOf(v), "font");
  }
};

}  // namespace

// Judges the outer form alone: THEMEGUARD(5) counts as themed, although evaluateCellValue() reads
// 5 from it.
bool isThemedValue(std::string_view text) {
  std::string_view t = TrimSpace(text);
  return IsThemedWord(t) || StartsUpper(t, "THEMEVAL(") || StartsUpper(t, "THEMEGUARD(");
}

// Reads a cell's number, with -1 for one that is left to the theme. The last argument of THEMEVAL
// is its fallback: THEMEVAL("x",0.5) gives 0.5, also inside THEMEGUARD, while THEMEVAL("x") has no
// fallback and gives -1.
double evaluateCellValue(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // An uploaded stencil may nest THEMEGUARD as deep as it likes: strip it in a loop.
  while (StartsUpper(t, "THEMEGUARD(")) t = TrimSpace(StripGuard(t));
  if (IsThemedWord(t)) return -1;
  if (StartsUpper(t, "THEMEVAL(")) {
    std::string_view rest = t.substr(9);
    std::size_t comma = rest.rfind(',');
    if (comma == std::string_view::npos || comma == 0) return -1;
    std::string_view arg = TrimSpace(rest.substr(comma + 1));
    if (arg.ends_with(')')) arg.remove_suffix(1);
    return toFloat(arg);
  }
  return toFloat(t);
}

// `context` serves to decide whether there is a file and so a theme; its cells are not read.
// Themed gives empty text, which tells the caller that this level names no colour.
std::string resolveColorValue(const Shape& context, std::string_view text, StyleCache& cache) {
  std::string_view t = TrimSpace(text);
  while (StartsUpper(t, "THEMEGUARD(")) t = TrimSpace(StripGuard(t));
  if (IsThemedWord(t)) return {};
  if (StartsUpper(t, "THEMEVAL(")) return ThemeValOf(FileOf(context) ? cache.theme() : nullptr, t);
  return resolveColor(t);
}

// LineColor itself stays set for a hidden line, so code that draws should ask here and not read
// the field.
std::string EffectiveStyle::EffectiveLineColor() const {
  if (LinePattern == 0 || LineColorTrans >= 1 || NoLine) return "none";
  return LineColor;
}

std::string EffectiveStyle::EffectiveFillColor() const {
  // An empty FillColorSource means that no level gave a fill colour; the default in FillForegnd is
  // then not drawn.
  if (FillPattern == 0 || FillForegndTrans >= 1 || NoFill || FillColorSource.empty()) return "none";
  return FillForegnd;
}

StyleCache::StyleCache(const VisioFile* vis) : vis_(vis), generation_(vis ? vis->Generation() : 0) {}

void StyleCache::check() {
  // Runs at the start of the table lookups, so a change to the file is noticed at the next
  // question. The tables must go together: locals_ and chars_ are keyed by the address of an XML
  // element, and a changed tree may reuse that address for another one. Without a file nothing is
  // dropped.
  if (!vis_ || vis_->Generation() == generation_) return;
  generation_ = vis_->Generation();
  theme_loaded_ = sheets_loaded_ = false;
  theme_.reset();
  sheets_.clear();
  masters_.clear();
  locals_.clear();
  inherited_.clear();
  chars_.clear();
}

// The pointer belongs to the cache and dies when check() sees a new generation, so do not keep it
// across a change to the file. The loaded flag also remembers that there is no theme, which saves
// looking for it again.
const Theme* StyleCache::theme() {
  check();
  if (!theme_loaded_) {
    theme_ = vis_ ? vis_->Theme() : nullptr;
    theme_loaded_ = true;
  }
  return theme_.get();
}

StyleSheetPtr StyleCache::sheet(std::string_view id) {
  check();
  if (!vis_) return nullptr;
  if (!sheets_loaded_) {
    // The first sheet of an ID wins, as a lookup in document order finds it.
    for (StyleSheetPtr& s : vis_->StyleSheets()) sheets_.try_emplace(s->ID, s);
    sheets_loaded_ = true;
  }
  auto it = sheets_.find(id);
  return it == sheets_.end() ? nullptr : it->second;
}

ShapePtr StyleCache::master(const Shape& s) {
  check();
  if (s.MasterPageID.empty() || !s.xml) return nullptr;
  // Every instance of one master shape shares its record: the record depends only on
  // the master and the master shape ID.
  Page* page = s.MasterPage();
  if (!page) return nullptr;
  auto key = std::make_pair(static_cast<const void*>(page), s.MasterShapeID);
  if (auto it = masters_.find(key); it != masters_.end()) return it->second;
  ShapePtr m = s.MasterShape();
  // A null master shape is stored too, so a failed lookup is not repeated for each instance.
  masters_.emplace(std::move(key), m);
  return m;
}

// Gives the first Color and the first Size cell of the Character section. Each is searched over
// all rows, so the two may come from different rows.
std::pair<XMLNode, XMLNode> StyleCache::characterCells(const XMLNode& element) {
  check();
  auto [it, made] = chars_.try_emplace(element.internal_object());
  if (made && element) {
    XMLNode section = SectionNamed(element, "Character");
    it->second = {SelectFirst(section, "Row/Cell[@N='Color']"), SelectFirst(section, "Row/Cell[@N='Size']")};
  }
  return it->second;
}

std::string StyleCache::inherited(std::string_view sheet_id, std::string_view name) {
  check();
  // Answers are kept per sheet and cell name, the empty ones included, so a cell that no sheet
  // sets is searched for once. Lookups take the views as they are; strings are built just when an
  // entry is added.
  auto by_sheet = inherited_.find(sheet_id);
  if (by_sheet == inherited_.end()) by_sheet = inherited_.emplace(std::string(sheet_id), std::map<std::string, std::string, std::less<>>()).first;
  if (auto it = by_sheet->second.find(name); it != by_sheet->second.end()) return it->second;
  StyleSheetPtr s = sheet(sheet_id);
  // A sheet's Themed hands the cell to its parent: the theme speaks only for shapes
  // that carry quick-style cells of their own, and the others draw what the base
  // sheets say.
  std::string v = s ? s->CellValueWithInheritance(name, [this](std::string_view id) { return sheet(id); }, true)
                    : std::string();
  by_sheet->second.emplace(std::string(name), v);
  return v;
}

// The first question about an element indexes all its direct cells; later ones use that index.
// try_emplace keeps the first of several cells with one name, as LocalCell() does. The index
// stores nodes, so a changed V is seen at once, but an added cell needs a new generation.
std::string StyleCache::local(const XMLNode& element, std::string_view name) {
  check();
  if (!element) return {};
  auto [it, made] = locals_.try_emplace(element.internal_object());
  if (made) {
    for (XMLNode c = element.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || !NameMatches(c.name(), "Cell")) continue;
      it->second.try_emplace(std::string(Attr(c, "N")), c);
    }
  }
  auto cell = it->second.find(name);
  // Cells carry V without a prefix: the exact lookup is the fast one.
  return cell == it->second.end() ? std::string() : std::string(cell->second.attribute("V").value());
}

std::string StyleCache::cellValue(const Shape& s, std::string_view key) {
  // Cached master records can meet again around a loop of masters: a shape element
  // seen before on this walk ends it.
  const void* seen[kMaxMasterDepth + 1];
  std::size_t n = 0;
  const Shape* cur = &s;
  ShapePtr hold;
  while (cur && n <= static_cast<std::size_t>(kMaxMasterDepth)) {
    // The nearest shape that has the cell wins, even when its V is empty. This reads the Cells of
    // each record, while local() looks at one element.
    if (auto it = cur->Cells.find(key); it != cur->Cells.end()) return it->second.xml.attribute("V").value();
    if (cur->MasterPageID.empty()) return {};
    seen[n++] = cur->xml.internal_object();
    hold = master(*cur);
    if (hold && std::find(seen, seen + n, hold->xml.internal_object()) != seen + n) return {};
    cur = hold.get();
  }
  return {};
}

// Parses the theme on every call, so repeated questions should go through StyleCache::theme(). The
// theme folder is preferred over the shorter path, and a missing variant part is passed on as an
// empty text.
ThemePtr VisioFile::Theme() const {
  auto it = ZipFileContents.find("visio/theme/theme1.xml");
  if (it == ZipFileContents.end()) it = ZipFileContents.find("visio/theme1.xml");
  if (it == ZipFileContents.end()) return nullptr;
  auto variant = ZipFileContents.find("visio/theme/variant1.xml");
  return parseTheme(it->second, variant == ZipFileContents.end() ? std::string_view() : std::string_view(variant->second));
}

// Shape operations.

std::string Shape::CellValueLocal(std::string_view name) const { return LocalCell(xml, name); }

std::string Shape::ResolveStyleValue(std::string_view name) const {
  StyleCache c(FileOf(*this));
  return Resolver{*this, c}.styleValue(name);
}

namespace {
// Uses the shape's own attribute alone; the master's ID is not a substitute here as it is in
// Resolver::styleIDs().
StyleSheetPtr SheetOfAttr(const Shape& s, const char* attr) {
  VisioFile* vis = FileOf(s);
  std::string_view id = Attr(s.xml, attr);
  if (!vis || id.empty()) return nullptr;
  return vis->StyleSheetByID(id);
}
}  // namespace

StyleSheetPtr Shape::ShapeLineStyle() const { return SheetOfAttr(*this, "LineStyle"); }
StyleSheetPtr Shape::ShapeFillStyle() const { return SheetOfAttr(*this, "FillStyle"); }
StyleSheetPtr Shape::ShapeTextStyle() const { return SheetOfAttr(*this, "TextStyle"); }

// Resolves plain colours as well as theme expressions; a bare Themed gives empty text.
std::string Shape::ResolveThemeColor(std::string_view name) const {
  std::string v = CellValue(name);
  if (v.empty()) return {};
  StyleCache c(FileOf(*this));
  return resolveColorValue(*this, v, c);
}

std::string Shape::resolveThemeVal(std::string_view expression) const {
  StyleCache c(FileOf(*this));
  return ThemeValOf(FileOf(*this) ? c.theme() : nullptr, expression);
}

vsdx::QuickStyle Shape::QuickStyle() const {
  StyleCache c(FileOf(*this));
  return Resolver{*this, c}.quickStyle();
}

// Writes all ten cells, zeros included, so fields that should keep their value must be filled
// first. Filling them from QuickStyle() turns values inherited from a master into cells of this
// shape. Null changes nothing.
void Shape::SetQuickStyle(const vsdx::QuickStyle* q) {
  if (!q) return;
  const std::pair<const char*, long long> cells[] = {
      {"QuickStyleType", q->Type},           {"QuickStyleVariation", q->Variation},
      {"QuickStyleLineMatrix", q->LineMatrix}, {"QuickStyleFillMatrix", q->FillMatrix},
      {"QuickStyleEffectsMatrix", q->EffectsMatrix}, {"QuickStyleFontMatrix", q->FontMatrix},
      {"QuickStyleLineColor", q->LineColor}, {"QuickStyleFillColor", q->FillColor},
      {"QuickStyleShadowColor", q->ShadowColor}, {"QuickStyleFontColor", q->FontColor}};
  for (const auto& [name, v] : cells) SetCellValue(name, std::to_string(v));
}

std::string Shape::resolveQuickStyleColor(long long index, std::string_view kind) const {
  StyleCache c(FileOf(*this));
  return Resolver{*this, c}.quickStyleColor(index, kind);
}

namespace {
// The empty test keeps an absent cell from being read as a colour index.
std::string QuickColor(const Shape& s, const char* cell, const char* kind) {
  std::string v = s.CellValue(cell);
  return v.empty() ? std::string() : s.resolveQuickStyleColor(IntOf(v), kind);
}
}  // namespace

std::string Shape::QuickStyleLineColor() const { return QuickColor(*this, "QuickStyleLineColor", "line"); }
std::string Shape::QuickStyleShadowColor() const { return QuickColor(*this, "QuickStyleShadowColor", "shadow"); }
std::string Shape::QuickStyleFontColor() const { return QuickColor(*this, "QuickStyleFontColor", "font"); }

std::string Shape::QuickStyleFillColor() const {
  if (!CellValue("QuickStyleFillColor").empty()) return QuickColor(*this, "QuickStyleFillColor", "fill");
  if (CellValue("QuickStyleType").empty() && CellValue("QuickStyleVariation").empty()) return {};
  ThemePtr t = FileOf(*this) ? FileOf(*this)->Theme() : nullptr;
  if (!t) return {};
  long long type = IntOf(CellValue("QuickStyleType"));
  // Without a colour cell the type picks an accent: 0 to 5 map to theme colours 4 to 9, so type 2
  // gives index 6, which is accent3.
  if (type >= 0 && type <= 5) return t->ThemeColor(type + 4);
  return {};
}

namespace {
// A missing pattern, or one given by THEMEVAL, counts as 1. It must not become 0, which the
// Effective colour methods take as nothing to draw.
long long PatternOf(const Shape& s, const char* cell) {
  std::string v = s.CellValue(cell);
  if (v.empty() || StartsUpper(v, "THEMEVAL(")) return 1;
  return IntOf(v);
}
ThemePtr ThemeOf(const Shape& s) { return FileOf(s) ? FileOf(s)->Theme() : nullptr; }
}  // namespace

long long Shape::ResolveFillPattern() const { return PatternOf(*this, "FillPattern"); }
long long Shape::ResolveLinePattern() const { return PatternOf(*this, "LinePattern"); }

// Returns the theme's values untouched: the vertical offset keeps its sign, while compute()
// negates it. Without a theme the colour is empty and the numbers are 0.
std::tuple<std::string, double, double, double> Shape::ThemeShadow() const {
  ThemePtr t = ThemeOf(*this);
  if (!t) return {{}, 0, 0, 0};
  const ThemeEffects& e = t->Effects;
  return {e.ShadowColor, e.ShadowOffsetX, e.ShadowOffsetY, e.ShadowBlur};
}

std::pair<std::string, double> Shape::ThemeGlow() const {
  ThemePtr t = ThemeOf(*this);
  if (!t) return {{}, 0};
  return {t->Effects.GlowColor, t->Effects.GlowSize};
}

double Shape::ThemeSoftEdges() const {
  ThemePtr t = ThemeOf(*this);
  return t ? t->Effects.SoftEdgesSize : 0;
}

std::tuple<long long, long long, long long, double, double> Shape::ThemeBevel() const {
  ThemePtr t = ThemeOf(*this);
  if (!t) return {0, 0, 0, 0, 0};
  const ThemeEffects& e = t->Effects;
  return {e.BevelTopType, e.BevelMaterial, e.BevelLighting, e.BevelTopWidth, e.BevelTopHeight};
}

std::tuple<double, double, double> Shape::ThemeReflection() const {
  ThemePtr t = ThemeOf(*this);
  if (!t) return {0, 0, 0};
  const ThemeEffects& e = t->Effects;
  return {e.ReflectionSize, e.ReflectionDist, e.ReflectionBlur};
}

// Writes the variant's colours as cells of the shape itself, so from then on they rank before
// master, style sheets and theme. A colour the variant leaves empty does not touch its cell. `v`
// points into the theme, so `t` has to live until the end.
void Shape::ApplyVariant(long long index) {
  ThemePtr t = ThemeOf(*this);
  if (!t) return;
  const ThemeVariant* v = t->GetThemeVariant(index);
  if (!v) return;
  if (!v->FillColor.empty()) SetCellValue("FillForegnd", v->FillColor);
  if (!v->LineColor.empty()) SetCellValue("LineColor", v->LineColor);
  // Text colour goes into the Character section, because textColor() reads it from there.
  if (!v->TextColor.empty()) ensureSectionCell("Character", "Color", v->TextColor);
}

bool Shape::IsConnector() const {
  StyleCache c(FileOf(*this));
  return Resolver{*this, c}.isConnector();
}

// Shapes of one file share its cache, so drawing a page parses the theme and indexes the sheets
// once per generation.
EffectiveStyle Shape::ComputeEffectiveStyle() const {
  if (VisioFile* vis = FileOf(*this)) return ComputeEffectiveStyle(vis->styleCache());
  return ComputeEffectiveStyleUncached();
}

// Starts from an empty cache and leaves the file's own alone. It also serves shapes that belong to
// no file.
EffectiveStyle Shape::ComputeEffectiveStyleUncached() const {
  StyleCache c(FileOf(*this));
  return ComputeEffectiveStyle(c);
}

// Creates the cache on first use although the method is const, so calls for one file must not run
// on several threads at once.
StyleCache& VisioFile::styleCache() const {
  if (!styleCache_) styleCache_ = std::make_shared<StyleCache>(this);
  return *styleCache_;
}

// The cache must have been made for the file this shape belongs to: theme and style sheets are
// taken from the cache, not from the shape.
EffectiveStyle Shape::ComputeEffectiveStyle(StyleCache& cache) const { return Resolver{*this, cache}.compute(); }

}  // namespace lantix::vsdx
