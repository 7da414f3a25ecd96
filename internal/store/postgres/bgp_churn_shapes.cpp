// Per session of an AS, what kind of changes its received paths went through in a
// window, from the RIB history; one bounded history query per session, read through a
// cursor a page at a time.
#include <fmt/format.h>

#include <atomic>

#include "internal/store/bgpanalytics/churn.h"
#include "internal/store/postgres/bgp_analytics_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using analytics::Conds;
using analytics::joinAnd;

namespace {

// Rows read per session; one more tells that the window held more.
constexpr size_t kChurnRowCap = 100000;
// Rows fetched at a time.
constexpr size_t kChurnPage = 5000;

}  // namespace

// `shape` must already carry the session's DeviceID, PeerIP and AddressFamily, which select its
// rows. An interval counts when it overlaps the window: begun at or before `to`, and still open or
// ended after `from`, so one that ended exactly at `from` is left out. The order by prefix, path
// and start hands the classifier each path's intervals together, oldest first.
Status Store::classifyPeerChurn(const Context& ctx, store::BGPChurnShape& shape, Time from, Time to) {
  // A cursor over the session's rows, read a page at a time into the classifier: the
  // memory is one page's, however long the window's history.
  static std::atomic<uint64_t> next_cursor{0};
  // The counter gives each call its own name, since one transaction cannot hold two open cursors
  // of the same name.
  const std::string cursor = fmt::format("bgp_churn_{}", next_cursor.fetch_add(1));
  bgpanalytics::ChurnClassifier churn(from, to, shape);
  size_t read = 0;
  auto st = WithTx(ctx, [&](store::Store& tx_store) -> Status {
    auto& tx = static_cast<Store&>(tx_store);
    auto tag = tx.Exec(
        ctx,
        fmt::format("DECLARE {} NO SCROLL CURSOR FOR "
                    "SELECT h.prefix::text, h.path_id, h.valid_from, h.valid_to, h.record_origin, host(h.next_hop), "
                    "h.as_path, COALESCE(h.origin_as, 0), h.local_pref, COALESCE(h.med, 0), "
                    "COALESCE(h.communities, '') || '|' || COALESCE(h.ext_communities, '') || '|' || "
                    "COALESCE(h.large_communities, ''), h.is_best FROM bgp_rib_entry_history h "
                    "WHERE h.device_id = $1 AND h.peer_ip = $2::inet AND h.address_family = $3 "
                    "AND h.valid_from <= $5 AND (h.valid_to IS NULL OR h.valid_to > $4) "
                    "ORDER BY h.prefix, h.path_id, h.valid_from LIMIT $6",
                    cursor),
        Args(shape.DeviceID, shape.PeerIP, shape.AddressFamily, from, to, static_cast<int64_t>(kChurnRowCap + 1)));
    if (!tag) return FailWrap(tag.error(), "churn shapes rows");
    const std::string fetch = fmt::format("FETCH FORWARD {} FROM {}", kChurnPage, cursor);
    // The query stops at 100001 rows. A window with exactly 100000 gives 20 full pages and an
    // empty one, and is complete; one more row arrives alone on page 21 and sets Truncated without
    // being classified.
    while (true) {
      auto rows = tx.Query(ctx, fetch);
      if (!rows) return FailWrap(rows.error(), "churn shapes rows");
      for (const Row& row : *rows) {
        if (read == kChurnRowCap) {
          shape.Truncated = true;
          break;
        }
        bgpanalytics::churnRow r;
        if (auto sc = row.Scan(r.prefix, r.pathID, r.validFrom, r.validTo, r.recordOrigin, r.nextHop, r.asPath,
                               r.originAS, r.localPref, r.med, r.communities, r.isBest);
            !sc)
          return FailWrap(sc.error(), "scan churn shapes row");
        churn.Add(std::move(r));
        ++read;
      }
      // The break in the row loop leaves that loop alone, so the flag has to end this one too. A
      // page shorter than 5000 rows is the cursor's last.
      if (shape.Truncated || rows->size() < kChurnPage) break;
    }
    // A cursor ends with its transaction, but a caller's transaction goes on, and the sessions of
    // one listing would each leave theirs open in it.
    if (tx.InTx()) (void)tx.Exec(ctx, fmt::format("CLOSE {}", cursor));
    return Ok();
  });
  if (!st) return st;
  // Reached only when the read succeeded; a failed session returns before its shape is finished.
  churn.Finish();
  return {};
}

Result<store::BGPChurnShapes> Store::ListBGPChurnShapes(const Context& ctx, Time from, Time to,
                                                        const store::BGPHistoryFilter& f) {
  store::BGPChurnShapes out;
  auto full = BGPHasFullRIBHistoryAt(ctx, {f.ASID}, to);
  if (!full) return FailWrap(full.error(), "churn shapes capability");
  out.FullHistory = *full;

  Args args(f.ASID);
  Conds conds{"p.as_id = $1"};
  if (!f.DeviceID.empty()) {
    // The number is taken before the value is added: the first filter present gets $2, so the
    // family is $3 after a device and $2 without one.
    conds.push_back(fmt::format("p.device_id = ${}", args.size() + 1));
    args.Add(f.DeviceID);
  }
  if (!f.AddressFamily.empty()) {
    conds.push_back(fmt::format("p.address_family = ${}", args.size() + 1));
    args.Add(f.AddressFamily);
  }
  auto rows = Query(ctx,
                    fmt::format("SELECT p.id::text, p.device_id::text, host(p.peer_ip), p.address_family, p.peer_as "
                                "FROM bgp_peer p WHERE {} ORDER BY p.device_id, p.peer_ip, p.address_family",
                                joinAnd(conds)),
                    args);
  if (!rows) return FailWrap(rows.error(), "churn shapes peers");
  for (const Row& row : *rows) {
    store::BGPChurnShape s;
    if (auto st = row.Scan(s.PeerID, s.DeviceID, s.PeerIP, s.AddressFamily, s.PeerAS); !st)
      return FailWrap(st.error(), "scan churn shapes peer");
    out.Peers.push_back(std::move(s));
  }
  // The peers are all read before the first history query starts. The loop goes by reference so
  // that each result lands in `out`; one failing session fails the whole listing.
  for (auto& s : out.Peers)
    if (auto st = classifyPeerChurn(ctx, s, from, to); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace lantix::store::postgres
