// Management addresses: the candidate addresses of each device, ranked by one fixed
// ordering, with the winner cached on the device (management_ip), and the device's
// own IP address inventory read over SNMP.
#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/store/postgres/batch.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// From this many consecutive failures on, a candidate ranks below every candidate
// with fewer; it is demoted, never excluded.
constexpr int kDemoteAfterFailures = 3;

// The ranking, best first, of the table aliased "a".
const std::string& RankingOrder() {
  // Postgres sorts false before true, so each condition in parentheses puts the rows where it is
  // false first. A candidate with 3 failures and priority 10 therefore ranks below an unconfirmed
  // one with 2 failures and priority 90. The closing id makes the order total, so the list and the
  // cached winner cannot disagree over a tie. The text names the alias "a", which each query using
  // it must declare.
  static const std::string order = fmt::format(
      "(a.consecutive_failures >= {}) ASC, (a.reachable_confirmed_at IS NULL) ASC, "
      "a.priority ASC, a.consecutive_failures ASC, a.reachable_confirmed_at DESC NULLS LAST, "
      "a.created_at ASC, a.id ASC",
      kDemoteAfterFailures);
  return order;
}

// A lower number ranks better. A type missing from the table gets 100, behind every listed one.
int DefaultPriority(std::string_view addr_type) {
  static const std::unordered_map<std::string_view, int> table = {
      {"probe", 10}, {"loopback", 20}, {"snmp_ipv6", 25}, {"stub", 30},
      {"interface", 50}, {"manual", 60}, {"router_id", 90}};
  auto it = table.find(addr_type);
  return it == table.end() ? 100 : it->second;
}

constexpr size_t kAddressParams = 6;
// Rounding down keeps a full chunk within the parameter budget: 10922 rows of 6 make 65532 values.
constexpr size_t kAddressChunk = kMaxBindParams / kAddressParams;  // 10922
constexpr size_t kDeviceIPParams = 4;
constexpr size_t kDeviceIPChunk = kMaxBindParams / kDeviceIPParams;  // 16383

// The order must match both the Add calls in UpsertDeviceAddressesBatch and the column list of its
// insert, as values are matched by position alone.
constexpr BatchColumn kAddressColumns[kAddressParams] = {
    {"device_id", "{}::uuid"},  {"address", "{}::inet"},       {"addr_type", "{}::text"},
    {"source", "{}::text"},     {"priority", "{}::smallint"}, {"reachable_confirmed_at", "{}::timestamptz"}};

// Same positional rule as above, for the Add calls in ReplaceDeviceIPs.
constexpr BatchColumn kDeviceIPColumns[kDeviceIPParams] = {
    {"device_id", "{}::uuid"}, {"address", "{}::inet"}, {"if_index", "{}::integer"},
    {"if_name", "{}::text"}};

}  // namespace

// Inserts new candidates and merges into stored ones; failure counts are left alone, so seeing an
// address again does not undo a demotion. Each chunk is a statement of its own and no transaction
// is opened here. The cached management address is not recomputed either: that takes a call to
// SelectManagementIPForDevices.
Status Store::UpsertDeviceAddressesBatch(const Context& ctx,
                                         std::span<const store::DeviceAddress> addresses) {
  if (addresses.empty()) return Ok();
  // One statement cannot update a row twice, so a pair named twice is merged first
  // exactly as two upserts in a row would leave it: the later type and source, the
  // lower priority, the later confirmation when one is given.
  std::vector<store::DeviceAddress> merged;
  merged.reserve(addresses.size());
  std::map<std::pair<std::string, std::string>, size_t> at;
  for (const auto& in : addresses) {
    store::DeviceAddress a = in;
    // Zero means "not given" and must be resolved before merging, or the minimum below would
    // always pick the zero.
    if (a.Priority == 0) a.Priority = DefaultPriority(a.AddrType);
    // merged.size() is the slot the entry will occupy if it is new; for a repeated pair the map
    // returns the earlier slot instead.
    auto [it, fresh] = at.try_emplace({a.DeviceID, a.Address}, merged.size());
    if (fresh) {
      merged.push_back(std::move(a));
      continue;
    }
    auto& prev = merged[it->second];
    prev.AddrType = a.AddrType;
    prev.Source = a.Source;
    // Mirrors LEAST in the statement. A loopback (20) followed by an interface (50) for the same
    // pair ends as type interface with priority 20.
    prev.Priority = std::min(prev.Priority, a.Priority);
    if (a.ReachableConfirmedAt) prev.ReachableConfirmedAt = a.ReachableConfirmedAt;
  }
  for (size_t start = 0; start < merged.size(); start += kAddressChunk) {
    // The last chunk takes what is left: 25000 merged rows go out as 10922, 10922 and 3156.
    const size_t n = std::min(kAddressChunk, merged.size() - start);
    Args args;
    args.Reserve(n * kAddressParams);
    for (size_t i = start; i < start + n; ++i) {
      const auto& a = merged[i];
      args.Add(a.DeviceID).Add(a.Address).Add(a.AddrType).Add(a.Source).Add(a.Priority);
      args.Add(a.ReachableConfirmedAt);
    }
    // One array per column, the rows in the order merged: the statement does not grow
    // with the batch.
    static const std::string kSQL = fmt::format(
        "INSERT INTO device_address (device_id, address, addr_type, source, priority, reachable_confirmed_at) "
        "SELECT d, a, t, s, p, r FROM ({}) AS v(d, a, t, s, p, r, ordinal) ORDER BY ordinal "
        "ON CONFLICT (device_id, address) DO UPDATE SET "
        "addr_type = EXCLUDED.addr_type, source = EXCLUDED.source, "
        "priority = LEAST(device_address.priority, EXCLUDED.priority), "
        "reachable_confirmed_at = COALESCE(EXCLUDED.reachable_confirmed_at, "
        "device_address.reachable_confirmed_at), updated_at = NOW()",
        BatchArraysSelect(kAddressColumns, 1));
    // Regroups the flat row-by-row list into one array per column, so six parameters are bound
    // however many rows the chunk holds.
    auto arrays = BatchColumnArrays(args, kAddressParams);
    if (!arrays) return FailWrap(arrays.error(), "upsert device addresses batch");
    auto tag = Exec(ctx, kSQL, *arrays);
    if (!tag) return FailWrap(tag.error(), "upsert device addresses batch");
  }
  return Ok();
}

// Updates only candidates that already have a row and returns the indexes, into the caller's span,
// of those that do not, so the caller can insert just these. Like the batch upsert it leaves
// failure counts and confirmations as they are. A pair named twice updates its row once, so only
// one of its two indexes counts as stored.
Result<std::vector<size_t>> Store::RefreshDeviceAddresses(const Context& ctx,
                                                          std::span<const store::DeviceAddress> addresses) {
  std::vector<size_t> missing;
  if (addresses.empty()) return missing;
  // Parallel arrays: position i in each describes the same candidate, and unnest joins them back
  // together by position.
  std::vector<std::string> devices, addrs, types, sources;
  std::vector<int32_t> priorities;
  for (const auto& a : addresses) {
    // The statement below does not write reachable_confirmed_at, so a confirmation would be lost
    // silently. The check runs before any SQL, so a refusal changes nothing.
    if (a.ReachableConfirmedAt) return Fail(Code::kInvalid, "refresh device addresses: a candidate carries a confirmation");
    devices.push_back(a.DeviceID);
    addrs.push_back(a.Address);
    types.push_back(a.AddrType);
    sources.push_back(a.Source);
    // Applies the same zero rule as the batch upsert; otherwise LEAST would lower the stored
    // priority to 0.
    priorities.push_back(a.Priority == 0 ? DefaultPriority(a.AddrType) : a.Priority);
  }
  // The upsert's conflict branch, as a join: one array per column instead of six
  // parameters a row.
  auto rows = Query(ctx,
                    "UPDATE device_address a SET addr_type = v.t, source = v.s, "
                    "priority = LEAST(a.priority, v.p), updated_at = NOW() "
                    "FROM unnest($1::uuid[], $2::inet[], $3::text[], $4::text[], $5::smallint[]) "
                    "WITH ORDINALITY AS v(d, addr, t, s, p, ord) "
                    "WHERE a.device_id = v.d AND a.address = v.addr RETURNING v.ord",
                    Args(devices, addrs, types, sources, priorities));
  if (!rows) return FailWrap(rows.error(), "refresh device addresses");
  std::vector<bool> stored(addresses.size(), false);
  for (Row row : *rows) {
    int64_t ord = 0;
    if (auto st = row.Scan(ord); !st) return FailWrap(st.error(), "refresh device addresses");
    // Ordinals start at 1 and indexes at 0, so ordinal 3 marks stored[2].
    if (ord >= 1 && static_cast<size_t>(ord) <= addresses.size()) stored[ord - 1] = true;
  }
  // RETURNING promises no order; walking the flags gives the missing indexes in ascending order.
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (!stored[i]) missing.push_back(i);
  }
  return missing;
}

// Best candidate first, by the same ranking SelectManagementIPForDevices uses, so the front entry
// is the address it would cache. Demoted candidates are still listed, and a device without
// candidates gives an empty list. host() drops any netmask from the address.
Result<std::vector<store::DeviceAddress>> Store::ListDeviceAddresses(const Context& ctx,
                                                                     const std::string& device_id) {
  auto rows = Query(ctx,
                    "SELECT a.id::text, a.device_id::text, host(a.address), a.addr_type, a.source, "
                    "a.priority, a.reachable_confirmed_at, a.last_failed_at, "
                    "a.consecutive_failures, a.created_at, a.updated_at "
                    "FROM device_address a WHERE a.device_id = $1::uuid ORDER BY " +
                        RankingOrder(),
                    Args(device_id));
  if (!rows) return FailWrap(rows.error(), "list device addresses");
  std::vector<store::DeviceAddress> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    store::DeviceAddress a;
    if (auto st = row.Scan(a.ID, a.DeviceID, a.Address, a.AddrType, a.Source, a.Priority,
                           a.ReachableConfirmedAt, a.LastFailedAt, a.ConsecutiveFailures,
                           a.CreatedAt, a.UpdatedAt);
        !st)
      return FailWrap(st.error(), "scan device address");
    out.push_back(std::move(a));
  }
  return out;
}

// Caches the best candidate on each device and returns how many devices changed. DISTINCT ON keeps
// the first row per device, which is why the sort must begin with device_id before the ranking. IS
// DISTINCT FROM also treats a NULL cache as different, where a plain <> would skip it, and it
// leaves unchanged devices with their old updated_at. A device without candidates is not in "best"
// and keeps the address it has.
Result<int64_t> Store::SelectManagementIPForDevices(const Context& ctx,
                                                    const std::vector<std::string>& device_ids) {
  if (device_ids.empty()) return int64_t{0};
  auto tag = Exec(ctx,
                  "WITH best AS ("
                  "  SELECT DISTINCT ON (a.device_id) a.device_id, a.address, a.addr_type"
                  "  FROM device_address a WHERE a.device_id = ANY($1::uuid[])"
                  "  ORDER BY a.device_id, " +
                      RankingOrder() +
                      ") "
                      "UPDATE device d SET management_ip = b.address, "
                      "management_ip_source = b.addr_type, updated_at = NOW() "
                      "FROM best b WHERE d.id = b.device_id AND "
                      "(d.management_ip IS DISTINCT FROM b.address "
                      "OR d.management_ip_source IS DISTINCT FROM b.addr_type)",
                  Args(device_ids));
  if (!tag) return FailWrap(tag.error(), "select management ip for devices");
  return tag->RowsAffected();
}

// Records a successful contact. An unknown address is added as a probe with priority 10, the value
// DefaultPriority gives that type; a known one keeps its type, source and priority. Clearing the
// failure count lifts a demotion at once.
Status Store::MarkAddressReachable(const Context& ctx, const std::string& device_id,
                                   const std::string& address) {
  auto tag = Exec(ctx,
                  "INSERT INTO device_address "
                  "(device_id, address, addr_type, source, priority, reachable_confirmed_at) "
                  "VALUES ($1::uuid, $2::inet, 'probe', 'snmp', 10, NOW()) "
                  "ON CONFLICT (device_id, address) DO UPDATE SET "
                  "reachable_confirmed_at = NOW(), updated_at = NOW(), "
                  "consecutive_failures = 0, last_failed_at = NULL",
                  Args(device_id, address));
  if (!tag) return FailWrap(tag.error(), "mark address reachable");
  // The ranking inputs have just changed, so the cached winner must be chosen again, after the
  // write.
  auto n = SelectManagementIPForDevices(ctx, {device_id});
  if (!n) return Fail(n.error());
  return Ok();
}

// Counts one more failure and ranks again. An unknown address matches no row and is not added. The
// confirmation stays, so below the threshold the count only decides between candidates equal in
// confirmation and priority; going from 2 to 3 drops the address behind every candidate with fewer
// than 3.
Status Store::MarkAddressFailed(const Context& ctx, const std::string& device_id,
                                const std::string& address) {
  auto tag = Exec(ctx,
                  "UPDATE device_address SET consecutive_failures = consecutive_failures + 1, "
                  "last_failed_at = NOW(), updated_at = NOW() "
                  "WHERE device_id = $1::uuid AND address = $2::inet",
                  Args(device_id, address));
  if (!tag) return FailWrap(tag.error(), "mark address failed");
  auto n = SelectManagementIPForDevices(ctx, {device_id});
  if (!n) return Fail(n.error());
  return Ok();
}

// Maps device ID to cached address. An unknown device, or one with no address chosen yet, is
// simply absent, so look keys up instead of assuming them.
Result<std::map<std::string, std::string>> Store::GetManagementIPs(
    const Context& ctx, const std::vector<std::string>& device_ids) {
  std::map<std::string, std::string> out;
  if (device_ids.empty()) return out;
  auto rows = Query(ctx,
                    "SELECT id::text, host(management_ip) FROM device "
                    "WHERE id = ANY($1::uuid[]) AND management_ip IS NOT NULL",
                    Args(device_ids));
  if (!rows) return FailWrap(rows.error(), "get management ips");
  for (Row row : *rows) {
    std::string id, ip;
    if (auto st = row.Scan(id, ip); !st) return FailWrap(st.error(), "scan management ip");
    out.emplace(std::move(id), std::move(ip));
  }
  return out;
}

// Keys are router IDs as the database prints them, which for IPv6 can differ from the spelling
// passed in. If several devices share a router ID, the first row returned is kept.
Result<std::map<std::string, std::string>> Store::GetManagementIPsByRouterID(
    const Context& ctx, const std::vector<std::string>& router_ids) {
  std::map<std::string, std::string> out;
  if (router_ids.empty()) return out;
  auto rows = Query(ctx,
                    "SELECT host(router_id), host(management_ip) FROM device "
                    "WHERE router_id = ANY($1::inet[]) AND management_ip IS NOT NULL",
                    Args(router_ids));
  if (!rows) return FailWrap(rows.error(), "get management ips by router id");
  for (Row row : *rows) {
    std::string rid, ip;
    if (auto st = row.Scan(rid, ip); !st)
      return FailWrap(st.error(), "scan management ip by router id");
    out.emplace(std::move(rid), std::move(ip));
  }
  return out;
}

// Makes the stored inventory equal to the given list: addresses no longer present are deleted, the
// rest are updated in place and keep their first_seen. An empty list therefore clears the device.
// The pointers in unique refer to the caller's vector, which outlives them.
Status Store::ReplaceDeviceIPs(const Context& ctx, const std::string& device_id,
                               const std::vector<store::DeviceIP>& ips) {
  // The last entry for an address wins, so one statement never meets a row twice.
  std::vector<const store::DeviceIP*> unique;
  std::map<std::string, size_t> at;
  std::vector<std::string> keep;
  for (const auto& ip : ips) {
    auto [it, fresh] = at.try_emplace(ip.Address, unique.size());
    if (fresh) {
      unique.push_back(&ip);
      keep.push_back(ip.Address);
    } else {
      // Only the pointer is swapped: the entry keeps its first position, and its address is
      // already in keep.
      unique[it->second] = &ip;
    }
  }
  auto del = Exec(ctx,
                  "DELETE FROM device_ip WHERE device_id = $1::uuid AND NOT (host(address) = "
                  "ANY(ARRAY(SELECT host(x) FROM unnest($2::inet[]) AS x)))",
                  Args(device_id, keep));
  if (!del) return FailWrap(del.error(), "sweep device ips");
  // Chunked by the parameter budget so a very long inventory is still written whole.
  for (size_t start = 0; start < unique.size(); start += kDeviceIPChunk) {
    // For example, 20000 addresses are written as 16383 and then 3617.
    const size_t n = std::min(kDeviceIPChunk, unique.size() - start);
    Args args;
    args.Reserve(n * kDeviceIPParams);
    for (size_t i = start; i < start + n; ++i)
      args.Add(device_id).Add(unique[i]->Address).Add(unique[i]->IfIndex).Add(unique[i]->IfName);
    // Built anew for each chunk because the VALUES list has one group per row, so its text depends
    // on n.
    const std::string sql =
        "INSERT INTO device_ip (device_id, address, if_index, if_name) VALUES " +
        BatchValues(n, kDeviceIPColumns, 1, false) +
        " ON CONFLICT (device_id, address) DO UPDATE SET if_index = EXCLUDED.if_index, "
        "if_name = EXCLUDED.if_name, last_seen = NOW()";
    auto tag = Exec(ctx, sql, args);
    if (!tag) return FailWrap(tag.error(), "upsert device ips");
  }
  return Ok();
}

// Returns the inventories of all the devices in one flat list, in no fixed order; callers separate
// them by DeviceID and sort them if order matters.
Result<std::vector<store::DeviceIP>> Store::ListDeviceIPsByDevices(
    const Context& ctx, const std::vector<std::string>& device_ids) {
  std::vector<store::DeviceIP> out;
  if (device_ids.empty()) return out;
  auto rows = Query(ctx,
                    "SELECT id::text, device_id::text, host(address), if_index, if_name, "
                    "first_seen, last_seen FROM device_ip WHERE device_id = ANY($1::uuid[])",
                    Args(device_ids));
  if (!rows) return FailWrap(rows.error(), "list device ips");
  out.reserve(rows->size());
  for (Row row : *rows) {
    store::DeviceIP ip;
    // Scan fills by position, so this order must follow the SELECT list.
    if (auto st = row.Scan(ip.ID, ip.DeviceID, ip.Address, ip.IfIndex, ip.IfName, ip.FirstSeen,
                           ip.LastSeen);
        !st)
      return FailWrap(st.error(), "scan device ip");
    out.push_back(std::move(ip));
  }
  return out;
}

}  // namespace lantix::store::postgres
