// Interface discovery: the device's identity, its address tables and interface columns,
// reconciled with the stored interfaces (ifIndex, names, speed, MTU, addresses).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/snmppoller/poller.h"
#include "internal/snmppoller/poller_enrich.h"

namespace lantix::snmppoller {

// The layer-2 readings discovery hands on (ifStack LAG membership, the local chassis
// ID); absent until the layer-2 inventory provides them.
class LayerTwoDiscovery {
 public:
  virtual ~LayerTwoDiscovery() = default;
  virtual std::map<int, std::string> WalkIfStack(const Context& ctx, snmp::client::SNMPClient& c,
                                                 const std::map<int, std::string>& if_names) = 0;
  virtual void collectLocalChassisID(const Context& ctx, snmp::client::SNMPClient& c, targetState& ts) = 0;
};

// The address to store on an interface from the addresses of its ifIndex, if any.
std::optional<std::string> ifIndexHostIP(std::string_view source, std::string_view stored_ip, int if_index,
                                         const std::map<int, std::string>& v4_by_index,
                                         const std::map<int, std::string>& v6_by_index);
// Numeric order of IPv4 addresses (IPv4-in-IPv6 included); byte order otherwise.
bool ipv4Less(std::string_view a, std::string_view b);
// The prefix length of an ipAddressPrefix value: the last arc of the row pointer
// (an OBJECT IDENTIFIER, or the same as text); nullopt when it is none or above 128.
std::optional<int> prefixLengthOf(const snmp::client::Varbind& vb);

// The VLAN of a Cisco SVI name ("Vlan100", "Vl100"), or nullopt.
std::optional<int> isCiscoSVI(std::string_view name);
// Each SVI of `ts.cachedIfaces` to the trunk port that carries its VLAN (an ifAlias
// match first, then the fewest VLANs), from CISCO-VTP-MIB; nullopt when there is no
// SVI or no trunk.
std::optional<std::map<int, int>> discoverSVIPhysicalPorts(const Context& ctx, const logging::Logger& log,
                                                           snmp::client::SNMPClient& c, const targetState& ts,
                                                           const std::map<int, std::string>& if_name,
                                                           const std::map<int, std::string>& if_alias,
                                                           const std::map<int, int64_t>& if_speed);

// One discovery pass; returns the interface count the poll reports. `answered` (when
// given) tells whether the device answered anything at all. Without an IS-IS reader
// no IS-IS interface is built.
int discoverInterfaces(const Context& ctx, store::Store& st, const logging::Logger& log,
                       snmp::client::SNMPClient& c, targetState& ts, LayerTwoDiscovery* l2 = nullptr,
                       bool* answered = nullptr, ISISReader* isis = nullptr);

}  // namespace lantix::snmppoller
