// BGP-LS staging reads: every staging table is read through one uniform list of 48
// result columns, so that one scanner fills an observation whatever its table.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/store/postgres/bgpls_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

using Json = nlohmann::json;

// These are the first 16 of the 48 result columns, and they are common to every staging table.
// Order is the contract: scanBGPLSObservation reads by position, so a column added, dropped or
// moved here must be matched there. The text ends in a comma and a space because a tail is glued
// straight on. Bytes leave as hex text and are decoded again after the scan.
constexpr std::string_view kHead =
    "SELECT o.id::text, o.as_id::text, o.target_id::text, o.peer_id::text, o.session_start, "
    "encode(o.nlri_hash, 'hex'), encode(o.nlri_raw, 'hex'), o.protocol_id, o.identifier, o.mt_id, o.withheld, "
    "o.attrs_discarded, o.stale, o.first_seen, o.last_seen, COALESCE(t.name, p.name, ''), ";

// This tail holds 31 columns, and selectFrom puts the type number in front as the 32nd, because
// two tables share the tail. Fields a node lacks are filled with typed NULLs or empty strings. The
// casts matter, since an uncast NULL would reach the client as text.
constexpr std::string_view kNodeTail =
    "o.local_asn, encode(o.igp_router_id, 'hex'), o.router_kind, o.ospf_area_id, o.node_name, "
    "encode(o.isis_area, 'hex'), COALESCE(host(o.ipv4_router_id), ''), o.node_flags, NULL::bigint, NULL::text, "
    "NULL::text, '', '', NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, NULL::float8, NULL::bigint, '', "
    "NULL::smallint, NULL::bigint, NULL::boolean, o.sr_capability::text, NULL::text, NULL::text, NULL::text, '', '', "
    "0, o.srv6::text";

// The link tail starts with its own type number and therefore has all 32 columns. The area comes
// before the remote fields here, in scan order, whereas kLinkCols on the write side places it
// after them.
constexpr std::string_view kLinkTail =
    "2, o.local_asn, encode(o.local_igp_router_id, 'hex'), o.local_router_kind, o.ospf_area_id, '', NULL::text, '', "
    "NULL::smallint, o.remote_asn, encode(o.remote_igp_router_id, 'hex'), o.remote_router_kind, "
    "COALESCE(host(o.iface_addr), ''), COALESCE(host(o.neighbor_addr), ''), o.link_local_id, o.link_remote_id, "
    "o.igp_metric, o.te_metric, o.max_bandwidth_bps, o.admin_group, '', NULL::smallint, NULL::bigint, NULL::boolean, "
    "NULL::text, o.sr_adj_sids::text, NULL::text, NULL::text, '', '', 0, o.srv6::text";

// The type is read from the row rather than written as a constant, because this table stores
// nlri_type as a column of its own.
constexpr std::string_view kPrefixTail =
    "o.nlri_type, o.local_asn, encode(o.igp_router_id, 'hex'), o.router_kind, o.ospf_area_id, '', NULL::text, '', "
    "NULL::smallint, NULL::bigint, NULL::text, NULL::text, '', '', NULL::bigint, NULL::bigint, NULL::bigint, "
    "NULL::bigint, NULL::float8, NULL::bigint, COALESCE(o.prefix::text, ''), o.ospf_route_type, o.prefix_metric, "
    "o.updown, NULL::text, NULL::text, o.sr_prefix_sids::text, NULL::text, '', '', 0, o.srv6::text";

// Nearly all of this tail is filler; only the document, source, peer and path id come from the
// row. The head still reads o.mt_id, which the policy insert does not write, so the table has to
// keep that column.
constexpr std::string_view kPolicyTail =
    "5, NULL::bigint, NULL::text, NULL::text, NULL::bigint, '', NULL::text, '', NULL::smallint, NULL::bigint, "
    "NULL::text, NULL::text, '', '', NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, NULL::float8, "
    "NULL::bigint, '', NULL::smallint, NULL::bigint, NULL::boolean, NULL::text, NULL::text, NULL::text, "
    "o.policy::text, o.policy_source, o.policy_peer, o.path_id, NULL::text";

// The uniform select of a table, with both reporter joins.
std::string selectFrom(std::string_view table) {
  // Every name that matches no branch gets the policy tail, so a new staging table needs its own
  // branch here. The name goes into the SQL as plain text; both callers take it from
  // bgpls::tableFor.
  std::string tail;
  if (table == "bgpls_node") {
    tail = fmt::format("1, {}", kNodeTail);
  } else if (table == "bgpls_srv6_sid") {
    tail = fmt::format("6, {}", kNodeTail);
  } else if (table == "bgpls_link") {
    tail = std::string(kLinkTail);
  } else if (table == "bgpls_prefix") {
    tail = std::string(kPrefixTail);
  } else {
    tail = std::string(kPolicyTail);
  }
  // Both joins are LEFT joins because a row carries either a target or a peer, and an inner join
  // would drop it for the missing one. COALESCE in the head then picks whichever name was found.
  return fmt::format("{}{} FROM {} o LEFT JOIN bmp_target t ON o.target_id = t.id "
                     "LEFT JOIN bgpls_peer p ON o.peer_id = p.id",
                     kHead, tail, table);
}

// An absent key gives an empty list, which matches srCapabilityJson leaving empty lists out. An
// entry without base or range makes at() throw, and the try block in decodeSR turns that into an
// error.
std::vector<store::BGPLSSIDRange> rangesFrom(const Json& j, const char* key) {
  std::vector<store::BGPLSSIDRange> out;
  if (!j.contains(key)) return out;
  for (const auto& r : j.at(key)) out.push_back({r.at("base").get<uint32_t>(), r.at("range").get<uint32_t>()});
  return out;
}

// Decodes the three segment-routing documents; any malformed one is an error
// naming its column.
Status decodeSR(const std::optional<std::string>& cap, const std::optional<std::string>& adj,
                const std::optional<std::string>& pfx, store::BGPLSObservation& o) {
  // A NULL column leaves the capability unset, while a stored empty object gives one that is
  // present with default fields. The two states stay distinct across a write and a read.
  if (cap && !cap->empty()) {
    try {
      const Json j = Json::parse(*cap);
      store::BGPLSSRCapability c;
      c.Flags = j.value("flags", uint8_t{0});
      c.SRGB = rangesFrom(j, "srgb");
      c.SRLB = rangesFrom(j, "srlb");
      if (j.contains("algorithms")) c.Algorithms = j.at("algorithms").get<std::vector<int64_t>>();
      // An absent or null node_msd stays unset; a stored 0 is kept as a real value.
      if (j.contains("node_msd") && !j.at("node_msd").is_null()) c.NodeMSD = j.at("node_msd").get<uint8_t>();
      // The capability is assigned only once all of it has been decoded. The SID lists below grow
      // entry by entry, so after an error they may be partly filled and the observation has to be
      // dropped.
      o.SRCapability = std::move(c);
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("unmarshal sr_capability: {}", e.what()));
    }
  }
  if (adj && !adj->empty()) {
    try {
      for (const auto& j : Json::parse(*adj)) {
        store::BGPLSAdjSID s;
        s.SID = j.at("sid").get<uint32_t>();
        s.Flags = j.value("flags", uint8_t{0});
        s.Weight = j.value("weight", uint8_t{0});
        if (j.contains("neighbor_id")) {
          // The neighbour id is raw bytes and travels as base64, the counterpart of adjSIDsJson. A
          // decoding failure comes back as a result, not an exception, and so needs its own
          // return.
          auto raw = DecodeBase64(j.at("neighbor_id").get<std::string>());
          if (!raw) return FailWrap(raw.error(), "unmarshal sr_adj_sids");
          s.NeighborID.assign(raw->begin(), raw->end());
        }
        o.SRAdjSIDs.push_back(std::move(s));
      }
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("unmarshal sr_adj_sids: {}", e.what()));
    }
  }
  if (pfx && !pfx->empty()) {
    try {
      for (const auto& j : Json::parse(*pfx)) {
        o.SRPrefixSIDs.push_back({j.at("sid").get<uint32_t>(), j.value("flags", uint8_t{0}),
                                  j.value("algorithm", uint8_t{0})});
      }
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("unmarshal sr_prefix_sids: {}", e.what()));
    }
  }
  return Ok();
}

Status scanBGPLSObservation(const Row& row, store::BGPLSObservation& o) {
  std::optional<std::string> target, peer, hash_hex, raw_hex, local_rid, local_kind, isis, remote_rid, remote_kind,
      cap, adj, pfx, policy, srv6;
  int32_t protocol = 0, nlri_type = 0;
  // The arguments follow the select list one for one, 16 for the head and 32 for the tail. Columns
  // that may be NULL but whose field is a plain string go through optional locals first.
  Status st = row.Scan(o.ID, o.ASID, target, peer, o.SessionStart, hash_hex, raw_hex, protocol, o.Identifier, o.MTID,
                       o.Withheld, o.AttrsDiscarded, o.Stale, o.FirstSeen, o.LastSeen, o.ReporterName, nlri_type,
                       o.LocalASN, local_rid, local_kind, o.OSPFAreaID, o.NodeName, isis, o.IPv4RouterID,
                       o.NodeFlags, o.RemoteASN, remote_rid, remote_kind, o.IfaceAddr, o.NeighborAddr,
                       o.LinkLocalID, o.LinkRemoteID, o.IGPMetric, o.TEMetric, o.MaxBandwidthBps, o.AdminGroup,
                       o.Prefix, o.OSPFRouteType, o.PrefixMetric, o.UpDown, cap, adj, pfx, policy,
                       o.Reporter.PolicySource, o.Reporter.PolicyPeer, o.PathID, srv6);
  if (!st) return FailWrap(st.error(), "scan bgpls observation");
  o.Reporter.TargetID = target.value_or("");
  o.Reporter.PeerID = peer.value_or("");
  o.Reporter.SessionStart = o.SessionStart;
  o.ProtocolID = static_cast<uint8_t>(protocol);
  o.NLRIType = static_cast<uint16_t>(nlri_type);
  o.LocalRouterKind = local_kind.value_or("");
  o.RemoteRouterKind = remote_kind.value_or("");
  o.Policy = policy.value_or("");
  o.SRv6 = srv6.value_or("");
  // Pairs each hex column with its destination, so that one loop decodes all five. A NULL column
  // is handed on as an empty string.
  const std::pair<const std::optional<std::string>*, std::string*> bytes[] = {
      {&hash_hex, &o.NLRIHash}, {&raw_hex, &o.NLRIRaw}, {&local_rid, &o.LocalIGPRouterID},
      {&isis, &o.ISISArea},     {&remote_rid, &o.RemoteIGPRouterID}};
  for (const auto& [hex, out] : bytes) {
    if (auto d = bgpls::decodeHex(hex->value_or(""), *out); !d) return FailWrap(d.error(), "scan bgpls observation");
  }
  return decodeSR(cap, adj, pfx, o);
}

Result<std::vector<store::BGPLSObservation>> scanAll(const Rows& rows) {
  std::vector<store::BGPLSObservation> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    store::BGPLSObservation o;
    // One undecodable row fails the whole read; no partial list is returned.
    if (auto st = scanBGPLSObservation(row, o); !st) return Fail(st.error());
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

Result<std::pair<std::vector<store::BGPLSObservation>, int64_t>> Store::ListBGPLSObservations(
    const Context& ctx, const store::BGPLSObservationFilter& f, int32_t limit, int32_t offset) {
  auto table = bgpls::tableFor(f.NLRIType);
  if (!table) return Fail(table.error());
  Args args;
  std::string where = " WHERE 1=1";
  // Numbers the placeholder from the current argument count, so the value must be added before the
  // call. With ID and PeerID set, the text becomes o.id = $1::uuid and then o.peer_id = $2::uuid.
  auto cond = [&](std::string_view expr, std::string_view cast) {
    where += fmt::format(" AND {} = ${}{}", expr, args.size(), cast);
  };
  if (!f.ID.empty()) {
    args.Add(f.ID);
    cond("o.id", "::uuid");
  }
  if (!f.ASID.empty()) {
    args.Add(f.ASID);
    cond("o.as_id", "::uuid");
  }
  if (f.ProtocolID != 0) {
    args.Add(static_cast<int32_t>(f.ProtocolID));
    cond("o.protocol_id", "::smallint");
  }
  if (!f.TargetID.empty()) {
    args.Add(f.TargetID);
    cond("o.target_id", "::uuid");
  }
  if (!f.PeerID.empty()) {
    args.Add(f.PeerID);
    cond("o.peer_id", "::uuid");
  }
  if (!f.IncludeStale) where += " AND o.stale = false";
  // The count shares the filter text and arguments with the page query but knows no limit, so the
  // total covers all matching rows.
  auto counted = QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM {} o{}", *table, where), args);
  if (!counted) return FailWrap(counted.error(), "count bgpls observations");
  int64_t total = 0;
  if (auto st = counted->Scan(total); !st) return FailWrap(st.error(), "count bgpls observations");
  // The limit and offset go into a copy, which leaves args.size() at the number of filters. With
  // two filters they are $3 and $4.
  Args page = args;
  page.Add(limit).Add(offset);
  // The id breaks ties. Rows written in one transaction share the same last_seen, as now() is
  // fixed for its length, and without a second key their order could change between pages.
  auto rows = Query(ctx,
                    fmt::format("{}{} ORDER BY o.last_seen DESC, o.id LIMIT ${} OFFSET ${}", selectFrom(*table), where,
                                args.size() + 1, args.size() + 2),
                    page);
  if (!rows) return FailWrap(rows.error(), "list bgpls observations");
  auto out = scanAll(*rows);
  if (!out) return Fail(out.error());
  return std::make_pair(std::move(*out), total);
}

Result<std::vector<store::BGPLSObservation>> Store::ListBGPLSObservationsForReporter(
    const Context& ctx, const store::BGPLSReporter& r, uint16_t nlri_type, const std::string& cursor,
    int32_t limit) {
  auto table = bgpls::tableFor(nlri_type);
  if (!table) return Fail(table.error());
  if (auto st = bgpls::checkReporter(r); !st) return Fail(st.error());
  Args args;
  // The clause is prefixed with the alias o, so it must begin with a column name. Stale rows are
  // included, as nothing here filters them out.
  std::string sql = fmt::format("{} WHERE o.{}", selectFrom(*table), bgpls::reporterClause(r, 1, args));
  // The cursor is the id of the last row the caller has seen; empty starts from the beginning.
  // Filtering by id instead of an offset keeps the walk from skipping or repeating rows when
  // others are deleted meanwhile.
  if (!cursor.empty()) {
    args.Add(cursor);
    sql += fmt::format(" AND o.id > ${}::uuid", args.size());
  }
  // The limit is added last and numbered from the count: $3 with a cursor, $2 without.
  args.Add(limit);
  sql += fmt::format(" ORDER BY o.id LIMIT ${}", args.size());
  auto rows = Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), "list bgpls observations for reporter");
  return scanAll(*rows);
}

}  // namespace lantix::store::postgres
