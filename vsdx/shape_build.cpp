// Creating shapes, groups, images and shape data; the structure, search and
// recalculation operations of shapes and pages.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <re2/re2.h>

#include "vsdx/formula.h"
#include "vsdx/names.h"
#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"
#include "vsdx/zip.h"

namespace lantix::vsdx {
namespace {

// The library's own evaluator unless a caller installs another.
CalcValueFunc& Calculator() {
  // A function-local static is built on first use, so a caller in another file's static
  // initialisation still finds it ready. Both SetCalcValue() and CalcValue() work through this one
  // reference, which makes the evaluator process-wide, not per file.
  static CalcValueFunc fn = FormulaCalcValue;
  return fn;
}


// The largest number after `prefix` among `names` (0 when none parses), for "rId%d",
// "Row_%d" and "image%d.png" names.
long long LargestSuffix(const std::vector<std::string_view>& names, std::string_view prefix, std::string_view suffix) {
  // Callers add one to the result to get a free name: with rId1, rId7 and rIdx the answer is 7, so
  // rId8 comes next. Gaps are not reused.
  long long best = 0;
  for (std::string_view n : names) {
    // The length test keeps the prefix and suffix from overlapping in a short name, which would
    // make the subtraction below wrap around.
    if (!n.starts_with(prefix) || !n.ends_with(suffix) || n.size() < prefix.size() + suffix.size()) continue;
    std::string_view digits = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
    // Digits only, so a sign, a space or an inner letter disqualifies the name instead of being
    // half parsed.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    long long v;
    if (ParseInt(digits, v)) best = std::max(best, v);
  }
  return best;
}

// Matches are found left to right and do not overlap, and inserted text is not searched again:
// replacing "aa" with "b" in "aaa" gives "ba".
std::string ReplaceAll(std::string_view text, std::string_view search, std::string_view replacement) {
  std::string out;
  if (search.empty()) {
    // Between every character (code point) and once at the end.
    for (std::size_t i = 0; i < text.size();) {
      // The replacement comes before each character too, so "ab" with "-" becomes "-a-b-".
      out += replacement;
      std::size_t len = 1;
      unsigned char c = static_cast<unsigned char>(text[i]);
      // The lead byte of a UTF-8 sequence gives its length, so that a multi-byte character is not
      // split by the insertion.
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      // A sequence cut off at the end of the text is shortened to the bytes that exist.
      len = std::min(len, text.size() - i);
      out.append(text.substr(i, len));
      i += len;
    }
    return out + std::string(replacement);
  }
  std::size_t at = 0;
  while (true) {
    std::size_t hit = text.find(search, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at)).append(replacement);
    at = hit + search.size();
  }
  return out + std::string(text.substr(at));
}


void Append(std::vector<ShapePtr>& out, std::vector<ShapePtr>&& more) {
  for (ShapePtr& s : more) out.push_back(std::move(s));
}

}  // namespace

// Passing an empty function turns evaluation off: CalcValue() then returns nothing, and
// SetStartAndFinish() skips its recalculation pass.
void SetCalcValue(CalcValueFunc fn) { Calculator() = std::move(fn); }

std::optional<double> CalcValue(const Shape& shape, std::string_view formula) {
  if (!Calculator()) return std::nullopt;
  return Calculator()(shape, formula);
}

void addCellXML(XMLNode parent, std::string_view name, std::string_view value, std::string_view formula) {
  addCellWithFormula(parent, name, value, formula, {});
}

// V is written even when the value is empty, while U and F appear only when they have content. An
// empty formula therefore means no F attribute, which differs from the literal text "No Formula"
// that many callers pass.
void addCellWithFormula(XMLNode parent, std::string_view name, std::string_view value, std::string_view formula,
                        std::string_view unit) {
  XMLNode c = parent.append_child("Cell");
  SetAttr(c, "N", name);
  SetAttr(c, "V", value);
  if (!unit.empty()) SetAttr(c, "U", unit);
  if (!formula.empty()) SetAttr(c, "F", formula);
}

// Unit comes before formula here but after it in addCellWithFormula(). All the arguments are
// string views, so the compiler will not notice a swap.
void addPropCellXML(XMLNode parent, std::string_view name, std::string_view value, std::string_view unit,
                    std::string_view formula) {
  addCellWithFormula(parent, name, value, formula, unit);
}

// The index is written as given; the caller keeps the rows of a section numbered in order.
void addGeoRowXML(XMLNode parent, std::string_view row_type, std::string_view index, std::string_view x,
                  std::string_view y) {
  XMLNode r = parent.append_child("Row");
  SetAttr(r, "T", row_type);
  SetAttr(r, "IX", index);
  addCellXML(r, "X", x, {});
  addCellXML(r, "Y", y, {});
}

// ---------------------------------------------------------------------------------
// Shape data

DataPropertyPtr newDataProperty(XMLNode row, const ShapePtr& shape) {
  // Describes one Property row. A row with its own Label cell supplies all four descriptive fields
  // itself; without one they are taken together from the master, never mixed field by field.
  auto d = std::make_shared<DataProperty>();
  d->xml = row;
  d->shape = shape;
  d->Name = Attr(row, "N");
  if (XMLNode label = CellNamed(row, "Label")) {
    d->Label = Attr(label, "V");
    d->ValueType = Attr(CellNamed(row, "Type"), "V");
    d->Prompt = Attr(CellNamed(row, "Prompt"), "V");
    d->SortKey = Attr(CellNamed(row, "SortKey"), "V");
  } else if (shape) {
    if (ShapePtr m = shape->MasterShape()) {
      // The master's map is keyed by label, which this row lacks, so the match has to go through
      // the row name in a linear search.
      for (const auto& [label, mp] : m->DataProperties()) {
        if (mp->Name != d->Name) continue;
        d->Label = mp->Label, d->ValueType = mp->ValueType, d->Prompt = mp->Prompt, d->SortKey = mp->SortKey;
        break;
      }
    }
  }
  return d;
}

// The value may sit in the V attribute or in the element's text; the attribute wins when it is not
// empty.
std::string DataProperty::Value() const {
  XMLNode c = CellNamed(xml, "Value");
  if (!c) return {};
  if (!Attr(c, "V").empty()) return std::string(Attr(c, "V"));
  return c.text().get();
}

// Writes to the place Value() reads from: the V attribute when that is non-empty, the element text
// when only the text is. Writing text while V is filled would have no visible effect.
void DataProperty::SetValue(std::string_view v) {
  XMLNode c = CellNamed(xml, "Value");
  if (!c) return;
  if (!Attr(c, "V").empty()) {
    SetAttr(c, "V", v);
  } else if (*c.text().get()) {
    c.text().set(std::string(v).c_str());
  }
}

std::string DataProperty::GetAttribute(std::string_view cell, std::string_view attr) const {
  return std::string(Attr(CellNamed(xml, cell), attr));
}

// Changes existing cells only; a missing cell gives false and is not created.
bool DataProperty::SetAttribute(std::string_view cell, std::string_view attr, std::string_view value) {
  XMLNode c = CellNamed(xml, cell);
  if (!c) return false;
  SetAttr(c, attr, value);
  return true;
}

bool DataProperty::RemoveAttribute(std::string_view cell, std::string_view attr) {
  XMLNode c = CellNamed(xml, cell);
  if (!c) return false;
  // False also when the cell is there but carries no such attribute.
  return c.remove_attribute(std::string(attr).c_str());
}

// ---------------------------------------------------------------------------------
// Creating content

void VisioFile::addContentTypeDefault(std::string_view extension, std::string_view content_type) {
  if (!contentTypesXML) return;
  XMLNode root = RootElement(*contentTypesXML);
  if (!root) return;
  XMLNode last;
  for (XMLNode d : ChildElements(root, "Default")) {
    std::string have(Attr(d, "Extension")), want(extension);
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    // Extensions are compared without regard to case, so an entry for PNG already covers png and
    // no second one is added.
    if (lower(have) == lower(want)) return;
    last = d;
  }
  // The new entry goes behind the last Default, or to the very front when there is none, which
  // keeps the Default elements ahead of whatever else the root holds.
  XMLNode d = last ? root.insert_child_after("Default", last) : root.prepend_child("Default");
  SetAttr(d, "Extension", extension);
  SetAttr(d, "ContentType", content_type);
}

// Stores the bytes as a new media part and links it to the page. The returned relationship id is
// what Shape::SetForeignData() expects, and it is valid only for a shape on this same page.
Result<std::string> VisioFile::AddImage(Page* page, std::string_view data) {
  if (!page) return Fail("page is nil");
  if (data.empty()) return Fail("empty image data");
  std::vector<std::string_view> names;
  for (const auto& [path, bytes] : ZipFileContents) {
    if (path.starts_with("visio/media/image") && path.ends_with(".png")) {
      // The view points into the map's own key, which stays put; a view into a copy of the path
      // would dangle after the iteration.
      names.push_back(std::string_view(path).substr(path.rfind('/') + 1));
    }
  }
  // Part numbers are unique across the package, since all pages share the media folder. With
  // image1.png and image3.png present, the new part is image4.png.
  long long n = LargestSuffix(names, "image", ".png") + 1;
  std::string part = fmt::format("visio/media/image{}.png", n);
  ZipFileContents[part] = std::string(data);
  addContentTypeDefault("png", "image/png");
  if (!page->RelsXML) {
    page->RelsXML = NewXMLDoc("Relationships");
    SetAttr(RootElement(*page->RelsXML), "xmlns", kPackageRelsNS);
  }
  if (page->RelsXMLFile.empty()) {
    // visio/pages/page3.xml gets visio/pages/_rels/page3.xml.rels. A filename without a slash is
    // used whole, because npos + 1 is 0.
    page->RelsXMLFile = "visio/pages/_rels/" + page->filename.substr(page->filename.rfind('/') + 1) + ".rels";
  }
  XMLNode root = RootElement(*page->RelsXML);
  std::vector<std::string_view> ids;
  for (XMLNode r : ChildElements(root, "Relationship")) ids.push_back(Attr(r, "Id"));
  // Relationship ids, unlike part names, only have to be unique within this page's own
  // relationships.
  std::string id = fmt::format("rId{}", LargestSuffix(ids, "rId", "") + 1);
  XMLNode rel = root.append_child("Relationship");
  SetAttr(rel, "Id", id);
  SetAttr(rel, "Type", kImageRelType);
  // Targets are resolved from the folder of the page part, hence the step up out of pages into
  // media.
  SetAttr(rel, "Target", "../media/" + part.substr(part.rfind('/') + 1));
  return id;
}

namespace {

// Nothing here evaluates the two LocPin formulas, so callers must pass values that already agree
// with them: half of w and half of h.
void AddStandardCells(XMLNode s, const std::string& pin_x, const std::string& pin_y, const std::string& w,
                      const std::string& h, const std::string& loc_x, const std::string& loc_y) {
  addCellXML(s, "PinX", pin_x, {});
  addCellXML(s, "PinY", pin_y, {});
  addCellXML(s, "Width", w, {});
  addCellXML(s, "Height", h, {});
  addCellXML(s, "LocPinX", loc_x, "Width*0.5");
  addCellXML(s, "LocPinY", loc_y, "Height*0.5");
  addCellWithFormula(s, "Angle", "0", "No Formula", "NUM");
  addCellXML(s, "FlipX", "0", "No Formula");
  addCellXML(s, "FlipY", "0", "No Formula");
  addCellXML(s, "ResizeMode", "0", "No Formula");
}

int NextShapeID(Page& page) {
  // A MaxID of 0 means the existing IDs have not been counted yet. Skipping SetMaxIDs() then would
  // hand out IDs that shapes of the page already use.
  if (page.MaxID == 0) page.SetMaxIDs();
  return ++page.MaxID;
}

}  // namespace

ShapePtr Page::AddShape() {
  if (!xml) return nullptr;
  XMLNode root = RootElement(*xml);
  if (!root) return nullptr;
  XMLNode shapes_el = FirstChild(root, "Shapes");
  // An empty page may lack the container, so it is made on demand. The grouping methods below
  // refuse such a page, as it has nothing to group.
  if (!shapes_el) shapes_el = root.append_child("Shapes");
  int id = NextShapeID(*this);
  XMLNode s = shapes_el.append_child("Shape");
  SetAttr(s, "ID", std::to_string(id));
  SetAttr(s, "Type", "Shape");
  // A unit square whose centre is pinned at the page origin, so it spans -0.5 to 0.5 on both axes
  // until the caller moves it.
  AddStandardCells(s, "0", "0", "1", "1", "0.5", "0.5");
  return newShape(s, this, this);
}

namespace {

// Turns box corners into a centre pin. The box 1,1 to 5,3 gives width 4, height 2, pin 3,2 and
// local pin 2,1. The inner Shapes element is left to the caller, as each one fills it differently.
XMLNode AppendGroupElement(Page& page, XMLNode container, const Page::GroupBox& b) {
  double x0 = b.x0, y0 = b.y0, x1 = b.x1, y1 = b.y1;
  double w = x1 - x0, h = y1 - y0;
  int id = NextShapeID(page);
  XMLNode g = container.append_child("Shape");
  SetAttr(g, "ID", std::to_string(id));
  SetAttr(g, "Type", "Group");
  SetAttr(g, "LineStyle", "0");
  SetAttr(g, "FillStyle", "0");
  SetAttr(g, "TextStyle", "0");
  AddStandardCells(g, fmtFloat((x1 + x0) * 0.5), fmtFloat((y1 + y0) * 0.5), fmtFloat(w), fmtFloat(h), fmtFloat(w * 0.5),
                   fmtFloat(h * 0.5));
  addCellXML(g, "LinePattern", "0", {});
  addCellXML(g, "FillPattern", "0", {});
  addCellXML(g, "ObjType", "8", {});
  return g;
}

}  // namespace

// Finds the box around the members plus the margin, then rewrites their pins from the outer
// coordinates to those of the box. The members are changed, so calling it twice for the same group
// would shift them twice.
std::optional<Page::GroupBox> Page::PlaceInGroupBox(const std::vector<ShapePtr>& members, double margin) {
  if (members.empty()) return std::nullopt;
  double inf = std::numeric_limits<double>::infinity();
  double left = inf, bottom = inf, right = -inf, top = -inf;
  for (const ShapePtr& m : members) {
    // The lower left corner is the pin less the local pin: pin 3 with local pin 1 starts at 2.
    double l = m->X() - m->LocX(), b = m->Y() - m->LocY();
    left = std::min(left, l), bottom = std::min(bottom, b);
    right = std::max(right, l + m->Width()), top = std::max(top, b + m->Height());
  }
  GroupBox box{left - margin, bottom - margin, right + margin, top + margin};
  // Tested before any member is written, so a refused box leaves the members where they were.
  if (!std::isfinite(box.x1 - box.x0) || !std::isfinite(box.y1 - box.y0)) return std::nullopt;
  for (const ShapePtr& m : members) {
    // With box.x0 at 1.5, a pin at 3 becomes 1.5. The group's own pin makes up the difference, so
    // the member does not move on the page.
    m->SetX(m->X() - box.x0);
    m->SetY(m->Y() - box.y0);
  }
  return box;
}

// The group is appended to the page's top-level container, so the members' pins must be in page
// coordinates when this is called. All checks that can fail come before the group element is made.
ShapePtr Page::GroupShapes(const std::vector<ShapePtr>& members, double margin) {
  if (members.empty() || !xml) return nullptr;
  XMLNode root = RootElement(*xml);
  XMLNode container = FirstChild(root, "Shapes");
  if (!container) return nullptr;
  auto box = PlaceInGroupBox(members, margin);
  if (!box) return nullptr;
  XMLNode g = AppendGroupElement(*this, container, *box);
  XMLNode inner = g.append_child("Shapes");
  // Moved, not copied: the member's records keep pointing at their elements.
  for (const ShapePtr& m : members) inner.append_move(m->xml);
  return newShape(g, this, this);
}

// As GroupShapes(), but the members come as deflated text instead of elements. Nothing here shifts
// them, so their pins must already be relative to the corner of the box, as PlaceInGroupBox()
// leaves them.
ShapePtr Page::AddGroupOfText(const GroupBox& box, DeflatedText members_text) {
  if (!xml) return nullptr;
  XMLNode container = FirstChild(RootElement(*xml), "Shapes");
  if (!container) return nullptr;
  XMLNode g = AppendGroupElement(*this, container, box);
  AppendText(g.append_child("Shapes"), std::move(members_text));
  return newShape(g, this, this);
}

// Writes the group as text without keeping it in the page. The element is built in the tree with a
// marker where the members belong, serialised and taken out again, and the members' deflated text
// is then put in the marker's place. The ID it used stays taken, because MaxID is not lowered.
Status Page::WriteGroupOfText(const GroupBox& box, const DeflatedText& members_text, TextDeflater& out) {
  if (!xml) return Fail("no page tree");
  XMLNode container = FirstChild(RootElement(*xml), "Shapes");
  if (!container) return Fail("page has no shapes");
  XMLNode g = AppendGroupElement(*this, container, box);
  SetAttr(g.append_child("Shapes").append_child(kTextMarker), "i", "0");
  const std::string text = serializePart(g);
  container.remove_child(g);
  auto pieces = SplitAtTextMarkers(text, 1);
  // One marker must yield three pieces: the text before it, the marker itself and the text after
  // it. The outer two are views into text, which has to live until both are appended.
  if (pieces.size() != 3) return Fail("group text: no place for its members");
  out.Append(std::get<std::string_view>(pieces[0]));
  // The opening part is already in out when this fails, so output from a failed call is
  // incomplete.
  if (Status st = out.AppendDeflated(members_text); !st) return st;
  out.Append(std::get<std::string_view>(pieces[2]));
  return Ok();
}

void Shape::setCellValueFormula(std::string_view name, std::string_view value, std::string_view formula) {
  // ensureCell() supplies a cell to write to, so callers need not check that it exists. An empty
  // formula means SetFormula() is not called at all.
  Cell* c = ensureCell(name, "V");
  c->SetValue(value);
  if (!formula.empty()) c->SetFormula(formula);
}

// Turns an existing shape into a picture frame for the relationship id returned by AddImage().
// Width and Height should be set beforehand: the image and text cells below take their values from
// them now and get formulas that follow them.
void Shape::SetForeignData(std::string_view rel_id) {
  SetAttr(xml, "Type", "Foreign");
  // The record keeps its own copy of the type, which must change along with the attribute, since
  // methods such as UngroupShape() decide by the field.
  ShapeType = "Foreign";
  SetAttr(xml, "LineStyle", "2");
  SetAttr(xml, "FillStyle", "2");
  SetAttr(xml, "TextStyle", "2");
  std::string w = CellValue("Width"), h = CellValue("Height");
  setCellValueFormula("ImgOffsetX", "0", "ImgWidth*0");
  setCellValueFormula("ImgOffsetY", "0", "ImgHeight*0");
  setCellValueFormula("ImgWidth", w, "Width*1");
  setCellValueFormula("ImgHeight", h, "Height*1");
  Cell* clip = ensureCell("ClippingPath", "V");
  clip->SetValue("");
  clip->SetFormula("\"\"");
  clip->SetError("#N/A");
  // The text block is centred on the lower edge with no height. For a width of 3, both TxtPinX and
  // TxtLocPinX are 1.5.
  std::string half = fmtFloat(toFloat(w) * 0.5);
  setCellValueFormula("TxtPinX", half, "Width*0.5");
  setCellValueFormula("TxtPinY", "0", "Height*0");
  setCellValueFormula("TxtWidth", w, "Width*1");
  setCellValueFormula("TxtHeight", "0", "Height*0");
  setCellValueFormula("TxtLocPinX", half, "TxtWidth*0.5");
  setCellValueFormula("TxtLocPinY", "0", "TxtHeight*0.5");
  SetCellValue("TxtAngle", "0");
  SetCellValue("VerticalAlign", "0");
  SetCellValue("ObjType", "1");
  // The former outline has to go before the picture's rectangle is added, or both sections would
  // carry the name Geometry.
  if (XMLNode old = SelectFirst(xml, "Section[@N='Geometry']")) Detach(old);
  XMLNode sec = AddShapeChild(xml, "Section");
  SetAttr(sec, "N", "Geometry");
  SetAttr(sec, "IX", "0");
  for (const char* n : {"NoFill", "NoLine", "NoShow", "NoSnap", "NoQuickDrag"}) addCellXML(sec, n, "0", {});
  // Rel rows hold fractions of width and height, so this unit rectangle fits the frame at any
  // size. The fifth row returns to the start and closes the outline.
  addGeoRowXML(sec, "RelMoveTo", "1", "0", "0");
  addGeoRowXML(sec, "RelLineTo", "2", "1", "0");
  addGeoRowXML(sec, "RelLineTo", "3", "1", "1");
  addGeoRowXML(sec, "RelLineTo", "4", "0", "1");
  addGeoRowXML(sec, "RelLineTo", "5", "0", "0");
  XMLNode fd = AddShapeChild(xml, "ForeignData");
  SetAttr(fd, "ForeignType", "Bitmap");
  SetAttr(fd, "CompressionType", "PNG");
  SetAttr(fd.append_child("Rel"), "r:id", rel_id);
  // Readers drop the picture silently when the page does not bind the r prefix.
  if (page && page->xml) {
    XMLNode root = RootElement(*page->xml);
    if (root && Attr(root, "xmlns:r").empty()) SetAttr(root, "xmlns:r", kOfficeRelsNS);
  }
}

// Adds a row with the full set of cells and returns a record for it. The value is stored with the
// unit STR, and Type is written as 0 whatever the value looks like.
DataPropertyPtr Shape::AddDataProperty(std::string_view name, std::string_view label, std::string_view value) {
  XMLNode sec = SelectFirst(xml, "Section[@N='Property']");
  if (!sec) {
    XMLNode geo = SelectFirst(xml, "Section[@N='Geometry']");
    // A new Property section is placed ahead of the first Geometry section if there is one.
    sec = geo ? xml.insert_child_before("Section", geo) : AddShapeChild(xml, "Section");
    SetAttr(sec, "N", "Property");
  }
  std::vector<std::string_view> names;
  for (XMLNode r : ChildElements(sec, "Row")) names.push_back(Attr(r, "N"));
  // With Row_1 and Row_4 present, an unnamed row becomes Row_5. Names of another form do not count
  // towards the number.
  std::string row_name = name.empty() ? fmt::format("Row_{}", LargestSuffix(names, "Row_", "") + 1) : std::string(name);
  XMLNode row = sec.append_child("Row");
  SetAttr(row, "N", row_name);
  addPropCellXML(row, "Value", value, "STR", {});
  addPropCellXML(row, "Prompt", "", {}, "No Formula");
  addPropCellXML(row, "Label", label, {}, {});
  addPropCellXML(row, "Format", "", {}, "No Formula");
  addPropCellXML(row, "SortKey", "", {}, "No Formula");
  addPropCellXML(row, "Type", "0", {}, {});
  addPropCellXML(row, "Invisible", "0", {}, "No Formula");
  addPropCellXML(row, "Verify", "0", {}, "No Formula");
  addPropCellXML(row, "DataLinked", "0", {}, "No Formula");
  addPropCellXML(row, "LangID", "en-US", {}, {});
  addPropCellXML(row, "Calendar", "0", {}, "No Formula");
  // The cached map was built without this row; DataProperties() rebuilds it at the next call.
  // References obtained from it earlier are no longer valid.
  dataProperties.reset();
  // The caller gets a record that owns its shape, unlike those in the cache. This needs the shape
  // to be held by a shared_ptr already; otherwise shared_from_this() throws.
  return newDataProperty(row, std::const_pointer_cast<Shape>(shared_from_this()));
}

// ---------------------------------------------------------------------------------
// Structure

GeometryPtr Shape::GeometryAt(int index) const {
  // An index outside the list, negative ones included, gives null instead of an exception.
  if (index < 0 || static_cast<std::size_t>(index) >= Geometries.size()) return nullptr;
  return Geometries[index];
}

// IX counts from 0, so the number of existing sections is the next index. It is taken before the
// new geometry joins the list.
GeometryPtr Shape::AddGeometry() {
  std::string ix = std::to_string(Geometries.size());
  XMLNode sec = AddShapeChild(xml, "Section");
  SetAttr(sec, "N", "Geometry");
  SetAttr(sec, "IX", ix);
  for (const char* n : {"NoShow", "NoSnap", "NoQuickDrag", "NoFill", "NoLine"}) {
    addCellWithFormula(sec, n, "0", "No Formula", {});
  }
  long long index = static_cast<long long>(Geometries.size());
  GeometryPtr g = newGeometry(sec, this, index);
  Geometries.push_back(g);
  // geometry stands for the first section; later additions leave it alone.
  if (!geometry) geometry = g;
  return g;
}

// A rectangle covering the whole shape with its outline switched off. The coordinates are
// fractions of the size, so it follows later resizing.
GeometryPtr Shape::AddGeometryRect() {
  GeometryPtr g = AddGeometry();
  XMLNode no_line = CellNamed(g->xml, "NoLine");
  SetAttr(no_line, "V", "1");
  // AddGeometry() wrote "No Formula" on this cell; the attribute is removed so that only the
  // explicit value 1 remains.
  no_line.remove_attribute("F");
  g->addRow("RelMoveTo", 0, 0);
  g->addRow("RelLineTo", 1, 0);
  g->addRow("RelLineTo", 1, 1);
  g->addRow("RelLineTo", 0, 1);
  g->addRow("RelLineTo", 0, 0);
  return g;
}

// A shape with begin and end points stores its position several times over, and all copies must
// shift together. With begin 1, end 4 and pin 1, a dx of 2 gives 3, 6 and 3.
void Shape::Move(double dx, double dy) {
  if (geometry) geometry->Move(dx, dy);
  if (HasBeginX()) {
    SetBeginX(BeginX() + dx);
    SetBeginY(BeginY() + dy);
    if (!CellValue("EndX").empty()) {
      SetEndX(EndX() + dx);
      SetEndY(EndY() + dy);
    }
  }
  SetX(X() + dx);
  SetY(Y() + dy);
}

// Removes the page's Connect elements that name this shape or a descendant at either end. The IDs
// come from walking the shape, so the result depends on which children are still inside it at the
// time.
void Shape::removeOrphanConnects() {
  if (!page || !page->xml) return;
  XMLNode root = RootElement(*page->xml);
  if (!root) return;
  std::set<std::string> ids{ID};
  for (const ShapePtr& d : AllShapes()) ids.insert(d->ID);
  for (XMLNode c : SelectAll(root, ".//Connect")) {
    if (ids.contains(std::string(Attr(c, "FromSheet"))) || ids.contains(std::string(Attr(c, "ToSheet")))) {
      Detach(c);
    }
  }
}

void Shape::Remove() {
  // Connections go first, while the shape and its descendants can still be walked for their IDs.
  removeOrphanConnects();
  if (Parent) Parent->removeChildShape(*this);
}

bool Shape::RemoveCell(std::string_view name) {
  // The file is marked as touched before the lookup, so this happens even when there is no such
  // cell.
  if (page && page->vis) page->vis->Touch();
  XMLNode c = CellNamed(xml, name);
  if (!c) return false;
  Detach(c);
  // The record holds a handle to the element, so it must go together with it; otherwise later
  // reads would use a detached cell.
  if (auto it = Cells.find(name); it != Cells.end()) Cells.erase(it);
  return true;
}

// Works on this shape and then on everything nested in it. An empty search inserts the replacement
// around every character, as ReplaceAll() defines it.
void Shape::FindReplace(std::string_view search, std::string_view replacement) {
  if (!ShapeType.empty() || NameMatches(xml.name(), "Shape")) SetText(ReplaceAll(Text(), search, replacement));
  for (const ShapePtr& m : ChildShapes()) m->FindReplace(search, replacement);
}

void Shape::ApplyTextFilter(const std::map<std::string, std::string>& values) {
  if (NameMatches(xml.name(), "Shape")) {
    std::string text = Text();
    // Names are applied in sorted order, each to the result of the one before. If a maps to
    // "{{b}}" and b to "x", then "{{a}}" ends up as "x"; a value of b that mentions a would stay
    // unexpanded.
    for (const auto& [name, value] : values) text = ReplaceAll(text, "{{" + name + "}}", value);
    SetText(text);
  }
  for (const ShapePtr& m : ChildShapes()) m->ApplyTextFilter(values);
}

// Makes the text start with the pp and cp markers that select row 0 of its Paragraph and Character
// sections. A marker is added only for a section that exists and is not already served by a
// leading marker.
void Shape::normalizeTextFormatMarkers() {
  XMLNode text = FirstChild(xml, "Text");
  if (!text) return;
  bool has_char = false, has_para = false;
  for (XMLNode s : ChildElements(xml, "Section")) {
    if (Attr(s, "N") == "Character") has_char = true;
    if (Attr(s, "N") == "Paragraph") has_para = true;
  }
  if (!has_char && !has_para) return;
  bool lead_pp = false, lead_cp = false;
  for (XMLNode e : ChildElements(text)) {
    std::string_view n = e.name();
    // Only the unbroken run of pp and cp elements with index 0 at the front counts; the first
    // other element ends it.
    if ((n != "pp" && n != "cp") || Attr(e, "IX") != "0") break;
    if (n == "pp") lead_pp = true;
    if (n == "cp") lead_cp = true;
  }
  bool need_para = has_para && !lead_pp, need_char = has_char && !lead_cp;
  if (!need_para && !need_char) return;
  // Leading plain text is taken out and put back behind the new markers, joined into one node.
  // With both sections present, the text Hi becomes pp, cp, Hi.
  std::string leading;
  while (XMLNode first = text.first_child()) {
    if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata) break;
    leading += first.value();
    text.remove_child(first);
  }
  XMLNode last;
  if (need_para) {
    last = text.prepend_child("pp");
    SetAttr(last, "IX", "0");
  }
  if (need_char) {
    // When both are added, pp comes first and cp follows it.
    last = last ? text.insert_child_after("cp", last) : text.prepend_child("cp");
    SetAttr(last, "IX", "0");
  }
  // last is set here, because the early return above guarantees that at least one marker was
  // inserted.
  if (!leading.empty()) text.insert_child_after(pugi::node_pcdata, last).set_value(leading.c_str());
}

// Returns left, bottom, right, top in the coordinates of the shape's container. Begin and end
// points are used as they are, so for a connector running leftwards the third value is smaller
// than the first.
std::array<double, 4> Shape::Bounds() const {
  if (CellValue("BeginX").empty() && CellValue("PinX").empty() && CellValue("LocPinX").empty()) return {0, 0, 0, 0};
  double x0 = BeginX(), y0 = BeginY();
  // A coordinate of 0 counts as not given and is worked out from the pin: pin 3, local pin 1 and
  // width 2 give 2 to 4.
  if (x0 == 0) x0 = X() - LocX();
  if (y0 == 0) y0 = Y() - LocY();
  double x1 = EndX(), y1 = EndY();
  if (x1 == 0) x1 = x0 + Width();
  if (y1 == 0) y1 = y0 + Height();
  return {x0, y0, x1, y1};
}

// Gives x, y, width and height. The last two are plain differences and turn negative for a
// connector that runs left or down.
std::array<double, 4> Shape::BoundsRect() const {
  auto b = Bounds();
  return {b[0], b[1], b[2] - b[0], b[3] - b[1]};
}

// Adds the corner of the immediate parent when it is a group: a member at 1 to 3 in a group
// starting at 10 gives 11 to 13. Only one level is added, so deeper nesting stays relative to the
// next group out.
std::array<double, 4> Shape::RelativeBounds() const {
  auto b = Bounds();
  if (ShapePtr p = ParentShape(); p && p->ShapeType == "Group") {
    auto pb = p->Bounds();
    b[0] += pb[0], b[2] += pb[0], b[1] += pb[1], b[3] += pb[1];
  }
  return b;
}

std::array<double, 4> Shape::RelativeBoundsRect() const {
  auto b = RelativeBounds();
  return {b[0], b[1], b[2] - b[0], b[3] - b[1]};
}

std::pair<double, double> Shape::CenterXY() const {
  if (HasBeginX()) return {BeginX() + Width() * 0.5, BeginY() + Height() * 0.5};
  // The pin is the centre as long as the local pin sits at half the size, which is what
  // AddStandardCells() sets up.
  return {X(), Y()};
}

// A filled NameUniv cell in the Layer section of the master's page takes precedence over the
// shape's own NameU.
std::string Shape::UniversalName() const {
  std::string name(Attr(xml, "NameU"));
  if (ShapePtr m = MasterShape(); m && m->page) {
    XMLNode cell = CellNamed(SelectFirst(m->page->pagesheetXML(), "Section[@N='Layer']"), "NameUniv");
    if (cell && !Attr(cell, "V").empty()) return std::string(Attr(cell, "V"));
  }
  return name;
}

// Re-routes a connector between two points and brings every value that depends on them along:
// size, pin, geometry, text position and finally the formulas. Shapes without a begin point are
// left untouched.
void Shape::SetStartAndFinish(double bx, double by, double ex, double ey) {
  if (!HasBeginX()) return;
  // All four are checked before the first write, so a bad coordinate cannot leave the connector
  // half moved.
  for (double v : {bx, by, ex, ey}) {
    if (!std::isfinite(v)) return;
  }
  bool dynamic = UniversalName() == "Dynamic connector";
  SetBeginX(bx);
  SetBeginY(by);
  SetEndX(ex);
  SetEndY(ey);
  SetWidth(ex - bx);
  SetHeight(dynamic ? ey - by : 0);
  SetX(bx);
  SetY(by);
  if (geometry) {
    // Geometry is local to the shape, whose pin now sits at the begin point. From 1,1 to 4,3 the
    // line runs from 0,0 to 3,2.
    geometry->setRowCoords("moveto", 0, 0, 0);
    geometry->setRowCoords("lineto", 0, ex - bx, ey - by);
  }
  if (CellNamed(xml, "TxtPinX") && CellNamed(xml, "TxtPinY")) {
    std::pair<double, double> pin = dynamic ? std::pair<double, double>{(ex - bx) * 0.5, (ey - by) * 0.5} : CenterXY();
    SetAttr(CellNamed(xml, "TxtPinX"), "V", fmtFloat(pin.first));
    SetAttr(CellNamed(xml, "TxtPinY"), "V", fmtFloat(pin.second));
    // Read back from the cells so that the control row receives exactly the same text.
    std::string px(Attr(CellNamed(xml, "TxtPinX"), "V")), py(Attr(CellNamed(xml, "TxtPinY"), "V"));
    // Only where the connector carries a TextPosition control row.
    if (Cells.count("Control/TextPosition/X")) {
      SetCellValue("Control/TextPosition/X", px);
      SetCellValue("Control/TextPosition/XDyn", px);
      SetCellValue("Control/TextPosition/Y", py);
      SetCellValue("Control/TextPosition/YDyn", py);
    }
  }
  if (!Calculator()) return;  // nothing evaluates formulas: no value can change
  // Gathers the shape's cells first, then those of its geometry and the geometry's rows. The pass
  // below goes through them once in that order and writes each result before the next formula is
  // evaluated.
  std::vector<XMLNode> cells;
  for (const auto& [key, c] : Cells) cells.push_back(c.xml);
  if (geometry) {
    for (const auto& c : geometry->Cells) cells.push_back(c->xml);
    for (const auto& [key, row] : geometry->Rows) {
      for (const auto& [n, c] : row->Cells) cells.push_back(c->xml);
    }
  }
  ShapePtr master;  // resolved once for every inherited formula
  bool master_looked_up = false;
  for (XMLNode c : cells) {
    std::string f(Attr(c, "F"));
    if (f.empty()) continue;
    // Inh stands for a formula kept in the master, so the text to evaluate comes from the master's
    // cell of the same name.
    if (f == "Inh" && !MasterPageID.empty()) {
      if (!master_looked_up) master = MasterShape(), master_looked_up = true;
      if (ShapePtr m = master) {
        if (auto mc = m->Cells.find(std::string(Attr(c, "N"))); mc != m->Cells.end()) f = mc->second.Formula();
      }
    }
    // A formula that gives no finite number leaves the old value in place.
    if (auto v = CalcValue(*this, f); v && std::isfinite(*v)) SetAttr(c, "V", fmtFloat(*v));
  }
}

// Meant to be called after the named cell was changed; returns how many cells got a new value. It
// goes one step only: a cell that depends on an updated cell but does not mention the name itself
// is not recalculated.
int Shape::RecalculateDependents(std::string_view name) {
  // Whole words only: for Width, the formula "Width*0.5" matches but "TxtWidth*0.5" does not.
  // Quoting keeps characters such as dots in a cell name literal.
  RE2 re("\\b" + RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) + "\\b");
  int n = 0;
  for (auto& [key, c] : Cells) {
    // The changed cell keeps the value just given to it, even if its formula mentions its own
    // name.
    if (key == name) continue;
    std::string f = c.Formula();
    if (f.empty() || !RE2::PartialMatch(f, re)) continue;
    if (auto v = CalcValue(*this, f); v && std::isfinite(*v)) {
      c.SetValue(fmtFloat(*v));
      ++n;
    }
  }
  return n;
}

// Properties by label, with the master's as the base. An own row with the same label replaces the
// inherited entry. The map is built once and kept, so the returned reference lasts only until the
// cache is dropped.
const std::map<std::string, DataPropertyPtr>& Shape::DataProperties() const {
  if (dataProperties) return *dataProperties;
  std::map<std::string, DataPropertyPtr> out;
  if (ShapePtr m = MasterShape()) {
    // The master's rows keep the master record alive, which nothing else holds.
    for (const auto& [label, mp] : m->DataProperties()) {
      // A copy, because the entry's shape pointer is changed next and the master's cached record
      // must not be affected.
      auto d = std::make_shared<DataProperty>(*mp);
      d->shape = m;
      out[label] = d;
    }
  }
  // Own rows point back at this record without owning it: the cache lives in the record.
  ShapePtr self(ShapePtr(), const_cast<Shape*>(this));
  for (XMLNode r : ChildElements(SelectFirst(xml, "Section[@N='Property']"), "Row")) {
    DataPropertyPtr d = newDataProperty(r, self);
    out[d->Label] = d;
  }
  dataProperties = std::move(out);
  return *dataProperties;
}

void VisioFile::InvalidateInstanceCachesForMaster(std::string_view master_id) {
  // Records are built afresh by every walk, so there is no lasting cache to drop; the
  // walk stays for callers that hold records from an earlier one.
  for (const auto& p : Pages) {
    for (const ShapePtr& s : p->AllShapes()) {
      if (s->MasterPageID == master_id) s->InvalidateDataPropertiesCache();
    }
  }
}

// ---------------------------------------------------------------------------------
// Finders of a shape: over its descendants

namespace {

// Stops at the first match in the order of AllShapes(), so the costlier tests are not run on the
// shapes after it.
template <typename Match>
ShapePtr FirstOf(const Shape& s, Match match) {
  for (ShapePtr& d : s.AllShapes()) {
    if (match(*d)) return d;
  }
  return nullptr;
}

template <typename Match>
std::vector<ShapePtr> AllOf(const Shape& s, Match match) {
  std::vector<ShapePtr> out;
  for (ShapePtr& d : s.AllShapes()) {
    // Moving out is fine here: the list returned by AllShapes() is a temporary that ends with the
    // loop.
    if (match(*d)) out.push_back(std::move(d));
  }
  return out;
}

bool HasLabel(const Shape& s, std::string_view label) { return s.DataProperties().contains(std::string(label)); }

bool HasLabelValue(const Shape& s, std::string_view label, std::string_view value) {
  auto it = s.DataProperties().find(std::string(label));
  // The comparison is on the exact stored text, so "1" does not match "1.0".
  return it != s.DataProperties().end() && it->second->Value() == value;
}

}  // namespace

ShapePtr Shape::FindShapeByID(std::string_view id) const {
  return FirstOf(*this, [&](const Shape& d) { return d.ID == id; });
}
std::vector<ShapePtr> Shape::FindShapesByID(std::string_view id) const {
  return AllOf(*this, [&](const Shape& d) { return d.ID == id; });
}
ShapePtr Shape::FindShapeByText(std::string_view text) const {
  // Plain case-sensitive substring search; an empty text matches every descendant.
  return FirstOf(*this, [&](const Shape& d) { return d.Text().find(text) != std::string::npos; });
}
std::vector<ShapePtr> Shape::FindShapesByText(std::string_view text) const {
  return AllOf(*this, [&](const Shape& d) { return d.Text().find(text) != std::string::npos; });
}
ShapePtr Shape::FindShapeByPropertyLabel(std::string_view label) const {
  return FirstOf(*this, [&](const Shape& d) { return HasLabel(d, label); });
}
std::vector<ShapePtr> Shape::FindShapesByPropertyLabel(std::string_view label) const {
  return AllOf(*this, [&](const Shape& d) { return HasLabel(d, label); });
}
ShapePtr Shape::FindShapeByPropertyLabelValue(std::string_view label, std::string_view value) const {
  return FirstOf(*this, [&](const Shape& d) { return HasLabelValue(d, label, value); });
}
std::vector<ShapePtr> Shape::FindShapesByPropertyLabelValue(std::string_view label, std::string_view value) const {
  return AllOf(*this, [&](const Shape& d) { return HasLabelValue(d, label, value); });
}
std::vector<ShapePtr> Shape::FindShapesByMaster(std::string_view master_id, std::string_view master_shape_id) const {
  // Both IDs must agree, since a master shape ID has meaning only within its own master.
  return AllOf(*this, [&](const Shape& d) { return d.MasterPageID == master_id && d.MasterShapeID == master_shape_id; });
}
ShapePtr Shape::FindShapeByAttr(std::string_view attr, std::string_view value) const {
  return FirstOf(*this, [&](const Shape& d) { return Attr(d.xml, attr) == value; });
}

// An invalid pattern is reported as an error, so an empty list means that nothing matched.
Result<std::vector<ShapePtr>> Shape::FindShapesByRegex(std::string_view pattern) const {
  RE2::Options opts;
  // The error goes back to the caller, so RE2 need not log it as well.
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re.ok()) return Fail(fmt::format("invalid regex {}: {}", Quoted(pattern), re.error()));
  return AllOf(*this, [&](const Shape& d) {
    // Kept in a variable because input and match only point into it.
    std::string text = d.Text();
    re2::StringPiece input(text), match;
    // The leftmost match decides: an empty one selects nothing even when a longer
    // match starts further on.
    return re.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1) && !match.empty();
  });
}

// ---------------------------------------------------------------------------------
// Page operations built on the shape's

ShapePtr Page::FindShapeByPropertyLabel(std::string_view label) const {
  auto c = shapes();
  return c.empty() ? nullptr : c.front()->FindShapeByPropertyLabel(label);
}

std::vector<ShapePtr> Page::FindShapesByPropertyLabel(std::string_view label) const {
  std::vector<ShapePtr> out;
  for (const ShapePtr& c : shapes()) Append(out, c->FindShapesByPropertyLabel(label));
  return out;
}

ShapePtr Page::FindShapeByPropertyLabelValue(std::string_view label, std::string_view value) const {
  for (const ShapePtr& c : shapes()) {
    // Containers are searched in page order, and the first hit ends the search.
    if (ShapePtr s = c->FindShapeByPropertyLabelValue(label, value)) return s;
  }
  return nullptr;
}

std::vector<ShapePtr> Page::FindShapesByPropertyLabelValue(std::string_view label, std::string_view value) const {
  std::vector<ShapePtr> out;
  for (const ShapePtr& c : shapes()) Append(out, c->FindShapesByPropertyLabelValue(label, value));
  return out;
}

void Page::FindReplace(std::string_view search, std::string_view replacement) {
  for (const ShapePtr& c : shapes()) {
    // Replacement starts with the children; the records returned by shapes() keep their own text.
    // Each child then handles its descendants itself.
    for (const ShapePtr& m : c->ChildShapes()) m->FindReplace(search, replacement);
  }
}

void Page::ApplyTextContext(const std::map<std::string, std::string>& values) {
  for (const ShapePtr& c : shapes()) {
    for (const ShapePtr& m : c->ChildShapes()) m->ApplyTextFilter(values);
  }
}

void Page::AutoSize(double margin) {
  double right = 0, top = 0;
  for (const ShapePtr& s : AllShapes()) {
    auto b = s->Bounds();
    right = std::max(right, b[2]);
    top = std::max(top, b[3]);
  }
  // Without anything to the right of or above the origin, the page keeps its size.
  if (right > 0 || top > 0) {
    SetWidth(right + margin);
    SetHeight(top + margin);
  }
}

// A null argument matches any shape on that side, so passing two nulls removes all the page's
// connections. Direction matters: from is compared with FromSheet and to with ToSheet. Returns the
// number removed.
int Page::DisconnectShapes(const Shape* from, const Shape* to) {
  if (!xml) return 0;
  XMLNode root = RootElement(*xml);
  if (!root) return 0;
  std::string from_id = from ? from->ID : "", to_id = to ? to->ID : "";
  int n = 0;
  for (XMLNode c : SelectAll(root, ".//Connect")) {
    if (!from_id.empty() && Attr(c, "FromSheet") != from_id) continue;
    if (!to_id.empty() && Attr(c, "ToSheet") != to_id) continue;
    Detach(c);
    ++n;
  }
  return n;
}

Result<std::vector<ShapePtr>> Page::UngroupShape(const ShapePtr& group) {
  if (!group || !group->xml) return Fail(Error(ErrShapeNotFound));
  if (group->ShapeType != "Group") return Fail(Error(ErrNotGroup));
  // Ungrouping only shifts the members, which cannot reproduce a rotated or mirrored group, so
  // those are refused before anything changes.
  if (group->Angle() != 0 || group->CellValue("FlipX") == "1" || group->CellValue("FlipY") == "1") {
    return Fail(Error(ErrUngroupUnsupported));
  }
  XMLNode parent = group->xml.parent();
  if (!parent) return Fail(fmt::format("group {} has no parent container", group->ID));
  // The group's lower left corner, the origin of its members' coordinates. This undoes
  // PlaceInGroupBox(): with group pin 3 and local pin 2, dx is 1 and a member at 0.5 lands at 1.5.
  double dx = group->X() - group->LocX(), dy = group->Y() - group->LocY();
  // The list is taken before the loop starts pulling elements out of the group.
  std::vector<ShapePtr> members = group->ChildShapes();
  std::vector<ShapePtr> out;
  ShapeParent* new_parent = group->Parent ? group->Parent : this;
  for (const ShapePtr& m : members) {
    m->SetX(dx + m->X());
    m->SetY(dy + m->Y());
    // Each member goes directly before the group, so together they keep their order and take over
    // the group's place among its siblings.
    parent.insert_move_before(m->xml, group->xml);
    // A fresh record is needed because the member now belongs to the group's parent; the old one
    // was made as a child of the group.
    ShapePtr rec = newShape(m->xml, new_parent, this);
    rec->parent_hold = group->parent_hold;
    out.push_back(rec);
  }
  // Runs after the moves, when the members are no longer inside the group. Done earlier, it would
  // also delete the connections of the members, which are to stay on the page.
  group->removeOrphanConnects();
  Detach(group->xml);
  return out;
}

}  // namespace lantix::vsdx
