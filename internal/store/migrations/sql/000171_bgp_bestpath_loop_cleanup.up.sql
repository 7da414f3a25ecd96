-- An inferred best path whose AS path contains the AS's own number is a loop that a
-- router would have rejected; such paths came from an inference that no longer makes
-- them. The AS number counts only as a whole token of the path text, so AS 65 does not
-- match 65001.

-- Their open history intervals end now (never before they began).
UPDATE bgp_best_path_history h
SET valid_to = GREATEST(NOW(), h.valid_from)
FROM autonomous_system a
WHERE h.valid_to IS NULL
  AND h.source = 'inferred'
  AND a.id = h.as_id
  AND a.asn = ANY (h.as_path_asns);

-- The live inferred paths go.
DELETE FROM bgp_best_path bp
USING autonomous_system a
WHERE bp.source = 'inferred'
  AND a.id = bp.as_id
  AND bp.as_path ~ ('(^|[^0-9])' || a.asn::TEXT || '([^0-9]|$)');

-- Received paths keep their rows but lose the best mark when they loop through the
-- AS of the peer that carried them.
UPDATE bgp_rib_entry r
SET is_best = FALSE
FROM bgp_peer p
JOIN autonomous_system a ON a.id = p.as_id
WHERE r.is_best
  AND p.id = r.peer_id
  AND r.as_path ~ ('(^|[^0-9])' || a.asn::TEXT || '([^0-9]|$)');
