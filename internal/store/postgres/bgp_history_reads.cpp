// Reads of the BGP history at a past instant t: the twins of the live best-path, RIB
// and peer reads, answered from the intervals valid at t (valid_from <= t and
// valid_to absent or later than t).
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

std::string ValidAt(std::string_view alias, int param) {
  return fmt::format("{0}.valid_from <= ${1}::timestamptz AND ({0}.valid_to IS NULL OR {0}.valid_to > ${1}::timestamptz)",
                     alias, param);
}

// The best-path interval columns of alias h shared by the reads, in record order.
constexpr std::string_view kHistoryPathColumns =
    "h.as_id::text, h.routing_domain_id::text, h.prefix::text, h.device_id::text, host(h.next_hop), "
    "h.next_hop_device_id::text, h.origin_as, h.as_path, h.local_pref, COALESCE(h.med, 0), "
    "COALESCE(h.communities, ''), h.source_peer_id::text";

// The rows of a session's best paths at an instant, as the source-peer reads select
// them.
Result<std::vector<store::BGPBestPath>> ScanSourcePeerPaths(const Rows& rows, std::string_view scan_phrase) {
  std::vector<store::BGPBestPath> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    store::BGPBestPath p;
    std::string source_peer;
    if (auto st = row.Scan(p.ASID, p.Prefix, p.DeviceID, p.NextHop, p.OriginAS, p.ASPath, p.LocalPref, p.MED,
                           p.Communities, source_peer, p.IGPMetric, p.UpdatedAt);
        !st)
      return FailWrap(st.error(), scan_phrase);
    p.SourcePeerID = std::move(source_peer);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

namespace bgp {

Result<Rows> QueryLongAt(Store& st, const Context& ctx, std::string_view sql, const Args& args) {
  std::optional<Rows> out;
  auto done = st.WithTx(ctx, [&](store::Store& t) -> Status {
    auto& tx = static_cast<Store&>(t);
    if (auto set = tx.QueryRow(ctx, "SELECT set_config('jit', 'off', true), set_config('work_mem', '64MB', true)");
        !set)
      return Fail(set.error());
    auto rows = tx.Query(ctx, sql, args);
    if (!rows) return Fail(rows.error());
    out = std::move(*rows);
    return Ok();
  });
  if (!done) return std::unexpected(done.error());
  return std::move(*out);
}

std::string RIBPathCountsAtSQL() {
  return fmt::format("SELECT r.as_id::text, r.device_id::text, r.prefix::text, count(*) "
                     "FROM bgp_rib_entry_history r WHERE r.prefix = ANY($2::cidr[]) "
                     "AND r.device_id = ANY($3::uuid[]) AND r.as_id = ANY($4::uuid[]) AND {} "
                     "GROUP BY r.as_id, r.device_id, r.prefix",
                     ValidAt("r", 1));
}

// The session's best rows as the index by router, peer address, family and prefix
// holds them (alias x); the AS is a filter, a session being of one AS.
constexpr std::string_view kSourcePeerRows =
    "x.device_id = $1::uuid AND x.peer_ip = $2::inet AND x.address_family = $3 AND x.is_best = true";

std::string SourcePeerPathsBoundAtSQL(bool first) {
  return fmt::format("SELECT (SELECT x.prefix FROM bgp_rib_entry_history x WHERE {} AND x.as_id = $4::uuid{} "
                     "ORDER BY x.prefix OFFSET $5 - 1 LIMIT 1)::text",
                     kSourcePeerRows, first ? "" : " AND x.prefix > $6::cidr");
}

std::string SourcePeerPathsAtSQL(bool first, bool bounded) {
  std::string range = first ? "" : " AND x.prefix > $6::cidr";
  if (bounded) range += fmt::format(" AND x.prefix <= ${}::cidr", first ? 6 : 7);
  return fmt::format(
      "SELECT x.as_id::text, x.prefix::text, x.device_id::text, host(x.next_hop), x.origin_as, "
      "x.as_path, x.local_pref, COALESCE(x.med, 0), COALESCE(x.communities, ''), "
      "COALESCE(p.id::text, ''), x.igp_metric, x.valid_from FROM bgp_rib_entry_history x "
      "LEFT JOIN bgp_peer p ON p.device_id = x.device_id AND p.peer_ip = x.peer_ip "
      "AND p.address_family = x.address_family WHERE {} AND x.as_id = $5::uuid{} AND {} "
      "ORDER BY x.prefix, x.path_id",
      kSourcePeerRows, range, ValidAt("x", 4));
}

std::string BestPathsOfDevicesBoundAtSQL(bool first, bool upto) {
  std::string range = first ? "" : " AND x.prefix > $4::cidr";
  if (upto) range += fmt::format(" AND x.prefix <= ${}::cidr", first ? 4 : 5);
  return fmt::format("SELECT (SELECT x.prefix FROM bgp_best_path_history x WHERE x.as_id = $1::uuid "
                     "AND x.device_id = ANY($2::uuid[]){} ORDER BY x.prefix OFFSET $3 - 1 LIMIT 1)::text",
                     range);
}

std::string BestPathsOfDevicesAtSQL(bool first, bool bounded) {
  std::string range = first ? "" : " AND h.prefix > $4::cidr";
  if (bounded) range += fmt::format(" AND h.prefix <= ${}::cidr", first ? 4 : 5);
  return fmt::format("SELECT {}, h.igp_metric, h.source, h.ecmp_count, h.valid_from FROM bgp_best_path_history h "
                     "WHERE h.as_id = $2::uuid AND h.device_id = ANY($3::uuid[]){} AND {} "
                     "ORDER BY h.prefix, h.device_id, h.routing_domain_id",
                     kHistoryPathColumns, range, ValidAt("h", 1));
}

std::string HasRIBHistoryAtSQL(bool open) {
  return fmt::format("SELECT EXISTS(SELECT 1 FROM bgp_rib_entry_history h WHERE {} "
                     "AND h.valid_from <= $1::timestamptz AND h.as_id = ANY($2::uuid[]))",
                     open ? "h.valid_to IS NULL" : "h.valid_to > $1::timestamptz");
}

std::string HistoryPrefixCutsSQL() {
  // Each partition's histogram cuts its rows into equal parts: a bound stands for its
  // partition's rows over its parts. The cuts are where the running weight passes
  // each k/$1 of the whole.
  return "WITH parts AS (SELECT c.relname::text AS rel, GREATEST(c.reltuples, 0) AS n FROM pg_inherits i "
         "JOIN pg_class c ON c.oid = i.inhrelid JOIN pg_class pc ON pc.oid = i.inhparent "
         "JOIN pg_namespace ns ON ns.oid = pc.relnamespace "
         "WHERE pc.relname = 'bgp_best_path_history' AND ns.nspname = current_schema()), "
         "b AS (SELECT q.b, parts.n / GREATEST(cardinality(s.histogram_bounds::text::cidr[]) - 1, 1) AS w "
         "FROM parts JOIN pg_stats s ON s.schemaname = current_schema() AND s.tablename = parts.rel "
         "AND s.attname = 'prefix' AND NOT s.inherited, unnest(s.histogram_bounds::text::cidr[]) AS q(b)), "
         "c AS (SELECT b.b, sum(b.w) OVER (ORDER BY b.b ROWS UNBOUNDED PRECEDING) AS run, sum(b.w) OVER () AS total "
         "FROM b), "
         "k AS (SELECT c.b, floor(c.run * $1::int / NULLIF(c.total, 0))::int AS part FROM c) "
         "SELECT DISTINCT ON (k.part) k.b::text, k.b FROM k WHERE k.part >= 1 AND k.part < $1::int "
         "ORDER BY k.part, k.b";
}

}  // namespace bgp

namespace {

// Sets each path's count of the received paths valid at t of its router, AS and prefix,
// for a page of paths in one statement. The prefixes go as an array: a partition's
// GiST prefix index then serves none of them (probed a prefix at a time it cost 0.1 ms
// a probe, finding nothing), the B-trees by AS or router and prefix every one.
Status CountRIBPathsAt(Store& st, const Context& ctx, std::vector<store::BGPBestPath>& paths, Time t) {
  if (paths.empty()) return {};
  std::vector<std::string> prefixes, devices, ases;
  {
    std::set<std::string> p, d, a;
    for (const auto& bp : paths) {
      p.insert(bp.Prefix);
      d.insert(bp.DeviceID);
      a.insert(bp.ASID);
    }
    prefixes.assign(p.begin(), p.end());
    devices.assign(d.begin(), d.end());
    ases.assign(a.begin(), a.end());
  }
  auto rows = st.Query(ctx, bgp::RIBPathCountsAtSQL(), Args(t, prefixes, devices, ases));
  if (!rows) return FailWrap(rows.error(), "count bgp received paths at");
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> counts;
  for (const Row& row : *rows) {
    std::string as, dev, prefix;
    int64_t n = 0;
    if (auto sc = row.Scan(as, dev, prefix, n); !sc) return FailWrap(sc.error(), "scan bgp received path count at");
    counts.emplace(std::make_tuple(std::move(as), std::move(dev), std::move(prefix)), n);
  }
  for (auto& bp : paths) {
    auto it = counts.find(std::make_tuple(bp.ASID, bp.DeviceID, bp.Prefix));
    bp.PathCount = it == counts.end() ? 0 : it->second;
  }
  return {};
}

}  // namespace

Result<std::vector<store::BGPBestPath>> Store::FindBGPBestPathCandidatesAt(const Context& ctx,
                                                                          const std::string& address,
                                                                          const std::vector<std::string>& as_ids,
                                                                          Time t) {
  if (as_ids.empty()) return std::vector<store::BGPBestPath>{};
  auto rows = Query(
      ctx,
      fmt::format("WITH m AS (SELECT max(masklen(h.prefix)) AS len FROM bgp_best_path_history h "
                  "WHERE {0} AND h.prefix >>= $2::inet AND h.as_id = ANY($3::uuid[])) "
                  "SELECT {1}, ph.peer_type, h.igp_metric, h.source, h.ecmp_count, h.valid_from "
                  "FROM bgp_best_path_history h JOIN m ON masklen(h.prefix) = m.len "
                  "LEFT JOIN LATERAL (SELECT x.peer_type FROM bgp_peer_history x WHERE x.peer_id = h.source_peer_id "
                  "AND {2} LIMIT 1) ph ON true "
                  "WHERE {0} AND h.prefix >>= $2::inet AND h.as_id = ANY($3::uuid[])",
                  ValidAt("h", 1), kHistoryPathColumns, ValidAt("x", 1)),
      Args(t, address, as_ids));
  if (!rows) return FailWrap(rows.error(), "find bgp best path candidates at");
  std::vector<store::BGPBestPath> out;
  for (const Row& row : *rows) {
    store::BGPBestPath p;
    if (auto st = row.Scan(p.ASID, p.RoutingDomainID, p.Prefix, p.DeviceID, p.NextHop, p.NextHopDeviceID, p.OriginAS,
                           p.ASPath, p.LocalPref, p.MED, p.Communities, p.SourcePeerID, p.SourcePeerType, p.IGPMetric,
                           p.Source, p.ECMPCount, p.UpdatedAt);
        !st)
      return FailWrap(st.error(), "scan bgp best path candidate at");
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::pair<std::vector<store::BGPBestPath>, store::BGPRouteStats>> Store::ListBGPBestPathsAt(
    const Context& ctx, const store::BGPRouteFilter& filter, int64_t limit, int64_t offset, Time t) {
  Args args(t);
  const std::string where = bgp::RouteFilterWhere(
      filter, "h", args, {"h.valid_from <= $1::timestamptz", "(h.valid_to IS NULL OR h.valid_to > $1::timestamptz)"});
  // Counted per prefix as the live read counts: a hash aggregate rather than one sort
  // of every interval valid at the instant; beside the page.
  auto counting = bgp::CountRoutesBeside(
      *this, ctx,
      "SELECT COALESCE(SUM(g.n), 0)::bigint, COUNT(*) FROM (SELECT COUNT(*) AS n FROM bgp_best_path_history h" + where +
          " GROUP BY h.prefix) g",
      args, "count bgp best paths at");
  const size_t n = args.size();
  args.Add(limit).Add(offset);
  const bool longest = filter.Match == "longest";
  auto rows = Query(
      ctx,
      // The page is cut first (an ordered index range over the AS's prefixes, each path
      // of a prefix in the order of its router and domain, so that the pages past each
      // offset follow on from each other); its rows' received paths are counted after,
      // by one statement for the whole page.
      fmt::format("SELECT {}, h.igp_metric, h.source, h.ecmp_count, h.valid_from, COALESCE(d.hostname, '') FROM "
                  "(SELECT x.*, row_number() OVER () AS rn FROM (SELECT h.* FROM bgp_best_path_history h{} "
                  "ORDER BY {} LIMIT ${} OFFSET ${}) x) h LEFT JOIN device d ON h.device_id = d.id ORDER BY h.rn",
                  kHistoryPathColumns, where,
                  longest ? "masklen(h.prefix) DESC" : "h.prefix, h.device_id, h.routing_domain_id, h.as_id", n + 1,
                  n + 2),
      args);
  if (!rows) return FailWrap(rows.error(), "list bgp best paths at");
  std::vector<store::BGPBestPath> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::BGPBestPath p;
    if (auto st = row.Scan(p.ASID, p.RoutingDomainID, p.Prefix, p.DeviceID, p.NextHop, p.NextHopDeviceID, p.OriginAS,
                           p.ASPath, p.LocalPref, p.MED, p.Communities, p.SourcePeerID, p.IGPMetric, p.Source,
                           p.ECMPCount, p.UpdatedAt, p.DeviceHostname);
        !st)
      return FailWrap(st.error(), "scan bgp best path at");
    out.push_back(std::move(p));
  }
  if (auto st = CountRIBPathsAt(*this, ctx, out, t); !st) return std::unexpected(st.error());
  auto counted = counting.get();
  if (!counted) return std::unexpected(counted.error());
  store::BGPRouteStats stats = *counted;
  if (longest && out.size() > 1) {
    out.resize(1);
    stats = {1, 1};
  }
  return std::make_pair(std::move(out), stats);
}

Result<std::vector<store::BGPBestPath>> Store::ListBGPBestPathsByDevicesAt(const Context& ctx,
                                                                          const std::vector<std::string>& device_ids,
                                                                          const std::vector<std::string>& as_ids,
                                                                          Time t) {
  if (device_ids.empty() || as_ids.empty()) return std::vector<store::BGPBestPath>{};
  auto rows = Query(ctx,
                    fmt::format("SELECT {}, h.igp_metric, h.source, h.ecmp_count, h.valid_from "
                                "FROM bgp_best_path_history h WHERE {} AND h.device_id = ANY($2::uuid[]) "
                                "AND h.as_id = ANY($3::uuid[])",
                                kHistoryPathColumns, ValidAt("h", 1)),
                    Args(t, device_ids, as_ids));
  if (!rows) return FailWrap(rows.error(), "list bgp best paths by devices at");
  std::vector<store::BGPBestPath> out;
  for (const Row& row : *rows) {
    store::BGPBestPath p;
    if (auto st = row.Scan(p.ASID, p.RoutingDomainID, p.Prefix, p.DeviceID, p.NextHop, p.NextHopDeviceID, p.OriginAS,
                           p.ASPath, p.LocalPref, p.MED, p.Communities, p.SourcePeerID, p.IGPMetric, p.Source,
                           p.ECMPCount, p.UpdatedAt);
        !st)
      return FailWrap(st.error(), "scan bgp best path by devices at");
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<std::string>> Store::ListBGPNextHopDevicesAt(const Context& ctx,
                                                                const std::vector<std::string>& as_ids, Time t) {
  if (as_ids.empty()) return std::vector<std::string>{};
  auto rows = bgp::QueryLongAt(*this, ctx,
                               fmt::format("SELECT DISTINCT h.next_hop_device_id::text FROM bgp_best_path_history h "
                                           "WHERE {} AND h.as_id = ANY($2::uuid[]) AND h.next_hop_device_id IS NOT NULL",
                                           ValidAt("h", 1)),
                               Args(t, as_ids));
  if (!rows) return FailWrap(rows.error(), "list bgp next-hop devices at");
  std::vector<std::string> out;
  for (const Row& row : *rows) {
    std::string id;
    if (auto st = row.Scan(id); !st) return FailWrap(st.error(), "scan bgp next-hop device at");
    out.push_back(std::move(id));
  }
  return out;
}

Result<std::vector<store::BGPNextHopMapping>> Store::ListBGPNextHopMappingsAt(const Context& ctx, Time t) {
  auto rows = bgp::QueryLongAt(*this, ctx,
                               fmt::format("SELECT DISTINCT host(h.next_hop) AS nh, h.next_hop_device_id::text "
                                           "FROM bgp_best_path_history h WHERE {} AND h.next_hop_device_id IS NOT NULL "
                                           "ORDER BY nh LIMIT 10000",
                                           ValidAt("h", 1)),
                               Args(t));
  if (!rows) return FailWrap(rows.error(), "list bgp next-hop mappings at");
  std::vector<store::BGPNextHopMapping> out;
  for (const Row& row : *rows) {
    store::BGPNextHopMapping m;
    if (auto st = row.Scan(m.NextHop, m.DeviceID); !st) return FailWrap(st.error(), "scan bgp next-hop mapping at");
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::string> Store::FindASPathToASNAt(const Context& ctx, const std::vector<std::string>& as_ids, uint32_t asn,
                                             Time t) {
  if (as_ids.empty()) return std::string();
  // as_path_asns holds every number of the path, those inside sets and confederation
  // segments included (unlike the live search, which matches space-separated tokens).
  auto rows = Query(ctx,
                    fmt::format("SELECT h.as_path FROM bgp_best_path_history h WHERE {} AND h.as_id = ANY($2::uuid[]) "
                                "AND h.as_path_asns @> ARRAY[$3::bigint] "
                                "ORDER BY array_length(h.as_path_asns, 1) LIMIT 1",
                                ValidAt("h", 1)),
                    Args(t, as_ids, int64_t{asn}));
  if (!rows) return FailWrap(rows.error(), "find as path to asn at");
  if (rows->empty()) return std::string();
  std::string path;
  if (auto st = rows->Scan(path); !st) return FailWrap(st.error(), "find as path to asn at");
  return path;
}

Result<std::string> Store::FindASPathThroughASNsAt(const Context& ctx, uint32_t asn_a, uint32_t asn_b, Time t) {
  auto rows = Query(ctx,
                    fmt::format("SELECT h.as_path FROM bgp_rib_entry_history h WHERE {} "
                                "AND $2 = ANY(string_to_array(h.as_path, ' ')) "
                                "AND $3 = ANY(string_to_array(h.as_path, ' ')) ORDER BY h.as_path_len LIMIT 1",
                                ValidAt("h", 1)),
                    Args(t, std::to_string(asn_a), std::to_string(asn_b)));
  if (!rows) return FailWrap(rows.error(), "find as path through asns at");
  if (rows->empty()) return std::string();
  std::string path;
  if (auto st = rows->Scan(path); !st) return FailWrap(st.error(), "find as path through asns at");
  return path;
}

namespace bgp {

namespace {

// A received path's peer router ID at an instant (alias h the history row, p the
// session's row): the one recorded with the path, else the session's. The live reads
// take the session's, and the last step of the selection compares it: a row whose
// column is null would otherwise go to that step with nothing to compare, fall to the
// page's order, and the answer at an instant would differ from the live one where
// nothing changed.
constexpr std::string_view kRouterIDAt = "COALESCE(host(h.peer_router_id), host(p.peer_router_id))";

}  // namespace

std::string RIBEntriesInRangeAtSQL(bool every_device) {
  return fmt::format(
      "SELECT COALESCE(p.id::text, ''), h.prefix::text, h.path_id, host(h.next_hop), h.as_path, "
      "h.as_path_len, h.origin, h.local_pref, COALESCE(h.med, 0), COALESCE(h.communities, ''), "
      "COALESCE(h.ext_communities, ''), COALESCE(h.large_communities, ''), h.is_best, h.origin_as, "
      "h.igp_metric, h.valid_from, host(h.peer_ip), h.peer_as, {}, h.peer_type, "
      "h.device_id::text FROM bgp_rib_entry_history h "
      "LEFT JOIN bgp_peer p ON p.device_id = h.device_id "
      "AND p.peer_ip = h.peer_ip AND p.address_family = h.address_family "
      "WHERE h.as_id = $2::uuid{} AND h.prefix >= $3::cidr AND h.prefix <= $4::cidr AND {} "
      "ORDER BY h.prefix, h.is_best DESC, h.local_pref DESC NULLS LAST",
      kRouterIDAt, every_device ? "" : " AND h.device_id = $5::uuid", ValidAt("h", 1));
}

// Each router's rows are one ordered range of its (router, AS, prefix) index on every
// partition, written as comparisons of the whole key: with the router and AS as
// equalities the planner took the (AS, prefix) index instead and read every router's
// rows of the range. The bound counts a router's rows whether or not they cover the
// instant: a partition whose rows all closed before it would otherwise be read to the
// router's last row for every page (the ordered scan finds no row to stop at), and a
// page holds at most as many paths as rows counted. As many rows are counted as the
// live page of the routers holds, `limit` prefixes of each of a router's sessions:
// counted as `limit` rows of the router, a page at an instant held a fraction of the
// live page's prefixes, and the walk took as many times more statements.
std::string RIBPathsOfDevicesBoundAtSQL(bool first) {
  return fmt::format(
      "SELECT min(b.prefix)::text FROM unnest($1::uuid[]) d(id) CROSS JOIN LATERAL (SELECT x.prefix "
      "FROM bgp_rib_entry_history x WHERE {} AND (x.device_id, x.as_id) <= (d.id, $2::uuid) "
      "ORDER BY x.device_id, x.as_id, x.prefix OFFSET ${} * GREATEST(1, (SELECT count(*) FROM bgp_peer s "
      "WHERE s.device_id = d.id AND s.as_id = $2::uuid)) - 1 LIMIT 1) b",
      first ? "(x.device_id, x.as_id) >= (d.id, $2::uuid)" : "(x.device_id, x.as_id, x.prefix) > (d.id, $2::uuid, $3::cidr)",
      first ? 3 : 4);
}

// Each router's rows valid at the instant are read as two parts: the open rows (the
// default partition's alone), and the rows closed after the instant (the partitions
// the instant does not prune, through their index of closing times when few closed
// after it). Inside a month of churn a single range read every closed row of the
// month's partition in the page's range and dropped those that closed before the
// instant.
std::string RIBPathsOfDevicesAtSQL(bool first, bool bounded) {
  std::string range = first ? "" : " AND x.prefix > $4::cidr";
  if (bounded) range += fmt::format(" AND x.prefix <= ${}::cidr", first ? 4 : 5);
  const std::string rows = fmt::format(
      "SELECT x.* FROM bgp_rib_entry_history x WHERE x.device_id = d.id AND x.as_id = $3::uuid{} "
      "AND x.valid_from <= $1::timestamptz AND ",
      range);
  return fmt::format(
      "SELECT h.prefix::text, h.device_id::text, COALESCE(p.id::text, ''), host(h.peer_ip), h.address_family, "
      "h.peer_type, {1}, h.peer_as, host(h.next_hop), h.as_path, h.path_id, h.as_path_len, "
      "COALESCE(h.med, 0), h.local_pref, h.igp_metric, h.origin_as, h.origin, h.is_best "
      "FROM unnest($2::uuid[]) d(id) CROSS JOIN LATERAL (({0}x.valid_to IS NULL) UNION ALL "
      "({0}x.valid_to > $1::timestamptz) OFFSET 0) h "
      "LEFT JOIN bgp_peer p ON p.device_id = h.device_id AND p.peer_ip = h.peer_ip "
      "AND p.address_family = h.address_family",
      rows, kRouterIDAt);
}

}  // namespace bgp

// Each range of prefixes is one ordered scan of the (router, prefix) index on every
// partition the instant does not prune, the intervals that do not cover the instant
// filtered on the way; the rows of prefixes no key asked for are dropped here. (Looked
// up prefix by prefix, a partition of closed rows was probed through its GiST prefix
// index at a fraction of a millisecond a prefix.)
Result<std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>>> Store::ListBGPRIBEntriesByPrefixesAt(
    const Context& ctx, const std::vector<store::PrefixDevicePair>& keys, const std::string& as_id, Time t) {
  std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>> out;
  if (keys.empty()) return out;
  const bgp::PrefixWalk walk = bgp::DistinctPrefixes(keys);
  auto ranges = bgp::PrefixRanges(walk);
  if (!ranges) return FailWrap(ranges.error(), "list bgp rib entries by prefixes at");
  auto read = [&](const bgp::PrefixRange& r, const std::string* device) -> Status {
    const std::string sql = bgp::RIBEntriesInRangeAtSQL(device == nullptr);
    auto rows = device == nullptr ? bgp::QueryLongAt(*this, ctx, sql, Args(t, as_id, r.first, r.last))
                                  : bgp::QueryLongAt(*this, ctx, sql, Args(t, as_id, r.first, r.last, *device));
    if (!rows) return FailWrap(rows.error(), "list bgp rib entries by prefixes at");
    for (const Row& row : *rows) {
      store::BGPRIBEntry e;
      std::string device;
      if (auto st = row.Scan(e.PeerID, e.Prefix, e.PathID, e.NextHop, e.ASPath, e.ASPathLen, e.Origin, e.LocalPref,
                             e.MED, e.Communities, e.ExtCommunities, e.LargeCommunities, e.IsBest, e.OriginAS,
                             e.IGPMetric, e.LastSeen, e.PeerIP, e.PeerAS, e.PeerRouterID, e.PeerType, device);
          !st)
        return FailWrap(st.error(), "scan bgp rib entry by prefixes at");
      const std::string prefix = e.Prefix;
      bgp::GroupByPrefixDevice(walk, prefix, device, std::move(e), out);
    }
    return Ok();
  };
  // A range that some key asks of every router is read once for all of them; else
  // once per router named, each an ordered range of that router's own rows (all the
  // rows of one key come from one router, so each key's rows keep their order).
  for (const auto& r : *ranges) {
    if (r.any) {
      if (auto st = read(r, nullptr); !st) return std::unexpected(st.error());
      continue;
    }
    for (const auto& d : r.devices)
      if (auto st = read(r, &d); !st) return std::unexpected(st.error());
  }
  return out;
}

Result<std::vector<store::BGPBestPath>> Store::ListBGPBestPathsBySourcePeerAt(const Context& ctx,
                                                                             const std::string& device_id,
                                                                             const std::string& peer_ip,
                                                                             const std::string& af,
                                                                             const std::string& as_id, Time t) {
  auto rows = Query(ctx,
                    fmt::format("SELECT h.as_id::text, h.prefix::text, h.device_id::text, host(h.next_hop), h.origin_as, "
                                "h.as_path, h.local_pref, COALESCE(h.med, 0), COALESCE(h.communities, ''), "
                                "COALESCE(p.id::text, ''), h.igp_metric, h.valid_from FROM bgp_rib_entry_history h "
                                "LEFT JOIN bgp_peer p ON p.device_id = h.device_id AND p.peer_ip = h.peer_ip "
                                "AND p.address_family = h.address_family WHERE {} AND h.device_id = $2::uuid "
                                "AND h.peer_ip = $3::inet AND h.address_family = $4 AND h.as_id = $5::uuid "
                                "AND h.is_best = true",
                                ValidAt("h", 1)),
                    Args(t, device_id, peer_ip, af, as_id));
  if (!rows) return FailWrap(rows.error(), "list bgp best paths by source peer at");
  return ScanSourcePeerPaths(*rows, "scan bgp best path by source peer at");
}

Result<bool> Store::BGPHasFullRIBHistoryAt(const Context& ctx, const std::vector<std::string>& as_ids, Time t) {
  if (as_ids.empty()) return false;
  for (bool open : {true, false}) {
    auto got = QueryRow(ctx, bgp::HasRIBHistoryAtSQL(open), Args(t, as_ids));
    if (!got) return FailWrap(got.error(), "bgp has full rib history at");
    bool any = false;
    if (auto st = got->Scan(any); !st) return FailWrap(st.error(), "bgp has full rib history at");
    if (any) return true;
  }
  return false;
}

// ---- peers ----

namespace {

// What discovered a session at an instant (alias p its live row): the live row's
// source, else "bmp", as only the BMP station records sessions' intervals. The failure
// what-ifs name each failed session's source, live and at an instant alike.
constexpr std::string_view kPeerSourceAt = "COALESCE(p.source, 'bmp')";

}  // namespace

Result<std::pair<std::vector<store::BGPPeer>, store::BGPPeerStats>> Store::ListBGPPeersAt(
    const Context& ctx, const store::BGPPeerFilter& filter, int64_t limit, int64_t offset, Time t) {
  Args args(t);
  std::vector<std::string> conds = {"h.valid_from <= $1::timestamptz",
                                    "(h.valid_to IS NULL OR h.valid_to > $1::timestamptz)"};
  auto add = [&](const std::string& value, std::string_view cond) {
    if (value.empty()) return;
    args.Add(value);
    conds.push_back(fmt::format(fmt::runtime(cond), args.size()));
  };
  add(filter.DeviceID, "h.device_id = ${}::uuid");
  add(filter.ASID, "h.as_id = ${}::uuid");
  add(filter.TargetID, "h.bmp_target_id = ${}::uuid");
  add(filter.State, "h.state = ${}");
  add(filter.PeerType, "h.peer_type = ${}");
  add(filter.AF, "h.address_family = ${}");
  const std::string where = " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));
  store::BGPPeerStats stats;
  auto counted = QueryRow(ctx,
                          "SELECT COUNT(*), COUNT(*) FILTER (WHERE h.state = 'up'), "
                          "COUNT(DISTINCT (h.peer_ip, h.address_family)) FROM bgp_peer_history h" + where,
                          args);
  if (!counted) return FailWrap(counted.error(), "count bgp peers at");
  if (auto st = counted->Scan(stats.Total, stats.Up, stats.UniquePeers); !st)
    return FailWrap(st.error(), "count bgp peers at");
  const size_t n = args.size();
  args.Add(limit).Add(offset);
  auto rows = Query(ctx,
                    fmt::format("SELECT h.device_id::text, h.as_id::text, host(h.peer_ip), h.peer_as, h.peer_type, "
                                "h.address_family, h.state, h.prefixes_received, h.bmp_target_id::text, "
                                "COALESCE(h.peer_id::text, ''), COALESCE(d.hostname, ''), {} FROM bgp_peer_history h "
                                "LEFT JOIN device d ON h.device_id = d.id LEFT JOIN bgp_peer p ON p.device_id = h.device_id "
                                "AND p.peer_ip = h.peer_ip AND p.address_family = h.address_family{} "
                                "ORDER BY h.peer_ip LIMIT ${} OFFSET ${}",
                                kPeerSourceAt, where, n + 1, n + 2),
                    args);
  if (!rows) return FailWrap(rows.error(), "list bgp peers at");
  std::vector<store::BGPPeer> out;
  for (const Row& row : *rows) {
    store::BGPPeer p;
    if (auto st = row.Scan(p.DeviceID, p.ASID, p.PeerIP, p.PeerAS, p.PeerType, p.AddressFamily, p.State,
                           p.PrefixesReceived, p.BMPTargetID, p.ID, p.DeviceHostname, p.Source);
        !st)
      return FailWrap(st.error(), "scan bgp peer at");
    out.push_back(std::move(p));
  }
  return std::make_pair(std::move(out), stats);
}

Result<std::optional<store::BGPPeer>> Store::GetBGPPeerAt(const Context& ctx, const std::string& peer_id, Time t) {
  auto rows = Query(ctx,
                    fmt::format("SELECT h.device_id::text, h.as_id::text, host(h.peer_ip), h.peer_as, h.peer_type, "
                                "h.address_family, h.state, h.prefixes_received, h.bmp_target_id::text, {} "
                                "FROM bgp_peer p JOIN bgp_peer_history h ON h.device_id = p.device_id "
                                "AND h.peer_ip = p.peer_ip AND h.address_family = p.address_family "
                                "WHERE p.id = $2::uuid AND {} LIMIT 1",
                                kPeerSourceAt, ValidAt("h", 1)),
                    Args(t, peer_id));
  if (!rows) return FailWrap(rows.error(), "get bgp peer at");
  if (rows->empty()) return std::optional<store::BGPPeer>{};
  store::BGPPeer p;
  p.ID = peer_id;
  if (auto st = rows->Scan(p.DeviceID, p.ASID, p.PeerIP, p.PeerAS, p.PeerType, p.AddressFamily, p.State,
                           p.PrefixesReceived, p.BMPTargetID, p.Source);
      !st)
    return FailWrap(st.error(), "get bgp peer at");
  return std::optional<store::BGPPeer>(std::move(p));
}

Result<bool> Store::BGPDeviceHasUpPeerAt(const Context& ctx, const std::string& device_id, Time t) {
  auto rows = QueryRow(ctx,
                       fmt::format("SELECT EXISTS(SELECT 1 FROM bgp_peer_history h WHERE h.device_id = $2::uuid "
                                   "AND h.state = 'up' AND {})",
                                   ValidAt("h", 1)),
                       Args(t, device_id));
  if (!rows) return FailWrap(rows.error(), "bgp device has up peer at");
  bool up = false;
  if (auto st = rows->Scan(up); !st) return FailWrap(st.error(), "bgp device has up peer at");
  return up;
}

Result<bool> Store::BGPDeviceHasUpPeer(const Context& ctx, const std::string& device_id) {
  auto rows = QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM bgp_peer WHERE device_id = $1::uuid AND state = 'up')",
                       Args(device_id));
  if (!rows) return FailWrap(rows.error(), "bgp device has up peer");
  bool up = false;
  if (auto st = rows->Scan(up); !st) return FailWrap(st.error(), "bgp device has up peer");
  return up;
}

Result<std::vector<store::BGPPeer>> Store::ListEstablishedEBGPPeersByASesAt(const Context& ctx,
                                                                           const std::vector<std::string>& as_ids,
                                                                           Time t) {
  if (as_ids.empty()) return std::vector<store::BGPPeer>{};
  auto rows = Query(ctx,
                    fmt::format("SELECT h.device_id::text, h.as_id::text, host(h.peer_ip), h.peer_as, h.peer_type, "
                                "h.address_family, h.state, h.prefixes_received, h.bmp_target_id::text, "
                                "COALESCE(h.peer_id::text, ''), COALESCE(host(p.local_ip), ''), p.local_as, "
                                "COALESCE(host(p.peer_router_id), ''), COALESCE(d.hostname, ''), {} "
                                "FROM bgp_peer_history h LEFT JOIN bgp_peer p ON p.device_id = h.device_id "
                                "AND p.peer_ip = h.peer_ip AND p.address_family = h.address_family "
                                "LEFT JOIN device d ON d.id = h.device_id WHERE {} AND h.as_id = ANY($2::uuid[]) "
                                "AND h.peer_type = 'ebgp' AND h.state = 'up' ORDER BY h.peer_ip",
                                kPeerSourceAt, ValidAt("h", 1)),
                    Args(t, as_ids));
  if (!rows) return FailWrap(rows.error(), "list established ebgp peers at");
  std::vector<store::BGPPeer> out;
  for (const Row& row : *rows) {
    store::BGPPeer p;
    if (auto st = row.Scan(p.DeviceID, p.ASID, p.PeerIP, p.PeerAS, p.PeerType, p.AddressFamily, p.State,
                           p.PrefixesReceived, p.BMPTargetID, p.ID, p.LocalIP, p.LocalAS, p.PeerRouterID,
                           p.DeviceHostname, p.Source);
        !st)
      return FailWrap(st.error(), "scan established ebgp peer at");
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::map<int64_t, int64_t>> Store::CountEBGPPeersByPeerASAt(const Context& ctx, const std::string& as_id,
                                                                  const std::vector<int64_t>& peer_asns, Time t) {
  std::map<int64_t, int64_t> out;
  if (peer_asns.empty()) return out;
  auto rows = Query(ctx,
                    fmt::format("SELECT h.peer_as, COUNT(DISTINCT (h.device_id, h.peer_ip, h.address_family)) "
                                "FROM bgp_peer_history h WHERE {} AND h.as_id = $2::uuid "
                                "AND h.peer_as = ANY($3::bigint[]) AND h.peer_type = 'ebgp' AND h.state = 'up' "
                                "GROUP BY h.peer_as",
                                ValidAt("h", 1)),
                    Args(t, as_id, peer_asns));
  if (!rows) return FailWrap(rows.error(), "count ebgp peers by peer AS at");
  for (const Row& row : *rows) {
    int64_t asn = 0, n = 0;
    if (auto st = row.Scan(asn, n); !st) return FailWrap(st.error(), "scan ebgp peer count at");
    out[asn] = n;
  }
  return out;
}

}  // namespace lantix::store::postgres

namespace lantix::store::postgres {

Result<std::vector<store::BGPBestPath>> Store::ListBGPBestPathsBySourcePeerAtPage(
    const Context& ctx, const std::string& device_id, const std::string& peer_ip, const std::string& af,
    const std::string& as_id, Time t, const std::string& after, int limit) {
  // One range of the session's best-path index by prefix at a time: from `after` up to
  // the prefix of the session's `limit`-th row, valid at the instant or not. Counting
  // only the rows valid at the instant, the bound's ordered scan of a partition whose
  // rows all closed before it found none to stop at and read the session's rows to the
  // end of the table for every page. A range of closed rows only gives no path; the
  // next range is read then, so that an empty page still means the end.
  const int64_t n = std::max(limit, 1);
  std::string from = after;
  for (;;) {
    const bool first = from.empty();
    const std::string bound_sql = bgp::SourcePeerPathsBoundAtSQL(first);
    auto got = first ? QueryRow(ctx, bound_sql, Args(device_id, peer_ip, af, as_id, n))
                     : QueryRow(ctx, bound_sql, Args(device_id, peer_ip, af, as_id, n, from));
    if (!got) return FailWrap(got.error(), "bound a page of bgp best paths by source peer at");
    std::optional<std::string> bound;
    if (auto st = got->Scan(bound); !st) return FailWrap(st.error(), "bound a page of bgp best paths by source peer at");
    Args args(device_id, peer_ip, af, t, as_id);
    if (!first) args.Add(from);
    if (bound) args.Add(*bound);
    auto rows = bgp::QueryLongAt(*this, ctx, bgp::SourcePeerPathsAtSQL(first, bound.has_value()), args);
    if (!rows) return FailWrap(rows.error(), "list a page of bgp best paths by source peer at");
    auto page = ScanSourcePeerPaths(*rows, "scan a page of bgp best paths by source peer at");
    if (!page || !page->empty() || !bound) return page;
    from = std::move(*bound);
  }
}

Result<std::vector<store::BGPBestPath>> Store::ListBGPBestPathsByDevicesAtPage(
    const Context& ctx, const std::vector<std::string>& device_ids, const std::string& as_id, Time t,
    const std::string& after, int limit, const std::string& upto) {
  if (device_ids.empty()) return std::vector<store::BGPBestPath>{};
  // As a session's page (ListBGPBestPathsBySourcePeerAtPage): the bound counts the
  // routers' rows valid at the instant or not, and a range of closed rows only is
  // passed for the next.
  const int64_t n = std::max(limit, 1);
  std::string from = after;
  for (;;) {
    Args bound_args(as_id, device_ids, n);
    if (!from.empty()) bound_args.Add(from);
    if (!upto.empty()) bound_args.Add(upto);
    auto got = QueryRow(ctx, bgp::BestPathsOfDevicesBoundAtSQL(from.empty(), !upto.empty()), bound_args);
    if (!got) return FailWrap(got.error(), "bound a page of bgp best paths by devices at");
    std::optional<std::string> bound;
    if (auto st = got->Scan(bound); !st) return FailWrap(st.error(), "bound a page of bgp best paths by devices at");
    // Fewer rows than a page up to the range's end: the page ends there.
    if (!bound && !upto.empty()) bound = upto;
    Args args(t, as_id, device_ids);
    if (!from.empty()) args.Add(from);
    if (bound) args.Add(*bound);
    auto rows = bgp::QueryLongAt(*this, ctx, bgp::BestPathsOfDevicesAtSQL(from.empty(), bound.has_value()), args);
    if (!rows) return FailWrap(rows.error(), "list a page of bgp best paths by devices at");
    auto scanned = bgp::ScanDevicesBestPaths(*rows, "scan a page of bgp best paths by devices at");
    if (!scanned) return std::unexpected(scanned.error());
    std::vector<store::BGPBestPath> out = std::move(*scanned);
    // Read to the range's (or the table's) end, or a page found.
    if (!out.empty() || !bound || *bound == upto) return out;
    from = std::move(*bound);
  }
}

Result<std::vector<store::BGPNextHopMapping>> Store::ListBGPBestPathNextHopsByDevicesAt(
    const Context& ctx, const std::vector<std::string>& device_ids, const std::vector<std::string>& as_ids, Time t) {
  if (device_ids.empty() || as_ids.empty()) return std::vector<store::BGPNextHopMapping>{};
  // Each next hop's least router (the text of a UUID sorts as the UUID does), by a
  // hash of the few next hops: sorted whole, as one pick of each, the paths of a full
  // table spilled to disk.
  auto rows = bgp::QueryLongAt(*this, ctx,
                               fmt::format("SELECT host(g.nh), g.dev FROM (SELECT h.next_hop AS nh, "
                                           "min(h.next_hop_device_id::text) AS dev FROM bgp_best_path_history h "
                                           "WHERE {} AND h.device_id = ANY($2::uuid[]) AND h.as_id = ANY($3::uuid[]) "
                                           "AND h.next_hop_device_id IS NOT NULL GROUP BY h.next_hop) g ORDER BY g.nh",
                                           ValidAt("h", 1)),
                               Args(t, device_ids, as_ids));
  if (!rows) return FailWrap(rows.error(), "list bgp best-path next hops by devices at");
  std::vector<store::BGPNextHopMapping> out;
  for (const Row& row : *rows) {
    store::BGPNextHopMapping m;
    if (auto st = row.Scan(m.NextHop, m.DeviceID); !st) return FailWrap(st.error(), "scan bgp best-path next hop at");
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace lantix::store::postgres
