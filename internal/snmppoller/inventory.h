// Inventory passes of a discovery poll: the device's IPv4 addresses (IP-MIB) and its
// BGP sessions (BGP4-MIB, with CISCO-BGP4-MIB accepted-prefix counts), written to the
// store. Each pass takes its sweep cut-off from the database's clock, the clock that
// stamps the rows it sweeps, so a poller whose clock runs ahead never deletes what
// the same walk just wrote.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"
#include "internal/snmp/client/client.h"
#include "internal/snmppoller/poller.h"
#include "internal/store/store.h"

namespace lantix::snmppoller {

// ---- device IPv4 addresses ----

// Address (canonical dotted text, neither loopback nor unspecified) to its ifIndex.
Result<std::map<std::string, int>> walkDeviceIPv4s(const Context& ctx, snmp::client::SNMPClient& c);
// ifIndex to ifName, for the wanted ifIndexes only.
Result<std::map<int, std::string>> walkIfNamesFor(const Context& ctx, snmp::client::SNMPClient& c,
                                                  const std::set<int>& wanted);

// ---- BGP peers ----

struct bgpPeerRow {
  std::string remoteIP;
  int64_t state = 0;
  std::string localAddr;
  uint32_t remoteAS = 0;
  bool hasState = false;
  bool hasAS = false;
};

// An AS number read from a cell: the unsigned low 32 bits, so that a 4-byte AS an
// agent sends as a negative INTEGER (4200000001 as -94967295) reads back exact.
std::optional<uint32_t> snmpAS32(const snmp::client::Varbind& v);

// Whether the device reported its local AS, and the value.
std::optional<uint32_t> probeBGPLocalAS(const Context& ctx, snmp::client::SNMPClient& c);
Result<std::map<std::string, bgpPeerRow>> walkBGPPeerRows(const Context& ctx, snmp::client::SNMPClient& c);
// Peer address to family ("ipv4", "ipv6", "vpnv4", "vpnv6") to accepted prefixes.
using AcceptedPrefixes = std::map<std::string, std::map<std::string, int64_t>>;
Result<AcceptedPrefixes> walkCbgpAcceptedPrefixes(const Context& ctx, snmp::client::SNMPClient& c);
std::vector<store::BGPPeer> assembleSNMPBGPPeers(const std::map<std::string, bgpPeerRow>& rows,
                                                 const AcceptedPrefixes* accepted, uint32_t local_as,
                                                 const std::string& device_id, const std::string& as_id);

// The passes over one store; one instance serves every target (all state is per call).
class Inventory {
 public:
  Inventory(store::Store& st, logging::Logger log) : store_(st), log_(std::move(log)) {}

  // Addresses written, 0 when nothing was.
  int pollDeviceIPs(const Context& ctx, snmp::client::SNMPClient& c, const targetState& st);
  // Peer rows written.
  int pollBGPPeers(const Context& ctx, snmp::client::SNMPClient& c, const targetState& st);

 private:
  store::Store& store_;
  logging::Logger log_;
};

// Runs `base` and then, on discovery polls, the inventory passes (BGP peers, then the
// device addresses last). Their results do not change the poll's outcome.
std::unique_ptr<PollPasses> WithInventory(std::shared_ptr<PollPasses> base, std::shared_ptr<Inventory> inv);

}  // namespace lantix::snmppoller
