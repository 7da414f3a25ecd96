/*
 * Reads XML text into a pugixml tree, answers name and path queries on it, edits it and writes it
 * back as text. ParseXML passes the parsed tree through CheckTree before the caller gets it;
 * serializePart goes the other way through Write and Escape. A path query runs from Evaluate to
 * CachedPath, which calls ParsePath for a text it does not hold, and the steps are then matched
 * against the tree one after another. Detach and Write share the name of the holder element: what
 * the one moves there, the other leaves out.
 */
#include "vsdx/xml.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

namespace lantix::vsdx {
namespace {

// Holder of detached elements, a child of the document node after the root element.
constexpr const char* kDetachedHolder = "lantix:detached";

// parse_full keeps comments, processing instructions, the declaration and the doctype as nodes,
// but drops text made of white space alone. parse_ws_pcdata adds that; without it the line breaks
// between elements would be gone after a save.
constexpr unsigned kParseOptions = pugi::parse_full | pugi::parse_ws_pcdata;

// Checks what pugixml lets pass: depth, duplicate attributes, a single root, no text
// outside it. Iterative, so a hostile depth cannot exhaust the stack.
Status CheckTree(const XMLDoc& doc) {
  int roots = 0;
  for (XMLNode n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) ++roots;
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      std::string_view v = n.value();
      if (v.find_first_not_of(" \t\r\n") != std::string_view::npos) return Fail("text outside the root element");
    }
  }
  if (roots == 0) return Fail("no root element");
  if (roots > 1) return Fail("more than one root element");
  // Depth-first walk that gives the root element depth 1, so an element at depth 1025 is the first
  // one refused. Text and comments below that are not tested.
  XMLNode n = doc.first_child();
  int depth = 1;
  while (n) {
    if (n.type() == pugi::node_element) {
      if (depth > kMaxXMLDepth) return Fail(fmt::format("elements nest deeper than {} levels", kMaxXMLDepth));
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        for (pugi::xml_attribute b = a.next_attribute(); b; b = b.next_attribute()) {
          if (std::strcmp(a.name(), b.name()) == 0) {
            return Fail(fmt::format("attribute {} given twice on element {}", a.name(), n.name()));
          }
        }
      }
    }
    if (n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    // Climbs until a node has a next sibling. Reaching the document node means the last branch is
    // done, and the function returns there.
    while (n && !n.next_sibling()) {
      n = n.parent();
      --depth;
      if (n.type() == pugi::node_document) return Ok();
    }
    if (n) n = n.next_sibling();
  }
  return Ok();
}

// Decoding alone is not enough for Escape: U+0001 is valid UTF-8, yet XML 1.0 has no way to carry
// it.
bool IsXMLChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // The lead byte gives the length, the first payload bits and the smallest code point that needs
  // that length. For C3 A9, c & 0x1F is 3, and the loop makes 3 << 6 | 0x29 = 0xE9.
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((u(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (u(i + k) & 0x3F);
  }
  // Refuses overlong forms, such as C0 80, which decodes to 0 and is below the two-byte minimum of
  // 0x80, and surrogates, which UTF-8 does not encode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Serves both text and attribute values, so quotes are escaped in both; Write can then put
// attribute values in single quotes whatever they contain.
void Escape(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '\'': out += "&apos;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      default: break;
    }
    char32_t cp;
    std::size_t len = DecodeUTF8(s, i, cp);
    if (len == 0 || !IsXMLChar(cp)) {
      out += "\xEF\xBF\xBD";
      // A broken sequence costs a single byte, so decoding picks up again at the next one; a
      // well-formed but forbidden character is skipped whole. The bytes C3 41 become U+FFFD
      // followed by A.
      i += len == 0 ? 1 : len;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
}

// Appends a node and what lies below it, with one recursive call per level. For parsed documents
// kMaxXMLDepth bounds that recursion.
void Write(std::string& out, const XMLNode& node) {
  switch (node.type()) {
    case pugi::node_document:
      for (XMLNode c = node.first_child(); c; c = c.next_sibling()) {
        // Tested only among the document's own children, where Detach creates the holder. An
        // element of that name deeper in the tree would be written.
        if (c.type() == pugi::node_element && std::strcmp(c.name(), kDetachedHolder) == 0) continue;
        Write(out, c);
      }
      return;
    case pugi::node_element: {
      out += '<';
      out += node.name();
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        out += ' ';
        out += a.name();
        out += "='";
        Escape(out, a.value());
        out += '\'';
      }
      if (!node.first_child()) {
        out += "/>";
        return;
      }
      out += '>';
      for (XMLNode c = node.first_child(); c; c = c.next_sibling()) Write(out, c);
      out += "</";
      out += node.name();
      out += '>';
      return;
    }
    case pugi::node_pcdata:
    // A CDATA section comes back as escaped text, without its CDATA delimiters.
    case pugi::node_cdata:
      Escape(out, node.value());
      return;
    case pugi::node_comment:
      out += "<!--";
      out += node.value();
      out += "-->";
      return;
    case pugi::node_pi:
      out += "<?";
      out += node.name();
      if (*node.value()) {
        out += ' ';
        out += node.value();
      }
      out += "?>";
      return;
    case pugi::node_declaration: {
      // The declaration keeps its values; they are written as a declaration is
      // normally written, in double quotes.
      out += "<?";
      out += node.name();
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        std::string_view v = a.value();
        char quote = v.find('"') == std::string_view::npos ? '"' : '\'';
        out += ' ';
        out += a.name();
        out += '=';
        out += quote;
        for (char c : v) {
          if (c != quote) out += c;  // a value holding both quotes cannot be written back
        }
        out += quote;
      }
      out += "?>";
      return;
    }
    case pugi::node_doctype:
      out += "<!DOCTYPE ";
      out += node.value();
      out += '>';
      return;
    case pugi::node_null:
      return;
  }
}

struct Step {
  bool descendant = false;  // reached through "//"
  std::string name;         // "", ".", "..", "*" or a (qualified) name
  std::vector<std::pair<std::string, std::string>> predicates;
};

// Splits a path into steps and returns false when it is malformed. Single slashes only separate,
// so "/a", "a" and "a/" give the same one step, and a leading slash does not go to the root.
// "Section[@N='Character']/Row" gives Section with the predicate pair N and Character, then Row.
bool ParsePath(std::string_view path, std::vector<Step>& steps) {
  std::size_t i = 0;
  bool descendant = false;
  while (i < path.size()) {
    if (path[i] == '/') {
      if (i + 1 < path.size() && path[i + 1] == '/') {
        descendant = true;
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    Step s;
    s.descendant = descendant;
    descendant = false;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/' && path[i] != '[') ++i;
    s.name.assign(path.substr(start, i - start));
    while (i < path.size() && path[i] == '[') {
      // The first ] ends the predicate, so a quoted value cannot contain one; a slash inside the
      // brackets does not separate steps.
      std::size_t close = path.find(']', i);
      if (close == std::string_view::npos) return false;
      std::string_view pred = path.substr(i + 1, close - i - 1);
      i = close + 1;
      if (pred.empty() || pred[0] != '@') return false;
      // For @N='Character', eq is 2: the name is the one character between @ and =, and the value
      // is the 11 characters after it, cut to 9 by dropping the quotes, which must be of the same
      // kind.
      std::size_t eq = pred.find('=');
      if (eq == std::string_view::npos || eq + 2 > pred.size()) return false;
      std::string_view value = pred.substr(eq + 1);
      if (value.size() < 2 || (value.front() != '\'' && value.front() != '"') || value.back() != value.front()) {
        return false;
      }
      s.predicates.emplace_back(std::string(pred.substr(1, eq - 1)), std::string(value.substr(1, value.size() - 2)));
    }
    if (s.name.empty()) return false;
    steps.push_back(std::move(s));
  }
  return true;
}

bool StepMatches(const XMLNode& n, const Step& s) {
  if (n.type() != pugi::node_element) return false;
  if (s.name != "*" && !NameMatches(n.name(), s.name)) return false;
  for (const auto& [attr, value] : s.predicates) {
    bool found = false;
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      if (NameMatches(a.name(), attr)) {
        // The first attribute with a matching name decides, the same choice Attr makes; a later
        // one under another prefix is not looked at.
        found = std::string_view(a.value()) == value;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

void Descendants(const XMLNode& from, const Step& s, std::vector<XMLNode>& out) {
  // Depth first, in document order, without recursion.
  XMLNode n = from.first_child();
  while (n) {
    if (StepMatches(n, s)) out.push_back(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != from && !n.next_sibling()) n = n.parent();
    // The climb stops at the starting node, so its siblings are not visited.
    if (!n || n == from) break;
    n = n.next_sibling();
  }
}

// Parsed paths, per thread: the library's queries are a small fixed set of texts.
const std::vector<Step>* CachedPath(std::string_view path) {
  thread_local std::unordered_map<std::string, std::optional<std::vector<Step>>> cache;
  auto it = cache.find(std::string(path));
  if (it == cache.end()) {
    // Clearing frees the steps that earlier calls returned pointers to. Evaluate calls this once
    // and is done with the pointer before the next query, so its steps stay put; code that kept
    // the pointer longer would break.
    if (cache.size() > 4096) cache.clear();
    std::vector<Step> steps;
    // Stays empty for a malformed path and is stored all the same, so that path is not parsed
    // again while it is cached.
    std::optional<std::vector<Step>> parsed;
    if (ParsePath(path, steps)) parsed = std::move(steps);
    it = cache.emplace(std::string(path), std::move(parsed)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Applies the steps in turn, the matches of one being the starting points of the next. An empty
// path has no steps and returns the context itself; a malformed path gives an empty result, which
// the caller cannot tell from no match.
std::vector<XMLNode> Evaluate(const XMLNode& context, std::string_view path, bool first_only) {
  const std::vector<Step>* parsed = CachedPath(path);
  if (!parsed) return {};
  const std::vector<Step>& steps = *parsed;
  std::vector<XMLNode> current{context};
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    std::vector<XMLNode> next;
    for (const XMLNode& n : current) {
      if (s.name == ".") {
        next.push_back(n);
      } else if (s.name == "..") {
        if (n.parent()) next.push_back(n.parent());
      } else if (s.descendant) {
        Descendants(n, s, next);
      } else {
        for (XMLNode c = n.first_child(); c; c = c.next_sibling()) {
          if (StepMatches(c, s)) next.push_back(c);
        }
      }
    }
    // A node reached twice (through ".." or nested "//") counts once, in first-found order.
    std::vector<XMLNode> unique;
    unique.reserve(next.size());
    for (const XMLNode& n : next) {
      if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
    }
    current = std::move(unique);
    if (current.empty()) return {};
  }
  // Shortens the result of a full evaluation; the search itself does not stop early.
  if (first_only && current.size() > 1) current.resize(1);
  return current;
}

}  // namespace

Result<std::unique_ptr<XMLDoc>> ParseXML(std::string_view bytes) {
  auto doc = std::make_unique<XMLDoc>();
  // load_buffer works on a copy, so bytes need not outlive the call. The encoding is detected from
  // the data and the tree holds UTF-8, which Escape relies on.
  pugi::xml_parse_result r =
      doc->load_buffer(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_auto);
  if (!r) return Fail(fmt::format("XML syntax error at byte {}: {}", r.offset, r.description()));
  if (auto st = CheckTree(*doc); !st) return Fail(st.error());
  return doc;
}

std::string serializePart(const XMLNode& doc) {
  std::string out;
  Write(out, doc);
  return out;
}

// The views point into part, which must outlive them. With count 2, the text a, a marker with
// i='1' and the text b give a, the index 1 and b. A marker at the start or end leaves an empty
// piece of text beside it.
std::vector<std::variant<std::string_view, std::size_t>> SplitAtTextMarkers(std::string_view part, std::size_t count) {
  // Serialized as <lantix:text i='N'/>: a '<' in text or attributes is escaped, so a
  // match is always the element.
  constexpr std::string_view open = "<lantix:text i='";
  static_assert(open.substr(1, 11) == std::string_view(kTextMarker));
  std::vector<std::variant<std::string_view, std::size_t>> out;
  std::size_t from = 0, at;
  while ((at = part.find(open, from)) != std::string_view::npos) {
    std::size_t digits = at + open.size(), end = part.find("'/>", digits);
    unsigned long long i = 0;
    // At most 19 digits keep i in range, since the largest such number is below 2 to the 64th.
    bool ok = end != std::string_view::npos && end > digits && end - digits < 20;
    for (std::size_t k = digits; ok && k < end; ++k) {
      ok = part[k] >= '0' && part[k] <= '9';
      i = i * 10 + static_cast<unsigned>(part[k] - '0');
    }
    if (!ok || i >= count) {
      // A refused marker stays in the text: its opening goes out as the end of one piece and the
      // search resumes behind it, so two text pieces can follow one another.
      out.push_back(part.substr(from, digits - from));
      from = digits;
      continue;
    }
    out.push_back(part.substr(from, at - from));
    out.push_back(static_cast<std::size_t>(i));
    from = end + 3;
  }
  out.push_back(part.substr(from));
  return out;
}

void Detach(XMLNode node) {
  // A null node and the document itself have no parent and are left alone. Below, append_move
  // relinks the node instead of copying it, which is what keeps existing handles to it good.
  if (!node || !node.parent()) return;
  XMLNode doc = node.root();
  XMLNode holder = doc.child(kDetachedHolder);
  if (!holder) holder = doc.append_child(kDetachedHolder);
  holder.append_move(node);
}

std::unique_ptr<XMLDoc> NewXMLDoc(std::string_view root_name) {
  auto doc = std::make_unique<XMLDoc>();
  XMLNode decl = doc->append_child(pugi::node_declaration);
  decl.set_name("xml");
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  decl.append_attribute("standalone") = "yes";
  doc->append_child(std::string(root_name).c_str());
  return doc;
}

std::string_view LocalName(std::string_view qname) {
  std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

bool NameMatches(std::string_view node_name, std::string_view query) {
  if (query.find(':') != std::string_view::npos) return node_name == query;
  return LocalName(node_name) == query;
}

namespace {
// The same test on a node's C string, without measuring it first.
bool NodeNameMatches(const char* name, std::string_view query, bool query_has_prefix) {
  if (query_has_prefix) return std::string_view(name) == query;
  const char* local = name;
  for (const char* p = name; *p; ++p) {
    if (*p == ':') {
      local = p + 1;
      break;
    }
  }
  // The query need not end in a null character, so the comparison is bounded and the end of the
  // name is tested apart: for the query Cell and the name Cells, four characters agree but
  // local[4] is s, so there is no match.
  return std::strncmp(local, query.data(), query.size()) == 0 && local[query.size()] == '\0';
}
}  // namespace

XMLNode RootElement(const XMLNode& doc) {
  // An element is returned as it is, even when it is not the root of its document.
  if (doc.type() == pugi::node_element) return doc;
  for (XMLNode n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) return n;
  }
  return {};
}

XMLNode FirstChild(const XMLNode& parent, std::string_view name) {
  bool prefixed = name.find(':') != std::string_view::npos;
  for (XMLNode c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && NodeNameMatches(c.name(), name, prefixed)) return c;
  }
  return {};
}

std::vector<XMLNode> ChildElements(const XMLNode& parent, std::string_view name) {
  std::vector<XMLNode> out;
  bool prefixed = name.find(':') != std::string_view::npos;
  for (XMLNode c = parent.first_child(); c; c = c.next_sibling()) {
    // An empty name, the default, selects all child elements; FirstChild gives an empty name no
    // such meaning.
    if (c.type() == pugi::node_element && (name.empty() || NodeNameMatches(c.name(), name, prefixed))) {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view Attr(const XMLNode& element, std::string_view name) {
  bool prefixed = name.find(':') != std::string_view::npos;
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    // The view points into the document's memory and can go stale once the attribute is changed or
    // the document is freed. A missing attribute and one with an empty value look the same to the
    // caller.
    if (NodeNameMatches(a.name(), name, prefixed)) return a.value();
  }
  return {};
}

void SetAttr(XMLNode element, std::string_view qname, std::string_view value) {
  // The copies give pugixml null-terminated strings and keep value intact when it is a view,
  // obtained from Attr, of the very attribute being replaced.
  std::string q(qname), v(value);
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    // Full names are compared here, while Attr can look past a prefix: setting N leaves x:N alone
    // and appends a second attribute.
    if (q == a.name()) {
      a.set_value(v.c_str());
      return;
    }
  }
  element.append_attribute(q.c_str()).set_value(v.c_str());
}

namespace {
XMLNode ChildNamed(const XMLNode& parent, std::string_view element, std::string_view n) {
  for (XMLNode c = parent.first_child(); c; c = c.next_sibling()) {
    // An empty n also finds an element that has no N attribute, as Attr gives empty text for it.
    if (c.type() == pugi::node_element && NameMatches(c.name(), element) && Attr(c, "N") == n) return c;
  }
  return {};
}
}  // namespace

XMLNode SectionNamed(const XMLNode& parent, std::string_view name) { return ChildNamed(parent, "Section", name); }
XMLNode CellNamed(const XMLNode& parent, std::string_view name) { return ChildNamed(parent, "Cell", name); }

namespace {
// A lower rank stands first. Names outside the list get 7, the highest rank, so AnchorFor finds
// nothing that must follow them and they are appended.
int ShapeChildRank(std::string_view name) {
  std::string_view local = LocalName(name);
  if (local == "Cell") return 0;
  if (local == "Trigger") return 1;
  if (local == "Section") return 2;
  if (local == "Text") return 3;
  if (local == "Data1" || local == "Data2" || local == "Data3") return 4;
  if (local == "ForeignData") return 5;
  if (local == "Shapes") return 6;
  return 7;
}

// The first child that must come after an element of that name; none: append.
XMLNode AnchorFor(const XMLNode& shape, std::string_view name) {
  int rank = ShapeChildRank(name);
  for (XMLNode c = shape.first_child(); c; c = c.next_sibling()) {
    // Strictly greater, so a new element goes behind those of its own rank. With children Cell,
    // Section and Text, a new Section has rank 2; Text, with 3, is the first above it and becomes
    // the anchor.
    if (c.type() == pugi::node_element && ShapeChildRank(c.name()) > rank) return c;
  }
  return {};
}
}  // namespace

XMLNode AddShapeChild(XMLNode shape, std::string_view name) {
  std::string n(name);
  XMLNode anchor = AnchorFor(shape, name);
  return anchor ? shape.insert_child_before(n.c_str(), anchor) : shape.append_child(n.c_str());
}

// Copies the element with its whole subtree; the source stays where it is, and the returned node
// is the copy.
XMLNode AddShapeChildCopy(XMLNode shape, const XMLNode& element) {
  XMLNode anchor = AnchorFor(shape, element.name());
  return anchor ? shape.insert_copy_before(element, anchor) : shape.append_copy(element);
}

XMLNode EnsureSection(XMLNode shape, std::string_view name) {
  XMLNode s = SectionNamed(shape, name);
  if (!s) {
    s = AddShapeChild(shape, "Section");
    // Setting N is what lets SectionNamed find this section on the next call instead of adding
    // another.
    SetAttr(s, "N", name);
  }
  return s;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // escaped like control characters; with it, UTF-8 text passes unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

XMLNode SelectFirst(const XMLNode& context, std::string_view path) {
  auto found = Evaluate(context, path, true);
  return found.empty() ? XMLNode() : found.front();
}

std::vector<XMLNode> SelectAll(const XMLNode& context, std::string_view path) {
  return Evaluate(context, path, false);
}

}  // namespace lantix::vsdx
