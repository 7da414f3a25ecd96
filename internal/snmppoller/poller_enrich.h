// Routing-protocol enrichment inside interface discovery: OSPF and OSPFv3 timers,
// IS-IS interfaces from the circuit and adjacency tables, area-less rows for BGP
// session addresses, and the OSPFv3 ifIndex corrections (neighbour table, transit
// interfaces by designated router), with the creation of missing transit and
// point-to-point interfaces and the removal of orphaned transit rows.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/snmppoller/poller.h"

namespace lantix::snmppoller {

// The tables one discovery pass read, shared by the enrichers (each map keyed as its
// name says; a missing entry reads as empty text or 0).
struct discoveryTables {
  const std::unordered_map<std::string, int>& addrIndex;  // address -> ifIndex
  const std::map<std::string, std::string>& netmask;      // IPv4 address -> dotted mask
  const std::map<std::string, int>& prefix;               // IPv6 address -> prefix length
  const std::map<int, std::string>& v4ByIndex;            // lowest non-loopback IPv4
  const std::map<int, std::string>& v6ByIndex;            // a global IPv6 before a link-local one
  const std::map<int, std::string>& ifName;               // raw, not abbreviated
  const std::map<int, std::string>& ifDescr;
  const std::map<int, std::string>& ifAlias;
  const std::map<int, int64_t>& ifSpeed;  // ifHighSpeed, Mbit/s
  const std::map<int, int64_t>& ifMtu;

  std::string name(int idx) const;  // abbreviated ifName
  std::string text(const std::map<int, std::string>& m, int idx) const;
  int64_t number(const std::map<int, int64_t>& m, int idx) const;
  // UpdateInterfaceSNMP with this ifIndex's columns.
  Status updateSNMP(const Context& ctx, store::Store& st, const std::string& device_id, int idx) const;
};

// The integer after "<column>." in a row name; 0 when the prefix differs or the rest is
// not one decimal number.
int extractIfIndex(std::string_view name, std::string_view column);
// The stored texts of ospfIfAuthType (no row: "none") and ospfIfType/ospfv3IfType.
std::string ospfAuthTypeText(std::optional<int64_t> v);
std::string ospfNetworkTypeText(std::optional<int64_t> v);

int enrichOSPFv2Timers(const Context& ctx, store::Store& st, const logging::Logger& log,
                       snmp::client::SNMPClient& c, const store::SNMPTarget& t,
                       const std::vector<store::Interface>& work);
int enrichOSPFv3Timers(const Context& ctx, store::Store& st, const logging::Logger& log,
                       snmp::client::SNMPClient& c, const store::SNMPTarget& t,
                       const std::vector<store::Interface>& work);

// ---- IS-IS: the device's circuit and adjacency tables, read through a reader of the
// IS-IS MIB (the standard one or the Cisco IETF draft variant).
struct ISISCircuit {
  int Index = 0;
  int IfIndex = 0;   // 0 when unknown
  std::string Type;  // "broadcast", "ptToPt", ...
};
struct ISISAdjacency {
  int CircuitIndex = 0;
  std::string NeighborSysID;
  int RawState = 0;  // 3: up
  int RawUsage = 0;  // 1 level-1, 2 level-2, 3 both
  std::vector<std::string> IPAddresses;
  // The neighbour's system type: 1 level-1, 2 level-2, 3 both. Agents that leave the
  // usage at 0 on a LAN (one row per level there) tell the level by it.
  int RawNeighType = 0;
};
// The levels (level-1, level-2) an adjacency stands for: by its usage when that is
// 1, 2 or 3, else by the neighbour's system type when that is, else both.
std::pair<bool, bool> isisAdjacencyLevels(const ISISAdjacency& a);
class ISISReader {
 public:
  virtual ~ISISReader() = default;
  // The base OID of the IS-IS MIB the device answers, or an error when it answers none.
  virtual Result<std::string> probeISISMIB(const Context& ctx, snmp::client::SNMPClient& c,
                                           const logging::Logger& log) = 0;
  // Unreadable tables give empty lists.
  virtual std::vector<ISISCircuit> discoverISISCircuits(const Context& ctx, snmp::client::SNMPClient& c,
                                                        const std::string& base, const logging::Logger& log) = 0;
  virtual std::vector<ISISAdjacency> discoverISISAdjacencies(const Context& ctx, snmp::client::SNMPClient& c,
                                                             const std::string& base,
                                                             const logging::Logger& log) = 0;
};
// The first IPv4 address, else the first non-empty one, else "".
std::string firstIP(const std::vector<std::string>& addrs);

int enrichISISInterfaces(const Context& ctx, store::Store& st, const logging::Logger& log,
                         snmp::client::SNMPClient& c, targetState& ts, ISISReader* reader,
                         const discoveryTables& t);
int discoverBGPInterfaces(const Context& ctx, store::Store& st, const logging::Logger& log,
                          const store::SNMPTarget& tgt, const discoveryTables& t);

// ---- OSPFv3 ifIndex corrections.
struct v3TransitIface {
  std::string ID;
  std::string PeerID;      // the designated router stored on the interface
  std::string AreaDotted;  // its area's label
  int CurIfIndex = 0;
};
struct v3TransitCreateSpec {
  int IfIndex = 0;
  std::string AreaID;  // area UUID
  std::string PeerID;
  bool operator==(const v3TransitCreateSpec&) const = default;
};
using v3DevAreaIdx = std::pair<std::string, int>;  // (area UUID, ifIndex)

std::vector<v3TransitIface> v3TransitInput(const std::vector<store::Interface>& work,
                                           const std::set<std::string>& areas,
                                           const std::map<std::string, std::vector<int>>& dr_map,
                                           const std::function<std::string(const std::string&)>& area_label);
// Interface ID -> new ifIndex, never its current one.
std::map<std::string, int> assignV3TransitIfIndexes(const std::vector<v3TransitIface>& list,
                                                    const std::map<std::string, std::vector<int>>& dr_map,
                                                    const std::map<int, std::string>& area_by_index);
std::vector<v3TransitCreateSpec> v3TransitCreateSpecs(const std::map<int, std::string>& candidates,
                                                      const std::set<int>& nbr_indexes,
                                                      const std::map<int, std::string>& area_by_index,
                                                      const std::map<std::string, std::string>& label_to_uuid,
                                                      const std::set<v3DevAreaIdx>& existing);
std::vector<v3TransitCreateSpec> v3P2PCreateSpecs(const std::map<int, std::string>& candidates,
                                                  const std::map<int, std::string>& area_by_index,
                                                  const std::map<std::string, std::string>& label_to_uuid,
                                                  const std::set<v3DevAreaIdx>& existing);

// The corrections and creations between the address match and the ifIndex match:
// changes the ifIndexes in `work` and the `enriched` set, and adds the areas that
// gained an interface to `rebind`.
void correctOSPFv3Interfaces(const Context& ctx, store::Store& st, const logging::Logger& log,
                             snmp::client::SNMPClient& c, const store::SNMPTarget& tgt,
                             std::vector<store::Interface>& work, std::set<std::string>& enriched,
                             const discoveryTables& t, std::set<std::string>& rebind);
// Binds the links of every area in `rebind` again, one transaction per area.
void rebindV3Areas(const Context& ctx, store::Store& st, const logging::Logger& log, const store::SNMPTarget& tgt,
                   const std::set<std::string>& rebind);

}  // namespace lantix::snmppoller
