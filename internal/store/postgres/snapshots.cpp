// The topology snapshot history: one row per area and change of its graph, read back
// for views at a past time, hash validators and the timeline, trimmed by retention and
// purged with the history of deleted areas.
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/store/graph_json.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

constexpr std::string_view kSnapshotColumns =
    "s.id::text, s.snapshot_time, s.area_id::text, s.topology_hash, s.topology_data::text";

// A stored graph decoded into a fresh record; a JSON null is the empty graph.
Status DecodeGraph(std::string_view text, std::optional<store::TopologyGraph>& out) {
  static constexpr std::string_view kPhrase = "unmarshal snapshot topology data";
  try {
    auto j = ParseOrderedBoundedOrThrow(text);
    store::TopologyGraph g;
    if (!j.is_null()) j.get_to(g);
    out = std::move(g);
  } catch (const std::exception& e) {
    return Fail(Code::kInternal, fmt::format("{}: {}", kPhrase, e.what()));
  }
  return Ok();
}

// Reads the five snapshot columns; `scan_phrase` wraps an unreadable row.
Status ScanSnapshot(const Row& row, store::TopologySnapshot& s, std::string_view scan_phrase) {
  std::string data;
  if (auto st = row.Scan(s.ID, s.SnapshotTime, s.AreaID, s.TopologyHash, data); !st)
    return FailWrap(st.error(), scan_phrase);
  return DecodeGraph(data, s.TopologyData);
}

}  // namespace

Time Store::retentionCutoff(Time now, int64_t days) {
  // Calendar days in UTC, each 24 hours: the host's zone (and its daylight-saving
  // changes) must not move what retention keeps.
  return now - std::chrono::hours(24) * days;
}

Status Store::InsertTopologySnapshot(const Context& ctx, const store::TopologySnapshot& snapshot) {
  // Keys in the order the column keeps them: the server's parse of a large record then
  // sorts no object's keys.
  std::string data;
  if (!snapshot.TopologyData) {
    data = "null";
  } else if (!AppendGraphJSON(data, *snapshot.TopologyData, GraphKeyOrder::kStored, ctx)) {
    if (auto st = ctx.Err(); !st) return FailWrap(st.error(), "encode topology data");
    // A text that is not UTF-8: encoding the document form gives the error that
    // names the offending byte.
    try {
      nlohmann::ordered_json j = *snapshot.TopologyData;
      data = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception& e) {
      return Fail(Code::kInvalid, fmt::format("marshal topology data: {}", e.what()));
    }
  }
  // The row keeps the snapshot's own time; a record without one (the zero time) takes
  // the database's clock, never 1970. An area's rows in time order are the sequence of
  // its changes, so a time at or before the area's newest row (a late write of an
  // older snapshot, two changes stamped alike) goes one microsecond after that row.
  std::optional<Time> at;
  if (snapshot.SnapshotTime != Time{}) at = snapshot.SnapshotTime;
  auto tag = Exec(ctx,
                  "INSERT INTO topology_snapshot (area_id, topology_hash, topology_data, snapshot_time) "
                  "VALUES ($1::uuid, $2, $3::jsonb, GREATEST(COALESCE($4::timestamptz, NOW()), "
                  "  (SELECT max(snapshot_time) + interval '1 microsecond' FROM topology_snapshot "
                  "   WHERE area_id = $1::uuid)))",
                  Args(snapshot.AreaID, snapshot.TopologyHash).Add(std::move(data)).Add(at));
  if (!tag) return FailWrap(tag.error(), "insert topology snapshot");
  return Ok();
}

Result<int64_t> Store::GetLatestSnapshotHash(const Context& ctx, const std::string& area_id) {
  auto rows = QueryRow(ctx,
                       "SELECT topology_hash FROM topology_snapshot WHERE area_id = $1::uuid "
                       "ORDER BY snapshot_time DESC LIMIT 1",
                       Args(area_id));
  if (!rows) return FailWrap(rows.error(), "get latest snapshot hash");
  int64_t hash = 0;
  if (auto st = rows->Scan(hash); !st) return FailWrap(st.error(), "get latest snapshot hash");
  return hash;
}

Result<std::unordered_map<std::string, int64_t>> Store::GetLatestSnapshotHashMulti(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  std::unordered_map<std::string, int64_t> out;
  if (area_ids.empty()) return out;
  // One index probe per distinct area for its newest row.
  static constexpr std::string_view kSQL =
      "SELECT a.area_id::text, s.topology_hash "
      "FROM (SELECT DISTINCT unnest($1::uuid[]) AS area_id) a "
      "CROSS JOIN LATERAL (SELECT topology_hash FROM topology_snapshot "
      "  WHERE area_id = a.area_id ORDER BY snapshot_time DESC LIMIT 1) s";
  auto rows = Query(ctx, kSQL, Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "get latest snapshot hashes");
  for (const Row& row : *rows) {
    std::string id;
    int64_t hash = 0;
    if (auto st = row.Scan(id, hash); !st) return FailWrap(st.error(), "scan snapshot hash");
    out[std::move(id)] = hash;
  }
  return out;
}

Result<Time> Store::GetMaxInterfaceUpdatedAtMulti(const Context& ctx,
                                                  const std::vector<std::string>& area_ids) {
  if (area_ids.empty()) return Time{};
  auto rows = QueryRow(ctx, "SELECT MAX(updated_at) FROM interface WHERE area_id = ANY($1::uuid[])",
                       Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "get max interface updated_at");
  std::optional<Time> t;
  if (auto st = rows->Scan(t); !st) return FailWrap(st.error(), "get max interface updated_at");
  return t.value_or(Time{});
}

Result<store::TopologySnapshot> Store::GetNearestSnapshot(const Context& ctx,
                                                          const std::string& area_id, Time at) {
  auto rows = QueryRow(ctx,
                       fmt::format("SELECT {} FROM topology_snapshot s WHERE s.area_id = $1::uuid "
                                   "AND s.snapshot_time <= $2::timestamptz "
                                   "ORDER BY s.snapshot_time DESC LIMIT 1",
                                   kSnapshotColumns),
                       Args(area_id, at));
  if (!rows) return FailWrap(rows.error(), "get nearest snapshot");
  store::TopologySnapshot s;
  if (auto st = ScanSnapshot((*rows)[0], s, "get nearest snapshot"); !st) return Fail(st.error());
  return s;
}

Result<std::vector<store::TopologySnapshot>> Store::GetNearestSnapshotMulti(
    const Context& ctx, const std::vector<std::string>& area_ids, Time at) {
  std::vector<store::TopologySnapshot> out;
  if (area_ids.empty()) return out;
  static const std::string kSQL = fmt::format(
      "SELECT {} FROM (SELECT DISTINCT unnest($1::uuid[]) AS area_id) a "
      "CROSS JOIN LATERAL (SELECT * FROM topology_snapshot "
      "  WHERE area_id = a.area_id AND snapshot_time <= $2::timestamptz "
      "  ORDER BY snapshot_time DESC LIMIT 1) s "
      "ORDER BY a.area_id",
      kSnapshotColumns);
  auto rows = Query(ctx, kSQL, Args(area_ids, at));
  if (!rows) return FailWrap(rows.error(), "get nearest snapshots multi");
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::TopologySnapshot s;
    if (auto st = ScanSnapshot(row, s, "scan snapshot row"); !st) return Fail(st.error());
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<std::string>> Store::ListAreaIDsForDeviceAt(const Context& ctx,
                                                               const std::string& device_id,
                                                               Time at) {
  // The nearest row of every area first, then containment on that set only.
  static constexpr std::string_view kSQL =
      "WITH nearest AS MATERIALIZED ("
      "  SELECT DISTINCT ON (area_id) area_id, topology_data FROM topology_snapshot"
      "  WHERE snapshot_time <= $2::timestamptz ORDER BY area_id, snapshot_time DESC)"
      " SELECT area_id::text FROM nearest"
      " WHERE topology_data @> jsonb_build_object('devices',"
      "   jsonb_build_array(jsonb_build_object('id', $1::text)))"
      " ORDER BY area_id";
  auto rows = Query(ctx, kSQL, Args(device_id, at));
  if (!rows) return FailWrap(rows.error(), "list area IDs for device at");
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    std::string id;
    if (auto st = row.Scan(id); !st) return FailWrap(st.error(), "scan historical device area ID");
    out.push_back(std::move(id));
  }
  return out;
}

Result<std::vector<Time>> Store::ListSnapshotTimestamps(const Context& ctx,
                                                        const std::vector<std::string>& area_ids,
                                                        Time from, Time to, int64_t limit) {
  std::vector<Time> out;
  if (area_ids.empty()) return out;
  auto rows = Query(ctx,
                    "SELECT DISTINCT snapshot_time FROM topology_snapshot "
                    "WHERE area_id = ANY($1::uuid[]) AND snapshot_time >= $2::timestamptz "
                    "AND snapshot_time <= $3::timestamptz ORDER BY snapshot_time DESC LIMIT $4",
                    Args(area_ids, from, to, limit));
  if (!rows) return FailWrap(rows.error(), "list snapshot timestamps");
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    Time t{};
    if (auto st = row.Scan(t); !st) return FailWrap(st.error(), "scan timestamp");
    out.push_back(t);
  }
  return out;
}

Result<int64_t> Store::DeleteExpiredSnapshots(const Context& ctx, int64_t days) {
  return deleteExpiredSnapshotsAt(ctx, days, Now());
}

Result<int64_t> Store::deleteExpiredSnapshotsAt(const Context& ctx, int64_t days, Time now) {
  auto tag = Exec(ctx, "DELETE FROM topology_snapshot WHERE snapshot_time < $1::timestamptz",
                  Args(retentionCutoff(now, days)));
  if (!tag) return FailWrap(tag.error(), "delete expired snapshots");
  return tag->RowsAffected();
}

Status Store::DeleteHistoryByAreaIDs(const Context& ctx, const std::vector<std::string>& area_ids) {
  if (area_ids.empty()) return Ok();
  // Incidents before events: their links go with them by cascade.
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"DELETE FROM eigrp_route_snapshot WHERE scope_area_ids && $1::uuid[]",
       "delete EIGRP route snapshots by area IDs"},
      {"DELETE FROM topology_snapshot WHERE area_id = ANY($1::uuid[])",
       "delete snapshots by area IDs"},
      {"DELETE FROM topology_incident WHERE area_id = ANY($1::uuid[])",
       "delete incidents by area IDs"},
      {"DELETE FROM topology_event WHERE area_id = ANY($1::uuid[])", "delete events by area IDs"},
  };
  const Args args(area_ids);
  for (const auto& [sql, phrase] : kSteps) {
    if (auto tag = Exec(ctx, sql, args); !tag) return FailWrap(tag.error(), phrase);
  }
  return Ok();
}

}  // namespace lantix::store::postgres
