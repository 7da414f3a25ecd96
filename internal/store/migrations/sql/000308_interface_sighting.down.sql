-- The interfaces take their effective times back before the ties go.
UPDATE interface i SET last_seen = GREATEST(i.last_seen, s.seen_at), updated_at = GREATEST(i.updated_at, s.seen_at)
FROM area_sighting s WHERE s.id = i.sighting_id;
ALTER TABLE interface DROP COLUMN sighting_id;
