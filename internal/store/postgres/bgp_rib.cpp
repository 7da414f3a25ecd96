// Live RIB entries: every path a monitored router reported as received from one of its
// peers, one row per peer, prefix and ADD-PATH path ID; and the route origin check of
// those paths against the AS's ROAs.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace bgp {

std::string roaStatusExpr(int as_param, std::string_view alias, std::string_view at) {
  const std::string in_force = fmt::format(
      "FROM bgp_roa ro WHERE ro.as_id = ${0}::uuid AND ro.prefix >>= {1}.prefix AND ro.valid_from <= {2} "
      "AND (ro.valid_to IS NULL OR ro.valid_to > {2})",
      as_param, alias, at);
  return fmt::format(
      "CASE WHEN NOT EXISTS (SELECT 1 {0}) THEN 'unknown' "
      "WHEN EXISTS (SELECT 1 {0} AND ro.asn = {1}.origin_as AND masklen({1}.prefix) <= ro.max_length) "
      "THEN 'valid' ELSE 'invalid' END",
      in_force, alias);
}

}  // namespace bgp

namespace {

using bgp::strOrNil;

// 15 values a row; last_seen is the database clock (NOW()), so that the stale sweep
// never compares the BMP host's clock with the engine host's. 4095 rows keep one
// statement within the 65535 parameters whatever the row width.
constexpr size_t kRIBParams = 15;
constexpr size_t kRIBChunk = 4095;

constexpr std::string_view kRIBColumns =
    "bre.peer_id::text, bre.prefix::text, bre.path_id, host(bre.next_hop), bre.as_path, bre.as_path_len, "
    "bre.origin, bre.local_pref, COALESCE(bre.med, 0), COALESCE(bre.communities, ''), "
    "COALESCE(bre.ext_communities, ''), COALESCE(bre.large_communities, ''), bre.is_best, bre.origin_as, "
    "bre.igp_metric, bre.first_seen, bre.last_seen, host(p.peer_ip), p.peer_as, host(p.peer_router_id), "
    "p.peer_type";

Status ScanRIB(const Row& row, store::BGPRIBEntry& e, std::string* extra_text = nullptr) {
  auto st = row.Scan(e.PeerID, e.Prefix, e.PathID, e.NextHop, e.ASPath, e.ASPathLen, e.Origin, e.LocalPref, e.MED,
                     e.Communities, e.ExtCommunities, e.LargeCommunities, e.IsBest, e.OriginAS, e.IGPMetric,
                     e.FirstSeen, e.LastSeen, e.PeerIP, e.PeerAS, e.PeerRouterID, e.PeerType);
  if (!st || !extra_text) return st;
  return row.ScanOne(21, *extra_text);
}

bool RIBKeyLess(const store::BGPRIBEntry& a, const store::BGPRIBEntry& b) {
  return std::tie(a.PeerID, a.Prefix, a.PathID) < std::tie(b.PeerID, b.Prefix, b.PathID);
}

}  // namespace

Status Store::UpsertBGPRIBEntryBatch(const Context& ctx, std::vector<store::BGPRIBEntry>& entries) {
  std::string sql;
  for (size_t start = 0; start < entries.size(); start += kRIBChunk) {
    const size_t n = std::min(kRIBChunk, entries.size() - start);
    auto first = entries.begin() + static_cast<ptrdiff_t>(start);
    std::sort(first, first + static_cast<ptrdiff_t>(n), RIBKeyLess);
    sql.assign(
        "INSERT INTO bgp_rib_entry (peer_id, prefix, path_id, next_hop, as_path, as_path_len, origin, local_pref, "
        "med, communities, ext_communities, large_communities, is_best, origin_as, igp_metric, last_seen) VALUES ");
    sql.reserve(sql.size() + n * 150);
    Args args;
    args.Reserve(n * kRIBParams);
    auto out = std::back_inserter(sql);
    for (size_t i = 0; i < n; ++i) {
      const auto& e = entries[start + i];
      const size_t b = i * kRIBParams;
      if (i) sql += ", ";
      fmt::format_to(out,
                     "(${}::uuid, ${}::cidr, ${}::integer, ${}::inet, ${}, ${}::integer, ${}, ${}::integer, "
                     "${}::integer, ${}, ${}, ${}, ${}::boolean, ${}::bigint, ${}::integer, NOW())",
                     b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10, b + 11, b + 12, b + 13,
                     b + 14, b + 15);
      args.Add(e.PeerID).Add(e.Prefix).Add(e.PathID).Add(e.NextHop).Add(e.ASPath).Add(e.ASPathLen).Add(e.Origin);
      args.Add(e.LocalPref).Add(e.MED).Add(strOrNil(e.Communities)).Add(strOrNil(e.ExtCommunities));
      args.Add(strOrNil(e.LargeCommunities)).Add(e.IsBest).Add(e.OriginAS).Add(e.IGPMetric);
    }
    sql +=
        " ON CONFLICT (peer_id, prefix, path_id) DO UPDATE SET next_hop = EXCLUDED.next_hop, "
        "as_path = EXCLUDED.as_path, as_path_len = EXCLUDED.as_path_len, origin = EXCLUDED.origin, "
        "local_pref = EXCLUDED.local_pref, med = EXCLUDED.med, communities = EXCLUDED.communities, "
        "ext_communities = EXCLUDED.ext_communities, large_communities = EXCLUDED.large_communities, "
        "is_best = EXCLUDED.is_best, origin_as = EXCLUDED.origin_as, igp_metric = EXCLUDED.igp_metric, "
        "last_seen = EXCLUDED.last_seen";
    auto tag = Exec(ctx, sql, args);
    if (!tag) return FailWrap(tag.error(), "upsert bgp rib entry batch");
  }
  return Ok();
}

Status Store::DeleteBGPRIBEntry(const Context& ctx, const std::string& peer_id, const std::string& prefix,
                                int32_t path_id) {
  auto tag = Exec(ctx,
                  "DELETE FROM bgp_rib_entry WHERE peer_id = $1::uuid AND prefix = $2::cidr AND path_id = $3",
                  Args(peer_id, prefix, path_id));
  if (!tag) return FailWrap(tag.error(), "delete bgp rib entry");
  return Ok();
}

Status Store::DeleteBGPRIBEntriesByPeer(const Context& ctx, const std::string& peer_id) {
  auto tag = Exec(ctx, "DELETE FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer_id));
  if (!tag) return FailWrap(tag.error(), "delete bgp rib entries by peer");
  return Ok();
}

Result<Time> Store::BGPDatabaseNow(const Context& ctx) {
  // clock_timestamp(), not now(): inside a transaction now() is its start.
  auto rows = QueryRow(ctx, "SELECT clock_timestamp()");
  if (!rows) return FailWrap(rows.error(), "read database clock");
  Time t{};
  if (auto st = rows->Scan(t); !st) return FailWrap(st.error(), "read database clock");
  return t;
}

Result<int64_t> Store::DeleteStaleBGPRIBEntriesByTarget(const Context& ctx, const std::string& target_id,
                                                        Time cutoff) {
  auto tag = Exec(ctx,
                  "DELETE FROM bgp_rib_entry r USING bgp_peer p WHERE p.id = r.peer_id "
                  "AND p.bmp_target_id = $1::uuid AND r.last_seen < $2::timestamptz",
                  Args(target_id, cutoff));
  if (!tag) return FailWrap(tag.error(), "delete stale bgp rib entries by target");
  return tag->RowsAffected();
}

Result<bool> Store::hasOpenROAs(const Context& ctx, const std::string& as_id) {
  auto rows = QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM bgp_roa WHERE as_id = $1::uuid AND valid_to IS NULL)",
                       Args(as_id));
  if (!rows) return FailWrap(rows.error(), "bgp roa presence");
  bool any = false;
  if (auto st = rows->Scan(any); !st) return FailWrap(st.error(), "bgp roa presence");
  return any;
}

Result<std::vector<store::BGPRIBEntry>> Store::ListBGPRIBPaths(const Context& ctx, const std::string& prefix,
                                                               const std::string& device_id,
                                                               const std::string& as_id) {
  auto open = hasOpenROAs(ctx, as_id);
  if (!open) return Fail(open.error());
  const std::string status =
      *open ? fmt::format("CASE WHEN bre.origin_as IS NULL THEN NULL ELSE {} END", bgp::roaStatusExpr(3, "bre", "now()"))
            : std::string("NULL::text");
  auto rows = Query(ctx,
                    fmt::format("SELECT {}, {} FROM bgp_rib_entry bre JOIN bgp_peer p ON bre.peer_id = p.id "
                                "WHERE bre.prefix = $1::cidr AND p.device_id = $2::uuid AND p.as_id = $3::uuid "
                                "ORDER BY bre.is_best DESC, bre.local_pref DESC NULLS LAST",
                                kRIBColumns, status),
                    Args(prefix, device_id, as_id));
  if (!rows) return FailWrap(rows.error(), "list bgp rib paths");
  std::vector<store::BGPRIBEntry> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::BGPRIBEntry e;
    std::optional<std::string> roa;
    auto st = ScanRIB(row, e);
    if (st) st = row.ScanOne(21, roa);
    if (!st) return FailWrap(st.error(), "scan bgp rib path");
    e.ROAStatus = roa.value_or("");
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<store::BGPBestPath>> Store::ListBGPBestPathsBySourcePeer(const Context& ctx,
                                                                           const std::string& peer_id,
                                                                           const std::string& as_id) {
  auto rows = Query(ctx,
                    "SELECT p.as_id::text, bre.prefix::text, p.device_id::text, host(bre.next_hop), bre.origin_as, "
                    "bre.as_path, bre.local_pref, COALESCE(bre.med, 0), COALESCE(bre.communities, ''), "
                    "bre.peer_id::text, bre.igp_metric, bre.last_seen FROM bgp_rib_entry bre "
                    "JOIN bgp_peer p ON bre.peer_id = p.id "
                    "WHERE bre.peer_id = $1::uuid AND bre.is_best = true AND p.as_id = $2::uuid",
                    Args(peer_id, as_id));
  if (!rows) return FailWrap(rows.error(), "list bgp best paths by source peer");
  std::vector<store::BGPBestPath> out;
  for (const Row& row : *rows) {
    store::BGPBestPath p;
    if (auto st = row.Scan(p.ASID, p.Prefix, p.DeviceID, p.NextHop, p.OriginAS, p.ASPath, p.LocalPref, p.MED,
                           p.Communities, p.SourcePeerID, p.IGPMetric, p.UpdatedAt);
        !st)
      return FailWrap(st.error(), "scan bgp best path by source peer");
    out.push_back(std::move(p));
  }
  return out;
}

namespace bgp {

PrefixWalk DistinctPrefixes(const std::vector<store::PrefixDevicePair>& keys) {
  PrefixWalk w;
  for (const auto& k : keys) {
    if (w.device.try_emplace(k.Prefix, k.DeviceID).second) w.prefixes.push_back(k.Prefix);
  }
  return w;
}

void GroupByPrefixDevice(const PrefixWalk& w, const std::string& row_prefix, const std::string& row_device,
                         store::BGPRIBEntry e, std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>>& out) {
  auto it = w.device.find(row_prefix);
  const std::string remembered = it == w.device.end() ? std::string() : it->second;
  if (!remembered.empty() && remembered != row_device) return;
  out[store::PrefixDeviceKey{row_prefix, remembered.empty() ? row_device : remembered}].push_back(std::move(e));
}

}  // namespace bgp

Result<std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>>> Store::ListBGPRIBEntriesByPrefixes(
    const Context& ctx, const std::vector<store::PrefixDevicePair>& keys, const std::string& as_id) {
  std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>> out;
  if (keys.empty()) return out;
  const bgp::PrefixWalk walk = bgp::DistinctPrefixes(keys);
  for (size_t start = 0; start < walk.prefixes.size(); start += bgp::kPrefixChunk) {
    const size_t n = std::min(bgp::kPrefixChunk, walk.prefixes.size() - start);
    std::vector<std::string> chunk(walk.prefixes.begin() + static_cast<ptrdiff_t>(start),
                                   walk.prefixes.begin() + static_cast<ptrdiff_t>(start + n));
    auto rows = Query(ctx,
                      fmt::format("SELECT {}, p.device_id::text FROM bgp_rib_entry bre JOIN bgp_peer p "
                                  "ON bre.peer_id = p.id WHERE bre.prefix = ANY($1::cidr[]) AND p.as_id = $2::uuid "
                                  "ORDER BY bre.prefix, bre.is_best DESC, bre.local_pref DESC NULLS LAST",
                                  kRIBColumns),
                      Args(chunk, as_id));
    if (!rows) return FailWrap(rows.error(), "list bgp rib entries by prefixes");
    for (const Row& row : *rows) {
      store::BGPRIBEntry e;
      std::string device;
      if (auto st = ScanRIB(row, e, &device); !st) return FailWrap(st.error(), "scan bgp rib entry by prefixes");
      const std::string prefix = e.Prefix;
      bgp::GroupByPrefixDevice(walk, prefix, device, std::move(e), out);
    }
  }
  return out;
}

}  // namespace lantix::store::postgres
