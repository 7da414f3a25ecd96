// Inventory passes of the polls: the device's MPLS-TE tunnels, L3VPN VRFs and
// pseudowires (on discovery polls in full, the tunnels and pseudowires also as status
// walks on counter polls), its IPv4 addresses (IP-MIB) and its BGP sessions (BGP4-MIB,
// with CISCO-BGP4-MIB accepted-prefix counts), written to the store. Each pass takes its sweep cut-off from the database's clock, the clock that
// stamps the rows it sweeps, so a poller whose clock runs ahead never deletes what
// the same walk just wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bus/bus.h"
#include "internal/logging/logging.h"
#include "internal/snmp/client/client.h"
#include "internal/snmp/metrics.h"
#include "internal/snmppoller/mplsvpn_index.h"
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

// ---- L3VPN VRFs ----

struct l3vpnRow {
  std::string name, rd, desc;
  int16_t oper = 0, admin = 0;
  int64_t activeIf = 0, assocIf = 0;
  std::optional<int64_t> routeCount;
  bool hasOper = false, hasAdmin = false;
};
struct L3VpnWalk {
  std::map<std::string, l3vpnRow> rows;
  // Absent when a walk failed.
  std::optional<std::map<std::string, std::vector<store::MPLSL3VPNRT>>> rts;
  std::optional<Error> err;
};
L3VpnWalk walkL3VpnVRFs(const Context& ctx, snmp::client::SNMPClient& c);

// ---- pseudowires ----

// One MIB's pseudowire table: its scalar, entry and column numbers (0: none).
struct pwDriverSpec {
  int16_t source;
  std::string_view name, indexNext, entry;
  uint32_t colType, colOwner, colPsn, colPeerAddrType, colPeerAddr, colID, colName, colDescr, colAdmin, colOper,
      colInOper, colOutOper;
};
extern const pwDriverSpec kPwStdDriver;
extern const pwDriverSpec kCiscoPwDriver;

struct pwRow {
  int64_t index = 0, pwID = 0;
  int16_t pwType = 0, psnType = 0, peerType = 0, admin = 0, oper = 0;
  std::optional<int16_t> owner, inOper, outOper;
  std::string peerAddr, name, descr;
  bool hasID = false, hasPeer = false, hasAdmin = false, hasOper = false, badStatus = false;
};
const pwDriverSpec* probePwScalars(const Context& ctx, snmp::client::SNMPClient& c);
bool hasPwRows(const Context& ctx, snmp::client::SNMPClient& c, const pwDriverSpec& d);
// The rows read, keyed by index, and the walk's error (rows before it are kept).
std::pair<std::map<int64_t, pwRow>, std::optional<Error>> walkPseudowires(const Context& ctx,
                                                                         snmp::client::SNMPClient& c,
                                                                         const pwDriverSpec& d, bool full);
// An address cell as text: four octets dotted, sixteen as IPv6, other values as sent.
std::string ipFromSNMP(const snmp::client::Varbind& v);

// The cached settings of a device's network, as the poller holds them.
using NetworkLookup = std::function<std::optional<store::Network>(const std::string& device_id)>;

// The passes over one store; one instance serves every target (all state is per call
// or in the target's state).
class Inventory {
 public:
  Inventory(store::Store& st, bus::MessageBus* mb, logging::Logger log)
      : store_(st), bus_(mb), log_(std::move(log)) {}
  // Set once, before the first poll.
  void SetNetworkLookup(NetworkLookup f) { network_ = std::move(f); }
  // The poller's metric set (none: no metric is touched) and its clock, which stamps
  // the diff events (default: the system time). Set once, before the first poll.
  void SetMetrics(snmp::PollerMetrics* m) { metrics_ = m; }
  void SetClock(std::shared_ptr<Clock> c) { clock_ = std::move(c); }

  // Tunnels merged from this walk; `full` on discovery polls, a status walk otherwise.
  // 0 when gated off, unanswered or with nothing to walk.
  int pollMPLSTunnels(const Context& ctx, snmp::client::SNMPClient& c, targetState& st, bool full);

  // Complete VRFs of this walk; 0 when gated off, unanswered or not a PE.
  int pollL3VPNVRFs(const Context& ctx, snmp::client::SNMPClient& c, targetState& st);

  // Pseudowire rows stored; `full` on discovery polls, a status walk otherwise.
  int pollPseudowires(const Context& ctx, snmp::client::SNMPClient& c, targetState& st, bool full);
  // Addresses written, 0 when nothing was.
  int pollDeviceIPs(const Context& ctx, snmp::client::SNMPClient& c, const targetState& st);
  // Peer rows written.
  int pollBGPPeers(const Context& ctx, snmp::client::SNMPClient& c, const targetState& st);

 private:
  std::string mplsDiscoveryMode(const std::string& device_id) const;
  Time now() const { return clock_ ? clock_->Now() : Now(); }

  store::Store& store_;
  bus::MessageBus* bus_;
  logging::Logger log_;
  NetworkLookup network_;
  snmp::PollerMetrics* metrics_ = nullptr;
  std::shared_ptr<Clock> clock_;
};

// Runs `base` and then the inventory passes: on discovery polls tunnels, VRFs and
// pseudowires in full, BGP peers, then the device addresses last; on counter polls the
// tunnel and pseudowire status walks. Their results do not change the poll's outcome.
std::unique_ptr<PollPasses> WithInventory(std::shared_ptr<PollPasses> base, std::shared_ptr<Inventory> inv);

}  // namespace lantix::snmppoller
