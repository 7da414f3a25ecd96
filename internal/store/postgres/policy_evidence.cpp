// Policy association evidence: everything matching one BGP-LS policy against the
// observed IS-IS nodes of its routing domain needs, built as one JSON document by one
// statement so that it reflects a single snapshot of the database.
#include <nlohmann/json.hpp>

#include "internal/bus/json.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// $1 = policy ID, $2 = node limit. The policy's source is a BMP target or a BGP-LS
// peer (exactly one is set). A node is a non-collector member device of an IS-IS area
// of the source's routing domain; coverage vouches for its area when an enabled,
// running collector seen in the last 90 s reports a verified or pending, untruncated
// LSDB verified in the last 5 minutes.
constexpr std::string_view kEvidenceSQL = R"(
WITH source AS (
  SELECT COALESCE(t.routing_domain_id, pr.routing_domain_id) AS routing_domain_id,
         CASE WHEN p.target_id IS NOT NULL
              THEN COALESCE(t.enabled AND t.bgpls_enabled AND t.state = 'connected'
                            AND NOT t.bgpls_exceeded, false)
              ELSE COALESCE(pr.enabled AND pr.state = 'established'
                            AND NOT pr.bgpls_exceeded, false) END AS ready
  FROM bgpls_policy p
  LEFT JOIN bmp_target t ON t.id = p.target_id
  LEFT JOIN bgpls_peer pr ON pr.id = p.peer_id
  WHERE p.id = $1::uuid
), nodes AS (
  SELECT a.id AS area_id, d.id AS device_id, COALESCE(d.hostname, '') AS hostname,
         host(d.router_id) AS router_id, a.protocol_instance_id, o.data, o.observed_at,
         COALESCE((SELECT json_agg(host(s.network) ORDER BY s.network) FROM stub_network s
                   WHERE s.device_id = d.id AND s.area_id = a.id
                     AND masklen(s.network) = CASE WHEN family(s.network) = 4 THEN 32 ELSE 128 END),
                  '[]'::json) AS addresses,
         EXISTS (SELECT 1 FROM collector_area_coverage c
                 JOIN collector_config cc ON cc.id = c.collector_config_id
                 WHERE c.area_id = a.id AND cc.enabled AND cc.status = 'running'
                   AND cc.last_seen > now() - interval '90 seconds'
                   AND c.verification_state IN ('verified', 'pending')
                   AND NOT c.lsdb_truncated
                   AND c.last_verified_at > now() - interval '5 minutes') AS verified
  FROM source
  JOIN protocol_instance pi ON pi.routing_domain_id = source.routing_domain_id
                           AND pi.protocol = 'isis'
  JOIN area a ON a.protocol_instance_id = pi.id
  JOIN device_area_membership m ON m.area_id = a.id
  JOIN device d ON d.id = m.device_id AND NOT d.is_collector
  LEFT JOIN srv6_observation o ON o.area_id = a.id AND o.device_id = d.id
  ORDER BY a.id, d.id
  LIMIT $2::bigint
)
SELECT json_build_object(
  'routing_domain_id', COALESCE(source.routing_domain_id::text, ''),
  'source_ready', source.ready,
  'nodes', COALESCE((SELECT json_agg(json_build_object(
      'addresses', n.addresses, 'device_id', n.device_id, 'hostname', n.hostname,
      'router_id', n.router_id, 'area_id', n.area_id,
      'protocol_instance_id', n.protocol_instance_id, 'data', n.data,
      'observed_at', n.observed_at, 'verified', n.verified) ORDER BY n.area_id, n.device_id)
    FROM nodes n), '[]'::json))::text
FROM source)";

}  // namespace

Result<PolicyAssociationEvidence> Store::GetPolicyAssociationEvidence(const Context& ctx,
                                                                       const std::string& policy_id) {
  auto rows = QueryRow(ctx, kEvidenceSQL, Args(policy_id, kPolicyAssociationNodeLimit));
  if (!rows) return FailWrap(rows.error(), "read policy association evidence");
  std::string doc;
  if (auto st = rows->Scan(doc); !st) return FailWrap(st.error(), "read policy association evidence");
  auto evidence = bus::DecodeJSON<PolicyAssociationEvidence>(doc);
  if (!evidence) return FailWrap(evidence.error(), "decode policy association evidence");
  return evidence;
}

}  // namespace lantix::store::postgres
