// The OSPF best-practice report (backbone connectivity of every area, no ASBR in stub
// areas, passive candidates among peerless interfaces) and the backbone ABR
// classification the area-partition confirmation uses.
#include <fmt/format.h>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

constexpr std::string_view kBackboneArea = "0.0.0.0";

// The separator goes in front of each part except the first, so an empty list gives an empty
// string and a single part stands without a separator. {"a", "b"} with ", " gives "a, b".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

// Examined areas (given, not the backbone) with members but without an OSPF ABR that
// also belongs to a backbone area of the same protocol instance. Members are listed
// in device-ID order, router IDs alongside.
constexpr std::string_view kBackboneSQL =
    "SELECT a.id::text, a.area_id, array_agg(d.id::text ORDER BY d.id), "
    "array_agg(host(d.router_id) ORDER BY d.id) "
    "FROM area a JOIN device_area_membership m ON m.area_id = a.id "
    "JOIN device d ON d.id = m.device_id "
    "WHERE a.id = ANY($1::uuid[]) AND a.area_id <> '0.0.0.0' "
    "AND NOT EXISTS (SELECT 1 FROM device_area_membership am "
    "JOIN device ad ON ad.id = am.device_id AND ad.is_ospf_abr "
    "JOIN device_area_membership bm ON bm.device_id = am.device_id "
    "JOIN area b ON b.id = bm.area_id AND b.area_id = '0.0.0.0' "
    "AND b.protocol_instance_id = a.protocol_instance_id "
    "WHERE am.area_id = a.id) "
    "GROUP BY a.id, a.area_id ORDER BY a.area_id, a.id";

// Yields one row per ASBR and area. The two NSSA types are not in the list, so an ASBR there gives
// no row, and neither does a stub area without an ASBR.
constexpr std::string_view kStubSQL =
    "SELECT a.id::text, a.area_id, a.area_type, d.id::text, host(d.router_id) "
    "FROM area a JOIN device_area_membership m ON m.area_id = a.id "
    "JOIN device d ON d.id = m.device_id "
    "WHERE a.id = ANY($1::uuid[]) AND a.area_type IN ('stub', 'totally_stub') AND d.is_asbr "
    "ORDER BY a.area_id, d.router_id";

// Interfaces of a device in a given area it is a member of, with an address, no peer
// and a link type that could carry a neighbour.
constexpr std::string_view kPassiveSQL =
    "SELECT d.id::text, host(d.router_id), count(*) AS candidates "
    "FROM interface i JOIN device d ON d.id = i.device_id "
    "JOIN device_area_membership m ON m.device_id = i.device_id AND m.area_id = i.area_id "
    "WHERE i.area_id = ANY($1::uuid[]) AND NOT d.is_collector AND i.peer_id IS NULL "
    "AND i.ip_address IS NOT NULL AND COALESCE(i.link_type, '') <> '' "
    "AND i.link_type NOT IN ('loopback', 'stub', 'virtual') "
    "GROUP BY d.id, d.router_id ORDER BY candidates DESC, d.router_id";

// $1 = area, $2 = router IDs. Answers whether the backbone of the area's protocol
// instance has members, and which of the router IDs are OSPF ABRs among them.
constexpr std::string_view kClassifySQL =
    "WITH backbone AS (SELECT b.id FROM area a JOIN area b "
    "ON b.protocol_instance_id = a.protocol_instance_id AND b.area_id = '0.0.0.0' "
    "WHERE a.id = $1::uuid), "
    "members AS (SELECT DISTINCT host(d.router_id) AS rid, d.is_ospf_abr "
    "FROM device_area_membership m JOIN backbone bb ON bb.id = m.area_id "
    "JOIN device d ON d.id = m.device_id) "
    "SELECT EXISTS (SELECT 1 FROM members), "
    "COALESCE((SELECT array_agg(DISTINCT rid) FROM members "
    "WHERE is_ospf_abr AND rid = ANY($2::text[])), '{}')";

}  // namespace

// Counts the scope first, then appends the findings of the three checks to one report. An error at
// any step returns the error alone, so a caller does not get a report with some checks left out.
Result<BestPracticesReport> Store::GetBestPracticesReport(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  BestPracticesReport report;
  // Both counts come from memberships. A device in two of the given areas has two rows but counts
  // once, and a given area without members does not count as checked.
  auto counts = QueryRow(ctx,
                         "SELECT count(DISTINCT device_id), count(DISTINCT area_id) "
                         "FROM device_area_membership WHERE area_id = ANY($1::uuid[])",
                         Args(area_ids));
  if (!counts) return FailWrap(counts.error(), "count devices/areas");
  if (auto st = counts->Scan(report.DevicesChecked, report.AreasChecked); !st)
    return FailWrap(st.error(), "count devices/areas");

  // The order of this list is the order of the findings: critical backbone ones first, then stub
  // warnings, then passive hints. The checks must share one signature, or the list has no common
  // pointer-to-member type and does not compile.
  for (auto check : {&Store::checkBackboneConnectivity, &Store::checkStubCompliance,
                     &Store::checkPassiveInterfaces}) {
    auto findings = (this->*check)(ctx, area_ids);
    // The error goes up without a further prefix because the check that failed has already wrapped
    // it with its own.
    if (!findings) return Fail(findings.error());
    for (auto& f : *findings) report.Findings.push_back(std::move(f));
  }
  return report;
}

// The query makes the judgement, and each row it returns becomes one finding. Its inner joins drop
// an area without members, so such an area is not reported even though it has no ABR.
Result<std::vector<BestPracticesFinding>> Store::checkBackboneConnectivity(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  auto rows = Query(ctx, kBackboneSQL, Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "check backbone connectivity");
  std::vector<BestPracticesFinding> out;
  for (Row row : *rows) {
    std::string area_uuid, label;
    BestPracticesFinding f;
    // Both arrays are aggregated in device-ID order, so position i in DeviceIDs and in RouterIDs
    // means the same device. Changing the order of one aggregate in the query would break that
    // pairing.
    if (auto st = row.Scan(area_uuid, label, f.DeviceIDs, f.RouterIDs); !st)
      return FailWrap(st.error(), "scan backbone connectivity row");
    f.Category = kFindingBackboneDesign;
    f.Severity = kSeverityCritical;
    f.Title = fmt::format("Area {} has no backbone connectivity", label);
    // The number covers all members of the area, ABRs included: an ABR that reaches only another
    // instance's backbone plus one inner router gives "2 device(s)".
    f.Description = fmt::format(
        "No ABR in area {} connects to area {}. {} device(s) in this area are isolated from the "
        "backbone.",
        label, kBackboneArea, f.DeviceIDs.size());
    f.AreaID = std::move(area_uuid);
    out.push_back(std::move(f));
  }
  return out;
}

// Folds each run of consecutive rows with the same area ID into one group, then turns each group
// into one finding. Device and router IDs are pushed together, row by row, so the two lists stay
// parallel.
Result<std::vector<BestPracticesFinding>> Store::checkStubCompliance(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  auto rows = Query(ctx, kStubSQL, Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "check stub compliance");
  struct areaGroup {
    std::string areaID;
    std::string areaLabel;
    std::string areaType;
    std::vector<std::string> deviceIDs;
    std::vector<std::string> routerIDs;
  };
  std::vector<areaGroup> groups;  // in order of first appearance
  for (Row row : *rows) {
    std::string area_uuid, label, type, device_id, router_id;
    if (auto st = row.Scan(area_uuid, label, type, device_id, router_id); !st)
      return FailWrap(st.error(), "scan stub compliance row");
    if (groups.empty() || groups.back().areaID != area_uuid) {
      groups.push_back(areaGroup{area_uuid, label, type, {}, {}});
    }
    groups.back().deviceIDs.push_back(std::move(device_id));
    groups.back().routerIDs.push_back(std::move(router_id));
  }
  std::vector<BestPracticesFinding> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    BestPracticesFinding f;
    f.Category = kFindingStubCompliance;
    f.Severity = kSeverityWarning;
    // Title and description read the group's lists and names, so they have to be built before the
    // moves below empty them.
    f.Title = fmt::format("{} ASBR(s) in {} area {}", g.deviceIDs.size(), g.areaType, g.areaLabel);
    f.Description = fmt::format(
        "ASBRs inject Type-5 LSAs which are forbidden in {} areas. Routers: {}. Consider NSSA if "
        "external routes are needed.",
        g.areaType, Join(g.routerIDs, ", "));
    f.DeviceIDs = std::move(g.deviceIDs);
    f.RouterIDs = std::move(g.routerIDs);
    f.AreaID = std::move(g.areaID);
    out.push_back(std::move(f));
  }
  return out;
}

// Gives one finding per device, those with the most candidates first. AreaID stays unset because
// the count spans all the given areas: two candidates in one area and one in another make a single
// finding with 3.
Result<std::vector<BestPracticesFinding>> Store::checkPassiveInterfaces(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  auto rows = Query(ctx, kPassiveSQL, Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "check passive interfaces");
  std::vector<BestPracticesFinding> out;
  for (Row row : *rows) {
    std::string device_id, router_id;
    int64_t candidates = 0;
    if (auto st = row.Scan(device_id, router_id, candidates); !st)
      return FailWrap(st.error(), "scan passive interface row");
    BestPracticesFinding f;
    f.Category = kFindingPassiveInterface;
    f.Severity = kSeverityInfo;
    // The title needs router_id, which is moved into the finding a few lines down.
    f.Title = fmt::format("{} has {} interface(s) without OSPF peers", router_id, candidates);
    f.Description =
        "These interfaces have IP addresses and participate in OSPF but have no neighbors. "
        "Consider marking them passive to reduce unnecessary hello traffic.";
    f.DeviceIDs = {std::move(device_id)};
    f.RouterIDs = {std::move(router_id)};
    out.push_back(std::move(f));
  }
  return out;
}

// Any area of the protocol instance will do as area_id, the backbone itself included, since the
// query finds the backbone through the instance. An area ID that matches nothing gives HasMembers
// false and no ABRs, not an error.
Result<BackboneABRs> Store::ClassifyBackboneABRs(const Context& ctx, const std::string& area_id,
                                                 const std::vector<std::string>& router_ids) {
  // The outer SELECT has no FROM, so it yields exactly one row. Its COALESCE turns the null that
  // array_agg gives for no match into an empty array, which is what an empty router_ids list leads
  // to.
  auto rows = QueryRow(ctx, kClassifySQL, Args(area_id, router_ids));
  if (!rows) return FailWrap(rows.error(), "classify backbone ABRs");
  BackboneABRs out;
  std::vector<std::string> abrs;
  if (auto st = rows->Scan(out.HasMembers, abrs); !st)
    return FailWrap(st.error(), "classify backbone ABRs");
  // Only confirmed ABRs get an entry, with the value true. A listed router that is not one is
  // absent rather than mapped to false, so callers have to read a missing key as no.
  for (auto& rid : abrs) out.ABRs.emplace(std::move(rid), true);
  return out;
}

}  // namespace lantix::store::postgres
