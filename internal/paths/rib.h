// The routing table one device would hold, computed from the model of the areas in
// scope: connected and intra-area prefixes from shortest paths in each of the device's
// areas, inter-area and external routes from the stored summaries, EIGRP routes from
// the device's observed routes (live or from their history). Candidates for one prefix
// compete by administrative distance, route-type rank and metric; exact ties merge
// their next hops.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/paths/eigrp_history.h"
#include "internal/paths/model.h"
#include "internal/base/ipaddr.h"
#include "internal/paths/result.h"

namespace lantix::paths {

struct RIBRoute {
  std::string Prefix;
  std::string Type;
  int64_t Metric = 0;
  std::optional<std::vector<std::string>> NextHops;  // absent only for EIGRP routes without a usable next hop
  std::string ViaArea;
  std::string AdvRouter;
  int64_t Tag = 0;
  std::vector<RouteStep> Explanation;
};

struct HistoryScope {
  std::string Mode, Coverage, Reason;
  Time RequestedAt{};
};

struct RIBResponse {
  std::string DeviceID, RouterID, Hostname;
  std::vector<RIBRoute> Routes;
  std::optional<HistoryScope> History;
  std::optional<EigrpHistory> Eigrp;
};

void to_json(nlohmann::ordered_json& j, const RIBRoute& v);
void to_json(nlohmann::ordered_json& j, const RIBResponse& v);

// A failed computation: the HTTP status and the text the endpoint answers with.
struct RIBFailure {
  int status = 500;
  std::string message;
  std::optional<Error> cause;
};

struct RIBOptions {
  Time at{};             // zero: live
  bool explain = false;
  topocache::TopoCache* cache = nullptr;
  logging::Logger* log = nullptr;
};

// `ctx` should carry the EIGRP resolver of the request (withEigrpResolver).
std::expected<RIBResponse, RIBFailure> computeRIBInternal(const Context& ctx, store::Store& st,
                                                          const std::string& device_id,
                                                          const std::vector<std::string>& area_ids,
                                                          const RIBOptions& opts);

// The table over an already loaded model (the computation's core; no EIGRP history).
Result<std::vector<RIBRoute>> computeRIBFromModel(const Context& ctx, store::Store* st, const PerAreaData& m,
                                                  const std::string& device_id, const store::ADConfig& ad,
                                                  const std::vector<store::InterAreaRoute>& iar,
                                                  const std::vector<store::ExternalRoute>& ext,
                                                  const std::vector<store::ASBREntry>& asbr,
                                                  const std::vector<store::EigrpRoute>* eigrp, Time at,
                                                  const logging::Logger* log);

RIBRoute eigrpRIBRoute(const store::EigrpRoute& r);
std::vector<RouteStep> explainRIBRoute(const RIBRoute& r, const std::string& router_id);

// Whether an IS-IS device's own stub counts as one of its connected networks.
class selfStubClassifier {
 public:
  static selfStubClassifier New(const Context& ctx, store::Store* st, const PerAreaData* m, const std::string& device,
                                Time at, const logging::Logger* log);
  void addAddr(const std::string& text);
  bool isConnected(const std::string& area, const std::string& prefix, int64_t metric) const;

 private:
  const PerAreaData* pag_ = nullptr;
  std::vector<IPAddr> addrs4_, addrs6_;
  bool hasL1Area_ = false;
  bool partialAddrs_ = false;
};

}  // namespace lantix::paths
