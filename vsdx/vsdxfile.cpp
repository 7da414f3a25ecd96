/*
 * Turns a Visio package held as zip bytes into XML trees and turns the trees back into a package.
 * OpenBytes unpacks the entries into ZipFileContents, a map from part path to bytes that the other
 * methods share, and the load methods parse trees out of it. SaveVsdxBytes runs the refresh
 * methods first, since they edit trees, then serialises the trees over the map and zips the map; a
 * part without a tree keeps its bytes, except visio/windows.xml, which is stripped.
 * Page::TakeShapeText and Page::AppendText exchange shape elements for stored text and markers,
 * which the save resolves.
 */
#include "vsdx/vsdxfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "vsdx/names.h"
#include "vsdx/number.h"

#include <fmt/format.h>

namespace lantix::vsdx {

// Relaxed ordering is enough because callers get distinct numbers from the atomic add itself;
// nothing else is synchronised through the counter. The first value handed out is 1.
std::uint64_t VisioFile::NextSerial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Paths are spelled as zip entry names, without a leading slash, because they serve as keys of
// ZipFileContents and are compared whole in IsListPart.
constexpr const char* kPagesRels = "visio/pages/_rels/pages.xml.rels";
constexpr const char* kPagesXML = "visio/pages/pages.xml";
constexpr const char* kMastersRels = "visio/masters/_rels/masters.xml.rels";
constexpr const char* kMastersXML = "visio/masters/masters.xml";
constexpr const char* kContentTypes = "[Content_Types].xml";

// "visio/pages/page1.xml" -> "visio/pages/_rels/page1.xml.rels"
std::string RelsPathOf(std::string_view folder, std::string_view part) {
  // Only the last path segment of the part is kept, and a part without a slash is used whole. The
  // folder is the caller's argument and must end in a slash, as nothing is inserted before
  // "_rels".
  std::size_t slash = part.rfind('/');
  std::string_view base = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return fmt::format("{}_rels/{}.rels", folder, base);
}

// The list parts a page or master may not stand for: loading one as a page would make
// saving write the page's tree over the list.
bool IsListPart(std::string_view path) {
  return path == kPagesXML || path == kPagesRels || path == kMastersXML || path == kMastersRels ||
         path == kContentTypes;
}

}  // namespace

// Has three outcomes that callers tell apart: an error for a part that does not parse, a null tree
// for a part the package lacks, and a tree otherwise. Test the Result first, then the pointer
// inside it.
Result<std::unique_ptr<XMLDoc>> VisioFile::fileToXML(const std::string& path) const {
  auto it = ZipFileContents.find(path);
  if (it == ZipFileContents.end()) return std::unique_ptr<XMLDoc>();
  auto doc = ParseXML(it->second);
  if (!doc) return FailWrap(doc.error(), "parsing " + path);
  return std::move(*doc);
}

// Wraps fileToXML with a running byte budget for the time of opening. A maxParsedBytes_ of 0 means
// no limit, and a missing part costs nothing.
Result<std::unique_ptr<XMLDoc>> VisioFile::parseAtOpen(const std::string& path) {
  auto it = ZipFileContents.find(path);
  if (it != ZipFileContents.end() && maxParsedBytes_ > 0) {
    // The size is charged before parsing, so the part that crosses the limit is never parsed. With
    // a limit of 100, parts of 60 and 40 bytes pass (100 is not above 100), while 60 and 50 fail
    // at 110. The total is never reduced, so parsing one part twice charges it twice.
    parsedBytes_ += it->second.size();
    if (parsedBytes_ > maxParsedBytes_)
      return Fail(Error(ErrPartsTooLarge, fmt::format("more than {} bytes of XML to read", maxParsedBytes_)));
  }
  return fileToXML(path);
}

Result<std::unique_ptr<VisioFile>> VisioFile::OpenBytes(std::string_view bytes, const ZipLimits& limits,
                                                        std::size_t max_parsed_bytes) {
  std::unique_ptr<VisioFile> vf(new VisioFile());
  vf->Filename = "(bytes)";
  // The limit has to be in place before loadPages and loadMasterPages, whose reads go through
  // parseAtOpen.
  vf->maxParsedBytes_ = max_parsed_bytes;
  auto entries = ReadZip(bytes, limits);
  if (!entries) return FailWrap(entries.error(), "opening zip from bytes");
  for (ZipEntry& e : *entries) {
    if (e.is_dir) continue;
    // If two entries carry the same name, the later one replaces the earlier.
    vf->ZipFileContents[e.name] = std::move(e.data);
  }
  if (auto st = vf->loadPages(); !st) return FailWrap(st.error(), "loading pages");
  if (auto st = vf->loadMasterPages(); !st) return FailWrap(st.error(), "loading masters");
  // Later reads (the theme, reloads of the masters) are the caller's own.
  vf->maxParsedBytes_ = 0;
  return vf;
}

// Without pages.xml.rels the package opens with no pages and the common parts are still loaded;
// with it, a missing pages.xml is an error. Page order follows the Page elements of pages.xml, not
// the relationship list.
Status VisioFile::loadPages() {
  auto rels = parseAtOpen(kPagesRels);
  if (!rels) return FailWrap(rels.error(), "loading pages.xml.rels");
  if (*rels) {
    pagesXMLRels = std::move(*rels);
    // Maps relationship id to target, so each Page element can be resolved through the id on its
    // Rel child. For example, an id "rId1" with target "page1.xml" gives "visio/pages/page1.xml".
    std::map<std::string, std::string> targets;
    for (XMLNode r : ChildElements(RootElement(*pagesXMLRels), "Relationship")) {
      targets[std::string(Attr(r, "Id"))] = std::string(Attr(r, "Target"));
    }
    auto pages = parseAtOpen(kPagesXML);
    if (!pages) return FailWrap(pages.error(), "loading pages.xml");
    if (!*pages) return Fail(Error(ErrInvalidFormat, "pages.xml not found"));
    pagesXML = std::move(*pages);
    for (XMLNode p : ChildElements(RootElement(*pagesXML), "Page")) {
      XMLNode rel = FirstChild(p, "Rel");
      if (!rel) continue;
      std::string rel_id(Attr(rel, "id"));
      auto t = targets.find(rel_id);
      // An id with no relationship leaves just the folder path. Where no part has that path,
      // parseAtOpen returns null and the entry is skipped instead of failing the open.
      std::string path = "visio/pages/" + (t == targets.end() ? std::string() : t->second);
      if (IsListPart(path)) continue;
      auto tree = parseAtOpen(path);
      if (!tree) return FailWrap(tree.error(), "loading " + path);
      if (!*tree) continue;
      auto page = std::make_unique<Page>();
      page->xml = std::move(*tree);
      page->filename = path;
      page->name = Attr(p, "Name");
      page->pageID = Attr(p, "ID");
      page->relID = rel_id;
      // The page refers back to this object by address, so the VisioFile must stay where it is
      // while its pages are in use.
      page->vis = this;
      std::string rels_path = RelsPathOf("visio/pages/", path);
      auto prel = parseAtOpen(rels_path);
      // A page's own relationships are optional: if they are missing or do not parse, the page
      // loads without them. Running over the byte budget is the exception and must still stop the
      // open.
      if (!prel && prel.error().Is(ErrPartsTooLarge)) return Fail(prel.error());
      if (prel && *prel) {
        page->RelsXMLFile = rels_path;
        page->RelsXML = std::move(*prel);
      }
      Pages.push_back(std::move(page));
    }
  }
  return loadCommonXML();
}

Status VisioFile::loadCommonXML() {
  // Pairs a part path with the address of the member that receives its tree, so that one loop can
  // fill them.
  struct Common {
    const char* path;
    std::unique_ptr<XMLDoc>* field;
    const char* error;  // null: a parse failure leaves the field empty
  };
  const Common parts[] = {
      {"_rels/.rels", &rootRelsXML, "loading _rels/.rels"},
      {kContentTypes, &contentTypesXML, "loading [Content_Types].xml"},
      {"docProps/app.xml", &appXML, "loading app.xml"},
      {"docProps/core.xml", &coreXML, nullptr},
      {"docProps/custom.xml", &customXML, nullptr},
      {"visio/document.xml", &documentXML, "loading document.xml"},
      {"visio/_rels/document.xml.rels", &documentXMLRels, "loading document.xml.rels"},
  };
  for (const Common& c : parts) {
    auto tree = parseAtOpen(c.path);
    if (!tree) {
      // A null error text marks a part whose parse failure is tolerated. The budget error is
      // passed up even then, with the part's path as its context.
      if (c.error || tree.error().Is(ErrPartsTooLarge)) return FailWrap(tree.error(), c.error ? c.error : c.path);
      continue;
    }
    *c.field = std::move(*tree);
  }
  return Ok();
}

// More lenient than loadPages: if the relationship list or masters.xml is missing or does not
// parse, the result is Ok and no masters are loaded. Only running over the byte budget is an
// error.
Status VisioFile::loadMasterPages() {
  Touch();
  auto rels = parseAtOpen(kMastersRels);
  if (!rels && rels.error().Is(ErrPartsTooLarge)) return Fail(rels.error());
  if (!rels || !*rels) return Ok();
  // The relationship tree is local and dropped on return; only this map is needed. SaveVsdxBytes
  // therefore has no tree to write over masters.xml.rels.
  std::map<std::string, std::string> targets;
  for (XMLNode r : ChildElements(RootElement(**rels), "Relationship")) {
    targets[std::string(Attr(r, "Id"))] = "visio/masters/" + std::string(Attr(r, "Target"));
  }
  auto masters = parseAtOpen(kMastersXML);
  if (!masters && masters.error().Is(ErrPartsTooLarge)) return Fail(masters.error());
  if (!masters || !*masters) return Ok();
  mastersDoc = std::move(*masters);
  // This is a handle into mastersDoc, not a copy, so it is valid only as long as that document
  // lives. updateMastersXMLInZip reads the list through it.
  mastersXML = RootElement(*mastersDoc);
  // Each part is parsed once, however many entries name it (a part that does not
  // parse stays none); the masters naming one part share its trees.
  std::map<std::string, std::shared_ptr<XMLDoc>> trees, relTrees;
  // Also keeps the byte budget fair, as a part is charged once: ten masters naming one 1000-byte
  // part add 1000, not 10000. A null result is remembered too, so a part that failed to parse is
  // not tried again for the next master.
  auto parseOnce = [&](std::map<std::string, std::shared_ptr<XMLDoc>>& seen,
                       const std::string& path) -> Result<std::shared_ptr<XMLDoc>> {
    if (auto it = seen.find(path); it != seen.end()) return it->second;
    auto tree = parseAtOpen(path);
    if (!tree && tree.error().Is(ErrPartsTooLarge)) return Fail(tree.error());
    std::shared_ptr<XMLDoc> got = tree ? std::shared_ptr<XMLDoc>(std::move(*tree)) : nullptr;
    seen[path] = got;
    return got;
  };
  for (XMLNode m : ChildElements(mastersXML, "Master")) {
    // NameU takes precedence over Name; a master with neither is stored as "Unknown".
    std::string name(Attr(m, "NameU"));
    if (name.empty()) name = Attr(m, "Name");
    XMLNode rel = FirstChild(m, "Rel");
    if (!rel) continue;
    std::string rel_id(Attr(rel, "id"));
    auto t = targets.find(rel_id);
    std::string path = t == targets.end() ? std::string() : t->second;
    if (path.empty() || IsListPart(path)) continue;
    auto tree = parseOnce(trees, path);
    if (!tree) return Fail(tree.error());
    if (!*tree) continue;
    auto page = std::make_unique<Page>();
    // The tree may be shared with another master that names the same part, so an edit made through
    // one shows in the other.
    page->xml = *tree;
    page->filename = path;
    page->name = name.empty() ? "Unknown" : name;
    page->pageID = Attr(m, "ID");
    page->relID = rel_id;
    page->vis = this;
    page->MasterUniqueID = Attr(m, "UniqueID");
    page->MasterBaseID = Attr(m, "BaseID");
    std::string rels_path = RelsPathOf("visio/masters/", path);
    auto prel = parseOnce(relTrees, rels_path);
    if (!prel) return Fail(prel.error());
    if (*prel) {
      page->RelsXMLFile = rels_path;
      page->RelsXML = *prel;
    }
    // When names repeat, the index points to the last such master, while MasterPages keeps them
    // all. The index holds a plain pointer; MasterPages owns the object.
    masterIndex[page->name] = page.get();
    MasterPages.push_back(std::move(page));
  }
  return Ok();
}

// Drops the raw part bytes and the cached media, but leaves the parsed trees and the pages in
// place.
Status VisioFile::Close() {
  if (cachedMedia) {
    cachedMedia->Close();
    cachedMedia.reset();
  }
  ZipFileContents.clear();
  return Ok();
}

// Returns a borrowed pointer that Pages still owns, or null when the zero-based index is out of
// range.
Page* VisioFile::GetPage(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= Pages.size()) return nullptr;
  return Pages[index].get();
}

std::vector<std::string> VisioFile::GetPageNames() const {
  std::vector<std::string> names;
  for (const auto& p : Pages) names.push_back(p->name);
  return names;
}

// Takes the first page in document order whose name matches exactly, case included, or returns
// null.
Page* VisioFile::GetPageByName(std::string_view name) const {
  for (const auto& p : Pages) {
    if (p->name == name) return p.get();
  }
  return nullptr;
}

Page* VisioFile::GetPageByID(std::string_view id) const {
  for (const auto& p : Pages) {
    if (p->pageID == id) return p.get();
  }
  return nullptr;
}

// Compares the ID attribute of the Master element, not its relationship id or its UniqueID.
Page* VisioFile::GetMasterPageByID(std::string_view id) const {
  for (const auto& p : MasterPages) {
    if (p->pageID == id) return p.get();
  }
  return nullptr;
}

namespace {

// Face names the document lists with their font data; others get only their name.
struct FaceInfo {
  const char* name;
  const char* ranges;
  const char* charsets;
  const char* panose;
  const char* flags;
};
constexpr FaceInfo kFaceNameInfo[] = {
    {"Calibri", "-469750017 -1040178053 9 0", "536871423 0", "2 15 5 2 2 2 4 3 2 4", "357"},
    {"Arial", "-536858881 -1073711013 9 0", "1073742335 -65536", "2 11 6 4 2 2 2 2 2 4", "325"},
    {"Times New Roman", "-536858881 -1073711013 9 0", "1073742335 -65536", "2 2 6 3 5 4 5 2 3 4", "325"},
    {"Courier New", "-536858881 -1073711037 9 0", "1073742335 -65536", "2 7 3 9 2 2 5 2 4 4", "324"},
    {"Verdana", "-1610612033 1073750107 16 0", "536871423 0", "2 11 6 4 3 5 4 4 2 4", "325"},
    {"Tahoma", "-520081665 -1073717157 9 0", "1074266367 -65536", "2 11 6 4 3 5 4 4 2 4", "325"},
    {"Georgia", "-536858881 -1073711013 9 0", "1073742335 -65536", "2 4 5 2 5 4 5 2 3 3", "325"},
};

std::string Trim(std::string_view s) {
  // For "  Calibri\n" b is 2 and e is 8, so 7 characters are kept. If the text is blank, b is npos
  // and the result is empty.
  std::size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// Changes only ASCII a to z, whatever the locale, so bytes of multi-byte characters pass through
// untouched.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// Adds the RGB colours used by shapes but absent from the document's Colors list. Existing entries
// are neither removed nor renumbered, and without a Colors element nothing happens.
void VisioFile::refreshDocumentColorPalette() {
  if (!documentXML) return;
  XMLNode colors = FirstChild(RootElement(*documentXML), "Colors");
  if (!colors) return;
  std::set<std::string> known;
  // Starting at -1 makes the first entry of an empty list IX 0. If the list holds IX 0 and 1, new
  // colours get 2, 3 and so on, in sorted order because they come out of a set.
  long long highest = -1;
  for (XMLNode e : ChildElements(colors, "ColorEntry")) {
    std::string rgb = Upper(std::string(Attr(e, "RGB")));
    if (!rgb.empty()) known.insert(rgb);
    long long ix;
    if (ParseInt(Attr(e, "IX"), ix)) highest = std::max(highest, ix);
  }
  std::set<std::string> used;
  for (const auto* list : {&Pages, &MasterPages}) {
    for (const auto& p : *list) {
      for (const ShapePtr& s : p->AllShapes()) {
        for (const char* key : {"FillForegnd", "FillBkgnd", "LineColor", "ShdwForegnd", "ShdwBkgnd", "Char.Color"}) {
          auto it = s->Cells.find(key);
          if (it == s->Cells.end()) continue;
          std::string v = Upper(Trim(it->second.Value()));
          // Only values of the form "#RRGGBB" count; others, such as a bare number, are passed
          // over. Upper-casing both sides keeps "#ff0000" from being added beside "#FF0000".
          if (v.size() == 7 && v[0] == '#' && !known.contains(v)) used.insert(v);
        }
      }
    }
  }
  // Shapes taken out by TakeShapeText are no longer in the tree for AllShapes to find, so their
  // colours come from the set recorded at that time.
  for (const auto& p : Pages) {
    for (const std::string& v : p->written_colors) {
      if (!known.contains(v)) used.insert(v);
    }
  }
  for (const std::string& c : used) {
    XMLNode e = colors.append_child("ColorEntry");
    SetAttr(e, "IX", std::to_string(++highest));
    SetAttr(e, "RGB", c);
  }
}

// Adds the fonts used by shapes but absent from FaceNames. Unlike colours, names are compared with
// their case kept.
void VisioFile::refreshFaceNames() {
  if (!documentXML) return;
  XMLNode root = RootElement(*documentXML);
  if (!root) return;
  XMLNode faces = FirstChild(root, "FaceNames");
  if (!faces) {
    XMLNode styles = FirstChild(root, "StyleSheets");
    // A new FaceNames element is placed ahead of StyleSheets when that exists, otherwise at the
    // end of the root.
    faces = styles ? root.insert_child_before("FaceNames", styles) : root.append_child("FaceNames");
  }
  std::set<std::string> known, used;
  for (XMLNode f : ChildElements(faces, "FaceName")) {
    if (!Attr(f, "NameU").empty()) known.insert(std::string(Attr(f, "NameU")));
  }
  for (const auto* list : {&Pages, &MasterPages}) {
    for (const auto& p : *list) {
      for (const ShapePtr& s : p->AllShapes()) {
        auto it = s->Cells.find("Char.Font");
        if (it == s->Cells.end()) continue;
        std::string v = Trim(it->second.Value());
        if (!v.empty() && !known.contains(v)) used.insert(v);
      }
    }
  }
  for (const auto& p : Pages) {
    for (const std::string& v : p->written_fonts) {
      if (!known.contains(v)) used.insert(v);
    }
  }
  for (const std::string& name : used) {
    XMLNode f = faces.append_child("FaceName");
    SetAttr(f, "NameU", name);
    for (const FaceInfo& info : kFaceNameInfo) {
      if (name != info.name) continue;
      SetAttr(f, "UnicodeRanges", info.ranges);
      SetAttr(f, "CharSets", info.charsets);
      SetAttr(f, "Panose", info.panose);
      SetAttr(f, "Flags", info.flags);
    }
  }
}

// Rebuilds the HLinks property from the Hyperlink rows of shapes on pages; masters are not looked
// at. A row counts if it has an address, a sub-address or both.
void VisioFile::refreshAppXMLHLinks() {
  if (!appXML) return;
  XMLNode root = RootElement(*appXML);
  if (!root) return;
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& p : Pages) {
    for (const ShapePtr& s : p->AllShapes()) {
      for (XMLNode sec : ChildElements(s->xml, "Section")) {
        if (Attr(sec, "N") != "Hyperlink") continue;
        for (XMLNode row : ChildElements(sec, "Row")) {
          std::string addr, sub;
          for (XMLNode c : ChildElements(row, "Cell")) {
            if (Attr(c, "N") == "Address") addr = Attr(c, "V");
            if (Attr(c, "N") == "SubAddress") sub = Attr(c, "V");
          }
          if (!addr.empty() || !sub.empty()) links.emplace_back(addr, sub);
        }
      }
    }
  }
  // Sorting by address alone with a stable sort leaves links to the same address in page and shape
  // order, so the output is repeatable.
  std::stable_sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The old list goes before the empty check, so a drawing that has lost its last link does not
  // keep a stale one.
  if (XMLNode old = FirstChild(root, "HLinks")) root.remove_child(old);
  if (links.empty()) return;
  // The vt prefix must be bound for readers to take the list.
  if (Attr(root, "xmlns:vt").empty()) SetAttr(root, "xmlns:vt", kDocPropsVTypesNS);
  XMLNode vector = root.append_child("HLinks").append_child("vt:vector");
  // Each link is written as six variants, four integers and two strings, and size counts variants:
  // two links give 12. It must change along with the loops below.
  SetAttr(vector, "size", std::to_string(links.size() * 6));
  SetAttr(vector, "baseType", "variant");
  for (const auto& [addr, sub] : links) {
    for (const char* v : {"0", "0", "0", "4"}) {
      vector.append_child("vt:variant").append_child("vt:i4").append_child(pugi::node_pcdata).set_value(v);
    }
    for (const std::string* v : {&addr, &sub}) {
      XMLNode s = vector.append_child("vt:variant").append_child("vt:lpwstr");
      // An empty address or sub-address still gets its vt:lpwstr element, only without text, so
      // that the count of six holds.
      if (!v->empty()) s.append_child(pugi::node_pcdata).set_value(v->c_str());
    }
  }
}

// Gives each page sheet a RecalcColor trigger that refers to the page's own ID. Pages without an
// ID or a PageSheet are passed over.
void VisioFile::refreshPageRecalcTriggers() {
  if (!pagesXML) return;
  XMLNode root = RootElement(*pagesXML);
  if (!root) return;
  for (XMLNode p : ChildElements(root, "Page")) {
    std::string id(Attr(p, "ID"));
    if (id.empty()) continue;
    XMLNode sheet = FirstChild(p, "PageSheet");
    if (!sheet) continue;
    bool present = false;
    for (XMLNode t : ChildElements(sheet, "Trigger")) {
      if (Attr(t, "N") == "RecalcColor") present = true;
    }
    // Makes the step repeatable: a second save finds the trigger from the first and adds no other.
    if (present) continue;
    XMLNode anchor;
    for (XMLNode c : ChildElements(sheet, "Cell")) {
      if (Attr(c, "N") == "DrawingScaleType") {
        anchor = c;
        break;
      }
    }
    // The trigger directly follows the DrawingScaleType cell if the sheet has one, and otherwise
    // goes last.
    XMLNode trigger = anchor ? sheet.insert_child_after("Trigger", anchor) : sheet.append_child("Trigger");
    SetAttr(trigger, "N", "RecalcColor");
    XMLNode ref = trigger.append_child("RefBy");
    SetAttr(ref, "T", "Page");
    SetAttr(ref, "ID", id);
  }
}

void VisioFile::updateMastersXMLInZip() {
  if (!mastersXML) return;
  auto doc = NewXMLDoc("Masters");
  // The root that NewXMLDoc made is removed first, since the copied Masters element becomes the
  // root and a document may have only one. The copy is deep, so mastersDoc is left unchanged.
  doc->remove_child(RootElement(*doc));
  doc->append_copy(mastersXML);
  ZipFileContents[kMastersXML] = serializePart(*doc);
}

Result<std::string> VisioFile::SaveVsdxBytes() {
  // These four calls edit documentXML, appXML and pagesXML, so they must run before those trees
  // are serialised below, or their changes would miss this save.
  refreshDocumentColorPalette();
  refreshFaceNames();
  refreshAppXMLHLinks();
  refreshPageRecalcTriggers();
  if (auto it = ZipFileContents.find("visio/windows.xml"); it != ZipFileContents.end()) {
    // If the part does not parse, its bytes are saved as they were.
    if (auto stripped = stripWindowsChildren(it->second)) it->second = std::move(*stripped);
  }
  if (pagesXML) ZipFileContents[kPagesXML] = serializePart(*pagesXML);
  if (pagesXMLRels) ZipFileContents[kPagesRels] = serializePart(*pagesXMLRels);
  for (const auto* list : {&Pages, &MasterPages}) {
    for (const auto& p : *list) {
      // For a page with stored shape text, the bytes put in the map still contain the markers. The
      // text is substituted only in the pieces built for the zip. Masters sharing a tree write the
      // same part again with equal content.
      ZipFileContents[p->filename] = serializePart(*p->xml);
      if (p->RelsXML && !p->RelsXMLFile.empty()) ZipFileContents[p->RelsXMLFile] = serializePart(*p->RelsXML);
    }
  }
  updateMastersXMLInZip();
  const std::pair<const std::unique_ptr<XMLDoc>*, const char*> common[] = {
      {&rootRelsXML, "_rels/.rels"},
      {&contentTypesXML, kContentTypes},
      {&appXML, "docProps/app.xml"},
      {&coreXML, "docProps/core.xml"},
      {&customXML, "docProps/custom.xml"},
      {&documentXML, "visio/document.xml"},
      {&documentXMLRels, "visio/_rels/document.xml.rels"},
  };
  for (const auto& [tree, path] : common) {
    // A null tree means the part was absent or did not parse; skipping it leaves whatever bytes
    // the map holds.
    if (*tree) ZipFileContents[path] = serializePart(**tree);
  }
  // A fixed entry order, content types first as readers of the packaging format
  // expect, so that two saves of one package give the same bytes.
  // A page with shapes written out ahead is saved as its tree's text with each
  // marker replaced by the text it stands for, in pieces.
  std::map<std::string_view, const Page*> with_text;
  // The map's keys are views of each page's filename, so the filenames must not change while
  // entries are being built.
  for (const auto& p : Pages) {
    if (!p->written_text.empty()) with_text[p->filename] = p.get();
  }
  std::vector<ZipPieces> entries;
  entries.reserve(ZipFileContents.size());
  auto add = [&](std::string_view name, std::string_view data) {
    auto it = with_text.find(name);
    std::vector<ZipPiece> pieces;
    if (it == with_text.end()) {
      pieces.emplace_back(data);
    } else {
      // The split yields plain stretches of the page's text and indexes into written_text. A page
      // with one marker becomes the text before it, the stored text, and the text after it.
      for (const auto& p : SplitAtTextMarkers(data, it->second->written_text.size())) {
        if (const auto* text = std::get_if<std::string_view>(&p)) {
          pieces.emplace_back(*text);
        } else {
          pieces.emplace_back(it->second->written_text[std::get<std::size_t>(p)]);
        }
      }
    }
    entries.push_back({name, std::move(pieces)});
  };
  if (auto it = ZipFileContents.find(kContentTypes); it != ZipFileContents.end()) add(it->first, it->second);
  for (const auto& [name, data] : ZipFileContents) {
    if (name != kContentTypes) add(name, data);
  }
  return WriteZipPieces(entries);
}

// Serialises a shape element, removes it from its tree and returns the text. The colours and fonts
// of the shape and its subshapes are recorded first, because the refresh methods cannot see the
// shape afterwards. A null element gives an empty string; otherwise handles to the element are
// invalid after the call.
std::string Page::TakeShapeText(XMLNode element) {
  std::string out;
  if (!element) return out;
  ShapePtr rec = newShape(element, this, this);
  std::vector<ShapePtr> all = rec->AllShapes();
  // The record itself is added so that the cells of the outer shape are examined along with those
  // of its subshapes.
  all.push_back(rec);
  // What the document's colour and font lists would have found on the element.
  for (const ShapePtr& s : all) {
    for (const char* key : {"FillForegnd", "FillBkgnd", "LineColor", "ShdwForegnd", "ShdwBkgnd", "Char.Color"}) {
      auto it = s->Cells.find(key);
      if (it == s->Cells.end()) continue;
      std::string v = Upper(Trim(it->second.Value()));
      if (v.size() == 7 && v[0] == '#') written_colors.insert(v);
    }
    if (auto it = s->Cells.find("Char.Font"); it != s->Cells.end()) {
      std::string v = Trim(it->second.Value());
      if (!v.empty()) written_fonts.insert(v);
    }
  }
  // The shape records refer to nodes under the element, so they are released before the element is
  // destroyed.
  all.clear();
  rec.reset();
  // Must come before the removal, which frees the nodes being read.
  out = serializePart(element);
  element.parent().remove_child(element);
  return out;
}

// Puts a marker element where the shape would stand and stores its text beside the tree. The
// marker's number is an index into written_text, so stored entries must not be reordered or
// removed while markers refer to them.
void Page::AppendText(XMLNode parent, DeflatedText text) {
  XMLNode m = parent.append_child(kTextMarker);
  // The size is read before the push, so it equals the index the text is about to get: 0 for the
  // first call, 1 for the second.
  SetAttr(m, "i", std::to_string(written_text.size()));
  written_text.push_back(std::move(text));
}

Status VisioFile::SaveVsdx(const std::string& path) {
  // The whole package is built in memory before the path is touched, so a failure here leaves an
  // existing file as it was.
  auto bytes = SaveVsdxBytes();
  if (!bytes) return Fail(bytes.error());
  return writeFileBytes(path, *bytes);
}

// Keeps the root element and its attributes but drops its child elements. Input without a root is
// returned unchanged, and input that does not parse is an error.
Result<std::string> stripWindowsChildren(std::string_view bytes) {
  auto doc = ParseXML(bytes);
  if (!doc) return Fail(doc.error());
  XMLNode root = RootElement(**doc);
  if (!root) return std::string(bytes);
  for (XMLNode c : ChildElements(root)) root.remove_child(c);
  return serializePart(**doc);
}

Status writeFileBytes(const std::string& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  fs::path target(path);
  std::error_code ec;
  // A bare file name has no parent path, so there is no directory to create. Directories that
  // already exist are not an error.
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Fail(fmt::format("mkdir {}: {}", target.parent_path().string(), ec.message()));
  }
  // Only a regular file (or nothing) is replaced through a renamed temporary file. A
  // device, a pipe, a socket or a symbolic link is written in place: renaming over it
  // would put a plain file where it stood (saving to /dev/null would replace the
  // device node), and a link's target is what the caller names.
  struct stat st{};
  // lstat looks at a symbolic link itself, where stat would follow it and report the target. When
  // nothing exists at the path the call fails, and the temporary-file route below is taken.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // O_NOCTTY keeps a terminal opened here from becoming the controlling terminal of the process.
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (out < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::size_t written = 0;
    while (written < bytes.size()) {
      // One write may accept only part of the data, so the loop continues from the count so far:
      // if 4096 of 10000 bytes are taken, the next call offers the remaining 5904. A call
      // interrupted by a signal is repeated.
      ssize_t n = ::write(out, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved at once because close may overwrite errno before the message is built.
        int err = errno;
        ::close(out);
        return Fail(fmt::format("write {}: {}", path, std::strerror(err)));
      }
      written += static_cast<std::size_t>(n);
    }
    if (::close(out) != 0) return Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
    return Ok();
  }
  // The temporary file sits in the target's own directory, since rename cannot cross file systems.
  // mkstemp needs the name to end in six X characters and fills them in within the string.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // Shared cleanup for failures while fd is open: it keeps errno, closes the descriptor and
  // deletes the temporary file, so the target stays untouched.
  auto fail = [&](std::string_view what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(fmt::format("{} {}: {}", what, path, std::strerror(err)));
  };
  // mkstemp creates the file readable and writable by its owner only. The mode is set to 0644
  // outright, so a replaced file's former permissions are not carried over.
  if (fchmod(fd, 0644) != 0) return fail("chmod");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushes the data to storage before the rename, so that after a crash the final name does not
  // stand for content that was never written out.
  if (fsync(fd) != 0) return fail("fsync");
  // The fail helper is not used from here on, because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("close {}: {}", path, std::strerror(err)));
  }
  // The rename swaps the file in one step: other processes opening the path get either the old
  // content or the complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("rename {}: {}", path, std::strerror(err)));
  }
  return Ok();
}

}  // namespace lantix::vsdx
