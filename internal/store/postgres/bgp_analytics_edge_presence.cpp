// In which buckets of a window each AS-to-AS edge of the best paths was in use.
#include <fmt/format.h>

#include <algorithm>

#include "internal/store/bgpanalytics/edge_presence.h"
#include "internal/store/postgres/bgp_analytics_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using analytics::Conds;
using analytics::joinAnd;

Result<store::ASFlowEdgePresence> Store::ListBGPASFlowEdgePresence(const Context& ctx,
                                                                   const store::BGPHistoryFilter& f,
                                                                   uint32_t self_asn, uint32_t center_asn, Time from,
                                                                   Time to, int buckets) {
  store::ASFlowEdgePresence out;
  if (buckets <= 0 || to <= from) return out;
  const int n = std::min(buckets, bgpanalytics::kEdgePresenceMaxBuckets);
  Args args(f.ASID, from, to);
  Conds conds;
  analytics::bgpHistBestPathConds(conds, args, 4, f);
  auto rows = Query(ctx,
                    fmt::format("SELECT h.as_path, COALESCE(h.origin_as, 0), h.valid_from, h.valid_to "
                                "FROM bgp_best_path_history h WHERE {}",
                                joinAnd(conds)),
                    args);
  if (!rows) return FailWrap(rows.error(), "list asflow edge presence");
  for (const Row& row : *rows) {
    std::string path;
    int64_t origin = 0;
    Time vf{};
    std::optional<Time> vt;
    if (auto st = row.Scan(path, origin, vf, vt); !st) return FailWrap(st.error(), "scan asflow edge presence");
    const auto span = bgpanalytics::edgePresenceBuckets(from, to, n, vf, vt);
    if (!span) continue;
    // An origin outside 32 bits cannot name an AS of the graph.
    const uint32_t o = origin > 0 && origin <= 0xFFFFFFFFLL ? static_cast<uint32_t>(origin) : 0;
    bgpanalytics::markEdgePresence(out, path, o, self_asn, center_asn, n, span->first, span->second);
  }
  return out;
}

}  // namespace lantix::store::postgres
