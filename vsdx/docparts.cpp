/*
 * Reads and edits the parts of a package that sit beside its pages: document properties, comments,
 * data connections, record sets and the shape cells that link to them. Property setters change
 * trees held by the document, while comments and record sets go through a shared tree cached with
 * the bytes it came from. Records handed out keep a node in that tree and a reference to it, so
 * their edits change the tree and must then be written back to the package bytes. New parts also
 * need a content type and a relationship, which helpers add when absent.
 */
#include "vsdx/docparts.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "vsdx/names.h"
#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

// Part paths have no leading slash, since they are keys into ZipFileContents; content type
// overrides need the slash, and it is added where they are registered.
constexpr const char* kCorePart = "docProps/core.xml";
constexpr const char* kCustomPart = "docProps/custom.xml";
constexpr const char* kCommentsPart = "visio/comments.xml";
constexpr const char* kConnectionsPart = "visio/data/connections.xml";
constexpr const char* kRecordSetsPart = "visio/data/recordsets.xml";
constexpr const char* kCoreContentType = "application/vnd.openxmlformats-package.core-properties+xml";
constexpr const char* kCustomContentType = "application/vnd.openxmlformats-officedocument.custom-properties+xml";
constexpr const char* kCoreRelType = "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";
constexpr const char* kCustomRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties";
constexpr const char* kCommentsContentType = "application/vnd.ms-visio.comments+xml";
constexpr const char* kRecordSetsContentType = "application/vnd.ms-visio.data.recordsets+xml";
constexpr const char* kRecordSetsRelType = "http://schemas.microsoft.com/visio/2010/relationships/recordsets";

// Text that does not parse reads as 0, so callers cannot tell a bad value from a stored 0.
long long IntAttr(const XMLNode& el, std::string_view name) {
  long long v;
  return ParseInt(Attr(el, name), v) ? v : 0;
}

// The character data right after the start tag, up to the first child element.
std::string LeadingText(const XMLNode& el) {
  std::string out;
  // Comments and processing instructions are passed over without ending the text:
  // "ab<!--x-->cd<b/>ef" gives "abcd".
  for (XMLNode n = el.first_child(); n && n.type() != pugi::node_element; n = n.next_sibling()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
  }
  return out;
}

// Replaces only the text ahead of the first child element, so "old<b/>tail" set to "new" becomes
// "new<b/>tail". Empty text just removes what was there.
void SetLeadingText(XMLNode el, std::string_view text) {
  for (XMLNode n = el.first_child(); n && n.type() != pugi::node_element;) {
    // The next sibling is fetched first, because removing a node destroys it.
    XMLNode next = n.next_sibling();
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) el.remove_child(n);
    n = next;
  }
  if (!text.empty()) el.prepend_child(pugi::node_pcdata).set_value(std::string(text).c_str());
}

// Returns the first child of that name, or appends an empty one, so callers can use the result
// without a check.
XMLNode EnsureChild(XMLNode parent, std::string_view name) {
  if (XMLNode c = FirstChild(parent, name)) return c;
  return parent.append_child(std::string(name).c_str());
}

// A registered part: its content-type override and its package relationship, each
// added only when missing.
void RegisterPackagePart(VisioFile& vis, std::string_view part, std::string_view content_type, std::string_view rel_type) {
  vis.addContentTypesOverride("/" + std::string(part), content_type);
  if (!vis.rootRelsXML) return;
  XMLNode root = RootElement(*vis.rootRelsXML);
  if (!root) return;
  long long best = 0;
  for (XMLNode r : ChildElements(root, "Relationship")) {
    std::string_view target = Attr(r, "Target");
    // A target may be written with or without a leading slash; both mean the same part at the
    // package root. Finding it ends the work with its existing Id and type untouched.
    if (target == part || (target.starts_with('/') && target.substr(1) == part)) return;
    std::string_view id = Attr(r, "Id");
    long long v;
    // Collects the highest number among rId Ids: rId2 and rId7 make the new one rId8. Ids with
    // other prefixes cannot collide with it and are ignored.
    if (id.starts_with("rId") && ParseInt(id.substr(3), v)) best = std::max(best, v);
  }
  XMLNode r = root.append_child("Relationship");
  SetAttr(r, "Id", fmt::format("rId{}", best + 1));
  SetAttr(r, "Type", rel_type);
  SetAttr(r, "Target", part);
}

// A part's tree shared by every record of the document; parsed again only when the
// part's bytes changed since it was parsed or written. Null when missing or unreadable.
std::shared_ptr<XMLDoc> SharedTree(VisioFile& vis, SharedPart& cache, const char* path, Error* err = nullptr) {
  auto it = vis.ZipFileContents.find(path);
  if (it == vis.ZipFileContents.end()) return nullptr;
  // The bytes are compared in full, so replacing the part in ZipFileContents directly leads to a
  // fresh parse. While they match, every caller gets the same tree and sees the others' edits.
  if (cache.doc && cache.bytes == it->second) return cache.doc;
  auto doc = ParseXML(it->second);
  // err is filled only when the part exists but cannot be used; for a missing part it stays as the
  // caller set it. The cache is not changed on failure.
  if (!doc || !RootElement(**doc)) {
    if (err) *err = doc ? Error("no root element") : doc.error();
    return nullptr;
  }
  cache.doc = std::shared_ptr<XMLDoc>(std::move(*doc));
  cache.bytes = it->second;
  return cache.doc;
}

// Stores the tree's text in the package and records tree and bytes together. If the cached bytes
// were not updated too, the next SharedTree call would parse a second tree, and records already
// handed out would edit the old one.
void WriteShared(VisioFile& vis, SharedPart& cache, const char* path, const std::shared_ptr<XMLDoc>& tree) {
  if (!tree) return;
  std::string bytes = serializePart(*tree);
  vis.ZipFileContents[path] = bytes;
  cache.doc = tree;
  cache.bytes = std::move(bytes);
}

Comment ParseComment(const XMLNode& el, VisioFile* vis, const std::shared_ptr<XMLDoc>& tree) {
  Comment c;
  c.ID = IntAttr(el, "CommentID");
  c.AuthorID = IntAttr(el, "AuthorID");
  c.PageID = IntAttr(el, "PageID");
  c.ShapeID = IntAttr(el, "ShapeID");
  // A missing or malformed date becomes the default Time, the clock's epoch, and does not fail the
  // whole comment.
  auto date = [&](const char* attr) {
    std::string_view v = Attr(el, attr);
    if (v.empty()) return Time{};
    auto t = ParseRFC3339(v);
    return t ? *t : Time{};
  };
  c.Date = date("Date");
  c.EditDate = date("EditDate");
  c.Done = Attr(el, "Done") == "1";
  c.Text = LeadingText(el);
  c.xml = el;
  c.vis = vis;
  // The node handle does not own its document; holding the tree keeps xml usable even after the
  // cache moves to another one.
  c.tree = tree;
  return c;
}

// Only the node handle is kept, not the tree, so xml can be used only while something else holds
// the document.
Author ParseAuthor(const XMLNode& el) {
  Author a;
  a.ID = IntAttr(el, "ID");
  a.Name = Attr(el, "Name");
  a.Initials = Attr(el, "Initials");
  a.Color = IntAttr(el, "ResolutionID");
  a.xml = el;
  return a;
}

DataColumn ParseDataColumn(const XMLNode& el) {
  DataColumn c;
  c.ID = IntAttr(el, "ColumnNameID");
  c.Name = Attr(el, "Name");
  c.Label = Attr(el, "Label");
  c.DataType = Attr(el, "DataType");
  c.LangID = IntAttr(el, "LangID");
  c.Currency = IntAttr(el, "Currency");
  c.xml = el;
  return c;
}

// Cells are matched to columns by position, not by name. With columns A, B, C and two cells, only
// A and B get values; cells beyond the last column are dropped.
DataRecord ParseDataRecord(const XMLNode& el, const std::vector<DataColumn>& columns) {
  DataRecord r;
  r.RowID = IntAttr(el, "RowID");
  std::size_t i = 0;
  for (XMLNode cell : ChildElements(el, "Cell")) {
    if (i >= columns.size()) break;
    r.Values[columns[i].Name] = Attr(cell, "V");
    ++i;
  }
  r.xml = el;
  return r;
}

DataRecordSet ParseDataRecordSet(const XMLNode& el, VisioFile* vis, const std::shared_ptr<XMLDoc>& tree) {
  DataRecordSet s;
  s.ID = IntAttr(el, "ID");
  s.ConnectionID = IntAttr(el, "ConnectionID");
  s.Name = Attr(el, "Name");
  s.Command = Attr(el, "Command");
  s.RefreshInterval = IntAttr(el, "RefreshInterval");
  s.RefreshOnOpen = Attr(el, "RefreshNoReconciliationUI") == "1";
  s.RefreshOverwrite = Attr(el, "RefreshOverwriteAll") == "1";
  // Columns must be read before records, because each record takes its value names from them.
  for (XMLNode c : ChildElements(el, "DataColumn")) s.Columns.push_back(ParseDataColumn(c));
  for (XMLNode r : SelectAll(el, "DataRecords/DataRecord")) s.Records.push_back(ParseDataRecord(r, s.Columns));
  s.xml = el;
  s.vis = vis;
  s.tree = tree;
  return s;
}

}  // namespace

// Formats in the machine's local time zone with whole seconds; any fraction is dropped.
std::string formatLocalRFC3339(Time t) {
  time_t secs = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm local {};
  localtime_r(&secs, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing so hours and minutes come out positive: -12600 seconds
  // gives 3 and 30, printed as "-03:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// Takes the first character after each space, with its case unchanged: "new user" gives "nu".
// Repeated spaces add nothing, and an empty name gives an empty result.
std::string authorInitials(std::string_view name) {
  std::string out;
  bool take = true;
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The lead byte gives the length of a UTF-8 character, so an accented initial is copied whole.
    // The length is then cut to what is left, for a name ending in the middle of a character.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    len = std::min(len, name.size() - i);
    if (name[i] == ' ') {
      take = true;
    } else {
      if (take) out.append(name.substr(i, len));
      take = false;
    }
    i += len;
  }
  return out;
}

// --- Document properties ---------------------------------------------------------------

vsdx::CoreProperties VisioFile::CoreProperties() const {
  vsdx::CoreProperties p;
  if (!coreXML) return p;
  XMLNode root = RootElement(*coreXML);
  if (!root) return p;
  auto text = [&](const char* name) {
    XMLNode el = FirstChild(root, name);
    // A missing element and an empty one both read as an empty string.
    return el ? LeadingText(el) : std::string();
  };
  p.Title = text("dc:title");
  p.Subject = text("dc:subject");
  p.Creator = text("dc:creator");
  p.Keywords = text("cp:keywords");
  p.Description = text("dc:description");
  p.LastModBy = text("cp:lastModifiedBy");
  p.Revision = text("cp:revision");
  p.Created = text("dcterms:created");
  p.Modified = text("dcterms:modified");
  return p;
}

void VisioFile::SetCoreProperties(const vsdx::CoreProperties& p) {
  // An existing part without a root element is given a fresh one.
  if (!coreXML || !RootElement(*coreXML)) {
    coreXML = NewXMLDoc("cp:coreProperties");
    XMLNode root = RootElement(*coreXML);
    SetAttr(root, "xmlns:cp", "http://schemas.openxmlformats.org/package/2006/metadata/core-properties");
    SetAttr(root, "xmlns:dc", "http://purl.org/dc/elements/1.1/");
    SetAttr(root, "xmlns:dcterms", "http://purl.org/dc/terms/");
    SetAttr(root, "xmlns:dcmitype", "http://purl.org/dc/dcmitype/");
    SetAttr(root, "xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
  }
  // Readers find the core part only through its content type and package relationship.
  RegisterPackagePart(*this, kCorePart, kCoreContentType, kCoreRelType);
  // Taken only now, since the block above may have replaced the document.
  XMLNode root = RootElement(*coreXML);
  const std::pair<const char*, const std::string*> fields[] = {
      {"dc:title", &p.Title},           {"dc:subject", &p.Subject},   {"dc:creator", &p.Creator},
      {"cp:keywords", &p.Keywords},     {"dc:description", &p.Description},
      {"cp:lastModifiedBy", &p.LastModBy}, {"cp:revision", &p.Revision}};
  // An empty value clears an element that exists but does not create a missing one, so unset
  // fields add no empty elements.
  for (const auto& [name, value] : fields) {
    if (XMLNode el = FirstChild(root, name)) {
      SetLeadingText(el, *value);
    } else if (!value->empty()) {
      SetLeadingText(root.append_child(name), *value);
    }
  }
  // Dates differ from the text fields: an empty one leaves the stored date as it is instead of
  // blanking it.
  for (const auto& [name, value] : {std::pair{"dcterms:created", &p.Created}, std::pair{"dcterms:modified", &p.Modified}}) {
    if (value->empty()) continue;
    if (XMLNode el = FirstChild(root, name)) {
      SetLeadingText(el, *value);
    } else {
      XMLNode made = root.append_child(name);
      SetAttr(made, "xsi:type", "dcterms:W3CDTF");
      SetLeadingText(made, *value);
    }
  }
}

std::vector<CustomProperty> VisioFile::CustomProperties() const {
  std::vector<CustomProperty> out;
  if (!customXML) return out;
  XMLNode root = RootElement(*customXML);
  for (XMLNode prop : ChildElements(root, "property")) {
    CustomProperty c;
    c.Name = Attr(prop, "name");
    // The value sits in a typed child element, whose name gives the type. A property without such
    // a child is still listed, with type and value empty.
    if (XMLNode v = prop.find_child([](const XMLNode& n) { return n.type() == pugi::node_element; })) {
      c.Type = LocalName(v.name());
      c.Value = LeadingText(v);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The flag separates a property with an empty value from one that does not exist. With duplicate
// names the first one is returned.
std::pair<std::string, bool> VisioFile::GetCustomProperty(std::string_view name) const {
  for (const CustomProperty& c : CustomProperties()) {
    if (c.Name == name) return {c.Value, true};
  }
  return {{}, false};
}

// Adds or overwrites a property, storing the value as a text string. A property that held a number
// or date becomes text as well.
void VisioFile::SetCustomProperty(std::string_view name, std::string_view value) {
  if (!customXML || !RootElement(*customXML)) {
    customXML = NewXMLDoc("Properties");
    XMLNode root = RootElement(*customXML);
    SetAttr(root, "xmlns", "http://schemas.openxmlformats.org/officeDocument/2006/custom-properties");
    SetAttr(root, "xmlns:vt", kDocPropsVTypesNS);
  }
  RegisterPackagePart(*this, kCustomPart, kCustomContentType, kCustomRelType);
  XMLNode root = RootElement(*customXML);
  XMLNode found;
  // Starting at 1 makes the first property's pid 2, the lowest the format allows for custom
  // properties. With pids 2 and 5 in use, the next is 6.
  long long largest = 1;
  for (XMLNode prop : ChildElements(root, "property")) {
    if (Attr(prop, "name") == name) found = prop;
    std::string_view pid = Attr(prop, "pid");
    long long v;
    if (ParseInt(pid.empty() ? std::string_view("0") : pid, v)) largest = std::max(largest, v);
  }
  // The old typed values must go first, or the property would hold two and readers of the first
  // would still see the old one. Its pid and name stay.
  if (found) {
    while (XMLNode c = found.find_child([](const XMLNode& n) { return n.type() == pugi::node_element; })) found.remove_child(c);
  } else {
    found = root.append_child("property");
    SetAttr(found, "fmtid", "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}");
    SetAttr(found, "pid", std::to_string(largest + 1));
    SetAttr(found, "name", name);
  }
  SetLeadingText(found.append_child("vt:lpwstr"), value);
}

std::vector<RootRelationship> VisioFile::RootRelationships() const {
  std::vector<RootRelationship> out;
  if (!rootRelsXML) return out;
  for (XMLNode r : ChildElements(RootElement(*rootRelsXML), "Relationship")) {
    out.push_back({std::string(Attr(r, "Id")), std::string(Attr(r, "Type")), std::string(Attr(r, "Target"))});
  }
  return out;
}

// --- Package helpers ---------------------------------------------------------------------

void VisioFile::addContentType(std::string_view part_name, std::string_view content_type) {
  if (!contentTypesXML) return;
  XMLNode root = RootElement(*contentTypesXML);
  if (!root) return;
  // A part that already has an override keeps it, even if the content type passed in differs.
  for (XMLNode o : ChildElements(root, "Override")) {
    if (Attr(o, "PartName") == part_name) return;
  }
  XMLNode o = root.append_child("Override");
  SetAttr(o, "PartName", part_name);
  SetAttr(o, "ContentType", content_type);
}

void VisioFile::addRelationship(std::string_view target, std::string_view type) {
  if (!documentXMLRels) return;
  XMLNode root = RootElement(*documentXMLRels);
  if (!root) return;
  long long best = 0;
  for (XMLNode r : ChildElements(root, "Relationship")) {
    // Targets are compared exactly as written, relative to the document part, so the call can be
    // repeated without adding a second relationship.
    if (Attr(r, "Target") == target) return;
    std::string_view id = Attr(r, "Id");
    long long v;
    // The number is read after the first three characters whatever they are. With rId3 the
    // highest, the new Id is rId4.
    if (id.size() > 3 && ParseInt(id.substr(3), v)) best = std::max(best, v);
  }
  XMLNode r = root.append_child("Relationship");
  SetAttr(r, "Id", fmt::format("rId{}", best + 1));
  SetAttr(r, "Type", type);
  SetAttr(r, "Target", target);
}

// --- Comments --------------------------------------------------------------------------

std::shared_ptr<XMLDoc> VisioFile::getCommentsXML() { return SharedTree(*this, commentsPart, kCommentsPart); }

// Each edit to the comments tree has to end here, since the package holds bytes and not the tree.
void VisioFile::markCommentsModified(const std::shared_ptr<XMLDoc>& tree) {
  WriteShared(*this, commentsPart, kCommentsPart, tree);
}

std::vector<Comment> VisioFile::Comments() {
  std::vector<Comment> out;
  std::shared_ptr<XMLDoc> tree = getCommentsXML();
  if (!tree) return out;
  // A missing part, list or entry gives an empty result. Each comment shares this one tree, so
  // edits through one are seen by all.
  for (XMLNode e : ChildElements(FirstChild(RootElement(*tree), "CommentList"), "CommentEntry")) {
    out.push_back(ParseComment(e, this, tree));
  }
  return out;
}

std::vector<Comment> VisioFile::CommentsForPage(long long page_id) {
  std::vector<Comment> out;
  for (Comment& c : Comments()) {
    if (c.PageID == page_id) out.push_back(std::move(c));
  }
  return out;
}

// A comment without a ShapeID reads as 0, so passing 0 lists the comments on the page itself.
std::vector<Comment> VisioFile::CommentsForShape(long long page_id, long long shape_id) {
  std::vector<Comment> out;
  for (Comment& c : Comments()) {
    if (c.PageID == page_id && c.ShapeID == shape_id) out.push_back(std::move(c));
  }
  return out;
}

std::vector<Author> VisioFile::Authors() {
  std::vector<Author> out;
  std::shared_ptr<XMLDoc> tree = getCommentsXML();
  if (!tree) return out;
  for (XMLNode e : ChildElements(FirstChild(RootElement(*tree), "AuthorList"), "AuthorEntry")) out.push_back(ParseAuthor(e));
  return out;
}

// Returns a separate copy, so changing its fields does not alter the stored author. An unknown ID
// gives null.
std::shared_ptr<Author> VisioFile::GetAuthor(long long id) {
  for (Author& a : Authors()) {
    if (a.ID == id) return std::make_shared<Author>(std::move(a));
  }
  return nullptr;
}

// Adds a comment and, if needed, its author and the comments part, then writes the part once the
// entry is complete. The returned comment is live: its setters edit the new entry.
Result<Comment> VisioFile::AddShapeComment(long long page_id, long long shape_id, std::string_view text,
                                           std::string_view author_name) {
  std::shared_ptr<XMLDoc> tree;
  if (ZipFileContents.contains(kCommentsPart)) {
    Error err;
    tree = SharedTree(*this, commentsPart, kCommentsPart, &err);
    // The part came with the package: replacing it would lose every comment in it.
    if (!tree) return Fail(Error::File(kCommentsPart, err).Wrapped("adding a comment"));
  } else {
    tree = std::shared_ptr<XMLDoc>(NewXMLDoc("Comments"));
    XMLNode root = RootElement(*tree);
    SetAttr(root, "xmlns", kVisioMainNS);
    root.append_child("AuthorList");
    root.append_child("CommentList");
    markCommentsModified(tree);
    addContentType("/visio/comments.xml", kCommentsContentType);
    addRelationship("comments.xml", kCommentsRelType);
  }
  XMLNode root = RootElement(*tree);
  // The author, found by exact name or added.
  XMLNode authors = EnsureChild(root, "AuthorList");
  // -1 marks an author not found, because 0 is a valid ID: the first author added gets it.
  long long author_id = -1;
  for (XMLNode a : ChildElements(authors, "AuthorEntry")) {
    if (Attr(a, "Name") == author_name) {
      author_id = IntAttr(a, "ID");
      break;
    }
  }
  if (author_id < 0) {
    long long next = 0;
    // One past the highest ID, so authors 0 and 3 lead to 4; the gap is not filled.
    for (XMLNode a : ChildElements(authors, "AuthorEntry")) next = std::max(next, IntAttr(a, "ID") + 1);
    XMLNode a = authors.append_child("AuthorEntry");
    SetAttr(a, "ID", std::to_string(next));
    SetAttr(a, "Name", author_name);
    SetAttr(a, "Initials", authorInitials(author_name));
    author_id = next;
  }
  XMLNode list = EnsureChild(root, "CommentList");
  // Comment IDs start at 1 and go one past the highest present, so numbers freed by deletions in
  // the middle are not reused.
  long long id = 1;
  for (XMLNode e : ChildElements(list, "CommentEntry")) id = std::max(id, IntAttr(e, "CommentID") + 1);
  // Cut to whole seconds, as the written date has none finer; the returned Date then equals what a
  // later read gives.
  Time now = std::chrono::time_point_cast<std::chrono::seconds>(Now());
  XMLNode e = list.append_child("CommentEntry");
  SetAttr(e, "AuthorID", std::to_string(author_id));
  SetAttr(e, "PageID", std::to_string(page_id));
  // A shape ID of 0 or less means a comment on the page, and the attribute is left out.
  if (shape_id > 0) SetAttr(e, "ShapeID", std::to_string(shape_id));
  SetAttr(e, "Date", formatLocalRFC3339(now));
  SetAttr(e, "CommentID", std::to_string(id));
  SetLeadingText(e, text);
  markCommentsModified(tree);
  Comment c;
  c.ID = id;
  c.AuthorID = author_id;
  c.PageID = page_id;
  c.ShapeID = shape_id;
  c.Date = c.EditDate = now;
  c.Text = text;
  c.xml = e;
  c.vis = this;
  c.tree = tree;
  return c;
}

// Does nothing when the entry is already detached. The handle is cleared after removal, so later
// setters change only the fields of this object; ID and Text remain readable.
void Comment::Delete() {
  if (!xml || !xml.parent()) return;
  xml.parent().remove_child(xml);
  xml = XMLNode();
  if (vis) vis->markCommentsModified(tree);
}

// Updates the field even without an entry. With one, it replaces the leading text, stamps the edit
// date and writes the part, in that order so the bytes include both changes.
void Comment::SetText(std::string_view text) {
  Text = text;
  if (!xml) return;
  SetLeadingText(xml, text);
  EditDate = std::chrono::time_point_cast<std::chrono::seconds>(Now());
  SetAttr(xml, "EditDate", formatLocalRFC3339(EditDate));
  if (vis) vis->markCommentsModified(tree);
}

// Stored as "1" or "0"; reading treats anything except "1", including a missing attribute, as not
// done.
void Comment::SetDone(bool done) {
  Done = done;
  if (!xml) return;
  SetAttr(xml, "Done", done ? "1" : "0");
  if (vis) vis->markCommentsModified(tree);
}

// Looked up anew on each call, so it reflects the current author list; null when the comment has
// no document or the ID is unknown.
std::shared_ptr<Author> Comment::Author() const { return vis ? vis->GetAuthor(AuthorID) : nullptr; }

// --- Data connections and record sets ------------------------------------------------------

std::vector<DataConnection> VisioFile::DataConnections() const {
  std::vector<DataConnection> out;
  auto it = ZipFileContents.find(kConnectionsPart);
  if (it == ZipFileContents.end()) return out;
  // Parsed afresh each time and not cached, as nothing here edits connections. An unreadable part
  // gives an empty list, just as a missing one does.
  auto doc = ParseXML(it->second);
  if (!doc) return out;
  for (XMLNode el : ChildElements(RootElement(**doc), "DataConnection")) {
    DataConnection c;
    c.ID = IntAttr(el, "ID");
    c.FileName = Attr(el, "FileName");
    c.ConnectionName = Attr(el, "ConnectionString");
    c.AlwaysUseConnectionFile = Attr(el, "AlwaysUseConnectionFile") == "1";
    c.Command = Attr(el, "Command");
    c.Timeout = IntAttr(el, "Timeout");
    out.push_back(std::move(c));  // the element of a tree of this listing only: not kept
  }
  return out;
}

// Returns a copy of the first match, or null.
std::shared_ptr<DataConnection> VisioFile::GetDataConnection(long long id) const {
  for (DataConnection& c : DataConnections()) {
    if (c.ID == id) return std::make_shared<DataConnection>(std::move(c));
  }
  return nullptr;
}

std::shared_ptr<XMLDoc> VisioFile::recordSetsTree() { return SharedTree(*this, recordSetsPart, kRecordSetsPart); }

void VisioFile::writeRecordSets(const std::shared_ptr<XMLDoc>& tree) {
  WriteShared(*this, recordSetsPart, kRecordSetsPart, tree);
}

std::vector<DataRecordSet> VisioFile::DataRecordSets() {
  std::vector<DataRecordSet> out;
  std::shared_ptr<XMLDoc> tree = recordSetsTree();
  if (!tree) return out;
  // Each set carries its columns and records as copies, plus a node in the shared tree; its
  // AddRecord writes through that node.
  for (XMLNode el : ChildElements(RootElement(*tree), "DataRecordSet")) out.push_back(ParseDataRecordSet(el, this, tree));
  return out;
}

// Reads all the sets again and copies out one. Rows added through another DataRecordSet object
// appear here, because AddRecord writes them to the shared tree.
std::shared_ptr<DataRecordSet> VisioFile::GetDataRecordSet(long long id) {
  for (DataRecordSet& s : DataRecordSets()) {
    if (s.ID == id) return std::make_shared<DataRecordSet>(std::move(s));
  }
  return nullptr;
}

// Adds an empty record set with the given columns. If the part exists but cannot be read the call
// fails, since starting a new part would discard the sets in it.
Result<DataRecordSet> VisioFile::CreateDataRecordSet(std::string_view name, const std::vector<std::string>& columns) {
  std::shared_ptr<XMLDoc> tree;
  if (ZipFileContents.contains(kRecordSetsPart)) {
    Error err;
    tree = SharedTree(*this, recordSetsPart, kRecordSetsPart, &err);
    if (!tree) return Fail(Error::File(kRecordSetsPart, err).Wrapped("creating a record set"));
  } else {
    tree = std::shared_ptr<XMLDoc>(NewXMLDoc("DataRecordSets"));
    SetAttr(RootElement(*tree), "xmlns", kVisioMainNS);
    addContentType("/visio/data/recordsets.xml", kRecordSetsContentType);
  }
  // Related from the document part, so the part is not an orphan to readers.
  addRelationship("data/recordsets.xml", kRecordSetsRelType);
  XMLNode root = RootElement(*tree);
  // IDs begin at 1, with sets 1 and 4 leading to 5. Shape links use 0 for "no record set", so that
  // value must stay free.
  long long id = 0;
  for (XMLNode s : ChildElements(root, "DataRecordSet")) id = std::max(id, IntAttr(s, "ID"));
  ++id;
  XMLNode set = root.append_child("DataRecordSet");
  SetAttr(set, "ID", std::to_string(id));
  SetAttr(set, "Name", name);
  DataRecordSet out;
  out.ID = id;
  out.Name = name;
  // Column IDs count from 0 in the order given, and the label starts out equal to the name.
  for (std::size_t k = 0; k < columns.size(); ++k) {
    XMLNode c = set.append_child("DataColumn");
    SetAttr(c, "ColumnNameID", std::to_string(k));
    SetAttr(c, "Name", columns[k]);
    SetAttr(c, "Label", columns[k]);
    SetAttr(c, "DataType", "0");
    DataColumn col;
    col.ID = static_cast<long long>(k);
    col.Name = col.Label = columns[k];
    col.xml = c;
    out.Columns.push_back(std::move(col));
  }
  set.append_child("DataRecords");
  // Written before the result is filled in; this also makes the tree the cached one, so later
  // lookups and the returned set work on the same nodes.
  writeRecordSets(tree);
  out.xml = set;
  out.vis = this;
  out.tree = tree;
  return out;
}

// Appends a row to the tree, the package and Records. The pointer returned is into the Records
// vector, so a later AddRecord may invalidate it. A set with no node gives null.
DataRecord* DataRecordSet::AddRecord(const std::map<std::string, std::string>& values) {
  if (!xml) return nullptr;
  XMLNode records = EnsureChild(xml, "DataRecords");
  // Rows are numbered from 1, one past the highest: rows 1 and 3 lead to 4.
  long long row = 0;
  for (XMLNode r : ChildElements(records, "DataRecord")) row = std::max(row, IntAttr(r, "RowID"));
  ++row;
  XMLNode r = records.append_child("DataRecord");
  SetAttr(r, "RowID", std::to_string(row));
  // A cell is written for every column, even one without a value, because reading pairs cells with
  // columns by position. For columns A, B, C with only C given, two cells without V keep C in
  // third place.
  for (const DataColumn& c : Columns) {
    XMLNode cell = r.append_child("Cell");
    SetAttr(cell, "N", c.Name);
    if (auto it = values.find(c.Name); it != values.end()) SetAttr(cell, "V", it->second);
  }
  // The in-memory record keeps the values as passed, including names that match no column; those
  // are not written to the XML.
  Records.push_back({row, values, r});
  // Written at once: a row only in the tree would never reach the saved package.
  if (vis) vis->writeRecordSets(tree);
  return &Records.back();
}

// Searches the rows held by this object and points into its vector, under the same lifetime limit
// as AddRecord.
DataRecord* DataRecordSet::GetRecord(long long row_id) {
  for (DataRecord& r : Records) {
    if (r.RowID == row_id) return &r;
  }
  return nullptr;
}

// --- Shape links -----------------------------------------------------------------------

void Shape::LinkToData(long long record_set_id, long long row_id) {
  // The link is two plain cell values, set and row. Neither ID is checked, so a link can name a
  // set or row that does not exist.
  SetCellValue("DataLinked", std::to_string(record_set_id));
  SetCellValue("Data1", std::to_string(row_id));
}

void Shape::UnlinkData() {
  // Sets the record set to "0" and empties the row, which the two getters below report as 0.
  SetCellValue("DataLinked", "0");
  SetCellValue("Data1", "");
}

// Gives 0 when the cell's text is not a number, so an unlinked shape and one that was never linked
// look alike.
long long Shape::LinkedDataRecordSet() const {
  long long v;
  return ParseInt(CellValue("DataLinked"), v) ? v : 0;
}

// Row IDs made by AddRecord start at 1, so 0 here means no row.
long long Shape::LinkedDataRow() const {
  long long v;
  return ParseInt(CellValue("Data1"), v) ? v : 0;
}

}  // namespace lantix::vsdx
