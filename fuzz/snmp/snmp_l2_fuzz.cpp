// Layer-2 rows from outside: the LLDP and CDP index parsers, the identifier
// normalisers and the decoders never crash, keep the index bounds (ports and indexes
// above 0, at most 16 address octets each below 256), and every record they return
// has a local port name and, for LLDP, a chassis ID.
//
// Input: the first byte picks a column, the rest up to the first NUL is the row's OID
// suffix, and what follows the NUL is the value's octets.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/snmp/l2.h"

using namespace lantix;
using namespace lantix::snmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int pick = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = rest.find('\0');
  const std::string_view suffix = rest.substr(0, nul);
  const std::string value(nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1));

  // Normalisers: bounded output, never more than hex of the input plus MAC colons.
  for (int64_t st = 0; st < 8; ++st) {
    if (normalizeLLDPChassisID(st, value).size() > 2 * value.size() + 6) abort();
    if (normalizeLLDPPortID(st, value).size() > 2 * value.size() + 6) abort();
  }
  (void)lldpBitsToPositionCaps(value);
  (void)parseCDPAddress(value);
  (void)normalizeCDPDeviceID(value);
  (void)sanitizeSysName(value);
  (void)remotePortIsSubIf(value);

  const std::string man = "1.0.8802.1.1.2.1.4.2";
  if (auto m = extractLLDPManAddrIndex("." + man + "." + std::string(suffix), man)) {
    if (m->portNum <= 0 || m->remIndex <= 0 || m->address.empty() || m->address.size() > 16) abort();
  }
  const std::string rem = "1.0.8802.1.1.2.1.4.1.1.5";
  if (auto r = extractLLDPRemIndex("." + rem + "." + std::string(suffix), rem))
    if (r->portNum <= 0 || r->remIndex <= 0) abort();
  const std::string cdp = ".1.3.6.1.4.1.9.9.23.1.2.1.1.6";
  if (auto c = extractCDPIndex(cdp + "." + std::string(suffix), cdp))
    if (c->ifIndex <= 0 || c->deviceIndex <= 0) abort();
  const std::string stack = "1.3.6.1.2.1.31.1.2.1.3";
  if (auto s = extractIfStackIndex("." + stack + "." + std::string(suffix), stack))
    if (s->first <= 0 || s->second <= 0) abort();

  // One row into the decoders, then a chassis so a record can come out.
  client::Varbind vb{"", client::ber::kOctetString, value};
  LLDPDecoder d;
  const int col = 4 + pick % 9;
  vb.Name = "." + std::string(rem.substr(0, rem.size() - 1)) + std::to_string(col) + "." + std::string(suffix);
  d.Remote(col, vb);
  vb.Name = ".1.0.8802.1.1.2.1.3.7.1.3." + std::string(suffix);
  d.LocalPortID(vb);
  vb.Name = "." + man + "." + std::string(suffix);
  d.ManAddr(vb);
  IfNameMap names{{1, std::string(value)}};
  for (const auto& r : d.Finish(names, &names))
    if (r.LocalPortName.empty() || r.RemoteChassisID.empty()) abort();
  CDPDecoder c;
  vb.Name = ".1.3.6.1.4.1.9.9.23.1.2.1.1." + std::to_string(4 + pick % 8) + "." + std::string(suffix);
  c.Row(4 + pick % 8, vb);
  auto cdp_rows = c.Finish(&names);
  for (const auto& r : cdp_rows)
    if (r.LocalPortName.empty()) abort();
  (void)mergeCDPIntoLLDP(d.Finish(names, nullptr), cdp_rows);
  return 0;
}
