// Security findings over the paths the sessions of an AS receive: prefixes offered
// with several origins, more-specifics of another origin than a covering prefix, and
// paths that already carry the own AS.
#include <fmt/format.h>

#include "internal/store/postgres/bgp_analytics_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using analytics::Conds;
using analytics::joinAnd;

namespace {

constexpr size_t kFindingSessions = 3;

struct CandSQL {
  std::string sql;  // the FROM ... WHERE ... part
  Args args;
  bool live = false;
};

// The candidate rows with a known origin (or, for the own-AS finder, without that
// condition): the FROM and WHERE text, its arguments, and the column aliases.
CandSQL bgpSecCandFrom(Time at, bool live, const store::BGPHistoryFilter& f, bool need_origin) {
  CandSQL c;
  c.live = live;
  Conds conds;
  if (live) {
    std::string join;
    c.args.Add(f.ASID);
    conds.push_back("p.as_id = $1");
    if (need_origin) conds.push_back("r.origin_as IS NOT NULL");
    if (!f.RoutingDomainID.empty()) {
      join = " JOIN bmp_target bt ON bt.id = p.bmp_target_id";
      conds.push_back("bt.routing_domain_id = $2");
      c.args.Add(f.RoutingDomainID);
    }
    if (!f.DeviceID.empty()) {
      conds.push_back(fmt::format("p.device_id = ${}", c.args.size() + 1));
      c.args.Add(f.DeviceID);
    }
    const auto fam = analytics::familyOf(f);
    if (!fam.empty()) conds.push_back(fmt::format("family(r.prefix) = {}", fam == "ipv4" ? 4 : 6));
    c.sql = fmt::format("FROM bgp_rib_entry r JOIN bgp_peer p ON p.id = r.peer_id{} WHERE {}", join, joinAnd(conds));
    return c;
  }
  c.args.Add(f.ASID).Add(at);
  conds.push_back("h.as_id = $1");
  if (need_origin) conds.push_back("h.origin_as IS NOT NULL");
  auto [a, b] = analytics::openAt(2);
  conds.push_back(a);
  conds.push_back(b);
  int next = analytics::asFlowScopeConds(conds, c.args, 3, f);
  const auto fam = analytics::familyOf(f);
  if (!fam.empty()) {
    conds.push_back(fmt::format("h.address_family = ${}", next++));
    c.args.Add(std::string(fam));
  }
  c.sql = fmt::format("FROM bgp_rib_entry_history h WHERE {}", joinAnd(conds));
  return c;
}

// One row a received path: prefix, origin AS, device, peer address, family, peer AS.
std::string bgpSecCandSQL(const CandSQL& c) {
  const char* a = c.live ? "r" : "h";
  return fmt::format("SELECT {0}.prefix, {0}.origin_as, {1}.device_id::text AS device_id, host({1}.peer_ip) AS "
                     "peer_ip, {1}.address_family, {1}.peer_as {2}",
                     a, c.live ? "p" : "h", c.sql);
}

Status scanSession(const Row& row, size_t first, store::BGPFindingSession& s) {
  std::string dev, ip, af;
  int64_t as = 0;
  if (auto st = row.ScanOne(first, dev); !st) return st;
  if (auto st = row.ScanOne(first + 1, ip); !st) return st;
  if (auto st = row.ScanOne(first + 2, af); !st) return st;
  if (auto st = row.ScanOne(first + 3, as); !st) return st;
  s = {dev, ip, af, as};
  return {};
}

}  // namespace

static Result<std::vector<store::BGPMOASFinding>> bgpSecurityMOAS(Store& s, const Context& ctx, Time at, bool live,
                                                                 int limit, const store::BGPHistoryFilter& f,
                                                                 bool& truncated) {
  auto c = bgpSecCandFrom(at, live, f, true);
  auto rows = s.Query(
      ctx,
      fmt::format("WITH cand AS ({}), m AS (SELECT prefix FROM cand GROUP BY prefix "
                  "HAVING count(DISTINCT origin_as) >= 2 ORDER BY prefix LIMIT {}) "
                  "SELECT c.prefix::text, c.origin_as, c.device_id, c.peer_ip, c.address_family, c.peer_as "
                  "FROM cand c JOIN m ON m.prefix = c.prefix ORDER BY c.prefix, c.origin_as, c.device_id, c.peer_ip",
                  bgpSecCandSQL(c), limit + 1),
      c.args);
  if (!rows) return FailWrap(rows.error(), "bgp security moas");
  std::vector<store::BGPMOASFinding> out;
  for (const Row& row : *rows) {
    std::string prefix;
    int64_t origin = 0;
    store::BGPFindingSession sess;
    if (auto st = row.Scan(prefix, origin); !st) return FailWrap(st.error(), "scan bgp security moas");
    if (auto st = scanSession(row, 2, sess); !st) return FailWrap(st.error(), "scan bgp security moas");
    if (out.empty() || out.back().Prefix != prefix) out.push_back({prefix, {}});
    auto& origins = out.back().Origins;
    if (origins.empty() || origins.back().OriginAS != origin) origins.push_back({origin, 0, {}});
    ++origins.back().SessionCount;
    if (origins.back().Sessions.size() < kFindingSessions) origins.back().Sessions.push_back(sess);
  }
  if (out.size() > static_cast<size_t>(limit)) {
    out.resize(static_cast<size_t>(limit));
    truncated = true;
  }
  return out;
}

static Result<std::vector<store::BGPMoreSpecificFinding>> bgpSecurityMoreSpecific(Store& s, const Context& ctx,
                                                                                 Time at, bool live, int limit,
                                                                                 const store::BGPHistoryFilter& f,
                                                                                 bool& truncated) {
  auto c = bgpSecCandFrom(at, live, f, true);
  auto rows = s.Query(
      ctx,
      fmt::format("WITH cand AS ({}), u AS (SELECT DISTINCT prefix, origin_as FROM cand), "
                  "hits AS (SELECT s.prefix AS narrow, s.origin_as AS sorig, b.prefix AS cov, b.origin_as AS corig "
                  "FROM u s JOIN u b ON b.prefix >> s.prefix AND b.origin_as <> s.origin_as "
                  "ORDER BY s.prefix, s.origin_as, b.prefix, b.origin_as LIMIT {}) "
                  "SELECT h.narrow::text, h.sorig, h.cov::text, h.corig, c.device_id, c.peer_ip, c.address_family, "
                  "c.peer_as FROM hits h JOIN cand c ON c.prefix = h.narrow AND c.origin_as = h.sorig "
                  "ORDER BY h.narrow, h.sorig, h.cov, h.corig, c.device_id, c.peer_ip",
                  bgpSecCandSQL(c), limit + 1),
      c.args);
  if (!rows) return FailWrap(rows.error(), "bgp security more-specific");
  std::vector<store::BGPMoreSpecificFinding> out;
  for (const Row& row : *rows) {
    store::BGPMoreSpecificFinding fnd;
    store::BGPFindingSession sess;
    if (auto st = row.Scan(fnd.Prefix, fnd.OriginAS, fnd.CoveringPrefix, fnd.CoveringOrigin); !st)
      return FailWrap(st.error(), "scan bgp security more-specific");
    if (auto st = scanSession(row, 4, sess); !st) return FailWrap(st.error(), "scan bgp security more-specific");
    if (out.empty() || out.back().Prefix != fnd.Prefix || out.back().CoveringPrefix != fnd.CoveringPrefix ||
        out.back().OriginAS != fnd.OriginAS || out.back().CoveringOrigin != fnd.CoveringOrigin)
      out.push_back(std::move(fnd));
    ++out.back().SessionCount;
    if (out.back().Sessions.size() < kFindingSessions) out.back().Sessions.push_back(sess);
  }
  if (out.size() > static_cast<size_t>(limit)) {
    out.resize(static_cast<size_t>(limit));
    truncated = true;
  }
  return out;
}

static Result<std::vector<store::BGPOwnASFinding>> bgpSecurityOwnAS(Store& s, const Context& ctx, Time at, bool live,
                                                                   int limit, const store::BGPHistoryFilter& f,
                                                                   uint32_t own_as, bool& truncated) {
  auto c = bgpSecCandFrom(at, live, f, false);
  const char* a = live ? "r" : "h";
  const char* sa = live ? "p" : "h";
  const size_t n = c.args.size() + 1;
  c.args.Add(int64_t{own_as});
  auto rows = s.Query(
      ctx,
      fmt::format("SELECT {0}.prefix::text, {1}.device_id::text, host({1}.peer_ip), {1}.address_family, {1}.peer_as, "
                  "{0}.as_path {2} AND (' ' || translate({0}.as_path, '{{}}()', '') || ' ') LIKE "
                  "('% ' || ${3}::bigint::text || ' %') ORDER BY {0}.prefix, {1}.device_id, {1}.peer_ip LIMIT {4}",
                  a, sa, c.sql, n, limit + 1),
      c.args);
  if (!rows) return FailWrap(rows.error(), "bgp security own-as");
  std::vector<store::BGPOwnASFinding> out;
  for (const Row& row : *rows) {
    store::BGPOwnASFinding fnd;
    if (auto st = row.ScanOne(0, fnd.Prefix); !st) return FailWrap(st.error(), "scan bgp security own-as");
    if (auto st = scanSession(row, 1, fnd.Session); !st) return FailWrap(st.error(), "scan bgp security own-as");
    if (auto st = row.ScanOne(5, fnd.ASPath); !st) return FailWrap(st.error(), "scan bgp security own-as");
    out.push_back(std::move(fnd));
  }
  if (out.size() > static_cast<size_t>(limit)) {
    out.resize(static_cast<size_t>(limit));
    truncated = true;
  }
  return out;
}

Result<store::BGPSecurityReport> Store::GetBGPSecurityReport(const Context& ctx, Time at, const std::string& source,
                                                             int limit, const store::BGPHistoryFilter& filter) {
  if (limit < 1) limit = 100;
  store::BGPSecurityReport rep;
  rep.At = at;
  {
    auto rows = QueryRow(ctx, "SELECT asn FROM autonomous_system WHERE id = $1", Args(filter.ASID));
    if (!rows) return FailWrap(rows.error(), "bgp security own asn");
    int64_t asn = 0;
    if (auto st = rows->Scan(asn); !st) return FailWrap(st.error(), "bgp security own asn");
    rep.OwnAS = static_cast<uint32_t>(asn);
  }
  bool live = false;
  if (source == "candidates_live") {
    live = true;
    rep.DataSource = "live";
    auto modes = asFlowRIBModes(ctx, filter);
    if (!modes) return Fail(modes.error());
    rep.Available = !modes->empty();
  } else if (source == "candidates_history") {
    rep.DataSource = "history";
    auto full = hasFullRIBHistoryScoped(ctx, at, filter);
    if (!full) return FailWrap(full.error(), "bgp security capability");
    rep.Available = *full;
  } else {
    return Fail(Code::kInvalid, fmt::format("bgp security report: unknown source \"{}\"", source));
  }
  if (!rep.Available) return rep;
  auto moas = bgpSecurityMOAS(*this, ctx, at, live, limit, filter, rep.Truncated);
  if (!moas) return Fail(moas.error());
  rep.MOAS = std::move(*moas);
  auto more = bgpSecurityMoreSpecific(*this, ctx, at, live, limit, filter, rep.Truncated);
  if (!more) return Fail(more.error());
  rep.MoreSpecifics = std::move(*more);
  auto own = bgpSecurityOwnAS(*this, ctx, at, live, limit, filter, rep.OwnAS, rep.Truncated);
  if (!own) return Fail(own.error());
  rep.OwnASOffers = std::move(*own);
  return rep;
}

}  // namespace lantix::store::postgres
