// What a device says about itself, in the system's vocabulary: vendor, operating-system
// family and software version from sysDescr, model and software revision from
// ENTITY-MIB, and a Cisco model guessed from sysDescr. Missing or unreadable input gives
// empty results, never an error.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/context.h"
#include "internal/snmp/client/client.h"

namespace lantix::snmp {

inline constexpr std::string_view kEntPhysicalModelName1 = ".1.3.6.1.2.1.47.1.1.1.1.13.1";
inline constexpr std::string_view kEntPhysicalSoftwareRev1 = ".1.3.6.1.2.1.47.1.1.1.1.10.1";

struct SysDescrInfo {
  std::string Vendor;
  std::string OSFamily;
  std::string Version;
  bool operator==(const SysDescrInfo&) const = default;
};

struct EntityInfo {
  std::string Model;
  std::string SoftwareRevision;
  bool operator==(const EntityInfo&) const = default;
};

SysDescrInfo ParseSysDescr(std::string_view sys_descr);
// "Catalyst 9300L", "C3750E", "CAT4500" or empty.
std::string ExtractCiscoModel(std::string_view sys_descr);
// One GET of the chassis entity's model name and software revision; a failed request
// gives two empty results.
EntityInfo FetchEntityInfo(const Context& ctx, client::SNMPClient& c);

std::string cleanSoftwareVersion(std::string_view text);
std::string extractVersion(std::string_view sys_descr, std::string_view keyword);
std::string extractJunosVersion(std::string_view sys_descr);
std::string extractNokiaVersion(std::string_view sys_descr);
std::string extractMikroTikVersion(std::string_view sys_descr);
std::string extractHuaweiVersion(std::string_view sys_descr);

}  // namespace lantix::snmp
