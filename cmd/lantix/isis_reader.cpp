/*
 * Carries the IS-IS discovery's results over into the poller's own record types. The probe's
 * result is the base the caller passes to both walks, and each walk turns it into an OID set with
 * oisForBase. The reader holds no state between calls, so the base has to come in every time.
 */
#include "cmd/lantix/isis_reader.h"

#include "internal/isissnmp/mib.h"

namespace lantix::cmd {

snmppoller::ISISCircuit toPollerCircuit(const isissnmp::ISISCircuit& c) {
  snmppoller::ISISCircuit out;
  out.Index = c.Index;
  out.IfIndex = c.IfIndex;
  // The number wins over the text: RawType 2 gives "ptToPt" whatever c.Type holds, and c.Type is
  // used only for values other than 1 and 2.
  switch (c.RawType) {
    case 1: out.Type = "broadcast"; break;
    case 2: out.Type = "ptToPt"; break;
    default: out.Type = c.Type;
  }
  return out;
}

snmppoller::ISISAdjacency toPollerAdjacency(const isissnmp::ISISAdjacency& a) {
  snmppoller::ISISAdjacency out;
  out.CircuitIndex = a.CircuitIndex;
  out.NeighborSysID = a.NeighborSysID;
  out.RawState = a.RawState;
  out.RawUsage = a.RawUsage;
  out.IPAddresses = a.IPAddresses;
  out.RawNeighType = a.RawNeighType;
  return out;
}

Result<std::string> ISISMIBReader::probeISISMIB(const Context& ctx, snmp::client::SNMPClient& c,
                                                const logging::Logger& log) {
  return isissnmp::probeISISMIB(ctx, c, log);
}

std::vector<snmppoller::ISISCircuit> ISISMIBReader::discoverISISCircuits(const Context& ctx,
                                                                         snmp::client::SNMPClient& c,
                                                                         const std::string& base,
                                                                         const logging::Logger& log) {
  std::vector<snmppoller::ISISCircuit> out;
  for (const auto& k : isissnmp::discoverISISCircuits(ctx, c, isissnmp::oisForBase(base), log))
    out.push_back(toPollerCircuit(k));
  return out;
}

std::vector<snmppoller::ISISAdjacency> ISISMIBReader::discoverISISAdjacencies(const Context& ctx,
                                                                              snmp::client::SNMPClient& c,
                                                                              const std::string& base,
                                                                              const logging::Logger& log) {
  const isissnmp::isisOIDSet ois = isissnmp::oisForBase(base);
  isissnmp::ISISDiscoveryResult res;
  res.Adjacencies = isissnmp::discoverISISAdjacencies(ctx, c, ois, log);
  // Works on res in place, so it has to run after the adjacencies are stored there and before the
  // loop below copies them; converted earlier, the records would go out without the addresses
  // found here.
  isissnmp::enrichISISAdjIPAddresses(ctx, c, ois, res);
  std::vector<snmppoller::ISISAdjacency> out;
  for (const auto& a : res.Adjacencies) out.push_back(toPollerAdjacency(a));
  return out;
}

}  // namespace lantix::cmd
