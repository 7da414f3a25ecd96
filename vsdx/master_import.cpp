// Copying a master from another package with what it needs there: its base master,
// the masters its shapes name, its images, its list entry, relationship and content
// types; themed colours optionally replaced by what they give in the source.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "vsdx/effective_style.h"
#include "vsdx/formula.h"
#include "vsdx/names.h"
#include "vsdx/number.h"
#include "vsdx/validate.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

constexpr const char* kMastersRels = "visio/masters/_rels/masters.xml.rels";

std::string LastElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Keeps the trailing slash, so a relative target can be appended directly; a path without a slash
// gives an empty folder.
std::string Folder(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// Writing the document out and parsing it again gives a tree that shares no nodes with the source,
// so the copy can be rewritten freely.
Result<std::unique_ptr<XMLDoc>> DeepCopyDoc(const XMLDoc* doc) {
  if (!doc) return Fail("nil document");
  return ParseXML(serializePart(*doc));
}

// State of one import call, shared by all the masters it pulls in recursively. Both packages are
// only pointed to, so they must outlive it. Since the maps start empty for every call, they
// prevent duplicates within a call but not between calls.
struct importContext {
  VisioFile* dest;
  const VisioFile* source;
  bool inlineTheme;
  // Source master ID to destination master ID, for copied masters and for those matched to one
  // already there.
  std::map<std::string, std::string> idMap;
  // Source image path to the path chosen in the destination, so an image used by several masters
  // is stored once.
  std::map<std::string, std::string> mediaMap;
  // Masters whose import has started but not finished; meeting one again means the references form
  // a loop.
  std::set<std::string> inProgress;

  const Page* sourceMaster(std::string_view id) const {
    for (const auto& m : source->MasterPages) {
      if (m->pageID == id) return m.get();
    }
    return nullptr;
  }

  XMLNode findSourceMasterElem(std::string_view id) const {
    for (XMLNode m : ChildElements(source->mastersXML, "Master")) {
      if (Attr(m, "ID") == id) return m;
    }
    return {};
  }

  // Picks a destination path for a source image. The plain name is used if free; otherwise a
  // number above the highest one in use is added. With image1.png and image3.png present,
  // image1.png becomes image4.png.
  std::string allocateMediaPath(const std::string& src) {
    if (auto it = mediaMap.find(src); it != mediaMap.end()) return it->second;
    std::string base = LastElement(src);
    std::string candidate = "visio/media/" + base;
    if (!dest->ZipFileContents.contains(candidate)) return mediaMap[src] = candidate;
    std::size_t dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
    std::string stem = base.substr(0, base.size() - ext.size());
    std::string prefix = stem;
    // A name made only of digits is kept whole as the prefix, since stripping its digits would
    // leave nothing: a taken 12.png becomes 121.png if no other name starts that way.
    if (!std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      while (!prefix.empty() && prefix.back() >= '0' && prefix.back() <= '9') prefix.pop_back();
    }
    long long highest = 0;
    for (const auto& [name, bytes] : dest->ZipFileContents) {
      if (!name.starts_with("visio/media/" + prefix) || !name.ends_with(ext)) continue;
      std::string rest = LastElement(name);
      if (rest.starts_with(prefix)) rest = rest.substr(prefix.size());
      if (!ext.empty() && rest.ends_with(ext)) rest.resize(rest.size() - ext.size());
      long long v;
      // Only names that are the prefix plus digits take part in the numbering; others cannot clash
      // with the name built below.
      if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos && ParseInt(rest, v)) {
        highest = std::max(highest, v);
      }
    }
    return mediaMap[src] = fmt::format("visio/media/{}{}{}", prefix, highest + 1, ext);
  }

  // The new relationships part of the copy, with its images copied under free names.
  Result<std::pair<std::optional<std::string>, std::vector<std::string>>> copyMasterRels(const Page& m) {
    std::vector<std::string> images;
    // An empty optional tells importNew that there is no relationships part to write.
    if (!m.RelsXML || !RootElement(*m.RelsXML)) return std::pair{std::optional<std::string>(), images};
    // Targets are changed on a fresh copy, so the source package keeps its own relationships.
    auto doc = ParseXML(serializePart(*m.RelsXML));
    if (!doc) return Fail(doc.error());
    for (XMLNode r : ChildElements(RootElement(**doc), "Relationship")) {
      if (Attr(r, "Type") != kImageRelType) continue;
      // The target is relative to the master's folder, so that folder goes in front before the
      // package is searched.
      std::string resolved = cleanPartPath(Folder(m.filename) + std::string(Attr(r, "Target")));
      auto it = source->ZipFileContents.find(resolved);
      if (it == source->ZipFileContents.end()) continue;
      std::string target = allocateMediaPath(resolved);
      // Storing the bytes at once also reserves the name: the next allocateMediaPath call looks in
      // the same contents.
      dest->ZipFileContents[target] = it->second;
      images.push_back(target);
      SetAttr(r, "Target", "../media/" + LastElement(target));
    }
    return std::pair{std::optional<std::string>(serializePart(**doc)), images};
  }

  // Changes the shapes' master references from source IDs to destination IDs. It relies on idMap
  // already holding every referenced master, so it must run after recurseIntoMasterRefs.
  void rewriteMasterRefs(XMLNode root) {
    for (XMLNode s : SelectAll(root, ".//Shape")) {
      pugi::xml_attribute a = s.attribute("Master");
      if (!a) continue;
      if (auto it = idMap.find(a.value()); it != idMap.end()) {
        a.set_value(it->second.c_str());
      } else {
        // An ID without a mapping is dropped, because the same number could name an unrelated
        // master in the destination.
        s.remove_attribute(a);
      }
    }
  }

  // Replaces theme formulas on the copy's shape cells by fixed values. The colours are computed
  // from the source shapes, matched by ID, because the theme they depend on belongs to the source
  // package.
  void inlineThemeCells(XMLNode root, const Page& m) {
    std::map<std::string, ShapePtr> by_id;
    for (const ShapePtr& s : m.AllShapes()) by_id.emplace(s->ID, s);
    StyleCache cache(source);
    for (XMLNode s : SelectAll(root, ".//Shape")) {
      auto found = by_id.find(std::string(Attr(s, "ID")));
      for (XMLNode c : ChildElements(s, "Cell")) {
        std::string f(TrimSpace(Attr(c, "F")));
        if (f.empty()) continue;
        // Upper-casing affects only the local string, to make the prefix test ignore case.
        for (char& ch : f) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (!f.starts_with("THEMEGUARD(") && !f.starts_with("THEMEVAL(")) continue;
        if (found != by_id.end()) {
          EffectiveStyle e = found->second->ComputeEffectiveStyle(cache);
          std::string_view n = Attr(c, "N");
          std::string v = n == "LineColor"     ? e.LineColor
                          : n == "FillForegnd" ? e.FillForegnd
                          : n == "FillBkgnd"   ? e.FillBkgnd
                          : n == "ShdwForegnd" ? e.ShdwForegnd
                          : (n == "Color" || n == "Char.Color") ? e.TextColor
                                                                : std::string();
          // A cell that is not one of these colours, or whose colour comes out empty, keeps the
          // value it has; its formula is removed all the same.
          if (!v.empty()) SetAttr(c, "V", v);
        }
        c.remove_attribute("F");
      }
    }
  }

  // Imports the masters named by the shapes in this one, so that their new IDs are known before
  // references are rewritten. A reference to a master the source does not have is passed over
  // here, and rewriteMasterRefs removes it.
  Status recurseIntoMasterRefs(const Page& m) {
    if (!m.xml) return Ok();
    XMLNode root = RootElement(*m.xml);
    if (!root) return Ok();
    for (XMLNode s : SelectAll(root, ".//Shape")) {
      std::string ref(Attr(s, "Master"));
      if (ref.empty() || idMap.contains(ref)) continue;
      const Page* other = sourceMaster(ref);
      if (!other) continue;
      if (auto r = importMaster(*other); !r) return FailWrap(r.error(), fmt::format("recursive import of master {}", ref));
    }
    return Ok();
  }

  // A master number whose part, relationships part and relationship ID are all unused:
  // never the name of another master's part.
  long long freeNumber(long long from) const {
    // The relationship IDs come from the package's stored text; if that part is absent or does not
    // parse, only the part names limit the choice.
    std::set<std::string> rel_ids;
    if (auto it = dest->ZipFileContents.find(kMastersRels); it != dest->ZipFileContents.end()) {
      if (auto doc = ParseXML(it->second)) {
        for (XMLNode r : ChildElements(RootElement(**doc), "Relationship")) rel_ids.insert(std::string(Attr(r, "Id")));
      }
    }
    std::set<std::string> used_parts;
    for (const auto& m : dest->MasterPages) used_parts.insert(m->filename);
    // Counts up from the given number, which may itself be returned. Starting at 5 with
    // master5.xml present and rId6 in use, the result is 7.
    for (long long n = from;; ++n) {
      std::string part = fmt::format("visio/masters/master{}.xml", n);
      if (dest->ZipFileContents.contains(part) || used_parts.contains(part) ||
          dest->ZipFileContents.contains(fmt::format("visio/masters/_rels/master{}.xml.rels", n)) ||
          rel_ids.contains(fmt::format("rId{}", n))) {
        continue;
      }
      return n;
    }
  }

  // Returns the destination ID for a source master and copies it only if nothing there can stand
  // for it. An earlier result of this call is tried first, then a master with the same unique ID,
  // then, for connectors, one with a recognised connector name.
  Result<std::string> importMaster(const Page& m) {
    if (auto it = idMap.find(m.pageID); it != idMap.end()) return it->second;
    if (!m.MasterUniqueID.empty()) {
      for (const auto& d : dest->MasterPages) {
        if (d->MasterUniqueID == m.MasterUniqueID) return idMap[m.pageID] = d->pageID;
      }
    }
    if (isDynamicConnectorName(m.name)) {
      for (const auto& d : dest->MasterPages) {
        if (isDynamicConnectorName(d->name)) return idMap[m.pageID] = d->pageID;
      }
    }
    // Without this check, masters that lead back to each other through base or shape references
    // would recurse without end.
    if (inProgress.contains(m.pageID)) return Fail(fmt::format("cycle in master inheritance chain (master ID {})", m.pageID));
    inProgress.insert(m.pageID);
    auto result = importNew(m);
    // Runs after failure as well as success, so the set holds only the masters on the current
    // chain.
    inProgress.erase(m.pageID);
    return result;
  }

  // Makes the actual copy. Base and referenced masters are imported first, because both the shapes
  // and the list entry need their new IDs.
  Result<std::string> importNew(const Page& m) {
    if (!dest->mastersXML) {
      if (auto st = dest->initMastersXML(); !st) return FailWrap(st.error(), "initializing masters.xml");
    }
    if (!m.MasterBaseID.empty()) {
      if (const Page* base = sourceMaster(m.MasterBaseID)) {
        if (auto r = importMaster(*base); !r) return FailWrap(r.error(), fmt::format("importing base master {}", m.MasterBaseID));
      }
    }
    if (auto st = recurseIntoMasterRefs(m); !st) return Fail(st.error());
    // Taken only after the nested imports, which use up IDs themselves; a value read earlier could
    // already be in use.
    long long id = dest->getMaxMasterID() + 1;
    // The part number may differ from the master ID: ID 5 can live in master7.xml with
    // relationship rId7. That is why n, not id, builds the names below.
    long long n = freeNumber(id);
    std::string new_id = std::to_string(id), rel_id = fmt::format("rId{}", n);
    std::string part = fmt::format("visio/masters/master{}.xml", n);
    idMap[m.pageID] = new_id;
    auto copy = DeepCopyDoc(m.xml.get());
    if (!copy) return FailWrap(copy.error(), "copying master content");
    XMLNode root = RootElement(**copy);
    rewriteMasterRefs(root);
    if (inlineTheme) inlineThemeCells(root, m);
    auto rels = copyMasterRels(m);
    if (!rels) return FailWrap(rels.error(), "copying master rels");
    std::string rels_path = fmt::format("visio/masters/_rels/master{}.xml.rels", n);
    if (rels->first) dest->ZipFileContents[rels_path] = *rels->first;
    // Has to come after the reference and theme rewriting, and before the document is moved into
    // the page further down.
    dest->ZipFileContents[part] = serializePart(**copy);
    XMLNode entry = dest->mastersXML.append_child("Master");
    SetAttr(entry, "ID", new_id);
    if (XMLNode src = findSourceMasterElem(m.pageID)) {
      for (pugi::xml_attribute a = src.first_attribute(); a; a = a.next_attribute()) {
        std::string local(LocalName(a.name()));
        // The new ID is already set, and copying the source's would overwrite it.
        if (local == "ID") continue;
        std::string value = a.value();
        if (local == "BaseID") {
          // The base was imported above, so its entry in idMap gives the ID it has in the
          // destination.
          if (auto it = idMap.find(value); it != idMap.end()) value = it->second;
        }
        SetAttr(entry, local, value);
      }
      for (XMLNode c : ChildElements(src)) {
        // Rel names a relationship of the source package, so it is left out and a new one with
        // rel_id is added below.
        if (LocalName(c.name()) != "Rel") entry.append_copy(c);
      }
    } else {
      // Without a list entry in the source, a minimal one is made from what the page itself knows.
      if (!m.name.empty()) {
        SetAttr(entry, "NameU", m.name);
        SetAttr(entry, "Name", m.name);
      }
      if (!m.MasterUniqueID.empty()) SetAttr(entry, "UniqueID", m.MasterUniqueID);
      SetAttr(entry, "IconSize", "1");
      SetAttr(entry, "PatternFlags", "0");
      SetAttr(entry, "Prompt", "");
    }
    SetAttr(entry.append_child("Rel"), "r:id", rel_id);
    dest->updateMastersXMLInZip();
    dest->addMasterRel(rel_id, fmt::format("master{}.xml", n));
    dest->addMasterContentType("/" + part);
    for (const std::string& image : rels->second) {
      std::string name = LastElement(image);
      std::size_t dot = name.rfind('.');
      std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
      // An extension without a known type gets no default entry.
      if (std::string type = mediaContentType(ext); !type.empty()) dest->addContentTypeDefault(ext, type);
    }
    auto page = std::make_unique<Page>();
    page->xml = std::move(*copy);
    page->filename = part;
    page->name = m.name;
    page->pageID = new_id;
    page->relID = rel_id;
    page->vis = dest;
    page->MasterUniqueID = m.MasterUniqueID;
    if (!m.MasterBaseID.empty()) {
      if (auto it = idMap.find(m.MasterBaseID); it != idMap.end()) page->MasterBaseID = it->second;
    }
    if (rels->first) {
      page->RelsXMLFile = rels_path;
      // If the text does not parse, the path is cleared too, so a page never names a relationships
      // file without having its document.
      if (auto parsed = ParseXML(*rels->first)) page->RelsXML = std::move(*parsed);
      else page->RelsXMLFile.clear();
    }
    // The raw pointer is taken before the move, which leaves the unique_ptr empty; the object
    // itself stays where it is.
    Page* out = page.get();
    dest->MasterPages.push_back(std::move(page));
    // If two masters share a name, the index leads to the one imported last.
    if (!out->name.empty()) dest->masterIndex[out->name] = out;
    dest->Touch();
    return new_id;
  }
};

}  // namespace

// Expects the extension without its dot and in any case: "PNG" gives image/png. An unknown
// extension gives an empty string.
std::string mediaContentType(std::string_view extension) {
  std::string e(extension);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, const char*> kTypes = {
      {"bmp", "image/bmp"},  {"emf", "image/x-emf"},   {"gif", "image/gif"},     {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"png", "image/png"},    {"svg", "image/svg+xml"}, {"tif", "image/tiff"},
      {"tiff", "image/tiff"}, {"wmf", "image/x-wmf"}};
  auto it = kTypes.find(e);
  return it == kTypes.end() ? std::string() : it->second;
}

// The whole name must match after trimming and lower-casing, so "My Dynamic Connector" does not
// count.
bool isDynamicConnectorName(std::string_view name) {
  std::string n(TrimSpace(name));
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n == "dynamic connector" || n == "verbinder" || n == "dynamische verbindingslijn";
}

// The source package is taken from the master itself, so a master without one is refused. A
// repeated call recognises an earlier import only by unique ID or connector name; any other master
// is copied again.
Result<std::string> VisioFile::ImportMasterWithOptions(const Page* master, ImportOptions options) {
  if (!master) return Fail(Error(ErrSourceMasterNil));
  if (!master->vis) return Fail("source master has no parent VisioFile");
  importContext ctx{this, master->vis, options.InlineTheme, {}, {}, {}};
  return ctx.importMaster(*master);
}

Result<ShapePtr> Page::AddShapeFromExternalMaster(const Page* master, double x, double y) {
  if (!vis) return Fail("page has no parent VisioFile");
  // The import precedes AddShape, so a failing import leaves no unfinished shape on the page.
  // Theme colours are always fixed here.
  auto id = vis->ImportMasterWithOptions(master, ImportOptions{true});
  if (!id) return FailWrap(id.error(), "importing master");
  ShapePtr s = AddShape();
  if (!s) return Fail("page has no shapes tree to add the instance to");
  s->SetMasterPageID(*id);
  if (Page* m = vis->GetMasterPageByID(*id); m && m->xml) {
    if (XMLNode first = SelectFirst(RootElement(*m->xml), ".//Shape")) {
      double w = toFloat(Attr(CellNamed(first, "Width"), "V"));
      double h = toFloat(Attr(CellNamed(first, "Height"), "V"));
      // A missing, zero or negative size in the master's first shape leaves the new shape's size
      // as AddShape made it.
      if (w > 0) s->SetWidth(w);
      if (h > 0) s->SetHeight(h);
    }
  }
  s->SetX(x);
  s->SetY(y);
  return s;
}

}  // namespace lantix::vsdx
