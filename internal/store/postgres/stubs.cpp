// Stub networks: the prefixes each device advertises into an area, rewritten from
// every applied snapshot and swept when a snapshot no longer carries them.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "internal/store/postgres/batch.h"
#include "internal/store/postgres/store.h"
#include "internal/store/postgres/tables.h"

namespace lantix::store::postgres {

namespace {

// On a conflict the row keeps id, first_seen and created_at; a null collector in the
// new values clears the stored one.
constexpr std::string_view kStubConflict =
    "ON CONFLICT (network, device_id, area_id) DO UPDATE SET\n"
    "    cost = EXCLUDED.cost,\n"
    "    reported_by_collector_id = EXCLUDED.reported_by_collector_id,\n"
    "    last_seen = NOW(),\n"
    "    updated_at = NOW()";

// The conflict clause repeats kStubConflict, so change both together, or a lone record and a batch
// would refresh a row differently. DO UPDATE makes RETURNING give a row on the update path as well
// as on insert. first_seen is not among the columns set, so a known key returns the first_seen
// already stored.
constexpr std::string_view kUpsertStub =
    "INSERT INTO stub_network (network, device_id, cost, area_id, reported_by_collector_id)\n"
    "VALUES ($1::cidr, $2::uuid, $3::integer, $4::uuid, $5::uuid)\n"
    "ON CONFLICT (network, device_id, area_id) DO UPDATE SET\n"
    "    cost = EXCLUDED.cost,\n"
    "    reported_by_collector_id = EXCLUDED.reported_by_collector_id,\n"
    "    last_seen = NOW(),\n"
    "    updated_at = NOW()\n"
    "RETURNING id::text, first_seen, last_seen";

// The order here fixes $1 to $5 in kUpsertStub and must also match the column list in StubBatch,
// since both bind through this function.
void BindStub(Args& a, const StubNetwork& s) {
  a.Add(s.Network);
  a.Add(s.DeviceID);
  a.Add(s.Cost);
  a.Add(s.AreaID);
  a.Add(s.ReportedByCollectorID);
}

// Built once, on first use, and shared by later calls. key_columns names the same three columns as
// the conflict target; PostgreSQL refuses a statement that would update one row twice through ON
// CONFLICT, so a key repeated within one statement fails that statement.
const OrdinalBatch<StubNetwork>& StubBatch() {
  static const OrdinalBatch<StubNetwork> batch{
      .shape = {.table = "stub_network",
               .columns = {{"network", "{}::cidr"},
                           {"device_id", "{}::uuid"},
                           {"cost", "{}::integer"},
                           {"area_id", "{}::uuid"},
                           {"reported_by_collector_id", "{}::uuid"}},
               .on_conflict = kStubConflict,
               .key_columns = {"network", "device_id", "area_id"},
               .nullable_key_columns = {}},
      .phrase = "upsert stub networks batch",
      .bind = BindStub,
      .single = [](const Context& ctx, Store& s, StubNetwork& r) {
        // Goes through the one-row upsert, so a failure on this path carries "upsert stub network"
        // and not the batch's phrase.
        return s.UpsertStubNetwork(ctx, r);
      },
      .fill =
          [](StubNetwork& r, const std::string& id, Time first, Time last) {
            // Just the three values the database decides are copied back; the key, cost and
            // collector stay as the caller gave them.
            r.ID = id;
            r.FirstSeen = first;
            r.LastSeen = last;
          },
      .chunk = 0};
  return batch;
}

constexpr std::string_view kStubColumns =
    "SELECT id::text, network::text AS network, device_id::text, cost, area_id::text, "
    "first_seen, GREATEST(last_seen, sighting_seen_at) AS last_seen";

// Reads id, network, device_id, cost, area_id, first_seen, last_seen and, when
// `with_collector`, reported_by_collector_id.
Result<std::vector<StubNetwork>> ScanStubs(const Result<Rows>& rows, std::string_view query_phrase,
                                           std::string_view scan_phrase, bool with_collector) {
  // Callers pass the query's result unchecked, so a failed query is wrapped here, under its own
  // phrase to tell it from a scan failure.
  if (!rows) return FailWrap(rows.error(), query_phrase);
  std::vector<StubNetwork> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    StubNetwork s;
    Status st = row.Scan(s.ID, s.Network, s.DeviceID, s.Cost, s.AreaID, s.FirstSeen, s.LastSeen);
    // Columns count from zero, so 7 is the eighth, straight after the seven above. Without it the
    // record's collector stays unset, which then means "not read" and not "no collector".
    if (st && with_collector) st = row.ScanOne(7, s.ReportedByCollectorID);
    // One unreadable row fails the whole list; the rows gathered so far are dropped.
    if (!st) return FailWrap(st.error(), scan_phrase);
    out.push_back(std::move(s));
  }
  return out;
}

// Gives each stub network the time the renewal returned for it (id, last_seen) and
// returns those it returned nothing for: rows deleted since phase 1 read them.
template <class Rows>
Result<std::vector<StubNetwork*>> takeRenewedTimes(const Rows& rows, std::span<StubNetwork* const> stubs,
                                                   const char* what) {
  // Neither renewing statement orders its rows, so times are matched by id and not by position.
  // IDs compare as strings: a record must hold its ID in the form the server prints, or it counts
  // as missing.
  std::unordered_map<std::string, Time> seen;
  seen.reserve(rows.size());
  for (const Row& row : rows) {
    std::string id;
    Time last{};
    if (auto st = row.Scan(id, last); !st) return FailWrap(st.error(), what);
    seen.emplace(std::move(id), last);
  }
  // Records change from here on, after every row has been scanned, so a scan failure leaves all of
  // them as they were.
  std::vector<StubNetwork*> missing;
  for (StubNetwork* s : stubs) {
    auto it = seen.find(s->ID);
    if (it == seen.end()) {
      // The caller's own pointer goes back, with LastSeen untouched, so the caller can tell which
      // record has lost its row.
      missing.push_back(s);
      continue;
    }
    s->LastSeen = it->second;
  }
  return missing;
}

}  // namespace

// Inserts or refreshes one row and fills in the record's ID and times.
Status Store::UpsertStubNetwork(const Context& ctx, StubNetwork& stub) {
  Args args;
  args.Reserve(5);
  BindStub(args, stub);
  auto rows = QueryRow(ctx, kUpsertStub, args);
  if (!rows) return FailWrap(rows.error(), "upsert stub network");
  // Scanned into locals first, so a failed scan cannot leave the record half filled.
  std::string id;
  Time first{}, last{};
  if (auto st = rows->Scan(id, first, last); !st) return FailWrap(st.error(), "upsert stub network");
  stub.ID = std::move(id);
  stub.FirstSeen = first;
  stub.LastSeen = last;
  return Ok();
}

// Records are written through the pointers, so they must stay in place until this returns. No key
// may appear twice in one statement.
Status Store::UpsertStubNetworksBatch(const Context& ctx, std::span<StubNetwork* const> stubs) {
  return StubBatch().Run(ctx, *this, stubs);
}

// Writes every row it finds, unlike RenewStubNetworks. Cost and collector are neither compared nor
// stored, so pass just records whose values have not changed.
Result<std::vector<StubNetwork*>> Store::TouchStubNetworks(const Context& ctx,
                                                           std::span<StubNetwork* const> stubs) {
  if (stubs.empty()) return std::vector<StubNetwork*>{};
  std::vector<std::string> ids;
  ids.reserve(stubs.size());
  for (const StubNetwork* s : stubs) ids.push_back(s->ID);
  // NOW() is the transaction's start time, so touched rows and rows upserted in the same
  // transaction share one last_seen.
  auto rows = Query(ctx,
                    "UPDATE stub_network SET last_seen = NOW(), updated_at = NOW() WHERE id = ANY($1::uuid[]) "
                    "RETURNING id::text, last_seen",
                    Args(ids));
  if (!rows) return FailWrap(rows.error(), "touch stub networks");
  return takeRenewedTimes(*rows, stubs, "touch stub networks");
}

// Ties carried rows to the area's sighting, so later renewals under the same sighting need not
// write them: the lists take the later of last_seen and sighting_seen_at. A released row loses the
// tie and keeps sighting.Previous as its own last_seen, or it would seem to age from its last
// direct write. The three parts of the statement see one snapshot, and the updates run though the
// final SELECT reads neither. One needs sighting_id equal to $2 and the other distinct from it, so
// no row is updated by both.
Result<std::vector<StubNetwork*>> Store::RenewStubNetworks(const Context& ctx,
                                                           std::span<StubNetwork* const> stubs,
                                                           const AreaSighting& sighting,
                                                           const std::vector<std::string>& released) {
  // Both lists must be empty to skip the statement: a snapshot that carries no stub network still
  // has to release the rows it dropped.
  if (stubs.empty() && released.empty()) return std::vector<StubNetwork*>{};
  std::vector<std::string> ids;
  ids.reserve(stubs.size());
  for (const StubNetwork* s : stubs) ids.push_back(s->ID);
  // As RenewLinks: only rows that change carrier are written.
  auto rows = Query(ctx,
                    "WITH released AS (UPDATE stub_network SET last_seen = GREATEST(last_seen, $4::timestamptz), "
                    "updated_at = GREATEST(updated_at, $4::timestamptz), sighting_id = NULL "
                    "WHERE id = ANY($3::uuid[]) AND sighting_id = $2::bigint), "
                    "carried AS (SELECT id, last_seen, sighting_id FROM stub_network WHERE id = ANY($1::uuid[])), "
                    "tied AS (UPDATE stub_network SET sighting_id = $2::bigint FROM carried "
                    "WHERE stub_network.id = carried.id AND carried.sighting_id IS DISTINCT FROM $2::bigint) "
                    "SELECT id::text, GREATEST(last_seen, NOW()) FROM carried",
                    Args(ids, sighting.ID, released, sighting.Previous));
  if (!rows) return FailWrap(rows.error(), "renew stub networks");
  return takeRenewedTimes(*rows, stubs, "renew stub networks");
}

Result<std::vector<StubNetwork>> Store::ListStubNetworksByArea(const Context& ctx,
                                                               const std::string& area_id) {
  // Without the area column (every row's is the argument), and sorted here: the order
  // of the network's text (byte-wise, as the database's C.UTF-8 collation orders these
  // ASCII texts), rows of one network in ID order. The server's sort of a large area's
  // rows by text cost it a third of the statement.
  static const std::string sql =
      "SELECT id, network::text, device_id, cost, first_seen, GREATEST(last_seen, sighting_seen_at), "
      "reported_by_collector_id FROM stub_network" +
      std::string(kSightingJoin) + " WHERE area_id = $1::uuid";
  auto rows = Query(ctx, sql, Args(area_id));
  if (!rows) return FailWrap(rows.error(), "list stub networks by area");
  std::vector<StubNetwork> out;
  out.reserve(rows->size());
  // AreaID takes the normalized spelling, so an upper-case argument gives the same records as a
  // lower-case one.
  const std::string area = UUIDText(area_id);
  for (Row row : *rows) {
    StubNetwork s;
    // The order differs from ScanStubs: no area column, and the collector comes last.
    if (auto st = row.Scan(s.ID, s.Network, s.DeviceID, s.Cost, s.FirstSeen, s.LastSeen, s.ReportedByCollectorID); !st)
      return FailWrap(st.error(), "scan stub network");
    s.AreaID = area;
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const StubNetwork& a, const StubNetwork& b) {
    if (int c = a.Network.compare(b.Network)) return c < 0;
    return a.ID < b.ID;
  });
  return out;
}

// Rows of one network come in no fixed order, and the collector is not read. An empty area list
// matches no row and gives an empty result, not an error.
Result<std::vector<StubNetwork>> Store::ListStubNetworksByAreas(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  static const std::string sql = std::string(kStubColumns) +
                                 " FROM stub_network" + std::string(kSightingJoin) + " WHERE area_id = ANY($1::uuid[]) "
                                 "ORDER BY network";
  return ScanStubs(Query(ctx, sql, Args(area_ids)), "list stub networks by areas",
                   "scan stub network", false);
}

// Filters today's rows by first_seen, inclusive of `at`. Values are the current ones, and a row
// deleted since is absent even if it existed at that time.
Result<std::vector<StubNetwork>> Store::ListStubNetworksByAreasAt(
    const Context& ctx, const std::vector<std::string>& area_ids, Time at) {
  static const std::string sql = std::string(kStubColumns) +
                                 " FROM stub_network" + std::string(kSightingJoin) + " WHERE area_id = ANY($1::uuid[]) "
                                 "AND first_seen <= $2::timestamptz ORDER BY network";
  return ScanStubs(Query(ctx, sql, Args(area_ids, at)), "list stub networks by areas at",
                   "scan stub network", false);
}

// family() yields 4 or 6, so another number gives an empty list and not an error.
Result<std::vector<StubNetwork>> Store::ListStubNetworksByFamily(const Context& ctx,
                                                                 const std::string& area_id,
                                                                 int family) {
  static const std::string sql = std::string(kStubColumns) +
                                 " FROM stub_network" + std::string(kSightingJoin) + " WHERE area_id = $1::uuid "
                                 "AND family(network) = $2::integer ORDER BY network";
  return ScanStubs(Query(ctx, sql, Args(area_id, family)), "list stub networks by family",
                   "scan stub network by family", false);
}

// Returns how many rows were deleted. The area condition stands in both statements, so a sweep
// never reaches another area's rows.
Result<int64_t> Store::RemoveStaleStubNetworks(const Context& ctx, const std::string& area_id,
                                               Time cutoff,
                                               const std::optional<std::string>& collector_id) {
  // A collector sweeps only its own rows and unattributed ones.
  static const std::string own = fmt::format(
      "DELETE FROM stub_network WHERE area_id = $1::uuid AND {} "
      "AND (reported_by_collector_id = $3::uuid OR reported_by_collector_id IS NULL)",
      SeenBefore("$2::timestamptz"));
  static const std::string all = fmt::format(
      "DELETE FROM stub_network WHERE area_id = $1::uuid AND {}", SeenBefore("$2::timestamptz"));
  // The two statements take different argument counts: $3 exists just in the collector's form. An
  // id that is present but malformed fails the statement and does not fall back to sweeping the
  // whole area.
  auto tag = collector_id ? Exec(ctx, own, Args(area_id, cutoff, *collector_id))
                          : Exec(ctx, all, Args(area_id, cutoff));
  if (!tag) return FailWrap(tag.error(), "remove stale stub networks");
  return tag->RowsAffected();
}

}  // namespace lantix::store::postgres
