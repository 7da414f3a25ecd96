// Health of the BGP sessions of an AS: statistics samples, the stretches where the
// recorded history cannot be trusted, and one stability card per session.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>
#include <tuple>

#include "internal/store/postgres/bgp_analytics_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using analytics::Conds;
using analytics::joinAnd;

namespace {

// A session: device ID, peer address without mask, address family.
using SessionKey = std::tuple<std::string, std::string, std::string>;

// The RIB history of a live session.
constexpr std::string_view kPeerRIBJoin =
    "bgp_peer p JOIN bgp_rib_entry_history h ON h.device_id = p.device_id AND h.peer_ip = host(p.peer_ip)::inet "
    "AND h.address_family = p.address_family";

// Drops the fraction, so 90.7 seconds become 90. Summing the results loses a fraction per
// interval: two such outages give 180, not 181. The result is negative when b lies before a.
int64_t wholeSeconds(Time a, Time b) {
  return std::chrono::duration_cast<std::chrono::seconds>(b - a).count();
}

}  // namespace

// Needs an AS, a target or both, so that a call cannot read the samples of every AS. Rows are
// ordered by peer and then by time, so the cap cuts off the peers with the highest IDs, not the
// oldest samples.
Result<store::BGPPeerStatHistory> Store::ListBGPPeerStatHistory(const Context& ctx, const std::string& as_id,
                                                                const std::string& target_id, Time since) {
  if (as_id.empty() && target_id.empty())
    return Fail(Code::kInvalid, "list bgp peer stat history: asID or targetID required");
  Args args(since);
  Conds conds{"h.recorded_at >= $1"};
  if (!as_id.empty()) {
    conds.push_back("p.as_id = $2");
    args.Add(as_id);
  }
  if (!target_id.empty()) {
    // This is $2 or $3, depending on whether the AS came first. The number must be taken before
    // args.Add.
    conds.push_back(fmt::format("p.bmp_target_id = ${}", args.size() + 1));
    args.Add(target_id);
  }
  // One row past the cap tells that more matched.
  args.Add(static_cast<int64_t>(store::kBGPPeerStatCap + 1));
  // The limit was added last, so its placeholder is args.size() without the + 1 used for the
  // filters.
  auto rows = Query(ctx,
                    fmt::format("SELECT h.peer_id::text, h.recorded_at, h.prefixes_rejected, h.as_path_loops, "
                                "h.adj_rib_in, h.loc_rib FROM bgp_peer_stat_history h JOIN bgp_peer p "
                                "ON p.id = h.peer_id WHERE {} ORDER BY h.peer_id, h.recorded_at LIMIT ${}",
                                joinAnd(conds), args.size()),
                    args);
  if (!rows) return FailWrap(rows.error(), "list bgp peer stat history");
  store::BGPPeerStatHistory out;
  for (const Row& row : *rows) {
    // Reached just when the extra row exists: it sets the flag and is dropped unread. Exactly as
    // many rows as the cap leave the flag unset.
    if (out.Samples.size() == store::kBGPPeerStatCap) {
      out.Truncated = true;
      break;
    }
    store::BGPPeerStatSample s;
    if (auto st = row.Scan(s.PeerID, s.RecordedAt, s.PrefixesRejected, s.ASPathLoops, s.AdjRIBIn, s.LocRIB); !st)
      return FailWrap(st.error(), "scan bgp peer stat sample");
    out.Samples.push_back(std::move(s));
  }
  return out;
}

// Three reads over the window: state history gives the outages, RIB history the seeds, and the
// last one the suppressions. The first two meet in one entry per session, whichever of them sees
// it first.
Result<store::BGPBlindSpotLedger> Store::ListBGPBlindSpots(const Context& ctx, const store::BGPHistoryFilter& f,
                                                           Time from, Time to) {
  store::BGPBlindSpotLedger out;
  std::map<SessionKey, size_t> index;
  std::vector<store::BGPPeerBlindSpot> entries;
  // The reference points into a vector that can grow, so it is valid until the next call of entry.
  // The map holds positions for the same reason. The AS number of the first row for a session
  // stays.
  auto entry = [&](const SessionKey& k, int64_t peer_as) -> store::BGPPeerBlindSpot& {
    auto [it, fresh] = index.try_emplace(k, entries.size());
    if (fresh) {
      store::BGPPeerBlindSpot b;
      std::tie(b.DeviceID, b.PeerIP, b.AddressFamily) = k;
      b.PeerAS = peer_as;
      entries.push_back(std::move(b));
    }
    return entries[it->second];
  };
  const auto fam = f.AddressFamily;

  {
    Args args(f.ASID, from, to);
    // Picks the records that overlap the window. One that ended exactly at its start is out; one
    // that begins exactly at its end is in, so its session is counted, but it has no length.
    Conds conds{"h.as_id = $1", "h.valid_from <= $3", "(h.valid_to IS NULL OR h.valid_to > $2)"};
    if (!f.DeviceID.empty()) {
      conds.push_back("h.device_id = $4");
      args.Add(f.DeviceID);
    }
    if (!fam.empty()) {
      conds.push_back(fmt::format("h.address_family = ${}", args.size() + 1));
      args.Add(fam);
    }
    // Both ends are clipped to the window, and an open record ends at $3. An outage from 11:50
    // that still lasts is thus 600 seconds in a window up to 12:00. Sorting by valid_from keeps
    // the intervals of a session in time order.
    auto rows = Query(ctx,
                      fmt::format("SELECT h.device_id::text, host(h.peer_ip), h.address_family, h.peer_as, h.state, "
                                  "greatest(h.valid_from, $2) AS gap_from, least(COALESCE(h.valid_to, $3), $3) AS "
                                  "gap_to FROM bgp_peer_history h WHERE {} "
                                  "ORDER BY h.device_id, h.peer_ip, h.address_family, h.valid_from",
                                  joinAnd(conds)),
                      args);
    if (!rows) return FailWrap(rows.error(), "list bgp blind spots (sessions)");
    for (const Row& row : *rows) {
      SessionKey k;
      int64_t peer_as = 0;
      std::string state;
      Time gf{}, gt{};
      if (auto st = row.Scan(std::get<0>(k), std::get<1>(k), std::get<2>(k), peer_as, state, gf, gt); !st)
        return FailWrap(st.error(), "scan bgp blind spot session");
      auto& e = entry(k, peer_as);
      // Any state other than "up" counts as down. Records of no length after clipping are left
      // out.
      if (state != "up" && gt > gf) {
        e.DownSeconds += wholeSeconds(gf, gt);
        e.DownIntervals.push_back({gf, gt});
      }
    }
  }
  {
    Args args(f.ASID, from, to);
    // A seed exactly at the start is left out and one exactly at the end is counted, so two
    // adjoining windows do not count it twice.
    Conds conds{"p.as_id = $1", "h.valid_from > $2", "h.valid_from <= $3", "h.record_origin = 'seed'"};
    if (!f.DeviceID.empty()) {
      conds.push_back("p.device_id = $4");
      args.Add(f.DeviceID);
    }
    if (!fam.empty()) {
      conds.push_back(fmt::format("p.address_family = ${}", args.size() + 1));
      args.Add(fam);
    }
    // Starts from the live peers, so seeds of a session without a live row are not counted.
    // Device, address and family are turned to text as in the query above; otherwise the keys
    // would not match and a session would appear twice.
    auto rows = Query(ctx,
                      fmt::format("SELECT p.device_id::text, host(p.peer_ip), p.address_family, count(*)::int, "
                                  "max(h.valid_from) FROM {} WHERE {} GROUP BY p.device_id, p.peer_ip, "
                                  "p.address_family ORDER BY p.device_id, p.peer_ip, p.address_family",
                                  kPeerRIBJoin, joinAnd(conds)),
                      args);
    if (!rows) return FailWrap(rows.error(), "list bgp blind spots (seeds)");
    for (const Row& row : *rows) {
      SessionKey k;
      int count = 0;
      Time last{};
      if (auto st = row.Scan(std::get<0>(k), std::get<1>(k), std::get<2>(k), count, last); !st)
        return FailWrap(st.error(), "scan bgp blind spot seed");
      // The 0 stays as the AS number just for a session without state history in the window; one
      // already entered keeps its own.
      auto& e = entry(k, 0);
      e.SeedCount = count;
      e.LastSeed = last;
    }
  }
  {
    // Filters by AS and time alone: the device and family of the filter do not apply. A
    // suppression without an end counts as still running.
    auto rows = Query(ctx,
                      "SELECT s.bmp_target_id::text, s.kind, s.started_at, s.ended_at, s.suppressed_rows "
                      "FROM bgp_history_suppression s WHERE s.as_id = $1 AND s.started_at <= $3 "
                      "AND (s.ended_at IS NULL OR s.ended_at > $2) ORDER BY s.started_at",
                      Args(f.ASID, from, to));
    if (!rows) return FailWrap(rows.error(), "list bgp blind spots (suppressions)");
    for (const Row& row : *rows) {
      store::BGPHistorySuppression s;
      if (auto st = row.Scan(s.BMPTargetID, s.Kind, s.StartedAt, s.EndedAt, s.SuppressedRows); !st)
        return FailWrap(st.error(), "scan bgp blind spot suppression");
      out.Suppressions.push_back(std::move(s));
    }
  }
  // Counted before the quiet sessions are dropped, so it can exceed the size of Peers. A session
  // whose outages each last less than a second has zero DownSeconds and, without seeds, is not
  // listed either.
  out.PeerCount = static_cast<int>(entries.size());
  for (auto& e : entries)
    if (e.DownSeconds > 0 || e.SeedCount > 0) out.Peers.push_back(std::move(e));
  return out;
}

// State history decides which sessions get a card; the later reads add to these cards and create
// none. The order matters: the full targets first mark where churn is measured, then come the
// counts, and the last read relies on that mark.
Result<std::vector<store::BGPPeerScorecard>> Store::ListBGPPeerScorecards(const Context& ctx,
                                                                          const std::string& as_id, Time from,
                                                                          Time to) {
  std::vector<store::BGPPeerScorecard> cards;
  const int64_t window = wholeSeconds(from, to);
  // A window under one second has no whole seconds to measure, so it ends here without a query.
  if (window < 1) return cards;
  const Args args(as_id, from, to);
  std::map<SessionKey, size_t> index;
  // The left joins keep a session whose device or live row is gone, with empty text in those
  // fields. The seconds up are summed with their fractions and rounded once: 1800 + 5309.3 gives
  // 7109. Seeded records add to the time up but are no flaps.
  auto rows = Query(
      ctx,
      "SELECT h.device_id::text, host(h.peer_ip), h.address_family, COALESCE(max(d.hostname), ''), max(h.peer_as), "
      "(count(*) FILTER (WHERE h.valid_from > $2 AND h.valid_from <= $3 AND h.origin <> 'seed'))::int, "
      "COALESCE(round(sum(CASE WHEN h.state = 'up' THEN GREATEST(0, extract(epoch from "
      "(least(COALESCE(h.valid_to, $3), $3) - greatest(h.valid_from, $2)))) ELSE 0 END)), 0)::bigint, "
      "COALESCE(max(p.id::text), ''), COALESCE(max(p.state), ''), COALESCE(max(p.peer_type), '') "
      "FROM bgp_peer_history h LEFT JOIN device d ON d.id = h.device_id "
      "LEFT JOIN bgp_peer p ON p.as_id = h.as_id AND p.device_id = h.device_id "
      "AND host(p.peer_ip) = host(h.peer_ip) AND p.address_family = h.address_family "
      "WHERE h.as_id = $1 AND h.valid_from <= $3 AND (h.valid_to IS NULL OR h.valid_to > $2) "
      "GROUP BY h.device_id, h.peer_ip, h.address_family ORDER BY h.device_id, h.peer_ip, h.address_family",
      args);
  if (!rows) return FailWrap(rows.error(), "list bgp peer scorecards (sessions)");
  for (const Row& row : *rows) {
    store::BGPPeerScorecard c;
    int64_t up = 0;
    if (auto st = row.Scan(c.DeviceID, c.PeerIP, c.AddressFamily, c.Hostname, c.PeerAS, c.Flaps, up, c.PeerID,
                           c.State, c.PeerType);
        !st)
      return FailWrap(st.error(), "scan bgp peer scorecard");
    c.WindowSeconds = window;
    // The window is cut down to whole seconds while the time up is rounded, so a session up for a
    // whole 1.6 second window would show 2 seconds out of 1.
    c.UptimeSeconds = std::min(up, window);
    // Must come before the move below, which empties the strings of the key.
    index[{c.DeviceID, c.PeerIP, c.AddressFamily}] = cards.size();
    cards.push_back(std::move(c));
  }
  if (cards.empty()) return cards;

  auto full = Query(ctx,
                    "SELECT DISTINCT device_id::text FROM bmp_target WHERE as_id = $1 AND enabled "
                    "AND history_mode = 'full' AND device_id IS NOT NULL",
                    Args(as_id));
  if (!full) return FailWrap(full.error(), "list bgp peer scorecards (full targets)");
  std::set<std::string> full_devices;
  for (const Row& row : *full) {
    std::string d;
    if (auto st = row.Scan(d); !st) return FailWrap(st.error(), "scan full target device");
    full_devices.insert(std::move(d));
  }
  // The churn query returns no row for a session without changes, so the measured zero has to be
  // set beforehand. Sessions without a live row or a full target keep the value for not measured.
  for (auto& c : cards)
    if (full_devices.contains(c.DeviceID) && !c.PeerID.empty()) c.ChurnOpens = 0;

  auto churn = Query(ctx,
                     fmt::format("SELECT p.device_id::text, host(p.peer_ip), p.address_family, count(*)::int FROM {} "
                                 "WHERE p.as_id = $1 AND h.valid_from > $2 AND h.valid_from <= $3 "
                                 "AND h.record_origin = 'change' GROUP BY p.device_id, p.peer_ip, p.address_family",
                                 kPeerRIBJoin),
                     args);
  if (!churn) return FailWrap(churn.error(), "list bgp peer scorecards (churn)");
  for (const Row& row : *churn) {
    SessionKey k;
    int n = 0;
    if (auto st = row.Scan(std::get<0>(k), std::get<1>(k), std::get<2>(k), n); !st)
      return FailWrap(st.error(), "scan bgp peer churn");
    // Overwrites the zero set above. A live session that has no card, for lack of state history in
    // the window, is skipped.
    if (auto it = index.find(k); it != index.end()) cards[it->second].ChurnOpens = n;
  }

  // Takes the latest change to "up" in the window and the RIB changes of the ten minutes after it;
  // the time runs to the last of them. These ten minutes may reach past the end of the window. A
  // session without such changes gives no row and its card stays as it was.
  auto dump = Query(
      ctx,
      "WITH u AS (SELECT h.device_id, h.peer_ip, h.address_family, max(h.valid_from) AS up_at FROM bgp_peer_history h "
      "WHERE h.as_id = $1 AND h.state = 'up' AND h.origin <> 'seed' AND h.valid_from > $2 AND h.valid_from <= $3 "
      "GROUP BY h.device_id, h.peer_ip, h.address_family) "
      "SELECT u.device_id::text, host(u.peer_ip), u.address_family, "
      "GREATEST(0, extract(epoch from (max(r.valid_from) - u.up_at)))::float8, count(*)::int "
      "FROM u JOIN bgp_rib_entry_history r ON r.as_id = $1 AND r.device_id = u.device_id AND r.peer_ip = u.peer_ip "
      "AND r.address_family = u.address_family AND r.record_origin = 'change' AND r.valid_from >= u.up_at "
      "AND r.valid_from < u.up_at + interval '10 minutes' "
      "GROUP BY u.device_id, u.peer_ip, u.address_family, u.up_at",
      args);
  if (!dump) return FailWrap(dump.error(), "list bgp peer scorecards (dump)");
  for (const Row& row : *dump) {
    SessionKey k;
    double secs = 0;
    int n = 0;
    if (auto st = row.Scan(std::get<0>(k), std::get<1>(k), std::get<2>(k), secs, n); !st)
      return FailWrap(st.error(), "scan bgp peer dump");
    auto it = index.find(k);
    // A negative count means that changes were not recorded in full for this session, so a
    // transfer time drawn from them would mislead.
    if (it == index.end() || cards[it->second].ChurnOpens < 0) continue;
    cards[it->second].LastDumpSeconds = secs;
    cards[it->second].LastDumpRoutes = n;
  }
  return cards;
}

}  // namespace lantix::store::postgres
