// Security findings over the paths the sessions of an AS receive: prefixes offered
// with several origins, more-specifics of another origin than a covering prefix, and
// paths that already carry the own AS.
#include <fmt/format.h>

#include "internal/base/ipaddr.h"
#include "internal/store/postgres/bgp_analytics_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using analytics::Conds;
using analytics::joinAnd;

namespace {

// Caps the sessions listed under one origin or one more-specific hit. SessionCount still counts
// every row, so five rows for an origin give a count of 5 with the first three listed.
constexpr size_t kFindingSessions = 3;

// The text and its arguments form a pair: the placeholders in sql are numbered by position in
// args. A caller that appends a condition must number its own placeholders from args.size() + 1
// and add the values in that order.
struct CandSQL {
  std::string sql;  // the FROM ... WHERE ... part
  Args args;
  // Tells which aliases sql uses. When true, r is the table entry and p its peer; otherwise the
  // single alias h carries the columns of both.
  bool live = false;
};

// The candidate rows with a known origin (or, for the own-AS finder, without that
// condition): the FROM and WHERE text, its arguments, and the column aliases.
CandSQL bgpSecCandFrom(Time at, bool live, const store::BGPHistoryFilter& f, bool need_origin) {
  // The live branch does not use `at`, since the live table holds only the present state. Both
  // branches leave the AS as $1, which the range query of the more-specific walk also relies on in
  // history mode.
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
      // The number can be fixed because only the AS was added before it.
      conds.push_back("bt.routing_domain_id = $2");
      c.args.Add(f.RoutingDomainID);
    }
    if (!f.DeviceID.empty()) {
      // The device becomes $2 or $3, depending on whether a routing domain was given, so its
      // number is taken from the argument count before the value is added.
      conds.push_back(fmt::format("p.device_id = ${}", c.args.size() + 1));
      c.args.Add(f.DeviceID);
    }
    const auto fam = analytics::familyOf(f);
    // The family is read off the prefix and written as a literal, so it takes no argument and
    // leaves the numbering alone.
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
  // $1 and $2 are taken by the AS and the time, so scope conditions start at $3. The helper
  // appends to both conds and args and returns the next free number, which the family condition
  // then uses.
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
  // Both modes yield the same column names, so queries built on this as a subquery need not know
  // which tables are behind it. The peer columns come from p in live mode, while the history row
  // carries them itself.
  const char* a = c.live ? "r" : "h";
  return fmt::format("SELECT {0}.prefix, {0}.origin_as, {1}.device_id::text AS device_id, host({1}.peer_ip) AS "
                     "peer_ip, {1}.address_family, {1}.peer_as {2}",
                     a, c.live ? "p" : "h", c.sql);
}

// Reads four adjacent columns starting at `first`, in the order device, peer address, family, peer
// AS. Each query that feeds it must select them in that order; `s` is assigned only once all four
// have been read.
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
  // Rows without an origin are left out, as they can't tell whether two origins differ.
  auto c = bgpSecCandFrom(at, live, f, true);
  // The limit applies to prefixes, not rows: m picks at most limit + 1 prefixes with two or more
  // origins, then the join brings back every session of each. The extra prefix only shows that
  // more exist. The final ORDER BY keeps rows of one prefix, and of one origin within it,
  // adjacent, which the loop below needs.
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
    // Comparing with the last finding alone is enough because of the sort. Rows (P, 65001), (P,
    // 65001), (P, 65002) become one finding with two origins, counted 2 and 1.
    if (out.empty() || out.back().Prefix != prefix) out.push_back({prefix, {}});
    auto& origins = out.back().Origins;
    if (origins.empty() || origins.back().OriginAS != origin) origins.push_back({origin, 0, {}});
    ++origins.back().SessionCount;
    if (origins.back().Sessions.size() < kFindingSessions) origins.back().Sessions.push_back(sess);
  }
  // The flag is only ever set, never cleared, because the three finders share it: one finder cut
  // short marks the whole report.
  if (out.size() > static_cast<size_t>(limit)) {
    out.resize(static_cast<size_t>(limit));
    truncated = true;
  }
  return out;
}

namespace {

// A prefix of the walk: its text as the database writes it and its parsed form.
struct WalkPrefix {
  std::string text;
  IPPrefix net;
  std::vector<int64_t> origins;  // ascending
};

// True when `b` covers `s` and is shorter (the database's >>).
bool strictlyCovers(const IPPrefix& b, const IPPrefix& s) {
  if (b.Address.Family != s.Address.Family || b.Bits >= s.Bits) return false;
  const int full = b.Bits / 8, rest = b.Bits % 8;
  for (int i = 0; i < full; ++i)
    if (b.Address.Bytes[static_cast<size_t>(i)] != s.Address.Bytes[static_cast<size_t>(i)]) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (b.Address.Bytes[static_cast<size_t>(full)] & mask) == (s.Address.Bytes[static_cast<size_t>(full)] & mask);
}

// One pair to report: a prefix with one of its origins, and a covering prefix with a different
// origin. It holds no sessions; those are fetched for the collected hits after the walk.
struct MoreSpecificHit {
  std::string specific;
  int64_t sorig = 0;
  std::string cov;
  int64_t corig = 0;
};

}  // namespace

// The hits are found by one walk over the distinct (prefix, origin) pairs of the
// candidates in the database's prefix order, which lists every prefix after all the
// prefixes that cover it: a stack of the prefixes that cover the current one then
// holds exactly its covering prefixes, shortest first. The walk reads a range of
// prefixes at a time along the prefix index and stops once it has limit + 1 hits, so
// a table of a million prefixes is never joined with itself nor held.
static Result<std::vector<store::BGPMoreSpecificFinding>> bgpSecurityMoreSpecific(Store& s, const Context& ctx,
                                                                                 Time at, bool live, int limit,
                                                                                 const store::BGPHistoryFilter& f,
                                                                                 bool& truncated) {
  const auto c = bgpSecCandFrom(at, live, f, true);
  const char* a = live ? "r" : "h";
  // One hit beyond the limit is enough to know that the result was cut.
  const size_t want = static_cast<size_t>(limit) + 1;
  // A range holds the prefixes of about this many rows (a prefix's rows all in one).
  constexpr int kRangeRows = 20000;
  // Placeholder numbers of the range bounds, right after the candidate arguments. The first range
  // has only an upper bound and uses lo for it; later ones use lo for the lower and hi for the
  // upper.
  const size_t lo = c.args.size() + 1, hi = c.args.size() + 2;
  // The bounds come from the table without the device, domain or family filters, so a range may
  // hold no candidates at all; the walk still moves on to the next. "WHERE true" lets the cursor
  // condition be appended with AND in both modes.
  const std::string bound_tail = live ? "FROM bgp_rib_entry x WHERE true" : "FROM bgp_rib_entry_history x WHERE x.as_id = $1";
  std::vector<MoreSpecificHit> hits;
  std::vector<WalkPrefix> stack;
  std::string after;
  bool first = true;
  while (hits.size() < want) {
    // The upper end of the next range: the prefix of the kRangeRows-th row after it.
    std::string upper;
    {
      Args args;
      if (!live) args.Add(f.ASID);
      // Added last, so args.size() is its placeholder number: $1 in live mode, $2 in history mode.
      if (!first) args.Add(after);
      auto rows = s.Query(ctx,
                          fmt::format("SELECT max(y.prefix)::text FROM (SELECT x.prefix {}{} ORDER BY x.prefix "
                                      "LIMIT {}) y",
                                      bound_tail, first ? "" : fmt::format(" AND x.prefix > ${}::cidr", args.size()),
                                      kRangeRows),
                          args);
      if (!rows) return FailWrap(rows.error(), "bgp security more-specific range");
      // max() over no rows still returns one row, holding NULL, so the end of the table shows up
      // as an empty optional rather than an empty result.
      std::optional<std::string> got;
      if (!rows->empty())
        if (auto st = (*rows)[0].Scan(got); !st) return FailWrap(st.error(), "scan bgp security more-specific range");
      if (!got) break;
      upper = std::move(*got);
    }
    Args args = c.args;
    std::string range;
    if (first) {
      // The upper bound is inclusive and the next lower bound exclusive, so a prefix whose rows
      // straddle the row limit is read whole in one range and not again in the next.
      range = fmt::format(" AND {}.prefix <= ${}::cidr", a, lo);
      args.Add(upper);
    } else {
      range = fmt::format(" AND {0}.prefix > ${1}::cidr AND {0}.prefix <= ${2}::cidr", a, lo, hi);
      args.Add(after).Add(upper);
    }
    // Grouping drops the sessions, leaving one row per prefix and origin, so a pair received from
    // many peers gives a hit only once.
    auto rows = s.Query(ctx,
                        fmt::format("SELECT {0}.prefix::text, {0}.origin_as {1}{2} GROUP BY {0}.prefix, {0}.origin_as "
                                    "ORDER BY {0}.prefix, {0}.origin_as",
                                    a, c.sql, range),
                        args);
    if (!rows) return FailWrap(rows.error(), "bgp security more-specific");
    first = false;
    after = upper;
    std::vector<WalkPrefix> page;
    for (const Row& row : *rows) {
      std::string prefix;
      int64_t origin = 0;
      if (auto st = row.Scan(prefix, origin); !st) return FailWrap(st.error(), "scan bgp security more-specific");
      // The sort puts a prefix's rows together, so its text is parsed once and its origins gather
      // in ascending order.
      if (page.empty() || page.back().text != prefix) {
        auto net = ParseIPPrefix(prefix);
        if (!net) return Fail(Code::kInternal, fmt::format("bgp security more-specific: unreadable prefix {}", prefix));
        page.push_back({std::move(prefix), *net, {}});
      }
      page.back().origins.push_back(origin);
    }
    for (auto& p : page) {
      while (!stack.empty() && !strictlyCovers(stack.back().net, p.net)) stack.pop_back();
      for (int64_t o : p.origins) {
        for (const auto& b : stack)
          for (int64_t bo : b.origins) {
            // The same origin on both sides is ordinary deaggregation. If the prefix has origins
            // 65001 and 65002 and the covering one has 65001, only the pair 65002 under 65001 is a
            // hit.
            if (bo == o) continue;
            hits.push_back({p.text, o, b.text, bo});
            if (hits.size() >= want) break;
          }
        if (hits.size() >= want) break;
      }
      if (hits.size() >= want) break;
      // Pushed only after its own hits are collected, and p is moved from here, so nothing may
      // read it afterwards.
      stack.push_back(std::move(p));
    }
  }
  std::vector<store::BGPMoreSpecificFinding> out;
  if (hits.empty()) return out;

  // The sessions of each hit's more specific prefix and origin, hits in walk order.
  std::vector<std::string> specific, cov;
  std::vector<int64_t> sorig, corig;
  for (const auto& h : hits) {
    specific.push_back(h.specific);
    sorig.push_back(h.sorig);
    cov.push_back(h.cov);
    corig.push_back(h.corig);
  }
  Args args = c.args;
  const size_t n = args.size();
  args.Add(specific).Add(sorig).Add(cov).Add(corig);
  // The ordinality column carries the walk order through the join, so the rows of one hit arrive
  // together and the cut to the limit below drops the last hits of the walk.
  auto rows = s.Query(
      ctx,
      fmt::format("WITH cand AS ({0}), hits AS (SELECT * FROM unnest(${1}::cidr[], ${2}::bigint[], ${3}::cidr[], "
                  "${4}::bigint[]) WITH ORDINALITY AS t(narrow, sorig, cov, corig, ord)) "
                  "SELECT h.narrow::text, h.sorig, h.cov::text, h.corig, c.device_id, c.peer_ip, c.address_family, "
                  "c.peer_as FROM hits h JOIN cand c ON c.prefix = h.narrow AND c.origin_as = h.sorig "
                  "ORDER BY h.ord, c.device_id, c.peer_ip",
                  bgpSecCandSQL(c), n + 1, n + 2, n + 3, n + 4),
      args);
  if (!rows) return FailWrap(rows.error(), "bgp security more-specific sessions");
  for (const Row& row : *rows) {
    store::BGPMoreSpecificFinding fnd;
    store::BGPFindingSession sess;
    if (auto st = row.Scan(fnd.Prefix, fnd.OriginAS, fnd.CoveringPrefix, fnd.CoveringOrigin); !st)
      return FailWrap(st.error(), "scan bgp security more-specific");
    if (auto st = scanSession(row, 4, sess); !st) return FailWrap(st.error(), "scan bgp security more-specific");
    // All four fields are compared, since neighbouring hits often share the prefix and differ only
    // in the covering prefix or an origin.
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
  // Paths with no known origin are kept here, because the own AS may stand anywhere in the path.
  auto c = bgpSecCandFrom(at, live, f, false);
  const char* a = live ? "r" : "h";
  const char* sa = live ? "p" : "h";
  const size_t n = c.args.size() + 1;
  c.args.Add(int64_t{own_as});
  // Braces and parentheses are stripped and the path padded with spaces, so the AS matches only as
  // a whole number: "64500 {65001 64501}" becomes " 64500 65001 64501 " and matches 65001, while
  // 650011 would not. A NULL path never matches. Each row is its own finding, so here the limit
  // counts received paths, not prefixes.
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

// Looks up the own AS number, decides from the source whether the needed data exists, then runs
// the three finders in turn. The first error ends the report without partial results. The limit
// holds for each list separately, and a limit below 1 becomes 100.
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
    // With no modes returned for this scope there is nothing live to judge.
    rep.Available = !modes->empty();
  } else if (source == "candidates_history") {
    rep.DataSource = "history";
    auto full = hasFullRIBHistoryScoped(ctx, at, filter);
    if (!full) return FailWrap(full.error(), "bgp security capability");
    rep.Available = *full;
  } else {
    return Fail(Code::kInvalid, fmt::format("bgp security report: unknown source \"{}\"", source));
  }
  // Returns with empty lists but Available false, which sets this case apart from a report that
  // looked and found nothing.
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
