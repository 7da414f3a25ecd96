// Lanes (one device's best path for one prefix in one domain) that moved between
// neighbour ASes from one instant to another; the pairing runs in the database.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "internal/store/postgres/bgp_analytics_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using analytics::Conds;
using analytics::joinAnd;

Result<store::BGPASFlowMovers> Store::ListBGPASFlowMovers(const Context& ctx, const store::BGPHistoryFilter& f,
                                                          Time t1, Time t2, int limit) {
  if (limit < 1) limit = 500;
  Args args(f.ASID, t1, t2);
  Conds scope;
  const int next = analytics::asFlowScopeConds(scope, args, 4, f);
  auto lanes = [&](int at) {
    Conds conds{"h.as_id = $1"};
    auto [a, b] = analytics::openAt(at);
    conds.push_back(a);
    conds.push_back(b);
    conds.insert(conds.end(), scope.begin(), scope.end());
    return fmt::format(
        "SELECT h.routing_domain_id, h.prefix, h.device_id, h.as_path, CASE WHEN substr(h.as_path, 1, 1) "
        "BETWEEN '0' AND '9' THEN COALESCE(h.as_path_asns[1], 0) ELSE 0 END AS f "
        "FROM bgp_best_path_history h WHERE {}",
        joinAnd(conds));
  };
  const std::string classified = fmt::format(
      "WITH l1 AS ({}), l2 AS ({}), j AS (SELECT COALESCE(a.prefix, b.prefix)::text AS prefix, "
      "COALESCE(a.f, 0) AS f1, COALESCE(b.f, 0) AS f2, a.prefix IS NOT NULL AS has1, b.prefix IS NOT NULL AS has2, "
      "a.as_path AS p1, b.as_path AS p2 FROM l1 a FULL OUTER JOIN l2 b ON a.routing_domain_id = b.routing_domain_id "
      "AND a.prefix = b.prefix AND a.device_id = b.device_id), "
      "cls AS (SELECT prefix, f1, f2, CASE WHEN NOT has1 THEN 'announce' WHEN NOT has2 THEN 'withdraw' "
      "WHEN f1 IS DISTINCT FROM f2 THEN 'upstream_change' WHEN p1 IS DISTINCT FROM p2 THEN 'path_internal' "
      "ELSE 'unchanged' END AS category FROM j) ",
      lanes(2), lanes(3));

  // One pass over the paired lanes gives both the totals per category and the moved
  // groups: the pairing is the expensive part, so it runs once.
  store::BGPASFlowMovers out;
  Args margs = args;
  margs.Add(static_cast<int64_t>(limit) + 1);
  auto rows = Query(
      ctx,
      classified + fmt::format(
                       ", g AS (SELECT category, f1, f2, count(*)::int AS n, (array_agg(prefix ORDER BY prefix) "
                       "FILTER (WHERE category <> 'unchanged'))[1:5] AS samples FROM cls GROUP BY category, f1, f2) "
                       "SELECT true, category, 0::bigint, 0::bigint, sum(n)::int, NULL::text[] FROM g GROUP BY category "
                       "UNION ALL (SELECT false, category, f1, f2, n, samples FROM g WHERE category <> 'unchanged' "
                       "ORDER BY n DESC, f1, f2, category LIMIT ${})",
                       next),
      margs);
  if (!rows) return FailWrap(rows.error(), "as-flow movers");
  for (const Row& row : *rows) {
    bool total = false;
    store::BGPASMover m;
    int64_t f1 = 0, f2 = 0;
    std::optional<std::vector<std::string>> samples;
    if (auto st = row.Scan(total, m.Category, f1, f2, m.Count, samples); !st)
      return FailWrap(st.error(), "scan as-flow mover");
    if (total) {
      out.Totals[m.Category] = m.Count;
      continue;
    }
    m.FromAS = static_cast<uint32_t>(f1);
    m.ToAS = static_cast<uint32_t>(f2);
    m.SamplePrefixes = samples.value_or(std::vector<std::string>{});
    out.Movers.push_back(std::move(m));
  }
  // The two halves of a union come in no promised order; the groups' order is the
  // one the limit was cut by.
  std::stable_sort(out.Movers.begin(), out.Movers.end(), [](const auto& a, const auto& b) {
    return std::tie(b.Count, a.FromAS, a.ToAS, a.Category) < std::tie(a.Count, b.FromAS, b.ToAS, b.Category);
  });
  if (out.Movers.size() > static_cast<size_t>(limit)) {
    out.Movers.resize(static_cast<size_t>(limit));
    out.Truncated = true;
  }
  return out;
}

}  // namespace lantix::store::postgres
