// Updates of the routing hierarchy and the renames that follow a changed name or
// number into the collector configurations homed beneath the changed row.
#include <fmt/format.h>

#include <map>
#include <variant>

#include "internal/config/quote.h"
#include "internal/store/postgres/hierarchy_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using namespace hierarchy;

namespace {

// The configurations in scope of a rename, by their home area; $2 is the scope ID.
constexpr std::string_view kUnderNetwork =
    "SELECT c.id FROM collector_config c"
    " JOIN area a ON a.id = c.area_id"
    " JOIN protocol_instance p ON p.id = a.protocol_instance_id"
    " JOIN routing_domain d ON d.id = p.routing_domain_id"
    " JOIN autonomous_system s ON s.id = d.as_id"
    " WHERE s.network_id = $2::uuid";
constexpr std::string_view kUnderAS =
    "SELECT c.id FROM collector_config c"
    " JOIN area a ON a.id = c.area_id"
    " JOIN protocol_instance p ON p.id = a.protocol_instance_id"
    " JOIN routing_domain d ON d.id = p.routing_domain_id"
    " WHERE d.as_id = $2::uuid";
constexpr std::string_view kUnderRoutingDomain =
    "SELECT c.id FROM collector_config c"
    " JOIN area a ON a.id = c.area_id"
    " JOIN protocol_instance p ON p.id = a.protocol_instance_id"
    " WHERE p.routing_domain_id = $2::uuid";
constexpr std::string_view kUnderProtocolInstance =
    "SELECT c.id FROM collector_config c"
    " JOIN area a ON a.id = c.area_id"
    " WHERE a.protocol_instance_id = $2::uuid";
constexpr std::string_view kInArea = "SELECT c.id FROM collector_config c WHERE c.area_id = $2::uuid";

// The rename statement. `key` is one of the fixed member names and `value_sql` the
// fixed conversion of $1 to JSON. The member is set only inside an object
// "hierarchy" (a missing member is added); a configuration without one keeps its
// document as it is. The version is raised either way.
std::string RenameSQL(std::string_view key, std::string_view value_sql,
                      std::string_view selection) {
  return fmt::format(
      "UPDATE collector_config SET"
      " config = CASE WHEN jsonb_typeof(config -> 'hierarchy') = 'object'"
      "   THEN jsonb_set(config, '{{hierarchy,{0}}}', {1}) ELSE config END,"
      " config_version = config_version + 1,"
      " updated_at = NOW()"
      " WHERE id IN ({2})",
      key, value_sql, selection);
}

// Rewrites member `key` of "hierarchy" to the text `value` in every configuration of
// `selection`; the key and the selection are fixed texts of the calling update.
Result<int64_t> cascadeHierarchyRename(Store& s, const Context& ctx, std::string_view key,
                                       const std::string& value, std::string_view selection,
                                       const std::string& scope_id) {
  auto tag = s.Exec(ctx, RenameSQL(key, "to_jsonb($1::text)", selection), Args(value, scope_id));
  if (!tag) return FailWrap(tag.error(), fmt::format("cascade {} rename to collector_config", key));
  return tag->RowsAffected();
}

// The update-then-rename shape shared by the four renaming updates.
Status UpdateWithRename(Store& s, const Context& ctx, std::string_view sql, const Args& args,
                        std::string_view phrase, std::string_view key, const std::string& value,
                        std::string_view selection, const std::string& scope_id,
                        std::string_view rename_phrase) {
  if (auto st = ExecOne(s, ctx, sql, args, phrase); !st) return st;
  // An emptied name leaves the configurations as they are.
  if (value.empty()) return Ok();
  auto renamed = cascadeHierarchyRename(s, ctx, key, value, selection, scope_id);
  if (!renamed) return FailWrap(renamed.error(), rename_phrase);
  return Ok();
}

// The patchable columns of a network and the value each binds.
using PatchValue = void (*)(Args&, const store::NetworkPatch&);

const std::map<std::string, PatchValue, std::less<>>& NetworkPatchWhitelist() {
  using P = store::NetworkPatch;
  static const std::map<std::string, PatchValue, std::less<>> kList = {
      {"name", [](Args& a, const P& p) { a.Add(p.Name); }},
      {"description", [](Args& a, const P& p) { a.Add(p.Description); }},
      {"poller_paused", [](Args& a, const P& p) { a.Add(p.PollerPaused); }},
      {"snmp_credential_profile_id", [](Args& a, const P& p) { a.Add(p.SNMPCredentialProfileID); }},
      {"snmp_fallback_credential_profile_id",
       [](Args& a, const P& p) { a.Add(p.SNMPFallbackCredentialProfileID); }},
      {"snmp_timeout_seconds", [](Args& a, const P& p) { a.Add(p.SNMPTimeoutSeconds); }},
      {"snmp_retries", [](Args& a, const P& p) { a.Add(p.SNMPRetries); }},
      {"snmp_auto_disable_threshold",
       [](Args& a, const P& p) { a.Add(p.SNMPAutoDisableThreshold); }},
      {"counters_enabled", [](Args& a, const P& p) { a.Add(p.CountersEnabled); }},
      {"discovery_enabled", [](Args& a, const P& p) { a.Add(p.DiscoveryEnabled); }},
      {"discovery_interval_hours", [](Args& a, const P& p) { a.Add(p.DiscoveryIntervalHours); }},
      {"counters_interval_minutes", [](Args& a, const P& p) { a.Add(p.CountersIntervalMinutes); }},
      {"counters_poll_interval_seconds",
       [](Args& a, const P& p) { a.Add(p.CountersPollIntervalSeconds); }},
      {"l2_enrichment_enabled", [](Args& a, const P& p) { a.Add(p.L2EnrichmentEnabled); }},
      {"l2_enrichment_interval_hours",
       [](Args& a, const P& p) { a.Add(p.L2EnrichmentIntervalHours); }},
      {"l2_crawl_enabled", [](Args& a, const P& p) { a.Add(p.L2CrawlEnabled); }},
      {"l2_crawl_interval_hours", [](Args& a, const P& p) { a.Add(p.L2CrawlIntervalHours); }},
      {"l2_crawl_max_depth", [](Args& a, const P& p) { a.Add(p.L2CrawlMaxDepth); }},
      {"l2_crawl_include_routers", [](Args& a, const P& p) { a.Add(p.L2CrawlIncludeRouters); }},
      {"l2_stale_hours", [](Args& a, const P& p) { a.Add(p.L2StaleHours); }},
      {"l2_credential_profile_id", [](Args& a, const P& p) { a.Add(p.L2CredentialProfileID); }},
      {"l2_fallback_credential_profile_id",
       [](Args& a, const P& p) { a.Add(p.L2FallbackCredentialProfileID); }},
      {"mpls_discovery", [](Args& a, const P& p) { a.Add(p.MPLSDiscovery); }},
  };
  return kList;
}

}  // namespace

Status Store::UpdateNetwork(const Context& ctx, store::Network& n) {
  static constexpr std::string_view kSQL =
      "UPDATE network SET name = $1, description = $2, poller_paused = $3,"
      " snmp_credential_profile_id = $4::uuid, snmp_fallback_credential_profile_id = $5::uuid,"
      " snmp_timeout_seconds = $6, snmp_retries = $7, snmp_auto_disable_threshold = $8,"
      " discovery_enabled = $9, discovery_interval_hours = $10, counters_enabled = $11,"
      " counters_interval_minutes = $12, counters_poll_interval_seconds = $13,"
      " l2_enrichment_enabled = $14, l2_enrichment_interval_hours = $15,"
      " l2_crawl_enabled = $16, l2_crawl_interval_hours = $17, l2_crawl_max_depth = $18,"
      " l2_crawl_include_routers = $19, l2_stale_hours = $20,"
      " l2_credential_profile_id = $21::uuid, l2_fallback_credential_profile_id = $22::uuid,"
      " mpls_discovery = COALESCE(NULLIF($23::text, ''), mpls_discovery),"
      " updated_at = NOW()"
      " WHERE id = $24::uuid";
  Args args(n.Name, n.Description, n.PollerPaused, n.SNMPCredentialProfileID,
            n.SNMPFallbackCredentialProfileID, n.SNMPTimeoutSeconds, n.SNMPRetries,
            n.SNMPAutoDisableThreshold, n.DiscoveryEnabled, n.DiscoveryIntervalHours,
            n.CountersEnabled, n.CountersIntervalMinutes, n.CountersPollIntervalSeconds,
            n.L2EnrichmentEnabled, n.L2EnrichmentIntervalHours, n.L2CrawlEnabled,
            n.L2CrawlIntervalHours, n.L2CrawlMaxDepth, n.L2CrawlIncludeRouters, n.L2StaleHours,
            n.L2CredentialProfileID, n.L2FallbackCredentialProfileID, n.MPLSDiscovery, n.ID);
  return UpdateWithRename(*this, ctx, kSQL, args, "update network", "network", n.Name,
                          kUnderNetwork, n.ID, "cascade network rename");
}

Status Store::PatchNetwork(const Context& ctx, const std::string& network_id,
                           const store::NetworkPatch& patch) {
  if (patch.Fields.empty()) return Ok();
  const auto& whitelist = NetworkPatchWhitelist();
  std::string sets;
  Args args;
  args.Reserve(patch.Fields.size() + 1);
  bool renames = false;
  for (size_t i = 0; i < patch.Fields.size(); ++i) {
    const std::string& field = patch.Fields[i];
    auto it = whitelist.find(field);
    if (it == whitelist.end()) {
      return Fail(Code::kInvalid, "patch network: unknown field " + config::QuoteText(field));
    }
    // The column is the whitelist's own key, never the caller's text.
    fmt::format_to(std::back_inserter(sets), "{} = ${}, ", it->first, i + 1);
    it->second(args, patch);
    renames = renames || it->first == "name";
  }
  sets += "updated_at = NOW()";
  args.Add(network_id);
  const std::string sql =
      fmt::format("UPDATE network SET {} WHERE id = ${}::uuid", sets, patch.Fields.size() + 1);
  if (auto st = ExecOne(*this, ctx, sql, args, "patch network"); !st) return st;
  if (!renames || patch.Name.empty()) return Ok();
  auto renamed = cascadeHierarchyRename(*this, ctx, "network", patch.Name, kUnderNetwork, network_id);
  if (!renamed) return FailWrap(renamed.error(), "cascade network rename");
  return Ok();
}

Status Store::UpdateAS(const Context& ctx, store::AutonomousSystem& as) {
  return ExecOne(*this, ctx,
                 "UPDATE autonomous_system SET asn = $1, name = $2, description = $3,"
                 " updated_at = NOW() WHERE id = $4::uuid",
                 Args(as.ASN, as.Name, as.Description, as.ID), "update AS");
}

Result<int64_t> Store::CascadeASNRename(const Context& ctx, const std::string& as_id,
                                        uint32_t new_asn) {
  // The AS number is written as a JSON number.
  auto tag = Exec(ctx, RenameSQL("asn", "to_jsonb($1::bigint)", kUnderAS), Args(new_asn, as_id));
  if (!tag) return FailWrap(tag.error(), "cascade ASN rename to collector_config");
  return tag->RowsAffected();
}

Status Store::UpdateRoutingDomain(const Context& ctx, store::RoutingDomain& d) {
  constexpr std::string_view kPhrase = "update routing domain";
  if (auto st = CheckDomainParent(*this, ctx, d.ParentID, d.ID, std::nullopt, kPhrase); !st)
    return st;
  return UpdateWithRename(*this, ctx,
                          "UPDATE routing_domain SET name = $1, type = $2, rd = $3,"
                          " description = $4, parent_id = $5::uuid, updated_at = NOW()"
                          " WHERE id = $6::uuid",
                          Args(d.Name, d.Type, d.RD, d.Description, d.ParentID, d.ID), kPhrase,
                          "routing_domain", d.Name, kUnderRoutingDomain, d.ID,
                          "cascade routing_domain rename");
}

Status Store::UpdateProtocolInstance(const Context& ctx, store::ProtocolInstance& pi) {
  if (pi.AddressFamily.empty()) pi.AddressFamily = "ipv4";
  return UpdateWithRename(*this, ctx,
                          "UPDATE protocol_instance SET protocol = $1, process_id = $2,"
                          " address_family = $3, router_id = $4, reference_bandwidth = $5::integer,"
                          " description = $6, updated_at = NOW() WHERE id = $7::uuid",
                          Args(pi.Protocol, pi.ProcessID, pi.AddressFamily, pi.RouterID,
                               pi.ReferenceBandwidth, pi.Description, pi.ID),
                          "update protocol instance", "process_id", pi.ProcessID,
                          kUnderProtocolInstance, pi.ID, "cascade process_id rename");
}

Status Store::UpdateArea(const Context& ctx, store::Area& a) {
  std::string pi = a.ProtocolInstanceID;
  if (pi.empty()) {
    auto rows = Query(ctx, "SELECT protocol_instance_id::text FROM area WHERE id = $1::uuid", Args(a.ID));
    if (!rows) return FailWrap(rows.error(), "update area");
    if (!rows->empty()) (void)rows->Scan(pi);
  }
  if (!pi.empty()) {
    auto label = hierarchy::NormalizeAreaIDFor(*this, ctx, pi, a.AreaID);
    if (!label) return FailWrap(label.error(), "update area");
    a.AreaID = std::move(*label);
  }
  return UpdateWithRename(*this, ctx,
                          "UPDATE area SET area_id = $1, name = $2, area_type = $3,"
                          " default_cost = $4::integer, no_summary = $5, updated_at = NOW()"
                          " WHERE id = $6::uuid",
                          Args(a.AreaID, a.Name, a.AreaType, a.DefaultCost, a.NoSummary, a.ID),
                          "update area", "area", a.AreaID, kInArea, a.ID, "cascade area rename");
}

Result<bool> Store::UpdateAreaTypeIfChanged(const Context& ctx, const std::string& area_id,
                                            const std::string& area_type) {
  auto tag = Exec(ctx,
                  "UPDATE area SET area_type = $1, updated_at = NOW()"
                  " WHERE id = $2::uuid AND area_type IS DISTINCT FROM $1",
                  Args(area_type, area_id));
  if (!tag) return FailWrap(tag.error(), "update area type");
  return tag->RowsAffected() > 0;
}

}  // namespace lantix::store::postgres
