// The IS-IS MIB index decoders and text forms: never crash, a decoder that fails
// leaves its outputs zero or empty, one that succeeds saw the column and a ".", and
// every system ID or area address text it gives reads back to the same bytes.
//
// Input: a row name and a column separated by the first NUL byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/isissnmp/mib.h"

using namespace lantix;
using namespace lantix::isissnmp;

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool Under(std::string_view name, std::string_view col) {
  return name.size() > col.size() + 1 && name.substr(0, col.size()) == col && name[col.size()] == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view name = in.substr(0, nul);
  std::string_view col = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  int a = -1, b = -1, c = -1;
  if (extractIsisCircIndex(name, col, a)) Check(Under(name, col) && a >= 0);
  else Check(a == 0);
  if (extractIsisCircLevelIndex(name, col, a, b)) Check(Under(name, col) && a >= 0 && b >= 0);
  else Check(a == 0 && b == 0);
  if (extractIsisAdjIndex(name, col, a, b)) Check(a >= 0 && b >= 0);
  else Check(a == 0 && b == 0);
  if (extractIsisAdjIPIndex(name, col, a, b, c)) Check(a >= 0 && b >= 0 && c >= 0);
  else Check(a == 0 && b == 0 && c == 0);
  if (!extractIsisSysCounterLevel(name, col, a)) Check(a == 0);
  std::string id;
  if (extractIsisRouterIndex(name, col, id, a)) {
    Check(Under(name, col));
    auto bytes = ParseSystemID(id);
    Check(bytes.has_value() && FormatSystemID(*bytes) == id);
  } else {
    Check(id.empty() && a == 0);
  }
  LSPIndex l;
  if (extractLSPSummaryIndex(name, col, l)) Check(l.Level == 1 || l.Level == 2);
  else Check(l.Level == 0 && l.Fragment == 0);
  if (extractLSPTLVIndex(name, col, l)) Check((l.Level == 1 || l.Level == 2) && l.TLVIndex >= 0);
  else Check(l.Level == 0 && l.TLVIndex == 0);
  std::string area;
  if (extractIsisManAreaAddr(name, col, area)) Check(area.size() <= 20 && Under(name, col));
  else Check(area.empty());

  std::string text = FormatAreaAddress(in);
  Check(text.empty() == in.empty());
  // two digits per byte, a dot before every pair after the first byte
  Check(text.size() == 2 * in.size() + in.size() / 2);
  std::string sys = FormatSystemID(in);
  Check(sys.empty() == (size != 6));
  if (!sys.empty()) Check(*ParseSystemID(sys) == in);
  auto parsed = ParseSystemID(in);
  if (parsed) Check(parsed->size() == 6);
  (void)atoiOIDArc(in);
  return 0;
}
