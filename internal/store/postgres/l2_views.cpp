// The layer-2 views: a network's picture, every network's, the island around chosen
// routing areas, and the searched, sorted page of neighbour rows with its summary.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "internal/store/postgres/l2_internal.h"
#include "internal/store/postgres/store.h"
#include "internal/store/postgres/tables.h"

namespace lantix::store::postgres {

namespace {

using store::L2DeviceNode;
using store::L2Neighbor;
using store::L2Topology;

// Columns of a device node (alias `d`), in the scanner's order.
constexpr std::string_view kDeviceColumns =
    "d.id::text, COALESCE(host(d.router_id), ''), COALESCE(d.hostname, ''), COALESCE(d.dns_name, ''), "
    "COALESCE(d.vendor, ''), COALESCE(d.device_type, ''), COALESCE(d.model, ''), COALESCE(d.platform, ''), "
    "ARRAY(SELECT m.network_id::text FROM device_network_membership m WHERE m.device_id = d.id ORDER BY 1), "
    "(SELECT count(*) FROM l2_neighbor x WHERE x.local_device_id = d.id AND NOT x.hidden), d.crawl_depth, "
    "(SELECT max(x.last_seen) FROM l2_neighbor x WHERE x.local_device_id = d.id OR x.remote_device_id = d.id), "
    "COALESCE((SELECT CASE WHEN st.consecutive_failures = 0 AND st.last_success_at IS NOT NULL THEN 'running' "
    " WHEN st.consecutive_failures > 0 THEN 'failing' ELSE 'unknown' END "
    " FROM snmp_target st WHERE st.device_id = d.id LIMIT 1), 'unknown')";
// Devices can share a hostname or have none, so the ID settles ties and keeps the order the same
// from one read to the next. Devices without a hostname come last.
constexpr std::string_view kDeviceOrder = "ORDER BY d.hostname NULLS LAST, d.id";

// The device is a member of an area whose hierarchy leads to network `net`.
std::string AreaMemberOf(std::string_view net) {
  // Climbs from the device's areas through protocol instance, routing domain and autonomous
  // system, the last of which names the network. The result is a condition to embed in a larger
  // statement, which must give the device table the alias `d`. `net` goes in as SQL text, so
  // callers pass an expression such as $1::uuid and bind the ID itself as a parameter.
  return fmt::format(
      "EXISTS (SELECT 1 FROM device_area_membership dam JOIN area ar ON ar.id = dam.area_id"
      " JOIN protocol_instance pi ON pi.id = ar.protocol_instance_id"
      " JOIN routing_domain rd ON rd.id = pi.routing_domain_id JOIN autonomous_system asys ON asys.id = rd.as_id"
      " WHERE dam.device_id = d.id AND asys.network_id = {})",
      net);
}

// The targets stand in the order of kDeviceColumns, at positions 0 to 12. A column added there
// needs a target at the same place here, and shifts whatever a statement selects after the list.
Status ScanDevice(const Row& row, L2DeviceNode& d) {
  return row.Scan(d.ID, d.RouterID, d.Hostname, d.DNSName, d.Vendor, d.DeviceType, d.Model, d.Platform, d.NetworkIDs,
                  d.NeighborCount, d.CrawlDepth, d.LastL2Seen, d.SNMPStatus);
}

// Stops at the first row that fails, so a caller gets the whole list or an error under its own
// phrase. No rows gives an empty list, not an error.
Result<std::vector<L2DeviceNode>> ScanDevices(const Rows& rows, std::string_view phrase) {
  std::vector<L2DeviceNode> out;
  for (Row row : rows) {
    L2DeviceNode d;
    if (auto st = ScanDevice(row, d); !st) return FailWrap(st.error(), phrase);
    out.push_back(std::move(d));
  }
  return out;
}

// Serves the views that read through ListL2NeighborsByNetwork; the global view filters in its SQL
// instead. The rows that stay keep their order.
std::vector<L2Neighbor> Visible(std::vector<L2Neighbor> rows) {
  std::erase_if(rows, [](const L2Neighbor& n) { return n.Hidden; });
  return rows;
}

// The expressions use the aliases `ln`, `d` and `n`, so they work only in a statement that joins
// all three, as the paginated list does.
const std::map<std::string, std::string, std::less<>>& L2NeighborSortColumns() {
  static const std::map<std::string, std::string, std::less<>> kColumns = {
      {"network", "n.name"},
      {"localDevice", "COALESCE(d.hostname, host(d.router_id))"},
      {"localPort", "ln.local_port_name"},
      {"remoteDevice", "COALESCE(ln.remote_sys_name, ln.remote_chassis_id)"},
      {"remotePort", "COALESCE(ln.remote_port_descr, ln.remote_port_id)"},
      {"remoteMgmtIP", "ln.remote_mgmt_ip"},
      {"protocol", "ln.protocol"},
      {"remotePlatform", "ln.remote_platform"},
      {"remoteChassisID", "ln.remote_chassis_id"},
      {"firstSeen", "ln.first_seen"},
      {"lastSeen", "ln.last_seen"},
  };
  return kColumns;
}

}  // namespace

Result<L2Topology> Store::GetL2Topology(const Context& ctx, const std::string& network_id) {
  // Every routing device of the network; a device that is in it by layer-2 membership
  // only while it has a visible row of the network to draw.
  const std::string sql = fmt::format(
      "SELECT {} FROM device d WHERE {} OR (EXISTS (SELECT 1 FROM device_network_membership m "
      " WHERE m.device_id = d.id AND m.network_id = $1::uuid) AND EXISTS (SELECT 1 FROM l2_neighbor x "
      " WHERE x.network_id = $1::uuid AND NOT x.hidden AND (x.local_device_id = d.id OR x.remote_device_id = d.id))) {}",
      kDeviceColumns, AreaMemberOf("$1::uuid"), kDeviceOrder);
  // The network ID stands in three places of the statement, one of them through AreaMemberOf, and
  // all share $1, so one argument serves them.
  auto rows = Query(ctx, sql, Args(network_id));
  if (!rows) return FailWrap(rows.error(), "get l2 topology devices");
  auto devices = ScanDevices(*rows, "scan l2 device");
  if (!devices) return Fail(devices.error());
  auto neighbors = ListL2NeighborsByNetwork(ctx, network_id);
  if (!neighbors) return Fail(neighbors.error());
  L2Topology t;
  t.Devices = std::move(*devices);
  // The device query ignores hidden rows, so they have to go here as well: a hidden row left in
  // could point at a device that the list above does not hold.
  t.Neighbors = Visible(std::move(*neighbors));
  return t;
}

Result<L2Topology> Store::GetL2TopologyGlobal(const Context& ctx) {
  // A device with an area membership is taken whether or not it has neighbours; other devices need
  // a visible row at either end. One known solely by a layer-2 membership is thus absent until
  // such a row touches it.
  const std::string sql = fmt::format(
      "SELECT {} FROM device d WHERE EXISTS (SELECT 1 FROM device_area_membership dam WHERE dam.device_id = d.id) "
      "OR EXISTS (SELECT 1 FROM l2_neighbor x WHERE NOT x.hidden "
      " AND (x.local_device_id = d.id OR x.remote_device_id = d.id)) {}",
      kDeviceColumns, kDeviceOrder);
  auto rows = Query(ctx, sql);
  if (!rows) return FailWrap(rows.error(), "get l2 topology global devices");
  auto devices = ScanDevices(*rows, "scan l2 global device");
  if (!devices) return Fail(devices.error());
  auto nrows = Query(ctx, fmt::format("SELECT {} FROM l2_neighbor ln WHERE NOT ln.hidden "
                                      "ORDER BY ln.local_device_id, ln.local_port_name",
                                      l2::kNeighborColumns));
  if (!nrows) return FailWrap(nrows.error(), "get l2 topology global neighbors");
  auto neighbors = l2::ScanNeighbors(*nrows, "scan l2 global neighbor");
  if (!neighbors) return Fail(neighbors.error());
  L2Topology t;
  t.Devices = std::move(*devices);
  t.Neighbors = std::move(*neighbors);
  return t;
}

// Starts from the devices of the chosen areas and follows neighbour rows outward in rounds.
// `known` holds the IDs already in `devices`, `seeds` the area devices whose own rows open the
// walk, and `reached` the devices found beyond the areas. Border devices are known but not seeds,
// so they are drawn and can be linked to, yet the walk does not leave through them into the next
// area.
Result<L2Topology> Store::GetL2TopologyByAreas(const Context& ctx, const std::string& network_id,
                                               const std::vector<std::string>& area_ids) {
  // An empty list means that no area is chosen, not that all are, and ends here before any query.
  if (area_ids.empty()) return L2Topology{};
  // Area devices with their border flag: also in an OSPF area outside the list while
  // the list holds an OSPF area. IS-IS levels do not bound physical neighbours.
  const std::string area_sql = fmt::format(
      "SELECT {}, (EXISTS (SELECT 1 FROM device_area_membership o JOIN area oa ON oa.id = o.area_id"
      "  JOIN protocol_instance op ON op.id = oa.protocol_instance_id"
      "  WHERE o.device_id = d.id AND NOT (o.area_id = ANY($2::uuid[])) AND op.protocol IN ('ospfv2', 'ospfv3'))"
      " AND EXISTS (SELECT 1 FROM area la JOIN protocol_instance lp ON lp.id = la.protocol_instance_id"
      "  WHERE la.id = ANY($2::uuid[]) AND lp.protocol IN ('ospfv2', 'ospfv3'))) "
      "FROM device d WHERE EXISTS (SELECT 1 FROM device_area_membership dam JOIN area ar ON ar.id = dam.area_id"
      " JOIN protocol_instance pi ON pi.id = ar.protocol_instance_id"
      " JOIN routing_domain rd ON rd.id = pi.routing_domain_id JOIN autonomous_system asys ON asys.id = rd.as_id"
      " WHERE dam.device_id = d.id AND dam.area_id = ANY($2::uuid[]) AND asys.network_id = $1::uuid) {}",
      kDeviceColumns, kDeviceOrder);
  auto arows = Query(ctx, area_sql, Args(network_id, area_ids));
  if (!arows) return FailWrap(arows.error(), "get l2 topology by areas (devices)");
  std::vector<L2DeviceNode> devices;
  std::set<std::string> known, seeds;
  for (Row row : *arows) {
    L2DeviceNode d;
    bool border = false;
    if (auto st = ScanDevice(row, d); !st) return FailWrap(st.error(), "scan l2 area device");
    // The border flag follows the thirteen device columns, hence position 13 counted from 0. With
    // OSPF area A in the list, a device in A and in an unlisted OSPF area B is a border device;
    // one in A and in an IS-IS level is not.
    if (auto st = row.ScanOne(13, border); !st) return FailWrap(st.error(), "scan l2 area device");
    known.insert(d.ID);
    if (!border) seeds.insert(d.ID);
    devices.push_back(std::move(d));
  }
  auto all = ListL2NeighborsByNetwork(ctx, network_id);
  if (!all) return Fail(all.error());
  const std::vector<L2Neighbor> rows = Visible(std::move(*all));

  std::vector<L2Neighbor> result;
  std::set<std::string> in_result;
  auto join = [&](const L2Neighbor& n) {
    // Later passes meet the same rows again, so the ID set lets each into the result once.
    if (in_result.insert(n.ID).second) result.push_back(n);
  };
  // Reads the nodes of newly reached devices; an ID the query no longer returns (the
  // device was deleted meanwhile) is dropped, so the walk cannot repeat for ever.
  auto read_nodes = [&](const std::set<std::string>& ids, std::string_view query_phrase,
                        std::string_view scan_phrase) -> Result<std::vector<std::string>> {
    // Only what the query returned becomes known, and its node enters `devices` in the same step,
    // so the two stay in agreement. The IDs handed back are the ones to walk on from.
    std::vector<std::string> list(ids.begin(), ids.end());
    auto r = Query(ctx, fmt::format("SELECT {} FROM device d WHERE d.id = ANY($1::uuid[]) {}", kDeviceColumns,
                                    kDeviceOrder),
                   Args(list));
    if (!r) return FailWrap(r.error(), query_phrase);
    auto nodes = ScanDevices(*r, scan_phrase);
    if (!nodes) return Fail(nodes.error());
    std::vector<std::string> got;
    for (auto& d : *nodes) {
      got.push_back(d.ID);
      known.insert(d.ID);
      devices.push_back(std::move(d));
    }
    return got;
  };

  // First hop: every row of a seed, resolved or not.
  std::set<std::string> reached;
  std::set<std::string> first;
  for (const auto& n : rows) {
    // Only rows reported by a seed itself count in this pass, not rows that merely point at one. A
    // row without a remote device ID is kept in the picture but gives nothing to walk to.
    if (!seeds.count(n.LocalDeviceID)) continue;
    join(n);
    if (n.RemoteDeviceID && !known.count(*n.RemoteDeviceID)) first.insert(*n.RemoteDeviceID);
  }
  if (!first.empty()) {
    auto got = read_nodes(first, "get l2 topology by areas (l2 devices)", "scan l2 area l2-device");
    if (!got) return Fail(got.error());
    reached.insert(got->begin(), got->end());
  }
  // Further hops over resolved rows until a round finds nothing new.
  while (true) {
    // Rows of reached devices either lead to a known device and are joined, or name an unknown one
    // for `fresh`. Example: seed S sees A, A sees B, B sees A. The first hop reads A; round one
    // finds B fresh, reads it and joins both rows between A and B; round two finds nothing fresh
    // and ends.
    std::set<std::string> fresh;
    for (const auto& n : rows) {
      if (!n.RemoteDeviceID || !reached.count(n.LocalDeviceID)) continue;
      if (known.count(*n.RemoteDeviceID)) join(n);
      else fresh.insert(*n.RemoteDeviceID);
    }
    if (fresh.empty()) break;
    auto got = read_nodes(fresh, "get l2 topology by areas (hop-2+ devices)", "scan l2 area hop-2+ device");
    if (!got) return Fail(got.error());
    // An ID that the query did not return stays unknown and turns up in `fresh` again, so a round
    // that reads no node has to end the walk.
    if (got->empty()) break;
    const std::set<std::string> added(got->begin(), got->end());
    reached.insert(added.begin(), added.end());
    // Joins rows that touch a newly added device from either side. The next round would not catch
    // them all, since it looks only at rows whose local end is in `reached`: a row from a border
    // device to an added one would be missed.
    for (const auto& n : rows) {
      if (!n.RemoteDeviceID) continue;
      if (!added.count(n.LocalDeviceID) && !added.count(*n.RemoteDeviceID)) continue;
      if (known.count(n.LocalDeviceID) && known.count(*n.RemoteDeviceID)) join(n);
    }
  }
  L2Topology t;
  t.Devices = std::move(devices);
  t.Neighbors = std::move(result);
  return t;
}

Result<store::L2NeighborPage> Store::ListL2NeighborsByNetworksPaginated(
    const Context& ctx, const std::vector<std::string>& network_ids, const std::string& search,
    const std::string& search_mode, const std::string& sort_key, const std::string& sort_dir, bool include_hidden,
    int64_t limit, int64_t offset) {
  store::L2NeighborPage out;
  if (network_ids.empty()) return out;
  static const std::vector<std::string> kNoTieBreak;
  // No tie-break is passed because the page query appends ln.id itself.
  const std::string order = sanitizeOrderBy(sort_key, sort_dir, L2NeighborSortColumns(),
                                            "COALESCE(d.hostname, host(d.router_id))", kNoTieBreak);
  std::string term(search);
  const auto first = term.find_first_not_of(" \t\r\n\f\v");
  // Blank input has to be caught first, as substr throws for a start of npos. Example: "  sw1 "
  // has its first character at 2 and its last at 4, so 4 - 2 + 1 = 3 characters are kept.
  term = first == std::string::npos ? "" : term.substr(first, term.find_last_not_of(" \t\r\n\f\v") - first + 1);
  // A row without a system name still takes part in a negated search.
  static constexpr std::string_view kSearched[] = {
      "COALESCE(ln.remote_sys_name, '')",   "ln.local_port_name",
      "ln.remote_port_id",                  "COALESCE(ln.remote_port_descr, '')",
      "COALESCE(host(ln.remote_mgmt_ip), '')", "COALESCE(ln.remote_platform, '')",
      "COALESCE(d.hostname, '')"};
  const std::string filter = searchFilter("$2", validateSearchMode(term, search_mode), kSearched);
  // Shared by the count and the page, so that both filter alike. Both bind networks, term and
  // hidden switch as $1 to $3, which leaves $4 and $5 to the page. The left joins keep rows whose
  // device or network record is not found.
  const std::string where = fmt::format(
      "FROM l2_neighbor ln LEFT JOIN device d ON d.id = ln.local_device_id "
      "LEFT JOIN network n ON n.id = ln.network_id "
      "WHERE ln.network_id = ANY($1::uuid[]) AND {} AND ($3 OR NOT ln.hidden)",
      filter);
  // Unique remotes go by network and system name, or chassis ID where the name is null or empty:
  // one name seen in two networks counts twice, on two ports of one network once. The hidden count
  // is a subquery free of the search term and the hidden switch, so it does not change as a user
  // searches.
  auto count = QueryRow(
      ctx,
      fmt::format("SELECT count(*), count(DISTINCT ln.network_id::text || '/' || "
                  "COALESCE(NULLIF(ln.remote_sys_name, ''), ln.remote_chassis_id)), "
                  "count(*) FILTER (WHERE ln.protocol = 'lldp'), count(*) FILTER (WHERE ln.protocol = 'cdp'), "
                  "(SELECT count(*) FROM l2_neighbor h WHERE h.network_id = ANY($1::uuid[]) AND h.hidden), "
                  "count(DISTINCT ln.network_id) {}",
                  where),
      Args(network_ids, term, include_hidden));
  if (!count) return FailWrap(count.error(), "count l2 neighbors");
  auto& s = out.Summary;
  if (auto st = count->Scan(s.Total, s.UniqueRemotes, s.LLDPCount, s.CDPCount, s.HiddenCount, s.Networks); !st)
    return FailWrap(st.error(), "count l2 neighbors");
  // The bounds touch the page and not the summary. A limit of 0 becomes 100 and one of 20000
  // becomes 10000; a negative offset, which PostgreSQL rejects, becomes 0.
  if (limit < 1) limit = 100;
  if (limit > 10000) limit = 10000;
  if (offset < 0) offset = 0;
  // The row ID closes the sort, so that rows equal in the chosen column keep one order and
  // unchanged data is neither repeated nor skipped between pages.
  auto rows = Query(ctx,
                    fmt::format("SELECT {}, COALESCE(d.hostname, ''), COALESCE(host(d.router_id), ''), "
                                "COALESCE(d.system_id, ''), COALESCE(n.name, '') {} ORDER BY {}, ln.id "
                                "LIMIT $4::bigint OFFSET $5::bigint",
                                l2::kNeighborColumns, where, order),
                    Args(network_ids, term, include_hidden, limit, offset));
  if (!rows) return FailWrap(rows.error(), "list l2 neighbors paginated");
  for (Row row : *rows) {
    L2Neighbor n;
    Status st = l2::ScanNeighbor(row, n);
    // The four names follow the shared columns, at positions 20 to 23 in the order of the SELECT.
    // After a failed read the loop leaves `st` alone, so the first error is the one reported.
    size_t col = l2::kNeighborColumnCount;
    for (std::string* f : {&n.LocalHostname, &n.LocalRouterID, &n.LocalSystemID, &n.NetworkName}) {
      if (st) st = row.ScanOne(col++, *f);
    }
    if (!st) return FailWrap(st.error(), "scan l2 neighbor paginated");
    out.Neighbors.push_back(std::move(n));
  }
  return out;
}

}  // namespace lantix::store::postgres
