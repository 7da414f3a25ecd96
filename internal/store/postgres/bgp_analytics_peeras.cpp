// How much the AS depends on each neighbour AS, from the live BGP tables: the best
// paths each neighbour supplies, the IPv4 space behind them, and which of those
// prefixes no other neighbour AS offers. The alternative test is one aggregate over
// the RIB grouped by prefix, never a correlated look-up per prefix.
#include <fmt/format.h>

#include "internal/store/postgres/bgp_analytics_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

Result<std::vector<store::PeerASSummary>> Store::ListPeerASSummary(const Context& ctx, const std::string& as_id) {
  // Best paths learned over iBGP inside the own AS name no neighbour AS.
  const std::string peer_prefixes =
      "SELECT DISTINCT p.peer_as, bp.prefix FROM bgp_best_path bp JOIN bgp_peer p ON p.id = bp.source_peer_id "
      "WHERE bp.as_id = $1 AND p.as_id = $1 AND p.peer_as IS DISTINCT FROM "
      "(SELECT a.asn FROM autonomous_system a WHERE a.id = $1)";
  const std::string space = analytics::addressSpaceUnionSQL(
      "SELECT peer_as, prefix FROM pp", "peer_as");
  // The union statement begins with its own WITH; as a derived table it reads pp
  // from the enclosing statement.
  const std::string sql = fmt::format(
      "WITH pp AS ({0}), "
      "ro AS (SELECT r.prefix, COUNT(DISTINCT p.peer_as) AS as_cnt, MIN(p.peer_as) AS only_as "
      "FROM bgp_rib_entry r JOIN bgp_peer p ON p.id = r.peer_id WHERE p.as_id = $1 GROUP BY r.prefix), "
      "alt AS (SELECT pp.peer_as, pp.prefix, COALESCE(ro.as_cnt > 1 OR (ro.as_cnt = 1 AND ro.only_as <> pp.peer_as), "
      "FALSE) AS has_alt FROM pp LEFT JOIN ro ON ro.prefix = pp.prefix), "
      "sp AS (SELECT * FROM ({1}) u(peer_as, space, n, blocks)) "
      "SELECT g.peer_as, (SELECT count(DISTINCT s.id) FROM bgp_peer s WHERE s.as_id = $1 "
      "AND s.peer_as = g.peer_as)::int, count(*)::int, COALESCE(max(sp.space), 0)::bigint, "
      "(count(*) FILTER (WHERE NOT g.has_alt))::float8 / count(*) "
      "FROM alt g LEFT JOIN sp ON sp.peer_as = g.peer_as GROUP BY g.peer_as "
      "ORDER BY 4 DESC, 1",
      peer_prefixes, space);
  auto rows = Query(ctx, sql, Args(as_id));
  if (!rows) return FailWrap(rows.error(), "list peer AS summary");
  std::vector<store::PeerASSummary> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::PeerASSummary s;
    if (auto st = row.Scan(s.PeerAS, s.PeerCount, s.TotalPrefixes, s.IPv4Space, s.NoAlternativeRatio); !st)
      return FailWrap(st.error(), "scan peer AS summary");
    out.push_back(s);
  }
  return out;
}

namespace {

// The prefixes of the own AS's best paths supplied through the neighbour AS in $2,
// each with whether another neighbour AS offers it; only the RIB rows of those
// prefixes are read, found by prefix.
constexpr std::string_view kAffected =
    "WITH ps AS (SELECT id FROM bgp_peer WHERE as_id = $1 AND peer_as = $2), "
    "aff AS (SELECT bp.prefix, min(bp.origin_as) AS origin_as FROM bgp_best_path bp "
    "WHERE bp.as_id = $1 AND bp.source_peer_id IN (SELECT id FROM ps) GROUP BY bp.prefix), "
    "alt AS (SELECT aff.prefix, aff.origin_as, COALESCE(bool_or(p.peer_as <> $2), FALSE) AS has_alt FROM aff "
    "LEFT JOIN bgp_rib_entry r ON r.prefix = aff.prefix LEFT JOIN bgp_peer p ON p.id = r.peer_id AND p.as_id = $1 "
    "GROUP BY aff.prefix, aff.origin_as) ";

}  // namespace

Result<store::PeerASDependency> Store::GetPeerASDependency(const Context& ctx, const std::string& as_id,
                                                           int64_t peer_as, int limit, int offset) {
  if (limit < 1) limit = 500;
  if (limit > 5000) limit = 5000;
  if (offset < 0) offset = 0;
  store::PeerASDependency out;
  {
    const std::string lost = analytics::addressSpaceUnionSQL("SELECT prefix FROM alt WHERE NOT has_alt", "");
    auto rows = Query(ctx,
                      fmt::format("{}SELECT count(*)::int, count(*) FILTER (WHERE NOT has_alt)::int, "
                                  "count(*) FILTER (WHERE has_alt)::int, "
                                  "COALESCE((SELECT u.space FROM ({}) u(space, n, blocks)), 0)::bigint FROM alt",
                                  kAffected, lost),
                      Args(as_id, peer_as));
    if (!rows) return FailWrap(rows.error(), "get peer AS dependency aggregates");
    if (auto st = rows->Scan(out.TotalPrefixes, out.NoAlternative, out.WithAlternative, out.IPv4SpaceLost); !st)
      return FailWrap(st.error(), "get peer AS dependency aggregates");
  }
  {
    auto rows = Query(ctx,
                      fmt::format("{}SELECT prefix::text, has_alt, CASE WHEN family(prefix) = 4 THEN "
                                  "power(2, 32 - masklen(prefix))::bigint ELSE 0 END AS space, origin_as FROM alt "
                                  "ORDER BY space DESC, prefix LIMIT $3 OFFSET $4",
                                  kAffected),
                      Args(as_id, peer_as, static_cast<int64_t>(limit), static_cast<int64_t>(offset)));
    if (!rows) return FailWrap(rows.error(), "get peer AS dependency prefixes");
    for (const Row& row : *rows) {
      store::DependencyPrefix p;
      if (auto st = row.Scan(p.Prefix, p.HasAlternative, p.IPv4Space, p.OriginAS); !st)
        return FailWrap(st.error(), "scan dependency prefix");
      out.Prefixes.push_back(std::move(p));
    }
  }
  {
    // The path text split on single blanks: a number inside a set or confederation
    // segment keeps its bracket and does not match.
    auto rows = Query(ctx,
                      "SELECT count(DISTINCT bp.prefix)::int FROM bgp_best_path bp WHERE bp.as_id = $1 "
                      "AND $2 = ANY(string_to_array(bp.as_path, ' ')) AND (bp.origin_as IS NULL OR bp.origin_as != $3)",
                      Args(as_id, std::to_string(peer_as), peer_as));
    if (!rows) return FailWrap(rows.error(), "get peer AS transit prefixes");
    if (auto st = rows->Scan(out.TransitPrefixes); !st) return FailWrap(st.error(), "get peer AS transit prefixes");
  }
  out.PrefixTotal = out.TotalPrefixes;
  return out;
}

Result<std::map<int64_t, int>> Store::CountEBGPPeersByPeerAS(const Context& ctx, const std::string& as_id,
                                                             const std::vector<int64_t>& peer_as) {
  std::map<int64_t, int> out;
  if (peer_as.empty()) return out;
  auto rows = Query(ctx,
                    "SELECT peer_as, count(*)::int FROM bgp_peer WHERE as_id = $1 AND peer_type = 'ebgp' "
                    "AND peer_as = ANY($2::bigint[]) AND state = 'up' GROUP BY peer_as",
                    Args(as_id, peer_as));
  if (!rows) return FailWrap(rows.error(), "count ebgp peers by peer AS");
  for (const Row& row : *rows) {
    int64_t as = 0;
    int n = 0;
    if (auto st = row.Scan(as, n); !st) return FailWrap(st.error(), "scan ebgp peer count");
    out[as] = n;
  }
  return out;
}

}  // namespace lantix::store::postgres
