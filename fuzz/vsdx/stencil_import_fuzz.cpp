// An uploaded stencil taken the way the icon-pack import takes it: opened under the
// import's limits, every master converted to an SVG icon and sanitised. Nothing
// crashes, overflows the stack or runs away, and every icon that comes out is
// well-formed and free of anything that runs or fetches.
#include <cstdlib>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "internal/iconrender/iconrender.h"
#include "vsdx/render.h"
#include "vsdx/vsdxfile.h"

using namespace lantix::vsdx;

namespace {

bool Dangerous(std::string_view local) {
  for (const char* n : {"script", "foreignObject", "iframe", "embed", "object", "set", "animate", "feImage"})
    if (local == n) return true;
  return false;
}

// Lower case, without white space and control characters, as a browser compares.
std::string Squeezed(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) continue;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return out;
}

std::string_view Local(const char* name) {
  std::string_view n(name);
  if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

// What the sanitiser hands on: one svg document without script, event attributes or
// references that leave it.
void Check(const std::string& svg) {
  pugi::xml_document doc;
  if (!doc.load_buffer(svg.data(), svg.size())) abort();
  if (Local(doc.document_element().name()) != "svg") abort();
  for (const pugi::xpath_node& x : doc.select_nodes("//*")) {
    pugi::xml_node n = x.node();
    if (Dangerous(Local(n.name()))) abort();
    for (pugi::xml_attribute a : n.attributes()) {
      std::string_view an = Local(a.name());
      if (an.size() >= 2 && (an[0] == 'o' || an[0] == 'O') && (an[1] == 'n' || an[1] == 'N')) abort();
      std::string v = Squeezed(a.value());
      if (v.find("javascript:") != std::string::npos) abort();
      if ((an == "href" || an == "src") && !(v.starts_with("#") || v.starts_with("data:image/"))) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZipLimits limits{.max_entries = 64, .max_entry_size = 4 << 20, .max_total_size = 8 << 20};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto vf = VisioFile::OpenBytes(in, limits, 8 << 20);
  if (!vf) return 0;
  int n = 0;
  for (const auto& m : (*vf)->MasterPages) {
    if (++n > 8) break;
    auto svg = MasterToSVG(*m, {WithSize(200, 200)});
    if (!svg) continue;
    auto clean = lantix::iconrender::SanitizeSVG(svg->SVG);
    if (!clean) continue;
    Check(*clean);
    (void)lantix::iconrender::EnsureSVGDimensions(*clean);
  }
  return 0;
}
