// MPLS TE tunnels, the MPLS capability flag and the address-to-device look-up.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <tuple>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Rows per INSERT: 15 parameters each, so a statement stays within 65,535.
constexpr size_t kTunnelBatchRows = 4369;
// Must equal the number of bound placeholders per row. 4369 rows of 15 come to exactly 65,535, so
// adding a parameter also means lowering kTunnelBatchRows, which is a literal and does not follow
// this value.
constexpr size_t kTunnelParams = 15;

// scanMPLSTunnel reads these by position, so the two change together. NULL area and end devices
// read as empty strings, and NULL protocol and bandwidth as 0, mirroring nullIfEmpty and
// nullIfZero on the write side.
constexpr std::string_view kTunnelColumns =
    "t.id::text, t.network_id::text, COALESCE(t.area_id::text, ''), t.tunnel_index, t.active_instance, "
    "host(t.ingress_lsr_id), host(t.egress_lsr_id), COALESCE(t.headend_device_id::text, ''), "
    "COALESCE(t.tailend_device_id::text, ''), t.observed_by_device_id::text, t.tunnel_role, t.name, "
    "t.admin_status, t.oper_status, COALESCE(t.signalling_proto, 0), COALESCE(t.bandwidth_bps, 0), "
    "t.first_seen, t.last_seen, t.updated_at";

// Reads the 19 columns of kTunnelColumns; a column selected after them is the caller's to read.
Status scanMPLSTunnel(const Row& row, store::MPLSTunnel& t) {
  return row.Scan(t.ID, t.NetworkID, t.AreaID, t.TunnelIndex, t.ActiveInstance, t.IngressLSRID, t.EgressLSRID,
                  t.HeadendDeviceID, t.TailendDeviceID, t.ObservedByDeviceID, t.TunnelRole, t.Name, t.AdminStatus,
                  t.OperStatus, t.SignallingProto, t.BandwidthBps, t.FirstSeen, t.LastSeen, t.UpdatedAt);
}

// An empty string is not a valid uuid, so an unset ID is bound as NULL. ListMPLSTunnels also uses
// this to switch its device filter off.
std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Binds zero as NULL so that the upsert's COALESCE sees it as not reported and keeps the stored
// number.
template <typename T>
std::optional<T> nullIfZero(T v) {
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace

// Inserts tunnels or merges them into the stored rows. The same tunnel seen by two devices gives
// two rows, because the observer is part of the key. The count covers inserted and updated rows
// after duplicates are folded.
Result<int64_t> Store::UpsertMPLSTunnels(const Context& ctx, const std::vector<store::MPLSTunnel>& tunnels) {
  if (tunnels.empty()) return int64_t{0};
  // One record per key: the first occurrence's place, the last occurrence's values.
  using Key = std::tuple<std::string, int64_t, std::string, std::string>;
  // The key has the same four columns as the ON CONFLICT target. PostgreSQL refuses to update one
  // row twice in a single statement, so repeats must be gone before the SQL is built.
  std::map<Key, size_t> slot;
  std::vector<const store::MPLSTunnel*> rows;
  for (const auto& t : tunnels) {
    Key k{t.ObservedByDeviceID, t.TunnelIndex, t.IngressLSRID, t.EgressLSRID};
    auto [it, fresh] = slot.emplace(std::move(k), rows.size());
    if (fresh)
      rows.push_back(&t);
    else
      rows[it->second] = &t;
  }
  int64_t written = 0;
  // The last batch may be shorter: 5,000 distinct tunnels go out as 4,369 and then 631.
  for (size_t start = 0; start < rows.size(); start += kTunnelBatchRows) {
    size_t end = std::min(rows.size(), start + kTunnelBatchRows);
    std::string sql =
        "INSERT INTO mpls_tunnel (network_id, area_id, tunnel_index, active_instance, ingress_lsr_id, "
        "egress_lsr_id, headend_device_id, tailend_device_id, observed_by_device_id, tunnel_role, name, "
        "admin_status, oper_status, signalling_proto, bandwidth_bps, first_seen, last_seen, updated_at) VALUES ";
    Args args;
    for (size_t i = start; i < end; ++i) {
      const auto& t = *rows[i];
      // Offset of this row's placeholders within its own statement: row 0 binds $1 to $15, row 1
      // binds $16 to $30.
      size_t p = (i - start) * kTunnelParams;
      if (i > start) sql += ", ";
      sql += fmt::format(
          "(${}::uuid, ${}::uuid, ${}::bigint, ${}::bigint, ${}::inet, ${}::inet, ${}::uuid, ${}::uuid, "
          "${}::uuid, ${}::smallint, ${}, ${}::smallint, ${}::smallint, ${}::smallint, ${}::bigint, "
          "NOW(), NOW(), NOW())",
          p + 1, p + 2, p + 3, p + 4, p + 5, p + 6, p + 7, p + 8, p + 9, p + 10, p + 11, p + 12, p + 13, p + 14,
          p + 15);
      // Bound by position, so the sequence has to follow the column list. The three timestamps are
      // set by NOW() in the SQL and take no parameter.
      args.Add(t.NetworkID)
          .Add(nullIfEmpty(t.AreaID))
          .Add(t.TunnelIndex)
          .Add(t.ActiveInstance)
          .Add(t.IngressLSRID)
          .Add(t.EgressLSRID)
          .Add(nullIfEmpty(t.HeadendDeviceID))
          .Add(nullIfEmpty(t.TailendDeviceID))
          .Add(t.ObservedByDeviceID)
          .Add(t.TunnelRole)
          .Add(t.Name)
          .Add(t.AdminStatus)
          .Add(t.OperStatus)
          .Add(nullIfZero(t.SignallingProto))
          .Add(nullIfZero(t.BandwidthBps));
    }
    // Role, instance and statuses are replaced by the latest observation. An empty name, a zero
    // protocol or bandwidth, and an unresolved area, head end or tail end keep the stored value,
    // so a poll that could not resolve a device does not undo an earlier one that could.
    // first_seen is left alone on conflict.
    sql +=
        " ON CONFLICT (observed_by_device_id, tunnel_index, ingress_lsr_id, egress_lsr_id) DO UPDATE SET "
        "active_instance = EXCLUDED.active_instance, tunnel_role = EXCLUDED.tunnel_role, "
        "admin_status = EXCLUDED.admin_status, oper_status = EXCLUDED.oper_status, "
        "name = CASE WHEN EXCLUDED.name <> '' THEN EXCLUDED.name ELSE mpls_tunnel.name END, "
        "signalling_proto = COALESCE(EXCLUDED.signalling_proto, mpls_tunnel.signalling_proto), "
        "bandwidth_bps = COALESCE(EXCLUDED.bandwidth_bps, mpls_tunnel.bandwidth_bps), "
        "headend_device_id = COALESCE(EXCLUDED.headend_device_id, mpls_tunnel.headend_device_id), "
        "tailend_device_id = COALESCE(EXCLUDED.tailend_device_id, mpls_tunnel.tailend_device_id), "
        "area_id = COALESCE(EXCLUDED.area_id, mpls_tunnel.area_id), "
        "last_seen = NOW(), updated_at = NOW()";
    auto tag = Exec(ctx, sql, args);
    if (!tag) return FailWrap(tag.error(), "upsert mpls tunnels batch");  // earlier batches stay
    written += tag->RowsAffected();
  }
  return written;
}


// Removes only what this observer reported and has not refreshed since the cutoff; other
// observers' rows for the same tunnels stay. The comparison is strict, so a row last seen exactly
// at the cutoff survives.
Result<int64_t> Store::RemoveStaleMPLSTunnels(const Context& ctx, const std::string& observer_id, Time cutoff) {
  auto tag = Exec(ctx, "DELETE FROM mpls_tunnel WHERE observed_by_device_id = $1::uuid AND last_seen < $2",
                  Args(observer_id, cutoff));
  if (!tag) return FailWrap(tag.error(), "remove stale mpls tunnels");
  return tag->RowsAffected();
}

// The order of the filters matters. The device filter runs before an observation is picked, so the
// pick is made among rows that involve that device. Status and role are tested after it, so they
// apply to the picked observation: a tunnel whose head-end row was picked is not listed under
// transit unless all observations are requested. Role 4 counts as both head and tail. Unnamed
// tunnels sort last, since false orders before true.
Result<std::pair<std::vector<store::MPLSTunnel>, int64_t>> Store::ListMPLSTunnels(
    const Context& ctx, const std::string& network_id, const store::MPLSTunnelListFilter& f) {
  // One row per tunnel identity unless every observation is asked for: the head-end
  // observation first, then the most recently seen. The total counts the filtered rows
  // before paging and is read from the page itself.
  const std::string sql = fmt::format(
      "WITH cand AS ("
      "  SELECT t.*, ROW_NUMBER() OVER (PARTITION BY t.tunnel_index, t.ingress_lsr_id, t.egress_lsr_id "
      "    ORDER BY CASE WHEN t.tunnel_role IN (1, 4) THEN 0 ELSE 1 END, t.last_seen DESC, t.id) AS pick "
      "  FROM mpls_tunnel t WHERE t.network_id = $1::uuid AND ($2::uuid IS NULL OR t.headend_device_id = $2::uuid "
      "    OR t.tailend_device_id = $2::uuid OR t.observed_by_device_id = $2::uuid)), "
      "kept AS (SELECT * FROM cand t WHERE ($3::bool OR t.pick = 1) "
      "  AND ($4::text = '' OR ($4::text = 'up' AND t.oper_status = 1) OR ($4::text = 'down' AND t.oper_status <> 1)) "
      "  AND ($5::text = '' OR ($5::text = 'head' AND t.tunnel_role IN (1, 4)) OR ($5::text = 'transit' AND "
      "    t.tunnel_role = 2) OR ($5::text = 'tail' AND t.tunnel_role IN (3, 4)))) "
      "SELECT {}, COUNT(*) OVER () FROM kept t "
      "ORDER BY (t.name = ''), t.name, t.tunnel_index, t.ingress_lsr_id LIMIT $6 OFFSET $7",
      kTunnelColumns);
  // A zero or negative limit falls back to 100 rows.
  int64_t limit = f.Limit <= 0 ? 100 : f.Limit;
  // PostgreSQL rejects a negative OFFSET, so it is raised to 0.
  int64_t offset = f.Offset < 0 ? 0 : f.Offset;
  auto rows = Query(ctx, sql,
                    Args(network_id, nullIfEmpty(f.DeviceID), f.AllObservations, f.Status, f.Role, limit, offset));
  if (!rows) return FailWrap(rows.error(), "list mpls tunnels");
  std::pair<std::vector<store::MPLSTunnel>, int64_t> out{{}, 0};
  for (Row row : *rows) {
    store::MPLSTunnel t;
    if (auto st = scanMPLSTunnel(row, t); !st) return FailWrap(st.error(), "scan mpls tunnel");
    int64_t total = 0;
    // Position 19, counted from zero, is the window count that follows the 19 columns of
    // kTunnelColumns. It has to move if that list changes length.
    if (auto st = row.ScanOne(19, total); !st) return FailWrap(st.error(), "scan mpls tunnel");
    out.second = total;
    out.first.push_back(std::move(t));
  }
  return out;
}

// Returns each row the observer reported, with no paging and no choice between observations, since
// one observer has at most one row per tunnel key.
Result<std::vector<store::MPLSTunnel>> Store::ListMPLSTunnelsByObserver(const Context& ctx,
                                                                        const std::string& observer_id) {
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM mpls_tunnel t WHERE t.observed_by_device_id = $1::uuid "
                                "ORDER BY t.tunnel_index, t.ingress_lsr_id",
                                kTunnelColumns),
                    Args(observer_id));
  if (!rows) return FailWrap(rows.error(), "list mpls tunnels by observer");
  std::vector<store::MPLSTunnel> out;
  for (Row row : *rows) {
    store::MPLSTunnel t;
    if (auto st = scanMPLSTunnel(row, t); !st) return FailWrap(st.error(), "scan mpls tunnel");
    out.push_back(std::move(t));
  }
  return out;
}

// The look-up is by row ID, so it returns one particular observation and not the one
// ListMPLSTunnels would pick for that tunnel.
Result<store::MPLSTunnel> Store::GetMPLSTunnel(const Context& ctx, const std::string& tunnel_id) {
  const std::string phrase = fmt::format("get mpls tunnel {}", tunnel_id);
  auto rows = QueryRow(ctx, fmt::format("SELECT {} FROM mpls_tunnel t WHERE t.id = $1::uuid", kTunnelColumns),
                       Args(tunnel_id));
  if (!rows) return FailWrap(rows.error(), phrase);
  store::MPLSTunnel t;
  if (auto st = scanMPLSTunnel((*rows)[0], t); !st) return FailWrap(st.error(), phrase);
  return t;
}

Result<std::string> Store::GetDeviceIDByAnyAddress(const Context& ctx, const std::string& network_id,
                                                   const std::string& address) {
  // The network's devices: members of an area under one of its autonomous systems,
  // and its direct members. Candidate management addresses win over router IDs,
  // router IDs over the cached management address.
  static constexpr std::string_view kSQL =
      "WITH nd AS ("
      "  SELECT dam.device_id FROM device_area_membership dam "
      "  JOIN area a ON a.id = dam.area_id "
      "  JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
      "  JOIN routing_domain rd ON rd.id = pi.routing_domain_id "
      "  JOIN autonomous_system s ON s.id = rd.as_id "
      "  WHERE s.network_id = $1::uuid "
      "  UNION SELECT m.device_id FROM device_network_membership m WHERE m.network_id = $1::uuid), "
      "addr AS (SELECT host($2::inet) AS h) "
      "SELECT id FROM ("
      "  SELECT 1 AS lvl, da.device_id::text AS id FROM device_address da, addr "
      "    WHERE host(da.address) = addr.h AND da.device_id IN (SELECT device_id FROM nd) "
      "  UNION ALL SELECT 2, d.id::text FROM device d, addr "
      "    WHERE host(d.router_id) = addr.h AND d.id IN (SELECT device_id FROM nd) "
      "  UNION ALL SELECT 3, d.id::text FROM device d, addr "
      "    WHERE d.management_ip IS NOT NULL AND host(d.management_ip) = addr.h "
      "    AND d.id IN (SELECT device_id FROM nd)"
      ") x ORDER BY lvl LIMIT 1";
  auto rows = Query(ctx, kSQL, Args(network_id, address));
  if (!rows) return FailWrap(rows.error(), fmt::format("resolve device by address {}", address));
  std::string id;
  // No match is not an error: the caller gets an empty string and has to test for it.
  if (!rows->empty()) {
    if (auto st = rows->Scan(id); !st) return FailWrap(st.error(), fmt::format("resolve device by address {}", address));
  }
  return id;
}

// Writes only when the flag would change, with NULL counted as different from both true and false.
// An unknown device ID updates nothing and still returns Ok.
Status Store::SetDeviceMPLSCapable(const Context& ctx, const std::string& device_id, bool capable) {
  auto tag = Exec(ctx, "UPDATE device SET mpls_capable = $2 WHERE id = $1::uuid AND mpls_capable IS DISTINCT FROM $2",
                  Args(device_id, capable));
  if (!tag) return FailWrap(tag.error(), "set device mpls capable");
  return Ok();
}

// Narrows the given devices to those that are the head end of at least one tunnel with status 1.
// Rows from any observer count, and tunnels with an unresolved head end cannot match.
Result<std::set<std::string>> Store::ListMPLSTunnelHeadendDevices(const Context& ctx,
                                                                  const std::vector<std::string>& device_ids) {
  std::set<std::string> out;
  // No devices means no possible match, so the database is not asked.
  if (device_ids.empty()) return out;
  auto rows = Query(ctx,
                    "SELECT DISTINCT headend_device_id::text FROM mpls_tunnel "
                    "WHERE headend_device_id = ANY($1::uuid[]) AND oper_status = 1",
                    Args(device_ids));
  if (!rows) return FailWrap(rows.error(), "list mpls tunnel headend devices");
  for (Row row : *rows) {
    std::string id;
    if (auto st = row.Scan(id); !st) return FailWrap(st.error(), "scan mpls tunnel headend device");
    out.insert(std::move(id));
  }
  return out;
}

}  // namespace lantix::store::postgres
