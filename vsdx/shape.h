// The shape model: thin records over the Shape elements of a page or master. All data
// lives in the element tree; a record only indexes its cells and follows the master
// shape for what the shape does not define itself.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vsdx/errors.h"
#include "vsdx/xml.h"

namespace lantix::vsdx {

struct Page;
class Shape;
// Geometry owns its rows and a row points back to its geometry, so both names and their pointer
// aliases have to exist before either class.
class Geometry;
class GeometryRow;
using ShapePtr = std::shared_ptr<Shape>;
using GeometryPtr = std::shared_ptr<Geometry>;
using GeometryRowPtr = std::shared_ptr<GeometryRow>;

// A page or a group: what holds a shape.
class ShapeParent {
 public:
  // A virtual function makes the type usable with dynamic_cast, by which newShape and ParentShape
  // tell a group, itself a Shape, from a page.
  virtual ~ShapeParent() = default;
  virtual void removeChildShape(const Shape& shape) = 0;
};

// A handle to one Cell element with no copy of its data: reads and writes go straight to the
// attributes, so copies of a Cell that refer to the same element see each other's changes.
class Cell {
 public:
  // Needed by the Cells map of Shape, whose operator[] makes an empty entry before the real cell
  // is assigned.
  Cell() = default;
  Cell(XMLNode xml, Shape* shape) : xml(xml), shape(shape) {}
  std::string Value() const { return std::string(Attr(xml, "V")); }
  // Writes V and leaves F alone, so a formula in the cell stays beside the new value.
  void SetValue(std::string_view v) { SetAttr(xml, "V", v); }
  std::string Formula() const { return std::string(Attr(xml, "F")); }
  void SetFormula(std::string_view f) { SetAttr(xml, "F", f); }
  std::string Name() const { return std::string(Attr(xml, "N")); }
  std::string Unit() const { return std::string(Attr(xml, "U")); }
  void SetUnit(std::string_view u);
  std::string Error() const { return std::string(Attr(xml, "E")); }
  void SetError(std::string_view e);
  // An E attribute without text counts as no error, which matches SetError removing the attribute
  // for empty text.
  bool HasError() const { return !Attr(xml, "E").empty(); }
  std::string String() const;

  XMLNode xml;
  // Does not own the shape; ensureCell and newShape set it to the record whose Cells map holds the
  // cell.
  Shape* shape = nullptr;
};

// What one chain of master-shape resolution has visited: a shape element met again
// (a master that inherits from itself, directly or around a loop) resolves to none.
struct ResolveChain {
  // In order of the visit, the shape's own element last, as newShape appends it after copying the
  // chain it was given. With shape A based on master shape B, B's record holds A, then B.
  std::vector<XMLNode> visited;
  bool Contains(const XMLNode& n) const;
};

// Deeper master chains than this build without master geometry and inherit nothing.
inline constexpr int kMaxMasterDepth = 64;

// Like Cell, but held by shared pointer: a shape that takes over its master's geometry gets new
// rows whose cells are the same records, so a write through one shows up in the master.
class GeometryCell {
 public:
  // parent has no type, so it serves to identify the maker; reading through it needs knowledge of
  // which of the two classes it is.
  GeometryCell(XMLNode xml, const void* parent) : xml(xml), parent(parent) {}
  std::string Value() const { return std::string(Attr(xml, "V")); }
  void SetValue(std::string_view v) { SetAttr(xml, "V", v); }
  std::string Formula() const { return std::string(Attr(xml, "F")); }
  std::string Func() const { return Formula(); }
  void SetFormula(std::string_view f) { SetAttr(xml, "F", f); }
  std::string Name() const { return std::string(Attr(xml, "N")); }
  void SetName(std::string_view n) { SetAttr(xml, "N", n); }

  XMLNode xml;
  const void* parent;  // the Geometry or GeometryRow that made the record
};
using GeometryCellPtr = std::shared_ptr<GeometryCell>;

// Has to be created through a shared_ptr, as newShape does with make_shared; shared_from_this has
// no owner to return otherwise.
class GeometryRow : public std::enable_shared_from_this<GeometryRow> {
 public:
  std::string RowType() const { return std::string(Attr(xml, "T")); }
  std::string Index() const { return std::string(Attr(xml, "IX")); }
  double X() const;
  double Y() const;
  bool DelBool() const { return !Attr(xml, "Del").empty(); }
  void SetRowType(std::string_view t) { SetAttr(xml, "T", t); }
  void SetIndex(std::string_view ix) { SetAttr(xml, "IX", ix); }
  void SetDelBool(bool del);
  void SetX(double x);
  void SetY(double y);
  XMLNode CreateRowXML(std::string_view row_type, std::string_view ix);
  GeometryCellPtr CreateCellXML(std::string_view name);

  // Weak because Geometry holds its rows by shared_ptr; a strong pointer back would form a cycle
  // that frees neither. It locks to null once the geometry is gone.
  std::weak_ptr<Geometry> geometry;
  // Can be an element of the master's tree, for rows taken over by newShape; ownRow exists for
  // that case.
  XMLNode xml;
  std::map<std::string, GeometryCellPtr> Cells;

 private:
  void setCoord(const char* name, double v);
};

// One piece of a geometry's outline: a line, an arc with its bow, or the chord of a curve.
struct pathSegment {
  double startX = 0, startY = 0, endX = 0, endY = 0;
  double length = 0;
  std::string rowType;
  double bow = 0;
};

// The point at fraction t along the circular arc from (x1, y1) to (x2, y2) with bow b,
// and the arc's direction there (radians).
std::pair<double, double> interpolateArc(double x1, double y1, double x2, double y2, double bow, double t);
double arcTangentAngle(double x1, double y1, double x2, double y2, double bow, double t);

// One Geometry section. Row coordinates are in the shape's own system, which is why ApplyRoute
// sends page points through the inverse world transform before it calls addRow. A record taken
// over from a master refers to the master's section until the shape gets its own, so check where
// xml sits before removing it.
class Geometry : public std::enable_shared_from_this<Geometry> {
 public:
  // The outline's measurements, rebuilt from the rows on every call.
  std::vector<GeometryRowPtr> SortedRows() const;
  std::vector<pathSegment> buildPathSegments() const;
  double PathLength() const;
  std::pair<double, double> PointAlongPath(double t, double offset) const;
  double AngleAlongPath(double t) const;

  std::pair<double, double> StartPos() const;
  std::pair<double, double> StartPoint() const { return StartPos(); }
  void localize();
  bool IsLocal() const;
  void Move(double dx, double dy);
  void SetMoveTo(int n, double x, double y) { setRowCoords("moveto", n, x, y); }
  void SetLineTo(int n, double x, double y) { setRowCoords("lineto", n, x, y); }
  void setRowCoords(std::string_view lower_type, int n, double x, double y);
  std::string nextIX() const;
  // Rows are added in drawing order: ApplyRoute calls it with MoveTo for the first point and
  // LineTo for each later one.
  GeometryRowPtr addRow(std::string_view row_type, double x, double y);
  GeometryRowPtr AddMoveTo(double x, double y) { return addRow("MoveTo", x, y); }
  GeometryRowPtr AddLineTo(double x, double y) { return addRow("LineTo", x, y); }
  // Rel rows give coordinates as fractions of the shape's size: x 0.5 in a shape 4 wide lies at 2.
  GeometryRowPtr AddRelMoveTo(double x, double y) { return addRow("RelMoveTo", x, y); }
  GeometryRowPtr AddRelLineTo(double x, double y) { return addRow("RelLineTo", x, y); }
  GeometryRowPtr AddArcTo(double x, double y, double a);
  GeometryRowPtr AddEllipse(double x, double y, double a, double b, double c, double d);
  GeometryRowPtr AddEllipticalArcTo(double x, double y, double a, double b, double c, double d);
  GeometryRowPtr AddRelEllipticalArcTo(double x, double y, double a, double b, double c, double d);
  GeometryRowPtr AddRelCubBezTo(double x, double y, double a, double b, double c, double d);
  GeometryRowPtr AddRelQuadBezTo(double x, double y, double a, double b);
  GeometryRowPtr AddNURBSTo(double x, double y, double a, double b, double c, double d, std::string_view e);
  GeometryRowPtr AddPolylineTo(double x, double y, std::string_view a);
  GeometryRowPtr AddSplineStart(double x, double y, double a, double b, double c, int d);
  GeometryRowPtr AddSplineKnot(double x, double y, double a);
  GeometryRowPtr AddInfiniteLine(double x, double y, double a, double b);

  XMLNode xml;
  std::vector<GeometryCellPtr> Cells;
  // Text keys sort as text, so 10 comes before 2 and plain iteration need not follow the numeric
  // order.
  std::map<std::string, GeometryRowPtr> Rows;
  // Not owning; for geometry copied from a master newShape sets it to the inheriting shape,
  // because the master's temporary record is dropped afterwards.
  Shape* shape = nullptr;

  // Gives the geometry a row element of its own for `row` when the row record still
  // points into another tree (a master's row this section does not redefine).
  GeometryRowPtr ownRow(const GeometryRowPtr& row);

 private:
  GeometryRowPtr appendRow(std::string_view type, const std::vector<std::pair<const char*, std::string>>& cells);
};

// Builds the record of one geometry section, merging the master's section of `index`.
GeometryPtr newGeometry(XMLNode section, Shape* shape, long long index, ResolveChain* chain = nullptr);
GeometryRowPtr newGeometryRow(const GeometryPtr& geometry, XMLNode row, const GeometryRowPtr& master);
// The cells of each row type that hold X-like and Y-like coordinates.
void moveCoordCells(std::string_view row_type, std::vector<const char*>& xs, std::vector<const char*>& ys);

// One shape data row (a row of the Property section).
class DataProperty {
 public:
  std::string Value() const;
  void SetValue(std::string_view v);
  std::string GetAttribute(std::string_view cell, std::string_view attr) const;
  bool SetAttribute(std::string_view cell, std::string_view attr, std::string_view value);
  bool RemoveAttribute(std::string_view cell, std::string_view attr);

  XMLNode xml;
  ShapePtr shape;  // for rows inherited from a master, the master shape
  std::string Name, Label, ValueType, Prompt, SortKey;
};
using DataPropertyPtr = std::shared_ptr<DataProperty>;
DataPropertyPtr newDataProperty(XMLNode row, const ShapePtr& shape);

// The cell and row writers every new cell and row goes through: N, V (always), then U
// and F only when not empty.
void addCellXML(XMLNode parent, std::string_view name, std::string_view value, std::string_view formula);
void addCellWithFormula(XMLNode parent, std::string_view name, std::string_view value, std::string_view formula,
                        std::string_view unit);
// Takes unit before formula, the reverse of addCellWithFormula. The text parameters have the same
// type, so swapped arguments compile without complaint.
void addPropCellXML(XMLNode parent, std::string_view name, std::string_view value, std::string_view unit,
                    std::string_view formula);
void addGeoRowXML(XMLNode parent, std::string_view row_type, std::string_view index, std::string_view x,
                  std::string_view y);

// Evaluates a cell formula for the shape model's recalculations; none when the formula
// yields no number. The library's formula evaluator (FormulaCalcValue) serves it unless
// SetCalcValue installs another; an empty function turns evaluation off.
using CalcValueFunc = std::function<std::optional<double>(const Shape&, std::string_view formula)>;
void SetCalcValue(CalcValueFunc fn);
std::optional<double> CalcValue(const Shape& shape, std::string_view formula);

// Shape returns some of these types by value, which a declaration permits for an incomplete type;
// a caller of Connects or ComputeEffectiveStyle needs the full definition.
class Connect;
struct StyleSheet;
struct QuickStyle;
struct EffectiveStyle;
struct ThemeEffects;
class StyleCache;

// The record of one Shape element. Own cells are indexed when the record is built, and inherited
// ones are looked up at each read. Two records of one element share the tree but not the index: a
// cell that ensureCell creates through one is unknown to another built earlier. The class derives
// from enable_shared_from_this because ChildShapes hands the record to its children as their
// parent.
class Shape : public ShapeParent, public std::enable_shared_from_this<Shape> {
 public:
  XMLNode XML() const { return xml; }
  std::string String() const;
  bool IsMasterShape() const;
  ShapePtr MasterShape() const;
  Page* MasterPage() const;
  std::string CellValue(std::string_view key) const;
  std::string CellFormula(std::string_view key) const;
  // Inherited cells count, and a cell whose value is empty does not.
  bool HasCell(std::string_view key) const { return !CellValue(key).empty(); }
  // skipped_attr is the attribute the caller writes next, V or F, so that the master's text for it
  // is not copied in first. A cell already present is returned unchanged.
  Cell* ensureCell(std::string_view name, std::string_view skipped_attr);
  void SetCellValue(std::string_view name, std::string_view text);
  void SetCellFormula(std::string_view name, std::string_view text);
  std::string Text() const;
  void SetText(std::string_view text);

  // Transform and formatting cells.
  double X() const;
  double Y() const;
  double LocX() const;
  double LocY() const;
  double Width() const;
  double Height() const;
  double Angle() const;
  double BeginX() const;
  double BeginY() const;
  double EndX() const;
  double EndY() const;
  // Asks for the cell's text because a BeginX of 0 is a valid position and would be lost in a
  // numeric test.
  bool HasBeginX() const { return !CellValue("BeginX").empty(); }
  std::string LocXFormula() const { return CellFormula("LocPinX"); }
  std::string LocYFormula() const { return CellFormula("LocPinY"); }
  // Compares text, so just the value 1 counts as flipped; SetFlipX writes 1 or 0 to match.
  bool FlipX() const { return CellValue("FlipX") == "1"; }
  bool FlipY() const { return CellValue("FlipY") == "1"; }
  double LineWeight() const;
  std::string LineColor() const { return CellValue("LineColor"); }
  std::string FillColor() const { return CellValue("FillForegnd"); }
  std::string EndArrow() const { return CellValue("EndArrow"); }
  std::string TextColor() const;
  double TextSize() const;
  // Reads an attribute of the element itself, without the search through masters that CellValue
  // makes.
  std::string LineStyleID() const { return std::string(Attr(xml, "LineStyle")); }
  std::string FillStyleID() const { return std::string(Attr(xml, "FillStyle")); }
  std::string TextStyleID() const { return std::string(Attr(xml, "TextStyle")); }
  // A box given by its lowest corner and size, Y growing upwards. With left 1 and width 2 the
  // right edge is at 3; Router::buildObstacles ignores a box whose width or height is not above 0.
  struct Box {
    double left, bottom, width, height;
  };
  Box BoundingBox() const;

  // The last argument is clear_formula: the position setters and SetAngle pass false, the flip,
  // colour, arrow and fill setters pass true.
  void SetX(double v) { setNumber("PinX", v, false); }
  void SetY(double v) { setNumber("PinY", v, false); }
  void SetLocX(double v) { setNumber("LocPinX", v, false); }
  void SetLocY(double v) { setNumber("LocPinY", v, false); }
  void SetWidth(double v);
  void SetHeight(double v);
  void SetAngle(double v) { setNumber("Angle", v, false); }
  void SetFlipX(bool f) { setText("FlipX", f ? "1" : "0", true); }
  void SetFlipY(bool f) { setText("FlipY", f ? "1" : "0", true); }
  void SetBeginX(double v) { setNumber("BeginX", v, false); }
  void SetBeginY(double v) { setNumber("BeginY", v, false); }
  void SetEndX(double v) { setNumber("EndX", v, false); }
  void SetEndY(double v) { setNumber("EndY", v, false); }
  void SetLineWeight(double v);
  void SetLineColor(std::string_view c) { setText("LineColor", c, true); }
  void SetFillColor(std::string_view c) { setText("FillForegnd", c, true); }
  void SetLinePattern(int p);
  void SetLineCap(int c);
  void SetBeginArrow(int a) { setText("BeginArrow", std::to_string(a), true); }
  void SetEndArrow(int a) { setText("EndArrow", std::to_string(a), true); }
  void SetRounding(double v) { setNumber("Rounding", v, true); }
  void SetFillPattern(int p) { setText("FillPattern", std::to_string(p), true); }
  void SetFillTransparency(double v) { setNumber("FillForegndTrans", v, true); }
  void SetFillBkgndColor(std::string_view c) { setText("FillBkgnd", c, true); }
  void SetFillBkgndTransparency(double v) { setNumber("FillBkgndTrans", v, true); }
  void SetTxtPinX(double v) { setNumber("TxtPinX", v, false); }
  void SetTxtPinY(double v) { setNumber("TxtPinY", v, false); }
  void SetTxtLocPinX(double v) { setNumber("TxtLocPinX", v, false); }
  void SetTxtLocPinY(double v) { setNumber("TxtLocPinY", v, false); }
  void SetTxtWidth(double v) { setNumber("TxtWidth", v, false); }
  void SetTxtHeight(double v) { setNumber("TxtHeight", v, false); }
  void SetTxtAngle(double v);
  void SetMasterPageID(std::string_view id);
  void SetTextColor(std::string_view c) { ensureSectionCell("Character", "Color", c); }
  void SetTextSize(double v);
  void SetCharSize(double points);
  void SetCharFont(std::string_view f) { ensureSectionCell("Character", "Font", f); }
  // The three flags are bits of one value, so bold and italic together make 3 and with underline
  // 7; each setter names just its own bit.
  void SetCharBold(bool f) { setCharStyleBit(1, f); }
  void SetCharItalic(bool f) { setCharStyleBit(2, f); }
  void SetCharUnderline(bool f) { setCharStyleBit(4, f); }
  void SetParagraphAlign(int a) { ensureSectionCell("Paragraph", "HorzAlign", std::to_string(a)); }

  // Sections other than geometry and shape data.
  void ensureSectionCell(std::string_view section, std::string_view cell, std::string_view value);
  void setLock(std::string_view cell, bool flag);
  // The two axes have separate lock cells, and both are needed to hold a shape in place.
  void SetLockMove(bool f) { setLock("LockMoveX", f), setLock("LockMoveY", f); }
  void SetLockSize(bool f) { setLock("LockWidth", f), setLock("LockHeight", f); }
  void SetLockDelete(bool f) { setLock("LockDelete", f); }
  void SetLockRotate(bool f) { setLock("LockRotate", f); }
  void SetLockAspect(bool f) { setLock("LockAspect", f); }
  void AddUserCell(std::string_view row_name, std::string_view value);
  std::string UserCellValue(std::string_view row_name) const;
  std::pair<std::string, std::string> Hyperlink() const;
  void AddHyperlink(std::string_view address, std::string_view description);
  void AddConnectionPoint(double x, double y);
  void SetLayerMember(std::string_view v) { SetCellValue("LayerMember", v); }
  struct ScratchCell {
    long long Row = 0;
    std::string X, Y, A, B, C, D;
  };
  std::vector<ScratchCell> ScratchCells() const;
  long long AddScratchCell(std::string_view x, std::string_view y, std::string_view a, std::string_view b,
                           std::string_view c, std::string_view d);
  struct Action {
    std::string Name, Menu, Action_;
    bool Checked = false, Disabled = false, ReadOnly = false, Invisible = false, BeginGroup = false;
    std::string TagName, ButtonFace, SortKey;
  };
  std::vector<Action> Actions() const;
  void AddAction(std::string_view row_name, std::string_view menu, std::string_view action_formula);
  struct Field {
    long long Row = 0;
    std::string Value, Format;
    long long Type = 0, UICategory = 0, UICode = 0, UIFormat = 0, Calendar = 0, ObjectKind = 0;
  };
  std::vector<Field> Fields() const;
  long long AddField(long long type, std::string_view value, std::string_view format);
  struct Control {
    std::string Name;
    double X = 0, Y = 0;
    std::string XDyn, YDyn;
    long long XCon = 0, YCon = 0;
    bool CanGlue = false;
    std::string Tip;
  };
  std::vector<Control> Controls() const;
  void AddControl(std::string_view row_name, double x, double y, std::string_view tip);
  struct TabStop {
    long long Row = 0;
    double Position = 0;
    long long Alignment = 0, Leader = 0;
  };
  std::vector<TabStop> TabStops() const;
  long long AddTabStop(double position, long long alignment);
  void SetComment(std::string_view text) { SetCellValue("Comment", text); }
  // Sets an attribute of the Shape element, not a cell, so neither ensureCell nor the Cells index
  // is involved.
  void SetLineStyleID(std::string_view id) { SetAttr(xml, "LineStyle", id); }
  void SetFillStyleID(std::string_view id) { SetAttr(xml, "FillStyle", id); }
  void SetTextStyleID(std::string_view id) { SetAttr(xml, "TextStyle", id); }

  // Creating content.
  void SetForeignData(std::string_view rel_id);
  DataPropertyPtr AddDataProperty(std::string_view name, std::string_view label, std::string_view value);
  void setCellValueFormula(std::string_view name, std::string_view value, std::string_view formula);

  // Structure, search and recalculation.
  GeometryPtr GeometryAt(int index) const;
  GeometryPtr AddGeometry();
  GeometryPtr AddGeometryRect();
  void Move(double dx, double dy);
  void Remove();
  void removeOrphanConnects();
  bool RemoveCell(std::string_view name);
  // Dropping the local cell is enough to inherit again, because CellValue goes on to the master
  // when the index has no entry.
  bool RevertToInherited(std::string_view name) { return RemoveCell(name); }
  void FindReplace(std::string_view search, std::string_view replacement);
  void ApplyTextFilter(const std::map<std::string, std::string>& values);
  void normalizeTextFormatMarkers();
  std::array<double, 4> Bounds() const;
  std::array<double, 4> BoundsRect() const;
  std::array<double, 4> RelativeBounds() const;
  std::array<double, 4> RelativeBoundsRect() const;
  std::pair<double, double> CenterXY() const;
  std::pair<double, double> Center() const { return CenterXY(); }
  void SetStartAndFinish(double bx, double by, double ex, double ey);
  int RecalculateDependents(std::string_view name);
  const std::map<std::string, DataPropertyPtr>& DataProperties() const;
  // Destroys the cached map; a reference obtained earlier from DataProperties must not be used
  // after it.
  void InvalidateDataPropertiesCache() { dataProperties.reset(); }
  void InvalidateInheritanceCaches() { dataProperties.reset(); }
  std::string UniversalName() const;
  std::string ShapeValue(std::string_view attr) const { return std::string(Attr(xml, attr)); }
  ShapePtr FindShapeByID(std::string_view id) const;
  std::vector<ShapePtr> FindShapesByID(std::string_view id) const;
  ShapePtr FindShapeByText(std::string_view text) const;
  std::vector<ShapePtr> FindShapesByText(std::string_view text) const;
  ShapePtr FindShapeByPropertyLabel(std::string_view label) const;
  std::vector<ShapePtr> FindShapesByPropertyLabel(std::string_view label) const;
  ShapePtr FindShapeByPropertyLabelValue(std::string_view label, std::string_view value) const;
  std::vector<ShapePtr> FindShapesByPropertyLabelValue(std::string_view label, std::string_view value) const;
  std::vector<ShapePtr> FindShapesByMaster(std::string_view master_id, std::string_view master_shape_id) const;
  // Unlike the other searches this one can report failure, so the Result has to be checked before
  // the list is used.
  Result<std::vector<ShapePtr>> FindShapesByRegex(std::string_view pattern) const;
  ShapePtr FindShapeByAttr(std::string_view attr, std::string_view value) const;

  // Tags, connection points, connections and effects.
  struct SmartTag {
    std::string Name;
    double X = 0, Y = 0;
    long long XJustify = 0, YJustify = 0, DisplayMode = 0;
    std::string ButtonFace, Description;
    bool Disabled = false;
    std::string TagName;  // action tags only
  };
  std::vector<SmartTag> SmartTags() const;
  void AddSmartTag(std::string_view name, std::string_view description, double x, double y);
  std::vector<SmartTag> ActionTags() const;
  void AddActionTag(std::string_view name, std::string_view tag_name, std::string_view description, double x, double y);
  struct ConnectionABCD {
    long long Row = 0;
    double X = 0, Y = 0, A = 0, B = 0;
    long long C = 0, D = 0;
    double DirX = 0, DirY = 0;
    long long Type = 0;
  };
  std::vector<ConnectionABCD> ConnectionsABCD() const;
  long long AddConnectionABCD(double x, double y, double a, double b, long long c);
  std::vector<Connect> Connects() const;
  std::vector<ShapePtr> ConnectedShapes() const;
  struct BevelEffect {
    long long TopType = 0;
    double TopWidth = 0, TopHeight = 0;
    long long BottomType = 0;
    double BottomWidth = 0, BottomHeight = 0;
    std::string DepthColor;
    double DepthSize = 0;
    std::string ContourColor;
    double ContourSize = 0;
    long long MaterialType = 0, LightingType = 0;
    double LightingAngle = 0;
  };
  struct GlowEffect {
    std::string Color;
    double ColorTrans = 0, Size = 0;
  };
  struct ReflectionEffect {
    double Size = 0, Trans = 0, Dist = 0, Blur = 0;
  };
  struct SketchEffect {
    bool Enabled = false;
    long long Seed = 0;
    double Amount = 0, LineWeight = 0, LineChange = 0, FillChange = 0;
  };
  struct Rotation3DEffect {
    double XAngle = 0, YAngle = 0, ZAngle = 0;
    long long RotationType = 0;
    double Perspective = 0, DistanceFromGround = 0;
    bool KeepTextFlat = false;
  };
  BevelEffect GetBevelEffect() const;
  GlowEffect GetGlowEffect() const;
  ReflectionEffect GetReflectionEffect() const;
  SketchEffect GetSketchEffect() const;
  Rotation3DEffect GetRotation3DEffect() const;
  void SetBevelEffect(const BevelEffect* e);
  void SetGlowEffect(const GlowEffect* e);
  void SetReflectionEffect(const ReflectionEffect* e);
  void SetSketchEffect(const SketchEffect* e);
  void SetRotation3DEffect(const Rotation3DEffect* e);
  double SoftEdgesSize() const { return number("SoftEdgesSize"); }
  void SetSoftEdgesSize(double v) { setNumber("SoftEdgesSize", v, false); }

  // Style sheets, theme values and the effective style.
  std::string ResolveStyleValue(std::string_view name) const;
  std::shared_ptr<StyleSheet> ShapeLineStyle() const;
  std::shared_ptr<StyleSheet> ShapeFillStyle() const;
  std::shared_ptr<StyleSheet> ShapeTextStyle() const;
  void SetLineStyle(std::string_view id) { SetLineStyleID(id); }
  void SetFillStyle(std::string_view id) { SetFillStyleID(id); }
  void SetTextStyle(std::string_view id) { SetTextStyleID(id); }
  std::string ResolveThemeColor(std::string_view name) const;
  std::string resolveThemeVal(std::string_view expression) const;
  // The return type is qualified because inside the class the bare name QuickStyle means this
  // method.
  vsdx::QuickStyle QuickStyle() const;
  void SetQuickStyle(const vsdx::QuickStyle* qs);
  std::string QuickStyleFillColor() const;
  std::string QuickStyleLineColor() const;
  std::string QuickStyleShadowColor() const;
  std::string QuickStyleFontColor() const;
  std::string resolveQuickStyleColor(long long index, std::string_view kind) const;
  long long ResolveFillPattern() const;
  long long ResolveLinePattern() const;
  // Colour, X offset, Y offset, blur.
  std::tuple<std::string, double, double, double> ThemeShadow() const;
  std::pair<std::string, double> ThemeGlow() const;
  double ThemeSoftEdges() const;
  // Top type, material, lighting, top width, top height.
  std::tuple<long long, long long, long long, double, double> ThemeBevel() const;
  // Size, distance, blur.
  std::tuple<double, double, double> ThemeReflection() const;
  void ApplyVariant(long long index);
  // Through the package's style cache, which follows the package's generation.
  vsdx::EffectiveStyle ComputeEffectiveStyle() const;
  vsdx::EffectiveStyle ComputeEffectiveStyle(StyleCache& cache) const;
  // Everything read afresh for this one call.
  vsdx::EffectiveStyle ComputeEffectiveStyleUncached() const;
  std::string CellValueLocal(std::string_view name) const;
  bool IsConnector() const;

  // The link to one row of a record set (cells DataLinked and Data1).
  void LinkToData(long long record_set_id, long long row_id);
  void UnlinkData();
  long long LinkedDataRecordSet() const;
  long long LinkedDataRow() const;

  ShapePtr ParentShape() const;
  std::vector<ShapePtr> ChildShapes() const;
  std::vector<ShapePtr> AllShapes() const;
  long long GetMaxID() const;
  void removeChildShape(const Shape& shape) override;

  // A handle into the document, not a copy. It dangles once the element is removed or the document
  // is gone, so drop the record when its element goes.
  XMLNode xml;
  // Not owned. A dynamic_cast to Shape gives null for a page, which is how ParentShape answers
  // null for a top-level shape.
  ShapeParent* Parent = nullptr;
  std::shared_ptr<ShapeParent> parent_hold;  // keeps a group parent record alive
  // For a shape built by masterShapeIn this is the master page, so IsMasterShape can ask the page
  // and needs no flag of its own.
  Page* page = nullptr;
  // Copied when the record is built, like the four fields below; a later change of the attribute
  // in the tree does not show here.
  std::string ID;
  // Empty for a shape that stands for the master's first shape; a member with the value 7 looks
  // for ID 7 inside the master.
  std::string MasterShapeID;
  // Taken from the group when the element has no Master. Empty means there is nothing to inherit
  // from, and lookups stop at this shape.
  std::string MasterPageID;
  // The value Group decides that members sit under a Shapes element; other values make ChildShapes
  // look directly below xml.
  std::string ShapeType;
  std::string ShapeName;
  // Holds the shape's own cells, not inherited ones. Top-level cells use the bare name, as in
  // Width; others carry their place, as in Geometry/LineTo/X, Control/Row_1/X, Char.Size or
  // Para.HorzAlign. The transparent std::less lets find take a string_view without building a
  // string.
  std::map<std::string, Cell, std::less<>> Cells;
  // Shares its object with the front of Geometries, so code that empties the list has to reset
  // this too, as ApplyRoute does.
  GeometryPtr geometry;  // the first geometry section, or none
  std::vector<GeometryPtr> Geometries;
  // Mutable so that a const read can fill it; no value means not built, which differs from a built
  // map without rows.
  mutable std::optional<std::map<std::string, DataPropertyPtr>> dataProperties;

 private:
  friend ShapePtr newShape(XMLNode, ShapeParent*, Page*, ResolveChain*);
  friend ShapePtr newShapeOf(XMLNode, const ShapePtr&, Page*, ResolveChain*);
  double number(std::string_view cell) const;
  // A non-finite value is never written: readers of the format draw nonsense for it.
  void setNumber(std::string_view cell, double v, bool clear_formula);
  // Writes a cell, as in FlipX; SetText with a capital S replaces the shape's text instead.
  void setText(std::string_view cell, std::string_view v, bool clear_formula);
  void clearFormula(std::string_view cell);
  void removeLocalCell(std::string_view cell);
  // bit is a mask, not a position: underline passes 4, the third bit.
  void setCharStyleBit(long long bit, bool flag);
  void scaleAxis(bool x_axis, double ratio);
  // The master shape resolved within `chain` (which this shape's own element extends).
  ShapePtr masterShapeIn(ResolveChain& chain) const;
  // Kept after building so that a later MasterShape call goes on from the same visits. If A
  // inherits from B and B from A, B's record already lists A and resolves to none.
  mutable ResolveChain chain_;  // the chain this record was built in
};

// Builds the record of one Shape element (or of a page's Shapes container).
ShapePtr newShape(XMLNode element, ShapeParent* parent, Page* page, ResolveChain* chain = nullptr);
// The same, for a member of a group record, which stays alive with its member.
ShapePtr newShapeOf(XMLNode element, const ShapePtr& group, Page* page, ResolveChain* chain = nullptr);

// The concatenated character data of an element and its descendants.
std::string collectText(const XMLNode& element);

}  // namespace lantix::vsdx
