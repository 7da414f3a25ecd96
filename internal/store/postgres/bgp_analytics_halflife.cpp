// How long candidate paths live: the RIB-history intervals that an observed change
// opened inside a window, closed and still open, with the median and 90th percentile
// lifetime of the closed ones, per session, neighbour AS or origin AS.
#include <fmt/format.h>

#include "internal/store/postgres/bgp_analytics_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using analytics::Conds;
using analytics::joinAnd;

// Picks the key columns, grouping and sort order for the requested group, then builds one
// aggregate query over the intervals that started after from and no later than to. Sessions are
// joined to history by device, peer address and address family, not by peer id. The key columns
// decide the shape of each row, so the scan at the end branches on the same group value. Groups
// without a matching interval produce no row, and an unknown group is refused before any query
// runs.
Result<std::vector<store::BGPPathHalfLifeRow>> Store::ListBGPPathHalfLife(const Context& ctx,
                                                                          const store::BGPHistoryFilter& f,
                                                                          Time from, Time to,
                                                                          const std::string& group,
                                                                          uint32_t origin) {
  // These three are only ever set to fixed text, so the caller's group value never becomes part of
  // the SQL.
  std::string key, group_by, order_by;
  if (group == "peer") {
    key = "p.id::text, p.device_id::text, host(p.peer_ip), p.address_family";
    group_by = "p.id, p.device_id, p.peer_ip, p.address_family";
    order_by = "p.device_id, p.peer_ip, p.address_family";
  } else if (group == "peer_as") {
    key = "p.peer_as";
    group_by = "p.peer_as";
    // The 1 stands for the first selected column, so groups with equal closed counts come out by
    // AS number.
    order_by = "closed DESC, 1";
  } else if (group == "origin") {
    key = "COALESCE(h.origin_as, 0)";
    group_by = "COALESCE(h.origin_as, 0)";
    order_by = "closed DESC, 1";
  } else {
    return Fail(Code::kInvalid, fmt::format("list bgp path half-life: unknown group \"{}\"", group));
  }

  Args args(f.ASID, from, to);
  // Only intervals a real change opened inside the window: those written when the
  // history was seeded from the live table say nothing about a path's lifetime.
  Conds conds{"p.as_id = $1", "h.valid_from > $2", "h.valid_from <= $3", "h.record_origin = 'change'"};
  if (!f.RoutingDomainID.empty()) {
    // The number must be taken before Add. With both filters set, the routing domain is $4 and the
    // device $5; with only the device, that one is $4.
    conds.push_back(fmt::format("h.routing_domain_id = ${}", args.size() + 1));
    args.Add(f.RoutingDomainID);
  }
  if (!f.DeviceID.empty()) {
    conds.push_back(fmt::format("p.device_id = ${}", args.size() + 1));
    args.Add(f.DeviceID);
  }
  if (!f.AddressFamily.empty()) {
    conds.push_back(fmt::format("p.address_family = ${}", args.size() + 1));
    args.Add(f.AddressFamily);
  }
  // The origin filter applies only when grouping by origin, and 0 means no filter, so the
  // unknown-origin group cannot be asked for alone.
  if (group == "origin" && origin != 0) {
    conds.push_back(fmt::format("COALESCE(h.origin_as, 0) = ${}", args.size() + 1));
    args.Add(static_cast<int64_t>(origin));
  }
  const std::string life = "extract(epoch from (h.valid_to - h.valid_from))";
  // percentile_cont interpolates between values: closed lifetimes of 10, 20, 30 and 40 seconds
  // give a median of 25 and a 90th percentile of 37. A group with only open intervals would yield
  // NULL, which COALESCE turns into 0, so read the seconds together with the closed count.
  const std::string sql = fmt::format(
      "SELECT {0}, count(*) FILTER (WHERE h.valid_to IS NOT NULL)::int AS closed, "
      "count(*) FILTER (WHERE h.valid_to IS NULL)::int, "
      "COALESCE(percentile_cont(0.5) WITHIN GROUP (ORDER BY {1}) FILTER (WHERE h.valid_to IS NOT NULL), 0)::float8, "
      "COALESCE(percentile_cont(0.9) WITHIN GROUP (ORDER BY {1}) FILTER (WHERE h.valid_to IS NOT NULL), 0)::float8 "
      "FROM bgp_peer p JOIN bgp_rib_entry_history h ON h.device_id = p.device_id "
      "AND h.peer_ip = host(p.peer_ip)::inet AND h.address_family = p.address_family "
      "WHERE {2} GROUP BY {3} ORDER BY {4}",
      key, life, joinAnd(conds), group_by, order_by);
  auto rows = Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), "list bgp path half-life");

  std::vector<store::BGPPathHalfLifeRow> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::BGPPathHalfLifeRow r;
    Status st;
    // The scan targets must follow the column order in key: four columns for a session, one number
    // for the other groups.
    if (group == "peer") {
      st = row.Scan(r.PeerID, r.DeviceID, r.PeerIP, r.AddressFamily, r.ClosedCount, r.OpenCount, r.MedianSeconds,
                    r.P90Seconds);
    } else {
      int64_t k = 0;
      st = row.Scan(k, r.ClosedCount, r.OpenCount, r.MedianSeconds, r.P90Seconds);
      if (group == "peer_as") r.PeerAS = k;
      else r.OriginAS = static_cast<uint32_t>(k);
    }
    if (!st) return FailWrap(st.error(), "scan bgp path half-life");
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace lantix::store::postgres
