// The MPLS-TE tunnel table decoders: never crash; a parsed cell name rebuilt from its
// numbers parses alike and its LSR IDs are dotted quads of those numbers; the merge
// keeps or skips every tunnel exactly once, and a kept tunnel has a role, an admin
// status and the oper status of one of its instances.
//
// Input: cells separated by newlines; in each, a name, a NUL byte, then the value, whose
// first byte picks the value's type.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/snmp/mpls_te.h"

using namespace lantix::snmp;

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

client::Varbind Cell(std::string_view name, std::string_view value) {
  uint8_t kind = value.empty() ? 0 : static_cast<uint8_t>(value[0]);
  std::string rest(value.empty() ? value : value.substr(1));
  uint64_t n = 0;
  for (char ch : rest) n = n * 31 + static_cast<unsigned char>(ch);
  switch (kind % 5) {
    case 0: return {std::string(name), client::ber::kInteger, client::Value(static_cast<int64_t>(rest.size()) - 3)};
    case 1: return {std::string(name), client::ber::kGauge32, client::Value(static_cast<uint64_t>(n & 0xffffffff))};
    case 2: return {std::string(name), client::ber::kOctetString, client::Value(rest)};
    case 3: return {std::string(name), client::ber::kCounter64, client::Value(uint64_t{1})};
    default: return {std::string(name), client::ber::kInteger, client::Value(static_cast<int64_t>(n))};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  mplsTunnelRows rows;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    size_t nul = line.find('\0');
    std::string_view name = line.substr(0, nul);
    std::string_view value = nul == std::string_view::npos ? std::string_view() : line.substr(nul + 1);
    for (std::string full : {std::string(name), std::string(kMplsTunnelEntry) + "." + std::string(name)}) {
      auto c = parseMplsTunnelOID(full);
      if (c) {
        in_addr a{}, b{};
        Check(inet_pton(AF_INET, c->Index.Ingress.c_str(), &a) == 1);
        Check(inet_pton(AF_INET, c->Index.Egress.c_str(), &b) == 1);
        std::string rebuilt = "." + std::string(kMplsTunnelEntry) + "." + std::to_string(c->Column) + "." +
                              std::to_string(c->Index.TunnelIndex) + "." + std::to_string(c->Index.Instance) + "." +
                              std::to_string(ntohl(a.s_addr)) + "." + std::to_string(ntohl(b.s_addr));
        auto again = parseMplsTunnelOID(rebuilt);
        Check(again && again->Column == c->Column && again->Index.TunnelIndex == c->Index.TunnelIndex &&
              again->Index.Instance == c->Index.Instance && again->Index.Ingress == c->Index.Ingress &&
              again->Index.Egress == c->Index.Egress);
      }
      size_t before = rows.size();
      addMplsTunnelCell(rows, Cell(full, value));
      // A well-formed name adds at most its own row; any other adds nothing.
      Check(c ? rows.size() - before <= 1 : rows.size() == before);
    }
  }
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> groups;
  for (const auto& [k, r] : rows) {
    groups.insert({k.tunnel, k.ingress, k.egress});
    if (r.hasName) Check(r.name.size() <= 255 * 4);
  }
  auto [merged, skipped] = mergeMplsRows(rows);
  Check(merged.size() + static_cast<size_t>(skipped) == groups.size());
  for (const auto& m : merged) {
    Check(m.Role != 0);
    bool found = false;
    for (const auto& [k, r] : rows)
      if (k.tunnel == m.TunnelIndex && k.instance == m.Instance && r.idx.Ingress == m.Ingress &&
          r.idx.Egress == m.Egress) {
        found = r.hasOper && r.hasAdmin && r.oper == m.Oper && r.admin == m.Admin;
        // No instance of the tunnel beats the chosen one.
        for (const auto& [k2, r2] : rows)
          if (k2.tunnel == k.tunnel && k2.ingress == k.ingress && k2.egress == k.egress && r2.hasOper)
            Check((r2.oper == 1) < (r.oper == 1) || ((r2.oper == 1) == (r.oper == 1) && k2.instance <= k.instance));
      }
    Check(found);
  }
  return 0;
}
