// Interface rows of devices: writes, reads and the timer consistency report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/topology.h"

namespace lantix::store {

// ---- timer consistency report (no JSON form) ----

// One end of a compared link. Hostname is left for the caller to fill.
struct TimerMismatchSide {
  std::string DeviceID;
  std::string RouterID;
  std::string Hostname;
  std::string IPAddress;
  std::string IfName;
  std::optional<int> HelloInterval;
  std::optional<int> DeadInterval;
  std::string AuthType;
  std::string NetworkType;
  std::optional<int> IfMtu;
};

inline constexpr std::string_view kTimerMismatchMTU = "mtu";
inline constexpr std::string_view kTimerMismatchHello = "hello_interval";
inline constexpr std::string_view kTimerMismatchDead = "dead_interval";
inline constexpr std::string_view kTimerMismatchAuth = "auth_type";
inline constexpr std::string_view kTimerMismatchNetworkType = "network_type";
inline constexpr std::string_view kTimerMismatchNonDefault = "nondefault_timers";

struct TimerMismatch {
  std::string AreaID;
  TimerMismatchSide InterfaceA;  // the link's source interface
  TimerMismatchSide InterfaceB;  // the link's destination interface
  std::string MismatchType;
};

struct TimerConsistencyReport {
  std::vector<TimerMismatch> Mismatches;
  int64_t InterfacesChecked = 0;
};

// One page of the searchable interface list and the count of all matching rows.
struct InterfacePage {
  std::vector<Interface> Interfaces;
  int64_t Total = 0;
};

// ---- store contract ----

// Interface rows: one per address per area. An area-less row is a BGP peering
// address. Addresses travel as host text (no prefix length). Errors are wrapped with
// the operation's phrase; bad input (an address that does not parse, a value a table
// check refuses) fails as Invalid and writes nothing.
class InterfaceStore {
 public:
  virtual ~InterfaceStore() = default;

  // ---- writes ----

  // Upsert on (device, address, area). A stored mask, peer system ID and ifIndex are
  // kept when the new one is empty or absent; the peer ID is always replaced (empty
  // clears it); cost and link type are replaced. The record receives ID, FirstSeen
  // and LastSeen. An ifIndex of 0 is stored as none. An area-less record never
  // merges with an existing area-less row of the same address (it fails as
  // Duplicate). "upsert interface: ..."
  virtual Status UpsertInterface(const Context& ctx, Interface& iface) = 0;
  // The same upsert, one statement per 7281 records (the last slice of one through
  // UpsertInterface). Two records with one device, address and area fail the
  // statement. "upsert interfaces batch: ..."
  virtual Status UpsertInterfacesBatch(const Context& ctx, std::span<Interface* const> ifaces) = 0;
  // Renews last_seen and updated_at (as a refresh by the upsert would) of the stored
  // rows of these IDs, for rows a snapshot carries again with every value the upsert
  // writes unchanged; each record receives FirstSeen and LastSeen. Returns the
  // records whose ID is no longer stored, untouched. "touch interfaces: ..."
  virtual Result<std::vector<Interface*>> TouchInterfaces(const Context& ctx,
                                                          std::span<Interface* const> ifaces) = 0;
  // Upsert on (device, ifIndex, area), in a transaction of its own when the store is
  // not in one. An ifIndex of 0 is stored as 0. When the address is already held in
  // the area by a row with another or no ifIndex, the ifIndex moves to that row. A
  // row with an interface name keeps its address. "upsert interface by ifindex: ..."
  virtual Status UpsertInterfaceByIfIndex(const Context& ctx, Interface& iface) = 0;
  // Refreshes a known row: cost always; mask, link type and peer unless empty; the
  // address only when the row has none and no other row of the device and area holds
  // it. "touch interface last_seen: ..."
  virtual Status TouchInterfaceLastSeen(const Context& ctx, const std::string& interface_id,
                                        int cost, const std::string& mask,
                                        const std::string& link_type, const std::string& address,
                                        const std::string& peer_id) = 0;
  // The SNMP facts of every row of the device with the ifIndex, only where they
  // differ. An MTU of 0 is stored as none; the speed as given. "update interface snmp: ..."
  virtual Status UpdateInterfaceSNMP(const Context& ctx, const std::string& device_id,
                                     int if_index, const std::string& if_name,
                                     const std::string& if_descr, const std::string& if_alias,
                                     int64_t speed_mbps, int if_mtu) = 0;
  // "update interface ospf timers: ..."
  virtual Status UpdateInterfaceOSPFTimers(const Context& ctx, const std::string& interface_id,
                                           int hello_interval, std::optional<int> dead_interval,
                                           const std::string& auth_type,
                                           const std::string& network_type) = 0;
  // Binds the ifIndex to every row of the device with the address (any area), after
  // clearing it from the rows of the same device and area that hold it under another
  // address. "set interface if_index: ..."
  virtual Status SetInterfaceIfIndex(const Context& ctx, const std::string& device_id,
                                     const std::string& address, int if_index) = 0;
  // "set interface if_index by id: ..."
  virtual Status SetInterfaceIfIndexByID(const Context& ctx, const std::string& interface_id,
                                         int if_index) = 0;
  // The mask only when not empty. "update interface ip by id: ..."
  virtual Status UpdateInterfaceIPByID(const Context& ctx, const std::string& interface_id,
                                       const std::string& address, const std::string& mask) = 0;
  // Each value only when given. "update interface ipv6 by id: ..."
  virtual Status UpdateInterfaceIPv6ByID(const Context& ctx, const std::string& interface_id,
                                         const std::string& ipv6_address,
                                         std::optional<int> prefix_len) = 0;
  // "clear interface ip by id: ..."
  virtual Status ClearInterfaceIPByID(const Context& ctx, const std::string& interface_id) = 0;
  // The name on every row with the address, where it differs. "update interface dns name: ..."
  virtual Status UpdateInterfaceDNSName(const Context& ctx, const std::string& address,
                                        const std::string& dns_name) = 0;
  // Records a BGP peering address (DeviceID, IPAddress, and optionally Mask, IfIndex,
  // IfName, IfDescr, IfAlias, SpeedMbps, IfMtu) as an area-less row. Writes nothing
  // and leaves ID empty when an area row of the device holds the address; an IPv6
  // address fills the free IPv6 column of the device's BGP row when there is one.
  virtual Status UpsertBGPInterface(const Context& ctx, Interface& iface) = 0;
  // A missing row is no error. "delete interface by id: ..."
  virtual Status DeleteInterfaceByID(const Context& ctx, const std::string& interface_id) = 0;

  // ---- sweeps (each returns the rows deleted) ----

  // Rows of the device and area without ifIndex last seen before
  // `no_ifindex_cutoff`, and with ifIndex last seen before `ifindex_cutoff`.
  virtual Result<int64_t> RemoveStaleInterfaces(const Context& ctx, const std::string& device_id,
                                                const std::string& area_id,
                                                Time no_ifindex_cutoff, Time ifindex_cutoff) = 0;
  // The same sweep for several devices of the area in one statement: the rows deleted
  // per device ID (devices that lost none are absent).
  virtual Result<std::unordered_map<std::string, int64_t>> RemoveStaleInterfacesOfDevices(
      const Context& ctx, const std::vector<std::string>& device_ids, const std::string& area_id,
      Time no_ifindex_cutoff, Time ifindex_cutoff) = 0;
  // Rows replaced by a newer row of the same port (device, ifIndex) in another area
  // of the same protocol: stale before `cutoff`, over an hour older than the newer
  // row, and named by no link.
  virtual Result<int64_t> RemoveSupersededInterfaces(const Context& ctx, Time cutoff) = 0;
  // IS-IS adjacency rows of the device and area not bound to an SNMP port.
  virtual Result<int64_t> DeleteStaleISISInterfaces(const Context& ctx,
                                                    const std::string& device_id,
                                                    const std::string& area_id) = 0;
  // Area-less BGP rows last seen before `cutoff` whose peer no longer exists.
  virtual Result<int64_t> RemoveOrphanBGPInterfaces(const Context& ctx, Time cutoff) = 0;

  // ---- reads ----
  // Lists ordered by address come in INET order (family first).

  virtual Result<std::vector<Interface>> ListInterfacesByDevice(const Context& ctx,
                                                                const std::string& device_id) = 0;
  // An empty list returns nothing without a query.
  virtual Result<std::vector<Interface>> ListInterfacesByDevices(
      const Context& ctx, const std::vector<std::string>& device_ids) = 0;
  // In no defined order; an empty list returns nothing without a query.
  virtual Result<std::vector<Interface>> ListInterfacesByIDs(
      const Context& ctx, const std::vector<std::string>& interface_ids) = 0;
  virtual Result<std::vector<Interface>> ListInterfacesByArea(const Context& ctx,
                                                              const std::string& area_id) = 0;
  virtual Result<std::vector<Interface>> ListInterfacesByAreas(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // The same rows with only what a drawing names them by.
  virtual Result<std::vector<InterfaceLabel>> ListInterfaceLabelsByAreas(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // The rows first seen at or before `at`, with today's values.
  virtual Result<std::vector<Interface>> ListInterfacesByAreasAt(
      const Context& ctx, const std::vector<std::string>& area_ids, Time at) = 0;
  // A page (limit 1 to 10000, 100 when below 1) of the areas' interfaces whose name or
  // address matches `search` in `search_mode` ("text", "regex", each optionally with
  // "_negate"), sorted by the whitelisted `sort_key` ("ipAddress", "ifName", "cost",
  // "speed", "firstSeen", "lastSeen"; the address otherwise), descending only for
  // `sort_order` "desc"; with the count of all matching rows.
  virtual Result<InterfacePage> ListInterfacesByAreasPaginated(
      const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
      const std::string& search_mode, const std::string& sort_key, const std::string& sort_order,
      int64_t limit, int64_t offset) = 0;
  // NotFound (wrapped "get interface by device and ip: ...") when there is none.
  virtual Result<Interface> GetInterfaceByDeviceAndIP(const Context& ctx,
                                                      const std::string& device_id,
                                                      const std::string& address) = 0;
  // One element per IPv4 column and one per IPv6 column that holds an address.
  virtual Result<std::vector<InterfaceAddr>> ListInterfaceAddresses(const Context& ctx) = 0;
  // Address text to device ID, preferring area rows, then the lowest device ID.
  virtual Result<std::map<std::string, std::string>> FindDevicesByAddresses(
      const Context& ctx, const std::vector<std::string>& addresses) = 0;
  // Address text to DNS name (empty when none) of every row with an address.
  virtual Result<std::map<std::string, std::string>> ListInterfaceDNSEntries(
      const Context& ctx) = 0;
  // Compares the OSPF timers, authentication, network type and MTU of the two ends
  // of every bound link whose source device is in one of the areas.
  virtual Result<TimerConsistencyReport> GetTimerConsistencyReport(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
};

}  // namespace lantix::store
