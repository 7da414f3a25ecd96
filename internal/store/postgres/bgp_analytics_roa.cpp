// Imported ROAs as intervals, and the origin validation counts over the live RIB.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/store.h"
#include "internal/base/work_pool.h"
#include "internal/store/helper_connections.h"

namespace lantix::store::postgres {

namespace {

using ROAKey = std::tuple<int64_t, std::string, int>;

// New entries go as one array a column per statement.
constexpr size_t kROAInsertChunk = 10000;

}  // namespace

Result<std::vector<std::string>> Store::ROAPageBounds(const Context& ctx) {
  // The cuts between the ranges: every sixth of the planner's quantiles of the
  // received paths' prefixes (about sixteen ranges of equal rows), none before the
  // table was first analysed (one range).
  auto rows = Query(ctx,
                    "SELECT b::text FROM (SELECT b, row_number() OVER () AS n FROM pg_stats s, "
                    "unnest(s.histogram_bounds::text::cidr[]) AS b WHERE s.schemaname = current_schema() "
                    "AND s.tablename = 'bgp_rib_entry' AND s.attname = 'prefix') q WHERE n % 6 = 0 ORDER BY n");
  if (!rows) return FailWrap(rows.error(), "bgp roa page bounds");
  std::vector<std::string> out;
  for (const Row& row : *rows) {
    std::string b;
    if (auto st = row.Scan(b); !st) return FailWrap(st.error(), "scan bgp roa page bound");
    if (out.empty() || out.back() != b) out.push_back(std::move(b));
  }
  return out;
}

Status Store::CountROAPage(const Context& ctx, const std::string& as_id, const std::string& lo, const std::string& hi,
                           std::map<std::string, ROAPageCounts>& got) {
  // The status depends only on the prefix and origin, so it is decided once per
  // distinct pair. A ROA covers a prefix when it equals the prefix cut to the ROA's
  // length: one equality join per length in force (few) instead of a containment
  // probe per received path, which does not scale to a full table. The range is an
  // index range on the prefix; the received paths are counted per session.
  std::string range;
  Args args(as_id);
  if (!lo.empty()) args.Add(lo), range += fmt::format(" AND r.prefix >= ${}::cidr", args.size());
  if (!hi.empty()) args.Add(hi), range += fmt::format(" AND r.prefix < ${}::cidr", args.size());
  const std::string sql = fmt::format(
      "WITH ro AS MATERIALIZED (SELECT prefix, asn, max_length FROM bgp_roa WHERE as_id = $1::uuid "
      "AND valid_from <= now() AND (valid_to IS NULL OR valid_to > now())), "
      "lens AS (SELECT DISTINCT family(prefix) AS fam, masklen(prefix) AS len FROM ro), "
      "peers AS (SELECT array_agg(id) AS ids FROM bgp_peer WHERE as_id = $1::uuid), "
      "po AS (SELECT DISTINCT r.prefix, r.origin_as FROM bgp_rib_entry r WHERE r.peer_id = ANY((SELECT ids FROM peers)::uuid[]) "
      "AND r.origin_as IS NOT NULL{0}), "
      "m AS (SELECT po.prefix, po.origin_as, bool_or(ro.asn = po.origin_as AND masklen(po.prefix) <= ro.max_length) "
      "AS valid FROM po JOIN lens ON lens.fam = family(po.prefix) AND lens.len <= masklen(po.prefix) "
      "JOIN ro ON ro.prefix = set_masklen(po.prefix, lens.len)::cidr GROUP BY po.prefix, po.origin_as) "
      "SELECT r.peer_id::text, count(*) FILTER (WHERE m.valid)::int, count(*) FILTER (WHERE NOT m.valid)::int, "
      "count(*) FILTER (WHERE m.valid IS NULL)::int FROM bgp_rib_entry r LEFT JOIN m ON m.prefix = r.prefix "
      "AND m.origin_as = r.origin_as WHERE r.peer_id = ANY((SELECT ids FROM peers)::uuid[]) AND r.origin_as IS NOT NULL{0} "
      "GROUP BY r.peer_id",
      range);
  return WithTx(ctx, [&](store::Store& tx_base) -> Status {
    auto& tx = static_cast<Store&>(tx_base);
    // Compiling the statement took longer than running a range of it; its hash
    // tables of a range fit in memory.
    if (auto set = tx.Exec(ctx, "SET LOCAL jit = off"); !set) return FailWrap(set.error(), "bgp roa live counts");
    if (auto set = tx.Exec(ctx, "SET LOCAL work_mem = '32MB'"); !set) return FailWrap(set.error(), "bgp roa live counts");
    auto rows = tx.Query(ctx, sql, args);
    if (!rows) return FailWrap(rows.error(), "bgp roa live counts");
    for (const Row& row : *rows) {
      std::string peer;
      ROAPageCounts c;
      if (auto st = row.Scan(peer, c.valid, c.invalid, c.unknown); !st)
        return FailWrap(st.error(), "scan bgp roa live counts");
      auto& t = got[peer];
      t.valid += c.valid;
      t.invalid += c.invalid;
      t.unknown += c.unknown;
    }
    return {};
  });
}

Result<store::BGPROAImportResult> Store::ImportBGPROAs(const Context& ctx, const std::string& as_id,
                                                       const std::string& source,
                                                       const std::vector<store::BGPROAEntry>& roas) {
  std::map<ROAKey, bool> wanted;
  for (const auto& e : roas) wanted.emplace(ROAKey{e.ASN, e.Prefix, e.MaxLength}, true);

  store::BGPROAImportResult res;
  auto st = WithTx(ctx, [&](store::Store& tx_base) -> Status {
    auto& tx = static_cast<Store&>(tx_base);
    res = {};
    // Two imports of one AS and source run one after the other: without the lock both
    // read the same open set and both insert the same new entries.
    if (auto lock = tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtextextended('bgp_roa:' || $1 || ':' || $2, 0))",
                            Args(as_id, source));
        !lock)
      return FailWrap(lock.error(), "lock roa source");
    auto rows = tx.Query(ctx,
                         "SELECT id::text, asn, prefix::text, max_length FROM bgp_roa "
                         "WHERE as_id = $1 AND source = $2 AND valid_to IS NULL",
                         Args(as_id, source));
    if (!rows) return FailWrap(rows.error(), "load open roas");
    std::map<ROAKey, std::string> open;
    for (const Row& row : *rows) {
      std::string id, prefix;
      int64_t asn = 0;
      int max_length = 0;
      if (auto sc = row.Scan(id, asn, prefix, max_length); !sc) return FailWrap(sc.error(), "scan open roa");
      open[ROAKey{asn, prefix, max_length}] = std::move(id);
    }
    std::vector<std::string> closing;
    for (const auto& [key, id] : open)
      if (!wanted.contains(key)) closing.push_back(id);
    if (!closing.empty()) {
      if (auto tag = tx.Exec(ctx, "UPDATE bgp_roa SET valid_to = now() WHERE id = ANY($1::uuid[])", Args(closing));
          !tag)
        return FailWrap(tag.error(), "close roas");
    }
    res.Removed = static_cast<int>(closing.size());
    std::vector<int64_t> asns;
    std::vector<std::string> prefixes;
    std::vector<int32_t> lengths;
    auto flush = [&]() -> Status {
      if (asns.empty()) return {};
      auto tag = tx.Exec(ctx,
                         "INSERT INTO bgp_roa (as_id, asn, prefix, max_length, source, valid_from) "
                         "SELECT $1::uuid, u.asn, u.prefix::cidr, u.max_length, $5::text, now() "
                         "FROM unnest($2::bigint[], $3::text[], $4::int[]) AS u(asn, prefix, max_length)",
                         Args(as_id, asns, prefixes, lengths, source));
      if (!tag) return FailWrap(tag.error(), "insert roas");
      asns.clear();
      prefixes.clear();
      lengths.clear();
      return {};
    };
    for (const auto& [key, unused] : wanted) {
      if (open.contains(key)) {
        ++res.Unchanged;
        continue;
      }
      asns.push_back(std::get<0>(key));
      prefixes.push_back(std::get<1>(key));
      lengths.push_back(std::get<2>(key));
      ++res.Added;
      if (asns.size() >= kROAInsertChunk)
        if (auto f = flush(); !f) return f;
    }
    if (auto f = flush(); !f) return f;
    res.OpenTotal = res.Unchanged + res.Added;
    return {};
  });
  if (!st) return Fail(st.error());
  return res;
}

Result<store::BGPROASummary> Store::GetBGPROASummary(const Context& ctx, const std::string& as_id) {
  store::BGPROASummary out;
  auto rows = Query(ctx,
                    "SELECT source, count(*)::int, max(valid_from) FROM bgp_roa WHERE as_id = $1 AND valid_to IS NULL "
                    "GROUP BY source ORDER BY source",
                    Args(as_id));
  if (!rows) return FailWrap(rows.error(), "bgp roa sources");
  for (const Row& row : *rows) {
    store::BGPROASourceSummary s;
    if (auto st = row.Scan(s.Source, s.Count, s.LastImport); !st) return FailWrap(st.error(), "scan bgp roa source");
    out.OpenROAs += s.Count;
    out.Sources.push_back(std::move(s));
  }
  if (out.OpenROAs == 0) return out;
  // The received paths are counted a range of prefixes at a time, the ranges side by
  // side on the helper connections the request may take (the rest in line): the
  // status of a path depends only on its prefix and origin, so each range is counted
  // on its own and the counts add up.
  auto bounds = ROAPageBounds(ctx);
  if (!bounds) return std::unexpected(bounds.error());
  const size_t pages = bounds->size() + 1;
  using PageCounts = std::map<std::string, ROAPageCounts>;
  // A store bound to a transaction has one connection: its ranges go one after another.
  const size_t most = InTx() ? 1 : std::min(requestWorkers(), pages);
  std::vector<PageCounts> parts(most);
  std::vector<std::optional<Error>> failed(most);
  const size_t ran = store::RunSideBySide(ctx, pages, most, [&](size_t worker, size_t k) {
    const std::string lo = k == 0 ? "" : (*bounds)[k - 1];
    const std::string hi = k + 1 == pages ? "" : (*bounds)[k];
    if (auto st = CountROAPage(ctx, as_id, lo, hi, parts[worker]); !st) {
      failed[worker] = st.error();
      return false;
    }
    return true;
  });
  for (size_t w = 0; w < ran; ++w)
    if (failed[w]) return std::unexpected(*failed[w]);
  PageCounts total;
  for (auto& p : parts) {
    for (const auto& [peer, c] : p) {
      auto& t = total[peer];
      t.valid += c.valid;
      t.invalid += c.invalid;
      t.unknown += c.unknown;
    }
  }
  if (total.empty()) return out;
  std::vector<std::string> peers;
  std::vector<int32_t> valid, invalid, unknown;
  for (const auto& [peer, c] : total) {
    peers.push_back(peer);
    valid.push_back(c.valid);
    invalid.push_back(c.invalid);
    unknown.push_back(c.unknown);
  }
  // The sessions named and ordered by the database, as the counts of one statement were.
  auto counts = Query(ctx,
                      "SELECT p.device_id::text, host(p.peer_ip), p.address_family, p.peer_as, c.v, c.i, c.u "
                      "FROM unnest($1::uuid[], $2::int[], $3::int[], $4::int[]) AS c(peer_id, v, i, u) "
                      "JOIN bgp_peer p ON p.id = c.peer_id "
                      "ORDER BY p.device_id::text, host(p.peer_ip), p.address_family",
                      Args(peers, valid, invalid, unknown));
  if (!counts) return FailWrap(counts.error(), "bgp roa live counts");
  for (const Row& row : *counts) {
    store::BGPROASessionInvalids s;
    int v = 0, i = 0, u = 0;
    if (auto st = row.Scan(s.DeviceID, s.PeerIP, s.AddressFamily, s.PeerAS, v, i, u); !st)
      return FailWrap(st.error(), "scan bgp roa live counts");
    out.LiveValid += v;
    out.LiveInvalid += i;
    out.LiveUnknown += u;
    s.Invalids = i;
    out.SessionInvalids.push_back(std::move(s));
  }
  return out;
}

}  // namespace lantix::store::postgres
