// BGP-LS staging writes: one row per object and reporter, fenced by the session that
// last wrote it. A write from an older session never overwrites, withdraws, marks or
// sweeps what a newer session of the same reporter wrote; SR Policy inserts are in
// addition fenced by the reporter's active session.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/store/postgres/bgpls_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

using Json = nlohmann::json;

// Any other kind, the empty string included, becomes unknown, so the kind columns never receive
// NULL or free text from the writes below.
std::string normaliseKind(const std::string& kind) {
  if (kind == "router" || kind == "pseudonode") return kind;
  return "unknown";
}

// Turns an empty string into NULL. This is needed for the typed columns, because PostgreSQL
// rejects an empty string cast to uuid, inet, cidr or jsonb.
std::optional<std::string> textOrNull(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// Stores a missing byte field as NULL rather than as a zero-length value, so that SQL can tell it
// is absent.
void addBytesOrNull(Args& args, const std::string& v) {
  if (v.empty()) {
    args.AddNull();
  } else {
    args.AddBytes(v);
  }
}

// The key names are the ones rangesFrom reads back; a base of 16000 with a range of 8000 becomes
// an object holding base 16000 and range 8000. Renaming a key on one side only would make stored
// rows unreadable.
Json rangesJson(const std::vector<store::BGPLSSIDRange>& v) {
  Json out = Json::array();
  for (const auto& r : v) out.push_back({{"base", r.Base}, {"range", r.Range}});
  return out;
}

// Fields at their default are left out, and decodeSR fills them in again. A capability with
// nothing set is therefore stored as an empty object, not NULL, and reads back as present.
std::optional<std::string> srCapabilityJson(const std::optional<store::BGPLSSRCapability>& cap) {
  if (!cap) return std::nullopt;
  Json j = Json::object();
  if (cap->Flags != 0) j["flags"] = cap->Flags;
  if (!cap->SRGB.empty()) j["srgb"] = rangesJson(cap->SRGB);
  if (!cap->SRLB.empty()) j["srlb"] = rangesJson(cap->SRLB);
  if (!cap->Algorithms.empty()) j["algorithms"] = cap->Algorithms;
  if (cap->NodeMSD) j["node_msd"] = *cap->NodeMSD;
  return j.dump();
}

// No SIDs means NULL, not an empty array. As the upsert copies this column on conflict, an
// observation without SIDs also clears those an earlier one stored.
std::optional<std::string> adjSIDsJson(const std::vector<store::BGPLSAdjSID>& sids) {
  if (sids.empty()) return std::nullopt;
  Json out = Json::array();
  for (const auto& s : sids) {
    Json j = {{"sid", s.SID}, {"flags", s.Flags}, {"weight", s.Weight}};
    // Base64 is required because the id is arbitrary bytes, and the JSON library throws on dump
    // when a string is not valid UTF-8.
    if (!s.NeighborID.empty()) j["neighbor_id"] = EncodeBase64(std::vector<uint8_t>(s.NeighborID.begin(), s.NeighborID.end()));
    out.push_back(std::move(j));
  }
  return out.dump();
}

std::optional<std::string> prefixSIDsJson(const std::vector<store::BGPLSPrefixSID>& sids) {
  if (sids.empty()) return std::nullopt;
  Json out = Json::array();
  for (const auto& s : sids) out.push_back({{"sid", s.SID}, {"flags", s.Flags}, {"algorithm", s.Algorithm}});
  return out.dump();
}

// One column of an upsert: its name and the cast of its placeholder.
struct Column {
  // The name is used in the insert list and the update list alike, so it must match the table's
  // column exactly.
  std::string_view name;
  std::string_view cast;
};

// Columns every non-policy staging table shares, written on insert; the first
// (`as_id`) and those after `nlri_raw`'s fixed identity block are refreshed on
// conflict as well.
constexpr Column kCommon[] = {{"as_id", "uuid"},         {"target_id", "uuid"},        {"peer_id", "uuid"},
                              {"session_start", "bigint"}, {"nlri_hash", "bytea"},      {"nlri_raw", "bytea"},
                              {"protocol_id", "smallint"}, {"identifier", "bigint"},     {"mt_id", "integer"},
                              {"withheld", "boolean"},     {"attrs_discarded", "boolean"}};

// Fixed by the hash: never rewritten on conflict.
bool fixedByHash(std::string_view col) {
  // The hash and the reporter ids form the conflict key, and the others follow from the hash, so
  // rewriting them would gain nothing. Columns not named here, such as as_id, session_start and
  // mt_id, take the new values.
  return col == "nlri_raw" || col == "protocol_id" || col == "identifier" || col == "nlri_type" ||
         col == "nlri_hash" || col == "target_id" || col == "peer_id";
}

// The order must equal that of the last branch in both rowCells and upsertBGPLSObservation, since
// values are bound by position. After the 11 common columns, local_asn is $12 and srv6 is $21. The
// list serves bgpls_node and bgpls_srv6_sid, so a column added here must exist in both.
constexpr Column kNodeCols[] = {{"local_asn", "bigint"},      {"igp_router_id", "bytea"}, {"router_kind", "text"},
                                {"ospf_area_id", "bigint"},   {"node_name", "text"},      {"isis_area", "bytea"},
                                {"ipv4_router_id", "inet"},   {"node_flags", "smallint"}, {"sr_capability", "jsonb"},
                                {"srv6", "jsonb"}};

// These 17 columns follow the common ones, which makes 28 parameters. The order is tied to the
// link branches of rowCells and upsertBGPLSObservation; swapping two columns of equal type would
// raise no error and store each value under the wrong name.
constexpr Column kLinkCols[] = {
    {"local_asn", "bigint"},         {"local_igp_router_id", "bytea"}, {"local_router_kind", "text"},
    {"remote_asn", "bigint"},        {"remote_igp_router_id", "bytea"}, {"remote_router_kind", "text"},
    {"ospf_area_id", "bigint"},      {"iface_addr", "inet"},           {"neighbor_addr", "inet"},
    {"link_local_id", "bigint"},     {"link_remote_id", "bigint"},     {"igp_metric", "bigint"},
    {"te_metric", "bigint"},         {"max_bandwidth_bps", "float8"},  {"admin_group", "bigint"},
    {"sr_adj_sids", "jsonb"},        {"srv6", "jsonb"}};

// nlri_type comes first because this table has to remember the type of each row; the read side
// selects it instead of a constant. The prefix branches of both writers follow this order.
constexpr Column kPrefixCols[] = {{"nlri_type", "smallint"},   {"local_asn", "bigint"},    {"igp_router_id", "bytea"},
                                  {"router_kind", "text"},     {"ospf_area_id", "bigint"}, {"prefix", "cidr"},
                                  {"ospf_route_type", "smallint"}, {"prefix_metric", "bigint"},
                                  {"updown", "boolean"},       {"sr_prefix_sids", "jsonb"}, {"srv6", "jsonb"}};

template <size_t N>
std::string upsertSQL(std::string_view table, const Column (&own)[N]) {
  // The common columns go first, matching addCommon, which binds its values before the table's
  // own.
  std::vector<Column> cols(std::begin(kCommon), std::end(kCommon));
  cols.insert(cols.end(), std::begin(own), std::end(own));
  std::string names, values, updates;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) {
      names += ", ";
      values += ", ";
    }
    names += cols[i].name;
    values += fmt::format("${}::{}", i + 1, cols[i].cast);
    // Each update item ends in a comma and a space, since stale = false always follows the list in
    // the final text.
    if (!fixedByHash(cols[i].name)) updates += fmt::format("{0} = EXCLUDED.{0}, ", cols[i].name);
  }
  // The conflict target must be backed by a unique index on exactly this expression. When the
  // stored session is 200, a write from 200 or 250 refreshes the row and one from 150 changes
  // nothing, yet still succeeds with zero rows affected. first_seen is not in the update list and
  // so survives a refresh.
  return fmt::format(
      "INSERT INTO {0} ({1}) VALUES ({2}) ON CONFLICT (nlri_hash, (COALESCE(target_id, peer_id))) "
      "DO UPDATE SET {3}stale = false, last_seen = now() WHERE {0}.session_start <= EXCLUDED.session_start",
      table, names, values, updates);
}

const std::string& nodeSQL(std::string_view table) {
  // Both texts are built once, on the first call, and live until the program ends, so returning a
  // reference is fine. Any name other than bgpls_node gets the SID statement.
  static const std::string node = upsertSQL("bgpls_node", kNodeCols);
  static const std::string sid = upsertSQL("bgpls_srv6_sid", kNodeCols);
  return table == "bgpls_node" ? node : sid;
}

// Binds $1 to $11 in the order of kCommon. It must run first on an empty argument list, or all
// later numbers shift.
void addCommon(Args& args, const store::BGPLSObservation& o) {
  args.Add(o.ASID).Add(textOrNull(o.Reporter.TargetID)).Add(textOrNull(o.Reporter.PeerID)).Add(o.SessionStart);
  args.AddBytes(o.NLRIHash).AddBytes(o.NLRIRaw).Add(static_cast<int32_t>(o.ProtocolID)).Add(o.Identifier);
  args.Add(o.MTID).Add(o.Withheld).Add(o.AttrsDiscarded);
}

// ---- many observations in one statement per table ----

// A text array literal whose absent elements are NULL; every element is quoted.
std::string textArrayLiteral(const std::vector<std::optional<std::string>>& v) {
  // Builds PostgreSQL's array text form. Quoting every present element keeps commas, braces and
  // the word NULL inside a value from being read as syntax; only the bare word NULL means absent.
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    if (!v[i]) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : *v[i]) {
      // Inside quotes only the quote and the backslash are special. The JSON cells are full of
      // quotes and depend on this.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that bytes from 0x80 up give an index between 0 and 15; a
  // signed one could turn negative. The byte 0x9f yields 9 and then f.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

using Cell = std::optional<std::string>;

// Keeps an empty string as an empty string. It suits required text columns; typed columns need the
// OrNull form, or the cast in the bulk statement would fail.
Cell cellText(const std::string& v) { return v; }
Cell cellTextOrNull(const std::string& v) { return v.empty() ? Cell() : Cell(v); }
// An empty value becomes empty hex and thus a zero-length bytea, while the OrNull form beside it
// gives NULL.
Cell cellBytes(const std::string& v) { return hexOf(v); }
Cell cellBytesOrNull(const std::string& v) { return v.empty() ? Cell() : Cell(hexOf(v)); }
Cell cellBool(bool v) { return std::string(v ? "true" : "false"); }
// Overload resolution prefers this version for optionals, as it is the more specialised one, so an
// unset number becomes NULL instead of reaching the plain version below.
template <typename T>
Cell cellNumber(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return fmt::format("{}", *v);
}
template <typename T>
Cell cellNumber(T v) {
  return fmt::format("{}", v);
}
Cell cellOpt(const std::optional<std::string>& v) { return v; }

// The cells of one row in the column order of the table's upsert.
std::vector<Cell> rowCells(std::string_view table, const store::BGPLSObservation& o) {
  // These 11 cells mirror kCommon in order, just as addCommon does for the one-row write. A change
  // to kCommon has to be made in both places.
  std::vector<Cell> c = {cellText(o.ASID),
                         cellTextOrNull(o.Reporter.TargetID),
                         cellTextOrNull(o.Reporter.PeerID),
                         cellNumber(o.SessionStart),
                         cellBytes(o.NLRIHash),
                         cellBytes(o.NLRIRaw),
                         cellNumber(static_cast<int32_t>(o.ProtocolID)),
                         cellNumber(o.Identifier),
                         cellNumber(o.MTID),
                         cellBool(o.Withheld),
                         cellBool(o.AttrsDiscarded)};
  auto add = [&](std::initializer_list<Cell> more) { c.insert(c.end(), more); };
  if (table == "bgpls_link") {
    add({cellNumber(o.LocalASN), cellBytesOrNull(o.LocalIGPRouterID), cellText(normaliseKind(o.LocalRouterKind)),
         cellNumber(o.RemoteASN), cellBytesOrNull(o.RemoteIGPRouterID), cellText(normaliseKind(o.RemoteRouterKind)),
         cellNumber(o.OSPFAreaID), cellTextOrNull(o.IfaceAddr), cellTextOrNull(o.NeighborAddr),
         cellNumber(o.LinkLocalID), cellNumber(o.LinkRemoteID), cellNumber(o.IGPMetric), cellNumber(o.TEMetric),
         cellNumber(o.MaxBandwidthBps), cellNumber(o.AdminGroup), cellOpt(adjSIDsJson(o.SRAdjSIDs)),
         cellTextOrNull(o.SRv6)});
  } else if (table == "bgpls_prefix") {
    add({cellNumber(static_cast<int32_t>(o.NLRIType)), cellNumber(o.LocalASN), cellBytesOrNull(o.LocalIGPRouterID),
         cellText(normaliseKind(o.LocalRouterKind)), cellNumber(o.OSPFAreaID), cellTextOrNull(o.Prefix),
         cellNumber(o.OSPFRouteType), cellNumber(o.PrefixMetric), cellNumber(o.UpDown),
         cellOpt(prefixSIDsJson(o.SRPrefixSIDs)), cellTextOrNull(o.SRv6)});
  } else {
    // This branch serves the node and SID tables. Policy rows do not get here, because
    // bulkUpsertBGPLSObservations sets them aside first.
    add({cellNumber(o.LocalASN), cellBytesOrNull(o.LocalIGPRouterID), cellText(normaliseKind(o.LocalRouterKind)),
         cellNumber(o.OSPFAreaID), cellText(o.NodeName), cellBytesOrNull(o.ISISArea), cellTextOrNull(o.IPv4RouterID),
         cellNumber(o.NodeFlags), cellOpt(srCapabilityJson(o.SRCapability)), cellTextOrNull(o.SRv6)});
  }
  return c;
}

// The upsert of many rows: one text array per column, unnested and cast to the
// column's type (bytes travel as hex). The conflict rule is the one-row upsert's.
template <size_t N>
std::string bulkUpsertSQL(std::string_view table, const Column (&own)[N]) {
  // There is one array parameter per column whatever the number of rows, so the parameter count
  // stays at 21 to 28 and far from the protocol's limit.
  std::vector<Column> cols(std::begin(kCommon), std::end(kCommon));
  cols.insert(cols.end(), std::begin(own), std::end(own));
  std::string names, casts, params, aliases, updates;
  for (size_t i = 0; i < cols.size(); ++i) {
    const std::string_view sep = i > 0 ? ", " : "";
    names += fmt::format("{}{}", sep, cols[i].name);
    aliases += fmt::format("{}c{}", sep, i + 1);
    params += fmt::format("{}${}::text[]", sep, i + 1);
    // The arrays are text, so bytes need decode() and the rest a plain cast. nlri_hash, the fifth
    // column, becomes decode(c5, 'hex'), and session_start, the fourth, becomes c4::bigint.
    if (cols[i].cast == "bytea") {
      casts += fmt::format("{}decode(c{}, 'hex')", sep, i + 1);
    } else {
      casts += fmt::format("{}c{}::{}", sep, i + 1, cols[i].cast);
    }
    if (!fixedByHash(cols[i].name)) updates += fmt::format("{0} = EXCLUDED.{0}, ", cols[i].name);
  }
  // unnest walks all arrays in step and pads shorter ones with NULL, so they must be equally long.
  // The caller ensures this by taking one cell per column from every row.
  return fmt::format(
      "INSERT INTO {0} ({1}) SELECT {2} FROM unnest({3}) AS u({4}) "
      "ON CONFLICT (nlri_hash, (COALESCE(target_id, peer_id))) "
      "DO UPDATE SET {5}stale = false, last_seen = now() WHERE {0}.session_start <= EXCLUDED.session_start",
      table, names, casts, params, aliases, updates);
}

const std::string& bulkSQL(std::string_view table) {
  // The first call builds all four statements, whichever table it asks for; later calls only
  // choose one.
  static const std::string node = bulkUpsertSQL("bgpls_node", kNodeCols);
  static const std::string sid = bulkUpsertSQL("bgpls_srv6_sid", kNodeCols);
  static const std::string link = bulkUpsertSQL("bgpls_link", kLinkCols);
  static const std::string prefix = bulkUpsertSQL("bgpls_prefix", kPrefixCols);
  if (table == "bgpls_link") return link;
  if (table == "bgpls_prefix") return prefix;
  return table == "bgpls_node" ? node : sid;
}

// Rows per statement: large enough that statements are few, small enough that one
// statement's arrays stay a few megabytes.
constexpr size_t kBulkRows = 5000;

// Writes the non-policy observations of a batch with one statement per table and
// chunk. One statement may not update a row twice, so of several observations of one
// object only the one a row-by-row write would leave is kept: the newest session, and
// of equal sessions the last.
Status bulkUpsertBGPLSObservations(const Context& ctx, Store& tx, const std::vector<store::BGPLSObservation>& obs,
                                   std::vector<const store::BGPLSObservation*>& policies) {
  // The maps hold views of table names and pointers into obs, so both must outlive this call. The
  // pointers put into policies also point into obs and are used by the caller afterwards.
  std::map<std::string_view, std::vector<const store::BGPLSObservation*>> byTable;
  std::map<std::string_view, std::map<std::tuple<std::string, std::string, std::string>, size_t>> seen;
  for (const auto& o : obs) {
    auto table = bgpls::tableFor(o.NLRIType);
    if (!table) return Fail(table.error());
    // All observations are checked in this first loop, before any statement is sent, so one bad
    // reporter stops the batch with nothing written by this function.
    if (!bgpls::validReporter(o.Reporter))
      return Fail(Code::kInvalid, "bgpls: observation must set exactly one of target_id/peer_id");
    if (*table == "bgpls_policy") {
      policies.push_back(&o);
      continue;
    }
    auto& rows = byTable[*table];
    auto key = std::make_tuple(o.NLRIHash, o.Reporter.TargetID, o.Reporter.PeerID);
    // The stored value is the index the row is about to take, read before the push. A later
    // duplicate can then replace it in place.
    auto [it, fresh] = seen[*table].try_emplace(std::move(key), rows.size());
    if (fresh) {
      rows.push_back(&o);
    } else if (rows[it->second]->SessionStart <= o.SessionStart) {
      rows[it->second] = &o;
    }
  }
  for (const auto& [table, rows] : byTable) {
    // 12000 rows go out as three statements of 5000, 5000 and 2000.
    for (size_t start = 0; start < rows.size(); start += kBulkRows) {
      const size_t end = std::min(rows.size(), start + kBulkRows);
      // Turns rows into columns: columns[k] collects cell k of every row in the chunk. The first
      // row sets the number of columns, which is the same for all rows of a table.
      std::vector<std::vector<Cell>> columns;
      for (size_t i = start; i < end; ++i) {
        auto cells = rowCells(table, *rows[i]);
        if (columns.empty()) columns.resize(cells.size());
        for (size_t k = 0; k < cells.size(); ++k) columns[k].push_back(std::move(cells[k]));
      }
      Args args;
      for (const auto& col : columns) args.Add(textArrayLiteral(col));
      auto tag = tx.Exec(ctx, bulkSQL(table), args);
      if (!tag) return FailWrap(tag.error(), fmt::format("upsert bgpls observation ({})", table));
    }
  }
  return Ok();
}

}  // namespace

// Writes one observation of any type. The fences work inside the SQL, and the affected row count
// is not looked at, so a write they reject returns Ok just like one that was stored.
Status Store::upsertBGPLSObservation(const Context& ctx, const store::BGPLSObservation& o) {
  auto table = bgpls::tableFor(o.NLRIType);
  if (!table) return Fail(table.error());
  if (!bgpls::validReporter(o.Reporter))
    return Fail(Code::kInvalid, "bgpls: observation must set exactly one of target_id/peer_id");
  Args args;
  std::string sql;
  if (*table == "bgpls_policy") {
    const std::string_view source = bgpls::sourceTable(o.Reporter);
    args.Add(o.ASID).Add(textOrNull(o.Reporter.TargetID)).Add(textOrNull(o.Reporter.PeerID)).Add(o.SessionStart);
    args.AddBytes(o.NLRIHash).AddBytes(o.NLRIRaw).Add(static_cast<int32_t>(o.ProtocolID)).Add(o.Identifier);
    args.Add(o.Reporter.PolicySource).Add(o.Reporter.PolicyPeer).Add(o.PathID).Add(textOrNull(o.Policy));
    // The reporter's id is bound a second time, as $15, for the EXISTS test; $2 and $3 hold it
    // too, but one of them is NULL.
    args.Add(o.Withheld).Add(o.AttrsDiscarded).Add(bgpls::reporterID(o.Reporter));
    // The insert selects its own parameters, so it yields no row when the EXISTS test fails. With
    // an active session of 300, a write from 200 does nothing; a missing reporter row or a NULL
    // active session has the same effect. Source and path id belong to the conflict key, so one
    // reporter may hold several candidates for the same hash. The doubled braces are fmt's escape,
    // and an absent policy is stored as an empty object.
    sql = fmt::format(
        "INSERT INTO bgpls_policy (as_id, target_id, peer_id, session_start, nlri_hash, nlri_raw, protocol_id, "
        "identifier, policy_source, policy_peer, path_id, policy, withheld, attrs_discarded) "
        "SELECT $1::uuid, $2::uuid, $3::uuid, $4::bigint, $5::bytea, $6::bytea, $7::smallint, $8::bigint, $9, $10, "
        "$11::bigint, COALESCE($12::jsonb, '{{}}'::jsonb), $13::boolean, $14::boolean "
        "WHERE EXISTS (SELECT 1 FROM {} r WHERE r.id = $15::uuid AND r.bgpls_active_session <= $4::bigint) "
        "ON CONFLICT (nlri_hash, (COALESCE(target_id, peer_id)), policy_source, path_id) DO UPDATE SET "
        "session_start = EXCLUDED.session_start, policy = EXCLUDED.policy, policy_peer = EXCLUDED.policy_peer, "
        "withheld = EXCLUDED.withheld, attrs_discarded = EXCLUDED.attrs_discarded, stale = false, "
        "last_seen = now() WHERE bgpls_policy.session_start <= EXCLUDED.session_start",
        source);
  } else if (*table == "bgpls_link") {
    // The text is built once and then copied into sql. The calls below bind in the order of
    // kLinkCols.
    static const std::string link = upsertSQL("bgpls_link", kLinkCols);
    sql = link;
    addCommon(args, o);
    args.Add(o.LocalASN);
    addBytesOrNull(args, o.LocalIGPRouterID);
    args.Add(normaliseKind(o.LocalRouterKind)).Add(o.RemoteASN);
    addBytesOrNull(args, o.RemoteIGPRouterID);
    args.Add(normaliseKind(o.RemoteRouterKind)).Add(o.OSPFAreaID).Add(textOrNull(o.IfaceAddr));
    args.Add(textOrNull(o.NeighborAddr)).Add(o.LinkLocalID).Add(o.LinkRemoteID).Add(o.IGPMetric).Add(o.TEMetric);
    args.Add(o.MaxBandwidthBps).Add(o.AdminGroup).Add(adjSIDsJson(o.SRAdjSIDs)).Add(textOrNull(o.SRv6));
  } else if (*table == "bgpls_prefix") {
    static const std::string prefix = upsertSQL("bgpls_prefix", kPrefixCols);
    sql = prefix;
    addCommon(args, o);
    // The type takes $12, directly after the common block, because kPrefixCols lists it first.
    args.Add(static_cast<int32_t>(o.NLRIType)).Add(o.LocalASN);
    addBytesOrNull(args, o.LocalIGPRouterID);
    args.Add(normaliseKind(o.LocalRouterKind)).Add(o.OSPFAreaID).Add(textOrNull(o.Prefix)).Add(o.OSPFRouteType);
    args.Add(o.PrefixMetric).Add(o.UpDown).Add(prefixSIDsJson(o.SRPrefixSIDs)).Add(textOrNull(o.SRv6));
  } else {
    sql = nodeSQL(*table);
    addCommon(args, o);
    args.Add(o.LocalASN);
    addBytesOrNull(args, o.LocalIGPRouterID);
    args.Add(normaliseKind(o.LocalRouterKind)).Add(o.OSPFAreaID).Add(o.NodeName);
    addBytesOrNull(args, o.ISISArea);
    args.Add(textOrNull(o.IPv4RouterID)).Add(o.NodeFlags).Add(srCapabilityJson(o.SRCapability));
    args.Add(textOrNull(o.SRv6));
  }
  auto tag = Exec(ctx, sql, args);
  if (!tag) return FailWrap(tag.error(), fmt::format("upsert bgpls observation ({})", *table));
  return Ok();
}

// Sends one statement per observation, so duplicates within the list are harmless: a later one
// simply updates the row again. An empty list returns before a savepoint is opened.
Status Store::UpsertBGPLSObservations(const Context& ctx, const std::vector<store::BGPLSObservation>& obs) {
  if (obs.empty()) return Ok();
  return WithSavepoint(ctx, [&](store::Store& sp) -> Status {
    // The writes must go through tx, the store that belongs to the savepoint, and not through
    // this. The cast relies on WithSavepoint handing back a store of this same class.
    auto& tx = static_cast<Store&>(sp);
    for (const auto& o : obs) {
      if (auto st = tx.upsertBGPLSObservation(ctx, o); !st) return st;
    }
    return Ok();
  });
}

Result<int64_t> Store::DeleteBGPLSObservations(const Context& ctx, const store::BGPLSReporter& r, uint16_t nlri_type,
                                               const std::vector<std::string>& hashes) {
  // Nothing to delete is a success, decided before the type or the reporter is checked.
  if (hashes.empty()) return int64_t{0};
  auto table = bgpls::tableFor(nlri_type);
  if (!table) return Fail(table.error());
  if (auto st = bgpls::checkReporter(r); !st) return Fail(st.error());
  Args args;
  // The clause binds the reporter as $1, which is why the hash array can be written as a fixed $2.
  // Hashes with no row are ignored and do not count in the result.
  const std::string who = bgpls::reporterClause(r, 1, args);
  args.AddBytesArray(hashes);
  auto tag = Exec(ctx, fmt::format("DELETE FROM {} WHERE {} AND nlri_hash = ANY($2::bytea[])", *table, who), args);
  if (!tag) return FailWrap(tag.error(), fmt::format("delete bgpls observations ({})", *table));
  return tag->RowsAffected();
}

Result<int64_t> Store::MarkBGPLSObservationsStale(const Context& ctx, const store::BGPLSReporter& r, bool stale,
                                                  int64_t session) {
  if (auto st = bgpls::checkReporter(r); !st) return Fail(st.error());
  int64_t total = 0;
  auto st = WithSavepoint(ctx, [&](store::Store& sp) -> Status {
    auto& tx = static_cast<Store&>(sp);
    for (std::string_view table : bgpls::kStagingTables) {
      Args args;
      const std::string who = bgpls::reporterClause(r, 1, args);
      args.Add(stale);
      // The stale <> $2 test leaves rows alone that already have the wanted value, so the result
      // counts only rows that changed.
      std::string sql = fmt::format("UPDATE {} SET stale = $2 WHERE {} AND stale <> $2", table, who);
      // Marking is fenced by session; clearing touches every row of the reporter.
      if (stale && session > 0) {
        args.Add(session);
        sql += " AND session_start <= $3";
      }
      auto tag = tx.Exec(ctx, sql, args);
      if (!tag) return FailWrap(tag.error(), fmt::format("mark bgpls stale ({})", table));
      total += tag->RowsAffected();
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return total;
}

Result<int64_t> Store::SweepBGPLSObservations(const Context& ctx, const store::BGPLSReporter& r, int64_t session) {
  if (auto st = bgpls::checkReporter(r); !st) return Fail(st.error());
  int64_t total = 0;
  auto st = WithSavepoint(ctx, [&](store::Store& sp) -> Status {
    auto& tx = static_cast<Store&>(sp);
    for (std::string_view table : bgpls::kStagingTables) {
      Args args;
      const std::string who = bgpls::reporterClause(r, 1, args);
      args.Add(session);
      // The comparison is strict: sweeping for 200 deletes rows of 150 and keeps those of 200 and
      // 250. It relies on the upserts raising session_start even when nothing else changed, since
      // that is how a row shows it was reported again.
      auto tag = tx.Exec(ctx, fmt::format("DELETE FROM {} WHERE {} AND session_start < $2", table, who), args);
      if (!tag) return FailWrap(tag.error(), fmt::format("sweep bgpls observations ({})", table));
      total += tag->RowsAffected();
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return total;
}

// Applies a batch in a fixed order inside one savepoint: upserts, withdraws, sweep, completion,
// then epoch. The first failure ends it and is returned. The result counts swept rows only, not
// withdrawn ones. Each upsert is stored under its own Reporter, while the other steps use
// b.Reporter, so the caller must set both.
Result<int64_t> Store::ApplyBGPLSBatch(const Context& ctx, const store::BGPLSBatchApply& b) {
  if (auto st = bgpls::checkReporter(b.Reporter); !st) return Fail(st.error());
  int64_t swept = 0;
  auto st = WithSavepoint(ctx, [&](store::Store& sp) -> Status {
    auto& tx = static_cast<Store&>(sp);
    std::vector<const store::BGPLSObservation*> policies;
    // Upserts have to precede the sweep. They lift re-reported rows to the current session; swept
    // first, those rows would be deleted and inserted anew with a fresh id and first_seen. They
    // also precede the withdraws, so an object in both lists ends up deleted.
    if (auto u = bulkUpsertBGPLSObservations(ctx, tx, b.Upserts, policies); !u) return u;
    // SR Policy candidates keep their own fenced insert, one statement each.
    for (const auto* o : policies) {
      if (auto u = tx.upsertBGPLSObservation(ctx, *o); !u) return u;
    }
    for (const auto& f : b.PolicyWithdraws) {
      Args args;
      const std::string who = bgpls::reporterClause(b.Reporter, 1, args);
      // A policy is withdrawn by source and path id as well as hash, so other candidates for the
      // same hash remain. The source must match exactly here, unlike in the peer step below.
      args.AddBytes(f.NLRIHash).Add(b.Reporter.PolicySource).Add(f.PathID).Add(b.SessionStart);
      auto tag = tx.Exec(ctx,
                         fmt::format("DELETE FROM bgpls_policy WHERE {} AND nlri_hash = $2::bytea "
                                     "AND policy_source = $3 AND path_id = $4 AND session_start <= $5",
                                     who),
                         args);
      if (!tag) return FailWrap(tag.error(), "withdraw policy");
    }
    if (b.PolicyPeerEnded) {
      Args args;
      const std::string who = bgpls::reporterClause(b.Reporter, 1, args);
      // The batch's source acts as a prefix: ab matches the stored sources ab and abc but not ac,
      // and an empty one matches all. The rows are only marked; a later upsert of the same
      // candidate clears the mark.
      args.Add(b.Reporter.PolicyPeer).Add(b.SessionStart).Add(b.Reporter.PolicySource);
      // A prefix comparison that reads the source as plain text, never as a pattern.
      auto tag = tx.Exec(ctx,
                         fmt::format("UPDATE bgpls_policy SET stale = true WHERE {} AND policy_peer = $2 "
                                     "AND session_start <= $3 AND left(policy_source, length($4)) = $4",
                                     who),
                         args);
      if (!tag) return FailWrap(tag.error(), "mark policy peer stale");
    }
    // The policy type is absent because a hash alone does not identify a candidate. Withdraws
    // filed under any type not listed here are ignored.
    for (uint16_t type : {store::kBGPLSNLRINode, store::kBGPLSNLRILink, store::kBGPLSNLRIPrefixV4,
                          store::kBGPLSNLRIPrefixV6, store::kBGPLSNLRISRv6SID}) {
      auto it = b.Withdraws.find(type);
      if (it == b.Withdraws.end() || it->second.empty()) continue;
      // The result is dereferenced unchecked, which holds only while tableFor knows every type in
      // the list above.
      const std::string_view table = *bgpls::tableFor(type);
      Args args;
      const std::string who = bgpls::reporterClause(b.Reporter, 1, args);
      // The session is bound as $3, so a late withdraw from session 150 cannot remove a row that
      // 200 has since rewritten.
      args.AddBytesArray(it->second).Add(b.SessionStart);
      auto tag = tx.Exec(ctx,
                         fmt::format("DELETE FROM {} WHERE {} AND nlri_hash = ANY($2::bytea[]) AND session_start <= $3",
                                     table, who),
                         args);
      if (!tag) return FailWrap(tag.error(), fmt::format("delete bgpls observations ({})", table));
    }
    if (b.Sweep) {
      // Called on tx so that the deletes belong to this batch's savepoint. The count is kept in a
      // variable outside the lambda, because the lambda itself can return only a status.
      auto n = tx.SweepBGPLSObservations(ctx, b.Reporter, b.SessionStart);
      if (!n) return Fail(n.error());
      swept = *n;
    }
    // Completion and epoch come last, so neither is recorded unless every row change before it
    // succeeded.
    if (b.Completion) {
      if (auto c = tx.setBGPLSCompletion(ctx, b.Reporter, b.SessionStart, b.CompletionInferred, b.CompletionAF); !c)
        return c;
    }
    if (b.AdvanceEpoch) {
      if (auto e = tx.SetBGPLSDumpSession(ctx, b.Reporter, b.SessionStart); !e) return e;
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  // Without a sweep this is 0, even when the batch changed rows.
  return swept;
}

}  // namespace lantix::store::postgres
