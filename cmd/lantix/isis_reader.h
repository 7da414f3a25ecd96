// The IS-IS MIB reader the SNMP poller's interface discovery uses: the probe and the
// circuit and adjacency walks of the IS-IS discovery, their records turned into the
// poller's. The two packages sit side by side and know nothing of each other, so the
// role's wiring joins them here.
#pragma once

#include <string>
#include <vector>

#include "internal/isissnmp/discovery.h"
#include "internal/snmppoller/poller_enrich.h"

namespace lantix::cmd {

// The poller's circuit type words: "broadcast", "ptToPt", else the walk's own text.
snmppoller::ISISCircuit toPollerCircuit(const isissnmp::ISISCircuit& c);
snmppoller::ISISAdjacency toPollerAdjacency(const isissnmp::ISISAdjacency& a);

class ISISMIBReader final : public snmppoller::ISISReader {
 public:
  Result<std::string> probeISISMIB(const Context& ctx, snmp::client::SNMPClient& c,
                                   const logging::Logger& log) override;
  std::vector<snmppoller::ISISCircuit> discoverISISCircuits(const Context& ctx, snmp::client::SNMPClient& c,
                                                            const std::string& base,
                                                            const logging::Logger& log) override;
  // The adjacency table and, per adjacency, its neighbour's addresses.
  std::vector<snmppoller::ISISAdjacency> discoverISISAdjacencies(const Context& ctx, snmp::client::SNMPClient& c,
                                                                 const std::string& base,
                                                                 const logging::Logger& log) override;
};

}  // namespace lantix::cmd
