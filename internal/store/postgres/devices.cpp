// Device rows: the upserts with their per-column refresh rules, the realignment of
// router IDs by IS-IS system ID, the narrow updates, and the reads.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <unordered_map>

#include "internal/store/postgres/batch.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Parameters a device takes in an upsert statement; parameter 1 is the writer flag.
constexpr size_t kDeviceParams = 16;
// The writer flag takes one parameter off the limit before the division. A full chunk binds 1 +
// 4095 * 16 = 65521 parameters.
constexpr size_t kDeviceChunk = (kMaxBindParams - 1) / kDeviceParams;  // 4095

// The entries stand in the order in which BindDevice adds its values, so the two must change
// together. An empty system ID becomes NULL, which lets the conflict rule keep the stored one.
constexpr BatchColumn kDeviceColumns[kDeviceParams] = {
    {"router_id", "{}::inet"},
    {"hostname", "{}::text"},
    {"dns_name", "{}::text"},
    {"vendor", "{}::text"},
    {"device_type", "{}::text"},
    {"model", "{}::text"},
    {"platform", "{}::text"},
    {"software_version", "{}::text"},
    {"is_collector", "{}::boolean"},
    {"is_ospf_abr", "{}::boolean"},
    {"is_isis_l1l2", "{}::boolean"},
    {"is_asbr", "{}::boolean"},
    {"system_id", "NULLIF({}::text, '')"},
    {"protocols_supported", "{}::smallint[]"},
    {"crawl_depth", "{}::integer"},
    {"evidence_source", "COALESCE(NULLIF({}::text, ''), 'lsdb_read')"},
};

// The refresh rules of an existing row. $1 is true for an OSPF writer, which alone
// owns the OSPF ABR and ASBR flags; every other writer owns the level-1-2 flag.
constexpr std::string_view kDeviceOnConflict =
    "ON CONFLICT (router_id) DO UPDATE SET "
    "evidence_source = CASE WHEN EXCLUDED.evidence_source = 'router_exported' "
    "AND device.evidence_source <> 'router_exported' THEN device.evidence_source "
    "ELSE EXCLUDED.evidence_source END, "
    "hostname = COALESCE(NULLIF(EXCLUDED.hostname, ''), device.hostname), "
    "dns_name = COALESCE(NULLIF(EXCLUDED.dns_name, ''), device.dns_name), "
    "system_id = COALESCE(EXCLUDED.system_id, device.system_id), "
    "is_collector = device.is_collector OR EXCLUDED.is_collector, "
    "is_ospf_abr = CASE WHEN $1::boolean THEN EXCLUDED.is_ospf_abr ELSE device.is_ospf_abr END, "
    "is_asbr = CASE WHEN $1::boolean THEN EXCLUDED.is_asbr ELSE device.is_asbr END, "
    "is_isis_l1l2 = CASE WHEN $1::boolean THEN device.is_isis_l1l2 ELSE EXCLUDED.is_isis_l1l2 END, "
    "protocols_supported = COALESCE(EXCLUDED.protocols_supported, device.protocols_supported), "
    "crawl_depth = LEAST(device.crawl_depth, EXCLUDED.crawl_depth), "
    // Never backwards: a transaction that began earlier than the one that wrote the row
    // last (another area's snapshot of a shared router) may commit after it.
    "last_seen = GREATEST(device.last_seen, NOW()), updated_at = GREATEST(device.updated_at, NOW()) "
    "RETURNING id::text, host(router_id), first_seen, last_seen, created_at, updated_at";

// The match is exact, so "eigrp" counts as a non-OSPF writer: on an existing row it sets
// is_isis_l1l2 and leaves the two OSPF flags alone. A new row takes the three flags as given.
bool IsOSPFWriter(std::string_view protocol) { return protocol == "ospfv2" || protocol == "ospfv3"; }

// Builds one INSERT for n devices, with n at least 1 because VALUES cannot be empty. PostgreSQL
// refuses to update one row twice in a single ON CONFLICT statement, so the devices of a call need
// distinct router IDs.
std::string DeviceUpsertSQL(size_t n) {
  std::string cols;
  for (size_t c = 0; c < kDeviceParams; ++c) {
    if (c) cols += ", ";
    cols.append(kDeviceColumns[c].name);
  }
  std::string sql = fmt::format("INSERT INTO device ({}) VALUES ", cols);
  // Placeholders start at $2, after the writer flag. With two devices the first takes $2 to $17
  // and the second $18 to $33.
  sql += BatchValues(n, kDeviceColumns, 2, false);
  sql.push_back(' ');
  // Vendor, device type, model, platform and software version are not in the refresh list, so an
  // upsert sets them on a new row and leaves them alone on an existing one. Other columns merge: a
  // blank host name keeps the stored one, and a stored depth of 2 stays 2 when 5 comes in. A
  // stored 'lsdb_read' is not replaced by 'router_exported', while the reverse is.
  sql.append(kDeviceOnConflict);
  return sql;
}

// Adds exactly kDeviceParams values. One added or moved here alone would shift the later ones into
// the wrong columns.
void BindDevice(Args& args, const Device& d) {
  args.Add(d.RouterID);
  args.Add(d.Hostname);
  args.Add(d.DNSName);
  args.Add(d.Vendor);
  args.Add(d.DeviceType);
  args.Add(d.Model);
  args.Add(d.Platform);
  args.Add(d.SoftwareVersion);
  args.Add(d.IsCollector);
  args.Add(d.IsOSPFABR);
  args.Add(d.IsISISL1L2);
  args.Add(d.IsASBR);
  args.Add(d.SystemID);
  // NULL lets COALESCE keep the stored protocols. An empty array is not NULL and would wipe them.
  if (d.ProtocolsSupported.empty()) {
    args.AddNull();
  } else {
    args.Add(d.ProtocolsSupported);
  }
  args.Add(d.CrawlDepth);
  args.Add(d.EvidenceSource);
}

// Holds what the database returns apart from Device, so a batch can be read in full before a
// caller's struct changes.
struct Written {
  std::string id;
  std::string router_id;
  Time first_seen{}, last_seen{}, created_at{}, updated_at{};
};

Status ScanWritten(const Row& row, Written& w) {
  return row.Scan(w.id, w.router_id, w.first_seen, w.last_seen, w.created_at, w.updated_at);
}

// Copies just the ID and the times. Where the row kept a stored host name over a blank one, the
// struct still has the caller's blank.
void Fill(Device& d, const Written& w) {
  d.ID = w.id;
  d.FirstSeen = w.first_seen;
  d.LastSeen = w.last_seen;
  d.CreatedAt = w.created_at;
  d.UpdatedAt = w.updated_at;
}

bool ParsesAsIP(const std::string& key) {
  unsigned char buf[16];
  return inet_pton(AF_INET, key.c_str(), buf) == 1 || inet_pton(AF_INET6, key.c_str(), buf) == 1;
}

}  // namespace

// ---- writes ----

Status Store::realignDeviceIdentities(const Context& ctx, std::span<Device* const> devices) {
  // The two lists are filled together, so one position in both describes one device; unnest pairs
  // them the same way.
  std::vector<std::string> router_ids, system_ids;
  for (const Device* d : devices) {
    // Without a system ID there is nothing to recognise the device by, and a blank router ID would
    // fail the cast to inet.
    if (d->SystemID.empty() || d->RouterID.empty()) continue;
    router_ids.push_back(d->RouterID);
    system_ids.push_back(d->SystemID);
  }
  if (router_ids.empty()) return Ok();
  auto res = Exec(ctx,
                  "UPDATE device AS d SET router_id = v.rid, updated_at = NOW() "
                  "FROM unnest($1::inet[], $2::text[]) AS v(rid, sid) "
                  "WHERE d.system_id = v.sid AND d.router_id <> v.rid "
                  "AND NOT EXISTS (SELECT 1 FROM device o WHERE o.router_id = v.rid)",
                  Args(router_ids, system_ids));
  if (!res) return FailWrap(res.error(), "realign device identities");
  return Ok();
}

Status Store::UpsertDevice(const Context& ctx, Device& device, std::string_view protocol) {
  Device* one[] = {&device};
  if (auto st = realignDeviceIdentities(ctx, one); !st) return st;
  Args args;
  args.Reserve(1 + kDeviceParams);
  args.Add(IsOSPFWriter(protocol));
  BindDevice(args, device);
  const std::string phrase = fmt::format("upsert device {}", device.RouterID);
  auto rows = QueryRow(ctx, DeviceUpsertSQL(1), args);
  if (!rows) return FailWrap(rows.error(), phrase);
  Written w;
  if (auto st = ScanWritten((*rows)[0], w); !st) return FailWrap(st.error(), phrase);
  // Reached once the scan has succeeded, so a failure leaves the caller's device unchanged.
  Fill(device, w);
  return Ok();
}

Status Store::UpsertDevicesBatch(const Context& ctx, std::span<Device* const> devices,
                                 std::string_view protocol) {
  if (devices.empty()) return Ok();
  // One device takes the single path, whose error text names its router ID.
  if (devices.size() == 1) return UpsertDevice(ctx, *devices[0], protocol);
  if (auto st = realignDeviceIdentities(ctx, devices); !st) return st;
  if (devices.size() > kDeviceChunk) {
    // Each chunk is a batch of its own (and realigns its own devices again).
    for (size_t start = 0; start < devices.size(); start += kDeviceChunk) {
      // With 10000 devices the chunks hold 4095, 4095 and 1810, so the recursion goes one level
      // deep. A failure ends the loop after earlier chunks have been sent.
      auto chunk = devices.subspan(start, std::min(kDeviceChunk, devices.size() - start));
      if (auto st = UpsertDevicesBatch(ctx, chunk, protocol); !st) return st;
    }
    return Ok();
  }
  Args args;
  args.Reserve(1 + devices.size() * kDeviceParams);
  args.Add(IsOSPFWriter(protocol));
  for (const Device* d : devices) BindDevice(args, *d);
  auto rows = Query(ctx, DeviceUpsertSQL(devices.size()), args);
  if (!rows) return FailWrap(rows.error(), "upsert devices batch");

  // The keys are views into the callers' RouterID strings and stay valid because Fill does not
  // touch RouterID. Rows are matched by router ID, as the order of RETURNING rows is not promised.
  std::unordered_map<std::string_view, Device*> by_router_id;
  by_router_id.reserve(devices.size());
  for (Device* d : devices) by_router_id.emplace(d->RouterID, d);
  // Rows are gathered first and copied at the end, so a scan error halfway leaves the callers'
  // devices as they were.
  std::vector<std::pair<Device*, Written>> matched;
  matched.reserve(rows->size());
  for (Row row : *rows) {
    Written w;
    if (auto st = ScanWritten(row, w); !st) return FailWrap(st.error(), "scan upsert devices batch");
    // The database answers in the text form of host(), so "2001:DB8::1" comes back as
    // "2001:db8::1" and finds no entry. That device's row is written, but its struct gets no ID or
    // times.
    auto it = by_router_id.find(w.router_id);
    if (it == by_router_id.end()) continue;  // a router ID given in another text form
    matched.emplace_back(it->second, std::move(w));
  }
  for (auto& [d, w] : matched) Fill(*d, w);
  return Ok();
}

// Renews the times of devices whose IDs are known, without writing other columns, and returns
// those that have no row. The returned pointers are the caller's own, in input order.
Result<std::vector<Device*>> Store::TouchDevices(const Context& ctx, std::span<Device* const> devices) {
  std::vector<Device*> missing;
  if (devices.empty()) return missing;
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  // The IDs are cast to uuid together, so one malformed ID fails the call and no device is
  // renewed.
  for (const Device* d : devices) ids.push_back(d->ID);
  auto rows = Query(ctx,
                    // The rows are locked in ID order: areas that share routers renew
                    // them concurrently, and two orders would deadlock. The times never
                    // go backwards: a renewal that began before the last one committed
                    // may commit after it.
                    "UPDATE device SET last_seen = GREATEST(device.last_seen, NOW()), "
                    "updated_at = GREATEST(device.updated_at, NOW()) FROM "
                    "(SELECT id FROM device WHERE id = ANY($1::uuid[]) ORDER BY id FOR UPDATE) locked "
                    "WHERE device.id = locked.id "
                    "RETURNING device.id::text, device.first_seen, device.last_seen, device.created_at, "
                    "device.updated_at",
                    Args(ids));
  if (!rows) return FailWrap(rows.error(), "touch devices");
  std::unordered_map<std::string, Written> seen;
  seen.reserve(rows->size());
  for (Row row : *rows) {
    Written w;
    // router_id is not in this RETURNING list, so ScanWritten does not fit and w.router_id stays
    // empty.
    if (auto st = row.Scan(w.id, w.first_seen, w.last_seen, w.created_at, w.updated_at); !st) {
      return FailWrap(st.error(), "touch devices");
    }
    std::string id = w.id;
    seen.emplace(std::move(id), std::move(w));
  }
  // Walks the input and not the map, so a device passed twice is filled twice, or reported twice
  // when it has no row.
  for (Device* d : devices) {
    auto it = seen.find(d->ID);
    if (it == seen.end()) {
      missing.push_back(d);
      continue;
    }
    Fill(*d, it->second);
  }
  return missing;
}

// An unchanged name matches no row, so updated_at stays as it was. NULL is tested separately
// because hostname <> 'x' is not true for NULL. An unknown device updates nothing and still
// returns Ok.
Status Store::UpdateDeviceHostname(const Context& ctx, const std::string& device_id,
                                   const std::string& hostname) {
  auto res = Exec(ctx,
                  "UPDATE device SET hostname = $2::text, updated_at = NOW() "
                  "WHERE id = $1::uuid AND (hostname IS NULL OR hostname = '' OR hostname <> $2::text)",
                  Args(device_id, hostname));
  if (!res) return FailWrap(res.error(), "update device hostname");
  return Ok();
}

Status Store::UpdateDeviceSNMPInfo(const Context& ctx, const std::string& device_id,
                                   const std::string& vendor, const std::string& model,
                                   const std::string& platform,
                                   const std::string& software_version,
                                   const std::string& sys_object_id) {
  // IS DISTINCT FROM compares NULL like a value, so a first write over NULL columns goes through
  // and a repeat changes nothing. A blank sys_object_id keeps the stored one, but a blank vendor,
  // model, platform or version overwrites.
  auto res = Exec(ctx,
                  "UPDATE device SET vendor = $2::text, model = $3::text, platform = $4::text, "
                  "software_version = $5::text, "
                  "sys_object_id = COALESCE(NULLIF($6::text, ''), sys_object_id), updated_at = NOW() "
                  "WHERE id = $1::uuid AND (vendor IS DISTINCT FROM $2::text "
                  "OR model IS DISTINCT FROM $3::text OR platform IS DISTINCT FROM $4::text "
                  "OR software_version IS DISTINCT FROM $5::text "
                  "OR sys_object_id IS DISTINCT FROM COALESCE(NULLIF($6::text, ''), sys_object_id))",
                  Args(device_id, vendor, model, platform, software_version, sys_object_id));
  if (!res) return FailWrap(res.error(), "update device snmp info");
  return Ok();
}

Status Store::UpdateDeviceDNSName(const Context& ctx, const std::string& router_id,
                                  const std::string& dns_name) {
  // Finds the device by address, not by id; the inet cast makes other spellings of the same
  // address match.
  auto res = Exec(ctx,
                  "UPDATE device SET dns_name = $2::text, updated_at = NOW() "
                  "WHERE router_id = $1::inet "
                  "AND (dns_name IS NULL OR dns_name = '' OR dns_name <> $2::text)",
                  Args(router_id, dns_name));
  if (!res) return FailWrap(res.error(), fmt::format("update device DNS name for {}", router_id));
  return Ok();
}

// ---- reads ----

Result<Device> Store::scanDevice(const Row& row) {
  // The Scan arguments below must follow the column order of kDeviceSelectList.
  Device d;
  // The optional takes the NULL that an upsert without protocols stores; the Device then has an
  // empty list.
  std::optional<std::vector<uint16_t>> protocols;
  auto st = row.Scan(d.ID, d.RouterID, d.SystemID, d.Hostname, d.DNSName, d.Vendor, d.DeviceType,
                     d.Model, d.Platform, d.SoftwareVersion, d.SysObjectID, d.IsCollector,
                     d.IsOSPFABR, d.IsISISL1L2, d.IsASBR, protocols, d.CrawlDepth, d.FirstSeen,
                     d.LastSeen, d.CreatedAt, d.UpdatedAt, d.ManagementIP, d.ManagementIPSource,
                     d.EvidenceSource);
  if (!st) return Fail(st.error());
  if (protocols) d.ProtocolsSupported = std::move(*protocols);
  // Derived on read from the two stored flags, so a level-1-2 IS-IS device counts as a border
  // router too.
  d.IsABR = d.IsOSPFABR || d.IsISISL1L2;
  return d;
}

namespace {

Result<std::vector<Device>> ScanDevices(const Rows& rows) {
  std::vector<Device> out;
  out.reserve(rows.size());
  for (Row row : rows) {
    auto d = Store::scanDevice(row);
    if (!d) return FailWrap(d.error(), "scan device");
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace

// A missing device is an error and not an empty result: QueryRow fails, and the no-rows cause
// stays recognisable under the added phrase.
Result<Device> Store::GetDevice(const Context& ctx, const std::string& device_id) {
  const std::string phrase = fmt::format("get device {}", device_id);
  auto rows = QueryRow(ctx, fmt::format("SELECT {} FROM device d WHERE d.id = $1::uuid", kDeviceSelectList),
                       Args(device_id));
  if (!rows) return FailWrap(rows.error(), phrase);
  auto d = scanDevice((*rows)[0]);
  if (!d) return FailWrap(d.error(), phrase);
  return d;
}

Result<Device> Store::GetDeviceByRouterID(const Context& ctx, const std::string& router_id) {
  const std::string phrase = fmt::format("get device by router_id {}", router_id);
  // The comparison is between inet values, so "2001:DB8::1" and "2001:db8::1" find the same row.
  auto rows = QueryRow(
      ctx, fmt::format("SELECT {} FROM device d WHERE d.router_id = $1::inet", kDeviceSelectList),
      Args(router_id));
  if (!rows) return FailWrap(rows.error(), phrase);
  auto d = scanDevice((*rows)[0]);
  if (!d) return FailWrap(d.error(), phrase);
  return d;
}

Result<std::vector<Device>> Store::ListDevicesByArea(const Context& ctx, const std::string& area_id) {
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM device d "
                                "JOIN device_area_membership m ON m.device_id = d.id "
                                "WHERE m.area_id = $1::uuid ORDER BY d.router_id",
                                kDeviceSelectList),
                    Args(area_id));
  if (!rows) return FailWrap(rows.error(), "list devices by area");
  return ScanDevices(*rows);
}

Result<TopologyPage<Device>> Store::ListDevicesByAreaPaginated(const Context& ctx,
                                                               const std::string& area_id,
                                                               PaginationParams page) {
  page.Normalize();
  TopologyPage<Device> out;
  // Count and page are separate statements, so a write committed between them can make Total and
  // Records disagree unless both read one snapshot.
  auto count = QueryRow(ctx, "SELECT count(*) FROM device_area_membership WHERE area_id = $1::uuid",
                        Args(area_id));
  if (!count) return FailWrap(count.error(), "count devices by area");
  if (auto st = count->Scan(out.Total); !st) return FailWrap(st.error(), "count devices by area");
  // router_id is unique, so the order has no ties, and consecutive pages of unchanged data neither
  // repeat nor skip a device.
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM device d "
                                "JOIN device_area_membership m ON m.device_id = d.id "
                                "WHERE m.area_id = $1::uuid ORDER BY d.router_id "
                                "LIMIT $2::bigint OFFSET $3::bigint",
                                kDeviceSelectList),
                    Args(area_id, page.Limit, page.Offset));
  if (!rows) return FailWrap(rows.error(), "list devices by area paginated");
  auto devices = ScanDevices(*rows);
  if (!devices) return Fail(devices.error());
  out.Records = std::move(*devices);
  return out;
}

Result<std::vector<DeviceExportRow>> Store::ListDevicesForExport(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  auto rows = Query(
      ctx,
      "SELECT d.id::text, host(d.router_id), COALESCE(d.hostname, ''), COALESCE(d.dns_name, ''), "
      "COALESCE(d.vendor, 'unknown'), COALESCE(d.device_type, 'unknown'), COALESCE(d.model, ''), "
      "COALESCE(d.platform, ''), COALESCE(d.software_version, ''), COALESCE(d.sys_object_id, ''), "
      "d.is_ospf_abr, d.is_isis_l1l2, d.is_asbr, d.is_collector, d.first_seen, d.last_seen, "
      "COALESCE(string_agg(DISTINCT a.area_id, ', ' ORDER BY a.area_id), ''), "
      "(SELECT count(DISTINCT i.id) FROM interface i "
      " WHERE i.device_id = d.id AND i.area_id = ANY($1::uuid[])) "
      "FROM device d "
      "JOIN device_area_membership m ON m.device_id = d.id AND m.area_id = ANY($1::uuid[]) "
      "JOIN area a ON a.id = m.area_id "
      "GROUP BY d.id ORDER BY d.router_id",
      Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "list devices for export");
  std::vector<DeviceExportRow> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    DeviceExportRow r;
    auto st = row.Scan(r.ID, r.RouterID, r.Hostname, r.DNSName, r.Vendor, r.DeviceType, r.Model,
                       r.Platform, r.SoftwareVersion, r.SysObjectID, r.IsOSPFABR, r.IsISISL1L2,
                       r.IsASBR, r.IsCollector, r.FirstSeen, r.LastSeen, r.Areas,
                       r.InterfaceCount);
    if (!st) return FailWrap(st.error(), "scan device export row");
    // The same rule as in scanDevice; the two have to agree for an export to match the device
    // reads.
    r.IsABR = r.IsOSPFABR || r.IsISISL1L2;
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::map<std::string, DeviceNames>> Store::GetDeviceNames(
    const Context& ctx, const std::vector<std::string>& device_ids) {
  std::map<std::string, DeviceNames> out;
  if (device_ids.empty()) return out;
  auto rows = Query(ctx,
                    "SELECT id::text, COALESCE(hostname, ''), COALESCE(dns_name, ''), "
                    "COALESCE(system_id, '') FROM device WHERE id = ANY($1::uuid[])",
                    Args(device_ids));
  if (!rows) return FailWrap(rows.error(), "get device names");
  for (Row row : *rows) {
    std::string id;
    DeviceNames n;
    if (auto st = row.Scan(id, n.Hostname, n.DNSName, n.SystemID); !st)
      return FailWrap(st.error(), "scan device names");
    out[std::move(id)] = std::move(n);
  }
  return out;
}

Result<std::map<std::string, DeviceNames>> Store::GetDeviceNamesByRouterIDs(
    const Context& ctx, const std::vector<std::string>& keys) {
  std::map<std::string, DeviceNames> out;
  if (keys.empty()) return out;
  std::vector<std::string> router_ids, system_ids;
  // The keys may mix router IDs and system IDs. They are split first because one non-address in
  // the inet[] cast would fail the whole query.
  for (const auto& k : keys) (ParsesAsIP(k) ? router_ids : system_ids).push_back(k);
  if (!router_ids.empty()) {
    auto rows = Query(ctx,
                      "SELECT id::text, host(router_id), COALESCE(hostname, ''), "
                      "COALESCE(dns_name, ''), COALESCE(system_id, ''), is_collector "
                      "FROM device WHERE router_id = ANY($1::inet[])",
                      Args(router_ids));
    if (!rows) return FailWrap(rows.error(), "get device names by router IDs");
    for (Row row : *rows) {
      std::string router_id;
      DeviceNames n;
      if (auto st = row.Scan(n.ID, router_id, n.Hostname, n.DNSName, n.SystemID, n.IsCollector); !st)
        return FailWrap(st.error(), "scan device names by router ID");
      // The key is the host() form, which for IPv6 can differ from the caller's spelling. A device
      // asked for by router ID and by system ID appears under both keys.
      out[std::move(router_id)] = std::move(n);
    }
  }
  if (!system_ids.empty()) {
    // system_id needs no COALESCE here, since a NULL cannot equal an element of the list.
    auto rows = Query(ctx,
                      "SELECT id::text, COALESCE(hostname, ''), COALESCE(dns_name, ''), "
                      "system_id, is_collector FROM device WHERE system_id = ANY($1::text[])",
                      Args(system_ids));
    if (!rows) return FailWrap(rows.error(), "get device names by system IDs");
    for (Row row : *rows) {
      DeviceNames n;
      if (auto st = row.Scan(n.ID, n.Hostname, n.DNSName, n.SystemID, n.IsCollector); !st)
        return FailWrap(st.error(), "scan device names by system ID");
      std::string key = n.SystemID;
      out[std::move(key)] = std::move(n);
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> Store::FindDeviceIDsByRouterIDsInPI(
    const Context& ctx, const std::string& area_id, const std::vector<std::string>& router_ids) {
  std::map<std::string, std::string> out;
  if (router_ids.empty()) return out;
  // The area serves to find its protocol instance: a member of another area in that instance
  // matches too, and DISTINCT folds the repeats from several memberships. An unknown area gives an
  // empty result. Addresses are compared as host() text, so a malformed key matches nothing
  // instead of failing a cast.
  auto rows = Query(ctx,
                    "SELECT DISTINCT host(d.router_id), d.id::text FROM device d "
                    "JOIN device_area_membership m ON m.device_id = d.id "
                    "JOIN area a ON a.id = m.area_id "
                    "WHERE a.protocol_instance_id = "
                    "(SELECT protocol_instance_id FROM area WHERE id = $1::uuid) "
                    "AND host(d.router_id) = ANY($2::text[])",
                    Args(area_id, router_ids));
  if (!rows) return FailWrap(rows.error(), "find device ids by router ids in pi");
  for (Row row : *rows) {
    std::string router_id, id;
    if (auto st = row.Scan(router_id, id); !st) return FailWrap(st.error(), "scan device id by router id");
    out[std::move(router_id)] = std::move(id);
  }
  return out;
}

Result<std::map<std::string, std::string>> Store::ListDeviceDNSEntries(const Context& ctx) {
  // Covers the whole table. A device without a DNS name is listed with an empty one, so a caller
  // can tell it from an unknown router ID.
  auto rows = Query(ctx, "SELECT DISTINCT host(router_id), COALESCE(dns_name, '') FROM device");
  if (!rows) return FailWrap(rows.error(), "list device DNS entries");
  std::map<std::string, std::string> out;
  for (Row row : *rows) {
    std::string router_id, name;
    if (auto st = row.Scan(router_id, name); !st) return FailWrap(st.error(), "scan DNS entry");
    out[std::move(router_id)] = std::move(name);
  }
  return out;
}

}  // namespace lantix::store::postgres
