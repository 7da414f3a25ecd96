// An SVG document from an upload (an embedded picture of a stencil master, or what the
// renderer made of one) through the sanitiser and the size step: nothing crashes,
// overflows the stack or runs away, what comes out is one well-formed svg document
// without script, event attributes or references that leave it, and cleaning it again
// changes nothing.
#include <cstdlib>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "internal/iconrender/iconrender.h"

namespace {

std::string_view Local(const char* name) {
  std::string_view n(name);
  if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) continue;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)lantix::iconrender::EnsureSVGDimensions(in);
  auto clean = lantix::iconrender::SanitizeSVG(in);
  if (!clean) return 0;
  pugi::xml_document doc;
  if (!doc.load_buffer(clean->data(), clean->size())) abort();
  if (Lower(Local(doc.document_element().name())) != "svg") abort();
  for (const pugi::xpath_node& x : doc.select_nodes("//*")) {
    pugi::xml_node n = x.node();
    std::string local = Lower(Local(n.name()));
    if (local == "script" || local == "foreignobject" || local == "iframe" || local == "feimage") abort();
    for (pugi::xml_attribute a : n.attributes()) {
      std::string an = Lower(Local(a.name()));
      if (an.starts_with("on")) abort();
      std::string v = Lower(a.value());
      if (v.find("javascript:") != std::string::npos) abort();
      if ((an == "href" || an == "src") && !(v.starts_with("#") || v.starts_with("data:image/"))) abort();
    }
  }
  auto again = lantix::iconrender::SanitizeSVG(*clean);
  if (!again || *again != *clean) abort();
  (void)lantix::iconrender::EnsureSVGDimensions(*clean);
  return 0;
}
