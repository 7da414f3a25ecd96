-- One-time clean-up of the event history: of consecutive "device_flags_changed" events
-- of one router (in event_time order) whose detail equals that of the router's previous
-- such event, all but the first are deleted. Events without a router belong to no
-- sequence and stay. Events with the same time are ordered by ID.
DELETE FROM topology_event e
USING (
    SELECT id,
           event_time,
           detail::TEXT AS detail_text,
           LAG(detail::TEXT) OVER (PARTITION BY router_id ORDER BY event_time, id) AS previous_detail
    FROM topology_event
    WHERE event_type = 'device_flags_changed'
      AND router_id IS NOT NULL
) ordered
WHERE e.id = ordered.id
  AND e.event_time = ordered.event_time
  AND ordered.previous_detail IS NOT NULL
  AND ordered.detail_text = ordered.previous_detail;
