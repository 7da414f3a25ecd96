// Stored OSPF routes of an area: inter-area summaries, ASBR summaries and external
// (AS-external or NSSA) routes.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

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

// Store contract domain interface: the stored routes of areas. Operations take the
// request context first and return a Result; the operations arrive with the persistence
// code that implements them.
class RouteStore {
 public:
  virtual ~RouteStore() = default;
};

}  // namespace lantix::store
