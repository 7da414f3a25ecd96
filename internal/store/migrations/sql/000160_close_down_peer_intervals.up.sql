-- A session whose live row is down but whose history still shows it up missed its
-- Peer Down. Close the "up" interval at the last sighting of the live row, the latest
-- moment the session is known to have existed; an interval that starts after that
-- moment is left alone rather than inverted.
UPDATE bgp_peer_history h
SET valid_to = p.last_seen,
    origin = 'reconcile'
FROM bgp_peer p
WHERE h.valid_to IS NULL
  AND h.state = 'up'
  AND p.device_id = h.device_id
  AND p.peer_ip = h.peer_ip
  AND p.address_family = h.address_family
  AND p.state = 'down'
  AND h.valid_from <= p.last_seen;
