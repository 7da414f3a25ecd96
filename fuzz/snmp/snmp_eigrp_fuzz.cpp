// The CISCO-EIGRP-MIB decoders and the IPv6 forwarding-table index: never crash; a decoded topology index gives a family
// and an address "/" length; an address decoded once decodes to itself again; the
// topology verdict never calls a walk complete that had an undecodable index.
//
// Input: an index text and a value separated by the first NUL byte; the first byte of
// the value picks the binding type.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/snmp/eigrp_ipv6rib.h"
#include "internal/snmp/eigrp_walk.h"

using namespace lantix;
using namespace lantix::snmp;

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view index = in.substr(0, nul);
  std::string_view value = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  auto topo = parseEigrpTopoIndex(index);
  if (topo) {
    Check(topo->af == "ipv4" || topo->af == "ipv6");
    Check(topo->destPrefix.find('/') != std::string::npos);
  }
  // An IPv6 forwarding-table index: a prefix with its length, and a next hop only
  // when the index carries one; a refusal always says the same.
  if (auto rib = parseIPv6RIBIndex(index); rib) {
    size_t slash = rib->prefix.find('/');
    Check(slash != std::string::npos && std::atoi(rib->prefix.c_str() + slash + 1) <= 128);
    Check(!rib->nextHop.valid || !rib->nextHop.Text().empty());
  } else {
    Check(rib.error().message() == "invalid or unsupported IPv6 RIB index");
  }
  std::vector<uint64_t> parts;
  if (eigrpIndexParts(index, 3, parts)) Check(parts.size() == 3);

  for (int64_t type : {0, 1, 2}) {
    std::string addr = parseEigrpPeerAddr(type, client::Value(std::string(value)));
    if (!addr.empty()) Check(parseEigrpPeerAddr(type, client::Value(addr)) == addr);
  }

  uint8_t kind = value.empty() ? 0 : static_cast<uint8_t>(value[0]);
  std::string rest(value.empty() ? value : value.substr(1));
  client::Varbind vb;
  switch (kind % 4) {
    case 0: vb = {"", client::ber::kInteger, client::Value(static_cast<int64_t>(rest.size()) - 2)}; break;
    case 1: vb = {"", client::ber::kGauge32, client::Value(static_cast<uint64_t>(rest.size()))}; break;
    case 2: vb = {"", client::ber::kOctetString, client::Value(rest)}; break;
    default: vb = {"", client::ber::kCounter32, client::Value(uint64_t{7})}; break;
  }
  (void)eigrpHistoryGauge32(vb);
  EigrpTopoDecoder dec;
  for (int col : eigrp_detail::kTopoColumns) dec.Add(col, index, vb);
  EigrpRouteWalk w = dec.Finish();
  if (!topo) Check(!w.complete && w.rows.empty());
  else Check(w.rows.size() == 1);
  return 0;
}
