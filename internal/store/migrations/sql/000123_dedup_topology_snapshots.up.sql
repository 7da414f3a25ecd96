-- One-time clean-up of the snapshot history: within each area, taken in snapshot_time
-- order, a row whose topology_hash equals that of the area's immediately preceding row
-- is a repeat and is deleted, so the oldest row of each run of equal hashes stays.
-- Rows with the same time are ordered by ID so the outcome is deterministic.
DELETE FROM topology_snapshot s
USING (
    SELECT id,
           topology_hash,
           LAG(topology_hash) OVER (PARTITION BY area_id ORDER BY snapshot_time, id) AS previous_hash
    FROM topology_snapshot
) ordered
WHERE s.id = ordered.id
  AND ordered.previous_hash IS NOT NULL
  AND ordered.topology_hash = ordered.previous_hash;
