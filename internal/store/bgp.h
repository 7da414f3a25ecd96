// BGP state as the BMP server and the engine keep it: the routers that send BMP
// (targets), their BGP sessions (peers), the live best paths and received paths, the
// interval history of all three, and two small logs (peer statistics samples and
// history suppression episodes).
//
// History rows are intervals [valid_from, valid_to) of one identity; an open interval
// (no valid_to) is what is believed now. An interval is valid at t when
// valid_from <= t < valid_to (or valid_to is absent).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/common.h"

namespace lantix::store {

// ---- BMP targets ----

// A router configured as a source of BMP data.
struct BMPTarget {
  std::string ID;
  std::optional<std::string> DeviceID;
  std::string Name;
  std::string Description;
  std::string SysName;
  std::string RouterIP;  // without prefix length
  std::string ASID;
  std::string RoutingDomainID;
  std::optional<std::string> ProtocolInstanceID;
  std::string State;    // "pending", "connected", "disconnected", "error"
  std::string RIBMode;  // "none", "loc_rib", "adj_rib_in_pre", "adj_rib_in_post", "adj_rib_out"
  std::string HistoryMode;  // "off", "best_path", "best_path_peer", "full"
  std::vector<std::string> HistoryPrefixFilter;
  bool Enabled = false;
  std::optional<Time> LastConnected;
  std::string LastError;
  int32_t ConsecutiveFailures = 0;
  int32_t MaxPrefixes = 0;
  int32_t MaxEVPNRoutes = 0;
  bool BGPLSEnabled = false;
  int32_t MaxBGPLSNLRI = 0;
  bool BGPLSExceeded = false;
  std::string BGPLSRefusalReason;
  int64_t BGPLSDumpSession = 0;
  bool BGPLSStrictEOR = false;
  bool BGPLSCompletionInferred = false;
  std::string BGPLSCompletionAF;
  std::optional<Time> BGPLSCompletionAt;
  int64_t BGPLSCompletionSession = 0;
  int32_t MaxInitialDumpSeconds = 0;
  // The exporter writes the router's own AS in front of eBGP-learned paths (seen and
  // set by the BMP server, never by a user).
  bool ExporterPrependsLocalAS = false;
  int32_t StatsPrefixesIPv4 = 0;
  int32_t StatsPrefixesIPv6 = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string DeviceHostname;  // read only
  std::string ASName;          // read only
  std::string RDName;          // read only
};

// ---- BGP peers ----

struct BGPPeer {
  std::string ID;
  std::string DeviceID;
  std::string ASID;
  std::string PeerIP;
  int64_t PeerAS = 0;
  std::string LocalIP;
  std::optional<int64_t> LocalAS;
  std::string PeerType;       // "ibgp", "ebgp"
  std::string AddressFamily;  // one of the families BGPAddressFamilyStored accepts
  std::string State;          // "up", "down"
  std::optional<int32_t> PrefixesReceived;
  std::string PeerRouterID;
  std::string PeerBGPID;
  bool AddPathsNegotiated = false;
  bool SendCommunity = false;
  std::optional<int32_t> HoldTime;
  std::optional<int32_t> KeepaliveInterval;
  std::optional<int32_t> LastNotificationCode;
  std::optional<int32_t> LastNotificationSubcode;
  std::optional<std::string> BMPTargetID;
  std::string Source;  // "bmp", "snmp"
  Time FirstSeen{};
  Time LastSeen{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string DeviceHostname;  // read only
  std::string PeerHostname;    // read only
};

// Empty fields set no condition.
struct BGPPeerFilter {
  std::string DeviceID;
  std::string ASID{};
  std::string TargetID{};
  std::string State{};
  std::string PeerType{};
  std::string AF{};
};

struct BGPPeerStats {
  int64_t Total = 0;
  int64_t Up = 0;
  int64_t UniquePeers = 0;
};

// The key of a session in the peer history.
struct BGPPeerIdentity {
  std::string DeviceID;
  std::string PeerIP;
  std::string AddressFamily;
  int64_t PeerAS = 0;
  std::string PeerType;
};

// True for the address families a peer row (and the history) can hold: "ipv4",
// "ipv6", "vpnv4", "vpnv6", "l2vpn-evpn", "link-state". Callers skip other families
// (multicast, unknown AFI/SAFI) before writing, with one info line, and keep them in
// memory only.
bool BGPAddressFamilyStored(std::string_view af);

// ---- live best paths ----

struct BGPBestPath {
  std::string ASID;
  std::string RoutingDomainID;
  std::string Prefix;
  std::string DeviceID;
  std::string NextHop;
  std::optional<std::string> NextHopDeviceID;
  std::optional<int64_t> OriginAS;
  std::string ASPath;
  std::optional<int32_t> LocalPref;
  int32_t MED = 0;
  std::string Communities;
  std::optional<std::string> SourcePeerID;
  std::optional<std::string> SourcePeerType;  // read only
  std::optional<int32_t> IGPMetric;
  std::string Source;  // "loc_rib", "inferred"
  int32_t ECMPCount = 0;
  std::string DecidingStep;
  int64_t PathCount = 0;  // read only
  Time UpdatedAt{};
  std::string DeviceHostname;  // read only
  bool operator==(const BGPBestPath&) const = default;
};

// Empty text or an absent value sets no condition.
struct BGPRouteFilter {
  std::string ASID;
  std::string Prefix;
  std::string Match;  // "covered", "longest", anything else: the same network
  std::string DeviceID;           // the next-hop device
  std::string SelectingDeviceID;  // the device that selected the path
  std::optional<int64_t> OriginAS;
  std::string NextHop;
  std::string Community;  // substring of the community text
  std::string AF;         // "ipv4" or "ipv6"; anything else sets no condition
};

struct BGPRouteStats {
  int64_t Total = 0;
  int64_t UniquePrefixes = 0;
};

struct BGPSummary {
  int32_t PeerCount = 0;
  int32_t PeersUp = 0;
  int32_t PeersDown = 0;
  int64_t PrefixesIPv4 = 0;
  int64_t PrefixesIPv6 = 0;
};

struct BGPNextHopMapping {
  std::string NextHop;
  std::string DeviceID;
};

// ---- live RIB entries ----

struct BGPRIBEntry {
  std::string PeerID;
  std::string Prefix;
  int32_t PathID = 0;
  std::string NextHop;
  std::string ASPath;
  int32_t ASPathLen = 0;
  std::string Origin;  // "igp", "egp", "incomplete"
  std::optional<int32_t> LocalPref;
  int32_t MED = 0;
  std::string Communities;
  std::string ExtCommunities;
  std::string LargeCommunities;
  bool IsBest = false;
  std::optional<int64_t> OriginAS;
  std::optional<int32_t> IGPMetric;
  Time FirstSeen{};
  Time LastSeen{};
  std::string PeerIP;                       // read only
  uint32_t PeerAS = 0;                      // read only
  std::optional<std::string> PeerRouterID;  // read only
  std::string PeerType;                     // read only
  std::string ROAStatus;                    // read only: "valid", "invalid", "unknown" or empty
  bool operator==(const BGPRIBEntry&) const = default;
};

struct PrefixDevicePair {
  std::string Prefix;
  std::string DeviceID;
};

struct PrefixDeviceKey {
  std::string Prefix;
  std::string DeviceID;
  auto operator<=>(const PrefixDeviceKey&) const = default;
};

// A page of the received paths of some routers, as the re-selection of best paths
// reads them (the columns it decides on, no communities or times): each text held
// once in `Texts` (index 0 is the empty text, which also stands for NULL) and each
// path a flat record of indexes and numbers. The paths are
// ordered by prefix (the database's order), then router, then best first and by
// local preference (highest first, none last).
struct BGPRIBPagePath {
  uint32_t Prefix = 0, DeviceID = 0, PeerID = 0, PeerIP = 0, AddressFamily = 0, PeerType = 0, PeerRouterID = 0;
  uint32_t NextHop = 0, ASPath = 0;
  uint32_t PeerAS = 0;
  int32_t PathID = 0, ASPathLen = 0, MED = 0, LocalPref = 0, IGPMetric = 0;
  int64_t OriginAS = 0;
  uint8_t Origin = 2;  // 0 igp, 1 egp, 2 incomplete
  bool IsBest = false, HasLocalPref = false, HasIGPMetric = false, HasOriginAS = false;
};
struct BGPRIBPage {
  std::vector<std::string> Texts{std::string()};
  std::vector<BGPRIBPagePath> Paths;
  std::string Last;  // where the next page starts (after it); empty when the routers have no more
};

// ---- interval history ----

// A best-path change of one identity (AS, routing domain, prefix, device). `New` is
// absent when the device no longer has a best path for the prefix.
struct BGPBestPathTransition {
  std::string ASID;
  std::string RoutingDomainID;
  std::string Prefix;
  std::string DeviceID;
  Time EventTime{};
  std::string Origin;  // empty: "change"
  std::shared_ptr<const BGPBestPath> New;
};

// A session state of one identity (device, peer address, address family).
struct BGPPeerInterval {
  std::string DeviceID;
  std::string ASID;
  std::string PeerIP;
  int64_t PeerAS = 0;
  std::string PeerType;
  std::string AddressFamily;
  std::string State;
  std::optional<int32_t> PrefixesReceived;
  std::optional<std::string> BMPTargetID;
  std::optional<std::string> PeerID;
  Time EventTime{};
  std::string Origin;  // empty: "change"
};

// A received-path change of one identity (device, peer address, address family,
// prefix, path ID). `New` is absent when the path was withdrawn.
struct BGPRIBEntryTransition {
  std::string ASID;
  std::string RoutingDomainID;
  std::string DeviceID;
  std::string PeerIP;
  std::string AddressFamily;
  int64_t PeerAS = 0;
  std::optional<std::string> PeerRouterID;
  std::string PeerType;
  std::string Prefix;
  int32_t PathID = 0;
  std::shared_ptr<const BGPRIBEntry> New;
  Time EventTime{};
  std::string RecordOrigin;  // empty: "change"
};

// The change hashes of the history: 64-bit FNV-1a over the fields that make a new
// interval, each followed by a zero byte (an absent field writes only the zero byte).
uint64_t bgpBestPathChangeHash(const BGPBestPath& p);
uint64_t bgpRIBEntryChangeHash(const BGPRIBEntry& e);

// ---- statistics samples and suppression episodes ----

struct BGPPeerStatSample {
  std::string PeerID;
  Time RecordedAt{};
  int64_t PrefixesRejected = 0;
  int64_t ASPathLoops = 0;
  int64_t AdjRIBIn = 0;
  int64_t LocRIB = 0;
};

struct BGPHistorySuppression {
  std::string BMPTargetID;
  std::string Kind;  // "rib", "best_path"
  Time StartedAt{};
  std::optional<Time> EndedAt;
  int64_t SuppressedRows = 0;
};

// JSON forms (snake-case keys; "omitted when empty" fields left out when empty, zero
// or absent).
void to_json(nlohmann::ordered_json& j, const BMPTarget& v);
void to_json(nlohmann::ordered_json& j, const BGPPeer& v);
void to_json(nlohmann::ordered_json& j, const BGPPeerStats& v);
void to_json(nlohmann::ordered_json& j, const BGPBestPath& v);
void to_json(nlohmann::ordered_json& j, const BGPRouteStats& v);
void to_json(nlohmann::ordered_json& j, const BGPSummary& v);
void to_json(nlohmann::ordered_json& j, const BGPNextHopMapping& v);
void to_json(nlohmann::ordered_json& j, const BGPRIBEntry& v);
void to_json(nlohmann::ordered_json& j, const BGPPeerStatSample& v);
void to_json(nlohmann::ordered_json& j, const BGPHistorySuppression& v);

// Store contract domain interface: BGP state and history. Operations run on the
// store's executor and open no transaction of their own, except the history writers,
// which run each chunk in its own transaction (or the caller's) with their own retry.
class BGPStore {
 public:
  virtual ~BGPStore() = default;

  using BestPathVisitor = std::function<Status(const std::vector<std::shared_ptr<BGPBestPath>>&)>;
  using RIBEntryVisitor = std::function<Status(const std::vector<BGPRIBEntryTransition>&)>;

  // ---- BMP targets ----
  virtual Status CreateBMPTarget(const Context& ctx, BMPTarget& t) = 0;
  virtual Result<BMPTarget> GetBMPTarget(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<BMPTarget>> ListBMPTargets(const Context& ctx) = 0;
  virtual Result<std::vector<BMPTarget>> ListBMPTargetsByAS(const Context& ctx, const std::string& as_id) = 0;
  virtual Result<std::vector<BMPTarget>> ListBMPTargetsByPI(const Context& ctx, const std::string& pi_id) = 0;
  virtual Result<std::vector<BMPTarget>> ListEnabledBMPTargets(const Context& ctx) = 0;
  virtual Result<int64_t> DisableBMPTargetsByPI(const Context& ctx, const std::string& pi_id) = 0;
  virtual Status UpdateBMPTarget(const Context& ctx, BMPTarget& t) = 0;
  virtual Status DeleteBMPTarget(const Context& ctx, const std::string& id) = 0;
  virtual Status UpdateBMPTargetState(const Context& ctx, const std::string& id, const std::string& state,
                                      const std::optional<std::string>& error_text) = 0;
  virtual Status UpdateBMPTargetStats(const Context& ctx, const std::string& id, int32_t ipv4,
                                      int32_t ipv6) = 0;
  virtual Status MarkBMPTargetExporterPrependsLocalAS(const Context& ctx, const std::string& id) = 0;
  virtual Status UpdateBMPTargetRIBMode(const Context& ctx, const std::string& id,
                                        const std::string& rib_mode) = 0;
  virtual Status UpdateBMPTargetDeviceID(const Context& ctx, const std::string& id,
                                         const std::optional<std::string>& device_id) = 0;

  // ---- BGP peers ----
  virtual Status UpsertBGPPeer(const Context& ctx, BGPPeer& p) = 0;
  virtual Status UpsertBGPPeerFromSNMP(const Context& ctx, const BGPPeer& p) = 0;
  virtual Result<int64_t> RemoveStaleSNMPBGPPeers(const Context& ctx, const std::string& device_id,
                                                  Time cutoff) = 0;
  virtual Result<BGPPeer> GetBGPPeer(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::pair<std::vector<BGPPeer>, BGPPeerStats>> ListBGPPeers(
      const Context& ctx, const PaginationParams& page, const BGPPeerFilter& filter) = 0;
  virtual Result<std::vector<BGPPeer>> ListEstablishedEBGPPeersByASes(
      const Context& ctx, const std::vector<std::string>& as_ids) = 0;
  virtual Status UpdateBGPPeerState(const Context& ctx, const std::string& id, const std::string& state,
                                    std::optional<int32_t> code, std::optional<int32_t> subcode) = 0;
  virtual Status UpdateBGPPeerPrefixCount(const Context& ctx, const std::string& id, int32_t count) = 0;
  virtual Status DeleteBGPPeersByTarget(const Context& ctx, const std::string& target_id) = 0;
  virtual Result<std::vector<BGPPeerIdentity>> MarkBGPPeersStale(const Context& ctx,
                                                                 const std::string& target_id,
                                                                 Time cutoff) = 0;
  virtual Result<std::vector<std::string>> ListBGPPeerLocalIPs(const Context& ctx,
                                                               const std::string& device_id) = 0;

  // ---- live best paths ----
  // Reorders `paths` (each chunk sorted by its key).
  virtual Status UpsertBGPBestPathBatch(const Context& ctx, std::vector<BGPBestPath>& paths) = 0;
  virtual Status DeleteBGPBestPath(const Context& ctx, const std::string& as_id, const std::string& rd_id,
                                   const std::string& prefix, const std::string& device_id) = 0;
  virtual Result<std::optional<BGPBestPath>> FindBGPBestPathByPrefix(
      const Context& ctx, const std::string& address, const std::vector<std::string>& as_ids,
      const std::string& preferred_device_id) = 0;
  virtual Result<std::vector<BGPBestPath>> FindBGPBestPathCandidates(
      const Context& ctx, const std::string& address, const std::vector<std::string>& as_ids) = 0;
  virtual Result<std::string> FindASPathToASN(const Context& ctx, const std::vector<std::string>& as_ids,
                                              uint32_t asn) = 0;
  virtual Result<std::string> FindASPathThroughASNs(const Context& ctx, uint32_t asn_a, uint32_t asn_b) = 0;
  virtual Result<std::pair<std::vector<BGPBestPath>, BGPRouteStats>> ListBGPBestPaths(
      const Context& ctx, const PaginationParams& page, const BGPRouteFilter& filter) = 0;
  virtual Result<std::vector<BGPBestPath>> ListUnresolvedBGPBestPaths(const Context& ctx, int limit) = 0;
  virtual Result<BGPSummary> GetBGPSummary(const Context& ctx, const std::string& as_id) = 0;
  virtual Result<std::vector<BGPNextHopMapping>> ListBGPNextHopMappings(const Context& ctx) = 0;
  virtual Result<std::string> FindDeviceByBGPPeerNextHop(const Context& ctx, const std::string& address) = 0;
  virtual Result<std::vector<std::string>> ListBGPNextHopDevices(const Context& ctx,
                                                                 const std::vector<std::string>& as_ids) = 0;
  virtual Result<std::vector<BGPBestPath>> ListBGPBestPathsByDevices(
      const Context& ctx, const std::vector<std::string>& device_ids, const std::vector<std::string>& as_ids) = 0;

  // ---- live RIB entries ----
  // Reorders `entries`. `last_seen` is the database clock of the writing transaction,
  // so the stale sweep compares times of one clock.
  virtual Status UpsertBGPRIBEntryBatch(const Context& ctx, std::vector<BGPRIBEntry>& entries) = 0;
  virtual Status DeleteBGPRIBEntry(const Context& ctx, const std::string& peer_id, const std::string& prefix,
                                   int32_t path_id) = 0;
  virtual Status DeleteBGPRIBEntriesByPeer(const Context& ctx, const std::string& peer_id) = 0;
  // The database clock, for the cutoff of the stale sweep: read it when the dump's
  // session starts.
  virtual Result<Time> BGPDatabaseNow(const Context& ctx) = 0;
  // Deletes the target's entries whose last_seen (database clock) is before `cutoff`,
  // which must itself be a reading of the database clock (BGPDatabaseNow).
  virtual Result<int64_t> DeleteStaleBGPRIBEntriesByTarget(const Context& ctx, const std::string& target_id,
                                                           Time cutoff) = 0;
  virtual Result<std::vector<BGPRIBEntry>> ListBGPRIBPaths(const Context& ctx, const std::string& prefix,
                                                           const std::string& device_id,
                                                           const std::string& as_id) = 0;
  virtual Result<std::vector<BGPBestPath>> ListBGPBestPathsBySourcePeer(const Context& ctx,
                                                                        const std::string& peer_id,
                                                                        const std::string& as_id) = 0;
  // The same best paths a page at a time, by prefix: from the first prefix after
  // `after` (empty: from the first) up to the prefix of the `limit`-th path, all paths
  // of a prefix in one page; an empty page ends the walk. A session that carries a
  // full table is read without holding all of it.
  virtual Result<std::vector<BGPBestPath>> ListBGPBestPathsBySourcePeerPage(const Context& ctx,
                                                                            const std::string& peer_id,
                                                                            const std::string& as_id,
                                                                            const std::string& after, int limit) = 0;
  // The best paths of the routers in one AS a page at a time, by prefix, then router:
  // as ListBGPBestPathsBySourcePeerPage, all the routers' paths of a prefix in one page.
  virtual Result<std::vector<BGPBestPath>> ListBGPBestPathsByDevicesPage(const Context& ctx,
                                                                         const std::vector<std::string>& device_ids,
                                                                         const std::string& as_id,
                                                                         const std::string& after, int limit) = 0;
  // The distinct (next hop, next-hop device) of the routers' best paths, by next hop;
  // of an address that names several devices the first of them.
  virtual Result<std::vector<BGPNextHopMapping>> ListBGPBestPathNextHopsByDevices(
      const Context& ctx, const std::vector<std::string>& device_ids, const std::vector<std::string>& as_ids) = 0;
  virtual Result<std::map<PrefixDeviceKey, std::vector<BGPRIBEntry>>> ListBGPRIBEntriesByPrefixes(
      const Context& ctx, const std::vector<PrefixDevicePair>& keys, const std::string& as_id) = 0;
  // The received paths of the routers in one AS (live when `t` is zero, else those
  // valid at that instant) with a prefix after `after` ("" for the first page), up to
  // the least of the routers' `limit`-th prefixes: every path of a prefix in one page.
  virtual Result<BGPRIBPage> ListBGPRIBPathsOfDevicesPage(const Context& ctx, const std::vector<std::string>& device_ids,
                                                          const std::string& as_id, Time t, const std::string& after,
                                                          int limit) = 0;
  // The same in two steps, so that the pages' reads may overlap: where the page after
  // `after` ends (none: it runs to the routers' last prefix), and the paths after
  // `after` up to `upto` (`Last` is `upto`, empty without it).
  virtual Result<std::optional<std::string>> BoundBGPRIBPathsOfDevicesPage(const Context& ctx,
                                                                         const std::vector<std::string>& device_ids,
                                                                         const std::string& as_id, Time t,
                                                                         const std::string& after, int limit) = 0;
  virtual Result<BGPRIBPage> ListBGPRIBPathsOfDevicesRange(const Context& ctx, const std::vector<std::string>& device_ids,
                                                           const std::string& as_id, Time t, const std::string& after,
                                                           const std::optional<std::string>& upto) = 0;

  // ---- history writers ----
  // Returns (intervals opened, intervals closed).
  virtual Result<std::pair<int64_t, int64_t>> RecordBGPBestPathTransitions(
      const Context& ctx, const std::vector<BGPBestPathTransition>& transitions) = 0;
  virtual Status ForEachBGPBestPath(const Context& ctx, int batch_size, const BestPathVisitor& fn) = 0;
  virtual Result<int64_t> CloseOrphanedBGPBestPathIntervals(const Context& ctx, Time at) = 0;
  virtual Status RecordBGPPeerTransition(const Context& ctx, const BGPPeerInterval& interval) = 0;
  virtual Result<std::pair<int64_t, int64_t>> RecordBGPRIBEntryTransitions(
      const Context& ctx, const std::vector<BGPRIBEntryTransition>& transitions) = 0;
  virtual Status ForEachBGPRIBEntry(const Context& ctx, int batch_size, const RIBEntryVisitor& fn) = 0;
  virtual Result<int64_t> CloseOrphanedBGPRIBEntryIntervals(const Context& ctx, Time at) = 0;

  // ---- reads at a point in time ----
  virtual Result<std::vector<BGPBestPath>> FindBGPBestPathCandidatesAt(
      const Context& ctx, const std::string& address, const std::vector<std::string>& as_ids, Time t) = 0;
  virtual Result<std::pair<std::vector<BGPBestPath>, BGPRouteStats>> ListBGPBestPathsAt(
      const Context& ctx, const BGPRouteFilter& filter, int64_t limit, int64_t offset, Time t) = 0;
  virtual Result<std::vector<BGPBestPath>> ListBGPBestPathsByDevicesAt(
      const Context& ctx, const std::vector<std::string>& device_ids, const std::vector<std::string>& as_ids,
      Time t) = 0;
  virtual Result<std::vector<std::string>> ListBGPNextHopDevicesAt(const Context& ctx,
                                                                   const std::vector<std::string>& as_ids,
                                                                   Time t) = 0;
  virtual Result<std::vector<BGPNextHopMapping>> ListBGPNextHopMappingsAt(const Context& ctx, Time t) = 0;
  virtual Result<std::string> FindASPathToASNAt(const Context& ctx, const std::vector<std::string>& as_ids,
                                                uint32_t asn, Time t) = 0;
  virtual Result<std::string> FindASPathThroughASNsAt(const Context& ctx, uint32_t asn_a, uint32_t asn_b,
                                                      Time t) = 0;
  virtual Result<std::map<PrefixDeviceKey, std::vector<BGPRIBEntry>>> ListBGPRIBEntriesByPrefixesAt(
      const Context& ctx, const std::vector<PrefixDevicePair>& keys, const std::string& as_id, Time t) = 0;
  virtual Result<std::vector<BGPBestPath>> ListBGPBestPathsBySourcePeerAt(
      const Context& ctx, const std::string& device_id, const std::string& peer_ip, const std::string& af,
      const std::string& as_id, Time t) = 0;
  // The same a page at a time, by prefix (as ListBGPBestPathsBySourcePeerPage).
  virtual Result<std::vector<BGPBestPath>> ListBGPBestPathsBySourcePeerAtPage(
      const Context& ctx, const std::string& device_id, const std::string& peer_ip, const std::string& af,
      const std::string& as_id, Time t, const std::string& after, int limit) = 0;
  // `upto`, when not empty, ends the walk: no path of a prefix after it (a page then
  // reads no further than it in any partition, where every interval before the instant
  // would otherwise be walked past to fill the page).
  virtual Result<std::vector<BGPBestPath>> ListBGPBestPathsByDevicesAtPage(const Context& ctx,
                                                                           const std::vector<std::string>& device_ids,
                                                                           const std::string& as_id, Time t,
                                                                           const std::string& after, int limit,
                                                                           const std::string& upto = "") = 0;
  virtual Result<std::vector<BGPNextHopMapping>> ListBGPBestPathNextHopsByDevicesAt(
      const Context& ctx, const std::vector<std::string>& device_ids, const std::vector<std::string>& as_ids,
      Time t) = 0;
  // Prefixes that cut the stored best paths (their history when `history`) into about
  // `ranges` ranges of equal rows, in prefix order (the planner's quantiles); none when
  // they are not known, and then the whole table is one range.
  virtual Result<std::vector<std::string>> ListBGPBestPathPrefixCuts(const Context&, bool, int) {
    return std::vector<std::string>{};
  }
  virtual Result<bool> BGPHasFullRIBHistoryAt(const Context& ctx, const std::vector<std::string>& as_ids,
                                              Time t) = 0;

  // ---- peer reads at a point in time ----
  virtual Result<std::pair<std::vector<BGPPeer>, BGPPeerStats>> ListBGPPeersAt(
      const Context& ctx, const BGPPeerFilter& filter, int64_t limit, int64_t offset, Time t) = 0;
  virtual Result<std::optional<BGPPeer>> GetBGPPeerAt(const Context& ctx, const std::string& peer_id,
                                                      Time t) = 0;
  virtual Result<bool> BGPDeviceHasUpPeerAt(const Context& ctx, const std::string& device_id, Time t) = 0;
  virtual Result<bool> BGPDeviceHasUpPeer(const Context& ctx, const std::string& device_id) = 0;
  virtual Result<std::vector<BGPPeer>> ListEstablishedEBGPPeersByASesAt(
      const Context& ctx, const std::vector<std::string>& as_ids, Time t) = 0;
  virtual Result<std::map<int64_t, int64_t>> CountEBGPPeersByPeerASAt(const Context& ctx,
                                                                      const std::string& as_id,
                                                                      const std::vector<int64_t>& peer_asns,
                                                                      Time t) = 0;

  // ---- history partitions ----
  virtual Status EnsureBGPHistoryPartitions(const Context& ctx, Time t) = 0;
  virtual Result<int64_t> DropExpiredBGPHistoryPartitions(const Context& ctx, int64_t retention_days) = 0;

  // ---- statistics samples and suppression episodes ----
  virtual Status InsertBGPPeerStatSample(const Context& ctx, const BGPPeerStatSample& s) = 0;
  virtual Result<int64_t> DeleteExpiredBGPPeerStatSamples(const Context& ctx, Time cutoff) = 0;
  virtual Status OpenBGPHistorySuppression(const Context& ctx, const std::string& target_id,
                                           const std::string& as_id, const std::string& kind, Time start) = 0;
  virtual Result<int64_t> CloseBGPHistorySuppression(const Context& ctx, const std::string& target_id,
                                                     const std::string& kind, Time end, int64_t suppressed) = 0;
};

}  // namespace lantix::store
