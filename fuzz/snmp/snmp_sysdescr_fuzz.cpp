// Device identity from outside text: sysDescr parsing, the Cisco model guess, the
// version readers and the interface-name helpers never crash and never return more
// text than they were given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/snmp/abbreviate.h"
#include "internal/snmp/sysinfo.h"

using namespace lantix::snmp;

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view d(reinterpret_cast<const char*>(data), size);
  SysDescrInfo info = ParseSysDescr(d);
  Check(info.Vendor.size() <= 8 || info.Vendor.size() <= d.size());
  Check(info.Version.size() <= d.size());
  if (d.empty()) Check(info == SysDescrInfo{});
  if (info.OSFamily.empty()) Check(info.Version.empty());
  Check(ExtractCiscoModel(d).size() <= d.size());
  Check(cleanSoftwareVersion(d).size() <= d.size());
  for (std::string_view k : {"Version", "version", "EOS version"}) Check(extractVersion(d, k).size() <= d.size());
  Check(extractJunosVersion(d).size() <= d.size());
  Check(extractNokiaVersion(d).size() <= d.size());
  Check(extractMikroTikVersion(d).size() <= d.size());
  Check(extractHuaweiVersion(d).size() <= d.size());
  std::string short_name = AbbreviateInterfaceName(d);
  Check(short_name.size() <= d.size());
  (void)isBogusLinkInterface(d);
  if (d.find("--") != std::string_view::npos) Check(isBogusLinkInterface(d));
  return 0;
}
