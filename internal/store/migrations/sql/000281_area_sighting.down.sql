-- The rows take their effective times back before the sightings go.
UPDATE link l SET last_seen = GREATEST(l.last_seen, s.seen_at), updated_at = GREATEST(l.updated_at, s.seen_at)
FROM area_sighting s WHERE s.id = l.sighting_id;
UPDATE stub_network n SET last_seen = GREATEST(n.last_seen, s.seen_at), updated_at = GREATEST(n.updated_at, s.seen_at)
FROM area_sighting s WHERE s.id = n.sighting_id;
ALTER TABLE stub_network DROP COLUMN sighting_id;
ALTER TABLE link DROP COLUMN sighting_id;
DROP TABLE area_sighting;
