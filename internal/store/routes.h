// Stored OSPF routes of an area: inter-area summaries, ASBR summaries and external
// (AS-external or NSSA) routes.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct InterAreaRoute {
  std::string ID;
  std::string Network;    // prefix text
  std::string AdvRouter;  // address text
  std::string DeviceID;   // the advertising area border router
  int64_t Metric = 0;
  std::string AreaID;
  std::optional<std::string> ReportedByCollectorID;
  Time FirstSeen{};
  Time LastSeen{};
};

struct ASBREntry {
  std::string ID;
  std::string ASBRID;  // address text
  std::string AdvRouter;
  std::string DeviceID;
  int64_t Metric = 0;
  std::string AreaID;
  std::optional<std::string> ReportedByCollectorID;
  Time FirstSeen{};
  Time LastSeen{};
};

struct ExternalRoute {
  std::string ID;
  std::string Network;
  std::string AdvRouter;  // router ID text
  std::string DeviceID;   // the advertising ASBR
  int MetricType = 0;     // 1 or 2
  int64_t Metric = 0;
  std::optional<std::string> FwdAddr;
  int64_t Tag = 0;
  bool IsNSSA = false;
  std::string AreaID;
  std::optional<std::string> ReportedByCollectorID;
  Time FirstSeen{};
  Time LastSeen{};
};

void to_json(nlohmann::ordered_json& j, const InterAreaRoute& v);
void from_json(const nlohmann::ordered_json& j, InterAreaRoute& v);
void to_json(nlohmann::ordered_json& j, const ASBREntry& v);
void from_json(const nlohmann::ordered_json& j, ASBREntry& v);
void to_json(nlohmann::ordered_json& j, const ExternalRoute& v);
void from_json(const nlohmann::ordered_json& j, ExternalRoute& v);

// One page of a paged list and the number of rows of all pages together.
template <typename T>
struct RoutePage {
  std::vector<T> Records;
  int64_t Total = 0;
};

// One prefix of the inter-area routes of a set of areas.
struct InterAreaRouteSummary {
  std::string Network;
  int64_t RouterCount = 0;  // distinct advertising devices
  int64_t MinMetric = 0;
  int64_t MaxMetric = 0;
  int64_t AreaCount = 0;    // distinct areas holding the prefix
  Time FirstSeen{};         // earliest first sighting of any row
  Time LastSeen{};          // latest last sighting of any row
};

// One external prefix per metric type, NSSA flag and protocol instance.
struct ExternalRouteSummary {
  std::string ProtocolInstanceID;
  std::string ProtocolContext;  // "<network> / AS <asn> / <domain> / <protocol> <process> <family>"
  bool IsNSSA = false;
  std::string Network;
  int MetricType = 0;
  int64_t ASBRCount = 0;  // distinct advertising devices
  int64_t MinMetric = 0;
  int64_t MaxMetric = 0;
  bool HasNSSA = false;
  bool HasFwdAddr = false;  // some row has a forwarding address other than 0.0.0.0
  Time FirstSeen{};
  Time LastSeen{};
};

// An external route with the protocol instance of its area.
struct ExternalRouteReport : ExternalRoute {
  std::string ProtocolInstanceID;
  std::string ProtocolContext;
};

// The JSON forms of the three list records, for ordered_json documents (the report
// puts the route's own keys first, at the same level as its two extra keys).
template <typename J>
void to_json(J& j, const InterAreaRouteSummary& v) {
  j = J::object();
  j["network"] = v.Network;
  j["router_count"] = v.RouterCount;
  j["min_metric"] = v.MinMetric;
  j["max_metric"] = v.MaxMetric;
  j["area_count"] = v.AreaCount;
  j["first_seen"] = FormatRFC3339(v.FirstSeen);
  j["last_seen"] = FormatRFC3339(v.LastSeen);
}

template <typename J>
void to_json(J& j, const ExternalRouteSummary& v) {
  j = J::object();
  j["protocol_instance_id"] = v.ProtocolInstanceID;
  j["protocol_context"] = v.ProtocolContext;
  j["is_nssa"] = v.IsNSSA;
  j["network"] = v.Network;
  j["metric_type"] = v.MetricType;
  j["asbr_count"] = v.ASBRCount;
  j["min_metric"] = v.MinMetric;
  j["max_metric"] = v.MaxMetric;
  j["has_nssa"] = v.HasNSSA;
  j["has_fwd_addr"] = v.HasFwdAddr;
  j["first_seen"] = FormatRFC3339(v.FirstSeen);
  j["last_seen"] = FormatRFC3339(v.LastSeen);
}

template <typename J>
void to_json(J& j, const ExternalRouteReport& v) {
  j = static_cast<const ExternalRoute&>(v);
  j["protocol_instance_id"] = v.ProtocolInstanceID;
  j["protocol_context"] = v.ProtocolContext;
}

// Store contract domain interface: the stored routes of areas. Every operation runs
// on the store's executor (inside the caller's transaction when there is one) and
// opens none of its own.
class RouteStore {
 public:
  virtual ~RouteStore() = default;

  // ---- writes ----
  // An existing row (same key) keeps its ID and FirstSeen and takes the new values;
  // an absent collector or forwarding address clears the stored one. ID, FirstSeen
  // and LastSeen are filled in. Keys: inter-area (Network, DeviceID, AreaID), ASBR
  // (ASBRID, DeviceID, AreaID), external (Network, AdvRouter, AreaID); each key may
  // appear once in a batch.
  virtual Status UpsertInterAreaRoute(const Context& ctx, InterAreaRoute& r) = 0;
  virtual Status UpsertInterAreaRoutesBatch(const Context& ctx,
                                            std::span<InterAreaRoute* const> routes) = 0;
  virtual Status UpsertASBREntry(const Context& ctx, ASBREntry& e) = 0;
  virtual Status UpsertASBREntriesBatch(const Context& ctx,
                                        std::span<ASBREntry* const> entries) = 0;
  virtual Status UpsertExternalRoute(const Context& ctx, ExternalRoute& r) = 0;
  virtual Status UpsertExternalRoutesBatch(const Context& ctx,
                                           std::span<ExternalRoute* const> routes) = 0;

  // ---- reads ----
  // Inter-area and external rows by prefix text, ASBR entries by ASBR ID as an
  // address. The external reads leave out non-NSSA rows of stub and NSSA areas. The
  // "At" reads return the rows that exist now and were first seen at or before `at`.
  // ReportedByCollectorID is never filled.
  virtual Result<std::vector<InterAreaRoute>> ListInterAreaRoutesByArea(
      const Context& ctx, const std::string& area_id) = 0;
  virtual Result<std::vector<InterAreaRoute>> ListInterAreaRoutesByAreas(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  virtual Result<std::vector<InterAreaRoute>> ListInterAreaRoutesByAreasAt(
      const Context& ctx, const std::vector<std::string>& area_ids, Time at) = 0;
  virtual Result<std::vector<ASBREntry>> ListASBREntriesByArea(const Context& ctx,
                                                               const std::string& area_id) = 0;
  virtual Result<std::vector<ASBREntry>> ListASBREntriesByAreas(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  virtual Result<std::vector<ASBREntry>> ListASBREntriesByAreasAt(
      const Context& ctx, const std::vector<std::string>& area_ids, Time at) = 0;
  virtual Result<std::vector<ExternalRoute>> ListExternalRoutesByArea(
      const Context& ctx, const std::string& area_id) = 0;
  virtual Result<std::vector<ExternalRoute>> ListExternalRoutesByAreas(
      const Context& ctx, const std::vector<std::string>& area_ids) = 0;
  virtual Result<std::vector<ExternalRoute>> ListExternalRoutesByAreasAt(
      const Context& ctx, const std::vector<std::string>& area_ids, Time at) = 0;

  // ---- sweeps ----
  // Delete the area's rows last seen before `cutoff`; with a collector only that
  // collector's rows and unattributed ones. Return the number deleted.
  virtual Result<int64_t> RemoveStaleInterAreaRoutes(
      const Context& ctx, const std::string& area_id, Time cutoff,
      const std::optional<std::string>& collector_id) = 0;
  virtual Result<int64_t> RemoveStaleASBREntries(
      const Context& ctx, const std::string& area_id, Time cutoff,
      const std::optional<std::string>& collector_id) = 0;
  virtual Result<int64_t> RemoveStaleExternalRoutes(
      const Context& ctx, const std::string& area_id, Time cutoff,
      const std::optional<std::string>& collector_id) = 0;

  // ---- paged lists and summaries ----
  // One page of the rows of the areas matching `search` (mode "text" or "regex",
  // either with "_negate"; an empty search matches everything), sorted by the
  // whitelisted `sort_key` ("desc" sorts descending), with the total over all pages.
  // A limit below 1 becomes 100, above 10000 becomes 10000; a negative offset 0.
  virtual Result<RoutePage<InterAreaRoute>> ListInterAreaRoutesByAreasPaginated(
      const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
      const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir,
      int64_t limit, int64_t offset) = 0;
  virtual Result<RoutePage<ASBREntry>> ListASBREntriesByAreasPaginated(
      const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
      const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir,
      int64_t limit, int64_t offset) = 0;
  virtual Result<RoutePage<ExternalRoute>> ListExternalRoutesByAreasPaginated(
      const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
      const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir,
      int64_t limit, int64_t offset) = 0;
  // Per-prefix summaries; the total counts the groups.
  virtual Result<RoutePage<InterAreaRouteSummary>> ListInterAreaRouteSummary(
      const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
      const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir,
      int64_t limit, int64_t offset) = 0;
  virtual Result<RoutePage<ExternalRouteSummary>> ListExternalRouteSummary(
      const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
      const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir,
      int64_t limit, int64_t offset) = 0;
  // The rows whose prefix text equals `network` exactly.
  virtual Result<RoutePage<InterAreaRoute>> ListInterAreaRoutesByNetwork(
      const Context& ctx, const std::vector<std::string>& area_ids, const std::string& network,
      const std::string& sort_key, const std::string& sort_dir, int64_t limit,
      int64_t offset) = 0;
  virtual Result<RoutePage<ExternalRouteReport>> ListExternalRoutesByNetwork(
      const Context& ctx, const std::vector<std::string>& area_ids, const std::string& network,
      const std::string& sort_key, const std::string& sort_dir, int64_t limit,
      int64_t offset) = 0;
  // Every external route of the device (hidden ones left out), by prefix text.
  virtual Result<std::vector<ExternalRoute>> ListExternalRoutesByDevice(
      const Context& ctx, const std::string& device_id) = 0;
};

}  // namespace lantix::store
