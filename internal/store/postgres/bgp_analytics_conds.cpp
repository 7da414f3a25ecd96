/*
 * Builds the SQL text shared by the history and live route queries: filter conditions, a test for
 * AS 0 and the address-space sum. The condition builders append text to a list and the matching
 * values to Args in step, so placeholder numbers and argument positions must agree on entry. User
 * values travel as arguments, and only the family number is written into the text. Conditions use
 * the fixed aliases h, p, bt and r, which the surrounding query must define.
 */
#include <fmt/format.h>

#include "internal/store/postgres/bgp_analytics_internal.h"

namespace lantix::store::postgres::analytics {

std::string joinAnd(const Conds& conds) {
  std::string out;
  for (const auto& c : conds) {
    if (!out.empty()) out += " AND ";
    out += c;
  }
  return out;
}

// Validity is half-open: a row starting exactly at the instant is in force, one ending at it is
// not. Both texts share parameter n.
std::pair<std::string, std::string> openAt(int n) {
  return {fmt::format("h.valid_from <= ${}", n), fmt::format("(h.valid_to IS NULL OR h.valid_to > ${})", n)};
}

std::string_view familyOf(const store::BGPHistoryFilter& f) {
  if (f.AddressFamily == "ipv4" || f.AddressFamily == "ipv6") return f.AddressFamily;
  return {};
}

namespace {

void addFamily(Conds& conds, std::string_view alias, const store::BGPHistoryFilter& f) {
  const auto fam = familyOf(f);
  if (!fam.empty()) conds.push_back(fmt::format("family({}.prefix) = {}", alias, fam == "ipv4" ? 4 : 6));
}

}  // namespace

// Expects $1 to $3 to hold the AS, window start and window end already. With a domain and a prefix
// set they become $4 and $5, and 6 is returned.
int bgpHistBestPathConds(Conds& conds, Args& args, int next, const store::BGPHistoryFilter& f) {
  conds.push_back("h.as_id = $1");
  if (!f.RoutingDomainID.empty()) {
    conds.push_back(fmt::format("h.routing_domain_id = ${}", next++));
    args.Add(f.RoutingDomainID);
  }
  if (!f.Prefix.empty()) {
    conds.push_back(f.Match == "covering" ? fmt::format("h.prefix >>= ${}::inet", next)
                                          : fmt::format("h.prefix = ${}::cidr", next));
    ++next;
    args.Add(f.Prefix);
  }
  if (!f.DeviceID.empty()) {
    conds.push_back(fmt::format("h.device_id = ${}", next++));
    args.Add(f.DeviceID);
  }
  addFamily(conds, "h", f);
  conds.push_back("h.valid_from <= $3");
  conds.push_back("(h.valid_to IS NULL OR h.valid_to > $2)");
  return next;
}

int asFlowScopeConds(Conds& conds, Args& args, int next, const store::BGPHistoryFilter& f) {
  if (!f.RoutingDomainID.empty()) {
    conds.push_back(fmt::format("h.routing_domain_id = ${}", next++));
    args.Add(f.RoutingDomainID);
  }
  if (!f.DeviceID.empty()) {
    conds.push_back(fmt::format("h.device_id = ${}", next++));
    args.Add(f.DeviceID);
  }
  addFamily(conds, "h", f);
  return next;
}

// Args must be empty on entry, since $1 and $2 are fixed here. The returned join must go into the
// query, or bt is undefined.
std::string liveRIBScope(Conds& conds, Args& args, const store::BGPHistoryFilter& f, bool family) {
  std::string join;
  conds.push_back("p.as_id = $1");
  args.Add(f.ASID);
  if (!f.RoutingDomainID.empty()) {
    join = " JOIN bmp_target bt ON bt.id = p.bmp_target_id";
    conds.push_back("bt.routing_domain_id = $2");
    args.Add(f.RoutingDomainID);
  }
  if (!f.DeviceID.empty()) {
    // The device is $2 without a domain and $3 with one.
    conds.push_back(fmt::format("p.device_id = ${}", args.size() + 1));
    args.Add(f.DeviceID);
  }
  if (family) addFamily(conds, "r", f);
  return join;
}

// Brackets are removed and spaces padded on, so "100 0 800" matches while "100 200" does not.
std::string ribHasASZero(std::string_view alias) {
  return fmt::format("((' ' || translate({}.as_path, '{{}}()', '') || ' ') LIKE '% 0 %')", alias);
}

std::string addressSpaceUnionSQL(std::string_view selection, std::string_view key) {
  const std::string part = key.empty() ? "" : fmt::format("PARTITION BY {} ", key);
  const std::string keycol = key.empty() ? "" : fmt::format("{}, ", key);
  const std::string group = key.empty() ? "" : fmt::format(" GROUP BY {}", key);
  return fmt::format(
      "WITH pfx AS ({0}), rng AS (SELECT {1}(network(prefix) - '0.0.0.0'::inet)::bigint AS lo, "
      "(network(prefix) - '0.0.0.0'::inet)::bigint + power(2, 32 - masklen(prefix))::bigint AS hi FROM pfx "
      "WHERE family(prefix) = 4), sweep AS (SELECT {1}lo, hi, max(hi) OVER ({2}ORDER BY lo, hi "
      "ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS run_hi FROM rng) "
      "SELECT {1}SUM(GREATEST(0, hi - GREATEST(lo, COALESCE(run_hi, lo))))::bigint, COUNT(*)::int, "
      "COUNT(*) FILTER (WHERE run_hi IS NULL OR lo > run_hi)::int FROM sweep{3}",
      selection, keycol, part, group);
}

}  // namespace lantix::store::postgres::analytics
