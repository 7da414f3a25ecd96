// Layer-2 cabling learnt over LLDP and CDP: the neighbour rows of each device, the
// crawl queue of neighbours met but not yet made devices, the resolution of a row's far
// end to a known device, and the views the browser draws from them.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct L2Neighbor {
  std::string ID;
  std::string LocalDeviceID;
  std::optional<int64_t> LocalIfIndex;
  std::string LocalPortName;
  std::optional<std::string> RemoteDeviceID;
  std::string RemoteChassisID;
  std::string RemotePortID;
  std::string RemotePortDescr;
  std::string RemoteSysName;
  std::string RemoteMgmtIP;
  int64_t RemoteCapabilities = 0;
  std::string RemotePlatform;
  std::string RemoteSoftwareVersion;
  std::optional<int64_t> RemoteNativeVLAN;
  std::string LagIfName;
  std::string Protocol;
  std::optional<std::string> NetworkID;
  bool Hidden = false;
  Time FirstSeen{};
  Time LastSeen{};
  // Filled by the paged list only.
  std::string LocalHostname;
  std::string LocalRouterID;
  std::string LocalSystemID;
  std::string NetworkName;
};

struct L2DiscoveredNeighbor {
  std::string ID;
  std::string ChassisID;
  std::string SysName;
  std::string MgmtIP;
  int64_t Capabilities = 0;
  std::string Platform;
  std::string DiscoveredFrom;
  std::string Protocol;
  std::optional<std::string> NetworkID;
  bool Reachable = false;
  int64_t CrawlDepth = 0;
  std::string LastError;
  Time FirstSeen{};
  Time LastSeen{};
};

struct L2DeviceNode {
  std::string ID;
  std::string RouterID;
  std::string Hostname;
  std::string DNSName;
  std::string Vendor;
  std::string DeviceType;
  std::string Model;
  std::string Platform;
  std::vector<std::string> NetworkIDs;
  int64_t NeighborCount = 0;
  int64_t CrawlDepth = 0;
  std::optional<Time> LastL2Seen;
  std::string SNMPStatus;  // "running", "failing" or "unknown"
};

struct L2Topology {
  // Absent (written as null) only for an area view asked with no areas.
  std::optional<std::vector<L2DeviceNode>> Devices;
  std::optional<std::vector<L2Neighbor>> Neighbors;
};

struct L2NeighborSummary {
  int64_t Total = 0;
  int64_t UniqueRemotes = 0;
  int64_t LLDPCount = 0;
  int64_t CDPCount = 0;
  int64_t HiddenCount = 0;
  int64_t Networks = 0;
};

struct L2NeighborPage {
  std::vector<L2Neighbor> Neighbors;
  L2NeighborSummary Summary;
};

// The texts each device's ports go by, each leading to the port's own name. Agents
// announce a port in different forms: lldpd by its MAC address with the interface name
// as description (or by name with the interface's alias as description), most routers
// by name. Before the records of the two ends of one cable, or a record and a routed
// link, are compared, the far end of a record is named as the far device names that
// port, so that one cable reads as one.
class L2PortNames {
 public:
  // A port of the device, by its own name (an interface name, the local port name of
  // one of the device's own records).
  void AddName(const std::string& device, const std::string& port);
  // Another text the port goes by (a description, an alias); a text two ports of the
  // device share names neither.
  void AddText(const std::string& device, const std::string& text, const std::string& port);
  // The far device's name for the record's far port: the first of `first`, the port ID
  // and the description that is a name or text of one of its ports; `first` when none
  // is (or the record has no far device).
  std::string RemotePort(const L2Neighbor& nb, const std::string& first) const;

 private:
  std::map<std::string, std::map<std::string, std::string, std::less<>>> names_;
  std::map<std::string, std::map<std::string, std::vector<std::string>, std::less<>>> texts_;
};

void to_json(nlohmann::ordered_json& j, const L2Neighbor& v);
void to_json(nlohmann::ordered_json& j, const L2DiscoveredNeighbor& v);
void to_json(nlohmann::ordered_json& j, const L2DeviceNode& v);
void to_json(nlohmann::ordered_json& j, const L2Topology& v);
void to_json(nlohmann::ordered_json& j, const L2NeighborSummary& v);

class L2Store {
 public:
  virtual ~L2Store() = default;
  // ---- neighbour rows ----
  // One statement per row in list order; the first failure ends the call, earlier rows
  // stay written. The hide flag, the protocol and the first sighting are kept.
  virtual Status UpsertL2Neighbors(const Context& ctx, const std::vector<L2Neighbor>& rows) = 0;
  virtual Result<std::vector<L2Neighbor>> ListL2NeighborsByDevice(const Context& ctx,
                                                                  const std::string& device_id) = 0;
  virtual Result<std::vector<L2Neighbor>> ListL2NeighborsByNetwork(const Context& ctx,
                                                                   const std::string& network_id) = 0;
  // The zero time when the device has no rows.
  virtual Result<Time> GetLatestL2NeighborTime(const Context& ctx, const std::string& device_id) = 0;
  virtual Result<int64_t> DeleteStaleL2NeighborsByDevice(const Context& ctx, const std::string& device_id,
                                                         Time cutoff) = 0;
  virtual Result<int64_t> DeleteStaleL2Neighbors(const Context& ctx, Time cutoff) = 0;
  // The network's rows last seen before the cut-off; an empty network ID names the rows
  // that belong to no network.
  virtual Result<int64_t> DeleteStaleL2NeighborsByNetwork(const Context& ctx, const std::string& network_id,
                                                          Time cutoff) = 0;
  virtual Status SetL2NeighborHidden(const Context& ctx, const std::string& id, bool hidden) = 0;
  // Changes the row only when it belongs to the network; anything else is no error.
  virtual Status SetL2NeighborHiddenScoped(const Context& ctx, const std::string& id, const std::string& network_id,
                                           bool hidden) = 0;
  virtual Result<int64_t> SetL2NeighborHiddenByChassisID(const Context& ctx, const std::string& chassis_id,
                                                         const std::string& network_id, bool hidden) = 0;
  // The network's rows, then its crawl-queue entries (two statements).
  virtual Status ResetL2DiscoveryForNetwork(const Context& ctx, const std::string& network_id) = 0;

  // ---- crawl queue ----
  virtual Status UpsertL2DiscoveredNeighbor(const Context& ctx, const L2DiscoveredNeighbor& n) = 0;
  virtual Result<std::vector<L2DiscoveredNeighbor>> ListL2DiscoveredNeighbors(const Context& ctx,
                                                                              const std::string& network_id) = 0;
  virtual Status DeleteL2DiscoveredNeighbor(const Context& ctx, const std::string& id) = 0;
  virtual Status DeleteL2DiscoveredNeighborByChassisID(const Context& ctx, const std::string& chassis_id,
                                                       const std::string& network_id) = 0;
  virtual Status ResetCrawlerQueue(const Context& ctx, const std::string& network_id) = 0;

  // ---- devices and networks ----
  virtual Status AddDeviceNetworkMembership(const Context& ctx, const std::string& device_id,
                                            const std::string& network_id) = 0;
  // Never takes a chassis ID another device holds.
  virtual Status UpdateDeviceChassisID(const Context& ctx, const std::string& device_id,
                                       const std::string& chassis_id) = 0;
  virtual Result<std::map<std::string, int64_t>> GetDeviceCrawlDepths(const Context& ctx,
                                                                      const std::vector<std::string>& ids) = 0;
  // A device ID or "" (chassis, SNMP target, router ID, interface address, in that order).
  virtual Result<std::string> LookupDeviceByMgmtIP(const Context& ctx, const std::string& address,
                                                   const std::string& chassis_id, const std::string& network_id) = 0;
  // A device ID or ""; never an error.
  virtual std::string FindDeviceByHostnameInNetwork(const Context& ctx, const std::string& hostname,
                                                    const std::string& network_id) = 0;
  // "" for a device in no network (or no such device). The network of an area is the
  // alert store's GetNetworkIDForArea.
  virtual Result<std::string> GetNetworkIDForDevice(const Context& ctx, const std::string& device_id) = 0;

  // ---- resolution ----
  virtual Result<int64_t> ResolveL2NeighborDevice(const Context& ctx, const std::string& chassis_id,
                                                  const std::string& device_id) = 0;
  virtual Result<int64_t> ResolveL2NeighborsByDevice(const Context& ctx, const std::string& device_id) = 0;
  virtual Result<int64_t> ResolveAllUnresolvedL2Neighbors(const Context& ctx) = 0;

  // ---- views ----
  virtual Result<L2Topology> GetL2Topology(const Context& ctx, const std::string& network_id) = 0;
  virtual Result<L2Topology> GetL2TopologyGlobal(const Context& ctx) = 0;
  virtual Result<L2Topology> GetL2TopologyByAreas(const Context& ctx, const std::string& network_id,
                                                  const std::vector<std::string>& area_ids) = 0;
  virtual Result<L2NeighborPage> ListL2NeighborsByNetworksPaginated(
      const Context& ctx, const std::vector<std::string>& network_ids, const std::string& search,
      const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir, bool include_hidden,
      int64_t limit, int64_t offset) = 0;
};

}  // namespace lantix::store
