-- The projection places a BGP-LS peer in the routing domain it feeds. A peer without a
-- placement whose AS has exactly one routing domain can only mean that domain, so it
-- is placed there; other unplaced peers stay for an operator to place.
UPDATE bgpls_peer p
SET routing_domain_id = only_domain.id,
    updated_at = NOW()
FROM (
    SELECT MIN(rd.id::TEXT)::UUID AS id, rd.as_id
    FROM routing_domain rd
    GROUP BY rd.as_id
    HAVING COUNT(*) = 1
) only_domain
WHERE p.routing_domain_id IS NULL
  AND only_domain.as_id = p.as_id;
