// The role of one AS in the routing of the observed AS over a window: the best-path
// lanes through it over time and their churn, the prefixes, exits and sessions that
// use it, the IPv4 space behind it, how often it is the only or a partial choice among
// the candidates, and how long the paths it originates live.
#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "internal/store/postgres/bgp_analytics_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using analytics::Conds;
using analytics::joinAnd;

namespace {

// A lane of alias h contains the AS in parameter n (the indexed AS-number array).
std::string containsAS(int n) { return fmt::format("h.as_path_asns @> ARRAY[${}]::bigint[]", n); }

// The leading conditions of a best-path statement at the instant in parameter `at`
// with the AS in parameter `asn` (0: no containment), then the scope from `next`.
Conds atInstant(int at, int asn, Args& args, int next, const store::BGPHistoryFilter& f) {
  // The three leading entries, the AS and the two halves of the instant, keep their places
  // whatever `asn` is; GetBGPASDetail relies on that when it inserts its origin condition at
  // position 3.
  Conds conds{"h.as_id = $1"};
  auto [a, b] = analytics::openAt(at);
  conds.push_back(a);
  conds.push_back(b);
  if (asn > 0) conds.push_back(containsAS(asn));
  // The scope numbers its placeholders from `next` and adds its values to args, so the caller must
  // already have bound exactly next - 1 values.
  analytics::asFlowScopeConds(conds, args, next, f);
  return conds;
}

// The share step: at most about 200 steps over the window, 48 when none is given.
int64_t shareStep(Time from, Time to, int64_t step) {
  const double s = std::chrono::duration<double>(to - from).count();
  // A 7-day window (604800 s) with a 60 s step would give 10080 steps; it becomes trunc(3024) + 1
  // = 3025 s, which yields 200 points. A step that gives exactly 200 steps is kept.
  if (step > 0 && s / static_cast<double>(step) > 200) return static_cast<int64_t>(std::trunc(s / 200)) + 1;
  // One day gives 1800 + 1 = 1801 s, so 48 points. The + 1 also keeps the step above zero for a
  // window shorter than 48 s, where the SQL would otherwise divide by zero.
  if (step <= 0) return static_cast<int64_t>(std::trunc(s / 48)) + 1;
  return step;
}

}  // namespace

// Lists the first 50 lanes in prefix order rather than ranking them. A prefix that several devices
// route through the AS takes one row per device.
Result<std::vector<store::BGPASTopPrefix>> Store::bgpASTopPrefixes(const Context& ctx, uint32_t asn, Time at,
                                                                   const store::BGPHistoryFilter& f) {
  // The AS number is widened to 64 bits because the array it is matched against is bigint[], and a
  // 4-byte number such as 4200000000 does not fit a signed 32-bit integer.
  Args args(f.ASID, at, static_cast<int64_t>(asn));
  const Conds conds = atInstant(2, 3, args, 4, f);
  auto rows = Query(ctx,
                    fmt::format("SELECT h.prefix::text, h.device_id::text FROM bgp_best_path_history h WHERE {} "
                                "ORDER BY h.prefix, h.device_id LIMIT 50",
                                joinAnd(conds)),
                    args);
  if (!rows) return FailWrap(rows.error(), "as-detail top prefixes");
  std::vector<store::BGPASTopPrefix> out;
  for (const Row& row : *rows) {
    store::BGPASTopPrefix p;
    if (auto st = row.Scan(p.Prefix, p.DeviceID); !st) return FailWrap(st.error(), "scan as-detail top prefix");
    out.push_back(std::move(p));
  }
  return out;
}

// Counts, per device, the best-path lanes at the instant whose first hop is the AS. GetBGPASDetail
// takes a non-empty result as a sign that the AS is a neighbor.
Result<std::vector<store::BGPASExit>> Store::bgpASExits(const Context& ctx, uint32_t asn, Time at,
                                                        const store::BGPHistoryFilter& f) {
  Args args(f.ASID, at, static_cast<int64_t>(asn));
  Conds conds = atInstant(2, 3, args, 4, f);
  // Paths that leave the own AS straight into the examined one: the text begins with
  // a plain AS number (no confederation segment or set) and that number is the AS.
  conds.push_back("substr(h.as_path, 1, 1) BETWEEN '0' AND '9'");
  // PostgreSQL arrays start at 1, so this is the first AS of the path. For AS 64500 the path
  // "64500 64501" counts, while "(65001) 64500" is already dropped by its first character.
  conds.push_back("h.as_path_asns[1] = $3");
  auto rows = Query(ctx,
                    fmt::format("SELECT h.device_id::text, count(*)::int FROM bgp_best_path_history h WHERE {} "
                                "GROUP BY h.device_id ORDER BY 2 DESC, 1",
                                joinAnd(conds)),
                    args);
  if (!rows) return FailWrap(rows.error(), "as-detail exits");
  std::vector<store::BGPASExit> out;
  for (const Row& row : *rows) {
    store::BGPASExit e;
    if (auto st = row.Scan(e.DeviceID, e.Count); !st) return FailWrap(st.error(), "scan as-detail exit");
    out.push_back(std::move(e));
  }
  return out;
}

// Sessions are chosen by the peer's AS number, not by paths. Of the filter, the AS and the device
// take effect here; a session is one device, peer address and address family.
Result<std::vector<store::BGPASSession>> Store::bgpASSessions(const Context& ctx, uint32_t asn, Time from,
                                                              const store::BGPHistoryFilter& f, Time to) {
  Args args(f.ASID, from, to, static_cast<int64_t>(asn));
  // Keeps each state row that overlaps the window: begun by its end and not closed by its start.
  Conds conds{"h.as_id = $1", "h.peer_as = $4", "h.valid_from <= $3", "(h.valid_to IS NULL OR h.valid_to > $2)"};
  if (!f.DeviceID.empty()) {
    conds.push_back("h.device_id = $5");
    args.Add(f.DeviceID);
  }
  // Flaps counts the state rows that began after `from` and up to `to`, leaving out seeded ones,
  // so a session up since before the window that goes down and comes back has 2. StateAtEnd is the
  // newest row open at `to`, or 'down' when no row covers that instant.
  auto rows = Query(
      ctx,
      fmt::format("SELECT h.device_id::text, host(h.peer_ip), h.address_family, "
                  "count(*) FILTER (WHERE h.valid_from > $2 AND h.valid_from <= $3 AND h.origin <> 'seed')::int, "
                  "COALESCE((array_agg(h.state ORDER BY h.valid_from DESC) FILTER (WHERE h.valid_from <= $3 "
                  "AND (h.valid_to IS NULL OR h.valid_to > $3)))[1], 'down') "
                  "FROM bgp_peer_history h WHERE {} GROUP BY h.device_id, h.peer_ip, h.address_family "
                  "ORDER BY h.device_id, h.peer_ip, h.address_family",
                  joinAnd(conds)),
      args);
  if (!rows) return FailWrap(rows.error(), "as-detail sessions");
  std::vector<store::BGPASSession> out;
  for (const Row& row : *rows) {
    store::BGPASSession s;
    if (auto st = row.Scan(s.DeviceID, s.PeerIP, s.AddressFamily, s.Flaps, s.StateAtEnd); !st)
      return FailWrap(st.error(), "scan as-detail session");
    out.push_back(std::move(s));
  }
  return out;
}

// Returns the size of the IPv4 space covered by the prefixes routed through the AS, and how many
// prefixes make it up.
Result<std::pair<int64_t, int>> Store::bgpASTransitSpace(const Context& ctx, uint32_t asn, Time at,
                                                         const store::BGPHistoryFilter& f) {
  Args args(f.ASID, at, static_cast<int64_t>(asn));
  Conds conds = atInstant(2, 3, args, 4, f);
  conds.push_back("family(h.prefix) = 4");
  // A default route would cover the whole IPv4 space by itself and hide what the other prefixes
  // add up to.
  conds.push_back("masklen(h.prefix) > 0");
  // DISTINCT makes a prefix seen on several devices count once.
  const std::string selection =
      fmt::format("SELECT DISTINCT h.prefix AS prefix FROM bgp_best_path_history h WHERE {}", joinAnd(conds));
  auto rows = Query(ctx, analytics::addressSpaceUnionSQL(selection, ""), args);
  if (!rows) return FailWrap(rows.error(), "as-detail transit space");
  // The sum can come back as NULL when nothing matches, hence the optional; both that case and an
  // empty result end as 0.
  std::optional<int64_t> space;
  int n = 0, blocks = 0;
  if (!rows->empty()) {
    // The statement yields three columns, so the block count is read to match them although it is
    // not returned.
    if (auto st = rows->Scan(space, n, blocks); !st) return FailWrap(st.error(), "as-detail transit space");
  }
  return std::pair<int64_t, int>{space.value_or(0), n};
}

Status Store::bgpASShadow(const Context& ctx, uint32_t asn, Time at, store::BGPASShadow& shadow,
                          const store::BGPHistoryFilter& f) {
  // The capability is asked for the whole AS, not for the filter's scope. Without full-RIB history
  // the counts stay untouched and the call still succeeds, so readers must look at Available
  // first.
  auto full = BGPHasFullRIBHistoryAt(ctx, {f.ASID}, at);
  if (!full) return FailWrap(full.error(), "as-detail shadow capability");
  shadow.Available = *full;
  if (!shadow.Available) return {};
  Args args(f.ASID, at, static_cast<int64_t>(asn));
  // The containment condition of atInstant is left out on purpose: it would remove the candidates
  // that avoid the AS, and every lane would then look as if the AS were its sole path.
  Conds conds{"h.as_id = $1"};
  auto [a, b] = analytics::openAt(2);
  conds.push_back(a);
  conds.push_back(b);
  analytics::asFlowScopeConds(conds, args, 4, f);
  // Each lane compares all its candidates with those whose path names the AS. With three
  // candidates, two through the AS count for BackupFor, three for SolePathFor, none for neither.
  // Brackets are stripped and both sides padded with spaces, so that 650 does not match inside
  // 65001.
  auto rows = Query(
      ctx,
      fmt::format("SELECT count(*) FILTER (WHERE marked > 0 AND marked < total)::int, "
                  "count(*) FILTER (WHERE total > 0 AND marked = total)::int FROM (SELECT h.prefix, h.device_id, "
                  "count(*) AS total, count(*) FILTER (WHERE (' ' || translate(h.as_path, '{{}}()', '') || ' ') "
                  "LIKE ('% ' || $3::bigint::text || ' %')) AS marked FROM bgp_rib_entry_history h WHERE {} "
                  "GROUP BY h.prefix, h.device_id) lanes",
                  joinAnd(conds)),
      args);
  if (!rows) return FailWrap(rows.error(), "as-detail shadow");
  if (auto st = rows->Scan(shadow.BackupFor, shadow.SolePathFor); !st) return FailWrap(st.error(), "as-detail shadow");
  return {};
}

// Gathers the whole report with separate statements: share, churn and sessions look at the window,
// the other snapshots at its end `to`. The first failure ends the call with an error, so a partly
// filled report is not returned.
Result<store::BGPASDetail> Store::GetBGPASDetail(const Context& ctx, const store::BGPHistoryFilter& f, uint32_t asn,
                                                 Time from, Time to, int64_t step_seconds) {
  store::BGPASDetail out;
  out.ASN = asn;
  const int64_t step = shareStep(from, to, step_seconds);

  {  // share: +1 where a lane starts counting, -1 where it stops, summed per step
    Args args(f.ASID, from, to, static_cast<int64_t>(asn), step);
    // Lanes opened before the window are kept as long as they were still open after its start; the
    // share counts them from its first point.
    Conds conds{"h.as_id = $1", containsAS(4), "h.valid_from <= $3", "(h.valid_to IS NULL OR h.valid_to > $2)"};
    analytics::asFlowScopeConds(conds, args, 6, f);
    // A lane counts at a point when it is open at that very instant, since both ends are rounded
    // up to the next point. With a 60 s step, a lane open from +70 s to +130 s gets +1 at point 2
    // and -1 at point 3; one from +70 s to +110 s cancels out at point 2. The running sum over all
    // points then fills the steps without events.
    const std::string sql = fmt::format(
        "WITH m AS (SELECT h.valid_from, h.valid_to FROM bgp_best_path_history h WHERE {}), "
        "ev AS (SELECT greatest(0, ceil(extract(epoch from (valid_from - $2::timestamptz)) / $5::bigint))::bigint "
        "AS b, 1 AS d FROM m UNION ALL SELECT ceil(extract(epoch from (valid_to - $2::timestamptz)) / "
        "$5::bigint)::bigint, -1 FROM m WHERE valid_to IS NOT NULL AND valid_to <= $3), "
        "per AS (SELECT b, sum(d) AS d FROM ev GROUP BY b), "
        "idx AS (SELECT generate_series(0::bigint, floor(extract(epoch from ($3::timestamptz - $2::timestamptz)) / "
        "$5::bigint)::bigint) AS b) "
        "SELECT $2::timestamptz + (i.b * $5::bigint) * interval '1 second', "
        "COALESCE(sum(COALESCE(per.d, 0)) OVER (ORDER BY i.b), 0)::int FROM idx i LEFT JOIN per ON per.b = i.b "
        "ORDER BY i.b",
        joinAnd(conds));
    auto rows = Query(ctx, sql, args);
    if (!rows) return FailWrap(rows.error(), "as-detail share");
    for (const Row& row : *rows) {
      store::BGPASSharePoint p;
      if (auto st = row.Scan(p.T, p.Count); !st) return FailWrap(st.error(), "scan as-detail share");
      out.Share.push_back(p);
    }
  }

  {  // churn between the lanes at the start and at the end
    Args args(f.ASID, from, to, static_cast<int64_t>(asn));
    Conds scope;
    // Built once, outside the lambda, because the call also binds values; both lane sets reuse the
    // same placeholders.
    analytics::asFlowScopeConds(scope, args, 5, f);
    auto lanes = [&](int at) {
      Conds conds{"h.as_id = $1", containsAS(4)};
      auto [a, b] = analytics::openAt(at);
      conds.push_back(a);
      conds.push_back(b);
      conds.insert(conds.end(), scope.begin(), scope.end());
      return fmt::format(
          "SELECT h.routing_domain_id, h.prefix, h.device_id, h.as_path FROM bgp_best_path_history h WHERE {}",
          joinAnd(conds));
    };
    // The full join pairs lanes by domain, prefix and device. Those found only at the end are
    // gained, those only at the start lost, and pairs whose path differs rerouted. With 10 lanes
    // at the start, 9 of them still there and 3 new ones, it gives 12 at the end, 3 gained and 1
    // lost.
    auto rows = Query(ctx,
                      fmt::format("WITH a AS ({}), b AS ({}) SELECT count(a.prefix)::int, count(b.prefix)::int, "
                                  "count(*) FILTER (WHERE a.prefix IS NULL)::int, "
                                  "count(*) FILTER (WHERE b.prefix IS NULL)::int, "
                                  "count(*) FILTER (WHERE a.prefix IS NOT NULL AND b.prefix IS NOT NULL "
                                  "AND a.as_path IS DISTINCT FROM b.as_path)::int "
                                  "FROM a FULL OUTER JOIN b ON a.routing_domain_id = b.routing_domain_id "
                                  "AND a.prefix = b.prefix AND a.device_id = b.device_id",
                                  lanes(2), lanes(3)),
                      args);
    if (!rows) return FailWrap(rows.error(), "as-detail churn");
    if (auto st = rows->Scan(out.CountAtStart, out.CountAtEnd, out.Churn.Gained, out.Churn.Lost, out.Churn.Rerouted);
        !st)
      return FailWrap(st.error(), "as-detail churn");
  }

  // The helpers have already wrapped their errors with a phrase of their own, so these are passed
  // on as they are.
  auto top = bgpASTopPrefixes(ctx, asn, to, f);
  if (!top) return std::unexpected(top.error());
  out.TopPrefixes = std::move(*top);
  auto exits = bgpASExits(ctx, asn, to, f);
  if (!exits) return std::unexpected(exits.error());
  out.Exits = std::move(*exits);
  auto sessions = bgpASSessions(ctx, asn, from, f, to);
  if (!sessions) return std::unexpected(sessions.error());
  out.Sessions = std::move(*sessions);

  // Direct contact wins over the rest: an AS with an exit or a session is a neighbor even if it
  // also originates prefixes. Otherwise one best path originated by it at `to` makes it an origin.
  // Everything else is transit, including an AS found in no path.
  if (!out.Exits.empty() || !out.Sessions.empty()) {
    out.Role = "neighbor";
  } else {
    Args args(f.ASID, to, static_cast<int64_t>(asn));
    // Passing 0 leaves out the containment condition, as the origin test replaces it; $3 is still
    // bound and used by the condition inserted next.
    Conds conds = atInstant(2, 0, args, 4, f);
    conds.insert(conds.begin() + 3, "h.origin_as = $3");
    auto rows = Query(
        ctx, fmt::format("SELECT EXISTS(SELECT 1 FROM bgp_best_path_history h WHERE {})", joinAnd(conds)), args);
    if (!rows) return FailWrap(rows.error(), "as-detail role");
    bool origin = false;
    if (auto st = rows->Scan(origin); !st) return FailWrap(st.error(), "as-detail role");
    out.Role = origin ? "origin" : "transit";
  }

  auto space = bgpASTransitSpace(ctx, asn, to, f);
  if (!space) return std::unexpected(space.error());
  std::tie(out.TransitSpace, out.TransitPrefixes) = *space;

  if (auto st = bgpASShadow(ctx, asn, to, out.Shadow, f); !st) return std::unexpected(st.error());
  // The half-life depends on the same full-RIB history as the shadow counts, so the answer found
  // there is reused instead of asking again.
  out.HalfLife.Available = out.Shadow.Available;
  if (out.HalfLife.Available) {
    auto hl = ListBGPPathHalfLife(ctx, f, from, to, "origin", asn);
    if (!hl) return FailWrap(hl.error(), "as-detail half-life");
    // With no row for this origin the figures keep their defaults while Available stays true.
    if (!hl->empty()) {
      const auto& r = hl->front();
      out.HalfLife.ClosedCount = r.ClosedCount;
      out.HalfLife.OpenCount = r.OpenCount;
      out.HalfLife.MedianSeconds = r.MedianSeconds;
      out.HalfLife.P90Seconds = r.P90Seconds;
    }
  }
  return out;
}

}  // namespace lantix::store::postgres
