-- Reopens the "up" intervals this repair closed, where the live row is still down and
-- the session has no other open interval (at most one may be open, so only the
-- latest such interval of a session reopens).
UPDATE bgp_peer_history h
SET valid_to = NULL,
    origin = 'change'
FROM bgp_peer p
WHERE h.valid_to IS NOT NULL
  AND h.state = 'up'
  AND h.origin = 'reconcile'
  AND p.device_id = h.device_id
  AND p.peer_ip = h.peer_ip
  AND p.address_family = h.address_family
  AND p.state = 'down'
  AND h.valid_from = (
      SELECT MAX(l.valid_from) FROM bgp_peer_history l
      WHERE l.valid_to IS NOT NULL
        AND l.state = 'up'
        AND l.origin = 'reconcile'
        AND l.device_id = h.device_id
        AND l.peer_ip = h.peer_ip
        AND l.address_family = h.address_family)
  AND NOT EXISTS (
      SELECT 1 FROM bgp_peer_history o
      WHERE o.valid_to IS NULL
        AND o.device_id = h.device_id
        AND o.peer_ip = h.peer_ip
        AND o.address_family = h.address_family);
