// Best-path history windows (what happened to a prefix, and per-bucket counts) and the
// recorded candidate paths of a prefix with their ROA status.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/store/postgres/bgp_analytics_internal.h"
#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using analytics::Conds;
using analytics::joinAnd;

namespace {

// Rebuilds events from stored validity intervals by comparing each interval with its neighbours
// for the same prefix, routing domain and device. An interval that starts exactly where the
// previous one ended is a change, one that starts after a gap or with no predecessor is an
// announcement, and an end with no direct successor is a withdrawal. The scenario method applies
// this rule in memory and the bins method in SQL, so the two must be kept in step. This shared
// window gives both their lag and lead order. Candidate paths are listed as plain intervals
// without that comparison.
constexpr std::string_view kKeyWindow =
    "WINDOW w AS (PARTITION BY h.as_id, h.routing_domain_id, h.prefix, h.device_id ORDER BY h.valid_from)";

// Bucket index of a time column from the window start ($2) in widths of $4 seconds.
std::string bucketOf(std::string_view col) {
  // The query using this must bind the window start as $2 and the width as $4. With a width of 60,
  // a time 90 seconds after the start gives 1.5 and lands in bucket 1, and a time exactly 60
  // seconds after it also lands there.
  return fmt::format("floor(extract(epoch from ({} - $2::timestamptz)) / $4)::bigint", col);
}

}  // namespace

// Returns the oldest session events after from and up to to, at most limit of them and at least
// one row's worth. Of the filter, only the AS and the device are applied.
Result<std::vector<store::BGPPeerHistoryEvent>> Store::listBGPPeerHistoryEvents(const Context& ctx,
                                                                                const store::BGPHistoryFilter& f,
                                                                                Time from, Time to, int limit) {
  Args args(f.ASID, from, to);
  Conds conds{"h.as_id = $1", "h.valid_from > $2", "h.valid_from <= $3"};
  if (!f.DeviceID.empty()) {
    conds.push_back("h.device_id = $4");
    args.Add(f.DeviceID);
  }
  auto rows = Query(ctx,
                    fmt::format("SELECT h.device_id::text, host(h.peer_ip), h.address_family, h.peer_as, h.peer_type, "
                                "h.state, h.origin, h.valid_from FROM bgp_peer_history h WHERE {} "
                                "ORDER BY h.valid_from LIMIT {}",
                                joinAnd(conds), std::max(limit, 1)),
                    args);
  if (!rows) return FailWrap(rows.error(), "bgp peer history events");
  std::vector<store::BGPPeerHistoryEvent> out;
  for (const Row& row : *rows) {
    store::BGPPeerHistoryEvent e;
    if (auto st = row.Scan(e.DeviceID, e.PeerIP, e.AddressFamily, e.PeerAS, e.PeerType, e.State, e.Origin,
                           e.EventTime);
        !st)
      return FailWrap(st.error(), "scan bgp peer history event");
    out.push_back(std::move(e));
  }
  return out;
}

// Splits the matching intervals into the state at from and the events up to to. One row can feed
// both: a path already in use at from is initial state, and its end inside the window is also a
// withdrawal or the start of a change.
Result<store::BGPHistoryScenario> Store::ListBGPHistoryScenario(const Context& ctx, const store::BGPHistoryFilter& f,
                                                                Time from, Time to, int limit) {
  if (limit < 1) limit = 5000;
  Args args(f.ASID, from, to);
  Conds conds;
  // The conditions start at $4, and the returned number is the next free placeholder. The limit
  // has to be the very next argument added, or the LIMIT clause would point at another value.
  const int next = analytics::bgpHistBestPathConds(conds, args, 4, f);
  args.Add(limit);
  // Window functions are evaluated after WHERE but before LIMIT. The limit therefore never hides a
  // neighbour from lag or lead, while a row removed by the conditions is not seen as one.
  auto rows = Query(
      ctx,
      fmt::format("SELECT h.routing_domain_id::text, h.prefix::text, h.device_id::text, host(h.next_hop), "
                  "h.next_hop_device_id::text, h.origin_as, h.as_path, h.local_pref, COALESCE(h.med, 0), "
                  "COALESCE(h.communities, ''), h.source, h.ecmp_count, h.origin, h.valid_from, h.valid_to, "
                  "lag(h.valid_to) OVER w, lag(host(h.next_hop)) OVER w, lag(h.as_path) OVER w, "
                  "lag(h.local_pref) OVER w, lag(COALESCE(h.med, 0)) OVER w, lead(h.valid_from) OVER w "
                  "FROM bgp_best_path_history h WHERE {} {} ORDER BY h.valid_from, h.prefix, h.device_id LIMIT ${}",
                  joinAnd(conds), kKeyWindow, next),
      args);
  if (!rows) return FailWrap(rows.error(), "bgp history scenario");
  store::BGPHistoryScenario out;
  for (const Row& row : *rows) {
    store::BGPBestPath p;
    p.ASID = f.ASID;
    std::string origin;
    // All of these can be NULL: valid_to while the interval is open, the previous values on the
    // first row of a partition, and next_from on the last.
    std::optional<Time> valid_to, prev_to, next_from;
    std::optional<std::string> prev_nh, prev_path;
    std::optional<int32_t> prev_lp, prev_med;
    if (auto st = row.Scan(p.RoutingDomainID, p.Prefix, p.DeviceID, p.NextHop, p.NextHopDeviceID, p.OriginAS,
                           p.ASPath, p.LocalPref, p.MED, p.Communities, p.Source, p.ECMPCount, origin, p.UpdatedAt,
                           valid_to, prev_to, prev_nh, prev_path, prev_lp, prev_med, next_from);
        !st)
      return FailWrap(st.error(), "scan bgp history scenario");
    const Time vf = p.UpdatedAt;
    // An interval includes its start and excludes its end, so one that ended exactly at from is
    // not part of the initial state.
    if (vf <= from && (!valid_to || *valid_to > from)) out.InitialState.push_back(p);
    if (from < vf && vf <= to) {
      store::BGPHistoryEvent e;
      // With intervals 10:00 to 10:05 and 10:05 to 10:20, the second is a change at 10:05. Had it
      // started at 10:06, it would be an announcement, and the first would end in a withdrawal at
      // 10:05.
      const bool change = prev_to && *prev_to == vf;
      e.Type = change ? "change" : "announce";
      e.EventTime = vf;
      e.Prefix = p.Prefix;
      e.DeviceID = p.DeviceID;
      e.Origin = origin;
      e.New = p;
      if (change) {
        // Only the attributes fetched through lag are known for the previous path, so the other
        // fields of the old entry keep their defaults.
        store::BGPBestPath old;
        old.Prefix = p.Prefix;
        old.DeviceID = p.DeviceID;
        old.NextHop = prev_nh.value_or("");
        old.ASPath = prev_path.value_or("");
        old.LocalPref = prev_lp;
        old.MED = prev_med.value_or(0);
        e.Old = std::move(old);
      }
      out.Events.push_back(std::move(e));
    }
    // When the next interval starts at this very instant, that row already reports a change, and a
    // withdrawal here would count the same moment twice.
    if (valid_to && from < *valid_to && *valid_to <= to && (!next_from || *next_from != *valid_to)) {
      store::BGPHistoryEvent e;
      e.Type = "withdraw";
      e.EventTime = *valid_to;
      e.Prefix = p.Prefix;
      e.DeviceID = p.DeviceID;
      e.Origin = origin;
      e.Old = p;
      out.Events.push_back(std::move(e));
    }
  }
  // The query fetches no extra row, so a result that exactly fills the limit is also reported as
  // truncated.
  if (rows->size() >= static_cast<size_t>(limit)) out.Truncated = true;
  // At equal times a withdrawal comes first; otherwise the row order stands.
  std::stable_sort(out.Events.begin(), out.Events.end(), [](const auto& a, const auto& b) {
    if (a.EventTime != b.EventTime) return a.EventTime < b.EventTime;
    return a.Type == "withdraw" && b.Type != "withdraw";
  });
  // A row can yield both an opening event and a withdrawal, so the events can outnumber the rows
  // and need their own cut.
  if (out.Events.size() > static_cast<size_t>(limit)) {
    out.Events.resize(static_cast<size_t>(limit));
    out.Truncated = true;
  }
  auto peers = listBGPPeerHistoryEvents(ctx, f, from, to, limit);
  if (!peers) return Fail(peers.error());
  out.PeerEvents = std::move(*peers);
  return out;
}

// Counts best-path events in SQL and session events in a second query, then merges both by bucket
// index. A width below 1 second becomes 60.
Result<std::vector<store::BGPHistoryBin>> Store::ListBGPHistoryBins(const Context& ctx,
                                                                    const store::BGPHistoryFilter& f, Time from,
                                                                    Time to, int64_t bucket_seconds) {
  if (bucket_seconds < 1) bucket_seconds = 60;
  // bucketOf takes $4 for the width, so the filter conditions start at $5.
  Args args(f.ASID, from, to, bucket_seconds);
  Conds conds;
  analytics::bgpHistBestPathConds(conds, args, 5, f);
  // IS DISTINCT FROM treats NULL as a value: a first row has no predecessor and counts as an
  // announcement, and an open last row does not count as withdrawn. Seeded rows are left out only
  // in opens, after the flags are computed, so a row that follows a seeded one is still seen as a
  // change. The full outer join keeps buckets that have only openings or only closings.
  auto rows = Query(
      ctx,
      fmt::format(
          "WITH s AS (SELECT h.valid_from, h.valid_to, h.origin, "
          "(lag(h.valid_to) OVER w IS DISTINCT FROM h.valid_from) AS is_announce, "
          "(lead(h.valid_from) OVER w IS DISTINCT FROM h.valid_to) AS is_withdraw "
          "FROM bgp_best_path_history h WHERE {0} {1}), "
          "opens AS (SELECT {2} AS b, count(*) FILTER (WHERE is_announce) AS a, "
          "count(*) FILTER (WHERE NOT is_announce) AS c FROM s "
          "WHERE valid_from > $2 AND valid_from <= $3 AND origin <> 'seed' GROUP BY 1), "
          "closes AS (SELECT {3} AS b, count(*) FILTER (WHERE is_withdraw) AS w FROM s "
          "WHERE valid_to > $2 AND valid_to <= $3 GROUP BY 1) "
          "SELECT COALESCE(o.b, c.b), COALESCE(o.a, 0)::bigint, COALESCE(o.c, 0)::bigint, COALESCE(c.w, 0)::bigint "
          "FROM opens o FULL OUTER JOIN closes c ON o.b = c.b",
          joinAnd(conds), kKeyWindow, bucketOf("valid_from"), bucketOf("valid_to")),
      args);
  if (!rows) return FailWrap(rows.error(), "bgp history bins");
  // The ordered map lets the two queries add buckets in any order and still return them by time.
  std::map<int64_t, store::BGPHistoryBin> bins;
  const auto width = std::chrono::seconds(bucket_seconds);
  // Creates the bucket on first use and sets its start time. Index 3 with a width of 60 starts 180
  // seconds after from.
  auto bin = [&](int64_t idx) -> store::BGPHistoryBin& {
    auto [it, fresh] = bins.try_emplace(idx);
    if (fresh) it->second.T = from + idx * width;
    return it->second;
  };
  for (const Row& row : *rows) {
    int64_t idx = 0, a = 0, c = 0, w = 0;
    if (auto st = row.Scan(idx, a, c, w); !st) return FailWrap(st.error(), "scan bgp history bin");
    auto& b = bin(idx);
    b.Announces = a;
    b.Changes = c;
    b.Withdrawals = w;
  }
  // The first four arguments repeat the order of the first query because bucketOf is used here
  // too.
  Args pargs(f.ASID, from, to, bucket_seconds);
  Conds pconds{"h.as_id = $1", "h.origin <> 'seed'", "h.valid_from > $2", "h.valid_from <= $3"};
  if (!f.DeviceID.empty()) {
    pconds.push_back("h.device_id = $5");
    pargs.Add(f.DeviceID);
  }
  auto prow = Query(ctx,
                    fmt::format("SELECT {}, count(*) FROM bgp_peer_history h WHERE {} GROUP BY 1",
                                bucketOf("h.valid_from"), joinAnd(pconds)),
                    pargs);
  if (!prow) return FailWrap(prow.error(), "bgp history peer bins");
  for (const Row& row : *prow) {
    int64_t idx = 0, n = 0;
    if (auto st = row.Scan(idx, n); !st) return FailWrap(st.error(), "scan bgp history peer bin");
    // This may add a bucket that had no best-path events, whose other counts then stay at zero.
    bin(idx).PeerChanges = n;
  }
  // Buckets without events are absent from the result, so a caller that needs an unbroken series
  // has to fill the gaps.
  std::vector<store::BGPHistoryBin> out;
  out.reserve(bins.size());
  for (auto& [idx, b] : bins) out.push_back(b);
  return out;
}

// Lists recorded candidates in order of start time, up to kBGPRIBCandidateCap intervals, each with
// the ROA status where one can be computed.
Result<store::BGPRIBCandidateList> Store::ListBGPRIBHistoryCandidates(const Context& ctx,
                                                                      const store::BGPHistoryFilter& f, Time from,
                                                                      Time to) {
  Args args(f.ASID, from, to);
  Conds conds;
  // The same conditions as for best paths are used on bgp_rib_entry_history, which this query also
  // aliases as h. The alias has to stay the same.
  const int next = analytics::bgpHistBestPathConds(conds, args, 4, f);
  auto open = hasOpenROAs(ctx, f.ASID);
  if (!open) return Fail(open.error());
  // Without open ROAs the status column is a typed NULL, so the row keeps its shape for the scan
  // below and the status expression is not evaluated. A path without an origin AS gets NULL as
  // well.
  const std::string status = *open ? fmt::format("CASE WHEN h.origin_as IS NULL THEN NULL ELSE {} END",
                                                 bgp::roaStatusExpr(1, "h", "h.valid_from"))
                                   : std::string("NULL::text");
  // One row past the cap tells that more matched.
  args.Add(static_cast<int64_t>(store::kBGPRIBCandidateCap + 1));
  auto rows = Query(ctx,
                    fmt::format("SELECT host(h.peer_ip), h.peer_as, h.peer_type, h.path_id, host(h.next_hop), "
                                "h.as_path, h.local_pref, COALESCE(h.med, 0), h.origin, COALESCE(h.communities, ''), "
                                "h.is_best, h.valid_from, h.valid_to, {} FROM bgp_rib_entry_history h WHERE {} "
                                "ORDER BY h.valid_from, host(h.peer_ip), h.path_id LIMIT ${}",
                                status, joinAnd(conds), next),
                    args);
  if (!rows) return FailWrap(rows.error(), "list bgp rib history candidates");
  store::BGPRIBCandidateList out;
  for (const Row& row : *rows) {
    // Reaching this point with a full list means the extra row has arrived. It is dropped unread
    // and only sets the flag, so a result of exactly the cap is not marked as truncated.
    if (out.Intervals.size() == store::kBGPRIBCandidateCap) {
      out.Truncated = true;
      break;
    }
    store::BGPRIBCandidateInterval c;
    std::optional<std::string> roa;
    if (auto st = row.Scan(c.PeerIP, c.PeerAS, c.PeerType, c.PathID, c.NextHop, c.ASPath, c.LocalPref, c.MED,
                           c.Origin, c.Communities, c.IsBest, c.ValidFrom, c.ValidTo, roa);
        !st)
      return FailWrap(st.error(), "scan bgp rib history candidate");
    // An empty string tells the caller that no status was computed.
    c.ROAStatus = roa.value_or("");
    out.Intervals.push_back(std::move(c));
  }
  return out;
}

}  // namespace lantix::store::postgres
