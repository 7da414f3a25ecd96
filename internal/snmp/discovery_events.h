// Bus events that every SNMP discovery collector (OSPF or IS-IS) sends the same way.
#pragma once

#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/bus/payloads_topology.h"
#include "internal/snmp/ospf_mib.h"

namespace lantix::snmp {

// The area heartbeat of the collector `cfg` names, for `areas` as it calls them.
bus::AreaHeartbeatEvent DiscoveryAreaHeartbeat(const DiscoveryConfig& cfg, Time now, std::vector<std::string> areas);

}  // namespace lantix::snmp
