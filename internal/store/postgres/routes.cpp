// OSPF routes that cross area boundaries, per area: inter-area summaries, ASBR
// entries and external (AS-external or NSSA) routes. The engine rewrites an area's
// rows from every snapshot and sweeps what the snapshot no longer carries.
#include <string_view>

#include "internal/store/postgres/batch.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// ---- statements ----
// Inserted rows take first_seen and last_seen from NOW(); a refresh keeps id and
// first_seen. A null collector or forwarding address overwrites a stored one.

constexpr std::string_view kInterAreaConflict =
    "ON CONFLICT (network, device_id, area_id) DO UPDATE SET\n"
    "    adv_router = EXCLUDED.adv_router,\n"
    "    metric = EXCLUDED.metric,\n"
    "    reported_by_collector_id = EXCLUDED.reported_by_collector_id,\n"
    "    last_seen = NOW()";

// An ASBR is identified per reporting device and area, so one ASBR known to two devices in the
// same area keeps two rows. PostgreSQL accepts this conflict target only if a unique index or
// constraint covers exactly these three columns. They are absent from the SET list because they
// already match when the update branch runs.
constexpr std::string_view kASBRConflict =
    "ON CONFLICT (asbr_id, device_id, area_id) DO UPDATE SET\n"
    "    adv_router = EXCLUDED.adv_router,\n"
    "    metric = EXCLUDED.metric,\n"
    "    reported_by_collector_id = EXCLUDED.reported_by_collector_id,\n"
    "    last_seen = NOW()";

// Keyed by advertising router: the device behind the router may change.
constexpr std::string_view kExternalConflict =
    "ON CONFLICT (network, adv_router, area_id) DO UPDATE SET\n"
    "    device_id = EXCLUDED.device_id,\n"
    "    metric_type = EXCLUDED.metric_type,\n"
    "    metric = EXCLUDED.metric,\n"
    "    fwd_addr = EXCLUDED.fwd_addr,\n"
    "    tag = EXCLUDED.tag,\n"
    "    is_nssa = EXCLUDED.is_nssa,\n"
    "    reported_by_collector_id = EXCLUDED.reported_by_collector_id,\n"
    "    last_seen = NOW()";

// Built once on the first call and returned by reference, which stays valid for the rest of the
// program. RETURNING gives a row for an insert and for a refresh alike, because the conflict
// branch is DO UPDATE; with DO NOTHING a conflict would return no row and UpsertOne would have
// nothing to scan.
const std::string& UpsertInterAreaSQL() {
  static const std::string sql =
      "INSERT INTO inter_area_route (network, adv_router, device_id, metric, area_id,\n"
      "    reported_by_collector_id, first_seen, last_seen)\n"
      "VALUES ($1::cidr, $2::inet, $3::uuid, $4::integer, $5::uuid, $6::uuid, NOW(), NOW())\n" +
      std::string(kInterAreaConflict) + "\nRETURNING id::text, first_seen, last_seen";
  return sql;
}

// $1 and $2 are both inet, so the casts cannot tell the ASBR from the advertising router; only the
// order in BindASBR keeps them apart.
const std::string& UpsertASBRSQL() {
  static const std::string sql =
      "INSERT INTO asbr_entry (asbr_id, adv_router, device_id, metric, area_id,\n"
      "    reported_by_collector_id, first_seen, last_seen)\n"
      "VALUES ($1::inet, $2::inet, $3::uuid, $4::integer, $5::uuid, $6::uuid, NOW(), NOW())\n" +
      std::string(kASBRConflict) + "\nRETURNING id::text, first_seen, last_seen";
  return sql;
}

// Here area_id is $9 and the collector $10, after the external-only columns, unlike the two
// six-parameter statements above. A new column means changing this list, the placeholders,
// kExternalConflict, BindExternal and ExternalBatch together.
const std::string& UpsertExternalSQL() {
  static const std::string sql =
      "INSERT INTO external_route (network, adv_router, device_id, metric_type, metric,\n"
      "    fwd_addr, tag, is_nssa, area_id, reported_by_collector_id, first_seen, last_seen)\n"
      "VALUES ($1::cidr, $2::inet, $3::uuid, $4::smallint, $5::integer, $6::inet, $7::integer,\n"
      "    $8::boolean, $9::uuid, $10::uuid, NOW(), NOW())\n" +
      std::string(kExternalConflict) + "\nRETURNING id::text, first_seen, last_seen";
  return sql;
}

// ---- values, in the parameter order of the statements ----

void BindInterArea(Args& a, const InterAreaRoute& r) {
  // Position is the only link between a value and its column. The device, area and collector are
  // all uuid ($3, $5, $6), so swapping two of them would pass every cast and store wrong
  // references. InterAreaBatch uses this function too, and its column list stands in the same
  // order.
  a.Add(r.Network);
  a.Add(r.AdvRouter);
  a.Add(r.DeviceID);
  a.Add(r.Metric);
  a.Add(r.AreaID);
  a.Add(r.ReportedByCollectorID);
}

void BindASBR(Args& a, const ASBREntry& e) {
  // Same shape as BindInterArea with the ASBR address in place of the prefix; it has to agree with
  // both UpsertASBRSQL and the columns in ASBRBatch.
  a.Add(e.ASBRID);
  a.Add(e.AdvRouter);
  a.Add(e.DeviceID);
  a.Add(e.Metric);
  a.Add(e.AreaID);
  a.Add(e.ReportedByCollectorID);
}

void BindExternal(Args& a, const ExternalRoute& r) {
  // Ten values for $1 to $10. MetricType goes before Metric: one is cast to smallint and the other
  // to integer, so a small value in the wrong place would not be rejected.
  a.Add(r.Network);
  a.Add(r.AdvRouter);
  a.Add(r.DeviceID);
  a.Add(r.MetricType);
  a.Add(r.Metric);
  a.Add(r.FwdAddr);
  a.Add(r.Tag);
  a.Add(r.IsNSSA);
  a.Add(r.AreaID);
  a.Add(r.ReportedByCollectorID);
}

// Writes the values the database decided back into the caller's record. UpsertOne and the batch
// descriptors share it, so both paths set the same three fields. After a refresh FirstSeen is the
// stored, older time; after an insert it equals LastSeen, since NOW() is fixed for the whole
// transaction.
template <typename R>
void Fill(R& r, const std::string& id, Time first, Time last) {
  r.ID = id;
  r.FirstSeen = first;
  r.LastSeen = last;
}

// One single-row upsert: the statement, then id, first_seen and last_seen into `r`.
template <typename R>
Status UpsertOne(Store& s, const Context& ctx, const std::string& sql, const Args& args, R& r,
                 std::string_view phrase) {
  // Both failure exits come before Fill, so a failed upsert leaves the caller's record as it was
  // passed in.
  auto rows = s.QueryRow(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), phrase);
  std::string id;
  Time first{}, last{};
  // Scanning goes by position and follows the RETURNING list: id, first_seen, last_seen. The two
  // times have the same type, so reversing them would go unnoticed.
  if (auto st = rows->Scan(id, first, last); !st) return FailWrap(st.error(), phrase);
  Fill(r, id, first, last);
  return Ok();
}

// Describes the multi-row form of UpsertInterAreaSQL: same table, column order, casts and conflict
// clause. The key columns repeat the conflict target and must change with it. PostgreSQL rejects
// an INSERT with DO UPDATE that touches one row twice, so two routes equal in network, device and
// area cannot share a statement. The single-row hook leads back to Store::UpsertInterAreaRoute.
const OrdinalBatch<InterAreaRoute>& InterAreaBatch() {
  static const OrdinalBatch<InterAreaRoute> batch{
      .shape = {.table = "inter_area_route",
               .columns = {{"network", "{}::cidr"},
                           {"adv_router", "{}::inet"},
                           {"device_id", "{}::uuid"},
                           {"metric", "{}::integer"},
                           {"area_id", "{}::uuid"},
                           {"reported_by_collector_id", "{}::uuid"}},
               .on_conflict = kInterAreaConflict,
               .key_columns = {"network", "device_id", "area_id"},
               .nullable_key_columns = {}},
      .phrase = "upsert inter-area routes batch",
      .bind = BindInterArea,
      .single = [](const Context& ctx, Store& s,
                   InterAreaRoute& r) { return s.UpsertInterAreaRoute(ctx, r); },
      .fill = Fill<InterAreaRoute>,
      .chunk = 0};
  return batch;
}

// Multi-row counterpart of UpsertASBRSQL. The bind, single and fill hooks all work on ASBREntry,
// and the columns follow the order in which BindASBR adds its values.
const OrdinalBatch<ASBREntry>& ASBRBatch() {
  static const OrdinalBatch<ASBREntry> batch{
      .shape = {.table = "asbr_entry",
               .columns = {{"asbr_id", "{}::inet"},
                           {"adv_router", "{}::inet"},
                           {"device_id", "{}::uuid"},
                           {"metric", "{}::integer"},
                           {"area_id", "{}::uuid"},
                           {"reported_by_collector_id", "{}::uuid"}},
               .on_conflict = kASBRConflict,
               .key_columns = {"asbr_id", "device_id", "area_id"},
               .nullable_key_columns = {}},
      .phrase = "upsert asbr entries batch",
      .bind = BindASBR,
      .single = [](const Context& ctx, Store& s,
                   ASBREntry& e) { return s.UpsertASBREntry(ctx, e); },
      .fill = Fill<ASBREntry>,
      .chunk = 0};
  return batch;
}

// The key has adv_router where the other two batches have device_id. Two routes for one network,
// router and area that name devices X and Y are therefore the same row: written one after the
// other, they leave one row with device Y and the original id and first_seen.
const OrdinalBatch<ExternalRoute>& ExternalBatch() {
  static const OrdinalBatch<ExternalRoute> batch{
      .shape = {.table = "external_route",
               .columns = {{"network", "{}::cidr"},
                           {"adv_router", "{}::inet"},
                           {"device_id", "{}::uuid"},
                           {"metric_type", "{}::smallint"},
                           {"metric", "{}::integer"},
                           {"fwd_addr", "{}::inet"},
                           {"tag", "{}::integer"},
                           {"is_nssa", "{}::boolean"},
                           {"area_id", "{}::uuid"},
                           {"reported_by_collector_id", "{}::uuid"}},
               .on_conflict = kExternalConflict,
               .key_columns = {"network", "adv_router", "area_id"},
               .nullable_key_columns = {}},
      .phrase = "upsert external routes batch",
      .bind = BindExternal,
      .single = [](const Context& ctx, Store& s,
                   ExternalRoute& r) { return s.UpsertExternalRoute(ctx, r); },
      .fill = Fill<ExternalRoute>,
      .chunk = 0};
  return batch;
}

// ---- reads ----
// Prefixes as CIDR text (with the mask length), addresses as the bare host text. The
// host texts carry names of their own, so "ORDER BY asbr_id" orders by the stored
// address, while "ORDER BY network" orders by the selected text.

constexpr std::string_view kInterAreaSelect =
    "SELECT id::text, network::text AS network, host(adv_router) AS adv_router_host,\n"
    "       device_id::text, metric, area_id::text, first_seen, last_seen\n"
    "FROM inter_area_route\n";

// The eight columns are read by position in ScanASBR, so a column added or moved here must be
// added or moved there. The text ends in a newline and has no WHERE, which lets each caller append
// its own.
constexpr std::string_view kASBRSelect =
    "SELECT id::text, host(asbr_id) AS asbr_id_host, host(adv_router) AS adv_router_host,\n"
    "       device_id::text, metric, area_id::text, first_seen, last_seen\n"
    "FROM asbr_entry\n";

// Non-NSSA rows of areas that carry no AS-external advertisements are hidden.
constexpr std::string_view kExternalSelect =
    "SELECT er.id::text, er.network::text AS network, host(er.adv_router) AS adv_router_host,\n"
    "       er.device_id::text, er.metric_type, er.metric, host(er.fwd_addr) AS fwd_addr_host,\n"
    "       COALESCE(er.tag, 0), er.is_nssa, er.area_id::text, er.first_seen, er.last_seen\n"
    "FROM external_route er\n"
    "JOIN area a ON a.id = er.area_id\n"
    "WHERE (er.is_nssa OR a.area_type NOT IN ('stub', 'nssa', 'totally_stub', 'totally_nssa'))\n";

Result<std::vector<InterAreaRoute>> ScanInterArea(const Result<Rows>& rows,
                                                  std::string_view phrase) {
  // Takes the query's result unopened, so the list methods need no error check of their own. A
  // failed query is reported under the caller's phrase, a failed row under the fixed scan phrase.
  if (!rows) return FailWrap(rows.error(), phrase);
  std::vector<InterAreaRoute> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    InterAreaRoute r;
    // Follows the column order of kInterAreaSelect. The collector is not selected, so
    // ReportedByCollectorID keeps whatever a new InterAreaRoute starts with. One row that fails to
    // scan discards the whole list; no partial result is returned.
    if (auto st = row.Scan(r.ID, r.Network, r.AdvRouter, r.DeviceID, r.Metric, r.AreaID,
                           r.FirstSeen, r.LastSeen);
        !st)
      return FailWrap(st.error(), "scan inter-area route");
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<ASBREntry>> ScanASBR(const Result<Rows>& rows, std::string_view phrase) {
  // No matching rows is a success with an empty vector; an error comes only from the query or from
  // a row that fails to scan.
  if (!rows) return FailWrap(rows.error(), phrase);
  std::vector<ASBREntry> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    ASBREntry e;
    if (auto st = row.Scan(e.ID, e.ASBRID, e.AdvRouter, e.DeviceID, e.Metric, e.AreaID,
                           e.FirstSeen, e.LastSeen);
        !st)
      return FailWrap(st.error(), "scan asbr entry");
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<ExternalRoute>> ScanExternal(const Result<Rows>& rows,
                                                std::string_view phrase) {
  if (!rows) return FailWrap(rows.error(), phrase);
  std::vector<ExternalRoute> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    ExternalRoute r;
    // Twelve values in the order of kExternalSelect. A null tag arrives as 0 through COALESCE and
    // cannot be told from a stored 0, while a null forwarding address stays null because host() of
    // null is null.
    if (auto st = row.Scan(r.ID, r.Network, r.AdvRouter, r.DeviceID, r.MetricType, r.Metric,
                           r.FwdAddr, r.Tag, r.IsNSSA, r.AreaID, r.FirstSeen, r.LastSeen);
        !st)
      return FailWrap(st.error(), "scan external route");
    out.push_back(std::move(r));
  }
  return out;
}

// ---- sweeps ----

// `table` is one of this file's fixed table names, never caller text. A collector
// sweeps only its own rows and unattributed ones.
Result<int64_t> RemoveStale(Store& s, const Context& ctx, std::string_view table,
                            const std::string& area_id, Time cutoff,
                            const std::optional<std::string>& collector_id,
                            std::string_view phrase) {
  // A table name cannot be a bound parameter in PostgreSQL, so it is joined into the text; the
  // remaining values are bound.
  std::string sql = "DELETE FROM ";
  sql += table;
  // The comparison is strict: with a cutoff of 12:00:00, a row last seen at 11:59:59 goes and one
  // at exactly 12:00:00 stays. Since last_seen is the start time of the upserting transaction, a
  // cutoff later than that start would also remove rows just refreshed.
  sql += " WHERE area_id = $1::uuid AND last_seen < $2::timestamptz";
  Result<CommandTag> tag;
  if (collector_id) {
    // The parentheses keep the area and age conditions applied to both alternatives. With
    // collector C, an old row of C or of no collector is deleted, while one of collector D stays
    // however old. Each upsert overwrites the attribution, so a row belongs to whichever collector
    // wrote it last.
    sql += " AND (reported_by_collector_id = $3::uuid OR reported_by_collector_id IS NULL)";
    tag = s.Exec(ctx, sql, Args(area_id, cutoff, *collector_id));
  } else {
    // Without a collector the sweep covers the area's stale rows whatever their attribution. The
    // third argument is left out with its clause, because the number of bound values must match
    // the placeholders.
    tag = s.Exec(ctx, sql, Args(area_id, cutoff));
  }
  if (!tag) return FailWrap(tag.error(), phrase);
  // Finding nothing stale is a success that returns 0.
  return tag->RowsAffected();
}

}  // namespace

// ---- upserts ----

Status Store::UpsertInterAreaRoute(const Context& ctx, InterAreaRoute& r) {
  // The record is input and output: its fields are bound first, then UpsertOne fills in ID,
  // FirstSeen and LastSeen.
  Args args;
  args.Reserve(6);
  BindInterArea(args, r);
  return UpsertOne(*this, ctx, UpsertInterAreaSQL(), args, r, "upsert inter-area route");
}

Status Store::UpsertInterAreaRoutesBatch(const Context& ctx,
                                         std::span<InterAreaRoute* const> routes) {
  // The span holds pointers, so the fill hook can write ids and times into the caller's own
  // objects.
  return InterAreaBatch().Run(ctx, *this, routes);
}

Status Store::UpsertASBREntry(const Context& ctx, ASBREntry& e) {
  Args args;
  args.Reserve(6);
  BindASBR(args, e);
  return UpsertOne(*this, ctx, UpsertASBRSQL(), args, e, "upsert asbr entry");
}

Status Store::UpsertASBREntriesBatch(const Context& ctx, std::span<ASBREntry* const> entries) {
  return ASBRBatch().Run(ctx, *this, entries);
}

Status Store::UpsertExternalRoute(const Context& ctx, ExternalRoute& r) {
  Args args;
  // Ten matches the number of values BindExternal adds; the other two upserts bind six.
  args.Reserve(10);
  BindExternal(args, r);
  return UpsertOne(*this, ctx, UpsertExternalSQL(), args, r, "upsert external route");
}

Status Store::UpsertExternalRoutesBatch(const Context& ctx,
                                        std::span<ExternalRoute* const> routes) {
  // Area type plays no part in writing: a non-NSSA route in a stub area is stored, and only the
  // reads hide it.
  return ExternalBatch().Run(ctx, *this, routes);
}

// ---- reads ----

Result<std::vector<InterAreaRoute>> Store::ListInterAreaRoutesByArea(const Context& ctx,
                                                                     const std::string& area_id) {
  // Sorting by text puts a prefix starting with 10. before one starting with 9., so callers should
  // not expect numeric order.
  static const std::string sql =
      std::string(kInterAreaSelect) + "WHERE area_id = $1::uuid ORDER BY network";
  return ScanInterArea(Query(ctx, sql, Args(area_id)), "list inter-area routes by area");
}

Result<std::vector<InterAreaRoute>> Store::ListInterAreaRoutesByAreas(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  // ANY matches a row once even if its area id is repeated in the list, and an empty array matches
  // nothing. An id that is not a valid uuid fails the cast and with it the whole query.
  static const std::string sql =
      std::string(kInterAreaSelect) + "WHERE area_id = ANY($1::uuid[]) ORDER BY network";
  return ScanInterArea(Query(ctx, sql, Args(area_ids)), "list inter-area routes by areas");
}

Result<std::vector<InterAreaRoute>> Store::ListInterAreaRoutesByAreasAt(
    const Context& ctx, const std::vector<std::string>& area_ids, Time at) {
  // Filters on first appearance only; the values are the current ones. A route first seen at 10:00
  // and refreshed at 12:00 is returned for 11:00 with its 12:00 metric, is included for exactly
  // 10:00, and is left out for 09:59. Routes already swept do not come back.
  static const std::string sql = std::string(kInterAreaSelect) +
                                 "WHERE area_id = ANY($1::uuid[]) AND first_seen <= "
                                 "$2::timestamptz ORDER BY network";
  return ScanInterArea(Query(ctx, sql, Args(area_ids, at)), "list inter-area routes by areas at");
}

Result<std::vector<ASBREntry>> Store::ListASBREntriesByArea(const Context& ctx,
                                                            const std::string& area_id) {
  // Here the order is by address value, so 9. comes before 10., unlike the prefix lists.
  static const std::string sql =
      std::string(kASBRSelect) + "WHERE area_id = $1::uuid ORDER BY asbr_id";
  return ScanASBR(Query(ctx, sql, Args(area_id)), "list asbr entries by area");
}

Result<std::vector<ASBREntry>> Store::ListASBREntriesByAreas(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  static const std::string sql =
      std::string(kASBRSelect) + "WHERE area_id = ANY($1::uuid[]) ORDER BY asbr_id";
  return ScanASBR(Query(ctx, sql, Args(area_ids)), "list asbr entries by areas");
}

Result<std::vector<ASBREntry>> Store::ListASBREntriesByAreasAt(
    const Context& ctx, const std::vector<std::string>& area_ids, Time at) {
  // Same first_seen bound as the inter-area variant, inclusive of the given time.
  static const std::string sql = std::string(kASBRSelect) +
                                 "WHERE area_id = ANY($1::uuid[]) AND first_seen <= "
                                 "$2::timestamptz ORDER BY asbr_id";
  return ScanASBR(Query(ctx, sql, Args(area_ids, at)), "list asbr entries by areas at");
}

Result<std::vector<ExternalRoute>> Store::ListExternalRoutesByArea(const Context& ctx,
                                                                   const std::string& area_id) {
  // Goes through the list form with one id, so the area-type filter is shared and an error carries
  // the "by areas" phrase.
  return ListExternalRoutesByAreas(ctx, {area_id});
}

Result<std::vector<ExternalRoute>> Store::ListExternalRoutesByAreas(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  // kExternalSelect already contains a WHERE, so the condition is appended with AND. The
  // parentheses around its OR matter: AND binds tighter, and without them NSSA rows of every area
  // would pass the area filter.
  static const std::string sql =
      std::string(kExternalSelect) + "  AND er.area_id = ANY($1::uuid[])\nORDER BY network";
  return ScanExternal(Query(ctx, sql, Args(area_ids)), "list external routes by areas");
}

Result<std::vector<ExternalRoute>> Store::ListExternalRoutesByAreasAt(
    const Context& ctx, const std::vector<std::string>& area_ids, Time at) {
  // The joined area type is also the current one: if an area has since become a stub, its non-NSSA
  // rows are hidden even for an earlier time.
  static const std::string sql = std::string(kExternalSelect) +
                                 "  AND er.area_id = ANY($1::uuid[]) AND er.first_seen <= "
                                 "$2::timestamptz\nORDER BY network";
  return ScanExternal(Query(ctx, sql, Args(area_ids, at)), "list external routes by areas at");
}

// ---- sweeps ----

Result<int64_t> Store::RemoveStaleInterAreaRoutes(const Context& ctx, const std::string& area_id,
                                                  Time cutoff,
                                                  const std::optional<std::string>& collector_id) {
  // The shared sweep relies on this table, like the other two, having area_id, last_seen and
  // reported_by_collector_id columns.
  return RemoveStale(*this, ctx, "inter_area_route", area_id, cutoff, collector_id,
                     "remove stale inter-area routes");
}

Result<int64_t> Store::RemoveStaleASBREntries(const Context& ctx, const std::string& area_id,
                                              Time cutoff,
                                              const std::optional<std::string>& collector_id) {
  return RemoveStale(*this, ctx, "asbr_entry", area_id, cutoff, collector_id,
                     "remove stale asbr entries");
}

Result<int64_t> Store::RemoveStaleExternalRoutes(const Context& ctx, const std::string& area_id,
                                                 Time cutoff,
                                                 const std::optional<std::string>& collector_id) {
  // The delete does not join the area table, so stale rows that the list methods hide are removed
  // and counted as well.
  return RemoveStale(*this, ctx, "external_route", area_id, cutoff, collector_id,
                     "remove stale external routes");
}

}  // namespace lantix::store::postgres
