// The stored topology graph: devices, links, interfaces, stub networks and area
// memberships, the snapshots that hold a graph, and the summary and search views.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/common.h"

namespace lantix::store {

// ---- evidence source of devices and links ----

// The system held the adjacency and read the link-state database itself (first-hand).
inline constexpr std::string_view kEvidenceLSDBRead = "lsdb_read";
// A MIB answered: SNMP discovery, layer-2 crawls, EIGRP (first-hand).
inline constexpr std::string_view kEvidenceMIBReported = "mib_reported";
// A router re-expressed its own database, as over BGP-LS (relayed).
inline constexpr std::string_view kEvidenceRouterExported = "router_exported";

// The value written for an incoming evidence source: an empty one counts as "lsdb_read".
std::string_view NormalizeEvidenceSource(std::string_view incoming);
// The evidence source a row keeps when `incoming` is written over `stored` (empty
// `stored` means there is no row yet). A relayed value never overwrites a first-hand
// one; otherwise the latest writer wins.
std::string_view MergeEvidenceSource(std::string_view stored, std::string_view incoming);

// ---- graph records ----

struct Device {
  std::string ID{};
  std::string RouterID;
  std::string SystemID{};
  std::string Hostname{};
  std::string DNSName{};
  std::string Vendor{};
  std::string DeviceType{};
  std::string Model{};
  std::string Platform{};
  std::string SoftwareVersion{};
  std::string SysObjectID{};
  bool IsOSPFABR = false;
  bool IsISISL1L2 = false;
  bool IsABR = false;
  bool IsASBR = false;
  bool IsCollector = false;
  std::vector<uint16_t> ProtocolsSupported{};
  int CrawlDepth = 0;
  Time FirstSeen{};
  Time LastSeen{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string ManagementIP{};
  std::string ManagementIPSource{};
  std::string EvidenceSource{};
};

// The names of one device as the display-name rule needs them (no JSON form).
struct DeviceNames {
  std::string ID;
  std::string Hostname;
  std::string DNSName;
  std::string SystemID;
  bool IsCollector = false;
};

inline constexpr std::string_view kLinkTypePointToPoint = "point-to-point";
inline constexpr std::string_view kLinkTypeTransit = "transit";
inline constexpr std::string_view kLinkTypeVirtualLink = "virtual-link";
inline constexpr std::string_view kLinkTypeL2 = "l2";
inline constexpr std::string_view kLinkStateUp = "up";
inline constexpr std::string_view kLinkStateDown = "down";

// A collector's sighting of an area: the rows a snapshot carries again unchanged take
// its time (see AdvanceAreaSighting).
struct AreaSighting {
  int64_t ID = 0;
  // The sighting's time before the snapshot moved it; none for a first sighting.
  std::optional<Time> Previous;
};

struct Link {
  std::string ID;
  std::string SourceDeviceID;
  std::string DestDeviceID;
  std::optional<std::string> SourceInterfaceID{};
  std::optional<std::string> DestInterfaceID{};
  int CostForward = 0;
  int CostReverse = 0;
  std::string LinkType{};
  std::string State{};
  std::string AreaID;
  std::optional<std::string> SegmentKey{};
  std::optional<std::string> ReportedByCollectorID{};
  std::string EvidenceSource{};
  Time FirstSeen{};
  Time LastSeen{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct Interface {
  std::string ID;
  std::string DeviceID;
  std::string AreaID;
  std::string IPAddress;
  std::string Mask{};
  std::string IPv6Address{};
  std::optional<int> IPv6PrefixLen{};
  std::string PeerID;
  std::string PeerSystemID{};
  int Cost = 0;
  std::string LinkType{};
  std::string Source{};
  std::optional<int> IfIndex{};
  std::string IfName;
  std::string IfDescr{};
  std::string IfAlias{};
  std::optional<int64_t> SpeedMbps{};
  std::optional<int> IfMtu{};
  std::string DNSName{};
  std::optional<int> OSPFHelloInterval{};
  std::optional<int> OSPFDeadInterval{};
  std::string OSPFAuthType{};
  std::string OSPFNetworkType{};
  std::optional<int> ISISHelloInterval{};
  std::optional<int> ISISHoldTime{};
  std::optional<int64_t> ISISMetric{};
  std::string ISISCircuitType{};
  std::string ISISLevel{};
  std::optional<int> ISISPriority{};
  Time FirstSeen{};
  Time LastSeen{};
};

// What a drawing names an interface by: its addresses, its neighbour and its names
// (no JSON form).
struct InterfaceLabel {
  std::string ID, DeviceID, AreaID, IPAddress, Mask, PeerID, IfName, IfDescr, IfAlias;
};

// An interface address without prefix length (no JSON form).
struct InterfaceAddr {
  std::string DeviceID;
  std::string Address;
  bool AreaScoped = false;  // the interface belongs to an area
};

struct StubNetwork {
  std::string ID;
  std::string Network;  // prefix text
  std::string DeviceID;
  int Cost = 0;
  std::string AreaID;
  std::optional<std::string> ReportedByCollectorID{};
  Time FirstSeen{};
  Time LastSeen{};
};

inline constexpr std::string_view kRoleInternal = "internal";
inline constexpr std::string_view kRoleABR = "abr";
inline constexpr std::string_view kRoleASBR = "asbr";
inline constexpr std::string_view kRoleABRASBR = "abr+asbr";

struct DeviceAreaMembership {
  std::string ID{};
  std::string DeviceID;
  std::string AreaID;
  std::string AreaLabel{};  // the area's own identifier, such as 0.0.0.1
  std::string AreaType{};
  std::string Role;
  bool NoTransit = false;
  std::string Protocol{};
  std::string ProcessID{};
  std::string ProtocolInstanceID{};
  std::string AddressFamily{};
};

// The graph of one area, or of several areas read together.
struct TopologyGraph {
  std::vector<Device> Devices;
  std::vector<Link> Links;
  std::vector<StubNetwork> StubNetworks;
  std::vector<DeviceAreaMembership> Memberships;
  std::vector<Interface> Interfaces;
};

struct TopologySnapshot {
  std::string ID;
  Time SnapshotTime{};
  std::string AreaID;
  int64_t TopologyHash = 0;  // signed: the database column is BIGINT
  std::optional<TopologyGraph> TopologyData;
};

// ---- summary and search views ----

struct TopologySummaryArea {
  std::string AreaID;
  std::string AreaLabel;
  int64_t Devices = 0;
  int64_t Links = 0;
};

struct TopologySummary {
  int64_t Devices = 0;
  int64_t Links = 0;
  int64_t Areas = 0;
  int64_t ProtocolInstances = 0;
  std::vector<TopologySummaryArea> PerArea;
};

struct DeviceSearchResult {
  std::string ID;
  std::string RouterID;
  std::string SystemID;
  std::string Hostname;
  std::string DNSName;
  std::string Vendor;
  std::string DeviceType;
  std::string Model;
  std::string Platform;
  std::string SoftwareVersion;
  std::string MatchField;
};

struct InterfaceSearchResult {
  std::string ID;
  std::string DeviceID;
  std::string AreaID;
  std::string IPAddress;
  std::string IfName;
  std::string IfDescr;
  std::string IfAlias;
  std::optional<int64_t> SpeedMbps;
  std::string DeviceRouterID;
  std::string DeviceHostname;
  std::string MatchField;
};

struct SearchResults {
  std::vector<DeviceSearchResult> Devices;
  std::vector<InterfaceSearchResult> Interfaces;
};

// ---- JSON (compact, keys in field order) ----

void to_json(nlohmann::ordered_json& j, const Device& v);
void from_json(const nlohmann::ordered_json& j, Device& v);
void to_json(nlohmann::ordered_json& j, const Link& v);
void from_json(const nlohmann::ordered_json& j, Link& v);
void to_json(nlohmann::ordered_json& j, const Interface& v);
void from_json(const nlohmann::ordered_json& j, Interface& v);
void to_json(nlohmann::ordered_json& j, const StubNetwork& v);
void from_json(const nlohmann::ordered_json& j, StubNetwork& v);
void to_json(nlohmann::ordered_json& j, const DeviceAreaMembership& v);
void from_json(const nlohmann::ordered_json& j, DeviceAreaMembership& v);
void to_json(nlohmann::ordered_json& j, const TopologyGraph& v);
void from_json(const nlohmann::ordered_json& j, TopologyGraph& v);
void to_json(nlohmann::ordered_json& j, const TopologySnapshot& v);
void from_json(const nlohmann::ordered_json& j, TopologySnapshot& v);
void to_json(nlohmann::ordered_json& j, const TopologySummaryArea& v);
void to_json(nlohmann::ordered_json& j, const TopologySummary& v);
void to_json(nlohmann::ordered_json& j, const DeviceSearchResult& v);
void to_json(nlohmann::ordered_json& j, const InterfaceSearchResult& v);
void to_json(nlohmann::ordered_json& j, const SearchResults& v);

// ---- records of the device and link operations ----

// One row of the device export (no JSON form: the export is written as CSV).
struct DeviceExportRow {
  std::string ID;
  std::string RouterID;
  std::string Hostname;
  std::string DNSName;
  std::string Vendor;
  std::string DeviceType;
  std::string Model;
  std::string Platform;
  std::string SoftwareVersion;
  std::string SysObjectID;
  bool IsOSPFABR = false;
  bool IsISISL1L2 = false;
  bool IsABR = false;
  bool IsASBR = false;
  bool IsCollector = false;
  Time FirstSeen{};
  Time LastSeen{};
  std::string Areas;  // labels of the requested areas the device is in, sorted, ", "-joined
  int64_t InterfaceCount = 0;
};

// One page of a device or link list and the count of all pages together.
template <typename T>
struct TopologyPage {
  std::vector<T> Records;
  int64_t Total = 0;
};

// ---- store contract: domain interfaces ----
// Each operation takes the request context first and returns a Result. The
// operations are added together with the persistence code that implements them.

// Devices and links: their writes, reads, sweeps, interface binding and deletion.
//
// Not-found conventions: a read of one row that finds none fails with a NotFound
// error wrapped with the operation's phrase; a deletion that removes nothing fails
// with a NotFound "<entity> <id> not found".
class TopologyStore {
 public:
  virtual ~TopologyStore() = default;

  // ---- device writes ----
  // `protocol` names the writer: exactly "ospfv2" or "ospfv3" is an OSPF writer,
  // which alone sets the OSPF ABR and ASBR flags; any other value (empty included)
  // alone sets the IS-IS level-1-2 flag. Hostname, DNS name and system ID are kept
  // when the incoming one is empty; the collector flag once set stays; the crawl
  // depth keeps the smaller value; vendor, type, model, platform and software stay
  // as stored; a relayed evidence source never overwrites a first-hand one. Both
  // first move a stored device to the incoming router ID when its IS-IS system ID
  // matches. The records receive ID, FirstSeen, LastSeen, CreatedAt, UpdatedAt.
  virtual Status UpsertDevice(const Context& ctx, Device& device, std::string_view protocol) = 0;
  // One statement per 4095 devices; a returned row fills the record with the same
  // router ID text. Records with the same router ID must be merged first.
  virtual Status UpsertDevicesBatch(const Context& ctx, std::span<Device* const> devices,
                                    std::string_view protocol) = 0;
  // Renews last_seen and updated_at (as a refresh by UpsertDevicesBatch would) of the
  // stored devices of these IDs, for devices a snapshot carries again where the
  // refresh would leave every other column as stored; each record receives FirstSeen,
  // LastSeen, CreatedAt and UpdatedAt, and the row stays locked until the transaction
  // ends. Returns the records whose ID is no longer stored, untouched.
  virtual Result<std::vector<Device*>> TouchDevices(const Context& ctx, std::span<Device* const> devices) = 0;
  // The three narrow updates write only when a value differs; no such device is no
  // error.
  virtual Status UpdateDeviceHostname(const Context& ctx, const std::string& device_id,
                                      const std::string& hostname) = 0;
  // Vendor, model, platform and software version as given; the sysObjectID only
  // when not empty.
  virtual Status UpdateDeviceSNMPInfo(const Context& ctx, const std::string& device_id,
                                      const std::string& vendor, const std::string& model,
                                      const std::string& platform,
                                      const std::string& software_version,
                                      const std::string& sys_object_id) = 0;
  virtual Status UpdateDeviceDNSName(const Context& ctx, const std::string& router_id,
                                     const std::string& dns_name) = 0;

  // ---- device reads ----
  virtual Result<Device> GetDevice(const Context& ctx, const std::string& device_id) = 0;
  virtual Result<Device> GetDeviceByRouterID(const Context& ctx, const std::string& router_id) = 0;
  // The area's member devices in router-ID address order.
  virtual Result<std::vector<Device>> ListDevicesByArea(const Context& ctx,
                                                        const std::string& area_id) = 0;
  // A page of the same list (limit 1 to 1000, 100 when below 1) and the area's
  // membership count.
  virtual Result<TopologyPage<Device>> ListDevicesByAreaPaginated(const Context& ctx,
                                                                  const std::string& area_id,
                                                                  PaginationParams page) = 0;
  virtual Result<std::vector<DeviceExportRow>> ListDevicesForExport(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  // Names by device ID (ID and IsCollector of the values stay empty).
  virtual Result<std::map<std::string, DeviceNames>> GetDeviceNames(
      const Context& ctx, const std::vector<std::string>& device_ids) = 0;
  // Keys that parse as IP addresses are router IDs (found under their canonical
  // text), every other key an IS-IS system ID.
  virtual Result<std::map<std::string, DeviceNames>> GetDeviceNamesByRouterIDs(
      const Context& ctx, const std::vector<std::string>& keys) = 0;
  // Router ID text to device ID for the devices that are members of any area of the
  // protocol instance of `area_id` (router IDs compared as text).
  virtual Result<std::map<std::string, std::string>> FindDeviceIDsByRouterIDsInPI(
      const Context& ctx, const std::string& area_id,
      const std::vector<std::string>& router_ids) = 0;
  // Router ID to DNS name (empty when none) of every device.
  virtual Result<std::map<std::string, std::string>> ListDeviceDNSEntries(const Context& ctx) = 0;

  // ---- links ----
  // Inserts or refreshes the link of (source, destination, area, segment key):
  // values, attribution and last_seen renewed, ID, first_seen and the interface
  // bindings kept, a relayed evidence source never over a first-hand one. The record
  // receives ID, FirstSeen, LastSeen, CreatedAt, UpdatedAt.
  virtual Status UpsertLink(const Context& ctx, Link& link) = 0;
  // One statement per 6553 links. Each statement's links are first sorted by
  // source, destination, area and segment key, which reorders `links` within each
  // chunk. Two links with one key fail with "upsert links batch: duplicate input key".
  virtual Status UpsertLinksBatch(const Context& ctx, std::span<Link*> links) = 0;
  // Renews last_seen and updated_at (as a refresh by UpsertLinksBatch would) of the
  // stored links of these IDs, for links a snapshot carries again with every stored
  // value unchanged; each record receives LastSeen and UpdatedAt. Returns the records
  // whose ID is no longer stored, untouched.
  virtual Result<std::vector<Link*>> TouchLinks(const Context& ctx, std::span<Link* const> links) = 0;
  // The collector's sighting of the area (the nil key for no collector) moves to the
  // transaction's time; once per snapshot, before RenewLinks and RenewStubNetworks.
  virtual Result<AreaSighting> AdvanceAreaSighting(const Context& ctx, const std::string& area_id,
                                                   const std::optional<std::string>& collector_id) = 0;
  // What TouchLinks does, written only where it changes something: the links of these
  // IDs are carried under `sighting` (their effective last_seen and updated_at are
  // the sighting's time from now on) and those of `released` that were carried under
  // it keep its previous time as their own. Each record receives LastSeen and
  // UpdatedAt as a read returns them; the records whose ID is no longer stored are
  // returned.
  virtual Result<std::vector<Link*>> RenewLinks(const Context& ctx, std::span<Link* const> links,
                                                const AreaSighting& sighting,
                                                const std::vector<std::string>& released) = 0;
  virtual Result<Link> GetLink(const Context& ctx, const std::string& link_id) = 0;
  // Ordered by source device, destination device, link ID.
  virtual Result<std::vector<Link>> ListLinksByArea(const Context& ctx,
                                                    const std::string& area_id) = 0;
  // A page ordered by source and destination device (limit 1 to 1000) and the
  // area's link count.
  virtual Result<TopologyPage<Link>> ListLinksByAreaPaginated(const Context& ctx,
                                                              const std::string& area_id,
                                                              PaginationParams page) = 0;
  virtual Status UpdateLinkSegmentKey(const Context& ctx, const std::string& link_id,
                                      const std::string& segment_key) = 0;
  // Links of the area last seen before `cutoff` go down; last_seen stays. Returns
  // the rows changed.
  virtual Result<int64_t> MarkLinksDown(const Context& ctx, const std::string& area_id,
                                        Time cutoff) = 0;
  // The listed links of the area go down with last_seen stamped now.
  virtual Result<int64_t> MarkMissingLinksDown(const Context& ctx, const std::string& area_id,
                                               const std::vector<std::string>& link_ids) = 0;
  // Deletes the area's links last seen before `stale_cutoff`, except down links last
  // seen at or after `down_retention_cutoff`; with a collector, only its own and
  // unattributed links. Returns the rows deleted.
  virtual Result<int64_t> RemoveStaleLinks(const Context& ctx, const std::string& area_id,
                                           Time stale_cutoff,
                                           const std::optional<std::string>& collector_id,
                                           Time down_retention_cutoff) = 0;
  virtual Status DeleteLink(const Context& ctx, const std::string& link_id) = 0;

  // ---- link-to-interface binding (inside a transaction) ----
  // Takes the area's link-write lock, held until the transaction ends.
  virtual Status LockAreaForLinkWrites(const Context& ctx, const std::string& area_id) = 0;
  // Rebuilds every transit binding of the area and fills the open ends; returns the
  // net fall of the area's unbound count (0 when everything bound again).
  virtual Result<int64_t> BindLinkInterfaces(const Context& ctx, const std::string& area_id) = 0;
  // BindLinkInterfaces, also naming in `changed` every link whose binding it wrote.
  virtual Result<int64_t> BindLinkInterfacesListing(const Context& ctx, const std::string& area_id,
                                                    std::vector<std::string>& changed) = 0;
  // Fills open ends only; returns the number of links that lost their last open end.
  virtual Result<int64_t> BindUnboundLinkInterfaces(const Context& ctx,
                                                    const std::string& area_id) = 0;
  // Areas holding an up point-to-point link with an open end between non-collector
  // devices.
  virtual Result<std::vector<std::string>> ListAreasWithUnboundLinks(const Context& ctx) = 0;

  // ---- device deletion ----
  // Deletes the device with everything that references it and strikes its addresses
  // from the seed lists of its network's EIGRP recorders, in one transaction.
  virtual Status DeleteDevice(const Context& ctx, const std::string& device_id) = 0;
};

}  // namespace lantix::store
