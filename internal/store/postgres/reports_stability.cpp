// The stability report (flapping links, unstable routers, events per area) and the
// change summary over the topology event history of a set of areas.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "internal/store/postgres/store.h"
#include "internal/base/json_bounded.h"

namespace lantix::store::postgres {

namespace {

// Pasted as text into two statements, so the flapping-link query and the per-area flap count agree
// on what a link event is. It must stay a complete SQL list with its brackets.
constexpr std::string_view kLinkEventTypes = "('link_state_changed', 'link_added', 'link_removed')";

// "$1, $2, ..., $n" for an IN list of `n` placeholders starting at `first`.
std::string Placeholders(size_t n, size_t first = 1) {
  // With n = 3 and first = 1 the result is "$1, $2, $3". With n = 0 it is empty, and "IN ()" is a
  // syntax error in PostgreSQL, so callers leave early on an empty list.
  std::vector<std::string> parts;
  parts.reserve(n);
  for (size_t i = 0; i < n; ++i) parts.push_back(fmt::format("${}", first + i));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// The areas in list order, then the window start.
Args AreaWindowArgs(const std::vector<std::string>& area_ids, Time since) {
  // The order must match the numbering in the SQL: for two areas the IDs are $1 and $2 and the
  // start time is $3, which the queries write as area_ids.size() + 1.
  Args args;
  args.Reserve(area_ids.size() + 1);
  for (const auto& a : area_ids) args.Add(a);
  args.Add(since);
  return args;
}

}  // namespace

// Steps 1, 2, 5 and 6 fail the whole report when their query or scan fails. Steps 3 and 4 only add
// router IDs to links already found, so their failures are swallowed.
Result<store::StabilityReport> Store::GetStabilityReport(const Context& ctx, const std::vector<std::string>& area_ids,
                                                         Time since) {
  store::StabilityReport report;
  // Returns with listsPresent not set here, which lets the JSON tell "no areas asked for" (null
  // lists) from "nothing happened" (empty lists).
  if (area_ids.empty()) return report;
  const std::string in = Placeholders(area_ids.size());
  // The start is inclusive and there is no upper bound. For two areas this reads "area_id IN ($1,
  // $2) AND event_time >= $3".
  const std::string window = fmt::format("area_id IN ({}) AND event_time >= ${}", in, area_ids.size() + 1);
  const Args args = AreaWindowArgs(area_ids, since);

  // 1. Total.
  {
    auto rows = QueryRow(ctx, fmt::format("SELECT count(*) FROM topology_event WHERE {}", window), args);
    if (!rows) return FailWrap(rows.error(), "count stability events");
    if (auto st = rows->Scan(report.TotalEvents); !st) return FailWrap(st.error(), "count stability events");
  }

  // 2. Flapping links.
  {
    // The type filter runs before the grouping, so a link with two link events and five others
    // does not reach the threshold of 3. Links with equal counts come in no fixed order.
    auto rows = Query(ctx,
                      fmt::format("SELECT entity_id::text, count(*), min(event_time), max(event_time) "
                                  "FROM topology_event WHERE {} AND event_type IN {} AND entity_id IS NOT NULL "
                                  "GROUP BY entity_id HAVING count(*) >= 3 ORDER BY count(*) DESC",
                                  window, kLinkEventTypes),
                      args);
    if (!rows) return FailWrap(rows.error(), "query flapping links");
    for (Row r : *rows) {
      store::FlappingLink l;
      if (auto st = r.Scan(l.EntityID, l.StateChanges, l.FirstEvent, l.LastEvent); !st)
        return FailWrap(st.error(), "scan flapping link");
      report.FlappingLinks.push_back(std::move(l));
    }
  }

  // 3. Router pairs of the links that still exist (failures leave them empty).
  if (!report.FlappingLinks.empty()) {
    // This statement does not use the window, so it needs its own arguments, numbered from $1
    // again.
    Args ids;
    for (const auto& l : report.FlappingLinks) ids.Add(l.EntityID);
    // The inner joins drop a link that lacks an interface or device at either end. Such a link
    // gets no row here and is handled like a deleted one in step 4.
    auto rows = Query(ctx,
                      fmt::format("SELECT l.id::text, COALESCE(host(ds.router_id), ''), COALESCE(host(dd.router_id), '') "
                                  "FROM link l "
                                  "JOIN interface si ON si.id = l.source_interface_id "
                                  "JOIN device ds ON ds.id = si.device_id "
                                  "JOIN interface di ON di.id = l.destination_interface_id "
                                  "JOIN device dd ON dd.id = di.device_id "
                                  "WHERE l.id IN ({})",
                                  Placeholders(report.FlappingLinks.size())),
                      ids);
    if (rows) {
      // Rows come back in no particular order; the map lets the loop below fill in the pairs while
      // FlappingLinks keeps its order by count.
      std::unordered_map<std::string, std::pair<std::string, std::string>> pairs;
      for (Row r : *rows) {
        std::string id, a, b;
        if (!r.Scan(id, a, b)) continue;
        pairs[id] = {a, b};
      }
      for (auto& l : report.FlappingLinks) {
        if (auto it = pairs.find(l.EntityID); it != pairs.end()) {
          l.SourceRouterID = it->second.first;
          l.TargetRouterID = it->second.second;
        }
      }
    }
  }

  // 4. Links not found: the router pair from their earliest event's detail.
  for (auto& l : report.FlappingLinks) {
    // An empty source ID is the sign that step 3 found nothing, so if that query failed, every
    // flapping link goes through this lookup.
    if (!l.SourceRouterID.empty()) continue;
    // A fresh copy for each link keeps its ID at the same position: with two areas the shared
    // arguments fill $1 to $3 and the ID is $4, hence area_ids.size() + 2.
    Args a = args;
    a.Add(l.EntityID);
    // There is no filter on event type, so the earliest event of any kind in the window decides,
    // even if its detail names no routers. This costs one query per unresolved link.
    auto rows = Query(ctx,
                      fmt::format("SELECT detail::text FROM topology_event WHERE {} AND entity_id = ${}::uuid "
                                  "ORDER BY event_time ASC LIMIT 1",
                                  window, area_ids.size() + 2),
                      a);
    if (!rows || rows->size() == 0) continue;
    std::string text;
    if (!(*rows)[0].Scan(text)) continue;
    // Unparsable detail leaves this link's IDs as they are and the loop goes on. The two keys are
    // read independently, so one end may be filled without the other.
    try {
      auto j = ParseBoundedOrThrow(text);
      if (!j.is_object()) continue;
      if (auto it = j.find("router_a"); it != j.end() && it->is_string()) l.SourceRouterID = it->get<std::string>();
      if (auto it = j.find("router_b"); it != j.end() && it->is_string()) l.TargetRouterID = it->get<std::string>();
    } catch (const std::exception&) {
    }
  }

  // 5. Unstable routers.
  {
    // Counting per type first gives jsonb_object_agg one row per key; repeated keys would
    // overwrite each other. Counts of 5, 3 and 2 add up to 10 and just qualify. The cast is needed
    // because PostgreSQL's sum over bigint yields numeric.
    auto rows = Query(ctx,
                      fmt::format("WITH per_type AS (SELECT router_id, event_type, count(*) AS n, "
                                  "min(event_time) AS first_t, max(event_time) AS last_t FROM topology_event "
                                  "WHERE {} AND router_id IS NOT NULL GROUP BY router_id, event_type) "
                                  "SELECT router_id, sum(n)::bigint, jsonb_object_agg(event_type, n)::text, "
                                  "min(first_t), max(last_t) FROM per_type GROUP BY router_id "
                                  "HAVING sum(n) >= 10 ORDER BY sum(n) DESC",
                                  window),
                      args);
    if (!rows) return FailWrap(rows.error(), "query unstable devices");
    for (Row r : *rows) {
      store::UnstableDevice d;
      std::string breakdown;
      if (auto st = r.Scan(d.RouterID, d.EventCount, breakdown, d.FirstEvent, d.LastEvent); !st)
        return FailWrap(st.error(), "scan unstable device");
      // A breakdown that cannot be parsed costs only the per-type details; the router stays listed
      // with its total and times.
      try {
        auto j = ParseBoundedOrThrow(breakdown);
        for (auto it = j.begin(); it != j.end(); ++it)
          if (it->is_number_integer()) d.Breakdown[it.key()] = it->get<int64_t>();
      } catch (const std::exception&) {
      }
      report.UnstableDevices.push_back(std::move(d));
    }
  }

  // 6. Events per area.
  {
    // The second count has no threshold of 3, so an area can show flaps although none of its links
    // is listed as flapping. Areas without events get no row.
    auto rows = Query(ctx,
                      fmt::format("SELECT area_id::text, count(*), count(*) FILTER (WHERE event_type IN {}) "
                                  "FROM topology_event WHERE {} GROUP BY area_id ORDER BY count(*) DESC",
                                  kLinkEventTypes, window),
                      args);
    if (!rows) return FailWrap(rows.error(), "query area event counts");
    for (Row r : *rows) {
      store::AreaEventCount c;
      if (auto st = r.Scan(c.AreaID, c.EventCount, c.FlapCount); !st) return FailWrap(st.error(), "scan area event count");
      report.AreaEventCounts.push_back(std::move(c));
    }
  }
  // Set only once every required query has succeeded; from here on, lists without entries are
  // written as [] instead of null.
  report.listsPresent = true;
  return report;
}

Result<store::ChangeSummary> Store::GetChangeSummary(const Context& ctx, const std::vector<std::string>& area_ids,
                                                     Time since) {
  store::ChangeSummary summary;
  if (area_ids.empty()) return summary;
  auto rows = Query(ctx,
                    fmt::format("SELECT event_type, count(*) FROM topology_event WHERE area_id IN ({}) "
                                "AND event_time >= ${} GROUP BY event_type ORDER BY count(*) DESC",
                                Placeholders(area_ids.size()), area_ids.size() + 1),
                    AreaWindowArgs(area_ids, since));
  if (!rows) return FailWrap(rows.error(), "query change summary");
  // Types are grouped over all areas together, so each type arrives once and plain assignment is
  // enough. Summing the rows keeps Total equal to the sum of Counts without a second query.
  for (Row r : *rows) {
    std::string type;
    int64_t n = 0;
    if (auto st = r.Scan(type, n); !st) return FailWrap(st.error(), "scan change summary");
    summary.Counts[type] = n;
    summary.Total += n;
  }
  return summary;
}

}  // namespace lantix::store::postgres
