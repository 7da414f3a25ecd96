// Device-area memberships: which devices belong to which areas and in what role,
// the IS-IS level-1/level-2 flag derived from them, the OSPF role roll-up, orphan
// clean-up and the list of active areas.
#include <fmt/format.h>

#include <string_view>

#include "internal/store/postgres/batch.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

constexpr size_t kMembershipParams = 4;

// A re-upsert keeps the id and takes the new role and no-transit flag. The values
// take their types from the target columns.
constexpr std::string_view kMembershipInsert =
    "INSERT INTO device_area_membership (device_id, area_id, role, no_transit) VALUES ";
constexpr std::string_view kMembershipConflict =
    " ON CONFLICT (device_id, area_id) DO UPDATE SET role = EXCLUDED.role, "
    "no_transit = EXCLUDED.no_transit RETURNING id::text";

void BindMembership(Args& a, const DeviceAreaMembership& m) {
  a.Add(m.DeviceID);
  a.Add(m.AreaID);
  a.Add(m.Role);  // an empty role is stored as empty, not as the column default
  a.Add(m.NoTransit);
}

// One statement for a slice of two or more records; the k-th returned id goes to
// the k-th record (the rows follow the VALUES list).
Status UpsertMembershipSlice(const Context& ctx, Store& s,
                             std::span<DeviceAreaMembership* const> slice) {
  static constexpr BatchColumn kColumns[] = {{"device_id"}, {"area_id"}, {"role"}, {"no_transit"}};
  std::string sql;
  sql.reserve(kMembershipInsert.size() + slice.size() * 24 + kMembershipConflict.size());
  sql += kMembershipInsert;
  sql += BatchValues(slice.size(), kColumns, 1, false);
  sql += kMembershipConflict;
  Args args;
  args.Reserve(slice.size() * kMembershipParams);
  for (const auto* m : slice) BindMembership(args, *m);
  auto rows = s.Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), "upsert memberships batch");
  size_t k = 0;
  for (Row row : *rows) {
    if (k >= slice.size()) break;  // more rows than records: the rest is ignored
    std::string id;
    if (auto st = row.Scan(id); !st) return FailWrap(st.error(), "scan upsert memberships batch");
    slice[k++]->ID = std::move(id);
  }
  return Ok();
}

Result<std::vector<DeviceAreaMembership>> ScanMemberships(const Result<Rows>& rows,
                                                          std::string_view phrase) {
  if (!rows) return FailWrap(rows.error(), phrase);
  std::vector<DeviceAreaMembership> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    DeviceAreaMembership m;
    if (auto st = row.Scan(m.ID, m.DeviceID, m.AreaID, m.AreaLabel, m.AreaType, m.Role,
                           m.NoTransit, m.Protocol, m.ProcessID, m.ProtocolInstanceID,
                           m.AddressFamily);
        !st)
      return FailWrap(st.error(), "scan membership");
    out.push_back(std::move(m));
  }
  return out;
}

// Every membership with its area and protocol instance (inner joins: a membership
// always has both). A null role reads as empty.
constexpr std::string_view kMembershipSelect =
    "SELECT dam.id::text, dam.device_id::text, dam.area_id::text, a.area_id, a.area_type,\n"
    "       COALESCE(dam.role, ''), dam.no_transit, pi.protocol, pi.process_id, pi.id::text,\n"
    "       pi.address_family\n"
    "FROM device_area_membership dam\n"
    "JOIN area a ON a.id = dam.area_id\n"
    "JOIN protocol_instance pi ON pi.id = a.protocol_instance_id\n";
constexpr std::string_view kMembershipOrder =
    "\nORDER BY dam.device_id, pi.protocol, pi.process_id, a.area_id, dam.area_id";

}  // namespace

Status Store::UpsertDeviceAreaMembership(const Context& ctx, DeviceAreaMembership& m) {
  static const std::string sql =
      std::string(kMembershipInsert) + "($1, $2, $3, $4)" + std::string(kMembershipConflict);
  Args args;
  args.Reserve(kMembershipParams);
  BindMembership(args, m);
  auto rows = QueryRow(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), "upsert membership");
  std::string id;
  if (auto st = rows->Scan(id); !st) return FailWrap(st.error(), "upsert membership");
  m.ID = std::move(id);
  return Ok();
}

Status Store::UpsertMembershipsBatch(const Context& ctx,
                                     std::span<DeviceAreaMembership* const> memberships) {
  return UpsertInChunks<DeviceAreaMembership>(
      memberships, BatchChunkSize(kMembershipParams),
      [&](DeviceAreaMembership& m) { return UpsertDeviceAreaMembership(ctx, m); },
      [&](std::span<DeviceAreaMembership* const> slice) {
        return UpsertMembershipSlice(ctx, *this, slice);
      });
}

Status Store::ReconcileISISL1L2(const Context& ctx, const std::vector<std::string>& device_ids) {
  if (device_ids.empty()) return Ok();
  // Devices whose flag already has the derived value are not written at all.
  static constexpr std::string_view sql =
      "UPDATE device d SET is_isis_l1l2 = v.l1l2\n"
      "FROM (\n"
      "  SELECT dev.id,\n"
      "         EXISTS (SELECT 1 FROM device_area_membership m JOIN area a ON a.id = m.area_id\n"
      "                 WHERE m.device_id = dev.id AND a.area_type = 'level-1')\n"
      "     AND EXISTS (SELECT 1 FROM device_area_membership m JOIN area a ON a.id = m.area_id\n"
      "                 WHERE m.device_id = dev.id AND a.area_type = 'level-2') AS l1l2\n"
      "  FROM device dev WHERE dev.id = ANY($1::uuid[])\n"
      ") v\n"
      "WHERE d.id = v.id AND d.is_isis_l1l2 IS DISTINCT FROM v.l1l2";
  if (auto tag = Exec(ctx, sql, Args(device_ids)); !tag)
    return FailWrap(tag.error(), "reconcile isis l1l2 flags");
  return Ok();
}

Result<std::unordered_map<std::string, OSPFRoleRollup>> Store::GetOSPFRoleRollup(
    const Context& ctx, const std::vector<std::string>& router_ids,
    const std::string& exclude_area_id) {
  std::unordered_map<std::string, OSPFRoleRollup> out;
  out.reserve(router_ids.size());
  if (router_ids.empty()) return out;
  static constexpr std::string_view sql =
      "SELECT host(d.router_id) AS router_id,\n"
      "       COALESCE(bool_or(m.role IN ('abr', 'abr+asbr')), false),\n"
      "       COALESCE(bool_or(m.role IN ('asbr', 'abr+asbr')), false)\n"
      "FROM device d\n"
      "JOIN device_area_membership m ON m.device_id = d.id\n"
      "JOIN area a ON a.id = m.area_id\n"
      "JOIN protocol_instance pi ON pi.id = a.protocol_instance_id\n"
      "WHERE pi.protocol IN ('ospfv2', 'ospfv3')\n"
      "  AND m.area_id <> $2::uuid\n"
      "  AND host(d.router_id) = ANY($1::text[])\n"
      "GROUP BY host(d.router_id)";
  auto rows = Query(ctx, sql, Args(router_ids, exclude_area_id));
  if (!rows) return FailWrap(rows.error(), "ospf role rollup");
  for (Row row : *rows) {
    std::string router_id;
    OSPFRoleRollup r;
    if (auto st = row.Scan(router_id, r.ABR, r.ASBR); !st)
      return FailWrap(st.error(), "scan ospf role rollup");
    out[std::move(router_id)] = r;
  }
  return out;
}

Result<std::vector<DeviceAreaMembership>> Store::ListMembershipsByArea(const Context& ctx,
                                                                       const std::string& area_id) {
  static const std::string sql = std::string(kMembershipSelect) +
                                 "WHERE dam.area_id = $1::uuid" + std::string(kMembershipOrder);
  return ScanMemberships(Query(ctx, sql, Args(area_id)), "list memberships");
}

Result<std::vector<DeviceAreaMembership>> Store::LockMembershipsOfArea(const Context& ctx,
                                                                       const std::string& area_id) {
  // FOR KEY SHARE lets role updates through but makes a concurrent deletion wait for
  // this transaction (and a row deleted meanwhile is not returned).
  auto rows = Query(ctx,
                    "SELECT id::text, device_id::text, area_id::text, COALESCE(role, ''), no_transit "
                    "FROM device_area_membership WHERE area_id = $1::uuid FOR KEY SHARE",
                    Args(area_id));
  if (!rows) return FailWrap(rows.error(), "lock memberships of area");
  std::vector<DeviceAreaMembership> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    DeviceAreaMembership m;
    if (auto st = row.Scan(m.ID, m.DeviceID, m.AreaID, m.Role, m.NoTransit); !st) {
      return FailWrap(st.error(), "scan membership");
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<DeviceAreaMembership>> Store::ListMembershipsByDevice(
    const Context& ctx, const std::string& device_id) {
  static const std::string sql = std::string(kMembershipSelect) +
                                 "WHERE dam.device_id = $1::uuid" + std::string(kMembershipOrder);
  return ScanMemberships(Query(ctx, sql, Args(device_id)), "list memberships by device");
}

Result<int64_t> Store::RemoveStaleMemberships(const Context& ctx, const std::string& area_id,
                                              const std::vector<std::string>& keep_device_ids) {
  // The orphan trigger deletes each device left without any membership; the count
  // is of memberships only.
  auto tag = keep_device_ids.empty()
                 ? Exec(ctx, "DELETE FROM device_area_membership WHERE area_id = $1::uuid",
                        Args(area_id))
                 : Exec(ctx,
                        "DELETE FROM device_area_membership WHERE area_id = $1::uuid "
                        "AND NOT (device_id = ANY($2::uuid[]))",
                        Args(area_id, keep_device_ids));
  if (!tag) return FailWrap(tag.error(), "remove stale memberships");
  return tag->RowsAffected();
}

Result<int64_t> Store::RemoveOrphanDevices(const Context& ctx) {
  // Also catches devices that never had a membership, which the trigger never sees.
  auto tag = Exec(ctx,
                  "DELETE FROM device d\n"
                  "WHERE NOT EXISTS (SELECT 1 FROM device_area_membership m WHERE m.device_id = d.id)\n"
                  "  AND NOT EXISTS (SELECT 1 FROM device_network_membership n "
                  "WHERE n.device_id = d.id)");
  if (!tag) return FailWrap(tag.error(), "remove orphan devices");
  return tag->RowsAffected();
}

Result<std::vector<std::string>> Store::ListActiveAreaIDs(const Context& ctx) {
  auto rows = Query(ctx, "SELECT DISTINCT area_id::text FROM device_area_membership");
  if (!rows) return FailWrap(rows.error(), "list active area IDs");
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    std::string id;
    if (auto st = row.Scan(id); !st) return FailWrap(st.error(), "scan area ID");
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace lantix::store::postgres
