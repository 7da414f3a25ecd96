// Segment-routing data learnt from IS-IS: one SR capability per device, and the
// prefix and adjacency SIDs of each area, written per snapshot and swept by cutoff.
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Bound values per row. Both SID tables also fill a seventh column, `updated_at`, but from NOW()
// and without a parameter.
constexpr size_t kSIDParams = 6;
// PostgreSQL allows at most 65535 parameters in one statement. With 6 per row, 10922 rows use
// 65532, and one more row would need 65538. Changing the parameters per row means working out the
// batch size again.
static_assert(Store::kSRBatchRows == 10922);

// "($1::uuid, $2::cidr, ..., NOW()), ($7::uuid, ...)" for `n` rows: row k uses the
// parameters 6k+1 to 6k+6 with the given casts, in order.
std::string SIDValues(size_t n, const std::string_view (&casts)[kSIDParams]) {
  std::string out;
  out.reserve(n * 80);
  for (size_t k = 0; k < n; ++k) {
    if (k) out += ", ";
    out += '(';
    for (size_t c = 0; c < kSIDParams; ++c) {
      // Numbers continue across rows: row 1, column 0 gives $7. Each value ends with a comma and a
      // space because NOW() always follows.
      fmt::format_to(std::back_inserter(out), "${}::{}, ", k * kSIDParams + c + 1, casts[c]);
    }
    out += "NOW())";
  }
  return out;
}

// Sends `items` in consecutive chunks of at most kSRBatchRows rows, one statement each,
// in list order; the first failure ends the call.
template <typename T, typename Bind>
Status UpsertSIDChunks(const Context& ctx, Store& s, const std::vector<T>& items,
                       std::string_view head, const std::string_view (&casts)[kSIDParams],
                       std::string_view tail, std::string_view phrase, Bind&& bind) {
  // A list of 25000 items goes out as 10922, 10922 and 3156 rows. An empty list sends nothing and
  // succeeds, which also avoids an INSERT with no VALUES.
  for (size_t start = 0; start < items.size(); start += Store::kSRBatchRows) {
    const size_t n = std::min(Store::kSRBatchRows, items.size() - start);
    std::string sql;
    sql.reserve(head.size() + tail.size() + n * 80);
    sql += head;
    sql += SIDValues(n, casts);
    sql += tail;
    Args args;
    args.Reserve(n * kSIDParams);
    // `bind` must add exactly six values per item, in the order of `casts`; one more or less would
    // shift the parameters of every later row.
    for (size_t i = start; i < start + n; ++i) bind(args, items[i]);
    // Chunks sent before the failing one are not undone here, so the caller has to expect a partly
    // written list unless it runs the call in a transaction.
    if (auto tag = s.Exec(ctx, sql, args); !tag) return FailWrap(tag.error(), phrase);
  }
  return Ok();
}

}  // namespace

// Replaces the device's single row as a whole. `updated_at` is refreshed even when nothing else
// changed, which is what keeps the row from being swept as stale.
Status Store::UpsertSRCapability(const Context& ctx, const store::SRCapability& cap) {
  static constexpr std::string_view kSQL =
      "INSERT INTO sr_capability (device_id, srgb_ranges, srlb_ranges, node_msd, updated_at)\n"
      "VALUES ($1::uuid, $2::jsonb, $3::jsonb, $4::smallint, NOW())\n"
      "ON CONFLICT (device_id) DO UPDATE SET srgb_ranges = EXCLUDED.srgb_ranges,\n"
      "    srlb_ranges = EXCLUDED.srlb_ranges, node_msd = EXCLUDED.node_msd, updated_at = NOW()";
  Args args;
  args.Add(cap.DeviceID);
  args.Add(cap.SRGBRanges);
  // An empty string is not valid JSON and the jsonb cast would reject it, so missing SRLB ranges
  // are stored as NULL. The SRGB ranges have no such branch and must hold valid JSON text.
  if (cap.SRLBRanges.empty()) args.AddNull();
  else args.Add(cap.SRLBRanges);
  args.Add(cap.NodeMSD);
  if (auto tag = Exec(ctx, kSQL, args); !tag) return FailWrap(tag.error(), "upsert sr capability");
  return Ok();
}

Status Store::UpsertSRPrefixSIDs(const Context& ctx, const std::string& area_id,
                                 const std::vector<store::SRPrefixSID>& sids) {
  // The casts, the column list and the order of the Add calls below describe the same six columns
  // and must be changed together.
  static constexpr std::string_view kCasts[kSIDParams] = {"uuid",     "cidr",     "integer",
                                                          "smallint", "smallint", "uuid"};
  // The SID value is not part of the conflict key, so a prefix advertised again with a new value
  // overwrites its row. Keys must be unique within a chunk, as PostgreSQL refuses to update one
  // row twice in a single ON CONFLICT statement.
  return UpsertSIDChunks(
      ctx, *this, sids,
      "INSERT INTO sr_prefix_sid (area_id, prefix, sid_value, algorithm, flags, adv_router_id, "
      "updated_at) VALUES ",
      kCasts,
      " ON CONFLICT (area_id, prefix, algorithm, adv_router_id) DO UPDATE SET "
      "sid_value = EXCLUDED.sid_value, flags = EXCLUDED.flags, updated_at = NOW()",
      "upsert sr prefix sids batch", [&](Args& a, const store::SRPrefixSID& p) {
        a.Add(area_id);
        a.Add(p.Prefix);
        a.Add(p.SIDValue);
        a.Add(p.Algorithm);
        a.Add(p.Flags);
        a.Add(p.AdvRouterID);
      });
}

Status Store::UpsertSRAdjSIDs(const Context& ctx, const std::string& area_id,
                              const std::vector<store::SRAdjSID>& sids) {
  static constexpr std::string_view kCasts[kSIDParams] = {"uuid",    "uuid",     "uuid",
                                                          "integer", "smallint", "smallint"};
  // Here the label is part of the conflict key. If an adjacency changes from label 24001 to 24002,
  // a second row is inserted and the old one stays until RemoveStaleSRAdjSIDs deletes it. The same
  // key twice in one chunk fails the statement.
  return UpsertSIDChunks(
      ctx, *this, sids,
      "INSERT INTO sr_adj_sid (area_id, device_id, neighbor_id, sid_label, flags, weight, "
      "updated_at) VALUES ",
      kCasts,
      " ON CONFLICT (area_id, device_id, neighbor_id, sid_label) DO UPDATE SET "
      "flags = EXCLUDED.flags, weight = EXCLUDED.weight, updated_at = NOW()",
      "upsert sr adj sids batch", [&](Args& a, const store::SRAdjSID& s) {
        a.Add(area_id);
        a.Add(s.DeviceID);
        a.Add(s.NeighborID);
        a.Add(s.SIDLabel);
        a.Add(s.Flags);
        a.Add(s.Weight);
      });
}

Result<std::unordered_map<std::string, std::string>> Store::GetSRCapabilitiesByDevices(
    const Context& ctx, const std::vector<std::string>& device_ids) {
  std::unordered_map<std::string, std::string> out;
  // Nothing can match an empty list, so the round trip is saved.
  if (device_ids.empty()) return out;
  auto rows = Query(ctx,
                    "SELECT device_id::text, srgb_ranges::text FROM sr_capability "
                    "WHERE device_id = ANY($1::uuid[])",
                    Args(device_ids));
  if (!rows) return FailWrap(rows.error(), "get sr capabilities by devices");
  for (Row row : *rows) {
    std::string id, srgb;
    if (auto st = row.Scan(id, srgb); !st) return FailWrap(st.error(), "scan sr capability row");
    // Maps device id to the SRGB ranges as JSON text. Devices without a capability row are simply
    // absent, so callers must look up with `find` rather than expect an entry per id.
    out.emplace(std::move(id), std::move(srgb));
  }
  return out;
}

// Meant to run after the upserts of a snapshot, with a cutoff no later than their NOW(), otherwise
// fresh rows would go too. The comparison is strict, so a row stamped exactly at the cutoff stays.
// Devices outside the list are left alone, however old their rows are.
Result<int64_t> Store::RemoveStaleSRCapability(const Context& ctx,
                                               const std::vector<std::string>& device_ids,
                                               Time cutoff) {
  // An empty list means no device to sweep, not all of them; the result is zero rows without a
  // statement.
  if (device_ids.empty()) return int64_t{0};
  auto tag = Exec(ctx,
                  "DELETE FROM sr_capability WHERE device_id = ANY($1::uuid[]) "
                  "AND updated_at < $2::timestamptz",
                  Args(device_ids, cutoff));
  if (!tag) return FailWrap(tag.error(), "remove stale sr capability");
  return tag->RowsAffected();
}

// Ownership follows the advertising router: only prefixes advertised by the listed devices, in
// this one area, can be removed.
Result<int64_t> Store::RemoveStaleSRPrefixSIDs(const Context& ctx, const std::string& area_id,
                                               const std::vector<std::string>& device_ids,
                                               Time cutoff) {
  if (device_ids.empty()) return int64_t{0};
  auto tag = Exec(ctx,
                  "DELETE FROM sr_prefix_sid WHERE area_id = $1::uuid "
                  "AND adv_router_id = ANY($2::uuid[]) AND updated_at < $3::timestamptz",
                  Args(area_id, device_ids, cutoff));
  if (!tag) return FailWrap(tag.error(), "remove stale sr prefix sids");
  return tag->RowsAffected();
}

// Matches on the device that owns the adjacency, not on its neighbor, so a listed neighbor alone
// does not put a row at risk.
Result<int64_t> Store::RemoveStaleSRAdjSIDs(const Context& ctx, const std::string& area_id,
                                            const std::vector<std::string>& device_ids,
                                            Time cutoff) {
  if (device_ids.empty()) return int64_t{0};
  auto tag = Exec(ctx,
                  "DELETE FROM sr_adj_sid WHERE area_id = $1::uuid "
                  "AND device_id = ANY($2::uuid[]) AND updated_at < $3::timestamptz",
                  Args(area_id, device_ids, cutoff));
  if (!tag) return FailWrap(tag.error(), "remove stale sr adj sids");
  return tag->RowsAffected();
}

Result<std::vector<store::SRPrefixSID>> Store::GetPrefixSIDsByPrefix(const Context& ctx,
                                                                     const std::string& area_id,
                                                                     const std::string& prefix) {
  // host() and masklen() always print "address/length", also for a /32 or /128,
  // which the plain text form of a cidr abbreviates nowhere but inet would.
  auto rows = Query(ctx,
                    "SELECT area_id::text, host(prefix) || '/' || masklen(prefix), sid_value, "
                    "algorithm, flags, adv_router_id::text, updated_at FROM sr_prefix_sid "
                    "WHERE area_id = $1::uuid AND prefix = $2::cidr",
                    Args(area_id, prefix));
  if (!rows) return FailWrap(rows.error(), "get prefix sids by prefix");
  std::vector<store::SRPrefixSID> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    store::SRPrefixSID p;
    if (auto st = row.Scan(p.AreaID, p.Prefix, p.SIDValue, p.Algorithm, p.Flags, p.AdvRouterID,
                           p.UpdatedAt);
        !st)
      return FailWrap(st.error(), "scan sr prefix sid row");
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace lantix::store::postgres
