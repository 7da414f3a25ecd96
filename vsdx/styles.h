// Named styles of a document: the style sheets of the document part, each holding cells
// like a shape and naming a parent sheet for its line, fill and text cells.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vsdx/xml.h"

namespace lantix::vsdx {

class VisioFile;
struct StyleSheet;
using StyleSheetPtr = std::shared_ptr<StyleSheet>;

// Which parent a cell is inherited from.
enum class StyleClass { Line, Fill, Text, None };
StyleClass styleClassOf(std::string_view cell_name);
bool isTextProperty(std::string_view cell_name);

// Finds a sheet by ID; the document's own list unless a cache supplies one.
using StyleSheetLookup = std::function<StyleSheetPtr(std::string_view id)>;

// A snapshot of one StyleSheet element, made at the moment of the lookup.
struct StyleSheet {
  std::string ID, Name, NameU, LineStyle, FillStyle, TextStyle;
  std::map<std::string, std::string, std::less<>> cells;                // N -> V of the direct cells
  std::map<std::string, std::vector<XMLNode>, std::less<>> sections;    // N -> direct sections
  VisioFile* vis = nullptr;
  XMLNode xml;

  std::string CellValue(std::string_view name) const;
  // The value along the chain of parent sheets, chosen by the cell's class at each step.
  // A chain that comes back to a sheet already visited ends with empty text.
  // With `skip_themed`, a sheet whose value is the word Themed passes the lookup on to
  // its parent, as a sheet that lacks the cell does.
  std::string CellValueWithInheritance(std::string_view name, const StyleSheetLookup& lookup = {},
                                       bool skip_themed = false) const;
  std::vector<XMLNode> Section(std::string_view name) const;
  std::vector<XMLNode> CharacterSection() const;
  std::vector<XMLNode> ParagraphSection() const;
  void SetCell(std::string_view name, std::string_view value);
  const std::string& getParentStyleID(std::string_view name) const;
};

StyleSheetPtr parseStyleSheet(XMLNode element, VisioFile* vis);

}  // namespace lantix::vsdx
