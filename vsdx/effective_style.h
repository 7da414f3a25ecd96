// How a shape is to be drawn: its own cells, then its master's, its style sheets, the
// theme (themed values, quick styles, variants, effects) and fixed defaults.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "vsdx/shape.h"
#include "vsdx/styles.h"
#include "vsdx/theme.h"

namespace lantix::vsdx {

class VisioFile;

// The ten quick-style cells of a shape.
struct QuickStyle {
  long long Type = 0, Variation = 0, LineMatrix = 0, FillMatrix = 0, EffectsMatrix = 0, FontMatrix = 0;
  long long LineColor = 0, FillColor = 0, ShadowColor = 0, FontColor = 0;
};

struct EffectiveStyle {
  std::string LineColor = "#000000";
  double LineWeight = 0.01;  // points
  long long LinePattern = 1, LineCap = 0;
  double LineColorTrans = 0;
  long long BeginArrow = 0, EndArrow = 0, BeginArrowSize = 2, EndArrowSize = 2;
  double BeginArrowSetback = 0, EndArrowSetback = 0;
  std::string FillForegnd = "#FFFFFF", FillBkgnd = "#FFFFFF";
  long long FillPattern = 1;
  double FillForegndTrans = 0, FillBkgndTrans = 0;
  double Rounding = 0;
  std::string ShdwForegnd = "#808080";
  double ShdwForegndTrans = 0;
  long long ShapeShdwType = 0;
  double ShapeShdwOffsetX = 0, ShapeShdwOffsetY = 0, ShapeShdwBlur = 0, ShapeShdwScaleFactor = 1;
  double SoftEdgesSize = 0;
  std::string TextColor = "#000000";
  double FontSize = 12;
  long long FontID = 0;
  std::string FontName;
  bool Bold = false, Italic = false, Underline = false, Strikethrough = false, DoubleStrikethrough = false;
  bool SmallCaps = false, Overline = false;
  long long TextPos = 0, TextAlign = 0;
  bool NoLine = false, NoFill = false, NoShow = false;
  std::string LineColorSource, FillColorSource, ArrowSource;

  std::string EffectiveLineColor() const;
  std::string EffectiveFillColor() const;
  double EffectiveLineOpacity() const { return 1 - LineColorTrans; }
  double EffectiveFillOpacity() const { return 1 - FillForegndTrans; }
  double ShadowOpacity() const { return 1 - ShdwForegndTrans; }
  bool HasShadow() const { return ShapeShdwType >= 1 && ShdwForegndTrans < 1; }
  bool operator==(const EffectiveStyle&) const = default;
};

// The line-end size scale by size number 0 to 6.
inline constexpr double kArrowSizeScales[7] = {0.74, 0.82, 1, 1.18, 1.35, 2.58, 4};

// What the style resolution reads again and again for every shape of a package: the
// parsed theme, the style sheets by ID and the master-shape records. One cache serves
// one package; it empties itself when the package's generation moves on (every edit
// through the library's operations that can change these), so its answers are those
// of a fresh reading. Not for use by two tasks at once.
class StyleCache {
 public:
  explicit StyleCache(const VisioFile* vis);
  const Theme* theme();
  StyleSheetPtr sheet(std::string_view id);
  ShapePtr master(const Shape& s);
  // CellValue of the shape, following cached master records.
  std::string cellValue(const Shape& s, std::string_view key);
  // The V of the first direct Cell child of an element with that N (CellValueLocal),
  // through an index of the element's cells.
  std::string local(const XMLNode& element, std::string_view name);
  // The Color and Size cells in the rows of an element's first Character section.
  std::pair<XMLNode, XMLNode> characterCells(const XMLNode& element);
  // CellValueWithInheritance of a cell along the sheet chain from sheet `sheet_id`.
  std::string inherited(std::string_view sheet_id, std::string_view name);
  const VisioFile* file() const { return vis_; }

 private:
  void check();
  const VisioFile* vis_;
  std::uint64_t generation_ = 0;
  bool theme_loaded_ = false, sheets_loaded_ = false;
  ThemePtr theme_;
  std::map<std::string, StyleSheetPtr, std::less<>> sheets_;
  std::map<std::pair<const void*, std::string>, ShapePtr> masters_;
  std::map<const void*, std::map<std::string, XMLNode, std::less<>>> locals_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> inherited_;
  std::map<const void*, std::pair<XMLNode, XMLNode>> chars_;
};

// A value is themed: "Themed", or a THEMEVAL or THEMEGUARD expression.
bool isThemedValue(std::string_view text);
// A number from a cell value: a themed value's last argument, THEMEGUARD wrappers
// removed (however deeply nested), -1 for "Themed".
double evaluateCellValue(std::string_view text);
// A colour from a cell value, resolving themed values against the shape's theme.
std::string resolveColorValue(const Shape& context, std::string_view text, StyleCache& cache);

}  // namespace lantix::vsdx
