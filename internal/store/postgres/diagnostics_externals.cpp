// External route evidence: Type-5 routes stored in areas whose type excludes them,
// counted for the route views and listed with their area type for the LSDB view.
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// A route is excluded from routing when it is a Type-5 route (not NSSA) in an area
// whose type refuses Type-5 LSAs. Over table aliases "e" (route) and "a" (area).
constexpr std::string_view kExcluded =
    "NOT e.is_nssa AND a.area_type IN ('stub', 'nssa', 'totally_stub', 'totally_nssa')";

bool IsExcluded(bool is_nssa, const std::string& area_type) {
  return !is_nssa && (area_type == "stub" || area_type == "nssa" || area_type == "totally_stub" ||
                      area_type == "totally_nssa");
}

// A zero time means no time filter.
void AddTimeOrNull(Args& args, Time at) {
  if (at == Time{}) {
    args.AddNull();
  } else {
    args.Add(at);
  }
}

}  // namespace

Result<int64_t> Store::CountExcludedExternalRoutes(const Context& ctx,
                                                   const std::vector<std::string>& area_ids,
                                                   const std::vector<std::string>& device_ids,
                                                   Time at) {
  if (area_ids.empty() && device_ids.empty()) return 0;
  static const std::string sql = std::string(
      "SELECT count(*) FROM external_route e JOIN area a ON a.id = e.area_id "
      "WHERE (cardinality($1::uuid[]) = 0 OR e.area_id = ANY($1::uuid[])) "
      "AND (cardinality($2::uuid[]) = 0 OR e.device_id = ANY($2::uuid[])) "
      "AND ($3::timestamptz IS NULL OR e.first_seen <= $3::timestamptz) AND ") +
      std::string(kExcluded);
  Args args(area_ids, device_ids);
  AddTimeOrNull(args, at);
  auto rows = QueryRow(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), "count excluded external routes");
  int64_t n = 0;
  if (auto st = rows->Scan(n); !st) return FailWrap(st.error(), "count excluded external routes");
  return n;
}

Result<std::vector<ExternalRouteEvidence>> Store::ListExternalRouteEvidence(
    const Context& ctx, const std::vector<std::string>& area_ids, Time at) {
  static constexpr std::string_view kSQL =
      "SELECT e.id::text, e.network::text, host(e.adv_router), e.device_id::text, e.metric_type, "
      "e.metric, host(e.fwd_addr), COALESCE(e.tag, 0), e.is_nssa, e.area_id::text, "
      "e.reported_by_collector_id::text, e.first_seen, e.last_seen, a.area_type "
      "FROM external_route e JOIN area a ON a.id = e.area_id "
      "WHERE e.area_id = ANY($1::uuid[]) "
      "AND ($2::timestamptz IS NULL OR e.first_seen <= $2::timestamptz) "
      "ORDER BY e.network, e.area_id, e.adv_router, e.id";
  Args args(area_ids);
  AddTimeOrNull(args, at);
  auto rows = Query(ctx, kSQL, args);
  if (!rows) return FailWrap(rows.error(), "list external route evidence");
  std::vector<ExternalRouteEvidence> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    ExternalRouteEvidence r;
    if (auto st = row.Scan(r.ID, r.Network, r.AdvRouter, r.DeviceID, r.MetricType, r.Metric,
                           r.FwdAddr, r.Tag, r.IsNSSA, r.AreaID, r.ReportedByCollectorID,
                           r.FirstSeen, r.LastSeen, r.AreaType);
        !st)
      return FailWrap(st.error(), "scan external route evidence");
    // No link-state database shows that an area is totally stubby or totally NSSA:
    // such a type was declared by an operator.
    r.AreaTypeSource = r.AreaType == "totally_stub" || r.AreaType == "totally_nssa"
                           ? kAreaTypeSourceOperatorDeclared
                           : kAreaTypeSourceUnknown;
    if (IsExcluded(r.IsNSSA, r.AreaType)) r.RoutingExclusion = kRoutingExclusionType5AreaType;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace lantix::store::postgres
