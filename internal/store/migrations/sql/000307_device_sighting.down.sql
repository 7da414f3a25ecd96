-- The devices take their effective times back before the ties go.
DROP TRIGGER trg_device_sighting_release_sighting ON area_sighting;
DROP FUNCTION device_sighting_release_sighting();
DROP TRIGGER trg_device_sighting_release_member ON device_area_membership;
DROP FUNCTION device_sighting_release_member();
UPDATE device d SET last_seen = GREATEST(d.last_seen, s.seen_at), updated_at = GREATEST(d.updated_at, s.seen_at)
FROM area_sighting s WHERE s.id = d.sighting_id;
ALTER TABLE device DROP COLUMN sighting_id;
