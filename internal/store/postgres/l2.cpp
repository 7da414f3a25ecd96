// Layer-2 neighbour rows, the crawl queue, layer-2 network memberships and the tiered
// resolution of a row's far end to a known device.
#include <fmt/format.h>

#include "internal/store/postgres/l2_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace l2 {

// Fills the fields by position, so this order and that of kNeighborColumns must change together.
Status ScanNeighbor(const Row& row, store::L2Neighbor& n) {
  return row.Scan(n.ID, n.LocalDeviceID, n.LocalIfIndex, n.LocalPortName, n.RemoteDeviceID, n.RemoteChassisID,
                  n.RemotePortID, n.RemotePortDescr, n.RemoteSysName, n.RemoteMgmtIP, n.RemoteCapabilities,
                  n.RemotePlatform, n.RemoteSoftwareVersion, n.RemoteNativeVLAN, n.LagIfName, n.Protocol, n.NetworkID,
                  n.Hidden, n.FirstSeen, n.LastSeen);
}

// The first row that does not scan ends the whole read with an error; no partial list is returned.
Result<std::vector<store::L2Neighbor>> ScanNeighbors(const Rows& rows, std::string_view scan_phrase) {
  std::vector<store::L2Neighbor> out;
  out.reserve(rows.size());
  for (Row row : rows) {
    store::L2Neighbor n;
    if (auto st = ScanNeighbor(row, n); !st) return FailWrap(st.error(), scan_phrase);
    out.push_back(std::move(n));
  }
  return out;
}

// Builds an SQL condition that is true when a device belongs to a network, either by direct
// membership or through an area whose instance leads up to that network. Both arguments are pasted
// in as SQL text, so they must be column expressions or placeholders such as "d.id" and
// "$2::uuid", never raw values. They must not use the aliases dnm, dam, ar, pi, rd or asys, which
// the inner queries would capture. A NULL network makes both branches false.
std::string InNetworkScope(std::string_view device, std::string_view network) {
  return fmt::format(
      "(EXISTS (SELECT 1 FROM device_network_membership dnm WHERE dnm.device_id = {0} AND dnm.network_id = {1})"
      " OR EXISTS (SELECT 1 FROM device_area_membership dam JOIN area ar ON ar.id = dam.area_id"
      " JOIN protocol_instance pi ON pi.id = ar.protocol_instance_id"
      " JOIN routing_domain rd ON rd.id = pi.routing_domain_id JOIN autonomous_system asys ON asys.id = rd.as_id"
      " WHERE dam.device_id = {0} AND asys.network_id = {1}))",
      device, network);
}

}  // namespace l2

namespace {

// Empty text has to reach the database as NULL: '' cannot be cast to uuid or inet, and the
// COALESCE in the neighbour upsert falls back to the old value on NULL only.
std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The same rule for fields that are already optional, where an empty value counts as absent too.
std::optional<std::string> NullIfEmpty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

}  // namespace

// Writes one statement per row, keyed by local device, local port, remote chassis and remote port.
// The first failure ends the loop with that port and chassis in the message, and the rows before
// it have already been sent. An empty list does nothing and succeeds.
Status Store::UpsertL2Neighbors(const Context& ctx, const std::vector<store::L2Neighbor>& rows) {
  for (const auto& n : rows) {
    // A native VLAN below 1 (none reported) is stored as null.
    const int64_t vlan = n.RemoteNativeVLAN.value_or(0);
    // The order is that of $1 to $16 in the statement below. A field added in the middle shifts
    // the later numbers, including the casts attached to them.
    Args args(n.LocalDeviceID, n.LocalIfIndex, n.LocalPortName, NullIfEmpty(n.RemoteDeviceID), n.RemoteChassisID,
              n.RemotePortID, NullIfEmpty(n.RemotePortDescr), NullIfEmpty(n.RemoteSysName),
              NullIfEmpty(n.RemoteMgmtIP), n.RemoteCapabilities, NullIfEmpty(n.RemotePlatform),
              NullIfEmpty(n.RemoteSoftwareVersion), vlan, NullIfEmpty(n.LagIfName), n.Protocol,
              NullIfEmpty(n.NetworkID));
    // The hide flag is the operator's, the protocol the first sighting's.
    auto tag = Exec(ctx,
                    "INSERT INTO l2_neighbor (local_device_id, local_if_index, local_port_name, remote_device_id, "
                    "remote_chassis_id, remote_port_id, remote_port_descr, remote_sys_name, remote_mgmt_ip, "
                    "remote_capabilities, remote_platform, remote_software_version, remote_native_vlan, lag_if_name, "
                    "protocol, network_id, first_seen, last_seen) "
                    "VALUES ($1::uuid, $2, $3, $4::uuid, $5, $6, $7, $8, $9::inet, $10, $11, $12, "
                    "CASE WHEN $13::bigint >= 1 THEN $13::bigint END, $14, $15, "
                    "$16::uuid, NOW(), NOW()) "
                    "ON CONFLICT (local_device_id, local_port_name, remote_chassis_id, remote_port_id) DO UPDATE SET "
                    "local_if_index = EXCLUDED.local_if_index, remote_port_descr = EXCLUDED.remote_port_descr, "
                    "remote_sys_name = EXCLUDED.remote_sys_name, remote_mgmt_ip = EXCLUDED.remote_mgmt_ip, "
                    "remote_capabilities = EXCLUDED.remote_capabilities, remote_platform = EXCLUDED.remote_platform, "
                    "remote_software_version = EXCLUDED.remote_software_version, "
                    "remote_native_vlan = EXCLUDED.remote_native_vlan, lag_if_name = EXCLUDED.lag_if_name, "
                    "remote_device_id = COALESCE(EXCLUDED.remote_device_id, l2_neighbor.remote_device_id), "
                    "network_id = COALESCE(EXCLUDED.network_id, l2_neighbor.network_id), last_seen = NOW()",
                    args);
    if (!tag)
      return FailWrap(tag.error(), fmt::format("upsert l2 neighbor (port={} chassis={})", n.LocalPortName,
                                               n.RemoteChassisID));
  }
  return Ok();
}

Result<std::vector<store::L2Neighbor>> Store::ListL2NeighborsByDevice(const Context& ctx,
                                                                     const std::string& device_id) {
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM l2_neighbor ln WHERE ln.local_device_id = $1::uuid "
                                "ORDER BY ln.local_port_name",
                                l2::kNeighborColumns),
                    Args(device_id));
  if (!rows) return FailWrap(rows.error(), "list l2 neighbors by device");
  return l2::ScanNeighbors(*rows, "scan l2 neighbor");
}

// Rows without a network never satisfy the equality, so they do not appear for any network.
Result<std::vector<store::L2Neighbor>> Store::ListL2NeighborsByNetwork(const Context& ctx,
                                                                      const std::string& network_id) {
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM l2_neighbor ln WHERE ln.network_id = $1::uuid "
                                "ORDER BY ln.local_device_id, ln.local_port_name",
                                l2::kNeighborColumns),
                    Args(network_id));
  if (!rows) return FailWrap(rows.error(), "list l2 neighbors by network");
  return l2::ScanNeighbors(*rows, "scan l2 neighbor");
}

// max over no rows still gives one row, holding NULL, which is why the value is scanned into an
// optional. A device without neighbours thus yields a default Time and no error.
Result<Time> Store::GetLatestL2NeighborTime(const Context& ctx, const std::string& device_id) {
  auto rows = QueryRow(ctx, "SELECT max(last_seen) FROM l2_neighbor WHERE local_device_id = $1::uuid",
                       Args(device_id));
  if (!rows) return Fail(rows.error());
  std::optional<Time> t;
  if (auto st = rows->Scan(t); !st) return Fail(st.error());
  return t.value_or(Time{});
}

// The comparison is strict, so a row last seen exactly at the cutoff stays. last_seen is set by
// NOW() in the database, so the cutoff is measured against that clock. Deleting a row also loses
// its hidden flag, and a later sighting inserts a fresh row.
Result<int64_t> Store::DeleteStaleL2NeighborsByDevice(const Context& ctx, const std::string& device_id, Time cutoff) {
  auto tag = Exec(ctx, "DELETE FROM l2_neighbor WHERE local_device_id = $1::uuid AND last_seen < $2",
                  Args(device_id, cutoff));
  if (!tag) return FailWrap(tag.error(), "delete stale l2 neighbors by device");
  return tag->RowsAffected();
}

// Covers all devices and networks, rows without a network included.
Result<int64_t> Store::DeleteStaleL2Neighbors(const Context& ctx, Time cutoff) {
  auto tag = Exec(ctx, "DELETE FROM l2_neighbor WHERE last_seen < $1", Args(cutoff));
  if (!tag) return FailWrap(tag.error(), "delete stale l2 neighbors");
  return tag->RowsAffected();
}

// An empty network ID means the rows that have no network, not the rows of all networks. It needs
// a statement of its own because a comparison with NULL by = is never true.
Result<int64_t> Store::DeleteStaleL2NeighborsByNetwork(const Context& ctx, const std::string& network_id,
                                                       Time cutoff) {
  auto tag = network_id.empty()
                 ? Exec(ctx, "DELETE FROM l2_neighbor WHERE network_id IS NULL AND last_seen < $1", Args(cutoff))
                 : Exec(ctx, "DELETE FROM l2_neighbor WHERE network_id = $1::uuid AND last_seen < $2",
                        Args(network_id, cutoff));
  if (!tag) return FailWrap(tag.error(), "delete stale l2 neighbors by network");
  return tag->RowsAffected();
}

// An ID that matches no row changes nothing and still returns Ok.
Status Store::SetL2NeighborHidden(const Context& ctx, const std::string& id, bool hidden) {
  auto tag = Exec(ctx, "UPDATE l2_neighbor SET hidden = $2 WHERE id = $1::uuid", Args(id, hidden));
  if (!tag) return FailWrap(tag.error(), "set l2 neighbor hidden");
  return Ok();
}

// The network must match as well, so a row of another network, or of none, is left as it is. That
// outcome also returns Ok, and the caller cannot tell it from a change.
Status Store::SetL2NeighborHiddenScoped(const Context& ctx, const std::string& id, const std::string& network_id,
                                        bool hidden) {
  auto tag = Exec(ctx, "UPDATE l2_neighbor SET hidden = $3 WHERE id = $1::uuid AND network_id = $2::uuid",
                  Args(id, network_id, hidden));
  if (!tag) return FailWrap(tag.error(), "set l2 neighbor hidden scoped");
  return Ok();
}

// Acts on all rows of the network that report this chassis, so a device seen on three ports gives
// three. The count includes rows that already had the requested flag.
Result<int64_t> Store::SetL2NeighborHiddenByChassisID(const Context& ctx, const std::string& chassis_id,
                                                      const std::string& network_id, bool hidden) {
  auto tag = Exec(ctx,
                  "UPDATE l2_neighbor SET hidden = $3 WHERE remote_chassis_id = $1 AND network_id = $2::uuid",
                  Args(chassis_id, network_id, hidden));
  if (!tag) return FailWrap(tag.error(), "set l2 neighbor hidden by chassis");
  return tag->RowsAffected();
}

// Empties both the neighbour rows and the crawl queue of one network. These are separate
// statements: if the second fails, the first delete has already been made. Hidden flags go with
// the neighbour rows, while device memberships and chassis IDs are untouched.
Status Store::ResetL2DiscoveryForNetwork(const Context& ctx, const std::string& network_id) {
  if (auto t = Exec(ctx, "DELETE FROM l2_neighbor WHERE network_id = $1::uuid", Args(network_id)); !t)
    return FailWrap(t.error(), "reset l2 neighbors for network");
  if (auto t = Exec(ctx, "DELETE FROM l2_discovered_neighbor WHERE network_id = $1::uuid", Args(network_id)); !t)
    return FailWrap(t.error(), "reset l2 discovered for network");
  return Ok();
}

// Keeps one queue entry per chassis and network, and the latest call wins for the crawl state:
// reachable, crawl_depth and last_error are all replaced. An empty error becomes NULL and so
// clears an earlier one. The protocol and first_seen are not in the update list and keep their
// first values.
Status Store::UpsertL2DiscoveredNeighbor(const Context& ctx, const store::L2DiscoveredNeighbor& n) {
  auto tag = Exec(ctx,
                  "INSERT INTO l2_discovered_neighbor (chassis_id, sys_name, mgmt_ip, capabilities, platform, "
                  "discovered_from, protocol, network_id, reachable, crawl_depth, last_error, first_seen, last_seen) "
                  "VALUES ($1, $2, $3::inet, $4, $5, $6::uuid, $7, $8::uuid, $9, $10, $11, NOW(), NOW()) "
                  "ON CONFLICT (chassis_id, network_id) DO UPDATE SET sys_name = EXCLUDED.sys_name, "
                  "mgmt_ip = EXCLUDED.mgmt_ip, capabilities = EXCLUDED.capabilities, platform = EXCLUDED.platform, "
                  "discovered_from = EXCLUDED.discovered_from, reachable = EXCLUDED.reachable, "
                  "crawl_depth = EXCLUDED.crawl_depth, last_error = EXCLUDED.last_error, last_seen = NOW()",
                  Args(n.ChassisID, NullIfEmpty(n.SysName), NullIfEmpty(n.MgmtIP), n.Capabilities,
                       NullIfEmpty(n.Platform), n.DiscoveredFrom, n.Protocol, NullIfEmpty(n.NetworkID), n.Reachable,
                       n.CrawlDepth, NullIfEmpty(n.LastError)));
  if (!tag) return FailWrap(tag.error(), fmt::format("upsert l2 discovered neighbor (chassis={})", n.ChassisID));
  return Ok();
}

// COALESCE turns absent text into "" and absent capabilities into 0. The network_id column needs
// none, because the filter admits only rows that have one. host() gives the management address
// without a prefix length.
Result<std::vector<store::L2DiscoveredNeighbor>> Store::ListL2DiscoveredNeighbors(const Context& ctx,
                                                                                 const std::string& network_id) {
  auto rows = Query(ctx,
                    "SELECT id::text, chassis_id, COALESCE(sys_name, ''), COALESCE(host(mgmt_ip), ''), "
                    "COALESCE(capabilities, 0), COALESCE(platform, ''), discovered_from::text, protocol, "
                    "network_id::text, reachable, crawl_depth, COALESCE(last_error, ''), first_seen, last_seen "
                    "FROM l2_discovered_neighbor WHERE network_id = $1::uuid ORDER BY chassis_id",
                    Args(network_id));
  if (!rows) return FailWrap(rows.error(), "list l2 discovered neighbors");
  std::vector<store::L2DiscoveredNeighbor> out;
  for (Row row : *rows) {
    store::L2DiscoveredNeighbor n;
    if (auto st = row.Scan(n.ID, n.ChassisID, n.SysName, n.MgmtIP, n.Capabilities, n.Platform, n.DiscoveredFrom,
                           n.Protocol, n.NetworkID, n.Reachable, n.CrawlDepth, n.LastError, n.FirstSeen, n.LastSeen);
        !st)
      return FailWrap(st.error(), "scan l2 discovered neighbor");
    out.push_back(std::move(n));
  }
  return out;
}

Status Store::DeleteL2DiscoveredNeighbor(const Context& ctx, const std::string& id) {
  if (auto t = Exec(ctx, "DELETE FROM l2_discovered_neighbor WHERE id = $1::uuid", Args(id)); !t)
    return FailWrap(t.error(), "delete l2 discovered neighbor");
  return Ok();
}

// Removes the chassis from the queue of one network; an entry for the same chassis in another
// network stays.
Status Store::DeleteL2DiscoveredNeighborByChassisID(const Context& ctx, const std::string& chassis_id,
                                                    const std::string& network_id) {
  if (auto t = Exec(ctx, "DELETE FROM l2_discovered_neighbor WHERE chassis_id = $1 AND network_id = $2::uuid",
                    Args(chassis_id, network_id));
      !t)
    return FailWrap(t.error(), "delete l2 discovered neighbor by chassis");
  return Ok();
}

// Clears the queue only. The neighbour rows stay, unlike in ResetL2DiscoveryForNetwork, and an
// error is returned without a phrase of its own.
Status Store::ResetCrawlerQueue(const Context& ctx, const std::string& network_id) {
  if (auto t = Exec(ctx, "DELETE FROM l2_discovered_neighbor WHERE network_id = $1::uuid", Args(network_id)); !t)
    return Fail(t.error());
  return Ok();
}

// Adding a membership that exists already is a success, so callers need not check first.
Status Store::AddDeviceNetworkMembership(const Context& ctx, const std::string& device_id,
                                         const std::string& network_id) {
  if (auto t = Exec(ctx,
                    "INSERT INTO device_network_membership (device_id, network_id) VALUES ($1::uuid, $2::uuid) "
                    "ON CONFLICT (device_id, network_id) DO NOTHING",
                    Args(device_id, network_id));
      !t)
    return FailWrap(t.error(), "add device network membership");
  return Ok();
}

// Writes only when the value differs and no other device holds the same chassis ID, so the earlier
// holder keeps it. The IS NULL test is needed because NULL <> $2 is not true and a first value
// would never be stored. When a condition stops the update the result is still Ok. Keeping a
// chassis ID on one device matters to tier 0g of resolveL2Neighbors, which skips shared ones.
Status Store::UpdateDeviceChassisID(const Context& ctx, const std::string& device_id, const std::string& chassis_id) {
  if (auto t = Exec(ctx,
                    "UPDATE device SET chassis_id = $2 WHERE id = $1::uuid "
                    "AND (chassis_id IS NULL OR chassis_id <> $2) "
                    "AND NOT EXISTS (SELECT 1 FROM device o WHERE o.chassis_id = $2 AND o.id <> $1::uuid)",
                    Args(device_id, chassis_id));
      !t)
    return FailWrap(t.error(), "update device chassis_id");
  return Ok();
}

// IDs unknown to the database are missing from the map, so a caller can tell them from a depth of
// 0. An ID given twice yields one entry.
Result<std::map<std::string, int64_t>> Store::GetDeviceCrawlDepths(const Context& ctx,
                                                                  const std::vector<std::string>& ids) {
  std::map<std::string, int64_t> out;
  if (ids.empty()) return out;
  auto rows = Query(ctx, "SELECT id::text, crawl_depth FROM device WHERE id = ANY($1::uuid[])", Args(ids));
  if (!rows) return FailWrap(rows.error(), "get device crawl depths");
  for (Row row : *rows) {
    std::string id;
    int64_t depth = 0;
    if (auto st = row.Scan(id, depth); !st) return FailWrap(st.error(), "scan device crawl depth");
    out[id] = depth;
  }
  return out;
}

// Tries four kinds of evidence in order: chassis ID, SNMP target hostname, router ID, interface
// address. COALESCE takes the first that gives a device, so if the address is the router ID of one
// device and an interface address of another, the first is returned. No match is "" and not an
// error.
Result<std::string> Store::LookupDeviceByMgmtIP(const Context& ctx, const std::string& address,
                                                const std::string& chassis_id, const std::string& network_id) {
  // $3 is the network as text: empty tests no scope.
  const std::string scope = [](std::string_view dev) {
    // The NULLIF matters even though an empty $3 already satisfies the left side: SQL does not
    // promise to skip the right side of an OR, and casting '' to uuid would raise an error.
    return fmt::format("($3 = '' OR {})", l2::InNetworkScope(dev, "NULLIF($3, '')::uuid"));
  }("d.id");
  const std::string scope_st = fmt::format("($3 = '' OR {})", l2::InNetworkScope("st.device_id", "NULLIF($3, '')::uuid"));
  const std::string scope_if = fmt::format("($3 = '' OR {})", l2::InNetworkScope("i.device_id", "NULLIF($3, '')::uuid"));
  // The test on $2 keeps an empty chassis ID from matching a device that has an empty one stored.
  // The closing '' means the single result row is never NULL, so it can be scanned into a plain
  // string.
  const std::string sql = fmt::format(
      "SELECT COALESCE("
      " (SELECT d.id::text FROM device d WHERE $2 <> '' AND d.chassis_id = $2 AND {0} LIMIT 1),"
      " (SELECT st.device_id::text FROM snmp_target st WHERE st.hostname = $1 AND st.device_id IS NOT NULL AND {1}"
      "  LIMIT 1),"
      " (SELECT d.id::text FROM device d WHERE host(d.router_id) = $1 AND {0} LIMIT 1),"
      " (SELECT i.device_id::text FROM interface i WHERE host(i.ip_address) = $1 AND {2} LIMIT 1), '')",
      scope, scope_st, scope_if);
  auto rows = QueryRow(ctx, sql, Args(address, chassis_id, network_id));
  if (!rows) return FailWrap(rows.error(), "lookup device by mgmt ip");
  std::string id;
  if (auto st = rows->Scan(id); !st) return FailWrap(st.error(), "lookup device by mgmt ip");
  return id;
}

// Returns "" for an empty network, a failed query and no match alike, so a caller cannot see a
// database error here. The argument is cut at its first dot and compared without regard to case:
// "Core1.lab" looks for "core1". The stored hostname is compared whole.
std::string Store::FindDeviceByHostnameInNetwork(const Context& ctx, const std::string& hostname,
                                                 const std::string& network_id) {
  if (network_id.empty()) return "";
  auto rows = Query(ctx,
                    fmt::format("SELECT d.id::text FROM device d WHERE d.hostname IS NOT NULL "
                                "AND lower(d.hostname) = lower(split_part($1, '.', 1)) AND {} LIMIT 1",
                                l2::InNetworkScope("d.id", "$2::uuid")),
                    Args(hostname, network_id));
  if (!rows || rows->empty()) return "";
  std::string id;
  if (!rows->Scan(id)) return "";
  return id;
}

// A network reached through area membership takes precedence over a direct membership, and ""
// means that the device has neither. For a device in several networks LIMIT 1 returns one of them,
// with no order set.
Result<std::string> Store::GetNetworkIDForDevice(const Context& ctx, const std::string& device_id) {
  auto rows = QueryRow(ctx,
                       "SELECT COALESCE("
                       " (SELECT asys.network_id::text FROM device_area_membership dam JOIN area ar ON ar.id = dam.area_id"
                       "  JOIN protocol_instance pi ON pi.id = ar.protocol_instance_id"
                       "  JOIN routing_domain rd ON rd.id = pi.routing_domain_id"
                       "  JOIN autonomous_system asys ON asys.id = rd.as_id WHERE dam.device_id = $1::uuid LIMIT 1),"
                       " (SELECT network_id::text FROM device_network_membership WHERE device_id = $1::uuid LIMIT 1),"
                       " '')",
                       Args(device_id));
  if (!rows) return FailWrap(rows.error(), "GetNetworkIDForDevice");
  std::string id;
  if (auto st = rows->Scan(id); !st) return FailWrap(st.error(), "GetNetworkIDForDevice");
  return id;
}

// Works from the device towards the rows: once a device is known to own a chassis ID, it fills in
// the unresolved rows that report it. A row qualifies if it has no network or if its network is
// one the device belongs to, directly or through an area. Rows seen by the device itself are left
// out, so it does not become its own neighbour.
Result<int64_t> Store::ResolveL2NeighborDevice(const Context& ctx, const std::string& chassis_id,
                                               const std::string& device_id) {
  auto tag = Exec(ctx,
                  "UPDATE l2_neighbor ln SET remote_device_id = $2::uuid WHERE ln.remote_chassis_id = $1 "
                  "AND ln.remote_device_id IS NULL AND ln.local_device_id <> $2::uuid AND (ln.network_id IS NULL "
                  " OR ln.network_id IN (SELECT network_id FROM device_network_membership WHERE device_id = $2::uuid"
                  "  UNION SELECT asys.network_id FROM device_area_membership dam JOIN area ar ON ar.id = dam.area_id"
                  "  JOIN protocol_instance pi ON pi.id = ar.protocol_instance_id"
                  "  JOIN routing_domain rd ON rd.id = pi.routing_domain_id"
                  "  JOIN autonomous_system asys ON asys.id = rd.as_id WHERE dam.device_id = $2::uuid))",
                  Args(chassis_id, device_id));
  if (!tag) return FailWrap(tag.error(), "resolve l2 neighbor device");
  return tag->RowsAffected();
}

// Limits the work to rows reported by this device; it does not look for rows in which this device
// is the far end.
Result<int64_t> Store::ResolveL2NeighborsByDevice(const Context& ctx, const std::string& device_id) {
  return resolveL2Neighbors(ctx, device_id);
}

// With no device given, the same tiers run over the unresolved rows of all devices.
Result<int64_t> Store::ResolveAllUnresolvedL2Neighbors(const Context& ctx) {
  return resolveL2Neighbors(ctx, std::nullopt);
}

// Runs one UPDATE per tier, from the strongest evidence to the weakest: chassis ID, SNMP target,
// router ID, interface address, hostname. Since each tier looks only at rows where
// remote_device_id is still NULL, an earlier match is not overwritten by a weaker one, and the
// order of the list decides the result.
Result<int64_t> Store::resolveL2Neighbors(const Context& ctx, const std::optional<std::string>& device_id) {
  // Every tier fills only rows still unresolved, never with the row's own device.
  const std::string rows_in_play =
      device_id ? "ln.remote_device_id IS NULL AND ln.local_device_id = $1::uuid" : "ln.remote_device_id IS NULL";
  // A row with no network accepts a device from any network; otherwise the device must belong to
  // the network of the row.
  auto scoped = [](std::string_view dev) {
    return fmt::format("(ln.network_id IS NULL OR {})", l2::InNetworkScope(dev, "ln.network_id"));
  };
  // The name goes into the error text and tells which step failed.
  struct Tier {
    std::string_view name;
    std::string sql;
  };
  // The two "g" tiers ignore networks and instead require that one device alone holds the value.
  // If devices in networks A and B share a chassis ID, tier 0g skips it, and tier 0 then resolves
  // a row of A to the device in A. Tier 3 repeats its search in EXISTS, since otherwise rows
  // without a match would be set to NULL again and still be counted. Tier 4 requires a network on
  // the row, which leaves rows without one to tier 4g and its unique hostname.
  const Tier tiers[] = {
      {"tier 0g (global chassis_id)",
       fmt::format("UPDATE l2_neighbor ln SET remote_device_id = d.id FROM device d WHERE {} "
                   "AND d.chassis_id IS NOT NULL AND d.chassis_id <> '' AND d.chassis_id = ln.remote_chassis_id "
                   "AND d.id <> ln.local_device_id "
                   "AND NOT EXISTS (SELECT 1 FROM device o WHERE o.chassis_id = d.chassis_id AND o.id <> d.id)",
                   rows_in_play)},
      {"tier 0 (chassis_id)",
       fmt::format("UPDATE l2_neighbor ln SET remote_device_id = d.id FROM device d WHERE {} "
                   "AND d.chassis_id IS NOT NULL AND d.chassis_id = ln.remote_chassis_id "
                   "AND d.id <> ln.local_device_id AND {}",
                   rows_in_play, scoped("d.id"))},
      {"tier 1 (snmp_target)",
       fmt::format("UPDATE l2_neighbor ln SET remote_device_id = st.device_id FROM snmp_target st WHERE {} "
                   "AND ln.remote_mgmt_ip IS NOT NULL AND st.hostname = host(ln.remote_mgmt_ip) "
                   "AND st.device_id IS NOT NULL AND st.device_id <> ln.local_device_id AND {}",
                   rows_in_play, scoped("st.device_id"))},
      {"tier 2 (router_id)",
       fmt::format("UPDATE l2_neighbor ln SET remote_device_id = d.id FROM device d WHERE {} "
                   "AND ln.remote_mgmt_ip IS NOT NULL AND host(d.router_id) = host(ln.remote_mgmt_ip) "
                   "AND d.id <> ln.local_device_id AND {}",
                   rows_in_play, scoped("d.id"))},
      {"tier 3 (interface ip)",
       fmt::format("UPDATE l2_neighbor ln SET remote_device_id = (SELECT i.device_id FROM interface i "
                   " WHERE host(i.ip_address) = host(ln.remote_mgmt_ip) AND i.device_id <> ln.local_device_id "
                   " AND {1} LIMIT 1) "
                   "WHERE {0} AND ln.remote_mgmt_ip IS NOT NULL AND EXISTS (SELECT 1 FROM interface i "
                   " WHERE host(i.ip_address) = host(ln.remote_mgmt_ip) AND i.device_id <> ln.local_device_id "
                   " AND {1})",
                   rows_in_play, scoped("i.device_id"))},
      {"tier 4 (hostname)",
       fmt::format("UPDATE l2_neighbor ln SET remote_device_id = d.id FROM device d WHERE {} "
                   "AND ln.remote_sys_name IS NOT NULL AND ln.remote_sys_name <> '' AND d.hostname IS NOT NULL "
                   "AND lower(d.hostname) = lower(split_part(ln.remote_sys_name, '.', 1)) "
                   "AND ln.network_id IS NOT NULL AND d.id <> ln.local_device_id AND {}",
                   rows_in_play, l2::InNetworkScope("d.id", "ln.network_id"))},
      {"tier 4g (global hostname)",
       fmt::format("UPDATE l2_neighbor ln SET remote_device_id = d.id FROM device d WHERE {} "
                   "AND ln.remote_sys_name IS NOT NULL AND ln.remote_sys_name <> '' AND d.hostname IS NOT NULL "
                   "AND d.hostname <> '' AND lower(d.hostname) = lower(split_part(ln.remote_sys_name, '.', 1)) "
                   "AND d.id <> ln.local_device_id AND NOT EXISTS (SELECT 1 FROM device o "
                   " WHERE lower(o.hostname) = lower(d.hostname) AND o.id <> d.id)",
                   rows_in_play)},
  };
  int64_t total = 0;
  // The tiers must run one after another, as each relies on the rows its predecessors have filled.
  // A row can be filled once, so the sum is the number of rows resolved: 3 from tier 0g and 2 from
  // tier 2 give 5.
  for (const auto& t : tiers) {
    auto tag = device_id ? Exec(ctx, t.sql, Args(*device_id)) : Exec(ctx, t.sql);
    // A failing tier ends the run and the count so far is not returned, although the updates of
    // the earlier tiers have already been executed.
    if (!tag) return FailWrap(tag.error(), fmt::format("resolve {}", t.name));
    total += tag->RowsAffected();
  }
  return total;
}

}  // namespace lantix::store::postgres
