-- An interface a snapshot carries again as it is stored is tied to the collector's
-- sighting of the area (area_sighting) instead of having its last_seen and
-- updated_at rewritten (a rewrite of every row, and of every index of the table, as
-- updated_at is indexed): the row's effective times are the later of its own and its
-- sighting's, and a row the snapshot no longer carries is let go with the sighting's
-- earlier time. Interfaces go with their area, as the area's sightings do.
ALTER TABLE interface ADD COLUMN sighting_id BIGINT;
