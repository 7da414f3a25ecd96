-- One sighting time per area and collector. A snapshot that carries a link or stub
-- network again as it is stored ties the row to its collector's sighting of the area
-- instead of rewriting the row's last_seen and updated_at: the row's effective
-- times are the later of its own and its sighting's, and a snapshot writes only the
-- rows it ties (once) or lets go (a row it no longer carries keeps the sighting's
-- time as its own). collector_key is the nil UUID for snapshots of no collector.
CREATE TABLE area_sighting (
    id            BIGSERIAL PRIMARY KEY,
    area_id       UUID NOT NULL REFERENCES area(id) ON DELETE CASCADE,
    collector_key UUID NOT NULL,
    seen_at       TIMESTAMPTZ NOT NULL,
    UNIQUE (area_id, collector_key)
) WITH (fillfactor = 50);

-- The sighting a row is carried under, if any. No foreign key: a sighting goes only
-- with its area, and the area's rows with it; GREATEST ignores a missing one.
ALTER TABLE link ADD COLUMN sighting_id BIGINT;
ALTER TABLE stub_network ADD COLUMN sighting_id BIGINT;
