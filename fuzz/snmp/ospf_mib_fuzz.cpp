// The OSPF-MIB and OSPFv3-MIB index parsers and value readings: never crash, a parser
// that fails leaves every output empty or zero, one that succeeds saw the column and
// a ".", and the dotted texts they give read back as 32-bit numbers.
//
// Input: a name and a column separated by the first NUL byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/snmp/ospf_mib.h"

using namespace lantix;
using namespace lantix::snmp;

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool Under(std::string_view name, std::string_view col) {
  return name.size() > col.size() + 1 && name.substr(0, col.size()) == col && name[col.size()] == '.';
}

bool Dotted(const std::string& s) { return s == "0.0.0.0" || ipToUint32(s) != 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view name = in.substr(0, nul);
  std::string_view col = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  std::string a, b, c;
  int i = 0, j = 0;
  uint16_t t16 = 0;
  uint32_t t32 = 0;
  if (extractAreaFromOID(name, col, a)) Check(Under(name, col));
  else Check(a.empty());
  if (extractLsdbIndex(name, col, a, i, b, c)) Check(Under(name, col) && i >= 0);
  else Check(a.empty() && b.empty() && c.empty() && i == 0);
  if (extractNbrIndex(name, col, a, i)) Check(i >= 0);
  else Check(a.empty() && i == 0);
  if (extractV3AreaFromOID(name, col, a)) Check(Dotted(a));
  else Check(a.empty());
  if (extractV3AreaLsdbIndex(name, col, a, t16)) Check(Dotted(a));
  else Check(a.empty() && t16 == 0);
  if (extractV3NbrIndex(name, col, i, j, a)) Check(Dotted(a));
  else Check(a.empty() && i == 0 && j == 0);
  if (!extractV3IfIndex(name, col, i, j)) Check(i == 0 && j == 0);
  if (!extractV3LinkLsdbIndex(name, col, i, t32)) Check(i == 0 && t32 == 0);

  uint32_t n = ipToUint32(name);
  if (n != 0) Check(std::count(name.begin(), name.end(), '.') == 3);
  std::string text = ipFromSNMP(client::Value(std::string(in)));
  if (size != 4 && size != 16) Check(text == in);
  Check(snmpInt(client::Value(std::string(in))) == 0);
  Check(snmpBytes(client::Value(std::string(in))) == in);
  return 0;
}
