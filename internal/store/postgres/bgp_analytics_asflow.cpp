// The AS-flow graph: the database groups paths by (AS path, origin) and computes the
// address space per origin; the groups are folded into a readable graph in memory as a
// cursor hands them over, so that what is held follows the ASes and edges of the
// graph, not the number of distinct paths.
#include <fmt/format.h>

#include <atomic>
#include <functional>

#include "internal/store/bgpanalytics/asflow.h"
#include "internal/store/postgres/bgp_analytics_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using analytics::Conds;
using analytics::joinAnd;
using bgpanalytics::asFlowOriginStatsMap;
using bgpanalytics::asFlowPathGroup;

namespace {

// The text has no full stop because kNoDeviceScope may be appended to it, which is why that one
// starts with a comma.
constexpr std::string_view kScopeWarning =
    "candidate mode counts every offered path: entries multiply by the peers offering each prefix";
constexpr std::string_view kNoDeviceScope = ", and by the number of vantage devices (no device scope)";
// Grouped paths read at a time: what is held of them follows this, not the table.
constexpr int kASFlowGroupBatch = 20000;
// The escaped bytes are a single UTF-8 dash. The space after them matters, since a hex escape
// takes in any hex digits that follow.
constexpr std::string_view kNoRankHistory =
    "fold membership ranked at the current instant \xE2\x80\x94 no full-RIB history covers the window start";

// The RIB-history selection at an instant: conditions and arguments.
struct Selection {
  // Holds the joined conditions at first; asFlowGroupsQuery later overwrites it with the complete
  // SELECT built around them. The placeholders refer to args by position, so the two must travel
  // together.
  std::string where;
  Args args;
};

// Selects the RIB-history rows open at the instant and inside the filter's scope. `session_family`
// adds an equality on the session's address family; the grouped paths ask for it, while the
// capability, space and peer queries do not.
Selection ribHistoryAt(const store::BGPHistoryFilter& f, Time at, bool session_family) {
  Selection s;
  s.args.Add(f.ASID).Add(at);
  Conds conds{"h.as_id = $1"};
  auto [a, b] = analytics::openAt(2);
  conds.push_back(a);
  conds.push_back(b);
  // The scope takes a varying number of placeholders, so the number it returns is the next free
  // one.
  int next = analytics::asFlowScopeConds(conds, s.args, 3, f);
  const auto fam = analytics::familyOf(f);
  if (session_family && !fam.empty()) {
    conds.push_back(fmt::format("h.address_family = ${}", next++));
    s.args.Add(std::string(fam));
  }
  s.where = joinAnd(conds);
  return s;
}

Selection bestAt(const store::BGPHistoryFilter& f, Time at) {
  Selection s;
  // The instant fills both $2 and $3, which is why the filter's values start at $4. Dropping one
  // as a duplicate would shift the placeholders after it.
  s.args.Add(f.ASID).Add(at).Add(at);
  Conds conds;
  analytics::bgpHistBestPathConds(conds, s.args, 4, f);
  s.where = joinAnd(conds);
  return s;
}

}  // namespace

// Lists the distinct RIB modes of the enabled BMP targets as configured now, whatever instant the
// graph is for. An empty list makes the live candidate mode report itself unavailable.
Result<std::vector<std::string>> Store::asFlowRIBModes(const Context& ctx, const store::BGPHistoryFilter& f) {
  Args args(f.ASID);
  Conds conds{"as_id = $1", "enabled"};
  if (!f.RoutingDomainID.empty()) {
    conds.push_back("routing_domain_id = $2");
    args.Add(f.RoutingDomainID);
  }
  if (!f.DeviceID.empty()) {
    // The number is taken before the value is added: $3 after a routing domain, $2 without one.
    conds.push_back(fmt::format("device_id = ${}", args.size() + 1));
    args.Add(f.DeviceID);
  }
  auto rows = Query(ctx, fmt::format("SELECT DISTINCT rib_mode FROM bmp_target WHERE {} ORDER BY 1", joinAnd(conds)),
                    args);
  if (!rows) return FailWrap(rows.error(), "as-flow rib modes");
  std::vector<std::string> out;
  for (const Row& row : *rows) {
    std::string m;
    if (auto st = row.Scan(m); !st) return FailWrap(st.error(), "scan as-flow rib mode");
    out.push_back(std::move(m));
  }
  return out;
}

// One matching row at the instant is enough. Unlike the check over the whole AS, this follows the
// filter, so a device or domain without history is not reported as covered by another's.
Result<bool> Store::hasFullRIBHistoryScoped(const Context& ctx, Time at, const store::BGPHistoryFilter& f) {
  auto sel = ribHistoryAt(f, at, false);
  auto rows =
      QueryRow(ctx, fmt::format("SELECT EXISTS(SELECT 1 FROM bgp_rib_entry_history h WHERE {})", sel.where), sel.args);
  if (!rows) return FailWrap(rows.error(), "as-flow scoped capability");
  bool v = false;
  if (auto st = rows->Scan(v); !st) return FailWrap(st.error(), "as-flow scoped capability");
  return v;
}

// Tells whether the candidate history at the instant holds nothing but best paths;
// ListBGPASFlowGraph then shows the RIB mode as loc_rib.
Result<bool> Store::asFlowHistoryAllBest(const Context& ctx, Time at, const store::BGPHistoryFilter& f) {
  auto sel = ribHistoryAt(f, at, false);
  auto rows = QueryRow(ctx, fmt::format("SELECT bool_and(h.is_best) FROM bgp_rib_entry_history h WHERE {}", sel.where),
                       sel.args);
  if (!rows) return FailWrap(rows.error(), "as-flow history all-best");
  // bool_and over no rows is NULL, not true, so an empty selection reads as false here.
  std::optional<bool> v;
  if (auto st = rows->Scan(v); !st) return FailWrap(st.error(), "as-flow history all-best");
  return v.value_or(false);
}

namespace {

// Takes the query's result with its possible error, so that callers can pass the query straight
// in.
Result<asFlowOriginStatsMap> scanSpace(Result<Rows> rows) {
  if (!rows) return FailWrap(rows.error(), "as-flow origin space");
  asFlowOriginStatsMap out;
  for (const Row& row : *rows) {
    int64_t origin = 0;
    bgpanalytics::asFlowOriginStats s;
    if (auto st = row.Scan(origin, s.space, s.prefixes, s.blocks); !st)
      return FailWrap(st.error(), "scan as-flow origin space");
    // The range is checked before the cast, which would wrap: 4294967297 would turn into AS 1 and
    // overwrite its figures.
    if (origin > 0 && origin <= UINT32_MAX) out[static_cast<uint32_t>(origin)] = s;
  }
  return out;
}

// Reads any two-column result of AS number and value, skipping numbers outside the 32-bit range;
// the phrases let the errors name the caller's query.
Result<std::map<uint32_t, int64_t>> scanPerAS(Result<Rows> rows, std::string_view phrase,
                                              std::string_view scan_phrase) {
  if (!rows) return FailWrap(rows.error(), phrase);
  std::map<uint32_t, int64_t> out;
  for (const Row& row : *rows) {
    int64_t asn = 0, v = 0;
    if (auto st = row.Scan(asn, v); !st) return FailWrap(st.error(), scan_phrase);
    if (asn > 0 && asn <= UINT32_MAX) out[static_cast<uint32_t>(asn)] = v;
  }
  return out;
}

}  // namespace

// The query of the grouped paths of a source at an instant.
static Selection asFlowGroupsQuery(std::string_view source, const store::BGPHistoryFilter& f, Time at) {
  // Each branch returns the same three columns, path, origin and count, so that the cursor can
  // read any source alike. A missing origin becomes 0.
  if (source == "best") {
    auto sel = bestAt(f, at);
    sel.where = fmt::format("SELECT h.as_path, COALESCE(h.origin_as, 0), count(*)::int "
                            "FROM bgp_best_path_history h WHERE {} GROUP BY h.as_path, h.origin_as",
                            sel.where);
    return sel;
  }
  if (source == "candidates_live") {
    // `at` plays no part for this source: the live table is read as it stands. Here the helper
    // fills the arguments from empty, so nothing may be bound before it.
    Selection sel;
    Conds conds;
    const std::string join = analytics::liveRIBScope(conds, sel.args, f, true);
    sel.where = fmt::format("SELECT r.as_path, COALESCE(r.origin_as, 0), count(*)::int "
                            "FROM bgp_rib_entry r JOIN bgp_peer p ON p.id = r.peer_id{} WHERE {} "
                            "GROUP BY r.as_path, r.origin_as",
                            join, joinAnd(conds));
    return sel;
  }
  // Any other source name ends up here without an error, so callers must have checked it first, as
  // ListBGPASFlowGraph does.
  auto sel = ribHistoryAt(f, at, true);
  sel.where = fmt::format("SELECT h.as_path, COALESCE(h.origin_as, 0), count(*)::int "
                          "FROM bgp_rib_entry_history h WHERE {} GROUP BY h.as_path, h.origin_as",
                          sel.where);
  return sel;
}

// A cursor over the grouped paths of a source at an instant, in the caller's
// transaction: the groups (one per AS path and origin, as many as a full table has
// distinct paths) are read `batch` at a time and handed on as they come, so that they
// are never held together. `scroll`: the walk can be made again from the start
// (rewind), the server keeping the groups it made rather than grouping twice.
class asFlowGroupCursor {
 public:
  // A batch of 0 would make walk loop for ever, as no result can hold fewer than 0 rows. The
  // counter is shared by the process, so the main and the ranking cursor get different names and
  // can be open in one transaction.
  asFlowGroupCursor(Store& tx, const Context& ctx, int batch) : tx_(tx), ctx_(ctx), batch_(std::max(batch, 1)) {
    static std::atomic<uint64_t> next{0};
    name_ = fmt::format("asflow_groups_{}", next.fetch_add(1));
  }
  // Must come before walk, inside a transaction, because a cursor declared without HOLD exists
  // only there. The name is written into the text since an identifier cannot be a bound parameter.
  Status open(std::string_view source, const store::BGPHistoryFilter& f, Time at, bool scroll) {
    auto q = asFlowGroupsQuery(source, f, at);
    auto tag = tx_.Exec(ctx_, fmt::format("DECLARE {} {}SCROLL CURSOR FOR {}", name_, scroll ? "" : "NO ", q.where),
                        q.args);
    if (!tag) return FailWrap(tag.error(), "as-flow graph paths");
    return Ok();
  }
  // Every group from the cursor's place to its end, tokenized.
  Status walk(const std::function<void(const bgpanalytics::asFlowWalkGroup&)>& fn) {
    const std::string fetch = fmt::format("FETCH FORWARD {} FROM {}", batch_, name_);
    for (;;) {
      auto rows = tx_.Query(ctx_, fetch);
      if (!rows) return FailWrap(rows.error(), "as-flow graph paths");
      for (const Row& row : *rows) {
        asFlowPathGroup g;
        int64_t origin = 0;
        if (auto st = row.Scan(g.asPath, origin, g.n); !st) return FailWrap(st.error(), "scan as-flow path");
        // An origin outside 32 bits is no AS number the walks can name.
        g.origin = origin > 0 && origin <= UINT32_MAX ? static_cast<uint32_t>(origin) : 0;
        // A path the tokenizer yields nothing for is passed over and not handed to the callback.
        if (auto w = bgpanalytics::asFlowTokenizeOne(g)) fn(*w);
      }
      // A short batch marks the end. With batches of 20000, 45000 groups take three fetches; 40000
      // take three as well, the last one empty.
      if (rows->size() < static_cast<size_t>(batch_)) return Ok();
    }
  }
  // Puts the cursor before its first row, so that the next walk sees each group again. It needs a
  // cursor opened with `scroll`, as this is a move backwards.
  Status rewind() {
    if (auto tag = tx_.Exec(ctx_, fmt::format("MOVE ABSOLUTE 0 IN {}", name_)); !tag)
      return FailWrap(tag.error(), "as-flow graph paths");
    return Ok();
  }
  // Not reached when a caller returns early on an error; the server then drops the cursor at the
  // end of the transaction.
  Status close() {
    if (auto tag = tx_.Exec(ctx_, fmt::format("CLOSE {}", name_)); !tag)
      return FailWrap(tag.error(), "as-flow graph paths");
    return Ok();
  }

 private:
  // The store and the context are held by reference, so the cursor must not outlive either.
  Store& tx_;
  const Context& ctx_;
  int batch_;
  std::string name_;
};

// Computes the IPv4 space and prefix count per origin for one source at one instant. All three
// sources leave out missing origins, default routes and paths that contain AS 0, and count a
// prefix once per origin however many devices or peers carry it.
static Result<asFlowOriginStatsMap> asFlowOriginSpace(Store& s, const Context& ctx, std::string_view source,
                                                      const store::BGPHistoryFilter& f, Time at) {
  std::string selection;
  Args args;
  if (source == "best") {
    auto sel = bestAt(f, at);
    // Without the COALESCE a missing AS array would make the NOT yield NULL, and the row would
    // silently fall out of the selection.
    selection = fmt::format(
        "SELECT DISTINCT h.origin_as, h.prefix FROM bgp_best_path_history h WHERE {} AND h.origin_as IS NOT NULL "
        "AND family(h.prefix) = 4 AND masklen(h.prefix) > 0 AND NOT COALESCE(h.as_path_asns @> ARRAY[0::bigint], "
        "false)",
        sel.where);
    args = std::move(sel.args);
  } else if (source == "candidates_live") {
    Conds conds;
    const std::string join = analytics::liveRIBScope(conds, args, f, false);
    selection = fmt::format(
        "SELECT DISTINCT r.origin_as, r.prefix FROM bgp_rib_entry r JOIN bgp_peer p ON p.id = r.peer_id{} "
        "WHERE {} AND r.origin_as IS NOT NULL AND family(r.prefix) = 4 AND masklen(r.prefix) > 0 AND NOT {}",
        join, joinAnd(conds), analytics::ribHasASZero("r"));
  } else if (source == "candidates_history") {
    auto sel = ribHistoryAt(f, at, false);
    selection = fmt::format(
        "SELECT DISTINCT h.origin_as, h.prefix FROM bgp_rib_entry_history h WHERE {} AND h.origin_as IS NOT NULL "
        "AND family(h.prefix) = 4 AND masklen(h.prefix) > 0 AND NOT {}",
        sel.where, analytics::ribHasASZero("h"));
    args = std::move(sel.args);
  } else {
    // The source is checked here, unlike in asFlowGroupsQuery, where an unknown name is read as
    // history.
    return Fail(Code::kInvalid, fmt::format("as-flow origin space: unknown source \"{}\"", source));
  }
  return scanSpace(s.Query(ctx, analytics::addressSpaceUnionSQL(selection, "origin_as"), args));
}

// Counts how many distinct peers offer paths of each origin. It serves the two candidate sources;
// "best" is refused as unknown, so the caller asks in candidate mode.
static Result<std::map<uint32_t, int64_t>> asFlowOfferingPeers(Store& s, const Context& ctx,
                                                               std::string_view source,
                                                               const store::BGPHistoryFilter& f, Time at) {
  if (source == "candidates_live") {
    Conds conds;
    Args args;
    const std::string join = analytics::liveRIBScope(conds, args, f, false);
    return scanPerAS(s.Query(ctx,
                             fmt::format("SELECT r.origin_as, COUNT(DISTINCT r.peer_id)::int FROM bgp_rib_entry r "
                                         "JOIN bgp_peer p ON p.id = r.peer_id{} WHERE {} AND r.origin_as IS NOT NULL "
                                         "GROUP BY r.origin_as",
                                         join, joinAnd(conds)),
                             args),
                     "as-flow offering peers", "scan as-flow offering peers");
  }
  if (source == "candidates_history") {
    auto sel = ribHistoryAt(f, at, false);
    // History rows are told apart by device and peer address instead of a peer id, so a peer that
    // offers many prefixes of an origin still counts once.
    return scanPerAS(s.Query(ctx,
                             fmt::format("SELECT h.origin_as, COUNT(DISTINCT (h.device_id, h.peer_ip))::int "
                                         "FROM bgp_rib_entry_history h WHERE {} AND h.origin_as IS NOT NULL "
                                         "GROUP BY h.origin_as",
                                         sel.where),
                             sel.args),
                     "as-flow offering peers", "scan as-flow offering peers");
  }
  return Fail(Code::kInvalid, fmt::format("as-flow offering peers: unknown source \"{}\"", source));
}

// Maps each peer AS to whether at least one of its sessions was up at the instant. An AS with no
// session row is absent from the map, which differs from being present and down.
static Result<std::map<uint32_t, bool>> bgpPeerLivenessAt(Store& s, const Context& ctx,
                                                          const store::BGPHistoryFilter& f, Time at) {
  Args args(f.ASID, at);
  // The start is inclusive and the end exclusive, so when one state row closes exactly at the
  // instant and the next opens there, the next one is used.
  Conds conds{"h.as_id = $1", "h.valid_from <= $2", "(h.valid_to IS NULL OR h.valid_to > $2)"};
  if (!f.DeviceID.empty()) {
    conds.push_back(fmt::format("h.device_id = ${}", args.size() + 1));
    args.Add(f.DeviceID);
  }
  const auto fam = analytics::familyOf(f);
  if (!fam.empty()) {
    conds.push_back(fmt::format("h.address_family = ${}", args.size() + 1));
    args.Add(std::string(fam));
  }
  auto rows = s.Query(
      ctx,
      fmt::format("SELECT h.peer_as, bool_or(h.state = 'up') FROM bgp_peer_history h WHERE {} GROUP BY h.peer_as",
                  joinAnd(conds)),
      args);
  if (!rows) return FailWrap(rows.error(), "as-flow peer liveness");
  std::map<uint32_t, bool> out;
  for (const Row& row : *rows) {
    int64_t asn = 0;
    bool up = false;
    if (auto st = row.Scan(asn, up); !st) return FailWrap(st.error(), "scan as-flow peer liveness");
    if (asn > 0 && asn <= UINT32_MAX) out[static_cast<uint32_t>(asn)] = up;
  }
  return out;
}

// Builds the graph in steps: settle the options, check that the source has data, then in one
// transaction analyse the paths, choose the ranking and fold the shown graph. A source without
// data is not an error but a report with Available false and no graph.
Result<store::ASFlowGraph> Store::ListBGPASFlowGraph(const Context& ctx, const store::BGPHistoryFilter& filter,
                                                     Time at, const store::ASFlowGraphOpts& opts_in) {
  store::ASFlowGraphOpts opts = opts_in;
  if (opts.Source.empty()) opts.Source = "best";
  if (opts.RankBy.empty()) opts.RankBy = "origins";
  // Zero and negative values both mean the default of 30 origins.
  if (opts.TopOrigins < 1) opts.TopOrigins = 30;
  if (opts.RankBy != "origins" && opts.RankBy != "via_transit")
    return Fail(Code::kInvalid, fmt::format("as-flow graph: unknown rank_by \"{}\"", opts.RankBy));

  store::ASFlowGraph report;
  report.At = at;
  report.RankBy = opts.RankBy;
  // These values describe the best-path source; candidate mode overwrites them below.
  report.Unit = "best_path_entries";
  report.Source = "best";
  report.Available = true;

  {
    auto rows = QueryRow(ctx, "SELECT asn FROM autonomous_system WHERE id = $1", Args(filter.ASID));
    if (!rows) return FailWrap(rows.error(), "as-flow self asn");
    int64_t asn = 0;
    if (auto st = rows->Scan(asn); !st) return FailWrap(st.error(), "as-flow self asn");
    report.SelfASN = static_cast<uint32_t>(asn);
  }

  const bool candidates = opts.Source == "candidates_live" || opts.Source == "candidates_history";
  if (!candidates && opts.Source != "best")
    return Fail(Code::kInvalid, fmt::format("as-flow graph: unknown source \"{}\"", opts.Source));

  if (candidates) {
    report.Source = "candidates";
    report.Unit = "candidate_entries";
    if (!filter.Prefix.empty())
      return Fail(Code::kInvalid, "as-flow graph: prefix filter is not supported in candidate mode");
    report.ScopeWarning = std::string(kScopeWarning);
    if (filter.DeviceID.empty()) report.ScopeWarning += kNoDeviceScope;
    auto modes = asFlowRIBModes(ctx, filter);
    if (!modes) return Fail(modes.error());
    report.RIBModes = std::move(*modes);
    if (opts.Source == "candidates_live") {
      report.DataSource = "live";
      // With no enabled target in scope there is nobody to offer candidates, so the work stops
      // before the transaction.
      if (report.RIBModes.empty()) {
        report.Available = false;
        return report;
      }
    } else {
      report.DataSource = "history";
      auto full = hasFullRIBHistoryScoped(ctx, at, filter);
      if (!full) return FailWrap(full.error(), "as-flow candidates capability");
      if (!*full) {
        report.Available = false;
        return report;
      }
      auto all_best = asFlowHistoryAllBest(ctx, at, filter);
      if (!all_best) return Fail(all_best.error());
      // The list read above reflects today's targets, which may differ from what fed the history
      // at `at`; the rows themselves decide here.
      if (*all_best) report.RIBModes = {"loc_rib"};
    }
  }
  // The groups are walked twice through one cursor: the analysis (hops, tree, reach)
  // must be whole before the shown graph can name its origins.
  const int batch = opts.FetchRows > 0 ? opts.FetchRows : kASFlowGroupBatch;
  // The cursors need the transaction, and so all queries in the body go through `tx`, not `this`.
  // The body fills `report` by reference; on failure the error is returned instead of the
  // half-filled report.
  auto done = WithTx(ctx, [&](store::Store& tx_store) -> Status {
    auto& tx = static_cast<Store&>(tx_store);
    uint32_t root = report.SelfASN;
    // Centring on the own AS is the same as no centre, so the paths are then left untrimmed.
    const bool center = opts.CenterASN != 0 && opts.CenterASN != report.SelfASN;
    if (center) {
      report.CenterASN = opts.CenterASN;
      root = opts.CenterASN;
    }
    // A walk as the graph sees it: cut to what lies beyond the centre.
    auto seen = [&](const std::function<void(const bgpanalytics::asFlowWalkGroup&)>& fn) {
      // `fn` is captured by copy, so that the wrapper does not depend on the temporary it was made
      // from. Groups for which the trim yields nothing are skipped, and both walks and the ranking
      // go through this same cut so that their counts agree.
      return [&, fn](const bgpanalytics::asFlowWalkGroup& w) {
        if (!center) return fn(w);
        if (auto t = bgpanalytics::asFlowTrimCenterOne(w, opts.CenterASN)) fn(*t);
      };
    };
    asFlowGroupCursor groups(tx, ctx, batch);
    if (auto ok = groups.open(opts.Source, filter, at, true); !ok) return ok;
    bgpanalytics::asFlowAnalysisFold fold(root);
    if (auto ok = groups.walk(seen([&](const bgpanalytics::asFlowWalkGroup& w) { fold.add(w); })); !ok) return ok;
    // Finishing consumes the fold, so no group may be added afterwards.
    auto analysis = std::move(fold).finish();
    auto space = asFlowOriginSpace(tx, ctx, opts.Source, filter, at);
    if (!space) return Fail(space.error());
    // The reach needs the address space as well as the finished path analysis, which is why it is
    // filled in between the two walks.
    analysis.fillReach(*space);
    report.OffTreePct = analysis.offTreePct();
    report.DeepPct = analysis.deepPct();
    report.OriginsTotal = static_cast<int64_t>(analysis.originMass.size());
    for (const auto& [asn, m] : analysis.originMass) report.OriginMass += m;
    report.Spine = analysis.asFlowSpine(*space);

    bgpanalytics::asFlowShowInputs in;
    in.root = root;
    in.center = center;
    // These are pointers to locals of this body, which must stay alive and in place until `shown`
    // has finished.
    in.analysis = &analysis;
    in.space = &*space;
    in.topOrigins = opts.TopOrigins;
    in.pins = opts.PinASNs;
    if (candidates) {
      auto peers = asFlowOfferingPeers(tx, ctx, opts.Source, filter, at);
      if (!peers) return Fail(peers.error());
      in.offeringPeers = std::move(*peers);
    }

    // Ranking instant.
    in.rankMass = analysis.originMass;
    // By default the ranking uses the figures of the displayed instant; they are replaced below
    // when another ranking instant is given and can be used.
    for (const auto& [asn, st] : *space) in.rankSpace[asn] = st.space;
    if (opts.RankAt != Time{} && opts.RankAt != at) {
      std::string note;
      std::string rank_source = opts.Source;
      if (candidates) {
        auto full = tx.hasFullRIBHistoryScoped(ctx, opts.RankAt, filter);
        if (!full) return FailWrap(full.error(), "as-flow candidates capability");
        if (!*full) note = std::string(kNoRankHistory);
        // The live table has no past, so an earlier ranking instant is read from history even when
        // the graph itself shows live candidates. If history does not cover it, the note says so
        // and the default ranking stays.
        rank_source = "candidates_history";
      }
      if (!note.empty()) {
        report.RankNote = note;
      } else {
        // Opened while the main cursor is still open. It is read once from start to end, so it
        // does not need scrolling.
        asFlowGroupCursor rank_groups(tx, ctx, batch);
        if (auto ok = rank_groups.open(rank_source, filter, opts.RankAt, false); !ok) return ok;
        in.rankMass.clear();
        if (auto ok = rank_groups.walk(seen([&](const bgpanalytics::asFlowWalkGroup& w) {
              // Paths without a usable origin carry 0 and are left out, as they would otherwise
              // gather under an AS 0.
              if (w.origin != 0) in.rankMass[w.origin] += w.n;
            }));
            !ok)
          return ok;
        if (auto ok = rank_groups.close(); !ok) return ok;
        // The space query is run for this ranking alone; with "origins" rankSpace keeps the
        // figures of `at`.
        if (opts.RankBy == "via_transit") {
          auto rank_space = asFlowOriginSpace(tx, ctx, rank_source, filter, opts.RankAt);
          if (!rank_space) return Fail(rank_space.error());
          in.rankSpace.clear();
          for (const auto& [asn, st] : *rank_space) in.rankSpace[asn] = st.space;
        }
        // Set only after the ranking data was read, so a RankAt in the report means the order
        // really comes from that instant.
        report.RankAt = opts.RankAt;
      }
    }

    // The session states belong to peers of the observed AS, so they are not looked up when the
    // graph is centred on another one.
    if (!center) {
      auto live = bgpPeerLivenessAt(tx, ctx, filter, at);
      if (!live) return Fail(live.error());
      in.liveness = std::move(*live);
    }
    // The first walk left the cursor at its end; without this the second walk would find no
    // groups.
    if (auto ok = groups.rewind(); !ok) return ok;
    // All inputs must be complete by now, as this fold decides from them what to show while it
    // writes into the report.
    bgpanalytics::asFlowShownFold shown(in, report);
    if (auto ok = groups.walk(seen([&](const bgpanalytics::asFlowWalkGroup& w) { shown.add(w); })); !ok) return ok;
    shown.finish();
    return groups.close();
  });
  if (!done) return Fail(done.error());
  return report;
}

}  // namespace lantix::store::postgres
