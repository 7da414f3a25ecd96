// In which buckets of a window each AS-to-AS edge of the best paths was in use.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>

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
  // Every interval of the window (a full table on many routers holds millions) is read
  // through a cursor a batch at a time and marked as it comes; an interval that
  // another repeats (the same path, origin and times on another router or prefix)
  // marks the same buckets, so the database drops the repeats first.
  static std::atomic<uint64_t> next_cursor{0};
  const std::string cursor = fmt::format("asflow_presence_{}", next_cursor.fetch_add(1));
  constexpr int kBatch = 20000;
  auto st = WithTx(ctx, [&](store::Store& tx_store) -> Status {
    auto& tx = static_cast<Store&>(tx_store);
    auto declared = tx.Exec(ctx,
                            fmt::format("DECLARE {} NO SCROLL CURSOR FOR SELECT DISTINCT h.as_path, "
                                        "COALESCE(h.origin_as, 0), h.valid_from, h.valid_to "
                                        "FROM bgp_best_path_history h WHERE {}",
                                        cursor, joinAnd(conds)),
                            args);
    if (!declared) return FailWrap(declared.error(), "list asflow edge presence");
    const std::string fetch = fmt::format("FETCH FORWARD {} FROM {}", kBatch, cursor);
    for (;;) {
      auto rows = tx.Query(ctx, fetch);
      if (!rows) return FailWrap(rows.error(), "list asflow edge presence");
      for (const Row& row : *rows) {
        std::string path;
        int64_t origin = 0;
        Time vf{};
        std::optional<Time> vt;
        if (auto sc = row.Scan(path, origin, vf, vt); !sc) return FailWrap(sc.error(), "scan asflow edge presence");
        const auto span = bgpanalytics::edgePresenceBuckets(from, to, n, vf, vt);
        if (!span) continue;
        // An origin outside 32 bits cannot name an AS of the graph.
        const uint32_t o = origin > 0 && origin <= 0xFFFFFFFFLL ? static_cast<uint32_t>(origin) : 0;
        bgpanalytics::markEdgePresence(out, path, o, self_asn, center_asn, n, span->first, span->second);
      }
      if (rows->size() < static_cast<size_t>(kBatch)) break;
    }
    if (auto closed = tx.Exec(ctx, fmt::format("CLOSE {}", cursor)); !closed)
      return FailWrap(closed.error(), "list asflow edge presence");
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace lantix::store::postgres
