// Typed transform and formatting cells of a shape, and its ShapeSheet sections other than
// geometry and shape data.
#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "vsdx/number.h"
#include "vsdx/shape.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

// An integer cell: decimal with an optional sign, clamped at the 64-bit limits, 0 otherwise.
long long IntOf(std::string_view text) {
  // t is a copy with the sign cut off, used only to check for digits; ParseInt still gets the full
  // text, sign included. A bare "-" leaves t empty and gives 0, as does "12a".
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) negative = t[0] == '-', t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  long long v;
  if (ParseInt(text, v)) return v;
  // Only digits are left at this point, so a failed parse is taken as out of range:
  // "-99999999999999999999" becomes the smallest 64-bit value, the same digits without the sign
  // the largest.
  return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
}




// The last cell of a name in a row ("a later cell of one name wins").
std::string LastValue(const XMLNode& row, std::string_view name) {
  std::string v;
  for (XMLNode c : ChildElements(row, "Cell")) {
    // The loop has no early exit, because each match overwrites the one before it. With no match
    // the result stays empty.
    if (Attr(c, "N") == name) v = Attr(c, "V");
  }
  return v;
}

// Appends N, V (always), U and F only when not empty.
void AddCell(XMLNode row, std::string_view n, std::string_view v, std::string_view f = {}, std::string_view u = {}) {
  XMLNode c = row.append_child("Cell");
  SetAttr(c, "N", n);
  SetAttr(c, "V", v);
  if (!u.empty()) SetAttr(c, "U", u);
  if (!f.empty()) SetAttr(c, "F", f);
}

// Goes by the highest IX, not by the number of rows, so gaps are not filled: rows 0, 1 and 5 give
// "6". Rows whose IX is not a number or is negative don't count, and a section without usable rows
// starts at "0".
std::string NextRowIndex(const XMLNode& section) {
  long long best = -1;
  for (XMLNode r : ChildElements(section, "Row")) {
    long long ix;
    if (ParseInt(Attr(r, "IX"), ix) && ix > best) best = ix;
  }
  return std::to_string(best < 0 ? 0 : best + 1);
}

// Compiled once, on first use. The word boundaries matter: "Width*0.5" and "Sheet.5!Height" match,
// while "TxtWidth" does not.
const RE2& WidthHeightPattern() {
  static const RE2 re("\\b(Width|Height)\\b");
  return re;
}

// Multiplies the coordinates of one axis in each geometry row. moveCoordCells names the cells that
// hold x and y for a row type, so other cells keep their values.
void ScaleGeometry(const GeometryPtr& g, bool x_axis, double ratio) {
  if (!g) return;
  g->localize();
  for (auto& [key, row] : g->Rows) {
    // Even after localize(), a row or cell is changed only when its node sits directly under this
    // geometry. Writing through an entry whose node lives elsewhere would alter that other element
    // too.
    if (row->xml.parent() != g->xml) continue;
    std::vector<const char*> xs, ys;
    moveCoordCells(row->RowType(), xs, ys);
    for (const char* n : x_axis ? xs : ys) {
      auto it = row->Cells.find(n);
      if (it == row->Cells.end() || it->second->xml.parent() != row->xml) continue;
      double v = toFloat(it->second->Value()) * ratio;
      // A product that overflows to infinity is dropped and the cell keeps its old value.
      if (std::isfinite(v)) it->second->SetValue(fmtFloat(v));
    }
  }
}

}  // namespace

double Shape::number(std::string_view cell) const { return toFloat(CellValue(cell)); }
double Shape::X() const { return number("PinX"); }
double Shape::Y() const { return number("PinY"); }
double Shape::LocX() const { return number("LocPinX"); }
double Shape::LocY() const { return number("LocPinY"); }
double Shape::Width() const { return number("Width"); }
double Shape::Height() const { return number("Height"); }
double Shape::Angle() const { return number("Angle"); }
double Shape::BeginX() const { return number("BeginX"); }
double Shape::BeginY() const { return number("BeginY"); }
double Shape::EndX() const { return number("EndX"); }
double Shape::EndY() const { return number("EndY"); }
double Shape::LineWeight() const { return number("LineWeight"); }

// The pin is a point in the parent's coordinates and the local pin is the same point inside the
// shape, so their difference is the corner: PinX 4 with LocPinX 1 puts the left edge at 3. Angle
// plays no part in the result.
Shape::Box Shape::BoundingBox() const { return {X() - LocX(), Y() - LocY(), Width(), Height()}; }

// Takes the first Color cell in the shape's own Character section, otherwise asks the master,
// which repeats the search for itself. A local cell ends the search even when its V is empty.
std::string Shape::TextColor() const {
  if (XMLNode c = SelectFirst(SectionNamed(xml, "Character"), "Row/Cell[@N='Color']")) return std::string(Attr(c, "V"));
  ShapePtr m = MasterShape();
  return m ? m->TextColor() : std::string();
}

// Returns the stored number, not points: a size set by SetCharSize(12) reads back as about 0.1667.
// Without a local Size cell the master is asked, and 0 means that none was found.
double Shape::TextSize() const {
  if (XMLNode c = SelectFirst(SectionNamed(xml, "Character"), "Row/Cell[@N='Size']")) return toFloat(Attr(c, "V"));
  if (MasterPageID.empty()) return 0;
  ShapePtr m = MasterShape();
  return m ? m->TextSize() : 0;
}

void Shape::clearFormula(std::string_view cell) {
  auto it = Cells.find(cell);
  // Cells can hold entries whose node belongs to another element; the parent check keeps their
  // formula from being removed there.
  if (it != Cells.end() && it->second.xml.parent() == xml) it->second.xml.remove_attribute("F");
}

void Shape::setNumber(std::string_view cell, double v, bool clear_formula) {
  if (!std::isfinite(v)) return;
  setText(cell, fmtFloat(v), clear_formula);
}

// The value goes in first, so clearFormula judges the entry as it stands after the write. With
// clear_formula false, an existing formula is not cleared here.
void Shape::setText(std::string_view cell, std::string_view v, bool clear_formula) {
  SetCellValue(cell, v);
  if (clear_formula) clearFormula(cell);
}

// Removes the node and the Cells entry together, so that no entry is left pointing at a detached
// node. Does nothing when the shape has no such cell of its own.
void Shape::removeLocalCell(std::string_view cell) {
  if (XMLNode c = CellNamed(xml, cell)) {
    if (page && page->vis) page->vis->Touch();
    Detach(c);
    if (auto it = Cells.find(cell); it != Cells.end()) Cells.erase(it);
  }
}

void Shape::SetLineWeight(double v) {
  // This repeats the check in setNumber on purpose: setNumber would return without writing, and
  // the find below is dereferenced without a test, so the LineWeight entry has to exist by then.
  if (!std::isfinite(v)) return;
  setNumber("LineWeight", v, true);
  Cells.find("LineWeight")->second.SetUnit("PT");
}

void Shape::SetLinePattern(int p) {
  // Pattern 1 is expressed by having no local cell, so nothing is written for it. SetLineCap
  // treats 0 the same way.
  if (p == 1) return removeLocalCell("LinePattern");
  setText("LinePattern", std::to_string(p), true);
}

void Shape::SetLineCap(int c) {
  if (c == 0) return removeLocalCell("LineCap");
  setText("LineCap", std::to_string(c), true);
}

void Shape::SetTxtAngle(double v) {
  if (!std::isfinite(v)) return;
  if (page && page->vis) page->vis->Touch();
  for (const char* n : {"TxtPinX", "TxtPinY", "TxtWidth", "TxtHeight", "TxtLocPinX", "TxtLocPinY"}) {
    // Text block cells that are already there keep their values; only missing ones get a 0
    // placeholder. The angle itself is written last, with its formula left alone.
    if (CellNamed(xml, n)) continue;
    XMLNode c = AddShapeChild(xml, "Cell");
    SetAttr(c, "N", n);
    SetAttr(c, "V", "0");
    SetAttr(c, "U", "NUM");
    SetAttr(c, "F", "No Formula");
  }
  setNumber("TxtAngle", v, false);
}

// Keeps the Master attribute and the MasterPageID field in step. An empty id removes the attribute
// instead of leaving it blank.
void Shape::SetMasterPageID(std::string_view id) {
  if (page && page->vis) page->vis->Touch();
  if (id.empty()) {
    xml.remove_attribute("Master");
  } else {
    SetAttr(xml, "Master", id);
  }
  MasterPageID = id;
}

// Stores v unchanged, in the unit of the Size cell. SetCharSize is the variant that takes points.
void Shape::SetTextSize(double v) {
  if (std::isfinite(v)) ensureSectionCell("Character", "Size", fmtFloat(v));
}

void Shape::SetCharSize(double points) {
  // The cell holds inches, 72 points to one, so 12 points are stored as about 0.1667. The unit PT
  // set below doesn't change that number.
  double v = points / 72;
  if (!std::isfinite(v)) return;
  ensureSectionCell("Character", "Size", fmtFloat(v));
  if (XMLNode c = SelectFirst(SectionNamed(xml, "Character"), "Row/Cell[@N='Size']")) SetAttr(c, "U", "PT");
}

// bit is a mask, not a position, and the other bits survive: style 1 with bit 2 set becomes 3, and
// clearing bit 1 then leaves 2.
void Shape::setCharStyleBit(long long bit, bool flag) {
  long long style = 0;
  if (XMLNode c = CellNamed(FirstChild(SectionNamed(xml, "Character"), "Row"), "Style")) {
    std::string_view v = Attr(c, "V");
    style = v.empty() ? 0 : IntOf(v);
  }
  style = flag ? (style | bit) : (style & ~bit);
  ensureSectionCell("Character", "Style", std::to_string(style));
}

// Scales a member of a resized group: its pin, size, local pin and geometry, then its own members
// by the same ratio. At ratio 2 a member with PinX 1.5 and Width 1 ends at 3 and 2.
void Shape::scaleAxis(bool x_axis, double ratio) {
  if (ratio == 1) return;
  static const char* const kX[] = {"PinX", "Width", "LocPinX"};
  static const char* const kY[] = {"PinY", "Height", "LocPinY"};
  for (const char* n : x_axis ? kX : kY) {
    auto it = Cells.find(n);
    if (it == Cells.end()) continue;
    // A cell whose formula refers to Width or Height, such as "Width*0.5", follows the size
    // through that formula, so its value is not multiplied here.
    if (RE2::PartialMatch(it->second.Formula(), WidthHeightPattern())) continue;
    double v = toFloat(it->second.Value()) * ratio;
    if (std::isfinite(v)) it->second.SetValue(fmtFloat(v));
  }
  ScaleGeometry(geometry, x_axis, ratio);
  for (const ShapePtr& m : ChildShapes()) m->scaleAxis(x_axis, ratio);
}

void Shape::SetWidth(double v) {
  if (!std::isfinite(v)) return;
  // The old width must be read before the write, as the ratio depends on it. Going from 2 to 3
  // gives 1.5, so a LocPinX of 1 becomes 1.5 and the members scale by 1.5, while the shape's own
  // PinX stays.
  double old = Width();
  setNumber("Width", v, false);
  // No ratio can be formed from a zero width, and negative ones are left out as well. In these
  // cases only the Width cell changes.
  if (!(old > 0 && v > 0 && old != v)) return;
  double ratio = v / old;
  ScaleGeometry(geometry, true, ratio);
  if (double loc = LocX(); loc != 0) SetLocX(loc * ratio);
  for (const ShapePtr& m : ChildShapes()) m->scaleAxis(true, ratio);
}

void Shape::SetHeight(double v) {
  if (!std::isfinite(v)) return;
  double old = Height();
  setNumber("Height", v, false);
  if (old == 0 || v == 0 || old == v) return;
  // Unlike SetWidth, this accepts negative heights and compares magnitudes: -2 to 4 scales by 2,
  // while -2 to 2 gives 1 and stops after the Height cell is written.
  double ratio = std::fabs(v) / std::fabs(old);
  if (ratio == 1) return;
  ScaleGeometry(geometry, false, ratio);
  if (double loc = LocY(); loc != 0) SetLocY(loc * ratio);
  for (const ShapePtr& m : ChildShapes()) m->scaleAxis(false, ratio);
}

void Shape::ensureSectionCell(std::string_view section, std::string_view cell, std::string_view value) {
  // May add a section, row or cell: indexes kept for the package follow its generation.
  if (page && page->vis) page->vis->Touch();
  XMLNode sec = EnsureSection(xml, section);
  XMLNode row = FirstChild(sec, "Row");
  if (!row) {
    row = sec.append_child("Row");
    SetAttr(row, "IX", "0");
    // A new row starts with copies of the cells in the master's first row, so setting one property
    // keeps the master's other formatting. The requested cell is skipped because it is written
    // below. A row that already exists gets no copies.
    if (ShapePtr m = MasterShape()) {
      if (XMLNode mrow = FirstChild(SectionNamed(m->xml, section), "Row")) {
        for (XMLNode mc : ChildElements(mrow, "Cell")) {
          if (Attr(mc, "N") == cell) continue;
          XMLNode c = row.append_child("Cell");
          for (pugi::xml_attribute a = mc.first_attribute(); a; a = a.next_attribute()) {
            SetAttr(c, LocalName(a.name()), a.value());
          }
        }
      }
    }
  }
  XMLNode c = CellNamed(row, cell);
  if (!c) {
    c = row.append_child("Cell");
    SetAttr(c, "N", cell);
  }
  // Only V is replaced; a unit or formula already on the cell stays.
  SetAttr(c, "V", value);
}

void Shape::setLock(std::string_view cell, bool flag) {
  XMLNode c = CellNamed(xml, cell);
  if (!c) {
    c = AddShapeChild(xml, "Cell");
    SetAttr(c, "N", cell);
  }
  // Unlocking writes "0" rather than removing the cell, so the shape keeps an explicit value of
  // its own.
  SetAttr(c, "V", flag ? "1" : "0");
}

// Appends without looking for a row of the same name. UserCellValue returns the first match, so an
// earlier row keeps precedence over a later duplicate.
void Shape::AddUserCell(std::string_view row_name, std::string_view value) {
  XMLNode row = EnsureSection(xml, "User").append_child("Row");
  SetAttr(row, "N", row_name);
  AddCell(row, "Value", value);
  AddCell(row, "Prompt", "");
}

std::string Shape::UserCellValue(std::string_view row_name) const {
  for (XMLNode r : ChildElements(SectionNamed(xml, "User"), "Row")) {
    if (Attr(r, "N") != row_name) continue;
    return std::string(Attr(CellNamed(r, "Value"), "V"));
  }
  return {};
}

// Reports the first row only; links added after it are not returned here.
std::pair<std::string, std::string> Shape::Hyperlink() const {
  XMLNode row = FirstChild(SectionNamed(xml, "Hyperlink"), "Row");
  return {LastValue(row, "Address"), LastValue(row, "Description")};
}

void Shape::AddHyperlink(std::string_view address, std::string_view description) {
  XMLNode sec = EnsureSection(xml, "Hyperlink");
  long long best = 0;
  for (XMLNode r : ChildElements(sec, "Row")) {
    std::string_view n = Attr(r, "N");
    long long k;
    // ParseInt alone would let a sign through, so names like "Row_+3" are ruled out separately.
    // Rows "Row_2" and "Row_7" lead to "Row_8"; with no numbered row the new one is "Row_1".
    if (n.starts_with("Row_") && ParseInt(n.substr(4), k) && n.substr(4).find_first_of("+-") == std::string_view::npos) {
      best = std::max(best, k);
    }
  }
  XMLNode row = sec.append_child("Row");
  SetAttr(row, "N", "Row_" + std::to_string(best < 1 ? 1 : best + 1));
  AddCell(row, "Description", description);
  AddCell(row, "Address", address);
  AddCell(row, "SubAddress", "");
  AddCell(row, "ExtraInfo", "");
  AddCell(row, "Frame", "");
  AddCell(row, "NewWindow", "0", "No Formula");
  AddCell(row, "Default", "0");
  AddCell(row, "Invisible", "0");
  AddCell(row, "SortKey", "", "No Formula");
}

void Shape::AddConnectionPoint(double x, double y) {
  // Checked before EnsureSection, so a rejected point doesn't leave an empty section behind.
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  XMLNode sec = EnsureSection(xml, "Connection");
  std::string ix = NextRowIndex(sec);
  XMLNode row = sec.append_child("Row");
  SetAttr(row, "T", "Connection");
  SetAttr(row, "IX", ix);
  AddCell(row, "X", fmtFloat(x));
  AddCell(row, "Y", fmtFloat(y));
  AddCell(row, "DirX", "0");
  AddCell(row, "DirY", "0");
  AddCell(row, "Type", "0");
  AddCell(row, "AutoGen", "0", "No Formula");
  AddCell(row, "Prompt", "", "No Formula");
}

// A cell that is absent from a row reads as an empty string, and a row without a numeric IX
// reports Row 0.
std::vector<Shape::ScratchCell> Shape::ScratchCells() const {
  std::vector<ScratchCell> out;
  for (XMLNode r : ChildElements(SectionNamed(xml, "Scratch"), "Row")) {
    ScratchCell s;
    s.Row = IntOf(Attr(r, "IX"));
    s.X = LastValue(r, "X"), s.Y = LastValue(r, "Y"), s.A = LastValue(r, "A");
    s.B = LastValue(r, "B"), s.C = LastValue(r, "C"), s.D = LastValue(r, "D");
    out.push_back(std::move(s));
  }
  return out;
}

long long Shape::AddScratchCell(std::string_view x, std::string_view y, std::string_view a, std::string_view b,
                                std::string_view c, std::string_view d) {
  XMLNode sec = EnsureSection(xml, "Scratch");
  std::string ix = NextRowIndex(sec);
  XMLNode row = sec.append_child("Row");
  SetAttr(row, "IX", ix);
  const std::pair<const char*, std::string_view> cells[] = {{"X", x}, {"Y", y}, {"A", a}, {"B", b}, {"C", c}, {"D", d}};
  for (const auto& [n, v] : cells) {
    // Empty arguments produce no cell at all, and ScratchCells reads them back as empty. The
    // returned index is the Row value that ScratchCells reports.
    if (!v.empty()) AddCell(row, n, v);
  }
  return IntOf(ix);
}

std::vector<Shape::Action> Shape::Actions() const {
  std::vector<Action> out;
  for (XMLNode r : ChildElements(SectionNamed(xml, "Actions"), "Row")) {
    Action a;
    a.Name = Attr(r, "N");
    a.Menu = LastValue(r, "Menu");
    a.Action_ = LastValue(r, "Action");
    // Flags count as set only for the exact text "1"; a missing cell or any other spelling reads
    // as false.
    a.Checked = LastValue(r, "Checked") == "1";
    a.Disabled = LastValue(r, "Disabled") == "1";
    a.ReadOnly = LastValue(r, "ReadOnly") == "1";
    a.Invisible = LastValue(r, "Invisible") == "1";
    a.BeginGroup = LastValue(r, "BeginGroup") == "1";
    a.TagName = LastValue(r, "TagName");
    a.ButtonFace = LastValue(r, "ButtonFace");
    a.SortKey = LastValue(r, "SortKey");
    out.push_back(std::move(a));
  }
  return out;
}

void Shape::AddAction(std::string_view row_name, std::string_view menu, std::string_view action_formula) {
  XMLNode row = EnsureSection(xml, "Actions").append_child("Row");
  SetAttr(row, "N", row_name);
  AddCell(row, "Menu", menu);
  // The action is stored as a formula in F, with V left empty.
  AddCell(row, "Action", "", action_formula);
  for (const char* n : {"Checked", "Disabled", "ReadOnly", "Invisible", "BeginGroup"}) AddCell(row, n, "0");
}

std::vector<Shape::Field> Shape::Fields() const {
  std::vector<Field> out;
  for (XMLNode r : ChildElements(SectionNamed(xml, "Field"), "Row")) {
    Field f;
    f.Row = IntOf(Attr(r, "IX"));
    f.Value = LastValue(r, "Value");
    f.Format = LastValue(r, "Format");
    // The numeric cells go through IntOf, so missing or malformed ones become 0. AddField writes
    // just Value, Format and Type, so the remaining numbers of its rows read back as 0.
    f.Type = IntOf(LastValue(r, "Type"));
    f.UICategory = IntOf(LastValue(r, "UICat"));
    f.UICode = IntOf(LastValue(r, "UICod"));
    f.UIFormat = IntOf(LastValue(r, "UIFmt"));
    f.Calendar = IntOf(LastValue(r, "Calendar"));
    f.ObjectKind = IntOf(LastValue(r, "ObjectKind"));
    out.push_back(std::move(f));
  }
  return out;
}

long long Shape::AddField(long long type, std::string_view value, std::string_view format) {
  XMLNode sec = EnsureSection(xml, "Field");
  std::string ix = NextRowIndex(sec);
  XMLNode row = sec.append_child("Row");
  SetAttr(row, "IX", ix);
  AddCell(row, "Value", value);
  AddCell(row, "Format", format);
  AddCell(row, "Type", std::to_string(type));
  return IntOf(ix);
}

std::vector<Shape::Control> Shape::Controls() const {
  std::vector<Control> out;
  for (XMLNode r : ChildElements(SectionNamed(xml, "Control"), "Row")) {
    Control c;
    c.Name = Attr(r, "N");
    c.X = toFloat(LastValue(r, "X"));
    c.Y = toFloat(LastValue(r, "Y"));
    c.XDyn = LastValue(r, "XDyn");
    c.YDyn = LastValue(r, "YDyn");
    c.XCon = IntOf(LastValue(r, "XCon"));
    c.YCon = IntOf(LastValue(r, "YCon"));
    c.CanGlue = LastValue(r, "CanGlue") == "1";
    c.Tip = LastValue(r, "Prompt");
    out.push_back(std::move(c));
  }
  return out;
}

void Shape::AddControl(std::string_view row_name, double x, double y, std::string_view tip) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  XMLNode row = EnsureSection(xml, "Control").append_child("Row");
  SetAttr(row, "N", row_name);
  AddCell(row, "X", fmtFloat(x));
  AddCell(row, "Y", fmtFloat(y));
  // XDyn and YDyn start out equal to the handle's own position.
  AddCell(row, "XDyn", fmtFloat(x));
  AddCell(row, "YDyn", fmtFloat(y));
  AddCell(row, "XCon", "0");
  AddCell(row, "YCon", "0");
  AddCell(row, "CanGlue", "0");
  if (!tip.empty()) AddCell(row, "Prompt", tip);
}

std::vector<Shape::TabStop> Shape::TabStops() const {
  std::vector<TabStop> out;
  for (XMLNode r : ChildElements(SectionNamed(xml, "Tabs"), "Row")) {
    TabStop t;
    t.Row = IntOf(Attr(r, "IX"));
    t.Position = toFloat(LastValue(r, "Position"));
    t.Alignment = IntOf(LastValue(r, "Alignment"));
    t.Leader = IntOf(LastValue(r, "Leader"));
    out.push_back(t);
  }
  return out;
}

long long Shape::AddTabStop(double position, long long alignment) {
  // -1 marks a rejected position and can't be mistaken for a row, since new indexes start at 0.
  // Nothing has been added to the shape at this point.
  if (!std::isfinite(position)) return -1;
  XMLNode sec = EnsureSection(xml, "Tabs");
  std::string ix = NextRowIndex(sec);
  XMLNode row = sec.append_child("Row");
  SetAttr(row, "IX", ix);
  AddCell(row, "Position", fmtFloat(position));
  AddCell(row, "Alignment", std::to_string(alignment));
  return IntOf(ix);
}

}  // namespace lantix::vsdx
