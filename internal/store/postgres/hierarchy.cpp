// The routing hierarchy's plain operations: create, read, list and delete of
// networks, autonomous systems, routing domains, protocol instances and areas, and
// the area-ID look-ups of one scope. Also the column lists and scanners the other
// hierarchy files share.
#include <fmt/format.h>

#include "internal/config/collector.h"
#include "internal/store/postgres/hierarchy_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace hierarchy {

// Only the two OSPF protocol names are converted; a label of another protocol, such as the IS-IS
// "level-1:49.0001", comes back as given. For OSPF the shared config helper does the conversion,
// and the check below reads its result. With "4294967296", one past the 32-bit maximum, the result
// is still plain digits, so the call fails with kInvalid. An empty result or one with other
// characters in it passes.
Result<std::string> NormalizeAreaID(std::string_view protocol, const std::string& area_id) {
  if (protocol != "ospfv2" && protocol != "ospfv3") return area_id;
  std::string dotted = config::NormalizeAreaID(area_id);
  // Digits that did not become a dotted value are more than 32 bits.
  if (!dotted.empty() && dotted.find_first_not_of("0123456789") == std::string::npos) {
    return Fail(Code::kInvalid, fmt::format("area_id {} is out of range: an OSPF area is a dotted IPv4 value or a "
                                            "number from 0 to 4294967295",
                                            area_id));
  }
  return dotted;
}

// For callers that hold an instance ID but not its protocol: the protocol is read first and then
// passed to NormalizeAreaID. An ID with no row is not an error here; the label comes back
// unchanged and the caller's own statement has to deal with the missing instance. Errors carry no
// phrase, so the caller wraps them, as CreateArea does.
Result<std::string> NormalizeAreaIDFor(Store& s, const Context& ctx, const std::string& protocol_instance_id,
                                       const std::string& area_id) {
  // The cast makes PostgreSQL refuse text that is not a UUID, so a malformed ID ends in the error
  // branch and not in the empty one.
  auto rows = s.Query(ctx, "SELECT protocol FROM protocol_instance WHERE id = $1::uuid", Args(protocol_instance_id));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return area_id;
  std::string protocol;
  if (auto st = rows->Scan(protocol); !st) return Fail(st.error());
  return NormalizeAreaID(protocol, area_id);
}

// The order of this list is a contract with ScanNetwork, which reads by position: a column added,
// dropped or moved here needs the same change there. The argument is pasted into the SQL as text
// at each {0}, so it has to be a table alias written in code, never input. With "n" the list
// starts n.id::text, n.name. COALESCE turns a NULL description into an empty string, so NULL and
// empty look the same to readers.
std::string NetworkColumns(std::string_view t) {
  return fmt::format(
      "{0}.id::text, {0}.name, COALESCE({0}.description, ''), {0}.poller_paused, "
      "{0}.snmp_credential_profile_id::text, {0}.snmp_fallback_credential_profile_id::text, "
      "{0}.snmp_timeout_seconds, {0}.snmp_retries, {0}.snmp_auto_disable_threshold, "
      "{0}.discovery_enabled, {0}.discovery_interval_hours, {0}.counters_enabled, "
      "{0}.counters_interval_minutes, {0}.counters_poll_interval_seconds, "
      "{0}.l2_enrichment_enabled, {0}.l2_enrichment_interval_hours, {0}.l2_crawl_enabled, "
      "{0}.l2_crawl_interval_hours, {0}.l2_crawl_max_depth, {0}.l2_crawl_include_routers, "
      "{0}.l2_stale_hours, {0}.l2_credential_profile_id::text, "
      "{0}.l2_fallback_credential_profile_id::text, {0}.mpls_discovery, {0}.created_at, "
      "{0}.updated_at",
      t);
}

// Paired by position with ScanAS, seven columns on both sides. A NULL name or description is read
// as an empty string.
std::string ASColumns(std::string_view t) {
  return fmt::format(
      "{0}.id::text, {0}.network_id::text, {0}.asn, COALESCE({0}.name, ''), "
      "COALESCE({0}.description, ''), {0}.created_at, {0}.updated_at",
      t);
}

// Paired by position with ScanRoutingDomain. The parent_id is left without COALESCE on purpose:
// its NULL marks a top-level domain and has to reach the optional ParentID as "no value", while a
// NULL rd or description is flattened to an empty string.
std::string RoutingDomainColumns(std::string_view t) {
  return fmt::format(
      "{0}.id::text, {0}.as_id::text, {0}.parent_id::text, {0}.name, {0}.type, "
      "COALESCE({0}.rd, ''), COALESCE({0}.description, ''), {0}.created_at, {0}.updated_at",
      t);
}

// Paired by position with ScanProtocolInstance. A NULL router_id reads as an empty string, but
// reference_bandwidth is passed on as stored, so its NULL stays distinct from a number.
std::string ProtocolInstanceColumns(std::string_view t) {
  return fmt::format(
      "{0}.id::text, {0}.routing_domain_id::text, {0}.protocol, {0}.process_id, "
      "{0}.address_family, COALESCE({0}.router_id, ''), {0}.reference_bandwidth, "
      "COALESCE({0}.description, ''), {0}.created_at, {0}.updated_at",
      t);
}

std::string AreaColumns(std::string_view t) {
  return fmt::format(
      "{0}.id::text, {0}.protocol_instance_id::text, {0}.area_id, COALESCE({0}.name, ''), "
      "{0}.area_type, {0}.default_cost, COALESCE({0}.no_summary, false), {0}.created_at, "
      "{0}.updated_at",
      t);
}

// Takes the 26 columns of NetworkColumns in their order. A later Read on the same reader goes on
// with the next column, which ListNetworks uses to pick up its extra count, so this scanner must
// consume exactly the columns of the list.
Status ScanNetwork(ColumnReader& r, Network& n) {
  return r.Read(n.ID, n.Name, n.Description, n.PollerPaused, n.SNMPCredentialProfileID,
                n.SNMPFallbackCredentialProfileID, n.SNMPTimeoutSeconds, n.SNMPRetries,
                n.SNMPAutoDisableThreshold, n.DiscoveryEnabled, n.DiscoveryIntervalHours,
                n.CountersEnabled, n.CountersIntervalMinutes, n.CountersPollIntervalSeconds,
                n.L2EnrichmentEnabled, n.L2EnrichmentIntervalHours, n.L2CrawlEnabled,
                n.L2CrawlIntervalHours, n.L2CrawlMaxDepth, n.L2CrawlIncludeRouters,
                n.L2StaleHours, n.L2CredentialProfileID, n.L2FallbackCredentialProfileID,
                n.MPLSDiscovery, n.CreatedAt, n.UpdatedAt);
}

Status ScanAS(ColumnReader& r, AutonomousSystem& as) {
  return r.Read(as.ID, as.NetworkID, as.ASN, as.Name, as.Description, as.CreatedAt, as.UpdatedAt);
}

Status ScanRoutingDomain(ColumnReader& r, RoutingDomain& d) {
  return r.Read(d.ID, d.ASID, d.ParentID, d.Name, d.Type, d.RD, d.Description, d.CreatedAt,
                d.UpdatedAt);
}

Status ScanProtocolInstance(ColumnReader& r, ProtocolInstance& pi) {
  return r.Read(pi.ID, pi.RoutingDomainID, pi.Protocol, pi.ProcessID, pi.AddressFamily,
                pi.RouterID, pi.ReferenceBandwidth, pi.Description, pi.CreatedAt, pi.UpdatedAt);
}

Status ScanArea(ColumnReader& r, Area& a) {
  return r.Read(a.ID, a.ProtocolInstanceID, a.AreaID, a.Name, a.AreaType, a.DefaultCost,
                a.NoSummary, a.CreatedAt, a.UpdatedAt);
}

// Runs a query whose rows hold one text column and collects the values in row order. The two
// phrases keep a failed query apart from a failed read of a row in the error text. A select list
// with more than one column does not fit the one-value reader.
Result<std::vector<std::string>> QueryTexts(Store& s, const Context& ctx, std::string_view sql,
                                            const Args& args, std::string_view query_phrase,
                                            std::string_view scan_phrase) {
  return QueryList<std::string>(s, ctx, sql, args, query_phrase, scan_phrase,
                                [](ColumnReader& r, std::string& v) { return r.Read(v); });
}

// For statements that should hit an existing row. A database error is wrapped with the phrase,
// while zero affected rows gives the bare not-found error, so callers can tell the two apart.
// Deleting the same ID twice therefore succeeds once and then reports not found. More than one
// affected row also counts as success; the WHERE clause has to narrow it to one.
Status ExecOne(Store& s, const Context& ctx, std::string_view sql, const Args& args,
               std::string_view phrase) {
  auto tag = s.Exec(ctx, sql, args);
  if (!tag) return FailWrap(tag.error(), phrase);
  if (tag->RowsAffected() == 0) return Fail(ErrEntityNotFound());
  return Ok();
}

// Decides whether a domain may hang below parent_id. For an existing domain pass domain_id, whose
// stored AS then takes precedence over as_id; for a domain about to be inserted pass no domain_id
// and give its AS in as_id. Take A over B over C and a move of A below C: the walk from C collects
// C, B and A, finds A among them, and the move is refused. A domain named as its own parent is
// caught in the first step of the same walk.
Status CheckDomainParent(Store& s, const Context& ctx, const std::optional<std::string>& parent_id,
                         const std::optional<std::string>& domain_id,
                         const std::optional<std::string>& as_id, std::string_view phrase) {
  if (!parent_id) return Ok();
  // Walks up from the proposed parent; UNION ends on a loop already stored.
  static constexpr std::string_view kSQL =
      "WITH RECURSIVE up(id, parent_id) AS ("
      "  SELECT id, parent_id FROM routing_domain WHERE id = $1::uuid"
      "  UNION"
      "  SELECT r.id, r.parent_id FROM routing_domain r JOIN up ON r.id = up.parent_id)"
      " SELECT p.as_id = COALESCE((SELECT as_id FROM routing_domain WHERE id = $2::uuid),"
      "                           $3::uuid),"
      "        COALESCE($2::uuid IN (SELECT id FROM up), false)"
      " FROM routing_domain p WHERE p.id = $1::uuid";
  // One round trip answers both questions: whether the parent's AS equals the domain's, and
  // whether the domain is among the rows walked. With no domain_id the IN test gives NULL, which
  // COALESCE turns into false, since a domain not yet stored cannot be above anything.
  auto rows = s.Query(ctx, kSQL, Args(*parent_id, domain_id, as_id));
  if (!rows) return FailWrap(rows.error(), phrase);
  // No row means that the parent does not exist. That is not reported here but left to the
  // statement the caller runs next.
  if (rows->empty()) return Ok();
  // Optional because SQL comparison with NULL gives NULL: when neither the stored domain nor as_id
  // supplies an AS, there is nothing to compare and the check lets the parent through.
  std::optional<bool> same_as;
  bool loop = false;
  if (auto st = rows->Scan(same_as, loop); !st) return FailWrap(st.error(), phrase);
  // Tested before the AS comparison, so a parent that breaks both rules is reported as a loop.
  if (loop) {
    return Fail(Code::kInvalid, fmt::format("{}: parent {} is the domain itself or lies below it",
                                            phrase, *parent_id));
  }
  if (same_as && !*same_as) {
    return Fail(Code::kInvalid,
                fmt::format("{}: parent {} belongs to another AS", phrase, *parent_id));
  }
  return Ok();
}

// The select lists, built once.
const std::string& NetworkSelect() {
  // Initialised on the first call, which C++ guards against concurrent callers, and then shared,
  // so the returned reference stays valid. The text ends in a space because callers append "WHERE
  // ..." directly, and their conditions have to use the alias n.
  static const std::string s = "SELECT " + NetworkColumns("n") + " FROM network n ";
  return s;
}
// The alias for autonomous_system is s, since AS is a reserved word in SQL.
const std::string& ASSelect() {
  static const std::string s = "SELECT " + ASColumns("s") + " FROM autonomous_system s ";
  return s;
}
const std::string& RoutingDomainSelect() {
  static const std::string s = "SELECT " + RoutingDomainColumns("d") + " FROM routing_domain d ";
  return s;
}
const std::string& ProtocolInstanceSelect() {
  static const std::string s =
      "SELECT " + ProtocolInstanceColumns("p") + " FROM protocol_instance p ";
  return s;
}
const std::string& AreaSelect() {
  static const std::string s = "SELECT " + AreaColumns("a") + " FROM area a ";
  return s;
}

}  // namespace hierarchy

using namespace hierarchy;

// ---- create ----

Status Store::CreateNetwork(const Context& ctx, store::Network& n) {
  // Only name and description are sent; every other setting takes the column default of the
  // database. Those defaults are not read back, so after this call just the ID and the two
  // timestamps in n come from the stored row. Call GetNetwork to see the effective settings.
  auto rows = QueryRow(ctx,
                       "INSERT INTO network (name, description) VALUES ($1, $2) "
                       "RETURNING id::text, created_at, updated_at",
                       Args(n.Name, n.Description));
  if (!rows) return FailWrap(rows.error(), "create network");
  if (auto st = rows->Scan(n.ID, n.CreatedAt, n.UpdatedAt); !st)
    return FailWrap(st.error(), "create network");
  return Ok();
}

// A plain insert without ON CONFLICT: a second AS with the same number in the same network fails
// on the unique key that EnsureHierarchy relies on. On success the caller's object gains its ID
// and timestamps.
Status Store::CreateAS(const Context& ctx, store::AutonomousSystem& as) {
  auto rows = QueryRow(ctx,
                       "INSERT INTO autonomous_system (network_id, asn, name, description) "
                       "VALUES ($1::uuid, $2, $3, $4) RETURNING id::text, created_at, updated_at",
                       Args(as.NetworkID, as.ASN, as.Name, as.Description));
  if (!rows) return FailWrap(rows.error(), "create AS");
  if (auto st = rows->Scan(as.ID, as.CreatedAt, as.UpdatedAt); !st)
    return FailWrap(st.error(), "create AS");
  return Ok();
}

// The parent is checked before the insert, with no domain ID because the row does not exist yet,
// so only the same-AS rule can refuse it here. The insert returns parent_id as well, which
// replaces the caller's spelling with PostgreSQL's form: a UUID given in capitals comes back in
// lower case, and a missing parent stays empty.
Status Store::CreateRoutingDomain(const Context& ctx, store::RoutingDomain& d) {
  constexpr std::string_view kPhrase = "create routing domain";
  if (auto st = CheckDomainParent(*this, ctx, d.ParentID, std::nullopt, d.ASID, kPhrase); !st)
    return st;
  auto rows = QueryRow(ctx,
                       "INSERT INTO routing_domain (as_id, parent_id, name, type, rd, description) "
                       "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6) "
                       "RETURNING id::text, parent_id::text, created_at, updated_at",
                       Args(d.ASID, d.ParentID, d.Name, d.Type, d.RD, d.Description));
  if (!rows) return FailWrap(rows.error(), kPhrase);
  if (auto st = rows->Scan(d.ID, d.ParentID, d.CreatedAt, d.UpdatedAt); !st)
    return FailWrap(st.error(), kPhrase);
  return Ok();
}

Status Store::CreateProtocolInstance(const Context& ctx, store::ProtocolInstance& pi) {
  // The default is written into the caller's object and not just into the statement, so after the
  // call the object shows the family that was stored.
  if (pi.AddressFamily.empty()) pi.AddressFamily = "ipv4";
  auto rows = QueryRow(ctx,
                       "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, "
                       "address_family, router_id, reference_bandwidth, description) "
                       "VALUES ($1::uuid, $2, $3, $4, $5, $6::integer, $7) "
                       "RETURNING id::text, created_at, updated_at",
                       Args(pi.RoutingDomainID, pi.Protocol, pi.ProcessID, pi.AddressFamily,
                            pi.RouterID, pi.ReferenceBandwidth, pi.Description));
  if (!rows) return FailWrap(rows.error(), "create protocol instance");
  if (auto st = rows->Scan(pi.ID, pi.CreatedAt, pi.UpdatedAt); !st)
    return FailWrap(st.error(), "create protocol instance");
  return Ok();
}

Status Store::CreateArea(const Context& ctx, store::Area& a) {
  auto label = hierarchy::NormalizeAreaIDFor(*this, ctx, a.ProtocolInstanceID, a.AreaID);
  if (!label) return FailWrap(label.error(), "create area");
  // The caller's label is replaced by the stored form, and it stays replaced even when the insert
  // below fails.
  a.AreaID = std::move(*label);
  auto rows = QueryRow(ctx,
                       "INSERT INTO area (protocol_instance_id, area_id, name, area_type, "
                       "default_cost, no_summary) VALUES ($1::uuid, $2, $3, $4, $5::integer, $6) "
                       "RETURNING id::text, created_at, updated_at",
                       Args(a.ProtocolInstanceID, a.AreaID, a.Name, a.AreaType, a.DefaultCost,
                            a.NoSummary));
  if (!rows) return FailWrap(rows.error(), "create area");
  if (auto st = rows->Scan(a.ID, a.CreatedAt, a.UpdatedAt); !st)
    return FailWrap(st.error(), "create area");
  return Ok();
}

// ---- read one ----

Result<store::Network> Store::GetNetwork(const Context& ctx, const std::string& id) {
  // Each single read pairs a select list with the scanner of the same type; mixing them would
  // shift the columns. The phrase carries the ID that was looked for, so an error names it.
  return QueryOne<store::Network>(*this, ctx, NetworkSelect() + "WHERE n.id = $1::uuid", Args(id),
                                  fmt::format("get network {}", id), ScanNetwork);
}

// The name is compared exactly and is unique, as the ON CONFLICT (name) in EnsureHierarchy
// requires, so at most one row fits. A name without a row ends in an error that IsNoRows
// recognises, not in an empty network.
Result<store::Network> Store::GetNetworkByName(const Context& ctx, const std::string& name) {
  return QueryOne<store::Network>(*this, ctx, NetworkSelect() + "WHERE n.name = $1", Args(name),
                                  fmt::format("get network by name {}", name), ScanNetwork);
}

Result<store::AutonomousSystem> Store::GetAS(const Context& ctx, const std::string& id) {
  return QueryOne<store::AutonomousSystem>(*this, ctx, ASSelect() + "WHERE s.id = $1::uuid",
                                           Args(id), fmt::format("get AS {}", id), ScanAS);
}

Result<store::RoutingDomain> Store::GetRoutingDomain(const Context& ctx, const std::string& id) {
  return QueryOne<store::RoutingDomain>(*this, ctx, RoutingDomainSelect() + "WHERE d.id = $1::uuid",
                                        Args(id), fmt::format("get routing domain {}", id),
                                        ScanRoutingDomain);
}

Result<store::ProtocolInstance> Store::GetProtocolInstance(const Context& ctx,
                                                           const std::string& id) {
  return QueryOne<store::ProtocolInstance>(
      *this, ctx, ProtocolInstanceSelect() + "WHERE p.id = $1::uuid", Args(id),
      fmt::format("get protocol instance {}", id), ScanProtocolInstance);
}

Result<store::Area> Store::GetArea(const Context& ctx, const std::string& id) {
  return QueryOne<store::Area>(*this, ctx, AreaSelect() + "WHERE a.id = $1::uuid", Args(id),
                               fmt::format("get area {}", id), ScanArea);
}

Result<store::Area> Store::GetAreaByProtocolAndAreaID(const Context& ctx,
                                                      const std::string& protocol_instance_id,
                                                      const std::string& area_label) {
  return QueryOne<store::Area>(
      *this, ctx, AreaSelect() + "WHERE a.protocol_instance_id = $1::uuid AND a.area_id = $2",
      Args(protocol_instance_id, area_label),
      fmt::format("get area by pi={} area={}", protocol_instance_id, area_label), ScanArea);
}

// ---- lists ----

Result<std::vector<store::Network>> Store::ListNetworks(const Context& ctx) {
  // Built apart from NetworkSelect, which already ends in its FROM clause and leaves no room for
  // another column. Counting tunnels in a subquery keeps one row per network and gives 0 for a
  // network without tunnels, where a plain join would drop it.
  static const std::string kSQL =
      "SELECT " + NetworkColumns("n") +
      ", (SELECT count(*) FROM mpls_tunnel t WHERE t.network_id = n.id) "
      "FROM network n ORDER BY n.name";
  return QueryList<store::Network>(*this, ctx, kSQL, Args(), "list networks", "scan network",
                                   [](ColumnReader& r, store::Network& n) -> Status {
                                     // The network's own columns have to be read first, as the
                                     // count is the last one in the select list. GetNetwork and
                                     // GetNetworkByName do not select it, so they do not fill
                                     // MPLSTunnelCount.
                                     if (auto st = ScanNetwork(r, n); !st) return st;
                                     return r.Read(n.MPLSTunnelCount);
                                   });
}

// An unknown network gives an empty list, not an error; the lists below behave the same way for
// their parent ID.
Result<std::vector<store::AutonomousSystem>> Store::ListASByNetwork(const Context& ctx,
                                                                    const std::string& network_id) {
  return QueryList<store::AutonomousSystem>(
      *this, ctx, ASSelect() + "WHERE s.network_id = $1::uuid ORDER BY s.asn", Args(network_id),
      "list AS", "scan AS", ScanAS);
}

// Lists every domain of the AS in one flat list by name, sub-domains included, since each row
// carries its own as_id. Callers rebuild the tree from ParentID.
Result<std::vector<store::RoutingDomain>> Store::ListRoutingDomainsByAS(const Context& ctx,
                                                                        const std::string& as_id) {
  return QueryList<store::RoutingDomain>(
      *this, ctx, RoutingDomainSelect() + "WHERE d.as_id = $1::uuid ORDER BY d.name", Args(as_id),
      "list routing domains", "scan routing domain", ScanRoutingDomain);
}

// The family comes last in the order, so instances that share protocol and process ID but differ
// in family, such as OSPFv3 for ipv4 and ipv6, stand next to each other.
Result<std::vector<store::ProtocolInstance>> Store::ListProtocolInstancesByRD(
    const Context& ctx, const std::string& routing_domain_id) {
  return QueryList<store::ProtocolInstance>(
      *this, ctx,
      ProtocolInstanceSelect() +
          "WHERE p.routing_domain_id = $1::uuid ORDER BY p.protocol, p.process_id, "
          "p.address_family",
      Args(routing_domain_id), "list protocol instances", "scan protocol instance",
      ScanProtocolInstance);
}

Result<std::vector<store::Area>> Store::ListAreasByProtocolInstance(
    const Context& ctx, const std::string& protocol_instance_id) {
  return QueryList<store::Area>(
      *this, ctx, AreaSelect() + "WHERE a.protocol_instance_id = $1::uuid ORDER BY a.area_id",
      Args(protocol_instance_id), "list areas", "scan area", ScanArea);
}

// ---- delete ----

Status Store::DeleteNetwork(const Context& ctx, const std::string& id) {
  // The statement names only the network row. Whatever happens to the rows below it is decided by
  // the foreign keys of the schema, not by this code, and the same holds for the other deletes.
  return ExecOne(*this, ctx, "DELETE FROM network WHERE id = $1::uuid", Args(id), "delete network");
}

Status Store::DeleteAS(const Context& ctx, const std::string& id) {
  return ExecOne(*this, ctx, "DELETE FROM autonomous_system WHERE id = $1::uuid", Args(id),
                 "delete AS");
}

Status Store::DeleteRoutingDomain(const Context& ctx, const std::string& id) {
  return ExecOne(*this, ctx, "DELETE FROM routing_domain WHERE id = $1::uuid", Args(id),
                 "delete routing domain");
}

Status Store::DeleteProtocolInstance(const Context& ctx, const std::string& id) {
  return ExecOne(*this, ctx, "DELETE FROM protocol_instance WHERE id = $1::uuid", Args(id),
                 "delete protocol instance");
}

Status Store::DeleteArea(const Context& ctx, const std::string& id) {
  return ExecOne(*this, ctx, "DELETE FROM area WHERE id = $1::uuid", Args(id), "delete area");
}

// ---- area IDs of one scope ----

Result<std::vector<std::string>> Store::ListAreaIDsByProtocolInstance(
    const Context& ctx, const std::string& protocol_instance_id) {
  // The result holds the UUIDs of the area rows, not their labels, and comes in no fixed order, as
  // there is no ORDER BY. Both hold for the two look-ups below as well.
  return QueryTexts(*this, ctx, "SELECT id::text FROM area WHERE protocol_instance_id = $1::uuid",
                    Args(protocol_instance_id), "list area IDs by protocol instance",
                    "scan area ID");
}

// Covers the domain itself and everything below it. The walk goes down through parent_id, the
// opposite way to CheckDomainParent: for A over B over C, starting at A gathers all three and
// returns the areas of their instances, while starting at C returns only C's own.
Result<std::vector<std::string>> Store::ListAreaIDsByRoutingDomain(
    const Context& ctx, const std::string& routing_domain_id) {
  // UNION (not UNION ALL) visits each domain once, so a loop of parent links ends.
  return QueryTexts(*this, ctx,
                    "WITH RECURSIVE doms(id) AS ("
                    "  SELECT id FROM routing_domain WHERE id = $1::uuid"
                    "  UNION"
                    "  SELECT r.id FROM routing_domain r JOIN doms ON r.parent_id = doms.id)"
                    " SELECT a.id::text FROM area a"
                    " JOIN protocol_instance p ON p.id = a.protocol_instance_id"
                    " JOIN doms ON doms.id = p.routing_domain_id",
                    Args(routing_domain_id), "list area IDs by routing domain", "scan area ID");
}

// Needs no recursion: a sub-domain carries its own as_id, so the join from domain to AS reaches it
// directly, however deep it lies. Each join follows an ID to a single parent row, so an area
// appears once.
Result<std::vector<std::string>> Store::ListAreaIDsByNetwork(const Context& ctx,
                                                             const std::string& network_id) {
  return QueryTexts(*this, ctx,
                    "SELECT a.id::text FROM area a"
                    " JOIN protocol_instance p ON p.id = a.protocol_instance_id"
                    " JOIN routing_domain d ON d.id = p.routing_domain_id"
                    " JOIN autonomous_system s ON s.id = d.as_id"
                    " WHERE s.network_id = $1::uuid",
                    Args(network_id), "list area IDs by network", "scan area ID");
}

}  // namespace lantix::store::postgres
