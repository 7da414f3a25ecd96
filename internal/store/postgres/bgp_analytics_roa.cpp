// Imported ROAs as intervals, and the origin validation counts over the live RIB.
#include <fmt/format.h>

#include <map>
#include <tuple>

#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

using ROAKey = std::tuple<int64_t, std::string, int>;

// New entries go as one array a column per statement.
constexpr size_t kROAInsertChunk = 10000;

}  // namespace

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
  // The status depends only on the prefix and origin, so it is decided once per
  // distinct pair. A ROA covers a prefix when it equals the prefix cut to the ROA's
  // length: one equality join per length in force (few) instead of a containment
  // probe per received path, which does not scale to a full table.
  auto counts = Query(
      ctx,
      "WITH ro AS (SELECT prefix, asn, max_length FROM bgp_roa WHERE as_id = $1::uuid AND valid_from <= now() "
      "AND (valid_to IS NULL OR valid_to > now())), "
      "lens AS (SELECT DISTINCT family(prefix) AS fam, masklen(prefix) AS len FROM ro), "
      "rib AS (SELECT p.device_id::text AS device_id, host(p.peer_ip) AS peer_ip, p.address_family, p.peer_as, "
      "r.prefix, r.origin_as FROM bgp_rib_entry r JOIN bgp_peer p ON p.id = r.peer_id "
      "WHERE p.as_id = $1 AND r.origin_as IS NOT NULL), "
      "po AS (SELECT DISTINCT prefix, origin_as FROM rib), "
      "m AS (SELECT po.prefix, po.origin_as, bool_or(ro.asn = po.origin_as AND masklen(po.prefix) <= ro.max_length) "
      "AS valid FROM po JOIN lens ON lens.fam = family(po.prefix) AND lens.len <= masklen(po.prefix) "
      "JOIN ro ON ro.prefix = set_masklen(po.prefix, lens.len)::cidr GROUP BY po.prefix, po.origin_as) "
      "SELECT rib.device_id, rib.peer_ip, rib.address_family, rib.peer_as, "
      "count(*) FILTER (WHERE m.valid)::int, count(*) FILTER (WHERE NOT m.valid)::int, "
      "count(*) FILTER (WHERE m.valid IS NULL)::int FROM rib LEFT JOIN m ON m.prefix = rib.prefix "
      "AND m.origin_as = rib.origin_as GROUP BY rib.device_id, rib.peer_ip, rib.address_family, rib.peer_as "
      "ORDER BY rib.device_id, rib.peer_ip, rib.address_family",
      Args(as_id));
  if (!counts) return FailWrap(counts.error(), "bgp roa live counts");
  for (const Row& row : *counts) {
    store::BGPROASessionInvalids s;
    int valid = 0, invalid = 0, unknown = 0;
    if (auto st = row.Scan(s.DeviceID, s.PeerIP, s.AddressFamily, s.PeerAS, valid, invalid, unknown); !st)
      return FailWrap(st.error(), "scan bgp roa live counts");
    out.LiveValid += valid;
    out.LiveInvalid += invalid;
    out.LiveUnknown += unknown;
    s.Invalids = invalid;
    out.SessionInvalids.push_back(std::move(s));
  }
  return out;
}

}  // namespace lantix::store::postgres
