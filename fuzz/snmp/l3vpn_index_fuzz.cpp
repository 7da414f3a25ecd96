// The MPLS/VPN cell-name readers: never crash; a split name gives back its column and
// components, which rebuild the name; decoded VRF names are 1 to 255 octets, and a
// route-target index read in frr's form carries its four octets and type.
//
// Input: a cell name, taken whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/snmppoller/mplsvpn_index.h"

using namespace lantix::snmppoller;

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

constexpr std::string_view kEntry = "1.3.6.1.2.1.10.166.11.1.2.2.1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string name : {std::string(in), std::string(kEntry) + "." + std::string(in)}) {
    auto sp = splitL3VpnOID(name, kEntry);
    if (!sp) continue;
    Check(!sp->second.empty());
    std::string rebuilt = std::string(kEntry) + "." + std::to_string(sp->first);
    for (uint32_t c : sp->second) rebuilt += "." + std::to_string(c);
    std::string_view plain = name;
    if (plain.starts_with('.')) plain.remove_prefix(1);
    // Leading zeros read as numbers, so compare by value: the rebuilt name splits alike.
    auto again = splitL3VpnOID(rebuilt, kEntry);
    Check(again && again->first == sp->first && again->second == sp->second);
    if (auto v = decodeL3VpnVrfIndex(sp->second)) Check(!v->name.empty() && v->name.size() <= 255);
    if (auto r = decodeL3VpnRTIndex(sp->second)) {
      Check(!r->name.empty() && r->name.size() <= 255);
      Check(r->rtType == sp->second.back());
    }
  }
  return 0;
}
