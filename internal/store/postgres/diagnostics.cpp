// Diagnostics over the stored topology of a set of areas: repeated router IDs and
// interface addresses, stub prefixes announced by many devices, external prefixes
// announced with differing attributes, asymmetric link costs, and the summary counts.
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Group of devices (members of the areas, collectors included) by router ID text.
constexpr std::string_view kDuplicateRouterIDsSQL =
    "SELECT host(d.router_id), array_agg(DISTINCT d.id::text), "
    "array_agg(DISTINCT COALESCE(d.hostname, '')), array_agg(DISTINCT COALESCE(d.dns_name, '')), "
    "array_agg(DISTINCT COALESCE(d.system_id, '')) "
    "FROM device d "
    "WHERE d.id IN (SELECT device_id FROM device_area_membership WHERE area_id = ANY($1::uuid[])) "
    "GROUP BY host(d.router_id) HAVING count(DISTINCT d.id) > 1";

// One row per (address, device) first, so that a device with the address on several
// interfaces counts once; the lists of a group all run in device-ID order.
constexpr std::string_view kDuplicateIPsSQL =
    "WITH pairs AS ("
    "SELECT DISTINCT ON (host(i.ip_address), i.device_id) host(i.ip_address) AS addr, "
    "i.device_id, COALESCE(i.if_name, '') AS if_name "
    "FROM interface i WHERE i.area_id = ANY($1::uuid[]) AND i.ip_address IS NOT NULL "
    "ORDER BY host(i.ip_address), i.device_id) "
    "SELECT p.addr, array_agg(p.device_id::text ORDER BY p.device_id), "
    "array_agg(p.if_name ORDER BY p.device_id), "
    "array_agg(host(d.router_id) ORDER BY p.device_id), "
    "array_agg(COALESCE(d.hostname, '') ORDER BY p.device_id), "
    "array_agg(COALESCE(d.dns_name, '') ORDER BY p.device_id), "
    "array_agg(COALESCE(d.system_id, '') ORDER BY p.device_id) "
    "FROM pairs p JOIN device d ON d.id = p.device_id "
    "GROUP BY p.addr HAVING count(*) > 1";

// A prefix shared by exactly two devices is an ordinary point-to-point subnet.
constexpr std::string_view kOverlappingSubnetsSQL =
    "SELECT s.network::text, 'stub', "
    "array_agg(DISTINCT host(d.router_id) ORDER BY host(d.router_id)), "
    "array_agg(DISTINCT COALESCE(d.hostname, '') ORDER BY COALESCE(d.hostname, '')), "
    "array_agg(DISTINCT COALESCE(d.dns_name, '') ORDER BY COALESCE(d.dns_name, '')), "
    "array_agg(DISTINCT COALESCE(d.system_id, '') ORDER BY COALESCE(d.system_id, '')) "
    "FROM stub_network s JOIN device d ON d.id = s.device_id "
    "WHERE s.area_id = ANY($1::uuid[]) "
    "GROUP BY s.network HAVING count(DISTINCT s.device_id) > 2";

// The first part picks networks with more than one distinct set of metric type, metric and tag;
// the second returns every announcement of them. Two routers that both announce a prefix with
// metric 20 give nothing; if one changes to 30, both rows appear. The area filter is repeated
// because the join on the network alone would bring in other areas. The left join keeps routes
// without a device, with empty names.
constexpr std::string_view kConflictingExternalsSQL =
    "WITH conflicted AS ("
    "SELECT network FROM external_route WHERE area_id = ANY($1::uuid[]) "
    "GROUP BY network HAVING count(DISTINCT (metric_type, metric, tag)) > 1) "
    "SELECT e.network::text, host(e.adv_router), COALESCE(d.hostname, ''), "
    "COALESCE(d.dns_name, ''), COALESCE(d.system_id, ''), e.metric_type, e.metric, "
    "COALESCE(e.tag, 0), e.is_nssa "
    "FROM external_route e JOIN conflicted c ON c.network = e.network "
    "LEFT JOIN device d ON d.id = e.device_id "
    "WHERE e.area_id = ANY($1::uuid[]) ORDER BY e.network, e.adv_router";

// Links count unless an end is a collector; a link without destination counts.
constexpr std::string_view kCountedLinkJoin =
    "FROM link l JOIN device ls ON ls.id = l.source_device_id "
    "LEFT JOIN device ld ON ld.id = l.destination_device_id "
    "WHERE NOT ls.is_collector AND NOT COALESCE(ld.is_collector, false)";

// Built on the first call and kept, because the shared link join has to be concatenated at run
// time; initialising a function's static is thread-safe. The order of the four counts must match
// the Scan in GetTopologySummary. A device in two of the areas counts once.
const std::string& SummaryTotalsSQL() {
  // The shared join ends inside an open WHERE clause, so the text after it has to begin with AND
  // and to close the subquery.
  static const std::string sql = std::string(
      "SELECT "
      "(SELECT count(DISTINCT m.device_id) FROM device_area_membership m "
      "JOIN device d ON d.id = m.device_id "
      "WHERE m.area_id = ANY($1::uuid[]) AND NOT d.is_collector), "
      "(SELECT count(*) ") + std::string(kCountedLinkJoin) +
      " AND l.area_id = ANY($1::uuid[])), "
      "(SELECT count(*) FROM area WHERE id = ANY($1::uuid[])), "
      "(SELECT count(DISTINCT protocol_instance_id) FROM area WHERE id = ANY($1::uuid[]))";
  return sql;
}

// The inner joins give a row only to areas with at least one member that is no collector, so there
// may be fewer rows than the total of areas. Devices count once per area: one that belongs to two
// areas adds 1 to each row but only 1 to the overall total.
const std::string& SummaryPerAreaSQL() {
  static const std::string sql = std::string(
      "SELECT a.id::text, a.area_id, count(DISTINCT m.device_id), "
      "(SELECT count(*) ") + std::string(kCountedLinkJoin) +
      " AND l.area_id = a.id) "
      "FROM area a JOIN device_area_membership m ON m.area_id = a.id "
      "JOIN device d ON d.id = m.device_id AND NOT d.is_collector "
      "WHERE a.id = ANY($1::uuid[]) "
      "GROUP BY a.id, a.area_id ORDER BY a.area_id, a.id";
  return sql;
}

// Both costs must be positive; a NULL cost fails the comparison, so a link known from one side
// only is not counted.
constexpr std::string_view kCheckedLinksSQL =
    "SELECT count(*) FROM link WHERE area_id = ANY($1::uuid[]) AND state = 'up' "
    "AND cost_forward > 0 AND cost_reverse > 0";

// Costs of 10 and 10 give no row, 10 and 20 give one. The inner join on the destination drops
// links without one. The forward cost belongs to the source and the reverse cost to the
// destination, and the column order follows that, as the Scan expects.
constexpr std::string_view kAsymmetricLinksSQL =
    "SELECT l.id::text, l.area_id::text, l.link_type, "
    "s.id::text, host(s.router_id), COALESCE(s.hostname, ''), COALESCE(s.dns_name, ''), "
    "COALESCE(s.system_id, ''), l.cost_forward, "
    "t.id::text, host(t.router_id), COALESCE(t.hostname, ''), COALESCE(t.dns_name, ''), "
    "COALESCE(t.system_id, ''), l.cost_reverse "
    "FROM link l JOIN device s ON s.id = l.source_device_id "
    "JOIN device t ON t.id = l.destination_device_id "
    "WHERE l.area_id = ANY($1::uuid[]) AND NOT s.is_collector AND NOT t.is_collector "
    "AND l.state = 'up' AND l.cost_forward > 0 AND l.cost_reverse > 0 "
    "AND l.cost_forward <> l.cost_reverse "
    "ORDER BY l.area_id, s.router_id";

}  // namespace

// Each list of a row is made distinct by itself, so equal positions need not describe the same
// device: two devices without a hostname give two IDs but a single empty name.
Result<std::vector<DupRouterIDRow>> Store::FindDuplicateRouterIDs(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  // The area IDs travel as one array parameter. An empty list matches no area and gives an empty
  // result, not an error.
  auto rows = Query(ctx, kDuplicateRouterIDsSQL, Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "find duplicate router IDs");
  std::vector<DupRouterIDRow> out;
  for (Row row : *rows) {
    DupRouterIDRow r;
    // Columns are read by position, so the query and this list must change together. A row that
    // cannot be read fails the whole call; no partial result is returned.
    if (auto st = row.Scan(r.RouterID, r.DeviceIDs, r.Hostnames, r.DNSNames, r.SystemIDs); !st)
      return FailWrap(st.error(), "scan duplicate router ID row");
    out.push_back(std::move(r));
  }
  return out;
}

// Here the lists do run in parallel: position i is the same device in each of them. If device A
// has the address on two interfaces and B on one, the row holds two devices, and only one of A's
// interface names.
Result<std::vector<DupIPRow>> Store::FindDuplicateIPs(const Context& ctx,
                                                      const std::vector<std::string>& area_ids) {
  auto rows = Query(ctx, kDuplicateIPsSQL, Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "find duplicate IPs");
  std::vector<DupIPRow> out;
  for (Row row : *rows) {
    DupIPRow r;
    if (auto st = row.Scan(r.IPAddress, r.DeviceIDs, r.IfNames, r.RouterIDs, r.Hostnames,
                           r.DNSNames, r.SystemIDs);
        !st)
      return FailWrap(st.error(), "scan duplicate IP row");
    out.push_back(std::move(r));
  }
  return out;
}

// Reports a prefix from three devices upwards. The names are again distinct per list and cannot be
// paired by position, and Source is the constant the query supplies.
Result<std::vector<SubnetOverlapRow>> Store::FindOverlappingSubnets(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  auto rows = Query(ctx, kOverlappingSubnetsSQL, Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "find overlapping subnets");
  std::vector<SubnetOverlapRow> out;
  for (Row row : *rows) {
    SubnetOverlapRow r;
    if (auto st = row.Scan(r.Network, r.Source, r.RouterIDs, r.Hostnames, r.DNSNames, r.SystemIDs);
        !st)
      return FailWrap(st.error(), "scan subnet overlap row");
    out.push_back(std::move(r));
  }
  return out;
}

// Returns one row per announcement instead of one per network. The query sorts by network first,
// so a caller can group by comparing neighbouring rows.
Result<std::vector<ExtConflictRow>> Store::FindConflictingExternals(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  auto rows = Query(ctx, kConflictingExternalsSQL, Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "find conflicting externals");
  std::vector<ExtConflictRow> out;
  for (Row row : *rows) {
    ExtConflictRow r;
    if (auto st = row.Scan(r.Network, r.AdvRouter, r.Hostname, r.DNSName, r.SystemID, r.MetricType,
                           r.Metric, r.Tag, r.IsNSSA);
        !st)
      return FailWrap(st.error(), "scan conflicting external row");
    out.push_back(std::move(r));
  }
  return out;
}

// The totals come from a SELECT of plain counts, which yields one row even for an empty list of
// areas; all four are then 0 and PerArea stays empty.
Result<TopologySummary> Store::GetTopologySummary(const Context& ctx,
                                                  const std::vector<std::string>& area_ids) {
  TopologySummary out;
  auto totals = QueryRow(ctx, SummaryTotalsSQL(), Args(area_ids));
  if (!totals) return FailWrap(totals.error(), "get topology summary totals");
  // Filled by position: devices, links, areas, protocol instances.
  if (auto st = totals->Scan(out.Devices, out.Links, out.Areas, out.ProtocolInstances); !st)
    return FailWrap(st.error(), "get topology summary totals");

  auto rows = Query(ctx, SummaryPerAreaSQL(), Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "get topology summary per-area");
  out.PerArea.reserve(rows->size());
  for (Row row : *rows) {
    TopologySummaryArea a;
    if (auto st = row.Scan(a.AreaID, a.AreaLabel, a.Devices, a.Links); !st)
      return FailWrap(st.error(), "scan topology summary area");
    out.PerArea.push_back(std::move(a));
  }
  return out;
}

// Checked is counted first, by a query of its own, so a caller can set the number of asymmetric
// links against it. If either query fails, neither part is returned.
Result<AsymmetricCostLinks> Store::FindAsymmetricCostLinks(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  AsymmetricCostLinks out;
  auto checked = QueryRow(ctx, kCheckedLinksSQL, Args(area_ids));
  if (!checked) return FailWrap(checked.error(), "count checked links");
  if (auto st = checked->Scan(out.Checked); !st) return FailWrap(st.error(), "count checked links");

  auto rows = Query(ctx, kAsymmetricLinksSQL, Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "find asymmetric cost links");
  for (Row row : *rows) {
    AsymmetricCostRow r;
    // Fifteen columns in three blocks: the link, then the source with its cost, then the
    // destination with its cost. Swapping the blocks would still scan, as their types match, but
    // would assign the costs to the wrong ends.
    if (auto st = row.Scan(r.LinkID, r.AreaID, r.LinkType, r.SourceDeviceID, r.SourceRouterID,
                           r.SourceHostname, r.SourceDNSName, r.SourceSystemID, r.SourceCost,
                           r.DestDeviceID, r.DestRouterID, r.DestHostname, r.DestDNSName,
                           r.DestSystemID, r.DestCost);
        !st)
      return FailWrap(st.error(), "scan asymmetric cost row");
    out.Rows.push_back(std::move(r));
  }
  return out;
}

}  // namespace lantix::store::postgres
