/*
 * Builds the rows and cells of a shape's geometry section, layered over the matching section of
 * its master, and edits them. Inherited rows and cells still refer to the master's XML, and
 * comparing XML parents is how the code tells them from local ones. Moving, setting coordinates
 * and adding rows therefore first copy the section, row or cell under the shape, through localize,
 * ownRow or setCoord. These copies replace entries in Rows, so a row pointer fetched before an
 * edit may no longer be the one the geometry holds.
 */
#include <algorithm>
#include <cctype>

#include "vsdx/number.h"
#include "vsdx/shape.h"

namespace lantix::vsdx {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Lists the cells that hold absolute positions for a row type: an ellipse has three points, X/Y,
// A/B and C/D, while an arcto has only X/Y because its A is a bow, not a place. Any other type,
// relative rows included, leaves both lists empty, which Move takes as nothing to shift. The
// pointers are to string literals, so they stay valid after the call.
void moveCoordCells(std::string_view row_type, std::vector<const char*>& xs, std::vector<const char*>& ys) {
  std::string t = Lower(row_type);
  xs.clear();
  ys.clear();
  if (t == "ellipse") {
    xs = {"X", "A", "C"}, ys = {"Y", "B", "D"};
  } else if (t == "ellipticalarcto" || t == "infiniteline") {
    xs = {"X", "A"}, ys = {"Y", "B"};
  } else if (t == "arcto" || t == "lineto" || t == "moveto" || t == "nurbsto" || t == "polylineto" ||
             t == "splineknot" || t == "splinestart") {
    xs = {"X"}, ys = {"Y"};
  }
}

GeometryRowPtr newGeometryRow(const GeometryPtr& geometry, XMLNode row, const GeometryRowPtr& master) {
  auto r = std::make_shared<GeometryRow>();
  r->geometry = geometry;
  r->xml = row;
  // Copying the map shares the master's cell objects instead of cloning them. A cell of the same
  // name in this row then replaces the map entry only, leaving the master's own map as it was.
  if (master) r->Cells = master->Cells;
  for (XMLNode c : ChildElements(row, "Cell")) {
    r->Cells[std::string(Attr(c, "N"))] = std::make_shared<GeometryCell>(c, r.get());
  }
  return r;
}

// The index is the section's position in the shape, and it pairs the section with the master's
// geometry at the same position. A negative or too large index, or a shape without a master, means
// nothing is inherited.
GeometryPtr newGeometry(XMLNode section, Shape* shape, long long index, ResolveChain* chain) {
  auto g = std::make_shared<Geometry>();
  g->xml = section;
  g->shape = shape;
  GeometryPtr master;
  if (shape && !shape->MasterPageID.empty()) {
    ShapePtr ms = shape->MasterShape();
    if (ms && index >= 0 && static_cast<std::size_t>(index) < ms->Geometries.size()) master = ms->Geometries[index];
  }
  // Master cells come first and the section's own are appended behind them, so a name given in
  // both occurs twice in this list, unlike in a row's map.
  if (master) g->Cells = master->Cells;
  for (XMLNode c : ChildElements(section, "Cell")) g->Cells.push_back(std::make_shared<GeometryCell>(c, g.get()));
  if (master) {
    // Rows this section does not redefine are the master's; they get records of their
    // own here so that a change through this geometry never writes into the master.
    for (const auto& [key, mrow] : master->Rows) {
      auto r = std::make_shared<GeometryRow>();
      r->geometry = g;
      r->xml = mrow->xml;
      r->Cells = mrow->Cells;
      g->Rows[key] = r;
    }
  }
  for (XMLNode row : ChildElements(section, "Row")) {
    std::string ix(Attr(row, "IX"));
    GeometryRowPtr mrow;
    // At this point Rows holds only master rows and rows already read from this section, so a
    // match supplies the cells that the new row starts from.
    if (auto it = g->Rows.find(ix); it != g->Rows.end()) mrow = it->second;
    g->Rows[ix] = newGeometryRow(g, row, mrow);
    // A row marked as deleted takes the inherited row with the same IX out of the geometry too, so
    // the mark works even when the row has no cells.
    if (!Attr(row, "Del").empty()) g->Rows.erase(ix);
  }
  return g;
}

// False while the section node still sits under the master's shape, and also when there is no
// shape.
bool Geometry::IsLocal() const { return shape && xml.parent() == shape->xml; }

std::pair<double, double> Geometry::StartPos() const {
  for (const auto& [key, row] : Rows) {
    std::string t = row->RowType();
    if (t == "MoveTo" || t == "moveto") return {row->X(), row->Y()};
    if (t == "RelMoveTo" || t == "relmoveto") {
      if (!shape) return {0, 0};
      return {toFloat(shape->CellValue("PinX")), toFloat(shape->CellValue("PinY"))};
    }
  }
  return {0, 0};
}

// Gives the shape its own copy of an inherited section; a second call does nothing. Cells and Rows
// are rebuilt because the old objects refer to nodes in the master. The geometry must be owned by
// a shared_ptr, since shared_from_this is used for the rows' back reference.
void Geometry::localize() {
  if (!shape || IsLocal()) return;
  XMLNode copy = AddShapeChildCopy(shape->xml, xml);
  xml = copy;
  Cells.clear();
  for (XMLNode c : ChildElements(copy, "Cell")) Cells.push_back(std::make_shared<GeometryCell>(c, this));
  Rows.clear();
  GeometryPtr self = shared_from_this();
  for (XMLNode row : ChildElements(copy, "Row")) Rows[std::string(Attr(row, "IX"))] = newGeometryRow(self, row, nullptr);
}

// Returns a row that may be written to: the row itself if its node lies in this section, otherwise
// a fresh one that replaces it in Rows. Callers must go on with the returned pointer, and should
// have localized the section before.
GeometryRowPtr Geometry::ownRow(const GeometryRowPtr& row) {
  if (!row || row->xml.parent() == xml) return row;
  // A master row shown through a local section: copy it into the section first.
  XMLNode copy = xml.append_copy(row->xml);
  GeometryRowPtr own = newGeometryRow(shared_from_this(), copy, nullptr);
  Rows[row->Index()] = own;
  return own;
}

void Geometry::Move(double dx, double dy) {
  localize();
  // ownRow assigns into Rows while the rows are being shifted, so the loop runs over a snapshot.
  std::vector<GeometryRowPtr> rows;
  for (auto& [key, row] : Rows) rows.push_back(row);
  for (GeometryRowPtr row : rows) {
    std::vector<const char*> xs, ys;
    moveCoordCells(row->RowType(), xs, ys);
    if (xs.empty()) continue;
    row = ownRow(row);
    for (const auto* names : {&xs, &ys}) {
      // The address of the list tells the axis: with dx = 2 and dy = 5 an ellipse gets 2 added to
      // X, A and C, and 5 to Y, B and D.
      double d = names == &xs ? dx : dy;
      for (const char* n : *names) {
        auto it = row->Cells.find(n);
        if (it == row->Cells.end()) continue;
        if (it->second->xml.parent() != row->xml) continue;  // inherited cells stay the master's
        it->second->SetValue(fmtFloat(toFloat(it->second->Value()) + d));
      }
    }
  }
}

// Sets the position of the n-th row of one type, counted from zero in numeric IX order. With
// LineTo rows at IX 2 and 10, n = 1 means the row at 10. The type must be passed in lower case, as
// only the row's side is lowered here, and an n out of range changes no coordinate.
void Geometry::setRowCoords(std::string_view lower_type, int n, double x, double y) {
  localize();
  std::vector<std::pair<long long, GeometryRowPtr>> rows;
  for (const auto& [key, row] : Rows) {
    if (Lower(row->RowType()) != lower_type || row->xml.parent() != xml) continue;
    long long k;
    // An IX that is not a number sorts as 0; the stable sort keeps such rows in the order they
    // were met.
    if (!ParseInt(key, k)) k = 0;
    rows.emplace_back(k, row);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (n < 0 || static_cast<std::size_t>(n) >= rows.size()) return;
  rows[n].second->SetX(x);
  rows[n].second->SetY(y);
}

// One more than the highest numeric IX, not the row count: keys 1, 2 and 7 give 8. Keys that are
// not numbers are ignored, and with no numeric key the result is 1.
std::string Geometry::nextIX() const {
  long long best = 0;
  bool any = false;
  for (const auto& [key, row] : Rows) {
    long long k;
    if (ParseInt(key, k)) {
      best = any ? std::max(best, k) : k;
      any = true;
    }
  }
  return std::to_string(any ? best + 1 : 1);
}

GeometryRowPtr Geometry::appendRow(std::string_view type, const std::vector<std::pair<const char*, std::string>>& cells) {
  // Must come first: it rebuilds Rows, which nextIX reads, and it makes xml the shape's own
  // section, so the new row is not appended to the master's.
  localize();
  std::string ix = nextIX();
  XMLNode row = xml.append_child("Row");
  SetAttr(row, "T", type);
  SetAttr(row, "IX", ix);
  for (const auto& [n, v] : cells) {
    XMLNode c = row.append_child("Cell");
    SetAttr(c, "N", n);
    SetAttr(c, "V", v);
  }
  GeometryRowPtr r = newGeometryRow(shared_from_this(), row, nullptr);
  Rows[ix] = r;
  return r;
}

GeometryRowPtr Geometry::addRow(std::string_view row_type, double x, double y) {
  return appendRow(row_type, {{"X", fmtFloat(x)}, {"Y", fmtFloat(y)}});
}
// The value a is the bow of the arc, which the path code reads back from cell A: 0 means a
// straight line and the sign chooses the side.
GeometryRowPtr Geometry::AddArcTo(double x, double y, double a) {
  return appendRow("ArcTo", {{"X", fmtFloat(x)}, {"Y", fmtFloat(y)}, {"A", fmtFloat(a)}});
}
GeometryRowPtr Geometry::AddEllipse(double x, double y, double a, double b, double c, double d) {
  return appendRow("Ellipse", {{"X", fmtFloat(x)}, {"Y", fmtFloat(y)}, {"A", fmtFloat(a)}, {"B", fmtFloat(b)},
                               {"C", fmtFloat(c)}, {"D", fmtFloat(d)}});
}
GeometryRowPtr Geometry::AddEllipticalArcTo(double x, double y, double a, double b, double c, double d) {
  return appendRow("EllipticalArcTo", {{"X", fmtFloat(x)}, {"Y", fmtFloat(y)}, {"A", fmtFloat(a)},
                                       {"B", fmtFloat(b)}, {"C", fmtFloat(c)}, {"D", fmtFloat(d)}});
}
GeometryRowPtr Geometry::AddRelEllipticalArcTo(double x, double y, double a, double b, double c, double d) {
  return appendRow("RelEllipticalArcTo", {{"X", fmtFloat(x)}, {"Y", fmtFloat(y)}, {"A", fmtFloat(a)},
                                          {"B", fmtFloat(b)}, {"C", fmtFloat(c)}, {"D", fmtFloat(d)}});
}
GeometryRowPtr Geometry::AddRelCubBezTo(double x, double y, double a, double b, double c, double d) {
  return appendRow("RelCubBezTo", {{"X", fmtFloat(x)}, {"Y", fmtFloat(y)}, {"A", fmtFloat(a)}, {"B", fmtFloat(b)},
                                   {"C", fmtFloat(c)}, {"D", fmtFloat(d)}});
}
GeometryRowPtr Geometry::AddRelQuadBezTo(double x, double y, double a, double b) {
  return appendRow("RelQuadBezTo", {{"X", fmtFloat(x)}, {"Y", fmtFloat(y)}, {"A", fmtFloat(a)}, {"B", fmtFloat(b)}});
}
// The last argument is written as given, without number formatting, because cell E holds text.
GeometryRowPtr Geometry::AddNURBSTo(double x, double y, double a, double b, double c, double d, std::string_view e) {
  return appendRow("NURBSTo", {{"X", fmtFloat(x)}, {"Y", fmtFloat(y)}, {"A", fmtFloat(a)}, {"B", fmtFloat(b)},
                               {"C", fmtFloat(c)}, {"D", fmtFloat(d)}, {"E", std::string(e)}});
}
GeometryRowPtr Geometry::AddPolylineTo(double x, double y, std::string_view a) {
  return appendRow("PolylineTo", {{"X", fmtFloat(x)}, {"Y", fmtFloat(y)}, {"A", std::string(a)}});
}
// The last argument is an integer and is written without going through fmtFloat.
GeometryRowPtr Geometry::AddSplineStart(double x, double y, double a, double b, double c, int d) {
  return appendRow("SplineStart", {{"X", fmtFloat(x)}, {"Y", fmtFloat(y)}, {"A", fmtFloat(a)}, {"B", fmtFloat(b)},
                                   {"C", fmtFloat(c)}, {"D", std::to_string(d)}});
}
GeometryRowPtr Geometry::AddSplineKnot(double x, double y, double a) {
  return appendRow("SplineKnot", {{"X", fmtFloat(x)}, {"Y", fmtFloat(y)}, {"A", fmtFloat(a)}});
}
GeometryRowPtr Geometry::AddInfiniteLine(double x, double y, double a, double b) {
  return appendRow("InfiniteLine", {{"X", fmtFloat(x)}, {"Y", fmtFloat(y)}, {"A", fmtFloat(a)}, {"B", fmtFloat(b)}});
}

// Inherited cells count as well, since Cells also holds the master's; a missing cell reads as 0.
double GeometryRow::X() const {
  auto it = Cells.find("X");
  return it == Cells.end() ? 0 : toFloat(it->second->Value());
}
double GeometryRow::Y() const {
  auto it = Cells.find("Y");
  return it == Cells.end() ? 0 : toFloat(it->second->Value());
}

void GeometryRow::SetDelBool(bool del) {
  if (del) {
    SetAttr(xml, "Del", "1");
  } else {
    // Removed instead of set to "0", because newGeometry takes any non-empty Del as deleted.
    xml.remove_attribute("Del");
  }
}

// Writes one coordinate without touching the master, in up to three steps: make the section local,
// then the row, then the cell. Whenever a step yields a different row object, the call is passed
// on to that one and this row stays unchanged.
void GeometryRow::setCoord(const char* name, double v) {
  GeometryPtr g = geometry.lock();
  if (g && g->shape && !g->IsLocal()) {
    // The IX is kept because localize swaps the row objects; it is the only way to find this row's
    // successor.
    std::string ix = Index();
    g->localize();
    auto it = g->Rows.find(ix);
    if (it != g->Rows.end() && it->second.get() != this) {
      it->second->setCoord(name, v);
      return;
    }
  }
  if (g && xml.parent() != g->xml && g->IsLocal()) {
    // A master row seen through a local section: the section gets its own copy first.
    GeometryRowPtr own = g->ownRow(g->Rows.count(Index()) ? g->Rows[Index()] : nullptr);
    if (own && own.get() != this) {
      own->setCoord(name, v);
      return;
    }
  }
  auto it = Cells.find(name);
  if (it == Cells.end() || it->second->xml.parent() != xml) {
    // Missing, or the master row's cell: this row gets a cell of its own.
    XMLNode c = xml.append_child("Cell");
    SetAttr(c, "N", name);
    if (it != Cells.end()) {
      // The inherited cell's attributes are carried over so that only the value differs
      // afterwards. This has to happen before the map entry is replaced, because that entry is
      // where the source cell is reached.
      for (pugi::xml_attribute a = it->second->xml.first_attribute(); a; a = a.next_attribute()) {
        SetAttr(c, a.name(), a.value());
      }
    }
    Cells[name] = std::make_shared<GeometryCell>(c, this);
    it = Cells.find(name);
  }
  it->second->SetValue(fmtFloat(v));
}

void GeometryRow::SetX(double x) { setCoord("X", x); }
void GeometryRow::SetY(double y) { setCoord("Y", y); }

XMLNode GeometryRow::CreateRowXML(std::string_view row_type, std::string_view ix) {
  GeometryPtr g = geometry.lock();
  // An empty node is the failure result: the geometry is gone, an argument is empty, or, further
  // down, the IX is already taken in the section.
  if (!g || row_type.empty() || ix.empty()) return {};
  std::vector<std::string> taken;
  for (XMLNode r : ChildElements(g->xml, "Row")) {
    std::string v(Attr(r, "IX"));
    if (v.empty()) continue;
    if (v == ix) return {};
    taken.push_back(v);
  }
  std::size_t before = std::count_if(taken.begin(), taken.end(), [&](const std::string& t) { return t < ix; });
  auto rows = ChildElements(g->xml, "Row");
  XMLNode el = rows.size() > before ? g->xml.insert_child_before("Row", rows[before]) : g->xml.append_child("Row");
  SetAttr(el, "T", row_type);
  SetAttr(el, "IX", ix);
  // Registers this row under the new IX and binds it to the new element, so the row must be owned
  // by a shared_ptr. Cells it already had are not written into that element.
  g->Rows[std::string(ix)] = shared_from_this();
  xml = el;
  return el;
}

// Appends without looking for a cell of that name, so check first: on a duplicate the map points
// to the new cell while the old element stays in the XML.
GeometryCellPtr GeometryRow::CreateCellXML(std::string_view name) {
  XMLNode c = xml.append_child("Cell");
  SetAttr(c, "N", name);
  auto cell = std::make_shared<GeometryCell>(c, this);
  Cells[std::string(name)] = cell;
  return cell;
}

}  // namespace lantix::vsdx
