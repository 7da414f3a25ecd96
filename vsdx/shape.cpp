/*
 * Builds records over Shape elements and answers reads of cells and text, falling back on the
 * master when the shape itself has nothing. newShape indexes the cells and sections of an element;
 * masterShapeIn finds the matching master shape and builds it with newShape in turn, passing on a
 * ResolveChain so that loops end. CellValue, CellFormula and Text walk from master to master
 * through Inherited. Cell writes go through ensureCell, which creates a local cell first, so the
 * master stays unchanged. ChildShapes builds new records at each call, while the element tree
 * beneath them is shared.
 */
#include "vsdx/shape.h"

#include <algorithm>

#include <fmt/format.h>

#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {

void Cell::SetUnit(std::string_view u) {
  // An empty unit takes the attribute away instead of leaving an empty one.
  if (u.empty()) {
    xml.remove_attribute("U");
  } else {
    SetAttr(xml, "U", u);
  }
}

void Cell::SetError(std::string_view e) {
  if (e.empty()) {
    xml.remove_attribute("E");
  } else {
    SetAttr(xml, "E", e);
  }
}

std::string Cell::String() const {
  std::string s = "Cell: name=" + Name() + " val=" + Value() + " func=" + Formula();
  if (!Unit().empty()) s += " unit=" + Unit();
  if (!Error().empty()) s += " err=" + Error();
  return s;
}

bool ResolveChain::Contains(const XMLNode& n) const {
  // Nodes compare by identity, so two elements with equal content count as different.
  return std::find(visited.begin(), visited.end(), n) != visited.end();
}

std::string collectText(const XMLNode& element) {
  std::string out;
  // Document order, without recursion: text and CDATA of every descendant.
  XMLNode n = element.first_child();
  while (n) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
    if (n.type() == pugi::node_element && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != element && !n.next_sibling()) n = n.parent();
    // The climb ends at element itself, so text that follows it in its parent is left out.
    if (!n || n == element) break;
    n = n.next_sibling();
  }
  return out;
}

namespace {

void IndexRowCells(Shape& s, XMLNode row, const std::string& prefix) {
  // Rows that share a prefix overwrite one another, so with two LineTo rows Geometry/LineTo/X
  // holds the cell of the later one.
  for (XMLNode c : ChildElements(row, "Cell")) s.Cells[prefix + std::string(Attr(c, "N"))] = Cell(c, &s);
}

// The Shape elements of a member container, depth first, groups followed by their members.
void WalkShapeElements(XMLNode container, std::vector<XMLNode>& out) {
  for (XMLNode c : ChildElements(container, "Shape")) {
    out.push_back(c);
    if (Attr(c, "Type") == "Group") {
      if (XMLNode members = FirstChild(c, "Shapes")) WalkShapeElements(members, out);
    }
  }
}

}  // namespace

ShapePtr newShape(XMLNode element, ShapeParent* parent, Page* page, ResolveChain* chain) {
  auto s = std::make_shared<Shape>();
  s->xml = element;
  s->Parent = parent;
  s->page = page;
  // The chain is copied, so shapes resolved side by side do not count as visits of each other;
  // adding this element afterwards makes a master that leads back here detectable.
  if (chain) s->chain_ = *chain;
  s->chain_.visited.push_back(element);
  s->ID = Attr(element, "ID");
  s->MasterShapeID = Attr(element, "MasterShape");
  s->MasterPageID = Attr(element, "Master");
  s->ShapeType = Attr(element, "Type");
  s->ShapeName = Attr(element, "NameU");
  if (s->ShapeName.empty()) s->ShapeName = Attr(element, "Name");
  // A group member without a Master of its own belongs to its group's master, where its
  // MasterShape attribute names the counterpart.
  if (s->MasterPageID.empty()) {
    if (auto* group = dynamic_cast<Shape*>(parent)) s->MasterPageID = group->MasterPageID;
  }
  for (XMLNode c : ChildElements(element, "Cell")) s->Cells[std::string(Attr(c, "N"))] = Cell(c, s.get());
  for (XMLNode sec : ChildElements(element, "Section")) {
    if (Attr(sec, "N") != "Geometry") continue;
    long long ix;
    // Without a readable IX the section takes its position: 0 when it is first, 1 when second.
    if (!ParseInt(Attr(sec, "IX"), ix)) ix = static_cast<long long>(s->Geometries.size());
    GeometryPtr g = newGeometry(sec, s.get(), ix, &s->chain_);
    s->Geometries.push_back(g);
    if (!s->geometry) s->geometry = g;
    for (XMLNode row : ChildElements(sec, "Row")) {
      std::string t(Attr(row, "T"));
      if (!t.empty()) IndexRowCells(*s, row, "Geometry/" + t + "/");
    }
  }
  // A shape with no geometry section draws with its master's. The records are new and name this
  // shape as owner, while the xml handles and cell records are still the master's, so an edit
  // needs a row of its own first.
  if (s->Geometries.empty() && page && page->vis &&
      s->chain_.visited.size() <= static_cast<std::size_t>(kMaxMasterDepth)) {
    if (ShapePtr master = s->masterShapeIn(s->chain_)) {
      for (const GeometryPtr& mg : master->Geometries) {
        auto g = std::make_shared<Geometry>();
        g->xml = mg->xml;
        g->Cells = mg->Cells;
        g->shape = s.get();
        for (const auto& [key, mrow] : mg->Rows) {
          auto row = std::make_shared<GeometryRow>();
          row->geometry = g;
          row->xml = mrow->xml;
          row->Cells = mrow->Cells;
          g->Rows[key] = row;
        }
        s->Geometries.push_back(g);
      }
      if (!s->Geometries.empty()) s->geometry = s->Geometries.front();
    }
  }
  if (XMLNode control = SelectFirst(element, "Section[@N='Control']")) {
    for (XMLNode row : ChildElements(control, "Row")) {
      std::string n(Attr(row, "N"));
      if (!n.empty()) IndexRowCells(*s, row, "Control/" + n + "/");
    }
  }
  if (XMLNode row = FirstChild(SelectFirst(element, "Section[@N='Character']"), "Row")) IndexRowCells(*s, row, "Char.");
  if (XMLNode row = FirstChild(SelectFirst(element, "Section[@N='Paragraph']"), "Row")) IndexRowCells(*s, row, "Para.");
  return s;
}

ShapePtr newShapeOf(XMLNode element, const ShapePtr& group, Page* page, ResolveChain* chain) {
  ShapePtr s = newShape(element, group.get(), page, chain);
  s->parent_hold = group;
  return s;
}

std::string Shape::String() const { return fmt::format("<Shape ID={} type={} text='{}'>", ID, ShapeType, Text()); }

bool Shape::IsMasterShape() const { return page && page->IsMasterPage(); }

Page* Shape::MasterPage() const {
  if (!page || !page->vis) return nullptr;
  for (const auto& m : page->vis->MasterPages) {
    if (m->pageID == MasterPageID) return m.get();
  }
  return nullptr;
}

// Looks for the member whose ID equals MasterShapeID and falls back on the first shape of the
// master when the ID is empty or not found.
ShapePtr Shape::masterShapeIn(ResolveChain& chain) const {
  Page* master = MasterPage();
  if (!master || !master->xml) return nullptr;
  XMLNode shapes = FirstChild(RootElement(*master->xml), "Shapes");
  XMLNode first = FirstChild(shapes, "Shape");
  if (!first) return nullptr;
  XMLNode found = first;
  if (!MasterShapeID.empty()) {
    std::vector<XMLNode> members;
    if (Attr(first, "Type") == "Group") {
      if (XMLNode m = FirstChild(first, "Shapes")) WalkShapeElements(m, members);
    } else {
      // A member container of a plain shape is its own element.
      WalkShapeElements(first, members);
    }
    for (const XMLNode& m : members) {
      if (Attr(m, "ID") == MasterShapeID) {
        found = m;
        break;
      }
    }
  }
  // Ends a loop, as when a shape inside a master names that same master, and gives up once more
  // than 64 elements have been visited.
  if (chain.Contains(found) || chain.visited.size() > static_cast<std::size_t>(kMaxMasterDepth)) return nullptr;
  // Only the shape needed is built, with the parent it has in the master.
  XMLNode parent_el = found.parent();
  ShapePtr holder;
  ShapeParent* parent = master;
  if (parent_el && parent_el != shapes && NameMatches(parent_el.name(), "Shapes")) {
    if (XMLNode group = parent_el.parent(); group && NameMatches(group.name(), "Shape")) {
      holder = newShape(group, master, master, &chain);
      parent = holder.get();
    }
  }
  ShapePtr s = newShape(found, parent, master, &chain);
  // Parent is a raw pointer; without this hold the group record would be gone when the function
  // returns.
  s->parent_hold = holder;
  return s;
}

ShapePtr Shape::MasterShape() const {
  ResolveChain chain = chain_;
  return masterShapeIn(chain);
}

namespace {

// Follows the master chain from `s` until `pick` answers; none at a repeat or too deep.
template <typename Pick>
std::string Inherited(const Shape& s, Pick pick) {
  std::string out;
  // An answer may be empty and still ends the search, so a local cell with an empty V hides the
  // master's value.
  if (pick(s, out)) return out;
  if (s.MasterPageID.empty()) return {};
  ShapePtr cur = s.MasterShape();
  while (cur) {
    if (pick(*cur, out)) return out;
    if (cur->MasterPageID.empty()) return {};
    cur = cur->MasterShape();
  }
  return {};
}

}  // namespace

std::string Shape::CellValue(std::string_view key) const {
  return Inherited(*this, [&](const Shape& s, std::string& out) {
    auto it = s.Cells.find(key);
    if (it == s.Cells.end()) return false;
    out = it->second.Value();
    return true;
  });
}

std::string Shape::CellFormula(std::string_view key) const {
  return Inherited(*this, [&](const Shape& s, std::string& out) {
    auto it = s.Cells.find(key);
    if (it == s.Cells.end()) return false;
    out = it->second.Formula();
    return true;
  });
}

std::string Shape::Text() const {
  return Inherited(*this, [&](const Shape& s, std::string& out) {
    XMLNode t = FirstChild(s.xml, "Text");
    if (!t) return false;
    out = collectText(t);
    return true;
  });
}

Cell* Shape::ensureCell(std::string_view name, std::string_view skipped_attr) {
  if (auto it = Cells.find(name); it != Cells.end()) return &it->second;
  if (page && page->vis) page->vis->Touch();
  XMLNode last_cell;
  for (XMLNode c : ChildElements(xml, "Cell")) last_cell = c;
  // New cells follow the last Cell, or come first when there is none, so they do not land behind
  // the sections.
  XMLNode cell = last_cell ? xml.insert_child_after("Cell", last_cell) : xml.prepend_child("Cell");
  SetAttr(cell, "N", name);
  if (!MasterPageID.empty()) {
    if (ShapePtr m = MasterShape()) {
      if (auto mc = m->Cells.find(name); mc != m->Cells.end()) {
        // Setting Width to 3 where the master has V 2, F and U copies F and U, and the caller
        // writes V; without the copy the local cell would hide the master's formula and unit.
        for (pugi::xml_attribute a = mc->second.xml.first_attribute(); a; a = a.next_attribute()) {
          std::string_view local = LocalName(a.name());
          if (local == skipped_attr) continue;
          SetAttr(cell, local, a.value());
        }
      }
    }
  }
  // The returned pointer stays good as more cells are added, since a std::map does not move its
  // entries.
  return &Cells.emplace(std::string(name), Cell(cell, this)).first->second;
}

void Shape::SetCellValue(std::string_view name, std::string_view text) { ensureCell(name, "V")->SetValue(text); }
void Shape::SetCellFormula(std::string_view name, std::string_view text) {
  ensureCell(name, "F")->SetFormula(text);
}

void Shape::SetText(std::string_view text) {
  std::string t(text);
  if (XMLNode el = FirstChild(xml, "Text")) {
    for (XMLNode c : ChildElements(el)) el.remove_child(c);
    // Character data right after the Text element, within the shape, goes too; the loop stops at
    // the first other node.
    while (XMLNode next = el.next_sibling()) {
      if (next.type() != pugi::node_pcdata && next.type() != pugi::node_cdata) break;
      xml.remove_child(next);
    }
    while (XMLNode first = el.first_child()) {
      if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata) break;
      el.remove_child(first);
    }
    if (!t.empty()) el.prepend_child(pugi::node_pcdata).set_value(t.c_str());
    return;
  }
  XMLNode el = AddShapeChild(xml, "Text");
  if (!t.empty()) el.append_child(pugi::node_pcdata).set_value(t.c_str());
}

ShapePtr Shape::ParentShape() const {
  auto* s = dynamic_cast<Shape*>(Parent);
  if (!s) return nullptr;
  if (ShapePtr held = std::dynamic_pointer_cast<Shape>(parent_hold)) return held;
  if (ShapePtr owned = s->weak_from_this().lock()) return owned;
  // Aliasing an empty pointer gives one that does not own: it is usable just as long as the parent
  // record lives.
  return ShapePtr(ShapePtr(), s);
}

std::vector<ShapePtr> Shape::ChildShapes() const {
  // Groups keep members under a Shapes element; for other types the shape's own element is
  // searched directly.
  XMLNode container = ShapeType == "Group" ? FirstChild(xml, "Shapes") : xml;
  std::vector<ShapePtr> out;
  if (!container) return out;
  // Members keep this record alive as their parent.
  ShapePtr self = std::const_pointer_cast<Shape>(weak_from_this().lock());
  if (!self) self = ShapePtr(ShapePtr(), const_cast<Shape*>(this));
  for (XMLNode c : ChildElements(container, "Shape")) out.push_back(newShapeOf(c, self, page));
  return out;
}

std::vector<ShapePtr> Shape::AllShapes() const {
  std::vector<ShapePtr> out;
  for (const ShapePtr& c : ChildShapes()) {
    out.push_back(c);
    if (c->ShapeType == "Group") {
      for (ShapePtr& d : c->AllShapes()) out.push_back(std::move(d));
    }
  }
  return out;
}

long long Shape::GetMaxID() const {
  long long best = 0, v;
  // An ID that is not a number counts as 0. A group with ID 5 and members 7 and 6 gives 7.
  if (ParseInt(ID, v)) best = v;
  if (ShapeType == "Group") {
    for (const ShapePtr& c : ChildShapes()) best = std::max(best, c->GetMaxID());
  }
  return best;
}

void Shape::removeChildShape(const Shape& child) {
  // Just direct members are detached; a shape deeper down or in another group leaves the tree as
  // it is.
  XMLNode container = ShapeType == "Group" ? FirstChild(xml, "Shapes") : xml;
  if (container && child.xml.parent() == container) Detach(child.xml);
}

}  // namespace lantix::vsdx
