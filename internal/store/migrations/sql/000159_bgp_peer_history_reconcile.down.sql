-- The repaired bounds stay; only the origins go back.
UPDATE bgp_peer_history SET origin = 'change' WHERE origin IN ('backfill', 'reconcile');
