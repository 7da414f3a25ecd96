-- Session history repairs. bgp_peer_history has admitted the origins "backfill" (an
-- interval whose start was reconstructed) and "reconcile" (one closed by a repair)
-- since version 136.

-- Open intervals that began at a zero or bogus time (before 2000) take the first
-- sighting of their live session instead.
UPDATE bgp_peer_history h
SET valid_from = p.first_seen,
    origin = 'backfill'
FROM bgp_peer p
WHERE h.valid_to IS NULL
  AND h.valid_from < TIMESTAMPTZ '2000-01-01 00:00:00+00'
  AND p.device_id = h.device_id
  AND p.peer_ip = h.peer_ip
  AND p.address_family = h.address_family;

-- Open intervals whose session no longer exists are closed: nothing will ever close
-- them otherwise. A start in the future is kept as the end, so the interval is never
-- inverted.
UPDATE bgp_peer_history h
SET valid_to = GREATEST(NOW(), h.valid_from),
    origin = 'reconcile'
WHERE h.valid_to IS NULL
  AND NOT EXISTS (
      SELECT 1 FROM bgp_peer p
      WHERE p.device_id = h.device_id
        AND p.peer_ip = h.peer_ip
        AND p.address_family = h.address_family);
