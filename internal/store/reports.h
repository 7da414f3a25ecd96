// Read models over the event history and the current topology: the stability report,
// the change summary and the area cloud overview (live and at a past time).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct FlappingLink {
  std::string EntityID;
  std::string SourceRouterID;
  std::string TargetRouterID;
  int64_t StateChanges = 0;
  Time FirstEvent{};
  Time LastEvent{};
};

struct UnstableDevice {
  std::string RouterID;
  int64_t EventCount = 0;
  std::map<std::string, int64_t> Breakdown;  // event type -> count
  Time FirstEvent{};
  Time LastEvent{};
};

struct AreaEventCount {
  std::string AreaID;
  int64_t EventCount = 0;
  int64_t FlapCount = 0;
};

struct StabilityReport {
  std::vector<FlappingLink> FlappingLinks;
  std::vector<UnstableDevice> UnstableDevices;
  int64_t TotalEvents = 0;
  std::vector<AreaEventCount> AreaEventCounts;
  bool listsPresent = false;  // false only for the empty report of no areas
};

struct ChangeSummary {
  std::map<std::string, int64_t> Counts;
  int64_t Total = 0;
};

struct AreaCloudAlertCounts {
  int64_t Info = 0;
  int64_t Warning = 0;
  int64_t Critical = 0;
};

struct AreaCloudFlags {
  bool LSDBStale = false;
  bool LSDBTruncated = false;
};

struct AreaCloudEntry {
  std::string AreaID;
  std::string AreaLabel;
  std::string Name;
  std::string AreaType;
  std::string Protocol;
  std::string AddressFamily;
  std::string ProtocolInstanceID;
  std::string PID;
  int64_t DeviceCount = 0;
  int64_t LinkCountTotal = 0;
  int64_t LinkCountDown = 0;
  int64_t ABRCount = 0;
  AreaCloudAlertCounts ActiveAlerts;
  int64_t ActiveIncidents = 0;
  std::string Health;
  AreaCloudFlags Flags;
};

struct ABRFlags {
  bool NonStandard = false;
};

struct AreaCloudABR {
  std::string DeviceID;
  std::string RouterID;
  std::string Hostname;
  std::string DNSName;
  std::string SystemID;
  std::string Role;
  std::vector<std::string> ProtocolInstanceIDs;
  std::vector<std::string> AreaIDs;
  bool IsOSPFABR = false;
  bool IsISISL1L2 = false;
  bool IsASBR = false;
  ABRFlags Flags;
};

struct AreaCloudEdge {
  std::string FromAreaID;
  std::string ToAreaID;
  std::vector<std::string> ABRDeviceIDs;
  int64_t ABRCount = 0;
  std::string Kind;  // "abr" or "virtual"
};

struct AreaCloudOverview {
  std::vector<AreaCloudEntry> Areas;
  std::vector<AreaCloudABR> ABRs;
  std::vector<AreaCloudEdge> Edges;
};

void to_json(nlohmann::ordered_json& j, const FlappingLink& v);
void to_json(nlohmann::ordered_json& j, const UnstableDevice& v);
void to_json(nlohmann::ordered_json& j, const AreaEventCount& v);
void to_json(nlohmann::ordered_json& j, const StabilityReport& v);
void to_json(nlohmann::ordered_json& j, const ChangeSummary& v);
void to_json(nlohmann::ordered_json& j, const AreaCloudEntry& v);
void to_json(nlohmann::ordered_json& j, const AreaCloudABR& v);
void to_json(nlohmann::ordered_json& j, const AreaCloudEdge& v);
void to_json(nlohmann::ordered_json& j, const AreaCloudOverview& v);

// Pure parts of the area cloud shared by both forms.
// "critical", "warning" or "healthy" from the counts and flags of one entry.
std::string AreaCloudHealth(const AreaCloudEntry& e, int64_t critical_incidents, int64_t warning_incidents);
// "abr+asbr", "asbr", "l1l2" or "abr".
std::string AreaCloudRole(bool is_asbr, bool is_ospf_abr, bool is_isis_l1l2);
// One edge per area pair shared by ABRs, sorted by from-area then to-area.
std::vector<AreaCloudEdge> computeABREdges(const std::vector<AreaCloudABR>& abrs);

// Store contract domain interface: reports.
class ReportStore {
 public:
  virtual ~ReportStore() = default;
  // Flapping links (3+ link events), unstable routers (10+ events) and per-area counts
  // of the areas' events at or after `since`.
  virtual Result<StabilityReport> GetStabilityReport(const Context& ctx, const std::vector<std::string>& area_ids,
                                                     Time since) = 0;
  virtual Result<ChangeSummary> GetChangeSummary(const Context& ctx, const std::vector<std::string>& area_ids,
                                                 Time since) = 0;
  virtual Result<AreaCloudOverview> GetAreaCloudOverview(const Context& ctx,
                                                         const std::vector<std::string>& protocol_instance_ids,
                                                         bool include_empty) = 0;
  virtual Result<AreaCloudOverview> GetAreaCloudOverviewAt(const Context& ctx,
                                                           const std::vector<std::string>& protocol_instance_ids,
                                                           Time at, bool include_empty) = 0;
};

}  // namespace lantix::store
