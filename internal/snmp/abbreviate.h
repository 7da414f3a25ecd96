// Interface names in their conventional short forms, and the names that can never be
// the end of a routed link.
#pragma once

#include <string>
#include <string_view>

namespace lantix::snmp {

// "GigabitEthernet0/0/1" -> "Gi0/0/1"; names already short, or unknown, stay as they are.
std::string AbbreviateInterfaceName(std::string_view name);
// Null, loopback, tunnel, management and similar interfaces, and names holding "--".
bool isBogusLinkInterface(std::string_view name);

}  // namespace lantix::snmp
