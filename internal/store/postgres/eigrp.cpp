// EIGRP neighbours, routes and per-interface state as the SNMP source reports them,
// and each device's change-only timeline of route snapshots.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <tuple>

#include "internal/logging/logging.h"
#include "internal/base/json_bounded.h"
#include "internal/store/errors.h"
#include "internal/store/postgres/store.h"
#include "internal/store/postgres/tables.h"

namespace lantix::store::postgres {

namespace {

using ojson = nlohmann::ordered_json;

// The 23 columns of a neighbour read, in the field order of EigrpNeighbor.
constexpr std::string_view kNeighborColumns =
    "n.id::text, n.device_id::text, n.protocol_instance_id::text, host(n.peer_addr), n.address_family, "
    "n.as_number, n.vrf_name, n.local_ifindex, n.remote_device_id::text, n.hold_time, n.srtt_ms, n.rto_ms, "
    "COALESCE(n.uptime, ''), COALESCE(n.source, ''), n.first_seen, n.last_seen, n.created_at, n.updated_at, "
    "COALESCE((SELECT i.if_name FROM interface i WHERE i.device_id = n.device_id AND i.if_index = n.local_ifindex "
    "AND i.if_name IS NOT NULL LIMIT 1), ''), COALESCE(d.hostname, ''), COALESCE(r.hostname, ''), "
    "COALESCE(host(d.router_id), ''), COALESCE(host(r.router_id), '')";
// The leading and trailing spaces matter, because the queries paste this between the column list
// and a bare WHERE. The remote device is a left join, so a neighbour whose remote_device_id is
// null, or matches no device, is still returned, with an empty remote hostname and router id.
constexpr std::string_view kNeighborFrom =
    " FROM eigrp_neighbor n JOIN device d ON d.id = n.device_id LEFT JOIN device r ON r.id = n.remote_device_id ";

// Scan binds by position, so these 23 targets must stay in the order of kNeighborColumns. A column
// added to or moved in one list needs the same change in the other.
Status scanEigrpNeighbor(const Row& row, store::EigrpNeighbor& n) {
  return row.Scan(n.ID, n.DeviceID, n.ProtocolInstanceID, n.PeerAddr, n.AddressFamily, n.ASNumber, n.VRFName,
                  n.LocalIfIndex, n.RemoteDeviceID, n.HoldTime, n.SRTTMs, n.RTOMs, n.Uptime, n.Source, n.FirstSeen,
                  n.LastSeen, n.CreatedAt, n.UpdatedAt, n.LocalIfName, n.DeviceHostname, n.RemoteHostname,
                  n.DeviceRouterID, n.RemoteRouterID);
}

// Takes the query's result whole, error included, so the list methods can pass Query straight in.
// The phrase names the calling read in a query error. One row that fails to scan fails the whole
// read, and no partial list is returned.
Result<std::vector<store::EigrpNeighbor>> collectEigrpNeighbors(const Result<Rows>& rows, std::string_view phrase) {
  if (!rows) return FailWrap(rows.error(), phrase);
  std::vector<store::EigrpNeighbor> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    store::EigrpNeighbor n;
    if (auto st = scanEigrpNeighbor(row, n); !st) return FailWrap(st.error(), "scan eigrp neighbor");
    out.push_back(std::move(n));
  }
  return out;
}

constexpr std::string_view kRouteColumns =
    "r.id::text, r.device_id::text, r.protocol_instance_id::text, r.address_family, r.as_number, r.vrf_name, "
    "host(r.dest_prefix) || '/' || masklen(r.dest_prefix), COALESCE(host(r.next_hop), ''), "
    "COALESCE(r.next_hop_interface, ''), r.next_hop_device_id::text, r.fdistance, r.computed_distance, "
    "r.reported_distance, COALESCE(r.route_origin, ''), r.successors, r.alt_next_hops::text, r.installed, r.active, "
    "r.stuck_in_active, COALESCE(r.source, ''), r.first_seen, r.last_seen, r.created_at, r.updated_at, "
    "COALESCE(d.hostname, ''), COALESCE(nh.hostname, '')";

// Targets follow the order of kRouteColumns. The route should be freshly constructed, because a
// null alt_next_hops leaves AltNextHops as it was.
Status scanEigrpRoute(const Row& row, store::EigrpRoute& r) {
  std::optional<std::string> alt;
  if (auto st = row.Scan(r.ID, r.DeviceID, r.ProtocolInstanceID, r.AddressFamily, r.ASNumber, r.VRFName, r.DestPrefix,
                         r.NextHop, r.NextHopInterface, r.NextHopDeviceID, r.FDistance, r.ComputedDistance,
                         r.ReportedDistance, r.RouteOrigin, r.Successors, alt, r.Installed, r.Active,
                         r.StuckInActive, r.Source, r.FirstSeen, r.LastSeen, r.CreatedAt, r.UpdatedAt,
                         r.DeviceHostname, r.NextHopHostname);
      !st)
    return st;
  // Null and an empty array stay distinct: null leaves the optional unset, while [] sets it to an
  // empty list. The write side makes the same distinction, where null means "keep what is stored".
  if (alt) {
    try {
      auto j = ParseOrderedBoundedOrThrow(*alt);
      std::vector<store::EigrpAltNextHop> hops;
      for (const auto& e : j) {
        store::EigrpAltNextHop h;
        // A missing key reads as an empty string, which is how an entry written without device_id
        // comes back. An element that is not an object, or a key holding something other than
        // text, throws and ends in the kInternal error below.
        h.IP = e.value("ip", "");
        h.DeviceID = e.value("device_id", "");
        hops.push_back(std::move(h));
      }
      r.AltNextHops = std::move(hops);
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("decode alt_next_hops: {}", e.what()));
    }
  }
  return Ok();
}

// Turns an empty text into SQL null on writes. The reads undo this with COALESCE(..., ''), so
// callers see an empty string both ways.
std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Writes 64 lowercase digits, high half of each byte first: 0xaf gives x >> 4 = 10, 'a', then x &
// 15 = 15, 'f'. The lowercase form must match the database's encode(..., 'hex'), since
// RecordEigrpRouteSnapshot compares the two as text.
std::string hexOf(const std::array<uint8_t, 32>& b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += kDigits[x >> 4];
    out += kDigits[x & 15];
  }
  return out;
}

// The reverse of hexOf. It accepts exactly 64 lowercase digits and refuses uppercase ones. On a
// bad digit it returns false with the earlier bytes already written, so the output must not be
// used after a failure.
bool unhex(std::string_view s, std::array<uint8_t, 32>& out) {
  if (s.size() != 64) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For the pair "3c", hi is 3 and lo is 12, which gives 3 * 16 + 12 = 60.
    out[i] = uint8_t(hi * 16 + lo);
  }
  return true;
}

constexpr std::string_view kSnapshotColumns =
    "id::text, device_id::text, walk_started_at, observed_at, last_confirmed_at, coverage_until, "
    "encode(content_hash, 'hex'), format_version, route_count, scope_area_ids::text[], route_data::text";

// Rebuilds a snapshot from one row of kSnapshotColumns, again by position. The hash and the routes
// travel as text and are decoded here. A row whose hash, JSON or Validate check fails is reported
// as an error and not handed out in part.
Result<store::EigrpRouteSnapshot> scanEigrpRouteSnapshot(const Row& row) {
  store::EigrpRouteSnapshot s;
  std::string hash, data;
  int64_t version = 0;
  if (auto st = row.Scan(s.ID, s.DeviceID, s.WalkStartedAt, s.ObservedAt, s.LastConfirmedAt, s.CoverageUntil, hash,
                         version, s.RouteCount, s.ScopeAreaIDs, data);
      !st)
    return Fail(st.error());
  s.FormatVersion = static_cast<uint16_t>(version);
  if (!unhex(hash, s.ContentHash)) return Fail(Code::kInternal, "decode EIGRP route snapshot: bad content hash");
  try {
    auto j = ParseOrderedBoundedOrThrow(data);
    s.Routes = j.get<std::vector<store::EigrpHistoricalRoute>>();
  } catch (const std::exception& e) {
    return Fail(Code::kInternal, fmt::format("decode EIGRP route snapshot: {}", e.what()));
  }
  // Stored rows go through the same Validate as new ones do in RecordEigrpRouteSnapshot, so
  // tightening that check also makes older rows that miss it unreadable.
  if (auto st = s.Validate(); !st) return FailWrap(st.error(), fmt::format("validate EIGRP route snapshot {}", s.ID));
  return s;
}

// The seed is part of the lock key. Processes running with different values would take different
// locks for the same device and no longer wait for one another.
constexpr int64_t kEigrpSnapshotLockSeed = 193;

// Serialises the work on one device's timeline until the transaction ends, when PostgreSQL
// releases the lock by itself. It must therefore run inside WithTx: as a statement of its own it
// would give the lock up at once. The key is a 64-bit hash of the device id, so a collision only
// makes two devices wait for each other.
Status lockDevice(Store& tx, const Context& ctx, const std::string& device_id) {
  if (auto r = tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1::text, $2))",
                       Args(device_id, kEigrpSnapshotLockSeed));
      !r)
    return FailWrap(r.error(), "lock EIGRP route snapshot device");
  return Ok();
}

}  // namespace

// ---- neighbours ----

Status Store::UpsertEigrpNeighborFromSNMP(const Context& ctx, const store::EigrpNeighbor& n) {
  // A value stored earlier survives a null in the columns wrapped in COALESCE, but hold time, SRTT
  // and RTO are replaced even by null. first_seen is not touched on conflict. The final WHERE
  // leaves a row owned by another source unchanged, and the statement still succeeds in that case.
  static constexpr std::string_view kSQL =
      "INSERT INTO eigrp_neighbor (device_id, protocol_instance_id, peer_addr, address_family, as_number, vrf_name, "
      "local_ifindex, remote_device_id, hold_time, srtt_ms, rto_ms, uptime, source)\n"
      "VALUES ($1::uuid, $2::uuid, $3::inet, $4, $5, $6, $7, $8::uuid, $9, $10, $11, $12, 'snmp')\n"
      "ON CONFLICT (device_id, vrf_name, address_family, as_number, peer_addr) DO UPDATE SET\n"
      "  protocol_instance_id = COALESCE(EXCLUDED.protocol_instance_id, eigrp_neighbor.protocol_instance_id),\n"
      "  local_ifindex = COALESCE(EXCLUDED.local_ifindex, eigrp_neighbor.local_ifindex),\n"
      "  remote_device_id = COALESCE(EXCLUDED.remote_device_id, eigrp_neighbor.remote_device_id),\n"
      "  uptime = COALESCE(EXCLUDED.uptime, eigrp_neighbor.uptime),\n"
      "  hold_time = EXCLUDED.hold_time, srtt_ms = EXCLUDED.srtt_ms, rto_ms = EXCLUDED.rto_ms,\n"
      "  last_seen = NOW(), updated_at = NOW()\n"
      "WHERE eigrp_neighbor.source = 'snmp'";
  Args args;
  args.Add(n.DeviceID);
  args.Add(n.ProtocolInstanceID);
  args.Add(n.PeerAddr);
  // The family and the VRF are part of the conflict key, so the defaults must be filled in before
  // the insert. Otherwise "" and "ipv4" would count as two different neighbours.
  args.Add(n.AddressFamily.empty() ? std::string("ipv4") : n.AddressFamily);
  args.Add(n.ASNumber);
  args.Add(n.VRFName.empty() ? std::string("default") : n.VRFName);
  args.Add(n.LocalIfIndex);
  args.Add(n.RemoteDeviceID);
  args.Add(n.HoldTime);
  args.Add(n.SRTTMs);
  args.Add(n.RTOMs);
  // An empty uptime becomes null here, which the COALESCE in the statement turns into "keep the
  // stored uptime".
  args.Add(nonEmpty(n.Uptime));
  if (auto r = Exec(ctx, kSQL, args); !r) return FailWrap(r.error(), "upsert eigrp neighbor from snmp");
  return Ok();
}

// Meant to follow the upserts of a walk: each refreshed row has last_seen set to NOW(), so what is
// still older than the cutoff was not reported again. In PostgreSQL NOW() is the start of the
// transaction, so a cutoff later than that would also remove rows just written.
Result<std::vector<store::EigrpNeighbor>> Store::RemoveStaleSNMPEigrpNeighbors(const Context& ctx,
                                                                               const std::string& device_id,
                                                                               Time cutoff) {
  auto rows = Query(ctx,
                    "DELETE FROM eigrp_neighbor WHERE device_id = $1::uuid AND source = 'snmp' AND last_seen < $2 "
                    "RETURNING id::text, device_id::text, host(peer_addr), address_family, as_number, vrf_name, "
                    "remote_device_id::text, local_ifindex",
                    Args(device_id, cutoff));
  if (!rows) return FailWrap(rows.error(), "remove stale snmp eigrp neighbors");
  // The removed neighbours are returned so that the caller can act on them. Only the eight columns
  // of RETURNING are filled. Names, timers and timestamps keep their defaults.
  std::vector<store::EigrpNeighbor> out;
  for (Row row : *rows) {
    store::EigrpNeighbor n;
    if (auto st = row.Scan(n.ID, n.DeviceID, n.PeerAddr, n.AddressFamily, n.ASNumber, n.VRFName, n.RemoteDeviceID,
                           n.LocalIfIndex);
        !st)
      return FailWrap(st.error(), "scan removed eigrp neighbor");
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<store::EigrpNeighbor>> Store::ListEigrpNeighborsByDevice(const Context& ctx,
                                                                            const std::string& device_id) {
  std::string sql = fmt::format("SELECT {}{}WHERE n.device_id = $1::uuid ORDER BY n.as_number, n.address_family, "
                                "n.peer_addr",
                                kNeighborColumns, kNeighborFrom);
  return collectEigrpNeighbors(Query(ctx, sql, Args(device_id)), "list eigrp neighbors by device");
}

// One protocol instance may have neighbours on several devices, so the order starts with the
// device and keeps each device's rows together.
Result<std::vector<store::EigrpNeighbor>> Store::ListEigrpNeighborsByProtocolInstance(const Context& ctx,
                                                                                      const std::string& pi_id) {
  std::string sql = fmt::format(
      "SELECT {}{}WHERE n.protocol_instance_id = $1::uuid ORDER BY n.device_id, n.as_number, n.address_family, "
      "n.peer_addr",
      kNeighborColumns, kNeighborFrom);
  return collectEigrpNeighbors(Query(ctx, sql, Args(pi_id)), "list eigrp neighbors by protocol instance");
}

Result<std::vector<store::EigrpNeighbor>> Store::ListEigrpNeighborsByNetwork(const Context& ctx,
                                                                             const std::string& network_id) {
  // A device belongs to the network either by direct membership or through an area, whose protocol
  // instance leads over its routing domain to an autonomous system of that network. Both paths are
  // EXISTS tests and not joins, so a device that matches through both, or through several areas,
  // does not repeat its neighbours.
  std::string sql = fmt::format(
      "SELECT {}{}WHERE EXISTS (SELECT 1 FROM device_network_membership m WHERE m.device_id = n.device_id AND "
      "m.network_id = $1::uuid) OR EXISTS (SELECT 1 FROM device_area_membership dam JOIN area a ON a.id = dam.area_id "
      "JOIN protocol_instance pi ON pi.id = a.protocol_instance_id JOIN routing_domain rd ON rd.id = "
      "pi.routing_domain_id JOIN autonomous_system s ON s.id = rd.as_id WHERE dam.device_id = n.device_id AND "
      "s.network_id = $1::uuid) ORDER BY n.device_id, n.as_number, n.address_family, n.peer_addr",
      kNeighborColumns, kNeighborFrom);
  return collectEigrpNeighbors(Query(ctx, sql, Args(network_id)), "list eigrp neighbors by network");
}

// ---- interfaces ----

Result<std::vector<store::EigrpInterface>> Store::ListEigrpInterfacesByDevice(const Context& ctx,
                                                                              const std::string& device_id) {
  // Several interface rows can share an if_index. DISTINCT ON keeps the first of each, and
  // ordering by id after if_index makes that the one with the lowest id, so the answer is stable.
  // A non-null hello interval is what marks a row as an EIGRP interface here.
  auto rows = Query(ctx,
                    "SELECT DISTINCT ON (if_index) if_index, COALESCE(if_name, ''), eigrp_hello_interval, "
                    "eigrp_peer_count, eigrp_mean_srtt FROM interface WHERE device_id = $1::uuid AND if_index IS NOT "
                    "NULL AND eigrp_hello_interval IS NOT NULL ORDER BY if_index, id",
                    Args(device_id));
  if (!rows) return FailWrap(rows.error(), "list eigrp interfaces by device");
  std::vector<store::EigrpInterface> out;
  for (Row row : *rows) {
    store::EigrpInterface i;
    if (auto st = row.Scan(i.IfIndex, i.Name, i.HelloInterval, i.PeerCount, i.MeanSRTT); !st)
      return FailWrap(st.error(), "scan eigrp interface");
    out.push_back(std::move(i));
  }
  return out;
}

// Updates interfaces that already exist and creates none: an unknown if_index changes no row and
// still returns Ok. A value left unset keeps the stored one, so a partial report does not erase
// earlier readings.
Status Store::UpdateEigrpInterfaceState(const Context& ctx, const std::string& device_id, int if_index,
                                        const store::EigrpInterfaceState& s) {
  auto r = Exec(ctx,
                "UPDATE interface SET eigrp_hello_interval = COALESCE($3, eigrp_hello_interval), "
                "eigrp_peer_count = COALESCE($4, eigrp_peer_count), eigrp_mean_srtt = COALESCE($5, eigrp_mean_srtt), "
                "updated_at = NOW(), last_seen = CASE WHEN source = 'eigrp' THEN NOW() ELSE last_seen END "
                "WHERE device_id = $1::uuid AND if_index = $2",
                Args(device_id, if_index, s.HelloInterval, s.PeerCount, s.MeanSRTT));
  if (!r) return FailWrap(r.error(), "update eigrp interface state");
  return Ok();
}

// Returns the number of rows deleted. Interfaces from other sources stay, together with the EIGRP
// values stored on them.
Result<int64_t> Store::RemoveStaleEigrpInterfaces(const Context& ctx, const std::string& device_id, Time cutoff) {
  auto r = Exec(ctx, "DELETE FROM interface WHERE device_id = $1::uuid AND source = 'eigrp' AND last_seen < $2",
                Args(device_id, cutoff));
  if (!r) return FailWrap(r.error(), "remove stale eigrp interfaces");
  return r->RowsAffected();
}

// ---- routes ----

namespace {

// The columns of one SNMP route row and what a conflict updates; shared by the
// single-row and the multi-row writes so both keep the same rules.
constexpr std::string_view kEigrpRouteColumns =
    "INSERT INTO eigrp_route (device_id, protocol_instance_id, address_family, as_number, vrf_name, dest_prefix, "
    "next_hop, next_hop_interface, next_hop_device_id, fdistance, computed_distance, reported_distance, "
    "route_origin, successors, alt_next_hops, installed, active, stuck_in_active, source)\n";
// Null means "unknown, keep the stored value" for the COALESCE columns, and "now empty" for the
// plain ones such as next_hop and the distances. An empty alt_next_hops array is not null, so it
// does replace the stored list. Rows from another source are left alone by the final WHERE.
constexpr std::string_view kEigrpRouteConflict =
    "ON CONFLICT (device_id, vrf_name, address_family, as_number, dest_prefix) DO UPDATE SET\n"
    "  protocol_instance_id = COALESCE(EXCLUDED.protocol_instance_id, eigrp_route.protocol_instance_id),\n"
    "  next_hop_device_id = COALESCE(EXCLUDED.next_hop_device_id, eigrp_route.next_hop_device_id),\n"
    "  alt_next_hops = COALESCE(EXCLUDED.alt_next_hops, eigrp_route.alt_next_hops),\n"
    "  installed = COALESCE(EXCLUDED.installed, eigrp_route.installed),\n"
    "  next_hop = EXCLUDED.next_hop, next_hop_interface = EXCLUDED.next_hop_interface,\n"
    "  fdistance = EXCLUDED.fdistance, computed_distance = EXCLUDED.computed_distance,\n"
    "  reported_distance = EXCLUDED.reported_distance, route_origin = EXCLUDED.route_origin,\n"
    "  successors = EXCLUDED.successors, active = EXCLUDED.active, stuck_in_active = EXCLUDED.stuck_in_active,\n"
    "  last_seen = NOW(), updated_at = NOW()\n"
    "WHERE eigrp_route.source = 'snmp'";

// Builds one VALUES tuple of 18 placeholders numbered from first: 1 gives $1 to $18. The 19th
// column, source, is a literal. The order must match both kEigrpRouteColumns and
// AddEigrpRouteArgs.
std::string EigrpRouteValues(int first) {
  return fmt::format(
      "(${}::uuid, ${}::uuid, ${}, ${}, ${}, ${}::cidr, ${}::inet, ${}, ${}::uuid, ${}, ${}, ${}, ${}, ${}, "
      "${}::jsonb, ${}, ${}, ${}, 'snmp')",
      first, first + 1, first + 2, first + 3, first + 4, first + 5, first + 6, first + 7, first + 8, first + 9,
      first + 10, first + 11, first + 12, first + 13, first + 14, first + 15, first + 16, first + 17);
}

// Adds exactly 18 parameters in placeholder order. A field added here also needs a place in the
// column list, the placeholders, AddEigrpRouteJSON and the record definition of the multi-row
// write.
void AddEigrpRouteArgs(Args& args, const store::EigrpRoute& r) {
  std::optional<std::string> alt;
  // A set but empty list is sent as "[]" and clears the stored hops, while an unset one is sent as
  // null and keeps them.
  if (r.AltNextHops) {
    ojson j = ojson::array();
    for (const auto& h : *r.AltNextHops) {
      ojson e = ojson::object();
      e["ip"] = h.IP;
      if (!h.DeviceID.empty()) e["device_id"] = h.DeviceID;
      j.push_back(std::move(e));
    }
    alt = j.dump();
  }
  args.Add(r.DeviceID);
  args.Add(r.ProtocolInstanceID);
  args.Add(r.AddressFamily.empty() ? std::string("ipv4") : r.AddressFamily);
  args.Add(r.ASNumber);
  args.Add(r.VRFName.empty() ? std::string("default") : r.VRFName);
  args.Add(r.DestPrefix);
  // An empty string is not a valid inet, so without nonEmpty a route that has no next hop would be
  // refused by the cast.
  args.Add(nonEmpty(r.NextHop));
  args.Add(nonEmpty(r.NextHopInterface));
  args.Add(r.NextHopDeviceID);
  args.Add(r.FDistance);
  args.Add(r.ComputedDistance);
  args.Add(r.ReportedDistance);
  args.Add(nonEmpty(r.RouteOrigin));
  args.Add(r.Successors);
  args.Add(alt);
  args.Add(r.Installed);
  args.Add(r.Active);
  args.Add(r.StuckInActive);
}

}  // namespace

Status Store::UpsertEigrpRouteFromSNMP(const Context& ctx, const store::EigrpRoute& r) {
  // Built on the first call and reused afterwards. The initialisation of a local static is
  // thread-safe in C++, so concurrent first calls are fine.
  static const std::string kSQL =
      std::string(kEigrpRouteColumns) + "VALUES " + EigrpRouteValues(1) + "\n" + std::string(kEigrpRouteConflict);
  Args args;
  AddEigrpRouteArgs(args, r);
  if (auto res = Exec(ctx, kSQL, args); !res) return FailWrap(res.error(), "upsert eigrp route from snmp");
  return Ok();
}

namespace {

// One route as an element of the multi-row write's JSON parameter: the values the
// single-row write binds, with its defaults (family "ipv4", VRF "default") and with
// empty texts as null.
void AddEigrpRouteJSON(ojson& rows, const store::EigrpRoute& r) {
  // Writes an explicit null for an unset value. json_to_recordset turns a JSON null into an SQL
  // null, so the COALESCE rules on conflict act just as they do with a null bind parameter.
  auto opt = [](ojson& o, const char* k, const auto& v) {
    if (v) o[k] = *v;
    else o[k] = nullptr;
  };
  ojson o = ojson::object();
  o["device_id"] = r.DeviceID;
  opt(o, "protocol_instance_id", r.ProtocolInstanceID);
  o["address_family"] = r.AddressFamily.empty() ? std::string("ipv4") : r.AddressFamily;
  o["as_number"] = r.ASNumber;
  o["vrf_name"] = r.VRFName.empty() ? std::string("default") : r.VRFName;
  o["dest_prefix"] = r.DestPrefix;
  opt(o, "next_hop", nonEmpty(r.NextHop));
  opt(o, "next_hop_interface", nonEmpty(r.NextHopInterface));
  opt(o, "next_hop_device_id", r.NextHopDeviceID);
  opt(o, "fdistance", r.FDistance);
  opt(o, "computed_distance", r.ComputedDistance);
  opt(o, "reported_distance", r.ReportedDistance);
  opt(o, "route_origin", nonEmpty(r.RouteOrigin));
  opt(o, "successors", r.Successors);
  if (r.AltNextHops) {
    ojson j = ojson::array();
    for (const auto& h : *r.AltNextHops) {
      ojson e = ojson::object();
      e["ip"] = h.IP;
      if (!h.DeviceID.empty()) e["device_id"] = h.DeviceID;
      j.push_back(std::move(e));
    }
    // Stored as a nested array and not as text, because the record definition reads this key
    // directly as jsonb.
    o["alt_next_hops"] = std::move(j);
  } else {
    o["alt_next_hops"] = nullptr;
  }
  opt(o, "installed", r.Installed);
  o["active"] = r.Active;
  o["stuck_in_active"] = r.StuckInActive;
  rows.push_back(std::move(o));
}

}  // namespace

// Writes the whole batch with one statement, so it takes effect completely or not at all: a single
// value the database refuses, such as a malformed prefix, fails every route in the call.
Status Store::UpsertEigrpRoutesFromSNMP(const Context& ctx, std::span<const store::EigrpRoute> routes) {
  // One statement may not update a row twice: of routes sharing a key, the last is kept.
  std::map<std::tuple<std::string, std::string, std::string, int64_t, std::string>, size_t> last;
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& r = routes[i];
    // The key mirrors the table's conflict key and applies the same defaults as the write. With
    // VRF "" at index 0 and "default" at index 4, and all else equal, both map to one key and only
    // index 4 is kept.
    last[{r.DeviceID, r.VRFName.empty() ? "default" : r.VRFName, r.AddressFamily.empty() ? "ipv4" : r.AddressFamily,
          r.ASNumber, r.DestPrefix}] = i;
  }
  std::vector<size_t> keep;
  keep.reserve(last.size());
  for (const auto& [_, i] : last) keep.push_back(i);
  // The map yields indices in key order. Sorting them puts the surviving routes back in the
  // caller's order.
  std::sort(keep.begin(), keep.end());
  // Only an empty input gets here with nothing to keep, and it returns without a round trip to the
  // database.
  if (keep.empty()) return Ok();
  // The routes travel as one JSON parameter, typed by the record definition below,
  // instead of 18 bind parameters a route: the server reads one value rather than
  // parsing and planning a statement of thousands of parameters. The conflict rules
  // are the single-row write's.
  ojson rows = ojson::array();
  for (size_t k : keep) AddEigrpRouteJSON(rows, routes[k]);
  std::string json;
  try {
    // Text that is not UTF-8 is refused, as the database refuses it in the single-row
    // write, rather than replaced.
    json = rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("upsert eigrp routes from snmp: {}", e.what()));
  }
  // The names in the record definition must equal the keys written by AddEigrpRouteJSON, because a
  // name without a matching key is read as null and not reported. The SELECT list must follow the
  // order of kEigrpRouteColumns, since the insert pairs them by position.
  static const std::string kSQL =
      std::string(kEigrpRouteColumns) +
      "SELECT v.device_id, v.protocol_instance_id, v.address_family, v.as_number, v.vrf_name, v.dest_prefix, "
      "v.next_hop, v.next_hop_interface, v.next_hop_device_id, v.fdistance, v.computed_distance, "
      "v.reported_distance, v.route_origin, v.successors, v.alt_next_hops, v.installed, v.active, "
      "v.stuck_in_active, 'snmp' FROM json_to_recordset($1::json) AS v (device_id uuid, "
      "protocol_instance_id uuid, address_family text, as_number bigint, vrf_name text, dest_prefix cidr, "
      "next_hop inet, next_hop_interface text, next_hop_device_id uuid, fdistance bigint, computed_distance bigint, "
      "reported_distance bigint, route_origin text, successors integer, alt_next_hops jsonb, installed boolean, "
      "active boolean, stuck_in_active boolean)\n" +
      std::string(kEigrpRouteConflict);
  if (auto res = Exec(ctx, kSQL, Args(json)); !res) return FailWrap(res.error(), "upsert eigrp routes from snmp");
  return Ok();
}

// Works like the neighbour cleanup but returns only a count. The comparison is strict, so a route
// last seen exactly at the cutoff stays.
Result<int64_t> Store::RemoveStaleSNMPEigrpRoutes(const Context& ctx, const std::string& device_id, Time cutoff) {
  auto r = Exec(ctx, "DELETE FROM eigrp_route WHERE device_id = $1::uuid AND source = 'snmp' AND last_seen < $2",
                Args(device_id, cutoff));
  if (!r) return FailWrap(r.error(), "remove stale snmp eigrp routes");
  return r->RowsAffected();
}

Result<std::vector<store::EigrpRoute>> Store::ListEigrpRoutesByDevice(const Context& ctx,
                                                                      const std::string& device_id) {
  // Left joins keep a route whose next-hop device is not known. Its hostname then reads as an
  // empty string.
  std::string sql = fmt::format(
      "SELECT {} FROM eigrp_route r LEFT JOIN device d ON d.id = r.device_id LEFT JOIN device nh ON nh.id = "
      "r.next_hop_device_id WHERE r.device_id = $1::uuid ORDER BY r.vrf_name, r.address_family, r.dest_prefix",
      kRouteColumns);
  auto rows = Query(ctx, sql, Args(device_id));
  if (!rows) return FailWrap(rows.error(), "list eigrp routes by device");
  std::vector<store::EigrpRoute> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    store::EigrpRoute r;
    if (auto st = scanEigrpRoute(row, r); !st) return FailWrap(st.error(), "scan eigrp route");
    out.push_back(std::move(r));
  }
  return out;
}

// ---- route-snapshot history ----

Result<bool> Store::RecordEigrpRouteSnapshot(const Context& ctx, const store::EigrpRouteSnapshot* s,
                                             std::chrono::nanoseconds lease) {
  // A zero or negative lease would put the end of coverage at or before the observation itself.
  if (s == nullptr || lease <= std::chrono::nanoseconds::zero())
    return Fail(Code::kInvalid, "invalid EIGRP snapshot or coverage");
  if (auto st = s->Validate(); !st) return Fail(st.error());
  std::string data;
  try {
    // The routes are encoded before the transaction starts, so an encoding failure needs no
    // rollback and the device lock is not held during the work.
    data = ojson(s->Routes).dump();
  } catch (const std::exception& e) {
    return Fail(Code::kInternal, fmt::format("encode EIGRP route snapshot: {}", e.what()));
  }
  const Time observed = s->ObservedAt;
  // Coverage runs from the observation, not from the time of writing: observed at 10:00 with a
  // lease of 15 minutes, the snapshot is good until 10:15.
  const Time lease_end = observed + lease;
  bool inserted = false;
  auto st = WithTx(ctx, [&](store::Store& tx_store) -> Status {
    auto& tx = static_cast<Store&>(tx_store);
    // The lock has to come before the read of the latest row. FOR UPDATE alone locks nothing while
    // a device has no snapshots, so two first writers could both find the timeline empty and both
    // insert.
    if (auto l = lockDevice(tx, ctx, s->DeviceID); !l) return l;
    auto latest = tx.Query(ctx,
                           "SELECT id::text, observed_at, last_confirmed_at, coverage_until, encode(content_hash, "
                           "'hex') FROM eigrp_route_snapshot WHERE device_id = $1::uuid ORDER BY observed_at DESC "
                           "LIMIT 1 FOR UPDATE",
                           Args(s->DeviceID));
    if (!latest) return FailWrap(latest.error(), "read latest EIGRP route snapshot");
    if (!latest->empty()) {
      std::string id, hash;
      Time o{}, c{}, u{};
      if (auto sc = (*latest->begin()).Scan(id, o, c, u, hash); !sc)
        return FailWrap(sc.error(), "read latest EIGRP route snapshot");
      // Content is compared by the hash the caller supplied, so no stored route data has to be
      // loaded to find that nothing changed.
      const bool same = hash == hexOf(s->ContentHash);
      // An observation no newer than the last confirmation must not rewrite the timeline. With a
      // confirmation at 10:10, a write observed at 10:05 or at 10:10 is dropped. It is counted and
      // logged only when its content differs, since a repeat of the same content is harmless.
      if (observed <= c) {
        if (!same) {
          IncEigrpHistoryStaleWrites();
          log_.Warn("rejected stale EIGRP route-history writer with divergent content",
                    {logging::String("device_id", s->DeviceID), logging::String("observed_at", FormatRFC3339(observed)),
                     logging::String("latest_confirmed_at", FormatRFC3339(c))});
        }
        return Ok();
      }
      // Extends the row only if its coverage reaches the new observation. With coverage until
      // 10:15 and the same content, an observation at 10:10 with a 15-minute lease moves the end
      // to 10:25. One at 10:20 inserts a new row, so the unobserved time from 10:15 to 10:20 stays
      // a gap.
      if (same && u >= observed) {
        auto r = tx.Exec(ctx,
                         "UPDATE eigrp_route_snapshot SET last_confirmed_at = GREATEST(last_confirmed_at, $2), "
                         "coverage_until = GREATEST(coverage_until, $3) WHERE id = $1::uuid",
                         Args(id, observed, lease_end));
        if (!r) return FailWrap(r.error(), "confirm EIGRP route snapshot");
        return Ok();
      }
      // Reached with changed content while the predecessor still claims to cover this moment. Its
      // end is cut to the new observation: confirmed at 10:10 and covered until 10:25, it ends at
      // 10:12 when different routes are observed at 10:12. A predecessor that ended earlier is
      // left as it is.
      if (u > observed) {
        auto r = tx.Exec(ctx,
                         "UPDATE eigrp_route_snapshot SET coverage_until = GREATEST(last_confirmed_at, "
                         "LEAST(coverage_until, $2)) WHERE id = $1::uuid",
                         Args(id, observed));
        if (!r) return FailWrap(r.error(), "close predecessor EIGRP route snapshot");
      }
    }
    Args args;
    // The order must match $1 to $9 of the insert. The observation is added once but used twice as
    // $3, because a new snapshot counts as confirmed at the moment it was observed.
    args.Add(s->DeviceID);
    args.Add(s->WalkStartedAt);
    args.Add(observed);
    args.Add(lease_end);
    // The hash is sent as its raw bytes for the bytea column. The hex form is used only when
    // reading and comparing.
    args.AddBytes(std::string_view(reinterpret_cast<const char*>(s->ContentHash.data()), s->ContentHash.size()));
    args.Add(static_cast<int64_t>(s->FormatVersion));
    args.Add(s->RouteCount);
    args.Add(s->ScopeAreaIDs);
    args.Add(data);
    auto r = tx.Exec(ctx,
                     "INSERT INTO eigrp_route_snapshot (device_id, walk_started_at, observed_at, last_confirmed_at, "
                     "coverage_until, content_hash, format_version, route_count, scope_area_ids, route_data) VALUES "
                     "($1::uuid, $2, $3, $3, $4, $5::bytea, $6, $7, $8::uuid[], $9::jsonb)",
                     args);
    if (!r) return FailWrap(r.error(), "insert EIGRP route snapshot");
    inserted = true;
    return Ok();
  });
  // Checked before inserted is read, so a transaction that fails after the insert reports its
  // error and not true.
  if (!st) return Fail(st.error());
  return inserted;
}

// Both ends of the coverage are inclusive. When one snapshot ends at the instant its successor was
// observed, both match, and the descending order picks the successor.
Result<store::EigrpRouteSnapshot> Store::GetEigrpRouteSnapshotAt(const Context& ctx, const std::string& device_id,
                                                                 Time at) {
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM eigrp_route_snapshot WHERE device_id = $1::uuid AND observed_at <= $2 "
                                "AND coverage_until >= $2 ORDER BY observed_at DESC LIMIT 1",
                                kSnapshotColumns),
                    Args(device_id, at));
  if (!rows) return FailWrap(rows.error(), "get EIGRP route snapshot at time");
  // A moment in a gap, or before the first snapshot, gives this distinct error, so callers can
  // tell "nothing known for that time" from a failed query.
  if (rows->empty()) return Fail(store::ErrEigrpHistoryNotCovered());
  auto s = scanEigrpRouteSnapshot(*rows->begin());
  if (!s) return FailWrap(s.error(), "get EIGRP route snapshot at time");
  return s;
}

// Ignores coverage: the newest snapshot is returned even if its lease ran out long ago. Callers
// that need it to be current must look at CoverageUntil. A device without snapshots gets the same
// not-covered error as above.
Result<store::EigrpRouteSnapshot> Store::GetLatestEigrpRouteSnapshot(const Context& ctx,
                                                                     const std::string& device_id) {
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM eigrp_route_snapshot WHERE device_id = $1::uuid ORDER BY observed_at "
                                "DESC LIMIT 1",
                                kSnapshotColumns),
                    Args(device_id));
  if (!rows) return FailWrap(rows.error(), "get latest EIGRP route snapshot");
  if (rows->empty()) return Fail(store::ErrEigrpHistoryNotCovered());
  auto s = scanEigrpRouteSnapshot(*rows->begin());
  if (!s) return FailWrap(s.error(), "get latest EIGRP route snapshot");
  return s;
}

// Ends the latest snapshot's claim at the given time without adding a row. If the same content is
// observed after that end, RecordEigrpRouteSnapshot starts a new row, and the time between remains
// a gap.
Status Store::CloseEigrpRouteSnapshotCoverage(const Context& ctx, const std::string& device_id, Time at) {
  return WithTx(ctx, [&](store::Store& tx_store) -> Status {
    auto& tx = static_cast<Store&>(tx_store);
    // Takes the same lock as RecordEigrpRouteSnapshot, so the row chosen as latest cannot be
    // overtaken by a concurrent insert from there.
    if (auto l = lockDevice(tx, ctx, device_id); !l) return l;
    auto r = tx.Exec(ctx,
                     "UPDATE eigrp_route_snapshot SET coverage_until = GREATEST(last_confirmed_at, "
                     "LEAST(coverage_until, $2)) WHERE id = (SELECT id FROM eigrp_route_snapshot WHERE device_id = "
                     "$1::uuid ORDER BY observed_at DESC LIMIT 1)",
                     Args(device_id, at));
    if (!r) return FailWrap(r.error(), "close EIGRP route snapshot coverage");
    return Ok();
  });
}

// Age is measured from the end of coverage and not from the first observation, so a snapshot
// observed months ago but still being confirmed is kept. The newest snapshot of a device has no
// exemption: once its coverage ended before the cutoff it goes too, and reads for that device then
// report not covered.
Result<int64_t> Store::DeleteExpiredEigrpRouteSnapshots(const Context& ctx, int days) {
  const Time cutoff = Now() - std::chrono::days(days);
  auto r = Exec(ctx, "DELETE FROM eigrp_route_snapshot WHERE coverage_until < $1", Args(cutoff));
  if (!r) return FailWrap(r.error(), "delete expired EIGRP route snapshots");
  return r->RowsAffected();
}

}  // namespace lantix::store::postgres
