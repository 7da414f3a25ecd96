/*
 * Reads style sheets out of the document XML into StyleSheet snapshots, looks cells up along the
 * chain of parent sheets, and writes changes back. The lookups on VisioFile find an element and
 * hand it to parseStyleSheet, which copies attributes and cells but keeps the element handle, so
 * that SetCell can change the XML and the snapshot together. A cell's name alone decides its
 * class, and the class picks which of the three parent IDs the inheritance walk follows. Two
 * lookups of one sheet give separate snapshots, so a cell set through one does not show in the
 * cells map of the other.
 */
#include "vsdx/styles.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

// These lists drive inheritance: a cell missing from them is not classed as line or fill, and its
// lookup then follows another parent sheet.
constexpr std::string_view kLineCells[] = {"LineWeight",    "LineColor",          "LinePattern",     "Rounding",
                                           "EndArrow",      "BeginArrow",         "EndArrowSize",    "BeginArrowSize",
                                           "LineCap",       "LineColorTrans",     "LineGradientEnabled",
                                           "LineGradientDir", "LineGradientAngle"};
constexpr std::string_view kFillCells[] = {
    "FillForegnd",      "FillBkgnd",        "FillPattern",          "FillForegndTrans",     "FillBkgndTrans",
    "FillGradientEnabled", "FillGradientDir", "FillGradientAngle",  "ShdwForegnd",          "ShdwBkgnd",
    "ShdwPattern",      "ShdwForegndTrans", "ShdwBkgndTrans",       "ShapeShdwType",        "ShapeShdwOffsetX",
    "ShapeShdwOffsetY", "ShapeShdwObliqueAngle", "ShapeShdwScaleFactor", "ShapeShdwBlur"};
constexpr std::string_view kTextCells[] = {"VerticalAlign", "TextBkgnd",   "TextBkgndTrans", "TextDirection",
                                           "LeftMargin",    "RightMargin", "TopMargin",      "BottomMargin"};

// The word Themed (any case, blanks around it): the value is the theme's to give.
bool IsThemedWord(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() != 6) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != "themed"[i]) return false;
  }
  return true;
}

template <std::size_t N>
bool In(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// The first section of that name decides the result; rows in a second section with the same name
// are not collected.
std::vector<XMLNode> RowsOf(const XMLNode& sheet, std::string_view section) {
  for (XMLNode s : ChildElements(sheet, "Section")) {
    if (Attr(s, "N") == section) return ChildElements(s, "Row");
  }
  return {};
}

XMLNode StyleSheetsElement(const VisioFile& vis) {
  if (!vis.documentXML) return {};
  return SelectFirst(*vis.documentXML, "//StyleSheets");
}

}  // namespace

bool isTextProperty(std::string_view name) {
  return name.starts_with("Char.") || name.starts_with("Para.") || In(kTextCells, name);
}

// The table is built on the first call, and its string_view keys stay valid because they point at
// string literals. Line and fill names must match exactly, while text cells are also recognised by
// prefix, so Char.Size is Text without being listed.
StyleClass styleClassOf(std::string_view name) {
  static const std::unordered_map<std::string_view, StyleClass> kClasses = [] {
    std::unordered_map<std::string_view, StyleClass> m;
    for (std::string_view n : kLineCells) m.emplace(n, StyleClass::Line);
    for (std::string_view n : kFillCells) m.emplace(n, StyleClass::Fill);
    return m;
  }();
  if (auto it = kClasses.find(name); it != kClasses.end()) return it->second;
  if (isTextProperty(name)) return StyleClass::Text;
  return StyleClass::None;
}

StyleSheetPtr parseStyleSheet(XMLNode element, VisioFile* vis) {
  auto s = std::make_shared<StyleSheet>();
  s->ID = Attr(element, "ID");
  s->Name = Attr(element, "Name");
  s->NameU = Attr(element, "NameU");
  s->LineStyle = Attr(element, "LineStyle");
  s->FillStyle = Attr(element, "FillStyle");
  s->TextStyle = Attr(element, "TextStyle");
  for (XMLNode c : ChildElements(element, "Cell")) {
    std::string_view n = Attr(c, "N");
    // Cells without a name are skipped, and a repeated name keeps the value of the last cell.
    // Sections with a repeated name are collected side by side instead.
    if (!n.empty()) s->cells[std::string(n)] = Attr(c, "V");
  }
  for (XMLNode sec : ChildElements(element, "Section")) {
    std::string_view n = Attr(sec, "N");
    if (!n.empty()) s->sections[std::string(n)].push_back(sec);
  }
  s->vis = vis;
  s->xml = element;
  return s;
}

std::string StyleSheet::CellValue(std::string_view name) const {
  auto it = cells.find(name);
  return it == cells.end() ? std::string() : it->second;
}

// LineStyle is also the answer for class None, so a cell such as Width inherits through the line
// parent. The result refers to a member and lives no longer than this sheet.
const std::string& StyleSheet::getParentStyleID(std::string_view name) const {
  switch (styleClassOf(name)) {
    case StyleClass::Fill: return FillStyle;
    case StyleClass::Text: return TextStyle;
    default: return LineStyle;
  }
}

std::string StyleSheet::CellValueWithInheritance(std::string_view name, const StyleSheetLookup& lookup,
                                                 bool skip_themed) const {
  // Sheets may inherit from each other around a loop of any length (an uploaded
  // stencil can say anything): a sheet met a second time ends the walk.
  std::vector<std::string_view> visited;
  const StyleSheet* cur = this;
  StyleSheetPtr hold;
  std::vector<StyleSheetPtr> held;  // keeps the IDs in `visited` alive
  auto seen = [&](std::string_view id) { return std::find(visited.begin(), visited.end(), id) != visited.end(); };
  while (cur) {
    // An empty value counts as a missing cell, so the search goes on to the parent.
    if (auto it = cur->cells.find(name); it != cur->cells.end() && !it->second.empty()) {
      if (!skip_themed || !IsThemedWord(it->second)) return it->second;
    }
    // The ID is tested here as well as below, because a lookup may hand back a sheet whose own ID
    // differs from the one asked for.
    if (seen(cur->ID)) return {};
    visited.push_back(cur->ID);
    const std::string& parent = cur->getParentStyleID(name);
    // An empty parent ID is the top of the chain. With parents 3 -> 5 -> 3, the walk at 5 finds 3
    // in visited and returns empty text without loading it again.
    if (parent.empty() || parent == cur->ID || seen(parent)) return {};
    if (lookup) {
      hold = lookup(parent);
    } else {
      hold = vis ? vis->StyleSheetByID(parent) : nullptr;
    }
    if (hold) held.push_back(hold);
    cur = hold.get();
  }
  return {};
}

std::vector<XMLNode> StyleSheet::Section(std::string_view name) const {
  auto it = sections.find(name);
  return it == sections.end() ? std::vector<XMLNode>{} : it->second;
}

std::vector<XMLNode> StyleSheet::CharacterSection() const { return RowsOf(xml, "Character"); }
std::vector<XMLNode> StyleSheet::ParagraphSection() const { return RowsOf(xml, "Paragraph"); }

void StyleSheet::SetCell(std::string_view name, std::string_view value) {
  if (!xml) return;
  // The document is marked before the XML is changed; a sheet without an element returned above
  // and leaves both the XML and the map alone.
  if (vis) vis->Touch();
  for (XMLNode c : ChildElements(xml, "Cell")) {
    if (Attr(c, "N") == name) {
      SetAttr(c, "V", value);
      cells[std::string(name)] = value;
      return;
    }
  }
  XMLNode c = xml.append_child("Cell");
  SetAttr(c, "N", name);
  SetAttr(c, "V", value);
  cells[std::string(name)] = value;
}

std::vector<StyleSheetPtr> VisioFile::StyleSheets() const {
  std::vector<StyleSheetPtr> out;
  XMLNode list = StyleSheetsElement(*this);
  // The sheets need a non-const owner because SetCell calls Touch on it, hence the const_cast in
  // this const method.
  for (XMLNode s : ChildElements(list, "StyleSheet")) out.push_back(parseStyleSheet(s, const_cast<VisioFile*>(this)));
  return out;
}

StyleSheetPtr VisioFile::StyleSheetByID(std::string_view id) const {
  // Only the sheet asked for is read: a walk up the parents asks once per step.
  for (XMLNode s : ChildElements(StyleSheetsElement(*this), "StyleSheet")) {
    if (Attr(s, "ID") == id) return parseStyleSheet(s, const_cast<VisioFile*>(this));
  }
  return nullptr;
}

StyleSheetPtr VisioFile::StyleSheetByName(std::string_view name) const {
  for (XMLNode s : ChildElements(StyleSheetsElement(*this), "StyleSheet")) {
    if (Attr(s, "NameU") == name || Attr(s, "Name") == name) return parseStyleSheet(s, const_cast<VisioFile*>(this));
  }
  return nullptr;
}

StyleSheetPtr VisioFile::CreateStyleSheet(std::string_view name) {
  if (!documentXML) return nullptr;
  XMLNode list = StyleSheetsElement(*this);
  if (!list) {
    XMLNode root = RootElement(*documentXML);
    if (!root) return nullptr;
    list = root.append_child("StyleSheets");
  }
  long long best = -1;
  for (XMLNode s : ChildElements(list, "StyleSheet")) {
    std::string_view id = Attr(s, "ID");
    long long v = 0;
    // An empty ID counts as 0 and an unreadable one is ignored. IDs 0, 3 and 7 give 8.
    if (id.empty() || ParseInt(id, v)) best = std::max(best, v);
  }
  // Numbering starts at 1 even in an empty list: the new sheet names 0 as its parent, so with ID 0
  // it would be its own parent.
  long long id = best < 0 ? 1 : best + 1;
  XMLNode s = list.append_child("StyleSheet");
  SetAttr(s, "ID", std::to_string(id));
  SetAttr(s, "NameU", name);
  SetAttr(s, "Name", name);
  SetAttr(s, "LineStyle", "0");
  SetAttr(s, "FillStyle", "0");
  SetAttr(s, "TextStyle", "0");
  Touch();
  return parseStyleSheet(s, this);
}

}  // namespace lantix::vsdx
