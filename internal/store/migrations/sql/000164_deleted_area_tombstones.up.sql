-- Tombstones of deleted areas. Events, snapshots and incidents keep the IDs of areas
-- that are gone; a tombstone still names such an ID so its history can be listed and
-- purged. Kept apart from area so that no query of area ever sees one.
CREATE TABLE deleted_area (
    -- The deleted area's own ID; it references nothing, the area row is gone.
    id           UUID PRIMARY KEY,
    -- The area's label at deletion time: a dotted quad or an IS-IS level key.
    area_label   VARCHAR(64) NOT NULL,
    area_name    VARCHAR(255),
    protocol     VARCHAR(16) NOT NULL DEFAULT '',
    network_name VARCHAR(255) NOT NULL DEFAULT '',
    deleted_at   TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_deleted_area_deleted_at ON deleted_area (deleted_at);
