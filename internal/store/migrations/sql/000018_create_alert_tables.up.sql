-- Alert rules and the instances they fire.
CREATE TABLE alert_rule (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name          VARCHAR(255) NOT NULL UNIQUE,
    description   TEXT,
    severity      VARCHAR(20) NOT NULL DEFAULT 'warning' CHECK (severity IN ('info', 'warning', 'critical')),
    -- An event type, or a prefix ending in "*".
    event_type    TEXT NOT NULL,
    condition     JSONB NOT NULL DEFAULT '{}'::JSONB,
    scope_type    TEXT NOT NULL DEFAULT 'area'
                  CHECK (scope_type IN ('area', 'protocol_instance', 'routing_domain', 'network')),
    -- The nil UUID means global.
    scope_id      UUID NOT NULL,
    enabled       BOOLEAN NOT NULL DEFAULT TRUE,
    cooldown_secs INTEGER NOT NULL DEFAULT 300,
    created_by    UUID NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_alert_rule_scope ON alert_rule (scope_type, scope_id);
CREATE INDEX idx_alert_rule_enabled ON alert_rule (enabled) WHERE enabled = TRUE;
CREATE INDEX idx_alert_rule_event_type ON alert_rule (event_type);

CREATE TABLE alert_instance (
    id                  UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    rule_id             UUID NOT NULL REFERENCES alert_rule(id) ON DELETE CASCADE,
    area_id             UUID REFERENCES area(id) ON DELETE SET NULL,
    router_id           TEXT,
    severity            VARCHAR(20) NOT NULL CHECK (severity IN ('info', 'warning', 'critical')),
    status              VARCHAR(20) NOT NULL DEFAULT 'firing'
                        CHECK (status IN ('firing', 'resolved', 'acknowledged')),
    summary             TEXT NOT NULL,
    detail              JSONB NOT NULL DEFAULT '{}'::JSONB,
    entity_key          TEXT NOT NULL,
    fired_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    resolved_at         TIMESTAMPTZ,
    acknowledged_at     TIMESTAMPTZ,
    acknowledged_by     UUID REFERENCES app_user(id) ON DELETE SET NULL,
    -- No foreign key: events are partitioned and expire on their own schedule.
    triggering_event_id UUID,
    -- Groups instances describing one physical entity; empty means ungrouped.
    correlation_key     TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_alert_instance_status ON alert_instance (status, fired_at DESC);
CREATE INDEX idx_alert_instance_area ON alert_instance (area_id, fired_at DESC);
CREATE INDEX idx_alert_instance_rule ON alert_instance (rule_id);
-- At most one open instance per rule and entity.
CREATE UNIQUE INDEX idx_alert_instance_entity_dedup ON alert_instance (rule_id, entity_key)
    WHERE status IN ('firing', 'acknowledged');
CREATE INDEX idx_alert_instance_correlation ON alert_instance (correlation_key)
    WHERE status IN ('firing', 'acknowledged');
