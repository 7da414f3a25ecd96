// Binding link ends to interface rows: an ordered series of set-based statements
// over one area, from the most specific evidence (IS-IS system IDs, OSPFv3 interface
// pairs, recorded peers) to the weakest (subnet arithmetic, a sole candidate), run
// under a transaction-scoped advisory lock per area that serialises every writer of
// the area's links across processes.
//
// Every statement takes the area ID as its only parameter; the rest of the text is
// fixed.
#include <fmt/format.h>

#include <string>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// The first key of the area's link-write lock; the second is hashtext(area ID).
constexpr int kLinkWriteLockKey = 1303;

// Segment-key forms, as the snapshot pipeline writes them.
constexpr std::string_view kISISTransit = "link_type = 'transit' AND segment_key ~ '^[0-9a-f]{4}\\.'";
constexpr std::string_view kOSPFTransit =
    "link_type = 'transit' AND (segment_key IS NULL OR segment_key !~ '^[0-9a-f]{4}\\.')";

// A segment key in the prefix form that is also a valid address prefix, so that the
// cast that follows can never fail on an odd key from a collector: IPv4 with four
// decimal octets and a length up to 32, or IPv6 in its usual (possibly compressed)
// notation with a length up to 128. Other keys of the loose prefix form simply give
// no preference.
std::string ValidPrefixKeyPredicate(std::string_view key) {
  constexpr std::string_view v4_octet = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";
  constexpr std::string_view h = "[0-9a-fA-F]{1,4}";
  const std::string v4 = fmt::format("^({0}\\.){{3}}{0}/([0-9]|[12][0-9]|3[0-2])$", v4_octet);
  const std::string v6 = fmt::format(
      "^(({0}:){{7}}{0}|({0}:){{1,7}}:|({0}:){{1,6}}:{0}|({0}:){{1,5}}(:{0}){{1,2}}|"
      "({0}:){{1,4}}(:{0}){{1,3}}|({0}:){{1,3}}(:{0}){{1,4}}|({0}:){{1,2}}(:{0}){{1,5}}|"
      "{0}:(:{0}){{1,6}}|:((:{0}){{1,7}}|:))/([0-9]|[1-9][0-9]|1[01][0-9]|12[0-8])$",
      h);
  return fmt::format("({0} ~ '^[0-9a-fA-F:.]+/[0-9]+$' AND ({0} ~ '{1}' OR {0} ~ '{2}'))", key, v4,
                     v6);
}

std::string BindP2PSQL() {
  // For each open end: the end's device's point-to-point interface in the link's
  // area that records the other device as its peer, those inside the link's prefix
  // key first, then by ID. An end already bound keeps its interface, so its look-up
  // is not run (most links that come back have one end open at most).
  auto candidate = [](std::string_view device, std::string_view peer, std::string_view column) {
    return fmt::format(
        "CASE WHEN l.{3} IS NULL THEN "
        "(SELECT i.id FROM interface i WHERE i.device_id = l.{0} AND i.area_id = l.area_id "
        "AND i.link_type = 'point-to-point' AND i.peer_id = {1}.router_id "
        "ORDER BY CASE WHEN i.ip_address IS NOT NULL AND {2} "
        "THEN CASE WHEN i.ip_address <<= l.segment_key::inet THEN 0 ELSE 1 END "
        "ELSE 1 END, i.id LIMIT 1) END",
        device, peer, ValidPrefixKeyPredicate("l.segment_key"), column);
  };
  return fmt::format(
      "UPDATE link SET source_interface_id = COALESCE(link.source_interface_id, c.src_if), "
      "destination_interface_id = COALESCE(link.destination_interface_id, c.dst_if) "
      "FROM (SELECT l.id, {} AS src_if, {} AS dst_if FROM link l "
      "JOIN device sd ON sd.id = l.source_device_id "
      "JOIN device dd ON dd.id = l.destination_device_id "
      "WHERE l.area_id = $1::uuid AND l.link_type = 'point-to-point' "
      "AND (l.source_interface_id IS NULL OR l.destination_interface_id IS NULL)) c "
      "WHERE link.id = c.id AND ((link.source_interface_id IS NULL AND c.src_if IS NOT NULL) "
      "OR (link.destination_interface_id IS NULL AND c.dst_if IS NOT NULL))",
      candidate("source_device_id", "dd", "source_interface_id"),
      candidate("destination_device_id", "sd", "destination_interface_id"));
}

// IS-IS transit ends by rank: the n-th parallel link of a device pair (by segment
// key) goes with the n-th transit interface towards that neighbour (by ifIndex).
std::string BindISISTransitRankedSQL(bool source_end) {
  const std::string_view col = source_end ? "source_interface_id" : "destination_interface_id";
  const std::string_view own = source_end ? "source_device_id" : "destination_device_id";
  const std::string_view peer = source_end ? "destination_device_id" : "source_device_id";
  return fmt::format(
      "WITH l AS (SELECT id, source_device_id, destination_device_id, "
      "row_number() OVER (PARTITION BY source_device_id, destination_device_id "
      "ORDER BY segment_key) AS rn FROM link "
      "WHERE area_id = $1::uuid AND {0} AND {1} IS NULL AND destination_device_id IS NOT NULL), "
      "i AS (SELECT i.id, i.device_id, pd.id AS peer_device_id, "
      "row_number() OVER (PARTITION BY i.device_id, pd.id ORDER BY i.if_index, i.id) AS rn "
      "FROM interface i JOIN device pd ON pd.system_id = i.peer_system_id "
      "WHERE i.area_id = $1::uuid AND i.link_type = 'transit' "
      "AND i.peer_system_id IS NOT NULL AND i.if_index IS NOT NULL) "
      "UPDATE link SET {1} = i.id FROM l JOIN i ON i.device_id = l.{2} "
      "AND i.peer_device_id = l.{3} AND i.rn = l.rn WHERE link.id = l.id",
      kISISTransit, col, own, peer);
}

std::string BindISISP2PSQL() {
  return "UPDATE link SET source_interface_id = p.src_if, destination_interface_id = p.dst_if "
         "FROM (SELECT DISTINCT ON (l.id) l.id, si.id AS src_if, di.id AS dst_if FROM link l "
         "JOIN device sd ON sd.id = l.source_device_id "
         "JOIN device dd ON dd.id = l.destination_device_id "
         "JOIN interface si ON si.device_id = l.source_device_id AND si.area_id = l.area_id "
         "AND si.peer_system_id = dd.system_id "
         "JOIN interface di ON di.device_id = l.destination_device_id AND di.area_id = l.area_id "
         "AND di.peer_system_id = sd.system_id "
         "WHERE l.area_id = $1::uuid AND l.link_type = 'point-to-point' "
         "AND l.source_interface_id IS NULL "
         "ORDER BY l.id, si.id, di.id) p "
         "WHERE link.id = p.id";
}

// OSPFv3 point-to-point links of a device pair, by segment key, take the pair's
// interface pairs that share a subnet, by source address: bound links are corrected.
std::string BindOSPFv3P2PSQL() {
  static constexpr int kLengths[] = {30, 31};
  return fmt::format(
      "WITH l AS (SELECT id, source_device_id, destination_device_id, "
      "row_number() OVER (PARTITION BY source_device_id, destination_device_id "
      "ORDER BY segment_key) AS rn FROM link "
      "WHERE area_id = $1::uuid AND link_type = 'point-to-point' AND segment_key LIKE 'ifid:%' "
      "AND destination_device_id IS NOT NULL), "
      "pairs AS (SELECT dp.source_device_id AS src_dev, dp.destination_device_id AS dst_dev, "
      "si.id AS src_if, di.id AS dst_if, row_number() OVER (PARTITION BY dp.source_device_id, "
      "dp.destination_device_id ORDER BY si.ip_address, si.id, di.id) AS rn "
      "FROM (SELECT DISTINCT source_device_id, destination_device_id FROM l) dp "
      "JOIN device sd ON sd.id = dp.source_device_id "
      "JOIN device dd ON dd.id = dp.destination_device_id "
      "JOIN interface si ON si.device_id = sd.id AND si.area_id = $1::uuid "
      "AND si.link_type = 'point-to-point' AND si.peer_id = dd.router_id "
      "JOIN interface di ON di.device_id = dd.id AND di.area_id = $1::uuid "
      "AND di.link_type = 'point-to-point' AND di.peer_id = sd.router_id "
      "WHERE {}) "
      "UPDATE link SET source_interface_id = p.src_if, destination_interface_id = p.dst_if "
      "FROM l JOIN pairs p ON p.src_dev = l.source_device_id "
      "AND p.dst_dev = l.destination_device_id AND p.rn = l.rn "
      "WHERE link.id = l.id AND (link.source_interface_id IS DISTINCT FROM p.src_if "
      "OR link.destination_interface_id IS DISTINCT FROM p.dst_if)",
      Store::sameSubnetSQL("si.ip_address", "di.ip_address", "COALESCE(si.mask, di.mask)", kLengths));
}

// An EIGRP area's point-to-point ends may sit on interfaces recorded in the sibling
// address-family area of the same routing domain and process.
std::string BindEigrpSiblingSQL() {
  auto candidate = [](std::string_view device, std::string_view peer) {
    return fmt::format(
        "(SELECT i.id FROM interface i WHERE i.device_id = l.{} "
        "AND i.area_id IN (SELECT id FROM sib) AND i.source = 'eigrp' "
        "AND i.link_type = 'point-to-point' AND i.peer_id = {}.router_id ORDER BY i.id LIMIT 1)",
        device, peer);
  };
  return fmt::format(
      "WITH me AS (SELECT pi.routing_domain_id, pi.process_id FROM area a "
      "JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
      "WHERE a.id = $1::uuid AND pi.protocol = 'eigrp'), "
      "sib AS (SELECT a.id FROM area a JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
      "JOIN me ON pi.routing_domain_id = me.routing_domain_id AND pi.process_id = me.process_id "
      "WHERE pi.protocol = 'eigrp' AND a.id <> $1::uuid), "
      "c AS (SELECT l.id, {} AS src_if, {} AS dst_if FROM link l "
      "JOIN device sd ON sd.id = l.source_device_id "
      "JOIN device dd ON dd.id = l.destination_device_id "
      "WHERE EXISTS (SELECT 1 FROM sib) AND l.area_id = $1::uuid "
      "AND l.link_type = 'point-to-point' "
      "AND (l.source_interface_id IS NULL OR l.destination_interface_id IS NULL)) "
      "UPDATE link SET source_interface_id = COALESCE(link.source_interface_id, c.src_if), "
      "destination_interface_id = COALESCE(link.destination_interface_id, c.dst_if) "
      "FROM c WHERE link.id = c.id AND ((link.source_interface_id IS NULL AND c.src_if IS NOT NULL) "
      "OR (link.destination_interface_id IS NULL AND c.dst_if IS NOT NULL))",
      candidate("source_device_id", "dd"), candidate("destination_device_id", "sd"));
}

std::string BindTransitSubnetSQL() {
  static constexpr int kLengths[] = {24, 25, 26};
  return fmt::format(
      "UPDATE link SET source_interface_id = c.src_if, destination_interface_id = c.dst_if "
      "FROM (SELECT DISTINCT ON (l.id) l.id, si.id AS src_if, di.id AS dst_if FROM link l "
      "JOIN interface si ON si.device_id = l.source_device_id AND si.area_id = l.area_id "
      "AND si.link_type = 'transit' "
      "JOIN interface di ON di.device_id = l.destination_device_id AND di.area_id = l.area_id "
      "AND di.link_type = 'transit' "
      "WHERE l.area_id = $1::uuid AND l.link_type = 'transit' "
      "AND l.source_interface_id IS NULL AND l.destination_interface_id IS NULL AND {} "
      "ORDER BY l.id, si.id, di.id) c WHERE link.id = c.id",
      Store::sameSubnetSQL("si.ip_address", "di.ip_address", "COALESCE(si.mask, di.mask)", kLengths));
}

// A transit end takes the first transit interface of its device that records the
// other device as its peer (the non-DR side of the segment).
std::string BindTransitNonDRSQL(bool source_end) {
  const std::string_view col = source_end ? "source_interface_id" : "destination_interface_id";
  const std::string_view own = source_end ? "source_device_id" : "destination_device_id";
  const std::string_view other = source_end ? "destination_device_id" : "source_device_id";
  return fmt::format(
      "UPDATE link SET {0} = c.if_id FROM (SELECT l.id, "
      "(SELECT i.id FROM interface i WHERE i.device_id = l.{1} AND i.area_id = l.area_id "
      "AND i.link_type = 'transit' AND i.peer_id = od.router_id ORDER BY i.id LIMIT 1) AS if_id "
      "FROM link l JOIN device od ON od.id = l.{2} "
      "WHERE l.area_id = $1::uuid AND l.link_type = 'transit' AND l.{0} IS NULL) c "
      "WHERE link.id = c.id AND c.if_id IS NOT NULL",
      col, own, other);
}

// A transit end whose other end is bound takes the first transit interface of its
// device that shares a /30 or /31 (or the bound interface's mask) with it.
std::string BindTransitDRSubnetSQL(bool source_end) {
  static constexpr int kLengths[] = {30, 31};
  const std::string_view col = source_end ? "source_interface_id" : "destination_interface_id";
  const std::string_view own = source_end ? "source_device_id" : "destination_device_id";
  const std::string_view other_col = source_end ? "destination_interface_id" : "source_interface_id";
  return fmt::format(
      "UPDATE link SET {0} = c.if_id FROM (SELECT l.id, "
      "(SELECT i.id FROM interface i WHERE i.device_id = l.{1} AND i.area_id = l.area_id "
      "AND i.link_type = 'transit' AND {3} ORDER BY i.id LIMIT 1) AS if_id "
      "FROM link l JOIN interface bi ON bi.id = l.{2} "
      "WHERE l.area_id = $1::uuid AND l.link_type = 'transit' AND l.{0} IS NULL) c "
      "WHERE link.id = c.id AND c.if_id IS NOT NULL",
      col, own, other_col, Store::sameSubnetSQL("i.ip_address", "bi.ip_address", "bi.mask", kLengths));
}

// A still open transit end takes its device's only transit interface in the area,
// unless addresses on both sides say it belongs to another segment.
std::string BindTransitFallbackSQL(bool source_end) {
  static constexpr int kLengths[] = {24, 25, 26, 30, 31};
  const std::string_view col = source_end ? "source_interface_id" : "destination_interface_id";
  const std::string_view own = source_end ? "source_device_id" : "destination_device_id";
  const std::string_view other_col = source_end ? "destination_interface_id" : "source_interface_id";
  return fmt::format(
      "UPDATE link SET {0} = c.if_id FROM (SELECT l.id, ci.id AS if_id FROM link l "
      "JOIN (SELECT device_id, (array_agg(id))[1] AS id FROM interface "
      "WHERE area_id = $1::uuid AND link_type = 'transit' GROUP BY device_id "
      "HAVING count(*) = 1) one ON one.device_id = l.{1} "
      "JOIN interface ci ON ci.id = one.id "
      "LEFT JOIN interface oi ON oi.id = l.{2} "
      "WHERE l.area_id = $1::uuid AND l.link_type = 'transit' AND l.{0} IS NULL "
      "AND (ci.ip_address IS NULL OR oi.id IS NULL OR oi.ip_address IS NULL OR {3})) c "
      "WHERE link.id = c.id",
      col, own, other_col, Store::sameSubnetSQL("ci.ip_address", "oi.ip_address", "oi.mask", kLengths));
}

struct Step {
  std::string phrase;
  std::string sql;
};

// Built once: the texts depend on nothing but the store's own constants.
const std::vector<Step>& BindingSteps() {
  static const std::vector<Step> steps = {
      {"bind isis transit src (ranked)", BindISISTransitRankedSQL(true)},
      {"bind isis transit dst (ranked)", BindISISTransitRankedSQL(false)},
      {"bind isis p2p link interfaces", BindISISP2PSQL()},
      {"bind ospfv3 p2p (subnet pairing)", BindOSPFv3P2PSQL()},
      {"bind p2p link interfaces", BindP2PSQL()},
      {"bind eigrp sibling-af p2p", BindEigrpSiblingSQL()},
      {"bind transit (subnet match)", BindTransitSubnetSQL()},
      {"bind transit src (non-DR)", BindTransitNonDRSQL(true)},
      {"bind transit dst (non-DR)", BindTransitNonDRSQL(false)},
      {"bind transit src (DR subnet)", BindTransitDRSubnetSQL(true)},
      {"bind transit dst (DR subnet)", BindTransitDRSubnetSQL(false)},
      {"bind transit source_interface_id (fallback)", BindTransitFallbackSQL(true)},
      {"bind transit destination_interface_id (fallback)", BindTransitFallbackSQL(false)},
  };
  return steps;
}

}  // namespace

std::string Store::sameSubnetSQL(std::string_view a, std::string_view b, std::string_view m,
                                 std::span<const int> ipv4_lengths) {
  std::string v4;
  for (int len : ipv4_lengths) {
    if (!v4.empty()) v4 += " OR ";
    fmt::format_to(std::back_inserter(v4), "network(set_masklen({0}, {2})) = network(set_masklen({1}, {2}))",
                   a, b, len);
  }
  if (v4.empty()) v4 = "false";
  std::string v6;
  for (int len : {127, 126, 64}) {
    if (!v6.empty()) v6 += " OR ";
    fmt::format_to(std::back_inserter(v6), "network(set_masklen({0}, {2})) = network(set_masklen({1}, {2}))",
                   a, b, len);
  }
  // CASE fixes the order of evaluation, so the AND of two addresses and the
  // prefix lengths only ever meet operands of one family.
  return fmt::format(
      "(CASE WHEN {0} IS NULL OR {1} IS NULL OR family({0}) <> family({1}) THEN false "
      "WHEN {2} IS NOT NULL THEN CASE WHEN family({2}) = family({0}) "
      "THEN host({0} & {2}) = host({1} & {2}) ELSE false END "
      "WHEN family({0}) = 4 THEN ({3}) "
      "ELSE ({4}) END)",
      a, b, m, v4, v6);
}

Status Store::LockAreaForLinkWrites(const Context& ctx, const std::string& area_id) {
  if (!InTx())
    return Fail(Code::kInternal, "LockAreaForLinkWrites must be called inside a transaction");
  auto res = Exec(ctx, fmt::format("SELECT pg_advisory_xact_lock({}, hashtext($1::text))", kLinkWriteLockKey),
                  Args(area_id));
  if (!res) return FailWrap(res.error(), fmt::format("lock area {} for link writes", area_id));
  return Ok();
}

Result<int64_t> Store::countUnboundLinkSides(const Context& ctx, const std::string& area_id) {
  auto rows = QueryRow(ctx,
                       "SELECT count(*) FROM link WHERE area_id = $1::uuid "
                       "AND (source_interface_id IS NULL OR (destination_device_id IS NOT NULL "
                       "AND destination_interface_id IS NULL))",
                       Args(area_id));
  if (!rows) return FailWrap(rows.error(), "count unbound link sides");
  int64_t n = 0;
  if (auto st = rows->Scan(n); !st) return FailWrap(st.error(), "count unbound link sides");
  return n;
}

namespace {

// Runs one binding statement; with `changed`, also collects the IDs of the links it
// wrote.
Status RunBindingStatement(Store& st, const Context& ctx, const std::string& sql, const std::string& area_id,
                           std::vector<std::string>* changed, std::string_view phrase) {
  if (!changed) {
    if (auto res = st.Exec(ctx, sql, Args(area_id)); !res) return FailWrap(res.error(), phrase);
    return Ok();
  }
  auto rows = st.Query(ctx, sql + " RETURNING link.id::text", Args(area_id));
  if (!rows) return FailWrap(rows.error(), phrase);
  for (Row row : *rows) {
    std::string id;
    if (auto sc = row.Scan(id); !sc) return FailWrap(sc.error(), phrase);
    changed->push_back(std::move(id));
  }
  return Ok();
}

}  // namespace

Status Store::bindLinkInterfaceSteps(const Context& ctx, const std::string& area_id,
                                     std::vector<std::string>* changed) {
  // The correlated look-ups per link give some steps a planner cost above the JIT
  // threshold although each runs in milliseconds; compiling them cost 100-200 ms a
  // statement. Off for the rest of this transaction (the callers hold one).
  if (auto res = Exec(ctx, "SET LOCAL jit = off"); !res) return FailWrap(res.error(), "bind link interfaces");
  for (const Step& step : BindingSteps()) {
    if (auto st = RunBindingStatement(*this, ctx, step.sql, area_id, changed, step.phrase); !st) return st;
  }
  return Ok();
}

Result<int64_t> Store::BindLinkInterfaces(const Context& ctx, const std::string& area_id) {
  return bindLinkInterfaces(ctx, area_id, nullptr);
}

Result<int64_t> Store::BindLinkInterfacesListing(const Context& ctx, const std::string& area_id,
                                                 std::vector<std::string>& changed) {
  return bindLinkInterfaces(ctx, area_id, &changed);
}

Result<int64_t> Store::bindLinkInterfaces(const Context& ctx, const std::string& area_id,
                                          std::vector<std::string>* changed) {
  if (auto st = LockAreaForLinkWrites(ctx, area_id); !st) return Fail(st.error());
  auto before = countUnboundLinkSides(ctx, area_id);
  if (!before) return before;
  // Transit bindings are rebuilt from nothing on every full run.
  static const std::string clear_isis = fmt::format(
      "UPDATE link SET source_interface_id = NULL, destination_interface_id = NULL "
      "WHERE area_id = $1::uuid AND {} "
      "AND (source_interface_id IS NOT NULL OR destination_interface_id IS NOT NULL)",
      kISISTransit);
  static const std::string clear_ospf = fmt::format(
      "UPDATE link SET source_interface_id = NULL, destination_interface_id = NULL "
      "WHERE area_id = $1::uuid AND {} "
      "AND (source_interface_id IS NOT NULL OR destination_interface_id IS NOT NULL)",
      kOSPFTransit);
  if (auto st = RunBindingStatement(*this, ctx, clear_isis, area_id, changed, "clear isis transit bindings"); !st)
    return Fail(st.error());
  if (auto st = RunBindingStatement(*this, ctx, clear_ospf, area_id, changed, "clear ospf transit bindings"); !st)
    return Fail(st.error());
  if (auto st = bindLinkInterfaceSteps(ctx, area_id, changed); !st) return Fail(st.error());
  auto after = countUnboundLinkSides(ctx, area_id);
  if (!after) return after;
  return *before - *after;
}

Result<int64_t> Store::BindUnboundLinkInterfaces(const Context& ctx, const std::string& area_id) {
  if (auto st = LockAreaForLinkWrites(ctx, area_id); !st) return Fail(st.error());
  auto before = countUnboundLinkSides(ctx, area_id);
  if (!before) return before;
  if (auto st = bindLinkInterfaceSteps(ctx, area_id); !st) return Fail(st.error());
  auto after = countUnboundLinkSides(ctx, area_id);
  if (!after) return after;
  return *before - *after;
}

Result<std::vector<std::string>> Store::ListAreasWithUnboundLinks(const Context& ctx) {
  auto rows = Query(ctx,
                    "SELECT DISTINCT l.area_id::text FROM link l "
                    "JOIN device sd ON sd.id = l.source_device_id "
                    "LEFT JOIN device dd ON dd.id = l.destination_device_id "
                    "WHERE l.state = 'up' AND l.link_type = 'point-to-point' "
                    "AND (l.source_interface_id IS NULL OR (l.destination_device_id IS NOT NULL "
                    "AND l.destination_interface_id IS NULL)) "
                    "AND NOT sd.is_collector AND (dd.id IS NULL OR NOT dd.is_collector)");
  if (!rows) return FailWrap(rows.error(), "list areas with unbound links");
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    std::string id;
    if (auto st = row.Scan(id); !st) return FailWrap(st.error(), "scan unbound area ID");
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace lantix::store::postgres
