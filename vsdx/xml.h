// XML of the package's parts: parsing that keeps every token, queries that match names
// whatever prefix they carry, and the one form in which every part is written back.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pugixml.hpp>

#include "vsdx/errors.h"

namespace lantix::vsdx {

using XMLDoc = pugi::xml_document;
using XMLNode = pugi::xml_node;

// Deeper element nesting than this is refused when parsing.
inline constexpr int kMaxXMLDepth = 1024;

// Parses a part. Refused: text that is not well-formed, more than one root element,
// nesting deeper than kMaxXMLDepth, an attribute given twice on one element. Entity
// and character references are resolved; DTD entities are never expanded.
Result<std::unique_ptr<XMLDoc>> ParseXML(std::string_view bytes);

// The tokens of `doc` in order: attributes in single quotes, empty elements as
// empty-element tags, no declaration or indentation added, characters that XML cannot
// carry (and invalid UTF-8) written as U+FFFD.
std::string serializePart(const XMLNode& doc);

// Takes an element out of its parent without freeing it: records that still hold it
// (a removed shape, cell or section) stay valid, their changes simply not saved. The
// element is kept outside the root, where neither queries from the root nor saving
// see it.
void Detach(XMLNode node);

// The element that stands for text written out ahead of saving (Page::AppendText),
// and a part's text cut at each such marker: pieces of text, and between them the
// index of the text the marker stands for (one of `count`; a marker of another
// index stays text).
inline constexpr const char* kTextMarker = "lantix:text";
std::vector<std::variant<std::string_view, std::size_t>> SplitAtTextMarkers(std::string_view part, std::size_t count);

// A new document with the standard declaration and a root element of that name.
std::unique_ptr<XMLDoc> NewXMLDoc(std::string_view root_name);

// The local part of a qualified name ("r:id" -> "id").
std::string_view LocalName(std::string_view qname);
// A query name without a prefix matches that local name under any prefix; one with a
// prefix matches only that prefix as written.
bool NameMatches(std::string_view node_name, std::string_view query);

XMLNode RootElement(const XMLNode& doc);
XMLNode FirstChild(const XMLNode& parent, std::string_view name);
std::vector<XMLNode> ChildElements(const XMLNode& parent, std::string_view name = {});
// The first attribute matching `name` in document order; empty text when none does.
std::string_view Attr(const XMLNode& element, std::string_view name);
// Replaces the value of the attribute written exactly `qname`, or appends it.
void SetAttr(XMLNode element, std::string_view qname, std::string_view value);

// The first child element `Section` (or `Cell`) whose N attribute is `name`: how the
// ShapeSheet names its sections, rows' cells and page cells.
XMLNode SectionNamed(const XMLNode& parent, std::string_view name);
XMLNode CellNamed(const XMLNode& parent, std::string_view name);
// SectionNamed, appending an empty section of that name when there is none.
XMLNode EnsureSection(XMLNode shape, std::string_view name);
// Adds a child element to a Shape element where the format orders it: cells, then
// triggers, sections, the text, data, foreign data and member shapes. Readers of the
// format expect that order; appending at the end would put a new section after the
// text or the members of a group.
XMLNode AddShapeChild(XMLNode shape, std::string_view name);
XMLNode AddShapeChildCopy(XMLNode shape, const XMLNode& element);

// A text in double quotes with backslash escapes, for error messages.
std::string Quoted(std::string_view s);

// Path queries: child steps separated by "/", "." and "..", "//" for descendants, and
// predicates comparing an attribute with a quoted value ("Section[@N='Character']/Row").
XMLNode SelectFirst(const XMLNode& context, std::string_view path);
std::vector<XMLNode> SelectAll(const XMLNode& context, std::string_view path);

}  // namespace lantix::vsdx
