// Adjacency-mode discovery: what one IS-IS router says about itself and its
// neighbours through the IS-IS MIB (system ID, level type, area addresses, circuits
// with per-level metrics, adjacencies, router table, SPF-run counters), without
// forming an adjacency or reading LSPs; and the per-level topologies built from it.
//
// Every walk is read-only and takes its OIDs from the caller's OID set, so the same
// code serves both MIB flavours. Walk failures after the scalar GET are not errors:
// a cut walk leaves fewer rows.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bus/payloads_topology.h"
#include "internal/isis/lsdb.h"
#include "internal/isissnmp/mib.h"
#include "internal/logging/logging.h"
#include "internal/snmp/client/client.h"
#include "internal/snmp/ospf_mib.h"
#include "internal/topology/topology.h"

namespace lantix::isissnmp {

struct ISISCircuit {
  int Index = 0;
  int IfIndex = 0;
  std::string Type;
  int RawType = 0;
  std::string LevelType;
  int AdminState = 0;
  bool Passive = false;
  std::map<int, uint32_t> Metrics;
  std::map<int, int> HelloTimers;
  std::map<int, int> HelloMult;
};

struct ISISAdjacency {
  int CircuitIndex = 0;
  int AdjIndex = 0;
  std::string NeighborSysID;
  std::string State;
  int RawState = 0;
  std::string NeighborType;
  int RawNeighType = 0;
  std::string Usage;
  int RawUsage = 0;
  std::vector<std::string> IPAddresses;
  std::vector<std::string> AreaAddresses;
  int HoldTimer = 0;
};

struct ISISDiscoveryResult {
  std::string SystemID;
  int ISType = 0;
  std::vector<std::string> AreaAddresses;
  std::vector<ISISCircuit> Circuits;
  std::vector<ISISAdjacency> Adjacencies;
  std::map<std::string, std::string> Hostnames;
  std::map<std::string, std::string> TERouterIDs;
  std::map<int, int64_t> SPFRuns;
  std::string ManagementIP;
};

Result<ISISDiscoveryResult> DiscoverISIS(const Context& ctx, snmp::client::SNMPClient& c, const isisOIDSet& ois,
                                         const logging::Logger& log);
std::vector<std::string> discoverISISAreaAddresses(const Context& ctx, snmp::client::SNMPClient& c,
                                                   const isisOIDSet& ois, const logging::Logger& log);
std::vector<ISISCircuit> discoverISISCircuits(const Context& ctx, snmp::client::SNMPClient& c, const isisOIDSet& ois,
                                              const logging::Logger& log);
void enrichISISCircuitLevels(const Context& ctx, snmp::client::SNMPClient& c, const isisOIDSet& ois,
                             std::vector<ISISCircuit>& circuits);
std::vector<ISISAdjacency> discoverISISAdjacencies(const Context& ctx, snmp::client::SNMPClient& c,
                                                   const isisOIDSet& ois, const logging::Logger& log);
void enrichISISAdjIPAddresses(const Context& ctx, snmp::client::SNMPClient& c, const isisOIDSet& ois,
                              ISISDiscoveryResult& res);
void enrichISISAdjAreaAddresses(const Context& ctx, snmp::client::SNMPClient& c, const isisOIDSet& ois,
                                ISISDiscoveryResult& res);
void discoverISISRouters(const Context& ctx, snmp::client::SNMPClient& c, const isisOIDSet& ois,
                         ISISDiscoveryResult& res);
// Level 0 reads every level; 1 or 2 that level only.
void discoverISISSPFRuns(const Context& ctx, snmp::client::SNMPClient& c, const isisOIDSet& ois,
                         ISISDiscoveryResult& res, int level);

struct SpfRunsCheck {
  bool changed = true;
  std::map<int, int64_t> current;
};
// Never fails: nothing read counts as changed.
SpfRunsCheck isisCheckSpfRuns(const Context& ctx, snmp::client::SNMPClient& c, const isisOIDSet& ois,
                              const std::map<int, int64_t>& previous, int level);
// The comparison of isisCheckSpfRuns on counters already read.
bool spfRunsChanged(const std::map<int, int64_t>& previous, const std::map<int, int64_t>& current);

ISISCircuit& getOrCreateCircuit(std::mutex& mu, std::map<int, ISISCircuit>& circuits, int index);
std::string resolveISISRouterID(const std::string& sysid, const std::map<std::string, std::string>& te,
                                const std::string& fallback);
std::string firstIP(const std::vector<std::string>& addrs);
std::string decodeISISInetAddress(std::string_view b, bool cisco);
// "level-1:" and the smallest area address of the router LSPs, else "level-1".
std::string l1AreaKeyFromLSDB(const isis::LSDB* db);

// A fingerprint of what adjacency mode publishes besides the SPF counters: every
// adjacency's state, neighbour and usage and every circuit's per-level metrics. Read
// by three adjacency and two circuit-level columns; nothing when a walk failed.
std::optional<uint64_t> adjacencyFingerprint(const Context& ctx, snmp::client::SNMPClient& c,
                                             const isisOIDSet& ois);

// ---- Snapshots.

// One topology per level with an up adjacency, keyed "level-1:<area>"/"level-1" and
// "level-2".
std::map<std::string, topology::Topology> BuildISISSnapshot(const ISISDiscoveryResult& res);
std::string l1AreaKeyFromAddresses(const std::vector<std::string>& areas);
bus::TopologySnapshotEvent ISISSnapshotToEvent(const topology::Topology& t, const snmp::DiscoveryConfig& cfg,
                                               Time now);

}  // namespace lantix::isissnmp
