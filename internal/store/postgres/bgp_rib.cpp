// Live RIB entries: every path a monitored router reported as received from one of its
// peers, one row per peer, prefix and ADD-PATH path ID; and the route origin check of
// those paths against the AS's ROAs.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <pqxx/pqxx>

#include "internal/base/ipaddr.h"
#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/pgbinary.h"
#include "internal/store/postgres/store.h"
#include "internal/base/work_pool.h"

namespace lantix::store::postgres {

namespace bgp {

std::string roaStatusExpr(int as_param, std::string_view alias, std::string_view at) {
  const std::string in_force = fmt::format(
      "FROM bgp_roa ro WHERE ro.as_id = ${0}::uuid AND ro.prefix >>= {1}.prefix AND ro.valid_from <= {2} "
      "AND (ro.valid_to IS NULL OR ro.valid_to > {2})",
      as_param, alias, at);
  return fmt::format(
      "CASE WHEN NOT EXISTS (SELECT 1 {0}) THEN 'unknown' "
      "WHEN EXISTS (SELECT 1 {0} AND ro.asn = {1}.origin_as AND masklen({1}.prefix) <= ro.max_length) "
      "THEN 'valid' ELSE 'invalid' END",
      in_force, alias);
}

Status InsertNewOrUpsert(Store& store, const Context& ctx, FreshInsertHint& hint,
                         const std::function<Status(Store&)>& insert_new, const std::function<Status(Store&)>& upsert) {
  if (store.InTx() && store.SavepointsBegun() < FreshInsertHint::kMaxTries && hint.Try()) {
    auto st = store.WithSavepoint(ctx, [&](store::Store& sp) -> Status { return insert_new(static_cast<Store&>(sp)); });
    if (st) return Ok();
    if (SQLState(st.error()) != "23505") return st;
    hint.Conflicted();
  }
  return upsert(store);
}

bool CopyRIBBinary(std::vector<store::BGPRIBEntry>::const_iterator first, size_t n, std::string& out) {
  namespace pb = pgbinary;
  pb::CopyWriter w(n * 200);
  pb::UUIDRun peer;
  std::string net;
  for (size_t i = 0; i < n; ++i) {
    const auto& e = first[static_cast<ptrdiff_t>(i)];
    for (const std::string* t : {&e.ASPath, &e.Origin, &e.Communities, &e.ExtCommunities, &e.LargeCommunities}) {
      if (!pb::TextFits(*t)) return false;
    }
    if (!peer.Put(e.PeerID, w.Row(15))) return false;
    net.clear();
    if (!pb::AppendNetwork(e.Prefix, true, net)) return false;
    w.Raw(net).Int4(e.PathID);
    net.clear();
    if (!pb::AppendNetwork(e.NextHop, false, net)) return false;
    w.Raw(net).Raw(e.ASPath).Int4(e.ASPathLen).Raw(e.Origin);
    if (e.LocalPref) w.Int4(*e.LocalPref);
    else w.Null();
    w.Int4(e.MED);
    // The insert's NULLIF: an empty list is stored as NULL.
    for (const std::string* t : {&e.Communities, &e.ExtCommunities, &e.LargeCommunities}) {
      if (t->empty()) w.Null();
      else w.Raw(*t);
    }
    w.Bool(e.IsBest);
    if (e.OriginAS) w.Int8(*e.OriginAS);
    else w.Null();
    if (e.IGPMetric) w.Int4(*e.IGPMetric);
    else w.Null();
  }
  out = w.Finish();
  return true;
}

// In the order of the RIB insert's arrays.
bool BindRIBBinary(std::vector<store::BGPRIBEntry>::const_iterator first, size_t n, Args& args) {
  namespace pb = pgbinary;
  pb::ArrayWriter peer(pb::kUUIDOID, n, 16), prefix(pb::kCidrOID, n, 8), path_id(pb::kInt4OID, n, 4),
      next_hop(pb::kInetOID, n, 8), as_path(pb::kTextOID, n, 32), as_path_len(pb::kInt4OID, n, 4),
      origin(pb::kTextOID, n, 4), local_pref(pb::kInt4OID, n, 4), med(pb::kInt4OID, n, 4),
      communities(pb::kTextOID, n, 16), ext(pb::kTextOID, n, 0), large(pb::kTextOID, n, 0),
      is_best(pb::kInt2OID, n, 2), origin_as(pb::kInt8OID, n, 8), igp_metric(pb::kInt4OID, n, 4);
  // A chunk is mostly one peer's: its ID is parsed once per run of equal IDs.
  pb::UUIDRun peer_id;
  std::string net;
  for (size_t i = 0; i < n; ++i) {
    const auto& e = first[static_cast<ptrdiff_t>(i)];
    if (!peer_id.Put(e.PeerID, peer)) return false;
    net.clear();
    if (!pb::AppendNetwork(e.Prefix, true, net)) return false;
    prefix.Raw(net);
    path_id.Int4(e.PathID);
    net.clear();
    if (!pb::AppendNetwork(e.NextHop, false, net)) return false;
    next_hop.Raw(net);
    for (const std::string* t : {&e.ASPath, &e.Origin, &e.Communities, &e.ExtCommunities, &e.LargeCommunities}) {
      if (!pb::TextFits(*t)) return false;
    }
    as_path.Raw(e.ASPath);
    as_path_len.Int4(e.ASPathLen);
    origin.Raw(e.Origin);
    if (e.LocalPref) local_pref.Int4(*e.LocalPref);
    else local_pref.Null();
    med.Int4(e.MED);
    communities.Raw(e.Communities);
    ext.Raw(e.ExtCommunities);
    large.Raw(e.LargeCommunities);
    is_best.Int2(e.IsBest ? 1 : 0);
    if (e.OriginAS) origin_as.Int8(*e.OriginAS);
    else origin_as.Null();
    if (e.IGPMetric) igp_metric.Int4(*e.IGPMetric);
    else igp_metric.Null();
  }
  args.Reserve(15);
  for (auto* w : {&peer, &prefix, &path_id, &next_hop, &as_path, &as_path_len, &origin, &local_pref, &med,
                  &communities, &ext, &large, &is_best, &origin_as, &igp_metric}) {
    args.AddBinary(w->Finish());
  }
  return true;
}

}  // namespace bgp

namespace {

// A chunk goes as one array a column, unnested into rows, rather than as 15 bound
// values a row: the statement stays small to parse and plan whatever the chunk's size.
// The arrays are unnested in the select list, which walks them in step row by row;
// unnest() as a table function first copies each array's elements into a row store
// of its own (measured on 4095-row chunks: the statement took a fifth less time).
// The arrays travel in binary (BindRIBBinary), which spares the server the parsing of
// every element's text; a chunk holding a value without an exact binary form here
// goes as text instead, through the same statement, so the server judges such values
// (and words its errors) as it always did.
// last_seen is the database clock (NOW()), so that the stale sweep never compares the
// BMP host's clock with the engine host's. A chunk is 4095 rows, the most a statement
// with 16 values a row could carry within 65535 parameters: outside a caller's
// transaction each chunk commits on its own, so the cut stays where callers expect it.
// Inside a transaction a chunk is first tried as new rows (InsertNewOrUpsert): the
// insert below alone, and on a unique violation with the conflict clause after it.
constexpr size_t kRIBChunk = 4095;

constexpr std::string_view kRIBInsert =
    "INSERT INTO bgp_rib_entry (peer_id, prefix, path_id, next_hop, as_path, as_path_len, origin, local_pref, "
    "med, communities, ext_communities, large_communities, is_best, origin_as, igp_metric, last_seen) "
    "SELECT peer_id, prefix, path_id, next_hop, as_path, as_path_len, origin, local_pref, med, "
    "NULLIF(communities, ''), NULLIF(ext_communities, ''), NULLIF(large_communities, ''), is_best <> 0, "
    "origin_as, igp_metric, NOW() FROM (SELECT unnest($1::uuid[]) AS peer_id, unnest($2::cidr[]) AS prefix, "
    "unnest($3::integer[]) AS path_id, unnest($4::inet[]) AS next_hop, unnest($5::text[]) AS as_path, "
    "unnest($6::integer[]) AS as_path_len, unnest($7::text[]) AS origin, unnest($8::integer[]) AS local_pref, "
    "unnest($9::integer[]) AS med, unnest($10::text[]) AS communities, unnest($11::text[]) AS ext_communities, "
    "unnest($12::text[]) AS large_communities, unnest($13::smallint[]) AS is_best, "
    "unnest($14::bigint[]) AS origin_as, unnest($15::integer[]) AS igp_metric) AS t";

constexpr std::string_view kRIBCopy =
    "COPY bgp_rib_entry (peer_id, prefix, path_id, next_hop, as_path, as_path_len, origin, local_pref, med, "
    "communities, ext_communities, large_communities, is_best, origin_as, igp_metric) FROM STDIN (FORMAT binary)";

constexpr std::string_view kRIBConflict =
    " ON CONFLICT (peer_id, prefix, path_id) DO UPDATE SET next_hop = EXCLUDED.next_hop, "
    "as_path = EXCLUDED.as_path, as_path_len = EXCLUDED.as_path_len, origin = EXCLUDED.origin, "
    "local_pref = EXCLUDED.local_pref, med = EXCLUDED.med, communities = EXCLUDED.communities, "
    "ext_communities = EXCLUDED.ext_communities, large_communities = EXCLUDED.large_communities, "
    "is_best = EXCLUDED.is_best, origin_as = EXCLUDED.origin_as, igp_metric = EXCLUDED.igp_metric, "
    "last_seen = EXCLUDED.last_seen";

// The columns of one chunk, in the order of the RIB insert's arrays.
struct RIBColumns {
  std::vector<std::string> peer, prefix, next_hop, as_path, origin, communities, ext, large;
  std::vector<int32_t> path_id, as_path_len, med;
  std::vector<std::optional<int64_t>> local_pref, origin_as, igp_metric;
  std::vector<int16_t> is_best;

  void Fill(std::vector<store::BGPRIBEntry>::const_iterator first, size_t n) {
    for (auto* v : {&peer, &prefix, &next_hop, &as_path, &origin, &communities, &ext, &large}) {
      v->clear();
      v->reserve(n);
    }
    path_id.clear();
    as_path_len.clear();
    med.clear();
    local_pref.clear();
    origin_as.clear();
    igp_metric.clear();
    is_best.clear();
    for (size_t i = 0; i < n; ++i) {
      const auto& e = first[static_cast<ptrdiff_t>(i)];
      peer.push_back(e.PeerID);
      prefix.push_back(e.Prefix);
      path_id.push_back(e.PathID);
      next_hop.push_back(e.NextHop);
      as_path.push_back(e.ASPath);
      as_path_len.push_back(e.ASPathLen);
      origin.push_back(e.Origin);
      local_pref.push_back(e.LocalPref ? std::optional<int64_t>(*e.LocalPref) : std::nullopt);
      med.push_back(e.MED);
      communities.push_back(e.Communities);
      ext.push_back(e.ExtCommunities);
      large.push_back(e.LargeCommunities);
      is_best.push_back(e.IsBest ? 1 : 0);
      origin_as.push_back(e.OriginAS);
      igp_metric.push_back(e.IGPMetric ? std::optional<int64_t>(*e.IGPMetric) : std::nullopt);
    }
  }

  Args Bind() const {
    Args args;
    args.Reserve(15);
    args.Add(peer).Add(prefix).Add(path_id).Add(next_hop).Add(as_path).Add(as_path_len).Add(origin);
    args.Add(local_pref).Add(med).Add(communities).Add(ext).Add(large).Add(is_best).Add(origin_as);
    args.Add(igp_metric);
    return args;
  }
};

constexpr std::string_view kRIBColumns =
    "bre.peer_id::text, bre.prefix::text, bre.path_id, host(bre.next_hop), bre.as_path, bre.as_path_len, "
    "bre.origin, bre.local_pref, COALESCE(bre.med, 0), COALESCE(bre.communities, ''), "
    "COALESCE(bre.ext_communities, ''), COALESCE(bre.large_communities, ''), bre.is_best, bre.origin_as, "
    "bre.igp_metric, bre.first_seen, bre.last_seen, host(p.peer_ip), p.peer_as, host(p.peer_router_id), "
    "p.peer_type";

Status ScanRIB(const Row& row, store::BGPRIBEntry& e, std::string* extra_text = nullptr) {
  auto st = row.Scan(e.PeerID, e.Prefix, e.PathID, e.NextHop, e.ASPath, e.ASPathLen, e.Origin, e.LocalPref, e.MED,
                     e.Communities, e.ExtCommunities, e.LargeCommunities, e.IsBest, e.OriginAS, e.IGPMetric,
                     e.FirstSeen, e.LastSeen, e.PeerIP, e.PeerAS, e.PeerRouterID, e.PeerType);
  if (!st || !extra_text) return st;
  return row.ScanOne(21, *extra_text);
}

bool RIBKeyLess(const store::BGPRIBEntry& a, const store::BGPRIBEntry& b) {
  return std::tie(a.PeerID, a.Prefix, a.PathID) < std::tie(b.PeerID, b.Prefix, b.PathID);
}

}  // namespace

namespace {

// One chunk: sorted by key, then written by one statement. New rows go by a binary
// COPY when every value has an exact binary form here: COPY adds a page's worth of
// rows to the heap at a time (one log record for them, where the insert writes one a
// row) and has no statement to parse and plan. first_seen and last_seen take their
// column default, now(), the same transaction time as the insert's NOW().
Status WriteRIBChunk(Store& store, const Context& ctx, std::vector<store::BGPRIBEntry>::iterator first, size_t n,
                     RIBColumns& cols) {
  std::sort(first, first + static_cast<ptrdiff_t>(n), RIBKeyLess);
  std::optional<Args> bound;
  auto args = [&]() -> const Args& {
    if (!bound) {
      bound.emplace();
      if (!bgp::BindRIBBinary(first, n, *bound)) {
        cols.Fill(first, n);
        *bound = cols.Bind();
      }
    }
    return *bound;
  };
  auto exec = [&](Store& s, const std::string& name, std::string_view sql) -> Status {
    auto tag = s.ExecPrepared(ctx, name, sql, args());
    if (!tag) return Fail(tag.error());
    return Ok();
  };
  static const std::string kUpsert = std::string(kRIBInsert) + std::string(kRIBConflict);
  static const std::string kInsertName = "lantix_bgp_rib_insert", kUpsertName = "lantix_bgp_rib_upsert";
  static bgp::FreshInsertHint hint;
  return bgp::InsertNewOrUpsert(
      store, ctx, hint,
      [&](Store& sp) -> Status {
        std::string copy;
        if (bgp::CopyRIBBinary(first, n, copy)) return sp.CopyIn(ctx, kRIBCopy, copy);
        return exec(sp, kInsertName, kRIBInsert);
      },
      [&](Store& s) { return exec(s, kUpsertName, kUpsert); });
}

// One server process writes a chunk at a time, and at a few tens of thousands of rows a
// second it is the bottleneck of a large batch. Outside a caller's transaction every
// chunk is already a statement that commits on its own, so the chunks of a large batch
// are written by several statements at once, each on its own pooled connection; the
// chunks themselves, their cut and their sorting stay as they are. Half the pool at
// most, so that other callers still find connections.
constexpr size_t kRIBWriters = 8;

size_t RIBWriters(const Store& store, size_t chunks) {
  const size_t pool_share = std::max<size_t>(1, static_cast<size_t>(std::max(store.Pool().MaxConns(), 0)) / 2);
  return std::min({chunks, kRIBWriters, pool_share});
}

}  // namespace

// Inside a transaction (the engine's case) the chunks run one after another on the
// transaction's connection. Outside one they are taken in order by up to RIBWriters
// concurrent writers. A failed chunk stops the taking of further chunks; the call
// returns the error of the first failed chunk in batch order, and every chunk before
// it is written, as it is when the chunks run one after another. Chunks after it that
// were already under way are written too (each is its own statement).
Status Store::UpsertBGPRIBEntryBatch(const Context& ctx, std::vector<store::BGPRIBEntry>& entries) {
  const size_t chunks = (entries.size() + kRIBChunk - 1) / kRIBChunk;
  auto chunk_of = [&](size_t i) {
    const size_t start = i * kRIBChunk;
    return std::pair{entries.begin() + static_cast<ptrdiff_t>(start), std::min(kRIBChunk, entries.size() - start)};
  };
  const size_t writers = InTx() ? 1 : RIBWriters(*this, chunks);
  if (writers <= 1) {
    RIBColumns cols;
    for (size_t i = 0; i < chunks; ++i) {
      auto [first, n] = chunk_of(i);
      if (auto st = WriteRIBChunk(*this, ctx, first, n, cols); !st) {
        return FailWrap(st.error(), "upsert bgp rib entry batch");
      }
    }
    return Ok();
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  size_t failed_chunk = chunks;
  std::optional<Error> failure;
  auto work = [&] {
    RIBColumns cols;
    while (!stop.load(std::memory_order_acquire)) {
      const size_t i = next.fetch_add(1, std::memory_order_acq_rel);
      if (i >= chunks) return;
      auto [first, n] = chunk_of(i);
      if (auto st = WriteRIBChunk(*this, ctx, first, n, cols); !st) {
        std::lock_guard lock(mu);
        if (i < failed_chunk) {
          failed_chunk = i;
          failure = st.error();
        }
        stop.store(true, std::memory_order_release);
      }
    }
  };
  std::vector<RequestThread> threads;
  threads.reserve(writers - 1);
  try {
    for (size_t w = 1; w < writers; ++w) threads.emplace_back(ctx, work);
  } catch (const std::system_error&) {
    // No thread to spare: the writers that started, and this one, share the chunks.
  }
  work();
  for (auto& t : threads) t.join();
  if (failure) return FailWrap(*failure, "upsert bgp rib entry batch");
  return Ok();
}

Status Store::DeleteBGPRIBEntry(const Context& ctx, const std::string& peer_id, const std::string& prefix,
                                int32_t path_id) {
  auto tag = Exec(ctx,
                  "DELETE FROM bgp_rib_entry WHERE peer_id = $1::uuid AND prefix = $2::cidr AND path_id = $3",
                  Args(peer_id, prefix, path_id));
  if (!tag) return FailWrap(tag.error(), "delete bgp rib entry");
  return Ok();
}

Status Store::DeleteBGPRIBEntriesByPeer(const Context& ctx, const std::string& peer_id) {
  auto tag = Exec(ctx, "DELETE FROM bgp_rib_entry WHERE peer_id = $1::uuid", Args(peer_id));
  if (!tag) return FailWrap(tag.error(), "delete bgp rib entries by peer");
  return Ok();
}

Result<Time> Store::BGPDatabaseNow(const Context& ctx) {
  // clock_timestamp(), not now(): inside a transaction now() is its start.
  auto rows = QueryRow(ctx, "SELECT clock_timestamp()");
  if (!rows) return FailWrap(rows.error(), "read database clock");
  Time t{};
  if (auto st = rows->Scan(t); !st) return FailWrap(st.error(), "read database clock");
  return t;
}

Result<int64_t> Store::DeleteStaleBGPRIBEntriesByTarget(const Context& ctx, const std::string& target_id,
                                                        Time cutoff) {
  auto tag = Exec(ctx,
                  "DELETE FROM bgp_rib_entry r USING bgp_peer p WHERE p.id = r.peer_id "
                  "AND p.bmp_target_id = $1::uuid AND r.last_seen < $2::timestamptz",
                  Args(target_id, cutoff));
  if (!tag) return FailWrap(tag.error(), "delete stale bgp rib entries by target");
  return tag->RowsAffected();
}

Result<bool> Store::hasOpenROAs(const Context& ctx, const std::string& as_id) {
  auto rows = QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM bgp_roa WHERE as_id = $1::uuid AND valid_to IS NULL)",
                       Args(as_id));
  if (!rows) return FailWrap(rows.error(), "bgp roa presence");
  bool any = false;
  if (auto st = rows->Scan(any); !st) return FailWrap(st.error(), "bgp roa presence");
  return any;
}

Result<std::vector<store::BGPRIBEntry>> Store::ListBGPRIBPaths(const Context& ctx, const std::string& prefix,
                                                               const std::string& device_id,
                                                               const std::string& as_id) {
  auto open = hasOpenROAs(ctx, as_id);
  if (!open) return Fail(open.error());
  const std::string status =
      *open ? fmt::format("CASE WHEN bre.origin_as IS NULL THEN NULL ELSE {} END", bgp::roaStatusExpr(3, "bre", "now()"))
            : std::string("NULL::text");
  auto rows = Query(ctx,
                    fmt::format("SELECT {}, {} FROM bgp_rib_entry bre JOIN bgp_peer p ON bre.peer_id = p.id "
                                "WHERE bre.prefix = $1::cidr AND p.device_id = $2::uuid AND p.as_id = $3::uuid "
                                "ORDER BY bre.is_best DESC, bre.local_pref DESC NULLS LAST",
                                kRIBColumns, status),
                    Args(prefix, device_id, as_id));
  if (!rows) return FailWrap(rows.error(), "list bgp rib paths");
  std::vector<store::BGPRIBEntry> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::BGPRIBEntry e;
    std::optional<std::string> roa;
    auto st = ScanRIB(row, e);
    if (st) st = row.ScanOne(21, roa);
    if (!st) return FailWrap(st.error(), "scan bgp rib path");
    e.ROAStatus = roa.value_or("");
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<store::BGPBestPath>> Store::ListBGPBestPathsBySourcePeer(const Context& ctx,
                                                                           const std::string& peer_id,
                                                                           const std::string& as_id) {
  auto rows = Query(ctx,
                    "SELECT p.as_id::text, bre.prefix::text, p.device_id::text, host(bre.next_hop), bre.origin_as, "
                    "bre.as_path, bre.local_pref, COALESCE(bre.med, 0), COALESCE(bre.communities, ''), "
                    "bre.peer_id::text, bre.igp_metric, bre.last_seen FROM bgp_rib_entry bre "
                    "JOIN bgp_peer p ON bre.peer_id = p.id "
                    "WHERE bre.peer_id = $1::uuid AND bre.is_best = true AND p.as_id = $2::uuid",
                    Args(peer_id, as_id));
  if (!rows) return FailWrap(rows.error(), "list bgp best paths by source peer");
  std::vector<store::BGPBestPath> out;
  for (const Row& row : *rows) {
    store::BGPBestPath p;
    if (auto st = row.Scan(p.ASID, p.Prefix, p.DeviceID, p.NextHop, p.OriginAS, p.ASPath, p.LocalPref, p.MED,
                           p.Communities, p.SourcePeerID, p.IGPMetric, p.UpdatedAt);
        !st)
      return FailWrap(st.error(), "scan bgp best path by source peer");
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<store::BGPBestPath>> Store::ListBGPBestPathsBySourcePeerPage(const Context& ctx,
                                                                               const std::string& peer_id,
                                                                               const std::string& as_id,
                                                                               const std::string& after, int limit) {
  // One range of the primary key (peer, prefix, path ID): from `after` up to the last
  // prefix of the page's first `limit` best paths, every path of that prefix included.
  // Two texts, so that the first page's range is an index range too.
  const bool first = after.empty();
  const std::string sql = fmt::format(
      "SELECT p.as_id::text, bre.prefix::text, p.device_id::text, host(bre.next_hop), bre.origin_as, "
      "bre.as_path, bre.local_pref, COALESCE(bre.med, 0), COALESCE(bre.communities, ''), "
      "bre.peer_id::text, bre.igp_metric, bre.last_seen FROM bgp_rib_entry bre "
      "JOIN bgp_peer p ON bre.peer_id = p.id "
      "WHERE bre.peer_id = $1::uuid AND bre.is_best = true AND p.as_id = $2::uuid{} "
      "AND bre.prefix <= (SELECT max(y.prefix) FROM (SELECT x.prefix FROM bgp_rib_entry x WHERE x.peer_id = $1::uuid "
      "AND x.is_best = true{} ORDER BY x.prefix LIMIT ${}) y) "
      "ORDER BY bre.prefix, bre.path_id",
      first ? "" : " AND bre.prefix > $3::cidr", first ? "" : " AND x.prefix > $3::cidr", first ? 3 : 4);
  auto rows = first ? Query(ctx, sql, Args(peer_id, as_id, int64_t{limit}))
                    : Query(ctx, sql, Args(peer_id, as_id, after, int64_t{limit}));
  if (!rows) return FailWrap(rows.error(), "list a page of bgp best paths by source peer");
  std::vector<store::BGPBestPath> out;
  for (const Row& row : *rows) {
    store::BGPBestPath p;
    if (auto st = row.Scan(p.ASID, p.Prefix, p.DeviceID, p.NextHop, p.OriginAS, p.ASPath, p.LocalPref, p.MED,
                           p.Communities, p.SourcePeerID, p.IGPMetric, p.UpdatedAt);
        !st)
      return FailWrap(st.error(), "scan bgp best path by source peer");
    out.push_back(std::move(p));
  }
  return out;
}

namespace bgp {

PrefixWalk DistinctPrefixes(const std::vector<store::PrefixDevicePair>& keys) {
  PrefixWalk w;
  for (const auto& k : keys) {
    // Rows come back in the database's CIDR text; a key written otherwise ("FD00::/64")
    // is filed under that form so its rows find it.
    const auto parsed = ParseIPPrefix(k.Prefix);
    const std::string prefix = parsed ? FormatIPPrefix(*parsed) : k.Prefix;
    auto [it, fresh] = w.device.try_emplace(prefix);
    if (fresh) w.prefixes.push_back(prefix);
    if (k.DeviceID.empty())
      it->second.any = true;
    else
      it->second.devices.insert(k.DeviceID);
  }
  return w;
}

Result<std::vector<PrefixRange>> PrefixRanges(const PrefixWalk& w, size_t per_range) {
  std::vector<std::pair<IPPrefix, const std::string*>> order;
  order.reserve(w.prefixes.size());
  for (const auto& text : w.prefixes) {
    auto parsed = ParseIPPrefix(text);
    if (!parsed) return Fail(Error(Code::kInvalid, fmt::format("invalid prefix \"{}\"", text)));
    order.emplace_back(*parsed, &text);
  }
  // cidr values carry no host bits, so (family, address, length) is the database's
  // order of them.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PrefixRange> out;
  const size_t step = std::max<size_t>(per_range, 1);
  for (size_t start = 0; start < order.size(); start += step) {
    const size_t end = std::min(order.size(), start + step);
    PrefixRange r;
    r.first = *order[start].second;
    r.last = *order[end - 1].second;
    std::set<std::string> devices;
    for (size_t i = start; i < end; ++i) {
      const PrefixDevices& d = w.device.at(*order[i].second);
      r.any = r.any || d.any;
      devices.insert(d.devices.begin(), d.devices.end());
    }
    r.devices.assign(devices.begin(), devices.end());
    out.push_back(std::move(r));
  }
  return out;
}

void GroupByPrefixDevice(const PrefixWalk& w, const std::string& row_prefix, const std::string& row_device,
                         store::BGPRIBEntry e, std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>>& out) {
  auto it = w.device.find(row_prefix);
  if (it == w.device.end()) return;
  if (!it->second.any && !it->second.devices.contains(row_device)) return;
  out[store::PrefixDeviceKey{row_prefix, row_device}].push_back(std::move(e));
}

}  // namespace bgp

Result<std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>>> Store::ListBGPRIBEntriesByPrefixes(
    const Context& ctx, const std::vector<store::PrefixDevicePair>& keys, const std::string& as_id) {
  std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>> out;
  if (keys.empty()) return out;
  const bgp::PrefixWalk walk = bgp::DistinctPrefixes(keys);
  auto ranges = bgp::PrefixRanges(walk);
  if (!ranges) return FailWrap(ranges.error(), "list bgp rib entries by prefixes");
  // Each range is one index range for each session of the routers asked for (the
  // lateral read, kept apart by OFFSET 0): over a full table the planner takes the
  // prefix index, the session's rows of the range filtered on the way (a range written
  // as (peer, prefix) pairs instead was read from the session's first row each time).
  // The rows of prefixes no key asked for are dropped here.
  for (const auto& r : *ranges) {
    auto rows = Query(ctx,
                      fmt::format("SELECT {}, p.device_id::text FROM bgp_peer p CROSS JOIN LATERAL (SELECT x.* "
                                  "FROM bgp_rib_entry x WHERE x.peer_id = p.id AND x.prefix >= $2::cidr "
                                  "AND x.prefix <= $3::cidr OFFSET 0) bre WHERE p.as_id = $1::uuid{} "
                                  "ORDER BY bre.prefix, bre.is_best DESC, bre.local_pref DESC NULLS LAST",
                                  kRIBColumns, r.any ? "" : " AND p.device_id = ANY($4::uuid[])"),
                      r.any ? Args(as_id, r.first, r.last) : Args(as_id, r.first, r.last, r.devices));
    if (!rows) return FailWrap(rows.error(), "list bgp rib entries by prefixes");
    for (const Row& row : *rows) {
      store::BGPRIBEntry e;
      std::string device;
      if (auto st = ScanRIB(row, e, &device); !st) return FailWrap(st.error(), "scan bgp rib entry by prefixes");
      const std::string prefix = e.Prefix;
      bgp::GroupByPrefixDevice(walk, prefix, device, std::move(e), out);
    }
  }
  return out;
}

namespace {

// The texts of one page, each held once: a row's fields are looked up by their bytes
// in the result, with no string made for a text seen before.
class PageTexts {
 public:
  explicit PageTexts(std::vector<std::string>& texts) : texts_(texts) {}
  uint32_t operator()(std::string_view v) {
    if (v.empty()) return 0;
    auto it = index_.find(v);
    if (it != index_.end()) return it->second;
    const auto id = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(v);
    index_.emplace(v, id);  // the view into the result lives as long as the scan
    return id;
  }

 private:
  std::vector<std::string>& texts_;
  std::unordered_map<std::string_view, uint32_t> index_;
};

template <typename T>
bool ParseNumber(std::string_view v, T& out) {
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  return ec == std::errc() && p == v.data() + v.size();
}

// The columns of both page reads: prefix, router, peer ID, peer address, family, peer
// type, peer router ID, peer AS, next hop, AS path, path ID, AS path length, MED, local
// preference, IGP metric, origin AS, origin, best.
Status ScanRIBPage(const Rows& rows, store::BGPRIBPage& page) {
  PageTexts text(page.Texts);
  page.Paths.reserve(rows.size());
  const pqxx::result& res = rows.raw();
  constexpr size_t kColumns = 18;
  if (!res.empty() && res.columns() < kColumns) return Fail(Code::kInternal, "scan bgp rib page: too few columns");
  std::array<std::string_view, kColumns> v;
  std::array<bool, kColumns> null{};
  for (pqxx::result::size_type i = 0; i < res.size(); ++i) {
    // One row and one field cursor for the row: a field read through them copies
    // nothing of the result (a read by column number would, every time).
    const pqxx::row row = res[i];
    pqxx::row::const_iterator f = row.begin();
    for (size_t c = 0; c < kColumns; ++c, ++f) {
      null[c] = f->is_null();
      v[c] = null[c] ? std::string_view() : std::string_view(f->c_str(), f->size());
    }
    store::BGPRIBPagePath e;
    e.Prefix = text(v[0]);
    e.DeviceID = text(v[1]);
    e.PeerID = text(v[2]);
    e.PeerIP = text(v[3]);
    e.AddressFamily = text(v[4]);
    e.PeerType = text(v[5]);
    e.PeerRouterID = text(v[6]);
    e.NextHop = text(v[8]);
    e.ASPath = text(v[9]);
    bool ok = ParseNumber(v[7], e.PeerAS) && ParseNumber(v[10], e.PathID) && ParseNumber(v[11], e.ASPathLen) &&
              ParseNumber(v[12], e.MED);
    if ((e.HasLocalPref = !null[13])) ok = ok && ParseNumber(v[13], e.LocalPref);
    if ((e.HasIGPMetric = !null[14])) ok = ok && ParseNumber(v[14], e.IGPMetric);
    if ((e.HasOriginAS = !null[15])) ok = ok && ParseNumber(v[15], e.OriginAS);
    e.Origin = v[16] == "igp" ? 0 : v[16] == "egp" ? 1 : 2;
    e.IsBest = v[17] == "t";
    if (!ok || (v[17] != "t" && v[17] != "f")) return Fail(Code::kInternal, "scan bgp rib page: a malformed number");
    page.Paths.push_back(e);
  }
  // By prefix in the database's order (cidr values carry no host bits, so that is the
  // order of (family, address, length)), router, best first, local preference highest
  // first and none last; then by session and path ID, so that the order is the same
  // whatever the plan.
  std::vector<uint32_t> rank(page.Texts.size(), 0);
  {
    std::vector<std::pair<IPPrefix, uint32_t>> prefixes;
    std::vector<char> seen(page.Texts.size(), 0);
    for (const auto& e : page.Paths) {
      if (seen[e.Prefix]) continue;
      seen[e.Prefix] = 1;
      auto parsed = ParseIPPrefix(page.Texts[e.Prefix]);
      if (!parsed) return Fail(Code::kInternal, "scan bgp rib page: a malformed prefix");
      prefixes.emplace_back(*parsed, e.Prefix);
    }
    std::sort(prefixes.begin(), prefixes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (uint32_t i = 0; i < prefixes.size(); ++i) rank[prefixes[i].second] = i;
  }
  const auto& t = page.Texts;
  std::sort(page.Paths.begin(), page.Paths.end(), [&](const store::BGPRIBPagePath& a, const store::BGPRIBPagePath& b) {
    if (a.Prefix != b.Prefix) return rank[a.Prefix] < rank[b.Prefix];
    if (a.DeviceID != b.DeviceID) return t[a.DeviceID] < t[b.DeviceID];
    if (a.IsBest != b.IsBest) return a.IsBest;
    if (a.HasLocalPref != b.HasLocalPref) return a.HasLocalPref;
    if (a.LocalPref != b.LocalPref) return a.LocalPref > b.LocalPref;
    if (a.PeerID != b.PeerID) return t[a.PeerID] < t[b.PeerID];
    if (a.PeerIP != b.PeerIP) return t[a.PeerIP] < t[b.PeerIP];
    return a.PathID < b.PathID;
  });
  return Ok();
}

}  // namespace

// Two statements: the page's bound (the least of the sessions' `limit`-th prefix,
// each an ordered range of the session's primary key), then every path of the
// routers' sessions up to it, each session one range of its key (the lateral read,
// kept apart by OFFSET 0). The ranges are written as comparisons of the whole key:
// with the session as an equality the planner took the prefix index and read every
// session's rows of the range, or began the range at the session's first row. The
// page is ordered here, not by the server (a sort of its wide rows spilled to disk).
Result<std::optional<std::string>> Store::BoundBGPRIBPathsOfDevicesPage(const Context& ctx,
                                                                       const std::vector<std::string>& device_ids,
                                                                       const std::string& as_id, Time t,
                                                                       const std::string& after, int limit) {
  std::optional<std::string> bound;
  if (device_ids.empty()) return bound;
  const bool first = after.empty();
  const int64_t n = std::max(limit, 1);
  if (t == Time{}) {
    const std::string sql = fmt::format(
        "SELECT min(b.prefix)::text FROM bgp_peer p CROSS JOIN LATERAL (SELECT x.prefix FROM bgp_rib_entry x "
        "WHERE {} ORDER BY x.peer_id, x.prefix OFFSET ${} - 1 LIMIT 1) b "
        "WHERE p.as_id = $1::uuid AND p.device_id = ANY($2::uuid[])",
        first ? "x.peer_id = p.id" : "(x.peer_id, x.prefix) > (p.id, $3::cidr) AND x.peer_id <= p.id", first ? 3 : 4);
    auto got = first ? QueryRow(ctx, sql, Args(as_id, device_ids, n))
                     : QueryRow(ctx, sql, Args(as_id, device_ids, after, n));
    if (!got) return FailWrap(got.error(), "bound a page of bgp rib paths");
    if (auto st = got->Scan(bound); !st) return FailWrap(st.error(), "bound a page of bgp rib paths");
    return bound;
  }
  const std::string sql = bgp::RIBPathsOfDevicesBoundAtSQL(first);
  auto got = first ? QueryRow(ctx, sql, Args(device_ids, as_id, n)) : QueryRow(ctx, sql, Args(device_ids, as_id, after, n));
  if (!got) return FailWrap(got.error(), "bound a page of bgp rib paths at");
  if (auto st = got->Scan(bound); !st) return FailWrap(st.error(), "bound a page of bgp rib paths at");
  return bound;
}

Result<store::BGPRIBPage> Store::ListBGPRIBPathsOfDevicesRange(const Context& ctx,
                                                               const std::vector<std::string>& device_ids,
                                                               const std::string& as_id, Time t,
                                                               const std::string& after,
                                                               const std::optional<std::string>& upto) {
  store::BGPRIBPage page;
  if (device_ids.empty()) return page;
  const bool first = after.empty();
  if (t == Time{}) {
    // (Here the session as an equality with the prefix range is the plan that reads
    // only the range.)
    std::string range = first ? "" : " AND x.prefix > $3::cidr";
    if (upto) range += fmt::format(" AND x.prefix <= ${}::cidr", first ? 3 : 4);
    const std::string read = fmt::format(
        "SELECT bre.prefix::text, p.device_id::text, bre.peer_id::text, host(p.peer_ip), p.address_family, "
        "p.peer_type, host(p.peer_router_id), p.peer_as, host(bre.next_hop), bre.as_path, bre.path_id, "
        "bre.as_path_len, COALESCE(bre.med, 0), bre.local_pref, bre.igp_metric, bre.origin_as, bre.origin, "
        "bre.is_best FROM bgp_peer p CROSS JOIN LATERAL (SELECT x.* FROM bgp_rib_entry x WHERE x.peer_id = p.id{} "
        "OFFSET 0) bre WHERE p.as_id = $1::uuid AND p.device_id = ANY($2::uuid[])",
        range);
    Result<Rows> rows = first ? (upto ? Query(ctx, read, Args(as_id, device_ids, *upto))
                                      : Query(ctx, read, Args(as_id, device_ids)))
                              : (upto ? Query(ctx, read, Args(as_id, device_ids, after, *upto))
                                      : Query(ctx, read, Args(as_id, device_ids, after)));
    if (!rows) return FailWrap(rows.error(), "list a page of bgp rib paths");
    if (auto st = ScanRIBPage(*rows, page); !st) return FailWrap(st.error(), "list a page of bgp rib paths");
  } else {
    const std::string read = bgp::RIBPathsOfDevicesAtSQL(first, upto.has_value());
    Args args(t, device_ids, as_id);
    if (!first) args.Add(after);
    if (upto) args.Add(*upto);
    Result<Rows> rows = bgp::QueryLongAt(*this, ctx, read, args);
    if (!rows) return FailWrap(rows.error(), "list a page of bgp rib paths at");
    if (auto st = ScanRIBPage(*rows, page); !st) return FailWrap(st.error(), "list a page of bgp rib paths at");
  }
  if (upto) page.Last = *upto;
  return page;
}

Result<store::BGPRIBPage> Store::ListBGPRIBPathsOfDevicesPage(const Context& ctx,
                                                              const std::vector<std::string>& device_ids,
                                                              const std::string& as_id, Time t,
                                                              const std::string& after, int limit) {
  auto bound = BoundBGPRIBPathsOfDevicesPage(ctx, device_ids, as_id, t, after, limit);
  if (!bound) return std::unexpected(bound.error());
  // A page cut at a bound may have more after it (even when none of its rows cover the
  // instant); one read to the end has none.
  return ListBGPRIBPathsOfDevicesRange(ctx, device_ids, as_id, t, after, *bound);
}

}  // namespace lantix::store::postgres
