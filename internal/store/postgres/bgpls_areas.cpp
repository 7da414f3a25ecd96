// Placing the areas a BGP-LS source reports into the routing hierarchy: the collector
// records the engine manages for its sources, the areas matching a reported label,
// the collectors that feed an area and the areas a collector covers.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/store/postgres/store.h"
#include "internal/base/json_bounded.h"

namespace lantix::store::postgres {

// Answers read-only questions that tie collectors to areas, in both directions. A label is first
// resolved to area UUIDs, and such a UUID can then be used to ask which collectors feed that area;
// the reverse lookup starts from a collector's ID. Every method runs one query, scans the rows in
// order and gives up on the first bad row, so callers get a complete list or an error. An empty
// list is a normal result, not a failure.
Result<std::vector<store::CollectorConfig>> Store::ListCollectorConfigsByManagedBy(const Context& ctx,
                                                                                   const std::string& managed_by) {
  auto rows = Query(ctx,
                    "SELECT id::text, name, COALESCE(description, ''), config::text, enabled, area_id::text, "
                    "status, config_version, created_at, updated_at FROM collector_config "
                    "WHERE config ->> 'managed_by' = $1 ORDER BY name",
                    Args(managed_by));
  if (!rows) return FailWrap(rows.error(), "list managed collector configs");
  std::vector<store::CollectorConfig> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::CollectorConfig c;
    std::string raw;
    if (auto st = row.Scan(c.ID, c.Name, c.Description, raw, c.Enabled, c.AreaID, c.Status, c.ConfigVersion,
                           c.CreatedAt, c.UpdatedAt);
        !st)
      return FailWrap(st.error(), "scan managed collector config");
    // The parser reports bad or oversized input by throwing. Catching it here keeps the Result
    // contract, at the price that one unreadable config fails the entire list.
    try {
      c.Config = ParseBoundedOrThrow(raw);
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("unmarshal managed collector config: {}", e.what()));
    }
    // Works in place on the parsed JSON, so it has to come after the parse and before the record
    // is moved into the result.
    decryptCollectorJSONB(c.Config);
    out.push_back(std::move(c));
  }
  return out;
}

// Inner joins climb from the area to its network, so an area matches only if the whole chain above
// it does. One label may exist under several process IDs, which is why the result is a list
// ordered by process ID and the choice is left to the caller. ASNs are compared as bigint because
// one such as 4200000000 does not fit a signed 32-bit integer.
Result<std::vector<store::AreaScopeCandidate>> Store::ResolveAreaCandidatesByLabel(const Context& ctx,
                                                                                   const store::AreaLabelSpec& s) {
  auto rows = Query(ctx,
                    "SELECT a.id::text, p.process_id FROM area a "
                    "JOIN protocol_instance p ON p.id = a.protocol_instance_id "
                    "JOIN routing_domain d ON d.id = p.routing_domain_id "
                    "JOIN autonomous_system s ON s.id = d.as_id "
                    "JOIN network n ON n.id = s.network_id "
                    "WHERE n.name = $1 AND s.asn::bigint = $2::bigint AND d.name = $3 AND p.protocol = $4 "
                    "AND p.address_family = $5 AND a.area_id = $6 ORDER BY p.process_id",
                    Args(s.NetworkName, static_cast<int64_t>(s.ASN), s.DomainName, s.Protocol, s.AddressFamily,
                         s.AreaLabel));
  if (!rows) return FailWrap(rows.error(), "resolve area candidates by label");
  std::vector<store::AreaScopeCandidate> out;
  for (const Row& row : *rows) {
    store::AreaScopeCandidate c;
    if (auto st = row.Scan(c.AreaUUID, c.ProcessID); !st) return FailWrap(st.error(), "scan area candidate");
    out.push_back(std::move(c));
  }
  return out;
}

// Homed collectors are listed whatever their evidence; the window applies to the covering branch
// alone. IS DISTINCT FROM keeps a homed collector out of that branch, yet still admits one whose
// area_id is NULL, which a plain <> would drop. With a setting of 200 and an interval of 12 the
// window is max(24, 200, 24) = 200 hours; an interval of 150 raises it to 300. The setting's
// pattern test guards the integer cast, so text like "abc" yields 168 instead of an SQL error.
// Both subqueries always give one row, so the cross joins never lose a feeder.
Result<std::vector<store::AreaFeeder>> Store::ListAreaFeeders(const Context& ctx, const std::string& area_id) {
  // Covering feeders count while their newest evidence lies within the retention
  // window: the greatest of 24 hours, the stale-retention setting (1 to 4 digits
  // within 1..8760, else 168) and twice the area's network discovery interval
  // (clamped to 1..8760; 12 when the area's network cannot be found).
  auto rows = Query(
      ctx,
      "WITH setting AS ("
      "  SELECT COALESCE(("
      "    SELECT CASE WHEN value ~ '^[0-9]{1,4}$'"
      "      THEN CASE WHEN value::int BETWEEN 1 AND 8760 THEN value::int ELSE 168 END"
      "      ELSE 168 END"
      "    FROM system_setting WHERE key = 'topology.stale_retention_hours'), 168) AS hours),"
      " net AS ("
      "  SELECT (SELECT 2 * LEAST(GREATEST(n.discovery_interval_hours, 1), 8760) FROM area a"
      "    JOIN protocol_instance p ON p.id = a.protocol_instance_id"
      "    JOIN routing_domain d ON d.id = p.routing_domain_id"
      "    JOIN autonomous_system s ON s.id = d.as_id"
      "    JOIN network n ON n.id = s.network_id WHERE a.id = $1::uuid) AS hours)"
      " SELECT id::text, name, COALESCE(config ->> 'discovery_mode', 'gre'), homed FROM ("
      "  SELECT c.id, c.name, c.config, true AS homed FROM collector_config c"
      "   WHERE c.enabled AND c.area_id = $1::uuid"
      "  UNION ALL"
      "  SELECT c.id, c.name, c.config, false FROM collector_config c"
      "   JOIN collector_area_coverage v ON v.collector_config_id = c.id AND v.area_id = $1::uuid"
      "   CROSS JOIN setting CROSS JOIN net"
      "   WHERE c.enabled AND c.area_id IS DISTINCT FROM $1::uuid"
      "   AND GREATEST(v.last_seen, v.last_retained_at) >= NOW() - make_interval(hours =>"
      "     GREATEST(24, setting.hours, COALESCE(net.hours, 12)))"
      " ) f ORDER BY name",
      Args(area_id));
  if (!rows) return FailWrap(rows.error(), "list area feeders");
  std::vector<store::AreaFeeder> out;
  for (const Row& row : *rows) {
    store::AreaFeeder f;
    // Homed comes from the constant in each UNION branch, and DiscoveryMode reads "gre" when the
    // config lacks that key.
    if (auto st = row.Scan(f.ID, f.Name, f.DiscoveryMode, f.Homed); !st) return FailWrap(st.error(), "scan area feeder");
    out.push_back(std::move(f));
  }
  return out;
}

// Applies no retention window and ignores the enabled flag, so it can return an area for which
// ListAreaFeeders no longer lists this collector. An unknown collector gives an empty list, while
// malformed UUID text fails the cast and returns an error.
Result<std::vector<std::string>> Store::ListCollectorCoverageAreaIDs(const Context& ctx,
                                                                     const std::string& collector_id) {
  auto rows = Query(ctx,
                    "SELECT area_id::text FROM collector_area_coverage WHERE collector_config_id = $1::uuid "
                    "ORDER BY area_id",
                    Args(collector_id));
  if (!rows) return FailWrap(rows.error(), "list collector coverage areas");
  std::vector<std::string> out;
  for (const Row& row : *rows) {
    std::string id;
    if (auto st = row.Scan(id); !st) return FailWrap(st.error(), "scan coverage area id");
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace lantix::store::postgres
