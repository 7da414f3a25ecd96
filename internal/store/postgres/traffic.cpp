// Interface traffic: the latest statistics of each interface, the hourly utilisation
// buckets, and the link, device, history and congestion reads built on them.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <chrono>
#include <map>
#include <span>
#include <unordered_map>

#include "internal/store/errors.h"
#include "internal/store/postgres/batch.h"
#include "internal/store/postgres/pgbinary.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Rows a statement: what 18 bind parameters a row allowed (65,535 in all), kept as the
// cut between statements now that a chunk travels as 18 arrays.
constexpr size_t kLatestStatsChunk = 3640;
// Must match the entries in kLatestColumns and kLatestCasts, the values bound by AddLatestArgs and
// the arrays bound by BindLatestBinary. A new column has to be added in all of these, in the same
// position, and in the JSON record definition.
constexpr size_t kLatestStatsColumns = 18;
// Values bound for a bucket row by AddBucketArgs. UpsertUtilizationBuckets also uses it as the
// stride between placeholder numbers, so a wrong count would make rows read each other's
// parameters.
constexpr size_t kBucketColumns = 7;
// Caps the hotspot query's LIMIT, and with it the number of interfaces whose timelines are loaded
// afterwards.
constexpr size_t kMaxHotspots = 100;

// The order here is the contract for the three INSERT forms: LatestTuple, LatestBinaryUpsert and
// LatestJSONUpsert supply their values by position, not by name.
constexpr std::string_view kLatestColumns =
    "interface_id, device_id, if_index, collected_at, in_octets, out_octets, in_ucast_pkts, out_ucast_pkts, "
    "in_errors, out_errors, in_discards, out_discards, in_rate_bps, out_rate_bps, in_pps, out_pps, "
    "utilization_pct, speed_mbps";

// Counters and time always take the new values (a missing counter becomes null); the
// rates, the utilisation and the speed only when the new sample has them.
constexpr std::string_view kLatestConflict =
    " ON CONFLICT (interface_id) DO UPDATE SET device_id = EXCLUDED.device_id, if_index = EXCLUDED.if_index, "
    "collected_at = EXCLUDED.collected_at, in_octets = EXCLUDED.in_octets, out_octets = EXCLUDED.out_octets, "
    "in_ucast_pkts = EXCLUDED.in_ucast_pkts, out_ucast_pkts = EXCLUDED.out_ucast_pkts, "
    "in_errors = EXCLUDED.in_errors, out_errors = EXCLUDED.out_errors, in_discards = EXCLUDED.in_discards, "
    "out_discards = EXCLUDED.out_discards, "
    "in_rate_bps = COALESCE(EXCLUDED.in_rate_bps, interface_stats_latest.in_rate_bps), "
    "out_rate_bps = COALESCE(EXCLUDED.out_rate_bps, interface_stats_latest.out_rate_bps), "
    "in_pps = COALESCE(EXCLUDED.in_pps, interface_stats_latest.in_pps), "
    "out_pps = COALESCE(EXCLUDED.out_pps, interface_stats_latest.out_pps), "
    "utilization_pct = COALESCE(EXCLUDED.utilization_pct, interface_stats_latest.utilization_pct), "
    "speed_mbps = COALESCE(EXCLUDED.speed_mbps, interface_stats_latest.speed_mbps)";

// Explicit types per column: uuid, uuid, int, timestamptz, eight bigint, five float8, int.
constexpr std::string_view kLatestCasts[kLatestStatsColumns] = {
    "uuid",   "uuid",   "integer", "timestamptz", "bigint", "bigint", "bigint", "bigint", "bigint",
    "bigint", "bigint", "bigint",  "float8",      "float8", "float8", "float8", "float8", "integer"};

// Binds one sample in the order of kLatestColumns, for the tuple written by LatestTuple. It must
// add exactly kLatestStatsColumns values, so the missing time still takes a place as a null.
void AddLatestArgs(Args& a, const store::InterfaceStats& s) {
  a.Add(s.InterfaceID).Add(s.DeviceID).Add(s.IfIndex);
  // A sample without a time is stamped by the database.
  if (s.CollectedAt == Time{}) a.AddNull();
  else a.Add(s.CollectedAt);
  // Absent optionals have to be bound too, as nulls: skipping one would shift the later values
  // onto the wrong columns.
  a.Add(s.InOctets).Add(s.OutOctets).Add(s.InUcastPkts).Add(s.OutUcastPkts).Add(s.InErrors).Add(s.OutErrors);
  a.Add(s.InDiscards).Add(s.OutDiscards);
  a.Add(s.InRateBps).Add(s.OutRateBps).Add(s.InPps).Add(s.OutPps).Add(s.UtilizationPct).Add(s.SpeedMbps);
}

// One row of the batch as a JSON object; absent values are null. IDs are checked as
// UUIDs by the statement's column types; a text that is not one fails the statement.
void AppendJSONText(std::string& out, std::string_view s) {
  // Writes a quoted JSON string. Bytes from 0x20 up, apart from the quote and the backslash, are
  // copied unchanged, so UTF-8 sequences pass through whole.
  out += '"';
  for (char ch : s) {
    // Left unescaped, these two characters would end the string early or change the character that
    // follows.
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(ch));
    } else {
      out += ch;
    }
  }
  out += '"';
}

// Serves both the integer counters and the floating-point rates; the finite check is compiled for
// floating-point types alone.
template <typename T>
void AppendJSONNumber(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
    return;
  }
  if constexpr (std::is_floating_point_v<T>) {
    // JSON has no spelling for NaN or infinity, and one such token would make the server reject
    // the whole array. As null, the value falls to the COALESCE in kLatestConflict and the stored
    // rate is kept.
    if (!std::isfinite(*v)) {
      out += "null";
      return;
    }
    out += fmt::format("{}", *v);
  } else {
    out += fmt::format("{}", *v);
  }
}

// Appends one object whose keys must equal the column names in LatestJSONUpsert's record
// definition. json_to_recordset matches by name and gives null for a key it does not find, so a
// misspelled key would lose data without an error.
void AppendLatestJSON(std::string& out, const store::InterfaceStats& s) {
  out += "{\"interface_id\":";
  AppendJSONText(out, s.InterfaceID);
  out += ",\"device_id\":";
  AppendJSONText(out, s.DeviceID);
  out += fmt::format(",\"if_index\":{},\"collected_at\":", s.IfIndex);
  // The null is turned into the database's time by the COALESCE around v.collected_at.
  if (s.CollectedAt == Time{}) out += "null";
  else AppendJSONText(out, FormatRFC3339(s.CollectedAt));
  // Pointers to the optionals avoid copying them; they stay valid because s outlives the loop.
  const std::pair<const char*, const std::optional<int64_t>*> counters[] = {
      {"in_octets", &s.InOctets},       {"out_octets", &s.OutOctets}, {"in_ucast_pkts", &s.InUcastPkts},
      {"out_ucast_pkts", &s.OutUcastPkts}, {"in_errors", &s.InErrors},   {"out_errors", &s.OutErrors},
      {"in_discards", &s.InDiscards},   {"out_discards", &s.OutDiscards}};
  for (const auto& [k, v] : counters) {
    out += fmt::format(",\"{}\":", k);
    AppendJSONNumber(out, *v);
  }
  // Kept apart from the counters because the element type differs, which selects the
  // floating-point branch of AppendJSONNumber.
  const std::pair<const char*, const std::optional<double>*> rates[] = {
      {"in_rate_bps", &s.InRateBps}, {"out_rate_bps", &s.OutRateBps}, {"in_pps", &s.InPps},
      {"out_pps", &s.OutPps},        {"utilization_pct", &s.UtilizationPct}};
  for (const auto& [k, v] : rates) {
    out += fmt::format(",\"{}\":", k);
    AppendJSONNumber(out, *v);
  }
  out += ",\"speed_mbps\":";
  AppendJSONNumber(out, s.SpeedMbps);
  out += '}';
}

// Builds one VALUES tuple whose placeholders start at `first`. With first = 1 it gives ($1::uuid,
// $2::uuid, $3::integer, COALESCE($4::timestamptz, NOW()), and so on up to $18::integer.
std::string LatestTuple(size_t first) {
  std::string out = "(";
  for (size_t c = 0; c < kLatestStatsColumns; ++c) {
    if (c) out += ", ";
    // Index 3 is collected_at, the fourth column. The cast stays inside COALESCE so that a null
    // parameter still has a type.
    if (c == 3) out += fmt::format("COALESCE(${}::timestamptz, NOW())", first + c);
    else out += fmt::format("${}::{}", first + c, kLatestCasts[c]);
  }
  out += ")";
  return out;
}

// Several rows of one interface in one statement cannot both update it; the last one
// read is the newest.
template <typename T, typename Key>
std::vector<const T*> LastPerKey(const std::vector<T>& rows, Key key) {
  // Two passes: the first notes the last index of each key, the second keeps the rows standing at
  // those indexes. For keys A, B, A the map ends as A=2, B=1 and the result is B, then the second
  // A. The pointers refer into `rows`, which must outlive the result and not be resized.
  std::unordered_map<std::string, size_t> last;
  last.reserve(rows.size());
  // A later row overwrites the index of an earlier one. Position decides, no timestamp is
  // compared, so callers must pass the rows oldest first.
  for (size_t i = 0; i < rows.size(); ++i) last[key(rows[i])] = i;
  std::vector<const T*> out;
  out.reserve(last.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (last[key(rows[i])] == i) out.push_back(&rows[i]);
  return out;
}

// Column order is shared with ScanStats and with the longer Scan in ListLatestStatsByDevice. The
// aliases s and i must be supplied by the FROM clause that a caller appends. The text must begin
// with "SELECT ", because ListLatestStatsByDevice cuts off those seven characters.
constexpr std::string_view kStatsSelect =
    "SELECT s.interface_id::text, s.device_id::text, s.if_index, s.collected_at, s.in_octets, s.out_octets, "
    "s.in_ucast_pkts, s.out_ucast_pkts, s.in_errors, s.out_errors, s.in_discards, s.out_discards, "
    "s.in_rate_bps, s.out_rate_bps, s.in_pps, s.out_pps, s.utilization_pct, COALESCE(i.if_name, ''), "
    "s.speed_mbps";

// Reads a row selected with kStatsSelect, strictly by position. IfName comes before SpeedMbps
// here, as in the select list.
Status ScanStats(const Row& r, store::InterfaceStats& s) {
  auto st = r.Scan(s.InterfaceID, s.DeviceID, s.IfIndex, s.CollectedAt, s.InOctets, s.OutOctets, s.InUcastPkts,
                   s.OutUcastPkts, s.InErrors, s.OutErrors, s.InDiscards, s.OutDiscards, s.InRateBps, s.OutRateBps,
                   s.InPps, s.OutPps, s.UtilizationPct, s.IfName, s.SpeedMbps);
  // The select list has no ID of its own; the interface ID stands in for it. On a failed scan the
  // value is meaningless, and callers return the error instead of the struct.
  s.ID = s.InterfaceID;
  return st;
}

// The interface of one link end: the link's own, or the first interface of the
// device that faces the other end's router in the link's area.
std::string EndInterface(std::string_view own_col, std::string_view device_col, std::string_view far_router) {
  // The column names are pasted into the SQL as text, so they must be constants from this code and
  // not input. If the far router is null, the comparison with peer_id matches nothing and the end
  // has no interface. ORDER BY i.id makes the choice repeatable when several interfaces qualify.
  return fmt::format(
      "COALESCE(l.{}, (SELECT i.id FROM interface i WHERE i.device_id = l.{} AND i.peer_id = {} "
      "AND i.area_id = l.area_id ORDER BY i.id LIMIT 1))",
      own_col, device_col, far_router);
}

// `end_value` gives one end's value from the interface ID "%s".
std::string LinkUtilizationSQL(std::string_view src_value, std::string_view dst_value) {
  // Both arguments are subqueries holding one {} placeholder, filled with e.sid or e.did. The
  // LATERAL join works out the two end interfaces per link so the subqueries can refer to them.
  // The higher end wins: with no value at the source and 37.5 at the destination the result is
  // 37.5, while a link without a value at either end is left out. IS DISTINCT FROM keeps links
  // whose state is null, and the LEFT JOIN keeps links without a known destination device.
  return fmt::format(
      "SELECT q.id::text, GREATEST(COALESCE(q.sv, 0), COALESCE(q.dv, 0)), q.sn, q.sr, q.tn, q.tr FROM ("
      "SELECT l.id, ({0}) AS sv, ({1}) AS dv, COALESCE(sd.hostname, '') AS sn, "
      "COALESCE(host(sd.router_id), '') AS sr, COALESCE(dd.hostname, '') AS tn, "
      "COALESCE(host(dd.router_id), '') AS tr "
      "FROM link l JOIN device sd ON sd.id = l.source_device_id "
      "LEFT JOIN device dd ON dd.id = l.destination_device_id "
      "CROSS JOIN LATERAL (SELECT {2} AS sid, {3} AS did) e "
      "WHERE l.area_id = ANY($1::uuid[]) AND l.state IS DISTINCT FROM 'down') q "
      "WHERE q.sv IS NOT NULL OR q.dv IS NOT NULL",
      fmt::format(fmt::runtime(src_value), "e.sid"), fmt::format(fmt::runtime(dst_value), "e.did"),
      EndInterface("source_interface_id", "source_device_id", "dd.router_id"),
      EndInterface("destination_interface_id", "destination_device_id", "sd.router_id"));
}

// Shared by the latest and the historical reads, since LinkUtilizationSQL fixes their column
// order; `phrase` tells the two apart in the error text.
Result<std::vector<store::LinkUtilization>> ScanLinkUtilization(const Rows& rows, std::string_view phrase) {
  std::vector<store::LinkUtilization> out;
  out.reserve(rows.size());
  for (Row r : rows) {
    store::LinkUtilization u;
    // The first failing row discards the rows already read: the caller gets an error, not a
    // partial list.
    if (auto st = r.Scan(u.LinkID, u.UtilizationPct, u.SourceName, u.SourceRouterID, u.TargetName,
                         u.TargetRouterID);
        !st)
      return FailWrap(st.error(), phrase);
    out.push_back(std::move(u));
  }
  return out;
}

// A chunk goes as one binary array a column, unnested in step into rows: the server
// reads each element with its type's receive function and parses no text, which for
// a few thousand rows costs less than the rows' JSON or array literals. Rows of an
// interface that no longer exists are left out, as the JSON form does.
const std::string& LatestBinaryUpsert() {
  // A function-local static, so the text is formatted on the first call and reused, with
  // initialisation that C++ makes thread-safe. $1 to $18 follow the order in which
  // BindLatestBinary adds its arrays. The arrays must have equal lengths, because unnest pairs
  // them by position and would fill a shorter one with nulls.
  static const std::string sql = fmt::format(
      "INSERT INTO interface_stats_latest ({0}) SELECT v.interface_id, v.device_id, v.if_index, "
      "COALESCE(v.collected_at, NOW()), v.in_octets, v.out_octets, v.in_ucast_pkts, v.out_ucast_pkts, v.in_errors, "
      "v.out_errors, v.in_discards, v.out_discards, v.in_rate_bps, v.out_rate_bps, v.in_pps, v.out_pps, "
      "v.utilization_pct, v.speed_mbps FROM (SELECT unnest($1::uuid[]) AS interface_id, unnest($2::uuid[]) AS "
      "device_id, unnest($3::integer[]) AS if_index, unnest($4::timestamptz[]) AS collected_at, "
      "unnest($5::bigint[]) AS in_octets, unnest($6::bigint[]) AS out_octets, unnest($7::bigint[]) AS in_ucast_pkts, "
      "unnest($8::bigint[]) AS out_ucast_pkts, unnest($9::bigint[]) AS in_errors, unnest($10::bigint[]) AS "
      "out_errors, unnest($11::bigint[]) AS in_discards, unnest($12::bigint[]) AS out_discards, "
      "unnest($13::float8[]) AS in_rate_bps, unnest($14::float8[]) AS out_rate_bps, unnest($15::float8[]) AS in_pps, "
      "unnest($16::float8[]) AS out_pps, unnest($17::float8[]) AS utilization_pct, unnest($18::integer[]) AS "
      "speed_mbps) AS v WHERE EXISTS (SELECT 1 FROM interface i WHERE i.id = v.interface_id){1}",
      kLatestColumns, kLatestConflict);
  return sql;
}

// The JSON form, for a chunk with an ID that is no UUID: the server refuses it with
// its own words.
const std::string& LatestJSONUpsert() {
  // Takes the whole chunk as one parameter. The select list, the EXISTS filter and the conflict
  // clause mirror LatestBinaryUpsert, so a change to one form belongs in the other as well.
  static const std::string sql = fmt::format(
      "INSERT INTO interface_stats_latest ({0}) SELECT v.interface_id, v.device_id, "
      "v.if_index, COALESCE(v.collected_at, NOW()), v.in_octets, v.out_octets, "
      "v.in_ucast_pkts, v.out_ucast_pkts, v.in_errors, v.out_errors, v.in_discards, "
      "v.out_discards, v.in_rate_bps, v.out_rate_bps, v.in_pps, v.out_pps, "
      "v.utilization_pct, v.speed_mbps FROM json_to_recordset($1::json) AS v ("
      "interface_id uuid, device_id uuid, if_index integer, collected_at timestamptz, "
      "in_octets bigint, out_octets bigint, in_ucast_pkts bigint, out_ucast_pkts bigint, "
      "in_errors bigint, out_errors bigint, in_discards bigint, out_discards bigint, "
      "in_rate_bps float8, out_rate_bps float8, in_pps float8, out_pps float8, "
      "utilization_pct float8, speed_mbps integer) "
      "WHERE EXISTS (SELECT 1 FROM interface i WHERE i.id = v.interface_id){1}",
      kLatestColumns, kLatestConflict);
  return sql;
}

// Builds the JSON array for LatestJSONUpsert, which UpsertLatestStatsBatch uses when
// BindLatestBinary returns false.
std::string LatestJSON(std::span<const store::InterfaceStats* const> chunk) {
  std::string json;
  // A size estimate per row to limit reallocations; longer rows merely make the string grow.
  json.reserve(chunk.size() * 420);
  json += '[';
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (i) json += ',';
    AppendLatestJSON(json, *chunk[i]);
  }
  json += ']';
  return json;
}

// In the order of LatestBinaryUpsert's arrays; false when an ID is not a UUID. A
// rate that is not finite is stored as absent, as in the JSON form.
bool BindLatestBinary(std::span<const store::InterfaceStats* const> chunk, Args& args) {
  namespace pb = pgbinary;
  // One writer per column, each sized for n elements. The last constructor argument is the element
  // width in bytes: 16 for a uuid, 4 for an int4, 8 for the timestamps, bigints and floats. Each
  // pass of the row loop must add exactly one element, value or null, to each writer, or the
  // columns would slip against each other.
  const size_t n = chunk.size();
  pb::ArrayWriter iface(pb::kUUIDOID, n, 16), device(pb::kUUIDOID, n, 16), if_index(pb::kInt4OID, n, 4),
      at(pb::kTimestampTZOID, n, 8), speed(pb::kInt4OID, n, 4);
  std::vector<pb::ArrayWriter> counters, rates;
  counters.reserve(8);
  rates.reserve(5);
  for (int k = 0; k < 8; ++k) counters.emplace_back(pb::kInt8OID, n, 8);
  for (int k = 0; k < 5; ++k) rates.emplace_back(pb::kFloat8OID, n, 8);
  // `id` is reused from row to row. last_device_bytes holds the parsed form of the device ID that
  // last_device views.
  std::string id, last_device_bytes;
  std::string_view last_device;
  for (size_t i = 0; i < n; ++i) {
    const store::InterfaceStats& s = *chunk[i];
    // Returning here leaves args untouched, since nothing is bound before the loop has finished;
    // the caller can then switch to the JSON form.
    if (!pb::ParseUUID(s.InterfaceID, id)) return false;
    iface.Raw(id);
    // A chunk is mostly a few devices' rows in runs: each device ID is parsed once a run.
    if (i == 0 || s.DeviceID != last_device) {
      // Runs for the first row and whenever the ID differs from the previous row's. For device IDs
      // D1, D1, D2, D1 it parses three times, so interleaved devices cost more but give the same
      // result.
      if (!pb::ParseUUID(s.DeviceID, last_device_bytes)) return false;
      // A view, not a copy: it points into the caller's row, which stays in place for the whole
      // loop.
      last_device = s.DeviceID;
    }
    device.Raw(last_device_bytes);
    if_index.Int4(s.IfIndex);
    // A null element, not a client time, so that the statement's COALESCE puts the database's
    // NOW() in its place.
    if (s.CollectedAt == Time{}) at.Null();
    else at.TimestampMicros(pb::TimestampMicrosOf(s.CollectedAt.time_since_epoch().count()));
    // The order must follow $5 to $12 of LatestBinaryUpsert. Swapping two entries would still
    // type-check, as they are all bigint, and would store counters under the wrong names.
    const std::optional<int64_t>* cs[] = {&s.InOctets,  &s.OutOctets, &s.InUcastPkts,  &s.OutUcastPkts,
                                          &s.InErrors,  &s.OutErrors, &s.InDiscards,   &s.OutDiscards};
    for (int k = 0; k < 8; ++k) {
      if (*cs[k]) counters[k].Int8(**cs[k]);
      else counters[k].Null();
    }
    // These are $13 to $17, again told apart by position alone.
    const std::optional<double>* rs[] = {&s.InRateBps, &s.OutRateBps, &s.InPps, &s.OutPps, &s.UtilizationPct};
    for (int k = 0; k < 5; ++k) {
      // The null makes the upsert keep the previously stored rate, where a NaN would overwrite it.
      if (*rs[k] && std::isfinite(**rs[k])) rates[k].Float8(**rs[k]);
      else rates[k].Null();
    }
    if (s.SpeedMbps) speed.Int4(*s.SpeedMbps);
    else speed.Null();
  }
  // From here on nothing returns false, so args holds either the complete set of arrays or none.
  args.Reserve(kLatestStatsColumns);
  args.AddBinary(iface.Finish());
  args.AddBinary(device.Finish());
  args.AddBinary(if_index.Finish());
  args.AddBinary(at.Finish());
  // Eight arrays follow the four above, then five rates and the speed: 4 + 8 + 5 + 1 = 18.
  for (auto& w : counters) args.AddBinary(w.Finish());
  for (auto& w : rates) args.AddBinary(w.Finish());
  args.AddBinary(speed.Finish());
  return true;
}

// Ends in a space so that a VALUES list or a SELECT can follow directly. Twelve columns are filled
// from seven bound values: the utilisation and the two bit rates go into both their max and avg
// columns, while the hour and the sample count come from the statement.
constexpr std::string_view kBucketInsert =
    "INSERT INTO utilization_history (interface_id, device_id, bucket_time, max_util, avg_util, samples, "
    "max_in_bps, avg_in_bps, max_out_bps, avg_out_bps, in_errors_total, out_errors_total) ";

// Every right-hand side reads the row as stored; the bit-rate means are integer
// arithmetic (truncated), a missing value on either side leaves the other.
constexpr std::string_view kBucketConflict =
    " ON CONFLICT (interface_id, bucket_time) DO UPDATE SET "
    "max_util = GREATEST(utilization_history.max_util, EXCLUDED.max_util), "
    "avg_util = (utilization_history.avg_util * utilization_history.samples + EXCLUDED.avg_util) / "
    "(utilization_history.samples + 1), "
    "samples = utilization_history.samples + 1, "
    "max_in_bps = GREATEST(utilization_history.max_in_bps, EXCLUDED.max_in_bps), "
    "max_out_bps = GREATEST(utilization_history.max_out_bps, EXCLUDED.max_out_bps), "
    "avg_in_bps = CASE WHEN utilization_history.avg_in_bps IS NULL THEN EXCLUDED.avg_in_bps "
    "WHEN EXCLUDED.avg_in_bps IS NULL THEN utilization_history.avg_in_bps "
    "ELSE (utilization_history.avg_in_bps * utilization_history.samples + EXCLUDED.avg_in_bps) / "
    "(utilization_history.samples + 1) END, "
    "avg_out_bps = CASE WHEN utilization_history.avg_out_bps IS NULL THEN EXCLUDED.avg_out_bps "
    "WHEN EXCLUDED.avg_out_bps IS NULL THEN utilization_history.avg_out_bps "
    "ELSE (utilization_history.avg_out_bps * utilization_history.samples + EXCLUDED.avg_out_bps) / "
    "(utilization_history.samples + 1) END, "
    "in_errors_total = COALESCE(EXCLUDED.in_errors_total, utilization_history.in_errors_total), "
    "out_errors_total = COALESCE(EXCLUDED.out_errors_total, utilization_history.out_errors_total)";

// The start of the database's current hour in UTC.
constexpr std::string_view kCurrentHour = "(date_trunc('hour', NOW() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC')";

// The order matches $1 to $7 in UpsertUtilizationBucket and the alias list (iid, did, u, ib, ob,
// ie, oe) in UpsertUtilizationBuckets.
void AddBucketArgs(Args& a, const std::string& interface_id, const std::string& device_id, double util,
                   const store::UtilizationBucketOpt& o) {
  a.Add(interface_id).Add(device_id).Add(util).Add(o.InBps).Add(o.OutBps).Add(o.InErrors).Add(o.OutErrors);
}

}  // namespace

// Writes one sample. Unlike the batch statements it has no EXISTS filter, so a foreign key
// violation comes back as an error; UpsertLatestStatsBatch looks for it when it sends a single row
// through here.
Status Store::UpsertLatestStats(const Context& ctx, const store::InterfaceStats& s) {
  Args a;
  a.Reserve(kLatestStatsColumns);
  AddLatestArgs(a, s);
  auto tag = Exec(ctx,
                  fmt::format("INSERT INTO interface_stats_latest ({}) VALUES {}{}", kLatestColumns, LatestTuple(1),
                              kLatestConflict),
                  a);
  if (!tag) return FailWrap(tag.error(), "upsert latest stats");
  return Ok();
}

// Reduces the input to one row per interface and writes it in chunks. The first failing chunk ends
// the call, and later chunks are not sent.
Status Store::UpsertLatestStatsBatch(const Context& ctx, const std::vector<store::InterfaceStats>& rows) {
  if (rows.empty()) return Ok();
  // Must happen before the split into chunks: PostgreSQL refuses an ON CONFLICT DO UPDATE that
  // touches the same row twice in one statement.
  auto unique = LastPerKey(rows, [](const store::InterfaceStats& s) -> const std::string& { return s.InterfaceID; });
  // Gives the single-row statement the outcome the chunked forms get from their EXISTS filter: a
  // sample whose interface is gone is skipped and not reported.
  auto single = [&](const store::InterfaceStats& s) -> Status {
    auto st = UpsertLatestStats(ctx, s);
    // The interface was deleted between the poll and the write.
    if (!st && store::IsForeignKeyViolation(st.error())) return Ok();
    return st;
  };
  // With 8,000 distinct interfaces the chunks hold 3640, 3640 and 720 rows.
  for (size_t start = 0; start < unique.size(); start += kLatestStatsChunk) {
    std::span<const store::InterfaceStats* const> chunk(unique.data() + start,
                                                        std::min(kLatestStatsChunk, unique.size() - start));
    // A lone row, or a last chunk of one (3641 interfaces), uses the plain VALUES statement and
    // needs no arrays.
    if (chunk.size() == 1) {
      if (auto st = single(*chunk[0]); !st) return FailWrap(st.error(), "upsert latest stats batch");
      continue;
    }
    Args args;
    // The bind attempt runs first and its result picks the statement. After a false, args is still
    // empty and is not used; the JSON form gets its own arguments.
    auto tag = BindLatestBinary(chunk, args) ? Exec(ctx, LatestBinaryUpsert(), args)
                                             : Exec(ctx, LatestJSONUpsert(), Args(LatestJSON(chunk)));
    if (!tag) return FailWrap(tag.error(), "upsert latest stats batch");
  }
  return Ok();
}

Result<store::InterfaceStats> Store::GetLatestStatsByInterfaceID(const Context& ctx,
                                                                 const std::string& interface_id) {
  // The inner join is needed for if_name, which the statistics table does not supply.
  auto rows = QueryRow(ctx,
                       fmt::format("{} FROM interface_stats_latest s JOIN interface i ON i.id = s.interface_id "
                                   "WHERE s.interface_id = $1::uuid",
                                   kStatsSelect),
                       Args(interface_id));
  if (!rows) return FailWrap(rows.error(), "get latest stats by interface id");
  store::InterfaceStats s;
  if (auto st = ScanStats((*rows)[0], s); !st) return FailWrap(st.error(), "get latest stats by interface id");
  return s;
}

Result<store::InterfaceStats> Store::GetLatestInterfaceStats(const Context& ctx, const std::string& interface_id) {
  return GetLatestStatsByInterfaceID(ctx, interface_id);
}

// Finds the interface by what is known about a link end: its device, the address of the peer it
// faces and the area.
Result<store::InterfaceStats> Store::GetLatestStatsByLinkEndpoint(const Context& ctx, const std::string& device_id,
                                                                  const std::string& peer_address,
                                                                  const std::string& area_id) {
  // Several interfaces can match; the lowest interface ID is taken, the same tie-break as in
  // EndInterface. Here it is applied after the join, so it picks among interfaces that have
  // statistics.
  auto rows = QueryRow(ctx,
                       fmt::format("{} FROM interface_stats_latest s JOIN interface i ON i.id = s.interface_id "
                                   "WHERE i.device_id = $1::uuid AND i.peer_id = $2::inet AND i.area_id = $3::uuid "
                                   "ORDER BY i.id LIMIT 1",
                                   kStatsSelect),
                       Args(device_id, peer_address, area_id));
  if (!rows) return FailWrap(rows.error(), "get latest stats by link endpoint");
  store::InterfaceStats s;
  if (auto st = ScanStats((*rows)[0], s); !st) return FailWrap(st.error(), "get latest stats by link endpoint");
  return s;
}

Result<std::vector<store::InterfaceStats>> Store::ListLatestStatsByDevice(const Context& ctx,
                                                                          const std::string& device_id) {
  // One row per ifIndex: a row without a BGP peer first, then the peer state
  // descending, then the newest sample.
  auto rows = Query(ctx,
                    fmt::format("SELECT DISTINCT ON (s.if_index) {}, COALESCE(host(bp.peer_ip), ''), bp.peer_as, "
                                "COALESCE(bp.peer_type, ''), COALESCE(pd.hostname, ''), COALESCE(bp.state, '') "
                                "FROM interface_stats_latest s JOIN interface i ON i.id = s.interface_id "
                                "LEFT JOIN bgp_peer bp ON bp.device_id = s.device_id "
                                "AND host(bp.local_ip) = host(i.ip_address) "
                                "LEFT JOIN device pd ON host(pd.router_id) = host(bp.peer_ip) AND pd.id <> s.device_id "
                                "WHERE s.device_id = $1::uuid "
                                "ORDER BY s.if_index, bp.state DESC NULLS FIRST, s.collected_at DESC",
                                std::string_view(kStatsSelect).substr(7)),
                    Args(device_id));
  // The select list is kStatsSelect without its leading SELECT, so that DISTINCT ON can come
  // first, followed by five BGP columns. The LEFT JOINs keep interfaces without a peer, whose peer
  // texts become empty and whose peer AS is null.
  if (!rows) return FailWrap(rows.error(), "list latest stats by device");
  std::vector<store::InterfaceStats> out;
  out.reserve(rows->size());
  for (Row r : *rows) {
    store::InterfaceStats s;
    // ScanStats is not reused because the row has five more columns; the first nineteen must stay
    // in the same order as there.
    auto st = r.Scan(s.InterfaceID, s.DeviceID, s.IfIndex, s.CollectedAt, s.InOctets, s.OutOctets, s.InUcastPkts,
                     s.OutUcastPkts, s.InErrors, s.OutErrors, s.InDiscards, s.OutDiscards, s.InRateBps, s.OutRateBps,
                     s.InPps, s.OutPps, s.UtilizationPct, s.IfName, s.SpeedMbps, s.BGPPeerIP, s.BGPPeerAS,
                     s.BGPPeerType, s.BGPPeerHostname, s.BGPPeerState);
    if (!st) return FailWrap(st.error(), "scan latest stats");
    s.ID = s.InterfaceID;
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<store::LinkUtilization>> Store::ListLinkUtilization(const Context& ctx,
                                                                       const std::vector<std::string>& area_ids) {
  // interface_id is the table's conflict key, so this scalar subquery yields at most one row, or
  // null for an interface without statistics.
  constexpr std::string_view kLatest = "SELECT utilization_pct FROM interface_stats_latest WHERE interface_id = {}";
  auto rows = Query(ctx, LinkUtilizationSQL(kLatest, kLatest), Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "list link utilization");
  return ScanLinkUtilization(*rows, "scan link utilization");
}

// Same shape as ListLinkUtilization, but each end's value is an aggregate over the last 24 hours
// of buckets: the highest maximum for "peak", the mean of the hourly means for "average".
Result<std::vector<store::LinkUtilization>> Store::ListLinkUtilizationHistorical(
    const Context& ctx, const std::vector<std::string>& area_ids, const std::string& mode) {
  std::string_view aggregate;
  // The mode picks one of two fixed SQL fragments and never becomes SQL text itself; an unknown
  // mode returns kInvalid before a query is sent.
  if (mode == "peak") aggregate = "max(max_util)";
  else if (mode == "average") aggregate = "avg(avg_util)";
  else return Fail(Code::kInvalid, fmt::format("invalid utilization history mode: {}", mode));
  // The doubled braces come out of this format call as a single {}, the placeholder
  // LinkUtilizationSQL fills later. An aggregate over no buckets is null, so an interface without
  // recent history counts as having no value, not as zero.
  const std::string end = fmt::format(
      "SELECT {} FROM utilization_history WHERE interface_id = {{}} AND bucket_time >= NOW() - INTERVAL '24 hours'",
      aggregate);
  auto rows = Query(ctx, LinkUtilizationSQL(end, end), Args(area_ids));
  if (!rows) return FailWrap(rows.error(), fmt::format("list link utilization historical ({})", mode));
  return ScanLinkUtilization(*rows, "scan link utilization historical");
}

// Adds one sample to the interface's bucket for the current hour. The hour is the database's, so
// the sample belongs to the time of writing, not of polling.
Status Store::UpsertUtilizationBucket(const Context& ctx, const std::string& interface_id,
                                      const std::string& device_id, double utilization,
                                      const std::vector<store::UtilizationBucketOpt>& opts) {
  Args a;
  a.Reserve(kBucketColumns);
  // Just the first entry of opts is read; without one, a default-constructed set of optional
  // values is bound.
  AddBucketArgs(a, interface_id, device_id, utilization, opts.empty() ? store::UtilizationBucketOpt{} : opts[0]);
  // A first sample opens the bucket with max and average equal and samples = 1; later ones go
  // through kBucketConflict. Example: average 40 over 3 samples plus a sample of 60 gives (40 * 3
  // + 60) / 4 = 45, with samples = 4. A repeated call therefore counts again, so a retry is not
  // neutral.
  auto tag = Exec(ctx,
                  fmt::format("{}VALUES ($1::uuid, $2::uuid, {}, $3::float8, $3::float8, 1, $4::bigint, $4::bigint, "
                              "$5::bigint, $5::bigint, $6::bigint, $7::bigint){}",
                              kBucketInsert, kCurrentHour, kBucketConflict),
                  a);
  if (!tag) return FailWrap(tag.error(), "upsert utilization bucket");
  return Ok();
}

// Folds one sample per interface into the current hour. Several samples of an interface in one
// call count once, with the last one's values.
Status Store::UpsertUtilizationBuckets(const Context& ctx, const std::vector<store::UtilizationSample>& samples) {
  if (samples.empty()) return Ok();
  auto unique =
      LastPerKey(samples, [](const store::UtilizationSample& s) -> const std::string& { return s.InterfaceID; });
  // The chunk size depends on the bind parameters a row needs, since here, unlike in the
  // latest-stats batch, each value is its own parameter.
  const size_t chunk_size = BatchChunkSize(kBucketColumns);
  for (size_t start = 0; start < unique.size(); start += chunk_size) {
    const size_t n = std::min(chunk_size, unique.size() - start);
    Args a;
    a.Reserve(n * kBucketColumns);
    std::string values;
    // An estimate of the text one tuple takes; the string grows if it is exceeded.
    values.reserve(n * 110);
    for (size_t i = 0; i < n; ++i) {
      const auto& s = *unique[start + i];
      // Number of the row's first placeholder; they are one-based and restart with each statement.
      // For i = 2 it is 1 + 2 * 7 = 15, so the third row uses $15 to $21.
      const size_t p = 1 + i * kBucketColumns;
      if (i) values += ", ";
      // The casts are needed because the tuples sit in a FROM (VALUES ...) list, where untyped
      // parameters would resolve to text and not fit the target columns.
      values += fmt::format("(${}::uuid, ${}::uuid, ${}::float8, ${}::bigint, ${}::bigint, ${}::bigint, ${}::bigint)",
                            p, p + 1, p + 2, p + 3, p + 4, p + 5, p + 6);
      AddBucketArgs(a, s.InterfaceID, s.DeviceID, s.Utilization, s.Opt);
    }
    // The VALUES list is wrapped in a SELECT so that rows of deleted interfaces can be filtered
    // out; with a plain insert one of them could fail the whole chunk. A bucket row left out this
    // way raises no error.
    auto tag = Exec(ctx,
                    fmt::format("{}SELECT v.iid, v.did, {}, v.u, v.u, 1, v.ib, v.ib, v.ob, v.ob, v.ie, v.oe "
                                "FROM (VALUES {}) AS v (iid, did, u, ib, ob, ie, oe) "
                                "WHERE EXISTS (SELECT 1 FROM interface i WHERE i.id = v.iid){}",
                                kBucketInsert, kCurrentHour, values, kBucketConflict),
                    a);
    if (!tag) return FailWrap(tag.error(), "upsert utilization buckets");
  }
  return Ok();
}

Result<std::vector<store::TrafficHistory>> Store::GetTrafficHistory(const Context& ctx,
                                                                    const std::string& interface_id, Time from,
                                                                    Time to) {
  // Both bounds are inclusive and compare with the start of a bucket: a range from 10:30 to 12:00
  // returns the 11:00 and 12:00 buckets, not the 10:00 one. The bit rates and error totals may be
  // null; the utilisation falls back to 0.
  auto rows = Query(ctx,
                    "SELECT bucket_time, max_in_bps, avg_in_bps, max_out_bps, avg_out_bps, COALESCE(max_util, 0), "
                    "in_errors_total, out_errors_total FROM utilization_history "
                    "WHERE interface_id = $1::uuid AND bucket_time >= $2 AND bucket_time <= $3 ORDER BY bucket_time",
                    Args(interface_id, from, to));
  if (!rows) return FailWrap(rows.error(), "get traffic history");
  std::vector<store::TrafficHistory> out;
  out.reserve(rows->size());
  for (Row r : *rows) {
    store::TrafficHistory h;
    if (auto st = r.Scan(h.BucketTime, h.MaxInBps, h.AvgInBps, h.MaxOutBps, h.AvgOutBps, h.UtilizationPct,
                         h.InErrorsTotal, h.OutErrorsTotal);
        !st)
      return FailWrap(st.error(), "scan traffic history");
    out.push_back(h);
  }
  return out;
}

Result<std::vector<store::UtilizationBucket>> Store::ListUtilizationHistory(const Context& ctx,
                                                                            const std::string& interface_id,
                                                                            Time from, Time to) {
  // Uses the same inclusive range on bucket starts as GetTrafficHistory, but returns the sample
  // count too, so a reader can judge how much an hourly average rests on.
  auto rows = Query(ctx,
                    "SELECT bucket_time, max_util, avg_util, samples FROM utilization_history "
                    "WHERE interface_id = $1::uuid AND bucket_time >= $2 AND bucket_time <= $3 ORDER BY bucket_time",
                    Args(interface_id, from, to));
  if (!rows) return FailWrap(rows.error(), "list utilization history");
  std::vector<store::UtilizationBucket> out;
  out.reserve(rows->size());
  for (Row r : *rows) {
    store::UtilizationBucket b;
    if (auto st = r.Scan(b.BucketTime, b.MaxUtil, b.AvgUtil, b.Samples); !st)
      return FailWrap(st.error(), "scan utilization bucket");
    out.push_back(b);
  }
  return out;
}

// Runs three queries in turn: the number of interfaces checked, the ranked hotspots, and the
// hourly timeline of those hotspots. Errors in the first two fail the call; the third may fail
// without losing the report.
Result<store::CongestionReport> Store::GetCongestionReport(const Context& ctx,
                                                           const std::vector<std::string>& area_ids, Time since,
                                                           double threshold) {
  store::CongestionReport report;
  // Restricts history to devices that belong to one of the areas. It is shared by the count and
  // the hotspot query, so both cover the same devices, and it requires area_ids to be $1 in both.
  constexpr std::string_view kMember =
      "uh.device_id IN (SELECT dam.device_id FROM device_area_membership dam WHERE dam.area_id = ANY($1::uuid[]))";
  {
    // Counts pairs of device and ifIndex, so two interface rows of a device that share an ifIndex
    // count once. The threshold plays no part here: quiet interfaces are counted as checked.
    auto rows = QueryRow(ctx,
                         fmt::format("SELECT count(*) FROM (SELECT DISTINCT uh.device_id, i.if_index "
                                     "FROM utilization_history uh JOIN interface i ON i.id = uh.interface_id "
                                     "WHERE uh.bucket_time >= $2 AND {}) x",
                                     kMember),
                         Args(area_ids, since));
    if (!rows) return FailWrap(rows.error(), "congestion report count");
    if (auto st = rows->Scan(report.InterfacesChecked); !st) return FailWrap(st.error(), "congestion report count");
  }
  // The window from `since` to now; its half splits the trend's two averages.
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(Now() - since);
  // Passed as $4 in seconds. For a window of 24 hours it is 86,400, so the trend compares the
  // buckets before and after since + 43,200 seconds.
  const double window_secs = static_cast<double>(window.count()) / 1e6;
  // `agg` keeps interfaces whose peak reaches the threshold and averages each half of the window.
  // `named` sets the trend with a 10% margin: for a first-half mean of 40, above 44 is increasing,
  // below 36 decreasing, and a half without data gives stable. `one` keeps the row with the
  // highest peak per device and interface name, using the ID where the name is empty. DISTINCT ON
  // needs its own ordering, so the ranking is applied again before the LIMIT.
  auto rows = Query(
      ctx,
      fmt::format(
          "WITH b AS (SELECT uh.interface_id, uh.device_id, uh.bucket_time, uh.max_util, uh.avg_util "
          "FROM utilization_history uh WHERE uh.bucket_time >= $2 AND {0}), "
          "agg AS (SELECT interface_id, device_id, max(max_util) AS peak, avg(avg_util) AS mean, "
          "count(*) FILTER (WHERE max_util >= $3) AS above, count(*) AS total, "
          "avg(avg_util) FILTER (WHERE bucket_time < $2 + make_interval(secs => $4::float8 / 2)) AS h1, "
          "avg(avg_util) FILTER (WHERE bucket_time >= $2 + make_interval(secs => $4::float8 / 2)) AS h2 "
          "FROM b GROUP BY interface_id, device_id HAVING max(max_util) >= $3), "
          "named AS (SELECT a.*, COALESCE(host(d.router_id), '') AS rid, COALESCE(d.hostname, '') AS hn, "
          "COALESCE(i.if_name, '') AS ifn, COALESCE(i.speed_mbps, 0) AS sp, "
          "CASE WHEN a.h1 IS NULL OR a.h2 IS NULL THEN 'stable' WHEN a.h2 > 1.1 * a.h1 THEN 'increasing' "
          "WHEN a.h2 < 0.9 * a.h1 THEN 'decreasing' ELSE 'stable' END AS trend "
          "FROM agg a JOIN device d ON d.id = a.device_id LEFT JOIN interface i ON i.id = a.interface_id), "
          "one AS (SELECT DISTINCT ON (device_id, COALESCE(NULLIF(ifn, ''), interface_id::text)) * FROM named "
          "ORDER BY device_id, COALESCE(NULLIF(ifn, ''), interface_id::text), peak DESC, above DESC) "
          "SELECT interface_id::text, device_id::text, rid, hn, ifn, sp, peak, mean, above, total, trend "
          "FROM one ORDER BY peak DESC, above DESC, interface_id LIMIT {1}",
          kMember, kMaxHotspots),
      Args(area_ids, since, threshold, window_secs));
  if (!rows) return FailWrap(rows.error(), "congestion report hotspots");
  // Maps an interface ID to its index in report.Hotspots. An index stays valid while the vector
  // grows, which a pointer or reference would not.
  std::map<std::string, size_t> by_interface;
  for (Row r : *rows) {
    store::CongestionHotspot h;
    if (auto st = r.Scan(h.InterfaceID, h.DeviceID, h.RouterID, h.Hostname, h.IfName, h.SpeedMbps, h.MaxUtil,
                         h.AvgUtil, h.HoursAbove, h.TotalHours, h.Trend);
        !st)
      return FailWrap(st.error(), "scan congestion hotspot");
    // Has to come before the push_back: size() is then the index the hotspot is about to get, and
    // h.InterfaceID has not yet been moved from.
    by_interface[h.InterfaceID] = report.Hotspots.size();
    report.Hotspots.push_back(std::move(h));
  }
  // Without hotspots there is nothing to draw a timeline for, so the third query is skipped; the
  // count is still returned.
  if (report.Hotspots.empty()) return report;
  // The timelines are a convenience: a failure keeps what was read.
  std::vector<std::string> ids;
  ids.reserve(by_interface.size());
  for (const auto& [id, _] : by_interface) ids.push_back(id);
  // One query for all the hotspots instead of one per interface. The order by bucket_time matters,
  // because the rows are appended to History as they arrive.
  auto timeline = Query(ctx,
                        "SELECT interface_id::text, bucket_time, max_util FROM utilization_history "
                        "WHERE interface_id = ANY($1::uuid[]) AND bucket_time >= $2 "
                        "ORDER BY interface_id, bucket_time",
                        Args(ids, since));
  if (!timeline) return report;
  for (Row r : *timeline) {
    std::string id;
    store::UtilizationBucket b;
    // Stops at the first unreadable row; the timeline entries appended so far stay in the report.
    if (!r.Scan(id, b.BucketTime, b.MaxUtil)) break;
    auto it = by_interface.find(id);
    // Appends to the hotspot through its stored index, leaving the ranking order of the list as
    // the second query gave it.
    if (it != by_interface.end()) report.Hotspots[it->second].History.push_back(b);
  }
  return report;
}

}  // namespace lantix::store::postgres
