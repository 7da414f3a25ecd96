// Link rows: the upserts (single and batch, with the batch result mapped back by the
// link key), the reads, the down marks and sweeps, re-keying and deletion.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include "internal/store/errors.h"
#include "internal/store/postgres/batch.h"
#include "internal/store/postgres/store.h"
#include "internal/store/postgres/tables.h"

namespace lantix::store::postgres {

namespace {

// The sighting key of snapshots that name no collector.
constexpr std::string_view kNoCollectorKey = "00000000-0000-0000-0000-000000000000";

// The number of columns a link upsert writes. It sizes kLinkColumns, so a new column also needs a
// value in BindLink, in BindLinkArrays and in the array statement's SELECT list.
constexpr size_t kLinkParams = 10;
// The most links that one statement of UpsertLinksBatch takes. The array form binds 12 parameters
// whatever the row count, so there the number limits rows, not parameters.
constexpr size_t kLinkChunk = kMaxBindParams / kLinkParams;  // 6553

// Column names with the expression that receives each parameter. The order is a contract: BindLink
// adds its values in this order, and both upsert forms build their column list from it. An empty
// evidence source is stored as 'lsdb_read'.
constexpr BatchColumn kLinkColumns[kLinkParams] = {
    {"source_device_id", "{}::uuid"},
    {"destination_device_id", "{}::uuid"},
    {"cost_forward", "{}::integer"},
    {"cost_reverse", "{}::integer"},
    {"link_type", "{}::text"},
    {"state", "{}::text"},
    {"area_id", "{}::uuid"},
    {"segment_key", "{}::text"},
    {"reported_by_collector_id", "{}::uuid"},
    {"evidence_source", "COALESCE(NULLIF({}::text, ''), 'lsdb_read')"},
};

// A relayed evidence source never replaces a first-hand one; the interface
// bindings, the ID and first_seen survive every refresh.
constexpr std::string_view kLinkOnConflict =
    "ON CONFLICT (source_device_id, destination_device_id, area_id, COALESCE(segment_key, '')) "
    "DO UPDATE SET "
    "evidence_source = CASE WHEN EXCLUDED.evidence_source = 'router_exported' "
    "AND link.evidence_source <> 'router_exported' THEN link.evidence_source "
    "ELSE EXCLUDED.evidence_source END, "
    "cost_forward = EXCLUDED.cost_forward, cost_reverse = EXCLUDED.cost_reverse, "
    "link_type = EXCLUDED.link_type, state = EXCLUDED.state, segment_key = EXCLUDED.segment_key, "
    "reported_by_collector_id = EXCLUDED.reported_by_collector_id, "
    "last_seen = NOW(), updated_at = NOW() "
    "RETURNING id::text, first_seen, last_seen, created_at, updated_at, source_device_id::text, "
    "destination_device_id::text, area_id::text, COALESCE(segment_key, '')";

// The columns in the order ScanLink reads them. sighting_seen_at comes from kSightingJoin, so a
// query using this list has to append that join. GREATEST skips NULLs: a link without a sighting
// shows its own time, and one last written at 10:00 whose sighting moved at 10:05 shows 10:05.
constexpr std::string_view kLinkSelectList =
    "id::text, source_device_id::text, destination_device_id::text, source_interface_id::text, "
    "destination_interface_id::text, cost_forward, cost_reverse, link_type, COALESCE(state, ''), "
    "area_id::text, segment_key, reported_by_collector_id::text, evidence_source, first_seen, "
    "GREATEST(last_seen, sighting_seen_at) AS last_seen, created_at, "
    "GREATEST(updated_at, sighting_seen_at) AS updated_at";

// Builds the VALUES form for n rows. UpsertLink uses it with n = 1.
std::string LinkUpsertSQL(size_t n) {
  std::string cols;
  for (size_t c = 0; c < kLinkParams; ++c) {
    if (c) cols += ", ";
    cols.append(kLinkColumns[c].name);
  }
  std::string sql = fmt::format("INSERT INTO link ({}) VALUES ", cols);
  sql += BatchValues(n, kLinkColumns, 1, false);
  sql.push_back(' ');
  sql.append(kLinkOnConflict);
  return sql;
}

// The batch form: one array per column, so that the statement's text and plan do not
// grow with the batch (a VALUES list of thousands of rows cost the server more to
// parse and plan than to write). Rows go in in the order given; an absent segment key
// or collector is told by its own flag, as an empty text is a value.
std::string LinkUpsertArraysSQL() {
  // The column list comes from the same table as in the VALUES form, but the SELECT list below is
  // written by hand and has to follow its order.
  std::string cols;
  for (size_t c = 0; c < kLinkParams; ++c) {
    if (c) cols += ", ";
    cols.append(kLinkColumns[c].name);
  }
  // The twelve arrays arrive in the order BindLinkArrays passes them. An empty destination becomes
  // NULL without a flag, since no UUID is empty. For the collector, the CASE keeps the '' of an
  // absent one from reaching the uuid cast, which would fail. ORDER BY v.ord makes the insert
  // follow the order of the arrays.
  std::string sql = fmt::format(
      "INSERT INTO link ({}) "
      "SELECT v.src, NULLIF(v.dst, '')::uuid, v.cf, v.cr, v.lt, v.st, v.area, "
      "CASE WHEN v.seg_null = 1 THEN NULL ELSE v.seg END, "
      "CASE WHEN v.rep_null = 1 THEN NULL ELSE v.rep::uuid END, "
      "COALESCE(NULLIF(v.ev, ''), 'lsdb_read') "
      "FROM unnest($1::uuid[], $2::text[], $3::integer[], $4::integer[], $5::text[], $6::text[], "
      "$7::uuid[], $8::text[], $9::smallint[], $10::text[], $11::smallint[], $12::text[]) "
      "WITH ORDINALITY AS v(src, dst, cf, cr, lt, st, area, seg, seg_null, rep, rep_null, ev, ord) "
      "ORDER BY v.ord ",
      cols);
  sql.append(kLinkOnConflict);
  return sql;
}

// Turns the links into one vector per column. Each link adds exactly one element to every vector,
// absent values included: unnest pads a shorter array with NULLs at its end, so a skipped element
// would shift later links' values onto the wrong rows.
Args BindLinkArrays(std::span<Link* const> links) {
  const size_t n = links.size();
  std::vector<std::string> src, dst, lt, st, area, seg, rep, ev;
  std::vector<int32_t> cf, cr;
  std::vector<int16_t> segNull, repNull;
  for (auto* v : {&src, &dst, &lt, &st, &area, &seg, &rep, &ev}) v->reserve(n);
  for (auto* v : {&cf, &cr}) v->reserve(n);
  segNull.reserve(n);
  repNull.reserve(n);
  for (const Link* l : links) {
    src.push_back(l->SourceDeviceID);
    dst.push_back(l->DestDeviceID);
    cf.push_back(l->CostForward);
    cr.push_back(l->CostReverse);
    lt.push_back(l->LinkType);
    st.push_back(l->State);
    area.push_back(l->AreaID);
    seg.push_back(l->SegmentKey.value_or(""));
    // Tells two cases apart that both put "" in seg: an absent key has flag 1 and is stored as
    // NULL, a present but empty key has flag 0 and is stored as ''.
    segNull.push_back(l->SegmentKey ? 0 : 1);
    rep.push_back(l->ReportedByCollectorID.value_or(""));
    repNull.push_back(l->ReportedByCollectorID ? 0 : 1);
    ev.push_back(l->EvidenceSource);
  }
  return Args(src, dst, cf, cr, lt, st, area, seg, segNull, rep, repNull, ev);
}

// Adds the values of one link in the order of kLinkColumns. The statement refers to them by
// position, so a swapped pair would be written to the wrong columns, or fail at a cast.
void BindLink(Args& args, const Link& l) {
  args.Add(l.SourceDeviceID);
  // An empty string can't be cast to uuid, so a link without a destination device sends NULL.
  if (l.DestDeviceID.empty()) {
    args.AddNull();
  } else {
    args.Add(l.DestDeviceID);
  }
  args.Add(l.CostForward);
  args.Add(l.CostReverse);
  args.Add(l.LinkType);
  args.Add(l.State);
  args.Add(l.AreaID);
  args.Add(l.SegmentKey);
  args.Add(l.ReportedByCollectorID);
  args.Add(l.EvidenceSource);
}

// Reads a row selected with kLinkSelectList, matching columns by position. A NULL destination
// comes back as the empty string, the same form BindLink turns into NULL on the way in.
Result<Link> ScanLink(const Row& row) {
  Link l;
  std::optional<std::string> dest;
  auto st = row.Scan(l.ID, l.SourceDeviceID, dest, l.SourceInterfaceID, l.DestInterfaceID,
                     l.CostForward, l.CostReverse, l.LinkType, l.State, l.AreaID, l.SegmentKey,
                     l.ReportedByCollectorID, l.EvidenceSource, l.FirstSeen, l.LastSeen,
                     l.CreatedAt, l.UpdatedAt);
  if (!st) return Fail(st.error());
  l.DestDeviceID = dest.value_or("");
  return l;
}

Result<std::vector<Link>> ScanLinks(const Rows& rows) {
  std::vector<Link> out;
  out.reserve(rows.size());
  for (Row row : rows) {
    auto l = ScanLink(row);
    // One unreadable row fails the whole read, so a caller never gets a partial list.
    if (!l) return FailWrap(l.error(), "scan link");
    out.push_back(std::move(*l));
  }
  return out;
}

using Key = Store::LinkReturningKey;

// Hashes the four parts of a key one after the other. The multiplication binds tighter than the
// xor, so each step scales the value so far before mixing in the next part, and exchanging source
// and destination generally gives another hash.
struct KeyHash {
  size_t operator()(const Key& k) const {
    std::hash<std::string> h;
    size_t v = h(k.SourceDeviceID);
    for (const std::string* s : {&k.DestDeviceID, &k.AreaID, &k.SegmentKey})
      v = v * 1000003u ^ h(*s);
    return v;
  }
};

// An absent segment key counts as "", as COALESCE does in the conflict target. Two links that
// differ only in NULL against '' therefore share one key here, as they share one row in the table.
Key KeyOf(const Link& l) {
  return Store::linkReturningKey(l.SourceDeviceID, l.DestDeviceID, l.AreaID,
                                 l.SegmentKey.value_or(""));
}

// Indexes the inputs by key; two inputs with one key are refused.
Result<std::unordered_map<Key, Link*, KeyHash>> IndexLinks(std::span<Link* const> links) {
  // The map holds the caller's pointers and owns nothing, so the links have to outlive it.
  std::unordered_map<Key, Link*, KeyHash> index;
  index.reserve(links.size());
  for (Link* l : links) {
    // emplace leaves an existing entry in place and reports false, so the second link with a key
    // is noticed here.
    if (!index.emplace(KeyOf(*l), l).second)
      return Fail(Code::kInvalid, "upsert links batch: duplicate input key");
  }
  return index;
}

// Byte-wise order of source, destination, area and segment key (absent as empty).
bool LinkKeyLess(const Link* a, const Link* b) {
  // Compares the IDs as they are written, without the normalising that KeyOf does. The order
  // serves sorting only; whether two links have the same key is for IndexLinks to decide.
  if (int c = a->SourceDeviceID.compare(b->SourceDeviceID)) return c < 0;
  if (int c = a->DestDeviceID.compare(b->DestDeviceID)) return c < 0;
  if (int c = a->AreaID.compare(b->AreaID)) return c < 0;
  // A shared empty string lets sa and sb be references in either case, without copying a key at
  // each comparison.
  static const std::string kEmpty;
  const std::string& sa = a->SegmentKey ? *a->SegmentKey : kEmpty;
  const std::string& sb = b->SegmentKey ? *b->SegmentKey : kEmpty;
  return sa.compare(sb) < 0;
}

// Gives each link the times the renewal returned for it (id, last_seen, updated_at)
// and returns the links it returned nothing for: rows deleted since phase 1 read them.
template <class Rows>
Result<std::vector<Link*>> takeRenewedTimes(const Rows& rows, std::span<Link* const> links, const char* what) {
  // Keyed by the ID text the server returned.
  std::unordered_map<std::string, std::pair<Time, Time>> seen;
  seen.reserve(rows.size());
  for (const Row& row : rows) {
    std::string id;
    Time last{}, updated{};
    if (auto st = row.Scan(id, last, updated); !st) return FailWrap(st.error(), what);
    seen.emplace(std::move(id), std::pair{last, updated});
  }
  std::vector<Link*> missing;
  for (Link* l : links) {
    // The ID is compared as text, so a link has to hold it in the spelling the server prints.
    // Entries stay in the map, so two links with the same ID both get their times.
    auto it = seen.find(l->ID);
    if (it == seen.end()) {
      // A missing link keeps the times it had. It's handed back in input order, and deciding what
      // to do with it is left to the caller.
      missing.push_back(l);
      continue;
    }
    l->LastSeen = it->second.first;
    l->UpdatedAt = it->second.second;
  }
  return missing;
}

}  // namespace

// ---- the batch result mapping ----

Store::LinkReturningKey Store::linkReturningKey(std::string_view source_device_id,
                                                std::string_view dest_device_id,
                                                std::string_view area_id,
                                                std::string_view segment_key) {
  // Brings an ID to one spelling, so that a caller's upper-case UUID matches the lower-case text
  // the server returns. The segment key doesn't go through this: it's compared byte by byte, as in
  // the table.
  auto id = [](std::string_view s) {
    std::string out = NormalizeLinkKeyText(s);
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  return {id(source_device_id), id(dest_device_id), id(area_id), std::string(segment_key)};
}

// Hands the returned rows back to their links in two passes: the first pairs every row with an
// input and checks the whole result, the second writes. Any mismatch returns before the second
// pass, so on an error no link has been changed. The ID and the four times are taken over; the
// other fields stay as the caller set them.
Status Store::assignLinkReturning(const Rows& rows, std::span<Link* const> links) {
  auto index = IndexLinks(links);
  if (!index) return Fail(index.error());
  struct Kept {
    Link* target;
    Link row;
  };
  std::unordered_set<std::string> ids;
  ids.reserve(links.size());
  std::vector<Kept> kept;
  kept.reserve(links.size());
  for (Row row : rows) {
    Link got;
    std::string segment_key;
    auto st = row.Scan(got.ID, got.FirstSeen, got.LastSeen, got.CreatedAt, got.UpdatedAt,
                       got.SourceDeviceID, got.DestDeviceID, got.AreaID, segment_key);
    if (!st) return FailWrap(st.error(), "scan upsert links batch");
    // Rows are found by key, not by position, because PostgreSQL promises no order for RETURNING.
    auto it = index->find(linkReturningKey(got.SourceDeviceID, got.DestDeviceID, got.AreaID, segment_key));
    if (it == index->end())
      return Fail(Code::kInternal, "upsert links batch: unexpected or repeated result key");
    // Two different keys with one ID would make two links claim the same row, so an ID may appear
    // only once in a result.
    if (got.ID.empty() || !ids.insert(got.ID).second)
      return Fail(Code::kInternal, "upsert links batch: empty or repeated result ID");
    // it->second is copied into kept before the erase below invalidates the iterator.
    kept.push_back({it->second, std::move(got)});
    // Each input can be used once. A second row with the same key finds nothing and fails above,
    // and what remains after the loop are the inputs that got no row.
    index->erase(it);
  }
  if (!index->empty())
    return Fail(Code::kInternal,
                fmt::format("upsert links batch: missing {} result(s)", index->size()));
  for (auto& k : kept) {
    k.target->ID = std::move(k.row.ID);
    k.target->FirstSeen = k.row.FirstSeen;
    k.target->LastSeen = k.row.LastSeen;
    k.target->CreatedAt = k.row.CreatedAt;
    k.target->UpdatedAt = k.row.UpdatedAt;
  }
  return Ok();
}

// ---- writes ----

Status Store::UpsertLink(const Context& ctx, Link& link) {
  Args args;
  args.Reserve(kLinkParams);
  BindLink(args, link);
  auto rows = QueryRow(ctx, LinkUpsertSQL(1), args);
  if (!rows) return FailWrap(rows.error(), "upsert link");
  // Scans into locals first, so a failed scan leaves the link as it was. Only the first five
  // returned columns are read: with one row there is nothing to match, so the key columns that
  // follow are not needed.
  std::string id;
  Time first{}, last{}, created{}, updated{};
  if (auto st = (*rows)[0].Scan(id, first, last, created, updated); !st)
    return FailWrap(st.error(), "upsert link");
  link.ID = std::move(id);
  link.FirstSeen = first;
  link.LastSeen = last;
  link.CreatedAt = created;
  link.UpdatedAt = updated;
  return Ok();
}

Status Store::UpsertLinksBatch(const Context& ctx, std::span<Link*> links) {
  // Works through the links in slices: with the limit of 6553, 14000 links go out as 6553, 6553
  // and 894. Every slice is a statement of its own, and an error ends the loop, so links of
  // earlier slices may already hold their IDs and times.
  for (size_t start = 0; start < links.size(); start += kLinkChunk) {
    auto chunk = links.subspan(start, std::min(kLinkChunk, links.size() - start));
    // A single link, such as the last of 6554, takes the VALUES form and needs neither sorting nor
    // matching.
    if (chunk.size() == 1) {
      if (auto st = UpsertLink(ctx, *chunk[0]); !st) return st;
      continue;
    }
    // Sorts the caller's own span, so its pointers are in another order afterwards. Within a
    // statement rows are then locked in key order, and two concurrent statements with common rows
    // reach them in the same order instead of each holding a row the other waits for.
    std::sort(chunk.begin(), chunk.end(), LinkKeyLess);
    // Two links with one key would make the server refuse the whole statement;
    // say so plainly before sending it.
    if (auto index = IndexLinks(chunk); !index) return Fail(index.error());
    // The text doesn't depend on the number of links, so it's built once and kept for all later
    // calls.
    static const std::string kSQL = LinkUpsertArraysSQL();
    auto rows = Query(ctx, kSQL, BindLinkArrays(chunk));
    if (!rows) return FailWrap(rows.error(), "upsert links batch");
    if (auto st = assignLinkReturning(*rows, chunk); !st) return st;
  }
  return Ok();
}

// Sets the time on the link rows themselves, one write per link, whereas RenewLinks leaves rows
// alone that already hang on the right sighting. Returns the links whose rows no longer exist.
Result<std::vector<Link*>> Store::TouchLinks(const Context& ctx, std::span<Link* const> links) {
  // With nothing to renew, no statement is sent.
  if (links.empty()) return std::vector<Link*>{};
  std::vector<std::string> ids;
  ids.reserve(links.size());
  for (const Link* l : links) ids.push_back(l->ID);
  auto rows = Query(ctx,
                    "UPDATE link SET last_seen = NOW(), updated_at = NOW() WHERE id = ANY($1::uuid[]) "
                    "RETURNING id::text, last_seen, updated_at",
                    Args(ids));
  if (!rows) return FailWrap(rows.error(), "touch links");
  return takeRenewedTimes(*rows, links, "touch links");
}

// Moves the time of one area and collector to NOW(), creating the row on first use. An absent
// collector is stored under kNoCollectorKey, because a NULL would not match the conflict target
// and each call would add a row. The result goes to RenewLinks, which needs both the ID and the
// earlier time.
Result<AreaSighting> Store::AdvanceAreaSighting(const Context& ctx, const std::string& area_id,
                                                const std::optional<std::string>& collector_id) {
  // The time before the move is read by the same statement, from its snapshot.
  auto rows = QueryRow(ctx,
                       "WITH prev AS (SELECT seen_at FROM area_sighting "
                       "WHERE area_id = $1::uuid AND collector_key = $2::uuid) "
                       "INSERT INTO area_sighting AS s (area_id, collector_key, seen_at) "
                       "VALUES ($1::uuid, $2::uuid, NOW()) "
                       "ON CONFLICT (area_id, collector_key) DO UPDATE SET seen_at = NOW() "
                       "RETURNING s.id, (SELECT seen_at FROM prev)",
                       Args(area_id, collector_id.value_or(std::string(kNoCollectorKey))));
  if (!rows) return FailWrap(rows.error(), "advance area sighting");
  AreaSighting out;
  // On the first sighting the prev query finds no row, so Previous is read from a NULL.
  if (auto st = rows->Scan(out.ID, out.Previous); !st) return FailWrap(st.error(), "advance area sighting");
  return out;
}

// Puts the links under the sighting and takes the released ones off it. A link then shows the
// sighting's time when it's later than its own, so moving one row renews all links that hang on
// it. NOW() is the start of the transaction, so the returned times equal the sighting's only when
// AdvanceAreaSighting ran in the same transaction.
Result<std::vector<Link*>> Store::RenewLinks(const Context& ctx, std::span<Link* const> links,
                                             const AreaSighting& sighting,
                                             const std::vector<std::string>& released) {
  // Both lists have to be empty to skip the statement: released links need their write even when
  // no link is renewed.
  if (links.empty() && released.empty()) return std::vector<Link*>{};
  // All parts of the statement below read one snapshot. released takes rows whose sighting is this
  // one and tied takes rows whose sighting is not, so no row is updated by both. A released link
  // last written at 09:30 under a sighting of 10:00 keeps 10:00 as its own time. On a first
  // sighting $4 is NULL, which GREATEST ignores.
  std::vector<std::string> ids;
  ids.reserve(links.size());
  for (const Link* l : links) ids.push_back(l->ID);
  // Only rows that change carrier are written: those the sighting lets go take its
  // earlier time as their own, those not yet under it are tied to it. The times
  // returned are those a read gives once the sighting's move commits.
  auto rows = Query(ctx,
                    "WITH released AS (UPDATE link SET last_seen = GREATEST(last_seen, $4::timestamptz), "
                    "updated_at = GREATEST(updated_at, $4::timestamptz), sighting_id = NULL "
                    "WHERE id = ANY($3::uuid[]) AND sighting_id = $2::bigint), "
                    "carried AS (SELECT id, last_seen, updated_at, sighting_id FROM link "
                    "WHERE id = ANY($1::uuid[])), "
                    "tied AS (UPDATE link SET sighting_id = $2::bigint FROM carried "
                    "WHERE link.id = carried.id AND carried.sighting_id IS DISTINCT FROM $2::bigint) "
                    "SELECT id::text, GREATEST(last_seen, NOW()), GREATEST(updated_at, NOW()) FROM carried",
                    Args(ids, sighting.ID, released, sighting.Previous));
  if (!rows) return FailWrap(rows.error(), "renew links");
  // The rows come from carried, which reads the requested IDs whether or not they needed a write,
  // so a link is missing only if its row doesn't exist.
  return takeRenewedTimes(*rows, links, "renew links");
}

Status Store::UpdateLinkSegmentKey(const Context& ctx, const std::string& link_id,
                                   const std::string& segment_key) {
  // IS DISTINCT FROM also treats NULL against a text as a difference, so a link without a key gets
  // one. An equal key causes no write and leaves updated_at alone. The number of rows isn't
  // checked: an unknown ID counts as success.
  auto res = Exec(ctx,
                  "UPDATE link SET segment_key = $2::text, updated_at = NOW() "
                  "WHERE id = $1::uuid AND segment_key IS DISTINCT FROM $2::text",
                  Args(link_id, segment_key));
  if (!res) return FailWrap(res.error(), "update link segment key");
  return Ok();
}

// Marks the links of an area that pass the SeenBefore test for the cutoff and returns how many
// changed. Links already down are skipped, so their updated_at stays; a NULL state is distinct
// from 'down' and is marked too. last_seen isn't touched.
Result<int64_t> Store::MarkLinksDown(const Context& ctx, const std::string& area_id, Time cutoff) {
  static const std::string sql = fmt::format(
      "UPDATE link SET state = 'down', updated_at = NOW() "
      "WHERE area_id = $1::uuid AND {} AND state IS DISTINCT FROM 'down'",
      SeenBefore("$2::timestamptz"));
  auto res = Exec(ctx, sql, Args(area_id, cutoff));
  if (!res) return FailWrap(res.error(), "mark links down");
  return res->RowsAffected();
}

// Marks the named links down if they belong to the area and aren't down yet. Unlike MarkLinksDown
// it takes no cutoff and sets last_seen to NOW() as well.
Result<int64_t> Store::MarkMissingLinksDown(const Context& ctx, const std::string& area_id,
                                            const std::vector<std::string>& link_ids) {
  // IN () with no elements is a syntax error in PostgreSQL, so an empty list has to end here.
  if (link_ids.empty()) return 0;
  std::string sql =
      "UPDATE link SET state = 'down', last_seen = NOW(), updated_at = NOW() "
      "WHERE area_id = $1::uuid AND state IS DISTINCT FROM 'down' AND id IN (";
  sql.reserve(sql.size() + link_ids.size() * 16 + 2);
  Args args;
  args.Reserve(1 + link_ids.size());
  args.Add(area_id);
  for (size_t i = 0; i < link_ids.size(); ++i) {
    if (i) sql += ", ";
    // $1 is the area, so the IDs start at $2: three of them give $2, $3 and $4. Each placeholder
    // goes with the argument added right after it.
    fmt::format_to(std::back_inserter(sql), "${}::uuid", i + 2);
    args.Add(link_ids[i]);
  }
  sql += ")";
  auto res = Exec(ctx, sql, args);
  if (!res) return FailWrap(res.error(), "mark missing links down");
  return res->RowsAffected();
}

// Deletes the links of an area that pass the test for stale_cutoff. A link that is down has to
// pass the one for down_retention_cutoff too, so with a stale cutoff of 12:00 and a retention
// cutoff of 09:00 a down link from 10:00 stays, while an up link from 10:00 goes.
Result<int64_t> Store::RemoveStaleLinks(const Context& ctx, const std::string& area_id,
                                        Time stale_cutoff,
                                        const std::optional<std::string>& collector_id,
                                        Time down_retention_cutoff) {
  // A NULL $3 lifts the collector condition. With a collector given, its own links and those
  // without a reporter qualify, and links reported by others are left alone.
  static const std::string sql = fmt::format(
      "DELETE FROM link WHERE area_id = $1::uuid AND {} "
      "AND (state IS DISTINCT FROM 'down' OR {}) "
      "AND ($3::uuid IS NULL OR reported_by_collector_id = $3::uuid "
      "OR reported_by_collector_id IS NULL)",
      SeenBefore("$2::timestamptz"), SeenBefore("$4::timestamptz"));
  auto res = Exec(ctx, sql, Args(area_id, stale_cutoff, collector_id, down_retention_cutoff));
  if (!res) return FailWrap(res.error(), "remove stale links");
  return res->RowsAffected();
}

Status Store::DeleteLink(const Context& ctx, const std::string& link_id) {
  auto res = Exec(ctx, "DELETE FROM link WHERE id = $1::uuid", Args(link_id));
  if (!res) return FailWrap(res.error(), fmt::format("delete link {}", link_id));
  // Deleting nothing is an error here: the caller gets a not-found error, distinct from a failed
  // statement.
  if (res->RowsAffected() == 0) return Fail(NotFoundError(fmt::format("link {} not found", link_id)));
  return Ok();
}

// ---- reads ----

Result<Link> Store::GetLink(const Context& ctx, const std::string& link_id) {
  const std::string phrase = fmt::format("get link {}", link_id);
  auto rows =
      QueryRow(ctx, fmt::format("SELECT {} FROM link{} WHERE id = $1::uuid", kLinkSelectList, kSightingJoin), Args(link_id));
  if (!rows) return FailWrap(rows.error(), phrase);
  auto l = ScanLink((*rows)[0]);
  if (!l) return FailWrap(l.error(), phrase);
  return l;
}

Result<std::vector<Link>> Store::ListLinksByArea(const Context& ctx, const std::string& area_id) {
  // kLinkSelectList's rows without the area column (every row's is the argument) and
  // with a NULL state left NULL, ordered on the IDs themselves: the UUIDs' order is
  // their texts' order, which the server's text sort spent a collation on.
  static const std::string sql = fmt::format(
      "SELECT id, source_device_id, destination_device_id, source_interface_id, destination_interface_id, "
      "cost_forward, cost_reverse, link_type, state, segment_key, reported_by_collector_id, evidence_source, "
      "first_seen, GREATEST(last_seen, sighting_seen_at), created_at, GREATEST(updated_at, sighting_seen_at) "
      "FROM link{} WHERE area_id = $1::uuid ORDER BY link.source_device_id, link.destination_device_id, link.id",
      kSightingJoin);
  // The columns are read by position in the loop below, which has its own scan because this list
  // differs from the one ScanLink expects.
  auto rows = Query(ctx, sql, Args(area_id));
  if (!rows) return FailWrap(rows.error(), "list links by area");
  std::vector<Link> out;
  out.reserve(rows->size());
  // The area's text is worked out once and copied into every link, in place of a column that would
  // repeat it in each row.
  const std::string area = UUIDText(area_id);
  // Declared outside the loop and scanned anew for each row. A NULL leaves the link's field at its
  // default.
  std::optional<std::string> dest, state;
  for (Row row : *rows) {
    Link l;
    auto st = row.Scan(l.ID, l.SourceDeviceID, dest, l.SourceInterfaceID, l.DestInterfaceID, l.CostForward,
                       l.CostReverse, l.LinkType, state, l.SegmentKey, l.ReportedByCollectorID, l.EvidenceSource,
                       l.FirstSeen, l.LastSeen, l.CreatedAt, l.UpdatedAt);
    if (!st) return FailWrap(st.error(), "scan link");
    if (dest) l.DestDeviceID = std::move(*dest);
    if (state) l.State = std::move(*state);
    l.AreaID = area;
    out.push_back(std::move(l));
  }
  return out;
}

Result<TopologyPage<Link>> Store::ListLinksByAreaPaginated(const Context& ctx,
                                                           const std::string& area_id,
                                                           PaginationParams page) {
  // Has to come before Limit and Offset are used. page is a copy, so the caller's value doesn't
  // change.
  page.Normalize();
  TopologyPage<Link> out;
  // Total counts all links of the area, not those on the page, so it needs neither the sighting
  // join nor the limits.
  auto count = QueryRow(ctx, "SELECT count(*) FROM link WHERE area_id = $1::uuid", Args(area_id));
  if (!count) return FailWrap(count.error(), "count links by area");
  if (auto st = count->Scan(out.Total); !st) return FailWrap(st.error(), "count links by area");
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM link{} WHERE area_id = $1::uuid "
                                "ORDER BY source_device_id, destination_device_id "
                                "LIMIT $2::bigint OFFSET $3::bigint",
                                kLinkSelectList, kSightingJoin),
                    Args(area_id, page.Limit, page.Offset));
  if (!rows) return FailWrap(rows.error(), "list links by area paginated");
  auto links = ScanLinks(*rows);
  if (!links) return Fail(links.error());
  out.Records = std::move(*links);
  return out;
}

}  // namespace lantix::store::postgres
