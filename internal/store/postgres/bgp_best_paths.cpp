// Live best paths: per AS, routing domain, prefix and selecting device, the path that
// device's BGP decision selects; written by the engine, read by the API.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "internal/store/helper_connections.h"
#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/pgbinary.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

using bgp::strOrNil;

constexpr size_t kBestPathParams = 16;
constexpr size_t kBestPathChunk = 4095;  // 4095 x 16 = 65520 parameters

// The full best-path read of alias bp, in record order up to the deciding step.
constexpr std::string_view kBestPathColumns =
    "bp.as_id::text, bp.routing_domain_id::text, bp.prefix::text, bp.device_id::text, host(bp.next_hop), "
    "bp.next_hop_device_id::text, bp.origin_as, bp.as_path, bp.local_pref, COALESCE(bp.med, 0), "
    "COALESCE(bp.communities, ''), bp.source_peer_id::text, bp.igp_metric, bp.source, bp.ecmp_count, "
    "COALESCE(bp.deciding_step, '')";

// The stored prefixes that cover (or equal) the address $1: its own prefix cut to
// every length up to its own, read by equality through the AS-and-prefix index (the
// table keeps no index that answers >>= itself).
constexpr std::string_view kCoversAddress = "bp.prefix = ANY(bgp_covering_prefixes($1::inet))";

Status ScanFull(const Row& row, store::BGPBestPath& p) {
  return row.Scan(p.ASID, p.RoutingDomainID, p.Prefix, p.DeviceID, p.NextHop, p.NextHopDeviceID, p.OriginAS,
                  p.ASPath, p.LocalPref, p.MED, p.Communities, p.SourcePeerID, p.IGPMetric, p.Source,
                  p.ECMPCount, p.DecidingStep, p.UpdatedAt);
}

bool BestPathKeyLess(const store::BGPBestPath& a, const store::BGPBestPath& b) {
  return std::tie(a.ASID, a.RoutingDomainID, a.Prefix, a.DeviceID) <
         std::tie(b.ASID, b.RoutingDomainID, b.Prefix, b.DeviceID);
}

}  // namespace

namespace {

// A chunk goes as one array a column in binary, unnested in the select list (as the
// RIB upsert does): the statement stays small to parse and plan, and the server parses
// no element text. A chunk holding a value without an exact binary form here (a prefix
// with host bits, an ID that is not a UUID, a text with a NUL byte) goes through the
// one-value-a-parameter statement below instead, so the server judges such values and
// words its errors as it always did.
constexpr std::string_view kBestPathUpsertArrays =
    "INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, device_id, next_hop, next_hop_device_id, "
    "origin_as, as_path, local_pref, med, communities, source_peer_id, igp_metric, source, ecmp_count, "
    "deciding_step, updated_at) "
    "SELECT as_id, routing_domain_id, prefix, device_id, next_hop, next_hop_device_id, origin_as, as_path, "
    "local_pref, med, communities, source_peer_id, igp_metric, source, ecmp_count, deciding_step, NOW() FROM "
    "(SELECT unnest($1::uuid[]) AS as_id, unnest($2::uuid[]) AS routing_domain_id, unnest($3::cidr[]) AS prefix, "
    "unnest($4::uuid[]) AS device_id, unnest($5::inet[]) AS next_hop, unnest($6::uuid[]) AS next_hop_device_id, "
    "unnest($7::bigint[]) AS origin_as, unnest($8::text[]) AS as_path, unnest($9::integer[]) AS local_pref, "
    "unnest($10::integer[]) AS med, unnest($11::text[]) AS communities, unnest($12::uuid[]) AS source_peer_id, "
    "unnest($13::integer[]) AS igp_metric, unnest($14::text[]) AS source, unnest($15::smallint[]) AS ecmp_count, "
    "unnest($16::text[]) AS deciding_step) AS t";

constexpr std::string_view kBestPathConflict =
    " ON CONFLICT (as_id, routing_domain_id, prefix, device_id) DO UPDATE SET next_hop = EXCLUDED.next_hop, "
    "next_hop_device_id = EXCLUDED.next_hop_device_id, origin_as = EXCLUDED.origin_as, "
    "as_path = EXCLUDED.as_path, local_pref = EXCLUDED.local_pref, med = EXCLUDED.med, "
    "communities = EXCLUDED.communities, source_peer_id = EXCLUDED.source_peer_id, "
    "igp_metric = EXCLUDED.igp_metric, source = EXCLUDED.source, ecmp_count = EXCLUDED.ecmp_count, "
    "deciding_step = EXCLUDED.deciding_step, updated_at = NOW()";

// In the order of kBestPathUpsertArrays' arrays; false when a value has no exact
// binary form here.
bool BindBestPathBinary(std::vector<store::BGPBestPath>::const_iterator first, size_t n, Args& args) {
  namespace pb = pgbinary;
  pb::ArrayWriter as(pb::kUUIDOID, n, 16), rd(pb::kUUIDOID, n, 16), prefix(pb::kCidrOID, n, 8),
      device(pb::kUUIDOID, n, 16), next_hop(pb::kInetOID, n, 8), nh_device(pb::kUUIDOID, n, 16),
      origin_as(pb::kInt8OID, n, 8), as_path(pb::kTextOID, n, 32), local_pref(pb::kInt4OID, n, 4),
      med(pb::kInt4OID, n, 4), communities(pb::kTextOID, n, 16), source_peer(pb::kUUIDOID, n, 16),
      igp_metric(pb::kInt4OID, n, 4), source(pb::kTextOID, n, 8), ecmp(pb::kInt2OID, n, 2),
      step(pb::kTextOID, n, 12);
  // IDs repeat from row to row (one AS and domain, a few devices and peers): each is
  // parsed once per run of equal texts.
  pb::UUIDRun as_id, rd_id, device_id, nh_device_id, peer_id;
  std::string net;
  for (size_t i = 0; i < n; ++i) {
    const auto& p = first[static_cast<ptrdiff_t>(i)];
    if (!as_id.Put(p.ASID, as) || !rd_id.Put(p.RoutingDomainID, rd) || !device_id.Put(p.DeviceID, device)) {
      return false;
    }
    net.clear();
    if (!pb::AppendNetwork(p.Prefix, true, net)) return false;
    prefix.Raw(net);
    net.clear();
    if (!pb::AppendNetwork(p.NextHop, false, net)) return false;
    next_hop.Raw(net);
    // An absent or empty optional ID binds NULL, as strOrNil does for the text form.
    if (p.NextHopDeviceID && !p.NextHopDeviceID->empty()) {
      if (!nh_device_id.Put(*p.NextHopDeviceID, nh_device)) return false;
    } else {
      nh_device.Null();
    }
    if (p.SourcePeerID && !p.SourcePeerID->empty()) {
      if (!peer_id.Put(*p.SourcePeerID, source_peer)) return false;
    } else {
      source_peer.Null();
    }
    for (const std::string* t : {&p.ASPath, &p.Communities, &p.Source, &p.DecidingStep}) {
      if (!pb::TextFits(*t)) return false;
    }
    if (p.OriginAS) origin_as.Int8(*p.OriginAS);
    else origin_as.Null();
    as_path.Raw(p.ASPath);
    if (p.LocalPref) local_pref.Int4(*p.LocalPref);
    else local_pref.Null();
    med.Int4(p.MED);
    if (p.Communities.empty()) communities.Null();
    else communities.Raw(p.Communities);
    if (p.IGPMetric) igp_metric.Int4(*p.IGPMetric);
    else igp_metric.Null();
    source.Raw(p.Source);
    if (p.ECMPCount < INT16_MIN || p.ECMPCount > INT16_MAX) return false;
    ecmp.Int2(static_cast<int16_t>(p.ECMPCount));
    if (p.DecidingStep.empty()) step.Null();
    else step.Raw(p.DecidingStep);
  }
  args.Reserve(16);
  for (auto* w : {&as, &rd, &prefix, &device, &next_hop, &nh_device, &origin_as, &as_path, &local_pref, &med,
                  &communities, &source_peer, &igp_metric, &source, &ecmp, &step}) {
    args.AddBinary(w->Finish());
  }
  return true;
}

constexpr std::string_view kBestPathCopy =
    "COPY bgp_best_path (as_id, routing_domain_id, prefix, device_id, next_hop, next_hop_device_id, origin_as, "
    "as_path, local_pref, med, communities, source_peer_id, igp_metric, source, ecmp_count, deciding_step) "
    "FROM STDIN (FORMAT binary)";

// The rows as the stream of a binary COPY into kBestPathCopy's columns (updated_at
// takes its default, now(), the insert's NOW()); false as BindBestPathBinary.
bool CopyBestPathBinary(std::vector<store::BGPBestPath>::const_iterator first, size_t n, std::string& out) {
  namespace pb = pgbinary;
  pb::CopyWriter w(n * 240);
  bgp::BestPathCopyRuns runs;
  for (size_t i = 0; i < n; ++i) {
    const auto& p = first[static_cast<ptrdiff_t>(i)];
    if (!pb::TextFits(p.DecidingStep)) return false;
    w.Row(16);
    if (!bgp::PutBestPathColumns(w, runs, p.ASID, p.RoutingDomainID, p.Prefix, p.DeviceID, p)) return false;
    if (p.DecidingStep.empty()) w.Null();
    else w.Raw(p.DecidingStep);
  }
  out = w.Finish();
  return true;
}

// One bound value a parameter: the form for chunks the binary arrays cannot carry.
std::pair<std::string, Args> BestPathValuesStatement(std::vector<store::BGPBestPath>::const_iterator first, size_t n) {
  std::string sql =
      "INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, device_id, next_hop, next_hop_device_id, "
      "origin_as, as_path, local_pref, med, communities, source_peer_id, igp_metric, source, ecmp_count, "
      "deciding_step, updated_at) VALUES ";
  sql.reserve(sql.size() + n * 120 + kBestPathConflict.size());
  Args args;
  args.Reserve(n * kBestPathParams);
  for (size_t i = 0; i < n; ++i) {
    const auto& p = first[static_cast<ptrdiff_t>(i)];
    const size_t b = i * kBestPathParams;
    if (i) sql += ", ";
    fmt::format_to(std::back_inserter(sql),
                   "(${}::uuid, ${}::uuid, ${}::cidr, ${}::uuid, ${}::inet, ${}::uuid, ${}::bigint, ${}, "
                   "${}::integer, ${}::integer, ${}, ${}::uuid, ${}::integer, ${}, ${}::smallint, ${}, NOW())",
                   b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10, b + 11, b + 12, b + 13,
                   b + 14, b + 15, b + 16);
    args.Add(p.ASID).Add(p.RoutingDomainID).Add(p.Prefix).Add(p.DeviceID).Add(p.NextHop);
    args.Add(strOrNil(p.NextHopDeviceID)).Add(p.OriginAS).Add(p.ASPath).Add(p.LocalPref).Add(p.MED);
    args.Add(strOrNil(p.Communities)).Add(strOrNil(p.SourcePeerID)).Add(p.IGPMetric).Add(p.Source);
    args.Add(p.ECMPCount).Add(strOrNil(p.DecidingStep));
  }
  sql += kBestPathConflict;
  return {std::move(sql), std::move(args)};
}

}  // namespace

Status Store::UpsertBGPBestPathBatch(const Context& ctx, std::vector<store::BGPBestPath>& paths) {
  static const std::string kArraysSQL = std::string(kBestPathUpsertArrays) + std::string(kBestPathConflict);
  static const std::string kArraysName = "lantix_bgp_best_path_upsert";
  static bgp::FreshInsertHint hint;  // the binary chunks are first tried as new rows
  for (size_t start = 0; start < paths.size(); start += kBestPathChunk) {
    const size_t n = std::min(kBestPathChunk, paths.size() - start);
    auto first = paths.begin() + static_cast<ptrdiff_t>(start);
    std::sort(first, first + static_cast<ptrdiff_t>(n), BestPathKeyLess);
    Args args;
    auto st = [&]() -> Status {
      // New rows go by a binary COPY, as the RIB's do (WriteRIBChunk); the upsert
      // binds the arrays only when it runs.
      auto upsert = [&](Store& s) -> Status {
        if (args.size() == 0 && !BindBestPathBinary(first, n, args)) {
          auto [sql, values] = BestPathValuesStatement(first, n);
          auto tag = s.Exec(ctx, sql, values);
          if (!tag) return Fail(tag.error());
          return Ok();
        }
        auto tag = s.ExecPrepared(ctx, kArraysName, kArraysSQL, args);
        if (!tag) return Fail(tag.error());
        return Ok();
      };
      // Both binary forms take the same values: a chunk the COPY cannot carry goes by
      // the one-value-a-parameter upsert.
      auto insert_new = [&](Store& sp) -> Status {
        std::string copy;
        if (!CopyBestPathBinary(first, n, copy)) return upsert(sp);
        return sp.CopyIn(ctx, kBestPathCopy, copy);
      };
      return bgp::InsertNewOrUpsert(*this, ctx, hint, insert_new, upsert);
    }();
    if (!st) return FailWrap(st.error(), "upsert bgp best path batch");
  }
  return Ok();
}

Status Store::DeleteBGPBestPath(const Context& ctx, const std::string& as_id, const std::string& rd_id,
                                const std::string& prefix, const std::string& device_id) {
  auto tag = Exec(ctx,
                  "DELETE FROM bgp_best_path WHERE as_id = $1::uuid AND routing_domain_id = $2::uuid "
                  "AND prefix = $3::cidr AND device_id = $4::uuid",
                  Args(as_id, rd_id, prefix, device_id));
  if (!tag) return FailWrap(tag.error(), "delete bgp best path");
  if (tag->RowsAffected() == 0) return Fail(Code::kNotFound, "delete bgp best path: not found");
  return Ok();
}

Result<std::optional<store::BGPBestPath>> Store::FindBGPBestPathByPrefix(const Context& ctx,
                                                                        const std::string& address,
                                                                        const std::vector<std::string>& as_ids,
                                                                        const std::string& preferred_device_id) {
  if (as_ids.empty()) return std::optional<store::BGPBestPath>{};
  Args args(address, as_ids);
  std::string order = "ORDER BY masklen(bp.prefix) DESC";
  if (!preferred_device_id.empty()) {
    args.Add(preferred_device_id);
    order = "ORDER BY CASE WHEN bp.device_id = $3::uuid THEN 0 ELSE 1 END, masklen(bp.prefix) DESC";
  }
  auto rows = Query(ctx,
                    fmt::format("SELECT {}, bp.updated_at FROM bgp_best_path bp WHERE {} "
                                "AND bp.as_id = ANY($2::uuid[]) {} LIMIT 1",
                                kBestPathColumns, kCoversAddress, order),
                    args);
  if (!rows) return FailWrap(rows.error(), "find bgp best path by prefix");
  if (rows->empty()) return std::optional<store::BGPBestPath>{};
  store::BGPBestPath p;
  if (auto st = ScanFull((*rows)[0], p); !st) return FailWrap(st.error(), "find bgp best path by prefix");
  return std::optional<store::BGPBestPath>(std::move(p));
}

Result<std::vector<store::BGPBestPath>> Store::FindBGPBestPathCandidates(const Context& ctx,
                                                                        const std::string& address,
                                                                        const std::vector<std::string>& as_ids) {
  if (as_ids.empty()) return std::vector<store::BGPBestPath>{};
  static const std::string kSQL = fmt::format(
      "WITH m AS (SELECT max(masklen(bp.prefix)) AS len FROM bgp_best_path bp WHERE {0} "
      "AND bp.as_id = ANY($2::uuid[])) "
      "SELECT bp.as_id::text, bp.routing_domain_id::text, bp.prefix::text, bp.device_id::text, host(bp.next_hop), "
      "bp.next_hop_device_id::text, bp.origin_as, bp.as_path, bp.local_pref, COALESCE(bp.med, 0), "
      "COALESCE(bp.communities, ''), bp.source_peer_id::text, sp.peer_type, bp.igp_metric, bp.source, "
      "bp.ecmp_count, bp.updated_at FROM bgp_best_path bp JOIN m ON masklen(bp.prefix) = m.len "
      "LEFT JOIN bgp_peer sp ON bp.source_peer_id = sp.id "
      "WHERE {0} AND bp.as_id = ANY($2::uuid[])",
      kCoversAddress);
  auto rows = Query(ctx, kSQL, Args(address, as_ids));
  if (!rows) return FailWrap(rows.error(), "find bgp best path candidates");
  std::vector<store::BGPBestPath> out;
  for (const Row& row : *rows) {
    store::BGPBestPath p;
    if (auto st = row.Scan(p.ASID, p.RoutingDomainID, p.Prefix, p.DeviceID, p.NextHop, p.NextHopDeviceID,
                           p.OriginAS, p.ASPath, p.LocalPref, p.MED, p.Communities, p.SourcePeerID,
                           p.SourcePeerType, p.IGPMetric, p.Source, p.ECMPCount, p.UpdatedAt);
        !st)
      return FailWrap(st.error(), "scan bgp best path candidate");
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::string> Store::FindASPathToASN(const Context& ctx, const std::vector<std::string>& as_ids,
                                           uint32_t asn) {
  if (as_ids.empty()) return std::string();
  // The path read as the past-time search reads it (its stored AS list): numbers
  // inside sets and confederation segments count, the shortest list wins.
  static const std::string kSQL = fmt::format(
      "SELECT p.as_path FROM (SELECT bp.as_path, {} AS asns FROM bgp_best_path bp "
      "WHERE bp.as_id = ANY($1::uuid[])) p WHERE p.asns @> ARRAY[$2::bigint] "
      "ORDER BY cardinality(p.asns) LIMIT 1",
      bgp::ASPathASNsSQL("bp.as_path"));
  auto rows = Query(ctx, kSQL, Args(as_ids, int64_t{asn}));
  if (!rows) return FailWrap(rows.error(), "find as path to asn");
  if (rows->empty()) return std::string();
  std::string path;
  if (auto st = rows->Scan(path); !st) return FailWrap(st.error(), "find as path to asn");
  return path;
}

Result<std::string> Store::FindASPathThroughASNs(const Context& ctx, uint32_t asn_a, uint32_t asn_b) {
  auto rows = Query(ctx,
                    "SELECT r.as_path FROM bgp_rib_entry r WHERE $1 = ANY(string_to_array(r.as_path, ' ')) "
                    "AND $2 = ANY(string_to_array(r.as_path, ' ')) "
                    "ORDER BY cardinality(string_to_array(r.as_path, ' ')) LIMIT 1",
                    Args(std::to_string(asn_a), std::to_string(asn_b)));
  if (!rows) return FailWrap(rows.error(), "find as path through asns");
  if (rows->empty()) return std::string();
  std::string path;
  if (auto st = rows->Scan(path); !st) return FailWrap(st.error(), "find as path through asns");
  return path;
}

namespace bgp {

bool PutBestPathColumns(pgbinary::CopyWriter& w, BestPathCopyRuns& runs, std::string_view as_id,
                        std::string_view routing_domain_id, std::string_view prefix, std::string_view device_id,
                        const BGPBestPath& p) {
  namespace pb = pgbinary;
  for (const std::string* t : {&p.ASPath, &p.Communities, &p.Source}) {
    if (!pb::TextFits(*t)) return false;
  }
  if (p.ECMPCount < INT16_MIN || p.ECMPCount > INT16_MAX) return false;
  if (!runs.as_id.Put(as_id, w) || !runs.rd_id.Put(routing_domain_id, w)) return false;
  runs.net.clear();
  if (!pb::AppendNetwork(prefix, true, runs.net)) return false;
  w.Raw(runs.net);
  if (!runs.device_id.Put(device_id, w)) return false;
  runs.net.clear();
  if (!pb::AppendNetwork(p.NextHop, false, runs.net)) return false;
  w.Raw(runs.net);
  if (p.NextHopDeviceID && !p.NextHopDeviceID->empty()) {
    if (!runs.nh_device_id.Put(*p.NextHopDeviceID, w)) return false;
  } else {
    w.Null();
  }
  if (p.OriginAS) w.Int8(*p.OriginAS);
  else w.Null();
  w.Raw(p.ASPath);
  if (p.LocalPref) w.Int4(*p.LocalPref);
  else w.Null();
  w.Int4(p.MED);
  if (p.Communities.empty()) w.Null();
  else w.Raw(p.Communities);
  if (p.SourcePeerID && !p.SourcePeerID->empty()) {
    if (!runs.peer_id.Put(*p.SourcePeerID, w)) return false;
  } else {
    w.Null();
  }
  if (p.IGPMetric) w.Int4(*p.IGPMetric);
  else w.Null();
  w.Raw(p.Source).Int2(static_cast<int16_t>(p.ECMPCount));
  return true;
}

// The conditions of a route filter over alias `a`, numbered on from args.size().
std::future<Result<store::BGPRouteStats>> CountRoutesBeside(Store& st, const Context& ctx, std::string sql, Args args,
                                                           std::string phrase) {
  auto count = [&st, ctx, sql = std::move(sql), args = std::move(args), phrase = std::move(phrase)]()
      -> Result<store::BGPRouteStats> {
    store::BGPRouteStats s;
    auto run = [&](Store& on) -> Status {
      auto counted = on.QueryRow(ctx, sql, args);
      if (!counted) return FailWrap(counted.error(), phrase);
      if (auto sc = counted->Scan(s.Total, s.UniquePrefixes); !sc) return FailWrap(sc.error(), phrase);
      return {};
    };
    // Its hash table of every prefix fits in memory.
    auto done = st.WithTx(ctx, [&](store::Store& t) -> Status {
      auto& tx = static_cast<Store&>(t);
      if (auto set = tx.Exec(ctx, "SET LOCAL work_mem = '64MB'"); !set) return FailWrap(set.error(), phrase);
      return run(tx);
    });
    if (!done) return std::unexpected(done.error());
    return s;
  };
  // A store bound to a transaction has one connection, which two statements cannot
  // share at once; nor may a request take more connections than its helper slots:
  // without one the count runs when it is asked for, after the page.
  if (st.InTx()) return std::async(std::launch::deferred, std::move(count));
  return store::ReadBeside(ctx, std::move(count));
}

std::string RouteFilterWhere(const store::BGPRouteFilter& f, std::string_view a, Args& args,
                             std::vector<std::string> conds) {
  auto add = [&](std::string_view cond) { conds.push_back(fmt::format(fmt::runtime(cond), a, args.size())); };
  if (!f.ASID.empty()) args.Add(f.ASID), add("{}.as_id = ${}::uuid");
  if (!f.DeviceID.empty()) args.Add(f.DeviceID), add("{}.next_hop_device_id = ${}::uuid");
  if (!f.SelectingDeviceID.empty()) args.Add(f.SelectingDeviceID), add("{}.device_id = ${}::uuid");
  if (f.OriginAS) args.Add(*f.OriginAS), add("{}.origin_as = ${}::bigint");
  if (!f.NextHop.empty()) args.Add(f.NextHop), add("{}.next_hop = ${}::inet");
  if (!f.Community.empty()) args.Add(f.Community), add("{}.communities LIKE '%' || ${}::text || '%'");
  if (f.AF == "ipv4") conds.push_back(fmt::format("family({}.prefix) = 4", a));
  if (f.AF == "ipv6") conds.push_back(fmt::format("family({}.prefix) = 6", a));
  if (!f.Prefix.empty()) {
    args.Add(f.Prefix);
    if (f.Match == "covered") {
      add("{}.prefix <<= ${}::cidr");
    } else if (f.Match == "longest") {
      // Both forms select the same rows; the equality one is what the live table's
      // B-tree answers, the containment one what the history's GiST index answers.
      add("({0}.prefix = ANY(bgp_covering_prefixes(${1}::inet)) AND {0}.prefix >>= ${1}::inet)");
    } else {
      // The network of a cidr is the cidr itself, so this is equality: said as such, the
      // (as_id, prefix) B-tree and the history's GiST index answer it, where the same
      // test through network() on the column read every row of the AS.
      add("{}.prefix = network(${}::cidr)");
    }
  }
  if (conds.empty()) return "";
  return " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));
}

Result<std::vector<store::BGPBestPath>> ScanDevicesBestPaths(const Rows& rows, std::string_view scan_phrase) {
  std::vector<store::BGPBestPath> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    store::BGPBestPath p;
    if (auto st = row.Scan(p.ASID, p.RoutingDomainID, p.Prefix, p.DeviceID, p.NextHop, p.NextHopDeviceID,
                           p.OriginAS, p.ASPath, p.LocalPref, p.MED, p.Communities, p.SourcePeerID, p.IGPMetric,
                           p.Source, p.ECMPCount, p.UpdatedAt);
        !st)
      return FailWrap(st.error(), scan_phrase);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace bgp

Result<std::pair<std::vector<store::BGPBestPath>, store::BGPRouteStats>> Store::ListBGPBestPaths(
    const Context& ctx, const store::PaginationParams& page, const store::BGPRouteFilter& filter) {
  Args args;
  const std::string where = bgp::RouteFilterWhere(filter, "bp", args, {});
  // Per-prefix groups, counted: the same two numbers as COUNT(*) and COUNT(DISTINCT
  // prefix), but a hash aggregate the planner can split over workers instead of one
  // sort of every matching row (a million-path AS counts in a third of the time); beside
  // the page.
  auto counting = bgp::CountRoutesBeside(
      *this, ctx, "SELECT COALESCE(SUM(g.n), 0)::bigint, COUNT(*) FROM (SELECT COUNT(*) AS n FROM bgp_best_path bp" +
                      where + " GROUP BY bp.prefix) g",
      args, "count bgp best paths");
  const size_t n = args.size();
  args.Add(page.Limit).Add(page.Offset);
  const bool longest = filter.Match == "longest";
  auto rows = Query(
      ctx,
      // The page is cut first and only its rows are counted and named: with the count
      // beside the cut, a deep offset counted the received paths of every row before
      // it. The paths of a prefix go in the order of their router and domain (that of the
      // primary key for one AS), so that the pages past each offset follow on from each
      // other. The page keeps the order the cut gave it.
      fmt::format("SELECT {}, COALESCE(pc.n, 0), bp.updated_at, COALESCE(d.hostname, '') FROM "
                  "(SELECT x.*, row_number() OVER () AS rn FROM (SELECT bp.* FROM bgp_best_path bp{} ORDER BY {} "
                  "LIMIT ${} OFFSET ${}) x) bp "
                  "LEFT JOIN device d ON bp.device_id = d.id "
                  "LEFT JOIN LATERAL (SELECT COUNT(*) AS n FROM bgp_rib_entry bre JOIN bgp_peer p ON bre.peer_id = p.id "
                  "WHERE bre.prefix = bp.prefix AND p.device_id = bp.device_id AND p.as_id = bp.as_id) pc ON true "
                  "ORDER BY bp.rn",
                  kBestPathColumns, where,
                  longest ? "masklen(bp.prefix) DESC" : "bp.prefix, bp.device_id, bp.routing_domain_id, bp.as_id",
                  n + 1, n + 2),
      args);
  if (!rows) return FailWrap(rows.error(), "list bgp best paths");
  std::vector<store::BGPBestPath> out;
  for (const Row& row : *rows) {
    store::BGPBestPath p;
    if (auto st = row.Scan(p.ASID, p.RoutingDomainID, p.Prefix, p.DeviceID, p.NextHop, p.NextHopDeviceID,
                           p.OriginAS, p.ASPath, p.LocalPref, p.MED, p.Communities, p.SourcePeerID, p.IGPMetric,
                           p.Source, p.ECMPCount, p.DecidingStep, p.PathCount, p.UpdatedAt, p.DeviceHostname);
        !st)
      return FailWrap(st.error(), "scan bgp best path");
    out.push_back(std::move(p));
  }
  auto counted = counting.get();
  if (!counted) return std::unexpected(counted.error());
  store::BGPRouteStats stats = *counted;
  if (longest && out.size() > 1) {
    out.resize(1);
    stats = {1, 1};
  }
  return std::make_pair(std::move(out), stats);
}

Result<std::vector<store::BGPBestPath>> Store::ListUnresolvedBGPBestPaths(const Context& ctx, int limit) {
  if (limit < 1) limit = 1000;
  auto rows = Query(ctx,
                    fmt::format("SELECT {}, bp.updated_at FROM bgp_best_path bp WHERE bp.next_hop_device_id IS NULL "
                                "LIMIT $1",
                                kBestPathColumns),
                    Args(limit));
  if (!rows) return FailWrap(rows.error(), "list unresolved bgp best paths");
  std::vector<store::BGPBestPath> out;
  for (const Row& row : *rows) {
    store::BGPBestPath p;
    if (auto st = ScanFull(row, p); !st) return FailWrap(st.error(), "scan unresolved bgp best path");
    out.push_back(std::move(p));
  }
  return out;
}

Result<store::BGPSummary> Store::GetBGPSummary(const Context& ctx, const std::string& as_id) {
  store::BGPSummary s;
  auto peers = QueryRow(ctx,
                        "SELECT COUNT(*), COUNT(*) FILTER (WHERE state = 'up'), COUNT(*) FILTER (WHERE state = 'down') "
                        "FROM bgp_peer WHERE as_id = $1::uuid",
                        Args(as_id));
  if (!peers) return FailWrap(peers.error(), "get bgp summary peers");
  if (auto st = peers->Scan(s.PeerCount, s.PeersUp, s.PeersDown); !st) return FailWrap(st.error(), "get bgp summary peers");
  auto prefixes = QueryRow(ctx,
                           "SELECT COUNT(DISTINCT prefix) FILTER (WHERE family(prefix) = 4), "
                           "COUNT(DISTINCT prefix) FILTER (WHERE family(prefix) = 6) FROM bgp_best_path "
                           "WHERE as_id = $1::uuid",
                           Args(as_id));
  if (!prefixes) return FailWrap(prefixes.error(), "get bgp summary prefixes");
  if (auto st = prefixes->Scan(s.PrefixesIPv4, s.PrefixesIPv6); !st)
    return FailWrap(st.error(), "get bgp summary prefixes");
  return s;
}

Result<std::vector<store::BGPNextHopMapping>> Store::ListBGPNextHopMappings(const Context& ctx) {
  auto rows = Query(ctx,
                    "SELECT DISTINCT host(next_hop) AS nh, next_hop_device_id::text FROM bgp_best_path "
                    "WHERE next_hop_device_id IS NOT NULL ORDER BY nh LIMIT 10000");
  if (!rows) return FailWrap(rows.error(), "list bgp next-hop mappings");
  std::vector<store::BGPNextHopMapping> out;
  for (const Row& row : *rows) {
    store::BGPNextHopMapping m;
    if (auto st = row.Scan(m.NextHop, m.DeviceID); !st) return FailWrap(st.error(), "scan bgp next-hop mapping");
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::string> Store::FindDeviceByBGPPeerNextHop(const Context& ctx, const std::string& address) {
  auto rows = QueryRow(ctx,
                       "SELECT device_id::text FROM bgp_peer WHERE peer_ip = $1::inet AND peer_type = 'ebgp' "
                       "AND device_id IS NOT NULL ORDER BY device_id LIMIT 1",
                       Args(address));
  if (!rows) return Fail(rows.error());
  std::string id;
  if (auto st = rows->Scan(id); !st) return Fail(st.error());
  return id;
}

Result<std::vector<std::string>> Store::ListBGPNextHopDevices(const Context& ctx,
                                                              const std::vector<std::string>& as_ids) {
  if (as_ids.empty()) return std::vector<std::string>{};
  auto rows = Query(ctx,
                    "SELECT DISTINCT next_hop_device_id::text FROM bgp_best_path WHERE as_id = ANY($1::uuid[]) "
                    "AND next_hop_device_id IS NOT NULL",
                    Args(as_ids));
  if (!rows) return FailWrap(rows.error(), "list bgp next-hop devices");
  std::vector<std::string> out;
  for (const Row& row : *rows) {
    std::string id;
    if (auto st = row.Scan(id); !st) return FailWrap(st.error(), "scan bgp next-hop device");
    out.push_back(std::move(id));
  }
  return out;
}

Result<std::vector<store::BGPBestPath>> Store::ListBGPBestPathsByDevices(const Context& ctx,
                                                                        const std::vector<std::string>& device_ids,
                                                                        const std::vector<std::string>& as_ids) {
  if (device_ids.empty() || as_ids.empty()) return std::vector<store::BGPBestPath>{};
  auto rows = Query(ctx,
                    "SELECT bp.as_id::text, bp.routing_domain_id::text, bp.prefix::text, bp.device_id::text, "
                    "host(bp.next_hop), bp.next_hop_device_id::text, bp.origin_as, bp.as_path, bp.local_pref, "
                    "COALESCE(bp.med, 0), COALESCE(bp.communities, ''), bp.source_peer_id::text, bp.igp_metric, "
                    "bp.source, bp.ecmp_count, bp.updated_at FROM bgp_best_path bp "
                    "WHERE bp.device_id = ANY($1::uuid[]) AND bp.as_id = ANY($2::uuid[])",
                    Args(device_ids, as_ids));
  if (!rows) return FailWrap(rows.error(), "list bgp best paths by devices");
  return bgp::ScanDevicesBestPaths(*rows, "scan bgp best path by devices");
}

}  // namespace lantix::store::postgres

namespace lantix::store::postgres {

Result<std::vector<std::string>> Store::ListBGPBestPathPrefixCuts(const Context& ctx, bool history, int ranges) {
  if (ranges < 2) return std::vector<std::string>{};
  // The planner's quantiles of the prefix column, every n-th of them; of the history,
  // its partitions' (bgp::HistoryPrefixCutsSQL).
  auto rows = history ? Query(ctx, bgp::HistoryPrefixCutsSQL(), Args(int64_t{ranges}))
                      : Query(ctx,
                              "WITH b AS (SELECT q.b, q.n, count(*) OVER () AS total FROM pg_stats s, "
                              "unnest(s.histogram_bounds::text::cidr[]) WITH ORDINALITY AS q(b, n) "
                              "WHERE s.schemaname = current_schema() AND s.tablename = 'bgp_best_path' "
                              "AND s.attname = 'prefix' AND NOT s.inherited) "
                              "SELECT DISTINCT b.b::text, b.b FROM b WHERE n > 1 AND n < total "
                              "AND (n - 1) % GREATEST(1, (total - 1) / $1::int) = 0 "
                              "AND (n - 1) / GREATEST(1, (total - 1) / $1::int) < $1::int ORDER BY b.b",
                              Args(int64_t{ranges}));
  if (!rows) return FailWrap(rows.error(), "list bgp best-path prefix cuts");
  std::vector<std::string> out;
  for (const Row& row : *rows) {
    std::string b, unused;
    if (auto st = row.Scan(b, unused); !st) return FailWrap(st.error(), "scan bgp best-path prefix cut");
    out.push_back(std::move(b));
  }
  return out;
}

Result<std::vector<store::BGPBestPath>> Store::ListBGPBestPathsByDevicesPage(const Context& ctx,
                                                                            const std::vector<std::string>& device_ids,
                                                                            const std::string& as_id,
                                                                            const std::string& after, int limit) {
  if (device_ids.empty()) return std::vector<store::BGPBestPath>{};
  // One range of the primary key (AS, prefix, device, domain): from `after` up to the
  // prefix of the page's `limit`-th path of the routers, every path of it included.
  const bool first = after.empty();
  const std::string sql = fmt::format(
      "SELECT bp.as_id::text, bp.routing_domain_id::text, bp.prefix::text, bp.device_id::text, "
      "host(bp.next_hop), bp.next_hop_device_id::text, bp.origin_as, bp.as_path, bp.local_pref, "
      "COALESCE(bp.med, 0), COALESCE(bp.communities, ''), bp.source_peer_id::text, bp.igp_metric, "
      "bp.source, bp.ecmp_count, bp.updated_at FROM bgp_best_path bp "
      "WHERE bp.as_id = $1::uuid AND bp.device_id = ANY($2::uuid[]){0} "
      "AND bp.prefix <= (SELECT max(y.prefix) FROM (SELECT x.prefix FROM bgp_best_path x WHERE x.as_id = $1::uuid "
      "AND x.device_id = ANY($2::uuid[]){1} ORDER BY x.prefix LIMIT ${2}) y) "
      "ORDER BY bp.prefix, bp.device_id, bp.routing_domain_id",
      first ? "" : " AND bp.prefix > $3::cidr", first ? "" : " AND x.prefix > $3::cidr", first ? 3 : 4);
  auto rows = first ? Query(ctx, sql, Args(as_id, device_ids, int64_t{limit}))
                    : Query(ctx, sql, Args(as_id, device_ids, after, int64_t{limit}));
  if (!rows) return FailWrap(rows.error(), "list a page of bgp best paths by devices");
  return bgp::ScanDevicesBestPaths(*rows, "scan a page of bgp best paths by devices");
}

Result<std::vector<store::BGPNextHopMapping>> Store::ListBGPBestPathNextHopsByDevices(
    const Context& ctx, const std::vector<std::string>& device_ids, const std::vector<std::string>& as_ids) {
  if (device_ids.empty() || as_ids.empty()) return std::vector<store::BGPNextHopMapping>{};
  auto rows = Query(ctx,
                    "SELECT DISTINCT ON (bp.next_hop) host(bp.next_hop), bp.next_hop_device_id::text "
                    "FROM bgp_best_path bp WHERE bp.device_id = ANY($1::uuid[]) AND bp.as_id = ANY($2::uuid[]) "
                    "AND bp.next_hop_device_id IS NOT NULL ORDER BY bp.next_hop, bp.next_hop_device_id",
                    Args(device_ids, as_ids));
  if (!rows) return FailWrap(rows.error(), "list bgp best-path next hops by devices");
  std::vector<store::BGPNextHopMapping> out;
  for (const Row& row : *rows) {
    store::BGPNextHopMapping m;
    if (auto st = row.Scan(m.NextHop, m.DeviceID); !st) return FailWrap(st.error(), "scan bgp best-path next hop");
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace lantix::store::postgres
