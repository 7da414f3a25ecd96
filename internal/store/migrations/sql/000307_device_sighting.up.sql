-- A device a snapshot carries again as it is stored is tied to the collector's
-- sighting of the area (area_sighting) instead of having its last_seen and
-- updated_at rewritten: the row's effective times are the later of its own and its
-- sighting's. A device is shared by areas, so a tie to one area's sighting ends
-- whenever the row could stop being renewed by it: the snapshot no longer carries the
-- device (the engine lets it go), its membership of that area goes, or the sighting
-- itself goes. In the last two cases the sighting's time becomes the row's own here.
ALTER TABLE device ADD COLUMN sighting_id BIGINT;

CREATE FUNCTION device_sighting_release_member() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE device d SET last_seen = GREATEST(d.last_seen, s.seen_at),
                        updated_at = GREATEST(d.updated_at, s.seen_at), sighting_id = NULL
    FROM area_sighting s
    WHERE d.id = OLD.device_id AND s.id = d.sighting_id AND s.area_id = OLD.area_id;
    RETURN NULL;
END;
$$;

CREATE TRIGGER trg_device_sighting_release_member
    AFTER DELETE ON device_area_membership
    FOR EACH ROW EXECUTE FUNCTION device_sighting_release_member();

-- Sightings go only with their area, rarely: the devices tied to one are found by a
-- scan rather than kept in an index every tie would have to update.
CREATE FUNCTION device_sighting_release_sighting() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE device SET last_seen = GREATEST(last_seen, OLD.seen_at),
                      updated_at = GREATEST(updated_at, OLD.seen_at), sighting_id = NULL
    WHERE sighting_id = OLD.id;
    RETURN OLD;
END;
$$;

CREATE TRIGGER trg_device_sighting_release_sighting
    BEFORE DELETE ON area_sighting
    FOR EACH ROW EXECUTE FUNCTION device_sighting_release_sighting();
