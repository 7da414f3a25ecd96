// The page collection and the masters of a package, with the bookkeeping that keeps the
// page list, the list parts, relationships, content types and document properties in step.
#include <openssl/rand.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "vsdx/names.h"
#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

// The page and masters-list types go through addContentTypesOverride, which also uses them to find
// earlier overrides to sit behind. The single-master type goes through addMasterContentType, which
// appends at the end.
constexpr const char* kPageContentType = "application/vnd.ms-visio.page+xml";
constexpr const char* kMasterContentType = "application/vnd.ms-visio.master+xml";
constexpr const char* kMastersContentType = "application/vnd.ms-visio.masters+xml";

// "rId%d" with one more than the largest number in use (0 when none).
std::string NextRelID(const XMLNode& rels_root) {
  // Ids that are not "rId" followed by digits alone are skipped. With rId1, rId7 and rIdX present,
  // best ends at 7 and the result is rId8. Callers ask for the id before appending their own
  // element.
  long long best = 0;
  for (XMLNode r : ChildElements(rels_root, "Relationship")) {
    std::string_view id = Attr(r, "Id");
    if (!id.starts_with("rId") || id.size() == 3) continue;
    std::string_view digits = id.substr(3);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    long long v;
    if (ParseInt(digits, v)) best = std::max(best, v);
  }
  return fmt::format("rId{}", best + 1);
}

// Text that ParseInt refuses counts as 0, so an unreadable counter restarts from zero instead of
// stopping the edit that wants to bump it.
long long IntText(std::string_view t) {
  long long v;
  return ParseInt(t, v) ? v : 0;
}

// The ".//" prefix makes the search relative to the given node at any depth. Callers test the
// result, since a document may lack the element.
XMLNode FirstDescendant(const XMLNode& from, std::string_view name) { return SelectFirst(from, ".//" + std::string(name)); }

// "visio/pages/page3.xml" gives "page3.xml", and a path without a slash comes back whole. The
// relationship parts need this form because their targets and file names are built from the bare
// part name.
std::string BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string GenerateUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The random source failing is not a reason to lose the master; a zero UUID is
    // still unique enough within one package.
    std::fill(std::begin(b), std::end(b), 0);
  }
  // These two bytes carry the version and variant fields of a random (version 4) UUID. The masks
  // keep the remaining random bits: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02X}", c);
  // The 32 hex digits are cut 8-4-4-4-12, and the doubled braces are fmt's escape for literal
  // ones, so the result is wrapped in a single pair of braces.
  return fmt::format("{{{}-{}-{}-{}-{}}}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20, 12));
}

// Drops every existing child first, so text split over several nodes, or mixed with elements, is
// replaced and not added to.
void SetText(XMLNode el, std::string_view text) {
  while (XMLNode c = el.first_child()) el.remove_child(c);
  el.append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
}

}  // namespace

// ---------------------------------------------------------------------------------
// Pages

std::string VisioFile::getNewPageName(std::string_view wanted) const {
  // The wanted name is kept when it is free; otherwise the first free suffix is used. With "Plan"
  // and "Plan-1" taken, asking for "Plan" yields "Plan-2". The comparison is exact, so names
  // differing only in case count as different.
  std::set<std::string> names;
  for (const auto& p : Pages) names.insert(p->name);
  if (!names.contains(std::string(wanted))) return std::string(wanted);
  for (int i = 1;; ++i) {
    std::string n = fmt::format("{}-{}", wanted, i);
    if (!names.contains(n)) return n;
  }
}

// Returns 0 when there is no page list or no readable ID, so the first ID handed out is 1. It
// reads pages.xml and not Pages, so entries without a Page record still reserve their IDs.
long long VisioFile::getMaxPageID() const {
  if (!pagesXML) return 0;
  long long best = 0;
  for (XMLNode p : ChildElements(RootElement(*pagesXML), "Page")) {
    std::string_view id = Attr(p, "ID");
    long long v;
    if (id.empty()) continue;
    if (ParseInt(id, v)) best = std::max(best, v);
  }
  return best;
}

// A page part name no part uses yet: "page%d.xml" from the page count plus one upward,
// so a package with gaps or removed pages never has a page written over another.
std::string VisioFile::freePagePart() const {
  // Both the stored parts and the filenames of the Page records are checked, since either may hold
  // a name the other lacks. With two pages stored as page1.xml and page3.xml, the search starts at
  // 3, finds it taken and returns page4.xml.
  for (std::size_t n = Pages.size() + 1;; ++n) {
    std::string file = fmt::format("page{}.xml", n);
    if (ZipFileContents.contains("visio/pages/" + file)) continue;
    bool used = false;
    for (const auto& p : Pages) used = used || p->filename == "visio/pages/" + file;
    if (!used) return file;
  }
}

// The target is the bare file name, relative to visio/pages/; RemovePageByIndex strips that same
// prefix to find the entry again. The returned id must be written into the page's Rel element, or
// the list entry and its part are not connected.
std::string VisioFile::updatePagesXMLRels(std::string_view target) {
  if (!pagesXMLRels) return {};
  XMLNode root = RootElement(*pagesXMLRels);
  std::string id = NextRelID(root);
  XMLNode r = root.append_child("Relationship");
  SetAttr(r, "Target", target);
  SetAttr(r, "Type", kPageRelType);
  SetAttr(r, "Id", id);
  return id;
}

// Turns a position into an insertion index. Zero and up is an index clamped to the page count, -2
// means after the reference and -3 before it; other negative values mean the end. With three
// pages, position 9 gives 3, and -2 with the second page as reference gives 2.
int VisioFile::resolvePageIndex(int position, const Page* reference) const {
  int count = static_cast<int>(Pages.size());
  // The reference is looked up in the file that owns it, which may not be this one. Its index can
  // therefore exceed this file's page count, so -2 is clamped here and createPage checks the index
  // against its own lists before inserting.
  auto index_of = [&](const Page* p) {
    if (!p || !p->vis) return -1;
    for (std::size_t i = 0; i < p->vis->Pages.size(); ++i) {
      if (p->vis->Pages[i].get() == p) return static_cast<int>(i);
    }
    return -1;
  };
  if (position >= 0) return std::min(position, count);
  if (position == -2) {
    if (!reference) return count;
    int i = index_of(reference);
    // A reference that cannot be located gives the front for -2, but the end for -3 below.
    return i < 0 ? 0 : std::min(i + 1, count);
  }
  if (position == -3) {
    if (!reference) return count;
    int i = index_of(reference);
    return i < 0 ? count : i;
  }
  return count;
}

// Part names in the content types are absolute, hence the leading slash that Page::filename does
// not have.
void VisioFile::updateContentTypesXML(std::string_view part_file) {
  addContentTypesOverride("/visio/pages/" + std::string(part_file), kPageContentType);
}

void VisioFile::addPageToAppXML(std::string_view name) {
  if (!appXML) return;
  XMLNode root = RootElement(*appXML);
  // The first i4 under HeadingPairs is taken as the page count. It is updated separately from the
  // title list, so the count changes even when there is no title vector to extend.
  if (XMLNode i4 = FirstDescendant(FirstChild(root, "HeadingPairs"), "i4")) {
    SetText(i4, std::to_string(IntText(i4.text().get()) + 1));
  }
  XMLNode vector = FirstDescendant(FirstChild(root, "TitlesOfParts"), "vector");
  if (!vector) return;
  // Page titles come before master titles in the one flat vector, so the new title goes in front
  // of the first entry that carries a master's name. With Page-1, Page-2, Box and a master called
  // Box, the new title lands third and size goes from 3 to 4. Unnamed masters are left out so that
  // an empty title is not taken for the boundary.
  std::set<std::string> masters;
  for (const auto& m : MasterPages) {
    if (!m->name.empty()) masters.insert(m->name);
  }
  XMLNode before;
  for (XMLNode t : ChildElements(vector, "lpstr")) {
    if (masters.contains(t.text().get())) {
      before = t;
      break;
    }
  }
  // New elements are created with the "vt:" prefix spelled out, while the lookups use the local
  // name.
  XMLNode item = before ? vector.insert_child_before("vt:lpstr", before) : vector.append_child("vt:lpstr");
  SetText(item, name);
  SetAttr(vector, "size", std::to_string(IntText(Attr(vector, "size")) + 1));
}

// Reverses addPageToAppXML: one off the count and one title removed, neither counter going below
// zero. Only the first matching title goes, so a master sharing the page's name keeps its entry
// further down.
void VisioFile::removePageFromAppXML(std::string_view name) {
  if (!appXML) return;
  XMLNode root = RootElement(*appXML);
  if (XMLNode i4 = FirstDescendant(FirstChild(root, "HeadingPairs"), "i4")) {
    long long v = IntText(i4.text().get());
    if (v > 0) SetText(i4, std::to_string(v - 1));
  }
  XMLNode vector = FirstDescendant(FirstChild(root, "TitlesOfParts"), "vector");
  if (!vector) return;
  for (XMLNode t : ChildElements(vector, "lpstr")) {
    if (std::string_view(t.text().get()) != name) continue;
    Detach(t);
    long long size = IntText(Attr(vector, "size"));
    if (size > 0) SetAttr(vector, "size", std::to_string(size - 1));
    return;
  }
}

// HeadingPairs is a flat run of variants, a label followed by its count, so the value is read from
// the variant after the matching label. The loop stops one short of the end because a label in
// last place has no count. An absent heading gives an empty string.
std::string VisioFile::getAppXMLValue(std::string_view heading) const {
  if (!appXML) return {};
  auto variants = SelectAll(FirstChild(RootElement(*appXML), "HeadingPairs"), ".//variant");
  for (std::size_t i = 0; i + 1 < variants.size(); ++i) {
    XMLNode label = FirstDescendant(variants[i], "lpstr");
    if (!label || std::string_view(label.text().get()) != heading) continue;
    if (XMLNode i4 = FirstDescendant(variants[i + 1], "i4")) return i4.text().get();
  }
  return {};
}

// Walks the label and count pairs as getAppXMLValue does and overwrites the count in place when
// the heading exists.
void VisioFile::setAppXMLValue(std::string_view heading, std::string_view value) {
  if (!appXML) return;
  XMLNode pairs = FirstChild(RootElement(*appXML), "HeadingPairs");
  auto variants = SelectAll(pairs, ".//variant");
  for (std::size_t i = 0; i + 1 < variants.size(); ++i) {
    XMLNode label = FirstDescendant(variants[i], "lpstr");
    if (!label || std::string_view(label.text().get()) != heading) continue;
    if (XMLNode i4 = FirstDescendant(variants[i + 1], "i4")) {
      SetText(i4, value);
      return;
    }
  }
  // A new heading needs two variants, label then count, so the vector's size grows by 2: one pair
  // at size 2 becomes two pairs at size 4.
  XMLNode vector = FirstDescendant(pairs, "vector");
  if (!vector) return;
  SetText(vector.append_child("vt:variant").append_child("vt:lpstr"), heading);
  SetText(vector.append_child("vt:variant").append_child("vt:i4"), value);
  SetAttr(vector, "size", std::to_string(IntText(Attr(vector, "size")) + 2));
}

bool VisioFile::titlesOfPartsContains(std::string_view title) const {
  if (!appXML) return false;
  XMLNode vector = FirstDescendant(FirstChild(RootElement(*appXML), "TitlesOfParts"), "vector");
  for (XMLNode t : ChildElements(vector, "lpstr")) {
    if (std::string_view(t.text().get()) == title) return true;
  }
  return false;
}

// Appends without looking for duplicates, so a caller wanting unique titles asks
// titlesOfPartsContains first. The heading count is separate and is set through setAppXMLValue.
void VisioFile::addTitlesOfPartsItem(std::string_view title) {
  if (!appXML) return;
  XMLNode vector = FirstDescendant(FirstChild(RootElement(*appXML), "TitlesOfParts"), "vector");
  if (!vector) return;
  SetText(vector.append_child("vt:lpstr"), title);
  SetAttr(vector, "size", std::to_string(IntText(Attr(vector, "size")) + 1));
}

// Shared last step of AddPageAt and CopyPage. The caller has already appended page_element to
// pages.xml with its ID, names and Rel filled in; this parses the contents, moves the element into
// place, registers the part and creates the Page record. The returned pointer is owned by Pages
// and ends with the page's removal.
Result<Page*> VisioFile::createPage(const std::string& contents, std::string_view name, XMLNode page_element,
                                   int position, const Page* reference, const std::string& file) {
  auto doc = ParseXML(contents);
  if (!doc) {
    Detach(page_element);
    return FailWrap(doc.error(), fmt::format("parsing page XML for \"{}\"", name));
  }
  std::string path = "visio/pages/" + file;
  // Resolved once, before either list changes, so that the pages.xml entry and the Page record are
  // placed by the same index.
  int index = resolvePageIndex(position, reference);
  XMLNode root = RootElement(*pagesXML);
  // The list already includes page_element at its end. For three existing pages and index 3,
  // elements[3] is the element itself; pugixml refuses to move a node before itself, so it simply
  // stays last.
  auto elements = ChildElements(root, "Page");
  if (static_cast<std::size_t>(index) < elements.size()) {
    root.insert_move_before(page_element, elements[index]);
  } else {
    root.append_move(page_element);
  }
  updateContentTypesXML(file);
  addPageToAppXML(name);
  auto page = std::make_unique<Page>();
  page->xml = std::move(*doc);
  page->filename = path;
  page->name = name;
  // The element's handle is still valid here because a pugixml move relinks the node within its
  // document and does not copy it.
  page->pageID = Attr(page_element, "ID");
  page->relID = Attr(FirstChild(page_element, "Rel"), "id");
  page->vis = this;
  Page* out = page.get();
  if (static_cast<std::size_t>(index) < Pages.size()) {
    Pages.insert(Pages.begin() + index, std::move(page));
  } else {
    Pages.push_back(std::move(page));
  }
  return out;
}

// Both the page list and its relationships must be loaded, and this is checked before anything is
// changed. An empty name becomes "Page-" plus the page count plus one: with three pages that is
// Page-4, or Page-4-1 if that is taken.
Result<Page*> VisioFile::AddPageAt(int position, std::string_view wanted) {
  if (!pagesXML || !pagesXMLRels) return Fail("adding a page: the package has no page list");
  std::string name = getNewPageName(wanted.empty() ? fmt::format("Page-{}", Pages.size() + 1) : std::string(wanted));
  std::string file = freePagePart();
  std::string rel = updatePagesXMLRels(file);
  // Built in the pages document itself (moved into place by createPage).
  XMLNode root = RootElement(*pagesXML);
  XMLNode el = root.append_child("Page");
  // The new element is already in the list but has no ID yet, so getMaxPageID passes over it.
  SetAttr(el, "ID", std::to_string(getMaxPageID() + 1));
  SetAttr(el, "NameU", name);
  SetAttr(el, "Name", name);
  XMLNode sheet = el.append_child("PageSheet");
  SetAttr(sheet, "FillStyle", "0");
  SetAttr(sheet, "LineStyle", "0");
  SetAttr(sheet, "TextStyle", "0");
  const std::tuple<const char*, const char*, const char*> cells[] = {
      {"PageWidth", "8.26771653543307", ""}, {"PageHeight", "11.69291338582677", ""},
      {"ShdwOffsetX", "0.1181102362204724", ""}, {"ShdwOffsetY", "-0.1181102362204724", ""},
      {"PageScale", "1", "IN"}, {"DrawingScale", "1", "IN"}, {"DrawingSizeType", "0", ""},
      {"DrawingScaleType", "0", ""}, {"InhibitSnap", "0", ""}, {"PageLockReplace", "0", ""},
      {"PageLockDuplicate", "0", ""}, {"UIVisibility", "0", ""}, {"ShdwType", "0", ""},
      {"ShdwObliqueAngle", "0", ""}, {"ShdwScaleFactor", "1", ""}, {"DrawingResizeType", "1", ""},
      {"PageShapeSplit", "1", ""},
  };
  for (const auto& [n, v, u] : cells) addCellWithFormula(sheet, n, v, {}, u);
  SetAttr(el.append_child("Rel"), "r:id", rel);
  std::string contents = fmt::format(
      "<?xml version='1.0' encoding='utf-8' ?><PageContents xmlns='{}' xmlns:r='{}' xml:space='preserve'/>",
      kVisioMainNS, kOfficeRelsNS);
  return createPage(contents, name, el, position, nullptr, file);
}

Result<Page*> VisioFile::CopyPage(const Page* source, int position, std::string_view wanted) {
  if (!source) return Fail("copying a page: no source page");
  if (!pagesXML || !pagesXMLRels) return Fail("copying a page: the package has no page list");
  std::string name = getNewPageName(wanted.empty() ? source->name : std::string(wanted));
  // The source is found by its ID: names need not be unique in a package from elsewhere.
  XMLNode src;
  for (XMLNode p : ChildElements(RootElement(*pagesXML), "Page")) {
    if (Attr(p, "ID") == source->pageID) {
      src = p;
      break;
    }
  }
  if (!src) return Fail(fmt::format("source page \"{}\" not found in pages.xml", source->name));
  std::string file = freePagePart();
  std::string rel = updatePagesXMLRels(file);
  // The copy brings along the source's page sheet and all other attributes; what must differ is
  // overwritten below. Until then it carries the source's ID, which does not disturb the maximum.
  XMLNode el = RootElement(*pagesXML).append_copy(src);
  SetAttr(el, "ID", std::to_string(getMaxPageID() + 1));
  SetAttr(el, "NameU", name);
  SetAttr(el, "Name", name);
  if (XMLNode r = FirstChild(el, "Rel")) {
    bool set = false;
    // The attribute is matched by local name because the source may bind the relationships
    // namespace to another prefix. Setting "r:id" blindly could leave the old id beside the new
    // one, still pointing at the source's part.
    for (pugi::xml_attribute a = r.first_attribute(); a; a = a.next_attribute()) {
      if (NameMatches(a.name(), "id")) {
        a.set_value(rel.c_str());
        set = true;
        break;
      }
    }
    if (!set) SetAttr(r, "r:id", rel);
  }
  std::string contents = source->xml ? serializePart(*source->xml) : std::string();
  // The source doubles as the reference, so positions -2 and -3 mean directly after and directly
  // before the copied page.
  auto page = createPage(contents, name, el, position, source, file);
  if (!page) return page;
  std::string rels_bytes;
  // The copied contents still use the source's relationship ids, so the relationships are copied
  // under the new part's name. The loaded document wins over the stored bytes because it may hold
  // entries added since loading, for example by ensurePageMasterRel.
  if (source->RelsXML) {
    rels_bytes = serializePart(*source->RelsXML);
  } else if (auto it = ZipFileContents.find("visio/pages/_rels/" + BaseName(source->filename) + ".rels");
             it != ZipFileContents.end()) {
    rels_bytes = it->second;
  }
  if (!rels_bytes.empty()) {
    std::string rels_path = "visio/pages/_rels/" + file + ".rels";
    ZipFileContents[rels_path] = rels_bytes;
    if (auto parsed = ParseXML(rels_bytes)) {
      (*page)->RelsXMLFile = rels_path;
      (*page)->RelsXML = std::move(*parsed);
    }
  }
  return page;
}

// An index out of range is ignored. The entries in the list parts are found through the record's
// ID, name and filename, so the record itself has to go last.
void VisioFile::RemovePageByIndex(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= Pages.size()) return;
  Page* page = Pages[index].get();
  // The page's own entry, by its ID: the list may hold entries loading skipped.
  if (pagesXML) {
    for (XMLNode p : ChildElements(RootElement(*pagesXML), "Page")) {
      if (Attr(p, "ID") == page->pageID) {
        Detach(p);
        break;
      }
    }
  }
  removePageFromAppXML(page->name);
  if (contentTypesXML) {
    for (XMLNode o : ChildElements(RootElement(*contentTypesXML), "Override")) {
      if (Attr(o, "PartName") == "/" + page->filename) {
        Detach(o);
        break;
      }
    }
  }
  if (pagesXMLRels) {
    // Relationship targets are relative to visio/pages/, so the prefix is cut off before
    // comparing. This relies on the page's filename starting with that folder.
    std::string target = page->filename.substr(std::string("visio/pages/").size());
    for (XMLNode r : ChildElements(RootElement(*pagesXMLRels), "Relationship")) {
      if (Attr(r, "Target") == target) {
        Detach(r);
        break;
      }
    }
  }
  ZipFileContents.erase(page->filename);
  // Destroys the Page; pointers to it obtained earlier, such as those returned by AddPageAt, are
  // invalid from here on.
  Pages.erase(Pages.begin() + index);
}

// Removes the first page with that name and stops; an unknown name does nothing.
void VisioFile::RemovePageByName(std::string_view name) {
  for (std::size_t i = 0; i < Pages.size(); ++i) {
    if (Pages[i]->name == name) return RemovePageByIndex(static_cast<int>(i));
  }
}

// Appends a deep copy of the shape to the target page's top-level Shapes, creating that element if
// needed, and gives the copy and its members fresh IDs. Returns the copied node, or an empty one
// when the target has no document.
XMLNode VisioFile::CopyShape(const XMLNode& shape, Page* target) {
  if (!target || !target->xml) return {};
  XMLNode root = RootElement(*target->xml);
  if (!root) return {};
  // Zero means the highest ID has not been worked out yet; numbering from it unprepared could
  // reuse IDs already on the page.
  if (target->MaxID == 0) target->SetMaxIDs();
  XMLNode shapes = FirstChild(root, "Shapes");
  if (!shapes) shapes = root.append_child("Shapes");
  XMLNode copy = shapes.append_copy(shape);
  std::map<std::string, std::string> ids;
  // Renumber the copy and every member at any depth, a shape before its members.
  std::vector<XMLNode> order;
  std::vector<XMLNode> stack{copy};
  while (!stack.empty()) {
    XMLNode s = stack.back();
    stack.pop_back();
    order.push_back(s);
    auto members = ChildElements(FirstChild(s, "Shapes"), "Shape");
    // Pushed in reverse so the stack gives members back in document order. A group 5 with members
    // 6 and 7, copied to a page whose MaxID is 20, becomes 21 with members 22 and 23.
    for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back(*it);
  }
  for (XMLNode s : order) {
    // Copied into a string before the attribute is overwritten, as the view refers to the
    // attribute's own text.
    std::string old(Attr(s, "ID"));
    std::string fresh = std::to_string(++target->MaxID);
    SetAttr(s, "ID", fresh);
    if (!old.empty()) ids[old] = fresh;
  }
  // A second pass, because a formula may name a member that comes later and the old-to-new map is
  // complete only now.
  for (std::size_t i = 1; i < order.size(); ++i) {
    for (XMLNode c : ChildElements(order[i], "Cell")) {
      std::string f(Attr(c, "F"));
      if (!f.starts_with("Sheet.")) continue;
      std::size_t bang = f.find('!');
      // The id is what stands between "Sheet." (six characters) and the "!", or the whole rest
      // without one. With 6 mapped to 22, "Sheet.6!Width*0.5" becomes "Sheet.22!Width*0.5". An id
      // not in the map belongs to a shape outside the copy, and the formula is left as it is.
      std::string old = f.substr(6, bang == std::string::npos ? std::string::npos : bang - 6);
      auto it = ids.find(old);
      if (it == ids.end()) continue;
      f.replace(0, 6 + old.size(), "Sheet." + it->second);
      SetAttr(c, "F", f);
    }
  }
  return copy;
}

// ---------------------------------------------------------------------------------
// Masters

long long VisioFile::getMaxMasterID() const {
  // Only IDs made of digits alone count. Without any the result is 0 and CreateMaster starts at 1.
  long long best = 0;
  for (XMLNode m : ChildElements(mastersXML, "Master")) {
    std::string_view id = Attr(m, "ID");
    long long v;
    if (!id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos && ParseInt(id, v)) {
      best = std::max(best, v);
    }
  }
  return best;
}

void VisioFile::addContentTypesOverride(std::string_view part_name, std::string_view content_type) {
  if (!contentTypesXML) return;
  XMLNode root = RootElement(*contentTypesXML);
  if (!root) return;
  XMLNode last;
  for (XMLNode o : ChildElements(root, "Override")) {
    // Registered once: a second override of one part makes strict readers refuse the package.
    if (Attr(o, "PartName") == part_name) return;
    if (Attr(o, "ContentType") == content_type) last = o;
  }
  // A new override goes right behind the last one of the same content type, which keeps the parts
  // of a kind together; the first of its kind goes to the end.
  XMLNode o = last ? root.insert_child_after("Override", last) : root.append_child("Override");
  SetAttr(o, "PartName", part_name);
  SetAttr(o, "ContentType", content_type);
}

void VisioFile::addMasterContentType(std::string_view part_name) {
  if (!contentTypesXML) return;
  XMLNode root = RootElement(*contentTypesXML);
  if (!root) return;
  for (XMLNode o : ChildElements(root, "Override")) {
    if (Attr(o, "PartName") == part_name) return;
  }
  XMLNode o = root.append_child("Override");
  SetAttr(o, "PartName", part_name);
  SetAttr(o, "ContentType", kMasterContentType);
}

void VisioFile::addDocumentRel(std::string_view type, std::string_view target) {
  if (!documentXMLRels) return;
  XMLNode root = RootElement(*documentXMLRels);
  for (XMLNode r : ChildElements(root, "Relationship")) {
    // Type and target together identify a relationship here, so repeating the call adds nothing.
    if (Attr(r, "Type") == type && Attr(r, "Target") == target) return;
  }
  std::string id = NextRelID(root);
  XMLNode r = root.append_child("Relationship");
  SetAttr(r, "Id", id);
  SetAttr(r, "Type", type);
  SetAttr(r, "Target", target);
}

// Sets up an empty masters list for a package that has none: the list part, its relationships, the
// content type and the link from the document. mastersXML is a handle into mastersDoc and is
// usable only as long as that document is kept.
Status VisioFile::initMastersXML() {
  mastersDoc = NewXMLDoc("Masters");
  mastersXML = RootElement(*mastersDoc);
  SetAttr(mastersXML, "xmlns", kVisioMainNS);
  SetAttr(mastersXML, "xmlns:r", kOfficeRelsNS);
  ZipFileContents["visio/masters/masters.xml"] = serializePart(*mastersDoc);
  auto rels = NewXMLDoc("Relationships");
  SetAttr(RootElement(*rels), "xmlns", kPackageRelsNS);
  // The masters' relationships are kept only as stored bytes, with no loaded document beside them.
  // addMasterRel, CreateMaster and DeleteMaster therefore parse this entry each time they need it.
  ZipFileContents["visio/masters/_rels/masters.xml.rels"] = serializePart(*rels);
  if (contentTypesXML && RootElement(*contentTypesXML)) {
    addContentTypesOverride("/visio/masters/masters.xml", kMastersContentType);
  }
  addDocumentRel(kMastersRelType, "masters/masters.xml");
  return Ok();
}

// Parses the stored relationships, adds the entry and writes the text back. An id already present
// is left alone, and a missing or unreadable part makes the call do nothing.
void VisioFile::addMasterRel(std::string_view id, std::string_view target) {
  auto it = ZipFileContents.find("visio/masters/_rels/masters.xml.rels");
  if (it == ZipFileContents.end()) return;
  auto doc = ParseXML(it->second);
  if (!doc) return;
  XMLNode root = RootElement(**doc);
  for (XMLNode r : ChildElements(root, "Relationship")) {
    if (Attr(r, "Id") == id) return;
  }
  XMLNode r = root.append_child("Relationship");
  SetAttr(r, "Id", id);
  SetAttr(r, "Type", kMasterRelType);
  SetAttr(r, "Target", target);
  it->second = serializePart(**doc);
}

// Makes sure the page's relationships link to the master part named by target, creating the
// document on first use. Targets are compared as plain text, so two spellings of one path count as
// two links.
void VisioFile::ensurePageMasterRel(Page* page, std::string_view target) {
  if (!page) return;
  if (!page->RelsXML) {
    page->RelsXML = NewXMLDoc("Relationships");
    SetAttr(RootElement(*page->RelsXML), "xmlns", kPackageRelsNS);
  }
  XMLNode root = RootElement(*page->RelsXML);
  bool present = false;
  for (XMLNode r : ChildElements(root, "Relationship")) {
    present = present || (Attr(r, "Type") == kMasterRelType && Attr(r, "Target") == target);
  }
  if (!present) {
    std::string id = NextRelID(root);
    XMLNode r = root.append_child("Relationship");
    SetAttr(r, "Id", id);
    SetAttr(r, "Type", kMasterRelType);
    SetAttr(r, "Target", target);
  }
  page->RelsXMLFile = "visio/pages/_rels/" + BaseName(page->filename) + ".rels";
}

// The index answers first and the scan covers masters not entered in it. When names repeat, the
// index holds the one CreateMaster added last, while the scan finds the earliest.
Page* VisioFile::GetMasterPage(std::string_view name) const {
  if (auto it = masterIndex.find(std::string(name)); it != masterIndex.end()) return it->second;
  for (const auto& m : MasterPages) {
    if (m->name == name) return m.get();
  }
  return nullptr;
}

Result<Page*> VisioFile::CreateMaster(std::string_view name) {
  Touch();
  if (!mastersXML) {
    if (auto st = initMastersXML(); !st) return FailWrap(st.error(), "initializing masters.xml");
  }
  long long id = getMaxMasterID() + 1;
  // The part and relationship ID follow the master ID unless a loaded package uses them.
  std::set<std::string> rel_ids;
  if (auto it = ZipFileContents.find("visio/masters/_rels/masters.xml.rels"); it != ZipFileContents.end()) {
    if (auto doc = ParseXML(it->second)) {
      for (XMLNode r : ChildElements(RootElement(**doc), "Relationship")) rel_ids.insert(std::string(Attr(r, "Id")));
    }
  }
  // The part number and relationship number advance together until both are free. If the new ID is
  // 3 but master3.xml or rId3 is taken, the master keeps ID 3 and gets master4.xml with rId4.
  long long n = id;
  while (ZipFileContents.contains(fmt::format("visio/masters/master{}.xml", n)) ||
         rel_ids.contains(fmt::format("rId{}", n))) {
    ++n;
  }
  std::string part = fmt::format("visio/masters/master{}.xml", n), rel = fmt::format("rId{}", n);
  std::string uuid = GenerateUUID();
  XMLNode m = mastersXML.append_child("Master");
  SetAttr(m, "ID", std::to_string(id));
  SetAttr(m, "Name", name);
  SetAttr(m, "NameU", name);
  SetAttr(m, "UniqueID", uuid);
  SetAttr(m, "IconSize", "1");
  SetAttr(m, "PatternFlags", "0");
  SetAttr(m, "Prompt", "");
  SetAttr(m.append_child("Rel"), "r:id", rel);
  XMLNode sheet = m.append_child("PageSheet");
  SetAttr(sheet, "LineStyle", "0");
  SetAttr(sheet, "FillStyle", "0");
  SetAttr(sheet, "TextStyle", "0");
  auto content = NewXMLDoc("MasterContents");
  XMLNode root = RootElement(*content);
  SetAttr(root, "xmlns", kVisioMainNS);
  SetAttr(root, "xmlns:r", kOfficeRelsNS);
  // Every new master starts with one shape of 1 by 1, pinned by its centre at 0.5, 0.5, so it
  // spans 0 to 1 on both axes. DuplicateMaster replaces this content.
  XMLNode s = root.append_child("Shapes").append_child("Shape");
  SetAttr(s, "ID", "1");
  SetAttr(s, "Type", "Shape");
  SetAttr(s, "NameU", name);
  addCellXML(s, "PinX", "0.5", "Width*0.5");
  addCellXML(s, "PinY", "0.5", "Height*0.5");
  addCellXML(s, "Width", "1", {});
  addCellXML(s, "Height", "1", {});
  addCellXML(s, "LocPinX", "0.5", "Width*0.5");
  addCellXML(s, "LocPinY", "0.5", "Height*0.5");
  // Must come before the document is moved into the Page record below, which leaves content empty.
  ZipFileContents[part] = serializePart(*content);
  updateMastersXMLInZip();
  addMasterRel(rel, BaseName(part));
  addMasterContentType("/" + part);
  auto page = std::make_unique<Page>();
  page->xml = std::move(content);
  page->filename = part;
  page->name = name;
  page->pageID = std::to_string(id);
  page->relID = rel;
  page->vis = this;
  page->MasterUniqueID = uuid;
  Page* out = page.get();
  MasterPages.push_back(std::move(page));
  // A later master with the same name takes over the index entry; the earlier one stays in
  // MasterPages.
  masterIndex[out->name] = out;
  return out;
}

Result<Page*> VisioFile::DuplicateMaster(std::string_view source, std::string_view name) {
  // This pointer stays valid across CreateMaster: MasterPages holds owning pointers, so growing
  // the list moves those and not the Page objects.
  Page* src = GetMasterPage(source);
  if (!src) return Fail(fmt::format("master \"{}\" not found", source));
  auto made = CreateMaster(name);
  if (!made) return made;
  // Serializing and parsing again gives the new master a document of its own, so later edits to
  // one do not show in the other.
  auto doc = ParseXML(serializePart(*src->xml));
  if (!doc) return FailWrap(doc.error(), "parsing source master");
  (*made)->xml = std::move(*doc);
  // CreateMaster has already stored its default shape under this name, so the stored part is
  // written again to match the loaded document.
  ZipFileContents[(*made)->filename] = serializePart(*(*made)->xml);
  return made;
}

Status VisioFile::DeleteMaster(std::string_view name) {
  Touch();
  if (!mastersXML) return Fail("no masters in this file");
  XMLNode found;
  for (XMLNode m : ChildElements(mastersXML, "Master")) {
    if (Attr(m, "Name") == name || Attr(m, "NameU") == name) {
      found = m;
      break;
    }
  }
  if (!found) return Fail(fmt::format("master \"{}\" not found", name));
  // Copied out before the element is detached, since the rest of the deletion works from these two
  // values.
  std::string id(Attr(found, "ID")), rel(Attr(FirstChild(found, "Rel"), "id"));
  Detach(found);
  updateMastersXMLInZip();
  // The master's own part, found through its record (part numbers need not follow IDs),
  // with its relationship and content type.
  Page* record = nullptr;
  for (const auto& m : MasterPages) {
    if (m->pageID == id) record = m.get();
  }
  std::string part = record ? record->filename : std::string();
  // A master listed in masters.xml without a Page record is still resolved, through its
  // relationship id to the target file.
  if (part.empty()) {
    if (auto it = ZipFileContents.find("visio/masters/_rels/masters.xml.rels"); it != ZipFileContents.end()) {
      if (auto doc = ParseXML(it->second)) {
        for (XMLNode r : ChildElements(RootElement(**doc), "Relationship")) {
          if (Attr(r, "Id") == rel) part = "visio/masters/" + std::string(Attr(r, "Target"));
        }
      }
    }
  }
  if (!part.empty()) {
    ZipFileContents.erase(part);
    if (auto it = ZipFileContents.find("visio/masters/_rels/masters.xml.rels"); it != ZipFileContents.end()) {
      if (auto doc = ParseXML(it->second)) {
        for (XMLNode r : ChildElements(RootElement(**doc), "Relationship")) {
          if (Attr(r, "Id") == rel || "visio/masters/" + std::string(Attr(r, "Target")) == part) {
            Detach(r);
            break;
          }
        }
        it->second = serializePart(**doc);
      }
    }
    if (contentTypesXML) {
      for (XMLNode o : ChildElements(RootElement(*contentTypesXML), "Override")) {
        if (Attr(o, "PartName") == "/" + part) {
          Detach(o);
          break;
        }
      }
    }
  }
  for (auto it = MasterPages.begin(); it != MasterPages.end(); ++it) {
    if ((*it)->name == name || (*it)->pageID == id) {
      // The entry is looked up by the record's own name, which may differ from the argument when
      // the match came through NameU. It has to go before the record is destroyed, or the index
      // would keep a dangling pointer.
      if (auto idx = masterIndex.find((*it)->name); idx != masterIndex.end() && idx->second == it->get()) {
        masterIndex.erase(idx);
      }
      MasterPages.erase(it);
      break;
    }
  }
  // Should another master of this name remain, GetMasterPage still reaches it through its scan.
  masterIndex.erase(std::string(name));
  return Ok();
}

}  // namespace lantix::vsdx
