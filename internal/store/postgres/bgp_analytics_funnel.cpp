// The best-path selection funnel over the live RIB: the pairs whose received paths
// mention the far AS of an adjacency, their candidates in one query, and the decision
// rules re-run in memory.
#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/store/bgpanalytics/funnel.h"
#include "internal/store/postgres/bgp_analytics_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using analytics::Conds;
using analytics::joinAnd;

// Resolves the AS number behind f.ASID, then picks up to limit device and prefix pairs with at
// least one received path that mentions to_asn. All candidates of those pairs are loaded next, not
// only the matching ones, because the decision rules need the rivals as well. The rows are grouped
// by pair and handed to funnelTally, which fills the counts in the result. A limit below 1 becomes
// 2000, and a failed query or scan ends the call with an error.
Result<store::BGPSelectionFunnel> Store::GetBGPSelectionFunnel(const Context& ctx, uint32_t from_asn,
                                                               uint32_t to_asn, int limit,
                                                               const store::BGPHistoryFilter& f) {
  if (limit < 1) limit = 2000;
  store::BGPSelectionFunnel out;
  out.FromASN = from_asn;
  out.ToASN = to_asn;
  uint32_t root = 0;
  {
    auto rows = QueryRow(ctx, "SELECT asn FROM autonomous_system WHERE id = $1", Args(f.ASID));
    if (!rows) return FailWrap(rows.error(), "selection funnel root asn");
    int64_t asn = 0;
    if (auto st = rows->Scan(asn); !st) return FailWrap(st.error(), "selection funnel root asn");
    root = static_cast<uint32_t>(asn);
  }
  // The root lookup runs first, so an AS id that cannot be resolved is reported before this
  // refusal.
  if (to_asn == 0) return Fail(Code::kInvalid, "selection funnel: the fold column carries no per-adjacency claim");

  Args args(f.ASID);
  Conds conds{"p.as_id = $1"};
  if (!f.DeviceID.empty()) {
    conds.push_back("p.device_id = $2");
    args.Add(f.DeviceID);
  }
  const auto fam = analytics::familyOf(f);
  if (!fam.empty()) conds.push_back(fmt::format("family(r.prefix) = {}", fam == "ipv4" ? 4 : 6));
  // Deleting the braces and parentheses and padding with spaces makes each AS number a whole word.
  // "100 {300}" becomes " 100 300 " and matches 300, while 30 does not match. The placeholder
  // number is taken before Add, so it is $2 without a device filter and $3 with one.
  conds.push_back(fmt::format(
      "(' ' || translate(r.as_path, '{{}}()', '') || ' ') LIKE ('% ' || ${}::bigint::text || ' %')", args.size() + 1));
  args.Add(int64_t{to_asn});
  // One pair more than limit is requested, and that extra pair only serves to set Truncated below.
  auto rows = Query(ctx,
                    fmt::format("SELECT DISTINCT p.device_id::text, r.prefix::text FROM bgp_rib_entry r "
                                "JOIN bgp_peer p ON p.id = r.peer_id WHERE {} "
                                "ORDER BY r.prefix::text, p.device_id::text LIMIT {}",
                                joinAnd(conds), limit + 1),
                    args);
  if (!rows) return FailWrap(rows.error(), "selection funnel pairs");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Row& row : *rows) {
    std::pair<std::string, std::string> p;
    if (auto st = row.Scan(p.first, p.second); !st) return FailWrap(st.error(), "scan selection funnel pair");
    pairs.push_back(std::move(p));
  }
  if (pairs.size() > static_cast<size_t>(limit)) {
    pairs.resize(static_cast<size_t>(limit));
    out.Truncated = true;
  }
  if (pairs.empty()) return out;

  std::map<std::pair<std::string, std::string>, size_t> index;
  std::set<std::string> devices, prefixes;
  for (size_t i = 0; i < pairs.size(); ++i) {
    index[pairs[i]] = i;
    devices.insert(pairs[i].first);
    prefixes.insert(pairs[i].second);
  }
  // The two ANY lists select every combination of the devices and prefixes. Pairs (d1, A) and (d2,
  // B) also bring back (d1, B) if it exists, and the index lookup in the loop drops such rows.
  auto cands = Query(
      ctx,
      "SELECT p.device_id::text, r.prefix::text, p.id::text, r.path_id, host(p.peer_ip), p.peer_type, p.peer_as, "
      "COALESCE(host(p.peer_router_id), ''), r.as_path, r.as_path_len, r.origin, r.local_pref, COALESCE(r.med, 0), "
      "COALESCE(r.origin_as, 0), COALESCE(r.igp_metric, -1), r.is_best "
      "FROM bgp_rib_entry r JOIN bgp_peer p ON p.id = r.peer_id "
      "WHERE p.as_id = $1 AND p.device_id = ANY($2::uuid[]) AND r.prefix = ANY($3::cidr[])",
      Args(f.ASID, std::vector<std::string>(devices.begin(), devices.end()),
           std::vector<std::string>(prefixes.begin(), prefixes.end())));
  if (!cands) return FailWrap(cands.error(), "selection funnel candidates");
  // Slot i holds the candidates of pairs[i], which is the position that index stores.
  std::vector<std::vector<bgpanalytics::funnelCand>> grouped(pairs.size());
  for (const Row& row : *cands) {
    bgpanalytics::funnelCand c;
    std::string origin, peer_ip, peer_type, router_id, as_path;
    std::optional<int64_t> local_pref;
    int64_t peer_as = 0, med = 0, origin_as = 0;
    if (auto st = row.Scan(c.deviceID, c.prefix, c.peerID, c.pathID, peer_ip, peer_type, peer_as, router_id, as_path,
                           c.cand.ASPathLen, origin, local_pref, med, origin_as, c.cand.IGPCost, c.storedBest);
        !st)
      return FailWrap(st.error(), "scan selection funnel candidate");
    c.cand.PeerIP = peer_ip;
    c.cand.PeerType = peer_type;
    c.cand.PeerRouterID = router_id;
    c.cand.ASPath = as_path;
    auto it = index.find({c.deviceID, c.prefix});
    if (it == index.end()) continue;
    c.cand.PeerAS = static_cast<uint32_t>(peer_as);
    // Any origin text other than igp and egp ranks as 2, the least preferred.
    c.cand.Origin = origin == "igp" ? 0 : origin == "egp" ? 1 : 2;
    // A missing local preference is stored as 0 with the flag off, so it stays distinct from a
    // real 0.
    c.cand.LocalPrefSet = local_pref.has_value();
    c.cand.LocalPref = static_cast<uint32_t>(local_pref.value_or(0));
    c.cand.MED = static_cast<uint32_t>(med);
    c.cand.OriginAS = static_cast<uint32_t>(origin_as);
    c.cand.PathID = c.pathID;
    grouped[it->second].push_back(std::move(c));
  }
  bgpanalytics::funnelTally(grouped, root, out);
  return out;
}

}  // namespace lantix::store::postgres
