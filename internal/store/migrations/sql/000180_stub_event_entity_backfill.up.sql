-- "stub_added" events written without an entity ID get the ID of the stub network
-- they announced: the stub_network row of the same area whose network is the event's
-- "network" detail and whose device is the event's router, named by router ID or by
-- IS-IS system ID. The network is compared as text, so a malformed detail matches
-- nothing instead of failing the step; events whose stub no longer exists stay
-- without an entity. When two rows qualify, the lowest ID is taken.
UPDATE topology_event e
SET entity_id = (
    SELECT s.id
    FROM stub_network s
    JOIN device d ON d.id = s.device_id
    WHERE s.area_id = e.area_id
      AND s.network::TEXT = e.detail->>'network'
      AND (host(d.router_id) = e.router_id OR d.system_id = e.router_id)
    ORDER BY s.id
    LIMIT 1)
WHERE e.event_type = 'stub_added'
  AND e.entity_type = 'stub_network'
  AND e.entity_id IS NULL
  AND e.router_id IS NOT NULL
  AND e.detail->>'network' IS NOT NULL;
