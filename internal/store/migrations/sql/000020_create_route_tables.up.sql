-- Routes that cross area boundaries, per area, as the area's link-state database shows
-- them. The engine rewrites an area's rows from each snapshot and sweeps the rest; a
-- collector's sweep removes only its own and unattributed rows.

CREATE TABLE inter_area_route (
    id                       UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    network                  CIDR NOT NULL,
    adv_router               INET NOT NULL,
    device_id                UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    metric                   INTEGER NOT NULL DEFAULT 0,
    area_id                  UUID NOT NULL REFERENCES area(id) ON DELETE CASCADE,
    first_seen               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen                TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    reported_by_collector_id UUID REFERENCES collector_config(id) ON DELETE SET NULL,
    UNIQUE (network, device_id, area_id)
) WITH (autovacuum_vacuum_scale_factor = 0.05, autovacuum_vacuum_threshold = 500);
CREATE INDEX idx_inter_area_route_area ON inter_area_route (area_id);
CREATE INDEX idx_inter_area_route_device ON inter_area_route (device_id);
CREATE INDEX idx_inter_area_route_area_reported_by ON inter_area_route (area_id, reported_by_collector_id);

CREATE TABLE asbr_entry (
    id                       UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    asbr_id                  INET NOT NULL,
    adv_router               INET NOT NULL,
    device_id                UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    metric                   INTEGER NOT NULL DEFAULT 0,
    area_id                  UUID NOT NULL REFERENCES area(id) ON DELETE CASCADE,
    first_seen               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen                TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    reported_by_collector_id UUID REFERENCES collector_config(id) ON DELETE SET NULL,
    UNIQUE (asbr_id, device_id, area_id)
);
CREATE INDEX idx_asbr_entry_area ON asbr_entry (area_id);
CREATE INDEX idx_asbr_entry_device ON asbr_entry (device_id);
CREATE INDEX idx_asbr_entry_area_reported_by ON asbr_entry (area_id, reported_by_collector_id);

-- Keyed by advertising router, not device: one row per originating router per area,
-- whichever device that router maps to today.
CREATE TABLE external_route (
    id                       UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    network                  CIDR NOT NULL,
    adv_router               INET NOT NULL,
    device_id                UUID NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    metric                   INTEGER NOT NULL DEFAULT 0,
    metric_type              SMALLINT NOT NULL DEFAULT 2,
    fwd_addr                 INET,
    tag                      INTEGER DEFAULT 0,
    is_nssa                  BOOLEAN NOT NULL DEFAULT FALSE,
    area_id                  UUID NOT NULL REFERENCES area(id) ON DELETE CASCADE,
    first_seen               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen                TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    reported_by_collector_id UUID REFERENCES collector_config(id) ON DELETE SET NULL,
    UNIQUE (network, adv_router, area_id)
);
CREATE INDEX idx_external_route_area ON external_route (area_id);
CREATE INDEX idx_external_route_device ON external_route (device_id);
CREATE INDEX idx_external_route_area_reported_by ON external_route (area_id, reported_by_collector_id);
