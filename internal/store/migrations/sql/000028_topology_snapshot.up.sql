-- Time-travel history of the topology: one row per area and change of its graph's hash.
-- area_id has no foreign key, so the history outlives the area.
CREATE TABLE topology_snapshot (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    snapshot_time TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    area_id       UUID NOT NULL,
    -- The graph's 64-bit hash, its bits stored as a signed integer.
    topology_hash BIGINT NOT NULL,
    topology_data JSONB NOT NULL
);
CREATE INDEX idx_topo_snap_area_time ON topology_snapshot (area_id, snapshot_time DESC);
CREATE INDEX idx_topo_snap_time ON topology_snapshot (snapshot_time DESC);
CREATE INDEX idx_topo_snap_area_hash ON topology_snapshot (area_id, topology_hash);

-- Events outlive their area as snapshots do; topology_event is created without a
-- foreign key to area, so this only matters where an old schema still has one.
ALTER TABLE topology_event DROP CONSTRAINT IF EXISTS topology_event_area_id_fkey;
