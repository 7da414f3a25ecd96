-- Makes every BGP session and best-path history interval well formed (valid_to never
-- before valid_from, the rule the interval checks of versions 136 and 137 enforce).
-- Repaired rows are marked with the origin "reconcile".

-- Session history: closed intervals that began at a zero or bogus time (before 2000).
-- Those without any width carry nothing and go.
DELETE FROM bgp_peer_history
WHERE valid_to IS NOT NULL
  AND valid_from < TIMESTAMPTZ '2000-01-01 00:00:00+00'
  AND valid_to <= valid_from;

-- The others start at the latest plausible moment known: the later of their BMP
-- target's creation and the table's earliest start from 2000 on, whichever exist, but
-- never after their own end (their end when neither exists).
UPDATE bgp_peer_history h
SET valid_from = LEAST(
        h.valid_to,
        COALESCE(
            GREATEST(
                (SELECT t.created_at FROM bmp_target t WHERE t.id = h.bmp_target_id),
                (SELECT MIN(e.valid_from) FROM bgp_peer_history e
                 WHERE e.valid_from >= TIMESTAMPTZ '2000-01-01 00:00:00+00')),
            h.valid_to)),
    origin = 'reconcile'
WHERE h.valid_to IS NOT NULL
  AND h.valid_from < TIMESTAMPTZ '2000-01-01 00:00:00+00';

-- Best-path history: an inverted interval (valid_to < valid_from) was closed at an
-- event time older than its own start, and its successor opened at that same older
-- instant. Those successors, closed intervals beginning exactly where an inverted
-- interval of the same identity ends, go first.
DELETE FROM bgp_best_path_history s
WHERE s.valid_to IS NOT NULL
  AND s.valid_to >= s.valid_from
  AND EXISTS (
      SELECT 1 FROM bgp_best_path_history i
      WHERE i.valid_to < i.valid_from
        AND i.as_id = s.as_id
        AND i.routing_domain_id = s.routing_domain_id
        AND i.prefix = s.prefix
        AND i.device_id = s.device_id
        AND i.valid_to = s.valid_from);

-- Each inverted interval then ends where the next well-formed interval of the same
-- identity begins, or has zero width when none follows.
UPDATE bgp_best_path_history i
SET valid_to = COALESCE(
        (SELECT MIN(s.valid_from) FROM bgp_best_path_history s
         WHERE (s.valid_to IS NULL OR s.valid_to >= s.valid_from)
           AND s.as_id = i.as_id
           AND s.routing_domain_id = i.routing_domain_id
           AND s.prefix = i.prefix
           AND s.device_id = i.device_id
           AND s.valid_from >= i.valid_from),
        i.valid_from),
    origin = 'reconcile'
WHERE i.valid_to < i.valid_from;
