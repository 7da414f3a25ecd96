-- Incidents group the topology events of one disturbance of one area. area_id and
-- acknowledged_by carry no foreign keys: an incident outlives its area and its user.
CREATE TABLE topology_incident (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    area_id         UUID NOT NULL,
    status          TEXT NOT NULL DEFAULT 'active',
    severity        TEXT NOT NULL DEFAULT 'warning',
    root_cause_type TEXT NOT NULL,
    -- Router ID of the inferred cause; null when none was found.
    root_cause_id   TEXT,
    summary         TEXT NOT NULL,
    event_count     INTEGER NOT NULL DEFAULT 0,
    first_event_at  TIMESTAMPTZ NOT NULL,
    last_event_at   TIMESTAMPTZ NOT NULL,
    resolved_at     TIMESTAMPTZ,
    acknowledged_at TIMESTAMPTZ,
    acknowledged_by UUID,
    detail          JSONB NOT NULL DEFAULT '{}'::JSONB,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_incident_area_time ON topology_incident (area_id, created_at DESC);
CREATE INDEX idx_incident_status ON topology_incident (status, created_at DESC);

-- event_id names a topology_event row; that table is partitioned and keyed by ID and
-- time, so no foreign key can point at it. One event may belong to several incidents.
CREATE TABLE topology_incident_event (
    incident_id UUID NOT NULL REFERENCES topology_incident(id) ON DELETE CASCADE,
    event_id    UUID NOT NULL,
    PRIMARY KEY (incident_id, event_id)
);
CREATE INDEX idx_incident_event_eid ON topology_incident_event (event_id);
