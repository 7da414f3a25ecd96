// The find-or-create chain that places an observation named by network, AS number,
// domain, protocol instance and area label, and the check that a set of hierarchy
// IDs lies on one parent chain.
#include <fmt/format.h>

#include "internal/store/postgres/hierarchy_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using namespace hierarchy;

namespace {

// One step of the chain: an insert on the level's unique key that, when the row
// exists, only touches its updated_at. Either way the row's ID comes back, and the
// database serialises concurrent callers on the key, so they all get the same row.
Result<std::string> EnsureRow(Store& s, const Context& ctx, std::string_view sql, const Args& args,
                              std::string_view phrase) {
  // Expects exactly the one row of RETURNING. That is why the statements say DO UPDATE: with DO
  // NOTHING, PostgreSQL returns no row for an existing key, and there would be no ID to read.
  auto rows = s.QueryRow(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), phrase);
  std::string id;
  if (auto st = rows->Scan(id); !st) return FailWrap(st.error(), phrase);
  return id;
}

// Chooses the type for a new area. An explicit type wins; otherwise the label's prefix decides, so
// "level-1:49.0001" gives level-1 and "level-3" gives normal. The protocol plays no part.
std::string AreaTypeFor(const store::HierarchySpec& wanted) {
  if (!wanted.AreaType.empty()) return wanted.AreaType;
  if (wanted.AreaID.starts_with("level-1")) return "level-1";
  if (wanted.AreaID.starts_with("level-2")) return "level-2";
  return "normal";
}

}  // namespace

// Works from the top down, since each insert needs the ID returned by the one before, and stops at
// the first failure. It opens no transaction itself: called directly, the rows of earlier steps
// stay after a failure; called inside WithTx, they are rolled back together. Transactions ensuring
// the same chain lock its rows in the same order, so they queue up and do not deadlock on each
// other.
Result<store::ResolvedHierarchy> Store::EnsureHierarchy(const Context& ctx,
                                                        const store::HierarchySpec& wanted) {
  store::ResolvedHierarchy out;

  auto network = EnsureRow(*this, ctx,
                           "INSERT INTO network (name) VALUES ($1)"
                           " ON CONFLICT (name) DO UPDATE SET updated_at = NOW()"
                           " RETURNING id::text",
                           Args(wanted.NetworkName), "ensure network");
  if (!network) return std::unexpected(network.error());
  out.NetworkID = std::move(*network);

  // The generated name, such as AS65001, is used only when the row is inserted. On a conflict the
  // name is left alone, so one set by an operator survives.
  auto as = EnsureRow(*this, ctx,
                      "INSERT INTO autonomous_system (network_id, asn, name)"
                      " VALUES ($1::uuid, $2, $3)"
                      " ON CONFLICT (network_id, asn) DO UPDATE SET updated_at = NOW()"
                      " RETURNING id::text",
                      Args(out.NetworkID, wanted.ASN, fmt::format("AS{}", wanted.ASN)), "ensure AS");
  if (!as) return std::unexpected(as.error());
  out.ASID = std::move(*as);

  // An AS without domains is most often one that an ASN rename has just left behind
  // under its old number; say so. A failed count reads as zero.
  int64_t domains = 0;
  // The count has to run before the domain step, which would raise it to at least one. It follows
  // that a newly inserted AS gives the warning too, once, on the call that creates it. The outcome
  // never stops the chain.
  if (auto rows = Query(ctx, "SELECT count(*) FROM routing_domain WHERE as_id = $1::uuid",
                        Args(out.ASID));
      rows && !rows->empty()) {
    if (!rows->Scan(domains)) domains = 0;
  }
  if (domains == 0) {
    Log().Warn(
        "EnsureHierarchy created AS with zero routing domains — may be a ghost from a recent "
        "ASN rename; verify collector config_version is current",
        {logging::Int("asn", wanted.ASN), logging::String("as_id", out.ASID)});
  }

  // The type is not part of the key, which is AS and name. Asking for an existing domain with a
  // different type returns that domain with its type unchanged.
  const std::string domain_type = wanted.DomainType.empty() ? "global" : wanted.DomainType;
  auto domain = EnsureRow(*this, ctx,
                          "INSERT INTO routing_domain (as_id, name, type)"
                          " VALUES ($1::uuid, $2, $3)"
                          " ON CONFLICT (as_id, name) DO UPDATE SET updated_at = NOW()"
                          " RETURNING id::text",
                          Args(out.ASID, wanted.DomainName, domain_type), "ensure routing domain");
  if (!domain) return std::unexpected(domain.error());
  out.RoutingDomainID = std::move(*domain);

  // IS-IS carries every address family in one instance.
  std::string family = wanted.AddressFamily.empty() ? "ipv4" : wanted.AddressFamily;
  // Overrides even an explicit family. The family is part of the instance's unique key, so without
  // this an ipv4 and an ipv6 observation of one IS-IS process would end up in two instances.
  if (wanted.Protocol == "isis") family = "multi";
  auto instance = EnsureRow(*this, ctx,
                            "INSERT INTO protocol_instance"
                            " (routing_domain_id, protocol, process_id, address_family)"
                            " VALUES ($1::uuid, $2, $3, $4)"
                            " ON CONFLICT ON CONSTRAINT protocol_instance_rd_proto_pid_af_key"
                            " DO UPDATE SET updated_at = NOW()"
                            " RETURNING id::text",
                            Args(out.RoutingDomainID, wanted.Protocol, wanted.ProcessID, family),
                            "ensure protocol instance");
  if (!instance) return std::unexpected(instance.error());
  out.ProtocolInstanceID = std::move(*instance);

  // The protocol is known here, so no look-up is needed. The label is normalised before the
  // insert, as in CreateArea, so that both paths meet on the same key. AreaTypeFor below still
  // sees the label as it was given.
  auto label = hierarchy::NormalizeAreaID(wanted.Protocol, wanted.AreaID);
  if (!label) return FailWrap(label.error(), "ensure area");
  auto area = EnsureRow(*this, ctx,
                        "INSERT INTO area (protocol_instance_id, area_id, area_type)"
                        " VALUES ($1::uuid, $2, $3)"
                        " ON CONFLICT (protocol_instance_id, area_id)"
                        " DO UPDATE SET updated_at = NOW()"
                        " RETURNING id::text",
                        Args(out.ProtocolInstanceID, *label, AreaTypeFor(wanted)),
                        "ensure area");
  if (!area) return std::unexpected(area.error());
  out.AreaID = std::move(*area);
  return out;
}

// Answers whether the IDs given belong together; empty ones are ignored. With only a network and
// an area, the area query runs with $2 to $4 NULL, and a row comes back only if the AS above that
// area has this network_id. A sub-domain's instance does not match the parent domain, because
// parent_id is not followed.
Result<bool> Store::VerifyHierarchyChain(const Context& ctx, const std::string& network_id,
                                         const std::string& as_id,
                                         const std::string& routing_domain_id,
                                         const std::string& protocol_instance_id,
                                         const std::string& area_id) {
  // Each query seeks the deepest given row ($1) and compares the ancestors given
  // ($2 upward; NULL when not given) with the row's direct parents.
  static constexpr std::string_view kByArea =
      "SELECT 1 FROM area a"
      " JOIN protocol_instance p ON p.id = a.protocol_instance_id"
      " JOIN routing_domain d ON d.id = p.routing_domain_id"
      " JOIN autonomous_system s ON s.id = d.as_id"
      " WHERE a.id = $1::uuid AND ($2::uuid IS NULL OR p.id = $2::uuid)"
      " AND ($3::uuid IS NULL OR d.id = $3::uuid) AND ($4::uuid IS NULL OR s.id = $4::uuid)"
      " AND ($5::uuid IS NULL OR s.network_id = $5::uuid)";
  static constexpr std::string_view kByInstance =
      "SELECT 1 FROM protocol_instance p"
      " JOIN routing_domain d ON d.id = p.routing_domain_id"
      " JOIN autonomous_system s ON s.id = d.as_id"
      " WHERE p.id = $1::uuid AND ($2::uuid IS NULL OR d.id = $2::uuid)"
      " AND ($3::uuid IS NULL OR s.id = $3::uuid)"
      " AND ($4::uuid IS NULL OR s.network_id = $4::uuid)";
  static constexpr std::string_view kByDomain =
      "SELECT 1 FROM routing_domain d"
      " JOIN autonomous_system s ON s.id = d.as_id"
      " WHERE d.id = $1::uuid AND ($2::uuid IS NULL OR s.id = $2::uuid)"
      " AND ($3::uuid IS NULL OR s.network_id = $3::uuid)";
  static constexpr std::string_view kByAS =
      "SELECT 1 FROM autonomous_system s"
      " WHERE s.id = $1::uuid AND ($2::uuid IS NULL OR s.network_id = $2::uuid)";
  static constexpr std::string_view kByNetwork = "SELECT 1 FROM network n WHERE n.id = $1::uuid";

  // An empty string has to become NULL: cast to uuid it would be an error, whereas NULL switches
  // off its condition.
  auto given = [](const std::string& id) {
    return id.empty() ? std::optional<std::string>() : std::optional<std::string>(id);
  };
  std::string_view sql;
  Args args;
  // Tested from the deepest level up, so the first ID found selects the query. The numbering
  // shifts with it: the domain is $3 in the area query but $2 in the instance query, so each
  // argument list has to follow its own SQL.
  if (!area_id.empty()) {
    sql = kByArea;
    args = Args(area_id, given(protocol_instance_id), given(routing_domain_id), given(as_id),
                given(network_id));
  } else if (!protocol_instance_id.empty()) {
    sql = kByInstance;
    args = Args(protocol_instance_id, given(routing_domain_id), given(as_id), given(network_id));
  } else if (!routing_domain_id.empty()) {
    sql = kByDomain;
    args = Args(routing_domain_id, given(as_id), given(network_id));
  } else if (!as_id.empty()) {
    sql = kByAS;
    args = Args(as_id, given(network_id));
  } else if (!network_id.empty()) {
    sql = kByNetwork;
    args = Args(network_id);
  } else {
    // With nothing given there is nothing to contradict, and the database is not asked.
    return true;
  }
  auto rows = Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), "verify hierarchy chain");
  // False covers two cases that are not told apart: the deepest row does not exist, or one of the
  // ancestors given is not its parent. A malformed ID is an error instead.
  return !rows->empty();
}

}  // namespace lantix::store::postgres
