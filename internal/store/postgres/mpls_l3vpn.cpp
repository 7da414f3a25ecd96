// L3VPN VRFs, their route targets, the PE flag and the service rollup.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Rows per INSERT: 11 parameters each, so a statement stays within 65,535.
constexpr size_t kVRFParams = 11;
// Integer division rounds down: 5957 rows use 65,527 parameters, and one more row would need
// 65,538.
constexpr size_t kVRFBatchRows = 65535 / kVRFParams;  // 5957
// The rollup reads at most this many VRFs of a network.
constexpr int64_t kL3VPNScanCap = 20000;
// Above this many VRFs a service's hubs are not computed (the reach is quadratic).
constexpr size_t kHubComputeMax = 2048;

// The order must match the positional Scan in scanL3VPNVRF, and a query using this list must name
// the table v. The area may be NULL and is turned into an empty string so that it scans into a
// plain string.
constexpr std::string_view kVRFColumns =
    "v.id::text, v.network_id::text, COALESCE(v.area_id::text, ''), v.device_id::text, v.vrf_name, v.rd, "
    "v.description, v.oper_status, v.admin_status, v.active_interfaces, v.associated_interfaces, v.route_count, "
    "v.first_seen, v.last_seen, v.updated_at";
// Doubles as the zero-based index of the first column after the list, where ListL3VPNVRFs reads
// its total. Change it together with kVRFColumns.
constexpr size_t kVRFColumnCount = 15;

Status scanL3VPNVRF(const Row& row, store::MPLSL3VPNVRF& v) {
  return row.Scan(v.ID, v.NetworkID, v.AreaID, v.DeviceID, v.VRFName, v.RD, v.Description, v.OperStatus,
                  v.AdminStatus, v.ActiveInterfaces, v.AssociatedInterfaces, v.RouteCount, v.FirstSeen, v.LastSeen,
                  v.UpdatedAt);
}

// An empty string cannot be cast to uuid, so a missing area has to be sent as NULL. The upsert's
// COALESCE then also keeps an area that is already stored.
std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Must run inside a transaction, because the old route targets are deleted first and a failed
// insert would otherwise leave the VRF with none. An empty list is valid and just clears them.
Status replaceVRFRTsTx(Store& tx, const Context& ctx, const std::string& vrf_id,
                       const std::vector<store::MPLSL3VPNRT>& rts) {
  auto del = tx.Exec(ctx, "DELETE FROM mpls_l3vpn_rt WHERE vrf_id = $1::uuid", Args(vrf_id));
  if (!del) return FailWrap(del.error(), "clear vrf rts");
  if (rts.empty()) return Ok();
  std::string sql = "INSERT INTO mpls_l3vpn_rt (vrf_id, rt_value, rt_type, address_family) VALUES ";
  Args args;
  for (size_t i = 0; i < rts.size(); ++i) {
    // Four parameters per row, so the second row uses $5 to $8. The VRF ID is bound again for each
    // row.
    size_t p = i * 4;
    if (i > 0) sql += ", ";
    sql += fmt::format("(${}::uuid, ${}, ${}::smallint, ${})", p + 1, p + 2, p + 3, p + 4);
    args.Add(vrf_id).Add(rts[i].RTValue).Add(rts[i].RTType).Add(rts[i].AddressFamily);
  }
  // Lets a list that repeats a target go through; the repeat is skipped and does not fail the
  // statement.
  sql += " ON CONFLICT (vrf_id, rt_value, rt_type, address_family) DO NOTHING";
  auto ins = tx.Exec(ctx, sql, args);
  if (!ins) return FailWrap(ins.error(), "insert vrf rts");
  return Ok();
}

// One VRF during the rollup.
struct l3vpnVRFAgg {
  std::string id;
  std::string device;
  std::string name;
  std::string rd;
  int16_t oper = 0;
  // Unset means no route count is known, which the rollup keeps apart from a count of 0.
  std::optional<int64_t> routes;
  // Sets drop repeats and have a fixed order, so imports and exports can be compared directly to
  // detect a mesh.
  std::set<std::string> imports;
  std::set<std::string> exports;
};

// Turns one group of VRFs linked by route targets into a service. The pointers refer to the
// caller's list, which has to stay unchanged meanwhile, and the group holds at least one VRF.
store::MPLSL3VPN buildL3VPN(const std::vector<const l3vpnVRFAgg*>& group) {
  store::MPLSL3VPN svc;
  // Name: the common VRF name, else "VPN " and the heaviest route target.
  bool same = !group.empty() && !group[0]->name.empty();
  for (const auto* v : group) same = same && v->name == group[0]->name;
  // A VRF that both imports and exports a target adds 2 to its weight. A target exported by one
  // VRF and imported by three others weighs 4. The ordered map also yields the service's route
  // targets sorted.
  std::map<std::string, int> weight;
  for (const auto* v : group) {
    for (const auto& rt : v->imports) ++weight[rt];
    for (const auto& rt : v->exports) ++weight[rt];
  }
  if (same) {
    svc.Name = group[0]->name;
  } else {
    std::string best;
    int best_w = -1;
    for (const auto& [rt, w] : weight)  // byte order: the first of equal weights wins
      if (w > best_w) best = rt, best_w = w;
    svc.Name = "VPN " + best;
  }
  for (const auto& [rt, w] : weight) svc.RouteTargets.push_back(rt);

  bool mesh = true;
  // A mesh needs every VRF to import exactly what it exports. A VRF without route targets passes
  // too, as both its sets are empty.
  for (const auto* v : group) mesh = mesh && v->imports == v->exports;
  svc.Topology = mesh ? "mesh" : "hub-spoke";

  // Stays all false for a group above kHubComputeMax, so a hub-spoke service of that size reports
  // each site as a spoke.
  std::vector<bool> hub(group.size(), false);
  if (!mesh && group.size() <= kHubComputeMax) {
    // reach[a] counts the other VRFs that import at least one target a exports. If a hub exports H
    // and imports S while two spokes do the reverse, the hub reaches 2 and each spoke reaches 1,
    // so only the hub has the top value.
    std::vector<size_t> reach(group.size(), 0);
    for (size_t a = 0; a < group.size(); ++a) {
      for (size_t b = 0; b < group.size(); ++b) {
        if (a == b) continue;
        bool hit = false;
        for (const auto& rt : group[a]->exports)
          if (group[b]->imports.count(rt)) {
            // One shared target is enough; stopping here counts each peer once however many
            // targets match.
            hit = true;
            break;
          }
        if (hit) ++reach[a];
      }
    }
    size_t top = *std::max_element(reach.begin(), reach.end());
    bool all_top = std::all_of(reach.begin(), reach.end(), [&](size_t r) { return r == top; });
    // When all reach the same number, as a hub with a single spoke does (1 and 1), reach cannot
    // tell them apart and the lowest RD is picked. RDs compare as text, so 65000:10 sorts before
    // 65000:9. A lone VRF takes the other branch and becomes the hub.
    if (all_top && group.size() >= 2) {
      size_t pick = 0;
      for (size_t i = 1; i < group.size(); ++i)
        if (group[i]->rd < group[pick]->rd) pick = i;
      hub[pick] = true;
    } else {
      for (size_t i = 0; i < group.size(); ++i) hub[i] = reach[i] == top;
    }
  }

  // Status 1 is up, as in the filter of ListL3VPNVRFs, and the service takes the highest value
  // among its sites: 1, 2 and 1 give 2.
  int16_t oper = 1;
  for (size_t i = 0; i < group.size(); ++i) {
    const auto* v = group[i];
    store::MPLSL3VPNSite s;
    s.DeviceID = v->device;
    s.VRFName = v->name;
    s.RD = v->rd;
    s.Role = mesh ? "mesh" : (hub[i] ? "hub" : "spoke");
    s.OperStatus = v->oper;
    s.RouteCount = v->routes;
    // The total stays unset until some VRF has a count, so unset, 10 and 5 give 15, while all
    // unset gives no total and not 0.
    if (v->routes) svc.TotalRoutes = svc.TotalRoutes.value_or(0) + *v->routes;
    oper = std::max(oper, v->oper);
    svc.Sites.push_back(std::move(s));
  }
  svc.OperStatus = oper;
  svc.SiteCount = static_cast<int>(svc.Sites.size());
  // Roles sort as text, which puts hubs before spokes. The stable sort leaves sites with equal
  // role and RD in the order of the group.
  std::stable_sort(svc.Sites.begin(), svc.Sites.end(), [](const auto& a, const auto& b) {
    if (a.Role != b.Role) return a.Role < b.Role;
    return a.RD < b.RD;
  });
  return svc;
}

}  // namespace

Result<int64_t> Store::UpsertL3VPNVRFs(const Context& ctx, const std::vector<store::MPLSL3VPNVRF>& vrfs) {
  if (vrfs.empty()) return int64_t{0};
  // Keeps one row per device and VRF name, the last one given, at the position of the first.
  // PostgreSQL rejects an ON CONFLICT DO UPDATE statement that would touch the same row twice, so
  // repeats have to go before the SQL is built.
  std::map<std::pair<std::string, std::string>, size_t> slot;
  std::vector<const store::MPLSL3VPNVRF*> rows;
  for (const auto& v : vrfs) {
    auto [it, fresh] = slot.emplace(std::make_pair(v.DeviceID, v.VRFName), rows.size());
    if (fresh)
      rows.push_back(&v);
    else
      rows[it->second] = &v;
  }
  int64_t written = 0;
  for (size_t start = 0; start < rows.size(); start += kVRFBatchRows) {
    size_t end = std::min(rows.size(), start + kVRFBatchRows);
    std::string sql =
        "INSERT INTO mpls_l3vpn_vrf (network_id, area_id, device_id, vrf_name, rd, description, oper_status, "
        "admin_status, active_interfaces, associated_interfaces, route_count, first_seen, last_seen, updated_at) "
        "VALUES ";
    sql.reserve(sql.size() + (end - start) * 150);
    Args args;
    for (size_t i = start; i < end; ++i) {
      const auto& v = *rows[i];
      // Numbering restarts in each statement, so it counts from the chunk's start: the third row
      // of any chunk uses $23 to $33.
      size_t p = (i - start) * kVRFParams;
      if (i > start) sql += ", ";
      sql += fmt::format(
          "(${}::uuid, ${}::uuid, ${}::uuid, ${}, ${}, ${}, ${}::smallint, ${}::smallint, ${}::integer, "
          "${}::integer, ${}::bigint, NOW(), NOW(), NOW())",
          p + 1, p + 2, p + 3, p + 4, p + 5, p + 6, p + 7, p + 8, p + 9, p + 10, p + 11);
      args.Add(v.NetworkID)
          .Add(nullIfEmpty(v.AreaID))
          .Add(v.DeviceID)
          .Add(v.VRFName)
          .Add(v.RD)
          .Add(v.Description)
          .Add(v.OperStatus)
          .Add(v.AdminStatus)
          .Add(v.ActiveInterfaces)
          .Add(v.AssociatedInterfaces)
          .Add(v.RouteCount);
    }
    // Status and interface counts always take the new value, while an empty RD or description and
    // a NULL route count or area leave the stored one. network_id and first_seen are not in the
    // list and so keep what the first insert wrote.
    sql +=
        " ON CONFLICT (device_id, vrf_name) DO UPDATE SET "
        "oper_status = EXCLUDED.oper_status, admin_status = EXCLUDED.admin_status, "
        "active_interfaces = EXCLUDED.active_interfaces, associated_interfaces = EXCLUDED.associated_interfaces, "
        "rd = CASE WHEN EXCLUDED.rd <> '' THEN EXCLUDED.rd ELSE mpls_l3vpn_vrf.rd END, "
        "description = CASE WHEN EXCLUDED.description <> '' THEN EXCLUDED.description "
        "ELSE mpls_l3vpn_vrf.description END, "
        "route_count = COALESCE(EXCLUDED.route_count, mpls_l3vpn_vrf.route_count), "
        "area_id = COALESCE(EXCLUDED.area_id, mpls_l3vpn_vrf.area_id), "
        "last_seen = NOW(), updated_at = NOW()";
    auto tag = Exec(ctx, sql, args);
    if (!tag) return FailWrap(tag.error(), "upsert l3vpn vrfs batch");  // earlier chunks stay written
    // Counts inserted and updated rows alike, as PostgreSQL reports both for an upsert.
    written += tag->RowsAffected();
  }
  return written;
}

Status Store::ReplaceVRFRTs(const Context& ctx, const std::string& vrf_id,
                            const std::vector<store::MPLSL3VPNRT>& rts) {
  return WithTx(ctx, [&](store::Store& tx) { return replaceVRFRTsTx(static_cast<Store&>(tx), ctx, vrf_id, rts); });
}

Result<int64_t> Store::RemoveStaleL3VPNVRFs(const Context& ctx, const std::string& device_id, Time cutoff) {
  // The comparison is strict, so a VRF last seen exactly at the cutoff stays. The upsert sets
  // last_seen from the database clock, and the cutoff is measured against that.
  auto tag = Exec(ctx, "DELETE FROM mpls_l3vpn_vrf WHERE device_id = $1::uuid AND last_seen < $2",
                  Args(device_id, cutoff));
  if (!tag) return FailWrap(tag.error(), "remove stale l3vpn vrfs");
  return tag->RowsAffected();
}

Result<std::pair<std::vector<store::MPLSL3VPNVRF>, int64_t>> Store::ListL3VPNVRFs(
    const Context& ctx, const std::string& network_id, const store::MPLSL3VPNVRFFilter& f) {
  // An empty filter value switches its condition off, and a status other than up or down matches
  // nothing. The window count is taken before LIMIT, so each row carries the total of all matches;
  // a page past the end has no rows and returns a total of 0.
  const std::string sql = fmt::format(
      "SELECT {}, COUNT(*) OVER () FROM mpls_l3vpn_vrf v WHERE v.network_id = $1::uuid "
      "AND ($2::text = '' OR v.device_id::text = $2::text) AND ($3::text = '' OR v.vrf_name = $3::text) "
      "AND ($4::text = '' OR ($4::text = 'up' AND v.oper_status = 1) OR ($4::text = 'down' AND v.oper_status <> 1)) "
      "ORDER BY v.vrf_name, v.rd LIMIT $5 OFFSET $6",
      kVRFColumns);
  int64_t limit = f.Limit <= 0 ? 100 : f.Limit;
  auto rows = Query(ctx, sql, Args(network_id, f.DeviceID, f.L3VPN, f.Status, limit, int64_t{f.Offset}));
  if (!rows) return FailWrap(rows.error(), "list l3vpn vrfs");
  std::pair<std::vector<store::MPLSL3VPNVRF>, int64_t> out{{}, 0};
  for (Row row : *rows) {
    store::MPLSL3VPNVRF v;
    if (auto st = scanL3VPNVRF(row, v); !st) return FailWrap(st.error(), "scan l3vpn vrf");
    if (auto st = row.ScanOne(kVRFColumnCount, out.second); !st) return FailWrap(st.error(), "scan l3vpn vrf");
    out.first.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<store::MPLSL3VPNVRF>> Store::ListL3VPNVRFsByDevice(const Context& ctx,
                                                                     const std::string& device_id) {
  auto rows = Query(
      ctx, fmt::format("SELECT {} FROM mpls_l3vpn_vrf v WHERE v.device_id = $1::uuid ORDER BY v.vrf_name", kVRFColumns),
      Args(device_id));
  if (!rows) return FailWrap(rows.error(), "list l3vpn vrfs by device");
  std::vector<store::MPLSL3VPNVRF> out;
  for (Row row : *rows) {
    store::MPLSL3VPNVRF v;
    if (auto st = scanL3VPNVRF(row, v); !st) return FailWrap(st.error(), "scan l3vpn vrf");
    out.push_back(std::move(v));
  }
  return out;
}

// Unlike the two list calls above, this one also fills RouteTargets, with a second query.
Result<store::MPLSL3VPNVRF> Store::GetL3VPNVRF(const Context& ctx, const std::string& vrf_id) {
  const std::string phrase = fmt::format("get l3vpn vrf {}", vrf_id);
  auto rows = QueryRow(ctx, fmt::format("SELECT {} FROM mpls_l3vpn_vrf v WHERE v.id = $1::uuid", kVRFColumns),
                       Args(vrf_id));
  if (!rows) return FailWrap(rows.error(), phrase);
  store::MPLSL3VPNVRF v;
  if (auto st = scanL3VPNVRF((*rows)[0], v); !st) return FailWrap(st.error(), phrase);
  // listVRFRTs
  auto rts = Query(ctx,
                   "SELECT rt_value, rt_type, address_family FROM mpls_l3vpn_rt WHERE vrf_id = $1::uuid "
                   "ORDER BY rt_value, rt_type",
                   Args(v.ID));
  if (!rts) return FailWrap(rts.error(), "list vrf rts");
  for (Row row : *rts) {
    store::MPLSL3VPNRT rt;
    if (auto st = row.Scan(rt.RTValue, rt.RTType, rt.AddressFamily); !st) return FailWrap(st.error(), "scan vrf rt");
    v.RouteTargets.push_back(std::move(rt));
  }
  return v;
}

Status Store::SetDeviceL3VPNPE(const Context& ctx, const std::string& device_id, bool pe) {
  // IS DISTINCT FROM skips the write when the flag already has this value and, unlike <>, treats
  // NULL as different, so an unset flag does get written. Matching no row counts as success.
  auto tag = Exec(ctx, "UPDATE device SET l3vpn_pe = $2 WHERE id = $1::uuid AND l3vpn_pe IS DISTINCT FROM $2",
                  Args(device_id, pe));
  if (!tag) return FailWrap(tag.error(), "set device l3vpn pe");
  return Ok();
}

Result<std::vector<store::MPLSL3VPN>> Store::ListL3VPNs(const Context& ctx, const std::string& network_id) {
  // The first VRFs by ID, each with all its route targets (one row with an empty
  // value and type 0 when it has none).
  auto rows = Query(ctx,
                    "WITH v AS (SELECT id, device_id, vrf_name, rd, oper_status, route_count FROM mpls_l3vpn_vrf "
                    "  WHERE network_id = $1::uuid ORDER BY id LIMIT $2) "
                    "SELECT v.id::text, v.device_id::text, v.vrf_name, v.rd, v.oper_status, v.route_count, "
                    "  COALESCE(r.rt_value, ''), COALESCE(r.rt_type, 0) "
                    "FROM v LEFT JOIN mpls_l3vpn_rt r ON r.vrf_id = v.id ORDER BY v.id",
                    Args(network_id, kL3VPNScanCap));
  if (!rows) return FailWrap(rows.error(), "list l3vpns");
  std::vector<l3vpnVRFAgg> aggs;
  for (Row row : *rows) {
    std::string id, device, name, rd, value;
    int16_t oper = 0, type = 0;
    std::optional<int64_t> routes;
    if (auto st = row.Scan(id, device, name, rd, oper, routes, value, type); !st)
      return FailWrap(st.error(), "scan l3vpn row");
    // A new ID starts a new VRF; comparing with the last one is enough because the rows arrive
    // sorted by ID.
    if (aggs.empty() || aggs.back().id != id) {
      l3vpnVRFAgg a;
      a.id = std::move(id);
      a.device = std::move(device);
      a.name = std::move(name);
      a.rd = std::move(rd);
      a.oper = oper;
      a.routes = routes;
      aggs.push_back(std::move(a));
    }
    auto& a = aggs.back();
    // Type 1 is import, 2 export and 3 both. The filler row of type 0 adds nothing, which keeps
    // its empty value from linking VRFs that have no targets.
    if (type == 1 || type == 3) a.imports.insert(value);
    if (type == 2 || type == 3) a.exports.insert(value);
  }
  // Exactly 20,000 VRFs also trigger the warning, since a full result looks the same as a cut one.
  if (static_cast<int64_t>(aggs.size()) >= kL3VPNScanCap)
    log_.Warn("l3vpn: rollup hit the VRF scan cap; result may be incomplete",
              {logging::String("network_id", network_id), logging::Int("cap", kL3VPNScanCap)});

  // Union-find with path halving over VRF positions: every VRF naming a value joins
  // the first VRF that named it.
  std::vector<size_t> parent(aggs.size());
  for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto find = [&](size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  std::unordered_map<std::string, size_t> first;
  for (size_t i = 0; i < aggs.size(); ++i) {
    auto join = [&](const std::string& rt) {
      // Imports and exports share this map, so naming the same value in either direction links two
      // VRFs. Links are transitive: if VRF 0 names X, VRF 1 names Y and VRF 2 names both, all
      // three end up in one group.
      auto [it, fresh] = first.emplace(rt, i);
      if (!fresh) {
        size_t a = find(i), b = find(it->second);
        if (a != b) parent[a] = b;
      }
    };
    for (const auto& rt : aggs[i].imports) join(rt);
    for (const auto& rt : aggs[i].exports) join(rt);
  }
  std::vector<std::vector<const l3vpnVRFAgg*>> groups;
  std::unordered_map<size_t, size_t> group_of;
  for (size_t i = 0; i < aggs.size(); ++i) {
    // The index offered is the one a new group will get, so groups are numbered by their first VRF
    // and members stay in ID order. A VRF without targets forms a group of its own.
    auto [it, fresh] = group_of.emplace(find(i), groups.size());
    if (fresh) groups.emplace_back();
    // Points into aggs, which must not grow from here on, as a reallocation would leave these
    // pointers dangling.
    groups[it->second].push_back(&aggs[i]);
  }
  std::vector<store::MPLSL3VPN> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(buildL3VPN(g));
  // Services with equal names keep the order of their first VRF.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace lantix::store::postgres
