// Look-ups over the routing hierarchy: facts about sets of areas (one statement per
// call, the IDs as one array parameter), the IDs below or above a scope, the paged
// lists of one level under one parent, and the tombstones of deleted areas.
#include <fmt/format.h>

#include "internal/store/postgres/hierarchy_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using namespace hierarchy;

namespace {

// The map operations: an empty list answers at once; otherwise one statement whose
// first column is the area ID and whose further columns `scan` reads into the value.
template <typename V, typename ScanFn>
Result<std::unordered_map<std::string, V>> AreaMap(Store& s, const Context& ctx,
                                                   const std::vector<std::string>& area_ids,
                                                   std::string_view sql,
                                                   std::string_view query_phrase,
                                                   std::string_view scan_phrase, ScanFn&& scan) {
  // IDs that match no row get no entry, so a caller has to look an area up with find or count
  // rather than assume that each requested ID is a key.
  std::unordered_map<std::string, V> out;
  if (area_ids.empty()) return out;
  // The list is bound as it came, duplicates included: `= ANY` tests each area row once, so an ID
  // given twice still yields one row.
  auto rows = s.Query(ctx, sql, Args(area_ids));
  if (!rows) return FailWrap(rows.error(), query_phrase);
  // The number of requested IDs serves only as a size hint; unknown or repeated IDs leave the map
  // smaller.
  out.reserve(area_ids.size());
  for (const Row& row : *rows) {
    // The reader keeps its column position between calls: the ID takes column 0 here, and `scan`
    // goes on from column 1 with the same reader.
    ColumnReader r(row);
    std::string id;
    V v{};
    if (auto st = r.Read(id); !st) return FailWrap(st.error(), scan_phrase);
    if (auto st = scan(r, v); !st) return FailWrap(st.error(), scan_phrase);
    // The ID is moved into the key only after both reads have succeeded. The first unreadable row
    // ends the call with an error, and the entries gathered so far are dropped.
    out[std::move(id)] = std::move(v);
  }
  return out;
}

// Gives the variadic Read the (reader, value) signature AreaMap calls, for the maps whose value is
// a single text column.
Status ReadText(ColumnReader& r, std::string& v) { return r.Read(v); }

// The FROM pieces begin with a space because they are joined to the select list without a
// separator. Their aliases (a, p, d, s, n) are the ones the select lists below use, so renaming
// one means changing both. The joins are inner: an area whose chain is broken gives no row and is
// missing from the answer.
constexpr std::string_view kAreaToInstance =
    " FROM area a JOIN protocol_instance p ON p.id = a.protocol_instance_id";
// Stops at the routing domain because that row already holds as_id; an AS ID needs no join to
// autonomous_system.
constexpr std::string_view kAreaToDomain =
    " FROM area a JOIN protocol_instance p ON p.id = a.protocol_instance_id"
    " JOIN routing_domain d ON d.id = p.routing_domain_id";
constexpr std::string_view kAreaToNetwork =
    " FROM area a JOIN protocol_instance p ON p.id = a.protocol_instance_id"
    " JOIN routing_domain d ON d.id = p.routing_domain_id"
    " JOIN autonomous_system s ON s.id = d.as_id"
    " JOIN network n ON n.id = s.network_id";
// Needs the area table under the alias a and the ID array as $1. The cast covers the whole array,
// so one text that is not a UUID fails the statement instead of simply matching nothing.
constexpr std::string_view kWhereAreas = " WHERE a.id = ANY($1::uuid[])";

// Puts the area ID first, where AreaMap expects its key. Sql("p.protocol", kAreaToInstance) gives
// "SELECT a.id::text, p.protocol FROM area a JOIN protocol_instance p ON ... WHERE a.id =
// ANY($1::uuid[])". Both arguments become SQL text, so they must be fixed strings and never
// values.
std::string Sql(std::string_view select, std::string_view from) {
  return fmt::format("SELECT a.id::text, {}{}{}", select, from, kWhereAreas);
}

// The paged-list shape: normalise, count, read the page.
template <typename T, typename ScanFn>
Result<store::HierarchyPage<T>> Paged(Store& s, const Context& ctx, store::PaginationParams page,
                                      std::string_view count_sql, std::string_view select_sql,
                                      std::optional<std::string> parent_id,
                                      std::string_view count_phrase, std::string_view page_phrase,
                                      std::string_view scan_phrase, ScanFn&& scan) {
  // Works on this function's own copy and has to come before the page is bound: a zero, negative
  // or oversized limit and a negative offset are brought into range here, not by the SQL.
  page.Normalize();
  Args count_args;
  // The parent, when there is one, is $1 in both statements, which moves limit and offset to $2
  // and $3. Without a parent they are $1 and $2, so `select_sql` has to number its parameters to
  // match.
  if (parent_id) count_args.Add(*parent_id);
  auto counted = s.Query(ctx, count_sql, count_args);
  if (!counted) return FailWrap(counted.error(), count_phrase);
  // Total counts every row under the parent, whatever the page. An offset past the end is no
  // error: it gives the full Total with empty Records.
  store::HierarchyPage<T> out;
  // count(*) without grouping returns exactly one row, so there is no "no rows" case to handle
  // before the scan.
  if (auto st = counted->Scan(out.Total); !st) return FailWrap(st.error(), count_phrase);
  // Starting from a copy of the count's arguments keeps the parent at $1; the page of an AS list,
  // for example, is bound as {network_id, limit, offset}.
  Args page_args = count_args;
  page_args.Add(page.Limit);
  page_args.Add(page.Offset);
  auto records = QueryList<T>(s, ctx, select_sql, page_args, page_phrase, scan_phrase, scan);
  // QueryList has already wrapped the error in the page or scan phrase, so it is passed on as it
  // is; wrapping it again would stack a second phrase in front.
  if (!records) return std::unexpected(records.error());
  out.Records = std::move(*records);
  return out;
}

}  // namespace

// ---- facts about sets of areas ----

Result<std::unordered_map<std::string, std::string>> Store::GetAreaLabels(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  // Built on the first call and shared afterwards, which works because the text holds no value
  // from the caller; the IDs arrive as $1.
  static const std::string kSQL = Sql("a.area_id", " FROM area a");
  return AreaMap<std::string>(*this, ctx, area_ids, kSQL, "get area labels", "scan area label",
                              ReadText);
}

Result<std::unordered_map<std::string, store::AreaLabelAndType>> Store::GetAreaLabelsAndTypes(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  // The order of the columns is the contract with the lambda below: Read fills Label and then
  // AreaType by position, not by name.
  static const std::string kSQL = Sql("a.area_id, a.area_type", " FROM area a");
  return AreaMap<store::AreaLabelAndType>(
      *this, ctx, area_ids, kSQL, "get area labels and types", "scan area label and type",
      [](ColumnReader& r, store::AreaLabelAndType& v) { return r.Read(v.Label, v.AreaType); });
}

Result<std::unordered_map<std::string, std::string>> Store::GetAreaDisplayNames(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  static const std::string kSQL = Sql("COALESCE(NULLIF(a.name, ''), a.area_id)", " FROM area a");
  return AreaMap<std::string>(*this, ctx, area_ids, kSQL, "get area display names",
                              "scan area display name", ReadText);
}

Result<std::unordered_map<std::string, std::string>> Store::GetAreaAddressFamilies(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  // The address family is a column of the protocol instance, so all areas of one instance give the
  // same value.
  static const std::string kSQL = Sql("p.address_family", kAreaToInstance);
  return AreaMap<std::string>(*this, ctx, area_ids, kSQL, "get area address families",
                              "scan area address family", ReadText);
}

Result<std::unordered_map<std::string, store::AreaScope>> Store::GetAreaScopes(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  static const std::string kSQL =
      Sql("p.protocol, p.process_id, p.address_family, a.area_id", kAreaToInstance);
  return AreaMap<store::AreaScope>(*this, ctx, area_ids, kSQL, "get area scopes", "scan area scope",
                                   [](ColumnReader& r, store::AreaScope& v) {
                                     // AreaID receives the label (a.area_id, such as "level-2"),
                                     // not the UUID; the UUID is the key of the map.
                                     return r.Read(v.Protocol, v.ProcessID, v.AddressFamily,
                                                   v.AreaID);
                                   });
}

Result<std::unordered_map<std::string, std::string>> Store::GetAreaProtocols(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  static const std::string kSQL = Sql("p.protocol", kAreaToInstance);
  return AreaMap<std::string>(*this, ctx, area_ids, kSQL, "get area protocols",
                              "scan area protocol", ReadText);
}

Result<std::unordered_map<std::string, std::string>> Store::GetAreaASIDs(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  // Reads the AS from the domain that holds the area's instance. Parent links play no part, so an
  // area of a nested domain needs no walk upwards.
  static const std::string kSQL = Sql("d.as_id::text", kAreaToDomain);
  return AreaMap<std::string>(*this, ctx, area_ids, kSQL, "get area as ids", "scan area as id",
                              ReadText);
}

Result<std::unordered_map<std::string, std::string>> Store::GetAreaProtocolInstanceIDs(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  // The instance ID is a column of the area itself, so unlike the look-ups above this one also
  // answers where the rest of the chain is broken.
  static const std::string kSQL = Sql("a.protocol_instance_id::text", " FROM area a");
  return AreaMap<std::string>(*this, ctx, area_ids, kSQL, "get area protocol instance ids",
                              "scan area pi id", ReadText);
}

Result<std::unordered_map<std::string, store::AreaHierarchy>> Store::GetAreaHierarchy(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  // The AS name may be null and is read as empty text. The inner joins need the whole chain: an
  // area without a network at its top is absent, not half filled.
  static const std::string kSQL =
      Sql("p.id::text, p.protocol, p.process_id, p.address_family, d.id::text, d.name,"
          " s.id::text, s.asn, COALESCE(s.name, ''), n.id::text, n.name",
          kAreaToNetwork);
  return AreaMap<store::AreaHierarchy>(
      *this, ctx, area_ids, kSQL, "get area hierarchy", "scan area hierarchy",
      [](ColumnReader& r, store::AreaHierarchy& v) {
        // These eleven fields stand in the order of the eleven columns selected above. Several
        // neighbours are text, so swapping two of them would still read without an error; change
        // both lists together.
        return r.Read(v.ProtocolInstanceID, v.Protocol, v.ProcessID, v.AddressFamily,
                      v.RoutingDomainID, v.RoutingDomainName, v.ASID, v.ASN, v.ASName,
                      v.NetworkID, v.NetworkName);
      });
}

Result<std::vector<std::string>> Store::ListAreaIDsForDevice(const Context& ctx,
                                                             const std::string& device_id) {
  // Reads the membership table alone, so a device without memberships and an unknown device both
  // give an empty list. The order of the IDs is not defined.
  return QueryTexts(*this, ctx,
                    "SELECT area_id::text FROM device_area_membership WHERE device_id = $1::uuid",
                    Args(device_id), "list area IDs for device", "scan area ID");
}

// ---- IDs below or above a scope ----

Result<std::vector<std::string>> Store::ListPIIDsByRoutingDomain(
    const Context& ctx, const std::string& routing_domain_id) {
  // UNION (not UNION ALL) visits each domain once, so a loop of parent links ends.
  return QueryTexts(*this, ctx,
                    "WITH RECURSIVE doms(id) AS ("
                    "  SELECT id FROM routing_domain WHERE id = $1::uuid"
                    "  UNION"
                    "  SELECT r.id FROM routing_domain r JOIN doms ON r.parent_id = doms.id)"
                    " SELECT p.id::text FROM protocol_instance p"
                    " JOIN doms ON doms.id = p.routing_domain_id",
                    Args(routing_domain_id), "list PI IDs by routing domain", "scan PI ID");
}

Result<std::vector<std::string>> Store::ListPIIDsByNetwork(const Context& ctx,
                                                           const std::string& network_id) {
  // No recursion is needed here: each domain, nested or not, carries its own as_id, so the plain
  // joins reach the instances of all levels.
  return QueryTexts(*this, ctx,
                    "SELECT p.id::text FROM protocol_instance p"
                    " JOIN routing_domain d ON d.id = p.routing_domain_id"
                    " JOIN autonomous_system s ON s.id = d.as_id"
                    " WHERE s.network_id = $1::uuid",
                    Args(network_id), "list PI IDs by network", "scan PI ID");
}

Result<std::vector<std::string>> Store::ListASIDsByAreaIDs(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  if (area_ids.empty()) return std::vector<std::string>{};
  // Several areas can lie in one AS; DISTINCT lists that AS once. The order of the result is not
  // defined.
  static const std::string kSQL =
      fmt::format("SELECT DISTINCT d.as_id::text{}{}", kAreaToDomain, kWhereAreas);
  return QueryTexts(*this, ctx, kSQL, Args(area_ids), "list AS IDs by area IDs", "scan AS ID");
}

Result<std::vector<std::string>> Store::ListNetworkIDsByAreaIDs(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  if (area_ids.empty()) return std::vector<std::string>{};
  // The IN subquery lists a network once however many of the areas lie in it. A join with DISTINCT
  // would not do, since PostgreSQL then accepts ORDER BY n.name only if the name is selected too.
  // The placeholder stands inside the parentheses because the area filter belongs to the subquery.
  static const std::string kSQL = fmt::format(
      "SELECT n.id::text FROM network n WHERE n.id IN ("
      "SELECT s.network_id FROM area a"
      " JOIN protocol_instance p ON p.id = a.protocol_instance_id"
      " JOIN routing_domain d ON d.id = p.routing_domain_id"
      " JOIN autonomous_system s ON s.id = d.as_id{})"
      " ORDER BY n.name",
      kWhereAreas);
  return QueryTexts(*this, ctx, kSQL, Args(area_ids), "list network IDs by area IDs",
                    "scan network ID");
}

Result<std::unordered_map<int64_t, std::string>> Store::ListASIDsByNumbers(
    const Context& ctx, const std::vector<int64_t>& asns) {
  std::unordered_map<int64_t, std::string> out;
  if (asns.empty()) return out;
  // Nothing ties a number to one network here, so it can match several rows.
  auto rows = Query(ctx, "SELECT asn, id::text FROM autonomous_system WHERE asn = ANY($1::bigint[])",
                    Args(asns));
  if (!rows) return FailWrap(rows.error(), "list AS ids by numbers");
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    int64_t asn = 0;
    std::string id;
    if (auto st = row.Scan(asn, id); !st) return FailWrap(st.error(), "scan AS id");
    // A later row with the same number replaces the earlier one, and without an ORDER BY it is not
    // defined which ID stays. Numbers that match no AS get no entry.
    out[asn] = std::move(id);
  }
  return out;
}

// ---- paged lists ----

Result<store::HierarchyPage<store::Network>> Store::ListNetworksPaginated(
    const Context& ctx, store::PaginationParams page) {
  // There is no parent here, so limit and offset are $1 and $2, and the count runs without
  // parameters.
  static const std::string kSQL = NetworkSelect() + "ORDER BY n.name LIMIT $1 OFFSET $2";
  return Paged<store::Network>(*this, ctx, page, "SELECT count(*) FROM network", kSQL,
                               std::nullopt, "count networks", "list networks paginated",
                               "scan network", ScanNetwork);
}

Result<store::HierarchyPage<store::AutonomousSystem>> Store::ListASByNetworkPaginated(
    const Context& ctx, const std::string& network_id, store::PaginationParams page) {
  // The alias s comes from ASSelect; the count statement names the table without an alias, so the
  // condition is written twice and both copies have to select the same rows.
  static const std::string kSQL =
      ASSelect() + "WHERE s.network_id = $1::uuid ORDER BY s.asn LIMIT $2 OFFSET $3";
  return Paged<store::AutonomousSystem>(
      *this, ctx, page, "SELECT count(*) FROM autonomous_system WHERE network_id = $1::uuid", kSQL,
      network_id, "count AS", "list AS paginated", "scan AS", ScanAS);
}

Result<store::HierarchyPage<store::RoutingDomain>> Store::ListRoutingDomainsByASPaginated(
    const Context& ctx, const std::string& as_id, store::PaginationParams page) {
  // Filters on the domain's AS and not on its parent, so domains of all nesting levels share one
  // flat list sorted by name.
  static const std::string kSQL =
      RoutingDomainSelect() + "WHERE d.as_id = $1::uuid ORDER BY d.name LIMIT $2 OFFSET $3";
  return Paged<store::RoutingDomain>(
      *this, ctx, page, "SELECT count(*) FROM routing_domain WHERE as_id = $1::uuid", kSQL, as_id,
      "count routing domains", "list routing domains paginated", "scan routing domain",
      ScanRoutingDomain);
}

Result<store::HierarchyPage<store::ProtocolInstance>> Store::ListProtocolInstancesByRDPaginated(
    const Context& ctx, const std::string& routing_domain_id, store::PaginationParams page) {
  // Lists the instances attached to this very domain; ListPIIDsByRoutingDomain is the one that
  // also descends into nested domains.
  static const std::string kSQL =
      ProtocolInstanceSelect() +
      "WHERE p.routing_domain_id = $1::uuid ORDER BY p.protocol, p.process_id, p.address_family"
      " LIMIT $2 OFFSET $3";
  return Paged<store::ProtocolInstance>(
      *this, ctx, page, "SELECT count(*) FROM protocol_instance WHERE routing_domain_id = $1::uuid",
      kSQL, routing_domain_id, "count protocol instances", "list protocol instances paginated",
      "scan protocol instance", ScanProtocolInstance);
}

Result<store::HierarchyPage<store::Area>> Store::ListAreasByProtocolInstancePaginated(
    const Context& ctx, const std::string& protocol_instance_id, store::PaginationParams page) {
  static const std::string kSQL =
      AreaSelect() +
      "WHERE a.protocol_instance_id = $1::uuid ORDER BY a.area_id LIMIT $2 OFFSET $3";
  return Paged<store::Area>(
      *this, ctx, page, "SELECT count(*) FROM area WHERE protocol_instance_id = $1::uuid", kSQL,
      protocol_instance_id, "count areas", "list areas paginated", "scan area", ScanArea);
}

// ---- tombstones ----

Status Store::RecordDeletedAreas(const Context& ctx, const std::vector<std::string>& area_ids) {
  // Label, names and protocol are copied from the live rows, so this must run before the areas are
  // deleted. Afterwards the SELECT finds nothing, and the call succeeds without writing a
  // tombstone.
  if (area_ids.empty()) return Ok();
  // The chain is left-joined so that a tombstone is written even where it is broken.
  auto tag = Exec(ctx,
                  "INSERT INTO deleted_area (id, area_label, area_name, protocol, network_name,"
                  " deleted_at)"
                  " SELECT a.id, a.area_id, a.name, COALESCE(p.protocol, ''),"
                  " COALESCE(n.name, ''), NOW()"
                  " FROM area a"
                  " LEFT JOIN protocol_instance p ON p.id = a.protocol_instance_id"
                  " LEFT JOIN routing_domain d ON d.id = p.routing_domain_id"
                  " LEFT JOIN autonomous_system s ON s.id = d.as_id"
                  " LEFT JOIN network n ON n.id = s.network_id"
                  " WHERE a.id = ANY($1::uuid[])"
                  " ON CONFLICT (id) DO UPDATE SET area_label = EXCLUDED.area_label,"
                  " area_name = EXCLUDED.area_name, protocol = EXCLUDED.protocol,"
                  " network_name = EXCLUDED.network_name, deleted_at = NOW()",
                  Args(area_ids));
  // Only a failed statement is an error; the number of rows written is not checked, so unknown IDs
  // pass silently. An ID given twice is fine because the SELECT yields its area once; ON CONFLICT
  // DO UPDATE would refuse to touch one row twice in a statement.
  if (!tag) return FailWrap(tag.error(), "record deleted areas");
  return Ok();
}

Result<std::vector<store::DeletedArea>> Store::ListDeletedAreas(const Context& ctx) {
  // Only area_name needs COALESCE: it is stored as the area had it, null included, whereas
  // RecordDeletedAreas already turns a missing protocol or network name into empty text.
  return QueryList<store::DeletedArea>(
      *this, ctx,
      "SELECT id::text, area_label, COALESCE(area_name, ''), protocol, network_name, deleted_at"
      " FROM deleted_area ORDER BY deleted_at DESC",
      Args(), "list deleted areas", "scan deleted area",
      [](ColumnReader& r, store::DeletedArea& v) {
        // Same order as the SELECT list; DeletedAt comes last.
        return r.Read(v.ID, v.AreaLabel, v.AreaName, v.Protocol, v.NetworkName, v.DeletedAt);
      });
}

}  // namespace lantix::store::postgres
