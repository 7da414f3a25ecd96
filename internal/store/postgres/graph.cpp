// Topology graph reads (one area, or several merged), the subnet lookups of addresses,
// the paged device and link lists over a set of areas, and the usage summary.
#include <fmt/format.h>

#include <functional>
#include <optional>

#include "internal/store/postgres/store.h"
#include "internal/store/postgres/tables.h"

namespace lantix::store::postgres {

namespace {

// Whole link rows, from the table aliased "l", in the order ScanGraphLink reads them.
constexpr std::string_view kGraphLinkColumns =
    "l.id::text, l.source_device_id::text, l.destination_device_id::text, "
    "l.source_interface_id::text, l.destination_interface_id::text, l.cost_forward, "
    "l.cost_reverse, l.link_type, COALESCE(l.state, ''), l.area_id::text, l.segment_key, "
    "l.reported_by_collector_id::text, l.evidence_source, l.first_seen, "
    "GREATEST(l.last_seen, sighting_seen_at) AS last_seen, l.created_at, "
    "GREATEST(l.updated_at, sighting_seen_at) AS updated_at";

// Fields are filled by position, so this argument list and kGraphLinkColumns must change together.
// Swapping two text columns such as the source and destination interfaces would still scan and put
// the wrong IDs in the link.
Result<Link> ScanGraphLink(const Row& row) {
  Link l;
  // The destination device can be null in the row. It is read into an optional and becomes an
  // empty DestDeviceID, so callers test for an empty string to find a link without a destination
  // device.
  std::optional<std::string> dest;
  auto st = row.Scan(l.ID, l.SourceDeviceID, dest, l.SourceInterfaceID, l.DestInterfaceID,
                     l.CostForward, l.CostReverse, l.LinkType, l.State, l.AreaID, l.SegmentKey,
                     l.ReportedByCollectorID, l.EvidenceSource, l.FirstSeen, l.LastSeen,
                     l.CreatedAt, l.UpdatedAt);
  if (!st) return Fail(st.error());
  l.DestDeviceID = dest.value_or("");
  return l;
}

// Turns a result set into a list with the given row reader. The first row that fails ends the
// whole read with its error under `phrase`, so callers get a complete list or none. Row order is
// kept as the statement gave it.
template <typename T, typename ScanFn>
Result<std::vector<T>> ScanAll(const Rows& rows, ScanFn&& scan, std::string_view phrase) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (Row row : rows) {
    auto v = scan(row);
    if (!v) return FailWrap(v.error(), phrase);
    out.push_back(std::move(*v));
  }
  return out;
}

// Reads eight columns by position. Two statements feed it, kMultiStubsSQL and the stub select in
// GetTopologyRowsByIDs, so a change to the columns has to be made in all three places.
Result<StubNetwork> ScanGraphStub(const Row& row) {
  StubNetwork s;
  if (auto st = row.Scan(s.ID, s.Network, s.DeviceID, s.Cost, s.AreaID, s.ReportedByCollectorID,
                         s.FirstSeen, s.LastSeen);
      !st)
    return Fail(st.error());
  return s;
}

// Reads the select list of kMultiMembershipsSQL by position. AreaID takes the membership's UUID
// reference to the area row, while AreaLabel takes that row's own area_id column; the two are not
// interchangeable.
Result<DeviceAreaMembership> ScanGraphMembership(const Row& row) {
  DeviceAreaMembership m;
  if (auto st = row.Scan(m.ID, m.DeviceID, m.AreaID, m.AreaLabel, m.AreaType, m.Role, m.NoTransit,
                         m.Protocol, m.ProcessID, m.ProtocolInstanceID, m.AddressFamily);
      !st)
    return Fail(st.error());
  return m;
}

// The member devices of the listed areas ($1), each once.
constexpr std::string_view kMemberOfAreas =
    "d.id IN (SELECT device_id FROM device_area_membership WHERE area_id = ANY($1::uuid[]))";

// Begins at FROM, with a leading space, because GetTopologyGraphMulti puts "SELECT" and
// kGraphLinkColumns before it. The join is needed for the unqualified sighting_seen_at those
// columns use.
const std::string kMultiLinksSQL_Tail = fmt::format(
    " FROM link l{} WHERE l.area_id = ANY($1::uuid[]) "
    "ORDER BY l.source_device_id, l.destination_device_id, l.id",
    kSightingJoin);

// GREATEST ignores nulls in PostgreSQL, so a stub whose sighting_seen_at is null keeps its stored
// last_seen. With last_seen 10:00 and a sighting at 10:05, the row reads 10:05.
const std::string kMultiStubsSQL = fmt::format(
    "SELECT s.id::text, s.network::text, s.device_id::text, s.cost, s.area_id::text, "
    "s.reported_by_collector_id::text, s.first_seen, GREATEST(s.last_seen, sighting_seen_at) "
    "FROM stub_network s{} WHERE s.area_id = ANY($1::uuid[]) ORDER BY s.network",
    kSightingJoin);

// GetTopologyRowsByIDs reuses the text before the first " WHERE " with a filter of its own. A
// subquery with a WHERE in the select list or the joins would move that cut and break the other
// statement.
constexpr std::string_view kMultiMembershipsSQL =
    "SELECT m.id::text, m.device_id::text, m.area_id::text, a.area_id, a.area_type, "
    "COALESCE(m.role, ''), m.no_transit, pi.protocol, pi.process_id, pi.id::text, "
    "pi.address_family "
    "FROM device_area_membership m JOIN area a ON a.id = m.area_id "
    "JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
    "WHERE m.area_id = ANY($1::uuid[]) "
    "ORDER BY m.device_id, pi.protocol, pi.process_id, a.area_id, m.area_id";

// The interface columns the local-address lookup fills (no IPv6 or timer columns).
constexpr std::string_view kLocalIPColumns =
    "i.id::text, i.device_id::text, COALESCE(i.area_id::text, ''), "
    "COALESCE(host(i.ip_address), ''), COALESCE(host(i.mask), ''), "
    "COALESCE(host(i.peer_id), ''), COALESCE(i.peer_system_id, ''), COALESCE(i.cost, 0), "
    "COALESCE(i.link_type, ''), COALESCE(i.source, 'ospf'), i.if_index, COALESCE(i.if_name, ''), "
    "COALESCE(i.if_descr, ''), COALESCE(i.if_alias, ''), i.speed_mbps, i.if_mtu, "
    "COALESCE(i.dns_name, ''), i.first_seen, i.last_seen";

// Reads the nineteen columns of kLocalIPColumns by position. An interface bound to no area comes
// out with an empty AreaID, and one with no recorded source as "ospf". The index, speed and MTU
// are not coalesced, so their fields must be able to take a null.
Result<Interface> ScanLocalIP(const Row& row) {
  Interface i;
  if (auto st = row.Scan(i.ID, i.DeviceID, i.AreaID, i.IPAddress, i.Mask, i.PeerID, i.PeerSystemID,
                         i.Cost, i.LinkType, i.Source, i.IfIndex, i.IfName, i.IfDescr, i.IfAlias,
                         i.SpeedMbps, i.IfMtu, i.DNSName, i.FirstSeen, i.LastSeen);
      !st)
    return Fail(st.error());
  return i;
}

// The subnet of an interface (its address under its prefix length) holds the address
// bound to `param`.
std::string SubnetHolds(std::string_view param) {
  // set_masklen puts the prefix length on the interface address, and >>= then compares network
  // parts only. A /30 spans four addresses, so an interface at .1 holds .2 but not .5. `param` is
  // pasted into the SQL as text: pass a placeholder such as "$1", used here twice, and bind the
  // address itself as an argument.
  return fmt::format(
      "i.prefix_length IS NOT NULL AND i.ip_address IS NOT NULL "
      "AND family(i.ip_address) = family({0}::inet) "
      "AND set_masklen(i.ip_address, i.prefix_length) >>= {0}::inet",
      param);
}

// Runs `read` (a graph read of several statements) in one read-only snapshot of the
// database. Each statement alone would see what was committed before it began, so a
// snapshot the engine commits between the device read and the link read would give
// links whose ends are missing from the devices, or memberships of devices not listed.
Result<TopologyGraph> InOneSnapshot(Store& self, const Context& ctx,
                                    const std::function<Result<TopologyGraph>(store::Store&)>& read) {
  // Empty until the callback has run, which lets the read's result leave the lambda without
  // needing a default value for Result.
  std::optional<Result<TopologyGraph>> out;
  Status st = self.WithTxRepeatableRead(ctx, [&](store::Store& tx) -> Status {
    out.emplace(read(tx));
    // A failed read also fails the callback, so the transaction is not reported as a success while
    // `out` holds an error.
    if (!*out) return Fail(out->error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  // Reached only after the transaction succeeded, and the callback returns Ok only once `out`
  // holds a graph.
  return std::move(*out);
}

}  // namespace

// Outside a transaction the method calls itself on the transaction's store, where InTx() holds and
// the four reads below run. Called inside a transaction that is already open, it uses that one as
// it is, so the reads agree with each other only as far as the caller's isolation level provides.
// Interfaces stay unfilled.
Result<TopologyGraph> Store::GetTopologyGraph(const Context& ctx, const std::string& area_id) {
  if (!InTx()) {
    return InOneSnapshot(*this, ctx, [&](store::Store& tx) { return tx.GetTopologyGraph(ctx, area_id); });
  }
  TopologyGraph g;
  auto devices = ListDevicesByArea(ctx, area_id);
  if (!devices) return Fail(devices.error());
  g.Devices = std::move(*devices);
  auto links = ListLinksByArea(ctx, area_id);
  if (!links) return Fail(links.error());
  g.Links = std::move(*links);
  auto stubs = ListStubNetworksByArea(ctx, area_id);
  if (!stubs) return Fail(stubs.error());
  g.StubNetworks = std::move(*stubs);
  auto memberships = ListMembershipsByArea(ctx, area_id);
  if (!memberships) return Fail(memberships.error());
  g.Memberships = std::move(*memberships);
  return g;
}

// Reads chosen rows of one area, with a query only for the kinds that have IDs. An ID that is
// unknown or belongs to another area is left out without an error, and the statements set no
// order, so callers must match rows by ID rather than by position or count. The method opens no
// transaction: a common snapshot for its statements has to come from the caller.
Result<store::TopologyRows> Store::GetTopologyRowsByIDs(const Context& ctx, const std::string& area_id,
                                                        const store::TopologyRowIDs& ids) {
  store::TopologyRows out;
  TopologyGraph& g = out.Rows;
  if (!ids.Devices.empty()) {
    // A device is tied to areas only through its memberships. EXISTS tests for one without joining
    // it, so a device cannot come back twice.
    static const std::string sql = fmt::format(
        "SELECT {} FROM device d WHERE d.id = ANY($2::uuid[]) AND EXISTS "
        "(SELECT 1 FROM device_area_membership m WHERE m.device_id = d.id AND m.area_id = $1::uuid)",
        kDeviceSelectList);
    auto rows = Query(ctx, sql, Args(area_id, ids.Devices));
    if (!rows) return FailWrap(rows.error(), "read devices by ID");
    auto devices = ScanAll<Device>(*rows, scanDevice, "scan device");
    if (!devices) return Fail(devices.error());
    g.Devices = std::move(*devices);
  }
  if (!ids.Links.empty()) {
    // A link row carries its own area, so the filter is a plain comparison. The select list must
    // stay kGraphLinkColumns, since ScanGraphLink reads the result.
    static const std::string sql = fmt::format(
        "SELECT {} FROM link l{} WHERE l.id = ANY($2::uuid[]) AND l.area_id = $1::uuid", kGraphLinkColumns,
        kSightingJoin);
    auto rows = Query(ctx, sql, Args(area_id, ids.Links));
    if (!rows) return FailWrap(rows.error(), "read links by ID");
    auto links = ScanAll<Link>(*rows, ScanGraphLink, "scan link");
    if (!links) return Fail(links.error());
    g.Links = std::move(*links);
  }
  if (!ids.StubNetworks.empty()) {
    static const std::string sql = fmt::format(
        "SELECT s.id::text, s.network::text, s.device_id::text, s.cost, s.area_id::text, "
        "s.reported_by_collector_id::text, s.first_seen, GREATEST(s.last_seen, sighting_seen_at) "
        "FROM stub_network s{} WHERE s.id = ANY($2::uuid[]) AND s.area_id = $1::uuid",
        kSightingJoin);
    auto rows = Query(ctx, sql, Args(area_id, ids.StubNetworks));
    if (!rows) return FailWrap(rows.error(), "read stub networks by ID");
    auto stubs = ScanAll<StubNetwork>(*rows, ScanGraphStub, "scan stub network");
    if (!stubs) return Fail(stubs.error());
    g.StubNetworks = std::move(*stubs);
  }
  if (!ids.Memberships.empty()) {
    // Keeps the select list and joins of kMultiMembershipsSQL and drops its filter together with
    // its ORDER BY. The new filter binds the area as $1 and the IDs as $2, like the other reads
    // here.
    static const std::string sql = fmt::format(
        "{} WHERE m.id = ANY($2::uuid[]) AND m.area_id = $1::uuid",
        kMultiMembershipsSQL.substr(0, kMultiMembershipsSQL.find(" WHERE ")));
    auto rows = Query(ctx, sql, Args(area_id, ids.Memberships));
    if (!rows) return FailWrap(rows.error(), "read memberships by ID");
    auto memberships = ScanAll<DeviceAreaMembership>(*rows, ScanGraphMembership, "scan membership");
    if (!memberships) return Fail(memberships.error());
    g.Memberships = std::move(*memberships);
  }
  if (!ids.Interfaces.empty()) {
    // An interface whose area_id is null never matches, even when its ID is listed, because
    // comparing null with $1 is not true.
    static const std::string sql = fmt::format(
        "SELECT {} FROM interface i WHERE i.id = ANY($2::uuid[]) AND i.area_id = $1::uuid", kInterfaceSelectList);
    auto rows = Query(ctx, sql, Args(area_id, ids.Interfaces));
    if (!rows) return FailWrap(rows.error(), "read interfaces by ID");
    auto ifaces = ScanAll<Interface>(*rows, scanInterface, "scan interface");
    if (!ifaces) return Fail(ifaces.error());
    g.Interfaces = std::move(*ifaces);
  }
  // The columns a membership takes from its area and protocol instance.
  auto area = QueryRow(ctx,
                       "SELECT a.area_id, a.area_type, pi.protocol, pi.process_id, pi.id::text, pi.address_family "
                       "FROM area a JOIN protocol_instance pi ON pi.id = a.protocol_instance_id WHERE a.id = $1::uuid",
                       Args(area_id));
  // This read runs even when every ID list is empty, so an area that does not exist fails the call
  // instead of giving an empty result.
  if (!area) return FailWrap(area.error(), "read area of memberships");
  // Only the fields shared by the whole area are set. The ID, device, role and other fields of a
  // single membership keep their defaults, so this is a template and not a row.
  DeviceAreaMembership& m = out.AreaColumns;
  if (auto st = area->Scan(m.AreaLabel, m.AreaType, m.Protocol, m.ProcessID, m.ProtocolInstanceID, m.AddressFamily);
      !st) {
    return FailWrap(st.error(), "scan area of memberships");
  }
  return out;
}

// No areas give an empty graph, not an error, and one area goes to GetTopologyGraph. Several are
// merged by filtering each table on the whole list, with the same re-entry through InOneSnapshot
// when no transaction is open.
Result<TopologyGraph> Store::GetTopologyGraphMulti(const Context& ctx,
                                                   const std::vector<std::string>& area_ids) {
  if (area_ids.empty()) return TopologyGraph{};
  if (area_ids.size() == 1) return GetTopologyGraph(ctx, area_ids.front());
  if (!InTx()) {
    return InOneSnapshot(*this, ctx, [&](store::Store& tx) { return tx.GetTopologyGraphMulti(ctx, area_ids); });
  }
  const Args args(area_ids);
  TopologyGraph g;

  // A device in two of the areas is listed once here but has two rows in Memberships below, one
  // for each area. Use the memberships, not the device list, to tell which areas it is in.
  auto devices = ListDevicesOfAreas(ctx, area_ids);
  if (!devices) return Fail(devices.error());
  g.Devices = std::move(*devices);

  auto link_rows = Query(ctx, fmt::format("SELECT {}{}", kGraphLinkColumns, kMultiLinksSQL_Tail), args);
  if (!link_rows) return FailWrap(link_rows.error(), "list links multi-area");
  auto links = ScanAll<Link>(*link_rows, ScanGraphLink, "scan link multi-area");
  if (!links) return Fail(links.error());
  g.Links = std::move(*links);

  auto stub_rows = Query(ctx, kMultiStubsSQL, args);
  if (!stub_rows) return FailWrap(stub_rows.error(), "list stubs multi-area");
  auto stubs = ScanAll<StubNetwork>(*stub_rows, ScanGraphStub, "scan stub multi-area");
  if (!stubs) return Fail(stubs.error());
  g.StubNetworks = std::move(*stubs);

  auto membership_rows = Query(ctx, kMultiMembershipsSQL, args);
  if (!membership_rows) return FailWrap(membership_rows.error(), "list memberships multi-area");
  auto memberships =
      ScanAll<DeviceAreaMembership>(*membership_rows, ScanGraphMembership, "scan membership multi-area");
  if (!memberships) return Fail(memberships.error());
  g.Memberships = std::move(*memberships);
  return g;
}

// The IN test of kMemberOfAreas lists a device once however many of the areas it belongs to. The
// order by ID holds for two or more areas; for a single one it is whatever ListDevicesByArea
// gives.
Result<std::vector<Device>> Store::ListDevicesOfAreas(const Context& ctx,
                                                      const std::vector<std::string>& area_ids) {
  if (area_ids.empty()) return std::vector<Device>{};
  if (area_ids.size() == 1) return ListDevicesByArea(ctx, area_ids.front());
  static const std::string sql =
      fmt::format("SELECT {} FROM device d WHERE {} ORDER BY d.id", kDeviceSelectList, kMemberOfAreas);
  auto rows = Query(ctx, sql, Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "list devices multi-area");
  return ScanAll<Device>(*rows, scanDevice, "scan device multi-area");
}

// The longest prefix wins: if a /24 and a /30 both hold the address, the device with the /30 is
// returned. Equal prefixes are settled by the lower device ID, which keeps the answer repeatable.
// An address in no subnet gives the error of QueryRow, not an empty ID.
Result<std::string> Store::FindDeviceByContainingSubnet(const Context& ctx,
                                                        const std::string& address) {
  static const std::string sql = fmt::format(
      "SELECT i.device_id::text FROM interface i WHERE {} "
      "ORDER BY i.prefix_length DESC, i.device_id LIMIT 1",
      SubnetHolds("$1"));
  auto rows = QueryRow(ctx, sql, Args(address));
  if (!rows) return Fail(rows.error());
  std::string device_id;
  if (auto st = rows->Scan(device_id); !st) return Fail(st.error());
  return device_id;
}

// Looks for an interface of the device whose subnet holds the address, then for one with exactly
// that address. The second step finds interfaces with no prefix length, which the subnet test
// excludes. Unlike FindDeviceByContainingSubnet, prefix length does not rank the matches.
Result<Interface> Store::FindInterfaceByLocalIP(const Context& ctx, const std::string& device_id,
                                                const std::string& address) {
  // Area rows first, then the most recently seen.
  static const std::string subnet_sql = fmt::format(
      "SELECT {} FROM interface i WHERE i.device_id = $1::uuid AND {} "
      "ORDER BY (i.area_id IS NULL), i.last_seen DESC LIMIT 1",
      kLocalIPColumns, SubnetHolds("$2"));
  // host() drops the mask length on both sides, so a stored /24 address equals the same address
  // given bare. False sorts before true, which is what puts rows with an area ahead.
  static const std::string exact_sql = fmt::format(
      "SELECT {} FROM interface i WHERE i.device_id = $1::uuid AND host(i.ip_address) = host($2::inet) "
      "ORDER BY (i.area_id IS NULL), i.last_seen DESC LIMIT 1",
      kLocalIPColumns);
  const Args args(device_id, address);
  auto rows = QueryRow(ctx, subnet_sql, args);
  if (rows) {
    auto i = ScanLocalIP((*rows)[0]);
    if (!i) return FailWrap(i.error(), "find interface by local ip");
    return i;
  }
  // Only a miss leads on to the exact match. Any other database error is returned at once, so it
  // cannot pass for "not in a subnet".
  if (!IsNoRows(rows.error())) return FailWrap(rows.error(), "find interface by local ip");
  rows = QueryRow(ctx, exact_sql, args);
  if (!rows) return FailWrap(rows.error(), "find interface by local ip exact");
  auto i = ScanLocalIP((*rows)[0]);
  if (!i) return FailWrap(i.error(), "find interface by local ip exact");
  return i;
}

// Count and page are separate statements, so outside a transaction a commit between them can make
// Total disagree with the records. An empty area list matches nothing and gives a total of zero.
Result<TopologyPage<Device>> Store::ListDevicesByAreasPaginated(
    const Context& ctx, const std::vector<std::string>& area_ids, PaginationParams page) {
  // Must come before the query, which takes Limit and Offset from here. `page` is a copy, so the
  // caller's values do not change.
  page.Normalize();
  TopologyPage<Device> out;
  // DISTINCT because a device has a membership per area: one in two of the listed areas must count
  // once, as the page lists it once.
  auto count = QueryRow(ctx,
                        "SELECT count(DISTINCT device_id) FROM device_area_membership "
                        "WHERE area_id = ANY($1::uuid[])",
                        Args(area_ids));
  if (!count) return FailWrap(count.error(), "count devices by area");
  if (auto st = count->Scan(out.Total); !st) return FailWrap(st.error(), "count devices by area");
  // The ID after router_id settles equal router IDs. Without it rows could change places between
  // requests, and a device could show on two pages or on none. Limit 50 with offset 100 gives the
  // 101st to the 150th device.
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM device d WHERE {} ORDER BY d.router_id, d.id "
                                "LIMIT $2::bigint OFFSET $3::bigint",
                                kDeviceSelectList, kMemberOfAreas),
                    Args(area_ids, page.Limit, page.Offset));
  if (!rows) return FailWrap(rows.error(), "list devices by area paginated");
  auto devices = ScanAll<Device>(*rows, scanDevice, "scan device");
  if (!devices) return Fail(devices.error());
  out.Records = std::move(*devices);
  return out;
}

// A link has a single area_id, so the count needs no DISTINCT. It reads the link table without
// kSightingJoin, so Total fits the pages only while that join keeps exactly one row per link.
Result<TopologyPage<Link>> Store::ListLinksByAreasPaginated(
    const Context& ctx, const std::vector<std::string>& area_ids, PaginationParams page) {
  page.Normalize();
  TopologyPage<Link> out;
  auto count = QueryRow(ctx, "SELECT count(*) FROM link WHERE area_id = ANY($1::uuid[])",
                        Args(area_ids));
  if (!count) return FailWrap(count.error(), "count links by area");
  if (auto st = count->Scan(out.Total); !st) return FailWrap(st.error(), "count links by area");
  // Source and destination alone do not identify a link, since two devices can have several
  // between them; the link ID makes the order total, which OFFSET paging depends on.
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM link l{} WHERE l.area_id = ANY($1::uuid[]) "
                                "ORDER BY l.source_device_id, l.destination_device_id, l.id "
                                "LIMIT $2::bigint OFFSET $3::bigint",
                                kGraphLinkColumns, kSightingJoin),
                    Args(area_ids, page.Limit, page.Offset));
  if (!rows) return FailWrap(rows.error(), "list links by area paginated");
  auto links = ScanAll<Link>(*rows, ScanGraphLink, "scan link");
  if (!links) return Fail(links.error());
  out.Records = std::move(*links);
  return out;
}

// Counts over the whole database, with no filter by network or area. Inside the class the method's
// name hides the type's, hence the store:: qualifier on the type.
Result<store::UsageSummary> Store::UsageSummary(const Context& ctx) {
  store::UsageSummary out;
  auto devices = QueryRow(ctx, "SELECT count(*) FROM device");
  if (!devices) return FailWrap(devices.error(), "count devices");
  if (auto st = devices->Scan(out.Devices); !st) return FailWrap(st.error(), "count devices");
  auto links = QueryRow(ctx, "SELECT count(*) FROM link");
  if (!links) return FailWrap(links.error(), "count links");
  if (auto st = links->Scan(out.Links); !st) return FailWrap(st.error(), "count links");
  // Several instances of a protocol give one entry: three instances of one and one of another
  // yield two names, in sorted order.
  auto rows = Query(ctx, "SELECT DISTINCT protocol FROM protocol_instance ORDER BY protocol");
  if (!rows) return FailWrap(rows.error(), "list protocols");
  for (Row row : *rows) {
    std::string p;
    if (auto st = row.Scan(p); !st) return FailWrap(st.error(), "scan protocol");
    out.Protocols.push_back(std::move(p));
  }
  return out;
}

}  // namespace lantix::store::postgres
