/*
 * Fills one area heartbeat event: identity fields come from the configuration, with the process ID
 * passed through FlexProcessID, while the caller supplies the time and the area list.
 */
#include "internal/snmp/discovery_events.h"

#include <utility>

namespace lantix::snmp {

bus::AreaHeartbeatEvent DiscoveryAreaHeartbeat(const DiscoveryConfig& cfg, Time now, std::vector<std::string> areas) {
  bus::AreaHeartbeatEvent ev;
  ev.Type = std::string(bus::kAreaHeartbeatType);
  ev.Timestamp = now;
  ev.CollectorID = cfg.CollectorID;
  ev.Network = cfg.Network;
  ev.ASN = cfg.ASN;
  ev.Domain = cfg.Domain;
  ev.Protocol = cfg.Protocol;
  ev.ProcessID = FlexProcessID(cfg.ProcessID);
  ev.AddressFamily = cfg.AddressFamily;
  ev.Areas = std::move(areas);
  return ev;
}

}  // namespace lantix::snmp
