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
};

}  // namespace lantix::store
