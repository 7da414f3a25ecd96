// Smart tags, action tags, ABCD connection points and the effect cells of a shape.
#include <cmath>

#include "vsdx/number.h"
#include "vsdx/shape.h"

namespace lantix::vsdx {
namespace {


// Text that ParseInt refuses becomes 0, so one damaged cell does not stop the row from being read.
// The variable starts uninitialised and is used after a successful parse alone.
long long IntText(std::string_view t) {
  long long v;
  return ParseInt(t, v) ? v : 0;
}

// Serves both tag sections, since their rows are read alike. A cell the row lacks leaves its field
// at the SmartTag default, an unknown cell name is passed over, and of two cells with one name the
// later wins. Disabled is true for the exact text 1. A row without cells still yields a tag.
std::vector<Shape::SmartTag> ReadTags(const XMLNode& shape, std::string_view section) {
  std::vector<Shape::SmartTag> out;
  for (XMLNode r : ChildElements(SectionNamed(shape, section), "Row")) {
    Shape::SmartTag t;
    t.Name = Attr(r, "N");
    for (XMLNode c : ChildElements(r, "Cell")) {
      std::string_view n = Attr(c, "N"), v = Attr(c, "V");
      if (n == "X") t.X = toFloat(v);
      else if (n == "Y") t.Y = toFloat(v);
      else if (n == "XJustify") t.XJustify = IntText(v);
      else if (n == "YJustify") t.YJustify = IntText(v);
      else if (n == "DisplayMode") t.DisplayMode = IntText(v);
      else if (n == "ButtonFace") t.ButtonFace = v;
      else if (n == "Description") t.Description = v;
      else if (n == "Disabled") t.Disabled = v == "1";
      else if (n == "TagName") t.TagName = v;
    }
    out.push_back(std::move(t));
  }
  return out;
}


}  // namespace

// The tags are parsed from the XML at each call and returned by value, so editing a returned tag
// does not change the shape.
std::vector<Shape::SmartTag> Shape::SmartTags() const { return ReadTags(xml, "SmartTag"); }
std::vector<Shape::SmartTag> Shape::ActionTags() const { return ReadTags(xml, "ActionTag"); }

void Shape::AddSmartTag(std::string_view name, std::string_view description, double x, double y) {
  // The position is tested before EnsureSection is called, so a NaN or infinite coordinate adds
  // neither a row nor an empty section.
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  XMLNode row = EnsureSection(xml, "SmartTag").append_child("Row");
  SetAttr(row, "N", name);
  addCellXML(row, "X", fmtFloat(x), {});
  addCellXML(row, "Y", fmtFloat(y), {});
  // The cells from here on, apart from the description, are fixed starting values; ReadTags gives
  // them back as justify 1, display mode 0 and not disabled.
  addCellXML(row, "XJustify", "1", {});
  addCellXML(row, "YJustify", "1", {});
  addCellXML(row, "DisplayMode", "0", {});
  addCellXML(row, "Description", description, {});
  addCellXML(row, "Disabled", "0", {});
}

void Shape::AddActionTag(std::string_view name, std::string_view tag_name, std::string_view description, double x,
                         double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  XMLNode row = EnsureSection(xml, "ActionTag").append_child("Row");
  SetAttr(row, "N", name);
  addCellXML(row, "X", fmtFloat(x), {});
  addCellXML(row, "Y", fmtFloat(y), {});
  // TagName is the one cell this row has beyond those AddSmartTag writes. ReadTags puts it in the
  // same struct, where a tag added by AddSmartTag leaves the field at its default.
  addCellXML(row, "TagName", tag_name, {});
  addCellXML(row, "XJustify", "1", {});
  addCellXML(row, "YJustify", "1", {});
  addCellXML(row, "DisplayMode", "0", {});
  addCellXML(row, "Description", description, {});
  addCellXML(row, "Disabled", "0", {});
}

std::vector<Shape::ConnectionABCD> Shape::ConnectionsABCD() const {
  XMLNode sec = SectionNamed(xml, "ConnectionABCD");
  // Without a ConnectionABCD section the rows of Connection are read. The row type is not tested,
  // so ordinary connection points come back too, with fields they have no cell for left at their
  // defaults.
  if (!sec) sec = SectionNamed(xml, "Connection");
  std::vector<ConnectionABCD> out;
  for (XMLNode r : ChildElements(sec, "Row")) {
    ConnectionABCD c;
    // A row whose IX is missing or unreadable reports Row 0, so Row need not match the position in
    // the vector.
    c.Row = IntText(Attr(r, "IX"));
    for (XMLNode cell : ChildElements(r, "Cell")) {
      std::string_view n = Attr(cell, "N"), v = Attr(cell, "V");
      if (n == "X") c.X = toFloat(v);
      else if (n == "Y") c.Y = toFloat(v);
      else if (n == "A") c.A = toFloat(v);
      else if (n == "B") c.B = toFloat(v);
      else if (n == "C") c.C = IntText(v);
      else if (n == "D") c.D = IntText(v);
      else if (n == "DirX") c.DirX = toFloat(v);
      else if (n == "DirY") c.DirY = toFloat(v);
      else if (n == "Type") c.Type = IntText(v);
    }
    out.push_back(c);
  }
  return out;
}

long long Shape::AddConnectionABCD(double x, double y, double a, double b, long long c) {
  // The four reals are checked before anything is written, and -1 tells the caller that no row was
  // added. Indexes of added rows start at 0, so the two cannot be confused.
  for (double v : {x, y, a, b}) {
    if (!std::isfinite(v)) return -1;
  }
  XMLNode sec = SectionNamed(xml, "Connection");
  if (!sec) sec = SectionNamed(xml, "ConnectionABCD");
  if (!sec) sec = EnsureSection(xml, "Connection");
  // The new index is one above the highest readable IX, not the row count, so it does not collide
  // where rows have gaps: 0, 1 and 4 give 5. With no rows, best stays -1 and the first index is 0.
  long long best = -1;
  for (XMLNode r : ChildElements(sec, "Row")) {
    long long ix;
    if (ParseInt(Attr(r, "IX"), ix)) best = std::max(best, ix);
  }
  long long index = best + 1;
  XMLNode row = sec.append_child("Row");
  // The row type tells this row apart from plain points when both stand in one Connection section.
  SetAttr(row, "T", "ConnectionABCD");
  SetAttr(row, "IX", std::to_string(index));
  addCellXML(row, "X", fmtFloat(x), {});
  addCellXML(row, "Y", fmtFloat(y), {});
  addCellXML(row, "A", fmtFloat(a), {});
  addCellXML(row, "B", fmtFloat(b), {});
  addCellXML(row, "C", std::to_string(c), {});
  addCellXML(row, "D", "0", {});
  return index;
}

// Effect cells: reals by toFloat, integers truncated toward zero, flags not zero.
namespace {
long long Trunc(double v) { return std::isfinite(v) ? static_cast<long long>(v) : 0; }
}  // namespace

// Colours stay cell text, while type codes pass through Trunc. The fields are the same ones
// SetBevelEffect writes, cell for cell, so a new field has to be added in both places.
Shape::BevelEffect Shape::GetBevelEffect() const {
  BevelEffect e;
  e.TopType = Trunc(number("BevelTopType"));
  e.TopWidth = number("BevelTopWidth");
  e.TopHeight = number("BevelTopHeight");
  e.BottomType = Trunc(number("BevelBottomType"));
  e.BottomWidth = number("BevelBottomWidth");
  e.BottomHeight = number("BevelBottomHeight");
  e.DepthColor = CellValue("BevelDepthColor");
  e.DepthSize = number("BevelDepthSize");
  e.ContourColor = CellValue("BevelContourColor");
  e.ContourSize = number("BevelContourSize");
  e.MaterialType = Trunc(number("BevelMaterialType"));
  e.LightingType = Trunc(number("BevelLightingType"));
  e.LightingAngle = number("BevelLightingAngle");
  return e;
}

Shape::GlowEffect Shape::GetGlowEffect() const {
  // The braces fill the struct by position, so their order has to follow the declaration of its
  // fields. Swapping two reals in the struct would still compile and exchange their values; the
  // same goes for the three effects below.
  return {CellValue("GlowColor"), number("GlowColorTrans"), number("GlowSize")};
}

Shape::ReflectionEffect Shape::GetReflectionEffect() const {
  return {number("ReflectionSize"), number("ReflectionTrans"), number("ReflectionDist"), number("ReflectionBlur")};
}

Shape::SketchEffect Shape::GetSketchEffect() const {
  // A flag is set by a number other than 0, not just by 1, so a cell holding -1 also counts as
  // enabled.
  return {number("SketchEnabled") != 0, Trunc(number("SketchSeed")), number("SketchAmount"),
          number("SketchLineWeight"), number("SketchLineChange"), number("SketchFillChange")};
}

Shape::Rotation3DEffect Shape::GetRotation3DEffect() const {
  return {number("RotationXAngle"), number("RotationYAngle"), number("RotationZAngle"),
          Trunc(number("RotationType")), number("Perspective"), number("DistanceFromGround"),
          number("KeepTextFlat") != 0};
}

namespace {
// "Written only when not zero": NaN counts as not zero, but is never written.
void SetIfNonZero(Shape& s, std::string_view cell, double v) {
  if (v != 0 && std::isfinite(v)) s.SetCellValue(cell, fmtFloat(v));
}
void SetIntIfNonZero(Shape& s, std::string_view cell, long long v) {
  if (v != 0) s.SetCellValue(cell, std::to_string(v));
}
void SetTextIfAny(Shape& s, std::string_view cell, const std::string& v) {
  if (!v.empty()) s.SetCellValue(cell, v);
}
// Zero is written here, for cells where 0 has to be stored explicitly. NaN and the infinities are
// dropped, which leaves the cell as it was.
void SetAlways(Shape& s, std::string_view cell, double v) {
  if (std::isfinite(v)) s.SetCellValue(cell, fmtFloat(v));
}
}  // namespace

// A null pointer changes nothing. A zero or empty field means that no value is given: with
// TopWidth 6 and TopHeight 0, BevelTopWidth is written and BevelTopHeight is left as it stands,
// not set to 0.
void Shape::SetBevelEffect(const BevelEffect* e) {
  if (!e) return;
  SetIntIfNonZero(*this, "BevelTopType", e->TopType);
  SetIfNonZero(*this, "BevelTopWidth", e->TopWidth);
  SetIfNonZero(*this, "BevelTopHeight", e->TopHeight);
  SetIntIfNonZero(*this, "BevelBottomType", e->BottomType);
  SetIfNonZero(*this, "BevelBottomWidth", e->BottomWidth);
  SetIfNonZero(*this, "BevelBottomHeight", e->BottomHeight);
  SetTextIfAny(*this, "BevelDepthColor", e->DepthColor);
  SetIfNonZero(*this, "BevelDepthSize", e->DepthSize);
  SetTextIfAny(*this, "BevelContourColor", e->ContourColor);
  SetIfNonZero(*this, "BevelContourSize", e->ContourSize);
  SetIntIfNonZero(*this, "BevelMaterialType", e->MaterialType);
  SetIntIfNonZero(*this, "BevelLightingType", e->LightingType);
  SetIfNonZero(*this, "BevelLightingAngle", e->LightingAngle);
}

// Transparency and size are written even at zero, so this call can bring an existing glow down to
// size 0. An empty colour keeps the present one.
void Shape::SetGlowEffect(const GlowEffect* e) {
  if (!e) return;
  SetTextIfAny(*this, "GlowColor", e->Color);
  SetAlways(*this, "GlowColorTrans", e->ColorTrans);
  SetAlways(*this, "GlowSize", e->Size);
}

void Shape::SetReflectionEffect(const ReflectionEffect* e) {
  if (!e) return;
  SetIfNonZero(*this, "ReflectionSize", e->Size);
  SetIfNonZero(*this, "ReflectionTrans", e->Trans);
  SetIfNonZero(*this, "ReflectionDist", e->Dist);
  SetIfNonZero(*this, "ReflectionBlur", e->Blur);
}

void Shape::SetSketchEffect(const SketchEffect* e) {
  if (!e) return;
  // Both states of the flag are stored, and the seed even when it is 0, so a sketch effect can be
  // switched off by passing Enabled false.
  SetCellValue("SketchEnabled", e->Enabled ? "1" : "0");
  SetCellValue("SketchSeed", std::to_string(e->Seed));
  SetAlways(*this, "SketchAmount", e->Amount);
  SetAlways(*this, "SketchLineWeight", e->LineWeight);
  SetAlways(*this, "SketchLineChange", e->LineChange);
  SetAlways(*this, "SketchFillChange", e->FillChange);
}

void Shape::SetRotation3DEffect(const Rotation3DEffect* e) {
  if (!e) return;
  SetIfNonZero(*this, "RotationXAngle", e->XAngle);
  SetIfNonZero(*this, "RotationYAngle", e->YAngle);
  SetIfNonZero(*this, "RotationZAngle", e->ZAngle);
  SetIntIfNonZero(*this, "RotationType", e->RotationType);
  SetIfNonZero(*this, "Perspective", e->Perspective);
  SetIfNonZero(*this, "DistanceFromGround", e->DistanceFromGround);
  // False is treated like the zeros above and leaves the cell untouched.
  if (e->KeepTextFlat) SetCellValue("KeepTextFlat", "1");
}

}  // namespace lantix::vsdx
