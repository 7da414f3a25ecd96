-- Maintenance windows silence alerting for a scope and a time span. scope_id has no
-- foreign key (it may name a row of any of five tables); a window outlives its author.
CREATE TABLE maintenance_window (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name        VARCHAR(255) NOT NULL,
    description TEXT,
    scope_type  VARCHAR(50) NOT NULL DEFAULT 'global',
    -- Null for the global scope.
    scope_id    UUID,
    start_time  TIMESTAMPTZ NOT NULL,
    end_time    TIMESTAMPTZ NOT NULL,
    recurring   BOOLEAN NOT NULL DEFAULT FALSE,
    -- Stored and returned as given; never interpreted.
    recurrence  JSONB,
    created_by  UUID,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT maintenance_window_scope_type_check CHECK (scope_type IN
        ('global', 'network', 'routing_domain', 'protocol_instance', 'area', 'device')),
    CONSTRAINT maintenance_window_time_check CHECK (end_time > start_time),
    CONSTRAINT maintenance_window_created_by_fkey
        FOREIGN KEY (created_by) REFERENCES app_user(id) ON DELETE SET NULL
);
CREATE INDEX idx_mw_active ON maintenance_window (start_time, end_time);
CREATE INDEX idx_mw_scope ON maintenance_window (scope_type, scope_id);
