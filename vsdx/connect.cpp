/*
 * Models the glue rows that tie connectors to shapes on a page, and draws new glued connectors
 * between two shapes. A row stores only shape IDs, so its shapes are looked up on the page when
 * asked for. Drawing copies a keyed connector shape out of a template package held in memory,
 * brings in template masters if the package has none, points the copy's triggers at the two
 * shapes, adds two glue rows and sets the end points. Masters must be in place before the new
 * shape is given its master ID.
 */
#include "vsdx/connect.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "vsdx/embedded.h"
#include "vsdx/names.h"
#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"
#include "vsdx/zip.h"

namespace lantix::vsdx {

Connect newConnect(XMLNode element, Page* page) {
  Connect c;
  c.xml = element;
  c.page = page;
  c.FromID = Attr(element, "FromSheet");
  c.ToID = Attr(element, "ToSheet");
  c.FromRel = Attr(element, "FromCell");
  c.ToRel = Attr(element, "ToCell");
  return c;
}

std::string Connect::String() const {
  return fmt::format("Connect: from={} to={} connector_id={} shape_id={}", FromID, ToID, FromID, ToID);
}

// Both lookups run against the page on each call, so they give null once the shape is gone or when
// the row has no page.
ShapePtr Connect::GetShape() const { return page ? page->FindShapeByID(ToID) : nullptr; }
ShapePtr Connect::ConnectorShape() const { return page ? page->FindShapeByID(FromID) : nullptr; }

// Takes the row out of its tree and clears the handle, so a second call does nothing. FromID and
// ToID keep their values.
void Connect::Remove() {
  if (!xml) return;
  Detach(xml);
  xml = XMLNode();
}

// Template shapes are recognised by their text on the template's first page; the key is that text.
ShapePtr Media::find(std::string_view key) const {
  if (!vis || vis->Pages.empty()) return nullptr;
  if (auto it = found_.find(key); it != found_.end()) return it->second;
  ShapePtr s = vis->Pages.front()->FindShapeByText(key);
  // A miss is stored too, as null, so a key that is not in the template is searched for only once.
  found_.emplace(std::string(key), s);
  return s;
}

// Gives the relationships of the template's first page as text, or nullopt when there is no
// template, page or relationships part.
std::optional<std::string> Media::RelsXML() const {
  if (!vis || vis->Pages.empty() || !vis->Pages.front()->RelsXML) return std::nullopt;
  return serializePart(*vis->Pages.front()->RelsXML);
}

Status Media::Close() {
  if (vis) vis->Close();
  return Ok();
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. If zipping fails the string is empty, and every later call returns the same empty string.
const std::string& ConnectorTemplateBytes() {
  static const std::string bytes = [] {
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    for (std::size_t i = 0; i < embedded::kConnectorTemplateCount; ++i) {
      const embedded::File& f = embedded::kConnectorTemplate[i];
      entries.emplace_back(f.name, std::string_view(reinterpret_cast<const char*>(f.data), f.size));
    }
    // Content types first, as readers of the packaging format expect.
    std::stable_partition(entries.begin(), entries.end(), [](const auto& e) { return e.first == "[Content_Types].xml"; });
    return WriteZip(entries).value_or(std::string());
  }();
  return bytes;
}

// ---------------------------------------------------------------------------------
// Connections of a page

std::vector<Connect> Page::Connects() const {
  std::vector<Connect> out;
  if (!xml) return out;
  XMLNode root = RootElement(*xml);
  if (!root) return out;
  // Finds rows at any depth under the root. Each result holds a live handle into the page's tree,
  // so editing or removing one changes the page itself; that is why the const is cast away.
  for (XMLNode c : SelectAll(root, ".//Connect")) out.push_back(newConnect(c, const_cast<Page*>(this)));
  return out;
}

void Page::AddConnect(const Connect& c) {
  if (!xml || !c.xml) return;
  XMLNode root = RootElement(*xml);
  if (!root) return;
  XMLNode connects = FirstChild(root, "Connects");
  if (!connects) connects = root.append_child("Connects");
  // A row already in this page's tree is moved to the end of Connects, so it is not doubled. A row
  // from another tree is copied, and c.xml then still refers to the original element, not to the
  // new one.
  if (c.xml.root() == xml->root()) {
    connects.append_move(c.xml);
  } else {
    connects.append_copy(c.xml);
  }
}

// Each shape is found by ID when one is given, otherwise by text. The result is what both shapes
// are glued to, found by intersecting their ConnectedShapes; no shared connector gives an empty
// list, not an error.
Result<std::vector<ShapePtr>> Page::GetConnectorsBetween(std::string_view id_a, std::string_view text_a,
                                                         std::string_view id_b, std::string_view text_b) const {
  ShapePtr a = id_a.empty() ? FindShapeByText(text_a) : FindShapeByID(id_a);
  ShapePtr b = id_b.empty() ? FindShapeByText(text_b) : FindShapeByID(id_b);
  if (!a) {
    return Fail(Error(ErrShapeNotFound).Wrapped(fmt::format("shape A (id={} text={})", Quoted(id_a), Quoted(text_a))));
  }
  if (!b) {
    return Fail(Error(ErrShapeNotFound).Wrapped(fmt::format("shape B (id={} text={})", Quoted(id_b), Quoted(text_b))));
  }
  // Sets of IDs remove repeats, since a shape can appear once per glue row. They also order the
  // result by ID as text, so "10" comes before "9".
  std::set<std::string> of_a, both;
  for (const ShapePtr& s : a->ConnectedShapes()) of_a.insert(s->ID);
  for (const ShapePtr& s : b->ConnectedShapes()) {
    if (of_a.contains(s->ID)) both.insert(s->ID);
  }
  std::vector<ShapePtr> out;
  for (const std::string& id : both) {
    if (ShapePtr s = FindShapeByID(id)) out.push_back(s);
  }
  return out;
}

// Keeps the page's rows that name this shape at either end, so it serves connectors and the shapes
// they join alike.
std::vector<Connect> Shape::Connects() const {
  std::vector<Connect> out;
  if (!page) return out;
  for (Connect& c : page->Connects()) {
    if (c.ToID == ID || c.FromID == ID) out.push_back(std::move(c));
  }
  return out;
}

std::vector<ShapePtr> Shape::ConnectedShapes() const {
  std::vector<ShapePtr> out;
  if (!page) return out;
  // For each row the end that is not this shape is returned. A connector thus yields the shapes it
  // joins, and a joined shape yields its connectors. Two rows to the same shape give it twice, and
  // IDs not found on the page are skipped.
  for (const Connect& c : Connects()) {
    if (c.FromID != ID) {
      if (ShapePtr s = page->FindShapeByID(c.FromID)) out.push_back(s);
    }
    if (c.ToID != ID) {
      if (ShapePtr s = page->FindShapeByID(c.ToID)) out.push_back(s);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Dynamic connectors

void VisioFile::ensureMasterPages(Page* page, Media& media, const Shape& connector) {
  Touch();
  // Template masters are brought in only when the package has none. Existing masters are left as
  // they are, so their part names cannot be overwritten.
  if (MasterPages.empty()) {
    for (const auto& [path, bytes] : media.vis->ZipFileContents) {
      if (path.starts_with("visio/masters/")) ZipFileContents[path] = bytes;
    }
    (void)loadMasterPages();
    addDocumentRel(kMastersRelType, "masters/masters.xml");
    addContentTypesOverride("/visio/masters/masters.xml", "application/vnd.ms-visio.masters+xml");
    addContentTypesOverride("/visio/masters/master1.xml", "application/vnd.ms-visio.master+xml");
    if (auto rels = media.RelsXML()) {
      if (auto parsed = ParseXML(*rels)) {
        if (page->RelsXML) {
          XMLNode root = RootElement(*page->RelsXML);
          for (XMLNode r : ChildElements(RootElement(**parsed), "Relationship")) {
            bool present = false;
            for (XMLNode have : ChildElements(root, "Relationship")) {
              // Relationships match on type and target, not on Id, because the same Id can mean
              // different things in two packages.
              present = present || (Attr(have, "Type") == Attr(r, "Type") && Attr(have, "Target") == Attr(r, "Target"));
            }
            if (present) continue;
            // New Ids follow the highest numeric one: with rId1 and rId4 present, the next is
            // rId5. Ids such as "rIdA" are not counted. The scan is repeated for each added row,
            // so rows just added are counted too.
            long long best = 0;
            for (XMLNode have : ChildElements(root, "Relationship")) {
              std::string_view id = Attr(have, "Id");
              long long v;
              if (id.starts_with("rId") && id.size() > 3 &&
                  id.substr(3).find_first_not_of("0123456789") == std::string_view::npos && ParseInt(id.substr(3), v)) {
                best = std::max(best, v);
              }
            }
            XMLNode n = root.append_child("Relationship");
            SetAttr(n, "Id", fmt::format("rId{}", best + 1));
            SetAttr(n, "Type", Attr(r, "Type"));
            SetAttr(n, "Target", Attr(r, "Target"));
          }
        } else {
          page->RelsXML = std::move(*parsed);
        }
        // The relationships part sits beside the page: page1.xml in visio/pages gets
        // visio/pages/_rels/page1.xml.rels.
        page->RelsXMLFile = "visio/pages/_rels/" + page->filename.substr(page->filename.rfind('/') + 1) + ".rels";
      }
    }
  }
  // The page relates the master the connector is assigned: in a package that had a
  // "Dynamic connector" of its own, that master's part, whatever its number.
  if (Page* master = GetMasterPage("Dynamic connector")) {
    ensurePageMasterRel(page, "../masters/" + master->filename.substr(master->filename.rfind('/') + 1));
  }
  // The application properties are kept in step: a master count is set only if there was none, and
  // the connector's name is listed once.
  if (appXML) {
    if (getAppXMLValue("Masters").empty()) setAppXMLValue("Masters", "1");
    std::string name(Attr(connector.xml, "NameU"));
    if (name.empty()) name = Attr(connector.xml, "Name");
    if (!titlesOfPartsContains(name)) addTitlesOfPartsItem(name);
  }
}

Result<ShapePtr> VisioFile::ConnectShapesWithStyle(Page* page, const ShapePtr& from, const ShapePtr& to,
                                                   std::string_view style) {
  if (!page || !from || !to) return Fail("connecting shapes: page and both shapes are required");
  // The template is opened once per document. It is stored only after a successful open, so a
  // failed attempt is tried again on the next call.
  if (!cachedMedia) {
    auto tpl = OpenBytes(ConnectorTemplateBytes());
    if (!tpl) return FailWrap(tpl.error(), "loading media template");
    cachedMedia = std::make_unique<Media>();
    cachedMedia->vis = std::move(*tpl);
  }
  ShapePtr source;
  if (style == "curved") {
    source = cachedMedia->CurvedConnector();
  } else if (style == "straight" || style.empty()) {
    source = cachedMedia->StraightConnector();
  } else {
    return Fail(fmt::format("unknown connector style \"{}\" (want \"straight\" or \"curved\")", style));
  }
  if (!source) return Fail(fmt::format("connector template \"{}\" not found in media", style));
  XMLNode copy = CopyShape(source->xml, page);
  if (!copy) return Fail("connecting shapes: the page has no content");
  ShapePtr conn = newShape(copy, page, page);
  // The template shape carries its lookup key as text; without this the new connector would show
  // that key on the page.
  conn->SetText("");
  ensureMasterPages(page, *cachedMedia, *conn);
  // Rewrites the sheet reference in a trigger formula: for a shape with ID 7, "Sheet.1!" becomes
  // "Sheet.7!" and the rest stays. The "!" in the search text keeps it from matching "Sheet.11!".
  // A missing cell or reference is left alone.
  auto retarget = [&](const char* cell, std::string_view from_ref, const std::string& id) {
    auto it = conn->Cells.find(cell);
    if (it == conn->Cells.end()) return;
    std::string f = it->second.Formula();
    if (std::size_t at = f.find(from_ref); at != std::string::npos) {
      f.replace(at, from_ref.size(), "Sheet." + id + "!");
      it->second.SetFormula(f);
    }
  };
  retarget("BegTrigger", "Sheet.1!", from->ID);
  retarget("EndTrigger", "Sheet.2!", to->ID);
  // Writes one glue row from an end of the connector to the target's PinX. The connector is the
  // FromSheet side, which is what ConnectorShape relies on.
  auto glue = [&](const char* from_cell, const char* from_part, const std::string& to_id) {
    XMLNode root = RootElement(*page->xml);
    XMLNode connects = FirstChild(root, "Connects");
    if (!connects) connects = root.append_child("Connects");
    XMLNode c = connects.append_child("Connect");
    SetAttr(c, "FromSheet", conn->ID);
    SetAttr(c, "FromCell", from_cell);
    SetAttr(c, "FromPart", from_part);
    SetAttr(c, "ToSheet", to_id);
    SetAttr(c, "ToCell", "PinX");
    SetAttr(c, "ToPart", "3");
    page->AddConnect(newConnect(c, page));
  };
  glue("EndX", "12", to->ID);
  glue("BeginX", "9", from->ID);
  // Looked up again here because ensureMasterPages may only just have loaded it. Without such a
  // master the ID is set to empty.
  Page* master = GetMasterPage("Dynamic connector");
  conn->SetMasterPageID(master ? master->pageID : "");
  // The line runs from centre to centre, start at the first shape and end at the second, matching
  // the BeginX and EndX rows above.
  auto [bx, by] = from->CenterXY();
  auto [ex, ey] = to->CenterXY();
  conn->SetStartAndFinish(bx, by, ex, ey);
  return conn;
}

}  // namespace lantix::vsdx
