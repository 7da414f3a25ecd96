/*
 * Checks an opened drawing package for broken structure and collects the findings without changing
 * the file's parts. VisioFile::Validate makes a Checker for one call, and run() goes from the
 * package level (relationships, required parts, content types) to the shapes of the pages and last
 * to their connections. Findings go through add(), which sorts them into errors, warnings and
 * notes, and a bad part is reported and passed over so that the remaining checks still run. Cells
 * and geometry that a shape lacks are read from its master through a shared cache. The connection
 * check needs the shape IDs gathered from the pages before it.
 */
#include "vsdx/validate.h"

#include <array>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "vsdx/effective_style.h"
#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

constexpr const char* kRootRels = "_rels/.rels";
constexpr const char* kContentTypes = "[Content_Types].xml";

// Web targets name nothing inside the package, so the relationship checks must skip them instead
// of looking for a part.
bool External(std::string_view target) { return target.starts_with("http://") || target.starts_with("https://"); }

// "visio/pages/_rels/page1.xml.rels" -> "visio/pages/".
std::string BaseFolder(const std::string& rels_path) {
  // The slash before "_rels" stays in the result, so a target can be appended directly. Without
  // such a folder the result is empty and targets are taken from the package root.
  std::size_t rels_dir = rels_path.rfind("/_rels/");
  if (rels_dir == std::string::npos) return {};
  return rels_path.substr(0, rels_dir + 1);
}

// State of one validation run. `vis` has to stay declared before `cache`, whose initialiser takes
// its address, and the VisioFile must outlive the Checker.
struct Checker {
  const VisioFile& vis;
  ValidationResult r;
  // Master records and the shape IDs of each master, built once for all shapes.
  StyleCache cache{&vis};
  std::map<const Page*, std::unordered_set<std::string>> master_ids;

  void add(const std::string& path, const std::string& element, const std::string& message, const char* level) {
    ValidationError e{path, element, message, level};
    // The view makes the comparisons below compare text; two const char pointers would be compared
    // by address. A level other than "error" or "warning" is filed under Info.
    std::string_view l = level;
    (l == "error" ? r.Errors : l == "warning" ? r.Warnings : r.Info).push_back(std::move(e));
  }

  bool has(const std::string& part) const { return vis.ZipFileContents.contains(part); }

  // A missing or unreadable root file is an error and ends this check alone; run() goes on with
  // the others.
  void checkRootRels() {
    auto it = vis.ZipFileContents.find(kRootRels);
    if (it == vis.ZipFileContents.end()) {
      add(kRootRels, "", "Required root relationships file is missing", "error");
      return;
    }
    auto doc = ParseXML(it->second);
    if (!doc) {
      add(kRootRels, "", "Failed to parse relationships XML: " + doc.error().message(), "error");
      return;
    }
    std::set<std::string, std::less<>> seen;
    for (XMLNode rel : ChildElements(RootElement(**doc), "Relationship")) {
      std::string id(Attr(rel, "Id"));
      std::string target(Attr(rel, "Target"));
      if (id.empty()) {
        add(kRootRels, "Relationship[@Target='" + target + "']", "Relationship missing required Id attribute", "error");
        // Without an Id the entry cannot be named in later findings, so its target is left
        // unchecked.
        continue;
      }
      // A repeated ID is reported from its second use on, and the target of the repeat is still
      // checked.
      if (!seen.insert(id).second) {
        add(kRootRels, "Relationship[@Id='" + id + "']", "Duplicate relationship ID: " + id, "error");
      }
      if (External(target) || target.empty()) continue;
      // Part names in the archive have no leading slash, so "/visio/document.xml" is looked up as
      // "visio/document.xml".
      std::string part = target.starts_with('/') ? target.substr(1) : target;
      if (!has(part)) add(kRootRels, "Relationship[@Id='" + id + "']", "Relationship target does not exist: " + target, "warning");
    }
  }

  // Does for the other relationship files what checkRootRels does for the root, with targets
  // resolved against the folder of the owning part. An unreadable file is a warning here, not an
  // error.
  void checkPartRels() {
    for (const auto& [name, bytes] : vis.ZipFileContents) {
      if (!name.ends_with(".rels") || name == kRootRels) continue;
      auto doc = ParseXML(bytes);
      if (!doc) {
        add(name, "", "Failed to parse relationships XML: " + doc.error().message(), "warning");
        continue;
      }
      std::string base = BaseFolder(name);
      std::set<std::string, std::less<>> seen;
      for (XMLNode rel : ChildElements(RootElement(**doc), "Relationship")) {
        std::string id(Attr(rel, "Id"));
        if (id.empty()) continue;
        if (!seen.insert(id).second) {
          add(name, "Relationship[@Id='" + id + "']", "Duplicate relationship ID: " + id, "error");
        }
        std::string target(Attr(rel, "Target"));
        if (External(target) || target.empty() || target.starts_with('/')) continue;
        // In "visio/pages/_rels/page1.xml.rels" the target "../masters/master1.xml" becomes
        // "visio/pages/../masters/master1.xml" and is cleaned to "visio/masters/master1.xml"
        // before the lookup.
        std::string resolved = cleanPartPath(base + target);
        if (!has(resolved)) {
          add(name, "Relationship[@Id='" + id + "']",
              fmt::format("Relationship target does not exist: {} (resolved: {})", target, resolved), "warning");
        }
      }
    }
  }

  // Takes two passes because a relationship file may point to a part that comes earlier in the
  // archive: first the targets are collected, then the parts are compared with them. The two
  // package files seeded here are found by their fixed names, not through a relationship.
  void checkOrphans() {
    std::unordered_set<std::string> referenced = {kContentTypes, kRootRels};
    for (const auto& [name, bytes] : vis.ZipFileContents) {
      if (!name.ends_with(".rels")) continue;
      auto doc = ParseXML(bytes);
      // Parse failures were already reported by the two relationship checks, so they are passed
      // over silently.
      if (!doc) continue;
      std::string base = name == kRootRels ? std::string() : BaseFolder(name);
      for (XMLNode rel : ChildElements(RootElement(**doc), "Relationship")) {
        std::string target(Attr(rel, "Target"));
        if (External(target) || target.empty()) continue;
        referenced.insert(target.starts_with('/') ? target.substr(1) : cleanPartPath(base + target));
      }
    }
    for (const auto& [name, bytes] : vis.ZipFileContents) {
      // Relationship files are found by naming rule and the docProps parts are exempt, so neither
      // is reported as orphaned.
      if (name.ends_with(".rels") || name.starts_with("docProps/") || referenced.contains(name)) continue;
      add(name, "", "Part has no relationship pointing to it (orphaned)", "info");
    }
  }

  // The level falls with the importance of the part: package and drawing files are errors, the
  // document properties just a note.
  void checkRequired() {
    for (const char* p : {kContentTypes, kRootRels}) {
      if (!has(p)) add(p, "", "Required OPC file is missing", "error");
    }
    for (const char* p : {"visio/document.xml", "visio/pages/pages.xml"}) {
      if (!has(p)) add(p, "", "Required VSDX file is missing", "error");
    }
    for (const char* p : {"docProps/core.xml", "docProps/app.xml"}) {
      if (!has(p)) add(p, "", "Common optional file is missing", "info");
    }
  }

  // Every part needs a content type, by override or by the default of its extension;
  // strict readers refuse a package with a part that has neither.
  void checkContentTypes() {
    auto it = vis.ZipFileContents.find(kContentTypes);
    // Silent because checkRequired has already reported the missing file.
    if (it == vis.ZipFileContents.end()) return;
    auto doc = ParseXML(it->second);
    if (!doc) {
      add(kContentTypes, "", "Failed to parse content types XML: " + doc.error().message(), "error");
      return;
    }
    std::set<std::string, std::less<>> overrides, defaults;
    XMLNode root = RootElement(**doc);
    for (XMLNode o : ChildElements(root, "Override")) overrides.insert(std::string(Attr(o, "PartName")));
    for (XMLNode d : ChildElements(root, "Default")) {
      std::string ext(Attr(d, "Extension"));
      // Extensions are compared without regard to case, so both sides are lowered: a default for
      // "PNG" covers "image1.png". Override names are compared as written, with their leading
      // slash.
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      defaults.insert(ext);
    }
    // A dot before the last slash belongs to a folder name: "a.b/c" has no extension, while
    // "_rels/.rels" has "rels".
    auto ext_of = [](const std::string& name) {
      std::size_t slash = name.rfind('/');
      std::size_t dot = name.rfind('.');
      std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : name.substr(dot + 1);
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return ext;
    };
    std::set<std::string> pages_and_masters;
    for (const auto* list : {&vis.Pages, &vis.MasterPages}) {
      for (const auto& p : *list) {
        if (p->filename.empty() || overrides.contains("/" + p->filename)) continue;
        // Keeps a page or master from getting two findings: here it would be noted as using the
        // default, which it does not have.
        if (!defaults.contains(ext_of(p->filename))) continue;  // reported below as having no content type
        const char* what = list == &vis.Pages ? "Page" : "Master";
        add(kContentTypes, "Override[@PartName='/" + p->filename + "']",
            fmt::format("{} file {} not explicitly registered (using extension default)", what, Quoted(p->filename)),
            "info");
      }
    }
    for (const auto& [name, bytes] : vis.ZipFileContents) {
      // The content types file itself is exempt, since it is where the types are declared.
      if (name == kContentTypes || overrides.contains("/" + name) || defaults.contains(ext_of(name))) continue;
      add(kContentTypes, "Override[@PartName='/" + name + "']", fmt::format("Part {} has no content type", Quoted(name)),
          "error");
    }
  }

  // The shapes of a page as light records (element, IDs, master reference), with cells
  // and geometry read as a full shape record would give them: its own, else through the
  // shared record of its master shape. Building full records (with the master's geometry
  // merged into each) would cost most of the check.
  std::vector<ShapePtr> shapesOf(const Page& page) {
    std::vector<ShapePtr> out;
    XMLNode root = RootElement(*page.xml);
    for (XMLNode shapes : ChildElements(root, "Shapes")) walk(page, shapes, {}, out);
    return out;
  }

  // Adds a shape before its members, so the list is in document order. `group_master` is the
  // master in force for the enclosing group and is empty at page level.
  void walk(const Page& page, const XMLNode& container, const std::string& group_master, std::vector<ShapePtr>& out) {
    for (XMLNode el : ChildElements(container, "Shape")) {
      auto s = std::make_shared<Shape>();
      s->xml = el;
      // Shape holds a plain Page pointer, so the const has to be cast away; the walk itself does
      // not write through it.
      s->page = const_cast<Page*>(&page);
      s->ID = Attr(el, "ID");
      s->MasterPageID = Attr(el, "Master");
      // A member without a master of its own takes the group's: inside a group with Master "4", a
      // shape that gives just MasterShape "7" refers to shape 7 of master 4. The effective value
      // is passed down, so this also works through nested groups.
      if (s->MasterPageID.empty()) s->MasterPageID = group_master;
      s->MasterShapeID = Attr(el, "MasterShape");
      out.push_back(s);
      if (Attr(el, "Type") == "Group") {
        if (XMLNode members = FirstChild(el, "Shapes")) walk(page, members, s->MasterPageID, out);
      }
    }
  }

  // CellValue of the cells checked: the shape's own cell (the last of that name, as the
  // cell index keeps it), else its master's. One pass over the shape's children.
  static constexpr std::string_view kChecked[] = {"PinX", "PinY", "Width", "Height", "LocPinX", "LocPinY", "Angle",
                                                  "LayerMember"};
  // The results follow the order of kChecked: 0 to 6 are the numeric cells and 7 is LayerMember.
  // checkShape depends on these positions, and the array sizes must change along with the list.
  std::array<std::string, 8> checkedCells(const Shape& s) {
    std::array<XMLNode, 8> own{};
    for (XMLNode c = s.xml.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || LocalName(c.name()) != "Cell") continue;
      const char* n = c.attribute("N").value();
      for (std::size_t i = 0; i < 8; ++i) {
        // Later cells overwrite earlier ones, which is how the last cell of a name wins.
        if (kChecked[i] == n) own[i] = c;
      }
    }
    std::array<std::string, 8> out;
    ShapePtr m;
    bool master_looked = false;
    for (std::size_t i = 0; i < 8; ++i) {
      // The presence of the cell decides, not its value: an own cell with an empty V hides the
      // master's.
      if (own[i]) {
        out[i] = Attr(own[i], "V");
        continue;
      }
      // The master is looked up at the first missing cell and at most once for the shape, even
      // when there is none. The comma keeps both assignments under the if.
      if (!master_looked) m = cache.master(s), master_looked = true;
      if (m) out[i] = cache.cellValue(*m, kChecked[i]);
    }
    return out;
  }

  // Every Connect element under the page root, in document order.
  static void connectsUnder(const XMLNode& from, std::vector<XMLNode>& out) {
    for (XMLNode c = from.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      // The element is added before its children are visited, which gives document order. The
      // prefix is ignored.
      if (LocalName(c.name()) == "Connect") out.push_back(c);
      if (c.first_child()) connectsUnder(c, out);
    }
  }

  // The rows of each geometry section by IX: the section's own rows over the rows of
  // the master's section of the same index, deleted rows left out; without sections of
  // its own, the master's geometry.
  std::vector<std::map<std::string, XMLNode>> geometriesOf(const Shape& s) {
    // Keys are the IX texts, so "10" sorts before "2". That affects the order of findings, not
    // their content.
    std::vector<std::map<std::string, XMLNode>> out;
    ShapePtr m = cache.master(s);
    std::vector<XMLNode> own;
    for (XMLNode sec : ChildElements(s.xml, "Section")) {
      if (Attr(sec, "N") == "Geometry") own.push_back(sec);
    }
    // Copies the nodes of the master's rows, not the rows themselves, so the shared master record
    // stays untouched.
    if (own.empty()) {
      if (!m) return out;
      for (const GeometryPtr& g : m->Geometries) {
        std::map<std::string, XMLNode> rows;
        for (const auto& [key, row] : g->Rows) rows[key] = row->xml;
        out.push_back(std::move(rows));
      }
      return out;
    }
    for (const XMLNode& sec : own) {
      long long ix;
      // A section without a readable index takes its position among the sections handled so far,
      // so the first one overlays the master's section 0.
      if (!ParseInt(Attr(sec, "IX"), ix)) ix = static_cast<long long>(out.size());
      std::map<std::string, XMLNode> rows;
      if (m && ix >= 0 && static_cast<std::size_t>(ix) < m->Geometries.size()) {
        for (const auto& [key, row] : m->Geometries[static_cast<std::size_t>(ix)]->Rows) rows[key] = row->xml;
      }
      for (XMLNode row : ChildElements(sec, "Row")) {
        std::string key(Attr(row, "IX"));
        // The row is entered first and then erased if marked deleted, so the mark also removes the
        // master's row under that key. Master rows 1, 2, 3 with an own row 3 and a deleted row 2
        // leave the master's 1 and the own 3.
        rows[key] = row;
        if (!Attr(row, "Del").empty()) rows.erase(key);
      }
      out.push_back(std::move(rows));
    }
    return out;
  }

  // Checks one shape in order: its ID, numeric cells, geometry rows, master reference and layers.
  // A finding does not stop the steps after it.
  void checkShape(const Page& page, const Shape& s) {
    std::string loc = "Shape[@ID='" + s.ID + "']";
    if (s.ID.empty()) add(page.filename, loc, "Shape has no ID", "error");
    std::array<std::string, 8> cells = checkedCells(s);
    // Stops before index 7, because LayerMember is a list of indexes and goes to checkLayers.
    for (std::size_t i = 0; i < 7; ++i) {
      std::string_view cell = kChecked[i];
      const std::string& v = cells[i];
      double d;
      // Empty values pass, as do texts with "(" or "!", which are taken for formulas such as
      // "GUARD(2)" or "Sheet.5!Width".
      if (v.empty() || parseNumber(v, d) || v.find('(') != std::string::npos || v.find('!') != std::string::npos) continue;
      add(page.filename, loc + "/Cell[@N='" + std::string(cell) + "']", fmt::format("Cell {} has non-numeric value: {}", cell, Quoted(v)),
          "warning");
    }
    static const std::set<std::string, std::less<>> kRowTypes = {
        "MoveTo",       "LineTo",       "RelMoveTo",  "RelLineTo",   "ArcTo",        "EllipticalArcTo",
        "RelEllipticalArcTo", "RelCubBezTo", "RelQuadBezTo", "NURBSTo", "PolylineTo", "SplineStart",
        "SplineKnot",   "InfiniteLine", "Ellipse"};
    for (const auto& rows : geometriesOf(s)) {
      std::string gloc = loc + "/Section[@N='Geometry']";
      if (rows.empty()) {
        add(page.filename, gloc, "Geometry section has no rows", "info");
        continue;
      }
      for (const auto& [key, row] : rows) {
        std::string t(Attr(row, "T"));
        // A row without a type is accepted, since it may just change cells of an inherited row.
        if (t.empty() || kRowTypes.contains(t)) continue;
        add(page.filename, gloc + "/Row[@T='" + t + "']", fmt::format("Unknown geometry row type: {}", Quoted(t)), "warning");
      }
    }
    if (!s.MasterPageID.empty()) {
      const Page* master = nullptr;
      for (const auto& m : vis.MasterPages) {
        if (m->pageID == s.MasterPageID) {
          master = m.get();
          break;
        }
      }
      // An unknown master gives one finding; the MasterShape is not looked for then, as there is
      // nothing to search.
      if (!master) {
        add(page.filename, loc, fmt::format("Master reference {} not found", Quoted(s.MasterPageID)), "warning");
      } else if (!s.MasterShapeID.empty()) {
        // Looked for in the whole master (resolution looks only under its first shape).
        auto [ids, made] = master_ids.try_emplace(master);
        // True on the first request for this master, so its document is searched once however many
        // shapes use it. A master without XML keeps an empty set, and shapes naming a MasterShape
        // in it are reported.
        if (made && master->xml) {
          for (XMLNode el : SelectAll(RootElement(*master->xml), ".//Shape")) ids->second.insert(std::string(Attr(el, "ID")));
        }
        if (!ids->second.contains(s.MasterShapeID)) {
          add(page.filename, loc,
              fmt::format("MasterShape {} not found in Master {}", Quoted(s.MasterShapeID), Quoted(s.MasterPageID)),
              "warning");
        }
      }
    }
    if (const std::string& layers = cells[7]; !layers.empty()) checkLayers(page, loc, layers);
  }

  // Reads a list such as "0;2" and holds each index against the number of Layer rows on the page.
  // With two layers 0 passes and 2 is reported; a page without a Layer section has a count of 0,
  // so whatever index is given is reported.
  void checkLayers(const Page& page, const std::string& loc, const std::string& value) {
    long long count = 0;
    if (XMLNode sheet = page.pagesheetXML()) {
      if (XMLNode sec = SectionNamed(sheet, "Layer")) count = static_cast<long long>(ChildElements(sec, "Row").size());
    }
    std::string element = loc + "/Cell[@N='LayerMember']";
    std::size_t start = 0;
    // The bound includes the size so that the last piece is handled; `start` then moves past it
    // and the loop ends. Empty pieces, as in "0;;1" or after a final semicolon, are ignored.
    while (start <= value.size()) {
      std::size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      std::string piece(TrimSpaceOf(std::string_view(value).substr(start, end - start)));
      start = end + 1;
      if (piece.empty()) continue;
      long long ix;
      if (!ParseInt(piece, ix)) {
        add(page.filename, element, fmt::format("Invalid layer index {}", Quoted(piece)), "warning");
      } else if (ix < 0 || ix >= count) {
        add(page.filename, element, fmt::format("Layer index {} does not exist (page has {} layers)", ix, count), "warning");
      }
    }
  }

  // Returns a view into the argument, so the text behind it must outlive the result. The casts are
  // needed because isspace is undefined for negative char values.
  static std::string_view TrimSpaceOf(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  }

  void run() {
    checkRootRels();
    checkPartRels();
    checkOrphans();
    checkRequired();
    checkContentTypes();
    // One set for the whole document, filled by the page loop and read by the connection loop
    // further down. Merging the two loops would report connections to shapes on pages not yet
    // visited.
    std::unordered_set<std::string> ids;
    std::vector<std::pair<const Page*, std::vector<ShapePtr>>> pages;
    for (const auto& p : vis.Pages) {
      // A page without XML is reported once and adds no IDs; the connection loop skips it without
      // another finding.
      if (!p->xml) {
        add(p->filename, "", "Page XML is nil", "error");
        continue;
      }
      std::vector<ShapePtr> shapes = shapesOf(*p);
      for (const ShapePtr& s : shapes) {
        checkShape(*p, *s);
        ids.insert(s->ID);
      }
      pages.emplace_back(p.get(), std::move(shapes));
    }
    for (const auto& m : vis.MasterPages) {
      if (!m->xml) add(m->filename, "", "Master XML is nil", "warning");
    }
    for (const auto& p : vis.Pages) {
      if (!p->xml) continue;
      std::vector<XMLNode> elements;
      connectsUnder(RootElement(*p->xml), elements);
      for (const XMLNode& el : elements) {
        Connect c;
        c.FromID = Attr(el, "FromSheet");
        c.ToID = Attr(el, "ToSheet");
        // An absent end of a connection is not reported here, just one that names an unknown
        // shape. Both ends are checked separately, so one element can give two findings.
        if (!c.ToID.empty() && !ids.contains(c.ToID)) {
          add(p->filename, "Connect[@ToSheet='" + c.ToID + "']", fmt::format("Connect references non-existent shape {}", Quoted(c.ToID)), "warning");
        }
        if (!c.FromID.empty() && !ids.contains(c.FromID)) {
          add(p->filename, "Connect[@FromSheet='" + c.FromID + "']", fmt::format("Connect references non-existent shape {}", Quoted(c.FromID)), "warning");
        }
      }
    }
  }
};

}  // namespace

// Gives for example "[error] visio/document.xml: Required VSDX file is missing ()"; the brackets
// stay empty when a finding concerns the whole part.
std::string ValidationError::String() const { return fmt::format("[{}] {}: {} ({})", Level, Path, Message, Element); }

// Returns copies ordered by severity, and within a level in the order the checks found them.
std::vector<ValidationError> ValidationResult::AllIssues() const {
  std::vector<ValidationError> out = Errors;
  out.insert(out.end(), Warnings.begin(), Warnings.end());
  out.insert(out.end(), Info.begin(), Info.end());
  return out;
}

// Resolves a path by its text alone, without looking at the archive. Empty and "." steps are
// dropped, so a leading or doubled slash disappears, and ".." removes the step before it. At the
// root ".." has no effect: "../a/./b" becomes "a/b".
std::string cleanPartPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string step = path.substr(start, end - start);
    start = end + 1;
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(step));
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

ValidationResult VisioFile::Validate() const {
  Checker c{*this, {}};
  c.run();
  // The result is a member of a local object, which a plain return would copy, so the move is
  // spelled out.
  return std::move(c.r);
}

}  // namespace lantix::vsdx
