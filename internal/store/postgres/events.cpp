// The topology event history: batch insert, filtered and paged listing, and the stale
// state of areas at a past moment.
#include <algorithm>
#include <iterator>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/store/postgres/batch.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// The inserted columns, in the order each event's values are bound.
constexpr BatchColumn kEventColumns[] = {
    {"area_id", "{}::uuid"},   {"collector_id"},      {"event_type"},         {"entity_type"},
    {"entity_id", "{}::uuid"}, {"router_id"},         {"detail", "{}::jsonb"}, {"event_time", "{}::timestamptz"}};
constexpr size_t kEventParams = std::size(kEventColumns);

constexpr int64_t kDefaultEventPage = 50;
constexpr int64_t kMaxEventPage = 1000;

// The detail as stored: an object's JSON text. A missing detail is the empty object
// (a JSON null would turn later merges into arrays); one that is not an object or
// cannot be encoded is stored as {} too.
std::string EncodeEventDetail(const nlohmann::json& detail) {
  if (detail.is_null() || !detail.is_object()) return "{}";
  try {
    return detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace

const std::string& Store::topologyEventColumns() {
  static const std::string s =
      "e.id::text, e.event_time, e.area_id::text, COALESCE(e.collector_id, ''), e.event_type, "
      "e.entity_type, COALESCE(e.entity_id::text, ''), COALESCE(e.router_id, ''), e.detail::text";
  return s;
}

nlohmann::json Store::decodeDetailObject(std::string_view text) {
  nlohmann::json j = ParseBoundedOrDiscarded(text);
  if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
  return j;
}

Status Store::scanTopologyEvent(const Row& row, store::TopologyEvent& e) {
  std::string detail;
  if (auto st = row.Scan(e.ID, e.EventTime, e.AreaID, e.CollectorID, e.EventType, e.EntityType,
                         e.EntityID, e.RouterID, detail);
      !st)
    return st;
  e.Detail = decodeDetailObject(detail);
  return Ok();
}

Status Store::InsertTopologyEvents(const Context& ctx,
                                   const std::vector<store::TopologyEvent>& events) {
  static constexpr std::string_view kPhrase = "insert topology events";
  if (events.empty()) return Ok();
  // One array per column: the statement stays the same whatever the number of events
  // (a VALUES list of thousands of rows cost the server more to parse and plan than to
  // write), and a snapshot that changes a whole large area needs no chunks either. The
  // events go in in the order given.
  static const std::string kSQL = fmt::format(
      "INSERT INTO topology_event (area_id, collector_id, event_type, entity_type, entity_id, router_id, detail, "
      "event_time) SELECT area_id, collector_id, event_type, entity_type, entity_id, router_id, detail, event_time "
      "FROM ({}) AS v(area_id, collector_id, event_type, entity_type, entity_id, router_id, detail, event_time, "
      "ordinal) ORDER BY ordinal",
      BatchArraysSelect(kEventColumns, 1));
  Args rows;
  rows.Reserve(events.size() * kEventParams);
  const Time now = Now();
  for (const auto& e : events) {
    rows.Add(e.AreaID).Add(e.CollectorID).Add(e.EventType).Add(e.EntityType);
    if (e.EntityID.empty()) rows.AddNull();
    else rows.Add(e.EntityID);
    if (e.RouterID.empty()) rows.AddNull();
    else rows.Add(e.RouterID);
    rows.Add(EncodeEventDetail(e.Detail));
    rows.Add(e.EventTime == Time{} ? now : e.EventTime);
  }
  auto arrays = BatchColumnArrays(rows, kEventParams);
  if (!arrays) return FailWrap(arrays.error(), kPhrase);
  auto tag = Exec(ctx, kSQL, *arrays);
  if (!tag) return FailWrap(tag.error(), kPhrase);
  return Ok();
}

Result<store::TopologyPage<store::TopologyEvent>> Store::ListTopologyEvents(
    const Context& ctx, const store::EventFilter& f) {
  std::vector<std::string> conds;
  Args args;
  auto next = [&args] { return args.size() + 1; };
  if (!f.AreaID.empty()) {
    conds.push_back(fmt::format("area_id = ${}::uuid", next()));
    args.Add(f.AreaID);
  }
  if (!f.EventType.empty()) {
    conds.push_back(fmt::format("event_type = ${}", next()));
    args.Add(f.EventType);
  }
  if (f.IncludeRelatedLinks && f.EntityType == "device" && !f.EntityID.empty()) {
    const size_t p = next();
    conds.push_back(fmt::format(
        "((entity_type = 'device' AND entity_id = ${0}::uuid) OR (entity_type = 'link' AND "
        "entity_id IN (SELECT l.id FROM link l WHERE l.source_device_id = ${1}::uuid OR "
        "l.destination_device_id = ${2}::uuid)))",
        p, p + 1, p + 2));
    args.Add(f.EntityID).Add(f.EntityID).Add(f.EntityID);
  } else {
    if (!f.EntityType.empty()) {
      conds.push_back(fmt::format("entity_type = ${}", next()));
      args.Add(f.EntityType);
    }
    if (!f.EntityID.empty()) {
      conds.push_back(fmt::format("entity_id = ${}::uuid", next()));
      args.Add(f.EntityID);
    }
  }
  if (!f.RouterID.empty()) {
    conds.push_back(fmt::format("router_id = ${}", next()));
    args.Add(f.RouterID);
  }
  if (f.From != Time{}) {
    conds.push_back(fmt::format("event_time >= ${}::timestamptz", next()));
    args.Add(f.From);
  }
  if (f.To != Time{}) {
    conds.push_back(fmt::format("event_time <= ${}::timestamptz", next()));
    args.Add(f.To);
  }
  if (f.CursorPagination && f.Before) {
    const size_t p = next();
    conds.push_back(fmt::format("(event_time, id) < (${}::timestamptz, ${}::uuid)", p, p + 1));
    args.Add(f.Before->EventTime).Add(f.Before->ID);
  }
  std::string where;
  for (size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "WHERE ") + conds[i];

  store::TopologyPage<store::TopologyEvent> page;
  if (!f.CursorPagination) {
    auto rows = QueryRow(ctx, "SELECT COUNT(*) FROM topology_event " + where, args);
    if (!rows) return FailWrap(rows.error(), "count topology events");
    if (auto st = rows->Scan(page.Total); !st) return FailWrap(st.error(), "count topology events");
  }

  int64_t limit = f.Limit < 1 ? kDefaultEventPage : std::min(f.Limit, kMaxEventPage);
  int64_t offset = f.Offset < 0 ? 0 : f.Offset;
  if (f.CursorPagination) {
    limit += 1;
    offset = 0;
  }
  const size_t p = next();
  std::string sql = fmt::format(
      "SELECT {} FROM topology_event e {} ORDER BY {} LIMIT ${} OFFSET ${}",
      topologyEventColumns(), where,
      f.CursorPagination ? "e.event_time DESC, e.id DESC" : "e.event_time DESC", p, p + 1);
  args.Add(limit).Add(offset);
  auto rows = Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), "list topology events");
  page.Records.reserve(rows->size());
  for (const Row& row : *rows) {
    store::TopologyEvent e;
    if (auto st = scanTopologyEvent(row, e); !st) return FailWrap(st.error(), "scan topology event");
    page.Records.push_back(std::move(e));
  }
  return page;
}

Result<std::unordered_set<std::string>> Store::GetAreaStaleStateAt(
    const Context& ctx, const std::vector<std::string>& area_ids, Time at) {
  std::unordered_set<std::string> stale;
  if (area_ids.empty()) return stale;
  // The newest stale-or-recovered event of each area up to the moment; a stale one
  // counts unless a snapshot of the area followed it (up to the moment too).
  static constexpr std::string_view kSQL =
      "WITH last AS ("
      "  SELECT DISTINCT ON (e.area_id) e.area_id, e.event_type, e.event_time"
      "  FROM topology_event e"
      "  WHERE e.area_id = ANY($1::uuid[]) AND e.event_time <= $2::timestamptz"
      "    AND e.event_type IN ('area_stale', 'area_recovered')"
      "  ORDER BY e.area_id, e.event_time DESC)"
      " SELECT l.area_id::text FROM last l"
      " WHERE l.event_type = 'area_stale' AND NOT EXISTS ("
      "   SELECT 1 FROM topology_snapshot s WHERE s.area_id = l.area_id"
      "     AND s.snapshot_time > l.event_time AND s.snapshot_time <= $2::timestamptz)";
  auto rows = Query(ctx, kSQL, Args(area_ids, at));
  if (!rows) return FailWrap(rows.error(), "get area stale state at");
  for (const Row& row : *rows) {
    std::string id;
    if (auto st = row.Scan(id); !st) return FailWrap(st.error(), "scan area stale state");
    stale.insert(std::move(id));
  }
  return stale;
}

}  // namespace lantix::store::postgres
