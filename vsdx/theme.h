// The document's theme part: scheme colours, fonts, the chosen effect style, colour
// variants, connector line styles and the colours of line and font styles. Read only.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vsdx/xml.h"

namespace lantix::vsdx {

struct ThemeColors {
  std::string Dark1, Light1, Dark2, Light2, Accent1, Accent2, Accent3, Accent4, Accent5, Accent6, Hlink, FolHlink;
  // By theme-colour index 0 to 11; empty text for any other index.
  std::string At(long long index) const;
};

struct ThemeFonts {
  std::string MajorLatin, MinorLatin, MajorAsian, MinorAsian, MajorComplex, MinorComplex;
};
using VariantFonts = ThemeFonts;

// Lengths in points.
struct ThemeEffects {
  std::string ShadowColor;
  double ShadowTransparency = 0, ShadowOffsetX = 0, ShadowOffsetY = 0, ShadowBlur = 0;
  std::string GlowColor;
  double GlowSize = 0;
  long long BevelTopType = 0;
  double BevelTopWidth = 0, BevelTopHeight = 0;
  long long BevelBottomType = 0, BevelMaterial = 0, BevelLighting = 0;
  double ReflectionSize = 0, ReflectionDist = 0, ReflectionBlur = 0;
  double SoftEdgesSize = 0;
};

struct ThemeVariant {
  int Index = 0;
  std::string FillColor, FillColor2, LineColor, TextColor, AccentColor;
  std::array<std::string, 7> VarColors;  // "#RRGGBB", a scheme colour name as written, or empty
};

struct ConnectorLineStyle {
  long long BeginArrow = 0, EndArrow = 0, BeginArrowSize = 2, EndArrowSize = 2, LinePattern = 1;
  double Rounding = 0;
};

struct LineStyleColor {
  std::string Color;
  bool IsPhClr = false;
  double PhClrTint = 0, PhClrShade = 0;
};

struct FontStyleColor {
  std::string Color;
};

struct Theme {
  std::string Name;
  ThemeColors Colors;
  ThemeFonts Fonts;
  ThemeEffects Effects;
  std::vector<ThemeVariant> Variants;
  std::vector<ConnectorLineStyle> ConnectorLineStyles;
  std::vector<LineStyleColor> LineStyles;
  std::vector<FontStyleColor> FontStyles;

  std::string ThemeColor(long long index) const { return Colors.At(index); }
  const ThemeVariant* GetThemeVariant(long long index) const;
  const ThemeEffects& GetThemeEffects() const { return Effects; }
  VariantFonts ThemeVariantFonts(long long /*index*/) const { return Fonts; }
  long long VariantCount() const { return static_cast<long long>(Variants.size()); }
};
using ThemePtr = std::shared_ptr<const Theme>;

// Parses a theme part; `variant_part` (may be empty) is read for variants the theme
// itself lacks. None when the theme part is not well-formed.
ThemePtr parseTheme(std::string_view theme_part, std::string_view variant_part);

std::string applyShade(std::string_view color, double shade);
std::string applyTint(std::string_view color, double tint);
// Red, green and blue, or -1 for all three when the text is no colour.
std::array<int, 3> parseHexColor(std::string_view color);
std::string formatHexColor(int r, int g, int b);
// A colour element: its scheme colour (with shade and tint), else its sRGB colour.
std::string parseSchemeColor(const XMLNode& element, const ThemeColors& colors);

}  // namespace lantix::vsdx
