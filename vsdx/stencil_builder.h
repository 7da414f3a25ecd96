// Small stencil packages built in memory, for the tests, benchmarks and fuzz seeds of
// the stencil import: masters that name parts, and the parts' shapes.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vsdx/zip.h"

namespace lantix::vsdx::testing {

struct StencilMaster {
  std::string name;
  std::string part;  // under visio/masters/, e.g. "master1.xml"
};

// One 1 by 1 inch box with a text, its Character row holding `font`.
inline std::string FontBoxShape(const std::string& font, const std::string& text = "t") {
  return "<Shape ID='1' Type='Shape'><Cell N='PinX' V='0.5'/><Cell N='PinY' V='0.5'/><Cell N='Width' V='1'/>"
         "<Cell N='Height' V='1'/><Cell N='LocPinX' V='0.5'/><Cell N='LocPinY' V='0.5'/>"
         "<Cell N='FillForegnd' V='#336699'/><Cell N='FillPattern' V='1'/>"
         "<Section N='Character'><Row IX='0'><Cell N='Font' V='" +
         font +
         "'/><Cell N='Size' V='0.1'/></Row></Section>"
         "<Section N='Geometry' IX='0'><Row T='RelMoveTo' IX='1'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row>"
         "<Row T='RelLineTo' IX='2'><Cell N='X' V='1'/><Cell N='Y' V='0'/></Row>"
         "<Row T='RelLineTo' IX='3'><Cell N='X' V='1'/><Cell N='Y' V='1'/></Row>"
         "<Row T='RelLineTo' IX='4'><Cell N='X' V='0'/><Cell N='Y' V='1'/></Row>"
         "<Row T='RelLineTo' IX='5'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row></Section><Text>" +
         text + "</Text></Shape>";
}

inline std::string MasterContents(const std::string& shapes) {
  return "<MasterContents xmlns='http://schemas.microsoft.com/office/visio/2012/main'><Shapes>" + shapes +
         "</Shapes></MasterContents>";
}

// A stencil (masters, no pages): one Master entry per element of `masters`, in order,
// each with a relationship of its own to its part; `parts` maps part names to bodies.
inline std::string BuildStencil(const std::vector<StencilMaster>& masters,
                                const std::map<std::string, std::string>& parts) {
  const std::string ns =
      "xmlns='http://schemas.microsoft.com/office/visio/2012/main' "
      "xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'";
  std::string rels =
      "<?xml version='1.0' encoding='UTF-8'?><Relationships "
      "xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>";
  std::string list = "<Masters " + ns + ">";
  for (size_t i = 0; i < masters.size(); ++i) {
    const std::string id = "rId" + std::to_string(i + 1);
    rels += "<Relationship Id='" + id +
            "' Type='http://schemas.microsoft.com/visio/2010/relationships/master' Target='" + masters[i].part +
            "'/>";
    list += "<Master ID='" + std::to_string(i + 2) + "' NameU='" + masters[i].name + "' Name='" + masters[i].name +
            "'><Rel r:id='" + id + "'/></Master>";
  }
  std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml",
       "<?xml version='1.0' encoding='UTF-8'?><Types "
       "xmlns='http://schemas.openxmlformats.org/package/2006/content-types'><Default Extension='xml' "
       "ContentType='application/xml'/></Types>"},
      {"visio/masters/_rels/masters.xml.rels", rels + "</Relationships>"},
      {"visio/masters/masters.xml", list + "</Masters>"},
  };
  for (const auto& [name, body] : parts) entries.emplace_back("visio/masters/" + name, body);
  std::vector<std::pair<std::string_view, std::string_view>> views(entries.begin(), entries.end());
  auto z = WriteZip(views);
  return z ? *z : std::string();
}

}  // namespace lantix::vsdx::testing
