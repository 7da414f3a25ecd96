-- Change-only timeline of each device's EIGRP topology walks: a new row when the
-- canonical content changes or after a gap, otherwise the newest row is confirmed and
-- its lease (coverage_until) extended. Only the newest row of a device is ever
-- updated, so pages keep room for those updates.
CREATE TABLE eigrp_route_snapshot (
    id                UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    -- No reference to device: retained history survives the device's deletion.
    device_id         UUID NOT NULL,
    walk_started_at   TIMESTAMPTZ NOT NULL,
    observed_at       TIMESTAMPTZ NOT NULL,
    last_confirmed_at TIMESTAMPTZ NOT NULL,
    -- The end of the freshness lease, not proof of continuous state.
    coverage_until    TIMESTAMPTZ NOT NULL,
    content_hash      BYTEA NOT NULL,
    format_version    SMALLINT NOT NULL DEFAULT 1,
    route_count       INTEGER NOT NULL,
    -- The areas of every EIGRP context in route_data; the history is purged by them.
    scope_area_ids    UUID[] NOT NULL,
    route_data        JSONB NOT NULL,
    CONSTRAINT uq_eigrp_route_snapshot_device_observed UNIQUE (device_id, observed_at),
    CONSTRAINT eigrp_route_snapshot_content_hash_check CHECK (octet_length(content_hash) = 32),
    CONSTRAINT eigrp_route_snapshot_route_count_check CHECK (route_count >= 0),
    CONSTRAINT eigrp_route_snapshot_scope_check CHECK (cardinality(scope_area_ids) >= 1),
    CONSTRAINT eigrp_route_snapshot_walk_check CHECK (walk_started_at <= observed_at),
    CONSTRAINT eigrp_route_snapshot_confirmed_check CHECK (observed_at <= last_confirmed_at),
    CONSTRAINT eigrp_route_snapshot_coverage_check CHECK (last_confirmed_at <= coverage_until)
) WITH (fillfactor = 80);
