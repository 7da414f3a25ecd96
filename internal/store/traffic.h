// Interface traffic: one row of latest counters, rates and utilisation per interface,
// hourly utilisation buckets, and the reads built on them (per link, per device, the
// history of one interface and the congestion report over areas).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct InterfaceStats {
  std::string ID;  // the interface ID when read
  std::string InterfaceID;
  std::string DeviceID;
  int IfIndex = 0;
  Time CollectedAt{};
  std::optional<int64_t> InOctets, OutOctets, InUcastPkts, OutUcastPkts, InErrors, OutErrors, InDiscards,
      OutDiscards;
  std::optional<double> InRateBps, OutRateBps, InPps, OutPps, UtilizationPct;
  std::string IfName;
  std::optional<int> SpeedMbps;
  // The BGP session over the interface (device reads only).
  std::string BGPPeerIP;
  std::optional<int64_t> BGPPeerAS;
  std::string BGPPeerType;
  std::string BGPPeerHostname;
  std::string BGPPeerState;
};

// Only the first entry of a list of options is used; none means all four absent.
struct UtilizationBucketOpt {
  std::optional<int64_t> InBps, OutBps, InErrors, OutErrors;
};

// One sample of the bucket batch.
struct UtilizationSample {
  std::string InterfaceID;
  std::string DeviceID;
  double Utilization = 0;
  UtilizationBucketOpt Opt;
};

struct LinkUtilization {
  std::string LinkID;
  double UtilizationPct = 0;
  std::string SourceName, SourceRouterID, TargetName, TargetRouterID;
};

struct TrafficHistory {
  Time BucketTime{};
  std::optional<int64_t> MaxInBps, AvgInBps, MaxOutBps, AvgOutBps;
  double UtilizationPct = 0;
  std::optional<int64_t> InErrorsTotal, OutErrorsTotal;
};

struct UtilizationBucket {
  Time BucketTime{};
  double MaxUtil = 0;
  double AvgUtil = 0;
  int Samples = 0;
};

struct CongestionHotspot {
  std::string InterfaceID, DeviceID, RouterID, Hostname, IfName;
  int SpeedMbps = 0;
  double MaxUtil = 0;
  double AvgUtil = 0;
  int HoursAbove = 0;
  int TotalHours = 0;
  std::string Trend;  // "increasing", "decreasing" or "stable"
  std::vector<UtilizationBucket> History;
};

struct CongestionReport {
  std::vector<CongestionHotspot> Hotspots;
  int InterfacesChecked = 0;
};

void to_json(nlohmann::ordered_json& j, const InterfaceStats& v);
void to_json(nlohmann::ordered_json& j, const LinkUtilization& v);
void to_json(nlohmann::ordered_json& j, const TrafficHistory& v);

class TrafficStore {
 public:
  virtual ~TrafficStore() = default;
  // Counters and time always take the new values; a rate, the utilisation or the
  // speed only when present, so a sample without rates keeps the last known ones.
  virtual Status UpsertLatestStats(const Context& ctx, const InterfaceStats& s) = 0;
  // Rows of interfaces deleted meanwhile are dropped without an error. Chunks of at
  // most 3640 rows; the first failing chunk ends the call, earlier chunks stay.
  virtual Status UpsertLatestStatsBatch(const Context& ctx, const std::vector<InterfaceStats>& rows) = 0;
  // A missing row fails with the store's not-found error (IsNotFound).
  virtual Result<InterfaceStats> GetLatestStatsByInterfaceID(const Context& ctx, const std::string& interface_id) = 0;
  virtual Result<InterfaceStats> GetLatestInterfaceStats(const Context& ctx, const std::string& interface_id) = 0;
  virtual Result<InterfaceStats> GetLatestStatsByLinkEndpoint(const Context& ctx, const std::string& device_id,
                                                              const std::string& peer_address,
                                                              const std::string& area_id) = 0;
  virtual Result<std::vector<InterfaceStats>> ListLatestStatsByDevice(const Context& ctx,
                                                                      const std::string& device_id) = 0;
  virtual Result<std::vector<LinkUtilization>> ListLinkUtilization(const Context& ctx,
                                                                   const std::vector<std::string>& area_ids) = 0;
  // mode "peak" or "average" over the last 24 hours; anything else is refused.
  virtual Result<std::vector<LinkUtilization>> ListLinkUtilizationHistorical(
      const Context& ctx, const std::vector<std::string>& area_ids, const std::string& mode) = 0;
  // Folds one sample into the bucket of the database's current hour. A deleted
  // interface fails with the foreign-key error like any other failure.
  virtual Status UpsertUtilizationBucket(const Context& ctx, const std::string& interface_id,
                                         const std::string& device_id, double utilization,
                                         const std::vector<UtilizationBucketOpt>& opts) = 0;
  // The samples of one poll in one statement, with the arithmetic of the single
  // upsert; samples of interfaces deleted meanwhile are dropped, and of several
  // samples for one interface only the last counts.
  virtual Status UpsertUtilizationBuckets(const Context& ctx, const std::vector<UtilizationSample>& samples) = 0;
  virtual Result<std::vector<TrafficHistory>> GetTrafficHistory(const Context& ctx, const std::string& interface_id,
                                                                Time from, Time to) = 0;
  virtual Result<std::vector<UtilizationBucket>> ListUtilizationHistory(const Context& ctx,
                                                                        const std::string& interface_id, Time from,
                                                                        Time to) = 0;
  virtual Result<CongestionReport> GetCongestionReport(const Context& ctx, const std::vector<std::string>& area_ids,
                                                       Time since, double threshold) = 0;
};

}  // namespace lantix::store
