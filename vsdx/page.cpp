#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {

bool Page::IsMasterPage() const {
  if (!vis || !vis->mastersXML || MasterUniqueID.empty()) return false;
  for (XMLNode m : ChildElements(vis->mastersXML, "Master")) {
    if (Attr(m, "UniqueID") == MasterUniqueID) return true;
  }
  return false;
}

XMLNode Page::pagesheetXML() const {
  if (!vis) return {};
  if (vis->pagesXML) {
    for (XMLNode p : ChildElements(RootElement(*vis->pagesXML), "Page")) {
      if (Attr(p, "ID") != pageID) continue;
      if (XMLNode sheet = FirstChild(p, "PageSheet")) return sheet;
    }
  }
  if (vis->mastersXML) {
    for (XMLNode m : ChildElements(vis->mastersXML, "Master")) {
      if (Attr(m, "ID") != pageID) continue;
      if (XMLNode sheet = FirstChild(m, "PageSheet")) return sheet;
    }
  }
  return {};
}

double Page::Width() const { return toFloat(Attr(SelectFirst(pagesheetXML(), "Cell[@N='PageWidth']"), "V")); }
double Page::Height() const { return toFloat(Attr(SelectFirst(pagesheetXML(), "Cell[@N='PageHeight']"), "V")); }

namespace {
// A value that readers of the format cannot draw is not written.
void SetNumber(XMLNode cell, double v) {
  if (cell && std::isfinite(v)) SetAttr(cell, "V", fmtFloat(v));
}
}  // namespace

void Page::SetWidth(double w) { SetNumber(SelectFirst(pagesheetXML(), "Cell[@N='PageWidth']"), w); }
void Page::SetHeight(double h) { SetNumber(SelectFirst(pagesheetXML(), "Cell[@N='PageHeight']"), h); }

int Page::IndexNum() const {
  if (!vis) return -1;
  for (std::size_t i = 0; i < vis->Pages.size(); ++i) {
    if (vis->Pages[i].get() == this) return static_cast<int>(i);
  }
  return -1;
}

Page* Page::BackgroundPage() const {
  std::string id(Attr(SelectFirst(pagesheetXML(), "Cell[@N='BackPage']"), "V"));
  if (id.empty() || !vis) return nullptr;
  for (const auto& p : vis->Pages) {
    if (p->pageID == id) return p.get();
  }
  return nullptr;
}

void Page::SetBackgroundPage(const Page* background) {
  XMLNode sheet = pagesheetXML();
  if (!sheet) return;
  XMLNode cell = SelectFirst(sheet, "Cell[@N='BackPage']");
  if (!background) {
    if (cell) sheet.remove_child(cell);
    return;
  }
  if (!cell) {
    cell = sheet.append_child("Cell");
    SetAttr(cell, "N", "BackPage");
  }
  SetAttr(cell, "V", background->pageID);
}

bool Page::IsBackgroundPage() const {
  return Attr(SelectFirst(pagesheetXML(), "Cell[@N='Background']"), "V") == "1";
}

void Page::SetAsBackgroundPage(bool flag) {
  XMLNode sheet = pagesheetXML();
  if (!sheet) return;
  XMLNode cell = SelectFirst(sheet, "Cell[@N='Background']");
  if (!cell) {
    cell = sheet.append_child("Cell");
    SetAttr(cell, "N", "Background");
  }
  SetAttr(cell, "V", flag ? "1" : "0");
}

std::vector<ShapePtr> Page::AllShapesWithBackground() const {
  // Background pages may name each other in a loop: each page is walked once.
  std::vector<const Page*> chain{this};
  for (const Page* bg = BackgroundPage(); bg && std::find(chain.begin(), chain.end(), bg) == chain.end();
       bg = bg->BackgroundPage()) {
    chain.push_back(bg);
  }
  std::vector<ShapePtr> out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (ShapePtr& s : (*it)->AllShapes()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<ShapePtr> Page::shapes() const {
  std::vector<ShapePtr> out;
  if (!xml) return out;
  XMLNode root = RootElement(*xml);
  if (!root) return out;
  for (XMLNode s : ChildElements(root, "Shapes")) {
    out.push_back(newShape(s, const_cast<Page*>(this), const_cast<Page*>(this)));
  }
  return out;
}

std::vector<ShapePtr> Page::ChildShapes() const {
  auto containers = shapes();
  return containers.empty() ? std::vector<ShapePtr>{} : containers.front()->ChildShapes();
}

std::vector<ShapePtr> Page::AllShapes() const {
  auto containers = shapes();
  return containers.empty() ? std::vector<ShapePtr>{} : containers.front()->AllShapes();
}

int Page::SetMaxIDs() {
  for (const ShapePtr& c : shapes()) {
    for (const ShapePtr& s : c->ChildShapes()) MaxID = std::max<long long>(MaxID, s->GetMaxID());
  }
  return MaxID;
}

void Page::SetName(std::string_view new_name) {
  name = new_name;
  if (!vis || !vis->pagesXML) return;
  for (XMLNode p : ChildElements(RootElement(*vis->pagesXML), "Page")) {
    if (Attr(p, "ID") == pageID) {
      SetAttr(p, "Name", new_name);
      SetAttr(p, "NameU", new_name);
      return;
    }
  }
}

void Page::removeChildShape(const Shape& shape) {
  if (!xml) return;
  XMLNode root = RootElement(*xml);
  for (XMLNode s : ChildElements(root, "Shapes")) {
    if (shape.xml.parent() == s) Detach(shape.xml);
  }
}

int Page::AddLayer(std::string_view layer_name) {
  if (!vis || !vis->pagesXML) return -1;
  XMLNode page;
  for (XMLNode p : ChildElements(RootElement(*vis->pagesXML), "Page")) {
    if (Attr(p, "ID") == pageID) {
      page = p;
      break;
    }
  }
  if (!page) return -1;
  XMLNode sheet = FirstChild(page, "PageSheet");
  if (!sheet) sheet = page.append_child("PageSheet");
  XMLNode section = SelectFirst(sheet, "Section[@N='Layer']");
  if (!section) {
    section = sheet.append_child("Section");
    SetAttr(section, "N", "Layer");
  }
  long long next = 0;
  bool any = false;
  for (XMLNode r : ChildElements(section, "Row")) {
    long long ix;
    if (ParseInt(Attr(r, "IX"), ix)) {
      next = any ? std::max(next, ix + 1) : ix + 1;
      any = true;
    }
  }
  XMLNode row = section.append_child("Row");
  SetAttr(row, "IX", std::to_string(next));
  struct LayerCell {
    const char* n;
    std::string v;
    const char* f;
  };
  const LayerCell cells[] = {
      {"Name", std::string(layer_name), nullptr}, {"Color", "0", "No Formula"}, {"Status", "0", "No Formula"},
      {"Visible", "1", nullptr}, {"Print", "1", nullptr}, {"Active", "0", nullptr}, {"Lock", "0", nullptr},
      {"Snap", "1", nullptr}, {"Glue", "1", nullptr}, {"NameUniv", "", "No Formula"},
      {"ColorTrans", "0", "No Formula"},
  };
  for (const LayerCell& c : cells) {
    XMLNode cell = row.append_child("Cell");
    SetAttr(cell, "N", c.n);
    SetAttr(cell, "V", c.v);
    if (c.f) SetAttr(cell, "F", c.f);
  }
  return static_cast<int>(next);
}

namespace {

template <typename Match>
ShapePtr FirstIn(const std::vector<ShapePtr>& containers, Match match) {
  for (const ShapePtr& c : containers) {
    for (ShapePtr& s : c->AllShapes()) {
      if (match(*s)) return s;
    }
  }
  return nullptr;
}

}  // namespace

ShapePtr Page::FindShapeByID(std::string_view id) const {
  return FirstIn(shapes(), [&](const Shape& s) { return s.ID == id; });
}

std::vector<ShapePtr> Page::FindShapesByID(std::string_view id) const {
  for (const ShapePtr& c : shapes()) {
    std::vector<ShapePtr> found;
    for (ShapePtr& s : c->AllShapes()) {
      if (s->ID == id) found.push_back(std::move(s));
    }
    if (!found.empty()) return found;
  }
  return {};
}

ShapePtr Page::FindShapeByText(std::string_view text) const {
  return FirstIn(shapes(), [&](const Shape& s) { return s.Text().find(text) != std::string::npos; });
}

std::vector<ShapePtr> Page::FindShapesByText(std::string_view text) const {
  std::vector<ShapePtr> out;
  for (const ShapePtr& c : shapes()) {
    for (ShapePtr& s : c->AllShapes()) {
      if (s->Text().find(text) != std::string::npos) out.push_back(std::move(s));
    }
  }
  return out;
}

ShapePtr Page::FindShapeByAttr(std::string_view attr, std::string_view value) const {
  return FirstIn(shapes(), [&](const Shape& s) { return Attr(s.xml, attr) == value; });
}

std::vector<ShapePtr> Page::FindShapesWithSameMaster(const Shape& shape) const {
  std::vector<ShapePtr> out;
  for (ShapePtr& s : AllShapes()) {
    if (s->MasterShapeID == shape.MasterShapeID && s->MasterPageID == shape.MasterPageID) out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<ShapePtr>> Page::FindShapesByRegex(std::string_view pattern) const {
  auto c = shapes();
  if (c.empty()) return std::vector<ShapePtr>{};
  return c.front()->FindShapesByRegex(pattern);
}

}  // namespace lantix::vsdx
