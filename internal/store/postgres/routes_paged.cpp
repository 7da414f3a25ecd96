// The paged route and stub-network lists of the API's route views, the per-prefix
// summaries, the routes of one prefix and the per-device lists of the dependency
// report. Sort keys reach the statements only through the whitelists of tables.h;
// search texts and prefixes are always bound parameters, under the search modes of
// validateSearchMode and searchFilter.
#include <fmt/format.h>

#include <functional>
#include <span>
#include <string_view>

#include "internal/store/common.h"
#include "internal/store/postgres/store.h"
#include "internal/store/postgres/tables.h"

namespace lantix::store::postgres {

namespace {

// ---- fixed statement parts ----

// The column expressions each list searches.
constexpr std::string_view kNetworkText[] = {"network::text"};
// The external statements give external_route the alias er and join further tables, so the
// searched column is qualified.
constexpr std::string_view kExternalNetworkText[] = {"er.network::text"};
constexpr std::string_view kASBRText[] = {"host(asbr_id)"};

// Areas whose type admits no AS-external advertisements hide non-NSSA external rows.
constexpr std::string_view kExternalVisible =
    "(er.is_nssa OR a.area_type NOT IN ('stub', 'nssa', 'totally_stub', 'totally_nssa'))";

// The protocol context label of an external route's area.
constexpr std::string_view kProtocolContextJoins =
    "JOIN protocol_instance pi ON pi.id = a.protocol_instance_id\n"
    "JOIN routing_domain rd ON rd.id = pi.routing_domain_id\n"
    "JOIN autonomous_system asys ON asys.id = rd.as_id\n"
    "JOIN network n ON n.id = asys.network_id\n";
// For AS 65010, domain core and process 1 this gives "<network name> / AS 65010 / core / ospfv2 1
// ipv4". In SQL a null part would make the whole label null. The summary uses the same text in its
// SELECT and its GROUP BY, and the two must stay alike because PostgreSQL matches the selected
// expression against the grouped one.
constexpr std::string_view kProtocolContext =
    "n.name || ' / AS ' || asys.asn::text || ' / ' || rd.name || ' / ' || pi.protocol || ' ' "
    "|| pi.process_id || ' ' || pi.address_family";

// Selected columns. Address host texts carry names of their own, so the whitelisted
// columns adv_router, asbr_id and fwd_addr order by the stored address, while
// network orders by the selected prefix text.
constexpr std::string_view kInterAreaColumns =
    "SELECT id::text, network::text AS network, host(adv_router) AS adv_router_host, "
    "device_id::text, metric, area_id::text, first_seen, last_seen\n";
// ScanASBR reads these eight columns by position, so a change of order here needs the same change
// there.
constexpr std::string_view kASBRColumns =
    "SELECT id::text, host(asbr_id) AS asbr_id_host, host(adv_router) AS adv_router_host, "
    "device_id::text, metric, area_id::text, first_seen, last_seen\n";
// Twelve columns, at positions 0 to 11. The text ends without a newline so that
// ListExternalRoutesByNetwork can append two more; the other users add the line break themselves.
// A null tag is read as 0, while a null forwarding address stays null.
constexpr std::string_view kExternalColumns =
    "SELECT er.id::text AS id, er.network::text AS network, "
    "host(er.adv_router) AS adv_router_host, er.device_id::text, er.metric_type, er.metric, "
    "host(er.fwd_addr) AS fwd_addr_host, COALESCE(er.tag, 0) AS tag, er.is_nssa, "
    "er.area_id::text, er.first_seen AS first_seen, er.last_seen AS last_seen";
// Both statements that select these columns also append kSightingJoin. GREATEST skips nulls in
// PostgreSQL, so a row whose sighting_seen_at is null keeps its own last_seen.
constexpr std::string_view kStubColumns =
    "SELECT id::text, network::text AS network, device_id::text, cost, area_id::text, "
    "first_seen, GREATEST(last_seen, sighting_seen_at) AS last_seen\n";

// ---- scanning ----

Status ScanInterArea(const Row& row, InterAreaRoute& r) {
  // Targets are filled by position and must follow kInterAreaColumns, not the order of the
  // struct's members.
  return row.Scan(r.ID, r.Network, r.AdvRouter, r.DeviceID, r.Metric, r.AreaID, r.FirstSeen,
                  r.LastSeen);
}
Status ScanASBR(const Row& row, ASBREntry& e) {
  return row.Scan(e.ID, e.ASBRID, e.AdvRouter, e.DeviceID, e.Metric, e.AreaID, e.FirstSeen,
                  e.LastSeen);
}
// Also serves as the first step of ScanExternalReport, so its twelve targets must stay in step
// with kExternalColumns for both row shapes.
Status ScanExternal(const Row& row, ExternalRoute& r) {
  return row.Scan(r.ID, r.Network, r.AdvRouter, r.DeviceID, r.MetricType, r.Metric, r.FwdAddr,
                  r.Tag, r.IsNSSA, r.AreaID, r.FirstSeen, r.LastSeen);
}
// The report row is the external row with two columns appended. The shared scanner takes positions
// 0 to 11, so the instance ID sits at 12 and its label at 13. Adding a column to kExternalColumns
// moves both indexes.
Status ScanExternalReport(const Row& row, ExternalRouteReport& r) {
  if (auto st = ScanExternal(row, r); !st) return st;
  if (auto st = row.ScanOne(12, r.ProtocolInstanceID); !st) return st;
  return row.ScanOne(13, r.ProtocolContext);
}
// Fields of StubNetwork that kStubColumns does not select, such as ReportedByCollectorID, are left
// at their defaults.
Status ScanStub(const Row& row, StubNetwork& s) {
  return row.Scan(s.ID, s.Network, s.DeviceID, s.Cost, s.AreaID, s.FirstSeen, s.LastSeen);
}
// The order is that of the aggregates in ListInterAreaRouteSummary: router count, metric range,
// area count, then the times.
Status ScanInterAreaSummary(const Row& row, InterAreaRouteSummary& s) {
  return row.Scan(s.Network, s.RouterCount, s.MinMetric, s.MaxMetric, s.AreaCount, s.FirstSeen,
                  s.LastSeen);
}
// HasNSSA comes from bool_or and IsNSSA from the grouping key. As is_nssa is part of that key, the
// two agree within a group.
Status ScanExternalSummary(const Row& row, ExternalRouteSummary& s) {
  return row.Scan(s.Network, s.MetricType, s.ASBRCount, s.MinMetric, s.MaxMetric, s.HasNSSA,
                  s.HasFwdAddr, s.FirstSeen, s.LastSeen, s.IsNSSA, s.ProtocolInstanceID,
                  s.ProtocolContext);
}

// All or nothing: the first row that fails to scan ends the call with its error, and the rows
// already read are dropped. No rows give an empty vector, not an error. Callers name T explicitly,
// because it cannot be deduced from a plain function passed as a std::function.
template <typename T>
Result<std::vector<T>> ScanAll(const Rows& rows, const std::function<Status(const Row&, T&)>& scan,
                               std::string_view phrase) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (Row row : rows) {
    // A fresh value-initialised record for each row keeps unselected fields at their defaults and
    // lets nothing carry over from the row before.
    T v{};
    if (auto st = scan(row, v); !st) return FailWrap(st.error(), phrase);
    out.push_back(std::move(v));
  }
  return out;
}

// ---- the paged runner ----

// One paged list: the count statement, and the page statement up to its ORDER BY.
// Both bind the area array as $1 and the search text (or prefix) as $2; the page
// binds limit and offset as $3 and $4.
struct PagedQuery {
  // A complete statement, run as it stands with two arguments.
  std::string count_sql;
  // Must end in white space, since RunPaged appends "ORDER BY" directly after it.
  std::string page_sql;
  // Pasted into the statement as SQL text, so it has to come from sanitizeOrderBy and never
  // straight from a caller.
  std::string order_by;
  // The three phrases are views; they are filled from string literals, which outlive the query.
  std::string_view count_phrase;
  std::string_view page_phrase;
  std::string_view scan_phrase;
};

// Runs the count first and the page second, as two statements over the same filter. An invalid
// area ID or pattern therefore shows up under the count phrase, before the page statement is
// built. Total is the number of matches regardless of limit and offset, so a page past the end has
// no records but a full Total.
template <typename T>
Result<RoutePage<T>> RunPaged(Store& s, const Context& ctx, const PagedQuery& q,
                              const std::vector<std::string>& area_ids, const std::string& text,
                              int64_t limit, int64_t offset,
                              const std::function<Status(const Row&, T&)>& scan) {
  RoutePage<T> page;
  auto count = s.QueryRow(ctx, q.count_sql, Args(area_ids, text));
  if (!count) return FailWrap(count.error(), q.count_phrase);
  if (auto st = count->Scan(page.Total); !st) return FailWrap(st.error(), q.count_phrase);

  PaginationParams p{limit, offset};
  // Raw caller values are made usable here: a limit of 0 or -5 becomes 100, 20000 becomes 10000,
  // and an offset of -7 becomes 0.
  p.NormalizeUpTo(kMaxStorePageLimit);
  std::string sql = q.page_sql;
  sql += "ORDER BY ";
  // A placeholder cannot stand for a column or a direction, which is why the order is concatenated
  // while limit and offset are bound.
  sql += q.order_by;
  sql += "\nLIMIT $3 OFFSET $4";
  // The first two arguments repeat those of the count, so one WHERE text with $1 and $2 fits both
  // statements.
  auto rows = s.Query(ctx, sql, Args(area_ids, text, p.Limit, p.Offset));
  if (!rows) return FailWrap(rows.error(), q.page_phrase);
  auto records = ScanAll<T>(*rows, scan, q.scan_phrase);
  // ScanAll has already put the scan phrase on the error; wrapping it again would double the
  // prefix.
  if (!records) return Fail(records.error());
  page.Records = std::move(*records);
  return page;
}

}  // namespace

// ---- route pages ----

Result<RoutePage<InterAreaRoute>> Store::ListInterAreaRoutesByAreasPaginated(
    const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
    const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir,
    int64_t limit, int64_t offset) {
  // An unknown key falls back to the list's default column but keeps the direction: "nonsense"
  // with "desc" orders by network, descending.
  std::string order = sanitizeOrderBy(sort_key, sort_dir, kInterAreaRouteSort);
  // One text feeds both count and page, so Total counts exactly the rows being paged. An empty
  // area list matches no row, because = ANY over an empty array is false; an ID that is no UUID
  // makes the cast, and so the call, fail.
  std::string where = "FROM inter_area_route\nWHERE area_id = ANY($1::uuid[]) AND " +
                      searchFilter("$2", validateSearchMode(search, search_mode),
                                   kNetworkText) +
                      "\n";
  // Initialised by position: count, page, order, then the count, list and scan phrases. Swapping
  // two phrases would still compile and only mislabel errors.
  PagedQuery q{"SELECT count(*) " + where,
               std::string(kInterAreaColumns) + where,
               order,
               "count inter-area routes paginated",
               "list inter-area routes paginated",
               "scan inter-area route paginated"};
  return RunPaged<InterAreaRoute>(*this, ctx, q, area_ids, search, limit, offset, ScanInterArea);
}

Result<RoutePage<ASBREntry>> Store::ListASBREntriesByAreasPaginated(
    const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
    const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir,
    int64_t limit, int64_t offset) {
  std::string order = sanitizeOrderBy(sort_key, sort_dir, kASBREntrySort);
  // The search looks at the ASBR's own address, not at the advertising router.
  std::string where = "FROM asbr_entry\nWHERE area_id = ANY($1::uuid[]) AND " +
                      searchFilter("$2", validateSearchMode(search, search_mode),
                                   kASBRText) +
                      "\n";
  PagedQuery q{"SELECT count(*) " + where,
               std::string(kASBRColumns) + where,
               order,
               "count asbr entries paginated",
               "list asbr entries paginated",
               "scan asbr entry paginated"};
  return RunPaged<ASBREntry>(*this, ctx, q, area_ids, search, limit, offset, ScanASBR);
}

Result<RoutePage<ExternalRoute>> Store::ListExternalRoutesByAreasPaginated(
    const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
    const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir,
    int64_t limit, int64_t offset) {
  std::string order = sanitizeOrderBy(sort_key, sort_dir, kExternalRouteSort);
  // The join to area supplies area_type for kExternalVisible. Because the condition is part of the
  // shared text, hidden routes are missing from Total as well as from the records.
  std::string where = "FROM external_route er\nJOIN area a ON a.id = er.area_id\n"
                      "WHERE er.area_id = ANY($1::uuid[]) AND " +
                      std::string(kExternalVisible) + " AND " +
                      searchFilter("$2", validateSearchMode(search, search_mode),
                                   kExternalNetworkText) +
                      "\n";
  // kExternalColumns has no trailing newline, so one is put between it and FROM.
  PagedQuery q{"SELECT count(*) " + where,
               std::string(kExternalColumns) + "\n" + where,
               order,
               "count external routes paginated",
               "list external routes paginated",
               "scan external route paginated"};
  return RunPaged<ExternalRoute>(*this, ctx, q, area_ids, search, limit, offset, ScanExternal);
}

Result<RoutePage<StubNetwork>> Store::ListStubNetworksPaginated(
    const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
    const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir,
    int64_t limit, int64_t offset) {
  std::string order = sanitizeOrderBy(sort_key, sort_dir, kStubNetworkSort);
  // The page needs the join for the last_seen expression of kStubColumns; the count carries it
  // too, as both share this text.
  std::string where = "FROM stub_network" + std::string(kSightingJoin) + "\nWHERE area_id = ANY($1::uuid[]) AND " +
                      searchFilter("$2", validateSearchMode(search, search_mode),
                                   kNetworkText) +
                      "\n";
  PagedQuery q{"SELECT count(*) " + where,
               std::string(kStubColumns) + where,
               order,
               "count stub networks paginated",
               "list stub networks paginated",
               "scan stub network paginated"};
  return RunPaged<StubNetwork>(*this, ctx, q, area_ids, search, limit, offset, ScanStub);
}

// ---- summaries ----

Result<RoutePage<InterAreaRouteSummary>> Store::ListInterAreaRouteSummary(
    const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
    const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir,
    int64_t limit, int64_t offset) {
  std::string order = sanitizeOrderBy(sort_key, sort_dir, kInterAreaRouteSummarySort);
  std::string grouped = "FROM inter_area_route\nWHERE area_id = ANY($1::uuid[]) AND " +
                        searchFilter("$2", validateSearchMode(search, search_mode),
                                     kNetworkText) +
                        "\nGROUP BY inter_area_route.network\n";
  // A bare count(*) with GROUP BY would return one row per group. Counting over the subquery
  // returns a single number, the count of groups, and 0 when there are none.
  PagedQuery q{"SELECT count(*) FROM (SELECT 1 " + grouped + ") groups",
               "SELECT network::text AS network, count(DISTINCT device_id) AS router_count,\n"
               "       min(metric) AS min_metric, max(metric) AS max_metric,\n"
               "       count(DISTINCT area_id) AS area_count, min(first_seen) AS first_seen,\n"
               "       max(last_seen) AS last_seen\n" +
                   grouped,
               order,
               "count inter-area route summary",
               "list inter-area route summary",
               "scan inter-area route summary"};
  return RunPaged<InterAreaRouteSummary>(*this, ctx, q, area_ids, search, limit, offset,
                                         ScanInterAreaSummary);
}

Result<RoutePage<ExternalRouteSummary>> Store::ListExternalRouteSummary(
    const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
    const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir,
    int64_t limit, int64_t offset) {
  std::string order = sanitizeOrderBy(sort_key, sort_dir, kExternalRouteSummarySort);
  // A prefix gets one row for each combination of metric type, NSSA flag and protocol instance, so
  // its metrics are never mixed across instances. The label is grouped as well because it is
  // selected without an aggregate.
  std::string grouped = "FROM external_route er\nJOIN area a ON a.id = er.area_id\n" +
                        std::string(kProtocolContextJoins) +
                        "WHERE er.area_id = ANY($1::uuid[]) AND " + std::string(kExternalVisible) +
                        " AND " +
                        searchFilter("$2", validateSearchMode(search, search_mode),
                                     kExternalNetworkText) +
                        "\nGROUP BY er.network, er.metric_type, er.is_nssa, pi.id, " +
                        std::string(kProtocolContext) + "\n";
  PagedQuery q{
      "SELECT count(*) FROM (SELECT 1 " + grouped + ") groups",
      "SELECT er.network::text AS network, er.metric_type AS metric_type,\n"
      "       count(DISTINCT er.device_id) AS asbr_count, min(er.metric) AS min_metric,\n"
      "       max(er.metric) AS max_metric, bool_or(er.is_nssa) AS has_nssa,\n"
      "       bool_or(er.fwd_addr IS NOT NULL AND host(er.fwd_addr) <> '0.0.0.0') AS has_fwd_addr,\n"
      "       min(er.first_seen) AS first_seen, max(er.last_seen) AS last_seen,\n"
      "       er.is_nssa AS is_nssa, pi.id::text AS protocol_instance_id,\n"
      "       " +
          std::string(kProtocolContext) + " AS protocol_context\n" + grouped,
      order,
      "count external route summary",
      "list external route summary",
      "scan external route summary"};
  return RunPaged<ExternalRouteSummary>(*this, ctx, q, area_ids, search, limit, offset,
                                        ScanExternalSummary);
}

// ---- the routes of one prefix ----

Result<RoutePage<InterAreaRoute>> Store::ListInterAreaRoutesByNetwork(
    const Context& ctx, const std::vector<std::string>& area_ids, const std::string& network,
    const std::string& sort_key, const std::string& sort_dir, int64_t limit, int64_t offset) {
  static const std::string where =
      "FROM inter_area_route\nWHERE area_id = ANY($1::uuid[]) AND network::text = $2\n";
  PagedQuery q{"SELECT count(*) " + where,
               std::string(kInterAreaColumns) + where,
               sanitizeOrderBy(sort_key, sort_dir, kInterAreaRoutesByNetworkSort),
               "count inter-area routes by network",
               "list inter-area routes by network",
               "scan inter-area route by network"};
  return RunPaged<InterAreaRoute>(*this, ctx, q, area_ids, network, limit, offset, ScanInterArea);
}

Result<RoutePage<ExternalRouteReport>> Store::ListExternalRoutesByNetwork(
    const Context& ctx, const std::vector<std::string>& area_ids, const std::string& network,
    const std::string& sort_key, const std::string& sort_dir, int64_t limit, int64_t offset) {
  // The same visibility condition as in the lists, so asking for a hidden prefix by name gives an
  // empty page rather than the route. The joins supply the instance ID and label of each route.
  static const std::string where = "FROM external_route er\nJOIN area a ON a.id = er.area_id\n" +
                                   std::string(kProtocolContextJoins) +
                                   "WHERE er.area_id = ANY($1::uuid[]) AND " +
                                   std::string(kExternalVisible) +
                                   " AND er.network::text = $2\n";
  // The two columns appended after kExternalColumns land at positions 12 and 13, where
  // ScanExternalReport expects them.
  PagedQuery q{"SELECT count(*) " + where,
               std::string(kExternalColumns) + ", pi.id::text AS protocol_instance_id, " +
                   std::string(kProtocolContext) + " AS protocol_context\n" + where,
               sanitizeOrderBy(sort_key, sort_dir, kExternalRoutesByNetworkSort),
               "count external routes by network",
               "list external routes by network",
               "scan external route by network"};
  return RunPaged<ExternalRouteReport>(*this, ctx, q, area_ids, network, limit, offset,
                                       ScanExternalReport);
}

// ---- distinct prefixes and per-device lists ----

Result<int64_t> Store::CountDistinctStubNetworks(const Context& ctx,
                                                 const std::vector<std::string>& area_ids,
                                                 const std::string& search,
                                                 const std::string& search_mode) {
  // Counts prefixes, not rows: one prefix reported by two devices counts once here but twice in
  // the Total of ListStubNetworksPaginated. No sighting join is needed, as no time is read.
  std::string sql = "SELECT count(DISTINCT network) FROM stub_network\n"
                    "WHERE area_id = ANY($1::uuid[]) AND " +
                    searchFilter("$2", validateSearchMode(search, search_mode), kNetworkText);
  auto row = QueryRow(ctx, sql, Args(area_ids, search));
  if (!row) return FailWrap(row.error(), "count distinct stub networks");
  // An aggregate without GROUP BY returns one row even when nothing matches, so an empty scope
  // scans 0 and is no error.
  int64_t n = 0;
  if (auto st = row->Scan(n); !st) return FailWrap(st.error(), "count distinct stub networks");
  return n;
}

// Returns every stub network of the device across all areas, without a limit.
Result<std::vector<StubNetwork>> Store::ListStubNetworksByDevice(const Context& ctx,
                                                                 const std::string& device_id) {
  static const std::string sql = std::string(kStubColumns) +
                                 "FROM stub_network" + std::string(kSightingJoin) +
                                 " WHERE device_id = $1::uuid ORDER BY network";
  // A device ID that is no UUID fails in the cast and is reported under the list phrase, since no
  // count runs first.
  auto rows = Query(ctx, sql, Args(device_id));
  if (!rows) return FailWrap(rows.error(), "list stub networks by device");
  return ScanAll<StubNetwork>(*rows, ScanStub, "scan stub network by device");
}

Result<std::vector<ExternalRoute>> Store::ListExternalRoutesByDevice(const Context& ctx,
                                                                     const std::string& device_id) {
  // The area is joined only for the visibility condition; there is no area scope, so routes from
  // all areas of the device are listed. The order is by prefix text, as in the stub list.
  static const std::string sql = std::string(kExternalColumns) +
                                 "\nFROM external_route er\nJOIN area a ON a.id = er.area_id\n"
                                 "WHERE er.device_id = $1::uuid AND " +
                                 std::string(kExternalVisible) + "\nORDER BY network";
  auto rows = Query(ctx, sql, Args(device_id));
  if (!rows) return FailWrap(rows.error(), "list external routes by device");
  return ScanAll<ExternalRoute>(*rows, ScanExternal, "scan external route by device");
}

}  // namespace lantix::store::postgres
