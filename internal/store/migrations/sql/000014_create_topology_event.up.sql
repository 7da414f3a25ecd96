-- Append-only history of every observed topology change, range-partitioned by month
-- on event_time. Month partitions (topology_event_YYYY_MM, UTC month bounds) are made
-- by the engine's maintenance; the default partition catches anything outside them.
-- area_id carries no foreign key: events outlive their area.
CREATE TABLE topology_event (
    id           UUID NOT NULL DEFAULT gen_random_uuid(),
    event_time   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    area_id      UUID NOT NULL,
    collector_id TEXT,
    event_type   TEXT NOT NULL,
    entity_type  TEXT NOT NULL,
    entity_id    UUID,
    router_id    TEXT,
    detail       JSONB NOT NULL DEFAULT '{}'::JSONB,
    PRIMARY KEY (id, event_time)
) PARTITION BY RANGE (event_time);

CREATE TABLE topology_event_default PARTITION OF topology_event DEFAULT
    WITH (autovacuum_vacuum_scale_factor = 0.05, autovacuum_analyze_scale_factor = 0.02);

CREATE INDEX idx_topo_event_area_time ON topology_event (area_id, event_time DESC);
CREATE INDEX idx_topo_event_type_time ON topology_event (event_type, event_time DESC);
CREATE INDEX idx_topo_event_router ON topology_event (router_id, event_time DESC)
    WHERE router_id IS NOT NULL;
-- Deployment-wide cursor paging without sorting every partition.
CREATE INDEX idx_topo_event_cursor ON topology_event (event_time DESC, id DESC);
